#pragma once
// The dungeon job's service: the automation service with the per-job dungeon
// fields. The controller's service factory builds it for the dungeon and
// nightmare-drill jobs; the run loop, its ports and its side trips add their
// operations in modules of their own.
//
// The observation context is the provenance of a frame, taken without a
// capture, OCR or tool read: take it before the capture, decide from that
// capture, and send only while the context is still the same. Any input (the
// user's or the program's own), a window or size change, a new layout
// generation, another run signature or admission makes earlier frames stale.
//
// Threads: the job's worker thread, like the base service.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/dungeon/abyss_wipe.hpp"
#include "mini_torvek/dungeon/dungeon_run.hpp"
#include "mini_torvek/dungeon/dungeon_waits.hpp"
#include "mini_torvek/coords/coordinate_store.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/gameio/dungeon_packets.hpp"
#include "mini_torvek/memory/repair_state_reader.hpp"
#include "mini_torvek/memory/route_state_reader.hpp"
#include "mini_torvek/observe/adaptive_ui.hpp"
#include "mini_torvek/observe/dungeon_routes.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/dungeon_members.hpp"

namespace mini_torvek {
// Which Abyss entry warning a wait saw (its values with the repair trip's
// decisions, in the private abyss_repair.hpp).
enum class RepairWarning;
}  // namespace mini_torvek

