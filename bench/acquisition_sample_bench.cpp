// One collector sample of an unchanged 2,000-row bag (the fake tool's
// get_items, tokens from a scripted reader, the tracker's observe) against
// the bare call("get_items") of the same answer, in the same run: the
// tool's process should dominate.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "fixtures/fake_cli.hpp"
#include "mini_torvek/gameio/acquisition.hpp"
#include "mini_torvek/gameio/acquisition_reader.hpp"
#include "mini_torvek/gameio/chat_identity.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/gameio/server_event.hpp"

namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace mini_torvek;

// One game window that never goes away.
class SteadyGame final : public CharacterReader {
public:
    std::optional<bool> client_alive(const GameToken&) override { return true; }

protected:
    GameToken locate() override { return GameToken{0x100, 4242}; }
};

// A capture that never starts: the sample stays unidentified.
class IdleCapture final : public CaptureSource {
public:
    void start() override {}
    bool restart() override { return false; }
    void close() override {}
    CaptureSnapshot snapshot() override {
        CaptureSnapshot s;
        s.pid = 4242;
        return s;
    }
    std::optional<ServerEvent> next_event() override { return std::nullopt; }
    bool wait_ready(std::chrono::milliseconds) override { return false; }
};

void BM_CollectorSampleVsBareItems(benchmark::State& state) {
    const fs::path root = fs::temp_directory_path() / ("torvek-bench-" + base::random_hex(12));
    {
        fixtures::FakeCli cli(root / "cli");
        json items = json::array();
        for (int i = 0; i < 2000; ++i) {
            items.push_back({{"DisplayName", "재료 " + std::to_string(i)},
                             {"Category", "재료"},
                             {"Count", i + 1},
                             {"Location", i % 4 == 0 ? "account_storage" : "inventory"}});
        }
        cli.reply("get_items", json{{"items", items}});
        cli.reply("get_my_info", json{{"RealmName", "류트"}, {"Title", "모험가"}});
        auto tracker = std::make_shared<AcquisitionTracker>(root / "acq.sqlite3", base::system_clock());
        auto connector = std::make_shared<Connector>(cli.executable());
        CollectorOptions options;
        options.reader = std::make_shared<SteadyGame>();
        // Packet mode (a collector without a sender identifies by name); the
        // probe is never sent here.
        options.sender = [](const std::string&, const std::function<void(const std::string&)>&,
                            const std::function<void()>&) { return json{{"status", "not_sent"}, {"attempted", false}}; };
        static const EchoRules none;
        options.identity_factory = [](std::uint32_t pid) {
            return std::make_shared<ChatIdentityResolver>(
                pid, [](std::uint32_t, StreamFactory, EventSink, StateSink) { return std::make_shared<IdleCapture>(); },
                base::system_clock(), base::Seconds{12.0}, base::Seconds{10.0}, &none);
        };
        AcquisitionCollector collector(tracker, connector, options);
        collector.sample_once();  // the baseline

        using Seconds = std::chrono::duration<double>;
        double sampled = 0, bare = 0;
        const auto timed = [](const auto& work) {
            const auto t0 = std::chrono::steady_clock::now();
            work();
            return Seconds(std::chrono::steady_clock::now() - t0).count();
        };
        const auto sample = [&] { collector.sample_once(); };
        const auto bare_read = [&] { benchmark::DoNotOptimize(connector->call("get_items", {}, std::chrono::seconds(5))); };
        bool sample_first = true;
        for (auto _ : state) {
            // Alternate which run goes first, so that neither always follows
            // the other's child process and database write.
            if (sample_first) {
                sampled += timed(sample);
                bare += timed(bare_read);
            } else {
                bare += timed(bare_read);
                sampled += timed(sample);
            }
            sample_first = !sample_first;
        }
        const double n = static_cast<double>(state.iterations());
        state.counters["sample_ms"] = 1000 * sampled / n;
        state.counters["bare_ms"] = 1000 * bare / n;
        state.counters["ratio"] = sampled / bare;
    }
    fs::remove_all(root);
}
BENCHMARK(BM_CollectorSampleVsBareItems)->Unit(benchmark::kMillisecond)->MinTime(5.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
