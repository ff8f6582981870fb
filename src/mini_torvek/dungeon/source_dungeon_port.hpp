// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The dungeon port of the Abyss, normal and deep dungeon jobs: selects the
// destination, sets the entry options and presses the entry button, with
// prepared references only. Every click, key and wheel step goes to a
// control of a prepared scene variant chosen by the port's state selectors;
// what the observer reads on the screen only decides the next step.
//
// A selection that was sent is never sent again while the port still owns
// it: the port remembers, in memory only, the scope each selection and
// toggle was sent in (job, cancel, run record, settings, window, layout and
// input-resume generation), and owns it while that scope is unchanged and
// the system's last input is still the job's own. A retry after an
// interruption so skips the steps it already made; any user input makes the
// next retry send them all.
//
// Threads: the job's worker thread only.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/dungeon/source_dungeon_observation.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace mini_torvek {
class RouteStateSession;
}

namespace mini_torvek::dungeon {

inline constexpr std::string_view MSG_NO_ROUTE_SNAPSHOT = "원본 수식 좌표 문맥 미확인: ";
inline constexpr std::string_view MSG_SCREEN_CHECK = "화면 확인 · ";
inline constexpr std::string_view MSG_SCREEN_CHECKED = "화면 확인 완료 · ";
inline constexpr std::string_view MSG_SCREEN_WAIT = "화면 확인 대기 · ";
inline constexpr std::string_view MSG_SCREEN_RETRY = " 판독 재시도 · 현재 단계 복구로 전환";
inline constexpr std::string_view MSG_SELECTION_HELD = " · 준비 좌표 입력 보류 · ";
inline constexpr std::string_view MSG_SELECTION_SKIPPED = "입력 직전 전경/현재 좌표 확인 불일치";
inline constexpr std::string_view MSG_ACTION_SKIPPED = "준비 좌표 입력 전 창/입력 문맥 변경";
inline constexpr std::string_view MSG_MATCHING_FOREGROUND = "우연한 만남 확인 중 게임 전경 변경";
inline constexpr std::string_view MSG_MATCHING_UNREAD = "우연한 만남 판독 없음 · 토글 재클릭 없이 입장 시도 후 진행 확인";
inline constexpr std::string_view MSG_ABYSS_START_HINT = "어비스 시작 지점 지정이 올바르지 않습니다.";
inline constexpr std::string_view MSG_ABYSS_FIELD_CHANGED = "어비스 기본 화면 변화 · 새 화면에서 재개";
inline constexpr std::string_view MSG_MENU_SCROLL_CHANGED = "메뉴 스크롤 입력 중 화면/UI가 변경됐습니다.";
inline constexpr std::string_view MSG_ABYSS_SELECTION_LOST = "어비스 선택 이후 입력/화면 문맥 변경 · 현재 단계에서 다시 확인";
inline constexpr std::string_view MSG_ABYSS_SELECTION_KEPT = "어비스 선택 입력 유지 · 우연한 만남 현재 상태부터 재확인";
inline constexpr std::string_view MSG_ENTRY_CURRENCY_DIFFERS = "설정된 재화 조건과 입장 요청이 다릅니다.";
inline constexpr std::string_view MSG_NO_ABYSS_ENTRY = "어비스 입장 설정이 없습니다.";
inline constexpr std::string_view MSG_GODDESS_MODULE = "일반·심층 설정 경로가 아닙니다.";
inline constexpr std::string_view MSG_DEEP_DOUBLE_LOOT = "심층에는 더블 루팅 선택을 적용하지 않습니다.";
inline constexpr std::string_view MSG_NO_SCROLL_PLAN = "진단된 던전 스크롤 계획이 없습니다: ";
inline constexpr std::string_view MSG_NO_SCROLL_PATH = "진단된 던전 스크롤 경로가 없습니다: ";
inline constexpr std::string_view MSG_SCROLL_REPEATS = "던전 소스 스크롤 계획이 같은 위치를 반복합니다: ";
inline constexpr std::string_view MSG_SCROLL_HELD = "던전 스크롤 입력 보류 · ";
inline constexpr std::string_view MSG_SCROLL_SKIPPED = "던전 스크롤 전경/현재 좌표 확인 불일치";
inline constexpr std::string_view MSG_MISSION_SCROLL_CHANGED = "임무 목록 스크롤 입력 중 화면/UI가 변경됐습니다.";
inline constexpr std::string_view MSG_OPTION_DISABLED = " 선택 비활성 · 같은 단계에서 재확인";
inline constexpr std::string_view MSG_RESULT_ENTRY_LISTED = "결과 대기 복구 · 실제 층 목록 확인 · 기존 선택 경로 연결";
inline constexpr std::string_view MSG_RESULT_ENTRY_RETURN = "결과 대기 복구 · 층 목록 복귀";
inline constexpr std::string_view MSG_FIXED_ROLE = "던전 고정 좌표 이름 재확인: ";

// The run context a selection was sent in.
struct SelectionScope {
    DungeonScope run;
    std::string settings;  // module, free, double loot and destination
    std::string layout_signature;
    std::int64_t layout_generation = 0;
    bool operator==(const SelectionScope&) const = default;
};

// One step of a prepared scroll plan: the wheel delta to send and the
// offset it leads to.
struct ScrollStep {
    double wheel_delta = 0;
    double next_offset = 0;
};
// The next step of the plan `plan` (a role's `prepared_scroll_plan` entry)
// towards `role`, or nothing when the control is in view. A missing plan, a
// plan without a wheel step and a step to an offset already in `visited`
// stop the route with their messages; the step's offset joins `visited`.
std::optional<ScrollStep> scroll_step(const nlohmann::json* plan, const std::string& role, std::set<double>& visited);

struct SourceDungeonOptions {
    // The reader of the game's UI model for route-boundary states (empty:
    // the route-state session of the game process).
    std::function<std::unique_ptr<RouteStateSession>(std::uint32_t pid, std::stop_token stop)> route_state_reader = {};
};

class SourceDungeon : public DungeonObserverOwner {
public:
    explicit SourceDungeon(DungeonAutomation& service, SourceDungeonOptions options = {});
    ~SourceDungeon() override;
    SourceDungeon(const SourceDungeon&) = delete;
    SourceDungeon& operator=(const SourceDungeon&) = delete;

