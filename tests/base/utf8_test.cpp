#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "base/text.hpp"

namespace base {
namespace {

TEST(Utf8, DecodesToCodePointsAndUtf16Units) {
    EXPECT_EQ(utf8_to_utf32("a마\U0001F600"), (std::u32string{U'a', U'마', U'\U0001F600'}));
    EXPECT_EQ(utf8_to_utf16("a마\U0001F600"), (std::u16string{u'a', u'마', 0xD83D, 0xDE00}));
    // A stray continuation byte and each byte of a cut-off sequence become
    // replacement characters.
    EXPECT_EQ(utf8_to_utf32("\x80z\xE2\x82"), (std::u32string{0xFFFD, U'z', 0xFFFD, 0xFFFD}));
    std::string round;
    for (char32_t cp : utf8_to_utf32("가나 \U00010348")) append_utf8(round, cp);
    EXPECT_EQ(round, "가나 \U00010348");
}

TEST(Utf16, StrictBytesInEitherOrder) {
    using namespace std::string_literals;
    struct Case {
        std::string bytes;
        ByteOrder order;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"a\0\xC8\xB9"s, ByteOrder::little_endian, "a마"},
        {"\0a\xB9\xC8"s, ByteOrder::big_endian, "a마"},
        {"\x3D\xD8\x00\xDE"s, ByteOrder::little_endian, "\U0001F600"},
        {"\xD8\x3D\xDE\x00"s, ByteOrder::big_endian, "\U0001F600"},
        {""s, ByteOrder::little_endian, ""},
        {"a\0b"s, ByteOrder::little_endian, std::nullopt},              // odd byte count
        {"\x3D\xD8"s, ByteOrder::little_endian, std::nullopt},          // high surrogate at the end
        {"\x3D\xD8" "a\0"s, ByteOrder::little_endian, std::nullopt},   // high surrogate, no low one
        {"\x00\xDE" "a\0"s, ByteOrder::little_endian, std::nullopt},   // low surrogate first
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf16_bytes_to_utf8(c.bytes, c.order), c.text) << testing::PrintToString(c.bytes);
        EXPECT_EQ(decode_utf16(c.bytes, c.order).has_value(), c.text.has_value());
    }
}

TEST(Utf16, LengthCountsCharactersBeyondTheBasicPlaneTwice) {
    EXPECT_EQ(utf16_length(""), 0u);
    EXPECT_EQ(utf16_length("a마"), 2u);
    EXPECT_EQ(utf16_length("a\U0001F600"), 3u);
    EXPECT_EQ(utf16_length("\x80z"), 1u);  // a stray continuation byte adds nothing
}

TEST(UnicodeSpace, TheTwoSetsDifferOnlyByTheInformationSeparators) {
    for (char32_t c : {U' ', U'\t', U'\r', char32_t{0x85}, char32_t{0xA0}, char32_t{0x1680}, char32_t{0x2000},
                       char32_t{0x200A}, char32_t{0x2028}, char32_t{0x202F}, char32_t{0x205F}, char32_t{0x3000}}) {
        EXPECT_TRUE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
        EXPECT_TRUE(is_unicode_space(c)) << static_cast<unsigned>(c);
    }
    for (char32_t c = 0x1C; c <= 0x1F; ++c) {
        EXPECT_FALSE(is_unicode_white_space(c)) << static_cast<unsigned>(c);
        EXPECT_TRUE(is_unicode_space(c)) << static_cast<unsigned>(c);
    }
    for (char32_t c : {U'a', char32_t{0x08}, char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x1B}}) {
        EXPECT_FALSE(is_unicode_space(c)) << static_cast<unsigned>(c);
    }
}

TEST(PercentEncoding, KeepsOnlyTheUnreservedBytesAndSlashes) {
    EXPECT_EQ(percent_encode_path("web-ui/app_1.0~x.js"), "web-ui/app_1.0~x.js");
    EXPECT_EQ(percent_encode_path("a b?c#%"), "a%20b%3Fc%23%25");
    EXPECT_EQ(percent_encode_path("가"), "%EA%B0%80");
}

// Each particle after a vowel, a final consonant and a final ㄹ, which only
// 으로/로 treats apart; the end of the word is its last syllable or digit.
TEST(KoreanParticle, FollowsTheFinalSyllableOfTheWord) {
    struct Case {
        std::string_view word;
        Particle particle;
        std::string_view expected;
    };
    const Case cases[] = {
        {"데이안", Particle::toward, "데이안으로"},
        {"티르코네일", Particle::toward, "티르코네일로"},
        {"선택 위치", Particle::toward, "선택 위치로"},
        {"던바튼", Particle::toward, "던바튼으로"},
        {"각 항목의 악기", Particle::object, "각 항목의 악기를"},
        {"악보 제목", Particle::object, "악보 제목을"},
        {"티르코네일", Particle::object, "티르코네일을"},
        {"노라", Particle::subject, "노라가"},
        {"던컨", Particle::subject, "던컨이"},
        {"라사", Particle::topic, "라사는"},
        {"케이틴", Particle::topic, "케이틴은"},
        {"노라", Particle::with, "노라와"},
        {"던컨", Particle::with, "던컨과"},
        {"퍼거스 (대장장이)", Particle::with, "퍼거스 (대장장이)와"},
        {"「던컨」", Particle::with, "「던컨」과"},
        {"3번 통로", Particle::toward, "3번 통로로"},
        {"1", Particle::toward, "1로"},
        {"7", Particle::object, "7을"},
        {"2", Particle::object, "2를"},
        {"10", Particle::subject, "10이"},
        {"Nora", Particle::object, "Nora을(를)"},
        {"Nora", Particle::toward, "Nora(으)로"},
        {"", Particle::topic, "은(는)"},
    };
    for (const Case& c : cases) EXPECT_EQ(with_particle(c.word, c.particle), c.expected) << c.word;
}

TEST(RandomSource, SeededDrawsRepeatAndStayInRange) {
    SeededRandom a(42), b(42);
    for (int i = 0; i < 1000; ++i) {
        const double x = a.triangular(1.0, 2.0, 1.2);
        EXPECT_EQ(x, b.triangular(1.0, 2.0, 1.2));
        EXPECT_TRUE(x >= 1.0 && x <= 2.0);
        const double u = a.uniform(-1, 1);
        b.uniform(-1, 1);
        EXPECT_TRUE(u >= -1 && u < 1);
    }
    EXPECT_EQ(a.triangular(3, 3, 3), 3);
    const double s = system_random().unit();
    EXPECT_TRUE(s >= 0 && s < 1);
}

}  // namespace
}  // namespace base
