#pragma once
// The records the quest engine's live I/O modules exchange, and the text
// forms they share:
// - `WindowSnapshot`: one observation of one top-level game window
//   (records/window_snapshot.hpp);
// - `InputCommand`: one input request, a JSON field map of exactly the
//   nineteen fields (absent ones null), read through typed accessors;
// - the input receipt, a JSON object the adapter answers and the ledger keeps;
// - time stamps (`utc_now`), digests (`digest`) and canonical JSON
//   (`canonical`: sorted keys, compact, non-ASCII kept).
//
// Threads: values and pure functions; any thread.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/records/window_snapshot.hpp"

namespace torvek2 {

// The key names that may be pressed, with their virtual-key codes.
const std::map<std::string, int, std::less<>>& input_keys();

// ---- text forms ----

// "2026-05-01T09:30:12.345678+00:00" of the clock's UTC now (no fraction
// when it is zero).
std::string utc_now(base::Clock& clock);
// SHA-256 as 64 lower-case hexadecimal digits.
std::string digest(std::string_view bytes);
// Text is bytes here, also where the graph's digest of a JSON value is in
// view (an exact match, so neither conversion is ever weighed).
inline std::string digest(const std::string& bytes) { return digest(std::string_view(bytes)); }
// Sorted keys, "," and ":", non-ASCII written as itself. Throws
// base::JsonError for a value JSON cannot hold (a non-finite number, text
// that is not UTF-8).
std::string canonical(const nlohmann::json& value);
// A process creation FILETIME as the records write a process start.
std::string process_started_text(std::uint64_t creation_filetime);

// Raises a StateRefusal (records/refusal.hpp, a std::runtime_error) with a
// snake_case reason: the live I/O modules' one way of refusing.
[[noreturn]] void raise_reason(const std::string& reason);

// The window guard's refusals that its callers tell apart.
inline constexpr std::string_view REASON_WINDOW_MISSING = "window_missing_or_minimized";
inline constexpr std::string_view REASON_NOT_FOREGROUND = "game_not_foreground";

// Four finite numbers (a rectangle in either written form), or nothing.
std::optional<std::array<double, 4>> four_finite_numbers(const nlohmann::json& value);

// ---- the input lease ----

// Whose input the adapter holds, as an observation records it
// (`input_owner`): the epoch of the lease, whether the monitor has seen no
// foreign input since it began (`continuous`) and, when not, why
// (`reason`); `owner` names the bound process and the observation's
// character and session, and is absent while no window is bound.
struct InputLeaseOwner {
    std::uint32_t pid = 0;
    std::string process_started_at;
    std::string character_id;
    std::string session_id;
};
struct InputLease {
    std::string epoch;
    bool continuous = false;
    std::string observed_at;
    std::string source;
    std::string character_id;
    std::string session_id;
    std::optional<InputLeaseOwner> owner;
    std::optional<std::string> reason;

    nlohmann::json to_json() const;
};

// ---- the input request ----

// Every field of a command, in record order.
inline constexpr std::array<std::string_view, 20> INPUT_COMMAND_FIELDS = {
    "kind",       "target_id",   "evidence_ref", "expected_rect", "x",                "y",
    "key",        "end_x",       "end_y",        "delta",         "duration",         "safe_rect",
    "hold_seconds", "text",      "text_scope",   "source_rect",   "input_epoch",      "probe_context",
    "pointer_verified", "escape_binding"};

// The eleven kinds.
inline constexpr std::array<std::string_view, 11> INPUT_KINDS = {
    "click",        "key",           "scroll",         "map_drag",      "map_long_press", "bag_text",
    "craft_text",   "pointer_probe", "pointer_click",  "pointer_scroll", "owned_escape"};

class InputCommand {
public:
    // The command of a field map: every known field (absent ones null,
    // `duration` 0.25 by default). std::invalid_argument
    // "unknown_input_command_field:<name>" for a field outside the record
    // and "input_command_object_required" for a value that is not an object.
    static InputCommand from_fields(const nlohmann::json& fields);

    // The complete field map.
    const nlohmann::json& fields() const { return *fields_; }
    std::string kind() const;
    std::string text_of(std::string_view field) const;  // "" when absent or not text
    std::optional<double> number_of(std::string_view field) const;  // finite numbers only
    // Whether any number anywhere in the field map is NaN or infinite.
    bool has_non_finite_number() const;

private:
    std::shared_ptr<const nlohmann::json> fields_;
};

// The digest of the canonical field map; nothing when the command cannot be
// written as UTF-8 (a lone surrogate) or holds a non-finite number.
std::optional<std::string> command_fingerprint(const InputCommand& command);

// ---- the input receipt ----

inline constexpr std::string_view STATUS_BLOCKED = "blocked";
inline constexpr std::string_view STATUS_DRY_RUN = "dry_run";
inline constexpr std::string_view STATUS_UNKNOWN = "unknown";
inline constexpr std::string_view STATUS_SENT_UNCONFIRMED = "sent_unconfirmed";

// A fresh blocked receipt: operation id, the command's field map, the time
// the call began, attempted/effect_confirmed/game_completed false.
nlohmann::json new_receipt(const std::string& operation_id, const InputCommand& command,
                           const std::string& observed_at);

}  // namespace torvek2
