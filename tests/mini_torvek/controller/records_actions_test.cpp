// The record screens: acquisition queries, resets, deletions and the item
// export text; the display log's pages, reset and export text; the
// encyclopedia's search and detail.
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/gameio/acquisition.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

json bag_row(const std::string& name, long long count) {
    return {{"DisplayName", name}, {"Category", "재료"}, {"Count", count}, {"Location", "inventory"}};
}

const json LUNA = {{"character_id", "00aa"}, {"name", "루나"}, {"server", "류트"}};
const std::string LUNA_KEY = "[\"character_id\", \"00aa\"]";

class RecordsActionsTest : public ::testing::Test {
protected:
    RecordsActionsTest() {
        WebControllerOptions o;
        o.data_path = dir_.path() / "data";
        o.clock = &clock_;
        o.start_tracking = false;
        controller_ = std::make_unique<WebController>(o);
    }
    ~RecordsActionsTest() override { controller_->close(base::Seconds{5.0}); }

    json ask(const std::string& action, const json& payload = json::object()) {
        const json answer = controller_->request(action, payload);
        return answer["ok"] == true ? answer["data"] : answer["error"]["message"];
    }
    // Luna's bag read three times: a baseline, then a gain of 2 철광석 and a
    // name with a tab, then a loss of 1 철광석.
    void record_luna() {
        AcquisitionTracker& tracker = *controller_->tracker();
        tracker.observe(LUNA, json::array({bag_row("철광석", 1), bag_row("깃\t털", 0)}));
        tracker.observe(LUNA, json::array({bag_row("철광석", 3), bag_row("깃\t털", 1)}));
        tracker.observe(LUNA, json::array({bag_row("철광석", 2), bag_row("깃\t털", 1)}));
    }

    fixtures::TempDir dir_;
    base::VirtualClock clock_;
    std::unique_ptr<WebController> controller_;
};

TEST_F(RecordsActionsTest, AcquisitionQueriesAndTheirRefusals) {
    record_luna();
    json answer = ask("acquisition_query", {{"key", LUNA_KEY}, {"sort", "name"}, {"descending", "yes"}});
    ASSERT_TRUE(answer.is_object()) << answer;
    ASSERT_EQ(answer["total"], 2);
    EXPECT_EQ(answer["rows"][0]["name"], "깃\t털") << "a text `descending` sorts ascending";
    EXPECT_EQ(answer["rows"][1], (json{{"name", "철광석"}, {"quantity", 2}, {"observed", answer["rows"][1]["observed"]}, {"category", "재료"}}));
    EXPECT_TRUE(answer["state"].contains("identity_status"));
    EXPECT_EQ(ask("acquisition_query", {{"key", LUNA_KEY}, {"mode", "losses"}})["rows"][0]["quantity"], 1);
    EXPECT_EQ(ask("acquisition_item_log", {{"key", LUNA_KEY}, {"category", "재료"}, {"name", "철광석"}})["total"], 1);

    const std::vector<std::pair<std::pair<std::string, json>, std::string_view>> refusals = {
        {{"acquisition_query", {{"key", 3}}}, MSG_ACQ_SELECT_PROFILE},
        {{"acquisition_reset", {{"scope", "all"}}}, MSG_ACQUISITION_RESET_CONFIRM},
        {{"acquisition_reset", {{"confirm", true}, {"scope", "some"}}}, MSG_ACQUISITION_RESET_SCOPE},
        {{"acquisition_delete_character", {{"confirm", true}, {"key", LUNA_KEY}}}, MSG_ACQUISITION_DELETE_CONFIRM},
        {{"acquisition_delete_unconfirmed", {{"confirm", true}}}, MSG_ACQUISITION_DELETE_UNCONFIRMED_CONFIRM},
        {{"acquisition_export", {{"key", "없는 프로필"}}}, MSG_ACQ_SELECT_PROFILE},
    };
    for (const auto& [request, message] : refusals) EXPECT_EQ(ask(request.first, request.second), message) << request.first;

    EXPECT_TRUE(ask("acquisition_reset", {{"confirm", true}, {"scope", "all"}}).contains("characters"));
    EXPECT_EQ(ask("acquisition_query", {{"key", LUNA_KEY}})["total"], 0);
    const json state = ask("acquisition_delete_character", {{"confirmed", true}, {"key", LUNA_KEY}});
    EXPECT_EQ(state["characters"], json::array());
}

