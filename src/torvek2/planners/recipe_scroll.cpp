#include "torvek2/planners/recipe_scroll.hpp"

#include <algorithm>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/craft_scene.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/planners/craft_recipe_scene.hpp"
#include "torvek2/planners/material_close.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::recipe_scroll {

using nlohmann::json;

namespace {

[[noreturn]] void scroll_pending(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }
[[noreturn]] void scroll_refuse(std::string_view text) { throw MemoryRefusal(std::string(text)); }

// The frame's safe area [left, top, right, bottom] as [x, y, width, height],
// or null.
json scroll_safe_rect(const json& frame) {
    const auto bounds = four_numbers(value_of(value_of(frame, "current_context"), "safe_rect"));
    if (!bounds) return nullptr;
    const auto [left, top, right, bottom] = *bounds;
    return {left, top, right - left, bottom - top};
}

// The frame extended with what the pointer protocol reads of the snapshot.
json scroll_frame(const json& frame, const json& snapshot) {
    json out = frame;
    out["input_owner"] = value_of(snapshot, "input_owner");
    out["pending_input"] = value_of(snapshot, "pending_input");
    if (is_present(snapshot, "pointer_probe_receipt")) out["pointer_probe_receipt"] = snapshot.at("pointer_probe_receipt");
    return out;
}

// The open panels of a crafting read, in its order.
std::vector<json> scroll_panels(const json& current) {
    std::vector<json> out;
    const json& panels = value_of(current, "panels");
    if (!panels.is_object()) return out;
    for (const json& row : panels) out.push_back(row);
    return out;
}

}  // namespace

void check_list_source(std::string_view family, int source_function, std::string_view panel_type, const std::vector<std::string>& row_tags) {
    for (const ListSource& source : LIST_SOURCES) {
        if (source.family == family && source.source_function == source_function && source.panel_type == panel_type &&
            row_tags.size() == 1 && row_tags[0] == source.row_tag) {
            return;
        }
    }
    scroll_refuse(MSG_SOURCE_PANEL);
}

std::int64_t scroll_delta(std::int64_t target_index, const std::vector<std::int64_t>& visible_indices) {
    if (visible_indices.empty()) scroll_pending(MSG_INSIDE_VISIBLE);
    const auto [low, high] = std::minmax_element(visible_indices.begin(), visible_indices.end());
    if (target_index < *low) return NOTCH;
    if (target_index > *high) return -NOTCH;
    scroll_pending(MSG_INSIDE_VISIBLE);
}

bool ancestor_index(const std::function<std::int64_t(std::int64_t)>& parent_of, std::int64_t child, std::int64_t parent) {
    std::set<std::int64_t> seen;
    std::int64_t index = child;
    for (int step = 0; step < ANCESTRY_STEPS; ++step) {
        if (index == parent) return true;
        if (index < 0) return false;
        if (index > ANCESTRY_INDEX_LIMIT || !seen.insert(index).second) scroll_refuse(MSG_ANCESTRY_BOUND);
        index = parent_of(index);
    }
    return false;
}

namespace {

bool scroll_same_point(const json& a, const json& b) {
    if (!a.is_array() || !b.is_array() || a.size() != 2 || b.size() != 2) return false;
    for (std::size_t i = 0; i < 2; ++i) {
        if (!a[i].is_number() || !b[i].is_number() || a[i].get<double>() != b[i].get<double>()) return false;
    }
    return true;
}

}  // namespace

