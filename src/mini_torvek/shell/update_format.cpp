#include "mini_torvek/shell/update_format.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/shell/native_module.hpp"
#include "mini_torvek/shell/zip_reader.hpp"
#include "platform/fs.hpp"

namespace mini_torvek::update_format {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view RESERVED[] = {"CON", "PRN", "AUX", "NUL", "CLOCK$", "CONIN$", "CONOUT$"};
constexpr std::uint32_t UNIX_TYPE_MASK = 0170000, UNIX_REGULAR = 0100000, UNIX_DIRECTORY = 0040000;
constexpr std::uint32_t REPARSE_POINT = 0x400;
constexpr std::string_view MANIFEST_NAME = "manifest.json";
constexpr std::string_view PROGRAM_MANIFEST_NAME = "PACKAGE-MANIFEST.json";

bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

std::vector<std::string_view> segments(std::string_view name) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        const auto slash = name.find('/', start);
        out.push_back(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) return out;
        start = slash + 1;
    }
}

bool is_identifier(std::string_view text) {
    if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

bool forbidden_character(unsigned char c) {
    return c < 32 || c == 127 || c == '<' || c == '>' || c == ':' || c == '|' || c == '?' || c == '*' || c == '"';
}

bool forbidden_segment(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") return true;
    if (segment.back() == ' ' || segment.back() == '.') return true;
    if (std::any_of(segment.begin(), segment.end(), [](char c) { return forbidden_character(static_cast<unsigned char>(c)); })) {
        return true;
    }
    return reserved_device_name(segment);
}

// Whether a member's content gets the payload check, by the name's suffix.
bool checked_payload(std::string_view name) {
    const std::string suffix = lower_suffix(segments(name).back());
    return suffix == ".json" || suffix == code_module_suffix();
}

// Streams a member through `sink` in blocks, refusing content beyond the
// declared size within one block of it.
template <class Sink>
std::uint64_t stream_member(Archive& archive, const ZipEntry& entry, Sink&& sink) {
    auto stream = archive.open(entry);
    std::string block(STREAM_CHUNK_BYTES, '\0');
    std::uint64_t total = 0;
    for (;;) {
        const std::size_t got = stream->read(block.data(), block.size());
        if (got == 0) break;
        total += got;
        if (total > entry.size) fail(MSG_MEMBER_LONGER, shown_name(entry.name));
        sink(std::string_view(block.data(), got));
    }
    return total;
}

}  // namespace

std::string_view code_module_suffix() { return platform::SHARED_LIBRARY_SUFFIX; }

const std::vector<std::string>& engine_required() {
    static const std::vector<std::string> files = [] {
        const std::string suffix(code_module_suffix());
        return std::vector<std::string>{std::string(CODE_FOLDER) + "/web_controller" + suffix,
                                        std::string(CODE_FOLDER) + "/automation" + suffix,
                                        "resources/web-ui/app.js",
                                        "resources/web-ui/index.html",
                                        "resources/web-ui/style.css",
                                        std::string(RULES_FILE)};
    }();
    return files;
}

void fail(std::string_view message, std::string_view detail) {
    throw UpdatePackageError(std::string(message) + std::string(detail));
}

void require(bool condition, std::string_view message) {
    if (!condition) fail(message);
}

// ---- text helpers ---------------------------------------------------------

