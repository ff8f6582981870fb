#include "mini_torvek/memory/character_context.hpp"

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/native_readonly.hpp"

namespace mini_torvek {

namespace {

const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    static const nlohmann::json none;
    const auto it = object.find(key);
    return it == object.end() ? none : *it;
}

std::uint64_t offset_of(const std::map<std::string, std::int32_t>& fields, const std::string& name) {
    const auto it = fields.find(name);
    if (it == fields.end()) throw MemoryFieldMissing(name);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(it->second));
}

}  // namespace

std::uint64_t detail::class_of(Reader& reader, std::uint64_t base, const nlohmann::json& entry) {
    // A declaration read here never throws for its own form: a name that is
    // no text names no class, a slot that is no whole number is no slot.
    const std::string name = member(entry, "name").is_string() ? member(entry, "name").get<std::string>() : "";
    const std::string ns = member(entry, "namespace").is_string() ? member(entry, "namespace").get<std::string>() : "";
    for (const auto& rva : member(entry, "class_slot_rvas")) {
        if (!rva.is_number_integer()) continue;
        try {
            const std::uint64_t slot = base + rva.get<std::uint64_t>();
            const std::uint64_t kept = reader.kept_class_slot(slot);
            const std::uint64_t klass = kept != 0 ? kept : reader.u64(slot);
            if (klass == 0) continue;  // not loaded yet: no class to name
            const auto& [found_name, found_ns] = reader.class_name(klass);
            if (found_name == name && found_ns == ns) {
                if (kept == 0) reader.keep_class_slot(slot, klass);
                return klass;
            }
        } catch (const MemoryOsError&) {
        } catch (const MemoryValueError&) {
        }
    }
    throw MemoryRuntimeError("현재 캐릭터 문맥의 클래스가 준비되지 않았습니다: " + name);
}

std::map<std::string, std::int32_t> detail::fields(Reader& reader, std::uint64_t klass, const nlohmann::json& entry) {
    // A declaration that is not whole is a changed one: its own form never
    // throws here.
    const nlohmann::json& count = member(entry, "field_count");
    if (!count.is_number_integer() || reader.field_count(klass) != count.get<std::uint64_t>()) {
        throw MemoryValueError("현재 캐릭터 문맥의 필드 구성이 변경되었습니다.");
    }
    std::map<std::string, std::int32_t> out;
    for (const auto& field : member(entry, "fields")) {
        const nlohmann::json& named = member(field, "name");
        const nlohmann::json& position = member(field, "index");
        const nlohmann::json& declared_offset = member(field, "offset");
        const std::string name = named.is_string() ? named.get<std::string>() : std::string();
        if (name.empty() || !position.is_number_integer() || !declared_offset.is_number_integer()) {
            throw MemoryValueError("현재 캐릭터 문맥의 필드를 확인하지 못했습니다: " + name);
        }
        const std::uint64_t index = position.get<std::uint64_t>();
        const FieldEntry declared = reader.field_entry(klass, index);
        const std::int32_t offset = declared.offset;
        if (declared.name != name || declared.owner != klass || offset != declared_offset.get<std::int32_t>()) {
            throw MemoryValueError("현재 캐릭터 문맥의 필드를 확인하지 못했습니다: " + name);
        }
        const std::uint8_t code = reader.field_type_code(klass, index);
        if (code != TYPE_CLASS && code != TYPE_GENERICINST && code != TYPE_OBJECT) {
            throw MemoryValueError("현재 캐릭터 문맥의 참조 타입이 변경되었습니다.");
        }
        out[name] = offset;
    }
    return out;
}

namespace {

constexpr std::uint64_t PATCH_TABLE_LIMIT = 100000;

bool is_patch_wrapper(Reader& reader, std::uint64_t wrapper) {
    return reader.class_name(wrapper) == std::make_pair(std::string("ILFixDynamicMethodWrapper"), std::string("IFix"));
}

// The wrapper's patch table: short enough, and every listed slot below its
// length empty.
PatchGuardState patch_table_state(Reader& reader, std::uint64_t wrapper, const nlohmann::json& patch_slots, const WordReader& word) {
    const auto read = [&](std::uint64_t address) { return word ? word(address) : reader.u64(address); };
    const std::uint64_t wrappers = read(read(wrapper + 184));
    if (wrappers == 0) return PatchGuardState::TableMissing;
    const std::uint64_t count = read(wrappers + 24);
    if (count > PATCH_TABLE_LIMIT) return PatchGuardState::TableTooLong;
    for (const auto& slot : patch_slots) {
        if (!slot.is_number_integer()) throw MemoryValueError("현재 getter 패치 슬롯 선언을 읽지 못했습니다.");
        const auto index = slot.get<std::uint64_t>();
        if (index < count && read(wrappers + 32 + 8 * index) != 0) return PatchGuardState::PatchPresent;
    }
    return PatchGuardState::Clean;
}

}  // namespace