    // ---- the loop's calls ----
    // "abyss" configures the Abyss route; "dungeon" and "deep" only take the
    // settings here.
    void configure_initial(const std::string& module, const nlohmann::json& destination, bool free,
                           bool double_loot = false);
    // `from_field`: null (unknown), true (the field) or false (the Abyss list).
    void configure_abyss(const nlohmann::json& destination, const nlohmann::json& from_field = nullptr,
                         bool reuse_options = false);
    // Sets the options of a normal or deep entry screen that is already open:
    // the currency option, the double-loot option and the Chance Meeting.
    void configure_options(const std::string& module, const nlohmann::json& destination, bool free, bool double_loot = false);
    // Presses the entry button (for a free normal or deep run also the free
    // warning's confirm) and forgets every selection; the entry's reference.
    CoordinateRef enter(bool free);
    // The entry button's reference, or nothing.
    std::optional<CoordinateRef> entry_target(const GameFrame* capture = nullptr);
    // "entry", "list", "menu", "field" or nothing; never click geometry.
    std::optional<std::string> classify_entry_screen(const GameFrame& capture);
    PreparedDungeonObserver& observer() { return *observer_; }
    // The OCR rows of the Goddess entry footer (the paid entry button and
    // its price), for the currency check.
    std::vector<TextBox> footer_rows(const GameFrame& frame);
    // The prepared reference of a control of the measured layout that older
    // service code names ("ABYSS_ENTER", "COMBAT_ENTER_REGION"); the dungeon
    // jobs themselves resolve every control in the calculated scenes.
    CoordinateRef region(std::string_view name);

    // ---- Vanguard (defined in source_vanguard_port.cpp) ----
    // The growth-guide route from the field, or the list or entry screen
    // found: "list" or "entry".
    std::string prepare_vanguard_start();
    // Up to the entry screen with Chance Meeting on.
    void configure_vanguard();
    std::optional<CoordinateRef> vanguard_entry_target(const GameFrame* capture = nullptr);
    CoordinateRef vanguard_enter();
    // `region` for the Vanguard controls' names ("VANGUARD_TAB", ...).
    CoordinateRef vanguard_region(std::string_view name);
    // The starting values of a new port, before any configuration: the
    // destination, free and double-loot flags the observer judges screens
    // by, and the party its destination names ("함께하기", "혼자하기").
    void seed(const nlohmann::json& destination, bool free, bool double_loot);
    // Forgets sent selections, pending toggles, the owned entry and mission state.
    void clear_selection_checkpoint();
    void reset_abyss_checkpoint() { abyss_checkpoint_.reset(); }

    // ---- what the observer reads ----
    AutomationService& service() override;
    std::string ocr_scene() const override { return ocr_scene_; }
    void set_ocr_scene(std::string scene) override { ocr_scene_ = std::move(scene); }
    std::optional<std::string> selected_party() const override { return selected_party_; }
    bool abyss_has_unique_rewards() const override { return abyss_has_unique_rewards_; }
    void set_abyss_has_unique_rewards(bool value) override { abyss_has_unique_rewards_ = value; }
    std::optional<std::string> module() const override { return module_; }
    nlohmann::json prepared_state(std::string_view scene, const nlohmann::json& parameters) override;
    nlohmann::json goddess_list_parameters(const GameFrame* frame) override;
    const std::vector<std::pair<std::string, PreparedRecord>>& prepared_bundle(std::string_view scene,
                                                                               const nlohmann::json& state) override;
    bool owns_entry_context() override;

