// The record screens' actions. Resets and deletions need an explicit
// confirmation; the exports answer a file name and its text, which the window
// host writes into the exports folder.
//
// Consistency: the acquisition export holds the tracker's lock for all its
// pages; the history export reads inside a frozen frame of the log, so
// pages do not shift while rows are appended.
#include <set>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/text/unicode_text.hpp"
#include "mini_torvek/controller/records_actions.hpp"
#include "mini_torvek/controller/status_board.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/gameio/acquisition.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/log_streams.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

constexpr std::int64_t EXPORT_PAGE = 1'000;

json member_or_null(const json& payload, const char* key) {
    const auto it = payload.find(key);
    return it == payload.end() ? json() : *it;
}

std::string text_or_empty(const json& payload, const char* key) {
    const json value = member_or_null(payload, key);
    return value.is_string() ? value.get<std::string>() : std::string();
}

// The local time as the export file names carry it.
std::string file_stamp(base::WallTime now) {
    std::string iso = base::iso_local_seconds(now, base::local_utc_offset(now));  // 2026-12-14T22:13:34+09:00
    return iso.substr(0, 4) + iso.substr(5, 2) + iso.substr(8, 2) + "-" + iso.substr(11, 2) + iso.substr(14, 2) +
           iso.substr(17, 2);
}

std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

json row_record(const AcquisitionRow& row) {
    return {{"name", row.name}, {"quantity", row.quantity}, {"observed", row.observed}, {"category", row.category}};
}

// The saved tracking keywords (`acquisition.tracking.keywords`), else none.
std::string saved_tracking_keywords(Store& store) {
    const StoreHold held(store);
    const StateDocument& doc = held.document();
    if (!doc.contains("ui_settings") || !doc["ui_settings"].is_object()) return "";
    const json settings = json(doc["ui_settings"]);
    const json keywords = settings.value("acquisition", json::object()).value("tracking", json::object()).value("keywords", json());
    return keywords.is_string() ? keywords.get<std::string>() : std::string();
}

// The history's stream mode, checked.
std::string stream_mode(const json& payload) {
    const json mode = member_or_null(payload, "mode");
    if (mode.is_null()) return "basic";
    if (mode != "basic" && mode != "attention" && mode != "tracking") detail::refuse(MSG_BAD_STREAM);
    return mode.get<std::string>();
}

std::optional<std::string> task_filter(const json& payload) {
    const json id = member_or_null(payload, "task_id");
    if (id.is_null()) return std::nullopt;
    if (!id.is_string()) detail::refuse(MSG_HISTORY_TASK);
    return id.get<std::string>();
}

json rows_of(const Page& page) {
    json rows = json::array();
    for (const LogRow& row : page.rows) rows.push_back(json(row));
    return rows;
}

// Collects every distinct text in `value` containing `term`, in order.
void matching_texts(const nlohmann::ordered_json& value, const std::string& term, std::vector<std::string>& out) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (base::casefold(text).find(term) != std::string::npos &&
            std::find(out.begin(), out.end(), text) == out.end()) {
            out.push_back(text);
        }
    } else if (value.is_structured()) {
        for (const auto& item : value) matching_texts(item, term, out);
    }
}

}  // namespace

const ActionTableOf<RecordActions>& RecordActions::table() {
    static const ActionTableOf<RecordActions> rows = {
        {"acquisition_query", &RecordActions::acquisition_query},
        {"acquisition_item_log", &RecordActions::acquisition_item_log},
        {"acquisition_reset", &RecordActions::acquisition_reset},
        {"acquisition_delete_character", &RecordActions::acquisition_delete_character},
        {"acquisition_delete_unconfirmed", &RecordActions::acquisition_delete_unconfirmed},
        {"acquisition_start", &RecordActions::acquisition_start},
        {"acquisition_stop", &RecordActions::acquisition_stop},
        {"acquisition_export", &RecordActions::acquisition_export},
        {"history_query", &RecordActions::history_query},
        {"history_reset", &RecordActions::history_reset},
        {"history_export", &RecordActions::history_export},
        {"encyclopedia_query", &RecordActions::encyclopedia_query},
        {"encyclopedia_detail", &RecordActions::encyclopedia_detail},
    };
    return rows;
}

// ---- acquisition ----

