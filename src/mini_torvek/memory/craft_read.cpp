#include "mini_torvek/memory/craft_read.hpp"

#include <algorithm>
#include <deque>
#include <set>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/mmml_source.hpp"
#include "mini_torvek/memory/ui_json.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

constexpr std::int64_t SYSTEM_INT32_INDEX = 136776;
constexpr std::size_t CRAFT_MODEL_BOUND = 4096;




}  // namespace

const std::vector<std::string> CurrentCraftSession::PANEL_NAMES = {"CraftingHubPopupUIInstance", "CraftingFacilityPopupUIInstance",
                                                                   "CraftingPanelPopupUIInstance"};

const std::vector<std::string>& crafting_model_attributes() {
    static const std::vector<std::string> names = {
        "backButtonClick", "buttons", "canGoBack", "closeButtonEvent", "closeEvent", "confirmButton", "craftingGroups",
        "createQuestButton", "currentButton", "currentCategoryButtonIdx", "data", "disabled", "displayName", "displayText",
        "facilityText", "iconPath", "inventoryCount", "isDecorScoreInsufficient", "isFacilityLevelLow", "isFacilityLevelValid",
        "isFocused", "isIngredientsOwned", "isMax", "isMin", "isMoveToFacilityVisible", "isSkillLevelValid", "itemData", "itemIcon",
        "items", "moveToFacilityButton", "name", "onChange", "onClickLeftButton", "onClickRightButton", "onComplete", "onFocus",
        "onUnfocus", "onclick", "ownedAmount", "price", "priceText", "quantityData", "quickCraftingTabData", "rarity",
        "recipeSheetId", "requiredCount", "requiredIngredients", "resultData", "skillCraftingTabData", "slots", "spinnerData",
        "tables", "text", "topCategoryGroup", "uiData", "value"};
    return names;
}

const json& CurrentCraftSession::craft() const { return ui_member(*source_, "craft"); }

std::filesystem::path CurrentCraftSession::client_folder() {
    const std::string& image = reader_->image();
    const auto cut = image.find_last_of("\\/");
    return cut == std::string::npos ? std::filesystem::path(".") : std::filesystem::path(image.substr(0, cut));
}

std::vector<std::pair<std::pair<std::string, std::string>, std::uint64_t>> CurrentCraftSession::active_instances(
    const std::set<std::pair<std::string, std::string>>& wanted, const InstanceTexts& texts) {
    std::vector<std::pair<std::pair<std::string, std::string>, std::uint64_t>> out;
    for_each_active_instance({.singleton_pending = texts.singleton_pending, .handle_changed = texts.handle_changed, .watch_path = false},
                             [&](const std::pair<std::string, std::string>& identity, std::uint64_t panel) {
                                 if (wanted.contains(identity)) out.emplace_back(identity, panel);
                             });
    return out;
}

std::map<std::string, std::uint64_t> CurrentCraftSession::active_crafting_panels() {
    std::set<std::pair<std::string, std::string>> wanted;
    for (const json& row : ui_rows(declarations(), "types")) {
        const std::string name = ui_text(row, "name");
        if (std::find(panel_names().begin(), panel_names().end(), name) != panel_names().end()) wanted.emplace(name, ui_text(row, "namespace"));
    }
    std::map<std::string, std::uint64_t> out;
    for (const auto& [identity, panel] : active_instances(wanted, {"current_presentation_singleton", "craft_ui_handle_type_changed"})) {
        if (out.contains(identity.first)) throw MapReadPending("ambiguous_current_craft_panel:" + identity.first);
        declared_fields(panel, identity.first);
        out[identity.first] = panel;
    }
    return out;
}

json CurrentCraftSession::appended_declarations(const json& base, const json& rows) {
    json out = base.is_object() ? base : json::object();
    json types = json::array();
    for (const json& row : ui_rows(out, "types")) types.push_back(row);
    for (const json& row : rows) types.push_back(row);
    out["types"] = std::move(types);
    return out;
}

const json* CurrentCraftSession::declaration_row(const std::string& name) const {
    const json& declared = declarations();
    if (rows_of_ != &declared) {
        rows_.clear();
        rows_of_ = &declared;
    }
    if (const auto it = rows_.find(name); it != rows_.end()) return it->second;
    const json* found = nullptr;
    for (const json& row : ui_rows(declared, "types")) {
        if (ui_text(row, "name") == name) found = &row;
    }
    rows_.emplace(name, found);
    return found;
}