json prove_receiver(const json& binding, const json& pointer_state, const json& raycast, const RaycastReads& reads, std::int64_t delta,
                    const json& frame, const json& source_hashes, const std::string& observed_at) {
    // 1. The last sent probe and its point.
    const json receipt = quest_ui_actions::detail::probe_receipt(frame);
    if (!receipt.is_object()) return nullptr;
    const json* context = object_field(value_of(receipt, "command"), "probe_context");
    if (context == nullptr) context = object_field(receipt, "target_binding");
    if (context == nullptr) return nullptr;
    const json& point = value_of(*context, "point_screen");
    // 2. One pointer cache, exactly there.
    const json& caches = value_of(pointer_state, "caches");
    if (!caches.is_array() || caches.size() != 1 || !scroll_same_point(value_of(caches[0], "position"), point)) return nullptr;
    // 3. The retained raycast at that point, every hit there.
    const json& results = value_of(raycast, "results");
    if (!scroll_same_point(value_of(raycast, "position"), point) || !results.is_array() || results.empty() ||
        results.size() != reads.hits.size()) {
        return nullptr;
    }
    for (const json& result : results) {
        if (!scroll_same_point(value_of(result, "screen_position"), point)) return nullptr;
    }
    // 4. The cache's targets are the hits, in order.
    json natives = json::array();
    for (const auto& hit : reads.hits) natives.push_back(hit.native_game_object);
    if (value_of(caches[0], "targets") != natives) return nullptr;
    // 5, 6. The wheel reaches this list first, through the list or its viewport.
    std::set<std::uint64_t> registered;
    for (const json& t : array_or_empty(value_of(binding, "registered_targets"))) {
        if (t.is_number_unsigned() || t.is_number_integer()) registered.insert(t.get<std::uint64_t>());
    }
    const json& target = value_of(binding, "target");
    if (!target.is_number_integer() && !target.is_number_unsigned()) return nullptr;
    if (!reads.chain || !reads.active || !reads.penetration) return nullptr;
    const json route = recipe_scroll_native::select_scroll_route(reads.hits, registered, target.get<std::uint64_t>(), reads.chain, reads.active,
                                                                 reads.penetration);
    if (!route.is_object()) return nullptr;
    const json& prefix = value_of(route, "ancestor_prefix");
    const bool under_viewport = reads.viewport_game_object != 0 && prefix.is_array() &&
                                std::find(prefix.begin(), prefix.end(), json(reads.viewport_game_object)) != prefix.end();
    if (value_of(route, "first_target") != target && !under_viewport) return nullptr;
    // 7. The proof.
    return {{"confirmed", true},
            {"registered", true},
            {"route_verified", true},
            {"enabled", true},
            {"raycast_verified", true},
            {"source", PROOF_SOURCE},
            {"source_hashes", source_hashes},
            {"observed_at", observed_at},
            {"frame_id", value_of(frame, "frame_id")},
            {"window_signature", value_of(frame, "window_signature")},
            {"target_native_game_object", target},
            {"handler_pointer", value_of(binding, "handler")},
            {"delta", delta},
            {"point_screen", point},
            {"first_target", value_of(route, "first_target")},
            {"ancestor_prefix", prefix},
            {"registry_table", value_of(binding, "table")},
            {"registration", value_of(binding, "registration")},
            {"prior_hits", value_of(route, "prior_hits")},
            {"route_trace", value_of(route, "route_trace")}};
}

json clipped_viewport(const json& viewport_client, const json& clip) {
    if (!four_numbers(viewport_client) || !four_numbers(clip)) scroll_pending(MSG_VIEWPORT_CLIPPED);
    const json overlap = mini_torvek::detail::intersection(viewport_client, clip);
    if (overlap.is_null() || overlap[2].get<double>() < MIN_VIEWPORT || overlap[3].get<double>() < MIN_VIEWPORT) {
        scroll_pending(MSG_VIEWPORT_CLIPPED);
    }
    return overlap;
}

