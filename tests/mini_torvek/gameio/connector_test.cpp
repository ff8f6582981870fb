#include "mini_torvek/gameio/connector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <initializer_list>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/core/errors.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
namespace {

using json = nlohmann::json;
using fixtures::error_text;
using namespace std::chrono_literals;

const json STATUS = {{"pipe", "connected"}};
const json CAPABILITIES = {{"commands",
                            {{{"Command", "get_items"}},
                             {{"Command", "status"}},
                             {{"Command", "get_activity"}},
                             {{"Command", "capabilities"}},
                             {{"Command", "get_gatherable_items"}},
                             {{"Command", "get_altering_works"}},
                             {{"Command", "get_instruments"}},
                             {{"Command", "get_music_scores"}},
                             "not a row",
                             {{"Note", "no command"}}}}};

// Records the waits of a virtual clock that moves at once.
class RecordingClock final : public base::Clock {
public:
    base::WallTime utc_now() override { return inner.utc_now(); }
    base::MonoTime monotonic_now() override { return inner.monotonic_now(); }
    bool sleep_for(base::Duration d, std::stop_token stop) override {
        {
            std::lock_guard lock(mutex);
            sleeps.push_back(std::chrono::duration<double>(d).count());
        }
        return inner.sleep_for(d, stop);
    }
    double slept() {
        std::lock_guard lock(mutex);
        double total = 0;
        for (double s : sleeps) total += s;
        return total;
    }
    base::VirtualClock inner;
    std::mutex mutex;
    std::vector<double> sleeps;
};

class ConnectorTest : public ::testing::Test {
protected:
    fixtures::TempDir dir;
    fixtures::FakeCli cli{dir.path() / "cli"};
    RecordingClock clock;
    Connector connector{cli.executable(), ConnectorOptions{&clock}};

    void connectable() {
        cli.reply("status", STATUS);
        cli.reply("capabilities", CAPABILITIES);
    }
};

// A bound check that counts its calls, so a test can wait until a thread
// sits in one of the connector's 0.1 s wait loops.
struct Waiter {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    void operator()() {
        std::lock_guard lock(mutex);
        ++calls;
        changed.notify_all();
    }
    void wait_calls(int n) {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return calls >= n; }));
    }
};

// Waits (bounded) until the fake tool has logged `count` starts of `command`.
void wait_starts(const fixtures::FakeCli& cli, const std::string& command, std::size_t count) {
    ASSERT_TRUE(fixtures::eventually([&] { return cli.starts(command).size() >= count; }))
        << "the tool never started " << command;
}

