#pragma once
// The offline audit of an installed program (torvek-app --self-test): every
// packaged data boundary is exercised in a fixed order (libraries, the
// acquisition database, resources, catalogs and their cross-links, OCR
// models and a run of the reader, keep-out regions, image detectors,
// Brotli, the packet modules, the writable data folder) without looking for
// the game, reading its memory or sending any input. Nothing is repaired,
// retried or skipped: the first failed check ends the audit with its
// English message.
//
// The launcher reaches the audit through the engine table's `self_test`
// member, so it checks the engine that would run; the launcher writes the
// result file (shell/self_test_role.hpp).
//
// Threads: one audit at a time per process (it points nothing global
// elsewhere; the rules it reads are held for its own thread only).

#include <filesystem>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek::self_test {

// The files that must exist in the resource folder.
inline constexpr std::string_view STATIC_RESOURCES[] = {
    "gather_catalog.json",        "gather-item-reference.json", "processing_catalog.json",
    "life-reference-20260920.json", "half-window-life.json",    "processing-coordinates.json",
    "action-paths.json",          "combat_catalog.json",        "abyss_catalog.json",
    "mascot-ready-v1.png",        "mascot-working-v1.png",      "mascot-paused-v1.png",
    "torvek-character.ico",
};
// The OCR pipeline's own data files, in the resource folder's `models`.
inline constexpr std::string_view OCR_PIPELINE_FILES[] = {"manifest.json", "korean_dict.txt", "latin_dict.txt"};
inline constexpr std::string_view OCR_FOLDER = "models";

inline constexpr int GATHER_NODES = 78;
inline constexpr int PROCESSING_RECIPES = 91;
inline constexpr int ENCYCLOPEDIA_ROWS = 172;
inline constexpr int ABYSS_LIST_START_PROFILES = 12;
inline constexpr std::string_view TIME_AUTHORITY = "game_observed_user_confirmed";
inline constexpr std::string_view WRITE_PROBE = ".runtime-self-test.tmp";

// What the audit reads.
struct Options {
    std::filesystem::path resources;  // the resource folder
    std::filesystem::path data_root;  // the data root (must exist)
    bool frozen = false;              // running as the packaged program
};

// The success record; throws at the first failed check with its English
// message (std::runtime_error).
nlohmann::json runtime_audit(const Options& options);

// The record the result file holds: the success record, or
// {ok false, error, traceback} for the first failed check.
nlohmann::json audit_record(const Options& options);

// Single checks of the audit over a resource folder, each raising its
// English message: every static resource present, and the integrity of the
// mascot pictures and the window icon.
void check_static_resources(const std::filesystem::path& resources);
void check_images(const std::filesystem::path& resources);

// The same over the engine boundary: {"resources", "data_root", "frozen"}
// in, the record out.
nlohmann::json audit_record_json(const nlohmann::json& options);

}  // namespace mini_torvek::self_test
