#include "mini_torvek/memory/mmml_source.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <zlib.h>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/memory/mmml_semantics.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

const char* const INDEX_PATH = "ResourcesPackage/Starter/index";
const std::string INDEX_MAGIC("\xBA\xC3\xA9\xE6", 4);
const std::string BLOB_MAGIC("\xBA\xC3\xA9\xE5", 4);
constexpr std::string_view MSG_CONTRACT_INVALID = "MMML compatibility contract is invalid";
constexpr std::string_view MSG_TRUNCATED = "MMML package record is truncated";
constexpr std::string_view MSG_CHANGED = "MMML package changed during the source read";
constexpr std::string_view MSG_FRAMING = "MMML decoded framing/EOF differs from its source contract";
constexpr std::string_view REASON_TABLES_ONLY = "모델 선언·프리팹·의존 자료";
constexpr std::size_t REASON_NAMES = 8;

[[noreturn]] void refuse(std::string_view message) { throw MemoryValueError(message); }

// ---- the contract ----

bool is_hex64(const json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_count(const json& v) { return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0); }

bool valid_contract(const json& c) {
    if (!c.is_object()) return false;
    const auto schema = c.find("schema");
    if (schema == c.end() || !schema->is_number_integer() || schema->get<std::int64_t>() != 1) return false;
    if (c.value("asset", json()) != MMML_ASSET) return false;
    if (!is_hex64(c.value("canonical_sha256", json()))) return false;
    const json& variants = c.value("variants", json());
    if (!variants.is_array()) return false;
    for (const json& v : variants) {
        if (!v.is_object() || !is_hex64(v.value("decoded_sha256", json()))) return false;
        if (!v.contains("encoded_records")) continue;
        if (!v["encoded_records"].is_array()) return false;
        for (const json& r : v["encoded_records"]) {
            if (!r.is_object() || !is_hex64(r.value("sha256", json())) || !is_count(r.value("offset", json())) ||
                !is_count(r.value("bytes", json()))) {
                return false;
            }
        }
    }
    if (c.contains("decoded_size_limit") && (!is_count(c["decoded_size_limit"]) || c["decoded_size_limit"].get<std::uint64_t>() == 0)) {
        return false;
    }
    if (c.contains("semantic_contract")) {
        const json& s = c["semantic_contract"];
        if (!s.is_object() || !is_hex64(s.value("signature", json())) || !s.value("functions", json()).is_object() ||
            !is_count(s.value("function_count", json()))) {
            return false;
        }
        for (const auto& [name, digest] : s["functions"].items()) {
            if (!is_hex64(digest)) return false;
        }
    }
    const json& opcodes = c.value("opcodes", json());
    if (!opcodes.is_object()) return false;
    for (const auto& [key, name] : opcodes.items()) {
        if (key.empty() || key.size() > 9 || !std::all_of(key.begin(), key.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
            !name.is_string()) {
            return false;
        }
    }
    const json& native = c.value("native_sources", json());
    if (!native.is_object()) return false;
    for (const auto& [name, entry] : native.items()) {
        if (name.empty() || !entry.is_object() || !is_hex64(entry.value("sha256", json()))) return false;
    }
    return true;
}

// ---- reading files inside the client folder ----

std::uint32_t u32_at(std::string_view b, std::size_t at) { return static_cast<std::uint32_t>(little_endian(b, at, 4)); }

// The files of one check inside one client folder. A path below the folder
// whose every element is a plain name of an entry that exists and is no
// link is taken as it stands: it is the same file that resolving would
// give, so the folder itself is resolved only when a path is not plain,
// and then the resolved path must stay inside the resolved folder. One
// check names the index and then the blob beside it, so the folders the
// first walk found plain are not looked at again.
class ClientFiles {
public:
    explicit ClientFiles(const fs::path& client_root) : given_(fs::absolute(client_root)) {
        // A folder given with "." or ".." is resolved first, as a link in
        // front of ".." leads elsewhere than the text says.
        for (const fs::path& element : given_.relative_path()) {
            if (element == "." || element == "..") resolve_root();
        }
    }

    fs::path inside(const std::string& relative, const char* leaves) {
        if (auto plain = plainly_below(relative)) return std::move(*plain);
        resolve_root();
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(*resolved_ / relative, ec);
        if (ec) throw MemoryOsError(2, "Cannot read client file: " + (*resolved_ / relative).string());
        const auto mismatch = std::mismatch(resolved_->begin(), resolved_->end(), resolved.begin(), resolved.end());
        if (mismatch.first != resolved_->end() || mismatch.second == resolved.end()) refuse(leaves);
        return resolved;
    }

private:
    std::optional<fs::path> plainly_below(const fs::path& relative) {
        if (!relative.is_relative() || relative.empty()) return std::nullopt;
        fs::path at = resolved_ ? *resolved_ : given_;
        std::vector<fs::path> folders;
        for (auto element = relative.begin(); element != relative.end(); ++element) {
            if (element->empty() || *element == "." || *element == "..") return std::nullopt;
            at /= *element;
            const bool last = std::next(element) == relative.end();
            if (!last && std::find(plain_folders_.begin(), plain_folders_.end(), at) != plain_folders_.end()) continue;
            const auto id = platform::file_identity(at);
            if (!id || id->is_link) return std::nullopt;
            if (!last) folders.push_back(at);
        }
        plain_folders_.insert(plain_folders_.end(), folders.begin(), folders.end());
        return at;
    }

    void resolve_root() {
        if (resolved_) return;
        std::error_code ec;
        resolved_ = fs::weakly_canonical(given_, ec);
        if (ec) throw MemoryOsError(2, "Cannot read client file: " + given_.string());
        plain_folders_.clear();  // found under the folder as given
    }

    fs::path given_;
    std::optional<fs::path> resolved_;
    std::vector<fs::path> plain_folders_;
};

[[noreturn]] void os_failure(const fs::path& path, const std::system_error& e) {
    throw MemoryOsError(static_cast<std::uint32_t>(e.code().value()), "Cannot read client file: " + path.string());
}

// ---- the package index ----

struct IndexCursor {
    std::string_view b;
    std::size_t pos = 0;

    std::string_view take(std::size_t n) {
        if (n > b.size() - pos) refuse(MSG_TRUNCATED);
        const auto out = b.substr(pos, n);
        pos += n;
        return out;
    }
    std::uint32_t u32() { return u32_at(take(4), 0); }
    std::uint64_t u64() { return little_endian(take(8), 0, 8); }
    // Checks that `count` items of `width` bytes can follow before any
    // allocation for them.
    void need(std::uint64_t count, std::size_t width) const {
        if (count > (b.size() - pos) / width) refuse(MSG_TRUNCATED);
    }
};

// Directory pool: entry start offset to its path.
std::map<std::uint32_t, std::string> directory_entries(std::string_view pool) {
    std::map<std::uint32_t, std::string> out;
    std::size_t pos = 0;
    while (pos < pool.size()) {
        const std::size_t start = pos;
        while (pos < pool.size() && static_cast<unsigned char>(pool[pos]) >= 4) ++pos;
        if (pos == pool.size()) refuse("MMML package directory is unterminated");
        const std::string segment(pool.substr(start, pos - start));
        const unsigned width = static_cast<unsigned char>(pool[pos++]);
        if (width > pool.size() - pos) refuse("MMML package directory reference is truncated");
        const std::uint64_t distance = width == 0 ? 0 : little_endian(pool, pos, static_cast<int>(width));
        pos += width;
        if (width == 0) {
            out[static_cast<std::uint32_t>(start)] = segment;
            continue;
        }
        if (distance == 0 || distance > start) refuse("MMML package directory parent is invalid");
        const auto parent = out.find(static_cast<std::uint32_t>(start - distance));
        if (parent == out.end()) refuse("MMML package directory parent is invalid");
        out[static_cast<std::uint32_t>(start)] = parent->second + "/" + segment;
    }
    return out;
}

// Name and postfix pools: entry start offset to its text.
std::map<std::uint32_t, std::string> string_entries(std::string_view pool) {
    std::map<std::uint32_t, std::string> out;
    std::size_t pos = 0;
    while (pos < pool.size()) {
        const std::size_t start = pos;
        std::string text;
        for (;;) {
            if (pos >= pool.size()) refuse("MMML package string is unterminated");
            const unsigned t = static_cast<unsigned char>(pool[pos]);
            if (t == 0) {
                ++pos;
                break;
            }
            if (t < 128) {
                if (t > pool.size() - pos - 1) refuse("MMML package string literal is truncated");
                text.append(pool.substr(pos + 1, t));
                pos += 1 + t;
                continue;
            }
            if (pos + 1 >= pool.size()) refuse("MMML package string reference is truncated");
            const unsigned p = (t - 128) * 256 + static_cast<unsigned char>(pool[pos + 1]);
            const std::size_t length = p % 32 + 1;
            const std::size_t back = p / 32 + 1;
            if (back > pos || length > back) refuse("MMML package string reference is outside its pool");
            text.append(pool.substr(pos - back, length));
            pos += 2;
        }
        out[static_cast<std::uint32_t>(start)] = std::move(text);
    }
    return out;
}

}  // namespace

