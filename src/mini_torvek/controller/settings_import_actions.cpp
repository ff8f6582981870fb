// The settings import's actions.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/uuid.hpp"
#include "mini_torvek/controller/settings_import_actions.hpp"
#include "mini_torvek/controller/settings_actions.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/acquisition_reader.hpp"
#include "mini_torvek/gameio/chat_messages.hpp"
#include "mini_torvek/store/bag_cleanup_queue.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/queue_common.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
using nlohmann::json;
using detail::keys_within;
using detail::refuse;

const ActionTableOf<SettingsImportActions>& SettingsImportActions::table() {
    static const ActionTableOf<SettingsImportActions> rows = {
        {"settings_import_upload", &SettingsImportActions::upload},
        {"settings_import_preview", &SettingsImportActions::preview},
        {"settings_import", &SettingsImportActions::apply},
    };
    return rows;
}

void SettingsImportActions::import_idle() {
    owner_.idle();
    if (owner_.reset_pending_) refuse(MSG_IMPORT_AFTER_RESET);
    if (owner_.worker_alive()) refuse(MSG_IMPORT_AFTER_JOB);
    if (owner_.chat_->status().value("in_flight", false)) refuse(MSG_IMPORT_AFTER_CHAT);
}

json SettingsImportActions::upload(const json& p) {
    std::lock_guard held(owner_.lock_);
    std::lock_guard lock(lock_);
    if (p.contains("cancel")) {
        if (!keys_within(p, {"cancel", "upload_id"}) || p["cancel"] != true) refuse(MSG_IMPORT_CANCEL_FORM);
        if (upload_ && p.contains("upload_id") && p["upload_id"] == upload_->id) upload_.reset();
        return {{"cancelled", true}};
    }
    try {
        return upload_chunk(p);
    } catch (...) {
        upload_.reset();
        plan_.reset();
        throw;
    }
}

json SettingsImportActions::upload_chunk(const json& p) {
    import_idle();
    if (!keys_within(p, {"text", "final", "index", "filename", "upload_id"})) refuse(MSG_IMPORT_REQUEST);
    const json text = p.value("text", json());
    const json index = p.value("index", json());
    const bool text_ok = text.is_string() && !text.get_ref<const std::string&>().empty() &&
                         char_count(text.get_ref<const std::string&>()) <= settings_import::MAX_CHUNK_CHARACTERS;
    const bool index_ok = index.is_number_integer() && index.get<std::int64_t>() >= 0 &&
                          index.get<std::int64_t>() < static_cast<std::int64_t>(settings_import::MAX_UPLOAD_CHUNKS);
    if (!text_ok || !index_ok || !p.value("final", json()).is_boolean()) refuse(MSG_IMPORT_CHUNK_FORM);
    if (!p.contains("upload_id")) {
        const json filename = p.value("filename", json("state.json"));
        if (index.get<std::int64_t>() != 0 || !filename.is_string()) refuse(MSG_IMPORT_FIRST_CHUNK);
        plan_.reset();
        upload_ = Upload{base::uuid4_hex(), 0, {}, 0, filename.get<std::string>()};
    }
    if (!upload_ || index.get<std::int64_t>() != upload_->index ||
        (p.contains("upload_id") && p["upload_id"] != upload_->id)) {
        refuse(MSG_IMPORT_ORDER);
    }
    Upload& upload = *upload_;
    const std::string& chunk = text.get_ref<const std::string&>();
    if (upload.size + chunk.size() > settings_import::MAX_DOCUMENT_BYTES) refuse(settings_import::MSG_TOO_LARGE);
    upload.parts.push_back(chunk);
    upload.size += chunk.size();
    ++upload.index;
    if (p["final"] != true) {
        return {{"done", false}, {"upload_id", upload.id}, {"next_index", upload.index}, {"received_bytes", upload.size}};
    }
    std::string joined;
    joined.reserve(upload.size);
    for (const auto& part : upload.parts) joined += part;
    const std::string filename = upload.filename;
    upload_.reset();
    json answer = preview_locked(joined, filename);
    answer["done"] = true;
    return answer;
}

