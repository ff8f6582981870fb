// The scene families of the prepared route pool and their compile order.
// Only the calculators' fixed inputs are compiled here: catalog orders, the
// authored state flags of each screen and the canvas. Every intermediate
// state of every list scroll is compiled too, so a list executor never
// computes an offset: it sends the wheel input the current variant carries
// and looks up the next variant.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/coords/fixed_dungeon_geometry.hpp"
#include "mini_torvek/coords/fixed_life_geometry.hpp"
#include "mini_torvek/coords/fixed_snack_geometry.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/coords/prepared_route_state.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/layout/geometry_rule.hpp"
#include "mini_torvek/layout/scene_inputs.hpp"
#include "mini_torvek/layout/source_abyss_wipe_layouts.hpp"
#include "mini_torvek/layout/source_bag_layouts.hpp"
#include "mini_torvek/layout/source_chat_confirmation.hpp"
#include "mini_torvek/layout/source_common_observation.hpp"
#include "mini_torvek/layout/source_fullscreen_popups.hpp"
#include "mini_torvek/layout/source_growth_guide.hpp"
#include "mini_torvek/layout/source_hunt_layouts.hpp"
#include "mini_torvek/layout/source_life_observation.hpp"
#include "mini_torvek/layout/source_main_menu.hpp"
#include "mini_torvek/layout/source_map_layouts.hpp"
#include "mini_torvek/layout/source_nightmare_layouts.hpp"
#include "mini_torvek/layout/source_popup_layouts.hpp"
#include "mini_torvek/layout/source_processing_queue.hpp"
#include "mini_torvek/layout/source_processing_storage.hpp"
#include "mini_torvek/layout/source_quest_layouts.hpp"
#include "mini_torvek/layout/source_repair_layouts.hpp"
#include "mini_torvek/layout/source_result_layouts.hpp"
#include "mini_torvek/layout/source_snack_layouts.hpp"
#include "mini_torvek/layout/source_vanguard_layouts.hpp"
#include "mini_torvek/layout/ui_rule_pack.hpp"
#include "mini_torvek/store/catalog.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

const std::vector<std::string> CRAFTING_TABS = {"QuickCrafting", "Altering", "SkillCrafting", "Alchemy"};
const std::vector<std::string> GATHERING_TABS = {"State", "CombatSkill", "LivingSkill", "Class",
                                                 "MemorizeCollectionRune"};
const std::vector<std::vector<std::string>> RESULT_ROLE_ORDERS = {
    {"exit"},
    {"exit", "retry"},
    {"retry", "exit"},
    {"exit", "retry", "other"},
    {"exit", "other", "retry"},
    {"retry", "exit", "other"},
    {"retry", "other", "exit"},
    {"other", "exit", "retry"},
    {"other", "retry", "exit"}};

// A list scroll chain runs at most this many states.
constexpr int MAX_CHAIN_STATES = 4096;
// One wheel notch moves a game list by this many UI units.
constexpr double WHEEL_STEP_UI = 30;
constexpr int MAX_NOTCHES_PER_INPUT = 5;
// The Goddess offsets are compiled this far below the lowest target.
constexpr double GODDESS_OFFSET_MARGIN_UI = 150;

json ids_json(const std::vector<std::string>& ids) { return json(ids); }

// The Abyss group ids in the order of the Abyss name table.
std::vector<std::string> abyss_group_ids() {
    std::vector<std::string> out;
    for (const fixed_dungeon::NamedId& group : fixed_dungeon::ABYSS_GROUPS) out.emplace_back(group.id);
    return out;
}

Rect from_bounds(const json& b) {
    return Rect(b[0].get<double>(), b[1].get<double>(), b[2].get<double>() - b[0].get<double>(),
                b[3].get<double>() - b[1].get<double>());
}

// ---- life families ----

