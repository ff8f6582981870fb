#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.hpp"
#include "mini_torvek/layout/ui_layout.hpp"
#include "torvek2/observers/direct_dialogue_input_guard.hpp"
#include "torvek2/planners/arbeit_targets.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string D_DIALOGUE(64, 'a');
const std::string D_DELIVERY(64, 'b');
const std::string D_TRACKER(64, 'c');

json evidence(const std::string& digest, const std::string& path, const json& tags) {
    return json::array({{{"payload_sha256", digest}, {"node_path", path}, {"tags", tags}}});
}

// A small map with one target of every kind the gates tell apart.
json fixture_map() {
    const json refs = json::array({{{"ref", "fixture"}, {"sha256", D_DIALOGUE}}});
    return {{"targets",
             {{"arbeit.apply", {{"mode", "unmapped"}, {"requires", {"apply layout", "apply layout"}}, {"gap", "no layout"}, {"source_refs", refs}}},
              {"map.open", {{"mode", "key"}, {"key", "M"}, {"source_refs", refs}}},
              {"dialogue.accept",
               {{"mode", "dialogue_flow"},
                {"screen", "dialogue"},
                {"label", {"수락", "받기"}},
                {"runtime_layout_tags", {"KeywordButton"}},
                {"node_suffix", "/KeywordButton"},
                {"requires", {"keyword lists"}},
                {"evidence", evidence(D_DIALOGUE, "MMML947/Keywords/KeywordButton", {"KeywordButton"})},
                {"source_refs", refs}}},
              {"dialogue.keyword",
               {{"mode", "dialogue_flow"},
                {"screen", "dialogue"},
                {"node_suffix", "/KeywordButton"},
                {"evidence", evidence(D_DIALOGUE, "MMML947/Keywords/KeywordButton", {"KeywordButton"})},
                {"source_refs", refs}}},
              {"delivery.item",
               {{"mode", "delivery_grid"},
                {"screen", "delivery"},
                {"node_suffix", "/ItemSlot"},
                {"evidence", evidence(D_DELIVERY, "MMML326/Items/ItemSlot", {"ItemSlot"})},
                {"source_refs", refs}}},
              {"delivery.submit",
               {{"mode", "delivery_submit"},
                {"screen", "delivery"},
                {"node_suffix", "/DeliverButton"},
                {"requires", {"native alignment"}},
                {"evidence", evidence(D_DELIVERY, "MMML324/Top/DeliverButton", {"DeliverButton"})},
                {"source_refs", refs}}},
              {"reward.confirm",
               {{"mode", "reward_single"},
                {"screen", "reward"},
                {"node_suffix", "/Button_Action"},
                {"evidence", evidence(D_DIALOGUE, "MMML238/Reward/Button_Action", {"Button_Action"})},
                {"source_refs", refs}}},
              {"quest.track",
               {{"mode", "tracker_first"}, {"evidence", evidence(D_TRACKER, "MMML112/Tracker/Row0", {"Row"})}, {"source_refs", refs}}},
              {"odd.one", {{"mode", "spiral"}, {"evidence", evidence(D_TRACKER, "X/Odd", {"Odd"})}, {"node_suffix", "/Odd"}, {"source_refs", refs}}}}}};
}

struct FixtureRoot {
    fixtures::TempDir dir;
    paths::RootSourceScope root{[this] { return dir.path(); }};
    FixtureRoot() { fixtures::write_text(dir / "data/arbeit-ui-map.json", fixture_map().dump()); }
};

const json VIEWPORT = {{"width", 1920}, {"height", 1080}, {"origin", {100, 50}}};
const json PROFILE = {{"confirmed", true},          {"source", "fixture canvas"}, {"style", "pc"},         {"percent", 100},
                      {"orientation", "landscape"}, {"reference_width", 1920},    {"reference_height", 1080}, {"minimum_width", 1280}};

// The canvas scale the fixture profile resolves to.
double canvas_scale(const json& profile = PROFILE) {
    const mini_torvek::Viewport viewport(1920, 1080);
    return mini_torvek::resolve_canvas(viewport, profile["style"].get<std::string>(), profile["percent"].get<int>(),
                                       profile["orientation"].get<std::string>(),
                                       mini_torvek::CanvasProfile(profile["reference_width"].get<double>(),
                                                                  profile["reference_height"].get<double>(),
                                                                  profile["minimum_width"].get<double>(), "fixture", true))
        .scale();
}

json current_ui(const std::string& target, const json& binding) {
    return {{"frame_id", "f1"},
            {"observed_at", "2026-12-16T03:00:00+00:00"},
            {"session_id", "s1"},
            {"window_signature", "w1"},
            {"evidence_kind", "current-frame"},
            {"viewport", VIEWPORT},
            {"goal", {{"quest_id", "1234"}, {"npc", "Caitin"}}},
            {"layout_snapshot", {{"ui_pointer", 4096}}},
            {"source_hashes", {D_DIALOGUE, D_DELIVERY, D_TRACKER, "native-a"}},
            {"safe_rect", {0, 0, 1920, 1080}},
            {"layout_scale", 1.5},
            {"profile", PROFILE},
            {"bindings", {{target, binding}}}};
}

