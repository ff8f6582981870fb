#pragma once
// The records of a quest run's input path, typed (the ids a run is bound to
// are in record_id.hpp): what the action port answers for one sent input
// (`InputReceipt`), the run's pending input (`PendingInput`), a bag recovery
// (`BagRecovery`) and the run record itself (`RunState`, the journal's
// "torvek.graph-run.v1").
//
// Fields keep the journal's key names. Each record has one codec,
// `to_json`/`from_json`, and the codec writes back exactly what it read: a
// member that was absent stays absent, a null one stays null, and members
// this engine does not know (a record written by a later engine) are kept in
// `unknown_members` and written again, so a journal read and saved again
// keeps its bytes. What the planners or the game decide the shape of
// (planner receipts, proposals, evidence, material supply states, wait
// contracts) stays a JSON value, held as an EvidenceValue. `from_json`
// raises std::invalid_argument "record_field_invalid:<key>" for a known
// member of the wrong kind.
//
// Threads: values; any thread (a pending input keeps its members' texts as
// its record is written, see MemberTexts).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/evidence_value.hpp"
#include "torvek2/records/record_id.hpp"

namespace base {
struct CanonicalStyle;
}

namespace torvek2 {

// ---- the input receipt ----

// How far an input is known to have gone. An answer outside this
// vocabulary reads as `unknown`: an outcome the engine cannot name is not a
// known one.
enum class InputStatus { blocked, dry_run, unknown, sent_unconfirmed, no_effect };
std::string_view to_text(InputStatus status);
InputStatus input_status(std::string_view text);

// What the action port answers for one sent input (a tape of rows): the
// outcome, whether anything may have reached the game, and the adapter's
// receipt of every row it sent.
struct InputReceipt {
    std::optional<bool> attempted;
    std::optional<bool> effect_confirmed;
    std::optional<std::string> evidence_ref;
    std::optional<std::string> operation_id;
    std::optional<std::string> reason;
    // The adapter's row receipts, as the input ledger keeps them.
    std::optional<EvidenceValue> receipts;
    InputStatus status = InputStatus::unknown;
    // A status text outside the vocabulary as it was read (`status` then
    // reads `unknown`): written back as read while `status` stays unknown,
    // so a reader handed the record sees what its writer wrote.
    std::string unnamed_status;
    EvidenceValue unknown_members = EvidenceValue::object();

    // Blocked and explicitly not attempted: nothing reached the game.
    bool not_attempted() const { return status == InputStatus::blocked && attempted == false; }
    // The status as written.
    std::string_view status_text() const;
    nlohmann::json to_json() const&;
    // The same record, its members moved out of this one.
    nlohmann::json to_json() &&;
    static InputReceipt from_json(const nlohmann::json& record);
};

// ---- the pending input ----

// The file text of a record's members, each kept as it was first written in
// a record's text: a pending input is written with every save of its run
// while it stays pending, and its large members (the planner's receipt, the
// proposal, the record it replaced, the port's receipt) never change once
// it is set, so each is written once and its text reused. The texts go with
// the record when it is copied or moved. A text asked for in another style
// or at another depth is written afresh; a member set anew in place must be
// forgotten (`forget`), which the record's own setters do.
//
// Threads: a record whose text is being written is not read by another
// thread at the same time (the texts are kept as it is written).
class MemberTexts {
public:
    // Appends the kept text of the member `key`, written in `style` as a
    // value `level` levels deep; false when none is kept for that place.
    bool append(std::string& out, std::string_view key, const base::CanonicalStyle& style, int level) const;
    // Keeps `text` as the member's text in that place.
    void keep(std::string_view key, std::string_view text, const base::CanonicalStyle& style, int level) const;
    void forget(std::string_view key);

private:
    struct Entry {
        std::string key;
        std::string text;
        bool compact = false;
        bool ensure_ascii = false;
        int indent = 0;
        int level = 0;
    };
    mutable std::vector<Entry> entries_;
};

// Where the run's one open input stands: its intent on disk, the port's
// answer, or an intermediate effect the planner confirmed.
enum class PendingStatus { intent_persisted, effect_confirmed, blocked, dry_run, unknown, sent_unconfirmed, no_effect };
std::string_view to_text(PendingStatus status);
PendingStatus pending_status(InputStatus status);

struct PendingInput {
    std::optional<std::int64_t> after_sequence;
    std::optional<InputReceipt> input_receipt;
    std::optional<EvidenceValue> intermediate_effect_evidence;
    // Absent for a recovery's input, which belongs to the recovery.
    std::optional<std::string> node_id;
    std::optional<std::string> operation_id;
    // The planner's own memory of the input (its shape is the planner's).
    std::optional<EvidenceValue> planner_receipt;
    std::optional<EvidenceValue> proposal;
    // The input this one followed, as its record stood (null: none).
    std::optional<EvidenceValue> resolved_input;
    // An intent's: the pending record it replaced (null: none), without its
    // own `previous`; pending again when the intent is proven never sent.
    std::optional<EvidenceValue> previous;
    PendingStatus status = PendingStatus::intent_persisted;
    // As the input receipt's: a status text outside the vocabulary as read.
    std::string unnamed_status;
    EvidenceValue unknown_members = EvidenceValue::object();
    // The text of its large members as its run's file holds them. They are
    // set before the record is first saved and after that only through
    // `answer`.
    MemberTexts texts;

