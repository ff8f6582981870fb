#include "mini_torvek/layout/source_life_observation.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "mini_torvek/layout/gather_geometry.hpp"
#include "mini_torvek/layout/life_source_labels.hpp"
#include "mini_torvek/layout/source_life_routes.hpp"
#include "mini_torvek/layout/source_processing_storage.hpp"
#include "mini_torvek/layout/source_result_layouts.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

Rect hull(const Rect& a, const Rect& b) {
    const double left = std::min(a.left(), b.left()), top = std::min(a.top(), b.top());
    return Rect(left, top, std::max(a.right(), b.right()) - left, std::max(a.bottom(), b.bottom()) - top);
}

Rect from_bounds(const json& b) {
    return Rect(b[0].get<double>(), b[1].get<double>(), b[2].get<double>() - b[0].get<double>(),
                b[3].get<double>() - b[1].get<double>());
}

class Bundle {
public:
    Bundle(const CanvasContext& context, const RuleDocuments& documents) : context_(context), documents_(documents) {}

    void add(const std::string& role, const Rect& rect, const char* source, json notes, double default_padding,
             json extra = json::object()) {
        const std::string key = "life.observation." + role + ".padding_ui";
        const double padding = documents_.number(key, default_padding);
        if (padding < 0) throw LayoutError("execution rule " + key + " must be a non-negative number of UI units");
        const double pad = padding * context_.scale();
        const Rect grown(rect.left() - pad, rect.top() - pad, rect.width() + 2 * pad, rect.height() + 2 * pad);
        const std::optional<Rect> ocr = grown.intersection(context_.safe_rect());
        if (!ocr) throw LayoutError("life observation parent outside game area: " + role);
        const auto roi = context_.viewport().rect_to_normalized(*ocr);
        json metadata = {{meta::NORMALIZED_ROI, {roi[0], roi[1], roi[2], roi[3]}},
                         {meta::SOURCE, source},
                         {meta::SCALE, context_.scale()},
                         {meta::COORDINATE_SPACE, meta::PHYSICAL_CLIENT},
                         {meta::OBSERVATION_ONLY, true},
                         {meta::ACTUATOR, false},
                         {meta::RUNTIME_CLICK_APPROVED, false},
                         {"ocr_padding_ui", padding},
                         {meta::CANDIDATE_ASSUMPTIONS, std::move(notes)}};
        for (const auto& [k, v] : extra.items()) metadata[k] = v;
        rows_.add(role, RoleGeometry(rect, ocr, true, false, metadata));
    }

    RoleGeometries take() { return std::move(rows_); }

private:
    const CanvasContext& context_;
    const RuleDocuments& documents_;
    RoleGeometries rows_;
};

// The clipped part of a representative row; a row wholly outside the safe
// area cannot stand for its region.
Rect readable(const LifeRouteGeometry& row, const std::string& role) {
    if (!row.ocr_rect()) throw LayoutError("life observation representative row is outside the safe area: " + role);
    return *row.ocr_rect();
}

const LifeRouteGeometry& only(const LifeRouteGeometries& rows, std::string_view role) {
    const LifeRouteGeometry* row = find_life_role(rows, role);
    if (!row) throw LayoutError("life observation representative scene lacks " + std::string(role));
    return *row;
}

}  // namespace

