#include "torvek2/records/run_state.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "torvek2/records/enum_texts.hpp"
#include "torvek2/records/records.hpp"

namespace torvek2 {

using json = nlohmann::json;

// Named apart: batched builds put this file beside the record helpers.
namespace run_state_codec {
namespace {

// Reads the members of one record: each known member once, by kind, and
// what is left over is the record's unknown members.
class Members {
public:
    explicit Members(const json& record, std::string_view what) {
        if (!record.is_object()) record_field_invalid(what);
        rest_ = record;
    }
    // The member, taken out of the rest; nothing when absent.
    std::optional<json> take(std::string_view key) {
        auto& object = rest_.get_ref<json::object_t&>();
        const auto at = object.find(key);
        if (at == object.end()) return std::nullopt;
        json value = std::move(at->second);
        object.erase(at);
        return value;
    }
    // Present, of any kind (null included); `fallback` when absent.
    json value(std::string_view key, json fallback = nullptr) {
        auto v = take(key);
        return v ? std::move(*v) : std::move(fallback);
    }
    std::optional<std::string> text(std::string_view key) {
        auto v = take(key);
        if (!v) return std::nullopt;
        if (!v->is_string()) record_field_invalid(key);
        return v->get<std::string>();
    }
    std::string required_text(std::string_view key) {
        auto v = text(key);
        if (!v) record_field_invalid(key);
        return *v;
    }
    // A text, or null; absent and null both read as nothing.
    std::optional<std::string> nullable_text(std::string_view key) {
        auto v = take(key);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_string()) record_field_invalid(key);
        return v->get<std::string>();
    }
    std::optional<bool> flag(std::string_view key) {
        auto v = take(key);
        if (!v) return std::nullopt;
        if (!v->is_boolean()) record_field_invalid(key);
        return v->get<bool>();
    }
    std::optional<std::int64_t> integer(std::string_view key) {
        auto v = take(key);
        if (!v) return std::nullopt;
        const auto i = v->is_boolean() ? std::nullopt : base::integer_value(*v);
        if (!i) record_field_invalid(key);
        return i;
    }
    std::optional<std::int64_t> nullable_integer(std::string_view key) {
        auto v = take(key);
        if (!v || v->is_null()) return std::nullopt;
        const auto i = v->is_boolean() ? std::nullopt : base::integer_value(*v);
        if (!i) record_field_invalid(key);
        return i;
    }
    template <class Id>
    std::optional<Id> id(std::string_view key) {
        auto v = take(key);
        if (!v || v->is_null()) return std::nullopt;
        auto read = Id::read(*v);
        if (!read) record_field_invalid(key);
        return read;
    }
    json rest() { return std::move(rest_); }

private:
    json rest_;
};

// Writes the members of one record in key order; unknown members join them.
void put(json& out, std::string_view key, json value) { out.get_ref<json::object_t&>().emplace(key, std::move(value)); }

template <class T>
void put_optional(json& out, std::string_view key, const std::optional<T>& value) {
    if (value) put(out, key, json(*value));
}

json with_unknown(json out, const json& unknown) {
    if (unknown.is_object()) {
        for (const auto& [key, value] : unknown.items()) out.get_ref<json::object_t&>().emplace(key, value);
    }
    return out;
}

json with_unknown(json out, json&& unknown) {
    if (unknown.is_object()) {
        auto& members = out.get_ref<json::object_t&>();
        for (auto& [key, value] : unknown.get_ref<json::object_t&>()) members.emplace(key, std::move(value));
    }
    return out;
}

// How a record's JSON value members go into its JSON form: copied, or moved
// out of a record that is moved from.
struct CopyMember {
    const json& operator()(const EvidenceValue& value) const { return *value; }
};
struct MoveMember {
    json&& operator()(EvidenceValue& value) const { return std::move(*value); }
};

template <class Receipt, class Take>
json receipt_record(Receipt& r, Take take) {
    json out = json::object();
    put_optional(out, "attempted", r.attempted);
    put_optional(out, "effect_confirmed", r.effect_confirmed);
    put_optional(out, "evidence_ref", r.evidence_ref);
    put_optional(out, "operation_id", r.operation_id);
    put_optional(out, "reason", r.reason);
    if (r.receipts) put(out, "receipts", take(*r.receipts));
    put(out, "status", r.status_text());
    return with_unknown(std::move(out), take(r.unknown_members));
}

template <class Pending, class Take>
json pending_record(Pending& p, Take take) {
    json out = json::object();
    put_optional(out, "after_sequence", p.after_sequence);
    if (p.input_receipt) put(out, "input_receipt", receipt_record(*p.input_receipt, take));
    if (p.intermediate_effect_evidence) put(out, "intermediate_effect_evidence", take(*p.intermediate_effect_evidence));
    put_optional(out, "node_id", p.node_id);
    put_optional(out, "operation_id", p.operation_id);
    if (p.planner_receipt) put(out, "planner_receipt", take(*p.planner_receipt));
    if (p.proposal) put(out, "proposal", take(*p.proposal));
    if (p.previous) put(out, "previous", take(*p.previous));
    if (p.resolved_input) put(out, "resolved_input", take(*p.resolved_input));
    put(out, "status", p.status_text());
    return with_unknown(std::move(out), take(p.unknown_members));
}

constexpr EnumTexts<InputStatus, 5> INPUT_STATUS_TEXTS = {{
    {InputStatus::blocked, "blocked"},
    {InputStatus::dry_run, "dry_run"},
    {InputStatus::unknown, "unknown"},
    {InputStatus::sent_unconfirmed, "sent_unconfirmed"},
    {InputStatus::no_effect, "no_effect"},
}};

constexpr EnumTexts<PendingStatus, 7> PENDING_STATUS_TEXTS = {{
    {PendingStatus::intent_persisted, "intent_persisted"},
    {PendingStatus::effect_confirmed, "effect_confirmed"},
    {PendingStatus::blocked, "blocked"},
    {PendingStatus::dry_run, "dry_run"},
    {PendingStatus::unknown, "unknown"},
    {PendingStatus::sent_unconfirmed, "sent_unconfirmed"},
    {PendingStatus::no_effect, "no_effect"},
}};

constexpr EnumTexts<RunStatus, 5> RUN_STATUS_TEXTS = {{
    {RunStatus::paused, "paused"},
    {RunStatus::running, "running"},
    {RunStatus::waiting, "waiting"},
    {RunStatus::blocked, "blocked"},
    {RunStatus::complete, "complete"},
}};


// Writes one object's members as the canonical writer lays them out at
// `level`: the known members, given in key order, merged with the unknown
// members (a known member written wins over an unknown one of its name, as
// in with_unknown), each value written straight from the typed member.
class MemberText {
public:
    MemberText(std::string& out, const base::CanonicalStyle& style, int level, const json& unknown = json())
        : out_(out), style_(style), level_(level), colon_(style.compact ? "\":" : "\": ") {
        // What starts each member but the first: its separator, then its
        // line's start; the first goes without the separator.
        between_.assign(style.compact || style.indent >= 0 ? "," : ", ");
        lead_at_ = between_.size();
        if (style.indent >= 0) between_.append(1, '\n').append(static_cast<std::size_t>(style.indent) * static_cast<std::size_t>(level + 1), ' ');
        if (unknown.is_object() && !unknown.empty()) {
            const auto& members = unknown.get_ref<const json::object_t&>();
            next_ = members.begin();
            end_ = members.end();
        }
        out_ += '{';
    }
    MemberText(const MemberText&) = delete;
    MemberText& operator=(const MemberText&) = delete;

