#pragma once
// The reads of a recipe list's wheel receiver from game memory, over the
// caller's open quest UI session: which registered scroll handler the list
// has, where its viewport lies on the client, and, after a sent probe,
// whether the game's own retained raycast routes one notch at the probe
// pixel to this list and to nothing else.
//
// Class declarations, the pinned scroll routines and the native hierarchy
// record come from the bundled scroll source (`SOURCE_REF`), whose bytes
// must hash to the digest built into the program. Every value goes through
// the session's watch list, so the session's one final check covers it.
// Not-ready or changed game state is MapReadPending; changed shapes, code or
// impossible values are MemoryValueError. Nothing here sends input.
//
// Threads: a scroll session belongs to the thread of the session it views.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/planners/material_escape.hpp"
#include "torvek2/planners/recipe_scroll.hpp"

namespace torvek2::quest_ui_actions {
class QuestUIActionSession;
}

namespace torvek2::recipe_scroll {

inline constexpr std::string_view MSG_BUNDLED_SOURCE = "recipe scroll bundled source changed";
inline constexpr std::string_view MSG_DECLARATION = "current recipe scroll declaration/version changed";
inline constexpr std::string_view MSG_METHOD = "current recipe scroll method changed";
inline constexpr std::string_view MSG_TABLE_NOT_GENERIC = "current scroll table is not generic";
inline constexpr std::string_view MSG_TABLE_ARITY = "current scroll table arity changed";
inline constexpr std::string_view MSG_TABLE_UNIQUE = "current unique IScrollUIEventSpot table unavailable";
inline constexpr std::string_view MSG_ROOT_DIFFERS = "current MMML/ScrollControl root differs";
inline constexpr std::string_view MSG_ROOT_IMPLEMENTATION = "current scroll root lifecycle implementation changed";
inline constexpr std::string_view MSG_ROOT_FIELD = "current scroll root lifecycle field changed";
inline constexpr std::string_view MSG_ROOT_DISPOSED = "current scroll root disposed";
inline constexpr std::string_view MSG_NOT_VERTICAL = "current recipe list is not source vertical-only scroll";
inline constexpr std::string_view MSG_DISABLED = "current recipe scroll disabled or layout pending";
inline constexpr std::string_view MSG_AXIS_CHANGED = "current recipe scroll axis/handler/root changed";
inline constexpr std::string_view MSG_OVERLAPPED = "current overlapped recipe wheel delegates to different parent axis: ";
inline constexpr std::string_view MSG_MOTION_DISABLED = "current recipe scroll motion receiver disabled";
inline constexpr std::string_view MSG_SPEED = "current recipe scroll speed invalid";
inline constexpr std::string_view MSG_TARGET_INACTIVE = "current scroll target inactive";
inline constexpr std::string_view MSG_REGISTRATION_ROOT = "current scroll registration root changed";
inline constexpr std::string_view MSG_REGISTRATION_HANDLER = "current scroll registration handler changed";
inline constexpr std::string_view MSG_EVENT_SYSTEM = "current scroll event system changed";
inline constexpr std::string_view MSG_REGISTRATION_UNIQUE = "current exact scroll registration unavailable";
inline constexpr std::string_view MSG_OVERLAP_ROOT = "current overlapped scroll root differs";
inline constexpr std::string_view MSG_OVERLAP_UNINITIALIZED = "current enabled overlapped scroll parent not initialized";
inline constexpr std::string_view MSG_OVERLAP_JOIN = "current overlapped scroll child/parent join unavailable";
inline constexpr std::string_view MSG_OVERLAP_AXIS = "current overlapped scroll axis route differs from source initialized branch";
inline constexpr std::string_view MSG_PENETRATION_DUPLICATE = "Current duplicate penetration handle key";
inline constexpr std::string_view MSG_PENETRATION_TARGET = "Current penetration handle target differs";
inline constexpr std::string_view MSG_CANVAS_JOIN = "current scroll viewport/child native canvas join unavailable";

inline constexpr std::string_view OVERLAP_SOURCE = "OverlappedScrollControlEventRouter.Initialize/OnScroll";
inline constexpr std::string_view PENETRATION_SOURCE = "UnityRaycastPenetrationTracker.TryGetRaycastPenetrationChecker exact GameObject key";
inline constexpr std::string_view ROOT_SLOT_CLASS = "UISlot`1";
inline constexpr std::string_view ROOT_SLOT_NAMESPACE = "MM.Client.Framework.UI.Object";

// The generic arguments (GameObject, ScrollUIEventSpot) of the scroll spot
// table, as type definition indexes of the pinned build.
inline constexpr std::uint64_t SCROLL_KEY_TYPE_INDEX = 73587;
inline constexpr std::uint64_t SCROLL_VALUE_TYPE_INDEX = 54987;
inline constexpr std::uint64_t TABLE_LIMIT = 64;
inline constexpr std::uint64_t SPOT_LIMIT = 512;
inline constexpr std::uint64_t PENETRATION_LIMIT = 2048;
inline constexpr std::int32_t ROOT_FIELD_MIN = 16;
inline constexpr std::int32_t ROOT_FIELD_MAX = 128;
// ScrollDirectionConstraint values: vertical only, horizontal only.
inline constexpr std::int64_t VERTICAL_ONLY = 1;
inline constexpr std::int64_t HORIZONTAL_ONLY = 2;

// The bundled scroll source below `data_root`, its bytes checked against
// the built-in digest (MemoryValueError MSG_BUNDLED_SOURCE otherwise)
// before it is parsed.
RootDocument scroll_source(const std::filesystem::path& data_root);

// The recipe list receiver reads over an open quest UI session. A view: it
// shares the session's reader, native UI reader and watch list and opens and
// closes nothing; the session outlives it. The map card and inventory
// scroll sessions derive from it.
class CurrentRecipeScrollSession : public RecipeScrollSession, protected material_escape::EscapeView {
public:
    // MemoryValueError MSG_BUNDLED_SOURCE for a changed bundled source,
    // MSG_DECLARATION when it pins another client build than the session's.
    explicit CurrentRecipeScrollSession(quest_ui_actions::QuestUIActionSession& session);

