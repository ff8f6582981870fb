#include "torvek2/observers/objective_inventory.hpp"

#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/character_memory.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/objective_inventory_equipment.hpp"
#include "torvek2/ui/root_documents.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2 {

using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;

namespace objective_inventory {

namespace {

const json& member_or_empty(const json& doc, const char* key) {
    static const json none = json::array();
    const json& v = value_of(doc, key);
    return v.is_null() ? none : v;
}

}  // namespace

json inventory_sources(const std::filesystem::path& data_root) {
    const json& shapes = *root_document(data_root, SOURCE_SHAPES_FILE).document;
    const json& runes = *root_document(data_root, RUNE_SOURCE_SHAPES_FILE).document;
    for (const char* pin : {"metadata_sha256", "game_assembly_sha256"}) {
        if (value_of(runes, pin) != value_of(shapes, pin)) throw MemoryRefusal("inventory_rune_source_revision_changed");
    }
    json classes = member_or_empty(shapes, "classes");
    for (const auto& row : member_or_empty(runes, "classes")) {
        bool present = false;
        for (const auto& known : classes) {
            if (value_of(known, "name") == value_of(row, "name") && value_of(known, "namespace") == value_of(row, "namespace")) {
                if (value_of(known, "fields") != value_of(row, "fields")) throw MemoryRefusal("inventory_rune_source_declaration_conflict");
                present = true;
            }
        }
        if (!present) classes.push_back(row);
    }
    return {{"metadata_sha256", value_of(shapes, "metadata_sha256")},
            {"game_assembly_sha256", value_of(shapes, "game_assembly_sha256")},
            {"classes", std::move(classes)},
            {"source_refs", member_or_empty(shapes, "source_refs")}};
}

const json& inventory_rules(const std::filesystem::path& data_root) { return *root_document(data_root, SEMANTIC_RULES_FILE).document; }

json unknown_domain(std::string reason) {
    return {{"status", "unknown"},
            {"complete", false},
            {"rows", json::array()},
            {"missing", json::array({std::move(reason)})},
            {"quantity", nullptr},
            {"available_quantity", nullptr}};
}

const json* observed_domain(const json& record, std::string_view domain) {
    if (!flag_is_true(record, "ok") || !flag_is_true(record, "confirmed")) return nullptr;
    const json* d = object_field(record, domain);
    if (d == nullptr || !text_is(*d, "status", "observed") || !flag_is_true(*d, "complete")) return nullptr;
    return d;
}

const json* owned_domain(const std::filesystem::path& data_root, const json& snapshot, std::string_view domain, base::Clock& clock) {
    const json& record = value_of(snapshot, "objective_inventory");
    const json* observed = observed_domain(record, domain);
    if (observed == nullptr || !evidence::fresh(record, snapshot, clock) || !text_is(record, "source", SOURCE) ||
        !has_text(record, "process_started_at")) {
        return nullptr;
    }
    const json& identity = value_of(snapshot, "identity");
    const json& started = is_present(identity, "process_started_at") ? value_of(identity, "process_started_at")
                                                                      : value_of(value_of(snapshot, "current_quest"), "process_started_at");
    if (value_of(record, "process_started_at") != started) return nullptr;
    const json sources = inventory_sources(data_root);
    const json digests = {{"metadata_sha256", value_of(sources, "metadata_sha256")},
                          {"game_assembly_sha256", value_of(sources, "game_assembly_sha256")}};
    return value_of(record, "source_version") == digests ? observed : nullptr;
}

json observation_of(const json& record) {
    json out = json::object();
    for (const char* key : {"source", "observed_at", "process_started_at", "session_id", "character_id", "source_version", "source_refs"}) {
        out[key] = value_of(record, key);
    }
    return out;
}

json bind_equipment_reward(const std::filesystem::path& data_root, const json& reward, const json& snapshot, base::Clock& clock) {
    const auto refused = [](const char* reason) { return json{{"ready", false}, {"missing", json::array({reason})}}; };
    const json& id = value_of(reward, "non_stackable_id");
    const json& record = value_of(snapshot, "objective_inventory");
    const json* equipment = owned_domain(data_root, snapshot, "equipment", clock);
    if (!text_is(reward, "type", "Equipment") || !id.is_number_integer() || equipment == nullptr) {
        return refused("fresh_current_identified_equipment_reward_owner");
    }
    const json* row = nullptr;
    int matches = 0;
    for (const auto& r : array_or_empty(value_of(*equipment, "rows"))) {
        if (value_of(r, "non_stackable_id") == id) {
            row = &r;
            ++matches;
        }
    }
    if (matches != 1) return refused("exact_current_equipment_NonStackableId");
    const bool observed = text_is(*row, "constraints_status", "observed");
    return {{"ready", true},
            {"item_id", value_of(*row, "item_id")},
            {"table_domain", "EquipmentSheet"},
            {"non_stackable_id", id},
            {"observed_instance", *row},
            {"rarity_confirmed", observed},
            {"season_confirmed", observed},
            {"future_output_guaranteed", false},
            {"observation", observation_of(record)}};
}

json bind_crafting_equipment_rewards(const std::filesystem::path& data_root, const json& result, const json& snapshot, base::Clock& clock) {
    static const std::set<std::string> collections = {"successRewards", "criticalSuccessRewards", "additionalRewards", "failedRewards",
                                                      "expiredRewards"};
    json out = json::array();
    const json& rewards = value_of(result, "rewards");
    if (!rewards.is_object()) return out;
    for (const auto& [collection, list] : rewards.items()) {
        if (!collections.contains(collection)) continue;
        const json& items = array_or_empty(list);
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!text_is(items[i], "type", "Equipment")) continue;
            json binding = {{"collection", collection}, {"reward_index", i}, {"reported_reward", items[i]}};
            json bound = bind_equipment_reward(data_root, items[i], snapshot, clock);
            for (auto& [key, v] : bound.items()) binding[key] = std::move(v);
            binding["new_instance_created_verified"] = false;
            binding["native_objective_effect_supplied"] = false;
            out.push_back(std::move(binding));
        }
    }
    return out;
}

}  // namespace objective_inventory

