// A delivery window that names an NPC group: the group proof of a named
// member against the client's NPC table, the group request of a window
// without an NPC (pinned, unpatched request code), both read inside the
// delivery read on the shipped pins, and the pure joins the binder asks.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/world_target_scene.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/observers/group_npc_observer.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/planners/quest_item_delivery.hpp"
#include "torvek2/planners/quest_item_delivery_group.hpp"
#include "torvek2/planners/quest_item_delivery_request.hpp"
#include "torvek2/ui/paths.hpp"
#include "fixtures/quest_ui/quest_ui_session.hpp"
#include "torvek2/ui/ui_layout_joins.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
namespace qd = quest_item_delivery;
namespace qg = quest_item_delivery_group;
namespace qr = quest_item_delivery_request;
using fixtures::error_text;
using mini_torvek::MemoryValueError;
using nlohmann::json;
using fixtures::DeliveryDesc;
using fixtures::quest_ui::DeliveryScreenKit;

// The kit's delivery window naming `group` with NPC `npc`, the client's NPC
// table (42 and 43 "bakers", 44 "cooks", 45 "Bakers") and an engine root
// holding the shipped delivery, world target and group NPC pins.
struct GroupWindowKit : DeliveryScreenKit {
    fixtures::WorldTargetScene world;

    static DeliveryDesc grouped(std::int32_t npc, std::string group) {
        DeliveryDesc d;
        d.npc = npc;
        d.group = std::move(group);
        return d;
    }
    GroupWindowKit(std::int32_t npc, std::string group) : DeliveryScreenKit(grouped(npc, std::move(group))) {
        fixtures::WorldTargetDesc table;
        table.npc_rows = {{42, "bakers"}, {43, "bakers"}, {44, "cooks"}, {45, "Bakers"}};
        world = fixtures::build_world_target_scene(b, QuestMapKit::character, table);
        publish();
        for (const std::string_view file : {qd::SOURCE_REF, qr::SOURCE_REF, world_targets::SOURCE_REF, group_npcs::SOURCE_REF}) {
            fixtures::write_text(dir / std::string(file), base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(file)));
        }
    }
    // One delivery read with the engine's readers.
    json layout() { return delivery_session(nullptr, qd::delivery_readers())->current_layout("delivery.item"); }
};

json group_node(const json& group = "bakers") {
    return {{"params", {{"typed_operands", {{"operands", {{"npc_group_tag", {{"value", group}}}}}}}}}};
}

TEST(DeliveryGroup, TheShippedRequestPinsProveTheKitsGroupRequest) {
    GroupWindowKit k(0, "bakers");
    json shipped = base::parse_strict(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(qr::SOURCE_REF)));
    EXPECT_NE(shipped.value("provenance", "").find("synthetic"), std::string::npos);
    shipped.erase("provenance");
    EXPECT_EQ(shipped, k.group_request_pins()) << k.group_request_pins().dump(2);

    const json snapshot = k.layout();
    const json& proof = snapshot["details"]["delivery_group"];
    EXPECT_EQ(proof["confirmed"], true) << proof.dump();
    EXPECT_EQ(proof["kind"], qr::KIND);
    EXPECT_EQ(proof["source"], qr::SOURCE_REF);
    EXPECT_EQ(proof["source_hash"], qr::SOURCE_HASH);
    EXPECT_EQ(proof["ui_pointer"], k.delivery);
    EXPECT_EQ(proof["controller_pointer"], k.delivery_controller);
    EXPECT_EQ(proof["component_pointer"], k.component);
    EXPECT_EQ(proof["logic_supplier_pointer"], k.supplier);
    EXPECT_EQ(proof["group_name"], "bakers");
    EXPECT_EQ(proof["npc_id"], 0);
    EXPECT_EQ(proof["quest_instance_id"], 900);
    EXPECT_EQ(proof["step_id"], 2);
    EXPECT_EQ(proof["objective_index"], 0);
    EXPECT_EQ(proof["request_target"], "NPCGroupTagName");
    EXPECT_EQ(proof["entity_key_available"], false);

    // The read keeps the component as hexadecimal text; the join compares
    // it as the number it denotes.
    ASSERT_TRUE(snapshot["details"]["component_pointer"].is_string());
    const json target = qr::delivery_group_request(k.dir.path(), snapshot, group_node());
    EXPECT_EQ(target, json({{"table_domain", "NPCGroupTagName"}, {"value", "bakers"}, {"request_proof", proof}}));
    EXPECT_EQ(qr::delivery_group_request(k.dir.path(), snapshot, json::object()), nullptr);  // no group operand
    EXPECT_EQ(error_text<MemoryValueError>([&] { qr::delivery_group_request(k.dir.path(), snapshot, group_node("cooks")); }), qr::MSG_REQUEST_OWNER);
}

