#include <gtest/gtest.h>

#include "base/base64.hpp"

namespace {

TEST(Base64, StandardAndUrlSafeAlphabets) {
    struct Case {
        std::string bytes, standard, url;
    };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
        {std::string("\0\0", 2), "AAA=", "AAA"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::base64_encode(c.bytes), c.standard) << c.standard;
        EXPECT_EQ(base::base64url_encode_unpadded(c.bytes), c.url) << c.url;
    }
}

}  // namespace
