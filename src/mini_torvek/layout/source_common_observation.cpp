#include "mini_torvek/layout/source_common_observation.hpp"

#include <algorithm>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/layout/geometry_rule.hpp"
#include "mini_torvek/layout/source_result_layouts.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

json common_normalized(const CanvasContext& context, const Rect& r) {
    const auto n = context.viewport().rect_to_normalized(r);
    return json::array({n[0], n[1], n[2], n[3]});
}

json observation_meta(const CanvasContext& context, std::string_view purpose, const Rect& crop, std::string_view source,
                      const json& assumptions) {
    return {{"observation_only", true},
            {"ocr_purpose", purpose},
            {"normalized_roi", common_normalized(context, crop)},
            {"source", source},
            {"assumptions", assumptions},
            {"source_live_verified", false}};
}

// One common row: the parent, its crop grown by the padding and cut to the safe rectangle.
void add_common(RoleGeometries& rows, const CanvasContext& context, std::string_view purpose, const Rect& parent,
                double padding_ui, std::string_view source, const json& assumptions, const json& extra = json::object()) {
    const double pad = padding_ui * context.scale();
    const Rect grown(parent.left() - pad, parent.top() - pad, parent.width() + 2 * pad, parent.height() + 2 * pad);
    const std::optional<Rect> crop = grown.intersection(context.safe_rect());
    if (!crop) throw LayoutError("common observation parent outside client: " + std::string(purpose));
    json meta = observation_meta(context, purpose, *crop, source, assumptions);
    meta["ocr_padding_ui"] = padding_ui;
    for (const auto& [key, value] : extra.items()) meta[key] = value;
    rows.add("ocr.common." + std::string(purpose), RoleGeometry(parent, crop, true, false, meta));
}

// The distinct centres of the common result buttons, as client fractions.
json footer_action_centers(const CanvasContext& context, const RuleDocuments& documents) {
    DungeonResultOptions options;
    options.rules = load_result_layout_rules(documents);
    std::set<std::pair<double, double>> centers;
    const double w = static_cast<double>(context.viewport().width());
    const double h = static_cast<double>(context.viewport().height());
    for (const std::vector<std::string>& roles : std::vector<std::vector<std::string>>{
             {"exit"}, {"exit", "retry"}, {"exit", "retry", "other"}}) {
        for (const bool party : {false, true}) {
            options.party = party;
            for (const auto& [_, rect] : dungeon_result_buttons(context, documents, roles, options).rects) {
                centers.emplace(rect.center().x / w, rect.center().y / h);
            }
        }
    }
    json out = json::array();
    for (const auto& [x, y] : centers) out.push_back({x, y});
    return out;
}

}  // namespace

Rect hud_magnet_parent(const CanvasContext& context, const RuleDocuments& documents, std::string_view name) {
    const GeometryRule magnets(documents, "observation.hud.magnets");
    const json& orientation = magnets.member(context.orientation());
    const json* r = base::find_member(orientation, name);
    const bool ok = r && r->is_array() && r->size() == 4 &&
                    std::all_of(r->begin(), r->end(), [](const json& x) { return base::is_finite_number(x); });
    if (!ok) magnets.refuse(context.orientation() + "." + std::string(name), "x, y, width and height");
    const auto v = r->get<std::vector<double>>();
    return child_rect(context.safe_rect(), RectTransform({1, 1}, {1, 1}, {1, 1}, {v[0], v[1]}, {v[2], v[3]}), context.scale());
}