// A layout-service binding of the accept button at [150, 150, 60, 30] px.
json mmml_binding() {
    return {{"frame_id", "f1"},     {"enabled", true},         {"occluded", false},          {"screen", "dialogue"},
            {"label", "수락"},      {"quest_id", 1234},        {"npc", "Caitin"},            {"ownership_verified", true},
            {"rect_source", "current-mmml-output"},            {"source_bound", true},       {"layout_stable", true},
            {"semantic_unique", true}, {"current_identity_bound", true}, {"tag", "KeywordButton"},
            {"rect_ui", {100, 100, 40, 20}}, {"layout_source", "layout vm"}, {"layout_revision", D_DIALOGUE}};
}

json native_binding(const json& rect) {
    json b = mmml_binding();
    b["rect_source"] = "current-native-output";
    b["rect_client"] = rect;
    b["ui_pointer"] = 4096;
    b["control_pointer"] = 8192;
    b["root_object_pointer"] = 12288;
    b["native_geometry_proof"] = {{"confirmed", true},
                                  {"transform_verified", true},
                                  {"active_hierarchy_verified", true},
                                  {"source_revision_verified", true},
                                  {"coordinate_space", "physical-client-pixels"},
                                  {"source", "pinned getters"},
                                  {"frame_id", "f1"},
                                  {"window_signature", "w1"},
                                  {"observed_at", "2026-12-16T03:00:00+00:00"},
                                  {"ui_pointer", 4096},
                                  {"control_pointer", 8192},
                                  {"root_object_pointer", 12288},
                                  {"source_hashes", {"native-a"}}};
    return b;
}

json codes(const json& result) { return result["reason_codes"]; }

using Edit = std::function<void(json& ui, json& binding)>;

struct GateCase {
    std::string name;
    std::string target;
    Edit edit;
    std::string code;  // empty: ready
    json missing;
};

