#pragma once
// Pressing the game's own HUD Interaction button for the one spawned
// InstantProp the owned inspect objective names: never a click on the
// object in the scene, and never a screen point from a quest id, a sheet id
// or a world position. The point comes only from the rectangle of the HUD's
// native button, and the input goes out as a move-only probe first and a
// verified click after it.
//
// This module holds what sits around the HUD read itself: the join of a HUD
// interaction observation to the owned objective occurrence and its one
// owned world target row, the guarded pointer proposal, the opt-in provider
// the snapshot assembly calls for `objective.inspect` nodes, and the scene
// reader the runtime pointer guard runs before each input. The HUD read is
// a session's (`WorldInteractionRead`); the provider and the scene reader
// reach it through that interface and never open a process themselves
// beyond the one session a provider call opens through its factory.
//
// Other components enter here through `WorldObjectUIProvider` (the
// snapshot assembly), `world_object_scene_reader` (the pointer guard's
// "world-object-interaction" family) and `bind_world_target` (the
// readiness of an objective whose interaction gains a quest fake item:
// the owned binding carries the fake item acquisition as
// `fake_acquisition`).
//
// Not-ready game states are MapReadPending (observe again); a binding, an
// occurrence or a frame that does not hold is MemoryValueError.
//
// Threads: the functions are pure over their arguments and the kept data
// documents; a provider call and a scene read run on the engine tick's
// thread, each on its own session.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace torvek2 {
struct PointerScene;  // records/pointer_scene.hpp
}  // namespace torvek2

namespace torvek2::quest_ui_actions {
class PointerSceneSession;
}

