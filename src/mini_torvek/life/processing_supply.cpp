// The processing port's shortage supply: one gathering entry through a child
// gathering job on the same window, under a durable operation record.
#include <algorithm>

#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/life/child_gather_store.hpp"
#include "mini_torvek/life/life_service.hpp"
#include "mini_torvek/life/multi_processing_port.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/game_window.hpp"
#include "mini_torvek/window/idleness.hpp"

namespace mini_torvek::life {

using nlohmann::json;

namespace {

bool counted_quantity(const json& value) {
    return (value.is_number_integer() || value.is_number_unsigned()) && value.get<std::int64_t>() >= 0;
}

// Whether the last input of the system is this service's own press.
bool own_last_input(const AutomationService& service) { return detail::input_is_owned(service, last_input_stamp()); }

void front_after_idle(AutomationService& service) {
    service.check();
    wait_route_input_idle(service);
    service.check();
    if (GameWindow* window = service.game_window()) window->ensure_foreground(true, false);
}

// A gathering service in turn with `parent`, which gets the shared reader
// back when the child goes, on every path: the reader's stop check points
// at the service that last bound it, and a child gone must not stay there.
class ChildInTurn {
public:
    ChildInTurn(LifeService& parent, std::unique_ptr<LifeService> child) : parent_(parent), child_(std::move(child)) {}
    ~ChildInTurn() {
        const std::shared_ptr<FocusedOCR> reader = child_->ocr() ? child_->ocr() : parent_.ocr();
        child_.reset();
        if (reader) parent_.set_ocr(reader);
    }
    ChildInTurn(const ChildInTurn&) = delete;
    ChildInTurn& operator=(const ChildInTurn&) = delete;
    LifeService* operator->() const { return child_.get(); }
    LifeService& operator*() const { return *child_; }

private:
    LifeService& parent_;
    std::unique_ptr<LifeService> child_;
};

// A gathering service in turn with `parent` on its window: its reports, its
// stop, its reader and capture, and its input ownership check are the
// parent's; the run record goes through `store`.
ChildInTurn child_service(LifeService& parent, RunStore& store) {
    AutomationOptions options;
    options.connector = parent.connector();
    options.ui_status = [&parent](const std::string& text) { parent.status(text); };
    options.repeat_range = parent.repeat_range();
    options.clock = &parent.clock();
    options.execution_guard = [&parent] { parent.before_game_input(); };
    options.route_runtime = parent.ui_route_runtime();
    options.stop_source = parent.stop_source();
    auto child = std::make_unique<LifeService>(std::move(options));
    child->share_parent(parent);
    child->set_run_store(&store);
    child->set_check_bound([&parent] { parent.check(); });
    // The parent's own press is not the user's: no idleness wait after it.
    if (own_last_input(parent)) child->adopt_input_history(parent);
    return ChildInTurn(parent, std::move(child));
}

}  // namespace

json MultiProcessingPort::gather_progress(const std::string& operation_id) {
    Store* store = service_.store();
    return store ? gather_operation(*store, operation_id) : json(nullptr);
}

json MultiProcessingPort::gather(const GatherNode& node, const json& item, const json& quantity, const std::string& operation_id) {
    if (!counted_quantity(quantity) || quantity.get<std::int64_t>() < 1) throw MiniError(MSG_SUPPLY_QUANTITY);
    const std::vector<std::string> outputs = shared_catalog().gather_output_options({{"id", node.id}, {"name", node.name}});
    if (!item.is_string() || std::find(outputs.begin(), outputs.end(), item.get<std::string>()) == outputs.end()) {
        throw MiniError(MSG_SUPPLY_ITEM);
    }
    auto* parent = dynamic_cast<LifeService*>(&service_);
    Store* store = service_.store();
    if (!parent || !store) throw MiniError(MSG_SUPPLY_IDENTITY);
    ChildGatherStore facade(*store, operation_id, node.id, item, quantity);
    const std::int64_t goal = quantity.get<std::int64_t>();
    const auto done_now = [&] {
        const json record = facade.operation();
        return record.value("confirmed", std::int64_t{0}) >= goal || record.value("state", "") == "complete";
    };
    const bool done = done_now();
    const json child_run = facade.run();
    // 4: an interrupted gathering may still be under way: wait it out.
    if (!child_run.empty() && !done) child_service(*parent, facade)->wait_idle();
    // 5
    if (!done) {
        auto* tool = dynamic_cast<Connector*>(service_.connector());
        if (!tool) throw MiniError(MSG_NO_TOOL);
        if (tool->item_quantity(item) < 0) throw MiniError(MSG_SUPPLY_BAG_COUNT);
    }
    // 6: the first supply starts only from a known screen.
    if (!done) {
        if (!owned_view_) {
            front_after_idle(service_);
            const GameFrame frame = life().image();
            const ProcessingView now =
                group_ ? state(*group_, &frame)
                       : (life().field_ready(frame) ? ProcessingView::field : ProcessingView::unknown);
            const bool known = now == ProcessingView::field || now == ProcessingView::local ||
                               now == ProcessingView::remote || detail_view(now);
            if (!known) {
                throw MiniError(MSG_SUPPLY_START_SCREEN);
            }
            remember_surface(group_.value_or(""), now);
            owned_view_ = true;
        }
        leave();
    } else {
        front_after_idle(service_);
    }
    // 7-9: the child's gathering job.
    std::int64_t acquired = facade.operation().value("confirmed", std::int64_t{0});
    {
        const ChildInTurn child = child_service(*parent, facade);
        child->set_field_owner([this] { return owned_surface_any() == ProcessingView::field; });
        if (!done) {
            child->gather(node, gather_goal(goal, GOAL_QUANTITY, item.get<std::string>()));
        }
        child->wait_idle();
        // 10-11
        const bool child_owned = own_last_input(*child);
        if (done || !child_owned) {
            const GameFrame frame = life().image();
            if (!life().field_ready(frame)) throw MiniError(MSG_SUPPLY_FIELD_UNSEEN);
        }
        if (child_owned) service_.adopt_input_history(*child);
    }
    // 12: the port stands on the field and owns nothing of a facility.
    remember_surface("", ProcessingView::field);
    group_.reset();
    recipe_.reset();
    local_owner_.reset();
    selection_owner_.reset();
    keep_life_in_step();
    // 13
    acquired = facade.operation().value("confirmed", std::int64_t{0});
    if (acquired < goal) throw MiniError(MSG_SUPPLY_UNCONFIRMED);
    return {{"acquired", acquired}};
}

}  // namespace mini_torvek::life