TEST(ConnectorDecoder, AnswersAndEnvelopes) {
    EXPECT_EQ(decode_answer(0, "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\":1}", false), (json{{"a", 1}}));
    EXPECT_EQ(decode_answer(0, R"({"status":"accepted","body":"{\"x\":[1]}"})", false), (json{{"x", {1}}}));
    EXPECT_EQ(decode_answer(0, R"({"status":"accepted"})", false), json::object());
    EXPECT_EQ(decode_answer(0, R"({"status":"accepted","body":"plain words"})", false),
              (json{{"message", "plain words"}}));
    EXPECT_EQ(decode_answer(0, R"([1,2])", false), (json{1, 2}));
    for (const auto& quiet : {"null", "false", "0", "\"\"", "{}", "[]"}) {
        EXPECT_EQ(decode_answer(0, std::string(R"({"error":)") + quiet + "}", false).size(), 1u) << quiet;
    }
    // Error tolerance returns what the tool refused.
    EXPECT_EQ(decode_answer(0, R"({"status":"rejected","body":{"message":"no"}})", true),
              (json{{"message", "no"}, {"status", "rejected"}}));
    EXPECT_EQ(decode_answer(4, R"({"error":"invalid_state"})", true), (json{{"error", "invalid_state"}}));
    EXPECT_EQ(decode_answer(0, R"({"error":"invalid_state"})", true), (json{{"error", "invalid_state"}}));
}

TEST(ConnectorDecoder, Refusals) {
    struct Case {
        int exit;
        std::string output;
        std::string message;
    };
    const std::vector<Case> cases = {
        {0, "", "커넥터 응답을 해석하지 못했습니다."},
        {0, "not json", "커넥터 응답을 해석하지 못했습니다."},
        {0, "\"text\"", "커넥터 응답 형식이 변경되었습니다."},
        {0, "5", "커넥터 응답 형식이 변경되었습니다."},
        {0, R"({"status":"busy","body":{"message":"게임이 바쁩니다"}})", "커넥터가 명령을 실행하지 않았습니다: 게임이 바쁩니다"},
        {0, R"({"status":"busy"})", "커넥터가 명령을 실행하지 않았습니다: busy"},
        {0, R"({"status":"busy","body":[1]})", "커넥터가 명령을 실행하지 않았습니다: [1]"},
        {0, R"({"status":"accepted","body":"7"})", "커넥터 응답 형식이 변경되었습니다."},
        {2, R"({"a":1})", "커넥터 실행 실패: {\"a\":1}"},
        {2, R"([1])", "커넥터 실행 실패: [1]"},
        {0, R"({"error":"나쁨"})", "커넥터 오류: {\"error\":\"나쁨\"}"},
        {0, R"({"error":true})", "커넥터 오류: {\"error\":true}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text<MiniError>([&] { decode_answer(c.exit, c.output, false); }), c.message) << c.output;
    }
    // Tolerance never turns a non-object failure into an answer.
    EXPECT_EQ(error_text<MiniError>([] { decode_answer(2, "[1]", true); }), "커넥터 실행 실패: [1]");
}

TEST(ConnectorArgument, CompactInTheCallersOrderAndEncoded) {
    nlohmann::ordered_json body;
    body["zeta"] = "정령의 날개";
    body["alpha"] = 1;
    const auto a = CliArgument::object(body);
    EXPECT_EQ(a.value(), "{\"zeta\":\"정령의 날개\",\"alpha\":1}");
    EXPECT_EQ(a.encoded(), "base64:" + base::base64_encode(a.value()));
    EXPECT_EQ(CliArgument::text("(힐끔)").value(), "(힐끔)");
    EXPECT_FALSE(CliArgument().present());
}

TEST_F(ConnectorTest, ConnectListsSortedCommandsAndKeepsTheRows) {
    connectable();
    EXPECT_EQ(connector.connect(),
              (std::vector<std::string>{"capabilities", "get_activity", "get_altering_works", "get_gatherable_items",
                                        "get_instruments", "get_items", "get_music_scores", "status"}));
    EXPECT_EQ(connector.require_command("get_items"), (json{{"Command", "get_items"}}));
    EXPECT_EQ(error_text<MiniError>([&] { connector.require_command("get_quests"); }),
              "현재 게임에서 지원하지 않는 명령: get_quests");
    const auto starts = cli.starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0]["argv"], (json{cli.executable().string(), "status"}));
    EXPECT_EQ(starts[1]["argv"][1], "capabilities");
}

TEST_F(ConnectorTest, IdenticalReadsBeforeTheStartShareOneProcess) {
    cli.answer("status", {{"stdout", STATUS.dump()}, {"wait_for_file", "slow"}});
    cli.answer("get_quests", {{"stdout", R"({"quests":[1]})"}, {"wait_for_file", "quests"}});
    // A slow read holds the process-wide read lock.
    auto slow = std::async(std::launch::async, [&] { return connector.call("status"); });
    wait_starts(cli, "status", 1);

    Waiter first, second;
    Connector other(cli.executable(), ConnectorOptions{&clock});
    auto a = std::async(std::launch::async, [&] {
        connector.bind_observation(std::ref(first));
        return connector.call("get_quests");
    });
    auto b = std::async(std::launch::async, [&] {
        other.bind_observation(std::ref(second));
        return other.call("get_quests");
    });
    first.wait_calls(3);
    second.wait_calls(3);
    cli.release("slow");
    EXPECT_EQ(slow.get(), STATUS);
    wait_starts(cli, "get_quests", 1);
    // Asked after the start: a process of its own.
    auto c = std::async(std::launch::async, [&] { return connector.call("get_quests"); });
    cli.release("quests");
    json one = a.get();
    const json two = b.get();
    EXPECT_EQ(c.get(), two);
    EXPECT_EQ(one, two);
    one["quests"].push_back(2);  // independent copies
    EXPECT_NE(one, two);
    EXPECT_EQ(cli.starts("get_quests").size(), 2u);
}

