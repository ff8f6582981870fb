#pragma once
// The assistant queue: a second durable operating queue beside the operating
// queue, under its own key of state.json. Its items come from reviewed
// proposals, one feature each, and run through the same dispatch as the
// operating queue's, each with its own saved copy of the page's settings.
// Registration-only features stay in the queue and are never run.

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/store/operation_queue.hpp"

namespace mini_torvek {

class OndriQueue final : public OperationQueue {
public:
    static constexpr const char* KEY = "ondri_queue_v1";

    // Items left running by an earlier process become paused, as in the
    // operating queue.
    explicit OndriQueue(Store& store);
    ~OndriQueue() override;

    // The rows not complete whose feature is executable, in order.
    nlohmann::json pending_rows() override;
};

}  // namespace mini_torvek
