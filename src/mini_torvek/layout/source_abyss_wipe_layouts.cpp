#include "mini_torvek/layout/source_abyss_wipe_layouts.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/geometry_rule.hpp"
#include "mini_torvek/layout/rule_file_cache.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

constexpr std::size_t MAX_WIPE_RULE_BYTES = 1024u * 1024u;

std::shared_ptr<const JsonRuleFile> wipe_rules(const RuleDocuments& rules) {
    return rules.ui_rule_file("abyss-wipe", "abyss-wipe-geometry.json", MAX_WIPE_RULE_BYTES, "Abyss wipe layout file");
}

const json& wipe_member(const json& object, std::string_view section, std::string_view key) {
    const json* v = base::find_member(object, key);
    if (!v) throw std::runtime_error("Abyss wipe layout file lacks " + std::string(section) + "." + std::string(key));
    return *v;
}

enum class Range { Positive, NonNegative };

double wipe_number(const json& object, std::string_view section, std::string_view key, Range range = Range::NonNegative) {
    const json& v = wipe_member(object, section, key);
    const bool ok = base::is_finite_number(v) && (range == Range::Positive ? v.get<double>() > 0 : v.get<double>() >= 0);
    if (!ok) throw LayoutError("invalid Abyss wipe rule: " + std::string(section) + "." + std::string(key));
    return v.get<double>();
}

Pair wipe_pair(const json& object, std::string_view section, std::string_view key) {
    const json& v = wipe_member(object, section, key);
    if (!v.is_array() || v.size() != 2 || !base::is_finite_number(v[0]) || !base::is_finite_number(v[1])) {
        throw LayoutError("invalid Abyss wipe rule: " + std::string(section) + "." + std::string(key));
    }
    return {v[0].get<double>(), v[1].get<double>()};
}

// A row under the wipe scene's rule: an actuator counts as visible and
// enabled only when wholly inside the safe area.
RoleGeometry wipe_row(const CanvasContext& context, const Rect& rect, bool actuator, const json& metadata) {
    const RoleGeometry common = common_record(context, rect, actuator, metadata);
    const bool whole = context.safe_rect().contains(rect);
    return RoleGeometry(rect, common.ocr_rect(), actuator ? whole : common.visible(), actuator && whole,
                        common.metadata());
}

}  // namespace

