#pragma once
#include <string_view>

namespace base {

// Names the calling thread after its role (e.g. "mini-engine-replies"), as
// shown by debuggers and process tools. Long names are cut to what the
// system keeps.
void set_current_thread_name(std::string_view name);

}  // namespace base
