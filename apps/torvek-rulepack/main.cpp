// torvek-rulepack PACK.json [--check]
//
// Recomputes every entry's program_sha256 and the pack's content_sha256, then
// loads the result with the program's own loader, so an edited pack is either
// written back valid or left untouched with the loader's message. With
// --check nothing is written; the exit status says whether the file loads.

#include <cstring>
#include <iostream>
#include <string>

#include "base/atomic_file.hpp"
#include "mini_torvek/layout/ui_rule_pack.hpp"

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "--check") != 0)) {
        std::cerr << "usage: torvek-rulepack PACK.json [--check]\n";
        return 2;
    }
    const std::string path = argv[1];
    try {
        const std::string raw = base::read_file(path);
        if (argc == 3) {
            const mini_torvek::RulePack pack = mini_torvek::load_rule_pack_bytes(raw, path);
            std::cout << pack.pack_id() << " " << pack.revision() << " " << pack.content_sha256() << " ok\n";
            return 0;
        }
        const std::string text = mini_torvek::reseal_rule_pack_bytes(raw);
        const mini_torvek::RulePack pack = mini_torvek::load_rule_pack_bytes(text, path);
        base::write_file_atomic(path, text);
        std::cout << pack.pack_id() << " " << pack.revision() << " " << pack.content_sha256() << " sealed\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << path << ": " << e.what() << "\n";
        return 1;
    }
}
