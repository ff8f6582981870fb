#include "mini_torvek/controller/quest_current.hpp"

#include <map>
#include <set>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/text/unicode_text.hpp"
#include "mini_torvek/controller/quest_catalog.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/memory/character_ids.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

constexpr std::size_t GENERATION_DIGITS = 32;

bool exact_integer(const json& value) { return value.is_number_integer(); }

// The list as it stands when it must be read again.
void mark_unreadable(json& list) {
    list["available"] = false;
    list["stale"] = true;
    list["rows"] = json::array();
    list["status"] = std::string(STATUS_QUESTS_CHARACTER_CHANGED);
}

std::optional<std::string> character_of(const json& list) {
    if (list.contains("character_id") && list["character_id"].is_string()) return list["character_id"].get<std::string>();
    return std::nullopt;
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

}  // namespace

json parse_quests_response(const json& value) {
    const json rows = value.is_object() && value.contains("quests") ? value["quests"] : value;
    if (!rows.is_array()) throw ObservationUnavailable(MSG_QUESTS_ANSWER);
    for (const json& row : rows) {
        if (!row.is_object() || !row.contains("QuestTitle") || !row["QuestTitle"].is_string() ||
            base::trim(row["QuestTitle"].get<std::string>()).empty() || !row.contains("Source") ||
            !row["Source"].is_string() || !row.contains("Objectives") || !row["Objectives"].is_array()) {
            throw ObservationUnavailable(MSG_QUESTS_ROW);
        }
        for (const json& objective : row["Objectives"]) {
            if (!objective.is_object() || !objective.contains("Description") || !objective["Description"].is_string() ||
                !objective.contains("IsCompleted") || !objective["IsCompleted"].is_boolean() ||
                !objective.contains("Count") || !exact_integer(objective["Count"]) || !objective.contains("Goal") ||
                !exact_integer(objective["Goal"])) {
                throw ObservationUnavailable(MSG_QUESTS_OBJECTIVE);
            }
        }
    }
    return rows;
}

std::optional<std::string> quest_identity_key(const json& status) {
    if (!status.is_object() || status.value("status", json()) != "verified" || !status.contains("identity")) return std::nullopt;
    std::optional<json> identity;
    try {
        identity = quest_identity(status["identity"]);
    } catch (const std::exception&) {
        return std::nullopt;  // an id that does not convert names no character
    }
    if (!identity || !identity->contains("character_id")) return std::nullopt;
    const json& id = (*identity)["character_id"];
    if (id.is_boolean() || (!id.is_string() && !id.is_number_integer())) return std::nullopt;
    const std::string text = id.is_string() ? base::trim(id.get<std::string>()) : id.dump();
    if (text.empty() || text == "0") return std::nullopt;
    return text;
}

std::string quest_row_signature(const json& row) {
    json objectives = json::array();
    for (const json& objective : row.value("Objectives", json::array())) {
        objectives.push_back(normalized(objective.value("Description", json(""))));
    }
    const json key = json::array({row.value("Source", json("")), normalized(row.value("QuestTitle", json(""))), objectives});
    // ", " between items, non-ASCII as itself.
    return base::sha256_hex(base::dump_canonical(key, base::CanonicalStyle{false, false, -1}));
}

CurrentQuests::CurrentQuests(Connector& connector, IdentitySource identity, const QuestCatalog* catalog)
    : connector_(connector),
      identity_(std::move(identity)),
      catalog_(catalog),
      list_({{"available", false},
             {"scope", std::string(CURRENT_QUESTS_SCOPE)},
             {"rows", json::array()},
             {"status", std::string(STATUS_QUESTS_INITIAL)}}) {}

const QuestCatalog& CurrentQuests::catalog() const { return catalog_ ? *catalog_ : QuestCatalog::shared(); }

std::optional<std::string> CurrentQuests::current_key() { return quest_identity_key(identity_ ? identity_() : json()); }

json CurrentQuests::snapshot() {
    const std::optional<std::string> key = current_key();
    json copy;
    {
        std::lock_guard lock(mutex_);
        const std::optional<std::string> owner = character_of(list_);
        const bool reset_form = list_.value("available", false) == false && list_["rows"].empty() &&
                                list_.value("stale", false) == true;
        if (owner && owner != key && !reset_form) {
            mark_unreadable(list_);
            list_["generation"] = base::random_hex(GENERATION_DIGITS);
        }
        copy = list_;
    }
    if (character_of(copy) != key) mark_unreadable(copy);
    return copy;
}

json CurrentQuests::read() {
    const std::string request = base::random_hex(GENERATION_DIGITS);
    {
        std::lock_guard lock(mutex_);
        list_["available"] = false;
        list_["stale"] = true;
        list_["generation"] = request;
        list_["status"] = std::string(STATUS_QUESTS_READING);
    }
    try {
        const std::optional<std::string> key = current_key();
        if (!key) throw MiniError(MSG_QUESTS_NEED_IDENTITY);
        connector_.connect();
        connector_.require_command("get_quests");
        // No recovery window: the first failure is final.
        const json rows = parse_quests_response(connector_.read("get_quests", {}, base::Seconds{0.0}));
        if (current_key() != key) throw MiniError(MSG_QUESTS_CHARACTER_CHANGED);
        return observe(rows, *key, request);
    } catch (const std::exception& ex) {
        std::lock_guard lock(mutex_);
        if (list_.value("generation", json()) == request) {
            list_["available"] = false;
            list_["stale"] = true;
            list_["status"] = std::string(ex.what());
        }
        throw;
    }
}

