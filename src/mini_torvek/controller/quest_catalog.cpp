#include "mini_torvek/controller/quest_catalog.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <variant>

#include "base/json.hpp"
#include "base/text/unicode_text.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

constexpr std::int64_t MIN_QUEST_PAGE = 10;
constexpr std::int64_t MAX_QUEST_PAGE = 1'000;
constexpr std::int64_t DEFAULT_QUEST_PAGE = 25;

[[noreturn]] void malformed() { throw MiniError(MSG_QUEST_DATA); }

std::string text_form(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return "";
    return value.dump();
}

std::string text_member(const json& record, const char* key) {
    return record.is_object() && record.contains(key) ? text_form(record[key]) : std::string();
}

const json& array_member(const json& record, const char* key) {
    static const json EMPTY = json::array();
    return record.is_object() && record.contains(key) && record[key].is_array() ? record[key] : EMPTY;
}

std::vector<std::string> split_trimmed(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        parts.push_back(base::trim(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start)));
        if (comma == std::string_view::npos) return parts;
        start = comma + 1;
    }
}

// The distinct non-empty categories of a quest, sorted.
std::vector<std::string> categories_of(const json& quest) {
    std::set<std::string> found;
    for (const json& meta : array_member(quest, "table_metadata")) {
        if (meta.is_object() && meta.contains("category") && meta["category"].is_string() &&
            !meta["category"].get<std::string>().empty()) {
            found.insert(meta["category"].get<std::string>());
        }
    }
    return {found.begin(), found.end()};
}

std::int64_t whole(const json& value, std::int64_t fallback, std::string_view refusal) {
    if (value.is_null()) return fallback;
    if (!value.is_number_integer()) throw MiniError(std::string(refusal));
    return value.get<std::int64_t>();
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& quest_type_labels() {
    static const std::map<std::string, std::string, std::less<>> labels = {
        {"Main", "메인"},         {"LowMain", "일반 메인"}, {"Side", "서브"},          {"Arbeit", "아르바이트"},
        {"Guide", "가이드"},      {"Event", "이벤트"},      {"Tutorial", "튜토리얼"},
    };
    return labels;
}

bool automatic_objective(std::string_view objective) {
    return objective == "talk" || objective == "kill" || objective == "gather" || objective == "move" ||
           objective == "inspect_or_interact";
}

bool ordinary_hud_source(std::string_view source) {
    return source == "main" || source == "auto_register_sub" || source == "pinned_sub";
}

std::string normalized(const json& value) {
    const std::string text = text_form(value);
    std::string untagged;
    untagged.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '<') {
            const std::size_t close = text.find('>', i + 1);
            if (close != std::string::npos) {
                i = close;
                continue;
            }
        }
        untagged.push_back(text[i]);
    }
    std::string compact;
    for (const char32_t c : base::utf8_to_utf32(untagged)) {
        if (!base::is_unicode_white_space(c)) base::append_utf8(compact, c);
    }
    return base::casefold(compact);
}

QuestCatalog::QuestCatalog(json document) : document_(std::move(document)) {
    if (!document_.is_object() || document_.value("schema", json()) != 1 || !document_.contains("current_ownership") ||
        document_["current_ownership"] != false || !document_.contains("quests") || !document_["quests"].is_array()) {
        malformed();
    }
    if (document_.contains("display_names") && !document_["display_names"].is_object()) malformed();
    for (const json& quest : document_["quests"]) {
        if (!quest.is_object() || !quest.contains("id") || (!quest["id"].is_string() && !quest["id"].is_number_integer())) {
            malformed();
        }
        for (const json& step : array_member(quest, "steps")) {
            if (!step.is_object()) malformed();
        }
        by_id_[text_form(quest["id"])] = &quest;
    }
    // The match index: each step under (quest title, objectives) and under
    // (step title, objectives); the HUD often shows the step's title.
    for (const json& quest : document_["quests"]) {
        const json& steps = array_member(quest, "steps");
        for (std::size_t index = 0; index < steps.size(); ++index) {
            std::vector<std::string> objectives;
            for (const json& objective : array_member(steps[index], "objectives")) {
                objectives.push_back(normalized(resolve_text(text_member(objective, "text"))));
            }
            std::set<std::string> titles;
            for (const std::string& title : {text_member(quest, "title"), text_member(steps[index], "title")}) {
                const std::string key = normalized(resolve_text(title));
                if (!key.empty()) titles.insert(key);
            }
            for (const std::string& title : titles) index_[{title, objectives}].emplace_back(&quest, index);
        }
        std::string search = text_member(quest, "title") + " " + text_member(quest, "name") + " " +
                             text_member(quest, "description") + " " + text_form(quest["id"]);
        for (const json& step : steps) {
            for (const json& objective : array_member(step, "objectives")) search += " " + text_member(objective, "text");
        }
        search_texts_.push_back(base::casefold(search));
    }
}

