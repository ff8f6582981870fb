#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.hpp"
#include "mini_torvek/store/catalog.hpp"

namespace mini_torvek {
namespace {

using J = OrderedJson;

// The shipped files: the counts and the keys that must agree across files.
class ShippedCatalog : public ::testing::Test {
protected:
    Catalog catalog{std::filesystem::path(TORVEK_SOURCE_DIR) / "resources"};
};

TEST_F(ShippedCatalog, CountsAndCrossFileKeysAgree) {
    std::vector<std::string> node_ids;
    for (const auto& g : catalog.gather_catalog()["groups"]) {
        for (const auto& n : g["nodes"]) node_ids.push_back(n["id"]);
    }
    EXPECT_EQ(node_ids.size(), 78u);
    EXPECT_EQ(std::set<std::string>(node_ids.begin(), node_ids.end()).size(), 78u);
    const auto& reference = catalog.life_reference();
    std::set<std::string> ref_gather, routes, ref_processing, coords;
    for (auto it = reference["gather"].begin(); it != reference["gather"].end(); ++it) ref_gather.insert(it.key());
    const auto& nav = catalog.action_paths()["gather_navigation"]["nodes"];
    for (auto it = nav.begin(); it != nav.end(); ++it) routes.insert(it.key());
    EXPECT_EQ(std::set<std::string>(node_ids.begin(), node_ids.end()), ref_gather);
    EXPECT_EQ(ref_gather, routes);

    const auto& recipes = catalog.processing_catalog()["recipes"];
    EXPECT_EQ(recipes.size(), 91u);
    for (auto it = reference["processing"].begin(); it != reference["processing"].end(); ++it) {
        ref_processing.insert(it.key());
        EXPECT_FALSE(it.value().contains("processing_seconds"));
    }
    const auto& c = catalog.processing_coordinates();
    for (auto it = c.begin(); it != c.end(); ++it) coords.insert(it.key());
    std::set<std::string> recipe_ids;
    for (const auto& r : recipes) {
        recipe_ids.insert(r["id"]);
        EXPECT_EQ(r["displayed_processing_seconds"], reference["processing"][r["id"].get<std::string>()]["observed_processing_seconds"]);
    }
    EXPECT_EQ(recipe_ids, ref_processing);
    EXPECT_EQ(recipe_ids, coords);
    for (const auto& g : catalog.gather_catalog()["groups"]) {
        for (const auto& n : g["nodes"]) {
            const auto options = catalog.gather_output_options(n);
            const auto& outputs = reference["gather"][n["id"].get<std::string>()]["outputs"];
            ASSERT_GE(options.size(), outputs.size());
            for (std::size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(options[i], outputs[i]);
        }
    }
    EXPECT_EQ(catalog.encyclopedia_rows().size(), 172u);
    EXPECT_EQ(reference["time_policy"]["authority"], "game_observed_user_confirmed");
    for (const char* file : {"gather_catalog.json", "processing_catalog.json", "processing-coordinates.json",
                             "action-paths.json", "life-reference-20260920.json", "combat_catalog.json",
                             "abyss_catalog.json"}) {
        const auto doc = J::parse(fixtures::read_text(catalog.folder() / file));
        EXPECT_NE(doc.value("provenance", "").find("not measured from the game client"), std::string::npos) << file;
    }
}

// The item reference beside the catalogs names the same nodes, recipes and
// items, and its counts are the catalogs' own.
TEST_F(ShippedCatalog, ItemReferenceAgreesWithTheCatalogs) {
    const auto doc = J::parse(fixtures::read_text(catalog.folder() / "gather-item-reference.json"));
    EXPECT_NE(doc.value("provenance", "").find("not measured from the game client"), std::string::npos);
    const auto& reference = catalog.life_reference();
    std::vector<std::string> listed;
    for (auto it = doc["nodes"].begin(); it != doc["nodes"].end(); ++it) listed.push_back(it.key());
    std::vector<std::string> node_ids;
    for (const auto& g : catalog.gather_catalog()["groups"]) {
        for (const auto& n : g["nodes"]) {
            const std::string id = n["id"];
            node_ids.push_back(id);
            ASSERT_TRUE(doc["nodes"].contains(id)) << id;
            EXPECT_EQ(doc["nodes"][id]["name"], n["name"]) << id;
            EXPECT_EQ(doc["nodes"][id]["group"], g["id"]) << id;
            EXPECT_EQ(doc["nodes"][id]["items"], reference["gather"][id]["outputs"]) << id;
        }
    }
    EXPECT_EQ(listed, node_ids) << "catalog order";
    std::size_t recipes = 0;
    for (const auto& r : catalog.processing_catalog()["recipes"]) {
        const std::string id = r["id"];
        ASSERT_TRUE(doc["recipes"].contains(id)) << id;
        EXPECT_EQ(doc["recipes"][id]["name"], r["name"]) << id;
        EXPECT_EQ(doc["recipes"][id]["group"], r["group"]) << id;
        ++recipes;
    }
    EXPECT_EQ(doc["recipes"].size(), recipes);
    EXPECT_EQ(doc["reference_only"].size(), reference["reference_only"].size());
    EXPECT_EQ(doc["counts"], J({{"gather_nodes", node_ids.size()},
                                {"processing_recipes", recipes},
                                {"encyclopedia_rows", catalog.encyclopedia_rows().size()}}));
}

TEST_F(ShippedCatalog, WorkedExampleGroupsDailyItems) {
    const auto groups = catalog.group_gatherable({"사과", "거미줄", "달걀"});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].first, "일상 채집");
    EXPECT_EQ(groups[0].second, (std::vector<std::string>{"달걀", "거미줄", "사과"}));
}

TEST_F(ShippedCatalog, AlteredMedicineNamesAndDungeonMenus) {
    const auto names = catalog.facility_recipe_names("medicine");
    for (const auto& altered : ALTERED_RECIPE_NAMES) EXPECT_TRUE(names.count(altered.work_name)) << altered.work_name;
    for (const auto& r : catalog.processing_catalog()["recipes"]) {
        for (const auto& altered : ALTERED_RECIPE_NAMES) {
            if (r["id"] == altered.recipe_id) {
                EXPECT_FALSE(names.count(r["name"].get<std::string>()));
            }
        }
    }
    const auto& options = catalog.dungeon_options();
    std::vector<std::string> deep, dungeon;
    for (const auto& row : options["deep"]) deep.push_back(row["id"]);
    for (const auto& row : options["dungeon"]) dungeon.push_back(row["id"]);
    EXPECT_EQ(deep, std::vector<std::string>(std::begin(DEEP_MENU_ORDER), std::end(DEEP_MENU_ORDER)));
    EXPECT_EQ(dungeon, std::vector<std::string>(std::begin(DUNGEON_MENU_ORDER), std::end(DUNGEON_MENU_ORDER)));
}

// A small catalog that shows the ordering and fallback rules.
class FixtureCatalog : public ::testing::Test {
protected:
    void SetUp() override {
        write("gather_catalog.json", J{{"groups", {
            {{"id", "mining"}, {"name", "채광"}, {"nodes", {
                {{"id", "ore-a"}, {"name", "Copper  Vein!"}, {"required_level", 1}},
                {{"id", "ore-b"}, {"name", "철 광맥"}, {"required_level", 3}}}}},
            {{"id", "daily"}, {"name", "일상"}, {"nodes", {
                {{"id", "web"}, {"name", "거미줄"}, {"required_level", 1}},
                {{"id", "twin-1"}, {"name", "쌍둥이"}, {"required_level", 1}},
                {{"id", "twin-2"}, {"name", "쌍 둥이"}, {"required_level", 1}}}}},
            {{"id", "fishing"}, {"name", "낚시"}, {"nodes", {
                {{"id", "fishing-lake"}, {"name", "호수"}, {"required_level", 1}},
                {{"id", "fishing-none"}, {"name", "무명 낚시터"}, {"required_level", 1}}}}}}}});
        // ore-a is missing from the reference, so mining's first referenced node (ore-b) comes after daily's.
        write("life-reference-20260920.json", J{
            {"gather", {{"web", {{"outputs", {"거미줄"}}, {"section", "표"}}},
                        {"ore-b", {{"outputs", {"철광석", "돌"}}, {"section", "광석"}}},
                        {"fishing-lake", {{"outputs", {"송어", "장화"}}}}}},
            {"processing", {{"med-2", {{"observed_processing_seconds", 60}}},
                            {"med-1", {{"required_level", 4}, {"materials", {{{"name", "허브"}, {"required", 2}}}},
                                       {"output_per_batch", 3}, {"section", "약"}}}}},
            {"groups", {{"mining", {{"common_outputs", {"돌"}}, {"max_level", 20}, {"tool", "곡괭이"}}},
                        {"daily", {{"common_outputs", J::array()}, {"notes", {"그룹 메모"}}}},
                        {"fishing", {{"common_outputs", {"장화", "해초"}}}},
                        {"processing_wood", {{"notes", {"목공 메모"}}}}}},
            {"reference_only", J::array({J{{"id", "ref-x"}, {"name", "참고"}, {"group", "daily"},
                                           {"reference_only", true},
                                           {"reference", {{"outputs", {"x"}}, {"section", "s"}}}}})}});
        write("processing_catalog.json", J{
            {"groups", {{{"id", "medicine"}, {"name", "약품"}}, {{"id", "wood"}, {"name", "목공"}}}},
            {"recipes", {
                {{"id", "med-1"}, {"name", "포션"}, {"group", "medicine"}, {"required_facility_level", 1},
                 {"output_per_batch", 2}, {"materials", {{{"name", "허브"}, {"required", 3}}}},
                 {"displayed_processing_seconds", 3725}},
                {{"id", "plank"}, {"name", "판자"}, {"group", "wood"}, {"required_facility_level", 2},
                 {"output_per_batch", 1}, {"materials", J::array()}, {"displayed_processing_seconds", 59}},
                {{"id", "medicine-fire"}, {"name", "불꽃 결정"}, {"group", "medicine"}, {"required_facility_level", 1},
                 {"output_per_batch", 1}, {"materials", J::array()}, {"displayed_processing_seconds", 60}},
                {{"id", "med-2"}, {"name", "해독제"}, {"group", "medicine"}, {"required_facility_level", 1},
                 {"output_per_batch", 1}, {"materials", J::array()}, {"displayed_processing_seconds", 60}}}}});
        write("combat_catalog.json", J{
            {"deep", {{{"id", "zzz_deep"}, {"name", "미지"}}, {{"id", "alby_deep"}, {"name", "알비"}},
                      {{"id", "weekly_deep"}, {"name", "주간"}}, {{"id", "peaca_deep"}, {"name", "페카"}}}},
            {"dungeon", {{{"id", "alby"}, {"name", "알비"}, {"difficulties", {"입문"}}, {"sections", {"1"}}},
                         {{"id", "runda"}, {"name", "룬다"}, {"difficulties", {"입문"}}, {"sections", J::array()},
                          {"status", "x_pending"}}}},
            {"hunt", {{{"id", "h"}, {"name", "숲"}}}}});
        write("abyss_catalog.json", J{
            {"difficulties", {{{"name", "입문"}, {"within_current_program_scope", true}},
                              {{"name", "지옥"}, {"within_current_program_scope", false}}}},
            {"dungeons", {{{"id", "a1"}, {"name", "유적"}}}}});
    }
    void write(const std::string& name, const J& doc) { fixtures::write_text(dir / name, doc.dump()); }

