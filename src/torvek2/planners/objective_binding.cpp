#include "torvek2/planners/objective_binding.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/kept_values.hpp"
#include "torvek2/run/arbeit_graph.hpp"
#include "torvek2/records/quest_read.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/objective_inventory_identity.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2::objective_binding {

using nlohmann::json;

std::string normalized(std::string_view text) {
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<') {
            const std::size_t close = text.find('>', i + 1);
            if (close != std::string_view::npos) {
                i = close;
                continue;
            }
        }
        plain.push_back(text[i]);
    }
    return quest_ui_actions::normal(plain);
}

// ---- pinned item identities ----------------------------------------------------------

namespace {

constexpr std::string_view CATALOG_FILE = "data/arbeit-catalog.json";
using objective_inventory::EQUIPMENT_FILE;
constexpr std::string_view HOLD_BASIS = "current_typed_hold_objective_and_verified_native_effective_goal";
constexpr std::string_view HOLD_ORIGIN = "current_native_quest_hold";
constexpr std::string_view HOLD_QUANTITY_SOURCE = "native_effective_goal; not HUD text or static GoalCount";
constexpr std::string_view DISPLAY_ONLY_SCOPE = "display_only_unowned_HUD; cannot resolve persisted objective or input";
constexpr std::string_view SIX_FIELDS[] = {"quest_id", "instance_id", "accept_time", "step_id", "process_started_at", "step_index"};

struct HoldFamily {
    std::string_view type;
    std::string_view field;
    std::string_view domain;
    bool equipment;
};
constexpr HoldFamily HOLD_FAMILIES[] = {
    {"MM.QDBL.CodeGenerated.HoldConsumableQuestObjectiveData", "ConsumableName", "ConsumableSheet", false},
    {"MM.QDBL.CodeGenerated.HoldEquipmentQuestObjectiveData", "EquipmentName", "EquipmentSheet", true},
};

base::KeptValues<std::filesystem::path, json> identities_by_root;

// The definition rows of the data root's catalog and equipment file.
std::shared_ptr<const json> identity_rows(const std::filesystem::path& root) {
    return identities_by_root.get(root, [&root] {
        json rows = json::array();
        const json catalog = base::read_json_file_strict(root / CATALOG_FILE);
        for (const json& quest : array_or_empty(value_of(catalog, "quests"))) {
            for (const json& step : array_or_empty(value_of(quest, "steps"))) {
                for (const json& objective : array_or_empty(value_of(step, "objectives"))) {
                    for (const json& target : array_or_empty(value_of(objective, "targets"))) {
                        const json& table = value_of(target, "table_data");
                        const json& ref = value_of(value_of(target, "identity_resolution"), "table_source_ref");
                        if (!text_is(target, "kind", "item") || !base::is_integer(value_of(table, "raw_id")) || !value_of(table, "display_name").is_string() ||
                            !text_is(ref, "sheet", "Consumable") || !has_text(ref, "sha256")) {
                            continue;
                        }
                        const json& arguments = array_or_empty(value_of(target, "arguments"));
                        rows.push_back({{"item_id", table["raw_id"]},
                                        {"name", table["display_name"]},
                                        {"symbol", arguments.empty() ? json() : arguments[0]},
                                        {"table_domain", "ConsumableSheet"},
                                        {"kind", "consumable"},
                                        {"source_ref", ref}});
                    }
                }
            }
        }
        if (std::filesystem::exists(root / EQUIPMENT_FILE)) {
            const std::string bytes = base::read_file(root / EQUIPMENT_FILE);
            const json equipment = base::parse_strict(bytes);
            for (const json& item : array_or_empty(value_of(equipment, "items"))) {
                if (!base::is_integer(value_of(item, "item_id")) || !value_of(item, "name").is_string() || !value_of(item, "symbol").is_string() ||
                    !text_is(value_of(item, "source_ref"), "sheet", "Equipment")) {
                    continue;
                }
                json row = item;
                row.update(json{{"table_domain", "EquipmentSheet"},
                                {"kind", "equipment"},
                                {"definition_artifact", EQUIPMENT_FILE},
                                {"definition_artifact_sha256", base::sha256_hex(bytes)}});
                rows.push_back(std::move(row));
            }
        }
        return std::make_shared<const json>(std::move(rows));
    });
}

// The one source definition of (domain, id), or null.
json pinned_identity(const std::filesystem::path& data_root, std::string_view domain, const json& id) {
    const auto rows = identity_rows(data_root);
    const json* first = nullptr;
    for (const json& row : *rows) {
        if (!text_is(row, "table_domain", domain) || value_of(row, "item_id") != id) continue;
        if (first != nullptr && (row["name"] != (*first)["name"] || value_of(row, "symbol") != value_of(*first, "symbol"))) return nullptr;
        if (first == nullptr) first = &row;
    }
    if (first == nullptr) return nullptr;
    json identity = *first;
    identity.update(json{{"declared_type", "Shared.Symbols." + std::string(domain) + "Id"},
                         {"definition_scope", "pinned_client_source"},
                         {"observed_inventory_instance", false}});
    return identity;
}

bool same_texts(const json& a, const json& b, std::string_view key) { return value_text(value_of(a, key)) == value_text(value_of(b, key)); }

bool node_objective(const json& record, const json& node) {
    return is_present(record, "quest_id") && same_texts(record, node, "quest_id") && same_texts(record, node, "step_id") &&
           same_texts(record, node, "objective_index");
}

std::string earlier_time(const json& a, const json& b) {
    try {
        return evidence::stamp(value_text(a)) <= evidence::stamp(value_text(b)) ? value_text(a) : value_text(b);
    } catch (const std::invalid_argument&) {
        return value_text(a);
    }
}

}  // namespace

