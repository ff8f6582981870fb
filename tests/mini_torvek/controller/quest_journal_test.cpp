// The per-character quest journal: a reader snapshot normalised and saved
// as one archive file, failed writes leaving file and memory alone, damaged
// files skipped and kept, the four views with search and paging, the
// selection bound to one capture, and a confirmed name filled in later.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <tuple>
#include <stdexcept>
#include <string>
#include <vector>

#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/quest_catalog.hpp"
#include "mini_torvek/controller/quest_journal.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;

json active_item(int instance, int quest, const char* title, const char* status = "in_progress") {
    return {{"instance_id", instance}, {"quest_id", quest}, {"title", title}, {"status", status}};
}

json completed_item(int quest, const char* title) { return {{"quest_id", quest}, {"title", title}}; }

json snapshot(const char* character, json active, json completed, const char* at = "2026-12-16T09:00:00+09:00") {
    return {{"character_id", character},
            {"complete_collection_snapshot", true},
            {"status_rules_verified", true},
            {"client_sha256", "ab"},
            {"captured_at", at},
            {"active", std::move(active)},
            {"completed", std::move(completed)}};
}

std::vector<std::string> files_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(QuestJournalSnapshot, ReaderRecordsBecomeSortedRowsWithResolvedTexts) {
    const QuestCatalog& catalog = QuestCatalog::shared();
    json egg = active_item(9, 7658096, "%npc,Caitin%의 달걀", "wait_reward");
    egg["static"] = {{"<IsHidden>k__BackingField", true},
                     {"<Description>k__BackingField", "%map,Tirchonaill/1%에서"},
                     {"<IsAccountShared>k__BackingField", true}};
    egg["state_fields"] = {{"<AcceptTime>k__BackingField", 77}, {"<BlockReason>k__BackingField", 3}};
    egg["objectives"] = json::array({{{"description_static", "%item,Egg% 모으기"},
                                      {"count", 2},
                                      {"goal_memory_raw", 5},
                                      {"goal_cached", 9},
                                      {"kind_static", "collect"}},
                                     {{"goal_cached", 1.5}}});
    egg["objectives_read_error"] = "partial";
    json untitled = active_item(3, 42, "");
    untitled.erase("status");
    const json report = {{"quest_data_collected", true},
                         {"captured_at", "2026-12-16T00:00:00.500000Z"},
                         {"snapshot", snapshot("77", json::array({egg, untitled}), json::array({completed_item(42, "a")}))}};
    const json archive = normalize_quest_snapshot(report, {{"character_id", 77}, {"name", "루나"}, {"server", "류트"}}, catalog);
    EXPECT_EQ(archive["captured_at"], "2026-12-16T00:00:00.500000+00:00");
    EXPECT_EQ(archive["name"], "루나");
    const json& rows = archive["rows"];
    ASSERT_EQ(rows.size(), 3U);
    // Active before completed; the same quest id active and completed are two keys.
    EXPECT_EQ(rows[0]["key"], "active:9");
    EXPECT_EQ(rows[1]["key"], "active:3");
    EXPECT_EQ(rows[2]["key"], "completed:42");
    EXPECT_EQ(rows[0]["title"], "케이틴의 달걀");
    EXPECT_EQ(rows[0]["description"], "티르코네일에서");
    EXPECT_EQ(rows[0]["hidden"], true);
    EXPECT_EQ(rows[0]["status_label"], "보상 대기");
    EXPECT_EQ(rows[0]["accepted_at"], 77);
    EXPECT_EQ(rows[0]["block_reason"], 3);
    EXPECT_EQ(rows[0]["account_shared"], true);
    EXPECT_EQ(rows[0]["objective_error"], true);
    EXPECT_EQ(rows[0]["objectives"][0], json({{"text", "%item,Egg% 모으기"}, {"count", 2}, {"goal", 5}, {"kind", "collect"}}));
    EXPECT_EQ(rows[0]["objectives"][1]["goal"], nullptr);
    EXPECT_EQ(rows[1]["title"], "퀘스트 42");
    EXPECT_EQ(rows[1]["status"], "unknown");
    EXPECT_EQ(rows[1]["hidden"], nullptr);

    // An identity of another character lends no name.
    EXPECT_EQ(normalize_quest_snapshot(report, {{"character_id", "78"}, {"name", "x"}}, catalog)["name"], "");
}

