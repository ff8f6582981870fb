// The dungeon step memory, selection tapes, the owned result footer and the
// unknown-screen recovery tape, on a service bound to the virtual desktop.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/window/dungeon_execution.hpp"
#include "mini_torvek/window/idleness.hpp"
#include "service_desk.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;
namespace dx = dungeon_execution;

// Handlers that only count their calls.
dx::Handlers counting(std::map<std::string, int>& calls, std::initializer_list<const char*> names) {
    dx::Handlers out;
    for (const char* name : names) {
        out.emplace_back(name, [&calls, name](const dx::Guard*) {
            ++calls[name];
            return true;
        });
    }
    return out;
}

RuleSnapshotPtr with_route(const char* key, const json& tape) {
    fixtures::RuleParts parts;
    parts.routes[key] = tape;
    return fixtures::rule_snapshot(parts);
}

TEST(DungeonSelectionTape, ATapeIsCheckedWholeBeforeAnyStep) {
    const json click_party{{"action", "click"}, {"target", "party"}};
    const json click_difficulty{{"action", "click"}, {"target", "difficulty"}};
    const struct {
        const char* name;
        json tape;
        std::string_view error;  // empty: accepted
    } cases[] = {
        {"both once", json::array({click_party, click_difficulty}), ""},
        {"wait 0 s", json::array({click_party, {{"action", "wait"}, {"seconds", 0}}, click_difficulty}), ""},
        {"wait 60 s", json::array({click_party, {{"action", "wait"}, {"seconds", 60}}, click_difficulty}), ""},
        {"wait 60.5 s", json::array({click_party, {{"action", "wait"}, {"seconds", 60.5}}, click_difficulty}),
         dx::MSG_BAD_WAIT},
        {"negative wait", json::array({{{"action", "wait"}, {"seconds", -1}}, click_party, click_difficulty}),
         dx::MSG_BAD_WAIT},
        {"wait with extra", json::array({{{"action", "wait"}, {"seconds", 1}, {"x", 1}}, click_party, click_difficulty}),
         dx::MSG_BAD_WAIT},
        {"boolean wait", json::array({{{"action", "wait"}, {"seconds", true}}, click_party, click_difficulty}),
         dx::MSG_BAD_WAIT},
        {"click twice", json::array({click_party, click_party, click_difficulty}), dx::MSG_EACH_ONCE},
        {"missing handler", json::array({click_party}), dx::MSG_EACH_ONCE},
        {"unknown target", json::array({click_party, click_difficulty, {{"action", "click"}, {"target", "tab"}}}),
         dx::MSG_UNKNOWN_STEP},
        {"click with extra", json::array({click_party, {{"action", "click"}, {"target", "difficulty"}, {"x", 1}}}),
         dx::MSG_UNKNOWN_STEP},
        {"step not object", json::array({click_party, "difficulty"}), dx::MSG_STEP_NOT_OBJECT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDesk d;
        std::map<std::string, int> calls;
        const RuleSnapshotPtr rules = with_route("dungeon.select.abyss.detail", c.tape);
        const auto run = [&] {
            dx::run_selection(d.s, *rules, "dungeon.select.abyss.detail", counting(calls, {"party", "difficulty"}));
        };
        if (c.error.empty()) {
            EXPECT_NO_THROW(run());
            EXPECT_EQ(calls, (std::map<std::string, int>{{"party", 1}, {"difficulty", 1}}));
        } else {
            EXPECT_EQ(error_text<MiniError>(run), c.error);
            EXPECT_TRUE(calls.empty());
        }
    }
    // A route that is no list; without a route, one click per handler in order.
    std::map<std::string, int> calls;
    EXPECT_EQ(error_text<MiniError>([&] {
                  dx::selection_route(*with_route("k", json::array()), "k", counting(calls, {"a"}));
              }),
              dx::MSG_EACH_ONCE);
    const auto steps = dx::selection_route(*fixtures::rule_snapshot(json::object()), "k", counting(calls, {"b", "a"}));
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].target, "b");
    EXPECT_EQ(steps[1].target, "a");
    const json object_tape = json::object();
    EXPECT_EQ(error_text<MiniError>([&] {
                  dx::selection_route(*fixtures::rule_snapshot(json::object()), "k", counting(calls, {"a"}),
                                      &object_tape);
              }),
              dx::MSG_TAPE_NOT_LIST);
}

