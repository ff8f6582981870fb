#include "mini_torvek/memory/current_abyss_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "mini_torvek/coords/fixed_dungeon_geometry.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/source_abyss_data.hpp"
#include "mini_torvek/memory/mmml_source.hpp"
#include "mini_torvek/memory/ui_json.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

constexpr const char* ABYSS_ROW_SOURCE = "current Abyss source callback/native RaycastTarget";
constexpr const char* ABYSS_MENU_ROW_SOURCE = "SideNavigationUI1649/SideNavigationButton1651 props.type and current callback/native bounds";
constexpr const char* ABYSS_SELECT_PANEL = "AbyssDungeonSelectUIInstance";
constexpr const char* ABYSS_ENTRY_PANEL = "AbyssDungeonEntryUIInstance";
constexpr const char* ABYSS_MENU_PANEL = "SideNavigationUIInstance";
constexpr const char* ABYSS_SCROLL_ROLE = "abyss.list.scroll";
constexpr int ABYSS_WHEEL_STEP = 120;
constexpr double ABYSS_VIEWPORT_SLACK = 2;

std::string abyss_view_model_class(const std::string& panel) {
    const std::string suffix = "UIInstance";
    const std::string stem = panel.ends_with(suffix) ? panel.substr(0, panel.size() - suffix.size()) : panel;
    return stem + "UIViewModelComponent";
}

Rect abyss_rect_of(const json& value) {
    return Rect(value.at(0).get<double>(), value.at(1).get<double>(), value.at(2).get<double>(), value.at(3).get<double>());
}

bool abyss_proven(const json& candidate) { return candidate.contains("native_geometry_proof") && candidate.contains("rect_client"); }

bool abyss_tagged(const json& candidate, const char* tag) {
    const json& t = ui_member(candidate, "tag");
    return t.is_string() && t.get<std::string>() == tag;
}

bool abyss_runtime_disabled(const json& candidate) { return ui_member(ui_member(candidate, "runtime_attributes"), "disabled") == true; }

// The event id of a model value, when it is an event that is present.
std::optional<json> abyss_event_id(const json& value) {
    if (!value.is_object() || ui_member(value, "event_present") != true) return std::nullopt;
    return ui_member(value, "event_id");
}

// The capture of one panel as a model view.
struct AbyssPanelModel {
    Model model;
    explicit AbyssPanelModel(const json& panel) : model(ui_member(panel, "model")) {}
    const json& values(std::optional<std::int32_t> id) const {
        static const json none = json::object();
        return id ? model.values(*id) : none;
    }
};

const std::string* abyss_text_of(const json& value) { return value.is_string() ? &value.get_ref<const std::string&>() : nullptr; }

std::optional<std::string> abyss_key_of(const auto& table, const json& text) {
    const std::string* t = abyss_text_of(text);
    if (t == nullptr) return std::nullopt;
    for (const auto& [label, key] : table) {
        if (*t == label) return std::string(key);
    }
    return std::nullopt;
}

}  // namespace

// ---- sessions ----

const std::vector<std::string> CurrentAbyssSession::PANEL_NAMES = {ABYSS_SELECT_PANEL, ABYSS_ENTRY_PANEL};
const std::vector<std::string> CurrentMenuSession::PANEL_NAMES = {ABYSS_MENU_PANEL};

CurrentAbyssSession::~CurrentAbyssSession() = default;

const CurrentAbyssSession::Section& CurrentAbyssSession::section() const {
    static const Section abyss{"abyss_declarations", "Current XElem shape changed", "Current Abyss model unavailable",
                               "Current Abyss model bound exceeded", "Current Abyss model crosses forests"};
    return abyss;
}

const CurrentAbyssSession::Section& CurrentMenuSession::section() const {
    static const Section menu{"menu_declarations", "Current menu XElem layout changed", "Current menu model unavailable",
                              "Current menu model bound exceeded", "Current menu model crosses forests"};
    return menu;
}

const json& CurrentAbyssSession::declarations() const {
    if (!appended_) {
        appended_ = std::make_unique<json>(appended_declarations(CurrentCraftSession::declarations(),
                                                               ui_rows(ui_member(*source_, "abyss_declarations"), "types")));
    }
    return *appended_;
}

const json& CurrentMenuSession::declarations() const {
    if (!menu_appended_) {
        menu_appended_ = std::make_unique<json>(
            appended_declarations(CurrentAbyssSession::declarations(), ui_rows(ui_member(*source_, "menu_declarations"), "types")));
    }
    return *menu_appended_;
}

