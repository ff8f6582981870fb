#include "torvek2/observers/objective_inventory_equipment.hpp"

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/objective_inventory.hpp"
#include "torvek2/ui/root_documents.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::objective_inventory_equipment {

using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;

namespace {

// The pinned code bytes of each check; `changed` plus the check's name at
// the first that differs. A check without its bytes, its address or its
// name pins nothing, and counts as changed code.
void check_code(CurrentObjectiveInventorySession& session, const json& checks, const char* changed) {
    for (const auto& check : array_or_empty(checks)) {
        const std::optional<std::string> hex = text_field(check, "bytes_hex");
        const std::optional<std::int64_t> rva = integer_field(check, "rva");
        const std::optional<std::string> name = text_field(check, "name");
        const std::string expected = hex ? base::from_hex(*hex) : std::string();
        if (!name || !rva || *rva < 0 || expected.empty() ||
            session.watch(session.base() + static_cast<std::uint64_t>(*rva), expected.size()) != expected) {
            throw MemoryRefusal(changed + name.value_or(""));
        }
    }
}

// The digest of the rule document the attributes were read with: the kept
// document's own, so it always names the rules applied (a file replaced
// since is not what they came from).
std::string rules_digest(const std::filesystem::path& data_root, std::string_view relative) { return root_document(data_root, relative).source_hash; }

bool reference_code(std::uint8_t code) {
    return code == mini_torvek::TYPE_CLASS || code == mini_torvek::TYPE_VAR || code == mini_torvek::TYPE_GENERICINST;
}

// The reference in `field` of a generic holder: its type code checked, zero pending.
std::uint64_t generic_reference(CurrentObjectiveInventorySession& session, std::uint64_t object,
                                const std::map<std::string, mini_torvek::FieldLayout>& fields, const char* field, bool generic_only) {
    const auto it = fields.find(field);
    if (it == fields.end()) throw mini_torvek::MemoryFieldMissing(field);
    const std::uint8_t code = it->second.type_code;
    if (generic_only ? code != mini_torvek::TYPE_GENERICINST : !reference_code(code)) {
        throw MemoryRefusal(std::string("current_rune_reference_type_changed:") + field);
    }
    const std::uint64_t reference = session.word(object + static_cast<std::uint64_t>(it->second.offset));
    if (reference == 0) throw MapReadPending(std::string("current_rune_reference_unavailable:") + field);
    return reference;
}

// Whether `value` is one of the shape's enum constants (named or listed);
// constants of another kind name none.
bool enum_value(const json& shape, const json& value) {
    const json& constants = value_of(shape, "enum_constants");
    if (!constants.is_structured()) return false;
    for (const json& constant : constants) {
        if (constant == value) return true;
    }
    return false;
}

json unknown(std::string reason) {
    return {{"rarity", nullptr}, {"season", nullptr}, {"constraints_status", "unknown"}, {"missing", json::array({std::move(reason)})}};
}

}  // namespace

const json& rune_rules(const std::filesystem::path& data_root) {
    return *root_document(data_root, objective_inventory::RUNE_SEMANTIC_RULES_FILE).document;
}

std::map<std::string, mini_torvek::FieldLayout> generic_fields(CurrentObjectiveInventorySession& session, std::uint64_t klass, std::string_view name) {
    const json& shape = session.stock_shape(name);
    mini_torvek::Reader& r = session.reader();
    if (r.class_name(klass) != std::make_pair(text_field(shape, "name").value_or(""), text_field(shape, "namespace").value_or(""))) {
        throw MemoryRefusal("current_rune_generic_owner_changed:" + std::string(name));
    }
    const mini_torvek::ClassLayout& layout = r.layout(klass);
    std::vector<std::string> declared;
    for (const auto& f : array_or_empty(value_of(shape, "fields"))) declared.push_back(text_field(f, "name").value_or(""));
    if (layout.field_names() != declared) throw MemoryRefusal("current_rune_generic_members_changed:" + std::string(name));
    std::map<std::string, mini_torvek::FieldLayout> out;
    for (const auto& f : layout.fields) {
        if (f.offset < 16 || f.offset > 4096) throw MemoryRefusal("current_rune_generic_field_offset_invalid:" + std::string(name));
        out[f.name] = f;
    }
    return out;
}

