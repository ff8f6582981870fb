#pragma once
// The adapters through which the dungeon loop, its side trips and recovery
// read result screens, HUD readiness and result blockers. In a prepared
// source window they read only the observation crops prepared with the pool
// for the scene "common.observe"; any other window falls back to the
// fixed-profile and current-frame readers. A prepared window never falls
// back to live geometry: a missing prepared crop is a preparation error,
// and a frame of another size than the prepared snapshot is refused.
//
// Threads: the job's worker thread only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mini_torvek/coords/calculated_target.hpp"
#include "mini_torvek/observe/adaptive_ui.hpp"

namespace mini_torvek {

class AutomationService;
class GameFrame;
class RuleSnapshot;
class UiRouteRuntime;

namespace common_observation {

inline constexpr std::string_view MSG_SIZE_CHANGED = "판독 중 화면 크기가 바뀌었습니다. 화면비 확인을 다시 눌러 주세요.";
inline constexpr std::string_view MSG_NO_COMMON_CROP = "준비된 공통 판독 영역이 없습니다: ";

// The runtime when the service's window is a prepared source window, else
// null; CoordinatePreparationRequired when `frame` has another size than the
// refreshed snapshot.
UiRouteRuntime* prepared_runtime(AutomationService& service, const GameFrame* frame = nullptr);
// The `normalized_roi` of "ocr.common." + purpose in the "common.observe"
// bundle (CoordinatePreparationRequired when missing or malformed).
NormalizedRegion prepared_crop(UiRouteRuntime& runtime, std::string_view purpose);

bool common_field_ready(AutomationService& service, const RuleSnapshot& rules, const GameFrame& frame);
NormalizedRegion common_footer_roi(AutomationService& service, const RuleSnapshot& rules);
NormalizedRegion common_modal_roi(AutomationService& service, const RuleSnapshot& rules, const GameFrame* frame = nullptr);
// Footer, result title and rewards.
std::vector<NormalizedRegion> common_result_text_regions(AutomationService& service, const RuleSnapshot& rules,
                                                         const GameFrame* frame = nullptr);
// Role -> observed box; falls back to the owned reading of this job's result.
std::optional<adaptive_ui::ResultButtons> common_result_buttons(AutomationService& service, const RuleSnapshot& rules,
                                                                const GameFrame& frame, std::string_view module);
std::string common_dungeon_signal(AutomationService& service, const RuleSnapshot& rules, const GameFrame& frame);
std::optional<std::string> common_result_reveal_blocker(AutomationService& service, const RuleSnapshot& rules,
                                                        const GameFrame& frame);

}  // namespace common_observation
}  // namespace mini_torvek
