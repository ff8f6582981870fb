#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/quest_input/quest_input.hpp"
#include "torvek2/io/dispatch_proofs.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;
using fixtures::QuestInputDesk;
using namespace std::chrono_literals;

constexpr const char* EPOCH = "0123456789abcdef0123456789abcdef";
constexpr const char* PROBE_ID = "run:node:3:0";

// A probe context bound at client point (100, 100) under `epoch`.
json probe_context(const std::string& epoch) {
    return {{"input_epoch", epoch},
            {"target_ui_pointer", 11},
            {"control_pointer", 12},
            {"root_object_pointer", 13},
            {"window_id", 14},
            {"target_index", 0},
            {"model_event_id", 0},
            {"scene_signature", "scene:a"},
            {"source_hashes", "hashes:a"},
            {"frame_id", "frame:7"},
            {"window_signature", "window:a"},
            {"before_results_hash", "results:a"},
            {"point", {100, 100}},
            {"point_screen", {100, 100}},
            {"before_position", {5, 5}}};
}

// The proof tables run the checks directly on a bound (not armed) desk: the
// cursor, a ledger holding the probe's row and a context are set per case.
struct ProofCase {
    QuestInputDesk desk{[] {
        fixtures::QuestInputOptions o;
        o.arm = false;
        return o;
    }()};
    base::WallTime probe_end = desk.clock.utc_now();
    json fields;          // the command under test
    json scene;           // what the reader answers
    json probe_receipt;   // the probe's ledger row
    ProofContext context;
    bool with_reader = true;
    std::function<void(json& scene, const InputCommand& command)> during_read;
    InputLedger ledger{desk.dir / "proofs.sqlite"};

    std::string at(base::Duration after_probe) const { return base::iso_utc(probe_end + after_probe); }

    // A probe, click or scroll whose every proof holds: the probe ended at
    // `probe_end`, the proof was read 100 ms later, the scene now (200 ms).
    void pointer(const std::string& kind) {
        const json context_record = probe_context(EPOCH);
        fields = desk.fields("pointer_probe", 100, 100);
        fields["source_rect"] = {90, 90, 110, 110};
        fields["input_epoch"] = EPOCH;
        fields["probe_context"] = context_record;
        probe_receipt = {{"status", "sent_unconfirmed"},
                         {"attempted", true},
                         {"transport", {{"expected", 1}, {"sent", 1}, {"complete", true}}},
                         {"command", fields},
                         {"dispatch_finished_at", at(0s)}};
        fields["kind"] = kind;
        const json proof = {{"confirmed", true},
                            {"source_refs", {"ray:1"}},
                            {"input_epoch", EPOCH},
                            {"probe_context", context_record},
                            {"probe_operation_id", PROBE_ID},
                            {"observed_at", at(100ms)}};
        if (kind != "pointer_probe") fields["pointer_verified"] = proof;
        if (kind == "pointer_scroll") {
            fields["delta"] = 120;
            fields["probe_context"]["pointer_action"] = "pointer_scroll";
            fields["probe_context"]["scroll_delta"] = 120;
            fields["pointer_verified"]["probe_context"] = fields["probe_context"];
            probe_receipt["command"]["probe_context"] = fields["probe_context"];
        }
        scene = {{"confirmed", true},
                 {"input_epoch", EPOCH},
                 {"scene_signature", "scene:a"},
                 {"source_refs", {"ray:2"}},
                 {"observed_at", at(200ms)}};
        if (kind != "pointer_probe") {
            scene["pointer_verified"] = fields["pointer_verified"];
            scene["pointer_verified"]["observed_at"] = at(200ms);
        }
        desk.desktop->set_cursor_pos(100, 100);
        context.last_input_operation_id = PROBE_ID;
        context.transport = &desk.input().transport();
    }

