// The processing scene reader on the fixture game process through the
// production processing sessions: the read opens its own session, reads
// the open panels once and answers the recipe's scene.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/quest_ui/guard_context.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/detail_panel.hpp"
#include "torvek2/records/latest_frame.hpp"
#include "torvek2/observers/processing_observer.hpp"
#include "torvek2/observers/processing_scene_reader.hpp"
#include "torvek2/observers/processing_screen_kit.hpp"
#include "torvek2/planners/processing_reads.hpp"
#include "torvek2/planners/recipe_scroll_session.hpp"

namespace torvek2 {
namespace {

using fixtures::XKind;
using nlohmann::json;

TEST(ProcessingReads, TheSceneReaderReadsTheOpenDetailThroughItsOwnSession) {
    testing::ProcessingScreenKit k;
    k.panel(k.facility_class, {{1, {{"currentFacilityName", XKind::String, 0, "요리"}, {"canGoBack", XKind::Boolean, 0}}, {}}});
    k.detail(4001, 2, {{1, {{"closeEvent", XKind::Event, 21}}, {}}});
    int opened = 0;
    const processing::ProcessingSessionOpener production =
        processing::processing_session_opener(processing::decorated_processing_sessions(k.sources()));
    const processing::CurrentProcessingSceneReader reader(
        true, k.dir.path(),
        [&](std::uint32_t pid) {
            ++opened;
            return production(pid);
        },
        [](const json&, const json&) { return std::vector<json>(); });
    // The map window's layout: 1920 × 1080 UI units at scale 1.5.
    const json snapshot = {{"window_preflight", {{"selected", {{"pid", k.image.pid}}}}},
                           {"session_id", "s-1"},
                           {"character_id", 7},
                           {"layout", {{"viewport", {2880, 1620}}}}};
    const json scene = reader.read({{"node_id", "n-1"}}, snapshot, nullptr, nullptr, json::object());
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(scene["stage"], "recipe_detail");
    EXPECT_EQ(scene["recipe_id"], "food-01");
    EXPECT_EQ(scene["facility_name"], "요리");
    EXPECT_EQ(scene["source_bound"], true);
    EXPECT_EQ(scene["typed_current"]["return_ui"]["surface"], "detail");

    // Reads not allowed: no session is opened.
    const processing::CurrentProcessingSceneReader closed(false, k.dir.path(), production, [](const json&, const json&) { return json::array(); });
    EXPECT_EQ(closed.read({{"node_id", "n-1"}}, snapshot, nullptr, nullptr, json::object())["missing"],
              json({"read_only_processing_process_access_disabled"}));
}

// The Escape receiver's binding is made from the processing return record;
// its last-moment read asks the open session for the same popup, window and
// close event.
TEST(ProcessingReads, TheEscapePanelReadAgreesWithTheReturnRecordOfTheSameDetail) {
    testing::ProcessingScreenKit k;
    k.panel(k.facility_class, {{1, {{"currentFacilityName", XKind::String, 0, "요리"}, {"canGoBack", XKind::Boolean, 0}}, {}}});
    const std::uint64_t detail = k.detail(4001, 2, {{1, {{"closeEvent", XKind::Event, 21}}, {}}});
    auto session = k.open();
    const json ui = session->current_processing().at("return_ui");
    ASSERT_EQ(ui.at("surface"), "detail");
    const material_escape::PanelRead read = processing::processing_panel_read(*session);
    const material_escape::DetailPanel panel = read("native_alter");
    EXPECT_EQ(panel.pointer, detail);
    EXPECT_EQ(panel.recipe, 4001);
    EXPECT_EQ(panel.window_id, ui.at("window_id"));
    EXPECT_EQ(panel.event_id, ui.at("close").at("callback").at("event_id"));
    EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>([&] { read("native_craft"); }), material_escape::MSG_PANEL_READ_ABSENT);

    // The facility alone: no detail popup to own.
    testing::ProcessingScreenKit facility_only;
    facility_only.panel(facility_only.facility_class, {{1, {{"canGoBack", XKind::Boolean, 0}}, {}}});
    auto other = facility_only.open();
    EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>([&] { processing::processing_panel_read(*other)("native_alter"); }),
              material_escape::MSG_DETAIL_CHANGED);
}

TEST(ProcessingScrollGuard, TheGuardRebuildsTheFacilityListOnAFreshProcessingSession) {
    testing::ProcessingScreenKit k;
    k.detail(4001, 1, {{1, {{"closeEvent", XKind::Event, 21}}, {}}});
    fixtures::write_text(k.dir / std::string(recipe_scroll::SOURCE_REF),
                         base::read_file(std::filesystem::path(TORVEK_BIN_DIR) / std::string(recipe_scroll::SOURCE_REF)));
    int opened = 0, scroll_sessions = 0;
    const processing::ProcessingSessionFactory sessions = [&](std::uint32_t pid) {
        ++opened;
        return std::make_unique<processing::CurrentProcessingSession>(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, k.sources());
    };
    const processing::ScrollSessionMaker scroll = [&](processing::CurrentProcessingSession& session) {
        ++scroll_sessions;
        return std::unique_ptr<recipe_scroll::RecipeScrollSession>(recipe_scroll::scroll_session(session));
    };
    const std::string started = sessions(k.image.pid)->reader().started_at_text();
    opened = 0;
    // A frame without its safe area: the rebuild stops before any read of the list.
    const json frame = {{"window_signature", "sig"}, {"frame_id", "f-1"}, {"pid", k.image.pid}, {"process_started_at", started},
                        {"input_owner", {{"epoch", 7}}}};
    const auto guard = processing::make_processing_scroll_guard([&] { return LatestFrame::of(frame); }, sessions, scroll);
    const InputContext context = fixtures::quest_ui::guard_context(k.image.pid);
    json binding = {{"window_signature", "sig"},
                    {"input_epoch", 7},
                    {"source_guard_kind", "recipe-scroll"},
                    {"processing_request", {{"node", {{"node_id", "n-1"}}}, {"recipe_id", "food-01"}}}};
    EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>([&] { guard(binding, context, "pointer_probe"); }),
              "current_processing_dispatch_safe_area");
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(scroll_sessions, 1);
    // Another guard's binding is not rebuilt as a list.
    binding["source_guard_kind"] = "processing-input";
    EXPECT_EQ(fixtures::error_text<mini_torvek::MemoryValueError>([&] { guard(binding, context, "pointer_scroll"); }), recipe_scroll::MSG_GUARD_IDENTITY);
    EXPECT_THROW(processing::make_processing_scroll_guard([&] { return LatestFrame::of(frame); }, sessions, {}), std::invalid_argument);
}

}  // namespace
}  // namespace torvek2
