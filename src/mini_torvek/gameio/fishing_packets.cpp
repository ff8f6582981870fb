#include "mini_torvek/gameio/fishing_packets.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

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

bool is_fishing_kind(const std::string& kind) {
    return kind == "fishing_mode" || kind == "fishing_state" || kind == "fishing_cooldown" || kind == "fishing_gauge";
}

// The decimal epoch before the colon of a flow id.
std::optional<long long> flow_prefix(const std::string& flow) {
    const auto colon = flow.find(':');
    const std::string prefix = flow.substr(0, colon);
    if (prefix.empty() || prefix.size() > 18 || !std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::stoll(prefix);
}

std::optional<long long> epoch_of(const ServerEvent& event, const std::string& flow) {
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
    switch (opcode) {
        case MODE:
            if (b.size() != 1 || static_cast<std::uint8_t>(b[0]) > 1) return false;
            event = {{"kind", "fishing_mode"}, {"auto_mode", b[0] == 1}};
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
            return true;
        }
        default:
            return false;
    }
}

}  // namespace fishing_packets

using namespace fishing_packets;

FishingReceipt::FishingReceipt(double after_in, bool terminal_floor) : after(after_in), after_terminal(terminal_floor) {}

void FishingReceipt::bind(long long event_epoch, const std::string& event_flow) {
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
    if (!event.is_object()) return false;
    const auto* at_value = base::find_member(event, "at");
    if (!at_value || !base::is_finite_number(*at_value)) return false;
    const double at = at_value->get<double>();
    const std::string kind = base::text_member(event, "kind");
    const bool reset = kind == "stream_reset";
    if (!reset && !is_fishing_kind(kind)) return false;
    const auto* state_value = kind == "fishing_state" ? base::find_member(event, "state") : nullptr;
    const long long event_state = state_value ? base::integer_value(*state_value).value_or(-1) : -1;
    if (kind == "fishing_state" && (event_state < NO_CAST || event_state > ABORTED)) return false;
    const bool begins_cast = kind == "fishing_mode" || event_state == WAIT || event_state == BITE;
    if (!(at > after || (after_terminal && at == after && begins_cast))) return false;
    if (last_at && at < *last_at) return false;
    const std::string event_flow = base::text_member(event, "flow");
    if (event_flow.empty()) return false;
    const auto event_epoch = epoch_of(event, event_flow);
    if (!event_epoch || retired.count({*event_epoch, event_flow})) return false;

    if (epoch && *event_epoch != *epoch) {
        if (*event_epoch < *epoch || terminal) return false;
        recover(std::nullopt, *event_epoch, std::nullopt, true);
    }
    if (flow && !bind_next && event_flow != *flow) return false;
    if (reset) {
        if (flow && event_flow == *flow) {
            last_at = at;
            invalidate("stream_gap");
        }
        return false;
    }
    if (bind_next) bind(*event_epoch, event_flow);

    if (kind == "fishing_mode") {
        bind(*event_epoch, event_flow);
        auto_mode = event.value("auto_mode", false);
        last_at = at;
        return true;
    }
    if (terminal) return false;
    if (!started && !recovery_enabled && !(kind == "fishing_state" && event_state == WAIT)) return false;
    if (!flow) bind(*event_epoch, event_flow);
    last_at = at;

    if (kind == "fishing_state") {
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
    if (kind == "fishing_cooldown") {
        const double start = event.value("start_offset", 0.0);
        const double duration = event.value("duration", 0.0);
        cooldown_until = std::max(cooldown_until, at + std::max(0.0, start) + duration);
        return true;
    }
    // fishing_gauge
    Gauge g{event.value("current", 0.0),      event.value("target", 0.0), event.value("begin_offset", 0.0),
            event.value("end_offset", 0.0),   event.value("chance_offset", 0.0), at};
    const std::pair<long long, std::string> source{*event_epoch, event_flow};
    if (last_gauge && last_gauge->first == source && last_gauge->second == g) return false;
    last_gauge = std::make_pair(source, g);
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
