#include "mini_torvek/controller/ondri_queue.hpp"

#include <nlohmann/json.hpp>

namespace mini_torvek {

OndriQueue::OndriQueue(Store& store) : OperationQueue(store, KEY) {}

OndriQueue::~OndriQueue() { shutdown(); }

nlohmann::json OndriQueue::pending_rows() {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& row : OperationQueue::pending_rows()) {
        if (row.value("executable", false) == true) rows.push_back(row);
    }
    return rows;
}

}  // namespace mini_torvek
