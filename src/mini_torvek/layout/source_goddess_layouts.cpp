#include "mini_torvek/layout/source_goddess_layouts.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/layout/geometry_rule.hpp"
#include "mini_torvek/layout/source_dungeon_geometry.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

// Fingerprints of the game's list and entry screens and of the popup source;
// provenance labels that nothing compares.
constexpr std::string_view LIST_PAYLOAD_SHA256 = "8b3e1d7c5a9f2e4b6d0c8a1f3e5d7b9c0a2e4f6b8d1c3a5e7f9b0d2c4e6a8f1b";
constexpr std::string_view ENTRY_PAYLOAD_SHA256 = "2f6a9c1e4b7d0a3c6e9f2b5d8a1c4e7b0d3f6a9c2e5b8d1f4a7c0e3b6d9f2a5c";
constexpr std::string_view POPUP_COMPILED_SHA256 = "c4a7e0b3d6f9a2c5e8b1d4f7a0c3e6b9d2f5a8c1e4b7d0a3f6c9e2b5d8a1f4c7";

constexpr std::string_view SAFE_REFUSAL = "Goddess safe_area must be an in-client physical rectangle";
constexpr std::string_view ZERO_INSET_NOTE =
    "candidate runtime SafeArea has zero client insets; serialized editor safe ratios not reused";
constexpr std::string_view FLAG_NOTE = "candidate initial route ";
constexpr std::string_view FINITE_REFUSAL = " must be finite and nonnegative";

const std::string& missing_prefix() {
    static const std::string prefix(MSG_MISSING_DUNGEON_INPUT);
    return prefix;
}

void require_goddess_module(std::string_view module) {
    if (module != MODULE_DUNGEON && module != MODULE_DEEP) {
        throw LayoutError("Goddess source scenes require normal/deep module");
    }
}

json row_metadata(std::string_view source, const Notes& notes, bool actuator = true) {
    const bool list = source.rfind("DungeonListUI", 0) == 0;
    return {{"source", source},
            {"source_payload_sha256", list ? LIST_PAYLOAD_SHA256 : ENTRY_PAYLOAD_SHA256},
            {"actuator", actuator},
            {"assumptions", notes},
            {"animation", "settled-only"},
            {"unresolved_inputs", json::array()}};
}

Rect ui_rect_at(const Rect& safe, const std::vector<double>& xywh, double s) {
    return Rect(safe.left() + xywh[0] * s, safe.top() + xywh[1] * s, xywh[2] * s, xywh[3] * s);
}

// A local rectangle (x, y, width, height in UI units) with a positive size.
std::vector<double> local_rect(const GeometryRule& rule, std::string_view member) {
    std::vector<double> r = rule.numbers(member, 4);
    if (!(r[2] > 0 && r[3] > 0)) rule.refuse(member, "x, y, width and height with a positive size");
    return r;
}

std::vector<double> positive_pair(const GeometryRule& rule, std::string_view member) {
    std::vector<double> pair = rule.numbers(member, 2);
    if (!(pair[0] > 0 && pair[1] > 0)) rule.refuse(member, "two positive numbers");
    return pair;
}

const std::vector<std::pair<std::string, double>>& chip_widths() {
    static const std::vector<std::pair<std::string, double>> widths = {
        {"normal", 75.2}, {"hard", 96.8}, {"very_hard", 145.64}};
    return widths;
}

std::string default_destination(std::string_view module) {
    return module == MODULE_DEEP ? "페카 고분 심층" : "룬다";
}

std::string stage_symbol(const RuleDocuments& documents, const std::string& destination) {
    const GeometryRule rule(documents, "dungeon.stage.symbols", missing_prefix());
    const json& symbol = rule.member(destination);
    if (!symbol.is_string() || symbol.get_ref<const std::string&>().empty()) rule.refuse(destination, "a symbol text");
    return symbol.get<std::string>();
}

