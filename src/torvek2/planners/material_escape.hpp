#pragma once
// Which registered back-button handler receives the Escape key, by the
// game's own rule: among the handlers whose GameObject carries the binder's
// back-button tag, is active in the hierarchy, has a lossy scale that is not
// negligible and is not disposed, the one with the highest canvas sorting
// order and then the highest renderer depth. The rows are the handler facts
// the native reads produced (`read_back_graphic_native` plus `disposed`);
// nothing is read here, and a tie the game would break by an order it never
// shows is left pending rather than guessed.
//
// Threads: pure.

#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace torvek2::material_escape {

// 1e-10 as a 32-bit float, the game's negligible squared lossy scale.
inline constexpr double NEGLIGIBLE_SCALE_SQUARED = 9.999999439624929e-11;

inline constexpr std::string_view MSG_TAG_UNAVAILABLE = "current BackButton tag comparison unavailable";
inline constexpr std::string_view MSG_ACTIVE_UNAVAILABLE = "current handler active hierarchy unavailable";
inline constexpr std::string_view MSG_SCALE_UNVERIFIED = "current handler scale threshold not source verified";
inline constexpr std::string_view MSG_INVALID_SCALE = "invalid current handler lossyScale";
inline constexpr std::string_view MSG_LIFECYCLE_UNAVAILABLE = "current RootObject lifecycle unavailable";
inline constexpr std::string_view MSG_SORT_DEPTH = "current handler sort/depth missing";
inline constexpr std::string_view MSG_NO_HANDLER = "no current eligible BackButton handler";
inline constexpr std::string_view MSG_EQUAL_ORDER = "equal BackButton order/depth requires actual tag enumeration order";

// The handler row the game chooses. MapReadPending for a fact not yet
// proven, no eligible row or a tie; mini_torvek::MemoryValueError for an
// impossible scale or a missing order.
nlohmann::json select_primary_handler(const std::vector<nlohmann::json>& rows);

}  // namespace torvek2::material_escape
