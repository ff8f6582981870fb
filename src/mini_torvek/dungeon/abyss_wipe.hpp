#pragma once
// The Abyss party wipe as the revive screen shows it: the role of each
// revive caption and the classification of one frame's evidence (the
// header message and the footer buttons read together). The death of the
// player's own character alone is no wipe: the party may still revive it.
//
// Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mini_torvek::dungeon {

// "here" (revive on the spot), "help" (stop asking for help), "checkpoint"
// (revive at the goddess statue or the campfire), "guide" (growth guide),
// or nothing for any other caption.
std::optional<std::string> wipe_caption_role(std::string_view caption);

// "wipe", "alive" or "unknown" for the header text `upper` and the footer
// captions in reading order; `complete` says every footer body was seen
// whole. A missing word never proves absence.
std::string classify_wipe(std::string_view upper, const std::vector<std::string>& captions, bool complete);

}  // namespace mini_torvek::dungeon
