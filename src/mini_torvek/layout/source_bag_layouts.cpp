#include "mini_torvek/layout/source_bag_layouts.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/rule_file_cache.hpp"
#include "mini_torvek/layout/rule_members.hpp"

namespace mini_torvek {

using nlohmann::json;

namespace {

constexpr std::size_t MAX_BAG_RULE_BYTES = 1024u * 1024u;
constexpr std::string_view BAG_FILE = "bag layout file";
constexpr std::string_view DETAIL_PREFAB = "7c2e9a4f1b8d3e6a0c5f2b9d";


std::shared_ptr<const JsonRuleFile> bag_rules(const RuleDocuments& documents) {
    return documents.ui_rule_file("bag", "bag-cleanup-geometry.json", MAX_BAG_RULE_BYTES, BAG_FILE);
}

double scroll_number(const json* v, std::string_view item, bool positive) {
    if (!v || !base::is_finite_number(*v) || !(positive ? v->get<double>() > 0 : v->get<double>() >= 0)) {
        throw LayoutError("invalid bag category scroll " + std::string(item));
    }
    return v->get<double>();
}

std::vector<std::u32string> code_points_of(const json& labels, const RuleMembers& where, std::string_view key) {
    if (!labels.is_array()) where.fault(key, "must be a list of texts");
    std::vector<std::u32string> out;
    for (const json& label : labels) {
        if (!label.is_string()) where.fault(key, "must be a list of texts");
        std::u32string cps;
        const std::string text = label.get<std::string>();
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        for (std::size_t i = 0; i < text.size();) {
            char32_t cp = 0;
            const std::size_t n = base::decode_utf8(p + i, p + text.size(), cp);
            if (n == 0) where.fault(key, "must be UTF-8 texts");
            cps.push_back(cp);
            i += n;
        }
        out.push_back(std::move(cps));
    }
    return out;
}

}  // namespace

std::pair<Rect, json> category_scroll_reset(const Rect& viewport, const std::vector<double>& widths_ui, double gap_ui,
                                            double scale, const json& rule) {
    if (!(viewport.width() > 0) || !(viewport.height() > 0)) throw LayoutError("bag category scroll viewport required");
    const json scale_value = scale;
    const json gap_value = gap_ui;
    scroll_number(&scale_value, "scale", true);
    scroll_number(&gap_value, "gap", false);
    if (widths_ui.empty()) throw LayoutError("bag category ordered widths required");
    for (double w : widths_ui) {
        const json width = w;
        scroll_number(&width, "category width", true);
    }
    const double speed = scroll_number(base::find_member(rule, "scroll_speed"), "speed", true);
    const json* quantum = base::find_member(rule, "wheel_quantum");
    const json* direction = base::find_member(rule, "direction_constraint");
    const json* clamp = base::find_member(rule, "raw_event_clamp");
    const auto is_integer = [](const json* v, std::int64_t value) {
        return v && base::integer_value(*v) == value;
    };
    const bool clamp_ok = clamp && clamp->is_array() && clamp->size() == 2 && base::is_finite_number((*clamp)[0]) &&
                          base::is_finite_number((*clamp)[1]) && (*clamp)[0].get<double>() == -1 &&
                          (*clamp)[1].get<double>() == 1;
    const bool direction_ok = direction && base::is_finite_number(*direction) && direction->get<double>() == 2;
    if (!is_integer(quantum, 120) || !direction_ok || !clamp_ok) {
        throw LayoutError("bag category horizontal source wheel contract required");
    }

    double content = gap_ui * static_cast<double>(widths_ui.size() - 1);
    for (double w : widths_ui) content += w;
    const double viewport_ui = viewport.width() / scale;
    const double largest = std::max(0.0, content - viewport_ui);
    const auto notches = static_cast<std::int64_t>(std::ceil(largest / speed));
    json steps = json::array();
    if (notches > 0) steps.push_back({{"delta", 120 * notches}, {"notches", notches}, {"direction", "left"}});
    const auto member = [&](const char* key) {
        const json* v = base::find_member(rule, key);
        return v ? *v : json();
    };
    json plan = {{"geometry_kind", "source-scroll-parent-wheel-recipient"},
                 {"input_kind", "scroll-only"},
                 {"source_parent_bounds", bounds_metadata(viewport)},
                 {"source_scroll_slot", member("source_scroll_slot")},
                 {"source_layout_rule", member("source_layout_rule")},
                 {"wheel_source", member("wheel_source")},
                 {"content_width_ui", content},
                 {"viewport_width_ui", viewport_ui},
                 {"max_scroll_x", largest * scale},
                 {"max_scroll_x_ui", largest},
                 {"target_scroll_x", 0.0},
                 {"reset_boundary", "left"},
                 {"category_label_widths", widths_ui},
                 {"wheel_quantum", 120},
                 {"wheel_step_ui", speed},
                 {"source_scroll_speed", speed},
                 {"wheel_event_clamp", {-1, 1}},
                 {"wheel_boundary_clamp", true},
                 {"wheel_inertia", false},
                 {"wheel_input_mode", "notches"},
                 {"scroll_steps", steps}};
    const Rect recipient(viewport.left() + viewport.width() / 4, viewport.top() + viewport.height() / 4, viewport.width() / 2,
                         viewport.height() / 2);
    return {recipient, std::move(plan)};
}

std::vector<std::vector<std::string>> bag_detail_layouts(const RuleDocuments& documents) {
    const auto file = bag_rules(documents);
    const RuleMembers detail = RuleMembers(file->json(), std::string(BAG_FILE)).section("detail");
    const json& layouts = detail.at("layouts");
    std::vector<std::vector<std::string>> out;
    const auto bad = [&] { detail.fault("layouts", "must be a list of lists of button types"); };
    if (!layouts.is_array()) bad();
    for (const json& layout : layouts) {
        if (!layout.is_array()) bad();
        std::vector<std::string> order;
        for (const json& type : layout) {
            if (!type.is_string()) bad();
            order.push_back(type.get<std::string>());
        }
        out.push_back(std::move(order));
    }
    return out;
}

namespace {

// What every bag scene places its rows with: the rule file, the canvas's
// scale, safe rectangle and orientation, the metadata every row carries
// and the rows placed so far.
struct BagCanvas {
    const CanvasContext& context;
    const RuleMembers& rules;
    double s;
    Rect safe;
    Point c;
    bool landscape;
    json common;
    RoleGeometries rows;

