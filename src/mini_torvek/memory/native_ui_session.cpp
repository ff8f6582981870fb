// The current UI read session and the model forest view.
#include <algorithm>
#include <cstring>
#include <deque>
#include <set>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"
#include "mini_torvek/memory/ui_json.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

constexpr const char* BUTTONS_NAMESPACE = "MM.Client.Framework.UICommon.Buttons";
constexpr const char* UI_OBJECT_NAMESPACE = "MM.Client.Framework.UI.Object";
constexpr int BASE_CLASS_WALK = 24;

[[noreturn]] void session_refuse(const std::string& message) { throw MemoryValueError(message); }



// The declared field row named `member` of a shape.
const json* shape_field(const json& shape, const std::string& member) {
    for (const json& f : ui_rows(shape, "fields")) {
        const json* name = base::find_member(f, "name");
        if (name != nullptr && name->is_string() && name->get_ref<const std::string&>() == member) return &f;
    }
    return nullptr;
}

// The element type code of a declared field row; -1 when the row has none
// as a whole number (a shape no typed read takes).
int declared_code(const json& field_row) {
    const json& type = ui_member(field_row, "type");
    const auto code = ui_whole(type, "type_code");
    return code && *code >= 0 && *code <= 0xFF ? static_cast<int>(*code) : -1;
}

std::int64_t signed_of(std::uint64_t raw, int width) {
    if (width == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(raw));
    return static_cast<std::int64_t>(raw);
}

// A little-endian integer of type code 8, 9, 10 or 11.
json integer_of(const std::string& bytes, std::uint8_t code) {
    const int width = code == TYPE_I4 || code == TYPE_U4 ? 4 : 8;
    const std::uint64_t raw = little_endian(bytes, 0, width);
    if (code == TYPE_I4 || code == TYPE_I8) return signed_of(raw, width);
    return raw;
}

bool is_integer_code(std::uint8_t code) { return code == TYPE_I4 || code == TYPE_U4 || code == TYPE_I8 || code == TYPE_U8; }
bool is_reference_code(int code) { return code == TYPE_CLASS || code == TYPE_GENERICINST || code == TYPE_OBJECT || code == TYPE_SZARRAY; }

}  // namespace

// ---- construction ----

CurrentUIReadSession::CurrentUIReadSession(std::uint32_t pid, std::stop_token stop, ReaderFactory factory, ReadSources sources,
                                           const json* source)
    : MemorySession(pid, std::move(stop), std::move(factory), std::move(sources)),
      TypedUiReads(static_cast<MemorySession&>(*this), static_cast<NativeUiSession&>(*this)) {
    try {
        std::tie(base_, module_path_) = reader_->module_base();
        source_ = source != nullptr ? source : &current_ui_source();
        plan_ = std::make_shared<const json>(source_->at("plan"));
        const std::string ga_pin = ui_text(*plan_, "game_assembly_sha256");
        const std::string md_pin = ui_text(*plan_, "metadata_sha256");
        if (ga_pin.empty() || md_pin.empty() || file_sha256(module_path_) != ga_pin ||
            file_sha256(metadata_path_for(reader_->image())) != md_pin) {
            session_refuse("Current UI client source revision changed");
        }
        // A later row of one name and namespace replaces the earlier one.
        auto declared = std::make_shared<ClassDeclarations>();
        for (const json* rows : {&ui_rows(*plan_, "classes"), &ui_rows(*source_, "key_classes")}) {
            for (const json& row : *rows) (*declared)[{ui_text(row, "name"), ui_text(row, "namespace")}] = &row;
        }
        declarations_ = std::move(declared);
    } catch (...) {
        close();
        throw;
    }
}

CurrentUIReadSession::~CurrentUIReadSession() = default;

TypedUiReads::~TypedUiReads() = default;

const json& CurrentUIReadSession::boolean_payloads() const {
    static const json none = json::object();
    const auto it = source_->find("xvalue_boolean_payloads");
    return it != source_->end() ? *it : none;
}

const json& CurrentUIReadSession::declarations() const {
    static const json none = json::object();
    const auto it = source_->find("declarations");
    return it != source_->end() ? *it : none;
}

NativeUnityUI& CurrentUIReadSession::native_ui() {
    if (!native_ui_) native_ui_ = std::make_unique<NativeUnityUI>(static_cast<NativeUiSession&>(*this));
    return *native_ui_;
}

