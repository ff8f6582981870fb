#pragma once
// The processing facility port's rules that need no game: reading a
// facility's level from the text of its heading.
//
// Threads: pure functions, any thread.

#include <optional>
#include <string_view>

namespace mini_torvek::life {

// The level in a facility heading such as "금속 가공 시설 Lv.8" for `group`
// (one of the facility groups): its title (white space allowed between its
// characters, not preceded by a Hangul syllable or a Latin letter), an
// optional "시설", then "Lv", an optional "." and the digits (not followed
// by another digit or by "." and a digit); letters in any case. Nothing
// unless the whole text holds exactly one such heading over all facility
// titles and it is `group`'s.
std::optional<int> parse_facility_level(std::string_view text, std::string_view group);

}  // namespace mini_torvek::life