    // Visible only when wholly inside the safe rectangle; the crop is the row's own rectangle unless given.
    void add(const std::string& role, const Rect& rect, bool actuator, const json& extra = json::object(),
             const std::optional<Rect>& crop = std::nullopt) {
        json meta = common;
        meta["actuator"] = actuator;
        meta["observation_only"] = !actuator;
        for (const auto& [key, value] : extra.items()) meta[key] = value;
        const bool inside = safe.contains(rect);
        rows.add(role, RoleGeometry(rect, crop.value_or(rect).intersection(safe), inside, actuator && inside, meta));
    }
};

// The cleanup panel: its width in layout units and its top left corner on
// the canvas; `local` places a rectangle given in the panel's own units.
struct BagPanel {
    double s;
    double width;
    double left;
    double top;
    Rect local(double x, double y, double w, double h) const { return Rect(left + x * s, top + y * s, w * s, h * s); }
};

BagPanel cleanup_panel(const BagCanvas& canvas) {
    const RuleMembers panel = canvas.rules.section("panel");
    const double s = canvas.s;
    const double width = panel.number("width");
    const double left = canvas.landscape ? canvas.safe.right() - (panel.number("right") + width) * s : canvas.c.x - width * s / 2;
    const double top =
        canvas.safe.top() + (canvas.landscape ? panel.number("landscape_top") : panel.number("portrait_top")) * s;
    return {s, width, left, top};
}

// The HUD's bag button, the items tab and the search button.
void cleanup_entries(BagCanvas& canvas, const BagPanel& panel) {
    const RuleMembers& rules = canvas.rules;
    const double s = canvas.s;
    const Rect& safe = canvas.safe;
    const bool landscape = canvas.landscape;
    const RuleMembers hud = rules.section("hud");
    const double size = hud.number("size") * s;
    const double hud_right = (landscape ? hud.number("landscape_right") : hud.number("portrait_right")) * s;
    const double hud_bottom = (landscape ? hud.number("landscape_bottom") : hud.number("portrait_bottom")) * s;
    canvas.add("bag.open", Rect(safe.right() - hud_right - size, safe.bottom() - hud_bottom - size, size, size), true);

    const RuleMembers tabs = rules.section("main_tabs");
    const double tab_width = tabs.number("width") * s;
    const double tab_height = tabs.number("height") * s;
    canvas.add("bag.items",
               Rect(panel.left + panel.width * s / 2 - tab_width / 2, safe.bottom() - tabs.number("bottom") * s - tab_height,
                    tab_width, tab_height),
               true);

    const RuleMembers header = rules.section("header");
    const double header_left = header.number("left");
    const double header_top = header.number("top");
    const double header_height = header.number("height");
    const double search = header.number("search_width");
    canvas.add("bag.search", panel.local(header_left, header_top + (header_height - search) / 2, search, search), true);
}

// The category row beside the search button: its scroll reset and the
// materials tab. Tab widths: every character counts as one Hangul advance.
void cleanup_categories(BagCanvas& canvas, const BagPanel& panel) {
    const RuleMembers& rules = canvas.rules;
    const RuleMembers header = rules.section("header");
    const double header_left = header.number("left");
    const double header_top = header.number("top");
    const double header_height = header.number("height");
    const double search = header.number("search_width");
    const double header_gap = header.number("gap");
    const RuleMembers categories = rules.section("categories");
    const std::vector<std::u32string> labels = code_points_of(categories.at("labels"), categories, "labels");
    const json& dropdowns = categories.at("dropdown_indexes");
    if (!dropdowns.is_array()) categories.fault("dropdown_indexes", "must be a list of indexes");
    std::vector<double> widths;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        double w = std::max(categories.number("min_text_width"), static_cast<double>(labels[i].size()) *
                                                                      categories.number("hangul_advance") *
                                                                      categories.number("font_size") /
                                                                      categories.number("units_per_em")) +
                   categories.number("padding");
        if (std::any_of(dropdowns.begin(), dropdowns.end(), [&](const json& d) { return base::integer_value(d) == static_cast<std::int64_t>(i); })) {
            w += categories.number("dropdown_extra");
        }
        widths.push_back(w);
    }
    const double row_start = header_left + search + header_gap;
    const double row_width = panel.width - 2 * header_left - search - header.number("sort_width") - 2 * header_gap;
    const double category_gap = categories.number("gap");
    const auto [recipient, plan] = category_scroll_reset(panel.local(row_start, header_top, row_width, header_height), widths,
                                                         category_gap, canvas.s, rules.at("category_scroll"));
    canvas.add("bag.categories.reset", recipient, true, plan);

