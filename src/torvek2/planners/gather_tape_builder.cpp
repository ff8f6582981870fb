#include "torvek2/planners/gather_tape_builder.hpp"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "mini_torvek/layout/rule_documents.hpp"
#include "torvek2/records/gather_records.hpp"
#include "torvek2/planners/arbeit_movement.hpp"

namespace torvek2::arbeit_movement {

GatherTapeBuilder gather_tape_builder(std::filesystem::path data_root, std::filesystem::path resources, std::filesystem::path install,
                                      RuleValuesSource values) {
    return [data_root = std::move(data_root), resources = std::move(resources), install = std::move(install), values = std::move(values)](
               const std::string& route_id, const nlohmann::json& width, const nlohmann::json& height, double ui_percent,
               const nlohmann::json& safe_rect) {
        const mini_torvek::RuleDocuments documents(resources, values ? values() : nullptr, install);
        return GatherTape::of(prepare_gather_tape(data_root, documents, route_id, width, height, ui_percent, safe_rect));
    };
}

}  // namespace torvek2::arbeit_movement
