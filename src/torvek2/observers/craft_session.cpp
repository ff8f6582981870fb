#include "torvek2/observers/craft_session.hpp"

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/clock.hpp"
#include "mini_torvek/memory/craft_read.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/memory_session.hpp"
#include "mini_torvek/memory/mmml_source.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "mini_torvek/memory/native_type_reference.hpp"
#include "mini_torvek/memory/ui_json.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/ui/root_documents.hpp"
#include "torvek2/ui/ui_map.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::craft {

using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;

namespace {

constexpr std::string_view RESULT_TYPE = "CraftResultUIInstance";
constexpr std::string_view COMPONENT = "CraftResultUIComponent";
constexpr std::string_view TITLED = "TitledScrollUI";
constexpr std::string_view REWARD = "CommonRewardResult";
constexpr const char* COLLECTIONS[] = {"successRewards", "criticalSuccessRewards", "additionalRewards", "failedRewards", "expiredRewards"};
constexpr const char* BUTTONS[] = {"confirmButton", "otherButton", "toggleButton"};
constexpr int TYPE_I4 = 8;
constexpr int TYPE_I8 = 10;
constexpr int TYPE_VALUE = 17;

// How a reward type names its item: the inline member path and the table.
struct RewardIdentity {
    std::string_view type;
    std::vector<std::string> path;
    std::string_view domain;
};
const std::vector<RewardIdentity>& reward_identities() {
    static const std::vector<RewardIdentity> rows = {
        {"Consumable", {"ConsumableStackKey", "SheetId", "Id"}, "ConsumableSheet"},
        {"UnidentifiedEquipment", {"UnidentifiedEquipmentStackKey", "sheetId", "Id"}, "EquipmentSheet"},
        {"CarvedUnidentifiedEquipment", {"UnidentifiedEquipmentStackKey", "sheetId", "Id"}, "EquipmentSheet"},
        {"QuestFakeItem", {"QuestFakeItemSheetId", "Id"}, "QuestFakeItemSheet"}};
    return rows;
}

const json* shape_member(const json& shape, const std::string& name) {
    for (const json& row : array_or_empty(value_of(shape, "fields"))) {
        if (text_is(row, "name", name)) return &row;
    }
    return nullptr;
}

std::uint64_t as_address(const json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return 0;
}

// The one shown button row of a result record, or null.
const json* shown_buttons(const json& result) {
    const json* shown = nullptr;
    int count = 0;
    for (const json& row : array_or_empty(value_of(result, "button_controls"))) {
        if (value_of(row, "shown") == true) {
            shown = &row;
            ++count;
        }
    }
    return count == 1 ? shown : nullptr;
}

}  // namespace

json merge_craft_declarations(const json& base, const json& own) {
    const json& digest = value_of(own, "metadata_sha256");
    if (!digest.is_string() || value_of(base, "metadata_sha256") != digest) throw ValueRefusal(std::string(MSG_METADATA_CHANGED));
    json merged = json::array();
    std::map<std::string, std::size_t> seen;
    for (const json* doc : {&base, &own}) {
        for (const json& type : array_or_empty(value_of(*doc, "types"))) {
            const std::string name = value_text(value_of(type, "name"));
            const auto [at, added] = seen.emplace(name, merged.size());
            if (added) {
                merged.push_back(type);
                continue;
            }
            const json& earlier = merged[at->second];
            if (value_of(earlier, "namespace") != value_of(type, "namespace") || value_of(earlier, "fields") != value_of(type, "fields")) {
                throw ValueRefusal(std::string(MSG_CONFLICTING_TYPE) + name);
            }
            merged[at->second] = type;
        }
    }
    json out = own;
    out["types"] = std::move(merged);
    return out;
}

const std::vector<std::string> CurrentCraftSession::PANEL_NAMES = {std::string(HUB_PANEL), std::string(FACILITY_PANEL),
                                                                   std::string(DETAIL_PANEL), std::string(RESULT_PANEL)};

