// Validating a stored spot move whose map image is 8 MB (every validation
// hashes the image again: at prepare, launch and run), beside one bare
// SHA-256 of that file.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/random.hpp"
#include "torvek_map/contracts.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// One region map with an 8 MB image and one marker on it.
struct Bundle {
    fs::path root = fs::temp_directory_path() / ("torvek-bench-bundle-" + base::random_hex(12));
    json payload;
    Bundle() {
        std::string image(8 * 1024 * 1024, '\0');
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 2654435761u) >> 13);
        write(root / "assets" / "map.png", image);
        const std::string digest = base::sha256_hex(image);
        const json manifest{{"schema", 1},
                            {"maps", {{{"resource", "Dunbarton"}, {"title", "던바튼"}, {"image", "assets/map.png"}}}},
                            {"markers", {{{"key", "npc"}, {"name", "에이라"}, {"resource", "Dunbarton"},
                                          {"world_data_key", "dunbarton"}, {"uv", {0.25, 0.5}},
                                          {"world_position", {-2000, 0, 0}}}}}};
        const json coordinates{{"schema", 1},
                               {"game_spaces", json::array()},
                               {"maps", {{{"resource", "Dunbarton"}, {"map_type", 2}, {"world_data_key", "dunbarton"},
                                          {"world_size", 8000}, {"image_sha256", digest}}}}};
        write(root / "assets" / "manifest.json", manifest.dump());
        write(root / "data" / "coordinates.json", coordinates.dump());
        write(root / "data" / "bundle.json",
              json{{"schema", 1},
                   {"bundle_id", "bench"},
                   {"source_version", json::object()},
                   {"files",
                    {{"assets/manifest.json", base::file_sha256(root / "assets" / "manifest.json")},
                     {"data/coordinates.json", base::file_sha256(root / "data" / "coordinates.json")}}}}
                  .dump());
        payload = {{"kind", "map_move"}, {"action", "walk"}, {"method", "spot"}, {"bundle_id", "bench"}, {"map_module", 1},
                   {"destination", {{"uv", {0.25, 0.5}}, {"resource", "Dunbarton"}, {"image_sha256", digest},
                                    {"expected_owner", nullptr}, {"world_data_key", "dunbarton"}, {"marker_key", "npc"}}}};
    }
    ~Bundle() { fs::remove_all(root); }
};

void BM_ValidateSpotPayload(benchmark::State& state) {
    Bundle bundle;
    const torvek_map::Atlas atlas(bundle.root);
    for (auto _ : state) benchmark::DoNotOptimize(atlas.validate(bundle.payload));
}
BENCHMARK(BM_ValidateSpotPayload)->Unit(benchmark::kMillisecond);

void BM_BareImageSha256(benchmark::State& state) {
    Bundle bundle;
    const fs::path image = bundle.root / "assets" / "map.png";
    for (auto _ : state) benchmark::DoNotOptimize(base::file_sha256(image));
}
BENCHMARK(BM_BareImageSha256)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
