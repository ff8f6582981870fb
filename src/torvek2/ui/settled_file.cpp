#include "torvek2/ui/settled_file.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/kept_values.hpp"
#include "platform/fs.hpp"

namespace torvek2 {

namespace {

constexpr std::size_t SETTLED_KEPT = 32;  // a few rule files; tests open many roots
// By path as asked, stamped with the identity the file had when read.
base::StampedValues<std::filesystem::path, platform::FileIdentity, nlohmann::json> settled_files(SETTLED_KEPT);
std::atomic<std::uint64_t> settled_reads{0};

}  // namespace

std::shared_ptr<const nlohmann::json> settled_json_file(const std::filesystem::path& path, std::int64_t now_ns) {
    const std::optional<platform::FileIdentity> before = platform::target_identity_if_inspectable(path);
    if (before && before->is_regular) {
        if (auto kept = settled_files.find(path, *before)) return kept;
    }
    ++settled_reads;
    std::shared_ptr<const nlohmann::json> document = base::read_json_file_strict_kept(path);
    // The bytes belong to the identity seen before the read only when the
    // file is the same after it, and that identity stands for them only
    // when the file had settled before the read began.
    const std::optional<platform::FileIdentity> after = platform::target_identity_if_inspectable(path);
    const bool settled = before && after && *after == *before && before->is_regular &&
                         before->changed_ns < now_ns - SETTLED_FILE_NS && before->modified_ns < now_ns - SETTLED_FILE_NS;
    if (settled) return settled_files.keep(path, *before, std::move(document));
    settled_files.drop(path);
    return document;
}

std::shared_ptr<const nlohmann::json> settled_json_file(const std::filesystem::path& path) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return settled_json_file(path, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

std::uint64_t settled_json_file_reads() { return settled_reads.load(); }

}  // namespace torvek2
