#include "mini_torvek/memory/current_craft_geometry.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/memory/craft_scene.hpp"
#include "mini_torvek/memory/ui_json.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

constexpr const char* SNACK_ROW_SOURCE = "current source-bound craft model and native geometry";
constexpr const char* SNACK_HUB_PANEL = "CraftingHubPopupUIInstance";
constexpr const char* SNACK_DETAIL_PANEL = "CraftingPanelPopupUIInstance";
constexpr int SNACK_WHEEL_STEP = 120;

Rect snack_scaled(const json& rect_ui, double scale) {
    return Rect(rect_ui.at(0).get<double>() * scale, rect_ui.at(1).get<double>() * scale, rect_ui.at(2).get<double>() * scale,
                rect_ui.at(3).get<double>() * scale);
}

bool snack_proven(const json& candidate) { return ui_member(candidate, "native_geometry_proof").is_object(); }

class SnackRows {
public:
    SnackRows(const CanvasContext& context, json& result, const json& observed_at, const json& recipe_id)
        : context_(context), safe_(context.safe_rect()), result_(result), observed_at_(observed_at), recipe_id_(recipe_id) {}

    void add(const std::string& role, const Rect& rect, const json& extra = json::object()) {
        if (!safe_.contains(rect)) return;
        json metadata = {{"source", SNACK_ROW_SOURCE},
                         {"observed_at", observed_at_},
                         {"recipe_id", recipe_id_},
                         {"normalized_roi", context_.viewport().rect_to_normalized(rect)}};
        metadata.update(extra);
        result_["rows"][role] = {{"rect", rect_metadata(rect)},
                                 {"click_rect", rect_metadata(rect)},
                                 {"ocr_rect", rect_metadata(rect)},
                                 {"visible", true},
                                 {"enabled", true},
                                 {"metadata", metadata}};
    }
    bool has(const std::string& role) const { return result_["rows"].contains(role); }
    Rect rect(const std::string& role) const { return *rect_from_metadata(result_["rows"][role].at("rect")); }
    void remove(const std::string& role) { result_["rows"].erase(role); }
    const Rect& safe() const { return safe_; }

private:
    const CanvasContext& context_;
    Rect safe_;
    json& result_;
    const json& observed_at_;
    const json& recipe_id_;
};

}  // namespace

const json& snack_recipe(const json* craft) {
    const json& section = craft != nullptr ? *craft : craft_sources();
    const json& recipes = ui_rows(ui_member(section, "recipes"), "recipes");
    if (recipes.size() != 1) throw MemoryValueError("Unique source traveler snack recipe required");
    return recipes[0];
}

json collect_current_craft(RouteWindow& window, const UiRouteSnapshot& snapshot, std::stop_token stop, const CraftSessionFactory& session_factory) {
    const auto pid = static_cast<std::uint32_t>(window.window_facts().pid);
    std::unique_ptr<CurrentCraftSession> session =
        session_factory ? session_factory(pid, std::move(stop)) : std::make_unique<CurrentCraftSession>(pid, std::move(stop));
    const std::array<std::int64_t, 2> size{snapshot.width, snapshot.height};
    json frame = session->read_frame(snapshot.signature, size);
    frame["session_id"] = std::to_string(pid);
    frame["character_id"] = "current-active-craft";
    const Rect safe = snapshot.context ? snapshot.context->safe_rect()
                                       : Rect(0, 0, static_cast<double>(snapshot.width), static_cast<double>(snapshot.height));
    frame["current_context"] = {{"safe_rect", bounds_metadata(safe)}};
    json read = session->current_crafting();
    for (auto& [name, panel] : read.at("panels").items()) {
        (void)name;
        detail::native_rows(*session, panel, size, frame);
    }
    session->assert_stable();
    read["frame"] = std::move(frame);
    return read;
}

