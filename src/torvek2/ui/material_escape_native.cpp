#include "torvek2/ui/material_escape_native.hpp"

#include <bit>
#include <cmath>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/ui/bundled_digests.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::material_escape_native {

using nlohmann::json;

const double SCALE_THRESHOLD = static_cast<double>(std::bit_cast<float>(std::uint32_t{0x2EDBE6FF}));
const double GAMMA = 128.0 * 0x1p-24 / (1.0 - 128.0 * 0x1p-24);
const double ETA = 0x1p-149;

namespace {

Ball exact(double v) { return {v, 0}; }

// plus applied from left to right starting at (0, 0).
template <std::size_t N>
Ball sum(const std::array<Ball, N>& terms) {
    Ball out;
    for (const Ball& t : terms) out = plus(out, t);
    return out;
}

// 1 − 2(a² + b²).
Ball diagonal(const Ball& a, const Ball& b) {
    return plus(exact(1), negate(times(exact(2), plus(times(a, a), times(b, b)))));
}

// 2(ab ± cd).
Ball off_diagonal(const Ball& a, const Ball& b, double sign, const Ball& c, const Ball& d) {
    return times(exact(2), plus(times(a, b), times(exact(sign), times(c, d))));
}

bool negative(double v) { return std::signbit(v); }

}  // namespace

Ball plus(const Ball& a, const Ball& b) {
    const double r = a.r + b.r;
    return {a.v + b.v, r + GAMMA * (std::fabs(a.v) + std::fabs(b.v) + r) + ETA};
}

Ball negate(const Ball& a) { return {-a.v, a.r}; }

Ball times(const Ball& a, const Ball& b) {
    const double r = std::fabs(a.v) * b.r + std::fabs(b.v) * a.r + a.r * b.r;
    const double v = a.v * b.v;
    return {v, r + GAMMA * (std::fabs(v) + r) + ETA};
}

BallMatrix rotation_matrix(const BallQuaternion& q) {
    const auto& [x, y, z, w] = q;
    BallMatrix m;
    m[0] = {diagonal(y, z), off_diagonal(x, y, -1, z, w), off_diagonal(x, z, 1, y, w)};
    m[1] = {off_diagonal(x, y, 1, z, w), diagonal(x, z), off_diagonal(y, z, -1, x, w)};
    m[2] = {off_diagonal(x, z, -1, y, w), off_diagonal(y, z, 1, x, w), diagonal(x, y)};
    return m;
}

BallMatrix product(const BallMatrix& a, const BallMatrix& b) {
    BallMatrix out;
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            out[i][j] = sum(std::array<Ball, 3>{times(a[i][0], b[0][j]), times(a[i][1], b[1][j]), times(a[i][2], b[2][j])});
        }
    }
    return out;
}

BallQuaternion quaternion_product(const BallQuaternion& a, const BallQuaternion& b) {
    const auto& [ax, ay, az, aw] = a;
    const auto& [bx, by, bz, bw] = b;
    return {sum(std::array<Ball, 4>{times(aw, bx), times(ax, bw), times(ay, bz), negate(times(az, by))}),
            sum(std::array<Ball, 4>{times(aw, by), negate(times(ax, bz)), times(ay, bw), times(az, bx)}),
            sum(std::array<Ball, 4>{times(aw, bz), times(ax, by), negate(times(ay, bx)), times(az, bw)}),
            sum(std::array<Ball, 4>{times(aw, bw), negate(times(ax, bx)), negate(times(ay, by)), negate(times(az, bz))})};
}

BallQuaternion sign_corrected(const BallQuaternion& q, const std::array<double, 3>& scale) {
    const bool sx = negative(scale[0]), sy = negative(scale[1]), sz = negative(scale[2]);
    return {sy != sz ? negate(q[0]) : q[0], sx != sz ? negate(q[1]) : q[1], sx != sy ? negate(q[2]) : q[2], q[3]};
}

