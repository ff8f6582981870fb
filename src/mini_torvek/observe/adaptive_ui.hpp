#pragma once
// Readers of named UI checkpoints on frames outside the fixed profiles: any
// client size other than 16:9 or the measured half window, and every capture
// the game window marks as non-legacy. They search only regions their caller
// names (prepared crops or authored bands), read rows with boxes mapped back
// to client fractions, and decide a checkpoint from exact captions in their
// expected order, with capsule pixels only as backing. What they return
// identifies a state or the roles and count of a footer; every input is made
// on a prepared reference, never on an observed box.
//
// Threads: used from one job's thread; the frame's capsule memo is the only
// state, and it has its own lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mini_torvek/coords/calculated_target.hpp"
#include "mini_torvek/layout/ui_layout.hpp"
#include "mini_torvek/observe/game_frame.hpp"

namespace mini_torvek {

class RuleSnapshot;

class FocusedOCR;
class RuleCoordinateRuntime;

namespace adaptive_ui {

inline constexpr double MIN_TEXT_SCORE = 0.5;

inline constexpr std::string_view MSG_BAD_SIZE = "관측한 게임 화면 크기가 올바르지 않습니다.";
inline constexpr std::string_view MSG_BAD_REGION = "관측한 UI 영역 형식이 올바르지 않습니다.";
inline constexpr std::string_view MSG_REGION_OUTSIDE = "관측한 UI 영역이 화면 밖입니다.";
inline constexpr std::string_view MSG_BAD_FRAME_TIME = "촬영한 화면의 관측 시각이 올바르지 않습니다.";
inline constexpr std::string_view MSG_ROLE_REQUIRED = "관측 UI 역할이 필요합니다.";
inline constexpr std::string_view MSG_BAD_OBSERVED_AT = "관측 시각이 올바르지 않습니다.";
inline constexpr std::string_view MSG_BAD_GENERATION = "관측한 UI 세대가 올바르지 않습니다.";
inline constexpr std::string_view MSG_LABELS_REQUIRED = "정확한 UI 문구 목록이 필요합니다.";
inline constexpr std::string_view MSG_NO_HUD_REGIONS = "준비된 HUD 판독 영역이 없습니다. 화면비 확인을 다시 눌러 주세요.";

using PixelSize = std::pair<std::int64_t, std::int64_t>;

// One recognised row: its text, its box in client fractions, its score.
struct TextBox {
    std::string text;
    NormalizedRegion region{};
    double score = 0;
};

// An observed rectangle bound to the frame that produced it. An observation,
// never an input target.
class ObservedTarget {
public:
    // MiniError for a bad region or size, a blank role, a bad time or a
    // generation that is not positive. Without a time: now on `clock`.
    ObservedTarget(const NormalizedRegion& region, PixelSize client_size, std::string role,
                   std::optional<double> observed_at = std::nullopt,
                   std::optional<std::int64_t> layout_generation = std::nullopt,
                   std::optional<int> footer_count = std::nullopt);

    const NormalizedRegion& region() const { return region_; }
    PixelSize client_size() const { return client_size_; }
    const std::string& role() const { return role_; }
    double observed_at() const { return observed_at_; }
    std::optional<std::int64_t> layout_generation() const { return layout_generation_; }
    std::optional<int> footer_count() const { return footer_count_; }

private:
    NormalizedRegion region_;
    PixelSize client_size_;
    std::string role_;
    double observed_at_ = 0;
    std::optional<std::int64_t> layout_generation_;
    std::optional<int> footer_count_;
};

// Whitespace removed, case-folded; punctuation and digits kept.
std::string label_key(std::string_view text);

// False for no size; true for a valid size that is not a fixed profile;
// MiniError MSG_BAD_SIZE for a size that is not two positive integers.
bool needs_adaptive(const std::optional<PixelSize>& size);
bool image_needs_adaptive(const GameFrame& frame);

struct FrameProvenance {
    double time = 0;
    std::optional<std::int64_t> generation;
};
FrameProvenance image_observation(const GameFrame& frame);

// Rows of one region at a scale; malformed engine output gives no rows.
std::vector<TextBox> read_rows(const RuleSnapshot& rules, FocusedOCR& reader, const GameFrame& frame, const NormalizedRegion& region,
                               double scale = 1.0);

// The one row whose label key is one of `labels`, inset a little; nothing
// when none or several match.
std::optional<ObservedTarget> exact_target(const RuleSnapshot& rules, FocusedOCR& reader, const GameFrame& frame,
                                           const std::vector<std::string>& labels, const NormalizedRegion& region,
                                           const std::string& role);

// Role ("exit", "retry", "other") -> observed box.
using ResultButtons = std::map<std::string, ObservedTarget>;
// `module`: "abyss", "vanguard", "dungeon", "deep" or "hunt".
std::optional<ResultButtons> result_buttons(const RuleSnapshot& rules, FocusedOCR& reader, const GameFrame& frame, std::string_view module,
                                            const std::optional<NormalizedRegion>& region = std::nullopt,
                                            bool owned_result = false,
                                            const std::optional<std::vector<Point>>& centres = std::nullopt);

struct HudRegions {
    NormalizedRegion menu{};
    NormalizedRegion map{};
    NormalizedRegion shortcuts{};
};
// The frame's `prepared_hud_regions`, when it carries a well-formed map.
std::optional<HudRegions> prepared_hud_regions(const GameFrame& frame);
bool field_ready(const RuleSnapshot& rules, FocusedOCR& reader, const GameFrame& frame, const std::optional<HudRegions>& regions = std::nullopt);

struct SignalRegions {
    NormalizedRegion footer{};
    NormalizedRegion clear{};
    NormalizedRegion loot{};
    NormalizedRegion match_title{};
    std::optional<NormalizedRegion> matching_footer;
};
// "matching", "clear_intro", "result", "entry", "loot_intro" or "unknown".
std::string dungeon_signal(const RuleSnapshot& rules, FocusedOCR& reader, const GameFrame& frame,
                           const std::optional<SignalRegions>& regions = std::nullopt);

// Padded boxes of the long-session popup's capsule, sorted; none proves nothing.
std::vector<NormalizedRegion> quit_regions(const RuleSnapshot& rules, const GameFrame& frame);

// The band "observation.adaptive_ui." + name (the frame's prepared geometry,
// else the rules; with a runtime, its prepared value).
NormalizedRegion observation_roi(const RuleSnapshot& rules, std::string_view name, const GameFrame* frame = nullptr,
                                 const RuleCoordinateRuntime* runtime = nullptr);

// The green capsules inside a region, as client fractions; kept with a frame
// that has a capture time.
std::vector<NormalizedRegion> green_capsules(const RuleSnapshot& rules, const GameFrame& frame, const NormalizedRegion& region);

// Validation shared with the focused reader.
PixelSize frame_size(const GameFrame& frame);
void require_region(const NormalizedRegion& region);

}  // namespace adaptive_ui
}  // namespace mini_torvek
