#include "mini_torvek/layout/source_abyss_layouts.hpp"

#include <algorithm>
#include <initializer_list>
#include <set>

#include <nlohmann/json.hpp>

#include "mini_torvek/layout/geometry_rule.hpp"
#include "mini_torvek/layout/source_abyss_data.hpp"
#include "mini_torvek/layout/source_dungeon_geometry.hpp"
#include "mini_torvek/layout/source_text_metrics.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

constexpr std::size_t MAX_GROUPS = 64;
constexpr std::string_view SOURCE = "saved-MMML/AbyssDungeonSelectUI";
// Fingerprint of the game UI source the constants follow; a label nothing compares.
constexpr std::string_view COMPILED_SOURCE_SHA256 = "5d1f0c3a9e7b4d2f8a6c0e1b3d5f7a9c2e4b6d8f0a1c3e5b7d9f1a3c5e7b9d0f";
constexpr std::string_view SAFE_REFUSAL = "Abyss safe_area must be an in-client physical rectangle";
constexpr std::string_view ZERO_INSET_NOTE = "candidate Screen.SafeArea has zero client insets";
constexpr std::string_view FLAG_NOTE = "candidate initial-route ";
constexpr std::string_view OFFSET_REFUSAL = " must be a finite nonnegative number";

json row_metadata(std::initializer_list<int> functions, const Notes& notes, bool actuator = true) {
    std::string functions_text;
    for (int f : functions) functions_text += (functions_text.empty() ? "fn" : "/fn") + std::to_string(f);
    return {{"source", SOURCE},
            {"source_functions", std::vector<int>(functions)},
            {"compiled_source_sha256", COMPILED_SOURCE_SHA256},
            {"assumptions", notes},
            {"unresolved_inputs", json::array()},
            {"actuator", actuator},
            {"animation", "settled-only"},
            {"historical_source_pc", "AbyssDungeonSelectUI " + functions_text}};
}

bool group_id(const json& v) {
    if (!v.is_string()) return false;
    const std::string& s = v.get_ref<const std::string&>();
    if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::vector<std::string> take_group_ids(SceneInputs& inputs) {
    const std::optional<json> ids = inputs.take("ordered_group_ids");
    if (!ids) throw LayoutError(std::string(MSG_MISSING_DUNGEON_INPUT) + "ordered_group_ids");
    const std::string refusal = "explicit ordered stable Abyss group IDs required";
    if (!ids->is_array() || ids->empty() || ids->size() > MAX_GROUPS) throw LayoutError(refusal);
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const json& id : *ids) {
        if (!group_id(id) || !seen.insert(id.get<std::string>()).second) throw LayoutError(refusal);
        out.push_back(id.get<std::string>());
    }
    return out;
}

}  // namespace

AbyssFooter abyss_footer_rects(const CanvasContext& context, const RuleDocuments& documents) {
    return abyss_footer_rects(context, documents, context.safe_rect());
}

AbyssFooter abyss_footer_rects(const CanvasContext& context, const RuleDocuments& documents, const Rect& safe) {
    const GeometryRule rule(documents, "dungeon.abyss.footer", std::string(MSG_MISSING_DUNGEON_INPUT));
    const double column = rule.positive("landscape_column_width");
    const double group_width = rule.positive("group_width");
    const double bottom = rule.number("bottom");
    const double height = rule.positive("height");
    const double gap = rule.nonnegative("gap");
    const double fraction = rule.number("left_fraction");
    if (!(fraction > 0 && fraction < 1)) rule.refuse("left_fraction", "a fraction between 0 and 1");
    if (!(gap < group_width)) rule.refuse("gap", "narrower than group_width");

    const double s = context.scale();
    const double center_x = context.landscape() ? safe.right() - column * s / 2 : safe.center().x;
    const Rect group(center_x - group_width * s / 2, safe.bottom() - bottom * s - height * s, group_width * s, height * s);
    const Rect left(group.left(), group.top(), (group_width - gap) * fraction * s, group.height());
    const double right_left = left.right() + gap * s;
    return {group, left, Rect(right_left, group.top(), group.right() - right_left, group.height())};
}

