// Strict JSON reading against nlohmann's plain parse of the same bytes, and
// canonical writing plus SHA-256 of a mid-sized document.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"

namespace {
using nlohmann::json;

// A document shaped like the program's own state: objects of mixed values,
// Korean text, nested arrays.
std::string make_document(std::size_t target_bytes) {
    json rows = json::array();
    std::string text;
    for (std::size_t i = 0; text.size() < target_bytes; ++i) {
        rows.push_back({{"id", i},
                        {"label", "채집 작업 " + std::to_string(i)},
                        {"ratio", 0.125 * static_cast<double>(i % 97)},
                        {"done", i % 3 == 0},
                        {"tags", {"gathering", "queue", nullptr}},
                        {"detail", {{"x", static_cast<int>(i) * 7}, {"y", -static_cast<int>(i)}, {"scale", 1.5e-5}}}});
        if (i % 256 == 0) text = rows.dump();
    }
    return json{{"schema", 1}, {"rows", rows}}.dump();
}

const std::string& doc_1mb() {
    static const std::string doc = make_document(1u << 20);
    return doc;
}

void BM_PlainParse1MB(benchmark::State& state) {
    const std::string& doc = doc_1mb();
    for (auto _ : state) {
        auto v = json::parse(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_PlainParse1MB)->Unit(benchmark::kMillisecond);

void BM_StrictParse1MB(benchmark::State& state) {
    const std::string& doc = doc_1mb();
    for (auto _ : state) {
        auto v = base::parse_strict(doc);
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_StrictParse1MB)->Unit(benchmark::kMillisecond);

void BM_CanonicalDumpAndSha256_100KB(benchmark::State& state) {
    const json value = json::parse(make_document(100u * 1024u));
    for (auto _ : state) {
        const std::string text = base::dump_canonical(value);
        auto digest = base::sha256_hex(text);
        benchmark::DoNotOptimize(digest);
    }
}
BENCHMARK(BM_CanonicalDumpAndSha256_100KB)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
