// The processing supply planner: which lower recipes run first, which raw
// materials are gathered, what cannot be supplied, over a small catalog that
// shows each decision, and over the shipped catalog and rules as shipped.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/life/multi_processing_plan.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/processing_recipe.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

json recipe(const std::string& id, const std::string& name, json materials, int per_batch = 1) {
    json rows = json::array();
    for (const auto& [material, required] : materials.items()) rows.push_back({{"name", material}, {"required", required}});
    return {{"id", id},       {"name", name},          {"group", "metal"}, {"required_facility_level", 1},
            {"materials", rows}, {"output_per_batch", per_batch}, {"displayed_processing_seconds", 60}};
}

json item(const std::string& name, std::int64_t count, const char* location = "inventory", bool locked = false,
          json category = "Ingredient") {
    return {{"DisplayName", name}, {"Category", category}, {"Count", count}, {"Location", location}, {"IsLocked", locked}};
}

json with(json row, const char* key, json value) {
    row[key] = std::move(value);
    return row;
}

// A catalog written for the test; the shipped one is put back afterwards.
class PlanCatalog : public ::testing::Test {
protected:
    void SetUp() override {
        const json recipes = json::array({
            recipe("T", "완성품", {{"A", 2}, {"B", 1}}),
            recipe("RA", "A", {{"R", 3}}, 2),
            // Two producers of C: the first makes 1 from one D, the second 5 from one E.
            recipe("C1", "C", {{"D", 1}}),
            recipe("C2", "C", {{"E", 1}}, 5),
            recipe("UC", "C 사용품", {{"C", 4}}),
            // A producer of F that needs F itself, H made of F, and G that
            // nothing supplies.
            recipe("FF", "F", {{"F", 1}}),
            recipe("HF", "H", {{"F", 1}}),
            recipe("UF", "F 사용품", {{"F", 1}, {"G", 1500}, {"H", 1}}),
            recipe("US", "진액 사용품", {{"B", 1}, {"나무 진액", 1}}),
        });
        fixtures::write_text(dir_ / "processing_catalog.json",
                             json{{"provenance", "test"}, {"groups", json::array()}, {"recipes", recipes}}.dump());
        use_catalog_folder(dir_.path());
        rules_ = fixtures::rule_snapshot(json{{"processing.supply.sources",
                                               {{"gather_nodes", {{"R", "node-r"}, {"B", "node-b"}, {"D", "node-d"},
                                                                  {"E", "node-e"}, {"나무 진액", "node-sap"}}},
                                                {"recipe_candidates",
                                                 {{"A", {"RA"}}, {"C", {"C1", "C2"}}, {"F", {"FF"}}, {"H", {"HF"}}}}}}});
    }
    void TearDown() override { use_catalog_folder(fixtures::shipped_resources()); }

    json row(const std::string& id) {
        for (const auto& r : shared_catalog().processing_catalog().at("recipes")) {
            if (r.value("id", "") == id) return json::parse(r.dump());
        }
        return nullptr;
    }
    json plan(const std::string& id, const json& stock, const json& jobs) {
        return plan_recipe_supply(*rules_, ProcessingRecipe::read(row(id)), stock, jobs);
    }

    fixtures::TempDir dir_;
    RuleSnapshotPtr rules_;
};

TEST_F(PlanCatalog, TheWorkedExample) {
    const json p = plan("T", json::array({item("A", 1), item("R", 4)}), 3);
    EXPECT_EQ(p["stages"], json::parse(R"([{"recipe_id":"RA","jobs":3,"role":"intermediate"},
                                           {"recipe_id":"T","jobs":3,"role":"target"}])"));
    EXPECT_EQ(p["gathers"], json::parse(R"([{"node_id":"node-r","item":"R","quantity":5},
                                            {"node_id":"node-b","item":"B","quantity":3}])"));
    EXPECT_EQ(p["blocked"], json::array());
    EXPECT_EQ(p["requirements"], (json{{"A", 6}, {"R", 9}, {"B", 3}}));
    EXPECT_EQ(p["target_jobs"], 3);
}