// The base state of a list, then for every id the chain of states its
// executor walks: for processing lists first the saturating reset towards
// the top, then for both kinds the seek towards the focused row.
void life_lists(RouteCompiler& c, const std::string& scene, const json& base, const std::vector<std::string>& ids) {
    c.life(scene, base);
    const bool processing = scene != "gather.items";
    const std::string host = processing ? scene + ".scroll" : "gather.list.scroll";
    for (const std::string& id : ids) {
        json state = base;
        state["focus_id"] = id;
        if (processing) state["scroll_phase"] = "reset";
        std::set<std::string> seen;
        for (int round = 0;; ++round) {
            if (round == MAX_CHAIN_STATES) throw LayoutError("source scroll plan exceeded authored finite route limit");
            if (!seen.insert(c.plan_selector(scene, state).text).second) {
                throw LayoutError("source scroll plan cycles during preparation");
            }
            const PreparedBundlePtr bundle = c.life(scene, state);
            if (!bundle) break;
            const PreparedRecord* row = find_prepared_role(*bundle, host);
            if (!row) throw std::runtime_error("prepared scroll chain lacks its host row: " + host);
            const json& m = row->metadata();
            if (m.at("next_wheel_delta").get<double>() == 0) {
                if (processing && state.at("scroll_phase") == "reset") {
                    state["scroll_phase"] = "seek";
                    state["scroll_y"] = 0;
                    state["reset_remaining_notches"] = 0;
                    continue;
                }
                break;
            }
            state["scroll_y"] = m.at("next_scroll_y");
            if (processing) {
                state["scroll_phase"] = m.at("next_scroll_phase");
                state["reset_remaining_notches"] = m.at("reset_remaining_notches");
            }
        }
    }
}

void compile_life(RouteCompiler& c) {
    const bool portrait = !c.context().landscape();
    const json facilities = ids_json(c.facilities());

    c.declare("processing.tabs", json::object(), {{"ordered_ids", CRAFTING_TABS}});
    c.life("processing.tabs", {{"ordered_ids", CRAFTING_TABS}});

    const json list_defaults = {{"scroll_x", 0},
                                {"scroll_y", 0},
                                {"focus_id", nullptr},
                                {"scroll_phase", "seek"},
                                {"reset_remaining_notches", nullptr}};
    c.declare("processing.facilities", list_defaults, {{"ordered_ids", facilities}, {"wheel_step_ui", WHEEL_STEP_UI}});
    life_lists(c, "processing.facilities", {{"ordered_ids", facilities}, {"scroll_x", 0}, {"scroll_y", 0}},
               c.facilities());

    json recipe_defaults = list_defaults;
    recipe_defaults["facility_id"] = nullptr;
    recipe_defaults["upgrade_visible"] = false;
    if (portrait) recipe_defaults["queue_count"] = 1;
    c.declare("processing.recipes", recipe_defaults,
              {{"subtract_padding", true}, {"move_visible", false}, {"wheel_step_ui", WHEEL_STEP_UI}});
    for (const std::string& facility : c.facilities()) {
        const std::vector<std::string>& recipes = c.recipes_of(facility);
        for (int count = 1; count <= (portrait ? 7 : 1); ++count) {
            for (const bool upgrade : {false, true}) {
                json base = {{"facility_id", facility},  {"ordered_ids", recipes},     {"scroll_x", 0},
                             {"scroll_y", 0},            {"subtract_padding", true},   {"move_visible", false},
                             {"upgrade_visible", upgrade}};
                if (portrait) base["queue_count"] = count;
                life_lists(c, "processing.recipes", base, recipes);
            }
        }
    }

    c.declare("processing.register", {{"facility_id", nullptr}, {"recipe_id", nullptr}}, {{"scroll_y", 0}});
    c.declare("processing.storage_confirm", {{"facility_id", nullptr}, {"recipe_id", nullptr}}, json::object());
    const CanvasContext& context = c.context();
    c.add("processing.storage_confirm", json::object(),
          [&] { return source_rows(calculate_storage_geometry(context, nullptr)); });
    for (const RouteCompiler::RecipeRow& recipe : c.recipe_rows()) {
        c.life("processing.register", {{"facility_id", recipe.group},
                                       {"recipe_id", recipe.id},
                                       {"local_detail", true},
                                       {"register_enabled", true},
                                       {"settled", true},
                                       {"scroll_y", 0}});
        const json storage = {{"facility_id", recipe.group},     {"recipe_id", recipe.id},
                              {"owned_registration", true},      {"storage_required", true},
                              {"popup_visible", true},           {"settled", true}};
        c.add("processing.storage_confirm", storage, [&] {
            return source_rows(calculate_storage_geometry(context, storage, {std::string(STORAGE_CONFIRM_ROLE)}));
        });
    }

    c.declare("processing.facility.travel", {{"facility_id", nullptr}, {"upgrade_visible", false}},
              {{"move_visible", true}});
    c.declare("processing.travel.confirm", {{"facility_id", nullptr}}, {{"popup_position", "bottom"}});
    for (const std::string& facility : c.facilities()) {
        for (const bool upgrade : {false, true}) {
            c.life("processing.facility.travel",
                   {{"facility_id", facility}, {"remote", true}, {"move_visible", true}, {"upgrade_visible", upgrade}});
        }
        c.life("processing.travel.confirm", {{"facility_id", facility},
                                             {"owned_travel_request", true},
                                             {"question_confirmed", true},
                                             {"settled", true}});
    }

    c.declare("processing.collect", {{"queue_count", 1}, {"upgrade_visible", false}}, {{"move_visible", false}});
    for (int count = 1; count <= 7; ++count) {
        for (const bool upgrade : {false, true}) {
            c.life("processing.collect", {{"queue_count", count},
                                          {"upgrade_visible", upgrade},
                                          {"facility_ready", true},
                                          {"full_safe_area", true},
                                          {"collect_enabled", true},
                                          {"move_visible", false}});
        }
    }

    c.declare("processing.result");
    c.life("processing.result", {{"settled", true}});

    c.declare("gather.tabs", json::object(), {{"ordered_ids", GATHERING_TABS}});
    c.life("gather.tabs", {{"ordered_ids", GATHERING_TABS}});

    std::vector<std::string> categories;
    for (const auto& [category, nodes] : c.gather()) categories.push_back(category);
    c.declare("gather.categories", json::object(), {{"ordered_ids", categories}, {"scroll_x", 0}, {"scroll_y", 0}});
    c.life("gather.categories", {{"ordered_ids", categories}, {"scroll_x", 0}, {"scroll_y", 0}});

    c.declare("gather.items", {{"scroll_x", 0}, {"scroll_y", 0}, {"focus_id", nullptr}, {"category_id", nullptr}},
              json::object());
    c.declare("gather.travel", {{"node_id", nullptr}, {"link_kind", "nearby"}}, {{"scroll_y", 0}});
    for (const auto& [category, nodes] : c.gather()) {
        life_lists(c, "gather.items",
                   {{"category_id", category}, {"ordered_ids", nodes}, {"scroll_x", 0}, {"scroll_y", 0}}, nodes);
        for (const std::string& node : nodes) {
            c.life("gather.travel", {{"node_id", node},
                                     {"link_kind", node.rfind("fishing-", 0) == 0 ? "fishing" : "nearby"},
                                     {"detail_confirmed", true},
                                     {"requirement_met", true},
                                     {"link_confirmed", true},
                                     {"settled", true},
                                     {"scroll_y", 0}});
        }
    }
}

