#include "mini_torvek/layout/source_life_routes.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_same.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/layout/gather_geometry.hpp"
#include "mini_torvek/layout/life_source_labels.hpp"
#include "mini_torvek/layout/source_grid_layout.hpp"
#include "mini_torvek/layout/source_list_layouts.hpp"
#include "mini_torvek/layout/source_menu_layouts.hpp"
#include "mini_torvek/layout/source_processing_storage.hpp"
#include "mini_torvek/layout/source_result_layouts.hpp"
#include "mini_torvek/layout/ui_rule_pack.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

constexpr std::size_t MAX_ORDERED_IDS = 512;
// Offsets within this distance of a clamp count as on it.
constexpr double OFFSET_TOLERANCE = 0.001;

const char* const UNAVAILABLE_SCENES[][2] = {
    {"processing.register.legacy_prefab", "CraftFacilityUI_RecipeItemDetail_Landscape active parent magnet"},
    {"snack.result", "separate TitledScrollUI_Craft_Result caller/parent binding"},
};

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += separator;
        out += p;
    }
    return out;
}

// Facility, recipe, category, node and tab ids: 1 to 96 ASCII characters,
// a letter or digit first, then letters, digits, "_" or "-".
bool semantic_id(const json& v) {
    if (!v.is_string()) return false;
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > 96) return false;
    const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(s.front())) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) { return alnum(c) || c == '_' || c == '-'; });
}

bool present(const json& state, std::string_view key) {
    const json* v = base::find_member(state, key);
    return v != nullptr && !v->is_null();
}

// The state of one scene call, after the entry checks.
struct Scene {
    const CanvasContext& context;
    const RuleDocuments* documents;  // null only for the portrait progress, which reads no rule file
    std::string name;
    const json& state;
    Rect safe;
    const RulePack* pack;
    const ResultLayoutRules* result_rules;
    const GatherDetailSource* detail;

    double s() const { return context.scale(); }
    bool landscape() const { return context.landscape(); }
    const json& at(std::string_view key) const { return state.at(std::string(key)); }

    [[noreturn]] void unavailable(std::vector<std::string> reasons) const {
        throw LifeGeometryUnavailable(name, std::move(reasons));
    }
    // Every listed key present with a value other than null, else one
    // failure naming all absent keys in the listed order.
    void require(std::initializer_list<std::string_view> keys) const {
        std::vector<std::string> missing;
        for (std::string_view k : keys) {
            if (!present(state, k)) missing.emplace_back(k);
        }
        if (!missing.empty()) unavailable(std::move(missing));
    }
    void identities(std::initializer_list<std::string_view> keys) const {
        require(keys);
        std::vector<std::string> bad;
        for (std::string_view k : keys) {
            if (!semantic_id(at(k))) bad.emplace_back(k);
        }
        if (!bad.empty()) throw LayoutError("explicit semantic life identity required: " + join(bad, ", "));
    }
    void flags(std::initializer_list<std::string_view> keys) const {
        require(keys);
        std::vector<std::string> off;
        for (std::string_view k : keys) {
            if (!at(k).is_boolean()) throw LayoutError("life scene flags must be explicit booleans");
        }
        for (std::string_view k : keys) {
            if (!at(k).get<bool>()) off.push_back(std::string(k) + "=true");
        }
        if (!off.empty()) unavailable(std::move(off));
    }
    json label(std::string_view key, std::string_view fallback) const {
        return present(state, key) ? at(key) : json(fallback);
    }
};

double physical(const json& v, std::string_view name) {
    if (!base::is_finite_number(v)) throw LayoutError(std::string(name) + " must be finite physical client pixels");
    return v.get<double>();
}

std::optional<Rect> client_rect_value(const CanvasContext& context, const json& v) {
    const std::optional<Rect> r = rect_from_metadata(v);
    if (!r || !context.root_rect().contains(*r)) return std::nullopt;
    return r;
}

std::optional<Rect> parent_check(const Scene& sc) {
    if (!present(sc.state, "parent_rect")) return std::nullopt;
    const auto r = client_rect_value(sc.context, sc.at("parent_rect"));
    if (!r) throw LayoutError("parent_rect must be a resolved physical client rectangle");
    return r;
}

struct OrderedList {
    std::vector<std::string> ids;
    double scroll_x, scroll_y;
    json ids_json;
};

OrderedList ordered_list(const Scene& sc) {
    sc.require({"ordered_ids", "scroll_x", "scroll_y"});
    const json& ids = sc.at("ordered_ids");
    std::set<std::string, std::less<>> seen;
    bool valid = ids.is_array() && !ids.empty() && ids.size() <= MAX_ORDERED_IDS;
    for (std::size_t i = 0; valid && i < ids.size(); ++i) {
        valid = semantic_id(ids[i]) && seen.insert(ids[i].get<std::string>()).second;
    }
    if (!valid) throw LayoutError("ordered_ids must be a bounded nonempty sequence of unique semantic IDs");
    OrderedList list{{}, physical(sc.at("scroll_x"), "scroll_x"), physical(sc.at("scroll_y"), "scroll_y"), ids};
    for (const json& id : ids) list.ids.push_back(id.get<std::string>());
    return list;
}

// One row before the batch signature is known.
struct Pending {
    std::string role;
    Rect rect;
    std::optional<Rect> visible_rect;
    bool visible;
    bool enabled;
    json metadata;
    std::optional<Rect> list_parent;  // a list card's parent, for its scroll record
};

// The common row rule: clipped by the safe area and then by the parent clip;
// visible when the unclipped centre lies inside the clipped part, half-open.
Pending row(const Scene& sc, std::string role, const Rect& rect, const std::optional<Rect>& parent_clip, json metadata,
            bool enabled = true) {
    std::optional<Rect> visible = rect.intersection(sc.safe);
    if (visible && parent_clip) visible = visible->intersection(*parent_clip);
    const Point c = rect.center();
    const bool shown = visible && visible->left() <= c.x && c.x < visible->right() && visible->top() <= c.y &&
                       c.y < visible->bottom();
    metadata[meta::RUNTIME_CLICK_APPROVED] = false;
    metadata["visible_meaning"] = "original center inside client/parent clip; not current scene authority";
    return {std::move(role), rect, visible, shown, enabled, std::move(metadata), std::nullopt};
}

void merge(json& into, const json& from) {
    for (const auto& [k, v] : from.items()) into[k] = v;
}

