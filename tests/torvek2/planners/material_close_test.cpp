#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "member_kinds.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/observers/processing_observer.hpp"
#include "torvek2/planners/material_close.hpp"
#include "torvek2/planners/material_dimmer.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/ui/quest_ui_kit.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2 {
namespace {

namespace mc = material_close;
using nlohmann::json;

constexpr const char* CAPTURED = "2026-12-16T03:00:01+00:00";

// A facility of the crafting family at the field of a 1920 × 1080 client
// (layout scale 1): its header's close control at (1800, 20, 60, 40) and
// back control at (20, 20, 60, 40), each bound to its model callback and
// with a recorded raycast clearance.
struct CloseScene {
    json ui;

    static json candidate(const char* tag, int index, int event_id, json rect_ui) {
        return {{"index", index},
                {"tag", tag},
                {"rect_ui", rect_ui},
                {"callback_source", mc::CALLBACK_SOURCE},
                {"model_event_id", event_id},
                {"runtime_attributes", {{"onclick", {{"event_present", true}, {"event_id", event_id}}}}}};
    }

    CloseScene() {
        const json frame = {{"session_id", "s-1"},
                            {"character_id", 77},
                            {"process_started_at", "2026-12-16T02:00:00.000000+00:00"},
                            {"frame_id", "f-1"},
                            {"window_signature", "sig"},
                            {"captured_at", CAPTURED},
                            {"physical_client_rect", {100, 50, 2020, 1130}},
                            {"current_context", {{"safe_rect", {0, 0, 1920, 1080}}}}};
        ui = {{"confirmed", true},
              {"stable", true},
              {"observed_at", CAPTURED},
              {"session_id", "s-1"},
              {"character_id", 77},
              {"process_started_at", "2026-12-16T02:00:00.000000+00:00"},
              {"source_revision", mc::MMML_REVISION},
              {"source_family", "native_craft"},
              {"recipe_id", 5001},
              {"surface", "facility"},
              {"panel_id", "0x7f0010"},
              {"ui_pointer", 0x7f0010},
              {"window_id", 31},
              {"can_go_back", false},
              {"close", {{"enabled", true}, {"callback", {{"event_present", true}, {"event_id", 943}}}, {"control", "closeEvent"}}},
              {"current_layout",
               {{"rect_source", "current-mmml-output"},
                {"window_id", 31},
                {"scale", 1.0},
                {"screen_ui", {1920, 1080}},
                {"candidates", {candidate("Button.X", 0, 943, {1800, 20, 60, 40}), candidate("Button.Back", 1, 944, {20, 20, 60, 40})}}}},
              {"frame", frame}};
        for (json& c : ui["current_layout"]["candidates"]) clear(c);
    }
    // The candidate's raycast clearance for this frame and window.
    void clear(json& c) const {
        c["occlusion"] = {{"occluded", false},
                          {"observed_at", CAPTURED},
                          {"frame_id", "f-1"},
                          {"window_signature", "sig"},
                          {"session_id", "s-1"},
                          {"character_id", 77},
                          {"source_revision", mc::MMML_REVISION},
                          {"window_id", 31},
                          {"target_ui_pointer", 0x7f0010},
                          {"target_rect_ui", c["rect_ui"]},
                          {"target_index", c["index"]},
                          {"basis", quest_ui_actions::RAYCAST_BASIS}};
    }
    json& candidate_at(int i) { return ui["current_layout"]["candidates"][i]; }
    // Moves the close control's rectangle and keeps its clearance bound to it.
    void place(int i, json rect_ui) {
        candidate_at(i)["rect_ui"] = std::move(rect_ui);
        clear(candidate_at(i));
    }
    json bind() const { return mc::bind_material_close_target(TORVEK_BIN_DIR, ui, json::object()); }
};

TEST(MaterialClose, AFacilityClosesThroughTheControlItsModelNames) {
    CloseScene scene;
    const json x = scene.bind();
    ASSERT_EQ(x["status"], "ready") << x.dump();
    EXPECT_EQ(x["tag"], "Button.X");
    EXPECT_EQ(x["input_kind"], "click");
    EXPECT_EQ(x["point_client"], json({1830, 40}));
    EXPECT_EQ(x["point_desktop"], json({1930, 90}));
    EXPECT_EQ(x["rect_client"], json({1800.0, 20.0, 60.0, 40.0}));
    EXPECT_EQ(x["candidate_index"], 0);
    EXPECT_EQ(x["frame_id"], "f-1");
    EXPECT_EQ(x["observed_at"], CAPTURED);
    EXPECT_EQ(x["occlusion"]["occluded"], false);

    // The model can go back: the back control.
    scene.ui["can_go_back"] = true;
    scene.ui["close"]["control"] = "backEvent";
    scene.ui["close"]["callback"]["event_id"] = 944;
    const json back = scene.bind();
    ASSERT_EQ(back["status"], "ready") << back.dump();
    EXPECT_EQ(back["tag"], "Button.Back");
    EXPECT_EQ(back["point_client"], json({50, 40}));
}

TEST(MaterialClose, ABindingIsBlockedByEveryFactItCannotProve) {
    const struct {
        const char* name;
        std::function<void(CloseScene&)> change;
        std::string reason;  // empty: ready
    } cases[] = {
        {"two X controls with one callback",
         [](CloseScene& s) { s.ui["current_layout"]["candidates"].push_back(CloseScene::candidate("Button.X", 2, 943, {1700, 20, 60, 40})); },
         std::string(mc::MSG_UNIQUE_ELEMENT)},
        {"the callback on no element", [](CloseScene& s) { s.ui["close"]["callback"]["event_id"] = 950; }, std::string(mc::MSG_UNIQUE_ELEMENT)},
        {"a disabled control", [](CloseScene& s) { s.candidate_at(0)["runtime_attributes"]["disabled"] = true; },
         std::string(mc::MSG_DISABLED)},
        {"an explicitly enabled control", [](CloseScene& s) { s.candidate_at(0)["runtime_attributes"]["disabled"] = false; }, ""},
        {"right edge on the safe edge", [](CloseScene& s) { s.place(0, {1860, 20, 60, 40}); }, ""},
        {"one pixel beyond the safe edge", [](CloseScene& s) { s.place(0, {1861, 20, 60, 40}); }, std::string(mc::MSG_CLIPPED)},
        {"a safe area reaching past the client",
         [](CloseScene& s) { s.ui["frame"]["current_context"]["safe_rect"] = {0, 0, 1921, 1080}; }, std::string(mc::MSG_CLIPPED)},
        {"2 px viewport disagreement", [](CloseScene& s) { s.ui["current_layout"]["screen_ui"] = {1922, 1080}; }, ""},
        {"3 px viewport disagreement", [](CloseScene& s) { s.ui["current_layout"]["screen_ui"] = {1923, 1080}; },
         std::string(mc::MSG_VIEWPORT_MISMATCH)},
        {"a scale of 20", [](CloseScene& s) { s.ui["current_layout"]["scale"] = 20; }, std::string(mc::MSG_VIEWPORT_REQUIRED)},
        {"a non-finite rectangle", [](CloseScene& s) { s.candidate_at(0)["rect_ui"][0] = std::nan(""); },
         std::string(mc::MSG_NONFINITE)},
        {"another source revision", [](CloseScene& s) { s.ui["source_revision"] = std::string(64, 'a'); },
         std::string(mc::MSG_SOURCE_REVISION)},
        {"an unstable read", [](CloseScene& s) { s.ui["stable"] = false; }, std::string(mc::MSG_SOURCE_REVISION)},
        {"a record read 6 s before its frame", [](CloseScene& s) { s.ui["observed_at"] = "2026-12-16T02:59:55+00:00"; },
         std::string(mc::MSG_SOURCE_REVISION)},
        {"the detail popup", [](CloseScene& s) { s.ui["surface"] = "detail"; }, std::string(mc::MSG_DETAIL_NOT_JOINED)},
        {"a hub closed by a popup control", [](CloseScene& s) { s.ui["surface"] = "hub"; s.ui["close"]["control"] = "onclose"; },
         std::string(mc::MSG_DETAIL_NOT_JOINED)},
        {"no callback", [](CloseScene& s) { s.ui["close"]["callback"] = {{"event_present", false}}; }, std::string(mc::MSG_MODEL_CALLBACK)},
        {"a layout of another window", [](CloseScene& s) { s.ui["current_layout"]["window_id"] = 32; }, std::string(mc::MSG_SAME_PARENT)},
        {"a layout of another panel", [](CloseScene& s) { s.ui["ui_pointer"] = "0x7f0020"; }, std::string(mc::MSG_SAME_PARENT)},
        {"a frame of another character", [](CloseScene& s) { s.ui["frame"]["character_id"] = 78; }, std::string(mc::MSG_FRAME_OWNER)},
        {"a frame without signature", [](CloseScene& s) { s.ui["frame"].erase("window_signature"); }, std::string(mc::MSG_FRAME_IDENTITY)},
        {"a panel pointer that is no pointer", [](CloseScene& s) { s.ui["panel_id"] = "0xZZ"; }, std::string(mc::MSG_POINTER_REQUIRED)},
        {"an occluded control",
         [](CloseScene& s) { s.candidate_at(0)["occlusion"]["occluded"] = true; }, std::string(quest_ui_actions::MSG_OCCLUDED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CloseScene scene;
        c.change(scene);
        const json target = scene.bind();
        if (c.reason.empty()) {
            EXPECT_EQ(target["status"], "ready") << target.dump();
        } else {
            EXPECT_EQ(target, json({{"status", "blocked"}, {"missing", {c.reason}}, {"sent_to_game", false}}));
        }
    }
}

// Each member the binding reads, of every other kind: blocked with a named
// reason or ready, never an exception and never the JSON library's message.
TEST(MaterialClose, AMemberOfAnotherKindIsBlockedByName) {
    const char* members[] = {"/frame", "/frame/physical_client_rect", "/frame/physical_client_rect/1", "/frame/current_context",
                             "/frame/current_context/safe_rect", "/frame/captured_at", "/frame/frame_id", "/close", "/close/control",
                             "/close/callback", "/close/callback/event_id", "/current_layout", "/current_layout/scale",
                             "/current_layout/screen_ui", "/current_layout/screen_ui/0", "/current_layout/candidates",
                             "/current_layout/candidates/0", "/current_layout/candidates/0/rect_ui", "/current_layout/candidates/0/rect_ui/2",
                             "/current_layout/candidates/0/runtime_attributes", "/current_layout/candidates/0/runtime_attributes/onclick",
                             "/current_layout/candidates/0/runtime_attributes/disabled", "/current_layout/candidates/0/occlusion",
                             "/current_layout/candidates/0/index", "/close_geometry", "/close_geometry/candidates", "/surface",
                             "/panel_id", "/ui_pointer", "/observed_at", "/source_revision", "/stable"};
    for (const char* member : members) {
        for (const json& value : testing::values_of_every_kind()) {
            SCOPED_TRACE(std::string(member) + " = " + value.dump());
            CloseScene scene;
            testing::put_at(scene.ui, member, value);
            json target;
            ASSERT_NO_THROW(target = scene.bind());
            EXPECT_TRUE(target["status"] == "ready" || target["status"] == "blocked") << target.dump();
            if (target["status"] == "blocked") {
                EXPECT_EQ(target["missing"].size(), 1u) << target.dump();
                EXPECT_FALSE(testing::names_library_message(target)) << target.dump();
            }
        }
    }
}

TEST(MaterialClose, TheCentreRoundsHalvesToEven) {
    const struct {
        double left;
        std::int64_t x;
    } cases[] = {{1800.5, 1810}, {1801.5, 1812}, {1800.25, 1810}, {1800.75, 1811}};
    for (const auto& c : cases) {
        CloseScene scene;
        scene.place(0, {c.left - 20, 20, 60, 40});  // centre at c.left + 10
        const json target = scene.bind();
        ASSERT_EQ(target["status"], "ready") << c.left;
        EXPECT_EQ(target["point_client"][0], c.x) << c.left;
    }
}

TEST(MaterialClose, UiPointersAreWholePositiveNumbersOrTheirText) {
    EXPECT_EQ(mc::ui_pointer(json(7)), 7u);
    EXPECT_EQ(mc::ui_pointer(json("0x1F")), 31u);
    EXPECT_EQ(mc::ui_pointer(json("31")), 31u);
    EXPECT_EQ(mc::ui_pointer(json(0xFFFF800000001000ull)), 0xFFFF800000001000ull);
    EXPECT_EQ(mc::ui_pointer(json("0xffff800000001000")), 0xFFFF800000001000ull);
    for (const json& bad : {json(0), json(-5), json("0x"), json("x1F"), json("1F"), json(nullptr), json(3.5), json("0x10000000000000000")}) {
        EXPECT_THROW(mc::ui_pointer(bad), std::invalid_argument) << bad.dump();
    }
}

// The decorating steps run inside an observer's open session and record
// what they cannot read instead of stopping the observer.
TEST(MaterialClose, DecoratingRecordsFailuresAndLeavesOtherLayoutsAlone) {
    testing::UiMapKit k;
    k.write_sources();
    auto session = k.quest_session();
    const CloseScene scene;

    // No close-tag candidate: nothing is read or added.
    json plain = scene.ui["current_layout"];
    for (json& c : plain["candidates"]) c["tag"] = "Button.Other";
    EXPECT_EQ(mc::decorate_material_close_layout(*session, 0, plain), plain);

    // A handle that is no MMML handle: the binding failure is recorded and
    // the candidates keep what they had.
    const json layout = scene.ui["current_layout"];
    const json decorated = mc::decorate_material_close_layout(*session, 0, layout);
    EXPECT_EQ(decorated["candidates"], layout["candidates"]);
    ASSERT_EQ(decorated["close_missing"].size(), 1u) << decorated.dump();
    EXPECT_EQ(decorated["close_missing"][0].get<std::string>().rfind(mc::MSG_CALLBACK_BINDING, 0), 0u);

    // Geometry: a detail record gets its dimmer, else the Escape receiver
    // (here neither source is in the engine root: both recorded in that
    // order, the record kept), a record without a UI pointer is refused.
    json detail = scene.ui;
    detail["surface"] = "detail";
    json escaped = mc::attach_material_close_geometry(*session, detail, scene.ui["frame"]);
    EXPECT_EQ(escaped["key_receiver_confirmed"], false);
    ASSERT_EQ(escaped["close_missing"].size(), 2u);
    EXPECT_EQ(escaped["close_missing"][0].get<std::string>().rfind(material_dimmer::CLOSE_MISSING_PREFIX, 0), 0u);
    EXPECT_EQ(escaped["close_missing"][1].get<std::string>().rfind(material_escape::CLOSE_MISSING_PREFIX, 0), 0u);
    escaped.erase("close_missing");
    escaped.erase("key_receiver_confirmed");
    EXPECT_EQ(escaped, detail);
    json pointerless = scene.ui;
    pointerless["ui_pointer"] = "none";
    EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { mc::attach_material_close_geometry(*session, pointerless, scene.ui["frame"]); }),
              mc::MSG_POINTER_REQUIRED);
    json extra = scene.ui;
    extra["current_layout"]["candidates"].push_back({{"index", 5}, {"tag", "Label"}, {"rect_ui", {0, 0, 10, 10}}});
    const json attached = mc::attach_material_close_geometry(*session, extra, scene.ui["frame"]);
    // This client has no UI system to read pointer state from: the failure
    // is recorded, the record keeps everything else.
    EXPECT_FALSE(attached.contains("close_geometry"));
    EXPECT_EQ(attached["close_missing"], json({std::string(mc::MSG_GEOMETRY) + "UI source type ambiguous or absent: UIAPI"}));
    json rest = attached;
    rest.erase("close_missing");
    EXPECT_EQ(rest, extra);
}

// ---- the re-read just before the click ----

// The pointer guard's session: it attaches each candidate's native
// identity (control 0x8100 + index, root object 0x8200 + index).
struct GuardSession : quest_ui_actions::PointerSceneSession {
    int geometry_reads = 0;
    std::uint32_t process_id() const override { return 4242; }
    std::string process_started_at() const override { return "2026-12-16T02:00:00.000000+00:00"; }
    std::filesystem::path data_root() const override { return TORVEK_BIN_DIR; }
    json current_layout(const std::string&) override { return json::object(); }
    json attach_current_geometry(json snapshot, const json&) override {
        ++geometry_reads;
        for (json& c : snapshot["candidates"]) {
            c["control_pointer"] = 0x8100 + c["index"].get<int>();
            c["root_object_pointer"] = 0x8200 + c["index"].get<int>();
        }
        return snapshot;
    }
    void assert_stable() override {}
};

// A crafting facility (panel 0x7f0010) whose model offers the back-button
// callback 943 and cannot go back, and the probe context of its X control.
struct CraftReRead {
    json current;
    json context = {{"target_id", "material_return.close.facility"},
                    {"source_family", "native_craft"},
                    {"recipe_id", 5001},
                    {"target_ui_pointer", 0x7f0010},
                    {"control_pointer", 0x8100},
                    {"root_object_pointer", 0x8200},
                    {"model_event_id", 943},
                    {"target_index", 0}};

