#include "torvek2/dev/geometry.hpp"

#include <vector>

#include <nlohmann/json.hpp>

namespace torvek2 {

using nlohmann::json;

namespace {

constexpr std::string_view TAPE_SOURCE = "action-paths";
constexpr std::string_view TAPE_STATUS = "historical; not live verified";

json recorded_row(std::string_view kind, json payload, double delay) {
    return {{"kind", kind},
            {"payload", std::move(payload)},
            {"delay_before_seconds", delay},
            {"transport", "recording-only"},
            {"sent_to_game", false}};
}

double step_delay(const json& step) {
    const auto it = step.find("delay_before_seconds");
    return it != step.end() && it->is_number() ? it->get<double>() : 0.0;
}

bool inside_client(const json& point) {
    if (!point.is_array() || point.size() != 2) return false;
    for (const json& v : point) {
        if (!v.is_number()) return false;
        const double f = v.get<double>();
        if (!(f > 0 && f < 1)) return false;
    }
    return true;
}

}  // namespace

json AutomationService::record(std::string_view kind, const mini_torvek::CoordinateRef* target, std::string_view key,
                               double delay_before_seconds) {
    if (kind == "click" && target) {
        const mini_torvek::CoordinateRecordPtr record = store_.resolve(*target, window_.signature());
        const auto* point = dynamic_cast<const Coordinate*>(record.get());
        if (!point) throw GeometryUnavailable(std::string(MSG_UNCONNECTED_INPUT));
        return recorded_row(kind, json::array({point->x, point->y}), delay_before_seconds);
    }
    if (kind == "key") return recorded_row(kind, key, delay_before_seconds);
    throw GeometryUnavailable(std::string(MSG_UNCONNECTED_INPUT));
}

json FeaturePort::run_tape(std::string_view batch_id, std::int64_t width, std::int64_t height, std::int64_t ui_percent) {
    try {
        if (width <= 0 || height <= 0) throw GeometryUnavailable(std::string(MSG_INVALID_VIEWPORT));
        if (ui_percent != 70 || width * 9 != height * 16) throw GeometryUnavailable(std::string(MSG_TAPE_ASPECT));
        const mini_torvek::CoordinateSignature signature =
            json::array({width, height, ui_percent, batch_id, catalog_.fingerprint()}).dump();

        const json& routes = catalog_.routes();
        const auto batches = routes.find("batches");
        const auto batch = batches != routes.end() && batches->is_object() ? batches->find(batch_id) : routes.end();
        if (batches == routes.end() || !batches->is_object() || batch == batches->end()) {
            throw GeometryUnavailable(std::string(MSG_UNKNOWN_TAPE) + std::string(batch_id));
        }
        const json& steps = batch->at("steps");
        const json controls = routes.value("controls", json::object());

        mini_torvek::CoordinateRecords records;
        for (const json& step : steps) {
            const std::string kind = step.value("kind", std::string());
            if (kind == "key") continue;
            if (kind != "click") throw GeometryUnavailable(std::string(MSG_TAPE_NOT_CONNECTED));
            const auto control_name = step.find("control");
            if (control_name == step.end() || !control_name->is_string() ||
                control_name->get_ref<const std::string&>().empty() || !controls.contains(*control_name)) {
                throw GeometryUnavailable(std::string(MSG_DYNAMIC_BINDING));
            }
            const json& control = controls.at(control_name->get<std::string>());
            if (control.value("profile", json()) != TAPE_PROFILE || control.value("space", json()) != TAPE_SPACE) {
                throw GeometryUnavailable(std::string(MSG_UNKNOWN_SPACE));
            }
            const json point = control.value("point", json());
            if (!inside_client(point)) throw GeometryUnavailable(std::string(MSG_OUTSIDE_CLIENT));
            records[control_name->get<std::string>()] = std::make_shared<const Coordinate>(
                point[0].get<double>() * static_cast<double>(width), point[1].get<double>() * static_cast<double>(height),
                std::string(TAPE_SOURCE), std::string(TAPE_STATUS));
        }
        store_.publish(records, signature);

        std::vector<std::optional<mini_torvek::CoordinateRef>> targets;
        for (const json& step : steps) {
            if (step.value("kind", std::string()) == "click") targets.emplace_back(store_.ref(step.at("control").get<std::string>()));
            else targets.emplace_back();
        }
        const RecordingGameWindow window(signature);
        AutomationService service(store_, window);
        json rows = json::array();
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const json& step = steps[i];
            const std::string kind = step.value("kind", std::string());
            const std::string key = kind == "key" ? step.value("key", std::string()) : std::string();
            rows.push_back(service.record(kind, targets[i] ? &*targets[i] : nullptr, key, step_delay(step)));
        }
        return rows;
    } catch (const GeometryUnavailable&) {
        // A refused tape leaves no coordinate behind that a later tape could use.
        store_.invalidate();
        throw;
    }
}

}  // namespace torvek2
