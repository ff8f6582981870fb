#pragma once
// What the page reads of the engine controller when it starts ("bootstrap")
// and while it polls ("snapshot"), as one object of the page controller: each
// section is read from the object that owns it, and the poll's delta protocol
// sends again only the sections whose content changed since the revisions the
// page says it holds. A controller that composes more queues adds their
// sections, which every answer carries whole.
//
// Threads: any request thread. The slow sections are read first without any
// lock; the rest, the section register and the saved-queue cache are read and
// changed under the controller's lock, then the Store's.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/controller/action_rows.hpp"

namespace mini_torvek {

class ChatActions;
class ControllerGate;
class HealthActions;
class IdentityActions;
class JobSlot;
class MapReadActions;
class QuestActions;
class QueueEditorActions;
class RecordActions;
class SettingsActions;
class StatusBoard;
class StockActions;
class Store;
class UiRouteRuntime;

class PageState {
public:
    using Read = std::function<nlohmann::json()>;

    // The owners of the sections.
    struct Links {
        ControllerGate& gate;
        Store& store;
        JobSlot& job;
        StatusBoard& status;
        SettingsActions& settings;
        QueueEditorActions& editors;
        StockActions& stock;
        QuestActions& quests;
        MapReadActions& maps;
        IdentityActions& identity;
        ChatActions& chat;
        RecordActions& records;
        HealthActions& health;
        UiRouteRuntime& runtime;
        // The data folders as the page shows them.
        const nlohmann::json& data_storage;
    };

    explicit PageState(Links links);
    ~PageState();

    // The rows of the page's start and its poll.
    static const ActionTableOf<PageState>& table();

    // A section of a composing controller, read after the counted ones and
    // sent whole in every poll (it replaces a counted section of the same
    // name in the answer), and in the page's start too when `at_start`.
    void add_whole_section(std::string name, Read read, bool at_start);

private:
    nlohmann::json snapshot(const nlohmann::json& payload);
    nlohmann::json bootstrap(const nlohmann::json& payload);
    // Every counted section, under the controller's lock.
    nlohmann::json counted(const nlohmann::json& payload);

    // One section of the register: its revision (from 1) and the content
    // last counted under it.
    struct SectionEntry {
        std::int64_t revision = 0;
        std::shared_ptr<const nlohmann::json> content;
    };
    struct WholeSection {
        std::string name;
        Read read;
        bool at_start;
    };
    using QueueSections = std::map<std::string, std::shared_ptr<const nlohmann::json>>;

    Links links_;
    // Registered while the controller is built, read-only after.
    std::vector<WholeSection> whole_;
    // The register and the saved-queue cache (the Store generation it was
    // computed at), under the controller's lock.
    std::string epoch_;
    std::map<std::string, SectionEntry, std::less<>> register_;
    std::shared_ptr<QueueSections> queue_cache_;
    std::uint64_t queue_cache_generation_ = 0;
    bool queue_cache_quest_runner_ = false;
};

}  // namespace mini_torvek
