#pragma once
// `SceneObservation`: what a scene reader saw of the current scene just
// before a guarded input goes out, with the keys the readers write: for a
// pointer command the scene observation (`confirmed`, `input_epoch`,
// `scene_signature`, `source_refs`, `observed_at` and, for a click or
// scroll, the current ray test `pointer_verified`); for an owned Escape the
// receiver observation (`confirmed`, the receiver's identities and scope,
// `source_refs`, `observed_at`). Signatures, identities, refs and the ray
// test proof are the game's values and stay as read; the checks compare
// them with the binding the input was made on.
//
// Threads: values; any thread.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/evidence_value.hpp"

namespace torvek2 {

struct SceneObservation {
    // `confirmed` is the boolean true.
    bool confirmed = false;
    // When a text.
    std::optional<std::string> input_epoch;
    std::optional<std::string> observed_at;
    // Why the reader could not confirm the scene, when it says.
    std::optional<std::string> reason;
    // When present (whatever it holds).
    std::optional<EvidenceValue> scene_signature;
    // As read; null when absent.
    EvidenceValue source_refs;
    EvidenceValue pointer_verified;
    // The receiver's identities and scope members that are present, by key
    // (`target_ui_pointer`, `handler_pointer`, `callback_pointer`,
    // `root_object_pointer`, `target_game_object`, `target_id`,
    // `source_guard_kind`, `source_revision`, `frame_id`,
    // `window_signature`).
    std::map<std::string, EvidenceValue, std::less<>> receiver;

    // A member of the receiver's scope as read (the epoch and the scene
    // signature among them), or nothing when absent.
    std::optional<nlohmann::json> scope_member(std::string_view key) const;
    // Reads any record; anything but an object is an unconfirmed scene.
    static SceneObservation from_json(const nlohmann::json& record);
};

}  // namespace torvek2
