#pragma once
// The measured dungeon tables as scenes of the prepared route pool:
// `ui.pointer.dungeon` (pointer parking places, every canvas) and
// `dungeon.fixed` (the measured dungeon, Abyss and Vanguard controls on the
// PC 70 16:9 profiles and the measured half window), with the two
// corrections applied at preparation: the Abyss entry clipped to the entry
// button's common interior, and the Goddess category tabs kept off their
// help icons.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mini_torvek {

class RouteCompiler;

namespace fixed_dungeon {

struct NamedId {
    std::string_view label;  // the game's caption
    std::string_view id;
};

// The Abyss groups in their order (also the Abyss group ids of the pool).
inline constexpr NamedId ABYSS_GROUPS[] = {
    {"허상의 정박지", "harbor"}, {"광기의 동굴", "madness"}, {"흩어진 물길", "waterway"}};
inline constexpr NamedId PARTIES[] = {{"혼자하기", "solo"}, {"함께하기", "together"}};
inline constexpr NamedId DIFFICULTIES[] = {{"일반", "normal"}, {"어려움", "hard"}, {"매우 어려움", "very_hard"}};

inline constexpr std::string_view FIXED_REGIONS[] = {
    "ABYSS_MENU",         "ABYSS_MATCH",           "ABYSS_ENTER",
    "ABYSS_FOOTER",       "VANGUARD_TAB",          "VANGUARD_MATCH",
    "VANGUARD_ENTER",     "VANGUARD_RETRY",        "VANGUARD_EXIT",
    "CLEAR_TOUCH",        "LOOT_REVEAL",           "CHALLENGE_REGION",
    "CHALLENGE_TEXT_REGION", "DEEP_CHALLENGE_TEXT_REGION", "DOUBLE_LOOT_REGION",
    "DOUBLE_LOOT_TEXT_REGION", "MATCHING_TOGGLE_REGION", "COMBAT_ENTER_REGION",
    "COMBAT_RETRY_REGION", "COMBAT_EXIT_REGION",   "COMBAT_REVEAL_REGION",
    "FREE_ENTRY_CONFIRM_REGION", "FLOOR_ENTER_REGION",
};

// The Abyss difficulty label -> difficulty role table is the shipped
// `ui-rules/source-abyss-difficulties.json`, read by `abyss_difficulties()`
// of the layout area.

// The id of `label` in `table`; MiniError naming the table when absent.
std::string_view id_of(std::string_view table_name, const NamedId* begin, const NamedId* end, std::string_view label);

}  // namespace fixed_dungeon

// Declares and adds `ui.pointer.dungeon` always and `dungeon.fixed` on a PC 70
// canvas of a fixed 16:9 size or the half window. A missing table, a
// half-window region missing from its table or a name missing from a name
// table stops the compilation; a failing correction makes only the
// `dungeon.fixed` variant unavailable.
void compile_fixed_dungeon(RouteCompiler& compiler);

}  // namespace mini_torvek
