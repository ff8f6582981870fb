#include "mini_torvek/memory/repair_state_reader.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/coords/calculator_documents.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/memory/ui_json.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

constexpr const char* REPAIR_NOTICE_PANEL = "MessageAlarmUIInstance";

[[noreturn]] void repair_refuse(const std::string& message) { throw MemoryValueError(message); }

bool repair_true(const json& v) { return v.is_boolean() && v.get<bool>(); }

std::vector<std::string> repair_names(const json& rows) {
    std::vector<std::string> out;
    for (const json& n : rows) {
        if (n.is_string()) out.push_back(n.get<std::string>());
    }
    return out;
}

enum class RepairRead { Confirmation, Shop, Dialogue, Navigator };

const char* repair_panel(RepairRead read) {
    switch (read) {
        case RepairRead::Confirmation: return "EquipmentRepairListUIInstance";
        case RepairRead::Shop: return "EquipmentRepairUIInstance";
        case RepairRead::Dialogue: return "DialogueInteractionUIInstance";
        case RepairRead::Navigator: return "QuickNavigatorUIInstance";
    }
    return "";
}

struct RepairPhase {
    std::optional<std::string> name;
    std::vector<RepairRead> reads;
    bool notice = false;
};

// The repair trip's decision points and what each reads, in order.
const std::vector<RepairPhase>& repair_phases() {
    using R = RepairRead;
    static const std::vector<RepairPhase> phases = {
        {std::nullopt, {R::Confirmation, R::Shop, R::Dialogue, R::Navigator}, true},
        {"navigator", {R::Navigator}, false},
        {"travel", {R::Dialogue}, false},
        {"dialogue", {R::Dialogue}, false},
        {"shop", {R::Shop, R::Dialogue}, false},
        {"confirm", {R::Confirmation, R::Shop}, true},
        {"payment", {R::Confirmation, R::Shop}, true},
        {"gold_shortage", {R::Confirmation, R::Shop}, true},
        {"return", {R::Confirmation, R::Shop, R::Dialogue}, false},
    };
    return phases;
}

// A money or cost value: a non-negative integer.
std::int64_t repair_amount(const json& v, const char* message) {
    if (!v.is_number_integer()) repair_refuse(message);
    if (v.is_number_unsigned()) return static_cast<std::int64_t>(v.get<std::uint64_t>());
    const auto n = v.get<std::int64_t>();
    if (n < 0) repair_refuse(message);
    return n;
}

}  // namespace

std::int64_t navigator_count(const json& value) {
    constexpr const char* invalid = "navigator source counts are invalid";
    if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
    if (value.is_number_integer()) {
        const auto n = value.get<std::int64_t>();
        if (n < 0) repair_refuse(invalid);
        return n;
    }
    if (!value.is_number_float()) repair_refuse(invalid);
    const double d = value.get<double>();
    if (!std::isfinite(d) || d < 0 || std::floor(d) != d || d > 9.0e15) repair_refuse(invalid);
    return static_cast<std::int64_t>(d);
}

const json& repair_route_rules() {
    static std::once_flag once;
    static json rules;
    std::call_once(once, [] {
        try {
            rules = base::read_json_file_strict(resource_dir() / "ui-rules" / REPAIR_ROUTE_RULES_FILE);
        } catch (const std::exception& e) {
            throw MemoryValueError(std::string("repair route rules unavailable: ") + e.what());
        }
        if (ui_member(rules, "schema") != 1) throw MemoryValueError("repair route rules unavailable: schema");
    });
    return rules;
}

const std::vector<std::string> RepairStateSession::PANEL_NAMES = {"QuickNavigatorUIInstance", "DialogueInteractionUIInstance",
                                                                  "EquipmentRepairUIInstance", "EquipmentRepairListUIInstance",
                                                                  REPAIR_NOTICE_PANEL};

RepairStateSession::RepairStateSession(std::uint32_t pid, std::stop_token stop, ReaderFactory factory, ReadSources sources, const json* source,
                                       const json* route_rules, const json* repair_rules)
    : RouteStateSession(pid, std::move(stop), std::move(factory), std::move(sources), source, route_rules) {
    try {
        repair_rules_ = repair_rules != nullptr ? repair_rules : &repair_route_rules();
    } catch (...) {
        close();
        throw;
    }
}

