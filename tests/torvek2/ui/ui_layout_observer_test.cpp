#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/shipped_root.hpp"
#include "torvek2/ui/ui_layout_observer.hpp"
#include "torvek2/ui/ui_layout_joins.hpp"
#include "torvek2/ui/ui_map.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
namespace lo = ui_layout_observer;
using nlohmann::json;

// A scripted typed session: answers one snapshot, optionally with geometry,
// and records what it was asked.
struct ScriptedSession final : lo::LayoutSession {
    struct Script {
        explicit Script(json s) : snapshot(std::move(s)) {}
        json snapshot;
        std::function<void()> fail_read;
        bool geometry = false;
        std::function<json(json, const json&)> attach;
        std::vector<std::string> targets;
        std::vector<json> geometry_frames;
        int opened = 0;
        std::uint32_t pid = 0;
    };
    explicit ScriptedSession(Script& script) : script_(script) {}
    json current_layout(const std::string& target_id) override {
        script_.targets.push_back(target_id);
        if (script_.fail_read) script_.fail_read();
        return script_.snapshot;
    }
    bool reads_geometry() const override { return script_.geometry; }
    json attach_current_geometry(json snapshot, const json& frame) override {
        script_.geometry_frames.push_back(frame);
        return script_.attach ? script_.attach(std::move(snapshot), frame) : snapshot;
    }
    Script& script_;
};

lo::LayoutSessionFactory factory(ScriptedSession::Script& script) {
    return [&script](std::uint32_t pid) {
        ++script.opened;
        script.pid = pid;
        return std::make_unique<ScriptedSession>(script);
    };
}

json event() { return {{"event_present", true}, {"event_id", 7}}; }

// A dialogue snapshot at scale 1.5 on a 1280 x 720 UI screen (1920 x 1080
// pixels): an accept and a give-up keyword button side by side.
json dialogue_snapshot() {
    return {
        {"target_id", "dialogue.accept"},
        {"ui_type", "DialogueInteractionUIInstance"},
        {"window_id", 41},
        {"scale", 1.5},
        {"screen_ui", {1280, 720}},
        {"candidates",
         {{{"tag", "DialogueKeywordButton"}, {"name", "accept"}, {"rect_ui", {400, 600, 200, 50}}, {"index", 3}},
          {{"tag", "DialogueKeywordButton"}, {"name", "decline"}, {"rect_ui", {680, 600, 200, 50}}, {"index", 4}}}},
        {"source_hash", "ab"},
        {"captured_at", "2026-12-16T03:00:00+00:00"},
        {"layout_stable", true},
        {"source", "current typed MMML LayoutVM outputs; no VM execution"},
        {"source_range_verified", true},
        {"missing", {lo::MSG_NODE_OWNERSHIP, lo::MSG_OCCLUSION_OWNERSHIP}},
        {"details",
         {{"model",
           {{"root_element_id", 1},
            {"rows",
             {{{"element_id", 1}, {"values", {{"uiData", nullptr}}}},
              {{"element_id", 2}, {"values", {{"keywordId", "accept"}, {"displayName", "수락"}, {"isEnable", true}, {"onClickEvent", event()}}}},
              {{"element_id", 3}, {"values", {{"keywordId", "decline"}, {"displayName", "포기"}, {"isEnable", true}, {"onClickEvent", event()}}}}}},
            {"source", "current typed UI viewModel XElem/XForest attributes"}}}}},
        {"memory_writes", 0},
        {"game_inputs", 0},
    };
}

// Caption boxes are physical pixels: the accept button spans 600..900 x 900..975.
json semantic(const json& box = {650, 910, 700, 950}, double width = 1920, double height = 1080) {
    return {{"frame", {{"width", width}, {"height", height}}},
            {"facts", {{"accept_caption", {{"observed_text", "수 락"}, {"box", box}}}}}};
}

json frame() {
    return {{"observation_id", "obs-1"},
            {"captured_at", "2026-12-16T03:00:01+00:00"},
            {"session_id", "s-1"},
            {"window_signature", "sig"},
            {"character_id", 77},
            {"process_started_at", "2026-12-16T02:00:00.000000+00:00"},
            {"window", {{"pid", 4242}, {"client_left", 100}, {"client_top", 50}}}};
}

