#include "mini_torvek/memory/quest_memory.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/character_ids.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint64_t FIRST_ADDRESS = 0x10000;
constexpr std::uint64_t ADDRESS_END = 0x800000000000ull;
constexpr std::uint64_t LIST_LIMIT = 1024;

const std::vector<std::string> STATIC_FIELDS = {
    "<UniqueName>k__BackingField",       "<Description>k__BackingField", "<IsDroppable>k__BackingField",
    "<IsAcceptAutomatically>k__BackingField", "<IsRepeatedlyExecutable>k__BackingField", "<IsHidden>k__BackingField",
    "<DisplayTitle>k__BackingField",     "<IsAccountShared>k__BackingField"};
const std::vector<std::string> STATE_FIELDS = {
    "<AcceptTime>k__BackingField",        "<StepStartTime>k__BackingField", "<CurrentStackCount>k__BackingField",
    "<BlockDescriptParam>k__BackingField", "<BlockingQuestStepId>k__BackingField",
    "<CanAcceptableQuestDialogueTrigger>k__BackingField", "characterId", "<StepIndex>k__BackingField",
    "<IsRewarded>k__BackingField",        "<BlockReason>k__BackingField", "<BlockingQuestStaticDataId>k__BackingField"};
const std::vector<std::string> COMPLETED_FIELDS = {"acceptTime",    "clearCount",     "characterId",      "rewardedTime",
                                                   "rewardedCount", "nextRepeatTime", "questStaticDataId"};
const std::set<std::string> BASE_FIELDS = {"<IsAccountShared>k__BackingField", "isRestrictedByCharacterRequirement"};

std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

std::uint64_t at(const ClassLayout& shape, const std::string& name) {
    const FieldLayout* f = shape.field(name);
    if (f == nullptr) throw MemoryFieldMissing(name);
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(f->offset));
}

const FieldLayout* stripped_field(const ClassLayout& shape, const std::string& name) {
    for (const auto& f : shape.fields) {
        if (strip_underscores(f.name) == name) return &f;
    }
    return nullptr;
}

const QuestClass* find_class(const QuestClasses& classes, const std::string& name) {
    const auto it = classes.find(name);
    return it == classes.end() ? nullptr : &it->second;
}

const QuestClass& need_class(const QuestClasses& classes, const std::string& name) {
    const QuestClass* c = find_class(classes, name);
    if (c == nullptr) throw MemoryFieldMissing(name);
    return *c;
}

std::string pair_text(const std::pair<std::string, std::string>& p) { return "(" + p.first + ", " + p.second + ")"; }

std::uint64_t json_u64(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return 0;
}

// Words of a chunk that equal a needle, at addresses that are multiples of 8.
// Blocks of eight words are tested together first: almost none holds a
// needle, and the test of a whole block compiles to vector compares.
void find_aligned(const char* data, std::size_t size, std::uint64_t address, const std::vector<std::uint64_t>& needles,
                  std::vector<std::vector<std::uint64_t>>& hits) {
    if (needles.empty()) return;
    std::uint64_t n[3];
    for (std::size_t k = 0; k < 3; ++k) n[k] = needles[std::min(k, needles.size() - 1)];
    auto word_at = [&](std::size_t i) {
        std::uint64_t w;
        std::memcpy(&w, data + i, 8);
        return w;
    };
    auto exact = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i + 8 <= to; i += 8) {
            const std::uint64_t w = word_at(i);
            for (std::size_t k = 0; k < needles.size(); ++k) {
                if (w == needles[k]) hits[k].push_back(address + i);
            }
        }
    };
    const std::size_t skip = static_cast<std::size_t>((8 - (address % 8)) % 8);
    std::size_t i = skip;
#if defined(__SSE2__) || defined(_M_X64)
    // A block of eight words is looked at word by word only when some word
    // of it has both halves equal to the halves of a needle, each half
    // possibly in another word: a cheap filter that never misses a hit.
    const __m128i m[3] = {_mm_set1_epi64x(static_cast<long long>(n[0])), _mm_set1_epi64x(static_cast<long long>(n[1])),
                          _mm_set1_epi64x(static_cast<long long>(n[2]))};
    for (; i + 64 <= size; i += 64) {
        __m128i halves = _mm_setzero_si128();
        for (int b = 0; b < 4; ++b) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16 * b));
            halves = _mm_or_si128(halves, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi32(v, m[0]), _mm_cmpeq_epi32(v, m[1])),
                                                       _mm_cmpeq_epi32(v, m[2])));
        }
        const __m128i both = _mm_and_si128(halves, _mm_shuffle_epi32(halves, _MM_SHUFFLE(2, 3, 0, 1)));
        if (_mm_movemask_epi8(both) != 0) exact(i, i + 64);
    }
#else
    for (; i + 64 <= size; i += 64) {
        std::uint64_t w[8];
        std::memcpy(w, data + i, 64);
        std::uint64_t any = 0;
        for (int k = 0; k < 8; ++k) any |= static_cast<std::uint64_t>((w[k] == n[0]) | (w[k] == n[1]) | (w[k] == n[2]));
        if (any != 0) exact(i, i + 64);
    }
#endif
    exact(i, size);
}

}  // namespace

// The scalar kinds both field readers share: Boolean (0 or 1, else
// `bad_boolean`), signed and unsigned 32-bit integers and strings. Nothing
// for the other codes.
std::optional<json> QuestReader::common_scalar(std::uint8_t code, std::uint64_t a, const char* bad_boolean) {
    switch (code) {
        case TYPE_BOOLEAN: {
            const auto b = u8(a);
            if (b > 1) throw MemoryValueError(bad_boolean);
            return json(b == 1);
        }
        case TYPE_I4: return json(i32(a));
        case TYPE_U4: return json(u32(a));
        case TYPE_STRING: {
            const auto text = string(u64(a));
            return text ? json(*text) : json(nullptr);
        }
        default: return std::nullopt;
    }
}

json QuestRoot::to_json() const {
    json out = {{"type", type}, {"address", hex_address(address)}, {"active", active.to_json()}, {"completed", completed.to_json()}};
    if (character_id) out["character_id"] = *character_id;
    return out;
}

json QuestStatusRule::to_json() const {
    return {{"verified", true},
            {"waiting", waiting},
            {"completed", completed},
            {"invalid_block", invalid_block},
            {"source", "file-derived GetCurrentStatus, runtime metadata/constants verified; no method calls"}};
}