RoleGeometries abyss_wipe_geometry(const CanvasContext& context, const RuleDocuments& rules) {
    const auto file = wipe_rules(rules);
    const json& doc = file->json();
    const json* schema = base::find_member(doc, "schema");
    const json* revision = base::find_member(doc, "revision");
    if (!schema || base::integer_value(*schema) != 1 || !revision || !revision->is_string() ||
        base::trim_ascii(revision->get<std::string>()).empty()) {
        throw LayoutError("Abyss wipe layout schema/revision required");
    }
    const json& provenance = wipe_member(doc, "file", "provenance");
    const json& hud = wipe_member(doc, "file", "hud");
    const json& title = wipe_member(doc, "file", "title");
    const json& footer = wipe_member(doc, "file", "footer");
    const json& popup = wipe_member(doc, "file", "popup");
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    const bool landscape = context.landscape();
    const auto meta = [&](bool actuator) {
        return json{{"scene", "abyss.wipe"}, {"revision", *revision}, {"rule_sha256", file->sha256},
                    {"source", provenance},  {"actuator", actuator}};
    };
    RoleGeometries rows;

    // The exit button, docked under the minimap.
    const json& map_rule_name = wipe_member(hud, "hud", "map_rule");
    if (!map_rule_name.is_string()) throw std::runtime_error("Abyss wipe layout file lacks the text hud.map_rule");
    const GeometryRule map_rule(rules, map_rule_name.get<std::string>());
    const json& orientation = map_rule.member(context.orientation());
    const json* map = base::find_member(orientation, "map");
    if (!map || !map->is_array() || map->size() != 4) map_rule.refuse(context.orientation() + ".map", "x, y, width and height");
    for (const json& v : *map) {
        if (!base::is_finite_number(v)) map_rule.refuse(context.orientation() + ".map", "x, y, width and height");
    }
    const json& map_parent = wipe_member(hud, "hud", "map_parent");
    const Rect minimap = child_rect(
        safe,
        RectTransform(wipe_pair(map_parent, "hud.map_parent", "anchor_min"), wipe_pair(map_parent, "hud.map_parent", "anchor_max"),
                      wipe_pair(map_parent, "hud.map_parent", "pivot"), {(*map)[0].get<double>(), (*map)[1].get<double>()},
                      {(*map)[2].get<double>(), (*map)[3].get<double>()}),
        s);
    const json& magnet = wipe_member(hud, "hud", "exit_magnet");
    const Rect dock = child_rect(
        minimap,
        RectTransform(wipe_pair(magnet, "hud.exit_magnet", "anchor_min"), wipe_pair(magnet, "hud.exit_magnet", "anchor_max"),
                      wipe_pair(magnet, "hud.exit_magnet", "pivot"), wipe_pair(magnet, "hud.exit_magnet", "position"),
                      wipe_pair(magnet, "hud.exit_magnet", "size")),
        s);
    const double button = wipe_number(hud, "hud", "button_size", Range::Positive) * s;
    const double inset = wipe_number(hud, "hud", "click_inset") * s;
    const double icon = wipe_number(hud, "hud", "icon_size", Range::Positive);
    const Rect square(dock.center().x - button / 2, dock.center().y - button / 2, button, button);
    if (!(button - 2 * inset > 0)) throw LayoutError("Abyss exit click interior must lie inside its source button");
    const Rect interior = square.inset(inset);
    json exit = meta(true);
    exit["source_click_interior"] = json::array({interior.left(), interior.top(), interior.right(), interior.bottom()});
    exit["source_parent"] = "MainHudModularUI/SafeArea/_Magnet_Minimap/_DungeonExitButtonMagnet";
    exit["source_button"] = "MainHud_DungeonExitButton/Button/ClickableArea";
    exit["control_key"] = "LeaveHere";
    rows.add("abyss.wipe.exit", wipe_row(context, square, true, exit));
    json exit_icon = meta(false);
    exit_icon["source_icon"] = wipe_member(provenance, "provenance", "exit_icon");
    exit_icon["source_icon_size_ui"] = icon;
    exit_icon["absence_is_outside_proof"] = false;
    exit_icon["visibility_limits"] = wipe_member(doc, "file", "visibility_limits");
    rows.add("abyss.wipe.exit_icon", wipe_row(context, square, false, exit_icon));

    // The revive screen's title band spans every position of its text line.
    const double header_top = wipe_number(title, "title", "header_top");
    const double min_height = wipe_number(title, "title", "message_min_height");
    const double max_height = wipe_number(title, "title", "message_max_height");
    const double spacing = wipe_number(title, "title", "spacing");
    const double text_height = wipe_number(title, "title", "text_height", Range::Positive);
    const double margin = wipe_number(title, "title", "side_margin");
    const double band_top = safe.top() + (header_top + min_height + spacing) * s;
    const double band_bottom = safe.top() + (header_top + max_height + spacing + text_height) * s;
    const double band_width = safe.width() - 2 * margin * s;
    if (max_height < min_height || !(band_bottom > band_top) || !(band_width > 0)) {
        throw LayoutError("Abyss wipe title flow bounds are inconsistent");
    }
    json title_meta = meta(false);
    title_meta["expected_text"] = wipe_member(title, "title", "expected_text");
    title_meta["source_parent"] = "ReviveUI/SafeArea/Header/Text_Inability";
    title_meta["source_text_key"] = wipe_member(title, "title", "source_text_key");
    title_meta["dynamic_parent_union"] = true;
    rows.add("abyss.wipe.title",
             wipe_row(context, Rect(safe.left() + margin * s, band_top, band_width, band_bottom - band_top), false, title_meta));

    // The revive footer, covering the buttons while they slide in.
    const double footer_width = wipe_number(footer, "footer", "width", Range::Positive) * s;
    const double parent_height = wipe_number(footer, "footer", "parent_height", Range::Positive);
    const double bottom = wipe_number(footer, "footer", landscape ? "bottom_landscape" : "bottom_portrait");
    const double drop = wipe_number(footer, "footer", "animation_drop");
    const double footer_left = landscape ? safe.right() - wipe_number(footer, "footer", "landscape_right") * s - footer_width
                                         : safe.center().x - footer_width / 2;
    json footer_meta = meta(false);
    footer_meta["source_parent"] = "ReviveUI.mmml/SafeArea/box/canvas-group/flow";
    footer_meta["source_functions"] = wipe_member(footer, "footer", "source_functions");
    footer_meta["source_scale"] = s;
    footer_meta["button_height_ui"] = wipe_number(footer, "footer", "button_height", Range::Positive);
    footer_meta["flow_gap_ui"] = wipe_number(footer, "footer", "flow_gap");
    footer_meta["parent_height_ui"] = parent_height;
    footer_meta["animation_drop_ui"] = drop;
    footer_meta["footer_entrance_seconds"] = wipe_number(footer, "footer", "entrance_seconds", Range::Positive);
    footer_meta["dynamic_parent_union"] = true;
    footer_meta["entrance_animation_union"] = true;
    rows.add("abyss.wipe.footer", wipe_row(context,
                                           Rect(footer_left, safe.bottom() - (bottom + parent_height) * s, footer_width,
                                                (parent_height + drop) * s),
                                           false, footer_meta));

    // The bottom-attached leave-the-dungeon popup.
    const double popup_width = wipe_number(popup, "popup", "width", Range::Positive);
    const double popup_bottom = wipe_number(popup, "popup", "bottom");
    const double padding_x = wipe_number(popup, "popup", "padding_x");
    const double padding_bottom = wipe_number(popup, "popup", "padding_bottom");
    const double gap = wipe_number(popup, "popup", "button_gap");
    const double button_height = wipe_number(popup, "popup", "button_height", Range::Positive) * s;
    const double button_width = (popup_width - 2 * padding_x - gap) / 2 * s;
    json confirm = meta(true);
    confirm["expected_text"] = wipe_member(popup, "popup", "confirm_text");
    confirm["source_functions"] = wipe_member(popup, "popup", "source_functions");
    confirm["popup_position"] = "bottom";
    confirm["role_scope"] = "owned exact dungeon-exit question only; never a generic confirmation";
    rows.add("abyss.wipe.confirm",
             wipe_row(context,
                      Rect(safe.center().x + gap / 2 * s, safe.bottom() - (popup_bottom + padding_bottom) * s - button_height,
                           button_width, button_height),
                      true, confirm));
    json modal = meta(false);
    modal["expected_text"] = wipe_member(popup, "popup", "question_text");
    modal["expected_cancel"] = wipe_member(popup, "popup", "cancel_text");
    modal["expected_confirm"] = wipe_member(popup, "popup", "confirm_text");
    modal["source_functions"] = wipe_member(popup, "popup", "source_functions");
    modal["dynamic_parent_union"] = true;
    modal["popup_position"] = "bottom";
    modal["source_parent"] = "CommonFrame_Popup210/SafeArea/RoundRect";
    rows.add("abyss.wipe.modal", wipe_row(context,
                                          Rect(safe.center().x - popup_width * s / 2, safe.top(), popup_width * s,
                                               safe.height() - popup_bottom * s),
                                          false, modal));
    return rows;
}

}  // namespace mini_torvek
