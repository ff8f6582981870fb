#include "mini_torvek/memory/memory_session.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/memory/character_memory.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

// The largest object a window takes; anything larger is read field by field.
constexpr std::size_t LARGEST_WINDOW = 4096;

// While it lives the reader answers nothing from the read's object windows:
// a final check reads the process itself.
struct WindowsDetached {
    Reader& reader;
    const ReadWindows* windows;
    explicit WindowsDetached(Reader& r) : reader(r), windows(r.windows()) { reader.set_windows(nullptr); }
    ~WindowsDetached() { reader.set_windows(windows); }
    WindowsDetached(const WindowsDetached&) = delete;
    WindowsDetached& operator=(const WindowsDetached&) = delete;
};

}  // namespace

std::uint64_t field_offset(const FieldOffsets& offsets, std::string_view name) {
    const auto it = offsets.find(name);
    if (it == offsets.end()) throw MemoryFieldMissing(std::string(name));
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(it->second));
}

ReaderFactory class_facts_readers(std::shared_ptr<ClassFacts> facts, platform::ProcessMemoryApi* api) {
    return [facts = std::move(facts), api](std::uint32_t pid, std::stop_token stop) {
        auto reader = std::make_unique<Reader>(pid, std::move(stop), ReaderVariant::Extended, api);
        reader->share_class_facts(facts);
        return reader;
    };
}

MemorySession::MemorySession(std::uint32_t pid, std::stop_token stop, ReaderFactory factory, ReadSources sources)
    : sources_(std::move(sources)), plan_(std::make_shared<const json>()) {
    if (factory) {
        reader_ = factory(pid, std::move(stop));
    } else {
        reader_ = std::make_unique<Reader>(pid, std::move(stop), ReaderVariant::Extended, sources_.api);
    }
    reader_->set_windows(&windows_);
}

MemorySession::MemorySession(MemorySession& from, Share)
    : sources_(from.sources_),
      reader_(from.reader_),
      lender_windows_(from.reader_->windows()),
      base_(from.base_),
      module_path_(from.module_path_),
      plan_(from.plan_),
      declarations_(from.declarations_),
      names_(from.names_) {
    reader_->set_windows(&windows_);
}

MemorySession::MemorySession(MemorySession& from, Join)
    : sources_(from.sources_),
      reader_(from.reader_),
      base_(from.base_),
      module_path_(from.module_path_),
      plan_(from.plan_),
      declarations_(from.declarations_),
      names_(from.names_),
      watched_(from.watched_),
      joined_(true) {}

MemorySession::~MemorySession() {
    if (joined_) return;
    if (lender_windows_ != nullptr) {
        reader_->set_windows(lender_windows_);
    } else {
        close();
    }
}

void MemorySession::close() {
    if (reader_ && lender_windows_ == nullptr && !joined_) reader_->close();
}

std::string MemorySession::watch(std::uint64_t address, std::size_t size) {
    // A range inside an object window is guarded by the window already.
    std::uint64_t start = 0;
    if (const auto window = size != 0 ? windows_.find(address, size, &start) : std::nullopt) {
        reader_->check_cancel();
        return std::string(window->substr(address - start, size));
    }
    std::string bytes = reader_->read(address, size);
    settle_adopted();
    guards_.push_back({address, bytes});
    return bytes;
}

void MemorySession::settle_adopted() const {
    if (adopted_.empty()) return;
    for (const auto& list : adopted_) guards_.insert(guards_.end(), list->begin(), list->end());
    adopted_.clear();
}

void MemorySession::object_window(std::uint64_t pointer, std::uint64_t klass) {
    if (pointer == 0 || windows_.find(pointer, 8)) return;
    const std::uint32_t size = reader_->layout(klass).instance_size;
    if (size < 16 || size > LARGEST_WINDOW) return;
    windows_.add(pointer, watch(pointer, size));
}

std::vector<std::uint64_t> MemorySession::class_words(std::span<const std::uint64_t> pointers) { return plain_words(pointers, 8); }

