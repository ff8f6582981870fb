#pragma once
// The execution rules as every area reads them: one immutable RuleSnapshot
// in force per thread, and the accessors `value`, `number`, `route`,
// `geometry`, `fixed_target` and `observation_region` over it. The rules
// manager of the store (files, layering, polling, adoption) publishes the
// active snapshot through `set_active_source`; the layout's calculators, the
// projections and the observers read it here, so neither the store nor the
// layout includes the other.
//
// Threads: the accessors are safe from any thread and take no lock on the
// hot path; each thread keeps its own copy of the active pointer and reads
// it again only when the publish generation moves. `use_snapshot` scopes are
// per thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/core/rule_lookup.hpp"


namespace mini_torvek {

// One merged rule set. Immutable; shared by reference between threads.
class RuleSnapshot {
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

// Module-level operations, named like the module so that short names such as
// `number` stay unambiguous at the call site.
namespace execution_rules {

// ---- the active snapshot ----

// Where the active snapshot comes from: set by the store when a manager is
// configured (execution_rules::configure or install_manager), never by
// linking alone. Without a source, or when it answers null, the rules are the
// empty built-in set (revision "builtin").
using ActiveSource = RuleSnapshotPtr (*)();
void set_active_source(ActiveSource source);
// Called after the source's answer changed (a new snapshot was adopted or a
// manager replaced): every thread reads the source again on its next access.
void note_published();
// Changes each time note_published is called.
std::uint64_t publish_generation();

// The snapshot of the current use_snapshot scope, else the active one.
RuleSnapshotPtr snapshot();

// Every accessor on this thread reads `snapshot` while the scope lasts.
class SnapshotScope {
public:
    explicit SnapshotScope(RuleSnapshotPtr snapshot);
    ~SnapshotScope();
    SnapshotScope(const SnapshotScope&) = delete;
    SnapshotScope& operator=(const SnapshotScope&) = delete;

private:
    RuleSnapshotPtr previous_;
};
[[nodiscard]] inline SnapshotScope use_snapshot(RuleSnapshotPtr snapshot) { return SnapshotScope(std::move(snapshot)); }

// ---- accessors ----

// An independent copy of the value, or the fallback when absent.
nlohmann::json value(std::string_view key);
nlohmann::json value(std::string_view key, const nlohmann::json& fallback);
// A finite number (never a boolean); the fallback passes the same check.
double number(std::string_view key, double fallback = 0);
double number(std::string_view key, const nlohmann::json& fallback);
double number(std::string_view key, bool fallback) = delete;
// A copy of the stored step list, or the fallback when absent.
nlohmann::json route(std::string_view key, const nlohmann::json& fallback);
// The named geometry "coordinates." + key; never computed, no fallback. With a
// runtime, the runtime's prepared value; else with a frame's metadata holding
// `prepared_geometry`, that mapping; else the current snapshot.
RuleValue geometry(std::string_view key, const nlohmann::json* frame_metadata = nullptr,
                   const RuleCoordinateRuntime* runtime = nullptr);
// The `to` of the first matching fixed-target row, or the target unchanged.
nlohmann::json fixed_target(const nlohmann::json& target, const ClientPixels& size);
// The same lookup over the rows of ocr.region_overrides.
nlohmann::json observation_region(const nlohmann::json& region, const ClientPixels& size);
// The rows of ocr.region_overrides of `snapshot` as a crop reads them (null
// when absent); kept alive with the snapshot.
RuleValue region_overrides(const RuleSnapshotPtr& snapshot);
inline RuleValue region_overrides() { return region_overrides(snapshot()); }

}  // namespace execution_rules
}  // namespace mini_torvek
