#pragma once
// The inventory (bag) screens of material bag cleanup: the inventory with its
// header, category row, filters and item grid (`bag.cleanup`), the quantity
// popup (`bag.sale`), the item detail's button row (`bag.detail`, one variant
// per allowed button order) and the warning confirmation (`bag.warning`).
// Numbers come from `ui-rules/bag-cleanup-geometry.json`. A prepared
// rectangle establishes neither that the screen is open nor that a sale is
// allowed.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// The plan that scrolls the bag's category row to its left boundary from any
// offset: (wheel recipient, plan metadata with `scroll_steps`). `viewport` is
// the physical tab row, `widths_ui` the ordered tab widths, `rule` the
// `category_scroll` object of the bag rule file, which must confirm the
// game's wheel contract.
std::pair<Rect, nlohmann::json> category_scroll_reset(const Rect& viewport, const std::vector<double>& widths_ui,
                                                      double gap_ui, double scale, const nlohmann::json& rule);

// Scenes bag.cleanup, bag.sale, bag.detail (with `ordered_roles`, the detail
// button types in order) and bag.warning.
RoleGeometries bag_geometry(const CanvasContext& context, const RuleDocuments& documents, std::string_view scene,
                            const std::vector<std::string>& ordered_roles = {});

// The allowed detail button orders of the rule file.
std::vector<std::vector<std::string>> bag_detail_layouts(const RuleDocuments& documents);

}  // namespace mini_torvek