std::string CurrentUIReadSession::array_refusal(const std::string& ns, const std::string& name, std::uint64_t, std::uint32_t,
                                                const std::optional<std::string>&, std::optional<std::uint32_t>,
                                                std::optional<std::uint64_t>) const {
    (void)ns;
    return "지도 배열의 타입/길이/간격 확인 실패: " + name;
}

std::uint64_t TypedUiReads::field_type_record(std::uint64_t klass, std::size_t index) {
    return memory_.reader().u64(memory_.reader().u64(klass + 128) + 32 * static_cast<std::uint64_t>(index) + 8);
}

std::uint8_t TypedUiReads::type_code_of(std::uint64_t type_record) {
    return static_cast<std::uint8_t>((memory_.reader().u32(type_record + 8) >> 16) & 0xFF);
}

// ---- shapes and stability ----

const json& CurrentUIReadSession::source_shape(const std::string& name, const std::optional<std::string>& ns) {
    std::optional<std::string> wanted = ns;
    if (!wanted && (name == "ButtonControl" || name == "ButtonState")) wanted = BUTTONS_NAMESPACE;
    const json* found = nullptr;
    int count = 0;
    for (const json& row : ui_rows(*source_, "shapes")) {
        if (ui_text(row, "name") != name || (wanted && ui_text(row, "namespace") != *wanted)) continue;
        found = &row;
        ++count;
    }
    if (count != 1) session_refuse("Current UI source shape ambiguous/absent: " + name);
    return *found;
}

void CurrentUIReadSession::assert_stable() {
    if (!guards_unchanged()) throw MapReadPending("Current UI changed during read");
}

// ---- typed reads ----

std::int32_t TypedUiReads::window_id(std::uint64_t handle) {
    const auto id = read_nullable_int32(native_session_, handle, memory_.schema("MMMLUIHandle"), "WindowId");
    if (!id) throw MapReadPending("Active MMML handle has no WindowId");
    return *id;
}

const FieldOffsets& TypedUiReads::source_fields(std::uint64_t pointer, const std::string& shape) {
    return memory_.fields(memory_.reader().u64(pointer), source_shape(shape));
}

const FieldOffsets& TypedUiReads::typed_fields(std::uint64_t pointer, const std::string& shape) {
    if (pointer == 0) throw MapReadPending("Current quest UI object missing: " + shape);
    return source_fields(pointer, shape);
}

json TypedUiReads::field(std::uint64_t pointer, const std::string& shape_name, const std::string& member) {
    const json& shape = source_shape(shape_name);
    const FieldOffsets& offsets = typed_fields(pointer, shape_name);
    const json* row = shape_field(shape, member);
    const auto at = offsets.find(member);
    if (row == nullptr || at == offsets.end()) throw MemoryFieldMissing(member);
    const std::uint64_t address = pointer + static_cast<std::uint64_t>(static_cast<std::int64_t>(at->second));
    const int code = declared_code(*row);
    switch (code) {
        case TYPE_VALUETYPE: {
            const json& type = ui_member(*row, "type");
            const json& enum_shape = source_shape(ui_text(type, "name"), ui_text(type, "namespace"));
            const json* value = shape_field(enum_shape, "value__");
            if (value == nullptr || declared_code(*value) != TYPE_I4) session_refuse("Selected UI inline field is not an Int32 enum");
            const auto position = ui_whole(*row, "index", 0);
            const auto declared_index = ui_whole(enum_shape, "type_index", 0);
            if (!position || *position < 0 || !declared_index) session_refuse("Current UI enum definition changed");
            const std::uint64_t record = field_type_record(memory_.reader().u64(pointer), static_cast<std::size_t>(*position));
            const std::uint64_t index = type_definition_index(native_session_, record);
            if (index != static_cast<std::uint64_t>(*declared_index)) session_refuse("Current UI enum definition changed");
            return signed_of(little_endian(memory_.watch(address, 4), 0, 4), 4);
        }
        case TYPE_BOOLEAN: {
            const auto b = static_cast<unsigned char>(memory_.watch(address, 1)[0]);
            if (b > 1) session_refuse("Invalid UI Boolean");
            return b == 1;
        }
        case TYPE_I4:
        case TYPE_U4:
        case TYPE_I8:
        case TYPE_U8: {
            const auto c = static_cast<std::uint8_t>(code);
            return integer_of(memory_.watch(address, c == TYPE_I4 || c == TYPE_U4 ? 4 : 8), c);
        }
        case TYPE_R4: {
            const auto bits = static_cast<std::uint32_t>(little_endian(memory_.watch(address, 4), 0, 4));
            float v = 0;
            std::memcpy(&v, &bits, 4);
            return v;
        }
        case TYPE_STRING: {
            const std::uint64_t text = little_endian(memory_.watch(address, 8), 0, 8);
            if (text == 0) return 0;
            return memory_.reader().string(text).value_or(std::string());
        }
        default:
            if (is_reference_code(code)) return little_endian(memory_.watch(address, 8), 0, 8);
            session_refuse("Selected quest UI field is not a scalar/reference: " + member);
    }
}

