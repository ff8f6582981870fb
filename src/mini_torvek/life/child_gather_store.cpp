#include "mini_torvek/life/child_gather_store.hpp"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek::life {

using nlohmann::json;

namespace {

bool counted(const json& value) {
    return (value.is_number_integer() || value.is_number_unsigned()) && value.get<std::int64_t>() >= 0;
}

json member_of(const StoreHold& hold, std::string_view key) {
    const auto& doc = hold.document();
    const std::string name(key);
    return doc.contains(name) ? json(doc[name]) : json(nullptr);
}

}  // namespace

json gather_operation(Store& parent, const std::string& operation_id) {
    const StoreHold hold(parent);
    const json operations = member_of(hold, ChildGatherStore::OPERATIONS);
    if (!operations.is_object() || !operations.contains(operation_id)) return nullptr;
    return operations[operation_id];
}

ChildGatherStore::ChildGatherStore(Store& parent, const json& operation_id, const json& node_id, const json& item,
                                   const json& quantity)
    : parent_(parent) {
    if (!operation_id.is_string() || operation_id.get<std::string>().empty() || !node_id.is_string() || !item.is_string() ||
        !counted(quantity) || quantity.get<std::int64_t>() < 1) {
        throw MiniError(MSG_SUPPLY_IDENTITY);
    }
    operation_id_ = operation_id.get<std::string>();
    std::lock_guard lock(parent_.lock());
    const StoreHold hold(parent_);
    // The owner: an older mode's checkpoint when one is stored, else the
    // processing run of now.
    json identity{{"operation_id", operation_id_}, {"node_id", node_id}, {"item", item}, {"quantity", quantity}};
    const json checkpoint = member_of(hold, "multi_processing_checkpoint");
    const json run = member_of(hold, "run");
    if (checkpoint.is_object() && checkpoint.contains("signature") && !checkpoint["signature"].is_null()) {
        identity["parent_signature"] = checkpoint["signature"];
        if (checkpoint.contains("run_id")) identity["parent_id"] = checkpoint["run_id"];
    } else {
        identity["parent_signature"] = run.is_object() ? run.value("signature", json(nullptr)) : json(nullptr);
    }
    const json existing = gather_operation(parent_, operation_id_);
    if (existing.is_object()) {
        for (const auto& [key, value] : identity.items()) {
            if (existing.value(key, json()) != value) throw MiniError(MSG_SUPPLY_OWNER);
        }
        if (identity.contains("parent_id") != existing.contains("parent_id")) throw MiniError(MSG_SUPPLY_OWNER);
        return;
    }
    json record = identity;
    record["confirmed"] = 0;
    record["state"] = "prepared";
    record["child"] = json::object();
    commit(record);
}

void ChildGatherStore::commit(const json& record) {
    std::lock_guard lock(parent_.lock());
    {
        const StoreHold hold(parent_);
        const json operations = member_of(hold, OPERATIONS);
        if (operations.is_object() && operations.contains(operation_id_) && operations[operation_id_] == record &&
            member_of(hold, KEY) == record.value("child", json::object())) {
            return;
        }
    }
    parent_.update([&](StateDocument& doc) {
        const std::string operations(OPERATIONS);
        if (!doc.contains(operations) || !doc[operations].is_object()) doc[operations] = StateDocument::object();
        doc[operations][operation_id_] = record;
        doc[std::string(KEY)] = record.value("child", json::object());
    });
}

json ChildGatherStore::operation() { return gather_operation(parent_, operation_id_); }

json ChildGatherStore::run() {
    const json record = operation();
    const json child = record.is_object() ? record.value("child", json::object()) : json::object();
    return child.is_object() ? child : json::object();
}

json ChildGatherStore::value() {
    json state = parent_.snapshot();
    state["run"] = run();
    return state;
}

json ChildGatherStore::begin_run(const std::string& kind, const std::string& signature, const json& defaults) {
    std::lock_guard lock(parent_.lock());
    json record = operation();
    const json child = record.value("child", json::object());
    if (child.is_object() && !child.empty()) {
        if (child.value("kind", json()) != kind || child.value("signature", json()) != signature) {
            throw MiniError(MSG_SUPPLY_CHILD_GOAL);
        }
        return child;
    }
    json fresh = defaults.is_object() ? defaults : json::object();
    fresh["kind"] = kind;
    fresh["signature"] = signature;
    const json run = parent_.snapshot().value("run", json::object());
    fresh["parent_signature"] = run.is_object() ? run.value("signature", json(nullptr)) : json(nullptr);
    fresh["operation_id"] = operation_id_;
    record["child"] = fresh;
    record["state"] = fresh.value("state", json("running"));
    commit(record);
    return fresh;
}

void ChildGatherStore::set_run(const json& fields) {
    std::lock_guard lock(parent_.lock());
    json record = operation();
    json child = record.value("child", json::object());
    const json confirmed = record.value("confirmed", json(0));
    const json completed = fields.contains("completed") ? fields["completed"] : confirmed;
    if (!counted(completed)) throw MiniError(MSG_SUPPLY_PROGRESS);
    const std::int64_t kept = std::max(completed.get<std::int64_t>(), counted(confirmed) ? confirmed.get<std::int64_t>() : 0);
    const json baseline = child.value("baseline_quantity", json(nullptr));
    if (!baseline.is_null() && fields.contains("baseline_quantity") && fields["baseline_quantity"] != baseline) {
        throw MiniError(MSG_SUPPLY_BASELINE);
    }
    json next = child;
    for (const auto& [key, value] : fields.items()) next[key] = value;
    next["completed"] = kept;
    if (next == child && record.value("confirmed", json()) == kept) return;
    record["child"] = next;
    record["confirmed"] = kept;
    record["state"] = next.value("state", record.value("state", json("running")));
    commit(record);
}

void ChildGatherStore::log(const std::string& message) {
    parent_.log(message, nlohmann::ordered_json{{"child", "multi_processing_gather"}});
}

json ChildGatherStore::preference(const std::vector<std::string>& keys, const json& fallback) {
    return parent_.preference(keys, fallback);
}

}  // namespace mini_torvek::life
