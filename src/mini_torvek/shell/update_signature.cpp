#include "mini_torvek/shell/update_signature.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"

#include "base/base64.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/product.hpp"

namespace mini_torvek::update_signature {
using namespace update_format;
namespace chr = std::chrono;

namespace {

constexpr std::string_view MSG_TRUST_FORM = "온라인 업데이트의 내장 신뢰 설정이 올바르지 않습니다.";
constexpr std::string_view MSG_TRUST_CHANNEL = "제품 또는 배포 채널이 올바르지 않습니다.";
constexpr std::string_view MSG_TRUST_URL = "업데이트 서버는 인증된 HTTPS 주소여야 합니다.";
constexpr std::string_view MSG_TRUST_SEQUENCE = "최소 목록 순서가 올바르지 않습니다.";
constexpr std::string_view MSG_TRUST_NO_KEYS = "내장 서명 공개키가 없습니다.";
constexpr std::string_view MSG_TRUST_KEY_ID = "내장 공개키 식별자가 다릅니다.";
constexpr std::string_view MSG_B64_VALUE = "전자서명 값이 올바르지 않습니다.";
constexpr std::string_view MSG_B64_ENCODING = "전자서명 인코딩이 올바르지 않습니다.";
constexpr std::string_view MSG_B64_LENGTH = "전자서명 길이가 올바르지 않습니다.";
constexpr std::string_view MSG_TIME_FORM = "업데이트 목록의 시각 형식이 올바르지 않습니다.";
constexpr std::string_view MSG_TIME_VALUE = "업데이트 목록의 시각이 올바르지 않습니다.";
constexpr std::string_view MSG_CATALOG_SIZE = "업데이트 목록 크기가 올바르지 않습니다.";
constexpr std::string_view MSG_ENVELOPE = "서명된 업데이트 목록 형식이 올바르지 않습니다.";
constexpr std::string_view MSG_PAYLOAD_SIZE = "서명 내용이 너무 큽니다.";
constexpr std::string_view MSG_PAYLOAD_KEYS = "배포 목록의 항목이 올바르지 않습니다.";
constexpr std::string_view MSG_OTHER_PRODUCT = "다른 제품 또는 버전 체계의 업데이트입니다.";
constexpr std::string_view MSG_OTHER_ENGINE = "다른 제품의 업데이트 엔진입니다.";
constexpr std::string_view MSG_SEQUENCE = "업데이트 목록 순서가 올바르지 않습니다.";
constexpr std::string_view MSG_SUMMARY = "배포 설명이 올바르지 않습니다.";
constexpr std::string_view MSG_EXPIRED = "업데이트 목록이 만료됐거나 PC 시각을 확인해야 합니다. 기존 프로그램은 유지합니다.";
constexpr std::string_view MSG_ARTIFACT = "앱 업데이트 파일 정보가 올바르지 않습니다.";
constexpr std::string_view MSG_ARTIFACT_PATH = "배포 파일이 지정된 제품 경로에 있지 않습니다.";
constexpr std::string_view MSG_ARTIFACT_SIZE = "배포 파일 크기 또는 해시가 올바르지 않습니다.";

constexpr auto MAX_CLOCK_AHEAD = chr::minutes(5);
constexpr auto MAX_VALIDITY = chr::days(90);

std::set<std::string> keys_of(const Document& object) {
    std::set<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.insert(key);
    return keys;
}

bool exact_keys(const Document& value, const std::set<std::string>& keys) {
    return value.is_object() && keys_of(value) == keys;
}

// `schema` values are compared as numbers: 1 and 1.0 pass, true does not.
bool schema_one(const Document& value) {
    const auto it = value.find("schema");
    return it != value.end() && it->is_number() && *it == 1;
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool valid_host(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
}

// An https address with a host name, port 443 or none, no user, path "/".
bool valid_base_url(const Document& value) {
    if (!value.is_string()) return false;
    const std::string& url = value.get_ref<const std::string&>();
    const auto colon = url.find("://");
    if (colon == std::string::npos) return false;
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme != "https") return false;
    const std::string rest = url.substr(colon + 3);
    if (rest.find_first_of("?#") != std::string::npos) return false;
    const auto slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(slash) != "/") return false;
    const std::string authority = rest.substr(0, slash);
    if (authority.find('@') != std::string::npos) return false;
    const auto port_at = authority.find(':');
    if (port_at == std::string::npos) return valid_host(authority);
    return valid_host(authority.substr(0, port_at)) && authority.substr(port_at + 1) == "443";
}

bool release_version(const Document& value) {
    if (!value.is_string()) return false;
    try {
        version(value.get_ref<const std::string&>());
        return true;
    } catch (const UpdatePackageError&) {
        return false;
    }
}

bool integer_in(const Document& value, long long low, long long high) {
    const auto v = base::integer_value(value);
    return v && *v >= low && *v <= high;
}

std::string signed_message(std::string_view domain, std::string_view payload) {
    std::string message(domain);
    message.append(payload);
    return message;
}

}  // namespace

