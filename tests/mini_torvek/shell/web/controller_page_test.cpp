// The page over the program's real controller in a real engine child: the
// controller engine (tests/fixtures/controller_engine) installed in a
// temporary copy of the program, with one game client on its scripted
// desktop, the game's saved UI settings and the fake game tool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "fixtures/child_process.hpp"
#include "fixtures/engine_fixtures.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/game_prefs.hpp"
#include "fixtures/waits.hpp"
#include "fixtures/quest_session/quest_session.hpp"
#include "host_harness.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/controller/module/arbeit_bridge.hpp"
#include "mini_torvek/controller/queue_end.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/shell/runtime_checks.hpp"
#include "mini_torvek/store/store.hpp"

namespace {
using namespace host_harness;
using namespace mini_torvek;

// JavaScript text of a UTF-8 string, quoted.
std::string js_text(std::string_view text) { return json(std::string(text)).dump(); }

class ControllerPage : public ::testing::Test {
protected:
    ControllerPage() {
        fixtures::install_test_engine(install_, "controller");
        fs::remove_all(install_ / "resources");
        fs::copy(fs::path(TORVEK_BIN_DIR) / "resources", install_ / "resources", fs::copy_options::recursive);
        h_.install_root = install_;
        h_.engine_command = std::vector<std::string>{std::string(TORVEK_BIN_DIR) + "/torvek-app", "--engine-worker"};
        h_.options.program_resources = install_ / "resources";
        // The other GUI tests run copies of the program at the same time; the
        // guard's check for them would refuse every job these tests start.
        h_.options.controller_factory = [this](const fs::path& location, ExecutionGuard guard) {
            ExecutionGuard alone = [guard] {
                try {
                    guard();
                } catch (const OtherProgramRunning&) {
                }
            };
            auto c = std::make_unique<TestController>(location, std::move(alone), h_.install_root, h_.engine_command);
            h_.controller = c.get();
            return std::unique_ptr<WindowController>(std::move(c));
        };

        tool_.reply("status", {{"pipe", "connected"}});
        fixtures::write_text(h_.data / "settings" / "state.json", json{{"cli_path", tool_.executable().string()}}.dump());
        prefs_.folder = h_.data / "game-prefs";
        fs::create_directories(prefs_.folder);
        prefs_.write_base(fixtures::prefs_base(1, 70));
        prefs_.write_journal("");
    }

    // Prepares the coordinates (jobs need them first) with the aspect check.
    static ::testing::AssertionResult prepare_coordinates(WebHost& host) {
        Harness::script(host, light("aspect", ".querySelector('button').click(); return 0;"));
        if (!Harness::wait_for_script(host, "return " + light("aspect", ".dataset.state") + " === 'warning';")) {
            return ::testing::AssertionFailure() << "the aspect check never turned the light to warning";
        }
        return ::testing::AssertionSuccess();
    }

    // Prepares the coordinates and adds a gathering task from its form.
    static ::testing::AssertionResult add_gather_task(WebHost& host) {
        if (const auto prepared = prepare_coordinates(host); !prepared) return prepared;
        Harness::script(host, "document.getElementById('tab-tasks').click(); return 0;");
        Harness::script(host, "const k = document.getElementById('task-kind'); k.value = 'gather';"
                              "k.dispatchEvent(new Event('change'));"
                              "document.getElementById('gather-node').value = 'apple-tree';"
                              "document.getElementById('gather-goal').value = '4'; return 0;");
        Harness::script(host, "document.getElementById('task-add').click(); return 0;");
        if (!Harness::wait_for_script(
                host, "return document.querySelectorAll('#operation-items li[data-state=\"pending\"]').length === 1;")) {
            return ::testing::AssertionFailure()
                   << Harness::script(host, "return document.getElementById('task-error').textContent;");
        }
        return ::testing::AssertionSuccess();
    }

    void scenario(const json& value) { fixtures::write_text(h_.data / "controller-engine.json", value.dump()); }

    static std::string light(const char* kind, const char* part) {
        return std::string("document.querySelector('#health-lights .light[data-kind=\"") + kind + "\"]')" + part;
    }

    Harness h_;
    fs::path install_ = h_.dir / "install";
    fixtures::FakeCli tool_{h_.dir / "tool"};
    fixtures::GamePrefsFiles prefs_;
};

TEST_F(ControllerPage, TheLightsShowAndTheAspectCheckPreparesTheCoordinates) {
    scenario({{"game", {{"pid", 4242}, {"width", 1920}, {"height", 1080}}}});
    // A status text from an earlier run, holding markup.
    {
        Store store(h_.data);
        store.log("<img src=x onerror=\"document.body.dataset.hacked=1\"><b>지난 기록</b>",
                  nlohmann::ordered_json{{"event", "job_returned"}});
    }
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        // The four lights, unchecked, with the preparation note on aspect.
        EXPECT_EQ(Harness::script(host, "return [...document.querySelectorAll('#health-lights .light')]"
                                        ".map(l => [l.dataset.kind, l.dataset.state]);"),
                  json::parse(R"([["connector","unknown"],["npcap","unknown"],["aspect","unknown"],["client","unknown"]])"));
        EXPECT_TRUE(Harness::wait_for_script(
            host, "return " + light("aspect", ".querySelector('.light-message').textContent") +
                      " === " + js_text(COORDINATE_PREPARATION_NOTE) + ";"));
        EXPECT_EQ(Harness::script(host, "return document.getElementById('coordinate-preparation').dataset.ready;"),
                  "false");
        // The earlier row shows as text: no element made from it.
        EXPECT_TRUE(Harness::wait_for_script(
            host, "return document.getElementById('status-log').textContent.includes('<b>지난 기록</b>');"));
        EXPECT_EQ(Harness::script(host, "const l = document.getElementById('status-log');"
                                        "return [l.querySelectorAll('img, b').length, !!document.body.dataset.hacked];"),
                  (json{0, false}));

        // The user checks the client, the tool and the aspect.
        Harness::script(host, light("client", ".querySelector('button').click(); return 0;"));
        EXPECT_TRUE(Harness::wait_for_script(host, "return " + light("client", ".dataset.state") + " === 'ok';"));
        EXPECT_EQ(Harness::script(host, "return " + light("client", ".querySelector('.light-message').textContent;")),
                  MSG_CLIENT_FOUND);
        Harness::script(host, light("connector", ".querySelector('button').click(); return 0;"));
        EXPECT_TRUE(Harness::wait_for_script(host, "return " + light("connector", ".dataset.state") + " === 'ok';"));

        EXPECT_EQ(Harness::script(host, "return " + light("aspect", ".querySelector('button').textContent;")),
                  "화면비 확인");
        Harness::script(host, light("aspect", ".querySelector('button').click(); return 0;"));
        EXPECT_TRUE(Harness::wait_for_script(host, "return " + light("aspect", ".dataset.state") + " === 'warning';"));
        const std::string message =
            Harness::script(host, "return " + light("aspect", ".querySelector('.light-message').textContent;"));
        EXPECT_EQ(message.rfind("1920×1080 · pc 70% · landscape · " + std::string(ASPECT_CALCULATION_READY), 0), 0u)
            << message;
        EXPECT_NE(message.find(" · 전체 경로 좌표 "), std::string::npos) << message;
        EXPECT_TRUE(Harness::wait_for_script(
            host, "return document.getElementById('coordinate-preparation').dataset.ready === 'true';"));
        EXPECT_EQ(Harness::script(host, "return document.getElementById('check-error').hidden;"), true);
    });
    EXPECT_FALSE(failure) << *failure;
}

// The engine's reads of the client's files, held each until the test lets
// it go (see the controller engine's "hold_client_reads").
class HeldClientReads {
public:
    explicit HeldClientReads(fs::path gate) : gate_(std::move(gate)) {
        if (::mkfifo(gate_.c_str(), 0600) != 0) throw std::runtime_error("cannot make the read gate");
    }
    // Lets the read the engine waits in (or is about to wait in) go on.
    void release() const {
        const int fd = ::open(gate_.c_str(), O_WRONLY);  // waits for the engine's end
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::write(fd, "x", 1), 1);
        ::close(fd);
    }
    // Lets a read go on only when one waits now.
    void let_go() const {
        const int fd = ::open(gate_.c_str(), O_WRONLY | O_NONBLOCK);  // fails while no read waits
        if (fd < 0) return;
        [[maybe_unused]] const ssize_t written = ::write(fd, "x", 1);
        ::close(fd);
    }

private:
    fs::path gate_;
};

TEST_F(ControllerPage, TheAspectCheckShowsWhichStageOfThePreparationRuns) {
    scenario({{"game", {{"pid", 4242}, {"width", 1920}, {"height", 1080}}}, {"hold_client_reads", true}});
    const HeldClientReads reads(h_.data / "client-reads.fifo");
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        // A test that gave up lets a held read go before the window closes.
        struct LetGo {
            const HeldClientReads& reads;
            ~LetGo() { reads.let_go(); }
        } let_go{reads};
        const std::string progress = "document.getElementById('coordinate-progress')";
        const auto shows = [&](std::string_view stage) {
            return Harness::wait_for_script(host, "const p = " + progress + "; return !p.hidden && p.textContent === " +
                                                      js_text("좌표 준비 진행 중 · " + std::string(stage)) + ";");
        };
        EXPECT_EQ(Harness::script(host, "return " + progress + ".hidden;"), true);
        Harness::script(host, light("aspect", ".querySelector('button').click(); return 0;"));
        // The preparation waits in its first read of the client's files, then
        // in the read that checks them again after the pool is built.
        ASSERT_TRUE(shows(STAGE_CLIENT_SOURCE));
        reads.release();
        ASSERT_TRUE(shows(STAGE_RECHECK));
        reads.release();
        EXPECT_TRUE(Harness::wait_for_script(
            host, "return document.getElementById('coordinate-preparation').dataset.ready === 'true' && " + progress +
                      ".hidden;"));
        EXPECT_TRUE(Harness::wait_for_script(host, "return " + light("aspect", ".dataset.state") + " === 'warning';"));
    });
    EXPECT_FALSE(failure) << *failure;
}

