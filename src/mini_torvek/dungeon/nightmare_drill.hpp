#pragma once
// Nightmare Drill, whose fights the game's own combat automation carries
// out: the job only walks the user's path to the drill (ESC, the menu entry,
// the move button and one travel wing, the enter button), presses Space once
// at each floor's start and the next-floor button after each confirmed
// success, counts every floor whose success it saw after starting it, and
// ends only when the game shows that the challenge failed. A death, an
// unread screen, a timeout or a timer at zero is never taken for a failure.
//
// Every input is a one-shot ticket guarded by the frame that justified it:
// reserved right before its press and never sent again while reserved, so
// a press whose effect is not yet visible is not repeated. Elapsed time
// alone never resends, re-enters or fails anything; it is only reported.
//
// The screen functions are pure (any thread); the port and the runner live
// for one job on its worker thread and keep their state in memory only.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/coords/coordinate_store.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/window/dungeon_members.hpp"

namespace mini_torvek::dungeon {

// The drill's title, normalised.
inline constexpr std::string_view NIGHTMARE_TITLE = "나이트메어드릴";
inline constexpr std::string_view MSG_NIGHTMARE_FAILED = "도전에 실패했습니다.";
inline constexpr std::string_view MSG_NIGHTMARE_DOWN = "행동불능 + 다시 도전하기/나가기/성장 가이드";
inline constexpr std::string_view MSG_NIGHTMARE_TIMER_UNREAD = "제한시간 판독 대기";
inline constexpr std::string_view MSG_NIGHTMARE_END = "도전 실패 · 다음 층 자동 진행 종료";
inline constexpr std::string_view MSG_NIGHTMARE_START =
    "나이트메어 드릴 · ESC→나이트메어 드릴→이동하기/도착→입장하기 · 입구 Space 1회 · 성공 후 다음으로";
inline constexpr std::string_view MSG_NIGHTMARE_WING = "나이트메어 자동 이동 확인 · 이동용 날개 T 입력";
inline constexpr std::string_view MSG_NIGHTMARE_RECHECK = "나이트메어 드릴 · 현재 단계 재관찰 · 이미 전송 가능한 입력은 반복하지 않음 · ";
inline constexpr std::string_view MSG_NIGHTMARE_FOREGROUND = "나이트메어 화면 전경 재확인";
inline constexpr std::string_view MSG_NIGHTMARE_OBSERVED_INPUT = "관측 중 사용자 입력 · 이전 화면 권한 폐기";
inline constexpr std::string_view MSG_NIGHTMARE_UNSENT = "나이트메어 입력 소유권 변경 · 미전송 단계 재관찰";
inline constexpr std::string_view MSG_NIGHTMARE_SCROLL = "나이트메어 메뉴 스크롤 입력 소유권 변경";
inline constexpr std::string_view MSG_NIGHTMARE_HUD_UNREAD = "구역 HUD 판독 대기";
inline constexpr std::string_view MSG_NIGHTMARE_NO_ROLE = "나이트메어 준비 좌표가 없습니다: ";

// What one observed drill screen shows.
enum class NightmareScreen { failed, success, combat, entrance, reveal, travel, move_entry, entry, menu, field, unknown };
// The written form ("failed", "move_entry", ...), as a checkpoint's phase
// keeps it.
std::string_view nightmare_screen_text(NightmareScreen screen);

// One observed drill screen.
struct NightmareFrame {
    NightmareScreen kind = NightmareScreen::unknown;
    std::optional<std::int64_t> floor;
    std::string reason;
    bool operator==(const NightmareFrame&) const = default;
};

// The floor the texts name ("나이트메어 드릴 3구역", or the title with a
// separate "3구역"), or nothing when none or two different floors show.
std::optional<std::int64_t> floor_in(const std::vector<std::string>& texts);

// The seconds a timer text shows ("2:00", "01:59.5"), or nothing when the
// text is no timer of the drill.
std::optional<double> drill_timer_seconds(std::string_view text);

// One frame from the separately read prepared regions: the header (and the
// menu entry's region), the floor HUD, the result title (centre), the
// footer, the timer, and whether the field HUD is ready.
NightmareFrame classify_nightmare(const std::vector<std::string>& header, const std::vector<std::string>& hud,
                                  const std::vector<std::string>& center, const std::vector<std::string>& footer,
                                  const std::vector<std::string>& timer, bool field_ready);

// The drill's prepared targets on the job's game window: the `nightmare`
// scene's regions and buttons, the neutral reveal point, and the menu entry
// bound from the game's current main menu. Observes one frame at a time and
// sends one ticket at a time, each under the scope of the frame (or, inside
// one sequence, of its own last input) that justified it.
class NightmarePort {
public:
    explicit NightmarePort(DungeonAutomation& service);
    virtual ~NightmarePort() = default;
    NightmarePort(const NightmarePort&) = delete;
    NightmarePort& operator=(const NightmarePort&) = delete;

