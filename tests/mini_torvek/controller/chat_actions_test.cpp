// Chat and the character identity from the controller's side: the chat
// sender and the collector it builds, the chat and identity actions, the row
// of every chat outcome, the dungeon entry message, the probe's input test
// and the approval key sent through a quest item's input adapter.
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/controller/quest_current.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/acquisition.hpp"
#include "mini_torvek/gameio/acquisition_reader.hpp"
#include "mini_torvek/gameio/chat_messages.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/store/operation_queue.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/popup_desk.hpp"
#include "platform/desktop.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;

const json DUNGEON_ON = {{"quick_messages", json::array()},
                         {"dungeon", {{"enabled", true}, {"text", "잘 부탁드립니다"}}},
                         {"nearby", {{"enabled", false}, {"names", json::array()}, {"text", ""}}},
                         {"skip_confirmation", false}};

// The game as the collector finds it: no game window at all.
class NoGame final : public CharacterReader {
protected:
    GameToken locate() override { throw MiniError("게임 창 없음"); }
};

class ChatActionsTest : public ::testing::Test {
protected:
    ChatActionsTest() {
        tool_.reply("status", {{"pipe", "connected"}});
        tool_.reply("capabilities", {{"commands", json::array({{{"Command", "write_chat"}}})}});
        tool_.reply("write_chat", {{"message", "ok"}});
    }
    // The controller on the saved state `state` (the tool's path added).
    void build(json state = json::object(), bool tracking = false) {
        state["cli_path"] = tool_.executable().string();
        std::filesystem::create_directories(dir_ / "data" / "settings");
        std::ofstream(dir_ / "data" / "settings" / "state.json") << state.dump();
        IntegratedOptions o;
        o.web.data_path = dir_ / "data";
        o.web.start_tracking = tracking;
        if (tracking) {
            o.web.collector_factory = [this](std::shared_ptr<AcquisitionTracker> tracker, std::shared_ptr<Connector> tool) {
                CollectorOptions c;
                c.reader = std::make_shared<NoGame>();
                collector_ = std::make_shared<AcquisitionCollector>(std::move(tracker), std::move(tool), c);
                return collector_;
            };
        } else {
            o.web.clock = &clock_;
        }
        o.web.automation_factory = [this](std::string_view) {
            AutomationOptions options;
            options.clock = &clock_;
            return std::make_shared<AutomationService>(std::move(options));
        };
        o.web.quest_input = [this] { return owner_; };
        controller_ = std::make_unique<IntegratedController>(std::move(o));
    }
    json ask(const std::string& action, const json& payload = json::object()) {
        const json answer = controller_->request(action, payload);
        return answer["ok"] == true ? answer["data"] : answer["error"]["message"];
    }
    // The display-log rows, oldest first: {message, event}.
    json rows() {
        json out = json::array();
        const auto page = controller_->store().read_logs("", 0, 100, "basic");
        for (auto it = page.rows.rbegin(); it != page.rows.rend(); ++it) {
            const json row(*it);
            out.push_back({row.value("message", ""), row.value("event", "")});
        }
        return out;
    }

    fixtures::TempDir dir_;
    base::VirtualClock clock_;
    fixtures::RulesScope rules_{json::object()};
    fixtures::FakeCli tool_{dir_ / "tool"};
    QuestInputOwner owner_;
    std::shared_ptr<AcquisitionCollector> collector_;
    std::unique_ptr<IntegratedController> controller_;
};

// ---- construction and close ----

TEST_F(ChatActionsTest, RefusedSavedChatSettingsGiveTheDefaultSender) {
    json saved = DUNGEON_ON;
    saved["quick_messages"] = "목록 아님";
    build({{"ui_settings", {{"chat", saved}}}});
    EXPECT_EQ(controller_->status(), STATUS_CHAT_SETTINGS_REFUSED);
    const json chat = ask("chat_state");
    EXPECT_EQ(chat["settings"], default_chat_settings());
    EXPECT_EQ(chat["dungeon_armed"], false);
    // Accepted ones are the sender's, armed as saved.
    controller_.reset();
    build({{"ui_settings", {{"chat", DUNGEON_ON}}}});
    EXPECT_EQ(ask("chat_state")["settings"], DUNGEON_ON);
    EXPECT_EQ(ask("snapshot")["chat"]["dungeon_armed"], true);
    EXPECT_EQ(ask("bootstrap")["settings"]["chat"], DUNGEON_ON);
}

