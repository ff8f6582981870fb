#pragma once
// The life jobs' automation service, and the gathering run's rules that need
// no game: the goal check made before anything is captured or pressed, the
// run's identity, when a batch must be stopped early, and how a quantity
// goal counts bag gains. The service waits for the passive capture to be
// healthy before the run clicks anything; a capture that cannot work on this
// machine ends the job, anything else is waited out with a restart.
//
// Threads: the service belongs to its job's worker thread (stop from any
// thread, as the base says); the free functions are pure.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/gameio/packet_capture.hpp"
#include "mini_torvek/store/gather_node.hpp"
#include "mini_torvek/life/source_life.hpp"
#include "mini_torvek/life/source_life_port.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/core/shared_texts.hpp"

namespace mini_torvek::life {

inline constexpr std::string_view MSG_UNKNOWN_GOAL_KIND = "알 수 없는 채집 종료 조건입니다.";
inline constexpr std::string_view MSG_QUANTITY_NEEDS_ITEM = "수량 목표는 정확한 수량 확인 품목명이 필요합니다.";
inline constexpr std::string_view MSG_NPCAP_CHECK = "Npcap 설치/구성 확인 필요: ";

inline constexpr std::string_view MSG_CAPTURE_READY = "Npcap 패킷 수신 준비 완료 · 채집 횟수 판독 대기";
inline constexpr std::string_view MSG_CAPTURE_RECHECK = "채집 수신 연결 재확인 · 기존 작업/확인 횟수 유지 · ";

inline constexpr std::string_view MSG_STOP_NO_ANSWER = "채집 정지 응답 재확인 · 재전송 없이 현재 행동 관찰";
inline constexpr std::string_view MSG_STOP_TRANSITION = "채집 동작 전환 구간 · 다음 정지 가능 상태까지 1초 대기";
inline constexpr std::string_view MSG_STOP_ACCEPTED = "채집 정지 명령 수락 · 공식 대기 상태 재확인";
inline constexpr std::string_view MSG_STOP_UNCONFIRMED = "채집 정지 결과 재확인 · 재전송 없이 현재 행동 관찰";

inline constexpr std::string_view MSG_WINGS_PRESS = "가까운 위치 이동 확인 · 이동용 날개 T 입력";
inline constexpr std::string_view MSG_WINGS_UNCONFIRMED = "이동용 날개 입력 결과 재확인 · 재전송 없이 기존 이동 관찰";
inline constexpr std::string_view MSG_WINGS_OFF = "가까운 위치 이동 확인 · 날개 사용 안 함 · 일반 이동 계속";
inline constexpr std::string_view MSG_GATHERING_SEEN = "현장 채집 시작 확인 · 추가 이동 입력 없음";
inline constexpr std::string_view MSG_TRAVEL_UNSEEN = "이동/채집 상태 전환 대기 · 가까운 위치 찾기 재클릭 없음";
inline constexpr std::string_view MSG_NO_TOOL = texts::MSG_NEED_GAME_CLI;

inline constexpr std::string_view MSG_START_UNSEEN = "채집 시작 수신 미확인 · 공식 행동 종료 확인 · 현재 경로 재확인";
inline constexpr std::string_view MSG_ACTION_ENDED = "채집 행동 종료 확인 · 수신 누락분은 만들지 않고 확인된 횟수만 유지";
inline constexpr std::string_view MSG_TAPE_RECHECK = "채집 선택 단계 재확인 · 작업/완료 횟수 유지 · ";
inline constexpr std::string_view MSG_LINK_UNSENT = "채집 이동 미전송 · 현재 선택 단계 재확인";
inline constexpr std::string_view MSG_LINK_UNCONFIRMED = "채집 이동 입력 결과 재확인 · 재클릭 없이 기존 행동 관찰";
inline constexpr std::string_view MSG_NO_RUN_STORE = "채집 기록 저장소가 연결되지 않아 시작하지 않습니다.";

inline constexpr std::string_view GOAL_ACTIONS = "actions";
inline constexpr std::string_view GOAL_QUANTITY = "quantity";

// MiniError for a goal kind other than "actions" and "quantity", and for a
// quantity goal without a non-blank item name.
void check_gather_goal(std::string_view goal_kind, const std::optional<std::string>& output_item);

enum class GatherGoalKind { actions, quantity };
// "actions" or "quantity", as the signature and the run record keep it.
std::string_view goal_kind_text(GatherGoalKind kind);

// A gathering run's goal as its start checked it: at least 1 or none (until
// stopped), counted in actions or in items gained of the exact bag name
// `output_item` (kept for a quantity goal only).
struct GatherGoal {
    std::optional<std::int64_t> goal;
    GatherGoalKind kind = GatherGoalKind::actions;
    std::optional<std::string> output_item;
    // A count of actions (none: until stopped).
    static GatherGoal actions(std::optional<std::int64_t> goal) { return {goal, GatherGoalKind::actions, std::nullopt}; }
};
// The goal of a kind and item as a caller wrote them, checked as
// check_gather_goal does.
GatherGoal gather_goal(std::optional<std::int64_t> goal, std::string_view goal_kind,
                       const std::optional<std::string>& output_item);

// The run's identity: the JSON text of goal, goal_kind, node and
// output_item (null when absent), plus queue_task_id when a queue item runs
// the job; keys sorted, non-ASCII kept, separators ", " and ": ".
std::string gather_signature(std::optional<std::int64_t> goal, std::string_view goal_kind, std::string_view node,
                             const std::optional<std::string>& output_item,
                             const std::optional<std::string>& queue_task_id = std::nullopt);

// True exactly when a goal is set, the gathers before the batch plus the
// batch's count reach it, and the count lies strictly inside the native goal.
bool should_stop_gather(std::int64_t completed, std::int64_t receipt_count, std::int64_t native_goal,
                        std::optional<std::int64_t> requested_goal);

// A quantity goal's progress after a new bag reading: the stored progress
// plus the rise since the previous reading (`last_quantity`, else
// `current_quantity`, else the baseline plus the progress); a fall never
// lowers it.
std::int64_t quantity_progress(const nlohmann::json& run, std::int64_t current_quantity);

// The game's main action button ("Compass", "Stop", ...), read at the top
// level of the activity record or inside "Mode"; empty when absent.
std::string main_button(const nlohmann::json& activity);
// Free in the field: no field blockers, idle, and the main button one of
// "Compass", "Interaction", "Combat" and "Fishing".
bool field_free(const nlohmann::json& activity);

// The text a capture reason is reported with (the code itself when it has none).
std::string capture_reason_text(std::string_view reason);
// Whether a capture reason cannot be waited out: the capture cannot work on
// this machine (a library that cannot be loaded counts only while starting).
bool permanent_capture_reason(std::string_view reason, bool starting);

}  // namespace mini_torvek::life