    void escape() {
        fields = desk.fields("owned_escape");
        fields["key"] = "ESC";
        fields["target_id"] = "material_return.close.detail";
        fields["input_epoch"] = EPOCH;
        fields["escape_binding"] = {{"target_id", "material_return.close.detail"},
                                    {"source_guard_kind", "material-escape"},
                                    {"input_epoch", EPOCH},
                                    {"target_ui_pointer", 21},
                                    {"handler_pointer", 22},
                                    {"callback_pointer", 23},
                                    {"root_object_pointer", 24},
                                    {"target_game_object", 25},
                                    {"source_revision", "rev:1"},
                                    {"scene_signature", "scene:b"},
                                    {"frame_id", "frame:9"},
                                    {"window_signature", "window:a"},
                                    {"source_refs", {"detail:1", "escape:1"}},
                                    {"observed_at", at(100ms)}};
        scene = fields["escape_binding"];
        scene["confirmed"] = true;
        scene["observed_at"] = at(200ms);
    }

    // The reason the check raises, "" when it passes.
    std::string run() {
        desk.clock.advance(probe_end + 200ms - desk.clock.utc_now());
        if (!probe_receipt.is_null() && !ledger.get(PROBE_ID, nullptr, nullptr)) {
            ledger.reserve(PROBE_ID, std::string(64, 'f'), probe_receipt);
        }
        context.current_epoch = context.current_epoch.empty() ? EPOCH : context.current_epoch;
        if (!context.ledger) context.ledger = &ledger;
        context.clock = &desk.clock;
        const InputCommand command = InputCommand::from_fields(fields);
        SceneReader reader;
        if (with_reader) {
            reader = [this](const InputCommand& c, const WindowSnapshot&) {
                json answer = scene;
                if (during_read) during_read(answer, c);
                return SceneObservation::from_json(answer);
            };
        }
        const WindowSnapshot window = desk.input().guard(false, true);
        return fixtures::error_text([&] {
            if (command.kind() == "owned_escape") {
                escape_guard(command, window, reader, context);
            } else {
                pointer_guard(command, window, reader, context);
            }
        });
    }
};

struct Mutation {
    const char* name;
    const char* kind;
    std::function<void(ProofCase&)> change;
    const char* reason;  // "" passes
};

void run_table(const std::vector<Mutation>& table) {
    for (const auto& m : table) {
        ProofCase c;
        if (std::string(m.kind) == "owned_escape") {
            c.escape();
        } else {
            c.pointer(m.kind);
        }
        if (m.change) m.change(c);
        EXPECT_EQ(c.run(), *m.reason ? m.reason : fixtures::NOTHING_THROWN) << m.name;
    }
}

