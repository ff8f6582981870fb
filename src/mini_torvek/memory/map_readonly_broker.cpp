#include "mini_torvek/memory/map_readonly_broker.hpp"

#include <atomic>
#include <cstdlib>
#include <regex>
#include <set>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/thread_name.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/pipe_proof.hpp"
#include "platform/folder_handle.hpp"
#include "platform/message_pipe.hpp"
#include "platform/process.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr auto CONNECT_LIMIT = std::chrono::seconds(30);
constexpr auto REPLY_LIMIT = std::chrono::seconds(30);
constexpr auto STEP = std::chrono::milliseconds(100);
constexpr auto PROOF_LIMIT = std::chrono::seconds(10);
constexpr auto WATCH_STEP = std::chrono::milliseconds(250);
constexpr auto IDLE_LIMIT = std::chrono::seconds(300);

constexpr std::string_view MSG_NOT_INSTALLED = "지도 관리자 읽기는 이번27 전체파일 ZIP의 새 본체가 필요합니다.";
constexpr std::string_view MSG_PROGRESS = "Windows 승인 후 지도 전용 읽기 연결 · 게임 입력 없음";
constexpr std::string_view MSG_START_FAILED = "지도 읽기 승인이 취소되었거나 열지 못했습니다.";
constexpr std::string_view MSG_CONNECT_CANCELLED = "지도 읽기 연결 취소";
constexpr std::string_view MSG_CONNECT_SILENT = "지도 읽기 연결 응답이 없습니다.";
constexpr std::string_view MSG_READ_CANCELLED = "지도 읽기 취소";
constexpr std::string_view MSG_REPLY_LATE = "지도 읽기 응답 대기 초과";
constexpr std::string_view MSG_NOT_READY = "현재 지도 준비 대기";
constexpr std::string_view MSG_REFUSED_REQUEST = "허용되지 않은 지도 판독 요청";
constexpr std::string_view MSG_REQUEST_FORM = "지도 읽기 요청 형식 오류";
constexpr std::string_view MSG_REQUEST_AUTH = "지도 읽기 인증 오류";
constexpr std::string_view MSG_REQUEST_PROCESS = "지도 읽기 프로세스 오류";
constexpr std::string_view MSG_REQUEST_EXPIRED = "지도 읽기 요청 만료";

constexpr base::CanonicalStyle REQUEST_STYLE{false, true, -1};
constexpr base::CanonicalStyle REPLY_STYLE{true, false, -1};

bool hex64(const json& value) {
    static const std::regex form("[0-9a-f]{64}");
    return value.is_string() && std::regex_match(value.get<std::string>(), form);
}

}  // namespace

json BrokerSession::read(bool include_map) { return broker_.read(include_map, stop_); }

MapReaderBroker::MapReaderBroker(ElevationSources sources) : sources_(std::move(sources)) {}

MapReaderBroker::~MapReaderBroker() {
    try {
        close();
    } catch (const std::exception&) {
        // Nothing is left to report to at destruction.
    }
}

std::uint32_t MapReaderBroker::broker_pid() {
    std::lock_guard lock(lock_);
    return handle_ != 0 ? sources_.executor().processes().get_process_id(handle_) : 0;
}

bool MapReaderBroker::active() {
    std::lock_guard lock(lock_);
    if (!connection_) return false;
    if (handle_ != 0) {
        const auto waited = sources_.executor().processes().wait_for_single_object(handle_, 0);
        if (waited.result != platform::WAIT_TIMEOUT) {
            close();
            return false;
        }
    }
    return true;
}