TEST_F(PlanCatalog, ProducerChoiceAndWhatCannotBeSupplied) {
    // RA can make nothing but A has no gathering node: produced anyway, so
    // the shortage moves down to R.
    json p = plan("T", json::array(), 1);
    EXPECT_EQ(p["stages"][0]["recipe_id"], "RA");
    EXPECT_EQ(p["gathers"][0], (json{{"node_id", "node-r"}, {"item", "R"}, {"quantity", 3}}));

    // C1 could make 2 from stock, C2 all 4: the second is chosen.
    p = plan("UC", json::array({item("D", 2), item("E", 1)}), 1);
    EXPECT_EQ(p["stages"][0], (json{{"recipe_id", "C2"}, {"jobs", 1}, {"role", "intermediate"}}));
    EXPECT_EQ(p["gathers"], json::array());
    // Neither can make anything and C has no node: the first listed is produced.
    p = plan("UC", json::array(), 1);
    EXPECT_EQ(p["stages"][0], (json{{"recipe_id", "C1"}, {"jobs", 4}, {"role", "intermediate"}}));
    EXPECT_EQ(p["gathers"][0], (json{{"node_id", "node-d"}, {"item", "D"}, {"quantity", 4}}));

    // F's only producer needs F (never planned inside its own supply); G has
    // no source at all. F is short twice (directly and inside H): one text.
    p = plan("UF", json::array(), 2);
    EXPECT_EQ(p["blocked"], json::array({"F · 순환 참조 또는 공급 설정 확인 필요",
                                         "G 3,000개 부족 · 등록된 채집·가공 공급원 없음 · 직접 준비 필요"}));

    // "나무 진액" is gathered first although B's shortage came first.
    p = plan("US", json::array(), 1);
    EXPECT_EQ(p["gathers"][0], (json{{"node_id", "node-sap"}, {"item", "나무 진액"}, {"quantity", 1}}));
    EXPECT_EQ(p["gathers"][1]["item"], "B");

    p = plan("T", json::array({item("A", 1)}), 0);
    EXPECT_EQ(p["stages"], json::array());
    EXPECT_EQ(p["gathers"], json::array());
    EXPECT_EQ(p["blocked"], json::array());
}