TEST_F(ChatActionsTest, ACollectorThatCannotStartFailsConstructionAndClosesTheTracker) {
    std::shared_ptr<AcquisitionTracker> seen;
    IntegratedOptions o;
    o.web.data_path = dir_ / "data";
    o.web.collector_factory = [&seen](std::shared_ptr<AcquisitionTracker> tracker, std::shared_ptr<Connector>)
        -> std::shared_ptr<AcquisitionCollector> {
        seen = tracker;
        throw MiniError("수집기 시작 실패");
    };
    EXPECT_EQ(error_text<MiniError>([&] { IntegratedController controller(std::move(o)); }), "수집기 시작 실패");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->inventory_snapshot().status, "수집기 종료 · 재고 표시 보류");

    // A supplied connector needs a collector of the caller's.
    IntegratedOptions supplied;
    supplied.web.data_path = dir_ / "data";
    supplied.web.connector = std::make_shared<Connector>(tool_.executable());
    EXPECT_EQ(error_text<MiniError>([&] { IntegratedController controller(std::move(supplied)); }),
              MSG_TRACKING_NEEDS_COLLECTOR);
}

TEST_F(ChatActionsTest, CloseStopsTheSenderAndTheCollector) {
    build(json::object(), true);
    ASSERT_TRUE(collector_);
    EXPECT_EQ(ask("snapshot")["acquisition"]["identity_status"]["status"], "starting");
    const json closed = controller_->close(base::Seconds{120.0});
    EXPECT_EQ(closed, (json{{"worker_stopped", true}, {"collector_stopped", true}}));
    EXPECT_EQ(controller_->chat_sender()->status()["closed"], true);
    EXPECT_TRUE(collector_->wait_stopped(std::chrono::milliseconds(0)));
    EXPECT_EQ(ask("chat_state"), MSG_CLOSING);
}

// An update closes the sender; its end builds it again on the saved settings.
TEST_F(ChatActionsTest, AnUpdateClosesTheSenderAndItsEndBuildsItAgain) {
    build({{"ui_settings", {{"chat", DUNGEON_ON}}}});
    controller_->engine_stop_reset();
    EXPECT_EQ(controller_->chat_sender()->status()["closed"], true);
    EXPECT_FALSE(controller_->identity_input_ready()) << "no probe while the update holds the engine";
    EXPECT_EQ(controller_->engine_reset_status()["ready"], true);
    controller_->engine_finish_update();
    const json chat = ask("chat_state");
    EXPECT_EQ(chat["closed"], false);
    EXPECT_EQ(chat["settings"], DUNGEON_ON);
    EXPECT_EQ(chat["dungeon_armed"], true);
}

// The probe prepares its approval handler before the chat command goes out:
// a handler that cannot prepare (no prepared pool here) sends nothing.
TEST_F(ChatActionsTest, AProbeWhoseApprovalCannotBePreparedSendsNothing) {
    build();
    std::vector<std::string> phases;
    const json outcome = controller_->identity_chat_send(
        "(힐끔)", [&phases](const std::string& phase) { phases.push_back(phase); }, {});
    EXPECT_EQ(outcome["sent"], false) << outcome;
    EXPECT_TRUE(tool_.starts("write_chat").empty());
    EXPECT_TRUE(phases.empty());
    EXPECT_EQ(rows().back()[1], "chat_failed");
}

// ---- the chat and identity actions ----