TEST_F(ControllerPage, AFailedCheckShowsItsMessageAndAnErrorLight) {
    scenario(json::object());  // no game client
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        Harness::script(host, light("client", ".querySelector('button').click(); return 0;"));
        EXPECT_TRUE(Harness::wait_for_script(host, "return " + light("client", ".dataset.state") + " === 'error';"))
            << Harness::script(host, "return [document.getElementById('check-error').textContent, "
                                     "document.getElementById('engine-status').textContent, "
                                     "document.getElementById('engine-detail').textContent, " +
                                         light("client", ".querySelector('button').disabled") + "];")
                   .dump();
        EXPECT_EQ(Harness::script(host, "return " + light("client", ".querySelector('.light-message').textContent;")),
                  MSG_CLIENT_ABSENT);
        // npcap needs one client first: refused, shown beside the lights.
        Harness::script(host, light("npcap", ".querySelector('button').click(); return 0;"));
        EXPECT_TRUE(Harness::wait_for_script(
            host, "return document.getElementById('check-error').textContent === " + js_text(MSG_CLIENT_FIRST) + ";"));
        EXPECT_TRUE(Harness::wait_for_script(host, "return " + light("npcap", ".dataset.state") + " === 'error';"));
    });
    EXPECT_FALSE(failure) << *failure;
}

// A user adds a gathering task from its form, runs the queue, stops it,
// runs it again to its end, and imports a rules file from the page.
TEST_F(ControllerPage, AGatheringTaskRunsThroughTheQueueFromItsForm) {
    scenario({{"game", {{"pid", 4242}, {"width", 1920}, {"height", 1080}}},
              {"runner", json::array({"stop", {{"return", {{"state", "complete"}}}}})}});
    const auto click = [](const std::string& id) {
        return "document.getElementById('" + id + "').click(); return 0;";
    };
    // What the queue shows, for a failed wait.
    const auto queue_view = [](WebHost& host) {
        return Harness::script(host, "return [...document.querySelectorAll('#operation-items li')].map(l => "
                                     "[l.dataset.state, l.textContent]).concat([document.getElementById('queue-error')"
                                     ".textContent, document.getElementById('engine-status').textContent]);")
            .dump();
    };
    const auto item_state = "const i = document.querySelector('#operation-items li[data-state]');"
                            "return i ? [i.dataset.state, i.querySelector('.item-detail').textContent] : null;";
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        ASSERT_TRUE(add_gather_task(host));
        EXPECT_EQ(Harness::script(host, "return document.querySelector('#operation-items .item-title').textContent;"),
                  "채집");
        EXPECT_EQ(Harness::script(host, "return document.getElementById('panel-queue').hidden;"), false);

        Harness::script(host, click("queue-run"));
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.querySelectorAll('#operation-items li[data-state=\"running\"]').length === 1;"))
            << queue_view(host);
        EXPECT_TRUE(Harness::wait_for_script(
            host, "return document.getElementById('status-log').textContent.includes('실행 준비');"));

        Harness::script(host, click("queue-stop"));
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.querySelectorAll('#operation-items li[data-state=\"paused\"]').length === 1;"));
        EXPECT_EQ(Harness::script(host, item_state), (json{"paused", "사용자가 작업을 중단했습니다."}));
        // The queue shows the item paused a moment before its dispatcher has
        // ended; the run button comes back once it has.
        ASSERT_TRUE(Harness::wait_for_script(host, "return !document.getElementById('queue-run').disabled;"))
            << queue_view(host);

        Harness::script(host, click("queue-run"));
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.querySelectorAll('#operation-items li[data-state=\"complete\"]').length === 1;"))
            << queue_view(host);
        EXPECT_TRUE(Harness::wait_for_script(
            host, "return document.getElementById('status-log').textContent.includes('작업 처리 종료');"));

        // A rules file read in the page.
        Harness::script(host, click("tab-settings"));
        Harness::script(host,
                        "const t = new DataTransfer();"
                        "t.items.add(new File([JSON.stringify({schema: 1, revision: 'page-rules-1', values: {}})],"
                        " 'execution.json', {type: 'application/json'}));"
                        "const f = document.getElementById('rules-file'); f.files = t.files;"
                        "f.dispatchEvent(new Event('change')); return 0;");
        EXPECT_TRUE(Harness::wait_for_script(
            host, "return document.getElementById('rules-state').textContent.includes('page-rules-1');"));
    });
    EXPECT_FALSE(failure) << *failure;
}

// The dungeon and gathering forms, as a user fills them in, reach their job
// bodies through the operating queue's dispatch with the arguments their
// kind's parser checked; a repetition count out of range is refused once,
// beside the form, and nothing is queued.
TEST_F(ControllerPage, TheTaskFormsReachTheirBodiesThroughTheQueue) {
    scenario({{"game", {{"pid", 4242}, {"width", 1920}, {"height", 1080}}},
              {"runner", json::array({{{"return", {{"state", "complete"}}}}})}});
    const std::string complete = "#operation-items li[data-state=\"complete\"]";
    const auto completed = [&complete](int count) {
        return "return document.querySelectorAll('" + complete + "').length === " + std::to_string(count) + ";";
    };
    const auto task_error = "return document.getElementById('task-error').textContent;";
    json dungeon_form;
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        ASSERT_TRUE(prepare_coordinates(host));
        Harness::script(host, "document.getElementById('tab-tasks').click();"
                              "const k = document.getElementById('task-kind'); k.value = 'dungeon';"
                              "k.dispatchEvent(new Event('change')); return 0;");
        // A counted run, so that the job's own end ends the item.
        Harness::script(host, "document.getElementById('dungeon-mode').value = 'count';"
                              "document.getElementById('dungeon-repetitions').value = '0';"
                              "document.getElementById('task-add').click(); return 0;");
        const std::string refusal = "반복 횟수 정수 범위를 확인해 주세요.";
        ASSERT_TRUE(Harness::wait_for_script(host, std::string("return ") + "document.getElementById('task-error')"
                                                       ".textContent === " + js_text(refusal) + ";"))
            << Harness::script(host, task_error);
        EXPECT_EQ(Harness::script(host, "return document.body.innerText.split(" + js_text(refusal) + ").length - 1;"), 1);
        EXPECT_EQ(host.request("operation_status", json::object())["data"]["items"].size(), 0u);

        // The same form with a count in range, started at once.
        Harness::script(host, "document.getElementById('dungeon-repetitions').value = '3';"
                              "document.getElementById('task-start').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, completed(1))) << Harness::script(host, task_error);
        dungeon_form = Harness::script(host, "document.getElementById('tab-tasks').click();"
                                             "const k = document.getElementById('task-kind'); k.value = 'dungeon';"
                                             "k.dispatchEvent(new Event('change'));"
                                             "return {module: document.getElementById('dungeon-module').value,"
                                             " name: document.getElementById('dungeon-row').value,"
                                             " difficulty: document.getElementById('dungeon-difficulty').value,"
                                             " party: document.getElementById('dungeon-party').value};");

        Harness::script(host, "const k = document.getElementById('task-kind'); k.value = 'gather';"
                              "k.dispatchEvent(new Event('change'));"
                              "document.getElementById('gather-node').value = 'apple-tree';"
                              "document.getElementById('gather-goal').value = '4';"
                              "document.getElementById('task-start').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, completed(2))) << Harness::script(host, task_error);
    });
    EXPECT_FALSE(failure) << *failure;

    std::ifstream log(h_.data / "job-calls.log");
    std::vector<json> calls;
    for (std::string line; std::getline(log, line);) calls.push_back(json::parse(line));
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["body"], "dungeon");
    const json& dungeon = calls[0]["arguments"];
    EXPECT_EQ(dungeon["kind"], dungeon_form["module"]);
    EXPECT_EQ(dungeon["repetitions"], 3);
    EXPECT_EQ(dungeon["destination"]["name"], dungeon_form["name"]);
    EXPECT_EQ(dungeon["destination"]["difficulty"], dungeon_form["difficulty"]);
    EXPECT_EQ(dungeon["destination"]["party"], dungeon_form["party"]);
    EXPECT_EQ(dungeon["abyss_reentry"], "other_dungeon");
    EXPECT_EQ(dungeon["snack_batch_count"], 10);
    EXPECT_EQ(dungeon["stop_on_snack_empty"], true);
    EXPECT_EQ(calls[1]["body"], "gather");
    const json& gather = calls[1]["arguments"];
    EXPECT_EQ(gather["node"]["id"], "apple-tree");
    EXPECT_EQ(gather["goal"], 4);
    EXPECT_EQ(gather["goal_kind"], "actions");
}

// A task the user ends: added with the user's end, it runs until the user
// asks the queue to finish the current item, and then completes on the
// game observed idle.
TEST_F(ControllerPage, TheFinishButtonEndsAUserEndedItem) {
    scenario({{"game", {{"pid", 4242}, {"width", 1920}, {"height", 1080}}},
              {"identity", {{"character_id", "character-1"}, {"name", "루나"}}},
              {"runner", json::array({"checks"})}});
    tool_.reply("capabilities", {{"commands", json::array({{{"Command", "get_activity"}}})}});
    // The game idle in the field.
    tool_.reply("get_activity", {{"IsAutoPlaying", false},
                                 {"IsAutoTraveling", false},
                                 {"IsDialoguePlaying", false},
                                 {"IsDead", false},
                                 {"IsInCombat", false},
                                 {"Dungeon", {{"State", "NotInDungeon"}}},
                                 {"Mode", {{"MainButtonState", "Compass"}}}});
    const auto rows = [](WebHost& host) {
        return Harness::script(host, "return [...document.querySelectorAll('#operation-items li')].map(l => "
                                     "[l.dataset.state, l.querySelector('.item-detail') ? l.querySelector('.item-detail').textContent : '']);")
            .dump();
    };
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        Harness::script(host, "document.getElementById('task-end-mode').value = 'user_stop'; return 0;");
        ASSERT_TRUE(add_gather_task(host));
        EXPECT_TRUE(Harness::script(host, "return document.getElementById('queue-finish').disabled;").get<bool>());
        Harness::script(host, "document.getElementById('tab-queue').click(); document.getElementById('queue-run').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.querySelectorAll('#operation-items li[data-state=\"running\"]').length === 1 &&"
                  " !document.getElementById('queue-finish').disabled;"))
            << rows(host);
        Harness::script(host, "document.getElementById('queue-finish').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.querySelectorAll('#operation-items li[data-state=\"complete\"]').length === 1;"))
            << rows(host);
        EXPECT_TRUE(Harness::wait_for_script(host, "return document.getElementById('queue-finish').disabled;"));
    });
    EXPECT_FALSE(failure) << *failure;
}

