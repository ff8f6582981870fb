// The processing facility port's level reading, and the shipped processing
// data it reads: every facility of the catalog is one of the game's six, its
// heading is recognised by the catalog's name and levelled at every level of
// the shipped slot table.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/layout/source_processing_capacity.hpp"
#include "mini_torvek/life/multi_processing_port.hpp"
#include "mini_torvek/observe/processing_screens.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

TEST(FacilityLevel, OneHeadingOfTheAskedFacilityGivesItsLevel) {
    const struct {
        std::string text, group;
        std::optional<int> level;
    } cases[] = {
        {"금속 가공 Lv.3", "metal", 3},
        {"금속가공시설 Lv 12", "metal", 12},
        {"금속 가공 lv. 7", "metal", 7},
        {"금속 가공 시설 Lv.8", "metal", 8},
        {"금 속 가 공 시 설 LV 8", "metal", 8},
        {"식재료 가공 시설 Lv.10", "food", 10},
        {"1금속 가공 Lv.3", "metal", 3},             // a digit may come before the title
        {"금속 가공 Lv.3.5", "metal", std::nullopt},  // a fraction is no level
        {"금속 가공 Lv.3 목재 가공 Lv.2", "metal", std::nullopt},  // two headings
        {"금속 가공 Lv.3 금속 가공 Lv.3", "metal", std::nullopt},
        {"목재 가공 Lv.3", "metal", std::nullopt},    // another facility's
        {"고금속 가공 Lv.3", "metal", std::nullopt},  // a syllable before the title
        {"A금속 가공 Lv.3", "metal", std::nullopt},   // a Latin letter before it
        {"금속 가공 Lv.", "metal", std::nullopt},
        {"금속 가공 3", "metal", std::nullopt},
        {"요리 Lv.3", "cooking", std::nullopt},       // not a facility group
        {"금속 가공 Lv.3", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_facility_level(c.text, c.group), c.level) << c.text << " / " << c.group;
}

TEST(ShippedProcessingData, EveryCatalogFacilityIsRecognisedAndLevelledByItsHeading) {
    const auto resources = fixtures::shipped_resources();
    const json catalog = json::parse(fixtures::read_text(resources / "processing_catalog.json"));
    const std::filesystem::path table = resources / "processing-facility-capacity.json";
    const json capacity = json::parse(fixtures::read_text(table));
    std::set<std::string> groups;
    for (const json& group : catalog.at("groups")) {
        const std::string id = group.at("id"), name = group.at("name");
        groups.insert(id);
        // The catalog titles the facility as the screen does.
        const std::optional<std::string_view> on_screen = processing_screens::group_name(id);
        ASSERT_TRUE(on_screen) << id;
        std::string compact;
        for (const char c : name) {
            if (c != ' ') compact += c;
        }
        EXPECT_EQ(compact, *on_screen) << id;
        const json& levels = capacity.at("groups").at(id).at("levels");
        ASSERT_FALSE(levels.empty()) << id;
        for (const auto& [level, slots] : levels.items()) {
            EXPECT_EQ(parse_facility_level(name + " 시설 Lv." + level, id), std::stoi(level)) << name;
            const std::optional<std::int64_t> count = slot_capacity(id, std::stoi(level), table);
            ASSERT_TRUE(count) << id << " " << level;
            EXPECT_GE(*count, 1);
            EXPECT_LE(*count, 7);
        }
    }
    EXPECT_EQ(groups, (std::set<std::string>{"metal", "wood", "leather", "cloth", "medicine", "food"}));
    // Every recipe belongs to one of them, and every file keyed by recipe
    // names only recipes of the catalog.
    std::set<std::string> recipes;
    for (const json& recipe : catalog.at("recipes")) {
        EXPECT_TRUE(groups.count(recipe.at("group").get<std::string>())) << recipe.at("id");
        recipes.insert(recipe.at("id").get<std::string>());
    }
    const json coordinates = json::parse(fixtures::read_text(resources / "processing-coordinates.json"));
    std::size_t keyed = 0;
    std::function<void(const json&)> walk = [&](const json& node) {
        if (!node.is_object()) return;
        for (const auto& [key, value] : node.items()) {
            const std::size_t dash = key.find('-');
            if (dash != std::string::npos && groups.count(key.substr(0, dash))) {
                EXPECT_TRUE(recipes.count(key)) << key;
                ++keyed;
            }
            walk(value);
        }
    };
    walk(coordinates);
    EXPECT_GT(keyed, 0u);
}

}  // namespace
}  // namespace mini_torvek::life