void QuestReader::heap_regions(const std::function<void(const HeapRegion&)>& visit) {
    std::uint64_t cursor = FIRST_ADDRESS;
    while (cursor < ADDRESS_END) {
        check_cancel("퀘스트 읽기를 취소했습니다.");
        const auto q = api().virtual_query_ex(handle(), cursor);
        if (!q.info) return;
        const auto& info = *q.info;
        if (info.RegionSize == 0 || info.BaseAddress + info.RegionSize <= cursor) {
            throw MemoryRuntimeError("Invalid memory-region progression.");
        }
        if (info.State == platform::MEM_COMMIT && info.Type == platform::MEM_PRIVATE &&
            (info.Protect == platform::PAGE_READWRITE || info.Protect == platform::PAGE_WRITECOPY)) {
            visit({info.BaseAddress, info.RegionSize});
        }
        cursor = info.BaseAddress + info.RegionSize;
    }
}

std::vector<QuestReader::NeedleHit> QuestReader::scan_heap(const std::vector<std::uint64_t>& needles, base::Clock& clock,
                                                           base::MonoTime started, std::uint64_t& scanned) {
    std::vector<NeedleHit> hits;
    std::string chunk(QUEST_SCAN_CHUNK, '\0');
    std::vector<std::vector<std::uint64_t>> found(needles.size());
    scanned = 0;
    heap_regions([&](const HeapRegion& region) {
        for (std::uint64_t offset = 0; offset < region.size; offset += QUEST_SCAN_CHUNK) {
            const std::size_t size = static_cast<std::size_t>(std::min(QUEST_SCAN_CHUNK, region.size - offset));
            try {
                read_into(region.base + offset, chunk.data(), size);
            } catch (const MemoryOsError&) {
                continue;
            }
            scanned += size;
            for (auto& f : found) f.clear();
            find_aligned(chunk.data(), size, region.base + offset, needles, found);
            for (std::size_t n = 0; n < needles.size(); ++n) {
                for (const auto address : found[n]) hits.push_back({address, n});
            }
            const double elapsed = std::chrono::duration<double>(clock.monotonic_now() - started).count();
            if (scanned > QUEST_SCAN_BYTES || elapsed > QUEST_SCAN_SECONDS) {
                throw MemoryRuntimeError("Bounded quest-object scan incomplete; no complete list claimed.");
            }
        }
    });
    return hits;
}

json QuestReader::scalar_fields(std::uint64_t pointer, const ClassLayout& shape, const std::set<std::string>& allowed) {
    json out = json::object();
    for (const auto& f : shape.fields) {
        if (!allowed.contains(f.name) || f.offset < 16) continue;
        const std::uint64_t a = pointer + static_cast<std::uint64_t>(f.offset);
        if (auto v = common_scalar(f.type_code, a, "Quest boolean invalid.")) {
            out[f.name] = std::move(*v);
        } else if (f.type_code == TYPE_I8 || f.type_code == TYPE_U8 || f.type_code == TYPE_VALUETYPE) {
            if (f.name == "<BlockReason>k__BackingField") out[f.name] = i32(a);
            else out[f.name] = u64(a);
        }
    }
    return out;
}

std::vector<std::uint64_t> QuestReader::quest_list(std::uint64_t pointer) {
    if (pointer == 0) return {};
    const std::uint64_t klass = u64(pointer);
    const auto [name, ns] = class_name(klass);
    auto elements = [&](std::uint64_t array, std::uint64_t count) {
        std::vector<std::uint64_t> out;
        for (std::uint64_t i = 0; i < count; ++i) out.push_back(u64(array + 32 + 8 * i));
        return out;
    };
    auto checked_array = [&](std::uint64_t array, std::int32_t size, const char* message) {
        if (size == 0) return std::vector<std::uint64_t>{};
        const std::uint64_t array_class = u64(array);
        const auto array_name = class_name(array_class).first;
        const ClassLayout& array_layout = layout(array_class);
        if (array_name != "QuestObjective[]" || array_layout.element_size != 8 || u64(array + 24) < static_cast<std::uint64_t>(size)) {
            throw MemoryValueError(message);
        }
        return elements(array, static_cast<std::uint64_t>(size));
    };
    if (name == "QuestObjective[]") {
        const std::uint64_t length = u64(pointer + 24);
        if (length > LIST_LIMIT || layout(klass).element_size != 8) throw MemoryValueError("Direct quest objective array bounds invalid.");
        return elements(pointer, length);
    }
    if (name == "List`1" && ns == "System.Collections.Generic") {
        const ClassLayout& shape = layout(klass);
        const FieldLayout* items = stripped_field(shape, "items");
        const FieldLayout* size_field = stripped_field(shape, "size");
        if (items == nullptr || size_field == nullptr) throw MemoryValueError("Quest objective generic list fields not verified.");
        const std::int32_t size = i32(pointer + static_cast<std::uint64_t>(size_field->offset));
        if (size < 0 || size > static_cast<std::int32_t>(LIST_LIMIT)) throw MemoryValueError("Quest objective generic list size invalid.");
        if (size == 0) return {};
        return checked_array(u64(pointer + static_cast<std::uint64_t>(items->offset)), size, "Generic quest objective array not verified.");
    }
    if (ns == "Silvervine.ManualMemory" && (name.starts_with("MMList") || name.starts_with("MMReadOnlyList"))) {
        const ClassLayout* shape = &layout(klass);
        if (shape->fields.empty()) shape = &layout(shape->parent_class);
        const FieldLayout* size_field = shape->field("size");
        const FieldLayout* array_field = shape->field("array");
        if (size_field == nullptr || array_field == nullptr || shape->field("version") == nullptr) {
            throw MemoryValueError("Quest list fields not verified.");
        }
        const std::int32_t size = i32(pointer + static_cast<std::uint64_t>(size_field->offset));
        if (size < 0 || size > static_cast<std::int32_t>(LIST_LIMIT)) throw MemoryValueError("Quest objective list size invalid.");
        if (size == 0) return {};
        return checked_array(u64(pointer + static_cast<std::uint64_t>(array_field->offset)), size, "Quest objective array layout not verified.");
    }
    throw MemoryValueError("Quest objective container unsupported: " + ns + "." + name);
}

