#include "torvek2/observers/processing_input.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <optional>
#include <set>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "mini_torvek/memory/craft_scene.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/records/screen_reads.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2::processing {

// Helpers of the input binding; named apart from the observer's own so both
// files build in one unity batch.
namespace input_detail {

using json = nlohmann::json;
using mini_torvek::MapReadPending;

using Rect = std::array<double, 4>;  // x, y, width, height

constexpr int RECIPE_LIST_SOURCE_FUNCTION = 943;

std::optional<Rect> rect_of(const json& value) {
    if (!value.is_array() || value.size() != 4) return std::nullopt;
    Rect r{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!value[i].is_number() || value[i].is_boolean()) return std::nullopt;
        r[i] = value[i].get<double>();
        if (!std::isfinite(r[i])) return std::nullopt;
    }
    return r;
}

double scale_of(const json& layout) {
    const auto s = number_field(layout, "scale");
    return s && *s > 0 ? *s : 0.0;
}

// The candidate's client rectangle: its UI rectangle times the layout scale.
std::optional<Rect> client_rect(const json& candidate, double scale) {
    auto r = rect_of(value_of(candidate, "rect_ui"));
    if (!r || scale <= 0) return std::nullopt;
    for (double& v : *r) v *= scale;
    return r;
}

bool positive(const Rect& r) { return r[2] > 0 && r[3] > 0; }

// Left and top inside, right and bottom edges not beyond.
bool inside(const Rect& r, const Rect& outer) {
    return r[0] >= outer[0] && r[1] >= outer[1] && r[0] + r[2] <= outer[0] + outer[2] && r[1] + r[3] <= outer[1] + outer[3];
}

std::optional<Rect> intersect(const Rect& a, const Rect& b) {
    const double left = std::max(a[0], b[0]), top = std::max(a[1], b[1]);
    const double right = std::min(a[0] + a[2], b[0] + b[2]), bottom = std::min(a[1] + a[3], b[1] + b[3]);
    if (right <= left || bottom <= top) return std::nullopt;
    return Rect{left, top, right - left, bottom - top};
}

// A text box [left, top, right, bottom] inside a client rectangle.
bool box_inside(const json& box, const Rect& r) {
    const auto b = rect_of(box);
    return b && (*b)[0] >= r[0] && (*b)[1] >= r[1] && (*b)[2] <= r[0] + r[2] && (*b)[3] <= r[1] + r[3];
}

json rect_json(const Rect& r) { return json::array({r[0], r[1], r[2], r[3]}); }
json edges_json(const Rect& r) { return json::array({r[0], r[1], r[0] + r[2], r[1] + r[3]}); }

std::string without_blanks(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') out.push_back(c);
    }
    return out;
}

// Texts of score CAPTION_SCORE or more that read `caption`, blanks ignored.
json caption_texts(const json& texts, const std::string& caption) {
    const std::string wanted = without_blanks(caption);
    json out = json::array();
    for (const json& t : array_or_empty(texts)) {
        const auto score = number_field(t, "score");
        if (score && *score >= CAPTION_SCORE && has_text(t, "text") && without_blanks(t["text"].get<std::string>()) == wanted) out.push_back(t);
    }
    return out;
}

std::optional<Rect> safe_of(const json& scene) { return rect_of(value_of(scene, "safe_rect")); }

bool is_integer(const json& v) { return v.is_number_integer() && !v.is_boolean(); }