TEST_F(RecordsActionsTest, TheItemExportWritesItsTextForms) {
    record_luna();
    json exported = ask("acquisition_export", {{"key", LUNA_KEY}, {"mode", "log"}, {"sort", "name"}});
    ASSERT_TRUE(exported.is_object()) << exported;
    EXPECT_TRUE(std::regex_match(exported["filename"].get<std::string>(), std::regex("아이템-log-\\d{8}-\\d{6}\\.txt")))
        << exported["filename"];
    const json log = ask("acquisition_query", {{"key", LUNA_KEY}, {"mode", "log"}, {"sort", "name"}})["rows"];
    ASSERT_EQ(log.size(), 3u);
    std::string expected = "수집 로그\t루나\t서버 류트\n"
                           "수량은 관측 재고 증감입니다. 감소 원인(판매/사용/제작 등)은 미확인입니다.\n"
                           "관측시간\t이름\t증감 수량\n";
    for (const json& row : log) {
        const long long quantity = row["quantity"];
        std::string name = row["name"];
        if (name == "깃\t털") name = "깃 털";
        expected += row["observed"].get<std::string>() + "\t" + name + "\t" + (quantity > 0 ? "+" : "") +
                    std::to_string(quantity) + "\n";
    }
    EXPECT_EQ(exported["text"], expected);
    EXPECT_NE(expected.find("\t+2\n"), std::string::npos);
    EXPECT_NE(expected.find("\t-1\n"), std::string::npos);

    exported = ask("acquisition_export", {{"key", LUNA_KEY}, {"mode", "total"}, {"sort", "name"}, {"descending", false}});
    const json total = ask("acquisition_query", {{"key", LUNA_KEY}, {"sort", "name"}, {"descending", false}})["rows"];
    EXPECT_EQ(exported["text"], "수집 목록\t루나\t서버 류트\n"
                                "수량은 관측 재고 증감입니다. 감소 원인(판매/사용/제작 등)은 미확인입니다.\n"
                                "이름\t수량\t마지막 관측시간\n"
                                "깃 털\t1\t" + total[0]["observed"].get<std::string>() + "\n"
                                "철광석\t2\t" + total[1]["observed"].get<std::string>() + "\n");
}

