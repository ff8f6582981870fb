#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/float_transform_chain.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/ui/material_escape_native.hpp"

namespace torvek2 {
namespace {

namespace me = material_escape_native;
using fixtures::error_text;
using nlohmann::json;

me::TransformLevel level(std::array<double, 4> rotation, std::array<double, 3> scale) { return {rotation, scale}; }

constexpr std::array<double, 4> IDENTITY{0, 0, 0, 1};

TEST(EscapeLossyScale, UnitScaleOnEveryLevelQualifiesWithTinyRadii) {
    const json r = me::lossy_scale_from_chain({level(IDENTITY, {1, 1, 1}), level(IDENTITY, {1, 1, 1}), level(IDENTITY, {1, 1, 1})});
    EXPECT_EQ(r["lossy_scale"], json({1.0, 1.0, 1.0}));
    for (const json& radius : r["lossy_scale_error_bounds"]) EXPECT_LT(radius.get<double>(), 1e-3);  // a few hundred γ over three levels
    EXPECT_EQ(r["scale_qualifies"], true);
    EXPECT_EQ(r["lossy_scale_threshold_verified"], true);
    EXPECT_LE(r["scale_squared_bounds"][0].get<double>(), 3.0);
    EXPECT_GE(r["scale_squared_bounds"][1].get<double>(), 3.0);
    EXPECT_EQ(r["scale_threshold"], 1.000000013351432e-10);
    EXPECT_EQ(r["native_float32_bit_exact"], false);
    EXPECT_EQ(r["scale_basis"], "source inverse world rotation × complete current world TRS matrix diagonal");
}

TEST(EscapeLossyScale, AMirroringParentKeepsItsSignAndFlipsTheOtherTwoAxesOfTheRotation) {
    const json r = me::lossy_scale_from_chain({level(IDENTITY, {1, 1, 1}), level(IDENTITY, {-1, 1, 1})});
    EXPECT_EQ(r["lossy_scale"], json({-1.0, 1.0, 1.0}));
    EXPECT_EQ(r["scale_qualifies"], true);

    const me::BallQuaternion q{me::Ball{1, 0}, me::Ball{2, 0}, me::Ball{3, 0}, me::Ball{4, 0}};
    const auto values = [](const me::BallQuaternion& b) { return std::array<double, 4>{b[0].v, b[1].v, b[2].v, b[3].v}; };
    EXPECT_EQ(values(me::sign_corrected(q, {-1, 1, 1})), (std::array<double, 4>{1, -2, -3, 4}));
    EXPECT_EQ(values(me::sign_corrected(q, {-0.0, 1, 1})), (std::array<double, 4>{1, -2, -3, 4}));  // negative zero counts
    EXPECT_EQ(values(me::sign_corrected(q, {1, -1, 1})), (std::array<double, 4>{-1, 2, -3, 4}));
    EXPECT_EQ(values(me::sign_corrected(q, {-1, -1, -1})), (std::array<double, 4>{1, 2, 3, 4}));
}

TEST(EscapeLossyScale, TheThresholdComparisonIsReportedOnlyWhenTheBallProvesIt) {
    const double at = std::sqrt(me::SCALE_THRESHOLD);
    struct Case {
        double x;
        json qualifies;
    };
    for (const Case& c : std::vector<Case>{{at, nullptr}, {at * (1 + 2 * me::GAMMA), nullptr}, {at * (1 - 2 * me::GAMMA), nullptr},
                                           {1e-4, true}, {1e-6, false}, {0, false}}) {
        const json r = me::lossy_scale_from_chain({level(IDENTITY, {c.x, 0, 0})});
        EXPECT_EQ(r["scale_qualifies"], c.qualifies) << c.x;
        EXPECT_EQ(r["lossy_scale_threshold_verified"], !c.qualifies.is_null()) << c.x;
    }
}

TEST(EscapeLossyScale, RefusesChainsAndRotationsItCannotBound) {
    const std::vector<me::TransformLevel> long_chain(129, level(IDENTITY, {1, 1, 1}));
    EXPECT_NO_THROW(me::lossy_scale_from_chain(std::vector<me::TransformLevel>(128, level(IDENTITY, {1, 1, 1}))));
    EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([&] { me::lossy_scale_from_chain(long_chain); }), me::MSG_CHAIN_BOUND);
    EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([] { me::lossy_scale_from_chain({}); }), me::MSG_CHAIN_BOUND);
    EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([] { me::lossy_scale_from_chain({level(IDENTITY, {1, NAN, 1})}); }),
              me::MSG_INVALID_TRS);
    EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([] { me::lossy_scale_from_chain({level({0, 0, INFINITY, 1}, {1, 1, 1})}); }),
              me::MSG_INVALID_TRS);
    EXPECT_EQ(error_text<mini_torvek::MapReadPending>([] { me::lossy_scale_from_chain({level({0, 0, 0, std::sqrt(1.0002)}, {1, 1, 1})}); }),
              me::MSG_NOT_UNIT_ROTATION);
    EXPECT_EQ(error_text<mini_torvek::MapReadPending>([] { me::lossy_scale_from_chain({level({0, 0, 0, std::sqrt(1.00005)}, {1, 1, 1})}); },
                         "accepted"),
              "accepted");
    EXPECT_EQ(error_text<mini_torvek::MapReadPending>([] {
                  me::lossy_scale_from_chain({level(IDENTITY, {1e200, 1, 1}), level(IDENTITY, {1e200, 1, 1})});
              }),
              me::MSG_NOT_FINITE);
}

TEST(EscapeLossyScale, TheClientsSinglePrecisionResultLiesInsideEveryBall) {
    // Rotations about several axes, non-uniform and negative scales, 40 levels.
    std::vector<me::TransformLevel> chain;
    for (int i = 0; i < 40; ++i) {
        const double angle = 0.37 * (i + 1);
        std::array<double, 3> axis{std::sin(i * 1.3), std::cos(i * 0.7), 0.5 + 0.1 * i};
        const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
        const double h = std::sin(angle / 2) / n;
        chain.push_back(level({static_cast<float>(axis[0] * h), static_cast<float>(axis[1] * h), static_cast<float>(axis[2] * h),
                               static_cast<float>(std::cos(angle / 2))},
                              {i % 7 == 3 ? -1.0 : 1.0 + 0.01 * i, i % 5 == 1 ? -0.0 + 0.9 : 1.02, i % 11 == 4 ? -1.5 : 0.97}));
    }
    const json r = me::lossy_scale_from_chain(chain);
    const std::array<float, 3> client = fixtures::float_lossy_scale(chain);
    for (int i = 0; i < 3; ++i) {
        EXPECT_LE(std::fabs(client[i] - r["lossy_scale"][i].get<double>()), r["lossy_scale_error_bounds"][i].get<double>()) << i;
    }
}

}  // namespace
}  // namespace torvek2
