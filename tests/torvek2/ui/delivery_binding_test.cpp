// The delivery and reward joins: which objective items a delivery window's
// slots hold, and which accepted occurrence a quest clear window belongs to.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/quest_ui/engine_fakes.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "shipped_root.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/ui_layout_joins.hpp"
#include "torvek2/ui/ui_layout_observer.hpp"

namespace torvek2 {
namespace {

namespace qa = quest_ui_actions;
using fixtures::error_text;
using nlohmann::json;

constexpr const char* NOW = "2026-12-16T06:00:10.000000+00:00";
constexpr const char* STARTED = "2026-12-16T05:00:00.000000+00:00";
constexpr const char* ACCEPTED = "2026-12-16T05:10:00.000000+00:00";

json item_operand(const std::string& domain, std::int64_t id, std::int64_t amount) {
    return {{"table_domain", domain},
            {"id", id},
            {"declared_type", "Shared.Symbols." + domain + "Id"},
            {"raw", {{"interpreted", true}, {"domain_mapping_verified", true}, {"table_domain", domain}, {"value", id}}},
            {"amount", {{"declared_type", "System.Int32"}, {"value", amount}, {"raw", {{"interpreted", true}, {"value", amount}}}}}};
}

json stack(std::uint64_t pointer, const std::string& domain, std::int64_t sheet, std::int64_t count, const std::string& name = "빨간 열매") {
    return {{"index", pointer & 0xF}, {"item_pointer", pointer}, {"item_id", pointer * 10}, {"table_domain", domain}, {"sheet_id", sheet},
            {"count", count}, {"name", name}, {"locked", false}, {"preserved", false}};
}

json pick(const json& item, std::int64_t count) {
    return {{"item_id", item["item_id"]}, {"item_pointer", item["item_pointer"]}, {"sheet_id", item["sheet_id"]}, {"name", item["name"]},
            {"count", count}, {"table_domain", item["table_domain"]}};
}

json slot(std::int64_t index, std::int64_t required, const json& picks) {
    std::int64_t selected = 0;
    for (const json& p : picks) selected += p["count"].get<std::int64_t>();
    return {{"index", index}, {"target_amount", required}, {"target_display_name", "빨간 열매"}, {"allowed_sheet_ids", {5}},
            {"selected_items", picks}, {"selected_amount", selected}, {"allow_locked_item", false}};
}

// Quest 77 asks for 3 quest fake items of sheet 5 at NPC 42, in slots of 1
// and 2; the bag holds stacks A (2) and B (5) of that item.
struct Delivery {
    testing::ShippedRoot root;
    json a = stack(0xA1, "QuestFakeItemSheet", 5, 2);
    json b = stack(0xB2, "QuestFakeItemSheet", 5, 5);
    json owner = {{"quest_id", 77}, {"instance_id", 900}, {"accept_time", ACCEPTED}, {"step_id", 2}, {"step_index", 1},
                  {"objective_index", 0}, {"process_started_at", STARTED}, {"session_id", "session-1"}, {"character_id", "char-1"}};
    json node = {{"op", "objective.deliver"}, {"id", "n-1"}, {"quest_id", 77}, {"step_id", 2}, {"objective_index", 0},
                 {"params",
                  {{"typed_operands",
                    {{"ready", true},
                     {"operation", "objective.deliver"},
                     {"source", "current-root-typed-quest-collections"},
                     {"observed_at", NOW},
                     {"source_version", qa::source_pins(TORVEK_BIN_DIR)["source_version"]},
                     {"scope", {{"quest_id", 77}, {"instance_id", 900}, {"accept_time", ACCEPTED}, {"step_id", 2}, {"step_index", 1},
                                {"objective_index", 0}, {"process_started_at", STARTED}}},
                     {"session_id", "session-1"},
                     {"character_id", "char-1"},
                     {"operands", {{"npc", {{"table_domain", "NPCSheet"}, {"id", 42}}}, {"items", json::array({item_operand("QuestFakeItemSheet", 5, 3)})}}}}}}}};
    json snapshot = {{"captured_at", NOW},
                     {"details",
                      {{"typed_selection_complete", true},
                       {"target_npc_id", 42},
                       {"selectedDeliverContextIndex", 1},
                       {"deliverable_items", json::array({a, b})},
                       {"delivery_contexts", json::array({slot(0, 1, json::array({pick(a, 1)})), slot(1, 2, json::array({pick(b, 2)}))})},
                       {"model", {{"rows", {{{"element_id", 1},
                                             {"values", {{"isDeliverButtonEnabled", true},
                                                         {"deliverButtonText", "납품하기"},
                                                         {"deliverClicked", {{"event_present", true}, {"event_id", 9}}}}}}}}}}}}};