TEST_F(ConnectorTest, AFailedOwnersErrorNeverReachesAJoiner) {
    cli.answer("status", {{"stdout", STATUS.dump()}, {"wait_for_file", "slow"}});
    cli.answer("get_quests", {{"stdout", "broken"}});
    cli.answer("get_quests", {{"stdout", R"({"quests":[]})"}});
    auto slow = std::async(std::launch::async, [&] { return connector.call("status"); });
    wait_starts(cli, "status", 1);
    Waiter owner, joiner;
    auto a = std::async(std::launch::async, [&] {
        connector.bind_observation(std::ref(owner));
        return error_text<ObservationUnavailable>([&] { connector.call("get_quests"); });
    });
    owner.wait_calls(3);
    auto b = std::async(std::launch::async, [&] {
        connector.bind_observation(std::ref(joiner));
        return connector.call("get_quests");
    });
    joiner.wait_calls(3);
    cli.release("slow");
    slow.get();
    // Both threads asked before the start; exactly one of them owned the read.
    const std::string failure = a.get();
    EXPECT_EQ(failure, "커넥터 응답을 해석하지 못했습니다.");
    EXPECT_EQ(b.get(), (json{{"quests", json::array()}}));
    EXPECT_EQ(cli.starts("get_quests").size(), 2u);
}

TEST_F(ConnectorTest, ReadsWithDifferentTimeoutsNeitherShareNorOverlap) {
    cli.answer("get_items", {{"stdout", "[]"}, {"wait_for_file", "items"}});
    auto worker = std::async(std::launch::async, [&] { return connector.call("get_items", {}, 25s); });
    wait_starts(cli, "get_items", 1);
    auto collector = std::async(std::launch::async, [&] { return connector.call("get_items", {}, 5s); });
    cli.release("items");
    worker.get();
    collector.get();
    std::vector<json> items;
    for (auto& line : cli.calls()) {
        if (line["command"] == "get_items") items.push_back(line);
    }
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0]["event"], "start");
    EXPECT_EQ(items[1]["event"], "end");
    EXPECT_EQ(items[1]["pid"], items[0]["pid"]);
    EXPECT_EQ(items[2]["event"], "start");
}

TEST_F(ConnectorTest, ABoundWorkersRepeatedActivityReadIsSpaced) {
    cli.reply("get_activity", json::object());
    Waiter check;
    connector.bind_observation(std::ref(check));
    connector.read("get_activity");
    const auto before = clock.monotonic_now();
    connector.read("get_activity");
    EXPECT_GE(clock.monotonic_now() - before, 1s);

    Connector other(cli.executable(), ConnectorOptions{&clock});
    other.bind_observation(std::ref(check));
    const auto start = clock.monotonic_now();
    other.read("get_activity");
    EXPECT_EQ(clock.monotonic_now(), start);
}

TEST_F(ConnectorTest, UnboundReadsRetryOnAGrowingDelayUntilTheRecoveryTime) {
    cli.answer("status", {{"stdout", "{}"}, {"exit", 1}});
    EXPECT_EQ(error_text<ObservationUnavailable>([&] { connector.read("status", {}, base::Seconds::zero()); }), "커넥터 실행 실패: {}");
    EXPECT_EQ(cli.starts("status").size(), 1u);
    EXPECT_TRUE(clock.sleeps.empty());

    EXPECT_EQ(error_text<ObservationUnavailable>([&] { connector.read("status", {}, base::Seconds{60}); }), "커넥터 실행 실패: {}");
    ASSERT_GE(clock.sleeps.size(), 6u);
    const std::vector<double> expected = {2.0, 3.4, 5.78, 9.826, 15.0, 15.0};
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(clock.sleeps[i], expected[i], 1e-6) << i;
    // The last failure is raised once 60 s have passed since the start.
    EXPECT_GE(clock.slept(), 60.0);
    EXPECT_LT(clock.slept() - clock.sleeps.back(), 60.0);
    EXPECT_EQ(cli.starts("status").size(), 1u + clock.sleeps.size() + 1u);
}

