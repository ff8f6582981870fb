#pragma once
// The Abyss difficulty table (`ui-rules/source-abyss-difficulties.json`):
// the chips of the Abyss entry screen, in the game's order, with the Korean
// captions the game shows. The dungeon entry route maps the user's chosen
// caption to its chip through `keys`.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace mini_torvek {

class RuleDocuments;

struct AbyssDifficulties {
    std::vector<std::pair<std::string, std::string>> labels;  // role suffix -> caption, in file order
    std::map<std::string, std::string> keys;                  // caption -> role suffix
};

// The table, read once and kept while the file is unchanged. A missing or
// malformed table is a std::runtime_error (it stops a whole preparation).
std::shared_ptr<const AbyssDifficulties> abyss_difficulties(const RuleDocuments& rules);
std::shared_ptr<const AbyssDifficulties> abyss_difficulties(const std::filesystem::path& path);

}  // namespace mini_torvek
