#pragma once
// The game's map as the map movement sees it, for the movement tests: a map
// read session whose snapshots follow the game's answer to the inputs the
// program sent to the desk's virtual desktop. Each read first plays the
// recorded inputs since the last read:
// - a click on the minimap button opens the map; on the world-map button
//   shows the world map; on a region marker of the world map shows that
//   region; on a marker selects it (its location panel appears 0.3 s of
//   virtual time later); on the panel's move button starts the auto move;
// - a drag moves the centre by the dragged distance;
// - a wheel step changes the zoom by a quarter per 120 (and so the ratio);
// - a press held at least the hold threshold selects that map point.
// The character then walks towards the card's target over virtual time.
//
// Map coordinates: zoom 0 and a 1920 x 1080 layout on a 1920 x 1080 client
// put one map unit on one pixel. Scripted faults: `frozen` ignores drags and
// wheel steps (a map clamped at its edge).
//
// The move's waits have no limit of their own (the user stops them), so a
// read past `give_up_after` virtual seconds throws with the game's state and
// the status lines: a move that never ends fails at once, never hangs. So
// does a run of reads on a virtual clock that stands still (an engine loop
// that neither sends nor waits), which no virtual limit would end.

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/map/map_movement.hpp"
#include "mini_torvek/window/popup_desk.hpp"

namespace mini_torvek {

struct StandInMarker {
    std::string title;
    double x = 0, y = 0;                       // map units
    nlohmann::json detail = nlohmann::json();  // null: no location detail
    std::string region;                        // a world-map marker leads here
    double ratio_min = 0.0, ratio_max = 100.0;
};

struct StandInMap {
    PopupDesk& desk;
    // The game's state.
    bool open = false;
    int map_type = 2;
    std::string region = "sample_village_a";
    double cx = 0, cy = 0, zoom = 0;
    double world_size = 4096;
    std::vector<StandInMarker> region_markers;
    std::vector<StandInMarker> world_markers;
    std::optional<std::size_t> selected;
    bool long_press = false;
    std::optional<nlohmann::json> pressed_point;  // map point of a long press
    double selected_at = 0;
    bool travelling = false;
    double px = 0, py = 0;  // the character's world position
    int channel = 7;
    double speed = 400;  // world units per virtual second
    double hold = 0.5;
    bool frozen = false;
    nlohmann::json identity = {{"character_id", "1001"}};
    std::uint32_t pid = 4242;
    std::string started = "2026-12-16T00:00:00+00:00";
    // Fails the next reads with this error text.
    int pending_reads = 0;
    // Far beyond the virtual time any move of these tests takes (about ten
    // seconds each), and short enough to fail within seconds of real time.
    double give_up_after = 600;
    int still_reads_limit = 1000;

    std::size_t seen = 0;
    double walked_at = 0;
    int reads = 0;
    double last_read_at = -1;
    int still_reads = 0;
    // What the game took: marker selections and move presses.
    int selections = 0;
    int move_presses = 0;
    // Runs after the game answered inputs or walked (a game kept in a file).
    std::function<void()> after_play;

    explicit StandInMap(PopupDesk& d) : desk(d) {}

    // The shipped world: the village's merchant with the sheet id the
    // catalog row of "npc:aran" names (the card carries it as the game
    // reports it, unsigned 32-bit), and the world map's marker of each region.
    void sample_world() {
        const nlohmann::json aran = {{"title", "상인 아란"},       {"npc_id", 100201u},       {"marker_id", "npc"},
                                     {"location_type", 1},         {"move_enabled", true},    {"auto_move_enabled", true},
                                     {"move_event_approved", true}, {"label", nullptr},        {"world_position", {1020.0, 845.5}},
                                     {"target_channel", 7},        {"dungeon_id", nullptr},   {"battlefield_id", nullptr}};
        region_markers = {{"우물", -300, 100, {{"title", "우물"}, {"location_type", 1}}, ""},
                          {"상인 아란", 1500, 700, aran, ""},
                          {"표지", 10, 10, nullptr, ""}};
        world_markers = {{"샘플 도시 B", -500, 0, {{"title", "샘플 도시 B"}, {"location_type", 3}}, "sample_town_b"},
                         {"샘플 마을 A", 400, 200, {{"title", "샘플 마을 A"}, {"location_type", 3}}, "sample_village_a"}};
    }

