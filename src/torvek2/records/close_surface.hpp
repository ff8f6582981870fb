#pragma once
// `CloseSurface`: what a dispatch-time re-read of a processing or crafting
// surface found, as the material return's close guard compares it with the
// probe it prepared the click on: the surface ("facility", "hub",
// "detail"; "" when none), its panel, the close callback and control, the
// facility's back flag, the source digest it was read under, and every open
// panel. The panels stay as the game's model holds them.
//
// Threads: values; any thread.

#include <string>

#include "torvek2/records/evidence_value.hpp"

namespace torvek2 {

struct CloseSurface {
    std::string surface;
    EvidenceValue panel;
    EvidenceValue callback;
    EvidenceValue control;
    EvidenceValue can_go_back;
    EvidenceValue digest;
    EvidenceValue panels;
};

}  // namespace torvek2
