// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// Bag-full recovery: freeing bag space under the one disposal policy the user
// chose beforehand, and the pixel observation it plans from.
//
// - `plan_bag_recovery` is the executor's bag recovery planner. It searches
//   the bag for exactly one material by name, sells or discards a computed
//   surplus of it through the bag's own menus and closes the bag. It never
//   decides what to throw away, never touches another item and never counts
//   a sent input as removal: the recovery ends only when a later frame shows
//   the bag no longer blocked. Every tape is planned from a fresh
//   observation; a dispose or close receipt never leads to a second dispose.
// - `CurrentBagReader` turns the one captured frame of a tick into the
//   `bag_recovery` record (stage, blocked flag, canvas, search results);
//   `BagRecoveryProvider` wraps it for the snapshot assembly and adds the
//   user's policy. Absence of a warning is never proof of a free bag: the
//   blocked flag stays unknown unless a warning text or the HUD bag ring was
//   measured.
//
// The material rules and the bag layout are the shipped ones that the
// material bag cleanup reads too (`bag-cleanup-materials.json` and
// `ui-rules/bag-cleanup-geometry.json` of the resource folder); the two HUD
// glyph images and their manifest lie under `data/arbeit-bag-source` of the
// engine's data root.
//
// Threads: the planner and `read_bag_obstruction` are pure functions of their
// arguments (files aside); a reader or provider is used by the executor's
// thread during snapshot assembly.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "torvek2/records/ocr_rows.hpp"
#include "torvek2/records/provider_answers.hpp"
#include "torvek2/records/run_state.hpp"
#include "torvek2/run/goal_reservations.hpp"

namespace cv {
class Mat;
}

