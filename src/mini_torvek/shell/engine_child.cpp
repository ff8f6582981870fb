#include "mini_torvek/shell/engine_child.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/diagnostics.hpp"
#include "base/digest.hpp"
#include "base/thread_name.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/shell/engine_protocol.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/shell/runtime_checks.hpp"
#include "platform/env.hpp"
#include "platform/message_pipe.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
using nlohmann::json;

namespace {

// A request as the child holds it. The payload of a request in the host's
// own shape stays in the message's text until something needs its value: a
// module engine reads that text itself, so a megabyte page request is never
// read and written again on its way through.
struct Request {
    json id;
    std::string action;
    std::string message;            // the request as it came, when split by `split_request`
    const char* text = nullptr;     // the payload's text inside `message`, NUL-terminated
    json payload;                   // the payload's value, once read

    // The payload as a value: an absent or null one is an empty object.
    json& value() {
        if (text) {
            payload = *text ? decode(text) : json::object();
            text = nullptr;
        }
        if (payload.is_null()) payload = json::object();
        return payload;
    }
};

// Splits a request written as the host writes it,
// {"action":<plain text>,"id":<integer>,"payload":<value>}, without reading
// the payload; anything else answers false and is read whole.
bool split_request(std::string& message, Request& out) {
    constexpr std::string_view action_head = "{\"action\":\"";
    constexpr std::string_view id_head = ",\"id\":";
    constexpr std::string_view payload_head = ",\"payload\":";
    std::string_view rest(message);
    if (!rest.starts_with(action_head) || !rest.ends_with('}')) return false;
    rest.remove_prefix(action_head.size());
    std::size_t n = 0;
    while (n < rest.size() && rest[n] != '"') {
        // Printable ASCII without escapes; any other action is read whole.
        const unsigned char c = static_cast<unsigned char>(rest[n]);
        if (c < 0x20 || c >= 0x7F || c == '\\') return false;
        ++n;
    }
    if (n == rest.size()) return false;
    std::string action(rest.substr(0, n));
    rest.remove_prefix(n + 1);
    if (!rest.starts_with(id_head)) return false;
    rest.remove_prefix(id_head.size());
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
    if (error != std::errc() || end == rest.data()) return false;
    // A leading zero or minus zero is not how the host writes an integer.
    if ((rest[0] == '0' && end - rest.data() > 1) || (rest[0] == '-' && (id == 0 || rest[1] == '0'))) return false;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    if (!rest.starts_with(payload_head)) return false;
    const std::size_t at = message.size() - rest.size() + payload_head.size();
    out.id = id;
    out.action = std::move(action);
    // The closing brace becomes the payload text's end.
    message.back() = '\0';
    const std::string_view payload(message.data() + at, message.size() - 1 - at);
    out.message = std::move(message);
    out.text = (payload == "{}" || payload == "null") ? "" : out.message.data() + at;
    return true;
}

Request read_request(std::string message) {
    Request request;
    if (split_request(message, request)) return request;
    json whole = decode(message);
    if (!whole.is_object()) throw std::runtime_error("engine request is not an object");
    if (whole.contains("id")) request.id = whole["id"];
    if (whole.contains("action") && whole["action"].is_string()) request.action = whole["action"].get<std::string>();
    if (whole.contains("payload")) request.payload = std::move(whole["payload"]);
    return request;
}

bool both_stopped(const json& report) {
    auto flag = [&](const char* name) {
        return report.is_object() && report.contains(name) && report[name].is_boolean() && report[name].get<bool>();
    };
    return flag("worker_stopped") && flag("collector_stopped");
}

class Child {
public:
    Child(const EngineChildOptions& options, std::unique_ptr<platform::PipeConnection> connection)
        : options_(options), connection_(std::move(connection)) {}

    ~Child() { stop_workers(); }

    void send_hello(const json& hello) { send_raw(encode(hello)); }

    void set_module(const EngineModule* module) { module_ = module; }

    // Reads requests until the pipe ends, breaks, carries an undecodable
    // message, or a shutdown was answered. Answers the exit code.
    int serve() {
        bool failed = false;
        try {
            while (!closed_) {
                if (!connection_->wait_readable(std::chrono::milliseconds(200))) continue;
                std::optional<std::string> message;
                try {
                    message = connection_->receive(MAX_MESSAGE);
                } catch (const platform::PipeError&) {
                    break;  // a broken pipe (or an oversized message) ends the loop
                }
                if (!message) break;
                submit(read_request(std::move(*message)));
            }
        } catch (const std::exception& ex) {
            base::diagnostic(std::string("torvek-app engine: request loop failed: ") + ex.what());
            failed = true;
        }
        closed_ = true;
        if (auto c = controller()) {
            // The child never abandons a worker that can still stop.
            while (!both_stopped(c->close(base::Seconds{1.0}))) {
            }
        }
        connection_->shutdown();
        stop_workers();
        return failed ? 1 : 0;
    }

private:
    std::shared_ptr<EngineController> controller() {
        std::lock_guard lock(controller_mutex_);
        return controller_;
    }

