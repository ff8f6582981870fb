#include "torvek2/programs/typed_objective_operands.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "torvek2/records/records.hpp"
#include "torvek2/programs/quest_program.hpp"

namespace torvek2 {

using nlohmann::json;
using quest_program::SourceSchema;

namespace {

// A positive integer; JSON booleans are not numbers.
bool positive_integer(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() > 0;
    return value.is_number_integer() && value.get<std::int64_t>() > 0;
}

std::string escape_token(std::string_view key) {
    std::string out;
    for (const char c : key) {
        if (c == '~') {
            out += "~0";
        } else if (c == '/') {
            out += "~1";
        } else {
            out += c;
        }
    }
    return out;
}

// Texts in first-occurrence order, each once.
class Gaps {
public:
    void add(std::string text) {
        if (seen_.insert(text).second) texts_.push_back(std::move(text));
    }
    void add_all(const std::vector<std::string>& texts) {
        for (const std::string& text : texts) add(text);
    }
    bool empty() const { return texts_.empty(); }
    std::vector<std::string> take() { return std::move(texts_); }
    json to_json() const { return texts_; }

private:
    std::vector<std::string> texts_;
    std::set<std::string> seen_;
};

// The walk of collect_operand_missing. JSON values hold no references, so a
// record can never be met again on its own path: the reference cycle the
// game's objects could form does not arise here.
struct Walk {
    Gaps gaps;
    std::size_t nodes = 0;

