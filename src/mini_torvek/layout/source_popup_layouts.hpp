#pragma once
// Two game popups whose rectangles follow wrapped Korean text: the
// long-session system alert, whose button quits the game (prepared as a
// keep-out region the program never clicks), and the lower crafting panel of
// the traveller snack recipe (its title and ingredients bands for OCR). The
// text wrapper repeats the game's single-precision arithmetic. Numbers and
// font metrics come from `ui-rules/source-popup-layouts.json`, kept while the
// file is unchanged.

#include <memory>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/rule_documents.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

// The checked rule document. LayoutError "current popup source rules
// unavailable" unless `schema` is 1 and `snack.recipe_id` is 336977193; a
// missing or malformed file is a std::runtime_error.
std::shared_ptr<const nlohmann::json> popup_source_rules(const RuleDocuments& documents);

struct PopupTextMeasure {
    double height;  // UI units
    int lines;
    double widest;  // the widest line's span, UI units
};

// Wraps `text` (paragraphs at line feeds, words at single spaces) in `width`
// UI units with the metrics of `font` ("Bold" or "Regular") at `size`.
// `maximum` 0 means no height limit. LayoutError for a word wider than the
// wrapping width or a height above the maximum; a character the font table
// lacks is a std::runtime_error.
PopupTextMeasure popup_text_height(const RuleDocuments& documents, std::string_view text, std::string_view font,
                                   double size, double width, double line_height, double maximum = 0);

// The long-session alert's quit button hit area and its metadata.
std::pair<Rect, nlohmann::json> long_session_quit(const CanvasContext& context, const RuleDocuments& documents);

struct SnackBands {
    Rect title;
    Rect materials;
    std::shared_ptr<const nlohmann::json> metadata;
};

// The title and ingredients bands of the traveller snack's crafting panel.
SnackBands snack_observation(const CanvasContext& context, const RuleDocuments& documents);

}  // namespace mini_torvek
