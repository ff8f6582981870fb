#pragma once
// The life port's observation side: the screen state of a processing
// facility group, an exact recipe detail, the crafting menu and the plain
// field, read on the current capture inside the prepared observation bands.
// Rows are read once per capture and rules digest; the state of a group is
// decided once per capture. Observed rectangles confirm a state only.
//
// Threads: the job's worker thread only; the caches need no lock.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/life/adaptive_life.hpp"

namespace mini_torvek {

class Catalog;
class PreparedRecord;
using PreparedBundle = std::vector<std::pair<std::string, PreparedRecord>>;

namespace life {

// What the life port observes through: the job's check, fresh captures, the
// job's reader and held rules, the prepared pool and the catalog. The life
// service offers the game's; tests give drawn screens.
class LifeScreen {
public:
    virtual ~LifeScreen() = default;
    // Raises when the job must stop.
    virtual void check() = 0;
    // A fresh capture of the client area, tagged with its capture time.
    virtual GameFrame capture() = 0;
    virtual FocusedOCR& ocr() = 0;
    // The rules snapshot the job holds.
    virtual const RuleSnapshot& rules() = 0;
    // The prepared records of a scene for a state; CoordinatePreparationRequired
    // when the pool lacks it.
    virtual const PreparedBundle& prepared_bundle(std::string_view scene, const nlohmann::json& state) = 0;
    virtual const Catalog& catalog() = 0;
};

// The facility port's side of the observation (the processing run
// implements it; a life port without one decides from the screen alone).
class ProcessingPort {
public:
    virtual ~ProcessingPort() = default;
    // A state proven by route ownership and pixels, or nothing.
    virtual std::optional<std::string> owned_visual_state(const std::string& group, const GameFrame& image) = 0;
    // Waits for one of the states of the group and returns it.
    virtual std::string wait(const std::string& group, const std::vector<std::string>& states, base::Seconds timeout) = 0;
    virtual void leave() = 0;
    virtual void close_detail(const std::string& group) = 0;
    // Queue rings read in the prepared grid, and whether the upgrade variant
    // of the facility's buttons applies; nothing when none are proven.
    struct QueueReading {
        std::vector<SlotRecord> slots;
        bool upgrade_visible = false;
    };
    virtual std::optional<QueueReading> read_source_queue(const GameFrame& image, const std::string& group) = 0;
    virtual void remember_visible_queue(const std::string& group, const GameFrame& image,
                                        const std::vector<SlotRecord>& slots, bool upgrade_visible) = 0;
    virtual void set_move_upgrade_visible(bool visible) = 0;
    // The group of a move request the port sent, if any.
    virtual std::optional<std::string> travel_group() const = 0;
    // Whether the port owns this recipe's selection and proves its detail.
    virtual bool owned_detail_ready(const nlohmann::json& recipe, const GameFrame& image) = 0;
};

// Screen states of a processing facility group.
inline constexpr std::string_view STATE_FIELD = "field";
inline constexpr std::string_view STATE_FACILITIES = "facilities";
inline constexpr std::string_view STATE_OTHER_TAB = "crafting_other_tab";
inline constexpr std::string_view STATE_REMOTE = "remote";
inline constexpr std::string_view STATE_LOCAL = "local";
inline constexpr std::string_view STATE_LOCAL_DETAIL = "local_detail";
inline constexpr std::string_view STATE_REMOTE_DETAIL = "remote_detail";
inline constexpr std::string_view STATE_SLOT_DETAIL = "slot_detail";
inline constexpr std::string_view STATE_REWARD = "reward";
inline constexpr std::string_view STATE_UNKNOWN = "unknown";

inline constexpr std::string_view OBSERVATION_SCENE = "life.observation";

// The shared observation primitives of the life port.
class AdaptiveLife {
public:
    explicit AdaptiveLife(LifeScreen& screen, ProcessingPort* processing_port = nullptr);
    virtual ~AdaptiveLife() = default;

    FocusedOCR& ocr() { return screen_.ocr(); }
    const RuleSnapshot& rules() { return screen_.rules(); }
    ProcessingPort* processing_port() const { return processing_port_; }
    const std::optional<std::string>& group() const { return group_; }
    // The selected recipe (null when none).
    const nlohmann::json* recipe() const { return recipe_.get(); }

    // Checks the job and captures; the row cache forgets its capture.
    GameFrame image();
    // The deduplicated rows of the bands on this capture, read once per
    // capture, rules digest and set of bands.
    const std::vector<TextRow>& rows(const GameFrame& image, const std::vector<NormalizedRegion>& bands);
    // The one row matching the labels (the rule "life.labels." + role when
    // set, else the caller's) among the rows of the bands.
    virtual std::optional<LifeTarget> find(const GameFrame& image, const std::vector<std::string>& labels,
                                           const std::vector<NormalizedRegion>& bands, std::string_view role);
    // A fresh capture once the facility port reports one of the states.
    GameFrame wait_state(const std::string& group, const std::vector<std::string>& states, base::Seconds timeout);
    void leave();
    // "가공 시설 소유권이 없습니다." without a group given or owned.
    void close_detail(const std::optional<std::string>& group = std::nullopt);
    static std::string display_name(const nlohmann::json& recipe);

protected:
    LifeScreen& screen_;
    ProcessingPort* processing_port_;
    std::optional<std::string> group_;
    std::shared_ptr<const nlohmann::json> recipe_;

private:
    // The capture serial and rules digest the cached rows belong to.
    std::optional<std::pair<std::uint64_t, std::string>> rows_owner_;
    std::map<std::vector<NormalizedRegion>, std::vector<TextRow>> rows_;
};

// The life port: observation operations (the input side is the route
// adapter built on it).
class SourceLife : public AdaptiveLife {
public:
    using AdaptiveLife::AdaptiveLife;

    // The screen state of a facility group on this capture: the first test
    // that holds of slot detail, reward, the facility's title (details,
    // move-or-local), the plain field, the facility list and the other tabs.
    // MiniError "알려진 가공 시설이 아닙니다." for a group outside the catalog.
    std::string state(const std::string& group, const GameFrame& image);
    // Whether the detail shows exactly this recipe and its materials, ready
    // to register.
    bool recipe_ready(const nlohmann::json& recipe, const GameFrame& image);
    // "remote", "local", "local_detail" or "unknown" for a facility screen.
    std::string transition_state(const std::string& group, const GameFrame& image);
    bool facility_list_ready(const GameFrame& image);
    // "crafting_other_tab" or "unknown".
    std::string crafting_menu_state(const GameFrame& image);
    bool field_ready(const GameFrame& image);
    // The prepared bands of observation roles;
    // ProcessingViewUncertain "생활 판독 범위 준비가 필요합니다." when missing.
    std::vector<NormalizedRegion> ocr_bands(const std::vector<std::string>& roles);

    std::optional<LifeTarget> find(const GameFrame& image, const std::vector<std::string>& labels,
                                   const std::vector<NormalizedRegion>& bands, std::string_view role) override;

private:
    std::string decide_state(const std::string& group, const GameFrame& image);
    std::optional<LifeTarget> find_in(const GameFrame& image, std::string_view label, const char* band_role,
                                      std::string_view role);
    bool undimmed(const GameFrame& image, const std::optional<LifeTarget>& found);

    // Per capture serial and rules digest: the state of each group.
    std::optional<std::pair<std::uint64_t, std::string>> states_owner_;
    std::map<std::string, std::string> states_;
};

}  // namespace life
}  // namespace mini_torvek
