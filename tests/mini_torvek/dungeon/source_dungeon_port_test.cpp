// The dungeon ports (Abyss, Vanguard, hunting ground) on the pool the shipped data prepares for a
// 1920 x 1080 client: the game shows the Abyss entry drawn at the pool's
// rectangles, and the port's selections, toggle and entry presses are
// checked in the desktop's input journal against those rectangles.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/game_stand_in/dungeon_stand_in.hpp"
#include "fixtures/game_frames.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/dungeon/dungeon_currency.hpp"
#include "mini_torvek/dungeon/source_dungeon_port.hpp"
#include "mini_torvek/dungeon/source_hunt_port.hpp"
#include "mini_torvek/dungeon/source_vanguard_port.hpp"
#include "mini_torvek/memory/prepared_route_state.hpp"
#include "mini_torvek/memory/route_kit.hpp"
#include "mini_torvek/window/popup_desk.hpp"

namespace mini_torvek::dungeon {
namespace {

using nlohmann::json;

// A dungeon service whose admission hook counts the inputs sent before it,
// with the game tool's activity record as the test sets it.
class AdmittingService final : public DungeonAutomation {
public:
    using DungeonAutomation::DungeonAutomation;
    std::function<void()> on_admission;
    json activity = json::object();
    void reserve_dungeon_admission() override {
        if (on_admission) on_admission();
    }
    json dungeon_activity() override { return activity; }
    bool entry_recovery = false;
    bool result_entry_recovery() const override { return entry_recovery; }
    void reset_result_entry_recovery() override { entry_recovery = false; }
    // The currency stop: whether the run stops on exhaustion, and how many
    // checks ran (each ending the run as the official balance proves it).
    bool stops_on_exhaustion = false;
    int currency_checks = 0;
    bool stops_on_currency_exhaustion() const override { return stops_on_exhaustion; }
    void check_dungeon_currency() override {
        ++currency_checks;
        throw MiniError("재화 소진");
    }
};

enum class Toggle { none, off, on };
enum class Footer { entry, travel };

const json TOGETHER = {{"name", "광기의 동굴"}, {"difficulty", "어려움"}, {"party", "함께하기"}};
const json SOLO = {{"name", "광기의 동굴"}, {"difficulty", "입문"}, {"party", "혼자하기"}};

struct PortDesk {
    BasicPopupDesk<AdmittingService> d{[] {
        fixtures::PopupPoolOptions options;
        options.shipped_client = fixtures::CLIENT_1080P;
        return options;
    }()};
    SourceDungeon port{d.service};
    std::vector<std::size_t> admitted;  // inputs recorded when the hook ran

    PortDesk() {
        d.service.on_admission = [this] { admitted.push_back(d.g.desktop->program_inputs().size()); };
    }

