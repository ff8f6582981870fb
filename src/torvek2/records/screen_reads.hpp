#pragma once
// What a screen observer hands the readers above it and takes back from
// them: the scene it read of a crafting or processing screen, to have its
// scroll or input geometry bound, the return UI and a panel's layout, to
// have their close controls bound; and what those readers read for it: the
// panels current on screen and whether anything lies over a target. Each
// is given whole and answered whole; its shape is the screen's and stays
// as read.

//
// Threads: values; any thread.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/evidence_value.hpp"

namespace torvek2 {

// A screen's scene: its stage, rows, actions and what is missing.
struct ScreenScene {
    EvidenceValue record;
};

// The UI a run returns through, with its close geometry once bound (the
// failures of that binding in its `close_missing`).
struct ReturnUi {
    EvidenceValue record;
};

// A panel's layout as the typed UI read laid it out: its elements, their
// geometry and callbacks, and its close and back controls once bound.
struct PanelLayout {
    EvidenceValue record;
};

// One guarded read of the panels current on screen: their models and
// layouts, as the typed UI read wrote them.
struct ScreenRead {
    EvidenceValue record;
};

// The raycast's answer whether anything lies over a target: clear only
// when it says `occluded` false and names its source; the answer whole as
// the target records it.
struct TargetOcclusion {
    bool clear = false;
    // Why it is not clear: the answer's reason, else what it said of
    // `occluded` ("" when it said nothing).
    std::string refusal;
    EvidenceValue record;

    // Never raises.
    static TargetOcclusion of(nlohmann::json record);
};

}  // namespace torvek2
