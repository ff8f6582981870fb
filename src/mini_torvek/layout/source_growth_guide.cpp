#include "mini_torvek/layout/source_growth_guide.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/layout/geometry_rule.hpp"
#include "mini_torvek/layout/source_dungeon_geometry.hpp"

namespace mini_torvek {

using nlohmann::json;

namespace {

constexpr std::string_view GROWTH_COMPILED_SHA256 = "b7e2a9d4f1c8e5b2a9f6d3c0e7b4a1f8d5c2e9b6a3f0d7c4e1b8a5f2d9c6e3b0";
const std::vector<std::string> ROLES = {"growth.menu", "growth.contents", "growth.vanguard"};

// A member of the per-orientation object of growth_guide.weekly.
double weekly_number(const GeometryRule& weekly, const std::string& orientation, std::string_view name) {
    const json& profile = weekly.member(orientation);
    const json* v = base::find_member(profile, name);
    if (!v || !base::is_finite_number(*v)) weekly.refuse(orientation + "." + std::string(name), "a finite number");
    return v->get<double>();
}

// What the caller gave: the roles it enables, and the guide's state (each
// flag not given taken from the authored defaults, noted as an assumption).
struct GrowthInputs {
    std::set<std::string> enabled_roles;
    json state = json::object();
    Notes assumptions;
    Rect safe{0, 0, 1, 1};  // set from the inputs
};

GrowthInputs growth_inputs(const CanvasContext& context, const RuleDocuments& documents, SceneInputs& inputs) {
    if (const std::optional<json> scene = inputs.take("scene")) {
        if (*scene != "growth_guide") throw LayoutError("resolved growth_guide canvas/scene required");
    }
    GrowthInputs out;
    if (const std::optional<json> v = inputs.take("enabled_roles")) {
        const char* refusal = "only authored growth-guide roles may be enabled";
        if (!v->is_array()) throw LayoutError(refusal);
        for (const json& role : *v) {
            if (!role.is_string() || std::find(ROLES.begin(), ROLES.end(), role.get<std::string>()) == ROLES.end() ||
                !out.enabled_roles.insert(role.get<std::string>()).second) {
                throw LayoutError(refusal);
            }
        }
    }
    Notes notes;
    out.safe = take_dungeon_safe_area(context, inputs, "growth-guide safe area must lie in the physical client",
                                      "desktop client safe area has no supplied insets", notes);
    const GeometryRule defaults(documents, "growth_guide.defaults");
    for (const char* name : {"banner_enabled", "raid_visible", "abyss_visible", "vanguard_visible"}) {
        std::optional<json> v = inputs.take(name);
        if (!v) {
            v = defaults.member(name);
            if (v->is_boolean()) {
                out.assumptions.push_back(std::string("authored initial state ") + name + "=" +
                                          (v->get<bool>() ? "True" : "False") + "; not live-verified");
            }
        }
        if (!v->is_boolean()) throw LayoutError(std::string("growth-guide state must be boolean: ") + name);
        out.state[name] = *v;
    }
    out.assumptions.insert(out.assumptions.end(), notes.begin(), notes.end());
    if (!inputs.remaining().empty()) throw std::invalid_argument("unknown growth guide inputs: " + inputs.remaining().front());
    return out;
}

// One button of the guide, with the parent it must lie in and where the
// game's code places it.
struct GrowthRow {
    std::string role;
    Rect rect;
    Rect parent;
    json provenance;
};

// The guide button, centred in the side navigation's right bar.
GrowthRow menu_row(const CanvasContext& context, const RuleDocuments& documents, const GrowthInputs& in) {
    const double s = context.scale();
    const Rect& safe = in.safe;
    const GeometryRule menu(documents, "growth_guide.menu");
    const std::vector<double> menu_size = menu.numbers("button_size", 2);
    const double menu_top = std::max(menu.number("minimum_top"), in.state["banner_enabled"].get<bool>()
                                                                     ? menu.number("banner_top")
                                                                     : menu.number("normal_top")) +
                            menu.number("padding_top");
    return {"growth.menu",
            Rect(safe.right() - (menu.number("right_bar_width") + menu_size[0]) * s / 2, safe.top() + menu_top * s,
                 menu_size[0] * s, menu_size[1] * s),
            safe,
            {{"screen", "SideNavigationUI"},
             {"source_functions", {1554, 1556}},
             {"source_pc", "1554:2130-2302;1556:86-100"},
             {"source_parameter", "menu_guide"},
             {"source_parameter_index", 38}}};
}

// The first category button, Contents; the column is centred between the client top and the safe bottom.
GrowthRow contents_row(const CanvasContext& context, const RuleDocuments& documents, const GrowthInputs& in) {
    const double s = context.scale();
    const Rect& safe = in.safe;
    const Rect client = context.root_rect();
    const GeometryRule category(documents, "growth_guide.category");
    const std::vector<double> cat = category.numbers("button_size", 2);
    const json& count_value = category.member("count");
    const std::optional<std::int64_t> count = base::integer_value(count_value);
    if (!count || *count < 1) throw LayoutError("growth category count must be a positive integer");
    const double n = static_cast<double>(*count);
    Rect contents(0, 0, 1, 1);
    if (context.landscape()) {
        const double column = n * cat[1] + (n - 1) * category.number("vertical_gap");
        contents = Rect(safe.left() + category.number("landscape_left") * s,
                        client.top() + (safe.bottom() - client.top() - column * s) / 2, cat[0] * s, cat[1] * s);
    } else {
        const double row = n * cat[0] + (n - 1) * category.number("horizontal_gap");
        contents = Rect(client.center().x - row * s / 2, safe.bottom() - (category.number("portrait_height") + cat[1]) * s / 2,
                        cat[0] * s, cat[1] * s);
    }
    return {"growth.contents",
            contents,
            client,
            {{"screen", "GrowUp guide category"},
             {"source_functions", {435, 436}},
             {"source_pc", "435:45-73;436:279-416,739-909"},
             {"source_parameter", "contentsClickEvent"},
             {"contents_button_enabled", true},
             {"category_order", {"Contents", "Level", "Battle", "Living", "Attract"}}}};
}

// The weekly list without the hidden contents.
std::vector<std::string> weekly_shown(const GeometryRule& weekly, const json& state) {
    const json& order = weekly.member("order");
    if (!order.is_array()) weekly.refuse("order", "a list of item names");
    std::vector<std::string> shown;
    for (const json& item : order) {
        if (!item.is_string()) weekly.refuse("order", "a list of item names");
        const std::string name = item.get<std::string>();
        if ((name == "Raid" && !state["raid_visible"].get<bool>()) || (name == "Abyss" && !state["abyss_visible"].get<bool>()) ||
            (name == "BattlefieldAssault" && !state["vanguard_visible"].get<bool>())) {
            continue;
        }
        if (std::find(shown.begin(), shown.end(), name) != shown.end()) {
            throw LayoutError("growth weekly source order contains duplicates");
        }
        shown.push_back(name);
    }
    return shown;
}

// Vanguard's cell in the weekly grid of the orientation's panel.
GrowthRow vanguard_row(const CanvasContext& context, const GeometryRule& weekly, const std::vector<std::string>& shown,
                       const Rect& safe) {
    const double s = context.scale();
    const std::string target = weekly.text("target");
    const auto found = std::find(shown.begin(), shown.end(), target);
    if (found == shown.end()) throw LayoutError("visible Vanguard needs its authored weekly list item");
    const std::string& o = context.orientation();
    const json* columns_json = base::find_member(weekly.member(o), "columns");
    const std::optional<std::int64_t> columns_value =
        columns_json ? base::integer_value(*columns_json) : std::optional<std::int64_t>();
    if (!columns_value || *columns_value < 1) throw LayoutError("weekly column count must be positive");
    const auto k = static_cast<std::int64_t>(found - shown.begin());
    const std::int64_t row = k / *columns_value;
    const std::int64_t column = k % *columns_value;
    const std::vector<double> size = weekly.numbers("button_size", 2);
    const double gap_x = weekly_number(weekly, o, "horizontal_gap");
    const double gap_y = weekly_number(weekly, o, "vertical_gap");
    const double columns = static_cast<double>(*columns_value);
    const double panel_left =
        safe.center().x + weekly_number(weekly, o, "left_column") * s / 2 - weekly_number(weekly, o, "panel_width") * s / 2;
    const double buttons_width = columns * size[0] + (columns - 1) * gap_x;
    const double padding = weekly.number("panel_padding");
    const double left = panel_left + (padding + weekly_number(weekly, o, "daily_width") +
                                      (weekly_number(weekly, o, "weekly_width") - buttons_width) / 2 +
                                      static_cast<double>(column) * (size[0] + gap_x)) *
                                         s;
    const double top = safe.top() + (weekly.number("header_height") + weekly_number(weekly, o, "panel_top_gap") + padding +
                                     weekly_number(weekly, o, "buttons_top") + static_cast<double>(row) * (size[1] + gap_y)) *
                                        s;
    return {"growth.vanguard",
            Rect(left, top, size[0] * s, size[1] * s),
            safe,
            {{"screen", "GrowUpContentsGuideUI TOP weekly achievement"},
             {"source_functions", {60, 424, 425, 426}},
             {"source_pc", "60:12-88;424:40-196;425:8-64;426:102-318"},
             {"source_parameter", "uiData.contentsButtons[Weekly/BattlefieldAssault].onClick"},
             {"source_order_method", "GrowUpContentsGuideUIViewModelComponent.UpdateContentsButtonsUIData"},
             {"source_order_rva", "0x2F41A80"},
             {"source_weekly_values", {5, 6, 7, 8, 9, 10}},
             {"weekly_order", shown},
             {"weekly_index", k},
             {"weekly_count", shown.size()},
             {"weekly_grid_cell", {row, column}},
             {"weekly_content_submenu_clicked", false}}};
}

// The rows as the pool keeps them: visible where inside their parent,
// enabled only where also asked for.
RoleGeometries growth_rows(const std::vector<GrowthRow>& made, const GrowthInputs& in, double s) {
    RoleGeometries rows;
    for (const GrowthRow& r : made) {
        const std::optional<Rect> crop = r.rect.intersection(r.parent);
        const bool fully_visible = crop && crop->contains(r.rect);
        json meta = {{"scene", "growth_guide"},
                     {"module", "vanguard"},
                     {"candidate", true},
                     {"runtime_click_approved", false},
                     {"source_live_verified", false},
                     {"actuator", true},
                     {"coordinate_space", "physical-client"},
                     {"source_enabled", true},
                     {"fully_visible", fully_visible},
                     {"compiled_source_sha256", GROWTH_COMPILED_SHA256},
                     {"prepared_successive_screens", true},
                     {"source_state", in.state},
                     {"assumptions", in.assumptions},
                     {"scale", s},
                     {"animation", "settled source rectangles; route uses common input interval"}};
        for (const auto& [key, value] : r.provenance.items()) meta[key] = value;
        const bool enabled = fully_visible && in.enabled_roles.count(r.role) > 0;
        rows.add(r.role, DungeonGeometry(r.role, r.rect, crop, crop.has_value(), enabled, meta));
    }
    return rows;
}

}  // namespace

RoleGeometries calculate_growth_guide_geometry(const CanvasContext& context, const RuleDocuments& documents,
                                               SceneInputs inputs) {
    const GrowthInputs in = growth_inputs(context, documents, inputs);
    std::vector<GrowthRow> made;
    made.push_back(menu_row(context, documents, in));
    made.push_back(contents_row(context, documents, in));
    const GeometryRule weekly(documents, "growth_guide.weekly");
    const std::vector<std::string> shown = weekly_shown(weekly, in.state);
    if (in.state["vanguard_visible"].get<bool>()) made.push_back(vanguard_row(context, weekly, shown, in.safe));
    for (const std::string& role : in.enabled_roles) {
        if (std::none_of(made.begin(), made.end(), [&](const GrowthRow& r) { return r.role == role; })) {
            throw LayoutError("requested growth-guide role is hidden");
        }
    }
    return growth_rows(made, in, context.scale());
}

}  // namespace mini_torvek