namespace mini_torvek {

class CaptureSource;
struct ProcessingRecipe;
class GatherReceipt;
class LifeQueueService;
namespace life {
class GatherSelection;
class MultiProcessingPort;
class RunStore;
class SingleProcessingGoal;
struct GoalOptions;
class SourceLife;
class ProcessingPort;

// The game as a service's life ports see it: the service's check, the
// window's captures (which carry the prepared HUD regions), the job's
// reader (made on first use when the service has none), the rules in force
// at the last capture, the prepared pool of the service's route runtime and
// the shipped catalog. A facility port builds its own life port on one.
class ServiceLifeScreen final : public LifeScreen {
public:
    explicit ServiceLifeScreen(AutomationService& service);
    void check() override;
    GameFrame capture() override;
    FocusedOCR& ocr() override;
    const RuleSnapshot& rules() override;
    const PreparedBundle& prepared_bundle(std::string_view scene, const nlohmann::json& state) override;
    const Catalog& catalog() override;

private:
    AutomationService& service_;
    RuleSnapshotPtr rules_;
};
}  // namespace life

// The automation service of the life job kinds.
class LifeService : public AutomationService {
public:
    // The run record goes to the options' store when there is one.
    explicit LifeService(AutomationOptions options = {});
    ~LifeService();

