#include "mini_torvek/core/rule_values.hpp"

#include <atomic>

#include "mini_torvek/core/rule_snapshot_parts.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

[[noreturn]] void fail(std::string_view message, std::string_view detail) {
    throw ExecutionRuleError(std::string(message) + std::string(detail));
}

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

// ---- snapshot ----

RuleSnapshot::RuleSnapshot(Parts parts) : parts_(std::make_unique<const Parts>(std::move(parts))) {}
RuleSnapshot::~RuleSnapshot() = default;
const std::string& RuleSnapshot::revision() const { return parts_->revision; }
const std::string& RuleSnapshot::digest() const { return parts_->digest; }
const json& RuleSnapshot::values() const { return parts_->values; }
const json& RuleSnapshot::routes() const { return parts_->routes; }
const json& RuleSnapshot::coordinates() const { return parts_->coordinates; }
const json& RuleSnapshot::fixed_targets() const { return parts_->fixed_targets; }

const json* RuleSnapshot::find_value(std::string_view key) const {
    const auto& object = parts_->values.get_ref<const json::object_t&>();
    const auto it = object.find(key);  // heterogeneous lookup: no key copy
    return it == object.end() ? nullptr : &it->second;
}

const json* RuleSnapshot::find_route(std::string_view key) const {
    const auto& object = parts_->routes.get_ref<const json::object_t&>();
    const auto it = object.find(key);  // heterogeneous lookup: no key copy
    return it == object.end() ? nullptr : &it->second;
}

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

json value(std::string_view key) { return value(key, json(nullptr)); }

json value(std::string_view key, const json& fallback) {
    const json* stored = current().find_value(key);
    return stored ? *stored : fallback;
}

double number(std::string_view key, double fallback) {
    return checked_number(key, current().find_value(key), fallback);
}

double number(std::string_view key, const json& fallback) {
    const json* stored = current().find_value(key);
    return checked_number(key, stored ? *stored : fallback);
}

json route(std::string_view key, const json& fallback) {
    const json* stored = current().find_route(key);
    return stored ? *stored : fallback;
}

RuleValue geometry(std::string_view key, const json* frame_metadata, const RuleCoordinateRuntime* runtime) {
    const std::string full = "coordinates." + std::string(key);
    if (runtime) return std::make_shared<const json>(runtime->prepared_geometry(key));
    if (frame_metadata && frame_metadata->is_object()) {
        const auto published = frame_metadata->find("prepared_geometry");
        if (published != frame_metadata->end() && published->is_object()) {
            const auto it = published->find(full);
            if (it == published->end()) fail(MSG_NO_GEOMETRY, full);
            return std::make_shared<const json>(*it);
        }
    }
    RuleSnapshotPtr held = snapshot();
    const json* stored = held->find_value(full);
    if (!stored) fail(MSG_NO_GEOMETRY, full);
    return RuleValue(std::move(held), stored);
}

json fixed_target(const json& target, const ClientPixels& size) {
    return first_correction(current().fixed_targets(), target, size);
}

RuleValue region_overrides(const RuleSnapshotPtr& snapshot) {
    static const json none;
    const json* rows = snapshot ? snapshot->find_value("ocr.region_overrides") : nullptr;
    if (!rows) return RuleValue(std::shared_ptr<const json>(), &none);
    return RuleValue(snapshot, rows);
}

json observation_region(const json& region, const ClientPixels& size) {
    const json* rows = current().find_value("ocr.region_overrides");
    if (!rows || !rows->is_array()) return region;
    return first_correction(*rows, region, size);
}

}  // namespace execution_rules
}  // namespace mini_torvek