// A job started from the page meets an event notice as it binds to the
// game: the popup drain closes it with exactly one ESC, then the job ends.
// The job's settle and poll waits run on a virtual clock.
TEST_F(ControllerPage, AJobThatMeetsAnEventNoticeAsItStartsClosesItWithOneEsc) {
    scenario({{"game", {{"pid", 4242}, {"width", 1920}, {"height", 1080}, {"screen", "event_notice"}}},
              {"runner", json::array({{{"prepare", {{"state", "complete"}}}}})},
              {"virtual_job_clock", true}});
    tool_.reply("capabilities", {{"commands", {{{"Command", "get_activity"}}}}});
    const auto click = [](const std::string& id) {
        return "document.getElementById('" + id + "').click(); return 0;";
    };
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        ASSERT_TRUE(add_gather_task(host));
        Harness::script(host, click("queue-run"));
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.querySelectorAll('#operation-items li[data-state=\"complete\"]').length === 1;"))
            << Harness::script(host, "return document.getElementById('status-log').textContent;");
        EXPECT_TRUE(Harness::wait_for_script(
            host, "return document.getElementById('status-log').textContent.includes('이벤트 공지 닫기');"))
            << Harness::script(host, "return document.getElementById('status-log').textContent;");
    });
    EXPECT_FALSE(failure) << *failure;
    // The game received one ESC: the notice closed on it and nothing pressed it again.
    std::ifstream log(h_.data / "inputs.log");
    std::string line;
    int escapes = 0, program = 0;
    while (std::getline(log, line)) {
        if (line.rfind("program ", 0) != 0) continue;
        ++program;
        escapes += line.rfind("program key flags=0 ", 0) == 0 && line.find(" vk=27 ") != std::string::npos;
    }
    EXPECT_EQ(escapes, 1);
    EXPECT_EQ(program, 2) << "the ESC down and up, nothing else";
}

TEST_F(ControllerPage, TheLifeQueueIsKeptAcrossAReloadAndTheLogIsExported) {
    scenario({{"game", {{"pid", 4242}, {"width", 1920}, {"height", 1080}}}});
    const auto click = [](const std::string& id) {
        return "document.getElementById('" + id + "').click(); return 0;";
    };
    const auto life_titles = "return [...document.querySelectorAll('#life-items li[data-state] .item-title')]"
                             ".map(t => t.textContent);";
    std::string saved_path;
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        Harness::script(host, click("tab-records"));
        for (const char* seconds : {"7", "3"}) {
            Harness::script(host, std::string("document.getElementById('life-delay').value = '") + seconds + "'; return 0;");
            Harness::script(host, click("life-add-delay"));
        }
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#life-items li[data-state]').length === 2;"))
            << Harness::script(host, "return document.getElementById('life-error').textContent;");
        const json before = Harness::script(host, life_titles);
        Harness::script(host, "document.querySelector('#life-items li[data-state] .item-down').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.querySelector('#life-items li[data-state] .item-title').textContent === " +
                      before[1].dump() + ";"));
        Harness::script(host, "document.getElementById('life-list-title').value = '저녁 목록'; return 0;");
        Harness::script(host, click("life-list-save"));
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#life-lists li').length === 1;"));

        // A reloaded page shows the queue as it was saved.
        Harness::script(host, "window.setTimeout(function () { location.reload(); }, 0); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return !!(window.TorvekUI && TorvekUI.state.ready) && "
                  "document.querySelectorAll('#life-items li[data-state]').length === 2;"));
        EXPECT_EQ(Harness::script(host, life_titles), (json{before[1], before[0]}));
        EXPECT_EQ(Harness::script(host, "return document.querySelector('#life-lists .item-title').textContent;"), "저녁 목록");

        // The display log goes to a file in the exports folder.
        Harness::script(host, click("tab-records"));
        Harness::script(host, click("history-export"));
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.getElementById('history-note').textContent.startsWith('저장했습니다: ');"));
        saved_path = Harness::script(host, "return document.getElementById('history-note').textContent;")
                         .get<std::string>()
                         .substr(std::string("저장했습니다: ").size());

        // A chat line holding markup is queued and shown as text.
        Harness::script(host, "document.getElementById('chat-text').value = '<b>모두</b> 안녕'; return 0;");
        Harness::script(host, click("chat-send"));
        ASSERT_TRUE(Harness::wait_for_script(host, "return !!document.getElementById('dialog-confirm');"));
        EXPECT_EQ(Harness::script(host, "return document.getElementById('dialog-content').textContent;"), "<b>모두</b> 안녕");
        Harness::script(host, click("dialog-confirm"));
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return [...document.querySelectorAll('#operation-items .item-title')]"
                  ".some(t => t.textContent.includes('<b>모두</b> 안녕'));"))
            << Harness::script(host, "return document.getElementById('chat-result').textContent;");
        EXPECT_EQ(Harness::script(host, "return document.querySelectorAll('#operation-items b, #chat-result b').length;"), 0);
    });
    EXPECT_FALSE(failure) << *failure;
    ASSERT_FALSE(saved_path.empty());
    EXPECT_EQ(fs::path(saved_path).parent_path(), h_.data / "exports");
    EXPECT_TRUE(fs::exists(saved_path)) << saved_path;
}

// A quick message from the chat tab: confirmed, queued, sent once by the
// tool, the item complete and the chat row in the display log.
// The quick list read from the game's tool: each gathering and fishing
// button queues its quick item to run until the user ends it (such a task has
// no end of its own), and the facilities' buttons read as the facilities'
// names.
TEST_F(ControllerPage, QuickButtonsQueueTheirItemAndNameTheFacilities) {
    scenario(json::object());
    tool_.reply("capabilities", {{"commands", json::array({{{"Command", "get_gatherable_items"}}})}});
    tool_.reply("get_gatherable_items", json::array({"사과나무"}));
    const json catalog = json::parse(fixtures::read_text(fs::path(TORVEK_BIN_DIR) / "resources" / "processing_catalog.json"));
    std::vector<std::string> facilities;
    for (const json& group : catalog["groups"]) facilities.push_back(group["name"].get<std::string>());
    std::sort(facilities.begin(), facilities.end());
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        Harness::script(host, "document.getElementById('tab-chat').click(); document.getElementById('quick-refresh').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#quick-groups .quick-item').length > 2;"))
            << Harness::script(host, "return document.getElementById('quick-result').textContent;");
        EXPECT_EQ(Harness::script(host, "const h = [...document.querySelectorAll('#quick-groups h3')].find(t => t.textContent === '가공 완료품 받기');"
                                        "return [...h.nextElementSibling.querySelectorAll('.quick-item')].map(b => b.textContent).sort();"),
                  json(facilities));
        struct Case {
            const char* button;
            json item;  // the queued item's payload, its end aside
        };
        const Case cases[] = {
            {"사과나무", {{"kind", "quick"}, {"action", "gather"}, {"name", "사과나무"}}},
            {"던바튼 호수 낚시터", {{"kind", "quick"}, {"action", "fishing"}, {"node_id", "fishing-02"}}},
        };
        for (const Case& c : cases) {
            // The queue of the case before has ended (no game to play on).
            ASSERT_TRUE(Harness::wait_for_script(host, "return !document.getElementById('queue-run').disabled;"));
            Harness::script(host, "[...document.querySelectorAll('#quick-groups .quick-item')].find(b => b.textContent === " +
                                      js_text(c.button) + ").click(); return 0;");
            ASSERT_TRUE(Harness::wait_for_script(
                host, "return document.getElementById('quick-result').textContent === " + js_text(MSG_QUEUED) + ";"))
                << c.button << ": " << Harness::script(host, "return document.getElementById('quick-result').textContent;");
            const json items = host.request("operation_status", json::object())["data"]["items"];
            json payload = items.back()["payload"];
            EXPECT_EQ(payload["_queue_end"], (json{{"mode", "user_stop"}})) << c.button;
            payload.erase("_queue_end");
            EXPECT_EQ(payload, c.item) << c.button;
            Harness::script(host, "document.getElementById('quick-result').textContent = ''; return 0;");
        }
    });
    EXPECT_FALSE(failure) << *failure;
}

TEST_F(ControllerPage, TheStockAndMusicControlsReadTheToolAndEditTheMusicQueue) {
    scenario(json::object());
    json commands = json::array();
    for (const char* name : {"get_items", "get_instruments", "get_music_scores"}) commands.push_back({{"Command", name}});
    tool_.reply("capabilities", {{"commands", commands}});
    const auto row = [](const char* name, int count, const char* place) {
        return json{{"DisplayName", name}, {"Category", "Ingredient"}, {"CategoryDisplayName", "재료"},
                    {"Count", count},      {"Location", place},        {"IsLocked", false}};
    };
    tool_.reply("get_items", {{"items", json::array({row("사과", 3, "inventory"), row("철광석", 7, "account_storage")})}});
    tool_.reply("get_instruments", json::array({{{"Name", "류트"}}}));
    tool_.reply("get_music_scores", json::array({{{"DisplayTitle", "봄의 노래"}}}));
    const auto texts = [](const char* list) {
        return "return [...document.querySelectorAll('#" + std::string(list) + " li')].map(l => l.textContent);";
    };
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        Harness::script(host, "document.getElementById('tab-stock').click(); document.getElementById('inventory-refresh').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#inventory-rows li').length === 2;"))
            << Harness::script(host, "return document.getElementById('inventory-note').textContent;");
        EXPECT_EQ(Harness::script(host, texts("inventory-rows")), json::array({"사과 · 3", "철광석 · 7"}));
        EXPECT_EQ(Harness::script(host, "return document.getElementById('inventory-note').textContent;"),
                  std::string(STATUS_INVENTORY_REFRESHED) + " · 전체 2개");
        // The query filters the read rows; the tool is not asked again.
        Harness::script(host, "document.getElementById('inventory-search').value = '철';"
                              "document.getElementById('inventory-query').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#inventory-rows li').length === 1;"));
        EXPECT_EQ(Harness::script(host, texts("inventory-rows")), json::array({"철광석 · 7"}));

        Harness::script(host, "document.getElementById('tab-chat').click(); document.getElementById('music-refresh').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#music-scores .music-add').length === 1;"))
            << Harness::script(host, "return document.getElementById('music-result').textContent;");
        EXPECT_EQ(Harness::script(host, "return document.querySelector('#music-instruments .item-title').textContent;"), "류트");
        Harness::script(host, "document.querySelector('#music-scores .music-add').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#music-queue li[data-id]').length === 1;"))
            << Harness::script(host, "return document.getElementById('music-result').textContent;");
        EXPECT_EQ(Harness::script(host, "return document.querySelector('#music-queue .item-title').textContent;"), "봄의 노래");
        Harness::script(host, "document.getElementById('music-clear').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return !!document.getElementById('dialog-confirm');"));
        Harness::script(host, "document.getElementById('dialog-confirm').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return !!document.querySelector('#music-queue li.empty');"))
            << Harness::script(host, "return document.getElementById('music-result').textContent;");
    });
    EXPECT_FALSE(failure) << *failure;
}

