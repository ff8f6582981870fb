#pragma once
// The one text reader of the automation: it reads text only inside regions
// its caller names, always in one captured frame, shares engine results
// within that frame, and retries transient engine failures while the owning
// job lets it (a bound check), announcing the wait once per inference.
//
// It carries the fixed-profile checkpoint readers of the dungeon loop
// (frame class, result buttons, HUD readiness, blockers over a result, the
// Abyss start screen); every one of them hands a frame that needs
// current-frame observation (any non-legacy capture) to adaptive_ui.
//
// Also the caption key `normalized` (ASCII digits and letters and Hangul
// syllables, case-folded) and the result screen's touch-prompt recogniser.
//
// Threads: a reader belongs to one owner thread; its cache is unguarded.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <vector>

#include "base/clock.hpp"
#include "mini_torvek/coords/calculated_target.hpp"
#include "mini_torvek/observe/adaptive_ui.hpp"
#include "mini_torvek/observe/game_frame.hpp"
#include "mini_torvek/observe/ocr_runtime.hpp"

namespace mini_torvek {

class RuleSnapshot;

class RuleCoordinateRuntime;

inline constexpr std::string_view MSG_OCR_RETRY = "OCR 실행 결과를 읽지 못했습니다. 같은 영역을 다시 확인합니다.";
inline constexpr std::string_view MSG_OCR_GAVE_UP = "OCR 실행이 계속 실패해 작업을 멈춥니다: ";
// Consecutive transient failures of one inference are retried this long.
inline constexpr double OCR_RETRY_LIMIT_SECONDS = 120.0;

// Caption comparison key.
std::string normalized(std::string_view value);
// The authored footer band's "touch the screen" prompt, tolerant of letters
// lost against the character's clothing.
bool result_touch_prompt(std::string_view value);

// How the last result footer was read, for status lines.
struct ResultDiagnostics {
    int capsules = 0;
    std::string basis;
    std::vector<std::string> captions;
};

class FocusedOCR {
public:
    // Checks the shipped model folder against its manifest (std::runtime_error
    // "미니 OCR 모델이 없거나 손상되었습니다." otherwise) and builds the engine.
    static std::unique_ptr<FocusedOCR> create(base::Clock& clock = base::system_clock());
    static std::unique_ptr<FocusedOCR> create(const std::filesystem::path& model_folder,
                                              base::Clock& clock = base::system_clock());
    // A reader over a given engine (tests pass a fake).
    explicit FocusedOCR(std::shared_ptr<OcrEngine> engine, base::Clock& clock = base::system_clock());

    OcrEngine& engine() { return *engine_; }

    // `check` raises when the owning job must stop; `status` takes one line.
    FocusedOCR& bind_observation(std::function<void()> check, std::function<void(const std::string&)> status = {});

    // The engine result for one region (normalised) of one frame at a scale.
    OcrResultPtr read(const RuleSnapshot& rules, const GameFrame& frame, const std::array<double, 4>& region, double scale = 1.0);
    // The row texts of `read` joined by single blanks.
    std::string text(const RuleSnapshot& rules, const GameFrame& frame, const std::array<double, 4>& region, double scale = 1.0);

    // One engine run under the retry rules (the read cache is not involved).
    OcrResultPtr guarded_inference(const cv::Mat& bgr, const OcrCropOrigin& origin = {});

    // "matching", "clear_intro", "result", "entry", "loot_intro" or "unknown".
    std::string dungeon_signal(const RuleSnapshot& rules, const GameFrame& frame);
    // Named bands: "footer", "center", "top", optionally "match_title".
    using NamedRegions = std::map<std::string, NormalizedRegion>;
    // "hud", "entry", "revive", "quit", "confirmation", "matching", "result",
    // or nothing (which never proves that nothing blocks).
    std::optional<std::string> result_reveal_blocker(const RuleSnapshot& rules, const GameFrame& frame, const NamedRegions& regions = {});
    bool field_ready(const RuleSnapshot& rules, const GameFrame& frame);
    // Role -> observed slot or capsule; identifies roles and their count only.
    std::optional<adaptive_ui::ResultButtons> result_buttons(const RuleSnapshot& rules, const GameFrame& frame, std::string_view module);
    // "list", "field" or "unknown".
    std::string abyss_start_screen(const RuleSnapshot& rules, const GameFrame& frame);

    // Diagnostics of the last readings, overwritten by each.
    std::string last_dungeon_footer;
    std::map<std::string, bool> last_hud_markers;
    ResultDiagnostics last_result_diagnostics;

private:
    using Epoch = std::tuple<int, int, double, std::int64_t>;  // size, capture time, layout generation
    using CropKey = std::tuple<std::int64_t, std::int64_t, std::int64_t, std::int64_t, double>;

    std::shared_ptr<OcrEngine> engine_;
    base::Clock& clock_;
    std::function<void()> check_;
    std::function<void(const std::string&)> status_;
    // The one frame whose results are kept, by its serial.
    std::optional<std::uint64_t> frame_serial_;
    Epoch epoch_{};
    std::map<CropKey, OcrResultPtr> results_;
};

// The result bands for a size (else the frame's, else 16:9): footer, clear
// banner, then every loot heading band.
std::vector<NormalizedRegion> result_text_regions(const RuleSnapshot& rules, const std::optional<adaptive_ui::PixelSize>& size = std::nullopt,
                                                  const GameFrame* frame = nullptr);
// Home / End / ESC key captions standing in a row, each once, inked.
bool shortcut_row_ready(const RuleSnapshot& rules, const GameFrame& frame, const std::vector<adaptive_ui::TextBox>& rows,
                        const std::optional<NormalizedRegion>& bounds = std::nullopt);
// The shortcut band read at scale 1, then 3, outside the read cache.
bool hud_shortcuts(const RuleSnapshot& rules, FocusedOCR& reader, const GameFrame* frame);
// The reason a notice text gives for blocking a result touch, if any.
std::optional<std::string> notice_reason(std::string_view raw);

namespace focused_ocr {
// The region "observation.focused_ocr." + name (the frame's prepared
// geometry, else the rules; with a runtime, its prepared value).
NormalizedRegion observation_roi(const RuleSnapshot& rules, std::string_view name, const GameFrame* frame = nullptr,
                                 const RuleCoordinateRuntime* runtime = nullptr);
}  // namespace focused_ocr

}  // namespace mini_torvek
