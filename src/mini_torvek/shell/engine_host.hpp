#pragma once
// The controller the window host hands to its page bridge. It owns the one
// active engine child, guards the actions that start game input, forwards
// every other action to the engine and keeps the last status snapshot, so
// the page stays alive while the engine is being replaced.

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/shell/engine_client.hpp"

namespace mini_torvek {

inline constexpr std::string_view MSG_UPDATE_PENDING = "업데이트 중입니다. 적용 후 새 작업을 시작해 주세요.";
inline constexpr std::string_view MSG_HOST_CLOSING = "프로그램 종료 중입니다.";
inline constexpr std::string_view MSG_HOST_UNSUPPORTED = "지원하지 않는 UI 요청입니다.";
inline constexpr std::string_view STATUS_SWAP_SNAPSHOT = "실행 상태 초기화 완료 · 업데이트 적용 중";
inline constexpr std::string_view PHASE_READY_MESSAGE =
    "패키지를 선택하여 불러오세요. 적용 시 실행 작업을 취소·초기화합니다.";
inline constexpr std::string_view ONLINE_DISABLED_MESSAGE =
    "온라인 업데이트를 사용하려면 최신 프로그램 설치본을 적용해 주세요.";

// The start-type actions: the guarded set, and the sets derived from it.
const std::set<std::string>& guarded_actions();
const std::set<std::string>& refused_while_pending_actions();
const std::set<std::string>& foreground_actions();

struct EngineHostOptions {
    std::filesystem::path location;  // the data root
    std::filesystem::path install_root;
    std::function<void()> execution_guard;  // none: no guard
    // Starts the client of an engine (the update folder, or the program's own
    // engine); by default a real EngineClient.
    std::function<std::unique_ptr<EngineClientApi>(const std::optional<std::filesystem::path>& root)> client_factory;
    Seconds call_timeout = CALL_TIMEOUT;
};

// The window host's page-swap callbacks. `before` gets the next resource
// folder and answers the saved page state (null when there is none), or
// throws to veto the swap; `after` rebuilds the page from a resource folder
// and restores the saved state.
using BeforePageSwap = std::function<nlohmann::json(const std::filesystem::path& next_resources)>;
using AfterPageSwap = std::function<void(const std::filesystem::path& resources, const nlohmann::json& saved)>;

class EngineHost {
public:
    // Starts the engine child and activates it; fails when either fails.
    explicit EngineHost(EngineHostOptions options);
    ~EngineHost();
    EngineHost(const EngineHost&) = delete;
    EngineHost& operator=(const EngineHost&) = delete;

    // The actions the page bridge admits besides its own.
    std::vector<std::string> actions() const;

    // The page's result envelope. Failures inside the host answer the code
    // engine_request_failed; the engine's own envelopes pass unchanged.
    nlohmann::json request(const std::string& action, const nlohmann::json& payload);

    // Closes the host (final); reports worker_stopped and collector_stopped.
    nlohmann::json close(Seconds timeout = Seconds{3.0});

    const std::filesystem::path& install_root() const;
    std::filesystem::path resources() const;
    std::string revision() const;

    // The update status the page reads as `patch`.
    nlohmann::json update_status() const;

    // Used by the update side while it replaces the engine: the swap latch
    // holds new forwarded calls back, a pending update refuses new work.
    void set_swap_latch(bool on);
    void set_pending(const nlohmann::json& pending);  // null: none pending

    // Registered by the window host; read by the engine replacement.
    void set_ui_callbacks(BeforePageSwap before, AfterPageSwap after);
    std::pair<BeforePageSwap, AfterPageSwap> ui_callbacks() const;

private:
    struct State;
    nlohmann::json route(const std::string& action, const nlohmann::json& payload);
    nlohmann::json forward(const std::string& action, const nlohmann::json& payload);
    std::unique_ptr<State> state_;
};

}  // namespace mini_torvek
