#pragma once
// The engine's controller: the one object of the engine child that serves the
// page's actions. It is the page controller (web_controller.hpp) plus the
// operating queue: every task that touches the game becomes an item of one
// durable, sequential queue whose dispatcher thread turns each item back into
// the engine's one job, waits for its worker and records the outcome. The
// queue is the single execution owner while it runs: only its dispatcher
// thread passes the idle gate. The queue with its page actions and the
// commands it queues, the assistant, the dispatch with the gates while a
// queue runs, the kinds only the queue runs, the quest edits, the map bundles
// with the map-request queue's view and the stop with the reset over every
// queue are objects of their own (operation_actions.hpp,
// ondri_actions.hpp, queue_dispatch.hpp, queue_kind_rows.hpp,
// quest_item_edits.hpp, map_bundle_actions.hpp, queue_wide_actions.hpp);
// this controller composes them.
//
// Threads: request threads add, edit and run items; the dispatcher thread
// dispatches (queue_dispatch.hpp) and joins; the job worker writes the
// outcome.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mini_torvek/controller/queue_commands.hpp"
#include "mini_torvek/controller/web_controller.hpp"

namespace mini_torvek {

class OperationQueue;
class OndriQueue;
class MapBundleActions;
class MapRequests;
class MapModule;
class OndriActions;
class OperationActions;
class QueueDispatch;
class QuestItemEdits;
class QueueKindRows;
class QueueWideActions;

inline constexpr std::string_view MSG_QUEUE_RUNNING = "운용 큐가 실행 중입니다. 중지 후 변경해 주세요.";
inline constexpr std::string_view MSG_NO_START_AFTER_STOP = "사용자 중지 이후 새 작업을 시작하지 않습니다.";
inline constexpr std::string_view MSG_OPERATION_KIND = "운용 큐에 연결된 작업 종류가 아닙니다.";
inline constexpr std::string_view MSG_LIFE_QUEUE_INFINITE =
    "생활 큐 내부에 무한 항목이 있습니다. 내부 목표를 유한하게 바꾸거나 시간·사용자 종료를 선택해 주세요.";
inline constexpr std::string_view MSG_QUEUE_RUNS_IN_ORDER = "운용 큐는 저장된 순서로 실행합니다.";
inline constexpr std::string_view MSG_BAG_POLICY_PICK = "가방정리에 등록한 재료 규칙을 선택해 주세요.";
inline constexpr std::string_view MSG_END_OF_COMPLETE = "완료한 항목의 종료 조건은 바꾸지 않습니다.";
inline constexpr std::string_view MSG_END_OF_STARTED =
    "시작한 항목은 시간·사용자 종료만 바꿀 수 있습니다. 입력 기록은 유지합니다.";
inline constexpr std::string_view MSG_NOTHING_RUNNING = "실행 중인 현재 항목이 없습니다.";
inline constexpr std::string_view MSG_FINISH_NOT_BOUNDED =
    "현재 항목은 시간·사용자 종료 조건이 아닙니다. F8은 전체 큐를 중지합니다.";
inline constexpr std::string_view MSG_QUEUED_SOURCE_CHANGED =
    "등록 후 원본 작업 목록이 변경되었습니다. 큐 항목을 다시 등록해 주세요.";
inline constexpr std::string_view MSG_QUEST_MOVE_REFUSED = "전체 실행 순서는 운용 큐 탭에서 변경해 주세요.";
inline constexpr std::string_view MSG_MUSIC_PICK = "악기·악보 이름을 선택해 주세요.";
inline constexpr std::string_view MSG_QUEUED = "운용 큐에 등록했습니다. 현재 효과 확인 뒤 다음 항목으로 진행합니다.";
inline constexpr std::string_view MSG_QUICK_PICK = "퀵 목록에서 현재 품목을 선택해 주세요.";
inline constexpr std::string_view MSG_FISHING_PICK = "낚시 품목 오류";
inline constexpr std::string_view MSG_FACILITY_PICK = "가공 시설 오류";
inline constexpr std::string_view MSG_CHAT_CONFIRM = "멘트 내용을 확인해 주세요.";
inline constexpr std::string_view MSG_CHAT_ONE_SOURCE = "직접 대사 또는 퀵전송 하나를 선택해 주세요.";
inline constexpr std::string_view MSG_CHAT_QUICK_CHANGED = "확인한 빠른 멘트 내용이 변경되었습니다.";
inline constexpr std::string_view MSG_QUEST_PICK = "현재 캐릭터 퀘스트 확인 목록에서 의뢰를 선택해 주세요.";
inline constexpr std::string_view MSG_QUEST_UNSUPPORTED = "공통 아르바이트 엔진 범위 밖 퀘스트: ";
inline constexpr std::string_view MSG_QUEST_CHARACTER = "실제 캐릭터 목록에서 선택한 항목이 필요합니다.";
inline constexpr std::string_view MSG_INSPECTION_ARBEIT_ONLY =
    "현재 목록의 미완료 아르바이트만 공통 엔진에 등록할 수 있습니다. 일반 퀘스트·완료 기록은 실행하지 않습니다.";
inline constexpr std::string_view MSG_HUD_ARBEIT_ONLY = "현재 HUD의 아르바이트만 공통 엔진에 등록할 수 있습니다.";
inline constexpr std::string_view MSG_QUEST_REMOVE_STARTED = "시작한 의뢰는 공통 큐에 입력 기록을 보존합니다.";
inline constexpr std::string_view MSG_QUEST_CLEAR_STARTED = "시작한 의뢰의 기록을 먼저 확인해 주세요.";

// Seams of the integrated controller that later parts of the engine fill.
struct IntegratedOptions {
    WebControllerOptions web;
    // The character identity status (empty: the collector's).
    std::function<nlohmann::json()> identity_status;
    // Records one chat result of a queued chat line (empty: the display log).
    std::function<void(const nlohmann::json&)> chat_event;
    // Runs a queued quick gathering or fishing in place of the quick-action
    // service (empty: the controller's).
    std::function<void(AutomationService&, const nlohmann::json& payload, const CommandHost::QuickDispatch&)> quick;
    // The quest bridge: runs one quest item on the job's service.
    std::function<nlohmann::json(class IntegratedController&, AutomationService&, const nlohmann::json& row)>
        quest_bridge;
    // Whether the quest engine supports a quest id (empty: none supported).
    std::function<bool(const nlohmann::json& quest_id)> supported_quest;
    // Whether the quest engine recorded an input of a quest item (its
    // ledger in the data root has an entry); empty: every started quest
    // item counts as one.
    std::function<bool(const std::filesystem::path& data_root, const nlohmann::json& row)> quest_inputs_recorded;
    // The map module's launch of a map move (empty: no map module).
    std::function<nlohmann::json(class IntegratedController&, const nlohmann::json& payload)> map_launch;
    // The quest session of a running quest item, told to stop by stop and close.
    std::function<void()> stop_quest_session;
};

class IntegratedController : public WebController {
public:
    // The page actions this controller serves: the page controller's, its
    // own and the assistant's.
    static const std::vector<std::string>& ACTIONS();

