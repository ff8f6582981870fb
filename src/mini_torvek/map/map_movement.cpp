#include "mini_torvek/map/map_movement.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <system_error>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/observe/adaptive_ui.hpp"
#include "mini_torvek/store/movement_catalog.hpp"
#include "mini_torvek/store/store.hpp"

namespace mini_torvek {

using nlohmann::json;

namespace {

constexpr const char* GEOMETRY_FILE = "map-movement-geometry.json";
constexpr std::string_view MSG_GEOMETRY_RULES = "지도 이동 기하 규칙 오류: ";
constexpr std::string_view MSG_NO_MARKER_PREFIX = "현재 지역 지도에서 목적지를 특정하지 못했습니다: 일치 ";
constexpr std::string_view MSG_NO_MARKER_SUFFIX = "개. 현재 표시·지역·해금 상태를 확인해 주세요.";
constexpr std::string_view MSG_MAP_WAIT = "지도 펼침/전환 대기 · 같은 이동 작업 유지";
constexpr std::string_view MSG_MAP_EDGE = "지도 가장자리 · 마우스 휠로 축소 후 실제 배치 재확인";
constexpr std::string_view MSG_REGION_SWITCH = "선택한 지역 지도 전환 확인 중";
constexpr std::string_view MSG_SELECTION_WAIT = "목적지 선택 결과 확인 중 · 미확정 클릭을 반복하지 않습니다.";
constexpr std::string_view MSG_PANEL_WAIT = "현재 지도 이동 패널 배치 준비 중";
constexpr std::string_view MSG_PANEL_SETTLE = "지도 패널 등장/스크롤 배치 안정 대기";
constexpr std::string_view MSG_ARRIVED = "지도 목적지 도착 확인 · 현재 캐릭터 위치 근거";
constexpr std::string_view MSG_TRAVELLING = "지도 자동 이동 중 · 현재 위치로 도착 확인 대기";
constexpr const char* COORDINATE_TITLE = "지도 좌표 이동";

constexpr base::Seconds MAP_PAUSE{0.2};
constexpr base::Seconds STEP_PAUSE{0.1};
constexpr base::Seconds ARRIVAL_PAUSE{0.25};
constexpr int WORLD_MAP = 1;

const std::set<std::string>& goal_keys() {
    static const std::set<std::string> keys{"title",          "npc_id",         "marker_id",      "dungeon_id",
                                            "battlefield_id", "target_channel", "world_data_key", "world_position"};
    return keys;
}

std::set<std::string> keys_of(const json& record) {
    std::set<std::string> out;
    for (const auto& [key, value] : record.items()) out.insert(key);
    return out;
}

bool non_empty_text(const json& value) { return value.is_string() && !value.get<std::string>().empty(); }

const json& member(const json& record, const char* key) {
    static const json null;
    if (!record.is_object()) return null;
    const auto it = record.find(key);
    return it == record.end() ? null : *it;
}

std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string label(const json& value) { return adaptive_ui::label_key(text_of(value)); }

// A value the goal "carries": present, not null and, for texts, not empty.
bool carries(const json& goal, const char* key, bool text_must_be_filled = false) {
    const json& v = member(goal, key);
    if (v.is_null()) return false;
    return !text_must_be_filled || !v.is_string() || !v.get<std::string>().empty();
}

bool flag(const json& record, const char* key) {
    const json& v = member(record, key);
    return v.is_boolean() && v.get<bool>();
}

std::optional<double> finite(const json& value) {
    if (!value.is_number() || value.is_boolean()) return std::nullopt;
    const double v = value.get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

json point_json(Point p) { return json::array({p.x, p.y}); }

std::string map_read_failure(const std::string& stage, const char* reason) {
    return "지도 이동 / " + stage + " 읽기 실패: " + reason;
}

// Restores the stage label when a nested step ends.
class StageScope {
public:
    StageScope(std::string& stage, std::string label) : stage_(stage), previous_(stage) { stage_ = std::move(label); }
    ~StageScope() { stage_ = previous_; }
    StageScope(const StageScope&) = delete;
    StageScope& operator=(const StageScope&) = delete;

private:
    std::string& stage_;
    std::string previous_;
};

}  // namespace

// ---- requests, matching, arrival ----

json MapMoveRequest::normal() const {
    return {{"method", method == Method::spot ? "spot" : "coordinate"}, {"goal", goal}};
}

MapMoveRequest MapMoveRequest::from_normal(const json& normal) {
    if (!normal.is_object() || !normal.contains("goal") || !normal["goal"].is_object()) {
        throw MiniError(MSG_MAP_REQUEST_FORMAT);
    }
    const json& method = member(normal, "method");
    if (method != "spot" && method != "coordinate") throw MiniError(MSG_MAP_REQUEST_FORMAT);
    return {method == "spot" ? Method::spot : Method::coordinate, normal["goal"]};
}

MapMoveRequest normalise_request(const json& request, MovementCatalog* catalog) {
    if (!request.is_object()) throw MiniError(MSG_MAP_REQUEST_FORMAT);
    const json& method = member(request, "method");
    if (method != "spot" && method != "coordinate") throw MiniError(MSG_MAP_METHOD);
    const std::set<std::string> keys = keys_of(request);
    json goal;
    if (method == "spot") {
        if (keys == std::set<std::string>{"method", "destination"}) {
            std::unique_ptr<MovementCatalog> own;
            if (!catalog) {
                own = std::make_unique<MovementCatalog>();
                catalog = own.get();
            }
            const json row = catalog->destination(request["destination"]);
            const auto optional = [&row](const char* key) { return row.contains(key) ? row[key] : json(nullptr); };
            goal = {{"world_data_key", optional("world_data_key")},
                    {"npc_id", optional("npc_id")},
                    {"world_position", optional("world_position")},
                    {"title", optional("name")},
                    {"marker_id", optional("symbol")},
                    {"source_destination", optional("id")}};
        } else if (keys == std::set<std::string>{"method", "goal"}) {
            const json& given = request["goal"];
            if (!given.is_object()) throw MiniError(MSG_MAP_GOAL_FORMAT);
            for (const std::string& key : keys_of(given)) {
                if (!goal_keys().contains(key)) throw MiniError(MSG_MAP_GOAL_FORMAT);
            }
            if (!non_empty_text(member(given, "title"))) throw MiniError(MSG_MAP_GOAL_TITLE);
            goal = given;
        } else {
            throw MiniError(MSG_MAP_SPOT_FORMAT);
        }
        if (!non_empty_text(member(goal, "world_data_key"))) throw MiniError(MSG_MAP_GOAL_REGION);
        return {MapMoveRequest::Method::spot, std::move(goal)};
    }
    if (keys != std::set<std::string>{"method", "map_position", "world_data_key"}) {
        throw MiniError(MSG_MAP_COORDINATE_FORMAT);
    }
    if (!non_empty_text(request["world_data_key"])) throw MiniError(MSG_MAP_COORDINATE_REGION);
    const Point at = map_pair(request["map_position"]);
    goal = {{"world_data_key", request["world_data_key"]}, {"map_position", point_json(at)}, {"title", COORDINATE_TITLE}};
    return {MapMoveRequest::Method::coordinate, std::move(goal)};
}

bool matches_goal(const json& marker, const json& goal, bool navigation) {
    const json& detail = member(marker, "detail");
    if (navigation) {
        if (member(detail, "location_type") != 3) return false;
        const std::string title = label(member(detail, "title"));
        const json& names = member(goal, "names");
        if (!names.is_array()) return false;
        return std::any_of(names.begin(), names.end(), [&title](const json& n) { return label(n) == title; });
    }
    bool ok = false;
    if (carries(goal, "npc_id")) {
        ok = member(detail, "npc_id") == goal["npc_id"];
    } else if (carries(goal, "dungeon_id")) {
        ok = member(detail, "dungeon_id") == goal["dungeon_id"];
    } else if (carries(goal, "battlefield_id", true)) {
        ok = member(detail, "battlefield_id") == goal["battlefield_id"];
    } else if (carries(goal, "marker_id", true) && goal["marker_id"].is_string()) {
        const std::string wanted = goal["marker_id"].get<std::string>();
        const std::string id = text_of(member(detail, "marker_id"));
        ok = id == wanted || id.ends_with("/" + wanted) || label(member(detail, "title")) == label(member(goal, "title"));
    } else {
        ok = label(member(detail, "title")) == label(member(goal, "title"));
    }
    if (ok && carries(goal, "target_channel")) ok = member(detail, "target_channel") == goal["target_channel"];
    return ok;
}

bool arrived(const json& snapshot, const json& goal, double radius) {
    const json& here = member(snapshot, "world_position");
    const json& there = member(goal, "world_position");
    if (here.is_null() || there.is_null()) return false;
    if (member(snapshot, "current_channel") != member(goal, "target_channel")) return false;
    try {
        const Point a = map_pair(here), b = map_pair(there);
        return std::hypot(a.x - b.x, a.y - b.y) <= radius;
    } catch (const std::invalid_argument&) {
        return false;
    }
}

MapOwner MapOwner::of(const json& snapshot) {
    return {member(snapshot, "pid"), member(snapshot, "process_started_at"),
            member(member(snapshot, "identity"), "character_id")};
}

// ---- rules ----

MapMovementGeometry MapMovementGeometry::from(const json& document) {
    const auto number = [](const json& value, const std::string& key) {
        const std::optional<double> v = finite(value);
        if (!v || *v < 0) throw MiniError(std::string(MSG_GEOMETRY_RULES) + key);
        return *v;
    };
    MapMovementGeometry g;
    g.header_height_ui = number(member(document, "header_height_ui"), "header_height_ui");
    g.panel_width_ui = number(member(document, "panel_width_ui"), "panel_width_ui");
    g.panel_right_landscape_ui = number(member(member(document, "panel_right_ui"), "landscape"), "panel_right_ui.landscape");
    g.panel_move_bottom_ui = number(member(document, "panel_move_bottom_ui"), "panel_move_bottom_ui");
    g.panel_move_height_ui = number(member(document, "panel_move_height_ui"), "panel_move_height_ui");
    g.arrival_radius_world = number(member(document, "arrival_radius_world"), "arrival_radius_world");
    g.long_press_margin_seconds = number(member(document, "long_press_margin_seconds"), "long_press_margin_seconds");
    return g;
}

MapMovementGeometry MapMovementGeometry::load() {
    json document;
    try {
        document = base::read_json_file_strict(resource_dir() / "ui-rules" / GEOMETRY_FILE);
    } catch (const std::exception& e) {
        throw MiniError(std::string(MSG_GEOMETRY_RULES) + e.what());
    }
    return from(document);
}

// ---- the engine ----

MapMovementEngine::MapMovementEngine(AutomationService& service, Options options)
    : service_(service),
      geometry_(options.geometry ? *options.geometry : MapMovementGeometry::load()),
      observer_factory_(std::move(options.observer_factory)),
      publish_(std::move(options.publish)),
      expected_owner_(std::move(options.expected_owner)),
      catalog_(options.catalog ? std::move(options.catalog) : std::make_shared<MovementCatalog>()),
      operation_(base::random_hex(32)) {
    if (!observer_factory_) {
        observer_factory_ = [](std::uint32_t pid, std::stop_token stop) -> std::unique_ptr<MapSnapshotSession> {
            return std::make_unique<MapMemorySession>(pid, std::move(stop));
        };
    }
}

MapMovementEngine::~MapMovementEngine() = default;

void MapMovementEngine::show(const std::string& text) {
    if (last_status_ == text) return;
    last_status_ = text;
    service_.status(text);
}

std::pair<int, int> MapMovementEngine::client_size() const {
    const auto& window = service_.window();
    return {window->width(), window->height()};
}

const json& MapMovementEngine::observe(MapSnapshotSession& session, bool include_map) {
    service_.check();
    json snapshot;
    try {
        snapshot = session.read(include_map);
    } catch (const MemoryError& e) {
        throw ObservationUnavailable(map_read_failure(stage_, e.what()));
    } catch (const ObservationUnavailable& e) {
        throw ObservationUnavailable(map_read_failure(stage_, e.what()));
    } catch (const std::system_error& e) {
        throw ObservationUnavailable(map_read_failure(stage_, e.what()));
    } catch (const std::invalid_argument& e) {
        throw ObservationUnavailable(map_read_failure(stage_, e.what()));
    } catch (const std::out_of_range& e) {
        throw ObservationUnavailable(map_read_failure(stage_, e.what()));
    } catch (const json::exception& e) {
        throw ObservationUnavailable(map_read_failure(stage_, e.what()));
    }
    const MapOwner owner = MapOwner::of(snapshot);
    if (!owner_) {
        if (expected_owner_ && !(*expected_owner_ == owner)) throw MiniError(MSG_MAP_EXPECTED_OWNER);
        owner_ = owner;
    } else if (!(*owner_ == owner)) {
        throw InputInterrupted(MSG_MAP_OWNER_CHANGED);
    }
    current_ = std::move(snapshot);
    ++snapshot_serial_;
    if (publish_) publish_(current_);
    return current_;
}

bool MapMovementEngine::send(std::string_view kind, const InputValue& value, const std::function<void()>& hook) {
    bool hook_ran = false;
    InputOptions options;
    options.before_send = [&hook_ran, &hook] {
        hook_ran = true;
        if (hook) hook();
    };
    try {
        return service_.input(kind, value, options);
    } catch (const InputInterrupted& e) {
        show(std::string(MSG_MAP_INTERRUPTED) + e.what());
        const GameWindow* window = service_.game_window();
        return hook_ran || (window && window->dispatch_started);
    }
}

std::map<std::string, CoordinateRef> MapMovementEngine::publish_targets(
    const std::vector<std::pair<std::string, Rect>>& records) {
    const std::int64_t generation = service_.input_resume_generation();
    const std::uint64_t serial = snapshot_serial_;
    const json token = json::array({operation_, member(current_, "captured_at"), member(current_, "pid"),
                                    owner_ ? owner_->character_id : json(nullptr), generation});
    std::stop_token stop = service_.stop_token();
    auto guard = [this, serial, generation, stop] {
        return snapshot_serial_ == serial && service_.input_resume_generation() == generation && !stop.stop_requested();
    };
    return service_.ui_route_runtime()->publish_map_batch(*service_.game_window(), records, token.dump(), guard);
}

CoordinateRef MapMovementEngine::static_ref(std::string_view role) {
    return service_.ui_route_runtime()->prepared_ref("map", role, json::object());
}

void MapMovementEngine::persist(const std::string& phase, const json& goal) {
    Store* store = service_.store();
    if (!store) throw std::logic_error("a map move keeps its receipt in the store");
    store->set_map_movement_pending({{"operation", operation_},
                                     {"phase", phase},
                                     {"character_id", owner_ ? owner_->character_id : json(nullptr)},
                                     {"pid", owner_ ? owner_->pid : json(nullptr)},
                                     {"process_started_at", owner_ ? owner_->process_started_at : json(nullptr)},
                                     {"goal", goal}});
}

const json& MapMovementEngine::ready_map(MapSnapshotSession& session) {
    const StageScope stage(stage_, "지도 열기 / 상단 지역 식별");
    for (;;) {
        const json& snapshot = observe(session, true);
        if (flag(snapshot, "map_ready")) {
            map_open_sent_ = false;
            return snapshot;
        }
        if (!flag(snapshot, "map_visible") && !map_open_sent_) {
            send("click", static_ref("map.open"), [this] { map_open_sent_ = true; });
        }
        show(std::string(MSG_MAP_WAIT));
        service_.sleep(MAP_PAUSE);
    }
}

MapPose MapMovementEngine::pose(const json& snapshot) {
    const json& p = member(snapshot, "pose");
    const json& layout = member(p, "layout_size_ui");
    Point size{0, 0};
    try {
        size = map_pair(layout);
    } catch (const std::invalid_argument&) {
        throw MiniError(MSG_MAP_NO_VIEWPORT);
    }
    if (!(size.x > 0 && size.y > 0)) throw MiniError(MSG_MAP_NO_VIEWPORT);
    const auto [width, height] = client_size();
    const double sx = width / size.x, sy = height / size.y;
    if (std::abs(sx - sy) > std::max(0.002 * std::max(sx, sy), 0.002)) throw MiniError(MSG_MAP_VIEWPORT_SCALE);
    const json& world = member(p, "world_size");
    return MapPose(member(p, "resource"), member(p, "map_type"), member(p, "centre"), member(p, "zoom"),
                   Rect(0, 0, width, height), json(sx), json::array({world, world}));
}

Rect MapMovementEngine::touch_area(const json& snapshot, double k) {
    const UiRouteSnapshotPtr prepared = service_.ui_route_runtime()->prepared_snapshot();
    if (!prepared || !prepared->context) throw service_.ui_route_runtime()->preparation_required();
    const CanvasContext& context = *prepared->context;
    const Rect s = context.safe_rect();
    const double top = s.top() + (geometry_.header_height_ui + 4) * k;
    double right = s.right() - 80 * k;
    const bool selected = member(snapshot, "selected").is_object();
    if (selected && context.landscape()) {
        right = std::min(right, s.right() - (geometry_.panel_width_ui + geometry_.panel_right_landscape_ui + 16) * k);
    }
    const json& panel = member(snapshot, "panel");
    if (selected && !context.landscape() && panel.is_object()) {
        const json& rect = member(panel, "rect_ui");
        const std::optional<double> scale = finite(member(panel, "scale"));
        const std::optional<double> rect_top = rect.is_array() && rect.size() == 4 ? finite(rect[1]) : std::nullopt;
        if (!scale || !rect_top) throw MiniError(MSG_MAP_NO_PANEL_ROOM);
        const double bottom = std::min(s.bottom(), *rect_top * *scale - 16 * k);
        if (!(bottom - top > 40)) throw MiniError(MSG_MAP_NO_PANEL_ROOM);
        return Rect(s.left() + 20 * k, top, right - s.left() - 20 * k, bottom - top);
    }
    if (!(right - s.left() > 60 * k && s.bottom() - top > 60 * k)) throw MiniError(MSG_MAP_NO_TOUCH_AREA);
    return Rect(s.left() + 20 * k, top, right - s.left() - 20 * k, s.bottom() - top - 20 * k);
}

MapMovementEngine::Reach MapMovementEngine::visible_point(MapSnapshotSession& session, const json& point,
                                                          const std::function<bool(const json&)>& filter) {
    std::optional<MapPose::Signature> drag_at, zoom_out_at, blocked;
    std::optional<json> ratio_step_at, ratio_blocked;
    for (;;) {
        const json& snapshot = ready_map(session);
        json marker = nullptr;
        json target = point;
        if (filter) {
            std::vector<const json*> found;
            for (const json& m : member(snapshot, "markers")) {
                if (filter(m)) found.push_back(&m);
            }
            if (found.size() != 1) {
                throw MiniError(std::string(MSG_NO_MARKER_PREFIX) + std::to_string(found.size()) +
                                std::string(MSG_NO_MARKER_SUFFIX));
            }
            marker = *found.front();
            target = member(marker, "map_position");
        }
        const MapPose shown = pose(snapshot);
        if (!shown.contains_map_point(target)) throw MiniError(MSG_MAP_OFF_MAP);
        const Rect area = touch_area(snapshot, shown.canvas_scale());

        // A marker's icon hidden at this zoom: one wheel step towards its range.
        const json& selected = member(snapshot, "selected");
        const bool already_selected = flag(marker, "selected") ||
                                      (!marker.is_null() && member(selected, "key") == member(marker, "key") &&
                                       !member(marker, "key").is_null());
        if (!marker.is_null() && !already_selected) {
            const auto ratio = finite(member(snapshot, "marker_zoom_ratio"));
            const auto low = finite(member(marker, "ratio_min"));
            const auto high = finite(member(marker, "ratio_max"));
            if (ratio && low && high && (*ratio < *low || *ratio > *high)) {
                const auto signature = shown.signature();
                const json state = {json::array({std::get<0>(signature), std::get<1>(signature), shown.centre().x,
                                                 shown.centre().y, shown.zoom(), shown.canvas_scale(),
                                                 shown.world_size().x}),
                                    *ratio, member(marker, "key"), *low, *high};
                if (ratio_step_at == state) ratio_blocked = state;
                if (ratio_blocked == state) throw MiniError(MSG_MAP_RATIO_BLOCKED);
                const auto refs = publish_targets({{"map.zoom", point_rect(point_json(area.center()), json(4.0))}});
                if (send("scroll", std::pair<CoordinateRef, double>(refs.at("map.zoom"), *ratio < *low ? 120.0 : -120.0))) {
                    ratio_step_at = state;
                }
                service_.sleep(STEP_PAUSE);
                continue;
            }
        }

        const auto step = pan_step(shown, target, area);
        if (!step) {
            const auto refs = publish_targets({{"map.target", point_rect(point_json(shown.screen(target)))}});
            return {snapshot, marker, refs.at("map.target")};
        }
        const MapPose::Signature signature = shown.signature();
        if (blocked == signature) throw MiniError(MSG_MAP_POSE_BLOCKED);
        if (zoom_out_at) {
            if (*zoom_out_at == signature) {
                blocked = signature;
                continue;
            }
            zoom_out_at.reset();
        }
        if (drag_at == signature) {
            // The drag moved nothing (the game clamps the map at its edge).
            const auto refs = publish_targets({{"map.zoom", point_rect(point_json(area.center()), json(4.0))}});
            if (!send("scroll", std::pair<CoordinateRef, double>(refs.at("map.zoom"), -120.0))) {
                drag_at.reset();
                continue;
            }
            show(std::string(MSG_MAP_EDGE));
            drag_at.reset();
            zoom_out_at = signature;
        } else {
            const auto refs = publish_targets({{"map.pan.start", point_rect(point_json(step->first))},
                                               {"map.pan.end", point_rect(point_json(step->second))}});
            if (!send("map_drag", std::pair<CoordinateRef, CoordinateRef>(refs.at("map.pan.start"), refs.at("map.pan.end")))) {
                drag_at.reset();
                continue;
            }
            drag_at = signature;
        }
        service_.sleep(STEP_PAUSE);
    }
}

void MapMovementEngine::select_region(MapSnapshotSession& session, const std::string& key) {
    const StageScope stage(stage_, "지역 선택: " + key);
    const auto region_shown = [&key](const json& snapshot) {
        return member(snapshot, "world_data_key") == key && member(member(snapshot, "pose"), "map_type") != WORLD_MAP;
    };
    for (;;) {
        json snapshot = ready_map(session);
        if (region_shown(snapshot)) return;
        if (member(member(snapshot, "pose"), "map_type") != WORLD_MAP) {
            if (!send("click", static_ref("map.world"))) continue;
            while (member(member(snapshot, "pose"), "map_type") != WORLD_MAP) {
                service_.sleep(MAP_PAUSE);
                snapshot = ready_map(session);
            }
            continue;
        }
        json names = json::array();
        for (const json& row : member(catalog_->load_catalog(), "game_spaces")) {
            if (member(row, "world_data_key") == key && !member(row, "name").is_null()) names.push_back(row["name"]);
        }
        if (names.empty()) throw MiniError(MSG_MAP_NO_REGION);
        const json navigation = {{"names", names}};
        for (;;) {
            const Reach reach =
                visible_point(session, nullptr, [&navigation](const json& m) { return matches_goal(m, navigation, true); });
            if (send("click", reach.target)) break;
        }
        for (;;) {
            service_.sleep(MAP_PAUSE);
            show(std::string(MSG_REGION_SWITCH));
            if (region_shown(ready_map(session))) return;
        }
    }
}

MapMovementEngine::Selection MapMovementEngine::wait_selected(MapSnapshotSession& session,
                                                              const MapMoveRequest& request) {
    const StageScope stage(stage_, "목적지 카드 확인");
    const json& goal = request.goal;
    for (;;) {
        const json& snapshot = ready_map(session);
        const json& selected = member(snapshot, "selected");
        if (selected.is_object() && member(selected, "detail").is_object()) {
            bool match = false;
            if (request.method == MapMoveRequest::Method::spot) {
                match = matches_goal(selected, goal);
            } else if (flag(selected, "long_press")) {
                try {
                    const Point a = map_pair(member(selected, "map_position"));
                    const Point b = map_pair(member(goal, "map_position"));
                    match = std::hypot(a.x - b.x, a.y - b.y) <= 2.0 / pose(snapshot).factor();
                } catch (const std::invalid_argument&) {
                    match = false;
                }
            }
            if (match) return {snapshot, selected};
        }
        show(std::string(MSG_SELECTION_WAIT));
        service_.sleep(MAP_PAUSE);
    }
}

json MapMovementEngine::move_button(MapSnapshotSession& session, const MapMoveRequest& request) {
    for (;;) {
        const Selection chosen = wait_selected(session, request);
        const json& detail = chosen.marker["detail"];
        json goal = request.goal;
        if (member(detail, "world_position").is_null() || member(detail, "target_channel").is_null()) {
            throw MiniError(MSG_MAP_NO_TARGET);
        }
        goal["world_position"] = detail["world_position"];
        goal["target_channel"] = detail["target_channel"];
        if (arrived(chosen.snapshot, goal, geometry_.arrival_radius_world)) return goal;
        const json& button_label = member(detail, "label");
        if (!flag(detail, "move_enabled") || !flag(detail, "auto_move_enabled") || !flag(detail, "move_event_approved") ||
            non_empty_text(button_label)) {
            std::string why = text_of(button_label);
            if (why.empty()) {
                const json& event = member(detail, "event_type");
                why = event.is_array() && !event.empty() ? text_of(event[0]) : event.dump();
            }
            throw MiniError(std::string(MSG_MAP_NO_MOVE_BUTTON) + why);
        }
        const json& panel = member(chosen.snapshot, "panel");
        if (!panel.is_object()) {
            show(std::string(MSG_PANEL_WAIT));
            service_.sleep(MAP_PAUSE);
            continue;
        }
        const auto [width, height] = client_size();
        const std::optional<double> scale = finite(member(panel, "scale"));
        Point screen{0, 0};
        try {
            screen = map_pair(member(panel, "screen_ui"));
        } catch (const std::invalid_argument&) {
            throw MiniError(MSG_MAP_PANEL_SCALE);
        }
        if (!scale || !(*scale > 0) || std::abs(screen.x * *scale - width) > 2 || std::abs(screen.y * *scale - height) > 2) {
            throw MiniError(MSG_MAP_PANEL_SCALE);
        }
        const json& rect_ui = member(panel, "rect_ui");
        std::array<double, 4> r{};
        bool valid = rect_ui.is_array() && rect_ui.size() == 4;
        for (std::size_t i = 0; valid && i < 4; ++i) {
            const auto v = finite(rect_ui[i]);
            valid = v.has_value();
            if (valid) r[i] = *v * *scale;
        }
        if (!valid || !(r[2] > 0 && r[3] > 0) ||
            std::abs(r[1] + r[3] - (height - geometry_.panel_move_bottom_ui * *scale)) > 2 ||
            std::abs(r[3] - geometry_.panel_move_height_ui * *scale) > 2) {
            show(std::string(MSG_PANEL_SETTLE));
            service_.sleep(MAP_PAUSE);
            continue;
        }
        const double quarter = std::min(r[2], r[3]) / 4;
        const auto refs =
            publish_targets({{"map.move", Rect(r[0] + quarter, r[1] + quarter, r[2] - 2 * quarter, r[3] - 2 * quarter)}});
        persist("selected", goal);
        if (!send("click", refs.at("map.move"), [this, &goal] { persist("move_sent", goal); })) continue;
        return goal;
    }
}

json MapMovementEngine::run(const MapMoveRequest& request) {
    service_.check();
    const std::shared_ptr<UiRouteRuntime> runtime = service_.ui_route_runtime();
    if (!service_.game_window()) {
        auto created = std::make_shared<GameWindow>(runtime, service_.clock(), service_.ui_settings_reader());
        created->bind_automation(service_.stop_token(),
                                 StatusSink{[this](const std::string& text) { service_.status(text); }, service_.store()},
                                 [this] { return json(service_.input_resume_delay().count()); });
        created->automation_input_guard = [this] { service_.before_game_input(); };
        service_.attach_window(created);
    }
    runtime->ensure_prepared();
    // The live targets never outlive the run, whichever way it ends.
    try {
        json result = run_prepared(request);
        runtime->clear_map_batch();
        return result;
    } catch (...) {
        runtime->clear_map_batch();
        throw;
    }
}

json MapMovementEngine::run_prepared(const MapMoveRequest& request) {
    std::unique_ptr<MapSnapshotSession> session = observer_factory_(service_.window()->pid(), service_.stop_token());
    const json& goal = request.goal;

    json record = nullptr;
    if (Store* store = service_.store()) {
        const json state = store->snapshot();
        record = member(state, "map_movement_pending");
    }
    const bool continuing = record.is_object() && member(record, "phase") != "arrived";
    std::string phase;
    if (continuing) {
        observe(*session, false);
        const MapOwner recorded{member(record, "pid"), member(record, "process_started_at"), member(record, "character_id")};
        if (!(recorded == *owner_)) throw MiniError(MSG_MAP_RECORD_OWNER);
        for (const char* key : {"source_destination", "world_data_key", "map_position", "npc_id", "dungeon_id",
                                "battlefield_id", "marker_id", "title"}) {
            if (member(member(record, "goal"), key) != member(goal, key)) throw MiniError(MSG_MAP_RECORD_GOAL);
        }
        operation_ = text_of(member(record, "operation"));
        phase = text_of(member(record, "phase"));
    }

    json reached_goal;
    if (continuing && phase == "move_sent") {
        reached_goal = record["goal"];
    } else {
        ready_map(*session);
        select_region(*session, goal["world_data_key"].get<std::string>());
        if (!continuing) {
            const auto select_sent = [this, &goal] { persist("select_sent", goal); };
            for (;;) {
                bool sent = false;
                if (request.method == MapMoveRequest::Method::spot) {
                    const Reach reach =
                        visible_point(*session, nullptr, [&goal](const json& m) { return matches_goal(m, goal); });
                    sent = send("click", reach.target, select_sent);
                } else {
                    const Reach reach = visible_point(*session, goal["map_position"], {});
                    const double threshold = finite(member(reach.snapshot, "hold_threshold")).value_or(0.5);
                    const base::Seconds hold(threshold + geometry_.long_press_margin_seconds);
                    sent = send("map_long_press", std::pair<CoordinateRef, base::Seconds>(reach.target, hold), select_sent);
                }
                if (sent) break;
            }
        }
        reached_goal = move_button(*session, request);
    }

    stage_ = "현재 위치 / 도착 확인";
    for (;;) {
        const json& snapshot = observe(*session, false);
        if (arrived(snapshot, reached_goal, geometry_.arrival_radius_world)) {
            persist("arrived", reached_goal);
            show(std::string(MSG_ARRIVED));
            return {{"state", "arrived"},
                    {"goal", reached_goal},
                    {"character_id", owner_->character_id},
                    {"movement_input", "mouse-map-ui"},
                    {"position_accuracy_world", 1.0}};
        }
        show(std::string(MSG_TRAVELLING));
        service_.sleep(ARRIVAL_PAUSE);
    }
}

}  // namespace mini_torvek
