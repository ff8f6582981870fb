#pragma once
// The page's record screens as one object of the engine controller: the
// item-acquisition records of the tracker, the display log of the Store and
// the life-skill encyclopedia of the catalogs, with their two text exports.
//
// Threads: any request thread. It keeps no state of its own: the tracker and
// the Store lock their records themselves; a display-log reset holds the
// controller too, so that it never runs beside a handler that holds it.

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/controller/action_rows.hpp"

namespace base {
class Clock;
}

namespace mini_torvek {

class AcquisitionTracker;
class StatusBoard;
class Store;
struct AcquisitionPage;

class RecordActions {
public:
    // What the record screens read of the controller they belong to.
    struct Links {
        Store& store;
        AcquisitionTracker& tracker;
        base::Clock& clock;
        StatusBoard& status_board;
        std::recursive_mutex& controller_lock;
        // The character identity status the acquisition screen shows.
        std::function<nlohmann::json()> identity_status;
    };

    explicit RecordActions(Links links) : links_(std::move(links)) {}

    // The rows of the record screens' actions.
    static const ActionTableOf<RecordActions>& table();

    // The tracker's view state with the identity status the page shows.
    nlohmann::json acquisition_state();

private:
    // One page of a profile's acquisition rows as the query asks them.
    AcquisitionPage acquisition_page(const std::string& key, const nlohmann::json& payload, std::int64_t offset,
                                     std::int64_t limit);
    nlohmann::json acquisition_query(const nlohmann::json& payload);
    nlohmann::json acquisition_item_log(const nlohmann::json& payload);
    nlohmann::json acquisition_reset(const nlohmann::json& payload);
    nlohmann::json acquisition_delete_character(const nlohmann::json& payload);
    nlohmann::json acquisition_delete_unconfirmed(const nlohmann::json& payload);
    nlohmann::json acquisition_start(const nlohmann::json& payload);
    nlohmann::json acquisition_stop(const nlohmann::json& payload);
    nlohmann::json acquisition_export(const nlohmann::json& payload);
    nlohmann::json history_query(const nlohmann::json& payload);
    nlohmann::json history_reset(const nlohmann::json& payload);
    nlohmann::json history_export(const nlohmann::json& payload);
    nlohmann::json encyclopedia_query(const nlohmann::json& payload);
    nlohmann::json encyclopedia_detail(const nlohmann::json& payload);

    Links links_;
};

}  // namespace mini_torvek