// A bag recorded before its character was known lives on as an alias of
// the character's profile: exporting the alias writes the character's
// name and rows.
TEST_F(RecordsActionsTest, AnAliasKeyExportsTheProfileItStandsFor) {
    AcquisitionTracker& tracker = *controller_->tracker();
    const json scope = "conn-1";
    const ContinuityContext context{"process-1", false, 0, "1122334455667788"};
    tracker.observe(nullptr, json::array({bag_row("철광석", 1)}), std::nullopt, scope, context);
    const std::string bag_key = tracker.view_state()["active"];
    tracker.observe(nullptr, json::array({bag_row("철광석", 4)}), std::nullopt, scope, context);
    tracker.observe({{"character_id", "1122334455667788"}, {"name", "루나"}, {"server", "류트"}},
                    json::array({bag_row("철광석", 6)}), std::nullopt, scope, context);
    const json state = tracker.view_state();
    const std::string named_key = "[\"character_id\", \"1122334455667788\"]";
    ASSERT_EQ(state["aliases"][bag_key], named_key);

    const json by_alias = ask("acquisition_export", {{"key", bag_key}, {"mode", "total"}});
    const json by_name = ask("acquisition_export", {{"key", named_key}, {"mode", "total"}});
    ASSERT_TRUE(by_alias.is_object()) << by_alias;
    const json rows = ask("acquisition_query", {{"key", named_key}})["rows"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(by_alias["text"], "수집 목록\t루나\t서버 류트\n"
                                "수량은 관측 재고 증감입니다. 감소 원인(판매/사용/제작 등)은 미확인입니다.\n"
                                "이름\t수량\t마지막 관측시간\n"
                                "철광석\t5\t" + rows[0]["observed"].get<std::string>() + "\n");
    EXPECT_EQ(by_alias["text"], by_name["text"]);
}

// More rows than one page: every row once, in the query's order.
TEST_F(RecordsActionsTest, AnExportReadsEveryPage) {
    AcquisitionTracker& tracker = *controller_->tracker();
    json bag = json::array();
    for (int i = 0; i < 2'500; ++i) bag.push_back(bag_row("품목 " + std::to_string(i), 0));
    tracker.observe(LUNA, bag);
    for (json& row : bag) row["Count"] = 1;
    tracker.observe(LUNA, bag);
    ASSERT_EQ(ask("acquisition_query", {{"key", LUNA_KEY}, {"mode", "log"}})["total"], 2'500);

    const json exported = ask("acquisition_export", {{"key", LUNA_KEY}, {"mode", "log"}, {"sort", "name"}});
    ASSERT_TRUE(exported.is_object()) << exported;
    const std::string text = exported["text"];
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    ASSERT_EQ(lines.size(), 3u + 2'500u);
    EXPECT_EQ(lines[2], EXPORT_LOG_HEADER);
    std::vector<std::string> expected;
    for (std::int64_t offset = 0; offset < 2'500; offset += 1'000) {
        const json page =
            ask("acquisition_query", {{"key", LUNA_KEY}, {"mode", "log"}, {"sort", "name"}, {"offset", offset}, {"limit", 1'000}});
        for (const json& row : page["rows"]) {
            expected.push_back(row["observed"].get<std::string>() + "\t" + row["name"].get<std::string>() + "\t+1");
        }
    }
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), expected);
}

TEST_F(RecordsActionsTest, HistoryPagesResetAndExport) {
    EXPECT_EQ(ask("history_export")["text"], "\n") << "an empty stream is one line feed";
    for (int i = 0; i < 3; ++i) controller_->record("채집 " + std::to_string(i), "job");
    json page = ask("history_query", {{"limit", 2}});
    ASSERT_TRUE(page.is_object()) << page;
    EXPECT_EQ(page["total"], 3);
    EXPECT_EQ(page["rows"].size(), 2u);
    EXPECT_EQ(page["rows"][0]["message"], "채집 2") << "newest first";
    EXPECT_EQ(page["max_count"], 10'000);
    EXPECT_TRUE(page.contains("stored_count"));
    EXPECT_TRUE(page.contains("warning"));

    const json exported = ask("history_export", {{"mode", "basic"}});
    EXPECT_TRUE(std::regex_match(exported["filename"].get<std::string>(), std::regex("수행-로그-basic-\\d{8}-\\d{6}\\.txt")));
    const json all = ask("history_query")["rows"];
    std::string expected;
    for (const json& row : all) expected += json(row).dump(-1, ' ', false) + "\n";
    // The rows are written in their own member order; compare them as JSON.
    std::vector<json> lines;
    std::string text = exported["text"];
    ASSERT_EQ(text.back(), '\n');
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(json::parse(text.substr(start, end - start)));
    }
    EXPECT_EQ(json(lines), all);
    EXPECT_NE(text.find("채집 2"), std::string::npos) << "non-ASCII kept";

    EXPECT_EQ(ask("history_query", {{"mode", "daily"}}), MSG_BAD_STREAM);
    EXPECT_EQ(ask("history_query", {{"mode", "tasks"}, {"task_id", 3}}), MSG_HISTORY_TASK);
    EXPECT_EQ(ask("history_query", {{"offset", "0"}}), std::string(LABEL_PAGE_OFFSET) + std::string(MSG_INT_RANGE));
    EXPECT_EQ(ask("history_reset", {{"mode", "basic"}}), MSG_HISTORY_RESET_CONFIRM);
    EXPECT_EQ(ask("history_reset", {{"confirm", true}, {"mode", "tasks"}}), MSG_BAD_STREAM);
    EXPECT_EQ(ask("history_reset", {{"confirm", true}}), (json{{"reset", true}, {"mode", "basic"}}));
    EXPECT_EQ(ask("history_query")["total"], 0);
    EXPECT_EQ(controller_->status_ring(), json::array()) << "the page's recent lines go with the stream";
}

TEST_F(RecordsActionsTest, EncyclopediaSearchAndDetail) {
    const json all = ask("encyclopedia_query", {{"limit", 1000}});
    ASSERT_GT(all["total"].get<int>(), 0);
    const json first = all["rows"][0];
    const json found = ask("encyclopedia_query", {{"search", first["name"]}, {"type", first["type"]}});
    ASSERT_GE(found["total"].get<int>(), 1);
    EXPECT_EQ(found["rows"][0]["search_matches"][0], first["name"]);
    EXPECT_EQ(ask("encyclopedia_query", {{"search", "이런 이름은 없다"}})["total"], 0);
    const json detail = ask("encyclopedia_detail", {{"id", first["id"]}, {"type", first["type"]}});
    ASSERT_TRUE(detail.is_object()) << detail;
    EXPECT_EQ(detail["row"]["id"], first["id"]);
    EXPECT_FALSE(detail["text"].get<std::string>().empty());
    EXPECT_EQ(ask("encyclopedia_detail", {{"id", "없는-품목"}}), MSG_ENCYCLOPEDIA_PICK);
}

}  // namespace
}  // namespace mini_torvek