// The same, taking the members of a value made for it.
void merge(json& into, json&& from) {
    for (auto& [k, v] : from.get_ref<json::object_t&>()) into[k] = std::move(v);
}

json wheel_metadata() {
    return {{"wheel_input_mode", "notches"},
            {"wheel_event_clamp", {-1, 1}},
            {"wheel_boundary_clamp", true},
            {"wheel_inertia", false},
            {"wheel_source", life_labels::WHEEL_SOURCE}};
}

// ---- processing lists and their scroll plans ----

void add_processing_scroll(const Scene& sc, std::vector<Pending>& rows, const std::string& prefix, bool recipes,
                           const OrderedList& list) {
    const json& focus = sc.at("focus_id");
    const auto focus_row = std::find_if(rows.begin(), rows.end(), [&](const Pending& p) {
        return focus.is_string() && p.role == prefix + focus.get<std::string>();
    });
    if (focus_row == rows.end()) throw LayoutError("processing focus_id is absent from current ordered list");
    if (list.scroll_x != 0 || list.scroll_y < 0) {
        throw LayoutError("processing list needs a nonnegative vertical scroll offset");
    }
    const double s = sc.s();
    const json& fm = focus_row->metadata;
    const Rect parent = *focus_row->list_parent;
    const std::optional<Rect> viewport = parent.intersection(sc.safe);
    if (!viewport) sc.unavailable({"visible processing scroll viewport"});

    double content;
    if (!recipes) {
        const double n = static_cast<double>(list.ids.size());
        const double cells = n + fm.at("filler_count").get<double>();
        content = (std::ceil(cells / fm.at("columns").get<double>()) * 490 - 16 + 60) * s;
    } else {
        double bottom = -INFINITY;
        for (const Pending& p : rows) bottom = std::max(bottom, p.rect.bottom() + list.scroll_y);
        content = bottom - parent.top() + 32 * s;
    }
    const double maximum = std::max(0.0, content - parent.height());

    const double step_ui = present(sc.state, "wheel_step_ui") ? physical(sc.at("wheel_step_ui"), "wheel_step_ui") : 30;
    const double step = step_ui * s;
    if (!(step > 0)) throw LayoutError("positive source wheel step required");
    const json phase_value = sc.label("scroll_phase", "seek");
    if (phase_value != "reset" && phase_value != "seek") {
        throw LayoutError("processing scroll phase must be reset or seek");
    }
    const bool reset = phase_value == "reset";
    const std::int64_t budget = maximum > 0 ? static_cast<std::int64_t>(std::ceil(maximum / step)) + 2 : 0;
    std::int64_t remaining = budget;
    if (present(sc.state, "reset_remaining_notches")) {
        const auto given = base::integer_value(sc.at("reset_remaining_notches"));
        if (!given || *given < 0 || *given > budget) throw LayoutError("invalid processing top-reset budget");
        remaining = *given;
    }

    std::int64_t delta, remaining_after = 0;
    double next_offset;
    std::string next_phase = "seek";
    if (reset) {
        // Saturating towards the top removes any earlier offset, whatever the
        // game set itself, without relying on a wheel event being counted.
        const std::int64_t notches = std::min<std::int64_t>(5, remaining);
        delta = 120 * notches;
        next_offset = 0;
        remaining_after = remaining - notches;
        if (remaining_after > 0) next_phase = "reset";
        for (Pending& p : rows) p.enabled = false;  // the real offset is unknown until the list is at its top
    } else {
        if (list.scroll_y > maximum + OFFSET_TOLERANCE) {
            throw LayoutError("processing scroll offset exceeds current content clamp");
        }
        const double unscrolled_centre = focus_row->rect.center().y + list.scroll_y;
        double desired = std::clamp(unscrolled_centre - viewport->center().y, 0.0, maximum);
        desired = std::clamp(round_half_even(desired / step) * step, 0.0, maximum);
        const double gap = desired - list.scroll_y;
        const std::int64_t notches =
            std::min<std::int64_t>(5, std::max<std::int64_t>(0, static_cast<std::int64_t>(std::ceil(std::abs(gap) / step - 1e-8))));
        delta = gap > 0 ? -120 * notches : 120 * notches;
        const double moved = static_cast<double>(notches) * step;
        next_offset = std::clamp(gap > 0 ? list.scroll_y + moved : list.scroll_y - moved, 0.0, maximum);
    }

    json metadata = fm;
    json assumptions = metadata.value(meta::CANDIDATE_ASSUMPTIONS, json::array());
    assumptions.push_back(
        "a saturating top reset removes any earlier offset, including the one the game sets when it focuses a "
        "recipe, without counting on any wheel event");
    merge(metadata, wheel_metadata());
    merge(metadata, {{"family", "processing-source-scroll"},
                     {"focus_id", focus},
                     {"viewport_bounds", bounds_metadata(*viewport)},
                     {"content_height", content},
                     {"max_scroll_y", maximum},
                     {"next_wheel_delta", delta},
                     {"next_scroll_y", next_offset},
                     {"next_scroll_phase", next_phase},
                     {"reset_remaining_notches", remaining_after},
                     {"scroll_phase", phase_value},
                     {"source_scroll_offset_known", !reset},
                     {"wheel_step_ui", step_ui},
                     {meta::CANDIDATE_ASSUMPTIONS, std::move(assumptions)}});
    rows.push_back(row(sc, recipes ? "processing.recipes.scroll" : "processing.facilities.scroll", *viewport,
                       std::nullopt, std::move(metadata)));
}

