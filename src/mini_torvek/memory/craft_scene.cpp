#include "mini_torvek/memory/craft_scene.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "mini_torvek/memory/memory_session.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"
#include "mini_torvek/memory/ui_json.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

const char* const DETAIL_PANEL = "CraftingPanelPopupUIInstance";
const char* const FACILITY_PANEL = "CraftingFacilityPopupUIInstance";
const char* const HUB_PANEL = "CraftingHubPopupUIInstance";
const char* const RESULT_PANEL = "CraftResultUIInstance";


bool strict_integer(const json& v) { return v.is_number_integer(); }

const json& candidates_of(const json& layout) { return ui_rows(layout, "candidates"); }

// A layout rectangle in client pixels.
std::array<double, 4> scaled(const json& rect_ui, double scale) {
    return {rect_ui[0].get<double>() * scale, rect_ui[1].get<double>() * scale, rect_ui[2].get<double>() * scale,
            rect_ui[3].get<double>() * scale};
}

json rect_json(const std::array<double, 4>& r) { return json::array({r[0], r[1], r[2], r[3]}); }

bool inside(const std::array<double, 4>& inner, const std::array<double, 4>& outer) {
    return inner[0] >= outer[0] && inner[1] >= outer[1] && inner[0] + inner[2] <= outer[0] + outer[2] &&
           inner[1] + inner[3] <= outer[1] + outer[3];
}

double round3(double v) { return std::round(v * 1000.0) / 1000.0; }

// The positions of list items.
std::vector<std::int32_t> facility_items(const Model& model, std::int32_t data) {
    std::vector<std::int32_t> items;
    for (const std::int32_t table : model.list(data, "tables")) {
        for (const std::int32_t group : model.list(table, "craftingGroups")) {
            for (const std::int32_t item : model.list(group, "items")) items.push_back(item);
        }
    }
    return items;
}

std::vector<std::int32_t> quick_items(const Model& model, std::int32_t data) {
    const auto tab = model.ref(data, "quickCraftingTabData");
    return tab ? model.list(*tab, "items") : std::vector<std::int32_t>{};
}

json item_captions(const Model& model, const std::vector<std::int32_t>& items) {
    json captions = json::object();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto item = model.ref(items[i], "itemData");
        const json& name = item ? ui_member(model.values(*item), "displayName") : json();
        if (name.is_string()) captions[std::to_string(i)] = name;
    }
    return captions;
}

std::int64_t unsigned_recipe(const json& v) {
    if (!v.is_number_integer()) return -1;
    return static_cast<std::int64_t>(static_cast<std::uint32_t>(v.get<std::int64_t>()));
}

}  // namespace

// ---- the model view ----

Model::Model(const json& capture) {
    root_ = ui_member(capture, "root_element_id").is_number_integer() ? capture["root_element_id"].get<std::int32_t>() : 0;
    const json& rows = ui_member(capture, "rows");
    if (!rows.is_array()) return;
    for (const json& row : rows) {
        if (!rows_.emplace(row.at("element_id").get<std::int32_t>(), &row).second) throw MemoryValueError("duplicate_craft_model_element");
    }
}

const json& Model::values(std::int32_t id) const {
    static const json empty = json::object();
    const auto it = rows_.find(id);
    if (it == rows_.end()) return empty;
    const json& v = ui_member(*it->second, "values");
    return v.is_object() ? v : empty;
}

std::optional<std::int32_t> Model::ref(std::int32_t id, const std::string& name) const {
    const json& v = ui_member(values(id), name.c_str());
    if (!v.is_object() || !v.contains("element_id") || !v["element_id"].is_number_integer()) return std::nullopt;
    return v["element_id"].get<std::int32_t>();
}

std::optional<std::int32_t> Model::path(std::int32_t id, const std::vector<std::string>& names) const {
    std::optional<std::int32_t> at = id;
    for (const auto& name : names) {
        at = ref(*at, name);
        if (!at) return std::nullopt;
    }
    return at;
}

