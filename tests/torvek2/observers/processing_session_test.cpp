// The quest engine's processing read session over the fixture game process:
// the active processing panels, the selected sheet id, the bounded model
// read, the layout with its soft callback binding and the one guarded
// current read with the two client revisions and its return descriptor.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/craft_screen.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/quest_ui/guard_context.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "processing_screen_kit.hpp"
#include "torvek2/records/latest_frame.hpp"
#include "torvek2/observers/processing_observer.hpp"
#include "torvek2/observers/processing_session.hpp"
#include "torvek2/records/scene_observation.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using fixtures::XAttr;
using fixtures::XElementDesc;
using fixtures::XKind;
using mini_torvek::MapReadPending;
using nlohmann::json;
using testing::ProcessingScreenKit;

// A facility showing "약품 가공" with a queue of two works, able to go back.
std::vector<XElementDesc> facility_model() {
    return {{1,
             {{"currentFacilityName", XKind::String, 0, "약품 가공"},
              {"canGoBack", XKind::Boolean, 1},
              {"backEvent", XKind::Event, 11},
              {"closeEvent", XKind::Event, 12},
              {"processingQueue", XKind::Element, 2}},
             {2}},
            {2, {}, {3, 4}},
            {3, {{"displayName", XKind::String, 0, "밀가루"}}, {}},
            {4, {{"displayName", XKind::String, 0, "밀가루"}}, {}}};
}

// A recipe detail whose body points back at its root (a cycle).
std::vector<XElementDesc> detail_model() {
    return {{1, {{"closeEvent", XKind::Event, 21}, {"uiData", XKind::Element, 2}}, {2}},
            {2, {{"displayName", XKind::String, 0, "중급 요리 1"}, {"uiData", XKind::Element, 1}}, {}}};
}

const json* row_of(const json& model, std::int64_t id) {
    for (const json& row : model.at("rows")) {
        if (row.at("element_id") == id) return &row;
    }
    return nullptr;
}

TEST(CurrentProcessingSession, OneGuardedReadCarriesEveryOpenPanelTheRevisionsAndTheReturnDescriptor) {
    ProcessingScreenKit k;
    const std::uint64_t facility = k.panel(k.facility_class, facility_model());
    const std::uint64_t detail = k.detail(4001, 3, detail_model());
    k.panel(k.hub_class, {{1, {}, {}}}, 1);  // a hub closed earlier: not active
    auto session = k.open();
    const json current = session->current_processing();

    EXPECT_EQ(current.at("source"), processing::CURRENT_SOURCE);
    EXPECT_EQ(current.at("stable"), true);
    EXPECT_EQ(current.at("game_inputs"), 0);
    EXPECT_EQ(current.at("memory_writes"), 0);
    EXPECT_EQ(current.at("missing"), json::array());
    EXPECT_EQ(current.at("table_revision_sha256"), processing::processing_recipe_bindings(k.dir.path()).at("client_revision_sha256"));
    EXPECT_EQ(current.at("mmml_revision_sha256"), processing::processing_current_sources(k.dir.path()).at("mmml_revision_sha256"));
    EXPECT_EQ(current.at("metadata_sha256"), processing::processing_declarations(k.dir.path()).at("metadata_sha256"));

    const json& panels = current.at("panels");
    ASSERT_EQ(panels.size(), 2u);
    const json& d = panels.at(std::string(processing::DETAIL_PANEL));
    EXPECT_EQ(d.at("ui_pointer"), mini_torvek::hex_address(detail));
    EXPECT_EQ(d.at("altering_sheet_id"), 4001);
    EXPECT_EQ(d.at("production_amount"), 3);
    // The layout is the map window's, whatever became of its callbacks.
    EXPECT_EQ(d.at("layout").at("ui_pointer"), mini_torvek::hex_address(detail));
    EXPECT_TRUE(d.at("layout").at("candidates").is_array());
    EXPECT_EQ(d.at("layout").at("rect_source"), "current-mmml-output");
    // The cycle through uiData is walked once.
    EXPECT_EQ(d.at("model").at("rows").size(), 2u);
    EXPECT_EQ(row_of(d.at("model"), 2)->at("values").at("uiData"), json({{"element_id", 1}}));

    const json& f = panels.at(std::string(processing::FACILITY_PANEL));
    EXPECT_EQ(f.at("ui_pointer"), mini_torvek::hex_address(facility));
    EXPECT_EQ(row_of(f.at("model"), 1)->at("values").at("currentFacilityName"), "약품 가공");
    EXPECT_EQ(row_of(f.at("model"), 2)->at("children"), json({3, 4}));

    // The detail is topmost: its close callback is the return descriptor's.
    const json& back = current.at("return_ui");
    EXPECT_EQ(back.at("surface"), "detail");
    EXPECT_EQ(back.at("missing"), json::array());
    EXPECT_EQ(back.at("close").at("callback_event").at("event_id"), 21);

    // The frame-free scene joins the sheet id with its binding row.
    const json scene = processing::processing_scene_from_current(k.dir.path(), current, {{"session_id", "s-1"}, {"character_id", 7}});
    EXPECT_EQ(scene.at("stage"), "recipe_detail");
    EXPECT_EQ(scene.at("recipe_id"), "food-01");
    EXPECT_EQ(scene.at("facility_name"), "약품 가공");
    EXPECT_EQ(scene.at("observed_queue_model_child_count"), 2);
    EXPECT_NO_THROW(session->assert_stable());
}

