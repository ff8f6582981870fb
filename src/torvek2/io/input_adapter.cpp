#include "torvek2/io/input_adapter.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/json_access.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "mini_torvek/core/game_input_scope.hpp"
#include "mini_torvek/window/idleness.hpp"
#include "mini_torvek/window/screen_capture.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/io/image_file.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

constexpr auto FOREGROUND_RETRY = std::chrono::milliseconds(250);
constexpr std::int64_t INT32_MAX_VALUE = 2147483647;

[[noreturn]] void refuse_argument(const std::string& reason) { throw ValueRefusal(reason); }

bool has_point(const std::string& kind) {
    static const std::set<std::string, std::less<>> kinds = {"click",         "scroll",        "map_drag",
                                                             "map_long_press", "pointer_probe", "pointer_click",
                                                             "pointer_scroll"};
    return kinds.count(kind) != 0;
}

bool is_pointer_kind(const std::string& kind) {
    return kind == "pointer_probe" || kind == "pointer_click" || kind == "pointer_scroll";
}

bool digits_only(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool positive_int32_text(const std::string& text) {
    if (!digits_only(text) || text.size() > 10) return false;
    const long long v = std::stoll(text);
    return v >= 1 && v <= INT32_MAX_VALUE;
}

// Not blank, and no control character, DEL or surrogate code.
bool typable_text(const std::string& text) {
    if (!base::valid_utf8(text)) return false;
    bool blank = true;
    for (const char32_t c : base::utf8_to_utf32(text)) {
        if (c < 32 || c == 127 || (c >= 0xD800 && c <= 0xDFFF)) return false;
        if (!base::is_unicode_white_space(c)) blank = false;
    }
    return !blank;
}

// The field, text and key rules; the reason of the first broken one.
void check_fields(const InputCommand& command, const std::string& operation_id) {
    const std::string kind = command.kind();
    if (operation_id.empty() || command.text_of("target_id").empty() || command.text_of("evidence_ref").empty()) {
        raise_reason("operation_and_target_evidence_required");
    }
    if (std::find(INPUT_KINDS.begin(), INPUT_KINDS.end(), kind) == INPUT_KINDS.end()) raise_reason("unsupported_input_kind");
    const std::string target = command.text_of("target_id");
    const std::string text = command.text_of("text");
    const std::string scope = command.text_of("text_scope");
    if (kind == "bag_text") {
        if ((scope != "bag.search_name" && scope != "bag.quantity") || scope != target ||
            !command.fields()["text"].is_string() || !typable_text(text)) {
            raise_reason("owned_bag_text_field_and_value_required");
        }
        if (scope == "bag.search_name") {
            const std::size_t units = base::utf16_length(text);
            if (units < 1 || units > 50) raise_reason("bag_search_name_utf16_limit_50");
        } else if (!positive_int32_text(text)) {
            raise_reason("bag_quantity_positive_int32_required");
        }
    }
    if (kind == "craft_text" &&
        (scope != "craft.quantity" || target != "craft.quantity.text" || !positive_int32_text(text))) {
        raise_reason("owned_craft_quantity_positive_int32_required");
    }
    if (kind == "key") {
        const std::string key = command.text_of("key");
        if (input_keys().count(key) == 0) raise_reason("unsupported_interface_key");
        if (key == "ENTER" && target != "bag.search_focus" && target != "craft.quantity.complete") {
            raise_reason("enter_requires_owned_bag_search_focus");
        }
    }
}

bool rect_equals(const json& expected, const ClientRect& current) {
    if (!expected.is_array() || expected.size() != 4) return false;
    for (std::size_t i = 0; i < 4; ++i) {
        if (!base::is_finite_number(expected[i]) || expected[i].get<double>() != static_cast<double>(current[i])) {
            return false;
        }
    }
    return true;
}

// The points a command touches in client pixels (unrounded): the target,
// or every point of a drag's path.
std::vector<std::array<double, 2>> checked_points(const InputCommand& command, double x, double y) {
    if (command.kind() != "map_drag") return {{x, y}};
    const double duration = command.number_of("duration").value_or(0.25);
    const int steps = std::max(4, static_cast<int>(std::ceil(duration / INPUT_STEP_SECONDS - 1e-9)));
    const double ex = command.number_of("end_x").value_or(x);
    const double ey = command.number_of("end_y").value_or(y);
    std::vector<std::array<double, 2>> out;
    for (int i = 0; i <= steps; ++i) {
        const double f = static_cast<double>(i) / steps;
        out.push_back({x + (ex - x) * f, y + (ey - y) * f});
    }
    return out;
}

}  // namespace