CurrentCraftSession::CurrentCraftSession(std::uint32_t pid, std::stop_token stop, mini_torvek::ReaderFactory factory,
                                         mini_torvek::ReadSources sources, processing::CloseDecorator decorate)
    : CurrentProcessingSession(pid, std::move(stop), std::move(factory), std::move(sources), std::move(decorate)) {}

// The read-ahead, last of the members, keeps what the session read.
CurrentCraftSession::~CurrentCraftSession() = default;

void CurrentCraftSession::plan_reads(std::shared_ptr<mini_torvek::ReadPlans> plans) { ahead_.start(reader(), std::move(plans)); }

struct CurrentCraftSession::Opening {
    std::mutex mutex;
    // The documents `declarations` was merged from: the UI map (kept alive
    // here, so no other map can stand at its address) and the data root's
    // documents, which are kept for the life of the process.
    std::shared_ptr<const json> ui_map;
    std::filesystem::path data_root;
    std::shared_ptr<const json> declarations;
    // The crafting documents whose names a model read was checked against
    // (check_crafting_model_sources); they are kept for the process.
    const json* model_sources = nullptr;
    // The class shapes found so far, while sessions look them up in the
    // same documents for the same client build.
    std::shared_ptr<ShapeMemo> shapes;
    // The client's MMML source proof, made again only when its files change.
    mini_torvek::MmmlSourceProofs mmml;
};

// What a class shape lookup (source_shape and the lookups it falls back to)
// rests on: the UI map and the result shapes (kept alive here, so no other
// document can stand at their addresses), the data root and the reader
// plan's build. The quest UI pins it also looks in are held to one digest,
// so every copy of them answers alike, and each is kept for the process. A
// lookup is made once: the row it found, or its refusal, answers it from
// then on.
struct CurrentCraftSession::ShapeMemo {
    std::filesystem::path data_root;
    std::shared_ptr<const json> ui_map;
    std::shared_ptr<const json> result_shapes;
    json metadata;
    json assembly;
    std::mutex mutex;
    std::map<std::pair<std::string, std::optional<std::string>>, const json*> rows;
    std::map<std::pair<std::string, std::optional<std::string>>, std::exception_ptr> refusals;

    bool same(const ShapeMemo& other) const {
        return data_root == other.data_root && ui_map == other.ui_map && result_shapes == other.result_shapes &&
               metadata == other.metadata && assembly == other.assembly;
    }
};

std::shared_ptr<CurrentCraftSession::ShapeMemo> CurrentCraftSession::shape_memo() {
    if (shapes_looked_up_) return shapes_;
    shapes_looked_up_ = true;
    if (!opening_) return nullptr;
    auto memo = std::make_shared<ShapeMemo>();
    try {
        memo->data_root = sources().data_root;
        {
            // The map the declarations were shared for, when it is this session's.
            const std::lock_guard lock(opening_->mutex);
            if (opening_->ui_map.get() == &this->ui_map()) memo->ui_map = opening_->ui_map;
        }
        if (!memo->ui_map) memo->ui_map = current_ui_map(memo->data_root);
        // Only while the map this session reads is the current one.
        if (memo->ui_map.get() != &this->ui_map()) return nullptr;
        memo->result_shapes = root_document(memo->data_root, RESULT_SHAPES_FILE).document;
        memo->metadata = value_of(plan(), "metadata_sha256");
        memo->assembly = value_of(plan(), "game_assembly_sha256");
    } catch (const std::exception&) {
        // The lookups themselves meet what refused here.
        return nullptr;
    }
    const std::lock_guard lock(opening_->mutex);
    if (!opening_->shapes || !opening_->shapes->same(*memo)) opening_->shapes = std::move(memo);
    shapes_ = opening_->shapes;
    return shapes_;
}

