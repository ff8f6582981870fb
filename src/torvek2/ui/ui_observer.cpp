#include "torvek2/ui/ui_observer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "torvek2/core/records.hpp"
#include "torvek2/ui/ui_layout_observer.hpp"
#include "torvek2/ui/ui_map.hpp"

namespace torvek2::ui_observer {

using nlohmann::json;

namespace {

std::optional<double> positive_scale(const json& snapshot) {
    const auto scale = number_field(snapshot, "scale");
    if (!scale || !(*scale > 0)) return std::nullopt;
    return scale;
}

bool whole_number(const json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) return true;
    return v.is_number_float() && std::isfinite(v.get<double>()) && v.get<double>() == std::trunc(v.get<double>());
}

}  // namespace

std::string target_of(const json& node) {
    const std::string op = text_field(node, "op").value_or("");
    if (op == "move.target" && text_is(value_of(node, "params"), "role", "acceptance")) return "dialogue.accept";
    const auto it = TARGETS.find(op);
    return it == TARGETS.end() ? std::string() : it->second;
}

json caption_ocr(const json& semantic, const json& snapshot, const cv::Mat& image, json& frame, const OcrRead& ocr) {
    const auto scale = positive_scale(snapshot);
    if (!scale) return semantic;
    std::vector<std::array<int, 4>> boxes;
    for (const json& candidate : array_or_empty(value_of(snapshot, "candidates"))) {
        const auto rect = four_numbers(value_of(candidate, "rect_ui"));
        if (!rect) continue;
        const double left = std::floor((*rect)[0] * *scale), top = std::floor((*rect)[1] * *scale);
        const double right = std::ceil(((*rect)[0] + (*rect)[2]) * *scale), bottom = std::ceil(((*rect)[1] + (*rect)[3]) * *scale);
        if (!(0 <= left && left < right && right <= image.cols && 0 <= top && top < bottom && bottom <= image.rows)) continue;
        const std::array<int, 4> box{static_cast<int>(left), static_cast<int>(top), static_cast<int>(right), static_cast<int>(bottom)};
        if (std::find(boxes.begin(), boxes.end(), box) == boxes.end()) boxes.push_back(box);
    }
    if (boxes.empty()) return semantic;

    json facts = json::array();
    for (const auto& [left, top, right, bottom] : boxes) {
        const json rows = ocr(image(cv::Rect(left, top, right - left, bottom - top)));
        for (const json& row : array_or_empty(rows)) {
            const auto score = number_field(row, "score");
            const auto box = four_numbers(value_of(row, "box"));
            if (!score || *score < CAPTION_MIN_SCORE || !box || !value_of(row, "text").is_string()) continue;
            const std::array<double, 4> shifted{(*box)[0] + left, (*box)[1] + top, (*box)[2] + left, (*box)[3] + top};
            if (!(left <= shifted[0] && shifted[0] < shifted[2] && shifted[2] <= right && top <= shifted[1] && shifted[1] < shifted[3] &&
                  shifted[3] <= bottom)) {
                continue;
            }
            const json fact = {{"observed_text", row["text"]}, {"box", shifted}, {"score", *score}, {"source", CAPTION_SOURCE}};
            if (std::find(facts.begin(), facts.end(), fact) == facts.end()) facts.push_back(fact);
        }
    }

    json out = semantic;
    json regions = json::array();
    for (const auto& box : boxes) regions.push_back(box);
    out["ocr_regions"] = std::move(regions);
    out["source"] = SEMANTIC_WITH_CAPTIONS;
    if (!out["facts"].is_object()) out["facts"] = json::object();
    for (std::size_t i = 0; i < facts.size(); ++i) out["facts"][std::string(CAPTION_FACT_PREFIX) + std::to_string(i)] = facts[i];
    frame["ui_caption_rows"] = facts;
    frame["ui_caption_rows_frame_id"] = is_present(frame, "frame_id") ? frame["frame_id"] : value_of(frame, "observation_id");
    return out;
}