RepairStateSession::~RepairStateSession() = default;

const json& RepairStateSession::declarations() const {
    if (!repair_declarations_) {
        repair_declarations_ = std::make_unique<json>(merge_declarations(RouteStateSession::declarations(), ui_rows(*repair_rules_, "declarations")));
    }
    return *repair_declarations_;
}

json RepairStateSession::read_repair_state(const std::optional<std::string>& phase) {
    const auto& phases = repair_phases();
    const auto selected = std::find_if(phases.begin(), phases.end(), [&](const RepairPhase& p) { return p.name == phase; });
    if (selected == phases.end()) repair_refuse("repair model requested outside a model decision stage");
    if (ui_text(ui_member(*source_, "declarations"), "metadata_sha256") != ui_text(*repair_rules_, "metadata_sha256")) {
        repair_refuse("repair data and current UI source pins differ");
    }
    panels_.clear();
    for (const RepairRead read : selected->reads) panels_.emplace_back(repair_panel(read));
    if (selected->notice) panels_.emplace_back(REPAIR_NOTICE_PANEL);

    clear_guards();
    verify_mmml();
    const auto active = active_crafting_panels();
    json notice = nullptr;
    if (selected->notice) {
        if (const auto it = active.find(REPAIR_NOTICE_PANEL); it != active.end()) notice = read_notice(it->second);
    }
    for (const RepairRead read : selected->reads) {
        const auto it = active.find(repair_panel(read));
        if (it == active.end()) continue;
        json result;
        try {
            switch (read) {
                case RepairRead::Confirmation: result = read_confirmation(it->second); break;
                case RepairRead::Shop: result = read_shop(it->second); break;
                case RepairRead::Dialogue: result = read_dialogue(it->second); break;
                case RepairRead::Navigator: result = read_navigator(it->second); break;
            }
        } catch (const MapReadPending&) {
            continue;  // not ready yet: the next screen of the phase may be
        }
        if (result.is_null()) continue;
        assert_stable();
        result["notice"] = notice;
        return result;
    }
    assert_stable();
    return {{"kind", "none"}, {"notice", notice}};
}

json RepairStateSession::active_model(std::uint64_t handle, const std::vector<std::string>& names) {
    const FieldOffsets& handle_fields = object_fields(handle, "MMMLUIHandle");
    const auto at = handle_fields.find("shouldActive");
    if (at == handle_fields.end()) throw MemoryFieldMissing("shouldActive");
    if (!read_bool_watched(handle + static_cast<std::uint64_t>(static_cast<std::int64_t>(at->second)))) {
        throw MapReadPending("repair model handle is inactive");
    }
    return model(handle, names);
}

json RepairStateSession::read_navigator(std::uint64_t panel) {
    const std::uint64_t component = ref_of(panel, "QuickNavigatorUIInstance", "viewModelComponent");
    const std::uint64_t view_model = ref_of(component, "QuickNavigatorUIViewModelComponent", "viewModel");
    const std::uint64_t handle = ref_of(view_model, "MMMLUIViewModel`2", "handle");
    const json capture = active_model(handle, repair_names(ui_rows(ui_member(*repair_rules_, "model_names"), "navigator")));
    const Model m(capture);  // the view keeps pointers into the capture
    const auto data = m.ref(m.root(), "uiData");
    if (!data) throw MapReadPending("navigator source data unavailable");
    const auto group = m.ref(*data, "shortcutLabelGroup");
    if (!group) throw MapReadPending("navigator shortcut group unavailable");
    json categories = json::array();
    for (const std::int32_t e : m.list(*group, "categorySelectButtons")) {
        const json& v = m.values(e);
        if (!ui_member(v, "text").is_string()) repair_refuse("navigator category text type changed");
        categories.push_back({{"text", v.at("text")},
                              {"valid", repair_true(ui_member(v, "hasValidData"))},
                              {"selected", repair_true(ui_member(v, "isSelected"))},
                              {"event", detail::event(v, "onclick")}});
    }
    json out = {{"kind", "navigator"}, {"categories", categories}};
    const json& group_values = m.values(*group);
    for (const std::string side : {"left", "right"}) {
        json entries = json::array();
        for (const std::int32_t e : m.list(*group, side + "Group")) {
            const json& v = m.values(e);
            if (!ui_member(v, "text").is_string()) repair_refuse("navigator shortcut text type changed");
            const json& description = ui_member(v, "description");
            entries.push_back({{"text", v.at("text")}, {"description", description.is_string() ? description : json("")}, {"event", detail::event(v, "onclick")}});
        }
        out[side] = std::move(entries);
        out[side + "_count"] = navigator_count(ui_member(group_values, side + "GroupCount"));
    }
    return out;
}

