// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// One move on the game's world with nothing but the mouse on the game's own
// map screen: open the map, switch to the wanted region map, pan and zoom
// until the target lies inside a safe input area, select it (a click on its
// marker, a long press on a bare point), press the location card's move
// button, then wait until the character's own position proves arrival. The
// game walks the character; nothing here plans a path or calls the game.
//
// Every step decides from a fresh guarded snapshot of the map (a
// MapSnapshotSession); screen positions are never measured from pixels. Each
// input's point is published as a one-off map target right before the input,
// bound to the snapshot it was computed from, the input-resume generation
// and the job's stop.
//
// The receipt `map_movement_pending` is written before each consuming input
// (`select_sent` in the selection's pre-press hook, `selected` before the
// move button's input call, `move_sent` in its pre-press hook) and `arrived`
// on proof; a later run for the same goal and owner resumes by observation
// and never presses a consuming input whose press may have begun. The engine
// never deletes the record.
//
// Threads: one engine runs on the job's worker thread only. The publish
// callback is called on that thread and guards its own state.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "mini_torvek/layout/source_map_layouts.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/window/automation.hpp"

namespace mini_torvek {

inline constexpr std::string_view MSG_MAP_REQUEST_FORMAT = "지도 이동 요청 형식 오류";
inline constexpr std::string_view MSG_MAP_METHOD = "주요 지점 또는 좌표 이동을 선택해 주세요.";
inline constexpr std::string_view MSG_MAP_SPOT_FORMAT = "지도 목적지 요청 형식 오류";
inline constexpr std::string_view MSG_MAP_GOAL_FORMAT = "현재 지도 목적지 형식 오류";
inline constexpr std::string_view MSG_MAP_GOAL_TITLE = "현재 지도 목적지를 선택해 주세요.";
inline constexpr std::string_view MSG_MAP_GOAL_REGION = "목적지의 실제 지도 지역이 필요합니다.";
inline constexpr std::string_view MSG_MAP_COORDINATE_FORMAT = "좌표 이동 요청 형식 오류";
inline constexpr std::string_view MSG_MAP_COORDINATE_REGION = "현재 지도 지역이 필요합니다.";
inline constexpr std::string_view MSG_MAP_EXPECTED_OWNER =
    "지도 선택 이후 현재 캐릭터/게임 연결이 변경되었습니다. 이동을 보내지 않았습니다.";
inline constexpr std::string_view MSG_MAP_OWNER_CHANGED =
    "현재 캐릭터가 변경되었습니다. 다른 캐릭터에게 이전 이동을 보내지 않았습니다.";
inline constexpr std::string_view MSG_MAP_RECORD_OWNER =
    "미확정 이동 기록의 캐릭터/게임 연결이 다릅니다. 기록 확인 후 작업 완전 초기화해 주세요.";
inline constexpr std::string_view MSG_MAP_RECORD_GOAL = "미확정 이동은 같은 목적지 확인 또는 작업 완전 초기화가 필요합니다.";
inline constexpr std::string_view MSG_MAP_NO_REGION = "이 지역의 게임 지도 정의가 없습니다.";
inline constexpr std::string_view MSG_MAP_OFF_MAP = "선택한 좌표가 현재 지도 범위 밖입니다.";
inline constexpr std::string_view MSG_MAP_NO_VIEWPORT = "현재 지도 viewport가 준비되지 않았습니다.";
inline constexpr std::string_view MSG_MAP_VIEWPORT_SCALE = "현재 지도 viewport 배율이 게임 영역과 다릅니다.";
inline constexpr std::string_view MSG_MAP_NO_PANEL_ROOM = "현재 지도 패널 위의 드래그 공간이 부족합니다.";
inline constexpr std::string_view MSG_MAP_NO_TOUCH_AREA = "현재 지도에서 안전한 입력 영역이 부족합니다.";
inline constexpr std::string_view MSG_MAP_RATIO_BLOCKED =
    "확대 입력 후 목적지 아이콘 표시 범위에 도달하지 못했습니다. 현재 지도 상태 확인이 필요합니다.";
inline constexpr std::string_view MSG_MAP_POSE_BLOCKED =
    "현재 확대/가림 배치에서 목적지에 닿을 수 없습니다. 같은 드래그/휠 입력을 반복하지 않습니다.";
inline constexpr std::string_view MSG_MAP_NO_TARGET = "선택한 지점에 현재 이동 목적 좌표가 없습니다.";
inline constexpr std::string_view MSG_MAP_NO_MOVE_BUTTON = "선택 카드에 실행 가능한 일반 이동 버튼이 없습니다: ";
inline constexpr std::string_view MSG_MAP_PANEL_SCALE = "현재 이동 패널 배율을 게임 영역에 연결하지 못했습니다.";
inline constexpr std::string_view MSG_MAP_INTERRUPTED = "사용자 개입/지도 배치 변경 · 현재 단계 재관찰 · ";

class MovementCatalog;

// A movement request in its normal form: how the goal is selected (a click
// on its marker, or a long press on a bare point) and the goal, whose keys
// matches_goal, arrived and the receipt read.
struct MapMoveRequest {
    enum class Method { spot, coordinate };
    Method method = Method::spot;
    nlohmann::json goal;

