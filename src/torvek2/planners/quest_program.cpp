#include "torvek2/planners/quest_program.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "torvek2/core/records.hpp"
#include "torvek2/planners/typed_objective_operands.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2::quest_program {

using nlohmann::json;

namespace {

std::mutex documents_mutex;
// Guarded by documents_mutex; one entry per data root, kept for the process.
std::map<std::filesystem::path, std::shared_ptr<const SourceSchema>> schemas;
std::map<std::filesystem::path, std::shared_ptr<const json>> effect_rules;

std::shared_ptr<const json> read_document(std::string_view file) {
    return std::make_shared<const json>(base::parse_strict(base::read_file(paths::root() / std::string(file))));
}

json refusal(std::string_view gap, json semantics = nullptr, std::string_view classification = "B_current_observation_required") {
    return {{"ready", false},
            {"classification", classification},
            {"missing", json::array({gap})},
            {"semantics", std::move(semantics)},
            {"action_request", nullptr}};
}

}  // namespace

const std::vector<OperationRow>& operations() {
    static const std::vector<OperationRow> rows = {
        {"dialogue.talk", {"TalkQuestObjectiveData", "TalkGroupTagNPCQuestObjectiveData"}},
        {"objective.inspect", {"InteractInstantPropQuestObjectiveData", "GainFakeItemByInteractInstantPropQuestObjectiveData"}},
        {"objective.read_story", {"ReadStoryBoxQuestObjectiveData"}},
        {"life.gather", {"GatheringSuccessQuestObjectiveData", "GatheringSuccessGroupTagGatherableQuestObjectiveData"}},
        {"life.craft", {"CraftingSuccessQuestObjectiveData"}},
        {"life.alter", {"AlteringSuccessQuestObjectiveData"}},
        {"inventory.hold",
         {"HoldConsumableQuestObjectiveData", "HoldEquipmentQuestObjectiveData", "HoldGroupTagConsumableQuestObjectiveData"}},
        {"objective.deliver",
         {"DeliverConsumablesToNPCQuestObjectiveData", "DeliverEquipmentsToNPCQuestObjectiveData",
          "DeliverFakeItemsToNPCQuestObjectiveData", "DeliverMultipleItemsToNPCQuestObjectiveData",
          "DeliverMultipleFakeItemsToNPCQuestObjectiveData", "DeliverMultipleConsumablesToNPCQuestObjectiveData",
          "DeliverMultipleItemsToGroupTagNPCQuestObjectiveData", "DeliverCostumesToNPCQuestObjectiveData",
          "DeliverMultipleCostumesToNPCQuestObjectiveData", "DeliverRidableToNPCQuestObjectiveData",
          "DeliverGroupTagConsumablesToNPCQuestObjectiveData"}},
        {"objective.move", {"ArriveAtRegionQuestObjectiveData", "MoveToPermanentChannelQuestObjectiveData"}},
        {"objective.dungeon_clear",
         {"ClearDungeonQuestObjectiveData", "ClearDungeonCategoryQuestObjectiveData", "DungeonFinishObjectiveClearQuestObjectiveData"}},
        {"objective.use_quest_item", {"UseQuestFakeItemQuestObjectiveData"}},
        {"objective.use_item", {"UseConsumableQuestObjectiveData"}},
        {"objective.combat",
         {"KillMonsterQuestObjectiveData", "KillGroupTagMonsterQuestObjectiveData", "GainFakeItemByKillMonsterQuestObjectiveData"}},
        {"objective.cutscene", {"PlayCutsceneQuestObjectiveData"}},
        {"objective.wait", {"WaitRealTimeQuestObjectiveData"}},
        {"quest.subgoal", {"CompleteQuestStepQuestObjectiveData", "CompleteQuestQuestObjectiveData"}},
        {"objective.composite",
         {"MultipleObjectiveQuestObjectiveData", "OptionalMultipleObjectiveQuestObjectiveData", "OrQuestObjectiveData"}},
    };
    return rows;
}

std::string_view operation_of(std::string_view data_type) {
    const std::string prefix = std::string(CODE_GENERATED_NAMESPACE) + ".";
    if (data_type.starts_with(prefix)) data_type.remove_prefix(prefix.size());
    for (const OperationRow& row : operations()) {
        if (std::find(row.data_types.begin(), row.data_types.end(), data_type) != row.data_types.end()) return row.operation;
    }
    return "objective.native";
}

