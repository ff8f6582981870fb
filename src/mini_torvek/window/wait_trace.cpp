#include "mini_torvek/window/wait_trace.hpp"

#include <cmath>
#include <map>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/guarded_input.hpp"

namespace mini_torvek::detail {
namespace {

using json = nlohmann::json;

constexpr auto TRACE_REPORT = std::chrono::seconds(5);
constexpr std::string_view MSG_DIAGNOSTIC = "입력 대기 진단";

}  // namespace

base::Seconds round_millis(base::Seconds time) { return base::Seconds(std::round(time.count() * 1000.0) / 1000.0); }

std::string error_kind(const std::exception& e) {
    if (dynamic_cast<const Cancelled*>(&e)) return "Cancelled";
    if (dynamic_cast<const GameClientClosed*>(&e)) return "GameClientClosed";
    if (dynamic_cast<const UnsentInputInterrupted*>(&e)) return "UnsentInputInterrupted";
    if (dynamic_cast<const InputInterrupted*>(&e)) return "InputInterrupted";
    if (dynamic_cast<const ObservationUnavailable*>(&e)) return "ObservationUnavailable";
    if (dynamic_cast<const CoordinatePreparationRequired*>(&e)) return "CoordinatePreparationRequired";
    if (dynamic_cast<const MiniError*>(&e)) return "MiniError";
    return "Exception";
}

// One wait's diagnostics: counts of what the samples saw, reported when the
// wait starts, at most every 5 s while it lasts, and when it ends.
struct WaitTrace::State {
    State(std::string gate, const StatusSink& sink, base::Clock& clock)
        : gate_(std::move(gate)), sink_(sink), clock_(clock), started_(clock.monotonic_now()) {}

    void record(const IdleObservation& observation, const json& context) {
        ++samples_;
        const auto stamp = observation.stamp_after ? observation.stamp_after : observation.stamp;
        if (stamp && stamp != last_stamp_) {
            ++timestamp_changes_;
            last_stamp_ = stamp;
        }
        ++reasons_[observation.reason.empty() ? "unknown" : observation.reason];
        if (observation.reason == "observation_unavailable") ++unavailable_;
        if (observation.held.value_or(false)) ++held_;
        summarise(&observation, context);
        const auto now = clock_.monotonic_now();
        if (!last_report_ || now - *last_report_ >= TRACE_REPORT) {
            last_report_ = now;
            emit("waiting");
        }
    }

    void finish(const std::string& phase, const IdleObservation* observation, const json& context = json::object()) {
        if (samples_ == 0) return;  // ready at once: nothing to tell
        summarise(observation, context);
        emit(phase);
    }

    void summarise(const IdleObservation* o, const json& context) {
        latest_ = json::object();
        if (o) {
            latest_["reason"] = o->reason;
            latest_["required_seconds"] = o->required_seconds.count();
            latest_["input_age_seconds"] = o->elapsed_seconds ? json(o->elapsed_seconds->count()) : json(nullptr);
            latest_["held"] = o->held ? json(*o->held) : json(nullptr);
            latest_["owned_stamp_matches"] = o->owned_stamp_matches;
        }
        if (context.is_object()) latest_.update(context);
    }

    void emit(const std::string& phase) {
        if (!sink_) return;
        try {
            json report = latest_;
            report["gate"] = gate_;
            report["phase"] = phase;
            report["wait_seconds"] =
                round_millis(std::max(base::Seconds::zero(), base::Seconds(clock_.monotonic_now() - started_))).count();
            report["samples"] = samples_;
            report["timestamp_changes"] = timestamp_changes_;
            report["unavailable_samples"] = unavailable_;
            report["held_samples"] = held_;
            report["reasons"] = reasons_;
            if (sink_.store) {
                nlohmann::ordered_json fields;
                fields["event"] = "input_wait_diagnostic";
                fields["input_wait"] = nlohmann::ordered_json::parse(report.dump());
                sink_.store->log(std::string(MSG_DIAGNOSTIC), fields);
            } else {
                sink_.line(std::string(MSG_DIAGNOSTIC) + " · " + report.dump());
            }
        } catch (const std::exception&) {
            // A diagnostic never stops the wait it describes.
        }
    }

    std::string gate_;
    StatusSink sink_;
    base::Clock& clock_;
    base::MonoTime started_;
    std::optional<base::MonoTime> last_report_;
    std::optional<std::uint32_t> last_stamp_;
    int samples_ = 0, timestamp_changes_ = 0, unavailable_ = 0, held_ = 0;
    std::map<std::string, int> reasons_;
    json latest_ = json::object();
};

WaitTrace::WaitTrace(std::string gate, const StatusSink& sink, base::Clock& clock)
    : state_(std::make_unique<State>(std::move(gate), sink, clock)) {}
WaitTrace::~WaitTrace() = default;

void WaitTrace::record(const IdleObservation& observation, const nlohmann::json& context) {
    state_->record(observation, context);
}

void WaitTrace::finish(const std::string& phase, const IdleObservation* observation, const nlohmann::json& context) {
    state_->finish(phase, observation, context);
}

void WaitTrace::finish(const std::string& phase, const IdleObservation* observation) {
    state_->finish(phase, observation, json::object());
}

}  // namespace mini_torvek::detail
