// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The processing facility port of one automation service: which processing
// screen shows and which of them the port itself opened or positively
// identified (its owned surfaces); going to a recipe's facility, travel to
// its town included; closing only owned or identified screens, each at most
// once per time it was opened; the facility's level and slot count; the
// official reads of works and stock; registration batches (with the storage
// question), collection with its completion window, and the recovery of an
// unclear screen.
//
// Rules it keeps: the queue, the free slots and the materials are read only
// between batches, never between the inputs of one; an unknown screen is
// never closed blindly; a consuming input is never sent twice. The run
// decides success from the official rows before and after that the port
// hands it; its durable receipt is written in the before-send step the port
// calls just before the first consuming press.
//
// Threads: the job's worker thread only; no lock of its own. Inputs take
// the process-wide input lock through the service.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "mini_torvek/store/gather_node.hpp"
#include "mini_torvek/store/processing_recipe.hpp"
#include "mini_torvek/life/processing_storage.hpp"
#include "mini_torvek/life/source_life.hpp"

namespace mini_torvek {

class AutomationService;
class UiRouteRuntime;
struct UiRouteSnapshot;

namespace processing_screens {
class EscapeLatch;
}

namespace life {

class ServiceLifeScreen;

// The level in a facility heading such as "금속 가공 시설 Lv.8" for `group`
// (one of the facility groups): its title (white space allowed between its
// characters, not preceded by a Hangul syllable or a Latin letter), an
// optional "시설", then "Lv", an optional "." and the digits (not followed
// by another digit or by "." and a digit); letters in any case. Nothing
// unless the whole text holds exactly one such heading over all facility
// titles and it is `group`'s.
std::optional<int> parse_facility_level(std::string_view text, std::string_view group);

inline constexpr std::string_view MSG_USER_CHANGED_ROUTE = "가공 경로 중 사용자 조작/화면 변경 · 현재 단계부터 재확인";
inline constexpr std::string_view MSG_USER_CHANGED_TAPE = "가공 입력 중 사용자 조작/화면 변경 · 현재 작업 목록부터 재확인";
inline constexpr std::string_view MSG_FOCUS_PENDING = "가공 시작 포커스 전환 보류 · 게임 입력 없이 안정 대기 후 다시 확인합니다.";
inline constexpr std::string_view MSG_TRAVEL_NO_CLOSE = "설비 이동 중에는 화면을 닫지 않고 도착 상태를 다시 확인합니다.";
inline constexpr std::string_view MSG_ROUTE_UNOWNED = "소유한 가공 경로를 확인하지 못해 닫지 않았습니다.";
inline constexpr std::string_view MSG_ALREADY_CLOSED = "이미 닫기 입력을 보낸 화면입니다. 반복 ESC 없이 상태를 다시 확인합니다.";
inline constexpr std::string_view MSG_CLOSE_CHANGED = "닫기 직전 가공 화면 변경 · 상태 재확인 필요";
inline constexpr std::string_view MSG_DETAIL_UNSEEN = "가공 상세 창 확인 필요";
inline constexpr std::string_view MSG_SLOT_CHANGED = "개별 가공 슬롯 상세가 변경되었습니다.";
inline constexpr std::string_view MSG_TRAVEL_PREPARED_ONLY = "설비 이동은 준비된 좌표 ID만 사용합니다.";
inline constexpr std::string_view MSG_TRAVEL_ROUTE_CHANGED = "시설 이동 경로가 변경되어 현재 단계부터 재확인합니다.";
inline constexpr std::string_view MSG_TRAVEL_CONFIRMED = " 시설이 있는 마을로 이동 확인 · 제작/개별 수령 입력 없음";
inline constexpr std::string_view MSG_WAIT_CHANGED = "가공 전환 중 사용자 입력/창 변경 · 현재 단계부터 다시 확인합니다.";
inline constexpr std::string_view MSG_WAIT_RECHECK = "가공 이동 연결 재확인 · 설비/이동/도착 단계 유지 · 등록 재전송 없음";
inline constexpr std::string_view MSG_RESELECT_UNOWNED = "재선택할 시설의 기존 경로 소유권이 없습니다.";
inline constexpr std::string_view MSG_RESELECT_FACILITY = "가공 시설 목록 재확인 · 선택한 시설만 다시 열기 · 등록/수령 재전송 없음";
inline constexpr std::string_view MSG_RETRY_TAB_DEFERRED = "가공 탭 복구 입력 보류";
inline constexpr std::string_view MSG_RESELECT_TAB = "가공 탭과 선택 시설 연결 복구 · 기존 등록/수령 기록 유지";
inline constexpr std::string_view MSG_NOT_CURRENT_FACILITY = "현재 방문한 가공 시설이 아닙니다.";
inline constexpr std::string_view MSG_LEVEL_UNOWNED = "현장 가공 시설의 레벨을 확인해 주세요.";
inline constexpr std::string_view MSG_LEVEL_IN_SEQUENCE = "가공 입력 묶음 전에 시설 레벨을 다시 확인합니다.";
inline constexpr std::string_view MSG_NO_LIFE_CONTAINER = "생활 좌표 컨테이너 준비가 필요합니다.";
inline constexpr std::string_view MSG_LEVEL_SIZE_CHANGED = "시설 레벨 관측 중 게임 크기가 변경되었습니다.";
inline constexpr std::string_view MSG_LEVEL_HEADING = "현장 가공 시설 레벨 제목 재확인 필요";
inline constexpr std::string_view MSG_LEVEL_RECHECK = "현재 가공 시설 이름/레벨을 다시 확인합니다.";
inline constexpr std::string_view MSG_LEVEL_SLOTS = "현재 가공 시설 레벨의 원본 슬롯 수를 확인하지 못했습니다.";
inline constexpr std::string_view MSG_CAPACITY_ROWS = "가공 시설 레벨과 현재 작업 목록을 다시 확인합니다.";
inline constexpr std::string_view MSG_QUEUE_SIZE_CHANGED = "슬롯 관측 중 게임 크기가 변경되었습니다.";
inline constexpr std::string_view MSG_QUEUE_CONTEXT_CHANGED = "슬롯 관측 중 게임 크기/UI 설정이 변경되어 다시 확인합니다.";
inline constexpr std::string_view MSG_QUEUE_COUNT = "현재 보이는 가공 큐 개수를 확인하지 못했습니다.";
inline constexpr std::string_view MSG_QUEUE_OLD = "가공 큐 관측이 오래되어 현재 화면에서 다시 확인합니다.";
inline constexpr std::string_view MSG_NOT_PROCESSING_RECIPE = "가공 지원 품목이 아닙니다.";
inline constexpr std::string_view MSG_RECIPE_MISMATCH = "멀티 가공 품목·재료 도감 불일치";
inline constexpr std::string_view MSG_NOT_PROCESSING_FACILITY = "가공 지원 시설이 아닙니다.";
inline constexpr std::string_view MSG_WORKS_REREAD = "현재 가공 작업 목록 재조회 필요: ";
inline constexpr std::string_view MSG_STOCK_FORMAT = "공식 재고 목록 확인 필요";
inline constexpr std::string_view MSG_STOCK_REREAD = "현재 가공 재고 재조회 필요: ";
inline constexpr std::string_view MSG_WORKS_FORMAT = "가공 작업 목록 형식 확인 필요";
inline constexpr std::string_view MSG_WORK_ROW = "가공 작업 이름·시설·완료 여부 확인 필요";
inline constexpr std::string_view MSG_FACILITY_ANSWERS = "선택 가공 분야의 시설 응답이 둘 이상입니다.";
inline constexpr std::string_view MSG_OTHER_CLEANUP = "다른 가공 작업의 수령 완료창 기록이 남아 있습니다. 같은 작업으로 재개해 주세요.";
inline constexpr std::string_view MSG_OTHER_JOB_CLEANUP = "다른 작업의 가공 완료창 기록이 남아 있습니다. 같은 작업으로 재개해 주세요.";
inline constexpr std::string_view MSG_CLEANUP_RECIPE = "가공 완료창의 품목/시설 기록을 확인해 주세요.";
inline constexpr std::string_view MSG_COLLECT_TAIL_UNSEEN =
    "이전 수령의 완료 팝업/현장 복귀를 확인하지 못했습니다. 모두 받기를 다시 누르지 않습니다.";
// Registration, collection and recovery.
inline constexpr std::string_view MSG_MATERIAL_REQUIRED = "가공 재료 기준 수량이 없습니다.";
inline constexpr std::string_view MSG_MATERIAL_CATEGORY = "가공 재료 분류 중복: ";
inline constexpr std::string_view MSG_MATERIAL_COUNT = "가공 재료 수량/잠금 미확인: ";
inline constexpr std::string_view MSG_REGISTER_COUNT = "가공 등록 건수 오류";
inline constexpr std::string_view MSG_REGISTER_ROWS = "가공 시설 레벨과 등록 전 작업 목록 재확인 필요";
inline constexpr std::string_view MSG_STORAGE_TAIL_OTHER = "보관함 재료 확인 기록의 품목/시설이 다릅니다.";
inline constexpr std::string_view MSG_STORAGE_SENT_RECHECK = "보관함 확인 전송 후 등록 결과 재확인 · 등록은 다시 보내지 않습니다.";
inline constexpr std::string_view MSG_STORAGE_WINDOW_RECHECK = "보관함 재료 전송창 재확인 · 현재 확인창이 보일 때만 확인을 보냅니다.";
inline constexpr std::string_view MSG_COLLECT_VISIT_FIRST = "수령할 가공 시설을 먼저 방문해 주세요.";
inline constexpr std::string_view MSG_COLLECT_ROWS = "가공 시설 레벨과 수령 작업 목록 재확인 필요";
inline constexpr std::string_view MSG_RESULT_CONFIRM_DEFERRED = "수령 결과 확인 입력 보류 · 기존 수령 기록에서 복구";
inline constexpr std::string_view MSG_RECOVERY_CLOSED = "가공 화면 닫기 1회 · 반복 ESC 없이 상태 재확인";
inline constexpr std::string_view MSG_RECOVERY_LIST = " 기본 목록 복구 · 확인된 잔여 작업부터 재개";
inline constexpr std::string_view MSG_RECOVERY_FIELD = "기본 화면 복구 · 진행 수량 보존 후 해당 가공기부터 재진입";
// Shortage supply by gathering.
inline constexpr std::string_view MSG_SUPPLY_QUANTITY = "부족분 채집 수량 오류";
inline constexpr std::string_view MSG_SUPPLY_ITEM = "조사된 채집 산출물과 부족 품목이 다릅니다.";
inline constexpr std::string_view MSG_SUPPLY_BAG_COUNT = "현재 수급 품목 수량 형식이 올바르지 않습니다.";
inline constexpr std::string_view MSG_SUPPLY_START_SCREEN =
    "최초 부족분 수급은 메뉴 없는 기본 화면에서 시작해 주세요. 미확인 화면에 입력하지 않았습니다.";
inline constexpr std::string_view MSG_SUPPLY_FIELD_UNSEEN = "부족분 채집 재개 후 기본 화면을 확인하지 못했습니다.";
inline constexpr std::string_view MSG_SUPPLY_UNCONFIRMED = "채집 확정 진행 기록이 없어 새 채집 없이 같은 작업을 보존합니다.";
inline constexpr std::string_view MSG_RECOVERY_LIMIT = "현재 가공 화면을 다시 확인합니다. 작업·입력 기록은 보존합니다.";

// How long a ring observation of the local list stays usable.
inline constexpr base::Seconds QUEUE_OBSERVATION_AGE{15.0};
// The most works a facility holds, and a registration batch sends.
inline constexpr int MAX_SLOTS = 7;

// The official work rows as a multiset of (FacilityName, DisplayName).
using WorkCounts = std::map<std::pair<std::string, std::string>, int>;
// MiniError "가공 작업 목록 형식 확인 필요" for a non-list, "가공 작업 이름·시설·완료
// 여부 확인 필요" for a row without non-empty names or a boolean IsCompleted.
WorkCounts work_counts(const nlohmann::json& rows);
// The in-game work name of a catalog recipe.
std::string work_name(const ProcessingRecipe& recipe);
// The rows of a facility group: works whose name is one of the group's
// recipes' work names; MiniError when they name two facilities.
nlohmann::json works_for_group(const nlohmann::json& works, const std::string& group);
// The jobs the stock can fill, at most `count`: per material the unlocked
// units in the bag and both storages over `required`, rounded down.
int fillable_jobs(const ProcessingRecipe& recipe, int count, const nlohmann::json& stock);
// The same from the bag alone.
int bag_jobs(const ProcessingRecipe& recipe, int count, const nlohmann::json& stock);

class MultiProcessingPort final : public ProcessingPort, public StorageFlow {
public:
    // A record of one registration batch.
    struct Registration {
        nlohmann::json before, after;
        int registered = 0;
        int attempted = 0;
    };
    // A record of one collection.
    struct Collection {
        nlohmann::json before, after;
        int collected = 0;
        int attempted = 0;
        std::optional<bool> confirmed;
    };
    // The before-send step the run gives a consuming input.
    using BeforeSend = std::function<void()>;

