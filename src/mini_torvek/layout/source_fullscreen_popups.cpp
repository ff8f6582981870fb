#include "mini_torvek/layout/source_fullscreen_popups.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "mini_torvek/layout/source_stella_layouts.hpp"
#include "mini_torvek/layout/source_text_metrics.hpp"

namespace mini_torvek {

using nlohmann::json;

namespace {

constexpr std::string_view REVISION = "fullscreen-dismiss-layout-20261012-r3";
constexpr std::string_view SKIP_CAPTION = "출석부 건너뛰기";


struct Skip {
    Rect rect;
    TextMetricProvenance provenance;
};

// The Skip button in its 64-unit header: caption at size 20, 80..200 wide plus 28 of padding.
Skip attendance_skip(const CanvasContext& context, const RuleDocuments& documents) {
    const TextWidths widths = source_text_widths(documents, {{"skip", std::string(SKIP_CAPTION)}}, 20);
    const double b = std::min(200.0, std::max(80.0, widths.width("skip"))) + 28;
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    return {Rect(safe.right() - (16 + b) * s, safe.top() + 31 * s, b * s, 34 * s), widths.provenance};
}

Rect stella_close(const CanvasContext& context) {
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    return Rect(safe.right() - 80 * s, safe.top() + 16 * s, 64 * s, 64 * s);
}

Rect cooperative_confirm(const CanvasContext& context) {
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    return Rect(safe.center().x - 312 * s, safe.bottom() - 112 * s, 624 * s, 80 * s);
}

// The weekly report's footer grid "2fr 16px 3fr": close takes the first 243.2 units.
Rect weekly_close(const CanvasContext& context) {
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    return Rect(safe.center().x - 312 * s, safe.bottom() - 112 * s, 243.2 * s, 80 * s);
}

json kind_metadata(std::string_view kind, const TextMetricProvenance* metrics) {
    if (kind == "attendance") {
        return {{"provenance", "saved-prefab-native-slot-binding"},
                {"geometry_kind", "source-header-skip"},
                {"caption", SKIP_CAPTION},
                {"source_layout", "right16/top16;height64;middle-right;Skip height34;text20+padding28"},
                {"source_parent_recovered", true},
                {"forbidden_actions", {"attendance_purchase", "attendance_board_choice", "hidden_skip"}},
                {"text_metric_source", metrics->text_metric_source},
                {"font_sha256", metrics->font_sha256},
                {"font_stack_sha256", metrics->font_stack_sha256},
                {"text_metric_rule_sha256", metrics->text_metric_rule_sha256},
                {"source", "AttendanceUI.prefab/Header/SkipButton"},
                {"source_functions", json::array()},
                {"assumptions", {"skip caption width from the Korean font advances at size 20"}},
                {"compiled_source_sha256", nullptr},
                {"source_prefab", "Assets/Bundles/UI/Attendance/AttendanceUI.prefab"},
                {"source_record_key", "4f1a0c9e2b7d3a6e8c5b1f04"},
                {"source_slot_path_id", 2318846201734519920LL},
                {"source_raycast_path_id", -6083319870216648211LL},
                {"native_click_offset", "0x1A3F2C0"},
                {"native_slot_offset", "0x1A3F4E8"},
                {"native_raycast_offset", "0x0B72D10"}};
    }
    if (kind == "attendance_intro") {
        return {{"provenance", "user-described-attendance-background-progression"},
                {"geometry_kind", "authored-neutral-background"},
                {"not_a_client_button", true},
                {"source_parent_recovered", false},
                {"forbidden_actions", {"general_npc_dialogue", "quest_choice", "attendance_reward_selection"}},
                {"source", "AttendanceIntro greeting background (left neutral spot)"},
                {"source_functions", json::array()},
                {"assumptions", {"a click on the greeting's left background advances it"}},
                {"compiled_source_sha256", nullptr}};
    }
    if (kind == "stella") {
        return {{"provenance", "saved-mmml-source"},
                {"geometry_kind", "source-header-close"},
                {"settled_after_seconds", 1.8},
                {"forbidden_actions", {"friend_request", "unrecognized_result_action"}},
                {"source", "StellaRecommendPopupUI/SafeArea/Header/CloseButton"},
                {"source_functions", {1617, 1620, 186, 205}},
                {"source_pc_ranges", "1617:0-212;1620:40-96;186:12-60;205:8-44"},
                {"assumptions", {"header close sits 16 units inside the safe top-right corner"}},
                {"compiled_source_sha256", "c4e1b8a5f2d9c6e3b0a7f4d1c8e5b2a9f6d3c0e7b4a1f8d5c2e9b6a3f0d7c4e1"},
                {"source_body_sha256", "1d4a7f0c3e6b9d2a5f8c1e4b7d0a3f6c9e2b5d8a1f4c7e0b3d6a9f2c5e8b1d4a"},
                {"animation", "popup settles 1.8 s after it opens"}};
    }
    if (kind == "cooperative") {
        return {{"provenance", "saved-mmml-source-with-centering-assumption"},
                {"geometry_kind", "source-completion-confirm"},
                {"caption", "확인"},
                {"callback", "uiData.onConfirm"},
                {"settled_after_seconds", 3.0},
                {"forbidden_actions", {"FriendCoopMissionSettlementPopupUI574.onJoin", "cooperative_mission_join"}},
                {"source", "FriendCoopMissionCompletePopupUI571/SafeArea/Footer/ConfirmButton"},
                {"source_functions", {571, 1399, 205, 163}},
                {"source_pc_ranges", "571:20-188;1399:4-72;205:8-44;163:0-36"},
                {"assumptions", {"footer button group is centred in the safe area"}},
                {"compiled_source_sha256", "e9b6a3f0d7c4e1b8a5f2d9c6e3b0a7f4d1c8e5b2a9f6d3c0e7b4a1f8d5c2e9b6"},
                {"source_body_sha256", "6a9f2c5e8b1d4a7f0c3e6b9d2a5f8c1e4b7d0a3f6c9e2b5d8a1f4c7e0b3d6a9f"},
                {"animation", "completion popup settles 3.0 s after it opens"}};
    }
    return {{"provenance", "saved-mmml-source-with-centering-assumption"},
            {"geometry_kind", "source-weekly-report-close"},
            {"caption", "닫기"},
            {"callback", "uiData.onClose"},
            {"set_back_button_handler", true},
            {"source_button_grid", "2fr 16px 3fr"},
            {"settled_after_seconds", 0.6},
            {"forbidden_actions", {"uiData.onJoin", "협동 미션 참여하기", "Confirm"}},
            {"source", "FriendCoopMissionSettlementPopupUI574/SafeArea/Footer/CloseButton"},
            {"source_functions", {574, 205, 163}},
            {"source_pc_ranges", "574:30-240;205:8-44;163:0-36"},
            {"assumptions", {"footer grid is centred in the safe area"}},
            {"compiled_source_sha256", "3f0d7c4e1b8a5f2d9c6e3b0a7f4d1c8e5b2a9f6d3c0e7b4a1f8d5c2e9b6a3f0d"},
            {"source_body_sha256", "a2d5f8c1e4b7a0d3f6c9e2b5a8d1f4c7e0b3a6d9f2c5e8b1a4d7f0c3e6b9a2d5"},
            {"animation", "weekly report settles 0.6 s after it opens"}};
}

}  // namespace

const std::vector<std::string>& fullscreen_popup_kinds() {
    static const std::vector<std::string> kinds = {"attendance", "attendance_intro", "stella", "cooperative",
                                                   "cooperative_weekly"};
    return kinds;
}

RoleGeometries popup_records(const CanvasContext& context, const RuleDocuments& documents, std::string_view kind) {
    const auto& kinds = fullscreen_popup_kinds();
    if (std::find(kinds.begin(), kinds.end(), kind) == kinds.end()) {
        throw LayoutError("unmapped fullscreen-popup kind: " + std::string(kind));
    }
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    std::optional<Skip> skip;
    std::optional<Rect> control;
    if (kind == "attendance") {
        skip = attendance_skip(context, documents);
        control = skip->rect;
    } else if (kind == "attendance_intro") {
        // A neutral spot on the greeting's left background, not a game button.
        control = Rect(safe.left() + 64 * s, safe.center().y - 8 * s, 24 * s, 16 * s);
    } else if (kind == "stella") {
        control = stella_close(context);
    } else if (kind == "cooperative") {
        control = cooperative_confirm(context);
    } else {
        control = weekly_close(context);
    }
    json meta = {{"revision", REVISION},
                 {"kind", kind},
                 {"coordinate_space", "physical-client"},
                 {"source_safe_area", bounds_metadata(safe)},
                 {"scale", s},
                 {"candidate", true},
                 {"runtime_click_approved", false},
                 {"actuator", true},
                 {"checkboxes_modified", false},
                 {"enabled_semantics", "geometry only; dedicated current popup recognition and input guards required"}};
    const json provenance = kind_metadata(kind, skip ? &skip->provenance : nullptr);
    for (const auto& [key, value] : provenance.items()) meta[key] = value;
    const bool inside = safe.contains(*control);
    RoleGeometries rows;
    rows.add("popup." + std::string(kind) + ".dismiss", RoleGeometry(*control, control->intersection(safe), inside, inside, meta));
    if (kind == "stella") {
        for (const auto& [role, row] : stella_geometry(context, documents)) rows.add(role, row);
    }
    return rows;
}

PopupBands popup_bands(const CanvasContext& context, const RuleDocuments& documents) {
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    const double w = safe.width();
    const double h = safe.height();
    const Point c = safe.center();
    const bool landscape = context.landscape();
    const double prompt_top = landscape ? 96 : 112;
    const double title_top = landscape ? 70 : 94;
    const double title_height = landscape ? 324 : 300;
    const double event_width = landscape ? 1248 : 640;
    const double event_height = landscape ? 680 : 1026;

    const Rect skip = attendance_skip(context, documents).rect;
    const double body_top = safe.top() + 240 * s;
    const double body_bottom = std::min(safe.bottom() - 128 * s, safe.top() + 700 * s);
    if (!(body_bottom > body_top)) throw LayoutError("no bounded cooperative body observation region");
    const double weekly_left = landscape ? c.x : safe.left() + 40 * s;
    const double weekly_right = landscape ? safe.right() - 80 * s : safe.right() - 40 * s;
    const Rect weekly(weekly_left, safe.top(), weekly_right - weekly_left, h - 112 * s);
    const RoleGeometries stella = stella_geometry(context, documents);

    const std::vector<std::pair<std::string, Rect>> bands = {
        {"attendance_intro", Rect(safe.left() + 0.03 * w, safe.top(), 0.87 * w, std::min(320 * s, 0.3 * h))},
        {"attendance_skip", Rect(skip.left() - 8 * s, skip.top() - 8 * s, skip.width() + 16 * s, skip.height() + 16 * s)},
        {"close", stella_close(context)},
        {"stella_title", Rect(safe.left(), safe.top(), std::min(900 * s, w), 96 * s)},
        {"stella_prompt", Rect(safe.left() + 0.05 * w, safe.top() + (prompt_top - 8) * s, 0.9 * w, 46 * s)},
        {"cooperative_title", Rect(safe.left() + 40 * s, safe.top() + title_top * s, w - 80 * s, title_height * s)},
        {"cooperative_body", Rect(safe.left() + 40 * s, body_top, w - 80 * s, body_bottom - body_top)},
        {"cooperative_confirm", cooperative_confirm(context)},
        {"event_footer", Rect(c.x - (event_width / 2 + 8) * s, c.y + (event_height / 2 + 12) * s, (event_width + 16) * s, 44 * s)},
        {"cooperative_weekly_title", weekly},
        {"cooperative_weekly_body", weekly},
        {"cooperative_weekly_close", weekly_close(context)},
        {"cooperative_weekly_join", Rect(c.x - 52.8 * s, safe.bottom() - 112 * s, 364.8 * s, 80 * s)},
        {"stella_recommend_prompt", stella.at("popup.stella.recommend_prompt").rect()},
        {"stella_confirm", stella.at("popup.stella.confirm").rect()},
    };
    PopupBands out;
    for (const auto& [name, band] : bands) {
        const std::optional<Rect> crop = band.intersection(safe);
        if (!crop) throw LayoutError("popup observation crop outside current safe area: " + name);
        out.emplace_back(name, context.viewport().rect_to_normalized(*crop));
    }
    return out;
}

}  // namespace mini_torvek