    static json panel(const std::string& type, const char* pointer, json root) {
        return {{"ui_type", type},
                {"ui_pointer", pointer},
                {"layout",
                 {{"window_id", 31},
                  {"candidates", {CloseScene::candidate("Button.X", 0, 943, {1800, 20, 60, 40}),
                                  CloseScene::candidate("Button.Back", 1, 944, {20, 20, 60, 40})}}}},
                {"model", {{"root_element_id", 1}, {"rows", {{{"element_id", 1}, {"values", std::move(root)}}}}}}};
    }
    CraftReRead() {
        current = {{"mmml_sha256", mc::MMML_REVISION},
                   {"panels",
                    {{"CraftingFacilityPopupUIInstance",
                      panel("CraftingFacilityPopupUIInstance", "0x7f0010",
                            {{"backButtonClick", {{"event_present", true}, {"event_id", 943}}}, {"canGoBack", false}})},
                     {"CraftingHubPopupUIInstance", panel("CraftingHubPopupUIInstance", "0x7f0020", json::object())}}}};
    }
    mc::CloseSceneSources sources() const {
        mc::CloseSceneSources s;
        s.crafting = [this] { return mc::crafting_close_surface(current); };
        return s;
    }
};

TEST(MaterialClose, TheCloseControlIsReadAgainBeforeTheClick) {
    CraftReRead r;
    GuardSession session;
    const json frame = {{"frame_id", "f-2"}};
    const auto [candidate, snapshot] = mc::material_close_scene_reader(session, r.context, frame, r.sources());
    EXPECT_EQ((*candidate)["index"], 0);
    EXPECT_EQ((*candidate)["tag"], "Button.X");
    EXPECT_EQ((*snapshot)["ui_pointer"], 0x7f0010);
    EXPECT_EQ((*snapshot)["source_hash"], mc::MMML_REVISION);
    EXPECT_EQ((*snapshot)["ui_type"], "CraftingFacilityPopupUIInstance");
    EXPECT_EQ((*snapshot)["target_id"], "material_return.close.facility");
    // The same target meaning the observer's record gave the binding.
    const json observed = {{"source_family", "native_craft"},
                           {"recipe_id", 5001},
                           {"surface", "facility"},
                           {"panel_id", "0x7f0010"},
                           {"close", {{"callback", {{"event_present", true}, {"event_id", 943}}}, {"control", "closeEvent"}}},
                           {"can_go_back", false},
                           {"source_revision", mc::MMML_REVISION}};
    EXPECT_EQ((*snapshot)["pointer_semantics"], mc::close_semantics(observed));
    EXPECT_EQ(session.geometry_reads, 1);

    const struct {
        const char* name;
        std::function<void(CraftReRead&)> change;
        std::string_view reason;
    } cases[] = {
        {"a craft result opened", [](CraftReRead& c) { c.current["panels"]["CraftResultUIInstance"] = json::object(); }, mc::MSG_CRAFT_RESULT},
        {"the detail popup opened on top",
         [](CraftReRead& c) {
             c.current["panels"]["CraftingPanelPopupUIInstance"] = CraftReRead::panel("CraftingPanelPopupUIInstance", "0x7f0030", json::object());
         },
         mc::MSG_SURFACE_CHANGED},
        {"no crafting panel", [](CraftReRead& c) { c.current["panels"] = json::object(); }, mc::MSG_CRAFT_SURFACE},
        {"another MMML source", [](CraftReRead& c) { c.current["mmml_sha256"] = std::string(64, 'a'); }, mc::MSG_SURFACE_CHANGED},
        {"another callback",
         [](CraftReRead& c) { c.current["panels"]["CraftingFacilityPopupUIInstance"]["model"]["rows"][0]["values"]["backButtonClick"]["event_id"] = 950; },
         mc::MSG_CALLBACK_CHANGED},
        {"the facility now has another root", [](CraftReRead& c) { c.current["panels"]["CraftingFacilityPopupUIInstance"]["ui_pointer"] = "0x7f0040"; },
         mc::MSG_ROOT_OWNER},
        {"the bound root is the hub's", [](CraftReRead& c) { c.context["target_ui_pointer"] = 0x7f0020; }, mc::MSG_ROOT_OWNER},
        {"another control object", [](CraftReRead& c) { c.context["control_pointer"] = 0x8101; }, mc::MSG_NOT_UNIQUE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CraftReRead changed;
        c.change(changed);
        EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>(
                      [&] { mc::material_close_scene_reader(session, changed.context, frame, changed.sources()); }),
                  c.reason);
    }
    CraftReRead unknown;
    unknown.context["source_family"] = "native_cook";
    EXPECT_EQ(fixtures::error_text<mini_torvek::MemoryValueError>(
                  [&] { mc::material_close_scene_reader(session, unknown.context, frame, unknown.sources()); }),
              mc::MSG_DISPATCH_FAMILY);

    // The detail popup's dimmer target is the dimmer's own re-read.
    CraftReRead dimmer;
    dimmer.context["target_id"] = "material_return.close.detail";
    dimmer.context["event_kind"] = mc::DIMMER_EVENT_KIND;
    mc::CloseSceneSources with_dimmer = dimmer.sources();
    with_dimmer.dimmer = [](quest_ui_actions::PointerSceneSession&, const json&, const json&) {
        return PointerScene{json{{"dimmer", true}}, json::object()};
    };
    EXPECT_EQ(mc::material_close_scene_reader(session, dimmer.context, frame, with_dimmer).candidate, json({{"dimmer", true}}));
}

// A processing facility read again under the shipped processing source map.
TEST(MaterialClose, AProcessingCloseIsReadAgainUnderTheShippedSourceMap) {
    const std::filesystem::path root = TORVEK_BIN_DIR;
    GuardSession session;
    json current = {{"stable", true},
                    {"mmml_revision_sha256", processing::processing_current_sources(root)["mmml_revision_sha256"]},
                    {"panels",
                     {{"AlteringFacilityPopupUIInstance",
                       {{"ui_type", "AlteringFacilityPopupUIInstance"},
                        {"ui_pointer", "0x7f0010"},
                        {"layout", {{"window_id", 77}, {"candidates", {CloseScene::candidate("Button.X", 0, 901, {1800, 20, 60, 40})}}}},
                        {"model",
                         {{"root_element_id", 1},
                          {"rows", {{{"element_id", 1},
                                     {"values", {{"canGoBack", false}, {"closeEvent", {{"event_present", true}, {"event_id", 901}}}}},
                                     {"children", json::array()}}}}}}}}}}};
    const json context = {{"target_id", "material_return.close.facility"},
                          {"source_family", "native_alter"},
                          {"recipe_id", "medicine-fire"},
                          {"target_ui_pointer", 0x7f0010},
                          {"control_pointer", 0x8100},
                          {"root_object_pointer", 0x8200},
                          {"model_event_id", 901},
                          {"target_index", 0}};
    mc::CloseSceneSources sources;
    sources.processing = [&] { return mc::processing_close_surface(root, current); };
    const auto [candidate, snapshot] = mc::material_close_scene_reader(session, context, json::object(), sources);
    EXPECT_EQ((*candidate)["index"], 0);
    EXPECT_EQ((*snapshot)["source_hash"], mc::MMML_REVISION);
    EXPECT_EQ((*snapshot)["pointer_semantics"]["control"], "closeEvent");
    EXPECT_EQ((*snapshot)["pointer_semantics"]["panel_id"], 0x7f0010);

    current["mmml_revision_sha256"] = std::string(64, 'a');
    EXPECT_EQ(fixtures::error_text<mini_torvek::MapReadPending>([&] { mc::material_close_scene_reader(session, context, json::object(), sources); }),
              mc::MSG_PROCESSING_SOURCE);
}

}  // namespace
}  // namespace torvek2
