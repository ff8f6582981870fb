#include "mini_torvek/gameio/chat_messages.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "mini_torvek/core/errors.hpp"

namespace mini_torvek {
namespace {

using json = nlohmann::json;
using fixtures::error_text;

std::string repeat(const std::string& unit, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += unit;
    return out;
}

const std::string EMOJI = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units

TEST(ChatText, OneCommandBody) {
    EXPECT_EQ(validate_chat_text(json("  안녕\n")), "안녕");  // trimmed before the character check
    EXPECT_EQ(validate_chat_text(json(repeat("가", 50))), repeat("가", 50));
    EXPECT_EQ(validate_chat_text(json(repeat(EMOJI, 25))), repeat(EMOJI, 25));
    EXPECT_EQ(validate_chat_text(json(" "), true), "");
    struct Case {
        json value;
        std::string message;
    };
    const std::vector<Case> cases = {
        {json(5), "멘트는 문자열이어야 합니다."},
        {json(nullptr), "멘트는 문자열이어야 합니다."},
        {json(" \u3000 "), "전송할 멘트를 입력해 주세요."},
        {json("a\nb"), "멘트에는 줄바꿈·제어문자·보이지 않는 문자를 넣을 수 없습니다."},
        {json("a\u200bb"), "멘트에는 줄바꿈·제어문자·보이지 않는 문자를 넣을 수 없습니다."},
        {json("a\u2028b"), "멘트에는 줄바꿈·제어문자·보이지 않는 문자를 넣을 수 없습니다."},
        {json("a\ue000b"), "멘트에는 줄바꿈·제어문자·보이지 않는 문자를 넣을 수 없습니다."},
        {json(repeat("가", 51)), "멘트는 최대 50자입니다. 일부 이모지는 2자로 계산됩니다."},
        {json(repeat(EMOJI, 25) + "a"), "멘트는 최대 50자입니다. 일부 이모지는 2자로 계산됩니다."},
        {json("/w 친구"), "일반 멘트만 지원합니다. / 또는 # 명령은 전송하지 않습니다."},
        {json(" #공지"), "일반 멘트만 지원합니다. / 또는 # 명령은 전송하지 않습니다."},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text<MiniError>([&] { validate_chat_text(c.value); }), c.message) << c.value;
    // The full-line check refuses the trailing line break the body check trims.
    EXPECT_EQ(error_text<MiniError>([] { validate_chat_message(json("안녕\n")); }),
              "멘트에는 줄바꿈·제어문자·보이지 않는 문자를 넣을 수 없습니다.");
    EXPECT_EQ(validate_chat_message(json(repeat("가", 120))), repeat("가", 120));
}

TEST(ChatText, PiecesHaveFixedBoundariesAtFiftyUnits) {
    auto p = prepare_message(json(repeat("가", 50)));
    EXPECT_EQ(p.pieces, std::vector<std::string>{repeat("가", 50)});
    p = prepare_message(json(repeat("가", 51)));
    EXPECT_EQ(p.pieces, (std::vector<std::string>{repeat("가", 50), "가"}));
    EXPECT_EQ(p.ends, (std::vector<std::size_t>{50, 51}));
    p = prepare_message(json(repeat(EMOJI, 26)));
    EXPECT_EQ(p.pieces, (std::vector<std::string>{repeat(EMOJI, 25), EMOJI}));
    // An emoji that would cross the boundary starts the next piece whole.
    p = prepare_message(json("a" + repeat(EMOJI, 25)));
    EXPECT_EQ(p.pieces, (std::vector<std::string>{"a" + repeat(EMOJI, 24), EMOJI}));
    EXPECT_EQ(p.ends, (std::vector<std::size_t>{25, 26}));
    // A piece of white space only is dropped; a piece is trimmed.
    p = prepare_message(json(repeat("가", 50) + repeat(" ", 50) + " 끝"));
    EXPECT_EQ(p.pieces, (std::vector<std::string>{repeat("가", 50), "끝"}));
    EXPECT_EQ(p.ends, (std::vector<std::size_t>{50, 102}));
    // A second piece that starts with "#" refuses the whole line.
    EXPECT_EQ(error_text<MiniError>([] { prepare_message(json(repeat("가", 50) + " #태그")); }),
              "일반 멘트만 지원합니다. / 또는 # 명령은 전송하지 않습니다.");
    EXPECT_TRUE(prepare_message(json(""), true).pieces.empty());
}

TEST(ChatSettings, DefaultsAndNormalisation) {
    EXPECT_EQ(normalize_chat_settings(nullptr), default_chat_settings());
    EXPECT_EQ(default_chat_settings()["quick_messages"].size(), 4u);
    const json settings = normalize_chat_settings({
        {"quick_messages", {{{"id", "a-1"}, {"label", "  인사 "}, {"text", " 반가워요 "}}, {{"id", "b_2"}}}},
        {"dungeon", {{"enabled", true}, {"text", " 잘 부탁드려요 "}}},
        {"nearby", {{"names", {" 철수 ", "영희", "철수"}}}},
        {"skip_confirmation", true},
        {"cooldown_seconds", 5},
    });
    EXPECT_EQ(settings["quick_messages"],
              (json{{{"id", "a-1"}, {"label", "인사"}, {"text", "반가워요"}}, {{"id", "b_2"}, {"label", "빠른 멘트"}, {"text", ""}}}));
    EXPECT_EQ(settings["dungeon"], (json{{"enabled", true}, {"text", "잘 부탁드려요"}}));
    EXPECT_EQ(settings["nearby"], (json{{"enabled", false}, {"names", {"철수", "영희"}}, {"text", ""}}));
    EXPECT_EQ(settings["skip_confirmation"], true);
    EXPECT_FALSE(settings.contains("cooldown_seconds"));
}

TEST(ChatSettings, Refusals) {
    json many = json::array();
    for (int i = 0; i < 1001; ++i) many.push_back({{"id", "q" + std::to_string(i)}});
    json names = json::array();
    for (int i = 0; i < 1001; ++i) names.push_back("n" + std::to_string(i));
    struct Case {
        json value;
        std::string message;
    };
    const std::vector<Case> cases = {
        {json::array(), "멘트 설정 형식 오류"},
        {{{"other", 1}}, "멘트 설정 형식 오류"},
        {{{"quick_messages", "x"}}, "빠른 멘트 설정 형식 오류"},
        {{{"quick_messages", {{{"id", "a"}, {"icon", "x"}}}}}, "빠른 멘트 설정 형식 오류"},
        {{{"quick_messages", many}}, "빠른 멘트는 최대 1000개까지 저장할 수 있습니다."},
        {{{"quick_messages", {{{"label", "x"}}}}}, "빠른 멘트 식별자가 없거나 중복되었습니다."},
        {{{"quick_messages", {{{"id", "a b"}}}}}, "빠른 멘트 식별자가 없거나 중복되었습니다."},
        {{{"quick_messages", {{{"id", std::string(65, 'a')}}}}}, "빠른 멘트 식별자가 없거나 중복되었습니다."},
        {{{"quick_messages", {{{"id", "a"}}, {{"id", "a"}}}}}, "빠른 멘트 식별자가 없거나 중복되었습니다."},
        {{{"quick_messages", {{{"id", "a"}, {"label", " "}}}}}, "빠른 멘트 제목은 1~40자입니다."},
        {{{"quick_messages", {{{"id", "a"}, {"label", repeat("가", 41)}}}}}, "빠른 멘트 제목은 1~40자입니다."},
        {{{"quick_messages", {{{"id", "a"}, {"text", "/dance"}}}}}, "일반 멘트만 지원합니다. / 또는 # 명령은 전송하지 않습니다."},
        {{{"dungeon", "on"}}, "dungeon 설정 형식 오류"},
        {{{"dungeon", {{"enabled", true}, {"delay", 1}}}}, "dungeon 설정 형식 오류"},
        {{{"dungeon", {{"enabled", 1}}}}, "자동 멘트 사용 여부는 참/거짓이어야 합니다."},
        {{{"dungeon", {{"enabled", true}}}}, "전송할 멘트를 입력해 주세요."},
        {{{"nearby", {{"enabled", true}, {"text", "안녕"}}}}, std::string(NEARBY_REASON)},
        {{{"nearby", {{"names", "철수"}}}}, "캐릭터 목록 형식 오류"},
        {{{"nearby", {{"names", names}}}}, "캐릭터 목록 형식 오류"},
        {{{"nearby", {{"names", {repeat("가", 51)}}}}}, "캐릭터 이름 형식 오류"},
        {{{"nearby", {{"names", {"a\tb"}}}}}, "캐릭터 이름 형식 오류"},
        {{{"skip_confirmation", "yes"}}, "멘트 확인창 생략 여부는 참/거짓이어야 합니다."},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(error_text<MiniError>([&] { normalize_chat_settings(cases[i].value); }), cases[i].message) << i;
    }
}


// ---- the batch sender ----

// Scripted answers of write_chat; runs the before-send step as the
// connector does, right before the command would start.
class ScriptedWriter final : public ChatWriter {
public:
    std::vector<json> answers;  // taken in order, the last repeats
    std::vector<std::string> sent;
    std::vector<double> sent_at;
    std::function<void(std::size_t call)> during;
    base::Clock* clock = nullptr;