bool native_hold_request_verified(const std::filesystem::path& data_root, const json& request) {
    if (!request.is_object() || !flag_is_true(request, "ready") || !flag_is_true(request, "confirmed") || !flag_is_true(request, "quest_objective")) {
        return false;
    }
    if (!text_is(request, "semantics", "inventory.hold") || !text_is(request, "basis", HOLD_BASIS) ||
        !text_is(request, "requirement_origin", HOLD_ORIGIN) || !has_text(request, "source")) {
        return false;
    }
    const json& item = value_of(request, "item");
    const std::string domain = text_field(item, "table_domain").value_or("");
    if (domain != "ConsumableSheet" && domain != "EquipmentSheet") return false;
    if (!current_source_version(data_root, value_of(request, "source_version"))) return false;
    const auto quantity = base::integer_value(value_of(request, "required_quantity"));
    if (!base::is_integer(value_of(request, "required_quantity")) || !quantity || *quantity <= 0) return false;
    const json& effect = value_of(request, "native_effect");
    if (!flag_is_true(effect, "confirmed") || !value_of(effect, "complete").is_boolean() || !text_is(effect, "semantics", NATIVE_SEMANTICS) ||
        !text_is(effect, "basis", NATIVE_BASIS) || value_of(effect, "goal") != value_of(request, "required_quantity")) {
        return false;
    }
    for (const char* key : {"quest_id", "instance_id", "accept_time", "process_started_at", "step_id", "step_index", "objective_index", "session_id",
                            "character_id"}) {
        if (!is_present(request, key) || value_of(request, key) != value_of(effect, key)) return false;
    }
    if (value_of(effect, "source") != value_of(request, "source") || value_of(request, "effect_observed_at") != value_of(effect, "observed_at")) return false;
    if (!has_text(request, "observed_at") || !has_text(request, "identity_binding")) return false;
    const json identity = pinned_identity(data_root, domain, value_of(item, "item_id"));
    return !identity.is_null() && item == identity && value_of(request, "item_name") == identity["name"];
}