const json& CurrentCraftSession::declarations() const {
    if (craft_merged_) return *craft_merged_;
    const std::filesystem::path& root = sources().data_root;
    if (opening_) {
        const std::lock_guard lock(opening_->mutex);
        if (opening_->declarations && opening_->ui_map.get() == &this->ui_map() && opening_->data_root == root) {
            craft_merged_ = opening_->declarations;
            return *craft_merged_;
        }
    }
    craft_merged_ = std::make_shared<const json>(
        merge_craft_declarations(CurrentProcessingSession::declarations(), *root_document(root, DECLARATIONS_FILE).document));
    if (opening_) {
        // Shared only while the map this session read is the current one.
        std::shared_ptr<const json> map = current_ui_map(root);
        if (map.get() == &this->ui_map()) {
            const std::lock_guard lock(opening_->mutex);
            opening_->ui_map = std::move(map);
            opening_->data_root = root;
            opening_->declarations = craft_merged_;
        }
    }
    return *craft_merged_;
}

const json& CurrentCraftSession::source_shape(const std::string& name, const std::optional<std::string>& ns) {
    const std::shared_ptr<ShapeMemo> memo = shape_memo();
    if (!memo) return looked_up_shape(name, ns);
    auto key = std::make_pair(name, ns);
    {
        const std::lock_guard lock(memo->mutex);
        if (const auto known = memo->rows.find(key); known != memo->rows.end()) return *known->second;
        if (const auto refused = memo->refusals.find(key); refused != memo->refusals.end()) std::rethrow_exception(refused->second);
    }
    try {
        const json& row = looked_up_shape(name, ns);
        const std::lock_guard lock(memo->mutex);
        memo->rows.emplace(std::move(key), &row);
        return row;
    } catch (const mini_torvek::MemoryValueError&) {
        // A shape the documents do not give, or give for another build: the
        // same refusal for every session on them.
        const std::lock_guard lock(memo->mutex);
        memo->refusals.emplace(std::move(key), std::current_exception());
        throw;
    } catch (const std::invalid_argument&) {
        const std::lock_guard lock(memo->mutex);
        memo->refusals.emplace(std::move(key), std::current_exception());
        throw;
    }
}

const json& CurrentCraftSession::looked_up_shape(const std::string& name, const std::optional<std::string>& ns) {
    // The document stays cached for the data root, so the row outlives the call.
    const json& shapes = *root_document(sources().data_root, RESULT_SHAPES_FILE).document;
    const json* found = nullptr;
    int matches = 0;
    for (const json& row : array_or_empty(value_of(shapes, "classes"))) {
        if (!text_is(row, "name", name) || (ns && !text_is(row, "namespace", *ns))) continue;
        found = &row;
        ++matches;
    }
    if (matches == 0) return CurrentProcessingSession::source_shape(name, ns);
    if (matches != 1 || value_of(shapes, "metadata_sha256") != value_of(plan(), "metadata_sha256") ||
        value_of(shapes, "game_assembly_sha256") != value_of(plan(), "game_assembly_sha256")) {
        throw MemoryRefusal(std::string(MSG_SHAPE_REVISION));
    }
    return *found;
}

json CurrentCraftSession::active_crafting_panels() {
    return active_panels(PANEL_NAMES, "craft_ui_handle_type_changed", "ambiguous_current_craft_panel:");
}

std::uint32_t CurrentCraftSession::selected_craft_id(std::uint64_t pointer) { return read_selected_craft_id(pointer, craft_sources(sources().data_root)); }

json CurrentCraftSession::crafting_model(std::uint64_t handle) {
    const json& craft = craft_sources(sources().data_root);
    // The attribute names are checked against the documents once per factory.
    bool checked = false;
    if (opening_) {
        const std::lock_guard lock(opening_->mutex);
        checked = opening_->model_sources == &craft;
    }
    json model = read_crafting_model(handle, craft, !checked);
    if (opening_ && !checked) {
        const std::lock_guard lock(opening_->mutex);
        opening_->model_sources = &craft;
    }
    return model;
}