TEST_F(ConnectorTest, ABoundWorkerWaitsOutObservationFailuresOnly) {
    cli.reply("get_activity", json{{"Dungeon", "not an object"}});
    cli.answer("get_activity", {{"stdout", "garbage"}});
    cli.reply("get_activity", json{{"Dungeon", json::object()}});
    std::vector<std::string> notes;
    connector.bind_observation([] {}, [&](const std::string& note) { notes.push_back(note); });
    EXPECT_EQ(connector.read("get_activity"), (json{{"Dungeon", json::object()}}));
    EXPECT_EQ(notes, (std::vector<std::string>{"커넥터 조회 재확인 · get_activity · 입력 없이 같은 작업 유지"}));
    EXPECT_EQ(cli.starts("get_activity").size(), 3u);

    // Any other kind is raised at once.
    Connector missing(dir / "nowhere" / "MabinogiMobile_CLI.exe", ConnectorOptions{&clock});
    missing.bind_observation([] {});
    EXPECT_EQ(error_text<MiniError>([&] { missing.read("status"); }), CLI_MISSING_MESSAGE);
    connector.bind_observation([] { throw Cancelled("중지"); });
    EXPECT_EQ(error_text<Cancelled>([&] { connector.read("get_activity"); }), "중지");
}

TEST_F(ConnectorTest, ACancelledReadEndsAStubbornChildAndDiscardsItsAnswer) {
    cli.answer("get_quests", {{"hang", true}, {"ignore_term", true}});
    // The child ignores the request to end, so the grace it gets before the
    // kill would only pass; none is given here.
    Connector stubborn(cli.executable(), ConnectorOptions{&clock, 0ms});
    std::atomic<bool> stop = false;
    auto read = std::async(std::launch::async, [&] {
        stubborn.bind_observation([&] {
            if (stop) throw Cancelled("중지");
        });
        return error_text<Cancelled>([&] { stubborn.read("get_quests"); });
    });
    wait_starts(cli, "get_quests", 1);
    const auto pid = cli.starts("get_quests")[0]["pid"].get<std::uint32_t>();
    const auto asked = std::chrono::steady_clock::now();
    stop = true;
    EXPECT_EQ(read.get(), "중지");
    // About 0.2 s (the bound check's interval); the bound is generous for a
    // loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);
    EXPECT_FALSE(platform::process_exists(pid));
}

TEST_F(ConnectorTest, RefusalsOfTheReadSide) {
    connectable();
    cli.answer("get_quests", {{"stdout_base64", base::base64_encode("{\"a\":\"\xFF\"}")}});
    cli.answer("get_inventory", {{"hang", true}});
    cli.reply("get_items", json{{"items", "none"}});
    cli.reply("get_gatherable_items", json{{"rows", json::array()}});
    cli.reply("get_altering_works", json{{"works", json::object()}});
    cli.reply("get_instruments", json{{{"Name", " "}}});
    cli.reply("get_music_scores", json{{{"Title", "x"}}});
    cli.reply("get_activity", json{{"Performance", {{"IsPlaying", 1}}}});
    fixtures::write_text(dir / "other" / "Mabinogi_CLI.exe", "");
    Connector misnamed(dir / "other" / "Mabinogi_CLI.exe", ConnectorOptions{&clock});
    std::filesystem::create_directories(dir / "link");
    std::filesystem::create_symlink(cli.executable(), dir / "link" / "MabinogiMobile_CLI.exe");

    struct Case {
        std::function<void()> run;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[&] { connector.call("format_disk"); }, "허용되지 않은 미니 커넥터 명령"},
        {[&] { connector.read("write_chat"); }, "조회 전용 명령만 재확인할 수 있습니다."},
        {[&] { misnamed.read("status", {}, base::Seconds::zero()); }, std::string(CLI_MISSING_MESSAGE)},
        {[&] { Connector(dir / "link" / "MabinogiMobile_CLI.exe").read("status", {}, base::Seconds::zero()); }, std::string(CLI_MISSING_MESSAGE)},
        {[&] { Connector(dir.path()).read("status", {}, base::Seconds::zero()); }, std::string(CLI_MISSING_MESSAGE)},
        {[&] { Connector().read("status", {}, base::Seconds::zero()); }, std::string(CLI_MISSING_MESSAGE)},  // the game's default path
        {[&] { connector.call("get_quests"); }, std::string(CLI_RUN_FAILED_PREFIX) + "invalid UTF-8"},
        {[&] { connector.call("get_inventory", {}, 300ms); }, std::string(CLI_TIMEOUT_MESSAGE)},
        {[&] { connector.inventory(); }, "가방 재고 응답 형식이 변경되었습니다."},
        {[&] { connector.gatherable_items(); }, "채집 가능 목록 형식이 변경되었습니다."},
        {[&] { connector.altering_works(); }, "가공 작업 목록 형식이 변경되었습니다."},
        {[&] { connector.instruments(); }, "악기·악보 목록 응답 형식이 변경되었습니다."},
        {[&] { connector.music_scores(); }, "악기·악보 목록 응답 형식이 변경되었습니다."},
        {[&] { connector.music_performance(); }, "현재 악기연주 상태를 아직 확인하지 못했습니다."},
        {[&] { connector.item_quantity(json("  ")); }, "수량 확인 품목명이 필요합니다."},
        {[&] { connector.item_quantity(json(5)); }, "수량 확인 품목명이 필요합니다."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(error_text<MiniError>(cases[i].run), cases[i].message) << i;
    }
}

