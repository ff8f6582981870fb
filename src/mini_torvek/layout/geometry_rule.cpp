#include "mini_torvek/layout/geometry_rule.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

GeometryRule::GeometryRule(const RuleDocuments& rules, std::string key, std::string missing_prefix)
    : key_(std::move(key)), missing_prefix_(std::move(missing_prefix)), value_(rules.geometry(key_)) {
    if (!value_->is_object()) throw LayoutError("geometry " + key_ + " must be a mapping");
}

void GeometryRule::refuse(std::string_view member, std::string_view requirement) const {
    throw LayoutError("geometry " + key_ + "." + std::string(member) + " must be " + std::string(requirement));
}

bool GeometryRule::has(std::string_view name) const { return base::find_member(*value_, name) != nullptr; }

const nlohmann::json& GeometryRule::member(std::string_view name) const {
    if (const nlohmann::json* v = base::find_member(*value_, name)) return *v;
    if (!missing_prefix_.empty()) throw LayoutError(missing_prefix_ + std::string(name));
    throw LayoutError("geometry " + key_ + " lacks " + std::string(name));
}

double GeometryRule::number(std::string_view name) const {
    const nlohmann::json& v = member(name);
    if (!base::is_finite_number(v)) refuse(name, "a finite number");
    return v.get<double>();
}

double GeometryRule::positive(std::string_view name) const {
    const double v = number(name);
    if (!(v > 0)) refuse(name, "a positive number");
    return v;
}

double GeometryRule::nonnegative(std::string_view name) const {
    const double v = number(name);
    if (v < 0) refuse(name, "a nonnegative number");
    return v;
}

std::vector<double> GeometryRule::numbers(std::string_view name, std::size_t count) const {
    const nlohmann::json& v = member(name);
    const std::string requirement = std::to_string(count) + " finite numbers";
    if (!v.is_array() || v.size() != count) refuse(name, requirement);
    std::vector<double> out;
    for (const nlohmann::json& item : v) {
        if (!base::is_finite_number(item)) refuse(name, requirement);
        out.push_back(item.get<double>());
    }
    return out;
}

std::string GeometryRule::text(std::string_view name) const {
    const nlohmann::json& v = member(name);
    if (!v.is_string() || v.get<std::string>().empty()) refuse(name, "text");
    return v.get<std::string>();
}

std::vector<double> geometry_numbers(const RuleDocuments& rules, std::string_view key, std::size_t count) {
    const auto value = rules.geometry(key);
    const bool ok = value->is_array() && value->size() == count &&
                    std::all_of(value->begin(), value->end(), [](const nlohmann::json& v) { return base::is_finite_number(v); });
    if (!ok) throw LayoutError("geometry " + std::string(key) + " must be " + std::to_string(count) + " finite numbers");
    return value->get<std::vector<double>>();
}

}  // namespace mini_torvek