std::vector<Pending> processing_list(const Scene& sc, bool recipes) {
    const OrderedList list = ordered_list(sc);
    const std::optional<Rect> parent = parent_check(sc);
    const double s = sc.s();
    const bool landscape = sc.landscape();
    bool subtract = true;
    if (recipes) {
        sc.require({"facility_id", "subtract_padding"});
        if (!semantic_id(sc.at("facility_id"))) throw LayoutError("facility_id must be the current owned facility ID");
        if (!sc.at("subtract_padding").is_boolean()) {
            throw LayoutError("subtract_padding must explicitly select the unresolved flow-padding candidate");
        }
        subtract = sc.at("subtract_padding").get<bool>();
    }
    json anchor = json::object();
    std::optional<double> category_bottom, topinfo_bottom;
    if (recipes && !parent) {
        if (landscape && present(sc.state, "category_bottom")) {
            category_bottom = physical(sc.at("category_bottom"), "category_bottom");
        } else if (landscape) {
            category_bottom = sc.safe.top() + 158 * s;
            anchor["category_anchor_basis"] = "source911-top96-height62";
        } else if (present(sc.state, "topinfo_bottom")) {
            topinfo_bottom = physical(sc.at("topinfo_bottom"), "topinfo_bottom");
        } else {
            const PortraitProgress progress = portrait_progress(sc.context, sc.state, sc.safe, sc.name);
            topinfo_bottom = progress.top + progress.height;
            anchor = *progress.metadata;
        }
    }
    const std::string prefix = recipes ? "processing.recipe." : "processing.facility.";
    const auto n = static_cast<std::int64_t>(list.ids.size());
    std::vector<Pending> rows;
    for (std::int64_t i = 0; i < n; ++i) {
        const ListCardLayout card =
            recipes ? recipe_card(sc.context, i, n, category_bottom, landscape, list.scroll_x, list.scroll_y, subtract,
                                  topinfo_bottom, parent, sc.safe)
                    : facility_card(sc.context, i, n, landscape, list.scroll_x, list.scroll_y, parent, sc.safe);
        json metadata = *card.metadata;
        merge(metadata, {{meta::SCENE, sc.name},
                         {"item_id", list.ids[static_cast<std::size_t>(i)]},
                         {"item_index", i},
                         {"ordered_ids", list.ids_json},
                         {"scroll_offset", {list.scroll_x, list.scroll_y}},
                         {"columns", card.columns},
                         {"filler_count", card.filler_count},
                         {"parent_rect", bounds_metadata(card.parent_rect)},
                         {"order_basis", sc.label("order_basis", "caller-current-array")},
                         {"enabled_meaning", "source card declaration only; caller guards current item enablement"}});
        merge(metadata, anchor);
        if (recipes) metadata["facility_id"] = sc.at("facility_id");
        if (recipes && !landscape && !present(sc.state, "description_height")) {
            // The band that stays inside the card whatever the real
            // description height between 34 and 48 units is.
            metadata[meta::SOURCE_CLICK_INTERIOR] = {card.rect.left(), card.rect.top(), card.rect.right(),
                                                     card.rect.bottom() - 14 * s};
        }
        Pending p = row(sc, prefix + list.ids[static_cast<std::size_t>(i)], card.rect, card.parent_rect, std::move(metadata));
        p.list_parent = card.parent_rect;
        rows.push_back(std::move(p));
    }
    if (present(sc.state, "focus_id")) {
        add_processing_scroll(sc, rows, prefix, recipes, list);
    }
    return rows;
}

// Crafting (8 tabs at most, title excluded) or profile (6, title included).
std::vector<Pending> main_tabs(const Scene& sc, bool profile) {
    sc.require({"ordered_ids"});
    const json& ids = sc.at("ordered_ids");
    const std::size_t limit = profile ? 6 : 8;
    std::set<std::string, std::less<>> seen;
    bool valid = ids.is_array() && !ids.empty() && ids.size() <= limit;
    for (std::size_t i = 0; valid && i < ids.size(); ++i) {
        valid = semantic_id(ids[i]) && seen.insert(ids[i].get<std::string>()).second;
    }
    if (!valid) {
        throw LayoutError(profile ? "current ordered profile tab IDs required" : "current ordered crafting tab IDs required");
    }
    const double s = sc.s();
    const Rect parent = profile ? profile_parent(sc.safe, s, sc.landscape(), true)
                                : crafting_parent(sc.safe, s, sc.landscape(), true);
    const MainTabBar bar = main_tab_rects(parent, s, sc.landscape(), static_cast<long long>(ids.size()), !profile);
    std::vector<Pending> rows;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const json metadata = {{meta::SCENE, sc.name},
                               {"family", profile ? "profile-tabs-mmml1354" : "crafting-main-tabs-mmml905"},
                               {meta::SOURCE, life_labels::SOURCE_NOTE},
                               {"compiled_source_sha256", life_labels::SOURCE_SHA256},
                               {"ordered_ids", ids},
                               {"order_basis", sc.label("order_basis", "caller-current-array")},
                               {"grid_parent", bounds_metadata(parent)},
                               {"grid_span_basis", "native-inclusive-track-endpoints"},
                               {"shrink_scale", bar.ratio},
                               {meta::CANDIDATE_ASSUMPTIONS, json::array()},
                               {"item_id", ids[i]},
                               {"item_index", i}};
        rows.push_back(row(sc, std::string(profile ? "gather.tab." : "processing.tab.") + ids[i].get<std::string>(),
                           bar.buttons[i], std::nullopt, metadata));
    }
    return rows;
}

// ---- facility actions ----

const char* const QUEUE_COUNT_MEANING = "actual generated visible slots including empty slots; not work count";

std::vector<Pending> collect_landscape(const Scene& sc) {
    const Rect root = sc.context.root_rect();
    const auto keeps_sides = [&](const Rect& r) {
        return r.left() == root.left() && r.right() == root.right() && r.bottom() == root.bottom();
    };
    if (!keeps_sides(sc.safe) || !keeps_sides(sc.context.safe_rect())) {
        sc.unavailable({"landscape queue with unchanged Screen left/right/bottom"});
    }
    std::optional<RulePack> loaded;
    if (!sc.pack) loaded = load_rule_pack(default_rule_pack_path(sc.documents->install(), sc.documents->resources()));
    const RulePack& pack = sc.pack ? *sc.pack : *loaded;
    const RuleEntry& entry = pack.scene_for("processing.collect_all");
    const json flags = {{"facility_ready", sc.at("facility_ready")},
                        {"full_safe_area", sc.at("full_safe_area")},
                        {"collect_enabled", sc.at("collect_enabled")}};
    const json parameters = entry.validate_inputs(flags, {{"queue_count", sc.at("queue_count")}});
    const SceneCalculation calc = calculate_scene(entry.scene(), sc.context, flags, parameters);
    const ElementGeometry* target = calc.find(entry.target_key());
    if (!target || target->status != ElementStatus::resolved || !target->enabled || !target->rect) {
        sc.unavailable({"enabled owned local GetAllButton"});
    }
    const auto element_bounds = [&](const char* key) {
        const ElementGeometry* e = calc.find(key);
        if (!e || !e->rect) throw LayoutError(std::string("collect-all rule scene lacks a resolved ") + key + " element");
        return bounds_metadata(*e->rect);
    };
    const json queue_bounds = element_bounds("queueBounds");
    const json queue_cell = element_bounds("queueCell");
    const json queue_stride = element_bounds("queueStride");
    const json metadata = {{meta::SCENE, sc.name},
                           {meta::SOURCE, life_labels::SOURCE_NOTE},
                           {"rule_pack_revision", pack.revision()},
                           {"source_program_signature", entry.scene().definition_signature()},
                           {"source_input_signature", calc.input_signature},
                           {"queue_count", sc.at("queue_count")},
                           {"queue_count_meaning", QUEUE_COUNT_MEANING},
                           {meta::CANDIDATE_ASSUMPTIONS, json::array()},
                           {"geometry_parent", "screen"},
                           {"safe_area_support", "full-or-top-inset-only"},
                           {"actual_full_safe_area", sc.safe == root && sc.context.safe_rect() == root},
                           {"reviewed_binding_required_state", {{"full_safe_area", true}}},
                           {"reviewed_binding_scope", "reviewed for a full safe area only"},
                           {"queue_bounds", queue_bounds},
                           {"queue_cell", queue_cell},
                           {"queue_stride", queue_stride}};
    return {row(sc, "processing.collect_all", *target->rect, std::nullopt, metadata)};
}