std::int64_t CurrentCraftSession::reward_sheet_id(std::uint64_t pointer, const std::vector<std::string>& path, int integer_code) {
    const json* shape = &source_shape(std::string(REWARD));
    typed_fields(pointer, std::string(REWARD));
    const std::uint64_t reward_class = reader().u64(pointer);
    std::int64_t offset = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const json* member = shape_member(*shape, path[i]);
        if (member == nullptr) throw mini_torvek::MemoryFieldMissing(path[i]);
        const json& at = value_of(*member, "offset");
        if (!at.is_number_integer()) throw MemoryRefusal(std::string(MSG_NEGATIVE_OFFSET));
        offset += at.get<std::int64_t>() - (i > 0 ? 16 : 0);
        if (offset < 0) throw MemoryRefusal(std::string(MSG_NEGATIVE_OFFSET));
        const json& type = value_of(*member, "type");
        const json& code = value_of(type, "type_code");
        if (i + 1 == path.size()) {
            if ((integer_code != TYPE_I4 && integer_code != TYPE_I8) || code != integer_code) throw MemoryRefusal(std::string(MSG_INTEGER_TYPE));
            const std::size_t width = integer_code == TYPE_I4 ? 4 : 8;
            const std::uint64_t raw = mini_torvek::little_endian(watch(pointer + static_cast<std::uint64_t>(offset), width), 0, static_cast<int>(width));
            return integer_code == TYPE_I4 ? static_cast<std::int64_t>(static_cast<std::uint32_t>(raw)) : static_cast<std::int64_t>(raw);
        }
        if (code != TYPE_VALUE) throw MemoryRefusal(std::string(MSG_PATH_NOT_INLINE));
        const json& nested = source_shape(value_text(value_of(type, "name")), value_text(value_of(type, "namespace")));
        if (value_of(nested, "type_index") != value_of(type, "definition_index") || value_of(nested, "value_type") != true) {
            throw MemoryRefusal(std::string(MSG_NESTED_DEFINITION));
        }
        // The reward's own field must hold that very definition at run time;
        // deeper members are reached through the pinned nested shapes.
        if (i == 0) {
            const json& index = value_of(*member, "index");
            if (!index.is_number_integer() || index.get<std::int64_t>() < 0 ||
                value_of(type, "definition_index") !=
                    mini_torvek::type_definition_index(static_cast<mini_torvek::NativeUiSession&>(*this), field_type_record(reward_class, index.get<std::size_t>()))) {
                throw MemoryRefusal(std::string(MSG_NESTED_DEFINITION));
            }
        }
        shape = &nested;
    }
    throw MemoryRefusal(std::string(MSG_PATH_NOT_INLINE));
}