json lossy_scale_from_chain(const std::vector<TransformLevel>& chain) {
    if (chain.empty() || chain.size() > CHAIN_LIMIT) throw MemoryRefusal(MSG_CHAIN_BOUND);
    BallMatrix m;
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) m[i][j] = exact(i == j ? 1 : 0);
    }
    BallQuaternion q{exact(0), exact(0), exact(0), exact(1)};
    for (std::size_t level = 0; level < chain.size(); ++level) {
        const TransformLevel& t = chain[level];
        for (const double v : t.rotation) {
            if (!std::isfinite(v)) throw MemoryRefusal(MSG_INVALID_TRS);
        }
        for (const double v : t.scale) {
            if (!std::isfinite(v)) throw MemoryRefusal(MSG_INVALID_TRS);
        }
        const auto& [x, y, z, w] = t.rotation;
        if (std::fabs(x * x + y * y + z * z + w * w - 1) > UNIT_ROTATION_TOLERANCE) {
            throw mini_torvek::MapReadPending(MSG_NOT_UNIT_ROTATION);
        }
        const BallQuaternion rotation{exact(x), exact(y), exact(z), exact(w)};
        BallMatrix local = rotation_matrix(rotation);
        for (auto& row : local) {
            for (std::size_t j = 0; j < 3; ++j) row[j] = times(row[j], exact(t.scale[j]));
        }
        m = product(local, m);
        q = level == 0 ? rotation : quaternion_product(rotation, sign_corrected(q, t.scale));
    }
    const BallMatrix r = product(rotation_matrix({negate(q[0]), negate(q[1]), negate(q[2]), q[3]}), m);

    json values = json::array(), radii = json::array();
    double lower = 0, upper = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        const Ball& d = r[i][i];
        if (!std::isfinite(d.v) || !std::isfinite(d.r)) throw mini_torvek::MapReadPending(MSG_NOT_FINITE);
        values.push_back(d.v);
        radii.push_back(d.r);
        const double low = std::max(0.0, std::fabs(d.v) - d.r);
        lower += low * low;
        upper += (std::fabs(d.v) + d.r) * (std::fabs(d.v) + d.r);
    }
    lower = std::max(0.0, lower * (1 - GAMMA));
    upper = upper * (1 + GAMMA) + ETA;
    if (!std::isfinite(upper)) throw mini_torvek::MapReadPending(MSG_NOT_FINITE);
    const json qualifies = lower >= SCALE_THRESHOLD ? json(true) : upper < SCALE_THRESHOLD ? json(false) : json();
    return {{"lossy_scale", values},
            {"lossy_scale_error_bounds", radii},
            {"scale_squared_bounds", {lower, upper}},
            {"scale_threshold", SCALE_THRESHOLD},
            {"lossy_scale_threshold_verified", !qualifies.is_null()},
            {"scale_qualifies", qualifies},
            {"scale_basis", SCALE_BASIS},
            {"native_float32_bit_exact", false}};
}

// ---- the native reads ----

namespace {

[[noreturn]] void escape_refuse(std::string_view text) { throw MemoryRefusal(std::string(text)); }
[[noreturn]] void escape_pending(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }

std::uint64_t escape_le(std::string_view bytes, std::size_t at, int width) { return mini_torvek::little_endian(bytes, at, width); }

// An unsigned member of a pins row; MemoryValueError `message` otherwise.
std::uint64_t pin_number(const json& row, const char* key, std::string_view message) {
    const json& v = value_of(row, key);
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) escape_refuse(message);
    return v.get<std::uint64_t>();
}

// The code bytes of a pins row's `raw_hex`; MemoryValueError `message` otherwise.
std::string pin_bytes(const json& row, std::string_view message) {
    try {
        std::string out = base::from_hex(value_text(value_of(row, "raw_hex")));
        if (!out.empty()) return out;
    } catch (const std::invalid_argument&) {
    }
    escape_refuse(message);
}

float le_float(std::string_view bytes, std::size_t at) {
    return std::bit_cast<float>(static_cast<std::uint32_t>(escape_le(bytes, at, 4)));
}

}  // namespace

const json& source_pins(const std::filesystem::path& data_root) {
    return quest_ui_actions::root_pins(data_root, SOURCE_REF, BUNDLED_ESCAPE_NATIVE_PINS_SHA256, MSG_PINS_CHANGED);
}