std::vector<Pending> collect(const Scene& sc) {
    if (sc.landscape()) {
        sc.require({"queue_count", "facility_ready", "full_safe_area", "collect_enabled"});
    } else {
        sc.require({"queue_count", "facility_ready", "full_safe_area", "collect_enabled", "move_visible",
                    "upgrade_visible"});
    }
    if (!sc.at("full_safe_area").is_boolean()) throw LayoutError("full_safe_area must be an explicit boolean");
    if (sc.landscape()) return collect_landscape(sc);

    sc.flags({"facility_ready", "collect_enabled"});
    const PortraitProgress progress = portrait_progress(sc.context, sc.state, sc.safe, sc.name);
    if (sc.at("move_visible").get<bool>()) sc.unavailable({"owned local portrait overview without remote movement"});
    const double s = sc.s();
    // 46 units high, centred in the first 100-unit queue row.
    const Rect button(sc.safe.left() + 32 * s, progress.top + 27 * s, 120 * s, 46 * s);
    json metadata = *progress.metadata;
    json assumptions = metadata.at("anchor_candidate_assumptions");
    assumptions.push_back("the collect-all button is centred vertically in its queue row");
    merge(metadata, {{meta::SCENE, sc.name},
                     {"family", "facility-portrait-mmml911"},
                     {meta::SOURCE, life_labels::SOURCE_NOTE},
                     {"compiled_source_sha256", life_labels::SOURCE_SHA256},
                     {"queue_count_meaning", QUEUE_COUNT_MEANING},
                     {meta::CANDIDATE_ASSUMPTIONS, std::move(assumptions)},
                     {"progress_height", progress.height},
                     {"geometry_parent", "safe-area"},
                     {"actual_full_safe_area", sc.safe == sc.context.root_rect()},
                     {"landscape_full_safe_area_binding_applied", false}});
    if (!present(sc.state, "description_height")) {
        metadata[meta::SOURCE_CLICK_INTERIOR] = {button.left(), button.top(), button.right(), button.bottom() - 14 * s};
    }
    return {row(sc, "processing.collect_all", button, std::nullopt, metadata)};
}

std::vector<Pending> register_recipe(const Scene& sc) {
    sc.identities({"facility_id", "recipe_id"});
    sc.flags({"local_detail", "register_enabled", "settled"});
    sc.require({"scroll_y"});
    const json& scroll_value = sc.at("scroll_y");
    if (!base::is_finite_number(scroll_value) || scroll_value.get<double>() < 0) {
        throw LayoutError("recipe-detail scroll_y must be a nonnegative physical offset");
    }
    const double scroll_y = scroll_value.get<double>();
    const json* fits = base::find_member(sc.state, "content_fits");
    if (fits && !fits->is_null() && !fits->is_boolean()) {
        throw LayoutError("content_fits must be boolean or explicitly unknown");
    }
    const bool fits_known = fits && fits->is_boolean();
    const double s = sc.s();
    const double sheet_left = sc.landscape() ? sc.safe.right() - 752 * s : sc.safe.center().x - 360 * s;
    json assumptions = {"the recipe popup is the current altering panel",
                        "unset scroll and flow sizes fill the bottom sheet",
                        "the animated button slot fills its grid column"};
    double content_bottom;
    if (present(sc.state, "content_bottom")) {
        content_bottom = physical(sc.at("content_bottom"), "content_bottom");
    } else {
        if (fits_known && !fits->get<bool>()) sc.unavailable({"content_bottom for overflowing recipe-detail content"});
        content_bottom = sc.safe.bottom() - 32 * s;
        if (!fits_known) assumptions.push_back("the recipe detail content is assumed to fit its sheet");
    }
    const Rect button(sheet_left + 120 * s, content_bottom - 80 * s - scroll_y, 552 * s, 80 * s);
    const json metadata = {{meta::SCENE, sc.name},
                           {"family", "altering-panel-mmml889"},
                           {meta::SOURCE, life_labels::SOURCE_NOTE},
                           {"compiled_source_sha256", life_labels::SOURCE_SHA256},
                           {"facility_id", sc.at("facility_id")},
                           {"recipe_id", sc.at("recipe_id")},
                           {"sheet_horizontal_bounds", {sheet_left, sheet_left + 720 * s}},
                           {"unscrolled_content_bottom", content_bottom},
                           {"scroll_y", scroll_y},
                           {"content_fits_state", fits_known ? "known" : "candidate-unknown-assumed-fitting"},
                           {meta::CANDIDATE_ASSUMPTIONS, assumptions},
                           {"animation", "settled-only; BottomSheet0.6s"},
                           {"role_scope", "local recipe registration only; never remote travel"}};
    return {row(sc, "processing.register", button, std::nullopt, metadata)};
}

