#include "mini_torvek/controller/quest_journal.hpp"

#include <algorithm>
#include <cmath>
#include <regex>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "base/text/unicode_text.hpp"
#include "mini_torvek/controller/quest_catalog.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

constexpr std::size_t kJournalTextLimit = 8192;
const std::set<std::string, std::less<>> kJournalProgressStates = {"in_progress", "wait_reward", "wait_complete"};

[[noreturn]] void journal_fail(std::string_view message) { throw MiniError(message); }

bool journal_id_text(std::string_view text) {
    if (text.empty() || text.size() > 20 || text[0] < '1' || text[0] > '9') return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    return text.size() < 20 || text < std::string_view("18446744073709551616");
}

std::optional<std::string> journal_positive_id(const json& value) {
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() == 0) return std::nullopt;
        return std::to_string(value.get<std::uint64_t>());
    }
    if (value.is_number_integer()) {
        if (value.get<std::int64_t>() <= 0) return std::nullopt;
        return std::to_string(value.get<std::int64_t>());
    }
    if (value.is_string() && journal_id_text(value.get_ref<const std::string&>())) return value.get<std::string>();
    return std::nullopt;
}

std::string journal_text_of(const json& record, const char* key, std::size_t limit) {
    if (!record.is_object() || !record.contains(key) || record[key].is_null()) return {};
    if (!record[key].is_string()) journal_fail(MSG_JOURNAL_TEXT);
    return base::utf8_prefix(record[key].get_ref<const std::string&>(), limit);
}

std::int64_t journal_integer_of(const json& record, const char* key) {
    if (!record.is_object() || !record.contains(key)) return 0;
    const json& value = record[key];
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return 0;
}

const json& journal_object_member(const json& item, const char* key, std::string_view message) {
    static const json empty = json::object();
    if (!item.contains(key) || item[key].is_null()) return empty;
    if (!item[key].is_object()) journal_fail(message);
    return item[key];
}

// Microseconds since the epoch of a capture time with a zone; the stored
// text is its UTC form.
std::pair<std::int64_t, std::string> journal_capture_time(const json& value) {
    if (!value.is_string()) journal_fail(MSG_JOURNAL_NO_TIME);
    const std::string& text = value.get_ref<const std::string&>();
    const std::optional<double> seconds = base::parse_iso_time(text);
    if (!seconds || text.size() < 11 || (text[10] != 'T' && text[10] != ' ')) journal_fail(MSG_JOURNAL_TIME);
    const std::string_view clock = std::string_view(text).substr(11);
    if (clock.find_first_of("Zz+-") == std::string_view::npos) journal_fail(MSG_JOURNAL_TIME_ZONE);
    const auto micros = static_cast<std::int64_t>(std::llround(*seconds * 1e6));
    const base::WallTime at{std::chrono::duration_cast<base::WallTime::duration>(std::chrono::microseconds(micros))};
    return {micros, base::iso_utc(at)};
}

std::string journal_row_key(std::string_view role, const std::string& id) { return std::string(role) + ":" + id; }

// The archive in its file form: members in their fixed order.
nlohmann::ordered_json journal_file_form(const json& document) {
    nlohmann::ordered_json rows = nlohmann::ordered_json::array();
    for (const json& row : document["rows"]) {
        nlohmann::ordered_json objectives = nlohmann::ordered_json::array();
        for (const json& objective : row["objectives"]) {
            objectives.push_back({{"text", objective.value("text", json(""))},
                                  {"count", objective.value("count", json(0))},
                                  {"goal", objective.value("goal", json())},
                                  {"kind", objective.value("kind", json(""))}});
        }
        nlohmann::ordered_json out;
        for (const char* key : {"key", "quest_id", "instance_id", "record", "title", "name", "type", "hidden", "status",
                                "status_label", "step_index", "step_title", "description"}) {
            out[key] = row.value(key, json());
        }
        out["objectives"] = std::move(objectives);
        for (const char* key : {"objective_error", "accepted_at", "rewarded_at", "next_repeat_at", "clear_count",
                                "rewarded_count", "block_reason", "account_shared"}) {
            out[key] = row.value(key, json());
        }
        rows.push_back(std::move(out));
    }
    nlohmann::ordered_json out;
    for (const char* key : {"schema", "character_id", "captured_at", "name", "server", "source", "status_rules_verified",
                            "client_sha256"}) {
        out[key] = document.value(key, json());
    }
    out["rows"] = std::move(rows);
    return out;
}

}  // namespace