const QuestCatalog& QuestCatalog::shared() {
    static std::once_flag once;
    static std::variant<std::monostate, std::unique_ptr<QuestCatalog>, std::string> loaded;
    std::call_once(once, [] {
        try {
            loaded = std::make_unique<QuestCatalog>(base::read_json_file_strict(resource_dir() / QUEST_CATALOG_RESOURCE));
        } catch (const std::exception& ex) {
            loaded = std::string(ex.what());
        }
    });
    if (const auto* failure = std::get_if<std::string>(&loaded)) throw MiniError(*failure);
    return *std::get<std::unique_ptr<QuestCatalog>>(loaded);
}

std::string QuestCatalog::resolve_text(std::string_view text) const {
    const json& names = document_.contains("display_names") ? document_["display_names"] : json::object();
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        const char sign = text[i];
        if (sign != '%' && sign != '$') {
            out.push_back(sign);
            ++i;
            continue;
        }
        // A span holds at least one character that is neither sign and ends with its opening sign.
        const std::size_t end = text.find_first_of("%$", i + 1);
        if (end == std::string_view::npos || end == i + 1 || text[end] != sign) {
            out.push_back(sign);
            ++i;
            continue;
        }
        const std::string_view span = text.substr(i, end - i + 1);
        const std::vector<std::string> parts = split_trimmed(text.substr(i + 1, end - i - 1));
        const std::string kind = base::casefold(parts[0]);
        std::string key;
        std::size_t rest = 2;
        if (kind == "map" && parts.size() >= 3) {
            key = parts[1] + "/" + parts[2];
            rest = 3;
        } else if (kind == "fakeitem" && parts.size() >= 3) {
            key = parts[2];
            rest = 3;
        } else if (parts.size() >= 2) {
            key = parts[1];
        }
        const json* name = nullptr;
        if (names.is_object() && names.contains(kind) && names[kind].is_object() && names[kind].contains(key) &&
            names[kind][key].is_string() && !names[kind][key].get<std::string>().empty()) {
            name = &names[kind][key];
        }
        if (name == nullptr) {
            out.append(span);
        } else {
            out += name->get<std::string>();
            for (std::size_t p = rest; p < parts.size(); ++p) out += parts[p];
        }
        i = end + 1;
    }
    return out;
}

std::optional<json> QuestCatalog::detail(const json& identifier) const {
    const auto it = by_id_.find(text_form(identifier));
    if (it == by_id_.end()) return std::nullopt;
    json copy = *it->second;
    const std::string type = text_member(copy, "type");
    const auto label = quest_type_labels().find(type);
    copy["type_label"] = label == quest_type_labels().end() ? type : label->second;
    return copy;
}

