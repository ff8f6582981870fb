#include "mini_torvek/layout/source_processing_storage.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/layout/life_source_labels.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

// Unlike the life scene ids, the first character may be "_" or "-".
bool exact_identity(const json* v) {
    if (!v || !v->is_string()) return false;
    const std::string& s = v->get_ref<const std::string&>();
    return !s.empty() && s.size() <= 96 && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

json state_text(const json& state, std::string_view key) {
    const json* v = base::find_member(state, key);
    return v && v->is_string() ? *v : json(nullptr);
}

}  // namespace

LifeRouteGeometries calculate_storage_geometry(const CanvasContext& context, const json& state,
                                               const std::vector<std::string>& enabled_roles) {
    const bool enable_confirm = !enabled_roles.empty();
    for (const std::string& role : enabled_roles) {
        if (role != STORAGE_CONFIRM_ROLE) throw LayoutError("only storage confirmation may be enabled");
    }
    if (enable_confirm) {
        for (const char* flag : {"owned_registration", "storage_required", "popup_visible", "settled"}) {
            const json* v = base::find_member(state, flag);
            if (!v || *v != true) throw LayoutError("owned current storage-transfer state required");
        }
        if (!exact_identity(base::find_member(state, "recipe_id")) ||
            !exact_identity(base::find_member(state, "facility_id"))) {
            throw LayoutError("exact processing recipe/facility identity required");
        }
    }

    const double s = context.scale();
    const Rect safe = context.safe_rect();
    // The two columns of the default 640-unit popup's button grid (two equal
    // tracks, an 8-unit gap, 80 units high), attached to the bottom.
    const Rect confirm(safe.center().x + 4 * s, safe.bottom() - 162 * s, 274 * s, 80 * s);
    const Rect cancel(safe.center().x - 278 * s, confirm.top(), 274 * s, 80 * s);
    // The question's real height is dynamic: a 600-unit envelope above the buttons.
    const double body_bottom = confirm.top() - 16 * s;
    const double body_top = std::max(safe.top(), body_bottom - 600 * s);
    if (!(body_bottom > body_top)) throw LayoutError("storage popup has no readable source body area");
    const Rect body(safe.center().x - 278 * s, body_top, 556 * s, body_bottom - body_top);

    LifeRouteGeometries rows;
    for (const auto& [role, rect] : {std::pair{STORAGE_CONFIRM_ROLE, confirm}, std::pair{STORAGE_CANCEL_ROLE, cancel},
                                     std::pair{STORAGE_BODY_ROLE, body}}) {
        const bool actuator = role == STORAGE_CONFIRM_ROLE;
        const std::optional<Rect> crop = rect.intersection(safe);
        // Visible only when wholly inside the safe area.
        const bool visible = crop && *crop == rect;
        const bool enabled = actuator && enable_confirm && visible;
        const Rect sample = rect.inset(std::min(6 * s, rect.height() * 0.1));
        const PixelBounds b = sample.pixel_bounds();
        json roi = nullptr;
        if (crop) {
            const auto n = context.viewport().rect_to_normalized(*crop);
            roi = {n[0], n[1], n[2], n[3]};
        }
        const json metadata = {
            {"source_functions", json::array()},
            {"compiled_source_sha256", life_labels::SOURCE_SHA256},
            {"source", life_labels::SOURCE_NOTE},
            {"source_pc_ranges", json::array()},
            {"source_button_grid", "1fr 8px 1fr; height80"},
            {"coordinate_space", "physical-client"},
            {"geometry_kind", "source-popup-candidate-binding"},
            {"provenance", "source-with-experimental-assumption"},
            {"assumptions",
             {"the storage question is bound to the common cancel/confirm popup as a trial",
              "the popup has its default width, is attached at the bottom and holds only cancel and confirm",
              "the body height is an authored 600-unit envelope", "the popup's checkbox is never changed"}},
            {"scale", s},
            {"candidate", true},
            {"runtime_click_approved", false},
            {"actuator", actuator},
            {"recipe_id", state_text(state, "recipe_id")},
            {"facility_id", state_text(state, "facility_id")},
            {"allowed_cost_context",
             "only the owned storage-material transfer, with its known gold or equipment-parts variant"},
            {"cost_policy_source", "the confirmation policy of the action path processing.storage_confirm"},
            {"animation", "settled-only"},
            {"checkboxes_modified", false},
            {"normalized_roi", roi},
            {"enabled_sample_bounds", {b.left, b.top, b.right, b.bottom}}};
        rows.emplace_back(std::string(role), LifeRouteGeometry(rect, crop, visible, enabled, metadata, crop));
    }
    return rows;
}

}  // namespace mini_torvek
