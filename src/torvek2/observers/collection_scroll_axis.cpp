#include "torvek2/observers/collection_scroll_axis.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/kept_values.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"
#include "torvek2/observers/observer_digests.hpp"
#include "torvek2/ui/root_documents.hpp"
#include "torvek2/ui/memory_refusal.hpp"

namespace torvek2::collection_scroll_axis {

const std::string_view SOURCE_HASH = BUNDLED_COLLECTION_AXIS_SHA256;

namespace {

using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;
using Vec3 = std::array<double, 3>;

base::KeptValues<std::filesystem::path, json> loaded;  // by data root

[[noreturn]] void pending(std::string_view reason) { throw MapReadPending(reason); }
[[noreturn]] void refuse(std::string_view reason) { throw MemoryRefusal(std::string(reason)); }

bool finite(const Vec3& v) { return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]); }

// Corner 1 less corner 0 and corner 3 less corner 0: the content's own x and
// y axes in world space. MapReadPending MSG_BASIS unless the corners are
// four points of three finite numbers.
std::pair<Vec3, Vec3> content_axes(const json& corners) {
    if (!corners.is_array() || corners.size() != 4) pending(MSG_BASIS);
    std::array<Vec3, 4> c{};
    for (std::size_t i = 0; i < 4; ++i) {
        const json& point = corners[i];
        if (!point.is_array() || point.size() != 3) pending(MSG_BASIS);
        for (std::size_t k = 0; k < 3; ++k) {
            if (!point[k].is_number()) pending(MSG_BASIS);
            c[i][k] = point[k].get<double>();
        }
        if (!finite(c[i])) pending(MSG_BASIS);
    }
    const Vec3 x{c[1][0] - c[0][0], c[1][1] - c[0][1], c[1][2] - c[0][2]};
    const Vec3 y{c[3][0] - c[0][0], c[3][1] - c[0][1], c[3][2] - c[0][2]};
    if (!finite(x) || !finite(y)) pending(MSG_ROTATED);
    if (std::fabs(x[0]) < AXIS_MIN || std::fabs(y[1]) < AXIS_MIN) pending(MSG_ROTATED);
    if (std::fabs(x[1]) > AXIS_SKEW || std::fabs(x[2]) > AXIS_SKEW || std::fabs(y[0]) > AXIS_SKEW || std::fabs(y[2]) > AXIS_SKEW) {
        pending(MSG_ROTATED);
    }
    return {x, y};
}

int sign_of(const json& row, const char* key) {
    const json& v = row.at(key);
    if (!v.is_number_integer() || (v.get<std::int64_t>() != 1 && v.get<std::int64_t>() != -1)) pending(MSG_ROUTE);
    return static_cast<int>(v.get<std::int64_t>());
}

float f32_at(const std::string& bytes, std::size_t offset) {
    float value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

}  // namespace

const json& axis_source(const std::filesystem::path& root) {
    return *loaded.get(root, [&root] {
        const RootDocument doc = root_document(root, SOURCE_REF, [](const std::string& digest) {
            if (digest != SOURCE_HASH) refuse(MSG_SOURCE_CHANGED);
        });
        const json& source = *doc.document;
        const json& second = source.contains("source_ref") ? source["source_ref"] : json();
        const json& pinned = source.contains("source_sha256") ? source["source_sha256"] : json();
        if (!second.is_string() || !pinned.is_string()) refuse(MSG_RECEIVER_SOURCE_CHANGED);
        std::string bytes;
        try {
            bytes = base::read_file(root / second.get<std::string>());
        } catch (const std::exception&) {
            refuse(MSG_RECEIVER_SOURCE_CHANGED);
        }
        if (base::sha256_hex(bytes) != pinned.get<std::string>()) refuse(MSG_RECEIVER_SOURCE_CHANGED);
        return doc.document;
    });
}

