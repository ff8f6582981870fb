#include "mini_torvek/shell/update_packages.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/product.hpp"
#include "mini_torvek/shell/program_update.hpp"
#include "mini_torvek/shell/update_signature.hpp"
#include "mini_torvek/shell/zip_reader.hpp"
#include "platform/fs.hpp"
#include "mini_torvek/core/shared_texts.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;
using namespace update_format;

namespace {

constexpr std::string_view MSG_INSTALL_MANIFEST = "설치본 MANIFEST.json을 확인하지 못했습니다.";
constexpr std::string_view MSG_INSTALL_LISTS_DIFFER = "설치본 source_files/sources 목록이 서로 다릅니다.";
constexpr std::string_view MSG_INSTALL_LIST = "설치본 source_files 목록이 올바르지 않습니다.";
constexpr std::string_view MSG_INSTALL_SOURCE = "설치 소스 파일이 올바르지 않습니다.";
constexpr std::string_view MSG_INSTALL_ASSET = "설치 자산이 일반 파일이 아닙니다.";
constexpr std::string_view MSG_INSTALL_NAME = "설치본 파일 목록에 잘못된 경로가 있습니다.";
constexpr std::string_view MSG_BASELINE_MISSING = "완전한 엔진 스냅샷에 설치본 파일이 빠졌습니다: ";
constexpr std::string_view MSG_INBOX_NAME = "프로그램 옆 updates 폴더의 ZIP 이름만 선택할 수 있습니다.";
constexpr std::string_view MSG_NO_INBOX_FILE = "업데이트 ZIP 파일이 없습니다.";
constexpr std::string_view MSG_CHOOSE = "가져올 업데이트 ZIP 파일을 선택해 주세요.";
constexpr std::string_view MSG_CHOSEN_MISSING = "선택한 업데이트 ZIP 파일이 없습니다.";
constexpr std::string_view MSG_CHOSEN_FORM = "선택한 업데이트 ZIP 파일의 형식/크기가 올바르지 않습니다.";
constexpr std::string_view MSG_CHANGED_DURING_IMPORT = "가져오는 중 ZIP 파일이 변경되었습니다.";
constexpr std::string_view MSG_TEMP_FILE_SCOPE = "임시 ZIP 파일의 범위를 확인하지 못했습니다.";
constexpr std::string_view MSG_IMPORT_FAILED = "업데이트 ZIP 가져오기 실패: ";
constexpr std::string_view MSG_CHANGED_DURING_STAGE = "검사 중 ZIP 파일이 변경되었습니다.";
constexpr std::string_view MSG_FOLDER_CLASH = "같은 업데이트 폴더 이름이 다른 패키지를 가리킵니다.";
constexpr std::string_view MSG_TEMP_FOLDER_SCOPE = "임시 업데이트 폴더의 범위를 확인하지 못했습니다.";
constexpr std::string_view MSG_STAGE_FAILED = "업데이트 준비 실패: ";
constexpr std::string_view MSG_NOT_STAGED_FOLDER = "설치된 업데이트 폴더가 아닙니다.";
constexpr std::string_view MSG_STAGED_RECORD = "업데이트 설치 기록이 올바르지 않습니다.";
constexpr std::string_view MSG_STAGED_IDENTITY = "업데이트 설치 식별 기록이 다릅니다.";
constexpr std::string_view MSG_STAGED_SPECIAL = "업데이트 설치에 특수 파일이 있습니다.";
constexpr std::string_view MSG_STAGED_LIST_CHANGED = "업데이트 설치 파일 목록이 변경되었습니다.";
constexpr std::string_view MSG_STAGED_FILE_CHANGED = "설치된 업데이트 파일이 변경되었습니다: ";
constexpr std::string_view MSG_STAGED_TOO_LARGE = "설치된 코드/JSON 크기 제한을 초과했습니다.";
constexpr std::string_view MSG_STAGE_FIRST = "먼저 업데이트 ZIP을 검사하고 준비해 주세요.";
constexpr std::string_view MSG_CANDIDATE_CHANGED = "준비한 업데이트 식별 정보가 달라졌습니다.";
constexpr std::string_view MSG_STATE_FILE = "업데이트 상태 파일이 올바르지 않습니다.";
constexpr std::string_view MSG_STATE_FORM = "업데이트 상태 기록 형식이 올바르지 않습니다.";
constexpr std::string_view MSG_STATE_REFERENCE = "업데이트 상태 참조가 올바르지 않습니다.";
constexpr std::string_view MSG_STATE_SCOPE = "업데이트 상태 경로가 범위를 벗어났습니다.";
constexpr std::string_view MSG_RULES_NOT_ACTIVE = "규칙 패키지는 기존 규칙 가져오기 경로로 적용해 주세요.";
constexpr std::string_view MSG_SIGNED_TARGET_CHANGED = texts::MSG_SIGNED_ZIP_CHANGED;

constexpr std::string_view PACKAGE_RECORD = "_package.json";
constexpr std::string_view MANIFEST_RECORD = "manifest.json";
constexpr std::string_view IMPORT_PREFIX = ".import-";
constexpr std::string_view PENDING_PREFIX = ".pending-";
constexpr std::string_view SIGNATURE_SUFFIX = ".sig";
constexpr std::string_view ZIP_SUFFIX = ".zip";
// Folders and files of compiled-code and test-tool caches, never part of an install.
constexpr std::string_view CACHE_FOLDERS[] = {".cache", "__pycache__", ".pytest_cache", ".mypy_cache"};
constexpr std::string_view CACHE_SUFFIXES[] = {".pyc", ".pyo"};

const std::string ZERO_DIGEST(64, '0');

bool zip_name(const std::string& name) {
    return base::valid_utf8(name) && base::utf8_length(name) > 4 && lower_suffix(name) == ZIP_SUFFIX;
}

// Reads the whole open file through `sink` in blocks; answers the byte count.
template <class Sink>
std::uint64_t read_whole(const platform::ReadOnlyFile& file, Sink&& sink) {
    std::string block(STREAM_CHUNK_BYTES, '\0');
    std::uint64_t offset = 0;
    for (;;) {
        const std::size_t got = file.read_at(offset, block.data(), block.size());
        if (got == 0) return offset;
        sink(std::string_view(block.data(), got));
        offset += got;
    }
}

bool same_file_state(const platform::FileIdentity& a, const platform::FileIdentity& b) {
    return a.same_file(b) && a.size == b.size && a.modified_ns == b.modified_ns;
}

// A small regular file (link-free), or nothing when it does not exist.
std::optional<std::string> read_small_file(const fs::path& path, std::uint64_t limit, std::string_view message,
                                           CheckedFolders* folders = nullptr) {
    const fs::path checked = folders != nullptr ? folders->no_links(path) : no_links(path);
    const auto id = platform::file_identity(checked);
    if (!id) return std::nullopt;
    if (!id->is_regular || id->size > limit) fail(message);
    platform::ReadOnlyFile file(checked);
    const auto opened = file.identity();
    if (!opened.is_regular || opened.size > limit) fail(message);
    std::string content = file.read_at_most(static_cast<std::size_t>(limit) + 1);
    if (content.size() > limit) fail(message);
    return content;
}

// Runs `body`; update errors pass, every other failure becomes `prefix`
// followed by its text.
template <class Body>
auto wrapped(std::string_view prefix, Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const UpdatePackageError&) {
        throw;
    } catch (const std::exception& e) {
        throw UpdatePackageError(std::string(prefix) + e.what());
    }
}

