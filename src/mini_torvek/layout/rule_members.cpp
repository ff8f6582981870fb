#include "mini_torvek/layout/rule_members.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"

namespace mini_torvek {

using nlohmann::json;

RuleMembers::RuleMembers(const json& object, std::string what, std::string section)
    : object_(&object), what_(std::move(what)), section_(std::move(section)) {}

std::string RuleMembers::path(std::string_view key) const {
    return section_.empty() ? std::string(key) : section_ + "." + std::string(key);
}

void RuleMembers::fault(std::string_view key, std::string_view requirement) const {
    throw std::runtime_error(what_ + ": " + path(key) + " " + std::string(requirement));
}

const json& RuleMembers::at(std::string_view key) const {
    const json* v = base::find_member(*object_, key);
    if (!v) throw std::runtime_error(what_ + " lacks " + path(key));
    return *v;
}

RuleMembers RuleMembers::section(std::string_view key) const {
    const json& v = at(key);
    if (!v.is_object()) fault(key, "must be an object");
    return RuleMembers(v, what_, path(key));
}

double RuleMembers::number(std::string_view key) const {
    const json& v = at(key);
    if (!base::is_finite_number(v)) fault(key, "must be a finite number");
    return v.get<double>();
}

std::vector<double> RuleMembers::numbers(std::string_view key, std::size_t count) const {
    const json& v = at(key);
    if (!v.is_array() || v.size() != count) fault(key, "must be a list of " + std::to_string(count) + " numbers");
    std::vector<double> out;
    for (const json& x : v) {
        if (!base::is_finite_number(x)) fault(key, "must be a list of " + std::to_string(count) + " numbers");
        out.push_back(x.get<double>());
    }
    return out;
}

std::string RuleMembers::text(std::string_view key) const {
    const json& v = at(key);
    if (!v.is_string()) fault(key, "must be a text");
    return v.get<std::string>();
}

}  // namespace mini_torvek
