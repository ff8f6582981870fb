#pragma once
// The map card list's scroll session: the recipe list's wheel receiver
// reads (registration, overlap route, native ancestry, receiver proof) over
// the open typed session of a map card or inventory read, with the shapes
// of the collection wheel axis source first, then those of the map card
// source, then the recipe scroll source's.
//
// It is a view: it shares the open session's whole state by reference (its
// reader, plans, watch list, validation memo and native UI reader), so what
// either side reads or validates the other sees, and its final check is the
// session's. It opens and closes nothing and ends before the session.
//
// Threads: a scroll session belongs to the thread of the session it views.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/planners/recipe_scroll_session.hpp"

namespace torvek2::map_scroll {

inline constexpr std::string_view MSG_AXIS_VERSION = "current collection axis source version changed";
inline constexpr std::string_view LAYOUT_SOURCE = "current_collection_layout_output_cache";
inline constexpr std::string_view MSG_LAYOUT_UPDATING = "current collection layout updating";
inline constexpr std::string_view MSG_ENTRY_OWNER_UNIQUE = "current collection layout entry owner not unique";
inline constexpr std::string_view MSG_ENTRY_OWNER = "current collection layout entry owner changed";
inline constexpr std::string_view MSG_FITTER = "current collection layout fitter unavailable";
inline constexpr std::string_view MSG_FITTER_UPDATING = "current collection fitter updating";
inline constexpr std::string_view MSG_ACCESSOR_OWNER = "current layout accessor model owner changed";
inline constexpr std::string_view MSG_MODEL_CHANGE = "current collection layout model change pending";
inline constexpr std::string_view MSG_RULE_AREA_OWNER = "current collection layout rule/area owner changed";
inline constexpr std::string_view MSG_CONVERTER_OWNER = "current collection coordinate converter owner changed";
inline constexpr std::string_view MSG_CONTENT_SIZE = "current collection content size updating";
inline constexpr std::string_view MSG_RULE_UNSUPPORTED = "current collection layout rule implementation unsupported";
inline constexpr std::string_view MSG_PIVOT_CLASS = "current collection pivot static class changed";
inline constexpr std::string_view MSG_PIVOT_CONSTANT = "current collection pivot constant changed";
inline constexpr std::string_view MSG_ENTRIES_IMPLEMENTATION = "current layout entries implementation changed";
inline constexpr std::string_view MSG_ENTRIES_FIELDS = "current layout entry list fields changed";
inline constexpr std::string_view MSG_ENTRIES_OFFSET = "current layout entry list offset invalid";
inline constexpr std::string_view MSG_ENTRIES_BOUNDS = "current layout entry list bounds unavailable";
inline constexpr std::string_view MSG_ENTRIES_COVER = "current layout entries do not cover current model";
inline constexpr std::string_view MSG_ENTRY_ORDER = "current layout entry/model order differs";
inline constexpr std::string_view MSG_ELEMENT_UPDATING = "current layout element position/size updating";
inline constexpr std::string_view MSG_CONTENT_ADAPTER_OWNER = "current scroll layout/content adapter owner differs";
inline constexpr std::string_view MSG_ADAPTER_IMPLEMENTATION = "current scroll axis adapter implementation differs";
inline constexpr std::string_view MSG_ADAPTER_OWNER = "current scroll axis transform owner changed";
inline constexpr std::string_view MSG_ADAPTERS_DIFFER = "current viewport/content axis adapters differ";
inline constexpr std::string_view MSG_ADAPTER_METHOD = "current scroll axis adapter method changed";

inline constexpr std::uint64_t COLLECTION_ENTRY_LIMIT = 32;
inline constexpr std::int64_t LAYOUT_ENTRY_LIMIT = 512;

class MapCardScrollSession : public recipe_scroll::CurrentRecipeScrollSession, public map_quest_accept_observer::MapListScrollView {
public:
    // Over `session`; its map card reads are `session` itself when it is a
    // map card session, else a view joined to its reader and watch list.
    explicit MapCardScrollSession(quest_ui_actions::QuestUIActionSession& session);
    ~MapCardScrollSession() override;

