#include "torvek2/ui/source_menu_layouts.hpp"

namespace torvek2 {

mini_torvek::SourceMenuCandidates gathering_category(const mini_torvek::Rect& area2, double scale, bool is_portrait,
                                                     std::int64_t index, double scroll_offset,
                                                     std::optional<double> flow_left) {
    return mini_torvek::gathering_category(area2, scale, is_portrait, index, scroll_offset, flow_left,
                                           mini_torvek::MissingFlowLeft::area_left_assumed);
}

}  // namespace torvek2
