#include "torvek2/planners/material_dimmer.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/map_memory.hpp"

namespace torvek2::material_dimmer {

using nlohmann::json;

namespace {

using Box = std::array<double, 4>;  // left, top, width, height

[[noreturn]] void dimmer_refuse(std::string_view text) { throw mini_torvek::MemoryValueError(std::string(text)); }

Box four(const json& value) {
    if (!value.is_array() || value.size() != 4) dimmer_refuse(MSG_RECTANGLES_REQUIRED);
    Box out{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!value[i].is_number()) dimmer_refuse(MSG_RECTANGLES_REQUIRED);
        out[i] = value[i].get<double>();
        if (!std::isfinite(out[i])) dimmer_refuse(MSG_NONFINITE);
    }
    return out;
}

// The overlap of two boxes, or nothing unless it has area.
std::optional<Box> overlap(const Box& a, const Box& b) {
    const double left = std::max(a[0], b[0]), top = std::max(a[1], b[1]);
    const double right = std::min(a[0] + a[2], b[0] + b[2]), bottom = std::min(a[1] + a[3], b[1] + b[3]);
    if (right <= left || bottom <= top) return std::nullopt;
    return Box{left, top, right - left, bottom - top};
}

}  // namespace

std::array<double, 4> exposed_rectangle(const json& dimmer_value, const json& popup_value, const json& safe_value) {
    const Box dimmer = four(dimmer_value), popup = four(popup_value), safe_edges = four(safe_value);
    if (!(dimmer[2] > 0 && dimmer[3] > 0 && popup[2] > 0 && popup[3] > 0)) dimmer_refuse(MSG_EMPTY);
    const Box safe{safe_edges[0], safe_edges[1], safe_edges[2] - safe_edges[0], safe_edges[3] - safe_edges[1]};
    const std::optional<Box> visible = overlap(dimmer, safe);
    if (!visible) throw mini_torvek::MapReadPending(std::string(MSG_NO_VISIBLE_AREA));
    const Box& v = *visible;
    std::vector<Box> bands;
    if (const std::optional<Box> covered = overlap(popup, v)) {
        const Box& p = *covered;
        bands = {{v[0], v[1], v[2], p[1] - v[1]},
                 {v[0], p[1] + p[3], v[2], v[1] + v[3] - (p[1] + p[3])},
                 {v[0], p[1], p[0] - v[0], p[3]},
                 {p[0] + p[2], p[1], v[0] + v[2] - (p[0] + p[2]), p[3]}};
    } else {
        bands = {v};
    }
    std::optional<Box> best;
    for (const Box& band : bands) {
        if (band[2] < BAND_MIN || band[3] < BAND_MIN) continue;
        const Box shrunk{band[0] + 1, band[1] + 1, band[2] - 2, band[3] - 2};
        if (!best || shrunk[2] * shrunk[3] > (*best)[2] * (*best)[3]) best = shrunk;
    }
    if (!best) throw mini_torvek::MapReadPending(std::string(MSG_COVERED));
    return *best;
}

}  // namespace torvek2::material_dimmer
