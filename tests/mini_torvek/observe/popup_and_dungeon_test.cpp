// Full-screen popup recognition and its episode, and the fixed-profile
// dungeon readers and gates.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/fake_ocr.hpp"
#include "fixtures/popup_frames.hpp"
#include "fixtures/rules.hpp"
#include "base/json.hpp"
#include "mini_torvek/coords/dungeon_profiles.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/observe/dungeon_routes.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/fullscreen_popup.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using fixtures::FrameBuilder;
using fixtures::StellaPhase;
using nlohmann::json;
namespace fp = fullscreen_popup;

const json PHASE_BANDS = json::parse(fixtures::STELLA_PHASE_BANDS_JSON);

GameFrame popup_frame(const FrameBuilder& b) { return GameFrame(b.image(), json{{"game_frame_captured_at", 3.0}}); }

struct PopupReading {
    std::shared_ptr<fixtures::AnnotatedOcrEngine> engine = std::make_shared<fixtures::AnnotatedOcrEngine>();
    FocusedOCR reader{engine};
    std::optional<std::string> detect(const FrameBuilder& b, const json* bands = nullptr) {
        engine->show(b);
        return fp::detect_popup(fixtures::scoped_rules(), popup_frame(b), reader, bands);
    }
};

// Run under the recogniser's built-in defaults and under the shipped rules,
// whose values the program uses as they stand.
class PopupRecognitionUnderRules : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Rules, PopupRecognitionUnderRules, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Shipped" : "Defaults"; });

TEST_P(PopupRecognitionUnderRules, LandmarksAndCaptionsDecideTheKind) {
    fixtures::RulesScope rules(GetParam() ? fixtures::shipped_rules() : fixtures::rule_snapshot(json::object()));
    struct Case {
        const char* name;
        FrameBuilder frame;
        std::optional<std::string> kind;
    };
    FrameBuilder x_with_event = fixtures::event_notice(true);
    const std::vector<Case> cases = {
        {"attendance", fixtures::attendance_board(), "attendance"},
        {"skip pixels, another caption", fixtures::attendance_board("건너뛰기"), std::nullopt},
        {"greeting", fixtures::attendance_greeting(), "attendance_intro"},
        {"greeting with the X", fixtures::attendance_greeting(true, true), std::nullopt},
        {"dialogue without the pill", fixtures::attendance_greeting(false), std::nullopt},
        {"stella", fixtures::stella_popup(StellaPhase::select), "stella"},
        {"stella texts without the X", fixtures::stella_popup(StellaPhase::select, true, false), std::nullopt},
        {"X without stella texts", fixtures::stella_popup(StellaPhase::select, false, true), std::nullopt},
        {"X over an event", x_with_event, "event"},
        {"cooperative", fixtures::cooperative_popup(), "cooperative"},
        {"cooperative without confirm ink", fixtures::cooperative_popup({150, 150, 150}), std::nullopt},
        {"weekly report", fixtures::cooperative_weekly(), "cooperative_weekly"},
        {"weekly report, another join caption", fixtures::cooperative_weekly("참여하기"), std::nullopt},
        {"weekly report without ink", fixtures::cooperative_weekly("협동 미션 참여하기", {150, 150, 150}), std::nullopt},
        {"event", fixtures::event_notice(), "event"},
        {"field", FrameBuilder(1920, 1080), std::nullopt},
    };
    for (const Case& c : cases) {
        PopupReading r;
        EXPECT_EQ(r.detect(c.frame), c.kind) << c.name;
    }
    // A plain field costs no text recognition at all.
    PopupReading r;
    r.detect(FrameBuilder(1920, 1080));
    EXPECT_EQ(r.engine->calls, 0);
}