std::string file_name(const fs::path& path) { return path.filename().string(); }

json reference_of(const json& candidate) {
    json ref = json::object();
    for (const char* key : {"root", "revision", "digest", "summary", "engine_api", "kind", "name"}) {
        ref[key] = candidate.contains(key) ? candidate[key] : json(nullptr);
    }
    return ref;
}

}  // namespace

struct UpdatePackages::Checked {
    Inspection inspection;
    std::string kind;
};

UpdatePackages::UpdatePackages(const fs::path& install_root, const fs::path& state_root,
                               std::shared_ptr<const Document> trust)
    : install_root_(no_links(install_root)),
      inbox_(install_root_ / "updates"),
      runtime_(no_links(state_root) / "runtime"),
      staged_(runtime_ / "updates"),
      state_file_(runtime_ / "update-state.json"),
      trust_(std::move(trust)) {}

// ---- names and archives ---------------------------------------------------

fs::path UpdatePackages::package_path(const std::string& name) const {
    bool ok = name.find('/') == std::string::npos && zip_name(name);
    if (ok) {
        try {
            safe_relative(name, false);
        } catch (const UpdatePackageError&) {
            ok = false;
        }
    }
    if (!ok) fail(MSG_INBOX_NAME);
    const fs::path path = no_links(inbox_ / name);
    const auto id = platform::file_identity(path);
    if (!id || !id->is_regular) fail(MSG_NO_INBOX_FILE);
    return path;
}

