#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/movement_catalog.hpp"

namespace mini_torvek {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

json small_catalog() {
    return {{"schema", 1},
            {"current_ownership", false},
            {"scope", "test scope"},
            {"destinations",
             {{{"id", "n1"}, {"kind", "npc"}, {"name", "Old Smith"}, {"symbol", "Anvil"}, {"world_data_key", "w2"}},
              {{"id", "m1"}, {"kind", "marker"}, {"name", "은행"}, {"world_data_key", "w1"}, {"category", "시설"}},
              {{"id", "d1"}, {"kind", "deployment"}, {"name", "Gate"}, {"world_data_key", "w1"},
               {"deploy_name", "North"}},
              {{"id", "dup"}, {"kind", "marker"}, {"name", "A"}, {"world_data_key", "w3"}},
              {{"id", "dup"}, {"kind", "marker"}, {"name", "B"}, {"world_data_key", "w3"}}}},
            {"npcs", {{{"npc_id", "x"}}, {{"npc_id", "y"}}, {{"npc_id", "z"}}}},
            {"game_spaces", {{{"world_data_key", "w1"}, {"name", "One"}}}}};
}

class MovementCatalogTest : public ::testing::Test {
protected:
    fs::path file() const { return dir.path() / "movement-catalog.json"; }
    void write(const json& doc) { fixtures::write_text(file(), doc.dump()); }
    std::vector<std::string> ids(const json& answer) {
        std::vector<std::string> out;
        for (const auto& row : answer["rows"]) out.push_back(row["id"]);
        return out;
    }
    fixtures::TempDir dir;
};

TEST_F(MovementCatalogTest, FiltersKeepFileOrderAndSearchSpansJoinedMembers) {
    write(small_catalog());
    MovementCatalog catalog(file());
    const json all = catalog.query_catalog(json::object());
    EXPECT_EQ(all["total"], 5);
    EXPECT_EQ(all["offset"], 0);
    EXPECT_EQ(ids(all), (std::vector<std::string>{"n1", "m1", "d1", "dup", "dup"}));
    EXPECT_EQ(all["worlds"], json({"w1", "w2", "w3"}));
    EXPECT_EQ(all["scope"], "test scope");
    EXPECT_EQ(all["current_selectable"], false);
    EXPECT_EQ(all["all_npc_definitions"], 3);
    EXPECT_EQ(all["note"], "정적 배치 도감입니다. 실제 이동 가능 여부/좌표는 현재 게임 지도에서 확인합니다.");

    struct Case {
        json request;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{{"kind", "marker"}}, {"m1", "dup", "dup"}},
        {{{"world", "w1"}}, {"m1", "d1"}},
        {{{"kind", "marker"}, {"world", "w1"}}, {"m1"}},
        // The end of the name, the joining space and the start of the symbol.
        {{{"search", "  SMITH AN "}}, {"n1"}},
        {{{"search", "시설"}}, {"m1"}},
        {{{"search", "north"}}, {"d1"}},
        {{{"search", "nothing"}}, {}},
    };
    for (const auto& c : cases) {
        const json answer = catalog.query_catalog(c.request);
        EXPECT_EQ(ids(answer), c.expected) << c.request;
        EXPECT_EQ(answer["total"], c.expected.size()) << c.request;
        // The worlds list always covers every destination.
        EXPECT_EQ(answer["worlds"].size(), 3u);
    }
}

TEST_F(MovementCatalogTest, PagingAndRefusals) {
    write(small_catalog());
    MovementCatalog catalog(file());
    json page = catalog.query_catalog({{"offset", 1}, {"limit", 2}});
    EXPECT_EQ(ids(page), (std::vector<std::string>{"m1", "d1"}));
    page = catalog.query_catalog({{"offset", 9}});
    EXPECT_TRUE(page["rows"].empty());
    EXPECT_EQ(page["total"], 5);
    EXPECT_EQ(page["offset"], 9);
    EXPECT_EQ(catalog.query_catalog({{"limit", 1000}})["rows"].size(), 5u);

    const std::pair<json, const char*> refused[] = {
        {{{"kind", "shop"}}, "지도 분류 오류"},
        {{{"kind", 1}}, "지도 분류 오류"},
        {{{"world", 3}}, "지도 검색 조건 오류"},
        {{{"search", nullptr}}, "지도 검색 조건 오류"},
        {{{"search", std::string(201, 'a')}}, "지도 검색 조건 오류"},
        {{{"limit", 0}}, "지도 페이지 조건 오류"},
        {{{"limit", 1001}}, "지도 페이지 조건 오류"},
        {{{"limit", 2.0}}, "지도 페이지 조건 오류"},
        {{{"offset", -1}}, "지도 페이지 조건 오류"},
        {{{"offset", true}}, "지도 페이지 조건 오류"},
    };
    for (const auto& [request, message] : refused) {
        try {
            catalog.query_catalog(request);
            ADD_FAILURE() << request;
        } catch (const MiniError& e) {
            EXPECT_STREQ(e.what(), message) << request;
        }
    }
    // 200 characters of Hangul are within the limit.
    std::string hangul;
    for (int i = 0; i < 200; ++i) hangul += "가";
    EXPECT_NO_THROW(catalog.query_catalog({{"search", hangul}}));
}

