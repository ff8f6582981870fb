#include "mini_torvek/layout/source_nightmare_layouts.hpp"

#include <algorithm>
#include <map>
#include <vector>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/rule_file_cache.hpp"
#include "mini_torvek/layout/source_main_menu.hpp"
#include "mini_torvek/layout/source_result_layouts.hpp"
#include "mini_torvek/layout/source_text_metrics.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t MAX_NIGHTMARE_RULE_BYTES = 1024u * 1024u;

[[noreturn]] void nightmare_malformed(const std::string& why) {
    throw std::runtime_error("malformed Nightmare Drill layout file: " + why);
}

constexpr std::string_view NIGHTMARE_RULE_NAME = "nightmare-drill-geometry.json";

// The region names of each orientation in file order (the strict parse keeps keys sorted).
std::shared_ptr<const std::map<std::string, std::vector<std::string>>> region_order(const RuleDocuments& documents) {
    using Order = std::map<std::string, std::vector<std::string>>;
    return cached_rule_file<Order>("nightmare-order", documents.ui_rule_path(NIGHTMARE_RULE_NAME), MAX_NIGHTMARE_RULE_BYTES, [](const std::string& bytes) {
        Order order;
        const ordered_json doc = ordered_json::parse(bytes);
        for (const char* section : {"landscape_observation", "portrait_observation"}) {
            const ordered_json* regions = base::find_member(doc, section);
            if (!regions || !regions->is_object()) nightmare_malformed(std::string(section) + " must map region names to parents");
            for (const auto& item : regions->items()) order[section].push_back(item.key());
        }
        return order;
    });
}

template <typename Json>
const Json& nightmare_member(const Json& object, std::string_view key, std::string_view where) {
    const Json* v = base::find_member(object, key);
    if (!v) nightmare_malformed("missing " + std::string(where) + "." + std::string(key));
    return *v;
}

double nightmare_number(const json& object, std::string_view key, std::string_view where) {
    const json& v = nightmare_member(object, key, where);
    if (!base::is_finite_number(v)) nightmare_malformed(std::string(where) + "." + std::string(key) + " must be a number");
    return v.get<double>();
}

Pair nightmare_pair(const json& t, std::string_view key, bool required = true, Pair fallback = {1, 1}) {
    const json* v = base::find_member(t, key);
    if (!v) {
        if (required) nightmare_malformed("a transform lacks " + std::string(key));
        return fallback;
    }
    if (!v->is_array() || v->size() != 2 || !base::is_finite_number((*v)[0]) || !base::is_finite_number((*v)[1])) {
        nightmare_malformed("transform " + std::string(key) + " must be two numbers");
    }
    return {(*v)[0].get<double>(), (*v)[1].get<double>()};
}

RectTransform nightmare_transform(const json& t) {
    return RectTransform(nightmare_pair(t, "anchor_min"), nightmare_pair(t, "anchor_max"), nightmare_pair(t, "pivot"),
                         nightmare_pair(t, "anchored_position"), nightmare_pair(t, "size_delta"), nightmare_pair(t, "local_scale", false));
}

}  // namespace

RoleGeometries nightmare_geometry(const CanvasContext& context, const RuleDocuments& documents) {
    return nightmare_geometry(context, documents, base::system_clock().utc_now());
}