WindowsInputAdapter::WindowsInputAdapter(const std::filesystem::path& ledger_path, std::string expected_exe_path,
                                         InputAdapterOptions options)
    : expected_exe_path_(std::move(expected_exe_path)),
      clock_(options.clock ? *options.clock : base::system_clock()),
      transport_(options.transport ? std::move(options.transport) : std::make_shared<NativeWindowsTransport>(clock_)),
      ledger_(ledger_path),
      dry_run_(options.dry_run),
      interrupt_callback_(std::move(options.interrupt_callback)),
      epoch_(base::uuid4_hex()) {}

WindowsInputAdapter::~WindowsInputAdapter() {
    try {
        close();
    } catch (...) {
        // Closing the monitor cannot fail in a way a destructor could report.
    }
}

std::string WindowsInputAdapter::input_epoch() const {
    std::lock_guard lock(state_mutex_);
    return epoch_;
}

std::string WindowsInputAdapter::stop_reason() const {
    std::lock_guard lock(state_mutex_);
    return stop_reason_;
}

std::string WindowsInputAdapter::last_input_operation_id() const {
    std::lock_guard lock(state_mutex_);
    return last_input_operation_id_;
}

bool WindowsInputAdapter::cancelled() const {
    std::lock_guard lock(state_mutex_);
    return cancel_.stop_requested();
}

void WindowsInputAdapter::raise_stop_reason() const {
    const std::string reason = stop_reason();
    raise_reason(reason.empty() ? "stopped" : reason);
}

void WindowsInputAdapter::renew_epoch() {
    std::lock_guard lock(state_mutex_);
    epoch_ = base::uuid4_hex();
}

void WindowsInputAdapter::stop(const std::string& reason) {
    std::lock_guard fence(dispatch_fence_);
    std::lock_guard lock(state_mutex_);
    epoch_ = base::uuid4_hex();
    stop_reason_ = reason;
    cancel_.request_stop();
    armed_ = false;
}

void WindowsInputAdapter::close() {
    stop("closed");
    transport_->close_monitor();
}

void WindowsInputAdapter::interrupt(const std::string& reason) {
    // The lease ends before anyone hears of it, so a listener woken by the
    // callback already finds the new epoch and the stop reason in place.
    stop(reason);
    if (interrupt_callback_) {
        try {
            interrupt_callback_(reason);
        } catch (...) {
            // The lease has ended whatever the callback did.
        }
    }
}

void WindowsInputAdapter::wait(base::Duration d) {
    std::stop_token token;
    {
        std::lock_guard lock(state_mutex_);
        token = cancel_.get_token();
    }
    clock_.sleep_for(d, token);
}

WindowSnapshot WindowsInputAdapter::guard(bool require_monitor, bool require_foreground) {
    if (cancelled()) raise_stop_reason();
    std::optional<WindowSnapshot> bound;
    {
        std::lock_guard lock(state_mutex_);
        bound = bound_;
    }
    if (!bound) raise_reason("target_not_bound");
    WindowSnapshot current = transport_->inspect(bound->hwnd);
    if (!same_occurrence(current, *bound)) raise_reason("window_identity_changed");
    if (current.client_rect != bound->client_rect) raise_reason("client_geometry_changed");
    if (current.access_blocker) raise_reason(*current.access_blocker);
    if (require_foreground && !current.foreground) raise_reason(std::string(REASON_NOT_FOREGROUND));
    if (transport_->f8_pressed()) {
        interrupt("F8");
        raise_reason("F8");
    }
    if (require_monitor && !dry_run_ && !transport_->monitor_available()) raise_reason("input_monitor_unavailable");
    if (cancelled()) raise_stop_reason();
    return current;
}