// The chat tab's settings reach the chat sender and the Store: a quick
// message added, the dungeon message armed once its confirmation is
// accepted, the confirmation skipped, and the identity probe's options.
TEST_F(ControllerPage, TheChatTabSavesTheChatAndIdentitySettings) {
    scenario(json::object());
    json chat;
    json identity;
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        Harness::script(host, "document.getElementById('tab-chat').click();"
                              "document.getElementById('chat-quick-label').value = '인사';"
                              "document.getElementById('chat-quick-text').value = '안녕하세요';"
                              "document.getElementById('chat-quick-add').click(); return 0;");
        // Beside the shipped quick messages.
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return [...document.querySelectorAll('#chat-quick .quick-text')].some(t => t.textContent === '안녕하세요');"))
            << Harness::script(host, "return document.getElementById('chat-error').textContent;");
        Harness::script(host, "document.getElementById('chat-dungeon-enabled').checked = true;"
                              "document.getElementById('chat-dungeon-text').value = '잘 부탁드려요';"
                              "document.getElementById('chat-settings-save').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return !!document.getElementById('dialog-confirm');"));
        Harness::script(host, "document.getElementById('dialog-confirm').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.getElementById('chat-progress').textContent === '던전 입장 멘트 사용 중';"))
            << Harness::script(host, "return document.getElementById('chat-error').textContent;");
        Harness::script(host, "const s = document.getElementById('chat-skip'); s.checked = true;"
                              "s.dispatchEvent(new Event('change')); return 0;");
        EXPECT_TRUE(fixtures::eventually([&] {
            chat = host.request("chat_state", json::object())["data"];
            return chat["settings"]["skip_confirmation"] == true;
        })) << chat;

        Harness::script(host, "document.getElementById('identity-automatic').checked = true;"
                              "document.getElementById('identity-message').value = '(끄덕)';"
                              "document.getElementById('identity-save').click(); return 0;");
        EXPECT_TRUE(fixtures::eventually([&] {
            identity = host.request("bootstrap", json::object())["data"]["settings"]["acquisition"]["identity"];
            return identity["message"] == "(끄덕)";
        })) << identity;
    });
    EXPECT_FALSE(failure) << *failure;
    EXPECT_EQ(chat["dungeon_armed"], true) << chat;
    EXPECT_EQ(chat["settings"]["dungeon"]["text"], "잘 부탁드려요");
    ASSERT_TRUE(chat["settings"]["quick_messages"].is_array()) << chat;
    EXPECT_EQ(chat["settings"]["quick_messages"].back()["label"], "인사");
    EXPECT_EQ(chat["settings"]["quick_messages"].back()["text"], "안녕하세요");
    EXPECT_EQ(identity, (json{{"automatic", true}, {"message", "(끄덕)"}}));
}

// The full task reset asks first; confirmed, it ends on the reset's own
// status line.
TEST_F(ControllerPage, TheTaskResetRunsOnceConfirmed) {
    scenario(json::object());
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        Harness::script(host, "document.getElementById('tab-status').click(); document.getElementById('reset-task').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.getElementById('app-dialog').open;"));
        Harness::script(host, "document.getElementById('dialog-confirm').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.getElementById('stop-note').textContent === '작업 완전 초기화 완료';"))
            << Harness::script(host, "return document.getElementById('stop-note').textContent;");
        EXPECT_TRUE(Harness::wait_for_script(host, "return document.getElementById('engine-status').textContent === " +
                                                       js_text(STATUS_TASK_RESET_DONE) + ";"))
            << Harness::script(host, "return document.getElementById('engine-status').textContent;");
    });
    EXPECT_FALSE(failure) << *failure;
}

TEST_F(ControllerPage, AQuickChatMessageIsQueuedSentAndLogged) {
    scenario({{"game", {{"pid", 4242}, {"width", 1920}, {"height", 1080}}},
              {"identity", {{"character_id", "1122334455667788"}, {"name", "루나"}, {"server", "류트"}}}});
    tool_.reply("capabilities", {{"commands", json::array({{{"Command", "write_chat"}}})}});
    tool_.reply("write_chat", {{"message", "ok"}});
    const auto click = [](const std::string& id) {
        return "document.getElementById('" + id + "').click(); return 0;";
    };
    std::string sent_text;
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        Harness::script(host, click("tab-chat"));
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#chat-quick .quick-send').length > 0;"));
        sent_text = Harness::script(host, "return document.querySelector('#chat-quick li .item-detail').textContent;");
        // Each row's label and text stand apart.
        EXPECT_EQ(Harness::script(host, "return [...document.querySelectorAll('#chat-quick li')].every(l => {"
                                        "const a = l.querySelector('.item-title').getBoundingClientRect();"
                                        "const b = l.querySelector('.item-detail').getBoundingClientRect();"
                                        "return b.left - a.right >= 6 || b.top >= a.bottom; });"),
                  true);
        Harness::script(host, "document.querySelector('#chat-quick .quick-send').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return !!document.getElementById('dialog-confirm');"));
        EXPECT_EQ(Harness::script(host, "return document.getElementById('dialog-content').textContent;"), sent_text);
        Harness::script(host, click("dialog-confirm"));
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.querySelectorAll('#operation-items li[data-state=\"complete\"]').length === 1;"))
            << Harness::script(host, "return [document.getElementById('chat-error').textContent, "
                                     "document.getElementById('chat-last').textContent, "
                                     "document.getElementById('operation-items').textContent];");
        EXPECT_EQ(Harness::script(host, "return document.getElementById('chat-last').textContent;"), std::string(MSG_QUEUED));

        Harness::script(host, click("tab-records"));
        Harness::script(host, click("history-refresh"));
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return [...document.querySelectorAll('#history-rows li')].some(l => l.textContent.endsWith(" +
                      js_text("멘트 전송 완료 · " + sent_text) + "));"))
            << Harness::script(host, "return document.getElementById('history-rows').textContent;");
    });
    EXPECT_FALSE(failure) << *failure;
    ASSERT_EQ(tool_.starts("write_chat").size(), 1u);
    EXPECT_EQ(tool_.starts("write_chat")[0]["argument"], sent_text);
}

// The fast identify from the chat screen: the memory read runs in the engine
// child and its outcome reaches the page through the snapshot (here the
// collector is off, so the read is not taken, and the page says why).
TEST_F(ControllerPage, TheFastIdentifyShowsTheReadsOutcome) {
    scenario({{"game", {{"pid", 4242}, {"width", 1920}, {"height", 1080}}},
              {"character", {{"character_id", "7"}, {"name", "<b>루나</b>"}}}});
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        Harness::script(host, "document.getElementById('tab-chat').click(); return 0;");
        Harness::script(host, "document.getElementById('identity-fast').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.getElementById('character-identity').textContent === " +
                      js_text("캐릭터 수집기의 접속 정보가 준비된 뒤 확인해 주세요.") + ";"))
            << Harness::script(host, "return document.getElementById('character-identity').textContent;");
        // The status line is drawn from the snapshot's own section, which a
        // snapshot taken just before the read ended may still show as before.
        EXPECT_TRUE(Harness::wait_for_script(
            host, "return document.getElementById('identity-status').textContent === " +
                      js_text("캐릭터 수집기의 접속 정보가 준비된 뒤 확인해 주세요.") + ";"))
            << Harness::script(host, "return document.getElementById('identity-status').textContent;");
    });
    EXPECT_FALSE(failure) << *failure;
}

}  // namespace

namespace {

// An outside AI client files a proposal through torvek-mcp; the user reviews
// it in the assistant view (its request shown as text), moves the feature
// into the assistant queue, saves its settings in the feature's own form and
// runs the queue to its end.
TEST_F(ControllerPage, AProposalFromTheMcpProgramIsReviewedSavedAndRun) {
    scenario({{"game", {{"pid", 4242}, {"width", 1920}, {"height", 1080}}},
              {"runner", json::array({{{"return", {{"state", "complete"}}}}})}});
    const std::string request = "<img src=x onerror=\"document.body.dataset.hacked=1\"><b>사과</b> 채집";
    {
        const json propose = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                              {"params", {{"name", "propose_tasks"},
                                          {"arguments", {{"request", request}, {"features", {"gather"}}, {"reason", "채집 제안"}}}}}};
        fixtures::write_text(h_.dir / "mcp-input.txt",
                             json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", json::object()}}.dump() +
                                 "\n" + propose.dump() + "\n");
        const auto filed = fixtures::run_to_end({"/bin/sh", "-c", "exec \"$1\" --data-dir \"$2\" < \"$3\" 2>/dev/null", "sh",
                                                 TORVEK_MCP, h_.data.string(), (h_.dir / "mcp-input.txt").string()});
        ASSERT_EQ(filed.status, 0);
        ASSERT_NE(filed.output.find("awaiting_user_review"), std::string::npos) << filed.output;
    }
    const auto click = [](const std::string& selector) {
        return "document.querySelector(" + js_text(selector) + ").click(); return 0;";
    };
    const auto items_view = [](WebHost& host) {
        return Harness::script(host, "return [...document.querySelectorAll('#ondri-items li')].map(l => "
                                     "[l.dataset.state, l.textContent]).concat([document.getElementById('ondri-error')"
                                     ".textContent, document.getElementById('task-error').textContent]);")
            .dump();
    };
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        // Jobs need the coordinates prepared first.
        Harness::script(host, light("aspect", ".querySelector('button').click(); return 0;"));
        ASSERT_TRUE(Harness::wait_for_script(host, "return " + light("aspect", ".dataset.state") + " === 'warning';"));

