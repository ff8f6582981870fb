#include "mini_torvek/layout/rule_file_cache.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
namespace {

// A file changed this shortly before it was read may change again within
// the same timestamp tick without its identity moving; such a read is not
// trusted for later calls.
constexpr std::int64_t SETTLED_NS = 2'000'000'000;

struct Kept {
    platform::FileIdentity identity;
    bool settled = false;  // the file was older than SETTLED_NS when read
    std::shared_ptr<const void> value;
};

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::mutex table_lock;
// (kind, path) -> the last value parsed; guarded by table_lock.
std::map<std::pair<std::string, std::string>, Kept>& table() {
    static std::map<std::pair<std::string, std::string>, Kept> kept;
    return kept;
}

}  // namespace

std::shared_ptr<const void> cached_rule_file(std::string_view kind, const std::filesystem::path& path,
                                             std::size_t max_bytes, const RuleFileParser& parse) {
    const auto key = std::make_pair(std::string(kind), path.string());
    std::unique_ptr<platform::ReadOnlyFile> file;
    platform::FileIdentity identity;
    try {
        file = std::make_unique<platform::ReadOnlyFile>(path);
        identity = file->identity();
    } catch (const std::system_error&) {
        throw std::runtime_error("cannot read rule file: " + path.string());
    }
    if (!identity.is_regular) throw std::runtime_error("cannot read rule file: " + path.string());
    {
        std::lock_guard lock(table_lock);
        const auto it = table().find(key);
        if (it != table().end() && it->second.settled && it->second.identity == identity) return it->second.value;
    }
    const bool settled = now_ns() - std::max(identity.modified_ns, identity.changed_ns) >= SETTLED_NS;
    std::string bytes;
    try {
        bytes = file->read_at_most(max_bytes + 1);
    } catch (const std::system_error&) {
        throw std::runtime_error("cannot read rule file: " + path.string());
    }
    std::shared_ptr<const void> value = parse(bytes);
    std::lock_guard lock(table_lock);
    table()[key] = Kept{identity, settled, value};
    return value;
}

std::shared_ptr<const JsonRuleFile> json_rule_file(std::string_view kind, const std::filesystem::path& path,
                                                   std::size_t max_bytes, std::string_view what) {
    return cached_rule_file<JsonRuleFile>(kind, path, max_bytes, [&](const std::string& bytes) {
        if (bytes.size() > max_bytes) throw std::runtime_error(std::string(what) + " is too large");
        try {
            return JsonRuleFile{base::sha256_hex(bytes), std::make_shared<const nlohmann::json>(base::parse_strict(
                                                             bytes, base::StrictJsonLimits{max_bytes, 64, false}))};
        } catch (const base::JsonError& e) {
            throw std::runtime_error(std::string(what) + " is not valid JSON: " + e.what());
        }
    });
}

}  // namespace mini_torvek