    const std::optional<std::int64_t> material = base::integer_value(categories.at("material_index"));
    if (!material || *material < 0 || static_cast<std::size_t>(*material) >= widths.size()) {
        categories.fault("material_index", "must index the labels");
    }
    const auto m = static_cast<std::size_t>(*material);
    double material_x = row_start + static_cast<double>(m) * category_gap;
    for (std::size_t i = 0; i < m; ++i) material_x += widths[i];
    const double category_height = categories.number("height");
    canvas.add("bag.materials",
               panel.local(material_x, header_top + (header_height - category_height) / 2, widths[m], category_height), true,
               {{"category_id", "Item_Ingredient"}, {"initial_category", "Item_All"}, {"category_label_widths", widths}});
}

// The close button and the header strip above the panel.
void cleanup_close(BagCanvas& canvas) {
    const double s = canvas.s;
    const Rect& safe = canvas.safe;
    const RuleMembers close = canvas.rules.section("close");
    const double close_size = close.number("size") * s;
    canvas.add("bag.close",
               Rect(safe.right() - close.number("right") * s - close_size, safe.top() + close.number("top") * s, close_size,
                    close_size),
               true);
    canvas.add("bag.header", Rect(safe.left(), safe.top(), safe.width(), canvas.rules.section("panel").number("landscape_top") * s),
               false);
}

// The item grid: its region and every whole cell with its name label.
void cleanup_grid(BagCanvas& canvas, const BagPanel& panel) {
    const double s = canvas.s;
    const RuleMembers grid = canvas.rules.section("grid");
    const double grid_width = panel.width - grid.number("left") - grid.number("right");
    const double grid_top = panel.top + grid.number("top") * s;
    const Rect roi(panel.left + grid.number("left") * s, grid_top, grid_width * s,
                   std::max(0.0, canvas.safe.bottom() - grid.number("bottom") * s - grid_top));
    canvas.add("bag.result.roi", roi, false);
    const double stride_x = grid.number("cell_width") + grid.number("gap_x");
    const double stride_y = grid.number("cell_height") + grid.number("gap_y");
    const double padding_left = grid.number("padding_left");
    const double columns = std::max(
        0.0, std::floor((grid_width - padding_left - grid.number("padding_right") + grid.number("gap_x")) / stride_x));
    const double grid_rows = std::max(0.0, std::floor((roi.height() / s + grid.number("gap_y")) / stride_y));
    for (double r = 0; r < grid_rows; ++r) {
        for (double col = 0; col < columns; ++col) {
            const Rect cell(roi.left() + (padding_left + col * stride_x) * s, roi.top() + r * stride_y * s,
                            grid.number("cell_width") * s, grid.number("cell_height") * s);
            const Rect label(cell.left() + grid.number("label_left") * s, cell.top() + grid.number("label_top") * s,
                             grid.number("label_width") * s, grid.number("label_height") * s);
            const auto label_roi = canvas.context.viewport().rect_to_normalized(label);
            canvas.add("bag.result.cell." + std::to_string(static_cast<std::int64_t>(r * columns + col)), cell, true,
                       {{"label_roi", label_roi},
                        {"row", static_cast<std::int64_t>(r)},
                        {"column", static_cast<std::int64_t>(col)},
                        {"item_name_only", true},
                        {"source_item_prefab",
                         RuleMembers(canvas.rules.at("provenance"), std::string(BAG_FILE), "provenance").at("inventory_item")}},
                       label);
        }
    }
}

// The filter's reset and apply pair, and in landscape its name field.
void cleanup_filter(BagCanvas& canvas) {
    const RuleMembers& rules = canvas.rules;
    const double s = canvas.s;
    const Rect& safe = canvas.safe;
    const RuleMembers filter = rules.section("filter");
    const double filter_width = filter.number("width");
    const double filter_left =
        canvas.landscape ? safe.right() - (filter.number("right") + filter_width) * s : canvas.c.x - filter_width * s / 2;
    const double buttons_width = filter.number("buttons_width");
    const double button_gap = filter.number("button_gap");
    const double button_width = (buttons_width - button_gap) / 2;
    const double button_height = filter.number("button_height") * s;
    const double pair_left = filter_left + (filter_width - buttons_width) / 2 * s;
    const double pair_top = safe.bottom() - filter.number("bottom") * s - button_height;
    const json focus = {{"search_focus_key", rules.text("search_focus_key")},
                        {"search_focus_evidence", rules.at("search_focus_evidence")}};
    canvas.add("bag.reset", Rect(pair_left, pair_top, button_width * s, button_height), true, focus);
    canvas.add("bag.apply", Rect(pair_left + (button_width + button_gap) * s, pair_top, button_width * s, button_height),
               true, focus);
    if (!canvas.landscape) return;
    const double inner = filter.number("padding_x") + filter.number("flow_padding_x") + filter.number("search_padding_x");
    const double text_left = filter.number("text_input_left");
    const double input_height = filter.number("text_input_height");
    const double y = filter.number("top") + filter.number("padding_top") + filter.number("search_title_height") +
                     filter.number("flow_gap") + (filter.number("search_height") - input_height) / 2;
    canvas.add("bag.name",
               Rect(filter_left + (inner + text_left) * s, safe.top() + y * s, (filter_width - 2 * inner - text_left) * s,
                    input_height * s),
               true);
}

void cleanup_scene(BagCanvas& canvas) {
    const BagPanel panel = cleanup_panel(canvas);
    cleanup_entries(canvas, panel);
    cleanup_categories(canvas, panel);
    cleanup_close(canvas);
    cleanup_grid(canvas, panel);
    cleanup_filter(canvas);
}

// The quantity popup of a sale: its field, title and confirm button.
void sale_scene(BagCanvas& canvas) {
    const double s = canvas.s;
    const Rect& safe = canvas.safe;
    const RuleMembers sale = canvas.rules.section("sale");
    const double panel_width = sale.number("panel_width");
    const double left =
        canvas.landscape ? safe.right() - (sale.number("right") + panel_width) * s : canvas.c.x - panel_width * s / 2;
    const double top = safe.bottom() - sale.number("panel_height") * s;
    const double margin = sale.number("buttons_margin_x");
    const double content = panel_width - 2 * margin;
    const double input_width = content - sale.number("spinner_width_delta") - sale.number("input_width_delta");
    const double input_height = sale.number("input_height");
    const double contents_top = sale.number("contents_top");
    const double title_height = sale.number("title_height");
    canvas.add("bag.quantity",
               Rect(left + (panel_width - input_width) / 2 * s,
                    top + (contents_top + title_height + sale.number("content_gap") +
                           (sale.number("spinner_height") - input_height) / 2) *
                              s,
                    input_width * s, input_height * s),
               true, {{"source_field", "DetailCardUI_Popup_QuantitySelect/CommonSpinner/InputField"}});
    canvas.add("bag.sale.title", Rect(left + margin * s, top + contents_top * s, content * s, title_height * s), false,
               {{"string_table_id", "UI_DetailCardUI_Popup_QuantitySelect_00001"}});
    const double gap = sale.number("button_gap");
    const double button_width = (panel_width - 2 * margin - gap) / 2;
    const double button_height = sale.number("button_height") * s;
    canvas.add("bag.confirm",
               Rect(left + (margin + button_width + gap) * s, safe.bottom() - sale.number("bottom") * s - button_height,
                    button_width * s, button_height),
               true);
}

// One button of the item detail card, as wide as its caption asks.
struct DetailButton {
    std::string type;
    std::string caption;
    double width;
};

// The detail card's buttons in the order given, each measured; a button
// wider than the card refuses the layout.
std::vector<DetailButton> detail_buttons(const RuleMembers& detail, const RuleMembers& labels,
                                         const std::vector<std::string>& ordered_roles, double available) {
    std::vector<DetailButton> buttons;
    for (const std::string& type : ordered_roles) {
        const std::string caption = labels.text(type);
        const std::u32string cps = code_points_of(json::array({caption}), labels, type).front();
        double advance = 0;
        for (char32_t cp : cps) advance += cp == U' ' ? detail.number("space_advance") : detail.number("hangul_advance");
        double content = detail.number("content_padding_x") + detail.number("icon_width");
        if (!caption.empty()) {
            content += detail.number("content_gap") + advance * detail.number("font_size") / detail.number("units_per_em");
        }
        const double width = std::max(detail.number("minimum_width"), content);
        if (width > available) throw LayoutError("bag detail button does not fit the source parent");
        buttons.push_back({type, caption, width});
    }
    return buttons;
}

// The detail card's buttons wrapped into centred lines above the bottom
// edge, each line as many as fit.
void detail_scene(BagCanvas& canvas, const RuleDocuments& documents, const std::vector<std::string>& ordered_roles) {
    const std::vector<std::vector<std::string>> layouts = bag_detail_layouts(documents);
    if (std::find(layouts.begin(), layouts.end(), ordered_roles) == layouts.end()) {
        throw LayoutError("bag detail layout has no retained source binding");
    }
    const double s = canvas.s;
    const RuleMembers detail = canvas.rules.section("detail");
    const RuleMembers labels = detail.section("labels");
    const json& keys = detail.at("label_keys");
    const double available = canvas.safe.width() / s -
                             (canvas.landscape ? detail.number("landscape_width_delta") : detail.number("portrait_width_delta"));
    const std::vector<DetailButton> buttons = detail_buttons(detail, labels, ordered_roles, available);
    const double gap = detail.number("button_gap");
    std::vector<std::vector<const DetailButton*>> lines;
    double line_width = 0;
    for (const DetailButton& b : buttons) {
        if (lines.empty() || line_width + gap + b.width > available) {
            lines.push_back({&b});
            line_width = b.width;
        } else {
            lines.back().push_back(&b);
            line_width += gap + b.width;
        }
    }
    const double button_height = detail.number("button_height");
    const double padding_bottom = detail.number("padding_bottom");
    const auto count = static_cast<double>(lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        double width = -gap;
        for (const DetailButton* b : lines[i]) width += gap + b->width;
        const double top = canvas.safe.bottom() - (padding_bottom + button_height +
                                                   (count - static_cast<double>(i) - 1) * (button_height + gap)) *
                                                      s;
        double x = canvas.c.x - width * s / 2;
        for (const DetailButton* b : lines[i]) {
            std::string role = "bag.";
            for (char ch : b->type) role += static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
            const json* key = base::find_member(keys, b->type);
            canvas.add(role, Rect(x, top, b->width * s, button_height * s), true,
                       {{"expected_label", b->caption},
                        {"caption", b->caption},
                        {"icon_only", b->caption.empty()},
                        {"ordered_roles", ordered_roles},
                        {"button_type", b->type},
                        {"row", i},
                        {"row_count", lines.size()},
                        {"source_label_key", key ? *key : json()},
                        {"source_prefab", DETAIL_PREFAB},
                        {"price_fields_visible", false}});
            x += (b->width + gap) * s;
        }
    }
}

// The warning popup's confirm button.
void warning_scene(BagCanvas& canvas) {
    const double s = canvas.s;
    const RuleMembers warning = canvas.rules.section("warning");
    const double gap = warning.number("button_gap");
    const double width = (warning.number("width") - 2 * warning.number("padding_x") - gap) / 2;
    const double height = warning.number("button_height") * s;
    canvas.add("bag.warning.confirm",
               Rect(canvas.c.x + gap * s / 2,
                    canvas.safe.bottom() - (warning.number("bottom") + warning.number("padding_bottom")) * s - height,
                    width * s, height),
               true, {{"native_binding", warning.at("source")}});
}

}  // namespace