json RepairStateSession::read_dialogue(std::uint64_t panel) {
    const std::uint64_t keyword = ref_of(panel, "DialogueInteractionUIInstance", "dialogueKeywordUI");
    const std::uint64_t handle = ref_of(keyword, "DialogueKeywordUI", "uiHandle");
    const json capture = active_model(handle, repair_names(ui_rows(ui_member(*repair_rules_, "model_names"), "dialogue")));
    const Model m(capture);  // the view keeps pointers into the capture
    const auto buttons = [&](std::int32_t owner, const char* name) {
        json out = json::array();
        for (const std::int32_t e : m.list(owner, name)) {
            const json& v = m.values(e);
            if (!ui_member(v, "displayName").is_string()) repair_refuse("dialogue keyword displayName type changed");
            const json& icon = ui_member(v, "iconPath");
            out.push_back({{"text", v.at("displayName")},
                           {"enabled", repair_true(ui_member(v, "isEnable"))},
                           {"event", detail::event(v, "onClickEvent")},
                           {"icon", icon.is_string() && !icon.get<std::string>().empty()},
                           {"type", ui_member(v, "type")}});
        }
        return out;
    };
    json special = json::array();
    for (const std::int32_t g : m.list(m.root(), "specialGroups")) {
        special.push_back({{"type", ui_member(m.values(g), "buttonType")}, {"buttons", buttons(g, "buttons")}});
    }
    return {{"kind", "dialogue"}, {"special", special}, {"general", buttons(m.root(), "generalButtons")}};
}

json RepairStateSession::read_shop(std::uint64_t panel) {
    const std::uint64_t component = ref_of(panel, "EquipmentRepairUIInstance", "equipmentRepairUIComponent");
    const std::uint64_t data = ref_of(component, "EquipmentRepairUIComponent", "uiData");
    if (data == 0) throw MapReadPending("repair shop data unavailable");
    const std::string type = "EquipmentRepairUIData";
    constexpr const char* invalid = "repair money/cost data is invalid";
    return {{"kind", "shop"},
            {"money", repair_amount(scalar(data, type, "CurrentMoney"), invalid)},
            {"cost", repair_amount(scalar(data, type, "AllRepairCost"), invalid)},
            {"equipped_cost", repair_amount(scalar(data, type, "EquippedRepairCost"), invalid)},
            {"tools_cost", repair_amount(scalar(data, type, "AllToolsRepairCost"), invalid)},
            {"repairable", repair_true(scalar(data, type, "CanRepairAllEquipments"))}};
}

json RepairStateSession::read_confirmation(std::uint64_t panel) {
    const std::string type = "EquipmentRepairListUIComponent";
    const std::uint64_t component = ref_of(panel, "EquipmentRepairListUIInstance", "equipmentRepairListUIComponent");
    if (!repair_true(scalar(component, type, "isActive"))) return nullptr;
    const std::uint64_t data = ref_of(component, type, "prepareUIData");
    const std::string data_type = "EquipmentRepairListPrepareUIData";
    constexpr const char* invalid = "repair confirmation money/cost data is invalid";
    json out = {{"kind", "confirmation"},
                {"money", repair_amount(scalar(data, data_type, "CurrentMoney"), invalid)},
                {"cost", repair_amount(scalar(data, data_type, "CostAmount"), invalid)},
                {"equipment", repair_true(scalar(data, data_type, "CanRepairEquipments"))},
                {"tools", repair_true(scalar(data, data_type, "CanRepairEquipmentTools"))}};
    const std::int32_t list_type =
        wrapped_int32(component, type, "type", "EquipmentRepairListType", "repair list kind source type changed", "repair list enum definition changed");
    const json& kinds = ui_member(*repair_rules_, "list_types");
    std::optional<std::string> kind;
    if (kinds.is_object()) {
        for (const auto& [name, value] : kinds.items()) {
            if (value.is_number_integer() && value == list_type) kind = name;
        }
    }
    if (!kind) repair_refuse("repair list enum value is unknown");
    out["list_type"] = list_type;
    out["list_kind"] = *kind;
    return out;
}

