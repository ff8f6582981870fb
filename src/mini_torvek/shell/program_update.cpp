#include "mini_torvek/shell/program_update.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"

#include "base/digest.hpp"
#include "mini_torvek/core/product.hpp"
#include "mini_torvek/shell/zip_reader.hpp"
#include "platform/fs.hpp"

namespace mini_torvek::program_update {
namespace fs = std::filesystem;
using namespace update_format;

namespace {

constexpr std::string_view MSG_ENTRY_COUNT = "ZIP 항목 수가 올바르지 않습니다.";
constexpr std::string_view MSG_ENTRY_NAME = "ZIP 파일 이름이 올바르지 않습니다.";
constexpr std::string_view MSG_SPECIAL = "ZIP에 링크/특수 파일이 있습니다.";
constexpr std::string_view MSG_METHOD = "지원하지 않는 ZIP 압축 방식입니다.";
constexpr std::string_view MSG_SIZES = "ZIP의 선언 크기/압축 비율이 올바르지 않습니다.";
constexpr std::string_view MSG_DUPLICATE = "ZIP에 중복 경로가 있습니다.";
constexpr std::string_view MSG_FOLDER_DATA = "ZIP 폴더에 데이터가 있습니다.";
constexpr std::string_view MSG_NO_MANIFEST = "프로그램 업데이트 PACKAGE-MANIFEST.json이 없거나 너무 큽니다.";
constexpr std::string_view MSG_FORMAT =
    "프로그램 업데이트 형식이 올바르지 않습니다. 새 PC용 전체 ZIP은 압축을 풀어 설치해 주세요.";
constexpr std::string_view MSG_PRODUCT = "다른 제품/버전의 프로그램 업데이트입니다.";
constexpr std::string_view MSG_RELEASE = "프로그램 릴리스 식별자가 다릅니다.";
constexpr std::string_view MSG_TARGET = "프로그램 대상/기준 목록이 올바르지 않습니다.";
constexpr std::string_view MSG_FILE_LIST = "프로그램 파일 목록이 올바르지 않습니다.";
constexpr std::string_view MSG_FILE_RECORD = "프로그램 파일 크기/해시가 올바르지 않습니다: ";
constexpr std::string_view MSG_TARGET_NAME = "대상에 사용자 자료 또는 허용되지 않은 파일이 있습니다: ";
constexpr std::string_view MSG_BASELINE = "기준 설치본 정보가 올바르지 않습니다.";
constexpr std::string_view MSG_BASELINE_NAME = "기준 목록에 사용자 자료가 있습니다.";
constexpr std::string_view MSG_REMOVALS = "제거할 이전 실행 파일 목록이 올바르지 않습니다.";
constexpr std::string_view MSG_UNSUPPORTED_REMOVAL = "지원되지 않는 프로그램 파일 제거입니다.";
constexpr std::string_view MSG_BASELINE_EXECUTABLE = "기준 실행 파일의 제품이 다릅니다.";
constexpr std::string_view MSG_ENTRIES = "프로그램 ZIP과 파일 목록이 다릅니다.";
constexpr std::string_view MSG_REQUIRED = "프로그램 교체 필수 파일이 없습니다.";
constexpr std::string_view MSG_DECLARED = "프로그램 ZIP의 선언 크기가 다릅니다: ";
constexpr std::string_view MSG_DELTA_HASH = "변경분과 대상 파일 해시가 다릅니다: ";
constexpr std::string_view MSG_NOT_ALLOWED = "프로그램 변경분에 허용되지 않은 파일이 있습니다: ";
constexpr std::string_view MSG_STATE = "프로그램 업데이트의 내장 엔진 선택값이 올바르지 않습니다.";
constexpr std::string_view MSG_STAGED_LIST = "준비된 프로그램 목록이 올바르지 않습니다.";
constexpr std::string_view MSG_STAGED_MISSING = "준비된 프로그램 파일이 없습니다: ";
constexpr std::string_view MSG_STAGED_CHANGED = "준비된 프로그램 manifest가 변경되었습니다.";

constexpr std::string_view USER_SEGMENTS[] = {"user-data", "settings", "logs", ".codex", ".aws"};


// A file list: 1 to 5,000 portable paths, each with a size and a digest.
void check_file_list(const Document& list) {
    update_format::require(list.is_object() && !list.empty() && list.size() <= MAX_FILES, MSG_FILE_LIST);
    std::vector<std::string> names;
    for (const auto& [path, record] : list.items()) {
        safe_relative(path, false);
        const bool ok = record.is_object() && record.contains("bytes") && base::is_nonnegative_integer(record["bytes"]) &&
                        record.contains("sha256") && is_digest(record["sha256"]);
        if (!ok) fail(MSG_FILE_RECORD, path);
        names.push_back(path);
    }
    unique_tree(names);
}

// Every baseline object: `baselines`, or the one `baseline` when absent.
Document baselines_of(const Document& manifest) {
    if (manifest.contains("baselines")) return manifest["baselines"];
    if (manifest.contains("baseline")) return Document::array({manifest["baseline"]});
    return nullptr;
}

// The staged folder presented as an archive of stored members.
class FolderArchive : public Archive {
public:
    explicit FolderArchive(fs::path root) : root_(std::move(root)) {}