TEST_F(ChatActionsTest, ActionRefusalsKeepEverythingAsItWas) {
    build();
    const json before = ask("chat_state");
    struct Case {
        const char* name;
        const char* action;
        json payload;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"skip flag with another key", "chat_configure", {{"skip_confirmation", true}, {"confirm", true}},
         std::string(MSG_CHAT_SKIP_ONLY)},
        {"skip flag not a boolean", "chat_configure", {{"skip_confirmation", 1}}, std::string(MSG_CHAT_SKIP_ONLY)},
        {"dungeon message without confirm", "chat_configure", {{"settings", DUNGEON_ON}},
         std::string(MSG_CHAT_DUNGEON_CONFIRM)},
        {"dungeon message confirmed with a string", "chat_configure", {{"settings", DUNGEON_ON}, {"confirm", "true"}},
         std::string(MSG_CHAT_DUNGEON_CONFIRM)},
        {"quick messages not a list", "chat_configure", {{"settings", {{"quick_messages", 3}}}, {"confirm", true}},
         "빠른 멘트 설정 형식 오류"},
        {"identity without its message", "acquisition_identity_configure", {{"automatic", true}},
         std::string(MSG_IDENTITY_FIELDS)},
        {"identity flag not a boolean", "acquisition_identity_configure", {{"automatic", "yes"}, {"message", "(힐끔)"}},
         std::string(MSG_IDENTITY_FIELDS)},
        {"identity with a third key", "acquisition_identity_configure",
         {{"automatic", true}, {"message", "(힐끔)"}, {"confirm", true}}, std::string(MSG_IDENTITY_FIELDS)},
    };
    for (const Case& c : cases) EXPECT_EQ(ask(c.action, c.payload), c.message) << c.name;
    // A probe phrase that is not one chat command is refused by the chat text rules.
    EXPECT_TRUE(ask("acquisition_identity_configure", {{"automatic", true}, {"message", "/명령"}}).is_string());
    EXPECT_EQ(ask("chat_state"), before);
    EXPECT_EQ(controller_->store().preference({"chat"}, json()), json());
    EXPECT_EQ(controller_->identity_settings(), (json{{"automatic", false}, {"message", "(힐끔)"}}));
}

TEST_F(ChatActionsTest, ChatSettingsAreSavedBeforeTheSenderTakesThem) {
    build();
    // Enabling the dungeon message needs the confirmation; it arms the sender.
    json state = ask("chat_configure", {{"settings", DUNGEON_ON}, {"confirm", true}});
    EXPECT_EQ(state["dungeon_armed"], true);
    EXPECT_EQ(controller_->store().preference({"chat"}, json()), DUNGEON_ON);
    // The skip flag alone keeps the rest.
    state = ask("chat_configure", {{"skip_confirmation", true}});
    EXPECT_EQ(state["settings"]["skip_confirmation"], true);
    EXPECT_EQ(state["dungeon_armed"], true);
    EXPECT_EQ(controller_->store().preference({"chat", "skip_confirmation"}, json()), true);
    // Disabling needs no confirmation.
    json off = DUNGEON_ON;
    off["dungeon"]["enabled"] = false;
    EXPECT_EQ(ask("chat_configure", {{"settings", off}})["dungeon_armed"], false);
    // An empty settings object is the defaults: four quick messages, automatic messages off.
    state = ask("chat_configure", {{"settings", json::object()}});
    EXPECT_EQ(state["settings"], default_chat_settings());
    EXPECT_EQ(state["settings"]["quick_messages"].size(), 4u);
    EXPECT_EQ(controller_->store().preference({"chat"}, json()), default_chat_settings());
}

