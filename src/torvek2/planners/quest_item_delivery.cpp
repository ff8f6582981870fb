#include "torvek2/planners/quest_item_delivery.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/planners/quest_item_delivery_group.hpp"
#include "torvek2/planners/quest_item_delivery_request.hpp"
#include "torvek2/planners/planner_digests.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/ui/memory_refusal.hpp"
#include "torvek2/ui/ui_layout_joins.hpp"

namespace torvek2::quest_item_delivery {

const std::string_view SOURCE_HASH = BUNDLED_DELIVERY_POLICY_PINS_SHA256;

using mini_torvek::MemoryValueError;
using nlohmann::json;

namespace {

[[noreturn]] void delivery_refuse(std::string_view text) { throw MemoryRefusal(std::string(text)); }

std::optional<std::uint32_t> delivery_low32(const json& value) {
    const auto v = base::integer_value(value);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v) & 0xFFFFFFFFu);
}

bool delivery_true(const json& record, std::string_view key) { return value_of(record, key) == json(true); }

json sorted_selection(json rows) {
    std::vector<json> list = rows.get<std::vector<json>>();
    std::stable_sort(list.begin(), list.end(), [](const json& a, const json& b) {
        const auto key = [](const json& row) {
            return std::make_tuple(base::integer_value(value_of(row, "context_index")).value_or(0),
                                   base::integer_value(value_of(row, "item_pointer")).value_or(0));
        };
        return key(a) < key(b);
    });
    return list;
}

// The item pointers selected in any context.
std::set<json> selected_pointers(const json& details) {
    std::set<json> out;
    for (const json& context : array_or_empty(value_of(details, "delivery_contexts"))) {
        for (const json& item : array_or_empty(value_of(context, "selected_items"))) out.insert(value_of(item, "item_pointer"));
    }
    return out;
}

bool equipped(const json& item, const json& ids) {
    const std::string id = value_text(value_of(item, "item_id"));
    for (const json& e : array_or_empty(ids)) {
        if (value_text(e) == id) return true;
    }
    return false;
}

// The equipped item ids of the window's equippedItemList (an MMList`1 of
// Int64), every word the answer rests on watched.
json policy_equipped_ids(mini_torvek::MemorySession& session, std::uint64_t list) {
    static constexpr std::uint64_t PARENT_AT = 88;
    static constexpr int ANCESTORS = 3;
    mini_torvek::Reader& r = session.reader();
    if (list == 0) delivery_refuse(MSG_EQUIPPED_TYPE);
    const std::uint64_t klass = mini_torvek::little_endian(session.watch(list, 8), 0, 8);
    if (r.class_name(klass) != std::make_pair(std::string("MMList`1"), std::string("Silvervine.ManualMemory"))) delivery_refuse(MSG_EQUIPPED_TYPE);
    const mini_torvek::FieldLayout* size = nullptr;
    const mini_torvek::FieldLayout* array = nullptr;
    const mini_torvek::FieldLayout* version = nullptr;
    std::uint64_t k = klass;
    for (int level = 0; level <= ANCESTORS && k != 0 && size == nullptr; ++level) {
        const mini_torvek::ClassLayout& layout = r.layout(k);
        const mini_torvek::FieldLayout* found[3] = {nullptr, nullptr, nullptr};
        for (const mini_torvek::FieldLayout& f : layout.fields) {
            const std::string bare = f.name.substr(std::min(f.name.find_first_not_of('_'), f.name.size()));
            if (bare == "size") found[0] = &f;
            if (bare == "array") found[1] = &f;
            if (bare == "version") found[2] = &f;
        }
        if (found[0] != nullptr && found[1] != nullptr && found[2] != nullptr) {
            size = found[0];
            array = found[1];
            version = found[2];
        }
        k = layout.parent_class != 0 ? layout.parent_class : r.u64(k + PARENT_AT);
    }
    if (size == nullptr) delivery_refuse(MSG_EQUIPPED_FIELDS);
    if (size->type_code != mini_torvek::TYPE_I4 || version->type_code != mini_torvek::TYPE_I4) delivery_refuse(MSG_EQUIPPED_COUNT_TYPE);
    const auto field_at = [list](const mini_torvek::FieldLayout& f) { return list + static_cast<std::uint64_t>(static_cast<std::int64_t>(f.offset)); };
    const auto count = static_cast<std::int32_t>(mini_torvek::little_endian(session.watch(field_at(*size), 4), 0, 4));
    if (count < 0 || count > EQUIPPED_LIMIT) delivery_refuse(MSG_EQUIPPED_BOUND);
    session.watch(field_at(*version), 4);
    json ids = json::array();
    if (count == 0) return ids;
    const std::uint64_t values = mini_torvek::little_endian(session.watch(field_at(*array), 8), 0, 8);
    if (values == 0) delivery_refuse(MSG_EQUIPPED_ARRAY);
    const std::uint64_t values_class = mini_torvek::little_endian(session.watch(values, 8), 0, 8);
    const std::uint64_t length = mini_torvek::little_endian(session.watch(values + 24, 8), 0, 8);
    if (r.class_name(values_class).first != "Int64[]" || r.u32(values_class + 256) != 8 || length > EQUIPPED_ARRAY_LIMIT ||
        length < static_cast<std::uint64_t>(count)) {
        delivery_refuse(MSG_EQUIPPED_ARRAY);
    }
    const std::string bytes = session.watch(values + 32, 8 * static_cast<std::size_t>(count));
    for (std::int32_t i = 0; i < count; ++i) {
        ids.push_back(std::to_string(static_cast<std::int64_t>(mini_torvek::little_endian(bytes, 8 * static_cast<std::size_t>(i), 8))));
    }
    return ids;
}

}  // namespace

