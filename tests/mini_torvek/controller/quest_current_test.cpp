// The current HUD quest list: the tool's answer checked, the list bound to
// the verified character, tokens issued and kept, and every way a refresh,
// a publication or a selection is refused.
#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/quest_catalog.hpp"
#include "mini_torvek/controller/quest_current.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/connector.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;

json objective(const char* text, int count = 0, int goal = 1) {
    return {{"Description", text}, {"IsCompleted", false}, {"Count", count}, {"Goal", goal}};
}

json hud_row(const char* title, const char* source, json objectives) {
    return {{"QuestTitle", title}, {"Source", source}, {"Objectives", std::move(objectives)}};
}

json verified(const char* id, const char* name = "루나") {
    return {{"status", "verified"}, {"identity", {{"character_id", id}, {"name", name}}}};
}

QuestCatalog letters() {
    return QuestCatalog({{"schema", 1},
                         {"current_ownership", false},
                         {"display_names", {{"npc", {{"Nora", "노라"}}}}},
                         {"quests", json::array({{{"id", 501},
                                                  {"title", "편지"},
                                                  {"name", "Letter"},
                                                  {"type", "Side"},
                                                  {"steps", json::array({{{"id", 1},
                                                                          {"title", ""},
                                                                          {"objectives", json::array({{{"text", "%npc,Nora%와 대화"},
                                                                                                       {"kind", "talk"}}})}}})}}})}});
}

TEST(CurrentQuestsParsing, TheToolsAnswerIsCheckedRowByRow) {
    const json good = hud_row("편지", "main", json::array({objective("전달하기")}));
    EXPECT_EQ(parse_quests_response(json::array({good})), json::array({good}));
    EXPECT_EQ(parse_quests_response({{"quests", json::array({good})}}), json::array({good}));
    json counted_true = good;
    counted_true["Objectives"][0]["Count"] = true;
    json no_source = good;
    no_source.erase("Source");
    json blank_title = good;
    blank_title["QuestTitle"] = "  ";
    const std::vector<std::pair<json, std::string_view>> refusals = {
        {{{"quests", "목록 아님"}}, MSG_QUESTS_ANSWER},
        {json::array({no_source}), MSG_QUESTS_ROW},
        {json::array({blank_title}), MSG_QUESTS_ROW},
        {json::array({counted_true}), MSG_QUESTS_OBJECTIVE},
    };
    for (const auto& refusal : refusals) {
        const json& answer = refusal.first;
        EXPECT_EQ(error_text<ObservationUnavailable>([&] { parse_quests_response(answer); }), refusal.second) << answer;
    }
}

TEST(CurrentQuestsParsing, IdentityKeysAndRowSignatures) {
    EXPECT_EQ(quest_identity_key(verified("123")), "123");
    EXPECT_EQ(quest_identity_key({{"status", "verified"},
                                  {"identity", {{"character_id", "0100000000000000"}, {"character_id_encoding", "little_endian_hex"}}}}),
              "1");
    EXPECT_FALSE(quest_identity_key({{"status", "pending"}, {"identity", {{"character_id", "123"}}}}));
    EXPECT_FALSE(quest_identity_key(verified("0")));
    EXPECT_FALSE(quest_identity_key({{"status", "verified"}, {"identity", {{"character_id", true}}}}));
    EXPECT_FALSE(quest_identity_key(json()));

    // The stored form: SHA-256 of ["main", "편지", ["전달하기"]].
    const json row = hud_row("<b>편 지</b>", "main", json::array({objective("전달 하기", 0, 3)}));
    EXPECT_EQ(quest_row_signature(row), "45c7a7a8287132e8409e6eefc6db6d0fc668ddb27f6728a65e3ee9aa521c7335");
    json progressed = row;
    progressed["Objectives"][0]["Count"] = 2;
    progressed["Objectives"][0]["IsCompleted"] = true;
    EXPECT_EQ(quest_row_signature(progressed), quest_row_signature(row));
    json pinned = row;
    pinned["Source"] = "pinned_sub";
    EXPECT_NE(quest_row_signature(pinned), quest_row_signature(row));
}

