#pragma once
// The process's active rules: one immutable RuleSnapshot in force per thread,
// and the accessors `value`, `number`, `route`, `geometry`, `fixed_target`
// and `observation_region` over it. The rules manager of the store (files,
// layering, polling, adoption) publishes the active snapshot through
// `set_active_source`. Layout, coordinates and observers never read it here:
// they take the snapshot a job holds (core/rule_snapshot.hpp), so only the
// areas that own a job or a rules manager include this header.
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

#include "mini_torvek/core/rule_snapshot.hpp"


namespace mini_torvek {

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
// The rows of ocr.region_overrides of the current snapshot as a crop reads them.
inline RuleValue region_overrides() { return region_overrides(snapshot()); }

}  // namespace execution_rules
}  // namespace mini_torvek