std::int64_t TypedUiReads::inline_value(std::uint64_t pointer, const std::string& owner, const std::string& field_name,
                                                const std::string& struct_name, const std::string& value_name) {
    const json& owner_shape = source_shape(owner);
    const FieldOffsets& offsets = memory_.fields(memory_.reader().u64(pointer), owner_shape);
    const json* row = shape_field(owner_shape, field_name);
    if (row == nullptr || !offsets.contains(field_name) || declared_code(*row) != TYPE_VALUETYPE ||
        ui_text(ui_member(*row, "type"), "name") != struct_name) {
        session_refuse("Unexpected inline UI identity type");
    }
    const json& value_shape = source_shape(struct_name);
    const std::uint64_t value_class = detail::class_of(memory_.reader(), memory_.base(), value_shape);
    memory_.fields(value_class, value_shape);
    const json* value = shape_field(value_shape, value_name);
    const int code = value != nullptr ? declared_code(*value) : -1;
    const int width = code == TYPE_I4 ? 4 : code == TYPE_I8 ? 8 : 0;
    const json size = value_shape.value("type_definition_size_raw", json::array());
    if (width == 0 || ui_whole(*value, "offset") != 16 || !size.is_array() || size.size() < 2 || size[1] != width) {
        session_refuse("Inline identity source shape changed");
    }
    const std::uint64_t at = pointer + static_cast<std::uint64_t>(static_cast<std::int64_t>(offsets.at(field_name)));
    return signed_of(little_endian(memory_.watch(at, static_cast<std::size_t>(width)), 0, width), width);
}

const json& TypedUiReads::declared_type(const std::string& name) {
    // The declarations and the plan do not change during a session, so each
    // name is looked up and checked once.
    const json& declared = declarations();
    if (types_of_ != &declared) {
        declared_types_.clear();
        types_of_ = &declared;
    }
    if (const auto it = declared_types_.find(name); it != declared_types_.end()) return *it->second;
    if (ui_text(declared, "metadata_sha256") != ui_text(memory_.plan(), "metadata_sha256")) {
        session_refuse("UI and map reader metadata revisions differ");
    }
    const json* found = nullptr;
    int count = 0;
    for (const json& row : ui_rows(declared, "types")) {
        if (ui_text(row, "name") == name) {
            found = &row;
            ++count;
        }
    }
    if (count != 1) session_refuse("UI declaration ambiguous or absent: " + name);
    declared_types_.emplace(name, found);
    return *found;
}

const DeclaredFields& TypedUiReads::declared_fields(std::uint64_t pointer, const std::string& name) {
    if (pointer == 0) throw MapReadPending("UI object unavailable: " + name);
    const json* found = &declared_type(name);
    const std::uint64_t klass = memory_.reader().u64(pointer);
    if (const auto it = declared_cache_.find({klass, name}); it != declared_cache_.end()) return it->second;
    if (memory_.reader().class_name(klass) != std::make_pair(name, ui_text(*found, "namespace"))) session_refuse("UI class identity changed");
    const ClassLayout& layout = memory_.reader().layout(klass);
    std::vector<std::string> names;
    for (const json& f : ui_rows(*found, "fields")) names.push_back(ui_text(f, "name"));
    if (layout.field_names() != names) session_refuse("UI declared field layout changed: " + name);
    DeclaredFields out;
    for (std::size_t i = 0; i < layout.fields.size(); ++i) {
        out[layout.fields[i].name] = {layout.fields[i].offset, layout.fields[i].type_code, i};
    }
    return declared_cache_[{klass, name}] = std::move(out);
}

std::uint64_t TypedUiReads::declared_ref(std::uint64_t pointer, const DeclaredFields& declared, const std::string& name) {
    const auto it = declared.find(name);
    if (it == declared.end()) throw MemoryFieldMissing(name);
    if (!is_reference_code(it->second.type_code)) session_refuse("Expected reference field: " + name);
    return little_endian(memory_.watch(pointer + static_cast<std::uint64_t>(static_cast<std::int64_t>(it->second.offset)), 8), 0, 8);
}