std::vector<std::int32_t> Model::children(std::int32_t id) const {
    const auto it = rows_.find(id);
    if (it == rows_.end()) return {};
    const json& c = ui_member(*it->second, "children");
    return c.is_array() ? c.get<std::vector<std::int32_t>>() : std::vector<std::int32_t>{};
}

std::vector<std::int32_t> Model::list(std::int32_t id, const std::string& name) const {
    const auto target = ref(id, name);
    return target ? children(*target) : std::vector<std::int32_t>{};
}

std::int32_t Model::data() const {
    const auto d = ref(root_, "uiData");
    return d && *d != 0 ? *d : root_;
}

bool detail::event(const json& values, const std::string& key) {
    const json& v = ui_member(values, key.c_str());
    return v.is_object() && ui_member(v, "event_present") == true;
}

// ---- geometry helpers ----

json detail::rect_target(const json& layout, const json& candidate, const std::string& role, const ClientSize& viewport,
                         CraftTargetRule rule) {
    if (rule == CraftTargetRule::NativeProof) {
        if (!ui_member(candidate, "native_geometry_proof").is_object()) return nullptr;
        if (ui_member(ui_member(candidate, "runtime_attributes"), "disabled") == true) return nullptr;
    }
    const auto [x, y, w, h] = scaled(candidate.at("rect_ui"), layout.at("scale").get<double>());
    if (!(w > 0) || !(h > 0) || x < 0 || y < 0 || x + w > viewport.width || y + h > viewport.height) {
        return nullptr;
    }
    return {{"kind", "click"},
            {"role", role},
            {"point", {round3(x + w / 2), round3(y + h / 2)}},
            {"source_rect", {x, y, x + w, y + h}},
            {"layout_index", candidate.at("index")},
            {"window_id", ui_member(layout, "window_id")},
            {"source", "current MMML output + source ordered model"}};
}

std::vector<const json*> detail::tagged(const json& layout, const std::string& tag) {
    std::vector<const json*> out;
    for (const json& c : candidates_of(layout)) {
        if (ui_text(c, "tag") == tag) out.push_back(&c);
    }
    return out;
}

std::set<std::string> detail::category_titles(const json& sources, const json& recipe) {
    std::set<std::string> titles;
    const json& recipes = ui_member(sources, "recipes");
    for (const json& sub : ui_rows(recipes, "subcategories")) {
        if (ui_member(sub, "facility_type") != ui_member(recipe, "facility_type") ||
            ui_member(sub, "recipe_display_group_type") != ui_member(recipe, "crafting_recipe_display_group_type")) {
            continue;
        }
        for (const json& category : ui_rows(recipes, "categories")) {
            if (ui_member(category, "id") == ui_member(sub, "parent_category_id") && ui_member(category, "title").is_string()) {
                titles.insert(category["title"].get<std::string>());
            }
        }
    }
    return titles;
}

std::string detail::digest(const json& value) { return base::sha256_hex(base::dump_canonical(value)); }

json detail::intersection(const json& a, const json& b) {
    const double left = std::max(a[0].get<double>(), b[0].get<double>());
    const double top = std::max(a[1].get<double>(), b[1].get<double>());
    const double right = std::min(a[0].get<double>() + a[2].get<double>(), b[0].get<double>() + b[2].get<double>());
    const double bottom = std::min(a[1].get<double>() + a[3].get<double>(), b[1].get<double>() + b[3].get<double>());
    if (right > left && bottom > top) return {left, top, right - left, bottom - top};
    return nullptr;
}

// ---- the crafting scene ----

namespace {

// The open crafting panel a scene is read from: its layout and model, the
// model's data record, and what a target needs to be bound.
struct CraftPanel {
    const json& sources;
    const json& recipe;
    const json& panel;
    const json& layout;
    const Model& model;
    std::int32_t data;
    std::string recipe_id;
    const ClientSize& viewport;
    CraftTargetRule rule;