    void visit(const json& node, const std::string& path, int level) {
        const std::string at = path.empty() ? "/" : path;
        if (level > OPERAND_DEPTH_LIMIT || ++nodes > OPERAND_NODE_LIMIT) {
            gaps.add(at + ":operand_traversal_limit");
            return;
        }
        if (!node.is_object()) {
            gaps.add(at + ":operand_observation_not_object");
            return;
        }
        bool messages = false;
        if (const auto missing = node.find("missing"); missing != node.end()) {
            if (missing->is_string()) {
                gaps.add(at + ":" + missing->get<std::string>());
                messages = true;
            } else if (missing->is_array()) {
                for (const json& message : *missing) {
                    gaps.add(at + ":" + (message.is_string() ? message.get<std::string>() : message.dump()));
                    messages = true;
                }
            } else {
                gaps.add(at + ":operand_missing_shape_invalid");
                messages = true;
            }
        }
        if (!messages && value_of(node, "available") == json(false)) gaps.add(at + ":operand_reference_unavailable");
        if (!messages && value_of(node, "interpreted") == json(false)) gaps.add(at + ":operand_not_interpreted");
        if (const auto values = node.find("values"); values != node.end()) {
            if (!values->is_object()) {
                gaps.add(at + ":operand_values_shape_invalid");
            } else {
                for (const auto& [key, value] : values->items()) visit(value, path + "/values/" + escape_token(key), level + 1);
            }
        }
        if (const auto items = node.find("items"); items != node.end()) {
            if (!items->is_array()) {
                gaps.add(at + ":operand_items_shape_invalid");
            } else {
                for (std::size_t i = 0; i < items->size(); ++i) visit((*items)[i], path + "/items/" + std::to_string(i), level + 1);
            }
        }
    }
};

const std::map<std::string_view, std::string_view>& domain_kinds() {
    static const std::map<std::string_view, std::string_view> kinds = {
        {"NPCSheet", "npc"},           {"ChannelSheet", "channel"},     {"InstantPropSheet", "instant_prop"},
        {"GatherableSheet", "gatherable"}, {"ConsumableSheet", "consumable"}, {"EquipmentSheet", "equipment"},
        {"QuestFakeItemSheet", "quest_fake_item"}, {"CostumeSheet", "costume"}, {"RidableSheet", "ridable"}};
    return kinds;
}

const char* primitive_name(int code) {
    switch (code) {
        case 2: return "System.Boolean";
        case 4: return "System.SByte";
        case 5: return "System.Byte";
        case 6: return "System.Int16";
        case 7: return "System.UInt16";
        case 8: return "System.Int32";
        case 9: return "System.UInt32";
        case 10: return "System.Int64";
        case 11: return "System.UInt64";
        case 12: return "System.Single";
        case 13: return "System.Double";
        default: return nullptr;
    }
}

bool is_optional_type(const json& type) {
    return value_of(type, "name") == quest_program::OPTIONAL_NAME && value_of(type, "namespace") == quest_program::OPTIONAL_NAMESPACE;
}

struct Operand {
    const char* name;
    const char* field;
    const char* kind = nullptr;  // the family's kind, else the table domain's
    bool positive = false;
};

enum class Items { None, Single, Multiple, StoryBoxes, GroupTag };

struct Family {
    std::string_view type;  // without the code-generated namespace
    std::vector<Operand> operands;
    std::vector<std::string_view> requirements;
    Items items = Items::None;
    Operand item{};  // Single: the item field; Multiple: the list field
};

constexpr std::string_view INSPECT_1 = "current_owned_spawned_prop_instance_and_activation";
constexpr std::string_view INSPECT_2 = "same_objective_auto_play_and_trait_operands_join";
constexpr std::string_view INSPECT_3 = "current_interaction_requirements_and_effect";
constexpr std::string_view GATHER = "exact_typed_domain_route_join_and_current_source_life_selection";
constexpr std::string_view NPC_GROUP_TAG = "current_source_group_tag_to_exact_NPC_resolution";

const std::vector<Family>& families() {
    static const std::vector<Family> rows = {
        {"TalkQuestObjectiveData", {}, {}},
        {"TalkGroupTagNPCQuestObjectiveData", {}, {}},
        {"ArriveAtRegionQuestObjectiveData", {{"channel", "ChannelName"}, {"region", "RegionName"}},
         {"current_source_channel_region_coordinate_and_arrival_binding"}},
        {"MoveToPermanentChannelQuestObjectiveData", {{"channel", "ChannelName"}, {"region", "RegionName"}},
         {"current_source_channel_region_coordinate_and_arrival_binding"}},
        {"InteractInstantPropQuestObjectiveData", {{"instant_prop", "InstantPropName"}}, {INSPECT_1, INSPECT_2, INSPECT_3}},
        {"GainFakeItemByInteractInstantPropQuestObjectiveData",
         {{"instant_prop", "InstantPropName"}, {"output_item", "FakeItemSheetId"}, {"goal_count", "GoalCount", nullptr, true}},
         {INSPECT_1, INSPECT_2, INSPECT_3, "acquisition_event_effect_not_hold_inventory_quantity"}},
        {"ReadStoryBoxQuestObjectiveData", {},
         {"current_same_quest_story_box_receiver_and_action_binding", "native_read_effect_separate_from_opening_page_or_holding_item"},
         Items::StoryBoxes, {"story_boxes", "StoryBoxList"}},
        {"UseQuestFakeItemQuestObjectiveData", {{"item", "FakeItemSheetId"}, {"goal_count", "GoalCount", nullptr, true}},
         {"current_owned_exact_quest_item_use_receiver", "current_unique_name_condition_and_native_use_effect_not_stock_delta"}},
        {"GatheringSuccessQuestObjectiveData", {{"gatherable", "GatherableName"}, {"goal_count", "GoalCount", nullptr, true}}, {GATHER}},
        {"GatheringSuccessGroupTagGatherableQuestObjectiveData",
         {{"gatherable_group_tag", "GatherableGroupTagName"}, {"goal_count", "GoalCount", nullptr, true}},
         {GATHER, "current_source_group_tag_to_exact_gatherable_resolution"}},
        {"DeliverConsumablesToNPCQuestObjectiveData", {}, {}, Items::Single, {"items", "ConsumableName", "consumable"}},
        {"DeliverEquipmentsToNPCQuestObjectiveData", {}, {}, Items::Single, {"items", "EquipmentName", "equipment"}},
        {"DeliverFakeItemsToNPCQuestObjectiveData", {}, {}, Items::Single, {"items", "FakeItemSheetId", "quest_fake_item"}},
        {"DeliverCostumesToNPCQuestObjectiveData", {}, {}, Items::Single, {"items", "CostumeName", "costume"}},
        {"DeliverRidableToNPCQuestObjectiveData", {}, {}, Items::Single, {"items", "RidableName", "ridable"}},
        {"DeliverMultipleConsumablesToNPCQuestObjectiveData", {}, {}, Items::Multiple, {"items", "ConsumableNames"}},
        {"DeliverMultipleFakeItemsToNPCQuestObjectiveData", {}, {}, Items::Multiple, {"items", "FakeItems"}},
        {"DeliverMultipleCostumesToNPCQuestObjectiveData", {}, {}, Items::Multiple, {"items", "CostumeNames"}},
        {"DeliverMultipleItemsToNPCQuestObjectiveData", {}, {}, Items::Multiple, {"items", "ItemList"}},
        {"DeliverMultipleItemsToGroupTagNPCQuestObjectiveData", {}, {}, Items::Multiple, {"items", "ItemList"}},
        {"DeliverGroupTagConsumablesToNPCQuestObjectiveData",
         {{"item_group_tag", "ConsumableGroupTagName", "consumable_group_tag"}, {"amount", "Amount", nullptr, true}},
         {"current_source_group_tag_to_exact_item_resolution"}, Items::GroupTag},
    };
    return rows;
}

// Entries of a delivery list: entry type -> (item field, kind).
const std::map<std::string_view, std::pair<const char*, const char*>>& delivery_entries() {
    static const std::map<std::string_view, std::pair<const char*, const char*>> rows = {
        {"ConsumableAmountData", {"ConsumableName", "consumable"}},
        {"FakeItemAmountData", {"FakeItemSheetId", "quest_fake_item"}},
        {"CostumeAmountData", {"CostumeName", "costume"}},
        {"ConsumableAmountPairItemAmountPairData", {"ConsumableName", "consumable"}},
        {"EquipmentAmountPairItemAmountPairData", {"EquipmentName", "equipment"}},
        {"FakeItemAmountPairItemAmountPairData", {"FakeItemSheetId", "quest_fake_item"}},
        {"CostumeAmountPairItemAmountPairData", {"CostumeName", "costume"}}};
    return rows;
}

// One normalisation in progress.
class Normaliser {
public:
    Normaliser(const SourceSchema& schema, json& result) : schema_(schema), result_(result) {}