json source_axis(const std::filesystem::path& data_root, const json& constraint, const json& direction) {
    const json& contract = axis_source(data_root).at("contract");
    const json* found = nullptr;
    int matches = 0;
    for (const auto& [name, row] : contract.items()) {
        if (row.value("constraint", json()) == constraint && row.value("direction", json()) == direction) {
            found = &row;
            ++matches;
        }
    }
    if (matches != 1) pending(MSG_ROUTE);
    return *found;
}

json projected_axis(const std::filesystem::path& data_root, const json& corners, const json& binding) {
    const json route = source_axis(data_root, binding.at("scroll_constraint"), binding.at("scroll_direction"));
    const auto [x, y] = content_axes(corners);
    const std::int64_t axis_index = route.at("axis_index").get<std::int64_t>();
    if (axis_index != 0 && axis_index != 1) pending(MSG_ROUTE);
    const int layout_sign = (axis_index == 0 ? x[0] > 0 : -y[1] > 0) ? 1 : -1;
    const int wheel_sign =
        sign_of(binding, "wheel_parent_screen_sign") * sign_of(route, "native_wheel_sign") * sign_of(binding, "adapter_position_sign");
    return {{"axis_index", axis_index},
            {"screen_axis", axis_index == 0 ? "x" : "y"},
            {"layout_to_screen_sign", layout_sign},
            {"wheel_to_screen_sign", wheel_sign},
            {"scroll_constraint", route.at("constraint")},
            {"scroll_direction", route.at("direction")},
            {"compound_pointer", binding.at("compound")},
            {"handler_pointer", binding.at("handler")},
            {"control_pointer", binding.at("control")},
            {"adapter_type", binding.at("adapter_type")},
            {"adapter_position_sign", binding.at("adapter_position_sign")},
            {"source_ref", SOURCE_REF},
            {"source_revision", SOURCE_HASH}};
}

int layout_screen_sign(const json& corners) {
    const auto [x, y] = content_axes(corners);
    (void)x;
    return y[1] > 0 ? -1 : 1;
}

int parent_screen_sign(mini_torvek::NativeUiSession& session, mini_torvek::NativeUnityUI& ui, std::uint64_t managed_content,
                       int axis_index) {
    const json geometry = ui.rect_world(managed_content);
    const json& native_json = geometry.contains("native_pointer") ? geometry["native_pointer"] : json();
    const json& hierarchy_json = geometry.contains("hierarchy") ? geometry["hierarchy"] : json();
    if (!native_json.is_number_unsigned() || !hierarchy_json.is_number_unsigned() || native_json.get<std::uint64_t>() == 0 ||
        hierarchy_json.get<std::uint64_t>() == 0) {
        pending(MSG_PARENT_BASIS);
    }
    const std::uint64_t native = native_json.get<std::uint64_t>();
    const std::uint64_t hierarchy = ui.watch_u64(native + 56);
    const std::int64_t index = ui.watch_i32(native + 64);
    if (hierarchy != hierarchy_json.get<std::uint64_t>()) refuse(MSG_HIERARCHY_OWNER);
    const std::uint64_t locals = ui.watch_u64(hierarchy + 24);
    const std::uint64_t parents = ui.watch_u64(hierarchy + 32);
    if (locals == 0 || parents == 0 || index < 0 || index > TRANSFORM_INDEX_LIMIT) pending(MSG_PARENT_ARRAYS);

    std::int64_t parent = ui.watch_i32(parents + 4 * static_cast<std::uint64_t>(index));
    if (parent < 0) pending(MSG_NO_PARENT);
    std::vector<Vec3> v{axis_index == 0 ? Vec3{1, 0, 0} : Vec3{0, 1, 0}};
    std::set<std::int64_t> seen;
    while (parent >= 0) {
        if (parent > TRANSFORM_INDEX_LIMIT || static_cast<int>(seen.size()) == PARENT_LIMIT || !seen.insert(parent).second) {
            refuse(MSG_PARENT_HIERARCHY);
        }
        const auto at = static_cast<std::uint64_t>(parent);
        const std::string e = session.watch(locals + 48 * at, 48);
        std::array<double, 12> f{};
        for (std::size_t i = 0; i < f.size(); ++i) {
            f[i] = f32_at(e, 4 * i);
            if (!std::isfinite(f[i])) pending(MSG_PARENT_TRS);
        }
        const std::array<double, 4> rotation{f[4], f[5], f[6], f[7]};
        const Vec3 scale{f[8], f[9], f[10]};
        const double norm = rotation[0] * rotation[0] + rotation[1] * rotation[1] + rotation[2] * rotation[2] + rotation[3] * rotation[3];
        if (std::fabs(norm - 1.0) > 0.0001 || !(scale[0] > 0 && scale[1] > 0 && scale[2] > 0)) refuse(MSG_TRS_UNSUPPORTED);
        mini_torvek::apply_trs(v, {0, 0, 0}, rotation, scale);
        parent = ui.watch_i32(parents + 4 * at);
    }
    const Vec3& a = v[0];
    const double along = axis_index == 0 ? a[0] : a[1];
    const double across = axis_index == 0 ? a[1] : a[0];
    if (!finite(a) || std::fabs(along) < AXIS_MIN || std::fabs(across) > AXIS_SKEW || std::fabs(a[2]) > AXIS_SKEW) pending(MSG_PARENT_ROTATED);
    return (axis_index == 0 ? a[0] > 0 : -a[1] > 0) ? 1 : -1;
}

