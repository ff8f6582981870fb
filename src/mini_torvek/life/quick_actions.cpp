#include "mini_torvek/life/quick_actions.hpp"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/life/life_service.hpp"
#include "mini_torvek/store/catalog.hpp"

namespace mini_torvek::life {
namespace {

// The spacing of the arrival reads of quick fishing.
constexpr base::Seconds ARRIVAL_POLL{2.0};

bool flag_on(const nlohmann::json& activity, const char* name, const char* group) {
    const std::optional<nlohmann::json> f = detail::flag(activity, name, group);
    return f && f->is_boolean() && f->get<bool>();
}

}  // namespace

QuickActions::QuickActions(QuickActionsOptions options) : options_(std::move(options)) {}

void QuickActions::check() const {
    if (options_.cancel.stop_requested()) throw Cancelled(MSG_QUICK_CANCELLED);
}

void QuickActions::status(const std::string& text) const {
    if (options_.status) options_.status(text);
}

Connector& QuickActions::connector() const {
    if (!options_.connector) throw MiniError(MSG_NO_TOOL);
    return *options_.connector;
}

void QuickActions::gather(const std::string& display_name) {
    check();
    connector().connect();
    check();
    status("CLI 퀵사용 전송 · " + display_name + " · 날개 5개");
    connector().quick_gather(display_name, [this] { check(); });
}

void QuickActions::collect(const std::string& group) {
    check();
    connector().connect();
    check();
    const std::set<std::string> names = shared_catalog().facility_recipe_names(group);
    status("CLI 퀵사용 · 가공 완료품 모두 받기");
    connector().quick_collect_facility(std::vector<std::string>(names.begin(), names.end()), [this] { check(); });
}

void QuickActions::fishing(const GatherNode& node) {
    check();
    if (!options_.coordinate_runtime) throw CoordinatePreparationRequired(MSG_QUICK_NO_COORDINATES);
    options_.coordinate_runtime->ensure_prepared();

    AutomationOptions service_options;
    service_options.connector = options_.connector;
    service_options.store = options_.store;
    service_options.ui_status = options_.status;
    service_options.clock = options_.clock;
    service_options.execution_guard = options_.before_game_input;
    service_options.route_runtime = options_.coordinate_runtime;
    service_options.ui_settings_reader = options_.ui_settings_reader;
    service_options.stop_source = options_.cancel;
    LifeService service(std::move(service_options));
    if (options_.ocr) service.set_ocr(options_.ocr);
    service.prepare();
    {
        const AutomationService::CoordinateSequence sequence = service.coordinate_sequence();
        const CoordinateRef link = service.gather_tape(node);
        service.send_gather_start(node, link);
    }
    bool travelled = false;
    service.follow_gather_travel(&travelled);
    // Arrived once auto-travel was seen and runs no more; only a stop ends the wait.
    while (true) {
        service.check();
        if (service.recover_gather_popup()) continue;
        const bool travelling = flag_on(connector().read_activity(), "IsAutoTraveling", "autoTravel");
        if (travelled && !travelling) break;
        travelled = travelled || travelling;
        service.sleep(ARRIVAL_POLL);
    }
    status(node.name + " 도착 · CLI 낚시 시작 · 날개 5개");
    connector().quick_gather(std::string(QUICK_FISH), [&service] { service.check(); });
}

}  // namespace mini_torvek::life
