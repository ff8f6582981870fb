#include "torvek2/observers/story_ui_observer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/character_memory.hpp"
#include "mini_torvek/memory/client_byte_range.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"
#include "torvek2/observers/story_inventory_entry.hpp"
#include "torvek2/observers/story_read_view.hpp"
#include "torvek2/observers/story_ui_read.hpp"
#include "torvek2/programs/objective_occurrence.hpp"
#include "torvek2/programs/typed_objective_operands.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/ui/memory_refusal.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/ui_map.hpp"

namespace torvek2::story_ui {

using nlohmann::json;

namespace {

[[noreturn]] void story_pending(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }
[[noreturn]] void story_refuse(std::string_view text) { throw MemoryRefusal(std::string(text)); }

std::uint64_t story_word(const std::string& bytes, std::size_t at, int width) { return mini_torvek::little_endian(bytes, at, width); }

// The closed game lists a story box keeps its pages in.
constexpr std::string_view PAGE_LISTS[] = {"MMList`1", "MMReadOnlyList`1"};

// Element bytes of one StoryBoxPageData and where its fields must lie.
constexpr std::uint32_t PAGE_SIZE = 16;
constexpr std::int32_t INTERVAL_AT = 16;
constexpr std::int32_t CONTENT_AT = 24;
constexpr std::uint64_t ARRAY_DATA_AT = 32;
constexpr std::uint64_t STRING_LENGTH_AT = 16;
constexpr std::uint64_t STRING_DATA_AT = 20;

}  // namespace

namespace {

// The navigation source the story file pins: the exact path, and the
// SHA-256 of the file's bytes below `data_root` as they are now. Only the
// one fixed path is ever opened.
void story_navigation_pin(const std::filesystem::path& data_root, const json& document) {
    const json& pin = value_of(document, "inventory_navigation_source");
    const json& path = value_of(pin, "path");
    const json& sha = value_of(pin, "sha256");
    if (!path.is_string() || path.get<std::string>() != NAVIGATION_SOURCE_REF || !sha.is_string() || sha.get<std::string>().size() != 64) {
        story_refuse(MSG_NAVIGATION_PIN);
    }
    std::string bytes;
    try {
        bytes = base::read_file(data_root / std::string(NAVIGATION_SOURCE_REF));
    } catch (const std::exception&) {
        story_refuse(MSG_NAVIGATION_PIN);
    }
    if (base::sha256_hex(bytes) != sha.get<std::string>()) story_refuse(MSG_NAVIGATION_PIN);
}

}  // namespace

RootDocument story_source(const std::filesystem::path& data_root) {
    return root_document(data_root, SOURCE_REF, {}, [&data_root](const json& document) { story_navigation_pin(data_root, document); });
}

std::string digest(const json& value) {
    base::CanonicalStyle style;
    style.ensure_ascii = false;
    return base::sha256_hex(base::dump_canonical(value, style));
}

const json& StoryUISession::story_shape(const std::string& name, const std::optional<std::string>& ns) {
    if (!story_document_) story_document_ = story_source(sources().data_root).document;
    const json* found = nullptr;
    for (const json& row : array_or_empty(value_of(*story_document_, "classes"))) {
        if (value_text(value_of(row, "name")) != name || (ns && value_text(value_of(row, "namespace")) != *ns)) continue;
        if (found != nullptr) story_refuse(std::string(MSG_AMBIGUOUS_TYPE) + name);
        found = &row;
    }
    return found != nullptr ? *found : QuestUIActionSession::source_shape(name, ns);
}

std::vector<std::uint64_t> StoryUISession::current_instances(const std::string& name, const json* shape) {
    const json& wanted = shape != nullptr ? *shape : story_shape(name);
    const json& ns = value_of(wanted, "namespace");
    if (value_text(value_of(wanted, "name")) != name || !ns.is_string()) story_refuse(MSG_INSTANCE_SHAPE);
    const std::pair<std::string, std::string> klass{name, ns.get<std::string>()};
    std::vector<std::uint64_t> found;
    for_each_active_instance({.singleton_pending = MSG_SINGLETON_ABSENT.data(),
                              .handle_changed = "current UI instance handle layout changed",
                              .default_limit = 4096},
                             [&](const std::pair<std::string, std::string>& runtime, std::uint64_t instance) {
                                 if (runtime == klass) found.push_back(instance);
                             });
    return found;
}

json StoryUISession::story_layout(std::uint64_t handle) {
    json layout = processing_layout(handle, false);
    // The binding works on a copy: a failure leaves no half-bound candidate.
    json bound = layout;
    try {
        bind_runtime_callbacks(bound, handle);
        layout = std::move(bound);
    } catch (const std::exception& e) {
        layout["callback_missing"] = json::array({e.what()});
    }
    return layout;
}

json planner_receipt(const json& frame) {
    const json& pending = value_of(frame, "pending_input");
    if (!pending.is_object()) return json::object();
    if (const json& receipt = value_of(pending, "planner_receipt"); receipt.is_object()) return receipt;
    if (const json& receipt = value_of(pending, "receipt"); receipt.is_object()) return receipt;
    return pending;
}

StoryView::StoryView(quest_ui_actions::QuestUIActionSession& session)
    : EscapeView(session, story_source(session.sources().data_root), SOURCE_REF, MSG_VERSION) {}

StoryView::StoryView(quest_ui_actions::QuestUIActionSession& session, const RootDocument& document, std::string_view ref)
    : EscapeView(session, document, ref, MSG_VERSION) {}

std::string StoryView::story_ref() const {
    std::string ref(SOURCE_REF);
    ref += '#';
    ref += value_text(value_of(source(), "source_hash"));
    return ref;
}

std::string StoryView::text(std::uint64_t pointer) {
    if (pointer == 0) story_pending(MSG_STRING_ABSENT);
    if (r.class_name(r.u64(pointer)) != std::make_pair(std::string("String"), std::string("System"))) story_refuse(MSG_STRING_TYPE);
    const auto length = static_cast<std::int32_t>(story_word(s.watch(pointer + STRING_LENGTH_AT, 4), 0, 4));
    if (length < 0 || length > STRING_LIMIT) story_refuse(MSG_STRING_LENGTH);
    if (length == 0) return {};
    const auto decoded = base::utf16_bytes_to_utf8(s.watch(pointer + STRING_DATA_AT, 2 * static_cast<std::size_t>(length)),
                                                   base::ByteOrder::little_endian);
    if (!decoded) story_refuse(MSG_STRING_TYPE);
    return *decoded;
}

json StoryView::pages(std::uint64_t pointer) {
    if (pointer == 0) story_pending(std::string(material_escape::MSG_OBJECT_ABSENT) + "Pages");
    std::uint64_t klass = r.u64(pointer);
    const std::string list_name = r.class_name(klass).first;
    if (std::find(std::begin(PAGE_LISTS), std::end(PAGE_LISTS), list_name) == std::end(PAGE_LISTS)) story_refuse(MSG_PAGES_TYPE);
    // The first class up the chain that holds all three counters.
    const mini_torvek::FieldLayout* size = nullptr;
    const mini_torvek::FieldLayout* array = nullptr;
    const mini_torvek::FieldLayout* version = nullptr;
    for (int step = 0; step < PAGE_LIST_CLASS_WALK && klass != 0; ++step) {
        const mini_torvek::FieldLayout *sz = nullptr, *ar = nullptr, *ve = nullptr;
        for (const mini_torvek::FieldLayout& f : r.layout(klass).fields) {
            const std::string bare = mini_torvek::strip_underscores(f.name);
            if (bare == "size") sz = &f;
            if (bare == "array") ar = &f;
            if (bare == "version") ve = &f;
        }
        if (sz && ar && ve) {
            size = sz;
            array = ar;
            version = ve;
            break;
        }
        klass = r.u64(klass + material_escape::CLASS_PARENT_AT);
    }
    if (size == nullptr) story_refuse(MSG_PAGE_FIELDS);
    if (array->type_code != mini_torvek::TYPE_SZARRAY || size->type_code != mini_torvek::TYPE_I4 ||
        version->type_code != mini_torvek::TYPE_I4) {
        story_refuse(MSG_PAGE_FIELD_TYPES);
    }
    const auto at = [&](const mini_torvek::FieldLayout* f) { return pointer + static_cast<std::uint64_t>(static_cast<std::int64_t>(f->offset)); };
    const auto count = static_cast<std::int32_t>(story_word(s.watch(at(size), 4), 0, 4));
    s.watch(at(version), 4);
    if (count < 1 || count > PAGE_LIMIT) story_pending(MSG_PAGE_BOUND);
    const std::uint64_t items = story_word(s.watch(at(array), 8), 0, 8);
    const auto shape = s.array(items, std::string("StoryBoxPageData[]"), PAGE_SIZE, PAGE_ARRAY_LIMIT);
    // The element class against the declared page shape.
    const std::uint64_t element_class = r.u64(r.u64(items) + 64);
    const mini_torvek::ClassLayout& element = r.layout(element_class);
    const json& declared = this->shape("StoryBoxPageData");
    if (element.name != value_text(value_of(declared, "name")) || element.namespace_ != value_text(value_of(declared, "namespace"))) {
        story_refuse(MSG_PAGE_LAYOUT);
    }
    const mini_torvek::FieldLayout* interval = element.field("StayInterval");
    const mini_torvek::FieldLayout* content = element.field("Content");
    if (interval == nullptr || content == nullptr || interval->offset != INTERVAL_AT || content->offset != CONTENT_AT ||
        interval->type_code != mini_torvek::TYPE_R4 || content->type_code != mini_torvek::TYPE_STRING || shape.element_size != PAGE_SIZE ||
        static_cast<std::uint64_t>(count) > shape.length) {
        story_refuse(MSG_PAGE_LAYOUT);
    }
    json out = json::array();
    for (std::int32_t i = 0; i < count; ++i) {
        const std::string bytes = s.watch(items + ARRAY_DATA_AT + PAGE_SIZE * static_cast<std::uint64_t>(i), PAGE_SIZE);
        const float stay = std::bit_cast<float>(static_cast<std::uint32_t>(story_word(bytes, 0, 4)));
        if (!std::isfinite(stay) || stay < 0) story_refuse(MSG_PAGE_INTERVAL);
        out.push_back({{"content", text(story_word(bytes, 8, 8))}, {"stay_interval", static_cast<double>(stay)}});
    }
    return out;
}

std::pair<std::uint64_t, std::uint64_t> StoryView::story_parent(std::uint64_t ui) {
    if (ui == 0) story_pending(std::string(material_escape::MSG_OBJECT_ABSENT) + std::string(STORY_UI_TYPE));
    const json& declared = shape(std::string(STORY_BASE));
    const std::pair<std::string, std::string> wanted{std::string(STORY_BASE), value_text(value_of(declared, "namespace"))};
    std::uint64_t klass = r.u64(ui);
    bool found = false;
    for (int step = 0; step < STORY_BASE_CLASS_WALK && klass != 0; ++step) {
        if (r.class_name(klass) == wanted) {
            found = true;
            break;
        }
        klass = r.u64(klass + material_escape::CLASS_PARENT_AT);
    }
    if (!found) story_refuse(MSG_PARENT);
    // The closed class's own layout: the open shape's offsets are never used.
    std::vector<std::string> names;
    for (const json& f : array_or_empty(value_of(declared, "fields"))) names.push_back(value_text(value_of(f, "name")));
    const mini_torvek::ClassLayout& layout = r.layout(klass);
    if (layout.field_names() != names) story_refuse(MSG_PARENT_LAYOUT);
    std::uint64_t refs[2] = {0, 0};
    const char* members[2] = {"<uiHandle>k__BackingField", "<UIState>k__BackingField"};
    for (int i = 0; i < 2; ++i) {
        const mini_torvek::FieldLayout* f = layout.field(members[i]);
        if (f == nullptr || (f->type_code != mini_torvek::TYPE_CLASS && f->type_code != mini_torvek::TYPE_VAR &&
                             f->type_code != mini_torvek::TYPE_GENERICINST) ||
            f->offset < PARENT_FIELD_MIN || f->offset > PARENT_FIELD_MAX) {
            story_refuse(MSG_PARENT_LAYOUT);
        }
        refs[i] = story_word(s.watch(ui + static_cast<std::uint64_t>(f->offset), 8), 0, 8);
    }
    if (refs[0] == 0 || refs[1] == 0 || refs[0] == refs[1]) story_pending(MSG_HANDLE_STATE);
    fields(refs[1], "StoryBoxUIState");
    fields(refs[0], "MMMLUIHandle");
    return {refs[0], refs[1]};
}

json StoryView::story(std::uint64_t ui, const json& frame) {
    verify_methods();
    const auto [handle, state] = story_parent(ui);
    const std::uint64_t pages_pointer = value(state, "StoryBoxUIState", "Pages").get<std::uint64_t>();
    const json page_rows = pages(pages_pointer);

    // The view model root (forest, element id) and its data element.
    const std::string root = s.watch(address(handle, "MMMLUIHandle", "<ViewModelRoot>k__BackingField"), 12);
    mini_torvek::XForestView forest(s, story_word(root, 0, 8));
    const auto root_id = static_cast<std::int32_t>(story_word(root, 8, 4));
    const json data_ref = value_of(forest.attributes(root_id, {"data"}), "data");
    const json& data_id = value_of(data_ref, "element_id");
    if (!data_id.is_number_integer() || value_of(data_ref, "forest") != json(forest.forest())) story_pending(MSG_DATA_ELEMENT);
    const json data = forest.attributes(data_id.get<std::int32_t>(), {"pageCount", "showButtons", "storyBoxClicked", "currentPageIndex",
                                                                        "nextButtonClicked", "closeButtonClicked"});
    const json& page_count = value_of(data, "pageCount");
    const json& index = value_of(data, "currentPageIndex");
    const json& shown = value_of(data, "showButtons");
    const auto pages_read = static_cast<std::int64_t>(page_rows.size());
    if (!index.is_number_integer() || !page_count.is_number_integer() || page_count.get<std::int64_t>() != pages_read ||
        index.get<std::int64_t>() < 0 || index.get<std::int64_t>() >= pages_read || !shown.is_boolean()) {
        story_pending(MSG_MODEL_STATE);
    }

    json semantics = {{"ui_kind", "story"},
                      {"ui_pointer", ui},
                      {"handle", handle},
                      {"pages_pointer", pages_pointer},
                      {"pages_fingerprint", digest(page_rows)},
                      {"page_index", index},
                      {"page_count", page_count},
                      {"show_buttons", shown},
                      {"current_model_element", data_id}};
    json record = {{"present", true}, {"ui_pointer", ui}, {"handle", handle}, {"pages", page_rows}, {"source_hash", value_of(source(), "source_hash")},
                   {"source_refs", json::array({story_ref()})}};
    if (pages_read == 1) {
        // The game's own timer or finish turns a one-page box: no input.
        semantics["stage"] = "timer_wait";
        record["stage"] = "timer_wait";
        record["pointer_semantics"] = semantics;
        record["candidate"] = nullptr;
        record["missing"] = json::array({ONE_PAGE_WAIT});
        s.assert_stable();
        return record;
    }
    const std::string stage = !shown.get<bool>() ? "reveal" : index.get<std::int64_t>() == pages_read - 1 ? "close" : "next";
    const std::string callback_name = value_text(value_of(value_of(value_of(source(), "mmml"), "callback_binding"), stage));
    const json& callback = value_of(data, callback_name);
    if (callback_name.empty() || !flag_is_true(callback, "event_present") || !value_of(callback, "event_id").is_number_integer()) {
        story_pending(MSG_CALLBACK);
    }
    const json& event_id = callback["event_id"];
    semantics["stage"] = stage;
    semantics["event_id"] = event_id;

    json layout = s.processing_layout(handle, false);
    layout["ui_pointer"] = ui;
    layout["ui_type"] = STORY_UI_TYPE;
    s.bind_runtime_callbacks(layout, handle);
    const std::string tag = stage == "reveal" ? "RoundRect" : "Button.Base";
    std::vector<const json*> matches;
    for (const json& c : array_or_empty(value_of(layout, "candidates"))) {
        if (value_of(c, "model_event_id") == event_id && value_of(value_of(c, "runtime_attributes"), "disabled") != json(true) &&
            text_is(c, "tag", tag)) {
            matches.push_back(&c);
        }
    }
    if (matches.size() != 1) story_pending(MSG_CONTROL);
    json candidate = *matches.front();
    json geometry;
    if (stage == "reveal") {
        const json& control_value = value_of(candidate, "control_pointer");
        const std::uint64_t element = control_value.is_number_unsigned() ? control_value.get<std::uint64_t>() : 0;
        if (element == 0) story_pending(MSG_BODY_REGISTRATION);
        fields(element, "MMMLRoundRectElement");
        const auto controller = value(element, "MMMLRoundRectElement", "raycastTargetController").get<std::uint64_t>();
        if (controller == 0 || value(controller, "RaycastTargetController", "owner").get<std::uint64_t>() != element ||
            !value(controller, "RaycastTargetController", "registeredOnClick").get<bool>()) {
            story_pending(MSG_BODY_REGISTRATION);
        }
        if (value(controller, "RaycastTargetController", "onClick", "i32") != event_id) story_pending(MSG_BODY_CALLBACK);
        const auto graphic = value(controller, "RaycastTargetController", "graphic").get<std::uint64_t>();
        const auto slot = value(element, "MMMLRoundRectElement", "uiSlot").get<std::uint64_t>();
        if (graphic == 0 || s.slot_raw(slot) != graphic) story_refuse(MSG_GRAPHIC_SLOT);
        const json& root_object = value_of(candidate, "root_object_pointer");
        geometry = s.read_graphic_geometry(graphic, root_object.is_number_unsigned() ? root_object.get<std::uint64_t>() : 0, element, ui, frame);
        candidate["handler_pointer"] = controller;
        candidate["event_kind"] = "mmml-raycast-controller";
    } else {
        const json& button = value_of(candidate, "button_pointer");
        if (!button.is_number_unsigned() || button.get<std::uint64_t>() == 0) story_pending(MSG_BUTTON);
        geometry = s.read_control_geometry(button.get<std::uint64_t>(), ui, frame);
        candidate["event_kind"] = "mmml-event";
    }
    for (const auto& [key, v] : geometry.items()) candidate[key] = v;
    candidate["window_kind"] = "mmml-window";
    candidate["window_id"] = value_of(layout, "window_id");
    record["stage"] = stage;
    record["pointer_semantics"] = semantics;
    record["candidate"] = candidate;
    record["window_id"] = value_of(layout, "window_id");
    record["pointer_state"] = s.current_pointer_state();
    record["missing"] = json::array();
    s.assert_stable();
    return record;
}

json StoryView::fake_item_card(std::uint64_t ui, const json& frame) {
    verify_methods();
    const std::string card = "DetailCardUIInstance";
    const auto flag = [&](const char* name) { return value(ui, card, name).get<bool>(); };
    for (const char* name : {"isInitialized", "isActivated", "isPanelOpened"}) {
        if (!flag(name)) story_pending(std::string(MSG_CARD_INACTIVE) + name);
    }
    for (const char* name : {"isClosing", "isMotioning", "isSwapped", "isResultWaiting"}) {
        if (flag(name)) story_pending(std::string(MSG_CARD_UNSTABLE) + name);
    }
    const auto ref = [&](std::uint64_t pointer, const std::string& name, const std::string& member) {
        return value(pointer, name, member).get<std::uint64_t>();
    };
    if (ref(ui, card, "reservedCardUIInfo") != 0) story_pending(MSG_CARD_REPLACEMENT);

    // The fake item: the card info is, or derives from, the quest fake item's.
    const std::uint64_t info = ref(ui, card, "cardInfo");
    const json fake_item_id = value(info, "QuestFakeItemCardUIInfo", "QuestFakeItemSheetId", "i32");

    // The handler and the button group belong to this card.
    const std::uint64_t handler = ref(ref(ui, card, "wiring"), "DetailCardUIInstanceWiring", "buttonHandler");
    if (ref(handler, "ItemCardUIButtonHandler", "instance") != ui) story_refuse(MSG_CARD_HANDLER);
    const std::uint64_t facade = ref(ui, card, "ui");
    const std::uint64_t group = ref(facade, "DetailCardUIFacade", "buttonControl");
    if (group == 0 || ref(ref(facade, "DetailCardUIFacade", "cardControl"), "DetailCardUIControl", "<ButtonControl>k__BackingField") != group) {
        story_refuse(MSG_CARD_GROUP);
    }

    // The one element under the Use key, itself of the Use type.
    const json& use_value = value_of(source(), "use_button_value");
    if (!use_value.is_number_integer()) story_refuse(MSG_USE_ENUM);
    const auto use = use_value.get<std::int64_t>();
    const auto elements = s.dictionary_values(ref(group, "DetailCardUIButtonControl", "elements"), std::string("DetailCardUIButtonType"),
                                              std::string("DetailCardUIButtonElementControl"), CARD_BUTTON_LIMIT);
    std::vector<std::uint64_t> found;
    for (const auto& [key, element] : elements) {
        if (key == use) found.push_back(element);
    }
    if (found.size() != 1 || found.front() == 0) story_pending(MSG_USE_CONTROL);
    const std::uint64_t element = found.front();
    const std::string element_class(USE_CLICK_OWNER);
    if (value(element, element_class, "buttonType", "i32").get<std::int64_t>() != use) story_refuse(MSG_USE_ENUM);
    if (const std::uint64_t reason = ref(element, element_class, "disabledReason"); reason != 0 && !text(reason).empty()) {
        story_pending(MSG_USE_DISABLED_REASON);
    }
    const std::uint64_t button = ref(element, element_class, "buttonControl");
    if (!value(button, "ButtonControl", "interactable").get<bool>() || !value(button, "ButtonControl", "enabled").get<bool>()) {
        story_pending(MSG_USE_DISABLED);
    }

    // One click path only: the Use element's own handler, single-cast.
    const std::uint64_t selection = ref(button, "ButtonControl", "<SelectionControl>k__BackingField");
    const std::string selection_class = "DefaultButtonSelectionControl";
    if (ref(selection, selection_class, "ClickedWithTouchDeviceType") != 0 || ref(selection, selection_class, "ClickedWithMouseButtonType") != 0) {
        story_refuse(MSG_USE_EXTRA_CALLBACK);
    }
    const std::uint64_t delegate = ref(selection, selection_class, "ClickedWithTouchInputMethod");
    if (delegate == 0) story_refuse(MSG_USE_CALLBACK);
    if (ref(delegate, "MulticastDelegate", "delegates") != 0) story_refuse(MSG_USE_MULTICAST);
    std::optional<std::uint64_t> handler_rva;
    for (const json& m : array_or_empty(value_of(source(), "methods"))) {
        if (!text_is(m, "owner", USE_CLICK_OWNER) || !text_is(m, "name", USE_CLICK_METHOD)) continue;
        const json& rva = value_of(m, "rva");
        if (handler_rva || !rva.is_number_integer() || rva.get<std::int64_t>() < 0) story_refuse(MSG_USE_CALLBACK);
        handler_rva = static_cast<std::uint64_t>(rva.get<std::int64_t>());
    }
    if (!handler_rva) story_refuse(MSG_USE_CALLBACK);
    const std::uint64_t method = ref(delegate, "Delegate", "method_ptr");
    if (method != s.base() + *handler_rva || ref(delegate, "Delegate", "m_target") != element) story_refuse(MSG_USE_CALLBACK);

    json candidate = s.read_control_geometry(button, ui, frame);
    candidate["index"] = use;
    candidate["window_id"] = ui;
    candidate["window_kind"] = "native-ui-root";
    candidate["event_kind"] = "native-button-delegate";
    candidate["model_event_id"] = delegate;
    candidate["button_pointer"] = button;
    const json semantics = {{"ui_kind", CARD_UI_KIND},
                            {"ui_pointer", ui},
                            {"card_info_pointer", info},
                            {"fake_item_id", fake_item_id},
                            {"handler_pointer", handler},
                            {"callback_pointer", delegate},
                            {"callback_target", element},
                            {"callback_method_rva", method - s.base()},
                            {"use_button_value", use}};
    json record = {{"present", true},
                   {"ui_pointer", ui},
                   {"stage", "use"},
                   {"pointer_semantics", semantics},
                   {"candidate", std::move(candidate)},
                   {"window_id", ui},
                   {"source_hash", value_of(source(), "source_hash")},
                   {"source_refs", json::array({story_ref()})},
                   {"pointer_state", s.current_pointer_state()},
                   {"missing", json::array()}};
    s.assert_stable();
    return record;
}

void StoryUISession::verify_mmml() {
    // The map is held while its range is looked at.
    const std::shared_ptr<const json> map = current_ui_map(sources().data_root);
    const json& range = value_of(*map, "current_mmml_source_range");
    // The range comes from a data file: confine it before anything is read.
    const mini_torvek::ClientByteRange confined =
        mini_torvek::client_byte_range(std::filesystem::path(reader().image()).parent_path(), value_of(range, "relative_path"),
                                       value_of(range, "offset"), value_of(range, "length"));
    if (confined.fault != mini_torvek::ClientRangeFault::none) story_refuse(MSG_MMML_REVISION);
    std::error_code error;
    const mini_torvek::ClientRangeDigest read = mini_torvek::client_range_digest(confined, error);
    const json& pinned = value_of(range, "raw_sha256");
    if (error || read.length != confined.length || !pinned.is_string() || read.sha256 != pinned.get<std::string>()) story_refuse(MSG_MMML_REVISION);
}

namespace {

// The fake item id of the normalized item operands.
std::int32_t story_item_id(const json& operands) {
    const json& named = value_of(operands, "operands");
    const json& item = is_present(named, "quest_fake_item") ? value_of(named, "quest_fake_item") : value_of(named, "item");
    const json& id = value_of(item, "id");
    if (!id.is_number_integer()) story_refuse(MSG_CARD_MISMATCH);
    return id.get<std::int32_t>();
}

// Whether any definition page names a localization token.
bool story_localized(const json& program) {
    for (const json& row : array_or_empty(value_of(value_of(value_of(value_of(program, "data"), "values"), "StoryBoxList"), "items"))) {
        if (flag_is_true(value_of(value_of(row, "values"), "Text_L10nToken"), "has_value")) return true;
    }
    return false;
}

void story_merge_refs(json& refs, const json& more) {
    for (const json& ref : array_or_empty(more)) {
        if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(ref);
    }
}

}  // namespace

StoryUIRead::StoryUIRead() = default;
StoryUIRead::StoryUIRead(StoryUIRead&&) noexcept = default;
StoryUIRead& StoryUIRead::operator=(StoryUIRead&&) noexcept = default;
StoryUIRead::~StoryUIRead() = default;

CurrentProgram current_program(const std::filesystem::path& data_root, const json& node, const json& frame) {
    const json* found = nullptr;
    int count = 0;
    for (const json& program : array_or_empty(value_of(frame, "objective_programs"))) {
        if (!objective_occurrence::current_objective_occurrence(program, frame, node, json())) continue;
        found = &program;
        ++count;
    }
    if (count != 1) story_refuse(MSG_ONE_PROGRAM);
    std::shared_ptr<const json> normalized = shared_objective_operands(data_root, *found, node);
    const json& operands = *normalized;
    const std::string operation = value_text(value_of(operands, "operation"));
    if (!flag_is_true(operands, "ready") || (operation != "objective.read_story" && operation != "objective.use_quest_item")) {
        std::string reasons;
        for (const json& gap : array_or_empty(value_of(operands, "missing"))) {
            if (!reasons.empty()) reasons += ',';
            reasons += value_text(gap);
        }
        story_refuse(std::string(MSG_DEFINITION_INCOMPLETE) + reasons);
    }
    return {*found, std::move(normalized)};
}

std::pair<mini_torvek::CharacterContext, std::string> StoryUISession::character_root() {
    mini_torvek::Reader& r = reader();
    const mini_torvek::CharacterContext context = mini_torvek::active_context(r, base(), *character_plan_);
    const json identity = mini_torvek::detail::identity_value(r, context.identity_pointer, identity_class_, identity_shape_);
    return {context, value_text(value_of(identity, "character_id"))};
}

StoryUIRead StoryUISession::observe_story_ui(const json& frame) {
    clear_guards();
    StoryUIRead read;
    std::tie(read.context, read.character) = character_root();
    if (read.character.empty() || read.character != value_text(value_of(frame, "character_id"))) story_refuse(MSG_CHARACTER_CHANGED);

    StoryView view(*this);
    view.verify_methods();
    verify_mmml();
    const json& node = value_of(frame, "story_ui_node");
    const CurrentProgram current = current_program(sources().data_root, node, frame);
    const json& program = current.program;
    const json& operands = current.operands();
    const bool story = text_is(operands, "operation", "objective.read_story");
    const std::vector<std::uint64_t> shown = current_instances(story ? std::string(STORY_UI_TYPE) : std::string("DetailCardUIInstance"));
    if (shown.size() > 1) story_pending(MSG_UI_AMBIGUOUS);

    read.record = {{"present", false}, {"absence_confirmed", true}, {"missing", json::array()}};
    if (shown.size() == 1) {
        read.record = story ? view.story(shown.front(), frame) : view.fake_item_card(shown.front(), frame);
        if (story && story_localized(program)) {
            try {
                read.record["replicated_story"] = story_read::StoryReadView(*this).read(frame, read.context);
            } catch (const mini_torvek::MapReadPending&) {
                // Without the server pages the binding refuses the box by its own reason.
            }
        }
    } else if (!story) {
        read.item_id = story_item_id(operands);
        read.entries = std::make_unique<inventory_entry::InventoryEntryView>(*this);
        const std::vector<std::uint64_t> inventories = current_instances("EquipmentInventoryUIInstance");
        if (inventories.size() > 1) story_pending(MSG_INVENTORY_AMBIGUOUS);
        if (inventories.size() == 1) {
            read.window = read.entries->inventory_window(inventories.front(), frame, read.item_id);
            read.record = json();
        } else {
            const std::vector<std::uint64_t> huds = current_instances("InventoryButtonUIInstance");
            if (huds.size() > 1) story_pending(MSG_HUD_AMBIGUOUS);
            if (huds.size() == 1) read.record = read.entries->hud(huds.front(), frame, read.item_id);
        }
    }
    return read;
}

json StoryUISession::record_story_ui(json record, const json& frame) {
    const std::string observed_at = base::iso_utc(sources().time().utc_now());

    const std::string label = value_text(value_of(*story_source(sources().data_root).document, "source_hash"));
    json refs = json::array({std::string(SOURCE_REF) + "#" + label});
    story_merge_refs(refs, value_of(value_of(record, "navigation"), "source_refs"));
    story_merge_refs(refs, value_of(value_of(record, "replicated_story"), "source_refs"));
    record["source"] = RECORD_SOURCE;
    record["source_hash"] = label;
    record["source_refs"] = refs;
    record["observed_at"] = observed_at;
    for (const char* key : {"session_id", "character_id", "process_started_at", "frame_id", "window_signature"}) record[key] = value_of(frame, key);
    record["stable"] = true;
    return record;
}

void StoryUISession::confirm_story_ui(const StoryUIRead& read) {
    const auto [context_after, character_after] = character_root();
    if (!(context_after == read.context) || character_after != read.character) story_pending(MSG_ROOT_CHANGED);
    assert_stable();
}

StoryScene::StoryScene(std::unique_ptr<StoryUISession> session) : session_(std::move(session)) {
    if (!session_) story_refuse(quest_ui_actions::MSG_REUSED_PID);
    pid_ = session_->reader().pid();
    started_at_ = session_->reader().started_at_text();
}

StoryScene::~StoryScene() = default;

json StoryScene::current_layout(const std::string& target_id) { return session_->current_layout(target_id); }
std::filesystem::path StoryScene::data_root() const { return session_->sources().data_root; }

json StoryScene::attach_current_geometry(json snapshot, const json& frame) { return session_->attach_current_geometry(std::move(snapshot), frame); }

void StoryScene::assert_stable() { session_->assert_stable(); }

StorySessionFactory story_session_factory(mini_torvek::ReadSources sources) {
    return [sources = std::move(sources)](std::uint32_t pid) {
        return std::make_unique<StoryUISession>(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources);
    };
}

}  // namespace torvek2::story_ui