json WindowsInputAdapter::preflight() {
    json blockers = json::array();
    std::vector<WindowSnapshot> windows;
    try {
        windows = transport_->enumerate_windows(expected_exe_path_);
        std::set<std::uint32_t> pids;
        for (const auto& w : windows) pids.insert(w.pid);
        if (pids.size() != 1) blockers.push_back("game_identity_missing_or_ambiguous");
        if (windows.empty()) {
            return {{"ok", false}, {"windows", json::array()}, {"blockers", blockers}, {"dry_run", dry_run_},
                    {"input_sent", false}};
        }
        const auto front = std::find_if(windows.begin(), windows.end(), [](const WindowSnapshot& w) { return w.foreground; });
        const WindowSnapshot& selected = front != windows.end() ? *front : windows.front();
        if (selected.access_blocker) blockers.push_back(*selected.access_blocker);
        if (!selected.foreground) blockers.push_back("game_not_foreground");
        if (selected.width() <= 0 || selected.height() <= 0) blockers.push_back("invalid_client_geometry");
        json list = json::array();
        for (const auto& w : windows) list.push_back(w.to_json());
        return {{"ok", blockers.empty()}, {"windows", list},      {"selected", selected.to_json()},
                {"blockers", blockers},   {"dry_run", dry_run_},  {"input_sent", false},
                {"hotkey", PREFLIGHT_HOTKEY}};
    } catch (const std::exception& e) {
        return {{"ok", false}, {"windows", json::array()}, {"blockers", json::array({e.what()})}, {"dry_run", dry_run_},
                {"input_sent", false}};
    }
}

void WindowsInputAdapter::bind(const WindowSnapshot& window) {
    if (armed_) refuse_argument("cannot_rebind_armed_input");
    if (normalise_windows_path(window.exe_path) != normalise_windows_path(expected_exe_path_)) {
        refuse_argument("target_executable_mismatch");
    }
    if (window.process_started_at.empty()) refuse_argument("process_creation_identity_required");
    std::lock_guard lock(state_mutex_);
    bound_ = window;
    epoch_ = base::uuid4_hex();
    focus_attempted_ = false;
}

void WindowsInputAdapter::activation_reset(const ActivationGuard& guard) {
    const auto action = [&] {
        std::lock_guard lock(state_mutex_);
        if (guard && cancel_.stop_requested()) raise_reason(stop_reason_.empty() ? "start_cancelled" : stop_reason_);
        if (cancel_.stop_requested()) cancel_ = std::stop_source();
        stop_reason_.clear();
    };
    if (guard) {
        guard(action);
    } else {
        action();
    }
}

json WindowsInputAdapter::focus_for_explicit_start(bool explicit_user_start, const ActivationGuard& activation) {
    std::lock_guard lock(lock_);
    json result = {{"ok", false}, {"focus_requested", false}, {"input_sent", false}, {"observed_at", utc_now(clock_)}};
    try {
        if (!explicit_user_start) raise_reason("explicit_user_start_required");
        if (dry_run_) raise_reason("dry_run_cannot_focus");
        if (armed_) raise_reason("cannot_refocus_during_armed_run");
        {
            std::lock_guard state(state_mutex_);
            if (focus_attempted_) raise_reason("focus_already_attempted_rebind_for_new_explicit_start");
        }
        activation_reset(activation);
        WindowSnapshot window = guard(false, false);
        if (window.foreground) {
            result.update({{"ok", true}, {"reason", "already_foreground"}, {"window", window.to_json()}});
            return result;
        }
        bool accepted = false;
        const auto request = [&] {
            {
                std::lock_guard state(state_mutex_);
                if (cancel_.stop_requested()) raise_reason(stop_reason_.empty() ? "start_cancelled" : stop_reason_);
                focus_attempted_ = true;
            }
            result["focus_requested"] = true;
            accepted = transport_->focus_window(window.hwnd);
        };
        if (activation) {
            activation(request);
        } else {
            request();
        }
        if (!accepted) raise_reason("os_foreground_request_refused");
        window = guard(false, true);
        result.update({{"ok", true}, {"reason", "foreground_confirmed"}, {"window", window.to_json()}});
    } catch (const std::exception& e) {
        result["ok"] = false;
        result["reason"] = e.what();
    }
    return result;
}

