#include "torvek2/ui/settled_file.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "platform/fs.hpp"

namespace torvek2 {

namespace {

struct SettledDocument {
    platform::FileIdentity identity;
    std::shared_ptr<const nlohmann::json> document;
};

std::mutex settled_mutex;                                       // guards the two below
std::map<std::filesystem::path, SettledDocument> settled_files;  // by path as asked
std::uint64_t settled_reads = 0;
constexpr std::size_t SETTLED_KEPT = 32;  // a few rule files; tests open many roots

}  // namespace

std::shared_ptr<const nlohmann::json> settled_json_file(const std::filesystem::path& path, std::int64_t now_ns) {
    const std::optional<platform::FileIdentity> before = platform::target_identity_if_inspectable(path);
    if (before && before->is_regular) {
        const std::lock_guard lock(settled_mutex);
        if (const auto it = settled_files.find(path); it != settled_files.end() && it->second.identity == *before) {
            return it->second.document;
        }
    }
    {
        const std::lock_guard lock(settled_mutex);
        ++settled_reads;
    }
    std::shared_ptr<const nlohmann::json> document = base::read_json_file_strict_kept(path);
    // The bytes belong to the identity seen before the read only when the
    // file is the same after it, and that identity stands for them only
    // when the file had settled before the read began.
    const std::optional<platform::FileIdentity> after = platform::target_identity_if_inspectable(path);
    const bool settled = before && after && *after == *before && before->is_regular &&
                         before->changed_ns < now_ns - SETTLED_FILE_NS && before->modified_ns < now_ns - SETTLED_FILE_NS;
    const std::lock_guard lock(settled_mutex);
    if (settled) {
        if (settled_files.size() >= SETTLED_KEPT && !settled_files.contains(path)) settled_files.erase(settled_files.begin());
        settled_files.insert_or_assign(path, SettledDocument{*before, document});
    } else {
        settled_files.erase(path);
    }
    return document;
}

std::shared_ptr<const nlohmann::json> settled_json_file(const std::filesystem::path& path) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return settled_json_file(path, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::uint64_t settled_json_file_reads() {
    const std::lock_guard lock(settled_mutex);
    return settled_reads;
}

}  // namespace torvek2
