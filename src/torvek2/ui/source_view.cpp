#include "torvek2/ui/source_view.hpp"

#include <algorithm>
#include <bit>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/kept_derivations.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::source_view {

using nlohmann::json;

namespace {

[[noreturn]] void view_pending(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }
[[noreturn]] void view_refuse(std::string_view text) { throw MemoryRefusal(std::string(text)); }

std::string view_member_text(const json& row, std::string_view key) {
    const json& v = value_of(row, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

std::uint64_t view_le_word(const std::string& bytes, std::size_t width) { return mini_torvek::little_endian(bytes, 0, static_cast<int>(width)); }

// The class rows of a source document by name, with how many rows carry
// each name. Documents are kept and shared while their files stay as they
// are, so a document is indexed once and the index shared by every view of
// it; an index is taken only while the document it was built from lives.
using ShapeIndex = std::map<std::string, std::pair<const json*, int>, std::less<>>;

std::shared_ptr<const ShapeIndex> shape_index(const std::shared_ptr<const json>& document) {
    static base::KeptDerivations<json, ShapeIndex, 1, 8> kept;
    return kept.get({document}, [&] {
        auto index = std::make_shared<ShapeIndex>();
        for (const json& row : array_or_empty(value_of(*document, "classes"))) {
            auto& [found, count] = (*index)[view_member_text(row, "name")];
            found = &row;
            ++count;
        }
        return std::shared_ptr<const ShapeIndex>(std::move(index));
    });
}

}  // namespace

// The declared type code of every member of every class row of a source
// document, by row then member name (of two fields of one name the last
// wins, as a scan of the row finds it). Kept per document like the shape
// index: a read asks for a member's form tens of times.
struct SourceView::MemberCodes {
    std::map<const json*, std::map<std::string, const json*, std::less<>>> rows;
};

namespace {

std::shared_ptr<const SourceView::MemberCodes> member_codes(const std::shared_ptr<const json>& document) {
    static base::KeptDerivations<json, SourceView::MemberCodes, 1, 8> kept;
    return kept.get({document}, [&] {
        auto codes = std::make_shared<SourceView::MemberCodes>();
        for (const json& row : array_or_empty(value_of(*document, "classes"))) {
            auto& members = codes->rows[&row];
            for (const json& f : array_or_empty(value_of(row, "fields"))) {
                const json& declared = value_of(f, "name");
                if (declared.is_string()) members[declared.get<std::string>()] = &value_of(value_of(f, "type"), "type_code");
            }
        }
        return std::shared_ptr<const SourceView::MemberCodes>(std::move(codes));
    });
}

// IL2CPP names of the one-argument game lists a count may read.
constexpr std::string_view COUNTED_LISTS[] = {"List`1", "MMList`1", "MMReadOnlyList`1", "Queue`1"};
constexpr int COUNTER_PARENT_LIMIT = 3;

}  // namespace

SourceView::SourceView(quest_ui_actions::QuestUIActionSession& session, const RootDocument& document, std::string_view ref,
                       std::string_view mismatch)
    : s(session), r(session.reader()), source_document(document.document), source_digest(document.source_hash), source_path(ref) {
    // A source pins its client build at its top level or in `source_version`.
    const json& version = value_of(*source_document, "source_version");
    for (const char* key : {"game_assembly_sha256", "metadata_sha256"}) {
        const json& pinned = value_of(version.is_object() ? version : *source_document, key);
        if (!pinned.is_string() || pinned != value_of(s.plan(), key)) view_refuse(mismatch);
    }
}

SourceView::~SourceView() = default;

std::string SourceView::source_ref() const { return source_path + "#sha256=" + source_digest; }

const json& SourceView::shape(const std::string& name) const {
    // The document never changes under the view: a row found once stays.
    if (const auto it = shape_cache.find(name); it != shape_cache.end()) return *it->second;
    const std::shared_ptr<const ShapeIndex> index = shape_index(source_document);
    const auto it = index->find(name);
    if (it == index->end() || it->second.second != 1) view_refuse(std::string(MSG_AMBIGUOUS_TYPE) + name);
    const json* found = it->second.first;
    shape_cache.emplace(name, found);
    return *found;
}

const std::map<std::string, std::int32_t>& SourceView::fields(std::uint64_t pointer, const std::string& name) {
    if (pointer == 0) view_pending(std::string(MSG_OBJECT_ABSENT) + name);
    const json& declared = shape(name);
    const std::uint64_t own = r.u64(pointer);
    if (const auto it = field_cache.find(std::pair<std::uint64_t, std::string_view>(own, name)); it != field_cache.end()) return it->second;
    const std::pair<std::string, std::string> wanted{name, view_member_text(declared, "namespace")};
    std::uint64_t klass = own;
    for (int step = 0; step < CLASS_WALK_LIMIT && klass != 0; ++step) {
        if (r.class_name(klass) == wanted) {
            const mini_torvek::ClassLayout& layout = r.layout(klass);
            std::map<std::string, std::int32_t> offsets;
            for (const json& f : array_or_empty(value_of(declared, "fields"))) {
                const std::string member = view_member_text(f, "name");
                const mini_torvek::FieldLayout* live = layout.field(member);
                const json& code = value_of(value_of(f, "type"), "type_code");
                if (live == nullptr || !code.is_number_integer() || code.get<int>() != live->type_code || live->offset < 0) {
                    view_refuse(std::string(MSG_FIELD_CHANGED) + name + "." + member);
                }
                offsets[member] = live->offset;
            }
            return field_cache[{own, name}] = std::move(offsets);
        }
        klass = r.u64(klass + CLASS_PARENT_AT);
    }
    view_refuse(std::string(MSG_ANCESTOR_MISMATCH) + name);
}

std::uint64_t SourceView::address(std::uint64_t pointer, const std::string& name, const std::string& member) {
    const auto& offsets = fields(pointer, name);
    const auto it = offsets.find(member);
    if (it == offsets.end()) throw mini_torvek::MemoryFieldMissing(member);
    return pointer + static_cast<std::uint64_t>(static_cast<std::int64_t>(it->second));
}

json SourceView::value(std::uint64_t pointer, const std::string& name, const std::string& member, const std::optional<std::string>& fmt) {
    const std::uint64_t at = address(pointer, name, member);
    enum class Form { Bool, U8, I32, U32, F32, I64, U64, None } form = Form::None;
    if (!fmt) {
        if (!member_codes_) member_codes_ = member_codes(source_document);
        int code = -1;
        if (const auto row = member_codes_->rows.find(&shape(name)); row != member_codes_->rows.end()) {
            if (const auto it = row->second.find(member); it != row->second.end()) code = it->second->get<int>();
        }
        switch (code) {
            case 2: form = Form::Bool; break;
            case 8:
            case 17: form = Form::I32; break;
            case 9: form = Form::U32; break;
            case 14:
            case 18:
            case 21:
            case 24:
            case 28:
            case 29: form = Form::U64; break;
            default: view_refuse(std::string(MSG_UNSUPPORTED_SCALAR) + member);
        }
    } else {
        static const std::pair<std::string_view, Form> NAMED[] = {{"bool", Form::Bool}, {"u8", Form::U8},   {"i32", Form::I32}, {"u32", Form::U32},
                                                                  {"f32", Form::F32},   {"i64", Form::I64}, {"u64", Form::U64}};
        for (const auto& [text, named] : NAMED) {
            if (*fmt == text) form = named;
        }
    }
    switch (form) {
        case Form::Bool: {
            const std::uint64_t byte = view_le_word(s.watch(at, 1), 1);
            if (byte > 1) view_refuse(MSG_INVALID_BOOL);
            return byte == 1;
        }
        case Form::U8: return view_le_word(s.watch(at, 1), 1);
        case Form::I32: return static_cast<std::int32_t>(view_le_word(s.watch(at, 4), 4));
        case Form::U32: return static_cast<std::uint32_t>(view_le_word(s.watch(at, 4), 4));
        case Form::F32: return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(view_le_word(s.watch(at, 4), 4))));
        case Form::I64: return static_cast<std::int64_t>(view_le_word(s.watch(at, 8), 8));
        case Form::U64: return view_le_word(s.watch(at, 8), 8);
        case Form::None: break;
    }
    view_refuse(std::string(MSG_UNSUPPORTED_SCALAR) + member);
}

