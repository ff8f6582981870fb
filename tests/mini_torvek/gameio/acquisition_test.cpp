#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/sqlite.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/acquisition.hpp"

namespace mini_torvek {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

// One row of a `get_items` sample. Not a json itself, so that a braced list
// of one row still makes a list.
struct Item {
    std::string name;
    long long count;
    std::string location;
    std::string category;
};

void to_json(json& j, const Item& i) {
    j = {{"DisplayName", i.name}, {"Category", i.category}, {"Count", i.count}, {"Location", i.location}};
}

Item item(const std::string& name, long long count, const std::string& location = "inventory",
          const std::string& category = "재료") {
    return {name, count, location, category};
}

// A bag of `kinds` distinct items named prefix0, prefix1, … with count n each.
json bag(const std::string& prefix, int kinds, long long n = 1) {
    json rows = json::array();
    for (int i = 0; i < kinds; ++i) rows.push_back(item(prefix + std::to_string(i), n));
    return rows;
}

std::string refusal(const std::function<void()>& f) { return fixtures::error_text<MiniError>(f); }

json named(const std::string& id, const std::string& name, const std::string& server = "류트") {
    return {{"character_id", id}, {"name", name}, {"server", server}};
}

json pair(const std::string& server, const std::string& name) { return json::array({server, name}); }

std::vector<std::pair<std::string, long long>> listed(const AcquisitionPage& page) {
    std::vector<std::pair<std::string, long long>> out;
    for (const auto& r : page.rows) out.emplace_back(r.name, r.quantity);
    return out;
}

using Listed = std::vector<std::pair<std::string, long long>>;

class Acquisition : public ::testing::Test {
protected:
    fixtures::TempDir dir;
    base::VirtualClock clock;
    fs::path path = dir.path() / "acquisitions.sqlite3";
    static std::chrono::seconds seoul(base::WallTime) { return 9h; }

    std::unique_ptr<AcquisitionTracker> open(bool persistent = true) {
        return std::make_unique<AcquisitionTracker>(path, clock, seoul, persistent);
    }

    static json profile(AcquisitionTracker& t, const std::string& key) {
        const json view = t.view_state();
        for (const auto& p : view["characters"]) {
            if (p["key"] == key) return p;
        }
        return nullptr;
    }