json CurrentAbyssSession::abyss_model(std::uint64_t handle) {
    const Section& s = section();
    const auto [forest, root] = view_model_root(handle, s.shape_changed);
    if (forest == 0) throw MapReadPending(s.model_unavailable);
    std::vector<std::string> names;
    for (const json& name : ui_rows(ui_member(*source_, s.name), "model_attributes")) {
        if (name.is_string()) names.push_back(name.get<std::string>());
    }
    // Bounded like the crafting walk, so a runaway model is observed again
    // instead of read without end.
    return walk_model(forest, root, {names, CURRENT_ABYSS_MODEL_BOUND, s.model_bound, s.crosses_forests});
}

json CurrentAbyssSession::current_abyss() {
    clear_guards();
    const std::string expected = ui_text(ui_member(craft(), "ui-source"), "source_sha256");
    const json proof = verify_mmml_source(client_folder(), expected);
    json panels = json::object();
    for (const auto& [name, instance] : active_crafting_panels()) {
        const DeclaredFields declared = declared_fields(instance, name);
        const std::uint64_t component = declared_ref(instance, declared, "viewModelComponent");
        const DeclaredFields component_fields = declared_fields(component, abyss_view_model_class(name));
        const std::uint64_t handle = declared_ref(component, component_fields, "uiHandle");
        panels[name] = {{"ui_pointer", hex_address(instance)},
                        {"ui_type", name},
                        {"layout", processing_layout(handle)},
                        {"model", abyss_model(handle)}};
    }
    assert_stable();
    return {{"stable", true},
            {"panels", panels},
            {"mmml_source_proof", proof},
            {"current_mmml_sha256", ui_member(proof, "canonical_sha256")},
            {"observed_at", base::iso_utc(sources_.time().utc_now())}};
}

// ---- collection ----

namespace {

json abyss_collect_with(CurrentAbyssSession& session, const UiRouteSnapshot& snapshot) {
    const std::array<std::int64_t, 2> size{snapshot.width, snapshot.height};
    const json frame = session.read_frame(snapshot.signature, size);
    json read = session.current_abyss();
    for (auto& [name, panel] : read.at("panels").items()) {
        (void)name;
        detail::native_rows(session, panel, size, frame);
    }
    session.assert_stable();
    return read;
}

}  // namespace

json collect_current_abyss(RouteWindow& window, const UiRouteSnapshot& snapshot, std::stop_token stop,
                           const AbyssSessionFactory& session_factory) {
    const auto pid = static_cast<std::uint32_t>(window.window_facts().pid);
    std::unique_ptr<CurrentAbyssSession> session =
        session_factory ? session_factory(pid, std::move(stop)) : std::make_unique<CurrentAbyssSession>(pid, std::move(stop));
    return abyss_collect_with(*session, snapshot);
}

json collect_current_menu(RouteWindow& window, const UiRouteSnapshot& snapshot, std::stop_token stop,
                          const AbyssSessionFactory& session_factory) {
    if (session_factory) return collect_current_abyss(window, snapshot, std::move(stop), session_factory);
    return collect_current_abyss(window, snapshot, std::move(stop), [](std::uint32_t pid, std::stop_token token) {
        return std::unique_ptr<CurrentAbyssSession>(std::make_unique<CurrentMenuSession>(pid, std::move(token)));
    });
}

// ---- the Abyss scene ----

namespace {

class AbyssScene {
public:
    AbyssScene(const CanvasContext& context, const json& panel, json& scene)
        : context_(context), safe_(context.safe_rect()), candidates_(ui_rows(ui_member(panel, "layout"), "candidates")), scene_(scene) {}

    void add_row(const std::string& role, const Rect& rect, bool enabled, const char* purpose, const json& extra = json::object()) {
        if (!safe_.contains(rect)) return;
        json metadata = {{"source", ABYSS_ROW_SOURCE}, {"normalized_roi", context_.viewport().rect_to_normalized(rect)}};
        if (purpose != nullptr) metadata["ocr_purpose"] = purpose;
        metadata.update(extra);
        json row = {{"rect", rect_metadata(rect)}, {"ocr_rect", rect_metadata(rect)}, {"visible", true}, {"enabled", enabled}, {"metadata", metadata}};
        if (enabled) row["click_rect"] = rect_metadata(rect);
        scene_["rows"][role] = std::move(row);
    }

