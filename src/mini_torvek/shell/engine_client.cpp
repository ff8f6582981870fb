#include "mini_torvek/shell/engine_client.hpp"

#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/thread_name.hpp"
#include "mini_torvek/shell/engine_protocol.hpp"
#include "mini_torvek/core/product.hpp"
#include "mini_torvek/shell/runtime_checks.hpp"
#include "platform/fs.hpp"
#include "platform/message_pipe.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::chrono::milliseconds to_ms(Seconds s) {
    if (s.count() <= 0) return std::chrono::milliseconds(0);
    if (s.count() > 1e9) return std::chrono::milliseconds(1'000'000'000'000LL);
    return std::chrono::duration_cast<std::chrono::milliseconds>(s);
}

// Variables the child gets from its client alone.
constexpr std::string_view OWN_VARIABLES[] = {"TORVEK_ENGINE_PIPE", "TORVEK_ENGINE_AUTH", "TORVEK_ENGINE_PARENT",
                                              "TORVEK_ENGINE_DATA", "TORVEK_ENGINE_ROOT", "TORVEK_INSTALL_ROOT",
                                              "TORVEK_ENGINE_RESOURCES"};

bool own_variable(const std::string& entry) {
    for (auto name : OWN_VARIABLES) {
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
            return true;
        }
    }
    return false;
}

struct Waiting {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::string result;  // the result's text, as the child wrote it
    std::optional<std::string> failure;
};

// A reply's id and the result's text, read without parsing the result: the
// child writes every result reply exactly as {"id":<id>,"result":<text>}.
// Nothing for any other message, which is read whole.
std::optional<std::pair<std::int64_t, std::string_view>> result_reply(std::string_view message) {
    constexpr std::string_view head = "{\"id\":";
    constexpr std::string_view middle = ",\"result\":";
    if (!message.starts_with(head) || !message.ends_with(REPLY_TEXT_TAIL)) return std::nullopt;
    std::size_t at = head.size();
    const bool negative = at < message.size() && message[at] == '-';
    if (negative) ++at;
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(message.data() + at, message.data() + message.size(), id);
    if (error != std::errc() || end == message.data() + at) return std::nullopt;
    const std::string_view rest = message.substr(static_cast<std::size_t>(end - message.data()));
    if (!rest.starts_with(middle) || rest.size() <= middle.size() + REPLY_TEXT_TAIL.size()) return std::nullopt;
    return std::make_pair(negative ? -id : id,
                          rest.substr(middle.size(), rest.size() - middle.size() - REPLY_TEXT_TAIL.size()));
}

}  // namespace

struct EngineClient::State {
    EngineClientOptions options;
    std::unique_ptr<platform::PipeListener> listener;
    std::unique_ptr<platform::ChildProcess> process;
    std::unique_ptr<platform::PipeConnection> connection;
    json hello;
    std::vector<std::string> actions;
    std::int64_t hello_pid = 0;
    bool managed = false;

    // The connect thread's outcome, guarded by connect_mutex.
    std::mutex connect_mutex;
    std::condition_variable connect_cv;
    bool connect_signalled = false;
    std::optional<std::string> connect_failure;

    std::mutex send_mutex;  // serialises writes to the pipe
    std::mutex state_mutex;  // guards table, next_id, closed, broken; never re-entered
    std::map<std::int64_t, std::shared_ptr<Waiting>> table;
    std::int64_t next_id = 1;
    bool closed = false;
    // Set once the reply reader has lost the pipe: the transport failure that
    // every later call answers with, without writing to a dead pipe.
    std::optional<std::string> broken;

    std::jthread connect_thread;
    std::jthread reader;

    bool child_exited() { return !process || !process->running(); }

