#pragma once
// A JSON document of the data root kept by the identity of its file: while
// the file is the same (device, inode, size, modification and change
// times), asking again costs one stat and no read. Only a settled file is
// kept so: one whose last change lies well before the moment it was read,
// so any later write gives it a later change time and so another identity
// (a write within the same clock tick as the kept one cannot pass
// unseen). A file changed too recently is read and compared at each call
// until it settles. Threads: any (one lock over the kept documents).

#include <cstdint>
#include <filesystem>
#include <memory>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

// How long before the read a file's last change must lie for its identity
// to stand for its bytes.
inline constexpr std::int64_t SETTLED_FILE_NS = 2'000'000'000;

// The file's document as it is now (base::read_json_file_strict_kept's
// parse, refusals and limits). `now_ns` is the moment of the read on the
// file system's clock (nanoseconds since the epoch); the other form takes
// the system clock's.
std::shared_ptr<const nlohmann::json> settled_json_file(const std::filesystem::path& path);
std::shared_ptr<const nlohmann::json> settled_json_file(const std::filesystem::path& path, std::int64_t now_ns);

// Files read so far (the identity's misses); for tests.
std::uint64_t settled_json_file_reads();

}  // namespace torvek2