// ---- binding ----------------------------------------------------------------------------

namespace {

// One binding of a graph's objectives to the current reads: the inputs, and
// what each step leaves for the next (the owned occurrence, the candidate
// nodes, the proofs by node, the quest list's rows).
class Binding {
public:
    Binding(const std::filesystem::path& data_root, const json& graph, const json& envelope, const json& character_id, const json& session_id,
            const json& observation_id, const json& inventory, const json& quest_state, const json& now, base::Clock& clock)
        : data_root_(data_root), graph_(graph), envelope_(envelope), character_id_(character_id), session_id_(session_id),
          observation_id_(observation_id), inventory_(inventory), quest_state_(quest_state), clock_(clock),
          context_(json{{"session_id", session_id},
                        {"character_id", character_id},
                        {"now", now.is_string() ? now : json(base::iso_utc(clock.utc_now()))}}),
          current_(value_of(quest_state, "current_quest")) {}

    json run() {
        own_occurrence();
        select_candidates();
        if (owned_) typed_proofs();
        read_quest_list();
        if (use_rows_ && !owned_) bind_quest_variant();
        if (use_rows_) out_["current_hud_quest"] = *matching_.front();
        bind_objective_rows();
        if (owned_) {
            for (const json* node : candidates_) hold_request(*node);
        }
        still_to_do();
        return std::move(out_);
    }

private:
    bool fresh(const json& record) const { return evidence::fresh(record, context_, clock_); }
    void gap(const std::string& text) { out_["missing"].push_back(text); }

    // 1. The owned occurrence.
    void own_occurrence() {
        const auto positive = [](const json& record, std::string_view key) {
            const auto v = base::integer_value(value_of(record, key));
            return base::is_integer(value_of(record, key)) && v && *v > 0;
        };
        owned_ = flag_is_true(quest_state_, "ok") && current_.is_object() && same_texts(current_, graph_, "quest_id") &&
                 flag_is_true(current_, "confirmed") && fresh(current_) && positive(current_, "instance_id") && positive(current_, "accept_time") &&
                 is_present(current_, "step_id") && is_present(current_, "step_index") && has_text(current_, "process_started_at") &&
                 text_is(current_, "source", CURRENT_QUEST_SOURCE);
        if (owned_) out_["current_quest"] = current_;
    }

    // 2.-3. Candidate nodes and the current scope.
    void select_candidates() {
        for (const json& node : array_or_empty(value_of(graph_, "nodes"))) {
            if (!is_present(node, "objective_index")) continue;
            if (owned_ && !same_texts(node, current_, "step_id")) continue;
            candidates_.push_back(&node);
        }
    }
    bool in_scope(const json& record) const {
        if (!fresh(record)) return false;
        for (const std::string_view key : SIX_FIELDS) {
            if (!is_present(record, key) || !same_texts(record, current_, key)) return false;
        }
        return true;
    }
    // The one candidate the record's objective names, else null.
    const json* node_of(const json& record) const {
        const json* found = nullptr;
        for (const json* node : candidates_) {
            if (!node_objective(record, *node)) continue;
            if (found != nullptr) return nullptr;
            found = node;
        }
        return found;
    }
    json* proof_of(const std::string& id) {
        for (auto& [node_id, proof] : proofs_) {
            if (node_id == id) return &proof;
        }
        return nullptr;
    }
    void drop_proof(const std::string& id) {
        proofs_.erase(std::remove_if(proofs_.begin(), proofs_.end(), [&](const auto& p) { return p.first == id; }), proofs_.end());
    }