    void add(const std::string& path) {
        const fs::path file = folders_.no_links(root_ / fs::path(path));
        const auto id = platform::file_identity(file);
        if (!id || !id->is_regular) fail(MSG_STAGED_MISSING, shown_name(path));
        ZipEntry entry;
        entry.index = entries_.size();
        entry.name = path;
        entry.method = ZIP_STORED;
        entry.size = id->size;
        entry.compressed_size = id->size;
        entries_.push_back(std::move(entry));
    }

    const std::vector<ZipEntry>& entries() const override { return entries_; }

    std::unique_ptr<MemberStream> open(const ZipEntry& entry) override {
        return std::make_unique<FileStream>(folders_.no_links(root_ / fs::path(entry.name)));
    }

private:
    class FileStream : public MemberStream {
    public:
        explicit FileStream(const fs::path& path) : file_(path) {}
        std::size_t read(char* out, std::size_t size) override {
            const std::size_t got = file_.read_at(offset_, out, size);
            offset_ += got;
            return got;
        }

    private:
        platform::ReadOnlyFile file_;
        std::uint64_t offset_ = 0;
    };

    fs::path root_;
    std::vector<ZipEntry> entries_;
    CheckedFolders folders_;
};

}  // namespace

bool program_name(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (std::find(std::begin(USER_SEGMENTS), std::end(USER_SEGMENTS), segment) != std::end(USER_SEGMENTS)) {
            return false;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    const ProductRow& row = product_row(PRODUCT_ID);
    return path == row.executable || path == row.legacy_executable || path == "MANIFEST.json" ||
           path.substr(0, 10) == "_internal/" || path.substr(0, 4) == "mcp/";
}

Inspection inspect_archive(Archive& archive, const fs::path& /*install_root*/) {
    static constexpr EntryMessages MESSAGES{MSG_ENTRY_COUNT, MSG_ENTRY_NAME, MSG_DUPLICATE, MSG_SPECIAL,
                                            MSG_METHOD,      MSG_SIZES,      MSG_SIZES,     MSG_FOLDER_DATA};
    CheckedEntries checked = check_entries(archive, MESSAGES);
    Inspection result;
    result.entries = std::move(checked.files);
    const std::vector<std::string>& files = checked.file_names;
    unique_tree(files, checked.folder_names);

    const auto manifest_entry = result.entries.find(std::string(MANIFEST_NAME));
    update_format::require(manifest_entry != result.entries.end() && manifest_entry->second.size <= MAX_PACKAGE_MANIFEST_BYTES,
            MSG_NO_MANIFEST);
    const std::string raw = read_small_member(archive, manifest_entry->second, MAX_PACKAGE_MANIFEST_BYTES);
    const Document m = read_json(raw);

    update_format::require(m.is_object() && m.contains("schema") && integer_equals(m["schema"], 1) &&
                text_equals(m, "format", "torvek-program-delta") &&
                text_equals(m, "package_kind", "existing-user-program-delta"),
            MSG_FORMAT);
    const ProductRow& row = product_row(PRODUCT_ID);
    update_format::require(text_equals(m, "product", PRODUCT_ID) && m.contains("version") && m["version"].is_string() &&
                valid_version_text(m["version"].get_ref<const std::string&>()) &&
                text_equals(m, "executable", row.executable) && m.contains("personal_data_included") &&
                m["personal_data_included"] == false && m["personal_data_included"].is_boolean(),
            MSG_PRODUCT);
    update_format::require(m.contains("revision") && m["revision"].is_string(), MSG_RELEASE);
    const std::string revision = m["revision"].get<std::string>();
    update_format::require(is_revision_text(revision) && text_equals(m, "release_id", revision) && text_equals(m, "update_id", revision),
            MSG_RELEASE);
    const Document baselines = baselines_of(m);
    const bool target_ok = m.contains("target") && m["target"].is_object() && text_equals(m["target"], "revision", revision) &&
                           m.contains("exe_sha256") && m["target"].contains("exe_sha256") &&
                           m["target"]["exe_sha256"] == m["exe_sha256"] && baselines.is_array() && !baselines.empty();
    update_format::require(target_ok, MSG_TARGET);
    const Document& target = m["target"];
    update_format::require(target.contains("files") && m.contains("files"), MSG_FILE_LIST);
    const Document& target_files = target["files"];
    const Document& files_list = m["files"];
    check_file_list(target_files);
    check_file_list(files_list);
    for (const auto& [path, record] : target_files.items()) {
        if (!program_name(path)) fail(MSG_TARGET_NAME, path);
    }
    for (const auto& baseline : baselines) {
        update_format::require(baseline.is_object(), MSG_BASELINE);
        bool listed = baseline.contains("files");
        if (listed) {
            try {
                check_file_list(baseline["files"]);
            } catch (const UpdatePackageError&) {
                listed = false;
            }
        }
        update_format::require(listed, MSG_BASELINE_NAME);
        for (const auto& [path, record] : baseline["files"].items()) update_format::require(program_name(path), MSG_BASELINE_NAME);
    }
    const std::set<std::string> removable = legacy_removals(PRODUCT_ID);
    std::set<std::string> removed;
    if (m.contains("removed_program_files")) {
        const Document& list = m["removed_program_files"];
        update_format::require(list.is_array(), MSG_REMOVALS);
        for (const auto& name : list) {
            update_format::require(name.is_string() && removable.count(name.get<std::string>()) != 0 &&
                        !target_files.contains(name.get<std::string>()),
                    MSG_REMOVALS);
            removed.insert(name.get<std::string>());
        }
    }
    for (const auto& baseline : baselines) {
        for (const auto& [path, record] : baseline["files"].items()) {
            if (!target_files.contains(path)) update_format::require(removed.count(path) != 0, MSG_UNSUPPORTED_REMOVAL);
        }
        const bool executable_ok = !baseline.contains("executable") || text_equals(baseline, "executable", row.executable) ||
                                   text_equals(baseline, "executable", row.legacy_executable);
        update_format::require(executable_ok, MSG_BASELINE_EXECUTABLE);
    }
    std::set<std::string> expected = {std::string(MANIFEST_NAME)};
    for (const auto& [path, record] : files_list.items()) expected.insert(path);
    update_format::require(std::set<std::string>(files.begin(), files.end()) == expected, MSG_ENTRIES);
    update_format::require(files_list.contains(std::string(row.executable)) && files_list.contains("MANIFEST.json") &&
                files_list.contains(std::string(STATE_FILE)),
            MSG_REQUIRED);
    for (const auto& [path, record] : files_list.items()) {
        const ZipEntry& entry = result.entries.at(path);
        if (!integer_equals(record["bytes"], static_cast<long long>(entry.size))) fail(MSG_DECLARED, path);
        if (target_files.contains(path)) {
            if (sorted(record) != sorted(target_files[path])) fail(MSG_DELTA_HASH, path);
        } else {
            const bool document = path == STATE_FILE || std::find(std::begin(DOCUMENTS), std::end(DOCUMENTS), path) !=
                                                             std::end(DOCUMENTS);
            if (!document) fail(MSG_NOT_ALLOWED, path);
        }
    }
    const Document state =
        read_json(read_small_member(archive, result.entries.at(std::string(STATE_FILE)), MAX_MANIFEST_BYTES));
    const nlohmann::json empty_state = {{"schema", 1}, {"active", nullptr}, {"previous", nullptr}};
    update_format::require(sorted(state) == empty_state, MSG_STATE);

    Document staged = Document::object();
    staged["kind"] = "program";
    staged["revision"] = revision;
    staged["summary"] = SUMMARY;
    Document staged_files = Document::object();
    for (const auto& [path, record] : files_list.items()) staged_files[path] = record["sha256"];
    staged_files[std::string(MANIFEST_NAME)] = base::sha256_hex(raw);
    staged["files"] = std::move(staged_files);
    result.manifest() = std::move(staged);
    return result;
}

Document validate_staged(const fs::path& root, const Document& manifest, const fs::path& install_root) {
    update_format::require(manifest.is_object() && manifest.contains("files") && manifest["files"].is_object(), MSG_STAGED_LIST);
    FolderArchive archive(root);
    for (const auto& [path, digest] : manifest["files"].items()) {
        try {
            safe_relative(path, false);
        } catch (const UpdatePackageError&) {
            fail(MSG_STAGED_MISSING, shown_name(path));
        }
        archive.add(path);
    }
    const Inspection checked = inspect_archive(archive, install_root);
    update_format::require(sorted(checked.manifest()) == sorted(manifest), MSG_STAGED_CHANGED);
    return manifest;
}

}  // namespace mini_torvek::program_update
