#include "torvek2/io/live_io.hpp"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "platform/process_memory.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

const std::map<std::string, int, std::less<>>& input_keys() {
    static const std::map<std::string, int, std::less<>> keys = {
        {"C", 67}, {"I", 73}, {"J", 74}, {"K", 75}, {"M", 77}, {"ESC", 27}, {"SPACE", 32}, {"T", 84}, {"ENTER", 13}};
    return keys;
}

void raise_reason(const std::string& reason) { throw StateRefusal(reason); }

std::optional<std::array<double, 4>> four_finite_numbers(const nlohmann::json& value) {
    if (!value.is_array() || value.size() != 4) return std::nullopt;
    std::array<double, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!base::is_finite_number(value[i])) return std::nullopt;
        out[i] = value[i].get<double>();
    }
    return out;
}

std::string utc_now(base::Clock& clock) { return base::iso_utc(clock.utc_now()); }

std::string digest(std::string_view bytes) { return base::sha256_hex(bytes); }

std::string canonical(const nlohmann::json& value) {
    base::CanonicalStyle style;
    style.ensure_ascii = false;
    return base::dump_canonical(value, style);
}

std::string process_started_text(std::uint64_t creation_filetime) {
    return base::iso_utc(platform::filetime_to_utc(creation_filetime));
}

nlohmann::json InputLease::to_json() const {
    nlohmann::json record = {{"epoch", epoch},   {"continuous", continuous}, {"observed_at", observed_at},
                             {"source", source}, {"character_id", character_id}, {"session_id", session_id}};
    if (owner) {
        record["owner"] = {{"pid", owner->pid},
                           {"process_started_at", owner->process_started_at},
                           {"character_id", owner->character_id},
                           {"session_id", owner->session_id}};
    }
    if (reason) record["reason"] = *reason;
    return record;
}

InputCommand InputCommand::from_fields(const nlohmann::json& fields) {
    if (!fields.is_object()) throw ValueRefusal("input_command_object_required");
    for (const auto& item : fields.items()) {
        if (std::find(INPUT_COMMAND_FIELDS.begin(), INPUT_COMMAND_FIELDS.end(), item.key()) ==
            INPUT_COMMAND_FIELDS.end()) {
            throw ValueRefusal("unknown_input_command_field:" + item.key());
        }
    }
    auto map = std::make_shared<nlohmann::json>(nlohmann::json::object());
    for (const std::string_view name : INPUT_COMMAND_FIELDS) {
        const auto it = fields.find(name);
        (*map)[std::string(name)] = it != fields.end() ? *it : nlohmann::json();
    }
    if ((*map)["duration"].is_null()) (*map)["duration"] = 0.25;
    InputCommand command;
    command.fields_ = std::move(map);
    return command;
}

std::string InputCommand::kind() const { return text_of("kind"); }

std::string InputCommand::text_of(std::string_view field) const { return text_field(*fields_, field).value_or(""); }

std::optional<double> InputCommand::number_of(std::string_view field) const { return number_field(*fields_, field); }

bool InputCommand::has_non_finite_number() const { return !base::all_numbers_finite(*fields_); }

std::optional<std::string> command_fingerprint(const InputCommand& command) {
    if (command.has_non_finite_number()) return std::nullopt;
    try {
        return digest(canonical(command.fields()));
    } catch (const base::JsonError&) {
        return std::nullopt;  // text that is not UTF-8
    }
}

nlohmann::json new_receipt(const std::string& operation_id, const InputCommand& command,
                           const std::string& observed_at) {
    return nlohmann::json{{"operation_id", operation_id},
                          {"command", command.fields()},
                          {"observed_at", observed_at},
                          {"status", STATUS_BLOCKED},
                          {"attempted", false},
                          {"effect_confirmed", false},
                          {"game_completed", false}};
}

}  // namespace torvek2