    const PreparedRecord& record(const std::string& scene, const std::string& role, const json& state) {
        const PreparedRecord* found = find_prepared_role(d.runtime->prepared_bundle(scene, state), role);
        if (found == nullptr) throw std::runtime_error("no record " + role);
        return *found;
    }
    json entry_state(const std::string& party) const { return fixtures::abyss_entry_state(party); }
    static cv::Rect box(const Rect& r) {
        return {static_cast<int>(r.left()), static_cast<int>(r.top()), static_cast<int>(r.width()), static_cast<int>(r.height())};
    }
    // The Abyss entry of the destination with its footer button and toggle.
    void show_entry(const std::string& party, Footer footer, Toggle toggle) {
        d.show(fixtures::abyss_entry_frame(*d.runtime, "광기의 동굴", party, footer == Footer::travel,
                                           toggle == Toggle::none ? std::nullopt : std::optional<bool>(toggle == Toggle::on)));
    }
    std::vector<platform::POINT> presses() {
        std::vector<platform::POINT> out;
        for (const platform::RecordedInput& in : d.g.desktop->program_inputs()) {
            if (in.kind == platform::RecordedInput::Kind::mouse && (in.flags & platform::MOUSEEVENTF_LEFTDOWN)) out.push_back(in.pointer);
        }
        return out;
    }
    // How many presses landed on the role's input rectangle.
    int pressed(const std::string& scene, const std::string& role, const json& state) {
        const PreparedRecord& r = record(scene, role, state);
        const Rect area = r.click_rect() ? *r.click_rect() : r.rect();
        int n = 0;
        for (const platform::POINT& p : presses()) {
            n += p.x >= area.left() && p.x < area.right() && p.y >= area.top() && p.y < area.bottom() ? 1 : 0;
        }
        return n;
    }
    json list_state() const { return {{"module", "abyss"}, {"ordered_group_ids", {"harbor", "madness", "waterway"}}, {"scroll_offset", 0}}; }
    json chooser_state() const {
        json s = entry_state("solo");
        s.erase("selected_party");
        return s;
    }
    bool said(std::string_view line) { return std::find(d.lines.begin(), d.lines.end(), std::string(line)) != d.lines.end(); }
    // The floor list of "바리": its name in the title and the enter caption in the footer.
    fixtures::FrameBuilder goddess_list_frame() {
        const json list = {{"module", "dungeon"}, {"destination_name", "바리"}, {"graph_scroll_offset", 0}};
        fixtures::FrameBuilder b(1920, 1080, {30, 40, 70});
        for (const auto& [role, r] : d.runtime->prepared_bundle("goddess.list", list)) {
            const std::string purpose = r.metadata().value("ocr_purpose", "");
            if (!r.visible()) continue;
            if (purpose == "title") b.centred_text("바리", box(r.rect()), 28, {250, 250, 250});
            if (purpose == "footer") b.centred_text("진입", box(r.rect()), 26, {250, 250, 250});
        }
        return b;
    }
};

TEST(SourceDungeonSeed, ANewPortStartsFromTheRecordedDestinationAndItsParty) {
    const struct {
        const char* party;
        std::optional<std::string> selected;
    } cases[] = {{"혼자하기", "solo"}, {"함께하기", "together"}, {"", std::nullopt}};
    for (const auto& c : cases) {
        PortDesk t;
        t.port.seed({{"name", "광기의 동굴"}, {"difficulty", "입문"}, {"party", c.party}}, true, false);
        EXPECT_EQ(t.port.destination().name, "광기의 동굴") << c.party;
        EXPECT_EQ(t.port.selected_party(), c.selected) << c.party;
        EXPECT_EQ(t.port.observer().destination.difficulty, "입문");
        EXPECT_TRUE(t.port.observer().free);
        EXPECT_TRUE(t.presses().empty());
    }
    PortDesk paid;
    paid.port.seed(json::object(), false, true);
    EXPECT_FALSE(paid.port.free());
    EXPECT_TRUE(paid.port.observer().double_loot);
    EXPECT_EQ(paid.port.destination().name, "");
}

TEST(SourceDungeonAbyss, OwnedSelectionsAreSkippedOnARetryAndSentAgainAfterUserInput) {
    PortDesk p;
    p.show_entry("together", Footer::entry, Toggle::off);
    p.port.configure_abyss(TOGETHER, false);
    const auto counts = [&p] {
        return std::vector<int>{p.pressed("abyss.list", "abyss.list.group.madness", p.list_state()),
                                p.pressed("abyss.entry", "abyss.party.together", p.chooser_state()),
                                p.pressed("abyss.entry", "abyss.difficulty.hard", p.entry_state("together")),
                                p.pressed("abyss.entry", "abyss.entry.match", p.entry_state("together"))};
    };
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(p.presses().size(), 4u);
    ASSERT_TRUE(p.port.abyss_checkpoint());

    // A retry with nothing in between resumes at the Chance Meeting, whose
    // click is still owned: nothing is sent.
    p.port.configure_abyss(TOGETHER);
    EXPECT_EQ(p.presses().size(), 4u);
    EXPECT_TRUE(p.said(MSG_ABYSS_SELECTION_KEPT));

    // One user input ends every ownership: the retry sends each step again.
    p.d.g.clock.advance(std::chrono::milliseconds(5));
    p.d.g.desktop->user_move(p.d.g.now(), 300, 300);
    p.port.configure_abyss(TOGETHER, false);
    EXPECT_EQ(counts(), (std::vector<int>{2, 2, 2, 2}));
    EXPECT_EQ(p.presses().size(), 8u);

    // The entry press carries the admission hook, run before the press is
    // recorded; afterwards nothing is owned any more.
    p.show_entry("together", Footer::entry, Toggle::on);
    p.port.enter(true);
    ASSERT_EQ(p.admitted.size(), 1u);
    EXPECT_EQ(p.presses().size(), 9u);
    EXPECT_EQ(p.pressed("abyss.entry", "abyss.entry.confirm", p.entry_state("together")), 1);
    const auto inputs = p.d.g.desktop->program_inputs();
    std::size_t last_down = 0;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].kind == platform::RecordedInput::Kind::mouse && (inputs[i].flags & platform::MOUSEEVENTF_LEFTDOWN)) last_down = i;
    }
    EXPECT_GE(last_down, p.admitted[0]);
    EXPECT_FALSE(p.port.abyss_checkpoint());
    EXPECT_FALSE(p.port.owns_entry_context());
}

TEST(SourceDungeonAbyss, ARetriedRouteFromTheListSkipsEveryOwnedSelection) {
    // Solo keeps no checkpoint: the retry walks the route again, and each
    // selection is recognised as sent in a scope the port still owns.
    PortDesk p;
    p.show_entry("solo", Footer::entry, Toggle::none);
    p.port.configure_abyss(SOLO, false);
    ASSERT_EQ(p.presses().size(), 3u);
    EXPECT_FALSE(p.port.abyss_checkpoint());
    p.port.configure_abyss(SOLO, false);
    EXPECT_EQ(p.presses().size(), 3u);

    // A user input in between: every step is sent again.
    p.d.g.clock.advance(std::chrono::milliseconds(5));
    p.d.g.desktop->user_move(p.d.g.now(), 300, 300);
    p.port.configure_abyss(SOLO, false);
    EXPECT_EQ(p.presses().size(), 6u);
    EXPECT_EQ(p.pressed("abyss.entry", "abyss.party.solo", p.chooser_state()), 2);
    EXPECT_EQ(p.pressed("abyss.entry", "abyss.difficulty.beginner", p.entry_state("solo")), 2);
}

TEST(SourceDungeonAbyss, TheChanceMeetingIsClickedOnlyWhenItReadsOff) {
    const struct {
        const char* name;
        Toggle toggle;
        int clicks;
        bool unread_line;
    } cases[] = {
        {"off", Toggle::off, 1, false},
        {"already on", Toggle::on, 0, false},
        {"unreadable", Toggle::none, 0, true},
    };
    for (const auto& c : cases) {
        PortDesk p;
        p.show_entry("together", Footer::entry, c.toggle);
        p.port.configure_abyss(TOGETHER, false);
        EXPECT_EQ(p.pressed("abyss.entry", "abyss.entry.match", p.entry_state("together")), c.clicks) << c.name;
        EXPECT_EQ(p.presses().size(), 3u + static_cast<std::size_t>(c.clicks)) << c.name;
        EXPECT_EQ(p.said(MSG_MATCHING_UNREAD), c.unread_line) << c.name;
    }
}