RoleGeometries nightmare_geometry(const CanvasContext& context, const RuleDocuments& documents, base::WallTime now) {
    const auto rules =
        documents.ui_rule_file("nightmare", NIGHTMARE_RULE_NAME, MAX_NIGHTMARE_RULE_BYTES, "Nightmare Drill layout file");
    const json& doc = rules->json();
    if (base::integer_value(nightmare_member(doc, "schema", "file")) != 1) throw LayoutError("invalid Nightmare Drill layout schema");
    const json& compiled = nightmare_member(doc, "compiled_source_sha256", "file");
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    const bool landscape = context.landscape();
    const auto meta = [&](std::string_view source) {
        return json{{"source", source},
                    {"source_live_verified", false},
                    {"rule_sha256", rules->sha256},
                    {"compiled_source_sha256", compiled}};
    };
    RoleGeometries rows;

    // The side-menu button, as the prepared main menu places Breakthrough.
    const RoleGeometries menu = prepared_main_menu_geometry(context, documents, "breakthrough", now);
    if (const RoleGeometry* button = menu.find("nightmare.menu")) {
        json m = meta("SideNavigation1649 -> MenuGroup1650 -> MenuButton1651");
        m["source_state_sha256"] = button->metadata()["source_state_sha256"];
        m["source_state_basis"] = button->metadata()["source_state_basis"];
        rows.add("nightmare.menu", common_record(context, button->rect(), true, m));
    }

    // The entry call-to-action under its two captions.
    const json& entry = nightmare_member(doc, "entry", "file");
    const double center_x = landscape ? safe.right() - (nightmare_number(entry, "landscape_right", "entry") +
                                                        nightmare_number(entry, "landscape_parent_width", "entry") / 2) * s
                                      : safe.center().x;
    const double width = nightmare_number(entry, "width", "entry") * s;
    const double height = nightmare_number(entry, "height", "entry") * s;
    const Rect cta(center_x - width / 2, safe.bottom() - nightmare_number(entry, "bottom", "entry") * s - height, width, height);
    for (const auto& [role, caption] : {std::pair<const char*, const char*>{"nightmare.move", "이동하기"},
                                        {"nightmare.enter", "입장하기"}}) {
        json m = meta("BreakthroughDungeonEntryUI770 -> CommonFrame_Sheet212 authored CTA parent");
        m["orientation"] = context.orientation();
        m["dynamic_callback"] = "uiData.enterButtonEvent";
        m["caption_role"] = caption;
        rows.add(role, common_record(context, cta, true, m));
    }

    // The clear-reward result's "next" button.
    DungeonResultOptions result_options;
    result_options.rules = load_result_layout_rules(documents);
    const ResultLayout result = dungeon_result_buttons(context, documents, {"exit", "retry", "next"}, result_options);
    json next = meta("ResultUI_BreakthroughDungeonClearRewardUI1478 -> ClearRewardUI_BottomButton1473");
    for (const auto& [key, value] : result.metadata->items()) next[key] = value;
    rows.add("nightmare.next", common_record(context, result.rect("next"), true, next));

    rows.add("nightmare.footer",
             common_record(context, Rect(safe.left(), safe.bottom() - 200 * s, safe.width(), 200 * s), false, meta("current-MMML")));
    rows.add("nightmare.header", common_record(context, Rect(safe.left(), safe.top(), std::min(safe.width(), 700 * s), 96 * s),
                                               false, meta("current-MMML")));
    rows.add("nightmare.result_title",
             common_record(context, Rect(safe.center().x - 400 * s, safe.top(), 800 * s, std::min(safe.height(), 460 * s)),
                           false, meta("current-MMML")));

    // HUD measures: the quest panel's and the timer's least widths.
    const json& quest = nightmare_member(doc, "quest_content", "file");
    const json& titles = nightmare_member(quest, "title_width_states", "quest_content");
    if (!titles.is_object() || titles.empty()) nightmare_malformed("quest_content.title_width_states must map states to widths");
    double widest_title = 0;
    for (const auto& [_, w] : titles.items()) {
        if (!base::is_finite_number(w)) nightmare_malformed("quest_content.title_width_states must map states to widths");
        widest_title = std::max(widest_title, w.get<double>());
    }
    const double quest_width = nightmare_number(quest, "right_inset", "quest_content") + nightmare_number(quest, "padding_left", "quest_content") +
                               nightmare_number(quest, "padding_right", "quest_content") + widest_title +
                               nightmare_number(quest, "title_gap", "quest_content") + nightmare_number(quest, "pin_width", "quest_content");
    const json& timer = nightmare_member(doc, "timer_content", "file");
    TextLabels glyphs;
    for (char d = '0'; d <= '9'; ++d) glyphs.emplace_back(std::string(1, d), std::string(1, d));
    glyphs.emplace_back(":", ":");
    glyphs.emplace_back(".", ".");
    const TextWidths advances = source_text_widths(documents, glyphs, nightmare_number(timer, "font_size", "timer_content"));
    double widest_digit = 0;
    for (char d = '0'; d <= '9'; ++d) widest_digit = std::max(widest_digit, advances.width(std::string(1, d)));
    const double clock_width = 7 * widest_digit + advances.width(":") + advances.width(".");
    const double timer_width = nightmare_number(timer, "padding_left", "timer_content") + nightmare_number(timer, "padding_right", "timer_content") +
                               nightmare_number(timer, "icon_width", "timer_content") + nightmare_number(timer, "gap", "timer_content") +
                               clock_width;
    const double text_height = nightmare_number(timer, "text_height", "timer_content");

    // Observation regions of this orientation, in file order.
    const std::string section = landscape ? "landscape_observation" : "portrait_observation";
    const json& regions = nightmare_member(doc, section, "file");
    if (!regions.is_object()) nightmare_malformed(section + " must map region names to parents");
    for (const char* needed : {"hud", "timer", "main_key"}) nightmare_member(regions, needed, section);
    const json& native = nightmare_member(doc, "native_content_sources", "file");
    for (const std::string& name : region_order(documents)->at(section)) {
        const json& region = nightmare_member(regions, name, section);
        const json& parents = nightmare_member(region, "parents", section + "." + name);
        const json& source = nightmare_member(region, "source", section + "." + name);
        if (!parents.is_array() || !source.is_string()) nightmare_malformed(section + "." + name + " needs parents and a source");
        Rect rect = safe;
        for (const json& parent : parents) rect = child_rect(rect, nightmare_transform(parent), s);
        if (name == "hud" && rect.width() < quest_width * s) {
            rect = Rect(rect.right() - quest_width * s, rect.top(), quest_width * s, rect.height());
        } else if (name == "timer") {
            const double w = std::max(rect.width(), timer_width * s);
            rect = Rect(rect.center().x - w / 2, rect.top(), w, std::max(rect.height(), text_height * s));
        }
        json m = meta(source.get<std::string>());
        m["orientation"] = context.orientation();
        m["native_content_sources"] = native;
        rows.add("nightmare." + name, common_record(context, rect, false, m));
    }
    return rows;
}

}  // namespace mini_torvek