TEST_F(ChatActionsTest, IdentitySettingsReadBackCheckedAndTellTheCollectorOnlyOfAChange) {
    // A stored phrase with a line break is not a chat command.
    build({{"ui_settings", {{"acquisition", {{"identity", {{"automatic", true}, {"message", "줄\n바꿈"}}}}}}}}, true);
    EXPECT_EQ(controller_->identity_settings(), (json{{"automatic", false}, {"message", "(힐끔)"}}));
    EXPECT_EQ(ask("bootstrap")["settings"]["acquisition"]["identity"], controller_->identity_settings());

    const json saved = {{"automatic", true}, {"message", "  (끄덕) "}};
    collector_->request_identity();
    ASSERT_EQ(controller_->identity_status()["manual_requested"], true);
    json answer = ask("acquisition_identity_configure", saved);
    EXPECT_EQ(answer["settings"], (json{{"automatic", true}, {"message", "(끄덕)"}}));
    EXPECT_EQ(answer["status"]["manual_requested"], false) << "a change drops the manual request";
    collector_->request_identity();
    answer = ask("acquisition_identity_configure", saved);
    EXPECT_EQ(answer["status"]["manual_requested"], true) << "the same settings tell the collector nothing";
    EXPECT_EQ(controller_->store().preference({"acquisition", "identity"}, json()),
              (json{{"automatic", true}, {"message", "(끄덕)"}}));
}

TEST_F(ChatActionsTest, WithoutACollectorTheIdentityWaits) {
    build();
    EXPECT_EQ(controller_->identity_status(), (json{{"status", "unavailable"},
                                                    {"reason", "수집기 준비 대기"},
                                                    {"identity", nullptr},
                                                    {"pending", false},
                                                    {"send_in_flight", false},
                                                    {"manual_requested", false},
                                                    {"auto_attempted", false}}));
    const json snapshot = ask("snapshot");
    EXPECT_EQ(snapshot["acquisition"]["identity_status"]["status"], "unavailable");
    // No verified character: the HUD quest list waits for its first refresh.
    EXPECT_EQ(snapshot["current_quests"]["status"], STATUS_QUESTS_INITIAL);
    EXPECT_EQ(snapshot["current_quests"]["scope"], CURRENT_QUESTS_SCOPE);
}

// ---- chat outcome rows and the dungeon entry message ----

TEST_F(ChatActionsTest, EachChatOutcomeBecomesOneRow) {
    build();
    struct Case {
        json record;
        std::string message;
        const char* event;
    };
    const std::vector<Case> cases = {
        {{{"sent", true}, {"text", "안녕"}, {"sent_count", 1}, {"total_chunks", 1}}, "멘트 전송 완료 · 안녕", "chat_sent"},
        {{{"sent", true}, {"text", "긴 문장"}, {"sent_count", 2}, {"total_chunks", 2}},
         "멘트 전송 완료 · 긴 문장 · 2/2개 전송 완료", "chat_sent"},
        {{{"sent", false}, {"text", "긴 문장"}, {"sent_count", 1}, {"total_chunks", 3}, {"failed_chunk", 2},
          {"status", "rejected"}, {"reason", "도배 방지"}},
         "멘트 전송 확인 필요 · 긴 문장 · 1/3개 전송 완료 · 2번째: rejected · 도배 방지", "chat_failed"},
        {{{"sent", false}, {"text", "안녕"}, {"total_chunks", 1}, {"failed_chunk", 1}, {"status", nullptr}},
         "멘트 전송 확인 필요 · 안녕 · 1번째: unknown", "chat_failed"},
    };
    json expected = json::array();
    for (const Case& c : cases) {
        controller_->chat_event(c.record);
        expected.push_back({c.message, c.event});
    }
    EXPECT_EQ(rows(), expected);
}

