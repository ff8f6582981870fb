#include "torvek2/io/pending_capture.hpp"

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

struct PendingCapture::State {
    nlohmann::json meta;
    cv::Mat pixels;  // the hashing thread's own reference
    bool computing = false;  // a digest belongs to this capture and was not yet taken
    std::string digest;
    std::exception_ptr failure;
    std::jthread worker;  // last: joined before the members it writes go

    void join() {
        if (worker.joinable()) worker.join();
    }
};

PendingCapture::PendingCapture(nlohmann::json meta) : state_(std::make_unique<State>()) { state_->meta = std::move(meta); }

PendingCapture::PendingCapture(nlohmann::json meta, const cv::Mat& rgb) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.meta = std::move(meta);
    s.pixels = rgb;
    s.computing = true;
    try {
        s.worker = std::jthread([&s] {
            base::set_current_thread_name("capture-digest");
            try {
                s.digest = pixel_digest(s.pixels);
            } catch (...) {
                s.failure = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        s.digest = pixel_digest(s.pixels);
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