    long long sql_count(const std::string& sql) {
        base::SqliteDatabase db(path.string());
        auto& q = db.cached(sql);
        q.step();
        return q.integer(0);
    }
};

// ---- pure functions -----------------------------------------------------------

TEST(AcquisitionQuantities, RefusesEachMalformedSampleWithItsMessage) {
    const std::vector<std::pair<json, std::string>> cases = {
        {json::object(), "재고 목록 형식 오류 · 이번 조회는 집계하지 않습니다."},
        {json::array({item("a", 1), 5}), "재고 목록 일부가 손상되었습니다."},
        {json::array({{{"DisplayName", " "}, {"Category", "재료"}, {"Count", 1}, {"Location", "inventory"}}}),
         "재고 품목 식별 정보가 없습니다."},
        {json::array({{{"DisplayName", "a"}, {"Count", 1}, {"Location", "inventory"}}}), "재고 품목 식별 정보가 없습니다."},
        {json::array({{{"DisplayName", "a"}, {"Category", "재료"}, {"Count", true}, {"Location", "inventory"}}}),
         "재고 수량/위치 형식 오류"},
        {json::array({item("a", -1)}), "재고 수량/위치 형식 오류"},
        {json::array({{{"DisplayName", "a"}, {"Category", "재료"}, {"Count", 1.5}, {"Location", "inventory"}}}),
         "재고 수량/위치 형식 오류"},
        {json::array({item("a", 1, "mailbox")}), "재고 수량/위치 형식 오류"},
        {json::array({item("a", 9223372036854775807LL), item("a", 1)}), "재고 수량/위치 형식 오류"},
    };
    for (const auto& [rows, message] : cases) {
        const json& sample = rows;
        EXPECT_EQ(refusal([&] { quantities(sample); }), message) << rows.dump();
    }
}

TEST(AcquisitionQuantities, SumsStacksPerKeyWithBagAndTotal) {
    const json rows = {item("철광석", 3), item("철광석", 2), item("철광석", 10, "account_storage"),
                       item("철광석", 4, "character_storage"), item(" 철광석", 1)};
    const Quantities q = quantities(rows);
    ASSERT_EQ(q.size(), 2u);  // names are kept exactly as received
    EXPECT_EQ((q.at({"재료", "철광석"})), (ItemCounts{5, 19}));
    EXPECT_EQ((q.at({"재료", " 철광석"})), (ItemCounts{1, 1}));
}

TEST(AcquisitionChanges, BagAndTotalMustMoveTogether) {
    struct Case {
        const char* what;
        json before, after;
        long long expected;  // 0: no change
    };
    const std::vector<Case> cases = {
        {"gain", {item("a", 1)}, {item("a", 3)}, 2},
        {"bag to storage", {item("a", 5)}, {item("a", 5, "character_storage")}, 0},
        {"sold", {item("a", 5)}, json::array(), -5},
        {"bag +3 total +1", {item("a", 1), item("a", 2, "account_storage")}, {item("a", 4)}, 1},
        {"storage only", {item("a", 1, "account_storage")}, {item("a", 3, "account_storage")}, 0},
    };
    for (const auto& c : cases) {
        const auto out = changes(quantities(c.before), quantities(c.after));
        if (c.expected == 0) {
            EXPECT_TRUE(out.empty()) << c.what;
        } else {
            ASSERT_EQ(out.size(), 1u) << c.what;
            EXPECT_EQ(out[0].quantity, c.expected) << c.what;
        }
    }
}

TEST(AcquisitionChanges, EventsFollowCategoryThenNameByCodePoint) {
    const json after = {item("b", 1, "inventory", "가"), item("a", 1, "inventory", "나"), item("가", 1, "inventory", "가"),
                        item("z", 1, "inventory", "A")};
    std::vector<std::string> order;
    for (const auto& c : changes({}, quantities(after))) order.push_back(c.category + "/" + c.name);
    EXPECT_EQ(order, (std::vector<std::string>{"A/z", "가/b", "가/가", "나/a"}));
}

TEST(AcquisitionHints, ReplacementNeedsMostKindsReplacedOnBothSides) {
    const json four = {item("a", 1), item("b", 1), item("c", 1), item("d", 1)};
    const json three_new = {item("a", 1), item("x", 1), item("y", 1), item("z", 1)};
    const json two_new = {item("a", 1), item("b", 1), item("y", 1), item("z", 1)};
    EXPECT_TRUE(inventory_discontinuity(quantities(four), quantities(three_new)));
    EXPECT_FALSE(inventory_discontinuity(quantities(four), quantities(two_new)));
    EXPECT_FALSE(inventory_discontinuity(quantities(four), quantities(json::array())));
    EXPECT_FALSE(inventory_discontinuity(quantities(bag("s", 20)), quantities(json::array())));
}

TEST(AcquisitionHints, SimilarBagsThresholds) {
    auto variant = [](int kinds, int replaced, int recounted) {
        json rows = bag("k", kinds);
        for (int i = 0; i < replaced; ++i) rows[i] = item("new" + std::to_string(i), 1);
        for (int i = replaced; i < replaced + recounted; ++i) rows[i]["Count"] = 7;
        return quantities(rows);
    };
    struct Case {
        int kinds, replaced, recounted;
        bool similar;
    };
    const std::vector<Case> cases = {
        {7, 0, 0, false},  // fewer than 8 kinds
        {8, 0, 0, true},   {20, 3, 0, true},  // 17 of 20 shared: 85 %
        {20, 4, 0, false},                   // 16 of 20
        {20, 0, 5, true},                    // 15 of 20 with equal counts: 75 %
        {20, 0, 6, false},                   // 14 of 20
        {20, 3, 2, true},                    // 17 shared, 15 equal
        {20, 3, 3, false},
    };
    const Quantities base = quantities(bag("k", 20));
    for (const auto& c : cases) {
        const Quantities other = variant(c.kinds, c.replaced, c.recounted);
        const Quantities& left = c.kinds == 20 ? base : quantities(bag("k", c.kinds));
        EXPECT_EQ(similar_bags(left, other), c.similar) << c.kinds << "/" << c.replaced << "/" << c.recounted;
        EXPECT_EQ(similar_bags(other, left), c.similar);
    }
}

// ---- owners -------------------------------------------------------------------

TEST_F(Acquisition, FirstSampleIsABaselineAndLaterChangesAreCredited) {
    auto t = open();
    t->observe(named("00aa", "루나"), {item("철광석", 1)});
    auto v = t->view_state();
    EXPECT_EQ(v["status"], "새 재고 기준 설정 · 기존 보유품 제외");
    EXPECT_EQ(v["active"], "[\"character_id\", \"00aa\"]");
    EXPECT_EQ(sql_count("SELECT COUNT(*) FROM acquisition_events"), 0);
    t->observe(named("00aa", "루나"), {item("철광석", 3), item("깃털", 2, "account_storage")});
    EXPECT_EQ(t->view_state()["status"], "추적 중 · 정상 연결 시 가방 조회 1초 간격");
    EXPECT_EQ(listed(t->rows("[\"character_id\", \"00aa\"]", "total")), (Listed{{"철광석", 2}}));
    const auto inv = t->inventory_snapshot();
    EXPECT_FALSE(inv.stale);
    EXPECT_EQ(inv.status, "실제 재고 조회 완료");
    EXPECT_EQ(inv.updated_at, "2027-01-15T17:00:00+09:00");

    auto u = std::make_unique<AcquisitionTracker>(":memory:", clock, seoul, false);
    u->observe(nullptr, {item("a", 1)});
    EXPECT_EQ(u->view_state()["status"], "미확인 가방으로 수집 시작 · 기존 보유품 제외");
    EXPECT_EQ(u->view_state()["characters"][0]["name"], "미확인 가방 1");
}

TEST_F(Acquisition, SellingEverythingKeepsTheOwnerAndRecordsLosses) {
    auto t = open();
    t->observe(nullptr, bag("k", 5, 2));
    const std::string owner = t->view_state()["active"];
    t->observe(nullptr, json::array());
    EXPECT_EQ(t->view_state()["active"], owner);
    EXPECT_EQ(t->rows(owner, "losses").total, 5);
    EXPECT_EQ(t->rows(owner, "losses").rows[0].quantity, 2);
}

TEST_F(Acquisition, ReplacedBagStartsAnUnconfirmedBaseline) {
    auto t = open();
    t->observe(nullptr, {item("a", 1), item("b", 1), item("c", 1), item("d", 1)});
    const std::string first = t->view_state()["active"];
    t->observe(nullptr, {item("a", 1), item("b", 1), item("y", 1), item("z", 1)});  // 2 of 4: same bag
    EXPECT_EQ(t->view_state()["active"], first);
    t->observe(nullptr, {item("a", 1), item("p", 1), item("q", 1), item("r", 1)});  // 3 of 4 replaced
    EXPECT_NE(t->view_state()["active"], first);
    EXPECT_EQ(t->view_state()["status"], "미확인 가방으로 수집 시작 · 기존 보유품 제외");
}

TEST_F(Acquisition, SeventhNameOnlyCharacterGoesToAnUnconfirmedProfileWithANote) {
    auto t = open();
    for (int i = 0; i < 6; ++i) t->observe(pair("류트", "캐릭" + std::to_string(i)), bag("b", 2));
    t->observe(pair("류트", "일곱째"), bag("b", 2));
    const auto v = t->view_state();
    ASSERT_EQ(v["characters"].size(), 7u);
    const json& p = v["characters"][6];
    EXPECT_TRUE(p["provisional"].get<bool>());
    EXPECT_EQ(p["identity_note"], "확인 캐릭터 6개 · 추가 이름은 미확정, 가방 수집 계속");
    EXPECT_EQ(p["server"], "류트");
    EXPECT_EQ(v["active"], p["key"]);
}

TEST_F(Acquisition, SeventhUnconfirmedBagBecomesTheCatchAll) {
    auto t = open();
    for (int i = 0; i < 7; ++i) t->observe(nullptr, bag("bag" + std::to_string(i) + "-", 4));
    const auto v = t->view_state();
    ASSERT_EQ(v["characters"].size(), 6u);
    EXPECT_EQ(v["characters"][5]["name"], "미확인 가방 · 구분 보류");
    EXPECT_FALSE(v["characters"][5]["promotable"].get<bool>());
    EXPECT_EQ(v["active"], v["characters"][5]["key"]);
    EXPECT_EQ(v["characters"][4]["name"], "미확인 가방 5");
}

TEST_F(Acquisition, UnconfirmedBagWithAKnownIdMergesIntoTheNamedProfile) {
    auto t = open();
    const json scope = "conn-1";
    ContinuityContext ctx{"process-1", false, 0, "1122334455667788"};
    t->observe(nullptr, {item("a", 1)}, std::nullopt, scope, ctx);
    const std::string bag_key = t->view_state()["active"];
    EXPECT_EQ(profile(*t, bag_key)["pending_character_id"], "1122334455667788");
    EXPECT_EQ(profile(*t, bag_key)["identity_note"], "본인 패킷 ID로 연결 · 캐릭터명 미확정");
    t->observe(nullptr, {item("a", 4)}, std::nullopt, scope, ctx);  // +3 under the bag
    ASSERT_EQ(t->rows(bag_key, "total").total, 1);
    // The identity arrives: the bag merges, and this sample is credited
    // against the bag's baseline (4 -> 6), not made a new baseline.
    t->observe(named("1122334455667788", "루나"), {item("a", 6)}, std::nullopt, scope, ctx);
    const auto v = t->view_state();
    const std::string named_key = "[\"character_id\", \"1122334455667788\"]";
    EXPECT_EQ(v["active"], named_key);
    EXPECT_EQ(v["aliases"][bag_key], named_key);
    ASSERT_EQ(v["characters"].size(), 1u);
    EXPECT_EQ(listed(t->rows(named_key, "total")), (Listed{{"a", 5}}));
    EXPECT_EQ(listed(t->rows(bag_key, "log")), (Listed{{"a", 2}, {"a", 3}}));  // the alias reads the named owner
    EXPECT_EQ(sql_count("SELECT COUNT(*) FROM acquisition_events WHERE character = '" + named_key + "'"), 2);
    EXPECT_EQ(sql_count("SELECT COUNT(*) FROM acquisition_totals WHERE character <> '" + named_key + "'"), 0);
}

TEST_F(Acquisition, TransitionWithASimilarBagContinuesTheUnconfirmedProfile) {
    auto t = open();
    const json before = bag("k", 10);
    json after = before;
    after[0]["Count"] = 3;  // still similar
    t->observe(nullptr, before, std::nullopt, "conn-1", ContinuityContext{"p", false, 0, std::nullopt});
    const std::string owner = t->view_state()["active"];
    t->observe(nullptr, after, std::nullopt, "conn-2", ContinuityContext{"p", true, 0, std::nullopt});
    auto v = t->view_state();
    EXPECT_EQ(v["active"], owner);
    EXPECT_EQ(profile(*t, owner)["continuity_source"], "bag_fingerprint");
    EXPECT_EQ(profile(*t, owner)["continuity_rule"], "bag-continuity-v1");
    EXPECT_EQ(v["status"], "미확인 가방으로 수집 시작 · 기존 보유품 제외");  // a baseline
    EXPECT_EQ(t->rows(owner, "total").total, 0);

    // With the owner's pending id in the context the id decides and no mark is set.
    auto u = std::make_unique<AcquisitionTracker>(":memory:", clock, seoul, false);
    const ContinuityContext with_id{"p", false, 0, "00ff"};
    u->observe(nullptr, before, std::nullopt, "conn-1", with_id);
    const std::string first = u->view_state()["active"];
    u->observe(nullptr, after, std::nullopt, "conn-2", ContinuityContext{"p", true, 0, "00ff"});
    EXPECT_EQ(u->view_state()["active"], first);
    EXPECT_EQ(profile(*u, first)["continuity_source"], "packet_id");
    EXPECT_FALSE(profile(*u, first)["continuity_inferred"].get<bool>());
}

TEST_F(Acquisition, RefusedSamplesRecordNothingAndHideTheInventory) {
    auto t = open();
    t->observe(named("00aa", "루나"), {item("a", 1)});
    const json before = t->view_state();
    struct Case {
        std::function<void()> run;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[&] { t->observe(json{{"character_id", "bad id"}, {"name", "x"}}, {item("a", 2)}); }, "확인된 캐릭터 ID 형식 오류"},
        {[&] { t->observe(json{{"character_id", "00aa"}, {"name", "  "}}, {item("a", 2)}); }, "확인된 캐릭터 이름 형식 오류"},
        {[&] { t->observe(json{{"character_id", "00aa"}, {"name", "x"}, {"server", 3}}, {item("a", 2)}); },
         "확인된 서버 이름 형식 오류"},
        {[&] { t->observe(json{{"character_id", "00aa"}, {"name", "x"}, {"realm_id", 4294967296LL}}, {item("a", 2)}); },
         "확인된 서버 ID 형식 오류"},
        {[&] { t->observe(pair("", "x"), {item("a", 2)}); }, "서버/캐릭터명 확인 필요"},
        {[&] { t->observe(nullptr, {item("a", 2)}, std::nullopt, nullptr, ContinuityContext{"", false, 0, {}}); },
         "가방 연속성 구간 형식 오류"},
        {[&] { t->observe(nullptr, {item("a", 2)}, std::nullopt, nullptr, ContinuityContext{"p", false, 0, "x y"}); },
         "미확인 캐릭터 ID 형식 오류"},
        {[&] { t->observe(named("00aa", "루나"), {item("a", 2)}, std::nullopt, nullptr, ContinuityContext{"p", false, 0, "00bb"}); },
         "현재 캐릭터 ID 근거 불일치"},
        {[&] { t->observe(nullptr, {item("a", 2)}, std::nullopt, json{{"k", 1}}, std::nullopt); }, "수집 식별 구간 형식 오류"},
        {[&] { t->observe(named("00aa", "루나"), {item("a", -2)}); }, "재고 수량/위치 형식 오류"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.run), c.message);
        const auto inv = t->inventory_snapshot();
        EXPECT_TRUE(inv.stale);
        EXPECT_EQ(inv.status, "재고 응답 확인 실패 · 현재 수량 표시 보류");
    }
    EXPECT_EQ(t->view_state()["revision"], before["revision"]);
    EXPECT_EQ(sql_count("SELECT COUNT(*) FROM acquisition_events"), 0);
    t->observe(named("00aa", "루나"), {item("a", 2)});  // baseline and owner stayed
    EXPECT_EQ(sql_count("SELECT COUNT(*) FROM acquisition_events"), 1);
}