    // One port per service, in single-facility mode (the only mode a run uses).
    explicit MultiProcessingPort(AutomationService& service);
    ~MultiProcessingPort() override;
    MultiProcessingPort(const MultiProcessingPort&) = delete;
    MultiProcessingPort& operator=(const MultiProcessingPort&) = delete;

    // The port's own life port, made on first use with the port attached.
    SourceLife& life();

    // ---- ownership ----
    void recovery_opened(const std::string& group, ProcessingView state) override;
    void remember_surface(const std::string& group, ProcessingView state) override;
    // Without a group: the stored surface whatever its group.
    std::optional<ProcessingView> owned_surface(const std::string& group) override;
    std::optional<ProcessingView> owned_surface_any();
    bool local_owned(const std::string& group) override;
    void remember_selection(const ProcessingRecipe& recipe) override;
    bool selection_owned(const ProcessingRecipe& recipe);
    std::function<bool()> surface_guard() override;
    std::function<bool()> list_tape_guard(const std::string& group) override;
    void set_owned_view(bool owned) override { owned_view_ = owned; }
    bool owned_view() const { return owned_view_; }

    // ---- screen state ----
    ProcessingView state(const std::string& group, const GameFrame* image = nullptr);
    std::optional<ProcessingView> owned_visual_state(const std::string& group, const GameFrame& image) override;
    bool owned_detail_ready(const ProcessingRecipe& recipe, const GameFrame& image) override;

