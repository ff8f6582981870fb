// The run-time guards by scene family, the Escape guard's owner and
// occurrence checks, the probe's reading order, the phase planner's routing
// and the readiness report on the shipped data.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/quest_ui/guard_context.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/core/product.hpp"
#include "torvek2/records/latest_frame.hpp"
#include "torvek2/session/arbeit_runtime.hpp"
#include "torvek2/session/arbeit_wiring.hpp"

namespace torvek2 {
namespace arbeit_runtime_test {

using json = nlohmann::json;

// A typed session that answers only its process occurrence.
class OccurrenceSession final : public quest_ui_actions::PointerSceneSession {
public:
    OccurrenceSession(std::uint32_t pid, std::string started) : pid_(pid), started_(std::move(started)) {}
    std::uint32_t process_id() const override { return pid_; }
    std::string process_started_at() const override { return started_; }
    std::filesystem::path data_root() const override { return TORVEK_BIN_DIR; }
    json current_layout(const std::string&) override { return json::object(); }
    json attach_current_geometry(json snapshot, const json&) override { return snapshot; }
    void assert_stable() override {}

private:
    std::uint32_t pid_;
    std::string started_;
};

constexpr std::uint32_t PID = 4242;
constexpr const char* STARTED = "2026-05-01T00:00:00+00:00";

InputContext context() {
    InputContext context = fixtures::quest_ui::guard_context(PID, STARTED);
    context.frame_id = "frame-1";
    return context;
}
json frame() {
    return {{"pid", PID},
            {"process_started_at", "2026-05-01T00:00:00Z"},  // the same instant written another way
            {"window_signature", "sig-1"},
            {"frame_id", "frame-1"},
            {"input_owner", {{"epoch", "epoch-1"}}}};
}
json escape_binding() { return {{"window_signature", "sig-1"}, {"frame_id", "frame-1"}, {"input_epoch", "epoch-1"}}; }

TEST(RuntimePointerGuard, BindingsRouteToTheirSceneFamily) {
    const struct {
        json binding;
        std::string_view family;
    } cases[] = {
        {{{"source_guard_kind", "map_quest_card"}, {"target_id", "material_return.close.x"}}, FAMILY_MAP_QUEST_CARD},
        {{{"source_guard_kind", "story-ui"}}, FAMILY_STORY},
        {{{"source_guard_kind", "direct-dialogue-entry"}}, FAMILY_DIRECT_DIALOGUE_ENTRY},
        {{{"source_guard_kind", "direct-dialogue-request"}}, FAMILY_DIRECT_DIALOGUE_REQUEST},
        {{{"source_guard_kind", "world-object-interaction"}}, FAMILY_WORLD_OBJECT},
        {{{"source_guard_kind", "recipe-scroll"}, {"processing_request", {{"id", 1}}}, {"craft_scroll_request", true}}, FAMILY_PROCESSING_SCROLL},
        {{{"source_guard_kind", "recipe-scroll"}, {"craft_scroll_request", true}}, FAMILY_CRAFT_SCROLL},
        {{{"source_guard_kind", "recipe-scroll"}, {"processing_request", nullptr}}, FAMILY_NONE},
        {{{"source_guard_kind", "processing-input"}}, FAMILY_PROCESSING},
        {{{"target_id", "material_return.close.bag"}}, FAMILY_MATERIAL_CLOSE},
        {{{"target_id", "craft.result.confirm"}, {"ui_type", "CraftResultUIInstance"}}, FAMILY_CRAFT_RESULT},
        {{{"target_id", "craft.result.confirm"}, {"ui_type", "Other"}}, FAMILY_QUEST},
        {{{"target_id", "dialogue.accept"}}, FAMILY_QUEST},
    };
    for (const auto& c : cases) EXPECT_EQ(pointer_guard_family(c.binding), c.family) << c.binding.dump();
}

// A live session guards a direct dialogue request's pointer input with the
// request's own recheck, unless the caller brought its own guard for it.
TEST(RuntimePointerGuard, ALiveSessionGuardsDirectDialogueRequestsWithTheirRecheck) {
    int frames = 0;
    const quest_ui_actions::PointerFrameProvider frame = [&] {
        ++frames;
        return LatestFrame::of(json());
    };
    const json request = {{"source_guard_kind", "direct-dialogue-request"}};
    const PointerSceneGuard bare = make_runtime_pointer_guard(frame, {});
    const PointerSceneGuard live = make_runtime_pointer_guard(frame, live_pointer_families({}, frame));
    // The HUD Interaction button of a world prop is the live session's too.
    const json world_prop = {{"source_guard_kind", "world-object-interaction"}};
    for (const auto& row : {std::pair{request, "direct_dialogue_request"}, std::pair{world_prop, "world_object"}}) {
        const json& binding = row.first;
        const std::string family = row.second;
        EXPECT_EQ(fixtures::error_text([&] { bare(binding, context(), "pointer_probe"); }),
                  std::string("pointer_scene_family_unregistered:") + family);
        EXPECT_EQ(fixtures::error_text([&] { live(binding, context(), "pointer_probe"); }), quest_ui_actions::MSG_FRAME_UNAVAILABLE);
    }
    EXPECT_EQ(frames, 2);

    PointerGuardFamilies own;
    own[std::string(FAMILY_DIRECT_DIALOGUE_REQUEST)] = [](const json&, const InputContext&, std::string_view) {
        return SceneObservation::from_json({{"confirmed", true}, {"scene_signature", "own"}});
    };
    const PointerSceneGuard kept = make_runtime_pointer_guard(frame, live_pointer_families(own, frame));
    const SceneObservation seen = kept(request, context(), "pointer_probe");
    EXPECT_TRUE(seen.confirmed);
    EXPECT_EQ(seen.scene_signature, json("own"));
    EXPECT_EQ(frames, 2);
}

TEST(RuntimePointerGuard, EachFamilyIsReadOnlyByItsOwnGuard) {
    int frames = 0;
    int quest_sessions = 0;
    std::vector<std::string> craft_calls;
    PointerGuardFamilies families;
    families[std::string(FAMILY_CRAFT_SCROLL)] = [&](const json& binding, const InputContext&, std::string_view kind) {
        craft_calls.push_back(std::string(kind));
        return SceneObservation::from_json({{"confirmed", true}, {"scene_signature", binding}});
    };
    const PointerSceneGuard guard = make_runtime_pointer_guard(
        [&] {
            ++frames;
            return LatestFrame::of(json());
        },
        families,
        [&](std::uint32_t) -> std::unique_ptr<quest_ui_actions::PointerSceneSession> {
            ++quest_sessions;
            return nullptr;
        });

    // A recipe scroll without its family answers without any read.
    const SceneObservation unbound = guard({{"source_guard_kind", "recipe-scroll"}}, context(), "pointer_scroll");
    EXPECT_FALSE(unbound.confirmed);
    EXPECT_EQ(unbound.reason, "current_recipe_scroll_family_required");
    // A family nobody registered is refused by name, not read by the quest guard.
    EXPECT_EQ(fixtures::error_text([&] { guard({{"source_guard_kind", "story-ui"}}, context(), "pointer_click"); }),
              "pointer_scene_family_unregistered:story");
    EXPECT_EQ(fixtures::error_text([&] { guard({{"target_id", "material_return.close.bag"}}, context(), "pointer_click"); }),
              "pointer_scene_family_unregistered:material_close");
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(quest_sessions, 0);

    const json scroll = {{"source_guard_kind", "recipe-scroll"}, {"craft_scroll_request", true}};
    EXPECT_EQ(guard(scroll, context(), "pointer_scroll").scene_signature, scroll);
    EXPECT_EQ(craft_calls, std::vector<std::string>{"pointer_scroll"});
    EXPECT_EQ(frames, 0);

    // The quest family is the typed session's guard: it reads the frame first.
    EXPECT_NE(fixtures::error_text([&] { guard({{"target_id", "dialogue.accept"}}, context(), "pointer_click"); }),
              fixtures::NOTHING_THROWN);
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(craft_calls.size(), 1u);
}

TEST(RuntimeEscapeGuard, TheLastFrameMustBeTheBindingsOwnBeforeAnyProcessIsOpened) {
    const struct {
        const char* name;
        std::function<void(json& frame, json& binding, InputContext& context)> change;
        const char* reason;  // "" for an accepted read
        int sessions;
    } cases[] = {
        {"matching", [](json&, json&, InputContext&) {}, "", 1},
        {"other frame id", [](json&, json& b, InputContext&) { b["frame_id"] = "frame-0"; }, "current_escape_observer_owner_or_frame_changed", 0},
        {"other window", [](json&, json& b, InputContext&) { b["window_signature"] = "sig-0"; }, "current_escape_observer_owner_or_frame_changed", 0},
        {"other epoch", [](json& f, json&, InputContext&) { f["input_owner"]["epoch"] = "epoch-0"; }, "current_escape_observer_owner_or_frame_changed", 0},
        {"other process", [](json& f, json&, InputContext&) { f["pid"] = PID + 1; }, "current_escape_observer_owner_or_frame_changed", 0},
        {"restarted process", [](json&, json&, InputContext& c) { c.observed_process_started_at = "2026-05-01T00:00:01+00:00"; },
         "current_escape_observer_owner_or_frame_changed", 0},
        {"no frame", [](json& f, json&, InputContext&) { f = nullptr; }, "current_escape_observer_owner_or_frame_changed", 0},
        {"session of a reused pid", [](json& f, json&, InputContext& c) {
             f["process_started_at"] = "2026-05-01T00:00:02+00:00";
             c.observed_process_started_at = "2026-05-01T00:00:02+00:00";
         },
         "current_escape_process_occurrence_changed", 1},
    };
    for (const auto& c : cases) {
        json last = frame();
        json binding = escape_binding();
        InputContext latest = context();
        c.change(last, binding, latest);
        int sessions = 0;
        json read_frame;
        const EscapeSceneGuard guard = make_runtime_escape_guard(
            [&] { return LatestFrame::of(last); },
            [&](quest_ui_actions::PointerSceneSession&, const json&, const json& seen) {
                read_frame = seen;
                return SceneObservation::from_json({{"confirmed", true}});
            },
            [&](std::uint32_t pid) -> std::unique_ptr<quest_ui_actions::PointerSceneSession> {
                ++sessions;
                return std::make_unique<OccurrenceSession>(pid, STARTED);
            });
        const std::string error = fixtures::error_text([&] { guard(binding, latest); }, "");
        EXPECT_EQ(error, c.reason) << c.name;
        EXPECT_EQ(sessions, c.sessions) << c.name;
        EXPECT_EQ(read_frame.is_null(), !std::string(c.reason).empty()) << c.name;
    }
}

TEST(RuntimeProbe, AFailedReadStopsTheProbeAndTheQuestListIsStillNormalised) {
    fixtures::TempDir dir;
    fixtures::FakeCli cli(dir.path() / "tool");
    cli.reply("status", {{"pipe", "connected"}});
    cli.reply("capabilities", {{"commands", json::array()}});
    cli.reply("get_my_info", {{"CharacterId", 77}});
    cli.reply("get_quests", {{"quests", {{{"QuestTitle", "배달"}, {"Source", "npc"}, {"Objectives", json::array()}},
                                         {{"QuestTitle", "깨진 행"}}}}});
    // get_items has no answer, so the tool refuses it.
    const json record = probe(cli.executable(), dir.path() / "evidence", {{"version", "r"}});
    EXPECT_EQ(record["stopped_reading_after"], "get_items");
    EXPECT_FALSE(record.contains("get_current_environment"));
    EXPECT_FALSE(record.contains("get_activity"));
    EXPECT_TRUE(cli.starts("get_current_environment").empty());
    EXPECT_EQ(record["normalized_quests"]["quests"].size(), 1u);
    EXPECT_EQ(record["normalized_quests"]["uncertainty"], json({"invalid_quest_row"}));
    EXPECT_EQ(record["readiness"], json({{"version", "r"}}));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "evidence"));
}

