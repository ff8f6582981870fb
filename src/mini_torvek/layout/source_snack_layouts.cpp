#include "mini_torvek/layout/source_snack_layouts.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/rule_file_cache.hpp"
#include "mini_torvek/layout/rule_members.hpp"
#include "mini_torvek/layout/source_grid_layout.hpp"
#include "mini_torvek/layout/source_list_layouts.hpp"
#include "mini_torvek/layout/source_popup_layouts.hpp"

namespace mini_torvek {

using nlohmann::json;

namespace {

constexpr std::size_t MAX_SNACK_RULE_BYTES = 256u * 1024u;
constexpr std::string_view SNACK_FILE = "snack layout file";
// Keys that may hold something other than a number.
constexpr std::string_view TEXT_KEYS[] = {"revision", "provenance", "prefab_export_sha256", "detail_ocr"};


// Wheel deltas of `notches` towards `direction` (+1 top, -1 bottom), at most 5 notches per delta.
void append_chunks(json& deltas, std::int64_t notches, int direction) {
    for (std::int64_t left = notches; left > 0; left -= 5) deltas.push_back(120 * std::min<std::int64_t>(5, left) * direction);
}

}  // namespace

RoleGeometries snack_geometry(const CanvasContext& context, const RuleDocuments& documents, std::string_view scene) {
    const auto file = documents.ui_rule_file("snack", "source-snack-layouts.json", MAX_SNACK_RULE_BYTES, SNACK_FILE);
    const json& doc = file->json();
    const json* revision = base::find_member(doc, "revision");
    if (!revision || !revision->is_string()) throw LayoutError("snack rule revision required");
    for (const auto& [key, value] : doc.items()) {
        if (std::find(std::begin(TEXT_KEYS), std::end(TEXT_KEYS), key) != std::end(TEXT_KEYS)) continue;
        if (!base::is_finite_number(value)) throw LayoutError("invalid snack layout constant: " + key);
    }
    const RuleMembers rules(doc, std::string(SNACK_FILE));
    const json& food_value = rules.at("food_index");
    const json& count_value = rules.at("skill_category_count");
    const std::optional<std::int64_t> food = base::integer_value(food_value);
    const std::optional<std::int64_t> count = base::integer_value(count_value);
    if (!food || !count || *food < 0 || *food >= *count || *count > 64) {
        throw LayoutError("current integer snack category order required");
    }
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    const Point c = safe.center();
    const bool landscape = context.landscape();
    const json assumptions = {rules.at("provenance"), "selected food category / initial scroll0",
                              "portrait uses common panel child local calibration"};
    const json common = {{"scene", scene},
                         {"revision", *revision},
                         {"rule_sha256", file->sha256},
                         {"source", "CraftUI/SafeArea and Panel/SafeArea/_Modular/_Magnet_PanelArea"},
                         {"source_prefab_sha256", rules.at("prefab_export_sha256")},
                         {"candidate_assumptions", assumptions},
                         {"coordinate_space", "physical-client"},
                         {"runtime_click_approved", false}};
    RoleGeometries rows;
    // Visible when wholly inside the safe rectangle; enabled is the actuator flag alone.
    const auto add = [&](const std::string& role, const Rect& rect, bool actuator, const json& extra,
                         std::optional<bool> visible = std::nullopt) {
        json meta = common;
        meta["actuator"] = actuator;
        meta["observation_only"] = !actuator;
        for (const auto& [key, value] : extra.items()) meta[key] = value;
        const bool shown = visible.value_or(safe.contains(rect));
        rows.add(role, RoleGeometry(rect, rect.intersection(safe), shown, visible ? *visible && actuator : actuator, meta));
    };

    if (scene == "snack.menu") {
        const MainTabBar bar = main_tab_rects(crafting_parent(safe, s, landscape, true), s, landscape, 4);
        add("snack.tab", bar.buttons.at(2), true,
            {{"source_functions", {937, 212, 166}},
             {"source_tab", "SkillCrafting"},
             {"shrink_scale", bar.ratio},
             {"candidate_assumptions", json::array()},
             {"geometry_kind", "source-main-tab"}});
        return rows;
    }
    if (scene == "snack.list") {
        const ListCardLayout first = skill_crafting_card(context, *food, *count, landscape, 0);
        const auto columns = static_cast<double>(first.columns);
        const double card_rows = std::ceil(static_cast<double>(*count + first.filler_count) / columns);
        const Rect parent = first.parent_rect;
        const double largest = std::max(0.0, (card_rows * 514 + 40) * s - parent.height());
        const double step = 30 * s;
        const double seek =
            std::min(largest, std::ceil(std::max(0.0, first.rect.bottom() - parent.bottom() + 20 * s) / step) * step);
        const auto reset_notches = largest > 0 ? static_cast<std::int64_t>(std::ceil(largest / step)) + 1 : 0;
        const auto seek_notches = static_cast<std::int64_t>(std::ceil(seek / step));
        json deltas = json::array();
        append_chunks(deltas, reset_notches, 1);
        append_chunks(deltas, seek_notches, -1);
        const ListCardLayout card = skill_crafting_card(context, *food, *count, landscape, seek);
        add("snack.food.scroll", parent, true,
            {{"source", "CraftingUI_SkillCrafting935 vscroll"},
             {"source_functions", {935}},
             {"wheel_deltas", deltas},
             {"scroll_y", seek},
             {"maximum_scroll_y", largest},
             {"candidate_assumptions", {"current seven source categories; native wheel30 UI units"}}});
        json food_meta = *card.metadata;
        food_meta["source"] = "CraftingUI937 -> CraftingUI_SkillCrafting935 -> SkillCraftingSlot936";
        food_meta["source_rect"] = bounds_metadata(card.rect);
        food_meta["source_category_id"] = 1238785436;
        food_meta["candidate_assumptions"] = {"current source category order; prepared reset/seek scroll"};
        food_meta["geometry_kind"] = "source-wrapped-skill-card";
        add("snack.food", card.visible_rect.value_or(card.rect), true, food_meta, card.valid);

        const double category_left = safe.left() + (landscape ? 618 : 24) * s;
        add("snack.category.all", Rect(category_left + 66 * s, safe.top() + 104 * s, 80 * s, 46 * s), true,
            {{"source_functions", {927, 215, 169}},
             {"source", "CraftingUI_SkillCrafting935 -> CategoryFilter -> CATEGORY_MAIN_ALL"},
             {"candidate_assumptions", json::array()},
             {"category_filter", "CATEGORY_MAIN_ALL/CATEGORY_SUB_ALL"}});
        const double recipe_left = landscape ? safe.left() + 618 * s : c.x - 340 * s;
        const double extra = landscape ? 0 : 336;
        add("snack.recipe", Rect(recipe_left, safe.top() + (378 + extra) * s, 164 * s, 168 * s), true,
            {{"source", "CraftingUI_SkillCrafting935 -> RecipeTable -> RecipeGroup -> RecipeSlot"},
             {"source_functions", {927, 938, 940}},
             {"geometry_kind", "source-recipe-common-interior"},
             {"header_height_range_ui", {38, 102}},
             {"portrait_extra_ui", extra},
             {"candidate_assumptions", {"food initial first table/group/recipe; scroll0"}},
             {"source_prefab_sha256", nullptr}});
        return rows;
    }
    if (scene == "snack.detail") {
        const double panel_width = rules.number("panel_width");
        const double panel_left =
            landscape ? safe.right() - (panel_width + rules.number("panel_right")) * s : c.x - panel_width * s / 2;
        const Rect count_field(panel_left + 206 * s, safe.bottom() - 260 * s, 308 * s, 48 * s);
        const Rect footer(panel_left + 48 * s, safe.bottom() - 112 * s, 624 * s, 80 * s);
        const Rect craft = grid_cell(footer, {56, 16, "2fr", 16, "3fr"}, {"1fr"}, 5, 1, s);
        const Rect blur(panel_left + 696 * s - 8 * s, count_field.center().y - 8 * s, 16 * s, 16 * s);
        const json control = {{"source", "CraftingPanelUI918 -> CommonFrame_BottomSheet213 / CommonSpinner227"},
                              {"source_functions", {918, 213, 227}},
                              {"geometry_kind", "source-snack-panel-control"},
                              {"candidate_assumptions", {"traveler recipe; quantity visible; rate one line; settled scroll0; keyboard0"}},
                              {"source_prefab_sha256", nullptr},
                              {"panel_right_ui", rules.number("panel_right")}};
        add("snack.count", count_field, true, control);
        add("snack.craft", craft, true, control);
        json blur_meta = control;
        blur_meta["not_a_client_button"] = true;
        add("snack.blur", blur, true, blur_meta);

        const SnackBands bands = snack_observation(context, documents);
        json band_meta = *bands.metadata;
        band_meta["candidate_assumptions"] = json::array();
        band_meta["geometry_kind"] = "source-text-parent-observation";
        band_meta["source_prefab_sha256"] = nullptr;
        add("snack.ocr.title", bands.title, false, band_meta);
        add("snack.ocr.materials", bands.materials, false, band_meta);
        const json lower = {{"source", "CraftingPanelUI918 lower controls"},
                            {"source_functions", {918, 213, 227}},
                            {"candidate_assumptions", {"settled traveler recipe lower controls"}}};
        add("snack.ocr.count", count_field, false, lower);
        add("snack.ocr.button", craft, false, lower);
        return rows;
    }
    if (scene == "snack.result") {
        const double width = rules.number("result_width") * s;
        const double height = rules.number("result_height") * s;
        add("snack.result.confirm",
            Rect(c.x - width / 2, safe.bottom() - rules.number("result_bottom") * s - height, width, height), true, json::object());
        add("snack.ocr.result.title", Rect(c.x - 210 * s, safe.top() + 160 * s, 420 * s, 130 * s), false, json::object());
        add("snack.ocr.result.item", Rect(c.x - 160 * s, c.y + 15 * s, 320 * s, 200 * s), false, json::object());
        return rows;
    }
    throw LayoutError("unknown snack scene: " + std::string(scene));
}

}  // namespace mini_torvek
