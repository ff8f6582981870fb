#include "torvek2/run/arbeit_engine.hpp"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "platform/file_lock.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/run_state.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

Journal::Journal(std::filesystem::path path, bool resume) : path_(std::move(path)) {
    if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
    auto lock = std::make_unique<platform::LockFile>(path_.string() + ".lock", '0');
    if (!lock->try_lock()) throw std::runtime_error(std::string(RUN_ALREADY_OWNED));
    if (std::filesystem::exists(path_) != resume) {
        lock.reset();
        throw ValueRefusal(std::string(MSG_JOURNAL_EXISTENCE));
    }
    lock_ = std::move(lock);
}

Journal::~Journal() { close(); }

namespace {

// The record's file: indented by two spaces, non-ASCII kept.
constexpr base::CanonicalStyle RECORD_STYLE{.compact = false, .ensure_ascii = false, .indent = 2};

}  // namespace

void Journal::write(const nlohmann::json& data) { save_text(base::dump_canonical(data, RECORD_STYLE)); }

void Journal::write(const nlohmann::json& data, const std::vector<std::string>& event_texts) {
    if (!data.is_object()) throw ValueRefusal("run_record_not_object");
    // The indented writer's layout of an object one level down: each member
    // on its own line, the events' texts already carrying their depth.
    std::size_t size = 4096;
    for (const std::string& text : event_texts) size += text.size() + 6;
    std::string text;
    text.reserve(size);
    text += '{';
    bool first = true;
    for (const auto& [key, value] : data.get_ref<const nlohmann::json::object_t&>()) {
        if (!first) text += ',';
        first = false;
        text += "\n  ";
        base::append_canonical(text, nlohmann::json(key), RECORD_STYLE);
        text += ": ";
        if (key != "events") {
            base::append_canonical(text, value, RECORD_STYLE, 1);
        } else if (event_texts.empty()) {
            text += "[]";
        } else {
            text += '[';
            for (std::size_t i = 0; i < event_texts.size(); ++i) {
                if (i > 0) text += ',';
                text += "\n    ";
                text += event_texts[i];
            }
            text += "\n  ]";
        }
    }
    text += first ? "}" : "\n}";
    save_text(text);
}

void Journal::write_run(const RunState& run, std::string_view event_items) {
    // The record's own members around the items, which go to the file as
    // they are kept: a long run's record is mostly its events.
    std::string& text = run_text_;
    text.clear();
    const std::size_t at = run.append_text_without_items(text, !event_items.empty(), RECORD_STYLE);
    const std::string_view whole = text;
    const std::string_view parts[] = {whole.substr(0, at), RunState::event_items_text(event_items, RECORD_STYLE), whole.substr(at)};
    save_parts(parts);
}

const base::CanonicalStyle& Journal::record_style() { return RECORD_STYLE; }

void Journal::append_event_item(std::string& items, const nlohmann::json& event) { RunState::append_event_item(items, event, RECORD_STYLE); }

std::string Journal::event_text(const nlohmann::json& event) {
    std::string text;
    base::append_canonical(text, event, RECORD_STYLE, 2);
    return text;
}

void Journal::save_text(std::string_view text) { save_parts(std::span<const std::string_view>(&text, 1)); }

void Journal::save_parts(std::span<const std::string_view> parts) {
    base::AtomicWriteOptions options;
    options.sync = true;  // the file before the rename, the folder after it
    options.temp_name = path_.filename().string() + ".new";
    base::write_file_atomic(path_, parts, options);
}

void Journal::close() { lock_.reset(); }

std::string utcnow(base::Clock& clock) { return base::iso_utc(clock.utc_now()); }

base::WallTime stamp(std::string_view text) {
    return read_time(text, {.zone_missing = MSG_TIMESTAMP_ZONE, .unreadable = "Invalid isoformat string: ", .name_text = true});
}

}  // namespace torvek2
