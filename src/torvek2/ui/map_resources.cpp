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

namespace torvek2 {

namespace {

constexpr std::array<std::string_view, 3> READER_RULES = {"map-memory-layout", "character-memory-layout", "map-key-layout"};

// The file as it is now; every map open asks for it several times, and it
// is parsed again only when its bytes changed.
std::shared_ptr<const nlohmann::json> current_document() {
    return base::read_json_file_strict_kept(paths::root() / MOVEMENT_MAP_FILE);
}

}  // namespace

nlohmann::json movement_definition() { return *current_document(); }

std::shared_ptr<const nlohmann::json> movement_document() { return current_document(); }

nlohmann::json load_rule(std::string_view name) {
    if (std::find(READER_RULES.begin(), READER_RULES.end(), name) == READER_RULES.end()) {
        throw std::invalid_argument(std::string(MSG_UNKNOWN_MAP_RULE));
    }
    return current_document()->at("reader_rules").at(std::string(name));
}

nlohmann::json load_current_layout_rule() {
    const std::shared_ptr<const nlohmann::json> document = current_document();
    const auto rule = document->find("current_map_layout");
    if (rule == document->end() || rule->is_null() || (rule->is_structured() && rule->empty())) {
        throw std::invalid_argument(std::string(MSG_CURRENT_LAYOUT_RULE_MISSING));
    }
    return *rule;
}

}  // namespace torvek2
