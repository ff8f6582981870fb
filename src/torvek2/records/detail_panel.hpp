// Private header: only source files and other private headers include it (its record holds JSON values whole).
#pragma once
// `DetailPanel`: a family's open detail popup as the family's own read finds
// it (material_escape::PanelRead): the popup instance, its selected recipe
// id (null when none is selected), its MMML window id and its model's close
// event id (null when the model has none). Ids are the game's values and
// stay as read; the escape view compares them with the binding.

#include <cstdint>

#include <nlohmann/json.hpp>

namespace torvek2::material_escape {

struct DetailPanel {
    std::uint64_t pointer = 0;
    nlohmann::json recipe;
    nlohmann::json window_id;
    nlohmann::json event_id;
};

}  // namespace torvek2::material_escape
