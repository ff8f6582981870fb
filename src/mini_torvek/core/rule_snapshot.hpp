#pragma once
// One merged execution rule set as a value (RuleSnapshot), the lookups over a
// given snapshot, and what the rules call on their neighbours. Coordinates
// and observers take the snapshot their job holds and read it through these
// lookups; the process's active snapshot lives in core/rule_values.hpp, for
// the areas that own a job or the rules manager.
//
// Threads: a snapshot is immutable; every lookup is safe from any thread.

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/core/rule_lookup.hpp"

namespace mini_torvek {

// One merged rule set. Immutable; shared by reference between threads.
class RuleSnapshot : public std::enable_shared_from_this<RuleSnapshot> {
public:
    struct Parts;  // core/rule_snapshot_parts.hpp, for the code that builds snapshots
    explicit RuleSnapshot(Parts parts);
    ~RuleSnapshot();
    RuleSnapshot(const RuleSnapshot&) = delete;
    RuleSnapshot& operator=(const RuleSnapshot&) = delete;

    const std::string& revision() const;
    const std::string& digest() const;  // 64 lower-case hex digits
    const nlohmann::json& values() const;         // object
    const nlohmann::json& routes() const;         // object of step arrays
    const nlohmann::json& coordinates() const;    // array of patch rows
    const nlohmann::json& fixed_targets() const;  // array of remap rows
    // The stored value, or null when the key is absent.
    const nlohmann::json* find_value(std::string_view key) const;
    const nlohmann::json* find_route(std::string_view key) const;

private:
    std::unique_ptr<const Parts> parts_;
};

using RuleSnapshotPtr = std::shared_ptr<const RuleSnapshot>;
// A read-only rule value that keeps its snapshot alive.
using RuleValue = std::shared_ptr<const nlohmann::json>;

// ---- what the rules call on their neighbours ----

// The prepared-coordinate runtime, as far as the rules use it.
class RuleGameWindow;
class RuleCoordinateRuntime {
public:
    virtual ~RuleCoordinateRuntime() = default;
    // The geometry value published with the prepared pool under
    // "coordinates." + name; the runtime's own failure passes through.
    virtual nlohmann::json prepared_geometry(std::string_view name) const = 0;
    // Builds and commits a whole new prepared pool for the candidate; true
    // when the pool was replaced. Refuses with ExecutionRuleError or MiniError.
    virtual bool apply_external_rules(RuleGameWindow& window, const RuleSnapshotPtr& candidate, bool force) = 0;
    // True when apply_external_rules(window, candidate, false) would find
    // nothing to do at this moment (so a caller may leave it out); asked on
    // the thread that applies. Unsure is false.
    virtual bool at_rest(RuleGameWindow& window, const RuleSnapshot& candidate) const {
        (void)window;
        (void)candidate;
        return false;
    }
};

// The game window of a job, as far as the rules use it.
class RouteWindow;  // coords/route_runtime_port.hpp
class RuleGameWindow {
public:
    virtual ~RuleGameWindow() = default;
    virtual RuleCoordinateRuntime* coordinate_runtime() = 0;
    // The window's measuring side, for the runtime that prepares against it
    // (null when the window cannot be measured).
    virtual RouteWindow* route_window() { return nullptr; }
};

namespace execution_rules {

// ---- lookups over a given snapshot ----

// An independent copy of the value, or the fallback when absent.
nlohmann::json value(const RuleSnapshot& rules, std::string_view key, const nlohmann::json& fallback);
// A finite number (never a boolean); the fallback passes the same check.
double number(const RuleSnapshot& rules, std::string_view key, double fallback);
double number(const RuleSnapshot& rules, std::string_view key, const nlohmann::json& fallback);
double number(const RuleSnapshot& rules, std::string_view key, bool fallback) = delete;
// A copy of the stored step list, or the fallback when absent.
nlohmann::json route(const RuleSnapshot& rules, std::string_view key, const nlohmann::json& fallback);
// The named geometry "coordinates." + key; never computed, no fallback. With a
// runtime, the runtime's prepared value; else with a frame's metadata holding
// `prepared_geometry`, that mapping; else `rules` (kept alive with the value
// when the snapshot is shared, else copied).
RuleValue geometry(const RuleSnapshot& rules, std::string_view key, const nlohmann::json* frame_metadata = nullptr,
                   const RuleCoordinateRuntime* runtime = nullptr);
// The `to` of the first matching fixed-target row, or the target unchanged.
nlohmann::json fixed_target(const RuleSnapshot& rules, const nlohmann::json& target, const ClientPixels& size);
// The same lookup over the rows of ocr.region_overrides.
nlohmann::json observation_region(const RuleSnapshot& rules, const nlohmann::json& region, const ClientPixels& size);
// The rows of ocr.region_overrides as a crop reads them (null when absent or
// no snapshot); kept alive with a shared snapshot.
RuleValue region_overrides(const RuleSnapshotPtr& snapshot);
RuleValue region_overrides(const RuleSnapshot& rules);

}  // namespace execution_rules
}  // namespace mini_torvek
