#include "mini_torvek/controller/stock_actions.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/json_access.hpp"
#include "base/text/unicode_text.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/controller/controller_gate.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/gameio/acquisition.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/music_queue.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

constexpr double STALE_AFTER_SECONDS = 15.0;
constexpr std::int64_t MAX_OFFSET = 10'000'000;
constexpr std::int64_t MAX_LIMIT = 1'000;
constexpr std::int64_t DEFAULT_LIMIT = 200;
constexpr std::size_t MAX_PINS = 1'000;
constexpr std::size_t MAX_PIN_CHARACTERS = 200;
constexpr const char* PLACES[] = {"inventory", "character_storage", "account_storage"};

// The location filter: empty for all three places.
std::string location_filter(const json& payload) {
    const auto it = payload.find("location");
    if (it == payload.end() || it->is_null() || *it == "") return "";
    if (it->is_string()) {
        for (const char* place : PLACES) {
            if (*it == place) return place;
        }
    }
    detail::refuse(MSG_INVENTORY_LOCATION);
}

std::string field_text(const json& row, const char* key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The category as the page names it: its display label, else its key.
std::string category_label(const json& row) {
    const std::string label = field_text(row, "CategoryDisplayName");
    return label.empty() ? field_text(row, "Category") : label;
}

// The row's count when it is a whole number, else 0.
std::int64_t whole_count(const json& row) {
    const auto it = row.find("Count");
    if (it == row.end() || it->is_boolean()) return 0;
    return base::integer_value(*it).value_or(0);
}

bool is_place(const std::string& place) {
    return std::any_of(std::begin(PLACES), std::end(PLACES), [&](const char* p) { return place == p; });
}

// A whole number within [minimum, maximum], else the field's refusal; absent
// or null gives the default. A boolean is not a whole number.
std::int64_t page_number(const json& payload, const char* key, std::int64_t fallback, std::int64_t minimum,
                         std::int64_t maximum, std::string_view label) {
    const auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) return fallback;
    const auto value = it->is_boolean() ? std::nullopt : base::integer_value(*it);
    if (!value || *value < minimum || *value > maximum) {
        detail::refuse(std::string(label) + std::string(MSG_INT_RANGE));
    }
    return *value;
}

}  // namespace

Paging paging_of(const json& payload) {
    return {page_number(payload, "offset", 0, 0, MAX_OFFSET, LABEL_PAGE_OFFSET),
            page_number(payload, "limit", DEFAULT_LIMIT, 1, MAX_LIMIT, LABEL_PAGE_LIMIT)};
}

// ---- the object ----

StockActions::StockActions(Links links, std::unique_ptr<MusicQueue> music_queue)
    : links_(std::move(links)),
      music_queue_(std::move(music_queue)),
      inventory_(std::make_unique<json>(json{{"quick_names", json::array()},
                                             {"refreshed_at", nullptr},
                                             {"stale", true},
                                             {"status", std::string(STATUS_INVENTORY_FIRST)},
                                             {"revision", 0}})),
      inventory_rows_(std::make_shared<const json>(json::array())) {}

StockActions::~StockActions() = default;

void StockActions::require_open() {
    std::lock_guard lock(links_.gate.lock());
    if (links_.gate.closing()) detail::refuse(MSG_CLOSING);
}

const ActionTableOf<StockActions>& StockActions::table() {
    static const ActionTableOf<StockActions> rows = {
        {"inventory_refresh", &StockActions::inventory_refresh},
        {"inventory_query", &StockActions::inventory_query},
        {"inventory_pins", &StockActions::inventory_pins},
        {"quick_list", &StockActions::quick_list},
        {"music_list", &StockActions::music_list},
        {"music_queue_add", &StockActions::music_queue_add},
        {"music_queue_update", &StockActions::music_queue_update},
        {"music_queue_remove", &StockActions::music_queue_remove},
        {"music_queue_move", &StockActions::music_queue_move},
        {"music_queue_clear", &StockActions::music_queue_clear},
    };
    return rows;
}

// ---- the stock ----

json StockActions::inventory_fields(std::shared_ptr<const json>& rows) {
    const PublishedInventory published = links_.tracker.inventory_snapshot();
    const base::WallTime now = links_.clock.utc_now();
    std::lock_guard lock(lock_);
    json& held = *inventory_;
    if (held.value("tracker_revision", json()) != json(published.revision)) {
        held["tracker_revision"] = published.revision;
        if (published.revision > 0) {
            inventory_rows_ = published.rows ? published.rows : std::make_shared<const json>(json::array());
            held["refreshed_at"] = published.updated_at ? json(*published.updated_at) : json();
            held["stale"] = published.stale;
            held["status"] = published.status.empty() ? std::string(STATUS_INVENTORY_WAITING) : published.status;
            held["revision"] = held["revision"].get<std::int64_t>() + 1;
        }
    }
    json age;
    if (held["refreshed_at"].is_string()) {
        if (const auto at = base::parse_iso_time(held["refreshed_at"].get<std::string>())) {
            const double seconds = std::chrono::duration<double>(now.time_since_epoch()).count() - *at;
            age = std::max(0.0, seconds);
        }
    }
    const bool late = age.is_number() && age.get<double>() > STALE_AFTER_SECONDS;
    const bool stale = held["stale"] == true || age.is_null() || late;
    const std::string status = late ? std::string(STATUS_INVENTORY_LATE) : held.value("status", std::string());
    rows = inventory_rows_;
    return {{"available", held["refreshed_at"].is_string() && held["stale"] == false},
            {"stale", stale},
            {"status", status},
            {"reason", status},
            {"refreshed_at", held["refreshed_at"]},
            {"age_seconds", age},
            {"revision", held["revision"]},
            {"realtime", true}};
}