    // The game's state as a value, and back on another desk (whose clock
    // starts anew: a shown panel stays shown, a walk goes on from now).
    nlohmann::json state() const {
        return {{"open", open},
                {"map_type", map_type},
                {"region", region},
                {"centre", {cx, cy}},
                {"zoom", zoom},
                {"selected", selected ? nlohmann::json(*selected) : nlohmann::json()},
                {"long_press", long_press},
                {"pressed_point", pressed_point ? *pressed_point : nlohmann::json()},
                {"travelling", travelling},
                {"position", {px, py}},
                {"selections", selections},
                {"move_presses", move_presses}};
    }
    void restore(const nlohmann::json& s) {
        open = s.at("open").get<bool>();
        map_type = s.at("map_type").get<int>();
        region = s.at("region").get<std::string>();
        cx = s.at("centre")[0].get<double>();
        cy = s.at("centre")[1].get<double>();
        zoom = s.at("zoom").get<double>();
        if (s.at("selected").is_null()) {
            selected.reset();
        } else {
            selected = s.at("selected").get<std::size_t>();
        }
        long_press = s.at("long_press").get<bool>();
        if (!s.at("pressed_point").is_null()) pressed_point = s.at("pressed_point");
        travelling = s.at("travelling").get<bool>();
        px = s.at("position")[0].get<double>();
        py = s.at("position")[1].get<double>();
        selections = s.at("selections").get<int>();
        move_presses = s.at("move_presses").get<int>();
        selected_at = desk.seconds() - 0.3;
        walked_at = desk.seconds();
    }

    const std::vector<StandInMarker>& markers() const { return map_type == 1 ? world_markers : region_markers; }

    // The panel's move button in client pixels.
    static Rect move_button() { return Rect(1400, 944, 400, 88); }
    Rect control(const char* role) {
        const CoordinateRef ref = desk.runtime->prepared_ref("map", role, nlohmann::json::object());
        return desk.runtime->resolve_input(ref, *desk.window)->client_rect();
    }
    double factor() const { return std::pow(2.0, zoom); }
    std::pair<double, double> screen(double x, double y) const {
        return {960 + (x - cx) * factor(), 540 - (y - cy) * factor()};
    }
    std::pair<double, double> map_of(double sx, double sy) const {
        return {cx + (sx - 960) / factor(), cy - (sy - 540) / factor()};
    }
    bool panel_shown() const { return selected.has_value() && desk.seconds() >= selected_at + 0.3; }

    // Whether a click on the whole pixel (x, y) lands on the control `r`.
    // The program rounds a point inside a target to the nearest whole pixel,
    // so that pixel's centre may lie up to half a pixel outside the target's
    // fractional edges; the game's control covers every pixel it overlaps.
    static bool lands_on(const Rect& r, double x, double y) {
        return x + 0.5 > r.left() && x - 0.5 < r.right() && y + 0.5 > r.top() && y - 0.5 < r.bottom();
    }

    void click(double x, double y) {
        const auto inside = [x, y](const Rect& r) { return lands_on(r, x, y); };
        if (!open) {
            if (inside(control("map.open"))) open = true;
            return;
        }
        if (panel_shown() && inside(move_button())) {
            travelling = true;
            walked_at = desk.seconds();
            ++move_presses;
            return;
        }
        if (inside(control("map.world"))) {
            map_type = 1;
            selected.reset();
            return;
        }
        const auto& list = markers();
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto [sx, sy] = screen(list[i].x, list[i].y);
            if (std::abs(sx - x) > 4 || std::abs(sy - y) > 4) continue;
            if (map_type == 1) {
                region = list[i].region;
                map_type = 2;
            } else {
                selected = i;
                long_press = false;
                selected_at = desk.seconds();
                ++selections;
            }
            return;
        }
    }

    void play() {
        const auto inputs = desk.g.desktop->program_inputs();
        std::optional<platform::RecordedInput> down;
        for (; seen < inputs.size(); ++seen) {
            const platform::RecordedInput& in = inputs[seen];
            if (in.kind != platform::RecordedInput::Kind::mouse) continue;
            if (in.flags & platform::MOUSEEVENTF_WHEEL) {
                if (!frozen) zoom += in.data / 120.0 * 0.25;
            } else if (in.flags & platform::MOUSEEVENTF_LEFTDOWN) {
                down = in;
            } else if ((in.flags & platform::MOUSEEVENTF_LEFTUP) && down) {
                const double dx = in.pointer.x - down->pointer.x, dy = in.pointer.y - down->pointer.y;
                const double held = std::chrono::duration<double>(in.at - down->at).count();
                if (std::hypot(dx, dy) > 4) {
                    if (!frozen) {
                        cx -= dx / factor();
                        cy += dy / factor();
                    }
                } else if (open && held >= hold && map_type != 1) {
                    const auto [mx, my] = map_of(down->pointer.x, down->pointer.y);
                    pressed_point = nlohmann::json::array({mx, my});
                    selected = region_markers.size();  // past the list: the pressed point
                    long_press = true;
                    selected_at = desk.seconds();
                    ++selections;
                } else {
                    click(down->pointer.x, down->pointer.y);
                }
                down.reset();
            }
        }
        if (after_play) after_play();
    }