TEST(PopupRecognition, StellaPhasesNeedTheirOwnBands) {
    fixtures::RulesScope rules(json::object());
    PopupReading r;
    const auto phase = [&](const FrameBuilder& b, const json* bands) {
        r.engine->show(b);
        return fp::stella_phase(fixtures::scoped_rules(), popup_frame(b), r.reader, bands);
    };
    EXPECT_EQ(phase(fixtures::stella_popup(StellaPhase::recommend), &PHASE_BANDS), "recommend");
    EXPECT_EQ(phase(fixtures::stella_popup(StellaPhase::select), &PHASE_BANDS), "select");
    json without_confirm = PHASE_BANDS;
    without_confirm.erase("stella_confirm");
    EXPECT_EQ(phase(fixtures::stella_popup(StellaPhase::select), &without_confirm), std::nullopt);
    EXPECT_EQ(phase(fixtures::stella_popup(StellaPhase::select), nullptr), std::nullopt);
}

TEST(PopupRecognition, BandAndRuleErrors) {
    const FrameBuilder field(1920, 1080);
    PopupReading r;
    struct Case {
        const char* name;
        json rules;
        json bands;
        std::string_view error;
    };
    const std::vector<Case> cases = {
        {"empty band", json::object(), json{{"close", {0.2, 0.5, 0.2, 0.6}}}, fp::ERR_BANDS_OUTSIDE},
        {"right edge exactly 1", json::object(), json{{"close", {0.9, 0.0, 1.0, 0.1}}}, fixtures::NOTHING_THROWN},
        {"past the right edge", json::object(), json{{"close", {0.9, 0.0, 1.01, 0.1}}}, fp::ERR_BANDS_OUTSIDE},
        {"not numbers", json::object(), json{{"close", {0.9, "0", 1.0, 0.1}}}, fp::ERR_BANDS_OUTSIDE},
        {"unknown names are ignored", json::object(), json{{"elsewhere", {2, 2, 3, 3}}}, fixtures::NOTHING_THROWN},
        {"bands not a mapping", json::object(), json::array({0.1, 0.1, 0.2, 0.2}), fp::ERR_BANDS_NOT_MAPPING},
        {"a rule band outside", json{{"popup.bands.close", {0.9, 0.0, 1.2, 0.1}}}, json(), fp::ERR_BANDS_OUTSIDE},
        {"empty label list", json{{"popup.labels.event_footer", json::array()}}, json(), fp::ERR_LABELS},
        {"blank label", json{{"popup.labels.event_footer", ""}}, json(), fp::ERR_LABELS},
        {"greeting rule not pairs", json{{"popup.labels.attendance_greetings", json::array({"알리사"})}}, json(),
         fp::ERR_GREETINGS},
    };
    for (const Case& c : cases) {
        fixtures::RulesScope rules(c.rules);
        // Frames that reach the rule: an event footer and a greeting.
        const FrameBuilder frame = c.name == std::string("greeting rule not pairs") ? fixtures::attendance_greeting()
                                                                                     : fixtures::event_notice();
        r.engine->show(frame);
        const json* bands = c.bands.is_null() ? nullptr : &c.bands;
        EXPECT_EQ(error_text<std::invalid_argument>([&] { fp::detect_popup(fixtures::scoped_rules(), popup_frame(frame), r.reader, bands); }), c.error)
            << c.name;
    }
    fixtures::RulesScope rules(json{{"popup.labels.event_footer", "이벤트 메뉴"}});
    EXPECT_EQ(r.detect(fixtures::event_notice()), "event");  // one text is a list of one
}