    Gaps gaps;

    // A declared field of `klass` read from `values` at `path`: the
    // normalised operand, or nothing (with a gap unless the reader's own
    // gaps inside the value already speak for it).
    std::optional<json> field(const json& klass, const json& values, const std::string& label, const std::string& path,
                              const char* kind = nullptr, bool positive = false) {
        const json* declared = SourceSchema::field_labelled(klass, label);
        const json& record = value_of(values, label.c_str());
        if (declared == nullptr || !record.is_object()) {
            gaps.add(path + ":source_declared_operand_missing");
            return std::nullopt;
        }
        if (!collect_operand_missing(record).empty()) return std::nullopt;
        json operand = verified(value_of(*declared, "type"), record, kind, positive);
        if (operand.is_null()) {
            gaps.add(path + ":current_operand_declaration_or_value_unverified");
            return std::nullopt;
        }
        operand["source_field"] = path;
        return operand;
    }

    // The optional condition of a declared field, or nothing with its gap.
    void constraint(const json& klass, const json& values, const std::string& label, const std::string& path) {
        const json* declared = SourceSchema::field_labelled(klass, label);
        const json& record = value_of(values, label.c_str());
        if (declared == nullptr || !record.is_object()) {
            gaps.add(path + ":source_declared_operand_missing");
            return;
        }
        if (!collect_operand_missing(record).empty()) return;
        const json& type = value_of(*declared, "type");
        const json& arguments = value_of(type, "arguments");
        bool valid = is_optional_type(type) && arguments.is_array() && arguments.size() == 1 && flag_is_true(record, "optional") &&
                     value_of(record, "has_value").is_boolean() && flag_is_true(record, "interpreted");
        if (valid) {
            const json& argument = arguments[0];
            const json& carried = value_of(record, "optional_argument_type");
            for (const char* key : {"type_code", "definition_index", "name", "namespace"}) valid = valid && value_of(carried, key) == value_of(argument, key);
            if (valid && flag_is_true(record, "has_value")) {
                const json& value = value_of(record, "value");
                const json& code = value_of(argument, "type_code");
                const int c = code.is_number_integer() ? code.get<int>() : -1;
                if (c == 2) {
                    valid = value.is_boolean();
                } else if (c == 14) {
                    valid = value.is_string();
                } else if (c == 12 || c == 13) {
                    valid = value.is_number() && std::isfinite(value.get<double>());
                } else {
                    valid = value.is_number_integer();
                }
            }
        }
        if (!valid) {
            gaps.add(path + ":current_optional_declaration_or_presence_unverified");
            return;
        }
        const bool present = flag_is_true(record, "has_value");
        result_["constraints"][label] = {{"has_value", present},
                                         {"value", present ? value_of(record, "value") : json(nullptr)},
                                         {"source_field", path},
                                         {"declared_argument_type", arguments[0]},
                                         {"raw", record},
                                         {"default_semantics_applied", false}};
    }