RoleGeometries prepare_hud_records(const CanvasContext& context, const RuleDocuments& documents) {
    const std::vector<double> menu_size = geometry_numbers(documents, "observation.hud.menu_button_size_ui", 2);
    const std::vector<double> key_band = geometry_numbers(documents, "observation.hud.minimap_key_band_ui", 2);
    const std::vector<double> shortcut_band = geometry_numbers(documents, "observation.hud.shortcut_key_band_ui", 2);
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    const auto parent = [&](const char* name) { return hud_magnet_parent(context, documents, name); };
    const Rect menu_parent = parent("menu");
    const Rect map_parent = parent("map");
    const Rect shortcuts_parent = parent("shortcuts");
    const Rect menu(menu_parent.center().x - menu_size[0] * s / 2, menu_parent.center().y - menu_size[1] * s / 2,
                    menu_size[0] * s, menu_size[1] * s);
    const Rect map(map_parent.left(), map_parent.bottom() - (key_band[0] + key_band[1]) * s, map_parent.width(),
                   key_band[1] * s);
    const Rect band(shortcuts_parent.left(), shortcuts_parent.top() + shortcut_band[0] * s, shortcuts_parent.width(),
                    (shortcut_band[1] - shortcut_band[0]) * s);
    const double left = std::min(band.left(), menu.left());
    const double top = std::min(band.top(), menu.top());
    const Rect shortcuts(left, top, std::max(band.right(), menu.right()) - left, std::max(band.bottom(), menu.bottom()) - top);

    json assumptions = json::array({"serialized prefab parents; runtime visibility and key glyph widths are not inferred"});
    if (!context.viewport().safe_area()) assumptions.push_back("desktop client safe area has no supplied insets");
    RoleGeometries rows;
    const std::tuple<const char*, const char*, Rect, const char*> regions[] = {
        {"hud_menu", "menu", menu, "MainHudModularUI/SafeArea/_Magnet_Menu/MainHud_MenuButton"},
        {"hud_map", "map", map, "MainHudModularUI/SafeArea/_Magnet_Minimap/MinimapKeyGuide"},
        {"hud_shortcuts", "shortcuts", shortcuts, "MainHudModularUI/SafeArea/_Magnet_Shortcut/ShortcutKeyRow + MainHud_MenuButton"},
    };
    for (const auto& [purpose, name, region, source] : regions) {
        const std::optional<Rect> crop = region.intersection(safe);
        if (!crop) throw LayoutError(std::string("HUD observation parent outside the safe client: ") + name);
        json meta = observation_meta(context, purpose, *crop, source, assumptions);
        meta["actuator"] = false;
        rows.add(std::string("ocr.common.") + purpose, RoleGeometry(region, crop, true, false, meta));
    }
    return rows;
}