TEST_F(ChatActionsTest, TheDungeonMessageGoesOncePerEntryAndAFailureIsOnlyARow) {
    build();
    ASSERT_EQ(ask("chat_configure", {{"settings", DUNGEON_ON}, {"confirm", true}})["dungeon_armed"], true);
    const auto service = controller_->automation("dungeon");
    ASSERT_TRUE(service->on_dungeon_entered);
    service->on_dungeon_entered("entry-1", *service);
    service->on_dungeon_entered("entry-1", *service);
    ASSERT_EQ(tool_.starts("write_chat").size(), 1u);
    EXPECT_EQ(tool_.starts("write_chat")[0]["argument"], "잘 부탁드립니다");
    EXPECT_EQ(rows(), (json::array({{"멘트 전송 완료 · 잘 부탁드립니다", "chat_sent"}})));

    // A stopped job: nothing sent, one row, and the hook never raises.
    service->stop();
    service->on_dungeon_entered("entry-2", *service);
    EXPECT_EQ(tool_.starts("write_chat").size(), 1u);
    const json last = rows().back();
    EXPECT_EQ(last[1], "chat_failed");
    EXPECT_EQ(last[0].get<std::string>().rfind(std::string(LOG_AUTO_CHAT_FAILED), 0), 0u) << last;
    // Once closed, nothing at all.
    controller_->close(base::Seconds{0.0});
    const std::size_t before = rows().size();
    service->on_dungeon_entered("entry-3", *service);
    EXPECT_EQ(rows().size(), before);
}

// ---- the probe ----

TEST_F(ChatActionsTest, TheProbeWaitsWhileTheUserTypes) {
    auto desktop = std::make_shared<platform::VirtualDesktop>(clock_);
    const platform::DesktopScope scope(desktop);
    build({{"ui_settings", {{"input", {{"resume_delay_seconds", 2.0}}}}}});
    const base::MonoTime start = clock_.monotonic_now();
    const auto at = [&](double seconds) {
        return start + std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(seconds));
    };
    desktop->user_hold_key(0x41, at(1.0), at(4.0));
    clock_.advance(std::chrono::seconds(3));  // the key is down
    EXPECT_FALSE(controller_->identity_input_ready());
    clock_.advance(std::chrono::seconds(2));  // up one second ago
    EXPECT_FALSE(controller_->identity_input_ready());
    clock_.advance(std::chrono::seconds(2));  // idle three seconds
    EXPECT_TRUE(controller_->identity_input_ready());
    controller_->close(base::Seconds{0.0});
    EXPECT_FALSE(controller_->identity_input_ready());
}

TEST_F(ChatActionsTest, AQueuedProbeIsAChatItemMarkedAsTheProbe) {
    build({{"ui_settings", {{"acquisition", {{"identity", {{"automatic", false}, {"message", "(끄덕)"}}}}}}}});
    const json answer = ask("acquisition_identify", {{"_queue_only", true}});
    EXPECT_EQ(answer["queued"], true);
    EXPECT_EQ(answer["sent"], false);
    EXPECT_EQ(answer["message"], MSG_QUEUED);
    const json items = controller_->operation_queue().snapshot()["items"];
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["payload"]["kind"], "chat");
    EXPECT_EQ(items[0]["payload"]["text"], "(끄덕)");
    EXPECT_EQ(items[0]["payload"]["identity_probe"], true);
    EXPECT_EQ(items[0]["payload"]["settings"], default_chat_settings());
}