// ---- dungeon families ----

// The targets of a Goddess scroll host: the stage sections of the list, the
// mission controls of the entry.
std::vector<std::string> goddess_targets(std::string_view scene, const std::vector<std::string>& roles) {
    std::vector<std::string> out;
    for (const std::string& role : roles) {
        const bool target = scene == "goddess.list" ? role.rfind("dungeon.list.section.", 0) == 0
                                                    : role == "dungeon.mission.accept" ||
                                                          role == "dungeon.entry.double_loot" ||
                                                          role == "dungeon.entry.match";
        if (target) out.push_back(role);
    }
    return out;
}

// The offsets worth compiling: down to 150 UI units past the lowest target's
// bottom, in whole notches.
double goddess_offset_limit(const CanvasContext& context, std::string_view scene, const PreparedBundlePtr& initial) {
    if (!initial) return 0;
    std::vector<std::string> roles;
    for (const auto& [role, record] : *initial) roles.push_back(role);
    const std::vector<std::string> targets = goddess_targets(scene, roles);
    if (targets.empty()) return 0;
    const double s = context.scale();
    const double safe_top = context.safe_rect().top();
    double limit = 0;
    for (const std::string& role : targets) {
        const Rect& r = find_prepared_role(*initial, role)->rect();
        const double below = std::ceil(std::max(0.0, (r.bottom() - safe_top) / s) / WHEEL_STEP_UI) * WHEEL_STEP_UI;
        limit = std::max(limit, below + GODDESS_OFFSET_MARGIN_UI);
    }
    return limit;
}

