#include "torvek2/records/dialogue_read.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "torvek2/records/records.hpp"

namespace torvek2 {
namespace {

nlohmann::json non_empty_record(const nlohmann::json& value) { return value.is_object() && !value.empty() ? value : nlohmann::json(); }

}  // namespace

DialogueRead DialogueRead::of(nlohmann::json record) {
    DialogueRead read;
    read.action_binding = non_empty_record(value_of(record, "action_binding"));
    read.request_binding = non_empty_record(value_of(record, "request_binding"));
    if (has_text(record, "target_id")) read.target_id = record.at("target_id").get<std::string>();
    if (is_present(record, "dialogue_offer")) read.dialogue_offer = record.at("dialogue_offer");
    read.missing = value_of(record, "missing");
    read.ui_effect_proofs = value_of(record, "ui_effect_proofs");
    read.record = std::move(record);
    return read;
}

NameSourceCheck NameSourceCheck::of(nlohmann::json record) {
    NameSourceCheck check;
    check.verified = flag_is_true(record, "verified");
    check.record = std::move(record);
    return check;
}

}  // namespace torvek2