void MapReaderBroker::prepare(std::uint32_t pid, const fs::path& runtime, std::stop_token stop, const RoleProgress& progress) {
    std::lock_guard lock(lock_);
    if (active() && pid_ == pid) return;
    close();
    if (!map_readonly_broker::host_supported(sources_)) throw MemoryRuntimeError(MSG_NOT_INSTALLED);
    const fs::path folder = contained_directory(runtime, {MAP_READER_FOLDER});
    const std::string nonce = base::random_hex(32);
    const std::string key = base::random_hex(64);
    const auto paths = map_readonly_broker::request_paths(folder / ("request-" + nonce + ".json"));
    auto dir = std::make_shared<platform::FolderHandle>(folder);
    const json request = {{"schema", 1},
                          {"nonce", nonce},
                          {"pid", pid},
                          {"parent_pid", platform::current_process_id()},
                          {"created_at", epoch_seconds(sources_.time().utc_now())},
                          {"auth", key}};
    // Owner-only: the file holds the pipe key.
    dir->create(paths.request.filename().string(), base::dump_canonical(request, REQUEST_STYLE), 0600);
    scratch_ = Scratch{dir, paths.request.filename().string(), paths.marker.filename().string()};
    pid_ = pid;
    if (progress) progress(std::string(MSG_PROGRESS));

    platform::ShellExecutor& shell = sources_.executor();
    platform::ProcessHandle handle = 0;
    const std::uint32_t error = start_elevated(shell, sources_.program(), {MAP_READER_ROLE, paths.request.string()}, handle);
    if (error != 0) {
        close();
        throw MemoryOsError(error, std::string(MSG_START_FAILED));
    }
    handle_ = handle;
    try {
        base::Clock& clock = sources_.time();
        const auto started = clock.monotonic_now();
        const std::uint32_t broker = shell.processes().get_process_id(handle_);
        for (;;) {
            if (stop.stop_requested()) throw MemoryRuntimeError(MSG_CONNECT_CANCELLED);
            std::unique_ptr<platform::PipeConnection> connection;
            try {
                connection = platform::connect_named_pipe(map_readonly_broker::endpoint(nonce));
            } catch (const platform::PipeError&) {
                if (clock.monotonic_now() - started > CONNECT_LIMIT) throw MemoryRuntimeError(MSG_CONNECT_SILENT);
                clock.sleep_for(stop.stop_requested() ? std::chrono::milliseconds(0) : STEP);
                continue;
            }
            // Only the broker this engine started may answer; then the key.
            if (broker == 0 || connection->peer_process_id() != broker) {
                throw MemoryRuntimeError("map reader authentication failed: the pipe is not the started broker");
            }
            try {
                prove_key_second(*connection, base::from_hex(key), BROKER_PIPE_ROLES, PROOF_LIMIT);
            } catch (const PipeAuthError& ex) {
                throw MemoryRuntimeError(ex.what());
            }
            if (stop.stop_requested()) throw MemoryRuntimeError(MSG_CONNECT_CANCELLED);
            connection_ = std::move(connection);
            return;
        }
    } catch (...) {
        close();
        throw;
    }
}

std::unique_ptr<MapSnapshotSession> MapReaderBroker::open_session(std::uint32_t pid, std::stop_token stop) {
    std::lock_guard lock(lock_);
    if (active()) {
        if (pid_ != pid) throw MemoryRuntimeError(MSG_BROKER_OTHER_GAME);
        return std::make_unique<BrokerSession>(*this, std::move(stop));
    }
    return std::make_unique<MapMemorySession>(pid, std::move(stop), ReaderFactory{}, sources_.reads);
}

json MapReaderBroker::read(bool include_map, std::stop_token stop) {
    std::lock_guard lock(lock_);
    if (!connection_) throw MemoryRuntimeError(MSG_BROKER_CLOSED);
    json reply;
    try {
        const json request = {{"operation", "read"}, {"include_map", include_map}};
        connection_->send(base::dump_canonical(request, REQUEST_STYLE));
        base::Clock& clock = sources_.time();
        const auto started = clock.monotonic_now();
        while (!connection_->wait_readable(STEP)) {
            if (stop.stop_requested()) throw MemoryRuntimeError(MSG_READ_CANCELLED);
            if (clock.monotonic_now() - started > REPLY_LIMIT) throw MemoryRuntimeError(MSG_REPLY_LATE);
        }
        const auto message = connection_->receive(MAX_BROKER_REPLY_BYTES, std::chrono::milliseconds(REPLY_LIMIT));
        if (!message) throw MemoryRuntimeError(MSG_BROKER_CLOSED);
        reply = base::parse_strict(*message);
        if (!reply.is_object()) throw MemoryRuntimeError(MSG_REFUSED_REQUEST);
    } catch (const platform::PipeError& ex) {
        close();
        throw MemoryRuntimeError(std::string(MSG_BROKER_CLOSED) + " " + ex.what());
    } catch (const base::JsonError& ex) {
        close();
        throw MemoryRuntimeError(ex.what());
    } catch (const MemoryRuntimeError&) {
        close();
        throw;
    }
    if (reply.value("ok", json()) != json(true)) {
        const json error = reply.value("error", json());
        const std::string text = error.is_string() ? error.get<std::string>() : std::string();
        throw MapReadPending(text.empty() ? std::string(MSG_NOT_READY) : text);
    }
    return reply.value("snapshot", json());
}

