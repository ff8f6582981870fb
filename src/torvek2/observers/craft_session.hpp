#pragma once
// The quest engine's typed read of the game's crafting screens: the crafting
// hub, facility and recipe detail popups and the craft result screen. It is
// the processing session (and through it the typed quest UI session, one
// shared layout session state) with the crafting declarations merged in and
// the result screen's class shapes first. One guarded `current_crafting`
// read returns every active crafting panel with its MMML layout, view model
// and, on the detail panel, the selected recipe and product count bounds;
// the result screen is read natively (its reward collections and common
// button controls). Unlike the processing read it absorbs no panel failure.
//
// Not to be confused with the host's crafting read,
// mini_torvek::CurrentCraftSession: this one is torvek2::craft's and serves
// the quest engine's craft observer and the runtime pointer guard of the
// result screen's confirm button.
//
// Nothing here sends input or writes game memory.
// Threads: a session belongs to the thread that opened it and serves one
// provider call or one guard re-read before it is closed.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/memory/session_read_ahead.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/observers/processing_session.hpp"

namespace mini_torvek {
class ReadPlans;  // memory/native_readonly.hpp
}  // namespace mini_torvek

namespace torvek2 {
struct PointerScene;  // records/pointer_scene.hpp
}  // namespace torvek2

namespace torvek2::craft {

inline constexpr std::string_view CURRENT_CRAFT_SOURCE = "current UIInstanceService -> craft instance -> MMML handle/model/layout";
inline constexpr std::string_view RESULT_SOURCE =
    "current CraftResultUIInstance -> component -> same TitledScrollUI and CommonRewardResult collections";
inline constexpr std::string_view RESULT_TARGET_SOURCE = "current CraftResultUIInstance same-parent confirm ButtonControl";
inline constexpr std::string_view RESULT_MISSING = "current native result button screen transform/active hierarchy/raycast clearance";
inline constexpr std::string_view RESULT_TARGET_ID = "craft.result.confirm";
inline constexpr std::string_view EQUIPMENT_JOIN_MISSING =
    "regular Equipment reward NonStackableId -> current equipment instance -> sheet/season join";

inline constexpr std::uint64_t REWARD_LIMIT = 256;
inline constexpr std::uint64_t PARTS_CONTROL_LIMIT = 64;

// Reasons of the session.
inline constexpr std::string_view MSG_METADATA_CHANGED = "craft_metadata_revision_changed";
inline constexpr std::string_view MSG_CONFLICTING_TYPE = "conflicting_craft_type_declaration:";
inline constexpr std::string_view MSG_SHAPE_REVISION = "craft_result_source_revision_or_type";
inline constexpr std::string_view MSG_PARENT_CHANGED = "craft_result_parent_changed";
inline constexpr std::string_view MSG_REWARD_TYPE = "craft_reward_type_or_amount";
inline constexpr std::string_view MSG_NEGATIVE_OFFSET = "craft_reward_negative_inline_offset";
inline constexpr std::string_view MSG_INTEGER_TYPE = "craft_reward_integer_type_changed";
inline constexpr std::string_view MSG_PATH_NOT_INLINE = "craft_reward_path_not_inline";
inline constexpr std::string_view MSG_NESTED_DEFINITION = "craft_reward_nested_definition_changed";
inline constexpr std::string_view MSG_UI_CHANGED = "craft_ui_changed_during_read";
inline constexpr std::string_view MSG_NOT_STABLE = "current crafting result presentation is not stable";
inline constexpr std::string_view MSG_UNIQUE_CONFIRM = "unique current crafting result confirm control required";
inline constexpr std::string_view MSG_CONFIRM_CALLBACK = "current crafting result confirm callback and enabled root required";
inline constexpr std::string_view MSG_CONTROL_IDENTITY = "current crafting result native control identity changed";
inline constexpr std::string_view MSG_RESULT_GONE = "owned crafting result no longer active";
inline constexpr std::string_view MSG_RESULT_ROOT = "crafting result root changed before pointer click";
inline constexpr std::string_view MSG_TARGET_CHANGED = "crafting result target changed: ";

// The crafting declarations merged over `base` (the processing session's):
// both must carry one metadata digest (MSG_METADATA_CHANGED); a type
// declared again replaces the earlier row, unless the two differ in
// namespace or fields (MSG_CONFLICTING_TYPE + name). std::invalid_argument.
nlohmann::json merge_craft_declarations(const nlohmann::json& base, const nlohmann::json& own);

class CurrentCraftSession : public processing::CurrentProcessingSession {
public:
    static const std::vector<std::string> PANEL_NAMES;

