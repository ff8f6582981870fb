#include "mini_torvek/memory/quest_readonly_helper.hpp"

#include <cmath>
#include <regex>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/thread_name.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/memory/character_memory.hpp"
#include "mini_torvek/memory/quest_memory.hpp"
#include "platform/env.hpp"
#include "platform/folder_handle.hpp"
#include "mini_torvek/core/shared_texts.hpp"

#ifndef TORVEK_PACKAGED_BUILD
#define TORVEK_PACKAGED_BUILD 0
#endif

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::uint64_t MAX_MANIFEST_BYTES = 1'048'576;
constexpr auto WAIT_STEP = std::chrono::milliseconds(100);
constexpr auto QUEST_WAIT_LIMIT = std::chrono::seconds(180);

constexpr std::string_view MSG_BAD_MODE = "지원하지 않는 읽기 역할입니다.";
constexpr std::string_view MSG_CANCELLED = texts::MSG_QUEST_READ_CANCELLED;
constexpr std::string_view MSG_NOT_INSTALLED = "관리자 읽기는 퀘스트 일지가 포함된 최신27 전체파일 ZIP의 실행본이 필요합니다.";
constexpr std::string_view MSG_PROGRESS = "Windows 관리자 승인 후 읽기 전용으로 불러옵니다. 게임 입력은 보내지 않습니다.";
constexpr std::string_view MSG_START_FAILED = "관리자 읽기 승인이 취소되었거나 요청을 열지 못했습니다. 저장 목록은 유지됩니다.";
constexpr std::string_view MSG_WAIT_CANCELLED = "관리자 퀘스트 읽기를 취소했습니다. 저장 목록은 유지됩니다.";
constexpr std::string_view MSG_NO_RESULT = "관리자 읽기 결과가 없습니다. 저장 목록은 유지됩니다.";
constexpr std::string_view MSG_OTHER_RESULT = "관리자 읽기 응답이 요청과 다릅니다.";
constexpr std::string_view MSG_READ_FAILED = "관리자 읽기에 실패했습니다.";

// The helper's result: compact, non-ASCII as it is, NaN refused.
constexpr base::CanonicalStyle RESULT_STYLE{true, false, -1};
// The engine's request: default separators, non-ASCII escaped.
constexpr base::CanonicalStyle REQUEST_STYLE{false, true, -1};

bool is_decimal_id_text(const json& value) {
    static const std::regex form("[1-9][0-9]{0,19}");
    return value.is_string() && std::regex_match(value.get<std::string>(), form);
}

std::set<std::string> keys_of(const json& value) {
    std::set<std::string> out;
    for (const auto& [k, v] : value.items()) out.insert(k);
    return out;
}

}  // namespace

MarkerStop::MarkerStop(std::shared_ptr<const platform::FolderHandle> folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)) {
    if (marker_present()) {
        stop_.request_stop();
        return;
    }
    watcher_ = std::jthread([this](std::stop_token end) {
        base::set_current_thread_name("marker-watch");
        while (base::system_clock().sleep_for(MARKER_LOOK_INTERVAL, end)) {
            if (marker_present()) {
                stop_.request_stop();
                return;
            }
        }
    });
}

MarkerStop::~MarkerStop() = default;  // the watcher is asked to end and joined

bool MarkerStop::marker_present() const {
    try {
        return folder_->exists(name_);
    } catch (const std::exception&) {
        return true;
    }
}

platform::ShellExecutor& ElevationSources::executor() const {
    return shell != nullptr ? *shell : platform::system_shell_executor();
}

fs::path ElevationSources::program() const { return executable.empty() ? platform::executable_path() : executable; }

bool ElevationSources::installed_build() const { return installed.value_or(packaged_build()); }

bool packaged_build() { return TORVEK_PACKAGED_BUILD != 0; }

