// The Abyss party wipe read from the revive screen's header and footer
// captions: a personal death is never a wipe, the footer alone proves one
// only when it was seen whole, and the header's message proves one by itself.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/dungeon/abyss_wipe.hpp"

namespace mini_torvek::dungeon {
namespace {

TEST(AbyssWipe, EachReviveCaptionHasItsRoleAfterNormalisation) {
    const struct {
        const char* caption;
        const char* role;  // empty: none
    } cases[] = {
        {"여기서 부활", "here"},
        {"여기서 부할", "here"},  // the recogniser's usual slip
        {"도움 요청 그만두기", "help"},
        {"여신상에서 부활", "checkpoint"},
        {"캠프파이어에서 부할", "checkpoint"},
        {"성장 가이드", "guide"},
        {"[성장가이드]", "guide"},
        {"확인", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        const std::optional<std::string> role = wipe_caption_role(c.caption);
        EXPECT_EQ(role.value_or(""), c.role) << c.caption;
    }
}

TEST(AbyssWipe, TheFrameIsClassifiedFromTheFooterRolesFirstAndTheHeaderLast) {
    const std::string title = "파티원이 모두 전멸하였습니다.";
    const struct {
        const char* name;
        std::string upper;
        std::vector<std::string> captions;
        bool complete;
        const char* expected;
    } cases[] = {
        // A personal death: the header does not count.
        {"own death with the header", title, {"여기서 부활", "성장 가이드"}, true, "unknown"},
        {"help request with the header", title, {"도움 요청 그만두기"}, true, "unknown"},
        {"all three personal controls", "", {"도움 요청 그만두기", "여기서 부할", "성장 가이드"}, true, "alive"},
        // The footer alone, seen whole.
        {"growth guide alone", "", {"성장 가이드"}, true, "wipe"},
        {"checkpoint and guide", "", {"성장 가이드", "여신상에서 부활"}, true, "wipe"},
        {"footer not whole", "", {"성장 가이드"}, false, "unknown"},
        {"two guides", "", {"성장 가이드", "성장 가이드"}, true, "unknown"},
        {"checkpoint alone", "", {"캠프파이어에서 부활"}, true, "unknown"},
        // The header proves it when the footer cannot.
        {"header over an incomplete footer", title, {"성장 가이드"}, false, "wipe"},
        {"header alone", title, {}, false, "wipe"},
        {"nothing read", "", {}, false, "unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wipe_state_text(classify_wipe(c.upper, c.captions, c.complete)), c.expected) << c.name;
    }
}

TEST(AbyssWipe, TheDetectionFileIsCheckedWholeAndEachFaultIsNamed) {
    using nlohmann::json;
    const WipeDetection shipped = load_wipe_detection(fixtures::shipped_resources());
    EXPECT_EQ(shipped.exit_glyph_mask.size(), shipped.exit_glyph_mask.front().size());
    const json document = json::parse(std::ifstream(fixtures::shipped_resources() / "ui-rules" / "abyss-wipe-detection.json"));
    const struct {
        const char* named;
        std::function<void(json&)> change;
    } cases[] = {
        {"exit_glyph_mask", [](json& d) { d.erase("exit_glyph_mask"); }},
        {"exit_glyph_mask", [](json& d) { d["exit_glyph_mask"][1] = "#"; }},  // rows of unequal length
        {"exit_glyph_mask", [](json& d) { d["exit_glyph_mask"] = json::array({"...", "..."}); }},  // no glyph cell
        {"exit_glyph_mask", [](json& d) { d["exit_glyph_mask"] = json::array(); }},
        {"white_min", [](json& d) { d["white_min"] = 256; }},
        {"white_spread", [](json& d) { d["white_spread"] = "40"; }},
        {"shift_pixels", [](json& d) { d["shift_pixels"] = 1.5; }},
        {"shift_pixels", [](json& d) { d["shift_pixels"] = -1; }},
        {"minimum_recall", [](json& d) { d["minimum_recall"] = 1.01; }},
        {"minimum_precision", [](json& d) { d.erase("minimum_precision"); }},
        {"footer", [](json& d) { d["footer"] = json::array(); }},
        {"footer.green_min", [](json& d) { d["footer"].erase("green_min"); }},
        {"footer.gold_green_blue_ratio", [](json& d) { d["footer"]["gold_green_blue_ratio"] = nullptr; }},
        {"footer.minimum_fill", [](json& d) { d["footer"]["minimum_fill"] = -0.1; }},
    };
    for (const auto& c : cases) {
        json changed = document;
        c.change(changed);
        const std::string message = fixtures::error_text([&] { wipe_detection_from(changed); });
        EXPECT_TRUE(message.starts_with(MSG_WIPE_DETECTION)) << c.named << ": " << message;
        EXPECT_NE(message.find(c.named), std::string::npos) << c.named << ": " << message;
    }
    // A missing or unreadable file stops with the same message.
    fixtures::TempDir empty;
    EXPECT_TRUE(fixtures::error_text([&] { load_wipe_detection(empty.path()); }).starts_with(MSG_WIPE_DETECTION));
}

}  // namespace
}  // namespace mini_torvek::dungeon
