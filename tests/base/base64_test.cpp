#include <gtest/gtest.h>

#include <optional>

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

TEST(Base64, StrictDecodingAcceptsOnlyTheCanonicalSpelling) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"", std::string()},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        {"AAA=", std::string("\0\0", 2)},
        {"Zg", std::nullopt},       // padding missing
        {"Zg=", std::nullopt},      // padding short
        {"Zg===", std::nullopt},    // padding long
        {"Z===", std::nullopt},     // one character cannot carry a byte
        {"Zh==", std::nullopt},     // unused bits set
        {"Zm9=", std::nullopt},     // unused bits set
        {"-_-_", std::nullopt},     // URL-safe alphabet
        {"Zm9v\n", std::nullopt},   // white space
        {"Zm=v", std::nullopt},     // padding inside
        {"Zg==Zg==", std::nullopt}, // padding before the end
        {"Zm9\xc3\xa9", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::base64_decode_strict(c.text), c.bytes) << c.text;
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    for (std::size_t n = 0; n < all.size(); n += 37) {
        const std::string piece = all.substr(0, n);
        EXPECT_EQ(base::base64_decode_strict(base::base64_encode(piece)), piece);
    }
}

}  // namespace
