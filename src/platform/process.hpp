#pragma once
// Child processes and the system's process list.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win_records.hpp"

namespace platform {

// The id of this process.
std::uint32_t current_process_id();

// This process's environment as "NAME=value" entries.
std::vector<std::string> current_environment();

struct SpawnOptions {
    std::vector<std::string> arguments;  // arguments[0] is the program path
    std::vector<std::string> environment;  // "NAME=value" entries, the whole environment
    std::filesystem::path working_directory;  // empty: inherit
    // Standard output and error go to the null device unless a file is named
    // here (diagnostics in tests) or they are piped. Standard input is always
    // the null device.
    std::optional<std::filesystem::path> output_file;
    std::optional<std::filesystem::path> error_file;
    // Both go to pipes that a reader of the ChildProcess drains while the
    // child runs, so a large answer never blocks it (the files above are then
    // ignored). At most `pipe_limit` bytes are kept per stream; more is an
    // overflow the caller sees in PipedOutput.
    bool pipe_output = false;
    std::size_t pipe_limit = 64u << 20;
    // In a process group of its own (CREATE_NEW_PROCESS_GROUP): the
    // interrupt of the console or terminal that started this program never
    // reaches it; its owner ends it.
    bool own_process_group = false;
};

// What a piped child wrote. `complete` is false while a stream is still open
// (the child, or something it started, still holds it).
struct PipedOutput {
    std::string output;
    std::string error;
    bool complete = false;
    bool overflow = false;  // a stream passed the limit; its tail was dropped
    int read_error = 0;     // errno of a failed read, 0 when none
};

// A started child process. The object reaps the child; destroying it neither
// waits for nor ends the process.
class ChildProcess {
public:
    // Starts the program without a console window; throws std::system_error.
    static std::unique_ptr<ChildProcess> spawn(const SpawnOptions& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    std::uint32_t pid() const;
    bool running();
    // The exit code once the process has ended (128 + signal for a killed one).
    std::optional<int> exit_code();
    // Waits up to `timeout` for the process to end; true when it has ended.
    bool wait_for(std::chrono::milliseconds timeout);
    // Ends the process at once (no chance to clean up).
    void terminate();
    // Asks the process to end (it may clean up, or refuse).
    void request_termination();
    // For a piped child: waits up to `timeout` for both streams to close and
    // returns what was read so far. Empty for a child without pipes.
    PipedOutput output(std::chrono::milliseconds timeout);
    // Closes the pipes and stops reading (also done by the destructor).
    void close_pipes();

private:
    struct State;
    explicit ChildProcess(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// A snapshot of all processes, in the record the program uses on Windows.
// Throws std::system_error when the list cannot be read.
std::vector<ProcessEntry32W> process_snapshot();

// The executable name of a snapshot entry as UTF-8.
std::string entry_exe_name(const ProcessEntry32W& entry);

// True while a process with this id exists.
bool process_exists(std::uint32_t pid);
// The full image path of a process as the desktop reports it, or "" when it
// cannot be read.
std::string process_image_path(std::uint32_t pid);
// The part after the last backslash, or "".
std::string process_image_name(std::uint32_t pid);

// Lets the process bring a window to the front. False when refused (always
// on systems without that notion).
bool allow_foreground_process(std::uint32_t pid);

}  // namespace platform

namespace platform {

// Holds back the interrupt and termination signals from every thread created
// after this call, so that wait_for_termination_request can take them.
void block_termination_signals();
// Waits until the process is asked to end (interrupt or termination signal).
void wait_for_termination_request();

// Calls `on_request` on a thread of its own each time the process is asked
// to end (interrupt or termination signal) while the watch lives. The
// signals are held back from the calling thread and from every thread it
// creates meanwhile, so none of them is ended by one; the calling thread's
// previous signal mask returns when the watch ends.
class TerminationWatch {
public:
    explicit TerminationWatch(std::function<void(int signal)> on_request);
    ~TerminationWatch();
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Keeps memory that large buffers freed (up to 32 MiB) mapped for
// the next ones instead of handing it back to the system: a process that
// passes megabyte messages would otherwise fault every page of every buffer
// in afresh, which costs more than copying the bytes. Small blocks freed
// are merged at once, so a later large request finds them ready to reuse.
void keep_freed_memory_for_reuse();

}  // namespace platform
