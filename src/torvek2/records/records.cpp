#include "torvek2/records/records.hpp"

#include <cmath>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {
[[noreturn]] void record_field_invalid(std::string_view key) {
    throw ValueRefusal("record_field_invalid:" + std::string(key));
}

std::string required_text(const nlohmann::json& record, std::string_view key) {
    const auto value = text_field(record, key);
    if (!value) record_field_invalid(key);
    return *value;
}

bool required_flag(const nlohmann::json& record, std::string_view key) {
    const nlohmann::json* v = base::find_member(record, key);
    if (!v || !v->is_boolean()) record_field_invalid(key);
    return v->get<bool>();
}

std::int64_t required_integer(const nlohmann::json& record, std::string_view key) {
    const nlohmann::json* v = base::find_member(record, key);
    const auto value = v ? base::integer_value(*v) : std::nullopt;
    if (!value) record_field_invalid(key);
    return *value;
}

const nlohmann::json& required_object(const nlohmann::json& record, std::string_view key) {
    const nlohmann::json* v = object_field(record, key);
    if (!v) record_field_invalid(key);
    return *v;
}

std::optional<std::string> text_field(const nlohmann::json& record, std::string_view key) {
    const nlohmann::json* v = base::find_member(record, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::int64_t> integer_field(const nlohmann::json& record, std::string_view key) {
    const nlohmann::json* v = base::find_member(record, key);
    if (!v) return std::nullopt;
    if (const auto i = base::integer_value(*v)) return i;
    if (v->is_number_float()) {
        const double d = v->get<double>();
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e15) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<double> number_field(const nlohmann::json& record, std::string_view key) {
    const nlohmann::json* v = base::find_member(record, key);
    if (!v || !base::is_finite_number(*v)) return std::nullopt;
    return v->get<double>();
}

bool flag_is_true(const nlohmann::json& record, std::string_view key) {
    const nlohmann::json* v = base::find_member(record, key);
    return v && v->is_boolean() && v->get<bool>();
}

const nlohmann::json* object_field(const nlohmann::json& record, std::string_view key) {
    const nlohmann::json* v = base::find_member(record, key);
    return v && v->is_object() ? v : nullptr;
}

const nlohmann::json& value_of(const nlohmann::json& record, std::string_view key) {
    static const nlohmann::json null_value;
    const nlohmann::json* v = record.is_object() ? base::find_member(record, key) : nullptr;
    return v ? *v : null_value;
}

bool is_present(const nlohmann::json& record, std::string_view key) { return !value_of(record, key).is_null(); }

bool text_is(const nlohmann::json& record, std::string_view key, std::string_view expected) {
    const nlohmann::json& v = value_of(record, key);
    return v.is_string() && std::string_view(v.get_ref<const std::string&>()) == expected;
}

bool has_text(const nlohmann::json& record, std::string_view key) {
    const nlohmann::json* v = base::find_member(record, key);
    return v && v->is_string() && !v->get_ref<const std::string&>().empty();
}

void put_member(nlohmann::json& record, std::string_view key, nlohmann::json value) {
    if (record.is_null()) record = nlohmann::json::object();
    auto& members = record.get_ref<nlohmann::json::object_t&>();
    // A record written in key order gets each member at its end, unsearched.
    if (members.empty() || std::string_view(members.rbegin()->first) < key) {
        members.emplace_hint(members.end(), key, std::move(value));
        return;
    }
    const auto at = members.lower_bound(key);
    if (at != members.end() && at->first == key) {
        at->second = std::move(value);
    } else {
        members.emplace_hint(at, key, std::move(value));
    }
}

const nlohmann::json& array_or_empty(const nlohmann::json& value) {
    static const nlohmann::json empty = nlohmann::json::array();
    return value.is_array() ? value : empty;
}

std::vector<nlohmann::json> list_entries(nlohmann::json value) {
    std::vector<nlohmann::json> entries;
    if (!value.is_array()) return entries;
    entries.reserve(value.size());
    for (nlohmann::json& entry : value) entries.push_back(std::move(entry));
    return entries;
}

std::optional<std::array<double, 4>> four_numbers(const nlohmann::json& value) {
    if (!value.is_array() || value.size() != 4) return std::nullopt;
    std::array<double, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!value[i].is_number() || !std::isfinite(value[i].get<double>())) return std::nullopt;
        out[i] = value[i].get<double>();
    }
    return out;
}

bool is_blank(const nlohmann::json& v) {
    return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_structured() && v.empty());
}

std::string value_text(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

bool same_value_text(const nlohmann::json& a, const nlohmann::json& b) {
    // Two texts, or two whole numbers of one kind, agree exactly when their
    // written forms do; anything else is written out and compared.
    if (a.type() == b.type() && (a.is_string() || a.is_number_integer() || a.is_number_unsigned())) return a == b;
    return value_text(a) == value_text(b);
}

bool is_set(const nlohmann::json& record, std::string_view key) {
    const nlohmann::json* v = base::find_member(record, key);
    if (!v || v->is_null()) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0.0;
    if (v->is_string() || v->is_structured()) return !v->empty() && !(v->is_string() && v->get_ref<const std::string&>().empty());
    return true;
}

std::string exception_kind(const std::exception& e) {
    if (dynamic_cast<const std::invalid_argument*>(&e)) return "invalid_argument";
    if (dynamic_cast<const std::out_of_range*>(&e)) return "out_of_range";
    if (dynamic_cast<const std::logic_error*>(&e)) return "logic_error";
    if (dynamic_cast<const std::system_error*>(&e)) return "system_error";
    if (dynamic_cast<const std::runtime_error*>(&e)) return "runtime_error";
    return "exception";
}

base::WallTime read_time(std::string_view text, const TimeMessages& messages) {
    if (const auto at = parse_zoned_time(text)) return *at;
    // The general reader takes a text without a zone as UTC; evidence never does.
    if (base::parse_iso_time(text)) throw TimeError(TimeFault::zone_missing, std::string(messages.zone_missing));
    std::string message(messages.unreadable);
    if (messages.name_text) message += text;
    throw TimeError(TimeFault::unreadable, message);
}

std::optional<base::WallTime> parse_zoned_time(std::string_view text) {
    // The zone follows the time of day: a "Z" or a sign after the "T".
    const auto t = text.find_first_of("Tt ");
    if (t == std::string_view::npos) return std::nullopt;
    const std::string_view clock = text.substr(t + 1);
    const bool zoned = clock.ends_with('Z') || clock.ends_with('z') || clock.find_first_of("+-") != std::string_view::npos;
    if (!zoned) return std::nullopt;
    const auto seconds = base::parse_iso_time(text);
    if (!seconds || !std::isfinite(*seconds)) return std::nullopt;
    return base::WallTime{std::chrono::microseconds(std::llround(*seconds * 1e6))};
}

}  // namespace torvek2