// Section name -> reviewed local rectangle of the portrait layout, when the
// calibration holds an entry for this module and destination.
std::optional<std::map<std::string, std::vector<double>>> portrait_calibration(const RuleDocuments& documents,
                                                                             std::string_view module,
                                                                             const std::string& destination) {
    const GeometryRule rule(documents, "dungeon.stage.portrait_calibration", missing_prefix());
    const std::string key = std::string(module) + ":" + destination;
    if (!rule.has(key)) return std::nullopt;
    const json& sections = rule.member(key);
    if (!sections.is_object()) rule.refuse(key, "a mapping of section names to local rectangles");
    std::map<std::string, std::vector<double>> out;
    for (const auto& [section, r] : sections.items()) {
        const bool ok = r.is_array() && r.size() == 4 &&
                        std::all_of(r.begin(), r.end(), [](const json& v) { return base::is_finite_number(v); }) &&
                        r[2].get<double>() > 0 && r[3].get<double>() > 0;
        if (!ok) rule.refuse(key + "." + section, "x, y, width and height with a positive size");
        out.emplace(section, r.get<std::vector<double>>());
    }
    return out;
}

double take_height(SceneInputs& inputs, std::string_view name, double fallback) {
    return take_nonnegative(inputs, name, FINITE_REFUSAL).value_or(fallback);
}

std::vector<double> take_heights(SceneInputs& inputs, std::string_view name, std::optional<std::size_t> count,
                                 std::string_view refusal, std::string_view item) {
    const std::optional<json> given = inputs.take(name);
    if (!given) {
        if (count && *count != 0) throw LayoutError(std::string(refusal));
        return {};
    }
    if (!given->is_array() || (count && given->size() != *count)) throw LayoutError(std::string(refusal));
    std::vector<double> heights;
    for (const json& h : *given) {
        if (!is_nonnegative_number(h)) throw LayoutError(std::string(item) + std::string(FINITE_REFUSAL));
        heights.push_back(h.get<double>());
    }
    return heights;
}

double sum(const std::vector<double>& values) { return std::accumulate(values.begin(), values.end(), 0.0); }

}  // namespace

std::vector<GoddessCategoryRegion> goddess_category_regions(const CanvasContext& context, const RuleDocuments& documents,
                                                            const std::optional<Rect>& safe_given,
                                                            const std::optional<std::vector<double>>& widths_given) {
    const GeometryRule rule(documents, "dungeon.goddess.category", missing_prefix());
    const std::vector<double> widths = widths_given ? *widths_given : rule.numbers("content_widths_ui", 2);
    if (widths.size() != 2) throw LayoutError("mode_widths requires dungeon/deep content widths");
    for (double w : widths) {
        if (!std::isfinite(w) || w < 0) throw LayoutError("mode_width must be finite and nonnegative");
    }
    const std::vector<double> padding = rule.numbers("padding_ui", 2);
    const double text_min = rule.number("text_min_width_ui");
    const double outset = rule.number("help_raycast_outset_ui");
    const std::vector<double> help = rule.numbers("help_size_ui", 2);
    const std::vector<double> origin = rule.numbers("origin_ui", 2);
    const double height = rule.positive("height_ui");
    const double spacing = rule.number("spacing_ui");
    for (double w : widths) {
        if (w < padding[0] + text_min + padding[1] || !(text_min > outset)) {
            throw LayoutError("category width must contain its source minimum text and padding");
        }
    }

    const Rect safe = safe_given.value_or(context.safe_rect());
    const double s = context.scale();
    std::vector<GoddessCategoryRegion> regions;
    double left = safe.left() + origin[0] * s;
    const double top = safe.top() + origin[1] * s;
    const std::string_view modules[] = {MODULE_DUNGEON, MODULE_DEEP};
    for (std::size_t i = 0; i < 2; ++i) {
        const Rect tab(left, top, widths[i] * s, height * s);
        const double shift = static_cast<double>(i) * help[0] * s;
        const double help_start = tab.left() + (padding[0] + text_min - outset) * s;
        const double text_left = std::max(tab.left() + shift, tab.left() + padding[0] * s);
        if (!(help_start - text_left > 0)) throw LayoutError("category help layouts have no shared non-help interior");
        const Rect text(text_left, tab.top(), help_start - text_left, tab.height());
        const double help_right = tab.right() + (help[0] - padding[1] + outset) * s + shift;
        const Rect exclusion(help_start, tab.top() + (height - help[1]) * s / 2 - outset * s, help_right - help_start,
                             (help[1] + 2 * outset) * s);
        regions.push_back({std::string(modules[i]), tab, text, exclusion, std::make_shared<const json>(rule.value())});
        left = tab.right() + spacing * s;
    }
    return regions;
}