        Harness::script(host, click("#tab-ondri"));
        ASSERT_TRUE(Harness::wait_for_script(
            host, "const r = document.querySelector('#ondri-proposals .ondri-request');"
                  "return !!r && r.textContent === " + js_text(request) + ";"));
        EXPECT_EQ(Harness::script(host, "return [document.querySelectorAll('#ondri-proposals img, #ondri-proposals b')"
                                        ".length, !!document.body.dataset.hacked, document.querySelector("
                                        "'#ondri-proposals li').dataset.source];"),
                  (json{0, false, "external_mcp"}));
        EXPECT_EQ(Harness::script(host, "return document.querySelectorAll('#ondri-features li').length;"), 26);

        Harness::script(host, click("#ondri-proposals button[data-feature=\"gather\"]"));
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.querySelectorAll('#ondri-items li[data-state=\"pending\"]').length === 1;"))
            << items_view(host);
        Harness::script(host, click("#ondri-items li .item-edit"));
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return !document.getElementById('task-ondri-save').hidden && "
                  "!document.getElementById('panel-tasks').hidden && !!document.getElementById('gather-node');"))
            << items_view(host);
        Harness::script(host, "document.getElementById('gather-node').value = 'apple-tree';"
                              "document.getElementById('gather-goal').value = '4'; return 0;");
        Harness::script(host, click("#task-ondri-save"));
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.querySelectorAll('#ondri-items li[data-configured=\"true\"]').length === 1 && "
                  "!document.getElementById('panel-ondri').hidden;"))
            << items_view(host);

        Harness::script(host, click("#ondri-run"));
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.querySelectorAll('#ondri-items li[data-state=\"complete\"]').length === 1;"))
            << items_view(host);
        EXPECT_TRUE(Harness::wait_for_script(host, "return !document.getElementById('ondri-run').disabled;"));
    });
    EXPECT_FALSE(failure) << *failure;
}

}  // namespace

namespace {

// A chat feature's detail screen offers the saved quick messages (their
// labels shown as text); the one picked is what the saved item will send.
TEST_F(ControllerPage, TheChatDetailScreenSavesAPickedQuickMessage) {
    const json chat = {{"quick_messages", json::array({{{"id", "q1"}, {"label", "<i>인사</i>"}, {"text", "안녕하세요 반가워요"}},
                                                       {{"id", "q2"}, {"label", "작별"}, {"text", "다음에 또 봐요"}}})},
                       {"dungeon", {{"enabled", false}, {"text", ""}}},
                       {"nearby", {{"enabled", false}, {"names", json::array()}, {"text", ""}}},
                       {"skip_confirmation", false}};
    fixtures::write_text(h_.data / "settings" / "state.json",
                         json{{"cli_path", tool_.executable().string()}, {"ui_settings", {{"chat", chat}}}}.dump());
    {
        const json propose = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                              {"params", {{"name", "propose_tasks"},
                                          {"arguments", {{"request", "인사 보내기"}, {"features", {"chat"}}, {"reason", "인사"}}}}}};
        fixtures::write_text(h_.dir / "mcp-input.txt",
                             json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", json::object()}}.dump() +
                                 "\n" + propose.dump() + "\n");
        const auto filed = fixtures::run_to_end({"/bin/sh", "-c", "exec \"$1\" --data-dir \"$2\" < \"$3\" 2>/dev/null", "sh",
                                                 TORVEK_MCP, h_.data.string(), (h_.dir / "mcp-input.txt").string()});
        ASSERT_EQ(filed.status, 0);
    }
    const auto click = [](const std::string& selector) {
        return "document.querySelector(" + js_text(selector) + ").click(); return 0;";
    };
    json saved;
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        Harness::script(host, click("#tab-ondri"));
        ASSERT_TRUE(Harness::wait_for_script(host, "return !!document.querySelector('#ondri-proposals button[data-feature=\"chat\"]');"));
        Harness::script(host, click("#ondri-proposals button[data-feature=\"chat\"]"));
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#ondri-items li .item-edit').length === 1;"));
        Harness::script(host, click("#ondri-items li .item-edit"));
        ASSERT_TRUE(Harness::wait_for_script(host, "return !!document.getElementById('ondri-chat-pick');"))
            << Harness::script(host, "return document.getElementById('ondri-error').textContent;");
        EXPECT_EQ(Harness::script(host, "return [...document.querySelectorAll('#ondri-chat-pick option')].map(o => o.textContent);"),
                  (json{"직접 입력", "<i>인사</i>", "작별"}));
        EXPECT_EQ(Harness::script(host, "return document.querySelectorAll('#ondri-editor-form i').length;"), 0);
        Harness::script(host, "const p = document.getElementById('ondri-chat-pick'); p.selectedIndex = 1;"
                              "p.dispatchEvent(new Event('change')); return 0;");
        EXPECT_EQ(Harness::script(host, "return document.getElementById('ondri-chat-text').value;"), "안녕하세요 반가워요");
        Harness::script(host, click("#ondri-editor-save"));
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#ondri-items li[data-configured=\"true\"]').length === 1;"))
            << Harness::script(host, "return document.getElementById('ondri-error').textContent;");
        saved = host.request("ondri_status", json::object());
    });
    EXPECT_FALSE(failure) << *failure;
    ASSERT_EQ(saved["ok"], true) << saved;
    EXPECT_EQ(saved["data"]["items"][0]["payload"]["text"], "안녕하세요 반가워요");
}

// The user refreshes the HUD quest list, sees a title holding markup as
// text, checks the two Arbeit quests in the combined check list and finds
// them as two quest items of the operating queue.
TEST_F(ControllerPage, CheckedHudQuestsBecomeArbeitItemsOfTheOperatingQueue) {
    scenario({{"game", {{"pid", 4242}, {"width", 1920}, {"height", 1080}}},
              {"identity", {{"character_id", "77"}, {"name", "루나"}}},
              {"supported_quests", json::array({7658096, 7130002})}});
    const std::string markup = "<img src=x onerror=\"document.body.dataset.hacked=1\"><b>수상한 의뢰</b>";
    const auto hud_row = [](const std::string& title, std::initializer_list<const char*> objectives) {
        json rows = json::array();
        for (const char* text : objectives) rows.push_back({{"Description", text}, {"IsCompleted", false}, {"Count", 0}, {"Goal", 1}});
        return json{{"QuestTitle", title}, {"Source", "auto_register_sub"}, {"Objectives", rows}};
    };
    tool_.reply("capabilities", {{"commands", json::array({{{"Command", "get_quests"}}})}});
    tool_.reply("get_quests", json::array({hud_row("케이틴의 달걀 심부름", {"달걀 5개 모으기", "케이틴에게 전달하기"}),
                                           hud_row(markup, {"<i>목표</i>"}),
                                           hud_row("노라의 빨래 심부름", {"빨래 바구니 받기", "양털 2개 가져오기"})}));
    const auto click = [](const std::string& id) { return "document.getElementById('" + id + "').click(); return 0;"; };
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        Harness::script(host, click("tab-quests"));
        Harness::script(host, click("quest-refresh"));
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#quest-hud > li').length === 3;"))
            << Harness::script(host, "return [document.getElementById('quest-error').textContent,"
                                     "document.getElementById('quest-hud-status').textContent,"
                                     "document.getElementById('quest-check-note').textContent,"
                                     "document.getElementById('engine-detail').textContent];");
        EXPECT_EQ(Harness::script(host, "return [...document.querySelectorAll('#quest-hud .quest-title')].map(t => t.textContent);"),
                  (json{"케이틴의 달걀 심부름", markup, "노라의 빨래 심부름"}));
        EXPECT_EQ(Harness::script(host, "return [document.querySelectorAll('#panel-quests img, #panel-quests b, #panel-quests i')"
                                        ".length, !!document.body.dataset.hacked];"),
                  (json{0, false}));

        Harness::script(host, "const v = document.getElementById('quest-view'); v.value = 'hud';"
                              "v.dispatchEvent(new Event('change')); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#quest-check-rows .quest-check').length === 3;"))
            << Harness::script(host, "return document.getElementById('quest-error').textContent;");
        Harness::script(host, "for (const li of document.querySelectorAll('#quest-check-rows > li'))"
                              "  if (li.dataset.questId) li.querySelector('.quest-check').checked = true;"
                              "return 0;");
        Harness::script(host, click("quest-check-add"));
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#quest-queue-items li[data-state]').length === 2;"))
            << Harness::script(host, "return document.getElementById('quest-error').textContent;");
        Harness::script(host, click("tab-queue"));
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#operation-items li[data-state=\"pending\"]').length === 2;"));
        EXPECT_EQ(Harness::script(host, "return [...document.querySelectorAll('#operation-items .item-title')].map(t => t.textContent);"),
                  (json{"케이틴의 달걀 심부름", "노라의 빨래 심부름"}));

        // A quest removed from the quest queue takes its unstarted quest
        // item with it; clearing the queue takes the rest.
        Harness::script(host, click("tab-quests"));
        Harness::script(host, "[...document.querySelectorAll('#quest-queue-items li[data-state]')]"
                              ".find(li => li.querySelector('.item-title').textContent === '케이틴의 달걀 심부름')"
                              ".querySelector('.item-remove').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#quest-queue-items li[data-state]').length === 1;"))
            << Harness::script(host, "return document.getElementById('quest-error').textContent;");
        json items = host.request("operation_status", json::object())["data"]["items"];
        ASSERT_EQ(items.size(), 1u) << items;
        EXPECT_EQ(items[0]["title"], "노라의 빨래 심부름");
        Harness::script(host, click("quest-queue-clear"));
        ASSERT_TRUE(Harness::wait_for_script(host, "return !!document.getElementById('dialog-confirm');"));
        Harness::script(host, click("dialog-confirm"));
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#quest-queue-items li[data-state]').length === 0;"))
            << Harness::script(host, "return document.getElementById('quest-error').textContent;");
        items = host.request("operation_status", json::object())["data"]["items"];
        EXPECT_TRUE(items.empty()) << items;
    });
    EXPECT_FALSE(failure) << *failure;
}

