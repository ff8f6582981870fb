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

// Two tools, so that the small status answer is not slowed by a scenario
// file that also holds the large bag.
struct Tool {
    fs::path root = fs::temp_directory_path() / ("torvek-bench-" + base::random_hex(12));
    fixtures::FakeCli cli{root / "status"};
    fixtures::FakeCli bag{root / "bag"};
    Tool() {
        cli.reply("status", json{{"pipe", "connected"}});
        // Sized row by row: dumping the whole list after every row would
        // take quadratic time before the first measurement.
        json items = json::array();
        for (std::size_t size = 0; size < (1u << 20);) {
            json row = {{"DisplayName", "철광석 " + std::to_string(items.size())},
                        {"Location", "inventory"},
                        {"Category", "ore"},
                        {"Count", items.size()}};
            size += row.dump().size() + 1;
            items.push_back(std::move(row));
        }
        bag.reply("get_items", json{{"items", items}});
    }
    ~Tool() { fs::remove_all(root); }
};

Tool& tool() {
    static Tool instance;
    return instance;
}

std::string bare_run(const fixtures::FakeCli& cli, const std::string& command) {
    platform::SpawnOptions o;
    o.arguments = {cli.executable().string(), command};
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
BENCHMARK(BM_ConnectorStatus)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_BareStatus(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bare_run(tool().cli, "status"));
}
BENCHMARK(BM_BareStatus)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_ConnectorItems(benchmark::State& state) {
    mini_torvek::Connector connector(tool().bag.executable());
    for (auto _ : state) benchmark::DoNotOptimize(connector.call("get_items", {}, std::chrono::seconds(5)));
}
BENCHMARK(BM_ConnectorItems)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

void BM_BareItems(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(json::parse(bare_run(tool().bag, "get_items")));
}
BENCHMARK(BM_BareItems)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