const std::vector<std::string>& quest_journal_views() {
    static const std::vector<std::string> views = {"in_progress", "hidden", "completed", "all"};
    return views;
}

const std::map<std::string, std::string, std::less<>>& quest_status_labels() {
    static const std::map<std::string, std::string, std::less<>> labels = {
        {"in_progress", "진행중"},     {"blocked", "선행 퀘스트 대기"}, {"restricted", "캐릭터 제한"},
        {"wait_reward", "보상 대기"},   {"wait_complete", "완료 처리 대기"}, {"acceptable", "수락 가능"},
        {"waiting", "조건 대기"},       {"completed", "완료"},             {"unknown", "상태 미확인"}};
    return labels;
}

std::string journal_character_id(const json& value) {
    if (!value.is_string() && !value.is_number_integer()) journal_fail(MSG_JOURNAL_ID_TYPE);
    const std::optional<std::string> id = journal_positive_id(value);
    if (!id) journal_fail(MSG_JOURNAL_ID);
    return *id;
}

std::vector<std::string> quest_search_words(const std::string& search) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= search.size()) {
        const std::size_t comma = std::min(search.find(',', start), search.size());
        std::string word = base::casefold(base::trim(std::string_view(search).substr(start, comma - start)));
        if (!word.empty()) words.push_back(std::move(word));
        start = comma + 1;
    }
    return words;
}

json quest_journal_counts(const json& rows) {
    std::int64_t in_progress = 0, hidden = 0, completed = 0, all = 0, active = 0, unknown = 0, pending = 0,
                 hidden_unknown = 0;
    for (const json& row : rows) {
        ++all;
        const bool is_active = row.value("record", "") == "active";
        const std::string status = row.value("status", "unknown");
        if (is_active) {
            ++active;
            if (kJournalProgressStates.count(status) != 0) ++in_progress; else ++pending;
        } else {
            ++completed;
        }
        if (status == "unknown") ++unknown;
        const json hidden_value = row.contains("hidden") ? row["hidden"] : json();
        if (hidden_value.is_null()) ++hidden_unknown;
        else if (hidden_value == true) ++hidden;
    }
    return {{"in_progress", in_progress}, {"hidden", hidden}, {"completed", completed}, {"all", all},
              {"active", active},           {"unknown", unknown}, {"pending", pending},   {"hidden_unknown", hidden_unknown}};
}

