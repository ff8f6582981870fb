#pragma once
// The one text reader of the automation: it reads text only inside regions
// its caller names, always in one captured frame, shares engine results
// within that frame, and retries transient engine failures while the owning
// job lets it (a bound check), announcing the wait once per inference.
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

#include "base/clock.hpp"
#include "mini_torvek/observe/game_frame.hpp"
#include "mini_torvek/observe/ocr_runtime.hpp"

namespace mini_torvek {

inline constexpr const char* MSG_OCR_RETRY = "OCR 실행 결과를 읽지 못했습니다. 같은 영역을 다시 확인합니다.";
inline constexpr const char* MSG_OCR_GAVE_UP = "OCR 실행이 계속 실패해 작업을 멈춥니다: ";
// Consecutive transient failures of one inference are retried this long.
inline constexpr double OCR_RETRY_LIMIT_SECONDS = 120.0;

// Caption comparison key.
std::string normalized(std::string_view value);
// The authored footer band's "touch the screen" prompt, tolerant of letters
// lost against the character's clothing.
bool result_touch_prompt(std::string_view value);

class FocusedOCR {
public:
    // Checks the shipped model folder against its manifest (std::runtime_error
    // "미니 OCR 모델이 없거나 손상되었습니다." otherwise) and builds the engine.
    static std::unique_ptr<FocusedOCR> create(base::Clock& clock = base::system_clock());
    // A reader over a given engine (tests pass a fake).
    explicit FocusedOCR(std::shared_ptr<OcrEngine> engine, base::Clock& clock = base::system_clock());

    OcrEngine& engine() { return *engine_; }

    // `check` raises when the owning job must stop; `status` takes one line.
    FocusedOCR& bind_observation(std::function<void()> check, std::function<void(const std::string&)> status = {});

    // The engine result for one region (normalised) of one frame at a scale.
    OcrResultPtr read(const GameFrame& frame, const std::array<double, 4>& region, double scale = 1.0);
    // The row texts of `read` joined by single blanks.
    std::string text(const GameFrame& frame, const std::array<double, 4>& region, double scale = 1.0);

    // One engine run under the retry rules (the read cache is not involved).
    OcrResultPtr guarded_inference(const cv::Mat& bgr);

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

}  // namespace mini_torvek
