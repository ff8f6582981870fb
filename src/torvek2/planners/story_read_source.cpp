#include "torvek2/planners/story_read_source.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/story_ui_observer.hpp"
#include "torvek2/ui/map_quest_actions.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::story_read {

using nlohmann::json;

namespace {

[[noreturn]] void story_read_pending(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }

// Records that say the input was never sent.
constexpr std::string_view UNSENT_STATUS[] = {"blocked", "dry_run", "not_sent", "cancelled", "unknown"};
constexpr std::string_view UNSENT_DISPATCH[] = {"blocked", "dry", "dry_run", "not_sent", "cancelled", "unknown"};

bool story_read_listed(const json& value, const std::string_view* begin, const std::string_view* end) {
    return value.is_string() && std::find(begin, end, value.get<std::string>()) != end;
}

// A record that marks itself unsent or not attempted.
bool story_read_unsent(const json& record) {
    if (!record.is_object()) return false;
    return value_of(record, "input_attempted") == json(false) || value_of(record, "attempted") == json(false) ||
           value_of(record, "dry_run") == json(true) ||
           story_read_listed(value_of(record, "status"), std::begin(UNSENT_STATUS), std::end(UNSENT_STATUS)) ||
           story_read_listed(value_of(record, "dispatch_state"), std::begin(UNSENT_DISPATCH), std::end(UNSENT_DISPATCH));
}

// An ISO 8601 time with a zone, or nothing.
std::optional<base::WallTime> story_read_time(const json& value) {
    if (!value.is_string()) return std::nullopt;
    try {
        return quest_ui_actions::stamp(value.get<std::string>());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

const json& story_read_transport(const json& frame) { return value_of(value_of(frame, "pending_input"), "input_receipt"); }

// Strictly after the receipt's observation and every transport row's
// dispatch finish.
bool story_read_after_dispatch(const json& observed_at, const json& receipt, const json& frame) {
    const auto seen = story_read_time(observed_at);
    const auto prior = story_read_time(value_of(receipt, "observed_at"));
    if (!seen || !prior || !(*seen > *prior)) return false;
    for (const json& row : array_or_empty(value_of(story_read_transport(frame), "receipts"))) {
        const auto finished = story_read_time(value_of(row, "dispatch_finished_at"));
        if (!finished || !(*seen > *finished)) return false;
    }
    return true;
}

bool story_read_same_text(const json& a, const json& b, std::string_view key) {
    return is_present(a, key) && is_present(b, key) && value_text(value_of(a, key)) == value_text(value_of(b, key));
}

}  // namespace


json goal_scope(const json& program) {
    json scope = json::object();
    for (const std::string_view key : story_ui::SCOPE) scope[std::string(key)] = value_of(program, key);
    return scope;
}

std::optional<json> canonical_native_receipt(const json& frame) {
    const json receipt = story_ui::planner_receipt(frame);
    if (!receipt.is_object() || receipt.empty()) return std::nullopt;
    const json& state = value_of(receipt, "dispatch_state");
    if (state != json("prepared") && state != json(SENT_UNCONFIRMED)) return std::nullopt;
    const json& child = value_of(receipt, "child_receipt");
    const json& pending = value_of(frame, "pending_input");
    const json& transport = story_read_transport(frame);
    if (!transport.is_null() && !transport.is_object()) return std::nullopt;
    for (const json* record : {&receipt, &child, &pending, &transport}) {
        if (story_read_unsent(*record)) return std::nullopt;
    }
    if (transport.is_object() || state == json("prepared")) {
        // A prepared intent alone is never taken as sent: the ledger must
        // show every row sent and finished.
        if (value_of(pending, "status") != json(SENT_UNCONFIRMED) || value_of(transport, "status") != json(SENT_UNCONFIRMED)) return std::nullopt;
        const json& rows = array_or_empty(value_of(transport, "receipts"));
        if (rows.empty()) return std::nullopt;
        for (const json& row : rows) {
            if (value_of(row, "status") != json(SENT_UNCONFIRMED) || value_of(row, "attempted") != json(true) ||
                value_of(row, "dry_run") == json(true) || !has_text(row, "operation_id") ||
                !story_read_time(value_of(row, "dispatch_finished_at"))) {
                return std::nullopt;
            }
        }
    }
    json out = receipt;
    out["dispatch_state"] = SENT_UNCONFIRMED;
    return out;
}

std::optional<json> native_request_context(const std::filesystem::path& data_root, const json& frame, const json& node, const json& program) {
    const std::optional<json> receipt = canonical_native_receipt(frame);
    if (!receipt) return std::nullopt;
    const json scope = goal_scope(program);
    const json& child = value_of(*receipt, "child_receipt");
    if (!text_is(*receipt, "phase", AUTOPLAY_PHASE) || !text_is(child, "action_scope", "quest_instance") || !is_present(node, "id") ||
        value_of(*receipt, "node_id") != value_of(node, "id") || value_of(child, "requested_objective") != scope ||
        !is_present(*receipt, "session_id") || value_of(*receipt, "session_id") != value_of(frame, "session_id") ||
        !is_present(*receipt, "character_id") || value_of(*receipt, "character_id") != value_of(frame, "character_id")) {
        return std::nullopt;
    }

    const json& autoplay = value_of(frame, "current_autoplay");
    if (!flag_is_true(autoplay, "confirmed") || !flag_is_true(autoplay, "owner_verified") || !flag_is_true(autoplay, "active") ||
        !text_is(autoplay, "source", map_quest_actions::ACTIVE_AUTOPLAY_SOURCE)) {
        return std::nullopt;
    }
    json rules_document;
    std::string rules_hash;
    try {
        const map_quest_actions::Rules rules = map_quest_actions::rules(data_root);
        rules_document = *rules.document;
        rules_hash = rules.source_hash;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    const json& version = value_of(autoplay, "source_version");
    if (value_of(autoplay, "source_hash") != json(rules_hash) ||
        value_of(version, "metadata_sha256") != value_of(rules_document, "metadata_sha256") ||
        value_of(version, "game_assembly_sha256") != value_of(rules_document, "game_assembly_sha256") ||
        !is_present(rules_document, "metadata_sha256") || !is_present(rules_document, "game_assembly_sha256")) {
        return std::nullopt;
    }
    const json target = {{"kind", "quest_instance"}, {"instance_id", value_of(program, "instance_id")}};
    if (value_of(autoplay, "target") != target || !is_present(program, "instance_id") ||
        value_of(autoplay, "target_quest_step_index") != value_of(program, "step_index") || !is_present(program, "step_index") ||
        value_of(autoplay, "target_quest_objective_index") != value_of(program, "objective_index") || !is_present(program, "objective_index")) {
        return std::nullopt;
    }
    for (const std::string_view key : {"session_id", "character_id", "process_started_at"}) {
        if (!story_read_same_text(autoplay, frame, key)) return std::nullopt;
    }
    if (!quest_ui_actions::fresh(autoplay, frame)) return std::nullopt;
    if (!story_read_after_dispatch(value_of(autoplay, "observed_at"), *receipt, frame)) return std::nullopt;
    return json{{"prior_receipt_fingerprint", story_ui::digest(*receipt)}, {"requested_objective", scope}, {"current_autoplay", autoplay}};
}

json server_page_binding(const std::filesystem::path& data_root, const json& record, const json& frame, const json& node, const json& program,
                         const json& receipt) {
    const json& replicated = value_of(record, "replicated_story");
    const json& pages = value_of(record, "pages");
    bool owned = flag_is_true(replicated, "confirmed") && text_is(replicated, "source", SOURCE_NAME) &&
                 value_of(replicated, "source_hash") == json(source_label(data_root)) && pages.is_array() && value_of(replicated, "pages") == pages &&
                 value_of(replicated, "pages_fingerprint") == json(story_ui::digest(pages)) && quest_ui_actions::fresh(replicated, frame);
    for (const std::string_view key : {"session_id", "character_id", "process_started_at"}) {
        owned = owned && story_read_same_text(replicated, frame, key);
    }
    if (!owned) story_read_pending(MSG_REPLICATED_REQUIRED);

    const json identity = {{"root_chain", value_of(replicated, "root_chain")},
                           {"pages_fingerprint", value_of(replicated, "pages_fingerprint")},
                           {"source_hash", value_of(replicated, "source_hash")}};
    const json scope = goal_scope(program);
    const json& saved = value_of(value_of(value_of(receipt, "expected_effect"), "story_binding"), "server_page_adoption");
    if (saved.is_object()) {
        if (value_of(saved, "server_pages") != identity || value_of(saved, "goal_scope") != scope) story_read_pending(MSG_ADOPTION_CHANGED);
        return saved;
    }
    const std::optional<json> context = native_request_context(data_root, frame, node, program);
    if (!context) story_read_pending(MSG_REQUEST_REQUIRED);
    return {{"basis", ADOPTION},
            {"goal_scope", scope},
            {"server_pages", identity},
            {"prior_receipt_fingerprint", (*context)["prior_receipt_fingerprint"]},
            {"requested_objective", (*context)["requested_objective"]},
            {"current_autoplay", (*context)["current_autoplay"]},
            {"server_quest_owner_read", false}};
}

json interaction_adoptions(const std::filesystem::path& data_root, const json& record, const json& frame, const json& node, const json& bound,
                          const json& program) {
    const std::optional<json> context = native_request_context(data_root, frame, node, program);
    if (!context) return json::array();
    const json& semantics = value_of(record, "pointer_semantics");
    const bool story = text_is(record, "ui_kind", "story") || text_is(semantics, "ui_kind", "story");
    if (!flag_is_true(record, "present") || !story) return json::array();
    const std::optional<json> receipt = canonical_native_receipt(frame);
    if (!receipt || !story_read_after_dispatch(value_of(record, "observed_at"), *receipt, frame)) return json::array();

    const json& data = value_of(program, "data");
    json row = {{"kind", ADOPTION},
                {"phase", ADOPTION},
                {"basis", ADOPTION},
                {"node_id", value_of(node, "id")},
                {"goal_scope", value_of(bound, "goal_scope")},
                {"prior_receipt_fingerprint", (*context)["prior_receipt_fingerprint"]},
                {"requested_objective", (*context)["requested_objective"]},
                {"current_autoplay", (*context)["current_autoplay"]},
                {"source", value_of(record, "source")},
                {"source_revision", value_of(record, "source_hash")},
                {"source_refs", value_of(record, "source_refs")},
                {"observed_at", value_of(record, "observed_at")},
                {"session_id", value_of(frame, "session_id")},
                {"character_id", value_of(frame, "character_id")},
                {"server_quest_owner_read", false},
                {"story_ui",
                 {{"ui_pointer", value_of(record, "ui_pointer")},
                  {"handle", value_of(record, "handle")},
                  {"pages_fingerprint", story_ui::digest(value_of(record, "pages"))},
                  {"source", value_of(record, "source")},
                  {"source_revision", value_of(record, "source_hash")},
                  {"observed_at", value_of(record, "observed_at")},
                  {"replicated_story", value_of(record, "replicated_story")}}},
                {"typed_goal_source",
                 {{"source", value_of(program, "source")},
                  {"source_hash", value_of(program, "source_hash")},
                  {"source_version", value_of(program, "source_version")},
                  {"observed_at", value_of(program, "observed_at")},
                  {"data_type", value_of(data, "data_type")},
                  {"data_namespace", value_of(data, "data_namespace")},
                  {"source_schema", value_of(data, "source_schema")}}}};
    for (const std::string_view key : story_ui::SCOPE) row[std::string(key)] = value_of(program, key);
    return json::array({std::move(row)});
}

}  // namespace torvek2::story_read
