#include "torvek2/planners/story_ui_actions.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/snapshot/coordinate_geometry.hpp"
#include "torvek2/planners/story_read_source.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::story_ui {

using nlohmann::json;

namespace {

[[noreturn]] void actions_pending(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }
[[noreturn]] void actions_refuse(std::string_view text) { throw MemoryRefusal(std::string(text)); }

// Two records carry the same value under `key`, compared as text.
bool actions_same_text(const json& a, const json& b, std::string_view key) {
    return is_present(a, key) && is_present(b, key) && value_text(value_of(a, key)) == value_text(value_of(b, key));
}

// `after` lies strictly later than `before` (both zoned ISO times; a text
// that is not one raises).
bool actions_later(const json& after, const json& before) {
    if (!after.is_string() || !before.is_string()) return false;
    return quest_ui_actions::stamp(after.get<std::string>()) > quest_ui_actions::stamp(before.get<std::string>());
}

std::string stage_of(const json& record) { return value_text(value_of(record, "stage")); }

std::string phase_for(const std::string& operation, const std::string& stage) {
    if (operation == "objective.read_story") return "story_read";
    return stage.starts_with("open_") || stage.starts_with("inventory_") ? "quest_item_ui" : "quest_item_use";
}

// Step 4: the engine's own continuous lease on input and no foreign input
// pending; the planner receipt.
json lease_and_receipt(const json& frame, const json& node) {
    const json& owner = value_of(frame, "input_owner");
    json stamped = owner.is_object() ? owner : json::object();
    stamped["session_id"] = value_of(frame, "session_id");
    stamped["character_id"] = value_of(frame, "character_id");
    const json& proof_owner = value_of(owner, "owner");
    if (!flag_is_true(owner, "continuous") || is_blank(value_of(owner, "epoch")) || !evidence::fresh(stamped, frame) ||
        !actions_same_text(proof_owner, frame, "session_id") || !actions_same_text(proof_owner, frame, "character_id")) {
        actions_pending(MSG_LEASE);
    }
    const json receipt = planner_receipt(frame);
    const json& pending = value_of(frame, "pending_input");
    const json& id = value_of(node, "id");
    if (pending.is_object() && !pending.empty()) {
        const json& named = is_present(pending, "node_id") ? value_of(pending, "node_id") : value_of(receipt, "node_id");
        if (is_blank(named) || named != id) actions_pending(MSG_UNKNOWN_PENDING);
        if (is_present(pending, "session_id") && !actions_same_text(pending, frame, "session_id")) actions_pending(MSG_FOREIGN_PENDING);
        if (is_present(pending, "character_id") && !actions_same_text(pending, frame, "character_id")) actions_pending(MSG_FOREIGN_PENDING);
    }
    if (is_present(receipt, "node_id") && value_of(receipt, "node_id") != id) actions_pending(MSG_FOREIGN_RECEIPT);
    return receipt;
}

// The UI effect proof of the observed fields.
json state_proof(const json& record, const json& frame, const json& node, const json& bound, const std::string& phase, const json& fields,
                 const json& binding_kind) {
    json proof = {{"kind", "ui_state"},
                  {"phase", phase},
                  {"node_id", value_of(node, "id")},
                  {"fields", fields},
                  {"source", value_of(record, "source")},
                  {"source_refs", value_of(record, "source_refs")},
                  {"source_revision", value_of(record, "source_hash")},
                  {"observed_at", value_of(record, "observed_at")},
                  {"session_id", value_of(frame, "session_id")},
                  {"character_id", value_of(frame, "character_id")},
                  {"binding_kind", binding_kind},
                  {"server_quest_owner_read", false}};
    for (const std::string_view key : SCOPE) proof[std::string(key)] = value_of(bound, key);
    return proof;
}

// The binding entry an expected effect carries.
json binding_entry(const json& bound) {
    json entry = {{"binding_kind", value_of(bound, "binding_kind")},
                  {"goal_scope", value_of(bound, "goal_scope")},
                  {"actual_ui", value_of(bound, "actual_ui")},
                  {"server_quest_owner_read", value_of(bound, "server_quest_owner_read")}};
    if (is_present(bound, "server_page_adoption")) entry["server_page_adoption"] = bound.at("server_page_adoption");
    return entry;
}

// [x, y, w, h] as [left, top, right, bottom].
json ltrb(const json& rect) {
    const auto r = four_numbers(rect);
    if (!r) return nullptr;
    return json::array({(*r)[0], (*r)[1], (*r)[0] + (*r)[2], (*r)[1] + (*r)[3]});
}

}  // namespace