json accept_node() { return {{"op", "dialogue.accept"}, {"id", "n1"}, {"quest_id", 900}}; }

using testing::ShippedRoot;

TEST(CurrentUILayoutReader, ADisabledReaderOpensNothing) {
    ScriptedSession::Script script{dialogue_snapshot()};
    const json result = lo::CurrentUILayoutReader(TORVEK_BIN_DIR).read(frame(), accept_node(), semantic());
    EXPECT_EQ(result, json({{"evidence_kind", "unavailable"}, {"missing", {lo::MSG_READ_DISABLED}}, {"game_inputs", 0}}));
    EXPECT_EQ(lo::CurrentUILayoutReader(TORVEK_BIN_DIR, false, factory(script)).read(frame(), accept_node(), semantic())["missing"],
              json({lo::MSG_READ_DISABLED}));
    EXPECT_EQ(script.opened, 0);
}

TEST(CurrentUILayoutReader, TargetAndProcessAreSettledBeforeAnySessionOpens) {
    ShippedRoot shipped;
    struct Case {
        json node;
        json frame_patch;
        json facts;
        std::string missing;  // empty: read, asking for `target`
        std::string target;
    };
    const json deliver = {{"op", "objective.deliver"}};
    const std::vector<Case> cases = {
        {{{"op", "quest.offer"}}, json::object(), json::object(), "typed parent supplier for quest.offer", ""},
        {{{"op", "dialogue.accept"}}, {{"window", {{"pid", 0}}}}, json::object(), "bound game PID", ""},
        {{{"op", "dialogue.accept"}}, {{"window", {{"pid", nullptr}}}, {"pid", -3}}, json::object(), "bound game PID", ""},
        {{{"op", "dialogue.accept"}}, {{"window", {{"pid", nullptr}}}, {"pid", 31}}, json::object(), "", "dialogue.accept"},
        {{{"op", "dialogue.report"}}, json::object(), json::object(), "", "dialogue.report"},
        {deliver, json::object(), json::object(), "", "delivery.submit"},
        {deliver, json::object(), {{"delivery_reservation", {{"selected", 1}, {"required", 2}}}}, "", "delivery.item"},
        {deliver, json::object(), {{"delivery_reservation", {{"selected", 2}, {"required", 2}}}}, "", "delivery.submit"},
    };
    for (const Case& c : cases) {
        ScriptedSession::Script script{dialogue_snapshot()};
        json f = frame();
        f.merge_patch(c.frame_patch);
        json s = semantic();
        s["facts"].update(c.facts);
        const json result = lo::CurrentUILayoutReader(TORVEK_BIN_DIR, true, factory(script)).read(f, c.node, s);
        if (!c.missing.empty()) {
            EXPECT_EQ(result["missing"], json({c.missing})) << c.node;
            EXPECT_EQ(script.opened, 0);
        } else {
            EXPECT_EQ(script.targets, std::vector<std::string>({c.target})) << c.node << c.facts;
        }
    }
    ScriptedSession::Script script{dialogue_snapshot()};
    json f = frame();
    f["pid"] = 9;  // the window's process wins
    lo::CurrentUILayoutReader(TORVEK_BIN_DIR, true, factory(script)).read(f, accept_node(), semantic());
    EXPECT_EQ(script.pid, 4242u);
}

TEST(CurrentUILayoutReader, NotReadyAndChangedShapesAreUnavailableOtherFaultsPropagate) {
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[] { throw mini_torvek::MapReadPending("Exact active UI count: 2"); }, "Exact active UI count: 2"},
        {[] { throw mini_torvek::MemoryValueError("Current MMML source range changed; source layout must be rebuilt"); },
         "Current MMML source range changed; source layout must be rebuilt"},
        {[] { throw mini_torvek::MemoryOsError(5, "access denied"); }, "access denied"},
    };
    for (const auto& [fail, text] : cases) {
        ScriptedSession::Script script{dialogue_snapshot()};
        script.fail_read = fail;
        EXPECT_EQ(lo::CurrentUILayoutReader(TORVEK_BIN_DIR, true, factory(script)).read(frame(), accept_node(), semantic()),
                  json({{"evidence_kind", "unavailable"}, {"missing", {text}}, {"game_inputs", 0}}));
    }
    ScriptedSession::Script script{dialogue_snapshot()};
    script.fail_read = [] { throw std::logic_error("engine fault"); };
    EXPECT_THROW(lo::CurrentUILayoutReader(TORVEK_BIN_DIR, true, factory(script)).read(frame(), accept_node(), semantic()), std::logic_error);
    EXPECT_THROW(lo::CurrentUILayoutReader(TORVEK_BIN_DIR, true), std::invalid_argument);
}