    // The one measured button carrying the model event, or null.
    const json* event_row(const json& value) const {
        const std::optional<json> id = abyss_event_id(value);
        if (!id) return nullptr;
        const json* found = nullptr;
        std::set<std::uint64_t> buttons;
        for (const json& c : candidates_) {
            if (!c.contains("button_pointer") || !abyss_proven(c) || ui_member(c, "model_event_id") != *id) continue;
            if (buttons.insert(c.at("button_pointer").get<std::uint64_t>()).second && buttons.size() > 1) {
                throw MapReadPending("Current Abyss callback has multiple active buttons");
            }
            found = &c;
        }
        return found;
    }

    void bind(const std::string& role, const json& value, bool enabled, const char* purpose) {
        const json* row = event_row(value);
        if (row == nullptr) return;
        add_row(role, abyss_rect_of(row->at("rect_client")), enabled && !abyss_runtime_disabled(*row), purpose);
    }

    void observation_rows() {
        for (const auto& [tag, purpose] : {std::pair{"t-CommonHeaderUI", "title"}, std::pair{"t-PageBottomButtonGroup", "footer"}}) {
            int n = 0;
            for (const json& c : candidates_) {
                if (!abyss_tagged(c, tag) || !abyss_proven(c)) continue;
                const auto clipped = abyss_rect_of(c.at("rect_client")).intersection(safe_);
                if (clipped) add_row(std::string("observe.") + purpose + "." + std::to_string(n), *clipped, false, purpose);
                ++n;
            }
        }
    }

    const json& candidates() const { return candidates_; }
    const Rect& safe() const { return safe_; }
    json& scene() { return scene_; }

private:
    const CanvasContext& context_;
    Rect safe_;
    const json& candidates_;
    json& scene_;
};

void abyss_list(AbyssScene& s, const AbyssPanelModel& pm) {
    const Model& m = pm.model;
    const std::int32_t data = m.data();
    json& state = s.scene()["state"];
    json titles = json::array();
    const std::vector<std::int32_t> groups = m.list(data, "dungeonGroups");
    for (const std::int32_t g : groups) titles.push_back(ui_member(m.values(g), "title"));
    state["groups"] = titles;
    if (const auto season = m.ref(data, "seasonList")) state["season_index"] = ui_member(m.values(*season), "selectedIndex");

    struct Noted {
        std::size_t position;
        Rect rect;
    };
    std::vector<Noted> noted;
    std::map<std::string, std::vector<std::size_t>> keyed;  // key -> list positions
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const json& group = m.values(groups[i]);
        if (const json* row = s.event_row(ui_member(group, "onClick"))) noted.push_back({i, abyss_rect_of(row->at("rect_client"))});
        const auto key = abyss_key_of(fixed_dungeon::ABYSS_GROUPS, ui_member(group, "title"));
        if (!key) continue;
        keyed[*key].push_back(i);
        s.bind("abyss.list.group." + *key, ui_member(group, "onClick"), ui_member(group, "isLocked") != true, "cards");
    }

    std::vector<Rect> parents;
    for (const json& c : s.candidates()) {
        if (abyss_tagged(c, "vscroll") && abyss_proven(c)) parents.push_back(abyss_rect_of(c.at("rect_client")));
    }
    for (const auto& [label, key_view] : fixed_dungeon::ABYSS_GROUPS) {
        (void)label;
        const std::string key(key_view);
        const auto found = keyed.find(key);
        if (found == keyed.end() || found->second.size() != 1) continue;
        const std::size_t position = found->second.front();
        std::optional<Rect> clip;
        std::vector<std::size_t> visible;
        int showing = 0;
        for (const Rect& parent : parents) {
            const auto area = parent.intersection(s.safe());
            if (!area) continue;
            std::vector<std::size_t> inside;
            for (const Noted& n : noted) {
                if (area->contains(n.rect)) inside.push_back(n.position);
            }
            if (inside.empty()) continue;
            ++showing;
            clip = area;
            visible = std::move(inside);
        }
        if (showing != 1) continue;
        const std::string role = "abyss.list.group." + key;
        json& rows = s.scene()["rows"];
        if (rows.contains(role) && !clip->contains(abyss_rect_of(rows[role].at("rect")))) rows.erase(role);
        if (rows.contains(role)) continue;
        const auto [first, last] = std::minmax_element(visible.begin(), visible.end());
        const int delta = position < *first ? ABYSS_WHEEL_STEP : position > *last ? -ABYSS_WHEEL_STEP : 0;
        if (delta == 0) continue;
        s.add_row(ABYSS_SCROLL_ROLE, *clip, true, nullptr, {{"input_kind", "scroll-only"}});
        s.scene()["scroll"][role] = {{"role", ABYSS_SCROLL_ROLE}, {"wheel_delta", delta}};
    }
}