TEST_F(Acquisition, DuplicateIdsAndTheProfileLimitRefuseTheSample) {
    {
        auto t = open();
        t->observe(pair("류트", "A"), {item("a", 1)});
    }
    auto edit = [&](const std::function<void(json&)>& change) {
        base::SqliteDatabase db(path.string());
        auto& get = db.cached("SELECT payload FROM acquisition_metadata WHERE key = 'current'");
        get.step();
        json payload = json::parse(get.text(0));
        get.reset();
        change(payload);
        db.cached("UPDATE acquisition_metadata SET payload = ? WHERE key = 'current'").bind(1, payload.dump()).run();
    };
    edit([](json& p) {
        json a = p["characters"].begin().value();
        a["character_id"] = "00aa";
        json b = a;
        b["key"] = "[\"류트\", \"B\"]";
        b["name"] = "B";
        p["characters"] = {{a["key"].get<std::string>(), a}, {b["key"].get<std::string>(), b}};
    });
    {
        auto t = open();
        EXPECT_EQ(t->view_state()["persistence_warning"], nullptr);
        EXPECT_EQ(refusal([&] { t->observe(named("00aa", "A"), {item("a", 1)}); }),
                  "캐릭터 ID의 저장 프로필이 중복되었습니다.");
    }
    edit([](json& p) {
        json many = json::object();
        for (int i = 0; i < 4096; ++i) {
            json one = p["characters"].begin().value();
            one.erase("character_id");
            one["key"] = "k" + std::to_string(i);
            many[one["key"].get<std::string>()] = one;
        }
        p["characters"] = many;
    });
    auto t = open();
    ASSERT_EQ(t->view_state()["characters"].size(), 4096u);
    EXPECT_EQ(refusal([&] { t->observe(named("00cc", "새 캐릭터"), {item("a", 1)}); }),
              "저장된 수집 프로필이 많습니다. 불필요한 미확인 가방을 정리해 주세요. 기존 기록은 유지합니다.");
    EXPECT_EQ(t->view_state()["characters"].size(), 4096u);
    EXPECT_EQ(t->view_state()["active"], nullptr);
}