std::uint64_t SourceView::singleton(const std::string& name) {
    const json& row = s.schema(name);
    std::uint64_t klass = 0;
    try {
        klass = mini_torvek::detail::class_of(r, s.base(), row);
    } catch (const mini_torvek::MemoryRuntimeError&) {
        view_pending(std::string(MSG_SINGLETON_ABSENT) + name);
    }
    const mini_torvek::FieldOffsets& statics = s.fields(klass, row);
    const auto it = statics.find("instance");
    if (it == statics.end()) throw mini_torvek::MemoryFieldMissing("instance");
    const std::uint64_t data = r.u64(klass + CLASS_STATICS_AT);
    if (data == 0) view_pending(std::string(MSG_SINGLETON_ABSENT) + name);
    const std::uint64_t instance = view_le_word(s.watch(data + static_cast<std::uint64_t>(static_cast<std::int64_t>(it->second)), 8), 8);
    if (instance == 0 || r.u64(instance) != klass) view_pending(std::string(MSG_SINGLETON_ABSENT) + name);
    return instance;
}

void SourceView::verify_methods() {
    for (const json& row : array_or_empty(value_of(*source_document, "methods"))) {
        std::string bytes;
        try {
            bytes = base::from_hex(view_member_text(row, "raw_hex"));
        } catch (const std::invalid_argument&) {
            view_refuse(MSG_METHOD_HASH);
        }
        if (bytes.empty() || base::sha256_hex(bytes) != view_member_text(row, "sha256")) view_refuse(MSG_METHOD_HASH);
        const std::string changed = std::string(MSG_METHOD_CHANGED) + view_member_text(row, "owner") + "." + view_member_text(row, "name");
        const std::optional<std::int64_t> rva = integer_field(row, "rva");
        if (!rva || *rva < 0) view_refuse(changed);
        std::string loaded;
        try {
            loaded = r.read(s.base() + static_cast<std::uint64_t>(*rva), bytes.size());
        } catch (const mini_torvek::MemoryError&) {
            view_refuse(changed);
        }
        if (loaded != bytes) view_refuse(changed);
    }
}

