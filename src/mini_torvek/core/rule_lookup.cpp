#include "mini_torvek/core/rule_lookup.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace mini_torvek::execution_rules {
using nlohmann::json;

namespace {

[[noreturn]] void refuse_number(std::string_view key) {
    throw ExecutionRuleError(std::string(MSG_NUMBER_RULE) + std::string(key));
}

// Element-by-element numeric equality, so 1 equals 1.0.
bool same_numbers(const json& a, const json& b) {
    if (!a.is_array() || !b.is_array() || a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!a[i].is_number() || !b[i].is_number()) return false;
        if (a[i].get<double>() != b[i].get<double>()) return false;
    }
    return true;
}

bool point_or_box(const json& v) {
    return v.is_array() && (v.size() == 2 || v.size() == 4) &&
           std::all_of(v.begin(), v.end(), [](const json& x) { return x.is_number(); });
}

}  // namespace

double checked_number(std::string_view key, const json& v) {
    if (!v.is_number() || !std::isfinite(v.get<double>())) refuse_number(key);
    return v.get<double>();
}

double checked_number(std::string_view key, const json* stored, double fallback) {
    if (stored) return checked_number(key, *stored);
    if (!std::isfinite(fallback)) refuse_number(key);
    return fallback;
}

json first_correction(const json& rows, const json& target, const ClientPixels& size) {
    if (!rows.is_array() || !point_or_box(target)) return target;
    for (const json& row : rows) {
        if (!row.is_object() || !row.contains("from") || !row.contains("to")) continue;
        if (!same_numbers(row.at("from"), target)) continue;
        if (const auto s = row.find("size"); s != row.end()) {
            if (!size) continue;
            if (!same_numbers(*s, json::array({size->first, size->second}))) continue;
        }
        return row.at("to");
    }
    return target;
}

}  // namespace mini_torvek::execution_rules
