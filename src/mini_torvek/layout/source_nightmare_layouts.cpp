#include "mini_torvek/layout/source_nightmare_layouts.hpp"

#include <algorithm>
#include <map>
#include <vector>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/layout/rule_file_cache.hpp"
#include "mini_torvek/layout/source_main_menu.hpp"
#include "mini_torvek/layout/source_result_layouts.hpp"
#include "mini_torvek/layout/source_text_metrics.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::size_t MAX_RULE_BYTES = 1024u * 1024u;

[[noreturn]] void malformed(const std::string& why) {
    throw std::runtime_error("malformed Nightmare Drill layout file: " + why);
}

std::filesystem::path rules_path() { return resource_dir() / "ui-rules" / "nightmare-drill-geometry.json"; }

// The region names of each orientation in file order (the strict parse keeps keys sorted).
std::shared_ptr<const std::map<std::string, std::vector<std::string>>> region_order() {
    using Order = std::map<std::string, std::vector<std::string>>;
    return cached_rule_file<Order>("nightmare-order", rules_path(), MAX_RULE_BYTES, [](const std::string& bytes) {
        Order order;
        const ordered_json doc = ordered_json::parse(bytes);
        for (const char* section : {"landscape_observation", "portrait_observation"}) {
            const ordered_json* regions = base::find_member(doc, section);
            if (!regions || !regions->is_object()) malformed(std::string(section) + " must map region names to parents");
            for (const auto& item : regions->items()) order[section].push_back(item.key());
        }
        return order;
    });
}

template <typename Json>
const Json& member(const Json& object, std::string_view key, std::string_view where) {
    const Json* v = base::find_member(object, key);
    if (!v) malformed("missing " + std::string(where) + "." + std::string(key));
    return *v;
}

double number(const json& object, std::string_view key, std::string_view where) {
    const json& v = member(object, key, where);
    if (!base::is_finite_number(v)) malformed(std::string(where) + "." + std::string(key) + " must be a number");
    return v.get<double>();
}

Pair pair_of(const json& t, std::string_view key, bool required = true, Pair fallback = {1, 1}) {
    const json* v = base::find_member(t, key);
    if (!v) {
        if (required) malformed("a transform lacks " + std::string(key));
        return fallback;
    }
    if (!v->is_array() || v->size() != 2 || !base::is_finite_number((*v)[0]) || !base::is_finite_number((*v)[1])) {
        malformed("transform " + std::string(key) + " must be two numbers");
    }
    return {(*v)[0].get<double>(), (*v)[1].get<double>()};
}

RectTransform transform_of(const json& t) {
    return RectTransform(pair_of(t, "anchor_min"), pair_of(t, "anchor_max"), pair_of(t, "pivot"),
                         pair_of(t, "anchored_position"), pair_of(t, "size_delta"), pair_of(t, "local_scale", false));
}

}  // namespace

RoleGeometries nightmare_geometry(const CanvasContext& context) {
    return nightmare_geometry(context, base::system_clock().utc_now());
}

RoleGeometries nightmare_geometry(const CanvasContext& context, base::WallTime now) {
    const auto rules = json_rule_file("nightmare", rules_path(), MAX_RULE_BYTES, "Nightmare Drill layout file");
    const json& doc = rules->json();
    if (base::integer_value(member(doc, "schema", "file")) != 1) throw LayoutError("invalid Nightmare Drill layout schema");
    const json& compiled = member(doc, "compiled_source_sha256", "file");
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
    const RoleGeometries menu = prepared_main_menu_geometry(context, "breakthrough", now);
    if (const RoleGeometry* button = menu.find("nightmare.menu")) {
        json m = meta("SideNavigation1649 -> MenuGroup1650 -> MenuButton1651");
        m["source_state_sha256"] = button->metadata()["source_state_sha256"];
        m["source_state_basis"] = button->metadata()["source_state_basis"];
        rows.add("nightmare.menu", common_record(context, button->rect(), true, m));
    }

    // The entry call-to-action under its two captions.
    const json& entry = member(doc, "entry", "file");
    const double center_x = landscape ? safe.right() - (number(entry, "landscape_right", "entry") +
                                                        number(entry, "landscape_parent_width", "entry") / 2) * s
                                      : safe.center().x;
    const double width = number(entry, "width", "entry") * s;
    const double height = number(entry, "height", "entry") * s;
    const Rect cta(center_x - width / 2, safe.bottom() - number(entry, "bottom", "entry") * s - height, width, height);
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
    result_options.rules = load_result_layout_rules();
    const ResultLayout result = dungeon_result_buttons(context, {"exit", "retry", "next"}, result_options);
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
    const json& quest = member(doc, "quest_content", "file");
    const json& titles = member(quest, "title_width_states", "quest_content");
    if (!titles.is_object() || titles.empty()) malformed("quest_content.title_width_states must map states to widths");
    double widest_title = 0;
    for (const auto& [_, w] : titles.items()) {
        if (!base::is_finite_number(w)) malformed("quest_content.title_width_states must map states to widths");
        widest_title = std::max(widest_title, w.get<double>());
    }
    const double quest_width = number(quest, "right_inset", "quest_content") + number(quest, "padding_left", "quest_content") +
                               number(quest, "padding_right", "quest_content") + widest_title +
                               number(quest, "title_gap", "quest_content") + number(quest, "pin_width", "quest_content");
    const json& timer = member(doc, "timer_content", "file");
    TextLabels glyphs;
    for (char d = '0'; d <= '9'; ++d) glyphs.emplace_back(std::string(1, d), std::string(1, d));
    glyphs.emplace_back(":", ":");
    glyphs.emplace_back(".", ".");
    const TextWidths advances = source_text_widths(glyphs, number(timer, "font_size", "timer_content"));
    double widest_digit = 0;
    for (char d = '0'; d <= '9'; ++d) widest_digit = std::max(widest_digit, advances.width(std::string(1, d)));
    const double clock_width = 7 * widest_digit + advances.width(":") + advances.width(".");
    const double timer_width = number(timer, "padding_left", "timer_content") + number(timer, "padding_right", "timer_content") +
                               number(timer, "icon_width", "timer_content") + number(timer, "gap", "timer_content") +
                               clock_width;
    const double text_height = number(timer, "text_height", "timer_content");

    // Observation regions of this orientation, in file order.
    const std::string section = landscape ? "landscape_observation" : "portrait_observation";
    const json& regions = member(doc, section, "file");
    if (!regions.is_object()) malformed(section + " must map region names to parents");
    for (const char* needed : {"hud", "timer", "main_key"}) member(regions, needed, section);
    const json& native = member(doc, "native_content_sources", "file");
    for (const std::string& name : region_order()->at(section)) {
        const json& region = member(regions, name, section);
        const json& parents = member(region, "parents", section + "." + name);
        const json& source = member(region, "source", section + "." + name);
        if (!parents.is_array() || !source.is_string()) malformed(section + "." + name + " needs parents and a source");
        Rect rect = safe;
        for (const json& parent : parents) rect = child_rect(rect, transform_of(parent), s);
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