    // Starts the capture and returns once it is healthy; MiniError
    // "Npcap 설치/구성 확인 필요: " + text for a permanent reason. Needs no
    // game window.
    void wait_packet_source(CaptureSource& source);
    // At once when the capture is healthy. Otherwise, with a receipt, first
    // drains the queued events into it and marks its observation gap while
    // it has no result; then waits for readiness while starting, ends the
    // job for a permanent reason, and restarts the capture every second for
    // any other. Returns the last "starting" flag.
    bool resume_packet_source(CaptureSource& source, GatherReceipt* receipt, bool starting);
    // Feeds every queued event into the receipt without waiting; true when
    // any changed it.
    static bool drain_gather_events(CaptureSource& source, GatherReceipt& receipt);

    // Where the run record is written (null: nowhere).
    void set_run_store(life::RunStore* store) { run_store_ = store; }
    life::RunStore* run_store() const { return run_store_; }

    // The popup check of a gathering run, due every 3 s: false before it is
    // due, without a game window, or when the recovery dismissed nothing.
    bool recover_gather_popup();
    // Returns once the game's activity reads idle; ends only by a stop.
    void wait_idle();

    // Stops a batch whose count passed the goal and waits for official
    // idle. The stop command goes out while the main button shows "Stop"
    // and never twice unless the game refused it without effect
    // ("invalid_state", retried after 1 s at the next "Stop"). `before` is
    // the gathers before the batch.
    struct StopOutcome {
        bool accepted = false;
        int sent = 0;
    };
    StopOutcome stop_gather_at_goal(CaptureSource& source, GatherReceipt& receipt, std::int64_t before,
                                    const std::string& node_name);

    // Follows the game's auto-travel after the link click, at most 12 reads
    // 0.5 s apart: on auto-travel the travel wings key T once (unless the
    // user's setting is off just before the press; an interrupted press is
    // not repeated), on auto-play nothing more. True when either was seen
    // (`travel_seen`: whether auto-travel was); the link is never clicked
    // again for the batch.
    bool follow_gather_travel(bool* travel_seen = nullptr);
    // Brings a quantity goal's progress up to the bag's current quantity of
    // the item and saves it with `fields`; returns the progress.
    std::int64_t observe_gather_quantity(const std::string& output_item, const nlohmann::json& fields);

    // Where captures come from (default: the passive capture of the game
    // window's process) and how the run selects its item (default: the
    // service's life port).
    void set_capture_factory(CaptureSourceFactory factory) { capture_factory_ = std::move(factory); }
    // A capture of the game window's process (none: pid 0) whose streams
    // come from `streams` (empty: the gathering messages), not yet started.
    std::shared_ptr<CaptureSource> make_capture(StreamFactory streams = {});
    void set_gather_selection(life::GatherSelection* selection) { selection_ = selection; }
    // Answers true while another port owns the plain field, so the gather
    // tape skips its field check (a shortage supply sets it).
    void set_field_owner(std::function<bool()> owner) { field_owner_ = std::move(owner); }

    // The gathering run at `node` toward a checked goal. Returns the final
    // progress; a stop is Cancelled with every proven count saved.
    std::int64_t gather(const GatherNode& node, const life::GatherGoal& goal);
    // Runs the selection tape until the link's reference is known.
    CoordinateRef gather_tape(const GatherNode& node);
    // Clicks the link until it is sent, or until it may have reached the
    // game (never clicked twice then).
    void send_gather_start(const GatherNode& node, CoordinateRef link);

    // One batch of a gathering run, as the packet loop counts it.
    struct GatherBatch {
        std::string node_name;
        std::optional<std::int64_t> goal;
        // Set for a quantity goal: the exact bag name counted.
        std::optional<std::string> output_item;
        // Gathers proven by messages over the whole run, before this batch
        // on entry and after it on return.
        std::int64_t actions_completed = 0;
        // Progress toward the goal (gathers, or items gained).
        std::int64_t completed = 0;
    };
    // Counts one batch from the capture until its receipt yields a result:
    // every proven gather is saved at once, a partial batch that reaches
    // the goal is stopped once, and a batch without messages ends at two
    // idle reads of the game (3 s apart, from 3 s after the start) with
    // what was proven, nothing made up.
    void count_gather_batch(CaptureSource& source, GatherReceipt& receipt, GatherBatch& batch);