TEST(QuestJournalSnapshot, MalformedSnapshotsAreRefusedWithTheirTexts) {
    const QuestCatalog& catalog = QuestCatalog::shared();
    const json good = snapshot("5", json::array({active_item(1, 10, "a")}), json::array());
    auto with = [&good](const char* key, json value) {
        json copy = good;
        copy[key] = std::move(value);
        return copy;
    };
    auto item_with = [&good](const char* key, json value) {
        json copy = good;
        copy["active"][0][key] = std::move(value);
        return copy;
    };
    const std::vector<std::pair<json, std::string_view>> cases = {
        {json::array(), MSG_JOURNAL_FORM},
        {with("character_id", true), MSG_JOURNAL_ID_TYPE},
        {with("character_id", "012"), MSG_JOURNAL_ID},
        {with("character_id", "18446744073709551616"), MSG_JOURNAL_ID},
        {with("complete_collection_snapshot", "true"), MSG_JOURNAL_NOT_FULL},
        {{{"quest_data_collected", false}, {"snapshot", good}}, MSG_JOURNAL_INCOMPLETE},
        {with("active", json::object()), MSG_JOURNAL_LIST_RANGE},
        {with("active", json::array({1})), MSG_JOURNAL_ITEM},
        {item_with("instance_id", 0), MSG_JOURNAL_ITEM},
        {with("active", json::array({active_item(1, 10, "a"), active_item(1, 11, "b")})), MSG_JOURNAL_DUPLICATE},
        {item_with("static", json::array()), MSG_JOURNAL_STATIC},
        {item_with("hidden", "yes"), MSG_JOURNAL_HIDDEN},
        {item_with("status", "done"), MSG_JOURNAL_STATE},
        {item_with("state_fields", 1), MSG_JOURNAL_STATE_FIELDS},
        {item_with("objectives", json::array({1})), MSG_JOURNAL_OBJECTIVE},
        {item_with("objectives", json(std::vector<json>(1025, json::object()))), MSG_JOURNAL_OBJECTIVE_RANGE},
        {item_with("title", 5), MSG_JOURNAL_TEXT},
        {with("captured_at", nullptr), MSG_JOURNAL_NO_TIME},
        {with("captured_at", "yesterday"), MSG_JOURNAL_TIME},
        {with("captured_at", "2026-12-16T09:00:00"), MSG_JOURNAL_TIME_ZONE},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text([&] { normalize_quest_snapshot(c.first, nullptr, catalog); }), c.second) << c.first.dump();
    }
    json many = good;
    many["completed"] = json::array();
    for (int i = 1; i <= 20001; ++i) many["completed"].push_back(completed_item(i, "q"));
    EXPECT_EQ(error_text([&] { normalize_quest_snapshot(many, nullptr, catalog); }), MSG_JOURNAL_LIST_RANGE);
}

TEST(QuestJournalFiles, SaveWritesOneCompactArchiveAndReloadsIt) {
    fixtures::TempDir dir;
    {
        QuestJournal journal(dir.path());
        EXPECT_EQ(journal.summary()["message"], MSG_JOURNAL_INITIAL);
        const json summary = journal.save(snapshot("5", json::array({active_item(1, 10, "편지")}), json::array()),
                                          {{"character_id", "5"}, {"name", "루나"}});
        EXPECT_EQ(summary["message"], MSG_JOURNAL_SAVED);
        EXPECT_EQ(summary["current_character_id"], "5");
        EXPECT_EQ(summary["characters"][0]["historical"], false);
    }
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>({"5.json"}));
    const std::string text = fixtures::read_text(dir / "5.json");
    EXPECT_EQ(text.rfind("{\"schema\":1,\"character_id\":\"5\",\"captured_at\":\"2026-12-16T00:00:00+00:00\",\"name\":\"루나\"", 0),
              0U)
        << text;
    QuestJournal reloaded(dir.path());
    const json summary = reloaded.summary();
    EXPECT_EQ(summary["error"], "");
    EXPECT_EQ(summary["characters"][0]["historical"], true);
    EXPECT_EQ(summary["current_character_id"], nullptr);
    EXPECT_EQ(reloaded.query("5")["rows"][0]["title"], "편지");
}

