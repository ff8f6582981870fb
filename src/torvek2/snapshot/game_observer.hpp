#pragma once
// `GameObserver`: the one observation snapshot of a quest engine tick. For
// the executor's current node it joins the game window, the current
// character and the session derived from it, the typed quest state, the
// official tool's quest and item reads, the binding of the node to the
// current typed objective, the durable goal reservations and what the map
// provider reports, into one record the planners decide from.
//
// The assembly never sends input, never changes focus and never opens the
// game process itself: process reads happen only inside providers. A
// missing window, character or session ends the read with `ok` false, a
// `reason` and a `missing` list, never an empty successful state. A provider
// failing in one of the ordinary ways (a refused value, as the engine's
// typed reads refuse a missing or mistyped member; a runtime failure; an
// index out of range; a member of an unexpected shape met by a read not yet
// typed) becomes a named `missing` entry and a
// `provider_errors` row while the read goes on; any other failure reaches
// the caller.
//
// Every provider, reader and binder is a constructor argument and may be
// empty; an empty one is skipped as its stage says. Construction reads and
// opens nothing.
//
// Threads: one observer is used by the one thread that ticks its run;
// `last_input_context` is read by that thread during the tick's send.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/io/live_io.hpp"
#include "torvek2/io/pending_capture.hpp"
#include "torvek2/records/input_context.hpp"
#include "torvek2/records/provider_answers.hpp"
#include "torvek2/snapshot/provider_requests.hpp"
#include "torvek2/ui/ui_observer.hpp"

namespace cv {
class Mat;
}

