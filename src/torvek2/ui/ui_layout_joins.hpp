// Private header: only source files and other private headers include it (its records hold JSON values whole).
#pragma once
// The current UI layout observer's joins of a read snapshot: the view model
// row behind a label and the delivery's quest occurrence, and the item the
// delivery policy selects.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace torvek2::ui_layout_observer {

struct ModelDescriptor {
    nlohmann::json enabled;     // the Boolean, or null
    nlohmann::json descriptor;  // the view model row's values, or null
    std::vector<std::string> missing;
};

// The one view model row whose caption is `label` (white space ignored),
// with its enabled value when that and the row's callback event are sound.
ModelDescriptor model_enabled(const nlohmann::json& snapshot, std::string_view target_id, const nlohmann::json& label);

struct DeliveryOwnership {
    nlohmann::json record;  // null when not proven
    std::vector<std::string> missing;
};

// What the delivery policy selects next: the deliverable stack and the
// reservation context it fills.
struct DeliveryItemChoice {
    nlohmann::json stack;
    nlohmann::json slot;
};

// The delivery contexts' selection rows, sorted, one per selected stack, as
// an expected effect writes them.
struct DeliverySelection {
    nlohmann::json rows;
};

// The window's logical group request as the node's NPC target (its table
// domain, the group and the request proof), as the ownership join reads it.
struct DeliveryGroupRequest {
    nlohmann::json target;
};

// The one NPC of the node's group the window names, as the typed NPC
// operand the item join writes in the node's place.
struct DeliveryGroupNpc {
    nlohmann::json operand;
};

// What a delivery window reader proved of the window (its default policy,
// its NPC group), as the window's details keep it; a null record is a
// window that carries none.
struct DeliveryWindowProof {
    nlohmann::json record;
};

// Joins a delivery snapshot to the current accepted quest occurrence of
// the frame and the node's one NPC target.
DeliveryOwnership delivery_ownership(const nlohmann::json& snapshot, const nlohmann::json& frame, const nlohmann::json& node);

}  // namespace torvek2::ui_layout_observer
