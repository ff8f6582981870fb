#pragma once
// What the snapshot assembly hands each of its providers: one request per
// provider, its members named, in place of a row of positional records that
// two providers ordered differently. A request only refers to what the
// assembly holds during the one call; a provider copies what it keeps.
//
// Threads: those of the assembly that makes the call.

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/provider_answers.hpp"
#include "torvek2/ui/ui_observer.hpp"

namespace cv {
class Mat;
}

namespace torvek2 {

// The identity read of the bound window.
struct IdentityRequest {
    const nlohmann::json& window;  // the window record
};

// The typed quest state of the current character.
struct QuestStateRequest {
    const nlohmann::json& window;
    const nlohmann::json& graph;
    const nlohmann::json& node;
    const ProviderAnswer& identity;  // the identity read
    const std::string& session_id;
};

// The map read of a movement node.
struct MapStageRequest {
    const nlohmann::json& window;
    const nlohmann::json& node;
    const nlohmann::json& current_ui;
    const std::string& character_id;
    const std::string& session_id;
    const nlohmann::json& layout;
    const nlohmann::json& process_started_at;
    const nlohmann::json& region_requests;  // null when the node asks for none
};

// A read about one node in the snapshot assembled so far.
struct NodeSnapshot {
    const nlohmann::json& node;
    const nlohmann::json& snapshot;
};

// The HUD context of a capture.
struct ContextRequest {
    const cv::Mat& image;
    const nlohmann::json& window;
};

// The typed UI observer's read; it may write its caption rows into the frame.
struct UiRequest {
    const cv::Mat& image;
    nlohmann::json& frame;
    const nlohmann::json& graph;
    const nlohmann::json& node;
    const ui_observer::OcrRead& ocr;  // the engine's OCR, or none
};

// A read of the captured screen for the node; `Frame` is const for a
// provider that only reads the tick's frame.
template <class Frame>
struct ScreenRequestOf {
    const nlohmann::json& window;
    const nlohmann::json& node;
    const nlohmann::json& snapshot;
    Frame& frame;
    const cv::Mat& image;
};
using ScreenRequest = ScreenRequestOf<const nlohmann::json>;
// For a provider that names in the tick's frame what the pointer guard
// later reads from its copy of the frame (the node it served).
using FrameScreenRequest = ScreenRequestOf<nlohmann::json>;

// The input lease of the current owner.
struct InputOwnerRequest {
    const std::string& character_id;
    const std::string& session_id;
};

// The binding of the graph's objectives to the quest read.
struct ObjectiveBindingRequest {
    const nlohmann::json& graph;
    const nlohmann::json& quest_read;  // the official tool's quest envelope
    const std::string& character_id;
    const std::string& session_id;
    const nlohmann::json& observation_id;
    const nlohmann::json& inventory;
    const nlohmann::json& quest_state;
    const std::string& now;  // the assembly's clock, as an ISO UTC text
};

// The supply selector's choice for a hold node.
struct SupplyChoiceRequest {
    const nlohmann::json& node;
    const nlohmann::json& snapshot;
    const nlohmann::json& pending;  // the run's pending input, or null
};

// The supply selector's current candidate, and what was observed of it.
struct SupplyCandidate {
    const nlohmann::json& node;
    const nlohmann::json& snapshot;
    const nlohmann::json& candidate;
};
struct SupplyObservation {
    const nlohmann::json& node;
    const nlohmann::json& snapshot;
    const nlohmann::json& candidate;
    bool eligible = false;
    const nlohmann::json& evidence;  // the proof of `eligible`
};

// The bag recheck of a recipe's materials for `batches` batches.
struct CraftBagRequest {
    const nlohmann::json& recipe;
    std::int64_t batches = 0;
    const nlohmann::json& snapshot;
    const nlohmann::json& node_id;
};

// A quest item's supply: its preparation from the planner receipt, and the
// projection of the prepared supply onto the tick's frame.
struct QuestItemSupplyRequest {
    const nlohmann::json& node;
    const nlohmann::json& snapshot;
    const nlohmann::json& planner_receipt;
};
struct QuestItemProjectionRequest {
    const nlohmann::json& node;
    const nlohmann::json& snapshot;
    const nlohmann::json& prepared;
    const nlohmann::json& frame;
};

}  // namespace torvek2
