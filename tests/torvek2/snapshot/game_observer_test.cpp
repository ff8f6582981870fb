// One observation snapshot per tick: the early ends, the session of one
// process and character, the official reads, provider failures as named
// gaps, the typed binding of the node and the objective binding, and a
// snapshot the executor's tick accepts.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/hud_glyphs.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/errors.hpp"
#include "torvek2/run/arbeit_engine.hpp"
#include "torvek2/run/graph_executor.hpp"
#include "torvek2/snapshot/current_context.hpp"
#include "torvek2/snapshot/game_observer.hpp"
#include "torvek2/snapshot/game_observer_port.hpp"
#include "torvek2/snapshot/selected_quest.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/objective_binding.hpp"
#include "torvek2/planners/operation_binding.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/run_state.hpp"

namespace torvek2 {
namespace observer_test {

using json = nlohmann::json;
namespace kit = fixtures::quest_core;
using std::chrono::seconds;

const base::WallTime START{seconds(1'777'593'600)};
constexpr std::uint32_t PID = 4242;
constexpr const char* GAME_STARTED = "2026-05-01T00:00:00+00:00";

// The game window as the adapter's preflight reports it.
class ScriptedWindow : public ObservedWindow {
public:
    WindowSnapshot window = [] {
        WindowSnapshot w;
        w.hwnd = 0x100;
        w.pid = PID;
        w.exe_path = "C:\\Games\\MabinogiMobile.exe";
        w.title = "MabinogiMobile";
        w.client_rect = {0, 0, 1920, 1080};
        w.foreground = true;
        w.process_started_at = GAME_STARTED;
        return w;
    }();
    bool ok = true;
    std::optional<WindowSnapshot> bound_window;
    int binds = 0;
    int captures = 0;
    std::string capture_error;  // a refused capture raises this
    cv::Mat frame;              // the captured pixels (a plain frame when empty)

    json preflight() override {
        if (!ok) return {{"ok", false}, {"blockers", json::array({"game_not_foreground"})}};
        return {{"ok", true}, {"selected", window.to_json()}, {"blockers", json::array()}};
    }
    std::optional<WindowSnapshot> bound() const override { return bound_window; }
    void bind(const WindowSnapshot& w) override {
        ++binds;
        bound_window = w;
    }
    json capture_image(cv::Mat* image) override {
        if (!capture_error.empty()) throw std::runtime_error(capture_error);
        ++captures;
        if (image != nullptr) *image = frame.empty() ? cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(20, 30, 40)) : frame.clone();
        return {{"sha256", std::string(64, 'b')}, {"hash_format", "image-mode-size-raw-pixels-v1"}, {"observed_at", "2026-05-01T00:00:00+00:00"},
                {"window", window.to_json()}, {"source", "visible_client_pixels"}, {"storage", "ram-only"}};
    }
    // With `hash_meanwhile` the pixel digest is computed on its own thread,
    // as the input adapter does.
    bool hash_meanwhile = false;
    PendingCapture begin_capture(cv::Mat* image) override {
        if (!hash_meanwhile) return ObservedWindow::begin_capture(image);
        json meta = capture_image(image);
        meta.erase("sha256");
        return PendingCapture(std::move(meta), *image);
    }
};

json envelope(base::Clock& clock, const json& body, bool ok = true) {
    return {{"ok", ok}, {"observed_at", utcnow(clock)}, {"body", body}, {"response_sha256", std::string(64, 'a')}, {"error", ok ? "" : "tool_failed"}};
}
json item_row(const json& fields) {
    json row = {{"DisplayName", "Egg"}, {"Category", "재료"}, {"Location", "inventory"}, {"Count", 3}, {"IsLocked", false}};
    if (fields.is_object()) row.update(fields);
    return row;
}

struct ObserverRig {
    base::VirtualClock clock{START};
    ScriptedWindow window;
    json graph = kit::small_graph();
    json items = json::array({item_row({})});
    std::vector<std::string> queries;
    ObserverProviders providers;

    ObserverRig() {
        graph["source_fingerprint"] = "fp-1";
        providers.identity_provider = [](const IdentityRequest&) {
            return ProviderAnswer::from_json(json{{"ok", true}, {"character_id", 42}, {"process_started_at", GAME_STARTED}, {"source", "fixture-identity"}});
        };
    }
    OfficialQuery cli() {
        return [this](const std::string& method) {
            queries.push_back(method);
            if (method == "get_items") return ProviderAnswer::from_json(envelope(clock, {{"items", items}}));
            return ProviderAnswer::from_json(envelope(clock, {{"quests", json::array()}}));
        };
    }
    GameObserver observer(const json& selected = nullptr, std::int64_t sequence = 0) {
        return GameObserver(graph, cli(), window, providers, sequence, selected, clock);
    }
};

TEST(GameObserver, EarlyEndsKeepWhatWasGatheredAndNameTheGap) {
    const struct {
        const char* name;
        std::function<void(ObserverRig&)> arrange;
        json selected;
        const char* reason;
        json missing;
    } cases[] = {
        {"no window", [](ObserverRig& r) { r.window.ok = false; }, nullptr, "window_observation_unavailable", {"game_not_foreground"}},
        {"another window bound", [](ObserverRig& r) { r.window.bound_window = r.window.window; r.window.bound_window->hwnd = 0x200; }, nullptr,
         "window_changed_rebind_required", {"new_current_window_binding"}},
        {"a resized client", [](ObserverRig& r) { r.window.bound_window = r.window.window; r.window.bound_window->client_rect = {0, 0, 1280, 720}; },
         nullptr, "window_changed_rebind_required", {"new_current_window_binding"}},
        {"no identity provider", [](ObserverRig& r) { r.providers.identity_provider = nullptr; }, nullptr, "current_character_provider_unbound",
         {"verified_character_id_and_session"}},
        {"no character", [](ObserverRig& r) { r.providers.identity_provider = [](const IdentityRequest&) { return ProviderAnswer::from_json(json{{"ok", false}, {"reason", "character_root_unread"}}); }; },
         nullptr, "character_root_unread", json::array()},
        {"a raising identity reader", [](ObserverRig& r) { r.providers.identity_provider = [](const IdentityRequest&) -> ProviderAnswer { throw std::runtime_error("pipe closed"); }; },
         nullptr, "current_identity:runtime_error:pipe closed", {"current_identity:runtime_error:pipe closed"}},
        {"the selected mission's character", [](ObserverRig&) {}, {{"character_id", "7"}, {"quest_id", 7001}}, "selected_character_changed",
         {"selected_character_changed"}},
        {"the selected mission without a quest read", [](ObserverRig&) {}, {{"character_id", "42"}, {"quest_id", 7001}},
         "selected_quest_current_read_unavailable", {"selected_quest_current_read_unavailable"}},
        {"unreadable stored reservations", [](ObserverRig& r) { r.providers.run_state_reader = []() -> const RunState& { throw std::runtime_error("journal_unreadable"); }; },
         nullptr, "current_goal_reservation_reconciliation_unavailable", {"journal_unreadable"}},
        {"a stored reservation that is no record",
         [](ObserverRig& r) {
             r.providers.run_state_reader = []() -> const RunState& {
                 static const RunState state = [] {
                     RunState s;
                     s.goal_reservations = json::array({7});
                     return s;
                 }();
                 return state;
             };
         },
         nullptr, "current_goal_reservation_reconciliation_unavailable", {"goal_reservation_row_invalid"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ObserverRig rig;
        c.arrange(rig);
        GameObserver observer = rig.observer(c.selected);
        const json s = observer.read(kit::node_of("dialogue.talk"));
        EXPECT_EQ(s["ok"], false);
        EXPECT_EQ(s["reason"], c.reason) << s.dump();
        if (!c.missing.is_null()) {
            EXPECT_EQ(s["missing"], c.missing);
        }
        EXPECT_EQ(s["mode"], "live");
        EXPECT_EQ(s["sequence"], 1);
        EXPECT_TRUE(observer.last_input_context().is_null());
    }
}

TEST(GameObserver, TheSessionBelongsToOneGameProcessAndCharacter) {
    ObserverRig rig;
    GameObserver observer = rig.observer();
    const json first = observer.read(kit::node_of("dialogue.talk"));
    ASSERT_EQ(first["ok"], true) << first.dump();
    const std::string expected = base::sha256_hex(std::string("[4242, \"") + GAME_STARTED + "\", \"42\"]");
    EXPECT_EQ(first["session_id"], expected);
    EXPECT_EQ(first["observation_id"], expected + ":1");
    EXPECT_EQ(first["character_id"], "42");
    EXPECT_EQ(first["identity"]["confirmed"], true);
    EXPECT_EQ(rig.window.binds, 1);
    EXPECT_EQ(first["input_context"]["window_signature"],
              "[256, 4242, \"" + std::string(GAME_STARTED) + "\", \"c:\\\\games\\\\mabinogimobile.exe\", \"MabinogiMobile\"]");
    EXPECT_EQ(first["input_context"]["source_revision"], "fp-1");
    EXPECT_EQ(observer.last_input_context(), first["input_context"]);

    rig.clock.advance(seconds(1));
    const json second = observer.read(kit::node_of("dialogue.talk"));
    EXPECT_EQ(second["session_id"], expected);
    EXPECT_EQ(second["sequence"], 2);
    EXPECT_EQ(rig.window.binds, 1);

    // A failed preflight keeps the last session.
    rig.window.ok = false;
    const json gap = observer.read(kit::node_of("dialogue.talk"));
    EXPECT_EQ(gap["session_id"], expected);
    EXPECT_EQ(gap["observation_id"], expected + ":3");

    // The game restarted: another process start is another session.
    rig.window.ok = true;
    rig.window.window.process_started_at = "2026-05-01T01:00:00+00:00";
    rig.window.bound_window.reset();
    const json restarted = observer.read(kit::node_of("dialogue.talk"));
    EXPECT_NE(restarted["session_id"], expected);
    EXPECT_EQ(restarted["session_id"], observation_session_id(PID, "2026-05-01T01:00:00+00:00", "42"));
}

TEST(GameObserver, OfficialItemsBecomeTheInventoryOnlyWhenEveryRowIsWhole) {
    const struct {
        const char* name;
        json rows;
        bool inventory;
    } cases[] = {
        {"a bag and a storage row", json::array({item_row({{"IsLocked", true}}), item_row({{"Location", "account_storage"}})}), true},
        {"a boolean count", json::array({item_row({}), item_row({{"Count", true}})}), false},
        {"a negative count", json::array({item_row({{"Count", -1}})}), false},
        {"an unknown location", json::array({item_row({{"Location", "mailbox"}})}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ObserverRig rig;
        rig.items = c.rows;
        GameObserver observer = rig.observer();
        const json s = observer.read(kit::node_of("inventory.hold"));
        ASSERT_EQ(s["ok"], true);
        EXPECT_EQ(rig.queries, (std::vector<std::string>{"get_quests", "get_items"}));
        const bool gap = std::find(s["missing"].begin(), s["missing"].end(), "fresh_inventory_response") != s["missing"].end();
        EXPECT_EQ(gap, !c.inventory);
        EXPECT_EQ(s["inventory"].is_null(), !c.inventory);
        if (c.inventory) {
            EXPECT_EQ(s["inventory"]["items"][0], (json{{"name", "Egg"}, {"category", "재료"}, {"quantity", 3}, {"locked_quantity", 3}, {"scope", "bag"}}));
            EXPECT_EQ(s["inventory"]["items"][1]["scope"], "account_storage");
            EXPECT_EQ(s["inventory"]["session_id"], s["session_id"]);
        }
    }
    // A node that holds nothing reads no items.
    ObserverRig rig;
    GameObserver observer = rig.observer();
    observer.read(kit::node_of("quest.accepted"));
    EXPECT_EQ(rig.queries, (std::vector<std::string>{"get_quests"}));
}

// A provider meets a member of another shape than it takes: its typed read
// refuses it by name, and that refusal is a named gap as any ordinary
// failure, never the end of the whole read.
TEST(GameObserver, AProviderMeetingAMistypedMemberIsANamedGap) {
    ObserverRig rig;
    rig.providers.objective_inventory_provider = [](const NodeSnapshot&) -> ProviderAnswer {
        const json row = {{"name", 7}};
        return ProviderAnswer::from_json(json{{"name", required_text(row, "name")}});
    };
    GameObserver observer = rig.observer();
    const json s = observer.read(kit::node_of("inventory.hold"));
    ASSERT_EQ(s["ok"], true);
    const json rows = s.value("provider_errors", json::array());
    const auto row = std::find_if(rows.begin(), rows.end(), [](const json& r) { return r["provider"] == "objective_inventory"; });
    ASSERT_NE(row, rows.end()) << rows.dump();
    const std::string reason = (*row)["reason"];
    EXPECT_EQ(reason, "objective_inventory:invalid_argument:record_field_invalid:name");
    EXPECT_NE(std::find(s["missing"].begin(), s["missing"].end(), reason), s["missing"].end()) << s["missing"].dump();
}

TEST(GameObserver, FailingProvidersAreNamedGapsAndTheReadGoesOn) {
    ObserverRig rig;
    int map_calls = 0;
    json map_node;
    rig.providers.quest_provider = [](const QuestStateRequest&) -> ProviderAnswer { return ProviderAnswer::from_json(json::array()); };
    rig.providers.objective_inventory_provider = [](const NodeSnapshot&) -> ProviderAnswer { throw std::invalid_argument("shape_changed"); };
    rig.providers.map_provider = [&](const MapStageRequest& ask) {
        ++map_calls;
        map_node = ask.node;
        return ProviderAnswer::from_json(json{{"ok", true}});
    };
    // The typed binding finds the node's program ambiguous.
    rig.providers.bind_operation = [](const NodeSnapshot& ask) {
        return OperationBinding{"invalid", ask.node, std::nullopt, {"current_typed_operation_ambiguous"}};
    };
    GameObserver observer = rig.observer();
    const json s = observer.read(kit::node_of("inventory.hold"));
    ASSERT_EQ(s["ok"], true);
    EXPECT_EQ(s["provider_errors"], json::array({{{"provider", "quest_state"}, {"reason", "quest_state:invalid_argument:provider_response_not_object"}},
                                                 {{"provider", "objective_inventory"}, {"reason", "objective_inventory:invalid_argument:shape_changed"}}}));
    for (const char* gap : {"quest_state:invalid_argument:provider_response_not_object", "objective_inventory:invalid_argument:shape_changed",
                            "current_typed_operation_ambiguous"}) {
        EXPECT_NE(std::find(s["missing"].begin(), s["missing"].end(), gap), s["missing"].end()) << gap;
    }
    EXPECT_EQ(s["operation_binding_status"], "invalid");
    // Observed as an unresolved objective, which asks the map.
    EXPECT_EQ(map_calls, 1);
    EXPECT_EQ(map_node["op"], "objective.unresolved");
    EXPECT_EQ(s["map"], (json{{"ok", true}}));

    // Without a map provider the map stage names its gap.
    rig.providers.map_provider = nullptr;
    GameObserver bare = rig.observer();
    const json plain = bare.read(kit::node_of("dialogue.talk"));
    EXPECT_NE(std::find(plain["missing"].begin(), plain["missing"].end(), "current_map_observer_binding"), plain["missing"].end());
}

TEST(GameObserver, SelectedMissionsStayCurrentByInstanceOrCompletionTime) {
    const json snapshot = {{"character_id", "42"},
                           {"quest_state_read",
                            {{"ok", true},
                             {"current_quests", json::array({{{"quest_id", 7001}, {"instance_id", 11}, {"accept_time", 1000}}})},
                             {"state_proofs", json::array({{{"quest_id", "7002"}, {"state", "completed"}, {"instance_id", 3}, {"accept_time", 900}}})}}}};
    const struct {
        json selection;
        std::optional<std::string> error;
    } cases[] = {
        {{{"character_id", 42}, {"quest_id", 7001}, {"instance_id", 11}, {"accepted_at", 1000}}, std::nullopt},
        {{{"character_id", "42"}, {"quest_id", 7001}, {"instance_id", nullptr}, {"accepted_at", nullptr}}, std::nullopt},
        {{{"character_id", "42"}, {"quest_id", 7001}, {"instance_id", 12}}, "selected_quest_occurrence_not_current"},
        {{{"character_id", "42"}, {"quest_id", 7001}, {"accepted_at", 999}}, "selected_quest_occurrence_not_current"},
        {{{"character_id", "42"}, {"quest_id", 7002}, {"instance_id", 5}, {"accepted_at", 900}}, std::nullopt},
        {{{"character_id", "43"}, {"quest_id", 7001}}, "selected_character_changed"},
    };
    for (const auto& c : cases) EXPECT_EQ(selection_error(c.selection, snapshot), c.error) << c.selection.dump();
    EXPECT_EQ(selection_error({{"character_id", "42"}, {"quest_id", 7001}}, {{"character_id", "42"}}), "selected_quest_current_read_unavailable");
}

TEST(GameObserver, APendingPointerProbeIsTheOneSentRowOfItsIntent) {
    const json row = {{"status", "sent_unconfirmed"}, {"operation_id", "run:n:3:0"}, {"command", {{"kind", "pointer_probe"}}}};
    const json pending = {{"operation_id", "run:n:3"}, {"input_receipt", {{"status", "sent_unconfirmed"}, {"receipts", json::array({row})}}}};
    json expected = row;
    expected["parent_operation_id"] = "run:n:3";
    EXPECT_EQ(current_pointer_probe_receipt(pending), expected);
    json click = pending;
    click["input_receipt"]["receipts"][0]["command"]["kind"] = "click";
    EXPECT_TRUE(current_pointer_probe_receipt(click).is_null());
    json two = pending;
    two["input_receipt"]["receipts"].push_back(row);
    EXPECT_TRUE(current_pointer_probe_receipt(two).is_null());
    json other = pending;
    other["input_receipt"]["receipts"][0]["operation_id"] = "run:n:4:0";
    EXPECT_TRUE(current_pointer_probe_receipt(other).is_null());
    EXPECT_TRUE(current_pointer_probe_receipt(nullptr).is_null());
}

// The snapshot as the executor takes it: provenance, freshness and the
// observation clock hold tick after tick, and the real binders put the
// owned occurrence's objective proof before the planner.
TEST(GameObserver, TheExecutorTicksOnAssembledSnapshotsWithTheRealBinders) {
    ObserverRig rig;
    rig.providers.quest_provider = [&rig](const QuestStateRequest& ask) {
        const std::string& session = ask.session_id;
        json current = {{"quest_id", 7001}, {"instance_id", 11}, {"accept_time", 1000}, {"step_id", 1}, {"step_index", 0},
                        {"process_started_at", GAME_STARTED}, {"session_id", session}, {"character_id", "42"},
                        {"observed_at", utcnow(rig.clock)}, {"confirmed", true}, {"source", objective_binding::CURRENT_QUEST_SOURCE}};
        json proof = current;
        proof.update(json{{"objective_index", 0}, {"complete", false}, {"count", 1}, {"goal", 3},
                          {"semantics", objective_binding::NATIVE_SEMANTICS}, {"basis", objective_binding::NATIVE_BASIS}});
        return ProviderAnswer::from_json(json{{"ok", true}, {"current_quest", current}, {"objective_evidence", json::array({proof})}, {"missing", json::array()}});
    };
    rig.providers.bind_operation = [&rig](const NodeSnapshot& ask) {
        return OperationBinding::from_json(operation_binding::bind_operation(TORVEK_BIN_DIR, ask.node, ask.snapshot, nullptr, {}, rig.clock));
    };
    rig.providers.bind_objectives = [&rig](const ObjectiveBindingRequest& ask) {
        return ProviderAnswer::from_json(objective_binding::bind_objectives(TORVEK_BIN_DIR, ask.graph, ask.quest_read, ask.character_id, ask.session_id,
                                                                           ask.observation_id, ask.inventory, ask.quest_state, ask.now, rig.clock));
    };
    GameObserver observer = rig.observer();

    EXPECT_EQ(GAME_OBSERVER_CLOCK_SOURCE, OBSERVATION_CLOCK_SOURCE);
    GameObserverPort port_of_observer(observer);
    fixtures::TempDir dir;
    GraphExecutor executor(rig.graph, dir / "run.json", MODE_LIVE, false, rig.clock);
    executor.start(true);
    kit::ScriptedPlanner planner;
    kit::RecordingPort port;
    planner.push(kit::waiting("scripted_wait"));
    planner.push(kit::waiting("scripted_wait"));
    EXPECT_EQ(executor.tick(port_of_observer, port, planner.planner())["reason"], "scripted_wait");
    rig.clock.advance(seconds(1));
    EXPECT_EQ(executor.tick(port_of_observer, port, planner.planner())["reason"], "scripted_wait");
    ASSERT_EQ(planner.calls.size(), 2u);
    const json& seen = planner.calls.back().snapshot;
    EXPECT_EQ(seen["observation_clock"]["sequence"], 2);
    EXPECT_LE(seen["observation_clock"]["started_ns"].get<std::int64_t>(), seen["observation_clock"]["completed_ns"].get<std::int64_t>());
    ASSERT_EQ(seen["objective_evidence"].size(), 1u) << seen["missing"].dump();
    EXPECT_EQ(seen["objective_evidence"][0]["occurrence_verified"], true);
    EXPECT_EQ(seen["current_quest"]["instance_id"], 11);
    EXPECT_EQ(seen["operation_binding_status"], "not_applicable");  // the run's first node is no objective
    EXPECT_TRUE(port.sent_ids.empty());

    // The executor's current node is planned from that snapshot by the real
    // planner: the open objective is not proven complete.
    PlannerHooks hooks;
    HoldHooks hold;
    hold.data_root = TORVEK_BIN_DIR;  // the shipped operations file
    install_queries(hooks, hold, rig.clock);
    const json planned = plan_operation(kit::node_of("dialogue.talk"), seen, nullptr, hooks, rig.clock);
    EXPECT_EQ(planned["status"], "waiting");
}

// The screen stage: one capture per read, the frame later guards compare
// against, the HUD layout, proposals merged across providers, and the item
// list a blocked bag needs.
TEST(GameObserver, TheScreenStageCapturesOnceAndMergesWhatThePixelsShow) {
    const json node = kit::node_of("dialogue.talk");
    const std::string id = node["id"];
    const json click = {{"status", "ready"}, {"action", {{"kind", "click"}, {"point", {10, 20}}}}};
    const json other = {{"status", "ready"}, {"action", {{"kind", "click"}, {"point", {30, 40}}}}};

    // No provider of the pixels: no capture, no frame.
    {
        ObserverRig rig;
        GameObserver observer = rig.observer();
        const json s = observer.read(node);
        EXPECT_EQ(rig.window.captures, 0);
        EXPECT_TRUE(observer.last_frame().is_null());
        EXPECT_FALSE(s["input_context"].contains("frame_id"));
        EXPECT_NE(std::find(s["missing"].begin(), s["missing"].end(), "current_source_ui_binding_provider"), s["missing"].end());
    }
    // Two providers proposing different inputs for one node leave none;
    // equal ones stay.
    for (const bool same : {false, true}) {
        SCOPED_TRACE(same ? "equal proposals" : "different proposals");
        ObserverRig rig;
        rig.providers.ui_provider = [&](const UiRequest&) {
            return ProviderAnswer::from_json(json{{"ok", true}, {"action_proposals", {{id, click}}}, {"interaction_ready", json::array()}});
        };
        rig.providers.direct_dialogue_provider = [&](const ScreenRequest&) {
            return ProviderAnswer::from_json(json{{"ok", true}, {"action_proposals", {{id, same ? click : other}}}});
        };
        GameObserver observer = rig.observer();
        const json s = observer.read(node);
        ASSERT_EQ(s["ok"], true);
        EXPECT_EQ(rig.window.captures, 1);
        const bool conflict = std::find(s["missing"].begin(), s["missing"].end(), "conflicting_current_source_proposals:" + id) != s["missing"].end();
        EXPECT_EQ(conflict, !same);
        EXPECT_EQ(s["action_proposals"].contains(id), same);
        EXPECT_EQ(s["conflicting_action_nodes"], same ? json::array() : json::array({id}));
        EXPECT_EQ(s["direct_dialogue_read"]["ok"], true);
        // The frame of the capture is the read's frame and the input's.
        EXPECT_EQ(observer.last_frame()["frame_id"], s["observation_id"]);
        EXPECT_EQ(observer.last_frame()["window_signature"], s["input_context"]["window_signature"]);
        EXPECT_EQ(s["input_context"]["frame_id"], s["observation_id"]);
    }
}

TEST(GameObserver, TheHudLayoutAndTheBagComeFromTheCapture) {
    ObserverRig rig;
    rig.providers.context_reader = [](const ContextRequest&) {
        return ProviderAnswer::from_json(json{{"ok", true}, {"field_hud", true}, {"source", "hud-templates"}, {"safe_rect", {40, 0, 1880, 1080}},
                    {"canvas_scale", 1.0}, {"profile", {{"orientation", "landscape"}, {"percent", 100}}}, {"scope", "field"}});
    };
    json bag = {{"ok", true}, {"snapshot", {{"bag_blocked", true}}}};
    rig.providers.bag_provider = [&](const ScreenRequest&) { return ProviderAnswer::from_json(bag); };
    GameObserver observer = rig.observer();
    const json s = observer.read(kit::node_of("dialogue.talk"));
    ASSERT_EQ(s["ok"], true);
    EXPECT_EQ(s["layout"]["safe_rect"], json::array({40, 0, 1840.0, 1080.0}));
    EXPECT_EQ(s["layout"]["viewport"], json::array({1920, 1080}));
    EXPECT_EQ(s["layout"]["ui_percent"], 100);
    EXPECT_EQ(s["field_hud"]["confirmed"], true);
    EXPECT_EQ(s["current_context"]["frame_observed_at"], observer.last_frame()["captured_at"]);
    // A blocked bag reads the item list once: here for a node that read none.
    EXPECT_EQ(s["bag_blocked"], true);
    EXPECT_EQ(rig.queries, (std::vector<std::string>{"get_quests", "get_items"}));
    EXPECT_FALSE(s["inventory"].is_null());

    // A hold node read its items already: no second read.
    rig.queries.clear();
    rig.clock.advance(seconds(1));
    observer.read(kit::node_of("inventory.hold"));
    EXPECT_EQ(rig.queries, (std::vector<std::string>{"get_quests", "get_items"}));
}

TEST(GameObserver, TheHudReaderOnTheCaptureGivesTheLayout) {
    paths::RootSourceScope shipped{[] { return std::filesystem::path(TORVEK_BIN_DIR); }};
    ObserverRig rig;
    fixtures::FrameBuilder field(1920, 1080, {60, 96, 140});
    const json geometry = prepare_hud_geometry(TORVEK_BIN_DIR, 1920, 1080, 80);
    fixtures::field_hud(field, geometry, geometry["canvas_scale"].get<double>(), true);
    rig.window.frame = field.image();
    rig.providers.context_reader = CurrentContextReader(TORVEK_BIN_DIR);
    GameObserver observer = rig.observer();
    const json s = observer.read(kit::node_of("dialogue.talk"));
    ASSERT_EQ(s["ok"], true);
    ASSERT_EQ(s["current_context"]["ok"], true) << s["current_context"]["missing"];
    EXPECT_EQ(s["layout"]["ui_percent"], 80);
    EXPECT_EQ(s["layout"]["canvas_scale"], 0.8);
    EXPECT_EQ(s["layout"]["safe_rect"], json::array({0.0, 0.0, 1920.0, 1080.0}));
    EXPECT_EQ(s["layout"]["orientation"], "landscape");
    EXPECT_EQ(s["field_hud"]["confirmed"], true);
    EXPECT_EQ(observer.last_frame()["current_context"]["frame_observed_at"], observer.last_frame()["captured_at"]);

    // Without the HUD on screen there is no layout, and the gap is named.
    rig.window.frame = cv::Mat(1080, 1920, CV_8UC3, cv::Scalar(60, 96, 140));
    rig.clock.advance(seconds(1));
    const json hidden = observer.read(kit::node_of("dialogue.talk"));
    EXPECT_FALSE(hidden.contains("layout"));
    EXPECT_EQ(hidden["field_hud"]["confirmed"], false);
    EXPECT_NE(std::find(hidden["missing"].begin(), hidden["missing"].end(), "current_HUD_menu_and_M_source_scale_match"), hidden["missing"].end());
}

// The frame digest computed while the HUD is matched is in the frame before
// any later provider sees it, and the read ends as the one hashed at once:
// with the HUD read, with a cancelled HUD read (a named gap) and with a
// failure that reaches the caller (the capture's frame still published).
TEST(GameObserver, TheFrameDigestIsInTheFrameBeforeAnyoneSeesIt) {
    const struct {
        const char* name;
        std::function<json()> hud;
    } readers[] = {
        {"read", [] { return json{{"ok", false}, {"missing", json::array({"hud_hidden"})}}; }},
        {"cancelled", []() -> json { throw mini_torvek::Cancelled("read_cancelled"); }},
        {"abandoned", []() -> json { throw std::logic_error("hud_reader_abandoned"); }},
    };
    cv::Mat pixels(1080, 1920, CV_8UC3);
    cv::randu(pixels, cv::Scalar::all(0), cv::Scalar::all(256));
    const std::string digest = pixel_digest(pixels);
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        json outcome[2], frames[2], seen[2];
        for (const bool meanwhile : {false, true}) {
            ObserverRig rig;
            rig.window.frame = pixels;
            rig.window.hash_meanwhile = meanwhile;
            rig.providers.context_reader = [&](const ContextRequest&) { return ProviderAnswer::from_json(reader.hud()); };
            rig.providers.ui_provider = [&](const UiRequest& ask) {
                seen[meanwhile] = ask.frame.value("sha256", json());
                return ProviderAnswer::from_json(json{{"ok", true}});
            };
            GameObserver observer = rig.observer();
            try {
                outcome[meanwhile] = observer.read(kit::node_of("dialogue.talk"));
                outcome[meanwhile]["observation_clock"].erase("producer_id");  // one per observer
            } catch (const std::logic_error& e) {
                outcome[meanwhile] = e.what();
            }
            frames[meanwhile] = observer.last_frame();
        }
        // The scripted serial capture names a stand-in digest.
        ASSERT_TRUE(frames[1].is_object());
        EXPECT_EQ(frames[1]["sha256"], digest);
        EXPECT_EQ(frames[0]["sha256"], std::string(64, 'b'));
        const bool escapes = outcome[1].is_string();
        EXPECT_EQ(seen[1], escapes ? json() : json(digest));
        frames[1]["sha256"] = frames[0]["sha256"];
        EXPECT_EQ(frames[1], frames[0]);
        EXPECT_EQ(outcome[1], outcome[0]);
    }
}

// A reader past the HUD, in the screen stage or after it, that fails in a
// way that reaches the caller leaves the frame as it stood: its digest and
// what the readers before wrote into it.
TEST(GameObserver, AFailureAfterTheHudLeavesTheFrameAsItStood) {
    const struct {
        const char* name;
        std::function<void(ObserverProviders&)> fail;
    } failures[] = {
        {"the bag reader",
         [](ObserverProviders& p) { p.bag_provider = [](const ScreenRequest&) -> ProviderAnswer { throw std::logic_error("bag_reader_abandoned"); }; }},
        {"the map provider",
         [](ObserverProviders& p) { p.map_provider = [](const MapStageRequest&) -> ProviderAnswer { throw std::logic_error("map_reader_abandoned"); }; }},
    };
    cv::Mat pixels(1080, 1920, CV_8UC3);
    cv::randu(pixels, cv::Scalar::all(0), cv::Scalar::all(256));
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        ObserverRig rig;
        rig.window.frame = pixels;
        rig.window.hash_meanwhile = true;
        rig.providers.ui_provider = [](const UiRequest& ask) {
            ask.frame["ui_caption_rows"] = json::array({{{"text", "수락"}}});
            return ProviderAnswer::from_json(json{{"ok", true}});
        };
        failure.fail(rig.providers);
        GameObserver observer = rig.observer();
        EXPECT_THROW(observer.read(kit::node_of("dialogue.talk")), std::logic_error);
        const json frame = observer.last_frame();
        ASSERT_TRUE(frame.is_object());
        EXPECT_EQ(frame["sha256"], pixel_digest(pixels));
        EXPECT_EQ(frame["ui_caption_rows"], json::array({{{"text", "수락"}}}));
    }
}

TEST(GameObserver, TheUiProviderIsTheSourceUiObserverWithTheEnginesOcr) {
    // The source UI observer bound as the UI provider: without its layout
    // reader it names that gap, and the read goes on.
    {
        ObserverRig rig;
        rig.providers.ui_provider = source_ui_provider(std::make_shared<ui_observer::SourceUiObserver>(
            nullptr, ui_observer::DialogueServices{}, nullptr, quest_ui_actions::TargetBuilder{}));
        GameObserver observer = rig.observer();
        const json s = observer.read(kit::node_of("dialogue.talk"));
        ASSERT_EQ(s["ok"], true);
        EXPECT_EQ(s["current_ui"]["source"], ui_observer::OBSERVER_SOURCE);
        EXPECT_NE(std::find(s["missing"].begin(), s["missing"].end(), ui_observer::MSG_NO_LAYOUT_READER), s["missing"].end());
    }
    // The OCR the observer was built with is the one the provider gets, and
    // what the provider writes into the frame stays in it.
    ObserverRig rig;
    int read_crops = 0;
    rig.providers.ui_provider = [](const UiRequest& ask) {
        ask.frame["ui_caption_rows"] = ask.ocr ? json::array({{{"text", ask.ocr(ask.image).at(0).text}}}) : json("no ocr");
        return ProviderAnswer::from_json(json{{"ok", true}});
    };
    GameObserver observer(rig.graph, rig.cli(), rig.window, rig.providers, 0, nullptr, rig.clock, [&](const cv::Mat&) {
        ++read_crops;
        return std::vector<OcrTextRow>{{"수락", 0.9, {0, 0, 1, 1}}};
    });
    observer.read(kit::node_of("dialogue.talk"));
    EXPECT_EQ(read_crops, 1);
    EXPECT_EQ(observer.last_frame()["ui_caption_rows"], json::array({{{"text", "수락"}}}));
}

TEST(GameObserver, ARefusedCaptureLeavesTheReadWithoutFrame) {
    ObserverRig rig;
    rig.window.capture_error = "game_not_foreground";
    int cards = 0;
    rig.providers.map_quest_card_provider = [&](const ScreenRequest&) {
        ++cards;
        return ProviderAnswer::from_json(json{{"ok", true}, {"current_map_accept", {{"card", 1}}}});
    };
    GameObserver observer = rig.observer();
    const json refused = observer.read(kit::node_of("dialogue.accept"));
    ASSERT_EQ(refused["ok"], true);
    EXPECT_EQ(refused["provider_errors"], json::array({{{"provider", "capture_and_visuals"}, {"reason", "capture_and_visuals:runtime_error:game_not_foreground"}}}));
    EXPECT_FALSE(refused["input_context"].contains("frame_id"));
    EXPECT_EQ(cards, 0);

    // With the capture the card provider reads the acceptance node's frame.
    rig.window.capture_error.clear();
    rig.clock.advance(seconds(1));
    const json s = observer.read(kit::node_of("dialogue.accept"));
    EXPECT_EQ(cards, 1);
    EXPECT_EQ(s["current_map_accept"], (json{{"card", 1}}));
    EXPECT_EQ(s["map_quest_card_frame"]["frame_id"], s["observation_id"]);
}

TEST(GameObserver, LifeProvidersRunOnlyForTheSkillTheNodeNeeds) {
    struct Case {
        const char* what;
        json node;
        json snapshot;
        bool craft, alter, gather;
    };
    const json hold = kit::node_of("inventory.hold");
    const auto selection = [](const char* kind) { return json{{"candidate", {{"kind", kind}, {"route_id", "r1"}}}}; };
    const std::vector<Case> cases = {
        {"a material return of processing on a craft node", kit::node_of("life.craft"),
         {{"material_return_requested", true}, {"material_return_kind", "native_alter"}}, false, true, false},
        {"a gathering node", kit::node_of("life.gather"), json::object(), false, false, true},
        {"another node", kit::node_of("dialogue.talk"), json::object(), false, false, false},
        {"a hold without a supply choice", hold, json::object(), true, true, true},
        {"a hold whose pending receipt is in a processing phase", hold,
         {{"supply_selection", selection("native_craft")}, {"pending_input", {{"planner_receipt", {{"phase", "alter.register"}}}}}}, false, true, false},
        {"a hold whose route gathers", hold, {{"supply_selection", selection("native_gather")}}, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(life_provider_needed(c.node, c.snapshot, "life.craft", "native_craft"), c.craft);
        EXPECT_EQ(life_provider_needed(c.node, c.snapshot, "life.alter", "native_alter"), c.alter);
        EXPECT_EQ(life_provider_needed(c.node, c.snapshot, "life.gather", "native_gather"), c.gather);
    }

    // In a read: a returning material runs only its own provider; the
    // processing record's inventory, pointer proofs and return screen land in
    // the snapshot.
    ObserverRig rig;
    std::vector<std::string> calls;
    rig.providers.material_context_reader = [] {
        MaterialObservationContext context;
        context.material_return_requested = true;
        context.material_return_kind = "native_alter";
        return context;
    };
    rig.providers.craft_provider = [&](const ScreenRequest&) {
        calls.push_back("craft");
        return ProviderAnswer::from_json(json{{"ok", true}});
    };
    rig.providers.life_provider = [&](const ScreenRequest&) {
        calls.push_back("gather");
        return ProviderAnswer::from_json(json{{"ok", true}});
    };
    const json bag = {{"source", "processing"}, {"items", json::array()}};
    rig.providers.processing_provider = [&](const ScreenRequest& ask) {
        calls.push_back(ask.image.empty() || ask.frame.is_null() ? "processing without frame" : "processing");
        return ProviderAnswer::from_json(json{{"ok", true},
                    {"inventory", bag},
                    {"native_processing", {{"stage", "slots"}, {"return_ui", "facility"}, {"pointer_effect", {{"effect_proofs", {{{"proof", 1}}}}}}}},
                    {"missing", {"processing_gap"}}});
    };
    GameObserver observer = rig.observer();
    const json s = observer.read(kit::node_of("life.craft"));
    ASSERT_EQ(s["ok"], true);
    EXPECT_EQ(calls, std::vector<std::string>{"processing"});
    EXPECT_EQ(s["inventory"], bag);
    EXPECT_EQ(s["material_return_ui"], "facility");
    EXPECT_EQ(s["ui_effect_proofs"], json::array({{{"proof", 1}}}));
    EXPECT_NE(std::find(s["missing"].begin(), s["missing"].end(), "processing_gap"), s["missing"].end());
    EXPECT_FALSE(s.contains("craft_read"));
}

TEST(GameObserver, ACraftingReadFeedsTheSupplySelector) {
    struct Case {
        const char* what;
        int evidence_rows;
        const char* stage;
        CraftBagCheck bag;
        bool refuse;
        bool fed;
        json eligible;
        json eligibility_kind;
    };
    const std::vector<Case> cases = {
        {"a reserved-goal shortage in the bag", 1, "detail", {false, "craft_material_goal_reserved_shortage:egg", std::nullopt}, false, true, false,
         "material_shortage"},
        {"the bag holds the batch", 1, "detail", {true, "", json::array()}, false, true, true, nullptr},
        {"another failing recheck", 1, "detail", {false, "craft_recipe_unknown", std::nullopt}, false, true, false, "unresolved_current_condition"},
        {"two fresh rows for the route", 2, "detail", {true, "", json::array()}, false, false, nullptr, nullptr},
        {"a scene on its recipe list", 1, "list", {true, "", json::array()}, false, false, nullptr, nullptr},
        {"a selector that refuses", 1, "detail", {true, "", json::array()}, true, false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ObserverRig rig;
        InputLease lease;
        lease.epoch = "3";
        lease.continuous = true;
        const json owner = lease.to_json();
        const json candidate = {{"kind", "native_craft"}, {"route_id", "r1"}, {"recipe_id", 9}, {"recipe", {{"id", 9}}}};
        rig.providers.input_owner_provider = [&](const InputOwnerRequest&) { return lease; };
        rig.providers.supply_choose = [&](const SupplyChoiceRequest&) { return ProviderAnswer::from_json({{"candidate", candidate}}); };
        rig.providers.craft_provider = [&](const ScreenRequest& ask) {
            const json& s = ask.snapshot;
            const json row = {{"kind", "native_craft"}, {"route_id", "r1"}, {"source", "craft-scene"}, {"observed_at", utcnow(rig.clock)},
                              {"session_id", s["session_id"]}, {"character_id", s["character_id"]}, {"eligible", true}};
            json rows = json::array({{{"kind", "native_gather"}, {"route_id", "r1"}}});
            for (int i = 0; i < c.evidence_rows; ++i) rows.push_back(row);
            json scene = row;
            scene.update({{"confirmed", true}, {"stage", c.stage}, {"selected_recipe_id", 9}, {"recipe_id", 9}, {"input_owner", owner},
                          {"quantity", {{"value", 2}}}});
            return ProviderAnswer::from_json(json{{"ok", true}, {"supply_evidence", rows}, {"crafting", scene}});
        };
        std::vector<std::int64_t> rechecked;
        rig.providers.craft_bag_materials = [&](const CraftBagRequest& ask) {
            rechecked.push_back(ask.batches);
            return c.bag;
        };
        std::vector<json> observed;
        rig.providers.supply_observe = [&](const SupplyObservation& ask) {
            if (c.refuse) throw std::invalid_argument("supply_route_changed");
            observed.push_back({{"eligible", ask.eligible}, {"proof", ask.evidence}});
        };
        GameObserver observer = rig.observer();
        const json s = observer.read(kit::node_of("inventory.hold"));
        ASSERT_EQ(s["ok"], true);
        EXPECT_EQ(observed.size(), c.fed ? 1u : 0u);
        if (c.refuse) {
            EXPECT_NE(std::find(s["missing"].begin(), s["missing"].end(), "supply_feedback:supply_route_changed"), s["missing"].end());
        }
        if (!c.fed) {
            EXPECT_FALSE(s.contains("supply_selection_feedback"));
            continue;
        }
        EXPECT_EQ(rechecked, std::vector<std::int64_t>{2});
        ASSERT_EQ(s["supply_selection_feedback"].size(), 1u);
        const json& row = s["supply_selection_feedback"][0];
        EXPECT_EQ(row["route_id"], "r1");
        EXPECT_EQ(row["eligible"], c.eligible);
        EXPECT_EQ(row["eligibility_kind"], c.eligibility_kind);
        EXPECT_EQ(row["applies_to_next_selection"], true);
        EXPECT_EQ(observed[0]["eligible"], c.eligible);
        // The matched evidence row is replaced by the enriched proof.
        const json& proof = s["supply_evidence"][1];
        EXPECT_EQ(proof["current_detail"]["stage"], "detail");
        EXPECT_EQ(proof["provider_evidence"]["source"], "craft-scene");
        EXPECT_EQ(proof["current_bag_evidence"], c.bag.to_json());
        EXPECT_EQ(s["supply_evidence"][0]["kind"], "native_gather");
    }
}

// The bag recheck as a crafting proof keeps it: its proofs only when the
// bag holds the batches, the refusal's reason otherwise.
TEST(ProviderAnswers, TheBagRecheckKeepsItsRecordShape) {
    const json row = {{"item", "egg"}, {"quantity", 2}};
    EXPECT_EQ((CraftBagCheck{true, "", json::array({row})}.to_json()), (json{{"ok", true}, {"reason", ""}, {"proofs", {row}}}));
    EXPECT_EQ((CraftBagCheck{false, "craft_recipe_unknown", std::nullopt}.to_json()), (json{{"ok", false}, {"reason", "craft_recipe_unknown"}}));
}

TEST(GameObserver, AQuestItemSupplyIsSeenOnItsAcquisitionObjective) {
    const json node = kit::node_of("inventory.hold", {{"material_requirement", {{"item_id", 5}}}, {"item", {{"table_domain", "QuestFakeItemSheet"}}}});
    // The inner node meets a group of NPCs, whose reader reads the projected snapshot's map.
    const json inner = kit::node_of("objective.inspect", {{"typed_operands", {{"ready", true}, {"npc_group_tag", "guards"}}}});
    const std::string inner_id = inner["id"];
    const json click = {{"status", "ready"}, {"action", {{"kind", "click"}, {"point", {5, 6}}}}};
    for (const bool ready : {true, false}) {
        SCOPED_TRACE(ready ? "projection ready" : "supply not ready");
        ObserverRig rig;
        rig.providers.ui_provider = [](const UiRequest&) { return ProviderAnswer::from_json(json{{"ok", true}}); };
        json receipts = json::array();
        rig.providers.pending_reader = [] {
            PendingInput pending;
            pending.operation_id = "op-1";
            pending.planner_receipt = json{{"phase", "supply.quest_item"}};
            return std::optional<PendingInput>(pending);
        };
        rig.providers.prepare_quest_item_supply = [&](const QuestItemSupplyRequest& ask) {
            receipts.push_back(ask.planner_receipt);
            return ProviderAnswer::from_json(ready ? json{{"ready", true}} : json{{"ready", false}, {"missing", {"quest_item_route_unbound"}}});
        };
        rig.providers.project_quest_item_observation = [&](const QuestItemProjectionRequest& ask) {
            const json& s = ask.snapshot;
            json projected_frame = ask.frame;
            projected_frame["frame_id"] = "projected";
            return QuestItemProjection{true, {}, inner, s, projected_frame, nullptr};
        };
        std::vector<std::string> world_nodes;
        rig.providers.world_target_provider = [&](const ScreenRequest& ask) {
            world_nodes.push_back(ask.node["id"].get<std::string>() + "@" + ask.frame["frame_id"].get<std::string>());
            return ProviderAnswer::from_json(json{{"ok", true}, {"current_world_targets", {{{"target", 1}}}}});
        };
        rig.providers.world_ui_provider = [&](const FrameScreenRequest&) {
            return ProviderAnswer::from_json(json{{"ok", true}, {"world_ui", {{"open", true}}}, {"action_proposals", {{inner_id, click}}}});
        };
        json group_maps = json::array();
        rig.providers.group_npc_provider = [&](const ScreenRequest& ask) {
            group_maps.push_back(ask.snapshot.value("map", json()));
            return ProviderAnswer::from_json(json{{"ok", true}});
        };
        std::vector<std::string> map_nodes;
        const json map_answer = {{"ok", true}, {"snapshot", {{"markers", {{{"key", "0x10"}}}}}}};
        rig.providers.map_provider = [&](const MapStageRequest& ask) {
            map_nodes.push_back(ask.node["id"]);
            return ProviderAnswer::from_json(map_answer);
        };
        GameObserver observer = rig.observer();
        const json s = observer.read(node);
        ASSERT_EQ(s["ok"], true);
        EXPECT_EQ(receipts, json::array({{{"phase", "supply.quest_item"}}}));
        EXPECT_EQ(s["quest_item_supply_preparation"]["ready"], ready);
        if (!ready) {
            EXPECT_NE(std::find(s["missing"].begin(), s["missing"].end(), "quest_item_route_unbound"), s["missing"].end());
            EXPECT_EQ(observer.last_frame()["frame_id"], s["observation_id"]);
            EXPECT_TRUE(world_nodes.empty());
            EXPECT_TRUE(map_nodes.empty());
            continue;
        }
        // The projection's frame is the read's last frame and the input's;
        // its node is what the world and the map are read for.
        EXPECT_EQ(observer.last_frame()["frame_id"], "projected");
        EXPECT_EQ(s["input_context"]["frame_id"], "projected");
        EXPECT_EQ(world_nodes, (std::vector<std::string>{inner_id + "@projected"}));
        EXPECT_EQ(map_nodes, std::vector<std::string>{inner_id});
        // The projected snapshot's readers see the map answer, and the read keeps it.
        EXPECT_EQ(group_maps, json::array({map_answer}));
        EXPECT_EQ(s["map"], map_answer);
        EXPECT_EQ(s["current_world_targets"], json::array({{{"target", 1}}}));
        EXPECT_EQ(s["world_ui"], json({{"open", true}}));
        EXPECT_EQ(s["action_proposals"][inner_id], click);
        EXPECT_EQ(s["quest_item_supply_read"]["action_proposals"][inner_id], click);
    }
}

}  // namespace observer_test
}  // namespace torvek2
