#pragma once
// `ObjectiveBinding`: what binding a node to the objective program the game
// runs for it now proves: whose occurrence it is (the owner keys), the typed
// objective data it rests on (its class, discriminant and source version)
// with its operands, and the operation the data declares and the one the
// engine dispatches. The binder's record stays whole beside it: the
// snapshot, the planner's result and its receipt carry it as written, and a
// stored one is read back from a receipt.
//
// Threads: values; any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/evidence_value.hpp"

namespace torvek2 {

// The keys that name the owner of a binding, in order.
inline constexpr std::array<std::string_view, 9> BINDING_OWNER_KEYS = {"quest_id",        "instance_id",        "accept_time",
                                                                       "step_id",         "step_index",         "objective_index",
                                                                       "process_started_at", "session_id",      "character_id"};

struct ObjectiveBinding {
    // The owner keys' values as the program holds them (null when absent).
    std::array<EvidenceValue, BINDING_OWNER_KEYS.size()> owner;
    // The data's class, the operation it declares and the one dispatched,
    // when texts.
    std::optional<std::string> data_type;
    std::optional<std::string> operation;
    std::optional<std::string> dispatch_op;
    // The game's values as read (null when absent).
    EvidenceValue discriminant;
    EvidenceValue source_version;
    EvidenceValue operands;
    // The binder's record as it wrote it.
    EvidenceValue record;

    // Whether both bind the same typed operation of the same occurrence:
    // equal owners, classes, discriminants, source versions, operations,
    // dispatched operations and operands; never the observation time.
    bool same_operation(const ObjectiveBinding& other) const;
    // Reads a binder's record, or one a receipt stored; anything but an
    // object binds nothing.
    static std::optional<ObjectiveBinding> from_json(nlohmann::json record);
};

}  // namespace torvek2