json CurrentCraftSession::craft_result(std::uint64_t pointer) {
    const std::string component_name(COMPONENT), titled_name(TITLED), reward_name(REWARD);
    const mini_torvek::DeclaredFields instance = declared_fields(pointer, std::string(RESULT_TYPE));
    const std::uint64_t component = declared_ref(pointer, instance, "craftResultUIComponent");
    const std::uint64_t titled = declared_ref(pointer, instance, "titledScrollUI");
    if (as_address(field(component, component_name, "ui")) != titled) throw MapReadPending(std::string(MSG_PARENT_CHANGED));
    json record = {{"ui_pointer", pointer},
                   {"titled_ui_pointer", titled},
                   {"is_active", field(component, component_name, "isActive")},
                   {"is_show_reserved", field(component, component_name, "isShowReserved")},
                   {"is_show_state", field(titled, titled_name, "isShowState")},
                   {"parts_dirty", field(titled, titled_name, "isPartsDirty")}};

    std::map<std::int64_t, std::string> type_names;
    for (const auto& [name, value] : value_of(source_shape("CommonRewardResultType", "Shared.Rewards"), "enum_constants").items()) {
        if (value.is_number_integer()) type_names[value.get<std::int64_t>()] = name;
    }
    json rewards = json::object();
    for (const char* collection : COLLECTIONS) {
        json rows = json::array();
        for (const std::uint64_t reward : refs(as_address(field(component, component_name, collection)), reward_name, REWARD_LIMIT)) {
            const json type = field(reward, reward_name, "Type");
            const json amount = field(reward, reward_name, "<Amount>k__BackingField");
            const auto known = type.is_number_integer() ? type_names.find(type.get<std::int64_t>()) : type_names.end();
            if (known == type_names.end() || !amount.is_number_integer() || amount.get<std::int64_t>() < 0) {
                throw MemoryRefusal(std::string(MSG_REWARD_TYPE));
            }
            const std::string& type_name = known->second;
            json row = {{"type", type_name},
                        {"amount", amount},
                        {"rarity", field(reward, reward_name, "Rarity")},
                        {"item_id", nullptr},
                        {"identity_source", "current CommonRewardResult." + type_name},
                        {"collection", collection}};
            if (type_name == "Equipment") {
                row["non_stackable_id"] = reward_sheet_id(reward, {"NonStackableId", "rawValue"}, TYPE_I8);
                row["missing"] = EQUIPMENT_JOIN_MISSING;
            }
            for (const RewardIdentity& identity : reward_identities()) {
                if (identity.type != type_name) continue;
                row["item_id"] = reward_sheet_id(reward, identity.path, TYPE_I4);
                row["table_domain"] = identity.domain;
            }
            rows.push_back(std::move(row));
        }
        rewards[collection] = std::move(rows);
    }
    record["rewards"] = std::move(rewards);

    const std::string common(quest_ui_actions::REWARD_BUTTON_CONTROL);
    const auto common_identity = std::make_pair(common, std::string(quest_ui_actions::TITLED_SCROLL_NAMESPACE));
    json buttons = json::array();
    for (const std::uint64_t control : refs(as_address(field(titled, titled_name, "partsControls")), "ITitledScrollUIPartsControl",
                                            PARTS_CONTROL_LIMIT)) {
        if (control == 0 || reader().class_name(reader().u64(control)) != common_identity) continue;
        json row = {{"control_pointer", control}, {"shown", field(control, common, "isShowState")}};
        for (const char* name : BUTTONS) {
            const std::uint64_t button = as_address(field(control, common, name));
            json state = {{"present", button != 0}, {"control_pointer", button}};
            if (button != 0) {
                state["enabled"] = field(button, "ButtonControl", "enabled");
                state["interactable"] = field(button, "ButtonControl", "interactable");
                state["root_object"] = field(button, "ButtonControl", "<RootObject>k__BackingField");
                state["callback_pointer"] = field(button, "ButtonControl", "ButtonActionCallback");
            }
            row[name] = std::move(state);
        }
        buttons.push_back(std::move(row));
    }
    record["button_controls"] = std::move(buttons);
    record["source"] = RESULT_SOURCE;
    record["missing"] = json::array({RESULT_MISSING});
    return record;
}

json CurrentCraftSession::current_crafting() {
    clear_guards();
    const json& sources = craft_sources(this->sources().data_root);
    const std::filesystem::path folder = client_folder();
    const std::string table = mini_torvek::verify_processing_sheet_revision(
        folder, mini_torvek::ui_rows(value_of(sources, "recipes"), "client_revision_checks"));
    const std::string expected = value_text(value_of(value_of(sources, "ui-source"), "source_sha256"));
    const json proof = opening_ ? opening_->mmml.verify(folder, expected) : mini_torvek::verify_mmml_source(folder, expected);
    json panels = json::object();
    const json active = active_crafting_panels();
    for (const auto& [name, address] : active.items()) {
        const auto pointer = address.get<std::uint64_t>();
        const mini_torvek::DeclaredFields declared = declared_fields(pointer, name);
        if (name == RESULT_PANEL) {
            panels[name] = craft_result(pointer);
            continue;
        }
        const std::uint64_t handle = declared_ref(pointer, declared, "handle");
        json row = {{"ui_pointer", mini_torvek::hex_address(pointer)},
                    {"ui_type", name},
                    {"handle_pointer", handle},
                    {"layout", processing_layout(handle)},
                    {"model", crafting_model(handle)}};
        if (name == DETAIL_PANEL) {
            row["recipe_id"] = selected_craft_id(pointer);
            for (const char* count : {"minProductCount", "maxProductCount", "initalProductCount"}) {
                row[count] = declared_scalar(pointer, declared, count, {mini_torvek::TYPE_I4});
            }
        }
        panels[name] = std::move(row);
    }
    if (!guards_unchanged()) throw MapReadPending(std::string(MSG_UI_CHANGED));
    return {{"stable", true},
            {"panels", std::move(panels)},
            {"source", CURRENT_CRAFT_SOURCE},
            {"observed_at", base::iso_utc(this->sources().time().utc_now())},
            {"metadata_sha256", value_of(value_of(sources, "declarations"), "metadata_sha256")},
            {"table_revision_sha256", table},
            {"mmml_sha256", expected},
            {"current_mmml_sha256", value_of(proof, "canonical_sha256")},
            {"mmml_source_proof", proof},
            {"process_writes", 0},
            {"game_inputs", 0}};
}

