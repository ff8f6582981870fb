#include "mini_torvek/observe/game_frame.hpp"

#include <atomic>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

namespace mini_torvek {
namespace {
std::atomic<std::uint64_t> next_serial{1};
}

GameFrame::GameFrame(const cv::Mat& rgb, const nlohmann::json& info)
    : image_(std::make_shared<const cv::Mat>(rgb)),
      info_(std::make_shared<const nlohmann::json>(info.is_object() ? info : nlohmann::json::object())),
      memo_(std::make_shared<FrameMemo>()),
      width_(rgb.cols),
      height_(rgb.rows),
      serial_(next_serial.fetch_add(1)) {}

}  // namespace mini_torvek