json StockActions::inventory_state(bool include_rows) {
    std::shared_ptr<const json> rows;
    json state = inventory_fields(rows);
    if (include_rows) state["rows"] = *rows;
    return state;
}

json StockActions::inventory_refresh(const json&) {
    const json rows = links_.read([&] {
        json read_rows = links_.connector.inventory();
        quantities(read_rows);  // refuses a bad row with its rule's message
        return read_rows;
    });
    // Consume a revision the tracker published meanwhile, so it cannot
    // overwrite this newer read.
    inventory_state(false);
    {
        std::lock_guard lock(lock_);
        json& held = *inventory_;
        const base::WallTime now = links_.clock.utc_now();
        inventory_rows_ = std::make_shared<const json>(rows);
        held["refreshed_at"] = base::iso_local_seconds(now, base::local_utc_offset(now));
        held["stale"] = false;
        held["status"] = std::string(STATUS_INVENTORY_REFRESHED);
        held["revision"] = held["revision"].get<std::int64_t>() + 1;
    }
    json state = inventory_state(true);
    state["total"] = state["rows"].size();
    return state;
}

json StockActions::inventory_query(const json& p) {
    const std::string place = location_filter(p);
    const json sort = p.contains("sort") && !p["sort"].is_null() ? p["sort"] : json("category");
    if (sort != "name" && sort != "quantity" && sort != "category") detail::refuse(MSG_INVENTORY_SORT);
    const auto [offset, limit] = paging_of(p);
    const std::string term =
        base::casefold(base::trim(p.contains("search") && p["search"].is_string() ? p["search"].get<std::string>() : ""));
    const bool descending = p.value("descending", json()) == true;

    std::shared_ptr<const json> rows;
    json state = inventory_fields(rows);
    // Each kept row with its sort key, computed once.
    struct Kept {
        std::int64_t count;
        std::string label;
        std::string name;
        const json* row;
    };
    std::vector<Kept> kept;
    for (const json& row : *rows) {
        if (!row.is_object()) continue;
        if (!place.empty() && field_text(row, "Location") != place) continue;
        std::string name = field_text(row, "DisplayName");
        std::string label = category_label(row);
        if (!term.empty() && base::casefold(name + label).find(term) == std::string::npos) continue;
        if (sort == "name") kept.push_back({0, {}, std::move(name), &row});
        else if (sort == "quantity") kept.push_back({whole_count(row), {}, {}, &row});
        else kept.push_back({0, std::move(label), std::move(name), &row});
    }
    std::stable_sort(kept.begin(), kept.end(), [descending](const Kept& a, const Kept& b) {
        const auto ka = std::tie(a.count, a.label, a.name);
        const auto kb = std::tie(b.count, b.label, b.name);
        return descending ? kb < ka : ka < kb;
    });
    json page = json::array();
    const auto total = static_cast<std::int64_t>(kept.size());
    for (std::int64_t i = offset; i < total && i < offset + limit; ++i) {
        page.push_back(*kept[static_cast<std::size_t>(i)].row);
    }
    state["rows"] = std::move(page);
    state["total"] = total;
    return state;
}