std::vector<std::uint64_t> MemorySession::plain_words(std::span<const std::uint64_t> addresses, int width) {
    const auto size = static_cast<std::size_t>(width);
    std::vector<std::uint64_t> out(addresses.size(), 0);
    std::string bytes(size * addresses.size(), '\0');
    std::vector<platform::ReadRange> ranges;
    std::vector<std::size_t> ranged;  // the index in `addresses` of each range
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (addresses[i] == 0) continue;
        std::uint64_t start = 0;
        if (const auto window = windows_.find(addresses[i], size, &start)) {
            out[i] = little_endian(*window, addresses[i] - start, width);
            continue;
        }
        ranges.push_back({addresses[i], bytes.data() + size * i, size, 0});
        ranged.push_back(i);
    }
    if (ranges.empty()) {
        reader_->check_cancel();
        return out;
    }
    reader_->read_ranges_ahead(ranges);
    for (const std::size_t i : ranged) out[i] = little_endian(bytes, size * i, width);
    return out;
}

void MemorySession::object_windows(std::span<const std::pair<std::uint64_t, std::uint64_t>> objects) {
    std::vector<std::pair<std::uint64_t, std::string>> read;
    for (const auto& [pointer, klass] : objects) {
        if (pointer == 0 || windows_.find(pointer, 8)) continue;
        const std::uint32_t size = reader_->layout(klass).instance_size;
        if (size < 16 || size > LARGEST_WINDOW) continue;
        read.emplace_back(pointer, std::string(size, '\0'));
    }
    if (!read.empty()) {
        std::vector<platform::ReadRange> ranges;
        ranges.reserve(read.size());
        for (auto& [pointer, bytes] : read) ranges.push_back({pointer, bytes.data(), bytes.size(), 0});
        reader_->read_ranges_ahead(ranges);
    } else {
        reader_->check_cancel();
    }
    for (auto& [pointer, bytes] : read) {
        // One object inside another's window is covered by that window, as
        // object_window leaves it.
        if (windows_.find(pointer, 8)) continue;
        settle_adopted();
        windows_.add(pointer, bytes);
        guards_.push_back({pointer, std::move(bytes)});
    }
    // Each class was read before its window: both must agree, or the object
    // changed between the two reads.
    for (const auto& [pointer, klass] : objects) {
        std::uint64_t start = 0;
        const auto window = pointer != 0 ? windows_.find(pointer, 8, &start) : std::nullopt;
        if (window && little_endian(*window, pointer - start, 8) != klass) {
            throw MapReadPending(std::string(MSG_MAP_CHANGED_DURING_READ));
        }
    }
}

void MemorySession::string_windows(std::span<const std::uint64_t> pointers) {
    // A managed string: class word, 4-byte length at 16, UTF-16 text from 20.
    constexpr std::size_t HEADER = 20;
    std::vector<std::uint64_t> wanted;
    for (const std::uint64_t pointer : pointers) {
        if (pointer != 0 && !windows_.find(pointer, HEADER)) wanted.push_back(pointer);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    if (wanted.empty()) {
        reader_->check_cancel();
        return;
    }
    std::string headers(HEADER * wanted.size(), '\0');
    std::vector<platform::ReadRange> ranges;
    ranges.reserve(wanted.size());
    for (std::size_t i = 0; i < wanted.size(); ++i) ranges.push_back({wanted[i], headers.data() + HEADER * i, HEADER, 0});
    reader_->read_ranges_ahead(ranges);
    std::vector<std::pair<std::size_t, std::string>> read;  // index in `wanted`, the whole string
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        const auto length = static_cast<std::int32_t>(little_endian(headers, HEADER * i + 16, 4));
        if (length < 0 || HEADER + 2 * static_cast<std::size_t>(length) > LARGEST_WINDOW) continue;
        read.emplace_back(i, std::string(HEADER + 2 * static_cast<std::size_t>(length), '\0'));
    }
    if (read.empty()) return;
    ranges.clear();
    for (auto& [i, bytes] : read) ranges.push_back({wanted[i], bytes.data(), bytes.size(), 0});
    reader_->read_ranges_ahead(ranges);
    for (auto& [i, bytes] : read) {
        if (std::string_view(bytes).substr(0, HEADER) != std::string_view(headers).substr(HEADER * i, HEADER)) {
            throw MapReadPending(std::string(MSG_MAP_CHANGED_DURING_READ));
        }
    }
    for (auto& [i, bytes] : read) {
        if (windows_.find(wanted[i], 8)) continue;
        settle_adopted();
        windows_.add(wanted[i], bytes);
        guards_.push_back({wanted[i], std::move(bytes)});
    }
}


