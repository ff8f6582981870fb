#include "torvek2/observers/escape_view.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "mini_torvek/memory/native_type_reference.hpp"
#include "torvek2/records/detail_panel.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/ui/material_escape_native.hpp"
#include "torvek2/ui/memory_refusal.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2::material_close {

using nlohmann::json;

namespace {

[[noreturn]] void pointer_refuse() { throw ValueRefusal(MSG_POINTER_REQUIRED); }

}  // namespace

std::uint64_t ui_pointer(const json& value) {
    if (value.is_number_unsigned()) {
        if (value.get<std::uint64_t>() == 0) pointer_refuse();
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        if (value.get<std::int64_t>() <= 0) pointer_refuse();
        return value.get<std::uint64_t>();
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
        const std::string digits = hex ? text.substr(2) : text;
        const bool valid = !digits.empty() && digits.size() <= (hex ? 16u : 20u) &&
                           std::all_of(digits.begin(), digits.end(), [hex](char c) { return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c >= '0' && c <= '9'; });
        if (valid) {
            try {
                const std::uint64_t pointer = std::stoull(digits, nullptr, hex ? 16 : 10);
                if (pointer > 0) return pointer;
            } catch (const std::out_of_range&) {
            }
        }
    }
    pointer_refuse();
}

}  // namespace torvek2::material_close

