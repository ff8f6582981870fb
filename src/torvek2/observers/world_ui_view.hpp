#pragma once
// The HUD interaction view: the source view over the world object data file
// (class shapes of the HUD action objects, the pinned HUD code, the HUD
// click handler's offset and the hot-patch slot of the HUD input update),
// with the HUD's own list, id map and delegate reads. Every value goes
// through the session's watch list; nothing here runs game code or sends
// input.
//
// Threads: a view belongs to the thread of its session.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/character_context.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/dialogue_binding.hpp"
#include "torvek2/observers/world_object_interaction.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/root_documents.hpp"
#include "torvek2/ui/source_view.hpp"

namespace torvek2 {
struct BoundRead;  // records/world_reads.hpp
}

namespace torvek2::world_ui {

inline constexpr std::string_view SOURCE_REF = "data/arbeit-world-object.json";

inline constexpr std::int64_t HUD_LIST_LIMIT = 32;
inline constexpr std::int64_t HUD_ID_MAP_LIMIT = 32;
// How far up a list's class chain its counters may be declared.
inline constexpr int HUD_LIST_CLASS_LIMIT = 4;
inline constexpr std::uint64_t HUD_LIST_ARRAY_LIMIT = 128;

inline constexpr std::string_view MSG_REVISION_MISMATCH = "world interaction source revision mismatch";
inline constexpr std::string_view MSG_LIST_TYPE = "unexpected HUD list type";
inline constexpr std::string_view MSG_LIST_FIELDS = "HUD list current fields absent";
inline constexpr std::string_view MSG_LIST_FIELD_TYPES = "HUD list current field types changed";
inline constexpr std::string_view MSG_LIST_BOUND = "current HUD list exceeds bound";
inline constexpr std::string_view MSG_LIST_ARRAY = "current HUD list exceeds array";
inline constexpr std::string_view MSG_ID_MAP_TYPE = "current HUD action dictionary type/count changed";
inline constexpr std::string_view MSG_ID_MAP_DOMAIN = "current HUD action ID domain changed";
inline constexpr std::string_view MSG_MULTICAST = "current HUD callback multicast unsupported";
inline constexpr std::string_view MSG_ONE_INTERACTION_ACTION = "current one Interaction HUD action required";
inline constexpr std::string_view INTERACT_ACTION_CLASS = "InteractHudActionData";
inline constexpr std::string_view INTERACT_ACTION_NAMESPACE = "MM.Client.PresentationContracts.ComponentInterfaces.Types";
inline constexpr std::string_view MSG_ONE_HUD_INSTANCE = "current one HudActionUIInstance required";
inline constexpr std::string_view MSG_COMPONENT_ROOT = "current HUD component UI root differs";
inline constexpr std::string_view MSG_HUD_UNSTABLE = "current HUD UI not visible/stable";
inline constexpr std::string_view MSG_SLOT_UNSUPPORTED = "current HUD slot implementation unsupported";
inline constexpr std::string_view MSG_CALLBACK_SOURCE = "current HUD callback source changed";
inline constexpr std::string_view MSG_CALLBACK_SLOT = "current HUD callback slot differs";
inline constexpr std::string_view MSG_CALLBACK_ID = "current HUD callback data ID differs";
inline constexpr std::string_view MSG_CALLBACK_SHEET = "current HUD callback action sheet differs";
inline constexpr std::string_view MSG_NOT_BUTTON_OWNER = "current native button does not own the HUD callback";
inline constexpr std::string_view MSG_EXTRA_CALLBACKS = "current HUD button has additional input callbacks";
inline constexpr std::string_view MSG_CONTROL_NOT_UNIQUE = "current exact owned Interaction HUD control not unique";
inline constexpr std::string_view HUD_BUTTON_CLASS = "BasicHudActionButtonControl";
inline constexpr std::string_view HUD_BUTTON_NAMESPACE = "MM.Client.Presentation.UI.Controls.MainHud.HudActionUI";
// The bound of a slot's creator map.
inline constexpr std::uint64_t HUD_CREATOR_LIMIT = 64;
inline constexpr std::string_view MSG_AMBIGUOUS_SOURCE = "ambiguous world UI source class: ";
inline constexpr std::string_view MSG_PRESENTATION_MISSING = "current presentation singleton missing";
inline constexpr std::string_view MSG_HANDLE_CHANGED = "current UI instance handle layout changed";
inline constexpr std::string_view MSG_PATCH_REGISTRY = "current HUD input patch registry changed";
inline constexpr std::string_view MSG_PATCH_COUNT = "current HUD input patch registry count invalid";
inline constexpr std::string_view MSG_PATCHED = "current HudActionUIComponent.UpdateInput patched implementation unsupported";
inline constexpr std::string_view MSG_KEY_NOT_UPDATED = "current HUD target key is absent or not updated";
inline constexpr std::string_view MSG_NOT_INTERACTION_BRANCH = "current HUD main button is not the Interaction branch";
inline constexpr std::string_view MSG_PROP_NOT_UPDATED = "current HUD InstantProp interaction target not updated";
inline constexpr std::string_view MSG_RUNNING = "current world interaction is already running";
inline constexpr std::string_view MSG_CHARACTER_DIFFERS = "current HUD reader character differs from bound observation";
inline constexpr std::string_view MSG_ROOT_CHANGED = "current world interaction character root changed";
inline constexpr std::string_view MSG_IDENTITY_CHANGED = "current world interaction character identity changed during read";
// What the HUD's button candidate is called.
inline constexpr std::string_view HUD_WINDOW_KIND = "native-ui-root";
// The handle table bound when the session's plan names none.
inline constexpr std::uint64_t HANDLE_LIMIT = 4096;
inline constexpr std::string_view HUD_INSTANCE_CLASS = "HudActionUIInstance";
inline constexpr std::string_view HUD_INSTANCE_NAMESPACE = "MM.Client.Presentation.UI.Instances.StageScene.Hud";
// The status of a UI instance handle whose instance is open.
inline constexpr std::int32_t HANDLE_OPEN = 2;

// The members of a HUD observation the pointer guard reads (the scene
// digest, the pointer state, the proposal and its revision; the Talk
// entry's stage), in key order.
inline constexpr std::string_view GUARD_MEMBERS[] = {"candidate", "pointer_semantics", "pointer_state", "source_hash", "stage"};

// The world object data file below `data_root`, parsed once and kept, with
// the digest of its bytes.
RootDocument world_ui_source(const std::filesystem::path& data_root);

class KeptHudRead;
// A store of stable HUD reads for the sessions of one factory (see
// WorldObjectSession::keep_hud_reads).
std::shared_ptr<KeptHudRead> kept_hud_reads();

// The HUD interaction session: the typed quest UI session for one game
// process with the world object data file's class shapes first. A scope:
// it closes its reader when it ends.
class WorldObjectSession : public quest_ui_actions::QuestUIActionSession, public world_object_interaction::WorldInteractionRead {
public:
    using QuestUIActionSession::QuestUIActionSession;
    ~WorldObjectSession() override;
    // A session is opened for every re-read, and its object is large enough
    // that each allocation of it makes the allocator merge every small block
    // freed since: the thread keeps the last one freed for the next opening.
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size) noexcept;

