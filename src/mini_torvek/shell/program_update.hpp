#pragma once
// Program-delta packages: ZIP archives with a root PACKAGE-MANIFEST.json that
// would replace the program's own files (the executable, the install
// manifest, support files) of an existing installation. The update system
// checks and stages them like any package, but the running program never
// applies one: the user applies it by hand after closing the program.
//
// These checks read the package only and change nothing. Failures raise
// UpdatePackageError with their Korean message.
//
// Pure functions apart from the file reads; any thread.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "mini_torvek/shell/update_format.hpp"

namespace mini_torvek::program_update {

inline constexpr std::string_view MANIFEST_NAME = "PACKAGE-MANIFEST.json";
inline constexpr std::string_view STAGED_MANIFEST_NAME = "_program-stage.json";
inline constexpr std::string_view STATE_FILE = "runtime/update-state.json";
inline constexpr std::uint64_t MAX_PACKAGE_MANIFEST_BYTES = 32ull * 1024 * 1024;
inline constexpr std::string_view SUMMARY =
    "프로그램 전체 실행 코드 갱신 · 설정 저장 및 정상 종료 후 교체 · 이전 작업 자동 재개 없음";
// The files a package may carry besides changed program files.
inline constexpr std::string_view DOCUMENTS[] = {"업데이트 적용 안내.txt", "적용검사.ps1",
                                                 "apply-program-update.ps1", "프로그램 업데이트.cmd"};

// True for a path that a target or baseline list may hold.
bool program_name(std::string_view path);

// The manifest for staging (kind `program`) and the archive's file entries.
update_format::Inspection inspect_archive(Archive& archive, const std::filesystem::path& install_root);

// Re-checks a staged program-delta folder against its stored manifest;
// answers the manifest.
update_format::Document validate_staged(const std::filesystem::path& root, const update_format::Document& manifest,
                                        const std::filesystem::path& install_root);

}  // namespace mini_torvek::program_update