TEST_F(Acquisition, UnattributedSamplesPublishWithoutCrediting) {
    auto t = open();
    t->observe(named("00aa", "루나"), {item("a", 1)});
    t->observe_unattributed({item("a", 5)}, "지역 이동 중");
    auto inv = t->inventory_snapshot();
    EXPECT_EQ(inv.character, std::nullopt);
    EXPECT_EQ(inv.status, "지역 이동 중");
    EXPECT_EQ(t->view_state()["status"], "지역 이동 중");
    EXPECT_EQ(refusal([&] { t->observe_unattributed({item("a", 5)}, " "); }), "재고 관측 상태 형식 오류");
    t->observe(named("00aa", "루나"), {item("a", 6)});  // the baseline stayed at 1
    EXPECT_EQ(listed(t->rows("[\"character_id\", \"00aa\"]", "total")), (Listed{{"a", 5}}));
}

TEST_F(Acquisition, VerifiedIdentityForAnIdNeedsExactlyOneConfirmedProfile) {
    auto t = open();
    t->observe(json{{"character_id", "00aa"}, {"name", "루나"}, {"server", "류트"}, {"realm_id", 3}}, {item("a", 1)});
    EXPECT_EQ(t->verified_identity_for_id("00aa"),
              (json{{"character_id", "00aa"}, {"name", "루나"}, {"server", "류트"}, {"realm_id", 3}}));
    EXPECT_EQ(t->verified_identity_for_id("00aa", 4), nullptr);
    EXPECT_EQ(t->verified_identity_for_id("00bb"), nullptr);
    EXPECT_EQ(refusal([&] { t->verified_identity_for_id("no such"); }), "확인된 캐릭터 ID 형식 오류");
    EXPECT_EQ(refusal([&] { t->verified_identity_for_id("00aa", -1); }), "확인된 서버 ID 형식 오류");
}

// ---- periods ------------------------------------------------------------------

