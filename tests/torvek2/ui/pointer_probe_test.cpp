// The pointer probe protocol: a click is proposed only after the game's own
// pointer cache showed the probe pixel, and the guard re-reads the scene
// before each input.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/quest_ui/engine_fakes.hpp"
#include "fixtures/quest_ui/guard_context.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "shipped_root.hpp"
#include "torvek2/records/latest_frame.hpp"
#include "torvek2/records/scene_observation.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2 {
namespace {

namespace qa = quest_ui_actions;
using fixtures::error_text;
using nlohmann::json;

constexpr const char* CAPTURED = "2026-12-16T06:00:10.000000+00:00";

// One dialogue button on a 1280 × 720 client, its window's typed state, one
// pointer cache away from the button, and the frame that observed them.
struct ProbeScene {
    testing::ShippedRoot root;
    json candidate = {{"ui_pointer", 0x1000},
                      {"control_pointer", 0x2000},
                      {"root_object_pointer", 0x3000},
                      {"button_pointer", 0x4000},
                      {"handler_pointer", nullptr},
                      {"model_event_id", 7},
                      {"window_id", 12},
                      {"window_kind", "mmml-window"},
                      {"event_kind", "mmml-event"},
                      {"index", 3},
                      {"target_native_game_object", 0x5000},
                      {"rect_client", {100, 200, 40, 20}},
                      {"rect_ui", {100, 200, 40, 20}},
                      {"native_geometry_proof",
                       {{"confirmed", true},
                        {"transform_verified", true},
                        {"active_hierarchy_verified", true},
                        {"source_revision_verified", true},
                        {"frame_id", "frame-1"},
                        {"window_signature", "sig-1"},
                        {"source_hashes", {"bb"}},
                        {"observed_at", CAPTURED}}}};
    json snapshot = {{"target_id", "dialogue.accept"},
                     {"ui_type", "DialogueInteractionUIInstance"},
                     {"source_hash", std::string(64, 'a')},
                     {"window_id", 12},
                     {"ui_pointer", 0x1000},
                     {"details", {{"model", {{"rows", json::array()}}}}},
                     {"pointer_state",
                      {{"caches", {{{"handle", 1}, {"cache_pointer", 0x6000}, {"position", {5.0, 5.0}}, {"update_time", 10.0}, {"targets", json::array()}}}},
                       {"final_targets", {0x5000}},
                       {"source", "current UIPointerProcessor.newTargets plus current raw-cache position/update time"},
                       {"source_hashes", {"cc"}},
                       {"observed_at", CAPTURED},
                       {"target_semantics_verified", true}}}};
    json frame = {{"frame_id", "frame-1"},
                  {"window_signature", "sig-1"},
                  {"captured_at", CAPTURED},
                  {"session_id", "session-1"},
                  {"character_id", "char-1"},
                  {"pid", 4242},
                  {"process_started_at", "2026-12-16T05:00:00.000000+00:00"},
                  {"input_owner", {{"continuous", true}, {"epoch", "epoch-1"}, {"observed_at", CAPTURED}}},
                  {"viewport", {{"width", 1280}, {"height", 720}}}};