bool manifest_supports(const fs::path& executable, const std::vector<std::pair<std::string, int>>& apis) {
    try {
        const fs::path path = plain_data_file(executable.parent_path() / "MANIFEST.json");
        platform::ReadOnlyFile file(path);
        const std::string text = file.read_at_most(MAX_MANIFEST_BYTES + 1);
        if (text.size() > MAX_MANIFEST_BYTES) return false;
        const json manifest = base::parse_strict(text);
        if (!manifest.is_object()) return false;
        for (const auto& [name, value] : apis) {
            const auto it = manifest.find(name);
            if (it == manifest.end() || !it->is_number_integer() || it->get<std::int64_t>() != value) return false;
        }
        const auto digest = manifest.find("exe_sha256");
        return digest != manifest.end() && digest->is_string() && digest->get<std::string>() == file_sha256(executable);
    } catch (const std::exception&) {
        return false;
    }
}

std::uint32_t start_elevated(platform::ShellExecutor& shell, const fs::path& program, const std::vector<std::string>& parameters,
                             platform::ProcessHandle& handle) {
    ShellExecuteInfo info;
    info.fMask = platform::SEE_MASK_NOCLOSEPROCESS | platform::SEE_MASK_FLAG_NO_UI;
    info.lpVerb = "runas";
    info.lpFile = program.string();
    for (const auto& p : parameters) {
        if (!info.lpParameters.empty()) info.lpParameters.push_back(' ');
        info.lpParameters += platform::quote_windows_argument(p);
    }
    info.lpDirectory = program.parent_path().string();
    info.nShow = platform::SW_HIDE;
    const std::uint32_t error = shell.shell_execute_ex(info);
    handle = error == 0 ? info.hProcess : 0;
    return error;
}

void drop_engine_environment() {
    for (const char* name : {"TORVEK_ENGINE_PIPE", "TORVEK_ENGINE_RESOURCES", "TORVEK_INSTALL_ROOT"}) platform::unset_env(name);
}

std::optional<std::string> request_nonce(const fs::path& request, const std::string& folder) {
    static const std::regex form("request-([0-9a-f]{32})\\.json");
    std::smatch match;
    const std::string name = request.filename().string();
    if (!std::regex_match(name, match, form)) return std::nullopt;
    const fs::path dir = request.parent_path();
    if (dir.filename() != folder || dir.parent_path().filename() != "runtime" ||
        dir.parent_path().parent_path().filename() != std::string(DATA_FOLDER_NAME)) {
        return std::nullopt;
    }
    return match[1].str();
}

bool fresh_created_at(const json& value, base::WallTime now) {
    if (!value.is_number()) return false;
    const double at = value.get<double>();
    if (!std::isfinite(at)) return false;
    const double age = epoch_seconds(now) - at;
    return age >= 0.0 && age <= MAX_REQUEST_AGE_SECONDS;
}

bool process_id_value(const json& value) {
    if (!value.is_number_integer()) return false;
    if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= 1 && value.get<std::uint64_t>() <= 4'294'967'295ull;
    return value.get<std::int64_t>() >= 1 && value.get<std::int64_t>() <= 4'294'967'295ll;
}

