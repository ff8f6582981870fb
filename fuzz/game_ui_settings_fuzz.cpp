// libFuzzer target for the game's saved UI settings: after a two-byte length
// (little-endian) the input holds the base preference file and then the change
// journal, both written to a folder and read as the reader reads them. A read
// never throws; an available answer names a known style and a scale within
// the game's four, and an unavailable one carries a reason and no value.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "mini_torvek/window/game_ui_settings.hpp"

using namespace mini_torvek;
namespace fs = std::filesystem;

namespace {

using fuzz_support::bug;

const fs::path& folder() {
    static const fs::path path = [] {
        const fs::path p = fuzz_support::scratch_path("game_ui_settings_fuzz");
        fs::create_directories(p);
        return p;
    }();
    return path;
}

void write(const fs::path& path, std::string_view bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) bug("cannot write an input file");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::size_t cut = std::min<std::size_t>(rest.size(), data[0] | (std::size_t{data[1]} << 8));
    write(folder() / GAME_PREFS_BASE_FILE, rest.substr(0, cut));
    write(folder() / GAME_PREFS_JOURNAL_FILE, rest.substr(cut));
    GameUiSettingsReader reader(folder());
    const GameUiSettingsPtr read = reader.read(true);
    if (!read) bug("no observation");
    if (read->available()) {
        if (read->style != "auto" && read->style != "pc" && read->style != "mobile") bug("unknown style");
        const int p = read->percent;
        if (p != 70 && p != 80 && p != 90 && p != 100) bug("scale out of range");
        if (read->style == "mobile" && p != 100) bug("mobile style with a scale");
    } else if (read->reason.empty() || !read->style.empty() || read->percent != 0) {
        bug("unavailable observation carries a value");
    }
    return 0;
}