TEST(DeliveryGroup, AGroupRequestTheClientCannotProveStaysUnconfirmed) {
    const auto route = [](std::string_view text) { return std::string(qg::MSG_ROUTE_UNAVAILABLE) + std::string(text); };
    struct Case {
        const char* name;
        std::function<void(GroupWindowKit&)> change;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"a patched request slot", [](GroupWindowKit& k) { k.b.u64(k.b.element(k.QuestMapKit::character.wrappers, 3), k.b.object(k.b.object_class())); },
         route(qr::MSG_PATCHED)},
        {"a patch table over its bound", [](GroupWindowKit& k) { k.b.u64(k.QuestMapKit::character.wrappers + 24, qr::PATCH_ARRAY_LIMIT + 1); },
         route(qr::MSG_PATCH_BOUND)},
        {"no patch table", [](GroupWindowKit& k) { k.b.u64(k.b.static_data(k.QuestMapKit::character.wrapper_class), 0); },
         route(qr::MSG_PATCH_ARRAY)},
        {"changed request code", [](GroupWindowKit& k) { k.b.bytes(k.b.base() + fixtures::DELIVERY_REQUEST_CODE[0] + 1, "\x8C"); },
         route(std::string(qr::MSG_METHOD_CHANGED) + "DeliverLogicSupplier.GetDeliverItems")},
        {"no logic supplier", [](GroupWindowKit& k) { k.b.u64(k.delivery_controller + 40, 0); },
         route(std::string(qr::MSG_CLASS_CHANGED) + "DeliverLogicSupplier")},
        {"no quest occurrence", [](GroupWindowKit& k) { k.b.u64(k.component + 24, 0); }, route(qr::MSG_OCCURRENCE)},
        {"pins one byte off their digest",
         [](GroupWindowKit& k) {
             std::string bytes = base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(qr::SOURCE_REF));
             bytes.back() = bytes.back() == '\n' ? ' ' : '\n';
             fixtures::write_text(k.dir / std::string(qr::SOURCE_REF), bytes);
         },
         route(qr::MSG_PINS_CHANGED)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GroupWindowKit k(0, "bakers");
        c.change(k);
        const json snapshot = k.layout();  // the window is still read
        const json& proof = snapshot["details"]["delivery_group"];
        EXPECT_EQ(proof["confirmed"], false);
        EXPECT_EQ(proof["reason"], c.reason);
        EXPECT_EQ(proof["group_name"], "bakers");
        EXPECT_EQ(snapshot["details"]["delivery_contexts"].size(), 2u);
        EXPECT_EQ(qr::delivery_group_request(k.dir.path(), snapshot, group_node()), nullptr);
    }
}