    // Whether a decoded object is of the schema class `klass` with the
    // verified discriminant of its getter (a class without one is accepted
    // when `getter_optional`).
    bool verified_source_type(const json& record, const json& klass, bool getter_optional) const {
        if (!flag_is_true(record, "available")) return false;
        if (SourceSchema::type_getter(klass) == nullptr) return getter_optional;
        return quest_program::discriminant_matches(record, klass);
    }

    const SourceSchema& schema() const { return schema_; }

private:
    json verified(const json& type, const json& record, const char* kind, bool positive) const {
        const json& code_value = value_of(type, "type_code");
        if (!code_value.is_number_integer() || !flag_is_true(record, "interpreted")) return nullptr;
        const int code = code_value.get<int>();
        const json& value = value_of(record, "value");
        json operand = {{"value", value}, {"type_code", value_of(record, "type_code")}, {"raw", record}};
        if (code == 17) {
            const json& index = value_of(type, "definition_index");
            const json* klass = index.is_number_integer() ? schema_.class_at(index.get<std::int64_t>()) : nullptr;
            const json* only = nullptr;
            int count = 0;
            static const json no_fields = json::array();
            const json& fields = klass != nullptr && value_of(*klass, "fields").is_array() ? value_of(*klass, "fields") : no_fields;
            for (const json& f : fields) {
                if (quest_program::is_static(f)) continue;
                only = &f;
                ++count;
            }
            if (count != 1 || value_of(*only, "offset") != 16) return nullptr;
            const std::string declared = quest_program::full_name(type);
            if (value_of(record, "declared_type") != declared || value_of(record, "member") != value_of(*only, "name") ||
                !value.is_number_integer() || value_of(record, "type_code") != value_of(value_of(*only, "type"), "type_code")) {
                return nullptr;
            }
            operand["declared_type"] = declared;
            if (value_of(type, "namespace") == "Shared.Symbols" && value_of(*only, "name") == "Id") {
                const std::string name = value_of(type, "name").get<std::string>();
                const std::string domain = name.size() >= 2 ? name.substr(0, name.size() - 2) : std::string();
                if (value_of(record, "table_domain") != domain || !flag_is_true(record, "domain_mapping_verified")) return nullptr;
                operand["id"] = value;
                operand["table_domain"] = domain;
                const auto known = domain_kinds().find(domain);
                operand["kind"] = kind != nullptr ? std::string(kind)
                                  : known != domain_kinds().end() ? std::string(known->second)
                                                                  : std::string("typed_group");
            } else if (kind != nullptr) {
                operand["kind"] = kind;
            }
        } else if (code == 14) {
            if (value_of(record, "declared_type") != "System.String" || !value.is_string()) return nullptr;
            operand["declared_type"] = "System.String";
            if (kind != nullptr) operand["kind"] = kind;
        } else if (const char* name = primitive_name(code)) {
            const bool shaped = code == 2 ? value.is_boolean()
                                : code <= 11 ? value.is_number_integer()
                                             : value.is_number() && std::isfinite(value.get<double>());
            if (value_of(record, "type_code") != code || !shaped) return nullptr;
            operand["declared_type"] = name;
            if (kind != nullptr) operand["kind"] = kind;
        } else {
            return nullptr;  // char and every other code
        }
        if (positive && !positive_integer(value)) return nullptr;
        return operand;
    }