json normalize_quest_snapshot(const json& given, const json& identity, const QuestCatalog& catalog) {
    json captured = given.is_object() && given.contains("captured_at") ? given["captured_at"] : json();
    const json* source = &given;
    if (given.is_object() && given.contains("snapshot") && given.contains("quest_data_collected")) {
        if (given["quest_data_collected"] != true) journal_fail(MSG_JOURNAL_INCOMPLETE);
        source = &given["snapshot"];
    }
    if (!source->is_object()) journal_fail(MSG_JOURNAL_FORM);
    const json& snapshot = *source;
    const std::string character = journal_character_id(snapshot.contains("character_id") ? snapshot["character_id"] : json());
    if (snapshot.value("complete_collection_snapshot", json()) != true) journal_fail(MSG_JOURNAL_NOT_FULL);

    json rows = json::array();
    std::vector<std::string> sort_titles;
    for (const char* role : {"active", "completed"}) {
        const bool active = std::string_view(role) == "active";
        const json items = snapshot.contains(role) ? snapshot[role] : json::array();
        if (!items.is_array() || items.size() > JOURNAL_MAX_RECORDS) journal_fail(MSG_JOURNAL_LIST_RANGE);
        std::set<std::string> keys;
        for (const json& item : items) {
            if (!item.is_object()) journal_fail(MSG_JOURNAL_ITEM);
            const std::optional<std::string> quest = journal_positive_id(item.value("quest_id", json()));
            if (!quest) journal_fail(MSG_JOURNAL_ITEM);
            std::optional<std::string> instance;
            if (active) {
                instance = journal_positive_id(item.value("instance_id", json()));
                if (!instance) journal_fail(MSG_JOURNAL_ITEM);
            }
            const std::string key = journal_row_key(role, active ? *instance : *quest);
            if (!keys.insert(key).second) journal_fail(MSG_JOURNAL_DUPLICATE);

            const json& statics = journal_object_member(item, "static", MSG_JOURNAL_STATIC);
            json hidden = statics.contains("<IsHidden>k__BackingField") ? statics["<IsHidden>k__BackingField"]
                                                                       : item.value("hidden", json());
            if (!hidden.is_null() && !hidden.is_boolean()) journal_fail(MSG_JOURNAL_HIDDEN);
            json status = active ? item.value("status", json("unknown")) : json("completed");
            if (status.is_null()) status = "unknown";
            if (!status.is_string() || quest_status_labels().count(status.get<std::string>()) == 0) {
                journal_fail(MSG_JOURNAL_STATE);
            }
            const json& state = journal_object_member(item, "state_fields", MSG_JOURNAL_STATE_FIELDS);

            const json objectives_in = item.contains("objectives") && !item["objectives"].is_null() ? item["objectives"]
                                                                                                  : json::array();
            if (!objectives_in.is_array() || objectives_in.size() > JOURNAL_MAX_OBJECTIVES) {
                journal_fail(MSG_JOURNAL_OBJECTIVE_RANGE);
            }
            json objectives = json::array();
            for (const json& objective : objectives_in) {
                if (!objective.is_object()) journal_fail(MSG_JOURNAL_OBJECTIVE);
                json goal = objective.contains("goal_memory_raw") ? objective["goal_memory_raw"]
                                                                  : objective.value("goal_cached", json());
                if (!goal.is_number_integer()) goal = nullptr;
                objectives.push_back({{"text", journal_text_of(objective, "description_static", kJournalTextLimit)},
                                      {"count", journal_integer_of(objective, "count")},
                                      {"goal", goal},
                                      {"kind", journal_text_of(objective, "kind_static", 200)}});
            }
            std::string title = catalog.resolve_text(journal_text_of(item, "title", kJournalTextLimit));
            if (title.empty()) title = "퀘스트 " + *quest;
            const std::int64_t accepted =
                item.contains("acceptTime") ? journal_integer_of(item, "acceptTime") : journal_integer_of(state, "<AcceptTime>k__BackingField");
            const json error = item.value("objectives_read_error", json());
            const bool objective_error = !error.is_null() && !(error.is_string() && error.get<std::string>().empty()) &&
                                         !(error.is_array() && error.empty()) && !(error.is_object() && error.empty());
            const std::string status_text = status.get<std::string>();
            json row = {{"key", key},
                        {"quest_id", *quest},
                        {"instance_id", active ? json(*instance) : json()},
                        {"record", role},
                        {"title", title},
                        {"name", journal_text_of(item, "name", 500)},
                        {"type", journal_text_of(item, "type", 200)},
                        {"hidden", hidden},
                        {"status", status_text},
                        {"status_label", quest_status_labels().find(status_text)->second},
                        {"step_index", item.contains("step_index") && item["step_index"].is_number_integer()
                                           ? item["step_index"].get<std::int64_t>()
                                           : -1},
                        {"step_title", catalog.resolve_text(journal_text_of(item, "step_title", kJournalTextLimit))},
                        {"description",
                         catalog.resolve_text(journal_text_of(statics, "<Description>k__BackingField", kJournalTextLimit))},
                        {"objectives", std::move(objectives)},
                        {"objective_error", objective_error},
                        {"accepted_at", accepted},
                        {"rewarded_at", journal_integer_of(item, "rewardedTime")},
                        {"next_repeat_at", journal_integer_of(item, "nextRepeatTime")},
                        {"clear_count", journal_integer_of(item, "clearCount")},
                        {"rewarded_count", journal_integer_of(item, "rewardedCount")},
                        {"block_reason", journal_integer_of(state, "<BlockReason>k__BackingField")},
                        {"account_shared", statics.value("<IsAccountShared>k__BackingField", json()) == true}};
            rows.push_back(std::move(row));
        }
    }
    // Active before completed, then case-folded title, quest id as text, key.
    std::vector<std::pair<std::string, std::size_t>> order;
    for (std::size_t i = 0; i < rows.size(); ++i) order.emplace_back(base::casefold(rows[i]["title"].get<std::string>()), i);
    std::sort(order.begin(), order.end(), [&rows](const auto& a, const auto& b) {
        const json& x = rows[a.second];
        const json& y = rows[b.second];
        const bool xa = x["record"] == "active", ya = y["record"] == "active";
        if (xa != ya) return xa;
        if (a.first != b.first) return a.first < b.first;
        if (x["quest_id"] != y["quest_id"]) return x["quest_id"].get<std::string>() < y["quest_id"].get<std::string>();
        return x["key"].get<std::string>() < y["key"].get<std::string>();
    });
    json sorted = json::array();
    for (const auto& entry : order) sorted.push_back(std::move(rows[entry.second]));

    const auto [micros, stamp] = journal_capture_time(captured.is_null() ? snapshot.value("captured_at", json()) : captured);
    (void)micros;
    std::string name, server;
    if (identity.is_object() && identity.contains("character_id") &&
        journal_positive_id(identity["character_id"]).value_or("") == character) {
        name = journal_text_of(identity, "name", 200);
        server = journal_text_of(identity, "server", 200);
    }
    return {{"schema", 1},
            {"character_id", character},
            {"captured_at", stamp},
            {"name", name},
            {"server", server},
            {"source", "client_readonly"},
            {"status_rules_verified", snapshot.value("status_rules_verified", json()) == true},
            {"client_sha256", journal_text_of(snapshot, "client_sha256", 64)},
            {"rows", std::move(sorted)}};
}

