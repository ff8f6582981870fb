// Facility slot capacity and the portrait queue search envelope.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.hpp"
#include "life_fixtures.hpp"
#include "mini_torvek/layout/source_processing_capacity.hpp"
#include "mini_torvek/layout/source_processing_queue.hpp"

namespace mini_torvek {
namespace {

namespace fs = std::filesystem;
using life_fixtures::canvas;
using life_fixtures::layout_error;
using nlohmann::json;

class SlotCapacity : public ::testing::Test {
protected:
    fs::path write(const json& table) {
        fixtures::write_text(path, table.dump());
        return path;
    }
    std::string refusal(const json& table) {
        write(table);
        return fixtures::error_text<std::invalid_argument>([&] { slot_capacity("wood", 1, path); });
    }
    fixtures::TempDir dir;
    fs::path path = dir / "capacity.json";
};

json table(json wood_levels) {
    return {{"schema", 1}, {"groups", {{"wood", {{"levels", std::move(wood_levels)}}}, {"metal", {{"levels", {{"1", 1}}}}}}}};
}

TEST_F(SlotCapacity, ExactLookupWithoutDefaultsOrConversions) {
    write(table({{"1", 2}, {"2", 3}, {"10", 7}}));
    EXPECT_EQ(slot_capacity("wood", 2, path), 3);
    EXPECT_EQ(slot_capacity("wood", 10, path), 7);
    EXPECT_EQ(slot_capacity("metal", 1, path), 1);
    for (const auto& [group, level] : std::vector<std::pair<json, json>>{
             {"wood", 3}, {"wood", 0}, {"wood", -1}, {"wood", "2"}, {"wood", true}, {"wood", 2.0}, {5, 1}, {"stone", 1}}) {
        EXPECT_EQ(slot_capacity(group, level, path), std::nullopt) << group << " " << level;
    }
}

TEST_F(SlotCapacity, TableRefusals) {
    const struct {
        json table;
        std::string_view message;
    } cases[] = {
        {{{"schema", 2}, {"groups", json::object()}}, MSG_CAPACITY_FORMAT},
        {{{"schema", true}, {"groups", json::object()}}, MSG_CAPACITY_FORMAT},
        {{{"schema", 1}, {"groups", json::array()}}, MSG_CAPACITY_FORMAT},
        {json::array(), MSG_CAPACITY_FORMAT},
        {{{"schema", 1}, {"groups", {{"wood", 3}}}}, MSG_CAPACITY_ENTRY},
        {{{"schema", 1}, {"groups", {{"wood", {{"level", json::object()}}}}}}, MSG_CAPACITY_ENTRY},
        {table({{"01", 2}}), MSG_CAPACITY_VALUE},
        {table({{"0", 2}}), MSG_CAPACITY_VALUE},
        {table({{"+1", 2}}), MSG_CAPACITY_VALUE},
        {table({{"1a", 2}}), MSG_CAPACITY_VALUE},
        {table({{"1", 0}}), MSG_CAPACITY_VALUE},
        {table({{"1", 1.5}}), MSG_CAPACITY_VALUE},
        {table({{"1", "2"}}), MSG_CAPACITY_VALUE},
        {table(json::object()), MSG_CAPACITY_EMPTY},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.table), c.message) << c.table;
}

TEST_F(SlotCapacity, AReplacedFileIsReadAgainAndAnUnchangedOneIsNot) {
    write(table({{"1", 2}}));
    const auto first_time = fs::last_write_time(path);
    EXPECT_EQ(slot_capacity("wood", 1, path), 2);
    // Same size and modification time: the kept table answers.
    write(table({{"1", 3}}));
    fs::last_write_time(path, first_time);
    EXPECT_EQ(slot_capacity("wood", 1, path), 2);
    // Another modification time, then another size.
    fs::last_write_time(path, first_time + std::chrono::seconds(10));
    EXPECT_EQ(slot_capacity("wood", 1, path), 3);
    write(table({{"1", 4}, {"2", 5}}));
    fs::last_write_time(path, first_time + std::chrono::seconds(10));
    EXPECT_EQ(slot_capacity("wood", 2, path), 5);
}

TEST(QueueHint, PortraitEnvelopeFollowsTheTopInfoRule) {
    EXPECT_EQ(source_queue_hint(canvas(1920, 1080), false, false, std::nullopt, 8), std::nullopt);  // landscape: nothing

    const CanvasContext tall = canvas(1080, 1920);
    // The block sits at 266 + 48 for the tallest description; a short one may
    // start the first row 14 units higher.
    const json hint = *source_queue_hint(tall);
    EXPECT_EQ(hint["bounds"], json({168.0, 300.0, 1048.0, 414.0}));
    EXPECT_EQ(hint["row_top_bounds"], json({300.0, 314.0}));
    EXPECT_EQ(hint["cell_size"], json({100.0, 100.0}));
    EXPECT_EQ(hint["stride"], json({110.0, 110.0}));
    EXPECT_EQ(hint["maximum"], 7);
    EXPECT_EQ(hint["client_size"], json({1080, 1920}));
    EXPECT_EQ(hint["queue_count"], nullptr);
    EXPECT_EQ(hint["row_anchor"], "top");
    EXPECT_EQ(hint["metadata"]["queue_count"], nullptr);
    EXPECT_EQ(hint["metadata"]["queue_columns"], 8);
    EXPECT_EQ(hint["metadata"]["runtime_click_approved"], false);

    const json known = *source_queue_hint(tall, false, true, 40.0, 7, 3);
    EXPECT_EQ(known["bounds"], json({168.0, 354.0, 1048.0, 454.0}));  // 266 + 40 + 48 for the upgrade button
    EXPECT_EQ(known["row_top_bounds"], json({354.0, 354.0}));
    EXPECT_EQ(known["queue_count"], 3);

    // Seven slots on a narrow screen: three columns, three rows, growing downwards.
    const json narrow = *source_queue_hint(canvas(1080, 1920, 1, Rect(0, 0, 600, 1920)));
    EXPECT_EQ(narrow["bounds"], json({168.0, 300.0, 568.0, 634.0}));
}

TEST(QueueHint, Refusals) {
    const CanvasContext tall = canvas(1080, 1920);
    EXPECT_EQ(layout_error([&] { source_queue_hint(tall, false, false, std::nullopt, 8); }),
              "portrait queue search maximum must be1..7");
    EXPECT_EQ(layout_error([&] { source_queue_hint(tall, false, false, std::nullopt, 0); }),
              "portrait queue search maximum must be1..7");
    EXPECT_EQ(layout_error([&] { source_queue_hint(tall, false, false, std::nullopt, 4, 5); }),
              "portrait facility queue_count must be1..maximum");
    EXPECT_EQ(layout_error([&] { source_queue_hint(tall, false, false, std::nullopt, 4, 0); }),
              "portrait facility queue_count must be1..maximum");
    EXPECT_EQ(layout_error([&] { source_queue_hint(tall, false, false, 50.0); }),
              "description_height must satisfy source34..48 bound");
    EXPECT_EQ(layout_error([&] { source_queue_hint(canvas(1080, 1920, 1, Rect(0, 0, 600, 600))); }),
              "portrait queue search envelope is outside the safe area");
}

}  // namespace
}  // namespace mini_torvek