// The scroll observation of the recipe list from read texts: the one
// "vscroll" container with visible captioned rows.
json scroll_from_texts(const json& scene, const json& layout, const json& texts, const Rect& safe) {
    const double scale = scale_of(layout);
    const json& captions = value_of(scene, "recipe_row_captions");
    json found;
    int containers = 0;
    for (const json& container : array_or_empty(value_of(layout, "candidates"))) {
        if (!text_is(container, "tag", "vscroll")) continue;
        const auto rect = client_rect(container, scale);
        if (!rect) continue;
        const auto clipped = intersect(*rect, safe);
        if (!clipped || !((*clipped)[2] > 40 * scale) || !((*clipped)[3] > 40 * scale)) continue;
        const double inset = 20 * scale;
        const Rect shrunk = {(*clipped)[0] + inset, (*clipped)[1] + inset, (*clipped)[2] - 2 * inset, (*clipped)[3] - 2 * inset};
        json rows = json::array();
        for (const json& row : array_or_empty(value_of(layout, "candidates"))) {
            if (!text_is(row, "tag", "__placeholder") || !has_text(row, "name")) continue;
            const std::string name = row["name"].get<std::string>();
            if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
            if (!captions.is_object() || !has_text(captions, name)) continue;
            const auto row_rect = client_rect(row, scale);
            if (!row_rect) continue;
            json held = json::array();
            for (const json& t : caption_texts(texts, captions[name].get<std::string>())) {
                if (box_inside(value_of(t, "box"), shrunk) && box_inside(value_of(t, "box"), *row_rect)) held.push_back(t);
            }
            if (held.size() != 1) continue;
            rows.push_back({{"index", std::stoll(name)}, {"rect_ui", row["rect_ui"]}, {"caption", held[0]["text"]}});
        }
        if (rows.empty()) continue;
        ++containers;
        const std::string digest = base::sha256_hex(base::dump_canonical(rows, base::CanonicalStyle{false, false, -1}));
        found = {{"container", container},
                 {"rect", rect_json(shrunk)},
                 {"visible_indices", [&] {
                      json indices = json::array();
                      for (const json& r : rows) indices.push_back(r["index"]);
                      return indices;
                  }()},
                 {"rows", rows},
                 {"digest", digest},
                 {"basis", SCROLL_OBSERVATION_BASIS}};
    }
    return containers == 1 ? found : json();
}