    // ---- navigation ----
    // {"group", "state": "local"} once the group's local list is owned.
    nlohmann::json visit(const ProcessingRecipe& recipe);
    nlohmann::json adopt_local(const ProcessingRecipe& recipe) { return visit(recipe); }
    void focus_for_visit(const std::string& group) override;
    bool leave_other_observed_facility(const std::string& group, const GameFrame& image) override;
    void leave() override { leave_recipe(nullptr); }
    void leave_recipe(const ProcessingRecipe* recipe);

    // ---- closing ----
    // Whether the key went out.
    bool close_once(const std::string& group, ProcessingView state, bool recovery = false);
    void close_detail(const std::string& group) override;
    void close_misdirected_slot(const std::string& group);
    bool collection_hit_slot(const std::string& group);
    void close_arrival_detail(const std::string& group);

    // ---- travel and waiting ----
    void travel(const std::string& group, const CoordinateRef& target) override;
    bool confirm_travel(const std::string& group, const GameFrame& image);
    // Nothing when the game tool's activity has no travel flag.
    std::optional<bool> travelling(const std::string& group);
    ProcessingView wait(const std::string& group, const std::vector<ProcessingView>& states,
                        base::Seconds timeout) override;
    ProcessingView wait_for(const std::string& group, const std::vector<ProcessingView>& states,
                            base::Seconds timeout = base::Seconds(15.0), bool result_cleanup = false);
    std::optional<std::string> travel_group() const override { return travel_group_; }

