#include "torvek2/ui/ui_map.hpp"

#include <nlohmann/json.hpp>

#include "torvek2/ui/paths.hpp"
#include "torvek2/ui/settled_file.hpp"

namespace torvek2 {

std::shared_ptr<const nlohmann::json> current_ui_map(const std::filesystem::path& data_root) {
    return settled_json_file(paths::below(data_root, UI_MAP_FILE));
}

}  // namespace torvek2
