#pragma once
// The game on a virtual desktop (1920 x 1080, or the size of the shipped
// client whose pool it prepares) with a prepared popup pool, an automation
// service bound to it (the base service, or a job family's own built from
// the same options), a Store for the user's choices and an OCR engine that
// reads whatever screen the desktop shows. `show` changes the game's frame;
// `react` runs after every press the program sent (from the status line
// that follows a sent press), so a test scripts how the game answers.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/fake_ocr.hpp"
#include "fixtures/hud_field.hpp"
#include "fixtures/popup_frames.hpp"
#include "fixtures/popup_pool.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "game_desk.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/store/execution_rules.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"

namespace mini_torvek {

// One press the program sent: a role of the popup pool (by where the button
// went down), "ESC" or another key's code.
struct SentPress {
    std::string what;
    double at = 0;  // seconds since the desk was made
    double x = 0, y = 0;  // where the button went down (client pixels)
};

template <class Service = AutomationService>
struct BasicPopupDesk {
    // `connector`: the game tool the service reads (absent: none);
    // `store_root`: the Store's folder (empty: a temporary one), so that a
    // job in another process finds what this one saved; `pool_cache`: where
    // the runtime keeps its prepared pool (empty: nowhere), so that a later
    // process loads the pool an earlier one prepared.
    explicit BasicPopupDesk(const fixtures::PopupPoolOptions& options = {}, double idle_seconds = 0.5,
                            AutomationConnector* connector = nullptr, const std::filesystem::path& store_root = {},
                            const std::filesystem::path& pool_cache = {})
        : rules(fixtures::shipped_rules()),
          g(options.shipped_client ? options.shipped_client->width : 1920,
            options.shipped_client ? options.shipped_client->height : 1080),
          store(store_root.empty() ? store_dir.path() : store_root, g.clock),
          service({.connector = connector,
                   .store = &store,
                   .ui_status = [this](const std::string& line) { on_status(line); },
                   .clock = &g.clock,
                   .ui_settings_reader = g.reader}),
          controls(options.shipped_client ? fixtures::popup_control_rects(options.shipped_client->pool())
                                          : fixtures::popup_control_rects()) {
        store.set_preference({"input", "resume_delay_seconds"}, idle_seconds);
        UiRouteRuntimeOptions o;
        o.pack_path = fixtures::shipped_resources() / "ui-rules" / "default.json";
        o.require_prepared = true;
        o.cache = !pool_cache.empty();
        if (o.cache) o.cache_folder = pool_cache;
        o.clock = &g.clock;
        o.compiler = [options](const CanvasContext&, const RuleSnapshot&, const RulePack&) {
            return fixtures::popup_pool(options);
        };
        o.rules = rules.snapshot();
        runtime = std::make_shared<UiRouteRuntime>(std::move(o));
        {
            auto measuring = std::make_shared<FakeRouteRuntime>();
            measuring->require = false;
            GameWindow measured(measuring, g.clock, g.reader);
            runtime->prepare_all(measured);
        }
        window = std::make_shared<GameWindow>(runtime, g.clock, g.reader);
        window->bind_automation(service.stop_token(),
                                StatusSink{[this](const std::string& line) { service.status(line); }, nullptr},
                                [this] { return nlohmann::json(input_resume_delay_seconds(&store).count()); });
        service.attach_window(window);
        service.set_ocr(std::make_shared<FocusedOCR>(engine, g.clock));
        start = g.now();
    }

