#pragma once
// The buttons of two result screens: the centred footer row of a dungeon
// result (exit, retry and the like) and the single confirm button of the
// common result footer that processing facilities show. Both follow from
// fourteen authored constants in UI units (`ui-rules/source-result-layouts.json`),
// each multiplied by the canvas scale once, and from a parent rectangle in
// physical client pixels. The caller says which buttons are shown and in
// which order; a layout that does not fit its parent is refused, never
// stretched.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// The rule file's checked content. Immutable.
struct ResultLayoutRules {
    std::string revision;
    std::string compiled_source_sha256;
    std::map<std::string, double, std::less<>> constants;

    // The constant of that name (every one of the fourteen is present).
    double constant(std::string_view name) const;
};

// The fourteen constant names, in the order the rule file documents them.
const std::vector<std::string>& result_constant_names();


// Reads and checks the rule file (kept by file identity between calls).
// Every refusal is a LayoutError "invalid source result layout data: " + reason.
ResultLayoutRules load_result_layout_rules(const RuleDocuments& documents);
ResultLayoutRules load_result_layout_rules(const std::filesystem::path& path);

// One laid-out result footer. Immutable.
struct ResultLayout {
    std::vector<std::pair<std::string, Rect>> rects;  // role -> button, in button order
    std::optional<Rect> group;                        // nothing when the buttons are hidden
    Rect content_parent;
    double button_area_height;  // physical pixels
    std::shared_ptr<const nlohmann::json> metadata;

    // The rectangle of a role; LayoutError when the layout has none.
    const Rect& rect(std::string_view role) const;
};

struct DungeonResultOptions {
    bool party = false;  // the result screen's party information list is non-empty
    std::optional<Rect> safe_area;
    std::optional<Rect> content_parent;  // already padded
    bool show_buttons = true;
    bool auto_equip = false;
    bool auto_retry_toggle = false;
    std::optional<ResultLayoutRules> rules;  // loaded from the documents' rule file when absent
};

// `ordered_roles` left to right as the screen shows them; "exit" is the one
// role with a width of its own.
ResultLayout dungeon_result_buttons(const CanvasContext& context, const RuleDocuments& documents,
                                    const std::vector<std::string>& ordered_roles,
                                    const DungeonResultOptions& options = {});

struct CommonResultOptions {
    std::string family = "facility";
    std::optional<Rect> safe_area;
    std::optional<Rect> content_parent;
    std::optional<ResultLayoutRules> rules;
};

// The one role `processing.result.confirm`, centred on its parent.
ResultLayout common_result_confirm(const CanvasContext& context, const RuleDocuments& documents,
                                   const CommonResultOptions& options = {});

}  // namespace mini_torvek