std::uint32_t TypedUiReads::read_selected_craft_id(std::uint64_t pointer, const json& craft) {
    const DeclaredFields declared = declared_fields(pointer, "CraftingPanelPopupUIInstance");
    const json* panel = nullptr;
    const json* wrapper = nullptr;
    for (const json& row : ui_rows(ui_member(craft, "declarations"), "types")) {
        if (ui_text(row, "name") == "CraftingPanelPopupUIInstance") panel = &row;
        if (ui_text(row, "name") == "CraftingRecipeSheetId") wrapper = &row;
    }
    const auto field = declared.find("recipeSheetId");
    bool same = field != declared.end() && field->second.type_code == TYPE_VALUETYPE && panel != nullptr && wrapper != nullptr &&
                (ui_member(*wrapper, "flags").is_number_integer() && (ui_member(*wrapper, "flags").get<std::int64_t>() & 24) == 8);
    if (same) {
        const json& fields = ui_rows(*wrapper, "fields");
        same = fields.size() == 1 && ui_text(fields[0], "name") == "Id" && ui_member(fields[0], "type_index") == SYSTEM_INT32_INDEX;
    }
    std::optional<std::size_t> position;
    if (same) {
        const json& fields = ui_rows(*panel, "fields");
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (ui_text(fields[i], "name") == "recipeSheetId") position = i;
        }
        same = position.has_value();
    }
    if (!same) throw MemoryValueError("craft_recipe_wrapper_changed");
    const std::uint64_t record = field_type_record(memory_.reader().u64(pointer), *position);
    if (ui_member(*wrapper, "definition_index") != type_definition_index(native_session_, record)) {
        throw MapReadPending("current_craft_recipe_runtime_definition");
    }
    return static_cast<std::uint32_t>(little_endian(memory_.watch(pointer + static_cast<std::uint64_t>(field->second.offset), 4), 0, 4));
}

std::uint32_t CurrentCraftSession::selected_craft_id(std::uint64_t pointer) { return read_selected_craft_id(pointer, craft()); }

std::pair<std::uint64_t, std::int32_t> TypedUiReads::view_model_root(std::uint64_t handle, const char* shape_message) {
    const FieldOffsets& handle_fields = memory_.object_fields(handle, "MMMLUIHandle");
    const json& shape = source_shape("XElem");
    const FieldOffsets& xelem = memory_.fields(detail::class_of(memory_.reader(), memory_.base(), shape), shape);
    if (xelem != FieldOffsets{{"Forest", 16}, {"Id", 24}}) throw MemoryValueError(shape_message);
    const auto at = handle_fields.find("<ViewModelRoot>k__BackingField");
    if (at == handle_fields.end()) throw MemoryFieldMissing("<ViewModelRoot>k__BackingField");
    const std::string root = memory_.watch(handle + static_cast<std::uint64_t>(static_cast<std::int64_t>(at->second)), 12);
    return {little_endian(root, 0, 8), static_cast<std::int32_t>(little_endian(root, 8, 4))};
}

json walk_model(TypedUiReads& session, std::uint64_t forest, std::int32_t root, const ModelWalk& walk) {
    XForestView view(session, forest);
    XForestView::AttributeNames asked(walk.names);
    json rows = json::array();
    std::set<std::int32_t> visited;
    std::deque<std::int32_t> queue{root};
    while (!queue.empty()) {
        const std::int32_t id = walk.depth_first ? queue.back() : queue.front();
        if (walk.depth_first) {
            queue.pop_back();
        } else {
            queue.pop_front();
        }
        if (visited.contains(id)) continue;
        if (walk.bound && visited.size() >= *walk.bound) throw MapReadPending(walk.bound_message);
        visited.insert(id);
        json values = view.attributes(id, asked);
        for (json& value : values) {
            if (!value.is_object()) continue;
            const auto in = value.find("forest");
            if (in == value.end()) continue;
            if (*in != forest) throw MemoryValueError(walk.cross_forest_message);
            value.erase(in);  // an element reference: its id alone
            queue.push_back(value.at("element_id").get<std::int32_t>());
        }
        std::vector<std::int32_t> children = view.children(id);
        for (const std::int32_t child : children) queue.push_back(child);
        json row = json::object();
        row["element_id"] = id;
        row["values"] = std::move(values);
        row["children"] = std::move(children);
        rows.push_back(std::move(row));
    }
    return {{"root_element_id", root}, {"rows", std::move(rows)}};
}

