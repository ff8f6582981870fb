#include "torvek2/programs/quest_program.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "base/kept_values.hpp"
#include "mini_torvek/memory/quest_memory.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/programs/typed_objective_operands.hpp"

namespace torvek2::quest_program {

using nlohmann::json;

namespace {

// One entry per data root, kept for the process.
base::KeptValues<std::filesystem::path, SourceSchema> schemas;
base::KeptValues<std::filesystem::path, json> effect_rules;

std::shared_ptr<const json> read_document(const std::filesystem::path& data_root, std::string_view file) {
    return std::make_shared<const json>(base::parse_strict(base::read_file(data_root / std::string(file))));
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
    if (data_type.starts_with(CODE_GENERATED_NAMESPACE) && data_type.substr(CODE_GENERATED_NAMESPACE.size()).starts_with('.')) {
        data_type.remove_prefix(CODE_GENERATED_NAMESPACE.size() + 1);
    }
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
    if (!classes.is_array()) throw ValueRefusal("source_schema_classes_missing");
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

std::shared_ptr<const SourceSchema> load_schema(const std::filesystem::path& data_root) {
    return schemas.get(data_root, [&data_root] { return std::make_shared<const SourceSchema>(read_document(data_root, SCHEMA_FILE)); });
}

std::shared_ptr<const json> load_effect_rules(const std::filesystem::path& data_root) {
    return effect_rules.get(data_root, [&data_root] { return read_document(data_root, EFFECT_RULES_FILE); });
}

bool discriminant_matches(const json& record, const json& klass) {
    const json* getter = SourceSchema::type_getter(klass);
    if (getter == nullptr) return false;
    const json& discriminant = value_of(record, "discriminant");
    return flag_is_true(discriminant, "verified") && value_of(discriminant, "value") == value_of(*getter, "constant") &&
           value_of(discriminant, "declared_type") == full_name(value_of(*getter, "return_type")) &&
           value_of(discriminant, "basis") == DISCRIMINANT_BASIS;
}

namespace {

[[noreturn]] void unavailable(const std::string& reason) { throw ProgramUnavailable(reason); }

std::uint64_t le(std::string_view bytes, std::size_t at, std::size_t width) {
    return mini_torvek::little_endian(bytes, at, static_cast<int>(width));
}

std::int64_t signed_le(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = le(bytes, at, width);
    if (width < 8 && ((v >> (8 * width - 1)) & 1)) v |= ~std::uint64_t{0} << (8 * width);
    return static_cast<std::int64_t>(v);
}

const json* single_instance_field(const SourceSchema& schema, const json& type) {
    const json& index = value_of(type, "definition_index");
    const json* klass = index.is_number_integer() ? schema.class_at(index.get<std::int64_t>()) : nullptr;
    if (klass == nullptr || !value_of(*klass, "fields").is_array()) return nullptr;
    const json* only = nullptr;
    int count = 0;
    for (const json& f : value_of(*klass, "fields")) {
        if (is_static(f)) continue;
        only = &f;
        ++count;
    }
    return count == 1 && value_of(*only, "offset") == 16 ? only : nullptr;
}

int code_of(const json& type) {
    const json& code = value_of(type, "type_code");
    return code.is_number_integer() ? code.get<int>() : -1;
}

bool is_optional(const json& type) {
    return value_of(type, "name") == OPTIONAL_NAME && value_of(type, "namespace") == OPTIONAL_NAMESPACE;
}

bool is_generic_collection(const json& type) {
    return code_of(type) == 21 && value_of(type, "namespace") == "System.Collections.Generic";
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The gap text of a field's own failure; anything else propagates.
template <class Decode>
std::optional<std::string> field_failure(Decode&& decode) {
    try {
        decode();
        return std::nullopt;
    } catch (const mini_torvek::MemoryOsError& e) {
        return e.what();
    } catch (const mini_torvek::MemoryValueError& e) {  // this module's errors and decoding errors too
        return e.what();
    } catch (const mini_torvek::MemoryFieldMissing& e) {
        return e.what();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
}

}  // namespace

QuestProgramReader::QuestProgramReader(mini_torvek::QuestReader& reader, std::uint64_t base, std::shared_ptr<const SourceSchema> schema)
    : reader_(reader), base_(base), schema_(std::move(schema)) {}

std::string QuestProgramReader::watch(std::uint64_t address, std::size_t length) {
    std::string bytes = reader_.read(address, length);
    const auto [it, added] = watched_.emplace(std::make_pair(address, length), bytes);
    if (!added && it->second != bytes) unavailable("current_program_changed_during_read");
    return bytes;
}

void QuestProgramReader::finish() {
    if (watched_.empty()) return;
    std::vector<std::string> again;
    again.reserve(watched_.size());
    std::vector<platform::ReadRange> ranges;
    ranges.reserve(watched_.size());
    for (const auto& [range, bytes] : watched_) {
        again.emplace_back(range.second, '\0');
        ranges.push_back({range.first, again.back().data(), range.second, 0});
    }
    reader_.read_ranges(ranges);
    std::size_t i = 0;
    for (const auto& [range, bytes] : watched_) {
        if (again[i++] != bytes) unavailable("current_program_changed_during_read");
    }
}

std::size_t QuestProgramReader::width(const json& type) const {
    switch (code_of(type)) {
        case 2: case 4: case 5: return 1;
        case 3: case 6: case 7: return 2;
        case 8: case 9: case 12: return 4;
        case 10: case 11: case 13: case 14: case 18: case 29: return 8;
        case 17:
            if (const json* only = single_instance_field(*schema_, type)) return width(value_of(*only, "type"));
            break;
        case 21:
            if (value_of(type, "namespace") == "System.Collections.Generic") return 8;
            break;
        default:
            break;
    }
    unavailable("source_value_width_unresolved:" + full_name(type));
}

json QuestProgramReader::atom(std::uint64_t address, const json& type, int depth) {
    if (depth > PROGRAM_DEPTH_LIMIT) unavailable("current_program_depth_limit");
    const int code = code_of(type);
    if (code >= 2 && code <= 13) {
        const std::size_t size = width(type);
        const std::string bytes = watch(address, size);
        json value;
        switch (code) {
            case 2: {
                const auto b = static_cast<unsigned char>(bytes[0]);
                if (b > 1) unavailable("current_program_boolean_invalid");
                value = b == 1;
                break;
            }
            case 3: case 5: case 7: case 9: case 11: value = le(bytes, 0, size); break;
            case 4: case 6: case 8: case 10: value = signed_le(bytes, 0, size); break;
            case 12: {
                float f;
                const auto bits = static_cast<std::uint32_t>(le(bytes, 0, 4));
                std::memcpy(&f, &bits, 4);
                if (!std::isfinite(f)) unavailable("current_program_float_nonfinite");
                value = f;
                break;
            }
            default: {
                double d;
                const std::uint64_t bits = le(bytes, 0, 8);
                std::memcpy(&d, &bits, 8);
                if (!std::isfinite(d)) unavailable("current_program_float_nonfinite");
                value = d;
                break;
            }
        }
        return {{"value", std::move(value)}, {"type_code", code}, {"interpreted", true}};
    }
    if (code == 14) {
        const std::uint64_t pointer = le(watch(address, 8), 0, 8);
        const auto text = reader_.string(pointer);
        return {{"value", text ? json(*text) : json(nullptr)}, {"declared_type", "System.String"}, {"interpreted", true}};
    }
    if (code == 17) {
        const json* only = single_instance_field(*schema_, type);
        if (only == nullptr) unavailable("source_value_type_layout_unresolved:" + full_name(type));
        json out = atom(address, value_of(*only, "type"), depth + 1);
        out["declared_type"] = full_name(type);
        out["member"] = value_of(*only, "name");
        const json* klass = schema_->class_at(value_of(type, "definition_index").get<std::int64_t>());
        out["enum"] = value_of(*klass, "enum") == json(true);
        if (value_of(type, "namespace") == "Shared.Symbols" && value_of(*only, "name") == "Id") {
            const std::string name = value_of(type, "name").is_string() ? value_of(type, "name").get<std::string>() : std::string();
            out["table_domain"] = name.size() >= 2 ? name.substr(0, name.size() - 2) : std::string();
            out["domain_mapping_verified"] = true;
        }
        return out;
    }
    unavailable("current_program_atom_type_unsupported:" + full_name(type));
}

json QuestProgramReader::optional(std::uint64_t pointer, std::uint64_t klass, const json& field,
                                  const mini_torvek::ClassLayout& shape, int depth) {
    const json& type = value_of(field, "type");
    const json& arguments = value_of(type, "arguments");
    if (!is_optional(type) || !arguments.is_array() || arguments.size() != 1) {
        unavailable("current_program_generic_value_unsupported:" + full_name(type));
    }
    const json& argument = arguments[0];
    // The field's runtime type through the class's field table.
    const std::uint64_t table = reader_.u64(klass + 128);
    const std::uint64_t index = value_of(field, "index").get<std::uint64_t>();
    const std::uint64_t record = le(watch(table + 32 * index + 8, 8), 0, 8);
    const std::string type_record = watch(record, 12);
    if (((le(type_record, 8, 4) >> 16) & 0xFF) != 21) unavailable("current_program_optional_type_changed");
    const std::uint64_t generic = le(type_record, 0, 8);
    const std::uint64_t closed = generic == 0 ? 0 : le(watch(generic + 24, 8), 0, 8);
    if (closed == 0) unavailable("current_program_optional_closed_class_not_initialized");
    if (reader_.class_name(closed) != std::make_pair(std::string(OPTIONAL_NAME), std::string(OPTIONAL_NAMESPACE))) {
        unavailable("current_program_optional_closed_class_mismatch");
    }
    static const std::vector<std::string> members = {"value", "<HasValue>k__BackingField"};
    const mini_torvek::ClassLayout& inner = reader_.layout(closed, &members);
    if (inner.parent_class == 0 || reader_.class_name(inner.parent_class) != std::make_pair(std::string("ValueType"), std::string("System"))) {
        unavailable("current_program_optional_value_parent_mismatch");
    }
    const mini_torvek::FieldLayout& value_field = inner.fields[0];
    const mini_torvek::FieldLayout& presence_field = inner.fields[1];
    if (value_field.type_code != code_of(argument) || presence_field.type_code != 2) {
        unavailable("current_program_optional_field_types_changed");
    }
    const std::int64_t own = value_of(field, "offset").get<std::int64_t>();
    const std::int64_t inline_width = static_cast<std::int64_t>(inner.instance_size) - 16;
    const std::int64_t value_at = value_field.offset - 16;
    const std::int64_t presence_at = presence_field.offset - 16;
    std::int64_t next = shape.instance_size;
    for (const auto& f : shape.fields) {
        if (f.offset > own && f.offset < next) next = f.offset;
    }
    const auto value_width = static_cast<std::int64_t>(width(argument));
    if (inline_width <= 0 || inline_width > next - own || value_at < 0 || value_at + value_width > inline_width || presence_at < 0 ||
        presence_at >= inline_width || (presence_at >= value_at && presence_at < value_at + value_width)) {
        unavailable("current_program_optional_named_offsets_invalid");
    }
    const std::uint64_t at = pointer + static_cast<std::uint64_t>(own);
    const std::string bytes = watch(at, static_cast<std::size_t>(inline_width));
    const auto tag = static_cast<unsigned char>(bytes[static_cast<std::size_t>(presence_at)]);
    if (tag > 1) unavailable("current_program_optional_tag_invalid");
    json out = tag == 1 ? atom(at + static_cast<std::uint64_t>(value_at), argument, depth + 1)
                        : json{{"value", nullptr}, {"interpreted", true}};
    out["has_value"] = tag == 1;
    out["optional"] = true;
    out["optional_argument_type"] = argument;
    return out;
}

json QuestProgramReader::collection(std::uint64_t pointer, const json& element, int depth) {
    json items = json::array();
    if (pointer == 0) return items;
    const std::uint64_t klass = reader_.u64(pointer);
    const auto [name, ns] = reader_.class_name(klass);
    std::uint64_t array = pointer;
    std::int64_t count = 0;
    if (name.ends_with("[]")) {
        count = static_cast<std::int64_t>(le(watch(pointer + 24, 8), 0, 8));
    } else {
        const bool generic = name == "List`1" && ns == "System.Collections.Generic";
        const bool manual = ns == "Silvervine.ManualMemory" && (name.starts_with("MMList") || name.starts_with("MMReadOnlyList"));
        if (!generic && !manual) unavailable("current_program_collection_class_unsupported:" + ns + "." + name);
        const mini_torvek::FieldLayout* size = nullptr;
        const mini_torvek::FieldLayout* backing = nullptr;
        const mini_torvek::FieldLayout* version = nullptr;
        std::uint64_t level = klass;
        for (int i = 0; i < 4 && level != 0; ++i) {
            const mini_torvek::ClassLayout& shape = reader_.layout(level);
            size = backing = version = nullptr;
            for (const auto& f : shape.fields) {
                const std::string key = mini_torvek::strip_underscores(f.name);
                if (key == "size") size = &f;
                if (key == "version") version = &f;
                if (key == "items" || (key == "array" && backing == nullptr)) backing = &f;
            }
            if (size != nullptr && backing != nullptr && version != nullptr) break;
            level = shape.parent_class;
        }
        if (size == nullptr || backing == nullptr || version == nullptr) unavailable("current_program_collection_fields_missing");
        array = le(watch(pointer + static_cast<std::uint64_t>(backing->offset), 8), 0, 8);
        count = signed_le(watch(pointer + static_cast<std::uint64_t>(size->offset), 4), 0, 4);
        watch(pointer + static_cast<std::uint64_t>(version->offset), 4);
    }
    if (count < 0 || count > static_cast<std::int64_t>(PROGRAM_COLLECTION_LIMIT)) unavailable("current_program_collection_count_invalid");
    if (array == 0) {
        if (count != 0) unavailable("current_program_collection_element_layout_mismatch");
        return items;
    }
    const std::size_t element_width = width(element);
    std::string element_name = value_of(element, "name").is_string() ? value_of(element, "name").get<std::string>() : std::string();
    if (element_name.empty()) {
        const int code = code_of(element);
        element_name = code == 8 ? "Int32" : code == 10 ? "Int64" : code == 14 ? "String" : "";
    }
    const std::uint64_t array_class = reader_.u64(array);
    const auto [array_name, array_ns] = reader_.class_name(array_class);
    const mini_torvek::ClassLayout& array_shape = reader_.layout(array_class);
    const std::uint64_t capacity = le(watch(array + 24, 8), 0, 8);
    if (array_name != element_name + "[]" || array_shape.element_size != element_width || capacity < static_cast<std::uint64_t>(count) ||
        capacity > PROGRAM_CAPACITY_LIMIT) {
        unavailable("current_program_collection_element_layout_mismatch");
    }
    const json& element_ns = value_of(element, "namespace");
    if (element_ns.is_string() && !element_ns.get_ref<const std::string&>().empty() && element_ns != array_ns) {
        unavailable("current_program_collection_element_namespace_mismatch");
    }
    if (count == 0) return items;
    const std::string block = watch(array + 32, static_cast<std::size_t>(count) * element_width);
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint64_t at = array + 32 + static_cast<std::uint64_t>(i) * element_width;
        if (code_of(element) == 18) {
            items.push_back(decode(le(block, static_cast<std::size_t>(i) * element_width, 8), depth + 1));
        } else {
            items.push_back(atom(at, element, depth + 1));
        }
    }
    return items;
}

json QuestProgramReader::decode(std::uint64_t pointer, int depth, const std::set<std::string>* selected) {
    if (pointer == 0) return {{"available", false}, {"missing", {"current_program_reference_null"}}};
    ++objects_;
    if (depth > PROGRAM_DEPTH_LIMIT || objects_ > PROGRAM_OBJECT_LIMIT) unavailable("current_program_reference_budget_exceeded");
    const std::uint64_t klass = le(watch(pointer, 8), 0, 8);
    const auto [name, ns] = reader_.class_name(klass);
    const std::string type = ns.empty() ? name : ns + "." + name;
    json out = {{"type", type}, {"values", json::object()}, {"missing", json::array()}, {"source", "current_owned_typed_quest_program"},
                {"available", false}};
    const json* declared = schema_->class_named(type);
    if (declared == nullptr) {
        out["missing"].push_back("current_program_type_not_in_source_schema");
        return out;
    }
    auto names = declared_names_.find(declared);
    if (names == declared_names_.end()) {
        std::vector<std::string> list;
        for (const json& f : value_of(*declared, "fields")) list.push_back(value_of(f, "name").get<std::string>());
        names = declared_names_.emplace(declared, std::move(list)).first;
    }
    const mini_torvek::ClassLayout& shape = reader_.layout(klass, &names->second);
    if (const json* getter = SourceSchema::type_getter(*declared)) {
        const std::string expected = from_hex(value_of(*getter, "verified_bytes").get<std::string>());
        const std::uint64_t rva = value_of(*getter, "rva").get<std::uint64_t>();
        if (expected.empty() || watch(base_ + rva, expected.size()) != expected) unavailable("current_program_type_getter_changed:" + name);
        out["discriminant"] = {{"value", value_of(*getter, "constant")},
                               {"declared_type", full_name(value_of(*getter, "return_type"))},
                               {"basis", DISCRIMINANT_BASIS},
                               {"verified", true}};
    }
    json& values = out["values"];
    json& missing = out["missing"];
    const json& fields = value_of(*declared, "fields");
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const json& field = fields[i];
        if (is_static(field)) continue;
        const std::string label = field_label(value_of(field, "name").get<std::string>());
        if (selected != nullptr && !selected->contains(label)) continue;
        const json& field_type = value_of(field, "type");
        const mini_torvek::FieldLayout& runtime = shape.fields[i];
        if (value_of(field, "offset") != runtime.offset || code_of(field_type) != runtime.type_code) {
            unavailable("current_program_field_layout_changed:" + name + "." + label);
        }
        const std::uint64_t at = pointer + static_cast<std::uint64_t>(runtime.offset);
        json value;
        const auto failure = field_failure([&] {
            if (is_optional(field_type)) {
                value = optional(pointer, klass, field, shape, depth);
            } else if (is_generic_collection(field_type) && value_of(field_type, "arguments").is_array() &&
                       value_of(field_type, "arguments").size() == 1) {
                value = {{"items", collection(le(watch(at, 8), 0, 8), value_of(field_type, "arguments")[0], depth)}, {"interpreted", true}};
            } else if (code_of(field_type) == 29) {
                value = {{"items", collection(le(watch(at, 8), 0, 8), value_of(field_type, "element"), depth)}, {"interpreted", true}};
            } else if (code_of(field_type) == 18) {
                value = decode(le(watch(at, 8), 0, 8), depth + 1);
            } else {
                const std::size_t size = width(field_type);
                if (runtime.offset < 16 || runtime.offset + static_cast<std::int64_t>(size) > shape.instance_size) {
                    unavailable("current_program_field_outside_instance");
                }
                value = atom(at, field_type, depth + 1);
            }
        });
        if (failure) {
            value = {{"interpreted", false}, {"missing", *failure}, {"declared_type", field_type}};
            missing.push_back(label + ":" + *failure);
        }
        values[label] = std::move(value);
    }
    out["available"] = true;
    // The values are walked where they are (moved into a holder and back).
    json holder = json::object();
    holder["values"] = std::move(values);
    const std::vector<std::string> gaps = collect_operand_missing(holder);
    out["values"] = std::move(holder["values"]);
    std::set<std::string> seen(missing.begin(), missing.end());
    for (const std::string& gap : gaps) {
        if (seen.insert(gap).second) missing.push_back(gap);
    }
    return out;
}

namespace {

const std::pair<std::uint64_t, mini_torvek::ClassLayout>& runtime_class(const QuestClassMap& classes, const char* name) {
    const auto it = classes.find(name);
    if (it == classes.end()) throw mini_torvek::MemoryFieldMissing(name);
    return it->second;
}

std::uint64_t field_offset(const mini_torvek::ClassLayout& shape, const char* name) {
    const mini_torvek::FieldLayout* field = shape.field(name);
    if (field == nullptr) throw mini_torvek::MemoryFieldMissing(name);
    return static_cast<std::uint64_t>(field->offset);
}

bool named_at(const mini_torvek::ClassLayout& shape, const char* name, std::int32_t offset, std::uint8_t code) {
    const mini_torvek::FieldLayout* field = shape.field(name);
    return field != nullptr && field->offset == offset && field->type_code == code;
}

constexpr std::string_view OPTIONAL_MULTIPLE = "OptionalMultipleObjectiveQuestObjectiveData";

}  // namespace

json read_objective_effect(const std::filesystem::path& data_root, QuestProgramReader& program, std::uint64_t pointer, std::uint64_t active,
                           const QuestClassMap& classes, const json& data) {
    const std::shared_ptr<const json> kept_rules = load_effect_rules(data_root);
    const json& rules = *kept_rules;
    const json& schema = program.schema().document();
    for (const char* pin : {"game_assembly_sha256", "metadata_sha256"}) {
        if (!value_of(rules, pin).is_string() || value_of(rules, pin) != value_of(schema, pin)) {
            unavailable("current_objective_effect_source_fingerprint_mismatch");
        }
    }
    const std::uint64_t base = program.base();
    for (const json& check : value_of(rules, "code_checks")) {
        const std::string expected = from_hex(value_of(check, "bytes_hex").get<std::string>());
        const std::uint64_t rva = value_of(check, "rva").get<std::uint64_t>();
        if (expected.empty() || program.watch(base + rva, expected.size()) != expected) {
            unavailable("current_objective_effect_code_changed:" + value_of(check, "name").get<std::string>());
        }
    }
    const auto& [objective_class, objective] = runtime_class(classes, "QuestObjective");
    if (le(program.watch(pointer, 8), 0, 8) != objective_class) unavailable("current_objective_effect_class_changed");
    for (const auto& [method, slot] : value_of(rules, "vtable").items()) {
        const std::uint64_t at = objective_class + value_of(slot, "offset").get<std::uint64_t>();
        if (le(program.watch(at, 8), 0, 8) != base + value_of(slot, "rva").get<std::uint64_t>()) {
            unavailable("current_objective_effect_virtual_method_changed:" + method);
        }
    }
    const std::uint64_t optional_class =
        le(program.watch(base + value_of(rules, "optional_multiple_class_slot_rva").get<std::uint64_t>(), 8), 0, 8);
    if (optional_class == 0 || program.reader().class_name(optional_class) !=
                                   std::make_pair(std::string(OPTIONAL_MULTIPLE), std::string(CODE_GENERATED_NAMESPACE))) {
        unavailable("current_objective_optional_type_slot_unresolved");
    }
    for (const auto& [name, offset, code] : {std::tuple{"<Count>k__BackingField", 48, mini_torvek::TYPE_I8},
                                             std::tuple{"goal", 72, mini_torvek::TYPE_I8},
                                             std::tuple{"<OwnerActiveQuest>k__BackingField", 64, mini_torvek::TYPE_CLASS}}) {
        if (!named_at(objective, name, offset, code)) unavailable(std::string("current_objective_effect_named_layout_changed:") + name);
    }
    if (le(program.watch(pointer + 64, 8), 0, 8) != active) unavailable("current_objective_effect_owner_changed");
    const json& discriminant = value_of(data, "discriminant");
    if (!flag_is_true(discriminant, "verified") || value_of(discriminant, "declared_type") != "MM.QDBL.CodeGenerated.NonLocale.QuestObjectiveType") {
        unavailable("current_objective_effect_type_discriminant_required");
    }

    const std::int64_t count = signed_le(program.watch(pointer + 48, 8), 0, 8);
    const std::int64_t raw_goal = signed_le(program.watch(pointer + 72, 8), 0, 8);
    std::int64_t goal = raw_goal;
    json stack_count = nullptr;
    const json& stackable = value_of(rules, "stackable_discriminants");
    if (stackable.is_array() && std::find(stackable.begin(), stackable.end(), value_of(discriminant, "value")) != stackable.end()) {
        if (!named_at(runtime_class(classes, "ActiveQuest").second, "<CurrentStackCount>k__BackingField", 164, mini_torvek::TYPE_I4)) {
            unavailable("current_objective_stack_count_layout_changed");
        }
        const std::int64_t stack = signed_le(program.watch(active + 164, 4), 0, 4);
        // A product beyond 64 bits would wrap and could read as complete:
        // it never proves completion.
        if (__builtin_mul_overflow(raw_goal, stack, &goal)) unavailable("native_objective_goal_out_of_range");
        stack_count = stack;
    }
    const bool bypass = value_of(data, "type") == std::string(CODE_GENERATED_NAMESPACE) + "." + std::string(OPTIONAL_MULTIPLE);
    return {{"confirmed", true},
            {"complete", bypass || goal <= count},
            {"count", count},
            {"goal", goal},
            {"raw_goal", raw_goal},
            {"stack_count", std::move(stack_count)},
            {"semantics", "current_quest_objective_native_IsAchieved"},
            {"basis", "pinned_IsAchieved_GetGoal_IsStackableObjective_and_current_vtable_data_owner"},
            {"optional_multiple_native_bypass", bypass}};
}

json read_owned_programs(const std::filesystem::path& data_root, mini_torvek::QuestReader& reader, std::uint64_t base, std::uint64_t active,
                         const QuestClassMap& classes, const json& step_id) {
    QuestProgramReader program(reader, base, load_schema(data_root));
    const auto& [active_class, active_shape] = runtime_class(classes, "ActiveQuest");
    (void)active_class;
    const auto& [objective_class, objective_shape] = runtime_class(classes, "QuestObjective");
    const std::uint64_t list_at = active + field_offset(active_shape, "<Objectives>k__BackingField");
    const std::string list_bytes = program.watch(list_at, 8);
    const std::uint64_t owner_at = field_offset(objective_shape, "<OwnerActiveQuest>k__BackingField");
    const std::uint64_t index_at = field_offset(objective_shape, "<Index>k__BackingField");
    const std::uint64_t data_at = field_offset(objective_shape, "<Data>k__BackingField");
    const std::uint64_t auto_play_at = field_offset(objective_shape, "<AutoPlayDescriptor>k__BackingField");
    json rows = json::array();
    std::set<std::int64_t> indexes;
    for (const std::uint64_t objective : reader.quest_list(le(list_bytes, 0, 8))) {
        if (objective == 0 || le(program.watch(objective, 8), 0, 8) != objective_class ||
            le(program.watch(objective + owner_at, 8), 0, 8) != active) {
            unavailable("current_program_objective_owner_mismatch");
        }
        const std::int64_t index = signed_le(program.watch(objective + index_at, 4), 0, 4);
        if (index < 0 || index > 1023 || !indexes.insert(index).second) unavailable("current_program_objective_index_invalid");
        json data = program.decode(le(program.watch(objective + data_at, 8), 0, 8));
        json auto_play = program.decode(le(program.watch(objective + auto_play_at, 8), 0, 8));
        json effect;
        const auto failure = field_failure([&] { effect = read_objective_effect(data_root, program, objective, active, classes, data); });
        if (failure) effect = {{"confirmed", false}, {"complete", nullptr}, {"missing", {*failure}}};
        rows.push_back({{"objective_index", index},
                        {"step_id", step_id},
                        {"owner_verified", true},
                        {"data", std::move(data)},
                        {"auto_play", std::move(auto_play)},
                        {"typed_effect", std::move(effect)}});
    }
    if (reader.read(list_at, 8) != list_bytes) unavailable("current_program_objective_collection_changed");
    program.finish();
    return rows;
}

json read_offer_definition(const std::filesystem::path& data_root, mini_torvek::QuestReader& reader, std::uint64_t base,
                           std::uint64_t static_data) {
    QuestProgramReader program(reader, base, load_schema(data_root));
    static const std::set<std::string> fields = {"Id", "Sender", "UniqueName", "SenderNPCProfile", "IsAcceptAutomatically"};
    const json decoded = program.decode(static_data, 0, &fields);
    if (value_of(decoded, "type") != "Shared.QDBLs.QDBLXData.QuestStaticData") unavailable("current_offer_static_class_mismatch");
    program.finish();
    const json& values = value_of(decoded, "values");
    const json& name = value_of(values, "UniqueName");
    const json& sender = value_of(values, "Sender");
    json giver = nullptr;
    if (flag_is_true(sender, "interpreted")) {
        giver = {{"kind", "npc"},
                 {"npc_id", value_of(sender, "value")},
                 {"declared_type", value_of(sender, "declared_type")},
                 {"source", "current_QuestStaticData.Sender"},
                 {"current_dialogue_owner_verified", false}};
    }
    return {{"quest_name", nullptr},
            {"quest_name_id", flag_is_true(name, "interpreted") ? value_of(name, "value") : json(nullptr)},
            {"quest_name_type", value_of(name, "declared_type")},
            {"giver_definition", std::move(giver)},
            {"sender_profile", value_of(values, "SenderNPCProfile")},
            {"accept_automatically", value_of(values, "IsAcceptAutomatically")},
            {"source", value_of(decoded, "source")},
            {"missing", value_of(decoded, "missing")}};
}

json build_program(const std::filesystem::path& data_root, const json& current) { return build_program(data_root, current, nullptr); }

json build_program(const std::filesystem::path& data_root, const json& current, const json& expected) {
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
    const auto schema = load_schema(data_root);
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
