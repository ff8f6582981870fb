#include "base/json_access.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

using nlohmann::json;

TEST(JsonAccess, NumbersAreTakenOnlyInTheirOwnKind) {
    struct Case {
        json value;
        bool integer;
        std::optional<std::int64_t> as_int64;
        bool nonnegative;
        bool finite;
    };
    const std::vector<Case> cases = {
        {json(3), true, 3, true, true},
        {json(-3), true, -3, false, true},
        {json(std::numeric_limits<std::uint64_t>::max()), true, std::nullopt, true, true},
        {json(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())), true,
         std::numeric_limits<std::int64_t>::max(), true, true},
        {json(1.0), false, std::nullopt, false, true},
        {json(true), false, std::nullopt, false, false},
        {json("1"), false, std::nullopt, false, false},
        {json(nullptr), false, std::nullopt, false, false},
        {json(std::numeric_limits<double>::infinity()), false, std::nullopt, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_integer(c.value), c.integer) << c.value.dump();
        EXPECT_EQ(integer_value(c.value), c.as_int64) << c.value.dump();
        EXPECT_EQ(is_nonnegative_integer(c.value), c.nonnegative) << c.value.dump();
        EXPECT_EQ(is_finite_number(c.value), c.finite) << c.value.dump();
    }
}

TEST(JsonAccess, NonFiniteFloatsAreFoundAtAnyDepth) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(all_numbers_finite(json{{"a", {1, 2.5, "x"}}, {"b", nullptr}}));
    EXPECT_FALSE(all_numbers_finite(json(std::nan(""))));
    EXPECT_FALSE(all_numbers_finite(json{{"a", {{"b", {1, -inf}}}}}));
    EXPECT_FALSE(all_numbers_finite(nlohmann::ordered_json{{"z", 0}, {"a", inf}}));
}

TEST(JsonAccess, MembersOfObjectsOnly) {
    const json object = {{"name", "a"}, {"count", 2}};
    EXPECT_EQ(text_member(object, "name"), "a");
    EXPECT_EQ(text_member(object, "count"), "");
    EXPECT_EQ(text_member(object, "absent"), "");
    EXPECT_EQ(text_member(json::array({"name"}), "name"), "");
    ASSERT_NE(find_member(object, "count"), nullptr);
    EXPECT_EQ(*find_member(object, "count"), 2);
    EXPECT_EQ(find_member(json("name"), "name"), nullptr);

    EXPECT_TRUE(only_members(object, {"name", "count", "other"}));
    EXPECT_FALSE(only_members(object, {"name"}));
    EXPECT_TRUE(only_members(json::object(), {}));
    EXPECT_FALSE(only_members(json::array(), {"name"}));

    const nlohmann::ordered_json ordered = {{"b", 1}, {"a", "x"}};
    EXPECT_EQ(text_member(ordered, "a"), "x");
    EXPECT_TRUE(only_members(ordered, {"a", "b"}));
}

}  // namespace
}  // namespace base
