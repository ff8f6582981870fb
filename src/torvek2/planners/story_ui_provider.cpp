#include "torvek2/planners/story_ui_provider.hpp"

#include <exception>
#include <filesystem>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/story_inventory_entry.hpp"
#include "torvek2/observers/story_ui_read.hpp"
#include "torvek2/planners/quest_item_inventory_navigation.hpp"
#include "torvek2/planners/story_ui_actions.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/ui/memory_refusal.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2::story_ui {

using nlohmann::json;

namespace {

[[noreturn]] void provider_pending(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }
[[noreturn]] void provider_refuse(std::string_view text) { throw MemoryRefusal(std::string(text)); }

// The window's record with the navigation's step toward the item's row.
json navigated(inventory_entry::InventoryEntryView& view, inventory_entry::InventoryWindowRead window, const json& frame, std::int32_t item_id) {
    return inventory_navigation::navigate_inventory(view, std::move(window.record), window.ui, window.panel, window.icons, frame, item_id);
}

}  // namespace

json inventory_entry_record(inventory_entry::InventoryEntryView& view, std::uint64_t ui, const json& frame, std::int32_t item_id) {
    return navigated(view, view.inventory_window(ui, frame, item_id), frame, item_id);
}

json current_story_ui(StoryUISession& session, const json& frame) {
    StoryUIRead read = session.observe_story_ui(frame);
    if (read.window) read.record = navigated(*read.entries, std::move(*read.window), frame, read.item_id);
    json record = session.record_story_ui(std::move(read.record), frame);
    if (flag_is_true(record, "present")) bind_story_target(session.sources().data_root, record, frame, value_of(frame, "story_ui_node"));
    session.confirm_story_ui(read);
    return record;
}

PointerScene story_ui_scene_reader(quest_ui_actions::PointerSceneSession& session, const json& binding, const json& frame) {
    if (!text_is(binding, "source_guard_kind", GUARD_KIND)) provider_refuse(MSG_WRONG_GUARD);
    const json& node = value_of(frame, "story_ui_node");
    if (!node.is_object() || !is_present(node, "id") || value_of(node, "id") != value_of(binding, "node_id")) provider_refuse(MSG_NODE_CHANGED);
    auto* scene = dynamic_cast<StoryScene*>(&session);
    if (scene == nullptr) provider_refuse(MSG_WRONG_GUARD);
    json record = current_story_ui(scene->session(), frame);
    const json bound = bind_story_target(scene->session().sources().data_root, record, frame, node);
    if (value_of(binding, "target_id") != json("story." + value_text(value_of(bound, "stage"))) || !value_of(record, "candidate").is_object()) {
        provider_pending(MSG_STAGE_CHANGED);
    }
    json candidate = record["candidate"];
    return {std::move(candidate), std::move(record)};
}

quest_ui_actions::PointerGuard story_pointer_guard(quest_ui_actions::PointerFrameProvider frame_provider, StorySessionFactory sessions) {
    if (!sessions) sessions = story_session_factory();
    return quest_ui_actions::make_pointer_guard(
        std::move(frame_provider),
        [sessions = std::move(sessions)](std::uint32_t pid) -> std::unique_ptr<quest_ui_actions::PointerSceneSession> {
            return std::make_unique<StoryScene>(sessions(pid));
        },
        story_ui_scene_reader);
}

StoryUIProvider::StoryUIProvider(bool enabled, StorySessionFactory session_factory)
    : enabled_(enabled), factory_(session_factory ? std::move(session_factory) : story_session_factory()) {}

json StoryUIProvider::operator()(const json& window, const json& node, const json& snapshot, json& frame) const {
    json result = {{"action_proposals", json::object()}, {"ui_effect_proofs", json::array()}, {"interaction_adoptions", json::array()},
                   {"current_story_ui", json::object()}, {"missing", json::array()},         {"read_attempted", false},
                   {"game_inputs", 0}};
    const std::string op = value_text(value_of(node, is_present(node, "op") ? "op" : "operation"));
    if (op != "objective.read_story" && op != "objective.use_quest_item") return result;
    if (!enabled_) {
        result["missing"].push_back(MSG_TRANSPORT_DISABLED);
        return result;
    }
    try {
        const json& pid = is_present(window, "pid") ? window.at("pid") : is_present(frame, "pid") ? frame.at("pid") : value_of(value_of(frame, "window"), "pid");
        if (!pid.is_number_integer() || pid.get<std::int64_t>() <= 0 || pid.get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max()) {
            provider_refuse(MSG_PID_REQUIRED);
        }
        for (const char* key : {"objective_programs", "current_quest", "current_autoplay", "input_owner", "pending_input"}) {
            if (snapshot.is_object() && snapshot.contains(key)) frame[key] = snapshot.at(key);
        }
        frame["story_ui_node"] = node;
        frame["now"] = is_present(snapshot, "now") ? snapshot.at("now") : value_of(frame, "captured_at");
        result["read_attempted"] = true;

        json record;
        std::filesystem::path data_root;  // the one the session read below
        {
            const std::unique_ptr<StoryUISession> session = factory_(pid.get<std::uint32_t>());
            const json& started = value_of(frame, "process_started_at");
            if (!session || session->reader().pid() != pid.get<std::uint32_t>() || !started.is_string() ||
                quest_ui_actions::stamp(session->reader().started_at_text()) != quest_ui_actions::stamp(started.get<std::string>())) {
                provider_refuse(MSG_LIFETIME_CHANGED);
            }
            record = current_story_ui(*session, frame);
            data_root = session->sources().data_root;
        }
        result["current_story_ui"] = record;
        if (flag_is_true(record, "present")) {
            const json built = build_story_proposal(data_root, record, frame, node);
            for (const auto& [key, value] : built.items()) result[key] = value;
        } else {
            result["ui_effect_proofs"] = absent_story_effect(data_root, record, frame, node);
            result["missing"] = json::array({MSG_ABSENT});
        }
    } catch (const std::exception& e) {
        result["missing"].push_back(e.what());
    }
    return result;
}

}  // namespace torvek2::story_ui
