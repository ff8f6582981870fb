#include "torvek2/ui/map_resources.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <system_error>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/atomic_file.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/settled_file.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

namespace {

constexpr std::array<std::string_view, 3> READER_RULES = {"map-memory-layout", "character-memory-layout", "map-key-layout"};

// The file as it is now; every map open asks for it, and once it has
// settled it is read again only when its identity changed.
std::shared_ptr<const nlohmann::json> current_document(const std::filesystem::path& data_root) {
    return settled_json_file(paths::below(data_root, MOVEMENT_MAP_FILE));
}

}  // namespace

std::shared_ptr<const nlohmann::json> movement_document(const std::filesystem::path& data_root) { return current_document(data_root); }

namespace {

std::shared_ptr<const nlohmann::json> rule_of(const std::shared_ptr<const nlohmann::json>& document, std::string_view name) {
    if (std::find(READER_RULES.begin(), READER_RULES.end(), name) == READER_RULES.end()) {
        throw ValueRefusal(std::string(MSG_UNKNOWN_MAP_RULE));
    }
    // Owned by the document: the rule lives as long as any holder of it.
    return std::shared_ptr<const nlohmann::json>(document, &document->at("reader_rules").at(std::string(name)));
}

}  // namespace

nlohmann::json load_rule(const std::filesystem::path& data_root, std::string_view name) { return *rule_of(current_document(data_root), name); }

std::function<std::shared_ptr<const nlohmann::json>(const std::string& file_name)> reader_rules(std::filesystem::path data_root) {
    return [data_root = std::move(data_root), document = std::shared_ptr<const nlohmann::json>()](const std::string& file_name) mutable {
        if (!document) document = current_document(data_root);
        const std::string_view name = file_name.ends_with(".json") ? std::string_view(file_name).substr(0, file_name.size() - 5) : file_name;
        return rule_of(document, name);
    };
}

nlohmann::json load_current_layout_rule(const std::filesystem::path& data_root) {
    const std::shared_ptr<const nlohmann::json> document = current_document(data_root);
    const auto rule = document->find("current_map_layout");
    if (rule == document->end() || rule->is_null() || (rule->is_structured() && rule->empty())) {
        throw ValueRefusal(std::string(MSG_CURRENT_LAYOUT_RULE_MISSING));
    }
    return *rule;
}

}  // namespace torvek2