void MapReaderBroker::close() {
    std::optional<Scratch> scratch;
    {
        std::lock_guard lock(lock_);
        scratch = scratch_;
    }
    // The marker first: a broker that will not end stops at its next look.
    if (scratch) {
        try {
            if (!scratch->folder->exists(scratch->marker)) scratch->folder->create(scratch->marker, "close", 0600);
        } catch (const std::exception&) {
            // An existing or unwritable marker changes nothing below.
        }
    }
    std::lock_guard lock(lock_);
    if (connection_) {
        connection_->shutdown();
        connection_.reset();
    }
    bool ended = true;
    if (handle_ != 0) {
        auto& processes = sources_.executor().processes();
        ended = processes.wait_for_single_object(handle_, 1000).result != platform::WAIT_TIMEOUT;
        processes.close_handle(handle_);
        handle_ = 0;
    }
    if (scratch_) {
        try {
            scratch_->folder->remove(scratch_->request);
            if (ended) scratch_->folder->remove(scratch_->marker);
        } catch (const std::exception&) {
            // Left behind: the broker still stops at the marker.
        }
    }
    pid_.reset();
    scratch_.reset();
}

namespace map_readonly_broker {

RequestPaths request_paths(const fs::path& path) {
    fs::path plain;
    try {
        plain = plain_data_file(path);
    } catch (const std::runtime_error&) {
        throw MemoryValueError(MSG_MAP_REQUEST_FOLDER);
    }
    const auto nonce = request_nonce(plain, MAP_READER_FOLDER);
    if (!nonce) throw MemoryValueError(MSG_MAP_REQUEST_FOLDER);
    return {plain, plain.parent_path() / ("request-" + *nonce + ".cancel"), *nonce};
}

void validate_request(const json& value, const fs::path& path, base::WallTime now) {
    static const std::set<std::string> KEYS = {"schema", "nonce", "pid", "parent_pid", "created_at", "auth"};
    std::set<std::string> keys;
    if (value.is_object()) {
        for (const auto& [k, v] : value.items()) keys.insert(k);
    }
    if (keys != KEYS || value["schema"] != json(1) || value["schema"].is_boolean()) throw MemoryValueError(MSG_REQUEST_FORM);
    const auto nonce = request_nonce(path, MAP_READER_FOLDER);
    if (!nonce || value["nonce"] != json(*nonce) || !hex64(value["auth"])) throw MemoryValueError(MSG_REQUEST_AUTH);
    if (!process_id_value(value["pid"]) || !process_id_value(value["parent_pid"])) throw MemoryValueError(MSG_REQUEST_PROCESS);
    if (!fresh_created_at(value["created_at"], now)) throw MemoryValueError(MSG_REQUEST_EXPIRED);
}

std::string endpoint(const std::string& nonce) { return "\\\\.\\pipe\\torvek-map-readonly-" + nonce; }

bool host_supported(const ElevationSources& sources) {
    if (!sources.installed_build()) return true;
    return manifest_supports(sources.program(), {{"map_readonly_api", 1}});
}

void Lifetime::request_arrived() {
    std::lock_guard lock(mutex_);
    last_ = clock_.monotonic_now();
}

bool Lifetime::expired(bool marker_present, bool engine_ended) {
    if (marker_present || engine_ended) return true;
    std::lock_guard lock(mutex_);
    return clock_.monotonic_now() - last_ > IDLE_LIMIT;
}

namespace {

// The reply to one request, encoded and bounded.
std::string answer(const std::string& text, std::unique_ptr<MapMemorySession>& session, std::uint32_t pid,
                   std::stop_token stop, const ElevationSources& sources) {
    json reply;
    try {
        json request;
        try {
            request = base::parse_strict(text);
        } catch (const base::JsonError&) {
            throw MemoryValueError(MSG_REFUSED_REQUEST);
        }
        const bool read = request.is_object() && request.size() == 2 && request.value("operation", json()) == json("read") &&
                          request.contains("include_map") && request["include_map"].is_boolean();
        if (!read) throw MemoryValueError(MSG_REFUSED_REQUEST);
        if (!session) session = std::make_unique<MapMemorySession>(pid, stop, ReaderFactory{}, sources.reads);
        reply = {{"ok", true}, {"snapshot", session->read(request["include_map"].get<bool>())}};
    } catch (const std::exception& ex) {
        reply = {{"ok", false}, {"error", ex.what()}};
    }
    std::string encoded;
    try {
        encoded = base::dump_canonical(reply, REPLY_STYLE);
    } catch (const std::exception& ex) {
        encoded = base::dump_canonical(json{{"ok", false}, {"error", ex.what()}}, REPLY_STYLE);
    }
    return encoded.size() > MAX_BROKER_REPLY_BYTES ? std::string(BROKER_TOO_LARGE_REPLY) : encoded;
}

bool is_close_request(const std::string& text) {
    try {
        return base::parse_strict(text) == json{{"operation", "close"}};
    } catch (const base::JsonError&) {
        return false;
    }
}

}  // namespace

int main(const std::vector<std::string>& arguments, const ElevationSources& sources) {
    if (arguments.size() != 2 || arguments[0] != MAP_READER_ROLE) return 2;
    RequestPaths paths;
    std::shared_ptr<platform::FolderHandle> dir;
    json request;
    try {
        paths = request_paths(arguments[1]);
        dir = std::make_shared<platform::FolderHandle>(paths.request.parent_path());
        if (!dir->owned_by_current_user()) return 2;
        const std::string text = dir->read(paths.request.filename().string(), MAX_BROKER_REQUEST_BYTES);
        if (text.size() > MAX_BROKER_REQUEST_BYTES) return 2;
        request = base::parse_strict(text);
        validate_request(request, paths.request, sources.time().utc_now());
        // The request holds the pipe key: gone as soon as it has been read.
        dir->remove(paths.request.filename().string());
    } catch (const std::exception&) {
        return 2;
    }
    drop_engine_environment();
    const auto pid = static_cast<std::uint32_t>(request["pid"].get<std::uint64_t>());
    const auto parent = static_cast<std::uint32_t>(request["parent_pid"].get<std::uint64_t>());
    const std::string key = base::from_hex(request["auth"].get<std::string>());
    const std::string marker = paths.marker.filename().string();
    platform::ProcessMemoryApi& processes = platform::system_process_memory();
    const auto engine = processes.open_process(parent, platform::SYNCHRONIZE);
    if (engine.error != platform::ERROR_SUCCESS) return 2;
    platform::ScopedProcessHandle engine_handle(processes, engine.handle);

    base::Clock& clock = sources.time();
    Lifetime lifetime(clock);
    std::jthread watchdog([&](std::stop_token stop) {
        base::set_current_thread_name("map-reader-lifetime");
        while (!stop.stop_requested()) {
            bool marker_present = true;
            try {
                marker_present = dir->exists(marker);
            } catch (const std::exception&) {
                // An unreadable folder ends the broker as the marker would.
            }
            const bool engine_ended = processes.wait_for_single_object(engine.handle, 0).result != platform::WAIT_TIMEOUT;
            if (lifetime.expired(marker_present, engine_ended)) std::_Exit(0);
            clock.sleep_for(WATCH_STEP, stop);
        }
    });

    const MarkerStop marker_stop(dir, marker);
    std::unique_ptr<MapMemorySession> session;
    int code = 0;
    try {
        auto listener = platform::PipeListener::at_name(endpoint(paths.nonce));
        std::unique_ptr<platform::PipeConnection> connection;
        while (!connection && !dir->exists(marker)) {
            auto candidate = listener->accept(WATCH_STEP);
            if (!candidate) continue;
            // Only the engine that wrote the request, and only with the key.
            if (candidate->peer_process_id() != parent) continue;
            try {
                prove_key_first(*candidate, key, BROKER_PIPE_ROLES, PROOF_LIMIT);
            } catch (const PipeAuthError&) {
                continue;
            }
            connection = std::move(candidate);
        }
        listener->close();
        while (connection && !dir->exists(marker)) {
            if (!connection->wait_readable(WATCH_STEP)) continue;
            lifetime.request_arrived();
            const auto message = connection->receive(MAX_BROKER_REQUEST_BYTES);
            if (!message) {
                code = 3;
                break;
            }
            if (is_close_request(*message)) break;
            connection->send(answer(*message, session, pid, marker_stop.token(), sources));
        }
    } catch (const std::exception&) {
        code = 3;
    }
    // An engine that closes leaves the marker first, then drops the pipe.
    try {
        if (code == 3 && dir->exists(marker)) code = 0;
    } catch (const std::exception&) {
        // The pipe's failure stands.
    }
    watchdog.request_stop();
    if (watchdog.joinable()) watchdog.join();
    if (session) session->close();
    return code;
}

}  // namespace map_readonly_broker

}  // namespace mini_torvek