    // ---- capacity ----
    int facility_capacity(const std::string& group) override { return facility_capacity(group, nullptr); }
    int facility_capacity(const std::string& group, const GameFrame* image);
    std::optional<int> known_capacity(const std::string& group);
    int capacity(const std::string& group, const nlohmann::json& rows);
    void forget_level(const std::string& group) { levels_.erase(group); }
    std::optional<QueueReading> read_source_queue(const GameFrame& image, const std::string& group) override;
    void remember_visible_queue(const std::string& group, const GameFrame& image, const std::vector<SlotRecord>& slots,
                                bool upgrade_visible) override;
    bool queue_upgrade_visible() const override { return queue_ && queue_->upgrade_visible; }
    bool move_upgrade_visible() const override { return move_upgrade_; }
    void set_move_upgrade_visible(bool visible) override { move_upgrade_ = visible; }

    // ---- official reads ----
    // The catalog row of the recipe; "가공 지원 품목이 아닙니다." or
    // "멀티 가공 품목·재료 도감 불일치".
    ProcessingRecipe recipe_row(const ProcessingRecipe& recipe);
    nlohmann::json works(const std::string& group);
    nlohmann::json inventory();

    // ---- completion window ----
    nlohmann::json collection_cleanup();
    void remember_collected_result(const ProcessingRecipe& recipe);
    // {"group", "state": the view's written form, "collect_replayed": false}.
    std::optional<nlohmann::json> settle_collection_tail(std::optional<ProcessingView> observed_state = std::nullopt);
    nlohmann::json finish_collection(const ProcessingRecipe& recipe,
                                     std::optional<ProcessingView> observed_state = std::nullopt);

