#pragma once
// `export_support_bundle`: packs the quest engine's local records of one
// storage folder into one ZIP archive for diagnosis: the run journals (with
// their event histories) and last-run pointers, the read-only evidence
// files, a consistent copy of the input ledger, the data source lock and the
// build information, with a manifest of every packed record file, its size
// and SHA-256. The archive is built in a temporary folder and moved into the
// storage folder's `support-bundles` only when complete; nothing is
// uploaded, and neither the game nor the network is touched.
//
// Every path it reads or writes lies inside the storage folder and no link
// is followed: each selected file is opened relative to its already opened
// folder without following a link, and must be the very file that was
// tested when it was selected.
//
// The archive packs raw tool answers and sent commands as they were kept;
// it is written only on an explicit export.
//
// Threads: runs on its caller's thread; the caller has stopped input and
// owns the journal while it runs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace torvek2 {

inline constexpr std::string_view SUPPORT_BUNDLES_FOLDER = "support-bundles";
inline constexpr std::string_view MSG_LOG_DIRECTORY_REQUIRED = "Current version log directory required";
inline constexpr std::string_view MSG_LOG_PATH_OUTSIDE = "Log path leaves current version storage";
inline constexpr std::string_view MSG_LINKED_EVIDENCE = "Linked evidence directory is not exportable";
inline constexpr std::string_view SUPPORT_BUNDLE_SCOPE = "selected current-version Arbeit journals, input ledger and read-only evidence";

// The validated product identity of this build, read once.
struct BuildIdentity {
    std::string version;  // DISPLAY_VERSION
    std::string revision;
    std::string product_name;
};
const BuildIdentity& build_identity();

struct SupportBundleHooks {
    // Called once the record files were selected and tested, before any is
    // read (paths relative to the storage folder).
    std::function<void(const std::filesystem::path& storage)> after_selection;
};

// What an export made: the archive, how many record files it packs, its
// size and SHA-256; nothing is uploaded, and input was stopped before it.
struct SupportBundle {
    std::string path;
    std::uint64_t file_count = 0;
    std::uint64_t size = 0;
    std::string sha256;
    bool upload_performed = false;
    bool input_stopped_before_export = true;

    // The result record, in this member order: {path, file_count, size,
    // sha256, upload_performed, input_stopped_before_export}.
    nlohmann::ordered_json to_json() const;
};

// `package_root` replaces the engine's data root as the place of
// "data/arbeit-source-lock.json" (and of "build-info.json"). Raises
// std::invalid_argument with the messages above, the file system's,
// database and archive errors unchanged.
SupportBundle export_support_bundle(const std::filesystem::path& storage, const std::optional<std::filesystem::path>& package_root = std::nullopt,
                                    const SupportBundleHooks& hooks = {});

}  // namespace torvek2
