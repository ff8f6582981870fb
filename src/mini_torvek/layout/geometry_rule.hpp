#pragma once
// One named geometry of the execution rules ("coordinates." + key) as a
// screen calculator reads it. An absent key is the rules' own
// ExecutionRuleError, which stops a whole preparation; a value of the wrong
// form is a LayoutError naming the key and member, so only the variants that
// need it become unavailable.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/rule_documents.hpp"

namespace mini_torvek {

class GeometryRule {
public:
    // Reads the rule from the documents' rule values. `missing_prefix` starts the message of a
    // member that the mapping lacks (the member's name follows it); without
    // one the message is "geometry <key> lacks <member>".
    GeometryRule(const RuleDocuments& rules, std::string key, std::string missing_prefix = {});

    const std::string& key() const { return key_; }
    const nlohmann::json& value() const { return *value_; }

    const nlohmann::json& member(std::string_view name) const;
    bool has(std::string_view name) const;
    // A finite number, never a boolean.
    double number(std::string_view name) const;
    double positive(std::string_view name) const;
    double nonnegative(std::string_view name) const;
    // Exactly `count` finite numbers.
    std::vector<double> numbers(std::string_view name, std::size_t count) const;
    std::string text(std::string_view name) const;

    // LayoutError "geometry <key>.<member> must be <requirement>".
    [[noreturn]] void refuse(std::string_view member, std::string_view requirement) const;

private:
    std::string key_;
    std::string missing_prefix_;
    std::shared_ptr<const nlohmann::json> value_;
};

// A named geometry that is a plain list of `count` finite numbers; another
// form is a LayoutError naming the key.
std::vector<double> geometry_numbers(const RuleDocuments& rules, std::string_view key, std::size_t count);

}  // namespace mini_torvek