std::vector<Pending> facility_travel(const Scene& sc) {
    sc.identities({"facility_id"});
    sc.flags({"remote", "move_visible"});
    sc.require({"upgrade_visible"});
    if (!sc.at("upgrade_visible").is_boolean()) throw LayoutError("upgrade_visible must be an explicit source branch");
    const bool upgrade = sc.at("upgrade_visible").get<bool>();
    const double s = sc.s();
    const bool landscape = sc.landscape();
    const double x0 = sc.safe.left() + (landscape ? 96 : 32) * s;
    const double flow = landscape ? 490 * s : sc.safe.width() - 302 * s;
    const double m = 180 * s, big = 280 * s, g = 12 * s;
    double left, width;
    std::pair<double, double> left_bounds, shrink;
    const char* note;
    if (!upgrade) {
        left = x0;
        width = m;
        left_bounds = {x0, x0};
        shrink = {1, 1};
        note = "a single move button does not shrink below its minimum width";
    } else {
        // Both buttons anywhere in [m, M]; the flow shrinks them uniformly
        // about its top-left corner when they overflow.
        if (!(flow > 0)) sc.unavailable({"upgrade+move hoverflow=shrink: nonpositive source content width"});
        shrink = {std::min(1.0, flow / (2 * big + g)), std::min(1.0, flow / (2 * m + g))};
        left_bounds = {x0 + (m + g) * std::min(1.0, flow / (m + g + big)),
                       x0 + (big + g) * std::min(1.0, flow / (big + g + m))};
        const double right = x0 + std::min(flow, 2 * m + g);
        left = std::max(left_bounds.first, left_bounds.second);
        width = right - left;
        note = "the flow shrinks both buttons about its top-left corner";
    }
    const double body_top = sc.safe.top() + (landscape ? 120 : 158) * s;
    // The description above the button is 34 to 48 units high.
    const double earliest = body_top + 110 * s;
    const double latest = body_top + 124 * s;
    const double height = earliest + 48 * s * std::min(shrink.first, shrink.second) - latest;
    if (!(width > 0) || !(height > 0)) {
        sc.unavailable({"upgrade+move hoverflow=shrink: no common interior across source text/description bounds"});
    }
    const json metadata = {
        {meta::SCENE, sc.name},
        {"family", "facility-move-mmml911-908"},
        {meta::SOURCE, life_labels::SOURCE_NOTE},
        {"compiled_source_sha256", life_labels::SOURCE_SHA256},
        {"shrink_source_rvas", json::array()},
        {"facility_id", sc.at("facility_id")},
        {"upgrade_visible", upgrade},
        {"branch_basis", sc.label("branch_basis", "caller-current-branches")},
        {"geometry_kind", "intersection of source-bounded button interiors, not exact outer button"},
        {"description_height_bounds", {34 * s, 48 * s}},
        {"button_width_bounds", {180 * s, 280 * s}},
        {"button_top_bounds", {earliest, latest}},
        {"button_left_bounds", {left_bounds.first, left_bounds.second}},
        {"button_flow_width", flow},
        {"preceding_button_width_bounds", upgrade ? json::array({m, big}) : json(nullptr)},
        {"button_gap", upgrade ? g : 0.0},
        {"uniform_shrink_scale_bounds", {shrink.first, shrink.second}},
        {meta::CANDIDATE_ASSUMPTIONS,
         {"the top-info block starts at its default flow position", "unset horizontal alignment is left", note}},
        {"role_scope", "owned remote facility overview only; no recipe CTA travel"}};
    return {row(sc, "processing.facility.travel", Rect(left, latest, width, height), std::nullopt, metadata)};
}

std::vector<Pending> travel_confirm(const Scene& sc) {
    sc.identities({"facility_id"});
    sc.flags({"owned_travel_request", "question_confirmed", "settled"});
    const bool given = present(sc.state, "popup_position");
    if (given && sc.at("popup_position") != "bottom") sc.unavailable({"center-position popup content height/parent"});
    const double s = sc.s();
    // The right-hand button of the common cancel/confirm popup at the bottom.
    const Rect button(sc.safe.center().x + 4 * s, sc.safe.bottom() - 162 * s, 274 * s, 80 * s);
    const json metadata = {
        {meta::SCENE, sc.name},
        {"family", "common-cancel-confirm-mmml202"},
        {meta::SOURCE, life_labels::SOURCE_NOTE},
        {"compiled_source_sha256", life_labels::SOURCE_SHA256},
        {"facility_id", sc.at("facility_id")},
        {"ordered_roles", {"cancel", "confirm"}},
        {"popup_position_state", given ? "caller-supplied-bottom" : "candidate-bottom"},
        {meta::CANDIDATE_ASSUMPTIONS,
         {"the town-movement question uses the common cancel/confirm popup",
          "the popup is attached at the bottom and centred horizontally"}},
        {"animation", "settled-only; CommonFrame_Popup0.3s"},
        {"role_scope", "owned exact town-movement question only; no generic/cost/storage confirmation"}};
    return {row(sc, "processing.travel.confirm", button, std::nullopt, metadata)};
}

std::vector<Pending> storage_confirm(const Scene& sc) {
    std::vector<Pending> rows;
    for (auto& [role, g] : calculate_storage_geometry(sc.context, sc.state, {std::string(STORAGE_CONFIRM_ROLE)})) {
        rows.push_back({role, g.rect(), g.visible_rect(), g.visible(), g.enabled(), g.metadata(), std::nullopt});
    }
    return rows;
}

// ---- gathering ----

std::vector<Pending> gather_categories(const Scene& sc) {
    const OrderedList list = ordered_list(sc);
    const std::optional<Rect> given_parent = parent_check(sc);
    const double s = sc.s();
    const Rect parent = given_parent.value_or(profile_parent(sc.safe, s, sc.landscape()));
    json assumptions = json::array();
    bool area_portrait = !sc.landscape();
    if (present(sc.state, "area2_is_portrait")) {
        if (!sc.at("area2_is_portrait").is_boolean()) throw LayoutError("area2_is_portrait must be a boolean");
        area_portrait = sc.at("area2_is_portrait").get<bool>();
    } else {
        assumptions.push_back("the split view's second area follows the screen orientation");
    }
    const double flow_left = present(sc.state, "flow_left") ? physical(sc.at("flow_left"), "flow_left")
                                                            : parent.center().x - (area_portrait ? 680 : 1368) * s / 2;
    std::vector<Pending> rows;
    for (std::size_t i = 0; i < list.ids.size(); ++i) {
        const SourceMenuCandidates candidates = gathering_category(
            parent, s, area_portrait, static_cast<std::int64_t>(i), list.scroll_y / s, flow_left - list.scroll_x);
        const SourceMenuCandidate& card = candidates.front().second;
        const json& vb = card.metadata->at("viewport_bounds");
        const Rect viewport(vb[0].get<double>(), vb[1].get<double>(), vb[2].get<double>() - vb[0].get<double>(),
                            vb[3].get<double>() - vb[1].get<double>());
        const std::optional<Rect> clip = parent.intersection(viewport);
        json metadata = *card.metadata;
        merge(metadata, {{meta::SCENE, sc.name},
                         {"compiled_source_sha256", life_labels::SOURCE_SHA256},
                         {"ordered_ids", list.ids_json},
                         {"item_id", list.ids[i]},
                         {"order_basis", sc.label("order_basis", "caller-current-array")},
                         {meta::CANDIDATE_ASSUMPTIONS, assumptions},
                         {"parent_rect", bounds_metadata(parent)},
                         {"area2_is_portrait", area_portrait},
                         {"scroll_offset", {list.scroll_x, list.scroll_y}}});
        rows.push_back(row(sc, "gather.category." + list.ids[i], card.rect, clip.value_or(parent), std::move(metadata)));
    }
    return rows;
}

