#pragma once
// The controller the window host hands to its page bridge. It owns the one
// active engine child, guards the actions that start game input, forwards
// every other action to the engine and keeps the last status snapshot, so
// the page stays alive while the engine is being replaced.
//
// Its update side (engine_host_update.cpp): the active update chosen at
// construction, the page's update actions, the online updates service, the
// file picker and the live replacement of the engine child on the thread
// mini-package-update. An update never resumes a task, and an engine that has
// not confirmed its close is never terminated: it is kept as a retiring
// client until the host's own close has closed it.
//
// Threads: the page bridge (several requests at once), the replacement
// thread, the online service's and the file picker's threads, and the window
// host's close thread. One condition over the host's lock guards the state.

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

#include "mini_torvek/shell/update_file_picker.hpp"
#include "mini_torvek/shell/engine_client.hpp"
#include "mini_torvek/shell/online_updates.hpp"
#include "mini_torvek/core/shared_texts.hpp"

namespace mini_torvek {

class UpdatePackages;

inline constexpr std::string_view MSG_UPDATE_PENDING = "업데이트 중입니다. 적용 후 새 작업을 시작해 주세요.";
inline constexpr std::string_view MSG_HOST_CLOSING = texts::MSG_PROGRAM_CLOSING;
inline constexpr std::string_view MSG_HOST_UNSUPPORTED = texts::MSG_UNSUPPORTED_UI_REQUEST;
inline constexpr std::string_view STATUS_SWAP_SNAPSHOT = "실행 상태 초기화 완료 · 업데이트 적용 중";
inline constexpr std::string_view PHASE_READY_MESSAGE =
    "패키지를 선택하여 불러오세요. 적용 시 실행 작업을 취소·초기화합니다.";
inline constexpr std::string_view ONLINE_DISABLED_MESSAGE =
    "온라인 업데이트를 사용하려면 최신 프로그램 설치본을 적용해 주세요.";

// The phases of an update replacement and their page lines.
inline constexpr std::string_view PHASE_CANCELLING_MESSAGE = "실행 작업 취소·초기화 중";
inline constexpr std::string_view PHASE_CANCEL_WAIT_MESSAGE =
    "기존 작업 취소 처리 완료 대기 · 자연 완료/인식 성공을 기다리지 않습니다.";
inline constexpr std::string_view PHASE_VALIDATING_MESSAGE = "실행 상태 초기화 완료 · 패키지 확인 중";
inline constexpr std::string_view PHASE_APPLYING_MESSAGE = "기존 작업 초기화 완료 · 새 엔진과 화면 준비 중";
inline constexpr std::string_view PHASE_RULES_APPLIED_MESSAGE =
    "규칙 적용 완료 · 기존 작업 초기화 · 화면비 확인 후 새로 시작해 주세요.";
inline constexpr std::string_view PHASE_APP_APPLIED_MESSAGE =
    "업데이트 적용 완료 · 실행 상태 초기화 · 화면비 확인 후 새로 시작해 주세요.";
inline constexpr std::string_view PHASE_FAILED_AFTER_RESET = "업데이트 적용 실패 · 이전 작업 자동 재개 없음";
inline constexpr std::string_view PHASE_FAILED_BEFORE_RESET = "업데이트 준비 실패 · 기존 작업 유지";

inline constexpr std::string_view MSG_ACTIVE_UPDATE_FALLBACK = "저장된 업데이트 확인 실패 · 이전 정상 기반으로 대기: ";
inline constexpr std::string_view MSG_ONLINE_PRODUCT_DIFFERS = "온라인 업데이트 제품 설정이 다릅니다.";
inline constexpr std::string_view MSG_ONLINE_SETUP = "온라인 업데이트 설정 확인 필요: ";
inline constexpr std::string_view MSG_CURRENT_IDENTITY_DIFFERS = "현재 엔진과 제품 버전 기록이 다릅니다.";
inline constexpr std::string_view MSG_PICKER_PAYLOAD = "파일은 선택창에서 지정해 주세요.";
inline constexpr std::string_view MSG_ONLINE_STATUS_ARGS = "온라인 상태 조회 인자가 올바르지 않습니다.";
inline constexpr std::string_view MSG_ONLINE_CHECK_ARGS = "업데이트 확인 인자가 올바르지 않습니다.";
inline constexpr std::string_view MSG_ONLINE_APPLY_ARGS = "확인한 배포를 선택해 주세요.";
inline constexpr std::string_view MSG_ALREADY_APPLYING = "이미 업데이트를 적용하고 있습니다.";
inline constexpr std::string_view MSG_IMPORT_NAME = "프로그램 옆 updates 폴더의 패키지를 선택해 주세요.";
inline constexpr std::string_view MSG_IMPORT_BUSY = "이미 업데이트 처리 중이거나 종료 중입니다.";
inline constexpr std::string_view MSG_ONLINE_BUSY = "온라인 업데이트가 처리 중입니다.";
inline constexpr std::string_view MSG_RETIRING_LEFT =
    "이전 업데이트 엔진의 종료 확인이 남아 있습니다. 프로그램 종료를 다시 시도해 주세요.";
inline constexpr std::string_view MSG_SIGNED_ZIP_CHANGED = texts::MSG_SIGNED_ZIP_CHANGED;
inline constexpr std::string_view MSG_NOT_NEWER = MSG_ONLINE_NOT_NEWER;
inline constexpr std::string_view MSG_PROGRAM_PACKAGE =
    "이 파일은 전체 프로그램 교체용입니다. 창을 유지하는 앱 업데이트 ZIP(-app-update.zip)을 선택해 주세요.";
inline constexpr std::string_view MSG_RULES_NOT_DONE = texts::MSG_RULES_NOT_APPLIED;
inline constexpr std::string_view MSG_ACTION_DROPPED = "기존 UI 요청을 삭제한 패키지는 적용할 수 없습니다.";
inline constexpr std::string_view MSG_SWAP_STOPPED_BY_CLOSE = "프로그램 종료 요청으로 업데이트 엔진 교체를 중지했습니다.";
inline constexpr std::string_view MSG_SWAP_CLOSE_DELAYED =
    "업데이트 엔진 종료 응답이 지연되고 있습니다. 화면을 복원하며 작업을 재개하지 않습니다.";
inline constexpr std::string_view MSG_RESTORED_PREVIOUS = " · 이전 정상 엔진으로 대기합니다. 기존 작업은 재개하지 않습니다.";
inline constexpr std::string_view MSG_RESTORE_FAILED = " · 이전 엔진 복원 확인 필요: ";
inline constexpr std::string_view MSG_FINISH_FAILED = " · 초기화 상태 확인 필요: ";
inline constexpr std::string_view MSG_PAGE_RESTORE_FAILED = " · 화면 복원 확인 필요: ";
inline constexpr std::string_view MSG_RETIRING_CLOSE_FAILED = " · 대기 엔진 종료 재시도 필요: ";

// The actions the host answers itself.
const std::set<std::string>& patch_actions();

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
    // The update store; by default one over the install folder that knows
    // the program's trust document.
    std::shared_ptr<UpdatePackages> packages;
    // The program's own resource folder; by default <install_root>/resources.
    std::optional<std::filesystem::path> program_resources;
    // The bounds of a replacement: an engine's confirmed close is waited for
    // close_wait in attempts of close_attempt with close_pause between them;
    // the old engine's reset is asked after every reset_poll.
    Seconds close_wait{15.0};
    Seconds close_attempt{1.0};
    Seconds close_pause{0.1};
    Seconds reset_poll{0.1};
    // The update file dialog; without one choosing a file fails.
    FileChooser file_chooser;
    // Lets the caller set the online service's transport and clocks (tests).
    std::function<void(OnlineUpdatesOptions&)> online_options;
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
    // The same envelope as UTF-8 JSON text in the engine's style. An answer
    // the host does not change is the engine's text, passed on unread.
    std::string request_text(const std::string& action, const nlohmann::json& payload);

