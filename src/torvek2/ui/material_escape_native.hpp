#pragma once
// Native facts of the game's Escape receivers. This part holds the bounded
// lossy scale: the client computes a Transform's lossy scale in single
// precision, and the quest engine must know on which side of the client's
// "too small to count" threshold that result falls without running the
// client's code. It replays the same arithmetic in double precision with an
// error ball (value, radius) per step, each radius bounding how far the
// client's single-precision result can lie from the value, and reports the
// threshold comparison only when the ball proves it.
//
// Threads: pure functions.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace torvek2::material_escape_native {

// The single-precision value nearest to 1e-10 (bits 0x2EDBE6FF), compared
// with the squared length of the lossy scale.
extern const double SCALE_THRESHOLD;
// The relative error bound of up to 128 single-precision operations:
// 128·u / (1 − 128·u) with u = 2^-24.
extern const double GAMMA;
// The smallest positive single-precision subnormal, 2^-149, added to every
// bound to cover underflow.
extern const double ETA;

inline constexpr std::size_t CHAIN_LIMIT = 128;
inline constexpr double UNIT_ROTATION_TOLERANCE = 0.0001;

inline constexpr std::string_view MSG_CHAIN_BOUND = "Escape transform chain outside bound";
inline constexpr std::string_view MSG_INVALID_TRS = "Current Escape transform contains invalid TRS values";
inline constexpr std::string_view MSG_NOT_UNIT_ROTATION = "Current Escape quaternion is not a supported unit rotation";
inline constexpr std::string_view MSG_NOT_FINITE = "Current Escape scale arithmetic exceeds finite bounds";
inline constexpr std::string_view SCALE_BASIS = "source inverse world rotation × complete current world TRS matrix diagonal";

// A double-precision value and the radius around it that holds the
// client's single-precision result of the same expression.
struct Ball {
    double v = 0;
    double r = 0;
};

Ball plus(const Ball& a, const Ball& b);
Ball negate(const Ball& a);
Ball times(const Ball& a, const Ball& b);

using BallMatrix = std::array<std::array<Ball, 3>, 3>;
using BallQuaternion = std::array<Ball, 4>;  // x, y, z, w

// The rotation matrix of a quaternion, entry by entry in the client's form.
BallMatrix rotation_matrix(const BallQuaternion& q);
BallMatrix product(const BallMatrix& a, const BallMatrix& b);
// a ⊗ b.
BallQuaternion quaternion_product(const BallQuaternion& a, const BallQuaternion& b);
// The client's packed sign correction of an accumulated rotation by a
// scale: x flips when the signs of scale y and z differ, y when x and z
// differ, z when x and y differ; a negative zero counts as negative.
BallQuaternion sign_corrected(const BallQuaternion& q, const std::array<double, 3>& scale);

// One Transform level: rotation x, y, z, w and scale x, y, z.
struct TransformLevel {
    std::array<double, 4> rotation{0, 0, 0, 1};
    std::array<double, 3> scale{1, 1, 1};
};

// The lossy scale record of a child-first chain: `lossy_scale`,
// `lossy_scale_error_bounds`, `scale_squared_bounds`, `scale_threshold`,
// `lossy_scale_threshold_verified`, `scale_qualifies` (true, false or null
// when the ball does not decide it), `scale_basis` and
// `native_float32_bit_exact` false. MemoryValueError for a chain outside
// 1..128 levels or a non-finite value; MapReadPending for a rotation that is
// not a unit quaternion or an arithmetic that leaves the finite range.
nlohmann::json lossy_scale_from_chain(const std::vector<TransformLevel>& chain);

}  // namespace torvek2::material_escape_native
