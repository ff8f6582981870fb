#include "torvek2/records/objective_binding.hpp"

#include <cstddef>
#include <utility>

#include <nlohmann/json.hpp>

#include "torvek2/records/records.hpp"

namespace torvek2 {

bool ObjectiveBinding::same_operation(const ObjectiveBinding& other) const {
    return owner == other.owner && data_type == other.data_type && discriminant == other.discriminant &&
           source_version == other.source_version && operation == other.operation && dispatch_op == other.dispatch_op &&
           operands == other.operands;
}

std::optional<ObjectiveBinding> ObjectiveBinding::from_json(nlohmann::json record) {
    if (!record.is_object()) return std::nullopt;
    ObjectiveBinding b;
    for (std::size_t i = 0; i < BINDING_OWNER_KEYS.size(); ++i) b.owner[i] = value_of(record, BINDING_OWNER_KEYS[i]);
    b.data_type = text_field(record, "data_type");
    b.operation = text_field(record, "operation");
    b.dispatch_op = text_field(record, "dispatch_op");
    b.discriminant = value_of(record, "discriminant");
    b.source_version = value_of(record, "source_version");
    b.operands = value_of(record, "operands");
    b.record = std::move(record);
    return b;
}

}  // namespace torvek2
