#include "torvek2/session/arbeit_wiring.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"
#include "mini_torvek/core/rule_values.hpp"
#include "torvek2/records/input_context.hpp"
#include "torvek2/records/latest_frame.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/records/prepared_input.hpp"
#include "torvek2/records/proposal.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/run_state.hpp"
#include "torvek2/records/target_candidate.hpp"
#include "torvek2/records/dialogue_read.hpp"
#include "torvek2/snapshot/action_port.hpp"
#include "torvek2/snapshot/click_scene_guard.hpp"
#include "torvek2/snapshot/current_context.hpp"
#include "torvek2/snapshot/game_observer_port.hpp"
#include "torvek2/io/input_adapter.hpp"
#include "torvek2/observers/craft_session.hpp"
#include "torvek2/observers/direct_dialogue_entry.hpp"
#include "torvek2/observers/direct_dialogue_entry_session.hpp"
#include "torvek2/observers/dialogue_reader.hpp"
#include "torvek2/observers/direct_dialogue_input_guard.hpp"
#include "torvek2/observers/group_npc_observer.hpp"
#include "torvek2/observers/life_activity.hpp"
#include "torvek2/observers/life_provider.hpp"
#include "torvek2/observers/life_session.hpp"
#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/observers/world_object_interaction.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/observers/world_ui_view.hpp"
#include "torvek2/planners/arbeit_crafting.hpp"
#include "torvek2/planners/arbeit_movement.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/arbeit_targets.hpp"
#include "torvek2/planners/bag_recovery.hpp"
#include "torvek2/planners/gather_tape_builder.hpp"
#include "torvek2/planners/map_card_click_view.hpp"
#include "torvek2/planners/map_quest_accept.hpp"
#include "torvek2/planners/map_scroll_session.hpp"
#include "torvek2/planners/material_close.hpp"
#include "torvek2/planners/material_supply.hpp"
#include "torvek2/planners/native_gather.hpp"
#include "torvek2/planners/native_processing.hpp"
#include "torvek2/planners/objective_binding.hpp"
#include "torvek2/planners/operation_binding.hpp"
#include "torvek2/planners/processing_completion.hpp"
#include "torvek2/planners/processing_reads.hpp"
#include "torvek2/planners/quest_item_acquisition.hpp"
#include "torvek2/planners/quest_item_delivery.hpp"
#include "torvek2/planners/recipe_scroll_session.hpp"
#include "torvek2/planners/story_native_handoff.hpp"
#include "torvek2/planners/story_ui_provider.hpp"
#include "torvek2/planners/supply_selection.hpp"
#include "torvek2/planners/typed_region_movement.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/records/screen_reads.hpp"
#include "torvek2/records/world_reads.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/ui_layout_observer.hpp"

