#pragma once
// `PreparedInput`: one proposal turned into input rows by an action port,
// between its `prepare` and its `send`. The rows stand in the port's own
// store; the record names them (a reference and its generation each) with
// the delay before each, the context signature they were published under,
// the evidence reference and the observation time they rest on. It also
// keeps the proposal and the input context it was prepared from, for ports
// that read them again (and for diagnostics). It is never written to disk.
//
// Threads: values; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/evidence_value.hpp"
#include "torvek2/records/input_context.hpp"

namespace torvek2 {

struct PreparedCommand {
    std::string ref;
    std::int64_t generation = 0;
    double delay_seconds = 0;
};

struct PreparedInput {
    // Names the port that prepared it; another port refuses it.
    std::string prepared_by;
    std::vector<PreparedCommand> commands;
    std::string signature;
    std::string evidence_ref;
    std::string observed_at;
    EvidenceValue proposal;
    InputContext input_context;
};

}  // namespace torvek2