class CurrentQuestsTest : public ::testing::Test {
protected:
    CurrentQuestsTest() {
        tool_.reply("status", {{"pipe", "connected"}});
        tool_.reply("capabilities", {{"commands", json::array({{{"Command", "get_quests"}}})}});
    }
    json ask_identity() {
        ++identity_reads_;
        if (on_identity_) on_identity_(identity_reads_);
        return identity_;
    }
    static json tokens_of(const json& list) {
        json out = json::array();
        for (const json& row : list["rows"]) out.push_back(row["token"]);
        return out;
    }

    fixtures::TempDir dir_;
    base::VirtualClock clock_;
    fixtures::FakeCli tool_{dir_ / "tool"};
    Connector connector_{tool_.executable(), ConnectorOptions{&clock_}};
    QuestCatalog catalog_ = letters();
    json identity_ = verified("123");
    int identity_reads_ = 0;
    std::function<void(int)> on_identity_;
    CurrentQuests quests_{connector_, [this] { return ask_identity(); }, &catalog_};
};

const json TWO_ROWS = json::array({hud_row("편지", "main", json::array({objective("%npc,Nora%와 대화")})),
                                   hud_row("잡일", "recommended", json::array({objective("장작 패기", 1, 5)}))});

TEST_F(CurrentQuestsTest, ARefreshPublishesRowsBoundToTheCharacter) {
    EXPECT_EQ(quests_.snapshot()["status"], STATUS_QUESTS_CHARACTER_CHANGED) << "verified, never read";
    tool_.reply("get_quests", {{"quests", TWO_ROWS}});
    const json list = quests_.read();
    ASSERT_EQ(list["available"], true);
    EXPECT_EQ(list["stale"], false);
    EXPECT_EQ(list["character_id"], "123");
    EXPECT_EQ(list["character_name"], "루나");
    EXPECT_EQ(list["scope"], CURRENT_QUESTS_SCOPE);
    EXPECT_EQ(list["status"], "현재 HUD 퀘스트 2개 · 숨긴 퀘스트는 게임 HUD에 표시한 뒤 새로고침");
    ASSERT_EQ(list["rows"].size(), 2u);
    const json& letter = list["rows"][0];
    EXPECT_EQ(letter["title"], "편지");
    EXPECT_EQ(letter["objectives"][0]["Description"], "노라와 대화");
    EXPECT_EQ(letter["quest_id"], 501);
    EXPECT_EQ(letter["quest_name"], "Letter");
    EXPECT_EQ(letter["step_index"], 0);
    EXPECT_EQ(letter["route"]["mode"], "native");
    const json& chores = list["rows"][1];
    EXPECT_EQ(chores["quest_id"], nullptr);
    EXPECT_EQ(chores["quest_title"], "잡일");
    EXPECT_EQ(chores["source_label"], "recommended");
    EXPECT_EQ(chores["tracker_index"], 1);
    EXPECT_EQ(chores["route"]["label"], ROUTE_UNMATCHED);
    EXPECT_EQ(quests_.snapshot(), list);

    // The same rows again: the same signatures, new tokens and generation.
    const json again = quests_.read();
    EXPECT_EQ(again["rows"][0]["signature"], letter["signature"]);
    EXPECT_NE(again["rows"][0]["token"], letter["token"]);
    EXPECT_NE(again["generation"], list["generation"]);
    EXPECT_EQ(again["source_digest"], list["source_digest"]);
}

TEST_F(CurrentQuestsTest, ARunnerPublicationKeepsTheTokensOfRowsThatStayed) {
    tool_.reply("get_quests", TWO_ROWS);
    const json list = quests_.read();
    // Unchanged rows: the very same list.
    EXPECT_EQ(quests_.observe(TWO_ROWS, "123"), list);
    // Progress on the first row, the second row moved up one place.
    json progressed = json::array({TWO_ROWS[0], TWO_ROWS[1]});
    progressed[0]["Objectives"][0]["Count"] = 1;
    const json moved = json::array({TWO_ROWS[1], progressed[0]});
    json after = quests_.observe(json::array({progressed[0], TWO_ROWS[1]}), "123");
    EXPECT_EQ(tokens_of(after), tokens_of(list)) << "counts do not change a row's signature";
    EXPECT_NE(after["generation"], list["generation"]);
    after = quests_.observe(moved, "123");
    EXPECT_NE(after["rows"][0]["token"], list["rows"][1]["token"]) << "a row in another place gets a new token";
    EXPECT_NE(after["rows"][1]["token"], list["rows"][0]["token"]);
    // Another character's rows are not published.
    EXPECT_EQ(quests_.observe(TWO_ROWS, "999")["generation"], after["generation"]);
}

