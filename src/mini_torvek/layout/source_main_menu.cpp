#include "mini_torvek/layout/source_main_menu.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/rule_file_cache.hpp"
#include "mini_torvek/layout/source_dungeon_geometry.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

constexpr std::size_t MAX_STATE_BYTES = 1024u * 1024u;
// Fingerprints of the game UI source the constants follow; labels nothing compares.
constexpr std::string_view MENU_COMPILED_SHA256 = "3a6f9c2e5b8d1f4a7c0e3b6d9f2a5c8e1b4d7f0a3c6e9b2d5f8a1c4e7b0d3f6a";
constexpr std::string_view FUNCTION1649_SHA256 = "e1b4d7f0a3c6e9b2d5f8a1c4e7b0d3f6a9c2e5b8d1f4a7c0e3b6d9f2a5c8e1b4";
constexpr std::string_view ASSUMPTION_PREFIX = "candidate initial-menu ";

struct MenuTarget {
    std::string role;
    std::string content_id;
    std::string parameter;
    int parameter_index;
    std::string scene;
    std::string module;
    std::string hidden_message;
};

MenuTarget menu_target(std::string_view menu_id) {
    if (menu_id == "abyss") {
        return {"abyss.menu", "abyss", "menu_abyssDungeon", 31, "main_menu", "abyss",
                "Abyss menu is hidden in the supplied current visibility state"};
    }
    if (menu_id == "breakthrough") {
        return {"nightmare.menu", "breakthrough", "menu_breakthroughDungeon", 35, "nightmare", "nightmare_drill",
                "Breakthrough menu is hidden in the supplied current visibility state"};
    }
    throw LayoutError("only mapped content menu IDs may be selected");
}

bool take_menu_flag(SceneInputs& inputs, const std::string& name, Notes& notes) {
    const std::optional<json> v = inputs.take(name);
    if (!v) {
        notes.push_back(std::string(ASSUMPTION_PREFIX) + name + "=False");
        return false;
    }
    if (!v->is_boolean()) throw LayoutError(name + " must be an explicit boolean or unknown");
    return v->get<bool>();
}

std::vector<std::string> take_visible(SceneInputs& inputs, const std::string& name, const std::vector<std::string>& authored,
                                      Notes& notes) {
    const std::optional<json> v = inputs.take(name);
    if (!v) {
        notes.push_back(std::string(ASSUMPTION_PREFIX) + name + ": all authored items visible");
        return authored;
    }
    const std::string refusal = name + " must contain unique authored menu IDs";
    if (!v->is_array()) throw LayoutError(refusal);
    std::set<std::string> given;
    for (const json& id : *v) {
        if (!id.is_string() || std::find(authored.begin(), authored.end(), id.get<std::string>()) == authored.end() ||
            !given.insert(id.get<std::string>()).second) {
            throw LayoutError(refusal);
        }
    }
    std::vector<std::string> out;
    for (const std::string& id : authored) {
        if (given.count(id)) out.push_back(id);
    }
    return out;
}

double group_height(std::size_t items, bool separator) {
    if (items == 0) return 0;
    const double rows = std::ceil(static_cast<double>(items) / 4);
    return rows * 88 + (rows - 1) * 26 + (separator ? 34 : 0);
}


// ---- the schedule file ----

[[noreturn]] void menu_malformed(const std::string& why) { throw std::runtime_error("malformed menu state file: " + why); }

const json& menu_member(const json& object, const char* key) {
    const json* v = base::find_member(object, key);
    if (!v) menu_malformed(std::string("missing ") + key);
    return *v;
}

int digits(std::string_view text, std::size_t& i, std::size_t count) {
    if (i + count > text.size()) menu_malformed("bad schedule time");
    int out = 0;
    for (std::size_t k = 0; k < count; ++k, ++i) {
        if (text[i] < '0' || text[i] > '9') menu_malformed("bad schedule time");
        out = out * 10 + (text[i] - '0');
    }
    return out;
}

