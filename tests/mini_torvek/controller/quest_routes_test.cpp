// The HUD mission runner on the shipped 1080p pool: the game on a virtual
// desktop, the game tool as a scripted child, the shipped quest catalog, and
// OCR answering from the texts drawn on each frame. Every press the runner
// sends is read back from the desktop; every receipt from the Store.
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/game_prefs.hpp"
#include "fixtures/hud_field.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/quest_bindings.hpp"
#include "mini_torvek/controller/quest_catalog.hpp"
#include "mini_torvek/controller/quest_current.hpp"
#include "mini_torvek/controller/quest_queue.hpp"
#include "mini_torvek/controller/quest_routes.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/window/popup_desk.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

constexpr int SPACE = 32;
constexpr int PAGE_DOWN = 34;

// The shipped catalog's "숲의 소문": its last step is a hunt the game's
// auto-progress does by itself.
constexpr int FOREST_QUEST = 7100002;
const char* const FOREST_TITLE = "숲의 소문";
const char* const WOLVES = "%monster,Wolf% 5마리 처치";

json wolves(int count) {
    const bool done = count >= 5;
    return {{"Description", QuestCatalog::shared().resolve_text(WOLVES)}, {"IsCompleted", done}, {"Count", count}, {"Goal", 5}};
}

json forest_row(int count, const char* source = "main") {
    return {{"QuestTitle", FOREST_TITLE}, {"Source", source}, {"Objectives", json::array({wolves(count)})}};
}

json other_row() {
    return {{"QuestTitle", "거미 둥지"},
            {"Source", "main"},
            {"Objectives",
             json::array({{{"Description", QuestCatalog::shared().resolve_text("%monster,Spider% 6마리 처치")},
                           {"IsCompleted", false},
                           {"Count", 0},
                           {"Goal", 6}}})}};
}

// The game standing idle at the compass of the selected quest.
json compass() {
    return {{"IsAutoPlaying", false},      {"IsAutoTraveling", false}, {"IsDialoguePlaying", false},
            {"IsDead", false},             {"IsWaitingForSelection", false}, {"IsDialogueNextAvailable", false},
            {"CanStartAutoPlay", true},    {"AutoPlayTarget", "quest"}, {"Mode", {{"MainButtonState", "Compass"}}}};
}

json dialogue(bool next = true) {
    json a = compass();
    a["IsDialoguePlaying"] = true;
    a["IsDialogueNextAvailable"] = next;
    a["Mode"]["MainButtonState"] = "Dialogue";
    return a;
}

json mission(const char* character = "1001") {
    return {{"character_id", character},
            {"quest_id", FOREST_QUEST},
            {"quest_title", FOREST_TITLE},
            {"title", FOREST_TITLE},
            {"signature", quest_row_signature(forest_row(0))},
            {"step_index", 2},
            {"source", "main"}};
}

json patched(json value, const json& patch) {
    value.merge_patch(patch);
    return value;
}

json signed_in(const char* id) { return {{"status", "verified"}, {"identity", {{"character_id", id}, {"name", "루나"}}}}; }

std::array<double, 4> quest_roi(const std::string& role) {
    const PreparedRecord* record = find_prepared_role(fixtures::pool_1080p().bundle("quest", json::object()), role);
    return record->metadata().at("normalized_roi").get<std::array<double, 4>>();
}

struct QuestDesk {
    QuestDesk() {
        prefs.folder = prefs_dir.path();
        prefs.write_base("CustomKeys:\r\n");
        prefs.write_journal("+1:CustomKeys:\r\n");
        tool.live("status", {{"pipe", "connected"}});
        tool.live("capabilities", {{"commands", json::array({{{"Command", "get_quests"}}, {{"Command", "get_activity"}}})}});
        tool.live("get_activity", compass());
        set_rows(json::array({forest_row(1)}));
        // Seeds the queue with one pending mission.
        queue.add(json::array({mission()}));
        item = queue.unfinished()[0];
        // The user last touched the game long ago.
        desk.g.clock.advance(std::chrono::seconds(5));
    }

    void set_rows(const json& rows) { tool.live("get_quests", rows); }