StageLayout goddess_stage_layout(const RuleDocuments& documents) {
    const GeometryRule rule(documents, "dungeon.stage.layout", missing_prefix());
    StageLayout layout;
    const std::vector<double> cell = positive_pair(rule, "cell");
    const std::vector<double> boss = positive_pair(rule, "boss_scale");
    layout.cell_width = cell[0];
    layout.cell_height = cell[1];
    layout.boss_scale_x = boss[0];
    layout.boss_scale_y = boss[1];
    layout.entry_margin = rule.number("entry_margin");
    layout.parent_width = rule.number("parent_width");
    layout.card_height = rule.number("card_height");
    layout.card_spacing = rule.number("card_spacing");
    layout.graph_center_y = rule.number("graph_center_y");
    const json& groups = rule.member("groups");
    const std::string_view group_form = "a list of groups with an integer order and integer stage types";
    if (!groups.is_array()) rule.refuse("groups", group_form);
    std::set<std::int64_t> orders;
    for (const json& group : groups) {
        const json* order = base::find_member(group, "order");
        const json* types = base::find_member(group, "stage_types");
        if (!order || !base::integer_value(*order) || !types || !types->is_array()) rule.refuse("groups", group_form);
        StageGroup g;
        g.order = *base::integer_value(*order);
        if (!orders.insert(g.order).second) rule.refuse("groups", "groups with distinct orders");
        for (const json& t : *types) {
            const auto type = base::integer_value(t);
            if (!type || *type < INT32_MIN || *type > INT32_MAX) rule.refuse("groups", group_form);
            g.stage_types.push_back(static_cast<int>(*type));
        }
        layout.groups.push_back(std::move(g));
    }
    return layout;
}

RoleGeometry scroll_wheel_recipient(const CanvasContext& context, const Rect& viewport, const Rect& safe,
                                    const json& metadata) {
    const std::optional<Rect> visible = viewport.intersection(safe);
    if (!visible) throw LayoutError("source ScrollSlot has no visible wheel recipient");
    const double s = context.scale();
    const double w = std::min(64 * s, visible->width() / 2);
    const double h = std::min(64 * s, visible->height() / 2);
    const Rect target(visible->center().x - w / 2, visible->center().y - h / 2, w, h);
    json meta = metadata;
    meta["geometry_kind"] = "source-scroll-parent-wheel-recipient";
    meta["source_parent_bounds"] = bounds_metadata(viewport);
    meta["source_scroll_speed"] = 30;
    meta["source_focusing_time"] = 0.5;
    meta["source_scrollbar_present"] = false;
    meta["wheel_quantum"] = 120;
    meta["wheel_step_ui"] = 30;
    meta["wheel_event_clamp"] = {-1, 1};
    meta["wheel_boundary_clamp"] = true;
    meta["wheel_inertia"] = false;
    meta["wheel_input_mode"] = "notches";
    meta["input_kind"] = "scroll-only";
    meta["wheel_source"] = "ScrollSlot scroll speed30 per raw wheel event, clamped to one step, no inertia";
    json notes = meta.value("assumptions", json::array());
    notes.push_back("each prepared wheel notch is delivered as a separate raw input event");
    meta["assumptions"] = std::move(notes);
    return scene_row(target, *visible, meta);
}

RoleGeometries calculate_goddess_scene(const CanvasContext& context, const RuleDocuments& documents, std::string_view scene,
                                       std::string_view module,
                                       SceneInputs& inputs) {
    require_goddess_module(module);
    if (scene == "goddess.list") return goddess_list(context, documents, module, inputs);
    if (scene == "goddess.entry") return goddess_entry(context, documents, module, inputs);
    if (scene == "goddess.warning") return goddess_warning(context, inputs);
    throw LayoutError("unsupported dungeon menu scene");
}

