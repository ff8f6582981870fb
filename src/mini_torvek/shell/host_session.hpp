#pragma once
// What the window host holds from its start to its end, before and around
// its window: the data root, the verified browser runtime, the single-window
// lock, this launch's browser profile and the engine host with its child.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/shell/engine_client.hpp"

namespace mini_torvek {

class EngineHost;
class InstanceLock;
class BrowserEnvironment;

inline constexpr std::string_view STARTUP_FAILURE_CAPTION_TAIL = " 시작 확인";
inline constexpr std::string_view STARTUP_FAILURE_HEAD = "내장 화면을 시작하지 못했습니다.";
inline constexpr std::string_view STARTUP_FAILURE_TAIL =
    "ZIP 전체를 쓰기 가능한 로컬 폴더에 풀어 주세요. 시스템 브라우저로 대체하지 않습니다.";

// True only when both flags of a close report are exactly true.
bool close_finished(const nlohmann::json& report);

class HostSession {
public:
    // Runs the start-up steps in order; each failure is a start-up failure
    // (std::exception) and releases what was taken before it.
    explicit HostSession(std::function<void()> execution_guard);
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    const std::filesystem::path& data_root() const { return data_root_; }
    EngineHost& host() { return *host_; }

    // Closes the engine host again and again (1-second limit, 0.1 s pause)
    // until it reports everything stopped.
    void close_engine();

private:
    std::filesystem::path data_root_;
    std::filesystem::path runtime_;
    std::unique_ptr<InstanceLock> lock_;
    std::unique_ptr<BrowserEnvironment> browser_;
    std::unique_ptr<EngineHost> host_;
};

// The start-up failure box's text for a failure.
std::string startup_failure_text(const std::string& failure);

}  // namespace mini_torvek