const json& MemorySession::schema(std::string_view name, const std::optional<std::string>& ns) const {
    // Declarations are ordered by (name, namespace): the rows of one name sit
    // together, starting at the empty namespace.
    const json* found = nullptr;
    int count = 0;
    if (ns) {
        if (const auto it = declarations_->find(std::pair<std::string_view, std::string_view>(name, *ns)); it != declarations_->end()) {
            found = it->second;
            count = 1;
        }
    } else {
        for (auto it = declarations_->lower_bound(std::pair<std::string_view, std::string_view>(name, {}));
             it != declarations_->end() && it->first.first == name;
             ++it) {
            found = it->second;
            ++count;
        }
    }
    if (count != 1) throw MemoryValueError("지도 선언을 특정할 수 없습니다: " + std::string(name));
    return *found;
}

const FieldOffsets& MemorySession::fields(std::uint64_t klass, const json& row) {
    // A declaration proven for this class once is proven for the session:
    // a read asks for the same few pairs for every object it decodes.
    if (const auto proven = proven_rows_.find(std::make_pair(klass, &row)); proven != proven_rows_.end()) return *proven->second;
    const FieldOffsets& out = validated_fields(klass, row);
    // Only the plans' own rows are remembered by address: they live as long
    // as the session, where a caller's row may not.
    const auto declared = declarations_->find(std::make_pair(base::text_member(row, "name"), base::text_member(row, "namespace")));
    if (declared != declarations_->end() && declared->second == &row) proven_rows_.emplace(std::make_pair(klass, &row), &out);
    return out;
}

namespace {

// A whole-number member of a declaration row, or `fallback` when it is
// absent or no whole number (a shape the checks below then refuse as
// changed): a declaration read here never throws for its own form.
template <class Whole>
Whole whole_member(const json& row, std::string_view key, Whole fallback) {
    const json* value = base::find_member(row, key);
    const std::optional<std::int64_t> whole = value ? base::integer_value(*value) : std::nullopt;
    return whole ? static_cast<Whole>(*whole) : fallback;
}

}  // namespace

const FieldOffsets& MemorySession::validated_fields(std::uint64_t klass, const json& row) {
    const auto type_index = whole_member(row, "type_index", std::int64_t{-1});
    const auto key = std::make_pair(klass, type_index);
    const auto cached = field_cache_.find(key);
    const auto rows = row.find("fields");
    if (cached != field_cache_.end()) {
        // A validation made for a narrower declaration of the same class
        // does not stand for this one: the missing fields are validated too.
        // Asked for every object a read decodes: the names are looked up
        // where they are, not copied (a name that is no text is "").
        bool covered = true;
        if (rows != row.end() && rows->is_array()) {
            for (const auto& f : *rows) {
                const json* named = base::find_member(f, "name");
                const std::string_view field =
                    named && named->is_string() ? std::string_view(named->get_ref<const std::string&>()) : std::string_view();
                if (!cached->second.contains(field)) {
                    covered = false;
                    break;
                }
            }
        }
        if (covered) return cached->second;
    }
    Reader& r = *reader_;
    const std::string name = base::text_member(row, "name");
    if (r.class_name(klass) != std::make_pair(name, base::text_member(row, "namespace")) ||
        r.field_count(klass) != whole_member(row, "field_count", std::uint64_t{0})) {
        throw MemoryValueError("현재 지도 클래스/필드 구성이 변경됐습니다: " + name);
    }
    FieldOffsets out;
    if (rows != row.end() && rows->is_array() && !rows->empty()) {
        for (const auto& f : *rows) {
            const std::string field = base::text_member(f, "name");
            const std::uint64_t index = whole_member(f, "index", std::uint64_t{0});
            const FieldEntry entry = r.field_entry(klass, index);
            const json* type = base::find_member(f, "type");
            const auto declared_code = type ? whole_member(*type, "type_code", -1) : -1;
            const std::int32_t field_offset = entry.offset;
            if (entry.name != field || entry.owner != klass || field_offset != whole_member(f, "offset", -2) ||
                static_cast<int>(r.field_type_code(klass, index)) != declared_code) {
                throw MemoryValueError("현재 지도 필드 선언/위치 확인 실패: " + name + "." + field);
            }
            out[field] = field_offset;
        }
    }
    if (cached != field_cache_.end()) {
        cached->second.merge(out);
        return cached->second;
    }
    return field_cache_[key] = std::move(out);
}

