#include <gtest/gtest.h>

#include <set>

#include "base/digest.hpp"

namespace {

TEST(Digest, Sha256KnownVectors) {
    EXPECT_EQ(base::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(base::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    base::Sha256 h;
    h.update("a");
    h.update("bc");
    EXPECT_EQ(h.finish_hex(), base::sha256_hex("abc"));
}

TEST(Digest, HmacSha256Rfc4231Case2) {
    EXPECT_EQ(base::hmac_sha256_hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Digest, RandomHexHasTheAskedLengthAndVaries) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        const auto h = base::random_hex(36);
        ASSERT_EQ(h.size(), 36u);
        ASSERT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(h);
    }
    EXPECT_EQ(seen.size(), 20u);
    EXPECT_EQ(base::random_bytes(32).size(), 32u);
}

TEST(Digest, HexRoundTripAndConstantTimeCompare) {
    EXPECT_EQ(base::from_hex(base::to_hex(std::string_view("\x00\xff\x10", 3))), std::string("\x00\xff\x10", 3));
    EXPECT_EQ(base::from_hex("ABcd"), "\xab\xcd");
    EXPECT_THROW(base::from_hex("abc"), std::invalid_argument);
    EXPECT_THROW(base::from_hex("zz"), std::invalid_argument);
    EXPECT_TRUE(base::constant_time_equal("abc", "abc"));
    EXPECT_FALSE(base::constant_time_equal("abc", "abd"));
    EXPECT_FALSE(base::constant_time_equal("abc", "abcd"));
    EXPECT_TRUE(base::constant_time_equal("", ""));
}

}  // namespace

#include "base/uuid.hpp"

namespace base {
namespace {

TEST(Uuid, VersionFourInBothWrittenForms) {
    const std::string hex = uuid4_hex();
    ASSERT_EQ(hex.size(), 32u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(hex[12], '4');
    EXPECT_NE(std::string("89ab").find(hex[16]), std::string::npos);
    const std::string text = uuid4_text();
    ASSERT_EQ(text.size(), 36u);
    for (const std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(text[dash], '-');
    EXPECT_EQ(text[14], '4');
    EXPECT_NE(uuid4_hex(), hex);
}

}  // namespace
}  // namespace base
