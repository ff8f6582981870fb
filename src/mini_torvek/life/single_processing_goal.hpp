// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The goal bookkeeping of a single-facility processing run that needs no
// game: the user's options normalised, how many works of a recipe the
// official list holds, stock quantities of an output item, and the run
// counters a reconciled registration or collection receipt gives. A run is
// credited only with collected works of its target recipe that it
// registered itself; stock changes are an output measurement, never proof.
//
// `SingleProcessingGoal` keeps no state of its own: everything lives in the
// run record of the service's Store, so a restarted job continues from the
// stored counters, stage and registration pass.
//
// Threads: the functions are pure, any thread; a goal object belongs to the
// job's worker thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mini_torvek/life/multi_processing_plan.hpp"
#include "mini_torvek/store/processing_recipe.hpp"

namespace mini_torvek {
class AutomationService;
class RuleSnapshot;
}

namespace mini_torvek::life {

class MultiProcessingPort;

inline constexpr std::string_view MSG_GOAL_KIND = "가공 목표 단위가 올바르지 않습니다.";
inline constexpr std::string_view MSG_GOAL_OPTIONS = "가공 실행 옵션 형식이 올바르지 않습니다.";
inline constexpr std::string_view MSG_GOAL_RANGE = "가공 목표는 1~999,999 사이의 정수여야 합니다.";
inline constexpr std::string_view MSG_OUTPUT_LIST = "가공 산출품 재고 목록 미확인";
inline constexpr std::string_view MSG_OUTPUT_ROW = "가공 산출품 수량/보관 위치 미확인: ";
inline constexpr std::string_view MSG_OUTPUT_CATEGORY = "가공 산출품 분류 중복: ";
inline constexpr std::string_view MSG_STAGE_RECIPE = "가공 재료 단계의 품목 기록 미확인";
inline constexpr std::string_view MSG_OWNED_RECIPE = "가공 보유 작업의 품목 기록 미확인";

inline constexpr std::string_view MSG_SUPPLY_PLAN = "부족 재료의 기존 채집 계획 미확인";
inline constexpr std::string_view MSG_SUPPLY_NODE = "부족 재료의 기존 채집 노드 미확인";
inline constexpr std::string_view MSG_SUPPLY_RESUME = "진행 중인 재료 채집을 같은 기록으로 재확인합니다.";

inline constexpr std::int64_t MAX_SINGLE_TARGET = 999'999;

// How a processing run counts toward its goal: works collected, output
// items made, until stopped, or works registered only. Each kind's written
// form below stands in the run's identity and record, its receipts, its
// result and the queue's items.
enum class ProcessingGoalKind { runs, quantity, infinite, register_only };

inline constexpr std::string_view GOAL_RUNS = "runs";
inline constexpr std::string_view GOAL_QUANTITY_OUTPUT = "quantity";
inline constexpr std::string_view GOAL_INFINITE = "infinite";
inline constexpr std::string_view GOAL_REGISTER_ONLY = "register_only";

std::string_view goal_kind_text(ProcessingGoalKind kind);
// The kind a written form names; none for any other text.
std::optional<ProcessingGoalKind> processing_goal_kind(std::string_view text);

// How a run ended, written "complete" or "incomplete" as its result's and
// its record's state.
enum class ProcessingEnd { complete, incomplete };
std::string_view end_text(ProcessingEnd end);

struct GoalOptions {
    std::optional<std::int64_t> goal;
    ProcessingGoalKind goal_kind = ProcessingGoalKind::infinite;
    bool shortage_gather = false;
    bool navigate = false;
    bool operator==(const GoalOptions&) const = default;
};

// The goal of options a start already checked (a goal of 1 to 999,999
// where the kind has one): "register_only" drops the goal and shortage
// gathering and turns navigation on; "runs" without a goal is "infinite".
GoalOptions goal_options(std::optional<std::int64_t> goal, ProcessingGoalKind goal_kind, bool shortage_gather, bool navigate);
// The same for a kind's written form (MSG_GOAL_KIND for a text that names none).
GoalOptions goal_options(std::optional<std::int64_t> goal, std::string_view goal_kind, bool shortage_gather, bool navigate);
// The same from typed options, checked: a kind of the four (MSG_GOAL_KIND),
// a goal of 1 to 999,999 where the kind has one (MSG_GOAL_RANGE).
GoalOptions checked_goal_options(std::optional<std::int64_t> goal, std::string_view goal_kind, bool shortage_gather,
                                 bool navigate);
// The same from options as a caller wrote them, each checked: `goal` null
// for none, the flags booleans, any goal a whole number 1 to 999,999.
GoalOptions normalize_goal(const nlohmann::json& goal, const nlohmann::json& goal_kind = "runs",
                           const nlohmann::json& shortage_gather = false, const nlohmann::json& navigate = false);

// Official work rows bearing the recipe's in-game work name.
int work_amount(const nlohmann::json& rows, const ProcessingRecipe& recipe);
// Unlocked units of one item over the bag and both storages.
std::int64_t inventory_quantity(const nlohmann::json& inventory, const std::string& name);
std::int64_t output_quantity(const nlohmann::json& inventory, const ProcessingRecipe& recipe);

// Run fields after a registration receipt was reconciled: the receipt
// recipe's owned count rises by `changed`, never above the works of its name
// now listed. Empty without a registration sub-record.
nlohmann::json registration_updates(const nlohmann::json& receipt, const nlohmann::json& rows, int changed);
// Run fields after a collection receipt was reconciled, from the receipt's
// before-values (so the same receipt gives the same fields again). The
// output stock is read through `inventory_reader` only when it is measured.
// Empty without a collection sub-record.
nlohmann::json collection_updates(const nlohmann::json& receipt, const nlohmann::json& rows,
                                  const std::function<nlohmann::json()>& inventory_reader);

// The goal of one single-facility processing run over the run record of
// the service's Store (which the service must have).
class SingleProcessingGoal {
public:
    SingleProcessingGoal(AutomationService& service, ProcessingRecipe target, GoalOptions options);

