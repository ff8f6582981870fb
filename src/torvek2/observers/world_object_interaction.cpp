#include "torvek2/observers/world_object_interaction.hpp"

#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/snapshot/coordinate_geometry.hpp"
#include "torvek2/observers/objective_inventory_policy.hpp"
#include "torvek2/observers/world_object_observer.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::world_object_interaction {

using nlohmann::json;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;

namespace {

[[noreturn]] void world_pending(std::string_view reason) { throw MapReadPending(std::string(reason)); }
[[noreturn]] void world_refuse(std::string_view reason) { throw MemoryRefusal(std::string(reason)); }

constexpr std::string_view INSTANT_PROP_TABLE = "InstantPropSheet";

WorldInteractionRead& world_read_of(quest_ui_actions::PointerSceneSession& session) {
    auto* read = dynamic_cast<WorldInteractionRead*>(&session);
    if (read == nullptr) world_refuse(MSG_SESSION_KIND);
    return *read;
}

// The occurrence the node asks for, each key from the node when it has it,
// else from the current quest.
json owner_occurrence(const json& node, const json& quest) {
    json owner = json::object();
    for (const std::string_view key : OCCURRENCE_KEYS) {
        const json& own = value_of(node, key);
        const json& value = own.is_null() ? value_of(quest, key) : own;
        if (value.is_null()) world_refuse(MSG_OCCURRENCE_INCOMPLETE);
        put_member(owner, key, value);
    }
    for (const std::string_view key : {"quest_id", "instance_id", "accept_time", "step_id"}) {
        if (value_of(quest, key) != value_of(owner, key)) world_refuse(MSG_OCCURRENCE_CHANGED);
    }
    return owner;
}

// Every target row of the frame meets this: members are read in place, each once.
bool same_scope_row(const json& row, const json& owner, const json& frame) {
    for (const std::string_view key : OCCURRENCE_KEYS) {
        if (value_of(row, key) != value_of(owner, key)) return false;
    }
    for (const std::string_view key : {"process_started_at", "session_id", "character_id"}) {
        const json& expected = value_of(frame, key);
        if (is_blank(expected) || value_of(row, key) != expected) return false;
    }
    return true;
}

// Whether two process start texts name the same instant (both zoned).
bool same_started_at(const json& a, const json& b) {
    if (!a.is_string() || !b.is_string()) return false;
    const auto left = parse_zoned_time(a.get<std::string>());
    const auto right = parse_zoned_time(b.get<std::string>());
    return left && right && *left == *right;
}

}  // namespace

namespace detail {

json hud_pointer_action(const std::filesystem::path& data_root, const json& typed, const json& frame, std::string_view role, const json& context_extra,
                        std::string_view no_safe_rect) {
    const json& candidate = value_of(typed, "candidate");
    json pointer = quest_ui_actions::prepare_pointer_proposal(data_root, candidate, typed, frame);
    json& context = pointer["probe_context"];
    context.update(context_extra);
    const json safe = safe_rect_xywh_from_frame(frame);
    if (safe.is_null()) world_refuse(no_safe_rect);
    const auto rect = four_numbers(value_of(candidate, "rect_client"));
    if (!rect) world_refuse(quest_ui_actions::MSG_RECTANGLE_MISSING);
    const auto [x, y, width, height] = *rect;
    json action = {{"kind", value_of(pointer, "input_kind")},
                   {"role", role},
                   {"point", value_of(pointer, "point_client")},
                   {"source_rect", json::array({x, y, x + width, y + height})},
                   {"safe_rect", safe},
                   {"safe_rect_format", CLIENT_XYWH},
                   {"probe_context", context},
                   {"input_epoch", value_of(context, "input_epoch")}};
    if (text_is(pointer, "input_kind", "pointer_click")) action["pointer_verified"] = value_of(pointer, "pointer_verified");
    return {{"pointer", std::move(pointer)}, {"action", std::move(action)}};
}

void require_process(const quest_ui_actions::PointerSceneSession& session, std::uint32_t pid, const json& frame, std::string_view changed) {
    if (session.process_id() != pid || !same_started_at(json(session.process_started_at()), value_of(frame, "process_started_at"))) {
        world_refuse(changed);
    }
}

PointerScene scene_of(json observation) {
    json candidate;
    if (observation.is_object()) {
        auto& members = observation.get_ref<json::object_t&>();
        if (const auto found = members.find("candidate"); found != members.end()) {
            candidate = std::move(found->second);
            members.erase(found);
        }
    }
    return {std::move(candidate), std::move(observation)};
}

json hud_proposal(const json& typed, const json& frame, json action, json binding, json expected) {
    const json& observed_at = value_of(typed, "observed_at");
    return {{"status", "ready"},
            {"action", std::move(action)},
            {"source_refs", value_of(typed, "source_refs")},
            {"current_binding", std::move(binding)},
            {"expected_effect", std::move(expected)},
            {"observed_at", observed_at},
            {"session_id", value_of(frame, "session_id")},
            {"character_id", value_of(frame, "character_id")},
            {"observation_source", value_of(typed, "source")},
            {"context",
             {{"observed_at", observed_at},
              {"session_id", value_of(frame, "session_id")},
              {"character_id", value_of(frame, "character_id")},
              {"source_revision", value_of(typed, "source_hash")},
              {"input_owner", value_of(frame, "input_owner")}}}};
}

}  // namespace detail

