#include "torvek2/records/latest_frame.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "torvek2/records/records.hpp"

namespace torvek2 {

std::optional<LatestFrame> LatestFrame::of(nlohmann::json frame) {
    if (!frame.is_object()) return std::nullopt;
    LatestFrame latest;
    latest.window_signature = value_of(frame, "window_signature");
    latest.frame_id = value_of(frame, "frame_id");
    latest.input_epoch = value_of(value_of(frame, "input_owner"), "epoch");
    latest.pid = value_of(frame, "pid");
    latest.window_pid = value_of(value_of(frame, "window"), "pid");
    latest.process_started_at = value_of(frame, "process_started_at");
    latest.record = std::move(frame);
    return latest;
}

}  // namespace torvek2
