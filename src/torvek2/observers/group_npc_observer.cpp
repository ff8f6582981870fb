#include "torvek2/observers/group_npc_observer.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/core/records.hpp"
#include "torvek2/observers/observer_digests.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/programs/typed_objective_operands.hpp"

namespace torvek2::group_npcs {

using mini_torvek::MemoryValueError;
using nlohmann::json;

json source_pins() { return world_targets::checked_pins(SOURCE_REF, BUNDLED_GROUP_NPC_PINS_SHA256, MSG_PINS_CHANGED); }

json pinned_class(std::string_view name) {
    const json pins = source_pins();
    if (const json* found = world_targets::class_in(pins, name)) return *found;
    return world_targets::pinned_class(name);
}

json owned_group_program(const json& node, const json& snapshot, base::Clock& clock) {
    const json& program = world_targets::one_current_program(node, snapshot, MSG_ONE_PROGRAM, clock);
    json operands = normalize_objective_operands(program, node);
    const json& tag = value_of(value_of(operands, "operands"), "npc_group_tag");
    if (!flag_is_true(operands, "ready") || !(text_is(operands, "operation", "dialogue.talk") || text_is(operands, "operation", "objective.deliver")) ||
        !has_text(tag, "value")) {
        throw MemoryValueError(std::string(MSG_GROUP_OBJECTIVE) + world_targets::joined_missing(operands));
    }
    const json& auto_play = value_of(program, "auto_play");
    const json& declared = value_of(value_of(auto_play, "values"), "NpcGroupTagName");
    if (!declared.is_null() && (!flag_is_true(auto_play, "available") || !flag_is_true(declared, "interpreted") ||
                                !text_is(declared, "declared_type", "System.String") || value_of(declared, "value") != value_of(tag, "value"))) {
        throw MemoryValueError(std::string(MSG_AUTOPLAY_GROUP));
    }
    return {{"program", program}, {"operands", std::move(operands)}};
}

json bind_current_group_npc_targets(const json& node, const json& snapshot, const json& observation, base::Clock& clock) {
    const json owned = owned_group_program(node, snapshot, clock);
    const json& program = owned["program"];
    const json& operands = owned["operands"];
    const json& tag = value_of(value_of(operands, "operands"), "npc_group_tag");
    if (!world_targets::observation_owned(observation, SOURCE, source_pins(), program, snapshot, clock) ||
        value_of(observation, "group_name") != value_of(tag, "value")) {
        throw MemoryValueError(std::string(MSG_OBSERVATION_OWNER));
    }
    const json& channel = value_of(observation, "current_channel");
    json rows = json::array();
    for (const json& target : array_or_empty(value_of(observation, "targets"))) {
        const json& membership = value_of(target, "group_membership");
        if (!text_is(target, "domain", "NPC") || !text_is(target, "table_domain", "NPCSheet") || !flag_is_true(target, "replicated_present") ||
            !flag_is_true(target, "membership_verified") || !flag_is_true(membership, "verified") ||
            value_of(membership, "group_name") != value_of(tag, "value") || value_of(membership, "npc_id") != value_of(target, "definition_id") ||
            !world_targets::keyed_in_channel(target, channel)) {
            throw MemoryValueError(std::string(MSG_CANDIDATE));
        }
        json row = world_targets::owned_row(node, owned, observation, SOURCE, SOURCE_REF, target);
        row.update(json{{"group_tag", tag}, {"npc_id", value_of(target, "definition_id")}, {"membership", membership}});
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace torvek2::group_npcs
