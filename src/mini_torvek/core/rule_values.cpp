#include "mini_torvek/core/rule_values.hpp"

#include <atomic>

#include "mini_torvek/core/rule_snapshot_parts.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

std::atomic<execution_rules::ActiveSource> g_source{nullptr};
std::atomic<std::uint64_t> g_generation{1};

const RuleSnapshotPtr& builtin() {
    static const RuleSnapshotPtr empty = [] {
        RuleSnapshot::Parts parts;
        parts.revision = "builtin";
        return std::make_shared<const RuleSnapshot>(std::move(parts));
    }();
    return empty;
}

// Per-thread: the use_snapshot override, and a copy of the active pointer
// kept until the publish generation moves, so the hot path touches no shared
// counter and no lock.
thread_local RuleSnapshotPtr t_override;
thread_local std::uint64_t t_cached_generation = 0;
thread_local RuleSnapshotPtr t_cached;

const RuleSnapshot& current() {
    if (t_override) return *t_override;
    const std::uint64_t generation = g_generation.load(std::memory_order_acquire);
    if (generation != t_cached_generation || !t_cached) {
        const execution_rules::ActiveSource source = g_source.load(std::memory_order_acquire);
        RuleSnapshotPtr active = source ? source() : nullptr;
        t_cached = active ? std::move(active) : builtin();
        t_cached_generation = generation;
    }
    return *t_cached;
}

}  // namespace

namespace execution_rules {

// ---- the active snapshot ----

void set_active_source(ActiveSource source) {
    g_source.store(source, std::memory_order_release);
    note_published();
}

void note_published() { g_generation.fetch_add(1, std::memory_order_acq_rel); }

std::uint64_t publish_generation() { return g_generation.load(std::memory_order_acquire); }

RuleSnapshotPtr snapshot() {
    if (t_override) return t_override;
    current();
    return t_cached;
}

SnapshotScope::SnapshotScope(RuleSnapshotPtr snapshot) : previous_(std::move(t_override)) {
    t_override = std::move(snapshot);
}

SnapshotScope::~SnapshotScope() { t_override = std::move(previous_); }

// ---- accessors ----

json value(std::string_view key) { return value(current(), key, json(nullptr)); }
json value(std::string_view key, const json& fallback) { return value(current(), key, fallback); }
double number(std::string_view key, double fallback) { return number(current(), key, fallback); }
double number(std::string_view key, const json& fallback) { return number(current(), key, fallback); }
json route(std::string_view key, const json& fallback) { return route(current(), key, fallback); }

RuleValue geometry(std::string_view key, const json* frame_metadata, const RuleCoordinateRuntime* runtime) {
    return geometry(current(), key, frame_metadata, runtime);
}

json fixed_target(const json& target, const ClientPixels& size) { return fixed_target(current(), target, size); }

json observation_region(const json& region, const ClientPixels& size) {
    return observation_region(current(), region, size);
}

}  // namespace execution_rules
}  // namespace mini_torvek