namespace torvek2::world_object_interaction {

inline constexpr std::string_view TARGET_ID = "world_object.interact";
inline constexpr std::string_view GUARD_KIND = "world-object-interaction";
inline constexpr std::string_view EVENT_KIND = "world-object-hud-action";
inline constexpr std::string_view SOURCE_REF = "data/arbeit-world-object.json";
inline constexpr std::string_view OBSERVATION_SOURCE = "current rooted HUD action callback and InteractionComponent target";
inline constexpr std::string_view EFFECT_PHASE = "world_interaction";
inline constexpr std::string_view READINESS_KIND = "owned_objective_interaction";

// The occurrence keys of an interaction, in this order.
inline constexpr std::string_view OCCURRENCE_KEYS[] = {"quest_id", "instance_id", "accept_time", "step_id", "objective_index"};

// The objective data types an interaction may serve.
inline constexpr std::string_view INTERACT_DATA = "MM.QDBL.CodeGenerated.InteractInstantPropQuestObjectiveData";
inline constexpr std::string_view GAIN_FAKE_ITEM_DATA = "MM.QDBL.CodeGenerated.GainFakeItemByInteractInstantPropQuestObjectiveData";

// Observe again (MapReadPending).
inline constexpr std::string_view MSG_NOT_ONE_TARGET = "current selected entity is not one owned spawned InstantProp target";
inline constexpr std::string_view MSG_COMPLETE = "current world objective already complete";
// Value errors.
inline constexpr std::string_view MSG_QUEST_REQUIRED = "current owned quest occurrence required for world interaction";
inline constexpr std::string_view MSG_OCCURRENCE_INCOMPLETE = "current world objective occurrence incomplete";
inline constexpr std::string_view MSG_OCCURRENCE_CHANGED = "current world objective accepted occurrence changed";
inline constexpr std::string_view MSG_NOT_INTERACTION = "current typed objective is not an InstantProp interaction";
inline constexpr std::string_view MSG_PROP_DIFFERS = "current objective InstantProp definition differs from selected target";
inline constexpr std::string_view MSG_SAFE_RECT = "current world interaction safe rectangle required";
inline constexpr std::string_view MSG_WRONG_GUARD = "wrong world interaction guard domain";
inline constexpr std::string_view MSG_NODE_CHANGED = "current world interaction node changed";
inline constexpr std::string_view MSG_NODE_REQUIRED = "current world interaction node required";
inline constexpr std::string_view MSG_PID = "bound world interaction PID required";
inline constexpr std::string_view MSG_LIFETIME = "current world interaction process lifetime changed";
inline constexpr std::string_view MSG_SESSION_KIND = "world interaction session required";
// The provider's one reason while it may not read the game process.
inline constexpr std::string_view MSG_DISABLED = "world interaction read transport disabled";

// What the scene reader and the provider ask of an open session beside the
// pointer guard's own reads: the bound HUD interaction observation for the
// frame (its `world_object_node` is the node served), read from a fresh
// watch list and joined to the owned objective, ending with the session's
// stability check.
class WorldInteractionRead {
public:
    virtual ~WorldInteractionRead() = default;
    virtual nlohmann::json current_world_ui(const nlohmann::json& frame) = 0;
    // The same read for the scene reader: a session may answer only the
    // members the pointer guard reads of the observation (the whole
    // observation by default).
    virtual nlohmann::json current_world_ui_scene(const nlohmann::json& frame);
};

// {binding, fields}: the owned binding and the objective fields of a HUD
// interaction observation `typed` for the node on the frame; `typed` is
// extended with `spawned_target` and its pointer semantics with
// `occurrence` and `objective_count`. A quest fake item the objective gains
// is bound under the documents below `data_root`.
nlohmann::json bind_world_target(const std::filesystem::path& data_root, nlohmann::json& typed, const nlohmann::json& frame,
                                 const nlohmann::json& node, base::Clock& clock = base::system_clock());
// The same join with its refusals, extending `typed` only: for a read that
// has no use for the binding.
void join_world_target(const std::filesystem::path& data_root, nlohmann::json& typed, const nlohmann::json& frame,
                       const nlohmann::json& node, base::Clock& clock = base::system_clock());
// The same join extending only the pointer semantics of `typed`: the
// matched row's target is answered in place of `spawned_target` (it lives
// in the frame).
const nlohmann::json& join_world_semantics(const std::filesystem::path& data_root, nlohmann::json& typed, const nlohmann::json& frame,
                                           const nlohmann::json& node, base::Clock& clock);

// The guarded pointer proposal for the observation: {action_proposals,
// ui_effect_proofs, interaction_ready, world_ui, missing}. The join's
// refusals, MSG_SAFE_RECT, and the pointer proposal's own.
nlohmann::json build_world_proposal(const std::filesystem::path& data_root, nlohmann::json typed, const nlohmann::json& frame,
                                    const nlohmann::json& node, base::Clock& clock = base::system_clock());

// The last-moment re-read for the pointer guard: (candidate, observation)
// of a session that is a WorldInteractionRead, for a probe context of this
// guard kind whose node is the frame's `world_object_node`. The candidate
// is taken out of the observation (the guard reads it beside the rest).
PointerScene world_object_scene_reader(quest_ui_actions::PointerSceneSession& session, const nlohmann::json& binding,
                                       const nlohmann::json& frame);

namespace detail {
// What the HUD button proposals of the world interaction and the Talk entry
// share: the pointer proposal of the observation's candidate on the frame,
// its probe context extended by `context_extra`, and the action record
// {kind, role, point, source_rect, safe_rect (x, y, width, height),
// safe_rect_format, probe_context, input_epoch, and pointer_verified for a
// click}: {pointer, action}. MemoryValueError `no_safe_rect` when neither
// the current context nor the frame has a safe area. `typed` was read under
// `data_root`.
nlohmann::json hud_pointer_action(const std::filesystem::path& data_root, const nlohmann::json& typed, const nlohmann::json& frame, std::string_view role,
                                  const nlohmann::json& context_extra, std::string_view no_safe_rect);
// The ready proposal record of a HUD button action: the observation's refs,
// source and time, the frame's session and character, and a context with
// the observation's time and revision and the frame's input owner. Callers
// add what their context names beyond that.
nlohmann::json hud_proposal(const nlohmann::json& typed, const nlohmann::json& frame, nlohmann::json action, nlohmann::json binding,
                            nlohmann::json expected);
// A scene reader's answer: (the observation's candidate, null without one;
// the observation without it).
PointerScene scene_of(nlohmann::json observation);
// The session a provider opened for `pid`, proven to be on that process
// in the frame's lifetime of it (MemoryValueError `changed` otherwise).
void require_process(const quest_ui_actions::PointerSceneSession& session, std::uint32_t pid, const nlohmann::json& frame,
                     std::string_view changed);
}  // namespace detail

// The opt-in provider the snapshot assembly calls for `objective.inspect`
// nodes. A call opens one session through the factory (which must give a
// WorldInteractionRead) and closes it before the proposal is built; the
// frame is prepared in place, because the pointer guard later reads its
// copy of it. Never raises: a failure is the one reason in `missing`.
class WorldObjectUIProvider {
public:
    using SessionFactory = std::function<std::unique_ptr<quest_ui_actions::PointerSceneSession>(std::uint32_t pid)>;
    // The proposals join the documents below `data_root`.
    WorldObjectUIProvider(bool enabled, std::filesystem::path data_root, SessionFactory session_factory = {});

    nlohmann::json operator()(const nlohmann::json& window, const nlohmann::json& node, const nlohmann::json& snapshot, nlohmann::json& frame,
                              base::Clock& clock = base::system_clock()) const;

private:
    bool enabled_;
    std::filesystem::path data_root_;
    SessionFactory session_factory_;
};

}  // namespace torvek2::world_object_interaction
