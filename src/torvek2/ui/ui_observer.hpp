#pragma once
// The quest UI provider's binding steps: which control of the current
// layout a dialogue choice is, and which of those controls carries a
// caption. Typed UI comes first; OCR runs only inside the rectangles of the
// current source controls, and a caption can only select one of them: the
// click point always comes from the control's own geometry, never from an
// OCR box.
//
// `SourceUiObserver` is the UI provider of the per-tick snapshot: for the
// node that acts on a game window it turns the typed reads (layout,
// delivery and reward bindings, dialogue ownership) into at most one action
// proposal, through the pointer probe protocol.
//
// Threads: the free functions are pure apart from reading the UI target
// map; the OCR reader is the caller's. One observer serves one snapshot
// assembly thread (its OCR reader is made on first use).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/records/ocr_rows.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace cv {
class Mat;
}

namespace torvek2 {
struct DialogueRead;           // records/dialogue_read.hpp
struct DialogueProbeProgress;
}  // namespace torvek2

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

// The engine's OCR of one image crop (records/ocr_rows.hpp).
using OcrRead = OcrReader;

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
// then one containing caption); otherwise the copy unchanged. The choice's
// entry is read from the UI map below `data_root`.
nlohmann::json bind_named_dialogue(const std::filesystem::path& data_root, const nlohmann::json& current_ui, const nlohmann::json& node,
                                   const nlohmann::json& semantic);

// What the observer reports when a read cannot go on.
inline constexpr std::string_view OBSERVER_SOURCE = "current_typed_UI_first";
inline constexpr std::string_view SEMANTIC_SOURCE = "current typed source descriptors";
inline constexpr std::string_view PROPOSAL_SOURCE = "current_ui_source_geometry";
inline constexpr std::string_view OWNED_ACCEPT_SOURCE = "current owned accept dialogue after native quest autoplay";
inline constexpr std::string_view REQUEST_GUARD_KIND = "direct-dialogue-request";
inline constexpr std::string_view MSG_NO_LAYOUT_READER = "current_active_viewmodel_parent_and_branch_fields";
inline constexpr std::string_view MSG_LAYOUT_UNAVAILABLE = "current_source_layout_observation_unavailable";
inline constexpr std::string_view MSG_NODE_BINDING = "current_exact_action_node_binding";
inline constexpr std::string_view MSG_EXPECTED_EFFECT = "current_expected_action_effect";
inline constexpr std::string_view MSG_REQUEST_CHANGED = "direct request transaction changed after pointer probe";

// The dialogue observers' services the observer calls; each is the caller's.
// An empty dialogue reader reads no dialogue (no owner, no request); with a
// reader, the three request services are required.
struct DialogueServices {
    // (frame, node, current UI, receipt) -> what the dialogue shows.
    std::function<DialogueRead(const nlohmann::json& frame, const nlohmann::json& node, const nlohmann::json& current_ui,
                               const nlohmann::json& receipt)>
        read;
    // Binds the request into the layout snapshot's pointer semantics;
    // std::invalid_argument for a malformed request, the snapshot unchanged.
    std::function<void(nlohmann::json& snapshot, const nlohmann::json& request)> bind_request_semantics;
    // Whether two requests name one selection transaction;
    // std::invalid_argument for one that names none.
    std::function<bool(const nlohmann::json& request, const nlohmann::json& other)> same_request;
    // (binding, snapshot, frame, node, request, pending) -> probe progress, if any.
    std::function<std::optional<DialogueProbeProgress>(const nlohmann::json& binding, const nlohmann::json& snapshot,
                                                       const nlohmann::json& frame, const nlohmann::json& node,
                                                       const nlohmann::json& request, const nlohmann::json& pending)>
        probe_wait;
};

class SourceUiObserver {
public:
    // Nothing is read at construction. Without a quest UI reader the
    // delivery and reward reads use the typed quest UI session when the
    // layout reader is enabled, else a disabled reader; the planner's target
    // builder turns the current UI into the input candidate; `make_ocr`
    // makes the engine's OCR reader on first need when `read` gets none.
    SourceUiObserver(std::shared_ptr<const ui_layout_observer::CurrentUILayoutReader> current_layout_reader, DialogueServices dialogue,
                     std::shared_ptr<const quest_ui_actions::QuestUIActionReader> quest_ui_reader,
                     quest_ui_actions::TargetBuilder build_target, std::function<OcrRead()> make_ocr = {});

    // The observer result of one tick: {source, action_proposals (at most
    // the node's), ui_effect_proofs, interaction_ready, missing, safe_rect,
    // semantic, layout_observation, current_ui, ...}. Writes the tick's
    // caption rows and direct request copies into `frame`. Fails only where
    // its readers do.
    nlohmann::json read(const cv::Mat& image, nlohmann::json& frame, const nlohmann::json& graph, const nlohmann::json& node,
                        const OcrRead& ocr = {});

private:
    const OcrRead* ocr_reader(const OcrRead& given);
    // The dialogue steps of `read`: bind the named choice (with captions
    // when typed binding fails), read the dialogue and join its owner or its
    // direct request to the bound control.
    void read_dialogue(nlohmann::json& result, nlohmann::json& current_ui, nlohmann::json& frame, const nlohmann::json& node,
                       bool interaction_only) const;

    std::shared_ptr<const ui_layout_observer::CurrentUILayoutReader> layout_reader_;
    DialogueServices dialogue_;
    std::shared_ptr<const quest_ui_actions::QuestUIActionReader> quest_ui_reader_;
    quest_ui_actions::TargetBuilder build_target_;
    std::function<OcrRead()> make_ocr_;
    OcrRead ocr_;  // made on first need
};

}  // namespace torvek2::ui_observer
