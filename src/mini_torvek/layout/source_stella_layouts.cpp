#include "mini_torvek/layout/source_stella_layouts.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/rule_file_cache.hpp"
#include "mini_torvek/layout/rule_members.hpp"

namespace mini_torvek {

using nlohmann::json;

namespace {

constexpr std::size_t MAX_STELLA_RULE_BYTES = 256u * 1024u;
constexpr std::string_view STELLA_FILE = "Stella rule file";

enum class Sign { Any, Positive, NonNegative };

double stella_number(const RuleMembers& section, std::string_view key, Sign sign) {
    const json& v = section.at(key);
    const bool ok = base::is_finite_number(v) && (sign == Sign::Any || (sign == Sign::Positive ? v.get<double>() > 0
                                                                                                 : v.get<double>() >= 0));
    if (!ok) throw LayoutError("invalid Stella rule: " + section.path(key));
    return v.get<double>();
}


}  // namespace

RoleGeometries stella_geometry(const CanvasContext& context, const RuleDocuments& documents) {
    const auto file = documents.ui_rule_file("stella", "stella-geometry.json", MAX_STELLA_RULE_BYTES, STELLA_FILE);
    const RuleMembers rules(file->json(), std::string(STELLA_FILE));
    const json* schema = base::find_member(rules.object(), "schema");
    const json* revision = base::find_member(rules.object(), "revision");
    if (!schema || base::integer_value(*schema) != 1 || !revision || !revision->is_string() ||
        base::trim_ascii(revision->get<std::string>()).empty()) {
        throw LayoutError("Stella layout schema/revision required");
    }
    const bool landscape = context.landscape();
    const RuleMembers profile = rules.section(context.orientation());
    const RuleMembers card = rules.section("card");
    const RuleMembers labels = rules.section("labels");
    const RuleMembers confirm = rules.section("confirm");
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    const Rect client = context.root_rect();

    const json common = {{"scene", "popup.dismiss"},
                         {"kind", "stella"},
                         {"revision", *revision},
                         {"rule_sha256", file->sha256},
                         {"provenance", "saved-mmml-source"},
                         {"source", rules.text("provenance")},
                         {"coordinate_space", "physical-client"},
                         {"source_safe_area", bounds_metadata(safe)},
                         {"scale", s},
                         {"candidate", true},
                         {"runtime_click_approved", false},
                         {"source_live_verified", false}};
    // An actuator counts as visible only when wholly inside the safe rectangle.
    const auto row = [&](const Rect& rect, bool actuator, const json& extra) {
        const std::optional<Rect> crop = rect.intersection(safe);
        const bool inside = safe.contains(rect);
        json meta = common;
        meta["actuator"] = actuator;
        meta["observation_only"] = !actuator;
        meta["normalized_roi"] = nullptr;
        if (crop && client.contains(*crop)) {
            const auto roi = context.viewport().rect_to_normalized(*crop);
            meta["normalized_roi"] = {roi[0], roi[1], roi[2], roi[3]};
        }
        for (const auto& [key, value] : extra.items()) meta[key] = value;
        return RoleGeometry(rect, crop, actuator ? inside : crop.has_value(), actuator && inside, meta);
    };
    RoleGeometries rows;

    const double area_width = stella_number(profile, "area_width", Sign::Positive) * s;
    const double area_height = stella_number(profile, "area_height", Sign::Positive) * s;
    double area_y = safe.center().y + stella_number(profile, "area_vcenter", Sign::Any) * s;
    if (landscape) area_y += (client.bottom() - safe.bottom()) / 2;
    const Rect area(safe.center().x - area_width / 2, area_y - area_height / 2, area_width, area_height);
    rows.add("popup.stella.card_area",
             row(area, false,
                 {{"phase", "recommend"}, {"source_functions", {1617, 1618}},
                  {"source_parent", "StellaRecommendPopupUI/SafeArea/CardArea"}}));

    const double card_width = stella_number(card, "width", Sign::Positive) * s;
    const double card_height = stella_number(card, "height", Sign::Positive) * s;
    const double inset = stella_number(card, "click_inset", Sign::NonNegative) * s;
    const double card_settle = stella_number(card, "settled_after_seconds", Sign::NonNegative);
    const json& centers = profile.at("card_centers");
    if (!(2 * inset < std::min(card_width, card_height)) || !centers.is_array() || centers.size() != 3) {
        throw LayoutError("Stella card interior/three-card layout required");
    }
    for (int n = 1; n <= 3; ++n) {
        const RuleMembers centre(centers[static_cast<std::size_t>(n - 1)], std::string(STELLA_FILE),
                                 profile.path("card_centers") + "." + std::to_string(n - 1));
        const double cx = safe.center().x + stella_number(centre, "x", Sign::Any) * s;
        const double cy = area.center().y + stella_number(centre, "y", Sign::Any) * s;
        const Rect rect(cx - card_width / 2, cy - card_height / 2, card_width, card_height);
        rows.add("popup.stella.choice." + std::to_string(n),
                 row(rect, true,
                     {{"phase", "recommend"},
                      {"choice", n},
                      {"selected_index", n - 1},
                      {"source_functions", {1617, 1618, 1619}},
                      {"source_parent", "StellaRecommendPopupUI/SafeArea/CardArea/StellaCard"},
                      {"callback", "cardData.onClick"},
                      {"settled_after_seconds", card_settle},
                      {"selection_semantics",
                       "choice counts cards from the left; the click opens the select phase and does not complete the pick"},
                      {"click_interior_provenance", card.text("click_interior_provenance")},
                      {"source_click_interior", bounds_metadata(rect.inset(inset))}}));
    }

    const double prompt_bottom = area.top() - stella_number(profile, "prompt_gap", Sign::NonNegative) * s;
    const double prompt_width = landscape ? safe.width() * stella_number(profile, "prompt_width_fraction", Sign::Positive)
                                          : stella_number(profile, "prompt_width", Sign::Positive) * s;
    if (!(prompt_bottom > safe.top())) throw LayoutError("no bounded Stella recommendation prompt parent");
    rows.add("popup.stella.recommend_prompt",
             row(Rect(safe.center().x - prompt_width / 2, safe.top(), prompt_width, prompt_bottom - safe.top()), false,
                 {{"phase", "recommend"},
                  {"source_functions", {1617}},
                  {"dynamic_parent_union", true},
                  {"expected_text", labels.text("recommend_prompt")},
                  {"source_parent", "StellaRecommendPopupUI/SafeArea/Header/Prompt"}}));

    const double width = stella_number(confirm, "width", Sign::Positive) * s;
    const double height = stella_number(confirm, "height", Sign::Positive) * s;
    const double left = landscape ? safe.right() - stella_number(confirm, "landscape_right", Sign::NonNegative) * s - width
                                  : safe.center().x - width / 2;
    const double bottom = safe.bottom() - stella_number(confirm, "bottom", Sign::NonNegative) * s;
    rows.add("popup.stella.confirm",
             row(Rect(left, bottom - height, width, height), true,
                 {{"phase", "select"},
                  {"source_functions", {1620, 199, 163}},
                  {"source_parent", "StellaSelectPopupUI/SafeArea/Footer/ButtonPreset_H80"},
                  {"expected_text", labels.text("confirm")},
                  {"callback", "uiData.onRequestCompletePick"},
                  {"settled_after_seconds", stella_number(confirm, "settled_after_seconds", Sign::NonNegative)},
                  {"requires_owned_recommendation", true}}));
    return rows;
}

}  // namespace mini_torvek