    // The one row's target, or null unless exactly one row matches.
    json target(const std::vector<const json*>& rows, const std::string& role) const {
        return rows.size() == 1 ? detail::rect_target(layout, *rows[0], role, viewport, rule) : json(nullptr);
    }
    json values_of(std::optional<std::int32_t> id) const { return id ? model.values(*id) : json(nullptr); }
};

// The craft result window: its record and what the result's button lacks.
json result_scene(json scene, const json& result) {
    scene["stage"] = "result";
    scene["result"] = result;
    const json& missing = ui_member(result, "missing");
    scene["missing"] = missing.is_array() && !missing.empty()
                           ? missing
                           : json::array({"current native result button screen transform/active hierarchy/raycast clearance"});
    return scene;
}

// The recipe's detail card: its quantity, output and materials, and the
// quantity field and submit button, when it shows this recipe.
void detail_stage(json& scene, const CraftPanel& p) {
    const Model& model = p.model;
    scene["stage"] = "detail";
    scene["selected_recipe_id"] = ui_member(p.panel, "recipe_id");
    if (scene["selected_recipe_id"] != ui_member(p.recipe, "id")) {
        scene["missing"].push_back("selected native recipe ID differs");
        return;
    }
    scene["confirm"] = p.values_of(model.ref(p.data, "confirmButton"));
    scene["quantity"] = p.values_of(model.path(p.data, {"quantityData", "spinnerData"}));
    const auto result = model.ref(p.data, "resultData");
    if (result) {
        json output = model.values(*result);
        if (const auto icon = model.ref(*result, "itemIcon")) output["item_icon"] = model.values(*icon);
        scene["output"] = output;
    }
    for (const std::int32_t material : model.list(p.data, "requiredIngredients")) {
        json row = model.values(material);
        if (const auto item = model.ref(material, "itemData")) row["item"] = model.values(*item);
        scene["materials"].push_back(row);
    }
    const json& data_values = model.values(p.data);
    scene["facility_level_low"] = ui_member(data_values, "isFacilityLevelLow");
    scene["decor_score_insufficient"] = ui_member(data_values, "isDecorScoreInsufficient");
    const json* submit = nullptr;
    for (const json* c : detail::tagged(p.layout, "Button.Base.Tooltip")) {
        if (submit == nullptr || c->at("index").get<std::int64_t>() > submit->at("index").get<std::int64_t>()) submit = c;
    }
    json& actions = scene["actions"];
    actions["submit"] = submit != nullptr ? detail::rect_target(p.layout, *submit, "craft.submit", p.viewport, p.rule) : json(nullptr);
    actions["quantity"] = p.target(detail::tagged(p.layout, "TextInput.IntegerNumber"), "craft.quantity");
    auto [rows, reasons] = material_requirements(scene, p.recipe);
    scene["material_requirements"] = std::move(rows);
    scene["material_missing"] = std::move(reasons);
}

// The hub on another tab than the recipe's: the tab button to press.
void hub_tab(json& scene, const CraftPanel& p, std::int32_t group, const std::string& wanted) {
    const Model& model = p.model;
    const std::vector<std::int32_t> buttons = model.list(group, "buttons");
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        const json& v = model.values(buttons[i]);
        if (ui_text(v, "name") == wanted && detail::event(v)) positions.push_back(i);
    }
    std::vector<const json*> rows;
    const auto bars = detail::tagged(p.layout, "t-MainTabButtonBar");
    if (bars.size() == 1) {
        const auto bar = scaled(bars[0]->at("rect_ui"), 1.0);
        for (const json* c : detail::tagged(p.layout, "Button.Base")) {
            if (inside(scaled(c->at("rect_ui"), 1.0), bar)) rows.push_back(c);
        }
    }
    json& actions = scene["actions"];
    if (positions.size() == 1 && rows.size() == buttons.size()) {
        actions["tab"] = detail::rect_target(p.layout, *rows[positions[0]], "craft.tab." + wanted, p.viewport, p.rule);
    }
    if (ui_member(actions, "tab").is_null()) scene["missing"].push_back("current tab ordered rectangle binding");
}

