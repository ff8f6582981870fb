#pragma once
// The synthetic executor's tape port. An authored input tape (a batch of the
// catalog's action paths) is turned into recorded input rows through a
// prepared-coordinate store exactly as live input would be prepared: points
// are published as one batch under a signature of the viewport, UI scale,
// batch and catalog, and every click resolves its reference against the
// recording window's signature just before it is recorded. Nothing here can
// reach a window, the game tool or the input layer: the window and the input
// service only record, every row says "recording-only" and `sent_to_game`
// false, and no delay is slept.
//
// Threads: one (the executor's).

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/coords/coordinate_store.hpp"
#include "torvek2/dev/catalog.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

inline constexpr std::string_view MSG_INVALID_VIEWPORT = "Invalid viewport";
inline constexpr std::string_view MSG_TAPE_ASPECT =
    "Full tape has no confirmed source-parent binding for this aspect/UI scale";
inline constexpr std::string_view MSG_DYNAMIC_BINDING = "Dynamic binding required; no static substitute";
inline constexpr std::string_view MSG_UNKNOWN_SPACE = "Unknown coordinate space";
inline constexpr std::string_view MSG_OUTSIDE_CLIENT = "Coordinate outside client";
inline constexpr std::string_view MSG_TAPE_NOT_CONNECTED = "Tape input not connected";
inline constexpr std::string_view MSG_UNCONNECTED_INPUT = "Unconnected input kind";
inline constexpr std::string_view MSG_UNKNOWN_TAPE = "Unknown tape batch: ";

inline constexpr std::string_view TAPE_PROFILE = "pc70_wide";
inline constexpr std::string_view TAPE_SPACE = "client_content";

// No geometry can be given for this tape: nothing was recorded.
class GeometryUnavailable : public RefusalAs<std::invalid_argument> {
public:
    using RefusalAs::RefusalAs;
};

// One prepared point in client pixels, as the store keeps it.
struct Coordinate : mini_torvek::CoordinateRecord {
    Coordinate(double x, double y, std::string source, std::string status)
        : x(x), y(y), source(std::move(source)), status(std::move(status)) {}
    double x;
    double y;
    std::string source;
    std::string status;
};

// A stand-in game window that only carries the signature its coordinates
// were prepared for.
class RecordingGameWindow {
public:
    explicit RecordingGameWindow(mini_torvek::CoordinateSignature signature) : signature_(std::move(signature)) {}
    const mini_torvek::CoordinateSignature& signature() const { return signature_; }

private:
    mini_torvek::CoordinateSignature signature_;
};

// The quest engine's recording input service (not the application's per-job
// service): resolves a click's reference in the store against the window's
// signature and records the point, or records a key. Accepts only "click"
// and "key".
class AutomationService {
public:
    AutomationService(mini_torvek::CoordinateStore& store, const RecordingGameWindow& window)
        : store_(store), window_(window) {}

    // A recorded row {kind, payload, delay_before_seconds, transport, sent_to_game}.
    // `target` is a CoordinateRef for a click and ignored for a key.
    nlohmann::json record(std::string_view kind, const mini_torvek::CoordinateRef* target, std::string_view key,
                          double delay_before_seconds);

private:
    mini_torvek::CoordinateStore& store_;
    const RecordingGameWindow& window_;
};

class FeaturePort {
public:
    explicit FeaturePort(Catalog catalog) : catalog_(std::move(catalog)) {}

    // The recorded rows of one batch at this viewport and UI scale.
    // GeometryUnavailable (after emptying the store) for a viewport that is
    // not 16:9 at 70 %, a click without a control or with a control of
    // another profile or space or a point not inside the client, or a step
    // of another kind.
    nlohmann::json run_tape(std::string_view batch_id, std::int64_t width = 1920, std::int64_t height = 1080,
                            std::int64_t ui_percent = 70);

    mini_torvek::CoordinateStore& store() { return store_; }

private:
    Catalog catalog_;
    mini_torvek::CoordinateStore store_;
};

}  // namespace torvek2