RoleGeometries abyss_root_list(const CanvasContext& context, SceneInputs& inputs) {
    Notes notes;
    const Rect safe = take_dungeon_safe_area(context, inputs, SAFE_REFUSAL, ZERO_INSET_NOTE, notes);
    const std::vector<std::string> ids = take_group_ids(inputs);
    const std::optional<double> given_offset = take_nonnegative(inputs, "scroll_offset", OFFSET_REFUSAL);
    const double offset = given_offset.value_or(0);
    const double s = context.scale();

    std::optional<Rect> viewport;
    double card_width = 660;
    std::string root_layout;
    if (context.landscape()) {
        card_width = std::max(660.0, std::min(720.0, safe.width() / s - 940));
        const double left = safe.left() + 750 * s;
        const double right = safe.right() - 48 * s;
        if (!(right - left > 0)) throw LayoutError("Abyss Landscape source grid has no fourth-column viewport");
        const double top = safe.top() + 96 * s;
        viewport = Rect(left, top, right - left, safe.bottom() - top);
        notes.emplace_back("Screen.SafeArea.left/right in slot-width expression use edge insets");
        root_layout = "source-landscape-grid-right-aligned";
    } else {
        const double top = safe.top() + 642 * s;
        viewport = Rect(safe.center().x - 360 * s, top, 720 * s, safe.bottom() - top);
        notes.emplace_back("unset Portrait list/vscroll horizontal placement is centered");
        root_layout = "source-portrait-centered-list-candidate";
    }
    if (!given_offset) notes.emplace_back("candidate initial-route vertical scroll offset=0");
    const std::optional<Rect> clip = viewport->intersection(safe);
    if (!clip) throw LayoutError("Abyss group viewport is not visible");

    const double card_left = context.landscape() ? viewport->right() - card_width * s : viewport->left() + 30 * s;
    RoleGeometries rows;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const double top = viewport->top() + (152 * static_cast<double>(i) - offset) * s;
        json meta = row_metadata({721, 728, 210}, notes);
        meta["index"] = i;
        meta["ordered_group_ids"] = ids;
        meta["scroll_offset_ui"] = offset;
        meta["root_layout"] = root_layout;
        meta["source_orientation"] = context.orientation();
        meta["scroll_viewport_bounds"] = bounds_metadata(*viewport);
        rows.add("abyss.list.group." + ids[i], scene_row(Rect(card_left, top, card_width * s, 144 * s), *clip, meta));
    }
    return rows;
}