RoleGeometries goddess_list(const CanvasContext& context, const RuleDocuments& documents, std::string_view module,
                            SceneInputs& inputs) {
    require_goddess_module(module);
    Notes notes{"current DungeonListUI modular branch follows canvas orientation"};
    const Rect safe = take_dungeon_safe_area(context, inputs, SAFE_REFUSAL, ZERO_INSET_NOTE, notes);
    std::optional<std::vector<double>> mode_widths;
    if (const std::optional<json> given = inputs.take("mode_widths")) {
        if (!given->is_array() || given->size() != 2) throw LayoutError("mode_widths requires dungeon/deep content widths");
        mode_widths.emplace();
        for (const json& w : *given) {
            if (!is_nonnegative_number(w)) throw LayoutError("mode_width must be finite and nonnegative");
            mode_widths->push_back(w.get<double>());
        }
    }
    std::string destination;
    if (const std::optional<json> given = inputs.take("destination_name")) {
        if (!given->is_string()) throw LayoutError("destination_name must be text");
        destination = given->get<std::string>();
    }
    if (destination.empty()) destination = default_destination(module);
    const double graph_offset = take_nonnegative(inputs, "graph_scroll_offset", FINITE_REFUSAL).value_or(0);
    const double s = context.scale();
    const bool landscape = context.landscape();
    RoleGeometries rows;

    // Difficulty chips.
    const Rect selector(safe.left() + 40 * s, safe.top() + 184 * s, landscape ? 680 * s : safe.width() - 80 * s, 46 * s);
    notes.emplace_back("serialized text-content widths remain unchanged after active-child reflow");
    double chip_left = selector.left() + 4 * s;
    for (const auto& [chip, width] : chip_widths()) {
        if (module == MODULE_DEEP && chip != "hard") continue;
        json meta = row_metadata("DungeonListUI/Header/DifficultySelector", notes);
        meta["source_layout"] = "HorizontalLayoutGroup paddingLeft4 gap8";
        meta["source_slot"] = chip;
        const Rect rect(chip_left, selector.top(), width * s, 46 * s);
        rows.add("dungeon.list.difficulty." + chip, scene_row(rect, selector, meta));
        chip_left = rect.right() + 8 * s;
    }

    // Category tabs.
    const std::vector<GoddessCategoryRegion> regions = goddess_category_regions(context, documents, safe, mode_widths);
    if (!mode_widths) {
        const GeometryRule rule(documents, "dungeon.goddess.category", missing_prefix());
        notes.push_back(rule.text("content_width_basis"));
    }
    for (const GoddessCategoryRegion& region : regions) {
        json meta = row_metadata("DungeonListUI/Header/DungeonCategory/ScrollSlot/Contents", notes);
        meta["source_click_interior"] = bounds_metadata(region.text_interior);
        meta["help_exclusion_bounds"] = bounds_metadata(region.help_exclusion);
        meta["help_source_binding"] = *region.rule;
        meta["source_slot"] = region.module;
        rows.add("dungeon.list.mode." + region.module, scene_row(region.tab, safe, meta));
    }

    // Enter button and title.
    const double footer_x = landscape ? safe.center().x + 376 * s : safe.center().x;
    rows.add("dungeon.list.enter", scene_row(Rect(footer_x - 312 * s, safe.bottom() - 112 * s, 624 * s, 80 * s), safe,
                                             row_metadata("DungeonListUI/_Modular/_(Footer)/_Magnet_Button_Join", notes)));
    rows.add("dungeon.list.title", scene_row(Rect(safe.left() + 40 * s, safe.top(), safe.width() - 80 * s, 96 * s), safe,
                                             row_metadata("DungeonListUI/Header", notes, false)));

    // Stage graph of the destination.
    const std::string symbol = stage_symbol(documents, destination);
    const StageLayout layout = goddess_stage_layout(documents);
    const GeometryRule stage_rule(documents, "dungeon.stage.layout", missing_prefix());
    const std::vector<double> normal_interior = local_rect(stage_rule, "normal_interior");
    const std::vector<double> boss_interior = local_rect(stage_rule, "boss_interior");
    const std::string interior_basis = stage_rule.text("interior_basis");
    const std::vector<StageCell> cells = stage_cells(symbol, layout);

    std::optional<Rect> viewport;
    Point origin;
    std::optional<std::map<std::string, std::vector<double>>> calibration;
    if (landscape) {
        const double top = safe.top() + 270 * s;
        viewport = Rect(safe.left() + 20 * s, top, 720 * s, safe.bottom() - top);
        origin = {viewport->left(), viewport->top()};
    } else {
        viewport = Rect(safe.center().x - 360 * s, safe.top() + 184 * s, 720 * s, safe.height() - 294 * s);
        origin = {viewport->left(), viewport->top() + 500 * s};
        calibration = portrait_calibration(documents, module, destination);
        if (calibration) {
            for (const auto& entry : *calibration) {
                const std::string& section = entry.first;
                const bool known = std::any_of(cells.begin(), cells.end(),
                                               [&](const StageCell& c) { return c.section == section; });
                if (!known) throw LayoutError(missing_prefix() + section);
            }
        }
    }
    const std::optional<Rect> clip = viewport->intersection(safe);
    if (!clip) return rows;

    notes.emplace_back("candidate initial graph focus has zero scroll unless explicitly supplied");
    if (graph_offset != 0) notes.emplace_back("nonzero graph offset follows delivered prepared wheel events, not a live position read");
    notes.push_back(interior_basis);
    rows.add("dungeon.list.scroll",
             scroll_wheel_recipient(context, *viewport, safe,
                                    row_metadata("DungeonListUI/_Modular/_Magnet_List + ScrollSlot/VerticalLayoutRule", notes)));
    for (const StageCell& cell : cells) {
        const std::vector<double>& interior = cell.node.stage_type == STAGE_BOSS ? boss_interior : normal_interior;
        std::vector<double> local = {cell.rect.left() + interior[0], cell.rect.top() + interior[1], interior[2], interior[3]};
        bool calibrated = false;
        if (calibration) {
            if (const auto it = calibration->find(cell.section); it != calibration->end()) {
                local = it->second;
                calibrated = true;
            }
        }
        json meta = row_metadata("DungeonListUI/_Modular/_Magnet_List + ScrollSlot/VerticalLayoutRule", notes);
        meta["geometry_kind"] = "source-native-topology-calibrated-interior";
        meta["calibration_basis"] = calibrated ? "reviewed-portrait-pc70-1916x2041" : "reviewed-common-cell-local-interior";
        meta["local_ui_rect"] = local;
        meta["source_parent_bounds"] = bounds_metadata(*viewport);
        meta["native_cell_ui_rect"] = rect_metadata(cell.rect);
        meta["native_node"] = cell.node.record();
        meta["native_group_symbol"] = symbol;
        meta["destination_name"] = destination;
        meta["graph_scroll_offset_ui"] = graph_offset;
        meta["section"] = cell.section;
        meta["unresolved_inputs"] = json::array({"native proxy hitbox not recovered; input uses reviewed click-interior calibration"});
        const Rect rect(origin.x + local[0] * s, origin.y + local[1] * s - graph_offset * s, local[2] * s, local[3] * s);
        rows.add("dungeon.list.section." + cell.section, scene_row(rect, *clip, meta));
    }
    return rows;
}

