#pragma once
// What the world readers read on their way: the node's owned objective
// program with its normalised operands, a session's read of the current
// targets, the projection of a world position onto the current local map,
// and a world object session's bound read (the one its kept reads keep).
// Their contents are the game's and stay as read.
//
// Threads: values; any thread.

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/evidence_value.hpp"

namespace torvek2 {

// The node's one current owned objective program and its operands.
struct OwnedTargetProgram {
    EvidenceValue program;
    EvidenceValue operands;

    // The owner's record {program, operands}; a member it lacks stays null.
    static OwnedTargetProgram of(nlohmann::json record);
};

// One session's read of the current targets, as the session wrote it.
struct WorldTargetRead {
    EvidenceValue observation;
};

// The projection proof of a world position on the current local map.
struct WorldProjectionProof {
    EvidenceValue proof;
};

// A world object session's bound read as its view wrote it: the HUD record
// of the bound observation, or a session's whole bound read.
struct BoundRead {
    EvidenceValue record;
};

}  // namespace torvek2