namespace {

// bind_world_target's join; the binding and fields are built only when
// `bind` is set (a read that only extends `typed` meets the same refusals).
// With `matched_target_out` given, `typed` gets no `spawned_target`: the
// matched row's target is answered there instead.
json world_target_join(const std::filesystem::path& data_root, json& typed, const json& frame, const json& node, base::Clock& clock, bool bind,
                       const json** matched_target_out = nullptr) {
    const json& quest = value_of(frame, "current_quest");
    if (!flag_is_true(quest, "confirmed") || !is_present(node, "quest_id") || value_of(quest, "quest_id") != value_of(node, "quest_id")) {
        world_refuse(MSG_QUEST_REQUIRED);
    }
    const json owner = owner_occurrence(node, quest);

    json& semantics = typed["pointer_semantics"];
    const json& prop = value_of(semantics, "instant_prop_id");
    const json& hud_key = value_of(semantics, "entity_key");
    const json* matched = nullptr;
    int matches = 0;
    for (const json& row : array_or_empty(value_of(frame, "current_world_targets"))) {
        const json& target = value_of(row, "target");
        if (!flag_is_true(row, "confirmed") || !flag_is_true(row, "owner_verified") || !evidence::fresh(row, frame, clock) ||
            !same_scope_row(row, owner, frame) || !text_is(target, "domain", "InstantProp") || !prop.is_number_integer() ||
            value_of(target, "definition_id") != prop || !world_objects::same_entity(value_of(target, "entity_key"), hud_key)) {
            continue;
        }
        matched = &row;
        ++matches;
    }
    if (matches != 1) world_pending(MSG_NOT_ONE_TARGET);

    const world_targets::OwnedProgram owned = world_targets::owned_instant_prop(data_root, node, frame, clock);
    const json& program = *owned.program;
    const json& data = value_of(program, "data");
    if (!text_is(data, "type", INTERACT_DATA) && !text_is(data, "type", GAIN_FAKE_ITEM_DATA)) world_refuse(MSG_NOT_INTERACTION);
    const json& named = value_of(value_of(data, "values"), "InstantPropName");
    if (value_of(named, "value") != prop || !flag_is_true(named, "domain_mapping_verified") || !text_is(named, "table_domain", INSTANT_PROP_TABLE)) {
        world_refuse(MSG_PROP_DIFFERS);
    }
    const json& effect = value_of(program, "typed_effect");
    json fields = json::object();
    if (flag_is_true(effect, "confirmed")) {
        if (is_present(effect, "count")) fields["objective_count"] = effect["count"];
        if (is_present(effect, "complete")) fields["objective_complete"] = effect["complete"];
    }
    if (flag_is_true(effect, "complete")) world_pending(MSG_COMPLETE);

    const json& matched_target = value_of(*matched, "target");
    const auto extend = [&] {
        if (matched_target_out != nullptr) {
            *matched_target_out = &matched_target;
        } else {
            typed["spawned_target"] = matched_target;
        }
        semantics["occurrence"] = owner;
        semantics["objective_count"] = value_of(fields, "objective_count");
    };
    if (!bind) {
        // The acquisition's own refusals still apply.
        if (!text_is(data, "type", INTERACT_DATA)) objective_inventory::bind_fake_acquisition(data_root, node, frame, clock);
        extend();
        return nullptr;
    }
    json binding = owner;
    binding.update(json{{"node_id", value_of(node, "id")},
                        {"ownership_verified", true},
                        {"current_identity_bound", true},
                        {"source_bound", true},
                        {"source", value_of(typed, "source")},
                        {"source_refs", value_of(typed, "source_refs")},
                        {"entity_key", hud_key},
                        {"instant_prop_id", prop},
                        {"target_identity_pointer", value_of(value_of(*matched, "target"), "identity_pointer")},
                        {"hud_action_id", value_of(semantics, "hud_action_id")},
                        {"interaction_id", value_of(semantics, "interaction_id")}});
    // Only an objective that gains a fake item has an acquisition to bind.
    if (!text_is(data, "type", INTERACT_DATA)) {
        if (json acquisition = objective_inventory::bind_fake_acquisition(data_root, node, frame, clock); !acquisition.is_null()) {
            binding["fake_acquisition"] = std::move(acquisition);
        }
    }

    extend();
    return {{"binding", std::move(binding)}, {"fields", std::move(fields)}};
}

}  // namespace

