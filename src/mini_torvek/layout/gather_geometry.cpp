#include "mini_torvek/layout/gather_geometry.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/rule_values.hpp"

namespace mini_torvek {

using nlohmann::json;

GatherDetailParent prepared_detail_parent(const CanvasContext& context, std::string_view node_id,
                                          const std::optional<Rect>& safe_area, const GatherDetailSource* source) {
    return (source ? *source : source_rules()).prepared_parent(context, node_id, safe_area);
}

std::vector<std::array<double, 4>> prepared_requirement_exclusions(const CanvasContext& context, const Rect& card,
                                                                   double scroll_y) {
    const RuleValue rule = execution_rules::geometry(REQUIREMENT_THUMBNAIL_RULE);
    const json& v = *rule;
    bool valid = v.is_array() && v.size() == 4;
    for (std::size_t i = 0; valid && i < 4; ++i) valid = v[i].is_number() && std::isfinite(v[i].get<double>());
    if (!valid || !(v[2].get<double>() > 0) || !(v[3].get<double>() > 0)) {
        throw LayoutError("geometry " + std::string(REQUIREMENT_THUMBNAIL_RULE) +
                          " must be four UI numbers x, y, width, height with a positive size");
    }
    const double s = context.scale();
    const Rect thumbnail(card.center().x + v[0].get<double>() * s, card.top() + v[1].get<double>() * s - scroll_y,
                         v[2].get<double>() * s, v[3].get<double>() * s);
    return {context.viewport().rect_to_normalized(thumbnail)};
}

std::filesystem::path detail_measurements_path() { return resource_dir() / "gather-detail-calibration.json"; }

json load_detail_measurements(const std::filesystem::path& path) {
    json document = base::read_json_file_strict(path, base::StrictJsonLimits{4u * 1024u * 1024u, 16, false});
    if (!document.is_object() || !document.contains("items") || !document["items"].is_object()) {
        throw std::runtime_error("malformed gathering detail calibration: items must map node ids to measurements");
    }
    return document;
}

const json& detail_measurements() {
    static const json measurements = load_detail_measurements(detail_measurements_path());
    return measurements;
}

}  // namespace mini_torvek