    // The scene's prepared roles for the current window
    // (CoordinatePreparationRequired when one is missing).
    virtual void prepare();
    // One frame; `initial` while no floor is known and the enter button has
    // not been pressed (the header, the menu entry and the field are read
    // only then). InputInterrupted when the user or the window moved during
    // the observation.
    virtual NightmareFrame observe(bool initial);
    // Presses `value` (a role for "click", a key name for "key") unless
    // `ticket` is in `pending`; the ticket is put there right before the
    // press. False when nothing was sent. A `continuation` is guarded by the
    // port's own last input instead of the frame.
    virtual bool send(const std::string& ticket, const std::string& kind, const std::string& value,
                      std::set<std::string>& pending, bool continuation = false);
    // The opening sequence of `steps` ("esc", "menu") in one coordinate
    // sequence, stopping at a reserved ticket or an input not sent.
    virtual void initial(const std::vector<std::string>& steps, std::set<std::string>& pending);
    // The user touched the input or the window changed since the port's
    // last input.
    virtual bool navigation_interrupted();
    bool move_sent() const { return move_sent_; }

protected:
    DungeonAutomation& service_;

private:
    CoordinateRef reference(const std::string& role);
    bool frame_current();
    bool route_owned();
    void take_route();
    // The scopes without the input stamps, for the check right before a press.
    bool frame_scope_unchanged();
    bool scope_unchanged();

    // The frame scope: the service's context taken just before the capture.
    std::optional<ObservationContext> frame_;
    // The route scope: the service's scope and the input stamp right after
    // the port's last input (a pointer park included, which the service does
    // not count as its own press).
    std::optional<DungeonScope> route_;
    std::optional<std::uint32_t> route_stamp_;
    bool move_sent_ = false;
};

// One drill job: observe, report, step, every 0.5 s, until the failure frame.
class NightmareDrill {
public:
    NightmareDrill(DungeonAutomation& service, NightmarePort& port);

    // Runs the job to its outcome: `state` "complete", `reason`,
    // `completed`, `failed_floor` and `evidence`.
    nlohmann::json run();
    // One step on a frame; the outcome on the failure frame.
    std::optional<nlohmann::json> step(const NightmareFrame& frame);
    // The path to the drill from the field, the menu or its entry screen.
    void opening(const NightmareFrame& frame);
    // Reports the phase the frame shows (at once when it changes, once more
    // after 15 s in a waiting phase) and answers (`nightmare_phase`,
    // `nightmare_reason`).
    std::pair<std::string, std::string> checkpoint(const NightmareFrame& frame);

    std::int64_t completed() const { return completed_; }
    const std::optional<std::int64_t>& current_floor() const { return current_floor_; }
    const std::set<std::string>& pending() const { return pending_; }
    bool started() const { return started_; }
    bool path_entered() const { return path_entered_; }

private:
    bool send(const std::string& ticket, const std::string& kind, const std::string& value);
    bool enter_pressed() const { return enter_pressed_; }

    DungeonAutomation& service_;
    NightmarePort& port_;
    std::int64_t completed_ = 0;
    std::optional<std::int64_t> current_floor_;
    std::optional<std::int64_t> last_success_;
    std::optional<std::int64_t> counted_floor_;
    std::set<std::string> pending_;
    bool started_ = false;
    bool path_entered_ = false;
    bool enter_pressed_ = false;
    bool menu_requested_ = false;
    bool move_requested_ = false;
    // The last reported checkpoint, when it began and whether its 15 s note showed.
    std::optional<std::pair<std::string, std::optional<std::int64_t>>> checkpoint_key_;
    base::MonoTime checkpoint_since_{};
    bool checkpoint_noted_ = false;
};

}  // namespace mini_torvek::dungeon
