// The life port's screen states on drawn frames whose captions sit in the
// observation bands the shipped 1080p pool prepares, read by a fake engine
// that answers from the drawn texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/facility_port.hpp"
#include "fixtures/fake_ocr.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/hud_field.hpp"
#include "fixtures/life_screen.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/life/source_life.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/processing_screens.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/processing_recipe.hpp"

namespace mini_torvek::life {
namespace {

using fixtures::FrameBuilder;
using nlohmann::json;

const fixtures::Rgb WHITE{245, 245, 245};
const fixtures::Rgb DIMMED{100, 100, 100};
const fixtures::Rgb REGISTER_GREEN{50, 180, 80};
const fixtures::Rgb MOVE_BLUE{60, 120, 150};

// The drawn game: captions the fake engine reads back, on the shipped pool.
struct DrawnScreen {
    std::shared_ptr<fixtures::AnnotatedOcrEngine> engine = std::make_shared<fixtures::AnnotatedOcrEngine>();
    fixtures::PoolLifeScreen screen{engine};

    void show(const FrameBuilder& b) {
        engine->show(b);
        screen.show(b.image());
    }
    cv::Rect band(const std::string& role) { return screen.band(role); }
};

// A caption at a share of a band's height and width, 20 px tall.
void caption(FrameBuilder& b, const cv::Rect& band, const std::string& text, double y_share = 0.5, fixtures::Rgb colour = WHITE,
             double x_share = 0.5) {
    const int w = std::min(band.width - 8, 360), h = 30;
    const int cx = band.x + static_cast<int>(band.width * x_share), cy = band.y + static_cast<int>(band.height * y_share);
    b.centred_text(text, cv::Rect(std::clamp(cx - w / 2, band.x + 2, band.x + band.width - w - 2),
                                  std::clamp(cy - h / 2, band.y + 2, band.y + band.height - h - 2), w, h),
                   20, colour);
}

// The metal facility's own screen with a recipe detail: title, the recipe
// and its materials, and the register button's caption on green.
FrameBuilder recipe_detail(DrawnScreen& s, const std::vector<std::string>& materials, const std::string& action = "가공하기",
                           fixtures::Rgb title = WHITE) {
    FrameBuilder b(1920, 1080);
    caption(b, s.band("processing.facility.heading"), "금속 가공 시설 Lv.3", 0.5, title);
    const cv::Rect body = s.band("processing.recipe.body");
    caption(b, body, "중급 주괴 1", 0.12);
    caption(b, body, "필요한 재료", 0.3);
    for (std::size_t i = 0; i < materials.size(); ++i) caption(b, body, materials[i], 0.48 + 0.16 * static_cast<double>(i));
    const cv::Rect reg = s.band("processing.register");
    b.rect(reg, REGISTER_GREEN);
    caption(b, reg, action);
    return b;
}

const ProcessingRecipe& recipe_metal_01() {
    static const ProcessingRecipe recipe = ProcessingRecipe::read(json{
        {"id", "metal-01"}, {"name", "중급 주괴 1"}, {"group", "metal"}, {"materials", {{{"name", "구리 원석"}, {"required", 2}}}}});
    return recipe;
}

TEST(SourceLifeState, TheFirstTestThatHoldsDecides) {
    DrawnScreen s;
    const auto screen = [&](std::function<void(FrameBuilder&)> draw) {
        FrameBuilder b(1920, 1080);
        draw(b);
        return b;
    };
    FrameBuilder remote = screen([&](FrameBuilder& b) {
        caption(b, s.band("processing.facility.heading"), "금속 가공");
        const cv::Rect travel = s.band("processing.facility.travel");
        b.rect(travel, MOVE_BLUE);
        caption(b, travel, "설비로 이동");
    });
    const struct {
        std::string what;
        FrameBuilder frame;
        std::string state;
    } cases[] = {
        {"slot detail", screen([&](FrameBuilder& b) {
             const cv::Rect d = s.band("processing.slot.detail");
             caption(b, d, "닫기", 0.8, WHITE, 0.3);
             caption(b, d, "가공품 받기", 0.8, WHITE, 0.7);
         }), "slot_detail"},
        {"reward", screen([&](FrameBuilder& b) {
             caption(b, s.band("processing.result.title"), "가공 완료");
             caption(b, s.band("processing.result.confirm"), "확인");
         }), "reward"},
        {"dimmed reward", screen([&](FrameBuilder& b) {
             caption(b, s.band("processing.result.title"), "가공 완료", 0.5, DIMMED);
             caption(b, s.band("processing.result.confirm"), "확인", 0.5, DIMMED);
         }), "unknown"},
        {"local detail", recipe_detail(s, {"구리 원석"}), "local_detail"},
        {"remote detail", recipe_detail(s, {"구리 원석"}, "가공하러 가기"), "remote_detail"},
        {"dimmed title alone", screen([&](FrameBuilder& b) {
             caption(b, s.band("processing.facility.heading"), "금속 가공", 0.5, DIMMED);
         }), "unknown"},
        {"another facility's title", screen([&](FrameBuilder& b) {
             caption(b, s.band("processing.facility.heading"), "목재 가공");
         }), "unknown"},
        {"remote with the move button", remote, "remote"},
        {"facility list", screen([&](FrameBuilder& b) {
             caption(b, s.band("processing.menu.heading"), "가공", 0.5, WHITE, 0.2);
             caption(b, s.band("processing.facilities.cards"), "목재 가공", 0.3);
         }), "facilities"},
        {"another crafting tab", screen([&](FrameBuilder& b) {
             caption(b, s.band("processing.menu.heading"), "연금술", 0.5, WHITE, 0.2);
         }), "crafting_other_tab"},
        {"two other tabs", screen([&](FrameBuilder& b) {
             caption(b, s.band("processing.menu.heading"), "연금술", 0.5, WHITE, 0.2);
             caption(b, s.band("processing.menu.heading"), "제작", 0.5, WHITE, 0.7);
         }), "unknown"},
    };
    SourceLife life(s.screen);
    for (const auto& c : cases) {
        s.show(c.frame);
        EXPECT_EQ(view_text(life.state("metal", life.image())), c.state) << c.what;
    }

    const json regions = fixtures::hud_regions(fixtures::pool_1080p());
    s.show(fixtures::hud_field_frame(regions, 1920, 1080));
    EXPECT_EQ(view_text(life.state("metal", life.image())), "field");
    EXPECT_EQ(fixtures::error_text([&] { life.state("stone", life.image()); }), "알려진 가공 시설이 아닙니다.");
}

TEST(SourceLifeState, DecidedOncePerCaptureFromRowsReadOnce) {
    DrawnScreen s;
    SourceLife life(s.screen);
    s.show(recipe_detail(s, {"구리 원석"}));
    const GameFrame frame = life.image();
    EXPECT_EQ(view_text(life.state("metal", frame)), "local_detail");
    const int reads = s.engine->calls;
    EXPECT_EQ(view_text(life.state("metal", frame)), "local_detail");
    EXPECT_TRUE(life.recipe_ready(recipe_metal_01(), frame));
    EXPECT_EQ(s.engine->calls, reads);  // the recipe test reuses the rows of this capture
    // A new capture decides again.
    s.show(FrameBuilder(1920, 1080));
    EXPECT_EQ(view_text(life.state("metal", life.image())), "unknown");
    EXPECT_GT(s.engine->calls, reads);
}

TEST(SourceLifeRecipe, ExactlyTheRecipeAndItsMaterials) {
    DrawnScreen s;
    SourceLife life(s.screen);
    const struct {
        std::string what;
        std::vector<std::string> materials;
        bool ready;
    } cases[] = {
        {"its one material", {"구리 원석"}, true},
        {"an extra known material", {"구리 원석", "철 원석"}, false},
        {"the material missing", {}, false},
        {"another recipe's material", {"철 원석"}, false},
    };
    for (const auto& c : cases) {
        s.show(recipe_detail(s, c.materials));
        EXPECT_EQ(life.recipe_ready(recipe_metal_01(), life.image()), c.ready) << c.what;
    }
    // The register body must be green.
    FrameBuilder grey = recipe_detail(s, {"구리 원석"});
    const cv::Rect reg = s.band("processing.register");
    grey.rect(reg, {80, 80, 80});
    caption(grey, reg, "가공하기");
    s.show(grey);
    EXPECT_FALSE(life.recipe_ready(recipe_metal_01(), life.image()));
}

using QueuePort = fixtures::FakeFacilityPort;

TEST(SourceLifeTransition, QueueRingsMakeTheLocalListWithAPort) {
    DrawnScreen s;
    QueuePort port;
    SourceLife life(s.screen, &port);
    FrameBuilder local(1920, 1080);
    caption(local, s.band("processing.facility.heading"), "금속 가공");
    s.show(local);
    EXPECT_EQ(view_text(life.state("metal", life.image())), "unknown");  // no rings proven
    port.queue = ProcessingPort::QueueReading{{SlotRecord{{0.5, 0.8, 0.53, 0.85}, {980, 890}, 28, SlotState::empty}}, false};
    EXPECT_EQ(view_text(life.state("metal", life.image())), "local");
    EXPECT_EQ(port.remembered, (std::vector<std::string>{"metal"}));

    // The move button: remote, and the port learns where the button stands.
    FrameBuilder remote(1920, 1080);
    caption(remote, s.band("processing.facility.heading"), "금속 가공");
    const cv::Rect travel = s.band("processing.facility.travel");
    remote.rect(travel, MOVE_BLUE);
    caption(remote, travel, "설비로 이동");
    s.show(remote);
    EXPECT_EQ(view_text(life.state("metal", life.image())), "remote");
    EXPECT_TRUE(port.upgrade.has_value());

    // Without a move sent for this group, a green register body alone is no detail.
    FrameBuilder arriving(1920, 1080);
    caption(arriving, s.band("processing.facility.heading"), "금속 가공");
    const cv::Rect reg = s.band("processing.register");
    arriving.rect(reg, REGISTER_GREEN);
    caption(arriving, reg, "가공하기");
    // The recipe's body without its materials caption read.
    for (const double y : {0.12, 0.3, 0.48, 0.64, 0.8}) caption(arriving, s.band("processing.recipe.body"), "중급 주괴 1 재료 metal", y);
    port.queue.reset();
    s.show(arriving);
    EXPECT_EQ(view_text(life.state("metal", life.image())), "unknown");
    port.travel_to = "metal";
    EXPECT_EQ(view_text(life.state("metal", life.image())), "local_detail");
}

TEST(AdaptiveLifeOwnership, ClosingNeedsAGroupAndDetailsShowTheirDisplayName) {
    DrawnScreen s;
    SourceLife life(s.screen);
    EXPECT_EQ(fixtures::error_text([&] { life.close_detail(); }), "가공 시설 소유권이 없습니다.");
    EXPECT_NO_THROW(life.close_detail(std::string("metal")));
    EXPECT_EQ(AdaptiveLife::display_name(ProcessingRecipe::read(json{{"id", "metal-iron-ore"}, {"name", "철광석 제련"}})), "철괴");
    EXPECT_EQ(AdaptiveLife::display_name(recipe_metal_01()), "중급 주괴 1");
}

}  // namespace
}  // namespace mini_torvek::life