    const SourceSchema& schema_;
    json& result_;
};

bool scoped(const json& program, const json& expected) {
    if (!flag_is_true(program, "confirmed") || !flag_is_true(program, "owner_verified")) return false;
    for (const std::string_view key : OPERAND_SCOPE) {
        const std::string k(key);
        const json& value = value_of(program, k.c_str());
        if (value.is_null()) return false;
        if (expected.is_object() && expected.contains(k) && !expected[k].is_null() && expected[k] != value) return false;
    }
    if (!positive_integer(value_of(program, "instance_id")) || !positive_integer(value_of(program, "accept_time"))) return false;
    for (const char* key : {"process_started_at", "source", "session_id", "character_id"}) {
        if (!has_text(program, key)) return false;
    }
    const json& observed = value_of(program, "observed_at");
    return observed.is_string() && parse_zoned_time(observed.get_ref<const std::string&>()).has_value();
}

}  // namespace

std::vector<std::string> collect_operand_missing(const json& value, const std::string& path) {
    Walk walk;
    walk.visit(value, path, 1);
    return walk.gaps.take();
}

json normalize_objective_operands(const std::filesystem::path& data_root, const json& program) {
    return normalize_objective_operands(data_root, program, nullptr);
}

namespace {

json normalize_uncached(const std::filesystem::path& data_root, const json& program, const json& expected);

// Equal in kind as well as value at every level (1, 1.0 and 1u differ, and
// so do 0.0 and -0.0), so a remembered result is only ever reused for a
// program the checks would read exactly alike.
bool operands_identical(const json& a, const json& b) {
    if (a.type() != b.type()) return false;
    // The containers are walked directly: the compare runs on every lookup
    // of a large program, and json's own iterators check their kind per step.
    if (a.is_object()) {
        const auto& x = a.get_ref<const json::object_t&>();
        const auto& y = b.get_ref<const json::object_t&>();
        if (x.size() != y.size()) return false;
        // Keys and plain members first: a program read again usually differs
        // in a time or a count, found before walking its large records.
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
            if (i->first != j->first || (!i->second.is_structured() && !operands_identical(i->second, j->second))) return false;
        }
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
            if (i->second.is_structured() && !operands_identical(i->second, j->second)) return false;
        }
        return true;
    }
    if (a.is_array()) {
        const auto& x = a.get_ref<const json::array_t&>();
        const auto& y = b.get_ref<const json::array_t&>();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (!operands_identical(x[i], y[i])) return false;
        }
        return true;
    }
    switch (a.type()) {
        case json::value_t::number_float: {
            const double x = a.get<double>();
            const double y = b.get<double>();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case json::value_t::string: return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
        case json::value_t::number_integer: return a.get<std::int64_t>() == b.get<std::int64_t>();
        case json::value_t::number_unsigned: return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        case json::value_t::boolean: return a.get<bool>() == b.get<bool>();
        default: return a == b;
    }
}

// How a program compares with a kept one: the same, the same but for the
// instant it was read at (both valid times), or different.
enum class ProgramMatch { SAME, SAME_BUT_INSTANT, DIFFERENT };

bool valid_instant(const json& value) { return value.is_string() && parse_zoned_time(value.get_ref<const std::string&>()).has_value(); }

ProgramMatch match_program(const json& kept, const json& program) {
    if (!kept.is_object() || !program.is_object()) return operands_identical(kept, program) ? ProgramMatch::SAME : ProgramMatch::DIFFERENT;
    const auto& x = kept.get_ref<const json::object_t&>();
    const auto& y = program.get_ref<const json::object_t&>();
    if (x.size() != y.size()) return ProgramMatch::DIFFERENT;
    ProgramMatch match = ProgramMatch::SAME;
    // Keys and plain members first, as in operands_identical.
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first) return ProgramMatch::DIFFERENT;
        if (i->second.is_structured() || operands_identical(i->second, j->second)) continue;
        if (i->first != "observed_at" || !valid_instant(i->second) || !valid_instant(j->second)) return ProgramMatch::DIFFERENT;
        match = ProgramMatch::SAME_BUT_INSTANT;
    }
    for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->second.is_structured() && !operands_identical(i->second, j->second)) return ProgramMatch::DIFFERENT;
    }
    return match;
}

