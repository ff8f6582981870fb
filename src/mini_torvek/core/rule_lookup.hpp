#pragma once
// The lookups every reader of execution rule values shares, over plain JSON
// so that a reader holding only the values (a screen calculator given a rule
// value object) checks and corrects exactly as the rules snapshot does.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

// A client size in whole pixels, when it is one.
using ClientPixels = std::optional<std::pair<std::int64_t, std::int64_t>>;

// A named geometry that the rules do not hold; followed by the full key.
inline constexpr std::string_view MSG_NO_GEOMETRY = "외부 좌표 규칙에 항목이 없습니다: ";
// A rule value that must be a number; followed by the key.
inline constexpr std::string_view MSG_NUMBER_RULE = "숫자 실행 규칙이 필요합니다: ";

// A refused rules document or a rule value of the wrong kind. A value error,
// deliberately outside the MiniError family: the rules state shows it, it
// never stops a job by itself.
class ExecutionRuleError : public std::invalid_argument {
public:
    explicit ExecutionRuleError(const std::string& message, std::string cause = {})
        : std::invalid_argument(message), cause_(std::move(cause)) {}
    // The underlying reason for a document that could not be read ("" if none).
    const std::string& cause() const noexcept { return cause_; }

private:
    std::string cause_;
};

namespace execution_rules {

// The stored value when present, else the fallback; either must be a finite
// number (never a boolean), else ExecutionRuleError naming the key.
double checked_number(std::string_view key, const nlohmann::json* stored, double fallback);
double checked_number(std::string_view key, const nlohmann::json& value);

// The `to` of the first row whose `from` equals the target number for number
// (1 equals 1.0) and whose `size`, when present, equals the client size; the
// target unchanged when nothing matches, the rows are not a list, or the
// target is neither a point nor a box.
nlohmann::json first_correction(const nlohmann::json& rows, const nlohmann::json& target, const ClientPixels& size);

}  // namespace execution_rules
}  // namespace mini_torvek