std::uint32_t package_asset_reference(std::string_view index, const std::string& asset) {
    IndexCursor c{index};
    if (index.size() < 4 || index.substr(0, 4) != INDEX_MAGIC) refuse("MMML package index format changed");
    c.pos = 4;
    const std::uint32_t n = c.u32();
    c.need(n, 4);
    std::vector<std::uint32_t> references(n);
    for (auto& r : references) r = c.u32();
    const std::uint32_t groups = c.u32();
    for (std::uint32_t g = 0; g < groups; ++g) {
        c.u32();
        const std::uint32_t k = c.u32();
        c.need(k, 4);
        c.take(std::size_t{k} * 4);
    }
    if (c.u32() != n) refuse("MMML package hash count changed");
    c.need(n, 4);
    c.take(std::size_t{n} * 4);
    if (c.u32() != n) refuse("MMML package path count changed");
    c.need(n, 8);
    std::vector<std::uint64_t> packed(n);
    for (auto& p : packed) p = c.u64();
    const std::uint32_t buckets = c.u32();
    c.need(buckets, 4);
    std::uint32_t previous = 0;
    for (std::uint32_t i = 0; i < buckets; ++i) {
        const std::uint32_t b = c.u32();
        if (b < previous || b > n) refuse("MMML package bucket bounds changed");
        previous = b;
    }
    std::string_view pools[3];
    for (auto& pool : pools) pool = c.take(c.u32());
    if (c.pos != index.size()) refuse("MMML package index has trailing data");

    const auto directories = directory_entries(pools[0]);
    const auto names = string_entries(pools[1]);
    const auto postfixes = string_entries(pools[2]);
    std::optional<std::uint32_t> found;
    int matches = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        const auto d = directories.find(static_cast<std::uint32_t>(packed[i] & 0xFFFFFF));
        const auto nm = names.find(static_cast<std::uint32_t>((packed[i] >> 24) & 0xFFFFFFF));
        const auto px = postfixes.find(static_cast<std::uint32_t>(packed[i] >> 52));
        if (d == directories.end() || nm == names.end() || px == postfixes.end()) refuse("MMML package path reference is invalid");
        const std::string path = d->second + (d->second.empty() ? "" : "/") + nm->second + px->second;
        if (path == asset) {
            ++matches;
            found = references[i];
        }
    }
    if (matches != 1) refuse("MMML compiled asset is absent or ambiguous in the active index");
    return *found;
}

