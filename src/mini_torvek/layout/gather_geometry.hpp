#pragma once
// Geometry of the gathering detail card as its callers use it: the card
// parent of a node, the thumbnail that the requirement pixel test leaves
// out, the table of card heights measured on real frames (comparison data
// for the self-test; no layout reads it), and the requirement pixel test
// itself: `prepared_requirement_locked` tells from a capture whether a
// gathering requirement is shown in red; its thresholds are execution-rule
// numbers (life.requirement.red_min, .green_ratio, .blue_ratio).
//
// Execution rule read: coordinates.gather.requirement_thumbnail_ui, four UI
// numbers (x, y, width, height) relative to the card's horizontal centre and
// its top. A missing rule fails with the rules' own error; a rule of another
// form is a LayoutError naming the key.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/source_gather_detail.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace cv {
class Mat;
}

namespace mini_torvek {

inline constexpr std::string_view REQUIREMENT_THUMBNAIL_RULE = "gather.requirement_thumbnail_ui";

// The settled detail card of the node; `source` defaults to the documents'
// gathering detail file.
GatherDetailParent prepared_detail_parent(const CanvasContext& context, const RuleDocuments& rules,
                                          std::string_view node_id,
                                          const std::optional<Rect>& safe_area = std::nullopt,
                                          const GatherDetailSource* source = nullptr);

// One entry: the card's thumbnail as client fractions (left, top, right,
// bottom). LayoutError "rectangle is outside client" when it leaves the client.
std::vector<std::array<double, 4>> prepared_requirement_exclusions(const CanvasContext& context,
                                                                   const RuleDocuments& rules, const Rect& card,
                                                                   double scroll_y = 0);

// The measured card heights of `gather-detail-calibration.json` (`items`:
// node id -> frame_height_ui and its source), checked and parsed.
nlohmann::json load_detail_measurements(const std::filesystem::path& path);

// A pixel rectangle of an image: columns [left, right), rows [top, bottom).
struct PixelBox {
    int left, top, right, bottom;
};

// What makes a requirement pixel red: red above `red_min`, green below
// red x `green_ratio` and blue below red x `blue_ratio`.
struct RedPixelRule {
    double red_min, green_ratio, blue_ratio;
};

struct RedPixelCount {
    std::int64_t eligible = 0;
    std::int64_t red = 0;
};

// The one red-pixel count of the requirement tests. `image`: 8-bit RGB;
// `area` inside it; a pixel inside any of `excluded` is not eligible.
// std::invalid_argument for another image type or an area outside it.
RedPixelCount count_red_pixels(const cv::Mat& image, const PixelBox& area, const std::vector<PixelBox>& excluded,
                               const RedPixelRule& rule);

// `image`: 8-bit RGB. True when more than `fraction` of the eligible pixels of
// the region are red; an empty crop counts as locked, a crop whose pixels are
// all inside `exclusions` as not locked.
bool prepared_requirement_locked(const cv::Mat& image, const RuleDocuments& rules,
                                 const std::array<double, 4>& normalized_roi,
                                 double fraction = 0.015,
                                 const std::vector<std::array<double, 4>>& exclusions = {});

}  // namespace mini_torvek