    // 4. Typed proofs.
    void typed_proofs() {
        for (const json& row : array_or_empty(value_of(quest_state_, "objective_evidence"))) {
            const json* node = node_of(row);
            if (node == nullptr || !in_scope(row) || !flag_is_true(row, "confirmed") || !value_of(row, "complete").is_boolean() ||
                !base::is_integer(value_of(row, "count")) || !base::is_integer(value_of(row, "goal")) || !text_is(row, "semantics", NATIVE_SEMANTICS) ||
                !text_is(row, "basis", NATIVE_BASIS)) {
                continue;
            }
            const std::string id = value_text(value_of(*node, "id"));
            if (conflicting_.count(id)) continue;
            if (json* earlier = proof_of(id)) {
                if ((*earlier)["count"] != row["count"] || (*earlier)["goal"] != row["goal"] || (*earlier)["complete"] != row["complete"]) {
                    drop_proof(id);
                    conflicting_.insert(id);
                    gap("conflicting_current_indexed_objective:" + id);
                }
                continue;
            }
            json proof = row;
            proof["node_id"] = value_of(*node, "id");
            proof["occurrence_verified"] = true;
            proofs_.emplace_back(id, std::move(proof));
        }
    }

    // 5. The quest list.
    void read_quest_list() {
        read_ = normalize_quest_read(envelope_);
        json stamp = {{"source", is_present(envelope_, "source") ? value_of(envelope_, "source") : json("get_quests")},
                      {"observed_at", value_of(envelope_, "observed_at")},
                      {"character_id", character_id_},
                      {"session_id", session_id_}};
        title_ = normalized(value_text(value_of(graph_, "title")));
        for (const json& quest : array_or_empty(value_of(read_, "quests"))) {
            if (normalized(value_text(value_of(quest, "QuestTitle"))) == title_) matching_.push_back(&quest);
        }
        if (!fresh(stamp)) {
            gap("fresh_current_HUD_quest_required");
            use_rows_ = false;
        } else {
            if (!owned_) {
                gap("current_quest_owner_scope_unverified");
                if (current_.is_object()) use_rows_ = false;
            }
            if (use_rows_ && (matching_.size() != 1 || !array_or_empty(value_of(read_, "uncertainty")).empty())) {
                gap("current_exact_HUD_quest_unique_match");
                use_rows_ = false;
            }
        }
        if (use_rows_) rows_ = &array_or_empty(value_of(*matching_.front(), "Objectives"));
    }

    // 6. Without ownership the title and descriptions must name exactly this quest.
    void bind_quest_variant() {
        std::vector<std::string> descriptions;
        for (const json& row : *rows_) descriptions.push_back(normalized(value_text(value_of(row, "Description"))));
        std::vector<json> named;
        const json catalog = load_catalog(data_root_);
        for (const json& quest : array_or_empty(value_of(catalog, "quests"))) {
            if (normalized(value_text(value_of(quest, "title"))) != title_) continue;
            std::set<std::string> texts;
            for (const json& step : array_or_empty(value_of(quest, "steps"))) {
                for (const json& objective : array_or_empty(value_of(step, "objectives"))) texts.insert(normalized(value_text(value_of(objective, "text"))));
            }
            bool all = !descriptions.empty();
            for (const std::string& d : descriptions) all = all && texts.count(d) > 0;
            if (all) named.push_back(value_of(quest, "id"));
        }
        if (named.size() != 1 || value_text(named.front()) != value_text(value_of(graph_, "quest_id"))) {
            gap("quest_variant_binding_ambiguous");
            use_rows_ = false;
        }
    }