const FieldOffsets& MemorySession::object_fields(std::uint64_t pointer, std::string_view name,
                                                 const std::optional<std::string>& ns) {
    if (pointer == 0) throw MapReadPending("현재 지도 객체가 아직 준비되지 않았습니다: " + std::string(name));
    return fields(reader_->u64(pointer), schema(name, ns));
}

const FieldOffsets& MemorySession::object_fields(std::uint64_t pointer, std::string_view name, const json*& row) {
    if (pointer == 0) throw MapReadPending("현재 지도 객체가 아직 준비되지 않았습니다: " + std::string(name));
    if (row == nullptr) row = &schema(name);
    return fields(reader_->u64(pointer), *row);
}

std::uint64_t MemorySession::ref(std::uint64_t pointer, const FieldOffsets& offsets, std::string_view name) {
    return reader_->u64(pointer + field_offset(offsets, name));
}

bool MemorySession::read_bool(std::uint64_t address) {
    const auto b = reader_->u8(address);
    if (b > 1) throw MemoryValueError("지도 bool 태그 오류");
    return b == 1;
}

float MemorySession::read_float(std::uint64_t address) {
    const float v = little_endian_f32(reader_->read(address, 4), 0);
    if (!std::isfinite(v)) throw MemoryValueError("현재 지도 실수 값 오류");
    return v;
}

std::pair<float, float> MemorySession::read_pair(std::uint64_t address) {
    const std::string b = reader_->read(address, 8);
    const float x = little_endian_f32(b, 0);
    const float y = little_endian_f32(b, 4);
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1e9f || std::fabs(y) > 1e9f) {
        throw MemoryValueError("현재 지도 좌표 값 오류");
    }
    return {x, y};
}

std::string MemorySession::array_refusal(const std::string& ns, const std::string& name, std::uint64_t length,
                                         std::uint32_t element_size, const std::optional<std::string>& expected,
                                         std::optional<std::uint32_t> stride, std::optional<std::uint64_t> limit) const {
    return "지도 배열 확인 실패: " + ns + "." + name + " · 길이 " + std::to_string(length) + " · 원소 " +
           std::to_string(element_size) + "바이트 (필요: " + (expected ? *expected : std::string("배열")) + ", " +
           (stride ? std::to_string(*stride) : std::string("지정 없음")) + "바이트, 최대 " +
           (limit ? std::to_string(*limit) : std::string("제한 없음")) + ")";
}

MemorySession::ArrayShape MemorySession::array(std::uint64_t pointer, const std::optional<std::string>& name,
                                               std::optional<std::uint32_t> stride, std::optional<std::uint64_t> limit) {
    if (pointer == 0) throw MapReadPending("현재 지도 배열이 아직 준비되지 않았습니다.");
    if (!limit) limit = default_array_limit();
    Reader& r = *reader_;
    const std::uint64_t klass = r.u64(pointer);
    const auto& [class_name, ns] = r.class_name(klass);
    ArrayShape shape;
    shape.length = r.u64(pointer + 24);
    shape.element_size = r.u32(klass + 256);
    const bool ok = class_name.ends_with("[]") && (!name || class_name == *name) && (!limit || shape.length <= *limit) &&
                    (!stride || shape.element_size == *stride);
    if (!ok) throw MemoryValueError(array_refusal(ns, class_name, shape.length, shape.element_size, name, stride, limit));
    return shape;
}