RoleGeometries bag_geometry(const CanvasContext& context, const RuleDocuments& documents, std::string_view scene,
                            const std::vector<std::string>& ordered_roles) {
    const auto file = bag_rules(documents);
    const RuleMembers rules(file->json(), std::string(BAG_FILE));
    const json* revision = base::find_member(rules.object(), "revision");
    if (!revision || !revision->is_string()) throw LayoutError("bag layout revision required");
    const Rect safe = context.safe_rect();
    BagCanvas canvas{context,
                     rules,
                     context.scale(),
                     safe,
                     safe.center(),
                     context.landscape(),
                     {{"scene", scene},
                      {"revision", *revision},
                      {"rule_sha256", file->sha256},
                      {"source", rules.at("provenance")},
                      {"coordinate_space", "physical-client"},
                      {"runtime_click_approved", false}},
                     {}};
    if (scene == "bag.cleanup") {
        cleanup_scene(canvas);
    } else if (scene == "bag.sale") {
        sale_scene(canvas);
    } else if (scene == "bag.detail") {
        detail_scene(canvas, documents, ordered_roles);
    } else if (scene == "bag.warning") {
        warning_scene(canvas);
    } else {
        throw LayoutError("unknown bag scene: " + std::string(scene));
    }
    return std::move(canvas.rows);
}

}  // namespace mini_torvek