// The scope keys of `expected` the normalisation compares.
json operands_scope_key(const json& expected) {
    json scope = json::object();
    if (!expected.is_object()) return scope;
    for (const std::string_view key : OPERAND_SCOPE) {
        const json& value = value_of(expected, key);
        if (!value.is_null()) scope[std::string(key)] = value;
    }
    return scope;
}

// Whether `kept` is operands_scope_key(expected), compared in place: the
// same members, each identical to the one `expected` has.
bool same_scope_key(const json& kept, const json& expected) {
    std::size_t members = 0;
    if (expected.is_object()) {
        for (const std::string_view key : OPERAND_SCOPE) {
            const json& value = value_of(expected, key);
            if (value.is_null()) continue;
            ++members;
            const json& found = value_of(kept, key);  // a kept member is never null
            if (found.is_null() || !operands_identical(found, value)) return false;
        }
    }
    return kept.is_object() && kept.size() == members;
}

}  // namespace

json normalize_objective_operands(const std::filesystem::path& data_root, const json& program, const json& expected) {
    return *shared_objective_operands(data_root, program, expected);
}

std::shared_ptr<const json> shared_objective_operands(const std::filesystem::path& data_root, const json& program, const json& expected) {
    // One tick normalises the same owned program several times (the snapshot
    // assembly, its projection, the planner and the world readers), and an
    // objective's program stays the same across ticks until the game changes
    // it; the normalised record is large to build. The last few results are
    // kept per thread, keyed by the whole program, the scope it was asked
    // for and the loaded source schema.
    std::shared_ptr<const SourceSchema> schema;
    try {
        schema = quest_program::load_schema(data_root);
    } catch (const std::exception&) {
        return std::make_shared<const json>(normalize_uncached(data_root, program, expected));  // which meets the same failure where it reads the schema
    }
    struct Remembered {
        std::shared_ptr<const SourceSchema> schema;
        json program;
        json scope;
        std::shared_ptr<json> result;  // changed in place only while nothing else holds it
    };
    constexpr std::size_t REMEMBERED = 8;
    thread_local std::array<Remembered, REMEMBERED> remembered;
    thread_local std::size_t next_slot = 0;
    thread_local std::size_t last_hit = 0;  // looked at first: the same program is usually asked again
    // The scope is compared where `expected` holds it, and built only to be kept.
    for (std::size_t n = 0; n < REMEMBERED; ++n) {
        const std::size_t i = (last_hit + n) % REMEMBERED;
        Remembered& r = remembered[i];
        if (r.schema != schema) continue;
        const ProgramMatch match = match_program(r.program, program);
        if (match == ProgramMatch::DIFFERENT || !same_scope_key(r.scope, expected)) continue;
        last_hit = i;
        if (match == ProgramMatch::SAME_BUT_INSTANT) {
            // Each tick reads the program again at a new instant: the
            // normalisation reads that instant only as a valid time (both
            // are) and passes it through, so the record is the kept one with
            // the new instant. A record handed out earlier keeps its own.
            if (r.result.use_count() > 1) r.result = std::make_shared<json>(*r.result);
            (*r.result)["observed_at"] = value_of(program, "observed_at");
            r.program["observed_at"] = value_of(program, "observed_at");
        }
        return r.result;
    }
    auto result = std::make_shared<json>(normalize_uncached(data_root, program, expected));
    remembered[next_slot] = {std::move(schema), program, operands_scope_key(expected), result};
    last_hit = next_slot;
    next_slot = (next_slot + 1) % REMEMBERED;
    return result;
}