json craft_result_target(CurrentCraftSession& session, json& scene, const json& frame) {
    const json& result = value_of(scene, "result");
    if (value_of(result, "is_active") != true || value_of(result, "is_show_state") != true || value_of(result, "is_show_reserved") != false ||
        value_of(result, "parts_dirty") != false) {
        throw MapReadPending(std::string(MSG_NOT_STABLE));
    }
    const json* shown = shown_buttons(result);
    if (shown == nullptr) throw MapReadPending(std::string(MSG_UNIQUE_CONFIRM));
    const json& confirm = value_of(*shown, "confirmButton");
    const std::uint64_t button = as_address(value_of(confirm, "control_pointer"));
    const std::uint64_t root = as_address(value_of(confirm, "root_object"));
    const std::uint64_t callback = as_address(value_of(confirm, "callback_pointer"));
    if (value_of(confirm, "present") != true || value_of(confirm, "enabled") != true || value_of(confirm, "interactable") != true ||
        button == 0 || root == 0 || callback == 0) {
        throw MapReadPending(std::string(MSG_CONFIRM_CALLBACK));
    }
    const std::uint64_t ui = as_address(value_of(result, "ui_pointer"));
    json target = session.read_control_geometry(button, ui, frame);
    if (as_address(value_of(target, "ui_pointer")) != ui || as_address(value_of(target, "control_pointer")) != button ||
        as_address(value_of(target, "root_object_pointer")) != root) {
        throw MapReadPending(std::string(MSG_CONTROL_IDENTITY));
    }
    target["index"] = 0;
    target["window_id"] = ui;
    target["window_kind"] = "native-ui-root";
    target["model_event_id"] = callback;
    target["event_kind"] = "native-button-delegate";
    target["button_pointer"] = button;
    target["pointer_state"] = session.current_pointer_state();
    scene["result_target"] = target;
    scene["result_safe_rect"] = value_of(value_of(frame, "current_context"), "safe_rect");
    return target;
}

json result_pointer_view(const json& target, const json& result, const json& captured_at, const std::filesystem::path& data_root) {
    json semantics = value_of(result, "rewards");
    return {{"pointer_state", value_of(target, "pointer_state")},
            {"ui_pointer", value_of(result, "ui_pointer")},
            {"window_id", value_of(result, "ui_pointer")},
            {"target_id", RESULT_TARGET_ID},
            {"ui_type", RESULT_PANEL},
            {"pointer_semantics", semantics.is_null() ? json::object() : std::move(semantics)},
            {"source", RESULT_TARGET_SOURCE},
            {"source_hash", value_of(*root_document(data_root, RESULT_SHAPES_FILE).document, "game_assembly_sha256")},
            {"captured_at", captured_at}};
}

