#pragma once
// From an observed result footer to the prepared result reference: the
// observed boxes only order the roles and count the buttons, they are never
// coordinates. A composition names the roles left to right, those a caller
// may act on, and how the footer was recognised; the prepared reference of
// the scene "dungeon.result" is read only once the caller's result
// checkpoint holds, and never calculated when the pool lacks it.
//
// Threads: the job's worker thread.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mini_torvek/coords/calculated_target.hpp"
#include "mini_torvek/coords/coordinate_store.hpp"

namespace mini_torvek {

class UiRouteRuntime;

inline constexpr std::string_view MSG_INVALID_COMPOSITION = "invalid ordered result composition/action roles";
inline constexpr std::string_view MSG_FOOTER_REQUIRED = "a currently recognized result footer is required";
inline constexpr std::string_view MSG_UNKNOWN_FOOTER_ROLE = "unknown result footer role";
inline constexpr std::string_view MSG_FULL_COUNT =
    "the current footer branch must supply its full one/two/three button count";
inline constexpr std::string_view MSG_FINITE_BOXES = "footer role order requires finite current box coordinates";
inline constexpr std::string_view MSG_INCOMPLETE_MAPPING = "result footer role/count mapping is incomplete";
inline constexpr std::string_view MSG_OTHER_NEEDS_THREE = "other action requires an explicitly recognized three-button footer";
inline constexpr std::string_view MSG_ACTION_ABSENT = "requested result action is not present in the current footer";
inline constexpr std::string_view MSG_CHECKPOINT_UNMET =
    "현재 완료 화면 조건이 확인되지 않아 준비 좌표를 읽지 않습니다.";

class ResultFooterComposition {
public:
    // LayoutError MSG_INVALID_COMPOSITION unless: one to three distinct
    // roles of exit, retry, other in order; a non-empty set of distinct
    // actionable roles among them; other actionable only with three ordered.
    ResultFooterComposition(std::vector<std::string> ordered_roles, std::vector<std::string> actionable_roles,
                            std::string basis);

    const std::vector<std::string>& ordered_roles() const { return ordered_; }
    const std::vector<std::string>& actionable_roles() const { return actionable_; }
    const std::string& basis() const { return basis_; }

private:
    std::vector<std::string> ordered_;
    std::vector<std::string> actionable_;
    std::string basis_;
};

// How the reader recognised the footer.
struct FooterDiagnostics {
    std::optional<std::string> basis;
    std::optional<int> capsules;
};

// Role -> observed box of a current result reading.
using FooterBoxes = std::map<std::string, NormalizedRegion>;

ResultFooterComposition footer_composition(const FooterBoxes& buttons,
                                           const std::optional<FooterDiagnostics>& diagnostics = std::nullopt,
                                           std::optional<int> capsule_count = std::nullopt,
                                           bool include_other = false);

// The prepared reference of "dungeon.result." + action. The guard runs
// first and must answer true (InputInterrupted MSG_CHECKPOINT_UNMET
// otherwise); `party_info_present` absent means unknown.
CoordinateRef prepared_result_target(UiRouteRuntime& runtime, const ResultFooterComposition& composition,
                                     std::string_view action, const std::function<bool()>& checkpoint_guard,
                                     std::optional<bool> party_info_present, bool auto_equip, bool auto_retry_toggle);

}  // namespace mini_torvek