json QuestReader::decode_objectives(std::uint64_t quest_pointer, std::uint64_t field_pointer, const QuestClass& objective,
                                    const json* catalog_objectives) {
    const ClassLayout& shape = objective.layout;
    json out = json::array();
    for (const std::uint64_t p : quest_list(field_pointer)) {
        if (u64(p) != objective.klass) throw MemoryValueError("Quest objective object class differs from metadata.");
        if (u64(p + at(shape, "<OwnerActiveQuest>k__BackingField")) != quest_pointer) {
            throw MemoryValueError("Quest objective belongs to another quest.");
        }
        const std::int32_t index = i32(p + at(shape, "<Index>k__BackingField"));
        const FieldLayout* count_field = shape.field("<Count>k__BackingField");
        if (count_field == nullptr) throw MemoryFieldMissing("<Count>k__BackingField");
        const std::uint64_t count_at = p + static_cast<std::uint64_t>(count_field->offset);
        const json count = count_field->type_code == TYPE_I4 ? json(i32(count_at)) : json(i64(count_at));
        const FieldLayout* goal_field = shape.field("goal");
        if (goal_field == nullptr) throw MemoryFieldMissing("goal");
        const std::uint64_t goal_at = p + static_cast<std::uint64_t>(goal_field->offset);
        json goal = nullptr;
        if (goal_field->type_code == TYPE_I4) goal = i32(goal_at);
        else if (goal_field->type_code == TYPE_I8) goal = i64(goal_at);
        else if (goal_field->type_code == TYPE_GENERICINST && u8(goal_at) == 1) goal = i32(goal_at + 4);
        json entry = {{"index", index}, {"count", count}, {"goal_cached", goal}, {"goal_memory_raw", goal},
                      {"description_static", nullptr}, {"goal_static", nullptr}, {"kind_static", nullptr}};
        if (catalog_objectives != nullptr && catalog_objectives->is_array() && index >= 0 &&
            static_cast<std::size_t>(index) < catalog_objectives->size()) {
            const json& o = (*catalog_objectives)[static_cast<std::size_t>(index)];
            entry["description_static"] = o.value("text", json(nullptr));
            entry["goal_static"] = o.value("goal", json(nullptr));
            entry["kind_static"] = o.value("kind", json(nullptr));
        }
        out.push_back(std::move(entry));
    }
    return out;
}

json QuestReader::decode_wait_fields(std::uint64_t pointer) {
    if (pointer == 0) return json::array();
    const std::uint64_t klass = u64(pointer);
    const auto [name, ns] = class_name(klass);
    std::int64_t count = 0;
    std::uint64_t array = 0;
    if (name == "List`1" && ns == "System.Collections.Generic") {
        const ClassLayout& shape = layout(klass);
        const FieldLayout* size_field = stripped_field(shape, "size");
        const FieldLayout* items = stripped_field(shape, "items");
        if (size_field == nullptr || items == nullptr) throw MemoryValueError("Wait requirement list layout incomplete.");
        count = i32(pointer + static_cast<std::uint64_t>(size_field->offset));
        array = u64(pointer + static_cast<std::uint64_t>(items->offset));
    } else if (name.ends_with("[]")) {
        count = static_cast<std::int64_t>(std::min<std::uint64_t>(u64(pointer + 24), 1u << 30));
        array = pointer;
    } else {
        throw MemoryValueError("Wait requirement container not decoded: " + name);
    }
    if (count < 0 || count > static_cast<std::int64_t>(LIST_LIMIT)) throw MemoryValueError("Wait requirement count out of bounds.");
    json out = json::array();
    if (count == 0) return out;
    const std::uint64_t array_class = u64(array);
    const std::string array_name = class_name(array_class).first;
    if (!array_name.ends_with("[]") || u64(array + 24) < static_cast<std::uint64_t>(count) || layout(array_class).element_size != 8) {
        throw MemoryValueError("Wait requirement reference array not verified: " + array_name);
    }
    for (std::int64_t i = 0; i < count; ++i) {
        const std::uint64_t element = u64(array + 32 + 8 * static_cast<std::uint64_t>(i));
        const std::uint64_t element_class = u64(element);
        const auto [en, ens] = class_name(element_class);
        if (en.find("Requirement") == std::string::npos || !(ens.starts_with("MM.Client.") || ens.starts_with("Shared."))) {
            throw MemoryValueError("Wait array element is not an in-scope requirement: " + ens + "." + en);
        }
        const ClassLayout& shape = layout(element_class);
        json fields = json::object();
        for (const auto& f : shape.fields) {
            if (f.offset < 16) continue;
            const std::uint64_t a = element + static_cast<std::uint64_t>(f.offset);
            if (auto v = common_scalar(f.type_code, a, "Wait condition bool invalid.")) {
                fields[f.name] = std::move(*v);
            } else if (f.type_code == TYPE_I8) {
                fields[f.name] = i64(a);
            } else if (f.type_code == TYPE_U8) {
                fields[f.name] = u64(a);
            } else if (f.type_code == TYPE_VALUETYPE) {
                std::int64_t next = shape.instance_size;
                for (const auto& g : shape.fields) {
                    if (g.offset > f.offset && g.offset < next) next = g.offset;
                }
                const std::int64_t extent = next - f.offset;
                if (extent == 4) fields[f.name] = {{"raw_value_type_bits", u32(a)}, {"bytes", 4}};
                if (extent == 8) fields[f.name] = {{"raw_value_type_bits", u64(a)}, {"bytes", 8}};
            }
        }
        out.push_back({{"index", i}, {"type", ens + "." + en}, {"scalar_fields", fields},
                       {"interpretation", "raw requirement fields; checker not invoked"}});
    }
    return out;
}

namespace {

// What the decoding of one quest list reads with: the reader, the verified
// classes, the catalog and the rules for status and step.
struct QuestDecode {
    QuestReader& reader;
    const QuestClasses& classes;
    const std::map<std::uint64_t, json>& catalog;
    const std::optional<QuestStatusRule>& status;
    const std::map<std::uint64_t, bool>& visibility;
    QuestReader::CatalogStep step_binding;
    std::uint64_t owner_id;
    const QuestClass& static_class;
    const QuestClass& objective;

