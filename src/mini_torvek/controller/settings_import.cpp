#include "mini_torvek/controller/settings_import.hpp"

#include <cmath>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/gameio/chat_messages.hpp"
#include "mini_torvek/store/bag_cleanup_plan.hpp"
#include "mini_torvek/store/bag_cleanup_queue.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/queue_common.hpp"
#include "mini_torvek/store/store.hpp"
#include "platform/fs.hpp"

namespace mini_torvek::settings_import {
namespace {

using OJ = nlohmann::ordered_json;

// ---- value checks of the settings schema ----

// A check answers the cleaned value; keys it does not know go to `excluded`.
using Check = std::function<OJ(const OJ& value, const std::string& path, OJ& excluded)>;
using Fields = std::vector<std::pair<std::string, Check>>;

constexpr std::size_t MAX_TEXT = 10'000;
constexpr std::size_t MAX_LIST = 1'000;
constexpr std::int64_t MAX_GOAL = 999'999;
constexpr std::size_t MAX_TASK_ROWS = 10'000;
constexpr std::size_t MAX_LABEL = 200;

[[noreturn]] void bad_value(const std::string& path) { throw MiniError(std::string(MSG_VALUE) + path); }

std::string joined(const std::string& path, const std::string& key) { return path + "." + key; }

Check text(std::size_t limit = MAX_TEXT) {
    return [limit](const OJ& v, const std::string& path, OJ&) {
        if (!v.is_string() || char_count(v.get_ref<const std::string&>()) > limit) bad_value(path);
        return v;
    };
}

Check any_text() {
    return [](const OJ& v, const std::string& path, OJ&) {
        if (!v.is_string()) bad_value(path);
        return v;
    };
}

Check boolean() {
    return [](const OJ& v, const std::string& path, OJ&) {
        if (!v.is_boolean()) bad_value(path);
        return v;
    };
}

Check whole(std::int64_t minimum, std::int64_t maximum, std::int64_t multiple = 1) {
    return [=](const OJ& v, const std::string& path, OJ&) {
        // Booleans are not numbers, and 5.0 is not a whole number here.
        if (!v.is_number_integer()) bad_value(path);
        const auto n = base::integer_value(v);
        if (!n || *n < minimum || *n > maximum || *n % multiple != 0) bad_value(path);
        return v;
    };
}

Check number(double minimum, double maximum) {
    return [=](const OJ& v, const std::string& path, OJ&) {
        if (!v.is_number()) bad_value(path);
        const double n = v.get<double>();
        if (!std::isfinite(n) || n < minimum || n > maximum) bad_value(path);
        return v;
    };
}

Check choice(std::vector<std::string> options) {
    return [options = std::move(options)](const OJ& v, const std::string& path, OJ&) {
        if (!v.is_string()) bad_value(path);
        for (const auto& option : options) {
            if (option == v.get_ref<const std::string&>()) return v;
        }
        bad_value(path);
    };
}

Check list(Check item, std::size_t limit = MAX_LIST) {
    return [item = std::move(item), limit](const OJ& v, const std::string& path, OJ& excluded) {
        if (!v.is_array() || v.size() > limit) bad_value(path);
        OJ out = OJ::array();
        for (const auto& entry : v) out.push_back(item(entry, path, excluded));
        return out;
    };
}

bool digit_key(const std::string& key) {
    if (key.empty() || key.size() > 3) return false;
    for (const char c : key) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A map whose keys are `keys`, or digit texts below 1,000 when none are given.
Check keyed(Check value, std::optional<std::set<std::string>> keys = std::nullopt) {
    return [value = std::move(value), keys = std::move(keys)](const OJ& v, const std::string& path, OJ& excluded) {
        if (!v.is_object()) bad_value(path);
        OJ out = OJ::object();
        for (const auto& [key, entry] : v.items()) {
            const bool known = keys ? keys->count(key) == 1 : digit_key(key);
            if (!known) bad_value(joined(path, key));
            out[key] = value(entry, joined(path, key), excluded);
        }
        return out;
    };
}

// An object of known members: others are excluded and dropped.
Check block(Fields fields) {
    return [fields = std::move(fields)](const OJ& v, const std::string& path, OJ& excluded) {
        if (!v.is_object()) throw MiniError(std::string(MSG_BLOCK) + path);
        OJ out = OJ::object();
        for (const auto& [key, entry] : v.items()) {
            const Check* check = nullptr;
            for (const auto& field : fields) {
                if (field.first == key) check = &field.second;
            }
            if (!check) {
                excluded.push_back(joined(path, key));
                continue;
            }
            out[key] = (*check)(entry, joined(path, key), excluded);
        }
        return out;
    };
}

Check view_block(std::size_t pin_limit) {
    return block({{"search", text()},
                  {"keywords", text()},
                  {"sort", choice({"name", "quantity", "observed", "category"})},
                  {"descending", boolean()},
                  {"page_size", whole(10, 1'000)},
                  {"pins", list(text(pin_limit))},
                  {"pin_page_sizes", keyed(whole(0, 1'000))}});
}

Check chat_text() {
    return [](const OJ& v, const std::string& path, OJ&) {
        if (!v.is_string()) bad_value(path);
        try {
            if (validate_chat_text(nlohmann::json(v)) != v.get_ref<const std::string&>()) bad_value(path);
        } catch (const MiniError&) {
            bad_value(path);
        }
        return v;
    };
}

std::set<std::string> ids_of(const OJ& rows) {
    std::set<std::string> out;
    for (const auto& row : rows) {
        if (row.is_object() && row.contains("id") && row["id"].is_string()) out.insert(row["id"].get<std::string>());
    }
    return out;
}

Check dungeon_block() {
    const Catalog& catalog = shared_catalog();
    const OJ& options = catalog.dungeon_options();
    std::set<std::string> kinds;
    Fields profiles;
    for (const auto& [kind, rows] : options.items()) {
        kinds.insert(kind);
        profiles.emplace_back(kind, keyed(block({{"difficulty", text()}, {"section", text()}, {"party", text()}}),
                                          ids_of(rows)));
    }
    std::vector<std::string> abyss_names;
    if (options.contains("abyss")) {
        for (const auto& row : options["abyss"]) {
            if (row.contains("name") && row["name"].is_string()) abyss_names.push_back(row["name"].get<std::string>());
        }
    }
    const std::size_t abyss_count = abyss_names.size();
    return block({{"module", text()},
                  {"target", keyed(text(), kinds)},
                  {"profiles", block(std::move(profiles))},
                  {"options", keyed(block({{"mode", text()},
                                           {"count", whole(1, MAX_GOAL)},
                                           {"food", boolean()},
                                           {"double_loot", boolean()},
                                           {"food_kind", text()},
                                           {"snack_batch_count", whole(1, MAX_GOAL)},
                                           {"stop_on_snack_empty", boolean()}}),
                                    kinds)},
                  {"mode", text()},
                  {"count", whole(1, MAX_GOAL)},
                  {"double_loot", boolean()},
                  {"abyss_food", boolean()},
                  {"food_kind", text()},
                  {"abyss_reentry", choice({"retry", "other_dungeon"})},
                  {"abyss_repair", boolean()},
                  {"abyss_rotation_enabled", boolean()},
                  {"abyss_rotation", list(choice(std::move(abyss_names)), abyss_count)}});
}

Check gather_block() {
    Fields groups;
    for (const auto& group : shared_catalog().gather_groups()) {
        if (!group.contains("id") || !group["id"].is_string()) continue;
        groups.emplace_back(group["id"].get<std::string>(),
                            block({{"target", text()},
                                   {"mode", choice({"횟수", "수량", "무한"})},
                                   {"goal", whole(1, MAX_GOAL)},
                                   {"outputs", keyed(text(), ids_of(group.value("nodes", OJ::array())))}}));
    }
    return block(std::move(groups));
}

Check processing_block() {
    std::set<std::string> groups;
    const OJ by_group = shared_catalog().recipes_by_group();
    for (const auto& [id, group] : by_group.items()) groups.insert(id);
    return block({{"group", text()},
                  {"recipes", keyed(text(), groups)},
                  {"goal_kind", choice({"runs", "quantity", "infinite", "register_only"})},
                  {"goal", whole(1, MAX_GOAL)},
                  {"shortage_gather", boolean()}});
}

Check page_size_block() { return block({{"page_size", whole(10, 1'000)}}); }

// The sections of ui_settings (chat aside) with their labels, in the
// schema's order.
struct Section {
    const char* key;
    const char* label;
};
constexpr Section SECTIONS[] = {
    {"appearance", "화면 색상·글꼴·UI 크기"},
    {"input", "입력 간격·재개 대기"},
    {"travel", "현장 이동 날개 선택"},
    {"repeat", "완료 후 재실행 간격"},
    {"automation", "자동화 공통 설정 펼침 상태"},
    {"popup", "스텔라그램 처리 선택"},
    {"tabs", "탭 선택·순서"},
    {"dungeon", "전투 자동화 조건"},
    {"gather", "채집 조건"},
    {"processing", "가공 조건"},
    {"bag_cleanup", "가방정리 검색 조건"},
    {"inventory", "재고 표시·키워드"},
    {"acquisition", "수집 표시·키워드"},
    {"history", "수행 로그 표시·검색·보관 설정"},
    {"encyclopedia", "항목 도감"},
    {"music", "악기연주 즐겨찾기·검색"},
    {"chat", "퀵멘트·자동멘트 설정"},
    {"chat_ui", "작성 중 멘트"},
};

const char* label_of(const std::string& key) {
    for (const auto& section : SECTIONS) {
        if (key == section.key) return section.label;
    }
    return nullptr;
}

Check repeat_block() { return block({{"minimum", number(0, 99'999)}, {"maximum", number(0, 99'999)}}); }

Check ui_settings_schema() {
    Fields acquisition;
    for (const char* view : {"total", "tracking", "period", "losses", "log", "item_log"}) {
        acquisition.emplace_back(view, view_block(MAX_TEXT));
    }
    acquisition.emplace_back("identity", block({{"automatic", boolean()}, {"message", chat_text()}}));
    Fields history = {{"max_count", whole(100, 1'000'000)}, {"keywords", text()}, {"search", text()}};
    for (const char* view : {"basic", "tasks", "attention", "tracking", "preview"}) {
        history.emplace_back(view, page_size_block());
    }
    Fields tabs;
    for (const char* tab : {"main", "automation", "life_automation", "gather", "inventory", "acquisition", "history", "quick"}) {
        tabs.emplace_back(tab, text());
    }
    tabs.emplace_back("order", list(text(), 100));
    return block({
        {"appearance", block({{"theme", choice({"apricot", "blue", "mint", "lavender", "rose", "dark-slate", "dark-blue",
                                                "dark-rose"})},
                              {"font", choice({"Freesentation", "Paperlogy"})},
                              {"scale_percent", whole(75, 150, 5)}})},
        {"input", block({{"coordinate_interval_seconds", number(0.1, 60)},
                         {"coordinate_interval_randomized", boolean()},
                         {"resume_delay_seconds", number(0, 3'600)}})},
        {"travel", block({{"use_wings", boolean()}})},
        {"repeat", repeat_block()},
        {"automation", block({{"settings_expanded", boolean()}})},
        {"popup", block({{"stella_choice", whole(0, 3)}})},
        {"tabs", block(std::move(tabs))},
        {"dungeon", dungeon_block()},
        {"gather", gather_block()},
        {"processing", processing_block()},
        {"bag_cleanup", block({{"search", text()}})},
        {"inventory", view_block(200)},
        {"acquisition", block(std::move(acquisition))},
        {"history", block(std::move(history))},
        {"encyclopedia", block({{"search", text()},
                                {"type", text()},
                                {"group", text()},
                                {"group_type", text()},
                                {"page_size", whole(10, 1'000)}})},
        {"music", block({{"favorites", list(text())}, {"search", text()}, {"page_size", whole(10, 1'000)}})},
        {"chat_ui", block({{"direct_draft", any_text()}})},
    });
}

// ---- the document ----

OJ read_document(std::string_view text) {
    if (text.size() > MAX_DOCUMENT_BYTES) throw MiniError(MSG_TOO_LARGE);
    constexpr std::string_view BOM = "\xEF\xBB\xBF";
    while (text.substr(0, BOM.size()) == BOM) text.remove_prefix(BOM.size());
    base::StrictJsonLimits limits;
    limits.max_bytes = MAX_DOCUMENT_BYTES;
    OJ document;
    try {
        document = base::parse_strict_ordered(text, limits);
    } catch (const base::JsonError& error) {
        if (error.fault() == base::JsonFault::duplicate_key) throw MiniError(MSG_DUPLICATE_KEY);
        if (error.fault() == base::JsonFault::non_finite) {
            throw MiniError(std::string(MSG_FORMAT) + std::string(MSG_NON_FINITE));
        }
        throw MiniError(std::string(MSG_FORMAT) + error.what());
    }
    if (!document.is_object()) throw MiniError(MSG_NOT_STATE);
    return document;
}

bool has_schema_one(const OJ& record) {
    return record.is_object() && record.contains("schema") && record["schema"].is_number_integer() &&
           base::integer_value(record["schema"]) == 1;
}

// Task rows as definitions {params, label}; `life` rows skip the retired
// multi-facility kind, others are bag cleanup conditions.
OJ task_definitions(const OJ& rows, const std::string& path, bool life, OJ& excluded) {
    if (!rows.is_array() || rows.size() > MAX_TASK_ROWS) throw MiniError(MSG_TASK_ROWS);
    OJ out = OJ::array();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const OJ& row = rows[i];
        if (!row.is_object() || !row.contains("params") || !row["params"].is_object()) {
            throw MiniError(MSG_TASK_PARAMS);
        }
        const nlohmann::json params(row["params"]);
        if (life && params.value("kind", nlohmann::json()) == "multi_processing") {
            excluded.push_back(path + "[" + std::to_string(i) + "].multi_processing");
            continue;
        }
        auto [normalized, label] = life ? normalize_parameters(params) : normalize_cleanup(params);
        out.push_back({{"params", OJ(normalized)}, {"label", label}});
    }
    return out;
}

struct ListMessages {
    std::string_view record;
    std::string_view row;
};

OJ list_definitions(const OJ& record, const std::string& path, bool life, const ListMessages& messages, OJ& excluded) {
    if (!has_schema_one(record) || !record.contains("items") || !record["items"].is_array() ||
        record["items"].size() > MAX_LIST) {
        throw MiniError(std::string(messages.record));
    }
    OJ out = OJ::array();
    for (const auto& row : record["items"]) {
        if (!row.is_object()) throw MiniError(std::string(messages.row));
        const std::string title = checked_list_title(row.contains("title") ? nlohmann::json(row["title"]) : nlohmann::json());
        out.push_back({{"title", title},
                       {"tasks", task_definitions(row.contains("tasks") ? row["tasks"] : OJ(), path, life, excluded)}});
    }
    return out;
}

void add_once(OJ& texts, std::string_view text) {
    for (const auto& t : texts) {
        if (t == text) return;
    }
    texts.push_back(std::string(text));
}

std::string file_label(std::string_view filename) {
    std::string name(filename);
    for (char& c : name) {
        if (c == '\\') c = '/';
    }
    const auto slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);
    // At most 200 characters, cut on a character boundary.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;
        if (++characters > MAX_LABEL) return name.substr(0, i);
    }
    return name;
}

const OJ& member_or_null(const OJ& object, const char* key) {
    static const OJ null_value;
    return object.is_object() && object.contains(key) ? object[key] : null_value;
}

// The current chat settings, normalised; the defaults when the saved ones
// are refused.
nlohmann::json current_chat(const OJ& current) {
    const OJ& saved = member_or_null(member_or_null(current, "ui_settings"), "chat");
    try {
        return normalize_chat_settings(nlohmann::json(saved));
    } catch (const MiniError&) {
        return default_chat_settings();
    }
}

}  // namespace

OJ merge(const OJ& current, const OJ& patch) {
    if (!current.is_object() || !patch.is_object()) return patch;
    OJ out = current;
    for (const auto& [key, value] : patch.items()) {
        out[key] = out.contains(key) ? merge(out[key], value) : value;
    }
    return out;
}

std::string fingerprint(const OJ& value) {
    nlohmann::json keys = nlohmann::json::object();
    for (const char* key : USER_ROOTS) keys[key] = nlohmann::json(member_or_null(value, key));
    base::CanonicalStyle style;
    style.compact = false;
    style.ensure_ascii = false;
    return base::sha256_hex(base::dump_canonical(keys, style));
}

Plan prepare(std::string_view text, const OJ& current, std::string_view filename) {
    const OJ document = read_document(text);
    Plan plan;
    OJ sections = OJ::array();
    OJ warnings = OJ::array();
    OJ excluded = OJ::array();

    // 2. The top level.
    bool any = false;
    for (const auto& [key, value] : document.items()) {
        bool user = false;
        for (const char* root : USER_ROOTS) user = user || key == root;
        if (user) {
            any = true;
        } else {
            excluded.push_back(key);
        }
    }
    if (!any) throw MiniError(MSG_NO_USER_KEYS);

    // 3.-6. The page preferences.
    const OJ ui = document.contains("ui_settings") ? document["ui_settings"] : OJ::object();
    if (!ui.is_object()) throw MiniError(MSG_UI_SETTINGS);
    OJ without_chat = ui;
    without_chat.erase("chat");
    OJ cleaned = ui_settings_schema()(without_chat, "ui_settings", excluded);
    if (cleaned.contains("tabs") && cleaned["tabs"].contains("life_automation")) {
        const OJ& tab = cleaned["tabs"]["life_automation"];
        if (tab == "multi" || tab == "multi_processing") {
            cleaned["tabs"].erase("life_automation");
            excluded.push_back(std::string(EXCLUDED_MULTI_PROCESSING));
        }
    }
    std::size_t quick_messages = 0;
    if (ui.contains("chat")) {
        const OJ& chat = ui["chat"];
        if (!chat.is_object()) throw MiniError(MSG_CHAT);
        const nlohmann::json settings = normalize_chat_settings(nlohmann::json(merge(OJ(current_chat(current)), chat)));
        if (settings["dungeon"].value("enabled", false)) warnings.push_back(std::string(WARN_DUNGEON_CHAT));
        if (settings.value("skip_confirmation", false)) warnings.push_back(std::string(WARN_SKIP_CONFIRMATION));
        quick_messages = settings["quick_messages"].size();
        cleaned["chat"] = OJ(settings);
    }
    for (const auto& [key, value] : cleaned.items()) {
        if (key == "chat") continue;
        if (const char* label = label_of(key)) sections.push_back(label);
    }
    if (cleaned.contains("chat")) sections.push_back(label_of("chat"));

    // 7. The repeat interval, kept in both of its homes.
    OJ repeat = OJ::object();
    bool has_repeat = false;
    if (document.contains("repeat_interval") && !document["repeat_interval"].is_null()) {
        repeat = repeat_block()(document["repeat_interval"], "repeat_interval", excluded);
        has_repeat = true;
    }
    if (cleaned.contains("repeat")) {
        repeat = merge(repeat, cleaned["repeat"]);
        has_repeat = true;
    }
    if (has_repeat) {
        OJ interval = {{"minimum", 1.0}, {"maximum", 3.0}};
        interval = merge(interval, member_or_null(current, "repeat_interval").is_object() ? current["repeat_interval"]
                                                                                           : OJ::object());
        const OJ& current_repeat = member_or_null(member_or_null(current, "ui_settings"), "repeat");
        if (current_repeat.is_object()) interval = merge(interval, current_repeat);
        interval = merge(interval, repeat);
        const nlohmann::json checked = repeat_interval(nlohmann::json{{"repeat", nlohmann::json(interval)}}, nullptr);
        cleaned["repeat"] = OJ(checked);
        plan.patch["repeat_interval"] = OJ(checked);
        add_once(sections, SECTION_REPEAT);
    }
    if (!cleaned.empty()) plan.patch["ui_settings"] = cleaned;

    // 8.-12. Queue definitions and saved lists.
    if (document.contains("life_queue")) {
        const OJ& record = document["life_queue"];
        if (!has_schema_one(record)) throw MiniError(MSG_LIFE_QUEUE);
        plan.queue_tasks = task_definitions(record.contains("items") ? record["items"] : OJ(), "life_queue.items", true,
                                            excluded);
        sections.push_back(std::string(SECTION_LIFE_QUEUE));
        warnings.push_back(std::string(WARN_LIFE_QUEUE));
    }
    if (document.contains("life_queue_lists")) {
        plan.saved_lists = list_definitions(document["life_queue_lists"], "life_queue_lists.tasks", true,
                                            {MSG_LIFE_LISTS, MSG_LIFE_LIST_ROW}, excluded);
        sections.push_back(std::string(SECTION_LIFE_LISTS));
        warnings.push_back(std::string(WARN_LISTS));
    }
    if (document.contains("bag_cleanup")) {
        const OJ& record = document["bag_cleanup"];
        if (!has_schema_one(record)) throw MiniError(MSG_CLEANUP);
        plan.cleanup_tasks = task_definitions(record.contains("items") ? record["items"] : OJ(), "bag_cleanup.items",
                                              false, excluded);
        sections.push_back(std::string(SECTION_CLEANUP));
    }
    if (document.contains("bag_cleanup_lists")) {
        plan.cleanup_lists = list_definitions(document["bag_cleanup_lists"], "bag_cleanup_lists.tasks", false,
                                              {MSG_CLEANUP_LISTS, MSG_CLEANUP_LIST_ROW}, excluded);
        sections.push_back(std::string(SECTION_CLEANUP_LISTS));
    }
    if (!plan.cleanup_tasks.empty() || !plan.cleanup_lists.empty()) warnings.push_back(std::string(WARN_CLEANUP));

    // 13.-16.
    if (plan.patch.empty() && plan.queue_tasks.empty() && plan.saved_lists.empty() && plan.cleanup_tasks.empty() &&
        plan.cleanup_lists.empty()) {
        throw MiniError(MSG_NOTHING);
    }
    warnings.push_back(std::string(WARN_ALWAYS));
    if (cleaned.contains("history") && cleaned["history"].contains("max_count")) {
        warnings.push_back(std::string(WARN_HISTORY_COUNT));
    }
    plan.summary = {{"source_format", std::string(SOURCE_FORMAT) + file_label(filename)},
                    {"sections", std::move(sections)},
                    {"warnings", std::move(warnings)},
                    {"excluded", std::move(excluded)},
                    {"counts",
                     {{"queue_tasks", plan.queue_tasks.size()},
                      {"saved_lists", plan.saved_lists.size()},
                      {"cleanup_tasks", plan.cleanup_tasks.size()},
                      {"cleanup_lists", plan.cleanup_lists.size()},
                      {"quick_messages", quick_messages}}},
                    {"backup_required", true}};
    plan.baseline = fingerprint(current);
    return plan;
}

namespace {

OJ& record_of(OJ& value, const char* key, OJ initial, std::string_view refusal) {
    if (!value.contains(key)) value[key] = std::move(initial);
    OJ& record = value[key];
    if (!has_schema_one(record) || !record.contains("items") || !record["items"].is_array()) {
        throw MiniError(std::string(refusal));
    }
    return record;
}

void append_tasks(OJ& record, const OJ& tasks, const std::string& now, bool cleanup) {
    for (const auto& task : tasks) {
        record["items"].push_back({{"id", new_item_id()},
                                   {"kind", cleanup ? OJ("bag_cleanup") : task["params"]["kind"]},
                                   {"params", task["params"]},
                                   {"label", task["label"]},
                                   {"status", status_text(ItemStatus::pending)},
                                   {"created_at", now}});
    }
}

void append_lists(OJ& record, const OJ& lists, const std::string& now) {
    for (const auto& list : lists) {
        record["items"].push_back({{"id", new_item_id()},
                                   {"title", list["title"]},
                                   {"revision", 1},
                                   {"created_at", now},
                                   {"updated_at", now},
                                   {"tasks", list["tasks"]}});
    }
}

OJ queue_record() { return {{"schema", 1}, {"items", OJ::array()}, {"running_id", nullptr}}; }
OJ lists_record() { return {{"schema", 1}, {"items", OJ::array()}}; }

}  // namespace

OJ candidate(const Plan& plan, const OJ& current, const std::string& now) {
    OJ out = current.is_object() ? current : OJ::object();
    for (const auto& [key, value] : plan.patch.items()) out[key] = out.contains(key) ? merge(out[key], value) : value;
    if (!plan.queue_tasks.empty()) {
        append_tasks(record_of(out, LIFE_QUEUE_KEY, queue_record(), MSG_CURRENT_QUEUE), plan.queue_tasks, now, false);
    }
    if (!plan.saved_lists.empty()) {
        append_lists(record_of(out, LIFE_QUEUE_LISTS_KEY, lists_record(), MSG_CURRENT_LISTS), plan.saved_lists, now);
    }
    if (!plan.cleanup_tasks.empty()) {
        append_tasks(record_of(out, BAG_CLEANUP_KEY, queue_record(), MSG_CURRENT_CLEANUP), plan.cleanup_tasks, now, true);
    }
    if (!plan.cleanup_lists.empty()) {
        append_lists(record_of(out, BAG_CLEANUP_LISTS_KEY, lists_record(), MSG_CURRENT_CLEANUP_LISTS), plan.cleanup_lists,
                     now);
    }
    return out;
}

namespace {

// "before-import-20261216-154500-0123456789.json" in local time.
std::string backup_name(base::WallTime now) {
    const std::string local = base::iso_local_seconds(now, base::local_utc_offset(now));
    std::string stamp;
    for (const char c : local.substr(0, 19)) {
        if (c >= '0' && c <= '9') stamp += c;
    }
    return "before-import-" + stamp.substr(0, 8) + "-" + stamp.substr(8, 6) + "-" + base::random_hex(10) + ".json";
}

// The old bytes into a new backup file: an exclusive temporary sibling,
// synced, then renamed without replacing anything.
std::filesystem::path write_backup(const std::filesystem::path& folder, base::WallTime now, std::string_view bytes) {
    const std::filesystem::path target = folder / backup_name(now);
    std::filesystem::path temp = target;
    temp.replace_extension(".tmp");
    try {
        platform::NewFile file(temp);
        file.write(bytes);
        file.sync();
        file.close();
        platform::rename_no_replace(temp, target);
        base::sync_directory(folder);
    } catch (...) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw;
    }
    return target;
}

// Puts the previous state file back: none when there was none, else the old
// bytes when the file is missing or differs.
void restore_file(const std::filesystem::path& state, const std::optional<std::string>& old_bytes) {
    if (!old_bytes) {
        std::error_code ignored;
        std::filesystem::remove(state, ignored);
        return;
    }
    std::optional<std::string> now_bytes;
    try {
        if (std::filesystem::exists(std::filesystem::symlink_status(state))) now_bytes = base::read_file(state, MAX_STATE_BYTES);
    } catch (const std::exception&) {
        now_bytes.reset();
    }
    if (now_bytes == old_bytes) return;
    base::AtomicWriteOptions options;
    options.sync = true;
    options.temp_name = std::string(ROLLBACK_NAME);
    base::write_file_atomic(state, *old_bytes, options);
}

}  // namespace

std::string commit(Store& store, const OJ& value, const std::function<void()>& apply_memory, base::WallTime now) {
    const StoreHold held(store);
    // 1. The state file as it is now.
    const std::filesystem::path state = plain_data_file(store.path());
    if (std::filesystem::is_directory(std::filesystem::symlink_status(state))) {
        throw MiniError(std::string(MSG_STATE_UNREADABLE) + path_text(state));
    }
    std::optional<std::string> old_bytes;
    if (std::filesystem::exists(std::filesystem::symlink_status(state))) old_bytes = base::read_file(state, MAX_STATE_BYTES);
    const StateDocument previous = held.document();

    // 2. The backup, before anything is written.
    const std::filesystem::path folder = contained_directory(state.parent_path(), {std::string(BACKUP_FOLDER)});
    const std::string backup_bytes = old_bytes ? *old_bytes : previous.dump(2, ' ', false);
    const std::filesystem::path backup = write_backup(folder, now, backup_bytes);

    // 3.-4. Save, then the in-memory step; either failing puts everything back.
    try {
        store.update([&](StateDocument& document) { document = value; });
        if (apply_memory) apply_memory();
    } catch (...) {
        store.restore(previous);
        restore_file(state, old_bytes);
        throw;
    }
    return path_text(backup);
}

}  // namespace mini_torvek::settings_import