namespace mini_torvek::dungeon {

using dungeon_routes::ResultRevealGate;

struct ObservationContext {
    DungeonScope run;  // without the input-resume generation
    ResultRevealScope result;
    std::optional<std::uint32_t> input_stamp;
    bool operator==(const ObservationContext&) const = default;
};

// How a start or result wait ended: the run started or its result menu was
// read (`seen`), a fresh entry screen showed instead of a result, or the
// Abyss asked for the repair trip or the party-wipe exit.
enum class WaitOutcome { seen, entry_recovery, abyss_repair, abyss_wipe };

// One admission as the run loop asks for it.
struct AdmissionRequest {
    std::string module;
    DungeonDestination destination;
    bool free = false;
    bool double_loot = false;
    bool first_entry = true;   // the whole route from the start screen
    bool from_field = false;   // an Abyss route starts from the field
    bool already_entered = false;  // a result's Retry was the admission
};

// The prepared route of the job's kind, as the admission drives it.
class EntryPort {
public:
    virtual ~EntryPort() = default;
    virtual void configure_initial(const std::string& module, const nlohmann::json& destination, bool free,
                                   bool double_loot) = 0;
    virtual void configure_options(const std::string& module, const nlohmann::json& destination, bool free,
                                   bool double_loot) = 0;
    virtual void configure_abyss(const nlohmann::json& destination, bool from_field, bool reuse_options) = 0;
    virtual void configure_vanguard() = 0;
    virtual void enter(bool free) = 0;
    // Observation only, for the entry recovery: the checkpoint a frame shows
    // ("entry", "list", "menu" or "field"); the Abyss start screen ("list"
    // or "field"); the widened crops of odd recovery attempts.
    virtual std::optional<std::string> classify_entry_screen(const GameFrame& frame) {
        (void)frame;
        return std::nullopt;
    }
    virtual std::optional<std::string> abyss_start(const GameFrame& frame) {
        (void)frame;
        return std::nullopt;
    }
    virtual void use_recovery_crops(bool widened) { (void)widened; }
    // The prepared reference of the kind's free entry button when the frame
    // shows it (the Abyss and the Vanguard), else nothing.
    virtual std::optional<CoordinateRef> entry_target(const GameFrame& frame) {
        (void)frame;
        return std::nullopt;
    }
    // The OCR rows of the entry screen's footer (the paid entry button and
    // its price), read through the port's prepared observer.
    virtual std::vector<adaptive_ui::TextBox> footer_rows(const GameFrame& frame) {
        (void)frame;
        return {};
    }
    // Forgets the selections and toggles the route sent and its Abyss
    // checkpoint, so the next route starts over by observation.
    virtual void clear_selection_checkpoint() {}
};

// The travel-snack crafting the restock trip runs: settles a craft left by
// an earlier job, and crafts up to a count; both answer the bag's snack
// stock with its `total` and `locked` counts.
class SnackPort {
public:
    virtual ~SnackPort() = default;
    virtual nlohmann::json reconcile_pending() = 0;
    virtual nlohmann::json craft(std::int64_t count) = 0;
    // The bag's snack stock, read until it is known.
    virtual nlohmann::json stock();
    // The loop has just confirmed the field HUD after leaving a run; a port
    // with a route of its own may skip its field wait right after.
    virtual void remember_field() {}
};

inline constexpr std::string_view MSG_ADMISSION_UNCONFIRMED =
    "입장 수신 미확정 · 이미 보냈을 수 있는 유료 입력은 재전송하지 않고 현재 진행 확인";
inline constexpr std::string_view MSG_PAID_PARTLY_SENT = "유료 입장 입력 일부 전송 가능 · 옵션/입장 묶음 재실행 없이 접수 결과 확인";
inline constexpr std::string_view MSG_SNACK_RESTOCK = "간식 보충 예약 · 다시 하기 대신 나가기";
inline constexpr std::string_view MSG_RETRY_DEFERRED = "다시 하기 입력 보류 · 사용자 입력/화면 변화 재확인 후 계속 시도";
inline constexpr std::string_view MSG_WIPE_EXIT = "어비스 전멸 퇴장 확인 · 완료 횟수 유지 · 처음 입장 경로로 재시작";
inline constexpr std::string_view MSG_SNACK_EMPTY_STOP =
    "여행자 간식 소진·추가 제작 불가 · 사용자 설정에 따라 던전 반복 중단 (현재 회차 완료 보존)";
inline constexpr std::string_view MSG_SNACK_EMPTY_GO_ON = "여행자 간식 소진·추가 제작 불가 · 사용자 설정에 따라 음식 없이 계속";

inline constexpr std::string_view MSG_START_UNSEEN = "입장 시작 미확인 · 작업 중단 대신 현재 화면 복구";
inline constexpr std::string_view MSG_MATCHING_SEEN = "입장 입력 접수 확인 · 현재 매칭 관찰로 연결 · 입장 재전송 없음";
inline constexpr std::string_view MSG_CHANCE_MATCHING = "우연한 만남 매칭 패널 확인 · 결과 배경을 다시 누르지 않습니다.";
inline constexpr std::string_view MSG_RESULT_ACTION = "등록된 결과 동작이 아닙니다.";
inline constexpr std::string_view MSG_ABYSS_RETRY_ONLY = "어비스 다시 하기는 재입장 방식에서 선택한 경우에만 사용합니다.";
inline constexpr std::string_view MSG_NO_RESULT_TARGET = "현재 화면의 입력 대상 위치 미확인";
inline constexpr std::string_view MSG_RESULT_WITHHELD = "결과 입력 보류 · ";
inline constexpr std::string_view MSG_RESULT_RECHECK = "현재 화면 재확인 필요";
inline constexpr std::string_view MSG_RESULT_INTERRUPTED = "입력 방해 · 좌표 재사용 없이 화면 다시 확인: ";
inline constexpr std::string_view MSG_OTHER_PRESSED = "다른 던전 가기 입력 · 어비스 선택 좌표 경로 계속";
inline constexpr std::string_view MSG_ABYSS_LIST_BACK = "어비스 목록 복귀 확인 · 던전·파티·난이도 다시 설정";
inline constexpr std::string_view MSG_ABYSS_LIST_RECHECK = "어비스 목록 전환 재확인 · 다시 하기 미사용 · 완료 횟수 유지";
inline constexpr std::string_view MSG_EXIT_RECOVERY = "퇴장 전환 복구 계속 · 현재 결과 메뉴/나가기/기본 화면 재확인";
inline constexpr std::string_view MSG_EXIT_RETRIED = "퇴장 전환 복구 · 현재 나가기 버튼 재시도 · 최소15초 간격";
inline constexpr std::string_view MSG_RESULT_STALLED =
    "결과 전환 복구 계속 · 현재 화면 재확인/메뉴 펼치기/확인된 결과 버튼 재시도 · 완료 횟수 유지";
inline constexpr std::string_view MSG_POINTER_PARKED = "결과 판독 문구의 포인터 가림 해소 · 안전 위치로 이동만 수행";
inline constexpr std::string_view MSG_RESULT_ENTRY_CHECKPOINT =
    "결과 대기 중 현재 입장 화면 확인 · 완료 횟수 유지 · 층 목록 복구로 전환";
inline constexpr std::string_view MSG_RESULT_STILL_WAITING = "결과 선택창 계속 확인 · 미판독/입력 방해 복구 대기 · 완료 횟수 유지";
inline constexpr std::string_view MSG_FREE_ENTRY_AGAIN = "무료 입장 버튼 재확인 후 재시도 · 진행 중 중복 입력 없음";
inline constexpr std::string_view MSG_REVEAL_FOREGROUND = "게임 창 가림/포커스 대기";
inline constexpr std::string_view MSG_REVEAL_BLOCKED = "완료 메뉴 펼치기 보류 · ";
inline constexpr std::string_view MSG_ABYSS_PAIR_INTERRUPTED =
    "어비스 완료 입력 방해 · 현재 결과 단계 재관측 · 두 번 터치 묶음 재전송 없음 · ";
inline constexpr std::string_view MSG_ABYSS_PAIR_SENT = "어비스 CLI 완료 연출 · 전리품 공개/메뉴 펼치기 좌표 묶음 전송";
inline constexpr std::string_view MSG_RECOVERY_REFRESH = "던전 복구 · 현재 UI 관측 갱신 · ";
inline constexpr std::string_view MSG_RECOVERY_FOREGROUND = "던전 복구 · 게임 전경 대기 · 작업 기록 유지";
inline constexpr std::string_view MSG_RECOVERY_POPUP = "던전 복구 · 팝업 닫기 후 같은 단계 재확인";
inline constexpr std::string_view MSG_RECOGNITION_RETRY = "던전 인식 재시도 · 중단 없이 현재 단계 복구 · ";
inline constexpr std::string_view MSG_ABYSS_REENTRY_CHANGED = "어비스 다른 던전 입력 이후 사용자 입력/화면 변경";

// The food a dungeon job uses, as its start allowed it.
struct DungeonRunFood {
    bool food = false;           // a food press every two minutes
    bool travel_snack = false;   // the travel snack crafted again when it runs low
    std::int64_t snack_batch = 10;
    bool stop_on_snack_empty = true;
};

// Where a dungeon run stands between repetitions.
struct DungeonRunCursor {
    DungeonDestination destination;
    std::int64_t completed = 0;
    bool first_entry = true;       // the whole route from the start screen
    bool from_result = false;      // the entry starts on the result screen
    bool abyss_from_field = true;  // the Abyss list is opened from the field
    // The next entry goes the whole way from the field.
    void enter_from_field() {
        first_entry = true;
        abyss_from_field = true;
        from_result = false;
    }
};

class RepairTrip;

class DungeonAutomation : public AutomationService, public DungeonService {
public:
    explicit DungeonAutomation(AutomationOptions options = {});
    ~DungeonAutomation() override;

