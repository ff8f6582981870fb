#include "mini_torvek/layout/source_hunt_layouts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "mini_torvek/layout/geometry_rule.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

json row_meta(const GeometryRule& rule) {
    return {{"source", rule.member("source")}, {"source_record", rule.member("source_record")}};
}

}  // namespace

RoleGeometries hunt_geometry(const CanvasContext& context, const RuleDocuments& documents, int goals, int lines, bool party,
                             double scroll) {
    const GeometryRule rule(documents, "hunt.entry");
    const auto n = [&](std::string_view key) { return rule.number(key); };
    const double step_ui = n("wheel_step_ui");
    if (!(step_ui >= 1) || step_ui != std::floor(step_ui)) rule.refuse("wheel_step_ui", "a whole number of at least 1");
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    const bool landscape = context.landscape();
    const double center_x = landscape ? safe.center().x + 376 * s : safe.center().x;
    const double list_center_x = landscape ? safe.left() + n("list_width_landscape") / 2 * s : safe.center().x;
    const double content_top = safe.top() + ((landscape ? n("landscape_top_padding") : n("portrait_top_padding")) - scroll) * s;
    const json meta = row_meta(rule);
    RoleGeometries rows;

    // Difficulty buttons.
    const json& difficulties = rule.member("difficulties");
    const std::string_view form = "a list of (name, centre x, width)";
    if (!difficulties.is_array()) rule.refuse("difficulties", form);
    const double origin = landscape ? center_x - 400 * s : safe.left() + 40 * s;
    const double top = safe.top() + (landscape ? 96 : 84) * s;
    for (const json& d : difficulties) {
        if (!d.is_array() || d.size() != 3 || !d[0].is_string() || !d[1].is_number() || !d[2].is_number()) {
            rule.refuse("difficulties", form);
        }
        const double x = d[1].get<double>();
        const double w = d[2].get<double>();
        rows.add("hunt.difficulty." + d[0].get<std::string>(),
                 common_record(context, Rect(origin + (x - w / 2) * s, top, w * s, n("difficulty_height") * s), true, meta));
    }
    rows.add("hunt.header", common_record(context, Rect(safe.left(), safe.top(), std::min(safe.width(), 700 * s), 80 * s),
                                          false, meta));

    // Footer.
    const double footer_width = (n("footer_width") - 2 * n("footer_padding")) * s;
    const double footer_height = n("footer_height") * s;
    const Rect footer(center_x - footer_width / 2, safe.bottom() - n("footer_bottom") * s - footer_height, footer_width,
                      footer_height);
    const double party_cut = party ? (n("party_width") + n("footer_gap")) * s : 0;
    rows.add("hunt.enter",
             common_record(context, Rect(footer.left() + party_cut, footer.top(), footer.width() - party_cut, footer.height()),
                           true, meta));
    rows.add("hunt.footer", common_record(context, footer, false, meta));

    // Mission list and the double-loot sub-card.
    const Rect list_area = landscape ? Rect(safe.left(), safe.top(), n("list_width_landscape") * s, safe.height())
                                     : Rect(safe.center().x - 360 * s, safe.top(), 720 * s, safe.height() - 172 * s);
    const std::optional<Rect> viewport = list_area.intersection(safe);
    const double description = lines * n("line_height") + std::max(0, goals - 1) * n("goal_spacing");
    const double contents = n("contents_top_padding") + n("main_info_min_height") + 2 * n("main_spacing") + description +
                            n("main_bottom_min_height");
    const double padding = n("main_padding");
    const Rect sub(list_center_x - n("card_width") * s / 2 + padding * s, content_top + (padding + contents + n("sub_gap")) * s,
                   (n("card_width") - 2 * padding) * s,
                   (n("sub_padding_top") + n("sub_title_height") + n("sub_spacing") + n("line_height") + n("sub_spacing") +
                    n("sub_bottom_min_height") + n("sub_padding_bottom")) *
                       s);
    const Rect clip = viewport.value_or(safe);
    rows.add("hunt.double.card", common_record(context, sub, false, meta, clip));
    rows.add("hunt.double.title",
             common_record(context,
                           Rect(sub.left() + n("sub_padding_left") * s, sub.top() + n("sub_padding_top") * s,
                                sub.width() - (n("sub_padding_left") + n("sub_padding_right")) * s, n("sub_title_height") * s),
                           false, meta, clip));
    const Rect accept(sub.right() - n("sub_padding_right") * s - n("button_width") * s,
                      sub.bottom() - n("sub_padding_bottom") * s - n("button_height") * s, n("button_width") * s,
                      n("button_height") * s);
    rows.add("hunt.double", common_record(context, accept, true, meta, clip));

    if (viewport) {
        rows.add("hunt.list", common_record(context, *viewport, false, meta));
        const double steps =
            std::max(0.0, std::ceil((accept.bottom() + 8 * s - viewport->bottom()) / (step_ui * s)));
        const double next = scroll + steps * step_ui;
        json states = json::array();
        for (double state = 0; state <= next; state += step_ui) states.push_back(static_cast<std::int64_t>(state));
        json plan = meta;
        plan["scroll_events"] = steps;
        plan["wheel_step_ui"] = step_ui;
        plan["next_scroll"] = next;
        plan["scroll_states"] = std::move(states);
        rows.add("hunt.scroll", common_record(context,
                                              Rect(viewport->center().x - 16 * s, viewport->center().y - 16 * s, 32 * s, 32 * s),
                                              true, plan));
    }
    return rows;
}

}  // namespace mini_torvek