// The shipped movement rules declare the kit client's MMML handles and
// layout contexts as they are, so the processing read stands on them as
// shipped: every layout is read, none left pending.
TEST(CurrentProcessingSession, ReadsTheFixtureGameWithTheShippedReaderRules) {
    ProcessingScreenKit k;
    std::filesystem::copy_file(std::filesystem::path(TORVEK_BIN_DIR) / "data/arbeit-movement-map.json", k.dir / "data/arbeit-movement-map.json",
                               std::filesystem::copy_options::overwrite_existing);
    k.panel(k.facility_class, facility_model());
    k.detail(4001, 3, detail_model());
    auto session = k.open();
    const json current = session->current_processing();
    EXPECT_EQ(current.at("missing"), json::array());
    const json& panels = current.at("panels");
    ASSERT_EQ(panels.size(), 2u);
    for (const auto& [name, panel] : panels.items()) {
        EXPECT_FALSE(panel.contains("layout_missing")) << name << panel.dump();
        EXPECT_TRUE(panel.at("layout").at("candidates").is_array()) << name;
        EXPECT_TRUE(panel.contains("model")) << name;
    }
    EXPECT_EQ(panels.at(std::string(processing::DETAIL_PANEL)).at("altering_sheet_id"), 4001);
    const json scene = processing::processing_scene_from_current(k.dir.path(), current, {{"session_id", "s-1"}, {"character_id", 7}});
    EXPECT_EQ(scene.at("stage"), "recipe_detail");
    EXPECT_EQ(scene.at("recipe_id"), "food-01");
    EXPECT_NO_THROW(session->assert_stable());
}