void compile_goddess(RouteCompiler& c, const Catalog& catalog, const std::string& module) {
    c.dungeon("goddess.warning", {{"module", module}}, false);

    json destinations = json::array();
    for (const auto& row : catalog.combat_catalog().at(module)) destinations.push_back(row.at("name").get<std::string>());
    for (const json& destination : destinations) {
        const json initial = {{"module", module}, {"destination_name", destination}, {"graph_scroll_offset", 0}};
        const double limit = goddess_offset_limit(c.context(), "goddess.list", c.dungeon("goddess.list", initial, true));
        for (double offset = 0; offset <= limit; offset += WHEEL_STEP_UI) {
            json state = initial;
            state["graph_scroll_offset"] = offset;
            c.dungeon("goddess.list", state, true);
        }
    }

    const json entry = {{"module", module},
                        {"party_search_visible", true},
                        {"entry_visible", true},
                        {"matching_visible", true},
                        {"mission_scroll_offset", 0},
                        {"mission_index", 0},
                        {"preceding_mission_heights", json::array()},
                        {"mission_description_height", 32},
                        {"mission_rewards_present", true}};
    const double limit = goddess_offset_limit(c.context(), "goddess.entry", c.dungeon("goddess.entry", entry, true));
    for (double offset = 0; offset <= limit; offset += WHEEL_STEP_UI) {
        for (const bool party : {true, false}) {
            for (const bool entry_visible : {true, false}) {
                for (const bool matching : {true, false}) {
                    json state = entry;
                    state["mission_scroll_offset"] = offset;
                    state["party_search_visible"] = party;
                    state["entry_visible"] = entry_visible;
                    state["matching_visible"] = matching;
                    c.dungeon("goddess.entry", state, true);
                }
            }
        }
    }
}

// The scenes of the side navigation, the growth guide and Vanguard.
void compile_menus_and_vanguard(RouteCompiler& c) {
    const CanvasContext& context = c.context();
    const RuleDocuments& documents = c.documents();
    c.declare("main_menu");
    const base::WallTime now = base::system_clock().utc_now();
    c.add("main_menu", json::object(), [&] { return source_rows(prepared_main_menu_geometry(context, documents, "abyss", now)); });

    c.declare("growth_guide");
    c.add("growth_guide", json::object(), [&] {
        return source_rows(calculate_growth_guide_geometry(context, documents, SceneInputs(json{{"scene", "growth_guide"}})));
    });
}

void compile_vanguard(RouteCompiler& c) {
    const CanvasContext& context = c.context();
    c.declare("vanguard.tab", json::object(), {{"module", "vanguard"}});
    c.add("vanguard.tab", {{"module", "vanguard"}}, [&] {
        return source_rows(calculate_vanguard_geometry(context, SceneInputs(json{{"scene", "vanguard.tab"}})));
    });
    c.declare("vanguard.entry",
              {{"entry_button_visible", true}, {"left_button_visible", false}, {"matching_active", true}},
              {{"module", "vanguard"}});
    for (const bool entry : {true, false}) {
        for (const bool left : {false, true}) {
            for (const bool matching : {true, false}) {
                const json flags = {{"entry_button_visible", entry}, {"left_button_visible", left},
                                    {"matching_active", matching}};
                json state = flags;
                state["module"] = "vanguard";
                c.add("vanguard.entry", state, [&] {
                    json inputs = flags;
                    inputs["scene"] = "vanguard.entry";
                    return source_rows(calculate_vanguard_geometry(context, SceneInputs(inputs)));
                });
            }
        }
    }
}

void compile_dungeons(RouteCompiler& c, const Catalog& catalog) {
    compile_menus_and_vanguard(c);
    c.declare("abyss.list", json::object(),
              {{"ordered_group_ids", abyss_group_ids()}, {"scroll_offset", 0}, {"module", "abyss"}});
    c.dungeon("abyss.list", {{"module", "abyss"}, {"ordered_group_ids", abyss_group_ids()}, {"scroll_offset", 0}}, false);

    c.declare("abyss.entry",
              {{"selected_party", nullptr},
               {"play_mode_visible", true},
               {"entry_button_visible", true},
               {"left_button_visible", false},
               {"chance_meeting_active", true},
               {"has_unique_rewards", true}},
              {{"dropdown_open", false}, {"difficulty_scroll_offset", 0}, {"module", "abyss"}});
    for (const json& party : {json(nullptr), json("solo"), json("together")}) {
        for (int bits = 0; bits < 32; ++bits) {
            json state = {{"module", "abyss"}, {"dropdown_open", false}, {"difficulty_scroll_offset", 0},
                          {"play_mode_visible", (bits & 1) == 0},      {"entry_button_visible", (bits & 2) == 0},
                          {"left_button_visible", (bits & 4) != 0},    {"chance_meeting_active", (bits & 8) == 0},
                          {"has_unique_rewards", (bits & 16) == 0}};
            if (!party.is_null()) state["selected_party"] = party;
            c.dungeon("abyss.entry", state, false);
        }
    }
    compile_vanguard(c);

    c.declare("goddess.warning", {{"module", "dungeon"}}, json::object());
    c.declare("goddess.list", {{"module", "dungeon"}, {"destination_name", "룬다"}, {"graph_scroll_offset", 0}},
              json::object());
    c.declare("goddess.entry",
              {{"module", "dungeon"},
               {"party_search_visible", true},
               {"entry_visible", true},
               {"matching_visible", true},
               {"mission_scroll_offset", 0}},
              {{"mission_index", 0},
               {"preceding_mission_heights", json::array()},
               {"mission_description_height", 32},
               {"mission_rewards_present", true}});
    for (const char* module : {"dungeon", "deep"}) compile_goddess(c, catalog, module);
}

