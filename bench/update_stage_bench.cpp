// Staging a 64 MB app update (one large stored model plus the required
// files) and re-verifying the staged folder, each against one bare SHA-256
// pass over the same 64 MB in the same run; staging also for the same
// package deflated. Staging reads the ZIP for its digest, streams every
// member through its digest into the new folder and verifies the folder
// once more, so about three digest passes and one write are expected.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <random>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/update_fixtures.hpp"
#include "mini_torvek/shell/update_packages.hpp"
#include "mini_torvek/shell/update_signature.hpp"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t MODEL_BYTES = 64u * 1024 * 1024;

// Random bytes drawn from 16 values: deflate halves them, as it would a model.
const std::string& model_bytes() {
    static const std::string bytes = [] {
        std::mt19937_64 random(7);
        std::string out(MODEL_BYTES, '\0');
        for (auto& c : out) c = static_cast<char>(random() & 0x0f);
        return out;
    }();
    return bytes;
}

// One bare SHA-256 pass over the 64 MB, in 1 MiB pieces as staging feeds it.
double sha_seconds() {
    const auto start = Clock::now();
    base::Sha256 sha;
    const std::string_view bytes = model_bytes();
    for (std::size_t at = 0; at < bytes.size(); at += 1024 * 1024) sha.update(bytes.substr(at, 1024 * 1024));
    benchmark::DoNotOptimize(sha.finish());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each iteration times one SHA pass next to the operation, so a busy
// machine slows both sides of the ratio alike.
template <class Operation>
void measure(benchmark::State& state, Operation&& operation) {
    double total = 0, sha_total = 0;
    for (auto _ : state) {
        sha_total += sha_seconds();
        const double seconds = operation();
        state.SetIterationTime(seconds);
        total += seconds;
    }
    state.counters["sha_ms"] = sha_total / static_cast<double>(state.iterations()) * 1e3;
    state.counters["x_sha"] = total / sha_total;
}

struct Setup {
    fixtures::TempDir dir;
    fixtures::Ed25519Key key;
    std::shared_ptr<const mini_torvek::update_format::Document> trust;
    std::string name = "model.zip";

    explicit Setup(std::uint16_t method) {
        fixtures::write_install(dir / "install");
        trust = std::make_shared<const mini_torvek::update_format::Document>(
            mini_torvek::update_format::read_json(fixtures::trust_document({&key}).dump()));
        fixtures::PackageDesc desc;
        desc.files["resources/models/large.onnx"] = model_bytes();
        auto members = fixtures::package_members(desc);
        for (auto& m : members) m.method = method;
        const fs::path zip = dir / "install" / "updates" / name;
        fixtures::write_zip(zip, members);
        fixtures::sign_package(zip, key, mini_torvek::update_signature::PACKAGE_DOMAIN, "engine", desc.revision);
    }
};

void stage(benchmark::State& state, std::uint16_t method) {
    Setup s(method);
    int round = 0;
    measure(state, [&] {
        const fs::path state_root = s.dir / ("state-" + std::to_string(round++));
        mini_torvek::UpdatePackages packages(s.dir / "install", state_root, s.trust);
        const auto start = Clock::now();
        benchmark::DoNotOptimize(packages.stage(s.name));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        fs::remove_all(state_root);
        return seconds;
    });
}

void BM_StageStored(benchmark::State& state) { stage(state, 0); }
BENCHMARK(BM_StageStored)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_StageDeflated(benchmark::State& state) { stage(state, 8); }
BENCHMARK(BM_StageDeflated)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ValidateStaged(benchmark::State& state) {
    Setup s(0);
    mini_torvek::UpdatePackages packages(s.dir / "install", s.dir / "install", s.trust);
    const nlohmann::json candidate = packages.stage(s.name);
    measure(state, [&] {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(packages.validate(candidate));
        return std::chrono::duration<double>(Clock::now() - start).count();
    });
}
BENCHMARK(BM_ValidateStaged)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Staging a package of 3,000 small files 110 folders deep (names of about
// 240 characters), against writing the same files bare into one folder
// chain created once. The target is under 3 s a staging.
void BM_StageDeepNames(benchmark::State& state) {
    fixtures::TempDir dir;
    fixtures::Ed25519Key key;
    fixtures::write_install(dir / "install");
    const auto trust = std::make_shared<const mini_torvek::update_format::Document>(
        mini_torvek::update_format::read_json(fixtures::trust_document({&key}).dump()));
    const fixtures::PackageDesc desc = fixtures::deep_names_package(3000, 110);
    const fs::path zip = dir / "install" / "updates" / "deep.zip";
    fixtures::write_package(zip, desc);
    fixtures::sign_package(zip, key, mini_torvek::update_signature::PACKAGE_DOMAIN, "engine", desc.revision);
    int round = 0;
    double total = 0, bare_total = 0;
    for (auto _ : state) {
        const fs::path bare_root = dir / ("bare-" + std::to_string(round));
        auto start = Clock::now();
        fs::path made;
        for (const auto& [path, content] : desc.files) {
            const fs::path file = bare_root / path;
            if (file.parent_path() != made) {
                made = file.parent_path();
                fs::create_directories(made);
            }
            fixtures::write_text(file, content);
        }
        bare_total += std::chrono::duration<double>(Clock::now() - start).count();
        fs::remove_all(bare_root);

        const fs::path state_root = dir / ("state-" + std::to_string(round++));
        mini_torvek::UpdatePackages packages(dir / "install", state_root, trust);
        start = Clock::now();
        benchmark::DoNotOptimize(packages.stage("deep.zip"));
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
        fs::remove_all(state_root);
    }
    state.counters["bare_ms"] = bare_total / static_cast<double>(state.iterations()) * 1e3;
    state.counters["x_bare"] = total / bare_total;
}
BENCHMARK(BM_StageDeepNames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
