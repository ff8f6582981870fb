#pragma once
// The quest UI provider's binding steps: which control of the current
// layout a dialogue choice is, and which of those controls carries a
// caption. Typed UI comes first; OCR runs only inside the rectangles of the
// current source controls, and a caption can only select one of them: the
// click point always comes from the control's own geometry, never from an
// OCR box.
//
// Threads: pure apart from reading the UI target map; the OCR reader is the
// caller's.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace cv {
class Mat;
}

namespace torvek2::ui_observer {

// Node operation to UI target.
inline const std::map<std::string, std::string, std::less<>> TARGETS = {
    {"quest.offer", "arbeit.apply"},       {"dialogue.accept", "dialogue.accept"}, {"dialogue.talk", "dialogue.keyword"},
    {"dialogue.report", "dialogue.report"}, {"objective.deliver", "delivery.submit"}, {"reward.claim", "reward.confirm"},
};

// Rows the OCR lets through, and where a caption fact comes from.
inline constexpr double CAPTION_MIN_SCORE = 0.82;
inline constexpr std::string_view CAPTION_SOURCE = "current source control crop OCR";
inline constexpr std::string_view CAPTION_FACT_PREFIX = "current_caption_";
inline constexpr std::string_view SEMANTIC_WITH_CAPTIONS = "current source control crops plus typed descriptors";
inline constexpr std::string_view GLYPH_MISSING_PREFIX = "semantic glyph requires one source rectangle";

inline constexpr std::string_view RULE_EVENT = "current runtimeForest onclick equals current model onClickEvent";
inline constexpr std::string_view RULE_NAME = "current ElementBasicInfo.name equals descriptor.keywordId";
inline constexpr std::string_view RULE_CAPTION = "current caption contained by one source rectangle";

// The engine's OCR of one image crop: rows {text, score, box [left, top,
// right, bottom]} in the crop's pixels.
using OcrRead = std::function<nlohmann::json(const cv::Mat& crop)>;

// The UI target of a node: the table's, with an acceptance movement
// observed as "dialogue.accept"; empty for any other operation.
std::string target_of(const nlohmann::json& node);

// Caption OCR over the control rectangles of one layout snapshot: each
// distinct whole-pixel box inside the image is read once, rows of score at
// least 0.82 whose box stays inside their crop become the facts
// "current_caption_0", ... of the returned semantic record, which also
// names the boxes in `ocr_regions`. The rows are written into `frame` as
// `ui_caption_rows` with `ui_caption_rows_frame_id`. Without a positive
// scale or any box the semantic record comes back unchanged.
nlohmann::json caption_ocr(const nlohmann::json& semantic, const nlohmann::json& snapshot, const cv::Mat& image,
                           nlohmann::json& frame, const OcrRead& ocr);

// A copy of the current UI whose `bindings` hold the one control of the
// layout that the node's dialogue choice is, when exactly one matches by
// the first rule that selects exactly one (callback event, element name,
// then one containing caption); otherwise the copy unchanged.
nlohmann::json bind_named_dialogue(const nlohmann::json& current_ui, const nlohmann::json& node, const nlohmann::json& semantic);

}  // namespace torvek2::ui_observer