json TypedUiReads::declared_scalar(std::uint64_t pointer, const DeclaredFields& declared, const std::string& name,
                                           std::initializer_list<std::uint8_t> codes) {
    const auto it = declared.find(name);
    if (it == declared.end()) throw MemoryFieldMissing(name);
    const std::uint8_t code = it->second.type_code;
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) session_refuse("Unexpected source primitive type: " + name);
    const std::uint64_t address = pointer + static_cast<std::uint64_t>(static_cast<std::int64_t>(it->second.offset));
    if (code == TYPE_STRING) {
        const std::uint64_t text = little_endian(memory_.watch(address, 8), 0, 8);
        if (text == 0) return nullptr;
        return memory_.reader().string(text).value_or(std::string());
    }
    if (code == TYPE_BOOLEAN) {
        const auto b = static_cast<unsigned char>(memory_.watch(address, 1)[0]);
        if (b > 1) throw MemoryValueError("지도 bool 태그 오류");
        return b == 1;
    }
    if (is_integer_code(code)) return integer_of(memory_.watch(address, code == TYPE_I4 || code == TYPE_U4 ? 4 : 8), code);
    session_refuse("Unsupported source scalar: " + name);
}

const FieldOffsets& TypedUiReads::base_fields(std::uint64_t pointer, const std::string& shape_name,
                                                      const std::optional<std::string>& ns) {
    const json& shape = source_shape(shape_name, ns);
    const auto wanted = std::make_pair(ui_text(shape, "name"), ui_text(shape, "namespace"));
    std::set<std::uint64_t> seen;
    for (std::uint64_t k = memory_.reader().u64(pointer); k != 0 && seen.size() < BASE_CLASS_WALK && seen.insert(k).second;
         k = memory_.reader().u64(k + 88)) {
        if (memory_.reader().class_name(k) == wanted) return memory_.fields(k, shape);
    }
    session_refuse("Current source base class unavailable: " + shape_name);
}

std::uint64_t TypedUiReads::slot_raw(std::uint64_t slot) {
    const std::uint64_t klass = memory_.reader().u64(slot);
    if (memory_.reader().class_name(klass) != std::make_pair(std::string("UISlot`1"), std::string(UI_OBJECT_NAMESPACE))) {
        session_refuse("Current UI slot type changed");
    }
    const ClassLayout& layout = memory_.reader().layout(klass);
    std::vector<std::string> names;
    for (const json& f : ui_rows(source_shape("UISlot`1", UI_OBJECT_NAMESPACE), "fields")) names.push_back(ui_text(f, "name"));
    const FieldLayout* raw = layout.field("<Raw>k__BackingField");
    if (layout.field_names() != names || raw == nullptr || (raw->type_code != TYPE_CLASS && raw->type_code != TYPE_VAR) ||
        raw->offset < 16 || raw->offset > 128) {
        session_refuse("Current closed UI slot is not a bounded reference");
    }
    const std::uint64_t value = little_endian(memory_.watch(slot + static_cast<std::uint64_t>(raw->offset), 8), 0, 8);
    if (value == 0) throw MapReadPending("Current UI slot disposed");
    return value;
}

std::uint64_t TypedUiReads::root_transform(std::uint64_t root) {
    const auto& [name, ns] = memory_.reader().class_name(memory_.reader().u64(root));
    if (name == "RectTransform" && ns == "UnityEngine") return root;
    if (name == "UIChildTransform" && ns == UI_OBJECT_NAMESPACE) {
        return field(root, "UIChildTransform", "<Transform>k__BackingField").get<std::uint64_t>();
    }
    if (name == "UISlot`1" && ns == UI_OBJECT_NAMESPACE) {
        const std::uint64_t raw = slot_raw(root);
        if (memory_.reader().class_name(memory_.reader().u64(raw)) == std::make_pair(std::string("RectTransform"), std::string("UnityEngine"))) return raw;
    }
    throw MapReadPending("A incomplete: current RootObject implementation has no supported source transform");
}

