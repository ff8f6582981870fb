#pragma once
// The Talk variant of the HUD interaction read: the same native HUD chain
// and callback tests as the world interaction's, but the targeted entity
// must carry the game's Talk interaction and no InstantProp. Its class list
// is the world object data file's, followed by the classes of the direct
// dialogue data file that the world file lacks; both files must pin the
// session's client build.
//
// Threads: a view belongs to the thread of its session.

#include <cstdint>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/observers/world_ui_view.hpp"

namespace mini_torvek {
struct CharacterContext;
}

namespace torvek2::talk_hud {

inline constexpr std::string_view DIRECT_SOURCE_REF = "data/direct-dialogue-source.json";
inline constexpr std::string_view EVENT_KIND = "direct-dialogue-entry";
inline constexpr std::string_view SYMBOLS_CLASS = "InteractionSheetId_";

inline constexpr std::string_view MSG_DIRECT_REVISION = "direct dialogue source/transport revision mismatch";
inline constexpr std::string_view MSG_TALK_UNINITIALIZED = "current_InteractionSheetId_Talk_symbol_uninitialized";
inline constexpr std::string_view MSG_TALK_INVALID = "current Talk interaction symbol is invalid";
inline constexpr std::string_view MSG_TALK_NOT_UPDATED = "current HUD Talk interaction target not updated";
inline constexpr std::string_view MSG_HUD_KEY_REQUIRED = "direct entry typed HUD entity key required";
inline constexpr std::string_view MSG_NOT_ONE_NPC = "direct entry current HUD target is not one owned NPC";

class DirectDialogueUIView : public world_ui::WorldUIView {
public:
    // MemoryValueError world_ui::MSG_REVISION_MISMATCH or
    // MSG_DIRECT_REVISION when either data file pins another client build.
    explicit DirectDialogueUIView(quest_ui_actions::QuestUIActionSession& session);
    ~DirectDialogueUIView() override;

    // The game's Talk interaction sheet id, from the interaction sheet
    // symbols' instance (MapReadPending MSG_TALK_UNINITIALIZED before the
    // game made it; MemoryValueError MSG_TALK_INVALID for 0).
    std::int32_t talk_interaction_id();
    // The Talk HUD observation: the HUD interaction read whose target has no
    // InstantProp and the Talk interaction the HUD shows, its candidate of
    // EVENT_KIND and both data files in its source refs.
    nlohmann::json read(std::uint64_t system, const nlohmann::json& frame);

protected:
    void require_target(std::int32_t interaction_id, std::int32_t prop_id, std::int32_t hud_interaction_id) override;
    std::string_view event_kind() const override { return EVENT_KIND; }
};

// The current NPC target proof of the Talk HUD's target `typed` among the
// entry request's NPC ids, read inside `session` for `context`: for each id
// in order, the request's group rows of that id naming the HUD's entity
// must be exactly one when the request has group rows (else the id is
// passed over), and the NPC read of that id, member of that row's group,
// gives the proof (a MapReadPending passes the id over). MemoryValueError
// MSG_HUD_KEY_REQUIRED without a HUD key identity; MapReadPending
// MSG_NOT_ONE_NPC unless exactly one id gave a proof.
nlohmann::json bind_current_entry_npc(MapMemorySession& session, const nlohmann::json& typed, const nlohmann::json& request,
                                      const mini_torvek::CharacterContext& context);

}  // namespace torvek2::talk_hud