    // Begins the member `key`, one of the record's own names (a plain
    // ASCII word); the caller writes its value at level() + 1.
    void key(std::string_view key) { begin(key, true); }
    void value(std::string_view name, const json& v) {
        key(name);
        base::append_canonical(out_, v, style_, level_ + 1);
    }
    // A member whose name is data (a node id): any text.
    void named_value(std::string_view name, const json& v) {
        begin(name, false);
        base::append_canonical(out_, v, style_, level_ + 1);
    }

    void text(std::string_view name, std::string_view v) {
        key(name);
        base::append_canonical_text(out_, v, style_);
    }
    void integer(std::string_view name, std::int64_t v) {
        key(name);
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        out_.append(digits, end);
    }
    void flag(std::string_view name, bool v) {
        key(name);
        out_ += v ? "true" : "false";
    }
    void null(std::string_view name) {
        key(name);
        out_ += "null";
    }
    template <class T>
    void optional_text(std::string_view name, const std::optional<T>& v) {
        if (v) text(name, *v);
    }
    void text_or_null(std::string_view name, const std::optional<std::string>& v) {
        if (v) {
            text(name, *v);
        } else {
            null(name);
        }
    }
    void integer_or_null(std::string_view name, const std::optional<std::int64_t>& v) {
        if (v) {
            integer(name, *v);
        } else {
            null(name);
        }
    }
    int level() const { return level_; }
    std::string& out() { return out_; }
    const base::CanonicalStyle& style() const { return style_; }

