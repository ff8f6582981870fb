#include "mini_torvek/memory/native_canvas_rules.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/native_ui_read.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

constexpr std::string_view MSG_RULE_BODY = "Current Canvas rule body differs from pinned source";
constexpr std::uint64_t ROOT_WALK_BODY = 0xC5E680, ROOT_WALK_SIZE = 82;
constexpr std::uint64_t SORTING_BODY = 0x216E00, SORTING_SIZE = 37;
constexpr std::pair<std::uint64_t, std::size_t> RENDER_ORDER_BODIES[] = {{0xC5E6E0, 30}, {0xC51630, 8}, {0xC516D0, 71}};
constexpr std::pair<std::uint64_t, std::size_t> CACHE_BODIES[] = {{0xFB520, 108}, {0x100700, 273}};
constexpr std::uint64_t CACHE_LAST_BODY = 0x2924F0, CACHE_LAST_SIZE = 46;
constexpr std::uint64_t OBJECT_CACHE_GLOBAL = 0x1AE57F0;
constexpr std::uint64_t CANVAS_MANAGER_GLOBAL = 0x1B59A98;
constexpr std::uint64_t TRANSFORM_GETTER = 0xE3D90, TRANSFORM_GETTER_SIZE = 528;
constexpr std::uint64_t POSITION_GETTER_AT = 0x8C3A0, POSITION_GETTER_LENGTH = 329;
constexpr std::size_t MAX_CANVAS_CHAIN = 128;
constexpr std::size_t MAX_TARGET_CHAIN = 128;
constexpr std::int64_t MAX_TARGET_INDEX = 100000;
constexpr std::uint64_t MAX_CANVAS_LIST = 100000;
constexpr double EDGE_TOLERANCE = 0.001;

struct ScalarGetter {
    const char* owner;
    const char* method;
    std::uint64_t offset;
    std::size_t size;
};
constexpr ScalarGetter SCALAR_GETTERS[] = {
    {"CanvasRenderer", "get_cull", 0x2160E0, 324},     {"CanvasRenderer", "get_absoluteDepth", 0x215930, 325},
    {"Canvas", "get_renderMode", 0x211A70, 298},       {"Canvas", "get_renderOrder", 0x212C00, 298},
    {"Canvas", "get_sortingOrder", 0x212FC0, 339},
};

[[noreturn]] void canvas_refuse(const std::string& message) { throw MemoryValueError(message); }

std::int16_t canvas_i16(NativeUnityUI& ui, std::uint64_t address) {
    const std::string b = ui.session().watch(address, 2);
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(little_endian(b, 0, 2)));
}

// The hierarchy pointer and index of a native transform.
std::pair<std::uint64_t, std::int64_t> transform_link(NativeUnityUI& ui, std::uint64_t native_transform) {
    const std::string b = ui.session().watch(native_transform + 56, 12);
    return {little_endian(b, 0, 8), static_cast<std::int32_t>(static_cast<std::uint32_t>(little_endian(b, 8, 4)))};
}

}  // namespace

std::uint32_t instance_id_hash(std::uint32_t a) {
    a = (a + 0x7ED55D16u) + (a << 12);
    a = (a ^ 0xC761C23Cu) ^ (a >> 19);
    a = (a + 0x165667B1u) + (a << 5);
    a = (a + 0xD3A2646Cu) ^ (a << 9);
    a = (a + 0xFD7046C5u) + (a << 3);
    a = (a ^ 0xB55A4F09u) ^ (a >> 16);
    return a;
}

std::vector<std::uint64_t> parent_canvases(NativeUnityUI& ui, std::uint64_t native_canvas) {
    std::vector<std::uint64_t> out;
    std::set<std::uint64_t> seen;
    for (std::uint64_t c = native_canvas; c != 0; c = ui.watch_u64(c + 456)) {
        if (out.size() == MAX_CANVAS_CHAIN || !seen.insert(c).second) {
            throw MapReadPending("Current Canvas parent chain is cyclic or exceeds source traversal bound");
        }
        out.push_back(c);
    }
    return out;
}

