#pragma once
// The life port's observation side: the screen state of a processing
// facility group, an exact recipe detail, the crafting menu and the plain
// field, read on the current capture inside the prepared observation bands.
// Rows are read once per capture and rules digest; the state of a group is
// decided once per capture. Observed rectangles confirm a state only.
//
// Threads: the job's worker thread only; the caches need no lock.

#include <cstdint>
#include <functional>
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
#include "mini_torvek/store/gather_node.hpp"
#include "mini_torvek/observe/processing_view.hpp"

namespace mini_torvek {

class AutomationService;
class Catalog;
struct ProcessingRecipe;
class PreparedRecord;
class UiRouteRuntime;
struct UiRouteSnapshot;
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
    // A view proven by route ownership and pixels, or nothing.
    virtual std::optional<ProcessingView> owned_visual_state(const std::string& group, const GameFrame& image) = 0;
    // Waits for one of the views of the group and returns it.
    virtual ProcessingView wait(const std::string& group, const std::vector<ProcessingView>& states,
                                base::Seconds timeout) = 0;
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
    virtual bool owned_detail_ready(const ProcessingRecipe& recipe, const GameFrame& image) = 0;

    // What a visit and a selection ask of the facility port.
    // The remembered owned view of the group, or nothing.
    virtual std::optional<ProcessingView> owned_surface(const std::string& group) = 0;
    virtual void focus_for_visit(const std::string& group) = 0;
    // True when another facility was positively identified and left.
    virtual bool leave_other_observed_facility(const std::string& group, const GameFrame& image) = 0;
    virtual void remember_surface(const std::string& group, ProcessingView state) = 0;
    // The guard of a visit tape: the context guard of the current surface context.
    virtual std::function<bool()> surface_guard() = 0;
    // The guard of a list tape: the tape guard of the current queue context.
    virtual std::function<bool()> list_tape_guard(const std::string& group) = 0;
    // Sends and follows the facility move.
    virtual void travel(const std::string& group, const CoordinateRef& reference) = 0;
    // An authored input opened this screen.
    virtual void recovery_opened(const std::string& group, ProcessingView state) = 0;
    virtual void remember_selection(const ProcessingRecipe& recipe) = 0;
    virtual bool local_owned(const std::string& group) = 0;
    // The usable slot count of the facility.
    virtual int facility_capacity(const std::string& group) = 0;
    // The upgrade variant of the last queue observation, and of the move button.
    virtual bool queue_upgrade_visible() const = 0;
    virtual bool move_upgrade_visible() const = 0;
    virtual void set_owned_view(bool owned) = 0;
};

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
    const ProcessingRecipe* recipe() const { return recipe_.get(); }
    // The facility port keeps its life port's group and recipe in step with its own.
    void set_processing_target(std::optional<std::string> group, std::shared_ptr<const ProcessingRecipe> recipe) {
        group_ = std::move(group);
        recipe_ = std::move(recipe);
    }

    // Checks the job and captures; the row cache forgets its capture.
    GameFrame image();
    // The deduplicated rows of the bands on this capture, read once per
    // capture, rules digest and set of bands.
    const std::vector<TextRow>& rows(const GameFrame& image, const std::vector<NormalizedRegion>& bands);
    // The one row matching the labels (the rule "life.labels." + role when
    // set, else the caller's) among the rows of the bands.
    virtual std::optional<LifeTarget> find(const GameFrame& image, const std::vector<std::string>& labels,
                                           const std::vector<NormalizedRegion>& bands, std::string_view role);
    // A fresh capture once the facility port reports one of the views.
    GameFrame wait_state(const std::string& group, const std::vector<ProcessingView>& states, base::Seconds timeout);
    void leave();
    // "가공 시설 소유권이 없습니다." without a group given or owned.
    void close_detail(const std::optional<std::string>& group = std::nullopt);
    static std::string display_name(const ProcessingRecipe& recipe);

protected:
    LifeScreen& screen_;
    ProcessingPort* processing_port_;
    std::optional<std::string> group_;
    std::shared_ptr<const ProcessingRecipe> recipe_;

private:
    // The capture serial and rules digest the cached rows belong to.
    std::optional<std::pair<std::uint64_t, std::string>> rows_owner_;
    std::map<std::vector<NormalizedRegion>, std::vector<TextRow>> rows_;
};

// The gathering run's view of the life port's list selection: the prepared
// reference of the item's travel link after the selection tape, the link
// found again after a failure (nothing: the plain field shows, so the tape
// runs again), and the guard run just before the link click.
class GatherSelection {
public:
    virtual ~GatherSelection() = default;
    virtual CoordinateRef gather_tape(const GatherNode& node) = 0;
    virtual std::optional<CoordinateRef> recover_gather_selection(const GatherNode& node) = 0;
    virtual bool guard_target(const CoordinateRef& reference) = 0;
};

// The life port: the observation operations, and the input side that acts
// on the life-skill screens through prepared references only (observed
// rectangles never become click positions). The input side needs the
// owning service; its failures that call for a new observation are
// ProcessingViewUncertain, and the callers recover without resending.
class SourceLife : public AdaptiveLife, public GatherSelection {
public:
    using AdaptiveLife::AdaptiveLife;
    SourceLife(LifeScreen& screen, AutomationService& service, ProcessingPort* processing_port = nullptr)
        : AdaptiveLife(screen, processing_port), service_(&service) {}
    ~SourceLife() override;

    // ---- input side ----
    // A hook that answers true while another port owns the plain field (the
    // gather tape then skips its field check).
    void set_field_owner(std::function<bool()> owner) { field_owner_ = std::move(owner); }

