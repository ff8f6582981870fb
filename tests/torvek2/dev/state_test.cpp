#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "torvek2/dev/state.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;

json fact(const std::string& id, const std::string& key, json value, const std::string& at = "2026-12-01T00:00:00.000001+00:00",
          const std::string& session = "s1") {
    return {{"id", id}, {"key", key}, {"value", std::move(value)}, {"source", "synthetic:t"}, {"source_version", "v1"},
            {"observed_at", at}, {"scope", "synthetic"}, {"session", session}};
}

const json SCHEMA = {{"flag", {{"type", "bool"}}}, {"count", {{"type", "int"}}}, {"name", {{"type", "str"}}},
                     {"items", {{"type", "list"}}}, {"odd", {{"type", "float"}}}};

TEST(Observation, ValidatesItselfOnConstruction) {
    const auto with = [](const char* field, json value) {
        json record = fact("o1", "count", 1);
        record[field] = std::move(value);
        return record;
    };
    const struct {
        json record;
        std::string message;
    } cases[] = {
        {with("observed_at", "2026-12-01T00:00:00"), "Observation time requires an explicit timezone"},
        {with("observed_at", 17), "Observation time requires an explicit timezone"},
        {with("id", ""), "Observation identity/source/version is required"},
        {with("source_version", 1), "Observation identity/source/version is required"},
        {with("session", nullptr), "Observation identity/source/version is required"},
        {with("scope", "live"), "Unknown observation scope"},
        {with("confidence", true), "Invalid confidence"},
        {with("confidence", 1.5), "Invalid confidence"},
        {with("confidence", -0.1), "Invalid confidence"},
        {with("confidence", "1"), "Invalid confidence"},
        {with("observed_at", "2026-12-01T09:00:00Z"), fixtures::NOTHING_THROWN},
        {with("confidence", 0), fixtures::NOTHING_THROWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record.dump());
        EXPECT_EQ(fixtures::error_text([&] { Observation{c.record}; }), c.message);
    }
}

TEST(State, LatestFactPerKeyWithConflictsAndProvenance) {
    State state(SCHEMA, "s1");
    state.add(Observation(fact("a", "count", 3, "2026-12-01T09:00:00+09:00")));
    EXPECT_EQ(state.value("count"), json(3));
    // The same instant written in UTC with another value contests the key.
    state.add(Observation(fact("b", "count", 4, "2026-12-01T00:00:00Z")));
    EXPECT_FALSE(state.value("count"));
    EXPECT_FALSE(state.holds({{"key", "count"}, {"value", 3}}, json::object()));
    // Older facts, other sessions and recorded facts only join the history.
    state.add(Observation(fact("c", "count", 9, "2026-11-30T00:00:00Z")));
    state.add(Observation(fact("d", "count", 9, "2026-12-02T00:00:00Z", "s2")));
    json recorded = fact("e", "count", 9, "2026-12-02T00:00:00Z");
    recorded["scope"] = "recorded";
    state.add(Observation(recorded));
    EXPECT_FALSE(state.value("count"));
    // A strictly later fact settles it.
    state.add(Observation(fact("f", "count", 5, "2026-12-01T00:00:00.000001Z")));
    EXPECT_EQ(state.value("count"), json(5));
    EXPECT_EQ(state.latest_index("count"), 5u);
    EXPECT_EQ(state.history().size(), 6u);

    // An identical repeat is ignored; the same id with other evidence is refused.
    state.add(Observation(fact("f", "count", 5, "2026-12-01T00:00:00.000001Z")));
    EXPECT_EQ(state.history().size(), 6u);
    EXPECT_EQ(fixtures::error_text([&] { state.add(Observation(fact("f", "count", 6))); }),
              "Observation id reused with different evidence");

    // Doubtful facts hold nothing.
    json unsure = fact("g", "name", "Caitin", "2026-12-03T00:00:00Z");
    unsure["uncertainty"] = "blurred";
    state.add(Observation(unsure));
    EXPECT_FALSE(state.value("name"));
    json weak = fact("h", "flag", true, "2026-12-03T00:00:00Z");
    weak["confidence"] = 0.5;
    state.add(Observation(weak));
    EXPECT_FALSE(state.value("flag"));

    // Rebuilt from its exported history, the store answers the same.
    const State again(SCHEMA, "s1", state.export_history());
    EXPECT_EQ(again.value("count"), json(5));
    EXPECT_EQ(again.export_history(), state.export_history());
}

TEST(State, TypesAndPredicatesAreExact) {
    State state(SCHEMA, "s1");
    const struct {
        const char* key;
        json value;
        std::string message;
    } adds[] = {
        {"count", true, "Invalid state type: count"},
        {"count", 2.0, "Invalid state type: count"},
        {"flag", 1, "Invalid state type: flag"},
        {"items", json::object(), "Invalid state type: items"},
        {"missing", 1, "Undeclared state field: missing"},
        {"odd", 1.5, "Unknown state schema type: odd"},
        {"count", nullptr, fixtures::NOTHING_THROWN},
    };
    int n = 0;
    for (const auto& c : adds) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(fixtures::error_text([&] { state.add(Observation(fact("x" + std::to_string(n++), c.key, c.value))); }),
                  c.message);
    }

    State typed(SCHEMA, "s1");
    typed.add(Observation(fact("1", "count", 5)));
    typed.add(Observation(fact("2", "flag", true)));
    typed.add(Observation(fact("3", "name", "Caitin")));
    const json params = {{"quantity", 5}, {"more", 6}, {"as_float", 5.0}, {"npc", "Caitin"}};
    const struct {
        json condition;
        bool holds;
    } conditions[] = {
        {{{"key", "count"}, {"value", 5}}, true},
        {{{"key", "count"}, {"value", 5.0}}, false},  // 5, 5.0 and true are three values
        {{{"key", "flag"}, {"value", 1}}, false},
        {{{"key", "flag"}, {"value", true}, {"op", "eq"}}, true},
        {{{"key", "count"}, {"param", "quantity"}, {"op", "gte"}}, true},
        {{{"key", "count"}, {"param", "more"}, {"op", "gte"}}, false},
        {{{"key", "count"}, {"param", "as_float"}, {"op", "gte"}}, false},
        {{{"key", "flag"}, {"value", false}, {"op", "gte"}}, false},
        {{{"key", "name"}, {"param", "npc"}}, true},
        {{{"key", "name"}, {"param", "absent"}}, false},
        {{{"key", "items"}, {"value", json::array()}}, false},  // nothing observed
    };
    for (const auto& c : conditions) {
        SCOPED_TRACE(c.condition.dump());
        EXPECT_EQ(typed.holds(c.condition, params), c.holds);
    }
    EXPECT_EQ(fixtures::error_text([&] { typed.holds({{"key", "count"}, {"value", 5}, {"op", "lt"}}, params); }),
              "Unknown predicate: lt");
}

}  // namespace
}  // namespace torvek2