namespace {


std::uint64_t le_word(const std::string& bytes, std::size_t at, int width) { return mini_torvek::little_endian(bytes, at, width); }

const json* declared_member(const json& shape, std::string_view member) {
    for (const auto& f : array_or_empty(value_of(shape, "fields"))) {
        if (text_is(f, "name", member)) return &f;
    }
    return nullptr;
}

bool is_static_member(const json& field) {
    const auto attrs = integer_field(value_of(field, "type"), "attrs");
    return attrs && (*attrs & 0x10) != 0;
}

std::string hex_text(std::uint64_t address) { return mini_torvek::hex_address(address); }

// The address a member read as `value` holds: a whole number, as a member
// declared a reference or a pointer reads; another declared type is a
// changed shape.
std::uint64_t address_member(const json& value, std::string_view name, std::string_view member) {
    if (!value.is_number_integer()) {
        throw MemoryRefusal("objective_inventory_address_member_type_changed:" + std::string(name) + "." + std::string(member));
    }
    return value.get<std::uint64_t>();
}

}  // namespace

CurrentObjectiveInventorySession::CurrentObjectiveInventorySession(std::uint32_t pid, std::stop_token stop, mini_torvek::ReaderFactory factory,
                                                                   mini_torvek::ReadSources sources)
    : MapMemorySession(pid, std::move(stop), std::move(factory), std::move(sources)) {
    try {
        shapes_ = std::make_shared<const json>(objective_inventory::inventory_sources(this->sources().data_root));
        for (const auto& row : array_or_empty(value_of(*shapes_, "classes"))) {
            const std::string name = text_field(row, "name").value_or("");
            const auto [it, added] = shape_index_.emplace(name, &row);
            if (!added) it->second = nullptr;
        }
        for (const char* pin : {"metadata_sha256", "game_assembly_sha256"}) {
            if (value_of(*shapes_, pin) != value_of(plan(), pin)) throw MemoryRefusal(std::string(objective_inventory::MSG_REVISION));
        }
    } catch (...) {
        close();
        throw;
    }
}

