#include "torvek2/ui/map_current_layout.hpp"

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/ui/map_memory.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2 {

using nlohmann::json;

namespace {

constexpr std::uint64_t CLASS_PARENT = 88;
constexpr int MAX_CLASSES = 8;
constexpr const char* PANEL_KIND = "current MapLocationPanelUIInstance controller";
constexpr const char* STACKABLE_KIND = "current rooted MMMLStackableUIInstanceBase handle";

[[noreturn]] void refuse(const std::string& reason) { throw MemoryRefusal(reason); }

std::uint64_t watched_pointer(MapMemorySession& session, std::uint64_t object, const mini_torvek::FieldOffsets& fields,
                              const char* name) {
    const auto it = fields.find(name);
    if (it == fields.end()) throw mini_torvek::MemoryFieldMissing(name);
    return mini_torvek::little_endian(session.watch(object + static_cast<std::uint64_t>(it->second), 8), 0, 8);
}

const mini_torvek::FieldLayout* runtime_field(const mini_torvek::ClassLayout& layout, const std::string& name) {
    for (const auto& f : layout.fields) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// The plan's bound on the UI instances walked: its `limits` object, and in
// it a whole `instances` count (absent: 4096). A plan without the object,
// or with a count of another kind, is refused by name.
std::uint64_t instance_limit(const json& plan) {
    const json* limits = base::find_member(plan, "limits");
    if (limits == nullptr || !limits->is_object()) refuse("map_layout_plan_limits_invalid");
    const json* instances = base::find_member(*limits, "instances");
    if (instances == nullptr) return 4096;
    if (!base::is_nonnegative_integer(*instances)) refuse("map_layout_plan_limits_invalid");
    return instances->get<std::uint64_t>();
}

}  // namespace

json read_current_layout(MapMemorySession& session) {
    const json rule = load_current_layout_rule(session.sources().data_root);
    for (const char* pin : {"game_assembly_sha256", "metadata_sha256"}) {
        if (rule.value(pin, json()) != session.plan().value(pin, json())) refuse("map_layout_rule_version_mismatch");
    }
    mini_torvek::Reader& r = session.reader();

    const auto [instance, statics] = session.presentation_singleton();
    const std::uint64_t service = watched_pointer(session, instance, statics, "<UIInstanceService>k__BackingField");
    const std::uint64_t table = watched_pointer(session, service, session.object_fields(service, "UIInstanceService"), "handleTable");
    const std::uint64_t handles = watched_pointer(session, table, session.object_fields(table, "UIInstanceHandleTable"), "handleTable");
    const std::uint64_t limit = instance_limit(session.plan());

    const json handle_rule = rule.value("generic_instance_handle", json::object());
    const json stackable_rule = rule.value("generic_stackable", json::object());
    std::map<std::uint64_t, std::set<std::string>> services;
    std::int64_t ready = 0;
    for (const auto& [key, handle] : session.dictionary_values(handles, std::nullopt, std::nullopt, limit)) {
        (void)key;
        if (handle == 0) continue;
        const std::uint64_t handle_class = r.u64(handle);
        if (session.class_name(handle_class) != std::make_pair(std::string("UIInstanceHandle"), std::string())) continue;
        if (handle_rule.value("name", "") != "UIInstanceHandle") refuse("map_layout_named_class_changed");
        const mini_torvek::ClassLayout& layout = r.layout(handle_class);
        const mini_torvek::FieldLayout* status = runtime_field(layout, "<Status>k__BackingField");
        const mini_torvek::FieldLayout* held = runtime_field(layout, "<Instance>k__BackingField");
        std::vector<std::string> names;
        for (const auto& f : layout.fields) names.push_back(f.name);
        if (status == nullptr || held == nullptr || status->offset < 16 || held->offset < 16 || status->type_code != 17 ||
            handle_rule.value("field_names", json::array()) != json(names)) {
            refuse("current_ui_handle_layout_changed");
        }
        const std::string status_bytes = session.watch(handle + static_cast<std::uint64_t>(status->offset), 4);
        if (mini_torvek::little_endian(status_bytes, 0, 4) != 2) continue;
        const std::uint64_t object =
            mini_torvek::little_endian(session.watch(handle + static_cast<std::uint64_t>(held->offset), 8), 0, 8);
        if (object == 0) continue;
        ++ready;

        std::uint64_t mmml_handle = 0;
        std::string kind;
        const std::uint64_t object_class = r.u64(object);
        if (session.class_name(object_class) ==
            std::make_pair(std::string("MapLocationPanelUIInstance"), std::string("MM.Client.Presentation.UI.Instances.StageScene"))) {
            const std::uint64_t controller =
                watched_pointer(session, object, session.object_fields(object, "MapLocationPanelUIInstance"), "controller");
            if (controller == 0) continue;
            session.object_fields(controller, "MapLocationUIController");
            const mini_torvek::FieldOffsets& base_fields =
                session.fields(r.u64(r.u64(controller) + CLASS_PARENT), session.schema("MMMLUIControllerBase"));
            mmml_handle = watched_pointer(session, controller, base_fields, "handle");
            kind = PANEL_KIND;
        } else {
            std::set<std::uint64_t> seen;
            std::uint64_t klass = object_class;
            for (int i = 0; i < MAX_CLASSES && klass != 0 && seen.insert(klass).second; ++i) {
                if (session.class_name(klass) == std::make_pair(stackable_rule.value("name", std::string()),
                                                                stackable_rule.value("namespace", std::string()))) {
                    const mini_torvek::FieldLayout* field =
                        runtime_field(r.layout(klass), stackable_rule.value("handle_field", std::string()));
                    if (field == nullptr || field->type_code != 18 || field->offset < 16) {
                        refuse("current_mmml_stackable_handle_layout_changed");
                    }
                    mmml_handle =
                        mini_torvek::little_endian(session.watch(object + static_cast<std::uint64_t>(field->offset), 8), 0, 8);
                    kind = STACKABLE_KIND;
                    break;
                }
                klass = r.u64(klass + CLASS_PARENT);
            }
            if (kind.empty()) continue;
        }
        if (mmml_handle == 0) continue;
        const std::uint64_t mmml =
            watched_pointer(session, mmml_handle, session.object_fields(mmml_handle, "MMMLUIHandle"), "service");
        if (mmml == 0) continue;
        session.object_fields(mmml, "MMMLService");
        services[mmml].insert(kind);
    }
    if (services.size() != 1) {
        refuse("current_shared_mmml_service_not_unique:" + std::to_string(services.size()) +
               ";ready_ui_instances=" + std::to_string(ready));
    }
    const std::uint64_t mmml = services.begin()->first;
    const mini_torvek::FieldOffsets& s = session.object_fields(mmml, "MMMLService");
    const auto at = [&](const char* name) {
        const auto it = s.find(name);
        if (it == s.end()) throw mini_torvek::MemoryFieldMissing(name);
        return mmml + static_cast<std::uint64_t>(it->second);
    };
    const std::string screen = session.watch(at("global_ScreenSize"), 8);
    const std::string orientation = session.watch(at("global_Orientation"), 4);
    const std::string safe_area = session.watch(at("global_SafeArea"), 16);
    const std::string scale = session.watch(at("lastReferenceResolutionScale"), 4);
    const std::string initialized = session.watch(at("<IsInitialized>k__BackingField"), 1);
    if (initialized[0] != 1) refuse("current_mmml_service_not_initialized");
    const json safe = rule.value("safe_area", json::object());
    const auto float_at = [](const std::string& bytes, std::size_t offset) {
        const auto bits = static_cast<std::uint32_t>(mini_torvek::little_endian(bytes, offset, 4));
        float f;
        std::memcpy(&f, &bits, 4);
        return static_cast<double>(f);
    };
    const auto anchor = [&](const char* key) {
        const std::size_t offset = safe.value(key, std::size_t{0});
        if (offset + 8 > safe_area.size()) refuse("map_layout_safe_area_offset_invalid");
        return json::array({float_at(safe_area, offset), float_at(safe_area, offset + 4)});
    };
    json kinds = json::array();
    for (const std::string& k : services.begin()->second) kinds.push_back(k);
    return {{"source", "current rooted MMMLService globals"},
            {"certainty", "confirmed"},
            {"canvas_scale", float_at(scale, 0)},
            {"screen_ui", json::array({float_at(screen, 0), float_at(screen, 4)})},
            {"orientation_raw", static_cast<std::int32_t>(mini_torvek::little_endian(orientation, 0, 4))},
            {"anchor_min", anchor("anchor_min_offset")},
            {"anchor_max", anchor("anchor_max_offset")},
            {"service_pointer", mini_torvek::hex_address(mmml)},
            {"source_kinds", kinds},
            {"field_guarded", true},
            {"selected_marker_required", false},
            {"source_refs", rule.value("source_refs", json::array())},
            {"safe_area_basis", safe.value("layout_basis", json())}};
}

}  // namespace torvek2
