#pragma once
// Checks the engine's data files against the data source lock before every
// quest start: each file the lock names must lie inside the engine root and
// hash to the digest the lock gives. Nothing is repaired or skipped; the
// first failure ends the check. Threads: any (reads files only).

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

inline constexpr std::string_view SOURCE_LOCK_FILE = "data/arbeit-source-lock.json";
inline constexpr std::string_view MSG_RESOURCE_ESCAPES = "Resource escapes installation";
inline constexpr std::string_view MSG_SOURCE_CHANGED = "Source revision changed: ";
inline constexpr std::string_view SOURCE_CHECK_MEANING = "Bundled source integrity, not current server or live-game verification";

// {status "passed", files, revision, implementation_fingerprint, meaning}.
// std::invalid_argument MSG_RESOURCE_ESCAPES for an entry outside `root`
// (checked before that file is read) and MSG_SOURCE_CHANGED + path for a
// digest that differs; a missing file or lock raises std::system_error.
nlohmann::json check_sources(const std::filesystem::path& root);

}  // namespace torvek2