    // Writes the unknown members left and closes the object.
    void finish() {
        while (next_ != end_) {
            begin_member(next_->first);
            base::append_canonical(out_, next_->second, style_, level_ + 1);
            ++next_;
        }
        if (first_) {
            out_ += '}';
            return;
        }
        newline(level_);
        out_ += '}';
    }

private:
    // Writes the unknown members that come before `key`, then begins `key`.
    void begin(std::string_view key, bool plain) {
        while (next_ != end_ && next_->first < key) {
            begin_member(next_->first);
            base::append_canonical(out_, next_->second, style_, level_ + 1);
            ++next_;
        }
        if (next_ != end_ && next_->first == key) ++next_;
        begin_member(key, plain);
    }
    void newline(int level) {
        if (style_.indent < 0) return;
        out_ += '\n';
        out_.append(static_cast<std::size_t>(style_.indent) * static_cast<std::size_t>(level), ' ');
    }
    // Known members' names are plain ASCII words, written as they are;
    // unknown ones go through the string writer. Made for every member of
    // every save: each part goes in with its length known.
    void begin_member(std::string_view key, bool plain = false) {
        const std::string_view between = between_;
        out_.append(first_ ? between.substr(lead_at_) : between);
        first_ = false;
        if (plain) {
            out_ += '"';
            out_.append(key.data(), key.size());
            out_.append(colon_.data(), colon_.size());
        } else {
            base::append_canonical_text(out_, key, style_);
            out_.append(colon_.data() + 1, colon_.size() - 1);
        }
    }