    // Takes the port's answer: the receipt and the status it leaves.
    void answer(InputReceipt receipt);
    // Keeps as the text of `previous` that of `replaced` without its own
    // `previous`, made from the texts `replaced` keeps: for a record whose
    // `previous` is `replaced`'s record without its `previous`, standing
    // `level` levels deep in a text written in `style`.
    void keep_previous_text(const PendingInput& replaced, const base::CanonicalStyle& style, int level);
    // The planner's receipt, null when there is none.
    const nlohmann::json& receipt() const;
    // The status as written.
    std::string_view status_text() const;
    nlohmann::json to_json() const&;
    // The same record, its members moved out of this one.
    nlohmann::json to_json() &&;
    static PendingInput from_json(const nlohmann::json& record);
};

// A pending input or null, as records embed one; one given away has its
// evidence moved into the record.
nlohmann::json pending_json(const std::optional<PendingInput>& pending);
nlohmann::json pending_json(std::optional<PendingInput>&& pending);
std::optional<PendingInput> pending_from_json(const nlohmann::json& value);

// ---- the bag recovery ----

struct BagRecovery {
    std::optional<PendingInput> child_pending;
    std::string kind = "bag_obstruction";
    EvidenceValue parent_node;
    bool parent_pending_preserved = false;
    EvidenceValue unknown_members = EvidenceValue::object();

    nlohmann::json to_json() const;
    static BagRecovery from_json(const nlohmann::json& record);
};

// ---- the run record ----

inline constexpr std::string_view RUN_SCHEMA = "torvek.graph-run.v1";

enum class RunStatus { paused, running, waiting, blocked, complete };
std::string_view to_text(RunStatus status);
// std::invalid_argument "record_field_invalid:status" for another text.
RunStatus run_status(std::string_view text);

struct RunState {
    std::optional<CharacterId> character_id;
    std::int64_t cursor = 0;
    // The newest events, oldest first; older ones are in the history file.
    std::vector<EvidenceValue> events;
    std::int64_t events_archived = 0;
    EvidenceValue goal_reservations = EvidenceValue::array();
    std::string graph_fingerprint;
    EvidenceValue last_observation_clock;
    std::optional<std::string> last_observed_at;
    std::int64_t last_sequence = 0;
    EvidenceValue material_ancestry = EvidenceValue::array();
    EvidenceValue material_commitments = EvidenceValue::array();
    EvidenceValue material_supply;
    std::string mode;
    // The settlement of every node settled so far, by node id.
    std::map<std::string, EvidenceValue, std::less<>> nodes;
    std::optional<PendingInput> pending;
    std::optional<std::int64_t> quest_accept_time;
    EvidenceValue quest_id;
    std::string reason;
    std::optional<BagRecovery> recovery;
    std::string run_id;
    std::string schema = std::string(RUN_SCHEMA);
    std::optional<SessionId> session_id;
    RunStatus status = RunStatus::paused;
    EvidenceValue wait_contract;
    EvidenceValue unknown_members = EvidenceValue::object();

    nlohmann::json to_json() const;
    // The record with an empty `events` list, for a writer that writes the
    // events from texts it keeps.
    nlohmann::json to_json_without_events() const;
    // Appends the record's text as base::append_canonical writes to_json()
    // in `style`, written straight from the members, its events given as
    // the joined text of their items, each as append_event_item wrote it. A
    // saved record is mostly its events, which never change once appended:
    // their owner writes each item once and keeps them joined.
    void append_text(std::string& out, std::string_view event_items, const base::CanonicalStyle& style) const;
    // The same text without the events' items, which a writer that keeps
    // them joined puts in whole at the answered position of `out`: their
    // text as `event_items_text` gives it (`has_events` whether there are
    // any).
    std::size_t append_text_without_items(std::string& out, bool has_events, const base::CanonicalStyle& style) const;
    // The joined items as they stand between the brackets of `events`: the
    // first one's comma left out.
    static std::string_view event_items_text(std::string_view event_items, const base::CanonicalStyle& style);
    // Appends one event as an item of the record's `events` in `style`: the
    // items' separator (the comma, which the first item goes without, and
    // in an indented style a line break and the item's indent), then the
    // event at its depth in the record (level 2).
    static void append_event_item(std::string& items, const nlohmann::json& event, const base::CanonicalStyle& style);
    // A saved record; members a record written before they existed lack
    // get their starting values.
    static RunState from_json(const nlohmann::json& record);
};

}  // namespace torvek2
