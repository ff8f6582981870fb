#pragma once
// The status line and the ring of its recent lines, as the page shows them.
// Its own lock guards both and takes no other, so that any thread sets the
// line whatever it holds: a handler under the controller's lock, a job's
// worker, a reader, the operating queue's dispatcher. Nothing waits for the
// controller's lock to tell the page what happens.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

class StatusBoard {
public:
    // `first` is the line before anything happened; the ring keeps at most
    // `capacity` rows, the oldest dropping first.
    StatusBoard(std::string first, std::size_t capacity);
    ~StatusBoard();

    std::string text() const;
    // Sets the line without a ring row (the line the controller starts with).
    void show(std::string text);
    // Sets the line and appends {at, message} to the ring.
    void set(std::string text, std::string at);
    // The ring, oldest first.
    nlohmann::json ring() const;
    // Appends a row as it is (the display log's rows at construction).
    void keep(const nlohmann::json& row);
    // Forgets the ring's rows; the line stays.
    void clear_ring();

private:
    mutable std::mutex mutex_;
    const std::size_t capacity_;
    std::string text_;
    std::deque<nlohmann::json> ring_;
};

}  // namespace mini_torvek
