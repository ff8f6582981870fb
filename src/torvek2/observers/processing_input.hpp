// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The one input of a resolved processing stage: a pointer on the exact
// native button whose runtime callback is the stage's model event, a wheel
// notch on the recipe list when the wanted row cannot be reached, or, when
// no native geometry reader is at hand, a target found by the caption read
// inside the layout rectangles of the wanted controls. Nothing here sends
// input; the native geometry, the scroll receiver and the occlusion proof
// come from readers the caller supplies on its own open session.
//
// The return descriptor bound to this tick's owner and intent lives here
// too: it is what a close click or an Escape press is later proven against.
//
// Threads: pure apart from the readers it is given; one call runs on the
// thread of the executor tick.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

// The binding context holds its records by value.
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/processing_observer.hpp"
#include "torvek2/records/ocr_rows.hpp"

namespace cv {
class Mat;
}

namespace torvek2 {
struct PointerScene;  // records/pointer_scene.hpp
// records/screen_reads.hpp
struct ScreenScene;
struct ScreenRead;
struct TargetOcclusion;
}  // namespace torvek2

namespace torvek2::quest_ui_actions {
class PointerSceneSession;
}

namespace torvek2::processing {

inline constexpr std::string_view REASON_NATIVE_BUTTON_CLIPPED = "current_processing_native_button_clipped";

// The proven native button lies outside the safe rectangle: a recipe list
// may scroll it into view, so its readers tell this pending read apart.
class NativeButtonClipped : public mini_torvek::MapReadPending {
public:
    NativeButtonClipped() : mini_torvek::MapReadPending(std::string(REASON_NATIVE_BUTTON_CLIPPED)) {}
};

inline constexpr std::string_view CAPTION_TARGET_SOURCE = "current MMML processing model/layout";
inline constexpr std::string_view SOURCE_NAMED_BASIS = "current source-named MMML control and current callback descriptor";
inline constexpr std::string_view SCROLL_OBSERVATION_SOURCE = "current native virtual recipe scroll";
inline constexpr std::string_view SCROLL_OBSERVATION_BASIS = "current MMML911 indexed rows and native vscroll; current caption containment";
inline constexpr std::string_view NATIVE_CALLBACK_SOURCE = "current LayoutVM.elementIdFromElementIndex/runtimeForest";
inline constexpr std::string_view SCROLL_ROLE = "processing.recipes.scroll";
// The smallest score a caption text must carry.
inline constexpr double CAPTION_SCORE = 0.85;
// One wheel notch towards a row below (+) or above (-) the visible ones.
inline constexpr int WHEEL_NOTCH = 120;

// The text rows of an image crop (records/ocr_rows.hpp).
using CaptionReader = OcrReader;
// (window id, rect_ui, ui pointer text) -> {occluded, source, reason}.
using OcclusionReader = std::function<TargetOcclusion(const nlohmann::json& window_id, const nlohmann::json& rect_ui,
                                                      const nlohmann::json& ui_pointer)>;
// (scene, exact candidate, panel, node, snapshot, frame, role) -> bound scene.
using GeometryReader = std::function<ScreenScene(ScreenScene scene, const nlohmann::json& candidate, const nlohmann::json& panel,
                                                 const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& frame,
                                                 const std::string& role)>;
// (scene, panel, node, snapshot, frame) -> bound scene.
using ScrollReader = std::function<ScreenScene(ScreenScene scene, const nlohmann::json& panel, const nlohmann::json& node,
                                               const nlohmann::json& snapshot, const nlohmann::json& frame)>;

// What the binding needs beyond the resolved stage. The image, when given,
// must outlive the binder made from it.
struct InputContext {
    nlohmann::json node;
    nlohmann::json snapshot;
    nlohmann::json frame;
    const cv::Mat* image = nullptr;
    CaptionReader ocr;                             // the caller's reader, else:
    std::function<CaptionReader()> engine_ocr;     // the engine's own reader, made on first need
    OcclusionReader occlusion;
    GeometryReader geometry;
    ScrollReader scroll;
};

// The layout candidates of `layout` whose bound runtime callback is exactly
// the descriptor's click event, that carry a button and are not disabled.
nlohmann::json exact_callback_elements(const nlohmann::json& layout, const nlohmann::json& descriptor);

// Binds the one input of a resolved stage and answers the scene with its
// target; MapReadPending with the reason when no single target is proven.
nlohmann::json bind_processing_input(nlohmann::json scene, const nlohmann::json& panel, const nlohmann::json& wanted,
                                     const std::string& caption, const std::string& role, const std::string& stage,
                                     const InputContext& context);

// The stage resolution's binder over one context.
ProcessingInputBinder processing_input_binder(InputContext context);
// The same over a context whose node, snapshot and frame are the ones given,
// read in place (they must outlive the binder; the context's own are not
// read): a tick's snapshot is large, and the binder lives only as long as
// the one resolution it is made for.
ProcessingInputBinder processing_input_binder(InputContext context, const nlohmann::json& node, const nlohmann::json& snapshot,
                                              const nlohmann::json& frame);

// The texts of the image inside each region ([x, y, width, height] client
// pixels), clipped to the safe rectangle and the viewport on whole pixels.
// MapReadPending "current_processing_boundary_frame" for a missing image or
// one of another size, "current_processing_ocr_specific_native_region_required"
// for a region that covers the whole viewport.
nlohmann::json processing_region_texts(const cv::Mat* image, const nlohmann::json& viewport, const nlohmann::json& safe_rect,
                                       const nlohmann::json& regions, const CaptionReader& ocr);

// The return descriptor of a current read bound to this tick's owner and
// intent: confirmed only with a close and nothing missing. The owner's,
// intent's and open detail's failures are kept in `missing`. The processing
// data files are the ones below `data_root`.
nlohmann::json bind_processing_return_ui(const std::filesystem::path& data_root, const nlohmann::json& current, const nlohmann::json& node,
                                         const nlohmann::json& snapshot, const nlohmann::json& frame, const nlohmann::json& candidates,
                                         base::Clock& clock = base::system_clock());

inline constexpr std::string_view POINTER_TARGET_SOURCE = "current source-bound processing button and final game pointer targets";
inline constexpr std::string_view SCROLL_TARGET_SOURCE = "current source-bound processing scroll handler and exact scroll processor receiver";
inline constexpr std::string_view EXACT_CALLBACK_BASIS = "exact current model/runtime callback identity";

// The pointer view of one exact element on an open session: the panel's
// layout with that one candidate and the processing semantics, with the
// candidate's current native geometry and the pointer state attached.
// MapReadPending "current_processing_exact_native_button_geometry" without
// native geometry, NativeButtonClipped when the
// button reaches outside the scene's safe rectangle. The source map whose
// digest the view carries is the one below `data_root`.
PointerScene processing_pointer_view(const std::filesystem::path& data_root, quest_ui_actions::PointerSceneSession& session,
                                     const nlohmann::json& scene,
                                     const nlohmann::json& candidate, const nlohmann::json& panel,
                                     const nlohmann::json& frame, const std::string& role);

// The scene with its pointer target on the exact element: the guarded
// probe (carrying the request the dispatch re-read rebuilds it from) or,
// once the probe is proven, the click; the expected effect is bound to the
// node's current quest occurrence (MapReadPending
// "current_processing_pointer_effect_quest_occurrence" when it is not
// confirmed, fresh and the node's). The view is processing_pointer_view's.
nlohmann::json processing_pointer_action(const std::filesystem::path& data_root, quest_ui_actions::PointerSceneSession& session,
                                         nlohmann::json scene, const nlohmann::json& candidate, const nlohmann::json& panel,
                                         const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& frame,
                                         const std::string& role, base::Clock& clock = base::system_clock());

// Completes a pointer action from its (candidate, view): the proposal, the
// effect contract and the scene's target fields. `scroll` marks a wheel
// input on the list's scroll receiver; `data_root` is the root the view
// was read under.
nlohmann::json finish_processing_pointer_action(const std::filesystem::path& data_root, nlohmann::json scene, const nlohmann::json& candidate, const nlohmann::json& view,
                                                const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& frame,
                                                const std::string& role, bool scroll, base::Clock& clock = base::system_clock());

// The current processing read on the guard's open session.
using CurrentReader = std::function<ScreenRead()>;
// (scene, exact candidate, panel, frame, role) -> (candidate with native
// geometry, pointer view), on the same session.
using PointerViewReader = std::function<PointerScene(
    const nlohmann::json& scene, const nlohmann::json& candidate, const nlohmann::json& panel, const nlohmann::json& frame,
    const std::string& role)>;

// The processing scene a probe's `processing_request` ({node, recipe_id,
// before_probe_pending}) was made for, resolved anew from a current read
// (`read_current`, taken after the frame's checks) and the guard's frame
// (its owner, safe area and quest), with the caller's geometry and scroll
// readers as the binder's and the processing data files below `data_root`.
// MapReadPending "current_processing_dispatch_safe_area" without the
// frame's safe area.
nlohmann::json resolve_processing_request(const std::filesystem::path& data_root, const CurrentReader& read_current,
                                          const nlohmann::json& request, const nlohmann::json& frame, const GeometryReader& geometry,
                                          const ScrollReader& scroll, base::Clock& clock = base::system_clock());

// The dispatch re-read of a processing pointer input: the scene resolved
// anew from the guard's frame and a new current read for the request's node
// and route, and the one exact element's candidate and pointer view. Only
// the node, the route and the prior pending record come from the binding.
// std::invalid_argument "current processing pointer request identity
// required" for a binding that is not a processing request; MapReadPending
// "current_processing_dispatch_safe_area" without the frame's safe area and
// "current_processing_dispatch_target_changed:" + the input reasons when
// the target is no longer the one exact element. The scene is
// resolve_processing_request's below `data_root`.
PointerScene processing_pointer_scene(const std::filesystem::path& data_root, const CurrentReader& read_current,
                                      const PointerViewReader& pointer_view, const nlohmann::json& binding, const nlohmann::json& frame,
                                      base::Clock& clock = base::system_clock());

}  // namespace torvek2::processing
