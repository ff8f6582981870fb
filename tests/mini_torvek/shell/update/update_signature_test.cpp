#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "base/base64.hpp"
#include "fixtures/update_fixtures.hpp"
#include "refusal.hpp"
#include "mini_torvek/shell/update_signature.hpp"

namespace {

using update_test::refusal;

using namespace mini_torvek;
using namespace mini_torvek::update_signature;
using fixtures::Doc;


Document doc(const Doc& d) { return update_format::read_json(d.dump()); }

constexpr long long NOW = 1'800'000'000;  // 2027-01-15T08:00:00Z
const base::WallTime NOW_TIME{std::chrono::seconds{NOW}};

TEST(UpdateSignature, DomainTagsAreDistinctAndNulTerminated) {
    EXPECT_EQ(DOMAIN.size(), 26u);
    EXPECT_EQ(PACKAGE_DOMAIN.size(), 26u);
    EXPECT_EQ(DOMAIN.back(), '\0');
    EXPECT_EQ(PACKAGE_DOMAIN.back(), '\0');
    EXPECT_NE(DOMAIN, PACKAGE_DOMAIN);
}

TEST(UpdateSignature, TrustFileTable) {
    fixtures::Ed25519Key key;
    struct Case {
        std::string what;
        std::function<void(Doc&)> change;
        std::string message;
    };
    const Case cases[] = {
        {"good", [](Doc&) {}, ""},
        {"port 443", [](Doc& t) { t["base_url"] = "https://updates.test:443/"; }, ""},
        {"scheme case", [](Doc& t) { t["base_url"] = "HTTPS://updates.test/"; }, ""},
        {"schema 1.0", [](Doc& t) { t["schema"] = 1.0; }, ""},
        {"five keys", [](Doc& t) { t.erase("channel"); }, "온라인 업데이트의 내장 신뢰 설정이 올바르지 않습니다."},
        {"schema true", [](Doc& t) { t["schema"] = true; }, "온라인 업데이트의 내장 신뢰 설정이 올바르지 않습니다."},
        {"other product", [](Doc& t) { t["product"] = "other"; }, "제품 또는 배포 채널이 올바르지 않습니다."},
        {"other channel", [](Doc& t) { t["channel"] = "beta"; }, "제품 또는 배포 채널이 올바르지 않습니다."},
        {"http", [](Doc& t) { t["base_url"] = "http://updates.test/"; }, "업데이트 서버는 인증된 HTTPS 주소여야 합니다."},
        {"port 8443", [](Doc& t) { t["base_url"] = "https://updates.test:8443/"; },
         "업데이트 서버는 인증된 HTTPS 주소여야 합니다."},
        {"longer path", [](Doc& t) { t["base_url"] = "https://updates.test/x/"; },
         "업데이트 서버는 인증된 HTTPS 주소여야 합니다."},
        {"user", [](Doc& t) { t["base_url"] = "https://me@updates.test/"; },
         "업데이트 서버는 인증된 HTTPS 주소여야 합니다."},
        {"query", [](Doc& t) { t["base_url"] = "https://updates.test/?a"; },
         "업데이트 서버는 인증된 HTTPS 주소여야 합니다."},
        {"no host", [](Doc& t) { t["base_url"] = "https:///"; }, "업데이트 서버는 인증된 HTTPS 주소여야 합니다."},
        {"sequence 0", [](Doc& t) { t["minimum_sequence"] = 0; }, "최소 목록 순서가 올바르지 않습니다."},
        {"sequence fraction", [](Doc& t) { t["minimum_sequence"] = 1.5; }, "최소 목록 순서가 올바르지 않습니다."},
        {"no keys", [](Doc& t) { t["public_keys"] = Doc::object(); }, "내장 서명 공개키가 없습니다."},
        {"five public keys", [](Doc& t) {
             for (int i = 0; i < 4; ++i) t["public_keys"]["k" + std::to_string(i)] = "x";
         }, "내장 서명 공개키가 없습니다."},
        {"upper-case key id", [&](Doc& t) {
             std::string id = key.key_id();
             for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             t["public_keys"] = {{id, key.public_key_b64()}};
         }, "내장 공개키 식별자가 다릅니다."},
        {"short key", [&](Doc& t) { t["public_keys"] = {{key.key_id(), base::base64_encode("short")}}; },
         "전자서명 길이가 올바르지 않습니다."},
    };
    for (const auto& c : cases) {
        Doc trust = fixtures::trust_document({&key});
        c.change(trust);
        EXPECT_EQ(refusal([&] { validate_trust(doc(trust)); }), c.message) << c.what;
    }
}

TEST(UpdateSignature, VersionsTimesAndBase64) {
    EXPECT_EQ(version("0.10.0"), (Version{0, 10, 0}));
    EXPECT_GT(version("0.10.0"), version("0.9.9"));
    for (const char* bad : {"1.2.3-beta", "01.2.3", "1.2", "1.2.3.4", "1..3", "a.b.c", ""}) {
        EXPECT_EQ(refusal([&] { version(bad); }), "정식 소프트웨어 버전 형식이 올바르지 않습니다.") << bad;
    }
    struct TimeCase {
        std::string text, message;
    };
    const TimeCase times[] = {
        {"2028-02-29T23:59:59Z", ""},
        {"2027-02-29T00:00:00Z", "업데이트 목록의 시각이 올바르지 않습니다."},
        {"2026-02-30T00:00:00Z", "업데이트 목록의 시각이 올바르지 않습니다."},
        {"2026-13-01T00:00:00Z", "업데이트 목록의 시각이 올바르지 않습니다."},
        {"2026-01-01T24:00:00Z", "업데이트 목록의 시각이 올바르지 않습니다."},
        {"2026-01-01T00:00:60Z", "업데이트 목록의 시각이 올바르지 않습니다."},
        {"2026-01-01T00:00:00", "업데이트 목록의 시각 형식이 올바르지 않습니다."},
        {"2026-01-01 00:00:00Z", "업데이트 목록의 시각 형식이 올바르지 않습니다."},
        {"2026-01-01T00:00:00.5Z", "업데이트 목록의 시각 형식이 올바르지 않습니다."},
    };
    for (const auto& t : times) EXPECT_EQ(refusal([&] { utc_time(t.text); }), t.message) << t.text;
    EXPECT_EQ(utc_time(fixtures::utc_text(NOW)), NOW_TIME);

    EXPECT_EQ(b64(Document("Zm9v")), "foo");
    EXPECT_EQ(refusal([&] { b64(Document(1)); }), "전자서명 값이 올바르지 않습니다.");
    EXPECT_EQ(refusal([&] { b64(Document("Zm9v!")); }), "전자서명 인코딩이 올바르지 않습니다.");
    EXPECT_EQ(refusal([&] { b64(Document("Zm9v"), 4); }), "전자서명 길이가 올바르지 않습니다.");
}

class CatalogTest : public ::testing::Test {
protected:
    CatalogTest() : trust_(doc(fixtures::trust_document({&key_}, "main", 5))) {}