    const json* quest(std::uint64_t id) const {
        const auto found = catalog.find(id);
        return found == catalog.end() ? nullptr : &found->second;
    }
};

// The (version, count) pair of a dictionary, as it is now.
std::pair<std::int32_t, std::int32_t> dictionary_pair(QuestReader& reader, const DictionaryDescriptor& d) {
    return std::make_pair(reader.i32(d.pointer + static_cast<std::uint64_t>(d.version_offset)),
                          reader.i32(d.pointer + static_cast<std::uint64_t>(d.count_offset)));
}

// The keys and objects of one verified dense dictionary, each key once.
std::pair<std::vector<std::uint64_t>, std::vector<std::uint64_t>> dictionary_entries(QuestReader& reader,
                                                                                     const DictionaryDescriptor& d) {
    const auto count = static_cast<std::uint64_t>(d.count);
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> objects;
    if (count > 0) {
        const std::string key_bytes = reader.read(d.keys.pointer + 32, 8 * count);
        const std::string value_bytes = reader.read(d.values.pointer + 32, 8 * count);
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t k;
            std::uint64_t v;
            std::memcpy(&k, key_bytes.data() + 8 * i, 8);
            std::memcpy(&v, value_bytes.data() + 8 * i, 8);
            keys.push_back(k);
            objects.push_back(v);
        }
    }
    if (std::set<std::uint64_t>(keys.begin(), keys.end()).size() != keys.size()) {
        throw MemoryValueError("Duplicate quest IDs in the current dictionary.");
    }
    return {std::move(keys), std::move(objects)};
}

// Whose the quest object is: the current character's, unassigned, or an
// account-shared active quest of another; any other owner refuses the list.
std::string quest_ownership(const QuestDecode& q, std::uint64_t obj, const ClassLayout& shape, bool active,
                            const char* role, std::uint64_t i) {
    QuestReader& r = q.reader;
    const std::uint64_t object_owner = r.u64(obj + at(shape, "characterId"));
    if (object_owner == 0) return "current_character_dictionary_with_unassigned_object_owner";
    if (object_owner == q.owner_id) return "current_character";
    bool shared = false;
    if (active) {
        const std::uint64_t data = r.u64(obj + at(shape, "<QuestStaticData>k__BackingField"));
        shared = r.u64(data) == q.static_class.klass &&
                 r.u8(data + at(q.static_class.layout, "<IsAccountShared>k__BackingField")) == 1;
    }
    if (!shared) {
        throw MemoryValueError(std::string("Quest character mismatch at ") + role + ":" + std::to_string(i) +
                               ": object=" + std::to_string(object_owner) + ", root=" + std::to_string(q.owner_id));
    }
    return "account_shared_in_current_character_dictionary";
}

// A completed quest: its fields and its catalog names.
json completed_item(const QuestDecode& q, std::uint64_t obj, const ClassLayout& shape, std::uint64_t key) {
    json item = q.reader.scalar_fields(obj, shape, as_set(COMPLETED_FIELDS));
    if (json_u64(item.value("questStaticDataId", json(nullptr))) != key || !item.contains("questStaticDataId")) {
        throw MemoryValueError("Completed quest key does not match its object.");
    }
    const json* quest = q.quest(key);
    item["quest_id"] = key;
    item["title"] = quest ? quest->value("title", json(nullptr)) : json(nullptr);
    item["name"] = quest ? quest->value("name", json(nullptr)) : json(nullptr);
    item["type"] = quest ? quest->value("type", json(nullptr)) : json(nullptr);
    if (const auto v = q.visibility.find(key); v != q.visibility.end()) item["hidden"] = v->second;
    return item;
}

// The active quest base among the first five ancestors.
ClassLayout active_quest_base(QuestReader& reader, const ClassLayout& shape) {
    std::uint64_t parent = shape.parent_class;
    for (int level = 0; level < 5 && parent != 0; ++level) {
        const ClassLayout& up = reader.layout(parent);
        if (up.name == "ActiveQuestBase`2" && up.namespace_ == "Shared.GameLogic.Quests") return up;
        parent = up.parent_class;
    }
    throw MemoryValueError("Active quest base not verified.");
}

// The objectives and the wait requirements of an active quest; a read
// that fails leaves its list empty with the error beside it.
void active_requirements(const QuestDecode& q, json& item, std::uint64_t obj, const ClassLayout& shape, const json* step) {
    QuestReader& r = q.reader;
    const json* step_objectives = step != nullptr && step->contains("objectives") ? &step->at("objectives") : nullptr;
    item["objectives"] = json::array();
    try {
        item["objectives"] = r.decode_objectives(obj, r.u64(obj + at(shape, "<Objectives>k__BackingField")), q.objective, step_objectives);
    } catch (const MemoryOsError& e) {
        item["objectives_read_error"] = e.what();
    } catch (const MemoryValueError& e) {
        item["objectives_read_error"] = e.what();
    } catch (const MemoryFieldMissing& e) {
        item["objectives_read_error"] = e.what();
    }
    item["wait_requirements"] = json::array();
    const std::uint64_t waits = r.u64(obj + at(shape, "<WaitRequirements>k__BackingField"));
    std::optional<std::string> wait_error;
    auto attempt = [&](const std::function<json()>& decode) {
        try {
            item["wait_requirements"] = decode();
            wait_error.reset();
            return true;
        } catch (const MemoryOsError& e) {
            wait_error = e.what();
        } catch (const MemoryValueError& e) {
            wait_error = e.what();
        } catch (const MemoryFieldMissing& e) {
            wait_error = e.what();
        }
        item["wait_requirements"] = json::array();
        return false;
    };
    if (!attempt([&] { return r.decode_objectives(obj, waits, q.objective, nullptr); })) {
        attempt([&] { return r.decode_wait_fields(waits); });
    }
    if (wait_error) item["wait_requirements_read_error"] = *wait_error;
}