// Handlers that click the desk's prepared target through the service.
dx::Handlers clicking(ServiceDesk& d, std::vector<std::string>& sent, std::initializer_list<const char*> names) {
    dx::Handlers out;
    for (const char* name : names) {
        out.emplace_back(name, [&d, &sent, name](const dx::Guard* guard) {
            InputOptions options;
            if (guard) options.guard = *guard;
            options.skip_if_guard_fails = true;
            if (!d.s.input("click", d.ref(), options)) return false;
            sent.push_back(name);
            return true;
        });
    }
    return out;
}

TEST(DungeonSelectionTape, SentStepsAreSkippedWhileOwnedAndSentAgainAfterUserInput) {
    ServiceDesk d;
    const RuleSnapshot& rules = *fixtures::shipped_rules();
    std::vector<std::string> sent;
    const auto handlers = clicking(d, sent, {"party", "difficulty"});
    dx::run_selection(d.s, rules, "dungeon.select.abyss.detail", handlers);
    EXPECT_EQ(sent, (std::vector<std::string>{"party", "difficulty"}));
    const std::size_t events = d.events();

    dx::run_selection(d.s, rules, "dungeon.select.abyss.detail", handlers);
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(d.events(), events);  // nothing sent again

    d.user_moves_now();
    dx::run_selection(d.s, rules, "dungeon.select.abyss.detail", handlers);
    EXPECT_EQ(sent, (std::vector<std::string>{"party", "difficulty", "party", "difficulty"}));

    // Another caller context is another set of steps.
    dx::run_selection(d.s, rules, "dungeon.select.abyss.detail", handlers, {}, "rotation 2");
    EXPECT_EQ(sent.size(), 6u);
}

TEST(DungeonSelectionTape, AHandlerThatDidNotSendKeepsTheEarlierStepsSkipped) {
    ServiceDesk d;
    const RuleSnapshot& rules = *fixtures::shipped_rules();
    std::vector<std::string> sent;
    bool refuse = true;
    dx::Handlers handlers = clicking(d, sent, {"party", "difficulty"});
    const dx::Handler click_difficulty = handlers[1].second;
    handlers[1].second = [&](const dx::Guard* guard) {
        EXPECT_EQ(guard, nullptr);  // the first guard goes to step 0 only
        return refuse ? false : click_difficulty(guard);
    };
    int guarded = 0;
    const dx::Guard first_guard = [&] {
        ++guarded;
        return true;
    };
    EXPECT_EQ(error_text<DungeonObservationPending>([&] {
                  dx::run_selection(d.s, rules, "dungeon.select.abyss.detail", handlers, first_guard);
              }),
              dx::MSG_SELECTION_PENDING);
    EXPECT_EQ(sent, (std::vector<std::string>{"party"}));
    EXPECT_EQ(guarded, 1);
    refuse = false;
    dx::run_selection(d.s, rules, "dungeon.select.abyss.detail", handlers, first_guard);
    EXPECT_EQ(sent, (std::vector<std::string>{"party", "difficulty"}));
    EXPECT_EQ(guarded, 1);  // step 0 was skipped, so its guard never ran again
}