MaterialEscapeNative::MaterialEscapeNative(quest_ui_actions::QuestUIActionSession& session, mini_torvek::NativeUnityUI* native)
    : session_(session), native_(native ? *native : session.native_ui()), pins_(source_pins(session.sources().data_root)) {
    for (const auto& [key, value] : quest_ui_actions::source_pins(session.sources().data_root).at("source_version").items()) {
        if (value_of(session.plan(), key) != value) escape_refuse(MSG_SOURCE_VERSION);
    }
}

const json& MaterialEscapeNative::pinned_body(std::string_view name) {
    const json* found = nullptr;
    int count = 0;
    for (const json& row : value_of(pins_, "native_bodies")) {
        if (value_of(row, "name") == name) {
            found = &row;
            ++count;
        }
    }
    if (count != 1) escape_refuse(MSG_BODY_MISSING);
    const std::string changed = std::string(MSG_BODY_CHANGED) + std::string(name);
    const std::string code = pin_bytes(*found, changed);
    const std::uint64_t rva = pin_number(*found, "rva", changed);
    std::string file;
    try {
        file = native_.file_bytes(rva, code.size());
    } catch (const mini_torvek::MemoryValueError&) {
        escape_refuse(changed);
    }
    if (file != code) escape_refuse(changed);
    // The running code, compared once per session's native reader.
    native_.pin_body(rva, code.size(), changed);
    return *found;
}

void MaterialEscapeNative::resolved_wrapper(std::string_view owner, std::string_view method, std::string_view body) {
    const json* found = nullptr;
    int count = 0;
    for (const json& row : value_of(pins_, "wrappers")) {
        if (value_of(row, "owner") == owner && value_of(row, "method") == method) {
            found = &row;
            ++count;
        }
    }
    if (count != 1 || !value_of(*found, "cache_rva").is_number()) escape_refuse(MSG_GETTER_UNAVAILABLE);
    mini_torvek::Reader& reader = native_.session().reader();
    const std::uint64_t assembly = native_.session().base();
    const std::string wrapper = pin_bytes(*found, MSG_WRAPPER_CHANGED);
    if (reader.read(assembly + pin_number(*found, "wrapper_rva", MSG_WRAPPER_CHANGED), wrapper.size()) != wrapper) {
        escape_refuse(MSG_WRAPPER_CHANGED);
    }
    const std::string name = value_text(value_of(*found, "icall_name")) + std::string(1, '\0');
    if (reader.read(assembly + pin_number(*found, "name_rva", MSG_RESOLVER_STRING), name.size()) != name) escape_refuse(MSG_RESOLVER_STRING);
    const std::uint64_t cache = native_.watch_u64(assembly + pin_number(*found, "cache_rva", MSG_GETTER_UNAVAILABLE));
    if (cache == 0) escape_pending(MSG_CACHE_UNRESOLVED);
    const json& entry = pinned_body(body);
    if (cache != native_.unity_base() + pin_number(entry, "rva", MSG_GETTER_DIFFERS)) escape_pending(MSG_GETTER_DIFFERS);
}

std::int32_t MaterialEscapeNative::instance_id(std::uint64_t native_object) {
    resolved_wrapper("Object", "GetOffsetOfInstanceIDInCPlusPlusObject", "instance_offset_bridge");
    pinned_body("instance_offset_leaf");
    const std::int32_t id = native_.watch_i32(native_object + 8);
    if (id == 0) escape_pending(MSG_INSTANCE_ID);
    return id;
}