TEST(SourceDungeonAbyss, ASoloRunPressesTheTravelButtonOnceThenWaitsForTheFreeEntry) {
    // The game answers the travel press with the free entry.
    PortDesk arrives;
    arrives.show_entry("solo", Footer::travel, Toggle::none);
    arrives.d.react = [&arrives](const SentPress& press) {
        if (press.y > 900) arrives.show_entry("solo", Footer::entry, Toggle::none);
    };
    arrives.port.configure_abyss(SOLO, false);
    EXPECT_EQ(arrives.pressed("abyss.entry", "abyss.entry.confirm", arrives.entry_state("solo")), 1);
    EXPECT_EQ(arrives.admitted.size(), 1u);

    // It never shows: one press, then the step turns into recovery within
    // the observation cycle.
    PortDesk stays;
    stays.show_entry("solo", Footer::travel, Toggle::none);
    const auto start = stays.d.g.now();
    EXPECT_EQ(fixtures::error_text<DungeonObservationPending>([&] { stays.port.configure_abyss(SOLO, false); }),
              "어비스 현장 무료 입장 판독 재시도 · 현재 단계 복구로 전환");
    EXPECT_EQ(stays.pressed("abyss.entry", "abyss.entry.confirm", stays.entry_state("solo")), 1);
    const double waited = std::chrono::duration<double>(stays.d.g.now() - start).count();
    EXPECT_GE(waited, 15.0);
    EXPECT_LT(waited, 30.0);

    // The free entry already shown: no press at all after the selections.
    PortDesk ready;
    ready.show_entry("solo", Footer::entry, Toggle::none);
    ready.port.configure_abyss(SOLO, false);
    EXPECT_EQ(ready.pressed("abyss.entry", "abyss.entry.confirm", ready.entry_state("solo")), 0);
    EXPECT_TRUE(ready.admitted.empty());
}

TEST(SourceDungeonAbyss, RequestsItCannotServeAreRefusedBeforeAnyInput) {
    const struct {
        const char* name;
        std::function<void(SourceDungeon&)> call;
        std::string_view message;
    } cases[] = {
        {"start hint", [](SourceDungeon& port) { port.configure_abyss(SOLO, "field"); }, MSG_ABYSS_START_HINT},
        {"entry without configuration", [](SourceDungeon& port) { port.enter(true); }, MSG_NO_ABYSS_ENTRY},
    };
    for (const auto& c : cases) {
        PortDesk p;
        p.show_entry("solo", Footer::entry, Toggle::none);
        EXPECT_EQ(fixtures::error_text<MiniError>([&] { c.call(p.port); }), c.message) << c.name;
        EXPECT_TRUE(p.d.g.desktop->program_inputs().empty()) << c.name;
    }
}

// ---- normal and deep dungeons ----

const json BARI = {{"name", "바리"}, {"difficulty", "어려움"}, {"party", "함께하기"}, {"section", "1-2"}};

json goddess_list_state(const std::string& module, const json& destination, double offset) {
    return {{"module", module}, {"destination_name", destination.at("name")}, {"graph_scroll_offset", offset}};
}

TEST(SourceDungeonGoddess, TheContextRefusesOtherKindsAndKeepsDoubleLootOnlyForAPaidNormalDungeon) {
    const struct {
        std::string module;
        bool free;
        bool asked;
        bool kept;
    } runs[] = {{"dungeon", false, true, true}, {"dungeon", true, true, false}, {"deep", false, true, false}, {"dungeon", false, false, false}};
    for (const auto& run : runs) {
        PortDesk p;
        json destination = BARI;
        if (run.module == "deep") destination["name"] = "바리 심층";
        // Nothing answers the mission list here, so the route stops at the
        // entry screen; the settings it took are what is checked.
        EXPECT_THROW(p.port.configure_initial(run.module, destination, run.free, run.asked), DungeonObservationPending);
        EXPECT_EQ(p.port.double_loot(), run.kept) << run.module << run.free << run.asked;
        EXPECT_EQ(p.port.free(), run.free);
    }
    const struct {
        const char* name;
        std::string module;
        json destination;
    } refused[] = {{"abyss through the option step", "abyss", TOGETHER},
                   {"vanguard through the option step", "vanguard", BARI},
                   {"unsurveyed zone", "dungeon", {{"name", "바리"}, {"difficulty", "어려움"}, {"party", "함께하기"}, {"section", "9-9"}}}};
    for (const auto& c : refused) {
        PortDesk p;
        EXPECT_THROW(p.port.configure_options(c.module, c.destination, true), MiniError) << c.name;
        EXPECT_TRUE(p.d.g.desktop->program_inputs().empty()) << c.name;
    }
    PortDesk p;
    EXPECT_EQ(fixtures::error_text<MiniError>([&] { p.port.configure_options("abyss", TOGETHER, true); }), MSG_GODDESS_MODULE);
}

