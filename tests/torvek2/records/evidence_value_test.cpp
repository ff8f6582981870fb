#include <utility>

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

}  // namespace
}  // namespace torvek2