TEST_F(ConnectorTest, ConnectRefusesADisconnectedToolOrABadCommandList) {
    cli.reply("status", json{{"pipe", "closed"}});
    cli.reply("status", STATUS);
    cli.reply("capabilities", json{{"commands", "all"}});
    EXPECT_EQ(error_text<MiniError>([&] { connector.connect(); }), "게임 AI 커넥터가 연결되지 않았습니다.");
    EXPECT_EQ(error_text<MiniError>([&] { connector.connect(); }), "게임 명령 목록을 읽지 못했습니다.");
}

TEST_F(ConnectorTest, TypedReadsTakeWhatTheyName) {
    connectable();
    cli.reply("get_gatherable_items",
              json{{"items", {{{"DisplayName", " 돌멩이 "}}, "나뭇가지", {{"DisplayName", "돌멩이"}}, "  ", 7}}});
    const json bag = {{"items",
                       {{{"DisplayName", "철광석"}, {"Location", "inventory"}, {"Category", "ore"}, {"Count", 3}},
                        {{"DisplayName", "철광석"}, {"Location", "storage"}, {"Category", "gem"}, {"Count", 50}},
                        {{"DisplayName", "철광석"}, {"Location", "inventory"}, {"Category", "ore"}, {"Count", 4}},
                        "stray"}}};
    for (int i = 0; i < 3; ++i) cli.reply("get_items", bag);
    cli.reply("get_items", json{{{"DisplayName", "철광석"}, {"Location", "inventory"}, {"Category", "ore"}, {"Count", 1}},
                                {{"DisplayName", "철광석"}, {"Location", "inventory"}, {"Category", "gem"}, {"Count", 1}}});
    cli.reply("get_items", json{{{"DisplayName", "철광석"}, {"Location", "inventory"}, {"Count", 1.5}}});
    cli.reply("get_items", json{{{"DisplayName", "철광석"}, {"Location", "inventory"}, {"Count", true}}});
    EXPECT_EQ(connector.gatherable_items(), (std::vector<std::string>{"돌멩이", "나뭇가지"}));
    EXPECT_EQ(connector.inventory().size(), 3u);
    EXPECT_EQ(connector.item_quantity(json("철광석")), 7);
    EXPECT_EQ(connector.item_quantity(json("없는 품목")), 0);
    EXPECT_EQ(error_text<MiniError>([&] { connector.item_quantity(json("철광석")); }),
              "동일 이름의 서로 다른 품목 분류가 있습니다: 철광석");
    EXPECT_EQ(error_text<MiniError>([&] { connector.item_quantity(json("철광석")); }),
              "수량 확인 품목의 재고 형식이 변경되었습니다: 철광석");
    EXPECT_EQ(error_text<MiniError>([&] { connector.item_quantity(json("철광석")); }),
              "수량 확인 품목의 재고 형식이 변경되었습니다: 철광석");
}

