#pragma once
// One checked byte range of a file in the game client's folder, named by a
// data file (a relative path, an offset and a length). Readers compare such
// ranges against pinned digests; the path and range come from a data file,
// so nothing is read before the path is confined to the client folder
// (links resolved, the result inside it, below an optional prefix) and the
// range is bounded.
//
// Threads: pure functions over the file system, but for the resolution and
// digest caches below, which one lock each guards.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

// The longest range a data file may name.
inline constexpr std::int64_t CLIENT_RANGE_LIMIT = 8'388'608;

enum class ClientRangeFault {
    none,
    path,   // not a relative text path below the prefix, or it leads out of the folder
    range,  // offset or length not an integer (a Boolean is none), offset < 0, length outside 1..limit
};

struct ClientByteRange {
    ClientRangeFault fault = ClientRangeFault::none;
    std::filesystem::path file;  // resolved, inside the client folder (empty on a fault)
    std::uint64_t offset = 0;
    std::size_t length = 0;
};

// Resolves `path` (a JSON text, relative, starting with `prefix`) inside
// `client_root` and checks `offset` and `length`; the path is checked first.
// Never reads the file and never throws for the values it checks.
ClientByteRange client_byte_range(const std::filesystem::path& client_root, const nlohmann::json& path,
                                  const nlohmann::json& offset, const nlohmann::json& length,
                                  std::string_view prefix = {});

// client_byte_range, with a resolution kept for the process (at most 8,
// the oldest dropped first) when the range's file is the folder joined with
// the path exactly as written (no link, no dot step) and taken again while
// no step of that file's path is a link: resolving then gives the same file.
ClientByteRange kept_client_byte_range(const std::filesystem::path& client_root, const nlohmann::json& path,
                                       const nlohmann::json& offset, const nlohmann::json& length,
                                       std::string_view prefix = {});

// Up to `range.length` bytes at `range.offset` of a checked range (fewer at
// the end of the file); `error` set and nothing returned when the file
// cannot be opened or read.
std::string read_client_range(const ClientByteRange& range, std::error_code& error);

// The SHA-256 (64 lower-case hexadecimal digits) and the length of what
// read_client_range gives for `range`, cached for the process by the file,
// the range and the file's full identity (volume, file id, size,
// modification and change times), at most 16 entries, the oldest dropped
// first: a file replaced or written since is read again. A file whose
// identity changes while it is read is hashed but not cached. `error` as
// read_client_range sets it, with nothing cached.
struct ClientRangeDigest {
    std::string sha256;
    std::size_t length = 0;
};
ClientRangeDigest client_range_digest(const ClientByteRange& range, std::error_code& error);
// Ranges read and hashed in full so far (the cache's misses); for tests.
std::uint64_t client_range_digest_reads();

}  // namespace mini_torvek
