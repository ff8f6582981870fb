#include "mini_torvek/layout/source_repair_layouts.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/rule_file_cache.hpp"
#include "mini_torvek/layout/source_abyss_wipe_layouts.hpp"
#include "mini_torvek/layout/source_route_states.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

constexpr std::size_t MAX_REPAIR_RULE_BYTES = 1024u * 1024u;
constexpr std::string_view REPAIR_SOURCE = "source-repair-route/current-client";
constexpr std::string_view EXCEEDS_PARENT = "source repair control exceeds its flow parent";

const json& at(const json& object, std::initializer_list<std::string_view> path) {
    const json* v = &object;
    std::string where;
    for (std::string_view part : path) {
        where += (where.empty() ? "" : ".") + std::string(part);
        v = base::find_member(*v, part);
        if (!v) throw std::runtime_error("repair rule file lacks " + where);
    }
    return *v;
}

double repair_number(const json& object, std::initializer_list<std::string_view> path) {
    const json& v = at(object, path);
    if (!base::is_finite_number(v)) throw std::runtime_error("repair rule file needs a number at a key it names");
    return v.get<double>();
}

Pair pair_at(const json& object, std::string_view key) {
    const json& v = at(object, {key});
    if (!v.is_array() || v.size() != 2 || !base::is_finite_number(v[0]) || !base::is_finite_number(v[1])) {
        throw std::runtime_error("repair rule file needs two numbers at " + std::string(key));
    }
    return {v[0].get<double>(), v[1].get<double>()};
}

RectTransform repair_transform(const json& t) {
    return RectTransform(pair_at(t, "anchor_min"), pair_at(t, "anchor_max"), pair_at(t, "pivot"), pair_at(t, "position"),
                         pair_at(t, "size"));
}

const json& state_member(const json& state, const char* key) {
    static const json null_value;
    const json* v = base::find_member(state, key);
    return v ? *v : null_value;
}

bool repair_truthy(const json& v) {
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    return !v.is_null() && !(v.is_string() && v.get_ref<const std::string&>().empty());
}