    // ---- the run loop ----
    // The dungeon job: repeats admissions into one dungeon kind until its end
    // condition, counting each in the durable run record. The completed
    // count when it ends by its goal, exhaustion or empty snacks; nothing
    // when a resumed record had already reached its goal. The packet monitor
    // is closed on every way out.
    std::optional<std::int64_t> dungeon(const DungeonJob& job);
    using AutomationService::dungeon;  // the dungeon members
    // What the packet monitor is built with (tests hand in their capture).
    DungeonMonitorOptions monitor_options;

    // ---- DungeonService ----
    DungeonOwner dungeon_owner() override;
    void dungeon_status(const std::string& line) override { status(line); }
    std::shared_ptr<DungeonMonitor>& dungeon_monitor() override { return monitor_; }
    // The tool's activity with the packet evidence added.
    nlohmann::json dungeon_activity() override;

    // ---- the admission ----
    // Takes the game from where the loop left it to an entered run, once per
    // repetition; while a paid entry may already have been sent it only
    // waits for the start.
    virtual void prepare_dungeon_admission(const AdmissionRequest& request);
    bool dungeon_admission_pending() const;
    // Finds a known checkpoint again by observation only, never pressing an
    // entry, a selection or a toggle: "started", "entry", "list", "field" or
    // "menu". Its only clicks are the result's re-entry actions.
    virtual std::string recover_dungeon_entry(const std::string& module, const std::string& reason);
    // A known receipt's effect showed: the durable copy is removed.
    void observe_dungeon_admission();
    // The port of the job's kind (tests hand in a scripted one).
    virtual EntryPort& entry_port();