// A user checks a shipped Arbeit quest in the quest tab, adds it, runs the
// operating queue and sees the quest item running with its cursor; the stop
// button pauses it. The engine runs the item through the program's own bridge
// on the live quest session, whose desktop shows the game.
TEST_F(ControllerPage, AShippedArbeitQuestRunsFromTheQuestTabAndTheStopPausesIt) {
    scenario({{"quest", true}, {"identity", {{"character_id", "character-1"}, {"name", "루나"}}}});
    tool_.reply(
        "capabilities",
        {{"commands",
          json::array({{{"Command", "get_quests"}}, {{"Command", "get_items"}}, {{"Command", "stop_action"}}})}});
    json objectives = json::array();
    for (const char* text : {"달걀 5개 모으기", "케이틴에게 전달하기"}) {
        objectives.push_back({{"Description", text}, {"IsCompleted", false}, {"Count", 0}, {"Goal", 1}});
    }
    tool_.reply(
        "get_quests",
        json::array(
            {{{"QuestTitle", "케이틴의 달걀 심부름"}, {"Source", "auto_register_sub"}, {"Objectives", objectives}}}));
    tool_.reply("get_items", {{"items", json::array()}});
    const auto click = [](const std::string& id) { return "document.getElementById('" + id + "').click(); return 0;"; };
    const std::string running = "document.querySelector('#operation-items li[data-state=\"running\"]')";
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        Harness::script(host, click("tab-quests"));
        Harness::script(host, click("quest-refresh"));
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#quest-hud > li').length === 1;"))
            << Harness::script(host, "return document.getElementById('quest-error').textContent;");
        Harness::script(host,
                        "const v = document.getElementById('quest-view'); v.value = 'hud';"
                        "v.dispatchEvent(new Event('change')); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.querySelectorAll('#quest-check-rows .quest-check').length === 1;"))
            << Harness::script(host, "return document.getElementById('quest-error').textContent;");
        Harness::script(host, "document.querySelector('#quest-check-rows .quest-check').checked = true; return 0;");
        Harness::script(host, click("quest-check-add"));
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.querySelectorAll('#quest-queue-items li[data-state]').length === 1;"))
            << Harness::script(host, "return document.getElementById('quest-error').textContent;");

        Harness::script(host, click("tab-queue"));
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.querySelectorAll('#operation-items li[data-state=\"pending\"]').length === 1;"));
        Harness::script(host, click("queue-run"));
        // Running, no node behind it, on the first node, the run waiting on
        // its wait reason, as the engine published it.
        ASSERT_TRUE(Harness::wait_for_script(
            host, "const r = " + running + "; return !!r && r.querySelector('.item-progress').textContent.startsWith('진행 0/');"))
            << Harness::script(host,
                               "return [...document.querySelectorAll('#operation-items li')].map(l => l.dataset.state "
                               "+ ' ' + l.textContent);");
        const json published = host.request("operation_status", json::object());
        const json progress = published["data"]["items"][0]["progress"];
        ASSERT_EQ(progress["node"]["op"], "context.identify") << published;
        const std::string nodes = progress["node_count"].dump();
        EXPECT_EQ(Harness::script(host, "return " + running + ".querySelector('.item-progress').textContent;"),
                  "진행 0/" + nodes + " · 캐릭터·화면 확인 · 효과 확인 대기");
        // Two reads of the desk's clock in one instant leave the run waiting on the next tick first
        // (`observation_clock_tick_unresolved`, an effect wait too), so the planner's wait may show a tick later.
        EXPECT_TRUE(Harness::wait_for_script(host, "return " + running + ".querySelector('.item-detail').textContent === '" +
                                                       std::string(fixtures::SESSION_WAIT) + "';"))
            << Harness::script(host, "return " + running + ".querySelector('.item-detail').textContent;");
        EXPECT_EQ(Harness::script(host, "return " + running + ".querySelector('.item-title').textContent;"),
                  "케이틴의 달걀 심부름");

        Harness::script(host, click("stop-button"));
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.querySelectorAll('#operation-items li[data-state=\"paused\"]').length === 1;"))
            << Harness::script(host,
                               "return [...document.querySelectorAll('#operation-items li')].map(l => l.dataset.state "
                               "+ ' ' + l.textContent);");
        // The stop lands either while the bridge waits between steps or while a step is being read; the
        // item shows the user's stop in both, in the words of the place it landed.
        const std::string stopped_detail =
            Harness::script(host,
                            "return document.querySelector('#operation-items li[data-state=\"paused\"] "
                            ".item-detail').textContent;");
        EXPECT_TRUE(stopped_detail == mini_torvek::MSG_ARBEIT_CANCELLED_WAITING ||
                    stopped_detail == mini_torvek::MSG_ARBEIT_CANCELLED)
            << stopped_detail;
        // Where it stood; the run's status is no longer shown once it stopped.
        EXPECT_EQ(Harness::script(host,
                                  "return document.querySelector('#operation-items li[data-state=\"paused\"] "
                                  ".item-progress').textContent;"),
                  "진행 0/" + nodes + " · 캐릭터·화면 확인");
    });
    EXPECT_FALSE(failure) << *failure;
}

// Quest items the engine publishes from the saved queues, each row as the
// user reads it: how many of the run's nodes are behind it and the objective
// or step it stands on, the item's state, and the reason it stopped in its
// detail; never the record itself.
TEST_F(ControllerPage, QuestItemsShowWhereTheirRunStandsAndWhyTheyStopped) {
    scenario(json::object());
    const std::string stopped = "퀘스트 중단: input_owner_cancelled · 입력 기록 보존. 다른 작업으로 넘어가지 않습니다.";
    const auto node = [](const char* op, json step, json index, json objective) {
        return json{{"id", "q7658096/node"}, {"op", op}, {"step_id", step}, {"objective_index", index}, {"objective", objective}};
    };
    const auto progress = [](json cursor, json count, const char* status, json at) {
        json p = {{"cursor", cursor}, {"node_count", count}, {"status", status}, {"reason", "map_transition_or_data_not_ready"},
                  {"journal", "/data/quests/x/arbeit-0.json"}};
        if (!at.is_null()) p["node"] = at;
        return p;
    };
    struct Row {
        const char* id;
        const char* stored_state;
        std::string detail;
        json progress;
        const char* shown_state;
        std::string shown_detail;
        std::string shown_progress;
    };
    const Row rows[] = {
        // Left running by an earlier process: paused, the run's status gone.
        {"a0000000000000000000000000000001", "running", "map_transition_or_data_not_ready",
         progress(5, 10, "waiting", node("inventory.hold", 1, 0, "달걀 5개 보유")), "중단",
         "이전 실행 중단 · 같은 작업의 기록으로 재개", "진행 5/10 · 목표: 달걀 5개 보유"},
        {"a0000000000000000000000000000002", "attention", stopped,
         progress(2, 10, "waiting", node("move.target", nullptr, nullptr, nullptr)), "확인 필요", stopped,
         "진행 2/10 · 의뢰인에게 이동"},
        {"a0000000000000000000000000000003", "complete", "실행 함수의 완료 결과 확인", progress(10, 10, "complete", nullptr),
         "완료", "실행 함수의 완료 결과 확인", "진행 10/10"},
        // A start refused before any run: no cursor, nothing to show.
        {"a0000000000000000000000000000004", "attention", "퀘스트 중단: preflight_incomplete · 입력 기록 보존. 다른 작업으로 넘어가지 않습니다.",
         progress(nullptr, nullptr, "blocked", nullptr), "확인 필요",
         "퀘스트 중단: preflight_incomplete · 입력 기록 보존. 다른 작업으로 넘어가지 않습니다.", ""},
        // A record written before the node was kept in it.
        {"a0000000000000000000000000000005", "paused", "사용자가 퀘스트 실행을 중지했습니다.", progress(3, 10, "paused", nullptr),
         "중단", "사용자가 퀘스트 실행을 중지했습니다.", "진행 3/10"},
    };
    json items = json::array();
    for (const Row& row : rows) {
        const json payload = {{"kind", "arbeit"},
                              {"mission", {{"quest_id", 7658096}, {"quest_title", "케이틴의 달걀 심부름"}}},
                              {"quest_queue_id", nullptr},
                              {"bag_policy", nullptr}};
        items.push_back({{"id", row.id},
                         {"title", "케이틴의 달걀 심부름"},
                         {"payload", payload},
                         {"fingerprint", payload.dump()},
                         {"state", row.stored_state},
                         {"detail", row.detail},
                         {"progress", row.progress}});
    }
    json assistant = items[1];
    assistant["feature"] = "arbeit";
    fixtures::write_text(h_.data / "settings" / "state.json",
                         json{{"cli_path", tool_.executable().string()},
                              {"operation_queue_v2", {{"items", items}, {"running_id", nullptr}}},
                              {"ondri_queue_v1", {{"items", json::array({assistant})}, {"running_id", nullptr}}},
                              {"quest_queue",
                               {{"schema", 1},
                                {"items", json::array({{{"id", "0123456789abcdef0123456789abcdef"},
                                                        {"mission", items[0]["payload"]["mission"]},
                                                        {"status", "pending"},
                                                        {"detail", ""}}})},
                                {"running_id", nullptr}}}}
                             .dump());
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.querySelectorAll('#operation-items li[data-id]').length === 5;"));
        for (const Row& row : rows) {
            const std::string li = std::string("document.querySelector('#operation-items li[data-id=\"") + row.id + "\"]')";
            EXPECT_EQ(Harness::script(host, "const l = " + li +
                                                "; const p = l.querySelector('.item-progress');"
                                                "return [l.querySelector('.item-state').textContent,"
                                                " l.querySelector('.item-detail').textContent, p.textContent, p.hidden];"),
                      (json{row.shown_state, row.shown_detail, row.shown_progress, row.shown_progress.empty()}))
                << row.id;
        }
        EXPECT_FALSE(Harness::script(host, "return document.getElementById('operation-items').textContent.includes('{');")
                         .get<bool>());
        // The quest tab's mission runs as a quest item: no confirmation by
        // hand is offered for it (only the queue's own runner takes one).
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#quest-queue-items li[data-id]').length === 1;"));
        EXPECT_EQ(Harness::script(host, "return document.querySelector('#quest-queue-items li[data-id] .item-confirm').hidden;"), true);
        // The assistant's queue shows its quest item the same way.
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#ondri-items li[data-id]').length === 1;"));
        EXPECT_EQ(Harness::script(host, "return document.querySelector('#ondri-items li[data-id] .item-run').textContent;"),
                  rows[1].shown_progress);
    });
    EXPECT_FALSE(failure) << *failure;
}

}  // namespace

