#pragma once
// Records that cross the quest engine's modules are JSON objects keyed as the
// journal keys them. These helpers read their fields in one way everywhere:
// the strict ones for records the engine made itself (a missing or mistyped
// field is a fault of the engine and raises), the lenient ones for evidence
// read from the game or the tool (a missing or mistyped field is absent).
//
// Threads: pure functions.

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

// ---- strict: std::invalid_argument "record_field_invalid:<key>" ----

[[noreturn]] void record_field_invalid(std::string_view key);

std::string required_text(const nlohmann::json& record, std::string_view key);
bool required_flag(const nlohmann::json& record, std::string_view key);
std::int64_t required_integer(const nlohmann::json& record, std::string_view key);
const nlohmann::json& required_object(const nlohmann::json& record, std::string_view key);

// ---- lenient: nothing for a missing field or one of another kind ----

std::optional<std::string> text_field(const nlohmann::json& record, std::string_view key);
// A whole number (a float with no fraction counts, as JSON readers may give one).
std::optional<std::int64_t> integer_field(const nlohmann::json& record, std::string_view key);
// A finite number; booleans are not numbers.
std::optional<double> number_field(const nlohmann::json& record, std::string_view key);
// True only for the boolean true.
bool flag_is_true(const nlohmann::json& record, std::string_view key);
// The member when it is an object, else null.
const nlohmann::json* object_field(const nlohmann::json& record, std::string_view key);
// The member, or a null value when it is missing or `record` is no object.
const nlohmann::json& value_of(const nlohmann::json& record, std::string_view key);
// Present and not null.
bool is_present(const nlohmann::json& record, std::string_view key);
// A text member equal to `expected`.
bool text_is(const nlohmann::json& record, std::string_view key, std::string_view expected);
// A text member that is not empty.
bool has_text(const nlohmann::json& record, std::string_view key);
// Sets member `key` of an object record (null becomes an empty record).
// Records built on every step use this rather than an initializer list,
// which makes a two-item list of each member before it makes the record.
void put_member(nlohmann::json& record, std::string_view key, nlohmann::json value);
// The value when it is a list, else an empty list (never a copy).
const nlohmann::json& array_or_empty(const nlohmann::json& value);
// The entries of a list, moved out; none for anything else.
std::vector<nlohmann::json> list_entries(nlohmann::json value);
// Four finite numbers (a rectangle or box), or nothing.
std::optional<std::array<double, 4>> four_numbers(const nlohmann::json& value);
// Null, an empty text or an empty list or record.
bool is_blank(const nlohmann::json& value);
// A value's text as records compare it: texts as they are, other values as
// JSON writes them (so 7 and "7" agree).
std::string value_text(const nlohmann::json& value);
// Whether two values' texts agree (`value_text(a) == value_text(b)`), without
// writing them out when they are of one kind already.
bool same_value_text(const nlohmann::json& a, const nlohmann::json& b);
// "Set" as evidence means it: present and not null, false, zero or empty.
bool is_set(const nlohmann::json& record, std::string_view key);

// ---- failures ----

// The standard exception's kind as a reason names it ("invalid_argument",
// "out_of_range", "logic_error", "system_error", "runtime_error", else
// "exception").
std::string exception_kind(const std::exception& e);

// ---- time texts ----

// An ISO 8601 date and time that carries a zone ("Z" or an offset); nothing
// for a text without one or an unreadable one. Instants are compared, never
// texts: "...+00:00" and "...Z" of the same moment are equal.
std::optional<base::WallTime> parse_zoned_time(std::string_view text);

// Why a time text gives no instant.
enum class TimeFault { zone_missing, unreadable };

// A time text refused: the fault, and as `what()` and the refusal's reason
// the message of the reader that refused it (callers keep their own
// messages; they tell faults apart by `fault`). Raised as the value refusal
// it is, so records name its kind as they always have.
class TimeError : public std::invalid_argument, public Refusal {
public:
    TimeError(TimeFault fault, const std::string& message) : std::invalid_argument(message), Refusal(message), fault_(fault) {}
    TimeFault fault() const noexcept { return fault_; }

private:
    TimeFault fault_;
};

// The messages a reader refuses with: one for a text without a zone, one
// for an unreadable text (followed by the text itself when `name_text`).
struct TimeMessages {
    std::string_view zone_missing;
    std::string_view unreadable;
    bool name_text = false;
};

// The one reader of evidence times: the instant of a zoned text, else
// TimeError with its fault and the matching message.
base::WallTime read_time(std::string_view text, const TimeMessages& messages);

}  // namespace torvek2
