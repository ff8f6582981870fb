#include "mini_torvek/store/bag_cleanup_plan.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/text.hpp"
#include "base/text/unicode_text.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/store/log_labels.hpp"
#include "mini_torvek/store/queue_common.hpp"

namespace mini_torvek {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr std::int64_t MAX_KEEP = 2'147'483'647;
constexpr std::size_t MAX_NAME_UNITS = 50;
constexpr std::size_t MAX_SEARCH = 512;
const char* const DETAIL_ROLES[] = {"Lock",     "Sell",        "Alchemy",      "Discard",         "Exchange",
                                    "Disassemble", "GoToCrafting", "EquipQuickSlot", "UnequipQuickSlot"};
const char* const LOCATIONS[] = {"inventory", "character_storage", "account_storage"};

// Length in UTF-16 code units; text that is not well-formed counts as 0.
std::size_t utf16_units(const std::string& text) {
    if (!base::valid_utf8(text)) return 0;
    std::size_t units = 0;
    for (unsigned char c : text) {
        if ((c & 0xC0) == 0x80) continue;
        units += c >= 0xF0 ? 2 : 1;
    }
    return units;
}

bool has_control(const std::string& text) {
    // Below U+0020 or U+007F; both are single bytes in UTF-8.
    return std::any_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
}

bool valid_detail_roles(const json& rule, const std::string& action) {
    if (!rule.contains("detail_roles")) return false;
    const json& roles = rule["detail_roles"];
    if (!roles.is_array() || roles.empty()) return false;
    std::set<std::string> seen;
    for (const auto& role : roles) {
        if (!role.is_string()) return false;
        const std::string r = role.get<std::string>();
        if (std::none_of(std::begin(DETAIL_ROLES), std::end(DETAIL_ROLES), [&](const char* k) { return r == k; })) {
            return false;
        }
        if (!seen.insert(r).second) return false;
    }
    if (roles[0] != "Lock") return false;
    const bool sell = seen.count("Sell") > 0, discard = seen.count("Discard") > 0;
    if (sell && discard) return false;
    if (action == "sell") return sell;
    if (action == "discard") return discard;
    return true;
}

// Parsed `materials` objects keyed by (path, modification time, size); two at most.
struct RuleCache {
    using Key = std::tuple<std::string, std::int64_t, std::uintmax_t>;
    std::mutex mutex;  // guards entries
    std::deque<std::pair<Key, std::shared_ptr<const json>>> entries;
};

RuleCache& rule_cache() {
    static RuleCache cache;
    return cache;
}

std::shared_ptr<const json> load_materials(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) throw MiniError(MSG_MATERIAL_RULES_UNREADABLE);
    const auto modified = fs::last_write_time(file, ec);
    if (ec) throw MiniError(MSG_MATERIAL_RULES_UNREADABLE);
    const RuleCache::Key key{file.string(),
                             std::chrono::duration_cast<std::chrono::nanoseconds>(modified.time_since_epoch()).count(),
                             size};
    auto& cache = rule_cache();
    {
        std::lock_guard lock(cache.mutex);
        for (const auto& [k, materials] : cache.entries) {
            if (k == key) return materials;
        }
    }
    json doc;
    try {
        doc = base::read_json_file_strict(file, base::StrictJsonLimits{16u * 1024u * 1024u, 64, false});
    } catch (const std::exception&) {
        throw MiniError(MSG_MATERIAL_RULES_UNREADABLE);
    }
    if (!doc.is_object() || base::integer_value(doc.value("schema", json())) != 1 || !doc.contains("materials") ||
        !doc["materials"].is_object()) {
        throw MiniError(MSG_MATERIAL_RULES_FORMAT);
    }
    auto materials = std::make_shared<const json>(std::move(doc["materials"]));
    std::lock_guard lock(cache.mutex);
    cache.entries.emplace_back(key, materials);
    while (cache.entries.size() > 2) cache.entries.pop_front();
    return materials;
}

}  // namespace