TEST(BuildTarget, GatesInOrderEachNamingWhatIsMissing) {
    FixtureRoot root;
    const std::vector<GateCase> cases = {
        {"ready as bound", "dialogue.accept", [](json&, json&) {}, "", json::array()},
        {"quest 1234 matches \"1234\"", "dialogue.accept", [](json&, json& b) { b["quest_id"] = "1234"; }, "", json::array()},
        {"unknown", "nothing.here", [](json&, json&) {}, "unknown_target", json::array()},
        {"unmapped", "arbeit.apply", [](json&, json&) {}, "source_target_unmapped", {"apply layout"}},
        {"current ui incomplete", "dialogue.accept",
         [](json& ui, json&) {
             ui["session_id"] = "";
             ui.erase("window_signature");
             ui["evidence_kind"] = "cached";
             ui["bindings"] = json::object();
         },
         "current_ui_missing", {"session_id", "window_signature", "current-frame evidence", "bindings.dialogue.accept"}},
        {"zone-less time", "dialogue.accept", [](json& ui, json&) { ui["observed_at"] = "2026-12-16T03:00:00"; },
         "invalid_or_incomplete_ui_geometry", {"observed_at requires timezone"}},
        {"time as a number", "dialogue.accept", [](json& ui, json&) { ui["observed_at"] = 1765854000; },
         "invalid_or_incomplete_ui_geometry", {"observed_at must be a timestamp text"}},
        {"viewport moved", "dialogue.accept", [](json& ui, json&) { ui["viewport"]["origin"] = {101, 50}; }, "viewport_changed",
         {"current viewport binding"}},
        {"previous frame", "dialogue.accept", [](json&, json& b) { b["frame_id"] = "f0"; }, "stale_binding", {"binding for current frame"}},
        {"disabled", "dialogue.accept", [](json&, json& b) { b["enabled"] = false; }, "target_not_confirmed_interactable",
         {"enabled and unobscured target"}},
        {"occlusion unknown", "dialogue.accept", [](json&, json& b) { b["occluded"] = nullptr; }, "target_not_confirmed_interactable",
         {"enabled and unobscured target"}},
        {"occlusion unknown before a probe", "dialogue.accept",
         [](json&, json& b) {
             b["occluded"] = nullptr;
             b["input_kind"] = "pointer_probe";
             b["pointer_probe_ready"] = true;
             b["probe_context"] = {{"input_epoch", 1}};
         },
         "", json::array()},
        {"other screen", "dialogue.accept", [](json&, json& b) { b["screen"] = "hud"; }, "screen_mismatch", {"current screen identity"}},
        {"label from the list", "dialogue.accept", [](json&, json& b) { b["label"] = "받기"; }, "", json::array()},
        {"other label", "dialogue.accept", [](json&, json& b) { b["label"] = "거절"; }, "label_mismatch", {"exact target label"}},
        {"other quest", "dialogue.accept", [](json&, json& b) { b["quest_id"] = 1235; }, "quest_identity_missing_or_mismatch",
         {"exact current quest ID"}},
        {"no goal", "dialogue.accept", [](json& ui, json&) { ui.erase("goal"); }, "quest_identity_missing_or_mismatch",
         {"exact current quest ID"}},
        {"other npc", "dialogue.accept", [](json&, json& b) { b["npc"] = "Duncan"; }, "npc_identity_missing_or_mismatch",
         {"current quest NPC"}},
        {"unowned", "dialogue.accept", [](json&, json& b) { b["ownership_verified"] = false; }, "current_quest_npc_ownership_missing",
         {"current offered/accepted quest and NPC relation"}},
        {"key without its mapping", "map.open",
         [](json&, json& b) {
             b["key"] = "M";
             b["screen"] = "hud";
         }, "current_keymap_missing",
         {"observed Map=M mapping"}},
        {"key", "map.open",
         [](json&, json& b) {
             b["key"] = "M";
             b["keymap_observed"] = true;
             b["screen"] = "hud";
         },
         "", json::array()},
        {"native proof of another frame", "dialogue.accept",
         [](json&, json& b) {
             b = native_binding({10, 20, 30, 10});
             b["native_geometry_proof"]["frame_id"] = "f0";
         },
         "current_native_transform_proof_missing", {"native_geometry_proof"}},
        {"native control of another owner", "dialogue.accept",
         [](json&, json& b) {
             b = native_binding({10, 20, 30, 10});
             b["control_pointer"] = 8200;
         },
         "current_native_control_owner_mismatch", {"control_pointer"}},
        {"native root of another UI", "dialogue.accept", [](json& ui, json& b) {
             b = native_binding({10, 20, 30, 10});
             ui["layout_snapshot"]["ui_pointer"] = 1;
         },
         "current_native_root_mismatch", {"layout_snapshot.ui_pointer"}},
        {"native sources not read this frame", "dialogue.accept",
         [](json&, json& b) {
             b = native_binding({10, 20, 30, 10});
             b["native_geometry_proof"]["source_hashes"] = {"native-b"};
         },
         "current_native_source_revision_missing", {"native_geometry_proof.source_hashes"}},
        {"native unbound", "dialogue.accept",
         [](json&, json& b) {
             b = native_binding({10, 20, 30, 10});
             b["semantic_unique"] = false;
         },
         "current_native_binding_missing", {"source_bound", "layout_stable", "semantic_unique", "current_identity_bound"}},
        {"native beyond the safe area", "dialogue.accept",
         [](json& ui, json& b) {
             b = native_binding({10, 20, 30, 10});
             ui["safe_rect"] = {20, 0, 1900, 1080};
         },
         "target_clipped", {"fully visible current control"}},
        {"native rectangle of no width", "dialogue.accept", [](json&, json& b) { b = native_binding({10, 20, 0, 10}); }, "target_clipped",
         {"fully visible current control"}},
        {"layout rectangle of no height", "dialogue.accept", [](json&, json& b) { b["rect_ui"] = {100, 100, 40, 0}; }, "target_clipped",
         {"fully visible current control"}},
        {"layout sources not read this frame", "dialogue.accept", [](json& ui, json&) { ui["source_hashes"] = {D_DELIVERY}; },
         "source_revision_unverified", {D_DIALOGUE}},
        {"layout tag of another control", "dialogue.accept", [](json&, json& b) { b["tag"] = "Title"; }, "source_node_mismatch",
         {"KeywordButton"}},
        {"layout flags", "dialogue.accept",
         [](json&, json& b) {
             b["layout_stable"] = false;
             b["current_identity_bound"] = false;
         },
         "current_mmml_binding_missing", {"layout_stable", "current_identity_bound"}},
        {"no layout scale", "dialogue.accept", [](json& ui, json&) { ui["layout_scale"] = 20; }, "current_layout_scale_missing",
         {"MMMLService.lastReferenceResolutionScale"}},
        {"pointer point half a pixel out", "dialogue.accept",
         [](json&, json& b) {
             b["input_kind"] = "pointer_click";
             b["probe_context"] = {{"input_epoch", 1}};
             b["point_client"] = {210.5, 160};
         },
         "invalid_or_incomplete_ui_geometry", {"current pointer point outside source rectangle"}},
        {"pointer without its context", "dialogue.accept", [](json&, json& b) { b["input_kind"] = "pointer_click"; },
         "invalid_or_incomplete_ui_geometry", {"current pointer context missing"}},
        {"pointer point not a number", "dialogue.accept",
         [](json&, json& b) {
             b["input_kind"] = "pointer_click";
             b["point_client"] = {"x", 1};
         },
         "invalid_or_incomplete_ui_geometry", {"current pointer point must be finite physical pixels"}},
        {"pointer over a computed rectangle", "dialogue.accept",
         [](json&, json& b) {
             b["input_kind"] = "pointer_probe";
             b["rect_source"] = "native-layout-rule";
         },
         "current_pointer_requires_native_or_mmml_rectangle", {"current native or MMML rectangle"}},
        {"unknown formula", "odd.one",
         [](json&, json& b) {
             b = {{"frame_id", "f1"}, {"enabled", true}, {"occluded", false}, {"screen", "hud"}, {"source_bound", true},
                  {"layout_source", "x"}, {"layout_revision", "y"}, {"node_path", "X/Odd"}, {"parent_rect", {0, 0, 100, 100}}};
         },
         "unsupported_formula", {"spiral"}},
    };
    for (const GateCase& c : cases) {
        json binding = mmml_binding();
        json ui = current_ui(c.target, binding);
        c.edit(ui, ui["bindings"][c.target]);
        const json result = build_target(root.dir.path(), c.target, VIEWPORT, ui);
        if (c.code.empty()) {
            EXPECT_EQ(result["status"], "ready") << c.name << ": " << result.dump();
            EXPECT_EQ(result["runtime_input_authorized"], false) << c.name;
            continue;
        }
        EXPECT_EQ(result["status"], "blocked") << c.name;
        EXPECT_EQ(codes(result), json({c.code})) << c.name << ": " << result.dump();
        EXPECT_EQ(result["missing"], c.missing) << c.name;
        EXPECT_EQ(result["point_client"], nullptr) << c.name;
        EXPECT_EQ(result["runtime_input_authorized"], false) << c.name;
        EXPECT_EQ(result.contains("source_refs"), c.code != "unknown_target") << c.name;
    }
}