const json& CurrentObjectiveInventorySession::stock_shape(std::string_view name) const {
    const auto it = shape_index_.find(name);
    if (it == shape_index_.end() || it->second == nullptr) {
        throw MemoryRefusal("objective_inventory_source_type_ambiguous:" + std::string(name));
    }
    return *it->second;
}

const json* CurrentObjectiveInventorySession::declared(const json& shape, std::string_view member) {
    auto key = std::make_pair(&shape, std::string(member));
    if (const auto it = member_index_.find(key); it != member_index_.end()) return it->second;
    return member_index_[std::move(key)] = declared_member(shape, member);
}

std::uint64_t CurrentObjectiveInventorySession::word(std::uint64_t address) { return le_word(watch(address, 8), 0, 8); }

const mini_torvek::FieldOffsets& CurrentObjectiveInventorySession::stock_fields(std::uint64_t pointer, std::string_view name) {
    if (pointer == 0) throw MapReadPending(std::string(objective_inventory::MSG_REFERENCE_MISSING) + std::string(name));
    return fields(word(pointer), stock_shape(name));
}

std::uint64_t CurrentObjectiveInventorySession::located_class(const json& shape) {
    const std::string key = value_of(shape, "namespace").dump() + value_of(shape, "name").dump();
    if (const auto it = located_.find(key); it != located_.end()) return it->second;
    return located_[key] = mini_torvek::detail::class_of(reader(), base(), shape);
}

json CurrentObjectiveInventorySession::value(std::uint64_t pointer, std::string_view name, std::string_view member) {
    const mini_torvek::FieldOffsets& offsets = stock_fields(pointer, name);
    const json& shape = stock_shape(name);
    const json* declared = this->declared(shape, member);
    const auto offset = offsets.find(std::string(member));
    if (declared == nullptr || offset == offsets.end()) throw mini_torvek::MemoryFieldMissing(std::string(name) + "." + std::string(member));
    const std::uint64_t at = pointer + static_cast<std::uint64_t>(static_cast<std::int64_t>(offset->second));
    const json& type = value_of(*declared, "type");
    const auto code = integer_field(type, "type_code").value_or(-1);
    switch (code) {
        case 18:
        case 21:
        case 28: return word(at);
        case 14: {
            const auto text = reader().string(word(at));
            return text ? json(*text) : json(nullptr);
        }
        case 2: {
            const auto b = static_cast<unsigned char>(watch(at, 1)[0]);
            if (b > 1) throw MemoryRefusal("objective_inventory_boolean_invalid");
            return b == 1;
        }
        case 8: return static_cast<std::int32_t>(static_cast<std::uint32_t>(le_word(watch(at, 4), 0, 4)));
        case 9: return static_cast<std::uint32_t>(le_word(watch(at, 4), 0, 4));
        case 10: return static_cast<std::int64_t>(le_word(watch(at, 8), 0, 8));
        case 11: return le_word(watch(at, 8), 0, 8);
        case 17: {
            const std::string wrapper_name = text_field(type, "name").value_or("");
            const json& wrapper = stock_shape(wrapper_name);
            if (value_of(wrapper, "type_index") != value_of(type, "definition_index") || !flag_is_true(wrapper, "value_type")) {
                throw MemoryRefusal("objective_inventory_value_wrapper_definition_changed");
            }
            fields(located_class(wrapper), wrapper);
            const json* scalar = nullptr;
            int members = 0;
            for (const auto& f : array_or_empty(value_of(wrapper, "fields"))) {
                if (is_static_member(f)) continue;
                ++members;
                scalar = &f;
            }
            const auto scalar_code = scalar != nullptr ? integer_field(value_of(*scalar, "type"), "type_code").value_or(-1) : -1;
            if (members != 1 || value_of(*scalar, "offset") != json(16) || scalar_code < 8 || scalar_code > 11) {
                throw MemoryRefusal("objective_inventory_value_wrapper_not_scalar:" + wrapper_name);
            }
            if (scalar_code == 8) return static_cast<std::int32_t>(static_cast<std::uint32_t>(le_word(watch(at, 4), 0, 4)));
            if (scalar_code == 9) return static_cast<std::uint32_t>(le_word(watch(at, 4), 0, 4));
            if (scalar_code == 10) return static_cast<std::int64_t>(le_word(watch(at, 8), 0, 8));
            return le_word(watch(at, 8), 0, 8);
        }
        default: throw MemoryRefusal("objective_inventory_unsupported_field:" + std::string(name) + "." + std::string(member));
    }
}