    void show(const fixtures::FrameBuilder& frame) {
        g.desktop->set_frame(g.game.hwnd, fixtures::to_bitmap(frame.image()));
        engine->add_screen(frame);
    }
    // A frame without any overlay, and one that also shows the open field's
    // HUD where the prepared pool reads it.
    void show_field() { show(fixtures::FrameBuilder(g.frame.cols, g.frame.rows, {40, 90, 160})); }
    void show_hud_field() { show(fixtures::hud_field_frame(runtime->prepared_hud_regions(), g.frame.cols, g.frame.rows)); }
    void choose(int card) { store.set_preference({"popup", "stella_choice"}, card); }
    double seconds() { return std::chrono::duration<double>(g.now() - start).count(); }
    base::MonoTime at(double seconds_from_start) {
        return start + std::chrono::nanoseconds(static_cast<std::int64_t>(seconds_from_start * 1e9));
    }

    // Presses in the order sent. A press is named by the smallest control
    // rectangle it lands in. The shipped cooperative Confirm spans the weekly
    // report's Close (two popups' buttons at one place), so a press there
    // names the Close whichever popup showed: ask `landed_in` for those.
    std::vector<SentPress> presses() {
        std::vector<SentPress> out;
        for (const platform::RecordedInput& in : g.desktop->program_inputs()) {
            const double when = std::chrono::duration<double>(in.at - start).count();
            if (in.kind == platform::RecordedInput::Kind::mouse && (in.flags & platform::MOUSEEVENTF_LEFTDOWN)) {
                std::string role = "elsewhere";
                double area = 0;
                for (const auto& [name, rect] : controls) {
                    if (in.pointer.x >= rect.left() && in.pointer.x < rect.right() && in.pointer.y >= rect.top() &&
                        in.pointer.y < rect.bottom() && (role == "elsewhere" || rect.width() * rect.height() < area)) {
                        role = name;
                        area = rect.width() * rect.height();
                    }
                }
                out.push_back({role, when, static_cast<double>(in.pointer.x), static_cast<double>(in.pointer.y)});
            } else if (in.kind == platform::RecordedInput::Kind::key && !(in.flags & platform::KEYEVENTF_KEYUP)) {
                out.push_back({in.vk == 27 ? "ESC" : std::to_string(in.vk), when});
            }
        }
        return out;
    }
    bool landed_in(const SentPress& press, const std::string& role) const {
        const Rect& rect = controls.at(role);
        return press.x >= rect.left() && press.x < rect.right() && press.y >= rect.top() && press.y < rect.bottom();
    }
    std::vector<std::string> pressed() {
        std::vector<std::string> out;
        for (const SentPress& p : presses()) out.push_back(p.what);
        return out;
    }

    fixtures::ShippedResourceScope resources;
    fixtures::RulesScope rules;
    // The service holds the configured manager's snapshot: the shipped rules too.
    fixtures::InstalledShippedRules installed;
    // The process's rules stay put while a test runs, so the service's
    // boundary never swaps the scoped rules for the shipped ones.
    ExecutionRules::Hold rules_hold = execution_rules::manager()->hold();
    GameDesk g;
    fixtures::TempDir store_dir;
    Store store;
    Service service;
    // The pool's popup controls by role, which name the presses.
    std::map<std::string, Rect> controls;
    std::shared_ptr<UiRouteRuntime> runtime;
    std::shared_ptr<GameWindow> window;
    std::shared_ptr<fixtures::AnnotatedOcrEngine> engine = std::make_shared<fixtures::AnnotatedOcrEngine>();
    base::MonoTime start{};
    std::vector<std::string> lines;
    // Runs once for each press, after the program reported it.
    std::function<void(const SentPress&)> react;

    // Runs for every status line, after it was recorded.
    std::function<void(const std::string&)> on_line;

    // The status door of the desk's service; a second service on the same
    // desk (a resumed job) reports through it too.
    void on_status(const std::string& line) {
        lines.push_back(line);
        if (on_line) on_line(line);
        const std::vector<SentPress> sent = presses();
        while (reacted_ < sent.size()) {
            const SentPress press = sent[reacted_++];
            if (react) react(press);
        }
    }

private:
    std::size_t reacted_ = 0;
};

using PopupDesk = BasicPopupDesk<>;

}  // namespace mini_torvek
