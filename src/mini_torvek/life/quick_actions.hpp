#pragma once
// The quick tab's one-click actions, each ending in one acting command of
// the game tool, handed over once and never repeated or interpreted: the
// paid quick gather of an item, quick fishing (the life-skill link to a
// fishing spot, the travel followed, then the paid gather of "잡어"), and
// collecting every finished work of one facility. Refusals of the tool end
// the action before anything is sent.
//
// Threads: the job's worker thread runs the actions; `stop` from any thread.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/core/shared_texts.hpp"
#include "mini_torvek/store/gather_node.hpp"

namespace mini_torvek {

class Connector;
class FocusedOCR;
class GameUiSettingsReader;
class Store;
class UiRouteRuntime;

namespace life {

inline constexpr std::string_view MSG_QUICK_CANCELLED = "사용자가 작업을 취소했습니다.";
inline constexpr std::string_view MSG_QUICK_NO_COORDINATES = texts::MSG_PREPARE_ROUTE_COORDINATES;
inline constexpr std::string_view QUICK_FISH = "잡어";

struct QuickActionsOptions {
    Connector* connector = nullptr;
    // The controller's store: quick fishing's service reads the user's
    // preferences and writes its status rows through it.
    Store* store = nullptr;
    std::function<void(const std::string&)> status;
    // The job's stop (the operating queue passes its own job's).
    std::stop_source cancel;
    std::shared_ptr<UiRouteRuntime> coordinate_runtime;
    // The controller's execution guard, handed to quick fishing's service.
    std::function<void()> before_game_input;
    base::Clock* clock = nullptr;  // null: the system clock
    std::shared_ptr<GameUiSettingsReader> ui_settings_reader;
    // The reader quick fishing observes with (absent: one made on first use).
    std::shared_ptr<FocusedOCR> ocr;
};

class QuickActions {
public:
    explicit QuickActions(QuickActionsOptions options);

    void gather(const std::string& display_name);
    // `node`: a fishing spot.
    void fishing(const GatherNode& node);
    void collect(const std::string& group);

    void stop() { options_.cancel.request_stop(); }
    // Cancelled "사용자가 작업을 취소했습니다." once stopped.
    void check() const;

private:
    void status(const std::string& text) const;
    Connector& connector() const;

    QuickActionsOptions options_;
};

}  // namespace life
}  // namespace mini_torvek