std::vector<CurrentObjectiveInventorySession::DenseRow> CurrentObjectiveInventorySession::dense_rows(std::uint64_t pointer, std::string_view key_name,
                                                                                                     std::string_view value_name, int key_width,
                                                                                                     int value_width, bool boolean) {
    if (pointer == 0) throw MapReadPending("objective_inventory_dictionary_reference_missing");
    mini_torvek::Reader& r = reader();
    const auto [name, ns] = r.class_name(word(pointer));
    if ((name != "MMDictionary`2" && name != "MMDerivedDictionary`2") || ns != "Silvervine.ManualMemory") {
        throw MapReadPending("objective_inventory_dictionary_layout_unsupported");
    }
    // The game's dense dictionary as the reader decodes it; its structural
    // refusals are this reader's changed common fields.
    mini_torvek::DictionaryDescriptor d;
    try {
        d = r.dictionary(pointer);
    } catch (const mini_torvek::MemoryOsError&) {
        throw;
    } catch (const MemoryValueError&) {
        throw MemoryRefusal("objective_inventory_dictionary_common_fields_changed");
    }
    if (!d.manual_dense) throw MemoryRefusal("objective_inventory_dictionary_common_fields_changed");
    const auto* count_field = d.layout.field("count");
    const auto* version_field = d.layout.field("version");
    if (count_field->type_code != mini_torvek::TYPE_I4 || version_field->type_code != mini_torvek::TYPE_I4) {
        throw MemoryRefusal("objective_inventory_dictionary_count_type_changed");
    }
    const auto count = static_cast<std::int32_t>(le_word(watch(pointer + static_cast<std::uint64_t>(d.count_offset), 4), 0, 4));
    if (count < 0 || static_cast<std::uint64_t>(count) > objective_inventory::DICTIONARY_LIMIT) throw MemoryRefusal("objective_inventory_dictionary_count_bound");
    watch(pointer + static_cast<std::uint64_t>(d.version_offset), 4);
    const std::uint64_t keys = word(pointer + static_cast<std::uint64_t>(d.layout.field("keys")->offset));
    const std::uint64_t values = word(pointer + static_cast<std::uint64_t>(d.layout.field("values")->offset));
    if (keys == 0 || values == 0) throw MapReadPending("objective_inventory_dictionary_arrays_unavailable");
    const auto typed = [&](std::uint64_t array, std::string_view element, int width) {
        const std::uint64_t klass = word(array);
        return r.class_name(klass).first == std::string(element) + "[]" && r.layout(klass).element_size == static_cast<std::uint32_t>(width);
    };
    if (keys != d.keys.pointer || values != d.values.pointer || !typed(keys, key_name, key_width) || !typed(values, value_name, value_width)) {
        throw MemoryRefusal("objective_inventory_dictionary_typed_array_changed");
    }
    if (word(keys + 24) < static_cast<std::uint64_t>(count) || word(values + 24) < static_cast<std::uint64_t>(count)) {
        throw MemoryRefusal("objective_inventory_dictionary_capacity_changed");
    }
    std::vector<DenseRow> out;
    if (count == 0) return out;
    const auto n = static_cast<std::size_t>(count);
    const std::string key_bytes = watch(keys + 32, n * static_cast<std::size_t>(key_width));
    const std::string value_bytes = watch(values + 32, n * static_cast<std::size_t>(value_width));
    std::set<std::int64_t> seen;
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint64_t raw = le_word(key_bytes, i * static_cast<std::size_t>(key_width), key_width);
        const std::int64_t key = key_width == 4 ? static_cast<std::int64_t>(static_cast<std::int32_t>(raw)) : static_cast<std::int64_t>(raw);
        std::uint64_t v = 0;
        if (boolean) {
            v = static_cast<unsigned char>(value_bytes[i * static_cast<std::size_t>(value_width)]);
            if (v > 1) throw MemoryRefusal("objective_inventory_target_boolean_invalid");
        } else {
            v = le_word(value_bytes, i * static_cast<std::size_t>(value_width), 8);
        }
        if (!seen.insert(key).second) throw MemoryRefusal("objective_inventory_dictionary_duplicate_key");
        out.push_back({key, v});
    }
    return out;
}