TEST(RuntimePlanPhase, PhasesRouteToTheirPlanner) {
    std::vector<std::string> calls;
    PhasePlanners planners;
    planners.movement = [&](const json& map, const json& goal, const json&) {
        calls.push_back("movement:" + map.dump() + goal.dump());
        return PlannerResult::from_json({{"status", "action"}});
    };
    planners.ui_target = [&](const std::string& target, const json& viewport, const json& ui) {
        calls.push_back(target + ":" + viewport.dump() + ui.dump());
        return PlannerResult::from_json({{"status", "ready"}});
    };
    EXPECT_EQ(plan_phase(planners, "travel_to_npc", nullptr, nullptr, nullptr, nullptr, nullptr),
              json({{"status", "waiting"}, {"reason", "exact_current_movement_goal_required"}}));
    EXPECT_EQ(plan_phase(planners, "return_to_npc", {{"npc", 1}}, nullptr, nullptr, nullptr, nullptr)["status"], "action");
    EXPECT_EQ(plan_phase(planners, "deliver", nullptr, nullptr, nullptr, nullptr, nullptr)["status"], "ready");
    EXPECT_EQ(plan_phase(planners, "objective", nullptr, nullptr, nullptr, nullptr, nullptr),
              json({{"status", "waiting"}, {"reason", "observation_or_objective_provider_unbound"}, {"phase", "objective"}}));
    EXPECT_EQ(calls, (std::vector<std::string>{"movement:{}{\"npc\":1}",
                                               "delivery.submit:{\"height\":1080,\"origin\":[0,0],\"width\":1920}{}"}));
}

