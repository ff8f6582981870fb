#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "torvek2/records/run_state.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

// A run record of every kind a run writes: an adopted owner and occurrence,
// a sent input whose receipt holds the adapter's rows, a bag recovery with an
// intent of its own, settlements, a material supply and a member a later
// engine wrote.
json full_record() {
    const json receipt = {{"attempted", true},
                          {"effect_confirmed", false},
                          {"evidence_ref", "ref-1"},
                          {"receipts", json::array({{{"operation_id", "op:0"}, {"status", "sent_unconfirmed"}}})},
                          {"status", "sent_unconfirmed"}};
    const json pending = {{"after_sequence", 7},
                          {"input_receipt", receipt},
                          {"node_id", "q7001/context"},
                          {"operation_id", "run:q7001/context:3"},
                          {"planner_receipt", {{"phase", "ui.select"}}},
                          {"proposal", {{"status", "ready"}, {"target_id", "button"}}},
                          {"status", "sent_unconfirmed"}};
    return {{"character_id", "character-1"},
            {"cursor", 2},
            {"events", json::array({{{"at", "2026-05-01T00:00:01+00:00"}, {"kind", "boundary"}, {"reason", "explicit_start"}}})},
            {"events_archived", 3},
            {"goal_reservations", json::array({{{"item_name", "Egg"}}})},
            {"graph_fingerprint", "f"},
            {"last_observation_clock", {{"sequence", 7}}},
            {"last_observed_at", "2026-05-01T00:00:01+00:00"},
            {"last_sequence", 7},
            {"material_ancestry", json::array()},
            {"material_commitments", json::array()},
            {"material_supply", {{"phase", "supplying"}}},
            {"mode", "live"},
            {"nodes", {{"q7001/offer", {{"status", "complete"}, {"pending", nullptr}}}}},
            {"pending", pending},
            {"quest_accept_time", 1000},
            {"quest_id", 7001},
            {"reason", "input_requires_effect_observation"},
            {"recovery",
             {{"child_pending", {{"operation_id", "run:q7001/context:recovery:4"},
                                 {"status", "intent_persisted"},
                                 {"proposal", nullptr},
                                 {"planner_receipt", nullptr},
                                 {"after_sequence", 7}}},
              {"kind", "bag_obstruction"},
              {"parent_node", "q7001/context"},
              {"parent_pending_preserved", true}}},
            {"run_id", "0123456789abcdef0123456789abcdef"},
            {"schema", "torvek.graph-run.v1"},
            {"session_id", "session-1"},
            {"status", "waiting"},
            {"wait_contract", {{"kind", "frame_change"}}},
            {"written_by_a_later_engine", {{"kept", true}}}};
}

TEST(RunState, ARecordReadAndWrittenAgainKeepsItsBytes) {
    const json full = full_record();
    json fresh = full;
    fresh.erase("written_by_a_later_engine");
    fresh["pending"] = nullptr;
    fresh["recovery"] = nullptr;
    fresh["character_id"] = nullptr;
    fresh["session_id"] = nullptr;
    fresh["last_observed_at"] = nullptr;
    fresh["quest_accept_time"] = nullptr;
    json transition = full;
    // An intermediate effect: no operation id or proposal, the resolved
    // input (here none) kept as null.
    transition["pending"] = {{"intermediate_effect_evidence", json::array({{{"state", "open"}}})},
                             {"node_id", "q7001/context"},
                             {"planner_receipt", {{"phase", "ui.next"}}},
                             {"resolved_input", nullptr},
                             {"status", "effect_confirmed"}};
    json numeric_owner = full;
    numeric_owner["character_id"] = 42;
    for (const json& record : {full, fresh, transition, numeric_owner}) {
        const RunState state = RunState::from_json(record);
        EXPECT_EQ(base::dump_canonical(state.to_json()), base::dump_canonical(record));
    }
    const RunState state = RunState::from_json(full);
    EXPECT_EQ(state.status, RunStatus::waiting);
    EXPECT_EQ(state.pending->status, PendingStatus::sent_unconfirmed);
    EXPECT_EQ(state.pending->input_receipt->status, InputStatus::sent_unconfirmed);
    EXPECT_EQ(state.recovery->child_pending->status, PendingStatus::intent_persisted);
    EXPECT_FALSE(state.recovery->child_pending->node_id);
    // The events' place is empty in the form whose events are written apart.
    json without = full;
    without["events"] = json::array();
    EXPECT_EQ(state.to_json_without_events(), without);
}