    // The field with its HUD and the tracker's first title line.
    void show_tracker(const char* first_title = FOREST_TITLE) {
        fixtures::FrameBuilder b = fixtures::hud_field_frame(desk.runtime->prepared_hud_regions(), 1920, 1080);
        fixtures::caption_in(b, first_title, quest_roi("quest.first_title"));
        desk.show(b);
    }
    // A window over the field (no HUD) with one text line.
    void show_window(const std::string& text) {
        fixtures::FrameBuilder b(1920, 1080, {30, 30, 36});
        const std::array<double, 4> middle{0.1, 0.4, 0.9, 0.5};
        fixtures::caption_in(b, text, middle);
        desk.show(b);
    }

    std::optional<std::string> pass() {
        return port.pass(item, [this](std::string_view status, const std::string& text) {
            reports.push_back({std::string(status), text});
        });
    }
    json receipt() { return desk.store.snapshot().value(QUEST_PENDING_KEY, json()); }
    std::vector<std::string> keys() {
        std::vector<std::string> out;
        // A click is named by where it landed among the popup controls; here
        // only that it was a click matters.
        for (const SentPress& press : desk.presses()) {
            const bool key = !press.what.empty() && (press.what == "ESC" || std::isdigit(static_cast<unsigned char>(press.what[0])));
            out.push_back(key ? press.what : "click");
        }
        return out;
    }
    std::string last_text() const { return reports.empty() ? std::string() : reports.back().second; }

    fixtures::TempDir dir;
    fixtures::TempDir prefs_dir;
    fixtures::GamePrefsFiles prefs;
    fixtures::FakeCli tool{dir / "tool"};
    base::VirtualClock tool_clock;
    Connector connector{tool.executable(), ConnectorOptions{&tool_clock}};
    PopupDesk desk{fixtures::shipped_pool(fixtures::CLIENT_1080P), 0.5, &connector};
    QuestQueue queue{desk.store};
    json identity = signed_in("1001");
    bool confirmed = false;
    std::vector<json> published;
    QuestMissionPort port{desk.service, [this] { return identity; },
                          [this](const std::string&) { return std::exchange(confirmed, false); },
                          [this](const json& rows, const std::string&) { published.push_back(rows); },
                          [this] { return default_bindings_available(prefs.folder); }};
    json item;
    std::vector<std::pair<std::string, std::string>> reports;
};

TEST(QuestMissionPort, TheStartReceiptIsWrittenBeforeTheCompassKey) {
    QuestDesk d;
    d.set_rows(json::array({other_row(), forest_row(1)}));
    d.show_tracker("거미 둥지");
    // The receipt as the Store holds it when SPACE goes down.
    json receipt_at_space;
    d.desk.g.desktop->listen_inputs([&](const platform::RecordedInput& input) {
        if (input.kind == platform::RecordedInput::Kind::key && input.vk == SPACE &&
            !(input.flags & platform::KEYEVENTF_KEYUP)) {
            receipt_at_space = d.receipt();
        }
    });
    EXPECT_EQ(d.pass(), std::nullopt);
    // The first row clicked, one Ctrl+Page Down to the mission's row, SPACE.
    const std::vector<SentPress> presses = d.desk.presses();
    ASSERT_EQ(d.keys(), (std::vector<std::string>{"click", "17", std::to_string(PAGE_DOWN), std::to_string(SPACE)}));
    ASSERT_TRUE(receipt_at_space.is_object());
    EXPECT_EQ(receipt_at_space["action"], "start");
    EXPECT_EQ(receipt_at_space["queue_id"], d.item["id"]);
    EXPECT_EQ(receipt_at_space["character_id"], "1001");
    EXPECT_EQ(receipt_at_space["step_index"], 2);
    EXPECT_EQ(receipt_at_space["step_signature"], quest_row_signature(forest_row(1)));
    EXPECT_EQ(receipt_at_space["quest_title"], FOREST_TITLE);
    EXPECT_EQ(receipt_at_space["objectives_before"], json::array({{{"count", 1}, {"complete", false}}}));
    EXPECT_EQ(d.reports.back(), (std::pair<std::string, std::string>{"running", std::string(FOREST_TITLE) + std::string(MSG_QUEST_STARTED)}));
    EXPECT_FALSE(d.published.empty()) << "every list read goes to the current quests";

    // The game has not moved: the receipt holds every further press.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.pass(), std::nullopt);
    EXPECT_EQ(d.desk.presses().size(), presses.size());
    EXPECT_EQ(d.last_text(), std::string(FOREST_TITLE) + std::string(MSG_QUEST_RECEIPT_WAIT));
}