TEST_F(CurrentQuestsTest, RefreshFailuresAreRecordedInTheListTheyStillOwn) {
    tool_.reply("get_quests", TWO_ROWS);
    struct Case {
        const char* name;
        std::function<void()> script;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no verified character", [&] { identity_ = {{"status", "unavailable"}}; }, std::string(MSG_QUESTS_NEED_IDENTITY)},
        {"the character changes during the read",
         [&] {
             on_identity_ = [&](int read) {
                 if (read == 2) identity_ = verified("456");
             };
         },
         std::string(MSG_QUESTS_CHARACTER_CHANGED)},
        {"an incomplete objective",
         [&] {
             json bad = TWO_ROWS;
             bad[0]["Objectives"][0]["Goal"] = "5";
             tool_.reply("get_quests", bad);
         },
         std::string(MSG_QUESTS_OBJECTIVE)},
    };
    for (const Case& c : cases) {
        identity_ = verified("123");
        identity_reads_ = 0;
        on_identity_ = {};
        c.script();
        EXPECT_EQ(error_text([&] { quests_.read(); }), c.message) << c.name;
        on_identity_ = {};
        identity_ = verified("123");
        const json list = quests_.snapshot();
        EXPECT_EQ(list["available"], false) << c.name;
        EXPECT_EQ(list["stale"], true) << c.name;
    }
    // The failure text stays in the list the refresh owned (seen as it is
    // while no character is verified, as the list has none yet).
    identity_ = {{"status", "unavailable"}};
    EXPECT_EQ(quests_.snapshot()["status"], MSG_QUESTS_OBJECTIVE);
    identity_ = verified("123");

    // A publication that lost to a newer refresh changes nothing.
    tool_.reply("get_quests", TWO_ROWS);
    const json list = quests_.read();
    EXPECT_EQ(error_text<MiniError>([&] { quests_.observe(TWO_ROWS, "123", std::string(32, 'a')); }), MSG_QUESTS_NEWER_READ);
    EXPECT_EQ(quests_.snapshot(), list);
}

TEST_F(CurrentQuestsTest, SelectionsComeFromTheCurrentListOnly) {
    tool_.reply("get_quests", TWO_ROWS);
    const json list = quests_.read();
    const json tokens = tokens_of(list);
    EXPECT_EQ(quests_.selected(json::array({tokens[1], tokens[0]})), json::array({list["rows"][1], list["rows"][0]}));
    EXPECT_EQ(error_text<MiniError>([&] { quests_.selected(json::array()); }), MSG_QUESTS_PICK);
    EXPECT_EQ(error_text<MiniError>([&] { quests_.selected(json::array({tokens[0], tokens[0]})); }), MSG_QUESTS_PICK);

    identity_ = verified("456");
    EXPECT_EQ(quests_.snapshot()["rows"], json::array()) << "another character sees no rows";
    EXPECT_EQ(error_text<MiniError>([&] { quests_.selected(json::array({tokens[0]})); }), MSG_QUESTS_READ_AGAIN);
    identity_ = verified("123");
    quests_.read();
    EXPECT_EQ(error_text<MiniError>([&] { quests_.selected(json::array({tokens[0]})); }), MSG_QUESTS_OLD_PICK);

    tool_.reply("get_quests", json::array());
    const json empty = quests_.read();
    EXPECT_EQ(empty["available"], true);
    EXPECT_EQ(empty["rows"], json::array());
    EXPECT_EQ(empty["status"], "현재 HUD 퀘스트 0개 · 숨긴 퀘스트는 게임 HUD에 표시한 뒤 새로고침");
}

}  // namespace
}  // namespace mini_torvek
