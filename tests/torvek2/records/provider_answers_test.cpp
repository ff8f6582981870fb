// A provider's answer gives back the record it was read from, member
// for member, whatever its members hold: the snapshot keeps that record, so
// a typed member that changed a value would change what the journal holds.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "torvek2/records/provider_answers.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

TEST(ProviderAnswer, GivesBackTheRecordItWasReadFromAndTypesOnlyWhatHasItsType) {
    const struct {
        const char* name;
        json record;
        bool succeeded;
        std::vector<std::string> missing;
    } cases[] = {
        {"a read with its envelope", {{"ok", true}, {"missing", {"a", "b"}}, {"action_proposals", {{"n1", {{"status", "ready"}}}}}}, true, {"a", "b"}},
        {"a failed read", {{"ok", false}, {"source", "story"}, {"reason", "r"}, {"missing", {"r"}}}, false, {"r"}},
        {"no envelope at all", json::object(), false, {}},
        {"an ok that is not a boolean", {{"ok", 1}, {"missing", json::array()}}, false, {}},
        {"a missing list holding a record", {{"ok", true}, {"missing", {"a", {{"gap", 1}}}}}, true, {}},
        {"a null missing list", {{"ok", true}, {"missing", nullptr}, {"snapshot", {{"bag_blocked", true}}}}, true, {}},
        {"numbers of each kind", {{"ok", true}, {"canvas_scale", 1.0}, {"pid", 4294967295u}, {"delta", -120}}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProviderAnswer read = ProviderAnswer::from_json(c.record);
        // The text too: equal numbers of another kind (1 and 1.0) compare equal.
        EXPECT_EQ(read.to_json().dump(), c.record.dump());
        EXPECT_EQ(read.succeeded(), c.succeeded);
        EXPECT_EQ(read.missing_entries(), c.missing);
        // An answer that is done with gives up the same record, and a kept
        // one still holds its own after giving a copy.
        EXPECT_EQ(ProviderAnswer::from_json(c.record).to_json().dump(), c.record.dump());
        EXPECT_EQ(read.to_json().dump(), c.record.dump());
    }
    const ProviderAnswer bag = ProviderAnswer::from_json({{"ok", true}, {"snapshot", {{"bag_blocked", true}}}});
    EXPECT_EQ(bag.member("snapshot"), (json{{"bag_blocked", true}}));
    EXPECT_TRUE(bag.member("absent").is_null());
}

TEST(ProviderAnswer, AnythingButARecordIsRefusedAsAValue) {
    for (const json& answer : {json(), json::array({1}), json("ok"), json(true)}) {
        EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { ProviderAnswer::from_json(answer); }), "provider_response_not_object") << answer.dump();
    }
}

// The binder's and the projector's records, as they write them, come back
// member for member; one whose status, flag or missing list is not of its
// type is refused as a value, the kind the assembly names in `missing`.
TEST(ProviderAnswer, TheBinderAndProjectorRecordsComeBackWhole) {
    const json node = {{"id", "n1"}, {"op", "objective.inspect"}};
    for (const json& record : {json{{"status", "bound"}, {"node", node}, {"binding", {{"data_type", "Kill"}}}, {"missing", json::array()}},
                               json{{"status", "invalid"}, {"node", node}, {"binding", nullptr}, {"missing", {"current_typed_operation_ambiguous"}}}}) {
        EXPECT_EQ(OperationBinding::from_json(record).to_json().dump(), record.dump());
    }
    for (const json& record : {json{{"ready", true}, {"missing", json::array()}, {"observation_node", node}, {"snapshot", {{"ok", true}}},
                                    {"frame", {{"frame_id", "f1"}}}, {"inner_receipt", {{"phase", "supply.quest_item"}}}},
                               json{{"ready", false}, {"missing", {"quest_item_current_preparation_changed"}}, {"observation_node", nullptr},
                                    {"snapshot", nullptr}, {"frame", nullptr}, {"inner_receipt", nullptr}}}) {
        EXPECT_EQ(QuestItemProjection::from_json(record).to_json().dump(), record.dump());
    }
    const struct {
        const char* name;
        std::function<void()> read;
        const char* reason;
    } refused[] = {
        {"a status that is not a text", [&] { OperationBinding::from_json({{"status", 1}, {"node", node}}); }, "record_field_invalid:status"},
        {"a binding without a status", [&] { OperationBinding::from_json({{"node", node}}); }, "record_field_invalid:status"},
        {"a missing entry that is not a text", [&] { OperationBinding::from_json({{"status", "bound"}, {"missing", {1}}}); }, "record_field_invalid:missing"},
        {"a ready that is not a boolean", [] { QuestItemProjection::from_json({{"ready", "yes"}}); }, "record_field_invalid:ready"},
        {"a projection that is no record", [] { QuestItemProjection::from_json(json::array()); }, "record_field_invalid:ready"},
    };
    for (const auto& c : refused) EXPECT_EQ(fixtures::error_text<std::invalid_argument>(c.read), c.reason) << c.name;
}

}  // namespace
}  // namespace torvek2