json current_rune_row(CurrentObjectiveInventorySession& session, std::int32_t rune_id) {
    mini_torvek::Reader& r = session.reader();
    // 1. The static holder of the client's sheets.
    const json& static_shape = session.stock_shape("ClientStaticDataHolder");
    const std::uint64_t static_class = session.located_class(static_shape);
    const mini_torvek::FieldOffsets& statics = session.fields(static_class, static_shape);
    const std::uint64_t block = session.word(static_class + 184);
    if (block == 0) throw MapReadPending("current_rune_static_holder_uninitialized");
    const auto runes_at = statics.find("<Runes>k__BackingField");
    if (runes_at == statics.end()) throw mini_torvek::MemoryFieldMissing("<Runes>k__BackingField");
    const std::uint64_t holder = session.word(block + static_cast<std::uint64_t>(runes_at->second));
    if (holder == 0) throw MapReadPending("current_Runes_holder_unavailable");

    // 2. Holder, loader and the loader's row cache.
    const auto holder_fields = generic_fields(session, session.word(holder), "RuneSheetDataHolder_Common`2");
    const std::uint64_t loader = generic_reference(session, holder, holder_fields, "Sheet", false);
    const std::uint64_t loader_class = session.word(loader);
    session.fields(loader_class, session.stock_shape("RuneSheetLoader"));
    const auto base_fields = generic_fields(session, session.word(loader_class + 88), "MapSheetLoaderBase`3");
    const std::uint64_t cache = generic_reference(session, loader, base_fields, "rowCache", true);

    // 3. The cache as the game's dense dictionary.
    mini_torvek::DictionaryDescriptor d;
    try {
        d = r.dictionary(cache);
    } catch (const mini_torvek::MemoryOsError&) {
        throw;
    } catch (const MemoryValueError&) {
        throw MemoryRefusal("current_rune_cache_dictionary_layout_or_bound");
    }
    if (!d.manual_dense || d.count < 0 || static_cast<std::uint64_t>(d.count) > objective_inventory::DICTIONARY_LIMIT) {
        throw MemoryRefusal("current_rune_cache_dictionary_layout_or_bound");
    }
    const auto count = static_cast<std::int32_t>(mini_torvek::little_endian(session.watch(cache + static_cast<std::uint64_t>(d.count_offset), 4), 0, 4));
    session.watch(cache + static_cast<std::uint64_t>(d.version_offset), 4);
    if (count != d.count) throw MapReadPending("current_rune_cache_arrays_changed");
    if (d.keys.name != "RuneSheetId[]" || d.keys.stride != 4u || d.values.name != "CacheEntry[]" || !d.values.stride) {
        throw MemoryRefusal("current_rune_cache_typed_arrays_changed");
    }
    if (session.word(cache + static_cast<std::uint64_t>(d.layout.field("keys")->offset)) != d.keys.pointer ||
        session.word(cache + static_cast<std::uint64_t>(d.layout.field("values")->offset)) != d.values.pointer) {
        throw MapReadPending("current_rune_cache_arrays_changed");
    }
    session.word(d.keys.pointer + 24);
    session.word(d.values.pointer + 24);

    // 4. The entry type.
    const std::uint64_t entry_class = session.word(session.word(d.values.pointer) + 64);
    const mini_torvek::ClassLayout& entry = r.layout(entry_class);
    const mini_torvek::FieldLayout* loaded = entry.field("IsLoaded");
    const mini_torvek::FieldLayout* row_field = entry.field("Row");
    const std::uint32_t stride = *d.values.stride;
    if (loaded == nullptr || row_field == nullptr || loaded->type_code != mini_torvek::TYPE_BOOLEAN || !reference_code(row_field->type_code) ||
        stride < 1 || stride > 256 || loaded->offset < 16 || row_field->offset < 16 ||
        static_cast<std::uint32_t>(loaded->offset - 16) + 1 > stride || static_cast<std::uint32_t>(row_field->offset - 16) + 8 > stride) {
        throw MemoryRefusal("current_rune_cache_entry_types_changed");
    }

    // 5. The exact cached row.
    const std::string keys = count > 0 ? session.watch(d.keys.pointer + 32, 4 * static_cast<std::size_t>(count)) : std::string();
    std::optional<std::size_t> position;
    int matches = 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const auto key = static_cast<std::int32_t>(static_cast<std::uint32_t>(mini_torvek::little_endian(keys, 4 * static_cast<std::size_t>(i), 4)));
        if (key == rune_id) {
            position = static_cast<std::size_t>(i);
            ++matches;
        }
    }
    if (matches != 1) throw MapReadPending("current_exact_rune_row_not_cached_or_ambiguous");
    const std::uint64_t element = d.values.pointer + 32 + *position * stride;
    if (static_cast<unsigned char>(session.watch(element + static_cast<std::uint64_t>(loaded->offset - 16), 1)[0]) != 1) {
        throw MapReadPending("current_exact_rune_cache_entry_not_loaded");
    }
    const std::uint64_t row = session.word(element + static_cast<std::uint64_t>(row_field->offset - 16));
    if (row == 0) throw MapReadPending("current_exact_rune_cache_row_missing");

    // 6. The row itself.
    if (session.value(row, "RuneSheetData", "<Id>k__BackingField") != json(rune_id)) {
        throw MemoryRefusal("current_rune_cache_key_and_row_ID_disagree");
    }
    const json rarity = session.value(row, "RuneSheetData", "<Rarity>k__BackingField");
    const json season = session.value(row, "RuneSheetData", "<Season>k__BackingField");
    if (!enum_value(session.stock_shape("Rarity"), rarity) || !enum_value(session.stock_shape("RuneSeasonType"), season)) {
        throw MemoryRefusal("current_rune_attribute_enum_unrecognized");
    }
    return {{"rune_sheet_id", rune_id},
            {"rarity", rarity},
            {"season", season},
            {"source_pointer", mini_torvek::hex_address(row)},
            {"holder_pointer", mini_torvek::hex_address(holder)},
            {"loader_pointer", mini_torvek::hex_address(loader)},
            {"cache_pointer", mini_torvek::hex_address(cache)},
            {"entry_loaded", true},
            {"source_path", value_of(rune_rules(session.sources().data_root), "current_row_path")},
            {"loader_called", false}};
}