json QuestCatalog::query(const json& p) const {
    const json search_value = p.contains("search") ? p["search"] : json("");
    if (!search_value.is_string() || base::utf8_length(search_value.get<std::string>()) > MAX_QUEST_SEARCH) {
        throw MiniError(MSG_QUEST_SEARCH);
    }
    const std::int64_t offset = whole(p.value("offset", json()), 0, MSG_QUEST_PAGE);
    const std::int64_t limit = whole(p.value("limit", json()), DEFAULT_QUEST_PAGE, MSG_QUEST_PAGE);
    if (offset < 0 || limit < MIN_QUEST_PAGE || limit > MAX_QUEST_PAGE) throw MiniError(MSG_QUEST_PAGE);

    const json& quests = definitions();
    std::map<std::string, std::int64_t> types;
    std::set<std::string> categories;
    for (const json& quest : quests) {
        ++types[text_member(quest, "type")];
        for (const std::string& category : categories_of(quest)) categories.insert(category);
    }
    const std::string kind = p.contains("kind") && !p["kind"].is_null() ? text_form(p["kind"]) : "all";
    const std::string category = p.contains("category") && !p["category"].is_null() ? text_form(p["category"]) : "all";
    if (kind != "all" && !types.contains(kind)) throw MiniError(MSG_QUEST_KIND);
    if (category != "all" && !categories.contains(category)) throw MiniError(MSG_QUEST_CATEGORY);

    std::vector<std::string> words;
    for (const std::string& word : split_trimmed(search_value.get<std::string>())) {
        if (!word.empty()) words.push_back(base::casefold(word));
    }
    struct Kept {
        std::string title;
        std::string id;
        const json* quest;
    };
    std::vector<Kept> kept;
    for (std::size_t i = 0; i < quests.size(); ++i) {
        const json& quest = quests[i];
        if (kind != "all" && text_member(quest, "type") != kind) continue;
        if (category != "all") {
            const auto own = categories_of(quest);
            if (std::find(own.begin(), own.end(), category) == own.end()) continue;
        }
        if (!words.empty() && std::none_of(words.begin(), words.end(), [&](const std::string& word) {
                return search_texts_[i].find(word) != std::string::npos;
            })) {
            continue;
        }
        kept.push_back({base::casefold(text_member(quest, "title")), text_form(quest["id"]), &quest});
    }
    std::sort(kept.begin(), kept.end(),
              [](const Kept& a, const Kept& b) { return std::tie(a.title, a.id) < std::tie(b.title, b.id); });
    const auto total = static_cast<std::int64_t>(kept.size());
    const std::int64_t last = total == 0 ? 0 : ((total - 1) / limit) * limit;
    const std::int64_t start = std::min((offset / limit) * limit, last);
    json rows = json::array();
    for (std::int64_t i = start; i < total && i < start + limit; ++i) {
        const json& quest = *kept[static_cast<std::size_t>(i)].quest;
        const std::string type = text_member(quest, "type");
        const auto label = quest_type_labels().find(type);
        rows.push_back({{"id", text_form(quest["id"])},
                        {"title", text_member(quest, "title")},
                        {"name", text_member(quest, "name")},
                        {"type", type},
                        {"type_label", label == quest_type_labels().end() ? type : label->second},
                        {"description", text_member(quest, "description")},
                        {"step_count", array_member(quest, "steps").size()},
                        {"categories", categories_of(quest)}});
    }
    json type_rows = json::array();
    for (const auto& [type, count] : types) {
        const auto label = quest_type_labels().find(type);
        type_rows.push_back({{"key", type}, {"label", label == quest_type_labels().end() ? type : label->second}, {"count", count}});
    }
    return {{"rows", std::move(rows)},
            {"total", total},
            {"catalog_total", quests.size()},
            {"offset", start},
            {"limit", limit},
            {"types", std::move(type_rows)},
            {"categories", json(std::vector<std::string>(categories.begin(), categories.end()))},
            {"current_ownership", false}};
}

std::pair<const json*, std::optional<std::size_t>> QuestCatalog::match(const json& title, const json& objectives) const {
    std::vector<std::string> texts;
    if (objectives.is_array()) {
        for (const json& objective : objectives) {
            texts.push_back(normalized(resolve_text(text_member(objective, "Description"))));
        }
    }
    const auto it = index_.find({normalized(resolve_text(text_form(title))), texts});
    if (it == index_.end() || it->second.size() != 1) return {nullptr, std::nullopt};
    return {it->second.front().first, it->second.front().second};
}

json QuestCatalog::route_summary(const json* quest, std::size_t index, const std::optional<std::string>& source) const {
    if (quest == nullptr) {
        return {{"mode", "manual"}, {"label", std::string(ROUTE_UNMATCHED)}, {"steps", json::array()}};
    }
    json steps = json::array();
    bool current_automatic = false;
    const json& records = array_member(*quest, "steps");
    for (std::size_t i = 0; i < records.size(); ++i) {
        const json& objectives = array_member(records[i], "objectives");
        const bool automatic = !objectives.empty() && std::all_of(objectives.begin(), objectives.end(), [](const json& o) {
            return automatic_objective(text_member(o, "kind"));
        });
        if (i == index) current_automatic = automatic;
        const std::string step_title = text_member(records[i], "title");
        steps.push_back({{"index", i},
                         {"id", records[i].value("id", json())},
                         {"title", step_title.empty() ? text_member(*quest, "title") : step_title},
                         {"objectives", objectives},
                         {"automatic", automatic},
                         {"current", i == index}});
    }
    const bool supported = !source || ordinary_hud_source(*source);
    const bool native = supported && current_automatic;
    const std::string_view label = native ? ROUTE_NATIVE : (supported ? ROUTE_MANUAL_STEP : ROUTE_SPECIAL_SOURCE);
    return {{"mode", native ? "native" : "manual"}, {"label", std::string(label)}, {"steps", std::move(steps)}};
}

}  // namespace mini_torvek
