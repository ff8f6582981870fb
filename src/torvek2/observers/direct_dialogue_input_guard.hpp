#pragma once
// The guard of a direct dialogue request: a dialogue choice the engine
// selects with a pointer input while the quest effect's owner is not yet
// proven. `request_identity` names one selection transaction: two request
// bindings are the same request exactly when their identities are equal.
// No observation time enters the identity. The identity is bound into the
// layout's pointer semantics before a probe is prepared, so the probe's
// scene signature digests the exact request; and a probe sent for the
// request whose pointer cache has not moved yet gives a wait record that
// only permits observing on (it proves no effect and allows no resend).
//
// Just before each pointer input of a request the pointer guard opens a
// DirectDialogueInputSession on the game process and rereads the scene:
// dialogue, layout with geometry and pointer cache, dialogue again; the
// request rebuilt from each dialogue read must still be the bound one.
//
// Threads: the functions are pure; a session belongs to the one guard call
// that opened it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/observers/dialogue_binding.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2 {

inline constexpr std::string_view MSG_REQUEST_BINDING_REQUIRED = "current direct dialogue request binding required";
inline constexpr std::string_view MSG_REQUEST_OWNERSHIP_INCOMPLETE =
    "direct dialogue transaction/source ownership incomplete";
inline constexpr std::string_view MSG_REQUEST_IDENTITY_INCOMPLETE = "direct dialogue request identity incomplete";

// The identity of a request binding; std::invalid_argument with one of the
// three messages above for a binding that is not a record, not input-owned
// or incomplete.
nlohmann::json request_identity(const nlohmann::json& request);

inline constexpr std::string_view DIRECT_DIALOGUE_GUARD_KIND = "direct-dialogue-request";
inline constexpr std::string_view PROBE_WAIT_KIND = "direct_dialogue_probe_cache_pending";
inline constexpr std::string_view PROBE_WAIT_SOURCE = "current rooted dialogue transaction and unchanged owned pointer cache";
inline constexpr std::string_view PROBE_PHASE = "direct_dialogue.request_probe";

// Replaces the layout snapshot's `pointer_semantics` with a copy of them
// (else of its `details`, else empty) holding the request's identity as
// `direct_dialogue_request`, and returns the snapshot; fails as
// request_identity does, leaving the snapshot unchanged.
nlohmann::json& bind_direct_request_semantics(nlohmann::json& snapshot, const nlohmann::json& request);

// The wait record for the one sent, input-owned probe of exactly this
// request while the game's pointer cache is still the one from before the
// probe; null for anything else (never throws). `candidate` is the dialogue
// target's binding, `snapshot` the layout snapshot, `request` the request
// rebuilt from the current reads, `pending` the executor's pending input;
// the snapshot was read under `data_root`.
nlohmann::json direct_dialogue_probe_wait(const std::filesystem::path& data_root, const nlohmann::json& candidate, const nlohmann::json& snapshot, const nlohmann::json& frame,
                                          const nlohmann::json& node, const nlohmann::json& request, const nlohmann::json& pending);

// Refusals of the last-moment recheck. The first six (and the identity's)
// are value errors; the last three are MapReadPending (observe again).
inline constexpr std::string_view MSG_WRONG_GUARD_FAMILY = "wrong direct dialogue guard family";
inline constexpr std::string_view MSG_NODE_CHANGED = "current direct dialogue node changed";
inline constexpr std::string_view MSG_OPERATION_CHANGED = "current direct dialogue operation changed";
inline constexpr std::string_view MSG_INPUT_OWNER_CHANGED = "current direct dialogue input owner changed";
inline constexpr std::string_view MSG_LAYOUT_WRAPPER_REQUIRED = "current direct dialogue layout wrapper required";
inline constexpr std::string_view MSG_TARGET_UNSUPPORTED = "direct dialogue request target unsupported";
inline constexpr std::string_view MSG_REQUEST_CHANGED_BEFORE_INPUT =
    "current direct dialogue transaction or selection changed before input";
inline constexpr std::string_view MSG_CONTROL_NOT_UNIQUE = "current direct dialogue control/callback is no longer unique";
inline constexpr std::string_view MSG_CALLBACK_NOT_SELECTION = "current dialogue callback differs from exact SelectIndex";

// What the recheck reads: a pointer scene session that also reads the
// character's own dialogue. A dialogue read's watched ranges stay in the
// session's final check, also across a later layout read.
class DirectDialogueScene : public quest_ui_actions::PointerSceneSession {
public:
    // The dialogue snapshot of one whole, stable dialogue read, held by the
    // session until its next dialogue read or its end.
    virtual const nlohmann::json& current_request_dialogue() = 0;
    // The recheck rebuilds the request under the request contract, dialogue
    // rules and UI map below the scene's data_root(), the one the session
    // reads below.
};

namespace detail {
// The hold of a session made over a factory's kept open process: released
// when the session has ended (a base listed first, so it is the last part
// of the session to go).
struct KeptProcessHold {
    std::shared_ptr<void> hold;
};
}  // namespace detail