    std::string& out_;
    const base::CanonicalStyle& style_;
    int level_;
    std::string_view colon_;  // a plain name's closing quote and the colon
    std::string between_;
    std::size_t lead_at_ = 0;  // where the line's start begins in between_
    bool first_ = true;
    json::object_t::const_iterator next_{};
    json::object_t::const_iterator end_{};
};

// What goes before each item but the first of an array whose items sit at
// `level` (the first takes it without its comma).
std::string item_separator(const base::CanonicalStyle& style, int level) {
    std::string out(style.compact || style.indent >= 0 ? "," : ", ");
    if (style.indent >= 0) out.append(1, '\n').append(static_cast<std::size_t>(style.indent) * static_cast<std::size_t>(level), ' ');
    return out;
}

void append_receipt(MemberText& into, const InputReceipt& r) {
    MemberText o(into.out(), into.style(), into.level() + 1, r.unknown_members);
    if (r.attempted) o.flag("attempted", *r.attempted);
    if (r.effect_confirmed) o.flag("effect_confirmed", *r.effect_confirmed);
    o.optional_text("evidence_ref", r.evidence_ref);
    o.optional_text("operation_id", r.operation_id);
    o.optional_text("reason", r.reason);
    if (r.receipts) o.value("receipts", *r.receipts);
    o.text("status", r.status_text());
    o.finish();
}

// A pending input as an object `level` levels deep (its `previous` left out
// unless `with_previous`); its large members' texts are the ones it keeps,
// written where it has none.
void append_pending_object(std::string& out, const PendingInput& p, const base::CanonicalStyle& style, int object_level, bool with_previous) {
    MemberText o(out, style, object_level, p.unknown_members);
    const int level = object_level + 1;
    const auto kept = [&](std::string_view key, const auto& write) {
        o.key(key);
        if (p.texts.append(out, key, o.style(), level)) return;
        const std::size_t at = out.size();
        write();
        p.texts.keep(key, std::string_view(out).substr(at), o.style(), level);
    };
    const auto kept_value = [&](std::string_view key, const std::optional<EvidenceValue>& value) {
        if (value) kept(key, [&] { base::append_canonical(out, **value, o.style(), level); });
    };
    if (p.after_sequence) o.integer("after_sequence", *p.after_sequence);
    if (p.input_receipt) kept("input_receipt", [&] { append_receipt(o, *p.input_receipt); });
    kept_value("intermediate_effect_evidence", p.intermediate_effect_evidence);
    o.optional_text("node_id", p.node_id);
    o.optional_text("operation_id", p.operation_id);
    kept_value("planner_receipt", p.planner_receipt);
    if (with_previous) kept_value("previous", p.previous);
    kept_value("proposal", p.proposal);
    kept_value("resolved_input", p.resolved_input);
    o.text("status", p.status_text());
    o.finish();
}

// The pending input (or null) as the member `name` of `into`.
void append_pending(MemberText& into, std::string_view name, const std::optional<PendingInput>& pending) {
    if (!pending) {
        into.null(name);
        return;
    }
    into.key(name);
    append_pending_object(into.out(), *pending, into.style(), into.level() + 1, true);
}

// Appends `text`, written as a value at some depth, as the same value
// `spaces` columns further in: an indented text breaks lines only between
// its items (a line break in a string is escaped), so each break gains the
// spaces.
void append_deeper(std::string& out, std::string_view text, std::size_t spaces) {
    std::size_t at = 0;
    for (std::size_t line = text.find('\n'); line != std::string_view::npos; line = text.find('\n', at)) {
        out.append(text.substr(at, line + 1 - at));
        out.append(spaces, ' ');
        at = line + 1;
    }
    out.append(text.substr(at));
}

template <class Tag>
void append_id(MemberText& into, std::string_view name, const std::optional<RecordId<Tag>>& id) {
    if (!id) {
        into.null(name);
    } else if (id->numeric()) {
        into.integer(name, id->to_json().template get<std::int64_t>());
    } else {
        into.text(name, id->as_text());
    }
}

}  // namespace
}  // namespace run_state_codec

using namespace run_state_codec;

std::string_view to_text(InputStatus status) { return text_of(INPUT_STATUS_TEXTS, status); }
InputStatus input_status(std::string_view text) { return value_named(INPUT_STATUS_TEXTS, text).value_or(InputStatus::unknown); }
std::string_view to_text(PendingStatus status) { return text_of(PENDING_STATUS_TEXTS, status); }
std::string_view to_text(RunStatus status) { return text_of(RUN_STATUS_TEXTS, status); }

PendingStatus pending_status(InputStatus status) {
    switch (status) {
        case InputStatus::blocked: return PendingStatus::blocked;
        case InputStatus::dry_run: return PendingStatus::dry_run;
        case InputStatus::unknown: return PendingStatus::unknown;
        case InputStatus::sent_unconfirmed: return PendingStatus::sent_unconfirmed;
        case InputStatus::no_effect: return PendingStatus::no_effect;
    }
    return PendingStatus::unknown;
}

