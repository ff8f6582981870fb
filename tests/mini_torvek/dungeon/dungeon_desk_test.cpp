// The dungeon screen observers on the game showing the pool the shipped data
// prepares for a 1920 x 1080 client, read with the real OCR models: an Abyss
// entry screen rendered at the pool's rectangles, the party and difficulty
// selection clicked once per owned scope, and the unknown-screen recovery.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/dungeon_port.hpp"
#include "fixtures/game_frames.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/dungeon/source_dungeon_observation.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/window/dungeon_execution.hpp"
#include "mini_torvek/window/popup_desk.hpp"

namespace mini_torvek::dungeon {
namespace {

using nlohmann::json;
namespace dx = dungeon_execution;

// The Abyss entry selectors of the port: a solo run, its entry screen.
const json ABYSS_ENTRY{{"module", "abyss"},
                       {"selected_party", "solo"},
                       {"play_mode_visible", true},
                       {"entry_button_visible", true},
                       {"left_button_visible", false},
                       {"chance_meeting_active", true}};

struct AbyssDesk {
    PopupDesk d{[] {
        fixtures::PopupPoolOptions options;
        options.shipped_client = fixtures::CLIENT_1080P;
        return options;
    }()};
    fixtures::FakeDungeonPort port{d.service};

    AbyssDesk() {
        port.kind = "abyss";
        port.party = "solo";
        port.scene = "abyss.entry";
        port.scene_defaults["abyss.entry"] = ABYSS_ENTRY;
        port.pool = [this](std::string_view scene, const json& state) -> const fixtures::DungeonBundle& {
            return d.runtime->prepared_bundle(scene, state);
        };
    }
    static json entry_state(bool rewards = true) {
        json state = ABYSS_ENTRY;
        state["has_unique_rewards"] = rewards;
        return state;
    }
    // The first visible record whose role starts with `prefix` (with
    // `clickable`, one the pool publishes as an input target).
    std::pair<std::string, const PreparedRecord*> find(std::string_view prefix, const json& state,
                                                       bool clickable = false) {
        for (const auto& [role, record] : d.runtime->prepared_bundle("abyss.entry", state)) {
            if (role.starts_with(prefix) && record.visible() && (!clickable || record.click_rect())) {
                return {role, &record};
            }
        }
        throw std::runtime_error("no record " + std::string(prefix));
    }
    const PreparedRecord& record(std::string_view prefix) { return *find(prefix, entry_state()).second; }
    static cv::Rect box(const Rect& r) {
        return {static_cast<int>(r.left()), static_cast<int>(r.top()), static_cast<int>(r.width()),
                static_cast<int>(r.height())};
    }
    // Mouse presses the program sent, in order.
    std::vector<platform::POINT> presses() {
        std::vector<platform::POINT> out;
        for (const platform::RecordedInput& in : d.g.desktop->program_inputs()) {
            if (in.kind == platform::RecordedInput::Kind::mouse && (in.flags & platform::MOUSEEVENTF_LEFTDOWN)) {
                out.push_back(in.pointer);
            }
        }
        return out;
    }
};

bool inside(const platform::POINT& p, const Rect& r) {
    return p.x >= r.left() && p.x < r.right() && p.y >= r.top() && p.y < r.bottom();
}

TEST(DungeonDesk, TheAbyssEntryScreenShowsItsContextTheToggleOffAndTheEntryButton) {
    AbyssDesk a;
    a.d.service.set_ocr(FocusedOCR::create(std::filesystem::path(TORVEK_BIN_DIR) / "resources/models", a.d.g.clock));
    fixtures::FrameBuilder b(1920, 1080, {40, 90, 160});
    const cv::Rect button = AbyssDesk::box(a.record("abyss.entry.confirm").rect());
    b.capsule(button, {129, 99, 255}).centred_text("입장하기", button, 26, {250, 250, 250});
    const cv::Rect toggle = AbyssDesk::box(a.record("abyss.entry.match").rect());
    b.rect(toggle, {100, 104, 108}).rect({toggle.x, toggle.y, toggle.height, toggle.height}, {245, 245, 245});
    a.d.show(b);
    const GameFrame frame = a.d.window->capture();

    a.port.owned = true;  // the port's own click opened this screen
    PreparedDungeonObserver observer(a.port);
    const RuleSnapshot& rules = *a.d.rules.snapshot();
    EXPECT_TRUE(observer.entry_context(rules, frame));
    const auto chance = observer.matching(rules, frame);
    ASSERT_TRUE(chance);
    EXPECT_FALSE(chance->selected);
    const auto enter = observer.entry(rules, frame, true);
    ASSERT_TRUE(enter);
    const Point c = center(enter->region());
    EXPECT_TRUE(button.contains({static_cast<int>(c.x * 1920), static_cast<int>(c.y * 1080)}));
}

TEST(DungeonDesk, PartyAndDifficultyAreClickedOncePerOwnedScopeAndRecoveryOnlyParks) {
    AbyssDesk a;
    const RuleSnapshot& rules = *a.d.rules.snapshot();
    // Before a party is chosen, both choices are input targets.
    json state = AbyssDesk::entry_state();
    state.erase("selected_party");
    const auto [party, party_record] = a.find("abyss.party.solo", state, true);
    const auto [difficulty, difficulty_record] = a.find("abyss.difficulty.", state, true);
    const auto click = [&](const std::string& role) {
        return [&, role](const dx::Guard*) { return a.d.service.input("click", a.d.runtime->prepared_ref("abyss.entry", role, state)); };
    };
    const dx::Handlers handlers{{"party", click(party)}, {"difficulty", click(difficulty)}};

    dx::run_selection(a.d.service, rules, "dungeon.select.abyss.detail", handlers);
    auto presses = a.presses();
    ASSERT_EQ(presses.size(), 2u);
    EXPECT_TRUE(inside(presses[0], *party_record->click_rect()));
    EXPECT_TRUE(inside(presses[1], *difficulty_record->click_rect()));

    dx::run_selection(a.d.service, rules, "dungeon.select.abyss.detail", handlers);
    EXPECT_EQ(a.presses().size(), 2u);  // nothing sent again

    a.d.g.clock.advance(std::chrono::milliseconds(5));
    a.d.g.desktop->user_move(a.d.g.now(), 300, 300);
    dx::run_selection(a.d.service, rules, "dungeon.select.abyss.detail", handlers);
    presses = a.presses();
    ASSERT_EQ(presses.size(), 4u);
    EXPECT_TRUE(inside(presses[2], *party_record->click_rect()));
    EXPECT_TRUE(inside(presses[3], *difficulty_record->click_rect()));

    // An unknown screen: the pointer goes to its parking place, then the
    // tape waits; nothing is clicked.
    a.d.show(fixtures::FrameBuilder(1920, 1080, {10, 10, 10}));
    const std::size_t inputs = a.d.g.desktop->program_inputs().size();
    const auto start = a.d.g.now();
    dx::recover_unknown(a.d.service, rules, [&] {
        a.d.service.input("park", a.d.runtime->prepared_ref("ui.neutral", "ui.pointer.park", json::object()));
    });
    EXPECT_EQ(a.presses().size(), 4u);
    const auto all = a.d.g.desktop->program_inputs();
    ASSERT_GT(all.size(), inputs);
    for (std::size_t i = inputs; i < all.size(); ++i) EXPECT_EQ(all[i].kind, platform::RecordedInput::Kind::cursor);
    EXPECT_GE(std::chrono::duration<double>(a.d.g.now() - start).count(), 3.0);
}

}  // namespace
}  // namespace mini_torvek::dungeon