    void connect(std::stop_token stop, std::string key) {
        base::set_current_thread_name("mini-engine-connect");
        std::unique_ptr<platform::PipeConnection> conn;
        std::optional<json> got;
        std::optional<std::string> failure;
        try {
            const auto end = std::chrono::steady_clock::now() + to_ms(options.connect_timeout);
            conn = listener->accept(to_ms(options.connect_timeout), stop);
            if (conn) {
                auto left = [&] {
                    return std::max(std::chrono::milliseconds(1),
                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                        end - std::chrono::steady_clock::now()));
                };
                authenticate_as_host(*conn, key, left());
                auto message = conn->receive(MAX_MESSAGE, left());
                if (!message) throw std::runtime_error("the engine closed the pipe before its hello");
                got = decode(*message);
            }
        } catch (const std::exception& ex) {
            failure = ex.what();
        }
        std::lock_guard lock(connect_mutex);
        if (got) {
            hello = std::move(*got);
            connection = std::move(conn);
        } else if (conn) {
            conn->shutdown();  // a failed proof drops the connection
        }
        connect_failure = failure;
        connect_signalled = true;
        connect_cv.notify_all();
    }

    void read_replies() {
        base::set_current_thread_name("mini-engine-replies");
        std::string cause;
        for (;;) {
            {
                std::lock_guard lock(state_mutex);
                if (closed) {
                    cause = "client closed";
                    break;
                }
            }
            try {
                auto message = connection->receive(MAX_MESSAGE);
                if (!message) {
                    cause = "(pipe closed)";
                    break;
                }
                // A result passes on as the child wrote it; only its caller
                // reads it, if it needs the value.
                std::int64_t id = 0;
                std::string result;
                std::optional<std::string> error;
                if (const auto fast = result_reply(*message)) {
                    id = fast->first;
                    result.assign(fast->second);
                } else {
                    json reply = decode(*message);
                    if (!reply.is_object() || !reply.contains("id") || !reply["id"].is_number_integer()) continue;
                    id = reply["id"].get<std::int64_t>();
                    if (reply.contains("error")) {
                        error = reply["error"].is_string() ? reply["error"].get<std::string>() : reply["error"].dump();
                    } else {
                        result = encode(reply.contains("result") ? reply["result"] : json());
                    }
                }
                std::shared_ptr<Waiting> entry;
                {
                    std::lock_guard lock(state_mutex);
                    auto it = table.find(id);
                    if (it != table.end()) entry = it->second;  // else a late reply: dropped
                }
                if (entry) {
                    std::lock_guard lock(entry->mutex);
                    if (!entry->done) {
                        entry->result = std::move(result);
                        entry->failure = std::move(error);
                        entry->done = true;
                        entry->done_cv.notify_all();
                    }
                }
            } catch (const std::exception& ex) {
                cause = ex.what();
                break;
            }
        }
        const std::string failure = std::string(MSG_ENGINE_TRANSPORT) + " " + cause;
        std::vector<std::shared_ptr<Waiting>> waiting;
        {
            std::lock_guard lock(state_mutex);
            broken = failure;
            for (auto& [id, entry] : table) waiting.push_back(entry);
        }
        for (auto& entry : waiting) {
            std::lock_guard lock(entry->mutex);
            if (!entry->done) {
                entry->failure = failure;
                entry->done = true;
                entry->done_cv.notify_all();
            }
        }
    }

    void dispose() {
        {
            std::lock_guard lock(state_mutex);
            closed = true;
        }
        if (connect_thread.joinable()) {
            connect_thread.request_stop();
            connect_thread.join();
        }
        {
            std::lock_guard lock(connect_mutex);
            if (connection) connection->shutdown();
        }
        if (reader.joinable()) reader.join();
        if (listener) listener->close();
        if (process && process->running()) {
            process->terminate();
            process->wait_for(to_ms(options.exit_wait));
        }
        if (managed && process) {
            managed_engine_pid(process->pid(), false);
            managed = false;
        }
    }
};

std::vector<std::string> engine_command(const fs::path& install_root) {
    std::string exe(product_row(PRODUCT_ID).executable);
    if (exe.size() > 4 && exe.ends_with(".exe")) exe.resize(exe.size() - 4);
    exe += platform::EXECUTABLE_SUFFIX;
    return {(install_root / exe).string(), "--engine-worker"};
}

bool child_identity(const json& pid, std::uint32_t launched) {
    if (!pid.is_number_integer()) return false;  // booleans and floats are no ids
    const auto id = pid.get<std::int64_t>();
    if (id <= 0 || id > 0xffffffffLL) return false;
    if (static_cast<std::uint32_t>(id) == launched) return true;
    std::map<std::uint32_t, std::uint32_t> parents;
    try {
        for (const auto& p : platform::process_snapshot()) parents[p.pid] = p.parent;
    } catch (const std::exception&) {
        return false;
    }
    std::uint32_t current = static_cast<std::uint32_t>(id);
    for (int step = 0; step < 8; ++step) {
        auto it = parents.find(current);
        if (it == parents.end() || it->second == 0) return false;
        if (it->second == launched) return true;
        current = it->second;
    }
    return false;
}

