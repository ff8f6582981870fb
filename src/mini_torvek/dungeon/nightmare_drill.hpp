#pragma once
// Nightmare Drill's screens as the OCR of their prepared regions reads them:
// the floor a group of texts names, and one frame's kind from the header,
// the floor HUD, the result title, the footer, the timer and the field HUD.
// A death, an unread screen or a timer that cannot be read is never taken
// for the challenge's failure: only the game's own failure captions are.
//
// Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mini_torvek::dungeon {

// The drill's title, normalised.
inline constexpr std::string_view NIGHTMARE_TITLE = "나이트메어드릴";
inline constexpr std::string_view MSG_NIGHTMARE_FAILED = "도전에 실패했습니다.";
inline constexpr std::string_view MSG_NIGHTMARE_DOWN = "행동불능 + 다시 도전하기/나가기/성장 가이드";
inline constexpr std::string_view MSG_NIGHTMARE_TIMER_UNREAD = "제한시간 판독 대기";

// One observed drill screen. Kinds: "failed", "success", "combat",
// "entrance", "reveal", "travel", "move_entry", "entry", "menu", "field",
// "unknown".
struct NightmareFrame {
    std::string kind = "unknown";
    std::optional<std::int64_t> floor;
    std::string reason;
    bool operator==(const NightmareFrame&) const = default;
};

// The floor the texts name ("나이트메어 드릴 3구역", or the title with a
// separate "3구역"), or nothing when none or two different floors show.
std::optional<std::int64_t> floor_in(const std::vector<std::string>& texts);

// The seconds a timer text shows ("2:00", "01:59.5"), or nothing when the
// text is no timer of the drill.
std::optional<double> drill_timer_seconds(std::string_view text);

// One frame from the separately read prepared regions: the header (and the
// menu entry's region), the floor HUD, the result title (centre), the
// footer, the timer, and whether the field HUD is ready.
NightmareFrame classify_nightmare(const std::vector<std::string>& header, const std::vector<std::string>& hud,
                                  const std::vector<std::string>& center, const std::vector<std::string>& footer,
                                  const std::vector<std::string>& timer, bool field_ready);

}  // namespace mini_torvek::dungeon