TEST(BuildTarget, AnUnmappedTargetKeepsItsGapAndNeverRepeatsAName) {
    FixtureRoot root;
    const json result = build_target(root.dir.path(), "arbeit.apply", VIEWPORT, current_ui("arbeit.apply", mmml_binding()));
    EXPECT_EQ(result["gap"], "no layout");
    EXPECT_EQ(result["missing"], json({"apply layout"}));
    EXPECT_EQ(result["live_verified"], false);
}

TEST(BuildTarget, LayoutRectanglesAreScaledAndTheirCentreRoundedHalfToEven) {
    FixtureRoot root;
    const json ready = build_target(root.dir.path(), "dialogue.accept", VIEWPORT, current_ui("dialogue.accept", mmml_binding()));
    EXPECT_EQ(ready["rect"], json({150.0, 150.0, 60.0, 30.0}));
    EXPECT_EQ(ready["point_client"], json({180, 165}));
    EXPECT_EQ(ready["point_desktop"], json({280, 215}));
    EXPECT_EQ(ready["scale"], 1.5);
    EXPECT_EQ(ready["input_kind"], "click");
    EXPECT_EQ(ready["formula"], "actual stable LayoutVM rectangle * actual MMMLService.lastReferenceResolutionScale");
    EXPECT_EQ(ready["layout_revision"], D_DIALOGUE);
    EXPECT_EQ(ready["meaning"], "geometric candidate only; not permission or effect proof");

    // Native rectangles: x 10.2..10.8 has its centre 10.5 round to 10, outside;
    // a centre of 11.5 rounds to 12.
    json ui = current_ui("dialogue.accept", native_binding({10.2, 20, 0.6, 10}));
    EXPECT_EQ(codes(build_target(root.dir.path(), "dialogue.accept", VIEWPORT, ui)), json({"empty_pixel_target"}));
    ui = current_ui("dialogue.accept", native_binding({10, 20, 3, 10}));
    const json native = build_target(root.dir.path(), "dialogue.accept", VIEWPORT, ui);
    EXPECT_EQ(native["point_client"], json({12, 25}));
    EXPECT_EQ(native["point_desktop"], json({112, 75}));
    EXPECT_EQ(native["native_geometry_proof"], ui["bindings"]["dialogue.accept"]["native_geometry_proof"]);

    // A pointer binding keeps its own point and carries its probe context on.
    json binding = mmml_binding();
    binding["input_kind"] = "pointer_probe";
    binding["probe_context"] = {{"input_epoch", 3}};
    binding["point_client"] = {152.4, 178.5};
    binding["raycast_proof"] = {{"hit", true}};
    const json pointer = build_target(root.dir.path(), "dialogue.accept", VIEWPORT, current_ui("dialogue.accept", binding));
    EXPECT_EQ(pointer["point_client"], json({152, 178}));
    EXPECT_EQ(pointer["input_kind"], "pointer_probe");
    EXPECT_EQ(pointer["pointer_verified"], json({{"hit", true}}));
    EXPECT_EQ(pointer["source_rect"], json({150.0, 150.0, 210.0, 180.0}));
    EXPECT_EQ(pointer["safe_rect"], json({0.0, 0.0, 1920.0, 1080.0}));
}

