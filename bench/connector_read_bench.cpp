// The connector's overhead over the tool's own process: an unbound
// read("status") through Connector against a bare spawn of the same
// executable and arguments reading its output to the end (a blocking
// waitpid, as a careful engineer would write it), and a 1 MB
// get_items answer through Connector against bare spawn, read and parse,
// in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/digest.hpp"
#include "fixtures/fake_cli.hpp"
#include "mini_torvek/gameio/connector.hpp"

extern char** environ;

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

// The plain way to run the tool and take its answer: spawn it with both
// streams piped, read them until both close, then block in waitpid.
std::string bare_run(const fixtures::FakeCli& cli, const std::string& command) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    const std::string exe = cli.executable().string();
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(command.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("spawn");
    std::string output, error;
    char buffer[65536];
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    while (p[0].fd >= 0 || p[1].fd >= 0) {
        if (::poll(p, 2, -1) < 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || p[i].revents == 0) continue;
            const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? output : error).append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(p[i].fd);
                p[i].fd = -1;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return output;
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