    fixtures::TempDir dir;
    Catalog catalog{dir.path()};
};

TEST_F(FixtureCatalog, GroupsFollowReferenceOrderWithUnreferencedNodesLast) {
    const auto groups = catalog.gather_groups();
    std::vector<std::string> order;
    for (const auto& g : groups) order.push_back(g["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"daily", "mining", "fishing"}));
    EXPECT_EQ(groups[1]["nodes"][0]["id"], "ore-b");
    EXPECT_EQ(groups[1]["nodes"][1]["id"], "ore-a");

    const auto by_group = catalog.recipes_by_group();
    std::vector<std::string> group_order, medicine;
    for (auto it = by_group.begin(); it != by_group.end(); ++it) group_order.push_back(it.key());
    for (const auto& r : by_group["medicine"]["recipes"]) medicine.push_back(r["id"]);
    EXPECT_EQ(group_order, (std::vector<std::string>{"medicine", "wood"}));
    EXPECT_EQ(medicine, (std::vector<std::string>{"med-2", "med-1", "medicine-fire"}));
    EXPECT_EQ(by_group["wood"]["name"], "목공");
}

TEST_F(FixtureCatalog, OutputOptionsByIdOrCompactedName) {
    struct Case {
        J node;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{{"id", "ore-b"}}, {"철광석", "돌"}},
        {{{"name", "철광맥"}}, {"철광석", "돌"}},                 // spacing ignored
        {{{"name", "copper-vein"}}, {}},                          // unique match, but no reference entry
        {{{"name", "쌍둥이"}}, {}},                               // two nodes compact to the same name
        {{{"id", "fishing-lake"}}, {"송어", "장화", "해초"}},     // fishing common outputs, duplicates dropped
        {{{"id", "fishing-none"}}, {}},                           // no reference entry: no common outputs
    };
    for (const auto& c : cases) EXPECT_EQ(catalog.gather_output_options(c.node), c.expected) << c.node.dump();
}

TEST_F(FixtureCatalog, GatherableGroupsPutUnknownNamesUnderOther) {
    auto groups = catalog.group_gatherable({"돌", "미지의 돌", "거미줄", "돌"});
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0], (std::pair<std::string, std::vector<std::string>>{"일상", {"거미줄"}}));
    EXPECT_EQ(groups[1], (std::pair<std::string, std::vector<std::string>>{"채광", {"돌"}}));
    EXPECT_EQ(groups[2], (std::pair<std::string, std::vector<std::string>>{"기타", {"미지의 돌"}}));
    groups = catalog.group_gatherable({"거미줄"});
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].first, "일상");
}