    // The job's one life-screen port, made on first use (with the job's OCR
    // reader, made then too when the service has none) and kept.
    life::SourceLife& adaptive_life();

    // The service as the life queue's runners use it.
    LifeQueueService& queue_view();

    // The material bag cleanup of one material down to `keep` in the bag,
    // through the game's bag screen (life/bag_cleanup.hpp).
    nlohmann::json bag_cleanup(const std::string& name, const std::string& category, std::int64_t keep);

    // Manual fishing at the spot where the character stands, until `goal`
    // catches (none: until stopped; a goal life::fishing_goal accepted); the
    // record life/manual_fishing.hpp describes.
    nlohmann::json fishing(std::optional<std::int64_t> goal);

    // ---- the single-facility processing run (life/processing_run.hpp) ----
    // The job entry: `recipe` a processing catalog row (none for a row that
    // is no object: refused as a recipe the catalog lacks); the goal as its
    // start checked it (life::checked_goal_options, life::normalize_goal). A legacy
    // multi-facility record, a receipt of another recipe, task or goal and a
    // recipe without a processing time end the job with their message before
    // any input. Returns the result record ("state" complete or incomplete).
    nlohmann::json processing(const std::optional<ProcessingRecipe>& recipe, const life::GoalOptions& options);
    nlohmann::json processing_adaptive(const std::optional<ProcessingRecipe>& recipe, const life::GoalOptions& options);
    // The facility work list read twice 3 s apart; ProcessingReceiptUncertain
    // unless both reads hold the same works.
    nlohmann::json settled_processing_works(const std::string& group);
    // The job's one facility port, made on first use and kept.
    life::MultiProcessingPort& single_collection_port();
    // Collect-all once the rows are ready (all completed; with
    // `allow_partial` any); the rows after it.
    nlohmann::json single_collect_processing(const ProcessingRecipe& recipe, const nlohmann::json& rows,
                                             bool allow_partial = false);
    // Dismisses what is left of the completion window, then settles the
    // collection receipt.
    nlohmann::json resume_single_collection(const ProcessingRecipe& recipe);
    // Settles the pending receipt against `rows` (null: the settled double
    // read) and returns the rows; without a receipt the rows as they are.
    nlohmann::json half_reconcile_processing_pending(const ProcessingRecipe& recipe, const nlohmann::json* rows,
                                                     bool collection_ui_settled = false);
    nlohmann::json adaptive_reconcile_processing_pending(const ProcessingRecipe& recipe);
    nlohmann::json finish_registration_only(life::SingleProcessingGoal& goal, life::MultiProcessingPort& port);
    // The goal of the processing run in progress (null before the first).
    life::SingleProcessingGoal* processing_goal() const { return processing_goal_.get(); }

    // ---- a shortage supply's child gathering ----
    // Makes this service the child of a processing run's service: it uses
    // the parent's window, reader, capture and stop as they are (its
    // preparation is only the check) and reports through the parent.
    void share_parent(LifeService& parent);
    bool child_of_parent() const { return child_; }
    const CaptureSourceFactory& capture_factory() const { return capture_factory_; }

private:
    nlohmann::json stop_action();

    life::GatherSelection& selection();

    CaptureSourceFactory capture_factory_;
    life::GatherSelection* selection_ = nullptr;
    std::function<bool()> field_owner_;
    std::unique_ptr<life::RunStore> own_run_store_;
    std::unique_ptr<life::ServiceLifeScreen> screen_;
    std::unique_ptr<LifeQueueService> queue_view_;
    std::unique_ptr<life::SourceLife> life_port_;
    life::RunStore* run_store_ = nullptr;
    std::unique_ptr<life::MultiProcessingPort> processing_port_;
    std::unique_ptr<life::SingleProcessingGoal> processing_goal_;
    bool child_ = false;
    // Before this monotonic time the popup check does nothing.
    std::optional<base::MonoTime> popup_check_at_;
};

}  // namespace mini_torvek