EngineClient::EngineClient(const EngineClientOptions& options) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.options = options;
    const auto key_bytes = base::random_bytes(ENGINE_KEY_BYTES);
    const std::string key(reinterpret_cast<const char*>(key_bytes.data()), key_bytes.size());
    s.listener = std::make_unique<platform::PipeListener>(ENGINE_PIPE_STEM);

    std::vector<std::string> env;
    for (auto& entry : platform::current_environment()) {
        if (!own_variable(entry)) env.push_back(std::move(entry));
    }
    for (const auto& entry : options.extra_environment) {
        if (!own_variable(entry)) env.push_back(entry);
    }
    env.push_back("TORVEK_ENGINE_PIPE=" + s.listener->name());
    env.push_back("TORVEK_ENGINE_AUTH=" + base::to_hex(key));
    env.push_back("TORVEK_ENGINE_PARENT=" + std::to_string(platform::current_process_id()));
    env.push_back("TORVEK_ENGINE_DATA=" + options.location.string());
    env.push_back("TORVEK_ENGINE_ROOT=" + (options.root ? options.root->string() : std::string()));
    env.push_back("TORVEK_INSTALL_ROOT=" + options.install_root.string());

    s.connect_thread = std::jthread([this, key](std::stop_token stop) { state_->connect(stop, key); });

    try {
        platform::SpawnOptions spawn;
        spawn.arguments = options.command ? *options.command : engine_command(options.install_root);
        spawn.environment = std::move(env);
        spawn.working_directory = options.install_root;
        spawn.error_file = options.child_error_file;
        // The terminal's interrupt reaches the window host only, which closes
        // its engine in order; the engine never ends on it by itself.
        spawn.own_process_group = true;
        s.process = platform::ChildProcess::spawn(spawn);
        managed_engine_pid(s.process->pid(), true);
        s.managed = true;

        // Wait for the hello in short steps so a child that dies is noticed at once.
        const auto end = std::chrono::steady_clock::now() + to_ms(options.connect_timeout);
        bool signalled = false;
        for (;;) {
            {
                std::unique_lock lock(s.connect_mutex);
                signalled = s.connect_cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return s.connect_signalled; });
            }
            if (signalled) break;
            if (s.child_exited()) {
                // A hello or a refused proof may already be on its way; the
                // connect thread takes what is pending and then stops.
                s.connect_thread.request_stop();
                s.connect_thread.join();
                std::lock_guard lock(s.connect_mutex);
                if (!s.connection) throw std::runtime_error(std::string(MSG_ENGINE_CONNECT_FAILED));
                signalled = true;
                break;
            }
            if (std::chrono::steady_clock::now() >= end) {
                throw std::runtime_error(std::string(MSG_ENGINE_CONNECT_FAILED));
            }
        }
        if (s.connect_thread.joinable()) s.connect_thread.join();
        {
            std::lock_guard lock(s.connect_mutex);
            if (!s.connection) {
                if (s.connect_failure) throw std::runtime_error(std::string(MSG_ENGINE_CONNECT_ERROR) + *s.connect_failure);
                throw std::runtime_error(std::string(MSG_ENGINE_CONNECT_FAILED));
            }
        }
        const json& hello = s.hello;
        if (!hello.is_object() || !hello.contains("api") || !hello["api"].is_number_integer() ||
            hello["api"].get<std::int64_t>() != 2 || !hello.contains("pid") ||
            !child_identity(hello["pid"], s.process->pid())) {
            throw std::runtime_error(std::string(MSG_ENGINE_MISMATCH));
        }
        if (hello.contains("error")) {
            throw std::runtime_error(hello["error"].is_string() ? hello["error"].get<std::string>() : hello["error"].dump());
        }
        if (!hello.contains("actions") || !hello["actions"].is_array()) throw std::runtime_error(std::string(MSG_ENGINE_MISMATCH));
        for (const auto& a : hello["actions"]) {
            if (!a.is_string()) throw std::runtime_error(std::string(MSG_ENGINE_MISMATCH));
            s.actions.push_back(a.get<std::string>());
        }
        std::sort(s.actions.begin(), s.actions.end());
        s.hello_pid = hello["pid"].get<std::int64_t>();
        s.listener->close();
        s.reader = std::jthread([this] { state_->read_replies(); });
    } catch (...) {
        s.dispose();
        throw;
    }
}