// An active quest: its static and state fields, its catalog names and step,
// its base state, requirements and status.
json active_item(const QuestDecode& q, std::uint64_t obj, const ClassLayout& shape, std::uint64_t key, std::string ownership) {
    QuestReader& r = q.reader;
    if (r.u64(obj + at(shape, "<InstanceId>k__BackingField")) != key) {
        throw MemoryValueError("Active quest instance key does not match its object.");
    }
    const std::uint64_t data = r.u64(obj + at(shape, "<QuestStaticData>k__BackingField"));
    if (r.u64(data) != q.static_class.klass) throw MemoryValueError("Active quest static object class mismatch.");
    const json id_field = r.scalar_fields(data, q.static_class.layout, {"<Id>k__BackingField"});
    const std::uint64_t quest_id = json_u64(id_field.value("<Id>k__BackingField", json(nullptr)));
    const json statics = r.scalar_fields(data, q.static_class.layout, as_set(STATIC_FIELDS));
    const json state = r.scalar_fields(obj, shape, as_set(STATE_FIELDS));
    const json* quest = q.quest(quest_id);
    const json step_index = state.value("<StepIndex>k__BackingField", json(nullptr));
    const json* step = nullptr;
    if (q.step_binding == QuestReader::CatalogStep::ByIndex && quest != nullptr && step_index.is_number_integer() && quest->contains("steps") && quest->at("steps").is_array()) {
        const auto si = step_index.get<std::int64_t>();
        if (si >= 0 && static_cast<std::size_t>(si) < quest->at("steps").size()) step = &quest->at("steps")[static_cast<std::size_t>(si)];
    }
    json item = json::object();
    item["quest_id"] = quest_id;
    item["instance_id"] = key;
    item["name"] = quest ? quest->value("name", json(nullptr)) : json(nullptr);
    const json display = statics.value("<DisplayTitle>k__BackingField", json(nullptr));
    item["title"] = display.is_string() ? display : (quest ? quest->value("title", json(nullptr)) : json(nullptr));
    item["type"] = quest ? quest->value("type", json(nullptr)) : json(nullptr);
    item["step_index"] = step_index;
    item["step_title"] = step ? step->value("title", json(nullptr)) : json(nullptr);
    item["static"] = statics;
    item["state_fields"] = state;
    item["ownership"] = std::move(ownership);
    item["base_state_fields"] = r.scalar_fields(obj, active_quest_base(r, shape), BASE_FIELDS);
    active_requirements(q, item, obj, shape, step);
    item["status"] = classify_status(item, q.status);
    return item;
}

// One role's list ("active" or "completed"), read while the dictionary's
// version and count hold.
json role_items(const QuestDecode& q, const char* role, const DictionaryDescriptor& d,
                std::vector<std::pair<std::int32_t, std::int32_t>>& before) {
    QuestReader& r = q.reader;
    const bool active = std::string(role) == "active";
    const QuestClass& role_class = need_class(q.classes, active ? "ActiveQuest" : "CompletedQuest");
    if (!d.manual_dense) throw MemoryValueError("Only the verified game dictionary can be decoded.");
    if (d.values.name != role_class.layout.name + "[]" || d.keys.stride != 8u || d.values.stride != 8u) {
        throw MemoryValueError("Quest ID/value array types not verified.");
    }
    const auto first_pair = dictionary_pair(r, d);
    before.push_back(first_pair);
    const auto count = static_cast<std::uint64_t>(d.count);
    const auto [keys, objects] = dictionary_entries(r, d);
    json items = json::array();
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t key = keys[i];
        const std::uint64_t obj = objects[i];
        const std::uint64_t obj_class = r.u64(obj);
        if (obj_class != role_class.klass) {
            throw MemoryValueError(std::string("Quest object class mismatch at ") + role + ":" + std::to_string(i) + ":" +
                                   pair_text(r.class_name(obj_class)));
        }
        const ClassLayout& shape = role_class.layout;
        std::string ownership = quest_ownership(q, obj, shape, active, role, i);
        items.push_back(active ? active_item(q, obj, shape, key, std::move(ownership)) : completed_item(q, obj, shape, key));
    }
    if (dictionary_pair(r, d) != first_pair) {
        throw MemoryValueError("Quest collection changed during the snapshot; no complete list asserted.");
    }
    return items;
}

}  // namespace

json QuestReader::decode_quests(const QuestRoot& root, const QuestClasses& classes,
                                const std::map<std::uint64_t, json>& catalog, const std::optional<QuestStatusRule>& status,
                                const std::map<std::uint64_t, bool>& visibility, CatalogStep step_binding) {
    if (!root.character_id || *root.character_id == 0) throw MemoryValueError("Current quest root has no positive character ID.");
    const QuestDecode q{*this,
                        classes,
                        catalog,
                        status,
                        visibility,
                        step_binding,
                        *root.character_id,
                        need_class(classes, "QuestStaticData"),
                        need_class(classes, "QuestObjective")};
    json snapshot = json::object();
    snapshot["character_id"] = q.owner_id;
    std::vector<std::pair<std::int32_t, std::int32_t>> before;
    const std::pair<const char*, const DictionaryDescriptor*> roles[] = {{"active", &root.active}, {"completed", &root.completed}};
    for (const auto& [role, dict] : roles) snapshot[role] = role_items(q, role, *dict, before);
    if (dictionary_pair(*this, root.active) != before[0] || dictionary_pair(*this, root.completed) != before[1]) {
        throw MemoryValueError("Quest snapshot no longer consistent.");
    }
    snapshot["complete_collection_snapshot"] = true;
    return snapshot;
}

std::optional<QuestStatusRule> QuestReader::status_layout(std::uint64_t base, const QuestClasses& classes, const json& plan) {
    const auto rules_it = plan.find("status_rules");
    if (rules_it == plan.end() || !rules_it->is_object()) return std::nullopt;
    const json& rules = *rules_it;
    try {
        const QuestClass& active = need_class(classes, "ActiveQuest");
        std::uint64_t base_class = 0;
        std::uint64_t parent = active.layout.parent_class;
        for (int level = 0; level < 5 && parent != 0 && base_class == 0; ++level) {
            const ClassLayout& up = layout(parent);
            if (up.name == "ActiveQuestBase`2" && up.namespace_ == "Shared.GameLogic.Quests") base_class = parent;
            parent = up.parent_class;
        }
        if (base_class == 0) return std::nullopt;
        auto rva = [&](const char* key) { return rules.at(key).get<std::uint64_t>(); };
        const std::uint64_t getter = u64(base + rva("method_slot_rva"));
        if (u64(getter + 32) != base_class || ascii(u64(getter + 24)) != "GetCurrentStatus" || u64(getter) - base != rva("getter_rva")) {
            return std::nullopt;
        }
        const std::uint64_t context = u64(base_class + 192);
        for (const auto& triple : rules.at("context_methods")) {
            const std::uint64_t method = u64(context + triple.at(0).get<std::uint64_t>());
            if (ascii(u64(method + 24)) != triple.at(1).get<std::string>() || u64(method + 8) - base != triple.at(2).get<std::uint64_t>()) {
                return std::nullopt;
            }
        }
        for (const auto& triple : rules.at("virtual_methods")) {
            const std::uint64_t slot = active.klass + triple.at(0).get<std::uint64_t>();
            if (u64(slot) - base != triple.at(2).get<std::uint64_t>() || ascii(u64(u64(slot + 8) + 24)) != triple.at(1).get<std::string>()) {
                return std::nullopt;
            }
        }
        check_patch_guard(*this, base, {{"wrapper_slot_rva", rules.at("wrapper_slot_rva")}, {"patch_slots", rules.at("patch_slots")}});
        const std::uint64_t steps = u64(base + rva("step_constants_slot_rva"));
        if (class_name(steps) != std::make_pair(std::string("QuestStepIndexConstants"), std::string("Shared.GameLogic.Quests"))) {
            return std::nullopt;
        }
        const std::uint64_t step_data = u64(steps + 184);
        QuestStatusRule rule;
        rule.waiting = i32(step_data);
        rule.completed = i32(step_data + 4);
        const std::uint64_t blocks = u64(base + rva("block_constants_slot_rva"));
        if (class_name(blocks) != std::make_pair(std::string("QuestStaticDataId"), std::string("Shared.GameLogic.Quests"))) {
            return std::nullopt;
        }
        rule.invalid_block = u64(u64(blocks + 184));
        if (rule.waiting != -1 || rule.completed != 2147483647 || rule.invalid_block != ~0ull) return std::nullopt;
        return rule;
    } catch (const QuestReadCancelled&) {
        throw;
    } catch (const MemoryOsError&) {
    } catch (const MemoryValueError&) {
    } catch (const MemoryFieldMissing&) {
    } catch (const json::exception&) {
    }
    return std::nullopt;
}