QuestJournal::QuestJournal(const std::filesystem::path& directory, const QuestCatalog* catalog, Writer writer)
    : directory_(contained_directory(directory)), catalog_(catalog), writer_(std::move(writer)) {
    if (!writer_) writer_ = [](const std::filesystem::path& target, std::string_view content,
                               const base::AtomicWriteOptions& options) { base::write_file_atomic(target, content, options); };
    load();
}

const QuestCatalog& QuestJournal::catalog() const { return catalog_ != nullptr ? *catalog_ : QuestCatalog::shared(); }

QuestJournal::Archive QuestJournal::index(json document) const {
    Archive archive;
    archive.captured_us = journal_capture_time(document["captured_at"]).first;
    const QuestCatalog& names = catalog();
    for (const json& row : document["rows"]) {
        std::string text = names.resolve_text(row.value("title", "")) + " " + row.value("name", "") + " " +
                           names.resolve_text(row.value("step_title", "")) + " " + row.value("quest_id", "") + " " +
                           names.resolve_text(row.value("description", ""));
        for (const json& objective : row.value("objectives", json::array())) {
            if (objective.is_object() && objective.contains("text") && objective["text"].is_string()) {
                text += " " + names.resolve_text(objective["text"].get<std::string>());
            }
        }
        const bool active = row["record"] == "active";
        archive.rows.push_back({base::casefold(text), active,
                                active && kJournalProgressStates.count(row["status"].get<std::string>()) != 0,
                                row["hidden"] == true});
    }
    archive.counts = quest_journal_counts(document["rows"]);
    archive.document = std::move(document);
    return archive;
}