namespace torvek2::material_escape {

using nlohmann::json;

namespace {

[[noreturn]] void handler_pending(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }
[[noreturn]] void handler_refuse(std::string_view text) { throw MemoryRefusal(std::string(text)); }

std::string member_text(const json& row, std::string_view key) {
    const json& v = value_of(row, key);
    return v.is_string() ? v.get<std::string>() : std::string();
}

std::uint64_t le_word(const std::string& bytes, std::size_t width) { return mini_torvek::little_endian(bytes, 0, static_cast<int>(width)); }

}  // namespace

RootDocument escape_source(const std::filesystem::path& data_root) { return root_document(data_root, SOURCE_REF); }

EscapeView::EscapeView(quest_ui_actions::QuestUIActionSession& session)
    : EscapeView(session, escape_source(session.sources().data_root), SOURCE_REF, MSG_VERSION_MISMATCH) {}

EscapeView::EscapeView(quest_ui_actions::QuestUIActionSession& session, const RootDocument& document, std::string_view ref,
                       std::string_view mismatch)
    : SourceView(session, document, ref, mismatch) {}

EscapeView::~EscapeView() = default;

bool EscapeView::disposed(std::uint64_t root_object) {
    if (root_object == 0) handler_pending(std::string(MSG_OBJECT_ABSENT) + "RootObject");
    const std::string kind = r.class_name(r.u64(root_object)).first;
    std::uint64_t node = root_object;
    if (kind == "UIChildTransform" || kind == "UIGameObject") {
        node = value(root_object, kind, "virtualObject").get<std::uint64_t>();
    } else if (kind != "VirtualUIObjectNode") {
        handler_pending(std::string(MSG_LIFECYCLE_IMPLEMENTATION) + kind);
    }
    return value(node, "VirtualUIObjectNode", "<IsDisposed>k__BackingField").get<bool>();
}

std::optional<std::map<std::string, std::uint64_t>> EscapeView::spot_table(std::uint64_t table, const std::string& declaration,
                                                                           std::uint64_t key_index, std::uint64_t value_index,
                                                                           const SpotTableTexts& texts) {
    const auto refuse = [](std::string_view text) { throw MemoryRefusal(std::string(text)); };
    const auto word = [](const std::string& bytes, std::size_t at, int width) { return mini_torvek::little_endian(bytes, at, width); };
    if (table == 0) handler_pending(std::string(MSG_OBJECT_ABSENT) + declaration);
    const json& declared = shape(declaration);
    const std::uint64_t klass = r.u64(table);
    if (r.class_name(klass) != std::make_pair(declaration, member_text(declared, "namespace"))) refuse(texts.table_class);
    const mini_torvek::ClassLayout& layout = r.layout(klass);
    std::map<std::string, std::uint64_t> members;
    for (const json& f : array_or_empty(value_of(declared, "fields"))) {
        const std::string member = member_text(f, "name");
        const mini_torvek::FieldLayout* live = layout.field(member);
        const json& code = value_of(value_of(f, "type"), "type_code");
        if (live == nullptr || !code.is_number_integer() || code.get<int>() != live->type_code || live->offset < SPOT_TABLE_FIELD_MIN ||
            live->offset > SPOT_TABLE_FIELD_MAX) {
            refuse(texts.table_field);
        }
        members[member] = word(s.watch(table + static_cast<std::uint64_t>(live->offset), 8), 0, 8);
    }
    // The closed dictionary type of the table's first field names its two
    // generic arguments.
    constexpr std::uint64_t CLASS_FIELDS_AT = 128, FIELD_TYPE_AT = 8, TYPE_ATTRIBUTES_AT = 8, GENERIC_INSTANCE_AT = 8;
    constexpr std::uint8_t CODE_CLASS = 18, CODE_GENERIC_INSTANCE = 21;
    const std::uint64_t type = word(s.watch(word(s.watch(klass + CLASS_FIELDS_AT, 8), 0, 8) + FIELD_TYPE_AT, 8), 0, 8);
    const std::string type_bytes = s.watch(type, 12);
    if (((word(type_bytes, TYPE_ATTRIBUTES_AT, 4) >> 16) & 0xFF) != CODE_GENERIC_INSTANCE) refuse(texts.not_generic);
    const std::uint64_t generic = word(type_bytes, 0, 8);
    const std::uint64_t instance = word(s.watch(generic + GENERIC_INSTANCE_AT, 8), 0, 8);
    const std::string instance_bytes = s.watch(instance, 16);
    if (word(instance_bytes, 0, 4) != 2) refuse(texts.arity);
    const std::string arguments = s.watch(word(instance_bytes, 8, 8), 16);
    const std::uint64_t wanted[2] = {key_index, value_index};
    for (std::size_t i = 0; i < 2; ++i) {
        const std::uint64_t argument = word(arguments, 8 * i, 8);
        const std::string argument_bytes = s.watch(argument, 12);
        if (((word(argument_bytes, TYPE_ATTRIBUTES_AT, 4) >> 16) & 0xFF) != CODE_CLASS ||
            mini_torvek::type_definition_index(static_cast<mini_torvek::NativeUiSession&>(s), argument) != wanted[i]) {
            return std::nullopt;
        }
    }
    return members;
}

json EscapeView::callback(std::uint64_t delegate, int depth) {
    if (depth > CALLBACK_WRAPPER_DEPTH) handler_refuse(MSG_WRAPPER_BOUND);
    const std::uint64_t list = value(delegate, "MulticastDelegate", "delegates").get<std::uint64_t>();
    if (list != 0 && le_word(s.watch(list + 24, 8), 8) != 0) handler_pending(MSG_MULTICAST);
    const std::uint64_t method = value(delegate, "Delegate", "method_ptr").get<std::uint64_t>();
    const std::uint64_t target = value(delegate, "Delegate", "m_target").get<std::uint64_t>();
    if (method == s.base() + SET_ON_CLICK_WRAPPER_RVA) {
        return callback(value(target, "<>c__DisplayClass10_0", "action").get<std::uint64_t>(), depth + 1);
    }
    return {{"callback_pointer", delegate}, {"callback_method", method}, {"callback_target", target}};
}

json EscapeView::stage_dispatch() {
    const auto ref = [&](std::uint64_t pointer, const std::string& name, const std::string& member) {
        return value(pointer, name, member).get<std::uint64_t>();
    };
    const std::uint64_t framework = singleton("FrameworkSingleton");
    const std::uint64_t waiting = ref(framework, "FrameworkSingleton", "<WaitingIndicator>k__BackingField");
    if (count(ref(waiting, "WaitingIndicatorAPI", "handles")) != 0) handler_pending(MSG_WAITING_INDICATOR);
    const std::uint64_t presentation = singleton("PresentationSingleton");
    const std::uint64_t cutscenes = ref(presentation, "PresentationSingleton", "<CutsceneController>k__BackingField");
    if (ref(cutscenes, "CutsceneController", "currentCutscenePlayable") != 0) handler_pending(MSG_CUTSCENE);

    const std::uint64_t service = ref(presentation, "PresentationSingleton", "<UIStateService>k__BackingField");
    if (value(service, "UIStateService", "taskCounter") != 0 || value(service, "UIStateService", "historyBackQueueCounter") != 0) {
        handler_pending(MSG_STATE_BUSY);
    }
    const std::uint64_t hub = ref(service, "UIStateService", "ruleHub");
    const std::uint64_t sorted = ref(hub, "UIStateRuleHub", "instances");
    const std::uint64_t list = ref(sorted, "UIStateRuleInstancePrioritySortedList", "list");
    count(list, RULE_LIMIT);
    json rule_names = json::array();
    int stage_rules = 0;
    for (const std::uint64_t instance : s.refs(list, "UIStateRuleInstance", RULE_LIMIT)) {
        const std::uint64_t rule = ref(instance, "UIStateRuleInstance", "<Rule>k__BackingField");
        if (rule == 0) handler_pending(std::string(MSG_OBJECT_ABSENT) + "UIStateRule");
        const auto [name, ns] = r.class_name(r.u64(rule));
        const std::pair<std::string_view, std::string_view> kind{ns, name};
        if (kind != STAGE_RULE && kind != COMMON_RULE) handler_pending(std::string(MSG_RULE_UNSUPPORTED) + ns + "." + name);
        if (kind == STAGE_RULE) ++stage_rules;
        rule_names.push_back(name);
    }
    if (stage_rules != 1) handler_pending(MSG_STAGE_RULE);

    const std::uint64_t group = ref(service, "UIStateService", "stackGroup");
    if (value(group, "UIStateStackGroup", "pauseDepth") != 0) handler_pending(MSG_STACK_PAUSED);
    const auto stacks = s.dictionary_values(ref(group, "UIStateStackGroup", "stackTable"), std::nullopt, std::nullopt, STACK_LIMIT);
    const json& kinds = value_of(value_of(source(), "enums"), "UIStateStackType");
    json counts = json::object();
    for (const char* kind : {"Notice", "Blocker", "Popup"}) {
        const json& key = value_of(kinds, kind);
        if (!key.is_number_integer()) handler_refuse(std::string(MSG_STACK_ABSENT) + kind);
        const auto found = std::find_if(stacks.begin(), stacks.end(), [&](const auto& entry) { return entry.first == key.get<std::int32_t>(); });
        if (found == stacks.end() || found->second == 0) handler_pending(std::string(MSG_STACK_ABSENT) + kind);
        counts[kind] = count(ref(found->second, "UIStateStack", "stateList"));
    }
    if (counts["Notice"] != 0 || counts["Blocker"] != 0 || counts["Popup"] == 0) handler_pending(MSG_NO_POPUP_DISPATCH);
    return {{"service_pointer", service}, {"rule_names", std::move(rule_names)}, {"stack_counts", std::move(counts)}};
}

json EscapeView::registry(const json& frame) {
    const auto ref = [&](std::uint64_t pointer, const std::string& name, const std::string& member) {
        return value(pointer, name, member).get<std::uint64_t>();
    };
    const std::uint64_t root = s.ui_system_root();
    const std::uint64_t binder = s.field(root, "UISystem", "uiExecuteBinder").get<std::uint64_t>();
    if (ref(binder, "UIExecuteBinder", "reservedHandler") != 0) handler_pending(MSG_HANDLER_RESERVED);
    if (count(ref(binder, "UIExecuteBinder", "pendingRregistrations")) != 0) handler_pending(MSG_REGISTRATIONS_PENDING);
    const json& back_key = value_of(value_of(value_of(source(), "enums"), "UIExecuteType"), "BackButton");
    if (!back_key.is_number_integer()) handler_refuse(MSG_BINDER_NOT_UNIQUE);
    std::uint64_t back = 0;
    int found = 0;
    for (const auto& [key, entry] : s.dictionary_values(ref(binder, "UIExecuteBinder", "executeBinders"), std::nullopt, std::nullopt, BINDER_LIMIT)) {
        if (key != back_key.get<std::int32_t>()) continue;
        back = entry;
        ++found;
    }
    if (found != 1 || back == 0) handler_pending(MSG_BINDER_NOT_UNIQUE);

    // The tag is a static of the back-button binder's own class.
    const std::uint64_t back_class = r.u64(back);
    if (r.class_name(back_class).first != "UIBackButtonExecuteBinder") handler_refuse(std::string(MSG_ANCESTOR_MISMATCH) + "UIBackButtonExecuteBinder");
    const auto& back_fields = fields(back, "UIBackButtonExecuteBinder");
    const std::uint64_t statics = r.u64(back_class + CLASS_STATICS_AT);
    if (statics == 0) handler_pending(std::string(MSG_OBJECT_ABSENT) + "BackButtonTag");
    const std::uint64_t text = le_word(s.watch(statics + static_cast<std::uint64_t>(static_cast<std::int64_t>(back_fields.at("BackButtonTag"))), 8), 8);
    std::string back_tag;
    if (text != 0) {
        s.watch(text + 16, 4);
        back_tag = r.string(text).value_or(std::string());
    }
    if (back_tag.empty()) handler_refuse(MSG_TAG_EMPTY);

    json handlers = json::array();
    for (const auto& [id, handler] : s.dictionary_values(ref(back, "UIBackButtonExecuteBinder", "managedIds"), std::nullopt, std::nullopt,
                                                         HANDLER_LIMIT)) {
        if (handler == 0) handler_pending(std::string(MSG_OBJECT_ABSENT) + "BackButton handler");
        const std::string kind = r.class_name(r.u64(handler)).first;
        std::uint64_t root_object = 0, graphic = 0, callback_delegate = 0;
        json execute_type;
        if (kind == "UIExecuteDefaultHandler") {
            root_object = ref(handler, kind, "<RootObject>k__BackingField");
            graphic = ref(handler, kind, "<TargetGraphic>k__BackingField");
            execute_type = value(handler, kind, "<ExecuteType>k__BackingField");
            callback_delegate = ref(handler, kind, "execute");
        } else if (kind == "ButtonInputControl") {
            const std::uint64_t control = ref(handler, kind, "buttonControl");
            root_object = ref(control, "ButtonControl", "<RootObject>k__BackingField");
            graphic = s.slot_raw(ref(control, "ButtonControl", "<RaycastTarget>k__BackingField"));
            execute_type = value(control, "ButtonControl", "<ExecuteType>k__BackingField");
        } else {
            handler_pending(std::string(MSG_HANDLER_TYPE_UNIMPLEMENTED) + kind);
        }
        if (execute_type != BACK_EXECUTE_TYPE) handler_refuse(MSG_HANDLER_TYPE_CHANGED);
        json row = material_escape_native::read_back_graphic_native(s, graphic, frame, back_tag);
        if (value_of(row, "instance_id") != id) handler_refuse(MSG_INSTANCE_DIFFERS);
        row["handler_pointer"] = handler;
        row["root_object_pointer"] = root_object;
        row["graphic_pointer"] = graphic;
        row["disposed"] = disposed(root_object);
        row["callback_delegate"] = callback_delegate;
        handlers.push_back(std::move(row));
    }
    return {{"execute_binder", binder}, {"back_button_binder", back}, {"back_tag", back_tag}, {"handlers", std::move(handlers)}};
}

json EscapeView::owned_panel(const json& binding, bool require_back) {
    const std::string family = member_text(binding, "source_family");
    if (family != "native_alter" && family != "native_craft") handler_refuse(MSG_UNKNOWN_FAMILY);
    if (!panel_read) handler_pending(MSG_PANEL_READ_ABSENT);
    const DetailPanel panel = panel_read(family);
    const std::uint64_t pointer = panel.pointer;
    if (pointer == 0 || pointer != material_close::ui_pointer(value_of(binding, "target_ui_pointer"))) handler_pending(MSG_DETAIL_CHANGED);
    const std::uint64_t handle = value(pointer, "MMMLPopupUIInstanceBase", "handle").get<std::uint64_t>();
    if (value(handle, "MMMLUIHandle", "shouldActive") != true ||
        (require_back && value(handle, "MMMLUIHandle", "shouldDisableBackButton") != false)) {
        handler_pending(MSG_BACK_INACTIVE);
    }
    if (is_blank(panel.window_id) || panel.window_id != value_of(binding, "window_id")) handler_pending(MSG_WINDOW_CHANGED);
    if (is_blank(panel.event_id) || panel.event_id != value_of(binding, "event_id")) handler_pending(MSG_CLOSE_MODEL);
    return {{"pointer", pointer}, {"handle", handle}, {"recipe", panel.recipe}, {"event_id", panel.event_id}};
}

json EscapeView::observe(const json& binding, const json& frame) {
    verify_methods();
    const json panel = owned_panel(binding);
    const json stage = stage_dispatch();
    const json found = registry(frame);
    const json chosen = select_primary_handler(found.at("handlers").get<std::vector<json>>());
    const std::uint64_t delegate = chosen.at("callback_delegate").get<std::uint64_t>();
    if (delegate == 0) handler_pending(MSG_NO_OWN_CALLBACK);
    const json cb = callback(delegate);
    const json& target = cb.at("callback_target");
    const std::uint64_t method = cb.at("callback_method").get<std::uint64_t>();
    const bool closes = (target == panel.at("pointer") && method == s.base() + POPUP_CLOSE_RVA) ||
                        (target == panel.at("handle") && method == s.base() + HANDLE_BEGIN_CLOSE_RVA);
    if (!closes) handler_pending(MSG_NOT_POPUP_CLOSE);
    try {
        s.assert_stable();
    } catch (const mini_torvek::MapReadPending&) {
        handler_pending(MSG_CHANGED_DURING);
    }
    const json identity = {{"target_ui_pointer", panel.at("pointer")},
                           {"handler_pointer", chosen.at("handler_pointer")},
                           {"root_object_pointer", chosen.at("root_object_pointer")},
                           {"target_game_object", value_of(chosen, "game_object")},
                           {"callback_pointer", cb.at("callback_pointer")},
                           {"callback_method", cb.at("callback_method")},
                           {"callback_target", target}};
    json rows = json::array();
    for (const json& row : found.at("handlers")) {
        json kept = json::object();
        for (const char* key : {"game_object", "instance_id", "tag", "active_in_hierarchy", "lossy_scale", "sorting_order", "depth", "disposed",
                                "handler_pointer", "root_object_pointer", "graphic_pointer", "callback_delegate"}) {
            kept[key] = value_of(row, key);
        }
        rows.push_back(std::move(kept));
    }
    json out = identity;
    out["scene_signature"] = quest_ui_actions::detail::digest({{"stage", stage},
                                                              {"registry", rows},
                                                              {"binder_pointer", found.at("execute_binder")},
                                                              {"back_binder_pointer", found.at("back_button_binder")},
                                                              {"panel", panel},
                                                              {"source_family", value_of(binding, "source_family")},
                                                              {"recipe_id", value_of(binding, "recipe_id")},
                                                              {"identity", identity}});
    out["raw_recipe_id"] = panel.at("recipe");
    return out;
}

json select_primary_handler(const std::vector<json>& rows) {
    const json* best = nullptr;
    std::pair<std::int64_t, std::int64_t> best_order{0, 0};
    bool tied = false;
    for (const json& row : rows) {
        if (value_of(row, "tag_comparison_verified") == true && value_of(row, "tag_matches") == false) continue;
        if (value_of(row, "back_tag_verified") != true) handler_pending(MSG_TAG_UNAVAILABLE);
        if (value_of(row, "tag_matches") != true || value_of(row, "active_in_hierarchy") == false) continue;
        if (!value_of(row, "active_in_hierarchy").is_boolean()) handler_pending(MSG_ACTIVE_UNAVAILABLE);
        if (value_of(row, "lossy_scale_threshold_verified") != true) handler_pending(MSG_SCALE_UNVERIFIED);
        const json& scale = value_of(row, "lossy_scale");
        if (!scale.is_array() || scale.size() != 3) handler_refuse(MSG_INVALID_SCALE);
        double squared = 0;
        for (const json& v : scale) {
            if (!v.is_number() || !std::isfinite(v.get<double>())) handler_refuse(MSG_INVALID_SCALE);
            squared += v.get<double>() * v.get<double>();
        }
        if (squared < NEGLIGIBLE_SCALE_SQUARED) continue;
        const json& disposed = value_of(row, "disposed");
        if (disposed == true) continue;
        if (!disposed.is_boolean()) handler_pending(MSG_LIFECYCLE_UNAVAILABLE);
        const json& sorting = value_of(row, "sorting_order");
        const json& depth = value_of(row, "depth");
        if (!sorting.is_number_integer() || !depth.is_number_integer()) handler_refuse(MSG_SORT_DEPTH);
        const std::pair<std::int64_t, std::int64_t> order{sorting.get<std::int64_t>(), depth.get<std::int64_t>()};
        if (best == nullptr || order > best_order) {
            best = &row;
            best_order = order;
            tied = false;
        } else if (order == best_order) {
            tied = true;
        }
    }
    if (best == nullptr) handler_pending(MSG_NO_HANDLER);
    if (tied) handler_pending(MSG_EQUAL_ORDER);
    return *best;
}

}  // namespace torvek2::material_escape