std::string classify_status(const json& item, const std::optional<QuestStatusRule>& rule) {
    if (!rule) return "unknown";
    const json state = item.value("state_fields", json::object());
    const json base = item.value("base_state_fields", json::object());
    const json step = state.value("<StepIndex>k__BackingField", json(nullptr));
    const bool step_known = step.is_number_integer();
    const std::int64_t step_index = step_known ? step.get<std::int64_t>() : 0;
    if (step_known && step_index == rule->completed) {
        return state.value("<IsRewarded>k__BackingField", json(nullptr)) == json(true) ? "wait_complete" : "wait_reward";
    }
    const json blocking = state.value("<BlockingQuestStaticDataId>k__BackingField", json(nullptr));
    if (!(blocking.is_number_unsigned() && blocking.get<std::uint64_t>() == rule->invalid_block)) return "blocked";
    if (base.value("<IsAccountShared>k__BackingField", json(nullptr)) == json(true) &&
        base.value("isRestrictedByCharacterRequirement", json(nullptr)) == json(true)) {
        return "restricted";
    }
    if (!step_known || step_index != rule->waiting) return "in_progress";
    if (item.contains("wait_requirements_read_error")) return "unknown";
    bool all = true;
    for (const auto& w : item.value("wait_requirements", json::array())) {
        const json satisfied = w.value("scalar_fields", json::object()).value("<IsSatisfied>k__BackingField", json(nullptr));
        if (!satisfied.is_boolean()) return "unknown";
        all = all && satisfied.get<bool>();
    }
    return all ? "acceptable" : "waiting";
}

