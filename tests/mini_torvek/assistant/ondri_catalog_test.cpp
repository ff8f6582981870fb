#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "assistant_fixture.hpp"
#include "base/json.hpp"
#include "mini_torvek/assistant/ondri_catalog.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

class OndriCatalogTest : public ::testing::Test {
protected:
    void SetUp() override { assistant_tests::use_built_resources(); }
};

std::string shipped_version() {
    return base::read_json_file_strict(std::filesystem::path(TORVEK_SOURCE_DIR) / "resources/product-info.json")
        .at("version")
        .get<std::string>();
}

TEST_F(OndriCatalogTest, RowsFollowTheFixedOrderAndOnlyJobKindsAreExecutable) {
    const json rows = feature_catalog();
    ASSERT_EQ(rows.size(), 26u);
    const std::vector<std::string> registration_only = {"field_boss", "quest_general", "acquisition",
                                                        "inventory", "history", "encyclopedia"};
    int executable = 0;
    for (const auto& row : rows) {
        const bool only_registered = std::find(registration_only.begin(), registration_only.end(),
                                               row.at("id").get<std::string>()) != registration_only.end();
        EXPECT_EQ(row.at("executable").get<bool>(), !only_registered) << row.at("id");
        EXPECT_EQ(row.at("kind").is_null(), only_registered) << row.at("id");
        EXPECT_EQ(row.at("status"), only_registered ? FEATURE_STATUS_REGISTRATION : FEATURE_STATUS_EXECUTABLE);
        EXPECT_EQ(row.at("version"), shipped_version());
        EXPECT_FALSE(row.at("game_verified").get<bool>());
        executable += row.at("executable").get<bool>() ? 1 : 0;
    }
    EXPECT_EQ(executable, 20);
    EXPECT_EQ(rows.front().at("id"), "abyss");
    EXPECT_EQ(rows.back().at("id"), "encyclopedia");
    EXPECT_EQ(feature_ids().size(), 26u);
}

TEST_F(OndriCatalogTest, RowsCarryTheirOwnPayloadFieldsNotesAndSources) {
    struct Case {
        const char* id;
        json kind, activity, action;
        const char* name;
        const char* note_start;
        const char* source_start;
    };
    const Case cases[] = {
        {"nightmare_drill", "nightmare_drill", "nightmare_drill", nullptr, "나이트메어 드릴", "입구 Space 1회", "26호 공통 기능"},
        {"field_boss", nullptr, "field_boss", nullptr, "필드 보스", "기존 화면에도", "r2/mini_torvek"},
        {"quick_collect", "quick", nullptr, "collect", "커넥터 퀵 가공 수령", "", "r2/mini_torvek"},
        {"score", "music_action", nullptr, "score", "악보 연주", "", "r2/mini_torvek"},
        {"map_move", "map_move", nullptr, nullptr, "지도 이동", "실제 지도 6개", "map-module-20261010-01"},
        {"history", nullptr, nullptr, nullptr, "수행로그 조회", "조회 화면은 제공하지만", "r2/mini_torvek"},
    };
    for (const auto& c : cases) {
        const json row = feature(c.id);
        EXPECT_EQ(row.at("kind"), c.kind) << c.id;
        EXPECT_EQ(row.at("activity"), c.activity) << c.id;
        EXPECT_EQ(row.at("action"), c.action) << c.id;
        EXPECT_EQ(row.at("name"), c.name) << c.id;
        EXPECT_EQ(row.at("note").get<std::string>().rfind(c.note_start, 0), 0u) << c.id;
        EXPECT_EQ(row.at("source").get<std::string>().rfind(c.source_start, 0), 0u) << c.id;
    }
}

TEST_F(OndriCatalogTest, CallersGetCopiesAndUnknownIdsAreNamed) {
    json rows = feature_catalog();
    rows[0]["executable"] = false;
    EXPECT_TRUE(feature_catalog()[0].at("executable").get<bool>());
    try {
        feature("teleport");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), std::string(MSG_UNKNOWN_FEATURE) + "teleport");
    }
}

