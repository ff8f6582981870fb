// The common observation adapters on the game showing the pool the shipped
// data prepares for a 1920 x 1080 client: prepared crops only, never live
// bands, and no frame of another size read with them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/window/common_observation.hpp"
#include "popup_desk.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
namespace co = common_observation;

PopupDesk shipped_desk(const fixtures::ShippedClient& client = fixtures::CLIENT_1080P) {
    fixtures::PopupPoolOptions options;
    options.shipped_client = client;
    return PopupDesk(options);
}

TEST(CommonObservation, APreparedWindowReadsTheCommonCropsOfItsPool) {
    PopupDesk d = shipped_desk();
    const RuleSnapshot& rules = *d.rules.snapshot();
    ASSERT_EQ(co::prepared_runtime(d.service), d.runtime.get());
    const NormalizedRegion footer = co::prepared_crop(*d.runtime, "footer");
    EXPECT_EQ(co::common_footer_roi(d.service, rules), footer);
    EXPECT_EQ(co::common_modal_roi(d.service, rules), co::prepared_crop(*d.runtime, "modal"));
    const auto regions = co::common_result_text_regions(d.service, rules);
    ASSERT_EQ(regions.size(), 3u);
    EXPECT_EQ(regions[0], footer);
    EXPECT_EQ(regions[1], co::prepared_crop(*d.runtime, "result_title"));
    EXPECT_EQ(regions[2], co::prepared_crop(*d.runtime, "rewards"));
    for (const char* purpose : {"matching_footer", "matching_title", "hud_menu", "hud_map", "hud_shortcuts"}) {
        EXPECT_NO_THROW(co::prepared_crop(*d.runtime, purpose)) << purpose;
    }
    EXPECT_EQ(error_text<CoordinatePreparationRequired>([&] { co::prepared_crop(*d.runtime, "nowhere"); }),
              std::string(co::MSG_NO_COMMON_CROP) + "nowhere");
}

TEST(CommonObservation, TheHudOfAPreparedCaptureIsReadFromItsPreparedRegions) {
    for (const fixtures::ShippedClient& client : {fixtures::CLIENT_1080P, fixtures::CLIENT_2160P}) {
        SCOPED_TRACE(client.name);
        PopupDesk d = shipped_desk(client);
        const RuleSnapshot& rules = *d.rules.snapshot();
        d.show_hud_field();
        EXPECT_TRUE(co::common_field_ready(d.service, rules, d.window->capture()));
        d.show_field();
        EXPECT_FALSE(co::common_field_ready(d.service, rules, d.window->capture()));
        EXPECT_NO_THROW(co::common_result_text_regions(d.service, rules));
    }
}

TEST(CommonObservation, AFrameCapturedBeforeAResizeIsRefused) {
    PopupDesk d = shipped_desk();
    const RuleSnapshot& rules = *d.rules.snapshot();
    const GameFrame earlier(fixtures::FrameBuilder(1280, 720).image(), nlohmann::json{{"game_frame_captured_at", 1.0}});
    const auto refused = [&](const std::function<void()>& read) {
        return error_text<CoordinatePreparationRequired>(read);
    };
    const std::string message(co::MSG_SIZE_CHANGED);
    EXPECT_EQ(refused([&] { co::common_modal_roi(d.service, rules, &earlier); }), message);
    EXPECT_EQ(refused([&] { co::common_result_text_regions(d.service, rules, &earlier); }), message);
    EXPECT_EQ(refused([&] { co::common_dungeon_signal(d.service, rules, earlier); }), message);
    EXPECT_EQ(refused([&] { co::common_result_reveal_blocker(d.service, rules, earlier); }), message);
    EXPECT_EQ(refused([&] { co::common_result_buttons(d.service, rules, earlier, "abyss"); }), message);
}

TEST(CommonObservation, AWindowWithoutAPreparedPoolUsesTheAuthoredBands) {
    AutomationService service;
    const RuleSnapshot& rules = *fixtures::shipped_rules();
    EXPECT_EQ(co::prepared_runtime(service), nullptr);
    EXPECT_EQ(co::common_footer_roi(service, rules), adaptive_ui::observation_roi(rules, "FOOTER_ROI"));
    EXPECT_EQ(co::common_modal_roi(service, rules),
              focused_ocr::observation_roi(rules, "REVEAL_BLOCK_CENTER_REGION"));
}

}  // namespace
}  // namespace mini_torvek