void check_patch_guard(Reader& reader, std::uint64_t base, const nlohmann::json& guard) {
    const char* unverified = "현재 캐릭터 getter의 패치 상태를 확인하지 못했습니다.";
    std::uint64_t wrapper = 0;
    try {
        const nlohmann::json& slot = member(guard, "wrapper_slot_rva");
        if (!slot.is_number_integer()) throw MemoryValueError(unverified);
        wrapper = reader.u64(base + slot.get<std::uint64_t>());
        if (!is_patch_wrapper(reader, wrapper)) throw MemoryValueError(unverified);
    } catch (const MemoryOsError&) {
        throw MemoryValueError(unverified);
    } catch (const MemoryValueError&) {
        throw MemoryValueError(unverified);
    }
    if (patch_table_state(reader, wrapper, member(guard, "patch_slots"), {}) != PatchGuardState::Clean) {
        throw MemoryValueError("현재 캐릭터 getter가 변경되어 내부 읽기를 확정할 수 없습니다.");
    }
}

PatchGuardState patch_guard_state(Reader& reader, std::uint64_t base, std::uint64_t wrapper_slot_rva, const nlohmann::json& patch_slots,
                                  const WordReader& word) {
    const std::uint64_t wrapper = word ? word(base + wrapper_slot_rva) : reader.u64(base + wrapper_slot_rva);
    if (!is_patch_wrapper(reader, wrapper)) return PatchGuardState::WrapperChanged;
    return patch_table_state(reader, wrapper, patch_slots, word);
}

CharacterContext active_context(Reader& reader, std::uint64_t base, const nlohmann::json& plan) {
    const nlohmann::json& context = member(plan, "context");
    const nlohmann::json& guard = member(context, "patch_guard");
    if (guard.is_object()) check_patch_guard(reader, base, guard);
    std::map<std::string, std::pair<std::uint64_t, std::map<std::string, std::int32_t>>> classes;
    for (const auto& entry : member(context, "classes")) {
        const std::uint64_t klass = detail::class_of(reader, base, entry);
        const nlohmann::json& named = member(entry, "name");  // a text: class_of found the class by it
        classes[named.is_string() ? named.get<std::string>() : std::string()] = {klass, detail::fields(reader, klass, entry)};
    }
    auto resolved = [&](const char* name) -> const std::pair<std::uint64_t, std::map<std::string, std::int32_t>>& {
        const auto it = classes.find(name);
        if (it == classes.end()) throw MemoryFieldMissing(name);
        return it->second;
    };
    const auto& singleton_class = resolved("IntegrationSingleton");
    const auto& system_class = resolved("SystemContainers");
    const auto& entity_class = resolved("SingularEntity");

    CharacterContext out;
    const std::uint64_t statics = reader.u64(singleton_class.first + 184);
    const std::uint64_t singleton = reader.u64(statics + offset_of(singleton_class.second, "instance"));
    if (reader.u64(singleton) != singleton_class.first) throw MemoryRuntimeError("현재 게임의 조작 문맥이 준비되지 않았습니다.");
    const std::uint64_t system =
        reader.u64(singleton + offset_of(singleton_class.second, "<PresentationContracts>k__BackingField"));
    if (reader.u64(system) != system_class.first) throw MemoryRuntimeError("현재 게임 시스템 문맥을 확인하지 못했습니다.");
    const std::uint64_t entity = reader.u64(system + offset_of(system_class.second, "SingularEntity"));
    if (reader.u64(entity) != entity_class.first) throw MemoryRuntimeError("현재 캐릭터로 접속한 뒤 확인해 주세요.");
    out.identity_pointer = reader.u64(entity + offset_of(entity_class.second, "IControlObjectIdentityComponent"));
    out.quest_pointer = reader.u64(entity + offset_of(entity_class.second, "IQuestComponent"));
    out.chain = {statics, singleton, system, entity, out.identity_pointer, out.quest_pointer};
    return out;
}

}  // namespace mini_torvek
