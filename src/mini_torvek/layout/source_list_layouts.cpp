#include "mini_torvek/layout/source_list_layouts.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "mini_torvek/layout/life_source_labels.hpp"
#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/source_grid_layout.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

struct Checked {
    double s;
    Rect safe;
};

Checked check_inputs(const CanvasContext& context, std::int64_t index, std::int64_t count, bool is_landscape,
                     const std::optional<Rect>& safe_area, double scroll_x, double scroll_y) {
    if (is_landscape != context.landscape()) throw LayoutError("list orientation disagrees with canvas");
    if (index < 0 || index >= count) throw LayoutError("index must identify an item in the current ordered list");
    const Rect safe = safe_area.value_or(context.safe_rect());
    if (!context.root_rect().contains(safe)) throw LayoutError("safe area must be inside the physical client");
    for (const auto& [name, value] : {std::pair{"scroll_x", scroll_x}, std::pair{"scroll_y", scroll_y}}) {
        if (!std::isfinite(value)) throw LayoutError(std::string(name) + " must be a finite physical-client number");
    }
    return {context.scale(), safe};
}

// Cards of width w with gap g that fit a flow of width W; never a fallback
// to one column.
std::int64_t column_count(double flow_width, double gap, double width) {
    const double columns = std::floor((flow_width + gap) / (width + gap));
    if (!(columns >= 1)) throw LayoutError("source list has no complete column; no minimum-one fallback");
    return static_cast<std::int64_t>(columns);
}

std::int64_t filler_count(std::int64_t filler_columns, std::int64_t count) {
    return (filler_columns - count % filler_columns) % filler_columns;
}

// A row of 336-unit cards centred on its own width, fillers included. The
// laid-out flow is one unit wider than the width the filler grid uses.
struct CentredRow {
    std::int64_t columns, fillers, row, column;
    double inner_width;  // W + s
    double row_width;    // L
};

CentredRow centred_row(double flow_width, double s, std::int64_t index, std::int64_t count) {
    const std::int64_t filler_columns = column_count(flow_width, 8 * s, 336 * s);
    const double inner = flow_width + s;
    const std::int64_t columns = column_count(inner, 8 * s, 336 * s);
    const std::int64_t fillers = filler_count(filler_columns, count);
    const std::int64_t row = index / columns;
    const std::int64_t k = std::min(columns, count + fillers - row * columns);
    const double kd = static_cast<double>(k);
    return {columns, fillers, row, index % columns, inner, (336 * kd + 8 * (kd - 1)) * s};
}

double centred_flow_width(const CanvasContext& context, const Rect& safe, bool landscape) {
    const double s = context.scale();
    return landscape ? safe.width() - 192 * s : static_cast<double>(context.viewport().width()) - 40 * s;
}

ListCardLayout finish(const Rect& card, const Rect& parent, const Rect& safe, std::int64_t columns,
                      std::int64_t fillers, json metadata) {
    std::optional<Rect> visible = card.intersection(parent);
    if (visible) visible = visible->intersection(safe);
    const Point c = card.center();
    const bool valid = visible && visible->left() <= c.x && c.x < visible->right() && visible->top() <= c.y &&
                       c.y < visible->bottom();
    metadata[meta::RUNTIME_CLICK_APPROVED] = false;
    metadata["valid_meaning"] = "original center is visible; not scene/state/input authority";
    return {card, visible, parent, columns, fillers, valid, std::make_shared<const json>(std::move(metadata))};
}

}  // namespace

ListCardLayout facility_card(const CanvasContext& context, std::int64_t index, std::int64_t count, bool is_landscape,
                             double scroll_x, double scroll_y, const std::optional<Rect>& parent_rect,
                             const std::optional<Rect>& safe_area) {
    const auto [s, safe] = check_inputs(context, index, count, is_landscape, safe_area, scroll_x, scroll_y);
    const double flow_width = centred_flow_width(context, safe, is_landscape);
    // A given parent moves and clips the grid; it does not change its width.
    const Rect parent = parent_rect.value_or(crafting_parent(safe, s, is_landscape));
    const CentredRow row = centred_row(flow_width, s, index, count);
    const double flow_left = parent.center().x - flow_width / 2;
    const Rect card(flow_left + (row.inner_width - row.row_width) / 2 + 344 * s * static_cast<double>(row.column) - scroll_x,
                    parent.top() - 16 * s + 490 * s * static_cast<double>(row.row) - scroll_y, 336 * s, 490 * s);
    json metadata = {{"family", "facility-list"},
                     {"source", life_labels::SOURCE_NOTE},
                     {"flow_left", flow_left},
                     {"alignment_basis", "ElementDesc.cctor-width-only-center"},
                     {meta::CANDIDATE_ASSUMPTIONS, json::array()},
                     {"scroll_units", "physical-client-pixels"}};
    return finish(card, parent, safe, row.columns, row.fillers, std::move(metadata));
}