    void send_raw(const std::string& text) {
        std::lock_guard lock(send_mutex_);
        connection_->send(text);
    }
    void send_raw(std::span<const std::string_view> parts) {
        std::lock_guard lock(send_mutex_);
        connection_->send(parts);
    }

    // Never throws: a reply that cannot be sent must not end the child.
    // `result_text` is a result already written as the pipe writes it, sent
    // from where it lies between the reply's head and tail.
    void reply(const json& id, const json* result, const std::string* error, const EngineText* result_text = nullptr) {
        std::string text;
        bool around_result = false;
        try {
            if (result_text) {
                text = reply_text_head(id, result_text->text.size());
                around_result = true;
            } else {
                text = result ? encode_reply(id, *result) : encode(json{{"id", id}, {"error", base::lossy_utf8(*error)}});
            }
        } catch (const std::exception& ex) {
            // The host is told why instead of waiting out its limit.
            text = failure_reply(id, base::lossy_utf8(ex.what()));
        }
        if (text.empty()) return;
        try {
            if (around_result) {
                const std::string_view parts[] = {text, result_text->text, REPLY_TEXT_TAIL};
                send_raw(parts);
            } else {
                send_raw(text);
            }
        } catch (const platform::PipeError&) {
            closed_ = true;
        } catch (const std::exception& ex) {
            base::diagnostic(std::string("torvek-app engine: a reply was not sent: ") + ex.what());
        }
    }

    // The error reply for a reply that could not be encoded. An id too large
    // to echo is left out (the host drops the reply; its call ends at its
    // limit); when even that cannot be encoded, nothing is sent.
    static std::string failure_reply(const json& id, const std::string& reason) {
        try {
            return encode(json{{"id", id}, {"error", reason}});
        } catch (const std::exception&) {
            // Tried again below without the id.
        }
        try {
            return encode(json{{"id", nullptr}, {"error", reason}});
        } catch (const std::exception&) {
            // Reported below.
        }
        base::diagnostic(std::string("torvek-app engine: a reply was dropped: ") + reason);
        return {};
    }

    void submit(Request request) {
        std::unique_lock lock(pool_mutex_);
        if (busy_ >= MAX_REQUEST_THREADS) {
            lock.unlock();
            // The host hears of the refusal; the running requests go on.
            const std::string error(MSG_TOO_MANY_REQUESTS);
            reply(request.id, nullptr, &error);
            return;
        }
        ++busy_;
        queue_.push_back(std::move(request));
        if (workers_.size() < busy_) {
            workers_.emplace_back([this] { work(); });
        }
        pool_cv_.notify_one();
    }

    void work() {
        base::set_current_thread_name("mini-engine-rpc");
        std::unique_lock lock(pool_mutex_);
        for (;;) {
            pool_cv_.wait(lock, [&] { return !queue_.empty() || stopping_; });
            if (queue_.empty()) return;
            Request request = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            handle(request);
            lock.lock();
            --busy_;
        }
    }

    void stop_workers() {
        {
            std::lock_guard lock(pool_mutex_);
            stopping_ = true;
        }
        pool_cv_.notify_all();
        for (auto& w : workers_) {
            if (w.joinable()) w.join();
        }
        workers_.clear();
    }

    void handle(Request& request) {
        const json& id = request.id;
        const std::string& action = request.action;
        try {
            std::optional<EngineText> text;
            const json result = dispatch(action, request, text);
            if (text) {
                reply(id, nullptr, nullptr, &*text);
            } else {
                reply(id, &result, nullptr);
            }
        } catch (const std::exception& ex) {
            const std::string error = ex.what();
            reply(id, nullptr, &error);
            return;
        }
        if (action == "__shutdown__") closed_ = true;
    }

