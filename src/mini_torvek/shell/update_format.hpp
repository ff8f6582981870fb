#pragma once
// The update system's rule book: what a path, a JSON document and an
// app-update ZIP must look like before anything in them is trusted.
//
// Rules held here: the safe relative path rule, the unique-tree rule, the
// strict JSON reader, the link-free path check, the free-space check, the
// app-update package format (a ZIP with a root manifest.json) with the
// checks of its entries and manifest, the streamed read of one member with
// its size and SHA-256 check, the well-formedness check of code modules and
// JSON files, and the canonical encoding of the records the update system
// writes. Each check raises UpdatePackageError with its Korean message at the
// first broken rule; nothing is repaired or normalised for the caller.
// Errors of the operating system and of the ZIP reader pass through.
//
// These checks establish integrity only; who published a package is checked
// by signatures (update_signature). Package files are read as data; nothing
// here loads or starts one.
//
// Documents keep their keys in document order (`Document`), because several
// checks report the first broken entry in the order the file lists them.
// Compare documents through `sorted` (the order-free form) only.
//
// Pure functions apart from the file calls; any thread.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/shell/zip_reader.hpp"

namespace platform {
class ReadOnlyFile;
}

namespace mini_torvek {

// The failure of every update-package, catalog and program-delta check.
class UpdatePackageError : public MiniError {
public:
    using MiniError::MiniError;
};

namespace update_format {

using Document = nlohmann::ordered_json;

// App-update API level of this program (product `main`).
inline constexpr int ENGINE_API = 210;
inline constexpr std::string_view RULES_FILE = "resources/ui-rules/execution-default.json";
inline constexpr std::uint64_t MAX_TEXT_BYTES = 32ull * 1024 * 1024;
inline constexpr std::uint64_t MAX_MANIFEST_BYTES = 1024ull * 1024;
inline constexpr std::size_t MAX_FILES = 5000;
inline constexpr std::size_t MAX_ENTRIES = 2 * MAX_FILES + 1;
inline constexpr std::uint64_t MAX_COMPRESSION_RATIO = 200;
inline constexpr std::uint64_t RATIO_CHECKED_FROM = 1024ull * 1024;
inline constexpr std::size_t STREAM_CHUNK_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_NAME_CHARS = 240;
inline constexpr std::size_t MAX_SUMMARY_CHARS = 4000;
inline constexpr std::string_view RESOURCE_SUFFIXES[] = {
    ".json", ".html", ".css", ".js",  ".png", ".jpg",  ".jpeg", ".gif", ".svg",
    ".webp", ".ico",  ".ttf", ".otf", ".woff", ".woff2", ".txt", ".onnx"};
// The one folder of resources whose files may be native components.
inline constexpr std::string_view COMPONENT_FOLDER = "resources/integrated-engine/";
inline constexpr std::string_view CODE_FOLDER = "mini_torvek";

inline constexpr std::string_view MSG_PATH_LINKED = "업데이트 경로에 링크/재분석 지점이 있습니다: ";
inline constexpr std::string_view MSG_BAD_FOLDER = "업데이트 폴더가 올바르지 않습니다.";
inline constexpr std::string_view MSG_BAD_RELATIVE = "업데이트 상대 경로가 올바르지 않습니다.";
inline constexpr std::string_view MSG_NOT_NORMAL = "업데이트 경로는 정규화된 상대 경로여야 합니다: ";
inline constexpr std::string_view MSG_FORBIDDEN_NAME = "업데이트 경로에 금지된 이름이 있습니다: ";
inline constexpr std::string_view MSG_NOT_PAYLOAD = "허용되지 않은 업데이트 파일입니다: ";
inline constexpr std::string_view MSG_DUPLICATE_FILE = "중복 업데이트 파일이 있습니다.";
inline constexpr std::string_view MSG_CASE_CLASH = "대소문자가 충돌하는 업데이트 경로입니다: ";
inline constexpr std::string_view MSG_FILE_FOLDER_CLASH = "파일/폴더 경로가 충돌합니다: ";
inline constexpr std::string_view MSG_FILE_AND_FOLDER = "파일/폴더 경로가 중복됩니다.";
inline constexpr std::string_view MSG_EMPTY_FOLDER = "목록에 없는 빈 폴더가 포함되어 있습니다.";
inline constexpr std::string_view MSG_DUPLICATE_KEY = "JSON에 중복 키가 있습니다: ";
inline constexpr std::string_view MSG_BAD_JSON = "업데이트 JSON 형식이 올바르지 않습니다.";
inline constexpr std::string_view MSG_TOO_LARGE_TO_CHECK = "검사할 코드/JSON 파일이 너무 큽니다: ";
inline constexpr std::string_view MSG_BAD_CODE_MODULE = "코드 모듈 형식이 올바르지 않습니다: ";
inline constexpr std::string_view MSG_MEMBER_LONGER = "ZIP의 선언된 해제 크기와 실제 내용이 다릅니다: ";
inline constexpr std::string_view MSG_MEMBER_DIFFERS = "업데이트 파일 해시 또는 크기가 다릅니다: ";
inline constexpr std::string_view MSG_NO_SPACE = "업데이트 저장 공간이 부족합니다: 필요 ";
inline constexpr std::string_view MSG_PROGRAM_ZIP =
    "프로그램 교체용 ZIP입니다. 프로그램을 정상 종료하고 ZIP 안의 업데이트 적용 안내.txt에 따라 기존 실행 폴더에 "
    "적용해 주세요. 이 메뉴는 엔진·규칙 ZIP 전용입니다.";
inline constexpr std::string_view MSG_ENTRY_COUNT = "ZIP 항목 수가 너무 많습니다.";
inline constexpr std::string_view MSG_NAME_NUL = "ZIP 파일 이름에 NUL이 있습니다.";
inline constexpr std::string_view MSG_DUPLICATE_ENTRY = "ZIP에 중복 경로가 있습니다: ";
inline constexpr std::string_view MSG_SPECIAL_ENTRY = "ZIP에 링크/특수 파일이 있습니다: ";
inline constexpr std::string_view MSG_METHOD = "암호화되었거나 지원하지 않는 ZIP 압축 방식입니다.";
inline constexpr std::string_view MSG_SIZE_LIMIT = "ZIP 파일 크기 제한을 초과했습니다: ";
inline constexpr std::string_view MSG_RATIO = "ZIP 압축 비율 제한을 초과했습니다: ";
inline constexpr std::string_view MSG_FOLDER_DATA = "폴더 항목에 데이터가 있습니다.";
inline constexpr std::string_view MSG_NO_MANIFEST = "업데이트 manifest.json이 없거나 너무 큽니다.";
inline constexpr std::string_view MSG_CONTENT_MISMATCH = "ZIP 내용과 manifest 파일 목록이 정확히 일치하지 않습니다.";
inline constexpr std::string_view MSG_MANIFEST_FORM = "업데이트 manifest 형식이 올바르지 않습니다.";
inline constexpr std::string_view MSG_KIND = "지원하지 않는 업데이트 종류입니다.";
inline constexpr std::string_view MSG_API = "이 프로그램과 호환되지 않는 업데이트 API입니다.";
inline constexpr std::string_view MSG_REVISION = "업데이트 revision 이름이 올바르지 않습니다.";
inline constexpr std::string_view MSG_SUMMARY = "업데이트 설명이 너무 길거나 올바르지 않습니다.";
inline constexpr std::string_view MSG_FILES_SIZE = "업데이트 파일 목록이 비어 있거나 너무 큽니다.";
inline constexpr std::string_view MSG_DIGEST = "SHA256 형식이 올바르지 않습니다: ";
inline constexpr std::string_view MSG_ENGINE_REQUIRED = "완전한 엔진 업데이트의 필수 파일이 없습니다.";
inline constexpr std::string_view MSG_RULES_ONLY = "규칙 패키지는 execution-default.json만 포함할 수 있습니다.";

// The code-module suffix of this platform (".so"; ".dll" in the Windows build).
std::string_view code_module_suffix();
// The files every engine package lists: the two code modules of the engine,
// the page files and the shipped execution rules.
const std::vector<std::string>& engine_required();

// `condition` or UpdatePackageError(message).
void require(bool condition, std::string_view message);
// Raises UpdatePackageError(message + detail).
[[noreturn]] void fail(std::string_view message, std::string_view detail = {});

// The absolute form of `path` (links not resolved) after checking that no
// existing component, from the root down to the path itself, is a link or
// reparse point.
std::filesystem::path no_links(const std::filesystem::path& path);
// The link-free folder, created with its parents when missing.
std::filesystem::path directory(const std::filesystem::path& path);

// The same link checks for many paths of one tree (a staging, a
// verification): folders found link-free are remembered, so a tree of deep
// names costs one check per folder instead of one per component of every
// path. One operation on one thread.
class CheckedFolders {
public:
    std::filesystem::path no_links(const std::filesystem::path& path);
    std::filesystem::path directory(const std::filesystem::path& path);
    // require_space for a path below a folder already checked here.
    void require_space(const std::filesystem::path& path, std::uint64_t required);

private:
    // Checks the components of `absolute` below its deepest remembered folder.
    void walk(const std::filesystem::path& absolute);
    std::set<std::filesystem::path> folders_;  // absolute, existing, link-free
};

// `name` when it passes the portable name rule and, with `payload`, the
// payload path rule.
std::string safe_relative(const std::string& name, bool payload = true);
bool is_payload_path(std::string_view name);
bool is_code_module_path(std::string_view name);
// True for a lowercase 64-digit hexadecimal digest.
bool is_digest(const Document& value);
bool is_digest_text(std::string_view text);
// The revision form (1 to 80 characters, a letter or digit first, then
// letters, digits, '.', '_' or '-').
bool is_revision_text(std::string_view text);
// The part before the first '.', trailing spaces removed, upper-cased,
// names a device (CON, COM1, LPT¹, ...).
bool reserved_device_name(std::string_view segment);

// The unique-tree rule over file names and folder names.
void unique_tree(const std::vector<std::string>& names, const std::vector<std::string>& directories = {});

// Strict JSON: UTF-8 with an optional byte-order mark, keys unique at every
// depth, no NaN or infinities.
Document read_json(std::string_view bytes);
// The order-free form of a document, for comparisons and encoding.
nlohmann::json sorted(const Document& value);
// True when `value` is the JSON integer `expected` (a truth value or a
// fraction never is).
bool integer_equals(const Document& value, long long expected);
// True when `doc[key]` is the string `expected`.
bool text_equals(const Document& doc, const char* key, std::string_view expected);

// The checked manifest, with `kind` filled in.
Document validate_manifest(const Document& value);
// The well-formedness check of a code module or JSON file by its name.
void validate_payload(std::string_view name, std::string_view content);

// Lowercase hexadecimal SHA-256 of a file, read in blocks.
std::string sha_file(const std::filesystem::path& path);

// Entry facts judged from the central directory before any data is read:
// a plain file or folder (no link, device or reparse point), stored or
// deflated without encryption, and declared sizes within the limits.
bool plain_entry_type(const ZipEntry& entry);
bool supported_method(const ZipEntry& entry);
bool sizes_within_limits(const ZipEntry& entry);
// The size limit alone (sizes that fit a signed 64-bit count).
bool sizes_representable(const ZipEntry& entry);

// Opens an update ZIP for its checks, refusing it by the count its end
// records declare (1 to MAX_ENTRIES) before its central directory is read.
std::unique_ptr<ZipArchive> open_archive(platform::ReadOnlyFile& file);

// The entry checks that the app-update and program-delta checks share, each
// with its own wording. A message ending in ": " is followed by the entry's
// name as shown in messages.
struct EntryMessages {
    std::string_view count;        // no entry, or more than MAX_ENTRIES
    std::string_view name;         // a NUL or backslash in the stored name
    std::string_view duplicate;    // a name seen before
    std::string_view special;      // a link, device or reparse point
    std::string_view method;       // encrypted, or neither stored nor deflated
    std::string_view size;         // a declared size beyond a signed 64-bit count
    std::string_view ratio;        // beyond MAX_COMPRESSION_RATIO
    std::string_view folder_data;  // a folder entry that declares content
};
struct CheckedEntries {
    std::map<std::string, ZipEntry> files;  // file entries by name
    std::vector<std::string> file_names, folder_names;  // in archive order; folders without their '/'
};
CheckedEntries check_entries(const Archive& archive, const EntryMessages& messages);

// What an archive check answers: the checked manifest and the file entries.
class Inspection {
public:
    Inspection();
    ~Inspection();
    Inspection(Inspection&&) noexcept;
    Inspection& operator=(Inspection&&) noexcept;

