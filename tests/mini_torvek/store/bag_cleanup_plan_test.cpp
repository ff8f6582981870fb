#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/bag_cleanup_plan.hpp"

namespace mini_torvek {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

json cleanup(json name, json keep = 0, json category = "Ingredient") {
    return {{"kind", "bag_cleanup"}, {"name", std::move(name)}, {"category", std::move(category)}, {"keep", std::move(keep)}};
}

std::string repeat(const std::string& unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

TEST(BagCleanupDefinition, NamesCountUtf16UnitsAndRefuseControls) {
    const std::string name_message = "정리할 재료 이름은 게임 검색 한도인 UTF-16 1~50자여야 합니다.";
    struct Case {
        std::string name;
        bool accepted;
    };
    const Case cases[] = {
        {repeat("가", 50), true},
        {repeat("가", 51), false},
        {repeat("가", 48) + "😀", true},   // a character outside the BMP counts as two units
        {repeat("가", 49) + "😀", false},
        {"가\t나", false},
        {"가\x7F", false},
        {"   ", false},
        {"", false},
        {std::string("\xED\xA0\x80", 3), false},  // an encoded surrogate is not text
        {" 달걀 ", true},
    };
    for (const auto& c : cases) {
        const std::string got = fixtures::error_text<MiniError>([&] { normalize_cleanup(cleanup(c.name)); });
        EXPECT_EQ(got, c.accepted ? fixtures::NOTHING_THROWN : name_message) << c.name;
    }
    // A name with surrounding blanks is kept with them.
    EXPECT_EQ(normalize_cleanup(cleanup(" 달걀 ")).first["name"], " 달걀 ");
    EXPECT_EQ(fixtures::error_text<MiniError>([] { normalize_cleanup(json::array()); }), "가방정리 조건 형식 오류");
    EXPECT_EQ(fixtures::error_text<MiniError>([] { normalize_cleanup({{"kind", "gather"}, {"node_id", "x"}}); }), "가방정리 조건 형식 오류");
    EXPECT_EQ(fixtures::error_text<MiniError>([] { normalize_cleanup(cleanup("달걀", 1, "Equipment")); }),
              "가방정리는 재료 분류만 사용할 수 있습니다.");
}

TEST(BagCleanupDefinition, KeepRangeAndLabel) {
    const std::string keep_message = "보존 수량은 0~2,147,483,647 정수로 입력해 주세요.";
    const std::pair<json, bool> cases[] = {
        {0, true}, {2147483647LL, true}, {-1, false}, {2147483648LL, false}, {true, false}, {1.0, false}, {"5", false},
        {nullptr, false},
    };
    for (const auto& c : cases) {
        const json& keep = c.first;  // not a structured binding, which clang 14 cannot capture
        EXPECT_EQ(fixtures::error_text<MiniError>([&] { normalize_cleanup(cleanup("달걀", keep)); }), c.second ? fixtures::NOTHING_THROWN : keep_message)
            << keep;
    }
    const auto [params, label] = normalize_cleanup(
        {{"kind", "bag_cleanup"}, {"name", "달걀"}, {"category", "Ingredient"}, {"keep", 1234567}, {"extra", 1}});
    EXPECT_EQ(params, json({{"kind", "bag_cleanup"}, {"name", "달걀"}, {"category", "Ingredient"}, {"keep", 1234567}}));
    EXPECT_EQ(label, "가방정리 · 달걀 · 1,234,567개 보존");
    EXPECT_EQ(normalize_cleanup(cleanup("달걀", 0)).second, "가방정리 · 달걀 · 0개 보존");
}

class MaterialRules : public ::testing::Test {
protected:
    fs::path file() const { return dir.path() / "bag-cleanup-materials.json"; }
    void write(const json& materials) { fixtures::write_text(file(), json({{"schema", 1}, {"materials", materials}}).dump()); }
    std::string rule_message(const std::string& name) {
        return fixtures::error_text<MiniError>([&] { item_rule(name, file()); });
    }
    fixtures::TempDir dir;
};

TEST_F(MaterialRules, RulesNeedAnActionAndAUsableDetailButtonPath) {
    write({{"sell", {{"action", "sell"}, {"warning", false}, {"detail_roles", {"Lock", "Sell", "Alchemy"}}}},
           {"discard", {{"action", "discard"}, {"warning", true}, {"detail_roles", {"Lock", "Discard"}}}},
           {"none", {{"action", "unavailable"}, {"warning", false}}},
           {"both", {{"action", "sell"}, {"warning", false}, {"detail_roles", {"Lock", "Sell", "Discard"}}}},
           {"no-lock", {{"action", "sell"}, {"warning", false}, {"detail_roles", {"Sell", "Lock"}}}},
           {"twice", {{"action", "sell"}, {"warning", false}, {"detail_roles", {"Lock", "Sell", "Sell"}}}},
           {"unknown-role", {{"action", "sell"}, {"warning", false}, {"detail_roles", {"Lock", "Sell", "Fly"}}}},
           {"sell-without-sell", {{"action", "sell"}, {"warning", false}, {"detail_roles", {"Lock", "Discard"}}}},
           {"no-roles", {{"action", "discard"}, {"warning", false}}},
           {"bad-action", {{"action", "burn"}, {"warning", false}}},
           {"bad-warning", {{"action", "unavailable"}, {"warning", 1}}},
           {"not-object", "sell"}});
    EXPECT_EQ(item_rule("sell", file())["detail_roles"][2], "Alchemy");
    EXPECT_EQ(item_rule("discard", file())["warning"], true);
    EXPECT_EQ(item_rule("none", file())["action"], "unavailable");
    for (const char* name : {"both", "no-lock", "twice", "unknown-role", "sell-without-sell", "no-roles"}) {
        EXPECT_EQ(rule_message(name), std::string(name) + " · 준비된 상세 버튼 경로가 없습니다. 재료 규칙을 갱신해 주세요.");
    }
    for (const char* name : {"bad-action", "bad-warning", "not-object", "missing"}) {
        EXPECT_EQ(rule_message(name), std::string(name) + " · 이 재료의 판매/버리기 원본 규칙이 없습니다. 규칙을 갱신해 주세요.");
    }
}

TEST_F(MaterialRules, BadFilesAreReportedAndAChangedFileIsReadAgain) {
    const std::string unreadable =
        "가방정리 재료 원본 규칙 파일을 읽지 못했습니다. bag-cleanup-materials.json을 포함한 업데이트를 적용해 주세요.";
    const std::string format = "가방정리 재료 원본 규칙 형식을 확인해 주세요.";
    EXPECT_EQ(rule_message("a"), unreadable);
    const std::pair<std::string, std::string> files[] = {
        {"{", unreadable},
        {"\xff\xfe{}", unreadable},
        {R"({"schema": 1, "materials": {}, "materials": {}})", unreadable},
        {R"([1])", format},
        {R"({"schema": 2, "materials": {}})", format},
        {R"({"schema": true, "materials": {}})", format},
        {R"({"schema": 1, "materials": []})", format},
    };
    for (const auto& [text, message] : files) {
        fixtures::write_text(file(), text);
        EXPECT_EQ(rule_message("a"), message) << text;
    }
    write({{"a", {{"action", "unavailable"}, {"warning", false}}}});
    EXPECT_EQ(item_rule("a", file())["action"], "unavailable");
    // A changed file (another size) is read again at the next lookup.
    write({{"a", {{"action", "sell"}, {"warning", false}, {"detail_roles", {"Lock", "Sell"}}}}});
    EXPECT_EQ(item_rule("a", file())["action"], "sell");
    // An unchanged file (same size and time) is not parsed again.
    const auto stamp = fs::last_write_time(file());
    fixtures::write_text(file(), json({{"schema", 1}, {"materials", {{"a", {{"action", "sell"}, {"warning", false}, {"detail_roles", {"Lock", "Sale"}}}}}}}).dump());
    fs::last_write_time(file(), stamp);
    EXPECT_EQ(item_rule("a", file())["detail_roles"], json({"Lock", "Sell"}));
    // The rule is a copy: changing it leaves the next lookup alone.
    json rule = item_rule("a", file());
    rule["action"] = "discard";
    EXPECT_EQ(item_rule("a", file())["action"], "sell");
}

TEST(MaterialStock, AggregatesByMaterialAndLocation) {
    const json rows = {
        {{"DisplayName", "사과"}, {"Category", "Ingredient"}, {"Count", 5}, {"Location", "inventory"}, {"IsLocked", false}},
        {{"DisplayName", "사과"}, {"Category", "Ingredient"}, {"Count", 3}, {"Location", "inventory"}, {"IsLocked", true}},
        {{"DisplayName", "사과"}, {"Category", "Ingredient"}, {"Count", 7}, {"Location", "character_storage"}, {"IsLocked", true}},
        {{"DisplayName", "Apple"}, {"Category", "Ingredient"}, {"Count", 2}, {"Location", "account_storage"}, {"IsLocked", false}},
        {{"DisplayName", "검"}, {"Category", "Equipment"}},  // not a material: skipped without checks
        {{"Category", "Weapon"}, {"Count", "many"}},
    };
    const json stock = material_rows(rows);
    ASSERT_EQ(stock.size(), 2u);
    // Code point order puts Latin before Hangul.
    EXPECT_EQ(stock[0], json({{"name", "Apple"}, {"category", "Ingredient"}, {"inventory", 0}, {"character_storage", 0},
                              {"account_storage", 2}, {"total", 2}, {"inventory_locked", 0}}));
    EXPECT_EQ(stock[1], json({{"name", "사과"}, {"category", "Ingredient"}, {"inventory", 8}, {"character_storage", 7},
                              {"account_storage", 0}, {"total", 15}, {"inventory_locked", 3}}));
    EXPECT_EQ(material_rows(rows, "  APP ").size(), 1u);
    EXPECT_TRUE(material_rows(rows, "없는 재료").empty());
    EXPECT_EQ(material_rows(rows, std::string(512, 'a')).size(), 0u);
}

TEST(MaterialStock, Refusals) {
    const json good = {{"DisplayName", "사과"}, {"Category", "Ingredient"}, {"Count", 1}, {"Location", "inventory"},
                       {"IsLocked", false}};
    const std::string row_message = "재료 재고의 이름·위치·수량·잠금 정보를 확인하지 못했습니다.";
    EXPECT_EQ(fixtures::error_text<MiniError>([] { material_rows(json::array(), std::string(513, 'a')); }), "검색어는 512자 이내로 입력해 주세요.");
    EXPECT_EQ(fixtures::error_text<MiniError>([] { material_rows(json::array(), 3); }), "검색어는 512자 이내로 입력해 주세요.");
    EXPECT_EQ(fixtures::error_text<MiniError>([] { material_rows(json::object()); }), "재고 목록 형식 오류");
    EXPECT_EQ(fixtures::error_text<MiniError>([&] { material_rows(json::array({good, 1})); }), "재고 행 형식 오류");
    const std::pair<const char*, json> broken[] = {
        {"DisplayName", " "}, {"DisplayName", 3},   {"Count", -1},   {"Count", true},
        {"Count", 1.5},       {"Location", "bank"}, {"IsLocked", 0},
    };
    for (const auto& [key, value] : broken) {
        json row = good;
        row[key] = value;
        EXPECT_EQ(fixtures::error_text<MiniError>([&] { material_rows(json::array({good, row})); }), row_message) << key << value;
    }
}

TEST(ShippedMaterialRules, EveryRuleIsUsable) {
    const fs::path file = fs::path(TORVEK_SOURCE_DIR) / "resources" / "bag-cleanup-materials.json";
    const json doc = json::parse(fixtures::read_text(file));
    EXPECT_NE(doc.value("provenance", "").find("not measured from the game client"), std::string::npos);
    ASSERT_FALSE(doc["materials"].empty());
    for (auto it = doc["materials"].begin(); it != doc["materials"].end(); ++it) {
        EXPECT_EQ(item_rule(it.key(), file), it.value()) << it.key();
        EXPECT_NO_THROW(normalize_cleanup(cleanup(it.key()))) << it.key();
    }
}

}  // namespace
}  // namespace mini_torvek