namespace torvek2 {

inline constexpr std::string_view OBSERVATION_SOURCE = "actual_official_cli_and_visible_client";
// The observation clock's source, as the graph executor checks it.
inline constexpr std::string_view GAME_OBSERVER_CLOCK_SOURCE = "GameObserver.read:perf_counter";

// The window side of the input adapter the assembly uses: metadata only.
class ObservedWindow {
public:
    virtual ~ObservedWindow() = default;
    // The preflight report: `ok`, `selected` (a window record), `blockers`.
    virtual nlohmann::json preflight() = 0;
    // The window the adapter is bound to, if any.
    virtual std::optional<WindowSnapshot> bound() const = 0;
    // Binds the adapter; a refusal raises and reaches the caller.
    virtual void bind(const WindowSnapshot& window) = 0;
    // One guarded capture of the bound client: its metadata, the RGB pixels
    // into `image`; a refused capture raises.
    virtual nlohmann::json capture_image(cv::Mat* image) = 0;
    // The same capture, its digest possibly still computing while the
    // caller reads the pixels; by default the whole `capture_image` record.
    virtual PendingCapture begin_capture(cv::Mat* image);
};

class WindowsInputAdapter;
struct PendingInput;
struct RunState;

// The quest engine's input adapter as the assembly sees it.
class AdapterWindow : public ObservedWindow {
public:
    explicit AdapterWindow(WindowsInputAdapter& adapter) : adapter_(adapter) {}
    nlohmann::json preflight() override;
    std::optional<WindowSnapshot> bound() const override;
    void bind(const WindowSnapshot& window) override;
    nlohmann::json capture_image(cv::Mat* image) override;
    PendingCapture begin_capture(cv::Mat* image) override;

private:
    WindowsInputAdapter& adapter_;
};

// A provider of the pixels (provider_requests.hpp names what it reads).
using ScreenProvider = std::function<ProviderAnswer(const ScreenRequest& request)>;
// The same for a provider that writes what the pointer guard later reads
// from its copy of the frame (the node it served) into the tick's frame.
using FrameScreenProvider = std::function<ProviderAnswer(const FrameScreenRequest& request)>;

// Each provider takes the request of its own stage (provider_requests.hpp).
struct ObserverProviders {
    // Each read is a ProviderAnswer (records/provider_answers.hpp) of the
    // record its comment names.
    // {ok, character_id, current_autoplay, process_started_at, reason, source}.
    std::function<ProviderAnswer(const IdentityRequest& request)> identity_provider;
    // The typed quest state record.
    std::function<ProviderAnswer(const QuestStateRequest& request)> quest_provider;
    std::function<ProviderAnswer(const MapStageRequest& request)> map_provider;
    // A record with `missing`.
    std::function<ProviderAnswer(const NodeSnapshot& request)> objective_inventory_provider;
    std::function<ProviderAnswer(const ContextRequest& request)> context_reader;
    // The current UI. `source_ui_provider` binds a source UI observer here.
    std::function<ProviderAnswer(const UiRequest& request)> ui_provider;
    ScreenProvider group_npc_provider;
    ScreenProvider direct_dialogue_provider;
    // The story provider names the node it served in the tick's frame for the pointer guard.
    FrameScreenProvider story_provider;
    ScreenProvider world_target_provider;
    FrameScreenProvider world_ui_provider;
    ScreenProvider bag_provider;
    ScreenProvider map_quest_card_provider;
    // The life-skill providers, run only when the node needs their skill:
    // crafting, processing and gathering.
    ScreenProvider craft_provider;
    ScreenProvider processing_provider;
    ScreenProvider life_provider;
    std::function<bool()> recovery_running;  // whether a bag recovery runs
    std::function<InputLease(const InputOwnerRequest& request)> input_owner_provider;
    std::function<std::optional<PendingInput>()> pending_reader;  // the run's pending input, if any
    std::function<MaterialObservationContext()> material_context_reader;
    // The run's record as it stands: its stored goal reservations.
    std::function<const RunState&()> run_state_reader;
    std::function<OperationBinding(const NodeSnapshot& request)> bind_operation;
    // The bound objectives' members, merged into the snapshot.
    std::function<ProviderAnswer(const ObjectiveBindingRequest& request)> bind_objectives;
    // A material hold request with `missing`.
    std::function<ProviderAnswer(const NodeSnapshot& request)> make_material_hold_request;
    // The supply selector's choice.
    std::function<ProviderAnswer(const SupplyChoiceRequest& request)> supply_choose;
    // The supply selector's feedback, when it offers it: the context of the
    // current candidate, and its observed eligibility with the proof; a
    // refusal raises std::invalid_argument.
    std::function<void(const SupplyCandidate& request)> supply_observe_context;
    std::function<void(const SupplyObservation& request)> supply_observe;
    std::function<CraftBagCheck(const CraftBagRequest& request)> craft_bag_materials;
    // A quest item's supply: its preparation record, and its projection.
    std::function<ProviderAnswer(const QuestItemSupplyRequest& request)> prepare_quest_item_supply;
    std::function<QuestItemProjection(const QuestItemProjectionRequest& request)> project_quest_item_observation;
    // Whether a hold request is still exactly what binding built.
    std::function<bool(const nlohmann::json& request, const nlohmann::json& snapshot)> hold_request_verified;
};

// The official tool's query: (method) -> its query envelope.
using OfficialQuery = std::function<ProviderAnswer(const std::string& method)>;

class GameObserver {
public:
    // `selected_quest`: the host's selected mission record, or null. `ocr`:
    // the OCR handed to the UI provider, or none.
    GameObserver(const nlohmann::json& graph, OfficialQuery cli, ObservedWindow& window, ObserverProviders providers,
                 std::int64_t initial_sequence, const nlohmann::json& selected_quest, base::Clock& clock = base::system_clock(),
                 ui_observer::OcrRead ocr = {});
    ~GameObserver();
    GameObserver(const GameObserver&) = delete;
    GameObserver& operator=(const GameObserver&) = delete;

    // One snapshot for the executor's observation node.
    nlohmann::json read(const nlohmann::json& node);