    explicit IntegratedController(const EngineControllerOptions& options);
    explicit IntegratedController(IntegratedOptions options);
    ~IntegratedController() override;

    // The detail editor's gate before the dispatch; never throws.
    nlohmann::json request(const std::string& action, const nlohmann::json& payload) override;

    // The gates and the launch of the queues' dispatch (queue_dispatch.hpp).
    void idle() override;
    nlohmann::json launch(const std::string& kind, const nlohmann::json& payload, const ServiceMaker& factory,
                          Operation operation, bool quick = false) override;

    nlohmann::json engine_stop_reset() override;
    nlohmann::json engine_reset_status() override;
    nlohmann::json close(base::Seconds timeout) override;

    OperationQueue& operation_queue();
    OndriQueue& ondri_queue();
    // The queue that owns execution, else the operating queue.
    OperationQueue& execution_queue();
    // Makes `queue` the single execution owner, or refuses; clears the
    // owner when it is `queue` (the dispatch's).
    void claim_queue(OperationQueue& queue);
    void release_queue(OperationQueue& queue);
    // The identity status, unless a seam replaces it.
    nlohmann::json identity_status() override;

    // ---- the map bundles (map_bundle_actions.hpp) ----
    MapRequests& map_requests();
    // The map module, or null when no bundle loaded.
    MapModule* map_module();
    // Lets the map-request queue start when it can; never throws.
    void try_start_map_requests();

protected:
    void work_ended() override;

private:
    // ---- the objects, in their fixed order ----
    // The operating queue with its page actions; the kinds only the
    // operating queue runs; the queues' dispatch with the gates while one
    // runs; the assistant; the map bundles; the quest edits.
    void open_operations();
    void open_queue_kinds();
    void open_dispatch();
    void open_assistant();
    void open_map_bundles();
    void open_quest_edits();
    // The rows it answers in place of a page controller on its own
    // (WebController::standalone_table): the stop and the reset take in
    // every queue (queue_wide_actions.hpp).
    void open_queue_wide_rows();
    // The operating and the assistant's queues in the page's start and poll,
    // and the poll's busy taking in the operating queue.
    void open_page_sections();
    // Every queue, in the order they are told to stop (null: not open, or
    // ended).
    std::vector<OperationQueue*> queues();
    // Whether the quest engine supports a quest id (none without one).
    bool supported_quest(const nlohmann::json& quest_id) const;

    IntegratedOptions seams_;
    // The operating queue and its actions.
    std::unique_ptr<OperationActions> operations_;
    // The assistant's actions, its queue and its own state.
    std::unique_ptr<OndriActions> ondri_;
    // The kinds only the operating queue runs, and what their command items
    // read (queue_kind_rows.hpp).
    std::unique_ptr<QueueKindRows> queue_kinds_;
    // The quest edits, which queue quest work as quest items.
    std::unique_ptr<QuestItemEdits> quest_edits_;
    // The stop and the reset over every queue, and the engine's hooks that
    // take them in.
    std::unique_ptr<QueueWideActions> queue_wide_;
    // The queues' dispatch with the queue that owns execution and the gates
    // while one runs; every queue's dispatcher runs its items through it.
    std::unique_ptr<QueueDispatch> dispatch_;
    // The map bundles with the map-request queue and the module.
    std::unique_ptr<MapBundleActions> bundles_;
};

// The options of the page controller that the engine child's options name.
WebControllerOptions controller_options(const EngineControllerOptions& options);

// The one entry function into this program's own engine.
const EngineModule& engine_entry();

}  // namespace mini_torvek
