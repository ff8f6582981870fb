#include "mini_torvek/controller/status_board.hpp"

#include <nlohmann/json.hpp>

namespace mini_torvek {
using nlohmann::json;

StatusBoard::StatusBoard(std::string first, std::size_t capacity) : capacity_(capacity), text_(std::move(first)) {}

StatusBoard::~StatusBoard() = default;

std::string StatusBoard::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

void StatusBoard::show(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

void StatusBoard::set(std::string text, std::string at) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
    ring_.push_back({{"at", std::move(at)}, {"message", text_}});
    while (ring_.size() > capacity_) ring_.pop_front();
}

json StatusBoard::ring() const {
    std::lock_guard lock(mutex_);
    json out = json::array();
    for (const json& row : ring_) out.push_back(row);
    return out;
}

void StatusBoard::keep(const json& row) {
    std::lock_guard lock(mutex_);
    ring_.push_back(row);
    while (ring_.size() > capacity_) ring_.pop_front();
}

void StatusBoard::clear_ring() {
    std::lock_guard lock(mutex_);
    ring_.clear();
}

}  // namespace mini_torvek
