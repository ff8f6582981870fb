// The HUD context of a captured frame on the shipped rules and templates:
// the geometry of each UI percentage, the unique two-glyph fit, the refusals
// before any matching, the badge on the menu button, the saved settings
// comparison and the checked templates.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <cmath>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/hud_glyphs.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/snapshot/current_context.hpp"
#include "torvek2/io/image_file.hpp"

namespace torvek2 {
namespace context_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The data root as shipped.
const fs::path SHIPPED = TORVEK_BIN_DIR;

json window_of(int width, int height, int left = 100, int top = 50) {
    return {{"hwnd", 0x100},
            {"pid", 4242},
            {"process_started_at", "2026-05-01T00:00:00+00:00"},
            {"exe_path", "C:\\Games\\MabinogiMobile.exe"},
            {"observed_at", "2026-05-01T00:00:01+00:00"},
            {"access_blocker", nullptr},
            {"client_rect", json::array({left, top, left + width, top + height})}};
}

// The field screen of a client at one UI percentage.
cv::Mat field_frame(int width, int height, int percent, bool badge = false) {
    fixtures::FrameBuilder b(width, height, {60, 96, 140});
    const json geometry = prepare_hud_geometry(SHIPPED, width, height, percent);
    fixtures::field_hud(b, geometry, geometry["canvas_scale"].get<double>(), badge);
    return b.image().clone();
}

TEST(HudContext, GeometryFollowsTheClientsLayoutRules) {
    const json wide = prepare_hud_geometry(SHIPPED, 1920, 1080, 90);
    EXPECT_DOUBLE_EQ(wide["canvas_scale"].get<double>(), 0.9);
    EXPECT_EQ(wide["profile"]["orientation"], "landscape");
    EXPECT_EQ(wide["safe_rect"], json::array({0.0, 0.0, 1920.0, 1080.0}));
    // Menu parent: 108 px square with its top-right corner 10.8 px in from
    // the safe area's; the 88.2 px button is centred in it.
    const json menu = wide["regions"]["hud_menu"];
    EXPECT_NEAR(menu[0].get<double>(), 1920 - 10.8 - 54 - 44.1, 1e-9);
    EXPECT_NEAR(menu[1].get<double>(), 10.8 + 54 - 44.1, 1e-9);
    EXPECT_NEAR(menu[2].get<double>() - menu[0].get<double>(), 88.2, 1e-9);
    const json map = wide["regions"]["hud_map_key"];
    EXPECT_NEAR(map[2].get<double>(), 1920 - 135, 1e-9);
    EXPECT_NEAR(map[0].get<double>(), 1920 - 135 - 154.8, 1e-9);
    EXPECT_EQ(wide["safe_rect_format"], "physical-client-ltrb");
    EXPECT_EQ(wide["actuator"], false);

    // A square client is portrait.
    const json square = prepare_hud_geometry(SHIPPED, 1000, 1000, 100);
    EXPECT_EQ(square["profile"]["orientation"], "portrait");
    const double s = square["canvas_scale"].get<double>();
    EXPECT_DOUBLE_EQ(s, 1000.0 / 1920.0);
    EXPECT_EQ(square["profile"]["reference_width"], 1080.0);
}

TEST(HudContext, OnePercentageFitsBothGlyphs) {
    struct Case {
        int width, height, percent;
        bool badge;
    };
    for (const Case c : {Case{1920, 1080, 70, false}, Case{1920, 1080, 80, true}, Case{1920, 1080, 90, false}, Case{1920, 1080, 100, true},
                         Case{1280, 720, 80, false}, Case{1080, 1920, 90, true},
                         // The half window: its glyphs at full scale are only a few
                         // pixels larger than at 90 %, which must not fit too.
                         Case{960, 540, 100, false}, Case{960, 540, 100, true}, Case{960, 540, 90, false}, Case{960, 540, 70, true}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " + std::to_string(c.percent) + (c.badge ? " with badge" : ""));
        const json context = read_context(SHIPPED, field_frame(c.width, c.height, c.percent, c.badge), window_of(c.width, c.height), nullptr,
                                          "2026-05-01T00:00:02+00:00");
        ASSERT_TRUE(context["ok"].get<bool>()) << context["missing"] << context["candidates"];
        EXPECT_TRUE(context["field_hud"].get<bool>());
        EXPECT_EQ(context["profile"]["percent"], c.percent);
        EXPECT_EQ(context["profile"]["binding"], "two_current_glyphs_inside_source_parents_at_unique_scale");
        EXPECT_EQ(context["candidates"].size(), 4u);
        for (const char* id : {"hud_menu", "hud_map_key"}) {
            const json& hit = context["hits"][id];
            EXPECT_GE(hit["score"].get<double>(), 0.82);
            EXPECT_LE(hit["score"].get<double>(), 1.0);
            EXPECT_EQ(hit["basis"], "upper_right_glyph_and_immediate_outline");
        }
        EXPECT_EQ(context["viewport"], json({{"width", c.width}, {"height", c.height}, {"origin", {100, 50}}}));
        EXPECT_EQ(context["frame_observed_at"], "2026-05-01T00:00:02+00:00");
        EXPECT_EQ(context["uncertainty"].size(), 2u);
        EXPECT_EQ(context["current_instance_memory_read"], false);
        EXPECT_EQ(context["game_input_sent"], false);
    }
}

TEST(HudContext, GapsAndRefusals) {
    // The HUD hidden: only the minimap, no menu button.
    fixtures::FrameBuilder hidden(1920, 1080, {60, 96, 140});
    json geometry = prepare_hud_geometry(SHIPPED, 1920, 1080, 90);
    geometry["regions"].erase("hud_menu");
    fixtures::field_hud(hidden, geometry, 0.9);
    json context = read_context(SHIPPED, hidden.image(), window_of(1920, 1080));
    EXPECT_FALSE(context["ok"].get<bool>());
    EXPECT_FALSE(context["field_hud"].get<bool>());
    EXPECT_EQ(context["missing"], json::array({"current_HUD_menu_and_M_source_scale_match"}));
    ASSERT_EQ(context["candidates"].size(), 4u);
    for (const json& candidate : context["candidates"]) {
        EXPECT_FALSE(candidate["matched"].get<bool>());
        EXPECT_TRUE(candidate["hits"]["hud_menu"].is_null());
    }
    EXPECT_TRUE(context["profile"].is_null());
    EXPECT_TRUE(context["canvas_scale"].is_null());

    // Refused before any matching.
    struct Refusal {
        const char* what;
        cv::Mat frame;
        json window;
        const char* missing;
    };
    json blocked = window_of(1920, 1080);
    blocked["access_blocker"] = "elevated_process";
    json loose = window_of(1920, 1080);
    loose["client_rect"] = json::array({0, 0, 1920.5, 1080});
    json empty = window_of(1920, 1080);
    empty["client_rect"] = json::array({10, 10, 10, 900});
    json physical = window_of(1920, 1080);
    physical.erase("client_rect");
    physical["physical_client_rect"] = json::array({0, 0, 1920, 1081});
    const cv::Mat frame = field_frame(1920, 1080, 90);
    for (const Refusal& r : {Refusal{"one pixel short", field_frame(1920, 1079, 90), window_of(1920, 1080), "capture_and_physical_client_size_mismatch"},
                             Refusal{"physical rect one pixel off", frame, physical, "capture_and_physical_client_size_mismatch"},
                             Refusal{"access blocked", frame, blocked, "window_access_blocked"},
                             Refusal{"not whole numbers", frame, loose, "physical_client_rect_required"},
                             Refusal{"empty client", frame, empty, "physical_client_rect_invalid"}}) {
        SCOPED_TRACE(r.what);
        const json refused = read_context(SHIPPED, r.frame, r.window);
        EXPECT_FALSE(refused["ok"].get<bool>());
        EXPECT_EQ(refused["missing"], json::array({r.missing}));
        EXPECT_TRUE(refused["candidates"].empty());
    }

    // Glyphs of two percentages, each inside both percentages' regions.
    fixtures::FrameBuilder twice(1920, 1080, {60, 96, 140});
    const json at80 = prepare_hud_geometry(SHIPPED, 1920, 1080, 80);
    const json at90 = prepare_hud_geometry(SHIPPED, 1920, 1080, 90);
    const auto left_top = [](const json& a, const json& b, const char* id) {
        return cv::Point(static_cast<int>(std::max(a["regions"][id][0].get<double>(), b["regions"][id][0].get<double>())) + 1,
                         static_cast<int>(std::max(a["regions"][id][1].get<double>(), b["regions"][id][1].get<double>())) + 1);
    };
    const cv::Point menu = left_top(at80, at90, "hud_menu");
    const cv::Point map = left_top(at80, at90, "hud_map_key");
    twice.paste(fixtures::hud_glyph(fixtures::HudGlyph::menu, 0.8), menu);
    twice.paste(fixtures::hud_glyph(fixtures::HudGlyph::menu, 0.9), menu + cv::Point(36, 36));
    twice.paste(fixtures::hud_glyph(fixtures::HudGlyph::map_key, 0.8), map);
    twice.paste(fixtures::hud_glyph(fixtures::HudGlyph::map_key, 0.9), map + cv::Point(40, 40));
    context = read_context(SHIPPED, twice.image(), window_of(1920, 1080));
    EXPECT_FALSE(context["ok"].get<bool>());
    EXPECT_EQ(context["missing"], json::array({"unique_current_canvas_scale"})) << context["candidates"];
}

// The hit box is the glyph's own place in its region, wherever the glyph
// sits; the flat screen around it leaves the placements there without a
// defined score.
TEST(HudContext, TheHitIsWhereTheGlyphIsDrawn) {
    const json geometry = prepare_hud_geometry(SHIPPED, 1920, 1080, 90);
    const auto corner = [&geometry](const char* id) {
        const json& r = geometry["regions"][id];
        return cv::Point(static_cast<int>(std::ceil(r[0].get<double>())), static_cast<int>(std::ceil(r[1].get<double>())));
    };
    struct Case {
        const char* what;
        cv::Point menu, map;  // offsets from the regions' top-left corners
    };
    for (const Case& c : {Case{"at the corners", {0, 0}, {0, 0}}, Case{"inside", {3, 5}, {21, 9}}, Case{"low and right", {6, 1}, {40, 33}}}) {
        SCOPED_TRACE(c.what);
        fixtures::FrameBuilder b(1920, 1080, {60, 96, 140});
        const cv::Mat menu = fixtures::hud_glyph(fixtures::HudGlyph::menu, 0.9);
        const cv::Mat map = fixtures::hud_glyph(fixtures::HudGlyph::map_key, 0.9);
        const cv::Point menu_at = corner("hud_menu") + c.menu;
        const cv::Point map_at = corner("hud_map_key") + c.map;
        b.paste(menu, menu_at);
        b.paste(map, map_at);
        const json context = read_context(SHIPPED, b.image(), window_of(1920, 1080));
        ASSERT_TRUE(context["ok"].get<bool>()) << context["missing"] << context["candidates"];
        EXPECT_EQ(context["profile"]["percent"], 90);
        for (const auto& [id, at, glyph] : {std::tuple{"hud_menu", menu_at, menu}, std::tuple{"hud_map_key", map_at, map}}) {
            SCOPED_TRACE(id);
            const json& box = context["hits"][id]["box"];
            ASSERT_TRUE(box.is_array()) << context["hits"];
            EXPECT_NEAR(box[0].get<int>(), at.x, 1);
            EXPECT_NEAR(box[1].get<int>(), at.y, 1);
            EXPECT_NEAR(box[2].get<int>() - box[0].get<int>(), glyph.cols, 1);
            EXPECT_NEAR(box[3].get<int>() - box[1].get<int>(), glyph.rows, 1);
        }
    }
}

// A region's search is kept with the region's pixels: the same pixels are
// answered as they were first fitted, other pixels in the same regions are
// searched again (the HUD gone, the glyphs moved, the first frame back).
TEST(HudContext, AFitKeptForAFramesPixelsAnswersOnlyThosePixels) {
    const cv::Mat fitted = field_frame(1920, 1080, 90);
    const cv::Mat moved = field_frame(1920, 1080, 80);
    const fixtures::FrameBuilder gone(1920, 1080, {60, 96, 140});
    const auto fit_of = [](const cv::Mat& frame) {
        json context = read_context(SHIPPED, frame, window_of(1920, 1080), nullptr, "2026-05-01T00:00:02+00:00");
        context.erase("observed_at");
        return context;
    };
    const json first = fit_of(fitted);
    ASSERT_TRUE(first["ok"].get<bool>()) << first["missing"];
    EXPECT_EQ(first["profile"]["percent"], 90);
    EXPECT_EQ(fit_of(fitted), first);
    const json none = fit_of(gone.image());
    EXPECT_FALSE(none["ok"].get<bool>());
    EXPECT_EQ(none["missing"], json::array({"current_HUD_menu_and_M_source_scale_match"}));
    const json other = fit_of(moved);
    ASSERT_TRUE(other["ok"].get<bool>()) << other["missing"];
    EXPECT_EQ(other["profile"]["percent"], 80);
    EXPECT_EQ(fit_of(fitted), first);
}

TEST(HudContext, SavedSettingsAreComparedNeverDecisive) {
    const cv::Mat frame = field_frame(1920, 1080, 90);
    const json saved_auto = {{"style", "auto"}, {"percent", 0}, {"available", true}, {"signature", "x"}, {"reason", ""},
                             {"source_paths", json::array()}, {"observed_at", 1.0}};
    json pc70 = saved_auto;
    pc70["style"] = "pc";
    pc70["percent"] = 70;
    json unavailable = saved_auto;
    unavailable["available"] = false;
    int asked = 0;
    const CurrentContextReader reader(SHIPPED, [&] {
        ++asked;
        auto settings = std::make_shared<mini_torvek::GameUiSettings>();
        settings->style = "auto";
        settings->signature = "x";
        settings->observed_at = 1.0;
        return mini_torvek::GameUiSettingsPtr(std::move(settings));
    });
    json context = reader(frame, window_of(1920, 1080));
    EXPECT_EQ(asked, 1);
    ASSERT_TRUE(context["ok"].get<bool>());
    EXPECT_EQ(context["saved_settings"], saved_auto);
    EXPECT_EQ(context["saved_settings_match_current_pixels"], true);  // "auto" on a 1080 short side is 90

    context = reader.identify(frame, window_of(1920, 1080), pc70);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(context["ok"].get<bool>());
    EXPECT_EQ(context["saved_settings_match_current_pixels"], false);

    context = CurrentContextReader(SHIPPED).identify(frame, window_of(1920, 1080), unavailable);
    EXPECT_TRUE(context["ok"].get<bool>());
    EXPECT_EQ(context["saved_settings"], unavailable);
    EXPECT_FALSE(context.contains("saved_settings_match_current_pixels"));
}

TEST(HudContext, ShippedTemplatesAreTheGeneratorsDrawingsAndAreChecked) {
    for (const auto& [file, glyph] : {std::pair{"hud_menu.png", fixtures::HudGlyph::menu}, std::pair{"hud_map_key.png", fixtures::HudGlyph::map_key}}) {
        const DecodedRgb shipped = decode_png(base::read_file(fs::path(TORVEK_BIN_DIR) / "data/arbeit-context" / file));
        const cv::Mat drawn = fixtures::hud_glyph(glyph, 1.0);
        ASSERT_EQ(shipped.width, drawn.cols);
        ASSERT_EQ(shipped.height, drawn.rows);
        EXPECT_EQ(shipped.bytes, std::string(reinterpret_cast<const char*>(drawn.data), drawn.total() * 3)) << file;
    }

    const cv::Mat frame = field_frame(1920, 1080, 90);
    // A copy of the data whose menu template no longer has its pinned digest.
    fixtures::TempDir dir;
    fs::create_directories(dir.path() / "data");
    fs::copy(fs::path(TORVEK_BIN_DIR) / "data/arbeit-context", dir.path() / "data/arbeit-context");
    const cv::Mat other = fixtures::hud_glyph(fixtures::HudGlyph::menu, 1.0, true);
    base::write_file_atomic(dir.path() / "data/arbeit-context/hud_menu.png",
                            encode_png({other.cols, other.rows, std::string_view(reinterpret_cast<const char*>(other.data), other.total() * 3)}));
    const json context = read_context(dir.path(), frame, window_of(1920, 1080));
    EXPECT_FALSE(context["ok"].get<bool>());
    EXPECT_EQ(context["missing"], json::array({"hud_template_hash_mismatch:hud_menu"}));
    EXPECT_THROW(prepare_hud_geometry(dir.path(), 1920, 1080, 90), std::invalid_argument);

    // Rules without a portrait profile are broken data, not a gap.
    json rules = base::read_json_file_strict(dir.path() / "data/arbeit-context/rules.json");
    rules["canvas_profiles"].erase(1);
    base::write_file_atomic(dir.path() / "data/arbeit-context/rules.json", rules.dump());
    fixtures::TempDir other_root;
    fs::create_directories(other_root.path() / "data");
    fs::copy(dir.path() / "data/arbeit-context", other_root.path() / "data/arbeit-context");
    fs::copy_file(fs::path(TORVEK_BIN_DIR) / "data/arbeit-context/hud_menu.png", other_root.path() / "data/arbeit-context/hud_menu.png",
                  fs::copy_options::overwrite_existing);
    EXPECT_THROW(read_context(other_root.path(), cv::Mat(1920, 1080, CV_8UC3, cv::Scalar(0, 0, 0)), window_of(1080, 1920)), std::logic_error);
    EXPECT_TRUE(read_context(other_root.path(), frame, window_of(1920, 1080))["ok"].get<bool>());
}

TEST(PngFile, DecodesWhatItEncodesAndRefusesOtherKinds) {
    cv::Mat pixels(5, 7, CV_8UC3);
    cv::randu(pixels, 0, 256);
    const std::string bytes(reinterpret_cast<const char*>(pixels.data), pixels.total() * 3);
    const DecodedRgb back = decode_png(encode_png({7, 5, bytes}));
    EXPECT_EQ(back.width, 7);
    EXPECT_EQ(back.height, 5);
    EXPECT_EQ(back.bytes, bytes);
    std::string damaged = encode_png({7, 5, bytes});
    damaged[damaged.size() / 2] ^= 0x40;
    EXPECT_THROW(decode_png(damaged), std::invalid_argument);
    EXPECT_THROW(decode_png("GIF89a"), std::invalid_argument);
}

}  // namespace context_test
}  // namespace torvek2