TEST(PopupRecognition, AnEpisodeEndsOnOneChangedLandmarkByte) {
    fixtures::RulesScope rules(json::object());
    const FrameBuilder stella = fixtures::stella_popup(StellaPhase::select);
    fp::PopupEpisode episode;
    episode.remember(fixtures::scoped_rules(), "stella", popup_frame(stella), nullptr, "job");
    ASSERT_EQ(episode.kind(), "stella");
    EXPECT_EQ(episode.match(fixtures::scoped_rules(), popup_frame(stella), nullptr, "job"), "stella");
    EXPECT_EQ(episode.match(fixtures::scoped_rules(), popup_frame(stella), nullptr, "another job"), std::nullopt);
    EXPECT_FALSE(episode.kind());  // cleared

    episode.remember(fixtures::scoped_rules(), "stella", popup_frame(stella), nullptr, "job");
    cv::Mat changed = stella.image().clone();
    changed.at<cv::Vec3b>(50, 300)[0] ^= 1;  // inside stella_title
    EXPECT_EQ(episode.match(fixtures::scoped_rules(), GameFrame(changed, json::object()), nullptr, "job"), std::nullopt);
    EXPECT_FALSE(episode.kind());

    episode.remember(fixtures::scoped_rules(), "stella", popup_frame(stella), nullptr, "job");
    {
        fixtures::RulesScope other(json{{"popup.neutral.color_span", 60}});  // another snapshot digest
        EXPECT_EQ(episode.match(fixtures::scoped_rules(), popup_frame(stella), nullptr, "job"), std::nullopt);
    }
    episode.remember(fixtures::scoped_rules(), "cooperative", popup_frame(fixtures::cooperative_popup()), nullptr, "job");
    EXPECT_FALSE(episode.kind());
    episode.remember(fixtures::scoped_rules(), "stella", popup_frame(fixtures::stella_popup(StellaPhase::select, true, false)), nullptr, "job");
    EXPECT_FALSE(episode.kind());  // no X, no landmark
}

// ---- fixed-profile dungeon readers ----

json dungeon_geometry() {
    return fixtures::geometry_values(json{
        {"dungeon.routes.CHALLENGE_REGION", {0.7, 0.7, 0.8, 0.75}},
        {"dungeon.routes.MATCHING_TOGGLE_REGION", {0.6, 0.89, 0.66, 0.94}},
        {"dungeon.routes.FLOOR_ENTER_REGION", {0.8, 0.88, 0.94, 0.95}},
        {"dungeon.routes.MODE_POINTS", {{"dungeon", {0.12, 0.15}}, {"deep", {0.22, 0.15}}}},
        {"dungeon.routes.MODE_REGIONS", {{"dungeon", {0.08, 0.12, 0.16, 0.18}}, {"deep", {0.18, 0.12, 0.26, 0.18}}}},
        {"dungeon.routes.DIFFICULTY_REGIONS", {{"어려움", {0.48, 0.24, 0.58, 0.3}}}},
        {"dungeon.routes.DEEP_DIFFICULTY_REGIONS", {{"매우 어려움", {0.48, 0.24, 0.58, 0.3}}}},
        {"dungeon.routes.ZONE_POINTS", {{"1-1", {0.4, 0.35}}, {"1-2", {0.5, 0.35}}, {"2-3", {0.6, 0.55}}}},
        {"dungeon.routes.ZONE_REGIONS", {{"1-1", {0.36, 0.3, 0.44, 0.4}}, {"1-2", {0.46, 0.3, 0.54, 0.4}}}},
        {"dungeon.routes.footer_detection",
         {{"wide", {{"size", {1920, 1080}}, {"bounds", {200, 960, 1720, 1075}}}},
          {"half", {{"size", {1916, 2041}}, {"bounds", {100, 1900, 1816, 2030}}}}}},
    });
}

FrameBuilder capsule_row(int count, int spacing) {
    FrameBuilder b(1920, 1080);
    const char* captions[] = {"나가기", "다시하기", "다른던전"};
    for (int i = 0; i < count; ++i) {
        const cv::Rect box(700 + i * spacing, 988, 170, 60);
        b.capsule(box, {40, 170, 90}).centred_text(captions[i], box, 28, {255, 255, 255});
    }
    return b;
}

std::string footer_roles(const std::optional<dungeon_routes::FooterButtons>& buttons) {
    if (!buttons) return "absent";
    std::string out;
    for (const char* role : {"exit", "retry", "other"}) {
        if (!buttons->count(role)) continue;
        out += std::string(out.empty() ? "" : ",") + role + "/" + std::to_string(buttons->at(role).footer_count);
    }
    return out;
}

