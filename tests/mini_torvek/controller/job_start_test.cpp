// A start payload checked for its kind, on the shipped catalogs, before the
// job runs its body, along the page's road (the start adds the item to the
// operating queue and runs it; the dispatcher parses it once more and runs
// its row's body): what the body receives, and each refusal in its order;
// the job-kind table the start and the dispatcher read.
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/fake_jobs/fake_runner.hpp"
#include "fixtures/route_window.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/controller/queue_end.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/map/map_stand_in.hpp"
#include "mini_torvek/map/map_workspace.hpp"
#include "mini_torvek/store/life_queue.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

// A controller whose coordinate pool is the tiny pool prepared on a 1920 x
// 1080 window (or not prepared at all), and whose job bodies are scripted.
class StartTest : public ::testing::Test {
protected:
    void SetUp() override { build(true); }

    void build(bool prepared) {
        controller_.reset();
        UiRouteRuntimeOptions runtime_options;
        runtime_options.pack_path = fixtures::shipped_resources() / "ui-rules" / "default.json";
        runtime_options.require_prepared = true;
        runtime_options.cache = false;
        runtime_ = std::make_shared<UiRouteRuntime>(runtime_options);
        if (prepared) runtime_->prepare_all(window_, fixtures::TinyCompiler{});
        IntegratedOptions o;
        o.web.data_path = dir_ / "data";
        o.web.clock = &clock_;
        o.web.start_tracking = false;
        o.web.coordinate_runtime = runtime_;
        o.web.job_runner = [this](AutomationService& service, std::string_view body, const json& arguments) {
            return runner_.run(service, body, arguments);
        };
        runner_.returns({{"state", "complete"}});
        controller_ = std::make_unique<IntegratedController>(std::move(o));
    }

    // The page's start: the arguments the body got, or the refusal's text,
    // given when the item is added or, at its dispatch, as the item's detail.
    json start(const json& payload) {
        const json answer = controller_->request("start", payload);
        if (answer["ok"] != true) return answer["error"]["message"];
        EXPECT_EQ(answer["data"]["started"], true);
        return dispatched();
    }

    // An item already stored in the operating queue, run by the queue.
    json dispatch_stored(const json& payload) {
        json record = controller_->operation_queue().snapshot();
        record["items"].push_back({{"id", "0123456789abcdef0123456789abcdef"},
                                   {"title", "저장된 항목"},
                                   {"payload", payload},
                                   {"fingerprint", "stored"},
                                   {"state", "pending"},
                                   {"detail", ""},
                                   {"progress", json::object()}});
        controller_->operation_queue().save(record);
        const json answer = controller_->request("operation_run", json::object());
        if (answer["ok"] != true) return answer["error"]["message"];
        return dispatched();
    }

    // Once the queue ran the item: the body's call, else the item's detail.
    // The item then leaves the queue, so that each case runs alone.
    json dispatched() {
        const std::size_t before = calls_seen_;
        EXPECT_TRUE(controller_->operation_queue().wait_stopped(fixtures::EVENT_WAIT));
        const json items = controller_->operation_queue().snapshot()["items"];
        for (const json& item : items) {
            const json removed = controller_->request("operation_edit", {{"id", item["id"]}, {"action", "remove"}});
            EXPECT_EQ(removed["ok"], true) << removed;
        }
        const auto calls = runner_.calls();
        calls_seen_ = calls.size();
        if (calls.size() == before) return items.empty() ? json() : items.back()["detail"];
        EXPECT_EQ(calls.size(), before + 1);
        EXPECT_EQ(items.back()["state"], "complete") << items;
        return json{{"body", calls.back().body}, {"arguments", calls.back().arguments}};
    }

    fixtures::TempDir dir_;
    base::VirtualClock clock_;
    fixtures::RulesScope rules_{json::object()};
    fixtures::FakeRouteWindow window_;
    std::shared_ptr<UiRouteRuntime> runtime_;
    fixtures::FakeRunner runner_;
    std::size_t calls_seen_ = 0;
    std::unique_ptr<IntegratedController> controller_;
};

const json ALBY = {{"name", "알비"}};
// The end the page chooses for a task that has none of its own.
const json USER_STOP = {{"mode", "user_stop"}};
const json ABYSS = {{"name", "허상의 정박지"}};