TEST_F(Acquisition, PeriodStartsFromItsOwnBaseline) {
    auto t = open();
    const std::string key = "[\"character_id\", \"00aa\"]";
    const json luna = named("00aa", "루나");
    t->observe(luna, {item("a", 1)});
    t->start_period(key);
    t->observe(luna, {item("a", 2)});  // the period's baseline: only scope 0
    t->observe(luna, {item("a", 5)});
    EXPECT_EQ(listed(t->rows(key, "total")), (Listed{{"a", 4}}));
    EXPECT_EQ(listed(t->rows(key, "period")), (Listed{{"a", 3}}));
    t->stop_period(key);
    EXPECT_EQ(listed(t->rows(key, "period")), (Listed{{"a", 3}}));  // stays listed until the next start
    const auto p = profile(*t, key);
    EXPECT_EQ(p["stop_reason"], "user");
    EXPECT_EQ(p["period_start_event_id"], 0);
    EXPECT_EQ(p["period_stop_event_id"], 2);
    t->start_period(key);
    EXPECT_EQ(t->rows(key, "period").total, 0);
}

TEST_F(Acquisition, UnchangedSampleWritesNothingButEndsThePeriodAnchor) {
    auto t = open();
    const std::string key = "[\"character_id\", \"00aa\"]";
    const json luna = named("00aa", "루나");
    t->observe(luna, {item("a", 1)});
    const long long saves = sql_count("SELECT COUNT(*) FROM acquisition_metadata");
    auto saved_at = [&] {
        base::SqliteDatabase db(path.string());
        auto& q = db.cached("SELECT payload FROM acquisition_metadata WHERE key = 'current'");
        q.step();
        return q.text(0);
    };
    const std::string before = saved_at();
    clock.advance(5s);
    t->observe(luna, {item("a", 1)});
    EXPECT_EQ(saved_at(), before);  // only the observation counter moved: no write
    EXPECT_EQ(sql_count("SELECT COUNT(*) FROM acquisition_metadata"), saves);
    EXPECT_EQ(t->inventory_snapshot().updated_at, "2027-01-15T17:00:05+09:00");
    t->start_period(key);
    t->observe(luna, {item("a", 1)});  // the period's baseline, without any change
    EXPECT_FALSE(profile(*t, key)["anchor"].get<bool>());
    t->observe(luna, {item("a", 4)});
    EXPECT_EQ(listed(t->rows(key, "period")), (Listed{{"a", 3}}));
}

TEST_F(Acquisition, MergedBagCarriesItsGainsIntoTheRunningPeriod) {
    auto t = open();
    const std::string key = "[\"character_id\", \"00aa\"]";
    const json luna = named("00aa", "루나");
    const ContinuityContext steady{"p", false, 0, "00aa"};
    t->observe(luna, {item("a", 1)}, std::nullopt, "s1", steady);
    t->start_period(key);
    t->observe(luna, {item("a", 1)}, std::nullopt, "s1", steady);
    // A region change: the bag is read before the name is known again.
    t->observe(nullptr, {item("a", 1)}, std::nullopt, "s2", ContinuityContext{"p", true, 0, "00aa"});
    const std::string bag_key = t->view_state()["active"];
    ASSERT_NE(bag_key, key);
    t->observe(nullptr, {item("a", 4)}, std::nullopt, "s2", steady);
    t->observe(luna, {item("a", 6)}, std::nullopt, "s2", steady);
    const auto v = t->view_state();
    EXPECT_EQ(v["active"], key);
    EXPECT_EQ(v["aliases"][bag_key], key);
    EXPECT_EQ(listed(t->rows(key, "period")), (Listed{{"a", 5}}));
    EXPECT_EQ(listed(t->rows(key, "total")), (Listed{{"a", 5}}));
    EXPECT_EQ(sql_count("SELECT COUNT(*) FROM acquisition_events WHERE period = 1"), 2);
}

TEST_F(Acquisition, PeriodRefusalsAndAQuietStop) {
    auto t = open();
    t->observe(pair("류트", "A"), {item("a", 1)});
    t->observe(pair("류트", "B"), {item("a", 1)});
    const std::string a = "[\"류트\", \"A\"]";
    const std::string b = "[\"류트\", \"B\"]";
    EXPECT_EQ(refusal([&] { t->start_period(a); }), "현재 수집 중인 캐릭터/가방 프로필을 선택해 주세요.");
    EXPECT_EQ(refusal([&] { t->start_period("nobody"); }), "현재 수집 중인 캐릭터/가방 프로필을 선택해 주세요.");
    t->start_period(b);
    EXPECT_EQ(refusal([&] { t->start_period(b); }), "이미 기간 수집 중입니다.");
    EXPECT_EQ(refusal([&] { t->stop_period("nobody"); }), "캐릭터를 선택해 주세요.");
    const auto revision = t->view_state()["revision"];
    t->stop_period(a);  // never started: nothing changes, no error
    EXPECT_EQ(t->view_state()["revision"], revision);
}

TEST_F(Acquisition, RunningPeriodShowsElapsedGrowingWithoutARevision) {
    auto t = open();
    t->observe(pair("류트", "A"), {item("a", 1)});
    const std::string a = "[\"류트\", \"A\"]";
    t->start_period(a);
    const auto first = t->view_state();
    clock.advance(2500ms);
    const auto second = t->view_state();
    EXPECT_EQ(first["revision"], second["revision"]);
    EXPECT_DOUBLE_EQ(first["characters"][0]["elapsed"].get<double>(), 0.0);
    EXPECT_DOUBLE_EQ(second["characters"][0]["elapsed"].get<double>(), 2.5);
    EXPECT_EQ(second["characters"][0]["started_label"], "2027-01-15T17:00:00+09:00");
}

// ---- queries ------------------------------------------------------------------

class AcquisitionQueries : public Acquisition {
protected:
    const std::string key = "[\"character_id\", \"00aa\"]";
    std::unique_ptr<AcquisitionTracker> t;
    void SetUp() override {
        t = open();
        const json luna = named("00aa", "루나");
        t->observe(luna, json::array());
        t->observe(luna, {item("검", 1), item("강철검", 2), item("석탄", 3), item("100%_주문서", 4), item("100a주문서", 5),
                          item("x' OR 1=1 --", 6)});
    }
    std::vector<std::string> names(const std::string& search) {
        std::vector<std::string> out;
        for (const auto& r : t->rows(key, "total", search, "name", false).rows) out.push_back(r.name);
        return out;
    }
};

