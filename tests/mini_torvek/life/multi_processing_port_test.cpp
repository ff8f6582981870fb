// The processing facility port's level reading, and the shipped processing
// data it reads: every facility of the catalog is one of the game's six, its
// heading is recognised by the catalog's name and levelled at every level of
// the shipped slot table.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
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

json stock(const std::string& name, int count, const char* location = "inventory", bool locked = false,
           const char* category = "Ingredient") {
    return {{"DisplayName", name}, {"Category", category}, {"Count", count}, {"Location", location}, {"IsLocked", locked}};
}

// Jobs a stock can fill: every location together, and the bag alone (the
// batch uses bag materials; storage only when the bag covers no job).
TEST(ProcessingMaterials, JobsCountUnlockedUnitsPerLocation) {
    const ProcessingRecipe recipe{.id = "x-01", .materials = std::vector<RecipeMaterial>{{"철", 3}, {"숯", 1}}};
    const struct {
        const char* what;
        json rows;
        int count, fillable, bag;
    } cases[] = {
        {"bag for 2, storage for 10", json::array({stock("철", 6), stock("숯", 2), stock("철", 30, "character_storage"),
                                                   stock("숯", 10, "account_storage")}),
         5, 5, 2},
        {"the asked count caps both", json::array({stock("철", 30), stock("숯", 30)}), 3, 3, 3},
        {"storage only", json::array({stock("철", 30, "character_storage"), stock("숯", 30, "account_storage")}), 7, 7, 0},
        {"a locked stack counts nowhere", json::array({stock("철", 30, "inventory", true), stock("숯", 30)}), 7, 0, 0},
        {"one material missing", json::array({stock("철", 30)}), 7, 0, 0},
        {"other locations are not stock", json::array({stock("철", 30, "mailbox"), stock("숯", 30)}), 7, 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fillable_jobs(recipe, c.count, c.rows), c.fillable) << c.what;
        EXPECT_EQ(bag_jobs(recipe, c.count, c.rows), c.bag) << c.what;
    }
}

TEST(ProcessingMaterials, UnclearStockStopsTheCount) {
    const ProcessingRecipe recipe{.id = "x-01", .materials = std::vector<RecipeMaterial>{{"철", 3}}};
    const struct {
        ProcessingRecipe recipe;
        json rows;
        std::string message;
    } cases[] = {
        {recipe, json::array({stock("철", 6), stock("철", 6, "character_storage", false, "Ore")}), "가공 재료 분류 중복: 철"},
        {recipe, json::array({{{"DisplayName", "철"}, {"Location", "inventory"}, {"Count", -1}, {"IsLocked", false}}}),
         "가공 재료 수량/잠금 미확인: 철"},
        {recipe, json::array({{{"DisplayName", "철"}, {"Location", "inventory"}, {"Count", 3}}}), "가공 재료 수량/잠금 미확인: 철"},
        {{.materials = std::vector<RecipeMaterial>{{"철", 0}}}, json::array(), "가공 재료 기준 수량이 없습니다."},
        {recipe, json::object(), "공식 재고 목록 확인 필요"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fixtures::error_text([&] { fillable_jobs(c.recipe, 1, c.rows); }), c.message) << c.rows.dump();
    }
}

TEST(ProcessingWorks, RowsAreAMultisetOfFacilityAndName) {
    const json a{{"DisplayName", "철괴"}, {"FacilityName", "금속 가공 시설"}, {"IsCompleted", false}};
    const json b{{"DisplayName", "철괴"}, {"FacilityName", "금속 가공 시설"}, {"IsCompleted", true}, {"RemainingSeconds", 0}};
    EXPECT_EQ(work_counts(json::array({a, b})), (WorkCounts{{{"금속 가공 시설", "철괴"}, 2}}));
    json unnamed = a;
    unnamed["DisplayName"] = "";
    json undecided = a;
    undecided["IsCompleted"] = "no";
    for (const json& rows : {json::array({unnamed}), json::array({undecided}), json::array({1})}) {
        EXPECT_EQ(fixtures::error_text([&] { work_counts(rows); }), "가공 작업 이름·시설·완료 여부 확인 필요") << rows.dump();
    }
    EXPECT_EQ(fixtures::error_text([&] { work_counts(json::object()); }), "가공 작업 목록 형식 확인 필요");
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