RoleGeometries compile_life_observation(const CanvasContext& context, const RuleDocuments& documents,
                                        const LifeObservationCatalog& catalog,
                                        const RulePack* processing_rules, const ResultLayoutRules* result_rules,
                                        const GatherDetailSource* detail_source) {
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    const bool landscape = context.landscape();
    const auto scene = [&](std::string_view name, const json& state) {
        return resolve_life_scene(context, documents, name, state, processing_rules, result_rules, detail_source);
    };
    Bundle bundle(context, documents);

    bundle.add("processing.menu.heading", Rect(safe.left() + 32 * s, safe.top(), safe.width() - 96 * s, 96 * s),
               "crafting screen title band", json::array(), 0);
    {
        const double x = safe.left() + (landscape ? 96 : 32) * s;
        const double y = safe.top() + (landscape ? 140 : 178) * s;
        const double w = landscape ? 488 * s : safe.width() - 64 * s;
        bundle.add("processing.facility.heading", Rect(x, y - 8 * s, w, 40 * s), "facility overview title line",
                   {"the title band allows 8 units above and below the declared line"}, 24);
    }
    {
        json ids = json::array();
        for (const std::string& id : catalog.facility_ids) ids.push_back(id);
        const auto rows = scene("processing.facilities", {{"ordered_ids", ids}, {"scroll_x", 0}, {"scroll_y", 0}});
        bundle.add("processing.facilities.cards", from_bounds(rows.front().second.metadata().at("parent_rect")),
                   "facility card grid parent", json::array(), 0);
    }
    {
        std::optional<Rect> buttons;
        for (int count = 1; count <= 7; ++count) {
            const json state = {{"queue_count", count},     {"facility_ready", true}, {"full_safe_area", true},
                                {"collect_enabled", true}, {"move_visible", false},  {"upgrade_visible", false}};
            const LifeRouteGeometries rows = scene("processing.collect", state);
            const Rect button = readable(only(rows, "processing.collect_all"), "processing.collect");
            buttons = buttons ? hull(*buttons, button) : button;
        }
        bundle.add("processing.collect", *buttons, "collect-all button for one to seven queue slots", json::array(), 0);
    }
    {
        const json state = {{"facility_id", catalog.facility_ids.at(0)}, {"remote", true}, {"move_visible", true},
                            {"upgrade_visible", false}};
        const LifeRouteGeometries rows = scene("processing.facility.travel", state);
        const LifeRouteGeometry& row = only(rows, "processing.facility.travel");
        const json& tops = row.metadata().at("button_top_bounds");
        const double left = row.rect().left();
        const double earliest = tops[0].get<double>(), latest = tops[1].get<double>();
        bundle.add("processing.facility.travel",
                   Rect(left, earliest, std::min(572 * s, safe.right() - left), latest + 48 * s - earliest),
                   "facility move button band", json::array(), 0);
    }
    {
        const json state = {{"facility_id", catalog.first_recipe_facility}, {"recipe_id", catalog.first_recipe_id},
                            {"local_detail", true}, {"register_enabled", true}, {"settled", true}, {"scroll_y", 0}};
        const LifeRouteGeometries rows = scene("processing.register", state);
        const LifeRouteGeometry& row = only(rows, "processing.register");
        const json& sheet = row.metadata().at("sheet_horizontal_bounds");
        const double l = sheet[0].get<double>(), r = sheet[1].get<double>();
        const double body_top = safe.top() + 96 * s;
        bundle.add("processing.recipe.body", Rect(l + 48 * s, body_top, r - l - 96 * s, row.rect().top() - body_top),
                   "recipe detail sheet body",
                   {"the content top is dynamic: the region is the envelope below the 96-unit header"}, 0);
        bundle.add("processing.register", readable(row, "processing.register"), "recipe registration button",
                   json::array(), 0);
        bundle.add("processing.slot.detail", Rect(l, body_top, r - l, safe.bottom() - 32 * s - body_top),
                   "processing slot detail sheet",
                   {"the slot's content height is dynamic: the region is the sheet-wide envelope"}, 0);
    }
    {
        // The town-movement question uses the same common two-button popup.
        const LifeRouteGeometries popup = calculate_storage_geometry(context, nullptr);
        std::optional<Rect> question;
        for (const auto& [role, row] : popup) question = question ? hull(*question, readable(row, role)) : readable(row, role);
        bundle.add("processing.travel.question", *question, "common cancel/confirm popup",
                   {"the popup body uses the 600-unit envelope"}, 0);
        bundle.add("processing.travel.confirm", only(popup, STORAGE_CONFIRM_ROLE).rect(), "common popup confirm button",
                   json::array(), 0);
        bundle.add("processing.travel.cancel", only(popup, STORAGE_CANCEL_ROLE).rect(), "common popup cancel button",
                   json::array(), 0);
    }
    {
        CommonResultOptions options;
        if (result_rules) options.rules = *result_rules;
        bundle.add("processing.result.confirm",
                   common_result_confirm(context, documents, options).rect("processing.result.confirm"),
                   "common result footer confirm of a facility", json::array(), 0);
    }
    bundle.add("processing.result.title", Rect(safe.center().x - 210 * s, safe.top() + 160 * s, 420 * s, 130 * s),
               "processing result heading", {"the heading uses the shared result-title calibration"}, 0);
    {
        const std::string& node = catalog.first_node_id;
        const json state = {{"node_id", node},
                            {"detail_confirmed", true},
                            {"requirement_met", true},
                            {"link_confirmed", true},
                            {"settled", true},
                            {"scroll_y", 0},
                            {"link_kind", node.rfind("fishing-", 0) == 0 ? "fishing" : "nearby"}};
        const LifeRouteGeometries rows = scene("gather.travel", state);
        const LifeRouteGeometry& travel = only(rows, "gather.travel");
        const Rect card = from_bounds(travel.metadata().at("parent_rect"));
        const json& notes = travel.metadata().at(meta::CANDIDATE_ASSUMPTIONS);
        const double cx = card.center().x;
        bundle.add("gather.detail.title", Rect(cx - 232 * s, card.top() + 24 * s, 464 * s, 159 * s),
                   "gathering detail card title", notes, 0);
        json exclusions = json::array();
        for (const auto& e : prepared_requirement_exclusions(context, documents, card, 0)) {
            exclusions.push_back({e[0], e[1], e[2], e[3]});
        }
        bundle.add("gather.detail.requirements", Rect(cx - 232 * s, card.top() + 55 * s, 464 * s, 190 * s),
                   "gathering detail card requirements", notes, 0, {{"normalized_exclusions", std::move(exclusions)}});
        bundle.add("gather.detail.link", Rect(cx - 232 * s, card.bottom() - 86 * s, 464 * s, 34 * s),
                   "gathering detail card travel link", notes, 8);
    }
    return bundle.take();
}

}  // namespace mini_torvek
