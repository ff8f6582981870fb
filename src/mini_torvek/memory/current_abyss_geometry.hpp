#pragma once
// The game's Abyss dungeon screens and side navigation menu read from their
// live UI objects, with every click rectangle taken from a control whose
// model callback is bound to a natively measured raycast target.
//
// CurrentAbyssSession reads the Abyss dungeon select and entry panels: for
// each open panel its MMML layout with bound callbacks and its view-model
// capture. CurrentMenuSession reads the side navigation menu the same way.
// calculate_current_abyss and calculate_current_menu turn such a read into
// scene rows (the row form of the screen calculators); they are pure.
// prepare_current_menu publishes the menu rows as the route runtime's
// current scene "main_menu".
//
// A role whose rectangle leaves the safe area, or whose callback has no
// measured button, is absent from the rows; MapReadPending means observe
// again.
//
// Threads: a session belongs to the thread that opened it; each collect call
// owns its session for its duration.

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/ui_layout.hpp"
#include "mini_torvek/memory/craft_read.hpp"

namespace mini_torvek {

class RouteWindow;
class UiRouteRuntime;
struct UiRouteSnapshot;

class CurrentAbyssSession : public CurrentCraftSession {
public:
    using CurrentCraftSession::CurrentCraftSession;
    ~CurrentAbyssSession() override;

    static const std::vector<std::string> PANEL_NAMES;
    const std::vector<std::string>& panel_names() const override { return PANEL_NAMES; }
    // The base declarations followed by this session's own (appended, not
    // merged: a type declared twice is ambiguous).
    const nlohmann::json& declarations() const override;

    // The read of the open panels: stable, panels (class name to
    // ui_pointer, ui_type, layout, model), the MMML source proof and
    // observed_at.
    nlohmann::json current_abyss();
    // The handle's view-model capture {root_element_id, rows} over the
    // section's model attribute names.
    nlohmann::json abyss_model(std::uint64_t handle);

protected:
    // What differs between the Abyss and menu reads.
    struct Section {
        const char* name;                 // the current UI source section
        const char* shape_changed;        // an XElem of another shape
        const char* model_unavailable;    // no model forest
        const char* model_bound;          // more elements than the walk reads
        const char* crosses_forests;      // a model reference into another forest
    };
    virtual const Section& section() const;

    mutable std::unique_ptr<nlohmann::json> appended_;
};

class CurrentMenuSession : public CurrentAbyssSession {
public:
    using CurrentAbyssSession::CurrentAbyssSession;

    static const std::vector<std::string> PANEL_NAMES;
    const std::vector<std::string>& panel_names() const override { return PANEL_NAMES; }
    const nlohmann::json& declarations() const override;

protected:
    const Section& section() const override;

    mutable std::unique_ptr<nlohmann::json> menu_appended_;
};

// The most model elements one Abyss or menu read visits.
inline constexpr std::size_t CURRENT_ABYSS_MODEL_BOUND = 4096;

using AbyssSessionFactory = std::function<std::unique_ptr<CurrentAbyssSession>(std::uint32_t pid, std::stop_token stop)>;

// The Abyss (or, with a menu session, menu) read of the window's process with
// native rows for the snapshot's client size, on a session of its own that is
// closed on every path.
nlohmann::json collect_current_abyss(RouteWindow& window, const UiRouteSnapshot& snapshot, std::stop_token stop = {},
                                     const AbyssSessionFactory& session_factory = {});
// The same with a CurrentMenuSession unless the factory makes another.
nlohmann::json collect_current_menu(RouteWindow& window, const UiRouteSnapshot& snapshot, std::stop_token stop = {},
                                    const AbyssSessionFactory& session_factory = {});

// The Abyss scene of a read: scene ("abyss.list" or "abyss.entry"), rows,
// state, selected_roles, scroll and observed_at; only empty rows when
// neither panel is open.
nlohmann::json calculate_current_abyss(const CanvasContext& context, const nlohmann::json& current);
// Role to scene row of the side menu's Abyss and Nightmare Drill entries
// (empty without the menu panel).
nlohmann::json calculate_current_menu(const CanvasContext& context, const nlohmann::json& current);

// Measures the window, reads and calculates the menu rows and publishes them
// as the current scene "main_menu"; the rows.
nlohmann::json prepare_current_menu(UiRouteRuntime& runtime, RouteWindow& window, std::stop_token stop = {},
                                    const AbyssSessionFactory& session_factory = {});

}  // namespace mini_torvek
