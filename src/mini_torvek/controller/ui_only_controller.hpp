#pragma once
// The controller of the UI check: an IntegratedController that runs inside
// the window process with every contact with the game cut off. Acquisition
// tracking is off, the game's command-line connector is a NoGameConnector,
// and the execution guard and the quest process lookup are `denied`, so
// game I/O is refused, never simulated. Only the page-state, queue-status,
// assistant-queue and map-panel actions pass; every other action is
// answered with the ui_check_no_game_io refusal without looking at its
// payload.

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "mini_torvek/controller/integrated_controller.hpp"

namespace mini_torvek {

inline constexpr std::string_view MSG_UI_CHECK_DENIED = "UI 기동 확인 모드: 게임 입출력을 차단했습니다.";
inline constexpr std::string_view MSG_UI_CHECK_REFUSED = "UI 확인 모드에서는 실행·관측 요청을 차단합니다.";
inline constexpr std::string_view UI_CHECK_REFUSAL_CODE = "ui_check_no_game_io";
inline constexpr std::string_view STATUS_UI_CHECK = "UI 기동 확인 모드 · 게임 입출력 차단 · 실제 게임 상태 없음";

// Raises MiniError(MSG_UI_CHECK_DENIED), whatever it is asked.
[[noreturn]] void denied();

// Stands where the game's command-line connector stands.
class NoGameConnector {
public:
    // A relative name that names no real file.
    static constexpr std::string_view path() { return "UI-CHECK-NO-CLI.exe"; }
    // Every other operation asked of it.
    [[noreturn]] void run(const std::string& /*command*/) const { denied(); }
};

class UIOnlyController final : public IntegratedController {
public:
    // The actions passed on to the controller's own handling.
    static const std::set<std::string, std::less<>>& ADMITTED();

    // `options.execution_guard` is replaced by `denied`.
    explicit UIOnlyController(const EngineControllerOptions& options);

    nlohmann::json request(const std::string& action, const nlohmann::json& payload) override;

    // The check's two operations, UI_CHECK_MAP_READING and UI_CHECK_INSPECT.
    bool check_operation(const std::string& name, const nlohmann::json& argument, nlohmann::json& answer) override;

    const NoGameConnector& connector() const { return connector_; }
    // No acquisition collector exists in this controller.
    static constexpr bool tracking() { return false; }

private:
    NoGameConnector connector_;
};

}  // namespace mini_torvek
