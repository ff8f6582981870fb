// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The processing observer's scene supplier. It reads the game's memory
// only when the run allows it; on the field it answers from the HUD alone
// (open the processing menu with K), proving first, when a material return
// or a cleanup is under way, that no processing panel is open; otherwise it
// reads the processing panels on one open session, binds the return
// descriptor and resolves the stage, and falls back to the frame-free scene
// when the stage cannot be resolved. Every answer is a scene: a failure
// becomes its one reason.
//
// The reads it makes go through `ProcessingSessionReads`, which the quest
// engine's processing session answers; one call opens at most one session
// (unless one is given) and closes it before answering.
//
// Threads: one call runs on the thread of the executor tick; the reader
// keeps only its permission and collaborators.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "torvek2/observers/processing_input.hpp"
#include "torvek2/observers/processing_observer.hpp"

namespace torvek2::processing {

inline constexpr std::string_view SCENE_READER_SOURCE = "current typed processing UI";
inline constexpr std::string_view FIELD_SCENE_SOURCE = "SourceLife.visit field entry + current HUD/owner";
inline constexpr std::string_view HUD_RETURN_SOURCE = "current active UIInstanceService processing-panel enumeration + current HUD";

// What the scene reader asks of one open processing read session.
class ProcessingSessionReads {
public:
    virtual ~ProcessingSessionReads() = default;
    // Starts a fresh guard list.
    virtual void start_read() = 0;
    // UI type name -> panel address of the active processing panels.
    virtual nlohmann::json active_processing_panels(bool allow_empty) = 0;
    // MapReadPending `reason` when a range read since start_read changed.
    virtual void assert_unchanged(const std::string& reason) = 0;
    // One guarded current processing read (it starts its own guard list).
    virtual nlohmann::json current_processing() = 0;
    // The bound return descriptor with its close control's geometry.
    virtual nlohmann::json attach_close_geometry(nlohmann::json return_ui, const nlohmann::json& frame) = 0;
    // The readers that act on this session; the occlusion reader may be empty.
    virtual OcclusionReader occlusion_reader() = 0;
    virtual GeometryReader geometry_reader() = 0;
    virtual ScrollReader scroll_reader() = 0;
};

// Opens a session on the game process `pid`.
using ProcessingSessionOpener = std::function<std::unique_ptr<ProcessingSessionReads>(std::uint32_t pid)>;

class CurrentProcessingSceneReader {
public:
    // `data_root` holds the processing data files; `candidates` gives the
    // node's supply candidate rows (required); `open` is required when
    // reads are allowed; `engine_ocr` makes the engine's caption reader for
    // the caption fallback.
    CurrentProcessingSceneReader(bool allow_process_read, std::filesystem::path data_root, ProcessingSessionOpener open,
                                 ProcessingObserver::SupplyCandidates candidates, std::function<CaptionReader()> engine_ocr = {},
                                 base::Clock& clock = base::system_clock());

    // The processing scene for the node; `session`, when given, is used
    // instead of opening one. `image` and `frame` may be absent (null, or
    // an empty frame record).
    nlohmann::json read(const nlohmann::json& node, const nlohmann::json& snapshot, ProcessingSessionReads* session, const cv::Mat* image,
                        const nlohmann::json& frame) const;

    // The observer's scene reader over this one (which must outlive it).
    ProcessingObserver::SceneReader scene_reader() const;

private:
    nlohmann::json scene(const nlohmann::json& node, const nlohmann::json& snapshot, ProcessingSessionReads* session, const cv::Mat* image,
                         const nlohmann::json& frame) const;

    bool allow_;
    std::filesystem::path data_root_;
    ProcessingSessionOpener open_;
    ProcessingObserver::SupplyCandidates candidates_;
    std::function<CaptionReader()> engine_ocr_;
    base::Clock& clock_;
};

}  // namespace torvek2::processing
