#include "torvek2/records/snapshot_envelope.hpp"

#include "torvek2/records/records.hpp"

namespace torvek2 {

SnapshotEnvelope SnapshotEnvelope::from_json(const nlohmann::json& snapshot) {
    SnapshotEnvelope e;
    e.mode = text_field(snapshot, "mode");
    e.ok = flag_is_true(snapshot, "ok");
    if (auto reason = text_field(snapshot, "reason"); reason && !reason->empty()) e.reason = std::move(*reason);
    if (const nlohmann::json& missing = value_of(snapshot, "missing"); !missing.is_null()) e.missing = missing;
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

}  // namespace torvek2