std::vector<std::uint64_t> MemorySession::refs(std::uint64_t pointer, const std::string& element,
                                               std::optional<std::uint64_t> limit) {
    if (pointer == 0) return {};
    if (!limit) limit = default_refs_limit();
    Reader& r = *reader_;
    const std::uint64_t klass = r.u64(pointer);
    const auto& [name, ns] = r.class_name(klass);
    std::uint64_t array_pointer = 0;
    std::int64_t count = 0;
    std::optional<std::uint64_t> version_at;
    if (name.ends_with("[]")) {
        count = static_cast<std::int64_t>(array(pointer, element + "[]", 8, limit).length);
        array_pointer = pointer;
    } else {
        const FieldLayout* size = nullptr;
        const FieldLayout* items = nullptr;
        const FieldLayout* version = nullptr;
        const bool generic = name == "List`1" && ns == "System.Collections.Generic";
        const bool manual = ns == "Silvervine.ManualMemory" && (name.starts_with("MMList") || name.starts_with("MMReadOnlyList"));
        if (!generic && !manual) throw MemoryValueError("지원하지 않는 지도 참조 목록: " + ns + "." + name);
        std::uint64_t level = klass;
        // The list's own class, then (for ManualMemory lists) up to three ancestors.
        for (int depth = 0; depth < (manual ? 4 : 1) && level != 0; ++depth) {
            const ClassLayout& shape = r.layout(level);
            size = items = version = nullptr;
            for (const auto& f : shape.fields) {
                const std::string key = generic ? strip_underscores(f.name) : f.name;
                if (key == "size") size = &f;
                if (key == (generic ? "items" : "array")) items = &f;
                if (key == "version") version = &f;
            }
            if (size != nullptr && items != nullptr && version != nullptr) break;
            level = shape.parent_class;
        }
        if (size == nullptr || items == nullptr || version == nullptr) throw MemoryValueError("지도 목록의 원본 필드를 확인하지 못했습니다.");
        array_pointer = r.u64(pointer + static_cast<std::uint64_t>(items->offset));
        count = r.i32(pointer + static_cast<std::uint64_t>(size->offset));
        version_at = pointer + static_cast<std::uint64_t>(version->offset);
        if (count < 0 || (limit && static_cast<std::uint64_t>(count) > *limit)) throw MemoryValueError("지도 참조 목록 길이 오류");
        if (count > 0) {
            // The backing array may hold more room than the list uses.
            const auto room = limit ? std::optional<std::uint64_t>(std::max<std::uint64_t>(*limit, 30000)) : std::nullopt;
            const auto shape = array(array_pointer, element + "[]", 8, room);
            if (shape.length < static_cast<std::uint64_t>(count)) throw MemoryValueError("지도 목록/배열 길이 불일치");
        }
    }
    std::uint32_t before = 0;
    if (version_at) before = static_cast<std::uint32_t>(little_endian(watch(*version_at, 4), 0, 4));
    if (array_pointer != 0) watch(array_pointer + 24, 8);
    std::vector<std::uint64_t> out;
    if (count > 0) {
        const std::string bytes = watch(array_pointer + 32, 8 * static_cast<std::size_t>(count));
        for (std::int64_t i = 0; i < count; ++i) out.push_back(little_endian(bytes, 8 * static_cast<std::size_t>(i), 8));
    }
    if (version_at && r.u32(*version_at) != before) throw MapReadPending("지도 목록 갱신 중");
    return out;
}

