// The connector's overhead over the tool's own process: an unbound
// read("status") through Connector against a bare spawn of the same
// executable and arguments reading its output to the end, and a 1 MB
// get_items answer through Connector against bare spawn, read and parse,
// in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/fake_cli.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "platform/process.hpp"

namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

struct Tool {
    fs::path root = fs::temp_directory_path() / ("torvek-bench-" + base::random_hex(12));
    fixtures::FakeCli cli{root / "cli"};
    Tool() {
        cli.reply("status", json{{"pipe", "connected"}});
        json items = json::array();
        while (items.dump().size() < (1u << 20)) {
            items.push_back({{"DisplayName", "철광석 " + std::to_string(items.size())},
                             {"Location", "inventory"},
                             {"Category", "ore"},
                             {"Count", items.size()}});
        }
        cli.reply("get_items", json{{"items", items}});
    }
    ~Tool() { fs::remove_all(root); }
};

Tool& tool() {
    static Tool instance;
    return instance;
}

std::string bare_run(const std::string& command) {
    platform::SpawnOptions o;
    o.arguments = {tool().cli.executable().string(), command};
    o.environment = platform::current_environment();
    o.pipe_output = true;
    auto child = platform::ChildProcess::spawn(o);
    child->wait_for(std::chrono::seconds(60));
    return child->output(std::chrono::seconds(60)).output;
}

void BM_ConnectorStatus(benchmark::State& state) {
    mini_torvek::Connector connector(tool().cli.executable());
    for (auto _ : state) benchmark::DoNotOptimize(connector.read("status"));
}
BENCHMARK(BM_ConnectorStatus)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BareStatus(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bare_run("status"));
}
BENCHMARK(BM_BareStatus)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_ConnectorItems(benchmark::State& state) {
    mini_torvek::Connector connector(tool().cli.executable());
    for (auto _ : state) benchmark::DoNotOptimize(connector.call("get_items", {}, std::chrono::seconds(5)));
}
BENCHMARK(BM_ConnectorItems)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_BareItems(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(bare_run("get_items")));
}
BENCHMARK(BM_BareItems)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