    // The data file's one class of that name (and namespace, when given);
    // MemoryValueError MSG_AMBIGUOUS_SOURCE for more than one, the quest UI
    // session's own lookup for none.
    const nlohmann::json& source_shape(const std::string& name, const std::optional<std::string>& ns = std::nullopt) override;
    // The open HUD action UI instances of the game's UI instance service, in
    // handle order; MapReadPending MSG_PRESENTATION_MISSING without the
    // presentation singleton. Every word the answer rests on is watched.
    std::vector<std::uint64_t> current_hud_instances();
    // The game's hot-patch layer has not replaced the HUD input update: the
    // wrapper class of the character plan's patch guard is the client's, its
    // registry holds 0 to 100,000 entries and the data file's slot, when the
    // registry reaches it, is empty (MapReadPending MSG_PATCHED otherwise).
    // The registry's words are watched. `reasons` name the three refusals
    // (registry changed, count invalid, patched) for the caller's family.
    struct PatchGuardReasons {
        std::string_view changed = MSG_PATCH_REGISTRY;
        std::string_view count = MSG_PATCH_COUNT;
        std::string_view patched = MSG_PATCHED;
    };
    void hud_input_patch_guard(const PatchGuardReasons& reasons);
    void hud_input_patch_guard() { hud_input_patch_guard(PatchGuardReasons{}); }
    // The bound observation for the frame: from a fresh watch list, the
    // character the frame names (MapReadPending MSG_CHARACTER_DIFFERS
    // otherwise), the patch guard, the HUD read of the character's system
    // containers, the join to the frame's `world_object_node`
    // (MemoryValueError MSG_NODE_REQUIRED without one) and the spawned
    // target's recheck; the character's root and identity must be unchanged
    // after it, and the session's stability check ends it.
    nlohmann::json current_world_ui(const nlohmann::json& frame) override;
    // The same observation with its GUARD_MEMBERS alone, kept or read
    // afresh alike; the kept one is built from the kept record member by
    // member and joined without its spawned target.
    nlohmann::json current_world_ui_scene(const nlohmann::json& frame) override;

