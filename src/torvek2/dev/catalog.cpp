#include "torvek2/dev/catalog.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text/unicode_text.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

namespace fs = std::filesystem;
using nlohmann::json;

struct Catalog::Data {
    fs::path root;
    json sources;
    json quests;
    json movement;
    json gather;
    json processing;
    json routes;
    json contracts;
    nlohmann::ordered_json coverage;  // printed unchanged, so kept in the file's order
    json dependencies;
    std::string fingerprint;
};

namespace {

const json& list_member(const json& document, const char* key) {
    static const json empty = json::array();
    const auto it = document.is_object() ? document.find(key) : document.end();
    return it != document.end() && it->is_array() ? *it : empty;
}

std::string id_as_text(const json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

// A value in a search row's written form: texts in single quotes (a quote or
// backslash inside escaped by a backslash), numbers as plain digits.
void append_row_value(std::string& out, const json& value) {
    if (!value.is_string()) {
        out += value.dump();
        return;
    }
    out += '\'';
    for (const char c : value.get_ref<const std::string&>()) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
}

std::string row_text(const json& row) {
    std::string out = "{";
    bool first = true;
    for (const char* field : {"id", "name", "kind", "source", "status"}) {
        if (!first) out += ", ";
        first = false;
        out += '\'';
        out += field;
        out += "': ";
        append_row_value(out, row.at(field));
    }
    out += '}';
    return out;
}

const json* find_source(const json& sources, std::string_view id) {
    for (const json& source : list_member(sources, "sources")) {
        const auto it = source.find("id");
        if (it != source.end() && it->is_string() && it->get_ref<const std::string&>() == id) return &source;
    }
    return nullptr;
}

}  // namespace

std::string escaped_fingerprint(const json& value) {
    base::CanonicalStyle style;
    style.compact = false;
    style.ensure_ascii = true;
    return base::sha256_hex(base::dump_canonical(value, style));
}

Catalog::Catalog(std::optional<fs::path> base) {
    auto data = std::make_shared<Data>();
    data->root = base ? *base : paths::root();
    data->sources = base::read_json_file_strict(data->root / SOURCES_FILE);
    data_ = data;
    verify_sources();
    data->quests = load("quest-catalog.json");
    data->movement = load("movement-catalog.json");
    data->gather = load("gather_catalog.json");
    data->processing = load("processing_catalog.json");
    data->routes = load("action-paths.json");
    data->contracts = base::read_json_file_strict(data->root / "data/contracts.json");
    data->coverage = base::parse_strict_ordered(base::read_file(data->root / "data/coverage.json"));
    data->dependencies = base::read_json_file_strict(data->root / "data/dependencies.json");
    data->fingerprint = escaped_fingerprint(
        {{"contracts", data->contracts}, {"dependencies", data->dependencies}, {"sources", data->sources}});
}

void Catalog::verify_sources() const {
    std::error_code ec;
    const fs::path root = fs::weakly_canonical(fs::absolute(data_->root), ec);
    if (ec) throw fs::filesystem_error("engine root", data_->root, ec);
    for (const json& source : list_member(data_->sources, "sources")) {
        const std::string id = source.at("id").get<std::string>();
        const std::string snapshot = source.at("snapshot").get<std::string>();
        const std::string pinned = source.at("sha256").get<std::string>();
        // Links are followed before the containment test, so a link (or a
        // "..") that leaves the root is refused whatever its digest.
        const fs::path resolved = fs::weakly_canonical(root / snapshot, ec);
        if (ec) throw fs::filesystem_error("source snapshot", root / snapshot, ec);
        const auto end = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end()).first;
        if (end != root.end() || resolved == root) throw ValueRefusal(std::string(MSG_SNAPSHOT_ESCAPES));
        if (base::file_sha256(resolved) != pinned) throw ValueRefusal(std::string(MSG_SNAPSHOT_CHANGED) + id);
    }
}

json Catalog::load(std::string_view name) const {
    return base::read_json_file_strict(data_->root / SNAPSHOT_FOLDER / std::string(name));
}

std::optional<json> Catalog::quest(const json& identifier) const {
    const std::string wanted = id_as_text(identifier);
    for (const json& quest : list_member(data_->quests, "quests")) {
        const auto id = quest.find("id");
        if (id != quest.end() && id_as_text(*id) == wanted) return quest;
    }
    return std::nullopt;
}

