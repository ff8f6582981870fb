#pragma once
// The update file picker: the user brings an update ZIP from anywhere into
// the update inbox by choosing it in an open-file dialog. A dialog may stay
// open far longer than a page request may wait, so the dialog and the import
// run on a thread of their own (mini-update-file-picker) and the page polls
// the state. The chosen file is only imported (never opened otherwise, run,
// staged or applied here); the user applies it from the package list.
//
// State: {phase: idle | selecting | importing | selected | cancelled | error},
// `package` ({name, revision, summary}) with selected, `message` with error.
//
// Threads: the page's request threads call start and status; the picker's
// own thread runs the dialog and the import. At most one picker thread runs.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

inline constexpr std::string_view PICKER_TITLE = "업데이트 ZIP 파일 선택";
inline constexpr std::string_view PICKER_FILTER_NAME = "업데이트 ZIP (*.zip)";
inline constexpr std::string_view PICKER_FILTER_PATTERN = "*.zip";
inline constexpr std::string_view MSG_PICKER_UNAVAILABLE = "업데이트 중이거나 프로그램 종료 중입니다.";
inline constexpr std::string_view MSG_PICKER_DIALOG_FAILED = "업데이트 파일 선택창 오류: ";

// Runs the dialog and answers the chosen path, or nothing when the user
// closed it without a file; a dialog failure raises.
using FileChooser = std::function<std::optional<std::filesystem::path>()>;
// The inbox import: answers at least {name, revision, summary}.
using PackageImporter = std::function<nlohmann::json(const std::filesystem::path&)>;

class UpdateFilePicker {
public:
    UpdateFilePicker(PackageImporter importer, FileChooser chooser, std::function<bool()> available = {});
    ~UpdateFilePicker();  // waits for a running dialog's thread
    UpdateFilePicker(const UpdateFilePicker&) = delete;
    UpdateFilePicker& operator=(const UpdateFilePicker&) = delete;

    // Opens the dialog unless it is already open; answers the state.
    // Raises std::runtime_error(MSG_PICKER_UNAVAILABLE) when choosing is not
    // allowed now.
    nlohmann::json start();
    nlohmann::json status() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace mini_torvek