// ---- auxiliary families ----

void compile_life_observation_bundle(RouteCompiler& c) {
    c.declare("life.observation");
    LifeObservationCatalog catalog;
    catalog.facility_ids = c.facilities();
    if (!c.recipe_rows().empty()) {
        catalog.first_recipe_id = c.recipe_rows().front().id;
        catalog.first_recipe_facility = c.recipe_rows().front().group;
    }
    if (!c.gather().empty() && !c.gather().front().second.empty()) catalog.first_node_id = c.gather().front().second.front();
    c.add("life.observation", json::object(), [&] {
        if (catalog.facility_ids.empty() || catalog.first_recipe_id.empty() || catalog.first_node_id.empty()) {
            throw std::runtime_error("the life observation regions need a facility, a recipe and a gathering node");
        }
        return source_rows(compile_life_observation(c.context(), c.documents(), catalog, &c.rules(), c.result_rules()));
    });
}

// The queue search hint of the facility overview: the portrait envelope, or
// in landscape the queue area that the rule pack's collect-all scene places.
void compile_queue_observe(RouteCompiler& c) {
    c.declare("processing.queue.observe", {{"maximum", 7}, {"upgrade_visible", false}, {"queue_count", nullptr}},
              {{"move_visible", false}});
    const CanvasContext& context = c.context();
    const RuleDocuments& documents = c.documents();
    for (const bool upgrade : {false, true}) {
        for (int count = 0; count <= 7; ++count) {
            const std::optional<std::int64_t> queue_count =
                count == 0 ? std::nullopt : std::optional<std::int64_t>(count);
            json state = {{"upgrade_visible", upgrade}, {"move_visible", false}};
            if (queue_count) state["queue_count"] = *queue_count;
            c.add("processing.queue.observe", state, [&] {
                std::optional<json> hint = source_queue_hint(context, false, upgrade, std::nullopt, 7, queue_count);
                if (!hint) {
                    const json collect = {{"queue_count", queue_count.value_or(7)}, {"facility_ready", true},
                                          {"full_safe_area", true}, {"collect_enabled", true}};
                    const LifeRouteGeometries rows =
                        resolve_life_scene(context, documents, "processing.collect", collect, &c.rules(), c.result_rules());
                    const json& m = find_life_role(rows, "processing.collect_all")->metadata();
                    const Rect cell = from_bounds(m.at("queue_cell"));
                    const Rect stride = from_bounds(m.at("queue_stride"));
                    hint = json{{"bounds", m.at("queue_bounds")},
                                {"cell_size", {cell.width(), cell.height()}},
                                {"stride", {stride.width(), stride.height()}},
                                {"maximum", 7},
                                {"client_size", {context.viewport().width(), context.viewport().height()}},
                                {"queue_count", queue_count ? json(*queue_count) : json(nullptr)}};
                }
                const Rect bounds = from_bounds(hint->at("bounds"));
                RoleGeometries rows;
                rows.add("processing.queue.hint",
                         RoleGeometry(bounds, bounds, true, false, {{"hint", *hint}, {meta::OBSERVATION_ONLY, true}}));
                return source_rows(rows);
            });
        }
    }
}

