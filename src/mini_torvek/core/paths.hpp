#pragma once
// Where the program's folders are: the install folder, the read-only
// resources and the data root with its sections. Every folder of user data is
// created through contained_directory, which refuses links, and every user
// data file passes plain_data_file before it is read or replaced.
//
// Shares its name with torvek2/ui/paths: the quest engine's folders follow the
// selected engine update and are kept apart from these on purpose.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mini_torvek {

inline constexpr std::string_view DATA_FOLDER_NAME = "user-data";

inline constexpr std::string_view MSG_DATA_ROOT_LINKED =
    "미니 데이터 경로에 링크가 있습니다. 일반 로컬 폴더를 사용해 주세요.";
inline constexpr std::string_view MSG_BAD_PART = "잘못된 내장 화면 하위 경로";
inline constexpr std::string_view MSG_SECTION_LINKED = "내장 화면 데이터 경로에 링크가 있습니다.";
inline constexpr std::string_view MSG_OUT_OF_ROOT = "데이터 경로 범위 이탈";
inline constexpr std::string_view MSG_DATA_UNWRITABLE =
    "미니 사용자 데이터 폴더에 쓸 수 없습니다. 프로그램 옆에 데이터를 만들 수 있는 로컬 위치를 사용해 주세요. "
    "다른 폴더로 우회하거나 권한을 자동 변경하지 않습니다.";
inline constexpr std::string_view MSG_DATA_FILE_LINKED =
    "사용자 데이터 파일 경로에 링크가 있습니다. 일반 로컬 폴더를 사용해 주세요.";
inline constexpr std::string_view MSG_DATA_FILE_IS_FOLDER = "사용자 데이터 파일 자리에 폴더가 있습니다: ";

// True inside an engine child (its environment names the engine pipe, or the
// child has marked itself after taking the pipe's name out of its environment).
bool in_engine_child();
// True in the engine child and in every engine module it loads (a module has
// its own copy of the child's mark but is handed its folders by the
// launcher); an empty pipe variable marks no child.
bool runs_as_engine_child();
// Called by the engine child before it removes the pipe's name from its
// environment, so the folders it uses stay those of an engine child.
void mark_engine_child();

// Inside an engine module the launcher names the folders in the
// controller's options: a module has its own copy of this state and never
// sees the engine child's mark, so without this resource_dir() would answer
// the program's own folder even for an update's engine.
void set_engine_folders(const std::filesystem::path& install, const std::filesystem::path& resources);

std::filesystem::path install_dir();
std::filesystem::path resource_dir();
// The data root, created (link-checked) when missing.
std::filesystem::path data_dir();

std::filesystem::path settings_dir(const std::optional<std::filesystem::path>& root = std::nullopt);
std::filesystem::path logs_dir(const std::optional<std::filesystem::path>& root = std::nullopt);
std::filesystem::path runtime_dir(const std::optional<std::filesystem::path>& root = std::nullopt);
std::filesystem::path exports_dir(const std::optional<std::filesystem::path>& root = std::nullopt);

// Creates and returns `location` joined with the single-name `parts`.
// Refusals: std::runtime_error with the messages above, std::invalid_argument
// (MSG_BAD_PART) for a part that is not one plain name.
std::filesystem::path contained_directory(const std::filesystem::path& location,
                                          const std::vector<std::string>& parts = {});

// Returns the absolute path of a user-data file after the link and folder
// checks; creates nothing. A missing file is fine.
std::filesystem::path plain_data_file(const std::filesystem::path& path);

// True for a symbolic link or a junction.
bool linked(const std::filesystem::path& path);

// A path as text for a user-facing message. Messages travel as UTF-8, so
// bytes of the name that are not UTF-8 are shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace mini_torvek
