#pragma once
// The window host's end of the engine pipe: starts one engine child, proves
// the pipe's key both ways, accepts the child's hello and then carries calls.
// A child is never restarted by its client, and a request that may have
// reached the child is never sent again.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

inline constexpr std::string_view MSG_ENGINE_CONNECT_FAILED = "실행 엔진 연결 실패 · 기존 엔진을 유지합니다.";
inline constexpr std::string_view MSG_ENGINE_CONNECT_ERROR = "실행 엔진 연결 오류: ";
inline constexpr std::string_view MSG_ENGINE_MISMATCH = "실행 엔진 통신 버전 또는 프로세스가 다릅니다.";
inline constexpr std::string_view MSG_ENGINE_ENDED = "실행 엔진이 종료되었습니다. 자동 재전송하지 않습니다.";
inline constexpr std::string_view MSG_ENGINE_WAITING = "엔진 응답 대기 중입니다. 같은 동작을 자동 재전송하지 않습니다.";
inline constexpr std::string_view MSG_ENGINE_TRANSPORT =
    "실행 엔진 연결이 종료되었습니다. 전송된 작업은 자동 재실행하지 않습니다.";
inline constexpr std::string_view MSG_ENGINE_NOT_EXITED = "실행 엔진이 종료 요청 후 끝나지 않았습니다.";

using Seconds = std::chrono::duration<double>;

// What the engine host needs of a client; tests stand in for the child here.
class EngineClientApi {
public:
    virtual ~EngineClientApi() = default;
    // The action names of the child's hello, sorted.
    virtual const std::vector<std::string>& actions() const = 0;
    // The hello's process id.
    virtual std::int64_t engine_pid() const = 0;
    virtual bool child_running() = 0;
    virtual nlohmann::json call(const std::string& action, const nlohmann::json& payload, Seconds timeout) = 0;
    // The same call's result as UTF-8 JSON text in the pipe's style, for a
    // caller that passes it on unread; by default call's value written out.
    virtual std::string call_text(const std::string& action, const nlohmann::json& payload, Seconds timeout);
    virtual nlohmann::json close(Seconds timeout) = 0;
    virtual void dispose() = 0;
};

inline constexpr Seconds CALL_TIMEOUT{120.0};
inline constexpr Seconds CONNECT_TIMEOUT{30.0};

struct EngineClientOptions {
    std::filesystem::path install_root;
    std::filesystem::path location;  // the data root
    std::optional<std::filesystem::path> root;  // the update folder, or the program's own engine
    std::optional<std::vector<std::string>> command;  // default: engine_command(install_root)
    Seconds connect_timeout = CONNECT_TIMEOUT;
    Seconds exit_wait{5.0};  // for the child to exit after its shutdown, or after termination
    // Extra "NAME=value" entries for the child (tests); never the pipe's own.
    std::vector<std::string> extra_environment;
    // Where the child's standard error goes (diagnostics); the null device otherwise.
    std::optional<std::filesystem::path> child_error_file;
};

class EngineClient final : public EngineClientApi {
public:
    // Starts and connects one child; returns only once its hello is
    // accepted, otherwise fails (std::runtime_error) and leaves nothing running.
    explicit EngineClient(const EngineClientOptions& options);
    ~EngineClient() override;
    EngineClient(const EngineClient&) = delete;
    EngineClient& operator=(const EngineClient&) = delete;

    const std::vector<std::string>& actions() const override;
    std::int64_t engine_pid() const override;
    bool child_running() override;
    // The launched process's id.
    std::uint32_t process_id() const;
    const nlohmann::json& hello() const;

    // Sends one request (an absent payload is an empty object) and waits for
    // its reply; answers the reply's result or fails with std::runtime_error.
    nlohmann::json call(const std::string& action, const nlohmann::json& payload,
                        Seconds timeout = CALL_TIMEOUT) override;
    nlohmann::json call(const std::string& action);
    // The result's text as the child wrote it, never parsed here.
    std::string call_text(const std::string& action, const nlohmann::json& payload,
                          Seconds timeout = CALL_TIMEOUT) override;
    // Asks the child to close its controller and, once it has, to shut down.
    nlohmann::json close(Seconds timeout = Seconds{3.0}) override;
    // Ends this client at once (terminating a child that still runs).
    void dispose() override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The command line of a child: this program with the one argument --engine-worker.
std::vector<std::string> engine_command(const std::filesystem::path& install_root);

// True when the hello's process id is the launched child or one of its descendants.
bool child_identity(const nlohmann::json& pid, std::uint32_t launched);

}  // namespace mini_torvek