TEST_F(FixtureCatalog, FacilityNamesUseInGameNames) {
    EXPECT_EQ(catalog.facility_recipe_names("medicine"),
              (std::set<std::string>{"포션", "해독제", "불꽃의 결정(석양나비)"}));
}

TEST_F(FixtureCatalog, EncyclopediaRowsAndDetails) {
    const auto rows = catalog.encyclopedia_rows();
    ASSERT_EQ(rows.size(), 7u + 1u + 4u);
    EXPECT_EQ(rows[0]["id"], "web");
    EXPECT_EQ(rows[0]["type"], "채집");
    EXPECT_EQ(rows[0]["group"], "일상");
    EXPECT_EQ(rows[3]["id"], "ref-x");  // after daily's nodes
    J fishing;
    for (const auto& r : rows) {
        if (r["id"] == "fishing-none") fishing = r;
    }
    EXPECT_EQ(fishing["reference"]["common_outputs"], J({"장화", "해초"}));

    J web = rows[0];
    EXPECT_EQ(catalog.encyclopedia_detail(web),
              "거미줄 · 일상\n기존 카탈로그 요구 레벨: 1\n산출물: 거미줄\n\n그룹 메모\n\n"
              "출처: 마비노기 모바일 생활 스킬 공개 참고 문서 · 표\n"
              "사용자 제공 캡처 2026-09-20 · 문서 표시 수정일 2026-09-18\n"
              "참고자료는 현재 캐릭터의 해금·재고를 보증하지 않습니다.");
    const std::string source =
        "출처: 마비노기 모바일 생활 스킬 공개 참고 문서 · ";
    const std::string source_end =
        "\n사용자 제공 캡처 2026-09-20 · 문서 표시 수정일 2026-09-18\n참고자료는 현재 캐릭터의 해금·재고를 보증하지 않습니다.";
    const std::pair<const char*, std::string> details[] = {
        {"ref-x", "참고 · 일상\n도감 참고 전용 · 자동화/퀵버튼 이동 미연결\n산출물: x\n\n그룹 메모\n\n" + source + "s" +
                      source_end},
        {"ore-b", "철 광맥 · 채광\n기존 카탈로그 요구 레벨: 3\n자료의 스킬 최대 레벨: 20\n필요 도구: 곡괭이\n"
                  "산출물: 철광석, 돌\n\n\n" + source + "광석" + source_end},
        {"med-1", "포션 · 약품\n기존 카탈로그 시설 레벨: 1\n1회 생산량: 2개\n필요 재료: 허브 × 3\n"
                  "소요시간: 1시간 2분 5초 (게임 관측값 · 사용자 확인)\n참고자료 시설 레벨: 4\n참고자료 재료: 허브 × 2\n"
                  "참고자료 생산량: 3개\n\n\n" + source + "약" + source_end},
    };
    for (const auto& [id, text] : details) {
        J row;
        for (const auto& r : rows) {
            if (r["id"] == id) row = r;
        }
        EXPECT_EQ(catalog.encyclopedia_detail(row), text) << id;
    }
    J plank;
    for (const auto& r : rows) {
        if (r["id"] == "plank") plank = r;
    }
    EXPECT_EQ(catalog.encyclopedia_detail(plank),
              "판자 · 목공\n기존 카탈로그 시설 레벨: 2\n1회 생산량: 1개\n필요 재료: \n"
              "소요시간: 59초 (게임 관측값 · 사용자 확인)\n\n목공 메모\n\n"
              "첨부 표에 직접 대응하는 정보가 없어 기존 게임 관측값만 표시합니다.");
}


