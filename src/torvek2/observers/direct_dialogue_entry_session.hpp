#pragma once
// The Talk entry's session: the HUD interaction session of one game process
// that first reads the character's own dialogue and, while none is open,
// the Talk HUD, the entry request fixed from the frame and the one owned
// NPC the HUD targets, all under one watch list and one final check. The
// pointer guard's "direct-dialogue-entry" family and the Talk entry
// provider open it through `direct_entry_session_factory`.
//
// Threads: a session belongs to the thread that opened it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/observers/direct_dialogue_entry.hpp"
#include "torvek2/observers/world_ui_view.hpp"

namespace torvek2::direct_dialogue_entry {

// Observe again (MapReadPending).
inline constexpr std::string_view MSG_ACTIVE_UNAVAILABLE = "current dialogue active state unavailable";
inline constexpr std::string_view MSG_CHARACTER_CHANGED = "direct entry character changed";
inline constexpr std::string_view MSG_ENTRY_PATCHED = "current HUD UpdateInput implementation patched";
inline constexpr std::string_view MSG_ROOTS_CHANGED = "direct entry roots changed";
inline constexpr std::string_view MSG_IDENTITY_CHANGED = "direct entry identity changed";
// Value errors.
inline constexpr std::string_view MSG_ENTRY_PATCH_REGISTRY = "current HUD patch registry changed";
inline constexpr std::string_view MSG_ENTRY_PATCH_COUNT = "current HUD patch registry count invalid";
// The static name check record of an entry's dialogue read.
inline constexpr std::string_view MSG_NAMES_UNUSED = "static quest name binding not used for menu entry";

class DirectDialogueEntrySession : public world_ui::WorldObjectSession, public DirectEntryRead {
public:
    using WorldObjectSession::WorldObjectSession;
    ~DirectDialogueEntrySession() override;

    // The direct dialogue data file's one class of that name (and
    // namespace, when given), else the HUD interaction session's lookup.
    const nlohmann::json& source_shape(const std::string& name, const std::optional<std::string>& ns = std::nullopt) override;
    // The entry observation for the frame's `direct_dialogue_entry_node`
    // (see DirectEntryRead): the dialogue read first on a fresh watch list;
    // while a dialogue is open nothing else is read.
    nlohmann::json current_direct_entry(const nlohmann::json& frame) override;
    // The same for `node` in place of the frame's own entry node.
    nlohmann::json current_direct_entry(const nlohmann::json& frame, const nlohmann::json& node) override;
    // The same with only the members the pointer guard reads of a stage
    // "hud" observation (world_ui::GUARD_MEMBERS), fresh or kept alike.
    nlohmann::json current_direct_entry_scene(const nlohmann::json& frame, const nlohmann::json& node) override;
    // The root the session reads below.
    std::filesystem::path data_root() const override;
    // The dialogue read keeps its stable reads in `proven` and, while every
    // range the kept one rested on holds its bytes, takes it instead of
    // walking again (null: it always walks).
    void prove_dialogue(std::shared_ptr<dialogue_binding::ProvenDialogue> proven) { proven_ = std::move(proven); }

private:
    nlohmann::json entry_read(const nlohmann::json& frame, const nlohmann::json& node, bool guard_view);
    std::shared_ptr<const nlohmann::json> direct_source_;
    std::shared_ptr<dialogue_binding::ProvenDialogue> proven_;
};

// The sessions the Talk provider and its pointer guard open: a scene over an
// entry session with these sources (the engine's own when empty), which
// answers both the entry read and the HUD interaction read. The sessions of
// one factory share their kept dialogue read.
quest_ui_actions::PointerSessionFactory direct_entry_session_factory(mini_torvek::ReadSources sources = {});

}  // namespace torvek2::direct_dialogue_entry