// A direct dialogue request is owned by its transaction, not yet by a proven quest effect.
TEST(BuildTarget, ADirectDialogueRequestStandsInForOwnershipOnlyWhenItsProbeGuardedTheSameRequest) {
    FixtureRoot root;
    const json request = {{"node_id", "n1"},
                          {"quest_id", "1234"},
                          {"operation", "dialogue.accept"},
                          {"target_id", "dialogue.accept"},
                          {"session_id", "s1"},
                          {"character_id", 7},
                          {"process_started_at", "t"},
                          {"source_revision", "r"},
                          {"transaction_id", "tx-1"},
                          {"client_source_version", "v"},
                          {"current_dialogue_input_owned", true},
                          {"quest_effect_owner_verified", false},
                          {"before_scope", {{"quest_id", "1234"}}},
                          {"transaction", {{"npc_id", "Caitin"}, {"dialogue_id", 3}}}};
    ASSERT_NO_THROW(request_identity(request));
    const auto with = [&](const std::function<void(json& binding)>& edit) {
        json binding = mmml_binding();
        binding["ownership_verified"] = false;
        binding["request_binding"] = request;
        binding["probe_context"] = {{"source_guard_kind", "direct-dialogue-request"}, {"request_binding", request}};
        edit(binding);
        return codes(build_target(root.dir.path(), "dialogue.accept", VIEWPORT, current_ui("dialogue.accept", binding)));
    };
    EXPECT_EQ(with([](json&) {}), json::array());
    const json unowned = json({"current_quest_npc_ownership_missing"});
    EXPECT_EQ(with([](json& b) { b["probe_context"]["request_binding"]["transaction_id"] = "tx-2"; }), unowned);
    EXPECT_EQ(with([](json& b) { b["probe_context"]["request_binding"] = "broken"; }), unowned);
    EXPECT_EQ(with([](json& b) { b["probe_context"]["source_guard_kind"] = "pointer"; }), unowned);
    EXPECT_EQ(with([](json& b) { b["request_binding"]["transaction"]["npc_id"] = "Duncan"; }), unowned);
    EXPECT_EQ(with([](json& b) { b["request_binding"]["target_id"] = "dialogue.report"; }), unowned);
    EXPECT_EQ(with([](json& b) { b["request_binding"]["quest_effect_owner_verified"] = true; }), unowned);
}

json computed_binding(const json& extra) {
    json b = {{"frame_id", "f1"}, {"enabled", true}, {"occluded", false}, {"quest_id", 1234}, {"npc", "Caitin"},
              {"ownership_verified", true}, {"source_bound", true}, {"layout_source", "native rules"}, {"layout_revision", "r1"}};
    b.update(extra);
    return b;
}

TEST(BuildTarget, DeliveryGridCellsWrapByWholeColumns) {
    FixtureRoot root;
    const double s = canvas_scale();
    const json binding = computed_binding({{"screen", "delivery"},
                                           {"node_path", "MMML326/Items/ItemSlot"},
                                           {"parent_rect", {100, 100, 400 * s, 700}},
                                           {"ordered_item_ids", {11, 12, 13, 14, 15}},
                                           {"item_id", "15"},
                                           {"item_identity_verified", true},
                                           {"flow_defaults_source", "native-layout"},
                                           {"flow_defaults", {{"direction", "right"}, {"align", "left"}, {"hgap_ui", 0}, {"break_direction", "down"}}},
                                           {"scroll_y", 4},
                                           {"clip_rect", {100, 100, 400 * s, 700}}});
    const json ready = build_target(root.dir.path(), "delivery.item", VIEWPORT, current_ui("delivery.item", binding));
    ASSERT_EQ(ready["status"], "ready") << ready.dump();
    // Three columns; the fifth item is row 1, column 1.
    EXPECT_EQ(ready["rect"], json({100 + 128 * s, 100 + 210 * s - 4, 128 * s, 138 * s}));
    EXPECT_EQ(ready["scale"], s);

    const std::vector<std::pair<Edit, std::pair<std::string, std::string>>> cases = {
        {[](json&, json& b) { b["ordered_item_ids"] = {11, "11", 15}; },
         {"invalid_or_incomplete_ui_geometry", "current delivery item identity/order ambiguous"}},
        {[](json&, json& b) { b["item_id"] = 16; }, {"invalid_or_incomplete_ui_geometry", "current delivery item identity/order ambiguous"}},
        {[](json&, json& b) { b["flow_defaults"]["hgap_ui"] = 2; }, {"invalid_or_incomplete_ui_geometry", "delivery flow variant not compiled"}},
        {[s](json&, json& b) { b["parent_rect"][2] = 127 * s; }, {"invalid_or_incomplete_ui_geometry", "delivery content too narrow"}},
        {[](json&, json& b) { b["scroll_y"] = -1; }, {"invalid_or_incomplete_ui_geometry", "negative scroll offset"}},
        {[](json&, json& b) { b["clip_rect"] = {100, 100, 400, 200}; }, {"delivery_item_clipped", "fully visible item cell"}},
        {[](json&, json& b) { b["item_identity_verified"] = false; }, {"current_delivery_item_layout_missing", "exact current item identity"}},
        {[](json&, json& b) { b["node_path"] = "MMML326/Items/Other"; }, {"source_node_mismatch", "/ItemSlot"}},
        {[](json& ui, json&) { ui["profile"]["confirmed"] = false; }, {"current_profile_missing", "confirmed canvas profile"}},
    };
    for (const auto& [edit, expected] : cases) {
        json ui = current_ui("delivery.item", binding);
        edit(ui, ui["bindings"]["delivery.item"]);
        const json result = build_target(root.dir.path(), "delivery.item", VIEWPORT, ui);
        EXPECT_EQ(codes(result), json({expected.first})) << expected.second;
        EXPECT_EQ(result["missing"], json({expected.second})) << result.dump();
    }
}

