#include "mini_torvek/layout/source_processing_capacity.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;
using Table = std::map<std::string, std::map<std::int64_t, std::int64_t>, std::less<>>;

constexpr std::size_t MAX_TABLE_BYTES = 1024u * 1024u;
constexpr std::size_t MAX_KEPT_VERSIONS = 8;

[[noreturn]] void refuse(std::string_view message) { throw std::invalid_argument(std::string(message)); }

// A decimal level of at least 1 written without a sign or leading zero.
std::optional<std::int64_t> level_key(const std::string& key) {
    if (key.empty() || key.size() > 18 || key.front() == '0') return std::nullopt;
    std::int64_t value = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

Table parse_table(const json& doc) {
    const json* groups = base::find_member(doc, "groups");
    const json* schema = base::find_member(doc, "schema");
    if (!schema || base::integer_value(*schema) != 1 || !groups || !groups->is_object()) refuse(MSG_CAPACITY_FORMAT);
    Table table;
    for (const auto& [group, entry] : groups->items()) {
        const json* levels = base::find_member(entry, "levels");
        if (!levels || !levels->is_object()) refuse(MSG_CAPACITY_ENTRY);
        auto& counts = table[group];
        for (const auto& [key, count] : levels->items()) {
            const auto level = level_key(key);
            const auto slots = base::integer_value(count);
            if (!level || !slots || *slots < 1) refuse(MSG_CAPACITY_VALUE);
            counts[*level] = *slots;
        }
        if (counts.empty()) refuse(MSG_CAPACITY_EMPTY);
    }
    return table;
}

struct Version {
    std::string path;
    std::int64_t modified_ns;
    std::uint64_t size;
    std::shared_ptr<const Table> table;
};

std::mutex cache_lock;         // guards cache
std::vector<Version> cache;    // oldest first

std::shared_ptr<const Table> table_for(const std::filesystem::path& path) {
    // The identity is taken from the open file, so the version kept is
    // exactly the bytes read.
    platform::ReadOnlyFile file(path);
    const platform::FileIdentity id = file.identity();
    const std::string key = path.string();
    {
        const std::lock_guard lock(cache_lock);
        for (const Version& v : cache) {
            if (v.path == key && v.modified_ns == id.modified_ns && v.size == id.size) return v.table;
        }
    }
    if (id.size > MAX_TABLE_BYTES) refuse(MSG_CAPACITY_FORMAT);
    auto table = std::make_shared<const Table>(
        parse_table(base::parse_strict(file.read_at_most(MAX_TABLE_BYTES + 1), {MAX_TABLE_BYTES, 8, false})));
    const std::lock_guard lock(cache_lock);
    if (cache.size() >= MAX_KEPT_VERSIONS) cache.erase(cache.begin());
    cache.push_back({key, id.modified_ns, id.size, table});
    return table;
}

}  // namespace

std::optional<std::int64_t> slot_capacity(const json& group, const json& level, const std::filesystem::path& table) {
    const auto wanted = base::integer_value(level);
    if (!group.is_string() || !wanted || *wanted <= 0) return std::nullopt;
    const std::shared_ptr<const Table> loaded = table_for(table);
    const auto g = loaded->find(group.get_ref<const std::string&>());
    if (g == loaded->end()) return std::nullopt;
    const auto count = g->second.find(*wanted);
    if (count == g->second.end()) return std::nullopt;
    return count->second;
}

}  // namespace mini_torvek