RunStatus run_status(std::string_view text) {
    const auto status = value_named(RUN_STATUS_TEXTS, text);
    if (!status) record_field_invalid("status");
    return *status;
}

// ---- InputReceipt ----

json InputReceipt::to_json() const& { return receipt_record(*this, CopyMember{}); }
json InputReceipt::to_json() && { return receipt_record(*this, MoveMember{}); }

InputReceipt InputReceipt::from_json(const json& record) {
    Members m(record, "input_receipt");
    InputReceipt r;
    r.attempted = m.flag("attempted");
    r.effect_confirmed = m.flag("effect_confirmed");
    r.evidence_ref = m.text("evidence_ref");
    r.operation_id = m.text("operation_id");
    r.reason = m.text("reason");
    r.receipts = m.take("receipts");
    const auto status = m.take("status");
    if (status && status->is_string()) {
        const std::string& text = status->get_ref<const std::string&>();
        const auto named = value_named(INPUT_STATUS_TEXTS, text);
        r.status = named.value_or(InputStatus::unknown);
        if (!named) r.unnamed_status = text;
    }
    r.unknown_members = m.rest();
    return r;
}

std::string_view InputReceipt::status_text() const {
    return status == InputStatus::unknown && !unnamed_status.empty() ? std::string_view(unnamed_status) : to_text(status);
}

// ---- PendingInput ----

json PendingInput::to_json() const& { return pending_record(*this, CopyMember{}); }
json PendingInput::to_json() && { return pending_record(*this, MoveMember{}); }

PendingInput PendingInput::from_json(const json& record) {
    Members m(record, "pending");
    PendingInput p;
    p.after_sequence = m.integer("after_sequence");
    if (auto receipt = m.take("input_receipt")) p.input_receipt = InputReceipt::from_json(*receipt);
    p.intermediate_effect_evidence = m.take("intermediate_effect_evidence");
    p.node_id = m.text("node_id");
    p.operation_id = m.text("operation_id");
    p.planner_receipt = m.take("planner_receipt");
    p.previous = m.take("previous");
    p.proposal = m.take("proposal");
    p.resolved_input = m.take("resolved_input");
    const auto status = m.text("status");
    if (!status) record_field_invalid("status");
    const auto named = value_named(PENDING_STATUS_TEXTS, *status);
    p.status = named ? *named : pending_status(input_status(*status));
    if (!named && p.status == PendingStatus::unknown) p.unnamed_status = *status;
    p.unknown_members = m.rest();
    return p;
}

std::string_view PendingInput::status_text() const {
    return status == PendingStatus::unknown && !unnamed_status.empty() ? std::string_view(unnamed_status) : to_text(status);
}

void PendingInput::keep_previous_text(const PendingInput& replaced, const base::CanonicalStyle& style, int level) {
    std::string text;
    text.reserve(1024);
    append_pending_object(text, replaced, style, level, false);
    if (style.indent <= 0) {
        texts.keep("previous", text, style, level + 1);
        return;
    }
    std::string deeper;
    deeper.reserve(text.size() + text.size() / 8);
    append_deeper(deeper, text, static_cast<std::size_t>(style.indent));
    texts.keep("previous", deeper, style, level + 1);
}

void PendingInput::answer(InputReceipt receipt) {
    status = pending_status(receipt.status);
    input_receipt = std::move(receipt);
    texts.forget("input_receipt");
}

// ---- MemberTexts ----

bool MemberTexts::append(std::string& out, std::string_view key, const base::CanonicalStyle& style, int level) const {
    for (const Entry& e : entries_) {
        if (e.key != key) continue;
        if (e.compact != style.compact || e.ensure_ascii != style.ensure_ascii || e.indent != style.indent || e.level != level) return false;
        out += e.text;
        return true;
    }
    return false;
}

void MemberTexts::keep(std::string_view key, std::string_view text, const base::CanonicalStyle& style, int level) const {
    const auto at = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    Entry& e = at != entries_.end() ? *at : entries_.emplace_back();
    e.key = std::string(key);
    e.text.assign(text);
    e.compact = style.compact;
    e.ensure_ascii = style.ensure_ascii;
    e.indent = style.indent;
    e.level = level;
}