    json propose() const { return qa::prepare_pointer_proposal(root.path, candidate, snapshot, frame); }
};

// The next tick after `probe` was sent: the game's cache sits on the probe
// pixel with a later update time, observed after the probe's dispatch.
void observe_probe(ProbeScene& s, const json& probe) {
    const json& context = probe.at("probe_context");
    s.frame["captured_at"] = "2026-12-16T06:00:11.000000+00:00";
    s.frame["input_owner"]["observed_at"] = "2026-12-16T06:00:11.000000+00:00";
    s.frame["pointer_probe_receipt"] = {{"status", "sent_unconfirmed"},
                                        {"operation_id", "op-1"},
                                        {"dispatch_finished_at", "2026-12-16T06:00:10.500000+00:00"},
                                        {"command", {{"kind", "pointer_probe"}, {"probe_context", context}}}};
    json& state = s.snapshot["pointer_state"];
    state["caches"][0]["position"] = context.at("point_screen");
    state["caches"][0]["update_time"] = 11.0;
    state["observed_at"] = "2026-12-16T06:00:10.900000+00:00";
    s.candidate["native_geometry_proof"]["observed_at"] = "2026-12-16T06:00:10.900000+00:00";
}

TEST(PointerProbe, TheDigestIsCanonicalSortedCompactAndAsciiEscaped) {
    const json value = {{"b", 1}, {"a", "수락"}, {"c", {{"y", 0.5}, {"x", 2.0}}}};
    EXPECT_EQ(qa::detail::digest(value), base::sha256_hex(R"({"a":"\uc218\ub77d","b":1,"c":{"x":2.0,"y":0.5}})"));
}

TEST(PointerProbe, ThePixelIsTheRoundedCentreOrAnInnerCornerAwayFromEveryCache) {
    const struct {
        const char* name;
        json rect;
        json cache_positions;
        json point;  // or null with `message`
        std::string message;
    } cases[] = {
        {"the centre", {100, 200, 40, 20}, {{5, 5}}, {120, 210}, ""},
        {"halves round to even", {10, 0, 5, 10}, {{5, 5}}, {12, 5}, ""},
        {"the centre under the cache: inner top-left", {10, 0, 5, 10}, {{12, 715}}, {11, 1}, ""},
        {"two caches, a pixel found", {10, 0, 5, 10}, {{12, 715}, {11, 719}}, nullptr,
         std::string(qa::MSG_OWNER_AMBIGUOUS)},
        {"3.9 px high", {100, 200, 40, 3.9}, {{5, 5}}, nullptr, std::string(qa::MSG_NO_BOUNDED_POINT)},
        {"three members", {100, 200, 40}, {{5, 5}}, nullptr, std::string(qa::MSG_RECTANGLE_MISSING)},
        {"two caches", {100, 200, 40, 20}, {{5, 5}, {6, 6}}, nullptr, std::string(qa::MSG_OWNER_AMBIGUOUS)},
        {"two caches on every pixel", {0, 0, 4, 4}, {{2, 718}, {1, 719}}, nullptr, std::string(qa::MSG_NO_PROBE_PIXEL)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeScene s;
        s.candidate["rect_client"] = c.rect;
        json caches = json::array();
        for (const json& position : c.cache_positions) {
            caches.push_back({{"handle", caches.size() + 1}, {"cache_pointer", 0x6000 + caches.size()}, {"position", position}, {"update_time", 1.0}});
        }
        s.snapshot["pointer_state"]["caches"] = caches;
        if (c.point.is_null()) {
            EXPECT_EQ(error_text<std::invalid_argument>([&] { s.propose(); }), c.message);
            continue;
        }
        const json probe = s.propose();
        EXPECT_EQ(probe.at("input_kind"), "pointer_probe");
        EXPECT_EQ(probe.at("point_client"), c.point);
        const json& context = probe.at("probe_context");
        EXPECT_EQ(context.at("point_screen"), json({c.point[0], 720 - c.point[1].get<int>()}));
        EXPECT_EQ(context.at("before_position"), caches[0]["position"]);
        EXPECT_EQ(context.at("before_results_hash"), qa::detail::digest(caches[0]));
        EXPECT_EQ(context.at("scene_signature"), qa::detail::pointer_scene(s.root.path, s.candidate, s.snapshot));
        EXPECT_EQ(context.at("source_hashes"), json({std::string(64, 'a'), "bb", "cc"}));  // sorted
        EXPECT_FALSE(context.contains("scroll_delta"));
    }
}

TEST(PointerProbe, ProposalsNeedAProvenTargetAnOwnerAndAFreshPointer) {
    const struct {
        const char* name;
        std::function<void(ProbeScene&)> change;
        std::string message;
    } cases[] = {
        {"a drag", [](ProbeScene& s) { s.snapshot["pointer_semantics"] = {{"action_kind", "pointer_drag"}}; }, std::string(qa::MSG_UNSUPPORTED_ACTION)},
        {"two notches", [](ProbeScene& s) { s.snapshot["pointer_semantics"] = {{"action_kind", "pointer_scroll"}, {"delta", 240}}; },
         std::string(qa::MSG_SINGLE_NOTCH)},
        {"two notches back", [](ProbeScene& s) { s.snapshot["pointer_semantics"] = {{"action_kind", "pointer_scroll"}, {"delta", -240}}; },
         std::string(qa::MSG_SINGLE_NOTCH)},
        {"geometry of another frame", [](ProbeScene& s) { s.candidate["native_geometry_proof"]["frame_id"] = "frame-0"; },
         std::string(qa::MSG_GEOMETRY_PROOF_MISSING)},
        {"geometry not verified", [](ProbeScene& s) { s.candidate["native_geometry_proof"]["transform_verified"] = 1; },
         std::string(qa::MSG_GEOMETRY_PROOF_MISSING)},
        {"an interrupted owner", [](ProbeScene& s) { s.frame["input_owner"]["continuous"] = false; }, std::string(qa::MSG_OWNER_REQUIRED)},
        {"an owner without epoch", [](ProbeScene& s) { s.frame["input_owner"]["epoch"] = ""; }, std::string(qa::MSG_OWNER_REQUIRED)},
        {"a stale owner", [](ProbeScene& s) { s.frame["input_owner"]["observed_at"] = "2026-12-16T06:00:04.900000+00:00"; },
         std::string(qa::MSG_OWNER_STALE)},
        {"a pointer read 0.6 s after the capture",
         [](ProbeScene& s) { s.snapshot["pointer_state"]["observed_at"] = "2026-12-16T06:00:10.600000+00:00"; }, std::string(qa::MSG_POINTER_UNAVAILABLE)},
        {"no pointer cache", [](ProbeScene& s) { s.snapshot["pointer_state"]["caches"] = json::array(); }, std::string(qa::MSG_NO_POINTER)},
        {"no UI pointer anywhere", [](ProbeScene& s) {
             s.candidate.erase("ui_pointer");
             s.snapshot.erase("ui_pointer");
         },
         std::string(qa::MSG_TARGET_IDENTITY_MISSING)},
        {"no game object", [](ProbeScene& s) { s.candidate["target_native_game_object"] = 0; }, std::string(qa::MSG_TARGET_IDENTITY_MISSING)},
        {"neither button nor handler", [](ProbeScene& s) { s.candidate["button_pointer"] = nullptr; }, std::string(qa::MSG_HANDLER_MISSING)},
        {"a Boolean callback", [](ProbeScene& s) { s.candidate["model_event_id"] = true; }, std::string(qa::MSG_CALLBACK_MISSING)},
        {"a negative ordinal", [](ProbeScene& s) { s.candidate["index"] = -1; }, std::string(qa::MSG_ORDINAL_MISSING)},
        {"no UI payload revision", [](ProbeScene& s) { s.snapshot.erase("source_hash"); }, std::string(qa::MSG_PAYLOAD_REVISION_MISSING)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeScene s;
        c.change(s);
        EXPECT_EQ(error_text<std::invalid_argument>([&] { s.propose(); }), c.message);
    }
    // The snapshot stands in for members the candidate lacks; a scroll's
    // context carries its action and delta.
    ProbeScene s;
    s.candidate.erase("ui_pointer");
    s.snapshot["pointer_semantics"] = {{"action_kind", "pointer_scroll"}, {"delta", -120}};
    s.candidate["handler_pointer"] = 0x7000;
    const json context = s.propose().at("probe_context");
    EXPECT_EQ(context.at("target_ui_pointer"), 0x1000);
    EXPECT_EQ(context.at("pointer_action"), "pointer_scroll");
    EXPECT_EQ(context.at("scroll_delta"), -120);
}

TEST(PointerProbe, TheSceneSignatureCoversTheWindowsTypedState) {
    ProbeScene s;
    const std::string before = qa::detail::pointer_scene(s.root.path, s.candidate, s.snapshot);
    s.snapshot["details"]["selected_items"] = {{{"sheet_id", 5}, {"amount", 1}}};
    EXPECT_NE(qa::detail::pointer_scene(s.root.path, s.candidate, s.snapshot), before);
    // Declared pointer semantics replace the details, even when null.
    s.snapshot["pointer_semantics"] = nullptr;
    const std::string semantic = qa::detail::pointer_scene(s.root.path, s.candidate, s.snapshot);
    s.snapshot["details"]["selected_items"] = json::array();
    EXPECT_EQ(qa::detail::pointer_scene(s.root.path, s.candidate, s.snapshot), semantic);
}

// The scene of an observation asked for again gives the digest of that
// observation's own values: one that only compares equal as numbers
// (1 and 1.0, 0.0 and -0.0) or differs deep inside the window's state is
// written afresh, never answered with the digest kept from the last one.
TEST(PointerProbe, TheSceneOfAChangedObservationIsNeverTheOneKeptFromTheLast) {
    const auto with_rows = [](ProbeScene& s) {
        s.snapshot["details"]["model"]["rows"] = {{{"index", 1}, {"offset", 0.0}, {"label", "수락"}}, {{"index", 2}, {"offset", 40}, {"label", "a"}}};
    };
    // What a thread that has never asked before answers.
    const auto fresh_scene = [](const ProbeScene& s) {
        std::string scene;
        std::thread([&] { scene = qa::detail::pointer_scene(s.root.path, s.candidate, s.snapshot); }).join();
        return scene;
    };
    const struct {
        const char* name;
        std::function<void(ProbeScene&)> change;
        bool same_text;
    } cases[] = {
        {"the same values in a new record", [](ProbeScene&) {}, true},
        {"a whole number written as a float", [](ProbeScene& s) { s.snapshot["details"]["model"]["rows"][1]["offset"] = 40.0; }, false},
        {"zero turned negative", [](ProbeScene& s) { s.snapshot["details"]["model"]["rows"][0]["offset"] = -0.0; }, false},
        {"rows in the other order",
         [](ProbeScene& s) {
             json& rows = s.snapshot["details"]["model"]["rows"];
             std::swap(rows[0], rows[1]);
         },
         false},
        {"a key renamed",
         [](ProbeScene& s) {
             json& row = s.snapshot["details"]["model"]["rows"][0];
             row["labels"] = row.at("label");
             row.erase("label");
         },
         false},
        {"a text deep in the state", [](ProbeScene& s) { s.snapshot["details"]["model"]["rows"][0]["label"] = "거절"; }, false},
        {"the target's rectangle as floats", [](ProbeScene& s) { s.candidate["rect_client"] = {100.0, 200, 40, 20}; }, false},
        {"another payload digest", [](ProbeScene& s) { s.snapshot["source_hash"] = std::string(64, 'b'); }, false},
        {"declared semantics replacing the details", [](ProbeScene& s) { s.snapshot["pointer_semantics"] = json::object(); }, false},
    };
    ProbeScene first;
    with_rows(first);
    const std::string before = fresh_scene(first);
    for (const auto& c : cases) {
        ProbeScene changed;
        with_rows(changed);
        c.change(changed);
        const std::string expected = fresh_scene(changed);
        EXPECT_EQ(expected == before, c.same_text) << c.name;
        EXPECT_EQ(qa::detail::pointer_scene(first.root.path, first.candidate, first.snapshot), before) << c.name;
        EXPECT_EQ(qa::detail::pointer_scene(changed.root.path, changed.candidate, changed.snapshot), expected) << c.name;
        EXPECT_EQ(qa::detail::pointer_scene(first.root.path, first.candidate, first.snapshot), before) << c.name;
    }
}

// The same for the digest of the game's pointer cache a probe records
// (`before_results_hash`): asked alternately for the first cache and a
// changed one, each answer is that cache's own digest.
TEST(PointerProbe, TheDigestOfAChangedPointerCacheIsNeverTheOneKeptFromTheLast) {
    json base = ProbeScene().snapshot.at("pointer_state").at("caches").at(0);
    base["update_time"] = 0.0;
    base["targets"] = {{{"ui_pointer", 0x3000}, {"depth", 1}}, {{"ui_pointer", 0x4000}, {"depth", 0.5}}};
    const struct {
        const char* name;
        std::function<void(json&)> change;
        bool same_text;
    } cases[] = {
        {"the same values in a new record", [](json&) {}, true},
        {"a float position written as whole numbers", [](json& c) { c["position"] = {5, 5}; }, false},
        {"the update time turned negative zero", [](json& c) { c["update_time"] = -0.0; }, false},
        {"targets in the other order", [](json& c) { std::swap(c["targets"][0], c["targets"][1]); }, false},
        {"a key renamed",
         [](json& c) {
             c["pointer"] = c.at("cache_pointer");
             c.erase("cache_pointer");
         },
         false},
        {"a target deep in the record", [](json& c) { c["targets"][1]["depth"] = 0.25; }, false},
    };
    for (const auto& c : cases) {
        json changed = base;
        c.change(changed);
        EXPECT_EQ(qa::detail::digest(changed) == qa::detail::digest(base), c.same_text) << c.name;
        EXPECT_EQ(qa::detail::cache_digest(base), qa::detail::digest(base)) << c.name;
        EXPECT_EQ(qa::detail::cache_digest(changed), qa::detail::digest(changed)) << c.name;
        EXPECT_EQ(qa::detail::cache_digest(changed), qa::detail::digest(changed)) << c.name;
        EXPECT_EQ(qa::detail::cache_digest(base), qa::detail::digest(base)) << c.name;
    }
}

// A caller may hold the window's pointer state and one member of its
// pointer semantics apart instead of copying them into the record it gives:
// the scene and the proposal are then those of the record with the parts in
// place, wherever the held key sorts among the others (or when it stands in
// for a member of the same key), and a kept scene is never given again for
// a held member that changed.
TEST(PointerProbe, PartsHeldApartAreReadAsTheMembersTheyStandFor) {
    const json observation = {{"model_revision", 3}, {"visible_rows", {{{"index", 1}, {"offset", 0.5}}, {{"index", 2}, {"offset", 90}}}}};
    json changed = observation;
    changed["visible_rows"][1]["offset"] = 90.0;
    const json semantics = {{"action_kind", "pointer_scroll"}, {"delta", -120}, {"model_index", 4}, {"stage", "scroll"}};
    const struct {
        const char* key;
        json semantics;
        json held;  // null: the observation and its changed form
    } cases[] = {
        {"scroll_observation", semantics, nullptr},        // between two members
        {"a_first", semantics, nullptr},                   // before every member
        {"zz_last", semantics, nullptr},                   // after every member
        {"model_index", semantics, nullptr},               // in place of a member
        {"scroll_observation", json::object(), nullptr},   // the only member
        {"\u00e4", semantics, nullptr},                    // a key written escaped
        {"delta", semantics, 7},                           // a notch the protocol refuses
        {"action_kind", semantics, "pointer_click"},       // another action
    };
    for (const auto& c : cases) {
        const std::vector<const json*> held_values =
            c.held.is_null() ? std::vector<const json*>{&observation, &changed} : std::vector<const json*>{&c.held};
        for (const json* held : held_values) {
            ProbeScene whole;
            whole.snapshot["pointer_semantics"] = c.semantics;
            whole.snapshot["pointer_semantics"][c.key] = *held;
            std::string expected;
            std::thread([&] { expected = qa::detail::pointer_scene(whole.root.path, whole.candidate, whole.snapshot); }).join();

            ProbeScene apart;
            apart.snapshot["pointer_semantics"] = c.semantics;
            const json state = apart.snapshot.at("pointer_state");
            apart.snapshot.erase("pointer_state");
            qa::PointerRecordParts parts;
            parts.pointer_state = &state;
            parts.semantic_key = c.key;
            parts.semantic_member = held;
            EXPECT_EQ(qa::detail::pointer_scene(apart.root.path, apart.candidate, apart.snapshot, parts), expected) << c.key;
            json proposed;
            json expected_proposal;
            EXPECT_EQ(error_text([&] { proposed = qa::prepare_pointer_proposal(apart.root.path, apart.candidate, apart.snapshot, apart.frame, parts); }),
                      error_text([&] { expected_proposal = whole.propose(); }))
                << c.key;
            EXPECT_EQ(proposed, expected_proposal) << c.key;
        }
    }
    // The held member is what the scene stands for, not the record around it.
    ProbeScene apart;
    apart.snapshot["pointer_semantics"] = semantics;
    qa::PointerRecordParts parts;
    parts.semantic_key = "scroll_observation";
    parts.semantic_member = &observation;
    const std::string first = qa::detail::pointer_scene(apart.root.path, apart.candidate, apart.snapshot, parts);
    parts.semantic_member = &changed;
    EXPECT_NE(qa::detail::pointer_scene(apart.root.path, apart.candidate, apart.snapshot, parts), first);
    EXPECT_NE(qa::detail::pointer_scene(apart.root.path, apart.candidate, apart.snapshot), first);
}

TEST(PointerProbe, AVerifiedProbeGivesTheClickAtTheSamePixel) {
    ProbeScene s;
    const json probe = s.propose();
    observe_probe(s, probe);
    const json click = s.propose();
    EXPECT_EQ(click.at("input_kind"), "pointer_click");
    EXPECT_EQ(click.at("point_client"), probe.at("point_client"));
    EXPECT_EQ(click.at("probe_context"), probe.at("probe_context"));
    EXPECT_EQ(click.at("occluded"), false);
    EXPECT_EQ(click.at("pointer_verified").at("probe_operation_id"), "op-1");
    EXPECT_EQ(click.at("occlusion").at("pointer_verified"), click.at("pointer_verified"));
    EXPECT_EQ(click.at("occlusion").at("target_index"), 3);

    // The receipt may also come as the last sent probe of the pending input.
    ProbeScene pending;
    const json again = pending.propose();
    observe_probe(pending, again);
    const json receipt = pending.frame.at("pointer_probe_receipt");
    pending.frame.erase("pointer_probe_receipt");
    json older = receipt;
    older["command"]["probe_context"]["scene_signature"] = "other";
    json not_sent = receipt;
    not_sent["status"] = "blocked";
    pending.frame["pending_input"] = {{"port_result", {{"receipts", {older, receipt, not_sent}}}}};
    EXPECT_EQ(pending.propose().at("input_kind"), "pointer_click");
}

TEST(PointerProbe, VerificationRefusesWhatTheGameDidNotShow) {
    const struct {
        const char* name;
        std::function<void(ProbeScene&)> change;
        std::string message;
    } cases[] = {
        {"observed at the dispatch instant",
         [](ProbeScene& s) { s.snapshot["pointer_state"]["observed_at"] = s.frame["pointer_probe_receipt"]["dispatch_finished_at"]; },
         std::string(qa::MSG_PREDATES_PROBE)},
        {"moved without a newer update", [](ProbeScene& s) { s.snapshot["pointer_state"]["caches"][0]["update_time"] = 10.0; },
         std::string(qa::MSG_CACHE_NOT_ADVANCED)},
        {"never moved", [](ProbeScene& s) { s.snapshot["pointer_state"]["caches"][0]["position"] = {5.0, 5.0}; },
         std::string(qa::MSG_PROBE_POINT_UNSEEN)},
        {"another cache", [](ProbeScene& s) { s.snapshot["pointer_state"]["caches"][0]["handle"] = 2; }, std::string(qa::MSG_CACHE_OWNER_CHANGED)},
        {"a second cache", [](ProbeScene& s) { s.snapshot["pointer_state"]["caches"].push_back(s.snapshot["pointer_state"]["caches"][0]); },
         std::string(qa::MSG_OWNER_AMBIGUOUS_AFTER)},
        {"not among the final targets", [](ProbeScene& s) { s.snapshot["pointer_state"]["final_targets"] = {0x5008}; },
         std::string(qa::MSG_NOT_FINAL_TARGET)},
        {"target semantics unproven", [](ProbeScene& s) { s.snapshot["pointer_state"]["target_semantics_verified"] = false; },
         std::string(qa::MSG_TARGET_SEMANTICS)},
        {"a new input owner", [](ProbeScene& s) { s.frame["input_owner"]["epoch"] = "epoch-2"; }, std::string(qa::MSG_PROBE_TARGET_CHANGED)},
        {"one more selected item", [](ProbeScene& s) { s.snapshot["details"]["selected_items"] = {1}; }, std::string(qa::MSG_PROBE_TARGET_CHANGED)},
        {"a receipt not sent", [](ProbeScene& s) { s.frame["pointer_probe_receipt"]["status"] = "blocked"; }, std::string(qa::MSG_SENT_PROBE_REQUIRED)},
        {"a receipt without context", [](ProbeScene& s) { s.frame["pointer_probe_receipt"].erase("command"); }, std::string(qa::MSG_PROBE_RECEIPT_MISSING)},
        {"a scroll after a click probe", [](ProbeScene& s) { s.snapshot["pointer_semantics"] = {{"action_kind", "pointer_scroll"}, {"delta", 120}}; },
         std::string(qa::MSG_PROBE_TARGET_CHANGED)},
        {"a dispatch time without zone",
         [](ProbeScene& s) { s.frame["pointer_probe_receipt"]["dispatch_finished_at"] = "2026-12-16T06:00:10.500000"; }, "timezone required"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeScene s;
        observe_probe(s, s.propose());
        c.change(s);
        EXPECT_EQ(error_text<std::invalid_argument>([&] { s.propose(); }), c.message);
    }
}

TEST(PointerProbe, AScrollIsVerifiedOnlyWithItsReceiverProof) {
    ProbeScene s;
    s.candidate["handler_pointer"] = 0x7000;
    s.snapshot["pointer_semantics"] = {{"action_kind", "pointer_scroll"}, {"delta", 120}};
    const json probe = s.propose();
    observe_probe(s, probe);
    EXPECT_EQ(error_text<std::invalid_argument>([&] { s.propose(); }), qa::MSG_SCROLL_GATES);
    s.candidate["scroll_receiver_proof"] = {{"confirmed", true},
                                            {"registered", true},
                                            {"route_verified", true},
                                            {"enabled", true},
                                            {"raycast_verified", true},
                                            {"source", "receiver"},
                                            {"source_hashes", {"dd"}},
                                            {"observed_at", "2026-12-16T06:00:10.900000+00:00"},
                                            {"frame_id", "frame-1"},
                                            {"window_signature", "sig-1"},
                                            {"target_native_game_object", 0x5000},
                                            {"handler_pointer", 0x7000},
                                            {"delta", 120},
                                            {"point_screen", probe["probe_context"]["point_screen"]}};
    const json scroll = s.propose();
    EXPECT_EQ(scroll.at("input_kind"), "pointer_scroll");
    EXPECT_EQ(scroll.at("delta"), 120);
    EXPECT_EQ(scroll.at("pointer_verified").at("source_refs"), json({"cc", "dd"}));
    s.candidate["scroll_receiver_proof"]["delta"] = -120;
    EXPECT_EQ(error_text<std::invalid_argument>([&] { s.propose(); }), qa::MSG_SCROLL_GATES);
}

TEST(PointerProbe, TheEffectContractExpectsTheVerifiedPointerOnTheSameScene) {
    ProbeScene s;
    const json owner = {{"instance_id", 55}, {"step_id", 1}, {"unrelated", true}};
    const json node = {{"id", "n-1"}, {"quest_id", 9}};
    const json probe = s.propose();
    const json before = qa::pointer_effect_contract(probe, owner, node, s.frame, CAPTURED);
    EXPECT_EQ(before.at("effect_proofs"), json::array());
    const json& expected = before.at("expected_effect");
    EXPECT_EQ(expected.at("fields"), json({{"pointer_verified", true},
                                           {"probe_target_signature", probe["probe_context"]["scene_signature"]},
                                           {"probe_point", probe["point_client"]}}));
    EXPECT_EQ(expected.at("instance_id"), 55);
    EXPECT_FALSE(expected.contains("unrelated"));
    EXPECT_EQ(expected.at("source_revision"), probe["probe_context"]["source_revision"]);
    observe_probe(s, probe);
    const json after = qa::pointer_effect_contract(s.propose(), owner, node, s.frame, CAPTURED);
    ASSERT_EQ(after.at("effect_proofs").size(), 1u);
    EXPECT_EQ(after.at("effect_proofs")[0].at("phase"), "pointer_probe");
    EXPECT_EQ(after.at("effect_proofs")[0].at("session_id"), "session-1");
    EXPECT_EQ(error_text<std::invalid_argument>([&] { qa::detail::effect(owner, node, s.frame, "pointer_probe", json::object(), CAPTURED, ""); }),
              qa::MSG_EFFECT_REVISION);
}

// A fresh typed read of the fixture scene; counts how many were opened.
struct FakePointerScene : qa::PointerSceneSession {
    ProbeScene* scene;
    std::uint32_t pid;
    std::string started = "2026-12-16T05:00:00Z";
    bool changed = false;
    std::optional<std::filesystem::path> root;  // else the scene's

    std::uint32_t process_id() const override { return pid; }
    std::string process_started_at() const override { return started; }
    std::filesystem::path data_root() const override { return root ? *root : scene->root.path; }
    json current_layout(const std::string& target) override {
        json snapshot = scene->snapshot;
        snapshot["target_id"] = target;
        snapshot["candidates"] = {scene->candidate};
        return snapshot;
    }
    json attach_current_geometry(json snapshot, const json&) override { return snapshot; }
    void assert_stable() override {
        if (changed) throw mini_torvek::MapReadPending("Current quest UI changed during read");
    }
};

// A data root whose quest UI pins differ from the build's in one byte.
const std::filesystem::path& changed_pins_root() {
    static const fixtures::TempDir dir;
    static const bool written = [] {
        std::string bytes = base::read_file(std::filesystem::path(TORVEK_BIN_DIR) / std::string(qa::SOURCE_REF));
        bytes.back() = bytes.back() == '\n' ? ' ' : '\n';
        fixtures::write_text(dir / std::string(qa::SOURCE_REF), bytes);
        return true;
    }();
    (void)written;
    return dir.path();
}

struct PointerGuardKit {
    ProbeScene scene;
    int opened = 0;
    std::function<void(FakePointerScene&)> tweak = [](FakePointerScene&) {};
    qa::PointerGuard guard = qa::make_pointer_guard([this] { return LatestFrame::of(scene.frame); },
                                                    [this](std::uint32_t pid) {
                                                        ++opened;
                                                        auto session = std::make_unique<FakePointerScene>();
                                                        session->scene = &scene;
                                                        session->pid = pid;
                                                        tweak(*session);
                                                        return session;
                                                    });
    InputContext context = fixtures::quest_ui::guard_context(4242, "2026-12-16T05:00:00.000000+00:00");
};

TEST(PointerGuard, EachPhaseReReadsTheWholeSceneAndRefusesAnyDifference) {
    const struct {
        const char* name;
        bool verified;  // guard the click after a verified probe, else the probe
        std::function<void(PointerGuardKit&)> change;
        std::string message;  // empty: confirmed
    } cases[] = {
        {"the probe", false, [](PointerGuardKit&) {}, ""},
        {"the click", true, [](PointerGuardKit&) {}, ""},
        {"a context without process start", true, [](PointerGuardKit& k) { k.context.observed_process_started_at.reset(); }, ""},
        {"a frame of another window", false, [](PointerGuardKit& k) { k.scene.frame["window_signature"] = "sig-2"; },
         std::string(qa::MSG_GUARD_OWNER_DIFFERS)},
        {"a new owner epoch", true, [](PointerGuardKit& k) { k.scene.frame["input_owner"]["epoch"] = "epoch-2"; },
         std::string(qa::MSG_GUARD_OWNER_DIFFERS)},
        {"a frame of another process", false, [](PointerGuardKit& k) { k.scene.frame["pid"] = 4243; }, std::string(qa::MSG_PROCESS_CHANGED)},
        {"a context whose read saw no process start", false, [](PointerGuardKit& k) { k.context.observed_process_started_at = json(nullptr); },
         std::string(qa::MSG_PROCESS_CHANGED)},
        {"a restarted process", false, [](PointerGuardKit& k) { k.context.observed_process_started_at = "2026-12-16T05:30:00.000000+00:00"; },
         std::string(qa::MSG_PROCESS_CHANGED)},
        {"a reused PID", true,
         [](PointerGuardKit& k) {
             k.context.observed_process_started_at.reset();
             k.tweak = [](FakePointerScene& s) { s.started = "2026-12-16T05:30:00Z"; };
         },
         std::string(qa::MSG_REUSED_PID)},
        {"one more selected item", true, [](PointerGuardKit& k) { k.scene.snapshot["details"]["selected_items"] = {1}; },
         std::string(qa::MSG_SCENE_CHANGED)},
        // The scene is checked under the pins of the root the session reads
        // below, not under the test's own sound ones.
        {"a session on a root whose pins changed", false,
         [](PointerGuardKit& k) { k.tweak = [](FakePointerScene& s) { s.root = changed_pins_root(); }; }, std::string(qa::MSG_PINS_CHANGED)},
        {"another callback", true, [](PointerGuardKit& k) { k.scene.candidate["model_event_id"] = 8; }, std::string(qa::MSG_GUARD_NOT_UNIQUE)},
        {"the cache moved before the move", false, [](PointerGuardKit& k) { k.scene.snapshot["pointer_state"]["caches"][0]["update_time"] = 10.5; },
         std::string(qa::MSG_CACHE_CHANGED_BEFORE_MOVE)},
        {"a pointer re-read 0.6 s after the capture", true,
         [](PointerGuardKit& k) { k.scene.snapshot["pointer_state"]["observed_at"] = "2026-12-16T06:00:11.600000+00:00"; },
         std::string(qa::MSG_POINTER_UNAVAILABLE)},
        {"a final target lost", true, [](PointerGuardKit& k) { k.scene.snapshot["pointer_state"]["final_targets"] = json::array(); },
         std::string(qa::MSG_NOT_FINAL_TARGET)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PointerGuardKit k;
        EXPECT_EQ(k.opened, 0);  // building the guard opens nothing
        json binding = k.scene.propose().at("probe_context");
        if (c.verified) observe_probe(k.scene, k.scene.propose());
        c.change(k);
        const std::string phase = c.verified ? "pointer_click" : "pointer_probe";
        if (!c.message.empty()) {
            EXPECT_EQ(error_text<std::invalid_argument>([&] { k.guard(binding, k.context, phase); }), c.message);
            continue;
        }
        const SceneObservation result = k.guard(binding, k.context, phase);
        EXPECT_EQ(k.opened, 1);
        EXPECT_TRUE(result.confirmed);
        EXPECT_EQ(result.scene_signature, binding.at("scene_signature"));
        EXPECT_EQ(!result.pointer_verified->is_null(), c.verified);
    }
}

TEST(PointerGuard, MisuseAndAChangedReadStopTheInput) {
    PointerGuardKit k;
    const json binding = k.scene.propose().at("probe_context");
    EXPECT_EQ(error_text<std::invalid_argument>([&] { k.guard(binding, k.context, "key"); }), qa::MSG_UNSUPPORTED_PHASE);
    // A click guard whose probe was never verified.
    EXPECT_EQ(error_text<std::invalid_argument>([&] { k.guard(binding, k.context, "pointer_click"); }), qa::MSG_HIT_NOT_VERIFIED);
    k.tweak = [](FakePointerScene& s) { s.changed = true; };
    EXPECT_EQ(error_text<mini_torvek::MapReadPending>([&] { k.guard(binding, k.context, "pointer_probe"); }),
              "Current quest UI changed during read");
    PointerGuardKit empty;
    empty.scene.frame = nullptr;
    EXPECT_EQ(error_text<std::invalid_argument>([&] { empty.guard(binding, empty.context, "pointer_probe"); }), qa::MSG_FRAME_UNAVAILABLE);
    EXPECT_EQ(empty.opened, 0);
}

// A quest clear window of quest 77 with one shown confirm button whose
// native geometry was read for the frame.
struct RewardScene : ProbeScene, fixtures::quest_ui::TargetBuilderFake {
    json node = {{"op", "reward.claim"}, {"id", "n-9"}, {"quest_id", 77}};
    json semantic = {{"frame", {{"width", 1280}, {"height", 720}}}, {"facts", {{"reward_title", {{"observed_text", "심부름 완료"}}}}}};

    RewardScene() {
        frame["current_quest"] = {{"confirmed", true}, {"source", "current-root-typed-quest-collections"}, {"observed_at", CAPTURED},
                                  {"session_id", "session-1"}, {"process_started_at", frame["process_started_at"]}, {"character_id", "char-1"},
                                  {"quest_id", 77}, {"instance_id", 900}, {"accept_time", "2026-12-16T05:10:00+00:00"}};
        json geometry = candidate;
        geometry["window_kind"] = "native-ui-root";
        geometry["event_kind"] = "native-button-delegate";
        geometry["index"] = 0;
        geometry["window_id"] = 0x1000;
        geometry["rect_source"] = "current-native-output";
        geometry["frame_id"] = "frame-1";
        geometry["window_signature"] = "sig-1";
        geometry["observed_at"] = CAPTURED;
        geometry["scale"] = 1;
        geometry["profile"] = "current-native-overlay";
        geometry["source_hashes"] = {{"unity_player_sha256", "uu"}, {"game_assembly_sha256", "gg"}};
        snapshot["target_id"] = "reward.confirm";
        snapshot["ui_type"] = "QuestClearUIInstance";
        snapshot["captured_at"] = CAPTURED;
        snapshot["reward_geometry"] = geometry;
        snapshot["details"] = {{"reward_present", true},
                               {"cleared_quests", {{{"quest_id", 77}, {"instance_id", 900}, {"title", "심부름  완료"}, {"has_selective_reward", false}}}},
                               {"is_active", true},
                               {"is_show_state", true},
                               {"parts_dirty", false},
                               {"show_reserved", false},
                               {"button_controls", {{{"shown", false}}, {{"shown", true}, {"confirmButton", {{"enabled", true}, {"interactable", true}}}}}}};
    }
    json bind() {
        with_target = true;
        return qa::bind_reward_action(root.path, snapshot, frame, node, semantic, builder());
    }
};

TEST(RewardBinding, TheOwnedConfirmButtonIsProbedThenClicked) {
    RewardScene s;
    const json probe = s.bind();
    EXPECT_EQ(probe["missing"], json::array());
    EXPECT_EQ(probe["selected_target_id"], "reward.confirm");
    EXPECT_EQ(s.built, std::vector<std::string>{"reward.confirm"});
    const json& binding = probe["bindings"]["reward.confirm"];
    EXPECT_EQ(binding["input_kind"], "pointer_probe");
    EXPECT_EQ(binding["instance_id"], 900);
    EXPECT_EQ(binding["label"], "확인");
    EXPECT_EQ(probe["current_action_binding"]["phase"], "pointer_probe");
    EXPECT_EQ(probe["proposal"]["current_binding"], probe["current_action_binding"]);
    ASSERT_EQ(probe["effect_proofs"].size(), 1u);
    EXPECT_EQ(probe["effect_proofs"][0]["fields"],
              json({{"reward_visible", true}, {"cleared_instance_ids", {"900"}}, {"has_selective_reward", false}}));
    EXPECT_EQ(probe["source_hashes"], json({std::string(64, 'a'), "gg", "uu"}));

    // The probe was sent and seen: the click, expecting the window to go.
    json context = binding["probe_context"];
    observe_probe(s, json{{"probe_context", context}});
    s.snapshot["reward_geometry"]["native_geometry_proof"]["observed_at"] = "2026-12-16T06:00:10.900000+00:00";
    s.snapshot["captured_at"] = "2026-12-16T06:00:11.000000+00:00";
    s.frame["current_quest"]["observed_at"] = "2026-12-16T06:00:11.000000+00:00";
    const json click = s.bind();
    EXPECT_EQ(click["missing"], json::array());
    EXPECT_EQ(click["current_action_binding"]["phase"], "reward.confirm");
    EXPECT_EQ(click["current_action_binding"]["expected_effect"]["fields"], json({{"reward_visible", false}}));
    EXPECT_EQ(click["effect_proofs"].size(), 2u);  // the reward and the verified pointer
}

TEST(RewardBinding, RefusalsKeepTheRewardProof) {
    const struct {
        const char* name;
        std::function<void(RewardScene&)> change;
        std::string missing;
        std::size_t proofs;
    } cases[] = {
        {"a selective reward", [](RewardScene& s) { s.snapshot["details"]["cleared_quests"][0]["has_selective_reward"] = true; },
         std::string(qa::MSG_SELECTIVE_REWARD), 1},
        {"two cleared quests",
         [](RewardScene& s) { s.snapshot["details"]["cleared_quests"].push_back({{"quest_id", 78}, {"instance_id", 901}}); },
         std::string(qa::MSG_REWARD_OCCURRENCE), 0},
        {"geometry of another frame", [](RewardScene& s) { s.snapshot["reward_geometry"]["frame_id"] = "frame-0"; },
         std::string(qa::MSG_REWARD_GEOMETRY_FOREIGN), 1},
        {"two shown buttons", [](RewardScene& s) { s.snapshot["details"]["button_controls"][0]["shown"] = true; },
         std::string(qa::MSG_REWARD_CONFIRM), 1},
        {"a changing layout", [](RewardScene& s) { s.snapshot["details"]["parts_dirty"] = true; }, std::string(qa::MSG_REWARD_CHANGING), 1},
        {"another title", [](RewardScene& s) { s.semantic["facts"]["reward_title"]["observed_text"] = "다른 일"; },
         std::string(qa::MSG_REWARD_TITLE_DIFFERS), 1},
        {"a read 6 s before the capture", [](RewardScene& s) { s.snapshot["captured_at"] = "2026-12-16T06:00:04.000000+00:00"; },
         std::string(qa::MSG_REWARD_TIME), 0},
        {"a modal check instead of a raycast",
         [](RewardScene& s) {
             s.snapshot["reward_geometry"]["rect_source"] = "current-native-parent";
             s.snapshot["reward_geometry"]["active_children"] = {"Button_Action"};
             s.snapshot["reward_geometry"]["occlusion"] = {{"occluded", false}, {"basis", "no active modal"}};
         },
         std::string(qa::MSG_OCCLUSION_MISMATCH), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RewardScene s;
        c.change(s);
        const json result = s.bind();
        EXPECT_EQ(result["evidence_kind"], "current-frame");
        EXPECT_EQ(result["missing"], json({c.missing}));
        EXPECT_EQ(result["bindings"], json::object());
        EXPECT_EQ(result["effect_proofs"].size(), c.proofs);
        EXPECT_TRUE(s.built.empty());
    }
    // No reward window: only the proof of its absence.
    RewardScene gone;
    gone.snapshot["details"] = {{"reward_present", false}};
    const json absent = gone.bind();
    EXPECT_EQ(absent["missing"], json::array());
    EXPECT_EQ(absent["bindings"], json::object());
    EXPECT_EQ(absent["effect_proofs"][0]["fields"], json({{"reward_visible", false}}));
}

}  // namespace
}  // namespace torvek2
