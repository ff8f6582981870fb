#pragma once
// The types of the character's own dialogue read that the reads it calls
// on the way share with it: the read session, what it keeps between reads,
// and the digest its records are named by. The operand tree and the direct
// source's reads run inside a DialogueBindingSession's read, so they
// include this header and not the binding's checks (dialogue_binding.hpp),
// which call them.
//
// Threads: as each type says.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/ui/ui_layout_observer.hpp"

namespace mini_torvek {
struct CharacterContext;
}

namespace torvek2 {
struct NameSourceCheck;  // records/dialogue_read.hpp
}

namespace torvek2::dialogue_binding {

// What the inline continuation read learned of one field's runtime type,
// by (class, declared field index): the closed Optional class and every
// range its type walk watched. A later read of the same field on the same
// process takes the closed class from here and adds those ranges, with the
// bytes they were read with, to its own watch list, so its final check
// still reads every one of them again.
struct ContinuationType {
    std::uint64_t closed = 0;
    std::vector<mini_torvek::MemorySession::Guard> ranges;
};
using ContinuationMemo = std::map<std::pair<std::uint64_t, std::int64_t>, ContinuationType>;

// The ranges the last dialogue read of a process touched, for the next
// read of the same process (see mini_torvek::ReadPlans).
using DialogueReadPlans = mini_torvek::ReadPlans;

class DialogueBindingSession;

// What the last whole, stable dialogue read of a process rested on: every
// range it read or watched, with the bytes it found there, and the record
// it made. The read is a function of those bytes, the process, its module
// and client pins, and the documents it was read under; while all of them
// are the same, walking again would take the same path to the same record.
// So a later read that finds every one of those ranges unchanged, in one
// batched read, takes the record (with its own observation time and
// static name check) and watches the same ranges with the same bytes:
// its caller's final check still reads each of them again. A read that
// met a failed process read is not kept, since what failed may read later;
// nor one that read some range twice with different bytes. A kept read is
// recalled once a later walk of the same basis read the same ranges (the
// first walks of a process also read class metadata, which later ones take
// from the shared class facts).
//
// Threads: shared by the sessions of one owner on any thread; one lock
// guards the kept read.
class ProvenDialogue {
public:
    using Guard = mini_torvek::MemorySession::Guard;
    // The kept record when it is `session`'s process under the same
    // documents and every kept range holds its bytes now, observed now and
    // with the static name check `name_check` gives (asked only then);
    // `guards` then gets the kept read's watch list. None otherwise, reading
    // nothing when nothing fits. A failed batch read is a miss (the caller
    // walks and meets the failure itself); a cancelled one raises.
    std::optional<nlohmann::json> recall(ui_layout_observer::CurrentUILayoutSession& session, std::vector<Guard>& guards,
                                         const std::function<NameSourceCheck()>& name_check);
    // The same recall into `into`, which keeps what it was given: a record
    // already copied from the kept read that is recalled again has only its
    // times and name check set again, and the watch list is the kept read's
    // own, shared. Leaves `into` as it was on a miss.
    struct Recalled {
        std::shared_ptr<nlohmann::json> record;  // observed at the last recall
        std::shared_ptr<const std::vector<Guard>> guards;
        std::shared_ptr<const void> from;  // the kept read `record` was copied from
    };
    bool recall(ui_layout_observer::CurrentUILayoutSession& session, Recalled& into, const std::function<NameSourceCheck()>& name_check);
    // Keeps the stable `snapshot` of `session`'s read with every range it
    // logged and watched (replacing what was kept); keeps nothing, and
    // forgets the earlier read, when two of those ranges disagree.
    void keep(ui_layout_observer::CurrentUILayoutSession& session, const mini_torvek::Reader::ReadLog& log,
              const std::vector<Guard>& guards, const nlohmann::json& snapshot);
    void forget();

