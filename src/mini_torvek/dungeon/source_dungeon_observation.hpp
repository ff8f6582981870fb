#pragma once
// The dungeon observer of a prepared source window: every band reading of
// the entry-screen observer is replaced by the observation crops prepared
// with the pool for the current dungeon scene, each crop read once per frame
// and rule revision, and entry options, the Chance Meeting toggle and the
// enter button are judged from the prepared control crops and fresh pixels.
// Its results are observations; every input is still made by the port on
// prepared references.
//
// The port that owns the observer is reached through `DungeonObserverOwner`
// (the scene whose crops are current, the chosen party, the Abyss reward
// band, the port's prepared state selectors and the prepared bundles of
// its route runtime).
//
// Threads: the port's worker thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/dungeon/adaptive_dungeon.hpp"

namespace mini_torvek {

class PreparedRecord;

namespace dungeon {

inline constexpr std::string_view MSG_NO_DUNGEON_CROP = "준비된 던전 판독 영역이 없습니다: ";

// What the observer reads of its port.
class DungeonObserverOwner {
public:
    virtual ~DungeonObserverOwner() = default;
    virtual AutomationService& service() = 0;
    // The scene whose crops are current ("abyss.list", "abyss.entry",
    // "goddess.list", "goddess.entry", "goddess.warning", "vanguard.tab",
    // "vanguard.entry" or "main_menu").
    virtual std::string ocr_scene() const = 0;
    virtual void set_ocr_scene(std::string scene) = 0;
    virtual std::optional<std::string> selected_party() const = 0;  // "solo", "together"
    virtual bool abyss_has_unique_rewards() const = 0;
    virtual void set_abyss_has_unique_rewards(bool value) = 0;
    virtual std::optional<std::string> module() const = 0;
    // The port's state selectors of a scene, the parameters over its defaults.
    virtual nlohmann::json prepared_state(std::string_view scene, const nlohmann::json& parameters) = 0;
    // The goddess-list selectors (with a frame: as that frame shows them).
    virtual nlohmann::json goddess_list_parameters(const GameFrame* frame) = 0;
    // The route runtime's prepared bundle of a scene variant.
    virtual const std::vector<std::pair<std::string, PreparedRecord>>& prepared_bundle(std::string_view scene,
                                                                                       const nlohmann::json& state) = 0;
    virtual bool owns_entry_context() = 0;
};

// One coloured option capsule and the single caption read inside it.
struct OptionCapsule {
    NormalizedRegion region{};
    std::optional<std::string> caption;
};

class PreparedDungeonObserver : public AdaptiveDungeon {
public:
    explicit PreparedDungeonObserver(DungeonObserverOwner& owner);
    ~PreparedDungeonObserver() override;

    // Checkpoint recovery reads the widened crops (never for the toggle).
    bool recovery_crops = false;

    // The prepared bundle of a scene (default: the port's current one).
    const std::vector<std::pair<std::string, PreparedRecord>>& bundle(std::optional<std::string> scene = std::nullopt);
    // The visible crops of one purpose, duplicates and nested crops removed;
    // CoordinatePreparationRequired when the scene has none.
    std::vector<NormalizedRegion> rois(std::string_view purpose, std::optional<std::string> scene = std::nullopt);
    // The rows of the purposes' crops, each crop read once per frame and
    // rule revision; equal captions on overlapping boxes count once.
    std::vector<TextBox> read(const RuleSnapshot& rules, const GameFrame& frame, const std::vector<std::string>& purposes,
                              std::optional<std::string> scene = std::nullopt);

    std::vector<TextBox> rows(const RuleSnapshot& rules, const GameFrame& frame, const NormalizedRegion& region) override;
    // The one row whose caption is one of the labels (the rules'
    // "dungeon.labels." + role and aliases replace and widen them).
    std::optional<ObservedTarget> exact(const RuleSnapshot& rules, const GameFrame& frame,
                                        const std::vector<std::string>& labels, const NormalizedRegion& region,
                                        const std::string& role);
    bool abyss_list(const RuleSnapshot& rules, const GameFrame& frame);
    // "list", "field" or nothing.
    std::optional<std::string> abyss_start(const RuleSnapshot& rules, const GameFrame& frame);
    std::vector<OptionCapsule> option_capsules(const RuleSnapshot& rules, const GameFrame& frame, bool disabled);
    // The free-entry warning's confirm button.
    std::optional<ObservedTarget> free_warning(const RuleSnapshot& rules, const GameFrame& frame);
    std::optional<NormalizedRegion> control_roi(std::string_view role);
    // The mission option, or with `double_option` the double-loot option.
    std::optional<EntryOption> option(const RuleSnapshot& rules, const GameFrame& frame, bool double_option);
    // The one or two active footer bodies, left to right.
    std::optional<std::vector<NormalizedRegion>> footer_layout(const RuleSnapshot& rules, const GameFrame& frame);
    bool entry_context(const RuleSnapshot& rules, const GameFrame& frame) override;
    // "on", "off", "not_shown" or nothing.
    std::optional<std::string> free_double_state(const RuleSnapshot& rules, const GameFrame& frame);
    std::optional<EntryOption> matching(const RuleSnapshot& rules, const GameFrame& frame);
    // The toggle of exactly one of the crops, else nothing.
    std::optional<EntryOption> matching_rois(const RuleSnapshot& rules, const GameFrame& frame,
                                             const std::vector<NormalizedRegion>& crops);
    std::optional<ObservedTarget> entry(const RuleSnapshot& rules, const GameFrame& frame, bool free_entry);

    // How many crops were read since construction (engine runs).
    int crop_reads() const { return crop_reads_; }

private:
    nlohmann::json scene_state(const std::string& scene);
    std::vector<NormalizedRegion> purpose_rois(const std::vector<std::pair<std::string, PreparedRecord>>& records,
                                               std::string_view purpose, bool widened);
    std::vector<TextBox> crop_rows(const RuleSnapshot& rules, const GameFrame& frame, const NormalizedRegion& crop);

    DungeonObserverOwner& owner_;
    // The rows of each crop of the last frame read, under one rule digest.
    std::optional<std::uint64_t> frame_serial_;
    std::string rules_digest_;
    std::map<NormalizedRegion, std::vector<TextBox>> crop_cache_;
    int crop_reads_ = 0;
};

}  // namespace dungeon
}  // namespace mini_torvek