std::vector<std::pair<std::int32_t, std::uint64_t>> MemorySession::dictionary_values(std::uint64_t pointer,
                                                                                   const std::optional<std::string>& key_type,
                                                                                   const std::optional<std::string>& value_type,
                                                                                   std::uint64_t limit) {
    Reader& r = *reader_;
    const DictionaryDescriptor d = r.dictionary(pointer);
    const std::uint64_t version_at = d.pointer + static_cast<std::uint64_t>(d.version_offset);
    const std::uint64_t count_at = d.pointer + static_cast<std::uint64_t>(d.count_offset);
    watch(version_at, 4);
    watch(count_at, 4);
    if (static_cast<std::uint64_t>(d.count) > limit) throw MemoryValueError("지도 UI 사전 길이 오류");
    std::vector<std::pair<std::int32_t, std::uint64_t>> out;
    std::int32_t expected_count = d.count;
    if (d.manual_dense) {
        if (d.keys.stride != 4u || d.values.stride != 8u) throw MemoryValueError("지도 UI 사전 키/값 타입 간격 오류");
        if (key_type && d.keys.name != *key_type + "[]") throw MemoryValueError("지도 UI 사전 키 타입 오류");
        if (value_type && d.values.name != *value_type + "[]") throw MemoryValueError("지도 UI 사전 값 타입 오류");
        if (d.count > 0) {
            const auto n = static_cast<std::size_t>(d.count);
            const std::string keys = watch(d.keys.pointer + 32, 4 * n);
            const std::string values = watch(d.values.pointer + 32, 8 * n);
            for (std::size_t i = 0; i < n; ++i) {
                out.emplace_back(static_cast<std::int32_t>(little_endian(keys, 4 * i, 4)), little_endian(values, 8 * i, 8));
            }
        }
    } else {
        expected_count = d.used;
        if (d.count > 0) {
            std::optional<std::int64_t> key_at;
            std::optional<std::int64_t> value_at;
            std::optional<std::int64_t> hash_at;
            for (const auto& f : d.entry_layout->fields) {
                std::string lower = f.name;
                std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                if (lower == "key") key_at = f.offset - 16;
                if (lower == "value") value_at = f.offset - 16;
                if (lower == "hashcode") hash_at = f.offset - 16;
            }
            if (!key_at || !value_at || !hash_at || (*d.stride != 24u && *d.stride != 32u)) {
                throw MemoryValueError("지도 UI 사전 entry 타입 오류");
            }
            const std::size_t stride = *d.stride;
            const std::string entries = watch(d.entries + 32, stride * static_cast<std::size_t>(d.used));
            for (std::size_t i = 0; i < static_cast<std::size_t>(d.used); ++i) {
                const std::size_t e = i * stride;
                if (static_cast<std::int32_t>(little_endian(entries, e + static_cast<std::size_t>(*hash_at), 4)) < 0) continue;
                out.emplace_back(static_cast<std::int32_t>(little_endian(entries, e + static_cast<std::size_t>(*key_at), 4)),
                                 little_endian(entries, e + static_cast<std::size_t>(*value_at), 8));
            }
            if (out.size() != static_cast<std::size_t>(d.count)) throw MapReadPending("지도 UI 사전 갱신 중");
        }
    }
    if (r.i32(version_at) != d.version || r.i32(count_at) != expected_count) throw MapReadPending("지도 UI 사전 갱신 중");
    return out;
}

std::uint64_t MemorySession::name_pool_limit() const {
    const auto limits = plan_->find("limits");
    return limits != plan_->end() ? limits->value("name_pool", std::uint64_t{0}) : 0;
}

std::uint64_t MemorySession::static_class(const std::string& name) {
    // A class's slot holds the same class for the life of the process: one
    // read of it per session.
    if (const auto known = static_classes_.find(name); known != static_classes_.end()) return known->second;
    const json& row = schema(name);
    const std::uint64_t klass = detail::class_of(*reader_, base_, row);
    fields(klass, row);
    static_classes_.emplace(name, klass);
    return klass;
}

std::optional<std::string> MemorySession::name_text(std::int32_t ident) {
    if (const auto it = names_.find(ident); it != names_.end()) return it->second;
    Reader& r = *reader_;
    // The pool is found and validated once per session; an entry past its
    // end finds it again, as the pool may have grown since.
    const auto find_pool = [&] {
        const std::uint64_t klass = static_class("UniqueStringErinn");
        const FieldOffsets& offsets = fields(klass, schema("UniqueStringErinn"));
        const std::uint64_t pool = r.u64(r.u64(klass + 184) + field_offset(offsets, "s_permanentStrings"));
        name_pool_ = NamePool{pool, array(pool, std::string("String[]"), 8, name_pool_limit()).length};
    };
    const auto inside = [&] { return ident >= 0 && static_cast<std::uint64_t>(ident) < name_pool_->length; };
    const bool known = name_pool_.has_value();
    if (!known) find_pool();
    if (!inside() && known) find_pool();
    if (!inside()) throw MemoryValueError("지도 UI 이름표 범위 오류");
    std::optional<std::string> text = r.string(r.u64(name_pool_->pointer + 32 + 8 * static_cast<std::uint64_t>(ident)));
    if (names_.size() < 4096) names_[ident] = text;
    return text;
}

