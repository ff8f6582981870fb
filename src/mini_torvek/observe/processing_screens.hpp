#pragma once
// Frame-level tests of the processing screens, the two doubts in which
// processing speaks, and the close budget that limits recovery to one ESC
// per observed surface. No input, capture or ownership decision lives here:
// a recogniser only proves or declines.

#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/observe/adaptive_ui.hpp"

#include "mini_torvek/coords/calculated_target.hpp"
#include "mini_torvek/observe/game_frame.hpp"
#include "mini_torvek/observe/processing_view.hpp"

namespace mini_torvek {
class FocusedOCR;
class RuleSnapshot;
}

namespace mini_torvek::processing_screens {

// Processing doubts that must not abort the whole job. A view doubt: no safe
// processing view is identified, so observe again or back out.
class ProcessingViewUncertain : public MiniError {
public:
    using MiniError::MiniError;
};
// A receipt doubt: a commit may have happened, so wait for the official
// evidence and never replay it.
class ProcessingReceiptUncertain : public MiniError {
public:
    using MiniError::MiniError;
};

// True, or ProcessingViewUncertain with the message.
bool view_require(bool condition, std::string_view message);
// ProcessingReceiptUncertain with the message when the condition is false.
void receipt_require(bool condition, std::string_view message);

// Defaults of the rules `processing.recovery.unknown_settle`,
// `processing.recovery.escape_interval` and `processing.recovery.poll_interval`,
// and the default limit of the processing flow's recovery.
inline constexpr base::Seconds UNKNOWN_SETTLE{8.0};
inline constexpr base::Seconds ESCAPE_INTERVAL{5.0};
inline constexpr base::Seconds REOBSERVE_INTERVAL{1.0};
inline constexpr base::Seconds UNCERTAINTY_LIMIT{1800.0};

// Facility groups and their names on screen.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> GROUP_NAMES{{
    {"metal", "금속가공"},
    {"wood", "목재가공"},
    {"leather", "가죽가공"},
    {"cloth", "옷감가공"},
    {"medicine", "약품가공"},
    {"food", "식재료가공"},
}};
// The on-screen name of a group; nothing for another group.
std::optional<std::string_view> group_name(std::string_view group);

// Whether a normalised text is exactly the town-movement question for the
// group: "이주변에는" + name + "시설이없습니다" + a destination of one to
// twenty Hangul syllables + an optional "으" + "로이동할까요".
bool travel_question(std::string_view normalized_text, std::string_view group);
// Whether a normalised text, less the first occurrence of the group's name,
// still names a cost or an unrelated action, or holds a digit.
bool unrelated_cost(std::string_view normalized_text, std::string_view group);

// The rows of the travel question's body among OCR rows of one crop (boxes
// in frame fractions): the one row starting "이주변에는" and up to three rows
// below it, each close under the previous and centred with it, that together
// read exactly the group's question and name no cost or unrelated action.
// Nothing when there is no such body or two rows could start one.
std::optional<std::vector<adaptive_ui::TextBox>> travel_body(std::vector<adaptive_ui::TextBox> rows,
                                                            std::string_view group);

// At most one ESC for each observed surface, remembered across recovery
// calls; only real work progress renews the budget. Times are monotonic.
class EscapeLatch {
public:
    explicit EscapeLatch(base::Seconds unknown_settle = UNKNOWN_SETTLE, base::Seconds escape_interval = ESCAPE_INTERVAL)
        : unknown_settle_(unknown_settle), escape_interval_(escape_interval) {}

    // Real progress: forgets every close and the unknown budget.
    void progress();
    // A confirmed open of that surface re-arms its close.
    void opened(const std::string& group, ProcessingView state);
    // Starts the unknown timer on an unknown view; any other view clears it.
    void observe(ProcessingView state, base::MonoTime now);
    bool available(const std::string& group, ProcessingView state, base::MonoTime now, bool recovery = false) const;
    // The ESC was sent: the surface is closed and the unknown budget used.
    void sent(const std::string& group, ProcessingView state, base::MonoTime now);

private:
    base::Seconds unknown_settle_;
    base::Seconds escape_interval_;
    std::set<std::pair<std::string, ProcessingView>> closed_;
    bool unknown_used_ = false;
    std::optional<base::MonoTime> unknown_since_;
    std::optional<base::MonoTime> last_sent_at_;  // none: minus infinity
};

// True when at least `processing.heading.minimum_fraction` (0.002) of the
// region is bright neutral (smallest channel above
// `processing.heading.white_min`, 175; spread below
// `processing.heading.color_span`, 45). The default region is `heading` of
// the geometry `processing.fixed.observation`. An empty crop is false.
bool heading_visible(const RuleSnapshot& rules, const GameFrame& frame, const std::optional<NormalizedRegion>& region = std::nullopt);

// Whether the prepared travel control of `roi` is there, from its pixels
// only. Confirm form: at least `processing.travel.confirm_body_fraction`
// (0.55) green body. Move form: at least `fraction` (default
// `processing.travel.move_body_fraction`, 0.45) blue body, undimmed text,
// and three or more bright 8-connected pieces of caption, so a dimmed or
// blank button is not one.
bool prepared_travel_button_visible(const RuleSnapshot& rules, const GameFrame& frame, const NormalizedRegion& roi,
                                    bool confirm = false, std::optional<double> fraction = std::nullopt);
// The travel question popup: a live Confirm body and an undimmed Cancel.
bool prepared_travel_popup_visible(const RuleSnapshot& rules, const GameFrame& frame, const NormalizedRegion& confirm_roi,
                                   const NormalizedRegion& cancel_roi);

// Whether a queue slot's detail is open: on calculated-layout and
// half-window frames the rows of `observed_slot` show one close caption left
// of one receive-or-cancel caption, side by side and undimmed; on 16:9
// frames the text of `fixed_slot` holds both. Other frames are false.
bool slot_detail_open(const RuleSnapshot& rules, const GameFrame& frame, FocusedOCR& ocr);

// The travel question's Confirm, read from the frame: an observed target on
// calculated-layout frames, the fixed region on 16:9 frames, nothing when it
// cannot be proven (always nothing on the half window, whose town question
// is not measured, and for an unknown group). Evidence only: the flow
// presses the prepared Confirm.
using TravelConfirm = std::variant<adaptive_ui::ObservedTarget, NormalizedRegion>;
std::optional<TravelConfirm> travel_confirmation(const RuleSnapshot& rules, const GameFrame& frame, FocusedOCR& ocr,
                                                 std::string_view group);

// The role of an observed travel Confirm.
inline constexpr std::string_view TRAVEL_CONFIRM_ROLE = "processing.travel.confirm";

namespace detail {
// The slot detail's two captions among the rows of one region (the
// calculated-layout path of slot_detail_open).
bool observed_slot_detail(const RuleSnapshot& rules, FocusedOCR& ocr, const GameFrame& frame,
                          const NormalizedRegion& region);
// The one green capsule around a caption box (frame fractions): searched
// over the frame's full width from two line heights above to two below.
std::optional<NormalizedRegion> green_capsule_around(const GameFrame& frame, const NormalizedRegion& caption);
}  // namespace detail

}  // namespace mini_torvek::processing_screens
