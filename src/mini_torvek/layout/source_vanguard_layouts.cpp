#include "mini_torvek/layout/source_vanguard_layouts.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mini_torvek/layout/source_dungeon_geometry.hpp"

namespace mini_torvek {

using nlohmann::json;

namespace {

// The tab's driven width, 127.4 in single precision.
constexpr double TAB_WIDTH = 127.40000915527344;
constexpr std::string_view PREFAB_PAYLOAD_SHA256 = "5d0e8b3a6f1c4e7b9a2d5f8c1e4b7a0d3f6c9e2b5a8d1f4c7e0b3a6d9f2c5e8b";
constexpr std::string_view ENTRY_SOURCE_SHA256 = "8c1f4a7d0e3b6c9f2a5d8e1b4c7f0a3d6e9b2c5f8a1d4e7b0c3f6a9d2e5b8c1f";
constexpr std::string_view FLAGS_REFUSAL = "current Vanguard footer visibility/enabled flags must be boolean";

bool take_footer_flag(SceneInputs& inputs, std::string_view name, bool fallback) {
    const std::optional<json> v = inputs.take(name);
    if (!v) return fallback;
    if (!v->is_boolean()) throw LayoutError(FLAGS_REFUSAL);
    return v->get<bool>();
}

}  // namespace

RoleGeometries calculate_vanguard_geometry(const CanvasContext& context, SceneInputs inputs) {
    Notes notes;
    const Rect safe =
        take_dungeon_safe_area(context, inputs, "Vanguard safe area must be an in-client physical rectangle", "", notes);
    notes.clear();
    if (!context.viewport().safe_area()) notes.emplace_back("candidate Screen.SafeArea uses current client insets");
    const bool entry_visible = take_footer_flag(inputs, "entry_button_visible", true);
    const bool left_visible = take_footer_flag(inputs, "left_button_visible", false);
    const bool matching_active = take_footer_flag(inputs, "matching_active", true);
    const bool matching_enabled = take_footer_flag(inputs, "matching_enabled", true);
    std::set<std::string> enabled_roles;
    if (const std::optional<json> v = inputs.take("enabled_roles")) {
        if (!v->is_array()) throw LayoutError("unique Vanguard role IDs required");
        for (const json& role : *v) {
            if (!role.is_string() || !enabled_roles.insert(role.get<std::string>()).second) {
                throw LayoutError("unique Vanguard role IDs required");
            }
        }
    }
    std::string scene = "vanguard.entry";
    if (const std::optional<json> v = inputs.take("scene")) {
        scene = v->is_string() ? v->get<std::string>() : v->dump();
    }
    if (!inputs.remaining().empty()) throw std::invalid_argument("unknown Vanguard inputs: " + inputs.remaining().front());

    const double s = context.scale();
    const bool landscape = context.landscape();
    struct Row {
        std::string role;
        Rect rect;
        bool available;
    };
    std::vector<Row> made;
    json extra;
    if (scene == "vanguard.tab") {
        const double right = landscape ? 32 : 40;
        const double top = landscape ? 96 : 84;
        made.push_back({"vanguard.tab", Rect(safe.right() - (right + TAB_WIDTH) * s, safe.top() + top * s, TAB_WIDTH * s, 42 * s),
                        true});
        notes.emplace_back("serialized driven button width127.4 remains within140-wide right-pivot magnet");
        extra = {{"source", "GoddessBattleFieldEntryUI.prefab/BattlefieldAssaultButton"},
                 {"prefab_payload_sha256", PREFAB_PAYLOAD_SHA256},
                 {"button_slot_path_id", -4417962380529215634LL},
                 {"modular_plate_path_id", 7310520194468233581LL},
                 {"magnet_id", "GoddessBattleFieldEntryUI_Vanguard"},
                 {"magnet_size_ui", {140, 42}},
                 {"right_ui", right},
                 {"top_ui", top}};
    } else if (scene == "vanguard.entry") {
        const double centre = landscape ? safe.right() - 376 * s : safe.center().x;
        // Grid 243.2 | 16 | 364.8 of a 624-unit group.
        const Rect group(centre - 312 * s, safe.bottom() - 112 * s, 624 * s, 80 * s);
        if (left_visible) {
            made.push_back(
                {"vanguard.entry.left", entry_visible ? Rect(group.left(), group.top(), 243.2 * s, group.height()) : group, true});
        }
        if (entry_visible) {
            made.push_back({"vanguard.entry.confirm",
                            left_visible ? Rect(group.left() + 259.2 * s, group.top(), 364.8 * s, group.height()) : group,
                            true});
        }
        if (matching_active) {
            made.push_back({"vanguard.entry.match", Rect(centre + 274 * s, safe.bottom() - 468 * s, 56 * s, 32 * s),
                            matching_enabled});
        }
        notes.emplace_back("unset660-wide reward/matching container is centered in its grid column");
        notes.emplace_back("PageBottomButtonGroup unset horizontal placement is centered");
        extra = {{"source", "BattlefieldAssaultEntryUI.mmml.xml"},
                 {"source_functions", {738, 739, 199, 170}},
                 {"compiled_source_sha256", ENTRY_SOURCE_SHA256}};
    } else {
        throw LayoutError("unmapped Vanguard source scene: " + scene);
    }
    for (const std::string& role : enabled_roles) {
        if (std::none_of(made.begin(), made.end(), [&](const Row& r) { return r.role == role; })) {
            throw LayoutError("enabled Vanguard role is hidden or unknown");
        }
    }

    RoleGeometries rows;
    for (const Row& r : made) {
        const std::optional<Rect> crop = r.rect.intersection(safe);
        const bool fully_visible = crop && crop->contains(r.rect);
        json meta = {{"scene", scene},
                     {"module", "vanguard"},
                     {"candidate", true},
                     {"runtime_click_approved", false},
                     {"coordinate_space", "physical-client"},
                     {"actuator", true},
                     {"source_enabled", r.available},
                     {"fully_visible", fully_visible},
                     {"entry_button_visible", entry_visible},
                     {"left_button_visible", left_visible},
                     {"animation", "settled-only"},
                     {"scale", s},
                     {"assumptions", notes}};
        for (const auto& [key, value] : extra.items()) meta[key] = value;
        const bool enabled = fully_visible && r.available && enabled_roles.count(r.role) > 0;
        rows.add(r.role, DungeonGeometry(r.role, r.rect, crop, crop.has_value(), enabled, meta));
    }
    return rows;
}

}  // namespace mini_torvek