TEST(RuntimeReadiness, TheShippedCatalogCompilesIntoTheReport) {
    const std::filesystem::path root = TORVEK_SOURCE_DIR;
    const json groups = {{{"id", "g"}}};
    const json report = readiness(root, groups);
    const json catalog = json::parse(std::ifstream(root / "data" / "arbeit-catalog.json"));
    EXPECT_EQ(report["revision"], mini_torvek::PACKAGE_REVISION);
    EXPECT_GT(report["compiled_graphs"].get<int>(), 0);
    EXPECT_EQ(report["denominator"]["observed_definitions"], report["compiled_graphs"]);
    int per_operation = 0;
    for (const auto& [op, count] : report["operator_nodes"].items()) per_operation += count.get<int>();
    EXPECT_EQ(per_operation, report["compiled_nodes"].get<int>());
    EXPECT_EQ(report["resources"],
              json({{"arbeit-catalog.json", true}, {"arbeit-ui-map.json", true}, {"arbeit-movement-map.json", true}}));
    EXPECT_EQ(report["implementation_groups"], groups);
    EXPECT_EQ(report["phase_bindings"].size(), 9u);
    EXPECT_EQ(report["blockers"].size(), 9u);
    EXPECT_EQ(report["live_test_ready"], false);
    EXPECT_EQ(report["input_default"], "dry_run");
    // Another folder without the files says so.
    fixtures::TempDir empty;
    std::filesystem::create_directories(empty.path() / "data");
    std::filesystem::copy_file(root / "data" / "arbeit-catalog.json", empty.path() / "data" / "arbeit-catalog.json");
    EXPECT_EQ(readiness(empty.path(), groups)["resources"]["arbeit-ui-map.json"], false);
}

}  // namespace arbeit_runtime_test
}  // namespace torvek2