std::string quoted_name(std::string_view name) {
    // Single quotes unless the name holds one and no double quote; control
    // characters and the quote itself escaped, other text kept.
    const bool single = name.find('\'') == std::string_view::npos || name.find('"') != std::string_view::npos;
    const char quote = single ? '\'' : '"';
    static const char* HEX = "0123456789abcdef";
    std::string out(1, quote);
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c == '\\' || c == static_cast<unsigned char>(quote)) {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 32 || c == 127) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else if (c == 0xc2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xa0) {
            // C1 control characters U+0080..U+009F.
            const auto low = static_cast<unsigned char>(name[++i]);
            out += "\\x";
            out += HEX[low >> 4];
            out += HEX[low & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += quote;
    return out;
}

std::string grouped(std::uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string lower_suffix(std::string_view segment) {
    const auto dot = segment.rfind('.');
    // A name that begins with its only dot, or ends in a dot, has no suffix.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == segment.size()) return {};
    std::string suffix(segment.substr(dot));
    for (char& c : suffix) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return suffix;
}

std::string casefold(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.foldCase();
    std::string out;
    s.toUTF8String(out);
    return out;
}

bool is_nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation is unavailable");
    const icu::UnicodeString s =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const bool normal = nfc->isNormalized(s, status);
    if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
    return normal;
}

// ---- names ----------------------------------------------------------------

bool reserved_device_name(std::string_view segment) {
    std::string stem(segment.substr(0, segment.find('.')));
    while (!stem.empty() && stem.back() == ' ') stem.pop_back();
    for (char& c : stem) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (std::find(std::begin(RESERVED), std::end(RESERVED), stem) != std::end(RESERVED)) return true;
    if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0)) return false;
    const std::string_view digit = std::string_view(stem).substr(3);
    return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\u00b9" || digit == "\u00b2" ||
           digit == "\u00b3";
}

bool is_code_module_path(std::string_view name) {
    const auto parts = segments(name);
    if (parts.size() != 2 || parts[0] != CODE_FOLDER) return false;
    const std::string_view file = parts[1];
    const std::string_view suffix = code_module_suffix();
    return ends_with(file, suffix) && is_identifier(file.substr(0, file.size() - suffix.size()));
}

bool is_payload_path(std::string_view name) {
    if (is_code_module_path(name)) return true;
    const auto parts = segments(name);
    if (parts.size() < 2 || parts[0] != "resources") return false;
    const std::string suffix = lower_suffix(parts.back());
    if (std::find(std::begin(RESOURCE_SUFFIXES), std::end(RESOURCE_SUFFIXES), suffix) != std::end(RESOURCE_SUFFIXES)) {
        return true;
    }
    // Native quest-engine and map components live in one folder only.
    return name.substr(0, COMPONENT_FOLDER.size()) == COMPONENT_FOLDER && suffix == code_module_suffix();
}

std::string safe_relative(const std::string& name, bool payload) {
    const std::size_t length = base::valid_utf8(name) ? base::utf8_length(name) : 0;
    require(length >= 1 && length <= MAX_NAME_CHARS, MSG_BAD_RELATIVE);
    if (name.front() == '/' || name.front() == '\\' || name.find('\\') != std::string::npos || !is_nfc(name)) {
        fail(MSG_NOT_NORMAL, quoted_name(name));
    }
    for (const auto segment : segments(name)) {
        if (forbidden_segment(segment)) fail(MSG_FORBIDDEN_NAME, quoted_name(name));
    }
    if (payload && !is_payload_path(name)) fail(MSG_NOT_PAYLOAD, shown_name(name));
    return name;
}