    // ---- the waits and result actions the loop calls ----
    virtual WaitOutcome wait_dungeon_started();
    virtual WaitOutcome wait_dungeon_result();
    // A fresh entry screen of a normal or deep dungeon where a result was
    // awaited, taken as the recovery checkpoint: the remembered footer is
    // forgotten and the next admission starts from the floor list.
    bool result_entry_checkpoint(const GameFrame& frame, std::string_view signal, const nlohmann::json& activity,
                                 const ObservationContext& context);
    // "exit", "retry" or "other" on the result; false when nothing was sent.
    virtual bool adaptive_result_action(std::string_view action);
    // The kind's re-entry action on the result; false when nothing was sent.
    virtual bool send_result_retry();
    // Other Dungeon and the Abyss list: "list", or "field" when it ended there.
    virtual std::string open_abyss_list_from_result();
    virtual void wait_owned_field();
    // Whether the last confirmed footer has the Other Dungeon role.
    virtual bool result_has_other();
    // Moves the pointer off the result texts (footer, title, rewards) to the
    // neutral park point, never clicking; whether it moved.
    bool park_result_pointer();
    // The report of a result recovery that began at `since` and still goes
    // on; the recoveries never give up on their own.
    void check_result_stalled(std::optional<base::MonoTime> since);
    // The prepared point `role` on the blank background of "ui.neutral".
    CoordinateRef source_neutral_target(std::string_view role);

    // ---- the result reveal ----
    // A touch on the neutral point "dungeon.result.reveal", never on a
    // button, brings back a result menu its overlays hide. The ownership of
    // a result lives from its first intro phase until a footer is read, an
    // owned action is pressed, the HUD or another signal shows, or the
    // result scope changes.
    struct RevealOwnership {
        ResultRevealScope scope;
        std::string role;  // "CLEAR_TOUCH" or "LOOT_REVEAL"
        bool cli_completion = false;
        bool unreadable = false;
        bool operator==(const RevealOwnership&) const = default;
    };
    // Feeds the frame to `gate`; the intro phase this frame shows (an
    // unreadable owned result or a finished one the tool reports counts as
    // "loot_intro"), remembered as owned, or nothing.
    std::optional<std::string> observe_result_recovery(const nlohmann::json& activity, const std::string& signal, bool hud,
                                                       bool allow_unreadable, ResultRevealGate& gate);
    // This service admitted the result on screen, the game is in front and
    // nothing runs: an unreadable screen of it may be touched.
    bool unreadable_result_recovery(const nlohmann::json& activity);
    void remember_result_reveal(const std::string& phase, bool cli_completion, bool unreadable);
    // One guarded touch on the reveal point for the given frame (its footer
    // already read, its signal `signal`), or for a new capture; whether it went out.
    bool reveal_current_result(const GameFrame* frame, const std::optional<std::string>& signal,
                               const std::optional<ObservationContext>& context);
    // The Abyss result sequence's clear touch and loot reveal, sent at most
    // once per admission; whether a touch went out.
    bool reveal_abyss_sequence(const nlohmann::json& activity, const ObservationContext& context);
    const std::optional<RevealOwnership>& reveal_ownership() const { return reveal_owner_; }
    bool abyss_pair_sent() const { return abyss_pair_sent_; }
    // Feeds the frame to the reveal observation and, once the gate is ready
    // and the least time between reveals has passed, reveals with it.
    bool reveal_pass(const nlohmann::json& activity, const GameFrame& frame, const ObservationContext& context,
                     const std::string& signal, bool hud, ResultRevealGate& gate, std::optional<base::MonoTime>& last_reveal);
    // What covers the result menu on a frame, or nothing.
    virtual std::optional<std::string> reveal_blocker(const GameFrame& frame);