std::uint64_t TypedUiReads::root_game_object(std::uint64_t root, NativeUnityUI& native) {
    const auto& [name, ns] = memory_.reader().class_name(memory_.reader().u64(root));
    std::uint64_t component = 0;
    if (name == "UIChildTransform" && ns == UI_OBJECT_NAMESPACE) {
        component = field(root, "UIChildTransform", "<Transform>k__BackingField").get<std::uint64_t>();
    } else if (name == "UISlot`1" && ns == UI_OBJECT_NAMESPACE) {
        component = slot_raw(root);
    } else if (name == "UIGameObject" && ns == UI_OBJECT_NAMESPACE) {
        // A root that holds its managed GameObject itself (the popup dimmer's).
        const FieldLayout* held = memory_.reader().layout(memory_.reader().u64(root)).field("gameObject");
        if (held == nullptr || held->type_code != TYPE_CLASS || held->offset < 16) throw MemoryFieldMissing("gameObject");
        const std::uint64_t managed = little_endian(memory_.watch(root + static_cast<std::uint64_t>(held->offset), 8), 0, 8);
        if (managed == 0) throw MapReadPending("Current RootObject GameObject absent");
        return native.native_pointer(managed, {"GameObject"});
    } else {
        throw MapReadPending("A incomplete: unsupported current RootObject implementation");
    }
    return native.component_game_object(component);
}

std::uint64_t TypedUiReads::control_canvas(std::uint64_t button) {
    const std::uint64_t graphic = slot_raw(field(button, "ButtonControl", "<RaycastTarget>k__BackingField").get<std::uint64_t>());
    const FieldOffsets& graphic_fields = base_fields(graphic, "Graphic", "UnityEngine.UI");
    return little_endian(memory_.watch(graphic + static_cast<std::uint64_t>(static_cast<std::int64_t>(graphic_fields.at("m_Canvas"))), 8), 0, 8);
}

json TypedUiReads::named(std::uint64_t pointer, const std::string& name, const std::string& member, bool scalar) {
    const DeclaredFields& declared = declared_fields(pointer, name);
    if (scalar) return declared_scalar(pointer, declared, member, {TYPE_I4});
    return declared_ref(pointer, declared, member);
}

// ---- the model forest view ----

XForestView::XForestView(TypedUiReads& session, std::uint64_t forest)
    : session_(session), forest_(forest), offsets_(session.source_fields(forest, "XForest")) {}

std::int32_t XForestView::kind(const char* name) {
    if (const auto it = kinds_.find(name); it != kinds_.end()) return it->second;
    // The kinds' shape is looked up once per view.
    if (!kind_constants_) kind_constants_ = std::make_shared<const json>(session_.source_shape("Types", "").value("enum_constants", json::object()));
    const json& constants = *kind_constants_;
    const auto it = constants.find(name);
    if (it == constants.end() || !it->is_number_integer()) throw MemoryValueError("UI model attribute kinds unavailable");
    return kinds_[name] = it->get<std::int32_t>();
}

std::vector<XForestView::FieldRecord> XForestView::dynamic_fields(std::uint64_t klass, const std::string& shape_name) {
    const json& shape = session_.source_shape(shape_name);
    const ClassLayout& layout = session_.memory().reader().layout(klass);
    std::vector<std::string> names;
    for (const json& f : ui_rows(shape, "fields")) names.push_back(ui_text(f, "name"));
    if (layout.name != ui_text(shape, "name") || layout.namespace_ != ui_text(shape, "namespace") || layout.field_names() != names) {
        throw MemoryValueError("Unexpected UI collection type: " + shape_name);
    }
    std::vector<FieldRecord> out;
    for (const auto& f : layout.fields) out.push_back({f.name, f.offset, f.type_code});
    return out;
}

XForestView::DenseDictionary XForestView::dense(std::uint64_t pointer, const std::string& key_array, std::uint32_t key_size,
                                                const std::string& value_array, std::uint32_t value_size, std::uint64_t limit) {
    Reader& r = session_.memory().reader();
    const DictionaryDescriptor d = r.dictionary(pointer);
    if (!d.manual_dense || d.count < 0 || static_cast<std::uint64_t>(d.count) > limit) throw MemoryValueError("Unsupported UI model dictionary");
    session_.memory().watch(d.pointer + static_cast<std::uint64_t>(d.version_offset), 4);
    session_.memory().watch(d.pointer + static_cast<std::uint64_t>(d.count_offset), 4);
    if (d.keys.name != key_array || d.keys.stride != key_size || d.values.name != value_array || d.values.stride != value_size) {
        throw MemoryValueError("UI model dictionary element types changed");
    }
    DenseDictionary out;
    out.count = d.count;
    out.keys = d.keys.pointer;
    out.values = d.values.pointer;
    out.key_size = key_size;
    out.value_size = value_size;
    if (d.count > 0) {
        const auto n = static_cast<std::size_t>(d.count);
        out.key_bytes = session_.memory().watch(d.keys.pointer + 32, key_size * n);
        out.value_bytes = session_.memory().watch(d.values.pointer + 32, value_size * n);
    }
    return out;
}

