#pragma once
// Small pieces shared by the saved queues: item ids, the task fingerprint,
// text lengths, finding an item by its id, and the item statuses and task
// kinds with the texts the saved documents and the page hold.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

// What a saved queue item is doing. The life and music queues keep it under
// "status", the operation and map queues under "state"; either way as the
// text status_text() gives, which saved documents and the page read.
enum class ItemStatus {
    pending,
    running,
    paused,
    attention,
    complete,
    incomplete,
    cancelled,
    error,
    interrupted,
    stopped,
};
const char* status_text(ItemStatus status);
// The status an item holds under `member`; nullopt for a missing member or a
// text no queue writes.
std::optional<ItemStatus> item_status(const nlohmann::json& item, std::string_view member);
// Whether the item holds `status` under `member`.
bool has_status(const nlohmann::json& item, std::string_view member, ItemStatus status);

// The kinds of task a life queue item runs, stored under "kind".
enum class TaskKind { gather, processing, bag_cleanup, delay };
const char* kind_text(TaskKind kind);
// The kind the text names; nullopt for any other text.
std::optional<TaskKind> task_kind(std::string_view text);

// A random (version 4) UUID as 32 lowercase hexadecimal digits.
std::string new_item_id();

// The payload as JSON text with sorted keys, non-ASCII kept, ", " and ": ";
// two items with equal fingerprints are the same task.
std::string task_fingerprint(const nlohmann::json& payload);

// Code points of well-formed UTF-8 (0 for anything else).
std::size_t char_count(std::string_view text);

// The position in `items` of the item whose "id" is `id` (a text), or -1.
std::ptrdiff_t index_of(const nlohmann::json& items, const nlohmann::json& id);

}  // namespace mini_torvek
