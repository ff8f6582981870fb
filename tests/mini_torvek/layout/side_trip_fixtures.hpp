#pragma once
// Rule files of the Abyss wipe and repair screens with round numbers, and a
// route-state font table covering the captions these tests measure.

#include <string>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"

namespace mini_torvek::side_trip_fixtures {

using nlohmann::json;

inline json hud_magnets(json landscape_map = {-136, -16, 240, 240}) {
    return {{"coordinates.observation.hud.magnets",
             {{"landscape", {{"map", landscape_map}}}, {"portrait", {{"map", {-128, -16, 220, 220}}}}}}};
}

inline json wipe_rules() {
    return {{"schema", 1},
            {"revision", "fixture-wipe-1"},
            {"provenance", {{"note", "fixture"}, {"exit_icon", "Icon_Exit"}}},
            {"visibility_limits", {{"minimum_icon_fill", 0.3}}},
            {"hud",
             {{"map_rule", "observation.hud.magnets"},
              {"map_parent", {{"anchor_min", {1, 1}}, {"anchor_max", {1, 1}}, {"pivot", {1, 1}}}},
              {"exit_magnet",
               {{"anchor_min", {0, 0}}, {"anchor_max", {0, 0}}, {"pivot", {0, 1}}, {"position", {0, -8}}, {"size", {80, 80}}}},
              {"button_size", 72},
              {"click_inset", 8},
              {"icon_size", 48}}},
            {"title",
             {{"header_top", 48}, {"message_min_height", 48}, {"message_max_height", 160}, {"spacing", 12}, {"text_height", 40},
              {"side_margin", 32}, {"expected_text", "전투 불능"}, {"source_text_key", "fixture.revive"}}},
            {"footer",
             {{"width", 640}, {"parent_height", 160}, {"bottom_landscape", 32}, {"bottom_portrait", 48}, {"landscape_right", 48},
              {"animation_drop", 24}, {"button_height", 96}, {"flow_gap", 16}, {"entrance_seconds", 0.3},
              {"source_functions", {1520}}}},
            {"popup",
             {{"width", 640}, {"bottom", 0}, {"padding_x", 24}, {"padding_bottom", 24}, {"button_gap", 16}, {"button_height", 80},
              {"question_text", "나가시겠습니까?"}, {"confirm_text", "확인"}, {"cancel_text", "취소"}, {"source_functions", {206, 210}}}}};
}

inline json transform(json anchor_min, json anchor_max, json pivot, json position, json size) {
    return {{"anchor_min", anchor_min}, {"anchor_max", anchor_max}, {"pivot", pivot}, {"position", position}, {"size", size}};
}

inline json repair_rules() {
    const json layout = {
        {"panel", nullptr},
        {"button_parent", transform({0, 0}, {1, 0}, {0.5, 0}, {0, 24}, {-48, 200})},
        {"price", {{"format", "{} 골드"}, {"fontSize", 22}, {"defaultFontVariation", 1}, {"customGlyphs", json::array()},
                   {"textAreaMaxSize", {{"x", 200}}}}},
        {"label", {{"fontSize", 24}, {"defaultFontVariation", 0}, {"textAreaMaxSize", {{"x", 220}}}}},
        {"price_padding", {{"m_Left", 8}, {"m_Right", 8}}},
        {"content", {{"m_Padding", {{"m_Left", 24}, {"m_Right", 24}}}, {"m_Spacing", 12}}},
        {"gap", 12},
        {"button_height", 80}};
    return {{"schema", 1},
            {"revision", "fixture-repair-1"},
            {"labels",
             {{"repair", "수리"}, {"tools_repair", "도구 수리"}, {"equipped_repair", "장착 수리"}, {"all_repair", "전체 수리"},
              {"warning", "경고"}, {"party_warning", "파티 경고"}}},
            {"dialogue_advance", transform({0, 0}, {1, 1}, {0.5, 0.5}, {0, 0}, {0, -200})},
            {"confirmation",
             {{"group", transform({0.5, 0}, {0.5, 0}, {0.5, 0}, {0, 24}, {640, 128})},
              {"layout", {{"m_Padding", {{"m_Left", 24}, {"m_Right", 24}, {"m_Bottom", 24}}}}},
              {"button", {{"size", {592, 80}}}}}},
            {"repair_layout", {{"landscape", layout}, {"portrait", layout}}}};
}

// Route-state fonts: every Hangul syllable of `hangul` one em, digits half, ' ' and ',' a quarter.
inline json route_state_fonts(const std::string& hangul) {
    json advance = json::object();
    for (char c = '0'; c <= '9'; ++c) advance[std::to_string(static_cast<int>(c))] = 500;
    advance[std::to_string(static_cast<int>(' '))] = 250;
    advance[std::to_string(static_cast<int>(','))] = 250;
    const auto* p = reinterpret_cast<const unsigned char*>(hangul.data());
    for (std::size_t i = 0; i < hangul.size();) {
        char32_t cp = 0;
        const std::size_t n = base::decode_utf8(p + i, p + hangul.size(), cp);
        if (n == 0) break;
        advance[std::to_string(static_cast<std::uint32_t>(cp))] = 1000;
        i += n;
    }
    const json font = {{"em", 1000}, {"ascender", 800}, {"descender", -200}, {"line_gap", 0}, {"advance", advance}};
    return {{"fonts", {{"Regular", font}, {"Bold", font}}}};
}

}  // namespace mini_torvek::side_trip_fixtures