TEST_F(ConnectorTest, ABoundQuantityCheckReadsAgainUntilTheRowsAgree) {
    // A bound worker's capability list must be well formed throughout.
    cli.reply("status", STATUS);
    cli.reply("capabilities", json{{"commands", {{{"Command", "get_items"}}}}});
    cli.reply("get_items", json{{{"DisplayName", "철광석"}, {"Location", "inventory"}, {"Category", "ore"}, {"Count", 1}},
                                {{"DisplayName", "철광석"}, {"Location", "inventory"}, {"Category", "gem"}, {"Count", 1}}});
    cli.reply("get_items", json{{{"DisplayName", "철광석"}, {"Location", "inventory"}, {"Category", "ore"}, {"Count", 2}}});
    std::vector<std::string> notes;
    connector.bind_observation([] {}, [&](const std::string& note) { notes.push_back(note); });
    EXPECT_EQ(connector.item_quantity(json("철광석")), 2);
    EXPECT_EQ(notes, (std::vector<std::string>{
                         "품목 수량 재조회 · 확인된 진행 유지 · 동일 이름의 서로 다른 품목 분류가 있습니다: 철광석"}));
}


// ---- acting commands ----

struct Confirmation final : ChatConfirmation {
    base::Seconds limit{0.5};
    int polls = 0;
    base::Seconds timeout() const override { return limit; }
    void poll(const std::function<bool()>& still_pending) override {
        EXPECT_TRUE(still_pending());
        ++polls;
    }
};

json capabilities_with(std::initializer_list<json> extra) {
    json caps = CAPABILITIES;
    for (const auto& row : extra) caps["commands"].push_back(row);
    return caps;
}

// Bounded wait until a process is gone (reaped).
bool gone(std::uint32_t pid) {
    return fixtures::eventually([&] { return !platform::process_exists(pid); });
}

TEST_F(ConnectorTest, ActingCommandsRunOneAfterAnotherWhileReadsGoOn) {
    cli.answer("change_instrument", {{"stdout", R"({"message":"ok"})"}, {"wait_for_file", "first"}});
    cli.answer("change_instrument", {{"stdout", R"({"message":"ok"})"}});
    cli.reply("get_quests", json{{"quests", json::array()}});
    nlohmann::ordered_json body;
    body["name"] = "류트";
    auto first = std::async(std::launch::async, [&] { return connector.call("change_instrument", CliArgument::object(body)); });
    wait_starts(cli, "change_instrument", 1);
    Waiter second_waits;
    auto second = std::async(std::launch::async, [&] {
        connector.bind_input_guard(std::ref(second_waits));
        return connector.call("change_instrument", CliArgument::object(body));
    });
    second_waits.wait_calls(2);
    // A read is not held up by the acting command.
    EXPECT_EQ(connector.call("get_quests"), (json{{"quests", json::array()}}));
    EXPECT_EQ(cli.starts("change_instrument").size(), 1u);
    cli.release("first");
    first.get();
    second.get();
    std::vector<std::string> order;
    for (const auto& line : cli.calls()) order.push_back(line["command"].get<std::string>() + ":" + line["event"].get<std::string>());
    EXPECT_EQ(order, (std::vector<std::string>{"change_instrument:start", "get_quests:start", "get_quests:end",
                                               "change_instrument:end", "change_instrument:start",
                                               "change_instrument:end"}));
    EXPECT_EQ(cli.starts("change_instrument")[0]["argument"], (json{{"name", "류트"}}));
}

TEST_F(ConnectorTest, ATimedOutActingCommandIsNeverSentAgain) {
    cli.answer("stop_action", {{"hang", true}});
    EXPECT_EQ(error_text<MiniError>([&] { connector.call("stop_action", {}, 300ms, true); }), CLI_TIMEOUT_MESSAGE);
    EXPECT_EQ(cli.starts("stop_action").size(), 1u);
    EXPECT_TRUE(gone(cli.starts("stop_action")[0]["pid"].get<std::uint32_t>()));
}

TEST_F(ConnectorTest, WriteChatReturnsRefusalsAtExitZeroOnly) {
    cli.reply("status", STATUS);
    cli.reply("capabilities", capabilities_with({{{"Command", "write_chat"}}}));
    cli.answer("write_chat", {{"stdout", R"({"status":"rejected","body":{"message":"도배 방지"}})"}});
    cli.answer("write_chat", {{"stdout", R"({"status":"rejected","body":{"message":"도배 방지"}})"}, {"exit", 1}});
    bool before = false;
    EXPECT_EQ(connector.write_chat(json("  안녕 "), true, [&] { before = true; }, nullptr),
              (json{{"message", "도배 방지"}, {"status", "rejected"}}));
    EXPECT_TRUE(before);
    EXPECT_EQ(cli.starts("write_chat")[0]["argument"], "안녕");
    EXPECT_EQ(error_text<MiniError>([&] { connector.write_chat(json("안녕"), true, {}, nullptr); }),
              "커넥터가 명령을 실행하지 않았습니다: 도배 방지");
}