    quest_ui_actions::QuestUIActionSession& session() { return s; }

    // The source's declaration of `name` (exactly one, for this client
    // build), else the session's own shape.
    const nlohmann::json& source_shape(const std::string& name);
    // The pinned scroll routines: their bytes hash to their digests and are
    // the loaded code at the game assembly's base plus their rva.
    void verify_scroll_source();
    // The event system and the one scroll spot table of the UI system's
    // event spot picker: {event_system, table, spots [[game_object, spot]]}.
    nlohmann::json scroll_registry();
    std::string source_revision() override;
    const std::filesystem::path& data_root() const override;
    nlohmann::json scroll_binding(const nlohmann::json& candidate) override;
    // The enabled overlap router's route to the parent list it delegates a
    // wheel to (`root` the list's scroll root).
    nlohmann::json overlap_route(std::uint64_t router, std::uint64_t root);
    // Native GameObjects from `native_game_object` up to its root, child
    // first, through the pinned native hierarchy record.
    std::vector<std::uint64_t> native_chain(std::uint64_t native_game_object);
    // The game's raycast penetration record of a managed GameObject, or
    // none when it keeps none.
    std::optional<recipe_scroll_native::Penetration> penetration(std::uint64_t managed_game_object);
    // Whether the managed RectTransform `parent` is `child` or one of its
    // native ancestors.
    bool ancestor(std::uint64_t child, std::uint64_t parent);
    nlohmann::json scroll_geometry(const nlohmann::json& binding, const nlohmann::json& candidates, const nlohmann::json& frame) override;
    nlohmann::json current_pointer_state() override;
    nlohmann::json receiver_proof(const nlohmann::json& binding, const nlohmann::json& geometry, const nlohmann::json& pointer_state,
                                  std::int64_t delta, const nlohmann::json& frame) override;
    void assert_stable() override;

protected:
    // A watched reference member of a declared class.
    std::uint64_t ref(std::uint64_t pointer, const std::string& name, const std::string& member);
    // The build digests the source pins plus the source's own digest.
    nlohmann::json source_hashes() const;
    // The raw component a list's generic UI slot root holds (its ScrollSlot).
    std::uint64_t root_component(std::uint64_t root);

private:
    std::unique_ptr<recipe_scroll_native::ScrollNativeHierarchy> hierarchy_;
};

// The open quest UI session seen as a recipe scroll session.
std::unique_ptr<CurrentRecipeScrollSession> scroll_session(quest_ui_actions::QuestUIActionSession& session);

}  // namespace torvek2::recipe_scroll