void WindowsInputAdapter::arm(bool explicit_user_start, const ActivationGuard& activation) {
    if (!explicit_user_start) refuse_argument("explicit_user_start_required");
    if (dry_run_) refuse_argument("dry_run_cannot_arm");
    {
        std::lock_guard lock(state_mutex_);
        if (!bound_) refuse_argument("target_not_bound");
    }
    activation_reset(activation);
    guard(false, true);
    transport_->start_monitor([this](const std::string& reason) { interrupt(reason); });
    if (!transport_->monitor_available()) {
        stop("input_monitor_unavailable");
        raise_reason("input_monitor_unavailable");
    }
    guard(true, true);
    const auto finish = [&] {
        std::lock_guard lock(state_mutex_);
        if (cancel_.stop_requested()) raise_reason(stop_reason_.empty() ? "start_cancelled" : stop_reason_);
        armed_ = true;
        epoch_ = base::uuid4_hex();
    };
    if (activation) {
        activation(finish);
    } else {
        finish();
    }
}

InputLease WindowsInputAdapter::input_owner(const std::string& character_id, const std::string& session_id) {
    std::lock_guard lock(lock_);
    InputLease lease;
    lease.epoch = input_epoch();
    lease.observed_at = utc_now(clock_);
    lease.source = "guarded_input_monitor_lease";
    lease.character_id = character_id;
    lease.session_id = session_id;
    {
        std::lock_guard state(state_mutex_);
        if (bound_) lease.owner = InputLeaseOwner{bound_->pid, bound_->process_started_at, character_id, session_id};
    }
    if (dry_run_ || !armed_) {
        lease.reason = "input_not_armed";
        return lease;
    }
    try {
        guard();
        lease.continuous = true;
    } catch (const std::exception& e) {
        stop(std::string("input_continuity_lost:") + e.what());
        lease.epoch = input_epoch();
        lease.reason = stop_reason();
    }
    return lease;
}

json WindowsInputAdapter::recover_foreground(base::Seconds idle) {
    std::lock_guard lock(lock_);
    if (dry_run_ || !armed_ || cancelled()) {
        const std::string reason = stop_reason();
        return {{"ok", false}, {"input_sent", false}, {"reason", reason.empty() ? "input_not_armed" : reason}};
    }
    const json base_answer = {{"ok", false}, {"input_sent", false}, {"reason", "foreground_wait"}};
    try {
        std::optional<WindowSnapshot> current;
        try {
            current = guard(true, false);
        } catch (const Refusal& e) {
            if (!e.is(REASON_WINDOW_MISSING)) throw;
        }
        if (current && current->foreground) return {{"ok", true}, {"input_sent", false}, {"reason", "already_foreground"}};
        if (clock_.monotonic_now() < foreground_retry_at_) return base_answer;
        const auto idle_source = mini_torvek::idle_seconds_value(idle);
        const auto observed = mini_torvek::observe_input_idle(idle_source);
        if (!observed.ready) return {{"ok", false}, {"input_sent", false}, {"reason", observed.reason}};
        const auto stamp = observed.stamp;
        const auto ready = [&]() -> bool {
            if (cancelled() || !armed_) return false;
            if (transport_->f8_pressed()) {
                interrupt("F8");
                return false;
            }
            if (!transport_->monitor_available() || !stamp || mini_torvek::last_input_stamp() != stamp) return false;
            if (!mini_torvek::observe_input_idle(idle_source).ready) return false;
            return mini_torvek::last_input_stamp() == stamp;
        };
        if (!ready()) return base_answer;
        foreground_retry_at_ = clock_.monotonic_now() + FOREGROUND_RETRY;
        std::optional<WindowSnapshot> bound;
        {
            std::lock_guard state(state_mutex_);
            bound = bound_;
        }
        if (!transport_->focus_bound_window(*bound, ready)) {
            return {{"ok", false}, {"input_sent", false}, {"reason", "os_foreground_request_pending"}};
        }
        guard();
        return {{"ok", true}, {"input_sent", false}, {"reason", "foreground_confirmed"}};
    } catch (const std::exception& e) {
        const std::string text = e.what();
        if (const Refusal* refusal = refusal_of(e); refusal && (refusal->is(REASON_NOT_FOREGROUND) || refusal->is(REASON_WINDOW_MISSING))) {
            return {{"ok", false}, {"input_sent", false}, {"reason", refusal->reason()}};
        }
        if (!cancelled()) stop("input_continuity_lost:" + text);
        return {{"ok", false}, {"input_sent", false}, {"reason", stop_reason()}};
    }
}