json bind_named_dialogue(const json& current_ui, const json& node, const json& semantic) {
    json out = current_ui;
    const std::string target = target_of(node);
    const json map = ui_map();
    const json& entry = value_of(value_of(map, "targets"), target);
    const json& snapshot = value_of(current_ui, "layout_snapshot");
    const json& label = value_of(entry, "label");
    const bool talk = text_is(node, "op", "dialogue.talk");

    std::vector<const json*> descriptors;
    for (const json& row : array_or_empty(value_of(value_of(value_of(snapshot, "details"), "model"), "rows"))) {
        const json& values = value_of(row, "values");
        if (!values.is_object() || !values.contains("keywordId") || !value_of(values, "displayName").is_string()) continue;
        const json& name = values["displayName"];
        const bool labelled = label.is_array() ? std::find(label.begin(), label.end(), name) != label.end() : name == label;
        if (talk || labelled) descriptors.push_back(&values);
    }
    if (descriptors.size() != 1) return out;
    const json& descriptor = *descriptors.front();

    const json& tags = array_or_empty(value_of(entry, "runtime_layout_tags"));
    std::vector<const json*> candidates;
    for (const json& candidate : array_or_empty(value_of(snapshot, "candidates"))) {
        if (std::find(tags.begin(), tags.end(), value_of(candidate, "tag")) != tags.end()) candidates.push_back(&candidate);
    }

    const json& event = value_of(descriptor, "onClickEvent");
    const bool event_known = value_of(event, "event_present") == true && whole_number(value_of(event, "event_id"));
    const auto scale = positive_scale(snapshot);
    const std::array<std::pair<std::string_view, std::function<std::vector<const json*>()>>, 3> rules = {{
        {RULE_EVENT,
         [&] {
             std::vector<const json*> hits;
             for (const json* c : candidates) {
                 if (event_known && whole_number(value_of(*c, "model_event_id")) && value_of(*c, "model_event_id") == event["event_id"]) {
                     hits.push_back(c);
                 }
             }
             return hits;
         }},
        {RULE_NAME,
         [&] {
             std::vector<const json*> hits;
             for (const json* c : candidates) {
                 if (is_present(*c, "name") && value_of(*c, "name") == descriptor["keywordId"]) hits.push_back(c);
             }
             return hits;
         }},
        {RULE_CAPTION,
         [&] {
             std::vector<const json*> hits;
             const json& facts = value_of(semantic, "facts");
             if (!scale || !facts.is_object()) return hits;
             for (const json& fact : facts) {
                 const auto box = four_numbers(value_of(fact, "box"));
                 if (!box || value_of(fact, "observed_text") != descriptor["displayName"]) continue;
                 for (const json* c : candidates) {
                     if (ui_layout_observer::candidate_holds(*c, *scale, *box)) hits.push_back(c);
                 }
             }
             return hits;
         }},
    }};
    for (const auto& rule : rules) {
        const std::vector<const json*> hits = rule.second();
        if (hits.size() != 1) continue;
        json binding = *hits.front();
        binding["frame_id"] = value_of(current_ui, "frame_id");
        binding["screen"] = value_of(entry, "screen");
        binding["label"] = descriptor["displayName"];
        binding["source_bound"] = true;
        binding["layout_stable"] = value_of(snapshot, "layout_stable") == true;
        binding["semantic_unique"] = true;
        binding["enabled"] = value_of(descriptor, "isEnable");
        binding["occluded"] = nullptr;
        binding["current_identity_bound"] = false;
        binding["descriptor"] = descriptor;
        if (!has_text(binding, "rect_source")) binding["rect_source"] = "current-mmml-output";
        binding["layout_source"] = value_of(snapshot, "source");
        binding["layout_revision"] = value_of(snapshot, "source_hash");
        binding["semantic_binding"] = rule.first;
        out["bindings"] = {{target, std::move(binding)}};
        json kept = json::array();
        for (const json& text : array_or_empty(value_of(current_ui, "missing"))) {
            if (!(text.is_string() && text.get_ref<const std::string&>().starts_with(GLYPH_MISSING_PREFIX))) kept.push_back(text);
        }
        out["missing"] = std::move(kept);
        return out;
    }
    return out;
}

}  // namespace torvek2::ui_observer