    // 7.-9. Objective rows by their unique normalised description.
    void bind_objective_rows() {
        const json& rows = use_rows_ ? *rows_ : array_or_empty(json());
        std::vector<std::string> node_texts;
        for (const json* node : candidates_) node_texts.push_back(normalized(value_text(value_of(value_of(value_of(*node, "params"), "objective"), "text"))));
        std::vector<std::string> row_texts;
        for (const json& row : rows) row_texts.push_back(normalized(value_text(value_of(row, "Description"))));
        std::size_t row_number = 0;
        for (const json& row : rows) {
            const std::string raw = value_text(value_of(row, "Description"));
            const std::string& description = row_texts[row_number++];
            std::vector<const json*> nodes;
            for (std::size_t i = 0; i < candidates_.size(); ++i) {
                if (node_texts[i] == description) nodes.push_back(candidates_[i]);
            }
            const auto occurrences = static_cast<std::size_t>(std::count(row_texts.begin(), row_texts.end(), description));
            if (nodes.size() != 1 || occurrences != 1) {
                bool unproven = nodes.empty();
                for (const json* node : nodes) unproven = unproven || proof_of(value_text(value_of(*node, "id"))) == nullptr;
                if (unproven) gap("current_indexed_objective_required:" + raw);
                continue;
            }
            bind_objective_row(*nodes.front(), row, raw, description);
        }
    }

    // 7. One row its one node names: a proof when the occurrence is owned,
    // else an observation shown only.
    void bind_objective_row(const json& node, const json& row, const std::string& raw, const std::string& description) {
        const std::string id = value_text(value_of(node, "id"));
        if (proof_of(id) != nullptr || conflicting_.count(id)) return;
        json proof = {{"quest_id", value_of(graph_, "quest_id")},
                      {"step_id", value_of(node, "step_id")},
                      {"objective_index", value_of(node, "objective_index")},
                      {"node_id", value_of(node, "id")},
                      {"complete", value_of(row, "IsCompleted")},
                      {"count", value_of(row, "Count")},
                      {"goal", value_of(row, "Goal")},
                      {"observed_at", value_of(read_, "observed_at")},
                      {"source", "get_quests"},
                      {"observation_id", observation_id_},
                      {"character_id", character_id_},
                      {"session_id", session_id_},
                      {"raw_current", row},
                      {"identity_binding", owned_ ? "current owned quest+step and unique HUD description"
                                                  : "unique current HUD title+objective to static definition"},
                      {"scope", "current_HUD_quests_only"}};
        if (owned_) {
            for (const char* key : {"instance_id", "accept_time", "step_index", "process_started_at"}) proof[key] = value_of(current_, key);
            proof["confirmed"] = true;
            proof["occurrence_verified"] = true;
        }
        name_held_item(proof, node, row, raw, description);
        if (owned_) {
            proofs_.emplace_back(id, std::move(proof));
        } else {
            proof.update(json{{"confirmed", false}, {"occurrence_verified", false}, {"effect_eligible", false}, {"scope", DISPLAY_ONLY_SCOPE}});
            out_["supporting_objective_observations"].push_back(std::move(proof));
        }
    }

    // 8. What a hold row names.
    void name_held_item(json& proof, const json& node, const json& row, const std::string& raw, const std::string& description) const {
        const json& targets = array_or_empty(value_of(value_of(node, "params"), "targets"));
        const json& target = targets.size() == 1 ? targets[0] : json();
        const std::string item = value_text(value_of(value_of(target, "table_data"), "display_name"));
        const auto goal = base::integer_value(value_of(row, "Goal"));
        if (!(text_is(node, "op", "inventory.hold") && text_is(target, "kind", "item") && value_of(target, "table_data").is_object() &&
              raw.find("보유") != std::string::npos && !normalized(item).empty() && description.find(normalized(item)) != std::string::npos && goal &&
              *goal >= 0)) {
            return;
        }
        proof["semantics"] = "inventory.hold";
        proof["item_name"] = item;
        proof["required_quantity"] = *goal;
        std::set<json> categories;
        for (const json& entry : array_or_empty(value_of(inventory_, "items"))) {
            if (text_is(entry, "scope", "bag") && value_of(entry, "name") == item) categories.insert(value_of(entry, "category"));
        }
        if (categories.size() == 1) proof["item_category"] = *categories.begin();
    }