TEST(DungeonReaders, FooterCapsulesOptionColoursAndToggles) {
    fixtures::RulesScope rules(dungeon_geometry());
    const auto frame = [](const FrameBuilder& b) { return GameFrame(b.image(), json::object()); };
    EXPECT_EQ(footer_roles(dungeon_routes::result_footer_buttons(fixtures::scoped_rules(), frame(FrameBuilder(1920, 1080, {40, 170, 90})))), "absent");
    EXPECT_EQ(footer_roles(dungeon_routes::result_footer_buttons(fixtures::scoped_rules(), frame(capsule_row(3, 230)))), "exit/3,retry/3");
    EXPECT_EQ(footer_roles(dungeon_routes::result_footer_buttons(fixtures::scoped_rules(), frame(capsule_row(3, 230)), true)), "exit/3,retry/3,other/3");
    EXPECT_EQ(footer_roles(dungeon_routes::result_footer_buttons(fixtures::scoped_rules(), frame(capsule_row(2, 330)))), "absent");  // too far apart
    EXPECT_EQ(footer_roles(dungeon_routes::result_footer_buttons(fixtures::scoped_rules(), frame(capsule_row(1, 0)))), "absent");
    EXPECT_TRUE(dungeon_routes::result_footer_ready(fixtures::scoped_rules(), frame(capsule_row(2, 200))));
    // Half window: two capsules 0.18 apart, three 0.12 apart.
    const std::vector<std::pair<std::vector<NormalizedRegion>, std::string>> half = {
        {{{0.30, 0.95, 0.40, 0.98}, {0.48, 0.95, 0.58, 0.98}}, "exit/2,retry/2"},
        {{{0.30, 0.95, 0.40, 0.98}, {0.42, 0.95, 0.52, 0.98}}, "absent"},
        {{{0.30, 0.95, 0.40, 0.98}, {0.42, 0.95, 0.52, 0.98}, {0.54, 0.95, 0.64, 0.98}}, "exit/3,retry/3"},
        {{{0.30, 0.95, 0.40, 0.98}, {0.42, 0.962, 0.52, 0.992}}, "absent"},  // not one row
    };
    for (const auto& [candidates, roles] : half) {
        EXPECT_EQ(footer_roles(dungeon_routes::footer_button_pair(candidates, ClientPixelSize{1916, 2041})), roles);
    }

    const NormalizedRegion challenge{0.7, 0.7, 0.8, 0.75};
    const std::vector<std::tuple<fixtures::Rgb, const char*, std::optional<std::string>>> options = {
        {{46, 22, 113}, "dungeon", "selected"},
        {{129, 99, 255}, "dungeon", "available"},
        {{53, 59, 64}, "deep", "disabled"},
        {{73, 34, 46}, "deep", "selected"},
        {{23, 11, 56}, "dungeon", std::nullopt},  // dimmed by a modal
        {{46, 22, 113}, "deep", std::nullopt},
    };
    for (const auto& [colour, module, state] : options) {
        FrameBuilder b(1920, 1080);
        b.rect(cv::Rect(1344, 756, 192, 54), colour);
        EXPECT_EQ(dungeon_routes::entry_option_state(fixtures::scoped_rules(), frame(b), challenge, module), state) << module;
    }
    FrameBuilder on(1920, 1080), off(1920, 1080), blank(1920, 1080);
    on.rect(cv::Rect(1152, 961, 115, 54), {40, 170, 90});
    off.rect(cv::Rect(1152, 961, 115, 54), {120, 120, 120});
    EXPECT_EQ(dungeon_routes::matching_toggle_state(fixtures::scoped_rules(), frame(on)), true);
    EXPECT_EQ(dungeon_routes::matching_toggle_state(fixtures::scoped_rules(), frame(off)), false);
    EXPECT_EQ(dungeon_routes::matching_toggle_state(fixtures::scoped_rules(), frame(blank)), std::nullopt);
    FrameBuilder cta(1920, 1080);
    cta.rect(cv::Rect(100, 100, 200, 60), {120, 160, 240});
    EXPECT_TRUE(dungeon_routes::free_cta_backing(fixtures::scoped_rules(), frame(cta), {100 / 1920.0, 100 / 1080.0, 300 / 1920.0, 160 / 1080.0}));
    EXPECT_FALSE(dungeon_routes::free_cta_backing(fixtures::scoped_rules(), frame(blank), {100 / 1920.0, 100 / 1080.0, 300 / 1920.0, 160 / 1080.0}));
}

