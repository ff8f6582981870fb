#pragma once
// Manual fishing at the spot where the character already stands, with the
// game's manual mode ("집중해서 낚기") chosen. Every key is decided by the
// character's own fishing messages, captured passively: Space casts, Space
// pulls while a gauge's pull window is open (each gauge update at most
// once), and a cast that does not directly follow a success is preceded by
// S then W, both held for one drawn time. Catches and ended casts are
// counted only from terminal messages and saved in the run record; a cast
// ends by its terminal message or by two equal idle proofs of the game,
// never on elapsed time alone. No press is ever repeated because an earlier
// one may have been lost: a refused press is left unsent and the loop
// observes again.
//
// Threads: one object runs on its job's worker thread and is the only
// consumer of its capture's event queue, which the capture thread fills.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/gameio/fishing_packets.hpp"
#include "mini_torvek/gameio/packet_capture.hpp"
#include "mini_torvek/window/automation.hpp"

namespace mini_torvek {

class LifeService;

namespace life {

inline constexpr std::string_view MSG_FISHING_GOAL = "낚시 목표 횟수 오류";
inline constexpr std::string_view MSG_FISHING_AUTO_MODE = "집중해서 낚기(수동 모드)로 바꾼 뒤 다시 시작해 주세요.";
inline constexpr std::string_view MSG_FISHING_START =
    "현장 수동낚시 · 성공 후 즉시 Space · S→W는 한 쌍에 같은 0.131~0.159초";
inline constexpr std::string_view MSG_FISHING_RECAST_WAIT = "낚시 입력 대기 · 현재 회차/활동을 다시 확인하고 계속합니다";
inline constexpr std::string_view MSG_FISHING_WATCH = "수동낚시 · 입질/개인 게이지 수신 대기";
inline constexpr std::string_view MSG_FISHING_RECOVERY =
    "낚시 수신/입력 복구 · 새 개인 상태 또는 실제 활동 종료를 확인해 계속합니다";
inline constexpr std::string_view MSG_FISHING_IDLE_END = "낚시 활동 종료 확인 · 실적은 유지하고 다음 회차로 계속합니다";
inline constexpr std::string_view MSG_FISHING_DIRECT_REFUSED = "새 낚시 상태 수신 · 추가 던지기 없이 관찰 계속";
inline constexpr std::string_view MSG_FISHING_MOVE_REFUSED = "낚시 현재 회차 수신 · 이동 없이 관찰 계속";
inline constexpr std::string_view MSG_FISHING_CAST_STATE = "현재 낚시 상태 수신 · 던지기 없이 관찰 계속";
inline constexpr std::string_view MSG_FISHING_CAST_CONTEXT = "낚시 준비 후 입력 문맥 변경 · 던지기 미전송";
inline constexpr std::string_view MSG_FISHING_PULL_REFUSED = "낚시 게이지 변경 · 당기기 미전송";

inline constexpr std::string_view FISHING_BASIS = "native_fishing_terminal_success";

// The cadence of the watch loop and of its recovery reads, and how long a
// cast may stay silent before the game's activity is read.
inline constexpr base::Seconds FISHING_QUIET{8.0};
inline constexpr base::Seconds FISHING_RECOVERY_READS{3.0};
inline constexpr base::Seconds FISHING_WATCH_WAIT{0.025};
inline constexpr std::size_t FISHING_DRAIN_LIMIT = 4096;

// The goal of a fishing job: null for none, else a whole number of at least
// 1 (an integral float counts); anything else is MiniError "낚시 목표 횟수 오류".
std::optional<std::int64_t> fishing_goal(const nlohmann::json& goal);

// The streams of a fishing capture: the four personal fishing opcodes only.
StreamFactory fishing_streams();

// The capture's identity: its epoch and connection generation.
struct FishingSourceKey {
    long long epoch = 0;
    long long generation = 0;
    bool operator==(const FishingSourceKey&) const = default;
};

// Two equal keys: nothing arrived and nobody pressed anything in between.
struct FishingObservationKey {
    FishingSourceKey source;
    std::optional<std::uint32_t> input_stamp;
    std::optional<double> last_at;
    std::optional<std::string> flow;
    std::optional<long long> epoch;
    std::optional<int> state;
    bool started = false;
    bool invalid = false;
    bool terminal = false;
    std::optional<bool> auto_mode;
    long long gauge_version = 0;
    double cooldown_until = 0;
    bool operator==(const FishingObservationKey&) const = default;
};

class ManualFishing {
public:
    explicit ManualFishing(LifeService& service);
    ~ManualFishing();
    ManualFishing(const ManualFishing&) = delete;
    ManualFishing& operator=(const ManualFishing&) = delete;

