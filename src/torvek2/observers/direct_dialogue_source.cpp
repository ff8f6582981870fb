#include "torvek2/observers/direct_dialogue_source.hpp"

#include <nlohmann/json.hpp>

#include "torvek2/records/records.hpp"
#include "torvek2/observers/dialogue_binding_types.hpp"
#include "torvek2/observers/direct_dialogue_operands.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::direct_dialogue_source {

using nlohmann::json;

std::vector<std::string> action_branches(dialogue_binding::DialogueBindingSession& session, std::uint64_t action, const std::string& owner) {
    std::vector<std::string> present;
    const json& shape = session.source_shape(owner);
    for (const std::string_view name : BRANCH_FIELDS) {
        const json& declared = session.field(action, owner, std::string(name));
        if (value_of(value_of(declared, "type"), "type_code") == 18) {
            if (session.reference(action, owner, std::string(name)) != 0) present.emplace_back(name);
            continue;
        }
        if (!direct_dialogue_operands::optional_action_type(value_of(declared, "type"), false)) {
            throw MemoryRefusal(std::string(MSG_BRANCH_TYPE));
        }
        if (direct_dialogue_operands::optional_continuation(session, action, shape, declared, direct_dialogue_operands::BRANCH_MESSAGES) != 0) {
            present.emplace_back(name);
        }
    }
    return present;
}

}  // namespace torvek2::direct_dialogue_source