UpdatePackages::Checked UpdatePackages::check_archive(Archive& archive) const {
    Checked checked;
    const auto& entries = archive.entries();
    const bool program = std::any_of(entries.begin(), entries.end(),
                                     [](const ZipEntry& e) { return e.name == program_update::MANIFEST_NAME; });
    checked.inspection =
        program ? program_update::inspect_archive(archive, install_root_) : update_format::inspect(archive);
    checked.kind = checked.inspection.manifest()["kind"].get<std::string>();
    check_baseline(checked.inspection.manifest());
    return checked;
}

std::set<std::string> UpdatePackages::baseline_files() const {
    std::vector<std::string> names;
    const auto manifest = read_small_file(install_root_ / "MANIFEST.json", MAX_MANIFEST_BYTES, MSG_INSTALL_MANIFEST);
    if (manifest) {
        const Document doc = read_json(*manifest);
        update_format::require(doc.is_object(), MSG_INSTALL_LIST);
        if (doc.contains("source_files") && doc.contains("sources")) {
            update_format::require(sorted(doc["source_files"]) == sorted(doc["sources"]), MSG_INSTALL_LISTS_DIFFER);
        }
        const Document chosen = doc.contains("source_files") ? doc["source_files"]
                                : doc.contains("sources")    ? doc["sources"]
                                                             : Document();
        update_format::require(chosen.is_object(), MSG_INSTALL_LIST);
        for (const auto& [name, value] : chosen.items()) names.push_back(name);
    } else {
        const fs::path code = install_root_ / std::string(CODE_FOLDER);
        if (platform::file_identity(code)) {
            for (const auto& entry : fs::directory_iterator(no_links(code))) {
                const std::string name = file_name(entry.path());
                if (name.size() < code_module_suffix().size() ||
                    name.compare(name.size() - code_module_suffix().size(), std::string::npos, code_module_suffix()) != 0) {
                    continue;
                }
                const auto id = platform::file_identity(entry.path());
                update_format::require(id && id->is_regular, MSG_INSTALL_SOURCE);
                names.push_back(std::string(CODE_FOLDER) + "/" + name);
            }
        }
        const fs::path resources = install_root_ / "resources";
        if (platform::file_identity(resources)) {
            no_links(resources);
            for (auto it = fs::recursive_directory_iterator(resources); it != fs::recursive_directory_iterator(); ++it) {
                const std::string name = file_name(it->path());
                const auto id = platform::file_identity(it->path());
                update_format::require(id && !id->is_link, MSG_INSTALL_ASSET);
                if (id->is_directory) {
                    if (std::find(std::begin(CACHE_FOLDERS), std::end(CACHE_FOLDERS), name) != std::end(CACHE_FOLDERS)) {
                        it.disable_recursion_pending();
                    }
                    continue;
                }
                if (std::find(std::begin(CACHE_SUFFIXES), std::end(CACHE_SUFFIXES), lower_suffix(name)) !=
                    std::end(CACHE_SUFFIXES)) {
                    continue;
                }
                update_format::require(id->is_regular, MSG_INSTALL_ASSET);
                names.push_back(it->path().lexically_relative(install_root_).generic_string());
            }
        }
    }
    std::set<std::string> baseline(engine_required().begin(), engine_required().end());
    for (const auto& name : names) {
        update_format::require(base::valid_utf8(name), MSG_INSTALL_NAME);
        if (is_code_module_path(name) || name.rfind("resources/", 0) == 0) {
            safe_relative(name, true);
            baseline.insert(name);
        }
    }
    unique_tree(std::vector<std::string>(baseline.begin(), baseline.end()));
    return baseline;
}

