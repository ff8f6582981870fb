#include "mini_torvek/store/music_queue.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "base/text.hpp"
#include "base/text/unicode_text.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/queue_common.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {
namespace {

using json = nlohmann::json;

constexpr std::size_t MAX_NAME = 500;

void check_name(const json& value, const char* label, bool may_be_empty) {
    bool ok = value.is_string();
    if (ok) {
        const std::string text = value.get<std::string>();
        const std::size_t length = char_count(text);
        ok = (length > 0 || text.empty()) && length <= MAX_NAME;
        for (unsigned char c : text) {
            if (c < 0x20) ok = false;
        }
        if (!may_be_empty && base::trim(text).empty()) ok = false;
    }
    if (!ok) throw MiniError(base::with_particle(label, base::Particle::object) + " 확인해 주세요.");
}

std::size_t require_index(const json& items, const json& id) {
    const auto i = index_of(items, id);
    if (i < 0) throw MiniError(MSG_MUSIC_UNKNOWN);
    return static_cast<std::size_t>(i);
}

}  // namespace

MusicQueue::MusicQueue(Store& store) : store_(store) {}

json MusicQueue::read() {
    const StoreHold held(store_);
    const StateDocument& doc = held.document();
    if (!doc.contains(MUSIC_QUEUE_KEY)) return {{"schema", 1}, {"items", json::array()}, {"running_id", nullptr}};
    json record = doc[MUSIC_QUEUE_KEY];
    if (!record.is_object() || base::integer_value(record.value("schema", json())) != 1 || !record.contains("items") ||
        !record["items"].is_array()) {
        throw MiniError(MSG_MUSIC_RECORD);
    }
    std::set<std::string> ids;
    for (const auto& item : record["items"]) {
        const bool shape = item.is_object() && item.contains("id") && item["id"].is_string() &&
                           item.contains("score_title") && item["score_title"].is_string() &&
                           item.contains("instrument_name") && item["instrument_name"].is_string();
        if (!shape || !ids.insert(item["id"].get<std::string>()).second) throw MiniError(MSG_MUSIC_ENTRY);
    }
    if (!record.contains("running_id")) record["running_id"] = nullptr;
    return record;
}

json MusicQueue::write(const json& record) {
    const StoreHold held(store_);
    store_.update([&](StateDocument& doc) { doc[MUSIC_QUEUE_KEY] = record; });
    return record;
}

json MusicQueue::snapshot() { return read(); }

json MusicQueue::add(const json& title) { return add(title, ""); }

json MusicQueue::add(const json& title, const json& instrument) {
    check_name(title, "악보 제목", false);
    check_name(instrument, "악기 이름", true);
    const StoreHold held(store_);
    json record = read();
    record["items"].push_back(
        {{"id", new_item_id()}, {"score_title", title}, {"instrument_name", instrument}, {"status", status_text(ItemStatus::pending)}});
    return write(record);
}

json MusicQueue::update(const json& id, const json& instrument) {
    check_name(instrument, "악기 이름", true);
    const StoreHold held(store_);
    json record = read();
    json& item = record["items"][require_index(record["items"], id)];
    item["instrument_name"] = instrument;
    item["status"] = status_text(ItemStatus::pending);
    item.erase("error");
    return write(record);
}

json MusicQueue::remove(const json& id) {
    const StoreHold held(store_);
    json record = read();
    record["items"].erase(require_index(record["items"], id));
    return write(record);
}

json MusicQueue::move(const json& id, const json& direction, const json& to_index) {
    const StoreHold held(store_);
    json record = read();
    json& items = record["items"];
    const std::size_t from = require_index(items, id);
    const auto last = static_cast<std::int64_t>(items.size()) - 1;
    std::int64_t target = 0;
    if (to_index.is_null()) {
        std::int64_t step = 0;
        if (direction == "up") {
            step = -1;
        } else if (direction == "down") {
            step = 1;
        } else if (const auto n = base::integer_value(direction); n && (*n == -1 || *n == 1)) {
            step = *n;
        } else {
            throw MiniError(MSG_MUSIC_DIRECTION);
        }
        target = std::clamp<std::int64_t>(static_cast<std::int64_t>(from) + step, 0, last);
    } else {
        const auto n = base::integer_value(to_index);
        if (!direction.is_null() || !n || *n < 0 || *n > last) throw MiniError(MSG_MUSIC_INDEX);
        target = *n;
    }
    json entry = items[from];
    items.erase(from);
    items.insert(items.begin() + target, std::move(entry));
    return write(record);
}

json MusicQueue::clear() {
    const StoreHold held(store_);
    json record = read();
    record["items"] = json::array();
    record["running_id"] = nullptr;
    return write(record);
}

json MusicQueue::validated_items() {
    const json record = read();
    if (record["items"].empty()) throw MiniError(MSG_MUSIC_EMPTY);
    for (const auto& item : record["items"]) {
        check_name(item["score_title"], "악보 제목", false);
        check_name(item["instrument_name"], "각 항목의 악기", false);
    }
    return record["items"];
}

json MusicQueue::state(const json& id, ItemStatus status, const json& error) {
    const StoreHold held(store_);
    json record = read();
    json& item = record["items"][require_index(record["items"], id)];
    item["status"] = status_text(status);
    if (error.is_null()) {
        item.erase("error");
    } else {
        item["error"] = error.is_string() ? error.get<std::string>() : error.dump();
    }
    record["running_id"] = status == ItemStatus::running ? id : json();
    return write(record);
}

json MusicQueue::interrupt_stale() {
    const StoreHold held(store_);
    json record = read();
    const json running = record["running_id"];
    if (running.is_null()) return record;
    const auto i = index_of(record["items"], running);
    if (i < 0) {
        // An id that names no entry must not keep the engine from starting:
        // forget it, then say so in the display log (only once it is saved,
        // so the row never reports a clearing that did not happen).
        record["running_id"] = nullptr;
        const json saved = write(record);
        store_.log(std::string(MSG_MUSIC_DANGLING), {{"event", "music_queue_stale_cleared"}, {"running_id", running}});
        return saved;
    }
    json& item = record["items"][static_cast<std::size_t>(i)];
    item["status"] = status_text(ItemStatus::interrupted);
    item["error"] = MSG_MUSIC_INTERRUPTED;
    record["running_id"] = nullptr;
    return write(record);
}

}  // namespace mini_torvek