// The dungeon result footer for every authored button order and toggle.
void compile_dungeon_result(RouteCompiler& c) {
    c.declare("dungeon.result",
              {{"ordered_roles", {"exit", "retry"}},
               {"party_info_present", nullptr},
               {"auto_equip", false},
               {"auto_retry_toggle", false},
               {"show_buttons", true}},
              json::object());
    const CanvasContext& context = c.context();
    const RuleDocuments& documents = c.documents();
    constexpr double INPUT_INSET_PX = 3;
    for (const std::vector<std::string>& order : RESULT_ROLE_ORDERS) {
        for (const json& party : {json(nullptr), json(false), json(true)}) {
            for (const bool auto_equip : {false, true}) {
                for (const bool auto_retry : {false, true}) {
                    for (const bool show : {true, false}) {
                        const json state = {{"ordered_roles", order},
                                            {"party_info_present", party},
                                            {"auto_equip", auto_equip},
                                            {"auto_retry_toggle", auto_retry},
                                            {"show_buttons", show}};
                        c.add("dungeon.result", state, [&] {
                            DungeonResultOptions options;
                            options.party = party == true;
                            options.auto_equip = auto_equip;
                            options.auto_retry_toggle = auto_retry;
                            options.show_buttons = show;
                            if (c.result_rules()) options.rules = *c.result_rules();
                            const ResultLayout layout = dungeon_result_buttons(context, documents, order, options);
                            RoleGeometries rows;
                            for (const auto& [role, button] : layout.rects) {
                                json metadata = *layout.metadata;
                                metadata["ordered_roles"] = order;
                                metadata["party_info_state"] =
                                    party.is_null() ? "candidate-unknown-assumed-empty" : "known";
                                metadata["input_inset_physical_px"] = INPUT_INSET_PX;
                                metadata["source_rect"] = bounds_metadata(button);
                                rows.add("dungeon.result." + role,
                                         RoleGeometry(button.inset(INPUT_INSET_PX), button, true, true, metadata));
                            }
                            return source_rows(rows);
                        });
                    }
                }
            }
        }
    }
}

// A scene of one variant without state whose rows come from `produce`.
void single_scene(RouteCompiler& c, const std::string& scene, const json& constants,
                  const std::function<RoleGeometries()>& produce) {
    c.declare(scene, json::object(), constants);
    c.add(scene, constants, [&] { return source_rows(produce()); });
}

// The full-screen popups: one dismissal variant per kind, and the reading
// bands of all of them as client rectangles.
void compile_popups(RouteCompiler& c) {
    const CanvasContext& context = c.context();
    const RuleDocuments& documents = c.documents();
    c.declare("popup.dismiss", {{"kind", nullptr}}, json::object());
    for (const std::string& kind : fullscreen_popup_kinds()) {
        c.add("popup.dismiss", {{"kind", kind}}, [&] { return source_rows(popup_records(context, documents, kind)); });
    }
    single_scene(c, "chat.confirm", json::object(), [&] { return confirmation_records(context, documents); });
    single_scene(c, "popup.bands", json::object(), [&] {
        const double width = static_cast<double>(context.viewport().width());
        const double height = static_cast<double>(context.viewport().height());
        RoleGeometries rows;
        for (const auto& [name, band] : popup_bands(context, documents)) {
            const Rect rect(band[0] * width, band[1] * height, (band[2] - band[0]) * width,
                            (band[3] - band[1]) * height);
            rows.add("popup.band." + name,
                     RoleGeometry(rect, rect, true, false,
                                  {{meta::NORMALIZED_ROI, band},
                                   {meta::OBSERVATION_ONLY, true},
                                   {"source", "fullscreen popup observation bands"}}));
        }
        return rows;
    });
}

// Pointer targets on a neutral background: the result reveal spot and the
// parking place beside the result reading areas.
void compile_neutral(RouteCompiler& c) {
    const CanvasContext& context = c.context();
    const RuleDocuments& documents = c.documents();
    const GeometryRule neutral(documents, "neutral.ui");
    const double right = neutral.number("right");
    const double width = neutral.number("width");
    const double height = neutral.number("height");
    single_scene(c, "ui.neutral", json::object(), [&] {
        const double s = context.scale();
        const Rect safe = context.safe_rect();
        RoleGeometries rows;
        const auto row = [&](const Rect& rect, bool pointer_only) {
            const bool inside = safe.contains(rect);
            json metadata = {{"provenance", "authored-neutral-background"}, {"not_a_client_button", true}};
            if (pointer_only) metadata["pointer_only"] = true;
            return RoleGeometry(rect, rect, inside, inside, std::move(metadata));
        };
        rows.add("dungeon.result.reveal",
                 row(Rect(safe.right() - right * s, safe.top() + safe.height() / 2, width * s, height * s), false));
        rows.add("ui.pointer.park", row(result_pointer_park_rect(context, documents, width * s, height * s), true));
        return rows;
    });
}