EngineClient::~EngineClient() {
    State& s = *state_;
    // Ending the pipe makes a live child close its controller and exit by
    // itself; only a child that never came up is terminated here.
    {
        std::lock_guard lock(s.state_mutex);
        s.closed = true;
    }
    {
        std::lock_guard lock(s.connect_mutex);
        if (s.connection) s.connection->shutdown();
    }
    if (s.reader.joinable()) s.reader.join();
    if (s.listener) s.listener->close();
    if (s.managed && s.process && !s.process->running()) managed_engine_pid(s.process->pid(), false);
}

const std::vector<std::string>& EngineClient::actions() const { return state_->actions; }
std::int64_t EngineClient::engine_pid() const { return state_->hello_pid; }
bool EngineClient::child_running() { return !state_->child_exited(); }
std::uint32_t EngineClient::process_id() const { return state_->process->pid(); }
const json& EngineClient::hello() const { return state_->hello; }

json EngineClient::call(const std::string& action) { return call(action, json::object()); }

json EngineClient::call(const std::string& action, const json& payload, Seconds timeout) {
    return decode(call_text(action, payload, timeout));
}

std::string EngineClientApi::call_text(const std::string& action, const json& payload, Seconds timeout) {
    return encode(call(action, payload, timeout));
}

std::string EngineClient::call_text(const std::string& action, const json& payload, Seconds timeout) {
    State& s = *state_;
    auto entry = std::make_shared<Waiting>();
    std::int64_t id = 0;
    {
        std::lock_guard lock(s.state_mutex);
        if (s.closed || s.child_exited()) throw std::runtime_error(std::string(MSG_ENGINE_ENDED));
        if (s.broken) throw std::runtime_error(*s.broken);
        id = s.next_id++;
        s.table[id] = entry;
    }
    struct Remove {
        State& s;
        std::int64_t id;
        ~Remove() {
            std::lock_guard lock(s.state_mutex);
            s.table.erase(id);
        }
    } remove{s, id};

    const std::string message = encode_request(id, action, payload);
    {
        std::lock_guard lock(s.send_mutex);
        try {
            s.connection->send(message);
        } catch (const platform::PipeError& ex) {
            throw std::runtime_error(std::string(MSG_ENGINE_TRANSPORT) + " " + ex.what());
        }
    }
    std::unique_lock lock(entry->mutex);
    if (!entry->done_cv.wait_for(lock, to_ms(timeout), [&] { return entry->done; })) {
        throw std::runtime_error(std::string(MSG_ENGINE_WAITING));
    }
    if (entry->failure) throw std::runtime_error(*entry->failure);
    return std::move(entry->result);
}

json EngineClient::close(Seconds timeout) {
    State& s = *state_;
    bool ended = false;
    bool lost = false;
    {
        std::lock_guard lock(s.state_mutex);
        ended = s.closed || s.child_exited();
        lost = s.broken.has_value();
    }
    const json stopped = {{"worker_stopped", true}, {"collector_stopped", true}};
    if (ended) {
        s.dispose();
        return stopped;
    }
    // Without its pipe the child closes its controller and exits by itself;
    // only its exit confirms the close, so it is waited for, never killed.
    auto exited_after_loss = [&] {
        if (!s.process || !s.process->wait_for(to_ms(s.options.exit_wait))) return false;
        s.dispose();
        return true;
    };
    if (lost) {
        if (exited_after_loss()) return stopped;
        return {{"worker_stopped", false}, {"collector_stopped", false}};
    }
    const Seconds limit = std::max(Seconds{5.0}, timeout + Seconds{3.0});
    json report;
    try {
        report = call("__close__", {{"timeout", timeout.count()}}, limit);
    } catch (const std::runtime_error&) {
        // The pipe may have died between the check above and the send.
        bool now_lost = false;
        {
            std::lock_guard lock(s.state_mutex);
            now_lost = s.broken.has_value();
        }
        if ((now_lost || s.child_exited()) && exited_after_loss()) return stopped;
        throw;
    }
    auto flag = [&](const char* name) {
        return report.is_object() && report.contains(name) && report[name].is_boolean() && report[name].get<bool>();
    };
    const bool worker = flag("worker_stopped");
    const bool collector = flag("collector_stopped");
    if (worker && collector) {
        call("__shutdown__", json::object(), Seconds{5.0});
        if (!s.process->wait_for(to_ms(s.options.exit_wait))) throw std::runtime_error(std::string(MSG_ENGINE_NOT_EXITED));
        s.dispose();
    }
    return report;
}

void EngineClient::dispose() { state_->dispose(); }

}  // namespace mini_torvek