TEST(SourceDungeonGoddess, TheListStepsAreSentOnceAndAnOwnedFloorEntrySkipsThemOnARetry) {
    PortDesk p;
    p.show_entry("solo", Footer::entry, Toggle::none);
    const auto counts = [&p] {
        const json list = goddess_list_state("dungeon", BARI, 0);
        return std::vector<int>{p.pressed("goddess.list", "dungeon.list.mode.dungeon", list),
                                p.pressed("goddess.list", "dungeon.list.difficulty.hard", list),
                                p.pressed("goddess.list", "dungeon.list.section.1-2", list),
                                p.pressed("goddess.list", "dungeon.list.enter", list)};
    };
    EXPECT_THROW(p.port.configure_initial("dungeon", BARI, true), DungeonObservationPending);
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(p.presses().size(), 4u);
    EXPECT_TRUE(p.port.owns_entry_context());

    // A retry with nothing in between takes the entry screen as open.
    EXPECT_THROW(p.port.configure_initial("dungeon", BARI, true), DungeonObservationPending);
    EXPECT_EQ(p.presses().size(), 4u);

    // A user input ends the ownership: every list step is sent again.
    p.d.g.clock.advance(std::chrono::milliseconds(5));
    p.d.g.desktop->user_move(p.d.g.now(), 300, 300);
    EXPECT_THROW(p.port.configure_initial("dungeon", BARI, true), DungeonObservationPending);
    EXPECT_EQ(counts(), (std::vector<int>{2, 2, 2, 2}));

    // The entry press ends the ownership, and it refuses another currency
    // setting before any input.
    const std::size_t before = p.d.g.desktop->program_inputs().size();
    EXPECT_EQ(fixtures::error_text<MiniError>([&] { p.port.enter(false); }), MSG_ENTRY_CURRENCY_DIFFERS);
    EXPECT_EQ(p.d.g.desktop->program_inputs().size(), before);
}

TEST(SourceDungeonGoddess, ARecoveryThatFindsTheListClearsItsFlagAndPressesNoBackButton) {
    PortDesk p;
    p.d.show(p.goddess_list_frame());
    p.d.service.entry_recovery = true;
    EXPECT_THROW(p.port.configure_initial("dungeon", BARI, true), DungeonObservationPending);
    EXPECT_TRUE(p.said(MSG_RESULT_ENTRY_LISTED));
    EXPECT_FALSE(p.d.service.entry_recovery);
    EXPECT_EQ(p.pressed("goddess.entry", "dungeon.entry.back", p.port.prepared_state("goddess.entry", json::object())), 0);
    EXPECT_EQ(p.presses().size(), 4u);  // the list steps only
}

TEST(SourceDungeonGoddess, AScrollPlanStopsWithItsMessageWhenItCannotReachTheControl) {
    const struct {
        const char* name;
        json plan;  // null: no plan for the role
        std::set<double> visited;
        std::string message;  // empty: a step or done
    } cases[] = {
        {"no plan", nullptr, {}, std::string(MSG_NO_SCROLL_PLAN) + "dungeon.list.section.1-2"},
        {"in view", {{"ready", true}}, {}, ""},
        {"no wheel step", {{"ready", false}, {"wheel_delta", 0}, {"next_offset", 40}, {"reason", "viewport"}}, {}, std::string(MSG_NO_SCROLL_PATH) + "viewport"},
        {"an offset seen before", {{"ready", false}, {"wheel_delta", -120}, {"next_offset", 40}}, {0, 40}, std::string(MSG_SCROLL_REPEATS) + "dungeon.list.section.1-2"},
        {"a new offset", {{"ready", false}, {"wheel_delta", -120}, {"next_offset", 80}}, {0, 40}, ""},
    };
    for (const auto& c : cases) {
        std::set<double> visited = c.visited;
        const json* plan = c.plan.is_null() ? nullptr : &c.plan;
        if (!c.message.empty()) {
            EXPECT_EQ(fixtures::error_text<MiniError>([&] { scroll_step(plan, "dungeon.list.section.1-2", visited); }), c.message) << c.name;
            continue;
        }
        const std::optional<ScrollStep> step = scroll_step(plan, "dungeon.list.section.1-2", visited);
        EXPECT_EQ(step.has_value(), !c.plan.value("ready", false)) << c.name;
        if (step) {
            EXPECT_EQ(step->wheel_delta, -120) << c.name;
            EXPECT_EQ(step->next_offset, 80) << c.name;
            EXPECT_TRUE(visited.contains(80)) << c.name;
        }
    }
}

// The option colours of the normal-dungeon palette.
enum class Option { selected, available, disabled, absent };

// The Goddess entry screen of "바리": the game's model of it held by the
// synthetic process (the route's state reader binds its mission list), and
// its picture on the desk, drawn at the rectangles of the bound variant once
// the port starts reading it.
struct GoddessDesk : PortDesk {
    testing::RouteKit k;
    SourceDungeon goddess;
    Option accept = Option::available;
    Option double_loot = Option::absent;
    std::optional<bool> toggle;  // the Chance Meeting; none: not drawn

