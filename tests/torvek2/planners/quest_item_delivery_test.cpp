// The delivery window under the game's default deliver policy: the policy
// read inside the delivery read's session on the kit's client and the
// shipped policy pins, the pins' digest, and the pure selection checks the
// binder asks before it clicks a stack.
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
#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/planners/quest_item_delivery.hpp"
#include "torvek2/ui/paths.hpp"
#include "fixtures/quest_ui/quest_ui_session.hpp"
#include "torvek2/ui/ui_layout_joins.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
namespace qd = quest_item_delivery;
using fixtures::error_text;
using mini_torvek::MemoryValueError;
using nlohmann::json;
using fixtures::DeliveryDesc;
using fixtures::quest_ui::DeliveryScreenKit;

// The kit's delivery window on an engine root holding the shipped policy pins.
struct PolicyKit : DeliveryScreenKit {
    explicit PolicyKit(DeliveryDesc d = {}) : DeliveryScreenKit(std::move(d)) {
        publish();
        fixtures::write_text(dir / std::string(qd::SOURCE_REF), base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(qd::SOURCE_REF)));
    }
    json read() { return qd::read_delivery_policy(*delivery_session(), component); }
};

TEST(DeliveryPolicy, TheShippedPinsProveTheKitsDefaultPolicy) {
    DeliveryDesc desc;
    desc.equipped = {7000000009, -5};
    PolicyKit k(desc);
    json shipped = base::parse_strict(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(qd::SOURCE_REF)));
    EXPECT_NE(shipped.value("provenance", "").find("synthetic"), std::string::npos);
    shipped.erase("provenance");
    EXPECT_EQ(shipped, k.policy_pins()) << k.policy_pins().dump(2);

    const json policy = k.read();
    EXPECT_EQ(policy["kind"], "DefaultDeliverPolicy");
    EXPECT_EQ(policy["confirmed"], true);
    EXPECT_EQ(policy["source"], qd::SOURCE_REF);
    EXPECT_EQ(policy["source_hash"], qd::SOURCE_HASH);
    EXPECT_EQ(policy["source_version"], shipped["source_version"]);
    EXPECT_EQ(policy["policy_pointer"], k.policy);
    EXPECT_EQ(policy["component_pointer"], k.component);
    EXPECT_EQ(policy["contexts_pointer"], k.image.read_u64(k.component + 56));
    EXPECT_EQ(policy["equipped_item_ids"], json({"7000000009", "-5"}));
    EXPECT_EQ(policy["allow_used_by_quest"], true);
    for (const char* key : {"allow_locked_item", "allow_preserved_item", "allow_equipped_item"}) EXPECT_EQ(policy[key], false) << key;
    EXPECT_EQ(qd::source_pins(k.dir.path())["source_hash"], qd::SOURCE_HASH);
}

TEST(DeliveryPolicy, AWindowTheDefaultRulesDoNotProveIsRefused) {
    const auto with = [](auto change) {
        DeliveryDesc d;
        change(d);
        return d;
    };
    struct Case {
        const char* name;
        DeliveryDesc desc;
        std::function<void(PolicyKit&)> after;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"another policy class", with([](DeliveryDesc& d) { d.default_policy = false; }), nullptr, std::string(qd::MSG_NOT_DEFAULT)},
        {"no policy", {}, [](PolicyKit& k) { k.b.u64(k.component + 72, 0); }, std::string(qd::MSG_NOT_DEFAULT)},
        {"the policy on other contexts", with([](DeliveryDesc& d) { d.policy_own_contexts = false; }), nullptr,
         std::string(qd::MSG_OTHER_CONTEXTS)},
        {"changed policy code", {}, [](PolicyKit& k) { k.b.bytes(k.b.base() + fixtures::DELIVERY_POLICY_CODE + 2, "\x49"); },
         std::string(qd::MSG_METHOD_CHANGED) + "DefaultDeliverPolicy.CanSelect"},
        {"513 equipped items", with([](DeliveryDesc& d) { d.equipped.assign(513, 1); }), nullptr, std::string(qd::MSG_EQUIPPED_BOUND)},
        {"a negative equipped count", {}, [](PolicyKit& k) { k.b.i32(k.equipped_list + 16, -1); }, std::string(qd::MSG_EQUIPPED_BOUND)},
        {"equipped ids past the array", with([](DeliveryDesc& d) { d.equipped = {1, 2}; }),
         [](PolicyKit& k) { k.b.i32(k.equipped_list + 16, 3); }, std::string(qd::MSG_EQUIPPED_ARRAY)},
        {"an equipped list of another type", {}, [](PolicyKit& k) { k.b.u64(k.component + 80, k.b.list(k.b.value_class("Int64"), {})); },
         std::string(qd::MSG_EQUIPPED_TYPE)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PolicyKit k(c.desc);
        if (c.after) c.after(k);
        EXPECT_EQ(error_text<MemoryValueError>([&] { k.read(); }), c.message);
    }
    // The limit itself passes.
    PolicyKit full(with([](DeliveryDesc& d) { d.equipped.assign(512, 1); }));
    EXPECT_EQ(full.read()["equipped_item_ids"].size(), 512u);
}

