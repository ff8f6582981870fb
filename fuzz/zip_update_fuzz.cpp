// libFuzzer target for update archives as they arrive in the inbox or from a
// download: the input is a ZIP file, opened and checked as the update system
// does (end records, central directory, local headers, entry rules,
// manifest) and, when it passes, every listed member read with its size and
// digest checks. Any input must end in a pass, an UpdatePackageError or a
// ZipError: never a crash, a leak or another kind of failure. An archive that
// passes has entries that lie inside the file, one after another.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "mini_torvek/shell/update_format.hpp"
#include "mini_torvek/shell/zip_reader.hpp"
#include "platform/fs.hpp"

using namespace mini_torvek;
namespace fs = std::filesystem;

namespace {

using fuzz_support::bug;

const fs::path& input_path() {
    static const fs::path path = fuzz_support::scratch_path("zip_update_fuzz").string() + ".zip";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    {
        std::FILE* f = std::fopen(input_path().c_str(), "wb");
        if (f == nullptr) bug("cannot write the input file");
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    try {
        platform::ReadOnlyFile file(input_path());
        const auto archive = update_format::open_archive(file);
        // Every accepted entry lies in the file, one after another.
        std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
        for (const ZipEntry& e : archive->entries()) spans.emplace_back(e.header_offset, e.compressed_size);
        std::sort(spans.begin(), spans.end());
        for (std::size_t i = 0; i < spans.size(); ++i) {
            if (spans[i].first + spans[i].second > size) bug("an entry lies past the end of the file");
            if (i + 1 < spans.size() && spans[i].first + 30 + spans[i].second > spans[i + 1].first) {
                bug("two entries overlap");
            }
        }
        const update_format::Inspection checked = update_format::inspect(*archive);
        for (const auto& [path, digest] : checked.manifest()["files"].items()) {
            update_format::read_member(*archive, checked.entries.at(path), digest.get<std::string>());
        }
    } catch (const UpdatePackageError&) {
    } catch (const ZipError&) {
    }
    return 0;
}