std::string MaterialEscapeNative::tag(std::uint64_t native_game_object) {
    resolved_wrapper("GameObject", "get_tag", "tag_bridge");
    for (const std::string_view body : {"tag_manager", "manager_registry", "tag_lookup"}) pinned_body(body);
    mini_torvek::NativeUiSession& s = native_.session();
    const auto id = static_cast<std::uint32_t>(escape_le(s.watch(native_game_object + 84, 2), 0, 2));
    const std::uint64_t manager = native_.watch_u64(native_.unity_base() + TAG_REGISTRY_SLOT);
    if (manager == 0) escape_pending(MSG_REGISTRY_SLOT);
    const std::uint64_t tree = native_.watch_u64(manager + 56);
    if (tree == 0) escape_pending(MSG_TREE_CONTAINER);
    const std::uint64_t head = native_.watch_u64(tree);
    if (head == 0) escape_pending(MSG_TREE_HEAD);
    if (native_.watch_u8(head + 25) != 1) escape_refuse(MSG_TREE_SENTINEL);

    // Lower bound of the id: the first node whose key is not below it.
    std::uint64_t candidate = head;
    std::set<std::uint64_t> seen;
    for (std::uint64_t node = native_.watch_u64(head + 8);;) {
        if (node == 0 || !seen.insert(node).second || seen.size() > TAG_NODE_LIMIT) escape_refuse(MSG_TREE_TRAVERSAL);
        const std::uint8_t nil = native_.watch_u8(node + 25);
        if (nil == 1) break;
        if (nil != 0) escape_refuse(MSG_NODE_SENTINEL);
        if (static_cast<std::uint32_t>(escape_le(s.watch(node + 32, 4), 0, 4)) >= id) {
            candidate = node;
            node = native_.watch_u64(node);
        } else {
            node = native_.watch_u64(node + 16);
        }
    }
    if (candidate == head || static_cast<std::uint32_t>(escape_le(s.watch(candidate + 32, 4), 0, 4)) != id) {
        escape_pending(MSG_TAG_MISSING);
    }

    const std::string record = s.watch(candidate + 40, 40);
    const auto kind = static_cast<std::uint8_t>(record[32]);
    std::string text;
    if (kind == 1) {
        const int length = 24 - static_cast<int>(static_cast<std::int8_t>(record[24]));
        if (length < 0 || length > 24) escape_refuse(MSG_INLINE_LENGTH);
        text = record.substr(0, static_cast<std::size_t>(length));
    } else if (kind == 0 || kind == 2) {
        const std::uint64_t pointer = escape_le(record, 0, 8);
        const std::uint64_t length = escape_le(record, 16, 8);
        if (length > TAG_TEXT_LIMIT || (length != 0 && pointer == 0)) escape_refuse(MSG_TAG_BOUND);
        if (length != 0) text = s.watch(pointer, static_cast<std::size_t>(length));
    } else {
        escape_pending(MSG_TAG_KIND);
    }
    if (!base::valid_utf8(text)) escape_refuse(MSG_TAG_TEXT);
    return text;
}

json MaterialEscapeNative::lossy_scale(std::uint64_t native_transform) {
    resolved_wrapper("Transform", "get_lossyScale_Injected", "lossy_scale_bridge");
    for (const std::string_view body : {"lossy_scale", "world_rotation", "world_matrix", "inverse_rotation_times_world_matrix"}) {
        pinned_body(body);
    }
    for (const json& row : value_of(pins_, "constants")) {
        const std::string bytes = pin_bytes(row, MSG_CONSTANTS_CHANGED);
        const std::uint64_t rva = pin_number(row, "rva", MSG_CONSTANTS_CHANGED);
        std::string file;
        try {
            file = native_.file_bytes(rva, bytes.size(), false);
        } catch (const mini_torvek::MemoryValueError&) {
            escape_refuse(MSG_CONSTANTS_CHANGED);
        }
        if (file != bytes || native_.session().reader().read(native_.unity_base() + rva, bytes.size()) != bytes) {
            escape_refuse(MSG_CONSTANTS_CHANGED);
        }
    }
    mini_torvek::NativeUiSession& s = native_.session();
    const std::uint64_t hierarchy = native_.watch_u64(native_transform + 56);
    const std::int32_t index = native_.watch_i32(native_transform + 64);
    if (hierarchy == 0) escape_pending(MSG_HIERARCHY);
    if (native_.watch_u64(hierarchy) != 0) escape_pending(MSG_HIERARCHY_PENDING);
    const std::uint64_t trs = native_.watch_u64(hierarchy + 24);
    const std::uint64_t parents = native_.watch_u64(hierarchy + 32);
    if (trs == 0 || parents == 0 || index < 0) escape_pending(MSG_ARRAYS);

    std::vector<TransformLevel> chain;
    std::set<std::int32_t> seen;
    for (std::int32_t i = index; i >= 0;) {
        if (i > TRANSFORM_INDEX_LIMIT || !seen.insert(i).second || chain.size() == CHAIN_LIMIT) escape_refuse(MSG_ANCESTRY);
        const std::string entry = s.watch(trs + 48 * static_cast<std::uint64_t>(i), 48);
        TransformLevel level;
        for (std::size_t k = 0; k < 4; ++k) level.rotation[k] = le_float(entry, 16 + 4 * k);
        for (std::size_t k = 0; k < 3; ++k) level.scale[k] = le_float(entry, 32 + 4 * k);
        chain.push_back(level);
        i = native_.watch_i32(parents + 4 * static_cast<std::uint64_t>(i));
    }
    json out = lossy_scale_from_chain(chain);
    out["hierarchy"] = hierarchy;
    out["ancestor_count"] = chain.size() - 1;
    out["native_transform"] = native_transform;
    if (!out["lossy_scale_threshold_verified"].get<bool>()) escape_pending(MSG_SCALE_UNCERTAIN);
    return out;
}

