#pragma once
// `SnapshotEnvelope`: what the graph executor reads of an observation
// snapshot before a planner sees it: the mode it was taken in, whether the
// read reached its end (its reason and `missing` list when not), and its
// provenance (who it belongs to, which read it was and when it was taken).
// The snapshot itself stays whole beside it for the planners, whose family
// sections are still JSON. What the run record copies as the read wrote it
// (the sequence, the time and the observation's id) is kept as written.
//
// Threads: values; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/evidence_value.hpp"
#include "torvek2/records/record_id.hpp"

namespace torvek2 {

struct SnapshotEnvelope {
    // `mode` when it is a text.
    std::optional<std::string> mode;
    // True only for the boolean true.
    bool ok = false;
    // `reason` when it is a text that is not empty.
    std::optional<std::string> reason;
    // `missing` as the read gave it (an empty list when absent or null).
    EvidenceValue missing = EvidenceValue::array();
    // The provenance; each is set only when every member of it is: the
    // owner's ids (a text or a whole number each), `observation_source`
    // present, `sequence` a whole number and `observed_at` a text.
    std::optional<CharacterId> character_id;
    std::optional<SessionId> session_id;
    std::optional<std::int64_t> sequence;
    std::optional<std::string> observed_at;
    // `sequence` and `observation_id` as written (null when absent).
    EvidenceValue sequence_written;
    EvidenceValue observation_id;

    bool provenance_complete() const { return character_id && session_id && sequence && observed_at; }
    // Reads any snapshot; what it lacks stays empty.
    static SnapshotEnvelope from_json(const nlohmann::json& snapshot);
};

// The keys that name an observation clock's producer and owner, in order.
inline constexpr std::array<std::string_view, 5> CLOCK_PRODUCER_KEYS = {"source", "producer_id", "session_id", "character_id",
                                                                        "process_started_at"};

// `ObservationClock`: the producer's clock of one snapshot, as the executor
// orders snapshots taken within one wall-clock instant by it: who took it
// (the producer and its owner), which read it was (its sequence and id) and
// when the read started and completed on the producer's monotonic clock
// (ns). The record stays whole beside it: the run keeps the last one as
// written.
struct ObservationClock {
    // The producer keys' values as written (null when absent).
    std::array<EvidenceValue, CLOCK_PRODUCER_KEYS.size()> producer;
    // Whole numbers (a whole float counts), when they are.
    std::optional<std::int64_t> sequence;
    std::optional<std::int64_t> started_ns;
    std::optional<std::int64_t> completed_ns;
    // As written (null when absent).
    EvidenceValue observation_id;
    EvidenceValue record;

    bool same_producer(const ObservationClock& other) const { return producer == other.producer; }
    // Whether this is a later read than `previous` of the same producer
    // within one wall-clock instant: a greater sequence, another read,
    // started once `previous` completed and completed after it.
    bool later_in_same_instant(const ObservationClock& previous) const;
    // Whether this is another read of the same producer that its clock
    // cannot order after `previous`: it started and completed on the very
    // tick `previous` completed on.
    bool unresolved_after(const ObservationClock& previous) const;

    // Reads any record (a run's last clock as it kept it); what it lacks
    // stays empty.
    static ObservationClock read(nlohmann::json record);
    // The snapshot's clock, none without one. A ValueRefusal
    // "observation_clock_source_invalid" for one of another `source`,
    // "observation_clock_scope_or_interval_invalid" for one without its
    // producer, of another read or owner than the snapshot (sequence,
    // observation, session, character, process start), or whose interval is
    // no interval.
    static std::optional<ObservationClock> current(const nlohmann::json& snapshot, std::string_view source);
};

}  // namespace torvek2