    // The one row of that name (and namespace, when given) of the axis
    // source's classes, when the axis source pins the session's client build
    // (MemoryValueError MSG_AXIS_VERSION otherwise); else the one row of the
    // map card source; else the recipe scroll source's shape. The first
    // lookup of a name first needs the axis source, whose refusals pass
    // through; the sources are kept unchanged for the process's life, so
    // the session keeps each answer.
    const nlohmann::json& source_shape(const std::string& name, const std::optional<std::string>& ns = std::nullopt);
    // A member of the object read by the shape source_shape gives for
    // `name`: the map card session's typed read for a shape of the axis or
    // map card source, the recipe scroll source's read otherwise.
    nlohmann::json field(std::uint64_t pointer, const std::string& name, const std::string& member) override;
    bool ancestor(std::uint64_t child, std::uint64_t parent) override;
    nlohmann::json receiver_proof(const nlohmann::json& binding, const nlohmann::json& geometry, const nlohmann::json& pointer_state,
                                  std::int64_t delta, const nlohmann::json& frame) override;

    // The game's layout output cache of an element collection of the
    // collection control: every model element's laid-out position, size and
    // centre (layout units of the list content), rendered or not, in model
    // order, with the layout rule's pivot and the content and viewport
    // transforms. Not settled (an update pending, an entry list not covering
    // the model) is MapReadPending; other owners, classes or pinned
    // constants are MemoryValueError.
    nlohmann::json current_layout(std::uint64_t collection_control, std::uint64_t element_collection) override;

    // The wheel receiver of a collection control's list: its scroll control,
    // generic slot root (alive), the wheel handler of the route the axis
    // source gives for the control's constraint and the handler's direction,
    // that route's axis compound and wheel receiver (enabled, of a positive
    // speed), the one adapter class on the viewport and content transforms
    // (its pinned code unchanged), the list's active GameObject and its one
    // registration (spot, router, dispatcher) in the scroll spot table:
    // {element, control, root_object, handler, target, viewport_rect,
    // registered_targets, table, registration, scroll_constraint,
    // scroll_direction, compound, content_rect, adapter_type,
    // adapter_position_sign}, as receiver_proof takes it. MapReadPending
    // for a list not taking the wheel now; MemoryValueError for other
    // owners, layouts or code.
    nlohmann::json collection_binding(std::uint64_t collection_control) override;

    // The screen sign of the layout's content y (collection_scroll_axis::
    // layout_screen_sign of its content transform's world corners), with
    // the native UI reader the shared state keeps.
    int layout_screen_axis(const nlohmann::json& layout);
    // The wheel axis record of the layout's list for a collection binding
    // (its scroll constraint and direction, compound, handler, control,
    // adapter and content rectangle): the content's own axes checked, then
    // the parents' sign along the route's axis.
    nlohmann::json layout_scroll_axis(const nlohmann::json& layout, const nlohmann::json& binding) override;

    // The map card session over the same state.
    map_quest_accept_observer::MapQuestCardSession& card_session() { return *card_; }

private:
    std::unique_ptr<map_quest_accept_observer::MapQuestCardSession> joined_;  // when the session is not a map card session
    map_quest_accept_observer::MapQuestCardSession* card_ = nullptr;
    // source_shape's answers, by name and then namespace (none when not given).
    std::map<std::string, std::vector<std::pair<std::optional<std::string>, const nlohmann::json*>>, std::less<>> shapes_;
};

// The open typed session seen as a map card scroll session.
std::unique_ptr<MapCardScrollSession> map_scroll_session(quest_ui_actions::QuestUIActionSession& session);
// The same as the scroll views a map card session's list reads take.
map_quest_accept_observer::MapListScrollViews list_scroll_views();

}  // namespace torvek2::map_scroll