    // Closes the host (final); reports worker_stopped and collector_stopped.
    nlohmann::json close(Seconds timeout = Seconds{3.0});

    const std::filesystem::path& install_root() const;
    std::filesystem::path resources() const;
    std::string revision() const;

    // The update status the page reads as `patch`.
    nlohmann::json update_status() const;

    // The verified record of the active update, or null for the program's
    // own engine.
    nlohmann::json active_record() const;

    // Waits until no update is pending (the replacement thread has ended);
    // false when `limit` passed first.
    bool wait_update_settled(Seconds limit) const;

    // Used by the update side while it replaces the engine: the swap latch
    // holds new forwarded calls back, a pending update refuses new work.
    void set_swap_latch(bool on);
    void set_pending(const nlohmann::json& pending);  // null: none pending

    // Registered by the window host; read by the engine replacement.
    void set_ui_callbacks(BeforePageSwap before, AfterPageSwap after);
    std::pair<BeforePageSwap, AfterPageSwap> ui_callbacks() const;

    struct State;  // engine_host_state.hpp

private:
    // The host's own answer to `action` (or its refusal, thrown), or nothing
    // when the action goes on to the engine.
    std::optional<nlohmann::json> admit(const std::string& action, const nlohmann::json& payload);
    nlohmann::json route(const std::string& action, const nlohmann::json& payload);
    // Runs `call` on the active engine's client once the action may reach it.
    void forward(const std::string& action, const nlohmann::json& payload,
                 const std::function<void(EngineClientApi&)>& call);
    std::unique_ptr<State> state_;
};

}  // namespace mini_torvek