std::int64_t recipe_card_columns(double flow_width, double s) { return column_count(flow_width, 8 * s, 164 * s); }

Rect recipe_card_rect(const Rect& parent, double s, std::int64_t index, std::int64_t columns, double scroll_x,
                      double scroll_y) {
    const double r = static_cast<double>(index / columns);
    const double c = static_cast<double>(index % columns);
    return Rect(parent.left() + 20 * s + 172 * s * c - scroll_x, parent.top() + 244 * s * r - scroll_y, 164 * s, 232 * s);
}

ListCardLayout recipe_card(const CanvasContext& context, std::int64_t index, std::int64_t count,
                           std::optional<double> category_bottom, bool is_landscape, double scroll_x, double scroll_y,
                           bool subtract_padding, std::optional<double> topinfo_bottom,
                           const std::optional<Rect>& parent_rect, const std::optional<Rect>& safe_area) {
    const auto [s, safe] = check_inputs(context, index, count, is_landscape, safe_area, scroll_x, scroll_y);
    json assumptions = json::array();
    std::optional<Rect> parent = parent_rect;
    if (!parent) {
        const auto& [name, bottom] = is_landscape ? std::pair{"category_bottom", category_bottom}
                                                  : std::pair{"topinfo_bottom", topinfo_bottom};
        if (!bottom || !std::isfinite(*bottom)) {
            throw LayoutError(std::string(name) + " must be a finite physical-client number");
        }
        if (is_landscape) {
            const double top = *bottom + 24 * s;
            parent = Rect(safe.left() + 618 * s, top, safe.width() - 650 * s, safe.bottom() - top);
            assumptions.push_back("the recipe scroll fills the safe area right of the category column");
        } else {
            const double top = *bottom + 28 * s;
            parent = Rect(safe.center().x - 360 * s, top, 720 * s, safe.bottom() - top);
            assumptions.push_back("the 720-unit recipe scroll is centred in the safe area");
        }
    }
    const double flow_width = subtract_padding ? parent->width() - 40 * s : parent->width();
    const std::int64_t columns = recipe_card_columns(flow_width, s);
    const std::int64_t helper_columns = is_landscape ? recipe_card_columns(safe.width() - 650 * s, s) : 4;
    const std::int64_t fillers = filler_count(helper_columns, count);
    const Rect card = recipe_card_rect(*parent, s, index, columns, scroll_x, scroll_y);
    assumptions.push_back("the unset flow width fills the parent with left alignment");
    assumptions.push_back(subtract_padding ? "the 40-unit flow padding reduces the wrap width"
                                           : "the 40-unit flow padding does not reduce the wrap width");
    json metadata = {{"family", "recipe-list"},
                     {"source", life_labels::SOURCE_NOTE},
                     {"helper_columns", helper_columns},
                     {"padding_candidate", subtract_padding ? "subtract40 (-682)" : "retain-width (-642)"},
                     {"subtract_padding", subtract_padding},
                     {"scroll_units", "physical-client-pixels"},
                     {meta::CANDIDATE_ASSUMPTIONS, std::move(assumptions)}};
    return finish(card, *parent, safe, columns, fillers, std::move(metadata));
}

ListCardLayout skill_crafting_card(const CanvasContext& context, std::int64_t index, std::int64_t count,
                                   bool is_landscape, double scroll_y) {
    const auto [s, safe] = check_inputs(context, index, count, is_landscape, std::nullopt, 0, scroll_y);
    const Rect parent = crafting_parent(safe, s, is_landscape);
    const CentredRow row = centred_row(centred_flow_width(context, safe, is_landscape), s, index, count);
    const Rect card(parent.center().x + s / 2 - row.row_width / 2 + 344 * s * static_cast<double>(row.column),
                    parent.top() - 20 * s + 514 * s * static_cast<double>(row.row) - scroll_y, 336 * s, 514 * s);
    json metadata = {{"family", "skill-crafting-list"},
                     {"source", life_labels::SOURCE_NOTE},
                     {"index", index},
                     {"count", count},
                     {"scroll_units", "physical-client-pixels"},
                     {"alignment_basis", "ElementDesc.cctor-width-only-center"},
                     {meta::CANDIDATE_ASSUMPTIONS, json::array()}};
    return finish(card, parent, safe, row.columns, row.fillers, std::move(metadata));
}

}  // namespace mini_torvek