// ---- the pinned sources both delivery readers check ----

std::uint64_t detail::pinned_class(mini_torvek::MemorySession& session, const json& declaration) {
    const std::string name = value_text(value_of(declaration, "name"));
    const std::string ns = value_text(value_of(declaration, "namespace"));
    for (const json& rva : array_or_empty(value_of(declaration, "class_slot_rvas"))) {
        const auto at = base::integer_value(rva);
        if (!at || *at < 0 || name.empty()) continue;
        const std::uint64_t klass = mini_torvek::little_endian(session.watch(session.base() + static_cast<std::uint64_t>(*at), 8), 0, 8);
        if (klass == 0) continue;
        if (session.reader().class_name(klass) == std::make_pair(name, ns)) return klass;
    }
    return 0;
}

const mini_torvek::FieldOffsets& detail::pinned_fields(mini_torvek::MemorySession& session, std::uint64_t klass, const json& declaration,
                                                       std::string_view refusal) {
    try {
        return session.fields(klass, declaration);
    } catch (const MemoryValueError&) {
        delivery_refuse(refusal);
    }
}

void detail::verify_methods(mini_torvek::MemorySession& session, const json& methods, std::string_view refusal, bool with_owner) {
    for (const json& method : array_or_empty(methods)) {
        const std::string name = with_owner ? value_text(value_of(method, "owner")) + "." + value_text(value_of(method, "name"))
                                            : value_text(value_of(method, "name"));
        std::string bytes;
        try {
            bytes = base::from_hex(value_text(value_of(method, "raw_hex")));
        } catch (const std::exception&) {
            delivery_refuse(std::string(refusal) + name);
        }
        const auto rva = base::integer_value(value_of(method, "rva"));
        if (bytes.empty() || !rva || *rva < 0 || base::sha256_hex(bytes) != value_text(value_of(method, "sha256")) ||
            session.watch(session.base() + static_cast<std::uint64_t>(*rva), bytes.size()) != bytes) {
            delivery_refuse(std::string(refusal) + name);
        }
    }
}

json source_pins(const std::filesystem::path& data_root) { return world_targets::checked_pins(data_root, SOURCE_REF, SOURCE_HASH, MSG_PINS_CHANGED); }

// ---- the policy read ----

