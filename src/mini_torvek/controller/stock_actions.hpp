#pragma once
// The page's item stock, quick-gathering list, music lists and music-queue
// edits as one object of the page controller. The stock view reuses the
// acquisition collector's validated once-a-second read (published by the
// tracker) and reads the game itself only on an explicit refresh; the quick
// and music lists are short reads that keep the controller busy while the
// tool answers, so no job starts between.
//
// Threads: any request thread. The stock as last shown and the names of the
// last quick list are under this object's own lock, which takes no other;
// a music-queue edit holds the controller's lock around its gate and the
// edit, so that no job starts between.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/controller/action_rows.hpp"

namespace base {
class Clock;
}

namespace mini_torvek {

class AcquisitionTracker;
class Connector;
class ControllerGate;
class MusicQueue;
class Store;

class StockActions {
public:
    // What the lists read of the controller they belong to.
    struct Links {
        ControllerGate& gate;
        Store& store;
        Connector& connector;
        AcquisitionTracker& tracker;
        base::Clock& clock;
        // Runs `work` as a blocking read, the controller busy meanwhile.
        std::function<nlohmann::json(const std::function<nlohmann::json()>& work)> read;
    };

    // The music queue is the saved one, opened (its stale entries
    // interrupted) with the other saved queues.
    StockActions(Links links, std::unique_ptr<MusicQueue> music_queue);
    ~StockActions();

    // The rows of the lists' actions.
    static const ActionTableOf<StockActions>& table();

    // The stock as the page shows it: the tracker's newest published read
    // adopted first, then the age and staleness against now; `include_rows`
    // adds the item rows.
    nlohmann::json inventory_state(bool include_rows);
    // The names of the last quick list, which a queued quick gathering must name.
    std::vector<std::string> quick_names() const;
    MusicQueue& music_queue() { return *music_queue_; }

private:
    // The stock's fields (inventory_state without rows) and, through `rows`,
    // its item rows, shared rather than copied.
    nlohmann::json inventory_fields(std::shared_ptr<const nlohmann::json>& rows);
    nlohmann::json inventory_refresh(const nlohmann::json& payload);
    nlohmann::json inventory_query(const nlohmann::json& payload);
    nlohmann::json inventory_pins(const nlohmann::json& payload);
    nlohmann::json quick_list(const nlohmann::json& payload);
    nlohmann::json music_list(const nlohmann::json& payload);
    nlohmann::json music_queue_add(const nlohmann::json& payload);
    nlohmann::json music_queue_update(const nlohmann::json& payload);
    nlohmann::json music_queue_remove(const nlohmann::json& payload);
    nlohmann::json music_queue_move(const nlohmann::json& payload);
    nlohmann::json music_queue_clear(const nlohmann::json& payload);
    // Raises the refusal once the controller closed.
    void require_open();

    Links links_;
    std::unique_ptr<MusicQueue> music_queue_;
    // Guards the two below.
    mutable std::mutex lock_;
    std::unique_ptr<nlohmann::json> inventory_;
    // The stock's item rows, shared with the tracker's publication they came from.
    std::shared_ptr<const nlohmann::json> inventory_rows_;
};

}  // namespace mini_torvek
