#pragma once
// What the engine can run and what still guards it at run time: the
// readiness report (what the engine covers and which evidence providers are
// still gaps), the two last-moment guards the action port runs just before a
// pointer command or an owned Escape key (each re-reads the game's live UI
// for the exact target the input was planned on), the read-only probe of the
// game's command-line tool, and the phase planner of the developer command
// line. Nothing here sends input.
//
// Pointer guards are routed by scene family. The quest family is the typed
// quest UI session's guard; every other family's session and scene reader
// is registered by its owner, and a binding routed to a family nobody
// registered is refused by name, never handed to another family's guard.
//
// Threads: the guards run on the sending thread, inside the adapter's
// locks; the rest on its caller's thread.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/core/quest_read.hpp"
#include "torvek2/liveio/action_port.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2 {

inline constexpr std::string_view READINESS_VERSION = "2.0.0-dev.2";
inline constexpr std::string_view IMPLEMENTATION_INVENTORY = "data/arbeit-implementation-coverage.json";
inline constexpr std::string_view COMPLETION_POLICY =
    "Missing HUD entries, clicks sent, inventory deltas alone and elapsed time never prove quest completion.";

// The phases in order with what each observes and which action serves it.
const nlohmann::json& phase_bindings();
// The evidence providers that are still gaps: {id, phases, detail}.
const nlohmann::json& provider_gaps();

// The readiness report over the catalog under `base` (compiled afresh on
// every call). `implementation_groups` are the groups of the implementation
// coverage inventory, which the developer tier computes.
nlohmann::json readiness(const std::filesystem::path& base, const nlohmann::json& implementation_groups);

// ---- pointer guards by scene family ----

inline constexpr std::string_view FAMILY_QUEST = "quest";
inline constexpr std::string_view FAMILY_MATERIAL_CLOSE = "material_close";
inline constexpr std::string_view FAMILY_CRAFT_RESULT = "craft_result";
inline constexpr std::string_view FAMILY_PROCESSING = "processing";
inline constexpr std::string_view FAMILY_PROCESSING_SCROLL = "processing_scroll";
inline constexpr std::string_view FAMILY_CRAFT_SCROLL = "craft_scroll";
inline constexpr std::string_view FAMILY_WORLD_OBJECT = "world_object";
inline constexpr std::string_view FAMILY_DIRECT_DIALOGUE_ENTRY = "direct_dialogue_entry";
inline constexpr std::string_view FAMILY_DIRECT_DIALOGUE_REQUEST = "direct_dialogue_request";
inline constexpr std::string_view FAMILY_STORY = "story";
inline constexpr std::string_view FAMILY_MAP_QUEST_CARD = "map_quest_card";
// A recipe scroll binding that names neither recipe family.
inline constexpr std::string_view FAMILY_NONE = "";

// The scene family of a pointer binding (first match wins); FAMILY_NONE for
// a recipe scroll without either request flag.
std::string_view pointer_guard_family(const nlohmann::json& binding);

// The guards of families other than the quest one, by family name.
using PointerGuardFamilies = std::map<std::string, quest_ui_actions::PointerGuard, std::less<>>;

// The action port's pointer guard: routes each call to its family's guard.
// The quest family is `make_pointer_guard(frame_provider, quest_sessions)`
// (the typed quest UI session when none is given). A recipe scroll without
// a family answers {ok false, reason "current_recipe_scroll_family_required"}
// without any read; an unregistered family raises std::invalid_argument
// "pointer_scene_family_unregistered:<family>". Building it opens nothing.
PointerSceneGuard make_runtime_pointer_guard(quest_ui_actions::PointerFrameProvider frame_provider, PointerGuardFamilies families = {},
                                             quest_ui_actions::PointerSessionFactory quest_sessions = {});

// The Escape receiver read: (session, binding, frame) -> the receiver
// observation.
using EscapeReceiverRead =
    std::function<nlohmann::json(quest_ui_actions::PointerSceneSession& session, const nlohmann::json& binding, const nlohmann::json& frame)>;

// The action port's Escape guard: checks the observer's last frame against
// the binding and the context ("current_escape_observer_owner_or_frame_changed"),
// opens a quest UI session on the window's process
// ("current_escape_process_occurrence_changed" when it belongs to another
// occurrence) and answers the receiver read; the session is closed on every
// exit. std::invalid_argument when the frame provider or the read is missing.
EscapeSceneGuard make_runtime_escape_guard(quest_ui_actions::PointerFrameProvider frame_provider, EscapeReceiverRead receiver_read,
                                           quest_ui_actions::PointerSessionFactory sessions = {});

// ---- probe and phase planner (developer command line) ----

inline constexpr std::string_view PROBE_METHODS[] = {"get_my_info", "get_quests", "get_items", "get_current_environment",
                                                     "get_activity"};

// Connects a read-only client over `cli_path` (evidence files into
// `evidence_dir`) and reads the probe methods in order, stopping after the
// first envelope that is not `ok`; adds the normalised quest read when
// "get_quests" was read and the readiness report.
nlohmann::json probe(const std::filesystem::path& cli_path, const std::filesystem::path& evidence_dir,
                     const nlohmann::json& readiness_report);

struct PhasePlanners {
    // (map snapshot, goal, receipt) -> the NPC movement planner's result.
    std::function<nlohmann::json(const nlohmann::json& map_snapshot, const nlohmann::json& goal, const nlohmann::json& receipt)>
        movement;
    // (target, viewport, current UI) -> the UI target builder's result.
    std::function<nlohmann::json(const std::string& target, const nlohmann::json& viewport, const nlohmann::json& current_ui)>
        ui_target;
};

nlohmann::json plan_phase(const PhasePlanners& planners, std::string_view phase, const nlohmann::json& goal,
                          const nlohmann::json& map_snapshot, const nlohmann::json& viewport, const nlohmann::json& current_ui,
                          const nlohmann::json& receipt);

}  // namespace torvek2