    json write_chat(const json& text, bool confirmed, const std::function<void()>& before_send,
                    ChatConfirmation*) override {
        EXPECT_TRUE(confirmed);
        if (before_send) before_send();
        const std::size_t call = sent.size();
        sent.push_back(text.get<std::string>());
        sent_at.push_back(std::chrono::duration<double>(clock->monotonic_now().time_since_epoch()).count());
        if (during) during(call);
        return answers.empty() ? json{{"message", "ok"}} : answers[std::min(call, answers.size() - 1)];
    }
};

// A virtual clock that lets a test look at the sender while it waits.
class WatchedClock final : public base::Clock {
public:
    base::WallTime utc_now() override { return inner.utc_now(); }
    base::MonoTime monotonic_now() override { return inner.monotonic_now(); }
    bool sleep_for(base::Duration d, std::stop_token stop) override {
        if (on_sleep) on_sleep();
        return inner.sleep_for(d, stop);
    }
    base::VirtualClock inner;
    std::function<void()> on_sleep;
};

class ChatSender : public ::testing::Test {
protected:
    WatchedClock clock;
    ScriptedWriter writer;
    std::vector<json> emitted;
    std::unique_ptr<ChatMessages> chat;

    void SetUp() override {
        writer.clock = &clock;
        chat = std::make_unique<ChatMessages>(writer, json(nullptr), [this](const json& r) { emitted.push_back(r); }, &clock);
    }
};

TEST_F(ChatSender, PiecesGoAtLeastTheIntervalApartWhileTheProgressCountsDown) {
    std::vector<double> countdown;
    clock.on_sleep = [&] {
        const json progress = chat->status()["progress"];
        if (progress["phase"] == "waiting") countdown.push_back(progress["next_send_in_seconds"].get<double>());
    };
    const json result = chat->send_text(json(repeat("가", 120)), true);
    ASSERT_EQ(writer.sent.size(), 3u);
    EXPECT_GE(writer.sent_at[1] - writer.sent_at[0], 3.1 - 1e-9);
    EXPECT_GE(writer.sent_at[2] - writer.sent_at[1], 3.1 - 1e-9);
    ASSERT_GE(countdown.size(), 2u);
    EXPECT_GT(countdown.front(), countdown.back());
    EXPECT_EQ(result["status"], "sent");
    EXPECT_EQ(result["sent_count"], 3);
    EXPECT_EQ(result["message"], "멘트 전송 완료 · 3/3개");
    EXPECT_EQ(emitted.size(), 1u);
    EXPECT_EQ(chat->status()["last_result"], result);
    EXPECT_EQ(chat->status()["progress"]["phase"], "idle");
}

TEST_F(ChatSender, ARejectedPieceStopsTheBatchWithWhatIsLeft) {
    writer.answers = {json{{"message", "ok"}}, json{{"status", "rate_limited"}, {"message", "잠시 후 다시"}}};
    const std::string line = repeat("가", 50) + repeat("나", 50) + "다라";
    const json result = chat->send_text(json(line), true);
    EXPECT_EQ(result["status"], "rejected");
    EXPECT_EQ(result["reason"], "잠시 후 다시");
    EXPECT_EQ(result["sent_count"], 1);
    EXPECT_EQ(result["failed_chunk"], 2);
    EXPECT_EQ(result["failed_text"], repeat("나", 50));
    EXPECT_EQ(result["failed_attempted"], true);
    EXPECT_EQ(result["remaining_includes_failed"], false);
    EXPECT_EQ(result["remaining_text"], "다라");
    EXPECT_EQ(result["message"], "멘트 전송 중단 · 1/3개 전송 완료");
    EXPECT_EQ(writer.sent.size(), 2u);

    writer.answers = {json::array()};
    EXPECT_EQ(chat->send_text(json("안녕"), true)["status"], "unknown");
}

TEST_F(ChatSender, ConfigureDuringABatchCancelsItsNextPiece) {
    writer.during = [&](std::size_t call) {
        if (call == 0) chat->configure(json(nullptr));
    };
    const json result = chat->send_text(json(repeat("가", 60)), true);
    EXPECT_EQ(result["status"], "cancelled");
    EXPECT_EQ(result["reason"], "멘트 전송 전 설정 변경 또는 종료로 취소했습니다.");
    EXPECT_EQ(result["sent_count"], 1);
    EXPECT_EQ(result["remaining_includes_failed"], true);
    EXPECT_EQ(result["remaining_text"], repeat("가", 10));
    EXPECT_EQ(writer.sent.size(), 1u);
}

TEST_F(ChatSender, KeptSettingsComeBackExactlyAfterAChange) {
    chat->configure(json{{"dungeon", {{"enabled", true}, {"text", "잘 부탁드립니다"}}}}, true);
    const json before = chat->status();
    {
        // The holder's own calls go through while it holds the sender.
        const auto held = chat->hold();
        const ChatMessages::Kept kept = chat->keep();
        chat->configure(json(nullptr));
        EXPECT_EQ(chat->status()["dungeon_armed"], false);
        chat->put_back(kept);
    }
    EXPECT_EQ(chat->status(), before);
    EXPECT_EQ(chat->send_text(json("안녕"), true)["status"], "sent");
}

TEST_F(ChatSender, ClaimsAndQuickMessages) {
    EXPECT_EQ(error_text<MiniError>([&] { chat->send_text(json("안녕")); }), "멘트 내용을 확인한 뒤 전송해 주세요.");
    EXPECT_EQ(error_text<MiniError>([&] { chat->send_quick("q1", true, std::string("다른 내용")); }),
              "확인한 뒤 빠른 멘트 내용이 바뀌었습니다. 새 내용을 확인해 주세요.");
    EXPECT_EQ(error_text<MiniError>([&] { chat->send_quick("q9", true); }), "빠른 멘트를 찾지 못했습니다.");
    EXPECT_TRUE(writer.sent.empty());
    EXPECT_EQ(chat->send_quick("q1", true, std::string("안녕하세요."))["status"], "sent");
    chat->set_skip_confirmation(true);
    EXPECT_EQ(chat->send_text(json("반가워요"))["status"], "sent");
    writer.during = [&](std::size_t) {
        EXPECT_EQ(error_text<MiniError>([&] { chat->send_text(json("또"), true); }),
                  "이전 멘트의 전송 결과를 기다리고 있습니다.");
    };
    chat->send_text(json("하나"), true);
    chat->close();
    EXPECT_EQ(error_text<MiniError>([&] { chat->send_text(json("안녕"), true); }), "멘트 기능이 종료되었습니다.");
    EXPECT_EQ(error_text<MiniError>([&] { chat->configure(json(nullptr)); }), "멘트 기능이 종료되었습니다.");
}

TEST_F(ChatSender, ADungeonEntrySendsOncePerEventId) {
    const json settings = {{"dungeon", {{"enabled", true}, {"text", "잘 부탁드려요"}}}};
    EXPECT_EQ(chat->configure(settings)["dungeon"]["enabled"], false);  // not armed without the page's confirmation
    EXPECT_EQ(chat->dungeon_entered("run-1:entry-1")["reason"], "disabled");
    chat->configure(settings, true);
    EXPECT_EQ(chat->dungeon_entered("run-1:entry-1")["reason"], "duplicate_event");  // claimed while disabled
    EXPECT_EQ(chat->dungeon_entered("run-1:entry-2")["status"], "sent");
    EXPECT_EQ(chat->dungeon_entered("run-1:entry-2")["reason"], "duplicate_event");
    EXPECT_EQ(writer.sent, std::vector<std::string>{"잘 부탁드려요"});
    EXPECT_TRUE(chat->status()["dungeon_armed"].get<bool>());

    // A dungeon message waits for a batch in flight, and a change meanwhile cancels it.
    writer.during = [&](std::size_t call) {
        if (call != 1) return;
        const json waited = chat->dungeon_entered("run-1:entry-3", [&] { chat->configure(json(nullptr)); });
        EXPECT_EQ(waited["status"], "cancelled");
        EXPECT_EQ(waited["message"], "입장 멘트 대기 취소");
    };
    chat->send_text(json("지금"), true);
    EXPECT_EQ(writer.sent.size(), 2u);
}

}  // namespace
}  // namespace mini_torvek