namespace {

// The movement view: the static destinations are listed by kind, and a map
// read that cannot read the game ends in the page with its reason while no
// map is shown.
TEST_F(ControllerPage, TheMovementViewListsDestinationsAndShowsAFailedMapRead) {
    scenario({{"game", {{"pid", 4242}, {"width", 1920}, {"height", 1080}}}});
    const auto click = [](const std::string& id) { return "document.getElementById('" + id + "').click(); return 0;"; };
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        Harness::script(host, click("tab-map"));
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#map-catalog-rows > li[data-id]').length > 0;"));
        Harness::script(host, "const k = document.getElementById('map-catalog-kind'); k.value = 'npc'; return 0;");
        Harness::script(host, click("map-catalog-query"));
        ASSERT_TRUE(Harness::wait_for_script(
            host, "const rows = [...document.querySelectorAll('#map-catalog-rows > li[data-id]')];"
                  "return rows.length > 0 && rows.every(r => r.dataset.id.startsWith('npc:'));"));

        Harness::script(host, click("map-refresh"));
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.getElementById('map-message').textContent === " + js_text(STATUS_MAP_READ_FAILED) +
                      " && !document.getElementById('map-error').hidden;"))
            << Harness::script(host, "return [document.getElementById('map-message').textContent,"
                                     "document.getElementById('map-error').textContent];");
        EXPECT_EQ(Harness::script(host, "return document.querySelectorAll('#map-markers > li[data-key]').length;"), 0);
        EXPECT_FALSE(Harness::script(host, "return document.getElementById('map-refresh').disabled;").get<bool>());
    });
    EXPECT_FALSE(failure) << *failure;
}

// A destination picked on the bundle's map, as a marker from the list and as
// a point on the image, goes into the operating queue as the engine's own
// checked payload; nothing moves.
TEST_F(ControllerPage, DestinationsPickedOnTheBundleMapAreQueued) {
    scenario({{"game", {{"pid", 4242}, {"width", 1920}, {"height", 1080}}}});
    const std::string panel = "document.querySelector('#map-atlas-host ";
    json status;
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        Harness::script(host, "document.getElementById('tab-map').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return TorvekUI.state.mapPanel.imageReady();"));
        EXPECT_EQ(Harness::script(host, "return TorvekUI.state.main;"), "movement");
        Harness::script(host, "const m = " + panel + "[data-markers]'); m.value = 'npc-deian';"
                              "m.dispatchEvent(new Event('change')); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return " + panel + "[data-title]').textContent.includes('데이안');"));
        // The panel's status line is also written by its state reads, so
        // each pick is waited for in the queue itself.
        const auto queued = [](int count) {
            return "const a = await NativeAPI.request('operation_status', {}); return a.ok && a.data.items.length === " +
                   std::to_string(count) + ";";
        };
        Harness::script(host, panel + "[data-enqueue]').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, queued(1))) << Harness::script(host, "return " + panel + ".mm-status').textContent;");
        // The middle of the region's image.
        Harness::script(host, "const c = " + panel + "canvas'); const b = c.getBoundingClientRect();"
                              "c.dispatchEvent(new MouseEvent('click', {clientX: b.left + b.width / 2,"
                              " clientY: b.top + b.height / 2, bubbles: true})); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return TorvekUI.state.mapPanel.getSelection().method === 'coordinate';"));
        Harness::script(host, panel + "[data-enqueue]').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, queued(2))) << Harness::script(host, "return " + panel + ".mm-status').textContent;");
        status = host.request("operation_status", json::object());
    });
    EXPECT_FALSE(failure) << *failure;
    const json items = status["data"]["items"];
    ASSERT_EQ(items.size(), 2u) << status;
    EXPECT_EQ(items[0]["title"], "티르 코네일 · 데이안으로 이동");
    EXPECT_EQ(items[0]["payload"]["method"], "spot");
    EXPECT_EQ(items[0]["payload"]["destination"]["marker_key"], "npc-deian");
    EXPECT_EQ(items[1]["title"], "티르 코네일 · 선택 위치로 이동");
    EXPECT_EQ(items[1]["payload"]["method"], "coordinate");
    const json uv = items[1]["payload"]["destination"]["uv"];
    EXPECT_NEAR(uv[0].get<double>(), 0.5, 0.01);
    EXPECT_NEAR(uv[1].get<double>(), 0.5, 0.01);
    for (const auto& item : items) EXPECT_EQ(item["state"], "pending");
}

// A destination picked on the bundle's map and queued runs from the queue as
// the map module's move: the dispatch hands it to the map module, whose move
// reads the game's UI settings as every job does and then meets this
// desktop's game, which has no memory to read: the item ends with the move's
// own reason. Its pid is one no process can have (above the largest the
// kernel hands out), so the read never meets a process that happens to run
// beside the test under that number.
TEST_F(ControllerPage, AQueuedBundleDestinationRunsAsTheMapModulesMove) {
    scenario({{"game", {{"pid", 4'194'305}, {"width", 1920}, {"height", 1080}}}});
    const std::string panel = "document.querySelector('#map-atlas-host ";
    json status;
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        ASSERT_TRUE(prepare_coordinates(host));
        Harness::script(host, "document.getElementById('tab-map').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return TorvekUI.state.mapPanel.imageReady();"));
        Harness::script(host, "const m = " + panel + "[data-markers]'); m.value = 'npc-deian';"
                              "m.dispatchEvent(new Event('change')); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return " + panel + "[data-title]').textContent.includes('데이안');"));
        Harness::script(host, panel + "[data-enqueue]').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(
            host, "const a = await NativeAPI.request('operation_status', {}); return a.ok && a.data.items.length === 1;"));
        Harness::script(host, "document.getElementById('tab-queue').click();"
                              "document.getElementById('queue-run').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(
            host, "const a = await NativeAPI.request('operation_status', {});"
                  "return a.ok && a.data.items.length === 1 && !['pending', 'running'].includes(a.data.items[0].state)"
                  " && !a.data.running;"))
            << host.request("operation_status", json::object()).dump();
        status = host.request("operation_status", json::object());
    });
    EXPECT_FALSE(failure) << *failure;
    const json item = status["data"]["items"][0];
    // The move's own map read of the game stops it: this desktop's game has
    // no memory to read.
    EXPECT_EQ(item["state"], "attention") << item;
    EXPECT_EQ(item["detail"], "게임 읽기 권한이 없습니다. 관리자 읽기로 다시 불러와 주세요.") << item;
}

}  // namespace

namespace {

// The settings import wizard: an older state.json chosen as a file is sent in
// chunks, previewed with its excluded paths, applied after a confirmation,
// and the backup it names holds the state file as it was.
TEST_F(ControllerPage, TheImportWizardPreviewsAppliesAndNamesTheBackup) {
    scenario({{"game", {{"pid", 4242}, {"width", 1920}, {"height", 1080}}}});
    const fs::path state = h_.data / "settings" / "state.json";
    const auto read = [](const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string before;
    const std::string older = read(fs::path(TORVEK_SOURCE_DIR) / "tests" / "fixtures" / "settings_import" / "older-state.json");
    const auto click = [](const std::string& id) { return "document.getElementById('" + id + "').click(); return 0;"; };
    std::string backup;
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        Harness::script(host, click("tab-settings"));
        Harness::script(host, "const dt = new DataTransfer();"
                              "dt.items.add(new File([" + js_text(older) + "], 'state.json', {type: 'application/json'}));"
                              "const input = document.getElementById('import-file'); input.files = dt.files;"
                              "input.dispatchEvent(new Event('change')); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return !document.getElementById('import-preview').hidden;"))
            << Harness::script(host, "return document.getElementById('import-error').textContent;");
        EXPECT_EQ(Harness::script(host, "return [...document.querySelectorAll('#import-excluded li')].map(l => l.textContent);"),
                  (json{"cli_path", "run", "operation_queue", "ui_settings.appearance.window_x", "ui_settings.coordinates",
                        "ui_settings.tabs.life_automation (멀티가공)", "life_queue.items[1].multi_processing"}));
        EXPECT_EQ(Harness::script(host, "return document.getElementById('import-source').textContent;"),
                  "미니 21~26 공통 state.json · state.json");
        // The engine has written its own members since it started.
        before = read(state);
        Harness::script(host, click("import-apply"));
        ASSERT_TRUE(Harness::wait_for_script(host, "return !!document.getElementById('dialog-confirm');"));
        Harness::script(host, click("dialog-confirm"));
        const std::string prefix = "가져오기 완료 · 백업: ";
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.getElementById('import-result').textContent.startsWith(" + js_text(prefix) + ");"))
            << Harness::script(host, "return document.getElementById('import-error').textContent;");
        backup = Harness::script(host, "return document.getElementById('import-result').textContent;")
                     .get<std::string>()
                     .substr(prefix.size());
    });
    EXPECT_FALSE(failure) << *failure;
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(fs::path(backup).parent_path(), h_.data / "settings" / "settings-import-backups");
    EXPECT_EQ(read(backup), before);
    EXPECT_EQ(json::parse(read(state))["ui_settings"]["appearance"]["theme"], "mint");
}

}  // namespace