json CurrentQuests::observe(const json& rows, const std::string& ident, const std::optional<std::string>& request_id) {
    const json status = identity_ ? identity_() : json();
    if (quest_identity_key(status) != ident) return snapshot();
    json current;
    {
        std::lock_guard lock(mutex_);
        current = list_;
    }
    if (request_id && current.value("generation", json()) != *request_id) {
        throw MiniError(MSG_QUESTS_NEWER_READ);
    }
    const std::string digest = base::sha256_hex(base::dump_canonical(rows, base::CanonicalStyle{false, false, -1}));
    const bool same_character = character_of(current) == ident;
    if (!request_id && same_character && current.value("available", false) == true &&
        current.value("source_digest", json()) == digest) {
        return current;
    }
    // A runner publication keeps the token of an unchanged row in its place.
    std::map<std::pair<std::string, std::int64_t>, std::string> kept;
    if (!request_id && same_character) {
        for (const json& row : current["rows"]) {
            kept[{text_of(row.value("signature", json())), row.value("tracker_index", std::int64_t{-1})}] =
                text_of(row.value("token", json()));
        }
    }
    const QuestCatalog& quests = catalog();
    json published = json::array();
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const json& row = rows[index];
        const std::string signature = quest_row_signature(row);
        const auto reuse = kept.find({signature, static_cast<std::int64_t>(index)});
        json objectives = json::array();
        for (json objective : row["Objectives"]) {
            objective["Description"] = quests.resolve_text(objective["Description"].get<std::string>());
            objectives.push_back(std::move(objective));
        }
        const std::string title = quests.resolve_text(row["QuestTitle"].get<std::string>());
        const auto [quest, step] = quests.match(row["QuestTitle"], row["Objectives"]);
        const json source_label = row.contains("SourceDisplayName") && row["SourceDisplayName"].is_string()
                                      ? row["SourceDisplayName"]
                                      : row["Source"];
        published.push_back(
            {{"token", reuse != kept.end() && !reuse->second.empty() ? reuse->second : base::random_hex(GENERATION_DIGITS)},
             {"character_id", ident},
             {"tracker_index", index},
             {"signature", signature},
             {"title", title},
             {"source", row["Source"]},
             {"source_label", source_label},
             {"objectives", std::move(objectives)},
             {"quest_id", quest ? (*quest)["id"] : json()},
             {"quest_title", quest ? json(quests.resolve_text(text_of(quest->value("title", json())))) : json(title)},
             {"quest_name", quest ? quest->value("name", json()) : json()},
             {"step_index", step ? json(*step) : json()},
             {"route", quests.route_summary(quest, step.value_or(0), row["Source"].get<std::string>())}});
    }
    const json identity = status.value("identity", json::object());
    json list = {{"available", true},
                 {"stale", false},
                 {"scope", std::string(CURRENT_QUESTS_SCOPE)},
                 {"rows", std::move(published)},
                 {"character_id", ident},
                 {"character_name", identity.is_object() && identity.contains("name") && identity["name"].is_string()
                                        ? identity["name"]
                                        : json("")},
                 {"generation", base::random_hex(GENERATION_DIGITS)},
                 {"source_digest", digest},
                 {"status", "현재 HUD 퀘스트 " + std::to_string(rows.size()) + "개 · 숨긴 퀘스트는 게임 HUD에 표시한 뒤 새로고침"}};
    const std::optional<std::string> key_now = current_key();
    std::lock_guard lock(mutex_);
    if (request_id && list_.value("generation", json()) != *request_id) throw MiniError(MSG_QUESTS_NEWER_READ);
    if (key_now != ident) return snapshot();
    list_ = list;
    return list;
}

json CurrentQuests::selected(const json& tokens) {
    if (!tokens.is_array() || tokens.empty()) throw MiniError(MSG_QUESTS_PICK);
    std::set<std::string> seen;
    for (const json& token : tokens) {
        if (!token.is_string() || !seen.insert(token.get<std::string>()).second) throw MiniError(MSG_QUESTS_PICK);
    }
    const json list = snapshot();
    if (list.value("available", false) != true || list.value("stale", true) != false) {
        throw MiniError(MSG_QUESTS_READ_AGAIN);
    }
    json out = json::array();
    for (const json& token : tokens) {
        const json* found = nullptr;
        for (const json& row : list["rows"]) {
            if (row.value("token", json()) == token) found = &row;
        }
        if (!found) throw MiniError(MSG_QUESTS_OLD_PICK);
        out.push_back(*found);
    }
    return out;
}

}  // namespace mini_torvek