json read_delivery_policy(quest_ui_actions::QuestUIActionSession& session, std::uint64_t component) {
    // The pins where they are kept: a read looks at them, every window read.
    const RootDocument kept = world_targets::checked_pin_document(session.sources().data_root, SOURCE_REF, SOURCE_HASH, MSG_PINS_CHANGED);
    const json& pins = *kept.document;
    // 1. The client build the pins were made for.
    const json& version = value_of(pins, "source_version");
    if (!version.is_object() || version.empty()) delivery_refuse(MSG_SOURCE_VERSION);
    for (const auto& [key, value] : version.items()) {
        if (value_of(session.plan(), key) != value) delivery_refuse(MSG_SOURCE_VERSION);
    }

    // 2. The window's policy is the build's DefaultDeliverPolicy.
    const json& classes = value_of(pins, "classes");
    const json& declaration = classes.is_array() && !classes.empty() ? classes[0] : value_of(classes, "");
    const mini_torvek::DeclaredFields fields = session.declared_fields(component, "DeliverUIViewModelComponent");
    const std::uint64_t policy = session.declared_ref(component, fields, "deliverPolicy");
    if (policy == 0) delivery_refuse(MSG_NOT_DEFAULT);
    const std::uint64_t policy_class = detail::pinned_class(session, declaration);
    if (policy_class == 0 || mini_torvek::little_endian(session.watch(policy, 8), 0, 8) != policy_class) delivery_refuse(MSG_NOT_DEFAULT);
    const mini_torvek::FieldOffsets& policy_fields = detail::pinned_fields(session, policy_class, declaration, MSG_NOT_DEFAULT);

    // 3. On the window's own contexts.
    const std::uint64_t contexts = session.declared_ref(component, fields, "deliverContexts");
    const auto own = policy_fields.find("deliverContexts");
    if (own == policy_fields.end()) delivery_refuse(MSG_NOT_DEFAULT);
    const std::uint64_t policy_contexts =
        mini_torvek::little_endian(session.watch(policy + static_cast<std::uint64_t>(static_cast<std::int64_t>(own->second)), 8), 0, 8);
    if (contexts == 0 || policy_contexts != contexts) delivery_refuse(MSG_OTHER_CONTEXTS);

    // 4. The policy's code is the pinned code.
    detail::verify_methods(session, value_of(pins, "methods"), MSG_METHOD_CHANGED, false);

    // 5. The equipped item ids.
    json equipped_ids = policy_equipped_ids(session, session.declared_ref(component, fields, "equippedItemList"));

    // 6. One stable read.
    session.assert_stable();
    json out = {{"kind", POLICY_KIND},
                {"confirmed", true},
                {"source", SOURCE_REF},
                {"source_hash", kept.source_hash},
                {"source_version", version},
                {"policy_pointer", policy},
                {"component_pointer", component},
                {"contexts_pointer", contexts},
                {"allow_used_by_quest", true},
                {"allow_locked_item", false},
                {"allow_preserved_item", false},
                {"allow_equipped_item", false}};
    out["equipped_item_ids"] = std::move(equipped_ids);
    return out;
}

// ---- the pure checks ----

json selection_instances(const json& contexts) {
    json rows = json::array();
    for (const json& context : array_or_empty(contexts)) {
        for (const json& item : array_or_empty(value_of(context, "selected_items"))) {
            const auto sheet = delivery_low32(value_of(item, "sheet_id"));
            rows.push_back({{"context_index", value_of(context, "index")},
                            {"item_pointer", value_of(item, "item_pointer")},
                            {"item_id", value_of(item, "item_id")},
                            {"table_domain", value_of(item, "table_domain")},
                            {"sheet_id", sheet ? json(*sheet) : json(nullptr)},
                            {"count", value_of(item, "count")}});
        }
    }
    return sorted_selection(std::move(rows));
}

json verify_current_policy(const std::filesystem::path& data_root, const json& details) {
    const json& policy = value_of(details, "delivery_policy");
    json pins;
    try {
        pins = source_pins(data_root);
    } catch (const MemoryValueError&) {
        delivery_refuse(MSG_EVIDENCE);
    }
    if (!delivery_true(policy, "confirmed") || !text_is(policy, "kind", POLICY_KIND) || !text_is(policy, "source_hash", SOURCE_HASH) ||
        value_of(policy, "source_version") != value_of(pins, "source_version")) {
        delivery_refuse(MSG_EVIDENCE);
    }
    const std::set<json> selected = selected_pointers(details);
    for (const json& item : array_or_empty(value_of(details, "deliverable_items"))) {
        if (!selected.contains(value_of(item, "item_pointer"))) continue;
        if (equipped(item, value_of(policy, "equipped_item_ids")) || delivery_true(item, "locked") || delivery_true(item, "preserved")) {
            delivery_refuse(MSG_SELECTED_FORBIDDEN);
        }
    }
    return policy;
}

ui_layout_observer::DeliveryItemChoice choose_default_item(const std::filesystem::path& data_root, const json& details, const json& reservations) {
    const json policy = verify_current_policy(data_root, details);
    std::vector<const json*> items;
    std::set<json> indexes;
    for (const json& item : array_or_empty(value_of(details, "deliverable_items"))) {
        if (!indexes.insert(value_of(item, "index")).second) delivery_refuse(MSG_SOURCE_ORDER);
        items.push_back(&item);
    }
    std::stable_sort(items.begin(), items.end(), [](const json* a, const json* b) {
        return base::integer_value(value_of(*a, "index")).value_or(0) < base::integer_value(value_of(*b, "index")).value_or(0);
    });
    const std::set<json> selected = selected_pointers(details);
    for (const json* item : items) {
        const auto count = base::integer_value(value_of(*item, "count"));
        if (selected.contains(value_of(*item, "item_pointer")) || delivery_true(*item, "locked") || delivery_true(*item, "preserved") ||
            equipped(*item, value_of(policy, "equipped_item_ids")) || !count || *count <= 0) {
            continue;
        }
        const auto sheet = delivery_low32(value_of(*item, "sheet_id"));
        if (!sheet) continue;
        // Only the first compatible context counts, as the game's policy
        // adds a clicked stack there.
        const json* first = nullptr;
        for (const json& context : array_or_empty(value_of(details, "delivery_contexts"))) {
            for (const json& allowed : array_or_empty(value_of(context, "allowed_sheet_ids"))) {
                if (delivery_low32(allowed) == sheet) {
                    first = &context;
                    break;
                }
            }
            if (first != nullptr) break;
        }
        if (first == nullptr) continue;
        const json* reservation = nullptr;
        for (const json& row : array_or_empty(value_of(reservations, "contexts"))) {
            if (is_present(row, "context_index") && value_of(row, "context_index") == value_of(*first, "index")) {
                reservation = &row;
                break;
            }
        }
        if (reservation == nullptr) continue;
        const json& domain = value_of(*reservation, "table_domain");
        if (!domain.is_null() && domain != value_of(*item, "table_domain")) continue;
        const auto required = base::integer_value(value_of(*reservation, "required"));
        const auto already = base::integer_value(value_of(*reservation, "selected"));
        if (!required || !already || *already >= *required) continue;
        return {*item, *reservation};
    }
    delivery_refuse(MSG_NO_ITEM);
}

