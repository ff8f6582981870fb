// The character identification from the controller's side: the read runs on
// its own thread beside everything else, the identity status shows it while
// it runs, the collector takes the result against the status seen at the
// start, and a failure or cancellation is kept as the record's error.
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stop_token>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/waits.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/acquisition.hpp"
#include "mini_torvek/gameio/acquisition_reader.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/memory/character_ids.hpp"
#include "mini_torvek/window/automation.hpp"
#include "platform/desktop.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

const std::string DECIMAL_ID = "1234605616436508552";

class NoWindow final : public CharacterReader {
protected:
    GameToken locate() override { throw MiniError("게임 창 없음"); }
};

// A collector whose identity side is scripted; it still samples for real.
class ScriptedCollector final : public AcquisitionCollector {
public:
    using AcquisitionCollector::AcquisitionCollector;
    json identity_status() override {
        std::lock_guard lock(mutex);
        return status;
    }
    json accept_client_identity(const json& value, const json& boundary) override {
        std::lock_guard lock(mutex);
        accepted.emplace_back(value, boundary);
        if (!refusal.empty()) throw MiniError(refusal);
        status["status"] = "verified";
        status["identity"] = {{"character_id", decimal_to_wire(DECIMAL_ID)}, {"name", "모험가"},
                              {"character_id_encoding", "little_endian_hex"}};
        return status;
    }

    std::mutex mutex;  // guards the members below
    json status = {{"status", "waiting"},
                   {"identity", nullptr},
                   {"pending", false},
                   {"self_character_id", decimal_to_wire(DECIMAL_ID)},
                   {"self_character_id_encoding", "little_endian_hex"}};
    std::vector<std::pair<json, json>> accepted;
    std::string refusal;
};

// The memory read: holds until the test releases it (or a stop comes, when
// it answers as a read that had just finished).
struct HeldRead {
    std::mutex mutex;  // guards the members below
    std::condition_variable_any changed;
    int calls = 0;
    std::uint32_t pid = 0;
    bool elevated = false;
    json expected;
    bool released = false;
    std::string failure;

    json read(std::uint32_t p, bool e, const json& id, std::stop_token stop) {
        std::unique_lock lock(mutex);
        ++calls;
        pid = p;
        elevated = e;
        expected = id;
        changed.notify_all();
        changed.wait(lock, stop, [&] { return released; });
        if (!failure.empty()) throw MiniError(failure);
        return {{"pid", p},
                {"identity", {{"character_id", DECIMAL_ID}, {"name", "모험가"}}},
                {"current_context_verified", true},
                {"authority", "current_client_context"}};
    }
    void wait_started(int n = 1) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return calls >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

class CharacterIdentifyTest : public ::testing::Test {
protected:
    CharacterIdentifyTest() { tool_.reply("status", {{"pipe", "connected"}}); }

    void build(bool collector = true) {
        std::filesystem::create_directories(dir_ / "data" / "settings");
        std::ofstream(dir_ / "data" / "settings" / "state.json") << json{{"cli_path", tool_.executable().string()}}.dump();
        IntegratedOptions o;
        o.web.data_path = dir_ / "data";
        o.web.start_tracking = collector;
        if (collector) {
            o.web.collector_factory = [this](std::shared_ptr<AcquisitionTracker> tracker, std::shared_ptr<Connector> tool) {
                CollectorOptions c;
                c.reader = std::make_shared<NoWindow>();
                collector_ = std::make_shared<ScriptedCollector>(std::move(tracker), std::move(tool), c);
                return collector_;
            };
        } else {
            o.web.clock = &clock_;
        }
        o.web.character_reader = [this](std::uint32_t pid, bool elevated, const json& expected, std::stop_token stop,
                                         const std::function<void(const std::string&)>&) {
            return read_.read(pid, elevated, expected, stop);
        };
        controller_ = std::make_unique<IntegratedController>(std::move(o));
    }
    json ask(const std::string& action, const json& payload = json::object()) {
        const json answer = controller_->request(action, payload);
        return answer["ok"] == true ? answer["data"] : answer["error"]["message"];
    }
    void add_game(std::uint32_t pid) { desktop_->add_process(pid, "C:\\Games\\MabinogiMobile\\MabinogiMobile.exe"); }
    bool read_done() {
        return fixtures::eventually([&] { return controller_->character_identity_status()["busy"] == false; });
    }