std::string full_name(const json& row) {
    const json& ns = value_of(row, "namespace");
    const json& name = value_of(row, "name");
    const std::string text = name.is_string() ? name.get<std::string>() : std::string();
    if (!ns.is_string() || ns.get_ref<const std::string&>().empty()) return text;
    return ns.get<std::string>() + "." + text;
}

std::string field_label(std::string_view name) {
    if (name.starts_with("<")) {
        const auto close = name.find('>');
        if (close != std::string_view::npos) return std::string(name.substr(1, close - 1));
    }
    return std::string(name);
}

bool is_static(const json& field) {
    const json& attrs = value_of(value_of(field, "type"), "attrs");
    return attrs.is_number_integer() && (attrs.get<std::int64_t>() & STATIC_FIELD) != 0;
}

SourceSchema::SourceSchema(std::shared_ptr<const json> document) : document_(std::move(document)) {
    const json& classes = value_of(*document_, "classes");
    if (!classes.is_array()) throw std::invalid_argument("source_schema_classes_missing");
    for (const json& row : classes) {
        by_name_.emplace_back(full_name(row), &row);
        const json& index = value_of(row, "definition_index");
        if (index.is_number_integer()) by_definition_.emplace_back(index.get<std::int64_t>(), &row);
    }
    const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(by_name_.begin(), by_name_.end(), by_key);
    std::stable_sort(by_definition_.begin(), by_definition_.end(), by_key);
}

const json* SourceSchema::class_named(std::string_view full) const {
    const auto it = std::lower_bound(by_name_.begin(), by_name_.end(), full,
                                     [](const auto& entry, std::string_view key) { return entry.first < key; });
    return it != by_name_.end() && it->first == full ? it->second : nullptr;
}

const json* SourceSchema::class_at(std::int64_t definition_index) const {
    const auto it = std::lower_bound(by_definition_.begin(), by_definition_.end(), definition_index,
                                     [](const auto& entry, std::int64_t key) { return entry.first < key; });
    return it != by_definition_.end() && it->first == definition_index ? it->second : nullptr;
}

const json* SourceSchema::type_getter(const json& klass) {
    const json& getters = value_of(klass, "getters");
    if (!getters.is_array()) return nullptr;
    for (const json& getter : getters) {
        if (value_of(getter, "name") == "get_Type" && value_of(getter, "constant").is_number_integer()) return &getter;
    }
    return nullptr;
}

const json* SourceSchema::field_labelled(const json& klass, std::string_view label) {
    const json& fields = value_of(klass, "fields");
    if (!fields.is_array()) return nullptr;
    for (const json& field : fields) {
        const json& name = value_of(field, "name");
        if (name.is_string() && !is_static(field) && field_label(name.get_ref<const std::string&>()) == label) return &field;
    }
    return nullptr;
}

std::shared_ptr<const SourceSchema> load_schema() {
    const std::filesystem::path root = paths::root();
    std::lock_guard lock(documents_mutex);
    auto& kept = schemas[root];
    if (!kept) kept = std::make_shared<const SourceSchema>(read_document(SCHEMA_FILE));
    return kept;
}

std::shared_ptr<const json> load_effect_rules() {
    const std::filesystem::path root = paths::root();
    std::lock_guard lock(documents_mutex);
    auto& kept = effect_rules[root];
    if (!kept) kept = read_document(EFFECT_RULES_FILE);
    return kept;
}

bool discriminant_matches(const json& record, const json& klass) {
    const json* getter = SourceSchema::type_getter(klass);
    if (getter == nullptr) return false;
    const json& discriminant = value_of(record, "discriminant");
    return flag_is_true(discriminant, "verified") && value_of(discriminant, "value") == value_of(*getter, "constant") &&
           value_of(discriminant, "declared_type") == full_name(value_of(*getter, "return_type")) &&
           value_of(discriminant, "basis") == DISCRIMINANT_BASIS;
}

json build_program(const json& current) { return build_program(current, nullptr); }

