// Approval of the chat send popup: which OCR readings count as this
// request's popup, and the one guarded key press of a pending command.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/error_text.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/core/game_input_scope.hpp"
#include "mini_torvek/window/chat_confirmation.hpp"
#include "popup_desk.hpp"

namespace mini_torvek {
namespace {

using chat_confirmation::PopupRules;
using chat_confirmation::PopupState;

OcrResult chat_rows(const std::vector<std::string>& rows) {
    OcrResult result;
    result.txts = rows;
    return result;
}

TEST(ChatPopupState, OnlyThisRequestsExactPopupMatches) {
    PopupRules rules;
    rules.title = "채팅 보내기";
    rules.message_template = "<color=#FFD200>다음 내용을</color> 채팅으로 보낼까요?\n{}";
    rules.confirm_key = "Y";
    struct Case {
        const char* name;
        std::string message;
        std::vector<std::string> rows;
        PopupState expected;
    };
    const std::vector<Case> cases = {
        {"exact rows, colour tags of the template not shown", "안녕 하세요",
         {"채팅 보내기", "다음 내용을 채팅으로", "보낼까요?", "안녕하세요", "취소", "보내기", "Y"}, PopupState::matching},
        {"key caption in another letter case", "안녕", {"채팅보내기", "다음 내용을 채팅으로 보낼까요? 안녕", "취소", "보내기", "y"},
         PopupState::matching},
        {"the message's < is shown full width", "a<b", {"채팅 보내기", "다음 내용을 채팅으로 보낼까요?", "a＜b", "취소", "보내기", "Y"},
         PopupState::matching},
        {"a plain < on screen is another text", "a<b", {"채팅 보내기", "다음 내용을 채팅으로 보낼까요?", "a<b", "취소", "보내기", "Y"},
         PopupState::unmatched},
        {"title twice", "안녕", {"채팅 보내기", "채팅 보내기", "다음 내용을 채팅으로 보낼까요?", "안녕", "취소", "보내기", "Y"},
         PopupState::unmatched},
        {"no cancel row", "안녕", {"채팅 보내기", "다음 내용을 채팅으로 보낼까요?", "안녕", "보내기", "Y"}, PopupState::unmatched},
        {"no send row", "안녕", {"채팅 보내기", "다음 내용을 채팅으로 보낼까요?", "안녕", "취소", "Y"}, PopupState::unmatched},
        {"no key caption", "안녕", {"채팅 보내기", "다음 내용을 채팅으로 보낼까요?", "안녕", "취소", "보내기"}, PopupState::unmatched},
        {"another message", "안녕", {"채팅 보내기", "다음 내용을 채팅으로 보낼까요?", "잘가", "취소", "보내기", "Y"},
         PopupState::unmatched},
        {"body above the title does not count", "안녕",
         {"다음 내용을 채팅으로 보낼까요?", "안녕", "채팅 보내기", "취소", "보내기", "Y"}, PopupState::unmatched},
        {"buttons before the title do not count", "안녕",
         {"취소", "보내기", "Y", "채팅 보내기", "다음 내용을 채팅으로 보낼까요?", "안녕"}, PopupState::unmatched},
        {"no title row", "안녕", {"다음 내용을 채팅으로 보낼까요?", "안녕", "취소", "보내기", "Y"}, PopupState::absent},
        {"nothing read", "안녕", {}, PopupState::absent},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chat_confirmation::popup_state(chat_rows(c.rows), c.message, rules), c.expected) << c.name;
    }
}

TEST(ChatPopupState, CompactionAndMarkup) {
    EXPECT_EQ(chat_confirmation::compact(" a\tb\n c\u3000d\u00a0e "), "abcde");
    EXPECT_EQ(chat_confirmation::strip_colour_tags("<color=red>a</color><COLOR>b</Color><colour>c<color"),
              "ab<colour>c<color");
}

TEST(ChatPopupState, ShippedRulesDescribeTheGamesPopup) {
    const fixtures::ShippedResourceScope resources;
    const PopupRules rules = chat_confirmation::popup_rules();
    EXPECT_EQ(rules.message_template.find("{}") != std::string::npos, true);
    EXPECT_GT(rules.confirmation_timeout.count(), 0);
    const OcrResult shown = chat_rows({rules.title, "다음 내용을 채팅으로 보낼까요?", "안녕", "취소", "보내기", rules.confirm_key});
    EXPECT_EQ(chat_confirmation::popup_state(shown, "안녕"), PopupState::matching);
}

// ---- one pending chat command ----

using chat_confirmation::ChatConfirmation;
using fixtures::error_text;

constexpr const char* CHAT_TEXT = "안녕하세요 <3";

// The engine side of a chat request: the controller's view, a command that
// stays pending until the game saw the approval key (or `answer_after` more
// seconds), and the tool's wait that polls the confirmation every 0.1 s of
// virtual time and kills the command on its deadline or on a failed poll.
struct ChatDesk {
    PopupDesk d;
    std::vector<std::string> notes;
    int approvals = 0;
    chat_confirmation::Controller controller;
    double answer_after = 0;  // seconds the command still runs after the key
    bool killed = false;