    // ---- result footers ----
    // The footer of the frame, or nothing.
    std::optional<adaptive_ui::ResultButtons> current_result_buttons(const GameFrame& frame);
    // Keeps a copy of the footer, and the footer with its frame's context
    // only while that context is still unchanged.
    void remember_result_buttons(const adaptive_ui::ResultButtons& footer, const std::optional<ObservationContext>& context);
    const std::optional<adaptive_ui::ResultButtons>& result_buttons() const { return result_buttons_; }
    // Presses `role` of the remembered footer while it is current: nothing
    // without a usable observation, else whether the press went out.
    std::optional<bool> send_owned_result_action(std::string_view role);
    // The prepared reference of "dungeon.result." + action for the footer's
    // composition, in the party-info variant whose prepared centres lie
    // nearest the observed ones (a tie: presence unknown). The guard must
    // hold before any coordinate is read.
    CoordinateRef dungeon_result_target(std::string_view action, const adaptive_ui::ResultButtons& footer,
                                        const std::function<bool()>& guard);
    // One guarded click without waiting for idleness; a withheld press is
    // reported at most every 10 s and an interruption answers false.
    bool observed_result_input(const std::optional<CoordinateRef>& target, const std::function<bool()>& guard,
                               const std::function<void()>& before_send = {});

    // ---- what the waits read from a frame ----
    GameFrame capture_frame();
    virtual std::optional<adaptive_ui::ResultButtons> frame_result_buttons(const GameFrame& frame);
    // "matching", "clear_intro", "loot_intro", "result", "entry" or "unknown".
    virtual std::string dungeon_signal(const GameFrame& frame);
    // The field HUD is shown.
    virtual bool field_ready(const GameFrame& frame);

    // ---- seams of the currency end, the food key and the side trips ----
    // The food key's step in the result wait: `maybe_abyss_food`.
    virtual void dungeon_food_step(const nlohmann::json& activity, const GameFrame& frame, std::string_view signal);
    // The Abyss repair warning on a frame taken in `context`: `repair` (the
    // warning is kept pending for the trip), `waiting` (a trip already ran
    // in this job: the wait idles on the warning) or nothing.
    enum class WarningVerdict { repair, waiting };
    virtual std::optional<WarningVerdict> observe_warning(const GameFrame& frame, const ObservationContext& context);
    // A confirmed party wipe on an Abyss frame taken in `context`: the wipe
    // is kept pending for `recover_wipe` and the wait ends. Uncertain
    // evidence answers false and never stops the job.
    virtual bool observe_wipe(const GameFrame& frame, const ObservationContext& context);
    // Runs a repetition's admission and waits (`at_result` false) or the
    // check at the result (true); an answer ends the job with that count.
    // The currency end replaces it to turn a proven exhaustion into the end.
    virtual std::optional<std::int64_t> currency_guarded(std::int64_t completed, bool at_result,
                                                         const std::function<void()>& step);
    // The balance-only currency check.
    virtual void check_dungeon_balance();
    // Whether a stored repair trip is left unfinished.
    virtual bool unfinished_trip();
    // Runs the repair trip for the pending warning or the stored record until
    // it is complete; RepairGoldShortage when the gold does not cover the
    // repair. Nothing consuming is ever sent twice.
    virtual void recover_repair();
    // The session the trip reads the repair screens of the game's UI model
    // through (empty: the repair session of the game window's process).
    RepairSessionFactory repair_session_factory;
    // The prepared "abyss.repair" records after the window check.
    const PreparedBundle& repair_bundle();
    // A trip completed in this job and no start confirmed since.
    bool repair_satisfied() const { return repair_satisfied_; }
    // The kind of the warning kept for the trip, or nothing.
    std::optional<RepairWarning> repair_pending() const {
        return repair_pending_ ? std::optional<RepairWarning>(repair_pending_->kind) : std::nullopt;
    }
    // Leaves the dungeon after the pending wipe (the exit button, then the
    // game's question; the confirm alone when the question already shows)
    // until two consecutive passes see the character outside; the encounter
    // is reset and the completion count stays. No time limit.
    virtual void recover_wipe();

