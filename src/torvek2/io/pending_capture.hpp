#pragma once
// `PendingCapture`: one guarded capture whose pixel digest may still be
// computing on a thread of its own, so the caller can read the pixels (the
// HUD matching) meanwhile instead of waiting for 6 MB of SHA-256 first.
// The metadata is the capture record without `sha256` until the digest is
// waited for; the record then equals the one `capture_image` answers.
//
// Threads: the owner's thread calls everything; the hashing thread only
// reads its own reference to the pixels, which nobody writes while it runs
// (captured pixels are never changed in place). The destructor waits for
// the hashing thread, so it never outlives the capture.
//
// `FrameDigests` keeps the latest frame hashed with its digest, so that a
// capture whose pixels are that frame's (a screen that did not change from
// one capture to the next) is compared with it, not hashed again.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace cv {
class Mat;
}

namespace torvek2 {

// The digest of an RGB capture as capture records name it
// ("image-mode-size-raw-pixels-v1"): SHA-256 of the canonical
// {"mode":"RGB","size":[w,h]}, one zero byte and the continuous pixel rows.
std::string pixel_digest(const cv::Mat& rgb);

// The digests of one capture source's frames. Holds a reference to the
// latest frame hashed (captured pixels are never changed in place).
// Threads: any thread; the kept frame is guarded by its own lock, never held
// while hashing or comparing.
class FrameDigests {
public:
    FrameDigests();
    ~FrameDigests();
    FrameDigests(const FrameDigests&) = delete;
    FrameDigests& operator=(const FrameDigests&) = delete;

    // pixel_digest(rgb): the kept one when rgb holds the kept frame's size,
    // type and bytes, else computed and kept with rgb.
    std::string digest(const cv::Mat& rgb);

private:
    std::mutex mutex_;
    std::unique_ptr<cv::Mat> pixels_;
    std::string digest_;
};

class PendingCapture {
public:
    // A capture whose record is already whole.
    explicit PendingCapture(nlohmann::json meta);
    // Starts hashing `rgb` (continuous rows) on a thread of its own; when no
    // thread can be started the digest is computed here.
    PendingCapture(nlohmann::json meta, const cv::Mat& rgb);
    // The same, the digest taken from `digests` (and kept there).
    PendingCapture(nlohmann::json meta, const cv::Mat& rgb, std::shared_ptr<FrameDigests> digests);
    ~PendingCapture();
    PendingCapture(PendingCapture&&) noexcept;
    PendingCapture& operator=(PendingCapture&&) = delete;

    // The record, without `sha256` while its digest is computing here.
    const nlohmann::json& meta() const;
    // Waits for the digest computed here: the digest, or nothing when the
    // record was whole from the start or the digest was already taken.
    // Raises what hashing raised.
    std::optional<std::string> wait_digest();
    // The whole record (waits for the digest).
    nlohmann::json finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace torvek2
