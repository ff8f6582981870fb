#include "mini_torvek/coords/interaction_regions.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/coords/coordinates.hpp"
#include "mini_torvek/coords/fixed_geometry.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;
namespace ir = interaction_regions;

const json INTERACTION = fixtures::geometry_values({
    {"interaction.CLICK_KEEP_OUT_REGIONS", {{0.4, 0.4, 0.6, 0.6}}},
    {"interaction.HALF_WINDOW_QUIT_ENVELOPE", {0.1, 0.1, 0.2, 0.2}},
    {"interaction._PIXEL_CLEARANCE", {0.01, 0.02}},
    {"interaction.LONG_SESSION_QUIT_REGION", {0.4, 0.4, 0.6, 0.6}},
    {"interaction.GATHER_LIFE_REGION", {0.9, 0.3, 0.95, 0.36}},
    {"interaction.GATHER_SKILL_REGIONS", {{"mining", {0.06, 0.36, 0.16, 0.42}}}},
    {"interaction.GATHER_ITEM_HALF_SIZE", {0.03, 0.02}},
    {"interaction.PROCESSING_REGIONS", {{"processing.register", {0.78, 0.86, 0.92, 0.93}}}},
    {"interaction.PROCESSING_RECIPE_HALF_SIZE", {0.1, 0.03}},
    {"gather.link_half_size", {0.00625, 0.011111}},
});

bool inside(Point p, const NormalizedRegion& r) { return r[0] <= p.x && p.x <= r[2] && r[1] <= p.y && p.y <= r[3]; }

TEST(SafeClickPoint, SeededDrawsNeverLandInTheWidenedKeepOut) {
    fixtures::RulesScope rules(INTERACTION);
    const NormalizedRegion widened{0.39, 0.38, 0.61, 0.62};
    base::SeededRandom random(7);
    // A control half covered by the keep-out region: every draw lands in its
    // uncovered part, away from the padded blocker.
    const double control[4] = {0.3, 0.45, 0.55, 0.5};
    for (int i = 0; i < 2000; ++i) {
        const Point p = ir::safe_click_point(fixtures::scoped_rules(), control, &random);
        ASSERT_FALSE(inside(p, widened)) << p.x << "," << p.y;
        ASSERT_TRUE(inside(p, {0.3, 0.45, 0.55, 0.5}));
    }
    // A control that surrounds the blocker: the largest piece is chosen.
    const double around[4] = {0.2, 0.2, 0.8, 0.9};
    for (int i = 0; i < 500; ++i) {
        const Point p = ir::safe_click_point(fixtures::scoped_rules(), around, &random);
        ASSERT_FALSE(inside(p, widened));
        ASSERT_GT(p.y, 0.62);  // the part below the blocker is the largest
    }
}

// A source that always draws the same bits: all zero puts a triangular draw
// on the region's near edge, all one a hair before its far edge.
class FixedBits final : public base::RandomSource {
public:
    explicit FixedBits(std::uint64_t value) : bits(value) {}
    std::uint64_t next_bits() override { return bits; }

private:
    std::uint64_t bits;
};

TEST(SafeClickPoint, WithTheClientSizeThePressedPixelStaysInsideTheRegion) {
    fixtures::RulesScope rules(INTERACTION);
    const ir::Blockers none = ir::Regions{};
    const ClientPixelSize size{1920, 1080};
    // Edges between pixels, as a control's central half has them: pixels
    // 101..130 across and 130..145 down are inside.
    const double px[4] = {100.4, 129.85, 130.4, 145.95};
    const double region[4] = {px[0] / 1920, px[1] / 1080, px[2] / 1920, px[3] / 1080};
    FixedBits low(0), high(~std::uint64_t{0});
    base::SeededRandom seeded(5);
    std::vector<base::RandomSource*> sources = {&low, &high};
    for (int i = 0; i < 500; ++i) sources.push_back(&seeded);
    std::set<std::pair<std::int64_t, std::int64_t>> corners;
    for (base::RandomSource* source : sources) {
        const Point p = ir::safe_click_point(fixtures::scoped_rules(), region, source, size, none);
        const PixelPoint pressed = coordinates::physical_client_point(p, size.width, size.height);
        ASSERT_TRUE(pressed.x >= px[0] && pressed.x < px[2] && pressed.y >= px[1] && pressed.y < px[3]) << pressed.x << "," << pressed.y;
        if (source != &seeded) corners.insert({pressed.x, pressed.y});
    }
    // The extreme draws land on the first and last inside pixels.
    EXPECT_EQ(corners, (std::set<std::pair<std::int64_t, std::int64_t>>{{101, 130}, {130, 145}}));
    // A region between two pixel centres holds nothing to press.
    const double sliver[4] = {100.2 / 1920, 0.5, 100.8 / 1920, 0.6};
    EXPECT_EQ(error_text<MiniError>([&] { ir::safe_click_point(fixtures::scoped_rules(), sliver, nullptr, size, none); }),
              "클릭 영역 안에 누를 수 있는 화소가 없습니다.");
    // Without a size the draw stays a fraction inside the region.
    const Point free = ir::safe_click_point(fixtures::scoped_rules(), region, &high, std::nullopt, none);
    EXPECT_GT(free.y * 1080, 145.9);
    EXPECT_LT(free.y, region[3]);
}