namespace {

// ---- the record ----

std::string inflate_record(std::string_view plain, std::uint64_t limit) {
    if (plain.size() < 4) refuse("MMML compressed record is truncated");
    const std::uint32_t size = u32_at(plain, 0);
    if (size == 0 || size > limit) refuse("MMML source exceeds the parser byte budget");
    std::string out(std::size_t{size} + 1, '\0');
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) refuse(MSG_FRAMING);
    const std::string_view stream = plain.substr(4);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    // zlib counts in uInt: hand both sides over in pieces it can hold.
    std::size_t in_left = stream.size();
    std::size_t out_left = out.size();
    int rc = Z_OK;
    for (;;) {
        if (z.avail_in == 0 && in_left > 0) {
            z.avail_in = static_cast<uInt>(std::min<std::size_t>(in_left, 1u << 30));
            in_left -= z.avail_in;
        }
        if (z.avail_out == 0 && out_left > 0) {
            z.avail_out = static_cast<uInt>(std::min<std::size_t>(out_left, 1u << 30));
            out_left -= z.avail_out;
        }
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK) break;  // the end, an error, or no progress possible
        if (z.avail_out == 0 && out_left == 0) break;  // the cap of size + 1 reached
    }
    const std::size_t produced = out.size() - out_left - z.avail_out;
    const std::size_t unread = in_left + z.avail_in;
    inflateEnd(&z);
    if (rc != Z_STREAM_END || produced != size || unread != 0) refuse(MSG_FRAMING);
    out.resize(size);
    return out;
}
std::string semantic_reason(const json& expected, const SemanticProjection& got) {
    std::vector<std::string> differing;
    for (const auto& [name, digest] : expected.items()) {
        const auto it = got.functions.find(name);
        if (it == got.functions.end() || it->second != digest.get<std::string>()) differing.push_back(name);
    }
    for (const auto& [name, digest] : got.functions) {
        if (!expected.contains(name)) differing.push_back(name);
    }
    std::sort(differing.begin(), differing.end());
    if (differing.empty()) return std::string(REASON_TABLES_ONLY);
    std::string reason;
    for (std::size_t i = 0; i < differing.size() && i < REASON_NAMES; ++i) {
        if (i > 0) reason += " / ";
        reason += differing[i].substr(0, differing[i].find(" | "));
    }
    return reason;
}

}  // namespace