    // A page request the engine answers as text leaves its envelope in
    // `text` and answers null.
    json dispatch(const std::string& action, Request& request, std::optional<EngineText>& text) {
        if (action == "__activate__") {
            std::lock_guard lock(lifecycle_);
            if (controller()) throw std::runtime_error(std::string(MSG_ALREADY_ACTIVE));
            EngineControllerOptions opts;
            opts.data_path = options_.data;
            opts.execution_guard = [this] {
                if (closed_) throw std::runtime_error(std::string(MSG_HOST_DISCONNECTED));
                assert_no_other_mini();
            };
            std::shared_ptr<EngineController> created = module_->create(opts);
            {
                std::lock_guard c(controller_mutex_);
                controller_ = created;
            }
            return created->engine_initialize();
        }
        if (action == "__close__") {
            const json& payload = request.value();
            double timeout = 3.0;
            if (payload.is_object() && payload.contains("timeout")) {
                if (!payload["timeout"].is_number()) throw std::runtime_error("timeout must be a number");
                timeout = payload["timeout"].get<double>();
            }
            if (auto c = controller()) return c->close(base::Seconds{timeout});
            return {{"worker_stopped", true}, {"collector_stopped", true}};
        }
        if (action == "__shutdown__") {
            auto c = controller();
            if (c && !c->closed()) throw std::runtime_error(std::string(MSG_ACTIVE_SHUTDOWN));
            return true;
        }
        auto c = controller();
        if (!c) throw std::runtime_error(std::string(MSG_INACTIVE_ENGINE));
        if (action == "__stop_reset__") return c->engine_stop_reset();
        if (action == "__reset_status__") return c->engine_reset_status();
        if (action == "__finish_update__") return c->engine_finish_update();
        if (action == "__apply_rules__") {
            json& payload = request.value();
            return c->engine_apply_rules(payload.is_object() && payload.contains("document") ? payload["document"] : json());
        }
        if (request.text) {
            text = c->request_raw(action, request.text);
            if (text) return {};
        }
        json& payload = request.value();
        if (auto written = c->request_text(action, payload)) {
            auto held = std::make_shared<const std::string>(std::move(*written));
            text = EngineText{*held, held};
            return {};
        }
        return c->request(action, payload);
    }

    EngineChildOptions options_;
    std::unique_ptr<platform::PipeConnection> connection_;
    const EngineModule* module_ = nullptr;
    std::atomic<bool> closed_{false};
    std::mutex send_mutex_;  // one reply on the pipe at a time
    std::mutex lifecycle_;  // serialises activation; never re-entered
    std::mutex controller_mutex_;  // guards controller_
    std::shared_ptr<EngineController> controller_;

    std::mutex pool_mutex_;  // guards queue_, busy_, workers_, stopping_
    std::condition_variable pool_cv_;
    std::deque<Request> queue_;
    std::size_t busy_ = 0;  // requests accepted and not yet answered
    std::vector<std::jthread> workers_;
    bool stopping_ = false;
};

}  // namespace

EngineChildOptions take_engine_child_environment() {
    mark_engine_child();
    EngineChildOptions o;
    o.pipe = platform::get_env("TORVEK_ENGINE_PIPE").value_or("");
    o.key_hex = platform::get_env("TORVEK_ENGINE_AUTH").value_or("");
    o.parent = platform::get_env("TORVEK_ENGINE_PARENT").value_or("");
    o.data = platform::get_env("TORVEK_ENGINE_DATA").value_or("");
    o.root = platform::get_env("TORVEK_ENGINE_ROOT").value_or("");
    // The key and the pipe's name are this child's alone.
    platform::unset_env("TORVEK_ENGINE_AUTH");
    platform::unset_env("TORVEK_ENGINE_PIPE");
    return o;
}

int run_engine_child(EngineEntry entry) { return run_engine_child(entry, take_engine_child_environment()); }

int run_engine_child(EngineEntry entry, const EngineChildOptions& options) {
    // Page requests and answers of megabytes pass through several buffers.
    platform::keep_freed_memory_for_reuse();
    std::unique_ptr<platform::PipeConnection> connection;
    std::uint32_t parent = 0;
    try {
        connection = platform::connect_pipe(options.pipe);
        authenticate_as_engine(*connection, base::from_hex(options.key_hex), options.auth_timeout);
        const unsigned long value = std::stoul(options.parent);
        if (value == 0 || value > 0xffffffffUL) throw std::invalid_argument("bad parent id");
        parent = static_cast<std::uint32_t>(value);
    } catch (const std::exception& ex) {
        base::diagnostic(std::string("torvek-app engine: cannot join the host's pipe: ") + ex.what());
        return 1;
    }
    Child child(options, std::move(connection));
    json hello;
    try {
        if (!options.root.empty()) {
            platform::set_env("TORVEK_ENGINE_RESOURCES", (std::filesystem::path(options.root) / "resources").string());
        }
        const EngineModule& module = entry();
        child.set_module(&module);
        managed_engine_pid(parent, true);
        for (const char* op : ENGINE_OPERATIONS) {
            if (std::find(module.operations.begin(), module.operations.end(), op) == module.operations.end() ||
                !module.create) {
                throw std::runtime_error(std::string(MSG_ENGINE_API_REQUIRED));
            }
        }
        std::vector<std::string> actions = module.actions;
        std::sort(actions.begin(), actions.end());
        hello = {{"api", ENGINE_API}, {"pid", platform::current_process_id()}, {"actions", actions}};
    } catch (const std::exception& ex) {
        try {
            child.send_hello({{"api", ENGINE_API}, {"pid", platform::current_process_id()}, {"error", ex.what()}});
        } catch (const std::exception&) {
            // The host sees the child end either way.
        }
        return 1;
    }
    try {
        child.send_hello(hello);
    } catch (const std::exception& ex) {
        base::diagnostic(std::string("torvek-app engine: cannot send the hello: ") + ex.what());
        return 1;
    }
    return child.serve();
}

}  // namespace mini_torvek