    // The reads of current_world_ui (and a derived session's whole read)
    // start with one batched read of the ranges the last such read of this
    // process touched, and keep their own there (null: field by field).
    // Every value stays watched, and the final check reads the process.
    void plan_reads(std::shared_ptr<dialogue_binding::DialogueReadPlans> plans) { plans_ = std::move(plans); }
    // The HUD reads of sessions sharing `kept` keep their stable record with
    // every range the read rested on; a later read of the same process, the
    // same documents and the same frame takes it when one batched read finds
    // every range unchanged, re-stamped and with its UnityPlayer file check
    // run again. Its watched ranges join the final check. The whole bound
    // read (current_world_ui, and a derived session's) is kept there too
    // (kept_whole_read). Null: every read is made in full.
    void keep_hud_reads(std::shared_ptr<KeptHudRead> kept) { kept_ = std::move(kept); }

protected:
    // While it lives the reader answers from the planned batch where it
    // can; end() stops that and keeps this read's ranges for the next one,
    // before the final proof.
    class PlannedReads {
    public:
        explicit PlannedReads(WorldObjectSession& session);
        ~PlannedReads();
        PlannedReads(const PlannedReads&) = delete;
        PlannedReads& operator=(const PlannedReads&) = delete;
        void end();
        // Reads ahead again after a nested read that ended its own plan.
        void resume();

    private:
        mini_torvek::Reader& reader_;
        dialogue_binding::DialogueReadPlans* plans_;
        std::string started_at_;
        mini_torvek::ReadAhead ahead_;
        bool on_ = false;
    };

    // The HUD read of the bound observation; the Talk entry reads its own
    // variant.
    virtual nlohmann::json hud_read(std::uint64_t system, const nlohmann::json& frame);
    // `read`, a view's read of `system` for `frame`, or the kept one where
    // it holds (keep_hud_reads). `documents`: the rule documents the view
    // reads beside the session's own. The caller opens the view (and so
    // checks its documents' pins) either way.
    nlohmann::json kept_hud_read(const std::function<BoundRead()>& read, std::uint64_t system, const nlohmann::json& frame,
                                 std::vector<std::shared_ptr<const nlohmann::json>> documents);
    // A session's whole bound read for `frame`, kept like the HUD read one
    // level up: `read` is the full read (its record kept when `keepable`
    // says so, with every range it read or watched); a later read on the
    // same basis (this process, `documents`, the frame's id, window
    // signature and viewport, and `inputs`: what else of the frame the read
    // compares with memory) reads every kept range in one batched read and,
    // when none changed, adopts the kept watch list and answers
    // `recalled(kept record)`: the record re-stamped, with what rests on no
    // memory (the frame's joins, the clock, files) done again, or none when
    // the kept record does not serve this frame (then the full read). That
    // one batched read of every range the record rests on is the recalled
    // read's final check.
    nlohmann::json kept_whole_read(const std::function<BoundRead()>& read, const std::function<bool(const nlohmann::json&)>& keepable,
                                   const std::function<std::optional<BoundRead>(const nlohmann::json& kept)>& recalled,
                                   const nlohmann::json& frame, std::vector<std::shared_ptr<const nlohmann::json>> documents,
                                   nlohmann::json inputs);
    // The clock's now as the records stamp it.
    std::string now_stamp();
    // The character's active context and identity record, as a bound read
    // checks them before and after it.
    std::pair<mini_torvek::CharacterContext, nlohmann::json> character_root();
    // Stamps a HUD record's four times (record, candidate, geometry proof,
    // pointer state) with `observed`.
    static void stamp_hud_record(nlohmann::json& record, const nlohmann::json& observed);
    // The pointer guard's view of a HUD observation: its GUARD_MEMBERS,
    // moved out of `record`.
    static nlohmann::json guard_view(nlohmann::json record);
    // The same view of a kept record, copied member by member (nothing
    // else of it is copied) and stamped `observed` as stamp_hud_record
    // stamps the record.
    static nlohmann::json kept_guard_view(const nlohmann::json& kept, const nlohmann::json& observed);

private:
    std::shared_ptr<const nlohmann::json> world_source_;
    std::shared_ptr<dialogue_binding::DialogueReadPlans> plans_;
    std::shared_ptr<KeptHudRead> kept_;
    // kept_hud_read and kept_whole_read: `part` names the kept slot.
    nlohmann::json kept_read(int part, const std::function<BoundRead()>& read, const std::function<bool(const nlohmann::json&)>& keepable,
                             const std::function<std::optional<BoundRead>(const nlohmann::json& kept)>& recalled, std::uint64_t system,
                             const nlohmann::json& frame, std::vector<std::shared_ptr<const nlohmann::json>> documents, nlohmann::json inputs,
                             bool ahead);
    // source_shape's answers for this session, by (name, whether a namespace
    // was asked, namespace): the documents it searches stay as they are for
    // the session's life, and a read asks for the same few classes many
    // times. Refusals are not kept.
    struct ShapeKey {
        std::string_view name;
        bool scoped = false;
        std::string_view ns;
        auto operator<=>(const ShapeKey&) const = default;
    };
    struct ShapeKeyOrder {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            return ShapeKey{a.name, a.scoped, a.ns} < ShapeKey{b.name, b.scoped, b.ns};
        }
    };
    struct KeptShapeKey {
        std::string name;
        bool scoped = false;
        std::string ns;
    };
    std::map<KeptShapeKey, const nlohmann::json*, ShapeKeyOrder> shapes_;
    const nlohmann::json& find_source_shape(const std::string& name, const std::optional<std::string>& ns);
    nlohmann::json world_ui(const nlohmann::json& frame, bool scene);
    // The candidate, geometry proof and pointer state times.
    static void stamp_hud_parts(nlohmann::json& record, const nlohmann::json& observed);
};

