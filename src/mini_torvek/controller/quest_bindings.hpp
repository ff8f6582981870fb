#pragma once
// Whether the game's saved key bindings are the defaults, so that the quest
// runner never presses a key the user may have remapped. Read from the two
// saved preference files of the game (the base file, then its change
// journal); a binding is never guessed, and every doubt answers false.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace mini_torvek {

inline constexpr std::uint64_t MAX_PLAYER_PREFS_BYTES = 8'388'608;
inline constexpr const char* BASE_PLAYER_PREFS = "BaseMMPlayerPrefs.txt";
inline constexpr const char* CHANGED_PLAYER_PREFS = "ChangedMMPlayerPrefs.txt";

// True only when at least one `CustomKeys` value was read and the last one
// (the change journal's last record when it has one) is blank. False for an
// unknown folder, a file too large, not UTF-8, changed while read, or a
// `CustomKeys` record of another type or a deletion.
bool default_bindings_available(const std::optional<std::filesystem::path>& root);
bool default_bindings_available();

}  // namespace mini_torvek