void UpdatePackages::check_baseline(const Document& manifest) const {
    if (manifest["kind"] != "engine") return;
    const Document& files = manifest["files"];
    std::string missing;
    int count = 0;
    for (const auto& name : baseline_files()) {
        if (files.contains(name)) continue;
        if (count++ == 6) break;
        missing += (missing.empty() ? "" : ", ") + name;
    }
    if (!missing.empty()) fail(MSG_BASELINE_MISSING, missing);
}

void UpdatePackages::check_signature(const std::string& name, const Checked& checked, std::uint64_t bytes,
                                     const std::string& digest, const Document* signed_target) const {
    const Document& manifest = checked.inspection.manifest();
    if (signed_target) {
        const Document& target = *signed_target;
        const bool same = target.contains("artifact") && target["artifact"].contains("sha256") &&
                          target["artifact"]["sha256"] == digest && target.contains("revision") &&
                          target["revision"] == manifest["revision"];
        update_format::require(same, MSG_SIGNED_TARGET_CHANGED);
        return;
    }
    update_format::require(trust_ != nullptr, update_signature::MSG_NO_TRUST);
    const std::string sidecar_name = name + std::string(SIGNATURE_SUFFIX);
    const auto sidecar =
        read_small_file(inbox_ / sidecar_name, update_signature::MAX_SIGNATURE_FILE_BYTES,
                        update_signature::MSG_SIDECAR_FORM);
    if (!sidecar) fail(update_signature::MSG_NO_SIDECAR, sidecar_name);
    update_signature::PackageFacts facts;
    facts.product = std::string(PRODUCT_ID);
    facts.kind = checked.kind;
    facts.revision = manifest["revision"].get<std::string>();
    facts.bytes = bytes;
    facts.sha256 = digest;
    update_signature::verify_package_signature(*sidecar, *trust_, facts);
}

// ---- listing --------------------------------------------------------------

json UpdatePackages::list_packages() {
    std::vector<std::pair<std::string, std::string>> errors;
    json rows = json::array();
    if (platform::file_identity(inbox_)) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(no_links(inbox_))) {
            const std::string name = file_name(entry.path());
            if (lower_suffix(name) == ZIP_SUFFIX) names.push_back(name);
        }
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            const std::string fa = casefold(a), fb = casefold(b);
            return fa != fb ? fa < fb : a < b;
        });
        for (const auto& name : names) {
            try {
                platform::ReadOnlyFile file(package_path(name));
                const auto archive = open_archive(file);
                const Checked checked = check_archive(*archive);
                json row = {{"revision", checked.inspection.manifest()["revision"].get<std::string>()},
                            {"summary", checked.inspection.manifest()["summary"].get<std::string>()},
                            {"name", name}};
                if (checked.kind == "program") row["kind"] = "program";
                rows.push_back(std::move(row));
            } catch (const std::exception& e) {
                errors.emplace_back(name, e.what());
            }
        }
    }
    std::lock_guard lock(errors_mutex_);
    errors_ = std::move(errors);
    return rows;
}

