#include "mini_torvek/gameio/fishing_packets.hpp"
#include "mini_torvek/gameio/server_event.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"

namespace mini_torvek {

namespace {

float f32(std::string_view b, std::size_t at) {
    const auto bits = static_cast<std::uint32_t>(body_le(b, at, 4));
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::int32_t i32(std::string_view b, std::size_t at) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(body_le(b, at, 4)));
}

enum class EventKind { other, reset, mode, state, cooldown, gauge };

EventKind kind_named(const nlohmann::json* kind) {
    if (!kind || !kind->is_string()) return EventKind::other;
    const std::string& name = kind->get_ref<const std::string&>();
    if (name == "fishing_mode") return EventKind::mode;
    if (name == "fishing_state") return EventKind::state;
    if (name == "fishing_cooldown") return EventKind::cooldown;
    if (name == "fishing_gauge") return EventKind::gauge;
    if (name == "stream_reset") return EventKind::reset;
    return EventKind::other;
}

EventKind kind_typed(fishing_packets::FishingEventFields::Kind kind) {
    using Kind = fishing_packets::FishingEventFields::Kind;
    switch (kind) {
        case Kind::mode:
            return EventKind::mode;
        case Kind::state:
            return EventKind::state;
        case Kind::cooldown:
            return EventKind::cooldown;
        case Kind::gauge:
            return EventKind::gauge;
    }
    return EventKind::other;
}

// The decimal epoch before the colon of a flow id (the whole id without one).
std::optional<long long> flow_prefix(std::string_view flow) {
    const std::string_view prefix = flow.substr(0, flow.find(':'));
    if (prefix.empty() || prefix.size() > 18) return std::nullopt;
    long long value = 0;
    for (const char c : prefix) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::optional<long long> epoch_of(const nlohmann::json& event, std::string_view flow) {
    const auto prefix = flow_prefix(flow);
    if (const auto* own = base::find_member(event, "epoch")) {
        const auto value = base::integer_value(*own);
        if (!value || *value < 0) return std::nullopt;
        if (prefix && *prefix != *value) return std::nullopt;
        return *value;
    }
    return prefix;
}

}  // namespace

namespace fishing_packets {

const std::set<std::uint32_t> FISHING_OPS = {MODE, STATE, COOLDOWN, GAUGE};

bool decode(std::uint32_t opcode, std::optional<std::string_view> body, ServerEvent& event) {
    if (!body) return false;
    const std::string_view b = *body;
    auto finite = [](float v) { return std::isfinite(v); };
    auto fields = std::make_shared<FishingEventFields>();
    switch (opcode) {
        case MODE:
            if (b.size() != 1 || static_cast<std::uint8_t>(b[0]) > 1) return false;
            event = {{"kind", "fishing_mode"}, {"auto_mode", b[0] == 1}};
            fields->kind = FishingEventFields::Kind::mode;
            fields->auto_mode = b[0] == 1;
            event.typed = std::move(fields);
            return true;
        case STATE: {
            if (b.size() != 20) return false;
            const std::int32_t state = i32(b, 0);
            const float max_gauge = f32(b, 8);
            if (state < 0 || state > 5 || !finite(max_gauge) || max_gauge < 0) return false;
            event = {{"kind", "fishing_state"},
                     {"state", state},
                     {"fishery_wire_symbol", i32(b, 4)},
                     {"max_gauge", static_cast<double>(max_gauge)},
                     {"rarity", i32(b, 12)},
                     {"balloon_wire_symbol", i32(b, 16)}};
            fields->kind = FishingEventFields::Kind::state;
            fields->state = state;
            event.typed = std::move(fields);
            return true;
        }
        case COOLDOWN: {
            if (b.size() != 8) return false;
            const float start = f32(b, 0);
            const float duration = f32(b, 4);
            if (!finite(start) || !finite(duration) || duration < 0) return false;
            event = {{"kind", "fishing_cooldown"},
                     {"start_offset", static_cast<double>(start)},
                     {"duration", static_cast<double>(duration)}};
            fields->kind = FishingEventFields::Kind::cooldown;
            fields->start_offset = start;
            fields->duration = duration;
            event.typed = std::move(fields);
            return true;
        }
        case GAUGE: {
            if (b.size() != 20) return false;
            float v[5];
            for (int i = 0; i < 5; ++i) v[i] = f32(b, static_cast<std::size_t>(i) * 4);
            if (!std::all_of(v, v + 5, finite) || v[0] < 0 || v[1] < 0 || v[3] < v[2]) return false;
            event = {{"kind", "fishing_gauge"},
                     {"current", static_cast<double>(v[0])},
                     {"target", static_cast<double>(v[1])},
                     {"begin_offset", static_cast<double>(v[2])},
                     {"end_offset", static_cast<double>(v[3])},
                     {"chance_offset", static_cast<double>(v[4])}};
            fields->kind = FishingEventFields::Kind::gauge;
            fields->current = v[0];
            fields->target = v[1];
            fields->begin_offset = v[2];
            fields->end_offset = v[3];
            fields->chance_offset = v[4];
            event.typed = std::move(fields);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace fishing_packets

using namespace fishing_packets;

FishingReceipt::FishingReceipt(double after_in, bool terminal_floor) : after(after_in), after_terminal(terminal_floor) {}

void FishingReceipt::bind(long long event_epoch, std::string_view event_flow) {
    flow = event_flow;
    epoch = event_epoch;
    bind_next = false;
}

void FishingReceipt::drop_authority(std::optional<double> raise_after) {
    invalid = true;
    recovery_enabled = true;
    state.reset();
    gauge.reset();
    if (raise_after) after = std::max(after, *raise_after);
}

bool FishingReceipt::invalidate(const std::string& /*reason*/, std::optional<double> raise_after) {
    if (raise_after && !std::isfinite(*raise_after)) throw FishingArgumentError("invalid_fishing_recovery_time");
    if (terminal) return false;
    drop_authority(raise_after);
    return true;
}

bool FishingReceipt::recover(std::optional<double> raise_after, std::optional<long long> new_epoch,
                             std::optional<std::string> new_flow_id, bool new_flow) {
    if (new_epoch && *new_epoch < 0) throw FishingArgumentError("invalid_fishing_receiver_epoch");
    if (raise_after && !std::isfinite(*raise_after)) throw FishingArgumentError("invalid_fishing_recovery_time");
    if (terminal) return false;
    if (new_epoch && epoch && *new_epoch < *epoch) return false;
    if (new_flow_id) {
        const long long e = new_epoch ? *new_epoch : epoch.value_or(-1);
        if (retired.count({e, *new_flow_id})) return false;
    }
    drop_authority(raise_after);
    const bool epoch_changes = new_epoch && new_epoch != epoch;
    const bool flow_changes = new_flow_id && new_flow_id != flow;
    if (new_flow || epoch_changes || flow_changes) {
        if (flow && epoch) {
            const std::pair<long long, std::string> old{*epoch, *flow};
            const std::pair<long long, std::string> next{new_epoch.value_or(*epoch), new_flow_id.value_or("")};
            if (old != next) retired.insert(old);
        }
        flow = new_flow_id;
        auto_mode.reset();
        bind_next = !new_flow_id.has_value();
    } else if (new_flow_id) {
        flow = new_flow_id;
    }
    if (new_epoch) epoch = new_epoch;
    return true;
}

bool FishingReceipt::accept(const ServerEvent& event) {
    const nlohmann::json& object = event;
    if (!object.is_object()) return false;
    // The capture's typed envelope when it stamped one, else the object's.
    const EventEnvelope* envelope = event.envelope ? &*event.envelope : nullptr;
    double at = 0;
    if (envelope) {
        if (!envelope->at) return false;
        at = *envelope->at;
    } else {
        const auto* at_value = base::find_member(object, "at");
        if (!at_value || !base::is_finite_number(*at_value)) return false;
        at = at_value->get<double>();
    }
    // The record is final: its exact type is the whole test.
    const TypedEventFields* fields = event.typed.get();
    const FishingEventFields* typed =
        fields && typeid(*fields) == typeid(FishingEventFields) ? static_cast<const FishingEventFields*>(fields) : nullptr;
    const EventKind kind = typed ? kind_typed(typed->kind) : kind_named(base::find_member(object, "kind"));
    if (kind == EventKind::other) return false;
    long long event_state = -1;
    if (kind == EventKind::state) {
        if (typed) {
            event_state = typed->state;
        } else if (const auto* state_value = base::find_member(object, "state")) {
            event_state = base::integer_value(*state_value).value_or(-1);
        }
        if (event_state < NO_CAST || event_state > ABORTED) return false;
    }
    const bool begins_cast = kind == EventKind::mode || event_state == WAIT || event_state == BITE;
    if (!(at > after || (after_terminal && at == after && begins_cast))) return false;
    if (last_at && at < *last_at) return false;
    const std::string* flow_text = envelope ? &envelope->flow : nullptr;
    if (!envelope) {
        const auto* flow_value = base::find_member(object, "flow");
        if (!flow_value || !flow_value->is_string()) return false;
        flow_text = &flow_value->get_ref<const std::string&>();
    }
    const std::string& event_flow = *flow_text;
    if (event_flow.empty()) return false;
    const auto event_epoch = envelope ? flow_prefix(event_flow) : epoch_of(object, event_flow);
    if (!event_epoch || (!retired.empty() && retired.count({*event_epoch, event_flow}))) return false;

    if (epoch && *event_epoch != *epoch) {
        if (*event_epoch < *epoch || terminal) return false;
        recover(std::nullopt, *event_epoch, std::nullopt, true);
    }
    if (flow && !bind_next && event_flow != *flow) return false;
    if (kind == EventKind::reset) {
        if (flow && event_flow == *flow) {
            last_at = at;
            invalidate("stream_gap");
        }
        return false;
    }
    if (bind_next) bind(*event_epoch, event_flow);

    if (kind == EventKind::mode) {
        bind(*event_epoch, event_flow);
        auto_mode = typed ? typed->auto_mode : object.value("auto_mode", false);
        last_at = at;
        return true;
    }
    if (terminal) return false;
    if (!started && !recovery_enabled && !(kind == EventKind::state && event_state == WAIT)) return false;
    if (!flow) bind(*event_epoch, event_flow);
    last_at = at;

    if (kind == EventKind::state) {
        if (event_state == NO_CAST) {
            drop_authority(std::nullopt);
            state = NO_CAST;
            return true;
        }
        if (event_state == WAIT && state && *state != WAIT) drop_authority(std::nullopt);
        started = true;
        state = static_cast<int>(event_state);
        invalid = false;
        if (event_state >= SUCCEED) {
            terminal = true;
            terminal_at = at;
            terminal_state = static_cast<int>(event_state);
            gauge.reset();
        }
        return true;
    }
    if (kind == EventKind::cooldown) {
        const double start = typed ? typed->start_offset : object.value("start_offset", 0.0);
        const double duration = typed ? typed->duration : object.value("duration", 0.0);
        cooldown_until = std::max(cooldown_until, at + std::max(0.0, start) + duration);
        return true;
    }
    // the gauge
    const Gauge g = typed ? Gauge{typed->current, typed->target, typed->begin_offset, typed->end_offset,
                                  typed->chance_offset, at}
                          : Gauge{object.value("current", 0.0),      object.value("target", 0.0),
                                  object.value("begin_offset", 0.0), object.value("end_offset", 0.0),
                                  object.value("chance_offset", 0.0), at};
    if (last_gauge && last_gauge->first.first == *event_epoch && last_gauge->first.second == event_flow &&
        last_gauge->second == g) {
        return false;
    }
    if (last_gauge) {
        last_gauge->first.first = *event_epoch;
        last_gauge->first.second = event_flow;
        last_gauge->second = g;
    } else {
        last_gauge.emplace(std::make_pair(*event_epoch, event_flow), g);
    }
    gauge = g;
    ++gauge_version;
    return true;
}

std::optional<long long> FishingReceipt::pull_candidate(double now) const {
    if (invalid || terminal || !started || state != BITE || auto_mode != false || !gauge) return std::nullopt;
    if (gauge_version == pulled_version || !std::isfinite(now) || now < cooldown_until) return std::nullopt;
    const Gauge& g = *gauge;
    if (!(g.current > 0 && g.current < g.target)) return std::nullopt;
    const double opens = g.at + std::max({0.0, g.begin_offset, g.chance_offset});
    const double closes = g.at + g.end_offset;
    if (now < opens || now >= closes) return std::nullopt;
    return gauge_version;
}

bool FishingReceipt::mark_pull(long long token, double now) {
    if (pull_candidate(now) != token) return false;
    pulled_version = token;
    ++pull_count;
    return true;
}

nlohmann::json FishingReceipt::result() const {
    if (!terminal || !terminal_state) return nullptr;
    const int s = *terminal_state;
    return {{"state", s},
            {"outcome", s == SUCCEED ? "succeed" : s == FAILED ? "failed" : "aborted"},
            {"at", *terminal_at},
            {"pull_count", pull_count},
            {"basis", "personal_fishing_terminal"}};
}

}  // namespace mini_torvek