const XForestView::DenseDictionary& XForestView::dense_once(std::uint64_t pointer, const std::string& key_array, std::uint32_t key_size,
                                                           const std::string& value_array, std::uint32_t value_size) {
    const auto key = std::make_pair(pointer, key_array);
    if (const auto it = dense_cache_.find(key); it != dense_cache_.end()) return it->second;
    return dense_cache_.emplace(key, dense(pointer, key_array, key_size, value_array, value_size)).first->second;
}

XForestView::ListShape& XForestView::list_shape(const std::string& field_name, bool attributes) {
    const auto key = std::make_pair(field_name, attributes);
    if (const auto it = lists_.find(key); it != lists_.end()) return it->second;
    Reader& r = session_.memory().reader();
    const std::uint64_t dictionary = r.u64(forest_ + static_cast<std::uint64_t>(static_cast<std::int64_t>(offsets_.at(field_name))));
    const std::uint64_t klass = r.u64(dictionary);
    if (r.class_name(klass) != std::make_pair(std::string("MMDictionaryOfList`2"), std::string("Silvervine.ManualMemory"))) {
        throw MemoryValueError("Unexpected current XForest list dictionary");
    }
    std::map<std::string, std::int32_t> at;
    for (const auto& f : dynamic_fields(r.layout(klass).parent_class, "MMReadOnlyDictionaryOfList`2")) at[f.name] = f.offset;
    if (!at.contains("version") || !at.contains("table") || !at.contains("array")) throw MemoryValueError("Unexpected UI collection type: MMReadOnlyDictionaryOfList`2");
    session_.memory().watch(dictionary + static_cast<std::uint64_t>(at["version"]), 4);
    ListShape list;
    const std::uint64_t table = r.u64(dictionary + static_cast<std::uint64_t>(at["table"]));
    list.shared = r.u64(dictionary + static_cast<std::uint64_t>(at["array"]));
    list.spans = &dense_once(table, "ElementId[]", 4, "List[]", 8);
    return lists_.emplace(key, std::move(list)).first->second;
}

void XForestView::check_spans(ListShape& list) {
    Reader& r = session_.memory().reader();
    // The span's own layout: start (Int32), capacity and count (UInt16).
    const ClassLayout& span_layout = r.layout(r.u64(r.u64(list.spans->values) + 64));
    const json& list_shape = session_.source_shape("List", "");
    const json& declared = ui_rows(list_shape, "fields");
    bool same = declared.size() == span_layout.fields.size() && declared.size() == 3;
    for (std::size_t i = 0; same && i < declared.size(); ++i) {
        same = ui_text(declared[i], "name") == span_layout.fields[i].name && ui_whole(declared[i], "offset") == span_layout.fields[i].offset &&
               declared_code(declared[i]) == span_layout.fields[i].type_code;
    }
    if (!same) throw MemoryValueError("Current UI list span type changed");
    for (std::size_t i = 0; i < 3; ++i) list.span_fields[i] = static_cast<std::size_t>(span_layout.fields[i].offset - 16);
    list.spans_checked = true;
}

void XForestView::check_entries(ListShape& list, bool attributes) {
    Reader& r = session_.memory().reader();
    MemorySession::ArrayShape shape;
    if (attributes) {
        shape = session_.memory().array(list.shared, std::string("ValueTuple`2[]"), std::nullopt, SHARED_ARRAY_LIMIT);
        if (shape.element_size < 12 || shape.element_size > 32) throw MemoryValueError("Current UI attribute tuple size invalid");
        const std::vector<std::string> names = {"Item1", "Item2"};
        const ClassLayout& tuple = r.layout(r.u64(r.u64(list.shared) + 64), &names);
        if (tuple.fields[0].type_code != TYPE_VALUETYPE || tuple.fields[1].type_code != TYPE_VALUETYPE) {
            throw MemoryValueError("Current UI attribute tuple types changed");
        }
        list.item1 = tuple.fields[0].offset - 16;
        list.item2 = tuple.fields[1].offset - 16;
        if (list.item1 < 0 || list.item2 < list.item1 + 4 || static_cast<std::uint32_t>(list.item2) + 8 > shape.element_size) {
            throw MemoryValueError("UI attribute fields exceed tuple");
        }
    } else {
        shape = session_.memory().array(list.shared, std::string("ElementId[]"), 4, SHARED_ARRAY_LIMIT);
    }
    list.length = shape.length;
    list.stride = shape.element_size;
    list.entries_checked = true;
}