TEST_F(OndriCatalogTest, ProposalRefusalsFollowTheirOrder) {
    const std::string spaces_4000 = "  " + std::string(4000, 'a') + "\t ";
    const std::string hangul_4001 = [] {
        std::string s;
        for (int i = 0; i < 4001; ++i) s += "가";
        return s;
    }();
    json thirteen = json::array();
    for (int i = 0; i < 13; ++i) thirteen.push_back("gather");
    struct Case {
        const char* what;
        json value;
        std::string refusal;  // empty: accepted
    };
    const Case cases[] = {
        {"extra member", {{"request", "x"}, {"features", {"gather"}}, {"mode", "run"}}, std::string(MSG_PROPOSAL_MEMBERS)},
        {"not an object", json::array({"gather"}), std::string(MSG_PROPOSAL_MEMBERS)},
        {"blank request", {{"request", " \n\t\u3000"}, {"features", {"gather"}}}, std::string(MSG_REQUEST_LENGTH)},
        {"missing request", {{"features", {"gather"}}}, std::string(MSG_REQUEST_LENGTH)},
        {"number request", {{"request", 5}, {"features", {"gather"}}}, std::string(MSG_REQUEST_LENGTH)},
        {"4001 code points", {{"request", hangul_4001}, {"features", {"gather"}}}, std::string(MSG_REQUEST_LENGTH)},
        {"4000 with spaces", {{"request", spaces_4000}, {"features", {"gather"}}}, ""},
        {"reason 2000", {{"request", "x"}, {"reason", std::string(2000, 'r')}, {"features", {"gather"}}}, ""},
        {"reason 2001", {{"request", "x"}, {"reason", std::string(2001, 'r')}, {"features", {"gather"}}},
         std::string(MSG_REASON_LENGTH)},
        {"reason number", {{"request", "x"}, {"reason", 1}, {"features", {"gather"}}}, std::string(MSG_REASON_LENGTH)},
        {"no features", {{"request", "x"}}, std::string(MSG_FEATURE_COUNT)},
        {"empty features", {{"request", "x"}, {"features", json::array()}}, std::string(MSG_FEATURE_COUNT)},
        {"thirteen", {{"request", "x"}, {"features", thirteen}}, std::string(MSG_FEATURE_COUNT)},
        {"a number among ids", {{"request", "x"}, {"features", {"gather", 5}}}, std::string(MSG_FEATURE_COUNT)},
        {"features as text", {{"request", "x"}, {"features", "gather"}}, std::string(MSG_FEATURE_COUNT)},
        {"unknown id", {{"request", "x"}, {"features", {"gather", "warp", "nope"}}},
         std::string(MSG_UNKNOWN_FEATURE) + "warp"},
        {"registration only", {{"request", "x"}, {"features", {"field_boss"}}}, ""},
    };
    for (const auto& c : cases) {
        try {
            validate_proposal(c.value);
            EXPECT_EQ(c.refusal, "") << c.what;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.refusal) << c.what;
        }
    }
}

TEST_F(OndriCatalogTest, ValidationTrimsRequestKeepsReasonAndDropsRepeatedIds) {
    json twelve = json::array();
    for (int i = 0; i < 12; ++i) twelve.push_back("gather");
    EXPECT_EQ(validate_proposal({{"request", "x"}, {"features", twelve}}).features, std::vector<std::string>{"gather"});
    const auto p = validate_proposal(
        {{"request", "  채집 부탁  "}, {"reason", "  그대로 "}, {"features", {"gather", "fishing", "gather"}}});
    EXPECT_EQ(p.request, "채집 부탁");
    EXPECT_EQ(p.reason, "  그대로 ");
    EXPECT_EQ(p.features, (std::vector<std::string>{"gather", "fishing"}));
}

}  // namespace
}  // namespace mini_torvek
