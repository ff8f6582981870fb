// Every reader of one frame on the rule data that ships with the program:
// the focused reader's fixed profiles, the current-frame checkpoint readers,
// the fixed-profile dungeon readers and the popup recogniser each read once a
// frame drawn where the shipped regions say their landmarks are, under the
// shipped rules as they stand (nothing stripped, replaced or added).
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "fixtures/fake_ocr.hpp"
#include "fixtures/hud_field.hpp"
#include "fixtures/popup_frames.hpp"
#include "fixtures/popup_pool.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/core/rule_values.hpp"
#include "mini_torvek/observe/adaptive_ui.hpp"
#include "mini_torvek/observe/dungeon_routes.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/fullscreen_popup.hpp"

namespace mini_torvek {
namespace {
namespace shipped_frames {  // apart from the other files of this executable's unity batches

using fixtures::caption_in;
using fixtures::FrameBuilder;
using fixtures::region_box;
using nlohmann::json;

constexpr int WIDE_W = 1920, WIDE_H = 1080;
constexpr int HALF_W = 1916, HALF_H = 2041;
const fixtures::Rgb GREEN{40, 170, 90};

// The shipped region of a geometry key ("coordinates." is implied), or one
// member of a mapping or list of regions.
NormalizedRegion shipped(const std::string& key) { return execution_rules::geometry(key)->get<NormalizedRegion>(); }
NormalizedRegion shipped(const std::string& key, const json& member) {
    return execution_rules::geometry(key)->at(member.is_string() ? json::json_pointer("/" + member.get<std::string>())
                                                                 : json::json_pointer("/" + member.dump()))
        .get<NormalizedRegion>();
}
NormalizedRegion focused(const char* name) { return focused_ocr::observation_roi(fixtures::scoped_rules(), name); }
NormalizedRegion band(const char* name) { return adaptive_ui::observation_roi(fixtures::scoped_rules(), name); }

GameFrame legacy(const FrameBuilder& b) {
    return GameFrame(b.image(), json{{"game_frame_captured_at", 5.0}, {"game_layout_generation", 1}});
}
GameFrame current(const FrameBuilder& b, json extra = json::object()) {
    json info{{"game_ui_nonlegacy", true}, {"game_frame_captured_at", 5.0}, {"game_layout_generation", 2}};
    info.update(extra);
    return GameFrame(b.image(), info);
}

// Green capsules filling each region, each with its caption half as tall.
FrameBuilder capsules(int width, int height, const std::vector<std::pair<NormalizedRegion, std::string>>& buttons) {
    FrameBuilder b(width, height);
    for (const auto& [region, text] : buttons) {
        const cv::Rect box = region_box(region, width, height);
        b.capsule(box, GREEN).centred_text(text, box, box.height / 2, {255, 255, 255});
    }
    return b;
}

std::string roles(const std::optional<adaptive_ui::ResultButtons>& buttons) {
    if (!buttons) return "absent";
    std::string out;
    for (const char* role : {"exit", "retry", "other"}) {
        if (buttons->count(role)) out += std::string(out.empty() ? "" : ",") + role;
    }
    return out;
}
std::string roles(const std::optional<dungeon_routes::FooterButtons>& buttons) {
    if (!buttons) return "absent";
    std::string out;
    for (const char* role : {"exit", "retry", "other"}) {
        if (buttons->count(role)) out += std::string(out.empty() ? "" : ",") + role + "/" + std::to_string(buttons->at(role).footer_count);
    }
    return out;
}
std::string text_of(const std::optional<std::string>& v) { return v ? *v : "none"; }
std::string text_of(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "none"; }
std::string text_of(bool v) { return v ? "true" : "false"; }

struct Reading {
    std::shared_ptr<fixtures::AnnotatedOcrEngine> engine = std::make_shared<fixtures::AnnotatedOcrEngine>();
    FocusedOCR reader{engine};
    // The engine reads what `b` shows.
    const FrameBuilder& show(const FrameBuilder& b) {
        engine->show(b);
        return b;
    }
};

struct ReaderCase {
    std::string name;
    std::function<std::string(Reading&)> run;
    std::string expected;
};

std::vector<ReaderCase> focused_reader_cases() {
    std::vector<ReaderCase> cases;
    const auto signal = [](std::string name, int w, int h, std::vector<std::pair<NormalizedRegion, std::string>> texts,
                           std::string expected) {
        return ReaderCase{std::move(name),
                          [=](Reading& r) {
                              FrameBuilder b(w, h);
                              for (const auto& [region, text] : texts) caption_in(b, text, region);
                              return r.reader.dungeon_signal(fixtures::scoped_rules(), legacy(r.show(b)));
                          },
                          std::move(expected)};
    };
    const auto wide = result_text_regions(fixtures::scoped_rules(), adaptive_ui::PixelSize{WIDE_W, WIDE_H});
    const auto half = result_text_regions(fixtures::scoped_rules(), adaptive_ui::PixelSize{HALF_W, HALF_H});
    cases.push_back(signal("dungeon_signal wide entry", WIDE_W, WIDE_H, {{wide[0], "입장하기"}}, "entry"));
    cases.push_back(signal("dungeon_signal wide result", WIDE_W, WIDE_H, {{wide[0], "다시 하기"}}, "result"));
    cases.push_back(signal("dungeon_signal wide clear", WIDE_W, WIDE_H, {{wide[1], "던전 클리어"}}, "clear_intro"));
    for (std::size_t i = 2; i < wide.size(); ++i) {
        cases.push_back(signal("dungeon_signal wide loot " + std::to_string(i), WIDE_W, WIDE_H, {{wide[i], "발견한 전리품"}},
                               "loot_intro"));
    }
    cases.push_back(signal("dungeon_signal half matching", HALF_W, HALF_H,
                           {{half[0], "모든 플레이어 자동 입장"}, {focused("HALF_MATCH_TITLE_REGION"), "우연한 만남"}},
                           "matching"));
    cases.push_back(signal("dungeon_signal half clear", HALF_W, HALF_H, {{half[1], "목표 클리어"}}, "clear_intro"));
    for (std::size_t i = 2; i < half.size(); ++i) {
        cases.push_back(signal("dungeon_signal half loot " + std::to_string(i), HALF_W, HALF_H, {{half[i], "발견한 전리품"}},
                               "loot_intro"));
    }

    for (const auto& [name, w, h, menu, map] :
         {std::tuple{"field_ready wide", WIDE_W, WIDE_H, "HUD_MENU_REGION", "HUD_MAP_REGION"},
          std::tuple{"field_ready half", HALF_W, HALF_H, "HALF_HUD_MENU_REGION", "HALF_HUD_MAP_REGION"}}) {
        cases.push_back({name,
                         [w = w, h = h, menu = menu, map = map](Reading& r) {
                             FrameBuilder b(w, h);
                             caption_in(b, "ESC", focused(menu));
                             caption_in(b, "M", focused(map));
                             return text_of(r.reader.field_ready(fixtures::scoped_rules(), legacy(r.show(b))));
                         },
                         "true"});
    }
    cases.push_back({"hud_shortcuts wide",
                     [](Reading& r) {
                         // Home, End and ESC side by side across the shortcut band.
                         const NormalizedRegion band = focused("HUD_SHORTCUT_REGION");
                         FrameBuilder b(WIDE_W, WIDE_H);
                         const double step = (band[2] - band[0]) / 3;
                         int i = 0;
                         for (const char* key : {"Home", "End", "ESC"}) {
                             caption_in(b, key, {band[0] + i * step, band[1], band[0] + (i + 1) * step, band[3]});
                             ++i;
                         }
                         const GameFrame frame = legacy(r.show(b));
                         return text_of(hud_shortcuts(fixtures::scoped_rules(), r.reader, &frame));
                     },
                     "true"});

    cases.push_back({"result_reveal_blocker entry",
                     [](Reading& r) {
                         FrameBuilder b(WIDE_W, WIDE_H);
                         caption_in(b, "파티 찾기", focused("REVEAL_BLOCK_FOOTER_REGION"));
                         return text_of(r.reader.result_reveal_blocker(fixtures::scoped_rules(), legacy(r.show(b))));
                     },
                     "entry"});
    cases.push_back({"result_reveal_blocker matching",
                     [](Reading& r) {
                         FrameBuilder b(WIDE_W, WIDE_H);
                         caption_in(b, "모든 플레이어 자동 입장", focused("REVEAL_BLOCK_FOOTER_REGION"));
                         caption_in(b, "우연한 만남", focused("REVEAL_BLOCK_CENTER_REGION"));
                         return text_of(r.reader.result_reveal_blocker(fixtures::scoped_rules(), legacy(r.show(b))));
                     },
                     "matching"});
    cases.push_back({"result_reveal_blocker top notice",
                     [](Reading& r) {
                         FrameBuilder b(WIDE_W, WIDE_H);
                         caption_in(b, "게임을 종료하시겠습니까?", focused("REVEAL_BLOCK_TOP_REGION"));
                         return text_of(r.reader.result_reveal_blocker(fixtures::scoped_rules(), legacy(r.show(b))));
                     },
                     "quit"});

    // The Abyss list: its title and each listed name where the shipped pairs put them.
    for (const auto& [size, title, names] :
         {std::tuple{std::pair{WIDE_W, WIDE_H}, "ABYSS_LIST_TITLE_REGION", "observation.focused_ocr.ABYSS_LIST_NAME_REGIONS"},
          std::tuple{std::pair{HALF_W, HALF_H}, "HALF_ABYSS_LIST_TITLE_REGION",
                     "observation.focused_ocr.HALF_ABYSS_LIST_NAME_REGIONS"}}) {
        const json pairs = *execution_rules::geometry(names);
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            cases.push_back({std::string("abyss_start_screen ") + title + " " + std::to_string(i),
                             [size = size, title = title, names = std::string(names), i](Reading& r) {
                                 const json pair = execution_rules::geometry(names)->at(i);
                                 FrameBuilder b(size.first, size.second);
                                 caption_in(b, "어비스", focused(title));
                                 caption_in(b, pair[1].get<std::string>(), pair[0].get<NormalizedRegion>());
                                 return r.reader.abyss_start_screen(fixtures::scoped_rules(), legacy(r.show(b)));
                             },
                             "list"});
        }
    }

