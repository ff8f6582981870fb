#pragma once
// The processing provider of the per-tick snapshot: four official read-only
// queries of the game's tool (alterable recipes, running works, items,
// activity) joined with the current processing screen the scene reader
// supplies. The answer, `native_processing`, says which recipe and facility
// are on screen, whether the recipe's official variant and output agree with
// its pinned definition, how many works run in the facility and whether a
// slot is free, the registration baseline a later tick proves a new work
// against, and whether the bag alone covers the materials.
//
// Work rows carry no identity of their own, so works are counted as a
// multiset of (work name, facility name). The tool's answers alone never
// confirm the record: that also needs a fresh, confirmed, source-bound scene
// at a known stage. Nothing here sends input.
//
// The frame-free scene and the return descriptor of a current processing
// read live here too, with the three data files they read.
//
// Threads: the observer keeps only its collaborators and nothing between
// reads; one read runs on the thread of the executor tick.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace cv {
class Mat;
}

namespace torvek2 {

class CliReadOnlyClient;
struct ScreenScene;  // records/screen_reads.hpp

namespace processing {

// ---- the processing screens' data and the frame-free scene ----
//
// Three data files pin what may be read of the processing screens and how a
// selected recipe maps to a supply route. Each is read on first use and kept;
// one that fails a check fails every use until it is mended.

inline constexpr std::string_view DECLARATIONS_FILE = "data/arbeit-processing-observer/declarations.json";
inline constexpr std::string_view RECIPE_BINDINGS_FILE = "data/arbeit-processing-observer/recipe-bindings.json";
inline constexpr std::string_view SOURCE_MAP_FILE = "data/r3-processing/source-map.json";

inline constexpr std::string_view FACILITY_PANEL = "AlteringFacilityPopupUIInstance";
inline constexpr std::string_view DETAIL_PANEL = "AlteringPanelPopupUIInstance";
inline constexpr std::string_view HUB_PANEL = "CraftingHubPopupUIInstance";
inline constexpr std::string_view PANEL_NAMES[] = {FACILITY_PANEL, DETAIL_PANEL, HUB_PANEL};

inline constexpr std::string_view RECIPE_DEFINITION_BASIS =
    "source-pinned client table selected by current typed AlteringSheetId; not current inventory or unlock";
inline constexpr std::string_view RETURN_SOURCE = "current processing model close/back callback + current-version MMML";
inline constexpr std::string_view RETURN_BASIS = "source callback presence; actual key receiver is a separate current-state requirement";

// The processing declarations, the processing source map and the recipe
// bindings below `data_root`. The bindings must carry the declarations'
// metadata digest (std::invalid_argument
// "processing_recipe_metadata_revision_changed") and unique sheet ids and
// route ids ("processing_recipe_binding_not_unique").
const nlohmann::json& processing_declarations(const std::filesystem::path& data_root);
const nlohmann::json& processing_current_sources(const std::filesystem::path& data_root);
const nlohmann::json& processing_recipe_bindings(const std::filesystem::path& data_root);

// The processing declarations with the `types` of the engine's UI map
// declarations `base`, the processing declarations and the source map merged
// in that order by (name, namespace), the first of each kept. The three must
// carry one metadata digest (std::invalid_argument
// "processing_metadata_revision_changed" or
// "r3_processing_metadata_revision_changed"), and a later declaration of a
// type may not differ in definition index, flags or fields
// ("conflicting_processing_runtime_declaration:" + name.namespace).
nlohmann::json merge_processing_declarations(const nlohmann::json& base, const nlohmann::json& declarations, const nlohmann::json& sources);

// A copy of the one binding row whose altering sheet id equals `raw_id`
// taken as unsigned 32 bits (the bindings below `data_root`); null for a
// non-integer id, a metadata digest other than the declarations', or no or
// several matching rows.
nlohmann::json recipe_binding_for_selected_id(const std::filesystem::path& data_root, const nlohmann::json& raw_id,
                                              const nlohmann::json& metadata_sha256);

// The view model of one panel row: values and children of its elements.
class ProcessingModel {
public:
    explicit ProcessingModel(const nlohmann::json& panel);
    // The root element's values (empty when the model has no root row).
    const nlohmann::json& root() const;
    // The values of the element `reference` names ({element_id}); empty for
    // anything else or an unknown element.
    nlohmann::json values(const nlohmann::json& reference) const;
    // The referenced element's children as (id, values), in model order.
    std::vector<std::pair<std::int64_t, nlohmann::json>> children(const nlohmann::json& reference) const;
    // The values of the element the root's `uiData` names, else the root's.
    nlohmann::json body() const;

private:
    const nlohmann::json* row(const nlohmann::json& reference) const;
    std::shared_ptr<const nlohmann::json> model_;  // the panel's model record, copied
    std::map<std::int64_t, const nlohmann::json*> rows_;  // into model_
    const nlohmann::json* root_ = nullptr;
};

// The close or back descriptor of the topmost processing panel of a current
// read: its callback event and branch, or `missing` naming what is absent.
// The key's receiver is never confirmed here. The source map is the one
// below `data_root`.
nlohmann::json processing_return_ui(const std::filesystem::path& data_root, const nlohmann::json& current);

// The processing scene of a current read when no frame is at hand: the open
// recipe's facts, never a target; `missing` names every fact still unproven.
// The recipe bindings are the ones below `data_root`.
nlohmann::json processing_scene_from_current(const std::filesystem::path& data_root, const nlohmann::json& current,
                                             const nlohmann::json& snapshot);

// ---- where the processing steps stand ----

// The pending input that stands for the journey: a pointer probe's
// before-probe record, else the snapshot's pending input (empty when absent).
const nlohmann::json& processing_prior_pending(const nlohmann::json& snapshot);
// The pending input a pointer probe keeps to hand back: a copy without the
// pending records kept inside it (each input's probe context keeps the one
// before it, in several places, so kept whole they would double with every
// input). A probe is only ever resumed to the one record it kept.
nlohmann::json processing_pending_record(const nlohmann::json& pending);
// The recipe binding row of the node's one processing supply route among its
// supply candidate rows `candidates`, narrowed by the route the snapshot, the
// node or the prior receipt asks for, among the bindings below `data_root`.
// MapReadPending "unique_or_explicit_current_processing_supply_route" or
// "source_processing_route_definition".
nlohmann::json processing_intent(const std::filesystem::path& data_root, const nlohmann::json& node, const nlohmann::json& snapshot,
                                 const nlohmann::json& candidates, base::Clock& clock = base::system_clock());
// The snapshot's input owner proof when it is continuous, fresh, of this
// session, character and process, the frame is fresh, and a pending receipt
// still names its epoch; MapReadPending with the first reason otherwise.
nlohmann::json processing_owner(const nlohmann::json& snapshot, const nlohmann::json& frame, base::Clock& clock = base::system_clock());

// The facility names of the processing groups, as the hub's list shows them;
// empty for an unknown group.
std::string_view group_facility_name(std::string_view group);

// Binds the one input of a resolved stage (scene, panel row, wanted layout
// candidates, caption, role, stage) and answers the scene with its target;
// a MapReadPending or value error becomes the scene's input reason.
using ProcessingInputBinder = std::function<ScreenScene(ScreenScene scene, const nlohmann::json& panel, const nlohmann::json& wanted,
                                                        const std::string& caption, const std::string& role, const std::string& stage)>;

// The processing scene of a current read for the node: which of the stages
// the screens stand at, the facility's facts, the model descriptor of the
// stage's action and the layout candidates that may carry it; the input is
// bound by `bind` (required) only when nothing stands in its way. The
// intent, the owner, the revisions, the panel and the descriptors raise
// MapReadPending; input reasons never clear the facts. The processing data
// files are the ones below `data_root`.
nlohmann::json resolve_processing_current_scene(const std::filesystem::path& data_root, const nlohmann::json& current,
                                                const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& frame,
                                                const nlohmann::json& candidates, const ProcessingInputBinder& bind,
                                                base::Clock& clock = base::system_clock());

// ---- the official reads ----

// The four official reads, in the order they are made.
inline constexpr std::string_view OFFICIAL_READS[] = {"get_alterable_items", "get_altering_works", "get_items", "get_activity"};

inline constexpr std::string_view UNAVAILABLE_SOURCE = "current_processing_ui_unavailable";
inline constexpr std::string_view RECIPE_IDENTITY_BINDING = "exact CLI DisplayName/ProducedPerWork joined to source route; route ID is not API data";
inline constexpr std::string_view BASELINE_BASIS = "official_work_multiset_not_stable_ids";
inline constexpr std::string_view BAG_SCOPE_BASIS =
    "fresh get_items unlocked unreserved bag alone covers source-bound recipe requirements";

// The official display name of a recipe the scene carries no definition for;
// empty for a route without one.
std::string_view official_recipe_name(std::string_view route_id);

// The work rows {name, facility, state, complete, remaining_seconds} of a
// get_altering_works envelope; std::invalid_argument with the reason when the
// answer is unavailable or its rows, states, times or counts disagree.
nlohmann::json parse_works(const nlohmann::json& envelope);
// Copies of the rows of a get_alterable_items envelope; std::invalid_argument
// with the reason when the answer is unavailable or a row has no text
// DisplayName.
nlohmann::json parse_recipes(const nlohmann::json& envelope);
// Work rows as sorted {name, facility, count} entries.
nlohmann::json multiset(const nlohmann::json& rows);

class ProcessingObserver {
public:
    // (node, snapshot, frame image or null, frame) -> processing scene.
    using SceneReader =
        std::function<ScreenScene(const nlohmann::json& node, const nlohmann::json& snapshot, const cv::Mat* image, const nlohmann::json& frame)>;
    // (node, snapshot) -> the node's supply candidate rows.
    using SupplyCandidates = std::function<std::vector<nlohmann::json>(const nlohmann::json& node, const nlohmann::json& snapshot)>;

    // `cli` must outlive the observer; `candidates` is required
    // (std::invalid_argument otherwise); `scene_reader` is optional.
    ProcessingObserver(CliReadOnlyClient& cli, SupplyCandidates candidates, SceneReader scene_reader = {},
                       base::Clock& clock = base::system_clock());

    // {ok, native_processing, inventory, missing, reads, game_input_sent}.
    // A `scene` given (an object) stands in for the scene reader's and passes
    // the same checks; `receipt` (the pending planner receipt) is accepted and
    // not used by the join.
    nlohmann::json read(const nlohmann::json& node, const nlohmann::json& snapshot, const nlohmann::json& receipt,
                        const nlohmann::json& scene, const cv::Mat* image, const nlohmann::json& frame);

private:
    CliReadOnlyClient& cli_;
    SupplyCandidates candidates_;
    SceneReader scene_reader_;
    base::Clock& clock_;
};

}  // namespace processing
}  // namespace torvek2