// The caption fallback (no geometry reader, or a recipe list whose row has
// no exact element and no scroll reader).
json caption_target(json scene, const json& panel, const json& wanted, const std::string& caption, std::string role, std::string stage,
                    const InputContext& context, const json& frame) {
    if (caption.empty()) throw MapReadPending("current_processing_action_caption");
    const json& layout = value_of(panel, "layout");
    const double scale = scale_of(layout);
    const auto safe = safe_of(scene);
    if (!safe) throw MapReadPending("current_processing_viewport_and_safe_area");
    const bool source_named = (stage == "recipe_detail" || stage == "collect") && array_or_empty(wanted).size() == 1;

    json texts = json::array();
    json observation;
    if (!source_named) {
        json regions = json::array();
        for (const json& c : array_or_empty(wanted)) {
            if (const auto r = client_rect(c, scale)) regions.push_back(rect_json(*r));
        }
        if (stage == "recipe_list") {
            for (const json& c : array_or_empty(value_of(layout, "candidates"))) {
                if (!text_is(c, "tag", "vscroll")) continue;
                if (const auto r = client_rect(c, scale)) regions.push_back(rect_json(*r));
            }
        }
        CaptionReader reader = context.ocr;
        if (!reader && context.engine_ocr) reader = context.engine_ocr();
        if (!reader) throw ValueRefusal("processing_caption_reader_required");
        texts = processing_region_texts(context.image, value_of(scene, "viewport"), value_of(scene, "safe_rect"), regions, reader);
        if (stage == "recipe_list") {
            observation = scroll_from_texts(scene, layout, texts, *safe);
            if (observation.is_object()) {
                observation.update(json{{"source", SCROLL_OBSERVATION_SOURCE},
                                        {"observed_at", value_of(scene, "observed_at")},
                                        {"character_id", value_of(scene, "character_id")},
                                        {"session_id", value_of(scene, "session_id")},
                                        {"window_id", value_of(layout, "window_id")}});
                scene["scroll_observation"] = observation;
            }
        }
    }
    const json captioned = caption_texts(texts, caption);

    std::vector<std::pair<json, json>> matches;  // (candidate, evidence)
    for (const json& c : array_or_empty(wanted)) {
        const auto r = client_rect(c, scale);
        if (!r || !positive(*r) || !inside(*r, *safe)) continue;
        if (source_named) {
            matches.emplace_back(c, json{{"basis", SOURCE_NAMED_BASIS}, {"name", value_of(c, "name")}, {"text", caption}, {"ocr_used", false}});
            continue;
        }
        json held = json::array();
        for (const json& t : captioned) {
            if (box_inside(value_of(t, "box"), *r)) held.push_back(t);
        }
        if (held.size() == 1) {
            matches.emplace_back(c, json{{"basis", "current caption inside current MMML control"},
                                         {"text", held[0]["text"]},
                                         {"score", held[0]["score"]},
                                         {"box", held[0]["box"]},
                                         {"ocr_used", true}});
        }
    }

    json candidate, evidence;
    std::optional<int> delta;
    std::optional<Rect> client;
    if (matches.size() == 1) {
        candidate = matches[0].first;
        evidence = matches[0].second;
        client = client_rect(candidate, scale);
    } else {
        const json& index = value_of(scene, "selected_array_index");
        if (matches.empty() && observation.is_object() && is_integer(index) && !observation["visible_indices"].empty()) {
            std::int64_t lowest = observation["visible_indices"][0].get<std::int64_t>(), highest = lowest;
            for (const json& i : observation["visible_indices"]) {
                lowest = std::min(lowest, i.get<std::int64_t>());
                highest = std::max(highest, i.get<std::int64_t>());
            }
            const std::int64_t selected = index.get<std::int64_t>();
            if (selected > highest) delta = -WHEEL_NOTCH;
            if (selected < lowest) delta = WHEEL_NOTCH;
        }
        if (!delta) throw MapReadPending("current_processing_caption_inside_unique_native_target");
        candidate = observation["container"];
        client = rect_of(observation["rect"]);
        candidate["rect_ui"] = json::array({(*client)[0] / scale, (*client)[1] / scale, (*client)[2] / scale, (*client)[3] / scale});
        evidence = {{"basis", SCROLL_OBSERVATION_BASIS}, {"digest", observation["digest"]}, {"ocr_used", true}};
        stage = "recipe_scroll";
        role = std::string(SCROLL_ROLE);
    }

    if (!context.occlusion) throw MapReadPending("current_processing_target_raycast_occlusion_supplier");
    TargetOcclusion occlusion = context.occlusion(value_of(layout, "window_id"), candidate["rect_ui"], value_of(panel, "ui_pointer"));
    if (!occlusion.clear) throw MapReadPending("current_processing_target_not_proven_clear:" + occlusion.refusal);

    json target = {{"kind", delta ? "scroll" : "click"},
                   {"role", role},
                   {"point", {(*client)[0] + (*client)[2] / 2, (*client)[1] + (*client)[3] / 2}},
                   {"source_rect", edges_json(*client)},
                   {"window_id", value_of(layout, "window_id")},
                   {"layout_index", value_of(candidate, "index")},
                   {"rect_ui", candidate["rect_ui"]},
                   {"ui_pointer", value_of(panel, "ui_pointer")},
                   {"safe_rect", value_of(scene, "safe_rect")},
                   {"source", CAPTION_TARGET_SOURCE},
                   {"caption_evidence", evidence},
                   {"occlusion", std::move(occlusion.record)}};
    if (delta) target["delta"] = *delta;
    scene["stage"] = stage;
    scene["current_target"] = std::move(target);
    scene["input_target_ready"] = true;
    scene["frame_id"] = value_of(frame, "observation_id");
    return scene;
}

}  // namespace input_detail

using nlohmann::json;
using mini_torvek::MapReadPending;

json exact_callback_elements(const json& layout, const json& descriptor) {
    const json& event = value_of(descriptor, "onclick");
    json out = json::array();
    if (!flag_is_true(event, "event_present") || !input_detail::is_integer(value_of(event, "event_id"))) return out;
    const json& id = event["event_id"];
    for (const json& c : array_or_empty(value_of(layout, "candidates"))) {
        const json& runtime = value_of(c, "runtime_attributes");
        const json& onclick = value_of(runtime, "onclick");
        if (text_is(c, "callback_source", NATIVE_CALLBACK_SOURCE) && value_of(c, "model_event_id") == id && flag_is_true(onclick, "event_present") &&
            value_of(onclick, "event_id") == id && is_present(c, "button_pointer") && value_of(runtime, "disabled") != true) {
            out.push_back(c);
        }
    }
    return out;
}