std::tuple<json, json, json> recipe_scroll_view(RecipeScrollSession& session, json& scene, const json& panel, const json& frame,
                                                std::string_view family, const json& target_index, const std::vector<std::string>& row_tags,
                                                int source_function) {
    check_list_source(family, source_function, value_text(value_of(panel, "ui_type")), row_tags);
    const json rows = mini_torvek::recipe_model_identity(panel, std::string(family), source_function);
    if (!target_index.is_number_integer() || target_index.get<std::int64_t>() < 0 ||
        target_index.get<std::int64_t>() >= static_cast<std::int64_t>(rows.size())) {
        scroll_refuse(MSG_TARGET_OUTSIDE);
    }
    auto [parent, observation, clip] = mini_torvek::observe_recipe_rows(scene, panel, frame, target_index, row_tags, source_function);
    const std::vector<std::int64_t> visible = observation.at("visible_indices").get<std::vector<std::int64_t>>();
    const std::int64_t delta = scroll_delta(target_index.get<std::int64_t>(), visible);

    const json& layout = panel.at("layout");
    const json binding = session.scroll_binding(parent);
    const json geometry = session.scroll_geometry(binding, value_of(layout, "candidates"), frame);
    const json rect = clipped_viewport(value_of(geometry, "rect_client"), clip);
    const json state = session.current_pointer_state();
    const json proof = session.receiver_proof(binding, geometry, state, delta, frame);
    const std::string revision = session.source_revision();

    json candidate = parent;
    candidate["rect_client"] = rect;
    candidate["rect_source"] = "current-native-output";
    candidate["native_geometry_proof"] = value_of(geometry, "native_geometry_proof");
    candidate["root_object_pointer"] = value_of(binding, "root_object");
    candidate["handler_pointer"] = value_of(binding, "handler");
    candidate["target_native_game_object"] = value_of(binding, "target");
    candidate["ui_pointer"] = material_close::ui_pointer(value_of(panel, "ui_pointer"));
    candidate["window_id"] = value_of(layout, "window_id");
    candidate["window_kind"] = family;
    candidate["event_kind"] = "registered_scroll_handler";
    candidate["model_event_id"] = 0;
    if (!proof.is_null()) candidate["scroll_receiver_proof"] = proof;

    json view = layout;
    view["ui_pointer"] = candidate["ui_pointer"];
    view["ui_type"] = value_of(panel, "ui_type");
    view["target_id"] = std::string(family) + ".recipe.scroll";
    view["source_hash"] = revision;
    view["source_revision"] = revision;
    view["pointer_state"] = state;
    view["captured_at"] = value_of(frame, "captured_at");
    view["pointer_semantics"] = {{"action_kind", "pointer_scroll"},
                                 {"delta", delta},
                                 {"source_family", family},
                                 {"recipe_id", value_of(scene, "recipe_id")},
                                 {"source_function", source_function},
                                 {"target_index", target_index},
                                 {"visible_rows", observation.at("visible_indices")},
                                 {"source_revision", revision},
                                 {"model_revision", mini_torvek::detail::digest(rows)},
                                 {"handler", value_of(binding, "handler")},
                                 {"registration", value_of(binding, "registration")}};
    session.assert_stable();
    return {candidate, view, observation};
}

std::tuple<json, json, json> processing_scroll_view(RecipeScrollSession& session, json& scene, const json& panel, const json& frame) {
    return recipe_scroll_view(session, scene, panel, frame, "native_alter", value_of(scene, "selected_array_index"), {"__placeholder"}, 943);
}

std::tuple<json, json, json> craft_scroll_view(RecipeScrollSession& session, json& scene, const json& panel, const json& frame) {
    const json& list = value_of(scene, "recipe_list");
    const json& function = value_of(list, "source_function");
    std::vector<std::string> tags;
    for (const json& tag : array_or_empty(value_of(list, "row_tags"))) tags.push_back(value_text(tag));
    if (!function.is_number_integer()) scroll_refuse(MSG_SOURCE_PANEL);
    return recipe_scroll_view(session, scene, panel, frame, "native_craft", value_of(list, "target_index"), tags, function.get<int>());
}

json attach_craft_scroll(RecipeScrollSession& session, json scene, const json& current, const json& node, const json& snapshot,
                         const json& frame) {
    const json& window = value_of(value_of(value_of(scene, "recipe_list"), "layout"), "window_id");
    const std::vector<json> panels = scroll_panels(current);
    const json* panel = nullptr;
    int owners = 0;
    for (const json& row : panels) {
        if (!window.is_null() && value_of(value_of(row, "layout"), "window_id") == window) {
            panel = &row;
            ++owners;
        }
    }
    if (owners != 1) scroll_pending(MSG_UNIQUE_PANEL);

    const json actual = scroll_frame(frame, snapshot);
    auto [candidate, view, observation] = craft_scroll_view(session, scene, *panel, actual);
    json proposal = quest_ui_actions::prepare_pointer_proposal(session.data_root(), candidate, view, actual);
    if (text_is(proposal, "input_kind", "pointer_probe")) {
        proposal["probe_context"]["source_guard_kind"] = GUARD_KIND;
        proposal["probe_context"]["craft_scroll_request"] = {{"recipe_id", value_of(scene, "recipe_id")}};
    }
    json action = proposal;
    action["kind"] = value_of(proposal, "input_kind");
    action["role"] = ROLE;
    action["point"] = value_of(proposal, "point_client");
    const auto [x, y, width, height] = *four_numbers(candidate.at("rect_client"));
    action["source_rect"] = {x, y, x + width, y + height};
    action["safe_rect"] = scroll_safe_rect(actual);
    action["input_epoch"] = value_of(value_of(actual, "input_owner"), "epoch");
    action["source_guard_kind"] = GUARD_KIND;

    scene["actions"]["scroll"] = action;
    scene["scroll_observation"] = observation;
    scene["scroll_pointer_effect"] = quest_ui_actions::pointer_effect_contract(
        proposal, value_of(snapshot, "current_quest"), node, actual, value_of(value_of(view, "pointer_state"), "observed_at"));
    if (!scene["source_refs"].is_array()) scene["source_refs"] = json::array();
    scene["source_refs"].push_back(SOURCE_REF);
    return scene;
}

