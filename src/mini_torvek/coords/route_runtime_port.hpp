#pragma once
// What the game window needs of the prepared-coordinate runtime: whether a
// pool is required and ready, the check that the pool still belongs to the
// measured window, its invalidation, and the geometry a frame carries. The
// route runtime implements it; until one is given, the window uses a runtime
// that requires a prepared pool and never has one.
//
// Threads: used by the one thread that owns the window (see the runtime).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/coords/calculated_target.hpp"
#include "mini_torvek/coords/coordinate_store.hpp"
#include "mini_torvek/core/rule_snapshot.hpp"

namespace mini_torvek {

// The facts of a measured window a prepared pool is bound to.
struct PreparedWindowIdentity {
    std::uintptr_t hwnd = 0;
    std::uint32_t pid = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string ui_signature;  // the UI settings' signature
};

// The game's saved interface style and scale as its preference reader saw
// them (window/game_ui_settings reads the files).
struct GameUiSettings {
    std::string style;   // "auto", "pc" or "mobile"; empty when unavailable
    int percent = 0;     // 70, 80, 90 or 100 (always 100 for mobile); 0 when unavailable
    std::string reason;  // empty exactly when available
    std::string signature;  // SHA-256 of "game-ui-settings-v1:" + style + ":" + percent
    std::vector<std::string> source_paths;  // base file first; empty without a folder
    double observed_at = 0;                 // monotonic seconds

    bool available() const { return reason.empty(); }
};
using GameUiSettingsPtr = std::shared_ptr<const GameUiSettings>;

// Anything that reads the settings; `force` demands a fresh read instead of
// a cached observation. Never throws.
class UiSettingsSource {
public:
    virtual ~UiSettingsSource() = default;
    virtual GameUiSettingsPtr read(bool force = false) = 0;
};

// What one measurement of the game window gives the route runtime.
struct RouteWindowFacts {
    std::int64_t hwnd = 0;
    std::int64_t pid = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t left = 0;  // desktop position of the client's top-left corner
    std::int64_t top = 0;
    std::optional<std::int64_t> layout_generation;
};

// The game window as the route runtime measures it: the game window, its
// read-only variant or a test's scripted window.
class RouteWindow {
public:
    virtual ~RouteWindow() = default;
    // Measures the window again; GameClientClosed when it is gone.
    virtual void refresh_window() = 0;
    // The facts of the last measurement.
    virtual RouteWindowFacts window_facts() const = 0;
    // The settings last read for this window (null when none), and where the
    // window reads them (null when it has no reader).
    virtual GameUiSettingsPtr window_ui_settings() const { return nullptr; }
    virtual void set_window_ui_settings(GameUiSettingsPtr) {}
    virtual UiSettingsSource* window_ui_settings_reader() { return nullptr; }
};

inline constexpr std::string_view MSG_PREPARE_FIRST = "화면비 확인을 눌러 전체 경로 좌표를 준비해 주세요.";

class RouteRuntimePort : public RuleCoordinateRuntime {
public:
    virtual bool require_prepared() const = 0;
    virtual bool prepared_ready() const = 0;
    // CoordinatePreparationRequired when no pool is ready or the window is
    // not the one the pool was prepared for (invalidating it first).
    virtual void validate_prepared_window(const PreparedWindowIdentity& window) = 0;
    // Drops the ready state, keeping `reason` for the next refusal.
    virtual void invalidate_preparation(std::string_view reason) = 0;
    // The refusal with the current reason.
    virtual CoordinatePreparationRequired preparation_required() const = 0;
    virtual CoordinateStore& coordinates() = 0;
    // The rules' geometry values published with the pool (an object).
    virtual nlohmann::json prepared_geometry_values() = 0;
    // {menu, map, shortcuts} → normalised regions of the HUD blocks, or null.
    virtual nlohmann::json prepared_hud_regions() = 0;
    // The target a reference names, checked again against the window right
    // before an input (CoordinatePreparationRequired, InputInterrupted).
    virtual std::shared_ptr<const CalculatedTarget> resolve_input(const CoordinateRef& reference, RouteWindow& window) = 0;
    // The client-normalised hit areas of the long-connection popup's quit
    // control (role `quit` of the prepared scene `input.constraints`).
    virtual std::vector<NormalizedRegion> quit_regions() = 0;
};

// A runtime that requires a prepared pool and has none: every check refuses
// with the reason of the last invalidation.
std::shared_ptr<RouteRuntimePort> unprepared_route_runtime();

}  // namespace mini_torvek
