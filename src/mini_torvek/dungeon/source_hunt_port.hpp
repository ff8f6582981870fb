// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The hunting-ground port: a hunting ground is always entered paying the
// dungeon currency. With the entry screen the user opened, the port picks
// the difficulty, sets the double-loot option and presses the entry button,
// all on prepared references of the scene "hunt.entry". The default
// mission's description wraps to different heights, so the OCR caption of
// the double-loot card picks the prepared variant (goals, lines, scroll);
// no observed box ever becomes a click.
//
// The port is also its own observer: the loop reads footer text and the
// entry context through it.
//
// Threads: the job's worker thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/dungeon/adaptive_dungeon.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"

namespace mini_torvek::dungeon {

inline constexpr std::string_view MSG_HUNT_PAID_ONLY = "사냥터는 은동전 입장만 지원합니다.";
inline constexpr std::string_view MSG_HUNT_NO_FREE_ROUTE = "사냥터 무료 입장 경로는 없습니다.";
inline constexpr std::string_view MSG_HUNT_NO_ENTRY = "사냥터 은동전 입장 설정이 없습니다.";
inline constexpr std::string_view MSG_HUNT_FOREGROUND = "사냥터 입장 화면 전경 재확인";
inline constexpr std::string_view MSG_HUNT_USER_INPUT = "사냥터 관측 중 사용자 입력 · 현재 화면 재확인";
inline constexpr std::string_view MSG_HUNT_ENTRY_WAIT = "사냥터 입장 화면 재확인 · 선택한 사냥터/현재 진행 유지";
inline constexpr std::string_view MSG_HUNT_OPTION_CHANGED = "사냥터 옵션 관측 뒤 입력 변경 · 재확인";
inline constexpr std::string_view MSG_HUNT_OPTION_WAIT = "사냥터 더블루팅 현재 상태 재확인 · 난이도/임무 재선택 없음";
inline constexpr std::string_view MSG_HUNT_SCROLL_CHANGED = "사냥터 목록 이동 중 사용자 입력 · 현재 배치 재확인";
inline constexpr std::string_view MSG_HUNT_ENTRY_CHANGED = "사냥터 입장 전 입력 문맥 변경";
inline constexpr std::string_view MSG_HUNT_ROLE = "사냥터 준비 좌표 역할 재확인: ";

class SourceHunt {
public:
    explicit SourceHunt(DungeonAutomation& service);
    SourceHunt(const SourceHunt&) = delete;
    SourceHunt& operator=(const SourceHunt&) = delete;

    // Picks the difficulty once per owned scope, then sets the option.
    void configure_initial(const std::string& module, const nlohmann::json& destination, bool free, bool double_loot);
    // Sets the double-loot option; waits without limit until it can be read.
    void configure_options(const std::string& module, const nlohmann::json& destination, bool free, bool double_loot);
    // Presses the entry button (in its party-search variant) behind the
    // admission hook while the option's scope is still owned.
    CoordinateRef enter(bool free);
    // "entry" while the entry context holds, else nothing.
    std::optional<std::string> classify_entry_screen(const GameFrame& capture);
    // The OCR rows of the footer when `purposes` names it, else of the header.
    std::vector<TextBox> read(const GameFrame& capture, const std::vector<std::string>& purposes);
    bool entry_context(const GameFrame& capture);
    // "COMBAT_ENTER_REGION": the entry button's reference.
    CoordinateRef region(std::string_view name);
    // The scene's current selectors.
    const nlohmann::json& state() const { return state_; }

protected:
    GameFrame frame();
    bool frame_current();
    GameFrame wait_entry();
    // The option state once the caption chose the variant and nothing is
    // left to scroll; nothing otherwise.
    std::optional<std::string> select_layout(const GameFrame& capture);
    void scroll_option(const nlohmann::json& plan);

private:
    const std::vector<std::pair<std::string, PreparedRecord>>& bundle(const nlohmann::json& state);
    const PreparedRecord& record(const nlohmann::json& state, std::string_view role);
    NormalizedRegion roi(const nlohmann::json& state, std::string_view role);
    std::vector<TextBox> rows(const GameFrame& capture, const NormalizedRegion& region);
    void take(const nlohmann::json& destination, bool double_loot);

    DungeonAutomation& service_;
    Destination destination_;
    bool has_destination_ = false;
    bool double_loot_ = false;
    nlohmann::json state_ = {{"goals", 2}, {"lines", 2}, {"party", false}, {"scroll", 0}};
    std::optional<std::pair<bool, DungeonScope>> toggle_scope_;
    std::optional<std::pair<DungeonScope, std::optional<std::uint32_t>>> frame_scope_;
};

}  // namespace mini_torvek::dungeon