json processing_request_snapshot(const json& binding, const json& frame) {
    const json& request = value_of(binding, "processing_request");
    const json& owner = value_of(frame, "input_owner");
    const json& client = value_of(frame, "physical_client_rect");
    json viewport = nullptr;
    if (const auto rect = four_numbers(client)) viewport = {{"width", (*rect)[2] - (*rect)[0]}, {"height", (*rect)[3] - (*rect)[1]}};
    return {{"captured_at", value_of(frame, "captured_at")},
            {"session_id", value_of(frame, "session_id")},
            {"character_id", value_of(frame, "character_id")},
            {"selected_window", {{"pid", value_of(owner, "pid")}, {"process_started_at", value_of(owner, "process_started_at")}}},
            {"input_owner", owner},
            {"viewport", viewport},
            {"safe_rect", scroll_safe_rect(frame)},
            {"processing_route", {{"recipe_id", value_of(request, "recipe_id")}}},
            {"pending_input", value_of(request, "before_probe_pending")},
            {"current_quest", value_of(frame, "current_quest")}};
}

PointerScene recipe_scroll_scene(RecipeScrollSession& session, const json& binding, const json& frame, const SceneSources& sources) {
    if (!text_is(binding, "source_guard_kind", GUARD_KIND)) scroll_refuse(MSG_GUARD_IDENTITY);
    if (is_present(binding, "processing_request")) {
        if (!sources.processing) scroll_pending(MSG_PROCESSING_CHANGED);
        std::vector<PointerScene> views;
        const SceneSources::ScrollCollector collect = [&](json& scene, const json& panel, const json& actual) {
            auto [candidate, view, observation] = processing_scroll_view(session, scene, panel, actual);
            views.push_back({std::move(candidate), std::move(view)});
        };
        const ProcessingSceneAnswer result = sources.processing(processing_request_snapshot(binding, frame),
                                                                value_of(binding.at("processing_request"), "node"), collect);
        if (views.size() != 1 || !is_blank(result.input_missing)) scroll_pending(MSG_PROCESSING_CHANGED);
        return views[0];
    }
    const json& recipe_id = value_of(value_of(binding, "craft_scroll_request"), "recipe_id");
    const std::optional<CraftRecipe> recipe = recipe_id.is_null() || !sources.craft_recipe ? std::nullopt : sources.craft_recipe(recipe_id);
    if (!recipe || !recipe->record.is_object() || !sources.craft) scroll_refuse(MSG_CRAFT_RECIPE_MISSING);
    auto [current, scene] = sources.craft(recipe->record);
    const json& wanted = value_of(binding, "target_ui_pointer");
    const std::vector<json> panels = scroll_panels(current);
    const json* panel = nullptr;
    int owners = 0;
    for (const json& row : panels) {
        try {
            if (!wanted.is_null() && json(material_close::ui_pointer(value_of(row, "ui_pointer"))) == wanted) {
                panel = &row;
                ++owners;
            }
        } catch (const std::invalid_argument&) {
            continue;  // a panel without a readable pointer is not the bound one
        }
    }
    if (owners != 1 || !value_of(scene, "recipe_list").is_object()) scroll_pending(MSG_CRAFT_LIST_CHANGED);
    scene["recipe_id"] = recipe_id;
    auto [candidate, view, observation] = craft_scroll_view(session, scene, *panel, frame);
    return {candidate, view};
}

}  // namespace torvek2::recipe_scroll
