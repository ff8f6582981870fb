// The engine boundary's cost: a `snapshot` request through the loaded
// web_controller module's C table, as the engine child serves it up to the
// encoded reply (the module's envelope text spliced into the reply), against
// the same request on an IntegratedController linked in directly plus the one
// encoding of its envelope that the child needs anyway; same process, same run. Also loading the two modules with every
// check against a bare dlopen of the same files.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/shell/engine_loader.hpp"
#include "mini_torvek/shell/engine_protocol.hpp"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

mini_torvek::EngineLoadOptions program_engine() {
    mini_torvek::EngineLoadOptions o;
    o.install_root = TORVEK_BIN_DIR;
    o.resources = fs::path(TORVEK_BIN_DIR) / "resources";
    return o;
}

void serve(benchmark::State& state, mini_torvek::EngineController& controller) {
    const json id = 7;
    const json payload = json::object();
    for (auto _ : state) {
        // As the child does: the engine's own envelope text when it has one.
        if (auto text = controller.request_text("snapshot", payload)) {
            benchmark::DoNotOptimize(mini_torvek::encode_reply_text(id, *text));
        } else {
            benchmark::DoNotOptimize(mini_torvek::encode_reply(id, controller.request("snapshot", payload)));
        }
    }
}

void BM_SnapshotThroughModule(benchmark::State& state) {
    fixtures::TempDir data;
    const auto modules = mini_torvek::load_engine_modules(program_engine());
    mini_torvek::EngineControllerOptions o;
    o.data_path = data.path();
    auto controller = modules->module().create(o);
    serve(state, *controller);
    controller.reset();
}
BENCHMARK(BM_SnapshotThroughModule);

void BM_SnapshotDirect(benchmark::State& state) {
    fixtures::TempDir data;
    mini_torvek::EngineControllerOptions o;
    o.data_path = data.path();
    mini_torvek::IntegratedController controller(o);
    serve(state, controller);
}
BENCHMARK(BM_SnapshotDirect);

void BM_LoadModulesWithChecks(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(mini_torvek::load_engine_modules(program_engine()));
}
BENCHMARK(BM_LoadModulesWithChecks)->Unit(benchmark::kMillisecond);

void BM_LoadModulesBareDlopen(benchmark::State& state) {
    const std::string automation_path = TORVEK_BIN_DIR "/mini_torvek/automation.so";
    const std::string controller_path = TORVEK_BIN_DIR "/mini_torvek/web_controller.so";
    for (auto _ : state) {
        void* automation = ::dlopen(automation_path.c_str(), RTLD_NOW | RTLD_LOCAL);
        void* controller = ::dlopen(controller_path.c_str(), RTLD_NOW | RTLD_LOCAL);
        benchmark::DoNotOptimize(controller);
        ::dlclose(controller);
        ::dlclose(automation);
    }
}
BENCHMARK(BM_LoadModulesBareDlopen)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