RoleGeometries goddess_entry(const CanvasContext& context, const RuleDocuments& documents, std::string_view module,
                             SceneInputs& inputs) {
    require_goddess_module(module);
    Notes notes{"current GoddessDungeonEntryUI modular branch follows canvas orientation"};
    const Rect safe = take_dungeon_safe_area(context, inputs, SAFE_REFUSAL, ZERO_INSET_NOTE, notes);
    const std::optional<double> given_offset = take_nonnegative(inputs, "mission_scroll_offset", FINITE_REFUSAL);
    const double mission_offset = given_offset.value_or(0);
    if (!given_offset) {
        notes.emplace_back("candidate initial mission scroll offset=0");
    } else if (mission_offset != 0) {
        notes.emplace_back("nonzero mission offset follows delivered prepared wheel events, not a live position read");
    }
    std::size_t mission_index = 0;
    if (const std::optional<json> given = inputs.take("mission_index")) {
        if (!base::is_nonnegative_integer(*given)) throw LayoutError("mission_index must be a nonnegative integer");
        mission_index = given->get<std::size_t>();
    }
    const std::vector<double> preceding =
        take_heights(inputs, "preceding_mission_heights", mission_index,
                     "every preceding mission requires its explicit current UI-unit height", "preceding mission height");
    const std::optional<double> given_description = take_nonnegative(inputs, "mission_description_height", FINITE_REFUSAL);
    if (!given_description) {
        notes.emplace_back("standard SingleDungeon goal row: top8+line24; nonstandard mission content requires explicit height");
    }
    const double description = given_description.value_or(32);
    const bool party_search = take_flag(inputs, "party_search_visible", true, notes, FLAG_NOTE);
    const bool entry = take_flag(inputs, "entry_visible", true, notes, FLAG_NOTE);
    const bool matching = take_flag(inputs, "matching_visible", true, notes, FLAG_NOTE);
    const bool rewards = take_flag(inputs, "mission_rewards_present", true, notes, FLAG_NOTE);
    const double s = context.scale();
    const bool landscape = context.landscape();
    const double footer_x = landscape ? safe.center().x + 376 * s : safe.center().x;
    RoleGeometries rows;

    // Back button from the reviewed rule.
    const GeometryRule back(documents, "dungeon.goddess.entry_back", missing_prefix());
    {
        const std::vector<double> r = local_rect(back, "rect_ui");
        json meta = row_metadata(back.text("source"), notes);
        meta["source_binding"] = back.value();
        meta["recovery_only"] = true;
        rows.add("dungeon.entry.back", scene_row(ui_rect_at(safe, r, s), safe, meta));
    }

    // Footer.
    const Rect group(footer_x - 312 * s, safe.bottom() - 112 * s, 624 * s, 80 * s);
    if (party_search) {
        rows.add("dungeon.entry.party_search",
                 scene_row(Rect(group.left(), group.top(), (entry ? 240 : 624) * s, group.height()), safe,
                           row_metadata("GoddessDungeonEntryUI/Footer/BottomInfoArea/Button_PartySearch", notes)));
    }
    if (entry) {
        const Rect confirm = party_search ? Rect(group.left() + 256 * s, group.top(), 368 * s, group.height()) : group;
        rows.add("dungeon.entry.confirm",
                 scene_row(confirm, safe,
                           row_metadata("GoddessDungeonEntryUI/Footer/BottomInfoArea/GoddessEntryButton/ButtonBase_CTAWithPrice",
                                        notes)));
    }

    // Matching toggle on the Colleague row.
    if (matching) {
        std::optional<Rect> colleague;
        Rect clip = safe;
        json binding = nullptr;
        if (landscape) {
            colleague = Rect(footer_x - 396 * s, safe.bottom() - 416 * s, 792 * s, 56 * s);
        } else {
            const GeometryRule rule(documents, "dungeon.goddess.portrait_colleague", missing_prefix());
            const std::vector<double> position = rule.numbers("anchored_position_ui", 2);
            const std::vector<double> size = positive_pair(rule, "size_ui");
            const std::vector<double> pivot = rule.numbers("pivot", 2);
            if (pivot[0] < 0 || pivot[0] > 1 || pivot[1] < 0 || pivot[1] > 1) rule.refuse("pivot", "two fractions in [0, 1]");
            const double content_top = rule.number("content_top_ui");
            colleague = Rect(safe.center().x + (position[0] - size[0] * pivot[0]) * s,
                             safe.top() + (content_top - position[1] - size[1] * (1 - pivot[1]) - mission_offset) * s,
                             size[0] * s, size[1] * s);
            const Rect strip(safe.center().x - 360 * s, safe.top() + 160 * s, 720 * s, safe.height() - 280 * s);
            clip = strip.intersection(safe).value_or(safe);
            binding = rule.value();
            notes.emplace_back("Portrait Colleague resolves ModularPlate TargetMagnetId through VerticalLayout activation, not prefab m_IsActive");
            if (mission_offset != 0) {
                notes.emplace_back("nonzero matching offset follows delivered prepared wheel events, not a live position read");
            }
        }
        const Rect toggle(colleague->right() - 78 * s, colleague->center().y - 16 * s, 58 * s, 32 * s);
        json meta = row_metadata("GoddessDungeonEntryUI/ListExternalItems/Colleague/Toggle_AllowSerendipity/Content/BG", notes);
        meta["active_layout_binding"] = binding;
        rows.add("dungeon.entry.match", scene_row(toggle, clip, meta));
        json label = row_metadata("GoddessDungeonEntryUI/ListExternalItems/Colleague/Toggle_AllowSerendipity", notes, false);
        label["assumptions_detail"] = "candidate caption search width240; content width driven";
        rows.add("dungeon.entry.match.label",
                 scene_row(Rect(toggle.left() - 240 * s, toggle.top(), 240 * s, 32 * s), clip, label));
    }

    // Mission list.
    const Rect viewport = landscape ? Rect(safe.left(), safe.top() + 100 * s, 760 * s, safe.height() - 100 * s)
                                    : Rect(safe.center().x - 360 * s, safe.top() + 160 * s, 720 * s, safe.height() - 280 * s);
    const double top_padding = landscape ? 20 : (rewards ? 624 : 398);
    const Rect card(viewport.center().x - 340 * s,
                    viewport.top() + (top_padding + sum(preceding) + 8 * static_cast<double>(mission_index) - mission_offset) * s,
                    680 * s, (180 + description + 110) * s);
    const Rect accept(card.right() - 32 * s - 168 * s, card.bottom() - 98 * s, 168 * s, 64 * s);
    const std::optional<Rect> clip = viewport.intersection(safe);
    if (!clip) return rows;

    rows.add("dungeon.entry.scroll",
             scroll_wheel_recipient(context, viewport, safe,
                                    row_metadata("GoddessDungeonEntryUI/_Modular/_Magnet_ListScroll/ScrollSlot", notes)));
    {
        json meta = row_metadata("GoddessDungeonEntryUI/ListScroll/MissionItem(Templet)/Contents/BottomArea/Button_Accept", notes);
        meta["mission_index"] = mission_index;
        meta["mission_description_height_ui"] = description;
        meta["source_minimum_heights"] = {80, 110};
        meta["source_padding"] = {24, 8};
        meta["unresolved_inputs"] = json::array({"actual dynamic description/submission heights"});
        rows.add("dungeon.mission.accept", scene_row(accept, *clip, meta));
        json card_meta = row_metadata("GoddessDungeonEntryUI/ListScroll/MissionItem(Templet)", notes, false);
        card_meta["mission_index"] = mission_index;
        rows.add("dungeon.entry.mission", scene_row(card, *clip, card_meta));
    }
    if (module != MODULE_DUNGEON) return rows;

    const double sub_description = take_height(inputs, "double_loot_description_height", 32);
    const double sub_info = take_height(inputs, "double_loot_info_height", 50);
    const std::vector<double> preceding_sub =
        take_heights(inputs, "preceding_double_loot_heights", std::nullopt,
                     "preceding_double_loot_heights must contain UI-unit heights", "preceding sub-mission height");
    const Rect sub(card.left() + 24 * s,
                   card.bottom() - 24 * s + 20 * s + (sum(preceding_sub) + 8 * static_cast<double>(preceding_sub.size())) * s,
                   632 * s, (48 + sub_info + 32 + sub_description + 100) * s);
    const Rect sub_accept(sub.right() - 24 * s - 168 * s, sub.bottom() - 88 * s, 168 * s, 64 * s);
    json meta = row_metadata(
        "GoddessDungeonEntryUI/ListScroll/MissionItem(Templet)/SubMissions/GoddessEntryMissionListSubMissionItem/BottomArea/"
        "Button_Accept/ClickableArea",
        notes);
    meta["geometry_kind"] = "source-submission-accept-button";
    meta["source_parent_bounds"] = bounds_metadata(sub);
    meta["sub_description_height_ui"] = sub_description;
    meta["sub_info_height_ui"] = sub_info;
    meta["preceding_submission_heights_ui"] = preceding_sub;
    meta["runtime_binding"] = "standard first double-loot sub-item; the server's mission selection stays runtime state";
    meta["unresolved_inputs"] = json::array({"server-selected mission membership and retained scroll"});
    meta["source_asset_objects"] = json::array({"GoddessEntryMissionListSubMissionItem", "SubMissions/BottomArea/Button_Accept"});
    meta["source_native_routines"] = json::array({"GoddessEntryMissionListSubMissionItem.SetData", "GoddessEntryMissionItem.RefreshSubMissions"});
    rows.add("dungeon.entry.double_loot", scene_row(sub_accept, *clip, meta));
    return rows;
}

RoleGeometries goddess_warning(const CanvasContext& context, SceneInputs& inputs) {
    Notes notes;
    const Rect safe = take_dungeon_safe_area(context, inputs, SAFE_REFUSAL, ZERO_INSET_NOTE, notes);
    notes.emplace_back("candidate free-entry warning uses CommonPopup_CancelConfirm202 with bottom-attached CommonFrame_Popup210");
    notes.emplace_back("two buttons Cancel/Confirm, no third confirm-left button; default centered width640");
    const double s = context.scale();
    json meta = row_metadata("MMML/CommonPopup_CancelConfirm202 -> CommonFrame_Popup210", notes);
    meta["source_functions"] = {202, 210};
    meta["source_payload_sha256"] = nullptr;
    meta["compiled_source_sha256"] = POPUP_COMPILED_SHA256;
    meta["geometry_kind"] = "source-popup-candidate-binding";
    meta["checkboxes_modified"] = false;
    RoleGeometries rows;
    rows.add("dungeon.entry.free_warning",
             scene_row(Rect(safe.center().x + 4 * s, safe.bottom() - 162 * s, 274 * s, 80 * s), safe, meta));
    return rows;
}

}  // namespace mini_torvek