TEST(BuildTarget, ComputedModesPlaceTheirControlFromTheParent) {
    FixtureRoot root;
    const double s = canvas_scale();
    // The tracker's first row sits below the safe area's top right.
    json ui = current_ui("quest.track", computed_binding({{"screen", "hud"}, {"index", 0}, {"first_row_identity_confirmed", true}}));
    json result = build_target(root.dir.path(), "quest.track", VIEWPORT, ui);
    EXPECT_EQ(result["rect"], json({1920 - 100 * s, 258 * s, 70 * s, 10 * s}));
    ui["bindings"]["quest.track"]["index"] = 1;
    EXPECT_EQ(codes(build_target(root.dir.path(), "quest.track", VIEWPORT, ui)), json({"tracker_selection_unbound"}));

    // The reward's one action button.
    const json reward = computed_binding({{"screen", "reward"},
                                          {"node_path", "MMML238/Reward/Button_Action"},
                                          {"parent_rect", {200, 300, 800, 400}},
                                          {"active_children", {"Button_Action"}},
                                          {"reward_title_confirmed", true}});
    result = build_target(root.dir.path(), "reward.confirm", VIEWPORT, current_ui("reward.confirm", reward));
    EXPECT_EQ(result["rect"], json({200 + 48 * s, 700 - 112 * s, 800 - 96 * s, 80 * s}));
    const mini_torvek::Rect r(200 + 48 * s, 700 - 112 * s, 800 - 96 * s, 80 * s);
    EXPECT_EQ(result["point_client"], json({mini_torvek::round_half_even(r.center().x), mini_torvek::round_half_even(r.center().y)}));
    json two = reward;
    two["active_children"] = {"Button_Action", "Button_Cancel"};
    EXPECT_EQ(codes(build_target(root.dir.path(), "reward.confirm", VIEWPORT, current_ui("reward.confirm", two))), json({"reward_layout_variant_unresolved"}));

    // The delivery button at the centre of its cell.
    const json submit = computed_binding({{"screen", "delivery"},
                                          {"node_path", "MMML324/Top/DeliverButton"},
                                          {"parent_rect", {100, 100, 1000, 300}},
                                          {"required_by_item", {{"11", 2}}},
                                          {"selected_by_item", {{"11", 2}}},
                                          {"is_deliver_button_enabled", true},
                                          {"alignment_source", "native-layout"},
                                          {"button_alignment", {{"x", 0.5}, {"y", 1}}}});
    result = build_target(root.dir.path(), "delivery.submit", VIEWPORT, current_ui("delivery.submit", submit));
    EXPECT_EQ(result["rect"], json({100 + (1000 - 480 * s) / 2, 400 - 134 * s, 480 * s, 64 * s}));
    for (const auto& [edit, expected] : std::vector<std::pair<std::function<void(json&)>, std::string>>{
             {[](json& b) { b["selected_by_item"]["11"] = 1; }, "delivery_reservation_not_complete"},
             {[](json& b) { b["required_by_item"] = {{"11", 0}}; b["selected_by_item"] = {{"11", 0}}; }, "delivery_reservation_not_complete"},
             {[](json& b) { b["alignment_source"] = "ocr"; }, "current_delivery_grid_binding_missing"},
             {[](json& b) { b["button_alignment"]["x"] = 0.25; }, "invalid_or_incomplete_ui_geometry"},
             {[s](json& b) { b["parent_rect"][3] = 233 * s; }, "invalid_or_incomplete_ui_geometry"}}) {
        json b = submit;
        edit(b);
        EXPECT_EQ(codes(build_target(root.dir.path(), "delivery.submit", VIEWPORT, current_ui("delivery.submit", b))), json({expected})) << b.dump();
    }
}

