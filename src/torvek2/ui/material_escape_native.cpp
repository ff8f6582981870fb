#include "torvek2/ui/material_escape_native.hpp"

#include <bit>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/map_memory.hpp"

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
    if (chain.empty() || chain.size() > CHAIN_LIMIT) throw mini_torvek::MemoryValueError(MSG_CHAIN_BOUND);
    BallMatrix m;
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) m[i][j] = exact(i == j ? 1 : 0);
    }
    BallQuaternion q{exact(0), exact(0), exact(0), exact(1)};
    for (std::size_t level = 0; level < chain.size(); ++level) {
        const TransformLevel& t = chain[level];
        for (const double v : t.rotation) {
            if (!std::isfinite(v)) throw mini_torvek::MemoryValueError(MSG_INVALID_TRS);
        }
        for (const double v : t.scale) {
            if (!std::isfinite(v)) throw mini_torvek::MemoryValueError(MSG_INVALID_TRS);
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

}  // namespace torvek2::material_escape_native
