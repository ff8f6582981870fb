#pragma once
// What the dungeon tests on the reactive game share: the synthetic game
// process's ESC menu for the route-state readers, and the selectors the
// game draws a scene with, as the port resolves them.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/dungeon/source_dungeon_port.hpp"
#include "mini_torvek/memory/route_kit.hpp"

namespace mini_torvek::dungeon::stand_in {

// The ESC menu shows the mail and, further down, the Abyss.
inline void show_abyss_menu(testing::RouteKit& k) {
    using fixtures::XKind;
    const std::vector<fixtures::XAttr> shown = {{"isVisible", XKind::Boolean, 1}, {"enable", XKind::Boolean, 1}};
    k.routes.side_menu({{1, {{"uiData", XKind::Element, 2}}, {}},
                        {2, {{"menu_mail", XKind::Element, 10}, {"menu_abyssDungeon", XKind::Element, 11}, {"banner", XKind::Element, 12}}, {}},
                        {10, shown, {}},
                        {11, shown, {}},
                        {12, {{"isEnabled", XKind::Boolean, 1}}, {}}});
}

// The selectors of `scene` for a run into `name`.
inline nlohmann::json scene_state(SourceDungeon& port, std::string_view scene, const std::string& name) {
    if (scene == "abyss.list") return port.prepared_state(scene, {{"ordered_group_ids", {"harbor", "madness", "waterway"}}, {"scroll_offset", 0}});
    // The floor list shows before the port knows the run.
    if (scene == "goddess.list") return port.prepared_state(scene, {{"module", "dungeon"}, {"destination_name", name}});
    return port.prepared_state(scene, nlohmann::json::object());
}

}  // namespace mini_torvek::dungeon::stand_in