// The whole probe on the game: the chat command stays pending in the tool
// until the game saw its approval key, the popup shows once the request went
// out, and the approval key is pressed exactly once.
TEST(IdentityProbe, APassThroughTheRealConfirmationPressesTheApprovalKeyOnce) {
    PopupDesk d;
    fixtures::TempDir dir;
    fixtures::FakeCli tool(dir / "tool");
    tool.reply("status", {{"pipe", "connected"}});
    tool.reply("capabilities", {{"commands", json::array({{{"Command", "write_chat"}}})}});
    tool.answer("write_chat", {{"stdout", R"({"message":"ok"})"}, {"wait_for_file", "approved"}});
    // The game answers the pending command once the key reached it.
    d.g.desktop->listen_inputs([&tool](const platform::RecordedInput& in) {
        if (in.source == platform::RecordedInput::Source::program && in.kind == platform::RecordedInput::Kind::key &&
            !(in.flags & platform::KEYEVENTF_KEYUP) && in.vk == 0x20) {
            tool.release("approved");
        }
    });

    std::filesystem::create_directories(dir / "data" / "settings");
    std::ofstream(dir / "data" / "settings" / "state.json")
        << json{{"cli_path", tool.executable().string()}, {"ui_settings", {{"input", {{"resume_delay_seconds", 0.5}}}}}}
               .dump();
    IntegratedOptions o;
    o.web.data_path = dir / "data";
    o.web.clock = &d.g.clock;
    o.web.coordinate_runtime = d.runtime;
    o.web.ui_settings_reader = d.g.reader;
    o.web.confirmation_ocr = [&d] { return std::make_shared<FocusedOCR>(d.engine, d.g.clock); };
    o.web.automation_factory = [&d](std::string_view) {
        AutomationOptions options;
        options.clock = &d.g.clock;
        return std::make_shared<AutomationService>(std::move(options));
    };
    IntegratedController controller(std::move(o));

    std::vector<std::string> phases;
    const json outcome = controller.identity_chat_send(
        "(힐끔)",
        [&](const std::string& phase) {
            phases.push_back(phase);
            if (phase == "confirmation_request") {
                fixtures::ChatPopupDesc popup;
                popup.message = "(힐끔)";
                d.show(fixtures::chat_confirmation_popup(popup));
            }
        },
        {});
    controller.close(base::Seconds{0.0});

    EXPECT_EQ(outcome["sent"], true) << outcome;
    EXPECT_EQ(tool.starts("write_chat").size(), 1u);
    EXPECT_EQ(d.pressed(), std::vector<std::string>{"32"});
    EXPECT_EQ(phases, (std::vector<std::string>{"confirmation_request", "approval"}));
}

// ---- the approval key through a quest item's adapter ----

// A quest item's adapter: its ledger answers a stored receipt for an
// operation id it has seen and sends nothing again.
class FakeAdapter final : public QuestInputAdapter {
public:
    bool armed() const override { return armed_; }
    std::uintptr_t window_handle() const override { return 0x500; }
    std::uint32_t window_pid() const override { return 4242; }
    json client_rect() const override { return json::array({0, 0, 1920, 1080}); }
    void guard() override {
        if (!guard_reason_.empty()) throw std::runtime_error(guard_reason_);
    }
    json send(const json& command, const std::string& operation_id) override {
        const auto it = ledger_.find(operation_id);
        if (it != ledger_.end()) return it->second;
        sent_.push_back({command, operation_id});
        return ledger_[operation_id] = receipt_;
    }
    bool armed_ = true;
    std::string guard_reason_;
    json receipt_ = {{"attempted", true}, {"status", "sent_unconfirmed"}};
    std::map<std::string, json> ledger_;
    std::vector<std::pair<json, std::string>> sent_;
};

TEST(OwnedApproval, TheKeyGoesOnceThroughTheArmedAdapterOfTheSameWindow) {
    auto adapter = std::make_shared<FakeAdapter>();
    QuestInputOwner owner{std::make_shared<int>(1), adapter};
    const auto lookup = [&owner] { return owner; };
    int guards = 0, reserves = 0, owned_notes = 0;
    detail::ApprovalRequest request;
    request.window_handle = 0x500;
    request.window_pid = 4242;
    request.request_id = "0123456789abcdef0123456789abcdef";
    request.input_idle = [] { return true; };
    request.note_own_input = [&owned_notes] { ++owned_notes; };
    const auto guard = [&guards] {
        ++guards;
        return true;
    };
    const auto reserve = [&reserves] { ++reserves; };

    // No quest item, or its adapter not armed: the confirmation presses itself.
    EXPECT_FALSE(detail::owned_approval({}, request, {}));
    EXPECT_FALSE(detail::owned_approval([] { return QuestInputOwner{}; }, request, {}));
    adapter->armed_ = false;
    EXPECT_FALSE(detail::owned_approval(lookup, request, {}));
    adapter->armed_ = true;

    const auto send = detail::owned_approval(lookup, request, {});
    ASSERT_TRUE(send);
    EXPECT_TRUE(send("Y", guard, reserve));
    EXPECT_TRUE(send("Y", guard, reserve)) << "the ledger answers the stored receipt";
    ASSERT_EQ(adapter->sent_.size(), 1u);
    EXPECT_EQ(adapter->sent_[0].second, "chat-confirm:0123456789abcdef0123456789abcdef");
    EXPECT_EQ(adapter->sent_[0].first, (json{{"kind", "key"},
                                             {"key", "Y"},
                                             {"target", "chat.confirm.send"},
                                             {"evidence", "owned-chat-confirmation:0123456789abcdef0123456789abcdef"},
                                             {"expected_rect", {0, 0, 1920, 1080}}}));
    EXPECT_EQ(owned_notes, 2);
}

