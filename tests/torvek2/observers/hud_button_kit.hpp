#pragma once
// The game's HUD Interaction button as a HUD read reports it: a 96 px
// native button at the client's lower right with its confirmed geometry,
// and the game's one pointer cache away from it. The world interaction and
// the Talk entry tests add their own pointer semantics and join records.
#include <string>

#include <nlohmann/json.hpp>

#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2::testing {

// The HUD observation of the button for the frame `frame_id` /
// `window_signature`, read at `observed_at`, of an observation with `source`
// and `event_kind`.
inline nlohmann::json hud_button_observation(const std::string& observed_at, const std::string& source, const std::string& event_kind,
                                             const std::string& frame_id = "frame-1", const std::string& window_signature = "sig-1") {
    using nlohmann::json;
    return {{"candidate",
             {{"rect_client", {1700, 900, 96, 96}},
              {"rect_ui", {1700, 900, 96, 96}},
              {"native_geometry_proof",
               {{"confirmed", true},
                {"transform_verified", true},
                {"active_hierarchy_verified", true},
                {"source_revision_verified", true},
                {"frame_id", frame_id},
                {"window_signature", window_signature},
                {"source_hashes", {"aa"}},
                {"observed_at", observed_at}}},
              {"control_pointer", 0x2000},
              {"root_object_pointer", 0x3000},
              {"graphic_pointer", 0x3100},
              {"target_native_game_object", 0x5000},
              {"ui_pointer", 0x1000},
              {"button_pointer", 0x4000},
              {"window_id", 0x1000},
              {"window_kind", "native-ui-root"},
              {"index", 0},
              {"event_kind", event_kind},
              {"model_event_id", 0x7000}}},
            {"pointer_state",
             {{"caches", {{{"handle", 1}, {"cache_pointer", 0x6000}, {"position", {5.0, 5.0}}, {"update_time", 10.0}, {"targets", json::array()}}}},
              {"final_targets", {0x5000}},
              {"source", quest_ui_actions::POINTER_STATE_SOURCE},
              {"source_hashes", {"cc"}},
              {"observed_at", observed_at},
              {"target_semantics_verified", true}}},
            {"ui_pointer", 0x1000},
            {"source", source},
            {"source_hash", std::string(64, 'a')},
            {"observed_at", observed_at}};
}

// The next tick after the probe of `action` was sent: the frame captured at
// `captured_at` carries the probe's receipt (dispatched at `dispatched_at`),
// and the observation shows the game's cache on the probe pixel with a
// later update time, read at `observed_at`.
inline void observe_hud_probe(nlohmann::json& observation, nlohmann::json& frame, const nlohmann::json& action, const std::string& captured_at,
                              const std::string& dispatched_at, const std::string& observed_at) {
    const nlohmann::json& context = action.at("probe_context");
    frame["captured_at"] = captured_at;
    if (frame.contains("now")) frame["now"] = captured_at;
    frame["input_owner"]["observed_at"] = captured_at;
    frame["pointer_probe_receipt"] = {{"status", "sent_unconfirmed"},
                                      {"operation_id", "op-1"},
                                      {"dispatch_finished_at", dispatched_at},
                                      {"command", {{"kind", "pointer_probe"}, {"probe_context", context}}}};
    nlohmann::json& state = observation["pointer_state"];
    state["caches"][0]["position"] = context.at("point_screen");
    state["caches"][0]["update_time"] = 11.0;
    state["observed_at"] = observed_at;
    observation["observed_at"] = observed_at;
    observation["candidate"]["native_geometry_proof"]["observed_at"] = observed_at;
}

}  // namespace torvek2::testing