    // ---- the party-wipe pieces the repair trip shares (abyss_wipe.cpp) ----
    // The detection policy, read now from `wipe_resources` (empty: the
    // program's resource folder).
    WipeDetection wipe_detection() const;
    std::filesystem::path wipe_resources;
    // The prepared "abyss.wipe" records after the window check
    // (CoordinatePreparationRequired when a role is missing).
    const PreparedBundle& wipe_bundle();
    WipeEvidence wipe_evidence(const GameFrame& frame, const PreparedBundle& records);
    // A footer-only wipe holds once the same composition was seen for the
    // footer's entrance time in an unchanged context; the header at once.
    bool confirmed_wipe(const WipeEvidence& evidence, const ObservationContext& context);
    // The OCR text of a prepared observation role on a frame
    // (CoordinatePreparationRequired `missing` + role without its region).
    std::string prepared_text(const GameFrame& frame, const PreparedBundle& records, std::string_view role,
                              std::string_view missing = MSG_WIPE_NO_ROLE);
    // The OCR rows of that role, one text each.
    std::vector<std::string> prepared_rows(const GameFrame& frame, const PreparedBundle& records, std::string_view role,
                                           std::string_view missing = MSG_WIPE_NO_ROLE);
    // The game asks whether to leave the dungeon.
    bool exit_confirmation(const GameFrame& frame, const PreparedBundle& records);
    // Alive, out of combat, in no dialogue, selection, auto-travel or result
    // sequence, the field HUD ready and no exit glyph.
    bool outside(const GameFrame& frame, const PreparedBundle& records, const nlohmann::json& activity);
    // Forgets every sent step and the memory of the last encounter.
    void clear_encounter();
    bool wipe_pending() const { return wipe_pending_.has_value(); }
    // ---- Nightmare Drill (nightmare_drill.cpp) ----
    // The drill job: walks to the drill, starts each floor and moves on after
    // each success until the game shows the challenge failed; the outcome
    // record the controller shows.
    nlohmann::json nightmare_drill();
    // The reader of the main menu's model the drill binds its menu entry
    // from (empty: the route-state session of the game process).
    RouteSessionFactory nightmare_route_state_reader;
    // The job's snack crafting: the travel-snack route on the prepared
    // coordinates of the game window.
    virtual std::unique_ptr<SnackPort> make_snack_port();

    ObservationContext dungeon_observation_context();
    // The context is present, its stamp known, the game in front, and a fresh
    // context equals it.
    bool same_dungeon_observation(const std::optional<ObservationContext>& context);

