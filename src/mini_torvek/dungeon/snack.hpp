#pragma once
// Travel-snack crafting for the dungeon job's restock trip: the bag stock of
// the snack and its two materials, the batch a request can craft from the
// unlocked materials, and the craft itself with its durable receipt.
//
// The craft press is the only consuming input. It is sent only while no
// `snack_pending` receipt is stored, and its receipt is written right before
// the press; from then on the craft is only observed (the stock, or the
// snack's own result window) until it is proven, when the Store turns the
// receipt into `snack_cleanup` in one save. The result window's confirm and
// the ESC presses that close the menu are not consuming and repeat only at
// their intervals on a recognised screen. A crash anywhere resumes with
// `reconcile_pending` (or the same check at the start of `craft`).
//
// The screen route (opening the recipe, typing the count, the craft and
// confirm targets, the OCR regions) belongs to the variant a job builds;
// this class calls it through its virtual route operations.
//
// Threads: one object per job on the job's worker thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/coords/calculated_target.hpp"
#include "mini_torvek/coords/coordinate_store.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/dungeon_members.hpp"

namespace mini_torvek {
class AutomationService;
class RuleSnapshot;
class Connector;
class GameFrame;
}  // namespace mini_torvek

namespace mini_torvek::snack {

inline constexpr std::string_view SNACK = "여행자 간식";
inline constexpr std::string_view MATERIALS[] = {"달걀", "고기"};
inline constexpr std::int64_t BATCH = 10;
inline constexpr std::int64_t LOW_STOCK = 2;

inline constexpr std::string_view MSG_QUANTITY = "여행자 간식 제작 횟수는 양수 정수여야 합니다.";
inline constexpr std::string_view MSG_PENDING_FORM = "이전 간식 소비 기록 형식 확인 필요 · 자동 재전송 없음";
inline constexpr std::string_view MSG_CLEANUP_FORM = "간식 제작 완료창 정리 기록 확인 필요 · 추가 제작 없음";

// The stock record of the snack and its materials, each {total, locked},
// from the rows of the game's item list (inventory rows only).
// ObservationUnavailable when the rows are not a list, when one name's rows
// carry two categories, or when a row's count or lock is malformed.
nlohmann::json bag_stock(const nlohmann::json& rows);
// A whole number above 0, else MiniError MSG_QUANTITY.
std::int64_t validate_quantity(const nlohmann::json& quantity);
// The batch: the request, cut to each material's unlocked units.
std::int64_t validate_materials(const nlohmann::json& stock, std::int64_t quantity = BATCH);
// The snack's total in a stock record (0 when absent).
std::int64_t snack_total(const nlohmann::json& stock);

inline constexpr std::string_view MSG_SELECTION_ROUTE = "간식 준비 선택 규칙의 scene/role이 잘못되었습니다.";
inline constexpr std::size_t MAX_SELECTION_STEPS = 12;
// One step of the selection route `snack.select.prepared`.
struct SelectionStep {
    std::string scene;
    std::string role;
    bool operator==(const SelectionStep&) const = default;
};
// The selection route of the rules (default: the menu tab, the food card,
// the recipe), each step a {scene, role} record naming one of those three;
// 1 to 12 steps, else MiniError MSG_SELECTION_ROUTE, before any input.
std::vector<SelectionStep> selection_route(const RuleSnapshot& rules);

// Where an observation was made: the window, its size and layout, the last
// input stamp and the prepared coordinates. Any input, window or layout
// change or a new coordinate batch makes it stale.
struct Checkpoint {
    DungeonScope scope;
    std::optional<std::uint32_t> input_stamp;
    std::optional<std::int64_t> snapshot_generation;
    bool operator==(const Checkpoint&) const = default;
};

class TravelSnack {
public:
    explicit TravelSnack(AutomationService& service);
    virtual ~TravelSnack();
    TravelSnack(const TravelSnack&) = delete;
    TravelSnack& operator=(const TravelSnack&) = delete;

    // ---- what the dungeon loop calls ----
    // Settles a stored receipt: a cleanup is finished and its `after`
    // answered; a craft is proven, cleaned up and its stock answered; an
    // older bag-use receipt is archived (null). Null without a receipt.
    nlohmann::json reconcile_pending();
    // The stock record, read until it is known.
    nlohmann::json stock();
    // Remembers the HUD field the loop has just confirmed.
    void remember_field();
    // Crafts up to `quantity` snacks from the unlocked materials; the stock
    // after the craft, or the current stock when nothing was crafted.
    nlohmann::json craft(const nlohmann::json& quantity);

