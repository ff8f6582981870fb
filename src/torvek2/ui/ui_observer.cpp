#include "torvek2/ui/ui_observer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "torvek2/records/records.hpp"
#include "torvek2/ui/ui_layout_observer.hpp"
#include "torvek2/ui/ui_map.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/records/target_candidate.hpp"
#include "torvek2/records/dialogue_read.hpp"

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
        for (const OcrTextRow& row : ocr(image(cv::Rect(left, top, right - left, bottom - top)))) {
            const std::array<double, 4>& box = row.box;
            if (!std::isfinite(row.score) || row.score < CAPTION_MIN_SCORE ||
                !std::all_of(box.begin(), box.end(), [](double v) { return std::isfinite(v); })) {
                continue;
            }
            const std::array<double, 4> shifted{box[0] + left, box[1] + top, box[2] + left, box[3] + top};
            if (!(left <= shifted[0] && shifted[0] < shifted[2] && shifted[2] <= right && top <= shifted[1] && shifted[1] < shifted[3] &&
                  shifted[3] <= bottom)) {
                continue;
            }
            const json fact = {{"observed_text", row.text}, {"box", shifted}, {"score", row.score}, {"source", CAPTION_SOURCE}};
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

json bind_named_dialogue(const std::filesystem::path& data_root, const json& current_ui, const json& node, const json& semantic) {
    json out = current_ui;
    const std::string target = target_of(node);
    const std::shared_ptr<const json> map = current_ui_map(data_root);
    const json& entry = value_of(value_of(*map, "targets"), target);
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
        // The sources the control's native geometry was read from stand
        // beside the layout's, as the typed delivery read keeps them.
        json& hashes = out["source_hashes"];
        if (!hashes.is_array()) hashes = json::array();
        for (const json* from : {&value_of(binding, "source_hashes"), &value_of(value_of(binding, "native_geometry_proof"), "source_hashes")}) {
            for (const json& h : array_or_empty(*from)) {
                if (std::find(hashes.begin(), hashes.end(), h) == hashes.end()) hashes.push_back(h);
            }
        }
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

namespace {

bool is_dialogue(std::string_view op) { return op == "dialogue.talk" || op == "dialogue.accept" || op == "dialogue.report"; }

bool has_candidates(const json& current_ui) {
    const json& candidates = value_of(value_of(current_ui, "layout_snapshot"), "candidates");
    return candidates.is_array() && !candidates.empty();
}


void append_all(json& to, const json& rows) {
    if (!to.is_array()) to = json::array();
    for (const json& row : array_or_empty(rows)) to.push_back(row);
}

void merge_into(json& target, const json& fields) {
    for (const auto& [key, value] : fields.items()) target[key] = value;
}

// The three owner texts of the layout read that a proven dialogue owner or
// request answers; `keep` receives what was taken out.
void take_legacy_owner_texts(json& current_ui, json* keep) {
    const json& gap = value_of(value_of(value_of(value_of(current_ui, "layout_snapshot"), "details"), "dialogue_context"), "quest_binding_gap");
    const auto legacy = [&](const json& text) {
        return text == ui_layout_observer::MSG_NODE_OWNERSHIP || text == ui_layout_observer::SPEAKER_NOT_GIVER || (gap.is_string() && text == gap);
    };
    json kept = json::array();
    for (const json& text : array_or_empty(value_of(current_ui, "missing"))) {
        if (!legacy(text)) {
            kept.push_back(text);
        } else if (keep != nullptr) {
            keep->push_back(text);
        }
    }
    current_ui["missing"] = std::move(kept);
}

// The time an effect contract is built at: the binding's pointer state,
// else the layout snapshot's.
const json& pointer_time(const json& binding, const json& snapshot) {
    const json& own = value_of(value_of(binding, "pointer_state"), "observed_at");
    return is_present(value_of(binding, "pointer_state"), "observed_at") ? own : value_of(value_of(snapshot, "pointer_state"), "observed_at");
}

// A refused value or a missing key of the pointer, request or occlusion
// steps: the text becomes a gap of the read. The steps read the binding,
// the snapshot and the frame typed, so a member of another kind is one of
// their named refusals.
template <typename Step>
std::optional<std::string> step_failure(Step&& step) {
    try {
        step();
    } catch (const std::invalid_argument& e) {
        return e.what();
    } catch (const std::out_of_range& e) {
        return e.what();
    }
    return std::nullopt;
}

// The delivery window's captions the read saw, named for the binding: the
// submit button's caption, and an item's where its name was read.
void name_delivery_captions(json& semantic, const json& snapshot) {
    const json& details = value_of(snapshot, "details");
    json labels = json::array();
    for (const json& row : array_or_empty(value_of(value_of(details, "model"), "rows"))) {
        const json& values = value_of(row, "values");
        if (is_present(values, "deliverButtonText")) labels.push_back(values.at("deliverButtonText"));
    }
    const json facts = value_of(semantic, "facts");
    for (std::size_t i = 0;; ++i) {
        const json& fact = value_of(facts, std::string(CAPTION_FACT_PREFIX) + std::to_string(i));
        if (!fact.is_object()) break;
        const json& text = value_of(fact, "observed_text");
        if (std::find(labels.begin(), labels.end(), text) != labels.end()) semantic["facts"]["delivery_submit_caption"] = fact;
        for (const json& item : array_or_empty(value_of(details, "deliverable_items"))) {
            if (is_present(item, "name") && item.at("name") == text) semantic["facts"]["delivery_item"] = fact;
        }
    }
}

// An objective interaction the current binding owns, ready for its node;
// null when the binding does not own one.
json owned_interaction(const std::string& op, const json& binding, const json& node, const json& frame) {
    if (!((op == "dialogue.talk" || op == "dialogue.report" || op == "objective.deliver") && value_of(binding, "current_dialogue_input_owned") != true &&
          is_present(binding, "node_id") && binding.at("node_id") == value_of(node, "id") && is_present(binding, "quest_id") &&
          binding.at("quest_id") == value_of(node, "quest_id") && is_present(binding, "source") && is_present(binding, "instance_id") &&
          is_present(binding, "accept_time"))) {
        return nullptr;
    }
    json ready = {{"kind", "owned_objective_interaction"}, {"confirmed", true}, {"ownership_verified", true},
                  {"quest_completion_inferred", false}};
    for (const char* key : {"node_id", "quest_id", "instance_id", "accept_time", "step_id", "objective_index", "npc_id", "ownership_basis",
                            "source", "observed_at"}) {
        ready[key] = value_of(binding, key);
    }
    for (const char* key : {"session_id", "character_id", "process_started_at"}) ready[key] = value_of(frame, key);
    return ready;
}

// The proposal of a ready target: the candidate with its binding, its
// context and the input it asks for.
json action_proposal(const json& candidate, const json& binding, const json& current, const json& frame, const std::string& target_id) {
    json proposal = candidate;
    proposal["current_binding"] = binding;
    proposal["observation_id"] = value_of(frame, "observation_id");
    proposal["expected_effect"] = binding.at("expected_effect");
    proposal["source"] = PROPOSAL_SOURCE;
    if (is_present(current, "direct_request_binding")) proposal["request_binding"] = current.at("direct_request_binding");
    proposal["context"] = {{"source", PROPOSAL_SOURCE},
                           {"observed_at", value_of(frame, "captured_at")},
                           {"session_id", value_of(frame, "session_id")},
                           {"character_id", value_of(frame, "character_id")}};
    json action = {{"kind", value_of(candidate, "input_kind")},
                   {"role", target_id},
                   {"point", value_of(candidate, "point_client")},
                   {"key", value_of(candidate, "key")}};
    for (const char* key : {"probe_context", "source_rect", "safe_rect", "expected_effect"}) {
        if (is_present(candidate, key)) action[key] = candidate.at(key);
    }
    if (is_present(candidate, "pointer_verified")) {
        action["pointer_verified"] = candidate.at("pointer_verified");
    } else if (is_present(candidate, "raycast_proof")) {
        action["pointer_verified"] = candidate.at("raycast_proof");
    }
    if (is_present(value_of(candidate, "probe_context"), "input_epoch")) action["input_epoch"] = candidate.at("probe_context").at("input_epoch");
    proposal["action"] = std::move(action);
    return proposal;
}

}  // namespace

SourceUiObserver::SourceUiObserver(std::shared_ptr<const ui_layout_observer::CurrentUILayoutReader> current_layout_reader,
                                   DialogueServices dialogue, std::shared_ptr<const quest_ui_actions::QuestUIActionReader> quest_ui_reader,
                                   quest_ui_actions::TargetBuilder build_target, std::function<OcrRead()> make_ocr)
    : layout_reader_(std::move(current_layout_reader)),
      dialogue_(std::move(dialogue)),
      quest_ui_reader_(std::move(quest_ui_reader)),
      build_target_(std::move(build_target)),
      make_ocr_(std::move(make_ocr)) {
    // The delivery and reward reads are on exactly when the layout read is.
    if (!quest_ui_reader_ && layout_reader_ && layout_reader_->enabled()) {
        quest_ui_reader_ = std::make_shared<const quest_ui_actions::QuestUIActionReader>(
            layout_reader_->data_root(), true, quest_ui_actions::quest_ui_session_factory(), build_target_);
    }
    if (dialogue_.read && !(dialogue_.bind_request_semantics && dialogue_.same_request && dialogue_.probe_wait)) {
        throw ValueRefusal("dialogue request services required");
    }
}

const OcrRead* SourceUiObserver::ocr_reader(const OcrRead& given) {
    if (given) return &given;
    if (!ocr_ && make_ocr_) ocr_ = make_ocr_();
    return ocr_ ? &ocr_ : nullptr;
}

json SourceUiObserver::read(const cv::Mat& image, json& frame, const json& graph, const json& node, const OcrRead& ocr) {
    json result = {{"source", OBSERVER_SOURCE},     {"action_proposals", json::object()}, {"ui_effect_proofs", json::array()},
                   {"interaction_ready", json::array()}, {"missing", json::array()},          {"safe_rect", nullptr}};

    // 1. An acceptance movement is watched as the accept dialogue, never acted on.
    const bool interaction_only = text_is(node, "op", "move.target") && text_is(value_of(node, "params"), "role", "acceptance");
    const std::string target = target_of(node);
    if (target.empty()) return result;
    json work = node;
    if (interaction_only) work["op"] = "dialogue.accept";
    const std::string op = text_field(work, "op").value_or("");

    // 2.
    json semantic_frame = frame.is_object() ? frame : json::object();
    semantic_frame["width"] = image.cols;
    semantic_frame["height"] = image.rows;
    json semantic = {{"frame", std::move(semantic_frame)},
                     {"facts", json::object()},
                     {"source", SEMANTIC_SOURCE},
                     {"uncertainty", json::array()},
                     {"ocr_regions", json::array()},
                     {"coordinate_bindings_supplied", false},
                     {"game_completion_confirmed", false}};
    const auto captions = [&](const json& current_ui) {
        const OcrRead* reader = ocr_reader(ocr);
        if (reader == nullptr) return;
        semantic = caption_ocr(semantic, value_of(current_ui, "layout_snapshot"), image, frame, *reader);
    };

    json current;
    if (op == "objective.deliver" || op == "reward.claim") {
        // 3. Typed binding first; captions only inside the read controls.
        static const quest_ui_actions::QuestUIActionReader disabled{std::filesystem::path()};  // reads nothing, below no root
        const quest_ui_actions::QuestUIActionReader& reader = quest_ui_reader_ ? *quest_ui_reader_ : disabled;
        current = reader.read(frame, work, semantic);
        if (!text_is(value_of(current, "proposal"), "status", "ready") && has_candidates(current)) {
            const json snapshot = value_of(current, "layout_snapshot");
            captions(current);
            name_delivery_captions(semantic, snapshot);
            current = reader.bind(snapshot, frame, work, semantic);
        }
        append_all(result["ui_effect_proofs"], value_of(current, "effect_proofs"));
    } else if (!layout_reader_) {
        // 5.
        result["missing"].push_back(MSG_NO_LAYOUT_READER);
        return result;
    } else {
        // 4.
        json layout_node = work;
        if (op == "dialogue.talk") layout_node["op"] = "dialogue.report";
        current = layout_reader_->read(frame, layout_node, semantic);
        if (is_dialogue(op)) {
            current = bind_named_dialogue(layout_reader_->data_root(), current, work, json::object());
            if (!value_of(value_of(current, "bindings"), target).is_object() && has_candidates(current)) {
                captions(current);
                current = bind_named_dialogue(layout_reader_->data_root(), current, work, semantic);
            }
            read_dialogue(result, current, frame, work, interaction_only);
        }
    }

    // 6.
    result["semantic"] = semantic;
    result["layout_observation"] = current;
    result["current_ui"] = current;
    result["safe_rect"] = value_of(current, "safe_rect");
    append_all(result["missing"], value_of(current, "missing"));

    // 7. An objective interaction the current binding owns.
    const json& binding = value_of(current, "current_action_binding");
    if (json ready = owned_interaction(op, binding, node, frame); !ready.is_null()) result["interaction_ready"].push_back(std::move(ready));

    // 8.
    if (interaction_only) return result;
    // 9.
    if (!text_is(current, "evidence_kind", "current-frame")) {
        result["missing"].push_back(MSG_LAYOUT_UNAVAILABLE);
        return result;
    }
    // 10.
    const std::string target_id = has_text(current, "selected_target_id") ? current.at("selected_target_id").get<std::string>() : target;
    const json& viewport = value_of(current, "viewport");
    const json viewport_arg = {{"width", image.cols},
                               {"height", image.rows},
                               {"origin", is_present(viewport, "origin") ? viewport.at("origin") : json::array({0, 0})}};
    const TargetCandidate candidate = build_target_ ? build_target_(target_id, viewport_arg, current) : TargetCandidate{};
    result["target_evaluation"] = candidate.record;
    if (!candidate.ready) {
        append_all(result["missing"], candidate.missing);
        return result;
    }
    // 11.
    if (!is_present(binding, "node_id") || binding.at("node_id") != value_of(node, "id") || !is_present(binding, "quest_id") ||
        binding.at("quest_id") != value_of(graph, "quest_id")) {
        result["missing"].push_back(MSG_NODE_BINDING);
        return result;
    }
    if (!is_present(binding, "expected_effect")) {
        result["missing"].push_back(MSG_EXPECTED_EFFECT);
        return result;
    }
    // 12.
    result["action_proposals"][value_text(value_of(node, "id"))] = action_proposal(candidate.record, binding, current, frame, target_id);
    return result;
}

void SourceUiObserver::read_dialogue(json& result, json& current, json& frame, const json& node, bool interaction_only) const {
    if (!dialogue_.read) return;
    const DialogueRead dialogue = dialogue_.read(frame, node, current, value_of(frame, "pending_input"));
    result["dialogue_observation"] = dialogue.record;
    append_all(result["ui_effect_proofs"], dialogue.ui_effect_proofs);
    append_all(result["missing"], dialogue.missing);
    if (dialogue.dialogue_offer) result["dialogue_offer"] = *dialogue.dialogue_offer;
    json owner = dialogue.action_binding;
    const std::string target = dialogue.target_id ? *dialogue.target_id : target_of(node);

    if (interaction_only && owner.is_object()) {
        json ready = owner;
        ready["kind"] = "owned_accept_dialogue";
        ready["confirmed"] = true;
        ready["source"] = OWNED_ACCEPT_SOURCE;
        ready["quest_accepted_inferred"] = false;
        result["interaction_ready"].push_back(std::move(ready));
    }
    const auto bound = [&]() -> bool { return value_of(value_of(current, "bindings"), target).is_object(); };

    const json& request = dialogue.request_binding;
    if (!request.is_null() && !interaction_only && bound()) {
        json& binding = current["bindings"][target];
        json requested = request;
        const json& scope = value_of(request, "before_scope");
        if (scope.is_object()) {
            for (const auto& [key, value] : scope.items()) {
                if (!requested.contains(key)) requested[key] = value;
            }
        }
        const json& npc_id = value_of(value_of(request, "transaction"), "npc_id");
        requested["npc_id"] = npc_id;
        requested["npc"] = npc_id.is_null() ? json(nullptr) : json(value_text(npc_id));
        merge_into(binding, requested);
        binding["ownership_verified"] = false;
        binding["current_identity_bound"] = true;
        binding["request_binding"] = request;
        const auto failure = step_failure([&] {
            json bound = value_of(current, "layout_snapshot");
            dialogue_.bind_request_semantics(bound, request);
            current["layout_snapshot"] = std::move(bound);
            const json& snapshot = current["layout_snapshot"];
            json pointer = quest_ui_actions::prepare_pointer_proposal(layout_reader_->data_root(), binding, snapshot, frame);
            json& context = pointer["probe_context"];
            if (is_present(context, "request_binding")) {
                if (!dialogue_.same_request(value_of(context, "request_binding"), request)) {
                    throw ValueRefusal(std::string(MSG_REQUEST_CHANGED));
                }
            } else {
                context["request_binding"] = request;
            }
            context["source_guard_kind"] = REQUEST_GUARD_KIND;
            merge_into(binding, pointer);
            const json contract = quest_ui_actions::pointer_effect_contract(pointer, requested, node, frame, pointer_time(binding, snapshot));
            append_all(result["ui_effect_proofs"], value_of(contract, "effect_proofs"));
            const bool probe = text_is(pointer, "input_kind", "pointer_probe");
            requested["phase"] = probe ? "direct_dialogue.request_probe" : "direct_dialogue.request_sent";
            if (probe) requested["expected_effect"] = value_of(contract, "expected_effect");
            binding["expected_effect"] = value_of(requested, "expected_effect");
            current["goal"] = {{"quest_id", value_of(requested, "quest_id")}, {"npc", value_of(requested, "npc")}};
            current["current_action_binding"] = requested;
            current["direct_request_binding"] = requested;
            json diagnostics = array_or_empty(value_of(current, "legacy_owner_diagnostics"));
            take_legacy_owner_texts(current, &diagnostics);
            current["legacy_owner_diagnostics"] = std::move(diagnostics);
            frame["direct_dialogue_request_node"] = node;
            frame["direct_dialogue_request_ui"] = current;
        });
        if (failure) {
            result["missing"].push_back(*failure);
            std::optional<DialogueProbeProgress> progress = dialogue_.probe_wait(
                current["bindings"][target], value_of(current, "layout_snapshot"), frame, node, request, value_of(frame, "pending_input"));
            if (progress) result["direct_dialogue_probe_progress"] = std::move(progress->record);
        }
        return;
    }

    if (owner.is_object() && bound()) {
        json& binding = current["bindings"][target];
        merge_into(binding, owner);
        binding["ownership_verified"] = true;
        binding["current_identity_bound"] = true;
        const auto failure = step_failure([&] {
            const json& snapshot = value_of(current, "layout_snapshot");
            if (is_present(binding, "native_geometry_proof") && !interaction_only) {
                const json pointer = quest_ui_actions::prepare_pointer_proposal(layout_reader_->data_root(), binding, snapshot, frame);
                merge_into(binding, pointer);
                const json contract = quest_ui_actions::pointer_effect_contract(pointer, owner, node, frame, pointer_time(binding, snapshot));
                append_all(result["ui_effect_proofs"], value_of(contract, "effect_proofs"));
                if (text_is(pointer, "input_kind", "pointer_probe")) owner["expected_effect"] = value_of(contract, "expected_effect");
                binding["expected_effect"] = value_of(owner, "expected_effect");
            } else {
                quest_ui_actions::detail::occlusion(binding, snapshot, frame);
                binding["occluded"] = false;
            }
        });
        if (failure) result["missing"].push_back(*failure);
        current["goal"] = {{"quest_id", value_of(owner, "quest_id")}, {"npc", value_of(owner, "npc")}};
        current["current_action_binding"] = owner;
        take_legacy_owner_texts(current, nullptr);
    }
}

}  // namespace torvek2::ui_observer