    CurrentCraftSession(std::uint32_t pid, std::stop_token stop = {}, mini_torvek::ReaderFactory factory = {},
                        mini_torvek::ReadSources sources = {}, processing::CloseDecorator decorate = {});
    ~CurrentCraftSession() override;

    // The processing session's declarations with the crafting ones merged
    // (merge_craft_declarations), made on first use.
    const nlohmann::json& declarations() const override;
    // A class of the result shapes (exactly one, of the reader plan's client
    // build: MSG_SHAPE_REVISION otherwise), else the inherited lookup.
    const nlohmann::json& source_shape(const std::string& name, const std::optional<std::string>& ns = std::nullopt) override;

    // UI type name -> address of the active crafting panels (empty when
    // none). MapReadPending "ambiguous_current_craft_panel:" + type;
    // MemoryValueError "craft_ui_handle_type_changed".
    nlohmann::json active_crafting_panels();
    // The crafting read's own panel reads, on this session.
    std::uint32_t selected_craft_id(std::uint64_t pointer);
    nlohmann::json crafting_model(std::uint64_t handle);
    // The sheet id a reward at `pointer` holds inline along `path`: the
    // unsigned 32-bit value (`integer_code` 8) or the signed 64-bit one (10).
    std::int64_t reward_sheet_id(std::uint64_t pointer, const std::vector<std::string>& path, int integer_code = 8);
    // The result screen record of a CraftResultUIInstance.
    nlohmann::json craft_result(std::uint64_t pointer);
    // One guarded read of every active crafting panel.
    nlohmann::json current_crafting();
    // The guard's re-read of the result confirm target bound at dispatch
    // (`probe_context`): (target, view).
    PointerScene current_result_pointer_scene(const nlohmann::json& probe_context,
                                              const nlohmann::json& frame);

    // From now on the session's reads take their bytes, where they can, from
    // one batched read of the ranges the last session reading ahead by
    // `plans` touched on this process (see mini_torvek::ReadPlans); it keeps
    // its own ranges there when it closes. Its checks of what it watched
    // always read the process itself.
    void plan_reads(std::shared_ptr<mini_torvek::ReadPlans> plans);

    // What the sessions of one factory open with alike, made by the first
    // of them and taken by the others while the documents it was made from
    // are the ones they read: the merged declarations.
    struct Opening;
    void share_opening(std::shared_ptr<Opening> opening) { opening_ = std::move(opening); }

private:
    struct ShapeMemo;
    // The factory's shapes when this session reads their documents, else null.
    std::shared_ptr<ShapeMemo> shape_memo();
    // source_shape without the factory's shapes.
    const nlohmann::json& looked_up_shape(const std::string& name, const std::optional<std::string>& ns);

    std::shared_ptr<ShapeMemo> shapes_;
    bool shapes_looked_up_ = false;
    mutable std::shared_ptr<const nlohmann::json> craft_merged_;  // null until first asked
    std::shared_ptr<Opening> opening_;                          // null: nothing shared
    // Last, so it keeps what the session read before anything else goes.
    mini_torvek::SessionReadAhead ahead_;
};

// The native click target of the result screen's one shown confirm button
// (MapReadPending with the reasons above); stored in the scene as
// `result_target`, with the frame's current-context `safe_rect` as
// `result_safe_rect`.
nlohmann::json craft_result_target(CurrentCraftSession& session, nlohmann::json& scene, const nlohmann::json& frame);

// The pointer view of a result target: what the guard compares at dispatch,
// the result shapes' revision read below `data_root`.
nlohmann::json result_pointer_view(const nlohmann::json& target, const nlohmann::json& result, const nlohmann::json& captured_at,
                                   const std::filesystem::path& data_root);

// The production factory on the engine's data root.
CraftSessionFactory craft_session_factory(processing::CloseDecorator decorate = {}, mini_torvek::ReadSources sources = {});

// The run-time guard of "craft.result.confirm": before the probe and before
// the click it opens a fresh crafting session on the bound process and
// re-reads the one confirm target (current_result_pointer_scene); any change
// refuses the input.
quest_ui_actions::PointerGuard make_craft_result_guard(quest_ui_actions::PointerFrameProvider frame_provider,
                                                       CraftSessionFactory sessions);

}  // namespace torvek2::craft