namespace {

// The plan's classes as this client has them: the first slot of each entry
// whose class the metadata names as the entry does; each layout found is
// added to `class_layouts`.
QuestClasses verified_classes(QuestReader& reader, std::uint64_t base, const json& plan, json& class_layouts) {
    QuestClasses classes;
    for (const auto& entry : plan.value("classes", json::array())) {
        const std::string name = entry.value("name", std::string());
        const std::string ns = entry.value("namespace", std::string());
        const std::vector<std::string> fields = entry.value("fields", std::vector<std::string>{});
        for (const auto& slot : entry.value("class_slot_rvas", json::array())) {
            try {
                const std::uint64_t klass = reader.u64(base + slot.get<std::uint64_t>());
                if (reader.class_name(klass) != std::make_pair(name, ns)) continue;
                classes[name] = {klass, reader.layout(klass, &fields)};
                class_layouts.push_back(classes[name].layout.to_json());
                break;
            } catch (const MemoryOsError&) {
            } catch (const MemoryValueError&) {
            }
        }
    }
    return classes;
}

// The controlled character the quests must belong to, when the layout asks
// for it: its context and identity as read before the quests.
struct QuestOwnerContext {
    std::optional<CharacterContext> context;
    json identity;
    std::uint64_t identity_class = 0;
    ClassLayout identity_shape;
    json character_plan;
};

QuestOwnerContext current_owner_context(QuestReader& reader, std::uint64_t base, const ReadSources& sources, const json& plan,
                                        const std::string& ga_pin, const std::string& md_pin) {
    QuestOwnerContext owner;
    if (plan.value("current_owner_context", false)) {
        owner.character_plan = load_layout(sources, CHARACTER_LAYOUT_FILE);
        if (owner.character_plan.value("game_assembly_sha256", std::string()) != ga_pin ||
            owner.character_plan.value("metadata_sha256", std::string()) != md_pin) {
            throw MemoryRuntimeError("현재 캐릭터와 퀘스트의 읽기 규칙 버전이 다릅니다.");
        }
        owner.context = active_context(reader, base, owner.character_plan);
        const json* entry = layout_entry(owner.character_plan, "ControlObjectIdentityComponent");
        owner.identity_class = reader.u64(owner.context->identity_pointer);
        if (entry == nullptr ||
            reader.class_name(owner.identity_class) != std::make_pair(entry->value("name", std::string()), entry->value("namespace", std::string()))) {
            throw MemoryRuntimeError("현재 퀘스트의 소유 캐릭터를 확인하지 못했습니다.");
        }
        const std::vector<std::string> fields = entry->at("fields").get<std::vector<std::string>>();
        owner.identity_shape = reader.layout(owner.identity_class, &fields);
        owner.identity = detail::identity_value(reader, owner.context->identity_pointer, owner.identity_class, owner.identity_shape);
    }
    return owner;
}

using RootHits = std::vector<std::pair<std::uint64_t, std::string>>;

// The candidate roots a seed report of this same process names.
RootHits seeded_hits(const QuestReader& reader, std::uint32_t pid, const json& seed) {
    RootHits hits;
    if (seed.value("pid", json(nullptr)) != json(pid) || seed.value("image", std::string()) != reader.image()) {
        throw MemoryRuntimeError("Quest root seed belongs to a different game process.");
    }
    if (seed.value("process_started_at", std::string()) != reader.started_at_text()) {
        throw MemoryRuntimeError("Game PID was reused after the root seed; stale addresses rejected.");
    }
    for (const auto& candidate : seed.value("root_candidates", json::array())) {
        hits.emplace_back(std::stoull(candidate.at("address").get<std::string>(), nullptr, 16), candidate.at("type").get<std::string>());
    }
    return hits;
}

// The quest catalog by quest id: the given one, else the one shipped with
// the quest journal (without it titles come from the client's own static
// data).
std::map<std::uint64_t, json> quest_catalog(const QuestCollectOptions& options, const ReadSources& sources) {
    json catalog_doc = json::object();
    if (options.catalog != nullptr) {
        catalog_doc = *options.catalog;
    } else {
        const fs::path file = (sources.resources.empty() ? resource_dir() : sources.resources) / QUEST_CATALOG_FILE;
        if (fs::exists(file)) catalog_doc = base::read_json_file_strict(file);
    }
    std::map<std::uint64_t, json> catalog;
    for (const auto& quest : catalog_doc.value("quests", json::array())) {
        if (quest.contains("id") && quest.at("id").is_number_integer()) catalog[json_u64(quest.at("id"))] = quest;
    }
    return catalog;
}

// Whether the static data the catalog knows is hidden, by quest id; an id
// seen both ways is left out.
std::map<std::uint64_t, bool> static_visibility(QuestReader& reader, const QuestClasses& classes, const RootHits& hits,
                                                const std::map<std::uint64_t, json>& catalog) {
    std::map<std::uint64_t, bool> visibility;
    std::set<std::uint64_t> conflicting;
    if (const QuestClass* statics = find_class(classes, "QuestStaticData")) {
        for (const auto& [address, type] : hits) {
            if (type != "QuestStaticData") continue;
            try {
                if (reader.u64(address) != statics->klass) continue;
                const json f = reader.scalar_fields(address, statics->layout,
                                                    {"<Id>k__BackingField", "<DisplayTitle>k__BackingField", "<IsHidden>k__BackingField"});
                const std::uint64_t id = json_u64(f.value("<Id>k__BackingField", json(nullptr)));
                const auto quest = catalog.find(id);
                if (quest == catalog.end()) continue;
                const json raw = quest->second.contains("raw_title") ? quest->second.at("raw_title") : quest->second.value("title", json(nullptr));
                if (f.value("<DisplayTitle>k__BackingField", json(nullptr)) != raw) continue;
                const json hidden = f.value("<IsHidden>k__BackingField", json(nullptr));
                if (!hidden.is_boolean()) continue;
                if (const auto seen = visibility.find(id); seen != visibility.end() && seen->second != hidden.get<bool>()) {
                    conflicting.insert(id);
                }
                visibility[id] = hidden.get<bool>();
            } catch (const MemoryOsError&) {
            } catch (const MemoryValueError&) {
            }
        }
    }
    for (const auto id : conflicting) visibility.erase(id);
    return visibility;
}

// The quest roots among the hits whose class and dictionaries verify; every
// candidate, verified or with its error, is added to `root_candidates`.
std::vector<QuestRoot> verified_roots(QuestReader& reader, const QuestClasses& classes, const RootHits& hits,
                                      json& root_candidates) {
    std::vector<QuestRoot> roots;
    for (const auto& [address, type] : hits) {
        if (type != "QuestReplicated" && type != "QuestComponent") continue;
        const QuestClass& root_class = need_class(classes, type);
        try {
            if (reader.u64(address) != root_class.klass) continue;
        } catch (const MemoryOsError&) {
            continue;
        } catch (const MemoryValueError&) {
            continue;
        }
        json candidate = {{"type", type}, {"address", hex_address(address)}};
        try {
            const bool replicated = type == "QuestReplicated";
            const std::uint64_t active = reader.u64(address + at(root_class.layout, replicated ? "activeQuests" : "<ActiveQuests>k__BackingField"));
            const std::uint64_t completed =
                reader.u64(address + at(root_class.layout, replicated ? "completedQuests" : "<CompletedQuests>k__BackingField"));
            candidate["active_pointer"] = hex_address(active);
            candidate["completed_pointer"] = hex_address(completed);
            const auto ac = reader.class_name(reader.u64(active));
            candidate["active_class"] = {ac.first, ac.second};
            const auto cc = reader.class_name(reader.u64(completed));
            candidate["completed_class"] = {cc.first, cc.second};
            QuestRoot root;
            root.type = type;
            root.address = address;
            root.active = reader.dictionary(active);
            root.completed = reader.dictionary(completed);
            if (root_class.layout.field("characterId") != nullptr) root.character_id = reader.u64(address + at(root_class.layout, "characterId"));
            roots.push_back(std::move(root));
            candidate["verified"] = true;
        } catch (const MemoryOsError& e) {
            candidate["error"] = e.what();
        } catch (const MemoryValueError& e) {
            candidate["error"] = e.what();
        }
        root_candidates.push_back(std::move(candidate));
    }
    return roots;
}

// The roots that hold the current owner's quests: the context's component,
// else the replicated roots with a character (narrowed to the one component
// pair when several).
std::vector<QuestRoot> quest_owners(const std::vector<QuestRoot>& roots, const QuestOwnerContext& current) {
    std::vector<QuestRoot> owners;
    if (!current.context) {
        for (const auto& r : roots) {
            if (r.type == "QuestReplicated" && r.character_id && *r.character_id != 0) owners.push_back(r);
        }
        if (owners.size() > 1) {
            std::set<std::pair<std::uint64_t, std::uint64_t>> pairs;
            for (const auto& r : roots) {
                if (r.type == "QuestComponent") pairs.insert({r.active.pointer, r.completed.pointer});
            }
            if (pairs.size() == 1) {
                std::erase_if(owners, [&](const QuestRoot& r) {
                    return std::make_pair(r.active.pointer, r.completed.pointer) != *pairs.begin();
                });
            }
        }
    } else {
        for (const auto& r : roots) {
            if (r.type == "QuestComponent" && r.address == current.context->quest_pointer) {
                QuestRoot owner = r;
                owner.character_id = std::stoull(current.identity.at("character_id").get<std::string>());
                owners.push_back(std::move(owner));
            }
        }
    }
    return owners;
}

}  // namespace

