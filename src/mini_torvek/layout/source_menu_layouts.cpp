#include "mini_torvek/layout/source_menu_layouts.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "mini_torvek/layout/screen_calculator.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {
constexpr std::string_view ASSUMED_FLOW_LEFT = "experimental flow_left=area2.left; horizontal alignment not recovered";
}  // namespace

SourceMenuCandidates gathering_category(const Rect& area2, double scale, bool is_portrait, std::int64_t index,
                                        double scroll_offset, std::optional<double> flow_left,
                                        MissingFlowLeft missing_flow_left) {
    if (!std::isfinite(scale) || !(scale > 0)) throw LayoutError("invalid UI scale");
    if (index < 0) throw LayoutError("index must be a nonnegative integer");
    if (!std::isfinite(scroll_offset) || scroll_offset < 0) throw LayoutError("invalid scroll offset");
    if (flow_left && !std::isfinite(*flow_left)) throw LayoutError("invalid physical flow left");

    const double s = scale;
    const double flow_width = is_portrait ? 680 : 1368;
    const double bottom_reserve = is_portrait ? 0 : 40;
    // Without an explicit left edge the flow is placed by its width only, or
    // at the area's left edge when the caller accepts that as an assumption.
    const bool assumed_left = !flow_left && missing_flow_left == MissingFlowLeft::area_left_assumed;
    const double left =
        flow_left.value_or(assumed_left ? area2.left() : area2.center().x - flow_width * s / 2);
    const Rect viewport(left, area2.top(), flow_width * s, area2.height() - bottom_reserve * s);
    const std::int64_t columns = static_cast<std::int64_t>(flow_width + 8) / 172;
    const double row = static_cast<double>(index / columns);
    const double column = static_cast<double>(index % columns);
    const Rect cell(left + 172 * column * s, area2.top() + (252 * row - scroll_offset) * s, 164 * s, 244 * s);
    const std::optional<Rect> clip = viewport.intersection(area2);
    const std::optional<Rect> visible = clip ? cell.intersection(*clip) : std::nullopt;

    json supplied = json::array({"area2"});
    if (flow_left) supplied.push_back("flow_left");
    json metadata = {{"candidate", true},
                     {meta::RUNTIME_CLICK_APPROVED, false},
                     {meta::COORDINATE_SPACE, meta::PHYSICAL_CLIENT},
                     {meta::SOURCE, "ProfileUI_LivingSkill.mmml.xml:1331/1332"},
                     {"provenance", assumed_left ? "source-with-experimental-assumption" : "source-with-explicit-parent"},
                     {meta::ACTUATOR, true},
                     {meta::ASSUMPTIONS, assumed_left ? json::array({ASSUMED_FLOW_LEFT}) : json::array()},
                     {"supplied_parents", std::move(supplied)},
                     {"unresolved_inputs", json::array()},
                     {meta::FULLY_VISIBLE, clip && clip->contains(cell)},
                     {"visible_bounds", visible ? bounds_metadata(*visible) : json(nullptr)},
                     {"index", index},
                     {"columns", columns},
                     {"split_area_is_portrait", is_portrait},
                     {"scroll_offset_ui", scroll_offset},
                     {"viewport_bounds", bounds_metadata(viewport)},
                     {meta::SCALE, scale}};
    SourceMenuCandidates out;
    out.emplace_back("gather.category", SourceMenuCandidate{"gather.category", cell,
                                                            std::make_shared<const json>(std::move(metadata))});
    return out;
}

}  // namespace mini_torvek