TEST_F(ConnectorTest, AnUnapprovedConfirmedChatEndsItsChildAndIsNotResent) {
    cli.reply("status", STATUS);
    cli.reply("capabilities", capabilities_with({{{"Command", "write_chat"}}}));
    cli.answer("write_chat", {{"stdout", R"({"message":"ok"})"}, {"wait_for_file", "approved"}});
    Confirmation confirmation;
    EXPECT_EQ(error_text<MiniError>([&] { connector.write_chat(json("(힐끔)"), true, {}, &confirmation); }),
              "AI 채팅 승인/응답 시간이 끝났습니다. 자동 재전송하지 않습니다.");
    EXPECT_GT(confirmation.polls, 0);
    ASSERT_EQ(cli.starts("write_chat").size(), 1u);
    EXPECT_TRUE(gone(cli.starts("write_chat")[0]["pid"].get<std::uint32_t>()));

    // Approved in time: the answer comes back.
    confirmation.limit = base::Seconds{60};
    std::thread approve([&] {
        wait_starts(cli, "write_chat", 2);
        cli.release("approved");
    });
    EXPECT_EQ(connector.write_chat(json("(힐끔)"), true, {}, &confirmation), (json{{"message", "ok"}}));
    approve.join();
}

TEST_F(ConnectorTest, QuickLaunchesReturnAtOnceAndLeaveNoChild) {
    cli.reply("status", STATUS);
    cli.reply("capabilities",
              capabilities_with({{{"Command", "execute_gathering"},
                                  {"Note", "Running this command consumes 5 정령의 날개."}},
                                 {{"Command", "get_currencies"}}}));
    cli.reply("get_currencies", json{{{"DisplayName", "정령의 날개"}, {"Amount", 5}}});
    cli.answer("execute_gathering", {{"stdout", "{}"}, {"wait_for_file", "gathered"}});
    connector.quick_gather("돌멩이");
    wait_starts(cli, "execute_gathering", 1);
    EXPECT_EQ(cli.starts("execute_gathering")[0]["argument"], (json{{"displayName", "돌멩이"}}));
    const auto pid = cli.starts("execute_gathering")[0]["pid"].get<std::uint32_t>();
    EXPECT_TRUE(platform::process_exists(pid));  // still running: the launch did not wait
    cli.release("gathered");
    EXPECT_TRUE(gone(pid));

    // A bound dispatcher owns the launch: no process here.
    std::vector<std::string> dispatched;
    connector.bind_quick_dispatch([&](const std::string& command, const CliArgument& argument) {
        dispatched.push_back(command + " " + argument.value());
        return json::object();
    });
    connector.quick_gather("나뭇가지");
    EXPECT_EQ(dispatched, std::vector<std::string>{"execute_gathering {\"displayName\":\"나뭇가지\"}"});
    EXPECT_EQ(cli.starts("execute_gathering").size(), 1u);
}