json read_back_graphic_native(quest_ui_actions::QuestUIActionSession& session, std::uint64_t graphic, const json& frame,
                              const std::string& back_tag, mini_torvek::NativeUnityUI* native) {
    if (back_tag.empty()) escape_pending(MSG_BACK_TAG);
    MaterialEscapeNative facts(session, native);
    mini_torvek::NativeUnityUI& ui = facts.native();
    const mini_torvek::FieldOffsets& g = session.base_fields(graphic, "Graphic", "UnityEngine.UI");
    const auto member = [&](const char* name) {
        const auto it = g.find(name);
        if (it == g.end()) escape_refuse(MSG_RENDER_CACHES);
        return ui.watch_u64(graphic + static_cast<std::uint64_t>(it->second));
    };
    const std::uint64_t rect = member("m_RectTransform");
    const std::uint64_t canvas = member("m_Canvas");
    const std::uint64_t renderer = member("m_CanvasRenderer");
    if (rect == 0 || canvas == 0 || renderer == 0) escape_pending(MSG_RENDER_CACHES);
    const std::uint64_t game_object = ui.component_game_object(graphic);
    if (ui.component_game_object(rect) != game_object) escape_refuse(MSG_OWNER_DIFFERS);
    const std::uint64_t native_rect = ui.native_pointer(rect, {"RectTransform"});

    const bool active = ui.native_active_cached(game_object);
    const std::string tag = facts.tag(game_object);
    const std::int32_t instance = facts.instance_id(game_object);
    json record = facts.lossy_scale(native_rect);
    const std::int64_t sorting = ui.scalar(canvas, "Canvas", "get_sortingOrder");
    const std::int64_t depth = ui.scalar(renderer, "CanvasRenderer", "get_absoluteDepth");
    session.assert_stable();

    json hashes = json::array();
    for (const json& row : value_of(source_pins(session.sources().data_root), "source_files")) hashes.push_back(value_of(row, "sha256"));
    record["game_object"] = game_object;
    record["game_object_native"] = game_object;
    record["game_object_managed"] = nullptr;
    record["graphic_managed"] = graphic;
    record["rect_transform_managed"] = rect;
    record["instance_id"] = instance;
    record["tag"] = tag;
    record["back_tag"] = back_tag;
    record["back_tag_verified"] = tag == back_tag;
    record["tag_matches"] = tag == back_tag;
    record["tag_comparison_verified"] = true;
    record["active_in_hierarchy"] = active;
    record["sorting_order"] = sorting;
    record["depth"] = depth;
    record["confirmed"] = true;
    record["source"] = SOURCE_REF;
    record["source_version"] = quest_ui_actions::source_pins(session.sources().data_root).at("source_version");
    record["source_hashes"] = hashes;
    record["observed_at"] = base::iso_utc(session.sources().time().utc_now());
    record["live_verified"] = false;
    for (const char* key : {"frame_id", "window_signature", "session_id", "character_id", "process_started_at", "input_epoch"}) {
        if (frame.is_object() && frame.contains(key)) record[key] = frame[key];
    }
    return record;
}

}  // namespace torvek2::material_escape_native