TEST(QuestMissionPort, PartialProgressIsAcknowledgedOnTheSecondIdenticalPass) {
    QuestDesk d;
    d.show_tracker();
    ASSERT_EQ(d.pass(), std::nullopt);
    ASSERT_EQ(d.receipt()["objectives_before"][0]["count"], 1);
    const std::size_t sent = d.desk.presses().size();

    // The game's auto-progress took two wolves and stopped at the compass.
    d.set_rows(json::array({forest_row(3)}));
    EXPECT_EQ(d.pass(), std::nullopt);
    EXPECT_EQ(d.receipt()["objectives_before"][0]["count"], 1) << "one pass proves nothing";
    EXPECT_EQ(d.desk.presses().size(), sent);

    EXPECT_EQ(d.pass(), std::nullopt);
    // Acknowledged: the same pass goes on to start the rest of the step.
    EXPECT_EQ(d.receipt()["objectives_before"][0]["count"], 3);
    EXPECT_GT(d.desk.presses().size(), sent);
}

TEST(QuestMissionPort, ProgressSeenOnlyOnceThenChangedIsNotAcknowledged) {
    QuestDesk d;
    d.show_tracker();
    ASSERT_EQ(d.pass(), std::nullopt);
    d.set_rows(json::array({forest_row(2)}));
    EXPECT_EQ(d.pass(), std::nullopt);
    d.set_rows(json::array({forest_row(3)}));
    EXPECT_EQ(d.pass(), std::nullopt);
    EXPECT_EQ(d.receipt()["objectives_before"][0]["count"], 1) << "2/5 then 3/5 are two different proofs";
    // Busy in between forgets the proof too.
    d.tool.live("get_activity", patched(compass(), {{"IsAutoPlaying", true}}));
    EXPECT_EQ(d.pass(), std::nullopt);
    EXPECT_EQ(d.last_text(), std::string(FOREST_TITLE) + std::string(MSG_QUEST_NATIVE_RUNNING));
    d.tool.live("get_activity", compass());
    EXPECT_EQ(d.pass(), std::nullopt);
    EXPECT_EQ(d.receipt()["objectives_before"][0]["count"], 1);
}

TEST(QuestMissionPort, TheRewardKeyGoesOutOnceAndTheReturningHudCompletes) {
    QuestDesk d;
    d.set_rows(json::array({forest_row(5)}));
    const std::string window = std::string(FOREST_TITLE) + " 퀘스트 완료 확인";
    d.show_window(window);
    EXPECT_EQ(d.pass(), std::nullopt);
    EXPECT_EQ(d.keys(), (std::vector<std::string>{std::to_string(SPACE)}));
    EXPECT_EQ(d.receipt()["action"], "reward_confirm");
    EXPECT_EQ(d.receipt()["clear_title_observed"], true);
    // The window stays: never a second press.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.pass(), std::nullopt);
    EXPECT_EQ(d.keys().size(), 1u);
    EXPECT_EQ(d.last_text(), MSG_QUEST_REWARD_RETURN);
    // The base HUD is back: complete, the receipt gone.
    d.show_tracker();
    EXPECT_EQ(d.pass(), std::string(QUEST_OBSERVED_REWARD));
    EXPECT_TRUE(d.receipt().is_null());
    EXPECT_EQ(d.keys().size(), 1u);
}