ProofContext WindowsInputAdapter::proof_context() const {
    ProofContext context;
    {
        std::lock_guard lock(state_mutex_);
        context.current_epoch = epoch_;
        context.last_input_operation_id = last_input_operation_id_;
    }
    context.ledger = &ledger_;
    context.transport = transport_.get();
    context.clock = &clock_;
    return context;
}

void WindowsInputAdapter::dispatch_check(const InputCommand& command, const std::optional<DesktopPoint>& point,
                                         const SceneReader& pointer_reader, const SceneReader& escape_reader) {
    const std::string kind = command.kind();
    WindowSnapshot window = guard();
    std::uintptr_t hwnd = window.hwnd;
    if (point && !transport_->point_owned_by(*point, hwnd)) raise_reason("input_path_became_occluded");
    if (is_pointer_kind(kind)) {
        const std::string epoch = input_epoch();
        pointer_guard(command, window, pointer_reader, proof_context());
        guard();
        if (input_epoch() != epoch) raise_reason("pointer_input_epoch_changed_during_scene_read");
        if (point && !transport_->point_owned_by(*point, hwnd)) raise_reason("input_path_became_occluded");
    } else if (kind == "owned_escape") {
        const std::string epoch = input_epoch();
        escape_guard(command, window, escape_reader, proof_context());
        guard();
        if (input_epoch() != epoch) raise_reason("owned_escape_epoch_changed_during_receiver_read");
    }
}

json WindowsInputAdapter::send(const InputCommand& command, const std::string& operation_id,
                               const SceneReader& pointer_reader, const SceneReader& escape_reader, const ClickGuard& click_guard) {
    mini_torvek::InputScope input_lock;  // the process-wide input lock, without limit
    std::lock_guard lock(lock_);
    return send_locked(command, operation_id, pointer_reader, escape_reader, click_guard);
}

DesktopPoint WindowsInputAdapter::client_point(const InputCommand& command, const WindowSnapshot& window) {
    const std::string kind = command.kind();
    const auto x = command.number_of("x");
    const auto y = command.number_of("y");
    if (!x || !y) raise_reason("finite_client_pixel_required");
    const double width = static_cast<double>(window.width());
    const double height = static_cast<double>(window.height());
    if (!(*x >= 0 && *x < width && *y >= 0 && *y < height)) raise_reason("client_pixel_out_of_bounds");
    const DesktopPoint point{window.client_rect[0] + round_half_even(*x), window.client_rect[1] + round_half_even(*y)};
    if (!(point[0] >= window.client_rect[0] && point[0] < window.client_rect[2] &&
          point[1] >= window.client_rect[1] && point[1] < window.client_rect[3])) {
        raise_reason("rounded_client_pixel_out_of_bounds");
    }
    if (!transport_->point_owned_by(point, window.hwnd)) raise_reason("click_target_occluded");
    if (kind != "click") {
        const auto safe = four_finite_numbers(command.fields()["safe_rect"]);
        if (!safe) raise_reason("source_bound_safe_rect_required");
        const auto [sx, sy, sw, sh] = *safe;
        if (!(0 <= sx && sx < sx + sw && sx + sw <= width && 0 <= sy && sy < sy + sh && sy + sh <= height)) {
            raise_reason("safe_rect_outside_client");
        }
        if (kind == "scroll") {
            const json& delta = command.fields()["delta"];
            const auto d = base::is_integer(delta) ? base::integer_value(delta) : std::nullopt;
            if (!d || *d == 0 || *d % 120 != 0 || std::llabs(*d) > 600) {
                raise_reason("scroll_requires_one_to_five_120_unit_notches");
            }
        }
        if (kind == "map_long_press") {
            const auto hold = command.number_of("hold_seconds");
            if (!hold || *hold < 0.05 || *hold > 5) {
                raise_reason("source_hold_threshold_required_between_0.05_and_5_seconds");
            }
        }
        if (kind == "map_drag") {
            const auto duration = command.number_of("duration");
            if (!duration || *duration < 0.08 || *duration > 0.4) raise_reason("map_drag_duration_out_of_bounds");
            const auto ex = command.number_of("end_x");
            const auto ey = command.number_of("end_y");
            if (!ex || !ey) raise_reason("map_drag_endpoint_required");
            if (!(std::hypot(*ex - *x, *ey - *y) > 12.0)) raise_reason("map_drag_must_not_be_a_click");
        }
        for (const auto& [px, py] : checked_points(command, *x, *y)) {
            const double rx = static_cast<double>(round_half_even(px));
            const double ry = static_cast<double>(round_half_even(py));
            if (!(rx >= sx && rx < sx + sw && ry >= sy && ry < sy + sh)) raise_reason("map_input_leaves_source_safe_rect");
            const DesktopPoint desk{window.client_rect[0] + round_half_even(px), window.client_rect[1] + round_half_even(py)};
            if (!transport_->point_owned_by(desk, window.hwnd)) raise_reason("map_segment_occluded");
        }
    }
    return point;
}