json calculate_current_snack(const CanvasContext& context, const json& current, const json* craft) {
    const json& recipe = snack_recipe(craft);
    const ClientSize viewport{static_cast<double>(context.viewport().width()), static_cast<double>(context.viewport().height())};
    json scene = scene_from_crafting(current, recipe, viewport, craft);
    json result = {{"stage", scene.at("stage")},
                   {"rows", json::object()},
                   {"quantity", ui_member(scene, "quantity")},
                   {"selected_recipe_id", ui_member(scene, "selected_recipe_id")},
                   {"recipe_id", ui_member(recipe, "id")}};
    const json observed_at = ui_member(current, "observed_at");
    const json recipe_id = ui_member(recipe, "id");
    SnackRows rows(context, result, observed_at, recipe_id);
    const json& panels = ui_member(current, "panels");

    for (const auto& [action, role] : {std::pair{"tab", "snack.tab"}, std::pair{"category", "snack.food"}, std::pair{"recipe", "snack.recipe"},
                                       std::pair{"quantity", "snack.count"}, std::pair{"submit", "snack.craft"}}) {
        const json& target = ui_member(ui_member(scene, "actions"), action);
        if (!target.is_object()) continue;
        const json& r = target.at("source_rect");
        const double left = r.at(0).get<double>();
        const double top = r.at(1).get<double>();
        rows.add(role, Rect(left, top, r.at(2).get<double>() - left, r.at(3).get<double>() - top));
    }

    if (ui_text(scene, "stage") == "hub" && ui_member(scene, "tab") == "SkillCrafting" && !rows.has("snack.food")) {
        const json& panel = ui_member(panels, SNACK_HUB_PANEL);
        const json& layout = panel.at("layout");
        const double scale = layout.at("scale").get<double>();
        const Model model(panel.at("model"));
        const auto tab = model.ref(model.data(), "skillCraftingTabData");
        const std::vector<std::int32_t> slots = tab ? model.list(*tab, "slots") : std::vector<std::int32_t>{};
        const std::set<std::string> titles = detail::category_titles(craft != nullptr ? *craft : craft_sources(), recipe);
        std::vector<std::size_t> matches;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            if (titles.contains(ui_text(model.values(slots[i]), "displayName"))) matches.push_back(i);
        }
        const std::vector<const json*> slot_rows = detail::tagged(layout, "Button.Base.Big");
        if (matches.size() != 1 || slot_rows.size() != slots.size()) throw MapReadPending("Current food category ordered binding unavailable");
        std::optional<Rect> area;
        std::vector<std::size_t> visible;
        int showing = 0;
        for (const json* c : detail::tagged(layout, "vscroll")) {
            if (!snack_proven(*c)) continue;
            const auto clip = snack_scaled(c->at("rect_ui"), scale).intersection(rows.safe());
            if (!clip) continue;
            std::vector<std::size_t> inside;
            for (std::size_t i = 0; i < slot_rows.size(); ++i) {
                if (snack_proven(*slot_rows[i]) && clip->contains(snack_scaled(slot_rows[i]->at("rect_ui"), scale))) inside.push_back(i);
            }
            if (inside.empty()) continue;
            ++showing;
            area = clip;
            visible = std::move(inside);
        }
        if (showing != 1) throw MapReadPending("Current category scroll parent unavailable");
        const std::size_t position = matches.front();
        int delta = 0;
        if (position < visible.front()) delta = SNACK_WHEEL_STEP;
        else if (position > visible.back()) delta = -SNACK_WHEEL_STEP;
        else throw MapReadPending("Current category target geometry unavailable");
        rows.add("snack.category.scroll", *area, {{"wheel_delta", delta}, {"input_kind", "scroll-only"}});
    }

    if (const json& list = ui_member(scene, "recipe_list"); list.is_object()) {
        const json& window_id = ui_member(ui_member(list, "layout"), "window_id");
        const json* panel = nullptr;
        for (const auto& [name, p] : panels.items()) {
            (void)name;
            if (ui_member(ui_member(p, "layout"), "window_id") == window_id) panel = &p;
        }
        const json& target_index = list.at("target_index");
        const int source_function = list.at("source_function").get<int>();
        if (panel == nullptr ||
            recipe_model_identity(*panel, "native_craft", source_function).size() <= target_index.get<std::size_t>()) {
            throw MemoryValueError("Current recipe index out of current model");
        }
        const Rect safe = rows.safe();
        scene["safe_rect"] = {safe.left(), safe.top(), safe.width(), safe.height()};
        std::vector<std::string> row_tags;
        for (const json& tag : ui_rows(list, "row_tags")) row_tags.push_back(tag.get<std::string>());
        const auto [parent, observation, clip_json] =
            observe_recipe_rows(scene, *panel, ui_member(current, "frame"), target_index, row_tags, source_function);
        (void)parent;
        const Rect clip = *rect_from_metadata(clip_json);
        if (rows.has("snack.recipe") && !clip.contains(rows.rect("snack.recipe"))) rows.remove("snack.recipe");
        if (!rows.has("snack.recipe")) {
            const json& indices = observation.at("visible_indices");
            const auto target = target_index.get<std::int64_t>();
            int delta = 0;
            if (target < indices.front().get<std::int64_t>()) delta = SNACK_WHEEL_STEP;
            else if (target > indices.back().get<std::int64_t>()) delta = -SNACK_WHEEL_STEP;
            else throw MapReadPending("Current recipe row is clipped; complete native button not yet available");
            rows.add("snack.recipe.scroll", clip,
                     {{"wheel_delta", delta},
                      {"current_visible_indices", indices},
                      {"current_target_index", target_index},
                      {"input_kind", "scroll-only"}});
        }
    }

    if (ui_text(scene, "stage") == "detail") {
        const json& panel = ui_member(panels, SNACK_DETAIL_PANEL);
        if (ui_member(panel, "recipe_id") != recipe_id) throw MapReadPending("Current selected recipe is not traveler snack");
        result["maximum"] = ui_member(panel, "maxProductCount");
        result["minimum"] = ui_member(panel, "minProductCount");
        const json& quantity = ui_member(scene, "quantity");
        result["quantity_visible"] = quantity.is_object() && detail::tagged(panel.at("layout"), "TextInput.IntegerNumber").size() == 1;
        result["quantity_focused"] = ui_member(quantity, "isFocused") == true;
        result["identity_confirmed"] = true;
        if (ui_member(ui_member(scene, "confirm"), "disabled") == true) rows.remove("snack.craft");
    }
    result["source_scene"] = std::move(scene);
    return result;
}

}  // namespace mini_torvek
