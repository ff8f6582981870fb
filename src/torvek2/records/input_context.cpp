#include "torvek2/records/input_context.hpp"

#include <nlohmann/json.hpp>

#include "torvek2/records/records.hpp"

namespace torvek2 {

using json = nlohmann::json;

namespace {

// A text member; absent or null is "", any other kind the library's error.
std::string context_text(const json& record, const char* key) {
    const json& value = value_of(record, key);
    return value.is_null() ? std::string() : value.get<std::string>();
}

}  // namespace

json InputContext::to_json() const {
    json record = window.to_json();
    record["identity"] = window_identity(window);
    json context = {{"window", std::move(record)},
                    {"character_id", character_id},
                    {"session_id", session_id},
                    {"window_signature", window_signature},
                    {"source_revision", source_revision},
                    {"observed_at", observed_at}};
    if (observed_process_started_at) context["observed_process_started_at"] = *observed_process_started_at;
    if (!frame_id->is_null()) context["frame_id"] = frame_id;
    if (!safe_rect->is_null()) context["safe_rect"] = safe_rect;
    return context;
}

InputContext InputContext::from_json(const json& record) {
    InputContext context;
    context.window = WindowSnapshot::from_json(record.at("window"));
    context.character_id = context_text(record, "character_id");
    context.session_id = context_text(record, "session_id");
    context.window_signature = context_text(record, "window_signature");
    if (record.contains("observed_process_started_at")) context.observed_process_started_at = record.at("observed_process_started_at");
    context.source_revision = value_of(record, "source_revision");
    context.observed_at = context_text(record, "observed_at");
    context.frame_id = value_of(record, "frame_id");
    context.safe_rect = value_of(record, "safe_rect");
    return context;
}

InputContext InputContext::of_snapshot(const json& snapshot) {
    const json& record = value_of(snapshot, "input_context");
    return record.is_null() ? InputContext{} : from_json(record);
}

}  // namespace torvek2
