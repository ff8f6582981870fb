#pragma once
// The gathering selection tape builder that the official stop's termination
// gate recomputes an owned tape with: prepare_gather_tape over the engine's
// data root, the program's resource and install folders and the execution
// rule values in force when it is called, so the gate lays out exactly what
// the observer prepared.
//
// Threads: the builder holds only its folders and the values source; it
// calls the source on the calling thread at each use.

#include <filesystem>
#include <functional>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/observers/life_activity.hpp"

namespace torvek2::arbeit_movement {

// The rule values in force (null: the built-in set).
using RuleValuesSource = std::function<std::shared_ptr<const nlohmann::json>()>;

GatherTapeBuilder gather_tape_builder(std::filesystem::path data_root, std::filesystem::path resources, std::filesystem::path install,
                                      RuleValuesSource values);

}  // namespace torvek2::arbeit_movement
