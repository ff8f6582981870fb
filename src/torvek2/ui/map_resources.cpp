#include "torvek2/ui/map_resources.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {

namespace {

constexpr std::array<std::string_view, 3> READER_RULES = {"map-memory-layout", "character-memory-layout", "map-key-layout"};

}  // namespace

nlohmann::json movement_definition() { return base::read_json_file_strict(paths::root() / MOVEMENT_MAP_FILE); }

nlohmann::json load_rule(std::string_view name) {
    if (std::find(READER_RULES.begin(), READER_RULES.end(), name) == READER_RULES.end()) {
        throw std::invalid_argument(std::string(MSG_UNKNOWN_MAP_RULE));
    }
    return movement_definition().at("reader_rules").at(std::string(name));
}

nlohmann::json load_current_layout_rule() {
    const nlohmann::json document = movement_definition();
    const auto rule = document.find("current_map_layout");
    if (rule == document.end() || rule->is_null() || (rule->is_structured() && rule->empty())) {
        throw std::invalid_argument(std::string(MSG_CURRENT_LAYOUT_RULE_MISSING));
    }
    return *rule;
}

}  // namespace torvek2
