#include "mini_torvek/coords/prepared_route_state.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/layout/scene_inputs.hpp"
#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/source_dungeon_geometry.hpp"

#include "mini_torvek/layout/source_route_states.hpp"
#include "mini_torvek/layout/source_snack_layouts.hpp"
#include "mini_torvek/store/catalog.hpp"

namespace mini_torvek {

namespace {

// The rows of `base`, each replaced by the row of `over` with its role, then
// the rows only `over` has.
RoleGeometries overlaid(const RoleGeometries& base, const RoleGeometries& over) {
    RoleGeometries out;
    for (const auto& [role, geometry] : base) {
        const RoleGeometry* replaced = over.find(role);
        out.add(role, replaced ? *replaced : geometry);
    }
    for (const auto& [role, geometry] : over) {
        if (!base.find(role)) out.add(role, geometry);
    }
    return out;
}

// ---- the Goddess entry's list plan ----

const nlohmann::json& field(const nlohmann::json& record, const char* key) {
    static const nlohmann::json none;
    if (!record.is_object()) return none;
    const auto at = record.find(key);
    return at == record.end() ? none : *at;
}

bool integer_is(const nlohmann::json& value, std::initializer_list<std::int64_t> allowed) {
    if (!value.is_number_integer()) return false;
    const auto v = value.get<std::int64_t>();
    return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// A mission (or sub-mission) is selected when its state has any of the
// selection bits 4, 8, 16 and 32.
bool selected(const nlohmann::json& mission) {
    const nlohmann::json& state = field(mission, "state");
    return state.is_number_integer() && (state.get<std::int64_t>() & 60) != 0;
}

// A quest-type mission carries a non-zero quest type.
bool without_quest_type(const nlohmann::json& mission) {
    const nlohmann::json& type = field(mission, "quest_type");
    return type.is_null() || (type.is_number_integer() && type.get<std::int64_t>() == 0);
}

bool has_rewards(const nlohmann::json& mission) { return field(mission, "rewards") == true; }

nlohmann::json subs_of(const nlohmann::json& mission) {
    const nlohmann::json& subs = field(mission, "subs");
    return subs.is_array() ? subs : nlohmann::json::array();
}

// Selected, and it or one of its selected sub-missions has rewards.
bool selected_rewards(const nlohmann::json& mission) {
    if (!selected(mission)) return false;
    if (has_rewards(mission)) return true;
    for (const nlohmann::json& sub : subs_of(mission)) {
        if (selected(sub) && has_rewards(sub)) return true;
    }
    return false;
}

// The offsets a list can rest at: 0, the multiples of 30 and the values
// reached by scrolling up in steps of 30 from each maximum, within
// [0, largest maximum].
class OffsetLattice {
public:
    explicit OffsetLattice(const std::vector<double>& maximums) {
        limit_ = 0;
        for (double m : maximums) limit_ = std::max(limit_, m);
        std::vector<double> origins{0};
        origins.insert(origins.end(), maximums.begin(), maximums.end());
        for (double origin : origins) {
            // origin + 30k for every integer k that lands in [0, limit].
            const double first = origin - WHEEL_STEP_UI * std::floor(origin / WHEEL_STEP_UI + 1e-9);
            for (double v = first; v <= limit_ + 1e-9; v += WHEEL_STEP_UI) values_.push_back(std::min(std::max(v, 0.0), limit_));
        }
        values_.push_back(0);
        std::sort(values_.begin(), values_.end());
        std::vector<double> unique;
        for (double v : values_) {
            if (unique.empty() || v - unique.back() > 1e-7) unique.push_back(v);
        }
        values_ = std::move(unique);
    }

    const std::vector<double>& values() const { return values_; }

    // The nearest lattice value; LayoutError when none lies within 1e-7.
    double canonical(double value) const {
        double best = values_.front();
        for (double v : values_) {
            if (std::abs(v - value) < std::abs(best - value)) best = v;
        }
        if (std::abs(best - value) > 1e-7) throw LayoutError(std::string(MSG_OUTSIDE_LATTICE));
        return best;
    }

private:
    double limit_ = 0;
    std::vector<double> values_;
};

}  // namespace

std::vector<double> offset_lattice(const std::vector<double>& maximums) { return OffsetLattice(maximums).values(); }

namespace {

using nlohmann::json;

// The Goddess list as the read shows it: its missions, the one challenge
// mission and, among its sub-missions, the double-loot one when there is
// one.
struct GoddessMissions {
    json missions;
    std::size_t challenge_at = 0;
    json subs;
    std::optional<std::size_t> double_at;
    const json& challenge() const { return missions[challenge_at]; }
};

// 1. The challenge mission and its double-loot sub-mission.
GoddessMissions goddess_missions(const json& state) {
    GoddessMissions list;
    list.missions = field(state, "missions").is_array() ? field(state, "missions") : json::array();
    std::optional<std::size_t> challenge_at;
    for (std::size_t i = 0; i < list.missions.size(); ++i) {
        const json& m = list.missions[i];
        if (!without_quest_type(m) || !integer_is(field(m, "hierarchy"), {0}) ||
            !integer_is(field(m, "play_type"), {1, 2})) {
            continue;
        }
        if (challenge_at) throw LayoutError(std::string(MSG_GODDESS_CHALLENGE));
        challenge_at = i;
    }
    if (!challenge_at) throw LayoutError(std::string(MSG_GODDESS_CHALLENGE));
    list.challenge_at = *challenge_at;
    list.subs = subs_of(list.challenge());
    for (std::size_t i = 0; i < list.subs.size(); ++i) {
        if (!integer_is(field(list.subs[i], "play_type"), {3})) continue;
        if (list.double_at) throw LayoutError(std::string(MSG_GODDESS_DOUBLE_LOOT));
        list.double_at = i;
    }
    return list;
}

// 2. The mission viewport in physical pixels.
Rect mission_viewport(const CanvasContext& context) {
    const Rect safe = context.safe_rect();
    const double s = context.scale();
    return context.landscape() ? Rect(safe.left(), safe.top() + 100 * s, 760 * s, safe.height() - 100 * s)
                               : Rect(safe.center().x - 360 * s, safe.top() + 160 * s, 720 * s, safe.height() - 280 * s);
}

// 3.-4. The cards' heights and the four maximum offsets, by whether the
// challenge card is expanded and whether the reward panel shows.
struct MissionScroll {
    std::vector<double> heights;
    double maximum[2][2] = {};
};

MissionScroll mission_scroll(const CanvasContext& context, const RuleDocuments& documents, const GoddessMissions& list,
                             const Rect& viewport) {
    MissionScroll out;
    for (const json& m : list.missions) out.heights.push_back(mission_height(documents, m));
    double sum = 0;
    for (double h : out.heights) sum += h;
    const auto rules = route_state_rules(documents);
    const bool landscape = context.landscape();
    const auto maximum_of = [&](bool expanded, bool rewards) {
        std::string name = landscape ? "_LayoutRule(Landscape)" : "_LayoutRule(Portrait)";
        if (!landscape && !rewards) name += "_NoMissionRewards";
        const json& rule = rules->at({"goddess", "list_rules", name});
        const double total = sum - out.heights[list.challenge_at] + mission_height(documents, list.challenge(), expanded) +
                             rules->number(rule, {"TopPadding"}) + rules->number(rule, {"BottomPadding"}) +
                             rules->number(rule, {"ItemSpacing"}) * static_cast<double>(list.missions.size() - 1);
        return std::max(0.0, total - viewport.height() / context.scale());
    };
    for (const bool e : {false, true}) {
        for (const bool r : {false, true}) out.maximum[e][r] = maximum_of(e, r);
    }
    return out;
}

// 5. The reward panel after each toggle: after the main mission's toggle
// (`main_on` when it turns on) and after the double-loot toggle.
class RewardPanel {
public:
    explicit RewardPanel(const GoddessMissions& list) : list_(list) {
        for (std::size_t i = 0; i < list.missions.size(); ++i) {
            if (i != list.challenge_at && without_quest_type(list.missions[i]) && selected_rewards(list.missions[i])) {
                other_rewards_ = true;
            }
        }
        bool selected_sub_rewards = false;
        for (const json& sub : list.subs) selected_sub_rewards = selected_sub_rewards || (selected(sub) && has_rewards(sub));
        main_on_ = other_rewards_ || has_rewards(list.challenge()) || selected_sub_rewards;
    }