json UpdatePackages::errors() const {
    std::lock_guard lock(errors_mutex_);
    json out = json::array();
    for (const auto& [name, error] : errors_) out.push_back({{"name", name}, {"error", error}});
    return out;
}

// ---- import ---------------------------------------------------------------

json UpdatePackages::import_file(const fs::path& chosen) {
    update_format::require(!chosen.empty(), MSG_CHOOSE);
    std::optional<fs::path> temp, signature_temp;
    auto cleanup = [&] {
        if (temp) remove_temporary_file(*temp);
        if (signature_temp) remove_temporary_file(*signature_temp);
    };
    try {
        return wrapped(MSG_IMPORT_FAILED, [&]() -> json {
            const fs::path source = no_links(chosen);
            const std::string chosen_name = file_name(source);
            bool named = zip_name(chosen_name);
            if (named) {
                try {
                    safe_relative(chosen_name, false);
                } catch (const UpdatePackageError&) {
                    named = false;
                }
            }
            const auto source_id = platform::file_identity(source);
            if (!named || !source_id || !source_id->is_regular) fail(MSG_CHOSEN_MISSING);

            platform::ReadOnlyFile file(source);
            const platform::FileIdentity first = file.identity();
            update_format::require(first.is_regular, MSG_CHOSEN_FORM);
            // A signature file beside the chosen ZIP travels with it.
            std::optional<std::string> sidecar;
            try {
                sidecar = read_small_file(fs::path(source.string() + std::string(SIGNATURE_SUFFIX)),
                                          update_signature::MAX_SIGNATURE_FILE_BYTES, update_signature::MSG_SIDECAR_FORM);
            } catch (const UpdatePackageError&) {
                sidecar.reset();  // judged when the package is staged
            }
            {
                const auto preview = open_archive(file);
                const Checked checked = check_archive(*preview);
                require_space(staged_, staging_bytes(checked.inspection.manifest(), checked.inspection.entries,
                                                     chosen_name, ZERO_DIGEST));
            }
            require_space(inbox_, first.size);
            directory(inbox_);
            temp = inbox_ / (std::string(IMPORT_PREFIX) + base::random_hex(16) + ".tmp");
            base::Sha256 sha;
            std::uint64_t copied = 0;
            {
                platform::NewFile out(*temp);
                copied = read_whole(file, [&](std::string_view block) {
                    sha.update(block);
                    out.write(block);
                });
                out.sync();
                out.close();
            }
            const std::string digest = sha.finish_hex();

            json answer;
            {
                platform::ReadOnlyFile copy(*temp);
                const auto archive = open_archive(copy);
                const Checked checked = check_archive(*archive);
                const Document& manifest = checked.inspection.manifest();
                require_space(staged_, staging_bytes(manifest, checked.inspection.entries, chosen_name, digest));
                for (const auto& [path, expected] : manifest["files"].items()) {
                    read_member(*archive, checked.inspection.entries.at(path), expected.get<std::string>());
                }
                answer = {{"revision", manifest["revision"].get<std::string>()},
                          {"summary", manifest["summary"].get<std::string>()}};
            }
            checkpoint("import-copied");
            const auto now_id = platform::file_identity(source);
            update_format::require(same_file_state(file.identity(), first) && now_id && same_file_state(*now_id, first) &&
                        copied == first.size,
                    MSG_CHANGED_DURING_IMPORT);

            const std::string name = publish_import(*temp, chosen_name, digest, first.size);
            if (!platform::file_identity(*temp)) temp.reset();
            if (sidecar) {
                signature_temp = inbox_ / (std::string(IMPORT_PREFIX) + base::random_hex(16) + ".tmp");
                platform::NewFile out(*signature_temp);
                out.write(*sidecar);
                out.sync();
                out.close();
                try {
                    platform::rename_no_replace(*signature_temp, inbox_ / (name + std::string(SIGNATURE_SUFFIX)));
                    signature_temp.reset();
                } catch (const std::system_error& e) {
                    // A signature file of that name stays as it is.
                    if (e.code().value() != EEXIST) throw;
                }
            }
            base::sync_directory(inbox_);
            answer["name"] = name;
            cleanup();
            return answer;
        });
    } catch (...) {
        cleanup();
        throw;
    }
}

