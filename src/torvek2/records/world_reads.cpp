#include "torvek2/records/world_reads.hpp"

#include <utility>

#include <nlohmann/json.hpp>

namespace torvek2 {

OwnedTargetProgram OwnedTargetProgram::of(nlohmann::json record) {
    OwnedTargetProgram owned;
    if (!record.is_object()) return owned;
    if (const auto found = record.find("program"); found != record.end()) owned.program = std::move(*found);
    if (const auto found = record.find("operands"); found != record.end()) owned.operands = std::move(*found);
    return owned;
}

}  // namespace torvek2