void abyss_entry(AbyssScene& s, const AbyssPanelModel& pm) {
    const Model& m = pm.model;
    const std::int32_t data = m.data();
    const json& values = m.values(data);
    json& state = s.scene()["state"];
    json& selected = s.scene()["selected_roles"];

    if (const auto mode = m.ref(data, "playMode")) {
        const std::vector<std::int32_t> buttons = m.list(*mode, "buttons");
        if (buttons.size() != 2) throw MapReadPending("Current Abyss play mode source count changed");
        const json& index = ui_member(m.values(*mode), "selectedIndex");
        for (std::size_t i = 0; i < 2; ++i) {
            const std::string party = i == 0 ? "solo" : "together";
            s.bind("abyss.party." + party, ui_member(m.values(buttons[i]), "onClick"), true, "header");
            if (index.is_number_integer() && index.get<std::int64_t>() == static_cast<std::int64_t>(i)) {
                selected.push_back("abyss.party." + party);
                state["party"] = party;
            }
        }
    }
    if (const auto step = m.ref(data, "difficultyStep")) {
        const json& index = ui_member(m.values(*step), "selectedIndex");
        const auto table = abyss_difficulties(resource_dir() / "ui-rules" / "source-abyss-difficulties.json");
        for (const std::int32_t id : m.list(*step, "steps")) {
            const json& v = m.values(id);
            const auto key = abyss_key_of(table->keys, ui_member(v, "text"));
            if (!key) continue;
            const std::string role = "abyss.difficulty." + *key;
            s.bind(role, ui_member(v, "onClickEvent"), ui_member(v, "isNotUnlocked") != true, "header");
            if (!index.is_null() && ui_member(v, "index") == index) selected.push_back(role);
        }
    }
    if (const auto chance = m.ref(data, "chanceMeetingButton")) {
        const auto toggle = m.ref(*chance, "toggle");
        if (toggle && ui_member(m.values(*chance), "isActive") == true) {
            const json& t = m.values(*toggle);
            const bool enabled = ui_member(t, "enabled") == true;
            s.bind("abyss.entry.match", ui_member(t, "onclick"), enabled, "toggle");
            state["matching"] = {{"selected", ui_member(t, "value")}, {"disabled", !enabled}};
        }
    }
    for (const auto& [prefix, role] : {std::pair{"entry", "abyss.entry.confirm"}, std::pair{"left", "abyss.entry.left"}}) {
        const std::string p(prefix);
        if (ui_member(values, p + "ButtonVisible") != true) continue;
        s.bind(role, ui_member(values, p + "ButtonEvent"), ui_member(values, p + "ButtonEnabled") == true, "footer");
    }
    const auto price = m.ref(data, "entryButtonPrice");
    state["entry_text"] = ui_member(values, "entryButtonText");
    state["entry_price"] = price ? ui_member(m.values(*price), "priceText") : json("");
    state["entry_visible"] = ui_member(values, "entryButtonVisible");
    state["entry_enabled"] = ui_member(values, "entryButtonEnabled");
    state["left_visible"] = ui_member(values, "leftButtonVisible");
    state["unique_rewards"] = ui_member(values, "showUniqueRewards");
}

}  // namespace

json calculate_current_abyss(const CanvasContext& context, const json& current) {
    if (ui_member(current, "stable") != true) throw MapReadPending("Current Abyss read changed");
    const json& panels = ui_member(current, "panels");
    const json* panel = nullptr;
    std::string scene_name;
    if (const json& entry = ui_member(panels, ABYSS_ENTRY_PANEL); entry.is_object()) {
        panel = &entry;
        scene_name = "abyss.entry";
    } else if (const json& list = ui_member(panels, ABYSS_SELECT_PANEL); list.is_object()) {
        panel = &list;
        scene_name = "abyss.list";
    }
    if (panel == nullptr) return {{"rows", json::object()}};

    const json& layout = ui_member(*panel, "layout");
    const double scale = ui_member(layout, "scale").get<double>();
    const json& screen = ui_member(layout, "screen_ui");
    const Viewport& viewport = context.viewport();
    if (std::abs(screen.at(0).get<double>() * scale - static_cast<double>(viewport.width())) > ABYSS_VIEWPORT_SLACK ||
        std::abs(screen.at(1).get<double>() * scale - static_cast<double>(viewport.height())) > ABYSS_VIEWPORT_SLACK) {
        throw MapReadPending("Current Abyss viewport changed");
    }

    json scene = {{"scene", scene_name},
                  {"rows", json::object()},
                  {"state", json::object()},
                  {"selected_roles", json::array()},
                  {"scroll", json::object()},
                  {"observed_at", ui_member(current, "observed_at")}};
    AbyssScene s(context, *panel, scene);
    const AbyssPanelModel model(*panel);
    s.observation_rows();
    if (scene_name == "abyss.list") {
        abyss_list(s, model);
    } else {
        abyss_entry(s, model);
    }
    return scene;
}