    // ---- state, read by tests and the loop ----
    const Destination& destination() const { return destination_; }
    bool free() const { return free_; }
    bool double_loot() const { return double_loot_; }
    const std::optional<SelectionScope>& abyss_checkpoint() const { return abyss_checkpoint_; }
    double graph_scroll_offset() const { return graph_scroll_offset_; }
    double mission_scroll_offset() const { return mission_scroll_offset_; }
    bool mission_selected() const { return mission_selected_; }

protected:
    struct Seen {
        UiRouteSnapshotPtr snapshot;
        GameFrame capture;
    };
    using Predicate = std::function<bool(const GameFrame&)>;

    SelectionScope selection_scope();
    bool owns_selection(const std::optional<SelectionScope>& scope);
    // The Abyss entry selectors as the capture's footer shows them.
    nlohmann::json entry_parameters(const GameFrame& capture);
    UiRouteSnapshotPtr snapshot();
    std::function<bool()> guard(const UiRouteSnapshotPtr& expected, std::function<bool()> predicate = {});
    // The rules' observation cycle: the longest a screen wait lasts.
    base::Seconds observation_cycle();
    // Waits until `predicate` holds on a capture, at most one observation
    // cycle (renewed by a handled popup); DungeonObservationPending then.
    Seen wait(const Predicate& predicate, const std::string& description,
              base::Seconds timeout = base::Seconds(120.0), const std::function<void()>& before_capture = {},
              bool popup_recovery = true);
    // The screen's classification, waited for as `wait` does.
    std::string wait_classified(const std::string& description);
    CoordinateRef click(const std::string& scene, const std::string& role, const std::string& description,
                        const nlohmann::json& parameters = nlohmann::json::object());
    CoordinateRef prepared_action(const std::string& scene, const std::string& role,
                                  const nlohmann::json& parameters = nlohmann::json::object());
    bool pending_toggle(const std::string& role, bool value);
    void remember_toggle(const std::string& role, bool value);
    // The Chance Meeting toggle read once: on, off, or nothing (pending or unread).
    std::optional<bool> matching_once(const std::string& role, bool wanted);
    void prepare_menu_state();
    void selection_route(std::string_view key, const std::vector<std::pair<std::string, std::function<void()>>>& handlers);
    void set_matching();
    const RuleSnapshot& rules();
    // The Vanguard entry selectors as the capture's footer shows them.
    nlohmann::json vanguard_parameters(const GameFrame& capture);
    // One travel wing while the game auto-travels and wings are allowed.
    void wing_step();
    // Closes an Abyss list opened instead of the Vanguard travel; true then.
    bool recover_vanguard_abyss_misclick();

private:
    // ---- normal and deep dungeons (defined in source_goddess_port.cpp) ----
    void goddess_list_route(const std::string& module, const nlohmann::json& destination, bool free, bool double_loot);
    void set_goddess_context(const std::string& module, const nlohmann::json& destination, bool free, bool double_loot);
    nlohmann::json goddess_entry_parameters() const;
    // Scrolls the role's control of "goddess.list" or "goddess.entry" into view.
    void ensure_goddess_geometry(const std::string& scene, const std::string& role);
    void prepare_goddess_state();
    // `observed`: the option's (selected, disabled) when already read.
    void set_goddess_option(bool double_option, bool wanted, std::optional<std::pair<bool, bool>> observed = std::nullopt);
    void set_goddess_matching(bool wanted);
    void return_result_entry_to_list();

    CoordinateRef resolve(const std::string& scene, const std::string& role, const nlohmann::json& parameters);
    UiRouteRuntime& runtime();
    GameWindow& window();
    CoordinateRef prepared_selection(const std::string& scene, const std::string& role, const std::string& description,
                                     const nlohmann::json& parameters);
    std::string settings_text() const;

    DungeonAutomation& service_;
    SourceDungeonOptions options_;
    std::unique_ptr<PreparedDungeonObserver> observer_;
    std::string ocr_scene_ = "abyss.list";
    std::optional<std::string> module_;
    Destination destination_;
    bool has_destination_ = false;
    std::optional<std::string> selected_party_;
    bool abyss_has_unique_rewards_ = true;
    bool free_ = true;
    bool double_loot_ = false;
    std::optional<SelectionScope> abyss_checkpoint_;
    std::map<std::string, SelectionScope> selection_sent_;
    std::map<std::string, std::pair<bool, SelectionScope>> toggle_pending_;
    std::optional<SelectionScope> owned_entry_scope_;
    // The rules of the route step in progress.
    RuleSnapshotPtr rules_;
    // The normal and deep dungeon screens: scroll offsets (UI units) and the
    // mission list as last prepared and advanced by each toggle press.
    double graph_scroll_offset_ = 0;
    double mission_scroll_offset_ = 0;
    std::optional<SelectionScope> goddess_state_scope_;
    bool mission_expanded_ = false;
    bool mission_rewards_present_ = false;
    bool mission_selected_ = false;
    // Whether this arrival wait already sent its travel wing.
    bool wing_sent_ = false;
};

// The run loop's port for the normal, deep, Abyss and Vanguard routes over
// `route`, which the caller keeps alive as long as the port.
std::unique_ptr<EntryPort> make_dungeon_entry_port(DungeonAutomation& service, SourceDungeon& route);

}  // namespace mini_torvek::dungeon