// An ISO date-time read as a wall-clock time of UTC+9; a written offset is
// replaced, never applied.
base::WallTime korean_time(const json& value) {
    if (!value.is_string()) menu_malformed("schedule times must be text");
    const std::string text = value.get<std::string>();
    std::size_t i = 0;
    const int year = digits(text, i, 4);
    if (i >= text.size() || text[i++] != '-') menu_malformed("bad schedule time");
    const int month = digits(text, i, 2);
    if (i >= text.size() || text[i++] != '-') menu_malformed("bad schedule time");
    const int day = digits(text, i, 2);
    int hour = 0, minute = 0, second = 0;
    std::int64_t micros = 0;
    if (i < text.size() && (text[i] == 'T' || text[i] == ' ')) {
        ++i;
        hour = digits(text, i, 2);
        if (i >= text.size() || text[i++] != ':') menu_malformed("bad schedule time");
        minute = digits(text, i, 2);
        if (i < text.size() && text[i] == ':') {
            ++i;
            second = digits(text, i, 2);
            if (i < text.size() && text[i] == '.') {
                ++i;
                std::size_t count = 0;
                while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
                    if (count < 6) micros = micros * 10 + (text[i] - '0');
                    ++count;
                    ++i;
                }
                if (count == 0) menu_malformed("bad schedule time");
                for (; count < 6; ++count) micros *= 10;
            }
        }
    }
    if (i < text.size()) {  // an offset, which Korean wall-clock time replaces
        if (text[i] == 'Z' && i + 1 == text.size()) {
            i = text.size();
        } else if (text[i] == '+' || text[i] == '-') {
            ++i;
            digits(text, i, 2);
            if (i < text.size() && text[i] == ':') ++i;
            digits(text, i, 2);
        }
        if (i != text.size()) menu_malformed("bad schedule time");
    }
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) menu_malformed("bad schedule time");
    return std::chrono::sys_days(date) + std::chrono::hours(hour - 9) + std::chrono::minutes(minute) +
           std::chrono::seconds(second) + std::chrono::microseconds(micros);
}

bool any_active(const json& rows, base::WallTime now) {
    if (!rows.is_array()) menu_malformed("schedules must be lists");
    bool active = false;
    for (const json& row : rows) {
        const json& zone = menu_member(row, "timezone");
        if (zone != "KST") throw LayoutError("unmapped menu schedule timezone");
        if (korean_time(menu_member(row, "start")) <= now && now <= korean_time(menu_member(row, "end"))) active = true;
    }
    return active;
}

std::shared_ptr<const JsonRuleFile> menu_schedule(const RuleDocuments& documents) {
    return documents.ui_rule_file("menu-state", "source-menu-state.json", MAX_STATE_BYTES, "menu state file");
}

}  // namespace

const std::vector<std::string>& menu_top_ids() {
    static const std::vector<std::string> ids = {"cash_shop", "event", "notice", "mail"};
    return ids;
}

const std::vector<std::string>& menu_main_ids() {
    static const std::vector<std::string> ids = {"character", "inventory", "crafting", "alchemy",
                                                 "quest",     "arbeit",    "mission",  "exchange"};
    return ids;
}

const std::vector<std::string>& menu_content_ids() {
    static const std::vector<std::string> ids = {"fieldboss", "abyss",  "saga_tower", "memorial_saga",
                                                 "raid",      "breakthrough", "bard_song"};
    return ids;
}

