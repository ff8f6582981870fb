#include "mini_torvek/observe/focused_ocr.hpp"

#include <cerrno>
#include <cmath>
#include <system_error>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "base/utf8.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/layout/route_geometry.hpp"
#include "mini_torvek/store/text.hpp"

namespace mini_torvek {
namespace {

constexpr const char* MSG_MODELS_DAMAGED = "미니 OCR 모델이 없거나 손상되었습니다.";

// A failure worth trying again: an operating-system error other than a
// missing file, or an inference error that is not about the model or input.
bool transient(const std::exception& e) {
    if (const auto* ort = dynamic_cast<const OcrRuntimeError*>(&e)) {
        switch (ort->code()) {
            case OCR_STATUS_INVALID_ARGUMENT:
            case OCR_STATUS_INVALID_GRAPH:
            case OCR_STATUS_INVALID_PROTOBUF:
            case OCR_STATUS_NO_SUCHFILE:
            case OCR_STATUS_NOT_IMPLEMENTED: return false;
            default: return true;
        }
    }
    if (const auto* os = dynamic_cast<const std::system_error*>(&e)) {
        return os->code() != std::errc::no_such_file_or_directory;
    }
    return false;
}

double number_or(const nlohmann::json& info, const char* key, double fallback) {
    const auto it = info.find(key);
    return it != info.end() && it->is_number() ? it->get<double>() : fallback;
}

}  // namespace

std::string normalized(std::string_view value) {
    std::string kept;
    for (const char32_t c : base::utf8_to_utf32(value)) {
        const bool keep = (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') ||
                          (c >= 0xAC00 && c <= 0xD7A3);
        if (keep) base::append_utf8(kept, c);
    }
    return casefold(kept);
}

bool result_touch_prompt(std::string_view value) {
    const std::string t = normalized(value);
    if (t == "화면을터치") return true;
    // Stems: "면을터치", or "화면" + ("" | "을터" | "을" | "터") + "치"; each must be
    // followed at once by "해주세".
    static const std::string stems[] = {"면을터치", "화면치", "화면을터치", "화면을치", "화면터치"};
    for (const std::string& stem : stems) {
        const std::string with_tail = stem + "해주세";
        if (t.find(with_tail) != std::string::npos) return true;
    }
    return false;
}

std::unique_ptr<FocusedOCR> FocusedOCR::create(base::Clock& clock) {
    const auto folder = default_ocr_model_folder();
    if (!ocr_models_intact(folder)) throw std::runtime_error(MSG_MODELS_DAMAGED);
    return std::make_unique<FocusedOCR>(std::make_shared<MiniOcrEngine>(folder), clock);
}

FocusedOCR::FocusedOCR(std::shared_ptr<OcrEngine> engine, base::Clock& clock)
    : engine_(std::move(engine)), clock_(clock) {}

FocusedOCR& FocusedOCR::bind_observation(std::function<void()> check, std::function<void(const std::string&)> status) {
    check_ = std::move(check);
    status_ = std::move(status);
    return *this;
}

OcrResultPtr FocusedOCR::guarded_inference(const cv::Mat& bgr) {
    bool announced = false;
    std::optional<base::MonoTime> failing_since;
    while (true) {
        if (check_) check_();
        try {
            return (*engine_)(bgr);
        } catch (const std::exception& e) {
            if (!transient(e)) throw;
            if (!check_) throw ObservationUnavailable(MSG_OCR_RETRY);
            // An engine that fails on every run would hold an unattended job
            // forever: after two minutes of consecutive failures the job stops
            // and asks for attention.
            const auto now = clock_.monotonic_now();
            if (!failing_since) failing_since = now;
            if (now - *failing_since >= std::chrono::duration<double>(OCR_RETRY_LIMIT_SECONDS)) {
                throw MiniError(std::string(MSG_OCR_GAVE_UP) + e.what());
            }
            if (!announced) {
                announced = true;
                if (status_) status_(MSG_OCR_RETRY);
            }
            for (int i = 0; i < 5; ++i) {
                check_();
                clock_.sleep_for(std::chrono::milliseconds(100));
            }
        }
    }
}

OcrResultPtr FocusedOCR::read(const GameFrame& frame, const std::array<double, 4>& region, double scale) {
    const auto& info = frame.info();
    const Epoch epoch{frame.width(), frame.height(), number_or(info, "game_frame_captured_at", -1),
                      static_cast<std::int64_t>(number_or(info, "game_layout_generation", -1))};
    if (frame_serial_ != frame.serial() || epoch_ != epoch) {
        frame_serial_ = frame.serial();
        epoch_ = epoch;
        results_.clear();
    }
    const PixelBounds b = crop_bounds(region, ClientSize{static_cast<double>(frame.width()), static_cast<double>(frame.height())});
    const CropKey key{b.left, b.top, b.right, b.bottom, scale};
    if (const auto hit = results_.find(key); hit != results_.end()) return hit->second;

    cv::Mat crop = frame.image()(cv::Rect(static_cast<int>(b.left), static_cast<int>(b.top),
                                          static_cast<int>(b.right - b.left), static_cast<int>(b.bottom - b.top)));
    if (scale != 1.0) {
        cv::Mat larger;
        cv::resize(crop, larger,
                   cv::Size(static_cast<int>(std::lround(crop.cols * scale)), static_cast<int>(std::lround(crop.rows * scale))),
                   0, 0, cv::INTER_LANCZOS4);
        crop = larger;
    }
    cv::Mat bgr;
    cv::cvtColor(crop, bgr, cv::COLOR_RGB2BGR);
    OcrResultPtr result = guarded_inference(bgr);
    results_.emplace(key, result);
    return result;
}

std::string FocusedOCR::text(const GameFrame& frame, const std::array<double, 4>& region, double scale) {
    const OcrResultPtr result = read(frame, region, scale);
    std::string out;
    for (const std::string& row : result->txts) {
        if (!out.empty()) out += ' ';
        out += row;
    }
    return out;
}

}  // namespace mini_torvek