XForestView::Span XForestView::list_entries(const std::string& field_name, std::int32_t element, bool attributes) {
    // What does not depend on the element (the dictionary, its span table,
    // the span and entry layouts) is read and checked once per view; its
    // watched bytes stay watched for the final check.
    ListShape& list = list_shape(field_name, attributes);
    const DenseDictionary& spans = *list.spans;
    if (!list.indexed) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(spans.count); ++i) {
            const auto [at, added] = list.places.emplace(static_cast<std::int32_t>(little_endian(spans.key_bytes, 4 * i, 4)), static_cast<std::int64_t>(i));
            if (!added) at->second = -1;
        }
        list.indexed = true;
    }
    const auto place = list.places.find(element);
    Span out;
    if (place == list.places.end()) return out;
    if (place->second < 0) throw MemoryValueError("Duplicate current UI element ID");
    const std::optional<std::size_t> hit = static_cast<std::size_t>(place->second);
    if (!list.spans_checked) check_spans(list);
    const auto span_at = [&](std::size_t field, int width) { return little_endian(spans.value_bytes, 8 * *hit + list.span_fields[field], width); };
    const auto start = static_cast<std::int32_t>(static_cast<std::uint32_t>(span_at(0, 4)));
    const auto capacity = static_cast<std::uint32_t>(span_at(1, 2));
    const auto count = static_cast<std::uint32_t>(span_at(2, 2));
    if (start < 0 || count > capacity || count > SPAN_LIMIT) throw MemoryValueError("Current UI list span exceeds bounds");
    if (!list.entries_checked) check_entries(list, attributes);
    if (attributes) {
        out.item1 = list.item1;
        out.item2 = list.item2;
    }
    if (static_cast<std::uint64_t>(start) + count > list.length) throw MemoryValueError("Current UI list span exceeds array");
    out.stride = list.stride;
    out.count = count;
    out.address = list.shared + 32 + static_cast<std::uint64_t>(start) * list.stride;
    if (count > 0) out.bytes = session_.memory().watch(out.address, static_cast<std::size_t>(count) * list.stride);
    return out;
}

std::string XForestView::string_value(std::int32_t element, std::int32_t name_id) {
    Reader& r = session_.memory().reader();
    const std::uint64_t values = r.u64(forest_ + static_cast<std::uint64_t>(static_cast<std::int64_t>(offsets_.at("xvalueObjects"))));
    const DenseDictionary& d = dense_once(values, "ValueTuple`2[]", 8, "Object[]", 8);
    const ClassLayout& key = r.layout(r.u64(r.u64(d.keys) + 64));
    if (key.fields.size() != 2 || key.fields[0].name != "Item1" || key.fields[0].offset != 16 || key.fields[1].name != "Item2" ||
        key.fields[1].offset != 20 || key.fields[0].type_code != TYPE_VALUETYPE || key.fields[1].type_code != TYPE_VALUETYPE) {
        throw MemoryValueError("Current UI string key tuple changed");
    }
    std::optional<std::size_t> hit;
    int matches = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(d.count); ++i) {
        if (static_cast<std::int32_t>(little_endian(d.key_bytes, 8 * i, 4)) == element &&
            static_cast<std::int32_t>(little_endian(d.key_bytes, 8 * i + 4, 4)) == name_id) {
            hit = i;
            ++matches;
        }
    }
    if (matches != 1) throw MapReadPending("Current UI string source unavailable or ambiguous");
    const std::uint64_t text = little_endian(d.value_bytes, 8 * *hit, 8);
    if (text == 0 || r.class_name(r.u64(text)) != std::make_pair(std::string("String"), std::string("System"))) {
        throw MemoryValueError("Current UI string source is not a String");
    }
    return r.string(text).value_or(std::string());
}

bool XForestView::is_kind(std::int32_t value_kind, Kind which) {
    static constexpr const char* NAMES[KIND_COUNT] = {"Boolean", "String", "Name", "Int32", "Element", "Event", "Null"};
    std::optional<std::int32_t>& known = kind_values_[which];
    if (!known) known = kind(NAMES[which]);
    return value_kind == *known;
}

json XForestView::attributes(std::int32_t element, const std::vector<std::string>& names) {
    AttributeNames asked(names);
    return attributes(element, asked);
}

