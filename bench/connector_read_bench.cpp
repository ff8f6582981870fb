// The connector's overhead over the tool's own process: an unbound
// read("status") through Connector against a bare spawn of the same
// executable and arguments reading its output to the end, and a 1 MB
// get_items answer through Connector against bare spawn, read and parse,
// in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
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

// Each iteration runs the connector's call and the bare one back to back,
// so both see the same machine load; the counters give each path's mean
// time per call and their ratio.
template <typename Connected, typename Bare>
void alternate(benchmark::State& state, Connected connected, Bare bare) {
    using Seconds = std::chrono::duration<double>;
    double through_connector = 0, bare_total = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(connected());
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(bare());
        auto t2 = std::chrono::steady_clock::now();
        through_connector += Seconds(t1 - t0).count();
        bare_total += Seconds(t2 - t1).count();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["connector_ms"] = 1000 * through_connector / n;
    state.counters["bare_ms"] = 1000 * bare_total / n;
    state.counters["ratio"] = through_connector / bare_total;
}

void BM_StatusConnectorVsBare(benchmark::State& state) {
    mini_torvek::Connector connector(tool().cli.executable());
    alternate(
        state, [&] { return connector.read("status"); }, [] { return bare_run(tool().cli, "status"); });
}
BENCHMARK(BM_StatusConnectorVsBare)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

void BM_ItemsConnectorVsBareParse(benchmark::State& state) {
    mini_torvek::Connector connector(tool().bag.executable());
    alternate(
        state, [&] { return connector.call("get_items", {}, std::chrono::seconds(5)); },
        [] { return json::parse(bare_run(tool().bag, "get_items")); });
}
BENCHMARK(BM_ItemsConnectorVsBareParse)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