RoleGeometries enrich_common_ocr(const CanvasContext& context, const RuleDocuments& documents, std::string_view scene,
                                 const json& /*state*/,
                                 const RoleGeometries& records) {
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    const Rect client = context.root_rect();
    const bool landscape = context.landscape();
    if (scene == "common.observe") {
        RoleGeometries rows = records;
        for (const auto& [role, row] : prepare_hud_records(context, documents)) rows.add(role, row);
        const double left = safe.left() + 40 * s;
        const double width = safe.width() - 80 * s;
        const double title_top = landscape ? 70 : 94;
        add_common(rows, context, "result_title", Rect(left, safe.top() + title_top * s, width, 212 * s), 0,
                   "ResultUI/SafeArea/Header/Title", json::array({"serialized title parent only; glyph extent unresolved"}));
        const double footer_height = (landscape ? 182 : 294) * s;
        add_common(rows, context, "footer", Rect(left, safe.bottom() - footer_height, width, footer_height), 0,
                   "ResultUI/SafeArea/Footer",
                   json::array({"footer parent as the union of the party and auto-toggle branches"}),
                   {{"footer_action_centers", footer_action_centers(context, documents)}});
        const double rewards_top = safe.top() + (title_top + 212 + (landscape ? 54 : 64)) * s;
        add_common(rows, context, "rewards", Rect(left, rewards_top, width, safe.bottom() - rewards_top), 0,
                   "ResultUI/SafeArea/RewardList",
                   json::array({"rewards parent as the union including hidden bottom buttons"}));

        const GeometryRule m(documents, "observation.common.matching_parent");
        const std::vector<double> padding = m.numbers("padding_ui", 4);  // top, right, bottom, left
        const std::vector<double> description = m.numbers("description_padding_ui", 4);
        const double panel_width = m.positive("width_ui") * s;
        const double panel_right = landscape ? m.number("landscape_right_ui") * s : (safe.width() - panel_width) / 2;
        const double panel_left = client.right() - panel_right - panel_width;
        const double content_width = panel_width - (padding[3] + padding[1]) * s;
        const double d = m.number("description_height_ui");
        const double ocr_padding = m.nonnegative("ocr_padding_ui");
        add_common(rows, context, "matching_footer",
                   Rect(panel_left + (padding[3] + description[3]) * s, client.bottom() - (padding[2] + d - description[0]) * s,
                        content_width - (description[3] + description[1]) * s, (d - description[0] - description[2]) * s),
                   ocr_padding, "ChanceMeetingUI/BottomSheet/Description",
                   json::array({"matching footer parent independent of member rows"}));
        const double title_bottom =
            client.bottom() - (padding[2] + d + 3 * m.number("flow_gap_ui") + m.number("target_height_ui")) * s;
        add_common(rows, context, "matching_title",
                   Rect(panel_left + padding[3] * s, safe.top(), content_width * m.number("title_width_fraction"),
                        title_bottom - safe.top()),
                   ocr_padding, "ChanceMeetingUI/BottomSheet/Title",
                   json::array({"matching title parent as the union of dynamic member rows"}));

        const GeometryRule modal(documents, "observation.common.modal_parent");
        const double modal_width =
            (landscape ? std::max(modal.positive("width_ui"), modal.positive("landscape_wide_width_ui")) : modal.positive("width_ui")) * s;
        add_common(rows, context, "modal", Rect(safe.center().x - modal_width / 2, safe.top(), modal_width, safe.height()), 0,
                   "CommonFrame_Popup210/SafeArea", json::array({"modal column as the union of the default and wide branches"}));
        return rows;
    }
    if (scene.substr(0, 6) == "snack.") {
        RoleGeometries rows;
        for (const auto& [role, row] : records) {
            const std::optional<Rect> crop = row.ocr_rect() ? row.ocr_rect()->intersection(client) : std::nullopt;
            if (!crop) {
                rows.add(role, row);
                continue;
            }
            json meta = row.metadata();
            meta["normalized_roi"] = common_normalized(context, *crop);
            rows.add(role, row.with_metadata(meta));
        }
        if (scene == "snack.menu" || scene == "snack.list") {
            const double inset = landscape ? 144 : 0;
            add_common(rows, context, "craft_header",
                       Rect(safe.left() + (inset + 16) * s, safe.top() + 16 * s, safe.width() - (inset + 32) * s, 64 * s), 0,
                       "FacilityCraftUI/Header/Title", json::array({"crafting header parent; caption width unresolved"}));
        }
        return rows;
    }
    return records;
}

Rect result_pointer_park_rect(const CanvasContext& context, const RuleDocuments& documents, double width, double height) {
    const RoleGeometries rows = enrich_common_ocr(context, documents, "common.observe", json::object(), RoleGeometries());
    const Rect safe = context.safe_rect();
    std::vector<Rect> crops;
    for (const char* purpose : {"ocr.common.footer", "ocr.common.result_title", "ocr.common.rewards"}) {
        crops.push_back(*rows.at(purpose).ocr_rect());
    }
    double gutter = crops.front().left();
    for (const Rect& c : crops) gutter = std::min(gutter, c.left());
    gutter -= safe.left();
    if (!(width > 0 && width < gutter && height > 0 && height < safe.height())) {
        throw LayoutError("result pointer has no prepared OCR-free gutter");
    }
    const Rect park(safe.left() + (gutter - width) / 2, safe.top() + (safe.height() - height) / 2, width, height);
    const bool clear = std::none_of(crops.begin(), crops.end(), [&](const Rect& c) { return park.intersection(c).has_value(); });
    if (!safe.contains(park) || !clear) throw LayoutError("result pointer overlaps an observation crop");
    return park;
}

}  // namespace mini_torvek