json SettingsImportActions::preview(const json& p) {
    if (!keys_within(p, {"text", "filename"}) || !p.value("text", json()).is_string() ||
        !p.value("filename", json("state.json")).is_string()) {
        refuse(MSG_IMPORT_PREVIEW_FORM);
    }
    std::lock_guard held(owner_.lock_);
    std::lock_guard lock(lock_);
    return preview_locked(p["text"].get<std::string>(), p.value("filename", std::string("state.json")));
}

json SettingsImportActions::preview_locked(const std::string& text, const std::string& filename) {
    const auto chat_hold = owner_.chat_->hold();
    const StoreHold held(*owner_.store_);
    import_idle();
    settings_import::Plan plan = settings_import::prepare(text, held.document(), filename);
    plan.id = base::uuid4_hex();
    json answer = json(plan.summary);
    answer["preview_id"] = plan.id;
    plan_ = std::move(plan);
    return answer;
}

json SettingsImportActions::apply(const json& p) {
    if (p.size() != 2 || !p.contains("preview_id") || !p["preview_id"].is_string() || p.value("confirm", json()) != true) {
        refuse(MSG_IMPORT_CONFIRM);
    }
    std::lock_guard controller(owner_.lock_);
    std::lock_guard lock(lock_);
    ChatMessages& chat = *owner_.chat_;
    Store& store = *owner_.store_;
    const auto chat_hold = chat.hold();
    const StoreHold held(store);
    import_idle();
    if (!plan_ || plan_->id != p["preview_id"].get<std::string>()) refuse(MSG_IMPORT_PREVIEW_AGAIN);
    const settings_import::Plan& plan = *plan_;
    if (settings_import::fingerprint(held.document()) != plan.baseline) refuse(MSG_IMPORT_CHANGED);
    // The current definitions must pass their own checks before anything is added.
    owner_.life_queue().snapshot();
    owner_.editors_->life_queue_lists().snapshot();
    owner_.bag_cleanup().snapshot();
    owner_.editors_->bag_cleanup_lists().snapshot();

    const base::WallTime now = owner_.clock_->utc_now();
    const StateDocument value = settings_import::candidate(plan, held.document(), base::iso_utc(now));
    const json settings = value.contains("ui_settings") && value["ui_settings"].is_object() ? json(value["ui_settings"])
                                                                                            : json::object();
    repeat_interval(settings, value.contains("repeat_interval") ? json(value["repeat_interval"]) : json());

    const json patch_settings = plan.patch.contains("ui_settings") ? json(plan.patch["ui_settings"]) : json::object();
    const ChatMessages::Kept kept = chat.keep();
    std::string backup;
    try {
        backup = settings_import::commit(store, value, [&] {
            if (!patch_settings.contains("chat")) return;
            const json& lines = patch_settings["chat"];
            chat.configure(lines, lines["dungeon"].value("enabled", false));
        }, now);
    } catch (...) {
        chat.put_back(kept);
        throw;
    }
    plan_.reset();
    const auto& collector = owner_.collector_;
    if (collector && patch_settings.contains("acquisition") && patch_settings["acquisition"].contains("identity")) {
        collector->identity_settings_changed();
    }
    return {{"imported", true},
            {"settings", store.preference({}, json::object())},
            {"repeat_interval", owner_.settings_->saved_repeat_interval()},
            {"life_queue", owner_.life_queue().snapshot()},
            {"life_queue_lists", owner_.editors_->life_queue_lists().snapshot()},
            {"bag_cleanup", owner_.bag_cleanup().snapshot()},
            {"bag_cleanup_lists", owner_.editors_->bag_cleanup_lists().snapshot()},
            {"chat", chat.status()},
            {"backup_path", backup}};
}

}  // namespace mini_torvek