bool MemorySession::guards_unchanged() {
    last_check_calls_ = 0;
    // The adopted lists are read where they lie, as if appended to guards_
    // (settle_adopted puts each guard at the very index it has here).
    std::size_t count = guards_.size();
    for (const auto& list : adopted_) count += list->size();
    const auto guard_at = [this](std::size_t i) -> const Guard& {
        if (i < guards_.size()) return guards_[i];
        i -= guards_.size();
        for (const auto& list : adopted_) {
            if (i < list->size()) return (*list)[i];
            i -= list->size();
        }
        throw std::out_of_range("guard index");
    };
    if (count == 0) return true;
    // Runs of adjacent or overlapping ranges, each read once. A read watches
    // tens of thousands of ranges, so they are ordered by (address, index)
    // pairs held side by side rather than through the guard list; the pairs
    // of earlier checks stay ordered, and only the new ones are sorted and
    // merged in.
    std::vector<std::pair<std::uint64_t, std::uint32_t>>& order = guard_order_;
    if (order.size() > count) order.clear();
    const std::size_t known = order.size();
    for (std::size_t i = known; i < count; ++i) order.emplace_back(guard_at(i).address, static_cast<std::uint32_t>(i));
    const auto added = order.begin() + static_cast<std::ptrdiff_t>(known);
    if (!std::is_sorted(added, order.end())) std::sort(added, order.end());
    std::inplace_merge(order.begin(), added, order.end());
    struct Run {
        std::uint64_t begin;
        std::uint64_t end;
        std::size_t at;  // where its bytes start in check_bytes_
    };
    std::vector<Run> runs;
    // The run of each guard, in the order above.
    std::vector<std::uint32_t> run_of(order.size());
    constexpr std::uint64_t LARGEST = 4u << 20;
    std::size_t total = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
        const auto& g = guard_at(order[k].second);
        const std::uint64_t end = g.address + g.bytes.size();
        if (!runs.empty() && g.address <= runs.back().end && std::max(end, runs.back().end) - runs.back().begin <= LARGEST) {
            total += std::max(end, runs.back().end) - runs.back().end;
            runs.back().end = std::max(runs.back().end, end);
        } else {
            runs.push_back({g.address, end, total});
            total += end - g.address;
        }
        run_of[k] = static_cast<std::uint32_t>(runs.size() - 1);
    }
    bool batched = true;
    try {
        check_bytes_.resize(total);
        std::vector<platform::ReadRange> ranges;
        ranges.reserve(runs.size());
        for (const auto& run : runs) ranges.push_back({run.begin, check_bytes_.data() + run.at, run.end - run.begin, 0});
        reader_->read_ranges(ranges);
        last_check_calls_ = 1;
    } catch (const MemoryOsError&) {
        batched = false;
    }
    if (!batched) {
        // Range by range, so a failure reports exactly as a single read
        // would; never answered from the read's own object windows.
        const WindowsDetached detached(*reader_);
        for (std::size_t i = 0; i < count; ++i) {
            const auto& g = guard_at(i);
            ++last_check_calls_;
            if (reader_->read(g.address, g.bytes.size()) != g.bytes) return false;
        }
        return true;
    }
    for (std::size_t k = 0; k < order.size(); ++k) {
        const auto& g = guard_at(order[k].second);
        const Run& run = runs[run_of[k]];
        if (std::memcmp(check_bytes_.data() + run.at + (g.address - run.begin), g.bytes.data(), g.bytes.size()) != 0) return false;
    }
    return true;
}