std::string UpdatePackages::publish_import(const fs::path& temp, const std::string& chosen_name,
                                          const std::string& digest, std::uint64_t size) const {
    const std::string stem = chosen_name.substr(0, chosen_name.size() - ZIP_SUFFIX.size());
    const std::string d12 = digest.substr(0, 12);
    for (int attempt = 0;; ++attempt) {
        std::string name = chosen_name;
        if (attempt > 0) {
            const std::string tail = "-" + d12 + (attempt > 1 ? "-" + std::to_string(attempt) : "") + ".zip";
            name = base::utf8_prefix(stem, MAX_NAME_CHARS - base::utf8_length(tail)) + tail;
        }
        const fs::path target = no_links(inbox_ / name);
        for (;;) {
            const auto id = platform::file_identity(target);
            if (!id) {
                try {
                    platform::rename_no_replace(temp, target);
                    return name;
                } catch (const std::system_error& e) {
                    if (e.code().value() != EEXIST) throw;
                    continue;  // it appeared meanwhile: judge it like any other
                }
            }
            // The same package is already in the inbox under this name.
            if (id->is_regular && id->size == size && sha_file(target) == digest) return name;
            break;
        }
    }
}

// ---- staging --------------------------------------------------------------

json UpdatePackages::stage(const std::string& name, const Document* signed_target) {
    std::optional<fs::path> pending;
    try {
        return wrapped(MSG_STAGE_FAILED, [&]() -> json {
            const fs::path path = package_path(name);
            platform::ReadOnlyFile file(path);
            const platform::FileIdentity first = file.identity();
            base::Sha256 sha;
            read_whole(file, [&](std::string_view block) { sha.update(block); });
            const std::string digest = sha.finish_hex();

            const auto archive = open_archive(file);
            const Checked checked = check_archive(*archive);
            const Document& manifest = checked.inspection.manifest();
            const std::string revision = manifest["revision"].get<std::string>();
            require_space(staged_, staging_bytes(manifest, checked.inspection.entries, name, digest));
            // Engine and rules code runs only with a publisher's signature.
            const bool signed_package = checked.kind != "program";
            if (signed_package) check_signature(name, checked, first.size, digest, signed_target);

            directory(staged_);
            pending = staged_ / (std::string(PENDING_PREFIX) + base::random_hex(16));
            fs::create_directory(*pending);
            CheckedFolders folders;
            for (const auto& [member, expected] : manifest["files"].items()) {
                read_member(*archive, checked.inspection.entries.at(member), expected.get<std::string>(),
                            *pending / fs::path(member), &folders);
            }
            const std::string record_name =
                checked.kind == "program" ? std::string(program_update::STAGED_MANIFEST_NAME) : std::string(MANIFEST_RECORD);
            write_new(*pending / record_name, encode(manifest));
            write_new(*pending / std::string(PACKAGE_RECORD),
                      encode(package_record(name, digest, revision, signed_package)));

            checkpoint("stage-written");
            const auto now_id = platform::file_identity(path);
            update_format::require(same_file_state(file.identity(), first) && now_id && same_file_state(*now_id, first),
                    MSG_CHANGED_DURING_STAGE);

            const fs::path destination = no_links(staged_ / (revision + "-" + digest.substr(0, 12)));
            bool exists = platform::file_identity(destination).has_value();
            if (!exists) {
                try {
                    platform::rename_no_replace(*pending, destination);
                    pending.reset();
                    base::sync_directory(staged_);
                } catch (const std::system_error& e) {
                    if (e.code().value() != EEXIST && e.code().value() != ENOTEMPTY) throw;
                    exists = true;
                }
            }
            if (exists) {
                json candidate = installed(destination);
                update_format::require(candidate["digest"] == digest, MSG_FOLDER_CLASH);
                remove_temporary_folder(*pending);
                pending.reset();
                return candidate;
            }
            return installed(destination);
        });
    } catch (...) {
        if (pending) remove_temporary_folder(*pending);
        throw;
    }
}

