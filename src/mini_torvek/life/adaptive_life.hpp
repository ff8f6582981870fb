#pragma once
// What the life-skill screens show, read only inside the prepared observation
// bands: OCR rows read once per capture, captions matched in their compact
// form, the green body of an enabled action, and the rings of a facility's
// work queue. Observed rectangles confirm a state; they never become input
// positions.
//
// Threads: used on the job's worker thread only.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/coords/calculated_target.hpp"
#include "mini_torvek/observe/adaptive_ui.hpp"
#include "mini_torvek/observe/game_frame.hpp"

namespace mini_torvek {

class FocusedOCR;
class RuleSnapshot;

namespace life {

inline constexpr std::string_view MSG_OBSERVATION_NOT_PREPARED = "생활 판독 범위 준비가 필요합니다.";
inline constexpr std::string_view MSG_UNKNOWN_FACILITY = "알려진 가공 시설이 아닙니다.";
inline constexpr std::string_view MSG_NO_FACILITY_OWNERSHIP = "가공 시설 소유권이 없습니다.";

// The role whose caption may carry the facility suffix and level.
inline constexpr std::string_view HEADING_ROLE = "processing.heading";

using TextRow = adaptive_ui::TextBox;

// Whitespace removed and case folded; plus signs, parentheses and material
// qualifiers stay. Every caption comparison uses it.
std::string compact(std::string_view text);

// Rows of several bands in one list: rows scoring below `minimum_confidence`
// dropped, a row dropped when a kept row has the same compact text and the
// two overlap by more than 0.65 of the smaller one's area, sorted by top (to
// three decimals) and then left.
std::vector<TextRow> unique_rows(const std::vector<std::vector<TextRow>>& rows_per_band, double minimum_confidence);
// The same over the OCR rows of each band of the frame, read under the job's
// held rules.
std::vector<TextRow> unique_rows(const RuleSnapshot& rules, FocusedOCR& ocr, const GameFrame& frame,
                                 const std::vector<NormalizedRegion>& bands,
                                 double minimum_confidence);

// Whether a row's compact text names a label; for the facility heading the
// label may be followed by "시설" and by a level ("lv", an optional "." and
// digits), in that order.
bool caption_matches(std::string_view compact_text, std::string_view compact_label, std::string_view role);

// The one row among `rows` matching one of the labels, as an observed target
// (shrunk, carrying its compact label and unshrunk source region); nothing
// when none or several match.
struct LifeTarget {
    adaptive_ui::ObservedTarget target;
    std::string label;
    NormalizedRegion source_region{};
};
std::optional<LifeTarget> find_caption(const std::vector<TextRow>& rows, const std::vector<std::string>& labels,
                                       std::string_view role, const GameFrame& frame);

// The thresholds of an enabled green or cyan action body, from the rules
// `processing.button.*`.
struct GreenBody {
    double green_min = 115;
    double red_ratio = 1.15;
    double blue_ratio = 1.04;
    double minimum_fraction = 0.28;
};
// True when more than `minimum_fraction` of the rectangle's pixels are green
// above `green_min`, above red times `red_ratio` and above blue times
// `blue_ratio`. An empty crop is false.
bool green_caption(const GameFrame& frame, const NormalizedRegion& region, const GreenBody& body = {});
// The enabled action body of the rules `processing.button.*`.
GreenBody processing_green_body(const RuleSnapshot& rules);

// The hint the prepared queue scene gives for ring detection, in client
// pixels of `client_size`.
struct QueueGridHint {
    std::pair<int, int> client_size{};
    std::array<double, 4> bounds{};  // left, top, right, bottom
    std::pair<double, double> cell_size{};
    std::pair<double, double> stride{};
    int maximum = 0;  // 1 to 7
    std::optional<int> queue_count;
    std::string row_anchor = "bottom";  // "top" or "bottom"
    std::optional<std::pair<double, double>> row_top_bounds;  // default: the area's top twice
};

// The hint as the prepared pool writes it (`processing.queue.hint`'s
// "hint"); nothing for a malformed one: a count or size that is not a whole
// number, a bound that is not a finite number, an anchor other than "top" or
// "bottom".
std::optional<QueueGridHint> queue_grid_hint(const nlohmann::json& hint);

struct RingThresholds {
    double edge_threshold = 70;      // processing.slots.edge_threshold
    double accumulator = 25;         // processing.slots.source_accumulator
    double empty_contrast = 2.5;     // processing.slots.empty_contrast
};

// Whether a queue slot's ring holds an item.
enum class SlotState { empty, nonempty };

struct SlotRecord {
    NormalizedRegion region{};  // the ring's square
    std::pair<double, double> centre{};
    double radius = 0;
    SlotState state = SlotState::empty;
};

// The rings of the queue grid in slot order, or an empty list whenever any
// test fails: never a partial list.
std::vector<SlotRecord> observed_slots(const GameFrame& frame, const QueueGridHint& hint,
                                       const RingThresholds& thresholds = {});

// A detected ring: centre x, centre y and radius in client pixels.
using Circle = std::array<double, 3>;

// The circle detection of the frame last read, kept so that several readers
// of one capture (the screen state, the free slots) search its queue area
// once. Keyed by the frame's serial and everything the search depends on;
// the answers are those of `observed_slots`. One owner thread.
class RingMemo {
public:
    std::vector<SlotRecord> observed_slots(const GameFrame& frame, const QueueGridHint& hint,
                                           const RingThresholds& thresholds = {});

private:
    std::uint64_t serial_ = 0;
    std::map<std::array<std::int64_t, 9>, std::vector<Circle>> circles_;
};
// The grid tests on rings already found (steps after the detection): each
// ring inside the capture and apart from the others, one size within 1.25,
// each on its own expected centre; its slot is "empty" when its inner disk's
// grey deviation is below `empty_contrast`. Empty on any failure.
std::vector<SlotRecord> slots_of_circles(const GameFrame& frame, const QueueGridHint& hint,
                                         const std::vector<Circle>& circles, double empty_contrast = 2.5);

// The expected slot centres of a grid hint, in index order (the last rows
// only as far as the known count reaches). Empty when the rows do not fit.
std::vector<std::pair<double, double>> expected_slot_centres(const QueueGridHint& hint, double grid_top);

// The name a recipe shows on its detail: "철괴" for the two iron-ingot
// recipes, else the recipe's own name.
std::string display_name(std::string_view recipe_id, std::string_view recipe_name);

// Whether the recipe-body rows show exactly this recipe: one "필요한 재료"
// row, one row above it naming the recipe, and below it exactly the recipe's
// materials among the names of every known material.
bool recipe_rows_match(const std::vector<TextRow>& body_rows, std::string_view display,
                       const std::vector<std::string>& materials, const std::vector<std::string>& known_materials);

}  // namespace life
}  // namespace mini_torvek
