#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/snapshot_sections.hpp"
#include "torvek2/run/goal_reservations.hpp"

namespace torvek2 {
namespace reservation_test {

using json = nlohmann::json;
using namespace fixtures::quest_core;
using std::chrono::seconds;

// The graph's hold objective (step 1, objective 0, item "Egg").
struct Holds {
    mutable base::VirtualClock clock{base::WallTime{seconds(1'777'593'600)}};
    json graph = small_graph();
    ProofFreshness fresh = [this](const json& p, const json& s) { return evidence::fresh(p, s, clock); };
    HoldRequestCheck verified = [](const json&, const json&) { return true; };

    json snapshot(const std::vector<json>& evidence, const std::vector<json>& requests = {}) const {
        json s = {{"session_id", SESSION},
                  {"character_id", CHARACTER},
                  {"state_proofs", {accepted()}},
                  {"objective_evidence", evidence},
                  {"inventory_hold_requests", requests}};
        return s;
    }
    json accepted(std::int64_t instance = 11) const {
        return state_proof(clock, 7001, "accepted", 1000, instance);
    }
    json owned(json row) const {
        for (const char* k : {"quest_id", "instance_id", "accept_time", "process_started_at", "character_id", "session_id"}) {
            row[k] = accepted()[k];
        }
        row["step_id"] = 1;
        row["objective_index"] = 0;
        row["node_id"] = "q7001/step1/objective0";
        row["item_name"] = "Egg";
        row["observed_at"] = base::iso_utc(clock.utc_now());
        return row;
    }
    json hud(int quantity) const {
        return owned({{"semantics", "inventory.hold"},
                      {"source", "get_quests"},
                      {"identity_binding", {{"row", 0}}},
                      {"required_quantity", quantity}});
    }
    json typed(int quantity) const {
        json item = {{"table_domain", "item"}, {"item_id", 501}, {"category", "egg"}, {"name", "Egg"}};
        json native = {{"source", "typed"},
                       {"observed_at", base::iso_utc(clock.utc_now())},
                       {"session_id", SESSION},
                       {"character_id", CHARACTER}};
        return owned({{"source", "objective_binding"},
                      {"item", item},
                      {"required_quantity", quantity},
                      {"constraints", json::object()},
                      {"native_effect", native}});
    }
    std::pair<json, json> reconcile(const json& stored, const json& snap) const {
        return reconcile_reservations(graph, stored, snap, state_proofs_of(snap), 1000, fresh, verified);
    }
};

TEST(GoalReservations, ACommitmentNeverShrinksAndTypedEvidenceReplacesHud) {
    Holds h;
    auto [rows, gaps] = h.reconcile(json::array(), h.snapshot({h.hud(3)}));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["reservation_kind"], "owned_HUD_hold");
    EXPECT_TRUE(rows[0]["active"].get<bool>());
    EXPECT_TRUE(gaps.empty()) << gaps;

    auto [lower, lower_gaps] = h.reconcile(rows, h.snapshot({h.hud(2)}));
    EXPECT_EQ(reservation_quantity(lower[0]), 3);

    auto [typed, typed_gaps] = h.reconcile(lower, h.snapshot({}, {h.typed(2)}));
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0]["reservation_kind"], "typed_inventory_hold");
    EXPECT_EQ(typed[0]["required_quantity"], 2);
    EXPECT_EQ(typed[0]["retained_minimum_quantity"], 3);
    EXPECT_EQ(reservation_quantity(typed[0]), 3);
    EXPECT_EQ(typed[0]["previous_observations"].size(), 1u);
    EXPECT_EQ(typed[0]["item_id"], 501);