TEST(PointerProof, TheProbeBindingIsCheckedInItsOrder) {
    const auto probe_context_of = [](ProofCase& c) -> json& { return c.fields["probe_context"]; };
    run_table({
        {"a complete probe", "pointer_probe", nullptr, ""},
        {"the command has no epoch", "pointer_probe", [](ProofCase& c) { c.fields["input_epoch"] = nullptr; },
         "pointer_input_epoch_missing_or_changed"},
        {"a stop renewed the epoch", "pointer_probe", [](ProofCase& c) { c.context.current_epoch = "ffff"; },
         "pointer_input_epoch_missing_or_changed"},
        {"no probe context", "pointer_probe", [](ProofCase& c) { c.fields["probe_context"] = nullptr; },
         "pointer_input_epoch_missing_or_changed"},
        {"the context is bound under another epoch", "pointer_probe",
         [&](ProofCase& c) { probe_context_of(c)["input_epoch"] = "eeee"; }, "pointer_binding_epoch_mismatch"},
        {"a zero identity", "pointer_probe", [&](ProofCase& c) { probe_context_of(c)["control_pointer"] = 0; },
         "pointer_exact_identity_required:control_pointer"},
        {"identity one", "pointer_probe", [&](ProofCase& c) { probe_context_of(c)["window_id"] = 1; }, ""},
        {"a fractional identity", "pointer_probe", [&](ProofCase& c) { probe_context_of(c)["window_id"] = 1.5; },
         "pointer_exact_identity_required:window_id"},
        {"a negative target index", "pointer_probe", [&](ProofCase& c) { probe_context_of(c)["target_index"] = -1; },
         "pointer_exact_target_index_required"},
        {"a negative callback", "pointer_probe", [&](ProofCase& c) { probe_context_of(c)["model_event_id"] = -1; },
         "pointer_exact_callback_required"},
        {"an empty frame id", "pointer_probe", [&](ProofCase& c) { probe_context_of(c)["frame_id"] = ""; },
         "pointer_source_scene_binding_required"},
        {"the bound point as floats", "pointer_probe",
         [&](ProofCase& c) { probe_context_of(c)["point"] = {100.0, 100.0}; }, ""},
        {"another bound point", "pointer_probe", [&](ProofCase& c) { probe_context_of(c)["point"] = {101, 100}; },
         "pointer_binding_point_mismatch"},
        {"no ray-cast position", "pointer_probe", [&](ProofCase& c) { probe_context_of(c).erase("point_screen"); },
         "pointer_current_raycast_position_required:point_screen"},
        {"a before position of one number", "pointer_probe",
         [&](ProofCase& c) { probe_context_of(c)["before_position"] = {5}; },
         "pointer_current_raycast_position_required:before_position"},
        {"a probe that does not move", "pointer_probe",
         [&](ProofCase& c) { probe_context_of(c)["before_position"] = {100, 100}; },
         "pointer_probe_requires_distinct_current_position"},
        {"no source rectangle", "pointer_probe", [](ProofCase& c) { c.fields["source_rect"] = nullptr; },
         "pointer_confirmed_source_rect_required"},
        {"the point on the source's right edge", "pointer_probe",
         [](ProofCase& c) { c.fields["source_rect"] = {90, 90, 100, 110}; },
         "pointer_point_outside_confirmed_source_rect"},
        {"the point one inside the right edge", "pointer_probe",
         [](ProofCase& c) { c.fields["source_rect"] = {90, 90, 101, 110}; }, ""},
        {"a source wider than the client", "pointer_probe",
         [](ProofCase& c) { c.fields["source_rect"] = {90, 90, 1281, 110}; },
         "pointer_point_outside_confirmed_source_rect"},
        {"no scene reader", "pointer_probe", [](ProofCase& c) { c.with_reader = false; },
         "pointer_current_scene_reader_required"},
        {"an unconfirmed scene", "pointer_probe", [](ProofCase& c) { c.scene["confirmed"] = false; },
         "pointer_current_scene_not_confirmed"},
        {"a confirmation written as a text", "pointer_probe", [](ProofCase& c) { c.scene["confirmed"] = "true"; },
         "pointer_current_scene_not_confirmed"},
        {"a scene that is no record", "pointer_probe", [](ProofCase& c) { c.scene = json::array({c.scene}); },
         "pointer_current_scene_not_confirmed"},
        {"a scene epoch written as a number", "pointer_probe", [](ProofCase& c) { c.scene["input_epoch"] = 7; },
         "pointer_current_scene_or_epoch_changed"},
        {"a scene without a signature", "pointer_probe", [](ProofCase& c) { c.scene.erase("scene_signature"); },
         "pointer_current_scene_or_epoch_changed"},
        {"a scene of another signature", "pointer_probe", [](ProofCase& c) { c.scene["scene_signature"] = "scene:b"; },
         "pointer_current_scene_or_epoch_changed"},
        {"a scene without sources", "pointer_probe", [](ProofCase& c) { c.scene["source_refs"] = json::array(); },
         "pointer_current_scene_source_required"},
        {"a scene without time", "pointer_probe", [](ProofCase& c) { c.scene.erase("observed_at"); },
         "pointer_current_observation_time_required"},
        {"a scene time written as a number", "pointer_probe", [](ProofCase& c) { c.scene["observed_at"] = 1700000000; },
         "pointer_current_observation_time_required"},
        {"a scene 5 s old", "pointer_probe", [](ProofCase& c) { c.scene["observed_at"] = c.at(200ms - 5s); }, ""},
        {"a scene just over 5 s old", "pointer_probe",
         [](ProofCase& c) { c.scene["observed_at"] = c.at(200ms - 5s - 1us); }, "pointer_current_observation_stale"},
    });
}

