#include "torvek2/planners/map_scroll_session.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/collection_scroll_axis.hpp"
#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2::map_scroll {

using nlohmann::json;

namespace {

// The one row of `classes` with that name (and namespace), or null.
const json* one_class(const json& source, const std::string& name, const std::optional<std::string>& ns) {
    const auto classes = source.find("classes");
    if (classes == source.end() || !classes->is_array()) return nullptr;
    const json* found = nullptr;
    int matches = 0;
    for (const json& row : *classes) {
        if (row.value("name", std::string()) == name && (!ns || row.value("namespace", std::string()) == *ns)) {
            found = &row;
            ++matches;
        }
    }
    return matches == 1 ? found : nullptr;
}

}  // namespace

MapCardScrollSession::MapCardScrollSession(quest_ui_actions::QuestUIActionSession& session) : CurrentRecipeScrollSession(session) {
    card_ = dynamic_cast<map_quest_accept_observer::MapQuestCardSession*>(&session);
    if (card_ == nullptr) {
        joined_ = std::make_unique<map_quest_accept_observer::MapQuestCardSession>(session, mini_torvek::MemorySession::Join{});
        card_ = joined_.get();
    }
}

MapCardScrollSession::~MapCardScrollSession() = default;

const json& MapCardScrollSession::source_shape(const std::string& name, const std::optional<std::string>& ns) {
    const json& axis = collection_scroll_axis::axis_source();
    if (const json* row = one_class(axis, name, ns)) {
        const auto version = axis.find("source_version");
        if (version == axis.end() || !version->is_object()) throw mini_torvek::MemoryValueError(std::string(MSG_AXIS_VERSION));
        for (const auto& [key, pinned] : version->items()) {
            const auto live = s.plan().find(key);
            if (live == s.plan().end() || *live != pinned) throw mini_torvek::MemoryValueError(std::string(MSG_AXIS_VERSION));
        }
        return *row;
    }
    if (const json* row = one_class(map_quest_accept_observer::source_definition(), name, ns)) return *row;
    return CurrentRecipeScrollSession::source_shape(name);
}

json MapCardScrollSession::field(std::uint64_t pointer, const std::string& name, const std::string& member) {
    const json& shape = source_shape(name);
    // Rows of the axis and map card sources carry type indexes and field
    // positions; the recipe scroll source's are read by its own view.
    if (shape.contains("type_index")) return card_->value(pointer, shape, member);
    return value(pointer, name, member);
}

std::unique_ptr<MapCardScrollSession> map_scroll_session(quest_ui_actions::QuestUIActionSession& session) {
    return std::make_unique<MapCardScrollSession>(session);
}

}  // namespace torvek2::map_scroll