// Pins one byte off the digest this program was built with are never
// trusted; the delivery read keeps the window with an unconfirmed policy.
TEST(DeliveryPolicy, PinsOffTheirDigestAreNeverTrusted) {
    PolicyKit k;
    std::string bytes = base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(qd::SOURCE_REF));
    bytes.back() = bytes.back() == '\n' ? ' ' : '\n';
    fixtures::write_text(k.dir / std::string(qd::SOURCE_REF), bytes);
    EXPECT_EQ(error_text<MemoryValueError>([&] { k.read(); }), qd::MSG_PINS_CHANGED);
    const json snapshot = k.delivery_session(nullptr, qd::delivery_readers())->current_layout("delivery.item");
    EXPECT_EQ(snapshot["details"]["delivery_policy"], json({{"confirmed", false}, {"reason", qd::MSG_PINS_CHANGED}}));
    EXPECT_EQ(snapshot["details"]["delivery_contexts"].size(), 2u);
}

// The engine's reader runs inside the delivery read: the window's policy
// record sits beside its contexts and stacks, or the read's reason.
TEST(DeliveryPolicy, TheDeliveryReadKeepsThePolicyRecord) {
    PolicyKit k;
    const json details = k.delivery_session(nullptr, qd::delivery_readers())->current_layout("delivery.item")["details"];
    EXPECT_EQ(details["delivery_policy"]["confirmed"], true);
    EXPECT_EQ(details["delivery_policy"]["component_pointer"], k.component);
    EXPECT_NO_THROW(qd::verify_current_policy(k.dir.path(), details));

    PolicyKit other([] {
        DeliveryDesc d;
        d.default_policy = false;
        return d;
    }());
    const json refused = other.delivery_session(nullptr, qd::delivery_readers())->current_layout("delivery.item")["details"];
    EXPECT_EQ(refused["delivery_policy"], json({{"confirmed", false}, {"reason", qd::MSG_NOT_DEFAULT}}));
    EXPECT_EQ(error_text<MemoryValueError>([&] { qd::verify_current_policy(other.dir.path(), refused); }), qd::MSG_EVIDENCE);
}

// ---- the pure checks ----

json confirmed_policy(const json& equipped = json::array()) {
    return {{"kind", "DefaultDeliverPolicy"},
            {"confirmed", true},
            {"source_hash", qd::SOURCE_HASH},
            {"source_version", qd::source_pins(TORVEK_BIN_DIR)["source_version"]},
            {"equipped_item_ids", equipped}};
}

json stack(int index, std::uint64_t pointer, std::int64_t count, std::int64_t sheet = 5) {
    return {{"index", index},
            {"item_pointer", pointer},
            {"item_id", std::to_string(7000 + index)},
            {"table_domain", "QuestFakeItemSheet"},
            {"sheet_id", sheet},
            {"count", count},
            {"locked", false},
            {"preserved", false},
            {"used_by_quest", true}};
}