TEST(SafeClickPoint, RefusalsAndTheirMessages) {
    fixtures::RulesScope rules(INTERACTION);
    struct Case {
        json target;
        ir::OptionalSize size;
        const char* message;
    };
    const std::vector<Case> cases = {
        {{0.45, 0.45, 0.55, 0.55}, {}, "클릭 대상이 장시간 접속 팝업의 종료 금지 영역에 가려져 입력하지 않았습니다."},
        {{0.5, 0.5}, {}, "클릭 좌표가 장시간 접속 팝업의 종료 금지 영역에 있어 입력하지 않았습니다."},
        {{0.395, 0.5}, {}, "클릭 좌표가 장시간 접속 팝업의 종료 금지 영역에 있어 입력하지 않았습니다."},
        {{0.15, 0.15}, ClientPixelSize{1916, 2041}, "클릭 좌표가 장시간 접속 팝업의 종료 금지 영역에 있어 입력하지 않았습니다."},
        {{1.2, 0.5}, {}, "클릭 좌표가 게임 콘텐츠 밖입니다."},
        {{0.1, 0.2, 0.3}, {}, "클릭 좌표/영역 형식이 잘못되었습니다."},
        {"0.5", {}, "클릭 좌표/영역 형식이 잘못되었습니다."},
        {{0.3, 0.2, 0.1, 0.4}, {}, "클릭 영역이 게임 콘텐츠 밖입니다."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target.dump());
        EXPECT_EQ(error_text<MiniError>([&] { ir::safe_click_point_value(fixtures::scoped_rules(), c.target, nullptr, c.size); }), c.message);
    }
    // The half window's envelope replaces the 16:9 regions.
    EXPECT_NO_THROW(ir::safe_click_point_value(fixtures::scoped_rules(), json{0.5, 0.5}, nullptr, ClientPixelSize{1916, 2041}));
}

TEST(SafeClickPoint, GivenBlockersReplaceTheKeepOutEvenWhenEmpty) {
    fixtures::RulesScope rules(INTERACTION);
    const ir::Blockers none = ir::Regions{};
    for (const auto& size : {ir::OptionalSize{}, ir::OptionalSize{ClientPixelSize{1916, 2041}}}) {
        EXPECT_NO_THROW(ir::safe_click_point_value(fixtures::scoped_rules(), json{0.5, 0.5}, nullptr, size, none));
        EXPECT_NO_THROW(ir::safe_click_point_value(fixtures::scoped_rules(), json{0.15, 0.15}, nullptr, size, none));
        EXPECT_FALSE(ir::click_is_forbidden(fixtures::scoped_rules(), {0.5, 0.5}, size, none));
    }
    const ir::Blockers quit = ir::Regions{{0.7, 0.7, 0.8, 0.8}};
    EXPECT_TRUE(ir::click_is_forbidden(fixtures::scoped_rules(), {0.8, 0.8}, std::nullopt, quit));  // edges included
    EXPECT_FALSE(ir::click_is_forbidden(fixtures::scoped_rules(), {0.5, 0.5}, std::nullopt, quit));
    EXPECT_EQ(error_text<MiniError>([&] { ir::safe_click_point_value(fixtures::scoped_rules(), json{0.75, 0.75}, nullptr, std::nullopt, quit); }),
              "클릭 좌표가 장시간 접속 팝업의 종료 금지 영역에 있어 입력하지 않았습니다.");
}