TEST(PointerProof, AClickOrNotchNeedsTheLatestRealProbeAndAnUnmovedCursor) {
    run_table({
        {"a complete click", "pointer_click", nullptr, ""},
        {"a complete wheel notch", "pointer_scroll", nullptr, ""},
        {"a click on a wheel probe", "pointer_click",
         [](ProofCase& c) { c.fields["probe_context"]["pointer_action"] = "pointer_scroll"; },
         "pointer_action_differs_from_source_probe"},
        {"a wheel delta of 240", "pointer_scroll", [](ProofCase& c) { c.fields["delta"] = 240; },
         "pointer_scroll_requires_source_bound_single_notch"},
        {"a notch against the bound direction", "pointer_scroll", [](ProofCase& c) { c.fields["delta"] = -120; },
         "pointer_scroll_requires_source_bound_single_notch"},
        {"no proof", "pointer_click", [](ProofCase& c) { c.fields["pointer_verified"] = nullptr; },
         "pointer_current_raycast_proof_required"},
        {"a proof without sources", "pointer_click",
         [](ProofCase& c) { c.fields["pointer_verified"]["source_refs"] = json::array(); },
         "pointer_current_raycast_proof_required"},
        {"a proof of another binding", "pointer_click",
         [](ProofCase& c) { c.fields["pointer_verified"]["probe_context"]["frame_id"] = "frame:8"; },
         "pointer_raycast_binding_mismatch"},
        {"another input went out after the probe", "pointer_click",
         [](ProofCase& c) { c.context.last_input_operation_id = "run:node:4:0"; },
         "pointer_probe_not_latest_owned_input"},
        {"a probe whose outcome is unknown", "pointer_click",
         [](ProofCase& c) { c.probe_receipt["status"] = "unknown"; }, "pointer_real_probe_receipt_required"},
        {"a probe partly sent", "pointer_click",
         [](ProofCase& c) { c.probe_receipt["transport"]["complete"] = false; }, "pointer_real_probe_receipt_required"},
        {"a probe row that is a click", "pointer_click",
         [](ProofCase& c) { c.probe_receipt["command"]["kind"] = "click"; }, "pointer_probe_receipt_target_mismatch"},
        {"a probe against another source", "pointer_click",
         [](ProofCase& c) { c.probe_receipt["command"]["source_rect"] = {91, 90, 110, 110}; },
         "pointer_probe_receipt_target_mismatch"},
        {"a probe without its end time", "pointer_click",
         [](ProofCase& c) { c.probe_receipt.erase("dispatch_finished_at"); }, "pointer_probe_dispatch_time_required"},
        {"a proof at the probe's own end", "pointer_click",
         [](ProofCase& c) { c.fields["pointer_verified"]["observed_at"] = c.at(0s); },
         "pointer_raycast_must_follow_probe"},
        {"a proof 1 us after the probe", "pointer_click",
         [](ProofCase& c) {
             c.fields["pointer_verified"]["observed_at"] = c.at(1us);
             c.scene["pointer_verified"] = c.fields["pointer_verified"];
         },
         ""},
        {"no current ray-cast guard", "pointer_click", [](ProofCase& c) { c.scene.erase("pointer_verified"); },
         "pointer_current_raycast_guard_required"},
        {"a guard of another probe", "pointer_click",
         [](ProofCase& c) { c.scene["pointer_verified"]["probe_operation_id"] = "run:node:2:0"; },
         "pointer_current_raycast_guard_required"},
        {"a guard older than the proof", "pointer_click",
         [](ProofCase& c) { c.scene["pointer_verified"]["observed_at"] = c.at(100ms - 1us); },
         "pointer_current_raycast_guard_older_than_proof"},
        {"a guard as old as the proof", "pointer_click",
         [](ProofCase& c) { c.scene["pointer_verified"]["observed_at"] = c.at(100ms); }, ""},
        {"no cursor reader", "pointer_click", [](ProofCase& c) { c.context.transport = nullptr; },
         "pointer_current_position_reader_required"},
        {"the cursor moved one pixel", "pointer_click", [](ProofCase& c) { c.desk.desktop->set_cursor_pos(101, 100); },
         "pointer_cursor_no_longer_at_verified_target"},
    });
}