TEST(CurrentUILayoutReader, TheCapturedImageMustBeTheScreenTheLayoutWasMadeFor) {
    ShippedRoot shipped;
    // 1280 x 720 UI units at 1.5 are 1920 x 1080 pixels.
    for (const auto& [width, height, ok] : std::vector<std::tuple<double, double, bool>>{
             {1920, 1080, true}, {1922, 1080, true}, {1918, 1078, true}, {1923, 1080, false}, {1920, 1077, false}}) {
        ScriptedSession::Script script{dialogue_snapshot()};
        const json result =
            lo::CurrentUILayoutReader(TORVEK_BIN_DIR, true, factory(script)).read(frame(), accept_node(), semantic({650, 910, 700, 950}, width, height));
        EXPECT_EQ(result["evidence_kind"], ok ? "current-frame" : "unavailable") << width << "x" << height;
        if (!ok) {
            EXPECT_EQ(result["missing"], json({lo::MSG_VIEWPORT_DIFFERS}));
            EXPECT_EQ(result["layout_snapshot"], dialogue_snapshot());
        }
    }
}

TEST(CurrentUILayoutReader, OneCaptionInsideOneRectangleBindsThatControl) {
    ShippedRoot shipped;
    ScriptedSession::Script script{dialogue_snapshot()};
    const json result = lo::CurrentUILayoutReader(TORVEK_BIN_DIR, true, factory(script)).read(frame(), accept_node(), semantic());
    EXPECT_EQ(result["evidence_kind"], "current-frame");
    EXPECT_EQ(result["frame_id"], "obs-1");
    EXPECT_EQ(result["observed_at"], "2026-12-16T03:00:01+00:00");
    EXPECT_EQ(result["viewport"], json({{"width", 1920.0}, {"height", 1080.0}, {"origin", {100, 50}}}));
    EXPECT_EQ(result["safe_rect"], json({0, 0, 1920.0, 1080.0}));
    EXPECT_EQ(result["safe_rect_source"], "client content bounds only; inset/occlusion unknown");
    EXPECT_EQ(result["source_hashes"], json({"ab"}));
    EXPECT_EQ(result["layout_scale"], 1.5);
    EXPECT_EQ(result["current_action_binding"], json::object());
    EXPECT_EQ(result["missing"], json({lo::MSG_NODE_OWNERSHIP, lo::MSG_OCCLUSION_OWNERSHIP}));
    const json& binding = result["bindings"]["dialogue.accept"];
    EXPECT_EQ(binding["name"], "accept");
    EXPECT_EQ(binding["rect_ui"], json({400, 600, 200, 50}));
    EXPECT_EQ(binding["screen"], (*current_ui_map(TORVEK_BIN_DIR))["targets"]["dialogue.accept"]["screen"]);
    EXPECT_EQ(binding["label"], "수 락");
    EXPECT_EQ(binding["enabled"], true);
    EXPECT_EQ(binding["descriptor"]["keywordId"], "accept");
    EXPECT_EQ(binding["occluded"], nullptr);
    EXPECT_EQ(binding["current_identity_bound"], false);
    EXPECT_EQ(binding["rect_source"], "current-mmml-output");
    EXPECT_EQ(binding["layout_revision"], "ab");
    EXPECT_EQ(result["layout_snapshot"], dialogue_snapshot());

    // A box both rectangles hold (the layout's two buttons made to overlap),
    // and a box half outside the button.
    json overlapping = dialogue_snapshot();
    overlapping["candidates"][1]["rect_ui"] = {390, 590, 300, 80};
    for (const auto& [snapshot, box, count] : std::vector<std::tuple<json, json, int>>{
             {overlapping, {650, 910, 700, 950}, 2}, {dialogue_snapshot(), {880, 910, 920, 950}, 0}}) {
        ScriptedSession::Script s{snapshot};
        const json r = lo::CurrentUILayoutReader(TORVEK_BIN_DIR, true, factory(s)).read(frame(), accept_node(), semantic(box));
        EXPECT_EQ(r["bindings"], json::object());
        EXPECT_EQ(r["missing"].back(), std::string(lo::MSG_GLYPH_CANDIDATES) + std::to_string(count));
    }
}