void QuestJournal::write(const std::string& id, const json& document) {
    const std::string bytes = journal_file_form(document).dump(-1, ' ', false, json::error_handler_t::strict);
    if (bytes.size() > JOURNAL_MAX_ARCHIVE_BYTES) journal_fail(MSG_JOURNAL_TOO_LARGE);
    const std::filesystem::path target = plain_data_file(directory_ / (id + ".json"));
    base::AtomicWriteOptions options;
    options.sync = true;
    options.temp_name = id + "." + base::random_hex(32) + ".tmp";
    plain_data_file(directory_ / options.temp_name);
    writer_(target, bytes, options);
}

json QuestJournal::save(const json& source, const json& identity) {
    json document = normalize_quest_snapshot(source, identity, catalog());
    const std::string id = document["character_id"].get<std::string>();
    std::lock_guard lock(mutex_);
    if (const auto found = archives_.find(id); found != archives_.end()) {
        if (journal_capture_time(document["captured_at"]).first < found->second.captured_us) journal_fail(MSG_JOURNAL_OLDER);
        if (document["name"].get<std::string>().empty()) {
            document["name"] = found->second.document["name"];
            document["server"] = found->second.document["server"];
        }
    }
    Archive archive = index(document);
    write(id, archive.document);
    archives_[id] = std::move(archive);
    current_id_ = id;
    fresh_ = {id};
    ++revision_;
    error_.clear();
    message_ = std::string(MSG_JOURNAL_SAVED);
    return summary();
}

void QuestJournal::set_reading(bool busy, std::string_view message, std::string_view error) {
    std::lock_guard lock(mutex_);
    busy_ = busy;
    if (!message.empty()) message_ = std::string(message);
    error_ = std::string(error);
    if (!error.empty()) fresh_.clear();
    ++revision_;
}

