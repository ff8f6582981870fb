#include "torvek2/records/screen_reads.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "torvek2/records/records.hpp"

namespace torvek2 {

TargetOcclusion TargetOcclusion::of(nlohmann::json record) {
    TargetOcclusion occlusion;
    const nlohmann::json& occluded = value_of(record, "occluded");
    occlusion.clear = occluded == false && has_text(record, "source");
    occlusion.refusal = text_field(record, "reason").value_or(value_text(occluded));
    occlusion.record = std::move(record);
    return occlusion;
}

}  // namespace torvek2