    // ---- registration, collection, recovery ----
    // (`register` is a keyword here.) `count` 1 to 7; `rows`, `stock` and
    // `capacity` the batch-boundary reads of the run when it has them.
    Registration register_works(const ProcessingRecipe& recipe, int count, const BeforeSend& before_send,
                                const std::optional<nlohmann::json>& rows = std::nullopt,
                                const std::optional<nlohmann::json>& stock = std::nullopt,
                                std::optional<int> capacity = std::nullopt);
    // `receipt` holds the tail under "storage_confirmation"; `save` runs after
    // the receipt changed. ProcessingReceiptUncertain while the work has not
    // appeared.
    nlohmann::json settle_registration_tail(const ProcessingRecipe& recipe, nlohmann::json& receipt,
                                            const std::function<void()>& save,
                                            const std::optional<nlohmann::json>& rows = std::nullopt);
    Collection collect(const std::string& group, const nlohmann::json& rows, const BeforeSend& before_send,
                       bool allow_partial = false);
    // The view reached; ProcessingViewUncertain at the deadline (none: no limit).
    ProcessingView recover(const std::string& group, std::optional<base::Seconds> timeout = base::Seconds(1800.0),
                           bool owned_receipt = false);

    // ---- shortage supply by gathering ----
    // Gathers `quantity` of `item` at the catalog `node` under the operation
    // id, through a child gathering job on this service's window; resumes a
    // stored operation and never gathers one that is done. Returns
    // {"acquired": confirmed quantity}.
    nlohmann::json gather(const GatherNode& node, const nlohmann::json& item, const nlohmann::json& quantity,
                          const std::string& operation_id);
    // A copy of the operation record, or null.
    nlohmann::json gather_progress(const std::string& operation_id);

    // Fields the run reads during a batch, and its hook for the storage tail
    // (called with the tail to store, or null to remove it).
    const nlohmann::json& registration_before() const { return registration_before_; }
    const nlohmann::json& collection_before() const { return collection_before_; }
    const nlohmann::json& registration_storage_tail() const { return registration_storage_tail_; }
    std::function<void(const nlohmann::json&)> registration_tail_update;

    // The facility and recipe the port works on.
    const std::optional<std::string>& group() const { return group_; }
    const ProcessingRecipe* recipe() const { return recipe_ ? &*recipe_ : nullptr; }
    std::optional<std::string> storage_group() const override { return group_; }
    const ProcessingRecipe* storage_recipe() const override { return recipe(); }

private:
    struct QueueContext {
        std::int64_t hwnd = 0, pid = 0, width = 0, height = 0, generation = 0;
        std::string settings;
        std::int64_t resume = 0;
        bool operator==(const QueueContext&) const = default;
    };
    struct SurfaceContext {
        QueueContext window;  // resume generation left 0
        std::optional<std::uint32_t> stamp;
    };
    struct Surface {
        std::optional<std::string> group;
        ProcessingView state = ProcessingView::unknown;
        SurfaceContext context;
    };
    struct QueueObservation {
        std::string group;
        int rings = 0;
        QueueContext context;
        double captured_at = 0;
        bool upgrade_visible = false;
    };
    struct Level {
        QueueContext context;
        int level = 0;
        int slots = 0;
    };

