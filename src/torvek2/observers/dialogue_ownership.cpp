#include "torvek2/observers/dialogue_ownership.hpp"

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/dialogue_binding.hpp"
#include "torvek2/programs/objective_occurrence.hpp"
#include "torvek2/programs/quest_program.hpp"

namespace torvek2::dialogue_ownership {

using nlohmann::json;

namespace {

constexpr std::string_view TYPED = "current-root-typed-quest-collections";
constexpr std::string_view AUTOPLAY_SOURCE = "current_root_AutoPlayComponent_server_target_and_active_fields";
constexpr std::string_view TALK_TYPE = "MM.QDBL.CodeGenerated.TalkQuestObjectiveData";
constexpr std::string_view NPC_ID_TYPE = "Shared.Symbols.NPCSheetId";
constexpr std::string_view TALK_SOURCE = "current typed TalkQuestObjectiveData.NpcName joined to owned current dialogue";
constexpr std::string_view ACTION_SOURCE = "current owned dialogue action plus server quest autoplay and occurrence constraints";
constexpr std::string_view GIVER_SOURCE = "current owned dialogue NPC joined to current offer sender";
constexpr std::string_view CANDIDATE_SOURCE = "current owned dialogue constraint joined to current typed quest definition";
constexpr std::string_view CANDIDATE_BASIS = "definition constraint only; general direct action target is not established";
constexpr std::string_view CLASSIFICATION = "A_direct_action_owner_rule_missing";

struct Kind {
    std::string_view action;     // "accept" or "report"
    std::string_view action_type;
    std::string_view prompt;
    std::string_view condition;
};

constexpr Kind ACCEPT{"accept", "AcceptQuestDialogueActionData", "AcceptQuest", dialogue_binding::QUEST_ACCEPTABLE};
constexpr Kind REPORT{"report", "AchieveQuestObjectiveDialogueActionData", "AchieveQuestObjective", dialogue_binding::WAITING_FOR_ACHIEVE};

const Kind* kind_of(const json& node) {
    if (text_is(node, "op", "dialogue.accept")) return &ACCEPT;
    if (text_is(node, "op", "dialogue.report")) return &REPORT;
    return nullptr;
}

Owned refuse(std::string_view reason) { return {json(), {std::string(reason)}}; }

// The frame as the freshness rule's owner: its capture is the reference
// time (its own `now` only when it has no capture time).
json reference(const json& frame) {
    // Written member by member in key order: every freshness check at capture makes one.
    const json& captured = value_of(frame, "captured_at");
    json out = json::object();
    put_member(out, "character_id", value_of(frame, "character_id"));
    put_member(out, "now", captured.is_null() ? value_of(frame, "now") : captured);
    put_member(out, "session_id", value_of(frame, "session_id"));
    return out;
}

bool same_process(const json& record, const json& frame) {
    return has_text(frame, "process_started_at") && value_of(record, "process_started_at") == value_of(frame, "process_started_at");
}

std::optional<std::uint32_t> low_bits(const json& id) {
    if (!id.is_number_integer()) return std::nullopt;
    const std::uint64_t wide = id.is_number_unsigned() ? id.get<std::uint64_t>() : static_cast<std::uint64_t>(id.get<std::int64_t>());
    return static_cast<std::uint32_t>(wide & 0xFFFFFFFFu);
}

// Two NPC ids name one NPC when both are integers with the same low 32 bits.
bool npc_agree(const json& a, const json& b) {
    const auto x = low_bits(a);
    const auto y = low_bits(b);
    return x && y && *x == *y;
}

bool same(const json& a, const json& b) { return !a.is_null() && !b.is_null() && value_text(a) == value_text(b); }

const json& replicated_of(const json& snapshot) { return value_of(snapshot, "replicated"); }
const json& play_of(const json& snapshot) { return value_of(replicated_of(snapshot), "play_data"); }
const json& dialogue_npc(const json& snapshot) { return value_of(value_of(snapshot, "player"), "current_npc_id"); }

// The node quest's static name, usable only while the snapshot's check of
// the client's name table holds with the document's digest.
bool name_source_verified(const json& snapshot, const json& rules) {
    const json& check = value_of(snapshot, "static_name_binding");
    const json& pinned = value_of(value_of(rules, "static_name_binding"), "raw_sha256");
    return flag_is_true(check, "verified") && !pinned.is_null() && value_of(check, "raw_sha256") == pinned;
}

const json& static_name(const json& rules, const json& node) {
    return value_of(value_of(value_of(rules, "static_name_binding"), "names"), value_text(value_of(node, "quest_id")));
}

bool action_and_prompt(const json& snapshot, const Kind& kind) {
    const json& action = value_of(play_of(snapshot), "action");
    return action.is_object() && text_is(action, "type", kind.action_type) &&
           text_is(value_of(replicated_of(snapshot), "prompt_type"), "name", kind.prompt);
}

// The one quest-naming condition, when it is of the kind's type and names
// the static name.
const json* action_constraint(const json& snapshot, const Kind& kind, const json& name) {
    const json* found = nullptr;
    int count = 0;
    for (const json& row : array_or_empty(value_of(play_of(snapshot), "conditions"))) {
        if (!is_present(row, "quest_name")) continue;
        found = &row;
        ++count;
    }
    if (count != 1 || !text_is(*found, "type", kind.condition) || !name.is_string() || value_of(*found, "quest_name") != name) return nullptr;
    return found;
}

bool document_version(const json& version, const json& rules) {
    return version.is_object() && has_text(version, "game_assembly_sha256") &&
           value_of(version, "game_assembly_sha256") == value_of(rules, "game_assembly_sha256") &&
           value_of(version, "metadata_sha256") == value_of(rules, "metadata_sha256");
}

bool quest_collection_refused(const json& frame) {
    const json& read = value_of(frame, "quest_state_read");
    return !is_blank(read) && !flag_is_true(read, "ok");
}

bool waiting_offer(const json& offer, const json& frame) {
    const json& accepted = value_of(offer, "accept_time");
    return text_is(offer, "source", TYPED) && flag_is_true(offer, "confirmed") && flag_is_true(offer, "eligible") &&
           flag_is_true(offer, "conditions_met") && flag_is_true(offer, "eligibility_verified") && flag_is_true(offer, "available_candidate") &&
           (accepted.is_null() || (accepted.is_number() && accepted == 0)) && same_process(offer, frame) && fresh_at_capture(offer, frame);
}

bool offer_sent_by(const json& offer, const json& snapshot) {
    const json& giver = value_of(offer, "giver_definition");
    return text_is(giver, "kind", "npc") && text_is(giver, "declared_type", NPC_ID_TYPE) && npc_agree(value_of(giver, "npc_id"), dialogue_npc(snapshot));
}

// The current quest the report guard judges.
const json& guarded_current(const json& frame) {
    const json& read = value_of(frame, "quest_state_read");
    const json& from_read = value_of(read, "current_quest");
    return !is_blank(from_read) ? from_read : value_of(frame, "current_quest");
}

void copy_keys(json& out, const json& from, std::initializer_list<const char*> keys) {
    for (const char* key : keys) out[key] = value_of(from, key);
}

// Whether a decoded program is of the talk type its getter answers, as the
// shipped source schema pins that getter.
bool talk_typed(const std::filesystem::path& data_root, const json& data) {
    const auto schema = quest_program::load_schema(data_root);
    const json* klass = schema->class_named(TALK_TYPE);
    return klass != nullptr && quest_program::discriminant_matches(data, *klass);
}

}  // namespace

bool fresh_at_capture(const json& record, const json& frame) { return evidence::fresh(record, reference(frame)); }

Owned talk_objective_owner(const std::filesystem::path& data_root, const json& snapshot, const json& frame, const json& node) {
    const json* owned = nullptr;
    int count = 0;
    for (const json& program : array_or_empty(value_of(frame, "objective_programs"))) {
        const json& data = value_of(program, "data");
        const json& discriminant = value_of(data, "discriminant");
        const json& npc = value_of(value_of(data, "values"), "NpcName");
        if (!fresh_at_capture(program, frame) || !flag_is_true(program, "confirmed") || !flag_is_true(program, "owner_verified") ||
            !same(value_of(program, "quest_id"), value_of(node, "quest_id")) || !same(value_of(program, "step_id"), value_of(node, "step_id")) ||
            !same(value_of(program, "objective_index"), value_of(node, "objective_index")) || !same_process(program, frame) ||
            !text_is(data, "type", TALK_TYPE) || !flag_is_true(data, "available") || !flag_is_true(discriminant, "verified") ||
            !talk_typed(data_root, data) || !text_is(npc, "declared_type", NPC_ID_TYPE) || !text_is(npc, "member", "Id") ||
            !flag_is_true(npc, "domain_mapping_verified") || !flag_is_true(npc, "interpreted")) {
            continue;
        }
        owned = &program;
        ++count;
    }
    if (count != 1) return refuse(TALK_NOT_UNIQUE);
    const json& npc_id = value_of(value_of(value_of(value_of(*owned, "data"), "values"), "NpcName"), "value");
    if (!npc_agree(npc_id, dialogue_npc(snapshot)) || !npc_agree(npc_id, value_of(play_of(snapshot), "npc_id"))) {
        return refuse(TALK_NPC_MISMATCH);
    }
    if (!is_present(*owned, "instance_id") || !is_present(*owned, "accept_time")) return refuse(TALK_OCCURRENCE_MISSING);
    json owner = json::object();
    for (const char* key : {"quest_id", "instance_id", "accept_time", "step_id", "objective_index"}) {
        if (owned->contains(key)) owner[key] = owned->at(key);
    }
    owner.update(json{{"node_id", value_of(node, "id")},
                      {"npc_id", npc_id},
                      {"npc", value_text(npc_id)},
                      {"ownership_verified", true},
                      {"source", TALK_SOURCE},
                      {"source_revision", value_of(*owned, "source_version")},
                      {"observed_at", value_of(snapshot, "observed_at")}});
    return {std::move(owner), {}};
}

Owned quest_action_owner(const std::filesystem::path& data_root, const json& snapshot, const json& frame, const json& node,
                         const json& receipt) {
    const json& rules = dialogue_binding::dialogue_rules(data_root);
    const json& autoplay = value_of(frame, "current_autoplay");
    if (!text_is(autoplay, "source", AUTOPLAY_SOURCE) || !flag_is_true(autoplay, "confirmed") || !flag_is_true(autoplay, "owner_verified") ||
        !flag_is_true(autoplay, "active") || !same_process(autoplay, frame) || !fresh_at_capture(autoplay, frame) ||
        !text_is(value_of(autoplay, "target"), "kind", "quest_instance")) {
        return refuse(AUTOPLAY_REQUIRED);
    }
    if (!name_source_verified(snapshot, rules)) return refuse(NAME_RANGE_REQUIRED);
    const json& name = static_name(rules, node);
    if (!name.is_string()) return refuse(STATIC_NAME_MISSING);
    const Kind* kind = kind_of(node);
    if (kind == nullptr || !action_and_prompt(snapshot, *kind)) return refuse(ACTION_AND_PROMPT_REQUIRED);
    const json* constraint = action_constraint(snapshot, *kind, name);
    if (constraint == nullptr) return refuse(ACTION_CONDITION_REQUIRED);
    const json& target_instance = value_of(value_of(autoplay, "target"), "instance_id");

    json owner = json::object();
    const json* occurrence = nullptr;  // the offer or the current quest
    if (kind == &ACCEPT) {
        if (quest_collection_refused(frame)) return refuse(QUEST_COLLECTION_REQUIRED);
        if (!flag_is_true(value_of(snapshot, "player"), "triggered_by_quest_acceptable") ||
            !flag_is_true(replicated_of(snapshot), "triggered_by_quest_acceptable")) {
            return refuse(TRIGGER_FLAGS_REQUIRED);
        }
        int count = 0;
        for (const json& offer : array_or_empty(value_of(frame, "offers"))) {
            if (!same(value_of(offer, "quest_id"), value_of(node, "quest_id")) || !same(value_of(offer, "instance_id"), target_instance) ||
                !flag_is_true(offer, "eligible") || !flag_is_true(offer, "conditions_met") || !same_process(offer, frame) || !fresh_at_capture(offer, frame)) {
                continue;
            }
            occurrence = &offer;
            ++count;
        }
        if (count != 1) return refuse(AUTOPLAY_OFFER_NOT_UNIQUE);
        if (!waiting_offer(*occurrence, frame) || !document_version(value_of(*occurrence, "source_version"), rules)) {
            return refuse(WAITING_DEFINITION_REQUIRED);
        }
        if (!offer_sent_by(*occurrence, snapshot)) return refuse(SENDER_MISMATCH);
        copy_keys(owner, *occurrence, {"quest_id", "instance_id", "accept_time", "step_id", "objective_index"});
    } else {
        if (!current_report_occurrence(frame, node, receipt)) return refuse(REPORT_OCCURRENCE_REQUIRED);
        occurrence = &value_of(frame, "current_quest");
        const json& accepted = value_of(*occurrence, "accept_time");
        if (!text_is(*occurrence, "source", TYPED) || !flag_is_true(*occurrence, "confirmed") || !same_process(*occurrence, frame) ||
            !fresh_at_capture(*occurrence, frame) || !accepted.is_number() || accepted == 0 || !same(value_of(*occurrence, "quest_id"), value_of(node, "quest_id")) ||
            !same(value_of(*occurrence, "instance_id"), target_instance)) {
            return refuse(AUTOPLAY_OCCURRENCE_REQUIRED);
        }
        const std::pair<const json*, const json*> pairs[] = {
            {&value_of(*occurrence, "step_id"), &value_of(node, "step_id")},
            {&value_of(*constraint, "step_id"), &value_of(node, "step_id")},
            {&value_of(*constraint, "objective_index"), &value_of(node, "objective_index")},
            {&value_of(autoplay, "target_quest_step_index"), &value_of(*occurrence, "step_index")},
            {&value_of(autoplay, "target_quest_objective_index"), &value_of(node, "objective_index")},
        };
        for (const auto& [a, b] : pairs) {
            if (!same(*a, *b)) return refuse(REPORT_STEP_MISMATCH);
        }
        copy_keys(owner, *occurrence, {"quest_id", "instance_id", "accept_time"});
        copy_keys(owner, node, {"step_id", "objective_index"});
    }
    const json& npc = dialogue_npc(snapshot);
    owner.update(json{{"node_id", value_of(node, "id")},
                      {"npc_id", npc},
                      {"npc", value_text(npc)},
                      {"ownership_verified", true},
                      {"action_owner_verified", true},
                      {"confirmed", true},
                      {"action", kind->action},
                      {"quest_name", name},
                      {"static_name_binding_kind", value_of(value_of(rules, "static_name_binding"), "kind")},
                      {"source_revision", value_of(snapshot, "source_version")},
                      {"observed_at", evidence::earlier_time(evidence::earlier_time(value_of(snapshot, "observed_at"), value_of(autoplay, "observed_at")),
                                                             value_of(*occurrence, "observed_at"))},
                      {"session_id", value_of(frame, "session_id")},
                      {"character_id", value_of(frame, "character_id")},
                      {"process_started_at", value_of(frame, "process_started_at")},
                      {"source", ACTION_SOURCE},
                      {"ownership_basis", value_of(value_of(rules, "ownership_rules"), kind->action)}});
    if (kind == &ACCEPT) {
        owner["giver"] = {{"npc_id", npc}, {"source", GIVER_SOURCE}};
        owner["ownership_scope"] = "waiting_instance";
        owner["accepted_occurrence"] = false;
        owner["waiting_instance_id"] = value_of(*occurrence, "instance_id");
    } else {
        owner["ownership_scope"] = "accepted_occurrence";
        owner["accepted_occurrence"] = true;
    }
    return {std::move(owner), {}};
}

bool current_report_occurrence(const json& frame, const json& node, const json& receipt) {
    const json& current = guarded_current(frame);
    if (!same_process(current, frame)) return false;
    const json& listed = value_of(frame, "current_quest");
    if (!is_blank(current) && !is_blank(listed)) {
        for (const char* key : {"quest_id", "instance_id", "accept_time", "step_id", "step_index", "process_started_at"}) {
            if (value_of(current, key) != value_of(listed, key)) return false;
        }
    }
    json proof = current;
    proof["objective_index"] = value_of(node, "objective_index");
    const json& scoped = receipt.is_object() && receipt.contains("planner_receipt") ? receipt.at("planner_receipt") : receipt;
    json snapshot = frame;
    snapshot["now"] = reference(frame)["now"];
    return objective_occurrence::current_objective_occurrence(proof, snapshot, node, scoped);
}

json observe_definition_context(const std::filesystem::path& data_root, const json& dialogue, const json& frame, const json& node,
                                const json& receipt) {
    json out = {{"candidate", nullptr}, {"action_owner_verified", false}, {"classification", CLASSIFICATION}};
    const auto refused = [&out](std::vector<std::string> reasons) {
        out["missing"] = std::move(reasons);
        return out;
    };
    if (std::vector<std::string> reasons = dialogue_binding::validate_current_dialogue(dialogue, frame); !reasons.empty()) {
        return refused(std::move(reasons));
    }
    const json& rules = dialogue_binding::dialogue_rules(data_root);
    if (value_of(dialogue, "source_version") != value_of(rules, "game_assembly_sha256")) return refused({std::string(CLIENT_REVISION_REQUIRED)});
    if (!name_source_verified(dialogue, rules)) return refused({std::string(NAME_RANGE_REQUIRED)});
    const Kind* kind = kind_of(node);
    if (kind == nullptr) return refused({std::string(ACCEPT_OR_REPORT_REQUIRED)});
    if (!action_and_prompt(dialogue, *kind)) return refused({std::string(ACTION_AND_PROMPT_REQUIRED)});
    const json& name = static_name(rules, node);
    const json* constraint = action_constraint(dialogue, *kind, name);
    if (constraint == nullptr) return refused({std::string(DEFINITION_CONSTRAINT_REQUIRED)});
    if (quest_collection_refused(frame)) return refused({std::string(QUEST_COLLECTION_REQUIRED)});

    const json& replicated = replicated_of(dialogue);
    json candidate = json::object();
    const json* chosen = nullptr;
    if (kind == &ACCEPT) {
        int count = 0;
        for (const json& offer : array_or_empty(value_of(frame, "offers"))) {
            if (!same(value_of(offer, "quest_id"), value_of(node, "quest_id"))) continue;
            chosen = &offer;
            ++count;
        }
        if (count != 1) return refused({std::string(WAITING_DEFINITION_NOT_UNIQUE)});
        if (!waiting_offer(*chosen, frame)) return refused({std::string(WAITING_DEFINITION_REQUIRED)});
        if (!dialogue_npc(dialogue).is_number_integer() || !offer_sent_by(*chosen, dialogue)) return refused({std::string(SENDER_MISMATCH)});
        candidate = {{"ownership_scope", "quest_definition_candidate"},
                     {"accepted_occurrence", false},
                     {"waiting_instance_id", value_of(*chosen, "instance_id")}};
    } else {
        if (!same(value_of(*constraint, "step_id"), value_of(node, "step_id")) ||
            !same(value_of(*constraint, "objective_index"), value_of(node, "objective_index")) || !current_report_occurrence(frame, node, receipt)) {
            return refused({std::string(REPORT_OCCURRENCE_REQUIRED)});
        }
        chosen = &guarded_current(frame);
        copy_keys(candidate, *chosen, {"instance_id", "accept_time", "step_id", "step_index"});
        candidate["ownership_scope"] = "accepted_occurrence_constraint";
        candidate["accepted_occurrence"] = true;
        candidate["objective_index"] = value_of(node, "objective_index");
    }
    if (!document_version(value_of(*chosen, "source_version"), rules)) return refused({std::string(SOURCE_REVISION_MISMATCH)});
    candidate.update(json{{"quest_id", value_of(node, "quest_id")},
                          {"node_id", value_of(node, "id")},
                          {"quest_name", name},
                          {"npc_id", dialogue_npc(dialogue)},
                          {"dialogue_id", value_of(value_of(replicated, "play_data"), "dialogue_id")},
                          {"dialogue_index", value_of(replicated, "dialogue_index")},
                          {"prompt_index", value_of(replicated, "prompt_index")},
                          {"definition_constraint", *constraint},
                          {"definition_verified", true},
                          {"action_owner_verified", false},
                          {"offered", false},
                          {"accepted_effect", false},
                          {"source", CANDIDATE_SOURCE},
                          {"source_revision", value_of(dialogue, "source_version")},
                          {"observed_at", evidence::earlier_time(value_of(dialogue, "observed_at"), value_of(*chosen, "observed_at"))},
                          {"session_id", value_of(frame, "session_id")},
                          {"character_id", value_of(frame, "character_id")},
                          {"process_started_at", value_of(frame, "process_started_at")},
                          {"basis", CANDIDATE_BASIS}});
    out["candidate"] = std::move(candidate);
    out["missing"] = json::array({SOURCE_GAP});
    return out;
}

}  // namespace torvek2::dialogue_ownership