json CurrentObjectiveInventorySession::fake_stock(std::uint64_t component) {
    const std::uint64_t list = address_member(value(component, "QuestFakeItemInventoryComponent", "fakeItemList"), "QuestFakeItemInventoryComponent", "fakeItemList");
    if (list == 0) throw MapReadPending("quest_fake_item_current_list_unavailable");
    const auto infos = refs(list, "QuestFakeItemInfo", objective_inventory::FAKE_ITEM_LIMIT);
    const std::uint64_t map = address_member(value(component, "QuestFakeItemInventoryComponent", "useTargetfakeItemMap"), "QuestFakeItemInventoryComponent", "useTargetfakeItemMap");
    json use_targets = json::object();
    for (const auto& row : dense_rows(map, "QuestFakeItemSheetId", "Boolean", 4, 1, true)) use_targets[std::to_string(row.key)] = row.value == 1;
    json rows = json::array();
    std::set<std::int64_t> ids;
    for (const std::uint64_t info : infos) {
        const json id = value(info, "QuestFakeItemInfo", "<QuestFakeItemSheetId>k__BackingField");
        const json amount = value(info, "QuestFakeItemInfo", "<Amount>k__BackingField");
        const json quest_amount = value(info, "QuestFakeItemInfo", "<QuestAmount>k__BackingField");
        const json scenario_amount = value(info, "QuestFakeItemInfo", "<ScenarioAmount>k__BackingField");
        const json name = value(info, "QuestFakeItemInfo", "<DisplayName>k__BackingField");
        const auto valid_count = [](const json& v) { return v.is_number_integer() && v.get<std::int64_t>() >= 0; };
        if (!id.is_number_integer() || id.get<std::int64_t>() == 0 || !valid_count(amount) || !valid_count(quest_amount) ||
            !valid_count(scenario_amount)) {
            throw MemoryRefusal("quest_fake_item_id_or_quantity_invalid");
        }
        const std::int64_t item_id = id.get<std::int64_t>();
        if (!ids.insert(item_id).second) throw MemoryRefusal("quest_fake_item_current_duplicate_ID");
        const auto target = use_targets.find(std::to_string(item_id));
        rows.push_back({{"table_domain", "QuestFakeItemSheet"},
                        {"item_id", item_id},
                        {"name", name},
                        {"quantity", amount},
                        {"quest_quantity", quest_amount},
                        {"scenario_quantity", scenario_amount},
                        {"use_target", target != use_targets.end() && target->get<bool>()},
                        {"use_target_basis", "current QuestFakeItemInventoryComponent.useTargetfakeItemMap entry; absent means false"},
                        {"source_pointer", hex_text(info)},
                        {"quantity_semantics", "QuestFakeItemInfo.Amount"},
                        {"available_quantity", nullptr},
                        {"availability_scope", "availability exists only after the goal and recipe joins"}});
    }
    return {{"status", "observed"},
            {"complete", true},
            {"rows", std::move(rows)},
            {"missing", json::array()},
            {"use_targets", std::move(use_targets)},
            {"scope", "the current character's QuestFakeItemInventoryComponent.fakeItemList, read in full"}};
}