TEST(QuestJournalFiles, OlderCaptureIsRefusedAndANamelessSaveKeepsTheStoredName) {
    fixtures::TempDir dir;
    QuestJournal journal(dir.path());
    journal.save(snapshot("5", json::array({active_item(1, 10, "a")}), json::array(), "2026-12-16T01:00:00Z"),
                 {{"character_id", "5"}, {"name", "루나"}, {"server", "류트"}});
    const std::string before = fixtures::read_text(dir / "5.json");
    EXPECT_EQ(error_text([&] {
                  journal.save(snapshot("5", json::array(), json::array(), "2026-12-16T09:59:59+09:00"));
              }),
              MSG_JOURNAL_OLDER);
    EXPECT_EQ(fixtures::read_text(dir / "5.json"), before);
    EXPECT_EQ(journal.query("5")["counts"]["all"], 1);
    // The same time stamp replaces the archive whole.
    journal.save(snapshot("5", json::array(), json::array({completed_item(10, "a")}), "2026-12-16T10:00:00+09:00"));
    const json page = journal.query("5", "all");
    EXPECT_EQ(page["rows"].size(), 1U);
    EXPECT_EQ(page["rows"][0]["key"], "completed:10");
    EXPECT_EQ(journal.summary()["characters"][0]["name"], "루나");
    EXPECT_EQ(journal.summary()["characters"][0]["server"], "류트");
}

TEST(QuestJournalFiles, AFailedWriteLeavesFileAndMemoryAsTheyWere) {
    fixtures::TempDir dir;
    std::string failing;
    std::vector<std::string> temp_names;
    auto writer = [&](const std::filesystem::path& target, std::string_view content, const base::AtomicWriteOptions& options) {
        temp_names.push_back(options.temp_name);
        EXPECT_TRUE(options.sync);
        if (!failing.empty()) throw std::runtime_error(failing);
        base::write_file_atomic(target, content, options);
    };
    QuestJournal journal(dir.path(), nullptr, writer);
    journal.save(snapshot("5", json::array({active_item(1, 10, "a")}), json::array()), {{"character_id", "5"}, {"name", "a"}});
    ASSERT_EQ(temp_names.size(), 1U);
    EXPECT_TRUE(std::regex_match(temp_names[0], std::regex("5\\.[0-9a-f]{32}\\.tmp"))) << temp_names[0];
    const std::string before = fixtures::read_text(dir / "5.json");
    const json summary = journal.summary();
    for (const char* step : {"cannot create", "cannot sync", "cannot replace"}) {
        failing = step;
        EXPECT_EQ(error_text([&] {
                      journal.save(snapshot("5", json::array(), json::array(), "2026-12-17T00:00:00Z"));
                  }),
                  step);
        EXPECT_EQ(error_text([&] { journal.update_identity({{"character_id", "5"}, {"name", "b"}}); }), step);
        EXPECT_EQ(fixtures::read_text(dir / "5.json"), before);
        EXPECT_EQ(journal.summary(), summary);
        EXPECT_EQ(journal.query("5")["counts"]["all"], 1);
        EXPECT_EQ(files_in(dir.path()), std::vector<std::string>({"5.json"}));
    }
}

TEST(QuestJournalFiles, DamagedFilesAreSkippedKeptAndReportedOnce) {
    fixtures::TempDir dir;
    {
        QuestJournal journal(dir.path());
        journal.save(snapshot("5", json::array({active_item(1, 10, "a")}), json::array()));
    }
    const std::string good = fixtures::read_text(dir / "5.json");
    json other = json::parse(good);
    other["character_id"] = "6";
    json bad_key = json::parse(good);
    bad_key["rows"][0]["key"] = "active:2";
    json bad_status = json::parse(good);
    bad_status["rows"][0]["status"] = "done";
    json bad_objective = json::parse(good);
    bad_objective["rows"][0]["objectives"] = json::array({{{"text", 1}}});
    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"7.json", other.dump()},            {"8.json", "{not json"},
        {"9.json", json::array().dump()},    {"10.json", [&] { json d = bad_key; d["character_id"] = "10"; return d.dump(); }()},
        {"11.json", [&] { json d = bad_status; d["character_id"] = "11"; return d.dump(); }()},
        {"12.json", [&] { json d = bad_objective; d["character_id"] = "12"; return d.dump(); }()},
    };
    for (const auto& [name, content] : damaged) fixtures::write_text(dir / name, content);
    // Not archive names: ignored, not reported.
    fixtures::write_text(dir / "05.json", good);
    fixtures::write_text(dir / "5.0123456789abcdef0123456789abcdef.tmp", "x");
    QuestJournal journal(dir.path());
    const json summary = journal.summary();
    EXPECT_EQ(summary["error"], MSG_JOURNAL_LOAD);
    ASSERT_EQ(summary["characters"].size(), 1U);
    EXPECT_EQ(summary["characters"][0]["character_id"], "5");
    for (const auto& [name, content] : damaged) EXPECT_EQ(fixtures::read_text(dir / name), content) << name;
    journal.set_reading(true, "읽는 중");
    EXPECT_EQ(journal.summary()["error"], "");

    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    fixtures::write_text(dir / "5.json", good);
    EXPECT_EQ(QuestJournal(dir.path()).summary()["error"], "");
}