bool is_digest_text(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_digest(const Document& value) {
    return value.is_string() && is_digest_text(value.get_ref<const std::string&>());
}

bool is_revision_text(std::string_view text) {
    if (text.empty() || text.size() > 80) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(text[0])) return false;
    return std::all_of(text.begin() + 1, text.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

void unique_tree(const std::vector<std::string>& names, const std::vector<std::string>& directories) {
    const std::set<std::string> files(names.begin(), names.end());
    require(files.size() == names.size(), MSG_DUPLICATE_FILE);
    std::map<std::string, std::string> spelling;  // folded prefix -> first spelling
    // Folder prefixes already judged: names of one deep tree share them, and
    // each is folded and looked up once.
    std::set<std::string, std::less<>> judged;
    auto walk = [&](const std::string& name) {
        std::size_t end = 0;
        for (;;) {
            end = name.find('/', end);
            const std::string_view prefix = std::string_view(name).substr(0, end);
            if (end != std::string::npos && judged.count(prefix) != 0) {
                ++end;
                continue;
            }
            const auto [it, fresh] = spelling.try_emplace(casefold(prefix), prefix);
            if (!fresh && it->second != prefix) fail(MSG_CASE_CLASH, name);
            if (end == std::string::npos) return;
            if (files.count(std::string(prefix)) != 0) fail(MSG_FILE_FOLDER_CLASH, name);
            judged.emplace(prefix);
            ++end;
        }
    };
    for (const auto& name : names) walk(name);
    for (const auto& name : directories) walk(name);
    for (const auto& folder : directories) require(files.count(folder) == 0, MSG_FILE_AND_FOLDER);
    for (const auto& folder : directories) {
        const std::string below = folder + "/";
        const auto it = files.lower_bound(below);
        require(it != files.end() && it->compare(0, below.size(), below) == 0, MSG_EMPTY_FOLDER);
    }
}

// ---- JSON -----------------------------------------------------------------

Document read_json(std::string_view bytes) {
    static constexpr std::string_view BOM = "\xEF\xBB\xBF";
    if (bytes.substr(0, BOM.size()) == BOM) bytes.remove_prefix(BOM.size());
    base::StrictJsonLimits limits;
    limits.max_bytes = std::max<std::size_t>(MAX_TEXT_BYTES, bytes.size());
    try {
        // The strict reader judges the text; the ordered reader then keeps
        // the keys in document order for the checks that report the first
        // broken entry.
        base::parse_strict(bytes, limits);
    } catch (const base::JsonError& e) {
        if (e.fault() == base::JsonFault::duplicate_key) fail(MSG_DUPLICATE_KEY, e.detail());
        fail(MSG_BAD_JSON);
    }
    return Document::parse(bytes);
}

json sorted(const Document& value) {
    switch (value.type()) {
        case Document::value_t::object: {
            json out = json::object();
            for (const auto& [key, item] : value.items()) out[key] = sorted(item);
            return out;
        }
        case Document::value_t::array: {
            json out = json::array();
            for (const auto& item : value) out.push_back(sorted(item));
            return out;
        }
        case Document::value_t::string: return value.get<std::string>();
        case Document::value_t::boolean: return value.get<bool>();
        case Document::value_t::number_integer: return value.get<std::int64_t>();
        case Document::value_t::number_unsigned: return value.get<std::uint64_t>();
        case Document::value_t::number_float: return value.get<double>();
        default: return nullptr;
    }
}

bool text_equals(const Document& doc, const char* key, std::string_view expected) {
    const Document* value = base::find_member(doc, key);
    return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

bool integer_equals(const Document& value, long long expected) { return base::integer_value(value) == expected; }

// ---- manifest -------------------------------------------------------------

Document validate_manifest(const Document& value) {
    static const std::set<std::string> KEYS = {"files", "schema", "engine_api", "revision", "summary"};
    require(value.is_object(), MSG_MANIFEST_FORM);
    std::set<std::string> keys;
    for (const auto& [key, item] : value.items()) keys.insert(key);
    keys.erase("kind");
    require(keys == KEYS, MSG_MANIFEST_FORM);

    Document manifest = value;
    if (!manifest.contains("kind")) manifest["kind"] = "engine";
    const Document& kind = manifest["kind"];
    require(kind == "engine" || kind == "rules", MSG_KIND);
    require(integer_equals(manifest["schema"], 1) && integer_equals(manifest["engine_api"], ENGINE_API), MSG_API);
    const Document& revision = manifest["revision"];
    require(revision.is_string(), MSG_REVISION);
    const std::string& rev = revision.get_ref<const std::string&>();
    require(is_revision_text(rev) && rev.back() != '.' && !reserved_device_name(rev), MSG_REVISION);
    const Document& summary = manifest["summary"];
    require(summary.is_string() && base::utf8_length(summary.get_ref<const std::string&>()) <= MAX_SUMMARY_CHARS,
            MSG_SUMMARY);
    const Document& files = manifest["files"];
    require(files.is_object() && !files.empty() && files.size() <= MAX_FILES, MSG_FILES_SIZE);
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const auto& [path, digest] : files.items()) {
        safe_relative(path, true);
        if (!is_digest(digest)) fail(MSG_DIGEST, path);
        names.push_back(path);
    }
    unique_tree(names);
    if (kind == "engine") {
        for (const auto& required : engine_required()) require(files.contains(required), MSG_ENGINE_REQUIRED);
    } else {
        require(names.size() == 1 && names[0] == RULES_FILE, MSG_RULES_ONLY);
    }
    return manifest;
}

void validate_payload(std::string_view name, std::string_view content) {
    const std::string suffix = lower_suffix(segments(name).back());
    if (suffix != ".json" && suffix != code_module_suffix()) return;
    if (content.size() > MAX_TEXT_BYTES) fail(MSG_TOO_LARGE_TO_CHECK, shown_name(name));
    if (suffix == ".json") {
        read_json(content);
        return;
    }
    // Native code cannot be UTF-8 text: its check is the structure of a
    // shared library exporting the entry its place calls for.
    std::string_view symbol;
    if (is_code_module_path(name)) {
        symbol = ENGINE_MODULE_SYMBOL;
    } else if (name.substr(0, COMPONENT_FOLDER.size()) == COMPONENT_FOLDER) {
        symbol = ENGINE_COMPONENT_SYMBOL;
    }
    if (!valid_native_module(content, symbol)) fail(MSG_BAD_CODE_MODULE, shown_name(name));
}

// ---- files ----------------------------------------------------------------

fs::path no_links(const fs::path& path) {
    const fs::path absolute = platform::absolute_unresolved(path);
    fs::path current;
    for (const auto& part : absolute) {
        if (part.empty()) continue;
        current /= part;
        const auto id = platform::file_identity(current);
        if (id && id->is_link) fail(MSG_PATH_LINKED, current.string());
    }
    return absolute;
}

fs::path directory(const fs::path& path) {
    const fs::path folder = no_links(path);
    std::error_code ec;
    fs::create_directories(folder, ec);
    no_links(folder);
    const auto id = platform::file_identity(folder);
    require(id && id->is_directory, MSG_BAD_FOLDER);
    return folder;
}

void CheckedFolders::walk(const fs::path& absolute) {
    // The deepest remembered folder above the path; the rest is checked.
    fs::path known = absolute.parent_path();
    while (!known.empty() && folders_.count(known) == 0 && known != known.parent_path()) known = known.parent_path();
    const bool found = folders_.count(known) != 0;
    fs::path current = found ? known : fs::path();
    auto part = absolute.begin();
    if (found) {
        for (auto k = known.begin(); k != known.end(); ++k) ++part;
    }
    for (; part != absolute.end(); ++part) {
        if (part->empty()) continue;
        current /= *part;
        const auto id = platform::file_identity(current);
        if (id && id->is_link) fail(MSG_PATH_LINKED, current.string());
        if (id && id->is_directory) folders_.insert(current);
    }
}

fs::path CheckedFolders::no_links(const fs::path& path) {
    const fs::path absolute = platform::absolute_unresolved(path);
    walk(absolute);
    return absolute;
}

fs::path CheckedFolders::directory(const fs::path& path) {
    const fs::path folder = platform::absolute_unresolved(path);
    if (folders_.count(folder) != 0) return folder;
    walk(folder);
    std::error_code ec;
    fs::create_directories(folder, ec);
    walk(folder);
    require(folders_.count(folder) != 0, MSG_BAD_FOLDER);
    return folder;
}

void CheckedFolders::require_space(const fs::path& path, std::uint64_t required) {
    const fs::path absolute = platform::absolute_unresolved(path);
    fs::path existing = absolute;
    while (folders_.count(existing) == 0 && existing != existing.parent_path()) existing = existing.parent_path();
    if (folders_.count(existing) == 0) {
        update_format::require_space(absolute, required);
        return;
    }
    const std::uint64_t available = platform::available_bytes(existing);
    if (required > available) {
        fail(MSG_NO_SPACE, grouped(required) + "바이트 / 사용 가능 " + grouped(available) + "바이트");
    }
}

std::string sha_file(const fs::path& path) {
    platform::ReadOnlyFile file(path);
    base::Sha256 sha;
    std::string block(STREAM_CHUNK_BYTES, '\0');
    for (std::uint64_t offset = 0;;) {
        const std::size_t got = file.read_at(offset, block.data(), block.size());
        if (got == 0) break;
        sha.update(std::string_view(block.data(), got));
        offset += got;
    }
    return sha.finish_hex();
}

void require_space(const fs::path& path, std::uint64_t required) {
    fs::path existing = no_links(path);
    for (;;) {
        const auto id = platform::file_identity(existing);
        if (id) {
            if (!id->is_directory) existing = existing.parent_path();
            break;
        }
        if (existing == existing.parent_path()) break;
        existing = existing.parent_path();
    }
    const std::uint64_t available = platform::available_bytes(existing);
    if (required > available) {
        fail(MSG_NO_SPACE, grouped(required) + "바이트 / 사용 가능 " + grouped(available) + "바이트");
    }
}

void write_new(const fs::path& path, std::string_view content) {
    directory(path.parent_path());
    platform::NewFile file(no_links(path));
    file.write(content);
    file.close();
}

std::string encode(const json& value) {
    base::CanonicalStyle style;
    style.compact = false;
    style.ensure_ascii = false;
    style.indent = 2;
    std::string out = base::dump_canonical(value, style);
    out += '\n';
    return out;
}

std::string encode(const Document& value) { return encode(sorted(value)); }

json package_record(const std::string& name, const std::string& digest, const std::string& revision,
                    bool signature_verified) {
    return json{{"schema", 1},
                {"name", name},
                {"digest", digest},
                {"revision", revision},
                {"signature_verified", signature_verified}};
}

std::uint64_t staging_bytes(const Document& manifest, const std::map<std::string, ZipEntry>& entries,
                            const std::string& package_name, const std::string& digest) {
    std::uint64_t total = 0;
    for (const auto& [path, expected] : manifest["files"].items()) {
        const auto it = entries.find(path);
        if (it != entries.end()) total += it->second.size;
    }
    total += encode(manifest).size();
    total += encode(package_record(package_name, digest, manifest["revision"].get<std::string>(), false)).size();
    return total;
}

// ---- archives -------------------------------------------------------------

std::string read_small_member(Archive& archive, const ZipEntry& entry, std::uint64_t limit) {
    std::string content;
    ZipEntry bounded = entry;
    bounded.size = std::min(entry.size, limit);
    const std::uint64_t total = stream_member(archive, bounded, [&](std::string_view block) { content.append(block); });
    if (total != entry.size) fail(MSG_MEMBER_LONGER, shown_name(entry.name));
    return content;
}

void read_member(Archive& archive, const ZipEntry& entry, std::string_view expected,
                 const std::optional<fs::path>& destination, CheckedFolders* folders) {
    const bool keep = checked_payload(entry.name);
    if (keep && entry.size > MAX_TEXT_BYTES) fail(MSG_TOO_LARGE_TO_CHECK, shown_name(entry.name));
    std::optional<platform::NewFile> out;
    if (destination) {
        CheckedFolders once;
        CheckedFolders& checked = folders != nullptr ? *folders : once;
        const fs::path target = checked.no_links(*destination);
        checked.require_space(target.parent_path(), entry.size);
        checked.directory(target.parent_path());
        out.emplace(target);
    }
    std::string kept;
    base::Sha256 sha;
    const std::uint64_t total = stream_member(archive, entry, [&](std::string_view block) {
        sha.update(block);
        if (keep) kept.append(block);
        if (out) out->write(block);
    });
    if (out) out->close();
    if (total != entry.size || sha.finish_hex() != expected) fail(MSG_MEMBER_DIFFERS, shown_name(entry.name));
    if (keep) validate_payload(entry.name, kept);
}

Inspection::Inspection() : manifest_(std::make_unique<Document>()) {}
Inspection::~Inspection() = default;
Inspection::Inspection(Inspection&&) noexcept = default;
Inspection& Inspection::operator=(Inspection&&) noexcept = default;

bool plain_entry_type(const ZipEntry& entry) {
    const std::uint32_t type = (entry.external_attributes >> 16) & UNIX_TYPE_MASK;
    const bool type_ok = type == 0 || type == UNIX_REGULAR || (type == UNIX_DIRECTORY && entry.folder);
    return type_ok && (entry.external_attributes & REPARSE_POINT) == 0;
}

bool supported_method(const ZipEntry& entry) {
    return !entry.encrypted && (entry.method == ZIP_STORED || entry.method == ZIP_DEFLATED);
}

bool sizes_representable(const ZipEntry& entry) {
    constexpr std::uint64_t LARGEST = static_cast<std::uint64_t>(INT64_MAX);
    return entry.size <= LARGEST && entry.compressed_size <= LARGEST;
}

bool sizes_within_limits(const ZipEntry& entry) {
    if (!sizes_representable(entry)) return false;
    if (entry.size < RATIO_CHECKED_FROM) return true;
    // size <= 200 * max(compressed, 1), without overflow.
    const std::uint64_t compressed = std::max<std::uint64_t>(entry.compressed_size, 1);
    return compressed >= entry.size / MAX_COMPRESSION_RATIO + (entry.size % MAX_COMPRESSION_RATIO != 0);
}

std::unique_ptr<ZipArchive> open_archive(platform::ReadOnlyFile& file) {
    const ZipEndRecord end = read_end_record(file);
    require(end.entries >= 1 && end.entries <= MAX_ENTRIES, MSG_ENTRY_COUNT);
    return std::make_unique<ZipArchive>(file);
}

CheckedEntries check_entries(const Archive& archive, const EntryMessages& messages) {
    const auto& all = archive.entries();
    require(!all.empty() && all.size() <= MAX_ENTRIES, messages.count);
    auto refuse = [](std::string_view message, const std::string& name) {
        fail(message, ends_with(message, ": ") ? shown_name(name) : std::string());
    };
    CheckedEntries result;
    std::set<std::string> seen;
    for (const auto& entry : all) {
        const std::string& name = entry.name;
        // Names keep a stored NUL, so the stored bytes are judged.
        require(name.find('\0') == std::string::npos && name.find('\\') == std::string::npos, messages.name);
        const std::string bare = entry.folder ? name.substr(0, name.size() - 1) : name;
        // File names are held against the manifest's checked paths later.
        if (entry.folder) safe_relative(bare, false);
        if (!seen.insert(name).second) refuse(messages.duplicate, name);
        if (!plain_entry_type(entry)) refuse(messages.special, name);
        if (!supported_method(entry)) refuse(messages.method, name);
        if (!sizes_representable(entry)) refuse(messages.size, name);
        if (!sizes_within_limits(entry)) refuse(messages.ratio, name);
        if (entry.folder) {
            if (entry.size != 0) refuse(messages.folder_data, name);
            result.folder_names.push_back(bare);
        } else {
            result.files.emplace(name, entry);
            result.file_names.push_back(name);
        }
    }
    return result;
}

Inspection inspect(Archive& archive) {
    for (const auto& entry : archive.entries()) {
        if (ends_with(entry.name, PROGRAM_MANIFEST_NAME)) fail(MSG_PROGRAM_ZIP);
    }
    static constexpr EntryMessages MESSAGES{MSG_ENTRY_COUNT, MSG_NAME_NUL, MSG_DUPLICATE_ENTRY, MSG_SPECIAL_ENTRY,
                                            MSG_METHOD,      MSG_SIZE_LIMIT, MSG_RATIO,         MSG_FOLDER_DATA};
    CheckedEntries checked = check_entries(archive, MESSAGES);
    Inspection result;
    result.entries = std::move(checked.files);
    const auto manifest_entry = result.entries.find(std::string(MANIFEST_NAME));
    require(manifest_entry != result.entries.end() && manifest_entry->second.size <= MAX_MANIFEST_BYTES,
            MSG_NO_MANIFEST);
    result.manifest() =
        validate_manifest(read_json(read_small_member(archive, manifest_entry->second, MAX_MANIFEST_BYTES)));
    std::set<std::string> expected = {std::string(MANIFEST_NAME)};
    for (const auto& [path, digest] : result.manifest()["files"].items()) expected.insert(path);
    require(std::set<std::string>(checked.file_names.begin(), checked.file_names.end()) == expected,
            MSG_CONTENT_MISMATCH);
    unique_tree(checked.file_names, checked.folder_names);
    return result;
}

}  // namespace mini_torvek::update_format
