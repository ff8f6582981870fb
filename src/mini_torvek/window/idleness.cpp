#include "mini_torvek/window/idleness.hpp"

#include <cmath>
#include <cstdio>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_values.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/wait_trace.hpp"
#include "platform/desktop.hpp"

namespace mini_torvek {
namespace {

using json = nlohmann::json;
using platform::desktop;

constexpr double DEFAULT_IDLE_SECONDS = 5.0;
constexpr double MAX_IDLE_SECONDS = 3600.0;
constexpr std::string_view MSG_IDLE_DONE = "입력 안정 확인 · 기존 단계에서 계속 진행";

}  // namespace

IdleSecondsSource idle_seconds_value(base::Seconds seconds) {
    return [seconds] { return json(seconds.count()); };
}

std::optional<std::uint32_t> last_input_stamp() {
    if (!desktop().has_functions({"GetLastInputInfo"})) return std::nullopt;
    platform::LASTINPUTINFO info;
    if (!desktop().get_last_input_info(&info)) return std::nullopt;
    return info.dwTime;
}

base::Seconds seconds_since_input() {
    const auto stamp = last_input_stamp();
    if (!stamp) return base::Seconds(0);
    const std::uint32_t age = desktop().get_tick_count() - *stamp;  // wraps like the tick
    return std::chrono::milliseconds(age);
}

bool input_is_held() {
    if (!desktop().has_functions({"GetAsyncKeyState"})) return false;
    auto& d = desktop();
    for (int vk = 1; vk <= 254; ++vk) {
        if (static_cast<std::uint16_t>(d.get_async_key_state(vk)) & 0x8000) return true;
    }
    return false;
}

bool HeldInputScan::held(std::optional<std::uint32_t> stamp) {
    if (stamp && clear_stamp_ == stamp) return false;
    clear_stamp_.reset();
    if (!stamp || !desktop().has_functions({"GetAsyncKeyState", "GetTickCount"})) return input_is_held();
    const std::uint32_t tick = desktop().get_tick_count();
    const bool held = input_is_held();
    const std::uint32_t ahead = tick - *stamp;  // wrapping 32-bit compare
    if (!held && ahead > 0 && ahead < 0x80000000u) clear_stamp_ = stamp;
    return held;
}

base::Seconds resolve_idle_seconds(const json& value) {
    if (!value.is_number()) return base::Seconds(DEFAULT_IDLE_SECONDS);  // booleans are not numbers here
    const double v = value.get<double>();
    return base::Seconds(std::isfinite(v) && v >= 0 && v <= MAX_IDLE_SECONDS ? v : DEFAULT_IDLE_SECONDS);
}

base::Seconds input_resume_delay_seconds(Store* store) {
    if (store) return resolve_idle_seconds(store->preference({"input", "resume_delay_seconds"}, DEFAULT_IDLE_SECONDS));
    return resolve_idle_seconds(execution_rules::value("focus.idle_seconds", DEFAULT_IDLE_SECONDS));
}

IdleObservation observe_input_idle(const IdleSecondsSource& idle_seconds, std::optional<std::uint32_t> own_stamp,
                                   HeldInputScan* scan) {
    IdleObservation o;
    o.required_seconds = resolve_idle_seconds(
        idle_seconds ? idle_seconds() : execution_rules::value("focus.idle_seconds", DEFAULT_IDLE_SECONDS));
    o.stamp = last_input_stamp();
    if (!o.stamp) {
        o.reason = "observation_unavailable";
        return o;
    }
    const std::uint32_t age = desktop().get_tick_count() - *o.stamp;
    o.elapsed_seconds = detail::round_millis(base::Seconds(age / 1000.0));
    o.held = scan ? scan->held(o.stamp) : input_is_held();
    o.stamp_after = last_input_stamp();
    o.owned_stamp_matches = own_stamp && *own_stamp == *o.stamp;
    if (!o.stamp_after) {
        o.reason = "observation_unavailable";
    } else if (*o.stamp_after != *o.stamp) {
        o.reason = "input_timestamp_changed";
    } else if (*o.held) {
        o.reason = "input_held";
    } else if (!o.owned_stamp_matches && base::Seconds(age / 1000.0) < o.required_seconds) {
        o.reason = "recent_input";
    } else {
        o.ready = true;
        o.reason = "ready";
    }
    return o;
}

std::string input_wait_message(const IdleObservation* o) {
    const std::string reason = o ? o->reason : std::string();
    if (reason == "observation_unavailable") {
        return "Windows 입력 시각 조회 실패 · 입력 전송 보류 · 조회가 복구되면 같은 단계에서 재확인";
    }
    if (reason == "input_held") return "키/마우스 눌림 감지 · 해제 후 같은 단계에서 재확인";
    if (reason == "input_timestamp_changed") return "입력 시각이 조회 중 변경됨 · 안정된 상태에서 같은 단계 재확인";
    if (reason == "recent_input") {
        char number[32];
        std::snprintf(number, sizeof number, "%g", o->required_seconds.count());
        return std::string("최근 OS 입력 후 안정 대기 · 저장된 대기시간 ") + number + "초 · 입력 주체 미확정";
    }
    return "입력 안정 상태 재확인 · 같은 단계 유지";
}

void wait_input_idle(std::stop_token cancel, const StatusSink& status, const IdleSecondsSource& idle_seconds,
                     const std::function<void()>& check, base::Clock& clock) {
    detail::WaitTrace trace("route_idle", status, clock);
    std::string last_message;
    IdleObservation observation;
    try {
        while (true) {
            if (cancel.stop_requested()) throw Cancelled(MSG_USER_STOPPED);
            if (check) check();
            observation = observe_input_idle(idle_seconds);
            if (observation.ready) break;
            const std::string message = input_wait_message(&observation);
            if (message != last_message) {
                last_message = message;
                if (status.line) status.line(message);
            }
            trace.record(observation, json::object());
            clock.sleep_for(WAIT_POLL, cancel);
        }
    } catch (const std::exception& e) {
        trace.finish(detail::error_kind(e), nullptr);
        throw;
    }
    trace.finish("ready", &observation);
    if (!last_message.empty() && status.line) status.line(std::string(MSG_IDLE_DONE));
}

}  // namespace mini_torvek
