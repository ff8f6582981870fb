#pragma once
// The error box of start-up failures, shown before any window exists.

#include <string>

namespace platform {

// Shows a modal error box with the caption and text and waits until the user
// closes it, or until the process is asked to end (interrupt or termination
// signal). Without a display the text goes to standard error instead.
void show_error_box(const std::string& caption, const std::string& text);

}  // namespace platform