    QueueContext queue_context();
    SurfaceContext surface_context();
    bool surface_valid(const SurfaceContext& context);
    void context_guard(const SurfaceContext& context);
    void tape_guard(const std::string& group, const QueueContext& context);
    bool window_in_front();
    double monotonic_seconds();
    const RuleSnapshot& rules();
    base::Seconds rule_seconds(const char* key, double fallback);
    void keep_life_in_step();
    void report(const std::string& text);

    bool close_once_with(const std::string& group, ProcessingView state, bool recovery, const SurfaceContext& context);
    // The completion window's close back to the list or the field: the view reached.
    ProcessingView close_collection(const std::string& group, const ProcessingRecipe& row,
                                    std::optional<ProcessingView> observed_state);
    void send_travel(const std::string& group, const CoordinateRef& target);
    // T once for the port's own travel, while the user's wings setting is on.
    void press_travel_wings(const SurfaceContext& context);
    void retry_facility_selection(const std::string& group);
    void retry_crafting_tab(const std::string& group);
    ProcessingView transition_state(const std::string& group, const GameFrame& image);
    std::optional<QueueGridHint> source_queue_hint(const GameFrame& image, bool upgrade_visible, const std::string& group);
    std::optional<NormalizedRegion> observation_band(const std::string& role);
    ProcessingRecipe cleanup_recipe(const nlohmann::json& record);
    void write_cleanup(const nlohmann::json& record);
    bool confirm_storage_registration(const ProcessingRecipe& recipe, nlohmann::json& tail,
                                      const std::function<void()>& save,
                                      std::optional<std::pair<std::shared_ptr<SourceStorageConfirmation>,
                                                              std::shared_ptr<StorageRegistration>>> armed);
    Registration register_current(const ProcessingRecipe& recipe, int count, const nlohmann::json& before,
                                  const BeforeSend& before_send, const std::optional<nlohmann::json>& stock,
                                  std::optional<int> capacity);
    int named(const nlohmann::json& rows, const std::string& name);

    AutomationService& service_;
    std::unique_ptr<ServiceLifeScreen> screen_;
    std::unique_ptr<SourceLife> life_;
    std::unique_ptr<processing_screens::EscapeLatch> latch_;

    std::optional<std::pair<std::string, QueueContext>> local_owner_;
    std::optional<std::tuple<std::string, std::string, QueueContext>> selection_owner_;
    std::optional<Surface> surface_;
    bool owned_view_ = false;

    std::optional<std::string> travel_group_;
    std::optional<CoordinateRef> travel_target_;
    bool need_t_ = false;
    std::optional<base::MonoTime> last_travel_request_;
    std::optional<base::MonoTime> last_travel_confirm_;
    bool arrival_detail_closed_ = false;
    bool move_upgrade_ = false;
    std::optional<base::MonoTime> last_popup_check_;
    std::optional<base::MonoTime> last_focus_report_;

    std::map<std::string, Level> levels_;
    std::optional<QueueObservation> queue_;
    // The ring search of the frame last read, shared by every reader of it.
    RingMemo rings_;

    std::optional<std::string> group_;
    std::optional<ProcessingRecipe> recipe_;
    std::optional<ProcessingRecipe> visiting_;
    // Without a Store the completion-window receipt is kept here.
    nlohmann::json memory_cleanup_;

    nlohmann::json registration_before_;
    nlohmann::json collection_before_;
    nlohmann::json registration_storage_tail_;
    // The storage confirmation of the tail (recipe id, group, before_named).
    std::optional<std::tuple<std::string, std::string, int>> storage_key_;
    std::shared_ptr<SourceStorageConfirmation> storage_confirmation_;
    std::shared_ptr<StorageRegistration> storage_owner_;
};

}  // namespace life
}  // namespace mini_torvek
