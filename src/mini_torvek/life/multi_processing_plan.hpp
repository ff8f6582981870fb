#pragma once
// The arithmetic single-facility processing does before it registers work:
// the item name a recipe's product is counted under, its output per batch,
// the unlocked stock over the bag and both storages, and the supply plan for
// a number of target batches (which lower recipes run first, which raw
// materials to gather, or why the goal cannot be supplied).
//
// A plan is a forecast of the minimum ordinary output, never a licence to
// register: callers plan again from a fresh item list after every receipt.
// Reads only the processing catalog and the rule `processing.supply.sources`.
//
// Threads: pure functions over immutable data, any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {
class RuleSnapshot;
struct ProcessingRecipe;
}

namespace mini_torvek::life {

inline constexpr std::string_view MSG_OUTPUT_NAME = "가공 산출 품목명 미확인";
inline constexpr std::string_view MSG_OUTPUT_PER_BATCH = "가공 산출 수량 미확인";
inline constexpr std::string_view MSG_SUPPLY_RULES = "외부 가공 수급 규칙 확인 필요";
inline constexpr std::string_view MSG_SUPPLY_TARGET = "가공 수급 목표 자료 불일치";
inline constexpr std::string_view MSG_STOCK_LIST = "가공 재고는 공식 전체 아이템 목록이 필요합니다.";
inline constexpr std::string_view MSG_STOCK_ROW = "가공 재고 항목 형식이 올바르지 않습니다.";
inline constexpr std::string_view MSG_STOCK_NAME = "가공 재고의 품목명 형식이 올바르지 않습니다.";
inline constexpr std::string_view MSG_STOCK_LOCATION = "가공 재료의 보관 위치 미확인: ";
inline constexpr std::string_view MSG_STOCK_LOCKED = "가공 재료의 잠금 여부 미확인: ";
inline constexpr std::string_view MSG_STOCK_CATEGORY = "가공 재료 분류 미확인: ";
inline constexpr std::string_view MSG_STOCK_CATEGORY_CLASH = "같은 이름의 서로 다른 품목 분류가 있습니다: ";
inline constexpr std::string_view MSG_INTEGER_RANGE = " 사이의 정수가 필요합니다.";
inline constexpr std::string_view BLOCKED_CYCLE = " · 순환 참조 또는 공급 설정 확인 필요";
inline constexpr std::string_view BLOCKED_MISSING = "개 부족 · 등록된 채집·가공 공급원 없음 · 직접 준비 필요";
// Gathered first whenever a plan needs it.
inline constexpr std::string_view FIRST_GATHER_ITEM = "나무 진액";

inline constexpr std::int64_t MAX_OUTPUT_PER_BATCH = 99'999;
inline constexpr std::int64_t MAX_STOCK_COUNT = 1'000'000'000'000;
inline constexpr std::int64_t MAX_SUPPLY_JOBS = 999'999;

// "철괴" for the two iron-ingot recipes (their product is listed under that
// name), else the recipe's name; MSG_OUTPUT_NAME without a text name.
std::string output_name(const ProcessingRecipe& recipe);
// The recipe's output per batch, 1 to 99,999; MSG_OUTPUT_PER_BATCH without
// a recipe.
std::int64_t output_per_batch(const ProcessingRecipe& recipe);
std::int64_t output_per_batch(const std::optional<ProcessingRecipe>& recipe);
// Item name -> unlocked units over the bag and both storages, for every name
// a catalog recipe makes or uses; names with only locked units are absent.
std::map<std::string, std::int64_t> inventory_counts(const nlohmann::json& stock);
// The plan for `requested` batches of `target` (a catalog recipe, compared
// with the catalog's): `stages`, `gathers`, `blocked`, `target_jobs`,
// `requirements`.
nlohmann::json plan_recipe_supply(const RuleSnapshot& rules, const ProcessingRecipe& target, const nlohmann::json& stock,
                                  const nlohmann::json& requested);

}  // namespace mini_torvek::life