// The hub's quick crafting tab: the recipe's row and the list it stands in.
void hub_quick_recipe(json& scene, const CraftPanel& p) {
    const Model& model = p.model;
    const std::vector<std::int32_t> items = quick_items(model, p.data);
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const json& v = model.values(items[i]);
        if (unsigned_recipe(ui_member(v, "recipeSheetId")) == ui_member(p.recipe, "id").get<std::int64_t>() && detail::event(v)) {
            matches.push_back(i);
        }
    }
    if (matches.size() != 1) return;
    std::vector<const json*> rows;
    for (const json* c : detail::tagged(p.layout, "t-QuickCraftingItem")) {
        if (ui_text(*c, "name") == std::to_string(matches[0])) rows.push_back(c);
    }
    scene["actions"]["recipe"] = p.target(rows, "craft.recipe." + p.recipe_id);
    scene["recipe_list"] = {{"layout", p.layout},
                            {"target_index", matches[0]},
                            {"captions", item_captions(model, items)},
                            {"row_tags", {"t-QuickCraftingItem"}},
                            {"source_function", 933}};
}

// The hub's skill crafting tab: the category slot of the recipe.
void hub_skill_category(json& scene, const CraftPanel& p) {
    const Model& model = p.model;
    const auto tab = model.ref(p.data, "skillCraftingTabData");
    const std::vector<std::int32_t> slots = tab ? model.list(*tab, "slots") : std::vector<std::int32_t>{};
    const std::set<std::string> titles = detail::category_titles(p.sources, p.recipe);
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const json& v = model.values(slots[i]);
        if (titles.contains(ui_text(v, "displayName")) && detail::event(v)) matches.push_back(i);
    }
    const auto rows = detail::tagged(p.layout, "Button.Base.Big");
    if (matches.size() == 1 && rows.size() == slots.size()) {
        scene["actions"]["category"] =
            detail::rect_target(p.layout, *rows[matches[0]], "craft.category." + p.recipe_id, p.viewport, p.rule);
    } else {
        scene["missing"].push_back("source category/current ordered slot join absent or ambiguous");
    }
}

// The crafting hub: the recipe's tab first, then its row or category.
void hub_stage(json& scene, const CraftPanel& p) {
    scene["stage"] = "hub";
    const auto group = p.model.ref(p.data, "topCategoryGroup");
    if (!group) {
        scene["missing"].push_back("current top category group");
        return;
    }
    const std::string wanted = ui_member(p.recipe, "is_basic_crafting") == true ? "QuickCrafting" : "SkillCrafting";
    const json current_tab = ui_member(p.model.values(*group), "currentButton");
    scene["tab"] = current_tab;
    if (current_tab != wanted) {
        hub_tab(scene, p, *group, wanted);
    } else if (wanted == "QuickCrafting") {
        hub_quick_recipe(scene, p);
    } else {
        hub_skill_category(scene, p);
    }
}

// The names a facility list may show the recipe under.
std::set<std::string> recipe_names(const json& recipe) {
    std::set<std::string> names;
    const auto add_name = [&](const json& v) {
        if (v.is_string() && !v.get<std::string>().empty()) names.insert(v.get<std::string>());
    };
    add_name(ui_member(recipe, "display_name"));
    add_name(ui_member(recipe, "equipment_output_name"));
    for (const json& r : ui_rows(recipe, "consumable_results")) {
        add_name(ui_member(r, "name"));
    }
    for (const json& r : ui_rows(recipe, "fake_item_results")) {
        add_name(ui_member(r, "display_name"));
    }
    return names;
}