// The client-wide keep-out of the long-session alert's quit button.
void compile_input_constraints(RouteCompiler& c) {
    const CanvasContext& context = c.context();
    const RuleDocuments& documents = c.documents();
    single_scene(c, "input.constraints", json::object(), [&] {
        auto [hit, metadata] = long_session_quit(context, documents);
        const Rect client = context.viewport().rect();
        json regions = json::array();
        if (const std::optional<Rect> inside = hit.intersection(client)) {
            regions.push_back(context.viewport().rect_to_normalized(*inside));
        }
        metadata["regions"] = std::move(regions);
        metadata[meta::OBSERVATION_ONLY] = true;
        metadata["actuator"] = false;
        metadata["provenance"] = "current-time-overflow-source-hit-area";
        RoleGeometries rows;
        rows.add("quit", RoleGeometry(client, client, true, false, std::move(metadata)));
        return rows;
    });
}

void compile_auxiliary(RouteCompiler& c) {
    const CanvasContext& context = c.context();
    const RuleDocuments& documents = c.documents();
    single_scene(c, "nightmare", json::object(), [&] { return nightmare_geometry(context, documents); });
    compile_life_observation_bundle(c);
    single_scene(c, "common.observe", json::object(), [] { return RoleGeometries(); });
    single_scene(c, "abyss.wipe", {{"module", "abyss"}}, [&] { return abyss_wipe_geometry(context, documents); });
    single_scene(c, "abyss.repair", {{"module", "abyss"}}, [&] { return repair_static_geometry(context, documents); });
    single_scene(c, "quest", json::object(), [&] { return quest_geometry(context, documents); });
    single_scene(c, "map", json::object(), [&] { return map_geometry(context, documents); });
    for (const char* scene : {"snack.menu", "snack.list", "snack.detail", "snack.result"}) {
        single_scene(c, scene, json::object(), [&] { return snack_geometry(context, documents, scene); });
    }
    for (const char* scene : {"bag.cleanup", "bag.sale", "bag.warning"}) {
        single_scene(c, scene, json::object(), [&] { return bag_geometry(context, documents, scene); });
    }
    c.declare("bag.detail", {{"ordered_roles", nullptr}}, json::object());
    for (const std::vector<std::string>& order : bag_detail_layouts(documents)) {
        c.add("bag.detail", {{"ordered_roles", order}},
              [&] { return source_rows(bag_geometry(context, documents, "bag.detail", order)); });
    }
    compile_popups(c);
    compile_neutral(c);
    compile_input_constraints(c);
    compile_queue_observe(c);
    compile_dungeon_result(c);
}

}  // namespace

RoleGeometries goddess_scroll_plans(const CanvasContext& context, std::string_view scene, const json& state,
                                    const RoleGeometries& rows) {
    const char* host = scene == "goddess.list" ? "dungeon.list.scroll"
                       : scene == "goddess.entry" ? "dungeon.entry.scroll"
                                                  : nullptr;
    const RoleGeometry* host_row = host ? rows.find(host) : nullptr;
    if (!host_row) return rows;
    const Rect parent = from_bounds(host_row->metadata().at("source_parent_bounds"));
    const char* offset_key = scene == "goddess.list" ? "graph_scroll_offset" : "mission_scroll_offset";
    const json* given = base::find_member(state, offset_key);
    const double offset = given && base::is_finite_number(*given) ? given->get<double>() : 0;
    const double s = context.scale();

    std::vector<std::string> roles;
    for (const auto& [role, g] : rows) roles.push_back(role);
    json plans = json::object();
    for (const std::string& role : goddess_targets(scene, roles)) {
        const RoleGeometry& g = rows.at(role);
        const Rect& r = g.rect();
        const json* full = base::find_member(g.metadata(), meta::FULLY_VISIBLE);
        const bool ready = g.visible() && full && *full == true && r.top() >= parent.top() && r.bottom() <= parent.bottom();
        const bool upwards = r.top() < parent.top();
        const double overflow = upwards ? parent.top() - r.top() : r.bottom() - parent.bottom();
        std::int64_t steps = 0;
        if (!ready && overflow > 0) {
            // One notch more than the overflow needs.
            const auto needed = static_cast<std::int64_t>(std::ceil(overflow / s / WHEEL_STEP_UI)) + 1;
            steps = std::min<std::int64_t>(MAX_NOTCHES_PER_INPUT, std::max<std::int64_t>(1, needed));
        }
        if (upwards) steps = std::min(steps, static_cast<std::int64_t>(std::floor(offset / WHEEL_STEP_UI)));
        const double moved = WHEEL_STEP_UI * static_cast<double>(steps);
        plans[role] = {{"ready", ready},
                       {"wheel_delta", ready ? 0 : (upwards ? 120 : -120) * steps},
                       {"next_offset", upwards ? offset - moved : offset + moved},
                       {"reason", ready ? "ready" : steps > 0 ? "prepared-source-wheel-events"
                                                              : "target-outside-source-scroll-parent"}};
    }
    RoleGeometries out;
    for (const auto& [role, g] : rows) {
        if (role != host) {
            out.add(role, g);
            continue;
        }
        json metadata = g.metadata();
        metadata["prepared_scroll_plan"] = plans;
        const json* full = base::find_member(g.metadata(), meta::FULLY_VISIBLE);
        out.add(role, RoleGeometry(g.rect(), g.ocr_rect(), g.visible(), full && *full == true, metadata));
    }
    return out;
}