TEST(CurrentUILayoutReader, OriginAndSafeRectangleComeFromTheFrame) {
    ShippedRoot shipped;
    struct Case {
        json patch;
        json origin;
        json safe;
        std::string source;
    };
    const std::vector<Case> cases = {
        {{{"window", {{"origin", {7, 8}}}}}, {7, 8}, {0, 0, 1920.0, 1080.0}, "client content bounds only; inset/occlusion unknown"},
        {{{"window", {{"client_left", nullptr}, {"client_top", nullptr}}}, {"physical_client_rect", {30, 40, 1950, 1120}}},
         {30.0, 40.0}, {0, 0, 1920.0, 1080.0}, "client content bounds only; inset/occlusion unknown"},
        {{{"window", {{"client_left", nullptr}}}}, {0.0, 50}, {0, 0, 1920.0, 1080.0}, "client content bounds only; inset/occlusion unknown"},
        {{{"current_context", {{"ok", true}, {"safe_rect", {60, 0, 1860, 1080}}, {"source", "hud safe area"}}}},
         {100, 50}, {60.0, 0.0, 1800.0, 1080.0}, "hud safe area"},
        {{{"current_context", {{"ok", false}, {"safe_rect", {60, 0, 1860, 1080}}, {"source", "hud safe area"}}}},
         {100, 50}, {0, 0, 1920.0, 1080.0}, "hud safe area"},
    };
    for (const Case& c : cases) {
        ScriptedSession::Script script{dialogue_snapshot()};
        json f = frame();
        f.merge_patch(c.patch);
        const json result = lo::CurrentUILayoutReader(TORVEK_BIN_DIR, true, factory(script)).read(f, accept_node(), semantic());
        EXPECT_EQ(result["viewport"]["origin"], c.origin) << c.patch;
        EXPECT_EQ(result["safe_rect"], c.safe) << c.patch;
        EXPECT_EQ(result["safe_rect_source"], c.source) << c.patch;
    }
}

TEST(CurrentUILayoutReader, ControlGeometryIsReadForTheFrameAndItsFailureIsOnlyMissing) {
    ShippedRoot shipped;
    ScriptedSession::Script script{dialogue_snapshot()};
    script.geometry = true;
    script.attach = [](json snapshot, const json&) {
        snapshot["candidates"][0]["rect_client"] = {600, 900, 300, 75};
        return snapshot;
    };
    json result = lo::CurrentUILayoutReader(TORVEK_BIN_DIR, true, factory(script)).read(frame(), accept_node(), semantic());
    ASSERT_EQ(script.geometry_frames.size(), 1u);
    EXPECT_EQ(script.geometry_frames[0]["frame_id"], "obs-1");
    EXPECT_EQ(result["bindings"]["dialogue.accept"]["rect_client"], json({600, 900, 300, 75}));

    for (const auto& fail : std::vector<std::function<void()>>{
             [] { throw mini_torvek::MapReadPending("Current graphic is not raycastable"); },
             [] { throw mini_torvek::MemoryFieldMissing("Current graphic is not raycastable"); }}) {
        ScriptedSession::Script failing{dialogue_snapshot()};
        failing.geometry = true;
        failing.attach = [&fail](json, const json&) -> json {
            fail();
            return nullptr;
        };
        result = lo::CurrentUILayoutReader(TORVEK_BIN_DIR, true, factory(failing)).read(frame(), accept_node(), semantic());
        EXPECT_EQ(result["evidence_kind"], "current-frame");
        EXPECT_EQ(result["missing"].back(), "current control geometry: Current graphic is not raycastable");
        EXPECT_FALSE(result["bindings"]["dialogue.accept"].contains("rect_client"));
    }
}

