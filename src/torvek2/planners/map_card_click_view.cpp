#include "torvek2/planners/map_card_click_view.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::map_card_click {

namespace {

// A pinned wrapper entry of the map card source's `callbacks`.
std::uint64_t click_view_rva(const std::filesystem::path& data_root, const char* name) {
    const nlohmann::json* callbacks = base::find_member(map_quest_accept_observer::source_definition(data_root), "callbacks");
    const nlohmann::json* at = callbacks != nullptr ? base::find_member(*callbacks, name) : nullptr;
    if (at == nullptr || !at->is_number_integer() || at->get<std::int64_t>() < 0) {
        throw MemoryRefusal(std::string(map_quest_accept_observer::MSG_SOURCE_ROW) + "callbacks." + name);
    }
    return at->get<std::uint64_t>();
}

}  // namespace

MapCardClickView::MapCardClickView(quest_ui_actions::QuestUIActionSession& session) : DimmerView(session) {}

nlohmann::json MapCardClickView::delegate(std::uint64_t pointer) { return DimmerView::delegate(pointer); }

nlohmann::json MapCardClickView::background_registration(std::uint64_t root_object) {
    verify_methods();
    return current_registration(root_object);
}

nlohmann::json MapCardClickView::registered_click(std::uint64_t group, std::uint64_t root_object, std::uint64_t dispatcher) {
    const ClickSearch search{true,
                             click_view_rva(s.sources().data_root, "click_dispatcher_wrapper"),
                             click_view_rva(s.sources().data_root, "set_onclick_action_wrapper"),
                             {MSG_DUPLICATE_SPOTS, MSG_SPOT_TARGET, MSG_DISPATCHER_WRAPPER, MSG_OTHER_DISPATCHER, MSG_SET_ON_CLICK, MSG_NOT_UNIQUE}};
    return registered_click_by(group, root_object, dispatcher, search);
}

map_quest_accept_observer::MapCardClickViews click_views() {
    return [](quest_ui_actions::QuestUIActionSession& session) -> std::unique_ptr<map_quest_accept_observer::MapCardClickRead> {
        return std::make_unique<MapCardClickView>(session);
    };
}

}  // namespace torvek2::map_card_click