// A HUD interaction session for `pid` as the pointer guard and the provider
// open it: the session's process and its start as its reader opened them,
// and the bound observation. Opening fails as the session's reader does.
class WorldObjectScene : public quest_ui_actions::PointerSceneSession, public world_object_interaction::WorldInteractionRead {
public:
    explicit WorldObjectScene(std::unique_ptr<WorldObjectSession> session);
    ~WorldObjectScene() override;
    std::uint32_t process_id() const override { return pid_; }
    std::string process_started_at() const override { return started_at_; }
    std::filesystem::path data_root() const override;
    nlohmann::json current_layout(const std::string& target_id) override;
    nlohmann::json attach_current_geometry(nlohmann::json snapshot, const nlohmann::json& frame) override;
    void assert_stable() override;
    nlohmann::json current_world_ui(const nlohmann::json& frame) override;
    nlohmann::json current_world_ui_scene(const nlohmann::json& frame) override;
    WorldObjectSession& session() { return *session_; }

private:
    std::unique_ptr<WorldObjectSession> session_;
    std::uint32_t pid_ = 0;
    std::string started_at_;
};

// The sessions the provider and the pointer guard open: a WorldObjectScene
// over a HUD interaction session with these sources (the engine's own when
// empty). The sessions one factory opens share what they learn of the
// game's classes (mini_torvek::ClassFacts) and the plan of their reads, so
// a re-read after the first one reads no class metadata again and starts
// with one batched read.
quest_ui_actions::PointerSessionFactory world_object_session_factory(mini_torvek::ReadSources sources = {});

namespace detail {
// A factory of `Scene`s over `Session`s (a WorldObjectSession) that share
// one ClassFacts and one read plan, as world_object_session_factory's do.
template <typename Session, typename Scene>
quest_ui_actions::PointerSessionFactory planned_session_factory(mini_torvek::ReadSources sources) {
    mini_torvek::ReaderFactory readers = mini_torvek::class_facts_readers(std::make_shared<mini_torvek::ClassFacts>(), sources.api);
    auto plans = std::make_shared<dialogue_binding::DialogueReadPlans>();
    return [readers = std::move(readers), sources = std::move(sources), plans = std::move(plans),
            kept = kept_hud_reads()](std::uint32_t pid) -> std::unique_ptr<quest_ui_actions::PointerSceneSession> {
        auto session = std::make_unique<Session>(pid, std::stop_token{}, readers, sources);
        session->plan_reads(plans);
        session->keep_hud_reads(kept);
        return std::make_unique<Scene>(std::move(session));
    };
}
}  // namespace detail

