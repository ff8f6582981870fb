#include "torvek2/records/scene_observation.hpp"

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"

namespace torvek2 {
namespace {

constexpr std::string_view RECEIVER_MEMBERS[] = {"target_ui_pointer", "handler_pointer", "callback_pointer", "root_object_pointer",
                                                 "target_game_object", "target_id",       "source_guard_kind", "source_revision",
                                                 "frame_id",          "window_signature"};

std::optional<std::string> text_of(const nlohmann::json& record, std::string_view key) {
    const nlohmann::json* v = base::find_member(record, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

}  // namespace

std::optional<nlohmann::json> SceneObservation::scope_member(std::string_view key) const {
    if (key == "input_epoch") return input_epoch ? std::optional<nlohmann::json>(*input_epoch) : std::nullopt;
    if (key == "scene_signature") return scene_signature;
    const auto it = receiver.find(key);
    if (it == receiver.end()) return std::nullopt;
    return it->second;
}

SceneObservation SceneObservation::from_json(const nlohmann::json& record) {
    SceneObservation scene;
    if (!record.is_object()) return scene;
    const nlohmann::json* confirmed = base::find_member(record, "confirmed");
    scene.confirmed = confirmed != nullptr && confirmed->is_boolean() && confirmed->get<bool>();
    scene.input_epoch = text_of(record, "input_epoch");
    scene.observed_at = text_of(record, "observed_at");
    scene.reason = text_of(record, "reason");
    if (const nlohmann::json* v = base::find_member(record, "scene_signature")) scene.scene_signature = *v;
    if (const nlohmann::json* v = base::find_member(record, "source_refs")) scene.source_refs = *v;
    if (const nlohmann::json* v = base::find_member(record, "pointer_verified")) scene.pointer_verified = *v;
    for (const std::string_view key : RECEIVER_MEMBERS) {
        if (const nlohmann::json* v = base::find_member(record, key)) scene.receiver.emplace(std::string(key), *v);
    }
    return scene;
}

}  // namespace torvek2