json keyword(const std::string& id, const std::string& label, double width = 0) {
    json k = {{"keyword_id", id}, {"label", label}, {"is_enable", true}};
    if (width > 0) k["content_width_ui"] = width;
    return k;
}

TEST(BuildTarget, DialogueKeywordsFlowFromTheParentsBottom) {
    FixtureRoot root;
    json portrait = PROFILE;
    portrait["orientation"] = "portrait";
    portrait["reference_width"] = 1080;
    portrait["reference_height"] = 1920;
    portrait["minimum_width"] = 720;
    const json portrait_viewport = {{"width", 1080}, {"height", 1920}, {"origin", {100, 50}}};
    const auto run = [&](const json& profile, const json& viewport, const json& extra) {
        json ui = current_ui("dialogue.keyword", computed_binding({{"screen", "dialogue"},
                                                                   {"node_path", "MMML947/Keywords/KeywordButton"},
                                                                   {"complete_lists", true},
                                                                   {"animation_complete", true},
                                                                   {"content_metrics_source", "native-layout"}}));
        ui["profile"] = profile;
        ui["viewport"] = viewport;
        ui["safe_rect"] = {0, 0, viewport["width"], viewport["height"]};
        ui["bindings"]["dialogue.keyword"].update(extra);
        return build_target(root.dir.path(), "dialogue.keyword", viewport, ui);
    };
    const mini_torvek::Viewport pv(1080, 1920);
    const double s = mini_torvek::resolve_canvas(pv, "pc", 100, "portrait", mini_torvek::CanvasProfile(1080, 1920, 720, "f", true)).scale();
    const double g = 12 * s;
    const json parent = {0, 0, 1080, 1800};

    // Portrait, one special group of three: two buttons in the bottom row,
    // the third centred above them.
    const json group = {{{"button_type", "purple"}, {"buttons", {keyword("a", "A"), keyword("b", "B"), keyword("c", "C")}}}};
    for (const auto& [id, rect] : std::vector<std::pair<std::string, json>>{
             {"a", {540 - (600 * s + g) / 2, 1800 - 80 * s, 300 * s, 80 * s}},
             {"b", {540 - (600 * s + g) / 2 + 300 * s + g, 1800 - 80 * s, 300 * s, 80 * s}},
             {"c", {540 - 150 * s, 1800 - 160 * s - g, 300 * s, 80 * s}}}) {
        const json result = run(portrait, portrait_viewport,
                                {{"parent_rect", parent}, {"special_groups", group}, {"general_buttons", json::array()},
                                 {"keyword_id", id}, {"label", id == "a" ? "A" : id == "b" ? "B" : "C"}});
        ASSERT_EQ(result["status"], "ready") << result.dump();
        EXPECT_EQ(result["rect"], rect) << id;
    }

    // Landscape: one general line at the bottom, a blue and a purple column
    // above it (purple first), centred as a set.
    const double ls = canvas_scale();
    const double lg = 12 * ls;
    const json landscape_parent = {100, 100, 1600, 900};
    const json groups = {{{"button_type", "blue"}, {"buttons", {keyword("b1", "B1")}}},
                         {{"button_type", "purple"}, {"buttons", {keyword("p1", "P1"), keyword("p2", "P2")}}}};
    const json general = {keyword("g1", "G1", 200), keyword("g2", "G2", 100)};
    const double block = 64 * ls;
    const double group_bottom = 1000 - block - 32 * ls;
    const double set_left = 100 + (1600 - (600 * ls + lg)) / 2;
    for (const auto& [id, rect] : std::vector<std::pair<std::string, json>>{
             {"g2", {100 + (1600 - (300 * ls + lg)) / 2 + 200 * ls + lg, 1000 - block, 100 * ls, 64 * ls}},
             {"p1", {set_left, group_bottom - 160 * ls - lg, 300 * ls, 80 * ls}},
             {"p2", {set_left, group_bottom - 80 * ls, 300 * ls, 80 * ls}},
             {"b1", {set_left + 300 * ls + lg, group_bottom - 80 * ls, 300 * ls, 80 * ls}}}) {
        std::string label = id;
        for (char& ch : label) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        const json result = run(PROFILE, VIEWPORT,
                                {{"parent_rect", landscape_parent}, {"special_groups", groups}, {"general_buttons", general},
                                 {"keyword_id", id}, {"label", label}});
        ASSERT_EQ(result["status"], "ready") << result.dump();
        EXPECT_EQ(result["rect"], rect) << id;
    }

    for (const auto& [extra, text] : std::vector<std::pair<json, std::string>>{
             {{{"keyword_id", "p1"}, {"label", "P2"}}, "current selected keyword is absent, mismatched, or disabled"},
             {{{"keyword_id", "p1"}, {"label", "P1"}, {"general_buttons", {keyword("p1", "X", 10)}}}, "duplicate keyword identities"},
             {{{"keyword_id", "p1"}, {"label", "P1"}, {"special_groups", {{{"button_type", "green"}, {"buttons", {keyword("p1", "P1")}}}}}},
              "unknown special dialogue group type"},
             {{{"keyword_id", "g1"}, {"label", "G1"}, {"special_groups", {{{"button_type", "red"}, {"buttons", json::array()}}}}},
              "empty special group state ambiguous"},
             {{{"keyword_id", "g1"}, {"label", "G1"}, {"general_buttons", {keyword("g1", "G1", 2000)}}}, "general content width out of parent bounds"},
             {{{"keyword_id", "p1"}, {"label", "P1"}, {"content_metrics_source", "ocr"}},
              "general button widths require native content metrics, not OCR boxes"}}) {
        json patch = {{"parent_rect", landscape_parent}, {"special_groups", groups}, {"general_buttons", general}};
        patch.update(extra);
        const json result = run(PROFILE, VIEWPORT, patch);
        EXPECT_EQ(result["missing"], json({text})) << extra;
    }
}