json RecordActions::acquisition_state() {
    json state = links_.tracker.view_state();
    state["identity_status"] = links_.identity_status();
    return state;
}

AcquisitionPage RecordActions::acquisition_page(const std::string& key, const json& p, std::int64_t offset,
                                                std::int64_t limit) {
    const std::string mode = p.contains("mode") && p["mode"].is_string() ? p["mode"].get<std::string>() : "total";
    const std::string sort = p.contains("sort") && p["sort"].is_string() ? p["sort"].get<std::string>() : "observed";
    const bool descending = !p.contains("descending") || p["descending"] == true;
    if (mode == "tracking") {
        const std::string keywords = p.contains("keywords") && p["keywords"].is_string()
                                         ? p["keywords"].get<std::string>()
                                         : saved_tracking_keywords(links_.store);
        return links_.tracker.watch_rows(key, keywords, sort, descending, offset, limit);
    }
    return links_.tracker.rows(key, mode, text_or_empty(p, "search"), sort, descending, offset, limit);
}

json RecordActions::acquisition_query(const json& p) {
    json state = acquisition_state();
    const json key = member_or_null(p, "key");
    if (!key.is_string()) detail::refuse(MSG_ACQ_SELECT_PROFILE);
    const auto [offset, limit] = paging_of(p);
    const AcquisitionPage page = acquisition_page(key.get<std::string>(), p, offset, limit);
    json rows = json::array();
    for (const auto& row : page.rows) rows.push_back(row_record(row));
    return {{"rows", std::move(rows)}, {"total", page.total}, {"state", std::move(state)}};
}

json RecordActions::acquisition_item_log(const json& p) {
    const json key = member_or_null(p, "key");
    if (!key.is_string()) detail::refuse(MSG_ACQ_SELECT_PROFILE);
    const auto [offset, limit] = paging_of(p);
    const AcquisitionPage page = links_.tracker.item_events(key.get<std::string>(), text_or_empty(p, "category"),
                                                       text_or_empty(p, "name"), offset, limit);
    json rows = json::array();
    for (const auto& row : page.rows) rows.push_back(row_record(row));
    return {{"rows", std::move(rows)}, {"total", page.total}};
}

json RecordActions::acquisition_reset(const json& p) {
    if (member_or_null(p, "confirm") != true) detail::refuse(MSG_ACQUISITION_RESET_CONFIRM);
    const json scope = member_or_null(p, "scope");
    if (scope == "all") links_.tracker.reset_all();
    else if (scope == "log") links_.tracker.reset_log();
    else detail::refuse(MSG_ACQUISITION_RESET_SCOPE);
    return acquisition_state();
}

json RecordActions::acquisition_delete_character(const json& p) {
    if (member_or_null(p, "confirmed") != true) detail::refuse(MSG_ACQUISITION_DELETE_CONFIRM);
    const json key = member_or_null(p, "key");
    if (!key.is_string()) detail::refuse(MSG_ACQ_SELECT_PROFILE);
    links_.tracker.delete_character(key.get<std::string>());
    return acquisition_state();
}

json RecordActions::acquisition_delete_unconfirmed(const json& p) {
    if (member_or_null(p, "confirmed") != true) detail::refuse(MSG_ACQUISITION_DELETE_UNCONFIRMED_CONFIRM);
    const json deleted = links_.tracker.delete_unconfirmed_characters();
    json state = acquisition_state();
    if (deleted.is_object()) {
        for (const auto& [name, value] : deleted.items()) state[name] = value;
    } else {
        state["deleted"] = deleted;
    }
    return state;
}

json RecordActions::acquisition_start(const json& p) {
    const json key = member_or_null(p, "key");
    if (!key.is_string()) detail::refuse(MSG_ACQ_SELECT_PROFILE);
    links_.tracker.start_period(key.get<std::string>());
    return acquisition_state();
}

json RecordActions::acquisition_stop(const json& p) {
    const json key = member_or_null(p, "key");
    if (!key.is_string()) detail::refuse(MSG_ACQ_SELECT_PROFILE);
    links_.tracker.stop_period(key.get<std::string>());
    return acquisition_state();
}

