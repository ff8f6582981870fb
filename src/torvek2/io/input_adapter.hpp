#pragma once
// `WindowsInputAdapter`: the quest engine's only road to game input. One
// adapter belongs to one quest item's preparation session. It is bound to
// one occurrence of the game window, sends nothing until it was bound and
// then armed by an explicit user start, re-checks the window just before and
// during every input, records each input in the input ledger before any event
// goes out, and answers every call with an input receipt that keeps
// uncertainty: a receipt never claims a game effect. It also serves the
// snapshot assembly with window metadata (`preflight`), a guarded in-memory
// capture (`capture_image`) and the state of its input lease (`input_owner`).
//
// The input lease is one armed, not cancelled adapter, named by its current
// `input_epoch` (a version-4 UUID as 32 hexadecimal digits). Any stop ends
// the lease and renews the epoch, so a target bound under an old epoch is
// never sent. Once armed, the hook monitor stops the lease on F8 and on any
// keyboard or mouse event that is not the adapter's own.
//
// Threads and locks: `send` takes the process-wide input lock
// (mini_torvek::game_input_lock, waiting without limit) and then `lock_`.
// `focus_for_explicit_start`, `input_owner` and `recover_foreground` take
// `lock_`. `stop` takes only `dispatch_fence_` and never waits for a running
// send: the dispatch sees the stop at its next check or when its wait is cut
// short. `preflight`, `bind`, `arm` and the captures take no lock and belong
// to the session's worker thread.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/io/dispatch_proofs.hpp"
#include "torvek2/io/input_ledger.hpp"
#include "torvek2/io/live_io.hpp"
#include "torvek2/io/pending_capture.hpp"
#include "torvek2/io/windows_transport.hpp"

namespace cv {
class Mat;
}

namespace torvek2 {

// Runs `action` under the caller's own stop lock; may refuse by raising.
using ActivationGuard = std::function<void(const std::function<void()>& action)>;

inline constexpr const char* PREFLIGHT_HOTKEY = "F8 and external input stop monitoring starts only on explicit arm";
// A ledger row's reason while its input is reserved and no event went out
// yet, and once the first event is about to go out.
inline constexpr const char* DISPATCH_INTENT_PERSISTED = "dispatch_intent_persisted";
inline constexpr const char* DISPATCH_STARTED = "dispatch_started";

struct InputAdapterOptions {
    // Nothing given: a NativeWindowsTransport on the adapter's clock.
    std::shared_ptr<Transport> transport;
    bool dry_run = true;
    std::function<void(const std::string& reason)> interrupt_callback;
    base::Clock* clock = nullptr;  // the system clock when none is given
};

class WindowsInputAdapter {
public:
    // Opens the ledger (creating its table); makes no desktop call.
    WindowsInputAdapter(const std::filesystem::path& ledger_path, std::string expected_exe_path,
                        InputAdapterOptions options = {});
    ~WindowsInputAdapter();
    WindowsInputAdapter(const WindowsInputAdapter&) = delete;
    WindowsInputAdapter& operator=(const WindowsInputAdapter&) = delete;

    // Window metadata only: no focus change, hook, capture or input.
    nlohmann::json preflight();
    // std::invalid_argument "cannot_rebind_armed_input",
    // "target_executable_mismatch" or "process_creation_identity_required".
    void bind(const WindowSnapshot& window);
    nlohmann::json focus_for_explicit_start(bool explicit_user_start, const ActivationGuard& guard = {});
    // Raises the refusal (std::invalid_argument for the argument refusals,
    // std::runtime_error for guard and lease failures).
    void arm(bool explicit_user_start, const ActivationGuard& guard = {});
    InputLease input_owner(const std::string& character_id, const std::string& session_id);
    nlohmann::json recover_foreground(base::Seconds idle);
    // The window guard: the fresh window record, or raises its reason.
    WindowSnapshot guard(bool require_monitor = true, bool require_foreground = true);
    // Never raises for refusals or dispatch errors; a database failure while
    // the operation id is looked up raises. A plain click's `click_guard`
    // runs before its ledger row is reserved and again just before its first
    // event goes out.
    nlohmann::json send(const InputCommand& command, const std::string& operation_id,
                        const SceneReader& pointer_reader = {}, const SceneReader& escape_reader = {},
                        const ClickGuard& click_guard = {});
    void stop(const std::string& reason = "user_stop");
    void close();

