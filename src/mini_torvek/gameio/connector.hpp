#pragma once
// The program's one boundary to the game's command-line tool
// MabinogiMobile_CLI.exe: every command is one short-lived child process
// that gets the command name and an optional argument on its command line
// and answers one JSON value on its standard output.
//
// Reads are serialised process-wide (one read process at a time, whatever
// the Connector), and identical reads asked for before their process starts
// share it; every joiner gets its own copy of the answer. `read` adds the
// spacing of repeated reads and the retry policy: a thread bound with
// `bind_observation` (a job's worker) waits and reads again until the answer
// has the expected shape or its check stops it; any other thread retries
// for at most the recovery time.
//
// Threads: a Connector may be used from any thread. The binding is per
// thread and per Connector. `last_read` and the capability rows have their
// own lock; the read lock and the pending-read table are process-wide.
// Spacing and retry waits run on the injected clock; child processes are
// waited for in real time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/core/automation_connector.hpp"
#include "mini_torvek/gameio/chat_messages.hpp"

namespace base {
class Clock;
}

namespace platform {
class ChildProcess;
}

namespace mini_torvek {

// Where the game installs its tool; used when no path is configured.
inline constexpr const char* DEFAULT_CLI = "C:\\Nexon\\MabinogiMobile\\MabinogiMobile_CLI.exe";
inline constexpr const char* CLI_FILE_NAME = "MabinogiMobile_CLI.exe";

extern const std::set<std::string> READS;
extern const std::set<std::string> QUICK_ACTIONS;
extern const std::set<std::string> CHAT_ACTIONS;
extern const std::set<std::string> MUSIC_ACTIONS;

// Messages several places raise.
inline constexpr std::string_view CLI_MISSING_MESSAGE = "공식 MabinogiMobile_CLI.exe를 찾지 못했습니다.";
inline constexpr std::string_view CLI_TIMEOUT_MESSAGE =
    "커넥터 응답 시간이 초과되었습니다. 행동 명령은 자동 재전송하지 않습니다.";
inline constexpr std::string_view CLI_RUN_FAILED_PREFIX = "커넥터 실행/응답 읽기 실패: ";

// One command's argument: absent, a JSON object (written compactly with the
// caller's key order and non-ASCII kept as itself) or a plain text.
class CliArgument {
public:
    CliArgument() = default;
    static CliArgument object(const nlohmann::ordered_json& value);
    static CliArgument text(std::string value);

    bool present() const { return present_; }
    // The argument text before encoding.
    const std::string& value() const { return text_; }
    // "base64:" + the standard Base64 of the text's UTF-8 bytes.
    std::string encoded() const;

private:
    bool present_ = false;
    std::string text_;
};

// Decodes one answer of the tool (exit code and standard output); throws
// MiniError with the decoder's messages.
nlohmann::json decode_answer(int exit_code, const std::string& output, bool allow_error);

// True when an answer object's `error` is present and neither null, false,
// zero nor empty.
bool failing_error_member(const nlohmann::json& answer);

// The wing cost that the capability note of execute_gathering states, when it
// states exactly one ("Running this command consumes 5 정령의 날개.").
std::optional<double> stated_wing_cost(const std::string& note);

// True for a regular file named MabinogiMobile_CLI.exe (any letter case):
// the configured path names a program started about once a second.
bool usable_cli_path(const std::filesystem::path& path);

struct ConnectorOptions {
    base::Clock* clock = nullptr;  // spacing and retry waits; default: the system clock
    // How long a tool asked to end (a cancelled read, a timeout) may take to
    // end by itself before it is killed.
    std::chrono::milliseconds termination_grace{1000};
};

class Connector final : public ChatWriter, public AutomationConnector {
public:
    using AutomationConnector::Check;
    using AutomationConnector::Status;
    // Owns a quick launch instead of the connector (the queue's runner).
    using QuickDispatch = std::function<nlohmann::json(const std::string& command, const CliArgument& argument)>;

