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

void goddess_plan(RouteCompiler& compiler, const nlohmann::json& state, const std::string& module) {
    using nlohmann::json;
    const CanvasContext& context = compiler.context();
    const RuleDocuments& documents = compiler.documents();
    const json missions = field(state, "missions").is_array() ? field(state, "missions") : json::array();

    // 1. The challenge mission and its double-loot sub-mission.
    std::optional<std::size_t> challenge_at;
    for (std::size_t i = 0; i < missions.size(); ++i) {
        const json& m = missions[i];
        if (!without_quest_type(m) || !integer_is(field(m, "hierarchy"), {0}) ||
            !integer_is(field(m, "play_type"), {1, 2})) {
            continue;
        }
        if (challenge_at) throw LayoutError(std::string(MSG_GODDESS_CHALLENGE));
        challenge_at = i;
    }
    if (!challenge_at) throw LayoutError(std::string(MSG_GODDESS_CHALLENGE));
    const json& challenge = missions[*challenge_at];
    const json subs = subs_of(challenge);
    std::optional<std::size_t> double_at;
    for (std::size_t i = 0; i < subs.size(); ++i) {
        if (!integer_is(field(subs[i], "play_type"), {3})) continue;
        if (double_at) throw LayoutError(std::string(MSG_GODDESS_DOUBLE_LOOT));
        double_at = i;
    }

    // 2. The mission viewport in physical pixels.
    const Rect safe = context.safe_rect();
    const double s = context.scale();
    const bool landscape = context.landscape();
    const Rect viewport = landscape ? Rect(safe.left(), safe.top() + 100 * s, 760 * s, safe.height() - 100 * s)
                                    : Rect(safe.center().x - 360 * s, safe.top() + 160 * s, 720 * s, safe.height() - 280 * s);

    // 3.-4. Card heights and the four maximum offsets.
    std::vector<double> heights;
    for (const json& m : missions) heights.push_back(mission_height(documents, m));
    double sum = 0;
    for (double h : heights) sum += h;
    const auto rules = route_state_rules(documents);
    const auto maximum_of = [&](bool expanded, bool rewards) {
        std::string name = landscape ? "_LayoutRule(Landscape)" : "_LayoutRule(Portrait)";
        if (!landscape && !rewards) name += "_NoMissionRewards";
        const json& rule = rules->at({"goddess", "list_rules", name});
        const double total = sum - heights[*challenge_at] + mission_height(documents, challenge, expanded) +
                             rules->number(rule, {"TopPadding"}) + rules->number(rule, {"BottomPadding"}) +
                             rules->number(rule, {"ItemSpacing"}) * static_cast<double>(missions.size() - 1);
        return std::max(0.0, total - viewport.height() / s);
    };
    double maximum[2][2];
    for (const bool e : {false, true}) {
        for (const bool r : {false, true}) maximum[e][r] = maximum_of(e, r);
    }

    // 5. The reward panel after each toggle.
    bool other_rewards = false;
    for (std::size_t i = 0; i < missions.size(); ++i) {
        if (i != *challenge_at && without_quest_type(missions[i]) && selected_rewards(missions[i])) other_rewards = true;
    }
    bool selected_sub_rewards = false;
    for (const json& sub : subs) selected_sub_rewards = selected_sub_rewards || (selected(sub) && has_rewards(sub));
    const bool main_on_rewards = other_rewards || has_rewards(challenge) || selected_sub_rewards;
    const auto double_rewards = [&](bool main, bool dbl) {
        if (other_rewards) return true;
        if (!main) return false;
        if (has_rewards(challenge)) return true;
        for (std::size_t i = 0; i < subs.size(); ++i) {
            const bool on = double_at && i == *double_at ? dbl : selected(subs[i]);
            if (on && has_rewards(subs[i])) return true;
        }
        return false;
    };

    // 6. The scene and its defaults.
    const bool initial_expanded = field(challenge, "expanded") == true;
    const bool initial_rewards = field(state, "rewards") == true;
    const json defaults = {{"module", module},
                           {"party_search_visible", true},
                           {"entry_visible", true},
                           {"matching_visible", true},
                           {"mission_scroll_offset", 0},
                           {"mission_expanded", initial_expanded},
                           {"mission_rewards_present", initial_rewards}};
    compiler.declare("goddess.entry", defaults, json::object());

    // 7. The offset lattice.
    const OffsetLattice lattice({maximum[0][0], maximum[0][1], maximum[1][0], maximum[1][1]});
    const double largest = *std::max_element(lattice.values().begin(), lattice.values().end());
    json reset = json::array();
    for (int delta : reset_tape(largest)) reset.push_back(delta);

    // Parameters the calculator takes from the read, whatever the variant.
    json fixed = {{"mission_index", *challenge_at},
                  {"preceding_mission_heights", json(std::vector<double>(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(*challenge_at)))},
                  {"mission_description_height", description_height(documents, challenge)}};
    if (double_at && module == "dungeon") {  // only the dungeon module draws the double-loot card
        const json& dbl = subs[*double_at];
        json preceding = json::array();
        for (std::size_t i = 0; i < *double_at; ++i) preceding.push_back(mission_height(documents, subs[i]));
        fixed["double_loot_description_height"] = description_height(documents, dbl, true);
        fixed["double_loot_info_height"] = sub_info_height(documents, dbl);
        fixed["preceding_double_loot_heights"] = preceding;
    }
    const json challenge_id = field(challenge, "mission_id");
    const json double_id = double_at ? field(subs[*double_at], "mission_id") : json(nullptr);

    // What the list host's record takes over the calculator's metadata, each
    // part built once for every variant that shares it: its facts per
    // (expanded, rewards) and its toggle predictions per (expanded, offset);
    // only the scroll plans are the variant's own. (The mission rows are
    // rewritten whole: the reading records the enrichers derive from them
    // carry their metadata.)
    using Layer = std::shared_ptr<const json>;
    Layer host_facts[2][2];
    for (const bool e : {false, true}) {
        for (const bool r : {false, true}) {
            host_facts[e][r] = std::make_shared<const json>(json{{"source_parent_bounds", bounds_metadata(viewport)},
                                                                 {"wheel_step_ui", WHEEL_STEP_UI},
                                                                 {"maximum_scroll_y", maximum[e][r]},
                                                                 {"reset_wheel_deltas", reset},
                                                                 {"initial_expanded", initial_expanded},
                                                                 {"initial_rewards", initial_rewards},
                                                                 {"initial_selected", selected(challenge)},
                                                                 {"double_present", double_at.has_value()},
                                                                 {"source_content_heights", heights}});
        }
    }
    const std::vector<double>& offsets = lattice.values();
    std::vector<Layer> toggle_tables[2];
    for (const bool expanded : {false, true}) {
        for (const double offset : offsets) {
            const auto toggled = [&](bool e, bool r) {
                return json{{"expanded", e}, {"rewards", r}, {"offset", std::min(offset, maximum[e][r])}};
            };
            json after_main = {{"false", toggled(!expanded, other_rewards)}, {"true", toggled(!expanded, main_on_rewards)}};
            json after_double = json::object();
            for (const bool m : {false, true}) {
                for (const bool d : {false, true}) {
                    after_double[m ? "true" : "false"][d ? "true" : "false"] = toggled(expanded, double_rewards(m, d));
                }
            }
            toggle_tables[expanded].push_back(std::make_shared<const json>(
                json{{"after_main_toggle", std::move(after_main)}, {"after_double_toggle", std::move(after_double)}}));
        }
    }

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
                    compiler.add("goddess.entry", selector, [&, selector, expanded, rewards, offset, max_here, at] {
                        json params = selector;
                        params.erase("mission_expanded");
                        params.erase("module");
                        params.update(fixed);
                        params["mission_rewards_present"] = rewards;
                        SceneInputs inputs(params);
                        inputs.set("safe_area", safe);
                        RoleGeometries calculated =
                            calculate_dungeon_geometry(context, documents, "goddess.entry", module, {}, std::move(inputs));
                        const bool keep_double = expanded && double_at && module == "dungeon";

                        // Scroll plans of the targets present.
                        json plans = json::object();
                        for (const char* target : {"dungeon.mission.accept", "dungeon.entry.double_loot", "dungeon.entry.match"}) {
                            const RoleGeometry* row = calculated.find(target);
                            if (!row || (std::string_view(target) == "dungeon.entry.double_loot" && !keep_double)) continue;
                            if (landscape && std::string_view(target) == "dungeon.entry.match") {
                                plans[target] = {{"ready", true}, {"wheel_delta", 0}, {"next_offset", offset}, {"reason", "ready"}};
                                continue;
                            }
                            const Rect& r = row->rect();
                            const bool ready = viewport.contains(r);
                            const bool up = r.top() < viewport.top();
                            const double overflow = (up ? viewport.top() - r.top() : r.bottom() - viewport.bottom()) / s;
                            const auto steps = static_cast<std::int64_t>(
                                std::min(5.0, std::ceil(std::max(0.0, overflow) / WHEEL_STEP_UI)));
                            const double moved = WHEEL_STEP_UI * static_cast<double>(steps);
                            const double next = up ? lattice.canonical(std::max(0.0, offset - moved))
                                                   : lattice.canonical(std::min(max_here, offset + moved));
                            const std::int64_t delta = !ready && next != offset ? (up ? 120 : -120) * steps : 0;
                            plans[target] = {{"ready", ready},
                                             {"wheel_delta", delta},
                                             {"next_offset", next},
                                             {"reason", ready ? "ready" : "prepared-current-source-content"}};
                        }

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
                                                {"mission_id", role == "dungeon.entry.double_loot" ? double_id : challenge_id}};
                                rows.push_back({std::move(role), std::move(g).with_members(std::move(members)), std::nullopt, false});
                                continue;
                            }
                            const bool host = role == "dungeon.entry.scroll";
                            SourceRow& row = rows.emplace_back(SourceRow{std::move(role), std::move(g), std::nullopt, false});
                            if (host) {
                                row.layers = {host_facts[expanded][rewards], toggle_tables[expanded][at],
                                              std::make_shared<const json>(json{{"prepared_scroll_plan", std::move(plans)}})};
                            }
                        }
                        return rows;
                    });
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
