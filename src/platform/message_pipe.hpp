#pragma once
// A private, local, message-mode pipe between two processes of the same user.
// On Windows this is a named pipe in message mode. Here it is a Unix-domain
// stream socket in a fresh private folder (never the abstract namespace),
// each message framed by a 4-byte length that is checked against the
// receiver's limit before anything is allocated.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>

namespace platform {

// The pipe broke, timed out or carried a message over the limit.
class PipeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PipeConnection {
public:
    ~PipeConnection();
    PipeConnection(const PipeConnection&) = delete;
    PipeConnection& operator=(const PipeConnection&) = delete;

    // Sends one message. Callers that write from several threads serialise
    // their calls. Throws PipeError when the pipe is broken.
    void send(std::string_view message);
    // Sends one message made of `parts` in order, written as they lie (a
    // megabyte answer is not joined into one buffer first).
    void send(std::span<const std::string_view> parts);

    // Receives one message of at most `max_size` bytes. Nothing when the peer
    // ended the pipe cleanly between messages. Throws PipeError when the pipe
    // breaks mid-message, the time limit passes, or the announced length is
    // over the limit (the rest is never read; the pipe counts as broken).
    std::optional<std::string> receive(std::size_t max_size,
                                       std::optional<std::chrono::milliseconds> timeout = std::nullopt);

    // Waits up to `timeout` until a message (or the pipe's end) can be read.
    bool wait_readable(std::chrono::milliseconds timeout);

    // Ends both directions; a reader blocked in receive() returns at once.
    void shutdown();

    // True when the peer runs as the same user as this process.
    bool peer_is_same_user() const;
    // The peer's process id as the system reports it, when known.
    std::optional<std::uint32_t> peer_process_id() const;

private:
    friend class PipeListener;
    friend std::unique_ptr<PipeConnection> connect_pipe(const std::string&);
    friend std::pair<std::unique_ptr<PipeConnection>, std::unique_ptr<PipeConnection>> pipe_pair();
    explicit PipeConnection(int fd);
    int fd_;
};

// The listening end. The name is fresh and random; the listener exists before
// any peer is started, accepts once and is then closed with its name removed.
class PipeListener {
public:
    // `stem` is the name's fixed beginning ("torvek-engine-"); 36 random
    // hexadecimal digits follow it.
    explicit PipeListener(std::string_view stem);
    // A listener at a name the caller chooses (given bare or in the Windows
    // form "\\.\pipe\" + name), in this user's private pipe folder
    // (created 0700, owned by the user, not a link). A name already present
    // is refused: only the first instance listens.
    static std::unique_ptr<PipeListener> at_name(std::string_view name);
    ~PipeListener();
    PipeListener(const PipeListener&) = delete;
    PipeListener& operator=(const PipeListener&) = delete;

    // What a peer passes to connect_pipe.
    const std::string& name() const { return name_; }

    // Waits for one peer up to `timeout`, or until `stop` is requested.
    // Nothing on timeout or stop.
    std::unique_ptr<PipeConnection> accept(std::chrono::milliseconds timeout, std::stop_token stop = {});

    // Closes the listening end and removes its name; idempotent.
    void close();

private:
    PipeListener() = default;
    void listen_at(const std::string& path);
    int fd_ = -1;
    std::string folder_;
    std::string name_;
};

// Joins a listening pipe by name, once. Throws PipeError.
std::unique_ptr<PipeConnection> connect_pipe(const std::string& name);
// Joins a listener made with PipeListener::at_name, once. Throws PipeError.
std::unique_ptr<PipeConnection> connect_named_pipe(std::string_view name);

// Two connected ends of the same kind of pipe, for measurements and tests.
std::pair<std::unique_ptr<PipeConnection>, std::unique_ptr<PipeConnection>> pipe_pair();

}  // namespace platform