RoleGeometries calculate_main_menu_geometry(const CanvasContext& context, SceneInputs inputs) {
    const std::optional<json> menu_id = inputs.take("menu_id");
    if (menu_id && !menu_id->is_string()) throw LayoutError("only mapped content menu IDs may be selected");
    const MenuTarget target = menu_target(menu_id ? menu_id->get<std::string>() : "abyss");
    bool abyss_enabled = true;
    if (const std::optional<json> v = inputs.take("abyss_enabled")) {
        if (!v->is_boolean()) throw LayoutError("abyss_enabled must be boolean");
        abyss_enabled = v->get<bool>();
    }
    std::vector<std::string> enabled_roles;
    if (const std::optional<json> v = inputs.take("enabled_roles")) {
        const std::string refusal = "only the mapped " + target.role + " role may be enabled";
        if (!v->is_array() || v->size() > 1) throw LayoutError(refusal);
        for (const json& role : *v) {
            if (role != target.role) throw LayoutError(refusal);
            enabled_roles.push_back(target.role);
        }
    }
    Notes notes;
    const Rect client = context.root_rect();
    Rect safe = context.safe_rect();
    if (const std::optional<json> v = inputs.take("safe_area")) {
        const std::optional<Rect> area = rect_input(*v);
        if (!area || !client.contains(*area)) throw LayoutError("main menu safe_area must be an in-client physical rectangle");
        safe = *area;
    } else if (!context.viewport().safe_area()) {
        notes.emplace_back("candidate Screen.SafeArea has zero client insets");
    }
    const bool banner = take_menu_flag(inputs, "banner_enabled", notes);
    const bool weca = take_menu_flag(inputs, "weca_visible", notes);
    const std::vector<std::string> top = take_visible(inputs, "visible_top_ids", menu_top_ids(), notes);
    const std::vector<std::string> main = take_visible(inputs, "visible_main_ids", menu_main_ids(), notes);
    const std::vector<std::string> content = take_visible(inputs, "visible_content_ids", menu_content_ids(), notes);

    const auto index = std::find(content.begin(), content.end(), target.content_id);
    if (index == content.end()) {
        if (!enabled_roles.empty()) throw LayoutError(target.hidden_message);
        inputs.take("scroll_offset");  // not read for a hidden item
        if (!inputs.remaining().empty()) throw std::invalid_argument("unknown main menu inputs: " + inputs.remaining().front());
        return {};
    }
    double scroll = 0;
    if (const std::optional<json> v = inputs.take("scroll_offset")) {
        if (!is_nonnegative_number(*v)) throw LayoutError("scroll_offset must be a finite nonnegative UI-unit distance");
        scroll = v->get<double>();
    } else {
        notes.emplace_back(std::string(ASSUMPTION_PREFIX) + "focus does not shift scroll; scroll_offset=0");
    }
    if (!inputs.remaining().empty()) throw std::invalid_argument("unknown main menu inputs: " + inputs.remaining().front());

    const double s = context.scale();
    const double panel_left = safe.right() - 582 * s;
    const double section_top = banner ? 222 : 30;
    const double preceding = group_height(top.size(), false) + 40 + group_height(main.size() + (weca ? 1 : 0), true);
    const auto i = static_cast<std::size_t>(index - content.begin());
    const double row = static_cast<double>(i / 4);
    const double column = static_cast<double>(i % 4);
    const Rect button(panel_left + (52 + 100 * column) * s,
                      safe.top() + (section_top + 20 + preceding + 114 * row - scroll) * s, 82 * s, 88 * s);
    const Rect viewport(panel_left + 20 * s, safe.top() + section_top * s, 446 * s, safe.height() - section_top * s);
    std::optional<Rect> crop;
    if (const std::optional<Rect> clip = viewport.intersection(client)) crop = button.intersection(*clip);
    const bool fully_visible = crop && crop->contains(button);
    const bool assumed = !notes.empty();

    json meta = {{"candidate", true},
                 {"runtime_click_approved", false},
                 {"coordinate_space", "physical-client"},
                 {"actuator", !assumed},
                 {"source", "Resources/MMML/SideNavigationUI/SideNavigationUI.mmml.xml"},
                 {"source_functions", {1649, 1650, 1651, 1652}},
                 {"compiled_source_sha256", MENU_COMPILED_SHA256},
                 {"function1649_sha256", FUNCTION1649_SHA256},
                 {"source_owner", "SideNavigation1649 -> MenuGroup1650 -> MenuButton1651 (content icon 1652)"},
                 {"source_parameter", target.parameter},
                 {"source_parameter_index", target.parameter_index},
                 {"assumptions", notes},
                 {"unresolved_inputs", json::array()},
                 {"provenance", assumed ? "source-with-experimental-assumption" : "source-with-explicit-state"},
                 {"scene", target.scene},
                 {"module", target.module},
                 {"scale", s},
                 {"animation", "settled-only; panel and content tween0.5s"},
                 {"visible_top_ids", top},
                 {"visible_main_ids", main},
                 {"visible_content_ids", content},
                 {"banner_enabled", banner},
                 {"weca_visible", weca},
                 {"scroll_offset_ui", scroll},
                 {"fully_visible", fully_visible},
                 {"enabled_from_route", !enabled_roles.empty()},
                 {"source_enabled", abyss_enabled},
                 {"scroll_viewport_bounds", bounds_metadata(viewport)},
                 {"icon_bounds", bounds_metadata(Rect(button.left() + 21 * s, button.top(), 40 * s, 40 * s))}};
    if (assumed) {
        crop = Rect(panel_left + 20 * s, safe.top(), 446 * s, safe.height()).intersection(safe);
        meta["observation_only"] = true;
        meta["provenance"] = "source-state-observation-union";
    }
    const bool enabled = !assumed && fully_visible && abyss_enabled && !enabled_roles.empty();
    RoleGeometries rows;
    rows.add(target.role, DungeonGeometry(target.role, button, crop, crop.has_value(), enabled, meta));
    return rows;
}