PointerScene CurrentCraftSession::current_result_pointer_scene(const json& probe_context, const json& frame) {
    const json current = current_crafting();
    const json& result = value_of(value_of(current, "panels"), RESULT_PANEL);
    if (!result.is_object()) throw MapReadPending(std::string(MSG_RESULT_GONE));
    if (value_of(result, "ui_pointer") != value_of(probe_context, "target_ui_pointer")) throw MapReadPending(std::string(MSG_RESULT_ROOT));
    json scene = {{"result", result}};
    json target = craft_result_target(*this, scene, frame);
    for (const char* key : {"control_pointer", "root_object_pointer", "model_event_id", "window_id"}) {
        if (value_of(target, key) != value_of(probe_context, key)) throw MapReadPending(std::string(MSG_TARGET_CHANGED) + key);
    }
    assert_stable();
    json view = result_pointer_view(target, result, value_of(current, "observed_at"), sources().data_root);
    return {std::move(target), std::move(view)};
}

CraftSessionFactory craft_session_factory(processing::CloseDecorator decorate, mini_torvek::ReadSources sources) {
    // The sessions of one factory (a run's provider opens one a tick) learn
    // a process's classes and their field offsets once (see
    // mini_torvek::ClassFacts); each still watches every value it reads.
    // Each also reads ahead, in one batch, what the factory's last session
    // read of the process (a provider call reads the same objects tick after
    // tick).
    mini_torvek::ReaderFactory readers = mini_torvek::class_facts_readers(std::make_shared<mini_torvek::ClassFacts>(), sources.api);
    auto plans = std::make_shared<mini_torvek::ReadPlans>();
    // They also merge their declarations once (see CurrentCraftSession::Opening).
    auto opening = std::make_shared<CurrentCraftSession::Opening>();
    return [decorate = std::move(decorate), sources = std::move(sources), readers = std::move(readers), plans, opening](std::uint32_t pid) {
        auto session = std::make_unique<CurrentCraftSession>(pid, std::stop_token{}, readers, sources, decorate);
        session->share_opening(opening);
        session->plan_reads(plans);
        return session;
    };
}

namespace {

// An open crafting session as the pointer guard's scene session.
class CraftPointerScene final : public quest_ui_actions::PointerSceneSession {
public:
    explicit CraftPointerScene(std::unique_ptr<CurrentCraftSession> session) : session_(std::move(session)) {
        if (!session_) throw ValueRefusal("crafting session required");
        pid_ = session_->reader().pid();
        started_at_ = session_->reader().started_at_text();
    }
    std::uint32_t process_id() const override { return pid_; }
    std::string process_started_at() const override { return started_at_; }
    std::filesystem::path data_root() const override { return session_->sources().data_root; }
    json current_layout(const std::string& target_id) override { return session_->current_layout(target_id); }
    json attach_current_geometry(json snapshot, const json& frame) override {
        return session_->attach_current_geometry(std::move(snapshot), frame);
    }
    void assert_stable() override { session_->assert_stable(); }
    CurrentCraftSession& session() { return *session_; }

private:
    std::unique_ptr<CurrentCraftSession> session_;
    std::uint32_t pid_;
    std::string started_at_;
};

}  // namespace

quest_ui_actions::PointerGuard make_craft_result_guard(quest_ui_actions::PointerFrameProvider frame_provider, CraftSessionFactory sessions) {
    if (!sessions) throw ValueRefusal("crafting sessions required");
    quest_ui_actions::PointerSessionFactory opened = [sessions = std::move(sessions)](std::uint32_t pid) {
        return std::unique_ptr<quest_ui_actions::PointerSceneSession>(std::make_unique<CraftPointerScene>(sessions(pid)));
    };
    quest_ui_actions::PointerSceneReader scene = [](quest_ui_actions::PointerSceneSession& session, const json& binding, const json& frame) {
        auto* craft = dynamic_cast<CraftPointerScene*>(&session);
        if (craft == nullptr) throw ValueRefusal("current crafting result pointer request identity required");
        // The dispatch binding is the probe context the proposal carried.
        return craft->session().current_result_pointer_scene(binding, frame);
    };
    return quest_ui_actions::make_pointer_guard(std::move(frame_provider), std::move(opened), std::move(scene));
}

}  // namespace torvek2::craft