    // HUD evidence never replaces a typed row.
    auto [kept, kept_gaps] = h.reconcile(typed, h.snapshot({h.hud(9)}));
    EXPECT_EQ(kept[0]["reservation_kind"], "typed_inventory_hold");
    EXPECT_EQ(reservation_quantity(kept[0]), 3);
}

TEST(GoalReservations, UnprovenEvidenceBecomesAGapNeverARow) {
    Holds h;
    const struct {
        const char* name;
        json snapshot;
        const char* gap;
    } cases[] = {
        {"no occurrence", [&] { json s = h.snapshot({h.hud(3)}); s["state_proofs"] = json::array(); return s; }(),
         "current_goal_quantity_not_observed"},
        {"two instances", [&] { json s = h.snapshot({h.hud(3)}); s["state_proofs"].push_back(h.accepted(12)); return s; }(),
         "current_goal_quantity_not_observed"},
        {"failed state read",
         [&] { json s = h.snapshot({h.hud(3)}); s["quest_state_read"] = {{"ok", false}}; return s; }(),
         "current_goal_quantity_not_observed"},
        {"stale hud", [&] { json r = h.hud(3); r["observed_at"] = "2026-04-30T23:59:00+00:00"; return h.snapshot({r}); }(),
         "current_goal_quantity_not_observed"},
        {"hud of another source", [&] { json r = h.hud(3); r["source"] = "ocr"; return h.snapshot({r}); }(),
         "current_goal_quantity_not_observed"},
        {"unverified typed request", [&] { json r = h.typed(2); r["instance_id"] = 99; return h.snapshot({}, {r}); }(),
         "typed_hold_reservation_unverified"},
        {"conflicting typed requests", h.snapshot({}, {h.typed(2), h.typed(4)}), "typed_hold_reservation_conflict"},
    };
    for (const auto& c : cases) {
        auto [rows, gaps] = h.reconcile(json::array(), c.snapshot);
        EXPECT_TRUE(rows.empty()) << c.name;
        bool found = false;
        for (const json& g : gaps) found = found || (g["reason"] == c.gap && g["item_name"] == "Egg");
        EXPECT_TRUE(found) << c.name << " " << gaps;
    }
    // Without objective binding no typed request is verified.
    Holds unbound;
    unbound.verified = {};
    auto [rows, gaps] = unbound.reconcile(json::array(), unbound.snapshot({}, {unbound.typed(2)}));
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(gaps[0]["reason"], "typed_hold_reservation_unverified");
}

TEST(GoalReservations, ACompletionProofReleasesEveryRowOfItsOccurrence) {
    Holds h;
    auto [rows, gaps] = h.reconcile(json::array(), h.snapshot({h.hud(3)}));
    json done = state_proof(h.clock, 7001, "completed", 1000);
    done.erase("instance_id");
    json s = h.snapshot({h.hud(5)});
    s["state_proofs"] = {done};
    auto [released, after_gaps] = h.reconcile(rows, s);
    EXPECT_FALSE(released[0]["active"].get<bool>());
    EXPECT_EQ(released[0]["release_evidence"], done);
    EXPECT_TRUE(after_gaps.empty());
}

TEST(GoalReservations, PlannersGetTheCommitmentOnlyWhileItIsCurrent) {
    Holds h;
    auto [rows, gaps] = h.reconcile(json::array(), h.snapshot({h.hud(3)}));
    const json egg = {{"table_domain", "item"}, {"item_id", 501}, {"name", "Egg"}};
    json snap = h.snapshot({});
    snap["goal_reservations"] = rows;
    snap["goal_reservation_gaps"] = json::array();
    const json answer = goal_commitment_for_item(snap, egg, nullptr, h.clock);
    EXPECT_EQ(answer["required_quantity"], 3);
    EXPECT_EQ(answer["source"], "durable_current_occurrence_native_goal_commitments");
    EXPECT_FALSE(answer["inventory_quantity_modified"].get<bool>());
    EXPECT_EQ(goal_commitment_for_item(snap, egg, "q7001/step1/objective0", h.clock)["required_quantity"], 0);

    h.clock.advance(seconds(6));
    EXPECT_EQ(fixtures::error_text([&] { goal_commitment_for_item(snap, egg, nullptr, h.clock); }),
              "current_goal_commitment_occurrence_unverified");
    snap["goal_reservations"] = json::array();
    snap["goal_reservation_gaps"] = {{{"item_name", "Egg"}, {"reason", "current_goal_quantity_not_observed"}}};
    EXPECT_EQ(fixtures::error_text([&] { goal_commitment_for_item(snap, egg, nullptr, h.clock); }),
              "current_goal_commitment_quantity_unresolved");
    const struct {
        json row;
        const char* message;
    } bad[] = {{{{"required_quantity", -1}}, "goal_commitment_quantity_invalid"},
               {{{"required_quantity", 2.5}}, "goal_commitment_quantity_invalid"},
               {{{"required_quantity", 2}, {"retained_minimum_quantity", "3"}}, "goal_commitment_quantity_invalid"}};
    for (const auto& b : bad) EXPECT_EQ(fixtures::error_text([&] { reservation_quantity(b.row); }), b.message);
}

// A planner handed the executor's sections reads the commitment from them,
// with the answer or refusal the snapshot's JSON gives for the same lists.
TEST(GoalReservations, TheCommitmentFromTheSectionsAnswersAsTheSnapshotDoes) {
    Holds h;
    const json rows = h.reconcile(json::array(), h.snapshot({h.hud(3)})).first;
    const json typed_rows = h.reconcile(json::array(), h.snapshot({}, {h.typed(4)})).first;
    const json egg = {{"table_domain", "item"}, {"item_id", 501}, {"name", "Egg"}};
    const auto with = [&](const json& reservations, const json& reservation_gaps) {
        json s = h.snapshot({});
        s["goal_reservations"] = reservations;
        s["goal_reservation_gaps"] = reservation_gaps;
        return s;
    };
    const auto answer = [](const auto& commit) {
        try {
            return commit();
        } catch (const std::exception& e) {
            return json(e.what());
        }
    };
    const struct {
        const char* name;
        json snapshot;
        json item;
        json exclude;
        json expected;  // the required quantity, or the refusal
    } cases[] = {
        {"a current row", with(rows, json::array()), egg, nullptr, 3},
        {"the asking node's own row", with(rows, json::array()), egg, "q7001/step1/objective0", 0},
        {"another item", with(rows, json::array()), {{"name", "Milk"}}, nullptr, 0},
        {"a failed state read", [&] { json s = with(rows, json::array()); s["quest_state_read"] = {{"ok", false}}; return s; }(), egg,
         nullptr, "current_goal_commitment_occurrence_unverified"},
        {"a gap of the item", with(json::array(), {{{"item_name", "Egg"}, {"reason", "current_goal_quantity_not_observed"}}}), egg, nullptr,
         "current_goal_commitment_quantity_unresolved"},
        {"a typed row under another name",
         [&] { json r = typed_rows; r[0]["item_name"] = "Duck egg"; return with(r, json::array()); }(), egg, nullptr,
         "goal_commitment_item_identity_changed"},
    };
    for (const auto& c : cases) {
        const SnapshotSections sections = SnapshotSections::from_json(c.snapshot);
        const json from_json = answer([&] { return goal_commitment_for_item(c.snapshot, c.item, c.exclude, h.clock); });
        const json typed = answer([&] { return goal_commitment_from_sections(sections, c.snapshot, c.item, c.exclude, h.clock); });
        EXPECT_EQ(typed, from_json) << c.name;
        EXPECT_EQ(typed.is_string() ? typed : typed["required_quantity"], c.expected) << c.name;
    }
    // The rows are the sections': the executor merges its own into them.
    json bare = with(json::array(), json::array());
    SnapshotSections merged = SnapshotSections::from_json(bare);
    for (const json& row : rows) merged.goal_reservations.push_back(row);
    EXPECT_EQ(goal_commitment_from_sections(merged, bare, egg, nullptr, h.clock)["required_quantity"], 3);
}

TEST(Evidence, FreshnessNeedsASourceAZoneTheWindowAndTheOwner) {
    base::VirtualClock clock{base::WallTime{seconds(1'777'593'600)}};
    const json snapshot = {{"session_id", "s"}, {"character_id", "c"}};
    const auto row = [&](const std::function<void(json&)>& f) {
        json r = {{"source", "hud"}, {"observed_at", base::iso_utc(clock.utc_now())}, {"session_id", "s"}, {"character_id", "c"}};
        f(r);
        return r;
    };
    const struct {
        const char* name;
        json record;
        json snapshot;
        bool fresh;
    } cases[] = {
        {"now", row([](json&) {}), snapshot, true},
        {"5 s old", row([&](json& r) { r["observed_at"] = base::iso_utc(clock.utc_now() - seconds(5)); }), snapshot, true},
        {"5.001 s old",
         row([&](json& r) { r["observed_at"] = base::iso_utc(clock.utc_now() - std::chrono::milliseconds(5001)); }), snapshot,
         false},
        {"0.5 s ahead",
         row([&](json& r) { r["observed_at"] = base::iso_utc(clock.utc_now() + std::chrono::milliseconds(500)); }), snapshot,
         true},
        {"0.6 s ahead",
         row([&](json& r) { r["observed_at"] = base::iso_utc(clock.utc_now() + std::chrono::milliseconds(600)); }), snapshot,
         false},
        {"empty source beats observation_source", row([](json& r) { r["source"] = ""; r["observation_source"] = "hud"; }),
         snapshot, false},
        {"observation_source alone", row([](json& r) { r.erase("source"); r["observation_source"] = "hud"; }), snapshot, true},
        {"uncertain", row([](json& r) { r["certainty"] = "uncertain"; }), snapshot, false},
        {"marked stale", row([](json& r) { r["fresh"] = false; }), snapshot, false},
        {"no session in the snapshot", row([](json&) {}), json{{"character_id", "c"}}, false},
        {"zone-less time", row([](json& r) { r["observed_at"] = "2026-05-01T00:00:00"; }), snapshot, false},
        {"Z is UTC", row([](json& r) { r["observed_at"] = "2026-05-01T00:00:00Z"; }), snapshot, true},
        {"captured_at", row([](json& r) { r.erase("observed_at"); r["captured_at"] = "2026-05-01T00:00:00Z"; }), snapshot, true},
        {"snapshot now", row([](json&) {}), json{{"session_id", "s"}, {"character_id", "c"}, {"now", "2026-05-01T00:00:10Z"}},
         false},
        // A member present with the wrong kind is not replaced by its fallback.
        {"non-text source beside observation_source", row([](json& r) { r["source"] = 5; r["observation_source"] = "hud"; }),
         snapshot, false},
        {"non-text observed_at beside captured_at",
         row([&](json& r) { r["observed_at"] = 5; r["captured_at"] = base::iso_utc(clock.utc_now()); }), snapshot, false},
        {"non-text snapshot now", row([](json&) {}), json{{"session_id", "s"}, {"character_id", "c"}, {"now", 5}}, false},
        {"null snapshot now", row([](json&) {}), json{{"session_id", "s"}, {"character_id", "c"}, {"now", nullptr}}, false},
        {"empty character in the snapshot", row([](json&) {}), json{{"session_id", "s"}, {"character_id", ""}}, false},
        {"another character", row([](json& r) { r["character_id"] = "d"; }), snapshot, false},
        {"another session", row([](json& r) { r["session_id"] = "t"; }), snapshot, false},
        {"no snapshot", row([](json&) {}), json(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(evidence::fresh(c.record, c.snapshot, clock), c.fresh) << c.name;
    EXPECT_EQ(fixtures::error_text([] { evidence::stamp("2026-05-01T00:00:00"); }), "timezone_required");
    EXPECT_EQ(evidence::stamp("2026-05-01T00:00:00Z"), evidence::stamp("2026-05-01T00:00:00+00:00"));
}

}  // namespace reservation_test
}  // namespace torvek2