    // The client's pixels as an RGB image and the capture metadata.
    nlohmann::json capture_image(cv::Mat* image);
    // The same capture with its pixel digest still computing on a thread of
    // its own: a refused capture raises here, before any thread starts.
    PendingCapture begin_capture_image(cv::Mat* image);
    // The same capture saved to `destination` (parent folders created; PNG
    // or BMP after the extension): the metadata plus `path`, `pixel_sha256`,
    // the file's own `sha256` and `storage` "explicit-diagnostic-file".
    nlohmann::json capture(const std::filesystem::path& destination);

    std::string input_epoch() const;
    std::string stop_reason() const;
    bool armed() const { return armed_; }
    bool dry_run() const { return dry_run_; }
    // The bound window, if any; the worker thread's, like `bind`.
    std::optional<WindowSnapshot> bound_window() const { return bound_; }
    std::string last_input_operation_id() const;
    const InputLedger& ledger() const { return ledger_; }
    // Whether the ledger proves that nothing of `operation_id` reached the
    // game: no row, a row reserved by a process that ended before the first
    // event, or one stopped before dispatch.
    bool never_dispatched(const std::string& operation_id) const;
    // For the official stop, which records its intent in the same ledger and
    // runs under the adapter's send lock, deciding its process creation under
    // the dispatch fence a stop also takes.
    InputLedger& ledger() { return ledger_; }
    std::recursive_mutex& send_lock() { return lock_; }
    std::recursive_mutex& dispatch_fence() { return dispatch_fence_; }
    bool stopped() const { return cancelled(); }
    base::Clock& clock() const { return clock_; }
    Transport& transport() { return *transport_; }

private:
    [[noreturn]] void raise_stop_reason() const;
    // The guarded capture into `rgb` (continuous rows): its record without `sha256`.
    nlohmann::json capture_pixels(cv::Mat& rgb);
    bool cancelled() const;
    void renew_epoch();
    void interrupt(const std::string& reason);
    void activation_reset(const ActivationGuard& guard);
    void wait(base::Duration d);
    ProofContext proof_context() const;
    void dispatch_check(const InputCommand& command, const std::optional<DesktopPoint>& point,
                        const SceneReader& pointer_reader, const SceneReader& escape_reader);
    nlohmann::json send_locked(const InputCommand& command, const std::string& operation_id,
                               const SceneReader& pointer_reader, const SceneReader& escape_reader, const ClickGuard& click_guard);
    // The desktop point of a command's client pixel: inside the client and
    // owned by the window, and for any kind but a click every point of the
    // gesture inside its source safe rectangle and owned too, the kind's own
    // bounds checked. Raises its reason otherwise.
    DesktopPoint client_point(const InputCommand& command, const WindowSnapshot& window);

    const std::string expected_exe_path_;
    base::Clock& clock_;
    std::shared_ptr<Transport> transport_;
    InputLedger ledger_;
    const bool dry_run_;
    const std::function<void(const std::string&)> interrupt_callback_;
    // The client's latest frame hashed: a capture of the same pixels is not hashed again.
    const std::shared_ptr<FrameDigests> frame_digests_ = std::make_shared<FrameDigests>();

    // Held by send (inside the process-wide input lock), the explicit-start
    // focus, input_owner and recover_foreground. Re-entered when the
    // chat confirmation's send runs while its caller already holds it.
    std::recursive_mutex lock_;
    // Held by stop (and by the official stop around its process creation).
    // Re-entered when an interruption inside a stop path stops again.
    std::recursive_mutex dispatch_fence_;
    // Guards the lease state below; never held while calling out.
    mutable std::mutex state_mutex_;
    std::string epoch_;
    std::string stop_reason_ = "not_armed";
    std::stop_source cancel_;  // requested: the adapter is cancelled
    std::atomic<bool> armed_{false};
    std::optional<WindowSnapshot> bound_;
    bool focus_attempted_ = false;
    std::string last_input_operation_id_;
    base::MonoTime foreground_retry_at_{};
};

}  // namespace torvek2
