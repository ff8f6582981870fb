#include "torvek2/records/proposal.hpp"

#include <nlohmann/json.hpp>

#include "torvek2/records/records.hpp"

namespace torvek2 {

namespace proposal_detail {

using json = nlohmann::json;

std::optional<std::string> present_text(const json& record, std::string_view key) {
    if (!is_present(record, key)) return std::nullopt;
    return value_text(value_of(record, key));
}

json rows_of(const json& record) {
    const json& actions = value_of(record, "actions");
    if (actions.is_array() && !actions.empty()) return actions;
    const json& action = value_of(record, "action");
    if (action.is_object()) return json::array({action});
    json row = {{"kind", text_field(record, "input_kind").value_or("click")}};
    if (is_present(record, "target_id")) row["role"] = record["target_id"];
    if (is_present(record, "point_client")) row["point"] = record["point_client"];
    if (is_present(record, "key")) row["key"] = record["key"];
    return json::array({row});
}

}  // namespace proposal_detail

namespace pd = proposal_detail;

Proposal Proposal::from_json(nlohmann::json record) {
    Proposal p;
    p.status = text_field(record, "status").value_or("");
    p.window_signature = pd::present_text(record, "window_signature");
    p.session_id = pd::present_text(record, "session_id");
    p.frame_id = pd::present_text(record, "frame_id");
    const nlohmann::json& next_receipt = value_of(record, "next_receipt");
    p.owner = value_of(next_receipt, "owner");
    p.source_refs = is_present(record, "source_refs") ? record["source_refs"] : value_of(record, "evidence");
    for (const nlohmann::json* source : {&value_of(record, "observed_at"), &value_of(next_receipt, "captured_at")}) {
        if (!is_blank(*source)) {
            p.observed_at = value_text(*source);
            break;
        }
    }
    p.rows = pd::rows_of(record);
    p.record = std::move(record);
    return p;
}

}  // namespace torvek2