std::optional<std::uint64_t> cached_object(NativeUnityUI& ui, std::int32_t id) {
    if (id == 0) return std::nullopt;
    for (const auto& [offset, size] : CACHE_BODIES) ui.pin_body(offset, size, MSG_RULE_BODY);
    std::optional<std::uint64_t> found;
    const std::uint64_t table = ui.watch_u64(ui.unity_base() + OBJECT_CACHE_GLOBAL);
    if (table != 0) {
        const std::uint64_t buckets = ui.watch_u64(table);
        const std::uint64_t mask = static_cast<std::uint32_t>(ui.watch_i32(table + 8));
        const std::uint64_t span = mask + 8;
        if (buckets == 0 || mask % 8 != 0 || span < 8 || span > 8'388'608 || (span & (span - 1)) != 0) {
            canvas_refuse("Current Unity object cache shape changed");
        }
        const std::uint32_t hash = instance_id_hash(static_cast<std::uint32_t>(id));
        std::uint64_t position = hash & mask;
        std::uint64_t step = 8;
        for (std::uint64_t probe = 0; probe < span / 8; ++probe) {
            const std::string bucket = ui.session().watch(buckets + 3 * position, 24);
            const auto stored = static_cast<std::uint32_t>(little_endian(bucket, 0, 4));
            const auto bucket_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(little_endian(bucket, 8, 4)));
            if (stored == (hash & ~3u) && bucket_id == id) {
                const std::uint64_t object = little_endian(bucket, 16, 8);
                if (object != 0) found = object;
                break;
            }
            if (stored == 0xFFFFFFFFu) break;
            position = (position + step) & mask;
            step += 8;
        }
    }
    ui.pin_body(CACHE_LAST_BODY, CACHE_LAST_SIZE, MSG_RULE_BODY);
    if (!found && id > 0) throw MapReadPending("Current Canvas camera reference is not in the existing Unity object cache");
    return found;
}

std::int32_t canvas_render_mode(NativeUnityUI& ui, std::uint64_t native_canvas) {
    ui.pin_body(ROOT_WALK_BODY, ROOT_WALK_SIZE, MSG_RULE_BODY);
    const std::uint64_t root = parent_canvases(ui, native_canvas).back();
    const std::int32_t mode = ui.watch_i32(root + 64);
    if (mode < 0 || mode > 2) canvas_refuse("Current Canvas render mode is outside the original enum");
    if (mode == 1 && !cached_object(ui, ui.watch_i32(root + 68))) return 0;
    return mode;
}

std::int64_t read_scalar(NativeUnityUI& ui, std::uint64_t managed, const std::string& owner, const std::string& method) {
    const auto getter = std::find_if(std::begin(SCALAR_GETTERS), std::end(SCALAR_GETTERS),
                                     [&](const ScalarGetter& g) { return owner == g.owner && method == g.method; });
    if (getter == std::end(SCALAR_GETTERS)) canvas_refuse("Native UI scalar getter is outside selected scope");
    ui.pinned_entry(owner, method, getter->offset, getter->size);
    const std::uint64_t native = ui.native_pointer(managed, {owner});
    if (method == "get_cull") return ui.watch_u8(native + 196);
    if (method == "get_absoluteDepth") return ui.watch_u64(native + 256) == 0 ? -1 : ui.watch_i32(native + 272);
    if (method == "get_renderMode") return canvas_render_mode(ui, native);
    if (method == "get_sortingOrder") {
        ui.pin_body(SORTING_BODY, SORTING_SIZE, MSG_RULE_BODY);
        for (const std::uint64_t c : parent_canvases(ui, native)) {
            if (ui.watch_u8(c + 491) != 0 || ui.watch_u64(c + 456) == 0) return canvas_i16(ui, c + 488);
        }
    }
    if (method == "get_renderOrder") {
        for (const auto& [offset, size] : RENDER_ORDER_BODIES) ui.pin_body(offset, size, MSG_RULE_BODY);
        const std::uint64_t manager = ui.watch_u64(ui.unity_base() + CANVAS_MANAGER_GLOBAL);
        if (manager == 0) throw MapReadPending("Current Canvas manager is unavailable");
        const std::uint64_t array = ui.watch_u64(manager + 8);
        const std::uint64_t count = ui.watch_u64(manager + 24);
        if (count > MAX_CANVAS_LIST || (count > 0 && array == 0)) canvas_refuse("Current Canvas render order list is outside source scope");
        if (count == 0) return 0;
        const std::string list = ui.session().watch(array, static_cast<std::size_t>(count * 8));
        for (std::uint64_t i = 0; i < count; ++i) {
            if (little_endian(list, static_cast<std::size_t>(8 * i), 8) == native) return static_cast<std::int64_t>(i);
        }
        return static_cast<std::int64_t>(count);
    }
    canvas_refuse("Current Canvas scalar rule did not produce a value");
}

