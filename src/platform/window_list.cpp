#include "platform/window_list.hpp"

namespace platform {

// This desktop shows no Windows top-level windows: no earlier edition can be
// running here under a script interpreter.
std::vector<TopLevelWindow> top_level_windows() { return {}; }

}  // namespace platform
