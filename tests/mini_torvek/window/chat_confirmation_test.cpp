// Approval of the chat send popup: which OCR readings count as this
// request's popup, and the one guarded key press of a pending command.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/rules.hpp"
#include "mini_torvek/window/chat_confirmation.hpp"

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
    EXPECT_GT(rules.confirmation_timeout_seconds, 0);
    const OcrResult shown = chat_rows({rules.title, "다음 내용을 채팅으로 보낼까요?", "안녕", "취소", "보내기", rules.confirm_key});
    EXPECT_EQ(chat_confirmation::popup_state(shown, "안녕"), PopupState::matching);
}

}  // namespace
}  // namespace mini_torvek