    // ---- what the entry ports ask of the run loop ----
    // The entry press's pre-press hook: arms the admission evidence and marks
    // a paid admission as possibly sent, right before the button goes down.
    // The durable copy ("dungeon_entry_pending") is saved before memory
    // changes; a failed save raises, so the press never goes out.
    virtual void reserve_dungeon_admission();
    // Whether an Abyss re-entry keeps the options of the previous run, and
    // whether the scope that allows it still holds.
    virtual bool reuse_abyss_options() const { return reuse_abyss_options_; }
    virtual bool abyss_repeat_current();
    // Whether the run stops when the dungeon currency runs out, and the check
    // that raises that end when the official balance proves it.
    virtual bool stops_on_currency_exhaustion() const { return stop_on_currency_; }
    virtual void check_dungeon_currency();
    // The admission's full check: the balance and, for a paid entry, the
    // entry price on the screen.
    virtual void check_dungeon_entry_currency();
    // The refusal-only check of a frame with no result and an inactive
    // activity, in that frame's observation context.
    virtual void check_dungeon_refusal(const GameFrame& frame, const ObservationContext& context);

    // ---- the currency end and the food key ----
    // Raises DungeonCurrencyExhausted only on a readable official balance in
    // an unchanged observation context, with a zero balance, a shortage
    // message on the frame's modal (`refusal_only`) or an entry price above
    // the balance; every uncertainty is reported and the run goes on. Does
    // nothing unless the run stops on exhaustion.
    void check_currency_evidence(const GameFrame* frame = nullptr, bool balance_only = false, bool refusal_only = false,
                                 std::optional<ObservationContext> context = std::nullopt);
    // Ends the job on proven exhaustion (Exit first at a result) and answers
    // the completed count.
    std::int64_t finish_currency_exhausted(std::int64_t completed, const nlohmann::json& evidence, bool at_result = false);
    // The rows of the modal region and of the entry footer a currency check
    // reads (the footer through the entry port's observer).
    virtual std::vector<adaptive_ui::TextBox> currency_modal_rows(const GameFrame& frame);
    virtual std::vector<adaptive_ui::TextBox> currency_footer_rows(const GameFrame& frame);
    // The food key every 120 s while a run goes on; with the travel snack it
    // watches the stock and reserves a restock trip.
    void maybe_abyss_food(const nlohmann::json& activity, const GameFrame& frame, std::string_view signal);
    // Reserves the restock trip after the current run.
    void mark_snack_restock();
    // The food timer of a run with food: the first use one period from now.
    void start_food_timer();
    // The travel-snack crafting the food step reads the stock through (the
    // run loop installs the one `make_snack_port` makes).
    void install_snack_port(std::unique_ptr<SnackPort> port) { snack_ = std::move(port); }
    bool snack_empty_wait() const { return snack_empty_wait_ && snack_restock_due_; }
    // Whether the result wait met an entry screen it did not expect, which
    // the next route returns to the dungeon list first; and its reset.
    virtual bool result_entry_recovery() const { return result_entry_recovery_; }
    virtual void reset_result_entry_recovery() { result_entry_recovery_ = false; }

    // ---- per-job memory read by the steps ----
    std::string_view abyss_reentry() const { return reentry_text(abyss_reentry_); }
    bool entry_from_result() const { return entry_from_result_; }
    std::optional<base::MonoTime> retry_click_at() const { return retry_click_at_; }
    EntryNotice& entry_notice() { return entry_notice_; }
    std::optional<base::MonoTime> food_next_at() const { return food_next_at_; }
    std::int64_t abyss_food_presses() const { return abyss_food_presses_; }
    bool snack_restock_due() const { return snack_restock_due_; }
    void set_snack_restock_due(bool due) { snack_restock_due_ = due; }
    bool stop_on_currency() const { return stop_on_currency_; }

protected:
    void set_result_entry_recovery() { result_entry_recovery_ = true; }

private:
    // A paid entry's press: not sent yet, possibly sent (stored before the
    // press as "possibly_sent"), or its effect seen.
    enum class ReceiptState { unsent, possibly_sent, effect_observed };
    struct Receipt {
        ReceiptState state;
        AdmissionContext context;
    };
    std::optional<std::int64_t> run_dungeon(const DungeonJob& job);
    // The run loop's steps: the job's start (its plan, the memory of an
    // earlier job reset, a paid entry it may have sent), the food it uses,
    // the run record opened or resumed, the rotation's due destination, the
    // entry line, one admission and its waits, the snack restock (true: the
    // job stops) and the Abyss re-entry.
    DungeonRunPlan begin_dungeon_job(const DungeonJob& job);
    DungeonRunFood dungeon_food(const DungeonJob& job, const DungeonRunPlan& plan);
    DungeonRunCursor open_dungeon_record(const DungeonRunPlan& plan, const DungeonRunFood& food);
    void face_due_destination(const DungeonRunPlan& plan, DungeonRunCursor& at);
    std::string entry_line(const DungeonRunPlan& plan, const DungeonRunCursor& at) const;
    WaitOutcome enter_and_wait(const DungeonRunPlan& plan, const DungeonRunCursor& at, bool double_loot);
    bool restock_snack(const DungeonRunFood& food, DungeonRunCursor& at);
    void reenter_abyss(const DungeonRunPlan& plan, DungeonRunCursor& at);
    WaitOutcome start_confirmed();
    std::string search_entry_checkpoint(const std::string& module, const std::string& reason);
    void set_run(const nlohmann::json& fields);