TEST_F(MovementCatalogTest, DestinationByIdIsACopyAndNeedsExactlyOneMatch) {
    write(small_catalog());
    MovementCatalog catalog(file());
    json row = catalog.destination("m1");
    EXPECT_EQ(row["name"], "은행");
    row["name"] = "changed";
    EXPECT_EQ(catalog.destination("m1")["name"], "은행");
    const std::pair<json, const char*> refused[] = {
        {"", "지도 목적지를 선택해 주세요."},
        {7, "지도 목적지를 선택해 주세요."},
        {"missing", "지도 목적지 정의를 찾지 못했습니다."},
        {"dup", "지도 목적지 정의를 찾지 못했습니다."},
    };
    for (const auto& [key, message] : refused) {
        try {
            catalog.destination(key);
            ADD_FAILURE() << key;
        } catch (const MiniError& e) {
            EXPECT_STREQ(e.what(), message) << key;
        }
    }
}

TEST_F(MovementCatalogTest, BadFileFailsEveryCallUntilItLoadsThenStaysLoaded) {
    MovementCatalog catalog(file());
    EXPECT_THROW(catalog.load_catalog(), MiniError);  // missing
    for (auto change : {std::pair<const char*, json>{"schema", 2}, {"current_ownership", true}, {"destinations", 1}}) {
        json doc = small_catalog();
        doc[change.first] = change.second;
        write(doc);
        try {
            catalog.query_catalog(json::object());
            ADD_FAILURE() << change.first;
        } catch (const MiniError& e) {
            EXPECT_STREQ(e.what(), "지도 도감 형식 오류");
        }
    }
    fixtures::write_text(file(), R"({"schema": 1, "schema": 1})");
    EXPECT_THROW(catalog.destination("m1"), MiniError);
    write(small_catalog());
    EXPECT_EQ(catalog.destination("m1")["id"], "m1");
    fs::remove(file());
    EXPECT_EQ(catalog.query_catalog(json::object())["total"], 5);
}

TEST(ShippedMovementCatalog, LoadsAndIsSelfConsistent) {
    MovementCatalog catalog(fs::path(TORVEK_SOURCE_DIR) / "resources" / "movement-catalog.json");
    const json& doc = catalog.load_catalog();
    EXPECT_NE(doc.value("provenance", "").find("not measured from the game client"), std::string::npos);
    std::set<std::string> spaces, ids, destination_spaces;
    std::set<json> npc_ids;
    // An NPC id is the game's sheet id: the map reader reports it as an
    // unsigned 32-bit number, and a goal matches a marker only on an equal one.
    const auto sheet_id = [](const json& v) {
        return v.is_number_integer() && v.get<std::int64_t>() > 0 && v.get<std::int64_t>() <= 0xFFFFFFFF;
    };
    for (const auto& s : doc["game_spaces"]) spaces.insert(s["world_data_key"]);
    for (const auto& n : doc["npcs"]) {
        EXPECT_TRUE(sheet_id(n["npc_id"])) << n["npc_id"];
        EXPECT_TRUE(npc_ids.insert(n["npc_id"]).second) << n["npc_id"];
    }
    for (const auto& row : doc["destinations"]) {
        EXPECT_TRUE(ids.insert(row["id"]).second) << row["id"];
        EXPECT_TRUE(spaces.count(row["world_data_key"])) << row["id"];
        destination_spaces.insert(row["world_data_key"].get<std::string>());
        if (row["kind"] == "npc") {
            EXPECT_TRUE(sheet_id(row["npc_id"])) << row["id"];
            EXPECT_TRUE(npc_ids.count(row["npc_id"])) << row["id"];
        }
        EXPECT_EQ(catalog.destination(row["id"]), row);
    }
    // The catalog's world filter offers exactly the spaces that hold a
    // destination; the other spaces only name regions of the game's map.
    std::set<std::string> worlds;
    const json page = catalog.query_catalog(json::object());
    for (const auto& w : page["worlds"]) worlds.insert(w.get<std::string>());
    EXPECT_EQ(worlds, destination_spaces);
}

}  // namespace
}  // namespace mini_torvek