RoleGeometries abyss_root_entry(const CanvasContext& context, const RuleDocuments& documents, SceneInputs& inputs) {
    Notes notes;
    const Rect safe = take_dungeon_safe_area(context, inputs, SAFE_REFUSAL, ZERO_INSET_NOTE, notes);
    const double s = context.scale();
    const bool landscape = context.landscape();
    RoleGeometries rows;

    // Party selector.
    const bool play_mode_visible = take_flag(inputs, "play_mode_visible", true, notes, FLAG_NOTE);
    std::optional<std::string> party;
    if (const std::optional<json> given = inputs.take("selected_party")) {
        if (*given != "solo" && *given != "together") {
            throw LayoutError("selected_party must be solo/together or explicitly unknown");
        }
        party = given->get<std::string>();
    }
    if (play_mode_visible) {
        if (!party) notes.emplace_back("candidate unknown playMode.selectedIndex uses together for Portrait hcenter");
        const double shift = landscape ? 0 : (party == "solo" ? 34 : 24);
        const Rect client = context.root_rect();
        const Rect box(client.center().x + (shift - 300) * s, safe.top() + 12 * s, 600 * s, 96 * s);
        const std::pair<const char*, double> buttons[] = {{"solo", 0}, {"together", 320}};
        for (const auto& [name, offset] : buttons) {
            json meta = row_metadata({708}, notes);
            meta["selected_party"] = party ? json(*party) : json(nullptr);
            meta["source_enabled"] = party != name;
            rows.add(std::string("abyss.party.") + name,
                     scene_row(Rect(box.left() + offset * s, box.top(), 280 * s, 96 * s), safe, meta));
        }
    }

    // Title and difficulty chips.
    const double row_offset = landscape ? 112 : (play_mode_visible ? 144 : 120);
    const double inner_padding = landscape ? 36 : 20;
    const double title_padding = landscape ? 56 : 40;
    rows.add("abyss.entry.title",
             scene_row(Rect(safe.left() + title_padding * s, safe.top() + row_offset * s,
                            safe.width() - 2 * title_padding * s, 46 * s),
                       safe, row_metadata({708}, notes, false)));

    if (take_flag(inputs, "dropdown_open", false, notes, FLAG_NOTE)) {
        throw LayoutError("open difficulty dropdown needs a separate source branch");
    }
    const std::optional<double> given_scroll = take_nonnegative(inputs, "difficulty_scroll_offset", OFFSET_REFUSAL);
    const double chip_scroll = given_scroll.value_or(0);
    const Rect area(safe.left() + inner_padding * s, safe.top() + (row_offset + 54) * s,
                    safe.width() - 2 * inner_padding * s, 62 * s);
    if (!given_scroll) notes.emplace_back("source supported difficulty prefix; initial horizontal focus offset=0");
    notes.emplace_back("unset difficulty flow vertical alignment is centered");
    const auto table = abyss_difficulties(documents);
    const TextWidths widths = source_text_widths(documents, table->labels, 20);
    double chip_left = area.left() + (20 - chip_scroll) * s;
    for (const auto& [role, label] : table->labels) {
        const double text_width = widths.width(role);
        const Rect chip(chip_left, area.top() + 8 * s, (40 + text_width) * s, 46 * s);
        json meta = row_metadata({708, 710, 164, 162}, notes);
        meta["text_label"] = label;
        meta["text_width_ui"] = text_width;
        meta["horizontal_scroll_ui"] = chip_scroll;
        meta["text_metric_source"] = widths.provenance.text_metric_source;
        meta["font_sha256"] = widths.provenance.font_sha256;
        meta["font_stack_sha256"] = widths.provenance.font_stack_sha256;
        meta["text_metric_rule_sha256"] = widths.provenance.text_metric_rule_sha256;
        rows.add("abyss.difficulty." + role, scene_row(chip, area, meta));
        chip_left = chip.right() + 10 * s;
    }

    // Entry column and footer.
    const double column_top = safe.top() + (row_offset + 116) * s;
    const Rect column = landscape ? Rect(safe.right() - 752 * s, column_top, 752 * s, safe.bottom() - column_top)
                                  : Rect(safe.left(), column_top, safe.width(), safe.bottom() - column_top);
    notes.emplace_back("PageBottomButtonGroup unset horizontal placement is centered;gridCol1/3 spans all tracks");
    const bool entry_visible = take_flag(inputs, "entry_button_visible", true, notes, FLAG_NOTE);
    const bool left_visible = take_flag(inputs, "left_button_visible", false, notes, FLAG_NOTE);
    const AbyssFooter footer = abyss_footer_rects(context, documents, safe);
    if (!safe.contains(footer.group)) throw LayoutError("Abyss source entry footer does not fit the safe area");
    const auto footer_meta = [&] {
        json meta = row_metadata({708, 709, 203}, notes);
        meta["entry_button_visible"] = entry_visible;
        meta["left_button_visible"] = left_visible;
        return meta;
    };
    if (left_visible) {
        rows.add("abyss.entry.left", scene_row(entry_visible ? footer.left : footer.group, safe, footer_meta()));
    }
    if (entry_visible) {
        json meta = footer_meta();
        meta["source_click_interior"] = bounds_metadata(footer.right);
        meta["entry_sibling_exclusion"] = bounds_metadata(footer.left);
        meta["entry_common_interior_prepared"] = true;
        rows.add("abyss.entry.confirm", scene_row(left_visible ? footer.right : footer.group, safe, meta));
    }

    // Matching toggle and its caption search area.
    const bool matching_active = take_flag(inputs, "chance_meeting_active", true, notes, FLAG_NOTE);
    const bool unique_rewards = take_flag(inputs, "has_unique_rewards", true, notes, FLAG_NOTE);
    const bool matching_enabled = take_flag(inputs, "matching_enabled", true, notes, FLAG_NOTE);
    if (matching_active) {
        notes.emplace_back("unset matching scaler horizontal placement is centered in entry column");
        const double bottom = safe.bottom() - (unique_rewards ? 472 : 394) * s;
        const Rect toggle(column.center().x + 274 * s, bottom - 32 * s, 56 * s, 32 * s);
        json meta = row_metadata({683, 170}, notes);
        meta["source_enabled"] = matching_enabled;
        meta["has_unique_rewards"] = unique_rewards;
        meta["chance_meeting_active"] = matching_active;
        rows.add("abyss.entry.match", scene_row(toggle, safe, meta));
        json label = row_metadata({683, 170}, notes, false);
        label["has_unique_rewards"] = unique_rewards;
        label["chance_meeting_active"] = matching_active;
        label["bounds_kind"] = "source-max-text-width-search-area";
        rows.add("abyss.entry.match.label",
                 scene_row(Rect(toggle.left() - 258 * s, toggle.top(), 240 * s, 32 * s), safe, label));
    }
    return rows;
}

}  // namespace mini_torvek