    std::shared_ptr<DungeonMonitor> monitor_;
    std::unique_ptr<EntryPort> port_;
    std::string port_module_;
    std::unique_ptr<SnackPort> snack_;
    std::string signature_;
    AbyssReentry abyss_reentry_ = AbyssReentry::other_dungeon;
    bool stop_on_currency_ = false;
    bool entry_from_result_ = false;
    bool result_entry_recovery_ = false;
    std::optional<base::MonoTime> retry_click_at_;
    EntryNotice entry_notice_;
    std::optional<base::MonoTime> food_next_at_;
    std::int64_t abyss_food_presses_ = 0;
    bool snack_restock_due_ = false;
    // No food while an empty stock waits for the reserved restock trip.
    bool snack_empty_wait_ = false;
    bool abyss_repair_enabled_ = false;
    // The repair warning a wait saw, with its frame's context.
    struct RepairPending {
        RepairWarning kind;
        ObservationContext context;
    };
    std::optional<RepairPending> repair_pending_;
    bool repair_satisfied_ = false;
    bool repair_warning_reported_ = false;
    friend class RepairTrip;
    // A confirmed wipe and whether the exit question showed on its frame.
    struct WipePending {
        ObservationContext context;
        bool question = false;
    };
    // The footer-only evidence waiting out the buttons' entrance.
    struct WipeCandidate {
        ObservationContext context;
        std::vector<std::string> roles;
        std::vector<std::array<double, 4>> boxes;
        base::MonoTime since{};
        bool same_signature(const WipeCandidate& other) const {
            return context == other.context && roles == other.roles && boxes == other.boxes;
        }
    };
    std::optional<WipePending> wipe_pending_;
    std::optional<WipeCandidate> wipe_candidate_;
    void send_wipe_exit(bool question, const ObservationContext& context, std::optional<base::MonoTime>& last_send);
    std::optional<Receipt> receipt_;
    std::optional<DungeonDestination> applied_destination_;
    DungeonDestination admission_destination_;  // of the current admission
    bool reuse_abyss_options_ = false;
    std::optional<DungeonScope> abyss_applied_scope_;
    std::optional<DungeonScope> abyss_repeat_scope_;
    std::optional<DungeonScope> abyss_reentry_transition_;
    // The last footer read, and that footer with the context of its frame.
    struct FooterObservation {
        adaptive_ui::ResultButtons footer;
        ObservationContext context;
        std::uint64_t serial = 0;
    };
    std::optional<adaptive_ui::ResultButtons> result_buttons_;
    std::optional<FooterObservation> result_observation_;
    std::uint64_t observation_serial_ = 0;
    std::uint64_t buttons_serial_ = 0;  // the serial of `result_buttons_`
    std::optional<base::MonoTime> last_defer_report_;
    std::optional<base::MonoTime> last_stall_report_;
    std::optional<RevealOwnership> reveal_owner_;
    bool abyss_pair_sent_ = false;
};

}  // namespace mini_torvek::dungeon
