#include "torvek2/io/pending_capture.hpp"

#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/digest.hpp"
#include "base/thread_name.hpp"
#include "torvek2/io/live_io.hpp"

namespace torvek2 {

std::string pixel_digest(const cv::Mat& rgb) {
    base::Sha256 hash;
    hash.update(canonical(nlohmann::json{{"mode", "RGB"}, {"size", {rgb.cols, rgb.rows}}}));
    hash.update(std::string_view("\0", 1));
    hash.update(std::string_view(reinterpret_cast<const char*>(rgb.data), rgb.total() * rgb.elemSize()));
    return hash.finish_hex();
}

namespace {

// Whether `a` and `b` are images of one size and type with the same bytes.
bool same_pixels(const cv::Mat& a, const cv::Mat& b) {
    if (a.rows != b.rows || a.cols != b.cols || a.type() != b.type() || !a.isContinuous() || !b.isContinuous()) return false;
    if (a.data == b.data) return true;
    return std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

}  // namespace

FrameDigests::FrameDigests() = default;
FrameDigests::~FrameDigests() = default;

std::string FrameDigests::digest(const cv::Mat& rgb) {
    cv::Mat kept;
    std::string kept_digest;
    {
        std::lock_guard lock(mutex_);
        if (pixels_) {
            kept = *pixels_;
            kept_digest = digest_;
        }
    }
    if (!kept.empty() && same_pixels(kept, rgb)) return kept_digest;
    std::string computed = pixel_digest(rgb);
    if (rgb.isContinuous()) {
        std::lock_guard lock(mutex_);
        pixels_ = std::make_unique<cv::Mat>(rgb);
        digest_ = computed;
    }
    return computed;
}

struct PendingCapture::State {
    nlohmann::json meta;
    cv::Mat pixels;  // the hashing thread's own reference
    std::shared_ptr<FrameDigests> digests;  // where the digest comes from, if anywhere
    bool computing = false;  // a digest belongs to this capture and was not yet taken
    std::string digest;
    std::exception_ptr failure;
    std::jthread worker;  // last: joined before the members it writes go

    void join() {
        if (worker.joinable()) worker.join();
    }
};

PendingCapture::PendingCapture(nlohmann::json meta) : state_(std::make_unique<State>()) { state_->meta = std::move(meta); }

PendingCapture::PendingCapture(nlohmann::json meta, const cv::Mat& rgb) : PendingCapture(std::move(meta), rgb, nullptr) {}

PendingCapture::PendingCapture(nlohmann::json meta, const cv::Mat& rgb, std::shared_ptr<FrameDigests> digests)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.meta = std::move(meta);
    s.pixels = rgb;
    s.digests = std::move(digests);
    s.computing = true;
    const auto hash = [&s] { return s.digests ? s.digests->digest(s.pixels) : pixel_digest(s.pixels); };
    try {
        s.worker = std::jthread([&s, hash] {
            base::set_current_thread_name("capture-digest");
            try {
                s.digest = hash();
            } catch (...) {
                s.failure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        s.digest = hash();
    }
}

PendingCapture::~PendingCapture() {
    if (state_) state_->join();
}

PendingCapture::PendingCapture(PendingCapture&&) noexcept = default;

const nlohmann::json& PendingCapture::meta() const { return state_->meta; }

std::optional<std::string> PendingCapture::wait_digest() {
    State& s = *state_;
    s.join();
    s.pixels.release();
    if (!s.computing) return std::nullopt;
    s.computing = false;
    if (s.failure) std::rethrow_exception(std::exchange(s.failure, nullptr));
    return std::move(s.digest);
}

nlohmann::json PendingCapture::finish() {
    if (auto digest = wait_digest()) state_->meta["sha256"] = std::move(*digest);
    return std::move(state_->meta);
}

}  // namespace torvek2