// ---- delivery ----

json delivery_snapshot() {
    return {
        {"target_id", "delivery.submit"},
        {"ui_type", "DeliverUIInstance"},
        {"window_id", 12},
        {"scale", 1.0},
        {"screen_ui", {1920, 1080}},
        {"candidates", {{{"tag", "DeliverButton"}, {"name", "deliver"}, {"rect_ui", {720, 900, 480, 64}}, {"index", 9}}}},
        {"source_hash", "cd"},
        {"source", "current typed MMML LayoutVM outputs; no VM execution"},
        {"missing", {lo::MSG_NODE_OWNERSHIP, lo::MSG_OCCLUSION_OWNERSHIP, lo::MSG_DELIVERY_JOIN, lo::MSG_DELIVERY_ITEM_LINK}},
        {"details",
         {{"model",
           {{"rows",
             {{{"element_id", 1}, {"values", {{"uiData", {{"element_id", 2}, {"forest", "0x10"}}}}}},
              {{"element_id", 2},
               {"values", {{"deliverButtonText", "전달하기"}, {"isDeliverButtonEnabled", true}, {"deliverClicked", event()}}}}}}}},
          {"targetStepId", 2},
          {"targetObjectiveIndex", 1},
          {"target_npc_id", -1},
          {"target_quest_instance_id", 5501}}},
    };
}

json delivery_frame() {
    json f = frame();
    f["current_quest"] = {{"confirmed", true},
                          {"source", lo::QUEST_SOURCE},
                          {"session_id", "s-1"},
                          {"process_started_at", "2026-12-16T02:00:00.000000+00:00"},
                          {"character_id", "77"},
                          {"observed_at", "2026-12-16T03:00:00+00:00"},
                          {"accept_time", "2026-12-16T01:00:00+00:00"},
                          {"quest_id", "7658096"},
                          {"instance_id", 5501},
                          {"step_id", 2}};
    f["quest_state_proofs"] = {{{"confirmed", true},
                                {"state", "accepted"},
                                {"source", lo::QUEST_SOURCE},
                                {"session_id", "s-1"},
                                {"character_id", 77},
                                {"quest_id", 7658096},
                                {"instance_id", 5501},
                                {"accept_time", "2026-12-16T01:00:00+00:00"}},
                               {{"confirmed", true}, {"state", "accepted"}, {"source", "other"}, {"session_id", "s-1"}}};
    return f;
}

json delivery_node() {
    return {{"op", "objective.deliver"},
            {"id", "n7"},
            {"quest_id", 7658096},
            {"step_id", 2},
            {"objective_index", 1},
            {"params",
             {{"targets",
               {{{"kind", "item"}, {"table_data", {{"raw_id", 3}}}},
                {{"kind", "npc"}, {"table_data", {{"raw_id", 4294967295LL}, {"display_name", "Caitin"}}}}}}}}};
}

json delivery_semantic() {
    return {{"frame", {{"width", 1920}, {"height", 1080}}},
            {"facts", {{"delivery_submit_caption", {{"observed_text", "전달 하기"}, {"box", {900, 910, 1000, 950}}}}}}};
}