// ---- verification ---------------------------------------------------------

json UpdatePackages::installed(const fs::path& root_path) const {
    const fs::path root = no_links(root_path);
    const auto root_id = platform::file_identity(root);
    update_format::require(root.parent_path() == staged_ && root_id && root_id->is_directory, MSG_NOT_STAGED_FOLDER);
    const fs::path program_record = root / std::string(program_update::STAGED_MANIFEST_NAME);
    const bool program = platform::file_identity(program_record).has_value();
    const std::string record_name =
        program ? std::string(program_update::STAGED_MANIFEST_NAME) : std::string(MANIFEST_RECORD);
    const auto package_text = read_small_file(root / std::string(PACKAGE_RECORD), MAX_MANIFEST_BYTES, MSG_STAGED_RECORD);
    const auto manifest_text = read_small_file(root / record_name, MAX_MANIFEST_BYTES, MSG_STAGED_RECORD);
    if (!package_text || !manifest_text) fail(MSG_STAGED_RECORD);
    const Document package = read_json(*package_text);
    const Document stored = read_json(*manifest_text);
    const Document manifest = program ? program_update::validate_staged(root, stored, install_root_)
                                       : validate_manifest(stored);
    if (program) update_format::require(stored.contains("kind") && stored["kind"] == "program", MSG_STAGED_RECORD);
    check_baseline(manifest);

    const std::string revision = manifest["revision"].get<std::string>();
    const bool identity_ok = package.is_object() && package.contains("digest") && is_digest(package["digest"]) &&
                             package.contains("revision") && package["revision"] == revision &&
                             file_name(root) == revision + "-" + package["digest"].get<std::string>().substr(0, 12);
    update_format::require(identity_ok, MSG_STAGED_IDENTITY);

    std::set<std::string> expected = {record_name, std::string(PACKAGE_RECORD)};
    for (const auto& [path, digest] : manifest["files"].items()) expected.insert(path);
    std::set<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto id = platform::file_identity(it->path());
        update_format::require(id && !id->is_link && (id->is_directory || id->is_regular), MSG_STAGED_SPECIAL);
        if (id->is_regular) found.insert(it->path().lexically_relative(root).generic_string());
    }
    update_format::require(found == expected, MSG_STAGED_LIST_CHANGED);

    CheckedFolders folders;
    for (const auto& [path, digest] : manifest["files"].items()) {
        const fs::path file = folders.no_links(root / fs::path(path));
        const std::string suffix = lower_suffix(file_name(file));
        if (suffix == ".json" || suffix == code_module_suffix()) {
            const auto content = read_small_file(file, MAX_TEXT_BYTES, MSG_STAGED_TOO_LARGE, &folders);
            if (!content || base::sha256_hex(*content) != digest) fail(MSG_STAGED_FILE_CHANGED, shown_name(path));
            validate_payload(path, *content);
        } else if (sha_file(file) != digest) {
            fail(MSG_STAGED_FILE_CHANGED, shown_name(path));
        }
    }
    const Document& name = package.contains("name") ? package["name"] : Document();
    return json{{"root", root.string()},
                {"revision", revision},
                {"digest", package["digest"].get<std::string>()},
                {"summary", manifest.contains("summary") ? sorted(manifest["summary"]) : json("")},
                {"engine_api", ENGINE_API},
                {"kind", manifest["kind"].get<std::string>()},
                {"manifest", sorted(manifest)},
                {"name", name.is_string() ? name.get<std::string>() : std::string()},
                {"signature_verified", package.contains("signature_verified") && package["signature_verified"] == true}};
}