TEST_F(PlanCatalog, StockCountsOnlyUnlockedUnitsOfKnownItems) {
    EXPECT_EQ(inventory_counts(json::array({item("A", 3), item("A", 4, "character_storage"), item("A", 5, "account_storage"),
                                            item("A", 100, "inventory", true), item("R", 7, "inventory", true),
                                            item("모르는 물건", 9), {{"DisplayName", "모르는 물건"}}})),
              (std::map<std::string, std::int64_t>{{"A", 12}}));
    // A locked stack covers nothing: the shortage is gathered.
    const json p = plan("T", json::array({item("B", 5, "inventory", true)}), 1);
    EXPECT_EQ(p["gathers"][1], (json{{"node_id", "node-b"}, {"item", "B"}, {"quantity", 1}}));

    const struct {
        json stock;
        std::string message;
    } refused[] = {
        {json::object(), "가공 재고는 공식 전체 아이템 목록이 필요합니다."},
        {json::array({1}), "가공 재고 항목 형식이 올바르지 않습니다."},
        {json::array({{{"DisplayName", ""}}}), "가공 재고의 품목명 형식이 올바르지 않습니다."},
        {json::array({item("A", 1, "mailbox")}), "가공 재료의 보관 위치 미확인: A"},
        {json::array({item("A", -1)}), "재료 수량 A: 0~1,000,000,000,000 사이의 정수가 필요합니다."},
        {json::array({item("A", 1'000'000'000'001)}), "재료 수량 A: 0~1,000,000,000,000 사이의 정수가 필요합니다."},
        {json::array({with(item("A", 1), "Count", true)}), "재료 수량 A: 0~1,000,000,000,000 사이의 정수가 필요합니다."},
        {json::array({item("A", 600'000'000'000), item("A", 600'000'000'000, "account_storage")}),
         "재료 합계 A: 0~1,000,000,000,000 사이의 정수가 필요합니다."},
        {json::array({with(item("A", 1), "IsLocked", 0)}), "가공 재료의 잠금 여부 미확인: A"},
        {json::array({item("A", 1, "inventory", false, 3)}), "가공 재료 분류 미확인: A"},
        {json::array({item("A", 1), item("A", 1, "inventory", true, "Ingot")}), "같은 이름의 서로 다른 품목 분류가 있습니다: A"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(fixtures::error_text([&] { inventory_counts(c.stock); }), c.message) << c.stock;
    }
}

TEST_F(PlanCatalog, RefusalsBeforeAnyPlan) {
    json changed = row("T");
    changed["materials"][0]["required"] = 1;
    EXPECT_EQ(fixtures::error_text([&] { plan_recipe_supply(*rules_, ProcessingRecipe::read(changed), json::array(), 1); }), "가공 수급 목표 자료 불일치");
    EXPECT_EQ(fixtures::error_text([&] { plan("T", json::array(), 1'000'000); }),
              "수급 준비 작업 수: 0~999,999 사이의 정수가 필요합니다.");
    EXPECT_EQ(fixtures::error_text([&] { plan("T", json::array(), true); }), "수급 준비 작업 수: 0~999,999 사이의 정수가 필요합니다.");
    for (const json& sources : {json::array(), json{{"gather_nodes", json::object()}}, json{{"recipe_candidates", json::object()}}}) {
        const RuleSnapshotPtr rules = fixtures::rule_snapshot(json{{"processing.supply.sources", sources}});
        EXPECT_EQ(fixtures::error_text([&] { plan_recipe_supply(*rules, ProcessingRecipe::read(row("T")), json::array(), 1); }),
                  "외부 가공 수급 규칙 확인 필요")
            << sources;
    }
    EXPECT_EQ(fixtures::error_text([&] { output_name(ProcessingRecipe{.id = "T"}); }), "가공 산출 품목명 미확인");
    EXPECT_EQ(fixtures::error_text([&] { output_per_batch(ProcessingRecipe::of(json::array())); }), "가공 산출 수량 미확인");
    EXPECT_EQ(fixtures::error_text([&] { output_per_batch(ProcessingRecipe{.output_per_batch = 100'000}); }),
              "관측 산출 수량: 1~99,999 사이의 정수가 필요합니다.");
    EXPECT_EQ(output_name(ProcessingRecipe{.id = "metal-iron-specific", .name = "특수 철괴 제련"}), "철괴");
}

// Every shipped recipe can be planned from an empty bag under the shipped
// rules: each raw material has a gathering node that yields it, and every
// intermediate a producer.
TEST(ShippedSupply, EveryRecipePlansFromTheGatheringNodes) {
    use_catalog_folder(fixtures::shipped_resources());
    const RuleSnapshotPtr rules = fixtures::shipped_rules();
    std::map<std::string, std::set<std::string>> yields;
    for (const auto& [node, entry] : shared_catalog().life_reference().at("gather").items()) {
        for (const auto& output : entry.at("outputs")) yields[node].insert(output.get<std::string>());
    }
    int recipes = 0, with_stages = 0;
    for (const auto& r : shared_catalog().processing_catalog().at("recipes")) {
        const json target = json::parse(r.dump());
        const json p = plan_recipe_supply(*rules, ProcessingRecipe::read(target), json::array(), 2);
        ++recipes;
        EXPECT_EQ(p["blocked"], json::array()) << target["id"];
        EXPECT_FALSE(p["gathers"].empty()) << target["id"];
        for (const json& g : p["gathers"]) {
            EXPECT_TRUE(yields[g["node_id"].get<std::string>()].count(g["item"].get<std::string>())) << g;
        }
        with_stages += p["stages"].size() > 1;
    }
    EXPECT_EQ(recipes, static_cast<int>(shared_catalog().processing_catalog().at("recipes").size()));
    EXPECT_GT(with_stages, 0);
    // The three-level tree: the 9th ingot needs the 5th, which needs iron ingots.
    json ninth;
    for (const auto& r : shared_catalog().processing_catalog().at("recipes")) {
        if (r.value("id", "") == "metal-09") ninth = json::parse(r.dump());
    }
    const json p = plan_recipe_supply(*rules, ProcessingRecipe::read(ninth), json::array({item("석탄 원석", 100), item("철 원석", 100)}), 1);
    std::vector<std::string> order;
    for (const json& s : p["stages"]) order.push_back(s["recipe_id"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"metal-iron-specific", "metal-05", "metal-09"}));
}

}  // namespace
}  // namespace mini_torvek::life