std::pair<bool, json> optional(const json& row, int code) {
    if (!row.is_object() || !flag_is_true(row, "optional") || !flag_is_true(row, "interpreted") || !value_of(row, "has_value").is_boolean()) {
        actions_refuse(MSG_OPTIONAL_PRESENCE);
    }
    if (value_of(value_of(row, "optional_argument_type"), "type_code") != json(code)) actions_refuse(MSG_OPTIONAL_ARGUMENT);
    return {row.at("has_value").get<bool>(), value_of(row, "value")};
}

json definition_pages(const json& program) {
    const json& values = value_of(value_of(program, "data"), "values");
    optional(value_of(values, "ReadingActionName"), 14);
    optional(value_of(values, "ReadEndActionName"), 14);
    const json& items = value_of(value_of(values, "StoryBoxList"), "items");
    if (!items.is_array() || items.empty() || items.size() > static_cast<std::size_t>(PAGE_LIMIT)) actions_refuse(MSG_LIST);
    json pages = json::array();
    for (const json& row : items) {
        if (!flag_is_true(row, "available") || !text_is(row, "type", STORY_ENTRY_TYPE)) actions_refuse(MSG_ENTRY_TYPE);
        const json& page_values = value_of(row, "values");
        const json& text = value_of(page_values, "Text");
        if (!flag_is_true(text, "interpreted") || !text_is(text, "declared_type", "System.String") || !value_of(text, "value").is_string()) {
            actions_refuse(MSG_LITERAL);
        }
        if (optional(value_of(page_values, "Text_L10nToken"), 14).first) throw StoryTokenPending();
        json stay = nullptr;
        const auto [timed, interval] = optional(value_of(page_values, "StayInterval"), 13);
        if (timed) {
            if (!interval.is_number() || !std::isfinite(interval.get<double>()) || interval.get<double>() < 0) actions_refuse(MSG_INTERVAL);
            // The screen keeps the interval as a single float: compare what it can hold.
            const float single = static_cast<float>(interval.get<double>());
            if (!std::isfinite(single)) actions_refuse(MSG_INTERVAL_SINGLE);
            stay = static_cast<double>(single);
        }
        pages.push_back({{"content", text.at("value")}, {"stay_interval", stay}});
    }
    return pages;
}