std::vector<Pending> gather_items(const Scene& sc) {
    const OrderedList list = ordered_list(sc);
    sc.identities({"category_id"});
    if (list.scroll_x != 0 || list.scroll_y < 0) throw LayoutError("LivingSkill list has only a nonnegative vertical offset");
    const std::optional<Rect> given_panel = parent_check(sc);
    const double s = sc.s();
    const bool landscape = sc.landscape();
    json assumptions = {"the living-skill popup is docked, neither dragged nor minimised",
                        "the first row starts at the layout's top padding of 250 units",
                        "every row keeps height 112 and spacing 8"};
    Rect panel = given_panel.value_or(sc.safe);
    if (!given_panel) {
        const double h = (landscape ? 780 : 1080) * s;
        const double left = landscape ? sc.safe.right() - 760 * s : sc.safe.center().x - 360 * s;
        panel = Rect(left, sc.safe.bottom() - h, 720 * s, h);
        assumptions.push_back("the popup panel has its docked size");
    }
    const Rect viewport(panel.left() + 40 * s, panel.top() + 56 * s, panel.width() - 80 * s, panel.height() - 56 * s);
    const double n = static_cast<double>(list.ids.size());
    const double content = (250 + 112 * n + 8 * (n - 1) + 32) * s;
    const double maximum = std::max(0.0, content - viewport.height());
    if (list.scroll_y > maximum + OFFSET_TOLERANCE) {
        throw LayoutError("skill-list scroll exceeds source content/viewport clamp");
    }
    std::int64_t notches = 0;
    double focus_offset = list.scroll_y;
    json focus = nullptr;
    if (present(sc.state, "focus_id")) {
        focus = sc.at("focus_id");
        const auto it = focus.is_string() ? std::find(list.ids.begin(), list.ids.end(), focus.get<std::string>())
                                          : list.ids.end();
        if (it == list.ids.end()) throw LayoutError("focus_id is not in current skill array");
        // The focus row goes where the first row starts; this plan only scrolls down.
        const double desired = std::min(maximum, static_cast<double>(it - list.ids.begin()) * 120 * s);
        notches = static_cast<std::int64_t>(std::ceil(std::max(0.0, desired - list.scroll_y) / (30 * s) - 1e-9));
        focus_offset = std::min(maximum, list.scroll_y + static_cast<double>(notches) * 30 * s);
        assumptions.push_back("every notch is sent as its own raw wheel event");
    }
    const std::int64_t step_notches = std::min<std::int64_t>(5, notches);
    json common = wheel_metadata();
    merge(common, {{meta::SCENE, sc.name},
                   {"family", "LivingSkillPopup_MinimizablePanel"},
                   {meta::SOURCE, life_labels::SOURCE_NOTE},
                   {"compiled_source_sha256", life_labels::SOURCE_SHA256},
                   {"row_rect_path_id", 0},
                   {"layout_rule_path_id", 0},
                   {"scroll_slot_path_id", 0},
                   {"ordered_ids", list.ids_json},
                   {"category_id", sc.at("category_id")},
                   {"order_basis", sc.label("order_basis", "caller-current-array")},
                   {"scroll_offset", {list.scroll_x, list.scroll_y}},
                   {"parent_rect", bounds_metadata(panel)},
                   {"viewport_bounds", bounds_metadata(viewport)},
                   {"max_scroll_y", maximum},
                   {"focus_wheel_delta", -120 * notches},
                   {"focus_scroll_y", focus_offset},
                   {"next_wheel_delta", -120 * step_notches},
                   {"next_scroll_y", std::min(maximum, list.scroll_y + static_cast<double>(step_notches) * 30 * s)},
                   {"wheel_step_ui", 30},
                   {meta::CANDIDATE_ASSUMPTIONS, assumptions},
                   {"row_action", "LivingSkillElementControl.OnClick"}});
    if (!focus.is_null()) common["focus_id"] = focus;

    std::vector<Pending> rows;
    for (std::size_t i = 0; i < list.ids.size(); ++i) {
        json metadata = common;
        metadata["item_id"] = list.ids[i];
        metadata["item_index"] = i;
        const Rect item(viewport.left(), viewport.top() + (250 + 120 * static_cast<double>(i)) * s - list.scroll_y,
                        viewport.width(), 112 * s);
        rows.push_back(row(sc, "gather.item." + list.ids[i], item, viewport, std::move(metadata)));
    }
    const std::optional<Rect> clip = viewport.intersection(sc.safe);
    if (!clip) sc.unavailable({"visible skill viewport"});
    // The point over which wheel input is sent.
    const Point c = clip->center();
    rows.push_back(row(sc, "gather.list.scroll", Rect(c.x - 12 * s, c.y - 12 * s, 24 * s, 24 * s), viewport, common));
    return rows;
}