namespace torvek2 {

using json = nlohmann::json;

namespace arbeit_wiring_detail {

// Replaces a built provider by the given one when that is set.
template <class F>
void prefer(F& built, const F& given) {
    if (given) built = given;
}

void override_providers(ObserverProviders& p, const ObserverProviders& o) {
    prefer(p.identity_provider, o.identity_provider);
    prefer(p.quest_provider, o.quest_provider);
    prefer(p.map_provider, o.map_provider);
    prefer(p.objective_inventory_provider, o.objective_inventory_provider);
    prefer(p.context_reader, o.context_reader);
    prefer(p.ui_provider, o.ui_provider);
    prefer(p.group_npc_provider, o.group_npc_provider);
    prefer(p.direct_dialogue_provider, o.direct_dialogue_provider);
    prefer(p.story_provider, o.story_provider);
    prefer(p.world_target_provider, o.world_target_provider);
    prefer(p.world_ui_provider, o.world_ui_provider);
    prefer(p.bag_provider, o.bag_provider);
    prefer(p.map_quest_card_provider, o.map_quest_card_provider);
    prefer(p.craft_provider, o.craft_provider);
    prefer(p.processing_provider, o.processing_provider);
    prefer(p.life_provider, o.life_provider);
    prefer(p.recovery_running, o.recovery_running);
    prefer(p.input_owner_provider, o.input_owner_provider);
    prefer(p.pending_reader, o.pending_reader);
    prefer(p.material_context_reader, o.material_context_reader);
    prefer(p.run_state_reader, o.run_state_reader);
    prefer(p.bind_operation, o.bind_operation);
    prefer(p.bind_objectives, o.bind_objectives);
    prefer(p.make_material_hold_request, o.make_material_hold_request);
    prefer(p.supply_choose, o.supply_choose);
    prefer(p.supply_observe_context, o.supply_observe_context);
    prefer(p.supply_observe, o.supply_observe);
    prefer(p.craft_bag_materials, o.craft_bag_materials);
    prefer(p.prepare_quest_item_supply, o.prepare_quest_item_supply);
    prefer(p.project_quest_item_observation, o.project_quest_item_observation);
    prefer(p.hold_request_verified, o.hold_request_verified);
}

// What the observer and the port share: the read-only client, the window
// the observer captures and the observer itself. The port and its guards
// hold it too, so it lives as long as the longer of the two.
struct LiveParts {
    std::filesystem::path data_root;  // the session's
    std::unique_ptr<CliReadOnlyClient> client;
    std::unique_ptr<ObservedWindow> window;
    std::unique_ptr<GameObserver> observer;
};

// The observer as the executor reads it, keeping the shared parts alive.
class LiveObserver final : public Observer {
public:
    explicit LiveObserver(std::shared_ptr<LiveParts> parts) : parts_(std::move(parts)), port_(*parts_->observer) {}
    json read(const json& node) override { return port_.read(node); }
    json last_frame() const override { return port_.last_frame(); }
    json last_input_context() const override { return port_.last_input_context(); }

private:
    std::shared_ptr<LiveParts> parts_;
    GameObserverPort port_;
};

// The recipe list's wheel receiver reads over an open processing session.
processing::ScrollSessionMaker recipe_scroll_sessions() {
    return [](processing::CurrentProcessingSession& session) -> std::unique_ptr<recipe_scroll::RecipeScrollSession> {
        return recipe_scroll::scroll_session(session);
    };
}

// The crafting sessions of the provider and of the crafting list's wheel
// guard, the return controls bound in their layouts.
craft::CraftSessionFactory decorated_craft_sessions(const mini_torvek::ReadSources& sources) {
    return craft::craft_session_factory(
        [](mini_torvek::TypedUiReads& reads, std::uint64_t handle, PanelLayout layout) {
            return PanelLayout{material_close::decorate_material_close_layout(reads, handle, std::move(layout.record))};
        },
        sources);
}

// The typed quest UI sessions of the delivery and reward reads, with the
// delivery policy and group readers: the observer binds on them and the
// pointer guard reads the same scene again on them just before the input,
// so both see the same details.
quest_ui_actions::PointerSessionFactory live_quest_ui_sessions(const mini_torvek::ReadSources& clocked) {
    return quest_ui_actions::quest_ui_session_factory(quest_item_delivery::delivery_readers(), clocked);
}

// Map quest card sessions on the process, with the card list's scroll view
// and the cards' click view. The sessions of one factory (the provider opens
// one a tick) learn a process's classes once and read ahead, in one batch,
// what the factory's last session read of it.
map_quest_accept_observer::MapQuestCardSessions map_card_sessions(const mini_torvek::ReadSources& clocked) {
    mini_torvek::ReaderFactory readers = mini_torvek::class_facts_readers(std::make_shared<mini_torvek::ClassFacts>(), clocked.api);
    auto plans = std::make_shared<mini_torvek::ReadPlans>();
    return [clocked, readers = std::move(readers), plans](std::uint32_t pid) {
        auto session = std::make_unique<map_quest_accept_observer::MapQuestCardSession>(pid, std::stop_token{}, readers, clocked);
        session->set_list_scroll_views(map_scroll::list_scroll_views());
        session->set_click_views(map_card_click::click_views());
        session->plan_reads(plans);
        return session;
    };
}

// The pointer guard families with the processing inputs' own guard, the
// facility and crafting recipe lists' wheel guards, the craft result
// confirm's guard and the return planner's close clicks' guard, unless one
// is given.
// `clocked`: the sessions' reads on the session's clock, the clock their
// observations' freshness is judged by at dispatch.
PointerGuardFamilies with_processing_guard(PointerGuardFamilies families, quest_ui_actions::PointerFrameProvider frame,
                                           const mini_torvek::ReadSources& clocked) {
    if (!families.contains(FAMILY_PROCESSING)) {
        families[std::string(FAMILY_PROCESSING)] = processing::make_processing_input_guard(frame, processing::decorated_processing_sessions(clocked));
    }
    if (!families.contains(FAMILY_CRAFT_RESULT)) {
        families[std::string(FAMILY_CRAFT_RESULT)] = craft::make_craft_result_guard(frame, craft::craft_session_factory({}, clocked));
    }
    if (!families.contains(FAMILY_PROCESSING_SCROLL)) {
        families[std::string(FAMILY_PROCESSING_SCROLL)] =
            processing::make_processing_scroll_guard(frame, processing::decorated_processing_sessions(clocked), recipe_scroll_sessions());
    }
    if (!families.contains(FAMILY_CRAFT_SCROLL)) {
        families[std::string(FAMILY_CRAFT_SCROLL)] = processing::make_craft_scroll_guard(frame, decorated_craft_sessions(clocked));
    }
    if (!families.contains(FAMILY_MAP_QUEST_CARD)) {
        families[std::string(FAMILY_MAP_QUEST_CARD)] = quest_ui_actions::make_pointer_guard(
            frame, map_quest_accept_observer::map_quest_card_scene_sessions(map_card_sessions(clocked)),
            map_quest_accept_observer::map_quest_card_scene_reader);
    }
    if (!families.contains(FAMILY_MATERIAL_CLOSE)) {
        families[std::string(FAMILY_MATERIAL_CLOSE)] = processing::make_material_close_guard(
            std::move(frame), processing::decorated_processing_sessions(clocked), processing::craft_sessions(clocked));
    }
    return families;
}

// The owned Escape key's guard: the given receiver read over the given
// sessions, else the Escape receiver read again on a fresh processing
// session (a crafting session beside it for the crafting family).
EscapeSceneGuard escape_guard(const LiveWiringOptions& options, quest_ui_actions::PointerFrameProvider frame, const mini_torvek::ReadSources& plain) {
    if (options.escape_read) {
        return make_runtime_escape_guard(std::move(frame), options.escape_read,
                                         options.quest_ui_sessions ? options.quest_ui_sessions
                                                                   : quest_ui_actions::quest_ui_session_factory({}, plain));
    }
    return make_runtime_escape_guard(std::move(frame), processing::material_escape_read(processing::craft_sessions(plain)),
                                     processing::processing_scene_sessions(processing::processing_session_factory({}, plain)));
}

// The caller's stop gates, with the gathering rules where it gave none: the
// activity's Stop state and the termination gate at the adapter's time. The
// gate recomputes the owned selection tape from the program's resources and
// the rule values in force; an ordinary stop passes it untouched.
// The gathering selection tape over the engine's data root, the program's
// folders and the rules in force at each call: the observer prepares with it
// and the stop gate recomputes with it, so both lay out the same tape.
GatherTapeBuilder live_gather_tape(const std::filesystem::path& data_root) {
    return arbeit_movement::gather_tape_builder(data_root, mini_torvek::resource_dir(), mini_torvek::install_dir(), [] {
        const mini_torvek::RuleSnapshotPtr rules = mini_torvek::execution_rules::snapshot();
        return rules ? std::shared_ptr<const json>(rules, &rules->values()) : nullptr;
    });
}

StopGates with_life_stop_gates(StopGates gates, base::Clock& clock, const std::filesystem::path& data_root) {
    if (!gates.activity_stoppable) gates.activity_stoppable = [](const json& activity) { return activity_stoppable(activity); };
    if (!gates.validate_gather_termination_stop) {
        GatherTapeBuilder tape = live_gather_tape(data_root);
        gates.validate_gather_termination_stop = [&clock, data_root, tape = std::move(tape)](const json& command, const InputContext& context) -> std::string {
            try {
                validate_gather_termination_stop(data_root, command, context, clock.utc_now(), tape);
                return {};
            } catch (const std::exception& e) {
                return e.what();
            }
        };
    }
    return gates;
}

// The plain clicks' guard: the game's raycast blockers read on a fresh typed
// quest UI session of the bound process, on the session's clock.
ClickGuard click_guard(const mini_torvek::ReadSources& clocked) {
    return ClickSceneGuard([clocked](std::uint32_t pid) {
        return std::make_unique<quest_ui_actions::QuestUIActionSession>(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, clocked);
    });
}

// The action port with its official stop; both over the shared parts.
class LivePort final : public ActionPort {
public:
    LivePort(std::shared_ptr<LiveParts> parts, WindowsInputAdapter& adapter, const LiveWiringOptions& options,
             const mini_torvek::ReadSources& plain, const mini_torvek::ReadSources& clocked)
        : parts_(std::move(parts)),
          stop_(adapter, *parts_->client, with_life_stop_gates(options.stop_gates, adapter.clock(), parts_->data_root), options.stop_launcher, options.stop_timeouts),
          port_(adapter, [parts = parts_] { return parts->observer->input_context(); }, &stop_,
                make_runtime_pointer_guard([parts = parts_] { return LatestFrame::of(parts->observer->last_frame()); },
                                           live_pointer_families(with_processing_guard(options.pointer_families,
                                                                                       [parts = parts_] { return LatestFrame::of(parts->observer->last_frame()); },
                                                                                       clocked),
                                                                 [parts = parts_] { return LatestFrame::of(parts->observer->last_frame()); }, clocked),
                                           options.quest_ui_sessions ? options.quest_ui_sessions : live_quest_ui_sessions(clocked)),
                escape_guard(options, [parts = parts_] { return LatestFrame::of(parts->observer->last_frame()); }, plain),
                click_guard(clocked)) {}
    PreparedInput prepare(const Proposal& proposal, const InputContext& input_context) override { return port_.prepare(proposal, input_context); }
    InputReceipt send(const PreparedInput& prepared, const std::string& operation_id) override { return port_.send(prepared, operation_id); }
    std::optional<InputReceipt> recorded_send(const std::string& operation_id) override { return port_.recorded_send(operation_id); }
    void stop() { port_.stop(); }

private:
    std::shared_ptr<LiveParts> parts_;
    GuardedOfficialStop stop_;
    SourceActionPort port_;
};

// The material supply's acceptance of a hold request, and the hold
// queries' view of it: the accepted requests of the snapshot.
// The reconciliations of the operation binding, the same for the observer's
// binding and the planner's: a crafting or gathering activity whose step the
// game ended is reconciled through the crafting planner's step termination
// proof; owned processing work whose step the game ended is collected and
// cleaned up first.
operation_binding::ReconciliationHooks operation_reconciliation(const std::filesystem::path& data_root, base::Clock& clock) {
    operation_binding::ReconciliationHooks reconciliation;
    reconciliation.step_termination = arbeit_crafting::step_terminated(clock);
    reconciliation.processing_termination = [data_root, &clock](const json& node, const json& snapshot, const json& receipt) {
        return !processing_completion::processing_termination_evidence(data_root, node, snapshot, receipt, clock).is_null();
    };
    return reconciliation;
}

craft::MaterialRequestCheck material_request_check(const std::filesystem::path& data_root, base::Clock& clock) {
    return [data_root, &clock](const json& request, const json& node, const json& snapshot) {
        return material_supply::validate_material_request(data_root, node, snapshot, request, clock);
    };
}

HoldHooks hold_hooks(const craft::MaterialRequestCheck& accepts, const std::filesystem::path& data_root) {
    HoldHooks hold;
    hold.data_root = data_root;
    hold.validate_material_request = [accepts](const json& node, const json& snapshot) {
        std::vector<json> accepted;
        for (const json& request : array_or_empty(value_of(snapshot, "material_hold_requests"))) {
            if (accepts(request, node, snapshot)) accepted.push_back(request);
        }
        return accepted;
    };
    return hold;
}

json window_pid(const json& window) { return value_of(window, "pid"); }

// The client size of a window record: [right - left, bottom - top].
json client_size(const json& window) {
    const json& rect = value_of(window, "client_rect");
    if (!rect.is_array() || rect.size() != 4) return nullptr;
    for (const json& v : rect) {
        if (!v.is_number()) return nullptr;
    }
    return json::array({rect[2].get<double>() - rect[0].get<double>(), rect[3].get<double>() - rect[1].get<double>()});
}

// The process readers' sources: the session's memory reads, on the
// session's clock.
mini_torvek::ReadSources clocked_sources(const mini_torvek::ReadSources& plain, base::Clock& clock) {
    mini_torvek::ReadSources sources = plain;
    sources.clock = &clock;
    return sources;
}

// Layout reads with the candidates' runtime callbacks, occlusion and native
// geometry: a dialogue keyword is pressed through its own button, as the
// delivery window's controls are.
ui_layout_observer::LayoutSessionFactory geometry_layout_sessions(const mini_torvek::ReadSources& clocked) {
    // The sessions of one factory (the layout reader opens one a tick)
    // learn a process's classes once and read ahead, in one batch, what the
    // factory's last session read of it.
    mini_torvek::ReaderFactory readers = mini_torvek::class_facts_readers(std::make_shared<mini_torvek::ClassFacts>(), clocked.api);
    auto plans = std::make_shared<mini_torvek::ReadPlans>();
    return [sources = clocked, readers = std::move(readers), plans](std::uint32_t pid) -> std::unique_ptr<ui_layout_observer::LayoutSession> {
        auto session = std::make_unique<quest_ui_actions::QuestUIActionSession>(pid, std::stop_token{}, readers, sources);
        session->plan_reads(plans);
        return session;
    };
}

// The dialogue nodes' reads of the character's own dialogue, on `clocked`
// (the reads with the session's clock): the keyword a talk, accept or report presses, or the owned
// selection request an accept or report without a provable owner sends.
ui_observer::DialogueServices dialogue_services(bool enabled, const mini_torvek::ReadSources& clocked) {
    if (!enabled) return {};
    const auto reader = std::make_shared<const dialogue_reader::DialogueBindingReader>(true, dialogue_reader::dialogue_session_factory(clocked),
                                                                                       clocked.data_root);
    ui_observer::DialogueServices services;
    services.read = [reader](const json& frame, const json& node, const json& current_ui, const json& receipt) {
        return DialogueRead::of(reader->read(frame, node, current_ui, receipt));
    };
    services.bind_request_semantics = [](json& snapshot, const json& request) { bind_direct_request_semantics(snapshot, request); };
    services.same_request = [](const json& request, const json& other) { return request_identity(request) == request_identity(other); };
    services.probe_wait = [data_root = clocked.data_root](const json& binding, const json& snapshot, const json& frame, const json& node,
                                                          const json& request, const json& pending) {
        json progress = direct_dialogue_probe_wait(data_root, binding, snapshot, frame, node, request, pending);
        return progress.is_null() ? std::nullopt : std::optional(DialogueProbeProgress{std::move(progress)});
    };
    return services;
}

}  // namespace arbeit_wiring_detail

namespace aw = arbeit_wiring_detail;

PointerGuardFamilies live_pointer_families(PointerGuardFamilies families, const quest_ui_actions::PointerFrameProvider& frame_provider,
                                           const mini_torvek::ReadSources& sources) {
    families.try_emplace(std::string(FAMILY_DIRECT_DIALOGUE_REQUEST),
                         make_direct_dialogue_request_guard(frame_provider, direct_dialogue_session_factory(sources)));
    // The HUD Interaction button of an owned world prop, re-read on a fresh
    // HUD interaction session.
    families.try_emplace(std::string(FAMILY_WORLD_OBJECT),
                         quest_ui_actions::make_pointer_guard(frame_provider, world_ui::world_object_session_factory(sources),
                                                              world_object_interaction::world_object_scene_reader));
    // The story box and item card controls, re-read on a fresh story session.
    families.try_emplace(std::string(FAMILY_STORY), story_ui::story_pointer_guard(frame_provider, story_ui::story_session_factory(sources)));
    // The HUD Talk button of an owned NPC, re-read on a fresh entry session.
    families.try_emplace(std::string(FAMILY_DIRECT_DIALOGUE_ENTRY),
                         quest_ui_actions::make_pointer_guard(frame_provider, direct_dialogue_entry::direct_entry_session_factory(sources),
                                                              direct_dialogue_entry::direct_dialogue_entry_scene));
    return families;
}

json step_effects(const json& quest_read) {
    json effects = json::array();
    for (const json& proof : array_or_empty(value_of(quest_read, "state_proofs"))) {
        if (!text_is(proof, "state", "step_complete")) continue;
        json effect = proof;
        effect["complete"] = true;
        effects.push_back(std::move(effect));
    }
    return effects;
}

quest_ui_actions::TargetBuilder live_target_builder(std::filesystem::path data_root) {
    return [data_root = std::move(data_root)](const std::string& target_id, const json& viewport, const json& current_ui) {
        return TargetCandidate::of(build_target(data_root, target_id, viewport, current_ui));
    };
}

PhasePlanners live_phase_planners(std::filesystem::path data_root) {
    PhasePlanners planners;
    planners.movement = [](const json& map_snapshot, const json& goal, const json& receipt) {
        return PlannerResult::from_json(arbeit_movement::plan_npc_movement(map_snapshot, goal, receipt));
    };
    planners.ui_target = [build = live_target_builder(std::move(data_root))](const std::string& target_id, const json& viewport, const json& current_ui) {
        return PlannerResult::from_json(build(target_id, viewport, current_ui).record);
    };
    return planners;
}

namespace {

// What each step of a live session's wiring reads: the session, its run and
// adapter, the options with the engine's own process sessions filled in,
// and the session's memory reads, plain and on the session's clock.
struct LiveSession {
    PreparationSession& session;
    GraphExecutor& run;
    WindowsInputAdapter& adapter;
    std::shared_ptr<const LiveWiringOptions> options;
    mini_torvek::ReadSources plain;
    mini_torvek::ReadSources clocked;
    base::Clock& clock;
};

// The given options with the engine's map and quest sessions where they
// name none. The engine's map reads project the region requests of the tick
// and stamp their snapshots on the session's clock, the clock the tick
// judges their freshness by.
std::shared_ptr<const LiveWiringOptions> with_engine_sessions(const std::shared_ptr<const LiveWiringOptions>& given,
                                                              const mini_torvek::ReadSources& plain,
                                                              const mini_torvek::ReadSources& clocked, base::Clock& clock) {
    auto shared = given;
    if (!given->map_sessions) {
        auto with_sessions = std::make_shared<LiveWiringOptions>(*given);
        with_sessions->map_sessions = engine_map_sessions(clocked, typed_region_movement::read_region_targets);
        shared = std::move(with_sessions);
    }
    if (!given->quest_sessions && plain.api != nullptr) {
        auto with_sessions = std::make_shared<LiveWiringOptions>(*shared);
        with_sessions->quest_sessions = live_quest_state_sessions(plain.api, plain.data_root, clock);
        shared = std::move(with_sessions);
    }
    return shared;
}

// The character's identity, the map and the quest state, and the current
// context.
void add_state_providers(ObserverProviders& p, const LiveSession& live) {
    base::Clock& clock = live.clock;
    PreparationSession* s = &live.session;
    GraphExecutor* r = &live.run;
    p.identity_provider = [o = live.options, s, root = live.clocked.data_root, run_id = live.run.state().run_id, &clock](const IdentityRequest& ask) {
        MapObservationProvider provider(root, aw::window_pid(ask.window), run_id, std::nullopt, o->map_sessions, {}, clock);
        MapReadRequest request;
        request.allow_process_read = s->allow_process_read();
        request.include_map = false;
        const json read = provider.read(request);
        if (!flag_is_true(read, "ok")) {
            return ProviderAnswer::from_json({{"ok", false}, {"reason", value_of(read, "reason")}, {"source", value_of(read, "source")}});
        }
        const json& snapshot = read["snapshot"];
        return ProviderAnswer::from_json({{"ok", true},
                {"character_id", value_of(value_of(snapshot, "identity"), "character_id")},
                {"current_autoplay", value_of(snapshot, "current_autoplay")},
                {"process_started_at", value_of(snapshot, "process_started_at")},
                {"source", value_of(read, "source")},
                {"observed_at", value_of(read, "observed_at")},
                {"source_version", value_of(snapshot, "source_version")}});
    };
    p.map_provider = [o = live.options, s, root = live.clocked.data_root, &clock](const MapStageRequest& ask) {
        const json& window = ask.window;
        MapObservationProvider provider(root, aw::window_pid(window), ask.session_id, std::nullopt, o->map_sessions, {}, clock);
        MapReadRequest request;
        request.allow_process_read = s->allow_process_read();
        request.layout = ask.layout;
        request.include_map = true;
        request.expected_character_id = ask.character_id;
        request.expected_process_started_at = ask.process_started_at;
        request.viewport = aw::client_size(window);
        request.window_owner = {{"pid", value_of(window, "pid")},
                                {"hwnd", value_of(window, "hwnd")},
                                {"observed_at", value_of(window, "observed_at")},
                                {"source", "current_win32_client_geometry"},
                                {"certainty", "confirmed"},
                                {"process_started_at", ask.process_started_at}};
        request.region_requests = ask.region_requests;
        return ProviderAnswer::from_json(provider.read(request));
    };
    p.quest_provider = [o = live.options, s, r, &clock, root = live.plain.data_root](const QuestStateRequest& ask) {
        const json& pid = aw::window_pid(ask.window);
        QuestStateObservationProvider provider(pid.is_number_integer() ? pid.get<std::int64_t>() : 0, ask.session_id, std::nullopt,
                                               o->quest_sessions, {}, clock, root);
        json read = provider.read(s->allow_process_read(), ask.identity.member("character_id"), ask.identity.member("process_started_at"),
                                  value_of(ask.graph, "quest_id"), r->state().quest_accept_time ? json(*r->state().quest_accept_time) : json());
        if (read.is_object()) read["step_effects"] = step_effects(read);
        return ProviderAnswer::from_json(std::move(read));
    };
    p.context_reader = CurrentContextReader(live.session.options().engine_root);
}

// The readers of the world around the character: its targets, props, NPCs
// and story box, the HUD buttons that reach them and the map quest panel.
void add_world_providers(ObserverProviders& p, const LiveSession& live) {
    base::Clock& clock = live.clock;
    PreparationSession* s = &live.session;
    const mini_torvek::ReadSources& clocked = live.clocked;
    // The world and group target readers project their targets on the
    // tick's map through the game's own converter.
    // Both keep the class proofs of their spawned targets with the class
    // facts their readers share, one store for the live session.
    const mini_torvek::ReaderFactory target_readers = mini_torvek::class_facts_readers(std::make_shared<mini_torvek::ClassFacts>());
    p.world_target_provider = [s, &clock, clocked, target_readers](const ScreenRequest& ask) {
        const world_targets::WorldTargetObservationProvider provider(clocked.data_root, s->allow_process_read(), [clocked, &target_readers](std::uint32_t pid) {
            return std::make_unique<world_targets::WorldTargetSession>(pid, std::stop_token{}, target_readers,
                                                                       clocked, typed_region_movement::world_projection());
        });
        return ProviderAnswer::from_json(provider(ask.window, ask.node, ask.snapshot, ask.frame, clock));
    };
    // The HUD Interaction button of inspect nodes; the provider names the
    // node it served in the tick's frame for the pointer guard.
    // One factory per live session: the ticks' reads share the classes
    // they learned and start from the last read's ranges.
    p.world_ui_provider = [s, &clock, root = clocked.data_root, sessions = world_ui::world_object_session_factory(clocked)](
                              const FrameScreenRequest& ask) {
        const world_object_interaction::WorldObjectUIProvider provider(s->allow_process_read(), root, sessions);
        return ProviderAnswer::from_json(provider(ask.window, ask.node, ask.snapshot, ask.frame, clock));
    };
    // The story box and the quest fake item card of story and item-use
    // nodes; the provider names the node it served in the tick's frame.
    p.story_provider = [s, clocked](const FrameScreenRequest& ask) {
        const story_ui::StoryUIProvider provider(s->allow_process_read(), story_ui::story_session_factory(clocked));
        return ProviderAnswer::from_json(provider(ask.window, ask.node, ask.snapshot, ask.frame));
    };
    // The HUD Talk button that opens the dialogue menu of a dialogue
    // node's NPC; it reads nothing while another observer's proposal
    // serves the node.
    p.direct_dialogue_provider = [s, sessions = direct_dialogue_entry::direct_entry_session_factory(clocked)](
                                     const ScreenRequest& ask) {
        const direct_dialogue_entry::DirectDialogueEntryProvider provider(s->allow_process_read(), sessions);
        return ProviderAnswer::from_json(provider(ask.window, ask.node, ask.snapshot, ask.frame));
    };
    // The map quest panel of acceptance nodes, on a session with the
    // card list's scroll view.
    p.map_quest_card_provider = [s, sessions = aw::map_card_sessions(clocked)](const ScreenRequest& ask) {
        const json& pid = aw::window_pid(ask.window);
        const map_quest_accept_observer::MapQuestAcceptObservationProvider provider(
            pid.is_number_unsigned() ? pid.get<std::uint32_t>() : 0, value_text(value_of(ask.snapshot, "session_id")), sessions);
        return ProviderAnswer::from_json(provider.read(ask.node, ask.snapshot, ask.frame, s->allow_process_read()));
    };
    p.group_npc_provider = [s, &clock, clocked, target_readers](const ScreenRequest& ask) {
        const group_npcs::GroupNPCObservationProvider provider(clocked.data_root, s->allow_process_read(), [clocked, &target_readers](std::uint32_t pid) {
            return std::make_unique<group_npcs::GroupNPCSession>(pid, std::stop_token{}, target_readers,
                                                                 clocked, typed_region_movement::world_projection());
        });
        return ProviderAnswer::from_json(provider(ask.window, ask.node, ask.snapshot, ask.frame, clock));
    };
}

// The game's UI layout, its dialogues and, where the process may be read,
// the quest UI with the delivery window.
void add_ui_provider(ObserverProviders& p, const LiveSession& live) {
    const bool read = live.session.allow_process_read();
    // The delivery window's reads run the engine's delivery policy reader
    // and checks.
    std::shared_ptr<const quest_ui_actions::QuestUIActionReader> quest_ui_reader;
    if (read) {
        quest_ui_reader = std::make_shared<const quest_ui_actions::QuestUIActionReader>(
            live.clocked.data_root, true, aw::live_quest_ui_sessions(live.clocked),
            live_target_builder(live.clocked.data_root),
            quest_item_delivery::delivery_services(live.clocked.data_root));
    }
    p.ui_provider = source_ui_provider(std::make_shared<ui_observer::SourceUiObserver>(
        std::make_shared<const ui_layout_observer::CurrentUILayoutReader>(
            live.clocked.data_root, read, read ? aw::geometry_layout_sessions(live.clocked) : ui_layout_observer::LayoutSessionFactory{}),
        aw::dialogue_services(read, live.clocked), quest_ui_reader, live_target_builder(live.clocked.data_root)));
}

// What the observer reads of the run itself and of the input's owner.
void add_run_readers(ObserverProviders& p, const LiveSession& live) {
    GraphExecutor* r = &live.run;
    WindowsInputAdapter* a = &live.adapter;
    p.recovery_running = [r] { return r->observation_recovery().has_value(); };
    p.pending_reader = [r] { return r->observation_pending(); };
    p.material_context_reader = [r] { return r->material_observation_context(); };
    p.run_state_reader = [r]() -> const RunState& { return r->state(); };
    p.input_owner_provider = [a](const InputOwnerRequest& ask) {
        return a->input_owner(ask.character_id, ask.session_id);
    };
}

// The operation and objective bindings, the material holds and the supply
// of missing materials: the run's one supply selector, which the gathering
// provider chooses its routes with too.
std::shared_ptr<supply_selection::SupplySelector> add_binding_and_supply(ObserverProviders& p, const LiveSession& live) {
    base::Clock& clock = live.clock;
    const std::filesystem::path& root = live.session.options().engine_root;
    p.bind_operation = [root, reconciliation = aw::operation_reconciliation(root, clock), &clock](const NodeSnapshot& ask) {
        return OperationBinding::from_json(operation_binding::bind_operation(root, ask.node, ask.snapshot, nullptr, reconciliation, clock));
    };
    p.bind_objectives = [root, &clock](const ObjectiveBindingRequest& ask) {
        return ProviderAnswer::from_json(objective_binding::bind_objectives(root, ask.graph, ask.quest_read, ask.character_id, ask.session_id,
                                                                           ask.observation_id, ask.inventory, ask.quest_state, ask.now, clock));
    };
    p.hold_request_verified = [root](const json& request, const json&) {
        return objective_binding::native_hold_request_verified(root, request);
    };
    p.make_material_hold_request = [root, &clock](const NodeSnapshot& ask) {
        return ProviderAnswer::from_json(material_supply::make_material_hold_request(root, ask.node, ask.snapshot, clock));
    };
    // A quest fake item's supply: its acquisition objective prepared and
    // projected so the world readers observe it for the material node.
    {
        auto acquisition = std::make_shared<const quest_item_acquisition::AcquisitionHooks>(quest_item_acquisition::live_hooks(root, clock));
        p.prepare_quest_item_supply = [acquisition, &clock](const QuestItemSupplyRequest& ask) {
            return ProviderAnswer::from_json(
                quest_item_acquisition::prepare_quest_item_supply(ask.node, ask.snapshot, ask.planner_receipt, *acquisition, clock));
        };
        p.project_quest_item_observation = [acquisition, &clock](const QuestItemProjectionRequest& ask) {
            return QuestItemProjection::from_json(quest_item_acquisition::project_quest_item_observation(
                ask.node, ask.snapshot, ask.prepared, nullptr, ask.frame, *acquisition, clock));
        };
    }
    // One supply selector per run: what the run observed of each route
    // lives as long as the run's goal session.
    auto selector = std::make_shared<supply_selection::SupplySelector>(root, clock);
    p.supply_choose = [selector](const SupplyChoiceRequest& ask) {
        return ProviderAnswer::from_json(selector->choose(ask.node, ask.snapshot, json(), json(), ask.pending));
    };
    p.supply_observe_context = [selector](const SupplyCandidate& ask) { selector->observe_context(ask.node, ask.snapshot, ask.candidate); };
    p.supply_observe = [selector](const SupplyObservation& ask) {
        selector->observe(ask.node, ask.snapshot, ask.candidate, json(ask.eligible), ask.evidence);
    };
    p.craft_bag_materials = [root, &clock](const CraftBagRequest& ask) {
        CraftBagCheck check;
        try {
            check.proofs = arbeit_crafting::craft_bag_materials(root, ask.recipe, ask.batches, ask.snapshot, ask.node_id, clock);
            check.ok = true;
        } catch (const std::exception& e) {
            check.reason = e.what();
        }
        return check;
    };
    return selector;
}

// The processing and crafting windows. The client and the observer holding
// the processing provider live in the same parts.
void add_workshop_providers(ObserverProviders& p, const LiveSession& live, CliReadOnlyClient* client) {
    base::Clock& clock = live.clock;
    PreparationSession* s = &live.session;
    // The engine's caption reader is made on its first need and kept.
    auto ocr = std::make_shared<std::unique_ptr<OfflineOCR>>();
    const std::function<processing::CaptionReader()> engine_ocr = [ocr]() -> processing::CaptionReader {
        if (!*ocr) *ocr = std::make_unique<OfflineOCR>();
        return ocr_read_of(**ocr);
    };
    p.processing_provider = [s, client, engine_ocr, &clock, clocked = live.clocked, root = live.session.options().engine_root](const ScreenRequest& ask) {
        const processing::ProcessingObserver::SupplyCandidates candidates = [root](const json& n, const json&) {
            return list_entries(supply_candidates(root, item_identity(n)));
        };
        const processing::CurrentProcessingSceneReader reader(
            s->allow_process_read(), root, s->allow_process_read() ? processing::processing_session_opener(processing::decorated_processing_sessions(clocked), aw::recipe_scroll_sessions(), clock)
                                    : processing::ProcessingSessionOpener{},
            candidates, engine_ocr, clock);
        processing::ProcessingObserver observer(*client, candidates, reader.scene_reader(), clock);
        return ProviderAnswer::from_json(observer.read(ask.node, ask.snapshot, json(), json(), std::addressof(ask.image), ask.frame));
    };
    // One crafting provider per run: its result history spans the run's ticks.
    auto craft_provider = std::make_shared<craft::CraftObservationProvider>(
        live.session.options().engine_root, s->allow_process_read(), aw::decorated_craft_sessions(live.clocked),
        craft::CraftReadHooks{[](craft::CurrentCraftSession& reads, ScreenScene scene, const json& current, const json& node,
                                 const json& snapshot, const json& frame) {
                                  return ScreenScene{recipe_scroll::attach_craft_scroll(*recipe_scroll::scroll_session(reads),
                                                                                        std::move(scene.record), current, node, snapshot, frame)};
                              },
                              [](craft::CurrentCraftSession& reads, ReturnUi return_ui, const json& frame) {
                                  return ReturnUi{material_close::attach_material_close_geometry(reads, std::move(return_ui.record), frame)};
                              }},
        aw::material_request_check(live.session.options().engine_root, clock),
        clock);
    p.craft_provider = [craft_provider](const ScreenRequest& ask) {
        return ProviderAnswer::from_json((*craft_provider)(ask.window, ask.node, ask.image, ask.frame, ask.snapshot));
    };
}

// The bag observation, only under the user's chosen disposal policy:
// without one a blocked bag could not be recovered anyway, and no frame is
// read for it.
void add_bag_provider(ObserverProviders& p, const LiveSession& live) {
    const PreparationOptions& options = live.session.options();
    if (is_blank(options.bag_policy)) return;
    GraphExecutor* r = &live.run;
    WindowsInputAdapter* a = &live.adapter;
    bag_recovery::BagReaderParts bag;
    bag.policy = options.bag_policy;
    bag.receipt_reader = [r] {
        const std::optional<BagRecovery> recovery = r->observation_recovery();
        return recovery ? recovery->child_pending : std::nullopt;
    };
    bag.continuity_reader = [a] {
        if (a->dry_run() || !a->armed()) return false;
        try {
            a->guard();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    if (const std::optional<double> interval = options.input_interval_seconds) {
        bag.input_interval_reader = [v = *interval] { return v; };
    }
    bag.resources = mini_torvek::resource_dir();
    bag.data_root = options.engine_root;
    auto bag_provider = std::make_shared<bag_recovery::BagRecoveryProvider>(std::move(bag));
    p.bag_provider = [bag_provider](const ScreenRequest& ask) {
        return ProviderAnswer::from_json((*bag_provider)(ask.window, ask.node, ask.image, ask.frame, ask.snapshot));
    };
}

// One gathering provider per run: its run state spans the run's ticks, and
// it chooses routes with the run's one supply selector. The wiring
// invalidates it, so it is handed back.
std::shared_ptr<life_provider::LifeObservationProvider> add_life_provider(
    ObserverProviders& p, const LiveSession& live, CliReadOnlyClient* client,
    const std::shared_ptr<supply_selection::SupplySelector>& selector) {
    base::Clock& clock = live.clock;
    GraphExecutor* r = &live.run;
    WindowsInputAdapter& adapter = live.adapter;
    const std::filesystem::path& root = live.session.options().engine_root;
    auto life_selector = std::make_shared<life_provider::LifeSupplySelector>();
    life_selector->invalidate = [selector] { selector->invalidate(); };
    life_selector->observe = [selector](const json& node, const json& snapshot, const json& candidate, const json& eligible,
                                        const json& evidence) { selector->observe(node, snapshot, candidate, eligible, evidence); };
    life_selector->choose = [selector](const json& node, const json& snapshot, const json& candidates, const json& kind,
                                       const json& pending) { return SupplyChoice::of(selector->choose(node, snapshot, candidates, kind, pending)); };
    life_provider::LifeProviderOptions life_options;
    life_options.data_root = root;
    life_options.allow_process_read = live.session.allow_process_read();
    // The run's life sessions learn the process's classes once.
    life_options.session_factory = [clocked = live.clocked,
                                    readers = mini_torvek::class_facts_readers(std::make_shared<mini_torvek::ClassFacts>(), live.clocked.api)](
                                       std::uint32_t pid) { return std::make_unique<CurrentLifeSession>(pid, std::stop_token{}, readers, clocked); };
    life_options.pending_provider = [r] { return r->observation_pending(); };
    life_options.activity_reader = [client] { return ActivityRead{client->query("get_activity")}; };
    life_options.cancelled = [&adapter] { return adapter.stopped(); };
    life_options.supply_selector = life_selector;
    life_provider::LifePlannerHooks life_hooks;
    life_hooks.tape = aw::live_gather_tape(root);
    life_hooks.link = [root](const std::string& route, const json& width, const json& height, const json& canvas_scale, const json& safe_rect,
                             const json& detail) {
        return GatherLink{arbeit_movement::gather_nearby_candidate(root, route, width, height, canvas_scale, safe_rect, detail)};
    };
    life_hooks.supply_candidates = [root, &clock](const json& node, const json& snapshot) {
        return list_entries(supply_selection::collect_supply_candidates(root, node, snapshot, clock));
    };
    life_hooks.material_hold_request = [root, &clock](const json& node, const json& snapshot) -> std::optional<MaterialHoldRequest> {
        json request = supply_selection::validated_material_hold_request(root, node, snapshot, clock);
        if (request.is_null()) return std::nullopt;
        return MaterialHoldRequest::of(std::move(request));
    };
    life_hooks.objective_effect = [&clock](const json& node, const json& snapshot) {
        return ObjectiveEffect::found(objective_effect(node, snapshot, nullptr, clock));
    };
    // The inventory planner's verdict on a hold node, asked without a receipt.
    auto inventory = std::make_shared<PlannerHooks>();
    install_queries(*inventory, aw::hold_hooks(aw::material_request_check(root, clock), root), clock);
    life_hooks.inventory_result = [inventory](const json& node, const json& snapshot) {
        return inventory->hold_planner ? inventory->hold_planner(node, snapshot, nullptr) : PlannerResult{};
    };
    auto life = std::make_shared<life_provider::LifeObservationProvider>(std::move(life_options), std::move(life_hooks), clock);
    p.life_provider = [life](const ScreenRequest& ask) {
        return ProviderAnswer::from_json((*life)(ask.window, ask.node, ask.image, ask.frame, ask.snapshot));
    };
    return life;
}

// The engine's node planner: the operation planner with its queries,
// crafting, processing, travel, gathering and binding steps.
NodePlanner engine_planner(const LiveSession& live) {
    base::Clock& clock = live.clock;
    const std::filesystem::path& root = live.session.options().engine_root;
    auto hooks = std::make_shared<PlannerHooks>();
    const craft::MaterialRequestCheck accepts = aw::material_request_check(root, clock);
    HoldHooks hold = aw::hold_hooks(accepts, root);
    // A quest-local material is supplied through its quest's own acquisition objective.
    hold.quest_item_acquisition = quest_item_acquisition::hold_planner(*hooks, root, clock);
    install_queries(*hooks, hold, clock);
    const auto cleanup = [root, &clock](const json& node, const json& snapshot, const json& receipt, const json& effect) {
        return arbeit_crafting::cleanup_result(supply_selection::plan_supply_cleanup(root, node, snapshot, receipt, effect, clock));
    };
    arbeit_crafting::install_crafting(*hooks, {cleanup, accepts, root}, clock);
    native_processing::install_native_processing(*hooks, root, clock);
    // Movement, travel and quest autoplay steps, with the map quest card flow.
    TravelHooks travel;
    travel.map_quest_accept = [root](const json& node, const json& snapshot, const json& map, const json& frame, const json& receipt,
                                     base::WallTime now) { return map_quest_accept::plan_map_quest_step(root, node, snapshot, map, frame, receipt, now); };
    install_travel(*hooks, root, std::move(travel), clock);
    // The native gather planner lays out the same tape the gathering observer prepares.
    native_gather::install_native_gather(*hooks, {aw::live_gather_tape(root), root}, clock);
    // The typed operation binding, carried in every receipt so the next tick compares it.
    operation_binding::install(*hooks, root, aw::operation_reconciliation(root, clock), clock);
    // A story box the game opened after the engine's own quest auto-play request.
    hooks->story_adoption = [&clock, root](const json& node, const json& snapshot, const json& receipt, const json& proposal) {
        return story_native_handoff::current_story_adoption(root, node, snapshot, receipt, proposal, clock);
    };
    return [hooks, &clock](const PlanRequest& r) {
        return PlannerResult::from_json(plan_operation(r.node, PlanSnapshot(r.snapshot, r.sections), r.receipt, *hooks, clock));
    };
}

}  // namespace

WiringFactory live_wiring(LiveWiringOptions options) {
    auto given = std::make_shared<const LiveWiringOptions>(std::move(options));
    return [given](PreparationSession& session, GraphExecutor& run, WindowsInputAdapter& adapter) -> SessionWiring {
        base::Clock& clock = session.clock();
        // Every reader reads the game's memory through the session's reads,
        // and opens on the session's data root.
        mini_torvek::ReadSources plain;
        plain.api = session.options().process_memory;
        plain.data_root = session.options().engine_root;
        const mini_torvek::ReadSources clocked = aw::clocked_sources(plain, clock);
        const LiveSession live{session, run, adapter, with_engine_sessions(given, plain, clocked, clock), plain, clocked, clock};
        const LiveWiringOptions& o = *live.options;

        auto parts = std::make_shared<aw::LiveParts>();
        parts->data_root = session.options().engine_root;
        parts->client = std::make_unique<CliReadOnlyClient>(session.options().cli_path, session.storage() / READONLY_EVIDENCE_FOLDER,
                                                            o.cli_runner, o.cli_timeout, clock);
        CliReadOnlyClient* client = parts->client.get();

        ObserverProviders p;
        add_state_providers(p, live);
        add_world_providers(p, live);
        add_ui_provider(p, live);
        add_run_readers(p, live);
        const auto selector = add_binding_and_supply(p, live);
        add_workshop_providers(p, live, client);
        add_bag_provider(p, live);
        const auto life = add_life_provider(p, live, client, selector);
        aw::override_providers(p, o.providers);

        parts->window = o.window ? o.window(adapter) : std::make_unique<AdapterWindow>(adapter);
        // Observations number on from the last one the run, or its running
        // material child, accepted.
        parts->observer = std::make_unique<GameObserver>(
            run.graph(), [client](const std::string& method) { return ProviderAnswer::from_json(client->query(method)); }, *parts->window,
            std::move(p), run.last_sequence(), session.selected_quest(), clock);

        SessionWiring wiring;
        wiring.observer = std::make_unique<aw::LiveObserver>(parts);
        auto port = std::make_unique<aw::LivePort>(parts, adapter, o, plain, clocked);
        aw::LivePort* port_ptr = port.get();
        wiring.port = std::move(port);
        wiring.stop_port = [port_ptr] { port_ptr->stop(); };
        wiring.invalidate = [life] { life->invalidate(); };
        wiring.planner = o.planner ? o.planner : engine_planner(live);
        return wiring;
    };
}

}  // namespace torvek2