json bind_story_target(const std::filesystem::path& data_root, const json& record, const json& frame, const json& node) {
    const json receipt = lease_and_receipt(frame, node);
    const CurrentProgram current = current_program(data_root, node, frame);
    const json& program = current.program;
    const json& operands = current.operands();
    if (!flag_is_true(record, "stable") || !evidence::fresh(record, frame)) actions_refuse(MSG_UNVERIFIED);
    for (const std::string_view key : {"session_id", "character_id", "process_started_at"}) {
        if (!actions_same_text(record, frame, key)) actions_refuse(MSG_UNVERIFIED);
    }
    if (!flag_is_true(record, "present")) actions_pending(MSG_ABSENT);

    const std::string operation = value_text(value_of(operands, "operation"));
    const json& semantics = value_of(record, "pointer_semantics");
    const std::string ui_kind = value_text(value_of(semantics, "ui_kind"));
    const json scope = story_read::goal_scope(program);
    std::string kind;
    std::string stage = stage_of(record);
    json actual;
    json adoption;
    if (operation == "objective.read_story") {
        if (ui_kind != "story") actions_pending(MSG_STORY_REQUIRED);
        std::optional<json> pages;
        try {
            pages = definition_pages(program);
        } catch (const StoryTokenPending&) {
        }
        if (!pages) {
            adoption = story_read::server_page_binding(data_root, record, frame, node, program, receipt);
        } else {
            const json& shown = value_of(record, "pages");
            if (!shown.is_array() || shown.size() != pages->size()) actions_pending(MSG_PAGES_DIFFER);
            for (std::size_t i = 0; i < shown.size(); ++i) {
                const json& want = (*pages)[i];
                if (value_of(shown[i], "content") != want["content"]) actions_pending(MSG_PAGES_DIFFER);
                if (!want["stay_interval"].is_null() && value_of(shown[i], "stay_interval") != want["stay_interval"]) actions_pending(MSG_PAGES_DIFFER);
            }
        }
        kind = adoption.is_null() ? KIND_CONTENT : KIND_SERVER_PAGES;
        actual = {{"ui_pointer", value_of(record, "ui_pointer")},
                  {"handle", value_of(record, "handle")},
                  {"pages_fingerprint", digest(value_of(record, "pages"))}};
    } else {
        if (ui_kind != CARD_UI_KIND && ui_kind != INVENTORY_UI_KIND && ui_kind != HUD_UI_KIND) actions_pending(MSG_ITEM_UI_REQUIRED);
        const json& named = value_of(operands, "operands");
        const json& item = is_present(named, "quest_fake_item") ? value_of(named, "quest_fake_item") : value_of(named, "item");
        if (!text_is(item, "table_domain", "QuestFakeItemSheet") || !is_present(item, "id") ||
            value_of(item, "id") != value_of(semantics, "fake_item_id")) {
            actions_pending(MSG_CARD_MISMATCH);
        }
        if (flag_is_true(value_of(value_of(operands, "constraints"), "UniqueName"), "has_value")) actions_pending(MSG_UNIQUE_NAME);
        if (ui_kind == CARD_UI_KIND) {
            kind = KIND_CARD;
            stage = "use";
            actual = {{"ui_pointer", value_of(record, "ui_pointer")},
                      {"fake_item_id", value_of(semantics, "fake_item_id")},
                      {"card_info_pointer", value_of(semantics, "card_info_pointer")}};
        } else {
            kind = KIND_ENTRY;
            actual = {{"ui_pointer", value_of(record, "ui_pointer")}, {"fake_item_id", value_of(semantics, "fake_item_id")}, {"entry_kind", ui_kind}};
        }
    }

    // A receipt still pending for another screen or goal stops new input.
    const json& expected = value_of(receipt, "expected_effect");
    if (const json& saved = value_of(expected, "story_binding"); saved.is_object()) {
        if (value_of(saved, "binding_kind") != json(kind) || value_of(saved, "goal_scope") != scope || value_of(saved, "actual_ui") != actual) {
            actions_pending(MSG_NO_RESEND);
        }
    }
    if (const json& saved = value_of(expected, "inventory_navigation_binding"); saved.is_object()) {
        const json& current = value_of(value_of(value_of(record, "navigation"), "current_fields"), "inventory_ui_pointer");
        if (is_blank(current) || current != value_of(saved, "inventory_ui_pointer")) actions_pending(MSG_NAVIGATION_NO_RESEND);
    }

    json bound = json::object();
    for (const std::string_view key : SCOPE) bound[std::string(key)] = value_of(program, key);
    bound["node_id"] = value_of(node, "id");
    bound["phase"] = phase_for(operation, stage);
    bound["binding_kind"] = kind;
    bound["goal_scope"] = scope;
    bound["actual_ui"] = actual;
    bound["server_quest_owner_read"] = false;
    bound["adoption_basis"] = ADOPTION_BASIS;
    bound["current_identity_bound"] = true;
    bound["source_bound"] = true;
    bound["ownership_verified"] = true;
    bound["ownership_scope"] = OWNERSHIP_SCOPE;
    bound["source"] = value_of(record, "source");
    bound["source_refs"] = value_of(record, "source_refs");
    bound["stage"] = stage;
    if (!adoption.is_null()) bound["server_page_adoption"] = adoption;
    return bound;
}