    void walk() {
        if (!travelling || !selected) return;
        const nlohmann::json target = selected_detail()["world_position"];
        const double now = desk.seconds();
        const double step = speed * (now - walked_at);
        walked_at = now;
        const double tx = target[0].get<double>(), ty = target[1].get<double>();
        const double d = std::hypot(tx - px, ty - py);
        if (d <= step) {
            px = tx;
            py = ty;
            travelling = false;
        } else {
            px += (tx - px) / d * step;
            py += (ty - py) / d * step;
        }
        if (after_play) after_play();
    }

    // Throws with the game's state when the move cannot progress.
    void check_progress() {
        const double now = desk.seconds();
        if (now > give_up_after) {
            throw std::logic_error(stalled("the move did not end within " + std::to_string(give_up_after) +
                                           " virtual seconds"));
        }
        still_reads = now == last_read_at ? still_reads + 1 : 0;
        last_read_at = now;
        if (still_reads >= still_reads_limit) {
            throw std::logic_error(stalled(std::to_string(still_reads) + " reads without the virtual clock moving"));
        }
    }

    std::string stalled(const std::string& why) const {
        std::string out = why + "; game: open=" + std::to_string(open) + " map_type=" +
                          std::to_string(map_type) + " region=" + region +
                          " selected=" + (selected ? std::to_string(*selected) : std::string("none")) +
                          " long_press=" + std::to_string(long_press) + " travelling=" + std::to_string(travelling) +
                          " position=" + std::to_string(px) + "," + std::to_string(py) +
                          " inputs=" + std::to_string(seen) + " reads=" + std::to_string(reads) + "; status lines:";
        for (const std::string& line : desk.lines) out += "\n  " + line;
        return out;
    }

    nlohmann::json selected_detail() const {
        if (selected && *selected < region_markers.size()) return region_markers[*selected].detail;
        return {{"title", "지도 좌표"},         {"location_type", 0},   {"move_enabled", true},
                {"auto_move_enabled", true},    {"move_event_approved", true}, {"label", nullptr},
                {"world_position", {500.0, 500.0}}, {"target_channel", channel}};
    }

    nlohmann::json marker_json(const StandInMarker& m, std::size_t index) const {
        return {{"key", "0x" + std::to_string(1000 + index)},
                {"map_position", {m.x, m.y}},
                {"selected", selected == index && map_type != 1},
                {"ratio_min", m.ratio_min},
                {"ratio_max", m.ratio_max},
                {"detail", m.detail}};
    }

    nlohmann::json snapshot(bool include_map) {
        using nlohmann::json;
        json out = {{"pid", pid},
                    {"process_started_at", started},
                    {"identity", identity},
                    {"current_channel", channel},
                    {"world_position", {px, py}},
                    {"captured_at", std::to_string(reads)},
                    {"map_visible", false},
                    {"map_ready", false},
                    {"markers", json::array()},
                    {"selected", nullptr},
                    {"panel", nullptr}};
        if (!include_map || !open) return out;
        out["map_visible"] = true;
        out["map_ready"] = true;
        out["world_data_key"] = map_type == 1 ? "world" : region;
        out["pose"] = {{"resource", map_type == 1 ? "world_map" : region},
                       {"centre", {cx, cy}},
                       {"zoom", zoom},
                       {"layout_size_ui", {1920.0, 1080.0}},
                       {"world_size", world_size},
                       {"map_type", map_type}};
        out["marker_zoom_ratio"] = factor();
        out["hold_threshold"] = hold;
        const auto& list = markers();
        for (std::size_t i = 0; i < list.size(); ++i) out["markers"].push_back(marker_json(list[i], i));
        if (selected && map_type != 1) {
            json record;
            if (*selected < region_markers.size()) {
                record = marker_json(region_markers[*selected], *selected);
            } else {
                record = {{"key", "0xpoint"}, {"map_position", *pressed_point}, {"selected", true}, {"detail", selected_detail()}};
            }
            record["long_press"] = long_press;
            out["selected"] = record;
            if (panel_shown()) {
                const Rect b = move_button();
                out["panel"] = {{"rect_ui", {b.left(), b.top(), b.width(), b.height()}},
                                {"scale", 1.0},
                                {"screen_ui", {1920.0, 1080.0}}};
            }
        }
        return out;
    }
};

// The session the engine opens: it reads the stand-in.
class StandInSession final : public MapSnapshotSession {
public:
    explicit StandInSession(StandInMap& map) : map_(map) {}
    nlohmann::json read(bool include_map) override {
        map_.check_progress();
        map_.play();
        map_.walk();
        ++map_.reads;
        if (map_.pending_reads > 0) {
            --map_.pending_reads;
            throw MapReadPending("읽기 중 지도 배치/목록/선택 상태가 변경되었습니다.");
        }
        return map_.snapshot(include_map);
    }

private:
    StandInMap& map_;
};

}  // namespace mini_torvek