TEST(QuestMissionPort, RewardsToChooseAndOtherWindowsAreLeftToTheUser) {
    struct Case {
        const char* name;
        std::string text;
        std::string journal;  // the change journal of the key bindings
        std::string report;
    };
    const std::string title = FOREST_TITLE;
    const std::string defaults = "+1:CustomKeys:\r\n";
    const std::vector<Case> cases = {
        {"a reward to choose", title + " 퀘스트 완료 보상 선택 확인", defaults, std::string(MSG_QUEST_REWARD_CHOICE)},
        {"remapped keys", title + " 퀘스트 완료 확인", "+1:CustomKeys:{\"Confirm\":\"E\"}\r\n",
         std::string(MSG_QUEST_REWARD_KEY)},
        {"another quest's window", "거미 둥지 퀘스트 완료 확인", defaults, title + std::string(MSG_QUEST_NEXT_STEP)},
        {"no confirm button", title + " 퀘스트 완료", defaults, title + std::string(MSG_QUEST_NEXT_STEP)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuestDesk d;
        d.prefs.write_journal(c.journal);
        d.set_rows(json::array({forest_row(5)}));
        d.show_window(c.text);
        EXPECT_EQ(d.pass(), std::nullopt);
        EXPECT_EQ(d.pass(), std::nullopt);
        EXPECT_TRUE(d.keys().empty());
        EXPECT_TRUE(d.receipt().is_null());
        EXPECT_EQ(d.reports.size(), 1u) << "one report while nothing changes";
        EXPECT_EQ(d.last_text(), c.report);
    }
}

TEST(QuestMissionPort, AVanishedRowIsNeverTakenAsComplete) {
    QuestDesk d;
    d.set_rows(json::array({other_row()}));
    d.show_tracker("거미 둥지");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(d.pass(), std::nullopt);
    EXPECT_EQ(d.last_text(), MSG_QUEST_ROW_MISSING);
    EXPECT_EQ(d.reports.size(), 1u) << "an unchanged report is not repeated";
    // Two rows of the same quest are no better than none.
    d.set_rows(json::array({forest_row(1), forest_row(2, "pinned_sub")}));
    EXPECT_EQ(d.pass(), std::nullopt);
    EXPECT_EQ(d.last_text(), MSG_QUEST_ROW_MISSING);
    EXPECT_TRUE(d.keys().empty());
}

TEST(QuestMissionPort, NothingIsSentWhenTheStartIsNotProven) {
    struct Case {
        const char* name;
        std::function<void(QuestDesk&)> arrange;
        std::string report;
    };
    const std::string title = FOREST_TITLE;
    const std::vector<Case> cases = {
        {"another character", [](QuestDesk& d) { d.identity = signed_in("2002"); }, std::string(MSG_QUEST_OTHER_CHARACTER)},
        {"a recommended row in the list",
         [](QuestDesk& d) { d.set_rows(json::array({forest_row(1), patched(forest_row(0, "recommended"), {{"QuestTitle", "추천"}})})); },
         std::string(MSG_QUEST_SPECIAL_ROWS)},
        {"remapped keys", [](QuestDesk& d) { d.prefs.write_journal("+1:CustomKeys:{\"Quest\":\"Q\"}\r\n"); },
         std::string(MSG_QUEST_BINDINGS)},
        {"the game busy", [](QuestDesk& d) { d.tool.live("get_activity", patched(compass(), {{"IsDead", nullptr}})); },
         std::string(MSG_QUEST_ACTIVITY_BUSY)},
        {"no base HUD", [](QuestDesk& d) { d.show_window("상점"); }, std::string(MSG_QUEST_BASE_HUD)},
        {"the list scrolled", [](QuestDesk& d) { d.show_tracker("거미 둥지"); }, std::string(MSG_QUEST_FIRST_ROW)},
        {"a recent user input",
         [](QuestDesk& d) { d.desk.g.desktop->user_key(d.desk.g.now(), 65); }, std::string(MSG_QUEST_CLICK_UNSENT)},
        {"a step the game does not progress by itself",
         [](QuestDesk& d) {
             d.item["mission"]["quest_id"] = 7120003;
             d.item["mission"]["quest_title"] = "약초 채집";
             d.set_rows(json::array({{{"QuestTitle", "약초 채집"},
                                      {"Source", "main"},
                                      {"Objectives",
                                       json::array({{{"Description", QuestCatalog::shared().resolve_text(
                                                                          "%npc,Endelyon%에게 약초 전달하기")},
                                                     {"IsCompleted", false},
                                                     {"Count", 0},
                                                     {"Goal", 1}}})}}}));
         },
         "약초 채집" + std::string(MSG_QUEST_MANUAL_STEP) + std::string(ROUTE_MANUAL_STEP)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuestDesk d;
        d.show_tracker();
        c.arrange(d);
        EXPECT_EQ(d.pass(), std::nullopt);
        EXPECT_TRUE(d.keys().empty()) << d.keys().size();
        EXPECT_TRUE(d.receipt().is_null());
        EXPECT_EQ(d.last_text(), c.report);
    }
}

TEST(QuestMissionPort, ADialogueLineIsAdvancedOnceAndNeverWithRemappedKeys) {
    for (const bool remapped : {false, true}) {
        SCOPED_TRACE(remapped ? "remapped" : "defaults");
        QuestDesk d;
        d.show_tracker();
        ASSERT_EQ(d.pass(), std::nullopt);
        const std::size_t sent = d.keys().size();
        if (remapped) d.prefs.write_journal("+1:CustomKeys:{\"Dialogue\":\"F\"}\r\n");
        d.tool.live("get_activity", dialogue());
        d.show_window("두건을 쓴 사내가 숲의 소문을 전한다");
        EXPECT_EQ(d.pass(), std::nullopt);
        EXPECT_EQ(d.pass(), std::nullopt);
        EXPECT_EQ(d.last_text(), std::string(FOREST_TITLE) + std::string(MSG_QUEST_DIALOGUE));
        EXPECT_EQ(d.keys().size(), sent + (remapped ? 0 : 1));
        EXPECT_EQ(d.receipt().contains("dialogue_fingerprint"), !remapped);
        if (remapped) continue;
        // The next line is a new fingerprint: one more press.
        d.show_window("늑대들이 북쪽 숲에 모여 있다");
        EXPECT_EQ(d.pass(), std::nullopt);
        EXPECT_EQ(d.keys().size(), sent + 2);
    }
}

TEST(QuestMissionPort, APreparedBundleThatNoLongerFitsTheWindowEndsThePort) {
    QuestDesk d;
    d.show_tracker();
    d.desk.g.desktop->resize_window(d.desk.g.game.hwnd, 1600, 900);
    EXPECT_THROW(d.pass(), CoordinatePreparationRequired);
    EXPECT_TRUE(d.keys().empty());
}

TEST(QuestQueueRun, ConfirmedItemsCompleteAndAStopCancelsTheCurrentOne) {
    QuestDesk d;
    // Another character is logged in: the port waits, the user confirms.
    d.identity = signed_in("2002");
    d.desk.on_line = [&](const std::string& line) {
        if (line == MSG_QUEST_OTHER_CHARACTER) {
            d.identity = signed_in("1001");
            d.queue.confirm_manual(d.item["id"], "1001");
        }
    };
    const json result = d.queue.run(d.desk.service, [&](AutomationService& service) {
        return std::make_unique<QuestMissionPort>(
            service, [&] { return d.identity; },
            [&](const std::string& id) { return d.queue.take_manual_confirmation(id); }, QuestMissionPort::Publish{},
            [&] { return default_bindings_available(d.prefs.folder); });
    });
    EXPECT_EQ(result, (json{{"state", "complete"}, {"completed", 1}}));
    const json item = d.queue.snapshot()["items"][0];
    EXPECT_EQ(item["status"], "complete");
    EXPECT_EQ(item["detail"], DETAIL_QUEST_USER_CONFIRMED);
    const json run = d.desk.store.snapshot()["run"];
    EXPECT_EQ(run["kind"], "quest_queue");
    EXPECT_EQ(run["state"], "complete");
    EXPECT_EQ(run["completed"], 1);
    EXPECT_EQ(run["total"], 1);
    EXPECT_FALSE(d.queue.executing());
    EXPECT_THROW(d.queue.run(d.desk.service, {}), MiniError) << "nothing left to run";

    // A second mission; the user stops while it waits.
    d.queue.add(json::array({patched(mission(), {{"quest_id", 7120002}, {"quest_title", "거미 둥지"}})}));
    d.identity = signed_in("2002");
    d.desk.on_line = [&](const std::string& line) {
        if (line == MSG_QUEST_OTHER_CHARACTER) d.desk.service.stop();
    };
    EXPECT_THROW(d.queue.run(d.desk.service,
                             [&](AutomationService& service) {
                                 return std::make_unique<QuestMissionPort>(
                                     service, [&] { return d.identity; }, [](const std::string&) { return false; },
                                     QuestMissionPort::Publish{}, [] { return true; });
                             }),
                 Cancelled);
    const json stopped = d.queue.snapshot()["items"][1];
    EXPECT_EQ(stopped["status"], "cancelled");
    EXPECT_EQ(d.desk.store.snapshot()["run"]["state"], "cancelled");
    EXPECT_FALSE(d.queue.executing());
}

}  // namespace
}  // namespace mini_torvek
