#include "torvek2/records/provider_answers.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

const std::vector<std::string>& ProviderAnswer::missing_entries() const {
    static const std::vector<std::string> none;
    return missing ? *missing : none;
}

const nlohmann::json& ProviderAnswer::member(std::string_view key) const { return value_of(evidence, key); }

ProviderAnswer ProviderAnswer::from_json(nlohmann::json record) {
    if (!record.is_object()) throw ValueRefusal(std::string(REASON_PROVIDER_RESPONSE_NOT_OBJECT));
    ProviderAnswer read;
    if (const auto it = record.find("ok"); it != record.end() && it->is_boolean()) {
        read.ok = it->get<bool>();
        record.erase(it);
    }
    if (const auto it = record.find("missing");
        it != record.end() && it->is_array() && std::all_of(it->begin(), it->end(), [](const nlohmann::json& e) { return e.is_string(); })) {
        read.missing = it->get<std::vector<std::string>>();
        record.erase(it);
    }
    read.evidence = std::move(record);
    return read;
}

nlohmann::json ProviderAnswer::to_json() const& { return ProviderAnswer(*this).to_json(); }

nlohmann::json ProviderAnswer::to_json() && {
    nlohmann::json record = std::move(evidence);
    if (ok) record["ok"] = *ok;
    if (missing) record["missing"] = std::move(*missing);
    return record;
}

MaterialHoldRequest MaterialHoldRequest::of(nlohmann::json record) {
    MaterialHoldRequest request;
    for (const nlohmann::json& entry : array_or_empty(value_of(record, "missing"))) request.missing.push_back(value_text(entry));
    request.record = std::move(record);
    return request;
}

SupplyChoice SupplyChoice::of(nlohmann::json record) {
    SupplyChoice choice;
    choice.candidate = value_of(record, "candidate");
    choice.record = std::move(record);
    return choice;
}

nlohmann::json CraftBagCheck::to_json() const {
    nlohmann::json record = {{"ok", ok}, {"reason", reason}};
    if (proofs) record["proofs"] = *proofs;
    return record;
}

namespace {

std::vector<std::string> missing_texts(const nlohmann::json& record) {
    std::vector<std::string> texts;
    for (const nlohmann::json& entry : array_or_empty(value_of(record, "missing"))) {
        if (!entry.is_string()) throw ValueRefusal("record_field_invalid:missing");
        texts.push_back(entry.get<std::string>());
    }
    return texts;
}

nlohmann::json take(nlohmann::json& record, const char* key) {
    const auto it = record.find(key);
    return it == record.end() ? nlohmann::json() : std::move(*it);
}

}  // namespace

nlohmann::json QuestItemProjection::to_json() const {
    return {{"ready", ready},       {"missing", missing}, {"observation_node", observation_node},
            {"snapshot", snapshot}, {"frame", frame},     {"inner_receipt", inner_receipt}};
}

QuestItemProjection QuestItemProjection::from_json(nlohmann::json record) {
    QuestItemProjection projection;
    const nlohmann::json& ready = value_of(record, "ready");
    if (!ready.is_boolean()) throw ValueRefusal("record_field_invalid:ready");
    projection.ready = ready.get<bool>();
    projection.missing = missing_texts(record);
    projection.observation_node = take(record, "observation_node");
    projection.snapshot = take(record, "snapshot");
    projection.frame = take(record, "frame");
    projection.inner_receipt = take(record, "inner_receipt");
    return projection;
}

nlohmann::json OperationBinding::binding_record() const { return binding ? *binding->record : nlohmann::json(); }

nlohmann::json OperationBinding::to_json() const {
    return {{"status", status}, {"node", node}, {"binding", binding_record()}, {"missing", missing}};
}

OperationBinding OperationBinding::from_json(const nlohmann::json& record) {
    OperationBinding bound;
    const nlohmann::json& status = value_of(record, "status");
    if (!status.is_string()) throw ValueRefusal("record_field_invalid:status");
    bound.status = status.get<std::string>();
    bound.node = value_of(record, "node");
    bound.binding = ObjectiveBinding::from_json(value_of(record, "binding"));
    bound.missing = missing_texts(record);
    return bound;
}

nlohmann::json MaterialObservationContext::to_json() const {
    if (!material_return_requested) return nlohmann::json::object();
    nlohmann::json record = {{"material_return_requested", true},
                             {"material_return_kind", material_return_kind},
                             {"material_return_recipe_id", material_return_recipe_id},
                             {"material_return_parent_pending", material_return_parent_pending}};
    if (processing_route_id) record["processing_route_id"] = *processing_route_id;
    if (processing_cleanup_requested) record["processing_cleanup_requested"] = true;
    return record;
}

}  // namespace torvek2
