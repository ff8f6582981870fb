#include "mini_torvek/controller/job_gates.hpp"

#include <nlohmann/json.hpp>

#include "mini_torvek/store/life_queue.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

// The receipt under `key`, when the state holds one (a null counts as none).
const json* receipt(const json& state, const char* key) {
    if (!state.is_object()) return nullptr;
    const auto it = state.find(key);
    if (it == state.end() || it->is_null()) return nullptr;
    return &*it;
}

json field(const json* record, const char* key) {
    if (!record || !record->is_object()) return nullptr;
    const auto it = record->find(key);
    return it == record->end() ? json() : *it;
}

// The item's id, or null.
json item_id(const json& item) { return item.is_object() && item.contains("id") ? item["id"] : json(); }


// The first quest-queue item not yet complete, or null.
json first_unfinished_quest(const json& state) {
    const json* queue = receipt(state, "quest_queue");
    if (!queue || !queue->is_object() || !queue->contains("items") || !(*queue)["items"].is_array()) return nullptr;
    for (const json& item : (*queue)["items"]) {
        if (!item.is_object() || item.value("status", std::string()) != "complete") return item;
    }
    return nullptr;
}

bool has_owner(const json* record) {
    const json owner = field(record, "task_identity");
    return !owner.is_null() && !(owner.is_string() && owner.get<std::string>().empty());
}

}  // namespace

std::optional<std::string_view> pending_gate_refusal(const json& state, Kind kind,
                                                     const json& first_life_item, const json& sale_owner) {
    // A paid dungeon entry that may have been sent: only a dungeon job may
    // go on (it compares its own signature).
    if (receipt(state, "dungeon_entry_pending") && kind != Kind::dungeon) return MSG_PENDING_DUNGEON_ENTRY;

    if (const json* move = receipt(state, "map_movement_pending")) {
        if (field(move, "phase") != "arrived" && kind != Kind::map_move) return MSG_PENDING_MAP_MOVE;
    }
    if (const json* quest = receipt(state, "quest_pending")) {
        const json first = first_unfinished_quest(state);
        if (kind != Kind::quest_queue || first.is_null() || item_id(first) != field(quest, "queue_id")) {
            return MSG_PENDING_QUEST_INPUT;
        }
    }
    if (receipt(state, "multi_processing_pending")) return MSG_PENDING_MULTI_PROCESSING;
    if (const json* checkpoint = receipt(state, "multi_processing_checkpoint")) {
        const json facilities = field(checkpoint, "facilities");
        const auto with_batch = [](const json& facility) {
            return facility.is_object() && facility.contains("batch") && !facility["batch"].is_null();
        };
        if (facilities.is_object() || facilities.is_array()) {
            for (const json& facility : facilities) {
                if (with_batch(facility)) return MSG_PENDING_MULTI_BATCH;
            }
        }
    }
    if (const json* sale = receipt(state, "bag_cleanup_pending")) {
        if (sale_owner.is_null() || record_kind(sale_owner) != Kind::bag_cleanup ||
            item_id(sale_owner) != field(sale, "task_identity")) {
            return MSG_PENDING_SALE;
        }
    }
    const bool processing_resume =
        kind == Kind::processing || (kind == Kind::life_queue && record_kind(first_life_item) == Kind::processing);
    if (const json* input = receipt(state, "processing_pending")) {
        if (!processing_resume) return MSG_PENDING_PROCESSING_INPUT;
        if (kind == Kind::life_queue) {
            const json* run = receipt(state, "run");
            const auto run_owner = run ? run_identity(*run) : std::nullopt;
            const json owner = field(input, "task_identity");
            if (first_life_item.is_null() || item_id(first_life_item) != owner || !run_owner ||
                json(*run_owner) != owner) {
                return MSG_PENDING_PROCESSING_ITEM;
            }
        } else if (has_owner(input)) {
            return MSG_PENDING_PROCESSING_OWNED;
        }
    }
    if (const json* cleanup = receipt(state, "processing_cleanup")) {
        if (field(cleanup, "kind") == "multi_processing") return MSG_PENDING_MULTI_RESULT;
        if (!processing_resume) return MSG_PENDING_RESULT_WINDOW;
        if (kind == Kind::life_queue) {
            if (first_life_item.is_null() || item_id(first_life_item) != field(cleanup, "task_identity")) {
                return MSG_PENDING_RESULT_ITEM;
            }
        } else if (has_owner(cleanup)) {
            return MSG_PENDING_RESULT_OWNED;
        }
    }
    return std::nullopt;
}

}  // namespace mini_torvek