// A facility's list: the recipe's row, by the one item shown under one of
// its names.
void facility_stage(json& scene, const CraftPanel& p) {
    const Model& model = p.model;
    scene["stage"] = "facility";
    const std::vector<std::int32_t> items = facility_items(model, p.data);
    const std::set<std::string> names = recipe_names(p.recipe);
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto item = model.ref(items[i], "itemData");
        const std::string shown = item ? ui_text(model.values(*item), "displayName") : std::string();
        if (item && names.contains(shown) && detail::event(model.values(items[i]))) matches.push_back(i);
    }
    if (matches.size() != 1) {
        scene["missing"].push_back("current recipe item display candidate absent or ambiguous");
        return;
    }
    std::vector<const json*> rows;
    for (const json* c : detail::tagged(p.layout, "Button.Base.Big")) {
        if (ui_text(*c, "name") == std::to_string(matches[0])) rows.push_back(c);
    }
    scene["actions"]["recipe"] = p.target(rows, "craft.recipe." + p.recipe_id);
    scene["selection_binding"] = "current unique display candidate; native selected recipe ID required before any craft";
    scene["recipe_list"] = {{"layout", p.layout},
                            {"target_index", matches[0]},
                            {"captions", item_captions(model, items)},
                            {"row_tags", {"__placeholder"}},
                            {"source_function", 927}};
}

}  // namespace

json scene_from_crafting(const json& current, const json& recipe, const ClientSize& viewport, const json* craft, CraftTargetRule rule) {
    const json& sources = craft != nullptr ? *craft : craft_sources();
    json scene = {{"stage", "unavailable"}, {"recipe_id", ui_member(recipe, "id")}, {"actions", {{"tab", nullptr}, {"category", nullptr}, {"recipe", nullptr}, {"quantity", nullptr}, {"submit", nullptr}}},
                  {"missing", json::array()}, {"typed_current", current}, {"materials", json::array()},
                  {"output", nullptr}};
    if (ui_member(current, "stable") != true) throw MemoryValueError("craft_current_not_stable");
    if (ui_text(current, "metadata_sha256") != ui_text(ui_member(sources, "declarations"), "metadata_sha256") ||
        ui_text(current, "mmml_sha256") != ui_text(ui_member(sources, "ui-source"), "source_sha256")) {
        throw MemoryValueError("craft_current_source_revision");
    }
    const json& panels = ui_member(current, "panels");
    if (panels.is_object() && panels.contains(RESULT_PANEL)) return result_scene(std::move(scene), panels[RESULT_PANEL]);
    const char* kind = nullptr;
    for (const char* name : {DETAIL_PANEL, FACILITY_PANEL, HUB_PANEL}) {
        if (panels.is_object() && panels.contains(name)) {
            kind = name;
            break;
        }
    }
    if (kind == nullptr) return scene;
    const json& panel = panels[kind];
    const json& layout = panel.at("layout");
    const double scale = layout.at("scale").get<double>();
    const json& screen = layout.at("screen_ui");
    if (std::fabs(screen[0].get<double>() * scale - viewport.width) > 2 ||
        std::fabs(screen[1].get<double>() * scale - viewport.height) > 2) {
        throw MemoryValueError("craft_current_viewport_mismatch");
    }
    const Model model(panel.at("model"));
    const std::string recipe_id = std::to_string(ui_member(recipe, "id").get<std::int64_t>());
    const CraftPanel p{sources, recipe, panel, layout, model, model.data(), recipe_id, viewport, rule};
    if (std::string(kind) == DETAIL_PANEL) {
        detail_stage(scene, p);
    } else if (std::string(kind) == HUB_PANEL) {
        hub_stage(scene, p);
    } else {
        facility_stage(scene, p);
    }
    return scene;
}