    explicit GoddessDesk(const fixtures::GoddessScreenDesc& screen)
        : goddess(d.service, SourceDungeonOptions{.route_state_reader = [this](std::uint32_t, std::stop_token stop) {
              return std::make_unique<RouteStateSession>(k.image.pid, std::move(stop), ReaderFactory{},
                                                         ReadSources{&k.fake, fixtures::shipped_resources(), nullptr, {}});
          }}) {
        k.goddess.add(screen);
    }
    json entry() { return goddess.prepared_state("goddess.entry", json::object()); }
    static cv::Rect roi_box(const PreparedRecord& r) {
        const json* n = base::find_member(r.metadata(), "normalized_roi");
        if (n == nullptr) return box(r.rect());
        return {static_cast<int>((*n)[0].get<double>() * 1920), static_cast<int>((*n)[1].get<double>() * 1080),
                static_cast<int>(((*n)[2].get<double>() - (*n)[0].get<double>()) * 1920),
                static_cast<int>(((*n)[3].get<double>() - (*n)[1].get<double>()) * 1080)};
    }
    void show_goddess_entry() {
        const json state = entry();
        fixtures::FrameBuilder b(1920, 1080, {30, 40, 70});
        for (const auto& [role, r] : d.runtime->prepared_bundle("goddess.entry", state)) {
            const std::string purpose = r.metadata().value("ocr_purpose", "");
            if (!r.visible()) continue;
            if (purpose == "title") b.centred_text("바리", box(r.rect()), 28, {250, 250, 250});
        }
        // The challenge's caption, above its accept button.
        if (const PreparedRecord* mission = find_prepared_role(d.runtime->prepared_bundle("goddess.entry", state), "dungeon.entry.mission")) {
            const cv::Rect m = box(mission->rect());
            b.centred_text("소탕", {m.x, m.y, m.width / 2, 40}, 24, {250, 250, 250});
        }
        const auto paint = [&](const std::string& role, Option option) {
            static const std::map<Option, fixtures::Rgb> colours = {
                {Option::selected, {46, 22, 113}}, {Option::available, {129, 99, 255}}, {Option::disabled, {53, 59, 64}}};
            if (option == Option::absent) return;
            const PreparedRecord* r = find_prepared_role(d.runtime->prepared_bundle("goddess.entry", state), role);
            if (r != nullptr) b.rect(roi_box(*r), colours.at(option));
        };
        paint("dungeon.mission.accept", accept);
        paint("dungeon.entry.double_loot", double_loot);
        d.show(b);
    }
    // Shows the entry once the port's first screen wait begins.
    void show_when_read() {
        d.on_line = [this](const std::string& line) {
            if (line.starts_with(MSG_SCREEN_CHECK)) show_goddess_entry();
        };
    }
    // Presses on the role in the variant now current (none when it shows no such control).
    int goddess_pressed(const std::string& role) {
        const json state = entry();
        return find_prepared_role(d.runtime->prepared_bundle("goddess.entry", state), role) ? pressed("goddess.entry", role, state) : 0;
    }
};

