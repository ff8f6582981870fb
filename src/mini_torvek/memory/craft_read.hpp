#pragma once
// One guarded read of the game's crafting screens. CurrentCraftSession
// finds the active UI instances named in its panel list through the game's
// UI instance service, and for each open crafting panel (hub, facility
// recipe list, recipe detail) reads its MMML layout with bound callbacks and
// its view-model capture; the detail panel adds the selected recipe id and
// the product count bounds. The read carries proofs that the client's
// recipe tables and MMML layout asset are the reviewed revision, and every
// value it carries is checked again at its end ("craft_ui_changed_during_read").
// The Abyss, menu and Goddess suppliers and the route-boundary readers
// extend this session with their own panel lists.
//
// Threads: a session belongs to the thread that opened it.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/craft_scene.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"

namespace mini_torvek {

// How a view model forest is walked: the attribute names read, the most
// elements visited and the reasons of the two refusals.
struct ModelWalk {
    std::vector<std::string> names;
    std::optional<std::size_t> bound;  // elements visited at most
    const char* bound_message = "";
    const char* cross_forest_message = "";
    bool depth_first = false;  // take the last queued element first
};
// The view model capture {root_element_id, rows} of a forest from its root,
// breadth-first unless told otherwise, on any typed UI session: each
// element once, its `names` attributes with element references reduced to
// their ids (a reference into another forest is a MemoryValueError) and its
// children; MapReadPending `bound_message` before an element past the bound.
nlohmann::json walk_model(TypedUiReads& session, std::uint64_t forest, std::int32_t root, const ModelWalk& walk);

// The attribute names the crafting model reads.
const std::vector<std::string>& crafting_model_attributes();

class CurrentCraftSession : public CurrentUIReadSession {
public:
    using CurrentUIReadSession::CurrentUIReadSession;

    static const std::vector<std::string> PANEL_NAMES;
    // The panel classes this session looks for (subclasses name theirs).
    virtual const std::vector<std::string>& panel_names() const { return PANEL_NAMES; }

    // Panel class name to instance pointer, for the active instances.
    std::map<std::string, std::uint64_t> active_crafting_panels();
    // The recipe sheet id selected on a CraftingPanelPopupUIInstance.
    std::uint32_t selected_craft_id(std::uint64_t pointer);
    // The handle's view-model capture {root_element_id, rows}.
    nlohmann::json crafting_model(std::uint64_t handle);
    // The crafting read.
    nlohmann::json current_crafting();
    // The frame a read of the current screen is measured in: frame_id and
    // captured_at (now, on the session's clock), the window signature, the
    // viewport and the physical client rectangle of the client `size`.
    nlohmann::json read_frame(const std::string& window_signature, const std::array<std::int64_t, 2>& size);

protected:
    struct InstanceTexts {
        const char* singleton_pending;  // the presentation singleton is not there yet
        const char* handle_changed;     // a handle's status or instance member has another type
    };
    // ((class name, namespace), instance) of the active UI instances of the
    // wanted classes, in handle table order.
    std::vector<std::pair<std::pair<std::string, std::string>, std::uint64_t>> active_instances(
        const std::set<std::pair<std::string, std::string>>& wanted, const InstanceTexts& texts);
    // `base` with `rows` appended to its types (a type declared in both is
    // then ambiguous, not replaced).
    static nlohmann::json appended_declarations(const nlohmann::json& base, const nlohmann::json& rows);
    // The declaration row named `name` (the last one when declared twice), or null.
    const nlohmann::json* declaration_row(const std::string& name) const;
    // The craft section of the current UI source.
    const nlohmann::json& craft() const;
    // The game executable's folder.
    std::filesystem::path client_folder();

    using ModelWalk = mini_torvek::ModelWalk;
    // Capture of the model from the root element, breadth-first unless told otherwise.
    nlohmann::json walk_model(std::uint64_t forest, std::int32_t root, const ModelWalk& walk);

private:
    // declaration_row's answers for the declarations document they were
    // found in (a read asks for the same few rows thousands of times).
    mutable const nlohmann::json* rows_of_ = nullptr;
    mutable std::map<std::string, const nlohmann::json*, std::less<>> rows_;
};

}  // namespace mini_torvek
