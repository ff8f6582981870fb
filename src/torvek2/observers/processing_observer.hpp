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
// Threads: the observer keeps only its collaborators and nothing between
// reads; one read runs on the thread of the executor tick.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"

namespace cv {
class Mat;
}

namespace torvek2 {

class CliReadOnlyClient;

namespace processing {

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
        std::function<nlohmann::json(const nlohmann::json& node, const nlohmann::json& snapshot, const cv::Mat* image, const nlohmann::json& frame)>;
    // (node, snapshot) -> the node's supply candidate rows.
    using SupplyCandidates = std::function<nlohmann::json(const nlohmann::json& node, const nlohmann::json& snapshot)>;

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