    // Fishes until `goal` catches (none: until stopped), a goal fishing_goal
    // accepted. Returns
    // {"state": "complete", "completed", "basis"} at the goal, or
    // {"state": "incomplete", "reason", "completed"} in automatic mode; a
    // stop is Cancelled with the record saved "cancelled".
    nlohmann::json run(std::optional<std::int64_t> goal);

private:
    using Receipt = FishingReceipt;

    double wall_now() const;
    FishingSourceKey source_key();
    FishingObservationKey observation_key(const Receipt& receipt);
    void save(const nlohmann::json& fields);

    // The next queued event (one the watch wait already took, else the
    // capture's next), moved once, into `spent_`; null when none is queued.
    ServerEvent* next_event();
    // True when it stopped at an empty queue.
    bool drain(Receipt& receipt, const FishingSourceKey& key, bool changed);
    // Drains the capture into the receipt, restarting an unhealthy capture;
    // true when the source key changed meanwhile.
    bool restore_source(Receipt& receipt);
    // Whether the capture is healthy, without a snapshot while its state has
    // not changed since a settled look.
    bool source_healthy();

    std::optional<Receipt> cast(bool direct);
    std::optional<Receipt> direct_cast();
    std::optional<Receipt> full_cast();
    bool movement_guard(Receipt& watcher, const std::optional<FishingObservationKey>& expected);
    // True when a pull went out.
    bool pull(Receipt& receipt);
    bool pull_guard();
    void pull_before_send();
    std::optional<FishingObservationKey> recovery_idle(Receipt& receipt);
    // Ends the cycle: a nullopt return means the cycle ended without a
    // record, a record ends the job.
    std::optional<nlohmann::json> watch(Receipt& receipt, bool recovering);

    LifeService& service_;
    std::shared_ptr<CaptureSource> source_;
    std::deque<ServerEvent> taken_;
    // The last look at the capture that emptied its queue, found it healthy
    // and left `cast_source_key_` at `key`: while the marks and the key are
    // those, another look would drain nothing and find the same; while only
    // the queued count moved, a look drains and finds the same key, healthy.
    struct Settled {
        CaptureMarks marks;
        FishingSourceKey key;
    };
    std::optional<Settled> settled_;
    // The pull in progress, which its options (made once) read.
    struct PullAttempt {
        Receipt* receipt = nullptr;
        long long token = 0;
        bool first = true;
        std::int64_t generation = 0;
        std::optional<std::uint32_t> stamp;
    };
    PullAttempt pulling_;
    InputOptions pull_options_;
    const InputValue pull_key_{std::string("SPACE")};
    // Events the receipt has read, freed only when the watch loop is about
    // to wait: a gauge's pull goes out without first taking its event apart.
    std::vector<ServerEvent> spent_;
    std::optional<std::int64_t> goal_;
    std::int64_t completed_ = 0;
    std::int64_t attempts_ = 0;
    bool direct_next_ = false;
    double floor_ = 0;
    bool follow_terminal_ = false;
    std::optional<Receipt> resume_receipt_;
    std::optional<FishingObservationKey> idle_proof_;
    FishingSourceKey cast_source_key_;
    double cast_time_ = 0;
    std::optional<Receipt> pending_;
};

}  // namespace life
}  // namespace mini_torvek