TEST(CurrentProcessingSession, PanelsModelsAndSheetIdsThatCannotBeReadAsTheyStand) {
    const struct {
        const char* name;
        std::function<void(ProcessingScreenKit&)> screen;
        std::function<json(processing::CurrentProcessingSession&)> read;
        std::string expected;  // a pending reason, or the dump of the answer
    } cases[] = {
        {"two open details", [](ProcessingScreenKit& k) { k.detail(4001, 1, detail_model()), k.detail(4002, 1, detail_model()); },
         [](processing::CurrentProcessingSession& s) { return s.current_processing(); },
         "ambiguous_current_processing_panel:AlteringPanelPopupUIInstance"},
        {"no panel", [](ProcessingScreenKit&) {}, [](processing::CurrentProcessingSession& s) { return s.current_processing(); },
         "current_altering_facility_or_panel_ui_required"},
        {"no panel, empty allowed", [](ProcessingScreenKit& k) { k.panel(k.facility_class, facility_model(), 3); },
         [](processing::CurrentProcessingSession& s) { return s.active_processing_panels(true); }, "{}"},
        {"a sheet id past 2^31 reads negative",
         [](ProcessingScreenKit& k) { k.detail(static_cast<std::int32_t>(0xFFFFFFF0u), 1, detail_model()); },
         [](processing::CurrentProcessingSession& s) {
             return s.current_processing()["panels"][std::string(processing::DETAIL_PANEL)]["altering_sheet_id"];
         },
         "-16"},
        {"a 257th model element", [](ProcessingScreenKit& k) { k.panel(k.facility_class, fixtures::wide_model(257)); },
         [](processing::CurrentProcessingSession& s) {
             const json current = s.current_processing();
             return json{current["missing"], current["panels"][std::string(processing::FACILITY_PANEL)].contains("model")};
         },
         R"([["current_processing_model_bound_exceeded"],false])"},
        {"256 model elements", [](ProcessingScreenKit& k) { k.panel(k.facility_class, fixtures::wide_model(256)); },
         [](processing::CurrentProcessingSession& s) {
             return json(s.current_processing()["panels"][std::string(processing::FACILITY_PANEL)]["model"]["rows"].size());
         },
         "256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessingScreenKit k;
        c.screen(k);
        auto session = k.open();
        std::string got;
        try {
            got = c.read(*session).dump();
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(CurrentProcessingSession, AChangedTablePackageIsNotTheRevisionTheBindingsWereMadeFor) {
    ProcessingScreenKit k;
    k.detail(4001, 1, detail_model());
    std::string bytes = fixtures::read_text(k.client.root / "ResourcesPackage/Starter/index");
    bytes[0] = static_cast<char>(bytes[0] ^ 1);
    fixtures::write_text(k.client.root / "ResourcesPackage/Starter/index", bytes);
    auto session = k.open();
    EXPECT_EQ(error_text<MapReadPending>([&] { session->current_processing(); }), "processing_sheet_revision_changed:AlteringSheet");
}

TEST(ProcessingInputGuard, TheGuardRebuildsAProcessingInputOnAFreshProcessingSession) {
    ProcessingScreenKit k;
    k.detail(4001, 1, detail_model());
    int opened = 0;
    const processing::ProcessingSessionFactory sessions = [&](std::uint32_t pid) {
        ++opened;
        return std::make_unique<processing::CurrentProcessingSession>(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, k.sources());
    };
    const std::string started = k.open()->reader().started_at_text();
    // A frame without its safe area: the rebuild stops before any target.
    const json frame = {{"window_signature", "sig"}, {"frame_id", "f-1"}, {"pid", k.image.pid}, {"process_started_at", started},
                        {"input_owner", {{"epoch", 7}}}};
    const auto guard = processing::make_processing_input_guard([&] { return LatestFrame::of(frame); }, sessions);
    const InputContext context = fixtures::quest_ui::guard_context(k.image.pid);
    json binding = {{"window_signature", "sig"},
                    {"input_epoch", 7},
                    {"source_guard_kind", "processing-input"},
                    {"processing_request", {{"node", {{"node_id", "n-1"}}}, {"recipe_id", "food-01"}}}};
    EXPECT_EQ(error_text<MapReadPending>([&] { guard(binding, context, "pointer_probe"); }), "current_processing_dispatch_safe_area");
    EXPECT_EQ(opened, 1);
    binding["processing_request"].erase("node");
    EXPECT_EQ(error_text<std::invalid_argument>([&] { guard(binding, context, "pointer_click"); }),
              "current processing pointer request identity required");
    EXPECT_EQ(opened, 2);
    EXPECT_THROW(processing::make_processing_input_guard([&] { return LatestFrame::of(frame); }, {}), std::invalid_argument);
}

}  // namespace
}  // namespace torvek2
