// The stock a bag cleanup may sell: unlocked units in the bag above the
// kept count; storage never counts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "mini_torvek/life/bag_cleanup.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

json row(const std::string& name, int count, bool locked, const std::string& location = "inventory") {
    return {{"DisplayName", name}, {"Category", "Ingredient"}, {"Count", count}, {"Location", location}, {"IsLocked", locked}};
}

TEST(BagCleanupStock, OnlyUnlockedBagUnitsAboveTheKeptCount) {
    const json bag{row("달걀", 70, false), row("달걀", 30, true), row("달걀", 500, false, "account_storage"),
                   row("밀", 50, true)};
    const struct {
        std::string name;
        std::int64_t keep;
        std::int64_t before, locked, quantity;
    } cases[] = {
        {"달걀", 10, 100, 30, 70},   // the locked ones stay
        {"달걀", 80, 100, 30, 20},   // the kept count binds
        {"달걀", 100, 100, 30, 0},
        {"달걀", 2147483647, 100, 30, 0},
        {"밀", 0, 50, 50, 0},        // all locked
        {"사과", 0, 0, 0, 0},        // not in the bag
    };
    for (const auto& c : cases) {
        const json stock = sale_stock(bag, c.name, "Ingredient", c.keep);
        EXPECT_EQ(stock["before_count"], c.before) << c.name << " " << c.keep;
        EXPECT_EQ(stock["locked"], c.locked) << c.name;
        EXPECT_EQ(stock["quantity"], c.quantity) << c.name << " " << c.keep;
        EXPECT_EQ(stock["keep"], c.keep);
        EXPECT_EQ(stock["kind"], "bag_cleanup");
    }
    // Bad parameters and rows are refused with their messages.
    EXPECT_NE(fixtures::error_text([&] { sale_stock(bag, "달걀", "Ingredient", -1); }), "<nothing thrown>");
    EXPECT_EQ(fixtures::error_text([&] { sale_stock(json::object(), "달걀", "Ingredient", 1); }), "재고 목록 형식 오류");
}

}  // namespace
}  // namespace mini_torvek::life