json WindowsInputAdapter::send_locked(const InputCommand& command, const std::string& operation_id,
                                      const SceneReader& pointer_reader, const SceneReader& escape_reader,
                                      const ClickGuard& click_guard) {
    json receipt = new_receipt(operation_id, command, utc_now(clock_));
    // A non-finite number has no canonical text: refuse it before the
    // fingerprint, so nothing unreadable ever reaches the ledger.
    if (command.has_non_finite_number()) {
        receipt["reason"] = "non_finite_input_value";
        return receipt;
    }
    const auto fingerprint = command_fingerprint(command);
    if (!fingerprint) {
        receipt["reason"] = "invalid_unicode_input";
        return receipt;
    }
    std::string stored_fingerprint;
    json stored;
    if (ledger_.get(operation_id, &stored_fingerprint, &stored)) {
        if (stored_fingerprint == *fingerprint) {
            stored["duplicate_prevented"] = true;
            return stored;
        }
        receipt["reason"] = "operation_id_command_conflict";
        return receipt;
    }

    const std::string kind = command.kind();
    try {
        check_fields(command, operation_id);
        WindowSnapshot window = guard(!dry_run_, true);
        if (!rect_equals(command.fields()["expected_rect"], window.client_rect)) raise_reason("target_geometry_evidence_stale");

        std::optional<DesktopPoint> point;
        if (has_point(kind)) point = client_point(command, window);
        if (is_pointer_kind(kind)) {
            pointer_guard(command, window, pointer_reader, proof_context());
            receipt["input_epoch"] = command.text_of("input_epoch");
            receipt["target_binding"] = command.fields()["probe_context"];
            receipt["probe_operation_id"] =
                kind == "pointer_probe" ? operation_id : command.fields()["pointer_verified"].value("probe_operation_id", "");
        }
        if (kind == "owned_escape") {
            escape_guard(command, window, escape_reader, proof_context());
            window = guard(!dry_run_, true);
            if (input_epoch() != command.text_of("input_epoch")) raise_reason("owned_escape_epoch_changed_during_receiver_read");
            receipt["input_epoch"] = command.text_of("input_epoch");
            receipt["target_binding"] = json::parse(canonical(command.fields()["escape_binding"]));
        }
        receipt["window"] = window.to_json();
        receipt["screen_point"] = point ? json::array({(*point)[0], (*point)[1]}) : json();
        if (dry_run_) {
            receipt["status"] = STATUS_DRY_RUN;
            receipt["reason"] = "input_disabled";
            return receipt;
        }
        if (!armed_) raise_reason("explicit_user_start_required");
        // A dry run reads nothing of the game for a click it does not send.
        const bool guarded_click = kind == "click" && click_guard;
        if (guarded_click) click_guard(command, window);
        guard();
        receipt["status"] = STATUS_UNKNOWN;
        receipt["attempted"] = true;
        receipt["reason"] = DISPATCH_INTENT_PERSISTED;
        ledger_.reserve(operation_id, *fingerprint, receipt);
        try {
            guard();
        } catch (const std::exception& e) {
            receipt["status"] = STATUS_BLOCKED;
            receipt["attempted"] = false;
            receipt["reason"] = std::string("stopped_before_dispatch:") + e.what();
            ledger_.finish(operation_id, receipt);
            return receipt;
        }
        // The dispatch checks of a click still see its probe as the latest
        // input; the click becomes the latest once the transport returned
        // (or, when it raised, in the handler below).
        // The transport checks before every event, the first one before
        // anything goes out: the row says so then, so that a process ended
        // before that moment leaves a row that proves nothing was sent.
        bool started = false;
        const json summary = transport_->send(
            command, point,
            [&](const std::optional<DesktopPoint>& p) {
                dispatch_check(command, p, pointer_reader, escape_reader);
                if (!started && guarded_click) click_guard(command, guard());
                if (!started) {
                    started = true;
                    receipt["reason"] = DISPATCH_STARTED;
                    ledger_.finish(operation_id, receipt);
                }
            },
            [this](base::Duration d) { wait(d); });
        {
            std::lock_guard state(state_mutex_);
            last_input_operation_id_ = operation_id;
        }
        receipt["transport"] = summary;
        receipt["status"] = summary.value("complete", false) ? STATUS_SENT_UNCONFIRMED : STATUS_UNKNOWN;
        receipt["reason"] = "game_effect_requires_observation";
        receipt["dispatch_finished_at"] = utc_now(clock_);
        ledger_.finish(operation_id, receipt);
        return receipt;
    } catch (const std::exception& e) {
        json row;
        bool found = false;
        try {
            found = ledger_.get(operation_id, nullptr, &row);
        } catch (const std::exception&) {
            found = false;
        }
        // A row still at its intent was refused by the check before the first
        // event (a click's scene guard, the window, the pointer scene):
        // nothing went out, and the row says so.
        if (found && text_is(row, "reason", DISPATCH_INTENT_PERSISTED)) {
            row["status"] = STATUS_BLOCKED;
            row["attempted"] = false;
            row["reason"] = std::string("stopped_before_dispatch:") + e.what();
            ledger_.finish(operation_id, row);
            return row;
        }
        if (found) {
            std::lock_guard state(state_mutex_);
            last_input_operation_id_ = operation_id;
            row["reason"] = std::string("dispatch_or_receipt_error:") + e.what();
            return row;
        }
        receipt["status"] = STATUS_BLOCKED;
        receipt["attempted"] = false;
        receipt["reason"] = e.what();
        return receipt;
    }
}