TEST(DungeonSelectionTape, OwnershipEndsWithTheForegroundTheAdmissionOrTheResumeGeneration) {
    ServiceDesk d;
    const RuleSnapshot& rules = *fixtures::shipped_rules();
    std::vector<std::string> sent;
    const auto handlers = clicking(d, sent, {"tab"});
    dx::run_selection(d.s, rules, "dungeon.select.vanguard", handlers);
    ASSERT_EQ(sent.size(), 1u);
    const DungeonScope owned = d.s.dungeon().sent_steps.begin()->second;
    EXPECT_TRUE(dx::owns(d.s, owned));
    EXPECT_FALSE(dx::owns(d.s, std::nullopt));

    dx::remember_toggle(d.s, "matching", true);
    EXPECT_TRUE(dx::pending_toggle(d.s, "matching", true));
    EXPECT_FALSE(dx::pending_toggle(d.s, "matching", false));

    d.s.dungeon().admission_context = AdmissionContext{"abyss", {{"name", "광기의 동굴"}}, true, false};
    EXPECT_FALSE(dx::owns(d.s, owned));
    EXPECT_FALSE(dx::pending_toggle(d.s, "matching", true));
    dx::remember_toggle(d.s, "matching", true);
    EXPECT_TRUE(dx::pending_toggle(d.s, "matching", true));
    // The scope without the resume generation leaves that member empty.
    EXPECT_FALSE(dx::scope(d.s, false).input_resume_generation);
    EXPECT_EQ(dx::scope(d.s).input_resume_generation, d.s.input_resume_generation());

    // A preparation's guard: the scope taken now holds through an admission
    // change and falls with a counted foreign input.
    const std::function<bool()> guard = dx::scope_guard(d.s)();
    d.s.dungeon().admission_context.reset();
    EXPECT_TRUE(guard());
    d.s.sync_input_generation(0xC0FFEEu);
    ASSERT_EQ(dx::scope(d.s).input_resume_generation, d.s.input_resume_generation());
    EXPECT_FALSE(guard());
    EXPECT_TRUE(dx::scope_guard(d.s)()());

    d.g.cover({0, 0, 100, 100}, true);  // another application in front
    EXPECT_FALSE(dx::pending_toggle(d.s, "matching", true));
    dx::clear_toggle(d.s, "matching");
    EXPECT_TRUE(d.s.dungeon().pending_toggles.empty());
}