TEST(SafeClickRegions, PiecesAroundABlockerKeepOnlyUsableParts) {
    fixtures::RulesScope rules(INTERACTION);
    const auto pieces = ir::safe_click_regions(fixtures::scoped_rules(), {0.3, 0.3, 0.7, 0.7});
    // Above, below, left and right of the widened blocker (0.39, 0.38, 0.61, 0.62).
    ASSERT_EQ(pieces.size(), 4u);
    const auto near = [](const NormalizedRegion& a, const NormalizedRegion& b) {
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(a[i], b[i], 1e-12) << i;
    };
    near(pieces[0], {0.3, 0.3, 0.7, 0.38});
    near(pieces[1], {0.3, 0.62, 0.7, 0.7});
    EXPECT_NEAR(pieces[2][2], 0.39, 1e-12);
    EXPECT_NEAR(pieces[3][0], 0.61, 1e-12);
    // A sliver narrower than twice the clearance is dropped.
    EXPECT_TRUE(ir::safe_click_regions(fixtures::scoped_rules(), {0.385, 0.45, 0.5, 0.5}).empty());
}

TEST(ControlRegions, MeasuredControlsAndBoxesAroundPoints) {
    fixtures::RulesScope rules(INTERACTION);
    EXPECT_EQ(ir::gather_control_region(fixtures::scoped_rules(), "gather.life"), (NormalizedRegion{0.9, 0.3, 0.95, 0.36}));
    EXPECT_EQ(ir::gather_control_region(fixtures::scoped_rules(), "gather.group.mining"), (NormalizedRegion{0.06, 0.36, 0.16, 0.42}));
    EXPECT_EQ(error_text<MiniError>([] { ir::gather_control_region(fixtures::scoped_rules(), "gather.group.fishing"); }),
              "조사되지 않은 생활 스킬 클릭 영역입니다.");
    const NormalizedRegion item = ir::gather_control_region(fixtures::scoped_rules(), "gather.item.x", Point{0.01, 0.5});
    EXPECT_EQ(item[0], 0.0);  // clipped at the client edge
    EXPECT_NEAR(item[2], 0.04, 1e-12);
    EXPECT_NE(error_text<std::invalid_argument>([] { ir::gather_control_region(fixtures::scoped_rules(), "gather.other"); }).find("gather.other"),
              std::string::npos);
    EXPECT_EQ(ir::processing_control_region(fixtures::scoped_rules(), "processing.register"), (NormalizedRegion{0.78, 0.86, 0.92, 0.93}));
    EXPECT_EQ(error_text<MiniError>([] { ir::processing_control_region(fixtures::scoped_rules(), "recipe"); }),
              "가공 품목 클릭 영역의 기준 좌표가 없습니다.");
    const NormalizedRegion recipe = ir::processing_control_region(fixtures::scoped_rules(), "recipe", Point{0.5, 0.5});
    EXPECT_NEAR(recipe[0], 0.4, 1e-12);
    EXPECT_NEAR(recipe[3], 0.53, 1e-12);
    // The link box is not clipped: a point too near the edge is refused.
    EXPECT_EQ(error_text<MiniError>([] { ir::gather_link_region(fixtures::scoped_rules(), {0.001, 0.5}); }), "클릭 영역이 게임 콘텐츠 밖입니다.");
    EXPECT_NEAR(ir::gather_link_region(fixtures::scoped_rules(), {0.5, 0.5}, ClientPixelSize{1920, 1080})[0], 0.5 - 0.00625, 1e-12);
}

TEST(ControlRegions, AMissingGeometryValueNamesItsKey) {
    fixtures::RulesScope rules(json::object());
    EXPECT_EQ(error_text<ExecutionRuleError>([] { ir::keep_out_regions(fixtures::scoped_rules()); }),
              "외부 좌표 규칙에 항목이 없습니다: coordinates.interaction.CLICK_KEEP_OUT_REGIONS");
}