json collect(std::uint32_t pid, const QuestCollectOptions& options) {
    const ReadSources& sources = options.sources;
    base::Clock& clock = sources.time();
    const json plan = options.plan != nullptr ? *options.plan : load_layout(sources, QUEST_LAYOUT_FILE);
    QuestReader reader(pid, options.stop, sources.api);
    const auto [base, assembly] = reader.module_base();
    const std::string ga_pin = plan.value("game_assembly_sha256", std::string());
    const std::string md_pin = plan.value("metadata_sha256", std::string());
    if (file_sha256(assembly) != ga_pin || file_sha256(metadata_path_for(reader.image())) != md_pin) {
        throw MemoryRuntimeError("현재 클라이언트 버전은 읽기 규칙과 다릅니다. 저장 목록은 유지됩니다.");
    }
    json report = json::object();
    report["pid"] = pid;
    report["image"] = reader.image();
    report["captured_at"] = base::iso_utc(clock.utc_now());
    report["process_started_at"] = reader.started_at_text();
    report["rights"] = "PROCESS_QUERY_INFORMATION|PROCESS_VM_READ";
    for (const char* counter : {"memory_writes", "code_injections", "privilege_adjustments", "game_inputs", "executable_runs"}) {
        report[counter] = 0;
    }
    report["quest_data_collected"] = false;

    json class_layouts = json::array();
    const QuestClasses classes = verified_classes(reader, base, plan, class_layouts);
    report["class_layouts"] = class_layouts;
    std::vector<std::uint64_t> needles;
    std::vector<std::string> needle_types;
    for (const char* name : {"QuestReplicated", "QuestComponent", "QuestStaticData"}) {
        if (const QuestClass* c = find_class(classes, name)) {
            needles.push_back(c->klass);
            needle_types.push_back(name);
        }
    }
    if (needles.empty()) throw MemoryRuntimeError("No live quest root class passed metadata verification.");
    const auto scan_started = clock.monotonic_now();

    const QuestOwnerContext owner = current_owner_context(reader, base, sources, plan, ga_pin, md_pin);

    // Hits: from a seed report of the same process, or from the heap.
    const bool seeded = options.seed_report != nullptr;
    RootHits hits = seeded ? seeded_hits(reader, pid, *options.seed_report) : RootHits();
    if (options.progress) options.progress("현재 캐릭터의 퀘스트 자료를 찾는 중입니다. 첫 읽기는 잠시 걸릴 수 있습니다.");
    std::uint64_t scanned = 0;
    if (!seeded) {
        for (const auto& hit : reader.scan_heap(needles, clock, scan_started, scanned)) {
            hits.emplace_back(hit.address, needle_types[hit.needle]);
        }
    }
    const double scan_seconds = std::chrono::duration<double>(clock.monotonic_now() - scan_started).count();
    report["scan"] = {{"bytes", scanned},
                      {"seconds", std::round(scan_seconds * 1000.0) / 1000.0},
                      {"candidate_count", hits.size()},
                      {"complete", !seeded},
                      {"cached_roots", seeded}};

    const std::map<std::uint64_t, json> catalog = quest_catalog(options, sources);
    const std::map<std::uint64_t, bool> visibility = static_visibility(reader, classes, hits, catalog);
    json root_candidates = json::array();
    const std::vector<QuestRoot> roots = verified_roots(reader, classes, hits, root_candidates);
    json root_rows = json::array();
    for (const auto& r : roots) root_rows.push_back(r.to_json());
    report["roots"] = root_rows;
    report["root_candidates"] = root_candidates;
    report["bytes_read"] = reader.bytes_read();
    report["read_failures"] = reader.failures();
    json containers = json::array();
    for (const auto& [klass, shape] : reader.layout_cache()) {
        if (shape.namespace_.starts_with("Silvervine.ManualMemory") || shape.namespace_.starts_with("System.Collections.Generic")) {
            containers.push_back(shape.to_json());
        }
    }
    report["container_layouts"] = containers;
    report["status"] = "Quest roots/collection layout inspected; quest payload decode pending.";

    const std::vector<QuestRoot> owners = quest_owners(roots, owner);
    const bool payload_classes = find_class(classes, "ActiveQuest") && find_class(classes, "CompletedQuest") &&
                                 find_class(classes, "QuestStaticData") && find_class(classes, "QuestObjective");
    if (owners.size() != 1 || !payload_classes) {
        report["decode_error"] = "Unique current quest owner or required quest payload classes not confirmed.";
        return report;
    }
    try {
        const auto status = reader.status_layout(base, classes, plan);
        json snapshot = reader.decode_quests(owners.front(), classes, catalog, status, visibility);
        snapshot["status_rules_verified"] = status.has_value();
        snapshot["static_visibility_count"] = visibility.size();
        snapshot["client_sha256"] = ga_pin;
        if (owner.context) {
            const CharacterContext again = active_context(reader, base, owner.character_plan);
            const json identity_again = detail::identity_value(reader, again.identity_pointer, owner.identity_class, owner.identity_shape);
            if (!(again == *owner.context) || identity_again != owner.identity) {
                throw MemoryRuntimeError("읽기 중 현재 조작 캐릭터가 변경되었습니다. 저장 목록은 유지됩니다.");
            }
            snapshot["identity"] = owner.identity;
            snapshot["current_context_verified"] = true;
        }
        report["snapshot"] = std::move(snapshot);
        report["quest_data_collected"] = true;
        report["status"] = "Character-bound active/completed quest dictionaries collected read-only.";
    } catch (const MemoryOsError& e) {
        report["decode_error"] = e.what();
    } catch (const MemoryValueError& e) {
        report["decode_error"] = e.what();
    } catch (const MemoryFieldMissing& e) {
        report["decode_error"] = e.what();
    }
    return report;
}

QuestMemoryReader::QuestMemoryReader(ReadSources sources, const json* catalog) : sources_(std::move(sources)) {
    if (catalog != nullptr) catalog_ = std::make_unique<json>(*catalog);
}

QuestMemoryReader::~QuestMemoryReader() = default;

json QuestMemoryReader::read(std::uint32_t pid, std::stop_token stop, const ReadProgress& progress) const {
    QuestCollectOptions options;
    options.stop = std::move(stop);
    options.progress = progress;
    options.catalog = catalog_.get();
    options.sources = sources_;
    json report = collect(pid, options);
    if (!report.value("quest_data_collected", false)) throw MemoryRuntimeError(MSG_QUEST_NOT_CONFIRMED);
    json snapshot = report.at("snapshot");
    snapshot["captured_at"] = report.at("captured_at");
    return snapshot;
}

}  // namespace mini_torvek