std::vector<Pending> gather_travel(const Scene& sc) {
    sc.identities({"node_id"});
    sc.flags({"detail_confirmed", "requirement_met", "link_confirmed", "settled"});
    sc.require({"scroll_y", "link_kind"});
    const std::string node = sc.at("node_id").get<std::string>();
    const char* expected = node.rfind("fishing-", 0) == 0 ? "fishing" : "nearby";
    if (sc.at("link_kind") != expected) throw LayoutError("gather detail identity/link kind mismatch");
    const json& scroll_value = sc.at("scroll_y");
    if (!base::is_finite_number(scroll_value) || scroll_value.get<double>() < 0) {
        throw LayoutError("card scroll_y must be nonnegative");
    }
    const double scroll_y = scroll_value.get<double>();
    const std::optional<Rect> given_card = parent_check(sc);
    const double s = sc.s();

    json assumptions = {"gatherable and fishery cards use the detail layout's how-to-get button",
                        "the bottom area is the card's last visible block, without comparison or equipment buttons",
                        "the link caption has at least 27 units before its help icon"};
    json common = {{meta::SCENE, sc.name},
                   {"family", "DetailCardUILayout.Button_HowToGet"},
                   {meta::SOURCE, life_labels::SOURCE_NOTE},
                   {"compiled_source_sha256", life_labels::SOURCE_SHA256},
                   {"layout_source_sha256", life_labels::SOURCE_SHA256},
                   {"prefab_source_sha256", life_labels::SOURCE_SHA256},
                   {"button_rect_path_id", 0},
                   {"node_id", node},
                   {"link_kind", expected},
                   {"scroll_offset", {0, scroll_y}},
                   {"parent_basis", "caller-supplied-source-parent"},
                   {"geometry_kind", "source-derived first27 caption interior; not recovered text preferred width"}};
    std::optional<Rect> card = given_card;
    if (!card) {
        const GatherDetailParent computed = prepared_detail_parent(sc.context, *sc.documents, node, sc.safe, sc.detail);
        card = computed.card;
        merge(common, *computed.metadata);
        assumptions.push_back("the card follows the client's text and font metrics at the 576-unit width");
    }
    common["parent_rect"] = bounds_metadata(*card);
    common[meta::CANDIDATE_ASSUMPTIONS] = std::move(assumptions);

    const double cx = card->center().x;
    std::vector<Pending> rows;
    // The first 27 units of the caption always precede its help icon, so the
    // region lies inside the control whatever the caption's width.
    rows.push_back(row(sc, "gather.travel", Rect(cx - 232 * s, card->bottom() - 86 * s - scroll_y, 27 * s, 28 * s), card,
                       common));
    json observation = common;
    observation[meta::ACTUATOR] = false;
    observation[meta::OBSERVATION_ONLY] = true;
    rows.push_back(row(sc, "gather.detail.title", Rect(cx - 232 * s, card->top() + 24 * s, 464 * s, 159 * s), card,
                       observation, false));
    json requirements = observation;
    json exclusions = json::array();
    for (const auto& e : prepared_requirement_exclusions(sc.context, *sc.documents, *card, scroll_y)) {
        exclusions.push_back({e[0], e[1], e[2], e[3]});
    }
    requirements["normalized_exclusions"] = std::move(exclusions);
    requirements["scroll_y"] = scroll_y;
    rows.push_back(row(sc, "gather.detail.requirements", Rect(cx - 232 * s, card->top() + 55 * s, 464 * s, 190 * s),
                       card, requirements, false));
    rows.push_back(row(sc, "gather.detail.link",
                       Rect(cx - 240 * s, card->bottom() - 94 * s - scroll_y, 480 * s, 50 * s), card, observation,
                       false));
    return rows;
}

// ---- the processing result ----

std::vector<Pending> processing_result(const Scene& sc) {
    sc.require({"settled"});
    if (!sc.at("settled").is_boolean()) throw LayoutError("settled must be an explicit result-animation state");
    if (!sc.at("settled").get<bool>()) return {};  // nothing while the result animates
    CommonResultOptions options;
    if (sc.state.contains("safe_area")) options.safe_area = sc.safe;
    if (sc.state.contains("content_parent")) {
        options.content_parent = rect_from_metadata(sc.at("content_parent"));
        if (!options.content_parent) throw LayoutError("content parent must be a physical client Rect");
    }
    if (sc.result_rules) options.rules = *sc.result_rules;
    const ResultLayout layout = common_result_confirm(sc.context, *sc.documents, options);
    std::vector<Pending> rows;
    for (const auto& [role, rect] : layout.rects) {
        json metadata = *layout.metadata;
        metadata[meta::SCENE] = sc.name;
        rows.push_back(row(sc, role, rect, layout.content_parent, std::move(metadata)));
    }
    return rows;
}

// ---- the batch ----

// The digest of the canonical text of {client, records: {role: {enabled,
// metadata, rect, visible}}, revision, safe, scale, scene}, the last row of
// a role counting. The text is written member by member in sorted key order,
// so no row's metadata is copied into a document first, and handed to the
// digest a piece at a time through one buffer that this thread keeps: a
// list scene's text is hundreds of kilobytes, and a pool compiles thousands.
// The rows of a list repeat long members (the ordered ids, the notes): a
// member whose text is that of the same member the row before wrote is
// appended from that text, not written again.
std::string batch_signature(const Scene& sc, const std::vector<Pending>& rows) {
    constexpr std::size_t PIECE = 1u << 16;
    thread_local std::string text;
    text.clear();
    base::Sha256 digest;
    const auto flush = [&](bool always) {
        if (always || text.size() >= PIECE) {
            digest.update(text);
            text.clear();
        }
    };
    std::map<std::string_view, const Pending*> by_role;
    for (const Pending& p : rows) by_role[p.role] = &p;
    struct Written {
        const json* value = nullptr;
        std::string text;
    };
    std::map<std::string_view, Written> last;  // by member name
    const auto repeated = [](const json& v) {
        return v.is_array() || v.is_object() || (v.is_string() && v.get_ref<const std::string&>().size() >= 24);
    };
    const auto write_metadata = [&](const json& metadata) {
        if (!metadata.is_object() || metadata.empty()) {
            base::append_canonical(text, metadata);
            return;
        }
        char open = '{';
        for (const auto& [name, v] : metadata.get_ref<const json::object_t&>()) {
            text += open;
            open = ',';
            base::append_canonical_text(text, name);
            text += ':';
            if (!repeated(v)) {
                base::append_canonical(text, v);
                continue;
            }
            Written& w = last[name];
            if (!w.value || !base::same_canonical_text(*w.value, v)) {
                w.text.clear();
                base::append_canonical(w.text, v);
            }
            w.value = &v;
            text += w.text;
        }
        text += '}';
    };
    text += "{\"client\":";
    base::append_canonical(text, json::array({sc.context.viewport().width(), sc.context.viewport().height()}));
    text += ",\"records\":{";
    bool first = true;
    for (const auto& [role, p] : by_role) {
        if (!first) text += ',';
        first = false;
        base::append_canonical_text(text, role);
        text += ":{\"enabled\":";
        text += p->enabled ? "true" : "false";
        text += ",\"metadata\":";
        write_metadata(p->metadata);
        text += ",\"rect\":";
        base::append_canonical(text, bounds_metadata(p->rect));
        text += ",\"visible\":";
        text += p->visible ? "true" : "false";
        text += '}';
        flush(false);
    }
    text += "},\"revision\":";
    base::append_canonical(text, json(LIFE_ROUTES_REVISION));
    text += ",\"safe\":";
    base::append_canonical(text, bounds_metadata(sc.safe));
    text += ",\"scale\":";
    base::append_canonical(text, json(sc.s()));
    text += ",\"scene\":";
    base::append_canonical(text, json(sc.name));
    text += '}';
    flush(true);
    return digest.finish_hex();
}