json CurrentObjectiveInventorySession::equipment_stock(std::uint64_t component) {
    const std::uint64_t map = address_member(value(component, "EquipmentInventoryComponent", "equipments"), "EquipmentInventoryComponent", "equipments");
    const json& equipment_shape = stock_shape("Equipment");
    const json& carved_shape = stock_shape("CarvedRune");
    json rows = json::array();
    for (const auto& entry : dense_rows(map, "NonStackableId", "Equipment", 8, 8, false)) {
        const std::uint64_t equipment = entry.value;
        const json id = value(equipment, "Equipment", "<Id>k__BackingField");
        if (!id.is_number_integer() || id.get<std::int64_t>() <= 0 || id.get<std::int64_t>() != entry.key) {
            throw MemoryRefusal("current_equipment_dictionary_identity_mismatch");
        }
        const std::uint64_t sheet = address_member(value(equipment, "Equipment", "sheetData"), "Equipment", "sheetData");
        const json item_id = value(sheet, "EquipmentSheetData", "<Id>k__BackingField");
        const mini_torvek::FieldOffsets& carved = fields(located_class(carved_shape), carved_shape);
        const mini_torvek::FieldOffsets& own = stock_fields(equipment, "Equipment");
        const auto inline_at = own.find("carvedRune");
        const auto rune_at = carved.find("runeSheetId");
        if (inline_at == own.end() || rune_at == carved.end() || declared_member(equipment_shape, "carvedRune") == nullptr) {
            throw mini_torvek::MemoryFieldMissing("carvedRune.runeSheetId");
        }
        // The inline value has no object header.
        const std::uint64_t rune_address =
            equipment + static_cast<std::uint64_t>(static_cast<std::int64_t>(inline_at->second) + rune_at->second - 16);
        const auto rune_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(le_word(watch(rune_address, 4), 0, 4)));
        json row = {{"table_domain", "EquipmentSheet"},
                    {"item_id", item_id},
                    {"non_stackable_id", id},
                    {"locked", value(equipment, "Equipment", "<IsLocked>k__BackingField")},
                    {"is_override", value(equipment, "Equipment", "<IsOverride>k__BackingField")},
                    {"carved_rune_id", rune_id},
                    {"source_pointer", hex_text(equipment)}};
        json attributes = equipment_attributes(rune_id, equipment);
        for (auto& [key, v] : attributes.items()) row[key] = std::move(v);
        row["future_crafting_output_guaranteed"] = false;
        rows.push_back(std::move(row));
    }
    return {{"status", "observed"},
            {"complete", true},
            {"rows", std::move(rows)},
            {"missing", json::array()},
            {"scope", "identified equipment of the current character only; storage and unidentified equipment are not included"}};
}

json CurrentObjectiveInventorySession::equipment_attributes(std::int32_t rune_id, std::uint64_t equipment) {
    return objective_inventory_equipment::equipment_attributes(*this, rune_id, equipment);
}

json CurrentObjectiveInventorySession::read_inventory() {
    clear_guards();
    mini_torvek::Reader& r = reader();
    const auto context = mini_torvek::active_context(r, base(), *character_plan_);
    const json identity = mini_torvek::detail::identity_value(r, context.identity_pointer, identity_class_, identity_shape_);
    const std::uint64_t entity = context.chain[3];
    const mini_torvek::FieldOffsets& entity_fields = stock_fields(entity, "SingularEntity");
    json out = json::object();
    const struct {
        const char* key;
        const char* field;
        bool fake;
    } domains[] = {{"fake_items", "IQuestFakeItemInventoryComponent", true}, {"equipment", "IEquipmentInventoryComponent", false}};
    for (const auto& d : domains) {
        const auto failure = [&]() -> std::optional<std::string> {
            try {
                const auto at = entity_fields.find(d.field);
                if (at == entity_fields.end()) throw mini_torvek::MemoryFieldMissing(d.field);
                const std::uint64_t component = word(entity + static_cast<std::uint64_t>(static_cast<std::int64_t>(at->second)));
                out[d.key] = d.fake ? fake_stock(component) : equipment_stock(component);
                return std::nullopt;
            } catch (const mini_torvek::QuestReadCancelled&) {
                throw;
            } catch (const mini_torvek::MemoryError& e) {
                return e.what();
            } catch (const std::out_of_range& e) {
                return e.what();
            }
        }();
        if (failure) out[d.key] = objective_inventory::unknown_domain(*failure);
    }
    const auto context_after = mini_torvek::active_context(r, base(), *character_plan_);
    const json identity_after = mini_torvek::detail::identity_value(r, context_after.identity_pointer, identity_class_, identity_shape_);
    if (!(context == context_after) || identity != identity_after || !guards_unchanged()) throw MapReadPending(std::string(objective_inventory::MSG_CHANGED));
    out["pid"] = r.pid();
    out["process_started_at"] = r.started_at_text();
    out["character_id"] = value_of(identity, "character_id");
    out["observed_at"] = base::iso_utc(base::system_clock().utc_now());
    out["confirmed"] = true;
    out["source"] = objective_inventory::SOURCE;
    out["source_version"] = {{"metadata_sha256", value_of(*shapes_, "metadata_sha256")},
                             {"game_assembly_sha256", value_of(*shapes_, "game_assembly_sha256")}};
    out["source_refs"] = value_of(*shapes_, "source_refs");
    out["game_inputs"] = 0;
    return out;
}

