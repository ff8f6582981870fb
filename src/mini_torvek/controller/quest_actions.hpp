#pragma once
// The page's quest screens as one object of the page controller: the HUD
// quest list's refresh, the saved quest queue and its edits, the static quest
// catalog, the journal's background read and the combined check list over the
// HUD list and the journal.
//
// Threads: request threads call the handlers; the journal read runs on its
// own thread. The read's slot, its cancel signal and the in-process quest
// reader are under this object's own lock, taken after the controller's and
// never held while calling out; the read's end takes it alone. The edits
// hold the controller's lock, so that no job starts between their gate and
// the change.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/controller/action_rows.hpp"

namespace mini_torvek {

class AcquisitionTracker;
class Connector;
class ControllerGate;
class CurrentQuests;
class QuestJournal;
class QuestMemoryReader;
class QuestQueue;
class Store;
struct ElevationSources;

class QuestActions {
public:
    // What the quest screens read of the controller they belong to.
    struct Links {
        ControllerGate& gate;
        Store& store;
        Connector& tool;
        // The quest journal's folder and the data root the elevated reader
        // runs in.
        std::filesystem::path journal_folder;
        std::filesystem::path data_root;
        // The character identity status the HUD list binds to.
        std::function<nlohmann::json()> identity_status;
        // The read-only client check.
        std::function<nlohmann::json()> client_status;
        // Where the elevated readers start from and what the in-process
        // readers read.
        std::function<ElevationSources()> elevation;
        // The acquisition tracker, which knows verified identities (null
        // until the records open).
        std::function<std::shared_ptr<AcquisitionTracker>()> tracker;
        // Under the gate's lock: whether the running job is a quest-queue job.
        std::function<bool()> quest_queue_running;
        // Signals a running character identification to stop.
        std::function<void()> cancel_identification;
    };

    // The quest queue (nothing an earlier process left running resumes) and
    // the HUD quest list, bound to the controller's identity, and the quest
    // journal in its folder.
    explicit QuestActions(Links links);
    ~QuestActions();
    QuestActions(const QuestActions&) = delete;
    QuestActions& operator=(const QuestActions&) = delete;

    // The rows of the quest screens' actions.
    static const ActionTableOf<QuestActions>& table();
    // The quest edits' rows, as a page controller on its own answers them; a
    // controller with an operating queue answers them through the edits below.
    static const ActionTableOf<QuestActions>& edit_table();

    QuestQueue& queue() { return *queue_; }
    CurrentQuests& current() { return *current_; }
    QuestJournal& journal() { return *journal_; }
    // Whether a journal read runs.
    bool reading() const;
    // Asks a running journal read to end.
    void cancel_read();
    // Joins the journal read's thread (never the caller's own).
    void join_read();

    // ---- the quest edits ----
    nlohmann::json add(const nlohmann::json& payload);
    nlohmann::json remove(const nlohmann::json& payload);
    nlohmann::json move(const nlohmann::json& payload);
    nlohmann::json clear(const nlohmann::json& payload);
    nlohmann::json add_inspection(const nlohmann::json& payload);
    // The rows `add_inspection` would add, after its payload checks: current
    // HUD rows for "hud:" keys, else the journal's rows.
    nlohmann::json inspection_rows(const nlohmann::json& payload);

private:
    nlohmann::json refresh(const nlohmann::json& payload);
    nlohmann::json confirm(const nlohmann::json& payload);
    nlohmann::json catalog_query(const nlohmann::json& payload);
    nlohmann::json catalog_detail(const nlohmann::json& payload);
    nlohmann::json journal_refresh(const nlohmann::json& payload);
    nlohmann::json journal_query(const nlohmann::json& payload);
    nlohmann::json journal_cancel(const nlohmann::json& payload);
    nlohmann::json inspection_query(const nlohmann::json& payload);
    // The HUD list as check rows (`inspection_query` with view "hud").
    nlohmann::json hud_inspection(const nlohmann::json& payload);
    // The journal read's thread body; `cancel` is this read's own signal.
    void run_journal_read(bool elevated, std::stop_token cancel);

    Links links_;
    std::unique_ptr<QuestQueue> queue_;
    std::unique_ptr<CurrentQuests> current_;
    std::unique_ptr<QuestJournal> journal_;
    // Guards the four below.
    mutable std::mutex lock_;
    std::thread read_;
    bool read_alive_ = false;
    std::stop_source cancel_;
    // Made at its first use and kept.
    std::shared_ptr<QuestMemoryReader> reader_;
};

}  // namespace mini_torvek