    // One thread's binding.
    struct Binding {
        Check check;  // set: a bound worker
        Status status;
        Check input_guard;
        QuickDispatch quick_dispatch;
    };

    explicit Connector(std::filesystem::path path = DEFAULT_CLI, ConnectorOptions options = {});
    ~Connector() override;
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Binds (or, with an empty check, unbinds) the calling thread's
    // observation check and status note.
    Connector& bind_observation(Check check, Status status = {}) override;
    // The calling thread's input permission check for acting commands, and
    // its quick dispatcher (empty: unbind).
    Connector& bind_input_guard(Check guard) override;
    void bind_quick_dispatch(QuickDispatch dispatch);

    // One command: a read goes through the coalesced read path, an acting
    // command runs once under the process-wide input lock and is never sent
    // again. Throws MiniError kinds with Korean messages.
    nlohmann::json call(const std::string& command, const CliArgument& argument = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(25), bool allow_error = false);

    // A paced read, checked and retried as described at the top.
    nlohmann::json read(const std::string& command, const CliArgument& argument = {},
                        base::Seconds recovery = base::Seconds{180.0});

    // Reads status and capabilities; keeps the capability rows and returns
    // the sorted command names.
    std::vector<std::string> connect() override;
    // read("get_activity").
    nlohmann::json read_activity() override;
    // The capability row of `command` (connecting first when none is known).
    nlohmann::json require_command(const std::string& command);

    // Typed reads.
    nlohmann::json inventory();
    std::int64_t item_quantity(const nlohmann::json& display_name);
    std::vector<std::string> gatherable_items();
    nlohmann::json altering_works();
    nlohmann::json instruments();
    nlohmann::json music_scores();
    nlohmann::json music_performance();

    // Acting commands.
    nlohmann::json stop_action();
    nlohmann::json write_chat(const nlohmann::json& text, bool confirmed, const std::function<void()>& before_send,
                              ChatConfirmation* confirmation) override;
    nlohmann::json music_action(const std::string& kind, const nlohmann::json& name,
                                const std::function<void()>& before_send = {});
    // Paid quick actions: launched and left running; their effect is for the
    // caller to observe.
    void quick_gather(const std::string& display_name, const std::function<void()>& before_send = {});
    void quick_collect_facility(const std::vector<std::string>& group_names,
                                const std::function<void()>& before_send = {});

private:
    // The calling thread's observation binding, when it is a bound worker.
    std::optional<Binding> binding();
    Binding binding_or_empty();
    std::unique_ptr<platform::ChildProcess> spawn_tool(const std::string& command, const CliArgument& argument,
                                                       bool piped);
    void end_child(platform::ChildProcess& child) const;
    static std::string finished_output(platform::ChildProcess& child, std::string_view prefix, bool observation);
    nlohmann::json run_acting(const std::string& command, const CliArgument& argument,
                              std::chrono::milliseconds timeout, bool allow_error);
    void quick_launch(const std::string& command, const CliArgument& argument);
    void run_check();
    void wait(base::Duration span);
    nlohmann::json coalesced_read(const std::string& command, const CliArgument& argument,
                                  std::chrono::milliseconds timeout, bool allow_error);
    nlohmann::json run_read_process(const std::string& command, const CliArgument& argument,
                                    std::chrono::milliseconds timeout, bool allow_error);
    nlohmann::json read_rows(const std::string& command, const char* message);

    std::filesystem::path path_;
    base::Clock& clock_;
    std::chrono::milliseconds termination_grace_;

    // Bindings live in the binding thread's own storage under this serial,
    // so they end with the thread and never pass to a later thread or
    // Connector that happens to reuse an id or an address.
    const std::uint64_t serial_;
    Binding& own_binding();

    std::mutex mutex_;  // guards last_read_ and commands_; never held across a wait
    std::map<std::string, std::chrono::steady_clock::time_point> last_read_;
    std::unique_ptr<nlohmann::json> commands_;  // command name -> capability row
};

}  // namespace mini_torvek