json CurrentCraftSession::walk_model(std::uint64_t forest, std::int32_t root, const ModelWalk& walk) {
    return mini_torvek::walk_model(*this, forest, root, walk);
}

json TypedUiReads::read_crafting_model(std::uint64_t handle, const json& craft, bool check_sources) {
    const auto [forest, root] = view_model_root(handle, "craft_xelem_shape_changed");
    if (forest == 0) throw MapReadPending("current_craft_model_root");
    if (check_sources) check_crafting_model_sources(craft);
    return mini_torvek::walk_model(*this, forest, root, {crafting_model_attributes(), CRAFT_MODEL_BOUND, "craft_current_model_bound_exceeded", "craft_model_cross_forest"});
}

void TypedUiReads::check_crafting_model_sources(const json& craft) {
    std::set<std::string> sourced;
    // A listed name that is no text names nothing: the attribute it was
    // meant to name stays missing.
    for (const json* names : {&ui_rows(ui_member(craft, "ui-source"), "read_field_names"), &ui_rows(ui_member(craft, "declarations"), "model_attributes")}) {
        for (const json& name : *names) {
            if (name.is_string()) sourced.insert(name.get<std::string>());
        }
    }
    std::vector<std::string> missing;
    for (const auto& name : crafting_model_attributes()) {
        if (!sourced.contains(name)) missing.push_back(name);
    }
    if (!missing.empty()) {
        std::sort(missing.begin(), missing.end());
        std::string joined;
        for (const auto& m : missing) joined += (joined.empty() ? "" : ",") + m;
        throw MemoryValueError("craft_model_attribute_without_source:" + joined);
    }
}

json CurrentCraftSession::crafting_model(std::uint64_t handle) { return read_crafting_model(handle, craft()); }

json CurrentCraftSession::read_frame(const std::string& window_signature, const std::array<std::int64_t, 2>& size) {
    const std::string now = base::iso_utc(sources_.time().utc_now());
    return {{"frame_id", now},
            {"captured_at", now},
            {"window_signature", window_signature},
            {"viewport", {size[0], size[1]}},
            {"physical_client_rect", {0, 0, size[0], size[1]}}};
}

json CurrentCraftSession::current_crafting() {
    clear_guards();
    const std::filesystem::path folder = client_folder();
    const std::string table_digest = verify_processing_sheet_revision(folder);
    const std::string expected = ui_text(ui_member(craft(), "ui-source"), "source_sha256");
    const json proof = verify_mmml_source(folder, expected);
    json panels = json::object();
    for (const auto& [name, instance] : active_crafting_panels()) {
        const DeclaredFields declared = declared_fields(instance, name);
        const std::uint64_t handle = declared_ref(instance, declared, "handle");
        json row = {{"ui_pointer", hex_address(instance)},
                    {"ui_type", name},
                    {"handle_pointer", handle},
                    {"layout", processing_layout(handle)},
                    {"model", crafting_model(handle)}};
        if (name == "CraftingPanelPopupUIInstance") {
            row["recipe_id"] = selected_craft_id(instance);
            for (const char* count : {"minProductCount", "maxProductCount", "initalProductCount"}) {
                row[count] = declared_scalar(instance, declared, count, {TYPE_I4});
            }
        }
        panels[name] = row;
    }
    if (!guards_unchanged()) throw MapReadPending("craft_ui_changed_during_read");
    return {{"stable", true},
            {"panels", panels},
            {"source", "current UIInstanceService -> craft instance -> MMML handle/model/layout"},
            {"observed_at", base::iso_utc(sources_.time().utc_now())},
            {"metadata_sha256", ui_member(ui_member(craft(), "declarations"), "metadata_sha256")},
            {"table_revision_sha256", table_digest},
            {"mmml_sha256", expected},
            {"current_mmml_sha256", ui_member(proof, "canonical_sha256")},
            {"mmml_source_proof", proof},
            {"process_writes", 0},
            {"game_inputs", 0}};
}

}  // namespace mini_torvek