MenuStateAt source_menu_state(const RuleDocuments& documents, base::Clock& clock) {
    return source_menu_state(documents, clock.utc_now());
}

MenuStateAt source_menu_state(const RuleDocuments& documents, base::WallTime now) {
    const auto schedule = menu_schedule(documents);
    const json& doc = schedule->json();
    const json& schema = menu_member(doc, "schema");
    if (base::integer_value(schema) != 1) throw LayoutError("invalid authored menu state schema");
    const json& features = menu_member(doc, "features");
    std::vector<std::string> content = menu_content_ids();
    for (const auto& [item, feature] : {std::pair<const char*, const char*>{"memorial_saga", "MemorialSaga"},
                                        {"breakthrough", "BreakthroughDungeon"},
                                        {"bard_song", "BardSong"}}) {
        const json& kr = menu_member(menu_member(features, feature), "KR");
        if (kr != "TRUE" && kr != "FALSE") throw LayoutError(std::string("menu feature needs its source activation rule: ") + feature);
        if (kr == "FALSE") content.erase(std::find(content.begin(), content.end(), item));
    }
    const bool banner = any_active(menu_member(doc, "banners"), now);
    const bool weca = any_active(menu_member(doc, "auctions"), now);
    MenuStateAt out;
    out.state = SceneInputs(json{{"banner_enabled", banner},
                                 {"weca_visible", weca},
                                 {"visible_top_ids", menu_top_ids()},
                                 {"visible_main_ids", menu_main_ids()},
                                 {"visible_content_ids", content},
                                 {"scroll_offset", 0}});
    out.source_state_sha256 = schedule->sha256;
    out.source_state_revision = std::make_shared<const json>(menu_member(doc, "revision"));
    out.source_state_basis = std::make_shared<const json>(menu_member(doc, "source_inputs"));
    return out;
}

RoleGeometries prepared_main_menu_geometry(const CanvasContext& context, const RuleDocuments& documents,
                                           std::string_view menu_id, base::WallTime now) {
    MenuStateAt at = source_menu_state(documents, now);
    SceneInputs inputs = at.state;
    inputs.set("safe_area", context.safe_rect());
    inputs.set("menu_id", std::string(menu_id));
    const RoleGeometries rows = calculate_main_menu_geometry(context, std::move(inputs));
    RoleGeometries out;
    for (const auto& [role, record] : rows) {
        json meta = record.metadata();
        meta["source_state_sha256"] = at.source_state_sha256;
        meta["source_state_revision"] = *at.source_state_revision;
        meta["source_state_basis"] = *at.source_state_basis;
        meta["runtime_geometry_reads"] = 0;
        out.add(role, record.with_metadata(meta));
    }
    return out;
}

}  // namespace mini_torvek