json observed_fields(const json& record, const json& program) {
    const json& semantics = value_of(record, "pointer_semantics");
    const std::string ui_kind = value_text(value_of(semantics, "ui_kind"));
    json fields = {{"ui_pointer", value_of(record, "ui_pointer")}, {"visible", true}};
    if (ui_kind == "story") fields["handle"] = value_of(record, "handle");
    for (const char* key : {"pages_fingerprint", "page_index", "show_buttons", "fake_item_id"}) {
        if (is_present(semantics, key)) fields[key] = semantics.at(key);
    }
    if (stage_of(record) == "use") {
        const json& effect = value_of(program, "typed_effect");
        const bool confirmed = flag_is_true(effect, "confirmed");
        fields["objective_count"] = confirmed ? value_of(effect, "count") : json(nullptr);
        fields["objective_complete"] = confirmed ? value_of(effect, "complete") : json(nullptr);
    }
    fields["inventory_visible"] = ui_kind == INVENTORY_UI_KIND;
    fields["card_visible"] = ui_kind == CARD_UI_KIND;
    const json& current = value_of(value_of(record, "navigation"), "current_fields");
    if (current.is_object()) {
        for (const auto& [key, value] : current.items()) {
            if (fields.contains(key) && !fields[key].is_null() && fields[key] != value) actions_refuse(MSG_NAVIGATION_OVERWRITES);
            fields[key] = value;
        }
    }
    return fields;
}

json absent_story_effect(const std::filesystem::path& data_root, const json& record, const json& frame, const json& node) {
    const json receipt = lease_and_receipt(frame, node);
    const json& expected = value_of(receipt, "expected_effect");
    const json& saved = value_of(expected, "story_binding");
    const CurrentProgram current = current_program(data_root, node, frame);
    const json& program = current.program;
    if (!record.is_object() || value_of(record, "present") != json(false) || !flag_is_true(record, "absence_confirmed")) return json::array();
    // Only a sent close click, never its probe, is settled by an absence.
    if (!text_is(expected, "phase", "story_read") || value_of(value_of(expected, "fields"), "visible") != json(false)) return json::array();
    if (!saved.is_object() || value_of(saved, "goal_scope") != story_read::goal_scope(program)) return json::array();
    if (!is_present(receipt, "observed_at") || !actions_later(value_of(record, "observed_at"), value_of(receipt, "observed_at"))) {
        return json::array();
    }
    if (!is_present(expected, "source_revision") || value_of(expected, "source_revision") != value_of(record, "source_hash")) return json::array();
    for (const std::string_view key : {"session_id", "character_id", "process_started_at"}) {
        if (!actions_same_text(record, frame, key)) return json::array();
    }
    json fields = value_of(saved, "actual_ui");
    if (!fields.is_object()) return json::array();
    fields["visible"] = false;
    json proof = state_proof(record, frame, node, program, "story_read", fields, value_of(saved, "binding_kind"));
    return json::array({std::move(proof)});
}

json item_entry_effect(const std::filesystem::path& data_root, const json& record, const json& frame, const json& node,
                       const json& fields) {
    const json receipt = planner_receipt(frame);
    const json& expected = value_of(receipt, "expected_effect");
    const json& saved = value_of(expected, "item_card_open_binding");
    if (!text_is(expected, "phase", "quest_item_ui") || !saved.is_object() || !flag_is_true(record, "present")) return json::array();
    const CurrentProgram current = current_program(data_root, node, frame);
    const json& program = current.program;
    if (value_of(saved, "goal_scope") != story_read::goal_scope(program)) return json::array();
    if (!is_present(expected, "source_revision") || value_of(expected, "source_revision") != value_of(record, "source_hash")) return json::array();
    if (!is_present(receipt, "observed_at") || !actions_later(value_of(record, "observed_at"), value_of(receipt, "observed_at"))) {
        return json::array();
    }
    const json& saved_item = value_of(value_of(saved, "actual_ui"), "fake_item_id");
    if (is_blank(saved_item) || saved_item != value_of(fields, "fake_item_id")) return json::array();
    return json::array({state_proof(record, frame, node, program, "quest_item_ui", fields, value_of(saved, "binding_kind"))});
}

