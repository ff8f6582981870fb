// The client source check as preparation sees it:
//   (a) ClientSourceMapping::read with nothing changed, against bare
//       file_identity calls on the same files (index, listed files, blob);
//   (b) semantic_projection of a 16 MiB synthetic container, against
//       SHA-256 of the same bytes;
//   (c) a cold MMML verification accepted through the stored record, against
//       reading and hashing the index and blob bytes.
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/mmml_builder.hpp"
#include "fixtures/resource_package.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/unity_ui.hpp"
#include "mini_torvek/memory/client_source_mapping.hpp"
#include "mini_torvek/memory/mmml_semantics.hpp"
#include "mini_torvek/memory/mmml_source.hpp"
#include "platform/fs.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A container of about `bytes` bytes: the kit's minimal one with many more
// functions of repeated code on its root object.
std::string large_mmml(std::size_t bytes) {
    auto c = fixtures::minimal_mmml();
    const fixtures::MmmlFunction pattern = c.functions[0];
    fixtures::MmmlFunction big = pattern;
    big.descriptors.clear();
    big.code.clear();
    for (int i = 0; i < 400; ++i) big.code.insert(big.code.end(), pattern.code.begin(), pattern.code.end() - 1);
    big.code.push_back(pattern.code.back());
    const std::size_t one = fixtures::encode_mmml(c).size();
    auto probe = c;
    probe.namespaces[0].objects[0].functions.push_back({"Probe", static_cast<std::uint32_t>(probe.functions.size())});
    probe.functions.push_back(big);
    const std::size_t per = fixtures::encode_mmml(probe).size() - one;
    for (std::size_t k = 0; one + k * per < bytes; ++k) {
        c.namespaces[0].objects[0].functions.push_back({"Init" + std::to_string(k), static_cast<std::uint32_t>(c.functions.size())});
        c.functions.push_back(big);
    }
    return fixtures::encode_mmml(c);
}

// A kit client whose contract lists its stored record.
struct Client {
    fixtures::TempDir dir;
    fs::path root = dir / "client";
    json contract;
    std::vector<fs::path> files;

    explicit Client(const std::string& mmml) {
        fixtures::write_client_folder(root);
        fixtures::write_text(root / "UnityPlayer.dll", fixtures::unity_player_pe().file);
        const auto package = fixtures::write_client_package(root, mmml);
        const auto& record = package.find(mini_torvek::MMML_ASSET);
        contract = mini_torvek::source_contract();
        contract["variants"] = json::array({{{"decoded_sha256", base::sha256_hex(mmml)},
                                             {"encoded_records",
                                              {{{"sha256", base::sha256_hex(record.stored)}, {"offset", record.offset}, {"bytes", record.stored.size()}}}}}});
        files.push_back(root / "ResourcesPackage/Starter/index");
        for (const auto& [name, entry] : contract["native_sources"].items()) files.push_back(root / name);
        files.push_back(root / record.blob_path);
    }
};

void BM_MappingReadUnchanged(benchmark::State& state) {
    Client client(fixtures::synthetic_mmml());
    mini_torvek::ClientSourceMapping mapping([&](std::uint32_t) { return client.root; }, &client.contract);
    // The root reader answers the folder, so no game process need exist.
    const std::uint32_t pid = 4242;
    mapping.read(pid);
    for (auto _ : state) benchmark::DoNotOptimize(mapping.read(pid));
}
BENCHMARK(BM_MappingReadUnchanged);

void BM_BareIdentities(benchmark::State& state) {
    Client client(fixtures::synthetic_mmml());
    for (auto _ : state) {
        for (const auto& f : client.files) benchmark::DoNotOptimize(platform::file_identity(f));
    }
}
BENCHMARK(BM_BareIdentities);

const std::string& container16() {
    static const std::string c = large_mmml(16u << 20);
    return c;
}

void BM_SemanticProjection16MiB(benchmark::State& state) {
    const std::string& c = container16();
    const json opcodes(fixtures::mmml_opcodes());
    for (auto _ : state) benchmark::DoNotOptimize(mini_torvek::semantic_projection(c, opcodes));
    state.counters["bytes"] = static_cast<double>(c.size());
}
BENCHMARK(BM_SemanticProjection16MiB)->Unit(benchmark::kMillisecond);

void BM_Sha256Of16MiB(benchmark::State& state) {
    const std::string& c = container16();
    for (auto _ : state) benchmark::DoNotOptimize(base::sha256_hex(c));
}
BENCHMARK(BM_Sha256Of16MiB)->Unit(benchmark::kMillisecond);

void BM_ColdVerificationByStoredRecord(benchmark::State& state) {
    Client client(container16());
    const std::string canonical = client.contract["canonical_sha256"].get<std::string>();
    for (auto _ : state) benchmark::DoNotOptimize(mini_torvek::verify_mmml_source(client.root, canonical, &client.contract));
    state.counters["blob_bytes"] = static_cast<double>(fs::file_size(client.files.back()));
}
BENCHMARK(BM_ColdVerificationByStoredRecord)->Unit(benchmark::kMillisecond);

void BM_ReadAndHashIndexAndBlob(benchmark::State& state) {
    Client client(container16());
    const fs::path index = client.files.front();
    const fs::path blob = client.files.back();
    for (auto _ : state) {
        benchmark::DoNotOptimize(base::sha256_hex(fixtures::read_text(index)));
        benchmark::DoNotOptimize(base::sha256_hex(fixtures::read_text(blob)));
    }
}
BENCHMARK(BM_ReadAndHashIndexAndBlob)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