    // 10. The typed hold request of one candidate, when its proof, its one
    // program and the pinned item all verify.
    void hold_request(const json& node) {
        const std::string id = value_text(value_of(node, "id"));
        const json* proof = proof_of(id);
        if (conflicting_.count(id) || proof == nullptr || !text_is(*proof, "semantics", NATIVE_SEMANTICS) || !flag_is_true(*proof, "confirmed")) return;
        const auto goal = base::integer_value(value_of(*proof, "goal"));
        if (!base::is_integer(value_of(*proof, "goal")) || !goal || *goal <= 0) return;
        std::vector<const json*> programs;
        for (const json& row : array_or_empty(value_of(quest_state_, "objective_programs"))) {
            if (node_objective(row, node) && in_scope(row) && flag_is_true(row, "confirmed") && flag_is_true(row, "owner_verified")) {
                programs.push_back(&row);
            }
        }
        if (programs.size() != 1) return;
        const json& program = *programs.front();
        const json& data = value_of(program, "data");
        const HoldFamily* family = nullptr;
        for (const HoldFamily& f : HOLD_FAMILIES) {
            if (text_is(data, "type", f.type)) family = &f;
        }
        if (family == nullptr) return;
        const auto schema = quest_program::load_schema(data_root_);
        const json* klass = schema->class_named(family->type);
        if (klass == nullptr || !flag_is_true(data, "available") || !quest_program::discriminant_matches(data, *klass) ||
            !current_source_version(data_root_, value_of(program, "source_version"))) {
            gap("native_hold_source_type_or_revision_unverified:" + id);
            return;
        }
        const std::string domain(family->domain);
        const json& values = value_of(data, "values");
        const json& value = value_of(values, family->field);
        const auto item_id = base::integer_value(value_of(value, "value"));
        if (!flag_is_true(value, "interpreted") || !flag_is_true(value, "domain_mapping_verified") || !text_is(value, "table_domain", domain) ||
            !text_is(value, "declared_type", "Shared.Symbols." + domain + "Id") || !base::is_integer(value_of(value, "value")) || !item_id ||
            *item_id == 0 || (family->equipment && !flag_is_true(value, "has_value"))) {
            gap("native_hold_exact_item_id_required:" + id);
            return;
        }
        json constraints = json::object();
        bool constrained = false;
        if (family->equipment && !equipment_constraints(values, *klass, id, constraints, constrained)) return;
        const json identity = pinned_identity(data_root_, domain, value_of(value, "value"));
        if (identity.is_null()) {
            gap("native_hold_item_definition_unresolved:" + domain + ":" + std::to_string(*item_id));
            return;
        }
        json request = json::object();
        for (const char* key : {"quest_id", "instance_id", "accept_time", "step_id", "step_index", "objective_index", "source", "session_id",
                                "character_id", "process_started_at", "source_version"}) {
            request[key] = value_of(program, key);
        }
        request.update(json{{"observed_at", earlier_time(value_of(program, "observed_at"), value_of(*proof, "observed_at"))},
                            {"node_id", value_of(node, "id")},
                            {"confirmed", true},
                            {"ready", true},
                            {"quest_objective", true},
                            {"occurrence_verified", true},
                            {"semantics", "inventory.hold"},
                            {"requirement_origin", HOLD_ORIGIN},
                            {"required_quantity", *goal},
                            {"observed_objective_count", value_of(*proof, "count")},
                            {"item", identity},
                            {"item_name", identity["name"]},
                            {"identity_binding", "current_typed_" + quest_program::field_label(family->field) + "_domain_and_ID_to_pinned_source_row"},
                            {"basis", HOLD_BASIS},
                            {"supply_requires_constraint_match", constrained},
                            {"inventory_count_completion_allowed", !family->equipment},
                            {"native_effect", *proof},
                            {"effect_observed_at", value_of(*proof, "observed_at")},
                            {"inventory_scope_required", "current_bag_" + domain},
                            {"quantity_source", HOLD_QUANTITY_SOURCE}});
        if (family->equipment) request["constraints"] = constraints;
        out_["inventory_hold_requests"].push_back(std::move(request));
    }

