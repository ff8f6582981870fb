#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include "base/random.hpp"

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
