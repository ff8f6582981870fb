// The settings import's preview of a 4 MB older-edition state.json (strict
// read, schema cleaning, every queue task normalised, the plan) against the
// bare strict parse of the same text, and the confirmed import (byte-exact
// backup, then the Store's synced save) against one bare synced atomic write
// of the same state. Both pairs run in the same process on the same data.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/controller/settings_import.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/store.hpp"

namespace {
namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;
namespace import = mini_torvek::settings_import;

// The fixture file of the import tests, grown to just under 4 MB: two
// thousand queue tasks and a long excluded display log, as an older edition
// that kept its logs in state.json wrote them.
std::string older_state() {
    std::ifstream in(fs::path(TORVEK_SOURCE_DIR) / "tests" / "fixtures" / "settings_import" / "older-state.json");
    std::stringstream text;
    text << in.rdbuf();
    ordered doc = ordered::parse(text.str());
    for (int i = 0; i < 2000; ++i) {
        doc["life_queue"]["items"].push_back(
            {{"id", "old-" + std::to_string(i)},
             {"status", "pending"},
             {"params", i % 2 ? ordered{{"kind", "delay"}, {"seconds", 5 + i % 50}}
                              : ordered{{"kind", "gather"}, {"node_id", "apple-tree"}, {"mode", "actions"}, {"goal", 1 + i}}}});
    }
    const ordered row = {{"at", "2026-11-30T12:00:00Z"}, {"message", "채집 완료 · 사과나무 · 1회"}, {"event", "gather"}};
    const std::size_t row_bytes = row.dump().size() + 1;
    const std::size_t room = import::MAX_DOCUMENT_BYTES - 200 - doc.dump().size();
    doc["logs"] = ordered::array();
    for (std::size_t i = 0; i < room / row_bytes; ++i) doc["logs"].push_back(row);
    return doc.dump();
}

const std::string& document() {
    static const std::string text = [] {
        mini_torvek::use_catalog_folder(fixtures::shipped_resources());
        return older_state();
    }();
    return text;
}

struct Folder {
    fs::path root = fs::temp_directory_path() / ("torvek-bench-" + base::random_hex(12));
    Folder() { fs::create_directories(root / "settings"); }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void BM_Preview(benchmark::State& state) {
    const std::string& text = document();
    const ordered current = ordered::object();
    for (auto _ : state) {
        auto plan = import::prepare(text, current, "state.json");
        benchmark::DoNotOptimize(plan);
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Preview)->Unit(benchmark::kMillisecond);

void BM_PreviewBareParse(benchmark::State& state) {
    const std::string& text = document();
    for (auto _ : state) {
        auto doc = base::parse_strict(text);
        benchmark::DoNotOptimize(doc);
    }
}
BENCHMARK(BM_PreviewBareParse)->Unit(benchmark::kMillisecond);

// The current state the confirmed import backs up and replaces: the plan's
// candidate over a state of the same size.
void BM_ConfirmedImport(benchmark::State& state) {
    const ordered current = ordered::object();
    const import::Plan plan = import::prepare(document(), current, "state.json");
    Folder folder;
    mini_torvek::Store store(folder.root);
    const ordered value = import::candidate(plan, current, "2026-12-16T00:00:00Z");
    store.update([&](mini_torvek::StateDocument& doc) { doc = value; });
    for (auto _ : state) {
        auto backup = import::commit(store, value, {}, base::system_clock().utc_now());
        state.PauseTiming();
        fs::remove(backup);
        state.ResumeTiming();
    }
    state.counters["bytes"] = static_cast<double>(fs::file_size(store.path()));
}
BENCHMARK(BM_ConfirmedImport)->Unit(benchmark::kMillisecond);

void BM_ConfirmedImportBareWrite(benchmark::State& state) {
    const ordered current = ordered::object();
    const import::Plan plan = import::prepare(document(), current, "state.json");
    const ordered value = import::candidate(plan, current, "2026-12-16T00:00:00Z");
    Folder folder;
    const fs::path target = folder.root / "settings" / "state.json";
    base::AtomicWriteOptions options;
    options.sync = true;
    for (auto _ : state) {
        base::write_file_atomic(target, value.dump(2, ' ', false), options);
    }
}
BENCHMARK(BM_ConfirmedImportBareWrite)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
