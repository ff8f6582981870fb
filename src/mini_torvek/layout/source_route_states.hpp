#pragma once
// Screens whose layout follows the game's current model rather than fixed
// data: the side-navigation menu and the snack recipe table. The model is
// read once at a route boundary (data only, no geometry) and laid out here
// with the client's layout rules into rows and a complete wheel plan: first
// drive the list to its top until it can go no further, then move down by
// the exact number of 30-unit steps that brings the target into view.
//
// The same module measures texts as the client's text component does
// (rich-text tokens, glyph spans, word wrap and best-fit shrinking, all in
// IEEE single precision where the client uses it) to give the Goddess
// mission cards their heights.
//
// The rule file `ui-rules/source-route-states.json` is kept by file identity;
// text heights are remembered per (text, role, width), up to 1024 of them.
// Everything here may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/single_precision.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

struct FontMetrics {
    double em = 0;
    double ascender = 0;
    double descender = 0;
    double line_gap = 0;
    std::unordered_map<char32_t, double> advance;  // font units
};

// The parsed rule file. A key that a reader needs and the file lacks is an
// installation fault: std::runtime_error, never a LayoutError.
class RouteStateRules {
public:
    explicit RouteStateRules(const nlohmann::json& document);

    const nlohmann::json& document() const { return *document_; }
    // The value under a path of object keys.
    const nlohmann::json& at(std::initializer_list<std::string_view> path) const;
    const nlohmann::json& at(const nlohmann::json& base, std::initializer_list<std::string_view> path) const;
    double number(std::initializer_list<std::string_view> path) const;
    double number(const nlohmann::json& base, std::initializer_list<std::string_view> path) const;
    const FontMetrics& font(bool bold) const { return bold ? bold_ : regular_; }

private:
    std::shared_ptr<const nlohmann::json> document_;
    FontMetrics regular_;
    FontMetrics bold_;
};

std::shared_ptr<const RouteStateRules> route_state_rules(const RuleDocuments& documents);
std::shared_ptr<const RouteStateRules> route_state_rules(const std::filesystem::path& path);

// ---- wheel tapes ----

// Direction +1 scrolls towards the top, -1 towards the bottom.
inline constexpr int WHEEL_UP = 1;
inline constexpr int WHEEL_DOWN = -1;
inline constexpr int WHEEL_QUANTUM = 120;
inline constexpr int WHEEL_MAX_NOTCHES_PER_EVENT = 5;
inline constexpr double WHEEL_STEP_UI = 30;

// Events of min(5, remaining) x 120 x direction until the notches are used up.
std::vector<int> wheel_tape(std::int64_t notches, int direction);
// ceil(maximum / 30) + 1 notches towards the top: one more than the list can move.
std::vector<int> reset_tape(double maximum);
// The offset (a multiple of 30 unless clamped to the maximum) that brings
// [top, bottom] into a viewport of that height; LayoutError when it cannot.
double seek_offset(double top, double bottom, double viewport_height, double maximum);

// A row of this module: ocr_rect = rect cut to the viewport, visible when that
// exists, enabled for an actuator lying wholly inside the viewport.
RoleGeometry route_row(const Rect& rect, const Rect& viewport, bool actuator, const nlohmann::json& further);
// The wheel receiver: a square of min(64, viewport side) physical pixels
// centred in the viewport.
RoleGeometry scroll_row(const Rect& viewport, const nlohmann::json& further);

// `state`: items (name -> {visible, enabled}), banner, weca, coupon.
// Target "menu_abyssDungeon" gives `abyss.menu`, any other `nightmare.menu`;
// the second row is `menu.scroll`.
RoleGeometries menu_geometry(const CanvasContext& context, const RuleDocuments& documents, const nlohmann::json& state, std::string_view target);
// `state`: tables (each upgrade, move and groups of entries with
// display_name and event_present). Rows `snack.recipe` and `snack.recipe.scroll`.
RoleGeometries recipe_geometry(const CanvasContext& context, const RuleDocuments& documents, const nlohmann::json& state);

// ---- mission text measurement ----

struct Glyph {
    enum class Kind { Character, Custom, Space };
    Kind kind = Kind::Character;
    char32_t character = 0;   // Character
    std::int64_t value = 0;   // Custom id or Space amount
    bool bold = false;        // font: Bold, else Regular
    bool operator==(const Glyph&) const = default;
};

// The client's rich-text tokens: escapes, fontvar/custom/space/^ tags, characters.
std::vector<Glyph> text_glyphs(std::string_view text, int variation);
// Single-precision width at font size `size`; `custom_glyphs` is a style's
// list of custom glyph rectangles (or null).
double glyph_span(const RuleDocuments& documents, const std::vector<Glyph>& glyphs, double size,
                  const nlohmann::json* custom_glyphs = nullptr);
double glyph_span(const RouteStateRules& rules, const std::vector<Glyph>& glyphs, double size,
                  const nlohmann::json* custom_glyphs = nullptr);

// Height in UI units of a text in a style role ("main", "sub", "goal",
// "quest") laid out in `width` UI units.
double text_height(const RuleDocuments& documents, std::string_view text, std::string_view role, double width);

// Mission items as the game-state reader gives them (quest_type,
// description, goals, progress, rewards, hierarchy, expanded, subs, skills).
double description_height(const RuleDocuments& documents, const nlohmann::json& item, bool sub = false);
double sub_info_height(const RuleDocuments& documents, const nlohmann::json& item);
double mission_height(const RuleDocuments& documents, const nlohmann::json& item,
                      std::optional<bool> expanded = std::nullopt);

}  // namespace mini_torvek