std::pair<json, std::string> normalize_cleanup(const json& payload) {
    if (!payload.is_object() || payload.value("kind", json()) != "bag_cleanup") throw MiniError(MSG_CLEANUP_FORMAT);
    const json name = payload.value("name", json());
    if (!name.is_string()) throw MiniError(MSG_CLEANUP_NAME);
    const std::string text = name.get<std::string>();
    const std::size_t units = utf16_units(text);
    if (base::trim(text).empty() || units < 1 || units > MAX_NAME_UNITS || has_control(text)) {
        throw MiniError(MSG_CLEANUP_NAME);
    }
    if (payload.value("category", json()) != MATERIAL_CATEGORY) throw MiniError(MSG_CLEANUP_CATEGORY);
    const auto keep = base::integer_value(payload.value("keep", json()));
    if (!keep || *keep < 0 || *keep > MAX_KEEP) throw MiniError(MSG_CLEANUP_KEEP);
    json params = {{"kind", "bag_cleanup"}, {"name", text}, {"category", MATERIAL_CATEGORY}, {"keep", *keep}};
    return {std::move(params), "가방정리 · " + text + " · " + thousands(static_cast<long long>(*keep)) + "개 보존"};
}

json item_rule(const std::string& name) { return item_rule(name, resource_dir() / BAG_CLEANUP_MATERIALS_FILE); }

json item_rule(const std::string& name, const fs::path& file) {
    const auto materials = load_materials(file);
    const auto it = materials->find(name);
    if (it == materials->end() || !it->is_object()) throw MiniError(base::concat({name, MSG_MATERIAL_NO_RULE}));
    const json& rule = *it;
    const json action = rule.value("action", json());
    const bool known = action == "sell" || action == "discard" || action == "unavailable";
    if (!known || !rule.contains("warning") || !rule["warning"].is_boolean()) throw MiniError(base::concat({name, MSG_MATERIAL_NO_RULE}));
    const std::string a = action.get<std::string>();
    if (a != "unavailable" && !valid_detail_roles(rule, a)) throw MiniError(base::concat({name, MSG_MATERIAL_NO_DETAIL}));
    return rule;
}

bool is_material_category(const std::string& category) { return category == MATERIAL_CATEGORY; }

json material_rows(const json& rows) { return material_rows(rows, ""); }

json material_rows(const json& rows, const json& search) {
    if (!search.is_string() || char_count(search.get<std::string>()) > MAX_SEARCH) throw MiniError(MSG_STOCK_SEARCH);
    if (!rows.is_array()) throw MiniError(MSG_STOCK_LIST);
    const std::string term = base::casefold(base::trim(search.get<std::string>()));
    struct Stock {
        std::int64_t by_location[3] = {0, 0, 0};
        std::int64_t total = 0;
        std::int64_t locked = 0;
    };
    // Keyed by (name, category): std::string compares bytes, which for UTF-8
    // is code point order.
    std::map<std::pair<std::string, std::string>, Stock> stock;
    for (const auto& row : rows) {
        if (!row.is_object()) throw MiniError(MSG_STOCK_ROW);
        const json category = row.value("Category", json());
        if (category != MATERIAL_CATEGORY) continue;
        const json name = row.value("DisplayName", json());
        const auto count = base::integer_value(row.value("Count", json()));
        const json location = row.value("Location", json());
        const json locked = row.value("IsLocked", json());
        std::size_t place = std::size(LOCATIONS);
        for (std::size_t i = 0; i < std::size(LOCATIONS); ++i) {
            if (location == LOCATIONS[i]) place = i;
        }
        if (!name.is_string() || base::trim(name.get<std::string>()).empty() || !count || *count < 0 ||
            place == std::size(LOCATIONS) || !locked.is_boolean()) {
            throw MiniError(MSG_STOCK_MATERIAL_ROW);
        }
        const std::string display = name.get<std::string>();
        if (!term.empty() && base::casefold(display).find(term) == std::string::npos) continue;
        Stock& s = stock[{display, category.get<std::string>()}];
        const bool overflow = __builtin_add_overflow(s.by_location[place], *count, &s.by_location[place]) ||
                              __builtin_add_overflow(s.total, *count, &s.total) ||
                              (place == 0 && locked.get<bool>() && __builtin_add_overflow(s.locked, *count, &s.locked));
        if (overflow) throw MiniError(MSG_STOCK_MATERIAL_ROW);
    }
    json out = json::array();
    for (const auto& [key, s] : stock) {
        out.push_back({{"name", key.first},
                       {"category", key.second},
                       {"inventory", s.by_location[0]},
                       {"character_storage", s.by_location[1]},
                       {"account_storage", s.by_location[2]},
                       {"total", s.total},
                       {"inventory_locked", s.locked}});
    }
    return out;
}

}  // namespace mini_torvek
