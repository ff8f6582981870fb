#include "mini_torvek/store/movement_catalog.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/text/unicode_text.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/store/queue_common.hpp"

namespace mini_torvek {
namespace {

using json = nlohmann::json;

const char* const KINDS[] = {"npc", "marker", "deployment"};
const char* const SEARCH_MEMBERS[] = {"name", "symbol", "world_data_key", "category", "deploy_name"};
constexpr std::size_t MAX_MOVE_SEARCH = 200;
constexpr std::int64_t MAX_LIMIT = 1000;

bool is_kind(const std::string& kind) {
    return std::any_of(std::begin(KINDS), std::end(KINDS), [&](const char* k) { return kind == k; });
}

void check_document(const json& doc) {
    const bool shape = doc.is_object() && base::integer_value(doc.value("schema", json())) == 1 &&
                       doc.contains("current_ownership") && doc["current_ownership"] == false &&
                       doc.contains("destinations") && doc["destinations"].is_array() && doc.contains("npcs") &&
                       doc["npcs"].is_array() && doc.contains("game_spaces") && doc["game_spaces"].is_array();
    if (!shape) throw MiniError(MSG_MAP_CATALOG_FORMAT);
    for (const auto& row : doc["destinations"]) {
        if (!row.is_object() || !row.contains("id") || !row["id"].is_string() || !row.contains("kind") ||
            !row["kind"].is_string() || !is_kind(row["kind"].get<std::string>()) || !row.contains("name") ||
            !row["name"].is_string() || !row.contains("world_data_key") || !row["world_data_key"].is_string()) {
            throw MiniError(MSG_MAP_CATALOG_FORMAT);
        }
    }
}

json member_or(const json& request, const char* key, json fallback) {
    if (request.is_object() && request.contains(key)) return request[key];
    return fallback;
}

}  // namespace

MovementCatalog::MovementCatalog() : MovementCatalog(resource_dir() / MOVEMENT_CATALOG_FILE) {}

MovementCatalog::MovementCatalog(std::filesystem::path file) : file_(std::move(file)) {}

MovementCatalog::~MovementCatalog() = default;

const json& MovementCatalog::load_catalog() {
    std::lock_guard lock(mutex_);
    if (document_) return *document_;
    json doc;
    try {
        doc = base::read_json_file_strict(file_, base::StrictJsonLimits{64u * 1024u * 1024u, 64, false});
    } catch (const std::exception&) {
        // Nothing is kept from a failed read; the next call reads the file again.
        throw MiniError(MSG_MAP_CATALOG_FORMAT);
    }
    check_document(doc);
    document_ = std::make_unique<json>(std::move(doc));
    return *document_;
}

json MovementCatalog::query_catalog(const json& request) {
    const json kind = member_or(request, "kind", "all");
    const json world = member_or(request, "world", "");
    const json search = member_or(request, "search", "");
    const json offset = member_or(request, "offset", 0);
    const json limit = member_or(request, "limit", 100);
    if (!kind.is_string() || (kind != "all" && !is_kind(kind.get<std::string>()))) throw MiniError(MSG_MAP_KIND);
    if (!world.is_string() || !search.is_string() || char_count(search.get<std::string>()) > MAX_MOVE_SEARCH) {
        throw MiniError(MSG_MAP_SEARCH);
    }
    const auto first = base::integer_value(offset);
    const auto count = base::integer_value(limit);
    if (!first || *first < 0 || !count || *count < 1 || *count > MAX_LIMIT) throw MiniError(MSG_MAP_PAGE);

    const json& doc = load_catalog();
    const std::string wanted_kind = kind.get<std::string>();
    const std::string wanted_world = world.get<std::string>();
    const std::string term = base::trim(base::casefold(search.get<std::string>()));
    json matches = json::array();
    std::set<std::string> worlds;
    for (const auto& row : doc["destinations"]) {
        worlds.insert(row["world_data_key"].get<std::string>());
        if (wanted_kind != "all" && row["kind"] != wanted_kind) continue;
        if (!wanted_world.empty() && row["world_data_key"] != wanted_world) continue;
        if (!term.empty()) {
            std::string text;
            for (std::size_t i = 0; i < std::size(SEARCH_MEMBERS); ++i) {
                if (i > 0) text += ' ';
                text += base::text_member(row, SEARCH_MEMBERS[i]);
            }
            if (base::casefold(text).find(term) == std::string::npos) continue;
        }
        matches.push_back(row);
    }
    json rows = json::array();
    const auto total = static_cast<std::int64_t>(matches.size());
    for (std::int64_t i = *first; i < total && i - *first < *count; ++i) rows.push_back(matches[static_cast<std::size_t>(i)]);
    json worlds_list = json::array();
    for (const auto& w : worlds) worlds_list.push_back(w);
    return {{"scope", doc.contains("scope") ? doc["scope"] : json()},
            {"total", total},
            {"offset", *first},
            {"rows", std::move(rows)},
            {"worlds", std::move(worlds_list)},
            {"current_selectable", false},
            {"all_npc_definitions", doc["npcs"].size()},
            {"note", MAP_CATALOG_NOTE}};
}

json MovementCatalog::destination(const json& key) {
    if (!key.is_string() || key.get<std::string>().empty()) throw MiniError(MSG_MAP_DESTINATION_REQUIRED);
    const json& doc = load_catalog();
    const json* found = nullptr;
    for (const auto& row : doc["destinations"]) {
        if (row["id"] != key) continue;
        if (found) throw MiniError(MSG_MAP_DESTINATION_UNKNOWN);
        found = &row;
    }
    if (!found) throw MiniError(MSG_MAP_DESTINATION_UNKNOWN);
    return *found;
}

}  // namespace mini_torvek