TEST(DeliveryOwnership, JoinsTheWindowToTheAcceptedOccurrenceStepByStep) {
    // An NPC id read as -1 agrees with raw id 4294967295 in its low 32 bits.
    const lo::DeliveryOwnership ok = lo::delivery_ownership(delivery_snapshot(), delivery_frame(), delivery_node());
    ASSERT_TRUE(ok.missing.empty()) << ok.missing.front();
    EXPECT_EQ(ok.record, json({{"quest_id", "7658096"},
                               {"instance_id", 5501},
                               {"accept_time", "2026-12-16T01:00:00+00:00"},
                               {"step_id", 2},
                               {"objective_index", 1},
                               {"npc_id", -1},
                               {"npc", "Caitin"},
                               {"npc_label", "Caitin"},
                               {"npc_identity", {{"table_domain", "NPCSheet"}, {"id", 4294967295u}}},
                               {"ownership_basis",
                                "typed DeliverUIViewModelComponent IDs matched current accepted quest and exact graph NPC"}}));

    using Edit = std::function<void(json& snapshot, json& frame, json& node)>;
    const std::vector<std::pair<Edit, std::string_view>> cases = {
        {[](json&, json& f, json&) { f["current_quest"]["confirmed"] = false; }, lo::MSG_QUEST_OBSERVATION},
        {[](json&, json& f, json&) { f["current_quest"]["session_id"] = "s-2"; }, lo::MSG_QUEST_OBSERVATION},
        {[](json&, json& f, json&) { f["current_quest"]["character_id"] = "78"; }, lo::MSG_QUEST_OBSERVATION},
        {[](json&, json& f, json&) { f["current_quest"].erase("process_started_at"); }, lo::MSG_QUEST_OBSERVATION},
        {[](json&, json& f, json&) { f["current_quest"].erase("accept_time"); }, lo::MSG_QUEST_OCCURRENCE},
        {[](json& s, json&, json&) { s["details"]["target_quest_instance_id"] = 5502; }, lo::MSG_GOAL_DIFFERS},
        {[](json&, json&, json& n) { n["step_id"] = 3; }, lo::MSG_GOAL_DIFFERS},
        {[](json& s, json&, json&) { s["details"].erase("targetObjectiveIndex"); }, lo::MSG_GOAL_DIFFERS},
        {[](json& s, json&, json&) { s["details"]["target_npc_id"] = 10101; }, lo::MSG_NPC_DIFFERS},
        {[](json&, json&, json& n) { n["params"]["targets"].push_back(n["params"]["targets"][1]); }, lo::MSG_NPC_DIFFERS},
        {[](json&, json& f, json&) { f["quest_state_proofs"].push_back(f["quest_state_proofs"][0]); }, lo::MSG_OCCURRENCE_PROOF},
        {[](json&, json& f, json&) { f["quest_state_proofs"][0]["accept_time"] = "2026-12-16T01:00:01+00:00"; },
         lo::MSG_OCCURRENCE_PROOF},
    };
    for (const auto& [edit, text] : cases) {
        json s = delivery_snapshot(), f = delivery_frame(), n = delivery_node();
        edit(s, f, n);
        const lo::DeliveryOwnership refused = lo::delivery_ownership(s, f, n);
        EXPECT_TRUE(refused.record.is_null());
        EXPECT_EQ(refused.missing, std::vector<std::string>({std::string(text)}));
    }
    // The objective's own targets serve when the node has none of its own.
    json n = delivery_node();
    n["params"] = {{"objective", {{"targets", n["params"]["targets"]}}}};
    EXPECT_TRUE(lo::delivery_ownership(delivery_snapshot(), delivery_frame(), n).missing.empty());
}

TEST(CurrentUILayoutReader, AnOwnedDeliveryBindingCarriesItsGoal) {
    ShippedRoot shipped;
    ScriptedSession::Script script{delivery_snapshot()};
    const json result = lo::CurrentUILayoutReader(TORVEK_BIN_DIR, true, factory(script)).read(delivery_frame(), delivery_node(), delivery_semantic());
    EXPECT_EQ(result["goal"], json({{"quest_id", "7658096"}, {"npc", "Caitin"}}));
    EXPECT_EQ(result["missing"], json({lo::MSG_OCCLUSION_OWNERSHIP, lo::MSG_DELIVERY_ITEM_LINK}));
    const json& binding = result["bindings"]["delivery.submit"];
    EXPECT_EQ(binding["ownership_verified"], true);
    EXPECT_EQ(binding["current_identity_bound"], true);
    EXPECT_EQ(binding["is_deliver_button_enabled"], true);
    EXPECT_EQ(binding["npc_id"], -1);
    EXPECT_EQ(binding["screen"], "delivery");
    EXPECT_EQ(result["current_action_binding"]["node_id"], "n7");
    EXPECT_EQ(result["current_action_binding"]["source"], "current typed delivery UI joined to current accepted quest");
    EXPECT_EQ(result["current_action_binding"]["observed_at"], "2026-12-16T03:00:01+00:00");

    // Without the join the binding stays unowned and the reason is kept.
    json other = delivery_frame();
    other["current_quest"]["instance_id"] = 1;
    ScriptedSession::Script again{delivery_snapshot()};
    const json unowned = lo::CurrentUILayoutReader(TORVEK_BIN_DIR, true, factory(again)).read(other, delivery_node(), delivery_semantic());
    EXPECT_FALSE(unowned.contains("goal"));
    EXPECT_EQ(unowned["bindings"]["delivery.submit"]["current_identity_bound"], false);
    EXPECT_EQ(unowned["missing"].back(), lo::MSG_GOAL_DIFFERS);
    EXPECT_EQ(unowned["current_action_binding"], json::object());
}