    struct Basis;
    struct Proof;

private:
    std::mutex mutex_;
    std::shared_ptr<const Proof> proof_;
};

// The character's own dialogue read through its own dialogue player and
// replicated dialogue only: no heap scan, no game call, no write. A typed
// UI layout session (its reader, plan, watch list and field validation)
// whose shape lookup takes the binding document's classes first, then the
// direct dialogue source's, then the UI map's runtime shapes; each document
// only while its client pins are the session plan's. Every value read here
// is watched, so the caller's final stability check covers it. The session
// serves one read and is closed with its scope; it belongs to the thread
// that opened it.
class DialogueBindingSession : public ui_layout_observer::CurrentUILayoutSession {
public:
    DialogueBindingSession(std::uint32_t pid, std::stop_token stop = {}, mini_torvek::ReaderFactory factory = {},
                           mini_torvek::ReadSources sources = {});
    // A dialogue session over another session's open reader and plans with
    // an empty watch list (`from` reads nothing while it lives). `memo`: the
    // classes an earlier dialogue session over the same reader validated
    // (field_memo()), so a second read of one recheck validates nothing twice;
    // `continuations` likewise (continuation_types()).
    DialogueBindingSession(ui_layout_observer::CurrentUILayoutSession& from, Share, FieldMemo memo = {},
                           ContinuationMemo continuations = {});

    const nlohmann::json& source_shape(const std::string& name, const std::optional<std::string>& ns = std::nullopt) override;

    // The declared field `name` of `owner` after the object's class was
    // validated against the owner's shape.
    const nlohmann::json& field(std::uint64_t object, const std::string& owner, const std::string& name);
    // The watched reference in a field declared as a class, generic
    // instance, object or array.
    std::uint64_t reference(std::uint64_t object, const std::string& owner, const std::string& name);
    // The watched value of a string (null for a null reference), Boolean
    // (0 or 1 only) or 8/32/64-bit integer field.
    nlohmann::json primitive(std::uint64_t object, const std::string& owner, const std::string& name);
    // The presence flag of an inline replicated state of type `state_type`.
    bool state_present(std::uint64_t object, const std::string& owner, const std::string& name, const std::string& state_type);

    // {player, replicated, replicated_present} from the character's own roots.
    nlohmann::json owned_roots(const mini_torvek::CharacterContext& context);
    // The ordered selection rows of a prompt list (empty for a null list).
    nlohmann::json prompt_selections(std::uint64_t pointer);
    // The static name table check against the folder of the game executable
    // (a session whose reads use no static names answers a fixed record).
    virtual nlohmann::json verify_name_source();

    // The whole current dialogue of the active character on a fresh watch
    // list: identity, roots, the player and replicated records (play data,
    // operands, branches and selections) and, when both sides exist, the
    // request component; then the roots, the identity and every watched
    // range are read again (MapReadPending MSG_ROOTS_CHANGED,
    // MSG_IDENTITY_CHANGED, MSG_PROMPT_CHANGED when any differs) and the
    // snapshot is marked stable.
    nlohmann::json current_dialogue();

    // The play data record of the `DialoguePlayData` at `pointer` (null for
    // a null pointer): its ids, its action (for the two root action types
    // also its present continuations and its operand tree, or the operand
    // read's refusal) and its condition rows in list order.
    nlohmann::json play_data(std::uint64_t pointer);

    // The class validated against `shape` with a validation memo of its own:
    // the session's memo is set aside meanwhile and put back afterwards, so a
    // shape of another document never stands in for one validated here.
    mini_torvek::FieldOffsets validate_apart(std::uint64_t klass, const nlohmann::json& shape);
    // validate_apart once per class and shape in this session (a read walks
    // the same few classes every time), and the offsets it gave.
    void validate_apart_once(std::uint64_t klass, const nlohmann::json& shape);
    const mini_torvek::FieldOffsets& validated_apart(std::uint64_t klass, const nlohmann::json& shape);