void MemberTexts::forget(std::string_view key) {
    std::erase_if(entries_, [&](const Entry& e) { return e.key == key; });
}

const json& PendingInput::receipt() const {
    static const json none;
    return planner_receipt ? **planner_receipt : none;
}

json pending_json(const std::optional<PendingInput>& pending) { return pending ? pending->to_json() : json(); }
json pending_json(std::optional<PendingInput>&& pending) { return pending ? std::move(*pending).to_json() : json(); }

std::optional<PendingInput> pending_from_json(const json& value) {
    if (value.is_null()) return std::nullopt;
    return PendingInput::from_json(value);
}

// ---- BagRecovery ----

json BagRecovery::to_json() const {
    json out = json::object();
    put(out, "child_pending", pending_json(child_pending));
    put(out, "kind", kind);
    put(out, "parent_node", parent_node);
    put(out, "parent_pending_preserved", parent_pending_preserved);
    return with_unknown(std::move(out), unknown_members);
}

BagRecovery BagRecovery::from_json(const json& record) {
    Members m(record, "recovery");
    BagRecovery r;
    r.child_pending = pending_from_json(m.value("child_pending"));
    r.kind = m.text("kind").value_or("bag_obstruction");
    r.parent_node = m.value("parent_node");
    r.parent_pending_preserved = m.flag("parent_pending_preserved").value_or(false);
    r.unknown_members = m.rest();
    return r;
}

// ---- RunState ----

json RunState::to_json_without_events() const {
    json out = json::object();
    put(out, "character_id", character_id ? character_id->to_json() : json());
    put(out, "cursor", cursor);
    put(out, "events", json::array());
    put(out, "events_archived", events_archived);
    put(out, "goal_reservations", goal_reservations);
    put(out, "graph_fingerprint", graph_fingerprint);
    put(out, "last_observation_clock", last_observation_clock);
    put(out, "last_observed_at", last_observed_at ? json(*last_observed_at) : json());
    put(out, "last_sequence", last_sequence);
    put(out, "material_ancestry", material_ancestry);
    put(out, "material_commitments", material_commitments);
    put(out, "material_supply", material_supply);
    put(out, "mode", mode);
    json settled = json::object();
    for (const auto& [id, settlement] : nodes) settled.get_ref<json::object_t&>().emplace(id, settlement);
    put(out, "nodes", std::move(settled));
    put(out, "pending", pending_json(pending));
    put(out, "quest_accept_time", quest_accept_time ? json(*quest_accept_time) : json());
    put(out, "quest_id", quest_id);
    put(out, "reason", reason);
    put(out, "recovery", recovery ? recovery->to_json() : json());
    put(out, "run_id", run_id);
    put(out, "schema", schema);
    put(out, "session_id", session_id ? session_id->to_json() : json());
    put(out, "status", to_text(status));
    put(out, "wait_contract", wait_contract);
    return with_unknown(std::move(out), unknown_members);
}

void RunState::append_event_item(std::string& items, const json& event, const base::CanonicalStyle& style) {
    items += item_separator(style, 2);
    base::append_canonical(items, event, style, 2);
}

std::string_view RunState::event_items_text(std::string_view event_items, const base::CanonicalStyle& style) {
    const std::size_t comma = style.compact || style.indent >= 0 ? 1 : 2;
    return event_items.substr(std::min(comma, event_items.size()));
}

void RunState::append_text(std::string& out, std::string_view event_items, const base::CanonicalStyle& style) const {
    const std::size_t at = append_text_without_items(out, !event_items.empty(), style);
    out.insert(at, event_items_text(event_items, style));
}