TEST(ModelEnabled, OneRowByItsCaptionWithASoundEnabledFlagAndEvent) {
    const json snapshot = dialogue_snapshot();
    struct Case {
        std::function<void(json& rows)> edit;
        std::string target;
        json label;
        json enabled;
        std::string missing;
    };
    const std::vector<Case> cases = {
        {[](json&) {}, "dialogue.accept", "수락", true, ""},
        {[](json&) {}, "dialogue.accept", " 수\t락 ", true, ""},  // spaces never matter
        {[](json& rows) { rows[1]["values"]["isEnable"] = false; }, "dialogue.report", "수락", false, ""},
        {[](json& rows) { rows[2]["values"]["displayName"] = "수락 "; }, "dialogue.accept", "수락", nullptr, std::string(lo::MSG_LABEL_AMBIGUOUS)},
        {[](json&) {}, "dialogue.accept", "보고", nullptr, std::string(lo::MSG_LABEL_AMBIGUOUS)},
        {[](json&) {}, "dialogue.accept", nullptr, nullptr, std::string(lo::MSG_LABEL_AMBIGUOUS)},
        // Rows without a keyword id are not dialogue buttons.
        {[](json& rows) { rows[1]["values"].erase("keywordId"); }, "dialogue.accept", "수락", nullptr, std::string(lo::MSG_LABEL_AMBIGUOUS)},
        {[](json& rows) { rows[1]["values"].erase("isEnable"); }, "dialogue.accept", "수락", nullptr, std::string(lo::MSG_LABEL_AMBIGUOUS)},
        {[](json& rows) { rows[1]["values"]["isEnable"] = 1; }, "dialogue.accept", "수락", nullptr, std::string(lo::MSG_ENABLED_NOT_BOOLEAN)},
        {[](json& rows) { rows[1]["values"]["onClickEvent"] = {{"event_present", false}}; }, "dialogue.accept", "수락", nullptr,
         std::string(lo::MSG_EVENT_MISSING)},
        {[](json& rows) { rows[1]["values"].erase("onClickEvent"); }, "dialogue.accept", "수락", nullptr, std::string(lo::MSG_EVENT_MISSING)},
        {[](json&) {}, "delivery.item", "수락", nullptr, std::string(lo::MSG_ITEM_DESCRIPTOR)},
    };
    for (const Case& c : cases) {
        json s = snapshot;
        c.edit(s["details"]["model"]["rows"]);
        const lo::ModelDescriptor got = lo::model_enabled(s, c.target, c.label);
        EXPECT_EQ(got.enabled, c.enabled) << c.label << " " << c.target;
        EXPECT_EQ(got.missing, c.missing.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.missing}) << c.label;
        const bool has_descriptor = c.missing.empty() || c.missing == lo::MSG_ENABLED_NOT_BOOLEAN || c.missing == lo::MSG_EVENT_MISSING;
        EXPECT_EQ(got.descriptor.is_object(), has_descriptor) << c.label;
    }
    const lo::ModelDescriptor delivery = lo::model_enabled(delivery_snapshot(), "delivery.submit", "전달하기");
    EXPECT_EQ(delivery.enabled, true);
    EXPECT_EQ(delivery.descriptor["deliverButtonText"], "전달하기");
}

}  // namespace
}  // namespace torvek2