    Document& manifest() { return *manifest_; }
    const Document& manifest() const { return *manifest_; }

    std::map<std::string, ZipEntry> entries;  // file entries by name

private:
    std::unique_ptr<Document> manifest_;
};
// The checks of an app-update archive.
Inspection inspect(Archive& archive);

// Streams one member in blocks, checking its declared size and digest, the
// payload check of a code or JSON member, and writing it to `destination`
// (a new file) when given.
// `folders` (when given) remembers the destination's folders across members.
void read_member(Archive& archive, const ZipEntry& entry, std::string_view expected,
                 const std::optional<std::filesystem::path>& destination = std::nullopt,
                 CheckedFolders* folders = nullptr);
// The member's bytes, at most `limit` of them: content longer or shorter
// than declared fails with the declared-size message. For small documents
// (manifests, state files).
std::string read_small_member(Archive& archive, const ZipEntry& entry, std::uint64_t limit);

// Requires 0 <= required <= bytes available on the volume of `path`.
void require_space(const std::filesystem::path& path, std::uint64_t required);
// Bytes that staging the package needs; pass 64 zeros before the digest is known.
std::uint64_t staging_bytes(const Document& manifest, const std::map<std::string, ZipEntry>& entries,
                            const std::string& package_name, const std::string& digest);
// The package record of a staged folder.
nlohmann::json package_record(const std::string& name, const std::string& digest, const std::string& revision,
                              bool signature_verified);
// Creates the parent folders (link-free) and a new file; an existing file fails.
void write_new(const std::filesystem::path& path, std::string_view content);
// Canonical record encoding: sorted keys, two-space indent, non-ASCII kept,
// UTF-8, one final newline.
std::string encode(const nlohmann::json& value);
std::string encode(const Document& value);

// Text helpers of the update messages.
std::string quoted_name(std::string_view name);
std::string grouped(std::uint64_t value);
std::string lower_suffix(std::string_view segment);
std::string casefold(std::string_view text);
bool is_nfc(std::string_view text);

}  // namespace update_format
}  // namespace mini_torvek