    explicit ChatDesk(double idle_seconds = 0.5, bool shipped_pool = false)
        : d(
              [shipped_pool] {
                  fixtures::PopupPoolOptions options;
                  if (shipped_pool) options.shipped_client = fixtures::CLIENT_1080P;
                  return options;
              }(),
              idle_seconds) {
        controller.store = &d.store;
        controller.coordinate_runtime = d.runtime;
        controller.status = [this](const std::string& line) { notes.push_back(line); };
        controller.clock = &d.g.clock;
        controller.ui_settings_reader = d.g.reader;
        controller.make_ocr = [this] { return std::make_shared<FocusedOCR>(d.engine, d.g.clock); };
        d.show_field();
    }
    std::unique_ptr<ChatConfirmation> confirmation() {
        return std::make_unique<ChatConfirmation>(controller, CHAT_TEXT, [] {}, [this] { ++approvals; });
    }
    fixtures::FrameBuilder popup() {
        fixtures::ChatPopupDesc desc;
        desc.message = "안녕하세요 ＜3";
        return fixtures::chat_confirmation_popup(desc);
    }
    int keys() {
        int n = 0;
        for (const SentPress& p : d.presses()) n += p.what == "32" ? 1 : 0;
        return n;
    }
    // Runs the pending command to its end; what a poll raises ends it.
    void run(ChatConfirmation& c) {
        const base::MonoTime deadline = d.g.in(c.timeout().count());
        std::optional<base::MonoTime> key_seen;
        const auto running = [&] {
            if (!key_seen) {
                for (const SentPress& p : d.presses()) {
                    if (p.what == "32") key_seen = d.at(p.at);
                }
            }
            return !key_seen || d.g.now() < *key_seen + std::chrono::duration_cast<base::Duration>(
                                                             std::chrono::duration<double>(answer_after));
        };
        while (running()) {
            if (d.g.now() >= deadline) {
                killed = true;
                throw MiniError("AI 채팅 승인/응답 시간이 끝났습니다. 자동 재전송하지 않습니다.");
            }
            d.g.clock.sleep_for(std::chrono::milliseconds(100));
            try {
                c.poll(running);
            } catch (...) {
                killed = true;
                throw;
            }
        }
    }
};

// On the small fixture pool and on the pool of the shipped data alike.
TEST(ChatConfirmation, ApprovesTheMatchingPopupOnceWithItsKey) {
    for (const bool shipped : {false, true}) {
        SCOPED_TRACE(shipped ? "shipped pool" : "fixture pool");
        ChatDesk t(0.5, shipped);
        t.answer_after = 2.0;  // the popup stays a moment after the key
        auto c = t.confirmation();
        EXPECT_EQ(c->request_id().size(), 32u);
        EXPECT_EQ(c->request_id().find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_NE(c->request_id(), t.confirmation()->request_id());
        EXPECT_DOUBLE_EQ(c->timeout().count(), chat_confirmation::popup_rules().confirmation_timeout.count() + 15.0);
        c->prepare();
        t.d.g.desktop->at(t.d.g.in(1.0), [&t](platform::VirtualDesktop&) { t.d.show(t.popup()); });
        t.run(*c);
        c->close();
        EXPECT_EQ(t.keys(), 1);
        EXPECT_EQ(t.approvals, 1);
        EXPECT_TRUE(c->approval_attempted());
        EXPECT_FALSE(t.killed);
        // Besides the window's waits, the request's own notes, in order.
        const auto waiting = std::find(t.notes.begin(), t.notes.end(), chat_confirmation::NOTE_WAITING);
        EXPECT_NE(waiting, t.notes.end());
        EXPECT_NE(std::find(waiting, t.notes.end(), chat_confirmation::NOTE_APPROVED), t.notes.end());
    }
}

TEST(ChatConfirmation, APopupAnotherTextShowsIsNeverApproved) {
    ChatDesk t;
    auto c = t.confirmation();
    c->prepare();
    fixtures::ChatPopupDesc other;
    other.message = "다른 문구";
    t.d.g.desktop->at(t.d.g.in(0.5), [&t, other](platform::VirtualDesktop&) {
        t.d.show(fixtures::chat_confirmation_popup(other));
    });
    EXPECT_EQ(error_text<MiniError>([&] { t.run(*c); }), "AI 채팅 승인/응답 시간이 끝났습니다. 자동 재전송하지 않습니다.");
    EXPECT_EQ(t.keys(), 0);
    EXPECT_EQ(t.approvals, 0);
    EXPECT_EQ(t.notes.back(), chat_confirmation::NOTE_UNMATCHED);
}

TEST(ChatConfirmation, PrepareRefusesAPopupAlreadyOpenAndASecondOpening) {
    {
        ChatDesk t;
        t.d.show(t.popup());
        auto c = t.confirmation();
        EXPECT_EQ(error_text<MiniError>([&] { c->prepare(); }), chat_confirmation::MSG_POPUP_ALREADY_OPEN);
        EXPECT_FALSE(c->prepared());
        c->close();
        c->close();
        EXPECT_EQ(t.keys(), 0);
        EXPECT_TRUE(game_input_lock().try_lock());
        game_input_lock().unlock();
    }
    {
        ChatDesk t;
        auto c = t.confirmation();
        c->prepare();
        EXPECT_EQ(error_text<MiniError>([&] { c->prepare(); }), chat_confirmation::MSG_ALREADY_PREPARED);
    }
}

// Moves the user's pointer at the first read once armed: after the frame,
// before the key.
class ChatMovingUserOcr final : public OcrEngine {
public:
    ChatMovingUserOcr(std::shared_ptr<fixtures::AnnotatedOcrEngine> inner, PopupDesk& desk)
        : inner_(std::move(inner)), desk_(desk) {}
    OcrResultPtr operator()(const cv::Mat& bgr) override { return run_crop(bgr, {}); }
    OcrResultPtr run_crop(const cv::Mat& bgr, const OcrCropOrigin& origin) override {
        if (armed && !moved_at) {
            moved_at = desk_.seconds();
            desk_.g.desktop->user_move(desk_.g.now(), 700, 500);
        }
        return inner_->run_crop(bgr, origin);
    }
    bool armed = false;
    std::optional<double> moved_at;

private:
    std::shared_ptr<fixtures::AnnotatedOcrEngine> inner_;
    PopupDesk& desk_;
};

TEST(ChatConfirmation, AUserMoveAfterTheFrameWaitsForALaterPoll) {
    ChatDesk t(0);  // no idle delay: only the frame's stamp holds the key back
    auto mover = std::make_shared<ChatMovingUserOcr>(t.d.engine, t.d);
    t.controller.make_ocr = [&t, mover] { return std::make_shared<FocusedOCR>(mover, t.d.g.clock); };
    auto c = t.confirmation();
    c->prepare();
    t.d.show(t.popup());
    mover->armed = true;
    t.run(*c);
    ASSERT_TRUE(mover->moved_at);
    const std::vector<SentPress> sent = t.d.presses();
    ASSERT_EQ(t.keys(), 1);
    EXPECT_GT(sent.back().at, *mover->moved_at);
    EXPECT_EQ(t.approvals, 1);
}

TEST(ChatConfirmation, AResizeWhilePendingEndsTheRequestWithoutResending) {
    ChatDesk t;
    auto c = t.confirmation();
    c->prepare();
    t.d.g.desktop->at(t.d.g.in(1.0), [&t](platform::VirtualDesktop& desk) {
        desk.resize_window(t.d.g.game.hwnd, 1600, 900);
    });
    EXPECT_THROW(t.run(*c), InputInterrupted);
    EXPECT_TRUE(t.killed);
    EXPECT_EQ(t.keys(), 0);
    EXPECT_EQ(t.approvals, 0);
}

TEST(ChatConfirmation, JobInputsWaitForTheLockFromPrepareToClose) {
    ChatDesk t;
    auto c = t.confirmation();
    c->prepare();
    std::promise<void> tried;
    std::promise<void> entered;
    std::jthread job([&] {
        bool first = true;
        const InputScope scope([&] {
            if (first) tried.set_value();
            first = false;
        });
        entered.set_value();
    });
    tried.get_future().wait();  // the job asked and found the lock taken
    auto done = entered.get_future();
    EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    c->close();
    done.wait();
}

TEST(ChatConfirmation, WhileAQuestItemOwnsTheInputItsSenderPressesTheKey) {
    ChatDesk t;
    std::vector<std::string> sent;
    t.controller.identity_confirmation_dispatch = [&sent](ChatConfirmation&) -> chat_confirmation::Controller::Dispatch {
        return [&sent](const std::string& key, const std::function<bool()>& guard, const std::function<void()>& reserve) {
            if (!guard()) return false;
            reserve();
            sent.push_back(key);
            return true;
        };
    };
    auto c = t.confirmation();
    c->prepare();
    t.d.show(t.popup());
    c->poll([] { return true; });
    c->poll([] { return true; });
    EXPECT_EQ(sent, std::vector<std::string>{"SPACE"});
    EXPECT_EQ(t.approvals, 1);
    EXPECT_EQ(t.keys(), 0);  // the window itself sent nothing
}

}  // namespace
}  // namespace mini_torvek