    // Fixed result slots: green bodies with their captions.
    const auto slots = [](const std::string& key, std::vector<std::string> captions) {
        std::vector<std::pair<NormalizedRegion, std::string>> out;
        int i = 0;
        for (const char* role : {"exit", "retry", "other"}) {
            const json value = *execution_rules::geometry(key);
            if (value.contains(role)) out.emplace_back(value[role].get<NormalizedRegion>(), captions.at(i));
            ++i;
        }
        return out;
    };
    const std::vector<std::string> captions = {"나가기", "다시 하기", "다른 던전 가기"};
    for (const auto& [name, w, h, key, module, expected] :
         {std::tuple{"wide abyss", WIDE_W, WIDE_H, "dungeon.routes.ABYSS_RESULT_SLOTS", "abyss", "exit,retry,other"},
          std::tuple{"half abyss", HALF_W, HALF_H, "dungeon.routes.HALF_RESULT_SLOTS", "abyss", "exit,retry,other"},
          std::tuple{"half vanguard", HALF_W, HALF_H, "dungeon.routes.HALF_VANGUARD_RESULT_SLOTS", "vanguard", "exit,retry"}}) {
        cases.push_back({std::string("result_buttons ") + name,
                         [=, w = w, h = h, key = std::string(key), module = std::string(module)](Reading& r) {
                             return roles(r.reader.result_buttons(fixtures::scoped_rules(), legacy(r.show(capsules(w, h, slots(key, captions)))), module));
                         },
                         expected});
    }
    return cases;
}

std::vector<ReaderCase> checkpoint_reader_cases() {
    std::vector<ReaderCase> cases;
    const auto signal = [](std::string name, std::vector<std::pair<const char*, std::string>> texts, std::string expected) {
        return ReaderCase{std::move(name),
                          [=](Reading& r) {
                              FrameBuilder b(WIDE_W, WIDE_H);
                              for (const auto& [region, text] : texts) caption_in(b, text, band(region));
                              return r.reader.dungeon_signal(fixtures::scoped_rules(), current(r.show(b)));
                          },
                          std::move(expected)};
    };
    cases.push_back(signal("dungeon_signal entry", {{"FOOTER_ROI", "입장하기"}}, "entry"));
    cases.push_back(signal("dungeon_signal touch prompt", {{"FOOTER_ROI", "화면을 터치해 주세요"}}, "clear_intro"));
    cases.push_back(signal("dungeon_signal clear", {{"CLEAR_ROI", "던전 클리어!"}}, "clear_intro"));
    cases.push_back(signal("dungeon_signal loot", {{"LOOT_ROI", "발견한 전리품"}}, "loot_intro"));
    cases.push_back(signal("dungeon_signal matching",
                           {{"FOOTER_ROI", "모든 플레이어 자동 입장"}, {"MATCH_TITLE_ROI", "우연한 만남"}}, "matching"));

    cases.push_back({"result_buttons exact captions",
                     [](Reading& r) {
                         // Three capsules in a row across the middle of the footer band.
                         const NormalizedRegion footer = band("FOOTER_ROI");
                         const double w = (footer[2] - footer[0]) / 7, top = footer[1] + (footer[3] - footer[1]) * 0.3,
                                      bottom = footer[1] + (footer[3] - footer[1]) * 0.7;
                         std::vector<std::pair<NormalizedRegion, std::string>> row;
                         int i = 0;
                         for (const char* caption : {"나가기", "다시하기", "다른던전가기"}) {
                             const double left = footer[0] + (1 + 2 * i++) * w;
                             row.push_back({{left, top, left + w, bottom}, caption});
                         }
                         return roles(r.reader.result_buttons(fixtures::scoped_rules(), current(r.show(capsules(WIDE_W, WIDE_H, row))), "abyss"));
                     },
                     "exit,retry,other"});

    cases.push_back({"field_ready without prepared regions",
                     [](Reading& r) {
                         // A 4:3 client not flagged as a current capture reads the authored HUD band.
                         const NormalizedRegion hud = band("HUD_ROI");
                         const double x1 = hud[0] + (hud[2] - hud[0]) * 0.75, mid = (hud[1] + hud[3]) / 2;
                         FrameBuilder b(1600, 1200);
                         caption_in(b, "ESC", {x1, hud[1], hud[2], mid});
                         caption_in(b, "M", {x1, mid, hud[2], hud[3]});
                         return text_of(r.reader.field_ready(fixtures::scoped_rules(), legacy(r.show(b))));
                     },
                     "true"});
    // The field's markers where each shipped client's pool puts them, and
    // the same frame with a panel over the menu.
    for (const fixtures::ShippedClient& client : fixtures::SHIPPED_CLIENTS) {
        for (const bool covered : {false, true}) {
            cases.push_back({std::string("field_ready with the shipped ") + client.name + " pool's regions" +
                                 (covered ? ", menu covered" : ""),
                             [client, covered](Reading& r) {
                                 const json hud = fixtures::hud_regions(client.pool());
                                 return text_of(r.reader.field_ready(
                                     fixtures::scoped_rules(),
                                     current(r.show(fixtures::hud_field_frame(hud, client.width, client.height, covered)),
                                             {{"prepared_hud_regions", hud}})));
                             },
                             covered ? "false" : "true"});
        }
    }
    cases.push_back({"quit_regions",
                     [](Reading& r) {
                         // The long-session popup's capsule centred in its band.
                         const cv::Rect area = region_box(band("QUIT_ROI"), WIDE_W, WIDE_H);
                         const cv::Rect capsule(area.x + area.width / 2 - 200, area.y + area.height / 2 - 30, 400, 60);
                         FrameBuilder b(WIDE_W, WIDE_H);
                         b.capsule(capsule, GREEN).centred_text("확인", capsule, 28, {255, 255, 255});
                         return std::to_string(adaptive_ui::quit_regions(fixtures::scoped_rules(), current(r.show(b))).size());
                     },
                     "1"});
    cases.push_back({"abyss_start_screen current list",
                     [](Reading& r) {
                         const json hud = fixtures::hud_regions(fixtures::pool_1080p());
                         FrameBuilder b(WIDE_W, WIDE_H);
                         caption_in(b, "어비스", focused("ADAPTIVE_ABYSS_TITLE_REGION"));
                         caption_in(b, "허상의 정박지", focused("ADAPTIVE_ABYSS_NAME_REGION"));
                         return r.reader.abyss_start_screen(fixtures::scoped_rules(), current(r.show(b), {{"prepared_hud_regions", hud}}));
                     },
                     "list"});
    return cases;
}

std::vector<ReaderCase> dungeon_reader_cases() {
    std::vector<ReaderCase> cases;
    for (const std::string module : {"dungeon", "deep", "abyss"}) {
        // The module's shipped palette, else the reader's own.
        const json palette = execution_rules::value("dungeon.option.palette." + module,
                                                   module == "deep" ? json{{"selected", {73, 34, 46}}}
                                                                    : json{{"selected", {46, 22, 113}}});
        cases.push_back({"entry_option_state " + module,
                         [module, colour = palette.is_object() ? palette["selected"] : json{0, 0, 0}](Reading&) {
                             const NormalizedRegion region = shipped("dungeon.routes.CHALLENGE_REGION");
                             FrameBuilder b(WIDE_W, WIDE_H);
                             b.rect(region_box(region, WIDE_W, WIDE_H),
                                    {colour[0].get<std::uint8_t>(), colour[1].get<std::uint8_t>(), colour[2].get<std::uint8_t>()});
                             return text_of(dungeon_routes::entry_option_state(fixtures::scoped_rules(), legacy(b), region, module));
                         },
                         "selected"});
    }
    for (const auto& [colour, state] : {std::pair{GREEN, "true"}, std::pair{fixtures::Rgb{120, 120, 120}, "false"}}) {
        cases.push_back({std::string("matching_toggle_state ") + state,
                         [colour = colour](Reading&) {
                             FrameBuilder b(WIDE_W, WIDE_H);
                             b.rect(region_box(shipped("dungeon.routes.MATCHING_TOGGLE_REGION"), WIDE_W, WIDE_H), colour);
                             return text_of(dungeon_routes::matching_toggle_state(fixtures::scoped_rules(), legacy(b)));
                         },
                         state});
    }
    cases.push_back({"text_toggle_state",
                     [](Reading& r) {
                         const NormalizedRegion region = shipped("dungeon.routes.CHALLENGE_TEXT_REGION");
                         FrameBuilder b(WIDE_W, WIDE_H);
                         caption_in(b, "선택됨", region);
                         return text_of(dungeon_routes::text_toggle_state(fixtures::scoped_rules(), r.reader, legacy(r.show(b)), region));
                     },
                     "true"});
    cases.push_back({"result_footer_buttons exit and retry",
                     [](Reading&) {
                         return roles(dungeon_routes::result_footer_buttons(fixtures::scoped_rules(), legacy(
                             capsules(WIDE_W, WIDE_H, {{shipped("dungeon.routes.COMBAT_EXIT_REGION"), "나가기"},
                                                       {shipped("dungeon.routes.COMBAT_RETRY_REGION"), "다시 하기"}}))));
                     },
                     "exit/2,retry/2"});
    cases.push_back({"result_footer_buttons three slots",
                     [](Reading&) {
                         std::vector<std::pair<NormalizedRegion, std::string>> row;
                         int i = 0;
                         for (const char* role : {"exit", "retry", "other"}) {
                             row.push_back({shipped("dungeon.routes.ABYSS_RESULT_SLOTS", role),
                                            std::vector<std::string>{"나가기", "다시하기", "다른던전"}[i++]});
                         }
                         return roles(dungeon_routes::result_footer_buttons(fixtures::scoped_rules(), legacy(capsules(WIDE_W, WIDE_H, row)), true));
                     },
                     "exit/3,retry/3,other/3"});
    cases.push_back({"free_cta_backing",
                     [](Reading&) {
                         const NormalizedRegion region = shipped("dungeon.routes.FREE_ENTRY_CONFIRM_REGION");
                         FrameBuilder b(WIDE_W, WIDE_H);
                         b.rect(region_box(region, WIDE_W, WIDE_H), {120, 160, 240});
                         return text_of(dungeon_routes::free_cta_backing(fixtures::scoped_rules(), legacy(b), region));
                     },
                     "true"});
    // Every surveyed zone and difficulty of both fixed modules lays out its tape.
    for (const auto& [module, difficulties] :
         {std::pair{"dungeon", "dungeon.routes.DIFFICULTY_REGIONS"}, std::pair{"deep", "dungeon.routes.DEEP_DIFFICULTY_REGIONS"}}) {
        for (const auto& [zone, region] : execution_rules::geometry("dungeon.routes.ZONE_REGIONS")->items()) {
            for (const auto& [difficulty, unused] : execution_rules::geometry(difficulties)->items()) {
                cases.push_back({std::string("initial_tape ") + module + " " + zone + " " + difficulty,
                                 [module = module, zone = zone, difficulty = difficulty](Reading&) {
                                     const json destination{{"section", zone}, {"difficulty", difficulty}};
                                     std::string sizes;
                                     sizes += std::to_string(dungeon_routes::initial_tape(fixtures::scoped_rules(), module, destination).size());
                                     return sizes;
                                 },
                                 "4"});
            }
        }
    }
    return cases;
}

std::vector<ReaderCase> popup_cases() {
    std::vector<ReaderCase> cases;
    // Each kind drawn at the builders' own places (inside the recogniser's
    // default bands), and drawn inside the bands of the pool the shipped
    // data prepares for each shipped client and read through them as the
    // drain reads them.
    const auto detect = [](std::string name, const FrameBuilder& frame, std::optional<json> bands, std::string kind) {
        return ReaderCase{"detect_popup " + name,
                          [frame, bands](Reading& r) {
                              return text_of(fullscreen_popup::detect_popup(
                                  fixtures::scoped_rules(), GameFrame(r.show(frame).image(), json{{"game_frame_captured_at", 3.0}}), r.reader,
                                  bands ? &*bands : nullptr));
                          },
                          kind};
    };
    std::vector<std::tuple<fixtures::PopupPlaces, std::optional<json>, std::string>> drawn = {
        {fixtures::PopupPlaces{}, std::nullopt, ""}};
    for (const fixtures::ShippedClient& client : fixtures::SHIPPED_CLIENTS) {
        const fixtures::PopupBandRegions regions = fixtures::popup_band_regions(client.pool());
        drawn.emplace_back(fixtures::popup_places(regions, client.width, client.height), json(regions),
                           std::string(" shipped ") + client.name);
    }
    for (const auto& [places, bands, suffix] : drawn) {
        cases.push_back(detect("attendance" + suffix, fixtures::attendance_board("출석부 건너뛰기", places), bands, "attendance"));
        cases.push_back(detect("attendance_intro" + suffix, fixtures::attendance_greeting(true, false, places), bands,
                               "attendance_intro"));
        cases.push_back(detect("stella" + suffix, fixtures::stella_popup(fixtures::StellaPhase::select, true, true, places),
                               bands, "stella"));
        cases.push_back(detect("cooperative" + suffix, fixtures::cooperative_popup({255, 255, 255}, places), bands,
                               "cooperative"));
        cases.push_back(detect("cooperative_weekly" + suffix,
                               fixtures::cooperative_weekly("협동 미션 참여하기", {255, 255, 255}, places), bands,
                               "cooperative_weekly"));
        cases.push_back(detect("event" + suffix, fixtures::event_notice(false, places), bands, "event"));
        if (!bands) continue;
        for (const auto& [phase, expected] :
             {std::pair{fixtures::StellaPhase::recommend, "recommend"}, std::pair{fixtures::StellaPhase::select, "select"}}) {
            cases.push_back({"stella_phase" + suffix + " " + expected,
                             [frame = fixtures::stella_popup(phase, true, true, places), bands = *bands](Reading& r) {
                                 return text_of(fullscreen_popup::stella_phase(
                                     fixtures::scoped_rules(), GameFrame(r.show(frame).image(), json{{"game_frame_captured_at", 3.0}}), r.reader,
                                     &bands));
                             },
                             expected});
        }
    }
    return cases;
}

TEST(ShippedReaders, EveryFrameReaderDecidesAFrameDrawnFromTheShippedRegions) {
    const fixtures::ShippedResourceScope resources;
    const fixtures::RulesScope rules(fixtures::shipped_rules());
    for (const auto& [group, cases] : {std::pair{"focused", focused_reader_cases()},
                                       std::pair{"checkpoint", checkpoint_reader_cases()},
                                       std::pair{"dungeon", dungeon_reader_cases()}, std::pair{"popup", popup_cases()}}) {
        for (const ReaderCase& c : cases) {
            Reading r;
            try {
                EXPECT_EQ(c.run(r), c.expected) << group << ": " << c.name;
            } catch (const std::exception& e) {
                ADD_FAILURE() << group << ": " << c.name << ": " << e.what();
            }
        }
    }
}

}  // namespace shipped_frames
}  // namespace
}  // namespace mini_torvek
