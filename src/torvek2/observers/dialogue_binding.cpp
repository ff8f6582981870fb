#include "torvek2/observers/dialogue_binding.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "mini_torvek/memory/client_byte_range.hpp"
#include "torvek2/core/evidence.hpp"
#include "torvek2/core/records.hpp"
#include "torvek2/ui/root_documents.hpp"

namespace torvek2::dialogue_binding {

using nlohmann::json;

namespace {

constexpr std::string_view PROGRESS_OWNER_KEYS[] = {"node_id", "quest_id",       "instance_id",    "accept_time",
                                                    "step_id", "objective_index", "source_revision"};
constexpr std::string_view OBJECTIVE_CONDITIONS[] = {"QuestObjectiveInProgressDialogueConditionData", WAITING_FOR_ACHIEVE};

bool supported(std::string_view type) {
    return std::find(std::begin(SUPPORTED_CONDITIONS), std::end(SUPPORTED_CONDITIONS), type) != std::end(SUPPORTED_CONDITIONS);
}

bool objective_condition(std::string_view type) {
    return std::find(std::begin(OBJECTIVE_CONDITIONS), std::end(OBJECTIVE_CONDITIONS), type) != std::end(OBJECTIVE_CONDITIONS);
}

// A record of the snapshot, or null when it was not read.
const json& record(const json& snapshot, std::string_view key) {
    const json& value = value_of(snapshot, key);
    static const json none;
    return value.is_object() ? value : none;
}

// Exactly true, or exactly false: a value that was not read is neither.
bool exactly(const json& record, std::string_view key, bool want) {
    const json& value = value_of(record, key);
    return value.is_boolean() && value.get<bool>() == want;
}

// Both present and equal.
bool same_present(const json& a, const json& b) { return !a.is_null() && a == b; }

void add_missing(std::vector<std::string>& reasons, const std::vector<std::string>& more) {
    for (const std::string& reason : more) {
        if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
    }
}

}  // namespace

const json& dialogue_rules() {
    // The root document cache keeps the parsed document for the process.
    return *root_document(RULES_REF).document;
}

json name_source_check(const json& binding, const std::filesystem::path& client_folder) {
    const json& range_row = value_of(binding, "source_range");
    const json& kind = value_of(binding, "kind");
    const json& blob = value_of(range_row, "blob");
    json refused = {{"verified", false}, {"kind", kind}, {"source", blob}};
    const mini_torvek::ClientByteRange range =
        mini_torvek::client_byte_range(client_folder, blob, value_of(range_row, "offset"), value_of(range_row, "length"));
    if (range.fault == mini_torvek::ClientRangeFault::path) {
        refused["missing"] = "static_name_source_path_outside_client";
        return refused;
    }
    if (range.fault == mini_torvek::ClientRangeFault::range) {
        refused["missing"] = "static_name_source_range_outside_bounds";
        return refused;
    }
    refused["source"] = range.file.string();
    std::error_code error;
    const std::string bytes = mini_torvek::read_client_range(range, error);
    if (error) {
        refused["missing"] = error.message();
        return refused;
    }
    const std::string digest = base::sha256_hex(bytes);
    return {{"verified", bytes.size() == range.length && digest == value_of(binding, "raw_sha256")},
            {"kind", kind},
            {"raw_sha256", digest},
            {"source", range.file.string()},
            {"length", bytes.size()},
            {"offset", range.offset}};
}

std::string record_digest(const json& record) {
    base::CanonicalStyle style;
    style.ensure_ascii = false;
    return base::sha256_hex(base::dump_canonical(record, style));
}

json dialogue_program_structure(const json& play_data) {
    json out = json::object();
    const json& action = value_of(play_data, "action");
    if (action.is_object()) {
        json kept = json::object();
        for (const char* key : {"type", "namespace", "branches"}) {
            if (action.contains(key)) kept[key] = action.at(key);
        }
        out["action"] = std::move(kept);
    } else {
        out["action"] = nullptr;
    }
    json conditions = json::array();
    for (const json& row : array_or_empty(value_of(play_data, "conditions"))) {
        json kept = json::object();
        for (const char* key : {"type", "namespace", "quest_name", "step_id", "objective_index"}) {
            if (row.is_object() && row.contains(key)) kept[key] = row.at(key);
        }
        conditions.push_back(std::move(kept));
    }
    out["conditions"] = std::move(conditions);
    return out;
}

std::string dialogue_fingerprint(const json& snapshot, bool include_program) {
    const json& player = record(snapshot, "player");
    const json& replicated = record(snapshot, "replicated");
    const json& play = record(replicated, "play_data");
    json digest_of = {{"present", value_of(snapshot, "present")},
                      {"is_active", value_of(player, "is_active")},
                      {"is_playing", value_of(replicated, "is_playing")},
                      {"dialogue_index", value_of(replicated, "dialogue_index")},
                      {"prompt_index", value_of(replicated, "prompt_index")},
                      {"dialogue_id", value_of(play, "dialogue_id")},
                      {"npc_id", value_of(play, "npc_id")},
                      {"selections", replicated.is_null() ? json::array() : value_of(replicated, "selections")},
                      {"target_object_id", value_of(player, "target_object_id")},
                      {"target_entity_key", value_of(player, "target_entity_key")}};
    if (include_program) digest_of["program_structure"] = play.is_null() ? json() : dialogue_program_structure(play);
    return record_digest(digest_of);
}

std::vector<std::string> condition_support_gaps(const json& play_data) {
    const json& conditions = value_of(play_data, "conditions");
    if (!conditions.is_array()) return {std::string(CONDITIONS_MISSING)};
    std::vector<std::string> gaps;
    for (const json& row : conditions) {
        const std::string type = value_text(value_of(row, "type"));
        if (!supported(type)) {
            gaps.push_back(std::string(CONDITION_UNSUPPORTED) + type);
            continue;
        }
        std::vector<const char*> needed = {"quest_name"};
        if (objective_condition(type)) needed.insert(needed.end(), {"step_id", "objective_index"});
        for (const char* field : needed) {
            if (!is_present(row, field)) gaps.push_back(std::string(CONDITION_PAYLOAD_MISSING) + type + ":" + field);
        }
    }
    return gaps;
}

std::vector<std::string> validate_current_dialogue(const json& snapshot, const json& frame) {
    std::vector<std::string> reasons;
    if (!text_is(snapshot, "source", SOURCE) || !exactly(snapshot, "stable", true)) reasons.emplace_back(STABLE_REQUIRED);
    const json& character = value_of(value_of(snapshot, "identity"), "character_id");
    if (character.is_null() || value_text(character) != value_text(value_of(frame, "character_id"))) {
        reasons.emplace_back(CHARACTER_MISMATCH);
    }
    if (!has_text(frame, "process_started_at") || value_of(snapshot, "process_started_at") != value_of(frame, "process_started_at")) {
        reasons.emplace_back(PROCESS_MISMATCH);
    }
    // The read is judged against the frame's capture, owned by the frame's
    // session and character.
    const json owner = {{"now", value_of(frame, "captured_at")},
                        {"session_id", value_of(frame, "session_id")},
                        {"character_id", value_of(frame, "character_id")}};
    const json read = {{"source", value_of(snapshot, "source")},
                       {"observed_at", value_of(snapshot, "observed_at")},
                       {"session_id", value_of(frame, "session_id")},
                       {"character_id", value_of(frame, "character_id")}};
    if (!evidence::fresh(read, owner)) reasons.emplace_back(NOT_CURRENT);

    const json& player = record(snapshot, "player");
    const json& replicated = record(snapshot, "replicated");
    if (!exactly(snapshot, "present", true) || player.is_null() || replicated.is_null()) {
        reasons.emplace_back(NOT_PRESENT);
        return reasons;
    }
    if (!exactly(player, "is_active", true) || !exactly(player, "is_reloading", false) || !exactly(replicated, "is_playing", true)) {
        reasons.emplace_back(NOT_SETTLED);
    }
    if (!same_present(value_of(player, "dialogue_index"), value_of(replicated, "dialogue_index"))) reasons.emplace_back(INDEX_MISMATCH);

    const json& player_play = record(player, "play_data");
    const json& replicated_play = record(replicated, "play_data");
    add_missing(reasons, condition_support_gaps(player_play));
    add_missing(reasons, condition_support_gaps(replicated_play));
    bool same_play = !player_play.is_null();
    for (const char* key : {"dialogue_id", "npc_id", "action", "conditions"}) {
        if (same_play && value_of(player_play, key) != value_of(replicated_play, key)) same_play = false;
    }
    if (!same_play) reasons.emplace_back(PLAY_DATA_MISMATCH);
    if (!same_present(value_of(player, "current_npc_id"), value_of(replicated_play, "npc_id"))) reasons.emplace_back(NPC_MISMATCH);
    const json& player_target = value_of(player, "target_object_id");
    const json& replicated_target = value_of(replicated, "target_object_id");
    if ((!player_target.is_null() || !replicated_target.is_null()) && player_target != replicated_target) {
        reasons.emplace_back(TARGET_MISMATCH);
    }
    return reasons;
}

std::pair<json, std::vector<std::string>> bind_current_selection(const json& snapshot, const json& current_ui, const json& descriptor) {
    const auto refuse = [](std::string_view reason) { return std::pair<json, std::vector<std::string>>{json(), {std::string(reason)}}; };
    const json& replicated = record(snapshot, "replicated");
    if (std::vector<std::string> gaps = condition_support_gaps(record(replicated, "play_data")); !gaps.empty()) {
        return {json(), std::move(gaps)};
    }
    const json& context = value_of(value_of(value_of(current_ui, "layout_snapshot"), "details"), "dialogue_context");
    const json& ui_prompt = value_of(context, "prompt_type");
    const json& prompt = value_of(replicated, "prompt_type");
    if (!same_present(value_of(ui_prompt, "value"), value_of(prompt, "value")) ||
        !same_present(value_of(ui_prompt, "name"), value_of(prompt, "name"))) {
        return refuse(PROMPT_TYPE_MISMATCH);
    }
    const json& rows = array_or_empty(value_of(context, "keyword_rows"));
    const json& selections = array_or_empty(value_of(replicated, "selections"));
    if (rows.size() != selections.size()) return refuse(PROMPT_COUNT_MISMATCH);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        for (const char* key : {"selection_index", "type", "enabled"}) {
            if (!same_present(value_of(rows[i], key), value_of(selections[i], key))) return refuse(PROMPT_ORDER_MISMATCH);
        }
    }
    const json& keyword = value_of(descriptor, "keywordId");
    const json* bound = nullptr;
    int matches = 0;
    if (!is_blank(keyword)) {
        for (const json& row : rows) {
            if (value_of(row, "keyword_id") == keyword && same_present(value_of(row, "text"), value_of(descriptor, "displayName"))) {
                bound = &row;
                ++matches;
            }
        }
    }
    if (matches != 1) return refuse(DESCRIPTOR_NOT_UNIQUE);
    const json& index = value_of(*bound, "selection_index");
    if (!index.is_number_integer() || index.get<std::int64_t>() < 0 || index.get<std::int64_t>() >= static_cast<std::int64_t>(selections.size())) {
        return refuse(SELECTION_INDEX_INVALID);
    }
    const json& selection = selections[index.get<std::size_t>()];
    if (!exactly(selection, "enabled", true) || !exactly(descriptor, "isEnable", true)) return refuse(KEYWORD_DISABLED);
    if (!exactly(value_of(descriptor, "onClickEvent"), "event_present", true)) return refuse(CALLBACK_MISSING);
    json out = selection;
    out["keyword_id"] = keyword;
    out["prompt_index"] = value_of(replicated, "prompt_index");
    out["dialogue_index"] = value_of(replicated, "dialogue_index");
    out["selection_identity_verified"] = true;
    return {std::move(out), {}};
}