TEST_F(ConnectorTest, RefusalsOfTheActingSide) {
    cli.reply("status", STATUS);
    json caps = capabilities_with({{{"Command", "execute_gathering"}, {"Note", "Running this command consumes 6 정령의 날개."}},
                                   {{"Command", "get_currencies"}},
                                   {{"Command", "complete_altering_work"}},
                                   {{"Command", "change_instrument"}},
                                   {{"Command", "play_music_score"}}});
    cli.reply("capabilities", caps);
    cli.reply("get_instruments", json{{{"Name", "류트"}, {"IsEquipped", true}}});
    cli.reply("get_music_scores", json{{{"DisplayTitle", "봄"}}});
    cli.reply("get_altering_works", json{{"works",
                                          {{{"DisplayName", "철괴"}, {"FacilityName", "제련소 1"}, {"IsCompleted", false}},
                                           {{"DisplayName", "구리괴"}, {"FacilityName", "제련소 2"}, {"IsCompleted", true}},
                                           {{"DisplayName", "목재"}, {"FacilityName", "제재소"}, {"IsCompleted", false}}}}});
    struct Case {
        std::function<void()> run;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[&] { connector.quick_gather("돌멩이"); }, "채집 명령의 날개 비용 명세가 변경되어 전송하지 않았습니다."},
        {[&] { connector.quick_collect_facility({"철괴", "구리괴"}); }, "같은 분야의 가공 시설이 여러 개로 응답되었습니다."},
        {[&] { connector.quick_collect_facility({"비단"}); }, "해당 가공 시설에 등록된 작업이 없습니다."},
        {[&] { connector.quick_collect_facility({"목재"}); }, "해당 시설에 받을 완료품이 없습니다."},
        {[&] { connector.music_action("drum", json("류트")); }, "악기 교체 또는 악보 연주를 선택해 주세요."},
        {[&] { connector.music_action("score", json(" ")); }, "악기·악보의 정확한 이름을 선택해 주세요."},
        {[&] { connector.music_action("instrument", json("하프")); },
         "현재 보유 목록에 같은 이름이 없습니다. 목록을 새로 조회해 주세요."},
        {[&] { connector.write_chat(json("안녕"), false, {}, nullptr); }, "멘트 내용을 확인한 뒤 전송해 주세요."},
        {[&] { connector.write_chat(json("/춤"), true, {}, nullptr); },
         "일반 멘트만 지원합니다. / 또는 # 명령은 전송하지 않습니다."},
        {[&] { connector.write_chat(json("안녕"), true, {}, nullptr); }, "현재 게임에서 지원하지 않는 명령: write_chat"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(error_text<MiniError>(cases[i].run), cases[i].message) << i;
    EXPECT_TRUE(cli.starts("execute_gathering").empty());
    EXPECT_TRUE(cli.starts("complete_altering_work").empty());
    EXPECT_TRUE(cli.starts("get_currencies").empty());  // the cost is checked before the balance
}

TEST(WingCost, StatementsAndBalances) {
    EXPECT_EQ(stated_wing_cost("Running this command consumes 5 정령의 날개."), 5.0);
    EXPECT_EQ(stated_wing_cost("Running this command consumes 6 정령의 날개."), 6.0);
    EXPECT_FALSE(stated_wing_cost("Running this command consumes 5 정령의 날개. Running this command consumes 5 정령의 날개."));
    EXPECT_FALSE(stated_wing_cost("Costs 5 wings."));
}

TEST_F(ConnectorTest, TheWingBalanceDecidesBeforeAnythingIsSent) {
    const json caps = capabilities_with({{{"Command", "execute_gathering"}, {"Note", "Running this command consumes 5 정령의 날개."}},
                                         {{"Command", "get_currencies"}}});
    const std::vector<std::pair<json, std::string>> cases = {
        {json{{{"DisplayName", "정령의 날개"}, {"Amount", 5}}}, fixtures::NOTHING_THROWN},
        {json{{{"DisplayName", "정령의 날개"}, {"Amount", 4}}}, "정령의 날개가 5개보다 적어 전송하지 않았습니다."},
        {json{{{"DisplayName", "정령의 날개"}, {"Amount", 9}}, {{"DisplayName", "정령의 날개"}, {"Amount", 9}}},
         "정령의 날개 수량을 확인하지 못했습니다."},
        {json{{{"DisplayName", "정령의 날개"}, {"Amount", 5.5}}}, "정령의 날개 수량을 확인하지 못했습니다."},
        {json{{"currencies", json::array()}}, "재화 목록 형식이 변경되었습니다."},
    };
    int i = 0;
    for (const auto& [currencies, message] : cases) {
        fixtures::FakeCli tool(dir / ("wings" + std::to_string(i++)));
        tool.reply("status", STATUS);
        tool.reply("capabilities", caps);
        tool.reply("get_currencies", currencies);
        tool.reply("execute_gathering", json::object());
        Connector c(tool.executable(), ConnectorOptions{&clock});
        EXPECT_EQ(error_text<MiniError>([&] { c.quick_gather("돌멩이"); }), message) << currencies;
        if (message == fixtures::NOTHING_THROWN) wait_starts(tool, "execute_gathering", 1);
        else EXPECT_TRUE(tool.starts("execute_gathering").empty());
    }
}

}  // namespace
}  // namespace mini_torvek
