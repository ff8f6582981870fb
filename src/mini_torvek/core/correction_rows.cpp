#include "mini_torvek/core/correction_rows.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace mini_torvek {
namespace {

using nlohmann::json;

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

}  // namespace mini_torvek