std::string text_of(const json& entry) {
    const json& v = state_member(entry, "text");
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Caption width at a font size in the bold base font (or the given variation).
double caption_width(const RuleDocuments& documents, const std::string& text, double size, int variation = 0, const json* custom = nullptr) {
    return glyph_span(documents, text_glyphs(text, variation), size, custom);
}

class RepairRows {
public:
    RepairRows(const CanvasContext& context, const json& rules) : context_(context), rules_(rules) {}

    RoleGeometry row(const Rect& rect, bool actuator, const json& extra) const {
        const Rect safe = context_.safe_rect();
        const std::optional<Rect> visible = rect.intersection(safe);
        const bool fully = safe.contains(rect);
        json meta = extra;
        meta["source"] = REPAIR_SOURCE;
        meta["source_revision"] = at(rules_, {"revision"});
        meta["actuator"] = actuator;
        meta["observation_only"] = !actuator;
        meta["fully_visible"] = fully;
        meta["runtime_geometry_reads"] = 0;
        meta["measured_coordinates"] = false;
        return RoleGeometry(rect, visible, visible.has_value(), actuator && fully, meta);
    }

private:
    const CanvasContext& context_;
    const json& rules_;
};

// Greedy flow of widths into lines no wider than `limit`; each line lists its indexes.
std::vector<std::vector<std::size_t>> flow(const std::vector<double>& widths, double gap, double limit) {
    std::vector<std::vector<std::size_t>> lines;
    double used = 0;
    for (std::size_t i = 0; i < widths.size(); ++i) {
        if (widths[i] > limit) throw LayoutError(std::string(EXCEEDS_PARENT));
        if (lines.empty() || used + gap + widths[i] > limit) {
            lines.push_back({i});
            used = widths[i];
        } else {
            lines.back().push_back(i);
            used += gap + widths[i];
        }
    }
    return lines;
}

std::string with_commas(std::int64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::int64_t cost_of(const json& state, const char* key) {
    const json& v = state_member(state, key);
    // The 64-bit whole-number test: 2^63 and beyond are refused, never read as a negative price.
    if (base::is_integer(v)) {
        const std::optional<std::int64_t> whole = base::integer_value(v);
        if (whole && *whole >= 0) return *whole;
        throw LayoutError("repair cost source value is invalid");
    }
    if (base::is_finite_number(v) && v.get<double>() >= 0 && v.get<double>() == std::floor(v.get<double>()) &&
        v.get<double>() < 9e15) {
        return static_cast<std::int64_t>(v.get<double>());
    }
    throw LayoutError("repair cost source value is invalid");
}

}  // namespace

std::shared_ptr<const json> repair_rules(const RuleDocuments& documents) {
    const auto kept =
        documents.ui_rule_file("repair-route", "source-repair-route.json", MAX_REPAIR_RULE_BYTES, "repair rule file");
    const json* schema = base::find_member(kept->json(), "schema");
    if (!schema || base::integer_value(*schema) != 1) throw LayoutError("repair source rule schema changed");
    return kept->document;
}

RoleGeometries repair_static_geometry(const CanvasContext& context, const RuleDocuments& documents) {
    const auto rules = repair_rules(documents);
    const RepairRows rows_of(context, *rules);
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    const double cx = safe.center().x;
    RoleGeometries rows;

    rows.add("repair.warning.cancel",
             rows_of.row(Rect(cx - 320 * s + 40 * s, safe.bottom() - 146 * s, 220.8 * s, 80 * s), true, {{"source_function", 185}}));
    rows.add("repair.warning.observe",
             rows_of.row(Rect(cx - 320 * s, safe.bottom() - 26 * s - 784 * s, 640 * s, 784 * s), false,
                         {{"source_function", 185}, {"dynamic_parent_union", true}}));
    const RoleGeometries wipe = abyss_wipe_geometry(context, documents);
    const Rect& confirm = wipe.at("abyss.wipe.confirm").rect();
    rows.add("repair.party_warning.cancel",
             rows_of.row(Rect(2 * cx - confirm.right(), confirm.top(), confirm.width(), confirm.height()), true,
                         {{"source_function", 206}, {"role_scope", "exact Abyss combat score/arcane resistance warning"}}));
    rows.add("repair.party_warning.observe", wipe.at("abyss.wipe.modal"));
    rows.add("repair.dialogue.advance",
             rows_of.row(child_rect(safe, repair_transform(at(*rules, {"dialogue_advance"})), s), true,
                         {{"source_parent", "DialogueInteractionPortraitUI/_SafeArea/InvisibleClickShield"}}));
    const json& confirmation = at(*rules, {"confirmation"});
    const Rect group = child_rect(safe, repair_transform(at(confirmation, {"group"})), s);
    const double pad_left = repair_number(confirmation, {"layout", "m_Padding", "m_Left"});
    const double pad_right = repair_number(confirmation, {"layout", "m_Padding", "m_Right"});
    const double pad_bottom = repair_number(confirmation, {"layout", "m_Padding", "m_Bottom"});
    const Pair size = pair_at(at(confirmation, {"button"}), "size");
    rows.add("repair.confirm",
             rows_of.row(Rect(group.left() + pad_left * s, group.bottom() - pad_bottom * s - size.y * s,
                              group.width() - (pad_left + pad_right) * s, size.y * s),
                         true, {{"source_parent", "EquipmentUI_RepairTargetList/AREA_Bottom/BottomGroup/Button_Action"}}));
    return rows;
}

RoleGeometries navigator_geometry(const CanvasContext& context, const RuleDocuments& documents, const json& state) {
    const auto rules = repair_rules(documents);
    const RepairRows rows_of(context, *rules);
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    const bool landscape = context.landscape();
    const double cx = safe.center().x;
    const double panel_top = safe.center().y - (landscape ? 820 : 1026) / 2.0 * s;
    RoleGeometries rows;

    // Category tabs, only the valid ones, centred as a row.
    std::vector<const json*> tabs;
    const json& categories = state_member(state, "categories");
    if (categories.is_array()) {
        for (const json& c : categories) {
            if (repair_truthy(state_member(c, "valid"))) tabs.push_back(&c);
        }
    }
    std::vector<double> widths;
    for (const json* tab : tabs) widths.push_back(std::clamp(caption_width(documents, text_of(*tab), 20) + 24, 96.0, 132.0));
    double x = cx - std::accumulate(widths.begin(), widths.end(), 0.0) / 2 * s;
    for (std::size_t i = 0; i < tabs.size(); ++i) {
        if (text_of(*tabs[i]) == "주요" && !rows.find("repair.navigator.main")) {
            rows.add("repair.navigator.main",
                     rows_of.row(Rect(x, panel_top + 84 * s, widths[i] * s, 48 * s), repair_truthy(state_member(*tabs[i], "event")),
                                 {{"source_function", 1444}, {"already_selected", repair_truthy(state_member(*tabs[i], "selected"))}}));
        }
        x += widths[i] * s;
    }

    // Shortcut columns, bowed outwards, centred in their band.
    const double band_top = panel_top + (136 + (landscape ? 24 : 110)) * s;
    std::optional<RoleGeometry> forge;
    for (const char* side : {"left", "right"}) {
        const json& entries = state_member(state, side);
        const json& declared = state_member(state, side == std::string_view("left") ? "left_count" : "right_count");
        const std::size_t n = entries.is_array() ? entries.size() : 0;
        if (!base::is_nonnegative_integer(declared) || declared.get<std::size_t>() != n) {
            throw LayoutError("QuickNavigator model count changed");
        }
        const double gap = std::min(48.0, (564 - 40.0 * static_cast<double>(n)) / std::max(1.0, static_cast<double>(n) - 1));
        const double total = 40.0 * static_cast<double>(n) + gap * (static_cast<double>(n) - 1);
        const double first = (564 - total) / 2;
        for (std::size_t i = 0; i < n; ++i) {
            const json& entry = entries[i];
            const double f = n == 1 ? 0 : static_cast<double>(i) / static_cast<double>(n - 1);
            const double bow = 84 * std::min(f, 1 - f);
            const double width = (caption_width(documents, text_of(entry), 22) + 58) * s;
            const double top = band_top + (first + static_cast<double>(i) * (40 + gap)) * s;
            const bool left = side == std::string_view("left");
            const Rect rect(left ? cx - (100 + bow) * s - width : cx + (100 + bow) * s, top, width, 40 * s);
            if (text_of(entry) != "대장간") continue;
            if (forge) throw LayoutError("QuickNavigator forge callback is ambiguous");
            forge = rows_of.row(rect, repair_truthy(state_member(entry, "event")),
                                {{"source_function", 1443}, {"original_raycast_padding", -15}, {"group", side}, {"index", i}});
        }
    }
    if (forge) rows.add("repair.navigator.forge", *forge);
    if (rows.empty()) throw LayoutError("QuickNavigator has no major category or forge entry");
    return rows;
}

RoleGeometries dialogue_geometry(const CanvasContext& context, const RuleDocuments& documents, const json& state) {
    const auto rules = repair_rules(documents);
    const RepairRows rows_of(context, *rules);
    const json& repair_label = at(*rules, {"labels", "repair"});
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    const bool portrait = !context.landscape();
    const double cx = safe.center().x;
    const double available = safe.width() / s - (portrait ? 64 : 48);

    struct Button {
        Rect rect;
        const json* entry;
    };
    std::vector<Button> buttons;

    // General keywords wrap from the left of the available width, at the bottom.
    const json& general = state_member(state, "general");
    std::vector<const json*> general_entries;
    if (general.is_array()) {
        for (const json& g : general) general_entries.push_back(&g);
    }
    std::vector<double> widths;
    for (const json* g : general_entries) {
        widths.push_back(48 + std::min(caption_width(documents, text_of(*g), 24), 500.0) + (repair_truthy(state_member(*g, "icon")) ? 36 : 0));
    }
    const auto lines = flow(widths, 12, available);
    double block = 0;
    if (!lines.empty()) {
        const double n = static_cast<double>(lines.size());
        block = std::max(portrait ? 350.0 : 64.0, n * 64 + (n - 1) * 12);
        const double block_top = safe.bottom() - (54 + block) * s;
        const double line_left = safe.left() + (portrait ? 32 : 24) * s;
        for (std::size_t l = 0; l < lines.size(); ++l) {
            double x = line_left;
            for (std::size_t i : lines[l]) {
                buttons.push_back({Rect(x, block_top + static_cast<double>(l) * 76 * s, widths[i] * s, 64 * s),
                                   general_entries[i]});
                x += (widths[i] + 12) * s;
            }
        }
    }

    // Special groups in colour order, stacked above the general block.
    const double start = safe.bottom() - (54 + (block > 0 ? block + 32 : 0)) * s;
    std::vector<const json*> groups;
    const json& special = state_member(state, "special");
    for (const char* colour : {"purple", "blue", "red"}) {
        if (!special.is_array()) break;
        for (const json& g : special) {
            if (state_member(g, "type") == colour) groups.push_back(&g);
        }
    }
    const auto group_buttons = [&](const json& g) {
        std::vector<const json*> out;
        const json& list = state_member(g, "buttons");
        if (list.is_array()) {
            for (const json& b : list) out.push_back(&b);
        }
        return out;
    };
    if (portrait) {
        double group_bottom = start;
        for (const json* g : groups) {
            const std::vector<const json*> items = group_buttons(*g);
            const std::size_t rows = (items.size() + 1) / 2;
            for (std::size_t k = 0; k < items.size(); ++k) {
                const std::size_t row = k / 2;
                const std::size_t column = k % 2;
                const double top = group_bottom - 80 * s - static_cast<double>(row) * 92 * s;
                double left = cx - 306.25 * s + static_cast<double>(column) * 312 * s;
                if (groups.size() == 1) {
                    const std::size_t on_line = std::min<std::size_t>(2, items.size() - row * 2);
                    left = cx - (on_line == 2 ? 306 : 150) * s + static_cast<double>(column) * 312 * s;
                }
                buttons.push_back({Rect(left, top, 300 * s, 80 * s), items[k]});
            }
            const double r = static_cast<double>(rows);
            group_bottom -= (r * 80 + std::max(0.0, r - 1) * 12 + 12) * s;
        }
    } else {
        const double m = static_cast<double>(groups.size());
        const double total = 300 * m + 12 * std::max(0.0, m - 1);
        for (std::size_t j = 0; j < groups.size(); ++j) {
            const std::vector<const json*> items = group_buttons(*groups[j]);
            const double left = cx - total / 2 * s + static_cast<double>(j) * 312 * s;
            const double stack = items.empty() ? 0 : 80 + 92 * (static_cast<double>(items.size()) - 1);
            for (std::size_t k = 0; k < items.size(); ++k) {
                buttons.push_back({Rect(left, start - stack * s + static_cast<double>(k) * 92 * s, 300 * s, 80 * s), items[k]});
            }
        }
    }

    std::vector<const Button*> candidates;
    for (const Button& b : buttons) {
        if (state_member(*b.entry, "text") == repair_label) candidates.push_back(&b);
    }
    if (candidates.size() != 1) throw LayoutError("current NPC repair keyword is absent or ambiguous");
    const json& entry = *candidates.front()->entry;
    RoleGeometries rows;
    rows.add("repair.dialogue.open",
             rows_of.row(candidates.front()->rect,
                         repair_truthy(state_member(entry, "enabled")) && repair_truthy(state_member(entry, "event")),
                         {{"source_function", 980}}));
    return rows;
}

RoleGeometries shop_geometry(const CanvasContext& context, const RuleDocuments& documents, const json& state) {
    const auto rules = repair_rules(documents);
    const RepairRows rows_of(context, *rules);
    const double s = context.scale();
    const json& layout = at(*rules, {"repair_layout", context.orientation()});
    Rect parent = context.safe_rect();
    const json& panel = at(layout, {"panel"});
    if (!panel.is_null()) parent = child_rect(parent, repair_transform(panel), s);
    parent = child_rect(parent, repair_transform(at(layout, {"button_parent"})), s);

    const json& price = at(layout, {"price"});
    const json& label = at(layout, {"label"});
    const json& format = at(price, {"format"});
    if (!format.is_string()) throw std::runtime_error("repair rule file needs a price format text");
    const double price_max = repair_number(price, {"textAreaMaxSize", "x"});
    const double label_max = repair_number(label, {"textAreaMaxSize", "x"});
    const double padding = repair_number(layout, {"content", "m_Padding", "m_Left"}) + repair_number(layout, {"content", "m_Padding", "m_Right"});
    const double spacing = repair_number(layout, {"content", "m_Spacing"});
    const double price_padding = repair_number(layout, {"price_padding", "m_Left"}) + repair_number(layout, {"price_padding", "m_Right"});
    const double gap = repair_number(layout, {"gap"});
    const double button_height = repair_number(layout, {"button_height"});
    const std::pair<const char*, const char*> kinds[] = {
        {"tools_repair", "tools_cost"}, {"equipped_repair", "equipped_cost"}, {"all_repair", "cost"}};
    std::vector<double> widths;
    std::vector<std::int64_t> costs;
    for (const auto& [caption_key, cost_key] : kinds) {
        const std::int64_t cost = cost_of(state, cost_key);
        costs.push_back(cost);
        const json& caption = at(*rules, {"labels", caption_key});
        double width = padding + std::min(caption_width(documents, caption.is_string() ? caption.get<std::string>() : std::string(),
                                                        repair_number(label, {"fontSize"}),
                                                        static_cast<int>(repair_number(label, {"defaultFontVariation"}))),
                                          label_max);
        if (cost > 0) {
            std::string text = format.get<std::string>();
            if (const std::size_t hole = text.find("{}"); hole != std::string::npos) text.replace(hole, 2, with_commas(cost));
            const double span =
                caption_width(documents, text, repair_number(price, {"fontSize"}), static_cast<int>(repair_number(price, {"defaultFontVariation"})),
                              base::find_member(price, "customGlyphs"));
            width += std::min(span, price_max) + price_padding + spacing;
        }
        widths.push_back(width);
    }
    const auto lines = flow(widths, gap, parent.width() / s);
    const double n = static_cast<double>(lines.size());
    double top = parent.bottom() - (n * button_height + (n - 1) * gap) * s;
    std::optional<Rect> all;
    for (const auto& line : lines) {
        double line_width = gap * (static_cast<double>(line.size()) - 1);
        for (std::size_t i : line) line_width += widths[i];
        double x = parent.center().x - line_width / 2 * s;
        for (std::size_t i : line) {
            if (i == 2) all = Rect(x, top, widths[i] * s, button_height * s);
            x += (widths[i] + gap) * s;
        }
        top += (button_height + gap) * s;
    }
    const json& money = state_member(state, "money");
    const bool affordable = base::is_finite_number(money) && money.get<double>() >= static_cast<double>(costs[2]);
    RoleGeometries rows;
    rows.add("repair.shop.all",
             rows_of.row(*all, costs[2] > 0 && affordable,
                         {{"source_parent", "ItemListPanelButtonsOnPanel/FlowLayoutGroup/Button_RepairAll"}}));
    return rows;
}

}  // namespace mini_torvek
