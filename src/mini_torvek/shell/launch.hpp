#pragma once
// The roles of torvek-app, chosen by the command line alone, and the one
// user option of the window host, --data-dir.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mini_torvek {

enum class Role { ui_check, map_reader, quest_reader, engine_child, self_test, window_host };

// The role for the arguments after the program name.
Role choose_role(const std::vector<std::string>& arguments);

inline constexpr std::string_view MSG_UNKNOWN_SCOPE = "Unknown product data scope";
inline constexpr std::string_view MSG_DATA_DIR_TWICE = "--data-dir은 한 번만 지정해 주세요.";
inline constexpr std::string_view MSG_DATA_DIR_MISSING = "--data-dir 뒤에 기존 데이터 폴더의 전체 경로를 지정해 주세요.";
inline constexpr std::string_view MSG_DATA_DIR_INVALID = "기존 데이터 폴더의 올바른 전체 경로가 필요합니다: ";
inline constexpr std::string_view MSG_DATA_DIR_NO_STATE =
    "선택한 폴더에 settings/state.json이 없습니다. 기존 데이터 폴더를 선택해 주세요.";
inline constexpr std::string_view LAUNCH_ERROR_CAPTION_TAIL = " 실행 경로 확인";
inline constexpr std::string_view LAUNCH_ERROR_TEXT = "기존 데이터 폴더를 확인해 주세요. 설정은 변경하지 않았습니다.";

// Validates --data-dir; answers the resolved folder, or nothing without the
// option. Changes no process setting: the window host carries the folder in
// its LaunchOptions and hands it to the engine child. Refusals:
// std::invalid_argument with the messages above, or the user-data file
// check's own errors.
std::optional<std::filesystem::path> configure_data_path(const std::vector<std::string>& arguments,
                                                         std::string_view product);

// Runs the option for the product scope and shows any failure in the
// launch-error box; answers whether the launch may go on, and `data_root`
// holds the checked folder when the option chose one.
bool configure_launch(const std::vector<std::string>& arguments, std::string_view product,
                      std::optional<std::filesystem::path>& data_root);

}  // namespace mini_torvek