json processing_region_texts(const cv::Mat* image, const json& viewport, const json& safe_rect, const json& regions, const CaptionReader& ocr) {
    using input_detail::rect_of;
    const json& v = viewport;
    if (image == nullptr || image->empty() || !v.is_array() || v.size() != 2 || !input_detail::is_integer(v[0]) ||
        !input_detail::is_integer(v[1]) || image->cols != v[0].get<int>() || image->rows != v[1].get<int>()) {
        throw MapReadPending("current_processing_boundary_frame");
    }
    const int width = image->cols, height = image->rows;
    const auto safe = rect_of(safe_rect);
    json out = json::array();
    std::set<std::array<int, 4>> seen_boxes;
    std::set<std::pair<std::string, std::string>> seen_rows;
    for (const json& region : array_or_empty(regions)) {
        const auto r = rect_of(region);
        if (!r) continue;
        double left = std::max((*r)[0], 0.0), top = std::max((*r)[1], 0.0);
        double right = std::min((*r)[0] + (*r)[2], static_cast<double>(width)), bottom = std::min((*r)[1] + (*r)[3], static_cast<double>(height));
        if (safe) {
            left = std::max(left, (*safe)[0]);
            top = std::max(top, (*safe)[1]);
            right = std::min(right, (*safe)[0] + (*safe)[2]);
            bottom = std::min(bottom, (*safe)[1] + (*safe)[3]);
        }
        const std::array<int, 4> box = {static_cast<int>(std::ceil(left)), static_cast<int>(std::ceil(top)), static_cast<int>(std::floor(right)),
                                        static_cast<int>(std::floor(bottom))};
        if (box[2] <= box[0] || box[3] <= box[1] || !seen_boxes.insert(box).second) continue;
        if (box[0] <= 0 && box[1] <= 0 && box[2] >= width && box[3] >= height) {
            throw MapReadPending("current_processing_ocr_specific_native_region_required");
        }
        const int crop_w = box[2] - box[0], crop_h = box[3] - box[1];
        const cv::Mat crop = (*image)(cv::Rect(box[0], box[1], crop_w, crop_h));
        for (const OcrTextRow& row : ocr(crop)) {
            const std::array<double, 4>& b = row.box;
            if (!std::all_of(b.begin(), b.end(), [](double v) { return std::isfinite(v); }) || row.text.empty() || b[0] < 0 || b[1] < 0 ||
                b[2] > crop_w || b[3] > crop_h) {
                continue;
            }
            const json shifted = {b[0] + box[0], b[1] + box[1], b[2] + box[0], b[3] + box[1]};
            if (!seen_rows.emplace(row.text, shifted.dump()).second) continue;
            out.push_back({{"text", row.text}, {"score", row.score}, {"box", shifted}, {"source_crop", box}});
        }
    }
    return out;
}

namespace {

// The binding over the node, snapshot and frame given (the context's own
// are not read).
json bind_input(json scene, const json& panel, const json& wanted, const std::string& caption, const std::string& role, const std::string& stage,
                const InputContext& context, const json& node, const json& snapshot, const json& frame) {
    const json& layout = value_of(panel, "layout");
    if (stage == "recipe_list") {
        try {
            mini_torvek::observe_recipe_rows(scene, panel, frame, value_of(scene, "selected_array_index"), {"__placeholder"},
                                             input_detail::RECIPE_LIST_SOURCE_FUNCTION);
        } catch (const std::exception& e) {
            scene["scroll_observation_missing"] = json::array({e.what()});
        }
    }
    if (context.geometry) {
        const json& event = value_of(value_of(scene, "current_action_descriptor"), "onclick");
        if (!flag_is_true(event, "event_present") || !input_detail::is_integer(value_of(event, "event_id"))) {
            throw MapReadPending("current_processing_exact_model_event_id");
        }
        const json exact = exact_callback_elements(layout, value_of(scene, "current_action_descriptor"));
        const bool list = stage == "recipe_list";
        if (exact.size() == 1) {
            try {
                return context.geometry(ScreenScene{scene}, exact[0], panel, node, snapshot, frame, role).record;
            } catch (const NativeButtonClipped&) {
                if (!list || !context.scroll) throw;
            }
            return context.scroll(ScreenScene{std::move(scene)}, panel, node, snapshot, frame).record;
        }
        if (exact.empty() && list && context.scroll) {
            return context.scroll(ScreenScene{std::move(scene)}, panel, node, snapshot, frame).record;
        }
        if (!list || !exact.empty()) throw MapReadPending("current_processing_unique_runtime_button_callback");
    }
    return input_detail::caption_target(std::move(scene), panel, wanted, caption, role, stage, context, frame);
}

}  // namespace

