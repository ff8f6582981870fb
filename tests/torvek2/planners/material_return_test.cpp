#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/quest_core/return_surfaces.hpp"
#include "torvek2/planners/material_close.hpp"
#include "torvek2/planners/material_return.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/shipped_root.hpp"

namespace torvek2 {
namespace {

namespace mr = material_return;
using nlohmann::json;

constexpr const char* T0 = "2026-12-16T03:00:01+00:00";
constexpr const char* T1 = "2026-12-16T03:00:03+00:00";
constexpr const char* STARTED = "2026-12-16T02:00:00.000000+00:00";

// One suspended parent (quest 11, step 3, recipe 5001) whose crafting
// facility is open in a 1920 × 1080 client; its close control ("Button.X",
// callback 943) is clear and clickable, its back control carries 944.
struct Walk {
    json node = {{"id", "n-parent"}, {"quest_id", 11}, {"step_id", 3}, {"params", {{"recipe_id", 5001}}}};
    json snapshot;

    explicit Walk(const char* at = T0) {
        snapshot = {{"now", at},
                    {"session_id", "s-1"},
                    {"character_id", "c-77"},
                    {"process_started_at", STARTED},
                    {"current_quest",
                     {{"confirmed", true},
                      {"source", "current-root-typed-quest-collections"},
                      {"observed_at", at},
                      {"session_id", "s-1"},
                      {"character_id", "c-77"},
                      {"quest_id", 11},
                      {"instance_id", 901},
                      {"accept_time", "2026-12-16T01:00:00+00:00"},
                      {"step_id", 3},
                      {"objective_index", 0},
                      {"process_started_at", STARTED}}},
                    {"input_owner",
                     {{"continuous", true},
                      {"epoch", "e-1"},
                      {"source", "input owner"},
                      {"observed_at", at},
                      {"owner", {{"session_id", "s-1"}, {"character_id", "c-77"}}}}},
                    {"field_hud", {{"confirmed", true}, {"source", "hud"}, {"observed_at", at}, {"session_id", "s-1"}, {"character_id", "c-77"}}}};
        surface("facility", at);
    }

    json& ui() { return snapshot["material_return_ui"]; }

    // The return UI record of a surface at `at`.
    void surface(const std::string& name, const char* at) {
        snapshot["material_return_ui"] = fixtures::quest_core::return_surface(name, at, {STARTED, 5001, "e-1"});
    }

    // The game's Escape receiver proven to be this surface's close callback.
    void prove_escape(const char* at = T0) { fixtures::quest_core::prove_return_escape(ui(), at, {STARTED, 5001, "e-1"}); }

    // The close control with its native geometry and the game's pointer
    // cache (at `cache_at` on screen): its click goes through the probe.
    void native_close(const char* at, json cache_at, double update_time) {
        json& x = ui()["current_layout"]["candidates"][0];
        x["native_geometry_proof"] = {{"confirmed", true},         {"transform_verified", true}, {"active_hierarchy_verified", true},
                                      {"source_revision_verified", true}, {"frame_id", "f-1"},     {"window_signature", "sig"},
                                      {"source_hashes", {"geometry"}}};
        x["rect_client"] = {1800, 20, 60, 40};
        x["control_pointer"] = 0x8100;
        x["root_object_pointer"] = 0x8200;
        x["button_pointer"] = 0x8300;
        x["window_id"] = 31;
        x["target_native_game_object"] = 0x8400;
        x["pointer_state"] = {{"source", quest_ui_actions::POINTER_STATE_SOURCE},
                              {"observed_at", at},
                              {"target_semantics_verified", true},
                              {"final_targets", {0x8400}},
                              {"caches", {{{"position", cache_at}, {"update_time", update_time}, {"handle", 1}, {"cache_pointer", 0x6000}}}}};
    }

