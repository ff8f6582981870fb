#include "mini_torvek/core/rule_snapshot.hpp"

#include "mini_torvek/core/rule_snapshot_parts.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

[[noreturn]] void refuse_geometry(std::string_view full) {
    throw ExecutionRuleError(std::string(MSG_NO_GEOMETRY) + std::string(full));
}

}  // namespace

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

json value(const RuleSnapshot& rules, std::string_view key, const json& fallback) {
    const json* stored = rules.find_value(key);
    return stored ? *stored : fallback;
}

double number(const RuleSnapshot& rules, std::string_view key, double fallback) {
    return checked_number(key, rules.find_value(key), fallback);
}

double number(const RuleSnapshot& rules, std::string_view key, const json& fallback) {
    const json* stored = rules.find_value(key);
    return checked_number(key, stored ? *stored : fallback);
}

json route(const RuleSnapshot& rules, std::string_view key, const json& fallback) {
    const json* stored = rules.find_route(key);
    return stored ? *stored : fallback;
}

RuleValue geometry(const RuleSnapshot& rules, std::string_view key, const json* frame_metadata,
                   const RuleCoordinateRuntime* runtime) {
    const std::string full = "coordinates." + std::string(key);
    if (runtime) return std::make_shared<const json>(runtime->prepared_geometry(key));
    if (frame_metadata && frame_metadata->is_object()) {
        const auto published = frame_metadata->find("prepared_geometry");
        if (published != frame_metadata->end() && published->is_object()) {
            const auto it = published->find(full);
            if (it == published->end()) refuse_geometry(full);
            return std::make_shared<const json>(*it);
        }
    }
    const json* stored = rules.find_value(full);
    if (!stored) refuse_geometry(full);
    // A snapshot on the stack (a test's, a filtered copy) has no owner to share.
    if (std::shared_ptr<const RuleSnapshot> owner = rules.weak_from_this().lock()) {
        return RuleValue(std::move(owner), stored);
    }
    return std::make_shared<const json>(*stored);
}

json fixed_target(const RuleSnapshot& rules, const json& target, const ClientPixels& size) {
    return first_correction(rules.fixed_targets(), target, size);
}

json observation_region(const RuleSnapshot& rules, const json& region, const ClientPixels& size) {
    const json* rows = rules.find_value("ocr.region_overrides");
    if (!rows || !rows->is_array()) return region;
    return first_correction(*rows, region, size);
}

RuleValue region_overrides(const RuleSnapshotPtr& snapshot) {
    static const json none;
    const json* rows = snapshot ? snapshot->find_value("ocr.region_overrides") : nullptr;
    if (!rows) return RuleValue(std::shared_ptr<const json>(), &none);
    return RuleValue(snapshot, rows);
}

RuleValue region_overrides(const RuleSnapshot& rules) {
    static const json none;
    const json* rows = rules.find_value("ocr.region_overrides");
    if (!rows) return RuleValue(std::shared_ptr<const json>(), &none);
    return RuleValue(rules.weak_from_this().lock(), rows);
}

}  // namespace execution_rules
}  // namespace mini_torvek
