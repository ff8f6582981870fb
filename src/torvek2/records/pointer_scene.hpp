#pragma once
// `PointerScene`: what a pointer input's guard reads again just before the
// send, from a fresh session on the bound process: the one candidate the
// input targets (null when the scene has none) and the typed snapshot it
// was found in. The guard compares both with the binding the input was
// prepared on. Both stay as the scene's reader wrote them.
//
// Threads: values; any thread.

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/evidence_value.hpp"

namespace torvek2 {

struct PointerScene {
    EvidenceValue candidate;
    EvidenceValue snapshot;
};

}  // namespace torvek2
