#pragma once
// The engine's controller: the one object of the engine child that serves the
// page's actions. It answers every request with the page's result envelope
// and offers the engine operations the host uses to reset and update it.

#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/core/engine_api.hpp"

namespace mini_torvek {

class ExecutionRules;
class ServiceFactory;
class Store;

inline constexpr std::string_view MSG_UNSUPPORTED_REQUEST = "지원하지 않는 UI 요청입니다.";
inline constexpr std::string_view MSG_PAYLOAD_NOT_OBJECT = "요청 값은 JSON 객체여야 합니다.";
inline constexpr std::string_view MSG_PAYLOAD_TOO_LARGE = "UI 요청이 너무 큽니다.";
inline constexpr std::string_view MSG_CLOSING = "프로그램 종료 중입니다.";
inline constexpr std::string_view MSG_RESET_FIRST = "업데이트 초기화를 먼저 요청해 주세요.";
inline constexpr std::string_view MSG_RESET_PENDING = "작업 취소·초기화가 아직 끝나지 않았습니다.";
inline constexpr std::string_view MSG_RESET_FAILED = "작업 초기화 실패";
inline constexpr std::string_view MSG_RULES_NEED_RESET = "작업 초기화 후 규칙을 적용해야 합니다.";
inline constexpr std::string_view MSG_RULES_NOT_APPLIED = "규칙 적용이 완료되지 않았습니다.";
inline constexpr std::string_view MSG_RULES_BACKUP_FAILED = "기존 실행 규칙을 보관하지 못해 규칙 패키지를 적용하지 않습니다: ";
inline constexpr std::string_view LOG_RULES_BACKUP = "업데이트 전 실행 규칙을 보관했습니다: ";
inline constexpr std::string_view MSG_SETTINGS_NOT_OBJECT = "설정은 객체여야 합니다.";
inline constexpr std::string_view MSG_SETTINGS_TOO_LARGE =
    "설정이 1,000,000자를 넘게 되어 저장하지 않았습니다. 저장된 설정은 그대로입니다.";
inline constexpr std::string_view MSG_REPEAT_NOT_NUMBER = "재실행 간격은 초 단위 숫자로 입력해 주세요.";
inline constexpr std::string_view MSG_REPEAT_RANGE = "재실행 간격은 0 이상이며 최소 ≤ 최대여야 합니다.";
inline constexpr std::string_view STATUS_RECHECK_ASPECT = "업데이트 후 화면비 확인을 다시 눌러 주세요.";
inline constexpr std::string_view STATUS_UPDATE_FINISHED =
    "업데이트 처리 종료 · 기존 작업 초기화 · 화면비 확인 후 새로 시작해 주세요.";

// The largest payload text a page request may carry, in characters; the
// saved preferences are held to the same size.
inline constexpr std::size_t MAX_PAYLOAD_CHARACTERS = 1'000'000;

// The envelope code of a request that failed with `error`: "invalid_request"
// for the refusals a handler means (MiniError, std::invalid_argument,
// std::domain_error), "operation_failed" for everything else, a missing key or
// a value of the wrong JSON type included.
std::string_view request_error_code(const std::exception& error);

class IntegratedController : public EngineController {
public:
    // The page actions this controller serves.
    static const std::vector<std::string>& ACTIONS();

    explicit IntegratedController(const EngineControllerOptions& options);
    ~IntegratedController() override;

    nlohmann::json request(const std::string& action, const nlohmann::json& payload) override;

    nlohmann::json engine_initialize() override;
    nlohmann::json engine_stop_reset() override;
    nlohmann::json engine_reset_status() override;
    nlohmann::json engine_finish_update() override;
    nlohmann::json engine_apply_rules(const nlohmann::json& document) override;

    nlohmann::json close(base::Seconds timeout) override;
    bool closed() const override;

    std::string status() const;
    // False while no job's worker runs (no job runs in this engine yet).
    bool busy() const;

protected:
    void set_status(std::string text);

private:
    using Handler = nlohmann::json (IntegratedController::*)(const nlohmann::json&);
    static const std::map<std::string, Handler, std::less<>>& handlers();

    nlohmann::json bootstrap(const nlohmann::json& payload);
    nlohmann::json snapshot(const nlohmann::json& payload);
    nlohmann::json settings_save(const nlohmann::json& payload);
    nlohmann::json ui_asset(const nlohmann::json& payload);

    std::filesystem::path data_path_;
    std::function<void()> execution_guard_;
    // The controller's lock; guards every field below. Re-entered by
    // engine_stop_reset(), which runs engine_reset_status() under it, and by
    // both of them setting the status line through set_status().
    mutable std::recursive_mutex lock_;
    bool closed_ = false;
    bool engine_update_locked_ = false;
    bool reset_done_ = false;
    std::string status_;
    // The one writer of settings/state.json: the page's preferences live there.
    std::unique_ptr<Store> store_;
    base::Clock* clock_;
    // The execution rules of this data root (the process's manager).
    std::shared_ptr<ExecutionRules> rules_;
    // Builds the automation service of every job this controller runs.
    std::unique_ptr<ServiceFactory> services_;
};

// The one entry function into this program's own engine.
const EngineModule& engine_entry();

}  // namespace mini_torvek