TEST(PointerProof, ObservationTimesNeedAZoneAndAFiveSecondWindow) {
    const base::WallTime now = base::WallTime{std::chrono::seconds(1'800'000'000)};
    const struct {
        json text;
        const char* reason;
    } cases[] = {
        {base::iso_utc(now), ""},
        {base::iso_utc(now + 500ms), ""},
        {base::iso_utc(now + 500ms + 1us), "pointer_current_observation_stale"},
        {base::iso_utc(now - 5s), ""},
        {base::iso_utc(now - 5s - 1us), "pointer_current_observation_stale"},
        {"2027-01-15T08:00:00Z", ""},                 // Z is UTC
        {"2027-01-15T17:00:00+09:00", ""},            // the same instant
        {"2027-01-15T08:00:00", "pointer_current_observation_stale"},  // no zone
        {"yesterday", "pointer_current_observation_time_required"},
        {nullptr, "pointer_current_observation_time_required"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fixtures::error_text([&] { pointer_observed_time(c.text, now); }),
                  *c.reason ? c.reason : fixtures::NOTHING_THROWN)
            << c.text;
    }
}

TEST(EscapeProof, TheReceiverMustBeTheBoundOneAndStillConfirmed) {
    run_table({
        {"a confirmed receiver", "owned_escape", nullptr, ""},
        {"another key", "owned_escape", [](ProofCase& c) { c.fields["key"] = "M"; },
         "owned_escape_requires_material_detail_close"},
        {"another target", "owned_escape", [](ProofCase& c) { c.fields["target_id"] = "bag.close"; },
         "owned_escape_requires_material_detail_close"},
        {"no binding", "owned_escape", [](ProofCase& c) { c.fields["escape_binding"] = nullptr; },
         "owned_escape_receiver_binding_required"},
        {"another guard kind", "owned_escape",
         [](ProofCase& c) { c.fields["escape_binding"]["source_guard_kind"] = "bag-escape"; },
         "owned_escape_source_scope_mismatch"},
        {"a stop renewed the epoch", "owned_escape", [](ProofCase& c) { c.context.current_epoch = "ffff"; },
         "owned_escape_input_epoch_changed"},
        {"a binding of another epoch", "owned_escape",
         [](ProofCase& c) { c.fields["escape_binding"]["input_epoch"] = "eeee"; }, "owned_escape_input_epoch_changed"},
        {"a zero receiver", "owned_escape", [](ProofCase& c) { c.fields["escape_binding"]["handler_pointer"] = 0; },
         "owned_escape_exact_receiver_identity_required"},
        {"an empty revision", "owned_escape", [](ProofCase& c) { c.fields["escape_binding"]["source_revision"] = ""; },
         "owned_escape_source_scene_evidence_required"},
        {"an empty source reference", "owned_escape",
         [](ProofCase& c) { c.fields["escape_binding"]["source_refs"] = {"detail:1", ""}; },
         "owned_escape_source_scene_evidence_required"},
        {"a binding 6 s old", "owned_escape",
         [](ProofCase& c) { c.fields["escape_binding"]["observed_at"] = c.at(200ms - 6s); },
         "pointer_current_observation_stale"},
        {"no receiver reader", "owned_escape", [](ProofCase& c) { c.with_reader = false; },
         "owned_escape_current_receiver_reader_required"},
        {"an unconfirmed receiver", "owned_escape", [](ProofCase& c) { c.scene["confirmed"] = false; },
         "owned_escape_current_receiver_or_scene_changed"},
        {"a receiver in another frame", "owned_escape", [](ProofCase& c) { c.scene["frame_id"] = "frame:10"; },
         "owned_escape_current_receiver_or_scene_changed"},
        {"a receiver without its handler", "owned_escape", [](ProofCase& c) { c.scene.erase("handler_pointer"); },
         "owned_escape_current_receiver_or_scene_changed"},
        {"a receiver epoch written as a number", "owned_escape", [](ProofCase& c) { c.scene["input_epoch"] = 7; },
         "owned_escape_current_receiver_or_scene_changed"},
        {"a receiver source that is not a text", "owned_escape",
         [](ProofCase& c) { c.scene["source_refs"] = {"detail:1", "escape:1", 3}; }, "owned_escape_current_receiver_source_changed"},
        {"a receiver with an extra source", "owned_escape",
         [](ProofCase& c) { c.scene["source_refs"] = {"detail:1", "escape:1", "escape:2"}; }, ""},
        {"a receiver missing a bound source", "owned_escape",
         [](ProofCase& c) { c.scene["source_refs"] = {"detail:1", "escape:2"}; },
         "owned_escape_current_receiver_source_changed"},
        {"a receiver read before the binding", "owned_escape",
         [](ProofCase& c) { c.scene["observed_at"] = c.at(100ms - 1us); }, "owned_escape_receiver_proof_predates_binding"},
        {"a receiver read with the binding", "owned_escape", [](ProofCase& c) { c.scene["observed_at"] = c.at(100ms); },
         ""},
    });
}

// The whole pointer road on an armed adapter: the probe only moves the
// cursor, the click at the unmoved cursor only presses, and a stop between
// them leaves the click bound to an epoch that no longer exists.
TEST(PointerProof, AProbeThenAClickThroughTheAdapter) {
    QuestInputDesk desk;
    desk.desktop->set_cursor_pos(5, 5);
    const std::string epoch = desk.input().input_epoch();
    json fields = desk.fields("pointer_probe", 100, 100);
    fields["source_rect"] = {90, 90, 110, 110};
    fields["input_epoch"] = epoch;
    fields["probe_context"] = probe_context(epoch);
    json scene = {{"confirmed", true}, {"input_epoch", epoch}, {"scene_signature", "scene:a"}, {"source_refs", {"ray:1"}}};
    const SceneReader reader = [&](const InputCommand&, const WindowSnapshot&) {
        json answer = scene;
        answer["observed_at"] = base::iso_utc(desk.clock.utc_now());
        return SceneObservation::from_json(answer);
    };
    desk.take_program_events();
    const json probe = desk.input().send(InputCommand::from_fields(fields), "run:node:1:0", reader);
    ASSERT_EQ(probe["status"], "sent_unconfirmed") << probe.dump(1);
    EXPECT_EQ(probe["probe_operation_id"], "run:node:1:0");
    EXPECT_EQ(probe["target_binding"], fields["probe_context"]);
    EXPECT_EQ(desk.take_program_events().size(), 1u);

    desk.clock.advance(100ms);
    fields["kind"] = "pointer_click";
    fields["pointer_verified"] = {{"confirmed", true},
                                  {"source_refs", {"ray:1"}},
                                  {"input_epoch", epoch},
                                  {"probe_context", fields["probe_context"]},
                                  {"probe_operation_id", "run:node:1:0"},
                                  {"observed_at", base::iso_utc(desk.clock.utc_now())}};
    scene["pointer_verified"] = fields["pointer_verified"];
    const InputCommand click = InputCommand::from_fields(fields);
    const json clicked = desk.input().send(click, "run:node:2:0", reader);
    ASSERT_EQ(clicked["status"], "sent_unconfirmed") << clicked.dump();
    EXPECT_EQ(clicked["probe_operation_id"], "run:node:1:0");
    const auto presses = desk.take_program_events();
    ASSERT_EQ(presses.size(), 2u);
    for (const auto& e : presses) EXPECT_EQ(e.kind, platform::RecordedInput::Kind::mouse);

    // After a stop the session starts a fresh adapter: the click's epoch is gone.
    desk.input().stop();
    desk.restart();
    const json after_stop = desk.input().send(click, "run:node:3:0", reader);
    EXPECT_EQ(after_stop["status"], "blocked");
    EXPECT_EQ(after_stop["reason"], "pointer_input_epoch_missing_or_changed");
    EXPECT_TRUE(desk.take_program_events().empty());
}

}  // namespace
}  // namespace torvek2
