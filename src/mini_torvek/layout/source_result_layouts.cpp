#include "mini_torvek/layout/source_result_layouts.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/rule_file_cache.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

constexpr std::size_t MAX_RULE_BYTES = 65536;
constexpr std::size_t MAX_ROLES = 32;

[[noreturn]] void invalid_result_data(const std::string& reason) {
    throw LayoutError("invalid source result layout data: " + reason);
}

bool lower_hex_digest(const json& v) {
    if (!v.is_string()) return false;
    const std::string& s = v.get_ref<const std::string&>();
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool blank_text(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

ResultLayoutRules parse_rules(const std::string& bytes) {
    if (bytes.size() > MAX_RULE_BYTES) invalid_result_data("result rules exceed bounded data size");
    json doc;
    try {
        doc = base::parse_strict(bytes, base::StrictJsonLimits{MAX_RULE_BYTES, 64, true});
    } catch (const base::JsonError& e) {
        invalid_result_data(e.fault() == base::JsonFault::duplicate_key ? "duplicate rule key" : e.what());
    }
    const json* constants = base::find_member(doc, "constants");
    if (!constants) invalid_result_data("'constants'");
    const json* schema = base::find_member(doc, "schema_version");
    if (!schema) invalid_result_data("'schema_version'");
    if (base::integer_value(*schema) != 1) invalid_result_data("unsupported result rule schema");

    const std::vector<std::string>& names = result_constant_names();
    if (!constants->is_object() || constants->size() != names.size()) invalid_result_data("result constant set changed");
    ResultLayoutRules rules;
    for (const std::string& name : names) {
        const json* v = base::find_member(*constants, name);
        if (!v) invalid_result_data("result constant set changed");
    }
    for (const std::string& name : names) {
        const json& v = constants->at(name);
        if (!base::is_finite_number(v) || !(v.get<double>() > 0)) invalid_result_data("result constants must be positive finite numbers");
        rules.constants.emplace(name, v.get<double>());
    }
    const json* fingerprint = base::find_member(doc, "compiled_source_sha256");
    if (!fingerprint) invalid_result_data("'compiled_source_sha256'");
    if (!lower_hex_digest(*fingerprint)) invalid_result_data("missing compiled source fingerprint");
    const json* revision = base::find_member(doc, "revision");
    if (!revision) invalid_result_data("'revision'");
    if (!revision->is_string() || blank_text(revision->get_ref<const std::string&>())) invalid_result_data("missing rule revision");
    rules.compiled_source_sha256 = fingerprint->get<std::string>();
    rules.revision = revision->get<std::string>();
    return rules;
}

const ResultLayoutRules& rules_or_loaded(const RuleDocuments& documents, const std::optional<ResultLayoutRules>& given,
                                         std::optional<ResultLayoutRules>& slot) {
    if (given) return *given;
    slot = load_result_layout_rules(documents);
    return *slot;
}

// The parent both layouts stand in: an already padded content parent as it
// is, else the area (default: the canvas safe area) narrowed on both sides.
Rect select_parent(const CanvasContext& context, const std::optional<Rect>& safe_area,
                   const std::optional<Rect>& content_parent, const ResultLayoutRules& rules) {
    if (safe_area && content_parent) throw LayoutError("supply safe_area or already-padded content_parent, not both");
    const Rect client = context.root_rect();
    if (content_parent) {
        if (!client.contains(*content_parent)) throw LayoutError("content parent must be a physical client Rect");
        return *content_parent;
    }
    const Rect area = safe_area.value_or(context.safe_rect());
    if (!client.contains(area)) throw LayoutError("safe area must be a physical client Rect");
    const double pad = rules.constant("content_padding_x") * context.scale();
    const Rect parent(area.left() + pad, area.top(), area.width() - 2 * pad, area.height());
    if (!client.contains(parent)) throw LayoutError("content parent must be a physical client Rect");
    return parent;
}

json base_metadata(const std::string& family, const ResultLayoutRules& rules, const std::vector<int>& functions,
                   bool context_default) {
    return {{"family", family},
            {"revision", rules.revision},
            {"compiled_source_sha256", rules.compiled_source_sha256},
            {"source_functions", functions},
            {"safe_area_from_context_default", context_default},
            {"runtime_click_approved", false}};
}

}  // namespace

double ResultLayoutRules::constant(std::string_view name) const {
    const auto it = constants.find(name);
    if (it == constants.end()) throw std::out_of_range("no result layout constant " + std::string(name));
    return it->second;
}

const std::vector<std::string>& result_constant_names() {
    static const std::vector<std::string> names = {
        "content_padding_x",      "group_width",          "button_height",
        "button_gap",             "exit_button_width",    "settled_bottom",
        "party_landscape_right",  "ordinary_area_height", "party_landscape_area_height",
        "party_portrait_area_height", "portrait_auto_equip_area_height", "auto_retry_height",
        "auto_retry_gap",         "common_area_height"};
    return names;
}

ResultLayoutRules load_result_layout_rules(const RuleDocuments& documents) {
    return load_result_layout_rules(documents.ui_rule_path("source-result-layouts.json"));
}

ResultLayoutRules load_result_layout_rules(const std::filesystem::path& path) {
    try {
        return *cached_rule_file<ResultLayoutRules>("result-layouts", path, MAX_RULE_BYTES, parse_rules);
    } catch (const LayoutError&) {
        throw;
    } catch (const std::runtime_error& e) {
        invalid_result_data(e.what());
    }
}

const Rect& ResultLayout::rect(std::string_view role) const {
    for (const auto& [name, r] : rects) {
        if (name == role) return r;
    }
    throw LayoutError("result layout has no button " + std::string(role));
}

ResultLayout dungeon_result_buttons(const CanvasContext& context, const RuleDocuments& documents,
                                    const std::vector<std::string>& ordered_roles,
                                    const DungeonResultOptions& options) {
    const std::set<std::string> distinct(ordered_roles.begin(), ordered_roles.end());
    if (ordered_roles.empty() || ordered_roles.size() > MAX_ROLES || distinct.size() != ordered_roles.size()) {
        throw LayoutError("result roles must be nonempty, bounded and unique");
    }
    for (const std::string& role : ordered_roles) {
        if (blank_text(role)) throw LayoutError("every result button needs an explicit semantic role");
    }
    std::optional<ResultLayoutRules> loaded;
    const ResultLayoutRules& rules = rules_or_loaded(documents, options.rules, loaded);
    const Rect parent = select_parent(context, options.safe_area, options.content_parent, rules);
    const auto c = [&](std::string_view name) { return rules.constant(name); };
    const double s = context.scale();
    const bool landscape = context.landscape();

    double area = c("ordinary_area_height");
    if (options.party) {
        area = landscape ? c("party_landscape_area_height") : c("party_portrait_area_height");
    } else if (!landscape && options.auto_equip) {
        area = c("portrait_auto_equip_area_height");
    }
    if (options.auto_retry_toggle) area += c("auto_retry_height") + c("auto_retry_gap");

    const double group_width = c("group_width") * s;
    const double group_height = c("button_height") * s;
    const double group_top = parent.bottom() - c("settled_bottom") * s - group_height;
    const bool right_aligned = options.party && landscape;
    const double group_left = right_aligned ? parent.right() - c("party_landscape_right") * s - group_width
                                            : parent.left() + (parent.width() - group_width) / 2;

    json metadata = base_metadata("dungeon-result-mmml1479", rules, {1479, 1485, 209, 1473, 165},
                                  !options.safe_area && !options.content_parent);
    metadata["horizontal_placement"] = right_aligned ? "source-party-right56" : "candidate-default-center";
    metadata["animation"] = "settled-only";
    metadata["candidate_assumptions"] =
        right_aligned ? json::array() : json::array({"unset horizontal placement is centered"});

    ResultLayout layout{{}, std::nullopt, parent, area * s, nullptr};
    if (options.show_buttons) {
        const Rect group(group_left, group_top, group_width, group_height);
        const std::size_t n = ordered_roles.size();
        const bool has_exit = distinct.count("exit") > 0;
        const double exit_ui = n == 1 ? c("group_width") : c("exit_button_width");
        const double others = static_cast<double>(std::max<std::size_t>(1, n - (has_exit ? 1 : 0)));
        const double other_ui = round_half_even(
            (c("group_width") - c("button_gap") * static_cast<double>(n - 1) - (has_exit ? c("exit_button_width") : 0)) /
            others);
        std::vector<double> widths;
        for (const std::string& role : ordered_roles) widths.push_back((role == "exit" ? exit_ui : other_ui) * s);
        const bool fits = std::all_of(widths.begin(), widths.end(), [](double w) { return w > 0; }) &&
                          parent.contains(group);
        if (!fits) throw LayoutError("result buttons do not fit the supplied parent; no stretching fallback");
        const double gap = c("button_gap") * s;
        double row_width = gap * static_cast<double>(n - 1);
        for (double w : widths) row_width += w;
        double x = group.center().x - row_width / 2;
        for (std::size_t i = 0; i < n; ++i) {
            layout.rects.emplace_back(ordered_roles[i], Rect(x, group.top(), widths[i], group_height));
            x += widths[i] + gap;
        }
        layout.group = group;
    }
    layout.metadata = std::make_shared<const json>(std::move(metadata));
    return layout;
}

ResultLayout common_result_confirm(const CanvasContext& context, const RuleDocuments& documents,
                                   const CommonResultOptions& options) {
    if (options.family != "facility") throw LayoutError("unknown common-result candidate family");
    std::optional<ResultLayoutRules> loaded;
    const ResultLayoutRules& rules = rules_or_loaded(documents, options.rules, loaded);
    const Rect parent = select_parent(context, options.safe_area, options.content_parent, rules);
    const double s = context.scale();
    const double width = rules.constant("group_width") * s;
    const double height = rules.constant("button_height") * s;
    const Rect button(parent.left() + (parent.width() - width) / 2,
                      parent.bottom() - rules.constant("settled_bottom") * s - height, width, height);
    if (!parent.contains(button)) throw LayoutError("confirmation does not fit supplied parent; no stretching fallback");

    json metadata = base_metadata("facility", rules, {1500, 1485, 209, 1496, 203, 165},
                                  !options.safe_area && !options.content_parent);
    metadata["caller_binding"] = "source-facility-result";
    metadata["candidate_assumptions"] =
        json::array({"unset horizontal placement is centered", "gridCol 1/3 spans all three tracks"});
    metadata["animation"] = "settled-only; facility delay0.6s + bottom tween0.5s";
    return ResultLayout{{{"processing.result.confirm", button}},
                        button,
                        parent,
                        rules.constant("common_area_height") * s,
                        std::make_shared<const json>(std::move(metadata))};
}

}  // namespace mini_torvek
