#pragma once
// The Abyss party wipe as the revive screen shows it: the role of each
// revive caption, the footer's button bodies found by colour, the exit
// glyph on the HUD's dungeon-exit button, and the classification of one
// frame's evidence (the header message and the footer buttons read
// together). The death of the player's own character alone is no wipe: the
// party may still revive it.
//
// The service side (observing a wipe in the waits, the exit drive, the
// outside test and the encounter reset) lives on `DungeonAutomation`,
// defined in abyss_wipe.cpp.
//
// The detection policy file is read on every use, never cached.
//
// Pure functions; any thread.

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {
class GameFrame;
class PreparedRecord;
}  // namespace mini_torvek

namespace mini_torvek::dungeon {

inline constexpr std::string_view WIPE_DETECTION_FILE = "abyss-wipe-detection.json";
inline constexpr std::string_view MSG_WIPE_DETECTION = "어비스 전멸 판정 규칙 파일 오류: ";
inline constexpr std::string_view MSG_WIPE_ABYSS_ONLY = "전체 전멸 퇴장 복구는 어비스에만 적용합니다.";
inline constexpr std::string_view MSG_WIPE_NONE_PENDING = "확인된 어비스 전체 전멸 화면이 없습니다.";
inline constexpr std::string_view MSG_WIPE_SEEN = "어비스 전체 전멸 확인 · 완료 횟수 유지 · 던전 퇴장 후 처음부터 재입장";
inline constexpr std::string_view MSG_WIPE_OUTSIDE = "어비스 완전 퇴장 확인 · 성공 횟수 유지 · 같은 조건의 최초 입장 경로 재시작";
inline constexpr std::string_view MSG_WIPE_PROGRESS = "어비스 전멸 퇴장 진행 · 현재 확인창/외부 전환 관찰 · 부활·완료 집계 없음";
inline constexpr std::string_view MSG_WIPE_NO_ROLE = "준비된 어비스 전멸 화면 좌표가 없습니다: ";

// The colour tests of the revive footer's button bodies (channel values
// 0-255, compared as signed numbers).
struct WipeFooterPolicy {
    double green_min = 0;
    double green_red_ratio = 0;
    double green_blue_ratio = 0;
    double gold_red_min = 0;
    double gold_green_min = 0;
    double gold_red_blue_ratio = 0;
    double gold_green_blue_ratio = 0;
    double minimum_fill = 0;
};

// "ui-rules/abyss-wipe-detection.json".
struct WipeDetection {
    std::vector<std::string> exit_glyph_mask;  // equal-length rows, '#' a glyph cell
    double white_min = 0;
    double white_spread = 0;
    int shift_pixels = 0;
    double minimum_recall = 0;
    double minimum_precision = 0;
    WipeFooterPolicy footer;
};

// Checks every key; MiniError (MSG_WIPE_DETECTION + what) on a missing,
// unreadable or malformed file.
WipeDetection wipe_detection_from(const nlohmann::json& document);
WipeDetection load_wipe_detection(const std::filesystem::path& resources);

// "here" (revive on the spot), "help" (stop asking for help), "checkpoint"
// (revive at the goddess statue or the campfire), "guide" (growth guide),
// or nothing for any other caption.
std::optional<std::string> wipe_caption_role(std::string_view caption);

// What one frame of the revive screen shows: the party wiped, the player
// still alive with the personal controls, or nothing provable.
enum class WipeState { unknown, wipe, alive };
// The written form ("unknown", "wipe", "alive").
std::string_view wipe_state_text(WipeState state);

// The verdict for the header text `upper` and the footer captions in
// reading order; `complete` says every footer body was seen whole. A
// missing word never proves absence.
WipeState classify_wipe(std::string_view upper, const std::vector<std::string>& captions, bool complete);

// The footer's button bodies on a frame: client-normalised left, top,
// right, bottom in reading order, and whether none touched the crop edge.
// They are OCR regions only, never input coordinates.
struct FooterBodies {
    std::vector<std::array<double, 4>> boxes;
    bool complete = true;
};
// `footer`: the prepared footer record (its `normalized_roi` and the
// metadata `source_scale` and `button_height_ui`); `overrides`: the rows of
// the rules' OCR region overrides.
FooterBodies footer_bodies(const GameFrame& frame, const PreparedRecord& footer, const WipeFooterPolicy& policy,
                           const nlohmann::json& overrides);

// Whether the exit glyph shows inside the prepared exit button's crop.
// Its absence proves nothing: the game hides the button in cutscenes and
// dialogue too.
bool exit_icon_visible(const GameFrame& frame, const PreparedRecord& exit_icon, const WipeDetection& detection,
                       const nlohmann::json& overrides);

// One frame's wipe evidence.
struct WipeEvidence {
    WipeState state = WipeState::unknown;
    std::string upper;  // the normalised header text
    std::vector<std::string> captions;
    bool complete = false;
    std::vector<std::array<double, 4>> boxes;
};

// The roles of the evidence's captions in reading order.
std::vector<std::string> wipe_roles(const std::vector<std::string>& captions);
// The header's own message.
bool wipe_title(std::string_view upper);

}  // namespace mini_torvek::dungeon
