// Round trip of a page request through EngineClient to a live engine child and
// back, against a bare echo of the same message bytes over the same kind of
// socket, for a small request and for a 1 MB payload.
#include <filesystem>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "fixtures/engine_fixtures.hpp"
#include "mini_torvek/shell/engine_client.hpp"
#include "mini_torvek/shell/engine_protocol.hpp"
#include "platform/message_pipe.hpp"

namespace {
using nlohmann::json;
namespace fs = std::filesystem;

json payload_of(std::int64_t bytes) {
    if (bytes == 0) return {{"n", 1}, {"tag", "snapshot"}};
    return {{"s", std::string(static_cast<std::size_t>(bytes), 'a')}};
}

mini_torvek::EngineClient& client() {
    static const fs::path data = fs::temp_directory_path() / "torvek-bench-engine";
    static std::unique_ptr<mini_torvek::EngineClient> instance = [] {
        fs::create_directories(data);
        // The program's child running the test engine, whose echo answers
        // the payload as it came.
        mini_torvek::EngineClientOptions o;
        o.install_root = fixtures::test_engine_folder("A");
        o.command = std::vector<std::string>{std::string(TORVEK_BIN_DIR) + "/torvek-app", "--engine-worker"};
        o.location = data;
        auto engine = std::make_unique<mini_torvek::EngineClient>(o);
        engine->call("__activate__");
        return engine;
    }();
    return *instance;
}

void BM_EngineClientRoundTrip(benchmark::State& state) {
    auto& engine = client();
    const json payload = payload_of(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(engine.call("__test_echo__", payload));
    }
}

void BM_BareEcho(benchmark::State& state) {
    auto [near, far] = platform::pipe_pair();
    std::jthread echo([far = far.get()] {
        while (auto message = far->receive(mini_torvek::MAX_MESSAGE)) far->send(*message);
    });
    const std::string bytes =
        mini_torvek::encode({{"id", 1}, {"action", "__test_echo__"}, {"payload", payload_of(state.range(0))}});
    for (auto _ : state) {
        near->send(bytes);
        benchmark::DoNotOptimize(near->receive(mini_torvek::MAX_MESSAGE));
    }
    near->shutdown();
}

BENCHMARK(BM_EngineClientRoundTrip)->Arg(0)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_BareEcho)->Arg(0)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