// The typed HUD reads over an open quest UI session. Not-ready states are
// MapReadPending, changed shapes and impossible values
// mini_torvek::MemoryValueError.
class WorldUIView : public source_view::SourceView {
public:
    // MemoryValueError MSG_REVISION_MISMATCH when the data file pins another
    // client build than the session's plan.
    explicit WorldUIView(quest_ui_actions::QuestUIActionSession& session);
    ~WorldUIView() override;

    // The element addresses of a HUD list (List`1, MMList`1 or
    // MMReadOnlyList`1 over `element`), first to last; its size, version,
    // item array and elements are watched.
    std::vector<std::uint64_t> refs(std::uint64_t list, const std::string& element, std::int64_t limit = HUD_LIST_LIMIT);
    // The (id, click action type) pairs of a HUD id map (the client's dense
    // manual-memory dictionary of Int32 to HudActionClickActionType), in
    // storage order; its version, count and both arrays are watched.
    std::vector<std::pair<std::int32_t, std::int32_t>> int_pairs(std::uint64_t dictionary, std::int64_t limit = HUD_ID_MAP_LIMIT);
    // {pointer, method, target} of a single-cast delegate; MapReadPending
    // MSG_MULTICAST for one with an invocation list.
    nlohmann::json delegate(std::uint64_t pointer);
    // The one Interaction action of a HudActionComponent at `hud`: among its
    // `hudActionDatas`, the InteractHudActionData whose id is paired exactly
    // once with the MainButton click type in its `hudActionIds`. {id,
    // sheet_id}; MapReadPending MSG_ONE_INTERACTION_ACTION unless exactly one
    // action qualifies.
    nlohmann::json interaction_action(std::uint64_t hud);
    // The HUD panel among the open HUD action UI instances `instances`
    // (WorldObjectSession::current_hud_instances): exactly one
    // (MapReadPending MSG_ONE_HUD_INSTANCE), whose HUD action UI component
    // shows the panel's own UI (MemoryValueError MSG_COMPONENT_ROOT),
    // visible and neither tweening nor waiting for an update
    // (MapReadPending MSG_HUD_UNSTABLE). {panel, ui, component}.
    nlohmann::json hud_panel(const std::vector<std::uint64_t>& instances);
    // The one native button of the HUD action UI `ui` bound to the kept
    // action (`action_id`, `sheet_id`): over the main, sub and interaction
    // slots, the basic controls the slot created for that id, visible in
    // that slot, whose native button is enabled and interactable. Each such
    // control's onClick must be the pinned handler bound to that slot and
    // action, and the only input callback of its button.
    // {slot, slot_pointer, control, button, callback}; MapReadPending
    // MSG_CONTROL_NOT_UNIQUE unless exactly one control qualifies. Geometry
    // is the caller's.
    nlohmann::json owned_button(std::uint64_t ui, std::int32_t action_id, const nlohmann::json& sheet_id);
    // The HUD interaction observation of the character's SystemContainers
    // object `system` for the frame: the pinned code, the targeted entity
    // the HUD has caught up with on the Interaction branch of the main
    // button, no interaction running, the one Interaction action, the HUD
    // panel, the owned button with its geometry, and the game's pointer
    // cache read last. The session must be a WorldObjectSession.
    nlohmann::json read(std::uint64_t system, const nlohmann::json& frame);

protected:
    // Whether the targeted interaction is the one this view serves: an
    // InstantProp whose interaction the HUD shows (MapReadPending
    // MSG_PROP_NOT_UPDATED otherwise).
    virtual void require_target(std::int32_t interaction_id, std::int32_t prop_id, std::int32_t hud_interaction_id);
    // What the observation names as its source.
    virtual std::string_view observation_source() const { return world_object_interaction::OBSERVATION_SOURCE; }
    virtual std::string_view event_kind() const { return world_object_interaction::EVENT_KIND; }

    // A view over another document pinned the same way (the Talk variant's).
    WorldUIView(quest_ui_actions::QuestUIActionSession& session, const RootDocument& document, std::string_view ref);
};

}  // namespace torvek2::world_ui
