// One guarded click on a prepared reference on the stand-in desktop (zero
// delays, an idle user, the game in front) against a bare hash lookup of the
// reference id plus the stand-in's own recording of the same four events
// (pointer set and read, button down and up); and the same click through the
// job's automation service (input lock, rules hold, stamps and geometry
// reads) against the window's click alone, in one run.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/store/execution_rules.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/game_desk.hpp"
#include "mini_torvek/window/game_window.hpp"

namespace {

using namespace mini_torvek;

const char* const COUNTED[] = {"GetForegroundWindow", "IsWindow",      "IsIconic",        "GetClientRect",
                               "ClientToScreen",      "WindowFromPoint", "GetAncestor",     "SetCursorPos",
                               "GetCursorPos",        "mouse_event",   "GetLastInputInfo", "GetTickCount",
                               "GetAsyncKeyState",    "IsWindowVisible", "GetWindowThreadProcessId"};

int platform_calls(platform::VirtualDesktop& desktop) {
    int n = 0;
    for (const char* name : COUNTED) n += desktop.calls(name);
    return n;
}

void publish_bench_target(FakeRouteRuntime& runtime) {
    CoordinateRecords records;
    records.emplace("target", std::make_shared<const CalculatedTarget>(NormalizedRegion{0.4, 0.4, 0.5, 0.5},
                                                                      Rect(768, 432, 192, 108), "sig",
                                                                      ClientPixelSize{1920, 1080}, "target",
                                                                      nlohmann::json::object(), [] { return true; }));
    runtime.store.publish(records, "prepared:sig");
}

void guarded_click(benchmark::State& state) {
    const fixtures::RulesScope rules(fixtures::shipped_rules());
    GameDesk g;
    auto runtime = g.prepared_runtime();
    GameWindow window(runtime, g.clock, g.reader);
    std::stop_source stop;
    window.bind_automation(stop.get_token(), StatusSink{}, idle_seconds_value(base::Seconds(0)));
    publish_bench_target(*runtime);
    GameWindow::PressHooks hooks;
    hooks.wait = [](base::Seconds) {};
    const int calls_before = platform_calls(*g.desktop);
    std::int64_t presses = 0;
    for (auto _ : state) {
        window.click(runtime->store.ref("target"), hooks);
        ++presses;
    }
    state.counters["platform_calls_per_press"] =
        static_cast<double>(platform_calls(*g.desktop) - calls_before) / static_cast<double>(presses);
}
BENCHMARK(guarded_click)->Unit(benchmark::kMicrosecond);

// The same press through the service's input door: the process-wide input
// lock, one rules hold and coordinate sequence, the idle, foreground, layout
// and ownership checks, then the window's click with the service's waits (on
// the virtual clock, so no real time passes). The previous press time is
// cleared each round, so no press-to-press gap is paid.
void service_click(benchmark::State& state) {
    const fixtures::RulesScope rules(fixtures::shipped_rules());
    GameDesk g;
    fixtures::TempDir data;
    execution_rules::install_manager(std::make_shared<ExecutionRules>(
        data.path() / "execution.json", fixtures::shipped_resources() / "ui-rules" / "execution-default.json", true,
        g.clock));
    Store store(data.path(), g.clock);
    auto runtime = g.prepared_runtime();
    AutomationService service({.store = &store, .clock = &g.clock, .execution_guard = [] {}});
    auto window = std::make_shared<GameWindow>(runtime, g.clock, g.reader);
    window->bind_automation(service.stop_token(), StatusSink{}, [&service] {
        return nlohmann::json(service.input_resume_delay().count());
    });
    service.attach_window(window);
    publish_bench_target(*runtime);
    g.clock.advance(std::chrono::seconds(30));  // the user has been idle for a while
    const int calls_before = platform_calls(*g.desktop);
    std::int64_t presses = 0;
    for (auto _ : state) {
        service.forget_last_paced_press();
        if (!service.input("click", runtime->store.ref("target"))) state.SkipWithError("the press was deferred");
        ++presses;
    }
    state.counters["platform_calls_per_press"] =
        static_cast<double>(platform_calls(*g.desktop) - calls_before) / static_cast<double>(presses);
    execution_rules::install_manager(nullptr);
}
BENCHMARK(service_click)->Unit(benchmark::kMicrosecond);

void bare_lookup_and_events(benchmark::State& state) {
    GameDesk g;
    std::unordered_map<std::string, int> table;
    for (int i = 0; i < 4000; ++i) table.emplace("prepared:demo:" + std::to_string(i) + ":target", i);
    const std::string key = "prepared:demo:1234:target";
    auto& d = *g.desktop;
    for (auto _ : state) {
        benchmark::DoNotOptimize(table.find(key));
        d.set_cursor_pos(900, 500);
        platform::POINT at;
        d.get_cursor_pos(&at);
        d.mouse_event(platform::MOUSEEVENTF_LEFTDOWN, 0, 0, 0, 0);
        d.mouse_event(platform::MOUSEEVENTF_LEFTUP, 0, 0, 0, 0);
    }
}
BENCHMARK(bare_lookup_and_events)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
