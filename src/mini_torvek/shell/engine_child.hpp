#pragma once
// The engine child: the role torvek-app takes with --engine-worker. It joins
// the pipe its host created, proves the key, says hello and serves the host's
// internal actions and the page's actions until the pipe ends or it is shut
// down. A fresh child is inactive until the host activates it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "mini_torvek/core/engine_api.hpp"

namespace mini_torvek {

inline constexpr std::string_view MSG_ALREADY_ACTIVE = "엔진이 이미 활성화되었습니다.";
inline constexpr std::string_view MSG_ACTIVE_SHUTDOWN = "활성 엔진은 정상 종료 후 교체해야 합니다.";
inline constexpr std::string_view MSG_INACTIVE_ENGINE = "대기 엔진은 입력을 수행하지 않습니다.";
inline constexpr std::string_view MSG_ENGINE_API_REQUIRED = "작업 초기화 방식의 엔진 API 2가 필요합니다.";
inline constexpr std::string_view MSG_TOO_MANY_REQUESTS = "동시 엔진 요청이 너무 많습니다.";
inline constexpr std::string_view MSG_HOST_DISCONNECTED = "관리 화면 연결이 종료되었습니다.";

inline constexpr std::size_t MAX_REQUEST_THREADS = 32;

struct EngineChildOptions {
    std::string pipe;
    std::string key_hex;
    std::string parent;
    std::filesystem::path data;
    std::string root;
    std::chrono::milliseconds auth_timeout{30'000};
};

// Reads the child's variables and removes the pipe's name and key from this
// process's environment, so no process it starts can inherit them.
EngineChildOptions take_engine_child_environment();

// Runs the child; answers the process exit code (0 after the pipe ended or a
// shutdown, 1 after a failed start or a failed request loop).
int run_engine_child(EngineEntry entry, const EngineChildOptions& options);
int run_engine_child(EngineEntry entry);

}  // namespace mini_torvek