// The record's text written straight from its members, each event's item
// as the record's events hold it: the separator, then the event at its depth.
std::string written_text(const RunState& state, const base::CanonicalStyle& style) {
    std::string items;
    for (const json& event : state.events) {
        items += style.indent >= 0 ? ",\n    " : ",";
        base::append_canonical(items, event, style, 2);
    }
    std::string written;
    state.append_text(written, items, style);
    return written;
}

// The text written straight from the members is the canonical text of the
// record's JSON, byte for byte, in the journal's indented style and in the
// compact one: escapes and non-ASCII text, empty and absent members, unknown
// members at every depth (one named as an absent optional member, which the
// JSON form writes in its place), events and none.
TEST(RunState, TheRecordTextWrittenFromTheMembersIsItsCanonicalText) {
    json full = full_record();
    full["reason"] = "달걀\n\"대기\"\t\u0001";
    full["nodes"]["q7001/\"다음\""] = {{"status", "waiting"}};
    full["pending"]["input_receipt"]["from_the_adapter"] = json::array({1, "둘"});
    full["pending"]["input_receipt"]["status"] = "teleported";
    full["pending"]["aa_first"] = 1;
    full["pending"]["zz_last"] = nullptr;
    full["recovery"]["child_pending"]["node_id_note"] = "kept";
    full["recovery"]["a_later_member"] = json::object();
    full["events"].push_back({{"at", "2026-05-01T00:00:02+00:00"}, {"kind", "operation"}, {"result", {{"x", 1.5}, {"k", json::array()}}}});
    json sparse = full_record();
    sparse["pending"] = {{"status", "intent_persisted"}, {"after_sequence_note", 2}};
    sparse["recovery"] = {{"child_pending", nullptr}, {"kind", "bag_obstruction"}, {"parent_node", nullptr}, {"parent_pending_preserved", false}};
    sparse["nodes"] = json::object();
    sparse["events"] = json::array();
    sparse["goal_reservations"] = json::array();
    sparse["character_id"] = -42;
    sparse["session_id"] = 7;
    // Known members are taken out on reading, so an unknown member of a known
    // name only arises in a record built in memory.
    RunState shadowed = RunState::from_json(full_record());
    (*shadowed.unknown_members)["cursor"] = "not written";
    (*shadowed.pending->unknown_members)["node_id"] = "not written";
    shadowed.pending->after_sequence.reset();
    (*shadowed.pending->unknown_members)["after_sequence"] = "written in its place";
    std::vector<RunState> states;
    for (const json& record : {full_record(), full, sparse}) states.push_back(RunState::from_json(record));
    states.push_back(shadowed);
    const base::CanonicalStyle styles[] = {{.compact = false, .ensure_ascii = false, .indent = 2},
                                           {.compact = true, .ensure_ascii = true, .indent = -1}};
    for (const base::CanonicalStyle& style : styles) {
        for (const RunState& state : states) {
            EXPECT_EQ(written_text(state, style), base::dump_canonical(state.to_json(), style)) << style.indent;
        }
    }
}

// A pending input keeps the texts of its large members as its record is
// written and writes them again as kept: the text stays the canonical text
// of the record's JSON after the port's answer replaces the receipt, for an
// intent whose `previous` text is made from the texts of the record it
// replaced (one that kept texts, and one never written), in another style,
// and in a copy.
TEST(RunState, APendingInputsKeptTextsStayItsCanonicalText) {
    const base::CanonicalStyle styles[] = {{.compact = false, .ensure_ascii = false, .indent = 2},
                                           {.compact = true, .ensure_ascii = true, .indent = -1}};
    const InputReceipt answer =
        InputReceipt::from_json({{"attempted", true}, {"receipts", json::array({{{"operation_id", "op:1"}, {"rows", "달걀"}}})}, {"status", "unknown"}});
    for (const base::CanonicalStyle& style : styles) {
        for (const bool replaced_written : {true, false}) {
            SCOPED_TRACE(std::to_string(style.indent) + (replaced_written ? " written" : " fresh"));
            RunState state = RunState::from_json(full_record());
            if (replaced_written) {
                EXPECT_EQ(written_text(state, style), base::dump_canonical(state.to_json(), style));
            }
            PendingInput intent;
            intent.node_id = "q7001/context";
            intent.operation_id = "run:q7001/context:5";
            intent.after_sequence = 8;
            intent.planner_receipt = json{{"phase", "ui.confirm"}, {"note", "\"두 번째\""}};
            intent.proposal = json{{"status", "ready"}, {"target_id", "confirm"}};
            intent.keep_previous_text(*state.pending, style, 1);
            json previous = state.pending->to_json();
            previous.erase("previous");
            intent.previous = previous;
            state.pending = std::move(intent);
            EXPECT_EQ(written_text(state, style), base::dump_canonical(state.to_json(), style));
            state.pending->answer(answer);
            EXPECT_EQ(written_text(state, style), base::dump_canonical(state.to_json(), style));
            state.pending->answer(InputReceipt::from_json({{"attempted", false}, {"status", "blocked"}}));
            EXPECT_EQ(written_text(state, style), base::dump_canonical(state.to_json(), style));
            const RunState copy = state;
            EXPECT_EQ(written_text(copy, style), base::dump_canonical(state.to_json(), style));
            for (const base::CanonicalStyle& other : styles) {
                EXPECT_EQ(written_text(state, other), base::dump_canonical(state.to_json(), other));
            }
        }
    }
}