namespace {

// One recipe ingredient matched to the one detail material shown under its
// name, with the amounts they agree on.
struct MaterialMatch {
    const json& ingredient;
    const std::string& name;
    const char* domain;
    std::int64_t batches;
    std::int64_t required;
    std::int64_t owned;
    const json& amount;
};

// Matches the recipe's ingredients to the detail scene's materials, calling
// `matched` for each in the recipe's order; the reason it refuses (a row
// already matched may have been passed), or null when every ingredient
// matched.
template <class Matched>
const char* match_materials(const json& scene, const json& recipe, Matched&& matched) {
    if (ui_text(scene, "stage") != "detail" || ui_member(scene, "selected_recipe_id") != ui_member(recipe, "id")) {
        return "current selected recipe material parent";
    }
    const json& batches = ui_member(ui_member(scene, "quantity"), "value");
    if (!strict_integer(batches) || batches.get<std::int64_t>() <= 0) return "current positive crafting batch count";
    struct Expected {
        const json* row;
        std::string name;
        const char* domain;
    };
    std::vector<Expected> expected;
    for (const json& r : ui_rows(recipe, "consumable_ingredients")) {
        expected.push_back({&r, ui_text(r, "name"), "ConsumableSheet"});
    }
    for (const json& r : ui_rows(recipe, "fake_item_ingredients")) {
        expected.push_back({&r, ui_text(r, "display_name"), "QuestFakeItemSheet"});
    }
    const json& materials = ui_member(scene, "materials");
    if (!materials.is_array() || materials.size() != expected.size()) return "current material/source row count mismatch";
    const std::int64_t count = batches.get<std::int64_t>();
    std::set<std::size_t> used;
    for (const Expected& e : expected) {
        std::vector<std::size_t> hits;
        for (std::size_t i = 0; i < materials.size(); ++i) {
            const json& shown = ui_member(ui_member(materials[i], "item"), "displayName");
            if (shown.is_string() && shown.get_ref<const std::string&>() == e.name) hits.push_back(i);
        }
        if (hits.size() != 1 || used.contains(hits[0])) return "current material/source unique identity";
        used.insert(hits[0]);
        const json& m = materials[hits[0]];
        const json& owned = ui_member(m, "inventoryCount");
        const json& required = ui_member(m, "requiredCount");
        const json& amount = ui_member(*e.row, "amount");
        if (!strict_integer(owned) || owned.get<std::int64_t>() < 0 || !strict_integer(required) || !strict_integer(amount) ||
            required.get<std::int64_t>() != amount.get<std::int64_t>() * count) {
            return "current material/source amount mismatch";
        }
        matched(MaterialMatch{*e.row, e.name, e.domain, count, required.get<std::int64_t>(), owned.get<std::int64_t>(), amount});
    }
    return nullptr;
}

}  // namespace

std::pair<json, json> material_requirements(const json& scene, const json& recipe) {
    json rows = json::array();
    const char* refused = match_materials(scene, recipe, [&](const MaterialMatch& m) {
        const json& source_ref = ui_member(m.ingredient, "source_ref");
        // Member by member: a row is made for every material of every read.
        json row = json::object();
        row["item_id"] = ui_member(m.ingredient, "raw_id");
        row["table_domain"] = m.domain;
        row["name"] = m.name;
        row["per_batch_quantity"] = m.amount;
        row["batches"] = m.batches;
        row["required_quantity"] = m.required;
        row["observed_quantity"] = m.owned;
        row["shortage"] = std::max<std::int64_t>(0, m.required - m.owned);
        row["recipe_id"] = ui_member(recipe, "id");
        row["source_ref"] = source_ref.is_null() ? ui_member(recipe, "source_ref") : source_ref;
        row["identity_binding"] = "selected native recipe + exact unique current material display and amount";
        row["quantity_basis"] = "current requiredIngredients.inventoryCount/requiredCount; protected stock interpretation not inferred";
        rows.push_back(std::move(row));
    });
    if (refused != nullptr) return {json::array(), json::array({refused})};
    return {std::move(rows), json::array()};
}

MaterialFacts material_facts(const json& scene, const json& recipe) {
    bool short_of_any = false;
    const char* refused = match_materials(scene, recipe, [&](const MaterialMatch& m) { short_of_any = short_of_any || m.required > m.owned; });
    if (refused != nullptr) return {false, false};
    return {true, short_of_any};
}

