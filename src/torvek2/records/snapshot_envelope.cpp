#include "torvek2/records/snapshot_envelope.hpp"

#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

SnapshotEnvelope SnapshotEnvelope::from_json(const nlohmann::json& snapshot) {
    SnapshotEnvelope e;
    e.mode = text_field(snapshot, "mode");
    e.ok = flag_is_true(snapshot, "ok");
    if (auto reason = text_field(snapshot, "reason"); reason && !reason->empty()) e.reason = std::move(*reason);
    if (const nlohmann::json& missing = value_of(snapshot, "missing"); !missing.is_null()) e.missing = missing;
    e.sequence_written = value_of(snapshot, "sequence");
    e.observation_id = value_of(snapshot, "observation_id");
    for (const char* key : {"character_id", "session_id", "observation_source", "observed_at", "sequence"}) {
        if (is_blank(value_of(snapshot, key))) return e;
    }
    const nlohmann::json& sequence = value_of(snapshot, "sequence");
    auto character = CharacterId::read(value_of(snapshot, "character_id"));
    auto session = SessionId::read(value_of(snapshot, "session_id"));
    auto number = integer_field(snapshot, "sequence");
    auto observed = text_field(snapshot, "observed_at");
    if (sequence.is_boolean() || !character || !session || !number || !observed) return e;
    e.character_id = std::move(character);
    e.session_id = std::move(session);
    e.sequence = number;
    e.observed_at = std::move(observed);
    return e;
}

bool ObservationClock::later_in_same_instant(const ObservationClock& previous) const {
    if (!previous.record->is_object() || !record->is_object() || !same_producer(previous)) return false;
    if (!previous.sequence || !sequence || *sequence <= *previous.sequence) return false;
    if (previous.observation_id == observation_id) return false;
    return previous.completed_ns && started_ns && completed_ns && *started_ns >= *previous.completed_ns && *completed_ns > *previous.completed_ns;
}

bool ObservationClock::unresolved_after(const ObservationClock& previous) const {
    return same_producer(previous) && observation_id != previous.observation_id && started_ns && completed_ns && previous.completed_ns &&
           *started_ns == *completed_ns && *completed_ns == *previous.completed_ns;
}

ObservationClock ObservationClock::read(nlohmann::json record) {
    ObservationClock c;
    for (std::size_t i = 0; i < CLOCK_PRODUCER_KEYS.size(); ++i) c.producer[i] = value_of(record, CLOCK_PRODUCER_KEYS[i]);
    c.sequence = integer_field(record, "sequence");
    c.started_ns = integer_field(record, "started_ns");
    c.completed_ns = integer_field(record, "completed_ns");
    c.observation_id = value_of(record, "observation_id");
    c.record = std::move(record);
    return c;
}

std::optional<ObservationClock> ObservationClock::current(const nlohmann::json& snapshot, std::string_view source) {
    const nlohmann::json& clock = value_of(snapshot, "observation_clock");
    if (clock.is_null()) return std::nullopt;
    if (!clock.is_object() || !text_is(clock, "source", source)) throw ValueRefusal("observation_clock_source_invalid");
    const auto refuse = [] { throw ValueRefusal("observation_clock_scope_or_interval_invalid"); };
    if (!has_text(clock, "producer_id")) refuse();
    for (const char* key : {"sequence", "observation_id", "session_id", "character_id", "process_started_at"}) {
        if (is_blank(value_of(clock, key)) || value_of(clock, key) != value_of(snapshot, key)) refuse();
    }
    // The producer writes its times as integers: a float, text or boolean is none.
    const auto s = base::integer_value(value_of(clock, "started_ns"));
    const auto c = base::integer_value(value_of(clock, "completed_ns"));
    if (!s || !c || *s < 0 || *s > *c) refuse();
    return read(clock);
}

}  // namespace torvek2