std::size_t RunState::append_text_without_items(std::string& out, bool has_events, const base::CanonicalStyle& style) const {
    MemberText o(out, style, 0, unknown_members);
    append_id(o, "character_id", character_id);
    o.integer("cursor", cursor);
    o.key("events");
    std::size_t items_at = out.size();
    if (!has_events) {
        out += "[]";
    } else {
        out += '[';
        items_at = out.size();
        if (style.indent >= 0) {
            out += '\n';
            out.append(static_cast<std::size_t>(style.indent), ' ');
        }
        out += ']';
    }
    o.integer("events_archived", events_archived);
    o.value("goal_reservations", goal_reservations);
    o.text("graph_fingerprint", graph_fingerprint);
    o.value("last_observation_clock", last_observation_clock);
    o.text_or_null("last_observed_at", last_observed_at);
    o.integer("last_sequence", last_sequence);
    o.value("material_ancestry", material_ancestry);
    o.value("material_commitments", material_commitments);
    o.value("material_supply", material_supply);
    o.text("mode", mode);
    o.key("nodes");
    {
        MemberText settled(out, style, 1);
        for (const auto& [id, settlement] : nodes) settled.named_value(id, settlement);
        settled.finish();
    }
    append_pending(o, "pending", pending);
    o.integer_or_null("quest_accept_time", quest_accept_time);
    o.value("quest_id", quest_id);
    o.text("reason", reason);
    if (!recovery) {
        o.null("recovery");
    } else {
        o.key("recovery");
        MemberText r(out, style, 1, recovery->unknown_members);
        append_pending(r, "child_pending", recovery->child_pending);
        r.text("kind", recovery->kind);
        r.value("parent_node", recovery->parent_node);
        r.flag("parent_pending_preserved", recovery->parent_pending_preserved);
        r.finish();
    }
    o.text("run_id", run_id);
    o.text("schema", schema);
    append_id(o, "session_id", session_id);
    o.text("status", to_text(status));
    o.value("wait_contract", wait_contract);
    o.finish();
    return items_at;
}

json RunState::to_json() const {
    json out = to_json_without_events();
    json& list = out["events"];
    for (const json& event : events) list.push_back(event);
    return out;
}

RunState RunState::from_json(const json& record) {
    Members m(record, "run_record");
    RunState s;
    s.character_id = m.id<CharacterId>("character_id");
    s.cursor = m.integer("cursor").value_or(0);
    const json events = m.value("events", json::array());
    if (!events.is_array()) record_field_invalid("events");
    s.events.assign(events.begin(), events.end());
    s.events_archived = m.integer("events_archived").value_or(0);
    s.goal_reservations = m.value("goal_reservations", json::array());
    s.graph_fingerprint = m.text("graph_fingerprint").value_or("");
    s.last_observation_clock = m.value("last_observation_clock");
    s.last_observed_at = m.nullable_text("last_observed_at");
    s.last_sequence = m.integer("last_sequence").value_or(0);
    s.material_ancestry = m.value("material_ancestry", json::array());
    s.material_commitments = m.value("material_commitments", json::array());
    s.material_supply = m.value("material_supply");
    s.mode = m.text("mode").value_or("");
    const json nodes = m.value("nodes", json::object());
    if (!nodes.is_object()) record_field_invalid("nodes");
    for (const auto& [id, settlement] : nodes.items()) s.nodes.emplace(id, settlement);
    s.pending = pending_from_json(m.value("pending"));
    s.quest_accept_time = m.nullable_integer("quest_accept_time");
    s.quest_id = m.value("quest_id");
    s.reason = m.text("reason").value_or("");
    const json recovery = m.value("recovery");
    if (!recovery.is_null()) s.recovery = BagRecovery::from_json(recovery);
    s.run_id = m.required_text("run_id");
    s.schema = m.text("schema").value_or(std::string(RUN_SCHEMA));
    s.session_id = m.id<SessionId>("session_id");
    s.status = run_status(m.text("status").value_or("paused"));
    s.wait_contract = m.value("wait_contract");
    s.unknown_members = m.rest();
    return s;
}

}  // namespace torvek2