TEST(DurationText, SplitsIntoHoursMinutesSeconds) {
    const std::pair<long long, const char*> cases[] = {
        {0, "0초"}, {59, "59초"}, {60, "1분"}, {3600, "1시간"}, {3661, "1시간 1분 1초"}, {3725, "1시간 2분 5초"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(duration_text(seconds), text);
}

TEST_F(FixtureCatalog, DungeonOptionsPerKind) {
    const auto& options = catalog.dungeon_options();
    std::vector<std::string> deep;
    for (const auto& row : options["deep"]) deep.push_back(row["id"]);
    EXPECT_EQ(deep, (std::vector<std::string>{"peaca_deep", "alby_deep", "zzz_deep"}));
    EXPECT_EQ(options["deep"][0]["difficulties"], J({"어려움"}));
    EXPECT_EQ(options["dungeon"][0]["id"], "runda");
    EXPECT_EQ(options["dungeon"][0]["status"], "x_pending");
    EXPECT_EQ(options["abyss"][0]["difficulties"], J({"입문"}));
    EXPECT_EQ(options["abyss"][0]["party"], J({"함께하기", "혼자하기"}));
    EXPECT_EQ(options["vanguard"][0]["id"], "vanguard_breach");
    EXPECT_EQ(options["hunt"][0]["party"], J({"게임 설정 유지"}));
    EXPECT_EQ(options["hunt"][0]["status"], "catalog_hunt_entry");
}

TEST(CatalogFiles, MissingFileFailsTheView) {
    fixtures::TempDir dir;
    Catalog catalog(dir.path());
    EXPECT_THROW(catalog.gather_groups(), std::runtime_error);
    fixtures::write_text(dir / "combat_catalog.json", "{not json");
    EXPECT_THROW(catalog.combat_catalog(), std::runtime_error);
}

}  // namespace
}  // namespace mini_torvek