TEST(DungeonRecoveryTape, OnlyParkAndWaitStepsWithAtLeastOneWait) {
    const json park{{"action", "park_pointer"}};
    const json wait1{{"action", "wait"}, {"seconds", 1.0}};
    json seventeen = json::array();
    for (int i = 0; i < 16; ++i) seventeen.push_back(park);
    seventeen.push_back(wait1);
    json sixteen = seventeen;
    sixteen.erase(0);
    const struct {
        const char* name;
        json tape;
        std::string_view error;
        int parks;
    } cases[] = {
        {"park and wait", json::array({park, wait1}), "", 1},
        {"sixteen steps", sixteen, "", 15},
        {"seventeen steps", seventeen, dx::MSG_RECOVERY_TAPE, 0},
        {"no list", json::object(), dx::MSG_RECOVERY_TAPE, 0},
        {"wait 0 s", json::array({park, {{"action", "wait"}, {"seconds", 0}}}), dx::MSG_RECOVERY_WAIT, 0},
        {"wait 61 s", json::array({park, {{"action", "wait"}, {"seconds", 61}}}), dx::MSG_RECOVERY_WAIT, 0},
        {"park only", json::array({park, park}), dx::MSG_RECOVERY_NEEDS_WAIT, 0},
        {"a click", json::array({{{"action", "click"}, {"target", "x"}}, wait1}), dx::MSG_RECOVERY_PARK_ONLY, 0},
        {"park with extra", json::array({{{"action", "park_pointer"}, {"x", 1}}, wait1}), dx::MSG_RECOVERY_PARK_ONLY, 0},
        {"step not object", json::array({"park_pointer", wait1}), dx::MSG_RECOVERY_STEP, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceDesk d;
        int parks = 0;
        const auto run = [&] {
            dx::recover_unknown(d.s, *with_route("dungeon.recovery.unknown", c.tape), [&] { ++parks; });
        };
        if (c.error.empty()) {
            EXPECT_NO_THROW(run());
        } else {
            EXPECT_EQ(error_text<MiniError>(run), c.error);
        }
        EXPECT_EQ(parks, c.parks);
    }
}

TEST(DungeonRecoveryTape, TheShippedTapeParksThenWaitsThreeSeconds) {
    ServiceDesk d;
    std::vector<base::MonoTime> parked;
    const auto start = d.g.now();
    dx::recover_unknown(d.s, *fixtures::shipped_rules(), [&] { parked.push_back(d.g.now()); });
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_EQ(parked[0], start);
    EXPECT_NEAR(std::chrono::duration<double>(d.g.now() - start).count(), 3.0, 1e-6);
    EXPECT_EQ(d.events(), 0u);
}

// A dungeon job's service whose tool reports a chosen activity.
class ActivityService final : public AutomationService {
public:
    using AutomationService::AutomationService;
    json activity = json::object();
    json dungeon_activity() override { return activity; }
};

TEST(DungeonResultFooter, ToolStatesAreReadAsTheToolWritesThem) {
    BasicServiceDesk<ActivityService> d;
    const RuleSnapshot& rules = *fixtures::shipped_rules();
    const auto state = [](const char* s, std::optional<bool> playing = std::nullopt) {
        json a{{"Dungeon", {{"State", s}}}};
        if (playing) a["IsAbyssResultSequencePlaying"] = *playing;
        return a;
    };
    EXPECT_TRUE(cli_result_recovery(d.s, rules, state("Completed")));
    EXPECT_TRUE(cli_result_recovery(d.s, rules, state("Cleared")));
    EXPECT_FALSE(cli_result_recovery(d.s, rules, state("completed")));
    EXPECT_FALSE(cli_result_recovery(d.s, rules, state("NotInDungeon", true)));  // not this job's admission
    d.s.dungeon().admission_owned_scope = result_reveal_scope(d.s);
    EXPECT_TRUE(cli_result_recovery(d.s, rules, state("NotInDungeon", true)));
    EXPECT_FALSE(cli_result_recovery(d.s, rules, state("NotInDungeon", false)));
    EXPECT_FALSE(cli_result_recovery(d.s, rules, state("InDungeon", true)));
    EXPECT_EQ(result_reveal_scope(d.s).module, "dungeon");
}

TEST(DungeonResultFooter, NoOwnedFooterOverABlockerOrWithoutTheAdmission) {
    BasicServiceDesk<ActivityService> d;
    d.s.set_ocr(std::make_shared<FocusedOCR>(std::make_shared<fixtures::AnnotatedOcrEngine>()));
    d.s.activity = {{"Dungeon", {{"State", "Completed"}}}};
    const RuleSnapshot& rules = *fixtures::shipped_rules();
    const GameFrame frame(fixtures::FrameBuilder(1920, 1080).image(), json{{"game_frame_captured_at", 1.0}});
    const auto blocked_by = [](std::optional<std::string> reason) { return [reason] { return reason; }; };

    EXPECT_FALSE(dx::owned_result_buttons(d.s, rules, frame, "abyss", std::nullopt, std::nullopt, blocked_by({})));
    d.s.dungeon().admission_owned_scope = result_reveal_scope(d.s);
    for (const char* reason : {"confirmation", "hud", "revive"}) {
        d.s.dungeon().result_footer_blocker.reset();
        EXPECT_FALSE(dx::owned_result_buttons(d.s, rules, frame, "abyss", std::nullopt, std::nullopt,
                                              blocked_by(std::string(reason))))
            << reason;
        EXPECT_EQ(d.s.dungeon().result_footer_blocker, reason);
    }
    // A later reading clears the last blocker first.
    d.s.dungeon().admission_owned_scope.reset();
    dx::owned_result_buttons(d.s, rules, frame, "abyss");
    EXPECT_FALSE(d.s.dungeon().result_footer_blocker);
}

}  // namespace
}  // namespace mini_torvek
