#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "torvek2/records/evidence_value.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;

// A record's evidence is a value: a copy is its own, a moved-from or empty
// one reads as null, and a write through one never reaches another.
TEST(EvidenceValue, CopiesAreValuesAndAnEmptyOneReadsNull) {
    EvidenceValue empty;
    EXPECT_TRUE(empty->is_null());

    EvidenceValue panel = json{{"ui_pointer", 4096}, {"layout", {{"rect", {1, 2, 3, 4}}}}};
    EvidenceValue copy = panel;
    (*copy)["ui_pointer"] = 8192;
    EXPECT_EQ((*panel)["ui_pointer"], 4096);
    EXPECT_EQ((*copy)["ui_pointer"], 8192);

    EvidenceValue assigned;
    assigned = panel;
    panel = json("replaced");
    EXPECT_EQ((*assigned)["layout"]["rect"], json({1, 2, 3, 4}));

    EvidenceValue moved = std::move(assigned);
    EXPECT_TRUE(assigned->is_null());  // what a moved-from record reads
    EXPECT_EQ((*moved)["ui_pointer"], 4096);
}

// Records compare their evidence as the JSON values it holds: an empty
// member is the null it reads as, a text id is never the number it spells,
// and a fresh object or array member is empty, not null.
TEST(EvidenceValue, ComparesAsItsValue) {
    struct Case {
        const char* name;
        EvidenceValue a;
        EvidenceValue b;
        bool equal;
    };
    const Case cases[] = {
        {"empty and null", EvidenceValue(), json(nullptr), true},
        {"same object", json{{"step_id", 3}}, json{{"step_id", 3}}, true},
        {"text and number", json("7"), json(7), false},
        {"whole float and number", json(7.0), json(7), true},
        {"fresh object", EvidenceValue::object(), json::object(), true},
        {"fresh object and null", EvidenceValue::object(), EvidenceValue(), false},
        {"fresh array", EvidenceValue::array(), json::array(), true},
        {"fresh array and object", EvidenceValue::array(), EvidenceValue::object(), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        EXPECT_EQ(c.a != c.b, !c.equal) << c.name;
    }
}

// A JSON value built from records' evidence holds the values themselves:
// as an object's member, as an array's element and as a list of rows.
TEST(EvidenceValue, BuildsIntoJsonAsItsValue) {
    const EvidenceValue panel = json{{"ui_pointer", 4096}};
    const EvidenceValue empty;
    EXPECT_EQ((json{{"panel", panel}, {"none", empty}}), (json{{"panel", {{"ui_pointer", 4096}}}, {"none", nullptr}}));
    EXPECT_EQ(json::array({panel, empty}), json::parse(R"([{"ui_pointer": 4096}, null])"));
    const std::vector<EvidenceValue> rows = {json{{"node_id", "n-1"}}, json("n-2")};
    EXPECT_EQ(json(rows), json::parse(R"([{"node_id": "n-1"}, "n-2"])"));
}

}  // namespace
}  // namespace torvek2