TEST(DungeonReaders, GatesAndDestinations) {
    fixtures::RulesScope rules(dungeon_geometry());
    dungeon_routes::ResultButtonStability stable(0);
    const dungeon_routes::ResultButtonStability::Buttons a{{"exit", {0.3, 0.9, 0.4, 0.95}}};
    dungeon_routes::ResultButtonStability::Buttons shifted = a;
    shifted["exit"][0] += 0.004;
    EXPECT_FALSE(stable.observe(a, 1.0));
    EXPECT_TRUE(stable.observe(a, 1.0));
    EXPECT_FALSE(stable.observe(shifted, 2.0));  // a shift restarts the count
    EXPECT_TRUE(stable.observe(shifted, 2.0));
    EXPECT_FALSE(stable.observe(dungeon_routes::ResultButtonStability::Buttons{}, 3.0));
    dungeon_routes::ResultButtonStability slow(2.5);
    EXPECT_FALSE(slow.observe(a, 10.0));
    EXPECT_FALSE(slow.observe(a, 12.0));
    EXPECT_TRUE(slow.observe(a, 12.5));
    for (const double bad : {-0.1, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(error_text<MiniError>([&] { dungeon_routes::ResultButtonStability s(bad); }),
                  dungeon_routes::MSG_SETTLE_SECONDS);
    }

    dungeon_routes::ResultRevealGate gate;
    gate.observe("loot_intro", 10.0);
    gate.observe("unknown", 11.0);
    gate.observe("clear_intro", 12.0);
    EXPECT_EQ(gate.phase, "clear_intro");
    EXPECT_FALSE(gate.ready(12.9));
    EXPECT_TRUE(gate.ready(13.0));
    gate.observe("result", 14.0);
    EXPECT_FALSE(gate.phase);
    EXPECT_FALSE(gate.ready(20.0));

    const std::vector<std::pair<json, std::string_view>> sections = {
        {"1-2", fixtures::NOTHING_THROWN},
        {"1-2-3", dungeon_routes::MSG_SECTION_FORMAT},
        {"1-a", dungeon_routes::MSG_SECTION_FORMAT},
        {"", dungeon_routes::MSG_SECTION_FORMAT},
        {12, dungeon_routes::MSG_SECTION_FORMAT},
        {"3-1", dungeon_routes::MSG_ZONE_UNSURVEYED},
    };
    for (const auto& [section, message] : sections) {
        EXPECT_EQ(error_text<MiniError>([&, &section = section] { dungeon_routes::destination_key(fixtures::scoped_rules(), json{{"section", section}}); }), message)
            << section.dump();
    }
    EXPECT_EQ(dungeon_routes::destination_key(fixtures::scoped_rules(), json{{"section", "2-3"}}), (ZoneKey{2, 3}));

    const auto tape = dungeon_routes::initial_tape(fixtures::scoped_rules(), "dungeon", json{{"section", "1-2"}, {"difficulty", "어려움"}});
    ASSERT_EQ(tape.size(), 4u);
    EXPECT_EQ(std::get<NormalizedRegion>(tape[0].value), (NormalizedRegion{0.08, 0.12, 0.16, 0.18}));
    EXPECT_EQ(std::get<NormalizedRegion>(tape[2].value), (NormalizedRegion{0.46, 0.3, 0.54, 0.4}));
    EXPECT_EQ(std::get<NormalizedRegion>(tape[3].value), (NormalizedRegion{0.8, 0.88, 0.94, 0.95}));
    EXPECT_EQ(error_text<MiniError>([] { dungeon_routes::initial_tape(fixtures::scoped_rules(), "abyss", json{{"section", "1-2"}}); }),
              dungeon_routes::MSG_FIXED_TAPE_MODULE);
    EXPECT_EQ(error_text<MiniError>([] { dungeon_routes::initial_tape(fixtures::scoped_rules(), "deep", json{{"section", "1-2"}, {"difficulty", "어려움"}}); }),
              dungeon_routes::MSG_DIFFICULTY);
}

TEST(DungeonReaders, TextToggleReadsTheCaption) {
    fixtures::RulesScope rules(dungeon_geometry());
    PopupReading r;
    const std::vector<std::pair<std::string, std::optional<bool>>> cases = {
        {"선택됨", true}, {"도전 선택될 때", true}, {"도전하기", false}, {"보상", std::nullopt}};
    for (const auto& [caption, state] : cases) {
        FrameBuilder b(1920, 1080);
        b.text(caption, cv::Point(1360, 720), 22, {255, 255, 255});
        r.engine->show(b);
        EXPECT_EQ(dungeon_routes::text_toggle_state(fixtures::scoped_rules(), r.reader, GameFrame(b.image(), json::object()), {0.7, 0.65, 0.85, 0.72}),
                  state)
            << caption;
    }
}

// ---- the real models ----

TEST(PopupRecognitionWithModels, EachKindAndBothStellaPhases) {
    fixtures::RulesScope rules(json::object());
    auto reader = FocusedOCR::create(std::filesystem::path(TORVEK_BIN_DIR) / "resources/models");
    const std::vector<std::pair<FrameBuilder, std::string>> kinds = {
        {fixtures::attendance_board(), "attendance"},
        {fixtures::attendance_greeting(), "attendance_intro"},
        {fixtures::stella_popup(StellaPhase::select), "stella"},
        {fixtures::cooperative_popup(), "cooperative"},
        {fixtures::cooperative_weekly(), "cooperative_weekly"},
        {fixtures::event_notice(), "event"},
    };
    for (const auto& [frame, kind] : kinds) EXPECT_EQ(fp::detect_popup(fixtures::scoped_rules(), popup_frame(frame), *reader), kind) << kind;
    EXPECT_EQ(fp::stella_phase(fixtures::scoped_rules(), popup_frame(fixtures::stella_popup(StellaPhase::recommend)), *reader, &PHASE_BANDS), "recommend");
    EXPECT_EQ(fp::stella_phase(fixtures::scoped_rules(), popup_frame(fixtures::stella_popup(StellaPhase::select)), *reader, &PHASE_BANDS), "select");
}

// Every section the shipped catalog offers is a surveyed floor-zone of the
// shipped rules, and every runnable shipped dungeon accepts each of them.
TEST(DungeonRoutes, TheShippedCatalogsSectionsAreSurveyedZones) {
    const fixtures::RulesScope rules(fixtures::shipped_rules());
    use_catalog_folder(fixtures::shipped_resources());
    const json combat = base::read_json_file_strict(fixtures::shipped_resources() / "combat_catalog.json");
    for (const json& row : combat["dungeon"]) {
        const std::string name = row["name"].get<std::string>();
        ASSERT_FALSE(row["sections"].empty()) << name;
        const bool runnable = !row.value("status", "").ends_with("_pending");
        for (const json& section : row["sections"]) {
            EXPECT_EQ(error_text<MiniError>([&] { dungeon_routes::destination_key(*rules.snapshot(), json{{"section", section}}); }),
                      fixtures::NOTHING_THROWN)
                << name << " " << section;
            if (!runnable) continue;
            const json destination = {{"name", name}, {"difficulty", row["difficulties"][0]}, {"party", "함께하기"}, {"section", section}};
            EXPECT_EQ(error_text<MiniError>([&] { dungeon_profiles::validate_destination("dungeon", destination); }),
                      fixtures::NOTHING_THROWN)
                << name << " " << section;
        }
    }
}

}  // namespace
}  // namespace mini_torvek