json build_story_proposal(const std::filesystem::path& data_root, const json& record, const json& frame, const json& node) {
    const json bound = bind_story_target(data_root, record, frame, node);
    const CurrentProgram current = current_program(data_root, node, frame);
    const json& program = current.program;
    const json fields = observed_fields(record, program);
    const std::string phase = bound["phase"].get<std::string>();
    const std::string stage = bound["stage"].get<std::string>();
    const json state = state_proof(record, frame, node, bound, phase, fields, bound["binding_kind"]);
    json proofs = json::array({state});
    for (const json& p : item_entry_effect(data_root, record, frame, node, fields)) proofs.push_back(p);

    const json& candidate = value_of(record, "candidate");
    json result = {{"action_proposals", json::object()},
                   {"ui_effect_proofs", proofs},
                   {"current_story_ui", record},
                   {"missing", array_or_empty(value_of(record, "missing"))}};
    if (!candidate.is_object()) return result;

    const std::string role = "story." + stage;
    json view = record;
    view["target_id"] = role;
    json pointer = quest_ui_actions::prepare_pointer_proposal(data_root, candidate, view, frame);
    pointer["probe_context"]["source_guard_kind"] = GUARD_KIND;
    pointer["probe_context"]["target_id"] = role;
    pointer["probe_context"]["node_id"] = value_of(node, "id");
    const json contract = quest_ui_actions::pointer_effect_contract(pointer, bound, node, frame, value_of(record, "observed_at"));

    // The expected effect by stage.
    json expected = state;
    for (const char* key : {"fields", "source", "source_refs", "observed_at", "session_id", "character_id"}) expected.erase(key);
    json want = json::object();
    json changed = json::object();
    const json& navigation = value_of(record, "navigation");
    const bool navigating = stage.starts_with("inventory_");
    if (navigating) {
        const json& nav_expected = value_of(navigation, "expected_fields");
        const json& nav_changed = value_of(navigation, "changed_fields");
        if (is_blank(nav_expected) && is_blank(nav_changed)) actions_refuse(MSG_NAVIGATION_CRITERIA);
        if (nav_changed.is_object()) {
            for (const auto& [key, value] : nav_changed.items()) {
                if (!fields.contains(key) || fields.at(key) != value) actions_refuse(MSG_NAVIGATION_BASELINE);
            }
        }
        const json& root = value_of(fields, "inventory_ui_pointer");
        if (!root.is_number_integer() || root.get<std::int64_t>() <= 0) actions_refuse(MSG_NAVIGATION_ROOT);
        if (is_present(nav_expected, "inventory_ui_pointer") && nav_expected.at("inventory_ui_pointer") != root) {
            actions_refuse(MSG_NAVIGATION_EXPECTED_ROOT);
        }
        if (nav_expected.is_object()) want = nav_expected;
        want["inventory_ui_pointer"] = root;
        if (nav_changed.is_object()) changed = nav_changed;
    } else if (stage == "open_inventory") {
        want = {{"inventory_visible", true}, {"fake_item_id", value_of(fields, "fake_item_id")}};
    } else if (stage == "open_card") {
        want = {{"card_visible", true}, {"fake_item_id", value_of(fields, "fake_item_id")}};
    } else if (stage == "next" || stage == "reveal" || stage == "close") {
        want = {{"ui_pointer", value_of(fields, "ui_pointer")}, {"handle", value_of(fields, "handle")}, {"pages_fingerprint", value_of(fields, "pages_fingerprint")}};
        if (stage == "next") {
            want["page_index"] = value_of(fields, "page_index").get<std::int64_t>() + 1;
            want["visible"] = true;
        } else if (stage == "reveal") {
            want["page_index"] = value_of(fields, "page_index");
            want["show_buttons"] = true;
            want["visible"] = true;
        } else {
            want["visible"] = false;
        }
    } else if (stage == "use") {
        if (!value_of(fields, "objective_count").is_null()) {
            changed = {{"objective_count", fields["objective_count"]}};
        } else {
            want = {{"objective_complete", true}};
        }
    }
    expected["fields"] = want;
    expected["changed_fields"] = changed;
    const std::string binding_key = phase == "quest_item_ui" ? "item_card_open_binding" : "story_binding";
    const json binding = binding_entry(bound);
    if (text_is(pointer, "input_kind", "pointer_probe")) {
        expected = value_of(contract, "expected_effect");
    }
    expected[binding_key] = binding;
    if (is_present(navigation, "receipt_state")) expected["inventory_navigation"] = navigation.at("receipt_state");
    if (navigating) {
        expected["inventory_navigation_binding"] = {{"kind", value_of(navigation, "kind")},
                                                    {"inventory_ui_pointer", value_of(fields, "inventory_ui_pointer")},
                                                    {"source_revision", value_of(record, "source_hash")}};
    }

    const json safe = safe_rect_xywh_from_frame(frame);
    if (safe.is_null()) actions_refuse(MSG_SAFE_RECT);
    const json& context = pointer["probe_context"];
    json action = {{"kind", value_of(pointer, "input_kind")},
                   {"role", role},
                   {"point", value_of(pointer, "point_client")},
                   {"source_rect", ltrb(value_of(candidate, "rect_client"))},
                   {"safe_rect", safe},
                   {"safe_rect_format", SAFE_RECT_FORMAT},
                   {"probe_context", context},
                   // The protocol's verification record itself: the port sends a
                   // click only with the proof of the probe the game saw.
                   {"pointer_verified", value_of(pointer, "pointer_verified")},
                   {"input_epoch", value_of(context, "input_epoch")}};
    if (text_is(pointer, "input_kind", "pointer_scroll")) {
        action["delta"] = value_of(value_of(record, "pointer_semantics"), "delta");
        action["scroll_receiver_proof"] =
            is_present(record, "scroll_receiver_proof") ? record.at("scroll_receiver_proof") : value_of(candidate, "scroll_receiver_proof");
    }
    json proposal = {{"status", "ready"},
                     {"action", std::move(action)},
                     {"current_binding", bound},
                     {"expected_effect", std::move(expected)},
                     {"source_refs", value_of(record, "source_refs")},
                     {"observation_source", value_of(record, "source")},
                     {"observed_at", value_of(record, "observed_at")},
                     {"session_id", value_of(frame, "session_id")},
                     {"character_id", value_of(frame, "character_id")},
                     {"context",
                      {{"frame_id", value_of(frame, "frame_id")},
                       {"window_signature", value_of(frame, "window_signature")},
                       {"observed_at", value_of(record, "observed_at")},
                       {"source_revision", value_of(record, "source_hash")},
                       {"session_id", value_of(frame, "session_id")},
                       {"character_id", value_of(frame, "character_id")},
                       {"input_owner", value_of(frame, "input_owner")}}}};
    result["interaction_adoptions"] =
        phase == "story_read" ? story_read::interaction_adoptions(data_root, record, frame, node, bound, program) : json::array();
    for (const json& p : array_or_empty(value_of(contract, "effect_proofs"))) result["ui_effect_proofs"].push_back(p);
    result["action_proposals"][value_text(value_of(node, "id"))] = std::move(proposal);
    result["missing"] = json::array();
    return result;
}

}  // namespace torvek2::story_ui