TEST(RunState, AMissingMemberOfAnOlderRecordGetsItsStartingValue) {
    json older = full_record();
    for (const char* key : {"events_archived", "recovery", "last_observation_clock", "wait_contract", "material_supply",
                            "material_commitments", "material_ancestry", "goal_reservations"}) {
        older.erase(key);
    }
    const json written = RunState::from_json(older).to_json();
    EXPECT_EQ(written["events_archived"], 0);
    EXPECT_EQ(written["goal_reservations"], json::array());
    EXPECT_EQ(written["material_commitments"], json::array());
    EXPECT_TRUE(written["recovery"].is_null());
    EXPECT_TRUE(written["wait_contract"].is_null());
}

TEST(RunState, IdsAreValuesOfTheirWrittenKind) {
    EXPECT_EQ(CharacterId::read("7"), CharacterId::text("7"));
    EXPECT_NE(CharacterId::read("7"), CharacterId::read(7));
    EXPECT_TRUE(CharacterId::number(7).is(json(7)));
    EXPECT_FALSE(CharacterId::number(7).is(json("7")));
    for (const json& not_an_id : {json(nullptr), json(1.5), json(true), json::object(), json::array()}) {
        EXPECT_FALSE(CharacterId::read(not_an_id)) << not_an_id;
    }
}

// Read as `unknown`, it is written back as it was read: a reader handed
// the record (the gathering observer's pending input) tells a status its
// writer named from one nobody named.
TEST(RunState, AReceiptStatusOutsideTheVocabularyIsAnUnknownOutcome) {
    EXPECT_EQ(InputReceipt::from_json({{"status", "teleported"}}).status, InputStatus::unknown);
    EXPECT_EQ(InputReceipt::from_json({{"status", "teleported"}}).to_json(), json({{"status", "teleported"}}));
    const json pending = {{"input_receipt", {{"status", "prepared"}}}, {"status", "prepared"}};
    EXPECT_EQ(PendingInput::from_json(pending).status, PendingStatus::unknown);
    EXPECT_EQ(PendingInput::from_json(pending).input_receipt->status, InputStatus::unknown);
    EXPECT_EQ(PendingInput::from_json(pending).to_json(), pending);
    EXPECT_EQ(PendingInput::from_json({{"status", "unknown"}}).to_json(), json({{"status", "unknown"}}));
    // Once named, the status is the named one.
    PendingInput settled = PendingInput::from_json(pending);
    settled.status = PendingStatus::sent_unconfirmed;
    EXPECT_EQ(settled.to_json().at("status"), "sent_unconfirmed");
    EXPECT_EQ(InputReceipt::from_json({{"attempted", false}, {"status", "blocked"}}).not_attempted(), true);
    EXPECT_EQ(InputReceipt::from_json({{"status", "blocked"}}).not_attempted(), false);
    EXPECT_EQ(InputReceipt::from_json(json::object()).to_json(), json({{"status", "unknown"}}));
}

TEST(RunState, AKnownMemberOfTheWrongKindIsRefused) {
    const struct {
        const char* key;
        json value;
        const char* error;
    } cases[] = {
        {"cursor", "2", "record_field_invalid:cursor"},
        {"status", "sleeping", "record_field_invalid:status"},
        {"character_id", 1.5, "record_field_invalid:character_id"},
        {"run_id", nullptr, "record_field_invalid:run_id"},
        {"events", json::object(), "record_field_invalid:events"},
        {"pending", json({{"status", 3}}), "record_field_invalid:status"},
        {"pending", json::array(), "record_field_invalid:pending"},
    };
    for (const auto& c : cases) {
        json record = full_record();
        record[c.key] = c.value;
        EXPECT_EQ(fixtures::error_text([&] { RunState::from_json(record); }), c.error) << c.key;
    }
}

}  // namespace
}  // namespace torvek2
