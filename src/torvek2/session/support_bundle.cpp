#include "torvek2/session/support_bundle.hpp"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <zip.h>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "mini_torvek/core/product.hpp"
#include "platform/folder_handle.hpp"
#include "platform/fs.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace support_bundle_detail {

constexpr std::string_view LEDGER_FILE = "input-ledger.sqlite";
constexpr std::string_view EVIDENCE_FOLDER = "readonly-evidence";
constexpr std::string_view SOURCE_LOCK = "data/arbeit-source-lock.json";
constexpr std::string_view BUILD_INFO = "build-info.json";
// No record file of a quest run comes near this; a larger one is refused.
constexpr std::size_t MAX_RECORD_BYTES = std::size_t{1} << 31;
constexpr std::uint32_t MANIFEST_DEFLATE_LEVEL = 1;

[[noreturn]] void refuse(std::string_view message) { throw ValueRefusal(std::string(message)); }

bool inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// The ownership test: the path exists, is no link itself and resolves
// inside the storage folder.
void owned(const fs::path& path, const fs::path& storage) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status) || fs::is_symlink(status)) refuse(MSG_LOG_PATH_OUTSIDE);
    const fs::path real = fs::canonical(path, ec);
    if (ec || !inside(real, storage)) refuse(MSG_LOG_PATH_OUTSIDE);
}

bool record_name(const std::string& name) {
    const auto matches = [&name](std::string_view suffix) {
        return name.size() >= 7 + suffix.size() && name.starts_with("arbeit-") && name.ends_with(suffix);
    };
    return matches(".json") || matches(".json.events") || matches("-last.txt");
}

// The folders the selection walked, each opened once without following a
// link and kept open, so a selected file is later read relative to the very
// folder it was tested in.
using Folders = std::vector<std::unique_ptr<platform::FolderHandle>>;

const platform::FolderHandle& open_folder(const fs::path& path, Folders& folders) {
    try {
        return *folders.emplace_back(std::make_unique<platform::FolderHandle>(path));
    } catch (const std::system_error& e) {
        if (e.code().value() == ELOOP) refuse(MSG_LOG_PATH_OUTSIDE);
        throw;
    }
}

// One selected record file: its folder, its name there, and the identity it
// had when it was tested.
struct Selected {
    const platform::FolderHandle* folder = nullptr;
    std::string name;
    platform::FileIdentity identity;
};

// An entry of a folder that already passed the ownership test, tested
// relative to that folder without following a link: it lies inside the
// storage folder unless it is a link itself, which its identity tells.
void select(const platform::FolderHandle& folder, const std::string& name, const platform::FileIdentity& identity,
            const std::string& relative, std::map<std::string, Selected>& out) {
    if (!identity.is_regular) refuse(MSG_LOG_PATH_OUTSIDE);
    out.emplace(relative, Selected{&folder, name, identity});
}

// The names in an open folder, in path order.
std::vector<std::string> sorted_names(const platform::FolderHandle& folder) {
    std::vector<std::string> names = folder.names();
    std::sort(names.begin(), names.end());
    return names;
}

void walk_evidence(const fs::path& path, const std::string& relative, const fs::path& storage, Folders& folders,
                   std::map<std::string, Selected>& out) {
    owned(path, storage);
    const platform::FolderHandle& folder = open_folder(path, folders);
    for (const std::string& name : sorted_names(folder)) {
        const std::optional<platform::FileIdentity> identity = folder.entry(name);
        if (!identity || identity->is_link) refuse(MSG_LOG_PATH_OUTSIDE);
        if (identity->is_directory) {
            walk_evidence(path / name, relative + "/" + name, storage, folders, out);
        } else {
            select(folder, name, *identity, relative + "/" + name, out);
        }
    }
}