// The typed quest UI session of the game process `pid`, with the
// character's own dialogue read on the same process. Each dialogue read is
// a dialogue binding session of its own over this session's open reader and
// plans (the process is opened once per recheck); its watched ranges join
// this session's watch list and are kept when a layout read starts a fresh
// one.
class DirectDialogueInputSession : private detail::KeptProcessHold,
                                   public quest_ui_actions::QuestUIActionSession,
                                   public DirectDialogueScene {
public:
    // `plans`: what earlier dialogue reads of the process touched, shared by
    // the sessions of one owner (none: this session's own reads plan the
    // next one's). `proven`: the last stable dialogue read, likewise shared
    // (none: this session's own). A dialogue read that finds the proven
    // read's every range unchanged in one batched read takes its record.
    explicit DirectDialogueInputSession(std::uint32_t pid, std::stop_token stop = {}, mini_torvek::ReaderFactory factory = {},
                                        mini_torvek::ReadSources sources = {},
                                        std::shared_ptr<dialogue_binding::DialogueReadPlans> plans = {},
                                        std::shared_ptr<dialogue_binding::ProvenDialogue> proven = {});
    // The same session over the open reader, plans and UI map of `kept`, an
    // input session of the same process that reads nothing while this one
    // lives (the memory session's Share); `hold` keeps `kept` until this
    // session has ended. `recalled`: where the sessions over `kept`, one at
    // a time, keep the record a recall copied (none: this session's own).
    DirectDialogueInputSession(quest_ui_actions::QuestUIActionSession& kept, std::shared_ptr<void> hold,
                               std::shared_ptr<dialogue_binding::DialogueReadPlans> plans,
                               std::shared_ptr<dialogue_binding::ProvenDialogue> proven,
                               std::shared_ptr<dialogue_binding::ProvenDialogue::Recalled> recalled = {});

    std::uint32_t process_id() const override;
    std::string process_started_at() const override;
    const nlohmann::json& current_request_dialogue() override;
    std::filesystem::path data_root() const override;
    nlohmann::json current_layout(const std::string& target_id) override;
    nlohmann::json attach_current_geometry(nlohmann::json snapshot, const nlohmann::json& frame) override;
    void assert_stable() override;

private:
    std::vector<std::shared_ptr<const std::vector<Guard>>> dialogue_guards_;  // every dialogue read's ranges, in read order
    FieldMemo dialogue_memo_;             // the classes the dialogue reads validated, kept from one to the next
    dialogue_binding::ContinuationMemo continuations_;  // likewise the continuation types they walked
    std::shared_ptr<dialogue_binding::DialogueReadPlans> plans_;  // the ranges each dialogue read plans for the next
    std::shared_ptr<dialogue_binding::ProvenDialogue> proven_;    // the last stable dialogue read of the process
    std::shared_ptr<dialogue_binding::ProvenDialogue::Recalled> recalled_;  // the record a recall gave, copied once per kept read
    std::shared_ptr<nlohmann::json> walked_;              // the record the last walk gave
    std::shared_ptr<const nlohmann::json> name_check_;  // the static name check of this recheck's first dialogue read
};

// The last-moment recheck of a direct dialogue request (the pointer guard's
// scene read for "direct-dialogue-request"): `binding` is the probe
// context, `frame` a copy of the last observation frame. Returns
// (candidate, layout snapshot with the request-bound pointer semantics).
PointerScene direct_dialogue_request_scene(DirectDialogueScene& session, const nlohmann::json& binding,
                                           const nlohmann::json& frame);

using DirectDialogueSessionFactory = std::function<std::unique_ptr<DirectDialogueScene>(std::uint32_t pid)>;
// The production factory: a DirectDialogueInputSession with the engine's
// data root (read from `sources`). The sessions one factory opens share
// what they learn of the game's classes (mini_torvek::ClassFacts), so a
// recheck after the first one reads no class metadata again, the plan of
// their dialogue reads (dialogue_binding::DialogueReadPlans) and the last
// stable dialogue read (dialogue_binding::ProvenDialogue).
//
// The factory also keeps the last process it opened open, and makes each
// session over it while every check of the open still holds: the process
// has not ended since (a wait handle taken before the open, so a reused pid
// never passes), its image path and game module base are the ones opened,
// the reader rules and UI map are the same documents, the client files
// still hash to the rules' pins and the identity class slot still gives the
// class the open found. Otherwise, and while another session holds it, the
// process is opened afresh, with every check and refusal of an open.
DirectDialogueSessionFactory direct_dialogue_session_factory(mini_torvek::ReadSources sources = {});

// The pointer guard of the "direct-dialogue-request" family: the shared
// pointer guard with a direct dialogue session per call and the recheck
// above as its scene read. Building it opens nothing.
quest_ui_actions::PointerGuard make_direct_dialogue_request_guard(quest_ui_actions::PointerFrameProvider frame_provider,
                                                                  DirectDialogueSessionFactory sessions = {});

}  // namespace torvek2