json build_program(const json& current, const json& expected) {
    // 1. The exact owned occurrence.
    bool scoped = flag_is_true(current, "confirmed") && flag_is_true(current, "owner_verified");
    for (const std::string_view key : SCOPE) {
        const std::string k(key);
        const json& value = value_of(current, k.c_str());
        if (value.is_null()) scoped = false;
        if (expected.is_object() && expected.contains(k) && !expected[k].is_null() && expected[k] != value) scoped = false;
    }
    for (const char* key : {"session_id", "character_id", "observed_at", "source"}) scoped = scoped && has_text(current, key);
    if (!scoped || !parse_zoned_time(value_of(current, "observed_at").get<std::string>())) return refusal("current_exact_owned_objective_scope");

    // 2. A decoded data object with a proven discriminant.
    const json& data = value_of(current, "data");
    const json& auto_play = value_of(current, "auto_play");
    if (!flag_is_true(data, "available") || !flag_is_true(value_of(data, "discriminant"), "verified")) {
        return refusal("current_typed_objective_discriminant");
    }

    // 3. Both records are of schema classes whose getter constant they carry.
    const auto schema = load_schema();
    for (const auto& [record, label, suffix] : {std::tuple{&data, "objective", "QuestObjectiveData"},
                                                std::tuple{&auto_play, "auto_play", "AutoPlayDescriptorData"}}) {
        const json& type = value_of(*record, "type");
        const json* klass = type.is_string() ? schema->class_named(type.get_ref<const std::string&>()) : nullptr;
        const json* getter = klass != nullptr ? SourceSchema::type_getter(*klass) : nullptr;
        if (klass == nullptr || !value_of(*klass, "name").is_string() ||
            !value_of(*klass, "name").get_ref<const std::string&>().ends_with(suffix) || getter == nullptr ||
            value_of(value_of(*record, "discriminant"), "value") != value_of(*getter, "constant")) {
            return refusal(std::string("current_") + label + "_discriminant_source_mismatch");
        }
    }

    // 4. What the program asks.
    const std::string data_type = value_of(data, "type").get<std::string>();
    json effect = json::object();
    for (const std::string_view key : SCOPE) effect[std::string(key)] = value_of(current, std::string(key).c_str());
    effect["state"] = "objective_complete";
    effect["basis"] = "current_objective_success_or_verified_current_step_predicate";
    json semantics = {{"operation", operation_of(data_type)},
                      {"data_type", data_type},
                      {"discriminant", value_of(data, "discriminant")},
                      {"operands", value_of(data, "values")},
                      {"auto_play", auto_play},
                      {"goal_semantics", "current_typed_objective; not inventory_delta or catalog_text"},
                      {"effect", effect}};

    // 5.-7. The autoplay descriptor and the operands.
    if (value_of(auto_play, "type") == NOT_SUPPORTED_AUTO_PLAY) {
        return refusal("native_auto_play_explicitly_not_supported", std::move(semantics), "A_source_handler_required");
    }
    if (!flag_is_true(auto_play, "available") || !flag_is_true(value_of(auto_play, "discriminant"), "verified")) {
        return refusal("current_typed_auto_play_descriptor", std::move(semantics));
    }
    json gaps = json::array();
    for (const std::string& gap : collect_operand_missing(data)) gaps.push_back("objective:" + gap);
    for (const std::string& gap : collect_operand_missing(auto_play)) gaps.push_back("auto_play:" + gap);
    if (!gaps.empty()) {
        json out = refusal("", std::move(semantics));
        out["missing"] = std::move(gaps);
        return out;
    }

    // 8. Ready: the request the autoplay planner may carry out.
    json request = {{"source", value_of(current, "source")},
                    {"observed_at", value_of(current, "observed_at")},
                    {"session_id", value_of(current, "session_id")},
                    {"character_id", value_of(current, "character_id")},
                    {"process_started_at", value_of(current, "process_started_at")},
                    {"source_version", value_of(current, "source_version")},
                    {"kind", "quest.objective.autoplay"},
                    {"operation", semantics["operation"]},
                    {"semantics", semantics},
                    {"expected_effect", effect},
                    {"requires", {"current_same_objective_auto_play_control", "source_guarded_physical_input_port"}},
                    {"current_target_required", true},
                    {"dispatch_state", "not_sent"}};
    for (const std::string_view key : SCOPE) request[std::string(key)] = value_of(current, std::string(key).c_str());
    return {{"ready", true},
            {"classification", "A_source_implemented_B_current_UI_required"},
            {"missing", json::array()},
            {"semantics", std::move(semantics)},
            {"action_request", std::move(request)}};
}

}  // namespace torvek2::quest_program