json expected_selection(const json& details, const json& item, const json& context) {
    if (selected_pointers(details).contains(value_of(item, "item_pointer"))) delivery_refuse(MSG_CLICKED_AGAIN);
    const auto count = base::integer_value(value_of(item, "count"));
    const auto required = base::integer_value(value_of(context, "required"));
    const auto already = base::integer_value(value_of(context, "selected"));
    if (!count || !required || !already || std::min(*count, *required - *already) <= 0) delivery_refuse(MSG_AMOUNT);
    json rows = selection_instances(value_of(details, "delivery_contexts"));
    const auto sheet = delivery_low32(value_of(item, "sheet_id"));
    rows.push_back({{"context_index", value_of(context, "context_index")},
                    {"item_pointer", value_of(item, "item_pointer")},
                    {"item_id", value_of(item, "item_id")},
                    {"table_domain", value_of(item, "table_domain")},
                    {"sheet_id", sheet ? json(*sheet) : json(nullptr)},
                    {"count", std::min(*count, *required - *already)}});
    return sorted_selection(std::move(rows));
}

// ---- the engine's delivery read and binder ----

namespace {

// The binder refuses through std::invalid_argument.
template <class F>
auto delivery_check(F f) {
    try {
        return f();
    } catch (const mini_torvek::MemoryError& e) {
        throw ValueRefusal(e.what());
    }
}

}  // namespace

quest_ui_actions::DeliveryReaders delivery_readers() {
    quest_ui_actions::DeliveryReaders readers;
    readers.policy = [](quest_ui_actions::QuestUIActionSession& session, std::uint64_t component) {
        return ui_layout_observer::DeliveryWindowProof{read_delivery_policy(session, component)};
    };
    readers.group = [](quest_ui_actions::QuestUIActionSession& session, std::uint64_t component) {
        return ui_layout_observer::DeliveryWindowProof{quest_item_delivery_group::read_delivery_group(session, component)};
    };
    return readers;
}

quest_ui_actions::DeliveryServices delivery_services(const std::filesystem::path& data_root) {
    quest_ui_actions::DeliveryServices services;
    services.selection_instances = [](const json& contexts) { return ui_layout_observer::DeliverySelection{selection_instances(contexts)}; };
    services.verify_current_policy = [data_root](const json& details) { delivery_check([&] { return verify_current_policy(data_root, details); }); };
    services.choose_default_item = [data_root](const json& details, const json& reservation) {
        return delivery_check([&] { return choose_default_item(data_root, details, reservation); });
    };
    services.expected_selection = [](const json& details, const json& item, const json& context) {
        return ui_layout_observer::DeliverySelection{delivery_check([&] { return expected_selection(details, item, context); })};
    };
    services.delivery_group_request = [data_root](const json& snapshot, const json& node) {
        json target = delivery_check([&] { return quest_item_delivery_request::delivery_group_request(data_root, snapshot, node); });
        return target.is_null() ? std::nullopt : std::optional(ui_layout_observer::DeliveryGroupRequest{std::move(target)});
    };
    services.delivery_group_npc = [data_root](const json& snapshot, const json& node) {
        json operand = delivery_check([&] { return quest_item_delivery_group::delivery_group_npc(data_root, snapshot, node); });
        return operand.is_null() ? std::nullopt : std::optional(ui_layout_observer::DeliveryGroupNpc{std::move(operand)});
    };
    services.group_request_ownership = [](const json& snapshot, const json& frame, const json& node, const json& target) {
        return quest_item_delivery_request::group_request_ownership(snapshot, frame, node, target);
    };
    return services;
}

}  // namespace torvek2::quest_item_delivery