namespace {

// The path of a field of the objective's values.
std::string value_path(const std::string& label) { return "/data/values/" + escape_token(label); }

// A delivery's item list or a story's boxes: each entry of the declared list
// whose type this client build verifies, into `list`; a gap for the others.
void list_operands(Normaliser& n, const SourceSchema& schema, const json& klass, const json& values,
                   const Family& family, json& list) {
    const bool stories = family.items == Items::StoryBoxes;
    const std::string label = family.item.field;
    const std::string path = value_path(label);
    const json* declared = SourceSchema::field_labelled(klass, label);
    const json& record = value_of(values, label.c_str());
    if (declared == nullptr || !record.is_object()) {
        n.gaps.add(path + ":source_declared_operand_missing");
    } else if (collect_operand_missing(record).empty()) {
        const json& arguments = value_of(value_of(*declared, "type"), "arguments");
        const json& entries = value_of(record, "items");
        const bool shaped =
            arguments.is_array() && arguments.size() == 1 && entries.is_array() && !entries.empty() &&
            entries.size() <= 128 &&
            (!stories || quest_program::full_name(arguments[0]) == "MM.QDBL.CodeGenerated.StoryBoxData");
        if (!shaped) {
            n.gaps.add(path + (stories ? ":current_declared_story_box_list_required"
                                       : ":current_declared_item_list_required"));
        } else {
            const json& element = arguments[0];
            for (std::size_t i = 0; i < entries.size(); ++i) {
                const json& entry = entries[i];
                const std::string entry_path = path + "/items/" + std::to_string(i);
                const json& entry_type = value_of(entry, "type");
                const json* entry_class =
                    entry_type.is_string() ? schema.class_named(entry_type.get_ref<const std::string&>()) : nullptr;
                if (stories) {
                    if (entry_class == nullptr || entry_type != "MM.QDBL.CodeGenerated.StoryBoxData" ||
                        !n.verified_source_type(entry, *entry_class, true)) {
                        n.gaps.add(entry_path + ":current_story_box_type_unverified");
                        continue;
                    }
                    list.push_back({{"source_index", i}, {"source_field", entry_path}, {"raw", entry}});
                    continue;
                }
                const std::string entry_name =
                    entry_class != nullptr ? value_of(*entry_class, "name").get<std::string>() : std::string();
                const auto known = delivery_entries().find(entry_name);
                const bool by_interface = value_of(element, "name") == "IItemAmountPairData";
                const bool typed = by_interface ? entry_name.ends_with("ItemAmountPairData")
                                                : entry_type == quest_program::full_name(element);
                if (entry_class == nullptr || known == delivery_entries().end() ||
                    !n.verified_source_type(entry, *entry_class, true) || !typed) {
                    n.gaps.add(entry_path + ":source_item_amount_type_unverified");
                    continue;
                }
                const json& entry_values = value_of(entry, "values");
                const auto entry_field = [&](const char* field) {
                    return entry_path + "/values/" + escape_token(field);
                };
                auto item = n.field(*entry_class, entry_values, known->second.first, entry_field(known->second.first),
                                    known->second.second);
                auto amount = n.field(*entry_class, entry_values, "Amount", entry_field("Amount"), nullptr, true);
                if (!item) continue;
                (*item)["amount"] = amount ? std::move(*amount) : json(nullptr);
                (*item)["source_index"] = i;
                list.push_back(std::move(*item));
            }
        }
    }
}

json normalize_uncached(const std::filesystem::path& data_root, const json& program, const json& expected) {
    const json& data = value_of(program, "data");
    json result = {{"status", "unsupported"},
                   {"ready", false},
                   {"operation", nullptr},
                   {"data_type", value_of(data, "type")},
                   {"scope", json::object()},
                   {"discriminant", nullptr},
                   {"operands", json::object()},
                   {"constraints", json::object()},
                   {"missing", json::array()},
                   {"requirements",
                    {"fresh_current_same_accepted_occurrence", "current_source_owned_receiver_and_input_guard",
                     "current_native_effect_separate_from_inventory_or_input"}},
                   {"raw_data", data},
                   {"normalization_only", true},
                   {"input_ready", false}};
    for (const std::string_view key : OPERAND_SCOPE) result["scope"][std::string(key)] = value_of(program, std::string(key).c_str());
    for (const char* key : {"source", "source_version", "observed_at", "session_id", "character_id"}) result[key] = value_of(program, key);
    const auto refuse = [&](std::string_view gap) {
        result["missing"] = json::array({gap});
        return result;
    };

    // 1.-3. The exact owned occurrence, read from this client build.
    if (!scoped(program, expected)) return refuse("current_exact_owned_objective_scope");
    const auto schema = quest_program::load_schema(data_root);
    const json& version = value_of(program, "source_version");
    if (!version.is_object() || !has_text(version, "game_assembly_sha256") ||
        value_of(version, "game_assembly_sha256") != value_of(schema->document(), "game_assembly_sha256") ||
        value_of(version, "metadata_sha256") != value_of(schema->document(), "metadata_sha256")) {
        return refuse("current_objective_source_revision_mismatch");
    }

    // 4.-5. A verified objective data class.
    const json& type = value_of(data, "type");
    const json* klass = type.is_string() ? schema->class_named(type.get_ref<const std::string&>()) : nullptr;
    if (klass == nullptr || !value_of(*klass, "name").is_string() ||
        !value_of(*klass, "name").get_ref<const std::string&>().ends_with("QuestObjectiveData") || !flag_is_true(data, "available") ||
        !quest_program::discriminant_matches(data, *klass)) {
        return refuse("current_objective_type_discriminant_unverified");
    }
    result["discriminant"] = value_of(data, "discriminant");
    const json& values = value_of(data, "values");
    if (!values.is_object()) return refuse("current_objective_values_shape_invalid");

    Normaliser n(*schema, result);
    const std::string short_name = value_of(*klass, "name").get<std::string>();
    const Family* family = nullptr;
    for (const Family& f : families()) {
        if (f.type == short_name) family = &f;
    }
    if (family == nullptr) {
        n.gaps.add_all(collect_operand_missing(data, "/data"));
        n.gaps.add("typed_operand_family_not_supported:" + short_name);
        result["missing"] = n.gaps.to_json();
        return result;
    }

    // 7. The family, the data's own gaps and the NPC.
    result["status"] = "partial";
    result["operation"] = quest_program::operation_of(short_name);
    n.gaps.add_all(collect_operand_missing(data, "/data"));
    json& operands = result["operands"];
    json& requirements = result["requirements"];
    if (values.contains("NpcName")) {
        if (auto npc = n.field(*klass, values, "NpcName", value_path("NpcName"))) operands["npc"] = std::move(*npc);
    } else if (short_name.starts_with("TalkGroupTag") || short_name.starts_with("DeliverMultipleItemsToGroupTag")) {
        if (auto tag = n.field(*klass, values, "NpcGroupTagName", value_path("NpcGroupTagName"), "npc_group_tag")) {
            operands["npc_group_tag"] = std::move(*tag);
        }
        requirements.push_back(NPC_GROUP_TAG);
    }

    // 8.-10. The family's operands.
    for (const Operand& o : family->operands) {
        if (auto operand = n.field(*klass, values, o.field, value_path(o.field), o.kind, o.positive))
            operands[o.name] = std::move(*operand);
    }
    if (family->items == Items::Single) {
        auto item = n.field(*klass, values, family->item.field, value_path(family->item.field), family->item.kind);
        auto amount = n.field(*klass, values, "Amount", value_path("Amount"), nullptr, true);
        operands["items"] = json::array();
        if (item) {
            (*item)["amount"] = amount ? std::move(*amount) : json(nullptr);
            operands["items"].push_back(std::move(*item));
        }
    } else if (family->items == Items::Multiple || family->items == Items::StoryBoxes) {
        list_operands(n, *schema, *klass, values, *family, operands[family->item.name] = json::array());
    }
    for (const std::string_view requirement : family->requirements) requirements.push_back(requirement);

    // 11. Every declared field is there; optional ones are conditions.
    static const json no_fields = json::array();
    for (const json& declared : value_of(*klass, "fields").is_array() ? value_of(*klass, "fields") : no_fields) {
        if (quest_program::is_static(declared) || !value_of(declared, "name").is_string()) continue;
        const std::string label = quest_program::field_label(value_of(declared, "name").get_ref<const std::string&>());
        if (!values.contains(label)) {
            n.gaps.add(value_path(label) + ":source_declared_operand_missing");
        } else if (is_optional_type(value_of(declared, "type"))) {
            n.constraint(*klass, values, label, value_path(label));
        }
    }

    // 12.-13. Deliveries' own requirements, and the verdict.
    if (result["operation"] == "objective.deliver") {
        requirements.push_back("current_source_exact_item_domain_amount_and_delivery_mode");
        requirements.push_back("current_owned_delivery_receiver_and_consumption_effect");
    }
    result["missing"] = n.gaps.to_json();
    result["ready"] = n.gaps.empty();
    if (n.gaps.empty()) result["status"] = "supported";
    return result;
}

}  // namespace

}  // namespace torvek2
