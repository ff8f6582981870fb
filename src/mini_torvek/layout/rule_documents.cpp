#include "mini_torvek/layout/rule_documents.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/rule_lookup.hpp"

namespace mini_torvek {

namespace {

const std::shared_ptr<const nlohmann::json>& no_values() {
    static const auto empty = std::make_shared<const nlohmann::json>(nlohmann::json::object());
    return empty;
}

}  // namespace

RuleDocuments::RuleDocuments(std::filesystem::path resources, std::shared_ptr<const nlohmann::json> values,
                             std::filesystem::path install)
    : resources_(std::move(resources)),
      install_(install.empty() ? resources_.parent_path() : std::move(install)),
      values_(values ? std::move(values) : no_values()) {}

std::filesystem::path RuleDocuments::ui_rule_path(std::string_view name) const {
    return resources_ / "ui-rules" / std::filesystem::path(std::string(name));
}

std::shared_ptr<const JsonRuleFile> RuleDocuments::ui_rule_file(std::string_view kind, std::string_view name,
                                                                std::size_t max_bytes, std::string_view what) const {
    return json_rule_file(kind, ui_rule_path(name), max_bytes, what);
}

const nlohmann::json* RuleDocuments::find_value(std::string_view key) const {
    if (!values_->is_object()) return nullptr;
    const auto& object = values_->get_ref<const nlohmann::json::object_t&>();
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

double RuleDocuments::number(std::string_view key, double fallback) const {
    return execution_rules::checked_number(key, find_value(key), fallback);
}

std::shared_ptr<const nlohmann::json> RuleDocuments::geometry(std::string_view key) const {
    const std::string full = "coordinates." + std::string(key);
    const nlohmann::json* stored = find_value(full);
    if (!stored) throw ExecutionRuleError(std::string(MSG_NO_GEOMETRY) + full);
    return std::shared_ptr<const nlohmann::json>(values_, stored);
}

}  // namespace mini_torvek
