// libFuzzer target for the compiled MMML container read from the client's
// files: its tables (names, namespaces, template requirements, functions,
// schemes, prefabs) and the semantic signature over them, with the opcode
// names of the shipped compatibility contract. Any input must end in a
// projection or a MemoryValueError: never a crash, a hang, a leak or another
// kind of failure; a projection's signature is a SHA-256 in hex.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/mmml_semantics.hpp"
#include "mini_torvek/memory/native_readonly.hpp"

using namespace mini_torvek;

namespace {

const nlohmann::json& opcodes() {
    static const nlohmann::json table = [] {
        std::ifstream in(TORVEK_RESOURCES "/ui-rules/mmml-compatibility.json");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto contract = nlohmann::json::parse(text);
        return contract.at("opcodes");
    }();
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        const SemanticProjection p = semantic_projection(input, opcodes());
        if (p.signature.size() != 64 || p.tables_sha256.size() != 64 || p.functions.size() > p.function_count) {
            std::fprintf(stderr, "malformed projection\n");
            std::abort();
        }
    } catch (const MemoryValueError&) {
    }
    return 0;
}