// ---- the provider ----

ObjectiveInventoryProvider::ObjectiveInventoryProvider(bool allow_process_read, SessionFactory session_factory)
    : allow_process_read_(allow_process_read), session_factory_(std::move(session_factory)) {}

json ObjectiveInventoryProvider::read(const json& snapshot, const json& /*node*/, CurrentObjectiveInventorySession* session) const {
    json record = {{"ok", false},
                   {"source", objective_inventory::SOURCE},
                   {"confirmed", false},
                   {"fake_items", objective_inventory::unknown_domain(std::string(objective_inventory::MSG_NOT_READ))},
                   {"equipment", objective_inventory::unknown_domain(std::string(objective_inventory::MSG_NOT_READ))},
                   {"missing", json::array()},
                   {"game_inputs", 0},
                   {"read_attempted", false},
                   {"live_verified", false}};
    if (!allow_process_read_) {
        record["missing"] = json::array({objective_inventory::MSG_DISABLED});
        return record;
    }
    const json& selected = value_of(value_of(snapshot, "window_preflight"), "selected");
    const json& pid_value = value_of(selected, "pid");
    json started = value_of(value_of(snapshot, "identity"), "process_started_at");
    if (!has_text(value_of(snapshot, "identity"), "process_started_at")) started = value_of(selected, "process_started_at");
    const bool pid_ok = pid_value.is_number_integer() && !pid_value.is_boolean() && pid_value.get<std::int64_t>() > 0 &&
                        pid_value.get<std::int64_t>() <= std::numeric_limits<std::uint32_t>::max();
    if (!pid_ok || !started.is_string() || started.get<std::string>().empty() || !has_text(snapshot, "session_id") ||
        is_blank(value_of(snapshot, "character_id"))) {
        record["missing"] = json::array({objective_inventory::MSG_OWNER});
        return record;
    }
    record["read_attempted"] = true;
    const auto pid = static_cast<std::uint32_t>(pid_value.get<std::int64_t>());
    const auto fail = [&](const std::exception& e) {
        record["missing"] = json::array({e.what()});
        return record;
    };
    try {
        json answer;
        std::filesystem::path data_root;  // the root the answering session read its shapes below
        if (session != nullptr) {
            answer = session->read_inventory();
            data_root = session->sources().data_root;
        } else {
            std::unique_ptr<CurrentObjectiveInventorySession> own =
                session_factory_ ? session_factory_(pid) : std::make_unique<CurrentObjectiveInventorySession>(pid);
            answer = own->read_inventory();
            data_root = own->sources().data_root;
        }
        const json sources = objective_inventory::inventory_sources(data_root);
        const json digests = {{"metadata_sha256", value_of(sources, "metadata_sha256")},
                              {"game_assembly_sha256", value_of(sources, "game_assembly_sha256")}};
        if (value_of(answer, "pid") != pid_value || value_of(answer, "process_started_at") != started ||
            value_text(value_of(answer, "character_id")) != value_text(value_of(snapshot, "character_id")) ||
            !flag_is_true(answer, "confirmed") || value_of(answer, "source_version") != digests) {
            throw MemoryRefusal(std::string(objective_inventory::MSG_OWNER_OR_SOURCE));
        }
        for (auto& [key, v] : answer.items()) record[key] = std::move(v);
        record["ok"] = true;
        record["session_id"] = value_of(snapshot, "session_id");
        return record;
    } catch (const mini_torvek::MemoryError& e) {
        return fail(e);
    } catch (const json::exception& e) {
        return fail(e);
    } catch (const std::runtime_error& e) {
        return fail(e);
    } catch (const std::logic_error& e) {
        return fail(e);
    }
}

}  // namespace torvek2