    // ---- the steps, public for their callers and tests ----
    bool craftable();
    // Takes the known field: true when it was set and is still current.
    bool consume_known_field();
    nlohmann::json wait_craft_delta(const nlohmann::json& before);
    bool result_ready(const GameFrame& frame);
    void finish_craft_result();
    void close_owned();
    bool recipe(const GameFrame& frame);
    GameFrame wait_screen(const std::function<bool(const GameFrame&)>& predicate, const std::string& message);
    // "recipe", "field" or "menu"; the menu is closed first.
    std::string recover_recipe_selection();
    void open_recipe();
    void set_batch_count(const nlohmann::json& quantity);

    Checkpoint checkpoint();
    // The checkpoint is current: the game in front and a fresh one equal.
    bool current(const Checkpoint& taken);
    // The route context: the checkpoint's window part with the service's
    // input-resume generation.
    DungeonScope route_context();
    bool craft_confirmed() const { return craft_confirmed_; }

protected:
    // ---- the screen route of the variant ----
    virtual void route_open_recipe() = 0;
    virtual void route_set_batch_count(std::int64_t quantity) = 0;
    virtual CoordinateRef craft_target() = 0;
    virtual CoordinateRef result_target() = 0;
    // The region of a registered region id for `frame`.
    virtual NormalizedRegion region(std::string_view id, const GameFrame* frame) = 0;
    virtual void validate_layout() = 0;
    // The cleanup of a proven craft: acknowledges the result window, closes
    // the menu, clears `snack_cleanup` and answers its `after`.
    virtual nlohmann::json resume_cleanup();

    // Runs `operation` until it neither raises ObservationUnavailable nor
    // InputInterrupted, reporting at most once per report interval.
    template <class Operation>
    auto retry_observation(Operation&& operation, const std::string& message) -> decltype(operation());

    AutomationService& service() { return service_; }
    Connector& tool();
    GameFrame capture();
    bool foreground();
    std::string region_text(std::string_view id, const GameFrame& frame);
    void report_every(std::optional<base::MonoTime>& last, base::Seconds interval, const std::string& line);
    base::Seconds poll_interval();
    base::Seconds report_interval();
    // Sleeps one poll interval, then checks for cancellation.
    void pause_and_check();

    // The route contexts at which this route selected the recipe and typed
    // the batch count.
    std::optional<DungeonScope> recipe_owner_;
    std::optional<DungeonScope> batch_owner_;

private:
    nlohmann::json stored(const char* key);
    // One press guarded by the checkpoint, without an idle wait; an
    // interruption counts as not sent.
    bool checkpoint_press(std::string_view kind, const InputValue& value, const Checkpoint& taken);
    nlohmann::json settle_craft(const nlohmann::json& receipt, bool from_earlier_job);
    void send_craft(const nlohmann::json& before, std::int64_t quantity);

    AutomationService& service_;
    bool craft_confirmed_ = false;
    std::optional<Checkpoint> known_field_;
    struct ResultObservation {
        Checkpoint checkpoint;
        base::MonoTime at;
    };
    std::optional<ResultObservation> result_observation_;
    // Where the cleanup last saw the game: back on the field, or in a menu
    // it still has to close.
    enum class CleanupScreen { field, menu };
    struct CleanupObservation {
        CleanupScreen screen;
        Checkpoint checkpoint;
    };
    std::optional<CleanupObservation> cleanup_observation_;
    std::optional<base::MonoTime> last_retry_report_;
};

template <class Operation>
auto TravelSnack::retry_observation(Operation&& operation, const std::string& message) -> decltype(operation()) {
    while (true) {
        try {
            return operation();
        } catch (const ObservationUnavailable& e) {
            report_every(last_retry_report_, report_interval(), message + " · 같은 단계 재확인 · 소비 입력 재전송 없음 · " + e.what());
        } catch (const InputInterrupted& e) {
            report_every(last_retry_report_, report_interval(), message + " · 같은 단계 재확인 · 소비 입력 재전송 없음 · " + e.what());
        }
        pause_and_check();
    }
}

}  // namespace mini_torvek::snack
