// A crafting recipe out of view, scrolled end to end on the kit's client:
// the craft observer reads the crafting facility popup and proposes the
// probe of the list's wheel receiver, and the crafting lists' wheel guard
// rebuilds the same list on a fresh crafting session just before dispatch.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/escape_receiver.hpp"
#include "fixtures/popup_dimmer.hpp"
#include "fixtures/quest_ui/guard_context.hpp"
#include "fixtures/scroll_receiver.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/latest_frame.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/observers/craft_screen_kit.hpp"
#include "torvek2/observers/craft_session.hpp"
#include "torvek2/planners/processing_reads.hpp"
#include "torvek2/planners/recipe_scroll.hpp"
#include "torvek2/planners/recipe_scroll_session.hpp"
#include "torvek2/records/scene_observation.hpp"
#include "torvek2/records/screen_reads.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2 {
namespace {

namespace rs = recipe_scroll;
using fixtures::error_text;
using fixtures::XKind;
using nlohmann::json;

constexpr std::uint32_t CRAFT_LIST_RECIPE = 30502;  // "달걀빵" of the shipped crafting recipes
constexpr int CRAFT_LIST_ROWS = 16;
constexpr const char* CRAFT_LIST_CAPTURED = "2026-12-16T09:00:00+00:00";

// The crafting facility popup lists 16 recipes, the wanted one at `target`;
// its list shows seven rows of 80 pixels in a viewport at (100, 100, 400,
// 560) of a 1920 x 1080 client, and its wheel receiver is registered in the
// event spot picker's one scroll table. The game's pointer cache rests away
// from the list. The popup lies on the map's window, whose layout stands in
// for the list's: the session's layout decorator gives the popup's layout
// the list's candidates, from the list index of the first shown row.
struct CraftListKit : testing::CraftScreenKit {
    fixtures::EscapeReceiverBuilder esc{b};
    fixtures::DimmerBuilder dim{b, esc, pointer};
    fixtures::ScrollReceiverBuilder sb{b, scene, esc, pointer, dim, 1080.0f};
    fixtures::ScrollList list = sb.list({100, 100, 400, 560}, {100, 100, 400, 560});
    std::vector<fixtures::ScrollRow> rows;
    std::uint64_t facility_handle = 0;
    int first_shown = 5;
    std::string started;
    // The reads' clock stands at the capture, so every read is fresh.
    base::VirtualClock clock{base::WallTime{std::chrono::seconds{1'797'411'600}}, false};

    explicit CraftListKit(int target) {
        for (int i = 0; i < 7; ++i) rows.push_back(sb.row(list, {100, 100 + 80.0f * static_cast<float>(i), 400, 80}));
        dim.tables({dim.table({}), dim.table({{list.list.managed_game_object, list.spot}}, rs::SCROLL_KEY_TYPE_INDEX, rs::SCROLL_VALUE_TYPE_INDEX)});
        sb.hits(pointer, dim, list, {1500, 900}, {});
        for (const json& shape : pointer.shapes()) keep_shape(shape);
        fixtures::write_text(dir / std::string(rs::SOURCE_REF),
                             base::read_file(std::filesystem::path(TORVEK_BIN_DIR) / std::string(rs::SOURCE_REF)));
        facility_handle = image.read_u64(panel(craft_facility_class, facility_model(target)) + 16);
        started = open_craft()->reader().started_at_text();
    }

    // tables -> craftingGroups -> items, each item a recipe row with its
    // display name and click event.
    static std::vector<fixtures::XElementDesc> facility_model(int target) {
        std::vector<fixtures::XElementDesc> model = {{1, {{"tables", XKind::Element, 2}}, {2}},
                                                     {2, {}, {3}},
                                                     {3, {{"craftingGroups", XKind::Element, 4}}, {4}},
                                                     {4, {}, {5}},
                                                     {5, {{"items", XKind::Element, 6}}, {6}}};
        fixtures::XElementDesc items{6, {}, {}};
        for (int i = 0; i < CRAFT_LIST_ROWS; ++i) {
            items.children.push_back(100 + i);
            model.push_back({100 + i,
                             {{"itemData", XKind::Element, 200 + i}, {"onclick", XKind::Event, 300 + i}, {"recipeSheetId", XKind::Int32, 7000 + i}},
                             {200 + i}});
            model.push_back({200 + i, {{"displayName", XKind::String, 0, i == target ? "달걀빵" : "다른 요리 " + std::to_string(i)}}, {}});
        }
        model.push_back(items);
        return model;
    }

    json list_layout(json layout) const {
        layout["scale"] = 1.0;
        layout["screen_ui"] = {1920, 1080};
        json candidates = json::array({{{"index", 0}, {"tag", "vscroll"}, {"name", "list"}, {"rect_ui", {100, 100, 400, 560}},
                                        {"control_pointer", list.element}}});
        for (std::size_t r = 0; r < rows.size(); ++r) {
            const auto top = 100 + 80 * static_cast<int>(r);
            candidates.push_back({{"index", r + 1},
                                  {"tag", "__placeholder"},
                                  {"name", std::to_string(first_shown + static_cast<int>(r))},
                                  {"rect_ui", {100, top, 400, 80}},
                                  {"element_id", 500 + r},
                                  {"control_pointer", rows[r].button},
                                  {"button_pointer", rows[r].button}});
        }
        layout["candidates"] = candidates;
        return layout;
    }
    craft::CraftSessionFactory sessions() {
        publish();
        return [this](std::uint32_t pid) {
            mini_torvek::ReadSources clocked = sources();
            clocked.clock = &clock;
            return std::make_unique<craft::CurrentCraftSession>(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, clocked,
                                                                [this](mini_torvek::TypedUiReads&, std::uint64_t handle, PanelLayout layout) {
                                                                    if (handle == facility_handle) layout.record = list_layout(std::move(layout.record));
                                                                    return layout;
                                                                });
        };
    }

    json snapshot() const {
        return {{"session_id", "s-1"},
                {"character_id", 77},
                {"input_owner", {{"continuous", true}, {"epoch", 3}, {"observed_at", CRAFT_LIST_CAPTURED}, {"pid", image.pid}}},
                {"pending_input", nullptr},
                {"current_quest", {{"quest_id", 11}}}};
    }
    json frame() const {
        return {{"session_id", "s-1"},
                {"character_id", 77},
                {"frame_id", "f-1"},
                {"window_signature", "window-1"},
                {"captured_at", CRAFT_LIST_CAPTURED},
                {"pid", image.pid},
                {"process_started_at", started},
                {"physical_client_rect", {0, 0, 1920, 1080}},
                {"current_context", {{"safe_rect", {0, 0, 1920, 1080}}}},
                {"current_quest", {{"quest_id", 11}}}};
    }

    // The craft observer's read of the popup, its scroll read through the
    // production scroll session on the provider's crafting session.
    // `close` attaches the return UI's close geometry (none: not attached).
    json observe(decltype(craft::CraftReadHooks::attach_close) close = {}) {
        craft::CraftObservationProvider provider(
            dir.path(), true, sessions(),
            craft::CraftReadHooks{[](craft::CurrentCraftSession& reads, ScreenScene scene, const json& current, const json& node,
                                     const json& snapshot, const json& frame) {
                                      return ScreenScene{
                                          rs::attach_craft_scroll(*rs::scroll_session(reads), std::move(scene.record), current, node, snapshot, frame)};
                                  },
                                  std::move(close)},
            {}, clock);
        const cv::Mat image_of_client(1080, 1920, CV_8UC3, cv::Scalar(0, 0, 0));
        return provider({{"pid", image.pid}, {"client_rect", {0, 0, 1920, 1080}}},
                        {{"id", "craft-node"}, {"op", "life.craft"}, {"params", {{"current_crafting_recipe_id", CRAFT_LIST_RECIPE}}}}, image_of_client,
                        frame(), snapshot());
    }
};

TEST(CraftListScroll, ARecipeAboveTheShownRowsIsProbedThenGuardedOnAFreshRead) {
    CraftListKit k(3);
    const json out = k.observe();
    ASSERT_EQ(out["ok"], true) << out.dump();
    const json& scene = out["crafting"];
    EXPECT_EQ(scene["stage"], "facility");
    EXPECT_EQ(scene["scroll_observation"]["visible_indices"], json({5, 6, 7, 8, 9, 10, 11}));
    const json& action = scene["actions"]["scroll"];
    ASSERT_EQ(action["kind"], "pointer_probe") << scene["missing"].dump();
    const json binding = action["probe_context"];
    EXPECT_EQ(binding["craft_scroll_request"], json({{"recipe_id", CRAFT_LIST_RECIPE}}));
    EXPECT_EQ(binding["scroll_delta"], rs::NOTCH);
    EXPECT_EQ(binding["handler_pointer"], k.list.handler);

    json frame = k.frame();
    frame["input_owner"] = k.snapshot()["input_owner"];
    const quest_ui_actions::PointerGuard guard = processing::make_craft_scroll_guard([&] { return LatestFrame::of(frame); }, k.sessions());
    const InputContext context = fixtures::quest_ui::guard_context(k.image.pid, k.started);
    const SceneObservation verdict = guard(binding, context, "pointer_probe");
    EXPECT_TRUE(verdict.confirmed);
    EXPECT_EQ(verdict.scene_signature, binding["scene_signature"]);

    // What the game changes between the read and the probe, each refused.
    struct Case {
        std::string name;
        std::function<void(CraftListKit&, json& frame)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"the list moved on by one row", [](CraftListKit& c, json&) { c.first_shown = 6; }, std::string(quest_ui_actions::MSG_SCENE_CHANGED)},
        {"the recipe came into view", [](CraftListKit& c, json&) { c.first_shown = 2; }, std::string(rs::MSG_INSIDE_VISIBLE)},
        {"an enabled overlap router", [](CraftListKit& c, json&) { c.sb.overlap(c.list); }, ""},
        {"the pointer cache moved", [](CraftListKit& c, json&) { c.pointer.move_cache(0, {1400, 900}, 13.0f); },
         std::string(quest_ui_actions::MSG_CACHE_CHANGED_BEFORE_MOVE)},
        {"a frame of another client size", [](CraftListKit&, json& f) { f["physical_client_rect"] = {0, 0, 1280, 720}; },
         "craft_current_viewport_mismatch"},
        {"a frame without its client", [](CraftListKit&, json& f) { f.erase("physical_client_rect"); }, std::string(rs::MSG_CRAFT_LIST_CHANGED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CraftListKit changed(3);
        const json planned = changed.observe()["crafting"]["actions"]["scroll"]["probe_context"];
        json now = changed.frame();
        now["input_owner"] = changed.snapshot()["input_owner"];
        c.change(changed, now);
        const quest_ui_actions::PointerGuard again = processing::make_craft_scroll_guard([&] { return LatestFrame::of(now); }, changed.sessions());
        const std::string text =
            error_text([&] { again(planned, fixtures::quest_ui::guard_context(changed.image.pid, changed.started), "pointer_probe"); });
        if (c.message.empty()) {
            EXPECT_EQ(text.rfind(rs::MSG_OVERLAPPED, 0), 0u) << text;
        } else {
            EXPECT_EQ(text, c.message);
        }
    }
}

// A read whose scroll or close geometry fails still reports the screens as
// read, with the failure among their missing reasons.
TEST(CraftListScroll, AFailedScrollOrCloseReadKeepsTheScreenAsRead) {
    CraftListKit k(3);
    k.sb.overlap(k.list);
    const json out = k.observe([](craft::CurrentCraftSession&, ReturnUi, const json&) -> ReturnUi { throw std::runtime_error("close unreadable"); });
    ASSERT_EQ(out["ok"], true) << out.dump();
    const json& scene = out["crafting"];
    EXPECT_EQ(scene["stage"], "facility");
    EXPECT_EQ(scene["recipe_list"]["target_index"], 3);
    EXPECT_EQ(scene["source"], craft::SCENE_SOURCE);
    EXPECT_FALSE(scene["actions"].contains("scroll"));
    ASSERT_EQ(scene["missing"].size(), 1u);
    EXPECT_EQ(scene["missing"][0].get<std::string>().rfind(std::string(craft::MSG_SCROLL_PREFIX) + std::string(rs::MSG_OVERLAPPED), 0), 0u)
        << scene["missing"];
    const json& ui = out["material_return_ui"];
    EXPECT_EQ(ui["surface"], "facility");
    EXPECT_EQ(ui["close_missing"], json({"close unreadable"}));
}

}  // namespace
}  // namespace torvek2