json XForestView::attributes(std::int32_t element, AttributeNames& names) {
    json out = json::object();
    const Span span = list_entries("attributes", element, true);
    std::vector<bool> seen(names.names_.size(), false);
    for (std::uint32_t i = 0; i < span.count; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * span.stride;
        const auto name_id = static_cast<std::int32_t>(little_endian(span.bytes, at + static_cast<std::size_t>(span.item1), 4));
        auto place = names.places_.find(name_id);
        if (place == names.places_.end()) {
            const std::optional<std::string> text = session_.memory().name_text(name_id);
            const auto found = text ? std::find(names.names_.begin(), names.names_.end(), *text) : names.names_.end();
            place = names.places_.emplace(name_id, found == names.names_.end() ? -1 : static_cast<std::int32_t>(found - names.names_.begin())).first;
        }
        if (place->second < 0) continue;
        const std::string& name = names.names_[static_cast<std::size_t>(place->second)];
        if (seen[static_cast<std::size_t>(place->second)]) throw MemoryValueError("Duplicate current UI attribute " + name);
        seen[static_cast<std::size_t>(place->second)] = true;
        const std::size_t value_at = at + static_cast<std::size_t>(span.item2);
        const auto value_kind = static_cast<std::int32_t>(little_endian(span.bytes, value_at, 1));
        const auto value = static_cast<std::int32_t>(static_cast<std::uint32_t>(little_endian(span.bytes, value_at + 4, 4)));
        json& slot = out[name];
        if (is_kind(value_kind, BOOLEAN)) {
            const json& payloads = session_.boolean_payloads();
            const bool known = std::any_of(payloads.begin(), payloads.end(), [&](const json& p) { return p == value; });
            if (!known) throw MemoryValueError("Unsupported UI Boolean payload");
            slot = payloads.contains("I32_TRUE") && payloads["I32_TRUE"] == value;
        } else if (is_kind(value_kind, STRING)) {
            slot = string_value(element, name_id);
        } else if (is_kind(value_kind, NAME)) {
            const auto text = session_.memory().name_text(value);
            slot = text ? json(*text) : json(nullptr);
        } else if (is_kind(value_kind, INT32)) {
            slot = value;
        } else if (is_kind(value_kind, ELEMENT)) {
            slot = json::object();
            slot["element_id"] = value;
            slot["forest"] = forest_;
        } else if (is_kind(value_kind, EVENT)) {
            slot = json::object();
            slot["event_present"] = true;
            slot["event_id"] = value;
        } else if (is_kind(value_kind, NULL_VALUE)) {
            slot = nullptr;
        } else {
            throw MemoryValueError("Unsupported selected UI attribute type: " + name);
        }
    }
    return out;
}

std::vector<std::int32_t> XForestView::children(std::int32_t element) {
    const Span span = list_entries("childrenInfo", element, false);
    std::vector<std::int32_t> out;
    for (std::uint32_t i = 0; i < span.count; ++i) out.push_back(static_cast<std::int32_t>(little_endian(span.bytes, 4 * i, 4)));
    return out;
}

json XForestView::selected_tree(std::int32_t root, const std::vector<std::string>& names, std::size_t limit, int max_depth) {
    AttributeNames asked(names);
    json rows = json::array();
    std::set<std::int32_t> visited;
    std::deque<std::pair<std::int32_t, int>> queue{{root, 0}};
    while (!queue.empty()) {
        const auto [id, depth] = queue.front();
        queue.pop_front();
        if (visited.contains(id)) continue;
        if (visited.size() >= limit) throw MemoryValueError("Current UI model exceeds selected traversal bound");
        visited.insert(id);
        json values = attributes(id, asked);
        if (!values.empty()) rows.push_back({{"element_id", id}, {"values", std::move(values)}});
        std::vector<std::int32_t> next;
        const auto add = [&](std::int32_t child) {
            if (!visited.contains(child) && std::find(next.begin(), next.end(), child) == next.end()) next.push_back(child);
        };
        for (const std::int32_t child : children(id)) add(child);
        for (const auto& [name, value] : values.items()) {
            if (value.is_object() && value.contains("element_id")) add(value["element_id"].get<std::int32_t>());
        }
        if (depth >= max_depth && !next.empty()) throw MemoryValueError("Current UI model exceeds selected depth");
        for (const std::int32_t child : next) queue.emplace_back(child, depth + 1);
    }
    return rows;
}

}  // namespace mini_torvek