json context(int index, const std::vector<std::int64_t>& allowed, const std::vector<json>& selected = {}) {
    return {{"index", index}, {"target_amount", 3}, {"allowed_sheet_ids", allowed}, {"selected_items", selected}};
}

json slot(int index, std::int64_t required, std::int64_t selected, const json& domain = "QuestFakeItemSheet") {
    return {{"context_index", index}, {"sheet_id", 5}, {"table_domain", domain}, {"required", required}, {"selected", selected}};
}

json picked(const json& item, std::int64_t count) {
    json row = item;
    row["count"] = count;
    return row;
}

class DeliveryPolicyChecks : public ::testing::Test {
protected:
    // The shipped pins' version is what a confirmed record must carry.
    const fs::path root = TORVEK_BIN_DIR;
};

TEST_F(DeliveryPolicyChecks, ASelectedStackTheDefaultPolicyForbidsFailsVerification) {
    const json a = stack(0, 0x1000, 4);
    struct Case {
        const char* name;
        json item;
        json equipped;
    };
    json locked = a;
    locked["locked"] = true;
    json preserved = a;
    preserved["preserved"] = true;
    const std::vector<Case> cases = {{"equipped", a, json::array({a["item_id"]})}, {"locked", locked, json::array()}, {"preserved", preserved, json::array()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json details = {{"delivery_policy", confirmed_policy(c.equipped)},
                              {"deliverable_items", {c.item, stack(1, 0x2000, 5)}},
                              {"delivery_contexts", json::array({context(0, {5}, {picked(c.item, 1)})})}};
        EXPECT_EQ(error_text<MemoryValueError>([&] { qd::verify_current_policy(root, details); }), qd::MSG_SELECTED_FORBIDDEN);
        EXPECT_EQ(error_text<MemoryValueError>([&] { qd::choose_default_item(root, details, {{"contexts", json::array({slot(0, 3, 1)})}}); }),
                  qd::MSG_SELECTED_FORBIDDEN);
        // The same stack merely offered, not selected, leaves the policy standing.
        json offered = details;
        offered["delivery_contexts"] = json::array({context(0, {5})});
        EXPECT_NO_THROW(qd::verify_current_policy(root, offered));
    }
    // Evidence that is not this build's confirmed default policy.
    for (const char* key : {"confirmed", "kind", "source_hash", "source_version"}) {
        json policy = confirmed_policy();
        policy[key] = key == std::string("confirmed") ? json(false) : json("other");
        EXPECT_EQ(error_text<MemoryValueError>([&] { qd::verify_current_policy(root, {{"delivery_policy", policy}}); }), qd::MSG_EVIDENCE) << key;
    }
}

TEST_F(DeliveryPolicyChecks, TheNextStackIsTheFirstTheDefaultPolicyWouldAdd) {
    // Stack 0 fits contexts 0 and 1, but the game adds it to context 0,
    // which is full: it is skipped though context 1 still needs it.
    const json both = stack(0, 0x1000, 4, 5);
    const json only_second = stack(1, 0x2000, 4, 6);
    const json details = {{"delivery_policy", confirmed_policy()},
                          {"deliverable_items", {only_second, both}},
                          {"delivery_contexts", {context(0, {5}), context(1, {5, 6})}}};
    const auto [item, reservation] = qd::choose_default_item(root, details, {{"contexts", {slot(0, 2, 2), slot(1, 3, 0)}}});
    EXPECT_EQ(item, only_second);
    EXPECT_EQ(reservation["context_index"], 1);

    struct Case {
        const char* name;
        json items;
        json reservations;
        json chosen;  // null: none qualifies
    };
    json negative = stack(0, 0x1000, -1);
    json locked = stack(0, 0x1000, 4);
    locked["locked"] = true;
    json used_by_quest = stack(1, 0x2000, 2);
    const std::vector<Case> cases = {
        {"an empty stack", {stack(0, 0x1000, 0)}, json::array({slot(0, 3, 0)}), nullptr},
        {"a negative count", json::array({negative}), json::array({slot(0, 3, 0)}), nullptr},
        {"a locked stack", {locked, used_by_quest}, json::array({slot(0, 3, 0)}), used_by_quest},
        {"a sheet no context allows", json::array({stack(0, 0x1000, 4, 9)}), json::array({slot(0, 3, 0)}), nullptr},
        {"no reservation for the context", json::array({stack(0, 0x1000, 4)}), json::array(), nullptr},
        {"a reservation of another domain", json::array({stack(0, 0x1000, 4)}), json::array({slot(0, 3, 0, "ConsumableSheet")}), nullptr},
        {"a reservation of any domain", json::array({stack(0, 0x1000, 4)}), json::array({slot(0, 3, 0, nullptr)}), stack(0, 0x1000, 4)},
        {"source order, not list order", {stack(2, 0x3000, 4), stack(1, 0x2000, 4)}, json::array({slot(0, 3, 0)}), stack(1, 0x2000, 4)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json d = {{"delivery_policy", confirmed_policy()}, {"deliverable_items", c.items}, {"delivery_contexts", json::array({context(0, {5})})}};
        if (c.chosen.is_null()) {
            EXPECT_EQ(error_text<MemoryValueError>([&] { qd::choose_default_item(root, d, {{"contexts", c.reservations}}); }), qd::MSG_NO_ITEM);
        } else {
            EXPECT_EQ(qd::choose_default_item(root, d, {{"contexts", c.reservations}}).stack, c.chosen);
        }
    }
    const json twice = {{"delivery_policy", confirmed_policy()},
                        {"deliverable_items", {stack(0, 0x1000, 4), stack(0, 0x2000, 4)}},
                        {"delivery_contexts", json::array({context(0, {5})})}};
    EXPECT_EQ(error_text<MemoryValueError>([&] { qd::choose_default_item(root, twice, {{"contexts", json::array({slot(0, 3, 0)})}}); }),
              qd::MSG_SOURCE_ORDER);
}

TEST_F(DeliveryPolicyChecks, TheClickAddsOneRowOfWhatTheContextStillNeeds) {
    const json kept = stack(0, 0x1000, 1);
    const json ten = stack(1, 0x2000, 10);
    const json two = stack(2, 0x3000, 2);
    const json details = {{"delivery_contexts", {context(0, {5}), context(1, {5}, {picked(kept, 1)})}}};
    const json current = qd::selection_instances(details["delivery_contexts"]);
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0], json({{"context_index", 1}, {"item_pointer", 0x1000}, {"item_id", "7000"}, {"table_domain", "QuestFakeItemSheet"},
                                {"sheet_id", 5}, {"count", 1}}));
    const auto added = [&](const json& item) {
        const json rows = qd::expected_selection(details, item, slot(0, 3, 0));
        EXPECT_EQ(rows[1], current[0]);  // every other row unchanged
        return rows[0];
    };
    EXPECT_EQ(added(ten)["count"], 3);
    EXPECT_EQ(added(two)["count"], 2);
    EXPECT_EQ(added(ten)["context_index"], 0);
    EXPECT_EQ(error_text<MemoryValueError>([&] { qd::expected_selection(details, kept, slot(0, 3, 0)); }), qd::MSG_CLICKED_AGAIN);
    EXPECT_EQ(error_text<MemoryValueError>([&] { qd::expected_selection(details, ten, slot(0, 3, 3)); }), qd::MSG_AMOUNT);
    EXPECT_EQ(error_text<MemoryValueError>([&] { qd::expected_selection(details, stack(3, 0x4000, 0), slot(0, 3, 0)); }), qd::MSG_AMOUNT);

    // Rows sort by context, then pointer; sheet ids keep their low 32 bits.
    json high = stack(4, 0x500, 1, (std::int64_t{7} << 32) | 5);
    const json rows = qd::selection_instances({context(1, {5}, {picked(ten, 1), picked(high, 1)}), context(0, {5}, {picked(two, 2)})});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["item_pointer"], 0x3000);
    EXPECT_EQ(rows[1]["item_pointer"], 0x500);
    EXPECT_EQ(rows[1]["sheet_id"], 5);
    EXPECT_EQ(rows[2]["item_pointer"], 0x2000);
}

}  // namespace
}  // namespace torvek2