std::optional<std::int64_t> scroll_direction(const json& axis, double target, const std::vector<double>& visible) {
    const json& sign_json = axis.contains("wheel_to_screen_sign") ? axis["wheel_to_screen_sign"] : json();
    const bool sign_ok = sign_json.is_number_integer() && (sign_json.get<std::int64_t>() == 1 || sign_json.get<std::int64_t>() == -1);
    if (!sign_ok || visible.empty() || !std::isfinite(target)) refuse(MSG_DIRECTION);
    double low = visible.front(), high = visible.front();
    for (const double v : visible) {
        if (!std::isfinite(v)) refuse(MSG_DIRECTION);
        low = std::min(low, v);
        high = std::max(high, v);
    }
    const std::int64_t sign = sign_json.get<std::int64_t>();
    if (target < low - CENTRE_TOLERANCE) return NOTCH * sign;
    if (target > high + CENTRE_TOLERANCE) return -NOTCH * sign;
    return std::nullopt;
}

std::array<double, 2> layout_center(const std::array<double, 2>& position, const std::array<double, 2>& size, const json& pivot) {
    std::array<std::int64_t, 2> p{};
    if (!pivot.is_array() || pivot.size() != 2) refuse(MSG_PIVOT);
    for (std::size_t i = 0; i < 2; ++i) {
        if (!pivot[i].is_number_integer() || pivot[i].get<std::int64_t>() < 0 || pivot[i].get<std::int64_t>() > 2) refuse(MSG_PIVOT);
        p[i] = pivot[i].get<std::int64_t>();
    }
    for (std::size_t i = 0; i < 2; ++i) {
        if (!std::isfinite(position[i]) || !std::isfinite(size[i]) || !(size[i] > 0)) pending(MSG_EXTENT);
    }
    const double fx = static_cast<double>(p[0]) * 0.5 - 0.5;
    const double fy = 0.5 - static_cast<double>(p[1]) * 0.5;
    return {position[0] - fx * size[0], position[1] - fy * size[1]};
}

int orientation(const std::vector<double>& centres) {
    bool rising = true, falling = true;
    for (std::size_t i = 1; i < centres.size(); ++i) {
        if (centres[i] < centres[i - 1]) rising = false;
        if (centres[i] > centres[i - 1]) falling = false;
    }
    return rising ? 1 : falling ? -1 : 0;
}

}  // namespace torvek2::collection_scroll_axis