void check_source_contract(const json& contract) {
    if (!valid_contract(contract)) refuse(MSG_CONTRACT_INVALID);
}

const json& source_contract() {
    static std::once_flag once;
    static json contract;
    std::call_once(once, [] {
        json loaded;
        try {
            loaded = base::read_json_file_strict(resource_dir() / "ui-rules" / MMML_CONTRACT_FILE);
        } catch (const std::exception&) {
            refuse(MSG_CONTRACT_INVALID);
        }
        check_source_contract(loaded);
        contract = std::move(loaded);
    });
    return contract;
}

std::string package_blob_path(std::uint32_t reference) {
    char number[16];
    std::snprintf(number, sizeof number, "%04u", reference & 0x7FFFu);
    return std::string("ResourcesPackage/") + ((reference & 0x8000u) != 0 ? "Starter/" : "") + number + ".blob";
}

json blob_identity_record(const platform::FileIdentity& identity) {
    return {{"volume", identity.volume},           {"file_index", identity.file},     {"size", identity.size},
            {"last_write_ns", identity.modified_ns}, {"change_ns", identity.changed_ns}};
}

// The two files a proof rests on, as it found them.
struct MmmlSourceProofs::Files {
    fs::path index;
    platform::FileIdentity index_identity;
    fs::path blob;
    platform::FileIdentity blob_identity;
};