TEST_F(AcquisitionQueries, KeywordsMatchLiterally) {
    EXPECT_EQ(names("검, ,검,,석"), (std::vector<std::string>{"강철검", "검", "석탄"}));
    EXPECT_EQ(names("%_"), (std::vector<std::string>{"100%_주문서"}));
    EXPECT_EQ(names("0_"), (std::vector<std::string>{}));
    EXPECT_EQ(names("' OR 1=1 --"), (std::vector<std::string>{"x' OR 1=1 --"}));
    EXPECT_EQ(names(""), (std::vector<std::string>{"100%_주문서", "100a주문서", "x' OR 1=1 --", "강철검", "검", "석탄"}));
    std::string many;
    for (int i = 0; i < 129; ++i) many += "k" + std::to_string(i) + ",";
    EXPECT_EQ(refusal([&] { t->rows(key, "total", many); }), "검색 키워드는 최대 128개입니다.");
    EXPECT_EQ(refusal([&] { t->rows(key, "total", std::string(4097, 'a')); }),
              "검색 키워드는 쉼표로 나눈 4096자 이내 문장이어야 합니다.");
    EXPECT_EQ(refusal([&] { t->rows(key, "total", std::string("a\0b", 3)); }),
              "검색 키워드는 쉼표로 나눈 4096자 이내 문장이어야 합니다.");
    EXPECT_EQ(refusal([&] { t->rows(key, "sold"); }), "알 수 없는 수집 목록");
    EXPECT_EQ(refusal([&] { t->rows(key, "total", "", "price"); }), "알 수 없는 정렬 항목");
}

TEST_F(AcquisitionQueries, PagingOrderAndTheTrackingList) {
    const auto page = t->rows(key, "total", "", "quantity", true, 1, 2);
    EXPECT_EQ(page.total, 6);
    EXPECT_EQ(listed(page), (Listed{{"100a주문서", 5}, {"100%_주문서", 4}}));
    const auto beyond = t->rows(key, "total", "", "observed", true, 50, 10);
    EXPECT_TRUE(beyond.rows.empty());
    EXPECT_EQ(beyond.total, 6);
    EXPECT_EQ(t->rows(key, "period").total, 0);  // no period yet
    EXPECT_EQ(t->rows("nobody", "total").total, 0);
    EXPECT_EQ(listed(t->watch_rows(key, "검,강철", "quantity", false)), (Listed{{"검", 1}, {"강철검", 2}}));
    EXPECT_EQ(refusal([&] { t->watch_rows("", "검"); }), "캐릭터/가방 프로필을 선택해 주세요.");
    EXPECT_EQ(refusal([&] { t->watch_rows(key, "검", "observed", true, -1); }), "페이지 위치가 올바르지 않습니다.");
    EXPECT_EQ(refusal([&] { t->watch_rows(key, "검", "observed", true, 0, 1001); }), "페이지 크기는 1~1000이어야 합니다.");
    EXPECT_EQ(refusal([&] { t->item_events(key, " ", "검"); }), "품목 분류와 정확한 이름이 필요합니다.");
    EXPECT_EQ(listed(t->item_events(key, "재료", "검")), (Listed{{"검", 1}}));
}

TEST_F(AcquisitionQueries, ResetsKeepWhatTheyPromise) {
    const json luna = named("00aa", "루나");
    t->reset_log();
    EXPECT_EQ(t->rows(key, "log").total, 0);
    EXPECT_EQ(t->rows(key, "total").total, 6);
    EXPECT_EQ(t->item_events(key, "재료", "검").total, 1);
    t->observe(luna, {item("검", 2), item("강철검", 2), item("석탄", 3), item("100%_주문서", 4), item("100a주문서", 5),
                      item("x' OR 1=1 --", 6)});
    EXPECT_EQ(listed(t->rows(key, "log")), (Listed{{"검", 1}}));

    const auto v = t->reset_all();
    EXPECT_EQ(v["tracking_epoch"], 1);
    EXPECT_EQ(v["status"], "모든 캐릭터 집계·기간 초기화 · 수집 로그 보존 · 다음 실제 재고부터 새 기준 설정");
    EXPECT_EQ(t->rows(key, "total").total, 0);
    EXPECT_EQ(t->rows(key, "losses").total, 0);
    EXPECT_EQ(t->item_events(key, "재료", "검").total, 0);
    t->observe(luna, {item("검", 9)});  // a baseline that keeps the owner
    EXPECT_EQ(t->view_state()["active"], key);
    t->observe(luna, {item("검", 10)});
    EXPECT_EQ(listed(t->item_events(key, "재료", "검")), (Listed{{"검", 1}}));
    EXPECT_EQ(t->rows(key, "log").total, 2);  // the older event above the watermark stays
}

TEST_F(AcquisitionQueries, DeletingTheActiveOwnerNeverReusesItsNumbers) {
    const json luna = named("00aa", "루나");
    const auto v = t->delete_character(key);
    EXPECT_EQ(v["characters"].size(), 0u);
    EXPECT_EQ(v["status"], "선택한 캐릭터 항목과 수집 기록을 삭제했습니다. 다음 실제 재고부터 새 기준을 설정합니다.");
    EXPECT_EQ(sql_count("SELECT COUNT(*) FROM acquisition_events"), 0);
    t->observe(luna, {item("검", 1)});
    EXPECT_EQ(t->view_state()["status"], "새 재고 기준 설정 · 기존 보유품 제외");
    t->observe(luna, {item("검", 2)});
    EXPECT_EQ(sql_count("SELECT MIN(id) FROM acquisition_events"), 7);
    EXPECT_EQ(refusal([&] { t->delete_character("nobody"); }), "캐릭터/가방 프로필을 선택해 주세요.");
}

