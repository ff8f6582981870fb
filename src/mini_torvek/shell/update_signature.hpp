#pragma once
// Who published an update: the trust file's rules, the signed online catalog
// and the detached signature of a local engine or rules package.
//
// The online update learns of a new app update only from a catalog whose
// payload bytes carry an Ed25519 signature by one of the publisher keys
// pinned in the program's own online-update-trust.json; only verified bytes
// are parsed. A package chosen from disk carries the same kind of signature
// in a sidecar `<zip name>.sig` over a small record of the ZIP (its size,
// digest, kind and revision). The two signed messages begin with different
// domain tags, so a signature of one kind never verifies as the other.
//
// Nothing is cached or remembered here (the anti-rollback record belongs to
// the online updates). Failures raise UpdatePackageError with their Korean
// message. Pure functions; any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "mini_torvek/shell/update_format.hpp"

namespace mini_torvek::update_signature {

using update_format::Document;

inline constexpr std::size_t MAX_CATALOG_BYTES = 262144;
inline constexpr std::size_t MAX_PAYLOAD_BYTES = MAX_CATALOG_BYTES / 2;
inline constexpr std::uint64_t MAX_DOWNLOAD_BYTES = 536870912;
inline constexpr std::size_t MAX_SIGNATURE_FILE_BYTES = 262144;
inline constexpr std::int64_t MAX_SEQUENCE = 9007199254740991;  // 2^53 - 1

// The tags in front of the signed payload bytes: 26 ASCII bytes, the last NUL.
inline constexpr std::string_view DOMAIN{"torvek-signed-catalog-v1:\0", 26};
inline constexpr std::string_view PACKAGE_DOMAIN{"torvek-signed-package-v1:\0", 26};

inline constexpr std::string_view TRUST_FILE = "online-update-trust.json";

inline constexpr std::string_view MSG_UNTRUSTED = "신뢰하지 않는 제작자의 업데이트입니다.";
inline constexpr std::string_view MSG_BAD_SIGNATURE = "업데이트 제작자 전자서명을 확인하지 못했습니다.";
inline constexpr std::string_view MSG_NO_TRUST =
    "서명 확인 설정(online-update-trust.json)이 없어 로컬 엔진·규칙 패키지를 적용하지 않습니다.";
inline constexpr std::string_view MSG_NO_SIDECAR = "업데이트 패키지 서명 파일이 없습니다: ";
inline constexpr std::string_view MSG_SIDECAR_FORM = "업데이트 패키지 서명 형식이 올바르지 않습니다.";
inline constexpr std::string_view MSG_SIDECAR_MISMATCH = "업데이트 패키지 서명 내용이 ZIP과 다릅니다.";
inline constexpr std::string_view MSG_VERSION = "정식 소프트웨어 버전 형식이 올바르지 않습니다.";

using Version = std::array<std::uint64_t, 3>;

// The same trust object when it passes.
Document validate_trust(const Document& trust);
// The verified catalog: every payload field plus `signature_key_id` and
// `catalog_sha256`.
Document verify_catalog(std::string_view raw, const Document& trust, base::WallTime now);
// (major, minor, patch) of a release version "1.2.3"; compare as a tuple.
Version version(std::string_view text);
base::WallTime utc_time(std::string_view text);
// Standard Base64 of a JSON string value, of exactly `size` bytes when given.
std::string b64(const Document& value, std::optional<std::size_t> size = std::nullopt);

// What a package signature must say about the ZIP it comes with.
struct PackageFacts {
    std::string product;
    std::string kind;  // compared as written with the signed record's
    std::string revision;
    std::uint64_t bytes = 0;
    std::string sha256;
};
// Checks a sidecar's bytes against a validated trust document and the facts
// of the ZIP.
void verify_package_signature(std::string_view sidecar, const Document& trust, const PackageFacts& facts);

}  // namespace mini_torvek::update_signature