TEST(OwnedApproval, EveryCheckStopsTheKeyBeforeItIsSent) {
    struct Case {
        const char* name;
        std::function<void(FakeAdapter&, detail::ApprovalRequest&, bool& guard_ok)> change;
        bool item_changes;  // another quest item owns the input by the time of the key
        std::string error;  // empty: answered false
    };
    const std::vector<Case> cases = {
        {"another window", [](FakeAdapter&, detail::ApprovalRequest& r, bool&) { r.window_handle = 0x600; }, false,
         std::string(MSG_APPROVAL_TARGET)},
        {"another process", [](FakeAdapter&, detail::ApprovalRequest& r, bool&) { r.window_pid = 7; }, false,
         std::string(MSG_APPROVAL_TARGET)},
        {"the quest item changed", [](FakeAdapter&, detail::ApprovalRequest&, bool&) {}, true,
         std::string(MSG_APPROVAL_OWNER_CHANGED)},
        {"the guard fails", [](FakeAdapter&, detail::ApprovalRequest&, bool& ok) { ok = false; }, false, ""},
        {"the user is not idle",
         [](FakeAdapter&, detail::ApprovalRequest& r, bool&) { r.input_idle = [] { return false; }; }, false, ""},
        {"the adapter's window guard",
         [](FakeAdapter& a, detail::ApprovalRequest&, bool&) { a.guard_reason_ = "foreground_lost"; }, false,
         "foreground_lost"},
    };
    for (const Case& c : cases) {
        auto adapter = std::make_shared<FakeAdapter>();
        QuestInputOwner owner{std::make_shared<int>(1), adapter};
        detail::ApprovalRequest request;
        request.window_handle = 0x500;
        request.window_pid = 4242;
        request.request_id = "r";
        request.input_idle = [] { return true; };
        bool guard_ok = true;
        c.change(*adapter, request, guard_ok);
        const auto send = detail::owned_approval([&owner] { return owner; }, request, {});
        ASSERT_TRUE(send) << c.name;
        if (c.item_changes) owner.item = std::make_shared<int>(2);
        int reserves = 0;
        bool answer = true;
        const std::string error = error_text([&] {
            answer = send("Y", [&guard_ok] { return guard_ok; }, [&reserves] { ++reserves; });
        });
        if (c.error.empty()) {
            EXPECT_EQ(error, fixtures::NOTHING_THROWN) << c.name;
            EXPECT_FALSE(answer) << c.name;
        } else {
            EXPECT_EQ(error, c.error) << c.name;
        }
        EXPECT_TRUE(adapter->sent_.empty()) << c.name;
        EXPECT_EQ(reserves, 0) << c.name;
    }
}

TEST(OwnedApproval, AReceiptWithoutAnAttemptedSendIsNotAnApproval) {
    auto adapter = std::make_shared<FakeAdapter>();
    adapter->receipt_ = {{"attempted", false}, {"status", "refused"}};
    QuestInputOwner owner{std::make_shared<int>(1), adapter};
    detail::ApprovalRequest request;
    request.window_handle = 0x500;
    request.window_pid = 4242;
    request.request_id = "r";
    const auto send = detail::owned_approval([&owner] { return owner; }, request, {});
    EXPECT_EQ(error_text<MiniError>([&] { send("Y", [] { return true; }, [] {}); }), MSG_APPROVAL_UNCONFIRMED);
}

}  // namespace
}  // namespace mini_torvek