std::int64_t SourceView::count(std::uint64_t pointer, std::int64_t limit) {
    if (pointer == 0) view_pending(MSG_COLLECTION_ABSENT);
    std::uint64_t klass = r.u64(pointer);
    const std::string& list_name = r.class_name(klass).first;
    if (std::find(std::begin(COUNTED_LISTS), std::end(COUNTED_LISTS), list_name) == std::end(COUNTED_LISTS)) {
        view_refuse(std::string(MSG_UNSUPPORTED_COLLECTION) + list_name);
    }
    const mini_torvek::FieldLayout* size = nullptr;
    const mini_torvek::FieldLayout* version = nullptr;
    for (int step = 0; step <= COUNTER_PARENT_LIMIT && klass != 0 && !(size && version); ++step) {
        for (const mini_torvek::FieldLayout& f : r.layout(klass).fields) {
            const std::string bare = mini_torvek::strip_underscores(f.name);
            if (bare == "size" && size == nullptr) size = &f;
            if (bare == "version" && version == nullptr) version = &f;
        }
        klass = r.u64(klass + CLASS_PARENT_AT);
    }
    if (size == nullptr || version == nullptr) view_refuse(MSG_COUNTERS_UNAVAILABLE);
    if (size->type_code != mini_torvek::TYPE_I4 || version->type_code != mini_torvek::TYPE_I4) view_refuse(MSG_COUNTER_TYPE);
    const auto at = [&](const mini_torvek::FieldLayout* f) { return pointer + static_cast<std::uint64_t>(static_cast<std::int64_t>(f->offset)); };
    const auto n = static_cast<std::int32_t>(view_le_word(s.watch(at(size), 4), 4));
    s.watch(at(version), 4);
    if (n < 0 || n > limit) view_refuse(MSG_COLLECTION_BOUND);
    return n;
}

}  // namespace torvek2::source_view