json QuestJournal::summary() {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::pair<std::string, std::string>, json>> characters;
    for (const auto& [id, archive] : archives_) {
        const json& document = archive.document;
        json entry = {{"character_id", id},
                      {"name", document["name"]},
                      {"server", document["server"]},
                      {"captured_at", document["captured_at"]},
                      {"counts", archive.counts},
                      {"current", id == current_id_},
                      {"historical", fresh_.count(id) == 0},
                      {"status_rules_verified", document["status_rules_verified"]}};
        characters.push_back({{base::casefold(document["name"].get<std::string>()), id}, std::move(entry)});
    }
    std::sort(characters.begin(), characters.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    json list = json::array();
    for (auto& entry : characters) list.push_back(std::move(entry.second));
    return {{"revision", revision_},
            {"characters", std::move(list)},
            {"current_character_id", current_id_.empty() ? json() : json(current_id_)},
            {"busy", busy_},
            {"error", error_},
            {"message", message_}};
}

json QuestJournal::query(const json& ident, const json& view_value, const json& search_value, const json& offset_value,
                         const json& limit_value) {
    const auto& views = quest_journal_views();
    if (!view_value.is_string() || std::find(views.begin(), views.end(), view_value.get<std::string>()) == views.end()) {
        journal_fail(MSG_JOURNAL_VIEW);
    }
    const std::string view = view_value.get<std::string>();
    if (!search_value.is_string() || base::utf8_length(search_value.get_ref<const std::string&>()) > MAX_QUEST_SEARCH) {
        journal_fail(MSG_JOURNAL_SEARCH);
    }
    if (!offset_value.is_number_integer() || offset_value.get<std::int64_t>() < 0 || !limit_value.is_number_integer() ||
        limit_value.get<std::int64_t>() < 10 || limit_value.get<std::int64_t>() > 1000) {
        journal_fail(MSG_JOURNAL_PAGE);
    }
    const auto offset = static_cast<std::size_t>(offset_value.get<std::int64_t>());
    const auto limit = static_cast<std::size_t>(limit_value.get<std::int64_t>());
    const std::vector<std::string> words = quest_search_words(search_value.get_ref<const std::string&>());
    std::lock_guard lock(mutex_);
    const bool given = !ident.is_null() && !(ident.is_string() && ident.get<std::string>().empty());
    const std::string id = given ? journal_character_id(ident) : current_id_;
    const auto found = archives_.find(id);
    if (found == archives_.end()) {
        return {{"character_id", id.empty() ? json() : json(id)},
                {"view", view},
                {"rows", json::array()},
                {"total", 0},
                {"offset", 0},
                {"limit", limit},
                {"counts", quest_journal_counts(json::array())},
                {"revision", revision_},
                {"captured_at", nullptr},
                {"historical", true}};
    }
    const Archive& archive = found->second;
    const json& rows = archive.document["rows"];
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < archive.rows.size(); ++i) {
        const Archive::Row& row = archive.rows[i];
        bool keep = true;
        if (view == "in_progress") keep = row.progress;
        else if (view == "hidden") keep = row.hidden;
        else if (view == "completed") keep = !row.active;
        if (keep && !words.empty()) {
            const std::string& text = row.search;
            keep = std::any_of(words.begin(), words.end(),
                               [&text](const std::string& word) { return text.find(word) != std::string::npos; });
        }
        if (keep) kept.push_back(i);
    }
    const std::size_t total = kept.size();
    std::size_t start = offset / limit * limit;
    const std::size_t last = total == 0 ? 0 : (total - 1) / limit * limit;
    start = std::min(start, last);
    const QuestCatalog& names = catalog();
    json page = json::array();
    for (std::size_t i = start; i < std::min(total, start + limit); ++i) {
        json row = rows[kept[i]];
        for (const char* key : {"title", "step_title", "description"}) row[key] = names.resolve_text(row[key].get<std::string>());
        for (json& objective : row["objectives"]) {
            if (objective.contains("text") && objective["text"].is_string()) {
                objective["text"] = names.resolve_text(objective["text"].get<std::string>());
            }
        }
        page.push_back(std::move(row));
    }
    return {{"character_id", id},
            {"view", view},
            {"rows", std::move(page)},
            {"total", total},
            {"offset", start},
            {"limit", limit},
            {"counts", archive.counts},
            {"revision", revision_},
            {"captured_at", archive.document["captured_at"]},
            {"historical", fresh_.count(id) == 0},
            {"status_rules_verified", archive.document["status_rules_verified"]}};
}

json QuestJournal::selected(const json& ident, const json& keys, const json& captured_at) {
    const std::string id = journal_character_id(ident);
    if (!keys.is_array() || keys.empty() || keys.size() > 1000) journal_fail(MSG_JOURNAL_PICK);
    std::set<std::string> seen;
    for (const json& key : keys) {
        if (!key.is_string() || !seen.insert(key.get<std::string>()).second) journal_fail(MSG_JOURNAL_PICK);
    }
    std::lock_guard lock(mutex_);
    const auto found = archives_.find(id);
    if (found == archives_.end() || found->second.document["captured_at"] != captured_at) journal_fail(MSG_JOURNAL_STALE);
    std::map<std::string, const json*> by_key;
    for (const json& row : found->second.document["rows"]) by_key[row["key"].get<std::string>()] = &row;
    json out = json::array();
    for (const json& key : keys) {
        const auto row = by_key.find(key.get<std::string>());
        if (row == by_key.end()) journal_fail(MSG_JOURNAL_UNKNOWN_KEY);
        out.push_back(*row->second);
    }
    return out;
}