std::string b64(const Document& value, std::optional<std::size_t> size) {
    if (!value.is_string()) fail(MSG_B64_VALUE);
    const auto decoded = base::base64_decode_strict(value.get_ref<const std::string&>());
    if (!decoded) fail(MSG_B64_ENCODING);
    if (size && decoded->size() != *size) fail(MSG_B64_LENGTH);
    return *decoded;
}

Version version(std::string_view text) {
    Version out{};
    std::size_t start = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = text.find('.', start);
        if ((i < 2) == (dot == std::string_view::npos)) fail(MSG_VERSION);
        const std::string_view piece = text.substr(start, i < 2 ? dot - start : std::string_view::npos);
        // Each number is 0 or has no leading zero; 18 digits keep it exact.
        if (!all_digits(piece) || (piece.size() > 1 && piece[0] == '0') || piece.size() > 18) fail(MSG_VERSION);
        out[i] = std::stoull(std::string(piece));
        start = dot + 1;
    }
    return out;
}

base::WallTime utc_time(std::string_view text) {
    if (!base::iso_utc_shaped(text)) fail(MSG_TIME_FORM);
    const auto time = base::parse_iso_utc(text);
    if (!time) fail(MSG_TIME_VALUE);
    return *time;
}

Document validate_trust(const Document& trust) {
    static const std::set<std::string> KEYS = {"schema",   "product",     "channel",
                                               "base_url", "public_keys", "minimum_sequence"};
    if (!exact_keys(trust, KEYS) || !schema_one(trust)) fail(MSG_TRUST_FORM);
    if (!(text_equals(trust, "product", "mini") || text_equals(trust, "product", "main")) ||
        !text_equals(trust, "channel", "stable")) {
        fail(MSG_TRUST_CHANNEL);
    }
    if (!valid_base_url(trust["base_url"])) fail(MSG_TRUST_URL);
    if (!integer_in(trust["minimum_sequence"], 1, MAX_SEQUENCE)) fail(MSG_TRUST_SEQUENCE);
    const Document& keys = trust["public_keys"];
    if (!keys.is_object() || keys.empty() || keys.size() > 4) fail(MSG_TRUST_NO_KEYS);
    for (const auto& [id, key] : keys.items()) {
        const std::string raw = b64(key, 32);
        if (id != base::sha256_hex(raw)) fail(MSG_TRUST_KEY_ID);
    }
    return trust;
}