// The archive being written; discarded unless it was closed.
class Archive {
public:
    explicit Archive(const fs::path& path) {
        int error = 0;
        zip_ = zip_open(path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
        if (zip_ == nullptr) {
            zip_error_t e;
            zip_error_init_with_code(&e, error);
            const std::string message = zip_error_strerror(&e);
            zip_error_fini(&e);
            throw std::runtime_error("archive_create_failed: " + message);
        }
    }
    ~Archive() {
        if (zip_ != nullptr) zip_discard(zip_);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    // Adds an entry, deflated at `level` (0: the library's default); the
    // bytes are kept until the archive is closed.
    void add(const std::string& name, std::string bytes, std::uint32_t level = 0) {
        const std::string& kept = kept_.emplace_back(std::move(bytes));
        zip_source_t* source = zip_source_buffer(zip_, kept.data(), kept.size(), 0);
        if (source == nullptr) fail("archive_source_failed");
        const zip_int64_t index = zip_file_add(zip_, name.c_str(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            fail("archive_add_failed");
        }
        if (zip_set_file_compression(zip_, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, level) != 0) fail("archive_compression_failed");
    }
    void close() {
        if (zip_close(zip_) != 0) fail("archive_write_failed");
        zip_ = nullptr;
    }

private:
    [[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + zip_strerror(zip_)); }

    zip_t* zip_ = nullptr;
    std::deque<std::string> kept_;
};

// Removes the temporary folder on every exit.
struct TemporaryFolder {
    fs::path path;
    ~TemporaryFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

ordered file_row(const std::string& path, const std::string& bytes) {
    ordered row;
    row["path"] = path;
    row["size"] = bytes.size();
    row["sha256"] = base::sha256_hex(bytes);
    return row;
}

}  // namespace support_bundle_detail

namespace sb = support_bundle_detail;

const BuildIdentity& build_identity() {
    static const BuildIdentity identity = [] {
        const json record = mini_torvek::identity();  // validated; an invalid record raises
        return BuildIdentity{record.at("version").get<std::string>(), record.at("revision").get<std::string>(),
                             record.at("product_name").get<std::string>()};
    }();
    return identity;
}

ordered SupportBundle::to_json() const {
    ordered result;
    result["path"] = path;
    result["file_count"] = file_count;
    result["size"] = size;
    result["sha256"] = sha256;
    result["upload_performed"] = upload_performed;
    result["input_stopped_before_export"] = input_stopped_before_export;
    return result;
}

SupportBundle export_support_bundle(const fs::path& storage_path, const std::optional<fs::path>& package_root, const SupportBundleHooks& hooks) {
    const fs::path storage = fs::canonical(storage_path);  // a missing folder raises the file system's error
    const fs::path package = fs::canonical(package_root ? *package_root : paths::root());
    if (!fs::is_directory(storage)) sb::refuse(MSG_LOG_DIRECTORY_REQUIRED);

    const fs::path bundles = storage / SUPPORT_BUNDLES_FOLDER;
    if (!fs::exists(fs::symlink_status(bundles))) fs::create_directory(bundles);
    sb::owned(bundles, storage);

    const std::string now = base::iso_utc(base::system_clock().utc_now());
    const std::string stamp = now.substr(0, 4) + now.substr(5, 2) + now.substr(8, 2) + "T" + now.substr(11, 2) + now.substr(14, 2) +
                              now.substr(17, 2) + "Z";
    const std::string created_at = now.find('.') == std::string::npos ? now.substr(0, 19) + ".000000" + now.substr(19) : now;
    const std::string name = "torvek-logs-" + stamp + "-" + base::random_hex(8) + ".zip";

    // The record files, keyed (and so sorted, once each) by their path.
    std::map<std::string, sb::Selected> selected;
    sb::Folders folders;
    const platform::FolderHandle& top = sb::open_folder(storage, folders);
    for (const std::string& entry : sb::sorted_names(top)) {
        if (!sb::record_name(entry)) continue;
        const std::optional<platform::FileIdentity> identity = top.entry(entry);
        if (identity && identity->is_directory) continue;
        if (!identity) sb::refuse(MSG_LOG_PATH_OUTSIDE);
        sb::select(top, entry, *identity, entry, selected);
    }
    if (top.exists(sb::EVIDENCE_FOLDER)) {
        sb::walk_evidence(storage / sb::EVIDENCE_FOLDER, std::string(sb::EVIDENCE_FOLDER), storage, folders, selected);
    }
    const fs::path ledger = storage / sb::LEDGER_FILE;
    const bool has_ledger = fs::exists(fs::symlink_status(ledger));
    if (hooks.after_selection) hooks.after_selection(storage);

    const fs::path lock = package / sb::SOURCE_LOCK;
    const bool has_lock = fs::is_regular_file(lock);
    const fs::path build_info = (package_root ? package : platform::executable_path().parent_path()) / sb::BUILD_INFO;
    const bool has_build_info = fs::is_regular_file(build_info);

    const sb::TemporaryFolder temp{bundles / ("bundle-" + base::random_hex(16))};
    fs::create_directory(temp.path);
    ordered files = ordered::array();
    std::size_t file_count = 0;
    {
        std::string ledger_copy;
        if (has_ledger) {
            sb::owned(ledger, storage);
            const fs::path copy = temp.path / "ledger-backup.sqlite";
            base::sqlite_backup_readonly(ledger.string(), copy.string());
            ledger_copy = base::read_file(copy);
        }
        sb::Archive archive(temp.path / name);
        // Each file opened relative to its verified folder, no link
        // followed, and only when it is still the file that was tested.
        for (const auto& [key, file] : selected) {
            platform::FileIdentity opened;
            std::string bytes;
            try {
                bytes = file.folder->read(file.name, sb::MAX_RECORD_BYTES, &opened);
            } catch (const std::system_error& e) {
                if (e.code().value() == ELOOP || e.code().value() == ENOTDIR) sb::refuse(MSG_LOG_PATH_OUTSIDE);
                throw;
            }
            if (!opened.same_file(file.identity)) sb::refuse(MSG_LOG_PATH_OUTSIDE);
            if (bytes.size() > sb::MAX_RECORD_BYTES) throw std::runtime_error("record_file_too_large: " + key);
            files.push_back(sb::file_row(key, bytes));
            archive.add("user-data/" + key, std::move(bytes));
        }
        if (has_ledger) {
            ordered row = sb::file_row(std::string(sb::LEDGER_FILE), ledger_copy);
            row["method"] = "sqlite_readonly_backup";
            files.push_back(std::move(row));
            archive.add("user-data/" + std::string(sb::LEDGER_FILE), std::move(ledger_copy));
        }
        std::string lock_bytes;
        if (has_lock) {
            lock_bytes = base::read_file(lock);
            archive.add("build/arbeit-source-lock.json", lock_bytes);
        }
        if (has_build_info) archive.add("build/build-info.json", base::read_file(build_info));

        const BuildIdentity& identity = build_identity();
        ordered manifest;
        manifest["version"] = identity.version;
        manifest["revision"] = identity.revision;
        manifest["created_at"] = created_at;
        manifest["upload_performed"] = false;
        manifest["scope"] = SUPPORT_BUNDLE_SCOPE;
        file_count = files.size();
        manifest["files"] = std::move(files);
        if (has_lock) manifest["source_lock_sha256"] = base::sha256_hex(lock_bytes);
        base::CanonicalStyle style;
        style.compact = false;
        style.ensure_ascii = false;
        style.indent = 2;
        // The manifest is mostly digests, which no deflate effort shrinks:
        // the fastest level packs it nearly as small.
        archive.add("manifest.json", base::dump_in_order(manifest, style), sb::MANIFEST_DEFLATE_LEVEL);
        archive.close();
    }
    const fs::path final_path = bundles / name;
    platform::rename_no_replace(temp.path / name, final_path);

    const std::string archive_bytes = base::read_file(final_path);
    SupportBundle bundle;
    bundle.path = final_path.string();
    bundle.file_count = file_count;
    bundle.size = archive_bytes.size();
    bundle.sha256 = base::sha256_hex(archive_bytes);
    return bundle;
}

}  // namespace torvek2