    // {"method": "spot" or "coordinate", "goal"}: the form a job records.
    nlohmann::json normal() const;
    // The request back from that form (what a job's parser handed its
    // body); MiniError "지도 이동 요청 형식 오류" for anything else.
    static MapMoveRequest from_normal(const nlohmann::json& normal);
};

// The request checked once and put in its normal form; MiniError otherwise.
// Destinations are looked up in `catalog` (null: the shipped catalog).
MapMoveRequest normalise_request(const nlohmann::json& request, MovementCatalog* catalog = nullptr);
// Whether a snapshot marker stands for the goal; in navigation mode the goal
// carries `names` (the region's names) and only region markers count.
bool matches_goal(const nlohmann::json& marker, const nlohmann::json& goal, bool navigation = false);
// Whether the snapshot's position and channel prove arrival at the goal.
bool arrived(const nlohmann::json& snapshot, const nlohmann::json& goal, double radius = 2.0);

// The process and character a snapshot belongs to.
struct MapOwner {
    nlohmann::json pid;
    nlohmann::json process_started_at;
    nlohmann::json character_id;
    bool operator==(const MapOwner&) const = default;
    static MapOwner of(const nlohmann::json& snapshot);
};

// The keys of `ui-rules/map-movement-geometry.json` the engine reads.
struct MapMovementGeometry {
    double header_height_ui = 0;
    double panel_width_ui = 0;
    double panel_right_landscape_ui = 0;
    double panel_move_bottom_ui = 0;
    double panel_move_height_ui = 0;
    double arrival_radius_world = 0;
    double long_press_margin_seconds = 0;
    // From the resource folder's file; a missing or malformed key is a MiniError.
    static MapMovementGeometry load();
    static MapMovementGeometry from(const nlohmann::json& document);
};

// A read session for the game's process, bound to the job's stop.
using MapObserverFactory = std::function<std::unique_ptr<MapSnapshotSession>(std::uint32_t pid, std::stop_token stop)>;
using MapPublish = std::function<void(const nlohmann::json& snapshot)>;

struct MapMovementOptions {
    MapObserverFactory observer_factory = {};  // empty: MapMemorySession
    MapPublish publish = {};                   // empty: nothing
    std::optional<MapOwner> expected_owner = {};
    // The rules file's values (absent: read from the resource folder).
    std::optional<MapMovementGeometry> geometry = {};
    // The catalog of destinations and game spaces (null: the shipped one).
    std::shared_ptr<MovementCatalog> catalog = {};
};

class MapMovementEngine {
public:
    using ObserverFactory = MapObserverFactory;
    using Publish = MapPublish;
    using Options = MapMovementOptions;

    explicit MapMovementEngine(AutomationService& service, Options options = {});
    virtual ~MapMovementEngine();
    MapMovementEngine(const MapMovementEngine&) = delete;
    MapMovementEngine& operator=(const MapMovementEngine&) = delete;

    // {state "arrived", goal, character_id, movement_input, position_accuracy_world}.
    nlohmann::json run(const MapMoveRequest& request);

    const std::string& operation() const { return operation_; }
    const nlohmann::json& snapshot() const { return current_; }

protected:
    struct Selection {
        nlohmann::json snapshot;
        nlohmann::json marker;
    };
    struct Reach {
        nlohmann::json snapshot;
        nlohmann::json marker;  // null for a bare point
        CoordinateRef target;
    };
    // Afterwards the current snapshot shows the region map of `key`.
    virtual void select_region(MapSnapshotSession& session, const std::string& key);
    // Every pose derivation goes through here.
    virtual MapPose pose(const nlohmann::json& snapshot);
    // Waits until the game's selection matches the request.
    virtual Selection wait_selected(MapSnapshotSession& session, const MapMoveRequest& request);

    // One guarded read; the owner checks; the publish callback. Both give
    // the current snapshot itself, which the next read replaces: a caller
    // that keeps it across a read keeps a copy.
    const nlohmann::json& observe(MapSnapshotSession& session, bool include_map = true);
    const nlohmann::json& ready_map(MapSnapshotSession& session);
    Reach visible_point(MapSnapshotSession& session, const nlohmann::json& point,
                        const std::function<bool(const nlohmann::json&)>& filter);
    Rect touch_area(const nlohmann::json& snapshot, double scale);
    nlohmann::json move_button(MapSnapshotSession& session, const MapMoveRequest& request);
    void show(const std::string& text);
    // Publishes one-off map targets bound to the current snapshot, the input
    // generation and the job's stop.
    std::map<std::string, CoordinateRef> publish_targets(const std::vector<std::pair<std::string, Rect>>& records);

    AutomationService& service_;
    MapMovementGeometry geometry_;
    std::string stage_ = "prepare";

private:
    // The run once the window and the prepared pool are there.
    nlohmann::json run_prepared(const MapMoveRequest& request);
    // Sends one input; true when it counts as sent (algorithm of one input).
    bool send(std::string_view kind, const InputValue& value, const std::function<void()>& hook = {});
    CoordinateRef static_ref(std::string_view role);
    void persist(const std::string& phase, const nlohmann::json& goal);
    std::pair<int, int> client_size() const;

    ObserverFactory observer_factory_;
    Publish publish_;
    std::optional<MapOwner> expected_owner_;
    std::shared_ptr<MovementCatalog> catalog_;
    std::string operation_;
    nlohmann::json current_;
    std::uint64_t snapshot_serial_ = 0;
    std::optional<MapOwner> owner_;
    bool map_open_sent_ = false;
    std::optional<std::string> last_status_;
};

}  // namespace mini_torvek
