#include "platform/window_list.hpp"

#include "platform/desktop.hpp"

namespace platform {

// The installed desktop's windows; production Linux builds have an empty
// desktop, so no earlier edition can be found running here.
std::vector<TopLevelWindow> top_level_windows() {
    VirtualDesktop& d = desktop();
    std::vector<TopLevelWindow> out;
    for (const HWND h : d.enum_windows()) {
        TopLevelWindow w;
        w.handle = h;
        d.get_window_thread_process_id(h, &w.pid);
        w.title = d.get_window_text(h);
        w.class_name = d.get_class_name(h);
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace platform
