#include "mini_torvek/memory/client_byte_range.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {

namespace fs = std::filesystem;

ClientByteRange client_byte_range(const fs::path& client_root, const nlohmann::json& path, const nlohmann::json& offset,
                                  const nlohmann::json& length, std::string_view prefix) {
    ClientByteRange out;
    const std::string text = path.is_string() ? path.get<std::string>() : std::string();
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(client_root, ec);
    fs::path file;
    bool inside = false;
    if (!ec && !text.empty() && text.starts_with(prefix) && fs::path(text).is_relative() && !fs::path(text).has_root_name()) {
        std::error_code fe;
        file = fs::weakly_canonical(root / text, fe);
        const auto [end, rest] = std::mismatch(root.begin(), root.end(), file.begin(), file.end());
        // Strictly below the folder: the folder itself is no file of it.
        inside = !fe && end == root.end() && rest != file.end();
    }
    if (!inside) {
        out.fault = ClientRangeFault::path;
        return out;
    }
    // A JSON Boolean is no integer here; an unsigned beyond 2^63 reads negative.
    if (!offset.is_number_integer() || !length.is_number_integer() || offset.get<std::int64_t>() < 0 ||
        length.get<std::int64_t>() < 1 || length.get<std::int64_t>() > CLIENT_RANGE_LIMIT) {
        out.fault = ClientRangeFault::range;
        return out;
    }
    out.file = file;
    out.offset = static_cast<std::uint64_t>(offset.get<std::int64_t>());
    out.length = static_cast<std::size_t>(length.get<std::int64_t>());
    return out;
}

namespace {

struct KeptResolution {
    std::string root;
    std::string key;  // the path, offset, length and prefix as given
    ClientByteRange range;
};

constexpr std::size_t KEPT_RESOLUTIONS = 8;
std::mutex kept_resolutions_mutex;
std::deque<KeptResolution> kept_resolutions;  // guarded by kept_resolutions_mutex; oldest first

}  // namespace

ClientByteRange kept_client_byte_range(const fs::path& client_root, const nlohmann::json& path, const nlohmann::json& offset,
                                       const nlohmann::json& length, std::string_view prefix) {
    KeptResolution now{client_root.string(), nlohmann::json::array({path, offset, length, prefix}).dump(), {}};
    {
        std::lock_guard lock(kept_resolutions_mutex);
        for (const KeptResolution& kept : kept_resolutions) {
            if (kept.root == now.root && kept.key == now.key) now.range = kept.range;
        }
    }
    // One look-up per step, where resolving looks up both paths and reads every link.
    if (!now.range.file.empty() && !platform::path_or_ancestor_linked(now.range.file)) return now.range;
    now.range = client_byte_range(client_root, path, offset, length, prefix);
    if (now.range.fault != ClientRangeFault::none || !client_root.is_absolute() || now.range.file != client_root / path.get<std::string>()) {
        return now.range;
    }
    std::lock_guard lock(kept_resolutions_mutex);
    std::erase_if(kept_resolutions, [&now](const KeptResolution& kept) { return kept.root == now.root && kept.key == now.key; });
    kept_resolutions.push_back(now);
    while (kept_resolutions.size() > KEPT_RESOLUTIONS) kept_resolutions.pop_front();
    return now.range;
}

std::string read_client_range(const ClientByteRange& range, std::error_code& error) {
    error.clear();
    std::ifstream in(range.file, std::ios::binary);
    if (!in) {
        error = std::error_code(errno != 0 ? errno : ENOENT, std::generic_category());
        return {};
    }
    std::string bytes(range.length, '\0');
    in.seekg(static_cast<std::streamoff>(range.offset));
    if (!in) {
        error = std::make_error_code(std::errc::io_error);
        return {};
    }
    in.read(bytes.data(), static_cast<std::streamsize>(range.length));
    if (in.bad()) {
        error = std::make_error_code(std::errc::io_error);
        return {};
    }
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

namespace {

struct RangeDigestEntry {
    fs::path file;
    std::uint64_t offset = 0;
    std::size_t length = 0;
    platform::FileIdentity identity;
    ClientRangeDigest digest;
};

constexpr std::size_t RANGE_DIGEST_CACHE_SIZE = 16;
std::mutex range_digest_mutex;                  // guards the two below
std::deque<RangeDigestEntry> range_digests;     // oldest first
std::uint64_t range_digest_reads = 0;

bool same_range(const RangeDigestEntry& e, const ClientByteRange& range, const platform::FileIdentity& identity) {
    return e.file == range.file && e.offset == range.offset && e.length == range.length && e.identity == identity;
}

}  // namespace

ClientRangeDigest client_range_digest(const ClientByteRange& range, std::error_code& error) {
    error.clear();
    const std::optional<platform::FileIdentity> before = platform::file_identity(range.file);
    if (before && before->is_regular) {
        std::lock_guard lock(range_digest_mutex);
        for (const auto& e : range_digests) {
            if (same_range(e, range, *before)) return e.digest;
        }
    }
    const std::string bytes = read_client_range(range, error);
    if (error) return {};
    ClientRangeDigest out{base::sha256_hex(bytes), bytes.size()};
    const std::optional<platform::FileIdentity> after = platform::file_identity(range.file);
    std::lock_guard lock(range_digest_mutex);
    ++range_digest_reads;
    if (before && after && before->is_regular && *before == *after) {
        const bool known = std::any_of(range_digests.begin(), range_digests.end(),
                                       [&](const RangeDigestEntry& e) { return same_range(e, range, *before); });
        if (!known) {
            range_digests.push_back({range.file, range.offset, range.length, *before, out});
            while (range_digests.size() > RANGE_DIGEST_CACHE_SIZE) range_digests.pop_front();
        }
    }
    return out;
}

std::uint64_t client_range_digest_reads() {
    std::lock_guard lock(range_digest_mutex);
    return range_digest_reads;
}

}  // namespace mini_torvek