TEST(Coordinates, ProfileSizesAndProjections) {
    using namespace coordinates;
    struct Size {
        std::int64_t w, h;
        bool fixed;
    };
    for (const Size s : {Size{1920, 1080, true}, {2560, 1440, true}, {3840, 2160, true}, {1280, 800, false},
                         {1279, 720, false}, {1912, 2045, true}, {1916, 2046, false}}) {
        EXPECT_EQ(is_fixed_profile_size({s.w, s.h}), s.fixed) << s.w << "x" << s.h;
    }
    EXPECT_TRUE(can_inspect_client(720, 480));
    EXPECT_FALSE(can_inspect_client(719, 480));
    EXPECT_EQ(profile_name(1914, 2043), "half-window-pc70");
    EXPECT_EQ(profile_name(2560, 1440), "16:9-pc70");
    EXPECT_EQ(error_text<MiniError>([] { profile_name(1280, 800); }),
              "16:9 또는 실측 창모드 1916×2041 / PC스타일 70%만 지원합니다.");
    EXPECT_EQ(error_text<MiniError>([] { client_point({0.5, 0.5}, 1280, 800); }),
              "16:9 또는 실측 창모드 1916×2041 게임 콘텐츠 영역만 지원합니다.");
    EXPECT_EQ(client_point({1.0, 1.0}, 1920, 1080), (PixelPoint{1920, 1080}));
    EXPECT_EQ(physical_client_point({0.9999, 0.5}, 800, 600), (PixelPoint{799, 300}));
    EXPECT_EQ(error_text<MiniError>([] { physical_client_point({0.5, 0.5}, 719, 600); }),
              "게임 콘텐츠 영역이 너무 작습니다 (최소 720×480).");
    EXPECT_EQ(error_text<MiniError>([] { physical_client_point({1.0, 0.5}, 800, 600); }).rfind("게임 좌표 계산 실패: ", 0), 0u);
    EXPECT_EQ(top_left_region({0, 0, 0.1, 0.1}, 1920, 1200), (PixelBounds{0, 0, 192, 108}));
    EXPECT_EQ(error_text<MiniError>([] { top_left_region({0, 0, 0.0001, 0.0001}, 1920, 1080); }),
              "캐릭터 판독 영역이 너무 작습니다.");
    EXPECT_EQ(error_text<MiniError>([] { top_left_region({0.2, 0, 0.1, 0.1}, 1920, 1080); }), "판독 영역이 올바르지 않습니다.");
    EXPECT_EQ(error_text<MiniError>([] { top_left_region({0, 0, 0.1, 0.1}, 0, 1080); }), "게임 콘텐츠 영역이 비어 있습니다.");
    const auto all = project_all(reference_point(1920, 1080));
    EXPECT_EQ(all.at("2560x1440"), (PixelPoint{1280, 720}));
    EXPECT_EQ(all.size(), 3u);
}

TEST(MeasuredRecords, PointsBecomeTinySquaresAndRegionsKeepTheirBounds) {
    fixtures::RulesScope rules(fixtures::rule_snapshot(fixtures::RuleParts{
        json::object(), json::object(), json::array({{{"from", {0.25, 0.25, 0.5, 0.5}}, {"to", {0.2, 0.2, 0.4, 0.4}}}})}));
    const CanvasContext context = resolve_canvas(Viewport(1920, 1080), "pc", 70, "landscape",
                                                 CanvasProfile(1920, 1080, 1280, "fixture", true));
    const RoleGeometries rows = measured_records(fixtures::scoped_rules(), context, {{"a", {0.5, 0.5}}, {"b", {0.25, 0.25, 0.5, 0.5}}}, {"a"});
    const RoleGeometry& a = rows.at("a");
    EXPECT_DOUBLE_EQ(a.rect().left(), 959.999);
    EXPECT_DOUBLE_EQ(a.rect().width(), 0.002);
    EXPECT_DOUBLE_EQ(a.rect().center().y, 540.0);
    EXPECT_EQ(a.metadata()["measured_fixed_interior"], true);
    EXPECT_EQ(a.metadata()["pointer_only"], true);
    EXPECT_FALSE(a.metadata().contains("normalized_roi"));
    const RoleGeometry& b = rows.at("b");
    EXPECT_EQ(b.rect(), Rect(384, 216, 384, 216));  // the override applied
    EXPECT_EQ(b.metadata()["original_normalized"], json({0.25, 0.25, 0.5, 0.5}));
    EXPECT_EQ(b.metadata()["normalized_roi"], json({0.2, 0.2, 0.4, 0.4}));
    EXPECT_EQ(b.metadata()["wheel_input_mode"], "recorded-event");
    EXPECT_EQ(b.metadata()["pointer_only"], false);
}

}  // namespace
}  // namespace mini_torvek
