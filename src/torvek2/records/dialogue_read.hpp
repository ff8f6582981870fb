#pragma once
// `DialogueRead`: what the dialogue observers read of the character's own
// dialogue for a node: the owner an accept or report may press (the action
// binding), the owned selection request it sends when no owner is provable,
// the control it names, the offer on screen, the effect proofs and what is
// missing; and the read whole, as the observation records it. Bindings,
// proofs and offers are the game's values and stay as read.
//
// Threads: values; any thread.

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/evidence_value.hpp"

namespace torvek2 {

struct DialogueRead {
    // A record with members, else null.
    EvidenceValue action_binding;
    EvidenceValue request_binding;
    // When a text that is not empty.
    std::optional<std::string> target_id;
    // When present.
    std::optional<EvidenceValue> dialogue_offer;
    // As written (null when absent).
    EvidenceValue missing;
    EvidenceValue ui_effect_proofs;
    EvidenceValue record;

    // The read a dialogue reader wrote as `record`.
    static DialogueRead of(nlohmann::json record);
};

// The progress record of a dialogue probe still waiting for its effect,
// as the observation records it.
struct DialogueProbeProgress {
    EvidenceValue record;
};

// The check that the client's static name file still holds the bytes the
// dialogue rules bind names to: whether it holds them, and the check whole
// (the file, its kind, range and digest, or what is missing) as a dialogue
// read records it under `static_name_binding`.
struct NameSourceCheck {
    bool verified = false;
    EvidenceValue record;

    // Never raises: a record that does not say it verified did not.
    static NameSourceCheck of(nlohmann::json record);
};

}  // namespace torvek2
