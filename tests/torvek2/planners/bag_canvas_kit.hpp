#pragma once
// The canvas document the bag observation builds from the field HUD of a
// client at one UI percentage, as the bag recovery tests plan on it, and the
// rows a bag recovery reads from a snapshot: the user's material policy, the
// official bag rows, the OCR of a search result and the bag observation.

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/rules.hpp"
#include "torvek2/snapshot/current_context.hpp"
#include "torvek2/planners/bag_recovery.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2::bag_kit {

inline nlohmann::json bag_canvas(int width = 1920, int height = 1080, int percent = 70) {
    const nlohmann::json geometry = prepare_hud_geometry(TORVEK_BIN_DIR, width, height, percent);
    const nlohmann::json& safe = geometry["safe_rect"];
    const nlohmann::json& profile = geometry["profile"];
    return {{"source", HUD_CONTEXT_SOURCE},
            {"source_bound", true},
            {"viewport", {{"width", width}, {"height", height}}},
            {"safe_rect", {safe[0], safe[1], safe[2].get<double>() - safe[0].get<double>(), safe[3].get<double>() - safe[1].get<double>()}},
            {"style", "pc"},
            {"pc_percent", percent},
            {"orientation", width > height ? "landscape" : "portrait"},
            {"apply_style_scale", true},
            {"profile",
             {{"reference_width", profile["reference_width"]},
              {"reference_height", profile["reference_height"]},
              {"minimum_width", profile["minimum_width"]},
              {"provenance", "fixture HUD fit"},
              {"confirmed", true}}}};
}

// The user's explicit cleanup policy for one material.
inline nlohmann::json material_policy(const std::string& name = "사과", std::int64_t keep = 10) {
    return {{"policy_id", "p1"}, {"name", name}, {"category", "Ingredient"}, {"keep", keep}, {"source", "explicit_user_policy"}, {"kind", "material"}};
}

// One stack of the official bag list.
inline nlohmann::json bag_item_row(const std::string& name, std::int64_t quantity, std::int64_t locked = 0,
                                   const std::string& category = "Ingredient") {
    return {{"name", name}, {"category", category}, {"quantity", quantity}, {"locked_quantity", locked}, {"scope", "bag"}};
}

// OCR entries that put `text` in the label of the result cell `index`.
inline nlohmann::json result_label_entry(const std::string& text, int index, double score = 0.95) {
    const nlohmann::json rows = bag_recovery::bag_scene_rows(fixtures::shipped_resources(), bag_canvas(), "bag.cleanup");
    const nlohmann::json& roi = rows["bag.result.cell." + std::to_string(index)]["metadata"]["label_roi"];
    const double l = roi[0], t = roi[1], r = roi[2], b = roi[3];
    return {{"text", text}, {"box", {l + (r - l) * 0.1, t + (b - t) * 0.1, r - (r - l) * 0.1, b - (b - t) * 0.1}}, {"score", score}};
}

// What a bag recovery reads from a scripted snapshot `s` (stamped with its
// owner, time and sequence): the official bag holding `items`, no other
// goal's reservations, and the bag observation of this frame at `stage`.
struct BagRecoveryScene {
    std::string stage = "field";
    nlohmann::json blocked = true;
    bool owned = false;
    nlohmann::json results = nlohmann::json::array();
    nlohmann::json items = nlohmann::json::array({bag_item_row("사과", 100)});

    void shape(nlohmann::json& s) const {
        const nlohmann::json when = s["observed_at"];
        s["bag_blocked"] = blocked;
        s["inventory"] = {{"source", "get_items"},          {"observed_at", when},
                          {"character_id", s["character_id"]}, {"session_id", s["session_id"]},
                          {"complete", true},                {"items", items}};
        for (const char* key : {"goal_reservations", "goal_reservation_gaps", "inventory_hold_requests", "objective_evidence", "material_protections"}) {
            s[key] = nlohmann::json::array();
        }
        s["bag_recovery"] = {{"source", bag_recovery::OBSERVATION_SOURCE},
                             {"observed_at", when},
                             {"character_id", s["character_id"]},
                             {"session_id", s["session_id"]},
                             {"frame_id", "frame-" + std::to_string(s["sequence"].get<std::int64_t>())},
                             {"window_signature", "w1"},
                             {"certainty", "confirmed"},
                             {"stage", stage},
                             {"bag_blocked", blocked},
                             {"owned_bag", owned},
                             {"policy", material_policy()},
                             {"layout", bag_canvas()},
                             {"search_results", results},
                             {"input_interval_seconds", 0.5}};
        if (stage == "search_results") s["bag_recovery"].update({{"search_name", "사과"}, {"category", "Ingredient"}});
    }
};

}  // namespace torvek2::bag_kit
