#pragma once
// Which cells of a prepared search-result grid show an item's name: the OCR
// entries whose box centre lies in a cell's name label, joined top to
// bottom and left to right, compared with the name in NFC with all white
// space removed. One uncertain fragment (below the score floor) spoils its
// cell. Shared by the bag cleanup and the quest engine's bag recovery.
//
// Threads: pure functions.

#include <string>
#include <string_view>
#include <vector>

#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/observe/adaptive_ui.hpp"

namespace mini_torvek {

// The prefix of the result cells' roles, and the lowest score of a label
// fragment that counts.
inline constexpr std::string_view RESULT_CELL_PREFIX = "bag.result.cell.";
inline constexpr double RESULT_LABEL_SCORE_FLOOR = 0.6;

// The form names and labels are compared in: NFC, white space removed.
std::string result_label_key(std::string_view text);

// The roles of the visible result cells whose label shows exactly `name`,
// in the order of the records. A cell is read in its metadata `label_roi`,
// else its `normalized_roi` (neither: skipped).
std::vector<std::string> matching_result_cells(std::string_view name, const std::vector<adaptive_ui::TextBox>& entries,
                                               const PreparedBundle& records);

}  // namespace mini_torvek