    json& details() { return snapshot["details"]; }
    json reserve() const { return qa::delivery_reservations(root.path, snapshot, node, owner); }
};

TEST(DeliveryReservations, SlotsAreJoinedToTheObjectivesItemsAndTheirSelection) {
    Delivery d;
    const json complete = d.reserve();
    EXPECT_EQ(complete["required_by_item"], json({{"QuestFakeItemSheet:5", 3}}));
    EXPECT_EQ(complete["selected_by_item"], json({{"QuestFakeItemSheet:5", 3}}));
    EXPECT_EQ(complete["typed_objective_join"], true);
    EXPECT_EQ(complete["submit_event_id"], 9);
    EXPECT_EQ(complete["label"], "납품하기");
    EXPECT_EQ(complete["contexts"][1], json({{"context_index", 1}, {"sheet_id", 5}, {"table_domain", "QuestFakeItemSheet"}, {"required", 2},
                                             {"selected", 2}}));
    // One short: the second slot still needs an item.
    d.details()["delivery_contexts"][1] = slot(1, 2, json::array({pick(d.b, 1)}));
    EXPECT_EQ(d.reserve()["selected_by_item"], json({{"QuestFakeItemSheet:5", 2}}));
}

TEST(DeliveryReservations, WhatTheWindowShowsMustBeExactlyTheObjectivesItems) {
    const struct {
        const char* name;
        std::function<void(Delivery&)> change;
        std::string message;  // empty: reserved
    } cases[] = {
        {"a consumable sharing the sheet id",
         [](Delivery& d) { d.details()["deliverable_items"].push_back(stack(0xC3, "ConsumableSheet", 5, 9)); }, std::string(qa::MSG_AMBIGUOUS_DOMAINS)},
        {"a stack of 2 selected as 2 and 1",
         [](Delivery& d) { d.details()["delivery_contexts"] = json::array({slot(0, 1, json::array({pick(d.a, 1)})), slot(1, 2, json::array({pick(d.a, 2)}))}); },
         std::string(qa::MSG_STACK_EXCEEDED)},
        {"a locked stack where locked items are allowed",
         [](Delivery& d) {
             d.details()["deliverable_items"][0]["locked"] = true;
             d.details()["delivery_contexts"][0]["allow_locked_item"] = true;
         },
         ""},
        {"a locked stack elsewhere", [](Delivery& d) { d.details()["deliverable_items"][0]["locked"] = true; },
         std::string(qa::MSG_SELECTED_CONSTRAINT)},
        {"a preserved stack", [](Delivery& d) { d.details()["deliverable_items"][1]["preserved"] = true; }, std::string(qa::MSG_SELECTED_CONSTRAINT)},
        {"names differing only by spaces",
         [](Delivery& d) { d.details()["delivery_contexts"][0]["selected_items"][0]["name"] = "빨간  열매 "; }, ""},
        {"a selection of another stack's name",
         [](Delivery& d) { d.details()["delivery_contexts"][0]["selected_items"][0]["name"] = "파란 열매"; }, std::string(qa::MSG_SELECTED_DIFFERS)},
        {"a selection not among the stacks",
         [](Delivery& d) { d.details()["delivery_contexts"][0]["selected_items"][0]["item_pointer"] = 0xFF; }, std::string(qa::MSG_SELECTED_FOREIGN)},
        {"a declared amount that differs", [](Delivery& d) { d.details()["delivery_contexts"][1]["selected_amount"] = 1; },
         std::string(qa::MSG_SELECTED_AMOUNT)},
        {"oversupply", [](Delivery& d) { d.details()["delivery_contexts"][1] = slot(1, 2, json::array({pick(d.b, 3)})); }, std::string(qa::MSG_SELECTED_AMOUNT)},
        {"no requirement", [](Delivery& d) { d.details()["delivery_contexts"][0]["target_amount"] = 0; }, std::string(qa::MSG_REQUIRED_AMOUNT)},
        {"a slot of another sheet", [](Delivery& d) { d.details()["delivery_contexts"][0]["allowed_sheet_ids"] = {6}; },
         std::string(qa::MSG_REQUIREMENT_AMBIGUOUS)},
        {"the objective asks for 4", [](Delivery& d) { d.node["params"]["typed_operands"]["operands"]["items"] = json::array({item_operand("QuestFakeItemSheet", 5, 4)}); },
         std::string(qa::MSG_TYPED_AMOUNTS_DIFFER)},
        {"an operand of another item type",
         [](Delivery& d) { d.node["params"]["typed_operands"]["operands"]["items"][0]["declared_type"] = "Shared.Symbols.ConsumableSheetId"; },
         std::string(qa::MSG_ITEM_OPERAND_INEXACT)},
        {"operands of another occurrence", [](Delivery& d) { d.owner["instance_id"] = 901; }, std::string(qa::MSG_OPERAND_OCCURRENCE)},
        {"operands of another client", [](Delivery& d) { d.node["params"]["typed_operands"]["source_version"]["metadata_sha256"] = "x"; },
         std::string(qa::MSG_OPERAND_OCCURRENCE)},
        {"stale operands", [](Delivery& d) { d.node["params"]["typed_operands"]["observed_at"] = "2026-12-16T06:00:04.000000+00:00"; },
         std::string(qa::MSG_OPERAND_OCCURRENCE)},
        {"another NPC's window", [](Delivery& d) { d.details()["target_npc_id"] = 43; }, std::string(qa::MSG_OPERAND_NPC)},
        {"an NPC id read as -1",
         [](Delivery& d) {
             d.details()["target_npc_id"] = -1;
             d.node["params"]["typed_operands"]["operands"]["npc"]["id"] = 4294967295ll;
         },
         ""},
        {"two button rows", [](Delivery& d) { d.details()["model"]["rows"].push_back(d.details()["model"]["rows"][0]); },
         std::string(qa::MSG_BUTTON_MODEL)},
        {"a button without callback", [](Delivery& d) { d.details()["model"]["rows"][0]["values"].erase("deliverClicked"); },
         std::string(qa::MSG_BUTTON_CALLBACK)},
        {"an incomplete typed selection", [](Delivery& d) { d.details().erase("typed_selection_complete"); }, std::string(qa::MSG_SELECTION_MISSING)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Delivery d;
        c.change(d);
        EXPECT_EQ(error_text<std::invalid_argument>([&] { d.reserve(); }, ""), c.message);
    }
}

TEST(DeliveryReservations, TheOlderFormNamesItsItemsByTableData) {
    Delivery d;
    d.node["params"] = {{"targets", {{{"kind", "npc"}, {"table_data", {{"raw_id", 42}}}},
                                     {{"kind", "item"}, {"table_data", {{"raw_id", 5}, {"display_name", "빨간 열매"}}}}}}};
    const json reserved = qa::delivery_reservations(d.root.path, d.snapshot, d.node);
    EXPECT_EQ(reserved["required_by_item"], json({{"5", 3}}));
    EXPECT_EQ(reserved["typed_objective_join"], false);
    d.details()["delivery_contexts"][0]["target_display_name"] = "파란 열매";
    EXPECT_EQ(error_text<std::invalid_argument>([&] { qa::delivery_reservations(d.root.path, d.snapshot, d.node); }), qa::MSG_REQUIREMENT_NAME);
    d.node["params"]["targets"].erase(1);
    EXPECT_EQ(error_text<std::invalid_argument>([&] { qa::delivery_reservations(d.root.path, d.snapshot, d.node); }), qa::MSG_ITEM_IDENTITY_MISSING);
}

TEST(RewardOwnership, OneClearedResultOfTheAcceptedOccurrence) {
    const json current = {{"confirmed", true}, {"source", "current-root-typed-quest-collections"}, {"observed_at", NOW},
                          {"session_id", "session-1"}, {"process_started_at", STARTED}, {"character_id", 7}, {"quest_id", 77},
                          {"instance_id", 900}, {"accept_time", ACCEPTED}, {"step_id", 3}};
    const json frame = {{"captured_at", NOW}, {"session_id", "session-1"}, {"process_started_at", STARTED}, {"character_id", "7"},
                        {"current_quest", current}};
    const json node = {{"op", "reward.claim"}, {"quest_id", 77}};
    const json one = {{"details", {{"reward_present", true}, {"cleared_quests", {{{"quest_id", 77}, {"instance_id", 900}, {"title", "심부름"}}}}}}};
    EXPECT_EQ(qa::reward_ownership(one, frame, node),
              json({{"quest_id", 77}, {"instance_id", 900}, {"accept_time", ACCEPTED}, {"step_id", 3}}));
    const json none = {{"details", {{"reward_present", false}}}};
    EXPECT_NO_THROW(qa::reward_ownership(none, frame, node));
    json two = one;
    two["details"]["cleared_quests"].push_back({{"quest_id", 78}, {"instance_id", 901}});
    EXPECT_EQ(error_text<std::invalid_argument>([&] { qa::reward_ownership(two, frame, node); }), qa::MSG_REWARD_OCCURRENCE);
    json other = one;
    other["details"]["cleared_quests"][0]["instance_id"] = 901;
    EXPECT_EQ(error_text<std::invalid_argument>([&] { qa::reward_ownership(other, frame, node); }), qa::MSG_REWARD_OCCURRENCE);
    json stale = frame;
    stale["current_quest"]["observed_at"] = "2026-12-16T06:00:04.000000+00:00";
    EXPECT_EQ(error_text<std::invalid_argument>([&] { qa::reward_ownership(one, stale, node); }), qa::MSG_REWARD_OWNER);
    json restarted = frame;
    restarted["current_quest"]["process_started_at"] = "2026-12-16T05:30:00.000000+00:00";
    EXPECT_EQ(error_text<std::invalid_argument>([&] { qa::reward_ownership(one, restarted, node); }), qa::MSG_REWARD_OWNER);
    // The quest reader writes the accept time as the game keeps it, a whole
    // number of seconds; only an absent or empty one leaves no owner.
    json counted = frame;
    counted["current_quest"]["accept_time"] = 1777593619;
    EXPECT_EQ(qa::reward_ownership(one, counted, node)["accept_time"], 1777593619);
    for (const json& blank : {json(), json("")}) {
        json unaccepted = frame;
        unaccepted["current_quest"]["accept_time"] = blank;
        EXPECT_EQ(error_text<std::invalid_argument>([&] { qa::reward_ownership(one, unaccepted, node); }), qa::MSG_REWARD_OWNER) << blank;
    }
}

TEST(TargetOcclusion, OnlyARecordedRaycastAtThisTargetClearsIt) {
    const json frame = {{"frame_id", "frame-1"}, {"window_signature", "sig-1"}, {"session_id", "session-1"}, {"character_id", 7},
                        {"captured_at", NOW}};
    const json snapshot = {{"source_hash", "ab"}, {"window_id", 12}, {"ui_pointer", 4096}};
    const json clear = {{"occluded", false}, {"basis", "current exact target raycast result"}, {"observed_at", NOW}, {"frame_id", "frame-1"},
                        {"window_signature", "sig-1"}, {"session_id", "session-1"}, {"character_id", "7"}, {"source_revision", "ab"},
                        {"window_id", 12}, {"target_ui_pointer", 4096}, {"target_rect_ui", {1, 2, 3, 4}}, {"target_index", 3}};
    const struct {
        const char* name;
        std::function<void(json&)> change;
        std::string message;
    } cases[] = {
        {"a raycast at the target", [](json&) {}, ""},
        {"a modal check", [](json& o) { o["basis"] = "no active modal"; }, std::string(qa::MSG_MODAL_BASIS)},
        {"occluded", [](json& o) { o["occluded"] = true; }, std::string(qa::MSG_OCCLUDED)},
        {"another frame", [](json& o) { o["frame_id"] = "frame-0"; }, std::string(qa::MSG_OCCLUSION_MISMATCH)},
        {"another rectangle", [](json& o) { o["target_rect_ui"] = {1, 2, 3, 5}; }, std::string(qa::MSG_OCCLUSION_MISMATCH)},
        {"stale", [](json& o) { o["observed_at"] = "2026-12-16T06:00:04.000000+00:00"; }, std::string(qa::MSG_OCCLUSION_MISMATCH)},
        {"undecided", [](json& o) { o["occluded"] = nullptr; }, std::string(qa::MSG_OCCLUSION_UNAVAILABLE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json candidate = {{"rect_ui", {1, 2, 3, 4}}, {"index", 3}, {"occlusion", clear}};
        c.change(candidate["occlusion"]);
        EXPECT_EQ(error_text<std::invalid_argument>([&] { qa::detail::occlusion(candidate, snapshot, frame); }, ""), c.message);
    }
}

// The delivery window of quest 77 laid out for a 1280 × 720 frame: an item
// slot per stack and the submit button, each with its model callback and a
// recorded raycast clearance.
struct DeliveryScene : Delivery, fixtures::quest_ui::TargetBuilderFake {
    json semantic = {{"frame", {{"width", 1280}, {"height", 720}}}, {"facts", json::object()}};
    json frame = {{"frame_id", "frame-1"}, {"captured_at", NOW}, {"character_id", "char-1"}, {"session_id", "session-1"},
                  {"window_signature", "sig-1"}, {"process_started_at", STARTED}};

    DeliveryScene() {
        node["params"]["targets"] = {{{"kind", "npc"}, {"table_data", {{"raw_id", 42}, {"display_name", "Lala"}}}}};
        const json current = {{"confirmed", true}, {"source", "current-root-typed-quest-collections"}, {"observed_at", NOW},
                              {"session_id", "session-1"}, {"process_started_at", STARTED}, {"character_id", "char-1"}, {"quest_id", 77},
                              {"instance_id", 900}, {"accept_time", ACCEPTED}, {"step_id", 2}, {"step_index", 1}, {"objective_index", 0}};
        frame["current_quest"] = current;
        json proof = current;
        proof["state"] = "accepted";
        frame["quest_state_proofs"] = json::array({proof});
        snapshot["scale"] = 1.0;
        snapshot["screen_ui"] = {1280, 720};
        snapshot["source_hash"] = std::string(64, 'e');
        snapshot["source"] = "current typed MMML LayoutVM outputs; no VM execution";
        snapshot["window_id"] = 12;
        snapshot["ui_pointer"] = 4096;
        snapshot["layout_stable"] = true;
        json& d = details();
        d["target_quest_instance_id"] = 900;
        d["targetStepId"] = 2;
        d["targetObjectiveIndex"] = 0;
        d["is_delivered"] = false;
        d["is_delivering"] = false;
        d["model"]["deliverableItems"].push_back({{"index", a["index"]}, {"element_id", 2}, {"values", {{"onclick", {{"event_present", true}, {"event_id", 21}}}}},
                                                  {"item_data", {{"displayName", "빨간 열매"}}}});
        d["model"]["deliverableItems"].push_back({{"index", b["index"]}, {"element_id", 3}, {"values", {{"onclick", {{"event_present", true}, {"event_id", 22}}}}},
                                                  {"item_data", {{"displayName", "빨간 열매"}}}});
        snapshot["candidates"] = {candidate("DeliverItemSlot", 0, {100, 100, 80, 80}, 21), candidate("DeliverItemSlot", 1, {200, 100, 80, 80}, 22),
                                  candidate("DeliverButton", 2, {600, 600, 160, 60}, 9)};
    }
    json candidate(const std::string& tag, int index, const json& rect, int event) const {
        return {{"tag", tag}, {"index", index}, {"rect_ui", rect}, {"model_event_id", event},
                {"occlusion", {{"occluded", false}, {"basis", "current exact target raycast result"}, {"observed_at", NOW},
                               {"frame_id", "frame-1"}, {"window_signature", "sig-1"}, {"session_id", "session-1"}, {"character_id", "char-1"},
                               {"source_revision", std::string(64, 'e')}, {"window_id", 12}, {"target_ui_pointer", 4096},
                               {"target_rect_ui", rect}, {"target_index", index}}}};
    }
    json bind() {
        return qa::bind_quest_ui_action(TORVEK_BIN_DIR, snapshot, frame, node, semantic, builder());
    }
};

TEST(DeliveryBinding, ThreeOfOneSheetOverTwoSlotsSubmitsOnlyWhenAllAreSelected) {
    DeliveryScene complete;
    const json submit = complete.bind();
    EXPECT_EQ(submit["missing"], json::array());
    EXPECT_EQ(submit["selected_target_id"], "delivery.submit");
    const json& binding = submit["bindings"]["delivery.submit"];
    EXPECT_EQ(binding["index"], 2);
    EXPECT_EQ(binding["selected_by_item"], json({{"QuestFakeItemSheet:5", 3}}));
    EXPECT_EQ(binding["item_identity_verified"], false);
    EXPECT_EQ(submit["current_action_binding"]["phase"], "delivery.submit");
    EXPECT_EQ(submit["current_action_binding"]["expected_effect"]["fields"], json({{"is_delivered", true}}));
    EXPECT_EQ(submit["proposal"]["current_binding"], submit["current_action_binding"]);
    EXPECT_EQ(submit["goal"], json({{"quest_id", 77}, {"npc", "Lala"}}));

    // Two of three selected from the one stack B: the selected slot takes
    // one more of it.
    DeliveryScene partial;
    partial.details()["deliverable_items"] = json::array({partial.b});
    partial.details()["delivery_contexts"] = json::array({slot(0, 1, json::array({pick(partial.b, 1)})), slot(1, 2, json::array({pick(partial.b, 1)}))});
    const json item = partial.bind();
    EXPECT_EQ(item["missing"], json::array());
    EXPECT_EQ(item["selected_target_id"], "delivery.item");
    EXPECT_EQ(item["bindings"]["delivery.item"]["index"], 1);
    EXPECT_EQ(item["current_action_binding"]["phase"], "delivery.select");
    const json& expected = item["current_action_binding"]["expected_effect"];
    EXPECT_EQ(expected["fields"]["selected_instances"][2],
              json({{"context_index", 1}, {"item_pointer", 0xB2}, {"table_domain", "QuestFakeItemSheet"}, {"sheet_id", 5}, {"count", 1}}));
    EXPECT_EQ(expected["changed_fields"], json({{"selected_by_item", {{"QuestFakeItemSheet:5", 2}}}}));
    ASSERT_EQ(item["effect_proofs"].size(), 1u);
    EXPECT_EQ(item["effect_proofs"][0]["phase"], "delivery");
}

// The gaps the window's layout read leaves open that a typed binding
// proves (the owner joined to the occurrence and its NPC, the items linked
// to the reservation, the target's raycast) leave the missing texts once it
// binds, the item as the submit; a gap it does not answer stays, and a
// binding that refuses keeps every one.
TEST(DeliveryBinding, TheLayoutGapsABindingProvesLeaveItsMissingTexts) {
    namespace lo = ui_layout_observer;
    const json layout_gaps = {lo::MSG_NODE_OWNERSHIP, lo::MSG_OCCLUSION_OWNERSHIP, lo::MSG_DELIVERY_JOIN, lo::MSG_DELIVERY_ITEM_LINK, "another gap"};
    const struct {
        const char* name;
        std::function<void(DeliveryScene&)> change;
        json missing;
    } cases[] = {
        {"the submit", [](DeliveryScene&) {}, json({"another gap"})},
        {"an item",
         [](DeliveryScene& s) {
             s.details()["deliverable_items"] = json::array({s.b});
             s.details()["delivery_contexts"] = json::array({slot(0, 1, json::array({pick(s.b, 1)})), slot(1, 2, json::array({pick(s.b, 1)}))});
         },
         json({"another gap"})},
        {"an occluded submit", [](DeliveryScene& s) { s.snapshot["candidates"][2]["occlusion"]["occluded"] = true; },
         json({lo::MSG_NODE_OWNERSHIP, lo::MSG_OCCLUSION_OWNERSHIP, lo::MSG_DELIVERY_JOIN, lo::MSG_DELIVERY_ITEM_LINK, "another gap", qa::MSG_OCCLUDED})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryScene s;
        s.snapshot["missing"] = layout_gaps;
        c.change(s);
        const json result = s.bind();
        EXPECT_EQ(result["missing"], c.missing);
        EXPECT_EQ(result["proposal"].is_object(), c.missing.size() == 1) << result["proposal"];
    }
}

TEST(DeliveryBinding, RefusalsAreMissingTextsAndKeepTheDeliveryProof) {
    const struct {
        const char* name;
        std::function<void(DeliveryScene&)> change;
        std::string missing;
        std::size_t proofs;
    } cases[] = {
        {"a delivery already running", [](DeliveryScene& s) { s.details()["is_delivering"] = true; }, std::string(qa::MSG_DELIVERY_RUNNING), 1},
        {"is_delivering absent", [](DeliveryScene& s) { s.details().erase("is_delivering"); }, std::string(qa::MSG_DELIVERY_RUNNING), 1},
        {"a disabled submit button",
         [](DeliveryScene& s) { s.details()["model"]["rows"][0]["values"]["isDeliverButtonEnabled"] = false; }, std::string(qa::MSG_SUBMIT_DISABLED), 1},
        {"a caption of another text",
         [](DeliveryScene& s) { s.semantic["facts"]["delivery_submit_caption"] = {{"observed_text", "취소"}, {"box", {610, 610, 700, 650}}}; },
         std::string(qa::MSG_CAPTION_DIFFERS), 1},
        {"a caption outside the button",
         [](DeliveryScene& s) { s.semantic["facts"]["delivery_submit_caption"] = {{"observed_text", "납품 하기"}, {"box", {100, 100, 150, 120}}}; },
         std::string(qa::MSG_CAPTION_OUTSIDE), 1},
        {"two buttons with the callback",
         [](DeliveryScene& s) { s.snapshot["candidates"].push_back(s.candidate("DeliverButton", 3, {10, 10, 50, 50}, 9)); },
         std::string(qa::MSG_CALLBACK_RECTANGLE), 1},
        {"a frame 3 px wider", [](DeliveryScene& s) { s.semantic["frame"]["width"] = 1283; }, std::string(qa::MSG_SCALE_VIEWPORT), 1},
        {"a modal check instead of a raycast",
         [](DeliveryScene& s) { s.snapshot["candidates"][2]["occlusion"]["basis"] = "no active modal"; }, std::string(qa::MSG_MODAL_BASIS), 1},
        {"a delivery policy without its reader", [](DeliveryScene& s) { s.details()["delivery_policy"] = {{"confirmed", true}}; },
         std::string(qa::MSG_POLICY_UNAVAILABLE), 1},
        {"a read 6 s before the capture", [](DeliveryScene& s) { s.snapshot["captured_at"] = "2026-12-16T06:00:04.000000+00:00"; },
         std::string(qa::MSG_CAPTURE_TIME), 0},
        {"two stacks the slot could take",
         [](DeliveryScene& s) { s.details()["delivery_contexts"][1] = slot(1, 2, json::array({pick(s.b, 1)})); },
         std::string(qa::MSG_STACK_AMBIGUOUS), 1},
        {"a frame without session", [](DeliveryScene& s) { s.frame.erase("session_id"); }, std::string(qa::MSG_CAPTURE_IDENTITY), 0},
        {"an item row's callback without its event",
         [](DeliveryScene& s) {
             s.details()["deliverable_items"] = json::array({s.b});
             s.details()["delivery_contexts"] = json::array({slot(0, 1, json::array({pick(s.b, 1)})), slot(1, 2, json::array({pick(s.b, 1)}))});
             s.details()["model"]["deliverableItems"][1]["values"]["onclick"].erase("event_id");
         },
         std::string(qa::MSG_ITEM_CALLBACK_MISSING), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryScene s;
        c.change(s);
        const json result = s.bind();
        EXPECT_EQ(result["missing"], json({c.missing}));
        EXPECT_EQ(result["bindings"], json::object());
        EXPECT_EQ(result["current_action_binding"], json::object());
        EXPECT_EQ(result["effect_proofs"].size(), c.proofs);
        EXPECT_TRUE(s.built.empty());
    }
}

// Quest 77's objective names NPC group "bakers" instead of one NPC; the
// engine's group functions decide who the window delivers to.
struct GroupDelivery : DeliveryScene, fixtures::quest_ui::GroupDeliveryFake {
    qa::DeliveryServices services;

    GroupDelivery() {
        json& operands = node["params"]["typed_operands"]["operands"];
        operands["npc"] = json::object();
        operands["npc_group_tag"] = {{"value", "bakers"}};
        node["params"].erase("targets");
        request = {{"table_domain", "NPCGroupTagName"}, {"value", "bakers"}, {"request_proof", {{"confirmed", true}}}};
        member = {{"table_domain", "NPCSheet"}, {"id", 42}, {"raw_id", 42}, {"source", "current DeliverUI targetNPCSheetId + exact current group membership"}};
        request_owner = {{"quest_id", 77}, {"instance_id", 900}, {"accept_time", ACCEPTED}, {"step_id", 2}, {"objective_index", 0},
                         {"npc_id", 0}, {"npc", {{"table_domain", "NPCGroupTagName"}, {"value", "bakers"}}}};
        services = functions();
    }
    json bind_group() {
        return qa::bind_quest_ui_action(
            TORVEK_BIN_DIR, snapshot, frame, node, semantic, [](const std::string&, const json&, const json&) { return TargetCandidate::of({{"status", "ready"}}); }, services);
    }
};

TEST(DeliveryBinding, AGroupObjectiveIsOwnedThroughTheWindowsGroupRequestOrItsNamedMember) {
    GroupDelivery request;
    request.details()["target_npc_id"] = 0;
    const json by_request = request.bind_group();
    EXPECT_EQ(by_request["missing"], json::array());
    EXPECT_EQ(by_request["selected_target_id"], "delivery.submit");
    EXPECT_EQ(by_request["goal"]["npc"], json({{"table_domain", "NPCGroupTagName"}, {"value", "bakers"}}));
    EXPECT_EQ(request.asked, (std::vector<std::string>{"request", "ownership", "request"}));  // the owner, then the item join

    // No group request: the member the window names stands in for the NPC.
    GroupDelivery named;
    named.request = nullptr;
    const json by_member = named.bind_group();
    EXPECT_EQ(by_member["missing"], json::array());
    EXPECT_EQ(by_member["bindings"]["delivery.submit"]["npc_id"], 42);
    EXPECT_EQ(named.asked, (std::vector<std::string>{"request", "npc", "request", "npc"}));

    const struct {
        const char* name;
        std::function<void(GroupDelivery&)> change;
        std::string missing;
    } refusals[] = {
        {"an engine without group functions", [](GroupDelivery& g) { g.services = {}; }, std::string(qa::MSG_GROUP_JOIN_UNAVAILABLE)},
        {"an unproven membership",
         [](GroupDelivery& g) {
             g.request = nullptr;
             g.services.delivery_group_npc = [](const json&, const json&) -> std::optional<ui_layout_observer::DeliveryGroupNpc> {
                 throw std::invalid_argument("current delivery UI lacks an explicit exact NPC/group membership owner");
             };
         },
         "current delivery UI lacks an explicit exact NPC/group membership owner"},
        {"a member of another NPC than the window's",
         [](GroupDelivery& g) {
             g.request = nullptr;
             g.member["raw_id"] = 43;
         },
         "current delivery NPC differs from exact source target"},
        {"a request of another occurrence",
         [](GroupDelivery& g) {
             g.services.group_request_ownership = [](const json&, const json&, const json&, const json&) {
                 return ui_layout_observer::DeliveryOwnership{json(), {"current group delivery quest/step/objective differs from selected goal"}};
             };
         },
         "current group delivery quest/step/objective differs from selected goal"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        GroupDelivery g;
        c.change(g);
        const json result = g.bind_group();
        EXPECT_EQ(result["missing"], json({c.missing}));
        EXPECT_EQ(result["bindings"], json::object());
    }
}

// A typed read of the scene's delivery window, counting what was asked of it.
struct FakeDeliverySession : qa::PointerSceneSession {
    DeliveryScene* scene = nullptr;
    std::uint32_t pid = 0;
    std::string started = STARTED;
    std::vector<std::string>* targets = nullptr;
    std::function<void()> geometry_fault;

    std::uint32_t process_id() const override { return pid; }
    std::string process_started_at() const override { return started; }
    std::filesystem::path data_root() const override { return scene->root.path; }
    json current_layout(const std::string& target) override {
        targets->push_back(target);
        return scene->snapshot;
    }
    json attach_current_geometry(json snapshot, const json&) override {
        if (geometry_fault) geometry_fault();
        return snapshot;
    }
    void assert_stable() override {}
};

TEST(QuestUIActionReader, OffUnlessEnabledAndOneFreshReadPerCall) {
    DeliveryScene scene;
    scene.frame["window"] = {{"pid", 4242}};
    int opened = 0;
    std::vector<std::string> targets;
    std::function<void(FakeDeliverySession&)> tweak = [](FakeDeliverySession&) {};
    const auto factory = [&](std::uint32_t pid) {
        ++opened;
        auto session = std::make_unique<FakeDeliverySession>();
        session->scene = &scene;
        session->pid = pid;
        session->targets = &targets;
        tweak(*session);
        return session;
    };
    EXPECT_EQ(qa::QuestUIActionReader(TORVEK_BIN_DIR).read(scene.frame, scene.node, scene.semantic),
              json({{"evidence_kind", "unavailable"}, {"missing", {"typed quest UI reading disabled"}}, {"game_inputs", 0}}));
    const qa::QuestUIActionReader reader(TORVEK_BIN_DIR, true, factory);
    EXPECT_EQ(opened, 0);  // constructing reads nothing

    const json bound = reader.read(scene.frame, scene.node, scene.semantic);
    EXPECT_EQ(bound["selected_target_id"], "delivery.submit");
    EXPECT_EQ(targets, std::vector<std::string>{"delivery.item"});  // the item read also holds the submit button
    EXPECT_EQ(opened, 1);

    json talk = scene.node;
    talk["op"] = "dialogue.talk";
    EXPECT_EQ(reader.read(scene.frame, talk, scene.semantic)["missing"], json({"typed quest UI operation unsupported: dialogue.talk"}));
    json no_pid = scene.frame;
    no_pid.erase("window");
    EXPECT_EQ(reader.read(no_pid, scene.node, scene.semantic)["missing"], json({"bound game PID"}));
    tweak = [](FakeDeliverySession& s) { s.started = "2026-12-16T05:30:00Z"; };
    EXPECT_EQ(reader.read(scene.frame, scene.node, scene.semantic)["missing"], json({"current UI read belongs to a different process occurrence"}));
    tweak = [](FakeDeliverySession& s) { s.geometry_fault = [] { throw mini_torvek::MapReadPending("Current quest UI changed during read"); }; };
    const json pending = reader.read(scene.frame, scene.node, scene.semantic);
    EXPECT_EQ(pending["evidence_kind"], "current-frame");
    EXPECT_EQ(pending["layout_snapshot"]["missing"], json({"Current quest UI changed during read"}));
    EXPECT_EQ(opened, 3);  // refused operations and PIDs open nothing
}

}  // namespace
}  // namespace torvek2