json RepairStateSession::read_notice(std::uint64_t panel) {
    const std::string controller_type = "NonInteractiveMessageAlarmQueueController";
    const std::uint64_t controller = ref_of(panel, REPAIR_NOTICE_PANEL, "nonInteractiveMessageAlarmQueueController");
    const std::uint64_t message = ref_of(controller, controller_type, "currentMessage");
    if (message == 0) return nullptr;
    const json* row = declaration_row("NormalMessageAlarmData");
    if (row == nullptr) repair_refuse("UI declaration ambiguous or absent: NormalMessageAlarmData");
    if (reader_->class_name(reader_->u64(message)) != std::make_pair(std::string("NormalMessageAlarmData"), ui_text(*row, "namespace"))) {
        return nullptr;  // other message kinds say nothing about the repair
    }
    const json text = scalar(message, "NormalMessageAlarmData", "Description");
    const json frame = scalar(controller, controller_type, "currentMessageAppliedFrameCount");
    if (!text.is_string() || !frame.is_number_integer()) repair_refuse("repair notice data shape changed");
    const std::string key = normalized(text.get<std::string>());
    const json& labels = ui_member(*repair_rules_, "labels");
    std::string kind = "other";
    for (const auto& [label, name] : {std::pair{"gold_shortage", "gold_shortage"}, std::pair{"success", "equipment"}, std::pair{"tools_success", "tools"}}) {
        const std::string wanted = normalized(ui_text(labels, label));
        if (!wanted.empty() && wanted == key) {
            kind = name;
            break;
        }
    }
    return {{"kind", kind}, {"frame", frame}};
}

json read_repair_state(std::uint32_t pid, std::stop_token stop, const std::optional<std::string>& phase, const RepairSessionFactory& session_factory) {
    std::unique_ptr<RepairStateSession> session =
        session_factory ? session_factory(pid, std::move(stop)) : std::make_unique<RepairStateSession>(pid, std::move(stop));
    return session->read_repair_state(phase);
}

json read_repair_state_for_job(std::uint32_t pid, std::stop_token stop, const std::function<void()>& raise_stopped,
                               const std::optional<std::string>& phase, const RepairSessionFactory& session_factory) {
    return read_for_job(stop, raise_stopped, [&] { return read_repair_state(pid, stop, phase, session_factory); });
}

std::pair<std::string, PreparedBundle> prepare_repair_state(UiRouteRuntime& runtime, RouteWindow& window,
                                                            const nlohmann::json& state, const OwnerGuardFactory& owner) {
    const nlohmann::json* kind = state.is_object() ? base::find_member(state, "kind") : nullptr;
    std::string scene;
    if (kind && *kind == "navigator") {
        scene = "repair.navigator";
    } else if (kind && *kind == "dialogue") {
        scene = "repair.dialogue";
    } else if (kind && *kind == "shop") {
        scene = "repair.shop";
    } else {
        throw LayoutError("repair source state preparation unavailable: state kind " +
                          (kind ? kind->dump() : std::string("missing")));
    }
    const UiRouteSnapshotPtr snapshot = runtime.refresh(window);
    if (!snapshot->available || !snapshot->context) throw runtime.preparation_required();
    std::function<bool()> guard = owner ? owner() : std::function<bool()>{};
    if (!guard) guard = [] { return true; };
    const RuleSnapshotPtr rules = runtime.compilation_snapshot();
    auto plan = std::make_shared<const PreparedRouteGeometry>(compile_repair_state(
        *snapshot->context, *rules, calculator_documents(rules), *runtime.pack(), scene, state));
    if (!guard()) throw InputInterrupted(MSG_REPAIR_OWNER_CHANGED);
    runtime.bind_source_state(window, scene, plan, snapshot, guard);
    return {scene, runtime.prepared_bundle(scene, nlohmann::json::object())};
}

}  // namespace mini_torvek