json UpdatePackages::validate(const json& candidate) {
    update_format::require(candidate.is_object() && candidate.contains("root") && candidate["root"].is_string(), MSG_STAGE_FIRST);
    json verified = installed(candidate["root"].get<std::string>());
    update_format::require(candidate.contains("digest") && candidate.contains("revision") && verified["digest"] == candidate["digest"] &&
                verified["revision"] == candidate["revision"],
            MSG_CANDIDATE_CHANGED);
    return verified;
}

std::optional<json> UpdatePackages::validate_active() {
    const json state = read_state();
    if (state["active"].is_null()) return std::nullopt;
    return validate(state["active"]);
}

// ---- state ----------------------------------------------------------------

json UpdatePackages::read_state() const {
    const auto text = read_small_file(state_file_, MAX_MANIFEST_BYTES, MSG_STATE_FILE);
    if (!text) return json{{"schema", 1}, {"active", nullptr}, {"previous", nullptr}};
    const json state = sorted(read_json(*text));
    update_format::require(state.is_object() && state.size() == 3 && state.contains("schema") && state.contains("active") &&
                state.contains("previous") && state["schema"].is_number_integer() && state["schema"] == 1,
            MSG_STATE_FORM);
    for (const char* key : {"active", "previous"}) {
        const json& ref = state[key];
        if (ref.is_null()) continue;
        update_format::require(ref.is_object() && ref.contains("root") && ref["root"].is_string() && ref.contains("digest") &&
                    ref["digest"].is_string() && is_digest_text(ref["digest"].get_ref<const std::string&>()),
                MSG_STATE_REFERENCE);
        update_format::require(platform::absolute_unresolved(ref["root"].get<std::string>()).parent_path() == staged_,
                MSG_STATE_SCOPE);
    }
    return state;
}

json UpdatePackages::write_active(const std::optional<json>& candidate) {
    json reference = nullptr;
    if (candidate) {
        const json verified = validate(*candidate);
        update_format::require(verified["kind"] == "engine", MSG_RULES_NOT_ACTIVE);
        reference = reference_of(verified);
    }
    const json current = read_state();
    if (reference == current["active"]) return status();
    const json next = {{"schema", 1}, {"active", reference}, {"previous", current["active"]}};
    directory(runtime_);
    const fs::path temp = runtime_ / (".update-state-" + base::random_hex(16) + ".json");
    try {
        {
            platform::NewFile out(temp);
            out.write(encode(next));
            out.sync();
            out.close();
        }
        no_links(state_file_);
        fs::rename(temp, state_file_);
        base::sync_directory(runtime_);
    } catch (...) {
        std::error_code ec;
        fs::remove(temp, ec);
        throw;
    }
    return status();
}

json UpdatePackages::activate(const json& candidate) { return write_active(candidate); }

json UpdatePackages::restore_active(const std::optional<json>& candidate) { return write_active(candidate); }

json UpdatePackages::status() {
    const json state = read_state();
    return json{{"active", state["active"]},
                {"previous", state["previous"]},
                {"signature_verified", false},
                {"errors", errors()}};
}

// ---- temporary files ------------------------------------------------------

void UpdatePackages::remove_temporary_file(const fs::path& path) const {
    const std::string name = file_name(path);
    update_format::require(path.parent_path() == inbox_ && name.rfind(IMPORT_PREFIX, 0) == 0, MSG_TEMP_FILE_SCOPE);
    no_links(path);
    std::error_code ec;
    fs::remove(path, ec);
}

void UpdatePackages::remove_temporary_folder(const fs::path& path) const {
    const std::string name = file_name(path);
    update_format::require(path.parent_path() == staged_ && name.rfind(PENDING_PREFIX, 0) == 0, MSG_TEMP_FOLDER_SCOPE);
    no_links(path);
    std::error_code ec;
    fs::remove_all(path, ec);
}

}  // namespace mini_torvek
