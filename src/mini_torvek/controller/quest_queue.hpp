#pragma once
// The saved list of missions the user picked from the current HUD list or
// the quest journal, one per quest of one character, under `quest_queue` of
// the state file. Every edit reads the checked record under the Store's
// lock, changes that copy and saves it (the previous document comes back
// when the save fails). The receipt `quest_pending` of a consuming key press
// blocks removing its item and clearing the list.
//
// Threads: any thread; the Store's lock serialises edits. The runner flag
// and the manual-confirmation slot are read and written under that lock.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

class AutomationService;
class QuestMissionPort;
class Store;

inline constexpr const char* QUEST_QUEUE_KEY = "quest_queue";
inline constexpr const char* QUEST_PENDING_KEY = "quest_pending";
inline constexpr std::string_view MSG_QUEST_QUEUE_RECORD = "퀘스트 큐 저장 형식 오류";
inline constexpr std::string_view MSG_QUEST_QUEUE_ITEM = "퀘스트 큐 항목 형식 오류";
inline constexpr std::string_view MSG_QUEST_QUEUE_DUPLICATE_ID = "퀘스트 큐 ID 중복";
inline constexpr std::string_view MSG_QUEST_QUEUE_BUSY = "퀘스트 큐를 취소한 뒤 목록을 변경해 주세요.";
inline constexpr std::string_view MSG_QUEST_ALREADY_QUEUED = "이미 등록된 퀘스트입니다.";
inline constexpr std::string_view MSG_QUEST_REMOVE_PENDING =
    "미확정 퀘스트 입력 기록이 있는 항목은 직접 완료 확인 또는 작업 완전 초기화 후 삭제해 주세요.";
inline constexpr std::string_view MSG_QUEST_QUEUE_NO_ITEM = "선택한 퀘스트 큐 항목이 없습니다.";
inline constexpr std::string_view MSG_QUEST_QUEUE_DIRECTION = "큐 이동 방향 오류";
inline constexpr std::string_view MSG_QUEST_CLEAR_PENDING = "미확정 퀘스트 입력 기록을 확인한 뒤 작업 완전 초기화해 주세요.";
inline constexpr std::string_view MSG_QUEST_CONFIRM_RUNNING = "현재 실행 중인 퀘스트만 직접 완료 확인할 수 있습니다.";
inline constexpr std::string_view MSG_QUEST_CONFIRM_CHARACTER = "등록한 캐릭터의 직접 완료 확인이 필요합니다.";
inline constexpr std::string_view DETAIL_QUEST_STORED_COMPLETE = "저장된 완료 기록 · 재실행하지 않음";
inline constexpr std::string_view DETAIL_QUEST_WAITING = "실행 대기 · 실제 HUD에 표시되면 기존 경로 연결";
inline constexpr std::string_view DETAIL_QUEST_INTERRUPTED = "이전 실행 종료 · 자동 재개하지 않음";
inline constexpr std::string_view MSG_QUEST_QUEUE_NOTHING = "실행할 퀘스트 큐가 없습니다.";
inline constexpr std::string_view MSG_QUEST_NO_COMPLETION = "퀘스트 완료 근거를 확인하지 못했습니다.";
inline constexpr std::string_view DETAIL_QUEST_USER_CONFIRMED = "사용자 직접 완료 확인";
inline constexpr std::string_view DETAIL_QUEST_REWARD_OBSERVED = "퀘스트 완료·보상창 마무리 확인";
// A quest item of the operating queue completed: the quest engine saw the
// same occurrence's completion and reward effects.
inline constexpr std::string_view DETAIL_QUEST_SAME_OCCURRENCE = "같은 퀘스트 회차의 완료·보상 효과 확인";
inline constexpr std::string_view LOG_QUEST_ITEM_COMPLETE = "퀘스트 큐 항목 완료";

// Builds the mission port of one run from the job's service.
using QuestPortFactory = std::function<std::unique_ptr<QuestMissionPort>(AutomationService& service)>;

class QuestQueue {
public:
    explicit QuestQueue(Store& store);

    // A checked copy with every mission's `quest_title` and `title` resolved,
    // and `runner_active`: whether the queue's own mission runner runs.
    nlohmann::json snapshot();
    // Page edits; each answers the new queue.
    nlohmann::json add(const nlohmann::json& missions);
    nlohmann::json remove(const nlohmann::json& identifier);
    nlohmann::json move(const nlohmann::json& identifier, const nlohmann::json& direction);
    nlohmann::json clear();
    // The item's status and detail; `running_id` follows the running states.
    nlohmann::json state(const nlohmann::json& identifier, std::string_view status, const nlohmann::json& detail);
    // Once, when the controller is built: the running item is interrupted.
    nlohmann::json interrupt_stale();
    // The items not complete, in order.
    nlohmann::json unfinished();
    nlohmann::json confirm_manual(const nlohmann::json& identifier, const nlohmann::json& character_id);
    bool take_manual_confirmation(const nlohmann::json& identifier);
    // Runs every unfinished item through the port on the job's worker:
    // {"state": "complete", "completed"}. A stop or failure marks the current
    // item cancelled or error and propagates.
    nlohmann::json run(AutomationService& service, const QuestPortFactory& port_factory);

    // Whether the queue's own runner executes (its edits are then refused).
    bool executing();
    void set_executing(bool executing);

private:
    // The checked, resolved record (under the Store's lock).
    nlohmann::json read();
    nlohmann::json write(const nlohmann::json& record);
    void require_idle();

    Store& store_;
    // Under the Store's lock.
    bool executing_ = false;
    std::optional<std::string> confirmation_;
};

}  // namespace mini_torvek
