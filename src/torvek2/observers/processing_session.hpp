#pragma once
// The typed read of the game's processing screens: the altering facility
// popup, the altering panel popup with one recipe's detail and the crafting
// hub popup. One guarded `current_processing` read finds the active panels
// through the game's UI instance service, reads each panel's MMML layout
// (callbacks bound through the quest UI session; a failed binding is kept
// as `callback_missing`, not fatal), its view model and, on the detail
// panel, the selected altering sheet id and the production amount; it proves
// that the client's tables and MMML asset are the revision the processing
// data files were made for, and re-reads every guarded range at its end.
//
// The session is the typed quest UI session with the processing
// declarations merged into its UI declarations; other readers holding an
// open quest UI session use the same reads through it. Nothing here sends
// input or writes game memory.
//
// Threads: a session belongs to the thread that opened it and serves one
// read (or a few in turn) before it is closed with its scope.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "torvek2/observers/processing_observer.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2 {
struct PanelLayout;  // records/screen_reads.hpp
}

namespace torvek2::processing {

inline constexpr std::string_view CURRENT_SOURCE = "current typed UIInstanceService -> Altering panels -> MMML model/layout";
// Elements a panel's view model read visits at most.
inline constexpr std::size_t MODEL_BOUND = 256;

// Binds the close and back controls of a layout read on `session` through
// the MMML handle; its failures go to the layout's `close_missing`.
using CloseDecorator = std::function<PanelLayout(mini_torvek::TypedUiReads& session, std::uint64_t handle, PanelLayout layout)>;

class CurrentProcessingSession : public quest_ui_actions::QuestUIActionSession {
public:
    // As the quest UI session; `decorate` (optional) binds the layouts'
    // close and back controls.
    CurrentProcessingSession(std::uint32_t pid, std::stop_token stop = {}, mini_torvek::ReaderFactory factory = {},
                             mini_torvek::ReadSources sources = {}, CloseDecorator decorate = {});
    ~CurrentProcessingSession() override;

    // The engine's UI declarations with the processing declarations and the
    // source map merged (see merge_processing_declarations); made on first
    // use and kept for the session.
    const nlohmann::json& declarations() const override;

    // UI type name -> panel address of the active processing panels (handle
    // status 2). MapReadPending "current_presentation_singleton",
    // "ambiguous_current_processing_panel:" + type, and without a panel
    // (unless `allow_empty`) "current_altering_facility_or_panel_ui_required";
    // MemoryValueError "processing_ui_handle_declaration_changed".
    nlohmann::json active_processing_panels(bool allow_empty = false);
    // The signed altering sheet id the detail panel at `pointer` shows.
    // MemoryValueError "current_altering_sheet_id_type_changed";
    // MapReadPending "current_altering_sheet_id_runtime_definition".
    std::int32_t selected_recipe_id(std::uint64_t pointer);
    // The view model {root_element_id, rows} of an MMML handle, at most
    // MODEL_BOUND elements, each once.
    nlohmann::json processing_model(std::uint64_t handle);
    // The layout record of an MMML handle with callbacks bound where they
    // can be (`callback_missing` otherwise) and the close controls decorated.
    nlohmann::json processing_layout(std::uint64_t handle);
    // One guarded current processing read, with its `return_ui`.
    nlohmann::json current_processing();
    // The digests of the client's data tables and MMML asset in the folder
    // of the game executable.
    std::string current_table_revision();
    std::string current_mmml_revision();

protected:
    // The game executable's folder.
    std::filesystem::path client_folder();
    // UI type name -> address of the active instances (handle status 2) of
    // the declared types named in `names`, each type at most once
    // (MapReadPending `ambiguous` + type for a second one); a handle whose
    // status or instance member changed type is MemoryValueError
    // `handle_changed`.
    nlohmann::json active_panels(const std::vector<std::string>& names, const char* handle_changed, const std::string& ambiguous);

private:
    CloseDecorator decorate_;
    mutable std::unique_ptr<nlohmann::json> merged_;  // null until first asked
};

// Opens a CurrentProcessingSession on `pid`.
using ProcessingSessionFactory = std::function<std::unique_ptr<CurrentProcessingSession>(std::uint32_t pid)>;
// The production factory: sessions on the engine's data root whose layouts
// `decorate` binds the close controls of; `sources` as for the quest UI
// session (the real process interface unless given).
ProcessingSessionFactory processing_session_factory(CloseDecorator decorate = {}, mini_torvek::ReadSources sources = {});

// An open processing session as the pointer guard's scene session.
class ProcessingPointerScene final : public quest_ui_actions::PointerSceneSession {
public:
    // `session` is required (std::invalid_argument otherwise).
    explicit ProcessingPointerScene(std::unique_ptr<CurrentProcessingSession> session);
    std::uint32_t process_id() const override { return pid_; }
    std::string process_started_at() const override { return started_at_; }
    std::filesystem::path data_root() const override;
    nlohmann::json current_layout(const std::string& target_id) override;
    nlohmann::json attach_current_geometry(nlohmann::json snapshot, const nlohmann::json& frame) override;
    void assert_stable() override;
    CurrentProcessingSession& session() { return *session_; }

private:
    std::unique_ptr<CurrentProcessingSession> session_;
    std::uint32_t pid_;
    std::string started_at_;
};

// The run-time guard of "processing-input" pointer bindings: before the
// probe and before the click it opens a fresh processing session on the
// bound process (through `sessions`, required) and rebuilds the one exact
// target from a new current read (processing_pointer_scene); any change
// refuses the input.
quest_ui_actions::PointerGuard make_processing_input_guard(quest_ui_actions::PointerFrameProvider frame_provider,
                                                           ProcessingSessionFactory sessions);

}  // namespace torvek2::processing