std::optional<std::size_t> MemorySession::first_changed(const Reader::ReadLog& log) {
    if (log.empty()) {
        reader_->check_cancel();
        return std::nullopt;
    }
    std::size_t total = 0;
    for (const auto& [address, bytes] : log) total += bytes.size();
    std::string now(total, '\0');
    std::vector<platform::ReadRange> ranges;
    ranges.reserve(log.size());
    std::size_t at = 0;
    for (const auto& [address, bytes] : log) {
        ranges.push_back({address, now.data() + at, bytes.size(), 0});
        at += bytes.size();
    }
    try {
        reader_->read_ranges(ranges);
    } catch (const MemoryOsError&) {
        const WindowsDetached detached(*reader_);
        for (std::size_t i = 0; i < log.size(); ++i) {
            if (reader_->read(log[i].first, log[i].second.size()) != log[i].second) return i;
        }
        return std::nullopt;
    }
    at = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const std::string& bytes = log[i].second;
        if (std::memcmp(now.data() + at, bytes.data(), bytes.size()) != 0) return i;
        at += bytes.size();
    }
    return std::nullopt;
}

std::pair<std::uint64_t, const FieldOffsets&> MemorySession::singleton(const std::string& name, const char* pending) {
    Reader& r = *reader_;
    const std::uint64_t klass = static_class(name);
    const FieldOffsets& statics = fields(klass, schema(name));
    const std::uint64_t instance = r.u64(r.u64(klass + 184) + field_offset(statics, "instance"));
    if (instance == 0 || r.u64(instance) != klass) throw MapReadPending(pending);
    return {instance, statics};
}

void MemorySession::for_each_active_instance(const ActiveInstanceWalk& walk,
                                             const std::function<void(const std::pair<std::string, std::string>&, std::uint64_t)>& visit) {
    Reader& r = *reader_;
    const auto pointer = [&](std::uint64_t object, const FieldOffsets& offsets, std::string_view name) {
        return walk.watch_path ? little_endian(watch(object + field_offset(offsets, name), 8), 0, 8) : ref(object, offsets, name);
    };
    const auto [presentation, statics] = singleton("PresentationSingleton", walk.singleton_pending);
    const std::uint64_t service = pointer(presentation, statics, "<UIInstanceService>k__BackingField");
    const std::uint64_t table = pointer(service, object_fields(service, "UIInstanceService"), "handleTable");
    const std::uint64_t handles = pointer(table, object_fields(table, "UIInstanceHandleTable"), "handleTable");
    const json* limits = plan_->is_object() && plan_->contains("limits") ? &plan_->at("limits") : nullptr;
    const json* instances = limits != nullptr && limits->is_object() && limits->contains("instances") ? &limits->at("instances") : nullptr;
    const std::uint64_t limit = instances != nullptr && instances->is_number_integer() ? instances->get<std::uint64_t>() : walk.default_limit;
    for (const auto& [key, handle] : dictionary_values(handles, std::nullopt, std::nullopt, limit)) {
        (void)key;
        if (handle == 0) continue;
        const std::uint64_t klass = r.u64(handle);
        if (r.class_name(klass) != std::make_pair(std::string("UIInstanceHandle"), std::string())) continue;
        const ClassLayout& layout = r.layout(klass);
        const FieldLayout* status = layout.field("<Status>k__BackingField");
        const FieldLayout* held = layout.field("<Instance>k__BackingField");
        if (status == nullptr || held == nullptr ||
            (walk.typed_handles && ((status->type_code != TYPE_I4 && status->type_code != TYPE_VALUETYPE) ||
                                    (held->type_code != TYPE_CLASS && held->type_code != TYPE_GENERICINST && held->type_code != TYPE_OBJECT)))) {
            throw MemoryValueError(walk.handle_changed);
        }
        if (static_cast<std::int32_t>(little_endian(watch(handle + static_cast<std::uint64_t>(status->offset), 4), 0, 4)) != 2) continue;
        const std::uint64_t instance = little_endian(watch(handle + static_cast<std::uint64_t>(held->offset), 8), 0, 8);
        if (instance == 0) continue;
        visit(r.class_name(r.u64(instance)), instance);
    }
}

}  // namespace mini_torvek