    Doc payload() const {
        return fixtures::catalog_payload("release-main-20270115-080000", std::string(64, 'a'), 1234, NOW);
    }
    std::string signed_catalog(const Doc& payload_doc) const {
        return fixtures::dump(fixtures::signed_envelope(key_, DOMAIN, payload_doc.dump()));
    }
    std::string verify(const std::string& raw, long long now = NOW) const {
        return refusal([&] { verify_catalog(raw, trust_, base::WallTime{std::chrono::seconds{now}}); });
    }

    fixtures::Ed25519Key key_;
    Document trust_;
};

TEST_F(CatalogTest, AGoodCatalogAnswersItsFieldsWithKeyAndDigest) {
    const Doc p = payload();
    const Document verified = verify_catalog(signed_catalog(p), trust_, NOW_TIME);
    EXPECT_EQ(verified["revision"], "release-main-20270115-080000");
    EXPECT_EQ(verified["signature_key_id"], key_.key_id());
    EXPECT_EQ(verified["catalog_sha256"], fixtures::sha256_hex(p.dump()));
    EXPECT_EQ(verified["artifact"]["bytes"], 1234);
}

TEST_F(CatalogTest, PayloadRulesTable) {
    struct Case {
        std::string what;
        std::function<void(Doc&)> change;
        std::string message;
    };
    const long long issued = NOW - 3600;
    const Case cases[] = {
        {"fifteenth key", [](Doc& p) { p["extra"] = 1; }, "배포 목록의 항목이 올바르지 않습니다."},
        {"schema 2", [](Doc& p) { p["schema"] = 2; }, "배포 목록의 항목이 올바르지 않습니다."},
        {"other channel", [](Doc& p) { p["channel"] = "beta"; }, "다른 제품 또는 버전 체계의 업데이트입니다."},
        {"epoch 1", [](Doc& p) { p["version_epoch"] = 1; }, "다른 제품 또는 버전 체계의 업데이트입니다."},
        {"engine api 2", [](Doc& p) { p["engine_api"] = 2; }, "다른 제품의 업데이트 엔진입니다."},
        {"sequence below minimum", [](Doc& p) { p["sequence"] = 4; }, "업데이트 목록 순서가 올바르지 않습니다."},
        {"sequence 2^53 - 1", [](Doc& p) { p["sequence"] = 9007199254740991LL; }, ""},
        {"sequence 2^53", [](Doc& p) { p["sequence"] = 9007199254740992LL; }, "업데이트 목록 순서가 올바르지 않습니다."},
        {"sequence true", [](Doc& p) { p["sequence"] = true; }, "업데이트 목록 순서가 올바르지 않습니다."},
        {"pre-release version", [](Doc& p) { p["version"] = "1.2.3-beta"; }, "정식 소프트웨어 버전 형식이 올바르지 않습니다."},
        {"leading zero", [](Doc& p) { p["minimum_host_version"] = "01.2.3"; },
         "정식 소프트웨어 버전 형식이 올바르지 않습니다."},
        {"other revision", [](Doc& p) { p["revision"] = "release-mini-20270115-080000"; },
         "제품의 배포 식별자가 올바르지 않습니다."},
        {"summary number", [](Doc& p) { p["summary"] = 1; }, "배포 설명이 올바르지 않습니다."},
        {"issued 4 minutes ahead", [&](Doc& p) { p["issued_at"] = fixtures::utc_text(NOW + 240); }, ""},
        {"issued 6 minutes ahead", [&](Doc& p) { p["issued_at"] = fixtures::utc_text(NOW + 360); },
         "업데이트 목록이 만료됐거나 PC 시각을 확인해야 합니다. 기존 프로그램은 유지합니다."},
        {"90 days", [&](Doc& p) { p["expires_at"] = fixtures::utc_text(issued + 90 * 86400); }, ""},
        {"90 days and a second", [&](Doc& p) { p["expires_at"] = fixtures::utc_text(issued + 90 * 86400 + 1); },
         "업데이트 목록이 만료됐거나 PC 시각을 확인해야 합니다. 기존 프로그램은 유지합니다."},
        {"expires at now", [&](Doc& p) { p["expires_at"] = fixtures::utc_text(NOW); },
         "업데이트 목록이 만료됐거나 PC 시각을 확인해야 합니다. 기존 프로그램은 유지합니다."},
        {"expires a second later", [&](Doc& p) { p["expires_at"] = fixtures::utc_text(NOW + 1); }, ""},
        {"bad time", [](Doc& p) { p["issued_at"] = "2027-01-15T08:00:00+00:00"; },
         "업데이트 목록의 시각 형식이 올바르지 않습니다."},
        {"artifact kind", [](Doc& p) { p["artifact"]["kind"] = "full"; }, "앱 업데이트 파일 정보가 올바르지 않습니다."},
        {"artifact extra", [](Doc& p) { p["artifact"]["x"] = 1; }, "앱 업데이트 파일 정보가 올바르지 않습니다."},
        {"artifact elsewhere", [](Doc& p) { p["artifact"]["path"] = "packages/main/other/x-app-update.zip"; },
         "배포 파일이 지정된 제품 경로에 있지 않습니다."},
        {"artifact name", [](Doc& p) {
             p["artifact"]["path"] = "packages/main/release-main-20270115-080000/x.zip";
         }, "배포 파일이 지정된 제품 경로에 있지 않습니다."},
        {"artifact percent", [](Doc& p) {
             p["artifact"]["path"] = "packages/main/release-main-20270115-080000/x%2e-app-update.zip";
         }, "배포 파일이 지정된 제품 경로에 있지 않습니다."},
        {"artifact dot-dot", [](Doc& p) { p["artifact"]["path"] = "packages/../x-app-update.zip"; },
         "업데이트 경로에 금지된 이름이 있습니다: 'packages/../x-app-update.zip'"},
        {"artifact empty", [](Doc& p) { p["artifact"]["bytes"] = 0; }, "배포 파일 크기 또는 해시가 올바르지 않습니다."},
        {"artifact too large", [](Doc& p) { p["artifact"]["bytes"] = 536870913; },
         "배포 파일 크기 또는 해시가 올바르지 않습니다."},
        {"artifact largest", [](Doc& p) { p["artifact"]["bytes"] = 536870912; }, ""},
        {"artifact digest", [](Doc& p) { p["artifact"]["sha256"] = std::string(64, 'A'); },
         "배포 파일 크기 또는 해시가 올바르지 않습니다."},
    };
    for (const auto& c : cases) {
        Doc p = payload();
        c.change(p);
        EXPECT_EQ(verify(signed_catalog(p)), c.message) << c.what;
    }
}

TEST_F(CatalogTest, EnvelopeAndSignatureTable) {
    fixtures::Ed25519Key stranger;
    const Doc p = payload();
    const std::string good = signed_catalog(p);
    auto envelope = [&](const std::function<void(Doc&)>& change) {
        Doc e = Doc::parse(good);
        change(e);
        return e.dump();
    };
    // The same JSON in other bytes is another payload: the signature covers the bytes.
    const std::string reencoded = envelope([&](Doc& e) { e["payload"] = base::base64_encode(p.dump(2)); });
    struct Case {
        std::string what, raw, message;
    };
    const Case cases[] = {
        {"good", good, ""},
        {"empty", "", "업데이트 목록 크기가 올바르지 않습니다."},
        {"too large", std::string(262145, ' '), "업데이트 목록 크기가 올바르지 않습니다."},
        {"not json", "{", "업데이트 JSON 형식이 올바르지 않습니다."},
        {"fifth key", envelope([](Doc& e) { e["x"] = 1; }), "서명된 업데이트 목록 형식이 올바르지 않습니다."},
        {"schema 2", envelope([](Doc& e) { e["schema"] = 2; }), "서명된 업데이트 목록 형식이 올바르지 않습니다."},
        {"unknown key", envelope([&](Doc& e) { e["key_id"] = stranger.key_id(); }), "신뢰하지 않는 제작자의 업데이트입니다."},
        {"empty payload", envelope([](Doc& e) { e["payload"] = ""; }), "서명 내용이 너무 큽니다."},
        {"payload not base64", envelope([](Doc& e) { e["payload"] = "!!!!"; }), "전자서명 인코딩이 올바르지 않습니다."},
        {"short signature", envelope([](Doc& e) { e["signature"] = base::base64_encode("x"); }),
         "전자서명 길이가 올바르지 않습니다."},
        {"re-encoded payload", reencoded, "업데이트 제작자 전자서명을 확인하지 못했습니다."},
        {"signed by a stranger under our id", envelope([&](Doc& e) {
             e["signature"] = fixtures::signed_envelope(stranger, DOMAIN, p.dump())["signature"];
         }), "업데이트 제작자 전자서명을 확인하지 못했습니다."},
        {"package domain", fixtures::dump(fixtures::signed_envelope(key_, PACKAGE_DOMAIN, p.dump())),
         "업데이트 제작자 전자서명을 확인하지 못했습니다."},
        {"duplicate key", "{\"schema\": 1, \"schema\": 1}", "JSON에 중복 키가 있습니다: schema"},
    };
    for (const auto& c : cases) EXPECT_EQ(verify(c.raw), c.message) << c.what;
}

}  // namespace