TEST(DeliveryGroup, ANamedNpcMustBeOneMemberOfTheExactGroup) {
    GroupWindowKit member(42, "bakers");
    const json snapshot = member.layout();
    const json& proof = snapshot["details"]["delivery_group"];
    EXPECT_EQ(proof["confirmed"], true) << proof.dump();
    EXPECT_EQ(proof["basis"], qg::BASIS);
    EXPECT_EQ(proof["source"], qg::SOURCE);
    EXPECT_EQ(proof["source_hash"], group_npcs::source_pins(member.dir.path())["source_hash"]);
    EXPECT_EQ(proof["membership"]["npc_id"], 42);
    EXPECT_EQ(proof["membership"]["group_name"], "bakers");
    EXPECT_EQ(proof["membership"]["verified"], true);
    const json npc = qg::delivery_group_npc(member.dir.path(), snapshot, group_node());
    EXPECT_EQ(npc["table_domain"], "NPCSheet");
    EXPECT_EQ(npc["id"], 42);
    EXPECT_EQ(npc["raw_id"], 42);
    EXPECT_EQ(npc["source"], qg::NPC_SOURCE);
    EXPECT_EQ(npc["group_proof"], proof);
    EXPECT_EQ(qg::delivery_group_npc(member.dir.path(), snapshot, json::object()), nullptr);

    // Another group's NPC, or a group that differs only in case.
    for (const std::int32_t outsider : {44, 45}) {
        GroupWindowKit k(outsider, "bakers");
        const json read = k.layout();
        EXPECT_EQ(read["details"]["delivery_group"]["confirmed"], false) << outsider;
        EXPECT_EQ(read["details"]["delivery_group"]["reason"], qg::MSG_NOT_UNIQUE_MEMBER) << outsider;
        EXPECT_EQ(error_text<MemoryValueError>([&] { qg::delivery_group_npc(k.dir.path(), read, group_node()); }), qg::MSG_NO_MEMBERSHIP_OWNER) << outsider;
    }
    // A window naming no group has no group entry.
    GroupWindowKit none(42, "");
    EXPECT_EQ(none.layout()["details"]["delivery_group"], nullptr);
}

// ---- the pure joins ----

class DeliveryGroupJoins : public ::testing::Test {
protected:
    const fs::path root = TORVEK_BIN_DIR;

    json request_proof() const {
        return {{"confirmed", true},
                {"kind", qr::KIND},
                {"source", qr::SOURCE_REF},
                {"source_hash", qr::SOURCE_HASH},
                {"source_version", qr::source_pins(root)["source_version"]},
                {"ui_pointer", 0x5000},
                {"controller_pointer", 0x5100},
                {"component_pointer", 0x5200},
                {"logic_supplier_pointer", 0x5300},
                {"group_name", "bakers"},
                {"npc_id", 0},
                {"quest_instance_id", 900},
                {"step_id", 2},
                {"objective_index", 0},
                {"request_target", "NPCGroupTagName"}};
    }
    json snapshot() const {
        return {{"ui_pointer", 0x5000},
                {"details",
                 {{"delivery_group", request_proof()},
                  {"component_pointer", "0x5200"},
                  {"target_npc_id", 0},
                  {"target_quest_instance_id", 900},
                  {"targetStepId", 2},
                  {"targetObjectiveIndex", 0}}}};
    }
};