void QuestJournal::update_identity(const json& identity) {
    if (!identity.is_object()) journal_fail(MSG_JOURNAL_ID_TYPE);
    const std::string id = journal_character_id(identity.value("character_id", json()));
    const json name_value = identity.value("name", json());
    if (!name_value.is_string() || base::trim(name_value.get<std::string>()).empty()) journal_fail(MSG_JOURNAL_NEED_NAME);
    const std::string name = base::utf8_prefix(name_value.get<std::string>(), 200);
    std::lock_guard lock(mutex_);
    const auto found = archives_.find(id);
    if (found == archives_.end() || found->second.document["name"] == name) return;
    json document = found->second.document;
    document["name"] = name;
    const json server = identity.value("server", json());
    if (server.is_string() && !server.get<std::string>().empty()) document["server"] = base::utf8_prefix(server.get<std::string>(), 200);
    write(id, document);
    found->second.document = std::move(document);
    ++revision_;
}

namespace {

// The checks of a stored archive; MiniError with the load text's detail.
void journal_check_stored(const json& document, const std::string& id) {
    if (!document.is_object() || document.value("schema", json()) != 1 || document.value("character_id", json()) != id) {
        journal_fail("저장 ID 불일치");
    }
    journal_capture_time(document.value("captured_at", json()));
    const json rows = document.value("rows", json());
    if (!rows.is_array() || rows.size() > JOURNAL_MAX_ROWS) journal_fail("저장 목록 범위 오류");
    std::set<std::string> keys;
    for (const json& row : rows) {
        if (!row.is_object()) journal_fail("저장 목록 형식 오류");
        const json record = row.value("record", json());
        const json status = row.value("status", json());
        const json hidden = row.value("hidden", json());
        if ((record != "active" && record != "completed") || !status.is_string() ||
            quest_status_labels().count(status.get<std::string>()) == 0 || (!hidden.is_null() && !hidden.is_boolean()) ||
            !row.value("title", json()).is_string() || !row.value("key", json()).is_string()) {
            journal_fail("저장 목록 형식 오류");
        }
        const bool active = record == "active";
        const std::optional<std::string> quest = journal_positive_id(row.value("quest_id", json()));
        const std::optional<std::string> instance = active ? journal_positive_id(row.value("instance_id", json())) : quest;
        if (!quest || !instance || row["key"] != journal_row_key(record.get<std::string>(), *instance) ||
            !keys.insert(row["key"].get<std::string>()).second) {
            journal_fail("저장 항목 ID 불일치");
        }
        for (const char* key : {"name", "step_title", "description"}) {
            if (row.contains(key) && !row[key].is_string()) journal_fail("저장 문자열 형식 오류");
        }
        const json objectives = row.value("objectives", json::array());
        if (!objectives.is_array() || objectives.size() > JOURNAL_MAX_OBJECTIVES) journal_fail("저장 목표 형식 오류");
        for (const json& objective : objectives) {
            if (!objective.is_object() || (objective.contains("text") && !objective["text"].is_string())) {
                journal_fail("저장 목표 형식 오류");
            }
        }
    }
}

}  // namespace

void QuestJournal::load() {
    static const std::regex archive_name("[1-9][0-9]{0,19}\\.json");
    bool failed = false;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
        const std::string file = entry.path().filename().string();
        if (!std::regex_match(file, archive_name)) continue;
        const std::string id = file.substr(0, file.size() - 5);
        try {
            if (!journal_id_text(id) || linked(entry.path())) journal_fail("저장 ID 불일치");
            const std::string bytes = base::read_file(entry.path(), JOURNAL_MAX_ARCHIVE_BYTES);
            if (bytes.size() > JOURNAL_MAX_ARCHIVE_BYTES) journal_fail("퀘스트 저장 파일 용량 초과");
            json document = json::parse(bytes);
            journal_check_stored(document, id);
            // Members an archive may leave out read as empty.
            for (json& row : document["rows"]) {
                for (const char* key : {"name", "step_title", "description"}) {
                    if (!row.contains(key)) row[key] = "";
                }
                if (!row.contains("objectives")) row["objectives"] = json::array();
            }
            archives_[id] = index(std::move(document));
        } catch (const std::exception&) {
            failed = true;
        }
    }
    if (error) failed = true;
    if (failed) error_ = std::string(MSG_JOURNAL_LOAD);
}

}  // namespace mini_torvek
