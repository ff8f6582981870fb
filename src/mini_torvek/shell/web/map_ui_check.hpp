#pragma once
// The page half of the UI check: drives the packaged page's map panel by
// script in the hidden window and checks it against the UI-check controller.
// It opens the movement view, shows every region of the shipped bundle,
// selects the marker "데이안" and captures the page, then puts the map
// workspace into an error state and presses the move button, which the
// controller must refuse without starting anything.
//
// Waiting rule: a condition is a page expression asked every 0.1 s until it
// is true; the first may take 15 s, every later one 10 s, else the check
// fails with "UI condition: " + the expression.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace mini_torvek {

inline constexpr std::string_view UI_CONDITION_FAILED = "UI condition: ";
inline constexpr std::string_view UI_CAPTURE_UNFINISHED = "Own WebView capture did not finish";
inline constexpr std::chrono::milliseconds UI_CAPTURE_WAIT{5'000};
inline constexpr std::string_view UI_CHECK_MARKER_NAME = "데이안";
inline constexpr std::string_view UI_CHECK_FIXTURE_MESSAGE = "R3 오류 표시 fixture";
inline constexpr std::string_view UI_CHECK_FIXTURE_ERROR = "지도 배열의 타입/길이/간격 확인 실패: ComponentUpdateState[]";
// The region resources the shipped bundle shows, in the order they are checked.
inline constexpr const char* UI_CHECK_REGIONS[] = {"TirChonaill", "Dunbarton", "DugaldAisle",
                                                   "Gairech",     "EmainMacha", "WorldMap"};

// What the check needs of the window and the controller behind it.
struct MapUiCheckPage {
    // The JSON value of a page script body (an async function's body);
    // throws when the page gives no answer.
    std::function<nlohmann::json(const std::string& body)> script;
    // One page bridge request: the controller's answer envelope.
    std::function<nlohmann::json(const std::string& action, const nlohmann::json& payload)> request;
    // One of the controller's UI-check operations.
    std::function<nlohmann::json(std::string_view name, const nlohmann::json& argument)> operation;
    // Writes the page as a PNG file: empty when done, the failure's text,
    // or nothing when the capture did not finish within the wait.
    std::function<std::optional<std::string>(const std::filesystem::path& png, std::chrono::milliseconds wait)> capture;
    base::Clock* clock = nullptr;  // the system's when unset
};

// The waiting rule over a page: `until` asks the expression every 0.1 s
// until it is true, 15 s for the first condition and 10 s for each later.
class PageConditions {
public:
    // `value` answers a page expression's JSON value.
    PageConditions(std::function<nlohmann::json(const std::string& expression)> value, base::Clock& clock);
    // Throws std::runtime_error(UI_CONDITION_FAILED + expression) when the time runs out.
    void until(const std::string& expression);

private:
    std::function<nlohmann::json(const std::string&)> value_;
    base::Clock& clock_;
    bool first_ = true;
};

// Runs the page checks; sets `success` and the success fields of `result`,
// or `error` (and `dom` while the page still answers) on a failure.
void run_map_ui_check(const MapUiCheckPage& page, const std::filesystem::path& folder, nlohmann::json& result);

}  // namespace mini_torvek