json nonzero_equipment_attributes(CurrentObjectiveInventorySession& session, std::int32_t rune_id, std::uint64_t equipment) {
    const json& rules = rune_rules(session.sources().data_root);
    check_code(session, value_of(rules, "code_checks"), "current_nonzero_rune_predicate_code_changed:");
    const json state = session.value(equipment, "Equipment", "<TranscendentState>k__BackingField");
    const json& overrides = value_of(rules, "override_by_state");
    const auto override_it = overrides.is_object() ? overrides.find(value_text(state)) : overrides.end();
    if (!overrides.is_object() || override_it == overrides.end()) throw MemoryRefusal("current_equipment_transcendent_state_unrecognized");
    const json row = current_rune_row(session, rune_id);
    const bool overridden = !override_it->is_null();
    return {{"rarity", overridden ? *override_it : value_of(row, "rarity")},
            {"season", value_of(row, "season")},
            {"constraints_status", "observed"},
            {"missing", json::array()},
            {"transcendent_state", state},
            {"current_rune_row", row},
            {"rarity_overridden_by_current_transcendent_state", overridden},
            {"attribute_basis", "the instance's current carved rune, its loaded exact rune row and the transcendent state predicate"},
            {"attribute_source", objective_inventory::RUNE_SEMANTIC_RULES_FILE},
            {"attribute_source_sha256", rules_digest(session.sources().data_root, objective_inventory::RUNE_SEMANTIC_RULES_FILE)},
            {"future_output_guaranteed", false}};
}

json equipment_attributes(CurrentObjectiveInventorySession& session, std::int32_t rune_id, std::uint64_t equipment) {
    // A missing rule file fails the whole equipment stock.
    const json& uncarved = value_of(objective_inventory::inventory_rules(session.sources().data_root), "equipment_uncarved");
    const json uncarved_id = value_of(uncarved, "rune_sheet_id");
    if (!uncarved_id.is_number_integer()) throw MemoryRefusal("equipment_uncarved_rule_invalid");
    const bool carved = uncarved_id != json(rune_id);
    if (carved && equipment == 0) return unknown("nonzero_rune_current_equipment_instance_required");
    try {
        check_code(session, value_of(uncarved, "code_checks"), "current_equipment_attribute_code_changed:");
        const auto guarded = [&session](std::uint64_t address) { return session.word(address); };
        const std::optional<std::int64_t> wrapper_slot = integer_field(uncarved, "wrapper_slot_rva");
        if (!wrapper_slot || *wrapper_slot < 0) throw MemoryRefusal("equipment_uncarved_rule_invalid");
        switch (mini_torvek::patch_guard_state(session.reader(), session.base(), static_cast<std::uint64_t>(*wrapper_slot),
                                               value_of(uncarved, "patch_slots"), guarded)) {
            case mini_torvek::PatchGuardState::WrapperChanged: throw MemoryRefusal("current_equipment_attribute_patch_owner_changed");
            case mini_torvek::PatchGuardState::TableMissing: throw MapReadPending("current_equipment_patch_array_unavailable");
            case mini_torvek::PatchGuardState::TableTooLong: throw MemoryRefusal("current_equipment_patch_array_bound");
            case mini_torvek::PatchGuardState::PatchPresent: throw MapReadPending("current_equipment_attribute_getter_patched");
            case mini_torvek::PatchGuardState::Clean: break;
        }
        if (carved) return nonzero_equipment_attributes(session, rune_id, equipment);
        return {{"rarity", value_of(uncarved, "rarity")},
                {"season", value_of(uncarved, "season")},
                {"constraints_status", "observed"},
                {"missing", json::array()},
                {"attribute_basis", value_of(uncarved, "basis")},
                {"attribute_source", objective_inventory::SEMANTIC_RULES_FILE},
                {"attribute_source_sha256", rules_digest(session.sources().data_root, objective_inventory::SEMANTIC_RULES_FILE)}};
    } catch (const mini_torvek::QuestReadCancelled&) {
        throw;
    } catch (const mini_torvek::MemoryError& e) {
        return unknown(e.what());
    } catch (const std::out_of_range& e) {
        return unknown(e.what());
    } catch (const std::runtime_error& e) {
        return unknown(e.what());
    }
}

}  // namespace torvek2::objective_inventory_equipment