Document verify_catalog(std::string_view raw, const Document& trust, base::WallTime now) {
    validate_trust(trust);
    if (raw.empty() || raw.size() > MAX_CATALOG_BYTES) fail(MSG_CATALOG_SIZE);
    const Document envelope = read_json(raw);
    if (!exact_keys(envelope, {"key_id", "schema", "payload", "signature"}) || !schema_one(envelope)) {
        fail(MSG_ENVELOPE);
    }
    const Document& key_id = envelope["key_id"];
    const Document& keys = trust["public_keys"];
    if (!key_id.is_string() || !keys.contains(key_id.get<std::string>())) fail(MSG_UNTRUSTED);
    const std::string payload = b64(envelope["payload"]);
    if (payload.empty() || payload.size() > MAX_PAYLOAD_BYTES) fail(MSG_PAYLOAD_SIZE);
    const std::string signature = b64(envelope["signature"], 64);
    const std::string public_key = b64(keys[key_id.get<std::string>()], 32);
    if (!base::ed25519_verify(public_key, signed_message(DOMAIN, payload), signature)) fail(MSG_BAD_SIGNATURE);

    Document catalog = read_json(payload);
    static const std::set<std::string> FIELDS = {
        "schema",  "product",             "channel",              "version_epoch", "engine_api",
        "sequence", "version",            "shared_core_version",  "minimum_host_version",
        "revision", "summary",            "issued_at",            "expires_at",    "artifact"};
    if (!exact_keys(catalog, FIELDS) || !schema_one(catalog)) fail(MSG_PAYLOAD_KEYS);
    const std::string product = trust["product"].get<std::string>();
    if (!text_equals(catalog, "product", product) || !text_equals(catalog, "channel", trust["channel"].get<std::string>()) ||
        !integer_equals(catalog["version_epoch"], 2)) {
        fail(MSG_OTHER_PRODUCT);
    }
    if (!integer_equals(catalog["engine_api"], product == "mini" ? 2 : ENGINE_API)) fail(MSG_OTHER_ENGINE);
    const auto minimum = trust["minimum_sequence"].get<long long>();
    if (!integer_in(catalog["sequence"], minimum, MAX_SEQUENCE)) fail(MSG_SEQUENCE);
    for (const char* key : {"version", "shared_core_version", "minimum_host_version"}) {
        if (!release_version(catalog[key])) fail(MSG_VERSION);
    }
    const Document& revision = catalog["revision"];
    if (!revision.is_string() || !valid_revision_text(revision.get_ref<const std::string&>(), product)) {
        fail(MSG_REVISION_FORM);
    }
    const Document& summary = catalog["summary"];
    if (!summary.is_string() || base::utf8_length(summary.get_ref<const std::string&>()) > MAX_SUMMARY_CHARS) {
        fail(MSG_SUMMARY);
    }
    const Document& issued_text = catalog["issued_at"];
    const Document& expires_text = catalog["expires_at"];
    if (!issued_text.is_string() || !expires_text.is_string()) fail(MSG_TIME_FORM);
    const base::WallTime issued = utc_time(issued_text.get_ref<const std::string&>());
    const base::WallTime expires = utc_time(expires_text.get_ref<const std::string&>());
    if (issued > now + MAX_CLOCK_AHEAD || expires <= issued || expires > issued + MAX_VALIDITY || now >= expires) {
        fail(MSG_EXPIRED);
    }
    const Document& artifact = catalog["artifact"];
    if (!exact_keys(artifact, {"kind", "path", "bytes", "sha256"}) || !text_equals(artifact, "kind", "in-app-update")) {
        fail(MSG_ARTIFACT);
    }
    const Document& path = artifact["path"];
    if (!path.is_string()) fail(MSG_ARTIFACT_PATH);
    const std::string& where = path.get_ref<const std::string&>();
    safe_relative(where, false);
    const std::string prefix = "packages/" + product + "/" + catalog["revision"].get<std::string>() + "/";
    const std::string file = where.compare(0, prefix.size(), prefix) == 0 ? where.substr(prefix.size()) : "";
    static constexpr std::string_view TAIL = "-app-update.zip";
    const bool placed = !file.empty() && file.find('/') == std::string::npos && file.size() >= TAIL.size() &&
                        file.compare(file.size() - TAIL.size(), TAIL.size(), TAIL) == 0 &&
                        where.find_first_of("%#") == std::string::npos;
    if (!placed) fail(MSG_ARTIFACT_PATH);
    if (!integer_in(artifact["bytes"], 1, static_cast<long long>(MAX_DOWNLOAD_BYTES)) || !is_digest(artifact["sha256"])) {
        fail(MSG_ARTIFACT_SIZE);
    }
    catalog["signature_key_id"] = key_id;
    catalog["catalog_sha256"] = base::sha256_hex(payload);
    return catalog;
}

void verify_package_signature(std::string_view sidecar, const Document& trust, const PackageFacts& facts) {
    if (sidecar.empty() || sidecar.size() > MAX_SIGNATURE_FILE_BYTES) fail(MSG_SIDECAR_FORM);
    Document envelope;
    try {
        envelope = read_json(sidecar);
    } catch (const UpdatePackageError&) {
        fail(MSG_SIDECAR_FORM);
    }
    if (!exact_keys(envelope, {"key_id", "schema", "payload", "signature"}) || !integer_equals(envelope["schema"], 1)) {
        fail(MSG_SIDECAR_FORM);
    }
    const Document& key_id = envelope["key_id"];
    if (!key_id.is_string()) fail(MSG_SIDECAR_FORM);
    const Document& keys = trust["public_keys"];
    if (!keys.contains(key_id.get<std::string>())) fail(MSG_UNTRUSTED);
    std::string payload, signature;
    try {
        payload = b64(envelope["payload"]);
        signature = b64(envelope["signature"], 64);
    } catch (const UpdatePackageError&) {
        fail(MSG_SIDECAR_FORM);
    }
    if (payload.empty() || payload.size() > MAX_PAYLOAD_BYTES) fail(MSG_SIDECAR_FORM);
    const std::string public_key = b64(keys[key_id.get<std::string>()], 32);
    if (!base::ed25519_verify(public_key, signed_message(PACKAGE_DOMAIN, payload), signature)) {
        fail(MSG_BAD_SIGNATURE);
    }
    Document record;
    try {
        record = read_json(payload);
    } catch (const UpdatePackageError&) {
        fail(MSG_SIDECAR_FORM);
    }
    const bool shaped = exact_keys(record, {"schema", "product", "kind", "revision", "bytes", "sha256"}) &&
                        integer_equals(record["schema"], 1) && record["product"].is_string() &&
                        record["kind"].is_string() && record["revision"].is_string() && base::is_integer(record["bytes"]) &&
                        record["sha256"].is_string();
    if (!shaped) fail(MSG_SIDECAR_FORM);
    const bool same = text_equals(record, "product", facts.product) && text_equals(record, "kind", facts.kind) &&
                      text_equals(record, "revision", facts.revision) &&
                      integer_equals(record["bytes"], static_cast<long long>(facts.bytes)) &&
                      text_equals(record, "sha256", facts.sha256);
    if (!same) fail(MSG_SIDECAR_MISMATCH);
}

}  // namespace mini_torvek::update_signature
