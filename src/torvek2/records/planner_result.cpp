#include "torvek2/records/planner_result.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "torvek2/records/enum_texts.hpp"
#include "torvek2/records/records.hpp"

namespace torvek2 {

namespace planner_result_detail {

constexpr EnumTexts<PlanStatus, 7> STATUS_TEXTS = {{
    {PlanStatus::action, "action"},
    {PlanStatus::complete, "complete"},
    {PlanStatus::transition, "transition"},
    {PlanStatus::restore_pending, "restore_pending"},
    {PlanStatus::supply_retry, "supply_retry"},
    {PlanStatus::recovered, "recovered"},
    {PlanStatus::waiting, "waiting"},
}};

}  // namespace planner_result_detail

PlanStatus plan_status(std::string_view text) {
    return value_named(planner_result_detail::STATUS_TEXTS, text).value_or(PlanStatus::waiting);
}

const nlohmann::json& PlannerResult::member(std::string_view key) const { return value_of(record, key); }

std::optional<ObjectiveEffect> ObjectiveEffect::found(nlohmann::json row) {
    if (row.is_null()) return std::nullopt;
    return ObjectiveEffect{std::move(row)};
}

DialogueReconciliation DialogueReconciliation::of(nlohmann::json record) {
    DialogueReconciliation r;
    r.status = text_field(record, "status").value_or("");
    r.reason = text_field(record, "reason");
    r.effect_evidence = value_of(record, "effect_evidence");
    r.record = std::move(record);
    return r;
}

PlannerResult PlannerResult::from_json(nlohmann::json record) {
    PlannerResult r;
    r.status_text = text_field(record, "status").value_or("");
    r.status = plan_status(r.status_text);
    r.reason = text_field(record, "reason").value_or("");
    r.prior_effect_confirmed = flag_is_true(record, "prior_effect_confirmed");
    for (const char* key : {"effect_evidence", "evidence"}) {
        const nlohmann::json& value = value_of(record, key);
        if (!is_blank(value) && !(value.is_boolean() && !value.get<bool>())) {
            r.evidence = value;
            break;
        }
    }
    r.record = std::move(record);
    return r;
}

}  // namespace torvek2