json bind_processing_input(json scene, const json& panel, const json& wanted, const std::string& caption, const std::string& role,
                           const std::string& stage, const InputContext& context) {
    return bind_input(std::move(scene), panel, wanted, caption, role, stage, context, context.node, context.snapshot, context.frame);
}

ProcessingInputBinder processing_input_binder(InputContext context) {
    return [context = std::move(context)](ScreenScene scene, const json& panel, const json& wanted, const std::string& caption,
                                          const std::string& role, const std::string& stage) {
        return ScreenScene{bind_processing_input(std::move(scene.record), panel, wanted, caption, role, stage, context)};
    };
}

ProcessingInputBinder processing_input_binder(InputContext context, const json& node, const json& snapshot, const json& frame) {
    return [context = std::move(context), &node, &snapshot, &frame](ScreenScene scene, const json& panel, const json& wanted,
                                                                    const std::string& caption, const std::string& role, const std::string& stage) {
        return ScreenScene{bind_input(std::move(scene.record), panel, wanted, caption, role, stage, context, node, snapshot, frame)};
    };
}

json bind_processing_return_ui(const std::filesystem::path& data_root, const json& current, const json& node, const json& snapshot,
                               const json& frame, const json& candidates, base::Clock& clock) {
    json record = value_of(current, "return_ui").is_object() ? current["return_ui"] : processing_return_ui(data_root, current);
    const json& sources = processing_current_sources(data_root);
    record["session_id"] = value_of(snapshot, "session_id");
    record["character_id"] = value_of(snapshot, "character_id");
    record["process_started_at"] = value_of(value_of(value_of(snapshot, "window_preflight"), "selected"), "process_started_at");
    record["source_revision"] = value_of(sources, "mmml_source_sha256");
    record["source_checks_revision"] = value_of(current, "mmml_revision_sha256");
    record["stable"] = value_of(current, "stable");
    record["confirmed"] = false;
    record["frame"] = frame;
    if (!record["missing"].is_array()) record["missing"] = json::array();
    try {
        const json owner = processing_owner(snapshot, frame, clock);
        const json intent = processing_intent(data_root, node, snapshot, candidates, clock);
        record["recipe_id"] = value_of(intent, "route_id");
        record["input_epoch"] = value_of(owner, "epoch");
        record["owner_proof"] = owner;
        record["recipe_source_refs"] = value_of(processing_recipe_bindings(data_root), "source_refs");
        const json& detail = value_of(value_of(current, "panels"), DETAIL_PANEL);
        if (detail.is_object()) {
            const json bound =
                recipe_binding_for_selected_id(data_root, value_of(detail, "altering_sheet_id"), value_of(current, "metadata_sha256"));
            if (value_of(bound, "route_id") != value_of(intent, "route_id")) throw MapReadPending("current_return_recipe_identity_mismatch");
        }
    } catch (const std::exception& e) {
        const std::string reason = e.what();
        if (std::find(record["missing"].begin(), record["missing"].end(), reason) == record["missing"].end()) record["missing"].push_back(reason);
    }
    record["confirmed"] = is_present(record, "close") && record["missing"].empty();
    return record;
}

PointerScene processing_pointer_view(const std::filesystem::path& data_root, quest_ui_actions::PointerSceneSession& session, const json& scene,
                                     const json& candidate,
                                     const json& panel, const json& frame, const std::string& role) {
    const json& current = value_of(scene, "typed_current");
    const std::string pointer_text = text_field(panel, "ui_pointer").value_or("");
    json view = value_of(panel, "layout").is_object() ? panel["layout"] : json::object();
    view["candidates"] = json::array({candidate});
    // The panel's address as the pointer reads compare it: an integer.
    std::uint64_t address = 0;
    const bool hex = pointer_text.size() > 2 && pointer_text.compare(0, 2, "0x") == 0;
    const auto parsed = hex ? std::from_chars(pointer_text.data() + 2, pointer_text.data() + pointer_text.size(), address, 16) : std::from_chars_result{};
    view["ui_pointer"] = hex && parsed.ec == std::errc() && parsed.ptr == pointer_text.data() + pointer_text.size() ? json(address) : json();
    view["ui_type"] = value_of(panel, "ui_type");
    view["source_hash"] = value_of(processing_current_sources(data_root), "mmml_source_sha256");
    view["target_id"] = role;
    view["pointer_semantics"] = {{"source_family", "native_alter"},
                                 {"recipe_id", value_of(scene, "recipe_id")},
                                 {"stage", value_of(scene, "stage")},
                                 {"role", role},
                                 {"panel_id", value_of(panel, "ui_pointer")},
                                 {"descriptor", value_of(scene, "current_action_descriptor")},
                                 {"table_revision", value_of(current, "table_revision_sha256")},
                                 {"mmml_revision", value_of(current, "mmml_revision_sha256")}};
    view = session.attach_current_geometry(std::move(view), frame);
    const json& bound = value_of(view, "candidates");
    if (!bound.is_array() || bound.size() != 1 || !text_is(bound[0], "rect_source", "current-native-output")) {
        throw MapReadPending("current_processing_exact_native_button_geometry");
    }
    const auto client = input_detail::rect_of(value_of(bound[0], "rect_client"));
    const auto safe = input_detail::safe_of(scene);
    if (!client || !safe || !input_detail::inside(*client, *safe)) throw NativeButtonClipped();
    return {bound[0], view};
}