json bind_world_target(const std::filesystem::path& data_root, json& typed, const json& frame, const json& node, base::Clock& clock) {
    return world_target_join(data_root, typed, frame, node, clock, true);
}

void join_world_target(const std::filesystem::path& data_root, json& typed, const json& frame, const json& node, base::Clock& clock) {
    world_target_join(data_root, typed, frame, node, clock, false);
}

const json& join_world_semantics(const std::filesystem::path& data_root, json& typed, const json& frame, const json& node, base::Clock& clock) {
    const json* matched = nullptr;
    world_target_join(data_root, typed, frame, node, clock, false, &matched);
    return *matched;
}

json WorldInteractionRead::current_world_ui_scene(const json& frame) { return current_world_ui(frame); }

json build_world_proposal(const std::filesystem::path& data_root, json typed, const json& frame, const json& node, base::Clock& clock) {
    const json joined = bind_world_target(data_root, typed, frame, node, clock);
    const json& binding = joined["binding"];
    const json& fields = joined["fields"];

    const json made = detail::hud_pointer_action(data_root, typed, frame, TARGET_ID,
                                                 {{"source_guard_kind", GUARD_KIND}, {"target_id", TARGET_ID}, {"node_id", value_of(node, "id")}},
                                                 MSG_SAFE_RECT);
    const json& pointer = made["pointer"];
    const json contract = quest_ui_actions::pointer_effect_contract(pointer, binding, node, frame, value_of(typed, "observed_at"));

    json proof = {{"kind", "ui_state"},
                  {"phase", EFFECT_PHASE},
                  {"node_id", value_of(node, "id")},
                  {"fields", fields},
                  {"source", value_of(typed, "source")},
                  {"source_refs", value_of(typed, "source_refs")},
                  {"source_revision", value_of(typed, "source_hash")},
                  {"observed_at", value_of(typed, "observed_at")},
                  {"session_id", value_of(frame, "session_id")},
                  {"character_id", value_of(frame, "character_id")}};
    for (const std::string_view key : OCCURRENCE_KEYS) proof[std::string(key)] = binding[std::string(key)];

    const bool click = text_is(pointer, "input_kind", "pointer_click");
    json expected = value_of(contract, "expected_effect");
    if (click) {
        expected = {{"kind", proof["kind"]}, {"phase", proof["phase"]}, {"node_id", proof["node_id"]}, {"source_revision", proof["source_revision"]}};
        for (const std::string_view key : OCCURRENCE_KEYS) expected[std::string(key)] = proof[std::string(key)];
        if (is_present(fields, "objective_count")) {
            expected["changed_fields"] = {{"objective_count", fields["objective_count"]}};
        } else {
            expected["fields"] = {{"objective_complete", true}};
        }
    }

    json proposal = detail::hud_proposal(typed, frame, made["action"], binding, std::move(expected));
    proposal["context"]["frame_id"] = value_of(frame, "frame_id");
    proposal["context"]["window_signature"] = value_of(frame, "window_signature");
    const json& observed_at = value_of(typed, "observed_at");
    json ready = binding;
    ready.update(json{{"kind", READINESS_KIND},
                      {"confirmed", true},
                      {"observed_at", observed_at},
                      {"session_id", value_of(frame, "session_id")},
                      {"character_id", value_of(frame, "character_id")},
                      {"process_started_at", value_of(frame, "process_started_at")}});
    json proofs = json::array({std::move(proof)});
    for (const json& p : array_or_empty(value_of(contract, "effect_proofs"))) proofs.push_back(p);

    return {{"action_proposals", {{value_text(value_of(node, "id")), std::move(proposal)}}},
            {"ui_effect_proofs", std::move(proofs)},
            {"interaction_ready", json::array({std::move(ready)})},
            {"world_ui", std::move(typed)},
            {"missing", json::array()}};
}

