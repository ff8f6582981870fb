#pragma once
// The map moves the user asks for on the map page. An operating queue with
// its own key and one difference: only requests submitted since the engine
// started run automatically, and a request starts by itself as soon as the
// engine is free.

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "mini_torvek/store/operation_queue.hpp"

namespace mini_torvek {

inline constexpr std::string_view MSG_MAP_CLOSING = "종료 또는 업데이트 중입니다.";
inline constexpr std::string_view MSG_MAP_ONDRI_EDITING = "Ondri씨 상세 설정을 먼저 저장하거나 닫아 주세요.";
inline constexpr std::string_view DETAIL_MAP_WAITING = "이동 요청 · 공통 실행권 대기";
inline constexpr std::string_view DETAIL_MAP_STOPPED = "사용자 중지 · 이동을 다시 선택해야 실행합니다.";
inline constexpr std::string_view DETAIL_MAP_KEPT = "이전 요청 보존 · 자동 실행하지 않습니다. 목적지를 다시 선택해 주세요.";
inline constexpr std::string_view MSG_MAP_RUNNING = "이동 요청을 실행합니다.";
inline constexpr std::string_view MSG_MAP_QUEUED = "현재 작업이 끝나면 이동을 이어서 실행합니다.";

// The controller as the map request queue sees it; every member is read
// under lock(), the controller's re-entrant lock.
class MapRequestController : public QueueController {
public:
    // Re-entered by submit(), which holds it while try_start() takes it again,
    // and on the controller's own paths written beside its lock.
    virtual std::recursive_mutex& lock() = 0;
    virtual bool closed() = 0;
    virtual bool engine_update_locked() = 0;
    virtual bool ondri_editing() = 0;
    virtual const OperationQueue* execution_owner() = 0;
    virtual bool map_read_running() = 0;
};

class MapRequests : public OperationQueue {
public:
    static constexpr const char* KEY = "map_requests_v1";

    explicit MapRequests(Store& store);
    ~MapRequests() override;

    // {id, accepted, queued, started, message}.
    nlohmann::json submit(MapRequestController& controller, const nlohmann::json& payload, const std::string& title);
    // Pending items submitted in this process.
    nlohmann::json pending_rows() override;
    void update(const std::string& id, ItemStatus state, const std::string& detail = "",
                const nlohmann::json* progress = nullptr) override;
    // Starts a run when the engine is free and an authorised request waits.
    void try_start(MapRequestController& controller);
    // Also forgets every authorisation and pauses the waiting requests.
    void stop() override;
    // The record with `active` and `waiting`; requests of an earlier process
    // show that they are kept but not run.
    nlohmann::json status();

private:
    bool authorized(const std::string& id) const;

    // Held by try_start from reading the waiting requests until the run is
    // set up, and by stop while it forgets them and cancels: a run therefore
    // either begins before a stop (and the stop cancels it) or sees nothing
    // to run. Re-entered because a failed start releases the claim, which
    // tries to start again. Taken after the controller's lock, before the rest.
    std::recursive_mutex start_mutex_;
    // Shared by the page's request threads and the dispatcher. The innermost
    // lock: nothing else is taken or called while it is held.
    mutable std::mutex authorized_mutex_;
    std::set<std::string> authorized_;  // guarded by authorized_mutex_
};

}  // namespace mini_torvek