PreparedRouteGeometry compile_route_geometry(const CanvasContext& context, const RuleSnapshot& rules,
                                             const RuleDocuments& documents, const RulePack& processing_rules) {
    return compile_route_geometry(context, rules, documents, processing_rules, shared_catalog());
}

PreparedRouteGeometry compile_route_geometry(const CanvasContext& context, const RuleSnapshot& rules,
                                             const RuleDocuments& documents, const RulePack& processing_rules,
                                             const Catalog& catalog) {
    RouteCompiler c(context, rules, documents, processing_rules, catalog);
    c.set_result_rules(load_result_layout_rules(documents));
    compile_life(c);
    c.compile_fixed_processing();
    compile_fixed_dungeon(c);
    compile_fixed_life(c);
    compile_fixed_snack(c);
    compile_dungeons(c, catalog);
    compile_hunt(c);
    compile_auxiliary(c);
    return c.take_plan();
}

void compile_hunt(RouteCompiler& compiler) {
    const CanvasContext& context = compiler.context();
    const RuleDocuments& documents = compiler.documents();
    compiler.declare("hunt.entry", {{"goals", 2}, {"lines", 2}, {"party", false}, {"scroll", 0}}, json::object());
    for (int goals = 1; goals <= 3; ++goals) {
        for (int lines = goals; lines <= 3 * goals; ++lines) {
            for (const bool party : {false, true}) {
                // The base layout is computed outside the per-variant guard: its failure stops the preparation.
                const RoleGeometries base = hunt_geometry(context, documents, goals, lines, party, 0);
                json states = json::array({0});
                if (const RoleGeometry* scroll = base.find("hunt.scroll")) states = scroll->metadata().at("scroll_states");
                for (const json& state : states) {
                    const double scroll = state.get<double>();
                    compiler.add("hunt.entry", {{"goals", goals}, {"lines", lines}, {"party", party}, {"scroll", state}},
                                 [&context, &documents, goals, lines, party, scroll] {
                                     return source_rows(hunt_geometry(context, documents, goals, lines, party, scroll));
                                 });
                }
            }
        }
    }
}

PreparedRouteGeometry compile_repair_state(const CanvasContext& context, const RuleSnapshot& rules,
                                           const RuleDocuments& documents,
                                           const RulePack& pack, std::string_view scene,
                                           const json& state) {
    std::function<RoleGeometries()> produce;
    if (scene == "repair.navigator") {
        produce = [&] { return navigator_geometry(context, documents, state); };
    } else if (scene == "repair.dialogue") {
        produce = [&] { return dialogue_geometry(context, documents, state); };
    } else if (scene == "repair.shop") {
        produce = [&] { return shop_geometry(context, documents, state); };
    } else {
        throw LayoutError("repair source state preparation unavailable: unknown scene " + std::string(scene));
    }
    RouteCompiler compiler(context, rules, documents, pack, shared_catalog());
    compiler.declare(std::string(scene));
    compiler.add(scene, json::object(), [&] { return source_rows(produce()); });
    return complete_plan(compiler, "repair source state preparation unavailable: ");
}

}  // namespace mini_torvek