TEST(ShippedUiMap, EveryTargetHasAKnownModeAndDigestBearingSources) {
    paths::RootSourceScope root([] { return fs::path(TORVEK_BIN_DIR); });
    const std::set<std::string> modes = {"unmapped",      "key",          "mmml_output",     "tracker_first", "resolved_layout",
                                         "reward_single", "dialogue_flow", "delivery_submit", "delivery_grid"};
    const json map = *current_ui_map(TORVEK_BIN_DIR);
    ASSERT_TRUE(map["provenance"].is_string());
    for (const char* id : {"arbeit.apply", "quest.track", "reward.confirm", "dialogue.accept", "dialogue.report", "dialogue.keyword",
                           "delivery.item", "delivery.submit"}) {
        ASSERT_TRUE(map["targets"].contains(id)) << id;
    }
    for (const auto& [id, entry] : map["targets"].items()) {
        EXPECT_TRUE(modes.count(entry.value("mode", ""))) << id;
        ASSERT_FALSE(entry["source_refs"].empty()) << id;
        for (const json& ref : entry["source_refs"]) {
            const std::string digest = ref.value("sha256", "");
            EXPECT_EQ(digest.size(), 64u) << id;
            EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        }
        for (const json& row : entry.value("evidence", json::array())) EXPECT_EQ(row["payload_sha256"].get<std::string>().size(), 64u) << id;
    }

    // The shipped entries as the observers bind them.
    const json& targets = map["targets"];
    json accept = mmml_binding();
    accept["tag"] = targets["dialogue.accept"]["runtime_layout_tags"][0];
    json ui = current_ui("dialogue.accept", accept);
    ui["source_hashes"] = {targets["dialogue.accept"]["evidence"][0]["payload_sha256"]};
    EXPECT_EQ(build_target(TORVEK_BIN_DIR, "dialogue.accept", VIEWPORT, ui)["status"], "ready");
    json report = accept;
    report["label"] = "결과 보고";
    ui["bindings"] = {{"dialogue.report", report}};
    EXPECT_EQ(build_target(TORVEK_BIN_DIR, "dialogue.report", VIEWPORT, ui)["status"], "ready");

    ui = current_ui("quest.track", computed_binding({{"screen", "hud"}, {"index", 0}, {"first_row_identity_confirmed", true}}));
    ui["source_hashes"] = {targets["quest.track"]["evidence"][0]["payload_sha256"]};
    EXPECT_EQ(build_target(TORVEK_BIN_DIR, "quest.track", VIEWPORT, ui)["status"], "ready");

    const json unmapped = build_target(TORVEK_BIN_DIR, "arbeit.apply", VIEWPORT, ui);
    EXPECT_EQ(codes(unmapped), json({"source_target_unmapped"}));
    EXPECT_EQ(unmapped["gap"], targets["arbeit.apply"]["gap"]);

    const double s = canvas_scale();
    const json item = computed_binding({{"screen", "delivery"},
                                        {"node_path", targets["delivery.item"]["evidence"][0]["node_path"]},
                                        {"parent_rect", {100, 100, 400 * s, 700}},
                                        {"ordered_item_ids", {11, 12}},
                                        {"item_id", 12},
                                        {"item_identity_verified", true},
                                        {"flow_defaults_source", "native-layout"},
                                        {"flow_defaults", {{"direction", "right"}, {"align", "left"}, {"hgap_ui", 0}, {"break_direction", "down"}}},
                                        {"scroll_y", 0},
                                        {"clip_rect", {100, 100, 400 * s, 700}}});
    ui = current_ui("delivery.item", item);
    ui["source_hashes"] = {targets["delivery.item"]["evidence"][0]["payload_sha256"]};
    EXPECT_EQ(build_target(TORVEK_BIN_DIR, "delivery.item", VIEWPORT, ui)["status"], "ready");
}

}  // namespace
}  // namespace torvek2