    json plan(const json& receipt = nullptr, const json& pending = nullptr) const {
        return mr::plan_material_return(TORVEK_BIN_DIR, node, snapshot, receipt, nullptr, pending);
    }
};

json reasons(const json& result) { return result["missing"]; }

TEST(MaterialReturn, AtTheFieldTheWalkIsCompleteAtOnce) {
    Walk w;
    w.surface("hud", T0);
    const json done = w.plan();
    ASSERT_EQ(done["status"], "complete") << done.dump();
    EXPECT_EQ(done["reason"], mr::R_COMPLETE);
    EXPECT_TRUE(done["effect_evidence"].is_null());
    EXPECT_TRUE(done["next_receipt"].is_null());
    EXPECT_EQ(done["sent_to_game"], false);
    const json& evidence = done["field_return_evidence"];
    EXPECT_EQ(evidence["source"], mr::FIELD_SOURCE);
    EXPECT_EQ(evidence["quest_completion_inferred"], false);
    EXPECT_EQ(evidence["instance_id"], 901);
    EXPECT_EQ(evidence["parent_node_id"], "n-parent");

    // Panels still owned, or no current HUD: not yet.
    Walk open;
    open.surface("hud", T0);
    open.ui()["active_owned_panels"] = {"CraftingHubPopupUIInstance"};
    EXPECT_EQ(open.plan()["reason"], mr::R_FIELD_REQUIRED);
    Walk stale;
    stale.surface("hud", T0);
    stale.snapshot["field_hud"]["observed_at"] = "2026-12-16T02:59:50+00:00";
    EXPECT_EQ(stale.plan()["reason"], mr::R_FIELD_REQUIRED);
}

TEST(MaterialReturn, AFacilityIsClosedThroughItsControlAndTheReceiptCarriesTheWalk) {
    Walk w;
    const json step = w.plan({}, {{"operation_id", "op-parent"}});
    ASSERT_EQ(step["status"], "action") << step.dump();
    EXPECT_EQ(step["reason"], mr::R_CLICK_READY);
    const json& action = step["action"];
    EXPECT_EQ(action["kind"], "click");
    EXPECT_EQ(action["role"], "material_return.close.facility");
    EXPECT_EQ(action["point"], json({1830, 40}));
    const json& proposal = step["proposal"];
    EXPECT_EQ(proposal["target_id"], "material_return.close.facility");
    EXPECT_EQ(proposal["source_refs"], json({mr::legacy_escape_source(), "data/arbeit-craft/ui-source.json"}));
    EXPECT_EQ(proposal["current_binding"]["tag"], "Button.X");
    EXPECT_EQ(proposal["current_binding"]["event_id"], 943);
    EXPECT_EQ(proposal["current_binding"]["parent_pending_operation_id"], "op-parent");
    EXPECT_EQ(proposal["point_desktop"], json({1930, 90}));
    EXPECT_EQ(proposal["runtime_input_authorized"], false);
    const std::string revision = mr::surface_revision(w.ui());
    EXPECT_EQ(proposal["expected_effect"]["changed_fields"], json({{"material_return_surface_revision", revision}}));
    const json& receipt = step["next_receipt"];
    EXPECT_EQ(receipt["phase"], mr::PHASE);
    EXPECT_EQ(receipt["surface"], "facility");
    EXPECT_EQ(receipt["surface_revision"], revision);
    EXPECT_EQ(receipt["dispatch_state"], "prepared");
    EXPECT_EQ(receipt["input_kind"], "click");
    EXPECT_EQ(receipt["step_id"], 3);
    EXPECT_EQ(receipt["input_epoch"], "e-1");
    EXPECT_EQ(step["effect_evidence"], nullptr);

    // The model can go back: the back control closes the facility.
    Walk back;
    back.ui()["can_go_back"] = true;
    back.ui()["close"]["control"] = "backEvent";
    back.ui()["close"]["callback"]["event_id"] = 944;
    const json b = back.plan();
    ASSERT_EQ(b["status"], "action") << b.dump();
    EXPECT_EQ(b["proposal"]["current_binding"]["tag"], "Button.Back");
    EXPECT_EQ(b["action"]["point"], json({50, 40}));
}

TEST(MaterialReturn, EachStepWaitsForTheEffectOfThePreviousOne) {
    // A close on the detail popup, sent through its Escape receiver.
    Walk detail;
    detail.surface("detail", T0);
    detail.prove_escape();
    const json first = detail.plan();
    ASSERT_EQ(first["status"], "action") << first.dump();
    EXPECT_EQ(first["action"]["kind"], "owned_escape");
    EXPECT_EQ(first["action"]["key"], "ESC");
    EXPECT_EQ(first["reason"], mr::R_ESCAPE_READY);
    EXPECT_EQ(first["proposal"]["escape_binding"], detail.ui()["escape_binding"]);
    const json receipt = first["next_receipt"];

    // The same detail, newer: no effect, never a second Escape.
    Walk same(T1);
    same.surface("detail", T1);
    same.prove_escape(T1);
    const json again = same.plan(receipt);
    EXPECT_EQ(again["status"], "waiting");
    EXPECT_EQ(again["reason"], mr::R_EFFECT_NOT_OBSERVED);
    EXPECT_EQ(again["next_receipt"], receipt);

    // A newer facility: its close, with the lower-surface effect.
    Walk lower(T1);
    lower.surface("facility", T1);
    const json next = lower.plan(receipt);
    ASSERT_EQ(next["status"], "action") << next.dump();
    EXPECT_EQ(next["action"]["role"], "material_return.close.facility");
    const json& effect = next["effect_evidence"];
    EXPECT_EQ(effect["from_surface"], "detail");
    EXPECT_EQ(effect["current_surface"], "facility");
    EXPECT_EQ(effect["current_surface_revision"], mr::surface_revision(lower.ui()));
    EXPECT_EQ(effect["confirmed"], true);
    EXPECT_FALSE(effect.contains("revalidated_after_epoch_change"));

    // The facility at the very instant of the receipt: a newer read first.
    Walk instant(T0);
    instant.surface("facility", T0);
    EXPECT_EQ(instant.plan(receipt)["reason"], mr::R_NEW_OBSERVATION);

    // After another input epoch the lower surface is revalidated.
    Walk epoch(T1);
    epoch.surface("facility", T1);
    epoch.snapshot["input_owner"]["epoch"] = "e-2";
    epoch.ui()["input_epoch"] = "e-2";
    const json revalidated = epoch.plan(receipt);
    ASSERT_EQ(revalidated["status"], "action") << revalidated.dump();
    EXPECT_EQ(revalidated["effect_evidence"]["previous_input_epoch"], "e-1");
    EXPECT_EQ(revalidated["effect_evidence"]["basis"], mr::EPOCH_BASIS);

    // At the field after the last close: complete, with that close's effect.
    Walk field(T1);
    field.surface("hud", T1);
    json hub_receipt = receipt;
    hub_receipt["surface"] = "hub";
    const json done = field.plan(hub_receipt);
    ASSERT_EQ(done["status"], "complete") << done.dump();
    EXPECT_EQ(done["effect_evidence"]["from_surface"], "hub");
    EXPECT_EQ(done["effect_evidence"]["current_surface"], "hud");
}

TEST(MaterialReturn, WaitsWithANamedReasonForEveryFactItCannotProve) {
    struct Case {
        std::string name;
        std::function<void(Walk&)> change;
        json missing;
    };
    const std::vector<Case> cases = {
        {"another source revision", [](Walk& w) { w.ui()["source_revision"] = std::string(64, 'a'); }, {mr::R_SOURCE_SURFACE}},
        {"an unknown surface", [](Walk& w) { w.ui()["surface"] = "result"; }, {mr::R_SOURCE_SURFACE}},
        {"another recipe", [](Walk& w) { w.ui()["recipe_id"] = 5002; }, {mr::R_RECIPE_OWNER}},
        {"an unknown family", [](Walk& w) { w.ui()["source_family"] = "native_cook"; }, {mr::R_SOURCE_FAMILY}},
        {"another quest", [](Walk& w) { w.node["quest_id"] = 12; }, {mr::R_OCCURRENCE}},
        {"a quest from another source", [](Walk& w) { w.snapshot["current_quest"]["source"] = "journal"; }, {mr::R_OCCURRENCE}},
        {"another process", [](Walk& w) { w.ui()["process_started_at"] = "2026-12-16T02:30:00+00:00"; }, {mr::R_PROCESS_OWNER}},
        {"another character in the input owner",
         [](Walk& w) { w.snapshot["input_owner"]["owner"]["character_id"] = "c-78"; }, {mr::R_CHARACTER_SESSION}},
        {"another input epoch", [](Walk& w) { w.ui()["input_epoch"] = "e-0"; }, {mr::R_INPUT_EPOCH}},
        {"an interrupted input owner", [](Walk& w) { w.snapshot["input_owner"]["continuous"] = false; }, {mr::R_INPUT_EPOCH}},
        {"the parent's step moved on", [](Walk& w) { w.snapshot["current_quest"]["step_id"] = 4; }, {mr::R_STEP_CHANGED}},
        {"a disabled close", [](Walk& w) { w.ui()["close"]["enabled"] = false; }, {mr::R_CALLBACK}},
        {"can go back but closes", [](Walk& w) { w.ui()["can_go_back"] = true; }, {mr::R_FACILITY_BRANCH}},
        {"no back branch", [](Walk& w) { w.ui().erase("can_go_back"); }, {mr::R_BACK_BRANCH}},
        {"another close function", [](Walk& w) { w.ui()["close"]["static_source_pinned"]["function"] = 943; }, {mr::R_BACK_BRANCH}},
        {"no authored Escape source", [](Walk& w) { w.ui()["close"]["source_refs"] = json::array(); }, {mr::R_ESCAPE_SOURCE}},
        {"a hub closed by a back control",
         [](Walk& w) {
             w.surface("hub", T0);
             w.ui()["close"]["control"] = "backEvent";
         },
         {mr::R_HUB_SOURCE}},
        {"a detail that cannot close", [](Walk& w) { w.surface("detail", T0); w.ui()["close"]["closable"] = false; }, {mr::R_DETAIL_SOURCE}},
        {"a detail without click target or receiver",
         [](Walk& w) { w.surface("detail", T0); },
         {mr::R_ESCAPE_RECEIVER, material_close::MSG_DETAIL_NOT_JOINED}},
        {"a detail whose receiver is another callback",
         [](Walk& w) {
             w.surface("detail", T0);
             w.prove_escape();
             w.ui()["key_receiver"]["event_id"] = 944;
         },
         {mr::R_ESCAPE_RECEIVER, material_close::MSG_DETAIL_NOT_JOINED}},
        {"a detail whose Escape guard is of another epoch",
         [](Walk& w) {
             w.surface("detail", T0);
             w.prove_escape();
             w.ui()["escape_binding"]["input_epoch"] = "e-0";
         },
         {mr::R_ESCAPE_GUARD, material_close::MSG_DETAIL_NOT_JOINED}},
        {"a record without a close", [](Walk& w) { w.ui().erase("close"); }, {mr::R_CALLBACK}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Walk w;
        c.change(w);
        const json result = w.plan();
        EXPECT_EQ(result["status"], "waiting") << result.dump();
        EXPECT_EQ(result["reason"], c.missing[0]);
        EXPECT_EQ(reasons(result), c.missing);
        EXPECT_EQ(result["sent_to_game"], false);
        EXPECT_TRUE(result["next_receipt"].is_null());
    }
}

TEST(MaterialReturn, AReceiptOfAnotherWalkIsRefusedAndKept) {
    Walk w;
    json receipt = w.plan()["next_receipt"];
    const struct {
        const char* name;
        std::function<void(json&)> change;
        std::string_view reason;
    } cases[] = {
        {"another recipe owner", [](json& r) { r["recipe_id"] = 5002; }, mr::R_OWNER_CHANGED},
        {"another phase", [](json& r) { r["phase"] = "material_return.open"; }, mr::R_WRONG_PHASE},
        {"not sent, and the epoch moved", [](json& r) { r["dispatch_state"] = "not_sent"; r["input_epoch"] = "e-0"; }, mr::R_OWNER_CHANGED},
        {"another expected source revision",
         [](json& r) {
             r["surface"] = "detail";
             r["surface_revision"] = "detail-revision";
             r["expected_effect"]["source_revision"] = std::string(64, 'b');
         },
         mr::R_REVISION_CHANGED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json changed = receipt;
        c.change(changed);
        Walk later(T1);
        const json result = later.plan(changed);
        EXPECT_EQ(result["status"], "waiting") << result.dump();
        EXPECT_EQ(result["reason"], c.reason);
        EXPECT_EQ(result["next_receipt"], changed);
    }
    // Nothing dispatched in the same epoch: the same close is planned again.
    json unsent = receipt;
    unsent["dispatch_state"] = "not_sent";
    Walk later(T1);
    EXPECT_EQ(later.plan(unsent)["status"], "action");
}

TEST(MaterialReturn, APointerProbeIsFollowedOnlyByTheVerifiedClick) {
    // A probe was sent on the facility's close control; the next read
    // still offers only a probe, or nothing at all.
    Walk w;
    json receipt = w.plan()["next_receipt"];
    receipt["input_kind"] = "pointer_probe";

    Walk blocked(T1);
    blocked.ui()["close"]["callback"]["event_id"] = 950;  // no element carries it now
    const json waiting = blocked.plan(receipt);
    EXPECT_EQ(waiting["reason"], mr::R_PROBE_HIT);
    EXPECT_EQ(reasons(waiting), json({mr::R_PROBE_HIT, material_close::MSG_UNIQUE_ELEMENT}));

    // Still a plain click (no pointer hit verified): not the click the probe
    // was sent for.
    Walk plain(T1);
    EXPECT_EQ(plain.plan(receipt)["reason"], mr::R_PROBE_HIT);
}

TEST(MaterialReturn, ANativeCloseControlIsProbedThenClickedWhereTheGameSawThePointer) {
    testing::ShippedRoot root;
    Walk w;
    w.native_close(T0, {500, 500}, 10.0);
    const json probe = w.plan();
    ASSERT_EQ(probe["status"], "action") << probe.dump();
    EXPECT_EQ(probe["action"]["kind"], "pointer_probe");
    EXPECT_EQ(probe["reason"], mr::R_PROBE_FIRST);
    const json& expected = probe["proposal"]["expected_effect"];
    EXPECT_EQ(expected["phase"], "pointer_probe");
    EXPECT_FALSE(expected.contains("changed_fields"));
    const json context = probe["action"]["probe_context"];
    EXPECT_EQ(expected["fields"]["probe_target_signature"], context["scene_signature"]);
    EXPECT_EQ(probe["action"]["expected_effect"], expected);
    EXPECT_EQ(probe["action"]["input_epoch"], "e-1");
    const json receipt = probe["next_receipt"];
    EXPECT_EQ(receipt["input_kind"], "pointer_probe");

    // The next read has not seen the probe: it offers a probe again.
    Walk unseen(T1);
    unseen.native_close(T1, {500, 500}, 10.0);
    const json again = unseen.plan(receipt);
    EXPECT_EQ(again["status"], "waiting");
    EXPECT_EQ(again["reason"], mr::R_PROBE_HIT);

    // The game's pointer cache sits at the probe pixel after the sent probe:
    // the click, with the pointer hit as the probe's effect.
    Walk seen(T1);
    seen.native_close(T1, context["point_screen"], 11.0);
    seen.ui()["frame"]["pointer_probe_receipt"] = {{"status", "sent_unconfirmed"},
                                                   {"operation_id", "op-probe"},
                                                   {"dispatch_finished_at", "2026-12-16T03:00:02+00:00"},
                                                   {"command", {{"kind", "pointer_probe"}, {"probe_context", context}}}};
    const json click = seen.plan(receipt);
    ASSERT_EQ(click["status"], "action") << click.dump();
    EXPECT_EQ(click["action"]["kind"], "pointer_click");
    EXPECT_EQ(click["action"]["point"], context["point"]);
    EXPECT_EQ(click["reason"], mr::R_CLICK_READY);
    const json& hit = click["effect_evidence"];
    EXPECT_EQ(hit["source"], mr::POINTER_HIT_SOURCE);
    EXPECT_EQ(hit["observed_at"], T1);
    EXPECT_EQ(hit["pointer_verified"]["probe_operation_id"], "op-probe");
    EXPECT_EQ(click["next_receipt"]["input_kind"], "pointer_click");
}

}  // namespace
}  // namespace torvek2
