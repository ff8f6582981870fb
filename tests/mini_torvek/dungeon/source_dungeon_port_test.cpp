// The dungeon port's Abyss route on the pool the shipped data prepares for a
// 1920 x 1080 client: the game shows the Abyss entry drawn at the pool's
// rectangles, and the port's selections, toggle and entry presses are
// checked in the desktop's input journal against those rectangles.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/game_frames.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/dungeon/source_dungeon_port.hpp"
#include "mini_torvek/window/popup_desk.hpp"

namespace mini_torvek::dungeon {
namespace {

using nlohmann::json;

// A dungeon service whose admission hook counts the inputs sent before it.
class AdmittingService final : public DungeonAutomation {
public:
    using DungeonAutomation::DungeonAutomation;
    std::function<void()> on_admission;
    void reserve_dungeon_admission() override {
        if (on_admission) on_admission();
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
    json entry_state(const std::string& party) const {
        return {{"module", "abyss"},          {"selected_party", party},       {"play_mode_visible", true},
                {"entry_button_visible", true}, {"left_button_visible", false}, {"chance_meeting_active", true},
                {"has_unique_rewards", true}};
    }
    static cv::Rect box(const Rect& r) {
        return {static_cast<int>(r.left()), static_cast<int>(r.top()), static_cast<int>(r.width()), static_cast<int>(r.height())};
    }
    // The Abyss entry of the destination with its footer button and toggle.
    void show_entry(const std::string& party, Footer footer, Toggle toggle) {
        const json state = entry_state(party);
        fixtures::FrameBuilder b(1920, 1080, {40, 90, 160});
        for (const auto& [role, r] : d.runtime->prepared_bundle("abyss.entry", state)) {
            if (r.metadata().value("ocr_purpose", "") == "title" && r.visible()) {
                b.centred_text("광기의 동굴", box(r.rect()), 30, {250, 250, 250});
                break;
            }
        }
        const cv::Rect button = box(record("abyss.entry", "abyss.entry.confirm", state).rect());
        b.capsule(button, {129, 99, 255}).centred_text(footer == Footer::entry ? "입장하기" : "이동하기", button, 26, {250, 250, 250});
        if (toggle != Toggle::none) {
            const cv::Rect t = box(record("abyss.entry", "abyss.entry.match", state).rect());
            const cv::Rect knob = toggle == Toggle::on ? cv::Rect(t.x + t.width - t.height, t.y, t.height, t.height)
                                                       : cv::Rect(t.x, t.y, t.height, t.height);
            b.rect(t, toggle == Toggle::on ? fixtures::Rgb{60, 200, 80} : fixtures::Rgb{100, 104, 108}).rect(knob, {245, 245, 245});
        }
        d.show(b);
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
};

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
        {"another currency setting",
         [](SourceDungeon& port) {
             port.configure_initial("dungeon", {{"name", "바리"}, {"difficulty", "일반"}, {"party", "함께하기"}, {"section", "1-2"}}, true);
             port.enter(false);
         },
         MSG_ENTRY_CURRENCY_DIFFERS},
    };
    for (const auto& c : cases) {
        PortDesk p;
        p.show_entry("solo", Footer::entry, Toggle::none);
        EXPECT_EQ(fixtures::error_text<MiniError>([&] { c.call(p.port); }), c.message) << c.name;
        EXPECT_TRUE(p.d.g.desktop->program_inputs().empty()) << c.name;
    }
}

}  // namespace
}  // namespace mini_torvek::dungeon
