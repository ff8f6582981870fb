#pragma once
// The window host: the role the user starts. It takes the data root's
// single-window lock and a fresh browser profile, builds its controller (the
// engine host with its engine child), shows one window with the page, and
// serves the page's one bridge call, request(action, payload): it answers the
// page size itself, writes the text exports, and passes everything else to
// the controller. Closing the window first saves the page's settings, then
// closes the controller; if either fails the window stays open with a dialog
// and nothing is killed.
//
// Threads: run() is the GUI thread (window loop and every web view event).
// Bridge requests arrive on the web view's message threads; the start
// callback ("mini-web-start"), the page loader ("mini-web-document"), the
// close sequence ("mini-web-close") and the start-up failure
// ("mini-web-startup-failure") run on their own threads. Every wait of the
// host is bounded.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/shell/engine_client.hpp"
#include "mini_torvek/shell/engine_host.hpp"
#include "platform/webview/web_view.hpp"

namespace mini_torvek {

inline constexpr std::string_view STARTUP_FAILURE_CAPTION_TAIL = " 시작 확인";
inline constexpr std::string_view STARTUP_FAILURE_HEAD = "내장 화면을 시작하지 못했습니다.";
inline constexpr std::string_view STARTUP_FAILURE_TAIL =
    "ZIP 전체를 쓰기 가능한 로컬 폴더에 풀어 주세요. 시스템 브라우저로 대체하지 않습니다.";

// The start-up failure box's text for a failure.
std::string startup_failure_text(const std::string& failure);

// True only when both flags of a close report are exactly true.
bool close_finished(const nlohmann::json& report);

// --- page bridge ---
inline constexpr std::size_t MAX_BRIDGE_PAYLOAD_BYTES = 131'072;
inline constexpr std::string_view MSG_BRIDGE_NOT_VERIFIED = "내장 화면 엔진 확인 중입니다.";
inline constexpr std::string_view MSG_BRIDGE_NOT_ALLOWED = "허용되지 않은 UI 요청";
inline constexpr std::string_view MSG_BRIDGE_NOT_OBJECT = "요청 값은 JSON 객체여야 합니다.";
inline constexpr std::string_view MSG_BRIDGE_TOO_LARGE = "UI 요청이 너무 큽니다.";
// --- page size ---
inline constexpr std::string_view MSG_SCALE_PERCENT_ONLY = "화면 크기 요청은 percent 값만 지정해 주세요.";
inline constexpr std::string_view MSG_ZOOM_UNAVAILABLE = "내장 화면 크기 조절 기능이 준비되지 않았습니다.";
inline constexpr std::string_view MSG_ZOOM_FAILED = "내장 화면 크기를 적용하지 못했습니다: ";
inline constexpr std::string_view MSG_ZOOM_RANGE = "Torvek 화면 크기는 75~150% 사이의 5% 단위 정수로 지정해 주세요.";
inline constexpr std::string_view MSG_ZOOM_NOT_READY = "내장 화면이 준비되지 않았거나 종료 중입니다.";
inline constexpr std::string_view MSG_ZOOM_NO_VIEW = "내장 WebView2 화면이 없습니다.";
inline constexpr std::string_view MSG_ZOOM_CLOSING = "내장 화면이 종료 중입니다.";
inline constexpr std::string_view MSG_ZOOM_VIEW_GONE = "내장 WebView2 화면을 사용할 수 없습니다.";
inline constexpr std::string_view MSG_ZOOM_READBACK = "요청한 화면 크기를 확인하지 못했습니다.";
inline constexpr std::string_view MSG_ZOOM_HANDOFF = "내장 화면 스레드에 크기 설정을 전달하지 못했습니다: ";
inline constexpr std::string_view MSG_ZOOM_NO_RESULT = "내장 화면 크기 설정 결과를 확인하지 못했습니다.";
// --- exports ---
inline constexpr std::string_view MSG_EXPORT_NAME = "잘못된 TXT 내보내기 이름";
inline constexpr std::string_view MSG_EXPORT_TEXT = "내보내기 내용이 문자열이 아닙니다.";
// --- start-up ---
inline constexpr std::string_view MSG_TOOLKIT_UNAVAILABLE = "내장 UI의 .NET Framework 엔진을 확인하지 못했습니다.";
inline constexpr std::string_view MSG_GUARD_NOT_READY = "내장 화면 엔진이 준비되지 않았습니다.";
inline constexpr std::string_view MSG_CONNECT_TIMEOUT = "내장 화면 연결을 완료할 시간이 지났습니다.";
inline constexpr std::string_view MSG_NO_CONTROL = "동봉 WebView2 컨트롤을 준비하지 못했습니다.";
inline constexpr std::string_view MSG_CONTROL_INIT_FAILED = "동봉 WebView2 초기화 실패: ";
inline constexpr std::string_view MSG_FIXED_RUNTIME_PATH =
    "동봉 Fixed WebView2 경로가 적용되지 않았습니다. 다른 엔진은 사용하지 않습니다.";
// --- close ---
inline constexpr double ENGINE_CLOSE_WAIT_SECONDS = 15.0;
inline constexpr std::string_view MSG_FLUSH_NO_ANSWER = "설정 저장 응답을 기다리고 있습니다. 잠시 후 다시 종료해 주세요.";
inline constexpr std::string_view MSG_FLUSH_UNKNOWN = "설정 저장 결과를 확인하지 못했습니다.";
inline constexpr std::string_view MSG_CLOSE_KEPT = "입력 내용과 창을 유지했습니다. 설정을 확인한 뒤 다시 종료해 주세요.";
inline constexpr std::string_view STATUS_SAVE_HELD = "설정 저장 실패 · 종료 보류: ";
inline constexpr std::string_view MSG_CLOSE_DELAYED = "작업 또는 수집기의 종료 응답이 지연되고 있습니다.";
inline constexpr std::string_view MSG_CLOSE_RETRY =
    "작업을 다시 시작하지 않았습니다. 확인을 누른 뒤 창의 X로 종료를 다시 시도해 주세요.";
inline constexpr std::string_view MSG_CLOSE_NOTHING_LOST =
    "저장된 설정과 수집 기록은 삭제하지 않았으며 강제 종료하지 않았습니다.";
inline constexpr std::string_view DIALOG_SHUTDOWN_TITLE = "프로그램 종료 실패 · 종료 재시도 필요";
inline constexpr std::string_view DIALOG_SAVE_TITLE = "설정 저장 실패 · 종료 보류";
inline constexpr std::string_view MSG_SWAP_NOT_READY = "새 화면 준비 확인 필요 · 엔진 작업은 유지됩니다.";

inline constexpr std::string_view CAPTURE_UNFINISHED = "no capture";

// What the window host drives. Only request and close are required; the
// rest are offered by controllers that have them.
class WindowController {
public:
    virtual ~WindowController() = default;
    // The page's result envelope. Safe to call from several threads at once.
    virtual nlohmann::json request(const std::string& action, const nlohmann::json& payload) = 0;
    // The same envelope as UTF-8 JSON text written as ENGINE_TEXT_STYLE, for
    // a controller that holds its answers as text; nothing without serving
    // the request, and the caller uses request.
    virtual std::optional<std::string> request_text(const std::string& /*action*/, const nlohmann::json& /*payload*/) {
        return std::nullopt;
    }
    // Reports worker_stopped and collector_stopped; may be called again.
    virtual nlohmann::json close(Seconds timeout) = 0;
    // The page actions admitted besides ui_scale; nothing for the default table.
    virtual std::optional<std::vector<std::string>> actions() const { return std::nullopt; }
    // The resource folder the page is built from; nothing for the program's.
    virtual std::optional<std::filesystem::path> resources() const { return std::nullopt; }
    virtual bool offers_ui_callbacks() const { return false; }
    virtual void set_ui_callbacks(BeforePageSwap, AfterPageSwap) {}
    virtual bool has_status_line() const { return false; }
    virtual void set_status_line(const std::string&) {}
};

// The engine host as the window host's controller.
class EngineHostController final : public WindowController {
public:
    explicit EngineHostController(std::unique_ptr<EngineHost> host);
    ~EngineHostController() override;
    nlohmann::json request(const std::string& action, const nlohmann::json& payload) override;
    std::optional<std::string> request_text(const std::string& action, const nlohmann::json& payload) override;
    nlohmann::json close(Seconds timeout) override;
    std::optional<std::vector<std::string>> actions() const override;
    std::optional<std::filesystem::path> resources() const override;
    bool offers_ui_callbacks() const override { return true; }
    void set_ui_callbacks(BeforePageSwap before, AfterPageSwap after) override;
    EngineHost& host() { return *host_; }

private:
    std::unique_ptr<EngineHost> host_;
};

// Runs before every action that starts game input; throws to refuse it.
using ExecutionGuard = std::function<void()>;
using ControllerFactory =
    std::function<std::unique_ptr<WindowController>(const std::filesystem::path& location, ExecutionGuard guard)>;

// The engine host over this program's install folder.
std::unique_ptr<WindowController> engine_host_controller(const std::filesystem::path& location, ExecutionGuard guard,
                                                        FileChooser chooser = {});

// The host's bounded waits.
struct WebHostTimings {
    std::chrono::milliseconds load_step{30'000};     // each page load step
    std::chrono::milliseconds settings_flush{10'000};
    std::chrono::milliseconds engine_close{static_cast<long>(ENGINE_CLOSE_WAIT_SECONDS * 1000)};
    Seconds close_attempt{1.0};                      // each controller close call
    std::chrono::milliseconds close_pause{100};      // between close calls
    std::chrono::milliseconds gui_answer{10'000};    // zoom and asset swaps on the GUI thread
};

class WebHost;

struct LaunchOptions {
    std::optional<std::filesystem::path> location;  // the data root; the default one when unset
    ControllerFactory controller_factory;           // the engine host when unset
    // Runs on the start thread once the page has loaded.
    std::function<void(WebHost&, WindowController&)> ready_callback;
    bool hidden = false;
    // The program's resource folder (icon, and the page when the controller
    // names none); resource_dir() when unset.
    std::optional<std::filesystem::path> program_resources;
    // The admitted actions for a controller that announces none.
    std::vector<std::string> default_actions;
    WebHostTimings timings;

    // Observation points for tests; never set by the program.
    // On the GUI thread after the window exists, before the view is verified.
    std::function<void(platform::webview::WebViewWindow&)> before_verified;
    // Every blocked navigation, new window, download, permission and resource.
    std::function<void(const std::string& kind, const std::string& uri)> guard_observer;
};

// A failed start; its text goes into the start-up failure box.
class StartupFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WebHost {
public:
    explicit WebHost(LaunchOptions options);
    ~WebHost();
    WebHost(const WebHost&) = delete;
    WebHost& operator=(const WebHost&) = delete;

    // The window's whole life, on the calling thread (which becomes the GUI
    // thread). Returns after a normal close; throws StartupFailure after a
    // failed start. The lock and the browser profile are released either way.
    void run();

    // --- any thread, while run() runs ---
    // The page bridge: the answer envelope for one page request.
    nlohmann::json request(const nlohmann::json& action, const nlohmann::json& payload);
    // Asks the window to close as its close button does.
    void request_close();
    // Runs `body` as an async function in the page; ok false when no answer came.
    platform::webview::ScriptResult run_script(const std::string& body, std::chrono::milliseconds timeout);
    // Writes what the window shows as a PNG file; the failure's text, or
    // empty. CAPTURE_UNFINISHED when it did not finish within `timeout`.
    std::string capture_page(const std::filesystem::path& png, std::chrono::milliseconds timeout);
    bool ready() const;
    bool document_ready() const;
    bool window_closed() const;
    std::string window_title() const;
    double zoom_factor() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The window host's life with the given options (WebHost::run).
void launch(LaunchOptions options);

// True when `name` is an allowed export file name.
bool valid_export_name(std::string_view name);
// Writes one text export into the data root's exports section (UTF-8 with a
// byte-order mark, never over an existing file) and answers its full path.
std::filesystem::path save_export(const std::filesystem::path& location, const nlohmann::json& filename,
                                  const nlohmann::json& text);

}  // namespace mini_torvek
