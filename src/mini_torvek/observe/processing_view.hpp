#pragma once
// The screens a processing facility group can show, as the facility port and
// its life port decide them. Typed code keeps the enum; receipts, reports
// and the latch's tests see the written forms below, which stay as they are.

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

enum class ProcessingView {
    field,          // the field, no menu open
    facilities,     // the crafting hub's facility list
    other_tab,      // the crafting menu on another tab
    remote,         // a facility's list seen from elsewhere (the move button shows)
    local,          // the list of the facility the character stands at
    local_detail,   // a recipe's detail at that facility
    remote_detail,  // a recipe's detail seen from elsewhere
    slot_detail,    // a queue slot's detail
    reward,         // the collection's completion window
    unknown,
};

constexpr std::string_view view_text(ProcessingView view) {
    switch (view) {
        case ProcessingView::field: return "field";
        case ProcessingView::facilities: return "facilities";
        case ProcessingView::other_tab: return "crafting_other_tab";
        case ProcessingView::remote: return "remote";
        case ProcessingView::local: return "local";
        case ProcessingView::local_detail: return "local_detail";
        case ProcessingView::remote_detail: return "remote_detail";
        case ProcessingView::slot_detail: return "slot_detail";
        case ProcessingView::reward: return "reward";
        case ProcessingView::unknown: break;
    }
    return "unknown";
}

// A view goes into a document only by its written form (view_text): without
// this, the library would store the enum's number.
void to_json(nlohmann::json&, ProcessingView) = delete;

// A recipe's or a slot's detail over a list.
constexpr bool detail_view(ProcessingView view) {
    return view == ProcessingView::local_detail || view == ProcessingView::remote_detail ||
           view == ProcessingView::slot_detail;
}

}  // namespace mini_torvek