    // A copy of the live run record (an empty object when there is none).
    nlohmann::json run() const;
    // "runs" and "quantity" goals.
    bool finite() const;
    bool register_only() const;
    // Registration-only: `registered`; quantity: `produced`; else `target_collected`.
    std::int64_t progress() const;
    bool complete() const;
    // The catalog recipe of the stored stage, else the target.
    ProcessingRecipe selected() const;
    std::int64_t supply_jobs(std::int64_t capacity) const;
    std::int64_t requested_jobs(const ProcessingRecipe& selected, const nlohmann::json& rows, std::int64_t free) const;
    // The sub-record of a collect_batch receipt; the output stock is read
    // through the port only for a quantity goal whose target works in the
    // facility are all the run's own.
    nlohmann::json collection_receipt(const nlohmann::json& rows, MultiProcessingPort& port) const;
    nlohmann::json collection_receipt(const nlohmann::json& rows, const std::function<nlohmann::json()>& inventory_reader) const;
    // The sub-record of a register_batch receipt.
    nlohmann::json registration_receipt(const ProcessingRecipe& selected) const;
    // The supply plan for `requested` target batches.
    nlohmann::json shortage_plan(const RuleSnapshot& rules, const nlohmann::json& inventory, std::int64_t requested) const;
    void start_stage(const nlohmann::json& stage);
    void clear_stage();
    // Works through the stored supply entries in order, each gathered by the
    // port under its own operation id; `plan` is needed only to start one.
    // Once all are done the supply is removed and the selected recipe's
    // facility visited. An entry short of its quantity stays open and is
    // resumed under the same id.
    void supply(MultiProcessingPort& port, const std::optional<nlohmann::json>& plan = std::nullopt);
    // Settles the completion window, leaves the facility when navigating,
    // stores and reports the result record.
    nlohmann::json result(MultiProcessingPort& port, ProcessingEnd end, const std::optional<std::string>& reason = std::nullopt);
    // The record and its report line without touching the screen.
    nlohmann::json record_result(ProcessingEnd end, const std::optional<std::string>& reason = std::nullopt);

    const ProcessingRecipe& target() const { return target_; }
    const GoalOptions& options() const { return options_; }

private:
    std::int64_t needed() const;
    std::int64_t run_number(const char* key) const;
    // A copy of one field of the run record (`fallback` when absent), without
    // copying the rest: the idle pass reads several of them.
    nlohmann::json run_field(const char* key, const nlohmann::json& fallback) const;

    AutomationService& service_;
    ProcessingRecipe target_;
    GoalOptions options_;
};

}  // namespace mini_torvek::life
