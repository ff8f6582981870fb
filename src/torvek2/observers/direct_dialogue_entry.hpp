#pragma once
// Opening the dialogue menu of the NPC a dialogue node needs: who may be
// talked to, fixed before anything is read from the HUD, and the proof that
// after the Talk click the menu of exactly that NPC entity opened. The
// acceptance of an offer talks to the one sender NPC of the quest's one
// current eligible offer; a talk, report or delivery talks to the NPC the
// objective program names by its typed `NpcName`, else to the spawned
// members of the objective's NPC group. An opened menu proves only that it
// opened: never that a quest was accepted, reported or delivered.
//
// The Talk click itself goes through the HUD Interaction button of the
// world object interaction (the Talk variant of its HUD read): a move-only
// probe first, then the verified click, the runtime pointer guard reading
// the whole entry again before each input ("direct-dialogue-entry").
//
// Threads: pure functions of their arguments and the kept source documents;
// a provider call and a scene read run on the engine tick's thread, each on
// its own session.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {
struct PointerScene;  // records/pointer_scene.hpp
}  // namespace torvek2

namespace torvek2::quest_ui_actions {
class PointerSceneSession;
}

namespace torvek2::direct_dialogue_entry {

inline constexpr std::string_view TARGET_ID = "direct_dialogue.menu.open";
inline constexpr std::string_view GUARD_KIND = "direct-dialogue-entry";
inline constexpr std::string_view MENU_OPENED_PHASE = "direct_dialogue_menu_opened";
inline constexpr std::string_view MENU_OPENED_SOURCE = "current owned dialogue after exact Talk HUD target";

// The five scope keys of an entry, in this order.
inline constexpr std::string_view SCOPE_KEYS[] = {"quest_id", "instance_id", "accept_time", "step_id", "objective_index"};

// Observe again (MapReadPending).
inline constexpr std::string_view MSG_UNIQUE_OFFER = "direct_entry_unique_current_offer_required";
inline constexpr std::string_view MSG_OFFER_SENDER = "direct_entry_current_eligible_offer_sender_required";
inline constexpr std::string_view MSG_OCCURRENCE = "direct_entry_current_objective_occurrence_required";
inline constexpr std::string_view MSG_NPC_REQUIRED = "direct_entry_current_explicit_NpcName_or_group_membership_required";
inline constexpr std::string_view MSG_DIALOGUE_OPENED = "dialogue already opened before HUD input";
// Value error.
inline constexpr std::string_view MSG_OPERATION = "direct_entry_operation_unsupported";
inline constexpr std::string_view MSG_TALK_HUD = "current Talk HUD required";
inline constexpr std::string_view MSG_REQUEST_CHANGED = "current entry request changed";
inline constexpr std::string_view MSG_NPC_PROOF = "current source NPC target proof required";
inline constexpr std::string_view MSG_SAFE_RECT = "current direct entry safe rectangle required";
inline constexpr std::string_view MSG_WRONG_GUARD = "wrong direct entry guard family";
inline constexpr std::string_view MSG_NODE_CHANGED = "direct entry node changed";
inline constexpr std::string_view MSG_PID = "bound direct entry PID required";
inline constexpr std::string_view MSG_LIFETIME = "direct entry current process lifetime changed";
inline constexpr std::string_view MSG_SESSION_KIND = "direct entry session required";
// The provider's one reason while it may not read the game process.
inline constexpr std::string_view MSG_DISABLED = "direct dialogue entry transport disabled";

// Whether the node is served by a menu entry: `dialogue.accept`,
// `dialogue.talk`, `dialogue.report`, `objective.deliver`, or `move.target`
// whose `params.role` is "acceptance".
bool entry_node(const nlohmann::json& node);

// The entry request of the node on the frame: scope keys, `node_id`,
// `npc_ids`, `ownership_scope`, `accepted_occurrence`, `source_evidence`,
// and `waiting_instance_id` (acceptance) or `group_targets` (the others).
// MapReadPending with the first four messages above while the frame holds
// no such offer, occurrence or NPC; a value error for another operation and
// from the owned group program; a key error for a program without one of
// the scope keys. An offer's sender is eligible under the direct dialogue
// source below `data_root`.
nlohmann::json entry_request(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& frame);
// Whether entry_request(data_root, node, frame) equals `request`, with the
// same refusals; an acceptance's offer is compared in place.
bool entry_request_is(const std::filesystem::path& data_root, const nlohmann::json& request, const nlohmann::json& node,
                      const nlohmann::json& frame);

// The menu-opened proof of a dialogue snapshot for the node, when the
// receipt's expectation (its `planner_receipt`'s `expected_effect`, else
// its own) is the menu-opened one of this node and quest and the open
// dialogue is that NPC entity's; null otherwise. Never throws. The request
// is the one entry_request makes below `data_root`.
nlohmann::json menu_effect(const std::filesystem::path& data_root, const nlohmann::json& dialogue, const nlohmann::json& frame,
                           const nlohmann::json& node, const nlohmann::json& receipt);

// What the scene reader and the provider ask of an open session beside the
// pointer guard's own reads: the entry observation for the frame's
// `direct_dialogue_entry_node` — stage "dialogue" with the dialogue
// snapshot while a dialogue is open, else stage "hud" with the Talk HUD
// observation, the entry request, the NPC target proof and the dialogue
// snapshot — ending with the session's stability check.
class DirectEntryRead {
public:
    virtual ~DirectEntryRead() = default;
    virtual nlohmann::json current_direct_entry(const nlohmann::json& frame) = 0;
    // The same for `node` in place of the frame's own entry node. By
    // default a copy of the frame carries it; a session that can take the
    // node beside the frame spares that copy.
    virtual nlohmann::json current_direct_entry(const nlohmann::json& frame, const nlohmann::json& node);
    // The observation the pointer guard compares, for `node`: every member
    // the guard reads. A session may leave out of a stage "hud" observation
    // what the guard never reads (the entry request, the NPC target proof,
    // the dialogue snapshot, its source names and time), so a kept one is
    // handed back without copying them; by default the whole observation.
    virtual nlohmann::json current_direct_entry_scene(const nlohmann::json& frame, const nlohmann::json& node);
    // The data root the entry request and its proposal are made below: the
    // one the session reads below.
    virtual std::filesystem::path data_root() const = 0;
};

// The Talk proposal for a stage "hud" observation: {action_proposals,
// ui_effect_proofs (the pointer contract's only), missing,
// entry_observation}. A click expects the menu of the proof's NPC entity to
// open; a probe expects the pointer contract's effect. The request is
// entry_request's below `data_root`.
nlohmann::json build_entry_proposal(const std::filesystem::path& data_root, const nlohmann::json& typed, const nlohmann::json& frame,
                                    const nlohmann::json& node);

// The last-moment re-read for the pointer guard: (candidate, observation)
// of a session that is a DirectEntryRead, for a probe context of this guard
// kind whose node is the one it carries; MapReadPending MSG_DIALOGUE_OPENED
// when a dialogue opened meanwhile. The candidate is taken out of the
// observation (the guard reads it beside the rest).
PointerScene direct_dialogue_entry_scene(quest_ui_actions::PointerSceneSession& session,
                                         const nlohmann::json& binding, const nlohmann::json& frame);

// The opt-in provider the snapshot assembly calls for entry nodes. A node
// that already has a proposal this tick is left alone (no read) unless the
// pending input waits for the menu to open; a call opens at most one
// session through the factory (which must give a DirectEntryRead) and
// reads over a copy of the frame. Never raises: a failure is the one
// reason in `missing`.
class DirectDialogueEntryProvider {
public:
    using SessionFactory = std::function<std::unique_ptr<quest_ui_actions::PointerSceneSession>(std::uint32_t pid)>;
    explicit DirectDialogueEntryProvider(bool enabled = false, SessionFactory session_factory = {});

    nlohmann::json operator()(const nlohmann::json& window, const nlohmann::json& node, const nlohmann::json& snapshot,
                              const nlohmann::json& frame) const;

private:
    bool enabled_;
    SessionFactory session_factory_;
};

}  // namespace torvek2::direct_dialogue_entry