TEST_F(DeliveryGroupJoins, TheGroupRequestMustBeTheWindowsOwn) {
    EXPECT_EQ(qr::delivery_group_request(root, snapshot(), group_node())["value"], "bakers");
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        bool joined;
    };
    const std::vector<Case> cases = {
        {"a numeric component pointer", [](json& s) { s["details"]["component_pointer"] = 0x5200; }, true},
        {"an NPC id with only higher bits", [](json& s) { s["details"]["target_npc_id"] = std::int64_t{1} << 32; }, true},
        {"another component", [](json& s) { s["details"]["component_pointer"] = "0x5208"; }, false},
        {"an unreadable component pointer", [](json& s) { s["details"]["component_pointer"] = "0x52zz"; }, false},
        {"a named NPC", [](json& s) { s["details"]["target_npc_id"] = 42; }, false},
        {"another window", [](json& s) { s["ui_pointer"] = 0x5008; }, false},
        {"another step", [](json& s) { s["details"]["targetStepId"] = 3; }, false},
        {"another occurrence", [](json& s) { s["details"]["target_quest_instance_id"] = 901; }, false},
        {"an unconfirmed proof", [](json& s) { s["details"]["delivery_group"]["confirmed"] = false; }, false},
        {"a proof of other pins", [](json& s) { s["details"]["delivery_group"]["source_hash"] = std::string(64, '0'); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json s = snapshot();
        c.change(s);
        if (c.joined) {
            EXPECT_EQ(qr::delivery_group_request(root, s, group_node())["request_proof"], s["details"]["delivery_group"]);
        } else {
            EXPECT_EQ(error_text<MemoryValueError>([&] { qr::delivery_group_request(root, s, group_node()); }), qr::MSG_REQUEST_OWNER);
        }
    }
    // A group proof of a named member is no request.
    json named = snapshot();
    named["details"]["delivery_group"] = {{"confirmed", true}, {"group_name", "bakers"}, {"npc_id", 42}};
    EXPECT_EQ(qr::delivery_group_request(root, named, group_node()), nullptr);
}

TEST_F(DeliveryGroupJoins, TheRequestIsOwnedByTheExactAcceptedOccurrence) {
    const json quest = {{"confirmed", true},          {"source", "current-root-typed-quest-collections"},
                        {"session_id", "s1"},         {"process_started_at", "2026-12-17T06:00:00Z"},
                        {"character_id", "1234"},     {"observed_at", "2026-12-17T06:00:05Z"},
                        {"quest_id", 77},             {"instance_id", 900},
                        {"accept_time", 1700000000}, {"step_id", 2}};
    const json proof = {{"confirmed", true}, {"state", "accepted"}, {"source", "current-root-typed-quest-collections"}, {"session_id", "s1"},
                        {"character_id", 1234}, {"quest_id", 77}, {"instance_id", 900}, {"accept_time", 1700000000}};
    const json frame = {{"session_id", "s1"}, {"process_started_at", "2026-12-17T06:00:00Z"}, {"character_id", 1234},
                        {"current_quest", quest}, {"quest_state_proofs", json::array({proof})}};
    const json node = {{"quest_id", 77}, {"step_id", 2}, {"objective_index", 0}};
    const json target = qr::delivery_group_request(root, snapshot(), group_node());
    const auto [owner, missing] = qr::group_request_ownership(snapshot(), frame, node, target);
    EXPECT_TRUE(missing.empty());
    EXPECT_EQ(owner["instance_id"], 900);
    EXPECT_EQ(owner["accept_time"], 1700000000);
    EXPECT_EQ(owner["objective_index"], 0);
    EXPECT_EQ(owner["npc_id"], 0);
    EXPECT_EQ(owner["npc"], json({{"table_domain", "NPCGroupTagName"}, {"value", "bakers"}}));
    EXPECT_EQ(owner["npc_identity"], owner["npc"]);
    EXPECT_EQ(owner["npc_label"], nullptr);
    EXPECT_EQ(owner["ownership_basis"], qr::OWNERSHIP_BASIS);

    struct Case {
        const char* name;
        std::function<void(json&, json&)> change;  // frame, node
        std::string_view reason;
    };
    const std::vector<Case> cases = {
        {"a quest of another session", [](json& f, json&) { f["current_quest"]["session_id"] = "s0"; }, qr::MSG_QUEST_OWNER},
        {"a quest of another process lifetime", [](json& f, json&) { f["process_started_at"] = "2026-12-17T05:00:00Z"; }, qr::MSG_QUEST_OWNER},
        {"another character", [](json& f, json&) { f["character_id"] = 99; }, qr::MSG_QUEST_OWNER},
        {"no accept time", [](json& f, json&) { f["current_quest"].erase("accept_time"); }, qr::MSG_QUEST_TIME},
        {"another step of the node", [](json&, json& n) { n["step_id"] = 3; }, qr::MSG_GOAL_DIFFERS},
        {"another objective", [](json&, json& n) { n["objective_index"] = 1; }, qr::MSG_GOAL_DIFFERS},
        {"the accepted proof twice", [](json& f, json&) { f["quest_state_proofs"].push_back(f["quest_state_proofs"][0]); }, qr::MSG_PROOF_AMBIGUOUS},
        {"no accepted proof", [](json& f, json&) { f["quest_state_proofs"][0]["state"] = "completed"; }, qr::MSG_PROOF_AMBIGUOUS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json f = frame;
        json n = node;
        c.change(f, n);
        const auto [none, why] = qr::group_request_ownership(snapshot(), f, n, target);
        EXPECT_EQ(none, nullptr);
        EXPECT_EQ(why, std::vector<std::string>{std::string(c.reason)});
    }
}

}  // namespace
}  // namespace torvek2