using SceneFormula = std::vector<Pending> (*)(const Scene&);

struct SceneEntry {
    std::string_view name;
    SceneFormula formula;
};

const SceneEntry SCENES[] = {
    {"processing.facilities", [](const Scene& sc) { return processing_list(sc, false); }},
    {"processing.recipes", [](const Scene& sc) { return processing_list(sc, true); }},
    {"processing.tabs", [](const Scene& sc) { return main_tabs(sc, false); }},
    {"processing.collect", collect},
    {"processing.register", register_recipe},
    {"processing.facility.travel", facility_travel},
    {"processing.travel.confirm", travel_confirm},
    {"gather.tabs", [](const Scene& sc) { return main_tabs(sc, true); }},
    {"gather.categories", gather_categories},
    {"gather.items", gather_items},
    {"gather.travel", gather_travel},
    {"processing.storage_confirm", storage_confirm},
    {"processing.result", processing_result},
};

}  // namespace

LifeGeometryUnavailable::LifeGeometryUnavailable(std::string scene, std::vector<std::string> missing_inputs)
    : LayoutError(scene + ": missing " + join(missing_inputs, "; ")),
      scene_(std::move(scene)),
      missing_inputs_(std::move(missing_inputs)) {}

LifeRouteGeometry::LifeRouteGeometry(Rect rect, std::optional<Rect> ocr_rect, bool visible, bool enabled,
                                     json metadata, std::optional<Rect> visible_rect)
    : RoleGeometry(rect, ocr_rect, visible, enabled, std::move(metadata)), visible_rect_(visible_rect) {}

bool LifeRouteGeometry::operator==(const LifeRouteGeometry& other) const {
    return RoleGeometry::operator==(other) && visible_rect_ == other.visible_rect_;
}

const LifeRouteGeometry* find_life_role(const LifeRouteGeometries& rows, std::string_view role) {
    for (const auto& [name, g] : rows) {
        if (name == role) return &g;
    }
    return nullptr;
}

PortraitProgress portrait_progress(const CanvasContext& context, const json& state, const Rect& safe,
                                   std::string_view scene) {
    const Scene sc{context, nullptr, std::string(scene), state, safe, nullptr, nullptr, nullptr};
    sc.require({"queue_count", "move_visible", "upgrade_visible"});
    const auto queue_count = base::integer_value(sc.at("queue_count"));
    if (!queue_count || *queue_count < 1 || *queue_count > 7) {
        throw LayoutError("portrait topinfo needs actual generated queue_count1..7");
    }
    if (!sc.at("move_visible").is_boolean() || !sc.at("upgrade_visible").is_boolean()) {
        throw LayoutError("portrait topinfo button visibility must be explicit");
    }
    const bool move = sc.at("move_visible").get<bool>();
    const bool upgrade = sc.at("upgrade_visible").get<bool>();
    const double s = context.scale();
    const double columns = std::floor((safe.width() - 200 * s + 10 * s) / (110 * s));
    if (!(columns >= 1)) sc.unavailable({"portrait queue complete column"});
    const double rows = std::ceil(static_cast<double>(*queue_count) / columns);
    const double block_height = std::max(100 * s, (100 * rows + 10 * (rows - 1)) * s);
    json notes = {"the queue flows in its default horizontal direction",
                  "the queue block follows the top-info block without a gap"};
    double description;
    if (present(state, "description_height")) {
        description = physical(sc.at("description_height"), "description_height");
        if (description < 34 * s || description > 48 * s) {
            throw LayoutError("description_height must satisfy source34..48 bound");
        }
    } else {
        description = 48 * s;  // the tallest the facility description can be
        notes.push_back("the facility description took its maximum height of 48 units");
    }
    const double button_row = move || upgrade ? 48 * s : 0;
    const double top = safe.top() + 266 * s + description + button_row;
    const json metadata = {{"topinfo_anchor_basis", "source911-content-plus-generated-progress"},
                           {"queue_count", *queue_count},
                           {"queue_columns", static_cast<std::int64_t>(columns)},
                           {"move_visible", move},
                           {"upgrade_visible", upgrade},
                           {"description_height", description},
                           {"branch_basis", sc.label("branch_basis", "caller-current-branches")},
                           {"anchor_candidate_assumptions", std::move(notes)}};
    return {top, block_height, std::make_shared<const json>(metadata)};
}

LifeRouteGeometries resolve_life_scene(const CanvasContext& context, const RuleDocuments& documents, std::string_view scene,
                                       const json& state,
                                       const RulePack* processing_rules, const ResultLayoutRules* result_rules,
                                       const GatherDetailSource* detail_source) {
    if (!state.is_object()) throw LayoutError("explicit CanvasContext and life scene state required");
    for (const auto& [name, reason] : UNAVAILABLE_SCENES) {
        if (scene == name) throw LifeGeometryUnavailable(std::string(scene), {reason});
    }
    std::optional<Rect> safe = context.safe_rect();
    if (state.contains("safe_area")) safe = client_rect_value(context, state["safe_area"]);
    if (!safe) throw LayoutError("safe_area must be a resolved physical client rectangle");

    const Scene sc{context, &documents, std::string(scene), state, *safe, processing_rules, result_rules, detail_source};
    const auto entry = std::find_if(std::begin(SCENES), std::end(SCENES),
                                    [&](const SceneEntry& e) { return e.name == scene; });
    if (entry == std::end(SCENES)) sc.unavailable({"saved source formula for this named life scene"});
    std::vector<Pending> rows = entry->formula(sc);

    LifeRouteGeometries out;
    if (rows.empty()) return out;
    const std::string signature = batch_signature(sc, rows);
    for (Pending& p : rows) {
        p.metadata["revision"] = LIFE_ROUTES_REVISION;
        p.metadata["calculation_signature"] = signature;
        out.emplace_back(std::move(p.role),
                         LifeRouteGeometry(p.rect, p.visible_rect, p.visible, p.enabled, std::move(p.metadata), p.visible_rect));
    }
    return out;
}

}  // namespace mini_torvek