TEST(SourceDungeonGoddess, TheEntryOptionsFollowTheCurrencyAndDoubleLootSettings) {
    const json SOLO_BARI = {{"name", "바리"}, {"difficulty", "어려움"}, {"party", "혼자하기"}, {"section", "1-2"}};
    const struct {
        const char* name;
        bool free;
        bool asked;
        bool expanded;
        Option double_loot;
        int accept_clicks;
        int double_clicks;
    } cases[] = {
        {"free, double loot on: switched off", true, false, true, Option::selected, 0, 1},
        {"free, double loot off", true, false, true, Option::available, 0, 0},
        {"free, double loot not shown", true, false, false, Option::absent, 0, 0},
        // The accept press expands the challenge, which shows the double loot.
        {"paid with double loot", false, true, false, Option::available, 1, 1},
        {"paid without double loot", false, false, false, Option::available, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GoddessDesk g(fixtures::challenge_with_double_loot(c.expanded));
        g.double_loot = c.double_loot;
        g.show_when_read();
        g.goddess.configure_options("dungeon", SOLO_BARI, c.free, c.asked);
        EXPECT_EQ(g.goddess_pressed("dungeon.mission.accept"), c.accept_clicks) << c.name;
        EXPECT_EQ(g.goddess_pressed("dungeon.entry.double_loot"), c.double_clicks) << c.name;
        EXPECT_EQ(g.presses().size(), static_cast<std::size_t>(c.accept_clicks + c.double_clicks)) << c.name;
        // The Chance Meeting was not drawn: read as nothing, never clicked.
        EXPECT_TRUE(g.said(MSG_MATCHING_UNREAD)) << c.name;
        // A second call in the same owned scope sends nothing more.
        const std::size_t sent = g.presses().size();
        g.goddess.configure_options("dungeon", SOLO_BARI, c.free, c.asked);
        EXPECT_EQ(g.presses().size(), sent) << c.name;
    }
}

TEST(SourceDungeonGoddess, AFreeEntryIsTheEntryPressThenTheWarningsConfirm) {
    GoddessDesk g(fixtures::challenge_with_double_loot());
    g.show_when_read();
    g.goddess.configure_options("dungeon", BARI, true);
    const std::size_t before = g.presses().size();
    const std::size_t inputs = g.d.g.desktop->program_inputs().size();
    g.goddess.enter(true);
    ASSERT_EQ(g.presses().size(), before + 2);
    EXPECT_EQ(g.goddess_pressed("dungeon.entry.confirm"), 1);
    EXPECT_EQ(g.pressed("goddess.warning", "dungeon.entry.free_warning", {{"module", "dungeon"}}), 1);
    // The admission hook ran once, during the entry press, before its button went down.
    ASSERT_EQ(g.admitted.size(), 1u);
    const auto journal = g.d.g.desktop->program_inputs();
    std::size_t entry_down = inputs;
    while (entry_down < journal.size() && !(journal[entry_down].kind == platform::RecordedInput::Kind::mouse &&
                                            (journal[entry_down].flags & platform::MOUSEEVENTF_LEFTDOWN))) {
        ++entry_down;
    }
    EXPECT_GE(g.admitted[0], inputs);
    EXPECT_LE(g.admitted[0], entry_down);
}

TEST(SourceDungeonGoddess, ADisabledCurrencyOptionEndsAsExhaustedOnlyWhenTheRunStopsOnIt) {
    for (const bool stops : {true, false}) {
        GoddessDesk g(fixtures::challenge_with_double_loot());
        g.accept = Option::disabled;
        g.show_when_read();
        g.d.service.stops_on_exhaustion = stops;
        if (stops) {
            EXPECT_EQ(fixtures::error_text<MiniError>([&] { g.goddess.configure_options("dungeon", BARI, false); }), "재화 소진");
        } else {
            EXPECT_EQ(fixtures::error_text<DungeonObservationPending>([&] { g.goddess.configure_options("dungeon", BARI, false); }),
                      "재화 사용" + std::string(MSG_OPTION_DISABLED));
        }
        EXPECT_EQ(g.d.service.currency_checks, stops ? 1 : 0);
        EXPECT_TRUE(g.presses().empty()) << stops;
    }
}

// The currency check reads the entry price from the footer of the entry
// screen the entry port observes, on the variant its route bound.
TEST(SourceDungeonGoddess, TheCurrencyCheckReadsThePriceOnTheBoundEntryFooter) {
    GoddessDesk g(fixtures::challenge_with_double_loot());
    g.show_when_read();
    g.goddess.configure_options("dungeon", BARI, true);
    const json state = g.entry();
    fixtures::FrameBuilder b(1920, 1080, {30, 40, 70});
    int footers = 0;
    for (const auto& [role, r] : g.d.runtime->prepared_bundle("goddess.entry", state)) {
        if (r.visible() && r.metadata().value("ocr_purpose", "") == "footer" && footers++ == 0) {
            b.centred_text("30 입장하기", GoddessDesk::roi_box(r), 26, {250, 250, 250});
        }
    }
    ASSERT_GT(footers, 0);
    g.d.show(b);
    const std::vector<TextBox> rows = g.goddess.footer_rows(g.d.service.capture_frame());
    EXPECT_EQ(dungeon_currency::current_entry_cost(rows), std::optional<std::int64_t>(30)) << rows.size();
}

TEST(SourceDungeonGoddess, TheReturnToTheListPressesBackOnTheEntryAndGivesUpWithinTheCycle) {
    // The entry screen answers the back press with the list.
    GoddessDesk g(fixtures::challenge_with_double_loot());
    g.show_when_read();
    g.goddess.configure_options("dungeon", BARI, true);
    const fixtures::FrameBuilder listed = g.goddess_list_frame();
    g.d.on_line = {};
    // The game answers the back press itself, as the button goes down.
    bool backed = false;
    g.d.g.desktop->listen_inputs([&](const platform::RecordedInput& in) {
        if (!backed && in.source == platform::RecordedInput::Source::program && in.kind == platform::RecordedInput::Kind::mouse &&
            (in.flags & platform::MOUSEEVENTF_LEFTDOWN)) {
            backed = true;
            g.d.show(listed);
        }
    });
    g.d.service.entry_recovery = true;
    const std::size_t before = g.presses().size();
    // After the list the route goes on with its list steps; only the return is checked here.
    try {
        g.goddess.configure_initial("dungeon", BARI, true);
    } catch (const DungeonObservationPending&) {
    }
    EXPECT_TRUE(g.said(MSG_RESULT_ENTRY_LISTED));
    EXPECT_FALSE(g.d.service.entry_recovery);
    ASSERT_GT(g.presses().size(), before);
    EXPECT_EQ(g.goddess_pressed("dungeon.entry.back"), 1);

    // Neither the list nor the entry ever shows: no press, and the return
    // gives up within one observation cycle, leaving its flag for the next try.
    PortDesk lost;
    lost.d.show_field();
    lost.d.service.entry_recovery = true;
    const auto start = lost.d.g.now();
    EXPECT_EQ(fixtures::error_text<DungeonObservationPending>([&] { lost.port.configure_initial("dungeon", BARI, true); }),
              std::string(MSG_RESULT_ENTRY_RETURN) + std::string(MSG_SCREEN_RETRY));
    EXPECT_TRUE(lost.presses().empty());
    EXPECT_TRUE(lost.d.service.entry_recovery);
    const double waited = std::chrono::duration<double>(lost.d.g.now() - start).count();
    EXPECT_GE(waited, 15.0);
    EXPECT_LT(waited, 30.0);
}

// Something happens while the program captures the screen, between the
// observation context and the decision made from that capture. Counts the
// captures in `captures`; `act` runs during the first `disturbed` of them.
struct CaptureDisturber {
    int* captures;
    int disturbed;
    std::function<void(platform::VirtualDesktop&)> act;
    void operator()(platform::VirtualDesktop& d) const {
        if (++*captures <= disturbed) act(d);
        d.on_call("BitBlt", 1, *this);
    }
};

TEST(SourceDungeonGoddess, TheReturnToTheListPressesBackOnlyWhileTheObservationContextHolds) {
    enum class Change { user_moves, run_admitted };
    struct Case {
        const char* name;
        Change change;
        int disturbed;  // the captures the change comes during
        bool listed;    // the back press is sent and the list shows
    };
    for (const Case c : {Case{"the user moves during every capture", Change::user_moves, 1000, false},
                         Case{"the run is admitted during the first capture", Change::run_admitted, 1, true}}) {
        SCOPED_TRACE(c.name);
        GoddessDesk g(fixtures::challenge_with_double_loot());
        g.show_when_read();
        g.goddess.configure_options("dungeon", BARI, true);
        const fixtures::FrameBuilder listed = g.goddess_list_frame();
        g.d.on_line = {};
        const std::size_t before = g.presses().size();
        int captures = 0;
        int captures_at_press = 0;
        g.d.g.desktop->listen_inputs([&](const platform::RecordedInput& in) {
            if (captures_at_press == 0 && in.source == platform::RecordedInput::Source::program &&
                in.kind == platform::RecordedInput::Kind::mouse && (in.flags & platform::MOUSEEVENTF_LEFTDOWN)) {
                captures_at_press = captures;
                g.d.show(listed);
            }
        });
        const auto act = [&g, change = c.change, &captures](platform::VirtualDesktop& d) {
            if (change == Change::user_moves) {
                d.user_move(g.d.g.clock.monotonic_now(), 5, 5 + captures);
            } else {
                g.d.service.dungeon().admission_context = AdmissionContext{"dungeon", {{"name", "바리"}}, true, false};
            }
        };
        g.d.g.desktop->on_call("BitBlt", 1, CaptureDisturber{&captures, c.disturbed, act});
        g.d.service.entry_recovery = true;
        const auto start = g.d.g.now();
        try {
            g.goddess.configure_initial("dungeon", BARI, true);
        } catch (const DungeonObservationPending& e) {
            if (!c.listed) {
                EXPECT_EQ(std::string(e.what()), std::string(MSG_RESULT_ENTRY_RETURN) + std::string(MSG_SCREEN_RETRY));
            }
        }
        EXPECT_EQ(g.said(MSG_RESULT_ENTRY_LISTED), c.listed);
        EXPECT_EQ(g.d.service.entry_recovery, !c.listed);
        if (c.listed) {
            EXPECT_EQ(g.goddess_pressed("dungeon.entry.back"), 1);
            // The disturbed capture decided nothing: the press follows a later, quiet one.
            EXPECT_GT(captures_at_press, c.disturbed);
        } else {
            EXPECT_EQ(g.presses().size(), before);
            EXPECT_GE(captures, 2);
            EXPECT_LT(std::chrono::duration<double>(g.d.g.now() - start).count(), 30.0);
        }
    }
}

TEST(SourceDungeonPort, TheMeasuredLayoutNamesResolveToTheirPreparedControls) {
    PortDesk p;
    const auto fixed = [&p](const char* name) { return p.d.runtime->prepared_ref("dungeon.fixed", name, json::object()); };
    for (const char* name : {"ABYSS_ENTER", "COMBAT_ENTER_REGION", "FLOOR_ENTER_REGION"}) {
        EXPECT_EQ(p.port.region(name), fixed(name)) << name;
    }
    EXPECT_EQ(p.port.vanguard_region("VANGUARD_TAB"), fixed("VANGUARD_TAB"));
    EXPECT_EQ(fixtures::error_text<DungeonObservationPending>([&] { p.port.region("NO_SUCH_REGION"); }),
              std::string(MSG_FIXED_ROLE) + "NO_SUCH_REGION");
    EXPECT_EQ(fixtures::error_text<DungeonObservationPending>([&] { p.port.vanguard_region("ABYSS_ENTER"); }),
              std::string(MSG_FIXED_ROLE) + "ABYSS_ENTER");
}

// ---- Vanguard ----

struct VanguardDesk : PortDesk {
    int growth_presses = 0;
    // What the game shows after the growth guide's Vanguard entry, per press.
    std::vector<std::function<void()>> after_growth;

    VanguardDesk() {
        d.service.activity = {{"autoTravel", {{"IsAutoTraveling", true}}}};
        // The arrival wait has no limit of its own: a route that keeps
        // waiting fails here with its status lines instead of hanging.
        d.on_line = [this](const std::string& line) {
            if (line != MSG_VANGUARD_KEEP_WAITING || ++keep_waiting < 3) return;
            std::string lines;
            for (const std::string& l : d.lines) lines += "\n  " + l;
            throw std::logic_error("the arrival wait does not end; status lines:" + lines);
        };
        d.react = [this](const SentPress& press) {
            if (press.what == "ESC" && showing_abyss_list) {
                showing_abyss_list = false;
                d.show_hud_field();
                return;
            }
            const PreparedRecord& entry = record("growth_guide", "growth.vanguard", json::object());
            const Rect area = entry.click_rect() ? *entry.click_rect() : entry.rect();
            if (press.what != "ESC" && press.x >= area.left() && press.x < area.right() && press.y >= area.top() &&
                press.y < area.bottom()) {
                const std::size_t i = static_cast<std::size_t>(growth_presses++);
                if (i < after_growth.size()) after_growth[i]();
            }
        };
    }
    bool showing_abyss_list = false;
    int keep_waiting = 0;

    // The Vanguard entry popup: its title and the Wolf Forest header.
    void show_vanguard_entry() { d.show(fixtures::vanguard_entry_frame(*d.runtime)); }
    void show_abyss_list() {
        d.show(fixtures::abyss_list_frame(*d.runtime));
        showing_abyss_list = true;
    }
    int keys(int vk) {
        int n = 0;
        for (const platform::RecordedInput& in : d.g.desktop->program_inputs()) {
            n += in.kind == platform::RecordedInput::Kind::key && in.vk == vk && !(in.flags & platform::KEYEVENTF_KEYUP) ? 1 : 0;
        }
        return n;
    }
};

TEST(SourceDungeonVanguard, FromTheFieldThroughTheGrowthGuideWithOneWingWhenWingsAreAllowed) {
    for (const bool wings : {true, false}) {
        VanguardDesk v;
        v.d.store.set_preference({"travel", "use_wings"}, wings);
        v.d.show_hud_field();
        v.after_growth = {[&v] { v.show_vanguard_entry(); }};
        v.port.configure_initial("vanguard", json::object(), true);
        EXPECT_EQ(v.keys(27), 1) << wings;                // ESC
        EXPECT_EQ(v.keys('T'), wings ? 1 : 0) << wings;   // one wing at most
        EXPECT_EQ(v.growth_presses, 1) << wings;
        EXPECT_EQ(v.pressed("growth_guide", "growth.menu", json::object()), 1) << wings;
        EXPECT_EQ(v.pressed("growth_guide", "growth.contents", json::object()), 1) << wings;
        EXPECT_EQ(v.presses().size(), 3u) << wings;       // the toggle read nothing: no click
        EXPECT_EQ(v.port.destination().name, "뱅가드 브리치");
        EXPECT_TRUE(v.said(MSG_MATCHING_UNREAD));
    }
}

TEST(SourceDungeonVanguard, AnAbyssListOpenedInsteadIsClosedAndTheRouteStartsOver) {
    VanguardDesk v;
    v.d.store.set_preference({"travel", "use_wings"}, false);
    v.d.show_hud_field();
    v.after_growth = {[&v] { v.show_abyss_list(); }, [&v] { v.show_vanguard_entry(); }};
    v.port.configure_vanguard();
    EXPECT_TRUE(v.said(MSG_VANGUARD_ABYSS_CLOSED));
    EXPECT_EQ(v.keys(27), 3);  // the route's ESC twice, the list closed once
    EXPECT_EQ(v.growth_presses, 2);
    EXPECT_EQ(v.keys('T'), 0);
}

// ---- hunting grounds ----

const json FOREST = {{"name", "숲 사냥터"}, {"difficulty", "어려움"}, {"party", "게임 설정 유지"}};

struct HuntDesk : PortDesk {
    SourceHunt hunt{d.service};
    json variant = {{"goals", 2}, {"lines", 3}, {"party", false}, {"scroll", 0}};

    const PreparedRecord& hunt_record(const json& state, const std::string& role) { return record("hunt.entry", role, state); }
    // The entry screen of `variant`: the ground's name in the header, the
    // double-loot caption `captions` times on its title line, the option.
    void show_hunt(bool selected, int captions = 1) { d.show(fixtures::hunt_entry_frame(*d.runtime, variant, "숲 사냥터", selected, captions)); }
};

TEST(SourceHuntEntry, TheCaptionPicksTheLayoutTheOptionIsSetOnceAndTheEntryUsesThePartyFooter) {
    HuntDesk h;
    ASSERT_EQ(h.hunt_record(h.variant, "hunt.scroll").metadata().value("scroll_events", 0), 0);
    h.show_hunt(false);
    h.hunt.configure_initial("hunt", FOREST, false, true);
    EXPECT_EQ(h.hunt.state(), h.variant);  // two goals wrapping to three lines
    EXPECT_EQ(h.pressed("hunt.entry", "hunt.difficulty.어려움", h.variant), 1);
    EXPECT_EQ(h.pressed("hunt.entry", "hunt.double", h.variant), 1);
    EXPECT_EQ(h.presses().size(), 2u);
    // Set in a scope still owned: nothing again.
    h.hunt.configure_options("hunt", FOREST, false, true);
    EXPECT_EQ(h.presses().size(), 2u);

    json party = h.variant;
    party["party"] = true;
    h.hunt.enter(false);
    EXPECT_EQ(h.pressed("hunt.entry", "hunt.enter", party), 1);
    ASSERT_EQ(h.admitted.size(), 1u);
    EXPECT_EQ(h.admitted[0], h.d.g.desktop->program_inputs().size() - 2);  // before the button went down and up
}

TEST(SourceHuntEntry, AnOptionAlreadyAsWantedIsNotClickedAndAUserInputBeforeTheEntryRaises) {
    HuntDesk h;
    h.show_hunt(true);
    h.hunt.configure_initial("hunt", FOREST, false, true);
    EXPECT_EQ(h.presses().size(), 1u);  // the difficulty only
    h.d.g.clock.advance(std::chrono::milliseconds(5));
    h.d.g.desktop->user_move(h.d.g.now(), 300, 300);
    EXPECT_EQ(fixtures::error_text<InputInterrupted>([&] { h.hunt.enter(false); }), MSG_HUNT_ENTRY_CHANGED);
    EXPECT_EQ(h.presses().size(), 1u);
    EXPECT_TRUE(h.admitted.empty());
}

TEST(SourceHuntEntry, TwoDoubleLootCaptionsChooseNothingAndTheStepRepeats) {
    HuntDesk h;
    h.show_hunt(false, 2);
    int waits = 0;
    h.d.on_line = [&](const std::string& line) {
        if (line != MSG_HUNT_OPTION_WAIT) return;
        if (++waits == 2) h.show_hunt(false);  // the second caption went away
    };
    const auto start = h.d.g.now();
    h.hunt.configure_initial("hunt", FOREST, false, true);
    EXPECT_EQ(waits, 2);
    EXPECT_GE(std::chrono::duration<double>(h.d.g.now() - start).count(), 1.6);
    EXPECT_EQ(h.pressed("hunt.entry", "hunt.double", h.variant), 1);
}

TEST(SourceHuntEntry, FreeEntryAndEntryWithoutConfigurationAreRefused) {
    HuntDesk h;
    EXPECT_EQ(fixtures::error_text<MiniError>([&] { h.hunt.configure_initial("hunt", FOREST, true, false); }), MSG_HUNT_PAID_ONLY);
    EXPECT_EQ(fixtures::error_text<MiniError>([&] { h.hunt.configure_options("hunt", FOREST, true, false); }), MSG_HUNT_NO_FREE_ROUTE);
    EXPECT_EQ(fixtures::error_text<MiniError>([&] { h.hunt.enter(false); }), MSG_HUNT_NO_ENTRY);
    EXPECT_TRUE(h.d.g.desktop->program_inputs().empty());
}

}  // namespace
}  // namespace mini_torvek::dungeon