double epoch_seconds(base::WallTime t) {
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

QuestRequestPaths detail::request_paths(const fs::path& request) {
    fs::path path;
    try {
        path = plain_data_file(request);
    } catch (const std::runtime_error&) {
        throw MemoryValueError(MSG_QUEST_REQUEST_FOLDER);
    }
    const auto nonce = request_nonce(path, QUEST_READER_FOLDER);
    if (!nonce) throw MemoryValueError(MSG_QUEST_REQUEST_FOLDER);
    const fs::path dir = path.parent_path();
    const std::string stem = "request-" + *nonce;
    return {path, dir / (stem + "-result.json"), dir / (stem + "-cancel"), *nonce};
}

json elevated_read(std::uint32_t pid, const fs::path& runtime, std::stop_token stop, const RoleProgress& progress,
                   const std::string& mode, const json* expected_id, const ElevationSources& sources) {
    if (mode != "quest" && mode != "identity") throw MemoryValueError(MSG_BAD_MODE);
    if (stop.stop_requested()) throw QuestReadCancelled(MSG_CANCELLED);
    const fs::path program = sources.program();
    if (sources.installed_build()) {
        std::vector<std::pair<std::string, int>> apis = {{"quest_readonly_api", 3}};
        if (mode == "identity") apis.emplace_back("character_readonly_api", 3);
        if (!manifest_supports(program, apis)) throw MemoryRuntimeError(MSG_NOT_INSTALLED);
    }
    const fs::path folder = contained_directory(runtime, {QUEST_READER_FOLDER});
    const std::string nonce = base::random_hex(32);
    const QuestRequestPaths paths = detail::request_paths(folder / ("request-" + nonce + ".json"));
    auto dir = std::make_shared<platform::FolderHandle>(folder);
    const std::string request_name = paths.request.filename().string();
    const std::string result_name = paths.result.filename().string();
    const std::string marker_name = paths.marker.filename().string();

    json request = {{"schema", mode == "quest" ? 1 : 2}, {"nonce", nonce}, {"pid", pid},
                    {"created_at", epoch_seconds(sources.time().utc_now())}};
    if (mode == "identity") {
        request["mode"] = "identity";
        request["expected_id"] = expected_id != nullptr ? *expected_id : json(nullptr);
    }
    // Owner-only: nobody else may read the request or put one in its place.
    dir->create(request_name, base::dump_canonical(request, REQUEST_STYLE), 0600);
    if (progress) progress(std::string(MSG_PROGRESS));

    platform::ShellExecutor& shell = sources.executor();
    platform::ProcessHandle handle = 0;
    const std::uint32_t error = start_elevated(shell, program, {QUEST_READER_ROLE, paths.request.string()}, handle);
    if (error != 0) {
        dir->remove(request_name);
        throw MemoryOsError(error, std::string(MSG_START_FAILED));
    }
    // Every path out closes the handle and, once a result exists, clears the files.
    struct Cleanup {
        platform::ProcessMemoryApi& api;
        platform::ProcessHandle handle;
        const platform::FolderHandle& dir;
        const std::string& request, &result, &marker;
        ~Cleanup() {
            if (handle != 0) api.close_handle(handle);
            try {
                if (dir.exists(result)) {
                    dir.remove(request);
                    dir.remove(result);
                    dir.remove(marker);
                }
            } catch (const std::exception&) {
                // Files left behind are cleared by the next read's own request only.
            }
        }
    } cleanup{shell.processes(), handle, *dir, request_name, result_name, marker_name};

    base::Clock& clock = sources.time();
    const auto started = clock.monotonic_now();
    for (;;) {
        const auto waited = shell.processes().wait_for_single_object(handle, 0);
        if (waited.result == platform::WAIT_OBJECT_0 || waited.result == platform::WAIT_FAILED) break;
        if (stop.stop_requested() || clock.monotonic_now() - started > QUEST_WAIT_LIMIT) {
            if (!dir->exists(marker_name)) dir->create(marker_name, nonce, 0600);
            throw QuestReadCancelled(MSG_WAIT_CANCELLED);
        }
        clock.sleep_for(WAIT_STEP);
    }
    if (stop.stop_requested()) throw QuestReadCancelled(MSG_CANCELLED);
    const auto entry = dir->entry(result_name);
    if (!entry || !entry->is_regular || entry->size > MAX_QUEST_RESULT_BYTES) throw MemoryRuntimeError(MSG_NO_RESULT);
    json result;
    try {
        const std::string text = dir->read(result_name, MAX_QUEST_RESULT_BYTES);
        if (text.size() > MAX_QUEST_RESULT_BYTES) throw MemoryRuntimeError(MSG_NO_RESULT);
        result = base::parse_strict(text);
    } catch (const base::JsonError&) {
        throw MemoryRuntimeError(MSG_OTHER_RESULT);
    } catch (const std::system_error&) {
        throw MemoryRuntimeError(MSG_NO_RESULT);
    }
    if (!result.is_object() || result.value("schema", json()) != json(1) || result.value("nonce", json()) != json(nonce)) {
        throw MemoryRuntimeError(MSG_OTHER_RESULT);
    }
    if (result.value("ok", json()) != json(true)) {
        const json error_text = result.value("error", json());
        const std::string text = error_text.is_string() ? error_text.get<std::string>() : std::string();
        throw MemoryRuntimeError(text.empty() ? std::string(MSG_READ_FAILED) : text);
    }
    return result.value("snapshot", json());
}

namespace quest_readonly_helper {

namespace {

// The request's checks; false refuses it.
bool valid_request(const json& r, const std::string& nonce, base::WallTime now) {
    if (!r.is_object()) return false;
    const auto keys = keys_of(r);
    const json schema = r.value("schema", json());
    if (schema == json(1) && !schema.is_boolean()) {
        if (keys != std::set<std::string>{"schema", "nonce", "pid", "created_at"}) return false;
    } else if (schema == json(2) && !schema.is_boolean()) {
        if (keys != std::set<std::string>{"schema", "mode", "nonce", "pid", "created_at", "expected_id"}) return false;
        if (r["mode"] != "identity") return false;
        if (!r["expected_id"].is_null() && !is_decimal_id_text(r["expected_id"])) return false;
    } else {
        return false;
    }
    return r["nonce"] == json(nonce) && process_id_value(r["pid"]) && fresh_created_at(r["created_at"], now);
}

}  // namespace

int main(const std::vector<std::string>& arguments, const ElevationSources& sources) {
    if (arguments.size() != 2 || arguments[0] != QUEST_READER_ROLE) return 2;
    std::shared_ptr<platform::FolderHandle> dir;
    QuestRequestPaths paths;
    json request;
    try {
        paths = detail::request_paths(arguments[1]);
        // Opened once with no link at any step; every later access is relative to it.
        dir = std::make_shared<platform::FolderHandle>(paths.request.parent_path());
        if (!dir->owned_by_current_user()) return 2;
        const std::string text = dir->read(paths.request.filename().string(), MAX_ROLE_REQUEST_BYTES);
        if (text.size() > MAX_ROLE_REQUEST_BYTES) return 2;
        if (dir->exists(paths.result.filename().string())) return 2;
        request = base::parse_strict(text);
        if (!valid_request(request, paths.nonce, sources.time().utc_now())) return 2;
    } catch (const std::exception&) {
        return 2;
    }
    drop_engine_environment();
    const MarkerStop marker(dir, paths.marker.filename().string());
    json result = {{"schema", 1}, {"nonce", paths.nonce}};
    try {
        const auto pid = static_cast<std::uint32_t>(request["pid"].get<std::uint64_t>());
        if (request["schema"] == 2) {
            const json expected = request["expected_id"];
            result["snapshot"] = CharacterMemoryReader(sources.reads).read(pid, expected.is_null() ? nullptr : &expected, marker.token());
        } else {
            result["snapshot"] = QuestMemoryReader(sources.reads).read(pid, marker.token());
        }
        result["ok"] = true;
    } catch (const std::exception& ex) {
        result.erase("snapshot");
        result["ok"] = false;
        result["error"] = ex.what();
        const auto* os = dynamic_cast<const MemoryOsError*>(&ex);
        result["access_denied"] = os != nullptr && os->code() == platform::ERROR_ACCESS_DENIED;
    }
    try {
        std::string text;
        try {
            text = base::dump_canonical(result, RESULT_STYLE);
        } catch (const std::exception&) {
            return 3;
        }
        if (text.size() > MAX_QUEST_RESULT_BYTES) return 3;
        const std::string temp = "request-" + paths.nonce + "-result.tmp";
        dir->create(temp, text, 0600);
        dir->rename(temp, paths.result.filename().string());
    } catch (const std::exception&) {
        return 3;
    }
    return 0;
}

}  // namespace quest_readonly_helper

}  // namespace mini_torvek