json StockActions::inventory_pins(const json& p) {
    json keywords;
    if (p.contains("keywords") && !p["keywords"].is_null()) {
        keywords = p["keywords"];
    } else {
        const StoreHold held(links_.store);
        const StateDocument& doc = held.document();
        if (doc.contains("ui_settings") && doc["ui_settings"].is_object() && doc["ui_settings"].contains("inventory") &&
            doc["ui_settings"]["inventory"].is_object() && doc["ui_settings"]["inventory"].contains("pins")) {
            keywords = json(doc["ui_settings"]["inventory"]["pins"]);
        } else {
            keywords = json::array({"", "", "", ""});
        }
    }
    if (!keywords.is_array() || keywords.size() > MAX_PINS) detail::refuse(MSG_PREF_PINS);
    for (const json& keyword : keywords) {
        if (!keyword.is_string() || base::utf8_length(keyword.get<std::string>()) > MAX_PIN_CHARACTERS) {
            detail::refuse(MSG_PREF_PINS);
        }
    }
    location_filter(p);  // checked; the groups always cover all three places

    std::shared_ptr<const json> rows;
    json state = inventory_fields(rows);
    const bool available = state["available"] == true;
    json groups = json::array();
    for (const json& entry : keywords) {
        const std::string keyword = base::trim(entry.get<std::string>());
        const std::string term = base::casefold(keyword);
        std::map<std::pair<std::string, std::string>, json> found;
        if (!term.empty()) {
            for (const json& row : *rows) {
                if (!row.is_object()) continue;
                const std::string name = field_text(row, "DisplayName");
                if (base::casefold(name).find(term) == std::string::npos) continue;
                const std::string category = field_text(row, "Category");
                json& item = found[{category, name}];
                if (item.is_null()) {
                    item = {{"DisplayName", name}, {"Category", category}, {"CategoryDisplayName", category_label(row)},
                            {"inventory", 0},      {"character_storage", 0}, {"account_storage", 0},
                            {"total", 0},          {"Count", 0}};
                }
                const std::string place = field_text(row, "Location");
                const auto count_it = row.find("Count");
                const auto count = count_it == row.end() || count_it->is_boolean() ? std::nullopt
                                                                                   : base::integer_value(*count_it);
                if (!count || !is_place(place)) continue;
                for (const char* field : {place.c_str(), "total", "Count"}) {
                    item[field] = item[field].get<std::int64_t>() + *count;
                }
            }
        }
        std::vector<json> ordered;
        for (auto& [k, item] : found) ordered.push_back(std::move(item));
        std::stable_sort(ordered.begin(), ordered.end(), [](const json& a, const json& b) {
            return std::tie(a["DisplayName"].get_ref<const std::string&>(), a["Category"].get_ref<const std::string&>()) <
                   std::tie(b["DisplayName"].get_ref<const std::string&>(), b["Category"].get_ref<const std::string&>());
        });
        json group = {{"keyword", keyword}, {"rows", ordered}};
        std::int64_t sums[3] = {0, 0, 0};
        for (const json& item : ordered) {
            for (int i = 0; i < 3; ++i) sums[i] += item[PLACES[i]].get<std::int64_t>();
        }
        const std::int64_t total = sums[0] + sums[1] + sums[2];
        for (int i = 0; i < 3; ++i) group[PLACES[i]] = available ? json(sums[i]) : json();
        group["total"] = available ? json(total) : json();
        group["total_quantity"] = group["total"];
        groups.push_back(std::move(group));
    }
    state["groups"] = std::move(groups);
    state["manual_refresh_only"] = false;
    return state;
}

// ---- quick and music lists ----

json StockActions::quick_list(const json&) {
    const std::vector<std::string> names = links_.read([&] {
        std::vector<std::string> read_names = links_.connector.gatherable_items();
        return json(read_names);
    }).get<std::vector<std::string>>();
    {
        std::lock_guard lock(lock_);
        (*inventory_)["quick_names"] = names;
    }
    const Catalog& catalog = shared_catalog();
    json groups = json::array();
    for (const auto& [group, items] : catalog.group_gatherable(names)) {
        groups.push_back({{"name", group}, {"items", items}});
    }
    json fishing = json::array();
    for (const auto& group : catalog.gather_groups()) {
        if (!group.contains("id") || group["id"] != "fishing" || !group.contains("nodes")) continue;
        for (const auto& node : group["nodes"]) {
            json row = json(node);
            row["skill"] = json(group.value("name", nlohmann::ordered_json()));
            fishing.push_back(std::move(row));
        }
    }
    return {{"groups", std::move(groups)}, {"fishing", std::move(fishing)},
            {"processing_groups", json(catalog.recipes_by_group())}};
}

std::vector<std::string> StockActions::quick_names() const {
    std::lock_guard lock(lock_);
    return inventory_->value("quick_names", std::vector<std::string>());
}

json StockActions::music_list(const json&) {
    return links_.read([&] {
        require_open();
        json instruments = links_.connector.instruments();
        require_open();
        json scores = links_.connector.music_scores();
        require_open();
        return json{{"instruments", std::move(instruments)}, {"scores", std::move(scores)}};
    });
}

json StockActions::music_queue_add(const json& p) {
    std::lock_guard lock(links_.gate.lock());
    links_.gate.idle();
    return music_queue_->add(p.value("score_title", json()), p.contains("instrument_name") ? p["instrument_name"] : json(""));
}

json StockActions::music_queue_update(const json& p) {
    std::lock_guard lock(links_.gate.lock());
    links_.gate.idle();
    return music_queue_->update(p.value("id", json()), p.value("instrument_name", json()));
}

json StockActions::music_queue_remove(const json& p) {
    std::lock_guard lock(links_.gate.lock());
    links_.gate.idle();
    return music_queue_->remove(p.value("id", json()));
}

json StockActions::music_queue_move(const json& p) {
    std::lock_guard lock(links_.gate.lock());
    links_.gate.idle();
    return music_queue_->move(p.value("id", json()), p.value("direction", json()), p.value("to_index", json()));
}

json StockActions::music_queue_clear(const json& p) {
    if (p.value("confirm", json()) != true) detail::refuse(MSG_MUSIC_CLEAR_CONFIRM);
    std::lock_guard lock(links_.gate.lock());
    links_.gate.idle();
    return music_queue_->clear();
}

}  // namespace mini_torvek