json RecordActions::acquisition_export(const json& p) {
    std::lock_guard records(links_.tracker.lock());
    const json state = links_.tracker.view_state();
    const json given = member_or_null(p, "key");
    if (!given.is_string()) detail::refuse(MSG_ACQ_SELECT_PROFILE);
    // Follow the alias map to the profile that holds the records.
    std::string key = given.get<std::string>();
    const json aliases = state.value("aliases", json::object());
    for (std::size_t hops = 0; aliases.contains(key) && aliases[key].is_string() && hops <= aliases.size(); ++hops) {
        key = aliases[key].get<std::string>();
    }
    json profile;
    for (const json& character : state.value("characters", json::array())) {
        if (character.value("key", json()) == key) profile = character;
    }
    if (profile.is_null()) detail::refuse(MSG_ACQ_SELECT_PROFILE);

    const std::string mode = p.contains("mode") && p["mode"].is_string() ? p["mode"].get<std::string>() : "total";
    std::vector<AcquisitionRow> rows;
    for (std::int64_t offset = 0;; offset += EXPORT_PAGE) {
        const AcquisitionPage page = acquisition_page(key, p, offset, EXPORT_PAGE);
        rows.insert(rows.end(), page.rows.begin(), page.rows.end());
        if (page.rows.empty() || static_cast<std::int64_t>(rows.size()) >= page.total) break;
    }
    static const std::map<std::string, std::string_view> TITLES = {
        {"period", EXPORT_TITLE_PERIOD}, {"total", EXPORT_TITLE_TOTAL}, {"losses", EXPORT_TITLE_LOSSES},
        {"log", EXPORT_TITLE_LOG},       {"tracking", EXPORT_TITLE_TRACKING}};
    const auto title = TITLES.find(mode);
    std::string text = std::string(title == TITLES.end() ? EXPORT_TITLE_TOTAL : title->second) + "\t" +
                       profile.value("name", std::string()) + "\t" + std::string(EXPORT_SERVER_PREFIX) +
                       profile.value("server", std::string()) + "\n";
    text += std::string(EXPORT_QUANTITY_NOTE) + "\n";
    if (mode == "period") {
        const json label = profile.value("started_label", json());
        const double elapsed = profile.value("elapsed", 0.0);
        text += std::string(EXPORT_PERIOD_START) + (label.is_string() ? label.get<std::string>() : "-") + "\t" +
                std::string(EXPORT_PERIOD_ELAPSED) + std::to_string(static_cast<long long>(elapsed)) +
                std::string(EXPORT_SECONDS) + "\n";
    }
    if (mode == "log") {
        text += std::string(EXPORT_LOG_HEADER) + "\n";
        for (const auto& row : rows) {
            text += row.observed + "\t" + one_line(row.name) + "\t" + (row.quantity > 0 ? "+" : "") +
                    std::to_string(row.quantity) + "\n";
        }
    } else {
        text += std::string(EXPORT_ROWS_HEADER) + "\n";
        for (const auto& row : rows) {
            text += one_line(row.name) + "\t" + std::to_string(row.quantity) + "\t" + row.observed + "\n";
        }
    }
    return {{"filename",
             std::string(EXPORT_ACQUISITION_PREFIX) + mode + "-" + file_stamp(links_.clock.utc_now()) + ".txt"},
            {"text", std::move(text)}};
}

// ---- the display log ----

json RecordActions::history_query(const json& p) {
    const auto [offset, limit] = paging_of(p);
    const std::string search = text_or_empty(p, "search");
    const json mode = member_or_null(p, "mode");
    Page page;
    if (mode == "tasks") {
        page = links_.store.read_task_logs(search, offset, limit, task_filter(p));
    } else {
        page = links_.store.read_logs(search, offset, limit, stream_mode(p));
    }
    const QueryMetadata meta = links_.store.history().query_metadata();
    json max_count = meta.max_count > 0 ? json(meta.max_count) : json();
    if (max_count.is_null()) {
        const json saved = links_.store.history_max_count();
        max_count = saved.is_number_integer() ? saved : json(DEFAULT_HISTORY_MAX_COUNT);
    }
    return {{"rows", rows_of(page)},          {"total", page.total},        {"invalid", page.invalid},
            {"stored_count", meta.stored_count}, {"warning", meta.warning}, {"max_count", max_count}};
}

