#pragma once
// Parsed rule files of the resource folder, kept by file identity: a file is
// read and parsed again only when its identity (volume, file id, size, write
// and change times) has changed, so a preparation that calls a calculator for
// hundreds of variants reads each rule file once, and an edited file is never
// served stale (a file changed within two seconds before it was read is read
// again next time, since a quick second change may leave its identity as it
// was). A file that fails to parse is not kept: every call reads it again and
// fails again.
//
// Threads: safe from any thread; one lock guards the table.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

// Turns the file's bytes (at most max_bytes + 1 of them, so the parser can
// tell an oversized file) into the kept value.
using RuleFileParser = std::function<std::shared_ptr<const void>(const std::string& bytes)>;

// The value parsed from `path` under `kind` (one file may be kept in several
// parsed forms). A file that cannot be opened or read throws
// std::runtime_error "cannot read rule file: <path>"; the parser's own
// failure passes through.
std::shared_ptr<const void> cached_rule_file(std::string_view kind, const std::filesystem::path& path,
                                             std::size_t max_bytes, const RuleFileParser& parse);

template <typename T, typename Parse>
std::shared_ptr<const T> cached_rule_file(std::string_view kind, const std::filesystem::path& path,
                                          std::size_t max_bytes, Parse&& parse) {
    return std::static_pointer_cast<const T>(
        cached_rule_file(kind, path, max_bytes, [&](const std::string& bytes) -> std::shared_ptr<const void> {
            return std::make_shared<const T>(parse(bytes));
        }));
}

// A strictly parsed JSON rule file and the SHA-256 of its bytes.
struct JsonRuleFile {
    std::string sha256;
    std::shared_ptr<const nlohmann::json> document;
    const nlohmann::json& json() const { return *document; }
};

// The JSON file at `path`, kept like any rule file. A file over `max_bytes`,
// or one that is not strict JSON, is a std::runtime_error naming `what`.
std::shared_ptr<const JsonRuleFile> json_rule_file(std::string_view kind, const std::filesystem::path& path,
                                                   std::size_t max_bytes, std::string_view what);

}  // namespace mini_torvek