namespace {

// The page's visible text of one element: its own text and the labels of
// its selects' options, which innerText leaves out.
std::string visible_text_of(const std::string& selector) {
    return "const root = document.querySelector('" + selector + "');"
           "return [root.innerText].concat([...root.querySelectorAll('select')].flatMap(s => [...s.options].map(o => o.text)))"
           ".join('\\n');";
}

// A refusal of the task form shows right below the button that caused it and
// within the window, though the form is longer than the window; a refusal of
// one queue item's editor shows on that item's row; the next action of the
// user clears both.
TEST_F(ControllerPage, ARefusalShowsInViewBesideTheFormThatCausedIt) {
    scenario({{"game", {{"pid", 4242}, {"width", 1920}, {"height", 1080}}}});
    // Where a line lies in the window, and how far below the button it starts.
    const auto placement = [](const std::string& line, const std::string& button) {
        return "const l = document.querySelector('" + line + "').getBoundingClientRect();"
               "const b = document.querySelector('" + button + "').getBoundingClientRect();"
               "return {top: l.top, bottom: l.bottom, below: l.top - b.bottom, height: window.innerHeight};";
    };
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        // At the largest page size the dungeon form (the first kind) is
        // longer than the window.
        Harness::script(host, "const s = document.getElementById('ui-scale'); s.value = '150';"
                              "s.dispatchEvent(new Event('change')); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.getElementById('ui-scale').value === '150';"));
        Harness::script(host, "document.getElementById('tab-tasks').click(); return 0;");
        // The user scrolls down until the form's button shows at the window's
        // foot, with no room for a line below it, picks an end count outside
        // its range and adds the task.
        Harness::script(host, "document.getElementById('task-add').scrollIntoView({block: 'end'}); return 0;");
        ASSERT_LT(Harness::script(host, "return window.innerHeight -"
                                        " document.getElementById('task-add').getBoundingClientRect().bottom;")
                      .get<double>(),
                  20.0);
        Harness::script(host, "document.getElementById('task-end-mode').value = 'count';"
                              "document.getElementById('task-end-value').value = '0';"
                              "document.getElementById('task-add').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.getElementById('task-error').textContent === " + js_text(MSG_END_VALUE) + ";"));
        json at = Harness::script(host, placement("#task-error", "#task-add"));
        EXPECT_GE(at["top"].get<double>(), 0.0) << at;
        EXPECT_LE(at["bottom"].get<double>(), at["height"].get<double>() + 1.0) << at;
        EXPECT_GE(at["below"].get<double>(), 0.0) << at;
        EXPECT_LT(at["below"].get<double>(), 40.0) << at;
        EXPECT_TRUE(Harness::script(host, placement("#task-add", "#task-add"))["top"].get<double>() >= 0.0)
            << "the button stays in view";

        // Any next action clears it.
        Harness::script(host, "document.getElementById('task-end-mode').value = 'user_stop';"
                              "document.getElementById('task-add').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return document.querySelectorAll('#operation-items li[data-state=\"pending\"]').length === 1;"))
            << Harness::script(host, "return document.getElementById('task-error').textContent;");
        EXPECT_EQ(Harness::script(host, "const e = document.getElementById('task-error'); return [e.hidden, e.textContent];"),
                  (json{true, ""}));

        // The item's own end editor refuses the same count: on its row.
        Harness::script(host, "const row = document.querySelector('#operation-items li[data-state]');"
                              "row.querySelector('.end-mode').value = 'count'; row.querySelector('.end-value').value = '0';"
                              "row.querySelector('.end-apply').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(
            host, "const e = document.querySelector('#operation-items li[data-state] .item-error');"
                  "return !!e && !e.hidden && e.textContent === " + js_text(MSG_END_VALUE) + ";"))
            << Harness::script(host, "return document.getElementById('queue-error').textContent;");
        EXPECT_EQ(Harness::script(host, "return document.getElementById('queue-error').hidden;"), true);
        at = Harness::script(host, placement("#operation-items li[data-state] .item-error", "#operation-items .end-apply"));
        EXPECT_GE(at["top"].get<double>(), 0.0) << at;
        EXPECT_LE(at["bottom"].get<double>(), at["height"].get<double>() + 1.0) << at;
        // It stays while the page refreshes, and goes with the next action.
        ASSERT_TRUE(Harness::wait_for_script(host, "return !document.querySelector('#operation-items .item-error').hidden;"));
        Harness::script(host, "document.getElementById('tab-status').click(); return 0;");
        EXPECT_TRUE(Harness::wait_for_script(
            host, "return [...document.querySelectorAll('#operation-items .item-error')].every(e => e.hidden);"));
    });
    EXPECT_FALSE(failure) << *failure;
}

// The task form names every choice in Korean: no dungeon kind, node or
// recipe key shows, whichever kind is chosen; nor does the assistant's
// feature list; the settings tab's file choices are buttons of the page, not
// the browser's own English control; the execution log shows local times.
TEST_F(ControllerPage, ThePageShowsNoInternalIdsNorRawTimes) {
    scenario({{"game", {{"pid", 4242}, {"width", 1920}, {"height", 1080}}}});
    {
        Store store(h_.data);
        store.log("지난 기록", nlohmann::ordered_json{{"event", "job_returned"}});
    }
    // An internal key: a word of lower-case Latin letters, digits, '_' or '-'.
    const auto keys_in = [](const std::string& text) {
        return "return (" + js_text(text) + ".match(/\\b[a-z][a-z0-9_-]{2,}\\b/g) || []);";
    };
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        Harness::script(host, "document.getElementById('tab-tasks').click(); return 0;");
        const json kinds = Harness::script(host, "return [...document.getElementById('task-kind').options].map(o => o.value);");
        ASSERT_GE(kinds.size(), 7u);
        for (const json& kind : kinds) {
            Harness::script(host, "const k = document.getElementById('task-kind'); k.value = " + kind.dump() + ";"
                                  "k.dispatchEvent(new Event('change')); return 0;");
            // The dungeon form offers every kind of the catalog: each in turn.
            const json modules = Harness::script(
                host, "const m = document.getElementById('dungeon-module'); return m ? [...m.options].map(o => o.value) : [''];");
            for (const json& module : modules) {
                Harness::script(host, "const m = document.getElementById('dungeon-module');"
                                      "if (m) { m.value = " + module.dump() + "; m.dispatchEvent(new Event('change')); } return 0;");
                const std::string text = Harness::script(host, visible_text_of("#panel-tasks"));
                EXPECT_EQ(Harness::script(host, keys_in(text)), json::array()) << kind << " " << module << ":\n" << text;
            }
        }
        const json names = Harness::script(host, "const k = document.getElementById('task-kind'); k.value = 'dungeon';"
                                                 "k.dispatchEvent(new Event('change'));"
                                                 "return [...document.getElementById('dungeon-module').options].map(o => o.text);");
        EXPECT_EQ(names, (json{"어비스", "심층", "일반던전", "사냥터", "뱅가드"}));

        // No file control of the browser shows; each file choice is a button
        // of the page with the chosen file's name beside it.
        Harness::script(host, "document.getElementById('tab-settings').click(); return 0;");
        EXPECT_EQ(Harness::script(host, "return [...document.querySelectorAll('input[type=file]')].map(i => {"
                                        "const r = i.getBoundingClientRect(); return r.width > 2 || r.height > 2"
                                        " || getComputedStyle(i).opacity !== '0'; });"),
                  (json{false, false}));
        EXPECT_EQ(Harness::script(host, "return [...document.querySelectorAll('.file-button')].map(b => b.textContent);"),
                  (json{"실행 규칙 파일 선택", "이전 미니의 state.json 선택"}));

        Harness::script(host, "document.getElementById('tab-ondri').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(host, "return document.querySelectorAll('#ondri-features li').length > 20;"));
        const std::string features = Harness::script(host, visible_text_of("#ondri-features"));
        EXPECT_EQ(Harness::script(host, keys_in(features)), json::array()) << features;

        Harness::script(host, "document.getElementById('tab-records').click();"
                              "document.getElementById('history-refresh').click(); return 0;");
        ASSERT_TRUE(Harness::wait_for_script(
            host, "return [...document.querySelectorAll('#history-rows li')].some(l => l.textContent.endsWith('지난 기록'));"));
        const json rows = Harness::script(host, "return [...document.querySelectorAll('#history-rows li')].map(l => l.textContent);");
        for (const json& row : rows) {
            EXPECT_EQ(Harness::script(host, "return /^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} /.test(" + row.dump() +
                                                ") && !/\\dT\\d/.test(" + row.dump() + ");"),
                      true)
                << row;
        }
    });
    EXPECT_FALSE(failure) << *failure;
}

// Every word of the captions (fields, lights, buttons, the dialog) that lie
// under `selector` and show, each on one line: the words whose characters
// do not share one top.
std::string broken_words(const std::string& selector) {
    return "const out = [];"
           "for (const e of document.querySelectorAll('" + selector + "')) {"
           "  if (!e.getClientRects().length) continue;"
           "  const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);"
           "  for (let n = walker.nextNode(); n; n = walker.nextNode()) {"
           "    const re = /\\S+/g; let m;"
           "    while ((m = re.exec(n.data))) {"
           "      const r = document.createRange(); r.setStart(n, m.index); r.setEnd(n, m.index + m[0].length);"
           "      const tops = new Set([...r.getClientRects()].filter(x => x.width > 0).map(x => Math.round(x.top)));"
           "      if (tops.size > 1) out.push(m[0]);"
           "    }"
           "  }"
           "}"
           "return out;";
}

// At the window's own size and 100 %, the tabs fit on one row; at 100 % and
// at the largest page size no caption breaks inside a word, whichever tab
// shows, nor does the text of a confirmation.
TEST_F(ControllerPage, TheTabsFitOneRowAndCaptionsKeepTheirWords) {
    scenario({{"game", {{"pid", 4242}, {"width", 1920}, {"height", 1080}}}});
    const std::string captions = ".field > label, .task-form label > span, .light-name, button, .dialog-content";
    const auto failure = h_.run([&](WebHost& host) {
        const CloseWhenDone done{host};
        EXPECT_EQ(Harness::script(host, "return [window.innerWidth, window.devicePixelRatio];"), (json{1400, 1}));
        EXPECT_EQ(Harness::script(host, "return new Set([...document.querySelectorAll('#work-tabs .tab')]"
                                        ".map(t => t.getBoundingClientRect().top)).size;"),
                  1);
        const json tabs = Harness::script(host, "return [...document.querySelectorAll('#work-tabs .tab')].map(t => t.id);");
        for (const int percent : {100, 150}) {
            Harness::script(host, "const s = document.getElementById('ui-scale'); s.value = '" + std::to_string(percent) +
                                      "'; s.dispatchEvent(new Event('change')); return 0;");
            ASSERT_TRUE(Harness::wait_for_script(host, "return document.getElementById('ui-scale').value === '" +
                                                           std::to_string(percent) + "';"));
            for (const json& tab : tabs) {
                Harness::script(host, "document.getElementById(" + tab.dump() + ").click(); return 0;");
                EXPECT_EQ(Harness::script(host, broken_words(captions)), json::array()) << tab << " at " << percent;
            }
            Harness::script(host, "document.getElementById('tab-status').click();"
                                  "document.getElementById('reset-progress').click(); return 0;");
            ASSERT_TRUE(Harness::wait_for_script(host, "return document.getElementById('app-dialog').open;"));
            EXPECT_EQ(Harness::script(host, broken_words(captions)), json::array()) << "the dialog at " << percent;
            Harness::script(host, "document.getElementById('dialog-cancel').click(); return 0;");
        }
    });
    EXPECT_FALSE(failure) << *failure;
}

}  // namespace