bool WindowsInputAdapter::never_dispatched(const std::string& operation_id) const {
    json row;
    if (!ledger_.get(operation_id, nullptr, &row)) return true;
    if (text_is(row, "reason", DISPATCH_INTENT_PERSISTED)) return true;
    return text_is(row, "status", STATUS_BLOCKED) && value_of(row, "attempted") == false;
}

json WindowsInputAdapter::capture_pixels(cv::Mat& rgb) {
    WindowSnapshot window = guard(false, true);
    const std::string started = utc_now(clock_);
    rgb = mini_torvek::capture_region(
        mini_torvek::CaptureBounds{window.client_rect[0], window.client_rect[1], window.client_rect[2], window.client_rect[3]});
    window = guard(false, true);
    if (rgb.cols != window.width() || rgb.rows != window.height()) raise_reason("captured_client_geometry_mismatch");
    if (!rgb.isContinuous()) rgb = rgb.clone();
    return {{"hash_format", "image-mode-size-raw-pixels-v1"},
            {"observed_at", started},
            {"capture_finished_at", utc_now(clock_)},
            {"window", window.to_json()},
            {"source", "visible_client_pixels"},
            {"storage", "ram-only"}};
}

json WindowsInputAdapter::capture_image(cv::Mat* image) {
    cv::Mat rgb;
    json meta = capture_pixels(rgb);
    meta["sha256"] = frame_digests_->digest(rgb);
    if (image) *image = std::move(rgb);
    return meta;
}

PendingCapture WindowsInputAdapter::begin_capture_image(cv::Mat* image) {
    cv::Mat rgb;
    json meta = capture_pixels(rgb);
    PendingCapture pending(std::move(meta), rgb, frame_digests_);
    if (image) *image = std::move(rgb);
    return pending;
}

json WindowsInputAdapter::capture(const std::filesystem::path& destination) {
    cv::Mat rgb;
    json meta = capture_image(&rgb);
    const std::string file = encode_image_file(
        destination, RgbPixels{rgb.cols, rgb.rows,
                               std::string_view(reinterpret_cast<const char*>(rgb.data), rgb.total() * rgb.elemSize())});
    if (destination.has_parent_path()) std::filesystem::create_directories(destination.parent_path());
    base::write_file_atomic(destination, file);
    meta["path"] = destination.string();
    meta["pixel_sha256"] = meta["sha256"];
    meta["sha256"] = digest(file);
    meta["hash_format"] = "file-bytes";
    meta["storage"] = "explicit-diagnostic-file";
    return meta;
}


}  // namespace torvek2