std::uint64_t canvas_for_transform(NativeUnityUI& ui, std::uint64_t managed_transform, const std::vector<std::uint64_t>& managed_canvases) {
    ui.pinned_entry("Component", "get_transform", TRANSFORM_GETTER, TRANSFORM_GETTER_SIZE);
    ui.pinned_entry("Transform", "get_position_Injected", POSITION_GETTER_AT, POSITION_GETTER_LENGTH);
    const std::uint64_t native = ui.native_pointer(managed_transform, {"RectTransform"});
    const auto [hierarchy, own] = transform_link(ui, native);
    if (hierarchy == 0) throw MapReadPending("Current target Transform hierarchy is unavailable");
    const std::uint64_t parents = ui.watch_u64(hierarchy + 32);
    if (parents == 0) throw MapReadPending("Current target Transform parent array is unavailable");
    std::map<std::int64_t, std::size_t> distance;
    for (std::int64_t index = own; index >= 0;) {
        if (distance.contains(index) || index > MAX_TARGET_INDEX || distance.size() == MAX_TARGET_CHAIN) {
            canvas_refuse("Current target Transform parent chain is invalid");
        }
        const std::size_t d = distance.size();
        distance[index] = d;
        index = ui.watch_i32(parents + 4 * static_cast<std::uint64_t>(index));
    }
    ui.pin_body(ROOT_WALK_BODY, ROOT_WALK_SIZE, MSG_RULE_BODY);
    std::map<std::size_t, std::set<std::uint64_t>> candidates;
    for (const std::uint64_t managed_canvas : managed_canvases) {
        for (const std::uint64_t c : parent_canvases(ui, ui.native_pointer(managed_canvas, {"Canvas"}))) {
            const std::uint64_t game_object = ui.watch_u64(c + 48);
            const std::uint64_t components = game_object == 0 ? 0 : ui.watch_u64(game_object + 48);
            const std::uint64_t transform = components == 0 ? 0 : ui.watch_u64(components + 8);
            if (transform == 0) throw MapReadPending("Current Canvas Transform component is unavailable");
            const auto [canvas_hierarchy, index] = transform_link(ui, transform);
            if (canvas_hierarchy != hierarchy) continue;
            if (const auto it = distance.find(index); it != distance.end()) candidates[it->second].insert(c);
        }
    }
    if (candidates.empty()) throw MapReadPending("Current target has no source-linked ancestor Canvas");
    const auto& nearest = candidates.begin()->second;
    if (nearest.size() != 1) throw MapReadPending("Current target ancestor Canvas is ambiguous");
    return *nearest.begin();
}

json overlay_rect(NativeUnityUI& ui, std::uint64_t managed_rect, std::uint64_t canvas, const std::array<std::int64_t, 2>& viewport,
                  bool allow_clipped, bool native_canvas) {
    std::int64_t mode = 0;
    if (native_canvas) {
        const auto& g = SCALAR_GETTERS[2];
        ui.pinned_entry(g.owner, g.method, g.offset, g.size);
        mode = canvas_render_mode(ui, canvas);
    } else {
        mode = read_scalar(ui, canvas, "Canvas", "get_renderMode");
    }
    if (mode != 0) throw MapReadPending("Current canvas needs a camera projection; overlay-only supplier cannot project it");
    json world = ui.rect_world(managed_rect);
    const auto [width, height] = viewport;
    if (width <= 0 || height <= 0) canvas_refuse("Current physical client viewport required");
    std::vector<std::pair<double, double>> points;
    for (const json& c : world["corners_world"]) points.emplace_back(c[0].get<double>(), static_cast<double>(height) - c[1].get<double>());
    double left = points[0].first, right = left, top = points[0].second, bottom = top;
    for (const auto& [x, y] : points) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
    }
    for (const auto& [x, y] : points) {
        const bool on_vertical = std::fabs(x - left) <= EDGE_TOLERANCE || std::fabs(x - right) <= EDGE_TOLERANCE;
        const bool on_horizontal = std::fabs(y - top) <= EDGE_TOLERANCE || std::fabs(y - bottom) <= EDGE_TOLERANCE;
        if (!on_vertical || !on_horizontal) canvas_refuse("Current rotated native target needs polygon hit testing");
    }
    if (!allow_clipped && !(0 <= left && left < right && right <= static_cast<double>(width) && 0 <= top && top < bottom &&
                            bottom <= static_cast<double>(height))) {
        canvas_refuse("Current native overlay target is clipped by client viewport");
    }
    world["rect_client"] = {left, top, right - left, bottom - top};
    world["coordinate_space"] = "physical-client-pixels";
    world["canvas"] = canvas;
    world["canvas_mode"] = mode;
    world["transform_verified"] = true;
    return world;
}

}  // namespace mini_torvek
