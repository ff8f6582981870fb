// The page's quest screens: the HUD quest list's refresh, the saved quest
// queue's edits, the static quest catalog, the journal's background read and
// the combined check list over the HUD list and the journal.
#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text/unicode_text.hpp"
#include "base/utf8.hpp"
#include "base/thread_name.hpp"
#include "mini_torvek/controller/quest_catalog.hpp"
#include "mini_torvek/controller/quest_current.hpp"
#include "mini_torvek/controller/quest_journal.hpp"
#include "mini_torvek/controller/quest_queue.hpp"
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

json WebController::quest_refresh(const json& p) {
    if (!p.empty()) refuse(MSG_QUEST_REFRESH_EMPTY);
    return current_quests_->read();
}

json WebController::quest_queue_add(const json& p) {
    if (p.size() != 1 || !p.contains("tokens")) refuse(MSG_QUEST_TOKENS);
    std::lock_guard lock(lock_);
    idle();
    quest_queue_->add(current_quests_->selected(p["tokens"]));
    return quest_queue_->snapshot();
}

json WebController::quest_queue_remove(const json& p) {
    std::lock_guard lock(lock_);
    idle();
    quest_queue_->remove(p.value("id", json()));
    return quest_queue_->snapshot();
}

json WebController::quest_queue_move_base(const json& p) {
    std::lock_guard lock(lock_);
    idle();
    quest_queue_->move(p.value("id", json()), p.value("direction", json()));
    return quest_queue_->snapshot();
}

json WebController::quest_queue_clear(const json& p) {
    if (p.value("confirm", json()) != true) refuse(MSG_QUEST_CLEAR_CONFIRM);
    std::lock_guard lock(lock_);
    idle();
    quest_queue_->clear();
    return quest_queue_->snapshot();
}

json WebController::quest_queue_confirm(const json& p) {
    if (p.size() != 2 || !p.contains("id") || p.value("confirm", json()) != true) refuse(MSG_QUEST_CONFIRM_PAYLOAD);
    std::lock_guard lock(lock_);
    // Only the runner of a stored quest-queue job takes a confirmation.
    const bool running = busy_ && job_ && job_->is_object() && job_->value("kind", json()) == "quest_queue";
    if (!running || reset_pending_) refuse(MSG_QUEST_CONFIRM_NOT_RUNNING);
    const std::optional<std::string> key = quest_identity_key(identity_status());
    return quest_queue_->confirm_manual(p["id"], key ? json(*key) : json());
}

json WebController::quest_catalog_query(const json& p) {
    for (auto it = p.begin(); it != p.end(); ++it) {
        const std::string& key = it.key();
        if (key != "kind" && key != "limit" && key != "offset" && key != "search" && key != "category") {
            refuse(MSG_QUEST_CATALOG_ARGUMENTS);
        }
    }
    return QuestCatalog::shared().query(p);
}

json WebController::quest_catalog_detail(const json& p) {
    if (p.size() != 1 || !p.contains("id") || (!p["id"].is_string() && !p["id"].is_number_integer())) {
        refuse(MSG_QUEST_DETAIL_ID);
    }
    const std::optional<json> detail = QuestCatalog::shared().detail(p["id"]);
    return detail ? *detail : json();
}

// ---- the journal's background read ----

json WebController::quest_journal_refresh(const json& p) {
    if (!detail::keys_within(p, {"elevated"}) || (p.contains("elevated") && !p["elevated"].is_boolean())) {
        refuse(MSG_JOURNAL_ELEVATED_FORM);
    }
    const bool elevated = p.value("elevated", false);
    std::thread ended;
    {
        std::lock_guard lock(lock_);
        if (closed_ || engine_update_locked_ || reset_pending_) refuse(MSG_JOURNAL_READ_BLOCKED);
        if (journal_read_alive_) refuse(MSG_JOURNAL_READ_RUNNING);
        // An ended read's thread has nothing left to do but return.
        ended = std::move(journal_read_);
        journal_cancel_ = std::stop_source();
        quest_journal_->set_reading(true, STATUS_JOURNAL_READING);
        try {
            journal_read_ = std::thread([this, elevated, cancel = journal_cancel_.get_token()] {
                run_journal_read(elevated, cancel);
            });
        } catch (const std::exception&) {
            quest_journal_->set_reading(false, STATUS_JOURNAL_READ_FAILED, MSG_JOURNAL_READ_NOT_STARTED);
            refuse(MSG_JOURNAL_READ_NOT_STARTED);
        }
        journal_read_alive_ = true;
    }
    if (ended.joinable()) ended.join();
    return quest_journal_->summary();
}

