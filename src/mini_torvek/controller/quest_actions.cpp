// The quest screens' actions and the journal's background read.
#include "mini_torvek/controller/quest_actions.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text/unicode_text.hpp"
#include "base/utf8.hpp"
#include "base/thread_name.hpp"
#include "mini_torvek/controller/controller_gate.hpp"
#include "mini_torvek/controller/quest_catalog.hpp"
#include "mini_torvek/controller/quest_current.hpp"
#include "mini_torvek/controller/quest_journal.hpp"
#include "mini_torvek/controller/quest_queue.hpp"
#include "mini_torvek/controller/read_thread.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/gameio/acquisition.hpp"
#include "mini_torvek/memory/map_readonly_broker.hpp"
#include "mini_torvek/memory/character_ids.hpp"
#include "mini_torvek/memory/quest_memory.hpp"
#include "mini_torvek/memory/quest_readonly_helper.hpp"

namespace mini_torvek {
using nlohmann::json;
using detail::refuse;

namespace {

std::string quest_member_text(const json& record, const char* key) {
    const auto found = record.find(key);
    if (found == record.end()) return {};
    if (found->is_string()) return found->get<std::string>();
    if (found->is_number_integer()) return found->dump();
    return {};
}

constexpr std::string_view HUD_KEY_PREFIX = "hud:";

bool is_hud_key(const json& key) {
    return key.is_string() && key.get_ref<const std::string&>().rfind(HUD_KEY_PREFIX, 0) == 0;
}

}  // namespace

QuestActions::QuestActions(Links links)
    : links_(std::move(links)),
      queue_(std::make_unique<QuestQueue>(links_.store)),
      current_(std::make_unique<CurrentQuests>(links_.tool, links_.identity_status)),
      journal_(std::make_unique<QuestJournal>(links_.journal_folder)) {
    queue_->interrupt_stale();
}

QuestActions::~QuestActions() {
    cancel_read();
    join_read();
}

const ActionTableOf<QuestActions>& QuestActions::table() {
    static const ActionTableOf<QuestActions> rows = {
        {"quest_refresh", &QuestActions::refresh},
        {"quest_queue_confirm", &QuestActions::confirm},
        {"quest_catalog_query", &QuestActions::catalog_query},
        {"quest_catalog_detail", &QuestActions::catalog_detail},
        {"quest_journal_refresh", &QuestActions::journal_refresh},
        {"quest_journal_query", &QuestActions::journal_query},
        {"quest_journal_cancel", &QuestActions::journal_cancel},
        {"quest_inspection_query", &QuestActions::inspection_query},
    };
    return rows;
}

const ActionTableOf<QuestActions>& QuestActions::edit_table() {
    static const ActionTableOf<QuestActions> rows = {
        {"quest_queue_add", &QuestActions::add},
        {"quest_queue_remove", &QuestActions::remove},
        {"quest_queue_move", &QuestActions::move},
        {"quest_queue_clear", &QuestActions::clear},
        {"quest_inspection_add", &QuestActions::add_inspection},
    };
    return rows;
}

json QuestActions::refresh(const json& p) {
    if (!p.empty()) refuse(MSG_QUEST_REFRESH_EMPTY);
    return current_->read();
}

json QuestActions::add(const json& p) {
    if (p.size() != 1 || !p.contains("tokens")) refuse(MSG_QUEST_TOKENS);
    std::lock_guard lock(links_.gate.lock());
    links_.gate.idle();
    queue_->add(current_->selected(p["tokens"]));
    return queue_->snapshot();
}

json QuestActions::remove(const json& p) {
    std::lock_guard lock(links_.gate.lock());
    links_.gate.idle();
    queue_->remove(p.value("id", json()));
    return queue_->snapshot();
}

json QuestActions::move(const json& p) {
    std::lock_guard lock(links_.gate.lock());
    links_.gate.idle();
    queue_->move(p.value("id", json()), p.value("direction", json()));
    return queue_->snapshot();
}

json QuestActions::clear(const json& p) {
    if (p.value("confirm", json()) != true) refuse(MSG_QUEST_CLEAR_CONFIRM);
    std::lock_guard lock(links_.gate.lock());
    links_.gate.idle();
    queue_->clear();
    return queue_->snapshot();
}

json QuestActions::confirm(const json& p) {
    if (p.size() != 2 || !p.contains("id") || p.value("confirm", json()) != true) refuse(MSG_QUEST_CONFIRM_PAYLOAD);
    std::lock_guard lock(links_.gate.lock());
    // Only the runner of a stored quest-queue job takes a confirmation.
    if (!links_.quest_queue_running() || links_.gate.resetting()) refuse(MSG_QUEST_CONFIRM_NOT_RUNNING);
    const std::optional<std::string> key = quest_identity_key(links_.identity_status());
    return queue_->confirm_manual(p["id"], key ? json(*key) : json());
}

json QuestActions::catalog_query(const json& p) {
    for (auto it = p.begin(); it != p.end(); ++it) {
        const std::string& key = it.key();
        if (key != "kind" && key != "limit" && key != "offset" && key != "search" && key != "category") {
            refuse(MSG_QUEST_CATALOG_ARGUMENTS);
        }
    }
    return QuestCatalog::shared().query(p);
}

json QuestActions::catalog_detail(const json& p) {
    if (p.size() != 1 || !p.contains("id") || (!p["id"].is_string() && !p["id"].is_number_integer())) {
        refuse(MSG_QUEST_DETAIL_ID);
    }
    const std::optional<json> detail = QuestCatalog::shared().detail(p["id"]);
    return detail ? *detail : json();
}

// ---- the journal's background read ----

json QuestActions::journal_refresh(const json& p) {
    if (!detail::keys_within(p, {"elevated"}) || (p.contains("elevated") && !p["elevated"].is_boolean())) {
        refuse(MSG_JOURNAL_ELEVATED_FORM);
    }
    const bool elevated = p.value("elevated", false);
    std::thread ended;
    {
        std::lock_guard held(links_.gate.lock());
        if (links_.gate.closing() || links_.gate.updating() || links_.gate.resetting()) refuse(MSG_JOURNAL_READ_BLOCKED);
        std::lock_guard lock(lock_);
        if (read_alive_) refuse(MSG_JOURNAL_READ_RUNNING);
        // An ended read's thread has nothing left to do but return.
        ended = std::move(read_);
        cancel_ = std::stop_source();
        journal_->set_reading(true, STATUS_JOURNAL_READING);
        try {
            read_ = std::thread([this, elevated, cancel = cancel_.get_token()] { run_journal_read(elevated, cancel); });
        } catch (const std::exception&) {
            journal_->set_reading(false, STATUS_JOURNAL_READ_FAILED, MSG_JOURNAL_READ_NOT_STARTED);
            refuse(MSG_JOURNAL_READ_NOT_STARTED);
        }
        read_alive_ = true;
    }
    if (ended.joinable()) ended.join();
    return journal_->summary();
}

void QuestActions::run_journal_read(bool elevated, std::stop_token cancel) {
    base::set_current_thread_name(QUEST_READ_THREAD_NAME);
    const auto cancelled = [&] { return cancel.stop_requested() || links_.gate.closing() || links_.gate.updating(); };
    std::string_view message = STATUS_JOURNAL_READ_SAVED;
    std::string error;
    try {
        const json client = links_.client_status();
        const json pid = client.value("pid", json());
        if (client.value("process_count", 0) != 1 || !pid.is_number_integer() || pid.get<std::int64_t>() <= 0) {
            refuse(MSG_JOURNAL_ONE_CLIENT);
        }
        if (cancel.stop_requested()) refuse(MSG_JOURNAL_READ_CANCELLED);
        const auto process = pid.get<std::uint32_t>();
        const auto progress = [this](const std::string& line) { journal_->set_reading(true, line); };
        const ElevationSources sources = links_.elevation();
        json snapshot;
        if (elevated) {
            snapshot = elevated_read(process, runtime_dir(links_.data_root), cancel, progress, "quest", nullptr, sources);
        } else {
            std::shared_ptr<QuestMemoryReader> reader;
            {
                std::lock_guard lock(lock_);
                if (!reader_) reader_ = std::make_shared<QuestMemoryReader>(sources.reads);
                reader = reader_;
            }
            snapshot = reader->read(process, cancel, progress);
        }
        json identity;
        const std::shared_ptr<AcquisitionTracker> tracker = links_.tracker();
        if (snapshot.value("current_context_verified", json()) == true && snapshot.contains("identity")) {
            identity = snapshot["identity"];
        } else if (tracker && snapshot.contains("character_id")) {
            json known = tracker->verified_identity_for_id(decimal_to_wire(snapshot["character_id"]));
            if (known.is_object()) {
                known["character_id_encoding"] = "little_endian_hex";
                identity = quest_identity(known).value_or(json());
            }
        }
        {
            std::lock_guard lock(links_.gate.lock());
            if (cancelled()) refuse(MSG_JOURNAL_READ_CANCELLED);
            journal_->save(snapshot, identity);
        }
    } catch (const std::exception& ex) {
        message = STATUS_JOURNAL_READ_FAILED;
        error = ex.what();
    }
    // The page sees the read end and the slot free at once.
    std::lock_guard lock(lock_);
    journal_->set_reading(false, message, error);
    read_alive_ = false;
}

json QuestActions::journal_query(const json& p) {
    if (!detail::keys_within(p, {"view", "limit", "offset", "search", "character_id"})) refuse(MSG_JOURNAL_QUERY);
    return journal_->query(p.value("character_id", json()), p.value("view", json("in_progress")),
                                 p.value("search", json("")), p.value("offset", json(0)), p.value("limit", json(25)));
}

json QuestActions::journal_cancel(const json& p) {
    if (!p.empty()) refuse(MSG_READ_CANCEL_EMPTY);
    cancel_read();
    // The character read is cancelled with it; its thread ends by itself.
    links_.cancel_identification();
    return journal_->summary();
}

bool QuestActions::reading() const {
    std::lock_guard lock(lock_);
    return read_alive_;
}

void QuestActions::cancel_read() {
    std::lock_guard lock(lock_);
    cancel_.request_stop();
}

void QuestActions::join_read() { join_read_thread(lock_, read_); }

void WebController::cancel_reads() {
    if (quests_) quests_->cancel_read();
    if (maps_) maps_->cancel();
}

void WebController::join_reads() {
    if (quests_) quests_->join_read();
    if (maps_) maps_->join();
}

// ---- the combined check list ----

json QuestActions::inspection_query(const json& p) {
    if (!detail::keys_within(p, {"view", "limit", "offset", "search", "character_id"})) refuse(MSG_INSPECTION_QUERY);
    if (p.value("view", json()) == "hud") return hud_inspection(p);
    return journal_query(p);
}

json QuestActions::hud_inspection(const json& p) {
    const json search = p.value("search", json(""));
    const json limit_value = p.value("limit", json(25));
    const json offset_value = p.value("offset", json(0));
    if (!search.is_string() || base::utf8_length(search.get_ref<const std::string&>()) > 500 ||
        !limit_value.is_number_integer() || limit_value.get<std::int64_t>() < 10 ||
        limit_value.get<std::int64_t>() > 1000 || !offset_value.is_number_integer() ||
        offset_value.get<std::int64_t>() < 0) {
        refuse(MSG_HUD_RANGE);
    }
    const json list = current_->snapshot();
    const std::string list_character = quest_member_text(list, "character_id");
    std::string character = p.contains("character_id") ? quest_member_text(p, "character_id") : std::string();
    if (character.empty()) character = list_character;
    const bool available = list.value("available", false) == true;
    const json rows = available && character == list_character ? list.value("rows", json::array()) : json::array();
    const std::vector<std::string> words = quest_search_words(search.get<std::string>());
    std::vector<const json*> kept;
    for (const json& row : rows) {
        if (!words.empty()) {
            std::string text = quest_member_text(row, "title") + "\n" + quest_member_text(row, "quest_title") + "\n" +
                               quest_member_text(row, "quest_id");
            for (const json& objective : row.value("objectives", json::array())) {
                text += "\n" + quest_member_text(objective, "Description");
            }
            text = base::casefold(text);
            if (std::none_of(words.begin(), words.end(),
                             [&text](const std::string& word) { return text.find(word) != std::string::npos; })) {
                continue;
            }
        }
        kept.push_back(&row);
    }
    const auto limit = static_cast<std::size_t>(limit_value.get<std::int64_t>());
    const std::size_t total = kept.size();
    const std::size_t last = total == 0 ? 0 : (total - 1) / limit * limit;
    const std::size_t start = std::min(static_cast<std::size_t>(offset_value.get<std::int64_t>()) / limit * limit, last);
    json page = json::array();
    for (std::size_t i = start; i < std::min(total, start + limit); ++i) {
        const json& row = *kept[i];
        json objectives = json::array();
        for (const json& objective : row.value("objectives", json::array())) {
            objectives.push_back({{"text", objective.value("Description", json())},
                                  {"count", objective.value("Count", json())},
                                  {"goal", objective.value("Goal", json())}});
        }
        const json quest_id = row.value("quest_id", json());
        const json route = row.value("route", json::object());
        page.push_back({{"key", std::string(HUD_KEY_PREFIX) + quest_member_text(row, "token")},
                        {"quest_id", quest_id.is_null() ? json() : json(quest_member_text(row, "quest_id"))},
                        {"record", "hud"},
                        {"title", row.value("quest_title", json())},
                        {"step_title", row.value("title", json())},
                        {"step_index", row.value("step_index", json())},
                        {"type", row.value("source_label", json())},
                        {"status_label", "HUD"},
                        {"hidden", nullptr},
                        {"account_shared", false},
                        {"description", route.is_object() ? route.value("label", json()) : json()},
                        {"objectives", std::move(objectives)},
                        {"route", route},
                        {"hud_token", row.value("token", json())}});
    }
    return {{"character_id", character.empty() ? json() : json(character)},
            {"view", "hud"},
            {"rows", std::move(page)},
            {"total", total},
            {"hud_total", rows.size()},
            {"offset", start},
            {"limit", limit},
            {"revision", journal_->summary()["revision"]},
            {"captured_at", list.value("generation", json())},
            {"historical", false},
            {"available", list.value("available", json(false))},
            {"message", list.value("status", json())}};
}

json QuestActions::inspection_rows(const json& p) {
    if (p.size() != 3 || !p.contains("keys") || !p.contains("captured_at") || !p.contains("character_id")) {
        refuse(MSG_INSPECTION_ADD_FIELDS);
    }
    const json& keys = p["keys"];
    if (!keys.is_array() || keys.empty() || keys.size() > 1000 ||
        std::any_of(keys.begin(), keys.end(), [](const json& key) { return !key.is_string(); })) {
        refuse(MSG_INSPECTION_PICK);
    }
    const bool all_hud = std::all_of(keys.begin(), keys.end(), is_hud_key);
    if (all_hud) {
        const json list = current_->snapshot();
        if (quest_member_text(list, "character_id") != quest_member_text(p, "character_id") ||
            list.value("generation", json()) != p["captured_at"]) {
            refuse(MSG_HUD_STALE);
        }
        json tokens = json::array();
        for (const json& key : keys) tokens.push_back(key.get<std::string>().substr(HUD_KEY_PREFIX.size()));
        return current_->selected(tokens);
    }
    if (std::any_of(keys.begin(), keys.end(), is_hud_key)) refuse(MSG_HUD_MIXED);
    const json character = p["character_id"].is_number_integer() ? json(p["character_id"].dump()) : p["character_id"];
    const json rows = journal_->selected(character, keys, p["captured_at"]);
    const QuestCatalog& catalog = QuestCatalog::shared();
    json missions = json::array();
    for (const json& row : rows) {
        const std::optional<json> detail = catalog.detail(row["quest_id"]);
        const json title = detail && detail->contains("title") ? (*detail)["title"] : row.value("title", json(""));
        const std::string quest = quest_member_text(row, "quest_id");
        missions.push_back({{"character_id", journal_character_id(character)},
                            {"quest_id", quest.empty() ? json() : json(std::stoll(quest))},
                            {"quest_title", title},
                            {"title", title},
                            {"quest_name", row.value("name", json())},
                            {"step_index", row.value("step_index", json())},
                            {"signature", row.value("key", json())},
                            {"record", row.value("record", json())},
                            {"instance_id", row.value("instance_id", json())},
                            {"accepted_at", row.value("accepted_at", json())},
                            {"captured_at", p["captured_at"]},
                            {"source", "journal"},
                            {"route", {{"mode", "manual"},
                                       {"label", std::string(ROUTE_JOURNAL_LABEL)},
                                       {"steps", json::array()}}}});
    }
    return missions;
}

json QuestActions::add_inspection(const json& p) {
    std::lock_guard lock(links_.gate.lock());
    links_.gate.idle();
    queue_->add(inspection_rows(p));
    return queue_->snapshot();
}

}  // namespace mini_torvek