// ---- the side menu ----

json calculate_current_menu(const CanvasContext& context, const json& current) {
    if (ui_member(current, "stable") != true) throw MapReadPending("Current menu changed during layout read");
    json rows = json::object();
    const json& panel = ui_member(ui_member(current, "panels"), ABYSS_MENU_PANEL);
    if (!panel.is_object()) return rows;
    const Model model(ui_member(panel, "model"));
    const json& candidates = ui_rows(ui_member(panel, "layout"), "candidates");
    const Rect safe = context.safe_rect();
    std::vector<Rect> viewports;
    for (const json& c : candidates) {
        if (abyss_tagged(c, "vscroll") && abyss_proven(c)) viewports.push_back(abyss_rect_of(c.at("rect_client")));
    }
    for (const auto& [role, member] : {std::pair{"abyss.menu", "menu_abyssDungeon"}, std::pair{"nightmare.menu", "menu_breakthroughDungeon"}}) {
        const auto item = model.ref(model.data(), member);
        if (!item) continue;
        const json& v = model.values(*item);
        if (ui_member(v, "isVisible") != true) continue;
        const bool enabled = ui_member(v, "enable") == true;
        const std::optional<json> id = abyss_event_id(ui_member(v, enabled ? "onClickEnabled" : "onClickDisabled"));
        if (!id) continue;
        const json& type = ui_member(v, "type");
        std::set<std::uint64_t> buttons;
        const json* match = nullptr;
        for (const json& c : candidates) {
            if (!c.contains("button_pointer") || !abyss_proven(c) || ui_member(c, "model_event_id") != *id || ui_member(c, "name") != type) continue;
            buttons.insert(c.at("button_pointer").get<std::uint64_t>());
            match = &c;
        }
        if (buttons.size() != 1) continue;
        const Rect rect = abyss_rect_of(match->at("rect_client"));
        if (!safe.contains(rect)) continue;
        if (viewports.size() != 1 || !viewports.front().contains(rect)) continue;
        rows[role] = {{"rect", rect_metadata(rect)},
                      {"click_rect", rect_metadata(rect)},
                      {"ocr_rect", rect_metadata(rect)},
                      {"visible", true},
                      {"enabled", true},
                      {"metadata",
                       {{"source", ABYSS_MENU_ROW_SOURCE},
                        {"source_parameter", member},
                        {"coordinate_space", meta::PHYSICAL_CLIENT},
                        {"normalized_roi", context.viewport().rect_to_normalized(rect)},
                        {"current_menu_enabled", enabled},
                        {"native_geometry_proof", match->at("native_geometry_proof")}}}};
    }
    return rows;
}

json prepare_current_menu(UiRouteRuntime& runtime, RouteWindow& window, std::stop_token stop, const AbyssSessionFactory& session_factory) {
    const UiRouteSnapshotPtr snapshot = runtime.refresh(window);
    if (!snapshot->available || !snapshot->context) throw runtime.preparation_required();
    const json current = collect_current_menu(window, *snapshot, std::move(stop), session_factory);
    const json rows = calculate_current_menu(*snapshot->context, current);
    PreparedBundle bundle;
    for (const auto& [role, row] : rows.items()) {
        const Rect rect = *rect_from_metadata(row.at("rect"));
        const json& click = ui_member(row, "click_rect");
        bundle.emplace_back(role, PreparedRecord(rect, click.is_null() ? std::nullopt : rect_from_metadata(click),
                                                 rect_from_metadata(row.at("ocr_rect")), row.at("visible").get<bool>(),
                                                 row.at("enabled").get<bool>(), row.at("metadata")));
    }
    runtime.publish_current_scene(window, "main_menu", bundle, snapshot);
    return rows;
}

}  // namespace mini_torvek