    // 10. An equipment hold's rarity and season, each of the one optional
    // type its class declares: false (with a gap each) when any is not.
    bool equipment_constraints(const json& values, const json& klass, const std::string& id, json& constraints, bool& constrained) {
        bool verified = true;
        for (const char* name : {"Rarity", "Season"}) {
            const json& record = value_of(values, name);
            const json* declared = quest_program::SourceSchema::field_labelled(klass, name);
            const json& arguments = declared != nullptr ? value_of(value_of(*declared, "type"), "arguments") : json();
            bool ok = flag_is_true(record, "interpreted") && value_of(record, "has_value").is_boolean() && arguments.is_array() &&
                      arguments.size() == 1;
            for (const char* key : {"type_code", "definition_index", "name", "namespace"}) {
                ok = ok && value_of(value_of(record, "optional_argument_type"), key) == value_of(arguments[0], key);
            }
            if (!ok) {
                gap("native_hold_equipment_constraint_unverified:" + std::string(name) + ":" + id);
                verified = false;
                continue;
            }
            constraints[name] = record;
            constrained = constrained || flag_is_true(record, "has_value");
        }
        return verified;
    }

    // 11. What is still to be done.
    void still_to_do() {
        json& active = out_["active_objectives"];
        const auto key_of = [](const json& record) {
            return json{{"quest_id", value_of(record, "quest_id")}, {"step_id", value_of(record, "step_id")}, {"objective_index", value_of(record, "objective_index")}};
        };
        const auto listed = [&](const json& key) { return std::find(active.begin(), active.end(), key) != active.end(); };
        for (const auto& [id, proof] : proofs_) {
            out_["objective_evidence"].push_back(proof);
            if (value_of(proof, "complete") == json(false) && !listed(key_of(proof))) active.push_back(key_of(proof));
        }
        if (!owned_) return;
        for (const char* source : {"current_descriptors", "objective_programs"}) {
            for (const json& record : array_or_empty(value_of(quest_state_, source))) {
                const json* node = node_of(record);
                if (node == nullptr || conflicting_.count(value_text(value_of(*node, "id"))) || !in_scope(record) || !flag_is_true(record, "confirmed")) continue;
                const json key = key_of(*node);
                bool done = false;
                for (const auto& [id, proof] : proofs_) done = done || (key_of(proof) == key && flag_is_true(proof, "complete"));
                if (!done && !listed(key)) active.push_back(key);
            }
        }
    }

    const std::filesystem::path& data_root_;
    const json& graph_;
    const json& envelope_;
    const json& character_id_;
    const json& session_id_;
    const json& observation_id_;
    const json& inventory_;
    const json& quest_state_;
    base::Clock& clock_;
    const json context_;
    const json& current_;

    json out_ = {{"objective_evidence", json::array()},
                 {"active_objectives", json::array()},
                 {"missing", json::array()},
                 {"inventory_hold_requests", json::array()},
                 {"supporting_objective_observations", json::array()},
                 {"current_hud_quest", nullptr},
                 {"current_quest", nullptr}};
    bool owned_ = false;
    std::vector<const json*> candidates_;
    std::vector<std::pair<std::string, json>> proofs_;  // by node id, in the order accepted
    std::set<std::string> conflicting_;
    json read_;
    std::string title_;
    std::vector<const json*> matching_;
    bool use_rows_ = true;
    const json* rows_ = nullptr;  // the one matching quest's objective rows, while they are used
};

}  // namespace

json bind_objectives(const std::filesystem::path& data_root, const json& graph, const json& envelope, const json& character_id, const json& session_id, const json& observation_id,
                     const json& inventory, const json& quest_state, const json& now, base::Clock& clock) {
    return Binding(data_root, graph, envelope, character_id, session_id, observation_id, inventory, quest_state, now, clock).run();
}

}  // namespace torvek2::objective_binding
