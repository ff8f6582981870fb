#pragma once
// SourceView: the typed projection of game objects that the UI readers
// share. Class declarations, pinned method bytes and the client build come
// from one source document; every value it returns goes through the
// session's watch list, and nothing here runs game code or sends input.
// The Escape receiver's view and the HUD interaction view derive from it,
// each with its own document.
//
// Threads: a view belongs to the thread of its session.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/ui/root_documents.hpp"

namespace mini_torvek {
class Reader;
}
namespace torvek2::quest_ui_actions {
class QuestUIActionSession;
}

namespace torvek2::source_view {

inline constexpr int CLASS_WALK_LIMIT = 8;
inline constexpr std::uint64_t CLASS_PARENT_AT = 88;
inline constexpr std::uint64_t CLASS_STATICS_AT = 184;
inline constexpr std::int64_t COUNT_LIMIT = 256;

inline constexpr std::string_view MSG_AMBIGUOUS_TYPE = "ambiguous escape type ";
inline constexpr std::string_view MSG_OBJECT_ABSENT = "current escape object absent: ";
inline constexpr std::string_view MSG_ANCESTOR_MISMATCH = "current escape ancestor mismatch: ";
inline constexpr std::string_view MSG_FIELD_CHANGED = "current escape field changed: ";
inline constexpr std::string_view MSG_INVALID_BOOL = "invalid current escape bool";
inline constexpr std::string_view MSG_UNSUPPORTED_SCALAR = "unsupported escape scalar ";
inline constexpr std::string_view MSG_SINGLETON_ABSENT = "current singleton absent: ";
inline constexpr std::string_view MSG_METHOD_HASH = "packaged escape method hash changed";
inline constexpr std::string_view MSG_METHOD_CHANGED = "loaded escape method changed: ";
inline constexpr std::string_view MSG_COLLECTION_ABSENT = "current escape collection absent";
inline constexpr std::string_view MSG_UNSUPPORTED_COLLECTION = "unsupported escape collection ";
inline constexpr std::string_view MSG_COUNTERS_UNAVAILABLE = "current collection size/version unavailable";
inline constexpr std::string_view MSG_COUNTER_TYPE = "collection counter type changed";
inline constexpr std::string_view MSG_COLLECTION_BOUND = "current escape collection outside bound";

// The typed reads over an open quest UI session. Not-ready states are
// MapReadPending, changed shapes, code or impossible values
// mini_torvek::MemoryValueError. Derived views share the session by
// reference; the session must outlive the view.
class SourceView {
public:
    virtual ~SourceView();
    SourceView(const SourceView&) = delete;
    SourceView& operator=(const SourceView&) = delete;

    // The one declaration of that name in the source's `classes`.
    const nlohmann::json& shape(const std::string& name) const;
    // Member name to offset of the declared class `name` for the object at
    // `pointer`: its own class or one of its first ancestors must carry the
    // declared name and namespace, and every declared member must be a field
    // of that class with the declared type code.
    const std::map<std::string, std::int32_t>& fields(std::uint64_t pointer, const std::string& name);
    // One watched read of a declared member, by its type code: Boolean,
    // signed and unsigned 32-bit, enum (32-bit), references and native
    // integers (unsigned 64-bit). `fmt` reads another code as "f32", "i32",
    // "u32", "i64", "u64" or "u8".
    nlohmann::json value(std::uint64_t pointer, const std::string& name, const std::string& member,
                         const std::optional<std::string>& fmt = std::nullopt);
    // The static `instance` of a singleton class the session's plan declares.
    std::uint64_t singleton(const std::string& name);
    // Every pinned method: its packaged bytes match their digest and the
    // loaded code at the image base plus its rva is those bytes.
    void verify_methods();
    // The element count of a game List, MMList, MMReadOnlyList or Queue; its
    // version is watched too.
    std::int64_t count(std::uint64_t pointer, std::int64_t limit = COUNT_LIMIT);

    const nlohmann::json& source() const { return *source_document; }
    const std::string& source_hash() const { return source_digest; }
    // The source path with "#sha256=" and the digest of its bytes.
    std::string source_ref() const;

protected:
    // A view over `document` (`ref` under the engine root); `mismatch` is
    // its refusal (MemoryValueError) when the document pins another client
    // build than the session's plan.
    SourceView(quest_ui_actions::QuestUIActionSession& session, const RootDocument& document, std::string_view ref,
               std::string_view mismatch);

    // The address of a declared member of the object at `pointer`.
    std::uint64_t address(std::uint64_t pointer, const std::string& name, const std::string& member);

    quest_ui_actions::QuestUIActionSession& s;
    mini_torvek::Reader& r;

private:
    std::shared_ptr<const nlohmann::json> source_document;
    std::string source_digest;
    std::string source_path;
    // By (class word, declared name); looked up without copying the name.
    struct FieldKeyOrder {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return a.first < b.first || (a.first == b.first && std::string_view(a.second) < std::string_view(b.second));
        }
    };
    std::map<std::pair<std::uint64_t, std::string>, std::map<std::string, std::int32_t>, FieldKeyOrder> field_cache;
    mutable std::map<std::string, const nlohmann::json*, std::less<>> shape_cache;

public:
    // The declared type codes of the document's members (kept per document).
    struct MemberCodes;

private:
    std::shared_ptr<const MemberCodes> member_codes_;
};

}  // namespace torvek2::source_view
