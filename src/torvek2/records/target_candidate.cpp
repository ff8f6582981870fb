#include "torvek2/records/target_candidate.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "torvek2/records/records.hpp"

namespace torvek2 {

TargetCandidate TargetCandidate::of(nlohmann::json record) {
    TargetCandidate candidate;
    candidate.ready = text_is(record, "status", "ready");
    candidate.missing = value_of(record, "missing");
    candidate.record = std::move(record);
    return candidate;
}

}  // namespace torvek2