PointerScene world_object_scene_reader(quest_ui_actions::PointerSceneSession& session, const json& binding, const json& frame) {
    if (!text_is(binding, "source_guard_kind", GUARD_KIND)) world_refuse(MSG_WRONG_GUARD);
    const json& node = value_of(frame, "world_object_node");
    if (!node.is_object() || !is_present(node, "id") || !is_present(binding, "node_id") || node["id"] != binding["node_id"]) {
        world_refuse(MSG_NODE_CHANGED);
    }
    return detail::scene_of(world_read_of(session).current_world_ui_scene(frame));
}

WorldObjectUIProvider::WorldObjectUIProvider(bool enabled, std::filesystem::path data_root, SessionFactory session_factory)
    : enabled_(enabled), data_root_(std::move(data_root)), session_factory_(std::move(session_factory)) {}

json WorldObjectUIProvider::operator()(const json& window, const json& node, const json& snapshot, json& frame, base::Clock& clock) const {
    json result = {{"action_proposals", json::object()},
                   {"ui_effect_proofs", json::array()},
                   {"interaction_ready", json::array()},
                   {"missing", json::array()},
                   {"game_inputs", 0}};
    if (!text_is(node, "op", "objective.inspect")) return result;
    if (!enabled_) {
        result["missing"].push_back(MSG_DISABLED);
        return result;
    }
    try {
        const std::uint32_t pid = world_targets::bound_pid(window, frame, MSG_PID);
        if (!frame.is_object()) frame = json::object();
        for (const char* key : {"current_world_targets", "objective_programs", "current_quest", "input_owner"}) {
            if (is_present(snapshot, key)) frame[key] = snapshot[key];
        }
        frame["world_object_node"] = node;
        frame["now"] = is_present(snapshot, "now") ? snapshot["now"] : value_of(frame, "captured_at");

        json typed;
        {
            if (!session_factory_) world_refuse(MSG_SESSION_KIND);
            const std::unique_ptr<quest_ui_actions::PointerSceneSession> session = session_factory_(pid);
            if (!session) world_refuse(MSG_SESSION_KIND);
            detail::require_process(*session, pid, frame, MSG_LIFETIME);
            typed = world_read_of(*session).current_world_ui(frame);
        }  // the session closes before the proposal is built
        const json built = build_world_proposal(data_root_, std::move(typed), frame, node, clock);
        for (const char* key : {"action_proposals", "ui_effect_proofs", "interaction_ready", "missing"}) {
            if (built[key].is_object()) {
                result[key].update(built[key]);
            } else {
                for (const json& v : built[key]) result[key].push_back(v);
            }
        }
        result["world_ui"] = built["world_ui"];
    } catch (const mini_torvek::QuestReadCancelled&) {
        throw;
    } catch (const std::exception& e) {
        result["missing"].push_back(e.what());
    }
    return result;
}

}  // namespace torvek2::world_object_interaction
