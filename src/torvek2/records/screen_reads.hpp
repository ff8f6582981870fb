#pragma once
// What a screen observer hands the readers above it and takes back from
// them: the scene it read of a crafting or processing screen, to have its
// scroll or input geometry bound, and the return UI, to have its close
// controls bound. Each is given whole and answered whole, decorated; its
// shape is the screen's and stays as read.
//
// Threads: values; any thread.

#include <nlohmann/json.hpp>

namespace torvek2 {

// A screen's scene: its stage, rows, actions and what is missing.
struct ScreenScene {
    nlohmann::json record;
};

// The UI a run returns through, with its close geometry once bound (the
// failures of that binding in its `close_missing`).
struct ReturnUi {
    nlohmann::json record;
};

}  // namespace torvek2
