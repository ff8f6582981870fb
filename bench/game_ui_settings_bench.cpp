// A cached read of the game's UI settings with unchanged files, beside the
// two bare file-status queries it must make anyway.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "base/digest.hpp"
#include "mini_torvek/window/game_ui_settings.hpp"
#include "platform/fs.hpp"

namespace {

namespace fs = std::filesystem;

struct Files {
    fs::path folder;
    Files() {
        folder = fs::temp_directory_path() / ("torvek-bench-prefs-" + base::random_hex(12));
        fs::create_directories(folder);
        std::ofstream(folder / mini_torvek::GAME_PREFS_BASE_FILE)
            << "INT\r\nGraphicsUserSetting.InterfaceStyleType:1\r\nGraphicsUserSetting.InterfaceStyleScale:70\r\n";
        std::ofstream(folder / mini_torvek::GAME_PREFS_JOURNAL_FILE) << "+2:GraphicsUserSetting.InterfaceStyleScale:80\r\n";
    }
    ~Files() { fs::remove_all(folder); }
};

void BM_CachedSettingsRead(benchmark::State& state) {
    Files files;
    mini_torvek::GameUiSettingsReader reader(files.folder);
    if (!reader.read()->available()) state.SkipWithError("settings not readable");
    for (auto _ : state) benchmark::DoNotOptimize(reader.read());
}
BENCHMARK(BM_CachedSettingsRead);

void BM_TwoFileIdentities(benchmark::State& state) {
    Files files;
    const fs::path base = files.folder / mini_torvek::GAME_PREFS_BASE_FILE;
    const fs::path journal = files.folder / mini_torvek::GAME_PREFS_JOURNAL_FILE;
    for (auto _ : state) {
        benchmark::DoNotOptimize(platform::file_identity(base));
        benchmark::DoNotOptimize(platform::file_identity(journal));
    }
}
BENCHMARK(BM_TwoFileIdentities);

}  // namespace

BENCHMARK_MAIN();
