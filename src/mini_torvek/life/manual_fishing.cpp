#include "mini_torvek/life/manual_fishing.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/life/life_service.hpp"
#include "mini_torvek/life/run_store.hpp"
#include "mini_torvek/window/fullscreen_popup_dismissal.hpp"
#include "mini_torvek/window/idleness.hpp"
#include "mini_torvek/window/timing.hpp"
#include "mini_torvek/gameio/server_event.hpp"

namespace mini_torvek::life {

namespace {

using nlohmann::json;

// The main buttons of a character standing idle at a fishing spot.
constexpr std::string_view FISHING_IDLE_BUTTONS[] = {"Compass", "Fishing"};
constexpr int SUCCESS_STATE = fishing_packets::SUCCEED;

// The capture epoch a flow id begins with (the digits before the first ":").
std::optional<long long> flow_epoch(const json& event) {
    const auto it = event.find("flow");
    if (it == event.end() || !it->is_string()) return std::nullopt;
    const std::string& flow = it->get_ref<const std::string&>();
    const std::size_t colon = flow.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    long long value = 0;
    for (std::size_t i = 0; i < colon; ++i) {
        if (flow[i] < '0' || flow[i] > '9' || value > (1LL << 50)) return std::nullopt;
        value = value * 10 + (flow[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<std::int64_t> fishing_goal(const json& goal) {
    if (goal.is_null()) return std::nullopt;
    if (goal.is_number_integer() || goal.is_number_unsigned()) {
        if (goal.is_number_unsigned() && goal.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            throw MiniError(MSG_FISHING_GOAL);
        }
        const auto value = goal.get<std::int64_t>();
        if (value >= 1) return value;
    } else if (goal.is_number_float()) {
        const double value = goal.get<double>();
        if (std::isfinite(value) && value >= 1 && value < 9e18 && std::floor(value) == value) {
            return static_cast<std::int64_t>(value);
        }
    }
    throw MiniError(MSG_FISHING_GOAL);
}

StreamFactory fishing_streams() {
    return [] { return std::make_unique<TcpStream>(fishing_packets::decode, fishing_packets::FISHING_OPS); };
}

ManualFishing::ManualFishing(LifeService& service) : service_(service) {
    pull_options_.wait_for_idle = false;
    pull_options_.skip_if_guard_fails = true;
    pull_options_.guard = [this] { return pull_guard(); };
    pull_options_.before_send = [this] { pull_before_send(); };
}

ManualFishing::~ManualFishing() = default;

double ManualFishing::wall_now() const {
    return std::chrono::duration<double>(service_.clock().utc_now().time_since_epoch()).count();
}

FishingSourceKey ManualFishing::source_key() {
    const CaptureSnapshot snapshot = source_->snapshot();
    return {snapshot.epoch, snapshot.generation};
}

FishingObservationKey ManualFishing::observation_key(const Receipt& r) {
    FishingObservationKey key;
    key.source = source_key();
    key.input_stamp = last_input_stamp();
    key.last_at = r.last_at;
    key.flow = r.flow;
    key.epoch = r.epoch;
    key.state = r.state;
    key.started = r.started;
    key.invalid = r.invalid;
    key.terminal = r.terminal;
    key.auto_mode = r.auto_mode;
    key.gauge_version = r.gauge_version;
    key.cooldown_until = r.cooldown_until;
    return key;
}

void ManualFishing::save(const json& fields) {
    if (RunStore* store = service_.run_store()) store->set_run(fields);
}

ServerEvent* ManualFishing::next_event() {
    if (!taken_.empty()) {
        spent_.push_back(std::move(taken_.front()));
        taken_.pop_front();
    } else if (std::optional<ServerEvent> event = source_->next_event()) {
        spent_.push_back(std::move(*event));
    } else {
        return nullptr;
    }
    return &spent_.back();
}

bool ManualFishing::drain(Receipt& receipt, const FishingSourceKey& key, bool changed) {
    if (receipt.has_result()) return false;
    bool rebound = false;
    bool emptied = false;
    for (std::size_t n = 0; n < FISHING_DRAIN_LIMIT; ++n) {
        const ServerEvent* event = next_event();
        if (!event) {
            emptied = true;
            break;
        }
        if (changed && !rebound && flow_epoch(*event) == key.epoch) {
            const std::string flow = event->value("flow", std::string());
            if (receipt.epoch != key.epoch || receipt.flow != flow) {
                rebound = receipt.recover(std::nullopt, key.epoch, flow, true);
            }
        }
        receipt.accept(*event);
        if (receipt.has_result()) break;
    }
    // The next personal message of the new epoch sets the flow.
    if (changed && !rebound) receipt.recover(std::nullopt, key.epoch, std::nullopt, true);
    return emptied;
}

bool ManualFishing::restore_source(Receipt& receipt) {
    // Read before the queue is looked at, so an event queued meanwhile moves
    // them past what this look settles on.
    const std::optional<CaptureMarks> marks = source_->marks();
    if (marks && settled_ && settled_->marks.version == marks->version && settled_->key == cast_source_key_) {
        if (settled_->marks == *marks && taken_.empty()) return false;
        // Only events arrived: the key and the health are the settled look's.
        if (drain(receipt, settled_->key, false)) {
            settled_->marks = *marks;
        } else {
            settled_.reset();
        }
        return false;
    }
    settled_.reset();
    const CaptureSnapshot snapshot = source_->snapshot();
    FishingSourceKey key{snapshot.epoch, snapshot.generation};
    bool changed = key != cast_source_key_;
    const bool emptied = drain(receipt, key, changed);
    cast_source_key_ = key;
    // The state's version unchanged since the snapshot: its health holds.
    const std::optional<CaptureMarks> after = marks ? source_->marks() : std::nullopt;
    const bool same_state = after && after->version == snapshot.version;
    if (same_state ? snapshot.healthy : source_->snapshot().healthy) {
        if (same_state && emptied && marks->version == snapshot.version) settled_ = Settled{*marks, key};
        return changed;
    }
    // A gap: the cast keeps its counts but loses its authority to act.
    if (receipt.result().is_null()) receipt.invalidate();
    service_.resume_packet_source(*source_, nullptr, false);
    key = source_key();
    const bool changed_again = key != cast_source_key_;
    drain(receipt, key, changed_again);
    cast_source_key_ = key;
    return changed || changed_again;
}

bool ManualFishing::source_healthy() {
    if (settled_) {
        const std::optional<CaptureMarks> marks = source_->marks();
        if (marks && marks->version == settled_->marks.version) return true;
    }
    return source_->snapshot().healthy;
}

bool ManualFishing::movement_guard(Receipt& watcher, const std::optional<FishingObservationKey>& expected) {
    restore_source(watcher);
    if (watcher.auto_mode == true || !watcher.result().is_null()) return false;
    if (expected) return observation_key(watcher) == *expected;
    return !watcher.started && !watcher.invalid && !watcher.gauge && wall_now() >= watcher.cooldown_until;
}

std::optional<FishingReceipt> ManualFishing::cast(bool direct) {
    if (resume_receipt_) {
        pending_ = *resume_receipt_;
    } else {
        pending_.emplace(floor_, follow_terminal_);
        pending_->recovery_enabled = true;  // fresh personal state, without its wait message
    }
    cast_time_ = pending_->after;
    return direct ? direct_cast() : full_cast();
}

std::optional<FishingReceipt> ManualFishing::direct_cast() {
    const std::optional<FishingObservationKey> expected = resume_receipt_ ? idle_proof_ : std::nullopt;
    InputOptions options;
    options.wait_for_idle = false;
    options.skip_if_guard_fails = true;
    options.guard = [&] { return movement_guard(*pending_, expected); };
    options.before_send = [&] {
        if (!movement_guard(*pending_, expected)) throw InputInterrupted(MSG_FISHING_DIRECT_REFUSED);
        cast_source_key_ = source_key();
        cast_time_ = wall_now();
        pending_.emplace(cast_time_);
    };
    try {
        if (!service_.input("fishing_key", std::string("SPACE"), options)) {
            if (!pending_->started && pending_->result().is_null()) pending_->recover();
            return pending_;
        }
    } catch (const InputInterrupted& e) {
        service_.status(e.what());
        return pending_;
    }
    return pending_;
}

std::optional<FishingReceipt> ManualFishing::full_cast() {
    std::optional<FishingObservationKey> expected = resume_receipt_ ? idle_proof_ : std::nullopt;
    const base::Seconds hold = timing::fishing_movement_hold();
    base::MonoTime pressed{};
    const auto move = [&](const char* key) {
        InputOptions options;
        options.skip_if_guard_fails = true;
        options.guard = [&] { return movement_guard(*pending_, expected); };
        options.before_send = [&] {
            if (!movement_guard(*pending_, expected)) throw InputInterrupted(MSG_FISHING_MOVE_REFUSED);
            pressed = service_.clock().monotonic_now();
        };
        try {
            if (!service_.input("fishing_key", std::make_pair(std::string(key), hold), options)) return false;
        } catch (const InputInterrupted& e) {
            service_.status(e.what());
            return false;
        }
        // The press is the program's own: the proof now carries its stamp.
        if (expected) expected->input_stamp = service_.input_stamps().own;
        return true;
    };
    if (!move("S")) return pending_;
    service_.wait_input_interval(pressed);
    if (!move("W")) return pending_;

    resume_receipt_.reset();
    idle_proof_.reset();
    cast_time_ = wall_now();
    pending_.reset();
    Receipt watcher(cast_time_);
    watcher.recovery_enabled = true;
    const std::int64_t generation = service_.input_resume_generation();
    service_.wait_input_interval(pressed);

    const auto context_unchanged = [&] {
        return source_->snapshot().healthy && service_.input_resume_generation() == generation &&
               detail::input_is_owned(service_, service_.guard_input_stamp());
    };
    InputOptions options;
    options.wait_for_idle = false;
    options.skip_if_guard_fails = true;
    options.guard = context_unchanged;
    options.before_send = [&] {
        restore_source(watcher);
        if (watcher.started || watcher.gauge || wall_now() < watcher.cooldown_until || watcher.auto_mode == true ||
            !watcher.result().is_null()) {
            pending_ = watcher;
            throw InputInterrupted(MSG_FISHING_CAST_STATE);
        }
        if (!context_unchanged()) throw InputInterrupted(MSG_FISHING_CAST_CONTEXT);
        cast_source_key_ = source_key();
        cast_time_ = wall_now();
        pending_.emplace(cast_time_);
    };
    try {
        if (!service_.input("fishing_key", std::string("SPACE"), options)) return std::nullopt;
    } catch (const InputInterrupted& e) {
        service_.status(e.what());
        return pending_;
    }
    return pending_;
}

bool ManualFishing::pull(Receipt& receipt) {
    const std::optional<long long> token = receipt.pull_candidate(wall_now());
    if (!token) return false;
    pulling_ = PullAttempt{.receipt = &receipt, .token = *token, .first = true, .generation = 0, .stamp = std::nullopt};
    try {
        return service_.input("fishing_key", pull_key_, pull_options_);
    } catch (const InputInterrupted& e) {
        service_.status(e.what());
        return false;
    }
}

bool ManualFishing::pull_guard() {
    Receipt& receipt = *pulling_.receipt;
    const bool changed = restore_source(receipt);
    const std::int64_t now_generation = service_.input_resume_generation();
    const std::optional<std::uint32_t> now_stamp = service_.guard_input_stamp();
    if (pulling_.first) {
        pulling_.first = false;
        pulling_.generation = now_generation;
        pulling_.stamp = now_stamp;
    }
    return now_stamp && pulling_.stamp == now_stamp && pulling_.generation == now_generation && !changed &&
           source_healthy() && receipt.pull_candidate(wall_now()) == pulling_.token;
}

void ManualFishing::pull_before_send() {
    if (!pull_guard() || !pulling_.receipt->mark_pull(pulling_.token, wall_now())) {
        throw InputInterrupted(MSG_FISHING_PULL_REFUSED);
    }
}

std::optional<FishingObservationKey> ManualFishing::recovery_idle(Receipt& receipt) {
    if (!service_.observation_foreground()) return std::nullopt;
    try {
        fullscreen_popup::recover_fullscreen_popup(service_);
    } catch (const InputInterrupted&) {
        return std::nullopt;
    } catch (const ObservationUnavailable&) {
        return std::nullopt;
    }
    restore_source(receipt);
    if (!receipt.result().is_null() || receipt.auto_mode == true) return std::nullopt;
    const FishingObservationKey first = observation_key(receipt);
    json activity;
    try {
        if (!service_.connector()) return std::nullopt;
        activity = service_.connector()->read_activity();
    } catch (const Cancelled&) {
        throw;
    } catch (const GameClientClosed&) {
        throw;
    } catch (const MiniError&) {
        return std::nullopt;  // only delays the recovery
    }
    service_.check();
    restore_source(receipt);
    const FishingObservationKey second = observation_key(receipt);
    const std::string button = main_button(activity);
    const bool idle = source_->snapshot().healthy && first == second && detail::field_blockers(activity).empty() &&
                      detail::activity_idle(activity) &&
                      std::find(std::begin(FISHING_IDLE_BUTTONS), std::end(FISHING_IDLE_BUTTONS), button) !=
                          std::end(FISHING_IDLE_BUTTONS);
    if (!idle) return std::nullopt;
    return second;
}

std::optional<json> ManualFishing::watch(Receipt& receipt, bool recovering) {
    const auto span = [](base::Seconds s) { return std::chrono::duration_cast<base::Duration>(s); };
    int idle_reads = 0;
    base::MonoTime read_due = service_.clock().monotonic_now();
    bool recovery_posted = false;
    while (true) {
        service_.check();
        restore_source(receipt);
        if (receipt.invalid) {
            recovering = true;
        } else if (receipt.started) {
            recovering = false;
        }
        if (receipt.auto_mode == true) {
            save({{"state", "incomplete"}, {"completed", completed_}});
            return json{{"state", "incomplete"}, {"reason", MSG_FISHING_AUTO_MODE}, {"completed", completed_}};
        }
        if (receipt.has_result()) {
            const json result = receipt.result();
            const bool success = result.value("state", 0) == SUCCESS_STATE;
            ++attempts_;
            if (success) ++completed_;
            save({{"completed", completed_}, {"attempts", attempts_}, {"state", "between_casts"}});
            service_.status("수동낚시 · 성공 " + std::to_string(completed_) + "회 / 종료 " + std::to_string(attempts_) + "회");
            floor_ = result.value("at", floor_);
            follow_terminal_ = true;
            direct_next_ = success;
            resume_receipt_.reset();
            idle_proof_.reset();
            return std::nullopt;
        }
        const double quiet_since = std::max(receipt.after, receipt.last_at.value_or(receipt.after));
        const bool quiet = wall_now() - quiet_since >= FISHING_QUIET.count();
        const base::MonoTime now = service_.clock().monotonic_now();
        if ((recovering || quiet) && now >= read_due) {
            if (!recovery_posted) {
                service_.status(MSG_FISHING_RECOVERY);
                recovery_posted = true;
            }
            if (!receipt.started && !receipt.invalid) receipt.recover();
            const std::optional<FishingObservationKey> proof = recovery_idle(receipt);
            if (proof) {
                idle_reads = idle_proof_ && *idle_proof_ == *proof ? idle_reads + 1 : 1;
                idle_proof_ = proof;
            } else {
                idle_reads = 0;
                idle_proof_.reset();
            }
            read_due = service_.clock().monotonic_now() + span(FISHING_RECOVERY_READS);
            if (!receipt.result().is_null() || receipt.auto_mode == true) continue;
            if (idle_reads >= 2) {
                service_.status(MSG_FISHING_IDLE_END);
                direct_next_ = false;
                resume_receipt_ = receipt;
                return std::nullopt;
            }
        } else if (!recovering && !quiet) {
            idle_reads = 0;
            idle_proof_.reset();
        }
        if (pull(receipt)) continue;
        // The gauge's press must follow its event at once: the door's checks
        // of that press run while waiting and hold until something changes.
        service_.arm_input("fishing_key");
        spent_.clear();
        if (std::optional<ServerEvent> event =
                source_->wait_event(span(FISHING_WATCH_WAIT), service_.clock(), service_.stop_token())) {
            taken_.push_back(std::move(*event));
        }
    }
}

json ManualFishing::run(std::optional<std::int64_t> goal) {
    goal_ = goal;
    service_.prepare();
    source_ = service_.make_capture(fishing_streams());
    struct Closer {
        CaptureSource& source;
        ~Closer() { source.close(); }
    } closer{*source_};

    RunStore* store = service_.run_store();
    if (!store) throw MiniError(MSG_NO_RUN_STORE);
    const std::optional<std::string>& task = service_.task_identity();
    const std::string signature = task ? *task : base::random_hex(32);
    const json goal_json = goal_ ? json(*goal_) : json(nullptr);
    const json run = store->begin_run(
        "fishing", signature, {{"completed", 0}, {"attempts", 0}, {"state", "running"}, {"goal", goal_json}});
    const auto whole = [&](const char* key) {
        const auto it = run.find(key);
        return it != run.end() && it->is_number_integer() ? it->get<std::int64_t>() : std::int64_t{0};
    };
    completed_ = whole("completed");
    attempts_ = whole("attempts");

    try {
        source_->start();
        service_.resume_packet_source(*source_, nullptr, true);
        service_.status(MSG_FISHING_START);
        floor_ = wall_now();
        while (true) {
            service_.check();
            if (goal_ && completed_ >= *goal_) {
                save({{"state", "complete"}, {"completed", completed_}});
                return {{"state", "complete"}, {"completed", completed_}, {"basis", FISHING_BASIS}};
            }
            save({{"state", "running"}});
            if (!source_->snapshot().healthy) service_.resume_packet_source(*source_, nullptr, false);
            if (!resume_receipt_) cast_source_key_ = source_key();
            std::optional<Receipt> receipt = cast(direct_next_);
            const bool recovering = !receipt || receipt->invalid;
            if (!receipt) {
                receipt.emplace(cast_time_);
                receipt->recover(std::nullopt, cast_source_key_.epoch);
                service_.status(MSG_FISHING_RECAST_WAIT);
            }
            service_.status(MSG_FISHING_WATCH);
            if (std::optional<json> record = watch(*receipt, recovering)) return *record;
        }
    } catch (const Cancelled&) {
        save({{"state", "cancelled"}, {"completed", completed_}});
        throw;
    }
}

}  // namespace mini_torvek::life
