#include "mini_torvek/gameio/acquisition_reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "desktop_game.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/fake_ocr.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/scripted_capture.hpp"
#include "fixtures/server_messages.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/acquisition.hpp"
#include "mini_torvek/gameio/chat_identity.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/gameio/server_event.hpp"
#include "mini_torvek/observe/ocr_pipeline.hpp"
#include "platform/desktop.hpp"

namespace mini_torvek {
namespace {

namespace sm = fixtures::server_messages;
using json = nlohmann::json;
using fixtures::error_text;
using namespace std::chrono_literals;

constexpr std::uint64_t COLLECTOR_SELF = 0x1122334455667788ull;
const Flow COLLECTOR_LINK{0x0100000a, 0x0200000a, 16000, 50001};

// Waits (yielding, never sleeping) until `done` holds; the bound only
// guards against a hang.
template <typename F>
bool collector_soon(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// A virtual clock that moves only when the test steps it, and only while
// the sampling thread sleeps: within its current sleep, or in a new one.
class SteppedClock final : public base::Clock {
public:
    base::WallTime utc_now() override { return inner.utc_now(); }
    base::MonoTime monotonic_now() override { return inner.monotonic_now(); }
    bool sleep_for(base::Duration d, std::stop_token stop) override {
        {
            std::lock_guard lock(mutex_);
            ++entered_;
            wake_ = inner.monotonic_now() + d;
            stop_ = stop;
        }
        return inner.sleep_for(d, stop);
    }
    double now() { return std::chrono::duration<double>(inner.monotonic_now().time_since_epoch()).count(); }
    // Moves time by at most `seconds`, never past the sleeper's wake time.
    void step(double seconds = 0.5) {
        base::Duration by{};
        ASSERT_TRUE(collector_soon([&] { return asleep(seconds, by); })) << "the sampler never waited";
        inner.advance(by);
    }
    // Steps until `done` holds.
    template <typename F>
    bool until(F done, int steps = 400) {
        for (int i = 0; i < steps && !done(); ++i) step();
        return done();
    }
    // Steps until `done` holds, which may come while nothing sleeps (the
    // thread ended).
    template <typename F>
    bool until_ended(F done, int steps = 400) {
        for (int i = 0; i < steps; ++i) {
            base::Duration by{};
            bool stepping = false;
            if (!collector_soon([&] { return done() || (stepping = asleep(0.5, by)); })) return false;
            if (!stepping) return true;
            inner.advance(by);
        }
        return done();
    }
    base::VirtualClock inner{base::WallTime{std::chrono::seconds{1'800'000'000}}, false};

private:
    // True, with the step to take, while the sampler sleeps in a sleep not
    // yet stepped to its end, nor stopped (a stopped sleep is being left).
    bool asleep(double seconds, base::Duration& by) {
        std::lock_guard lock(mutex_);
        if (inner.sleepers() == 0 || stop_.stop_requested()) return false;
        const auto now = inner.monotonic_now();
        if (entered_ == seen_ && now >= wake_) return false;  // woken; not asleep again yet
        seen_ = entered_;
        by = std::min<base::Duration>(
            wake_ - now, std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds)));
        return true;
    }
    std::mutex mutex_;  // guards the four below
    long entered_ = 0;
    long seen_ = 0;
    base::MonoTime wake_{};
    std::stop_token stop_;  // of the latest sleep
};

// The real tracker, with a record of what the collector handed it.
class RecordingTracker final : public AcquisitionTracker {
public:
    RecordingTracker(const std::filesystem::path& file, base::Clock& clock) : AcquisitionTracker(file, clock, base::local_utc_offset, true), clock_(clock) {}
    struct Sample {
        json identity, scope;
        std::optional<ContinuityContext> continuity;
        double at;
    };
    void observe(const json& identity, const json& rows, const std::optional<std::string>& server, const json& scope,
                 const std::optional<ContinuityContext>& continuity) override {
        AcquisitionTracker::observe(identity, rows, server, scope, continuity);
        std::lock_guard lock(mutex_);
        samples_.push_back({identity, scope, continuity, now()});
    }
    void observe_unattributed(const json& rows, std::string_view status) override {
        AcquisitionTracker::observe_unattributed(rows, status);
        std::lock_guard lock(mutex_);
        unattributed_.emplace_back(status);
    }
    void gap(std::string_view reason) override {
        AcquisitionTracker::gap(reason);
        std::lock_guard lock(mutex_);
        gaps_.emplace_back(reason);
    }
    void client_closed() override {
        AcquisitionTracker::client_closed();
        std::lock_guard lock(mutex_);
        closed_at_.push_back(now());
    }
    void inventory_unavailable(std::string_view status) override {
        AcquisitionTracker::inventory_unavailable(status);
        std::lock_guard lock(mutex_);
        unavailable_.push_back({std::string(status), now()});
    }
    void close() override {
        AcquisitionTracker::close();
        closed_ = true;
    }
    std::vector<Sample> samples() {
        std::lock_guard lock(mutex_);
        return samples_;
    }
    std::vector<std::string> unattributed() {
        std::lock_guard lock(mutex_);
        return unattributed_;
    }
    std::vector<std::string> gaps() {
        std::lock_guard lock(mutex_);
        return gaps_;
    }
    std::vector<double> closed_at() {
        std::lock_guard lock(mutex_);
        return closed_at_;
    }
    std::vector<std::pair<std::string, double>> unavailable() {
        std::lock_guard lock(mutex_);
        return unavailable_;
    }
    std::atomic<bool> closed_{false};

private:
    double now() { return std::chrono::duration<double>(clock_.monotonic_now().time_since_epoch()).count(); }
    base::Clock& clock_;
    std::mutex mutex_;
    std::vector<Sample> samples_;
    std::vector<std::string> unattributed_, gaps_;
    std::vector<double> closed_at_;
    std::vector<std::pair<std::string, double>> unavailable_;
};

// The game as the collector finds it: none, one or several windows, and
// whether a process still runs.
class ScriptedReader final : public CharacterReader {
public:
    std::optional<bool> client_alive(const GameToken& token) override {
        std::lock_guard lock(mutex);
        const auto it = alive.find(token.pid);
        return it == alive.end() ? std::optional<bool>(true) : it->second;
    }
    void show(std::optional<GameToken> token) {
        std::lock_guard lock(mutex);
        game = token;
    }
    std::mutex mutex;  // guards everything below
    std::optional<GameToken> game;  // none: no single game window
    std::map<std::uint32_t, std::optional<bool>> alive;
    std::function<void()> on_locate;
    int locates = 0;
    // Name mode: the HUD names read, in turn (cycling); empty entries are
    // inconclusive reads.
    std::vector<std::optional<std::string>> hud_names;
    std::vector<std::string> titles_asked;

    std::optional<std::string> hud_name(const std::string& title) override {
        std::lock_guard lock(mutex);
        titles_asked.push_back(title);
        if (hud_names.empty()) return std::nullopt;
        return hud_names[(titles_asked.size() - 1) % hud_names.size()];
    }

protected:
    GameToken locate() override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex);
            ++locates;
            hook = on_locate;
        }
        if (hook) hook();
        std::lock_guard lock(mutex);
        if (!game) throw MiniError("마비노기 모바일 클라이언트를 정확히 하나만 실행해 주세요.");
        return *game;
    }
};

json collector_bag_rows() {
    return json::array({{{"DisplayName", "철광석"}, {"Category", "재료"}, {"Count", 3}, {"Location", "inventory"}}});
}

class Collector : public ::testing::Test {
protected:
    fixtures::TempDir dir;
    SteppedClock clock;
    fixtures::FakeCli cli{dir.path() / "cli"};
    std::shared_ptr<RecordingTracker> tracker = std::make_shared<RecordingTracker>(dir.path() / "acq.sqlite3", clock);
    std::shared_ptr<Connector> connector = std::make_shared<Connector>(cli.executable(), ConnectorOptions{&clock});
    std::shared_ptr<ScriptedReader> reader = std::make_shared<ScriptedReader>();
    fixtures::ScriptedCaptures captures;
    std::atomic<bool> automatic{false};
    std::mutex sent_mutex;
    std::vector<std::string> phases;
    std::function<json(const std::function<void(const std::string&)>&, const std::function<void()>&)> send;
    std::atomic<int> sends{0};
    std::unique_ptr<AcquisitionCollector> collector;
    bool name_mode = false;  // made without an identity sender