    // The input context of the latest read that reached its end (null
    // before), and the frame of the latest read (null without a screen
    // stage).
    nlohmann::json last_input_context() const;
    // That input context as the action port checks it (an empty one, which
    // the port refuses, before).
    InputContext input_context() const;
    nlohmann::json last_frame() const;
    const std::string& session_id() const { return session_id_; }
    std::int64_t sequence() const { return sequence_; }
    const std::string& observation_clock_id() const { return clock_id_; }

private:
    bool any_screen_provider() const;
    // The capture and everything that needs its pixels; fills `frame` and
    // `image` once the capture succeeded.
    nlohmann::json screen_stage(const nlohmann::json& node, const nlohmann::json& window, nlohmann::json& snapshot,
                                nlohmann::json& frame, cv::Mat& image);
    // The screen stage's readers of the captured frame; `publish_frame`
    // puts the digest in the frame once the HUD is read.
    void screen_readers(const nlohmann::json& node, const nlohmann::json& window, nlohmann::json& snapshot, nlohmann::json& frame,
                        const cv::Mat& image, const nlohmann::json& captured_at, const std::function<void()>& publish_frame);
    void merge_boundary(std::string_view family, const ProviderAnswer& result, nlohmann::json& snapshot);
    void world_boundary(const nlohmann::json& node, const nlohmann::json& window, nlohmann::json& snapshot, nlohmann::json& frame,
                        const cv::Mat& image);
    // The projection of a quest item's supply onto its acquisition
    // objective, or null; the projected snapshot's world reads are merged.
    std::optional<QuestItemProjection> quest_item_projection(const nlohmann::json& node, const nlohmann::json& window, nlohmann::json& snapshot,
                                                             const nlohmann::json& frame, const cv::Mat& image);
    // Crafting, processing and the supply feedback of a crafting read.
    void life_stages(const nlohmann::json& node, const nlohmann::json& window, nlohmann::json& snapshot, const nlohmann::json& frame,
                     const cv::Mat& image);
    void supply_feedback(const nlohmann::json& node, nlohmann::json& snapshot);

    // The stages of one read, in order; a stage answering false ended the
    // read (the snapshot holds its reason).
    struct ReadScope;
    // The stages after the screen: a quest item's projection, the life
    // skills, the map, the map cards, the input context and the hold request.
    void later_stages(ReadScope& r, nlohmann::json& snapshot, nlohmann::json& frame, const cv::Mat& image, bool has_frame);
    InputContext input_context_of(const ReadScope& r, const nlohmann::json& frame_id,
                                  const nlohmann::json& safe_rect) const;
    bool window_stage(nlohmann::json& s, ReadScope& r);
    bool character_stage(nlohmann::json& s, ReadScope& r);
    bool quest_stage(nlohmann::json& s, ReadScope& r);
    void official_stage(nlohmann::json& s, const ReadScope& r, const std::string& op);
    bool reservation_stage(nlohmann::json& s);
    void material_hold(const nlohmann::json& node, nlohmann::json& s);
    // `projected`: a quest item projection's snapshot, which takes the map
    // too; the frame keeps the targets the map's readers found on it.
    void map_stage(const ReadScope& r, const nlohmann::json& map_node, nlohmann::json& s, nlohmann::json* projected,
                   nlohmann::json& frame, const cv::Mat& image, bool has_frame);
    void map_card_stage(const ReadScope& r, const std::string& op, nlohmann::json& s, const nlohmann::json& frame,
                        const cv::Mat& image);
    void stamp_read(nlohmann::json& s, const ReadScope& r, std::int64_t started_ns);

    struct State;
    std::unique_ptr<State> state_;  // the graph, the selected mission and the last read's context
    OfficialQuery cli_;
    ObservedWindow& window_;
    ObserverProviders providers_;
    base::Clock& clock_;
    ui_observer::OcrRead ocr_;
    std::int64_t sequence_;
    std::string clock_id_;
    std::string session_id_;
};

// The session of one game process and character: SHA-256 of the JSON text
// [pid, "process start", "character id"] (", " separators, non-ASCII
// escaped).
std::string observation_session_id(std::uint32_t pid, const std::string& process_started_at, const std::string& character_id);

// The official item list as an inventory record, or null when the read is
// not `ok` or any row is malformed.
nlohmann::json inventory_from_read(const nlohmann::json& envelope, const nlohmann::json& character_id,
                                   const nlohmann::json& session_id);
// The one sent pointer probe of a pending intent with its parent operation
// id, or null.
nlohmann::json current_pointer_probe_receipt(const nlohmann::json& pending);

// The UI provider reading through a source UI observer.
decltype(ObserverProviders::ui_provider) source_ui_provider(std::shared_ptr<ui_observer::SourceUiObserver> observer);

// Whether a life-skill provider of `kind` ("native_craft", "native_alter",
// "native_gather") runs for the node: the returning material's kind during a
// material return, else a node of `operation`, else for a hold the skill its
// supply route or pending receipt phase names.
bool life_provider_needed(const nlohmann::json& node, const nlohmann::json& snapshot, std::string_view operation, std::string_view kind);

}  // namespace torvek2