TEST_F(Acquisition, DeletingUnconfirmedBagsKeepsConfirmedOnes) {
    auto t = open();
    t->observe(nullptr, bag("a", 4));
    t->observe(nullptr, bag("b", 4));
    t->observe(pair("류트", "A"), bag("c", 4));
    const auto v = t->delete_unconfirmed_characters();
    EXPECT_EQ(v["deleted_unconfirmed_count"], 2);
    EXPECT_EQ(v["characters"].size(), 1u);
    EXPECT_EQ(v["status"], "미확인 가방 항목과 수집 기록을 삭제했습니다. 확인된 캐릭터 기록은 유지합니다.");
}

// ---- persistence ----------------------------------------------------------------

TEST_F(Acquisition, OldFileWithoutEpochGainsTheColumnAndIndex) {
    {
        base::SqliteDatabase db(path.string());
        db.exec(
            "CREATE TABLE acquisition_events(id INTEGER PRIMARY KEY, session TEXT, character TEXT, category TEXT, "
            "name TEXT, quantity INTEGER, observed TEXT, period INTEGER);"
            "INSERT INTO acquisition_events VALUES(41, 'old', 'k', 'c', 'n', 1, '2020-01-01T00:00:00+09:00', NULL);");
    }
    auto t = open();
    EXPECT_EQ(sql_count("SELECT tracking_epoch FROM acquisition_events WHERE id = 41"), 0);
    EXPECT_EQ(sql_count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'acquisition_item_events'"), 1);
    EXPECT_EQ(t->view_state()["legacy_session_count"], 1);
    t->observe(pair("류트", "A"), {item("a", 1)});
    t->observe(pair("류트", "A"), {item("a", 2)});
    EXPECT_EQ(sql_count("SELECT MAX(id) FROM acquisition_events"), 42);
}

TEST_F(Acquisition, RestartShowsTheRunningPeriodStoppedWithItsSavedTime) {
    const std::string a = "[\"류트\", \"A\"]";
    std::string session;
    {
        auto t = open();
        t->observe(pair("류트", "A"), {item("a", 1)});
        t->start_period(a);
        clock.advance(30s);
        t->observe(pair("류트", "A"), {item("a", 2)});  // saved with 30 s run so far
        clock.advance(100s);
        base::SqliteDatabase db(path.string());
        auto& q = db.cached("SELECT payload FROM acquisition_metadata WHERE key = 'current'");
        ASSERT_TRUE(q.step());
        session = json::parse(q.text(0))["session"];
        // The process ends without closing the tracker.
        t.release();
    }
    auto t = open();
    const auto v = t->view_state();
    EXPECT_TRUE(v["recovered"].get<bool>());
    EXPECT_EQ(v["status"], "이전 수집 기록 이어보기 · 기간은 정지 상태 · 새 실제 재고 기준 대기");
    EXPECT_EQ(v["awaiting_baseline"], true);
    const auto& p = v["characters"][0];
    EXPECT_FALSE(p["running"].get<bool>());
    EXPECT_EQ(p["stop_reason"], "app_restart");
    EXPECT_EQ(p["stopped_label"], "2027-01-15T17:00:30+09:00");
    EXPECT_DOUBLE_EQ(p["elapsed"].get<double>(), 30.0);
    EXPECT_EQ(v["legacy_session_count"], 0);
    base::SqliteDatabase db(path.string());
    auto& q = db.cached("SELECT payload FROM acquisition_metadata WHERE key = 'current'");
    ASSERT_TRUE(q.step());
    EXPECT_EQ(json::parse(q.text(0))["session"], session);
}

TEST_F(Acquisition, CorruptSavedStateIsKeptAndANewSessionStarts) {
    {
        auto t = open();
        t->observe(pair("류트", "A"), {item("a", 1)});
        t->observe(pair("류트", "A"), {item("a", 2)});
    }
    {
        base::SqliteDatabase db(path.string());
        db.exec("UPDATE acquisition_metadata SET payload = '{\"schema\":1,\"session\":\"\"}' WHERE key = 'current'");
    }
    auto t = open();
    const auto v = t->view_state();
    EXPECT_EQ(v["persistence_warning"],
              "저장 수집 상태를 해석하지 못했습니다. 원문·이전 세션을 보존하고 새 집계를 시작합니다.");
    EXPECT_EQ(v["legacy_session_count"], 1);
    EXPECT_FALSE(v["recovered"].get<bool>());
    EXPECT_EQ(sql_count("SELECT COUNT(*) FROM acquisition_metadata WHERE key LIKE 'unreadable:%' AND length(key) = 43 "
                        "AND payload = '{\"schema\":1,\"session\":\"\"}'"),
              1);
}

TEST_F(Acquisition, EachRestoreCheckRefusesWithItsOwnReason) {
    // Every refused payload leaves a copy and a warning; the text says why
    // only in the kept copy, so the table checks that each is refused and
    // that a sound payload is adopted.
    const json good = {{"schema", 1},
                       {"session", "s"},
                       {"characters",
                        {{"k",
                          {{"key", "k"},
                           {"server", "류트"},
                           {"name", "A"},
                           {"period", 0},
                           {"elapsed", 0},
                           {"provisional", false},
                           {"identity_confirmed", true},
                           {"promotable", true},
                           {"period_history", json::array()}}}}},
                       {"aliases", {{"old", "k"}}},
                       {"tracking_epoch", 0},
                       {"log_reset_event_id", 0},
                       {"event_serial", 5},
                       {"provisional_serial", 0},
                       {"observations", 0},
                       {"revision", 3}};
    std::vector<std::pair<std::string, std::function<void(json&)>>> bad = {
        {"schema", [](json& p) { p["schema"] = 2; }},
        {"session", [](json& p) { p["session"] = ""; }},
        {"characters", [](json& p) { p["characters"] = json::array(); }},
        {"key", [](json& p) { p["characters"]["k"]["key"] = "other"; }},
        {"server", [](json& p) { p["characters"]["k"]["server"] = ""; }},
        {"period", [](json& p) { p["characters"]["k"]["period"] = -1; }},
        {"period 2^63", [](json& p) { p["characters"]["k"]["period"] = std::uint64_t{1} << 63; }},
        {"elapsed", [](json& p) { p["characters"]["k"]["elapsed"] = "1"; }},
        {"history", [](json& p) { p["characters"]["k"]["period_history"] = json::object(); }},
        {"identity", [](json& p) { p["characters"]["k"]["character_id"] = "a b"; }},
        {"pending", [](json& p) { p["characters"]["k"]["pending_character_id"] = "00aa"; }},
        {"alias type", [](json& p) { p["aliases"]["old"] = 1; }},
        {"alias loop", [](json& p) { p["aliases"] = {{"x", "y"}, {"y", "x"}}; }},
        {"alias target", [](json& p) { p["aliases"] = {{"x", "nowhere"}}; }},
        {"numbers", [](json& p) { p["revision"] = -1; }},
        {"serial", [](json& p) { p["event_serial"] = "5"; }},
    };
    auto write = [&](const std::string& payload) {
        base::SqliteDatabase db(path.string());
        db.exec("CREATE TABLE IF NOT EXISTS acquisition_metadata(key TEXT PRIMARY KEY, payload TEXT NOT NULL, saved_at TEXT NOT NULL)");
        db.cached("INSERT OR REPLACE INTO acquisition_metadata VALUES('current', ?, 'then')").bind(1, payload).run();
    };
    for (const auto& [what, change] : bad) {
        json p = good;
        change(p);
        write(p.dump());
        auto t = open();
        EXPECT_FALSE(t->view_state()["recovered"].get<bool>()) << what;
        EXPECT_NE(t->view_state()["persistence_warning"], nullptr) << what;
    }
    write(good.dump());
    auto t = open();
    const auto v = t->view_state();
    EXPECT_TRUE(v["recovered"].get<bool>());
    EXPECT_EQ(v["revision"], 4);
    EXPECT_EQ(v["aliases"]["old"], "k");
}

TEST_F(Acquisition, DatabaseFailureMidSampleLeavesStateAndFileAsBefore) {
    auto t = open();
    const json luna = named("00aa", "루나");
    t->observe(luna, {item("a", 1)});
    t->observe(luna, {item("a", 2)});
    {
        base::SqliteDatabase db(path.string());
        db.exec(
            "CREATE TRIGGER refuse_totals BEFORE INSERT ON acquisition_totals WHEN NEW.name = 'b' "
            "BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    }
    const json before = t->view_state();
    const long long events = sql_count("SELECT COUNT(*) FROM acquisition_events");
    EXPECT_THROW(t->observe(luna, {item("a", 3), item("b", 1)}), base::SqliteError);
    EXPECT_EQ(t->view_state(), before);
    EXPECT_EQ(sql_count("SELECT COUNT(*) FROM acquisition_events"), events);
    const auto inv = t->inventory_snapshot();
    EXPECT_TRUE(inv.stale);
    EXPECT_EQ(inv.status, "수집 상태 저장 실패 · 현재 재고 표시 보류");
    {
        base::SqliteDatabase db(path.string());
        db.exec("DROP TRIGGER refuse_totals");
    }
    t->observe(luna, {item("a", 3), item("b", 1)});  // the same sample now goes through from the old baseline
    EXPECT_EQ(listed(t->rows("[\"character_id\", \"00aa\"]", "total", "", "name", false)),
              (Listed{{"a", 2}, {"b", 1}}));
}

TEST_F(Acquisition, AfterCloseEveryMutationIsRefused) {
    auto t = open();
    t->observe(pair("류트", "A"), {item("a", 1)});
    t->start_period("[\"류트\", \"A\"]");
    t->close();
    const std::string closed = "수집기가 종료되었습니다.";
    const std::vector<std::function<void()>> calls = {
        [&] { t->observe(pair("류트", "A"), {item("a", 2)}); },
        [&] { t->observe_unattributed({item("a", 2)}, "x"); },
        [&] { t->gap("x"); },
        [&] { t->client_closed(); },
        [&] { t->reset_all(); },
        [&] { t->reset_log(); },
        [&] { t->delete_character("[\"류트\", \"A\"]"); },
        [&] { t->delete_unconfirmed_characters(); },
        [&] { t->start_period("[\"류트\", \"A\"]"); },
        [&] { t->stop_period("[\"류트\", \"A\"]"); },
    };
    for (const auto& call : calls) EXPECT_EQ(refusal(call), closed);
    EXPECT_EQ(t->inventory_snapshot().status, "수집기 종료 · 재고 표시 보류");
    t.reset();
    auto again = open();
    EXPECT_EQ(profile(*again, "[\"류트\", \"A\"]")["stop_reason"], "app_closed");
}

TEST_F(Acquisition, ClientExitStopsPeriodsAndForgetsTheBaseline) {
    auto t = open();
    t->observe(pair("류트", "A"), {item("a", 1)});
    t->start_period("[\"류트\", \"A\"]");
    t->client_closed();
    const auto v = t->view_state();
    EXPECT_EQ(v["characters"][0]["stop_reason"], "client_closed");
    EXPECT_TRUE(v["awaiting_baseline"].get<bool>());
    EXPECT_EQ(v["status"], "게임 클라이언트 종료 확인 · 기간 수집 중단 · 기록/경과 시간 보존");
}

TEST_F(Acquisition, LinkedCompanionFilesAreRefused) {
    fs::create_directory(dir.path() / "acquisitions.sqlite3-wal");
    EXPECT_THROW(open(), std::runtime_error);
    fs::remove(dir.path() / "acquisitions.sqlite3-wal");
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "acquisitions.sqlite3-shm");
    EXPECT_THROW(check_acquisition_files(path), std::runtime_error);
}

}  // namespace
}  // namespace mini_torvek