    void SetUp() override {
        cli.reply("get_items", json{{"items", collector_bag_rows()}});
        cli.reply("get_my_info", json{{"RealmName", "류트"}, {"Title", "모험가"}});
        reader->show(GameToken{0x100, 4242});
    }

    void begin() {
        CollectorOptions o;
        o.reader = reader;
        o.clock = &clock;
        o.identity_factory = [this](std::uint32_t pid) {
            return std::make_shared<ChatIdentityResolver>(pid, captures.factory(), clock, base::Seconds{12.0}, base::Seconds{10.0}, &NO_RULES);
        };
        if (!name_mode) o.sender = [this](const std::string&, const std::function<void(const std::string&)>& prepare,
                          const std::function<void()>& check) {
            ++sends;
            return send ? send(prepare, check) : json{{"status", "sent"}, {"attempted", true}};
        };
        o.identity_options = [this] { return IdentityOptions{automatic.load(), "(힐끔)"}; };
        collector = std::make_unique<AcquisitionCollector>(tracker, connector, o);
        collector->start();
    }
    void TearDown() override {
        if (collector) {
            collector->stop();
            // A send still under way is waited for on this clock.
            EXPECT_TRUE(clock.until_ended([&] { return collector->wait_stopped(0s); }));
        }
    }
    // The current capture, once one exists, healthy with one connection.
    std::shared_ptr<fixtures::ScriptedCaptureSource> connected() {
        EXPECT_TRUE(collector_soon([&] { return captures.last() != nullptr; }));
        auto c = captures.last();
        c->set(true, {COLLECTOR_LINK});
        return c;
    }
    void verify(fixtures::ScriptedCaptureSource& c) {
        c.deliver({{"kind", "identity_personal"}, {"character_id", sm::id_hex(COLLECTOR_SELF)}}, COLLECTOR_LINK);
        c.deliver({{"kind", "identity_passive"}, {"character_id", sm::id_hex(COLLECTOR_SELF)}, {"name", "모험가"}, {"realm_id", 7}},
                  COLLECTOR_LINK);
    }
    // The last sample carried an identity.
    bool identified() {
        const auto s = tracker->samples();
        return !s.empty() && s.back().identity.is_object();
    }
    static const EchoRules NO_RULES;
};
const EchoRules Collector::NO_RULES{};

TEST_F(Collector, SamplesWithTheVerifiedIdentityAndItsContinuity) {
    begin();
    verify(*connected());
    ASSERT_TRUE(clock.until([&] { return identified(); }));
    const auto sample = tracker->samples().back();
    EXPECT_EQ(sample.identity["character_id"], sm::id_hex(COLLECTOR_SELF));
    EXPECT_EQ(sample.identity["server"], "류트");
    ASSERT_TRUE(sample.continuity);
    EXPECT_EQ(sample.continuity->self_character_id, sm::id_hex(COLLECTOR_SELF));
    EXPECT_TRUE(sample.scope.is_string());
    const json status = collector->identity_status();
    EXPECT_EQ(status["status"], "verified");
    EXPECT_EQ(status["identity"]["character_id_encoding"], "little_endian_hex");
}

TEST_F(Collector, AnExitIsSeenWithinASecondAndStopsThePeriods) {
    begin();
    auto c = connected();
    verify(*c);
    ASSERT_TRUE(clock.until([&] { return identified(); }));
    const std::string owner = tracker->view_state()["active"];
    tracker->start_period(owner);
    {
        std::lock_guard lock(reader->mutex);
        reader->alive[4242] = false;
    }
    const double exited = clock.now();
    ASSERT_TRUE(clock.until([&] { return !tracker->closed_at().empty(); }));
    EXPECT_LE(tracker->closed_at().front() - exited, 1.0);
    for (const auto& p : tracker->view_state()["characters"]) {
        if (p["key"] == owner) {
            EXPECT_EQ(p["stop_reason"], "client_closed");
        }
    }
    EXPECT_EQ(c->closes, 1);  // the resolver of that process is closed
}

TEST_F(Collector, AProcessChangeDuringOneReadDiscardsTheSample) {
    // The first token read sees one process, the second another.
    {
        std::lock_guard lock(reader->mutex);
        reader->on_locate = [this] {
            std::lock_guard inner(reader->mutex);
            if (reader->locates == 2) reader->game = GameToken{0x200, 5151};
        };
    }
    begin();
    ASSERT_TRUE(clock.until([&] { return !tracker->gaps().empty(); }));
    EXPECT_EQ(tracker->gaps().front(), "조회 중 게임 프로세스 변경 · 새 가방 기준 확인");
    EXPECT_TRUE(tracker->samples().empty());
}

TEST_F(Collector, TwoGameWindowsRecordUnverifiedWithoutAProbe) {
    reader->show(std::nullopt);
    automatic = true;
    begin();
    ASSERT_TRUE(clock.until([&] { return tracker->samples().size() >= 2; }));
    for (const auto& s : tracker->samples()) {
        EXPECT_TRUE(s.identity.is_null());
        ASSERT_TRUE(s.scope.is_array());
        EXPECT_EQ(s.scope[1], "pid-unverified");
        EXPECT_FALSE(s.continuity);
    }
    EXPECT_EQ(sends, 0);
    EXPECT_EQ(captures.last(), nullptr);
}

TEST_F(Collector, ASampleDuringATransferHasNoOwnerAndTheNextCarriesTheTransition) {
    begin();
    auto c = connected();
    verify(*c);
    ASSERT_TRUE(clock.until([&] { return identified(); }));
    c->deliver({{"kind", "identity_transfer"}, {"character_id", sm::id_hex(COLLECTOR_SELF)}, {"realm_id", 9}}, COLLECTOR_LINK);
    ASSERT_TRUE(clock.until([&] { return !tracker->unattributed().empty(); }));
    EXPECT_EQ(tracker->unattributed().front(), "지역/연결 이동 중 · 현재 재고 표시 · 다음 안정 표본에서 가방 연결 확인");
    const std::size_t before = tracker->samples().size();
    c->deliver({{"kind", "identity_personal"}, {"character_id", sm::id_hex(COLLECTOR_SELF)}}, COLLECTOR_LINK);
    ASSERT_TRUE(clock.until([&] { return tracker->samples().size() > before; }));
    const auto next = tracker->samples()[before];
    ASSERT_TRUE(next.continuity);
    EXPECT_TRUE(next.continuity->transition);
    EXPECT_EQ(next.identity["character_id"], sm::id_hex(COLLECTOR_SELF));
}

TEST_F(Collector, OneAutomaticProbePerIdentityLossAndNoResendAfterAnEchoTimeout) {
    automatic = true;
    send = [&](const std::function<void(const std::string&)>& prepare, const std::function<void()>& check) {
        check();
        prepare("direct_send");
        return json{{"status", "sent"}, {"attempted", true}};
    };
    begin();
    connected();
    ASSERT_TRUE(clock.until([&] { return sends.load() == 1; }));
    ASSERT_TRUE(clock.until([&] {
        return collector->identity_status()["message"] == "확인 채팅 응답을 받지 못했습니다. 자동 재전송하지 않습니다.";
    }));
    // Well past the echo window and the retry time: still one send.
    for (int i = 0; i < 60; ++i) clock.step();
    EXPECT_EQ(sends.load(), 1);
    const json status = collector->identity_status();
    EXPECT_TRUE(status["automatic_attempted"].get<bool>());
    EXPECT_FALSE(status["send_in_flight"].get<bool>());
}

TEST_F(Collector, AFailingSenderLeavesANoteOfAtMost240Characters) {
    automatic = true;
    send = [&](const std::function<void(const std::string&)>&, const std::function<void()>&) -> json {
        throw MiniError(std::string(300, 'x'));
    };
    begin();
    connected();
    ASSERT_TRUE(clock.until([&] {
        const json m = collector->identity_status()["message"];
        return m.is_string() && m.get<std::string>().starts_with("확인 전송 보류 · ");
    }));
    const std::string message = collector->identity_status()["message"];
    const std::string lead = "확인 전송 보류 · ";
    EXPECT_EQ(message.substr(0, message.find(" · ", lead.size())), lead + std::string(240, 'x'));
}

TEST_F(Collector, FailingSamplesBackOffAndASuccessReturnsToOneSecond) {
    fixtures::FakeCli failing(dir.path() / "failing");
    for (int i = 0; i < 3; ++i) failing.answer("get_items", {{"stdout", "{}"}, {"exit", 1}});
    failing.reply("get_items", json{{"items", collector_bag_rows()}});
    failing.reply("get_my_info", json{{"RealmName", "류트"}, {"Title", "모험가"}});
    connector = std::make_shared<Connector>(failing.executable(), ConnectorOptions{&clock});
    begin();
    ASSERT_TRUE(clock.until([&] { return tracker->samples().size() >= 2; }));
    std::vector<double> failures;
    for (const auto& [status, at] : tracker->unavailable()) {
        if (status == "재고 조회 실패 · 현재 수량 표시 보류") failures.push_back(at);
    }
    ASSERT_EQ(failures.size(), 3u);
    const auto samples = tracker->samples();
    EXPECT_DOUBLE_EQ(failures[1] - failures[0], 2.0);
    EXPECT_DOUBLE_EQ(failures[2] - failures[1], 4.0);
    EXPECT_DOUBLE_EQ(samples[0].at - failures[2], 8.0);
    EXPECT_DOUBLE_EQ(samples[1].at - samples[0].at, 1.0);
    EXPECT_NE(tracker->gaps().front().find("추적 대기 · "), std::string::npos);
}

TEST_F(Collector, StopHidesTheInventoryAndClosesEverythingWithinThreeSeconds) {
    // A sender that never returns on its own: shutdown must not wait for it.
    std::atomic<bool> release{false};
    automatic = true;
    std::atomic<bool> finished{false};
    send = [&](const std::function<void(const std::string&)>&, const std::function<void()>&) {
        while (!release) std::this_thread::yield();
        finished = true;
        return json{{"status", "sent"}, {"attempted", false}};
    };
    begin();
    auto c = connected();
    ASSERT_TRUE(clock.until([&] { return sends.load() == 1; }));
    collector->stop();
    EXPECT_EQ(tracker->inventory_snapshot().status, "수집 중단 요청 · 현재 재고 표시 보류");
    const double asked = clock.now();
    EXPECT_TRUE(clock.until_ended([&] { return collector->wait_stopped(0s); }));
    EXPECT_LE(clock.now() - asked, 3.0);
    EXPECT_TRUE(tracker->closed_.load());
    EXPECT_EQ(c->closes, 1);
    EXPECT_EQ(error_text<MiniError>([&] { collector->request_identity(); }), MSG_COLLECTOR_STOPPING);
    collector.reset();  // the send thread still runs and holds what it uses
    release = true;
    EXPECT_TRUE(collector_soon([&] { return finished.load(); }));
    // After the sender returns, the thread still reads this fixture's clock:
    // the fixture stays until the thread let go of the collector's state.
    EXPECT_TRUE(collector_soon([&] { return tracker.use_count() == 1; }));
}

TEST_F(Collector, Refusals) {
    begin();
    connected();
    ASSERT_TRUE(clock.until([&] { return !tracker->samples().empty(); }));
    const json boundary = collector->identity_status();
    const std::vector<std::pair<json, std::string_view>> cases = {
        {json{{"pid", 9999}, {"identity", {{"character_id", "1"}}}}, MSG_COLLECTOR_PROCESS_CHANGED},
        {json{{"identity", {{"character_id", "1"}}}}, MSG_COLLECTOR_PROCESS_CHANGED},
        {json{{"pid", 4242}, {"identity", {{"character_id", "1"}}}}, MSG_IDENTITY_CONTEXT_CHANGED},  // stale boundary
    };
    const json stale = json{{"identity_scope", "old"}};
    for (const auto& [value, message] : cases) {
        const json& sent = value;
        EXPECT_EQ(error_text<MiniError>([&] { collector->accept_client_identity(sent, stale); }), message) << value;
    }
    // A verified memory read of this process is taken in the wire form.
    const json taken = collector->accept_client_identity(
        {{"pid", 4242}, {"identity", {{"character_id", "1234605616436508552"}, {"name", "모험가"}}},
         {"current_context_verified", true}, {"authority", "current_client_context"}},
        boundary);
    EXPECT_EQ(taken["identity"]["character_id"], sm::id_hex(COLLECTOR_SELF));
}

TEST_F(Collector, TheSendersStepsRefuseWhatMayNotGoAhead) {
    automatic = true;
    std::vector<std::string> refused;
    const auto refusal = [&](const std::function<void()>& step) { refused.push_back(error_text<MiniError>(step)); };
    send = [&](const std::function<void(const std::string&)>& prepare, const std::function<void()>& check) {
        refusal([&] { prepare("typing"); });
        refusal([&] { prepare("approval"); });  // nothing armed yet
        prepare("confirmation_request");
        refusal([&] { prepare("direct_send"); });
        collector->identity_settings_changed();
        refusal(check);
        return json{{"status", "cancelled"}, {"attempted", false}};
    };
    begin();
    connected();
    ASSERT_TRUE(clock.until([&] { return sends.load() == 1 && !collector->identity_status()["send_in_flight"].get<bool>(); }));
    EXPECT_EQ(refused, (std::vector<std::string>{"확인 전송 단계 오류", "채팅 승인 입력 대기/수신 준비 변경",
                                                 "이미 요청한 확인 문구를 다시 전송하지 않습니다.",
                                                 "캐릭터 확인 설정 변경 · 전송 취소"}));
    // The unsent probe ends as a rejected send, never resent.
    EXPECT_EQ(collector->identity_status()["reason"], "send_rejected");
}

// Without an identity sender the owner is the (server, name) pair that the
// reads before and after the item read agree on.
TEST_F(Collector, NameModePassesThePairOnlyWhenBothReadsAgree) {
    struct Case {
        const char* what;
        std::vector<std::optional<std::string>> names;
        json identity;  // of the first sample; null: none
        bool gap;       // a gap instead of a sample
    };
    const Case cases[] = {
        {"both reads agree", {"마루"}, json::array({"류트", "마루"}), false},
        {"the name changed during the read", {"마루", "하늘"}, nullptr, true},
        {"the HUD name is not readable", {std::nullopt}, nullptr, false},
        {"only the second read is conclusive", {std::nullopt, "마루"}, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        collector.reset();
        tracker = std::make_shared<RecordingTracker>(dir.path() / (std::string("name-") + std::to_string(&c - cases) + ".sqlite3"), clock);
        {
            std::lock_guard lock(reader->mutex);
            reader->hud_names = c.names;
            reader->titles_asked.clear();
        }
        name_mode = true;
        begin();
        ASSERT_TRUE(clock.until([&] { return !tracker->samples().empty() || !tracker->gaps().empty(); }));
        if (c.gap) {
            EXPECT_EQ(tracker->gaps().front(), "조회 중 캐릭터 변경 · 새 가방 기준 확인");
            EXPECT_TRUE(tracker->samples().empty());
        } else {
            EXPECT_EQ(tracker->samples().front().identity, c.identity);
            EXPECT_FALSE(tracker->samples().front().continuity);
        }
        std::lock_guard lock(reader->mutex);
        EXPECT_EQ(reader->titles_asked.front(), "모험가");  // the title of the character information
    }
    EXPECT_EQ(captures.last(), nullptr);  // no capture is ever started
    EXPECT_EQ(sends, 0);
}

OcrResult character_read(std::vector<std::tuple<std::string, double, double>> lines) {
    OcrResult r;
    for (const auto& [text, score, top] : lines) {
        r.txts.push_back(text);
        r.scores.push_back(score);
        r.boxes.push_back(OcrQuad{{{10, top}, {200, top}, {200, top + 20}, {10, top + 20}}});
    }
    return r;
}

TEST(HudCharacterName, TheOneNameLineBelowTheSingleTitleLine) {
    struct Case {
        const char* what;
        std::vector<std::tuple<std::string, double, double>> lines;
        std::optional<std::string> name;
    };
    std::string syllables24, syllables25;
    for (int i = 0; i < 24; ++i) syllables24 += "가";
    syllables25 = syllables24 + "가";
    const Case cases[] = {
        {"title then name", {{"모험가", 0.85, 10}, {"Maru77", 0.9, 40}}, "Maru77"},
        {"spaces around the title and the name", {{"모 험가", 0.9, 10}, {" 마루 ", 0.95, 40}}, "마루"},
        {"24 syllables", {{"모험가", 0.9, 10}, {syllables24, 0.9, 40}}, syllables24},
        {"25 syllables", {{"모험가", 0.9, 10}, {syllables25, 0.9, 40}}, std::nullopt},
        {"title scored below 0.85", {{"모험가", 0.84, 10}, {"마루", 0.99, 40}}, std::nullopt},
        {"name scored below 0.9", {{"모험가", 0.9, 10}, {"마루", 0.89, 40}}, std::nullopt},
        {"the name above the title", {{"마루", 0.99, 10}, {"모험가", 0.9, 40}}, std::nullopt},
        {"two title lines", {{"모험가", 0.9, 10}, {"마루", 0.99, 40}, {"모험가", 0.9, 70}}, std::nullopt},
        {"two name lines", {{"모험가", 0.9, 10}, {"마루", 0.99, 40}, {"하늘", 0.99, 70}}, std::nullopt},
        {"a low-scored second line does not compete", {{"모험가", 0.9, 10}, {"마루", 0.99, 40}, {"하늘", 0.5, 70}}, "마루"},
        {"punctuation in the name", {{"모험가", 0.9, 10}, {"마루!", 0.99, 40}}, std::nullopt},
        {"a jamo is not a syllable", {{"모험가", 0.9, 10}, {"마루ㅋ", 0.99, 40}}, std::nullopt},
        {"no title", {{"마루", 0.99, 40}}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hud_character_name(character_read(c.lines), "모험가"), c.name) << c.what;
    }
    EXPECT_EQ(hud_character_name(character_read({{"", 0.9, 10}, {"마루", 0.99, 40}}), " "), std::nullopt) << "blank title";
}

// The default reader crops the rules' region of the game window (the half
// window's own entry there) and hands the enlarged crop to the OCR engine.
TEST(CharacterReaderHud, ReadsTheNameInTheRegionOfTheWindowsProfile) {
    const json geometry = fixtures::geometry_values(
        {{"acquisition.character", {{"half", {0.05, 0.02, 0.35, 0.06}}, {"wide", {0.02, 0.02, 0.22, 0.1}}}}});
    fixtures::RulesScope rules(geometry);
    struct Case {
        int width, height;
        cv::Point title_at;
    };
    // Each title lies inside its own profile's region only.
    const Case cases[] = {{1920, 1080, {60, 30}}, {1916, 2041, {450, 50}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        base::VirtualClock clock;
        auto desktop = std::make_shared<platform::VirtualDesktop>(clock);
        platform::DesktopScope scope(desktop);
        fixtures::FrameBuilder frame(c.width, c.height);
        frame.text("모험가", c.title_at, 18, {230, 230, 230});
        frame.text("마루", c.title_at + cv::Point(0, 30), 18, {255, 255, 255});
        frame.text("하늘", {c.width / 2, c.height / 2}, 18, {255, 255, 255});  // outside the region
        fixtures::install_game(*desktop, frame.image());
        auto engine = std::make_shared<fixtures::AnnotatedOcrEngine>();
        engine->show(frame);
        CharacterReader reader(desktop_game_access(), engine);
        EXPECT_EQ(reader.hud_name("모험가"), "마루");
        EXPECT_EQ(reader.hud_name("견습생"), std::nullopt);
    }
}

}  // namespace
}  // namespace mini_torvek