namespace {

using ProofFiles = MmmlSourceProofs::Files;

json verify_source(const fs::path& client_root, const std::string& expected_canonical, const json* given,
                   const MmmlRecordKeystream& keystream, const std::function<void()>& after_record_read, ProofFiles* files) {
    const json& contract = given != nullptr ? *given : source_contract();
    if (given != nullptr) check_source_contract(contract);
    if (contract["canonical_sha256"].get<std::string>() != expected_canonical) {
        refuse("MMML layout source and compatibility contract differ");
    }
    const std::string asset = contract["asset"].get<std::string>();
    ClientFiles client(client_root);

    const fs::path index_path = client.inside(INDEX_PATH, "MMML package index leaves the client installation");
    // The index stays open until the blob is read: it is then proven
    // unchanged by the identity its path names now and a second read of the
    // open file.
    std::optional<platform::ReadOnlyFile> index_file;
    platform::FileIdentity index_identity;
    std::string index;
    try {
        index_file.emplace(index_path);
        index_identity = index_file->identity();
        if (index_identity.is_regular) {
            // Its size as opened; a change of size shows in the identity check.
            index.resize(index_identity.size);
            index.resize(index_file->read_at(0, index.data(), index.size()));
        } else {
            index = index_file->read_at_most(static_cast<std::size_t>(-1));
        }
    } catch (const std::system_error& e) {
        os_failure(index_path, e);
    }
    const std::uint32_t reference = package_asset_reference(index, asset);
    const std::uint32_t record = reference >> 16;
    const std::string relative = package_blob_path(reference);
    const fs::path blob_path = client.inside(relative, "MMML package blob leaves the client installation");

    std::string stored;
    std::uint64_t start = 0;
    platform::FileIdentity first;
    std::size_t got = 0;
    try {
        platform::ReadOnlyFile blob(blob_path);
        first = blob.identity();
        char header[8];
        if (blob.read_at(0, header, 8) != 8 || std::string_view(header, 4) != BLOB_MAGIC) refuse("MMML package blob format changed");
        const std::uint64_t f = u32_at(std::string_view(header, 8), 4);
        if (f < 8 || f % 4 != 0 || f > first.size || record >= (f - 4) / 4 - 1) {
            refuse("MMML package record index is outside its offset table");
        }
        char range[8];
        if (blob.read_at(4 + 4 * std::uint64_t{record}, range, 8) != 8) refuse("MMML package record range is invalid");
        start = u32_at(std::string_view(range, 8), 0);
        const std::uint64_t end = u32_at(std::string_view(range, 8), 4);
        if (start < f || start >= end || end > first.size) refuse("MMML package record range is invalid");
        stored.resize(end - start);
        got = blob.read_at(start, stored.data(), stored.size());
    } catch (const std::system_error& e) {
        os_failure(blob_path, e);
    }
    if (after_record_read) after_record_read();
    const auto second = platform::file_identity(blob_path);
    if (got != stored.size() || !second || *second != first) refuse(MSG_CHANGED);
    const auto index_now = platform::file_identity(index_path);
    if (!index_now || *index_now != index_identity) refuse(MSG_CHANGED);
    try {
        std::string again(index.size(), '\0');
        again.resize(index_file->read_at(0, again.data(), again.size()));
        if (again != index) refuse(MSG_CHANGED);
    } catch (const std::system_error& e) {
        os_failure(index_path, e);
    }

    if (files != nullptr) *files = {index_path, index_identity, blob_path, *second};
    const std::string raw_sha256 = base::sha256_hex(stored);
    json proof = {{"asset", asset},
                  {"index_sha256", base::sha256_hex(index)},
                  {"relative_path", relative},
                  {"record", record},
                  {"offset", start},
                  {"bytes", stored.size()},
                  {"raw_sha256", raw_sha256},
                  {"canonical_sha256", expected_canonical},
                  {"compatibility_verified", true},
                  {"automatic_semantic_match", false},
                  {"semantic_signature", nullptr},
                  {"blob_identity", blob_identity_record(*second)},
                  {"process_reads", 0},
                  {"client_writes", 0}};
    const json* semantic = contract.contains("semantic_contract") ? &contract["semantic_contract"] : nullptr;
    if (semantic != nullptr) proof["semantic_signature"] = (*semantic)["signature"];

    for (const json& variant : contract["variants"]) {
        for (const json& r : variant.value("encoded_records", json::array())) {
            if (r["sha256"] == raw_sha256 && r["offset"].get<std::uint64_t>() == start && r["bytes"].get<std::uint64_t>() == stored.size()) {
                proof["decoded_sha256"] = variant["decoded_sha256"];
                return proof;
            }
        }
    }
    if (!keystream) refuse(base::concat({MSG_MMML_UNVERIFIED, raw_sha256}));

    std::string plain = stored;
    keystream(plain, start);
    const std::uint64_t limit = contract.value("decoded_size_limit", MMML_DEFAULT_DECODED_LIMIT);
    const std::string decoded = inflate_record(plain, limit);
    const std::string decoded_sha256 = base::sha256_hex(decoded);
    proof["decoded_sha256"] = decoded_sha256;
    for (const json& variant : contract["variants"]) {
        if (variant["decoded_sha256"] == decoded_sha256) return proof;
    }
    if (semantic == nullptr) refuse(base::concat({MSG_MMML_UNVERIFIED, decoded_sha256}));
    const SemanticProjection projection = semantic_projection(decoded, contract["opcodes"]);
    if (projection.signature != (*semantic)["signature"].get<std::string>()) {
        refuse("자동 재매핑 미지원: UI 원본 구조 변경 · " + semantic_reason((*semantic)["functions"], projection));
    }
    proof["automatic_semantic_match"] = true;
    return proof;
}

}  // namespace

json verify_mmml_source(const fs::path& client_root, const std::string& expected_canonical, const json* given,
                        const MmmlRecordKeystream& keystream, const std::function<void()>& after_record_read) {
    return verify_source(client_root, expected_canonical, given, keystream, after_record_read, nullptr);
}

struct MmmlSourceProofs::Kept {
    fs::path client_root;
    std::string expected;
    ProofFiles files;
    json proof;
};

MmmlSourceProofs::MmmlSourceProofs() = default;
MmmlSourceProofs::~MmmlSourceProofs() = default;

json MmmlSourceProofs::verify(const fs::path& client_root, const std::string& expected_canonical) {
    std::shared_ptr<const Kept> kept;
    {
        const std::lock_guard lock(mutex_);
        kept = kept_;
    }
    if (kept && kept->client_root == client_root && kept->expected == expected_canonical) {
        const auto index = platform::file_identity(kept->files.index);
        const auto blob = platform::file_identity(kept->files.blob);
        if (index && *index == kept->files.index_identity && blob && *blob == kept->files.blob_identity) return kept->proof;
    }
    auto made = std::make_shared<Kept>();
    made->client_root = client_root;
    made->expected = expected_canonical;
    try {
        made->proof = verify_source(client_root, expected_canonical, nullptr, {}, {}, &made->files);
    } catch (...) {
        const std::lock_guard lock(mutex_);
        kept_.reset();
        throw;
    }
    const std::lock_guard lock(mutex_);
    kept_ = made;
    return made->proof;
}

}  // namespace mini_torvek
