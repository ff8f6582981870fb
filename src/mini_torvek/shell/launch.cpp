#include "mini_torvek/shell/launch.hpp"

#include <algorithm>
#include <stdexcept>

#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/product.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/message_box.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;

namespace {
bool has(const std::vector<std::string>& args, std::string_view flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
}
}  // namespace

Role choose_role(const std::vector<std::string>& arguments) {
    if (arguments.size() == 1 && arguments[0] == "--ui-check") return Role::ui_check;
    if (has(arguments, "--map-readonly-broker")) return Role::map_reader;
    if (has(arguments, "--quest-readonly-reader")) return Role::quest_reader;
    if (has(arguments, "--engine-worker")) return Role::engine_child;
    if (has(arguments, "--self-test")) return Role::self_test;
    return Role::window_host;
}

std::optional<fs::path> configure_data_path(const std::vector<std::string>& arguments, std::string_view product) {
    if (find_product(product) == nullptr) throw std::invalid_argument(std::string(MSG_UNKNOWN_SCOPE));
    const auto count = std::count(arguments.begin(), arguments.end(), "--data-dir");
    if (count == 0) return std::nullopt;
    if (count != 1) throw std::invalid_argument(std::string(MSG_DATA_DIR_TWICE));
    const auto at = std::find(arguments.begin(), arguments.end(), "--data-dir");
    if (at + 1 == arguments.end() || (at + 1)->starts_with("--")) {
        throw std::invalid_argument(std::string(MSG_DATA_DIR_MISSING));
    }
    std::string text = *(at + 1);
    if (text == "~" || text.starts_with("~/")) {
        if (auto home = platform::get_env("HOME")) text = *home + text.substr(1);
    }
    const fs::path folder(text);
    std::error_code ec;
    if (!folder.is_absolute() || !fs::is_directory(folder, ec)) {
        throw std::invalid_argument(std::string(MSG_DATA_DIR_INVALID) + path_text(text));
    }
    const fs::path state = plain_data_file(folder / "settings" / "state.json");
    if (!fs::is_regular_file(fs::symlink_status(state, ec))) {
        throw std::invalid_argument(std::string(MSG_DATA_DIR_NO_STATE));
    }
    return fs::canonical(folder);
}

bool configure_launch(const std::vector<std::string>& arguments, std::string_view product,
                      std::optional<fs::path>& data_root) {
    try {
        data_root = configure_data_path(arguments, product);
        return true;
    } catch (const std::exception& ex) {
        const ProductRow* row = find_product(product);
        const std::string name(row ? row->name : product_row(PRODUCT_ID).name);
        platform::show_error_box(name + std::string(LAUNCH_ERROR_CAPTION_TAIL),
                                 std::string(LAUNCH_ERROR_TEXT) + "\n\n" + ex.what());
        return false;
    }
}

}  // namespace mini_torvek
