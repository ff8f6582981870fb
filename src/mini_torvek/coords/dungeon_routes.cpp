#include "mini_torvek/coords/dungeon_routes.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

[[noreturn]] void wrong_shape(std::string_view what) {
    throw ExecutionRuleError("규칙 자료형 불일치: dungeon.routes " + std::string(what));
}

std::optional<std::int64_t> digits(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t out = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return out;
}

bool finite_numbers(const json& v, std::size_t count) {
    if (!v.is_array() || v.size() != count) return false;
    return std::all_of(v.begin(), v.end(), [](const json& x) { return base::is_finite_number(x); });
}

}  // namespace

RouteGeometry RouteGeometry::from_json(const json& value) {
    RouteGeometry out;
    if (value.is_object()) {
        out.kind_ = Kind::mapping;
        for (const auto& [key, member] : value.items()) {
            RouteGeometryKey k = key;
            if (const auto zone = dungeon_routes::zone_key(key)) k = *zone;
            out.members_.emplace_back(std::move(k), from_json(member));
        }
    } else if (value.is_array() && std::any_of(value.begin(), value.end(), [](const json& x) { return x.is_object(); })) {
        // Only a list that holds mappings needs converting; lists of numbers
        // stay plain values.
        out.kind_ = Kind::list;
        for (const json& item : value) out.items_.push_back(from_json(item));
    } else {
        out.value_ = std::make_shared<const json>(value);
    }
    return out;
}

const json& RouteGeometry::value() const {
    static const json null_value;
    return value_ ? *value_ : null_value;
}

const RouteGeometry* RouteGeometry::find(const RouteGeometryKey& key) const {
    for (const Member& m : members_) {
        if (m.first == key) return &m.second;
    }
    return nullptr;
}

bool RouteGeometry::is_region() const { return is_value() && finite_numbers(value(), 4); }

NormalizedRegion RouteGeometry::region() const {
    if (!is_region()) wrong_shape("region");
    const json& v = value();
    return {v[0].get<double>(), v[1].get<double>(), v[2].get<double>(), v[3].get<double>()};
}

Point RouteGeometry::point() const {
    if (!is_value() || !finite_numbers(value(), 2)) wrong_shape("point");
    return {value()[0].get<double>(), value()[1].get<double>()};
}

namespace dungeon_routes {

bool is_route_name(std::string_view name) { return std::find(std::begin(NAMES), std::end(NAMES), name) != std::end(NAMES); }

std::optional<ZoneKey> zone_key(std::string_view text) {
    const auto hyphen = text.find('-');
    if (hyphen == std::string_view::npos) return std::nullopt;
    const auto floor = digits(text.substr(0, hyphen));
    const auto zone = digits(text.substr(hyphen + 1));
    if (!floor || !zone) return std::nullopt;
    return ZoneKey{*floor, *zone};
}

RouteGeometry named_geometry(const RuleSnapshot& rules, std::string_view name, const json* frame_info) {
    const RuleValue value = execution_rules::geometry(rules, "dungeon.routes." + std::string(name), frame_info);
    return RouteGeometry::from_json(*value);
}

}  // namespace dungeon_routes
}  // namespace mini_torvek