json RecordActions::history_reset(const json& p) {
    if (member_or_null(p, "confirm") != true) detail::refuse(MSG_HISTORY_RESET_CONFIRM);
    const std::string mode = stream_mode(p);
    std::lock_guard lock(links_.controller_lock);
    const StoreHold held(links_.store);
    links_.store.reset_logs(mode);
    if (mode == "basic") links_.status_board.clear_ring();
    return {{"reset", true}, {"mode", mode}};
}

json RecordActions::history_export(const json& p) {
    json max_count;
    std::vector<std::string> terms;
    {
        const StoreHold held(links_.store);
        max_count = links_.store.history_max_count();
        terms = links_.store.history_terms();
    }
    const json mode = member_or_null(p, "mode");
    const bool tasks = mode == "tasks";
    const std::optional<std::string> task = task_filter(p);
    const std::string stream = tasks ? std::string("tasks") : stream_mode(p);
    const std::string search = text_or_empty(p, "search");
    std::string text;
    {
        const auto frame = links_.store.history().frozen_queries(stream, max_count, terms);
        std::int64_t read = 0;
        for (std::int64_t offset = 0;; offset += EXPORT_PAGE) {
            const Page page = tasks ? links_.store.read_task_logs(search, offset, EXPORT_PAGE, task)
                                    : links_.store.read_logs(search, offset, EXPORT_PAGE, stream);
            for (const LogRow& row : page.rows) {
                if (read++ > 0) text += "\n";
                text += row.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            }
            if (page.rows.empty() || read >= page.total) break;
        }
    }
    text += "\n";
    return {{"filename",
             std::string(EXPORT_HISTORY_PREFIX) + stream + "-" + file_stamp(links_.clock.utc_now()) + ".txt"},
            {"text", std::move(text)}};
}

// ---- the encyclopedia ----

json RecordActions::encyclopedia_query(const json& p) {
    const auto [offset, limit] = paging_of(p);
    const std::string term = base::casefold(base::trim(text_or_empty(p, "search")));
    const json type = member_or_null(p, "type");
    const json group = member_or_null(p, "group");
    const Catalog& catalog = shared_catalog();
    json kept = json::array();
    for (const auto& row : catalog.encyclopedia_rows()) {
        if (!type.is_null() && json(row.value("type", nlohmann::ordered_json())) != type) continue;
        if (!group.is_null() && json(row.value("group_id", nlohmann::ordered_json())) != group) continue;
        json answered = json(row);
        if (!term.empty()) {
            const auto text_member = [&](const char* key) {
                const auto it = row.find(key);
                return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
            };
            const auto json_member = [&](const char* key) {
                const auto it = row.find(key);
                return it == row.end() ? std::string("null") : it->dump(-1, ' ', false);
            };
            const std::string haystack =
                text_member("name") + text_member("group") + json_member("reference") + json_member("materials");
            if (base::casefold(haystack).find(term) == std::string::npos) continue;
            std::vector<std::string> matches;
            for (const char* key : {"name", "group", "reference", "materials"}) {
                if (row.contains(key)) matching_texts(row[key], term, matches);
            }
            answered["search_matches"] = matches;
        }
        kept.push_back(std::move(answered));
    }
    json page = json::array();
    const auto total = static_cast<std::int64_t>(kept.size());
    for (std::int64_t i = offset; i < total && i < offset + limit; ++i) page.push_back(kept[static_cast<std::size_t>(i)]);
    return {{"rows", std::move(page)}, {"total", total}};
}

json RecordActions::encyclopedia_detail(const json& p) {
    const json id = member_or_null(p, "id");
    const json type = member_or_null(p, "type");
    const Catalog& catalog = shared_catalog();
    const nlohmann::ordered_json* found = nullptr;
    int matches = 0;
    const auto rows = catalog.encyclopedia_rows();
    for (const auto& row : rows) {
        if (id.is_null() || json(row.value("id", nlohmann::ordered_json())) != id) continue;
        if (!type.is_null() && json(row.value("type", nlohmann::ordered_json())) != type) continue;
        found = &row;
        ++matches;
    }
    if (matches != 1) detail::refuse(MSG_ENCYCLOPEDIA_PICK);
    return {{"row", json(*found)}, {"text", catalog.encyclopedia_detail(*found)}};
}

}  // namespace mini_torvek
