#pragma once
// Readers of the fixed-profile dungeon screens (16:9 and the measured
// 1916 x 2041 half window) over the named dungeon geometry: the result-footer
// capsules and their pairing, the fixed Abyss footer slots, the entry-option
// colour, the matching toggle and the free-entry button body; the fixed
// floor-and-zone tape; and two small time gates of the dungeon loop. What
// the readers return identifies states, roles and their count, never a
// click position; nothing here sends input.
//
// The readers are stateless; a gate belongs to one wait loop.
//
// Named as coords/dungeon_routes, the geometry it reads: one route set, the
// geometry below and its screen readers here.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <map>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/coords/calculated_target.hpp"
#include "mini_torvek/coords/dungeon_profiles.hpp"
#include "mini_torvek/coords/dungeon_routes.hpp"
#include "mini_torvek/observe/game_frame.hpp"

namespace mini_torvek {
class FocusedOCR;
}

namespace mini_torvek::dungeon_routes {

// Roles with their regions, in slot order (exit, retry, other).
using RoleRegions = std::vector<std::pair<std::string, NormalizedRegion>>;

// The green result-footer capsules of the bottom action row, shrunk to their
// bodies, in client fractions, in contour order. `wide` admits the wider
// capsules of some footers (16:9 only).
std::vector<NormalizedRegion> footer_capsules(const RuleSnapshot& rules, const GameFrame& frame, bool wide = false);

// The fixed result slots when every button body is green and no gap between
// them is; otherwise nothing.
std::optional<RoleRegions> abyss_footer_layout(const RuleSnapshot& rules, const GameFrame& frame, std::string_view module = "abyss");

// An observed footer button: its region and the number of capsules in its
// row. Role order and count only, never an input coordinate.
struct FooterObservation {
    NormalizedRegion region{};
    int footer_count = 0;
};
using FooterButtons = std::map<std::string, FooterObservation>;

inline constexpr std::string_view MSG_SETTLE_SECONDS = "결과 복구 관찰 간격은 0 이상의 유한한 초여야 합니다.";
inline constexpr std::string_view MSG_SECTION_FORMAT = "던전 층·구역은 1-1 형식이어야 합니다.";
inline constexpr std::string_view MSG_ZONE_UNSURVEYED = "검증된 던전 구역은 1~2층의 1~3구역입니다.";
inline constexpr std::string_view MSG_FIXED_TAPE_MODULE = "일반/심층 던전만 층·구역 고정 경로를 사용합니다.";
inline constexpr std::string_view MSG_HALF_DIFFICULTY = "이 창모드 난이도의 좌표는 미수집입니다.";
inline constexpr std::string_view MSG_DIFFICULTY = "선택한 던전 난이도의 고정 좌표가 없습니다.";

// Holds a proven reveal phase ("clear_intro" / "loot_intro") through
// unreadable frames; ready once it has lasted `seconds`. Never authorises a
// click by itself.
class ResultRevealGate {
public:
    explicit ResultRevealGate(double seconds = 3.0) : seconds(seconds) {}
    void observe(std::string_view signal, double now);
    bool ready(double now) const;

    double seconds;
    std::optional<double> since;
    std::optional<std::string> phase;
};

// Recovery-only evidence that a reading of buttons stayed put: true from the
// second sighting of the same map once `seconds` have passed.
class ResultButtonStability {
public:
    using Buttons = std::map<std::string, NormalizedRegion>;
    // MiniError MSG_SETTLE_SECONDS unless finite and not negative.
    explicit ResultButtonStability(double seconds);
    bool observe(const std::optional<Buttons>& buttons, double now);

    double seconds;
    std::optional<Buttons> buttons;
    std::optional<double> since;
    int samples = 0;
};

// The destination's "section" ("1-2") as a surveyed (floor, zone).
ZoneKey destination_key(const RuleSnapshot& rules, const nlohmann::json& destination);

// The four clicks of the fixed floor-and-zone tape: mode, difficulty, zone,
// floor entry. No click of it consumes anything.
std::vector<dungeon_profiles::TapeStep> initial_tape(const RuleSnapshot& rules, std::string_view module, const nlohmann::json& destination,
                                                      const std::optional<ClientPixelSize>& size = std::nullopt);

// "선택됨"/"선택될" read in the region: true; "도전": false; else nothing.
std::optional<bool> text_toggle_state(const RuleSnapshot& rules, FocusedOCR& reader, const GameFrame& frame, const NormalizedRegion& region);

// "selected", "available", "disabled", or nothing when no single palette
// colour covers the region (a dimmed capsule is never "selected").
std::optional<std::string> entry_option_state(const RuleSnapshot& rules, const GameFrame& frame, const NormalizedRegion& region,
                                              std::string_view module = "dungeon");

// Two or three capsules in one row at the spacing of the result footer:
// exit, retry and (with `include_other`) other.
std::optional<FooterButtons> footer_button_pair(std::vector<NormalizedRegion> candidates,
                                                const std::optional<ClientPixelSize>& size = std::nullopt,
                                                bool include_other = false);
std::optional<FooterButtons> result_footer_buttons(const RuleSnapshot& rules, const GameFrame& frame, bool include_other = false);
bool result_footer_ready(const RuleSnapshot& rules, const GameFrame& frame);

// On (green), off (grey) or nothing; the profile's toggle region by default.
std::optional<bool> matching_toggle_state(const RuleSnapshot& rules, const GameFrame& frame, const std::optional<NormalizedRegion>& region = std::nullopt);

// Whether a free-entry button body (blue gradient or green) fills the region.
bool free_cta_backing(const RuleSnapshot& rules, const GameFrame& frame, const NormalizedRegion& region);

}  // namespace mini_torvek::dungeon_routes
