#pragma once
// The update packages of one installation: the update inbox (`updates`
// beside the program) into which a chosen or downloaded ZIP is imported, the
// staged updates (verified unpacked copies under `runtime/updates`) and the
// update state file `runtime/update-state.json`, which names the active
// engine update and the one before it.
//
// Package files are read as data only. A package is found good or refused
// as a whole with one Korean message (UpdatePackageError); nothing is
// repaired. Staged folders and inbox files are never changed or removed once
// published, so an earlier engine can always be made active again; every
// write goes to a fresh temporary name that is published by one rename, and
// a temporary file or folder left by a failure is removed only after its
// place and name prefix are checked.
//
// Engine and rules packages are staged only when a publisher signature
// vouches for them: the signed online catalog's target (the online path
// passes it to `stage`), or a detached signature `<zip name>.sig` beside the
// inbox file checked against the program's own trust document. Program-delta
// packages are checked and staged but never applied by the program.
//
// Threads: imports may run at the same time on the file picker's thread and
// on the online update thread; staging, activation and restore run on the
// host's one update thread; listing on the page's request threads. The only
// shared member that changes is the listing's error list, guarded by its own
// mutex.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/shell/update_format.hpp"

namespace mini_torvek {

class Archive;

class UpdatePackages {
public:
    // `install_root` holds the program and its `updates` inbox;
    // `state_root/runtime` holds the staged updates and the state file (the
    // host passes the install folder for both). `trust` is the program's own
    // validated online-update-trust.json, or nothing when it has none.
    UpdatePackages(const std::filesystem::path& install_root, const std::filesystem::path& state_root,
                   std::shared_ptr<const update_format::Document> trust = nullptr);
    virtual ~UpdatePackages() = default;
    UpdatePackages(const UpdatePackages&) = delete;
    UpdatePackages& operator=(const UpdatePackages&) = delete;

    const std::filesystem::path& install_root() const { return install_root_; }
    const std::filesystem::path& inbox() const { return inbox_; }
    const std::filesystem::path& staged() const { return staged_; }
    const std::filesystem::path& state_file() const { return state_file_; }

    // Rows {revision, summary, name} (plus kind "program") of the valid
    // inbox ZIPs; every failing ZIP goes to `errors` instead.
    nlohmann::json list_packages();
    // [{name, error}] of the last listing.
    nlohmann::json errors() const;

    // Copies a chosen ZIP (and its signature file, when one lies beside it)
    // into the inbox after checking it; answers {name, revision, summary}.
    nlohmann::json import_file(const std::filesystem::path& path);

    // Stages the inbox ZIP `name`, or answers the existing staged folder of
    // the same package. `signed_target` is the verified catalog of an online
    // download, which vouches for the ZIP in place of a signature file.
    nlohmann::json stage(const std::string& name, const update_format::Document* signed_target = nullptr);
    // Re-verifies a staged candidate.
    nlohmann::json validate(const nlohmann::json& candidate);
    // The active update re-verified, or nothing when the program's own
    // engine is active. Raises when the active update fails.
    std::optional<nlohmann::json> validate_active();
    // Records a verified engine candidate as active; answers the status.
    nlohmann::json activate(const nlohmann::json& candidate);
    // Makes a verified candidate, or the program's own engine (nothing),
    // active again.
    nlohmann::json restore_active(const std::optional<nlohmann::json>& candidate);
    // {active, previous, signature_verified, errors}.
    nlohmann::json status();

protected:
    // Called at the points where a package file must not have changed since
    // it was opened: "import-copied" (after the copy was checked) and
    // "stage-written" (after the members were written). Tests change the
    // file here to show that a change is caught.
    virtual void checkpoint(std::string_view /*step*/) {}

private:
    struct Checked;

    std::filesystem::path package_path(const std::string& name) const;
    Checked check_archive(Archive& archive) const;
    std::set<std::string> baseline_files() const;
    void check_baseline(const update_format::Document& manifest) const;
    void check_signature(const std::string& name, const Checked& checked, std::uint64_t bytes,
                         const std::string& digest, const update_format::Document* signed_target) const;
    std::string publish_import(const std::filesystem::path& temp, const std::string& chosen_name,
                               const std::string& digest, std::uint64_t size) const;
    nlohmann::json installed(const std::filesystem::path& root) const;
    nlohmann::json read_state() const;
    nlohmann::json write_active(const std::optional<nlohmann::json>& candidate);
    void remove_temporary_file(const std::filesystem::path& path) const;
    void remove_temporary_folder(const std::filesystem::path& path) const;

    std::filesystem::path install_root_;
    std::filesystem::path inbox_;
    std::filesystem::path runtime_;
    std::filesystem::path staged_;
    std::filesystem::path state_file_;
    std::shared_ptr<const update_format::Document> trust_;

    mutable std::mutex errors_mutex_;
    std::vector<std::pair<std::string, std::string>> errors_;  // guarded by errors_mutex_
};

}  // namespace mini_torvek
