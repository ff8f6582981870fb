// The page's four health lights and the read-only client check.
#include "mini_torvek/controller/health_actions.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/text/unicode_text.hpp"
#include "mini_torvek/controller/controller_gate.hpp"
#include "mini_torvek/controller/settings_actions.hpp"
#include "mini_torvek/controller/web_controller.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/gameio/packet_capture.hpp"
#include "mini_torvek/gameio/server_event.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/game_process.hpp"
#include "mini_torvek/window/game_window.hpp"
#include "platform/desktop.hpp"

namespace mini_torvek {
using nlohmann::json;
using detail::refuse;

namespace {

constexpr std::string_view GAME_IMAGE_NAME = "mabinogimobile.exe";

// The read-only game window as the runtimes measure it, with the settings
// the check read. The aspect check prepares the pool on it too: a read-only
// window measures without asking for a pool that is not there yet.
class MeasuredWindow final : public RouteWindow {
public:
    MeasuredWindow(std::unique_ptr<ReadOnlyGameWindow> window, GameUiSettingsPtr settings, UiSettingsSource* reader)
        : window_(std::move(window)), settings_(std::move(settings)), reader_(reader) {}
    void refresh_window() override { window_->refresh(); }
    RouteWindowFacts window_facts() const override {
        RouteWindowFacts facts;
        facts.hwnd = static_cast<std::int64_t>(window_->hwnd());
        facts.pid = window_->pid();
        facts.width = window_->width();
        facts.height = window_->height();
        facts.left = window_->left();
        facts.top = window_->top();
        return facts;
    }
    GameUiSettingsPtr window_ui_settings() const override { return settings_; }
    void set_window_ui_settings(GameUiSettingsPtr settings) override { settings_ = std::move(settings); }
    UiSettingsSource* window_ui_settings_reader() override { return reader_; }

private:
    std::unique_ptr<ReadOnlyGameWindow> window_;
    GameUiSettingsPtr settings_;
    UiSettingsSource* reader_;
};

// The ids of every running process of the game's image name (any letter
// case), from one snapshot of the process list, which is always released.
std::vector<std::uint32_t> game_process_ids() {
    auto& d = platform::desktop();
    const platform::HANDLE snapshot = d.create_toolhelp32_snapshot(platform::TH32CS_SNAPPROCESS, 0);
    if (snapshot == platform::INVALID_HANDLE_VALUE) refuse(MSG_PROCESS_LIST_DENIED);
    struct Release {
        platform::VirtualDesktop& d;
        platform::HANDLE h;
        ~Release() { d.close_handle(h); }
    } release{d, snapshot};
    platform::PROCESSENTRY32W entry;
    entry.dwSize = sizeof(entry);
    std::vector<std::uint32_t> pids;
    if (!d.process32_first_w(snapshot, &entry)) {
        // An empty list (the stand-in desktop without processes) is no failure.
        if (d.get_last_error() == platform::ERROR_NO_MORE_FILES) return pids;
        refuse(MSG_PROCESS_LIST_UNREADABLE);
    }
    do {
        if (base::casefold(entry.szExeFile) == GAME_IMAGE_NAME) pids.push_back(entry.th32ProcessID);
    } while (d.process32_next_w(snapshot, &entry));
    return pids;
}

// 1234567 as "1,234,567".
std::string grouped(std::int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
    return value < 0 ? "-" + digits : digits;
}

std::int64_t count_of(const json& record, const char* key) {
    return record.contains(key) && record[key].is_number_integer() ? record[key].get<std::int64_t>() : 0;
}

std::string text_of(const json& record, const char* key) {
    return record.is_object() && record.contains(key) && record[key].is_string() ? record[key].get<std::string>() : "";
}

json unchecked_light() { return {{"state", "unknown"}, {"message", std::string(HEALTH_UNCHECKED)}}; }

}  // namespace

HealthActions::HealthActions(Links links)
    : links_(std::move(links)),
      lights_(std::make_unique<json>(json{{"connector", unchecked_light()},
                                          {"npcap", unchecked_light()},
                                          {"aspect", {{"state", "unknown"},
                                                      {"message", std::string(COORDINATE_PREPARATION_NOTE)}}},
                                          {"client", unchecked_light()}})) {}

HealthActions::~HealthActions() = default;

const ActionTableOf<HealthActions>& HealthActions::table() {
    static const ActionTableOf<HealthActions> rows = {
        {"diagnose", &HealthActions::diagnose},
    };
    return rows;
}

void HealthActions::set_light(const std::string& kind, json light) { (*lights_)[kind] = std::move(light); }

// ---- the client check ----

json HealthActions::client_status(UiRouteRuntime* runtime) {
    // The pool is ready again only if this check succeeds.
    if (runtime) runtime->invalidate_preparation(std::string(COORDINATE_PREPARATION_NOTE));
    const std::vector<std::uint32_t> pids = game_process_ids();
    json out = {
        {"present", !pids.empty()},
        {"process_count", pids.size()},
        {"pid", pids.size() == 1 ? json(pids.front()) : json()},
        {"window_found", false},
        {"minimized", nullptr},
        {"width", nullptr},
        {"height", nullptr},
        {"hwnd", nullptr},
        {"dpi", nullptr},
        {"game_ui", {{"available", false}, {"style", nullptr}, {"percent", nullptr}, {"reason", nullptr}}},
        {"coordinate_calculation",
         {{"available", false}, {"reason", nullptr}, {"style", nullptr}, {"percent", nullptr},
          {"orientation", nullptr}, {"width", nullptr}, {"height", nullptr}, {"live_verified", false}}},
    };
    if (runtime) out["preparation"] = {{"ready", false}};
    if (pids.empty()) {
        out["message"] = std::string(MSG_CLIENT_ABSENT);
        return out;
    }
    if (pids.size() > 1) {
        out["message"] = std::string(MSG_CLIENT_SEVERAL);
        return out;
    }
    try {
        const GameWindowIdentity identity = find_game();
        if (identity.pid != pids.front()) refuse(MSG_CLIENT_CHANGED);
        const bool minimized = platform::desktop().is_iconic(identity.hwnd);
        out["window_found"] = true;
        out["minimized"] = minimized;
        out["hwnd"] = identity.hwnd;
        if (minimized) {
            out["message"] = std::string(MSG_CLIENT_MINIMIZED);
            return out;
        }
        auto read_only = std::make_unique<ReadOnlyGameWindow>(links_.clock);
        if (read_only->pid() != pids.front()) refuse(MSG_CLIENT_CHANGED);
        out["width"] = read_only->width();
        out["height"] = read_only->height();
        out["hwnd"] = read_only->hwnd();
        const GameUiSettingsPtr settings = links_.ui_settings_reader->read(true);
        if (settings) {
            out["game_ui"] = {{"available", settings->available()},
                              {"style", settings->available() ? json(settings->style) : json()},
                              {"percent", settings->available() ? json(settings->percent) : json()},
                              {"reason", settings->available() ? json() : json(settings->reason)}};
        }
        auto measured =
            std::make_shared<MeasuredWindow>(std::move(read_only), settings, links_.ui_settings_reader.get());
        // A runtime of its own that measures and publishes nothing.
        UiRouteRuntimeOptions measuring_options;
        measuring_options.settings_reader = links_.ui_settings_reader;
        measuring_options.cache = false;
        measuring_options.clock = &links_.clock;
        UiRouteRuntime measuring(measuring_options);
        const UiRouteSnapshotPtr snapshot = measuring.refresh(*measured, true);
        const bool large_enough = snapshot->width >= MIN_CLIENT_WIDTH && snapshot->height >= MIN_CLIENT_HEIGHT;
        json& calculation = out["coordinate_calculation"];
        calculation["available"] = snapshot->available && large_enough;
        calculation["reason"] = !large_enough ? json(std::string(REASON_CLIENT_TOO_SMALL))
                                : snapshot->available ? json() : json(snapshot->reason);
        calculation["style"] = snapshot->style ? json(*snapshot->style) : json();
        calculation["percent"] = snapshot->percent ? json(*snapshot->percent) : json();
        calculation["orientation"] = snapshot->width > snapshot->height ? "landscape" : "portrait";
        calculation["width"] = snapshot->width;
        calculation["height"] = snapshot->height;
        out["width"] = snapshot->width;
        out["height"] = snapshot->height;
        if (runtime) {
            // The pool keeps the window it was prepared for.
            out["preparation"] = runtime->prepare_all(*measured);
            links_.settings.prepared_for(std::move(measured));
        }
        out["message"] = std::string(MSG_CLIENT_FOUND);
    } catch (const MiniError& ex) {
        out["message"] = std::string(MSG_CLIENT_WINDOW_CHECK) + ex.what();
        if (runtime) out["preparation"] = runtime->preparation_status();
    }
    return out;
}

json HealthActions::aspect_result(json status) {
    const json& calculation = status["coordinate_calculation"];
    const json& game_ui = status["game_ui"];
    const bool window_found = status.value("window_found", false);
    const bool minimized = status["minimized"] == true;
    const bool calculation_ready = window_found && !minimized && calculation.value("available", false);
    const std::string size = status["width"].is_number() && status["height"].is_number()
                                 ? std::to_string(status["width"].get<std::int64_t>()) + "×" +
                                       std::to_string(status["height"].get<std::int64_t>())
                                 : std::string(ASPECT_SIZE_UNMEASURED);
    std::string ui_label = std::string(ASPECT_UI_UNKNOWN);
    if (game_ui.value("available", false)) {
        const json percent = calculation["percent"].is_number() ? calculation["percent"] : game_ui["percent"];
        ui_label = text_of(game_ui, "style") + " " + (percent.is_number() ? std::to_string(percent.get<int>()) : "") + "%";
    }
    std::string message;
    std::string calculation_hold_reason;
    if (calculation_ready) {
        message = size + " · " + ui_label + " · " + text_of(calculation, "orientation") + " · " +
                  std::string(ASPECT_CALCULATION_READY);
    } else {
        std::string& reason = calculation_hold_reason;
        reason = minimized ? std::string(ASPECT_RESTORE_WINDOW)
                             : !window_found ? std::string(ASPECT_CHECK_WINDOW)
                                             : text_of(calculation, "reason");
        if (reason.empty()) reason = text_of(game_ui, "reason");
        if (reason.empty()) reason = std::string(ASPECT_CONTEXT_UNKNOWN);
        message = size + " · " + ui_label + " · " + std::string(ASPECT_CALCULATION_HELD) + reason +
                  std::string(ASPECT_READS_GO_ON);
    }
    bool applicable = calculation_ready;
    bool preparation_warning = false;
    if (status.contains("preparation")) {
        const json& preparation = status["preparation"];
        const bool pool_ready = preparation.value("ready", false);
        const std::int64_t unavailable = count_of(preparation, "unavailable_count");
        preparation_warning = pool_ready && unavailable > 0;
        applicable = applicable && pool_ready;
        if (pool_ready && preparation_warning) {
            message += " · 좌표 " + grouped(count_of(preparation, "target_count")) + "개 준비 (" +
                       grouped(count_of(preparation, "bundle_count")) + "묶음) · 계산 불가 조건 " + grouped(unavailable) +
                       "개 · 해당 조건은 실행이 중단되므로 확인이 필요합니다.";
        } else if (pool_ready) {
            message += " · 전체 경로 좌표 " + grouped(count_of(preparation, "target_count")) + "개 준비 완료 (" +
                       grouped(count_of(preparation, "bundle_count")) + "묶음)";
        } else {
            // Why the calculation was held tells the user what to do (restore
            // the window, enlarge it) better than the client check's line.
            std::string reason = text_of(preparation, "reason");
            if (reason.empty() && !calculation_ready) reason = calculation_hold_reason;
            if (reason.empty()) reason = text_of(status, "message");
            if (reason.empty()) reason = std::string(ASPECT_NOT_PREPARED);
            message = size + " · " + ui_label + " · " + std::string(ASPECT_POOL_HELD) + reason + ". " +
                      std::string(COORDINATE_PREPARATION_NOTE);
        }
        if (pool_ready && preparation.contains("calculation_version") && preparation["calculation_version"].is_object()) {
            const json& version = preparation["calculation_version"];
            message += " · 계산 버전 " + text_of(version, "id").substr(0, 12) + " · 규칙 " +
                       text_of(version, "execution_revision");
            if (preparation.value("cache_version_changed", false)) {
                message += " · 이전 저장 좌표 " + std::to_string(count_of(preparation, "cache_discarded_count")) + "개 폐기";
            }
            message += preparation.value("cache_hit", false)     ? " · 저장 좌표 불러옴"
                       : preparation.value("cache_saved", false) ? " · 새 계산 저장 완료"
                                                                 : " · 현재 계산값 사용";
        }
    }
    status["message"] = message;
    status["applicable"] = applicable;
    status["trial"] = calculation_ready;
    status["profile"] = calculation_ready ? json(std::string(ASPECT_PROFILE)) : json();
    status["preparation_warning"] = preparation_warning;
    return status;
}

// ---- diagnose ----

json HealthActions::check(const std::string& kind) {
    if (kind == "connector") {
        const json answer = links_.tool.read("status", {}, base::Seconds{0.0});
        if (!answer.is_object() || answer.value("pipe", json()) != "connected") refuse(MSG_CONNECTOR_DOWN);
        return {{"message", std::string(MSG_CONNECTOR_OK)}, {"connected", true}};
    }
    if (kind == "client") return client_status(nullptr);
    if (kind == "aspect") return aspect_result(client_status(links_.coordinate_runtime.get()));
    // npcap
    const json client = client_status(nullptr);
    if (client.value("process_count", 0) != 1) refuse(MSG_CLIENT_FIRST);
    const auto pid = client["pid"].get<std::uint32_t>();
    const auto service = links_.automation("npcap");
    std::shared_ptr<CaptureSource> source =
        links_.capture_sources ? links_.capture_sources(pid) : std::make_shared<NpcapSource>(pid);
    struct Close {
        std::shared_ptr<CaptureSource>& source;
        ~Close() {
            try {
                source->close();
            } catch (const std::exception&) {
                // Closing a capture that failed to start may fail again; the check's own failure is the one reported.
            }
        }
    } close{source};
    source->start();
    while (!source->wait_ready(std::chrono::milliseconds(100))) service->check();
    const CaptureSnapshot state = source->snapshot();
    if (!state.healthy) refuse(state.reason);
    return {{"message", std::string(MSG_NPCAP_OK)}, {"ready", true}};
}

json HealthActions::diagnose(const json& p) {
    const json kind_value = p.contains("kind") ? p["kind"] : json();
    const bool known = kind_value.is_string() && (kind_value == "connector" || kind_value == "npcap" ||
                                                  kind_value == "aspect" || kind_value == "client");
    if (!known) refuse(MSG_DIAGNOSE_KIND);
    const std::string kind = kind_value.get<std::string>();
    return links_.read([&] {
        json result;
        try {
            const auto provider = links_.providers.find(kind);
            result = provider != links_.providers.end() ? provider->second() : check(kind);
        } catch (const std::exception& ex) {
            std::lock_guard lock(links_.gate.lock());
            (*lights_)[kind] = {{"state", "error"}, {"message", std::string(ex.what())}};
            throw;
        }
        std::string state = "ok";
        if (kind == "client") {
            if (!result.value("present", false)) state = "error";
            else if (!result.value("window_found", false) || result.value("process_count", 0) != 1) state = "warning";
        } else if (kind == "aspect") {
            if (!result.value("applicable", false) || result.value("trial", false) ||
                result.value("preparation_warning", false)) {
                state = "warning";
            }
        }
        json light = result;
        light["state"] = state;
        std::lock_guard lock(links_.gate.lock());
        (*lights_)[kind] = std::move(light);
        return result;
    });
}

}  // namespace mini_torvek
