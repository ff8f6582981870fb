#include "torvek2/records/gather_records.hpp"

#include <nlohmann/json.hpp>

#include "torvek2/records/records.hpp"

namespace torvek2 {

GatherTape GatherTape::of(const nlohmann::json& record) { return {value_of(record, "actions"), value_of(record, "detail_geometry")}; }

}  // namespace torvek2