    fixtures::TempDir dir_;
    base::VirtualClock clock_;
    fixtures::RulesScope rules_{json::object()};
    fixtures::FakeCli tool_{dir_ / "tool"};
    std::shared_ptr<platform::VirtualDesktop> desktop_ = std::make_shared<platform::VirtualDesktop>();
    platform::DesktopScope scope_{desktop_};
    HeldRead read_;
    std::shared_ptr<ScriptedCollector> collector_;
    std::unique_ptr<IntegratedController> controller_;
};

TEST_F(CharacterIdentifyTest, TheReadRunsBesideTheRequestAndTheCollectorTakesItsResult) {
    build();
    add_game(4242);
    const json boundary = controller_->identity_status();
    EXPECT_EQ(ask("character_identify"), json({{"busy", true}, {"error", ""}, {"identity", nullptr}}));
    read_.wait_started();
    // While it runs: the identity status says so, a second request is refused.
    const json during = controller_->identity_status();
    EXPECT_EQ(during["pending"], true);
    EXPECT_EQ(during["internal_lookup"], true);
    EXPECT_EQ(during["message"], "아이디·이름 내부정보 확인 중 · 게임 입력 없음");
    EXPECT_EQ(ask("character_identify"), "아이디 확인이 진행 중입니다.");
    EXPECT_EQ(ask("snapshot")["character_identity"]["busy"], true);
    {
        std::lock_guard lock(read_.mutex);
        EXPECT_EQ(read_.pid, 4242u);
        EXPECT_FALSE(read_.elevated);
        EXPECT_EQ(read_.expected, DECIMAL_ID) << "the player's own id from the status, in decimal";
    }
    read_.release();
    ASSERT_TRUE(read_done());
    {
        std::lock_guard lock(collector_->mutex);
        ASSERT_EQ(collector_->accepted.size(), 1u);
        EXPECT_EQ(collector_->accepted[0].first["pid"], 4242);
        EXPECT_EQ(collector_->accepted[0].second, boundary) << "checked against the status seen at the start";
    }
    // The collector now knows the character: the page sees its decimal id.
    const json record = controller_->character_identity_status();
    EXPECT_EQ(record["error"], "");
    EXPECT_EQ(record["identity"]["character_id"], DECIMAL_ID);
    EXPECT_EQ(record["identity"]["character_id_encoding"], "uint64_decimal");
    EXPECT_TRUE(record["seconds"].is_number());
    EXPECT_EQ(ask("snapshot")["character_identity"], record);
    EXPECT_FALSE(controller_->identity_status().contains("internal_lookup"));
}

TEST_F(CharacterIdentifyTest, RefusalsBeforeAnyRead) {
    build();
    struct Case {
        const char* name;
        json payload;
        std::vector<std::uint32_t> games;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"elevated as a number", {{"elevated", 1}}, {4242}, "관리자 아이디 확인 형식 오류"},
        {"another key", {{"elevated", true}, {"fast", true}}, {4242}, "관리자 아이디 확인 형식 오류"},
        {"no game", json::object(), {}, "접속 중인 게임 클라이언트 하나가 필요합니다."},
        {"two games", json::object(), {4242, 4343}, "접속 중인 게임 클라이언트 하나가 필요합니다."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        desktop_ = std::make_shared<platform::VirtualDesktop>();
        platform::DesktopScope scope(desktop_);
        for (const auto pid : c.games) add_game(pid);
        EXPECT_EQ(ask("character_identify", c.payload), c.message);
        EXPECT_EQ(ask("acquisition_identify_fast", c.payload), c.message);
    }
    std::lock_guard lock(read_.mutex);
    EXPECT_EQ(read_.calls, 0);
}

// A failure is the record's error and, while no identity is known, the
// identity status's message; the next identification may start at once.
TEST_F(CharacterIdentifyTest, FailuresAreKeptAsTheRecordsError) {
    build();
    add_game(4242);
    {
        std::lock_guard lock(collector_->mutex);
        collector_->refusal = std::string(MSG_COLLECTOR_PROCESS_CHANGED);
    }
    read_.release();
    ask("character_identify");
    ASSERT_TRUE(read_done());
    EXPECT_EQ(controller_->character_identity_status(),
              json({{"busy", false}, {"error", MSG_COLLECTOR_PROCESS_CHANGED}, {"identity", nullptr}}));
    EXPECT_EQ(controller_->identity_status()["message"], MSG_COLLECTOR_PROCESS_CHANGED);

    {
        std::lock_guard lock(read_.mutex);
        read_.failure = "읽기 실패";
    }
    // Released beforehand, the read may end before the request answers.
    EXPECT_TRUE(ask("character_identify").is_object());
    ASSERT_TRUE(read_done());
    EXPECT_EQ(controller_->character_identity_status()["error"], "읽기 실패");
}

TEST_F(CharacterIdentifyTest, WithoutACollectorTheReadIsNotTaken) {
    build(false);
    add_game(4242);
    read_.release();
    ask("character_identify");
    ASSERT_TRUE(read_done());
    EXPECT_EQ(controller_->character_identity_status()["error"], "캐릭터 수집기의 접속 정보가 준비된 뒤 확인해 주세요.");
}

// Closing while the read runs: the read's answer is dropped as cancelled and
// close returns only after the thread ended.
TEST_F(CharacterIdentifyTest, CloseCancelsTheReadAndWaitsForIt) {
    build();
    add_game(4242);
    ask("character_identify");
    read_.wait_started();
    controller_->close(base::Seconds{30});
    EXPECT_EQ(controller_->character_identity_status()["error"], "캐릭터 확인을 취소했습니다.");
    std::lock_guard lock(collector_->mutex);
    EXPECT_TRUE(collector_->accepted.empty());
}

// Cancelling the journal read cancels a running identification too: its
// answer is dropped as cancelled.
TEST_F(CharacterIdentifyTest, TheJournalCancelAlsoCancelsTheRead) {
    build();
    add_game(4242);
    ask("character_identify");
    read_.wait_started();
    ask("quest_journal_cancel");
    read_.release();
    ASSERT_TRUE(read_done());
    EXPECT_EQ(controller_->character_identity_status()["error"], "캐릭터 확인을 취소했습니다.");
    std::lock_guard lock(collector_->mutex);
    EXPECT_TRUE(collector_->accepted.empty());
}

TEST_F(CharacterIdentifyTest, TheFastIdentifyStartsTheSameReadAndAnswersSettingsAndStatus) {
    build();
    add_game(4242);
    const json answer = ask("acquisition_identify_fast", {{"elevated", true}});
    EXPECT_EQ(answer["settings"], json({{"automatic", false}, {"message", "(힐끔)"}}));
    EXPECT_EQ(answer["status"]["internal_lookup"], true);
    EXPECT_EQ(answer["character_identity"], json({{"busy", true}, {"error", ""}, {"identity", nullptr}}));
    read_.wait_started();
    {
        std::lock_guard lock(read_.mutex);
        EXPECT_TRUE(read_.elevated);
    }
    read_.release();
    ASSERT_TRUE(read_done());
    EXPECT_EQ(controller_->character_identity_status()["identity"]["character_id"], DECIMAL_ID);
}

}  // namespace
}  // namespace mini_torvek