    // While current_dialogue reads (before its final proof): the whole
    // object at `object` of the validated class `klass` read once as a
    // watched window its fields are then read from. Does nothing otherwise,
    // so a field read outside that read always reads the process.
    void window_object(std::uint64_t object, std::uint64_t klass);
    // While current_dialogue reads: the managed strings at `pointers` read
    // as watched windows in two batched calls (string_windows), so their
    // later reads are answered from them. False, and nothing read,
    // otherwise.
    bool window_strings(std::span<const std::uint64_t> pointers);
    // The watched string reference of a declared text field (MemoryValueError
    // for a field of another type); its text is read by the caller.
    std::uint64_t string_reference(std::uint64_t object, const std::string& owner, const std::string& name);

    // inline_value, its shapes checked once per object class and field in
    // this session: a later read of the same field of an object of the same
    // class watches the same bytes without checking them again.
    std::int64_t inline_id(std::uint64_t object, const std::string& owner, const std::string& field, const std::string& type,
                           const std::string& member);

    // The continuation field types this session's reads have walked.
    ContinuationMemo& continuation_types() { return continuations_; }

    // current_dialogue reads ahead by `plans` and keeps its own ranges there
    // (null: it reads field by field).
    void plan_reads(std::shared_ptr<DialogueReadPlans> plans) { plans_ = std::move(plans); }
    // current_dialogue keeps its stable reads in `proven` (null: none).
    void prove(std::shared_ptr<ProvenDialogue> proven) { proven_ = std::move(proven); }

private:
    // source_shape's lookup in the documents, then the UI map.
    const nlohmann::json& document_shape(const std::string& name, const std::optional<std::string>& ns);

    bool windowed_ = false;
    std::shared_ptr<DialogueReadPlans> plans_;
    std::shared_ptr<ProvenDialogue> proven_;
    // source_shape's answers, looked up without copying the names.
    using ShapeKey = std::pair<std::string, std::optional<std::string>>;
    using ShapeProbe = std::pair<std::string_view, std::optional<std::string_view>>;
    struct ShapeKeyLess {
        using is_transparent = void;
        static ShapeProbe view(const ShapeProbe& key) { return key; }
        static ShapeProbe view(const ShapeKey& key) {
            return {key.first, key.second ? std::optional<std::string_view>(*key.second) : std::nullopt};
        }
        template <class A, class B>
        bool operator()(const A& a, const B& b) const { return view(a) < view(b); }
    };
    std::map<ShapeKey, const nlohmann::json*, ShapeKeyLess> shapes_;
    // field()'s rows by shape and field name, found once per session.
    struct FieldKeyLess {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return a.first != b.first ? std::less<>{}(a.first, b.first) : std::string_view(a.second) < std::string_view(b.second);
        }
    };
    std::map<std::pair<const nlohmann::json*, std::string>, const nlohmann::json*, FieldKeyLess> field_rows_;
    std::set<std::pair<std::uint64_t, const nlohmann::json*>> validated_;  // (class, shape) pairs field() validated
    std::map<std::pair<std::uint64_t, const nlohmann::json*>, mini_torvek::FieldOffsets> apart_validated_;  // and validated_apart
    ContinuationMemo continuations_;
    // prompt_selections' list class and its fields' offsets, and the element
    // array's class with each element field's place (from the start of the
    // inline value) and type code.
    struct PromptList {
        std::uint64_t klass = 0;
        std::uint64_t array = 0, size = 0, version = 0;
    };
    std::optional<PromptList> prompt_list_;
    struct PromptElements {
        std::uint64_t array_class = 0;
        const nlohmann::json* shape = nullptr;
        std::map<std::string, std::pair<std::size_t, std::uint8_t>, std::less<>> places;
    };
    std::optional<PromptElements> prompt_elements_;
    // inline_id's checked fields: where the value sits in the object and its width.
    struct InlineField {
        std::uint64_t klass = 0;
        std::string owner, field, type, member;
        std::uint64_t offset = 0;
        std::size_t width = 0;
    };
    std::vector<InlineField> inline_fields_;
};

// SHA-256 (lower-case hex) of a record's compact text with sorted keys and
// non-ASCII characters written as themselves: the digest dialogue revisions
// and request transactions are named by.
std::string record_digest(const nlohmann::json& record);

}  // namespace torvek2::dialogue_binding