json finish_processing_pointer_action(const std::filesystem::path& data_root, json scene, const json& candidate, const json& view, const json& node, const json& snapshot,
                                      const json& frame, const std::string& role, bool scroll, base::Clock& clock) {
    json actual = frame;
    actual["input_owner"] = value_of(snapshot, "input_owner");
    for (const char* key : {"pending_input", "pointer_probe_receipt"}) {
        if (!is_present(actual, key) && is_present(snapshot, key)) actual[key] = snapshot[key];
    }
    const std::string kind = scroll ? "recipe-scroll" : "processing-input";
    const std::string source(scroll ? SCROLL_TARGET_SOURCE : POINTER_TARGET_SOURCE);
    json pointer = quest_ui_actions::prepare_pointer_proposal(data_root, candidate, view, actual);
    if (text_is(pointer, "input_kind", "pointer_probe")) {
        pointer["probe_context"]["source_guard_kind"] = kind;
        pointer["probe_context"]["processing_request"] = {
            {"node", node}, {"recipe_id", value_of(scene, "recipe_id")}, {"before_probe_pending", processing_pending_record(processing_prior_pending(snapshot))}};
    }
    const json& own_quest = value_of(frame, "current_quest");
    const json& quest = own_quest.is_object() ? own_quest : value_of(snapshot, "current_quest");
    if (!flag_is_true(quest, "confirmed") || !is_present(quest, "quest_id") || value_of(quest, "quest_id") != value_of(node, "quest_id") ||
        !evidence::fresh(quest, snapshot, clock)) {
        throw MapReadPending("current_processing_pointer_effect_quest_occurrence");
    }
    const json& state = value_of(candidate, "pointer_state").is_object() ? candidate["pointer_state"] : value_of(view, "pointer_state");
    json contract = quest_ui_actions::pointer_effect_contract(pointer, quest, node, actual, value_of(state, "observed_at"));
    for (json& proof : contract["effect_proofs"]) proof["source"] = source;
    if (contract["expected_effect"].is_object()) contract["expected_effect"]["source"] = source;

    const json& context = value_of(pointer, "probe_context");
    const auto client = input_detail::rect_of(value_of(candidate, "rect_client"));
    json target = pointer;
    target.update(json{{"kind", value_of(pointer, "input_kind")},
                       {"role", role},
                       {"point", value_of(pointer, "point_client")},
                       {"source_rect", client ? input_detail::edges_json(*client) : json()},
                       {"safe_rect", value_of(scene, "safe_rect")},
                       {"rect_ui", value_of(candidate, "rect_ui")},
                       {"rect_source", value_of(candidate, "rect_source")},
                       {"native_geometry_proof", value_of(candidate, "native_geometry_proof")},
                       {"window_id", value_of(view, "window_id")},
                       {"layout_index", value_of(candidate, "index")},
                       {"ui_pointer", value_of(view, "ui_pointer")},
                       {"input_epoch", value_of(value_of(snapshot, "input_owner"), "epoch")},
                       {"source_guard_kind", kind},
                       {"source", source},
                       {"source_refs", value_of(context, "source_hashes")},
                       {"caption_evidence", {{"ocr_used", false}, {"basis", EXACT_CALLBACK_BASIS}}}});
    scene["input_target_ready"] = true;
    scene["native_target"] = true;
    scene["current_target"] = std::move(target);
    scene["pointer_effect"] = std::move(contract);
    scene["source_revision"] = value_of(context, "source_revision");
    scene["source_guard_kind"] = kind;
    if (scroll) scene["stage"] = "recipe_scroll";
    return scene;
}

