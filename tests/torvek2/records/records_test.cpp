#include <gtest/gtest.h>

#include <cstdint>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "torvek2/records/records.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

TEST(Records, StrictReadersRefuseWhatLenientOnesTreatAsAbsent) {
    const json record = {{"text", "a"}, {"flag", true}, {"whole", 3}, {"float_whole", 4.0}, {"obj", json::object()},
                         {"wrong", 1.5}};
    EXPECT_EQ(required_text(record, "text"), "a");
    EXPECT_TRUE(required_flag(record, "flag"));
    EXPECT_EQ(required_integer(record, "whole"), 3);
    EXPECT_EQ(fixtures::error_text([&] { required_text(record, "whole"); }), "record_field_invalid:whole");
    EXPECT_EQ(fixtures::error_text([&] { required_integer(record, "wrong"); }), "record_field_invalid:wrong");
    EXPECT_EQ(fixtures::error_text([&] { required_object(record, "missing"); }), "record_field_invalid:missing");

    EXPECT_FALSE(text_field(record, "whole"));
    EXPECT_EQ(integer_field(record, "float_whole"), 4);
    EXPECT_FALSE(integer_field(record, "wrong"));
    EXPECT_FALSE(number_field(record, "flag"));
    EXPECT_EQ(number_field(record, "wrong"), 1.5);
    EXPECT_FALSE(flag_is_true(record, "text"));
}

TEST(Records, SetMeansPresentAndNotNullFalseZeroOrEmpty) {
    const json record = {{"null", nullptr}, {"false", false}, {"zero", 0}, {"empty_text", ""},
                         {"empty_list", json::array()}, {"text", "x"}, {"one", 1}, {"list", {1}}};
    for (const char* key : {"missing", "null", "false", "zero", "empty_text", "empty_list"}) {
        EXPECT_FALSE(is_set(record, key)) << key;
    }
    for (const char* key : {"text", "one", "list"}) EXPECT_TRUE(is_set(record, key)) << key;
}

// Values agree when their written forms do, whatever kinds of number hold them.
TEST(Records, ValuesAgreeByTheirWrittenForms) {
    const struct {
        const char* name;
        json a;
        json b;
        bool same;
    } cases[] = {
        {"two texts", "7658096", "7658096", true},
        {"a text and the number it writes", "7658096", 7658096, true},
        {"two signed numbers", json(std::int64_t{-3}), json(std::int64_t{-3}), true},
        {"two unsigned numbers", json(std::uint64_t{18446744073709551615u}), json(std::uint64_t{18446744073709551615u}), true},
        {"two different unsigned numbers", json(std::uint64_t{18446744073709551615u}), json(std::uint64_t{18446744073709551614u}), false},
        {"a signed and an unsigned of one value", json(std::int64_t{5}), json(std::uint64_t{5}), true},
        {"a whole number and its float", json(std::uint64_t{5}), 5.0, false},
        {"two floats", 2.5, 2.5, true},
        {"two texts that differ", "a", "b", false},
        {"two nulls", nullptr, nullptr, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_value_text(c.a, c.b), c.same) << c.name;
        EXPECT_EQ(same_value_text(c.b, c.a), c.same) << c.name;
    }
}

TEST(Records, ZonedTimesCompareAsInstantsAndAZoneIsRequired) {
    const auto plus = parse_zoned_time("2026-05-01T09:30:12.345678+00:00");
    const auto zulu = parse_zoned_time("2026-05-01T09:30:12.345678Z");
    const auto east = parse_zoned_time("2026-05-01T18:30:12.345678+09:00");
    ASSERT_TRUE(plus && zulu && east);
    EXPECT_EQ(*plus, *zulu);
    EXPECT_EQ(*plus, *east);
    EXPECT_FALSE(parse_zoned_time("2026-05-01T09:30:12.345678"));
    EXPECT_FALSE(parse_zoned_time("2026-05-01"));
    EXPECT_FALSE(parse_zoned_time("windows-filetime:133589000000000000"));
}

TEST(Records, TheTimeReaderNamesItsFaultAndKeepsItsCallersMessage) {
    const TimeMessages messages{.zone_missing = "zone please", .unreadable = "unreadable: ", .name_text = true};
    EXPECT_EQ(read_time("2026-05-01T09:30:12Z", messages), *parse_zoned_time("2026-05-01T09:30:12+00:00"));
    const struct {
        const char* text;
        TimeFault fault;
        const char* message;
    } cases[] = {
        {"2026-05-01T09:30:12", TimeFault::zone_missing, "zone please"},
        {"tomorrow", TimeFault::unreadable, "unreadable: tomorrow"},
        {"", TimeFault::unreadable, "unreadable: "},
    };
    for (const auto& c : cases) {
        try {
            read_time(c.text, messages);
            ADD_FAILURE() << c.text << " was read";
        } catch (const TimeError& e) {
            EXPECT_EQ(e.fault(), c.fault) << c.text;
            EXPECT_STREQ(e.what(), c.message) << c.text;
        }
    }
    // A caller that names no text refuses with its message alone.
    EXPECT_EQ(fixtures::error_text([] { read_time("tomorrow", {.zone_missing = "z", .unreadable = "invalid_timestamp"}); }),
              "invalid_timestamp");
}

}  // namespace
}  // namespace torvek2