json Catalog::search(std::string_view query, std::size_t limit) const {
    const std::string folded = base::casefold(query);
    json rows = json::array();
    const auto offer = [&](json row) {
        if (rows.size() >= limit) return false;
        if (base::casefold(row_text(row)).find(folded) != std::string::npos) rows.push_back(std::move(row));
        return rows.size() < limit;
    };
    const auto member = [](const json& record, const char* key) {
        const auto it = record.find(key);
        return it == record.end() ? json() : *it;
    };
    for (const json& quest : list_member(data_->quests, "quests")) {
        if (!offer({{"id", id_as_text(member(quest, "id"))},
                    {"name", member(quest, "title")},
                    {"kind", "quest"},
                    {"source", "quest-catalog"},
                    {"status", QUEST_ROW_STATUS}}))
            return rows;
    }
    for (const json& group : list_member(data_->gather, "groups")) {
        for (const json& node : list_member(group, "nodes")) {
            if (!offer({{"id", member(node, "id")},
                        {"name", member(node, "name")},
                        {"kind", "gather"},
                        {"source", "gather-catalog"},
                        {"status", GATHER_ROW_STATUS}}))
                return rows;
        }
    }
    for (const json& recipe : list_member(data_->processing, "recipes")) {
        json name = member(recipe, "name");
        if (name.is_null()) name = member(recipe, "id");
        if (!offer({{"id", member(recipe, "id")},
                    {"name", std::move(name)},
                    {"kind", "processing"},
                    {"source", "processing-catalog"},
                    {"status", PROCESSING_ROW_STATUS}}))
            return rows;
    }
    return rows;
}

std::vector<std::string> Catalog::impact(const std::vector<std::string>& changed) const {
    const json& table = data_->dependencies;
    std::set<std::string, std::less<>> known;
    for (const auto& [key, dependents] : table.items()) {
        if (!dependents.is_array()) continue;  // `provenance` and other notes are not edges
        known.insert(key);
        for (const json& dependent : dependents) known.insert(dependent.get<std::string>());
    }
    for (const std::string& id : changed) {
        if (!known.contains(id)) throw ValueRefusal(std::string(MSG_UNKNOWN_DEPENDENCY));
    }
    std::set<std::string> affected(changed.begin(), changed.end());
    std::vector<std::string> work(changed.begin(), changed.end());
    while (!work.empty()) {
        const std::string id = std::move(work.back());
        work.pop_back();
        const auto it = table.find(id);
        if (it == table.end() || !it->is_array()) continue;
        for (const json& dependent : *it) {
            if (affected.insert(dependent.get<std::string>()).second) work.push_back(dependent.get<std::string>());
        }
    }
    return {affected.begin(), affected.end()};
}

json Catalog::inspect_update(std::string_view source_id, const fs::path& candidate) const {
    const json* source = find_source(data_->sources, source_id);
    if (!source) throw ValueRefusal(std::string(MSG_UNKNOWN_SOURCE) + std::string(source_id));
    const std::string pinned = source->at("sha256").get<std::string>();
    const std::string candidate_sha = base::file_sha256(candidate);
    const bool changed = candidate_sha != pinned;
    json invalidate = json::array();
    if (changed) invalidate = impact({std::string(source_id)});
    return {{"source", source_id},
            {"changed", changed},
            {"old_sha256", pinned},
            {"candidate_sha256", candidate_sha},
            {"invalidate", std::move(invalidate)},
            {"applied", false}};
}

const fs::path& Catalog::root() const { return data_->root; }
const json& Catalog::sources() const { return data_->sources; }
const json& Catalog::quests() const { return data_->quests; }
const json& Catalog::movement() const { return data_->movement; }
const json& Catalog::gather() const { return data_->gather; }
const json& Catalog::processing() const { return data_->processing; }
const json& Catalog::routes() const { return data_->routes; }
const json& Catalog::contracts() const { return data_->contracts; }
const nlohmann::ordered_json& Catalog::coverage() const { return data_->coverage; }
const json& Catalog::dependencies() const { return data_->dependencies; }
const std::string& Catalog::fingerprint() const { return data_->fingerprint; }

}  // namespace torvek2