TEST(QuestJournalQuery, ViewsSearchAndPagingAtTheirBounds) {
    fixtures::TempDir dir;
    QuestJournal journal(dir.path());
    json active = json::array();
    for (int i = 1; i <= 30; ++i) {
        const std::string title = "편지 " + std::to_string(100 + i);
        active.push_back(active_item(i, 1000 + i, title.c_str(), i <= 20 ? "in_progress" : "blocked"));
        if (i % 10 == 0) active.back()["hidden"] = true;
    }
    active[0]["objectives"] = json::array({{{"description_static", "%npc,Duncan%에게 가기"}}});
    journal.save(snapshot("5", active, json::array({completed_item(1001, "Apple"), completed_item(7, "Bread")})));
    struct Case {
        const char* view;
        const char* search;
        int offset;
        int limit;
        std::size_t total;
        std::size_t start;
        std::size_t page;
    };
    const std::vector<Case> cases = {
        {"all", "", 0, 25, 32, 0, 25},
        {"all", "", 1000, 25, 32, 25, 7},
        {"in_progress", "", 1000, 10, 20, 10, 10},
        {"in_progress", "", 19, 10, 20, 10, 10},
        {"hidden", "", 0, 10, 3, 0, 3},
        {"completed", "", 0, 10, 2, 0, 2},
        {"all", " apple , BREAD ", 0, 10, 2, 0, 2},
        {"all", " , ,", 0, 10, 32, 0, 10},
        {"all", "던컨", 0, 10, 1, 0, 1},
        {"all", "1007", 0, 1000, 1, 0, 1},
        {"all", "1001", 0, 1000, 2, 0, 2},
        {"all", "없는 말", 50, 10, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const json page = journal.query(nullptr, c.view, c.search, c.offset, c.limit);
        EXPECT_EQ(page["total"], c.total) << c.view << " " << c.search;
        EXPECT_EQ(page["offset"], c.start) << c.view << " " << c.search;
        EXPECT_EQ(page["rows"].size(), c.page) << c.view << " " << c.search;
        EXPECT_EQ(page["counts"]["all"], 32);
    }
    EXPECT_EQ(journal.query(nullptr, "all", "던컨")["rows"][0]["objectives"][0]["text"], "던컨에게 가기");
    const json counts = journal.query()["counts"];
    EXPECT_EQ(counts, json({{"in_progress", 20}, {"hidden", 3}, {"completed", 2}, {"all", 32}, {"active", 30},
                            {"unknown", 0}, {"pending", 10}, {"hidden_unknown", 29}}));

    const std::vector<std::tuple<json, json, json, json, json, std::string_view>> refusals = {
        {nullptr, "finished", "", 0, 25, MSG_JOURNAL_VIEW},
        {nullptr, "all", std::string(501, 'a'), 0, 25, MSG_JOURNAL_SEARCH},
        {nullptr, "all", "", -1, 25, MSG_JOURNAL_PAGE},
        {nullptr, "all", "", 0, 9, MSG_JOURNAL_PAGE},
        {nullptr, "all", "", 0, 1001, MSG_JOURNAL_PAGE},
        {nullptr, "all", "", "0", 25, MSG_JOURNAL_PAGE},
        {"0", "all", "", 0, 25, MSG_JOURNAL_ID},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(error_text([&] {
                      journal.query(std::get<0>(r), std::get<1>(r), std::get<2>(r), std::get<3>(r), std::get<4>(r));
                  }),
                  std::get<5>(r))
            << std::get<1>(r) << std::get<3>(r) << std::get<4>(r);
    }
    EXPECT_EQ(journal.query(nullptr, "all", std::string(500, 'a'))["total"], 0);

    const json missing = journal.query("6", "all");
    EXPECT_EQ(missing["historical"], true);
    EXPECT_EQ(missing["captured_at"], nullptr);
    EXPECT_EQ(missing["offset"], 0);
}

TEST(QuestJournalQuery, SelectionIsBoundToOneCapture) {
    fixtures::TempDir dir;
    QuestJournal journal(dir.path());
    journal.save(snapshot("5", json::array({active_item(1, 10, "a"), active_item(2, 11, "b")}), json::array(),
                          "2026-12-16T01:00:00Z"));
    const json at = journal.query("5")["captured_at"];
    const json rows = journal.selected("5", json::array({"active:2", "active:1"}), at);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_EQ(rows[0]["quest_id"], "11");
    EXPECT_EQ(rows[1]["quest_id"], "10");
    const std::vector<std::tuple<json, json, json, std::string_view>> refusals = {
        {"5", json::array(), at, MSG_JOURNAL_PICK},
        {"5", json::array({"active:1", "active:1"}), at, MSG_JOURNAL_PICK},
        {"5", "active:1", at, MSG_JOURNAL_PICK},
        {"5", json::array({"active:1"}), "2026-12-16T00:00:00+00:00", MSG_JOURNAL_STALE},
        {"6", json::array({"active:1"}), at, MSG_JOURNAL_STALE},
        {"5", json::array({"active:3"}), at, MSG_JOURNAL_UNKNOWN_KEY},
        {5.0, json::array({"active:1"}), at, MSG_JOURNAL_ID_TYPE},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(error_text([&] { journal.selected(std::get<0>(r), std::get<1>(r), std::get<2>(r)); }), std::get<3>(r))
            << std::get<1>(r).dump();
    }
    journal.save(snapshot("5", json::array({active_item(1, 10, "a")}), json::array(), "2026-12-16T02:00:00Z"));
    EXPECT_EQ(error_text([&] { journal.selected("5", json::array({"active:1"}), at); }), MSG_JOURNAL_STALE);
}

TEST(QuestJournalState, ReadingStateAndLateIdentity) {
    fixtures::TempDir dir;
    QuestJournal journal(dir.path());
    journal.save(snapshot("5", json::array(), json::array()));
    journal.save(snapshot("6", json::array(), json::array()), {{"character_id", "6"}, {"name", "Bea"}});
    json summary = journal.summary();
    EXPECT_EQ(summary["characters"][0]["name"], "");  // "" sorts before "bea"
    EXPECT_EQ(summary["characters"][0]["historical"], true);
    EXPECT_EQ(summary["characters"][1]["historical"], false);
    EXPECT_EQ(summary["characters"][1]["current"], true);

    const auto revision = summary["revision"].get<int>();
    journal.set_reading(false, "", "읽기 실패");
    summary = journal.summary();
    EXPECT_EQ(summary["revision"], revision + 1);
    EXPECT_EQ(summary["error"], "읽기 실패");
    EXPECT_EQ(summary["message"], MSG_JOURNAL_SAVED);
    EXPECT_EQ(summary["characters"][1]["historical"], true);

    EXPECT_EQ(error_text([&] { journal.update_identity({{"character_id", "5"}, {"name", " "}}); }), MSG_JOURNAL_NEED_NAME);
    journal.update_identity({{"character_id", "9"}, {"name", "없음"}});  // no archive: nothing
    journal.update_identity({{"character_id", "5"}, {"name", "Ann"}, {"server", "류트"}});
    summary = journal.summary();
    EXPECT_EQ(summary["revision"], revision + 2);
    EXPECT_EQ(summary["characters"][0]["name"], "Ann");
    EXPECT_EQ(summary["characters"][0]["server"], "류트");
    EXPECT_EQ(summary["current_character_id"], "6");
    // The same name with another server writes nothing.
    journal.update_identity({{"character_id", "5"}, {"name", "Ann"}, {"server", "만돌린"}});
    EXPECT_EQ(journal.summary()["revision"], revision + 2);
    EXPECT_EQ(QuestJournal(dir.path()).summary()["characters"][0]["server"], "류트");
}

}  // namespace
}  // namespace mini_torvek
