// libFuzzer target for the client's resource package index (records,
// groups, hashes, packed paths, buckets and the directory, name and postfix
// pools), looked up for the compiled MMML asset as the client-file check
// does. Any input must end in a record reference or a MemoryValueError:
// never a crash, a hang, a leak or another kind of failure.
#include <cstdint>
#include <string>
#include <string_view>

#include "mini_torvek/memory/mmml_source.hpp"
#include "mini_torvek/memory/native_readonly.hpp"

using namespace mini_torvek;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        package_asset_reference(input, MMML_ASSET);
    } catch (const MemoryValueError&) {
    }
    return 0;
}