    bool main_off() const { return other_rewards_; }
    bool main_on() const { return main_on_; }
    bool after_double(bool main, bool dbl) const {
        if (other_rewards_) return true;
        if (!main) return false;
        if (has_rewards(list_.challenge())) return true;
        for (std::size_t i = 0; i < list_.subs.size(); ++i) {
            const bool on = list_.double_at && i == *list_.double_at ? dbl : selected(list_.subs[i]);
            if (on && has_rewards(list_.subs[i])) return true;
        }
        return false;
    }

private:
    const GoddessMissions& list_;
    bool other_rewards_ = false;
    bool main_on_ = false;
};

// Parameters the calculator takes from the read, whatever the variant.
json fixed_parameters(const RuleDocuments& documents, const GoddessMissions& list, const MissionScroll& scroll,
                      const std::string& module) {
    const auto preceding_end = scroll.heights.begin() + static_cast<std::ptrdiff_t>(list.challenge_at);
    json fixed = {{"mission_index", list.challenge_at},
                  {"preceding_mission_heights", json(std::vector<double>(scroll.heights.begin(), preceding_end))},
                  {"mission_description_height", description_height(documents, list.challenge())}};
    if (list.double_at && module == "dungeon") {  // only the dungeon module draws the double-loot card
        const json& dbl = list.subs[*list.double_at];
        json preceding = json::array();
        for (std::size_t i = 0; i < *list.double_at; ++i) preceding.push_back(mission_height(documents, list.subs[i]));
        fixed["double_loot_description_height"] = description_height(documents, dbl, true);
        fixed["double_loot_info_height"] = sub_info_height(documents, dbl);
        fixed["preceding_double_loot_heights"] = preceding;
    }
    return fixed;
}

// What the list host's record takes over the calculator's metadata, each
// part built once for every variant that shares it: its facts per
// (expanded, rewards) and its toggle predictions per (expanded, offset);
// only the scroll plans are the variant's own. (The mission rows are
// rewritten whole: the reading records the enrichers derive from them
// carry their metadata.)
using Layer = std::shared_ptr<const json>;
struct HostLayers {
    Layer facts[2][2];
    std::vector<Layer> toggles[2];  // per offset of the lattice
};

HostLayers host_layers(const GoddessMissions& list, const MissionScroll& scroll, const RewardPanel& panel,
                       const Rect& viewport, const std::vector<double>& offsets, const json& reset, const json& defaults) {
    HostLayers out;
    for (const bool e : {false, true}) {
        for (const bool r : {false, true}) {
            out.facts[e][r] = std::make_shared<const json>(json{{"source_parent_bounds", bounds_metadata(viewport)},
                                                                {"wheel_step_ui", WHEEL_STEP_UI},
                                                                {"maximum_scroll_y", scroll.maximum[e][r]},
                                                                {"reset_wheel_deltas", reset},
                                                                {"initial_expanded", defaults["mission_expanded"]},
                                                                {"initial_rewards", defaults["mission_rewards_present"]},
                                                                {"initial_selected", selected(list.challenge())},
                                                                {"double_present", list.double_at.has_value()},
                                                                {"source_content_heights", scroll.heights}});
        }
    }
    for (const bool expanded : {false, true}) {
        for (const double offset : offsets) {
            const auto toggled = [&](bool e, bool r) {
                return json{{"expanded", e}, {"rewards", r}, {"offset", std::min(offset, scroll.maximum[e][r])}};
            };
            json after_main = {{"false", toggled(!expanded, panel.main_off())}, {"true", toggled(!expanded, panel.main_on())}};
            json after_double = json::object();
            for (const bool m : {false, true}) {
                for (const bool d : {false, true}) {
                    after_double[m ? "true" : "false"][d ? "true" : "false"] = toggled(expanded, panel.after_double(m, d));
                }
            }
            out.toggles[expanded].push_back(std::make_shared<const json>(
                json{{"after_main_toggle", std::move(after_main)}, {"after_double_toggle", std::move(after_double)}}));
        }
    }
    return out;
}

// Everything the variants of one list share.
struct GoddessPlan {
    const CanvasContext& context;
    const RuleDocuments& documents;
    const std::string& module;
    const GoddessMissions& list;
    const Rect& viewport;
    const OffsetLattice& lattice;
    const json& fixed;
    const HostLayers& layers;
    json challenge_id;
    json double_id;
};

// One variant: the scene's flags and the list's state and offset.
struct GoddessVariant {
    json selector;
    bool expanded;
    bool rewards;
    double offset;
    double max_here;
    std::size_t at;  // the offset's place in the lattice
};

// The scroll plans of the targets present: the wheel that brings each
// into the viewport and the offset it lands on.
json scroll_plans(const GoddessPlan& plan, const GoddessVariant& v, const RoleGeometries& calculated, bool keep_double) {
    const double s = plan.context.scale();
    const Rect& viewport = plan.viewport;
    json plans = json::object();
    for (const char* target : {"dungeon.mission.accept", "dungeon.entry.double_loot", "dungeon.entry.match"}) {
        const RoleGeometry* row = calculated.find(target);
        if (!row || (std::string_view(target) == "dungeon.entry.double_loot" && !keep_double)) continue;
        if (plan.context.landscape() && std::string_view(target) == "dungeon.entry.match") {
            plans[target] = {{"ready", true}, {"wheel_delta", 0}, {"next_offset", v.offset}, {"reason", "ready"}};
            continue;
        }
        const Rect& r = row->rect();
        const bool ready = viewport.contains(r);
        const bool up = r.top() < viewport.top();
        const double overflow = (up ? viewport.top() - r.top() : r.bottom() - viewport.bottom()) / s;
        const auto steps = static_cast<std::int64_t>(std::min(5.0, std::ceil(std::max(0.0, overflow) / WHEEL_STEP_UI)));
        const double moved = WHEEL_STEP_UI * static_cast<double>(steps);
        const double next = up ? plan.lattice.canonical(std::max(0.0, v.offset - moved))
                               : plan.lattice.canonical(std::min(v.max_here, v.offset + moved));
        const std::int64_t delta = !ready && next != v.offset ? (up ? 120 : -120) * steps : 0;
        plans[target] = {{"ready", ready},
                         {"wheel_delta", delta},
                         {"next_offset", next},
                         {"reason", ready ? "ready" : "prepared-current-source-content"}};
    }
    return plans;
}

// 8.-11. One variant's rows: the calculator's, the missions bound to their
// ids and the list host carrying its layers.
SourceRows goddess_variant_rows(const GoddessPlan& plan, const GoddessVariant& v) {
    json params = v.selector;
    params.erase("mission_expanded");
    params.erase("module");
    params.update(plan.fixed);
    params["mission_rewards_present"] = v.rewards;
    SceneInputs inputs(params);
    inputs.set("safe_area", plan.context.safe_rect());
    RoleGeometries calculated =
        calculate_dungeon_geometry(plan.context, plan.documents, "goddess.entry", plan.module, {}, std::move(inputs));
    const bool keep_double = v.expanded && plan.list.double_at && plan.module == "dungeon";
    json plans = scroll_plans(plan, v, calculated, keep_double);

    // The typed records keep their roles, so the pool still
    // decides from their geometry whether they can be clicked.
    SourceRows rows;
    rows.reserve(calculated.size());
    for (auto& [role, g] : std::move(calculated).take_rows()) {
        if (role == "dungeon.entry.double_loot" && !keep_double) continue;
        if (role == "dungeon.mission.accept" || role == "dungeon.entry.double_loot" || role == "dungeon.entry.mission") {
            json members = {{"assumptions", json::array()},
                            {"unresolved_inputs", json::array()},
                            {"state_bound", true},
                            {"mission_id", role == "dungeon.entry.double_loot" ? plan.double_id : plan.challenge_id}};
            rows.push_back({std::move(role), std::move(g).with_members(std::move(members)), std::nullopt, false});
            continue;
        }
        const bool host = role == "dungeon.entry.scroll";
        SourceRow& row = rows.emplace_back(SourceRow{std::move(role), std::move(g), std::nullopt, false});
        if (host) {
            row.layers = {plan.layers.facts[v.expanded][v.rewards], plan.layers.toggles[v.expanded][v.at],
                          std::make_shared<const json>(json{{"prepared_scroll_plan", std::move(plans)}})};
        }
    }
    return rows;
}

}  // namespace

void goddess_plan(RouteCompiler& compiler, const nlohmann::json& state, const std::string& module) {
    const CanvasContext& context = compiler.context();
    const RuleDocuments& documents = compiler.documents();
    const GoddessMissions list = goddess_missions(state);
    const Rect viewport = mission_viewport(context);
    const MissionScroll scroll = mission_scroll(context, documents, list, viewport);
    const RewardPanel panel(list);

    // 6. The scene and its defaults.
    const json defaults = {{"module", module},
                           {"party_search_visible", true},
                           {"entry_visible", true},
                           {"matching_visible", true},
                           {"mission_scroll_offset", 0},
                           {"mission_expanded", field(list.challenge(), "expanded") == true},
                           {"mission_rewards_present", field(state, "rewards") == true}};
    compiler.declare("goddess.entry", defaults, json::object());

    // 7. The offset lattice.
    const auto& maximum = scroll.maximum;
    const OffsetLattice lattice({maximum[0][0], maximum[0][1], maximum[1][0], maximum[1][1]});
    const std::vector<double>& offsets = lattice.values();
    const double largest = *std::max_element(offsets.begin(), offsets.end());
    json reset = json::array();
    for (int delta : reset_tape(largest)) reset.push_back(delta);
    const json fixed = fixed_parameters(documents, list, scroll, module);
    const HostLayers layers = host_layers(list, scroll, panel, viewport, offsets, reset, defaults);
    const GoddessPlan plan{context,
                           documents,
                           module,
                           list,
                           viewport,
                           lattice,
                           fixed,
                           layers,
                           field(list.challenge(), "mission_id"),
                           list.double_at ? field(list.subs[*list.double_at], "mission_id") : json(nullptr)};

    // 8.-11. The variants.
    for (const bool expanded : {false, true}) {
        for (const bool rewards : {false, true}) {
            const double max_here = maximum[expanded][rewards];
            for (int flags = 0; flags < 8; ++flags) {
                for (std::size_t at = 0; at < offsets.size(); ++at) {
                    const double offset = offsets[at];
                    if (offset > max_here + 1e-7) continue;
                    json selector = defaults;
                    selector["party_search_visible"] = (flags & 4) != 0;
                    selector["entry_visible"] = (flags & 2) != 0;
                    selector["matching_visible"] = (flags & 1) != 0;
                    selector["mission_scroll_offset"] = offset;
                    selector["mission_expanded"] = expanded;
                    selector["mission_rewards_present"] = rewards;
                    const GoddessVariant variant{selector, expanded, rewards, offset, max_here, at};
                    compiler.add("goddess.entry", selector, [&plan, &variant] { return goddess_variant_rows(plan, variant); });
                }
            }
        }
    }
}

PreparedRouteGeometry complete_plan(RouteCompiler& compiler, std::string_view prefix) {
    PreparedRouteGeometry plan = compiler.take_plan();
    if (!plan.unavailable().empty() || plan.bundles().empty()) {
        std::string reasons;
        for (const auto& [name, reason] : plan.unavailable()) reasons += (reasons.empty() ? "" : "; ") + name + ": " + reason;
        throw LayoutError(std::string(prefix) + (reasons.empty() ? "no bundle" : reasons));
    }
    return plan;
}

bool source_state_boundary(std::string_view scene) {
    return scene == "main_menu" || scene == "snack.list" || scene == "goddess.entry";
}

PreparedRouteGeometry compile_source_state(const CanvasContext& context, const RuleSnapshot& rules,
                                           const RuleDocuments& documents, const RulePack& pack, std::string_view scene,
                                           const nlohmann::json& state, const std::optional<std::string>& module,
                                           const std::optional<std::string>& target) {
    if (scene == "goddess.entry") {
        RouteCompiler compiler(context, rules, documents, pack, shared_catalog());
        goddess_plan(compiler, state, module.value_or(""));
        return complete_plan(compiler, MSG_SOURCE_STATE_UNAVAILABLE);
    }
    std::function<RoleGeometries()> produce;
    if (scene == "main_menu") {
        produce = [&] { return menu_geometry(context, documents, state, target.value_or("")); };
    } else if (scene == "snack.list") {
        produce = [&] {
            return overlaid(snack_geometry(context, documents, "snack.list"), recipe_geometry(context, documents, state));
        };
    } else {
        throw LayoutError(std::string(MSG_UNREGISTERED_BOUNDARY) + std::string(scene));
    }
    RouteCompiler compiler(context, rules, documents, pack, shared_catalog());
    compiler.declare(std::string(scene));
    compiler.add(scene, nlohmann::json::object(), [&] { return source_rows(produce()); });
    return complete_plan(compiler, MSG_SOURCE_STATE_UNAVAILABLE);
}

}  // namespace mini_torvek
