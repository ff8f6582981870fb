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
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/coords/coordinate_store.hpp"
#include "mini_torvek/core/rule_values.hpp"

namespace mini_torvek {

// The facts of a measured window a prepared pool is bound to.
struct PreparedWindowIdentity {
    std::uintptr_t hwnd = 0;
    std::uint32_t pid = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::string ui_signature;  // the UI settings' signature
};

inline constexpr const char* MSG_PREPARE_FIRST = "화면비 확인을 눌러 전체 경로 좌표를 준비해 주세요.";

class RouteRuntimePort : public RuleCoordinateRuntime {
public:
    virtual bool require_prepared() const = 0;
    virtual bool prepared_ready() const = 0;
    // CoordinatePreparationRequired when no pool is ready or the window is
    // not the one the pool was prepared for (invalidating it first).
    virtual void validate_prepared_window(const PreparedWindowIdentity& window) = 0;
    // Drops the ready state, keeping `reason` for the next refusal.
    virtual void invalidate_preparation(const std::string& reason) = 0;
    // The refusal with the current reason.
    virtual CoordinatePreparationRequired preparation_required() const = 0;
    virtual CoordinateStore& coordinates() = 0;
    // The rules' geometry values published with the pool (an object).
    virtual nlohmann::json prepared_geometry_values() = 0;
    // {menu, map, shortcuts} → normalised regions of the HUD blocks, or null.
    virtual nlohmann::json prepared_hud_regions() = 0;
};

// A runtime that requires a prepared pool and has none: every check refuses
// with the reason of the last invalidation.
std::shared_ptr<RouteRuntimePort> unprepared_route_runtime();

}  // namespace mini_torvek