void WebController::run_journal_read(bool elevated, std::stop_token cancel) {
    base::set_current_thread_name(QUEST_READ_THREAD_NAME);
    const auto cancelled = [&] { return cancel.stop_requested() || closed_ || engine_update_locked_; };
    std::string_view message = STATUS_JOURNAL_READ_SAVED;
    std::string error;
    try {
        const json client = client_status(nullptr);
        const json pid = client.value("pid", json());
        if (client.value("process_count", 0) != 1 || !pid.is_number_integer() || pid.get<std::int64_t>() <= 0) {
            refuse(MSG_JOURNAL_ONE_CLIENT);
        }
        if (cancel.stop_requested()) refuse(MSG_JOURNAL_READ_CANCELLED);
        const auto process = pid.get<std::uint32_t>();
        const auto progress = [this](const std::string& message) { quest_journal_->set_reading(true, message); };
        const ElevationSources sources = options_.elevation ? *options_.elevation : ElevationSources{};
        json snapshot;
        if (elevated) {
            snapshot = elevated_read(process, runtime_dir(data_root_), cancel, progress, "quest", nullptr, sources);
        } else {
            std::shared_ptr<QuestMemoryReader> reader;
            {
                std::lock_guard lock(lock_);
                if (!quest_reader_) quest_reader_ = std::make_shared<QuestMemoryReader>(sources.reads);
                reader = quest_reader_;
            }
            snapshot = reader->read(process, cancel, progress);
        }
        json identity;
        if (snapshot.value("current_context_verified", json()) == true && snapshot.contains("identity")) {
            identity = snapshot["identity"];
        } else if (tracker_ && snapshot.contains("character_id")) {
            json known = tracker_->verified_identity_for_id(decimal_to_wire(snapshot["character_id"]));
            if (known.is_object()) {
                known["character_id_encoding"] = "little_endian_hex";
                identity = quest_identity(known).value_or(json());
            }
        }
        {
            std::lock_guard lock(lock_);
            if (cancelled()) refuse(MSG_JOURNAL_READ_CANCELLED);
            quest_journal_->save(snapshot, identity);
        }
    } catch (const std::exception& ex) {
        message = STATUS_JOURNAL_READ_FAILED;
        error = ex.what();
    }
    // The page sees the read end and the slot free at once.
    std::lock_guard lock(lock_);
    quest_journal_->set_reading(false, message, error);
    journal_read_alive_ = false;
}

json WebController::quest_journal_query(const json& p) {
    if (!detail::keys_within(p, {"view", "limit", "offset", "search", "character_id"})) refuse(MSG_JOURNAL_QUERY);
    return quest_journal_->query(p.value("character_id", json()), p.value("view", json("in_progress")),
                                 p.value("search", json("")), p.value("offset", json(0)), p.value("limit", json(25)));
}

json WebController::quest_journal_cancel(const json& p) {
    if (!p.empty()) refuse(MSG_READ_CANCEL_EMPTY);
    {
        std::lock_guard lock(lock_);
        journal_cancel_.request_stop();
    }
    // The character read is cancelled with it; its thread ends by itself.
    cancel_identification();
    return quest_journal_->summary();
}

void WebController::cancel_reads() {
    journal_cancel_.request_stop();
    if (maps_) maps_->cancel();
}

void WebController::join_reads() {
    std::thread journal;
    {
        std::lock_guard lock(lock_);
        if (journal_read_.joinable() && journal_read_.get_id() != std::this_thread::get_id()) {
            journal = std::move(journal_read_);
        }
    }
    if (journal.joinable()) journal.join();
    if (maps_) maps_->join();
}

// ---- the combined check list ----

json WebController::quest_inspection_query(const json& p) {
    if (!detail::keys_within(p, {"view", "limit", "offset", "search", "character_id"})) refuse(MSG_INSPECTION_QUERY);
    if (p.value("view", json()) == "hud") return hud_inspection(p);
    return quest_journal_query(p);
}

json WebController::hud_inspection(const json& p) {
    const json search = p.value("search", json(""));
    const json limit_value = p.value("limit", json(25));
    const json offset_value = p.value("offset", json(0));
    if (!search.is_string() || base::utf8_length(search.get_ref<const std::string&>()) > 500 ||
        !limit_value.is_number_integer() || limit_value.get<std::int64_t>() < 10 ||
        limit_value.get<std::int64_t>() > 1000 || !offset_value.is_number_integer() ||
        offset_value.get<std::int64_t>() < 0) {
        refuse(MSG_HUD_RANGE);
    }
    const json list = current_quests_->snapshot();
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
            {"revision", quest_journal_->summary()["revision"]},
            {"captured_at", list.value("generation", json())},
            {"historical", false},
            {"available", list.value("available", json(false))},
            {"message", list.value("status", json())}};
}

json WebController::inspection_rows(const json& p) {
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
        const json list = current_quests_->snapshot();
        if (quest_member_text(list, "character_id") != quest_member_text(p, "character_id") ||
            list.value("generation", json()) != p["captured_at"]) {
            refuse(MSG_HUD_STALE);
        }
        json tokens = json::array();
        for (const json& key : keys) tokens.push_back(key.get<std::string>().substr(HUD_KEY_PREFIX.size()));
        return current_quests_->selected(tokens);
    }
    if (std::any_of(keys.begin(), keys.end(), is_hud_key)) refuse(MSG_HUD_MIXED);
    const json character = p["character_id"].is_number_integer() ? json(p["character_id"].dump()) : p["character_id"];
    const json rows = quest_journal_->selected(character, keys, p["captured_at"]);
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

json WebController::quest_inspection_add(const json& p) {
    std::lock_guard lock(lock_);
    idle();
    quest_queue_->add(inspection_rows(p));
    return quest_queue_->snapshot();
}

}  // namespace mini_torvek
