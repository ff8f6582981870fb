#pragma once
// The map quest card's click reads for the card observation: the dimmer
// view's single-cast delegates, and the one background click registration
// of a card's slot root, found by the click spot's target (the card's slot
// root) rather than by the root's GameObject, through the pinned click
// dispatcher and SetOnClick wrappers of the map card source. The wiring
// hands these views to MapQuestCardSession::set_click_views.

#include <cstdint>
#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/planners/material_dimmer.hpp"

namespace torvek2::map_card_click {

inline constexpr std::string_view MSG_DUPLICATE_SPOTS = "current map background has duplicate click spots";
inline constexpr std::string_view MSG_SPOT_TARGET = "current click spot target differs from map background root";
inline constexpr std::string_view MSG_DISPATCHER_WRAPPER = "current map background dispatcher wrapper changed";
inline constexpr std::string_view MSG_OTHER_DISPATCHER = "current map background wrapper owns another dispatcher";
inline constexpr std::string_view MSG_SET_ON_CLICK = "current SetOnClick action wrapper changed";
inline constexpr std::string_view MSG_NOT_UNIQUE = "current exact map background click registration not unique";

class MapCardClickView : public material_dimmer::DimmerView, public map_quest_accept_observer::MapCardClickRead {
public:
    explicit MapCardClickView(quest_ui_actions::QuestUIActionSession& session);
    nlohmann::json delegate(std::uint64_t pointer) override;
    // The pinned click methods, then the UI system's one registration of
    // the root.
    nlohmann::json background_registration(std::uint64_t root_object) override;
    nlohmann::json registered_click(std::uint64_t group, std::uint64_t root_object, std::uint64_t dispatcher) override;
};

// The factory the wiring sets on map quest card sessions.
map_quest_accept_observer::MapCardClickViews click_views();

}  // namespace torvek2::map_card_click