    // The guard of a prepared input run just before it: a gather reference
    // must belong to the current gather context, stage and item
    // (ProcessingViewUncertain otherwise); the reference must resolve on the
    // current window.
    bool guard_target(const CoordinateRef& reference) override;
    // The pool's reference of the role in the scene for the state; a gather
    // reference remembers the gather context, stage and item.
    CoordinateRef publish(const std::string& scene, const std::string& role, const nlohmann::json& state);

    // Gathering side.
    CoordinateRef gather_tape(const GatherNode& node) override;
    std::optional<CoordinateRef> recover_gather_selection(const GatherNode& node) override;
    CoordinateRef gather_link(const GatherNode& node);
    // How far the gather selection has come: nothing before a tape, then
    // the profile, the categories, the list and the item's detail; the
    // field once a recovery found the plain field.
    enum class GatherStage { none, profile, categories, list, detail, field };
    GatherStage gather_stage() const { return gather_stage_; }

    // Processing side (the facility port calls these on its own port).
    nlohmann::json visit(const ProcessingRecipe& recipe);
    void select_facility(const std::string& group, const std::function<bool()>& guard);
    bool select_processing_tab(const std::function<bool()>& guard, const std::function<void()>& before_send = {});
    CoordinateRef select(const ProcessingRecipe& recipe);
    CoordinateRef register_target(const GameFrame& image);
    // "register", "storage_confirm", "collect" or "result_confirm".
    CoordinateRef tape_target(std::string_view action, const ProcessingRecipe* recipe = nullptr);
    // The list's role after a reset to the top and a seek to the role's item,
    // at most 4096 wheel steps; the same scene, role, pool signature and
    // input generation reuse the last position without a wheel.
    CoordinateRef processing_list_target(const std::string& scene, const std::string& role, nlohmann::json state);

    // The view of a facility group on this capture: the first test
    // that holds of slot detail, reward, the facility's title (details,
    // move-or-local), the plain field, the facility list and the other tabs.
    // MiniError "알려진 가공 시설이 아닙니다." for a group outside the catalog.
    ProcessingView state(const std::string& group, const GameFrame& image);
    // Whether the detail shows exactly this recipe and its materials, ready
    // to register.
    bool recipe_ready(const ProcessingRecipe& recipe, const GameFrame& image);
    // Remote, local, local detail or unknown for a facility screen.
    ProcessingView transition_state(const std::string& group, const GameFrame& image);
    bool facility_list_ready(const GameFrame& image);
    // Another crafting tab, or unknown.
    ProcessingView crafting_menu_state(const GameFrame& image);
    bool field_ready(const GameFrame& image);
    // The prepared bands of observation roles;
    // ProcessingViewUncertain "생활 판독 범위 준비가 필요합니다." when missing.
    std::vector<NormalizedRegion> ocr_bands(const std::vector<std::string>& roles);

    std::optional<LifeTarget> find(const GameFrame& image, const std::vector<std::string>& labels,
                                   const std::vector<NormalizedRegion>& bands, std::string_view role) override;

private:
    struct GatherContext {
        std::string signature;
        std::int64_t generation = 0;
        bool operator==(const GatherContext&) const = default;
    };
    struct GatherTarget {
        CoordinateRef reference;
        GatherContext context;
        GatherStage stage = GatherStage::none;
        std::string item;
    };
    struct ListPosition {
        std::string scene, role;
        GatherContext context;
        std::shared_ptr<const nlohmann::json> state;
    };

    AutomationService& service();
    // The service's prepared runtime refreshed against the game window.
    UiRouteRuntime& route_runtime();
    GatherContext current_context();
    bool gather_owned(const GatherNode& node);
    void click(const CoordinateRef& target, bool processing, const std::function<bool()>& guard = {});
    // One wheel input on a scroll reference; false when it was not sent.
    bool wheel(const CoordinateRef& target, double delta, bool processing);
    const nlohmann::json& own_gather_item(const GatherNode& node);
    ProcessingView current_state(const std::string& group);

    ProcessingView decide_state(const std::string& group, const GameFrame& image);
    std::optional<LifeTarget> find_in(const GameFrame& image, std::string_view label, const char* band_role,
                                      std::string_view role);
    bool undimmed(const GameFrame& image, const std::optional<LifeTarget>& found);

    // Per capture serial and rules digest: the view of each group.
    std::optional<std::pair<std::uint64_t, std::string>> states_owner_;
    std::map<std::string, ProcessingView> states_;

    AutomationService* service_ = nullptr;
    std::shared_ptr<UiRouteRuntime> runtime_;
    std::shared_ptr<const UiRouteSnapshot> snapshot_;
    std::function<bool()> field_owner_;
    std::optional<ListPosition> list_position_;
    std::shared_ptr<const nlohmann::json> gather_item_;
    GatherStage gather_stage_ = GatherStage::none;
    GatherContext gather_context_;
    std::vector<GatherTarget> gather_targets_;
};

// One step of a processing list walk on the scroll role's wheel plan: true
// at the end of the walk (phase "seek", no wheel delta). Otherwise `wheel`
// is the delta to send (0: none) and `state` becomes the next one: the
// plan's next offset, phase and reset budget, or without a delta in phase
// "reset" the seek from offset 0.
bool list_step(const nlohmann::json& plan, nlohmann::json& state, double& wheel);

// One wheel step of the gather list: nothing when the plan has no wheel
// delta, else the plan's next offset, which must lie above `scroll_y` and
// at most at the plan's `max_scroll_y` (ProcessingViewUncertain otherwise).
std::optional<double> gather_scroll_step(const nlohmann::json& plan, double scroll_y);

}  // namespace life
}  // namespace mini_torvek
