#include "mini_torvek/memory/character_memory.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/character_ids.hpp"

namespace mini_torvek {

namespace {

std::uint64_t offset_in(const ClassLayout& shape, const char* name) {
    const FieldLayout* f = shape.field(name);
    if (f == nullptr) throw MemoryFieldMissing(name);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(f->offset));
}

}  // namespace

const nlohmann::json* layout_entry(const nlohmann::json& plan, const std::string& name) {
    const auto classes = plan.find("classes");
    if (classes == plan.end() || !classes->is_array()) return nullptr;
    for (const auto& entry : *classes) {
        if (entry.is_object() && entry.value("name", std::string()) == name) return &entry;
    }
    return nullptr;
}

nlohmann::json detail::identity_value(Reader& reader, std::uint64_t pointer, std::uint64_t klass,
                                             const ClassLayout& shape) {
    const std::uint64_t id_at = pointer + offset_in(shape, "characterId");
    const std::uint64_t name_at = pointer + offset_in(shape, "name");
    const std::uint64_t realm_at = pointer + offset_in(shape, "realmId");
    if (reader.u64(pointer) != klass) throw MemoryValueError("현재 캐릭터 정보 객체가 변경되었습니다.");
    const std::uint64_t id = reader.u64(id_at);
    const std::uint64_t name_pointer = reader.u64(name_at);
    const std::optional<std::string> name = reader.string(name_pointer);
    const std::uint32_t realm = reader.u32(realm_at);
    bool readable = id != 0 && name.has_value();
    if (readable) {
        const std::size_t length = base::utf8_length(*name);
        readable = length >= 1 && length <= 48;
        for (unsigned char c : *name) {
            if (c < 0x20) readable = false;
        }
    }
    if (!readable) throw MemoryValueError("현재 조작 캐릭터의 ID/이름이 아직 준비되지 않았습니다.");
    if (reader.u64(pointer) != klass || reader.u64(id_at) != id || reader.u64(name_at) != name_pointer) {
        throw MemoryValueError("확인 중 캐릭터 정보가 변경되었습니다.");
    }
    nlohmann::json out = nlohmann::json::object();
    out["character_id"] = decimal_id(id);
    out["name"] = *name;
    out["realm_id"] = realm;
    out["source"] = "client_memory";
    out["character_id_encoding"] = "uint64_decimal";
    return out;
}

nlohmann::json CharacterMemoryReader::read(std::uint32_t pid, const nlohmann::json* expected_id, std::stop_token stop,
                                           const ReadProgress& progress) const {
    std::optional<std::string> expected;
    if (expected_id != nullptr && !expected_id->is_null()) expected = decimal_id(*expected_id);
    base::Clock& clock = sources_.time();
    const auto started = clock.monotonic_now();
    Reader reader(pid, std::move(stop), ReaderVariant::Extended, sources_.api);
    const auto [base, assembly] = reader.module_base();
    const nlohmann::json plan = load_layout(sources_, CHARACTER_LAYOUT_FILE);
    if (file_sha256(assembly) != plan.value("game_assembly_sha256", std::string()) ||
        file_sha256(metadata_path_for(reader.image())) != plan.value("metadata_sha256", std::string())) {
        throw MemoryRuntimeError("현재 클라이언트 버전의 캐릭터 읽기 규칙이 없습니다.");
    }
    const nlohmann::json* entry = layout_entry(plan, "ControlObjectIdentityComponent");
    std::uint64_t klass = 0;
    if (entry != nullptr) {
        try {
            klass = detail::class_of(reader, base, *entry);
        } catch (const QuestReadCancelled&) {
            throw;
        } catch (const MemoryRuntimeError&) {
        }
    }
    if (klass == 0) throw MemoryRuntimeError("현재 조작 캐릭터 클래스가 준비되지 않았습니다.");
    const std::vector<std::string> names = entry->at("fields").get<std::vector<std::string>>();
    const ClassLayout shape = reader.layout(klass, &names);
    if (progress) progress("현재 조작 캐릭터의 내부 참조를 읽는 중입니다. 전체 메모리 탐색은 하지 않습니다.");
    const CharacterContext first_context = active_context(reader, base, plan);
    const nlohmann::json first = detail::identity_value(reader, first_context.identity_pointer, klass, shape);
    const CharacterContext second_context = active_context(reader, base, plan);
    const nlohmann::json second = detail::identity_value(reader, second_context.identity_pointer, klass, shape);
    if (!(first_context == second_context) || first != second) {
        throw MemoryRuntimeError("확인 중 조작 캐릭터가 변경되었습니다. 다시 확인해 주세요.");
    }
    const double seconds = std::chrono::duration<double>(clock.monotonic_now() - started).count();
    nlohmann::json out = nlohmann::json::object();
    out["identity"] = first;
    out["pid"] = pid;
    out["process_started_at"] = reader.started_at_text();
    out["captured_at"] = base::iso_utc(clock.utc_now());
    out["seconds"] = std::round(seconds * 10000.0) / 10000.0;
    out["cached_instance"] = false;
    out["current_context_verified"] = true;
    out["authority"] = "current_client_context";
    out["expected_identity_matched"] =
        expected ? nlohmann::json(*expected == first.at("character_id").get<std::string>()) : nlohmann::json(nullptr);
    out["client_sha256"] = plan.value("game_assembly_sha256", std::string());
    out["memory_writes"] = 0;
    out["game_inputs"] = 0;
    out["client_functions_called"] = 0;
    return out;
}

}  // namespace mini_torvek