namespace torvek2::bag_recovery {

inline constexpr std::string_view MATERIAL_CATEGORY = "Ingredient";
inline constexpr std::string_view POLICY_SOURCE = "explicit_user_policy";
inline constexpr std::size_t POLICY_NAME_MAX_UNITS = 50;
inline constexpr std::int64_t MAX_KEEP = 2147483647;
// One wheel row carries at most five notches of 120.
inline constexpr std::int64_t MAX_WHEEL_DELTA = 600;
inline constexpr double MIN_INPUT_INTERVAL = 0.1;
inline constexpr double MAX_INPUT_INTERVAL = 60.25;

inline constexpr std::string_view MATERIAL_RULES_FILE = "bag-cleanup-materials.json";
inline constexpr std::string_view BAG_SOURCE_FOLDER = "data/arbeit-bag-source";
inline constexpr std::string_view OBSERVATION_MANIFEST = "data/arbeit-bag-source/observation-manifest.json";
inline constexpr std::string_view GLYPH_FILE = "bag-capacity-glyph.png";
inline constexpr std::string_view FULL_GLYPH_FILE = "bag-capacity-full-glyph.png";

inline constexpr std::string_view OBSERVATION_SOURCE = "current supplied pixels + retained bag source regions";
inline constexpr std::string_view BAG_HEADING = "가방";

// The user's disposal policy reduced to exactly {policy_id, name, category,
// keep, source}. std::invalid_argument
// "explicit_user_cleanup_policy_required" (missing, no id, another source)
// or "invalid_material_cleanup_policy" (any other fault).
nlohmann::json normalize_policy(const nlohmann::json& policy);
// SHA-256 hex of the normalised policy: sorted keys, ", " and ": ", UTF-8.
std::string policy_key(const nlohmann::json& normalized);

// The rule of one material from the resource folder's material rule file:
// std::invalid_argument "exact_material_rule_missing" or
// "material_detail_roles_invalid".
nlohmann::json material_rule(const std::filesystem::path& resources, const std::string& name);

// The result cell roles of `layout_rows` (role -> {rect [left, top, width,
// height], visible, enabled, metadata}) whose label reads exactly `name`
// from `entries` ({text, box [left, top, right, bottom] as frame fractions,
// score}).
std::vector<std::string> matching_result_cells(std::string_view name, const nlohmann::json& entries,
                                               const nlohmann::json& layout_rows);

// The roles of a bag scene as `matching_result_cells` and the planner read
// them, on the canvas of a canvas document (or a ready canvas context).
// std::invalid_argument "current_source_canvas_required",
// "confirmed_canvas_profile_required", or the layout's refusal.
nlohmann::json bag_scene_rows(const std::filesystem::path& resources, const nlohmann::json& canvas, std::string_view scene,
                              const std::vector<std::string>& ordered_roles = {});

namespace detail {
// The quantity other goals reserve of the policy's material: {quantity,
// evidence}; typed holds are checked with `verified`. std::invalid_argument with the reason of the first broken rule.
nlohmann::json objective_reservations(const nlohmann::json& snapshot, const nlohmann::json& policy, const HoldRequestCheck& verified = {});
// A positive scroll step as wheel rows of at most MAX_WHEEL_DELTA each.
std::vector<std::int64_t> wheel_deltas(std::int64_t delta);
// Whether a record is current against the snapshot's own time and owner.
bool current(const nlohmann::json& record, const nlohmann::json& snapshot);
}  // namespace detail

// One of: an action (`status` "action"), a recovery (`status` "recovered")
// or a wait (`status` "waiting"). `receipt` is the planner receipt of the
// recovery child's pending input, null for a new recovery. Never raises for
// bad evidence. `verified` is objective binding's check of a typed hold
// request; without one no typed hold reservation counts as current.
nlohmann::json plan_bag_recovery(const nlohmann::json& snapshot, const nlohmann::json& receipt,
                                 const std::filesystem::path& resources, const HoldRequestCheck& verified = {});

// ---- observation ----

// {bag_blocked (true, false or null), basis, missing when unknown, ...}.
// `rows` are OCR rows {text, score, box} in pixels of `image` (RGB), already
// validated. `data_root` holds `data/arbeit-bag-source`.
nlohmann::json read_bag_obstruction(const cv::Mat& image, const nlohmann::json& rows, bool field_confirmed, const nlohmann::json& ui_percent,
                                    const std::filesystem::path& data_root);

// The engine's OCR of a whole frame (records/ocr_rows.hpp).
using BagOcr = OcrReader;
using BagFlagReader = std::function<bool()>;

struct BagReaderParts {
    nlohmann::json policy;
    // None: the engine OCR made on first use.
    BagOcr ocr;
    // The open recovery child's pending input, if any.
    std::function<std::optional<PendingInput>()> receipt_reader;
    BagFlagReader continuity_reader;  // the input lease is uninterrupted
    // The user's input interval in seconds.
    std::function<double()> input_interval_reader;
    std::filesystem::path resources;
    std::filesystem::path data_root;
};

class CurrentBagReader {
public:
    explicit CurrentBagReader(BagReaderParts parts);
    ~CurrentBagReader();
    CurrentBagReader(const CurrentBagReader&) = delete;
    CurrentBagReader& operator=(const CurrentBagReader&) = delete;

    // {ok, snapshot, missing, live_verified false, input_source} or {ok
    // false, reason "current_bag_observation_unavailable", missing}.
    nlohmann::json operator()(const nlohmann::json& window, const nlohmann::json& node, const cv::Mat& image,
                              const nlohmann::json& frame, const nlohmann::json& snapshot);

private:
    nlohmann::json read(const nlohmann::json& window, const cv::Mat& image, const nlohmann::json& frame, const nlohmann::json& snapshot,
                        nlohmann::json& missing, std::string& input_source);
    BagReaderParts parts_;
    BagOcr engine_ocr_;
};

using BagReader = std::function<ProviderAnswer(const nlohmann::json& window, const nlohmann::json& node, const cv::Mat& image,
                                               const nlohmann::json& frame, const nlohmann::json& snapshot)>;

class BagRecoveryProvider {
public:
    // Without a reader, a `CurrentBagReader` over `parts`.
    explicit BagRecoveryProvider(BagReaderParts parts, BagReader reader = {});

    // {ok, snapshot, planner_ready, missing, live_verified false}, or the
    // reader's failure.
    nlohmann::json operator()(const nlohmann::json& window, const nlohmann::json& node, const cv::Mat& image,
                              const nlohmann::json& frame, const nlohmann::json& snapshot) const;

private:
    nlohmann::json policy_;
    BagReader reader_;
};

}  // namespace torvek2::bag_recovery
