#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "torvek2/observers/direct_dialogue_input_guard.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

json request() {
    return {{"node_id", "q1/accept"},
            {"quest_id", 1},
            {"operation", "dialogue.accept"},
            {"target_id", "dialogue.accept"},
            {"session_id", "s"},
            {"character_id", "c"},
            {"process_started_at", "p"},
            {"source_revision", "r"},
            {"transaction_id", "t"},
            {"client_source_version", "v"},
            {"current_dialogue_input_owned", true},
            {"quest_effect_owner_verified", false},
            {"observed_at", "2026-05-01T00:00:00Z"},
            {"expected_effect", "accepted"},
            {"before_scope", {{"quest_id", 1}, {"instance_id", 5}, {"observed_at", "x"}}},
            {"transaction", {{"dialogue_id", 9}, {"npc_id", 3}, {"program_structure", {1, 2}}, {"action_structure", {{"type", "Accept"}}}}}};
}

TEST(RequestIdentity, NamesOneTransactionWithoutObservationTimes) {
    const json identity = request_identity(request());
    EXPECT_EQ(identity["transaction_id"], "t");
    EXPECT_FALSE(identity.contains("observed_at"));
    EXPECT_FALSE(identity.contains("expected_effect"));
    EXPECT_EQ(identity["before_scope"], json({{"quest_id", 1}, {"instance_id", 5}}));
    EXPECT_FALSE(identity["transaction"].contains("program_structure"));
    EXPECT_EQ(identity["transaction"]["action_structure"]["type"], "Accept");
    EXPECT_FALSE(identity.contains("before_objective"));

    json later = request();
    later["observed_at"] = "2026-05-01T00:00:09Z";
    later["transaction"]["program_structure"] = {3};
    EXPECT_EQ(request_identity(later), identity);
    json other = request();
    other["transaction"]["npc_id"] = 4;
    EXPECT_NE(request_identity(other), identity);
}

TEST(RequestIdentity, RefusesBindingsThatAreNotOwnedOrComplete) {
    const auto changed = [](const std::function<void(json&)>& f) {
        json r = request();
        f(r);
        return r;
    };
    const struct {
        json binding;
        const char* message;
    } cases[] = {
        {json::array(), "current direct dialogue request binding required"},
        {changed([](json& r) { r["transaction_id"] = ""; }), "direct dialogue transaction/source ownership incomplete"},
        {changed([](json& r) { r["before_scope"] = json::object(); }), "direct dialogue transaction/source ownership incomplete"},
        {changed([](json& r) { r["current_dialogue_input_owned"] = 1; }), "direct dialogue transaction/source ownership incomplete"},
        {changed([](json& r) { r["quest_effect_owner_verified"] = true; }), "direct dialogue transaction/source ownership incomplete"},
        {changed([](json& r) { r.erase("client_source_version"); }), "direct dialogue request identity incomplete"},
        {changed([](json& r) { r["target_id"] = nullptr; }), "direct dialogue request identity incomplete"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixtures::error_text([&] { request_identity(c.binding); }), c.message) << c.binding;
}

}  // namespace
}  // namespace torvek2
