// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// Accepting one exact waiting part-time job quest through its card on the
// world map's quest panel: open the map, switch the panel to the part-time
// job category, wheel the card list until the instance's card is on screen,
// unfold the card and press its autoplay button, which starts the game's
// own walk toward the instance's acceptance. Each press is a move-only
// probe and then the verified click or wheel notch of the pointer protocol.
//
// None of these inputs proves acceptance: the flow says "accepted" only on
// a fresh typed accepted state proof of the same waiting instance observed
// strictly after the flow's last receipt. An input whose effect is not yet
// observed is never sent again; the flow waits for a strictly later
// observation of the card list. The game's direct-accept message is never
// used (`direct_accept_supported` is false in every result).
//
// The flow's state is its receipt alone, kept by the caller: none, then
// "open_sent" (only when the map was closed), then for each needed control
// S + "_probe_sent" and S + "_sent" ("category", "scroll" as often as
// needed, "unfold", "autoplay"), until the typed acceptance.
//
// Threads: pure apart from the map card source (read through the
// observer's loader) and the auto-play rules.

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/planners/arbeit_operations.hpp"

namespace torvek2::map_quest_accept {

inline constexpr std::string_view FLOW = "map_quest_card.native_autoplay";
inline constexpr std::string_view EVIDENCE_UNAVAILABLE = "map_quest_card_evidence_unavailable:";
inline constexpr std::string_view ACTION_SCOPE = "quest_instance_native_autoplay";
inline constexpr std::string_view WAIT_FAMILY = "map_quest_card";
inline constexpr std::string_view SAFE_RECT_FORMAT = "physical-client-xywh";
inline constexpr std::string_view LAYOUT_CACHE_SOURCE = "current_collection_layout_output_cache";
// How far two rows' shifts along the scroll axis may differ and still be
// one movement of the list, in client pixels.
inline constexpr double SHIFT_TOLERANCE = 0.5;

// The pointer semantics of a candidate; the observer builds the same record
// to recognise a pending probe of this flow.
using map_quest_accept_observer::pointer_semantics;

// One step of the flow for a `dialogue.accept` node: {status "action",
// "waiting" or "accepted", action, wait_reason, next_receipt, evidence,
// wait_kind, wait_family, sent_to_game false, game_tested false}.
// `snapshot.map` is the map snapshot and `snapshot.current_map_accept` the
// card observation; `frame` the card frame; `receipt` this flow's receipt
// or null; `now` defaults to the system clock. Never raises for bad
// evidence: a value, key or type error is the wait EVIDENCE_UNAVAILABLE +
// its text with the receipt kept. The card source, the quest UI pins and
// the auto-play rules are those below `data_root`.
nlohmann::json plan_map_quest_accept(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot,
                                     const nlohmann::json& frame, const nlohmann::json& receipt, std::optional<base::WallTime> now = std::nullopt);
// The same step as the operation planner takes it: `map` is the map
// snapshot (read in place of `snapshot.map`), and an action's pointer
// binding is held once in the step's `binding`.
BoundStep plan_map_quest_step(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& map,
                              const nlohmann::json& frame, const nlohmann::json& receipt, std::optional<base::WallTime> now = std::nullopt);

// Whether the list moved in the wheel's direction between two scroll
// observations of the card list, for the target card's model index and the
// notch's delta (the card source's revision below `data_root`).
bool scroll_moved(const std::filesystem::path& data_root, const nlohmann::json& before, const nlohmann::json& after,
                  const nlohmann::json& target_model_index, const nlohmann::json& delta);

}  // namespace torvek2::map_quest_accept