json processing_pointer_action(const std::filesystem::path& data_root, quest_ui_actions::PointerSceneSession& session, json scene,
                               const json& candidate, const json& panel, const json& node, const json& snapshot, const json& frame,
                               const std::string& role, base::Clock& clock) {
    json actual = frame;
    actual["input_owner"] = value_of(snapshot, "input_owner");
    const auto [bound, view] = processing_pointer_view(data_root, session, scene, candidate, panel, actual, role);
    return finish_processing_pointer_action(data_root, std::move(scene), bound, view, node, snapshot, frame, role, false, clock);
}

json resolve_processing_request(const std::filesystem::path& data_root, const CurrentReader& read_current, const json& request,
                                const json& frame, const GeometryReader& geometry, const ScrollReader& scroll, base::Clock& clock) {
    const auto client = input_detail::rect_of(value_of(frame, "physical_client_rect"));
    const json& context = value_of(frame, "current_context");
    const auto safe = input_detail::rect_of(value_of(context, "safe_rect"));
    if (!client || !safe) throw MapReadPending("current_processing_dispatch_safe_area");
    const json& owner = value_of(frame, "input_owner");
    const json& process = value_of(owner, "owner");
    const json recipe = value_of(request, "recipe_id");
    json snapshot = {{"now", value_of(frame, "captured_at")},
                     {"session_id", value_of(frame, "session_id")},
                     {"character_id", value_of(frame, "character_id")},
                     {"window_preflight",
                      {{"selected", {{"pid", value_of(process, "pid")}, {"process_started_at", value_of(process, "process_started_at")}}}}},
                     {"input_owner", owner},
                     {"layout",
                      {{"viewport", {(*client)[2] - (*client)[0], (*client)[3] - (*client)[1]}},
                       {"safe_rect", {(*safe)[0], (*safe)[1], (*safe)[2] - (*safe)[0], (*safe)[3] - (*safe)[1]}},
                       {"orientation", value_of(value_of(context, "profile"), "orientation")},
                       {"canvas_scale", value_of(context, "canvas_scale")}}},
                     {"processing_route_id", recipe},
                     {"pending_input", value_of(request, "before_probe_pending")},
                     {"current_quest", value_of(frame, "current_quest")}};
    // The route the request names is the one candidate the re-read may bind.
    const json candidates = json::array({{{"kind", "native_alter"}, {"route_id", recipe}}});
    InputContext bind_context;
    bind_context.geometry = geometry;
    bind_context.scroll = scroll;
    const json& node = request.at("node");
    return resolve_processing_current_scene(data_root, read_current().record, node, snapshot, frame, candidates,
                                            processing_input_binder(std::move(bind_context), node, snapshot, frame), clock);
}

PointerScene processing_pointer_scene(const std::filesystem::path& data_root, const CurrentReader& read_current,
                                      const PointerViewReader& pointer_view, const json& binding, const json& frame, base::Clock& clock) {
    const json& request = value_of(binding, "processing_request");
    if (!text_is(binding, "source_guard_kind", "processing-input") || !value_of(request, "node").is_object()) {
        throw ValueRefusal("current processing pointer request identity required");
    }
    std::vector<PointerScene> views;
    const GeometryReader geometry = [&](ScreenScene scene, const json& candidate, const json& panel, const json&, const json&, const json& f,
                                        const std::string& role) {
        views.push_back(pointer_view(scene.record, candidate, panel, f, role));
        (*scene.record)["input_target_ready"] = true;
        return scene;
    };
    const json scene = resolve_processing_request(data_root, read_current, request, frame, geometry, {}, clock);
    const json& reasons = value_of(scene, "input_missing");
    if (!array_or_empty(reasons).empty() || views.size() != 1) {
        std::string text;
        for (const json& r : array_or_empty(reasons)) text += (text.empty() ? "" : ",") + value_text(r);
        throw MapReadPending("current_processing_dispatch_target_changed:" + text);
    }
    return views.front();
}

}  // namespace torvek2::processing