json expected_dialogue_progress(const json& snapshot, const json& owner) {
    json out = json::object();
    for (const std::string_view key : PROGRESS_OWNER_KEYS) out[std::string(key)] = value_of(owner, key);
    out["kind"] = "ui_state";
    out["phase"] = PROGRESS_PHASE;
    out["fields"] = json::object();
    out["changed_fields"] = {{"dialogue_program_revision", dialogue_fingerprint(snapshot, true)}};
    return out;
}

json current_dialogue_effect(const json& snapshot, const json& frame, const json& node, const json& owner) {
    const json& character = value_of(value_of(snapshot, "identity"), "character_id");
    if (!text_is(snapshot, "source", SOURCE) || !exactly(snapshot, "stable", true) || character.is_null() ||
        value_text(character) != value_text(value_of(frame, "character_id")) ||
        !same_present(value_of(snapshot, "process_started_at"), value_of(frame, "process_started_at")) ||
        !same_present(value_of(owner, "node_id"), value_of(node, "id")) || !same_present(value_of(owner, "quest_id"), value_of(node, "quest_id"))) {
        return json();
    }
    json proof = json::object();
    for (const std::string_view key : PROGRESS_OWNER_KEYS) proof[std::string(key)] = value_of(owner, key);
    proof.update(json{{"kind", "ui_state"},
                      {"phase", PROGRESS_PHASE},
                      {"source", SOURCE},
                      {"observed_at", value_of(snapshot, "observed_at")},
                      {"session_id", value_of(frame, "session_id")},
                      {"character_id", value_of(frame, "character_id")},
                      {"process_started_at", value_of(snapshot, "process_started_at")},
                      {"confirmed", true},
                      {"owner_verified", true},
                      {"fields",
                       {{"dialogue_revision", dialogue_fingerprint(snapshot, false)},
                        {"dialogue_program_revision", dialogue_fingerprint(snapshot, true)},
                        {"dialogue_present", exactly(snapshot, "present", true)}}},
                      {"quest_completion_inferred", false}});
    return proof;
}

}  // namespace torvek2::dialogue_binding