json recipe_model_identity(const json& panel, const std::string& family, int source_function) {
    const Model model(panel.at("model"));
    const std::int32_t data = model.data();
    std::vector<std::int32_t> items;
    if (family == "native_alter") {
        items = model.list(data, "itemRecipeList");
    } else if (source_function == 933) {
        items = quick_items(model, data);
    } else {
        items = facility_items(model, data);
    }
    if (items.empty()) throw MapReadPending("current recipe descriptor list unavailable");
    json out = json::array();
    for (const std::int32_t id : items) {
        const auto item = model.ref(id, "itemData");
        out.push_back({{"element_id", id}, {"values", model.values(id)}, {"item_data", item ? model.values(*item) : json(nullptr)}});
    }
    return out;
}

std::tuple<json, json, json> observe_recipe_rows(json& scene, const json& panel, const json& frame, const json& target_index,
                                                 const std::vector<std::string>& row_tags, int source_function) {
    const json& layout = panel.at("layout");
    json safe = ui_member(scene, "safe_rect");
    if (!safe.is_array()) {
        const json& bounds = ui_member(ui_member(frame, "current_context"), "safe_rect");
        if (bounds.is_array() && bounds.size() == 4) {
            safe = {bounds[0], bounds[1], bounds[2].get<double>() - bounds[0].get<double>(), bounds[3].get<double>() - bounds[1].get<double>()};
        }
    }
    const json& scale_value = ui_member(layout, "scale");
    const double scale = scale_value.is_number() ? scale_value.get<double>() : 0.0;
    if (!strict_integer(target_index) || scale == 0.0 || !safe.is_array()) {
        throw MapReadPending("current source indexed recipe/safe rect required");
    }
    struct Parent {
        const json* candidate;
        json clip;
        json rows;
    };
    std::vector<Parent> parents;
    for (const json& c : candidates_of(layout)) {
        if (ui_text(c, "tag") != "vscroll" || !c.contains("control_pointer")) continue;
        json clip = detail::intersection(rect_json(scaled(c.at("rect_ui"), scale)), safe);
        if (clip.is_null()) continue;
        if (source_function == 943) {
            const double m = 20 * scale;
            clip = {clip[0].get<double>() + m, clip[1].get<double>() + m, clip[2].get<double>() - 2 * m, clip[3].get<double>() - 2 * m};
            if (!(clip[2].get<double>() > 0) || !(clip[3].get<double>() > 0)) continue;
        }
        json rows = json::array();
        for (const json& row : candidates_of(layout)) {
            const std::string name = ui_text(row, "name");
            if (std::find(row_tags.begin(), row_tags.end(), ui_text(row, "tag")) == row_tags.end() || name.empty() ||
                !std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) || !row.contains("control_pointer")) {
                continue;
            }
            const json meet = detail::intersection(rect_json(scaled(row.at("rect_ui"), scale)), clip);
            if (meet.is_null() || meet[2].get<double>() < 4 || meet[3].get<double>() < 4) continue;
            rows.push_back({{"index", std::stoll(name)}, {"rect_ui", row["rect_ui"]}, {"element_id", ui_member(row, "element_id")}, {"intersection", meet}});
        }
        if (!rows.empty()) parents.push_back({&c, clip, rows});
    }
    if (parents.size() != 1) throw MapReadPending("current unique native recipe vscroll/visible row source join unavailable");
    const Parent& p = parents[0];
    std::set<std::int64_t> indices;
    for (const json& r : p.rows) indices.insert(r["index"].get<std::int64_t>());
    json observation = {{"window_id", ui_member(layout, "window_id")},
                        {"digest", detail::digest(p.rows)},
                        {"visible_indices", indices},
                        {"rows", p.rows},
                        {"source", "current source indexed rows and same native vscroll viewport"},
                        {"source_function", source_function},
                        {"observed_at", ui_member(frame, "captured_at")},
                        {"session_id", ui_member(frame, "session_id")},
                        {"character_id", ui_member(frame, "character_id")}};
    scene["scroll_observation"] = observation;
    return {*p.candidate, observation, p.clip};
}

}  // namespace mini_torvek