json dungeon(json fields) {
    json payload = {{"kind", "dungeon"}, {"module", "dungeon"}, {"destination", ALBY}};
    for (auto it = fields.begin(); it != fields.end(); ++it) payload[it.key()] = it.value();
    return payload;
}

json abyss(json fields) {
    json payload = {{"kind", "dungeon"}, {"module", "abyss"}, {"destination", ABYSS}};
    for (auto it = fields.begin(); it != fields.end(); ++it) payload[it.key()] = it.value();
    return payload;
}

// The dungeon payload: defaults completed from the catalog row, the integer
// bounds, the food and snack rules and the rotation.
TEST_F(StartTest, DungeonPayloadsAreCompletedOrRefusedInOrder) {
    const json defaults = start(dungeon({}))["arguments"];
    EXPECT_EQ(defaults["mode"], "count");
    EXPECT_EQ(defaults["repetitions"], 1);
    EXPECT_EQ(defaults["destination"],
              (json{{"name", "알비"}, {"difficulty", "매우 어려움"}, {"section", "1-1"}, {"party", "함께하기"}}));
    EXPECT_EQ(defaults["abyss_reentry"], "other_dungeon");
    EXPECT_EQ(defaults["snack_batch_count"], 10);
    EXPECT_EQ(defaults["stop_on_snack_empty"], true);

    struct Case {
        const char* name;
        json payload;
        json expected;  // a refusal text, or the checked field that tells the case
        const char* field;
    };
    const std::vector<Case> cases = {
        {"repetitions true", dungeon({{"repetitions", true}}), "반복 횟수 정수 범위를 확인해 주세요.", nullptr},
        {"repetitions 0", dungeon({{"repetitions", 0}}), "반복 횟수 정수 범위를 확인해 주세요.", nullptr},
        {"repetitions a fraction", dungeon({{"repetitions", 1.5}}), "반복 횟수 정수 범위를 확인해 주세요.", nullptr},
        {"repetitions a text", dungeon({{"repetitions", "2"}}), "반복 횟수 정수 범위를 확인해 주세요.", nullptr},
        {"repetitions 999,999", dungeon({{"repetitions", 999'999}}), 999'999, "repetitions"},
        {"repetitions 1,000,000", dungeon({{"repetitions", 1'000'000}}), "반복 횟수 정수 범위를 확인해 주세요.", nullptr},
        {"unknown module", dungeon({{"module", "raid"}}), MSG_DUNGEON_KIND, nullptr},
        {"mode of another kind", dungeon({{"mode", "until_stopped"}, {"_queue_end", USER_STOP}}), "선택한 던전 종류의 종료 조건이 아닙니다.", nullptr},
        {"destination not an object", dungeon({{"destination", "알비"}}), MSG_DUNGEON_DESTINATION, nullptr},
        {"destination not in the catalog", dungeon({{"destination", {{"name", "없는 던전"}}}}), MSG_DUNGEON_PICK, nullptr},
        {"difficulty not of the row", dungeon({{"destination", {{"name", "알비"}, {"difficulty", "지옥"}}}}),
         MSG_DUNGEON_DIFFICULTY_PARTY, nullptr},
        {"section not of the row", dungeon({{"destination", {{"name", "알비"}, {"section", "9구역"}}}}),
         MSG_DUNGEON_SECTION, nullptr},
        {"food not a flag", dungeon({{"food", 1}}), MSG_FOOD_LOOT, nullptr},
        {"double loot on a counted dungeon", dungeon({{"double_loot", true}}), true, "double_loot"},
        {"double loot on Abyss", abyss({{"double_loot", true}}), MSG_DOUBLE_LOOT, nullptr},
        {"Abyss free count is a count", abyss({{"mode", "free_count"}}), "count", "mode"},
        {"Abyss food at 3", abyss({{"food", true}, {"repetitions", 3}}), false, "food"},
        {"Abyss food at 4", abyss({{"food", true}, {"repetitions", 4}}), true, "food"},
        {"Abyss until stopped keeps food", abyss({{"food", true}, {"mode", "free_infinite"}, {"_queue_end", USER_STOP}}),
         true, "food"},
        {"travel snack on Abyss with food", abyss({{"food", true}, {"repetitions", 4}, {"travel_snack", true}}), true,
         "travel_snack"},
        {"travel snack without food", abyss({{"travel_snack", true}, {"repetitions", 4}}), MSG_TRAVEL_SNACK, nullptr},
        {"travel snack on a deep dungeon",
         {{"kind", "dungeon"}, {"module", "deep"}, {"destination", {{"name", "알비 심층"}}}, {"food", true},
          {"travel_snack", true}},
         MSG_TRAVEL_SNACK, nullptr},
        {"snack batch 1", dungeon({{"snack_batch_count", 1}}), 1, "snack_batch_count"},
        {"snack batch 999,999", dungeon({{"snack_batch_count", 999'999}}), 999'999, "snack_batch_count"},
        {"snack batch 1,000,000", dungeon({{"snack_batch_count", 1'000'000}}), MSG_SNACK_BATCH, nullptr},
        {"snack batch 2^32", dungeon({{"snack_batch_count", 4'294'967'296LL}}), MSG_SNACK_BATCH, nullptr},
        {"snack batch 0", dungeon({{"snack_batch_count", 0}}), MSG_SNACK_BATCH, nullptr},
        {"snack batch true", dungeon({{"snack_batch_count", true}}), MSG_SNACK_BATCH, nullptr},
        {"stop on empty not a flag", dungeon({{"stop_on_snack_empty", "yes"}}), MSG_SNACK_EMPTY_STOP, nullptr},
        {"Abyss retry", abyss({{"abyss_reentry", "retry"}}), "retry", "abyss_reentry"},
        {"Abyss re-entry unknown", abyss({{"abyss_reentry", "again"}}), MSG_ABYSS_REENTRY, nullptr},
        {"re-entry forced for other kinds", dungeon({{"abyss_reentry", "retry"}}), "other_dungeon", "abyss_reentry"},
        {"repair not a flag", abyss({{"abyss_repair", "y"}}), MSG_ABYSS_REPAIR_FLAG, nullptr},
        {"repair outside Abyss", dungeon({{"abyss_repair", true}}), MSG_ABYSS_REPAIR_ONLY, nullptr},
    };
    for (const Case& c : cases) {
        const json got = start(c.payload);
        if (!c.field) {
            EXPECT_EQ(got, c.expected) << c.name;
        } else {
            ASSERT_TRUE(got.is_object()) << c.name << ": " << got;
            EXPECT_EQ(got["arguments"][c.field], c.expected) << c.name;
        }
    }
}

// A kind that is no text is the page's fault: an invalid request, with the
// message of a kind the queue does not take, and nothing stored.
TEST_F(StartTest, AKindThatIsNoTextIsAnInvalidRequest) {
    const json answer = controller_->request("start", {{"kind", json::array()}});
    ASSERT_EQ(answer["ok"], false) << answer;
    EXPECT_EQ(answer["error"]["code"], "invalid_request");
    EXPECT_EQ(answer["error"]["message"], MSG_OPERATION_KIND);
    EXPECT_TRUE(controller_->operation_queue().snapshot()["items"].empty());
}

TEST_F(StartTest, AnAbyssRotationReplacesTheDestinationAndForcesOtherDungeon) {
    const json rotation = {{{"name", "광기의 동굴"}, {"difficulty", "입문"}, {"party", "혼자하기"}},
                           {{"name", "흩어진 물길"}, {"difficulty", "입문"}, {"party", "혼자하기"}}};
    const json got = start(abyss({{"abyss_rotation", rotation}, {"abyss_reentry", "retry"}}))["arguments"];
    EXPECT_EQ(got["destination"]["name"], "광기의 동굴");
    EXPECT_EQ(got["abyss_reentry"], "other_dungeon");
    EXPECT_EQ(got["abyss_rotation"].size(), 2u);
}

// The rotation is the parser's to check: a start and an item stored
// without passing the start meet the same refusal, and a valid rotation
// stands in for the destination and the re-entry way the payload gives,
// in the item the queue keeps and shows.
TEST_F(StartTest, AnAbyssRotationIsCheckedOnceWithOneMessage) {
    const json first = {{"name", "광기의 동굴"}, {"difficulty", "입문"}, {"party", "혼자하기"}};
    const json second = {{"name", "흩어진 물길"}, {"difficulty", "입문"}, {"party", "혼자하기"}};
    const json two = json::array({first, second});
    struct Case {
        const char* name;
        json payload;
        const char* refusal;
    };
    const std::vector<Case> cases = {
        {"not a list", abyss({{"abyss_rotation", "광기의 동굴"}}), "어비스 순환 목록 형식이 올바르지 않습니다."},
        {"outside the Abyss", dungeon({{"abyss_rotation", two}}), "던전 순환은 어비스 전용입니다."},
        {"one entry", abyss({{"abyss_rotation", json::array({first})}}), "번갈아 돌 어비스를 두 종류 이상 선택해 주세요."},
        {"an entry twice", abyss({{"abyss_rotation", json::array({first, first})}}),
         "어비스 순환 목록에 같은 던전이 중복되었습니다."},
        {"an entry no object", abyss({{"abyss_rotation", json::array({first, "흩어진 물길"})}}),
         "어비스 순환 항목 형식이 올바르지 않습니다."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(start(c.payload), c.refusal) << c.name;
        EXPECT_EQ(dispatch_stored(c.payload), c.refusal) << c.name;
    }

    const json rotating =
        abyss({{"abyss_rotation", two}, {"destination", {{"name", "없는 던전"}}}, {"abyss_reentry", "again"}});
    const json added = controller_->request("operation_add", rotating);
    ASSERT_EQ(added["ok"], true) << added;
    const json item = controller_->operation_queue().snapshot()["items"].back();
    EXPECT_EQ(item["payload"]["destination"]["name"], "광기의 동굴");
    EXPECT_EQ(item["payload"]["abyss_reentry"], "other_dungeon");
    EXPECT_NE(item["title"].get<std::string>().find("순환: 광기의 동굴 → 흩어진 물길"), std::string::npos) << item;
    EXPECT_EQ(controller_->request("operation_edit", {{"id", item["id"]}, {"action", "remove"}})["ok"], true);
    for (const json& got : {start(rotating), dispatch_stored(rotating)}) {
        ASSERT_TRUE(got.is_object()) << got;
        EXPECT_EQ(got["arguments"]["destination"]["name"], "광기의 동굴");
        EXPECT_EQ(got["arguments"]["abyss_reentry"], "other_dungeon");
    }
}

TEST_F(StartTest, TheOtherKindsTakeOnlyTheirFields) {
    EXPECT_EQ(start({{"kind", "nightmare_drill"}}), (json{{"body", "nightmare_drill"}, {"arguments", json::object()}}));
    // The page's drill takes no end either; an item stored with a setting
    // meets the drill's own check at its dispatch.
    EXPECT_EQ(start({{"kind", "nightmare_drill"}, {"repetitions", 2}}), MSG_END_NIGHTMARE);
    EXPECT_EQ(dispatch_stored({{"kind", "nightmare_drill"}, {"repetitions", 2}}), MSG_NIGHTMARE_EXTRA);
    EXPECT_EQ(start({{"kind", "fishing"}, {"_fishing_goal", 3}, {"_queue_end", USER_STOP}}),
              (json{{"body", "fishing"}, {"arguments", {{"goal", 3}}}}));
    EXPECT_EQ(start({{"kind", "fishing"}, {"_fishing_goal", 3.0}, {"_queue_end", USER_STOP}})["arguments"],
              (json{{"goal", 3}}));
    EXPECT_EQ(start({{"kind", "fishing"}, {"_queue_end", USER_STOP}})["arguments"], (json{{"goal", nullptr}}));
    // A goal the fishing cannot count is refused when the item is added, and
    // an item stored with one at its dispatch: no job starts.
    for (const json& bad : {json(0), json(2.5), json::object({{"count", 3}})}) {
        EXPECT_EQ(start({{"kind", "fishing"}, {"_fishing_goal", bad}, {"_queue_end", USER_STOP}}), "낚시 목표 횟수 오류")
            << bad.dump();
        EXPECT_EQ(dispatch_stored({{"kind", "fishing"}, {"_fishing_goal", bad}}), "낚시 목표 횟수 오류") << bad.dump();
    }
    EXPECT_EQ(start({{"kind", "fishing"}, {"bait", 1}, {"_queue_end", USER_STOP}}), MSG_FISHING_EXTRA);

    const json gather = start({{"kind", "gather"}, {"node_id", "apple-tree"}, {"goal", 5}})["arguments"];
    EXPECT_EQ(gather["node"]["id"], "apple-tree");
    EXPECT_EQ(gather["node"]["skill"], "일상 채집");
    EXPECT_EQ(gather["goal"], 5);
    EXPECT_EQ(gather["goal_kind"], "actions");
    EXPECT_TRUE(start({{"kind", "gather"}, {"node_id", "no-such-node"}}).is_string()) << "refused";

    const json processing = start({{"kind", "processing"}, {"recipe_id", "wood-01"}, {"_queue_end", USER_STOP}})["arguments"];
    EXPECT_EQ(processing["recipe"]["id"], "wood-01");
    EXPECT_EQ(processing["goal_kind"], "infinite");
    EXPECT_EQ(processing["navigate"], true);

    EXPECT_EQ(start({{"kind", "life_queue"}, {"repeat", "yes"}}), MSG_LIFE_REPEAT);
    EXPECT_EQ(start({{"kind", "life_queue"}}), MSG_LIFE_NOTHING_TO_RUN);
    // The page's quest queue is added as its missions; a quest-queue item
    // already stored runs the queue's own checks at its dispatch.
    EXPECT_EQ(start({{"kind", "quest_queue"}}), MSG_QUEST_PICK);
    EXPECT_EQ(dispatch_stored({{"kind", "quest_queue"}, {"id", "x"}}), MSG_QUEST_QUEUE_ORDER);
    EXPECT_EQ(dispatch_stored({{"kind", "quest_queue"}}), MSG_QUEST_QUEUE_EMPTY);
    EXPECT_EQ(start({{"kind", "raid"}}), MSG_OPERATION_KIND);
    EXPECT_EQ(dispatch_stored({{"kind", "raid"}}), MSG_START_KIND);
}

TEST_F(StartTest, MapMovesAcceptOnlyTheirForms) {
    const json aran = start({{"kind", "map_move"}, {"method", "spot"}, {"destination", "npc:aran"}});
    ASSERT_TRUE(aran.is_object()) << aran;
    // The body moves by the request the parser normalised, the form the job records.
    EXPECT_EQ(aran["arguments"]["request"]["method"], "spot");
    EXPECT_EQ(aran["arguments"]["request"]["goal"]["source_destination"], "npc:aran");
    EXPECT_EQ(aran["arguments"]["request"]["goal"]["world_data_key"], "sample_village_a");
    EXPECT_EQ(aran["arguments"]["expected_owner"], nullptr);
    // A destination the shipped catalog does not know is refused before any job.
    EXPECT_NE(start({{"kind", "map_move"}, {"method", "spot"}, {"destination", "npc:1"}}), MSG_JOB_BODY_MISSING);
    EXPECT_EQ(runner_.calls().size(), 1u);
    EXPECT_EQ(start({{"kind", "map_move"}, {"method", "coordinate"}, {"destination", "npc:1"}}), MSG_MAP_STATIC_FIELDS);
    EXPECT_EQ(start({{"kind", "map_move"}, {"method", "spot"}, {"destination", "npc:1"}, {"marker_key", "a"}}),
              MSG_MAP_STATIC_FIELDS);
    EXPECT_EQ(start({{"kind", "map_move"}, {"method", "fly"}, {"selection_token", "t"}}), MSG_MAP_MOVE_METHOD);
    EXPECT_EQ(start({{"kind", "map_move"}, {"method", "spot"}, {"map_position", {1, 2}}, {"selection_token", "t"}}),
              MSG_MAP_CURRENT_FIELDS);
    EXPECT_EQ(start({{"kind", "map_move"}, {"speed", 2}}), MSG_MAP_MOVE_FIELDS);
    // No map has been read: every pick on a current map is stale.
    EXPECT_EQ(start({{"kind", "map_move"}, {"method", "spot"}, {"marker_key", "a"}, {"selection_token", "t"}}),
              MSG_MAP_REFRESH);
}

TEST_F(StartTest, EveryKindWaitsForThePreparedPool) {
    build(false);
    const std::vector<json> payloads = {
        dungeon({}),
        {{"kind", "nightmare_drill"}},
        {{"kind", "fishing"}, {"_queue_end", USER_STOP}},
        {{"kind", "gather"}, {"node_id", "apple-tree"}},
        {{"kind", "processing"}, {"recipe_id", "wood-01"}, {"_queue_end", USER_STOP}},
        {{"kind", "map_move"}, {"method", "spot"}, {"destination", "npc:1"}},
    };
    for (const json& payload : payloads) {
        EXPECT_EQ(start(payload), std::string(MSG_PREPARE_FIRST)) << payload;
    }
    // The kinds over saved rows, stored as the queue keeps them: the gate
    // comes before their rows are read.
    const std::vector<json> stored = {
        {{"kind", "life_queue"}},
        {{"kind", "bag_cleanup"}},
        {{"kind", "quest_queue"}},
    };
    for (const json& payload : stored) {
        EXPECT_EQ(dispatch_stored(payload), std::string(MSG_PREPARE_FIRST)) << payload;
    }
    EXPECT_TRUE(runner_.calls().empty());
    EXPECT_EQ(controller_->job(), nullptr);
}

// ---- the page's move on the current map, on the shipped world ----

// The game on the shipped 1080p pool showing the shipped world's map, and a
// controller whose map reads and moves open their sessions on that map and
// whose job runs on the desk's service (sharing the desk's Store).
struct PageMapDesk {
    PopupDesk desk{fixtures::shipped_pool(fixtures::CLIENT_1080P)};
    StandInMap map{desk};
    std::unique_ptr<IntegratedController> controller;

    PageMapDesk() {
        map.sample_world();
        map.open = true;
        IntegratedOptions o;
        o.web.data_path = desk.store_dir.path();
        o.web.store = std::shared_ptr<Store>(std::shared_ptr<void>(), &desk.store);
        o.web.clock = &desk.g.clock;
        o.web.start_tracking = false;
        o.web.coordinate_runtime = desk.runtime;
        o.web.ui_settings_reader = desk.g.reader;
        o.web.automation_factory = [this](std::string_view) {
            return std::shared_ptr<AutomationService>(std::shared_ptr<void>(), &desk.service);
        };
        o.web.map_sessions = [this](std::uint32_t, std::stop_token) { return std::make_unique<StandInSession>(map); };
        controller = std::make_unique<IntegratedController>(std::move(o));
    }
    ~PageMapDesk() { controller.reset(); }

    json ask(const std::string& action, const json& payload = json::object()) {
        const json answer = controller->request(action, payload);
        return answer["ok"] == true ? answer["data"] : answer["error"]["message"];
    }
    // The page's read button; answers the workspace once the read ended.
    json read_map() {
        const json started = ask("map_refresh");
        EXPECT_TRUE(started.is_object()) << started;
        EXPECT_TRUE(fixtures::eventually([&] { return ask("snapshot")["map_workspace"]["busy"] == false; }));
        return ask("snapshot")["map_workspace"];
    }
    // Starts the move as the page does and answers its outcome, or the
    // refusal's text (at its dispatch, the item's detail). The item then
    // leaves the queue, so that the next move runs alone.
    json move(const json& payload) {
        const json started = ask("start", payload);
        if (!started.is_object()) return started;
        EXPECT_TRUE(controller->operation_queue().wait_stopped(fixtures::EVENT_WAIT));
        const json outcome = controller->last_operation_outcome();
        const json items = controller->operation_queue().snapshot()["items"];
        for (const json& item : items) ask("operation_edit", {{"id", item["id"]}, {"action", "remove"}});
        if (outcome.is_null() && !items.empty()) return items.back()["detail"];
        return outcome;
    }
};

// A pick on the map the page read runs the game's own move to the picked
// place: the pick's owner guards it, every read of the move reaches the
// page's map (so the token of the pick is stale afterwards), and a pick
// whose character changed before the start sends nothing.
TEST(PageMapMove, APickOnTheReadMapMovesThereAndRenewsThePagesMap) {
    struct Case {
        const char* name;
        std::function<json(const json& summary, PageMapDesk&)> pick;  // the start payload
        json arrived_at;  // null: the character changed after the pick
        json pressed = nullptr;  // the map point the game took, for a point pick
    };
    const auto marker = [](const json& summary, PageMapDesk& d) {
        const json rows = d.ask("map_query", {{"search", "상인 아란"}});
        EXPECT_EQ(rows["rows"].size(), 1u) << rows;
        return json{{"kind", "map_move"},
                    {"method", "spot"},
                    {"marker_key", rows["rows"][0]["key"]},
                    {"selection_token", summary["selection_token"]}};
    };
    const std::vector<Case> cases = {
        {"marker", marker, json::array({1020.0, 845.5})},
        {"map point",
         [](const json& summary, PageMapDesk&) {
             return json{{"kind", "map_move"},
                         {"method", "coordinate"},
                         {"map_position", {600.0, -200.0}},
                         {"selection_token", summary["selection_token"]}};
         },
         json::array({500.0, 500.0}), json::array({600.0, -200.0})},
        {"marker, character changed",
         [&marker](const json& summary, PageMapDesk& d) {
             const json payload = marker(summary, d);
             d.map.identity = {{"character_id", "2002"}};
             return payload;
         },
         nullptr},
    };
    for (const Case& c : cases) {
        PageMapDesk d;
        const json summary = d.read_map();
        ASSERT_EQ(summary["map_ready"], true) << c.name << ": " << summary;
        ASSERT_EQ(summary["world_data_key"], "sample_village_a") << c.name;
        const json payload = c.pick(summary, d);
        const json outcome = d.move(payload);
        ASSERT_TRUE(outcome.is_object()) << c.name << ": " << outcome;
        if (c.arrived_at.is_null()) {
            EXPECT_EQ(outcome["state"], "attention") << c.name;
            EXPECT_EQ(outcome["reason"], MSG_MAP_EXPECTED_OWNER) << c.name;
            EXPECT_EQ(d.map.selections, 0) << c.name;
            EXPECT_EQ(d.map.move_presses, 0) << c.name;
            continue;
        }
        EXPECT_EQ(outcome["state"], "complete") << c.name << ": " << outcome;
        EXPECT_EQ(outcome["result"]["state"], "arrived") << c.name;
        EXPECT_EQ(json::array({d.map.px, d.map.py}), c.arrived_at) << c.name;
        EXPECT_EQ(d.map.move_presses, 1) << c.name;
        if (!c.pressed.is_null()) {
            ASSERT_TRUE(d.map.pressed_point) << c.name;
            EXPECT_NEAR((*d.map.pressed_point)[0].get<double>(), c.pressed[0].get<double>(), 2.0) << c.name;
            EXPECT_NEAR((*d.map.pressed_point)[1].get<double>(), c.pressed[1].get<double>(), 2.0) << c.name;
        }
        EXPECT_EQ(d.desk.store.snapshot()["map_movement_pending"]["phase"], "arrived") << c.name;
        const json after = d.ask("snapshot")["map_workspace"];
        EXPECT_EQ(after["world_position"], c.arrived_at) << c.name;
        EXPECT_NE(after["selection_token"], summary["selection_token"]) << c.name;
        EXPECT_EQ(d.move(payload), MSG_MAP_REFRESH) << c.name;
    }
}

// A destination of the shipped movement catalog needs no read: the move
// opens the map, switches to the destination's region and arrives.
TEST(PageMapMove, ACatalogDestinationMovesWithoutARead) {
    PageMapDesk d;
    d.map.open = false;
    d.map.region = "sample_town_b";
    const json outcome = d.move({{"kind", "map_move"}, {"method", "spot"}, {"destination", "npc:aran"}});
    ASSERT_TRUE(outcome.is_object()) << outcome;
    EXPECT_EQ(outcome["result"]["state"], "arrived") << outcome;
    EXPECT_EQ(outcome["result"]["goal"]["source_destination"], "npc:aran");
    EXPECT_EQ(d.map.region, "sample_village_a");
    EXPECT_EQ(d.map.px, 1020.0);
    EXPECT_EQ(d.ask("snapshot")["map_workspace"]["world_position"], json::array({1020.0, 845.5}));
}

// ---- the job-kind table ----

TEST_F(StartTest, EveryKindThePageAddsHasARowWithTheTitleThePageShows) {
    // The task form's kinds, as the shipped page lists them with their names.
    std::ifstream in(fixtures::shipped_resources() / "web-ui" / "index.html");
    const std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t select = page.find("<select id=\"task-kind\">");
    ASSERT_NE(select, std::string::npos);
    const std::string options = page.substr(select, page.find("</select>", select) - select);
    const std::regex option("<option value=\"([a-z_]+)\">([^<]+)</option>");
    std::size_t kinds = 0;
    for (auto it = std::sregex_iterator(options.begin(), options.end(), option); it != std::sregex_iterator(); ++it, ++kinds) {
        const JobKind* row = controller_->job_kinds().find((*it)[1].str());
        ASSERT_NE(row, nullptr) << (*it)[1];
        EXPECT_EQ(row->title, (*it)[2].str());
        EXPECT_TRUE(row->parse && row->body) << row->name;
    }
    EXPECT_EQ(kinds, 7u);
    // The map tab's move is a row of its own.
    const JobKind* move = controller_->job_kinds().find("map_move");
    ASSERT_NE(move, nullptr);
    EXPECT_EQ(move->title, "지도 이동");
}

// Typed code tells the kinds apart by their Kind: every row of the engine
// names one, each Kind has its row, and its written name reads back as it.
TEST_F(StartTest, EveryRowOfTheEngineIsATypedKind) {
    std::set<Kind> typed;
    for (const std::string& name : controller_->job_kinds().names()) {
        const JobKind* row = controller_->job_kinds().find(name);
        ASSERT_NE(row, nullptr) << name;
        EXPECT_NE(row->kind, Kind::other) << name;
        EXPECT_EQ(kind_name(row->kind), name);
        EXPECT_EQ(record_kind(json{{"kind", name}}), row->kind) << name;
        typed.insert(row->kind);
    }
    // Each Kind after `other` up to the first without a name has its row.
    int kinds = 1;
    for (; !kind_name(static_cast<Kind>(kinds)).empty(); ++kinds) {
        EXPECT_TRUE(typed.contains(static_cast<Kind>(kinds))) << kind_name(static_cast<Kind>(kinds));
    }
    EXPECT_EQ(typed.size(), static_cast<std::size_t>(kinds - 1));
    // A name of no Kind, or a record naming none, is `other`.
    controller_->job_kinds().add({"test_kind", "시험 작업", QueueRule::job, {}, {}});
    EXPECT_EQ(controller_->job_kinds().find("test_kind")->kind, Kind::other);
    for (const json& record : {json{{"kind", "test_kind"}}, json{{"kind", 3}}, json::object(), json("gather")}) {
        EXPECT_EQ(record_kind(record), Kind::other) << record;
    }
    EXPECT_EQ(kind_name(Kind::other), "");
}

// The page's start runs a row's parser when the item is added and once
// more at its dispatch, before its body.
TEST_F(StartTest, AKindIsOneRowWhosePayloadIsParsedOnAddAndAtItsDispatch) {
    int parsed = 0;
    controller_->job_kinds().add({"test_kind", "시험 작업", QueueRule::job,
                                  [&parsed](const json& p) {
                                      ++parsed;
                                      if (!p.contains("count") || !p["count"].is_number_integer()) {
                                          throw MiniError(std::string_view("횟수를 입력해 주세요."));
                                      }
                                      return json{{"count", p["count"]}};
                                  },
                                  [](AutomationService&, const json& arguments) { return arguments; }});
    EXPECT_EQ(start({{"kind", "test_kind"}, {"count", 3}}), (json{{"body", "test_kind"}, {"arguments", {{"count", 3}}}}));
    EXPECT_EQ(parsed, 2);
    EXPECT_EQ(start({{"kind", "test_kind"}, {"count", "3"}}), "횟수를 입력해 주세요.");
    EXPECT_EQ(parsed, 3) << "refused on add, never dispatched";
    // One name, one row; a kind no row names is refused with the one message
    // of each road.
    EXPECT_THROW(controller_->job_kinds().add({"test_kind", "", QueueRule::job, {}, {}}), std::logic_error);
    EXPECT_EQ(start({{"kind", "test_kind_2"}}), MSG_OPERATION_KIND);
    EXPECT_EQ(dispatch_stored({{"kind", "test_kind_2"}}), MSG_START_KIND);
    EXPECT_EQ(parsed, 3);
    // A job row without a parser is no kind the dispatcher starts.
    controller_->job_kinds().add({"test_unparsed", "시험 작업", QueueRule::job, {}, {}});
    EXPECT_EQ(dispatch_stored({{"kind", "test_unparsed"}}), MSG_START_KIND);
}

}  // namespace
}  // namespace mini_torvek
