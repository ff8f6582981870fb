#include "torvek2/observers/processing_scene_reader.hpp"

#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/records/screen_reads.hpp"

namespace torvek2::processing {

namespace scene_reader_detail {

using json = nlohmann::json;

json empty_scene(const json& snapshot, const std::string& reason = {}) {
    json missing = json::array();
    if (!reason.empty()) missing.push_back(reason);
    return {{"source", SCENE_READER_SOURCE},
            {"observed_at", nullptr},
            {"confirmed", false},
            {"source_bound", false},
            {"session_id", value_of(snapshot, "session_id")},
            {"character_id", value_of(snapshot, "character_id")},
            {"game_inputs", 0},
            {"missing", std::move(missing)}};
}

bool has_frame(const json& frame) { return frame.is_object() && !frame.empty(); }

// The field HUD is confirmed now: the snapshot's record is fresh and
// confirmed, and the current context (the frame's, else the snapshot's)
// sees the HUD with a confirmed visual profile.
bool field_hud_confirmed(const json& snapshot, const json& frame, base::Clock& clock) {
    const json& hud = value_of(snapshot, "field_hud");
    if (!flag_is_true(hud, "confirmed") || !evidence::fresh(hud, snapshot, clock)) return false;
    const json& own = value_of(frame, "current_context");
    const json& context = own.is_object() ? own : value_of(snapshot, "current_context");
    return flag_is_true(context, "field_hud") && flag_is_true(value_of(context, "profile"), "visual_confirmed");
}

}  // namespace scene_reader_detail

using nlohmann::json;
using mini_torvek::MapReadPending;

CurrentProcessingSceneReader::CurrentProcessingSceneReader(bool allow_process_read, std::filesystem::path data_root, ProcessingSessionOpener open,
                                                           ProcessingObserver::SupplyCandidates candidates,
                                                           std::function<CaptionReader()> engine_ocr, base::Clock& clock)
    : allow_(allow_process_read),
      data_root_(std::move(data_root)),
      open_(std::move(open)),
      candidates_(std::move(candidates)),
      engine_ocr_(std::move(engine_ocr)),
      clock_(clock) {
    if (!candidates_) throw ValueRefusal("processing_supply_candidates_required");
    if (allow_ && !open_) throw ValueRefusal("processing_session_opener_required");
}

json CurrentProcessingSceneReader::read(const json& node, const json& snapshot, ProcessingSessionReads* session, const cv::Mat* image,
                                        const json& frame) const {
    try {
        return scene(node, snapshot, session, image, frame);
    } catch (const std::exception& e) {
        return scene_reader_detail::empty_scene(snapshot, e.what());
    }
}

ProcessingObserver::SceneReader CurrentProcessingSceneReader::scene_reader() const {
    return [this](const json& node, const json& snapshot, const cv::Mat* image, const json& frame) {
        return ScreenScene{read(node, snapshot, nullptr, image, frame)};
    };
}

json CurrentProcessingSceneReader::scene(const json& node, const json& snapshot, ProcessingSessionReads* given, const cv::Mat* image,
                                         const json& frame) const {
    namespace d = scene_reader_detail;
    if (!allow_) return d::empty_scene(snapshot, "read_only_processing_process_access_disabled");
    const json& pid = value_of(value_of(value_of(snapshot, "window_preflight"), "selected"), "pid");
    if (!pid.is_number_integer() || pid.get<std::int64_t>() <= 0 || pid.get<std::int64_t>() > 0xFFFFFFFFLL ||
        value_of(snapshot, "session_id").is_null() || value_of(snapshot, "character_id").is_null()) {
        return d::empty_scene(snapshot, "current_processing_window_and_character_owner");
    }
    // One list the scene's binders read as it is.
    const json candidates(candidates_(node, snapshot));
    std::unique_ptr<ProcessingSessionReads> opened;
    const auto session = [&]() -> ProcessingSessionReads& {
        if (given != nullptr) return *given;
        if (!opened) opened = open_(static_cast<std::uint32_t>(pid.get<std::int64_t>()));
        if (!opened) throw std::runtime_error("processing_session_unavailable");
        return *opened;
    };

    const bool framed = d::has_frame(frame);
    if (framed) {
        const json owner = processing_owner(snapshot, frame, clock_);
        // The field's HUD shows beside the processing popups too: the field
        // is where the run stands only while none of them is open.
        bool field = d::field_hud_confirmed(snapshot, frame, clock_);
        if (field) {
            ProcessingSessionReads& s = session();
            s.start_read();
            field = s.active_processing_panels(true).empty();
            s.assert_unchanged("processing_active_panels_changed_during_read");
        }
        if (field) {
            const json intent = processing_intent(data_root_, node, snapshot, candidates, clock_);
            const json& bindings = processing_recipe_bindings(data_root_);
            json scene = d::empty_scene(snapshot);
            scene.update(json{{"source", FIELD_SCENE_SOURCE},
                              {"observed_at", value_of(frame, "captured_at")},
                              {"confirmed", true},
                              {"source_bound", true},
                              {"native_target", true},
                              // The crafting key is the field's one input: ready once the HUD and its owner are.
                              {"input_target_ready", true},
                              {"stage", "field"},
                              {"recipe_id", value_of(intent, "route_id")},
                              {"facility_id", value_of(intent, "group")},
                              {"recipe_definition", intent},
                              {"recipe_intent_bound", true},
                              {"exact_recipe_confirmed", false},
                              {"input_epoch", value_of(owner, "epoch")},
                              {"owner_proof", owner},
                              {"current_target", {{"kind", "key"}, {"key", "K"}, {"role", "processing.menu"}}},
                              {"recipe_source_refs", value_of(bindings, "source_refs")}});
            if (flag_is_true(snapshot, "material_return_requested") || flag_is_true(snapshot, "processing_cleanup_requested")) {
                const json& sources = processing_current_sources(data_root_);
                scene["return_ui"] = {{"surface", "hud"},
                                      {"source", HUD_RETURN_SOURCE},
                                      {"source_family", "native_alter"},
                                      {"source_revision", value_of(sources, "mmml_source_sha256")},
                                      {"source_checks_revision", value_of(sources, "mmml_revision_sha256")},
                                      {"observed_at", base::iso_utc(clock_.utc_now())},
                                      {"source_refs", value_of(sources, "source_refs")},
                                      {"session_id", value_of(snapshot, "session_id")},
                                      {"character_id", value_of(snapshot, "character_id")},
                                      {"process_started_at", value_of(value_of(value_of(snapshot, "window_preflight"), "selected"), "process_started_at")},
                                      {"input_epoch", value_of(owner, "epoch")},
                                      {"owner_proof", owner},
                                      {"recipe_id", value_of(intent, "route_id")},
                                      {"panel_id", nullptr},
                                      {"stable", true},
                                      {"confirmed", true},
                                      {"panels_absent_confirmed", true},
                                      {"active_owned_panels", json::array()},
                                      {"key_receiver_confirmed", false},
                                      {"missing", json::array()}};
                scene["native_target"] = false;
                scene["input_target_ready"] = false;
                scene["current_target"] = nullptr;
            }
            return scene;
        }
    }

    ProcessingSessionReads& s = session();
    const json current = s.current_processing();
    if (!framed) return processing_scene_from_current(data_root_, current, snapshot);
    json return_ui = s.attach_close_geometry(bind_processing_return_ui(data_root_, current, node, snapshot, frame, candidates, clock_), frame);
    InputContext context;
    context.image = image;
    context.engine_ocr = engine_ocr_;
    context.occlusion = s.occlusion_reader();
    context.geometry = s.geometry_reader();
    context.scroll = s.scroll_reader();
    json scene;
    try {
        scene = resolve_processing_current_scene(data_root_, current, node, snapshot, frame, candidates,
                                                 processing_input_binder(std::move(context), node, snapshot, frame), clock_);
    } catch (const MapReadPending& e) {
        scene = processing_scene_from_current(data_root_, current, snapshot);
        scene["missing"].push_back(e.what());
    }
    scene["return_ui"] = std::move(return_ui);
    s.assert_unchanged("current_processing_ui_changed_during_boundary_read");
    return scene;
}

}  // namespace torvek2::processing
