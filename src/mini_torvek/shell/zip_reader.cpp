#include "mini_torvek/shell/zip_reader.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include <zip.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
namespace {

constexpr std::string_view MSG_BROKEN = "ZIP 파일이 손상되었습니다";
// What is wrong, in brackets after the entry's name.
constexpr std::string_view WHY_NO_END = "끝 레코드가 없거나 올바르지 않습니다";
constexpr std::string_view WHY_END_RECORDS_DIFFER = "ZIP64 끝 레코드와 일반 끝 레코드가 다릅니다";
constexpr std::string_view WHY_DIRECTORY = "중앙 디렉터리가 올바르지 않습니다";
constexpr std::string_view WHY_LOCAL_HEADER = "로컬 헤더가 중앙 디렉터리 기록과 다릅니다";
constexpr std::string_view WHY_OUTSIDE = "압축 데이터가 중앙 디렉터리 앞의 파일 범위를 벗어납니다";
constexpr std::string_view WHY_OVERLAP = "다른 항목과 겹칩니다";
constexpr std::string_view WHY_READER_DIFFERS = "중앙 디렉터리를 다르게 읽었습니다";

constexpr std::uint32_t SIG_LOCAL = 0x04034b50, SIG_CENTRAL = 0x02014b50, SIG_END = 0x06054b50;
constexpr std::uint32_t SIG_END64 = 0x06064b50, SIG_LOCATOR64 = 0x07064b50;
constexpr std::size_t END_BYTES = 22, LOCATOR64_BYTES = 20, END64_BYTES = 56;
constexpr std::size_t CENTRAL_BYTES = 46, LOCAL_BYTES = 30;
constexpr std::size_t MAX_COMMENT = 0xffff;
constexpr std::uint16_t FLAG_ENCRYPTED = 0x0001, FLAG_DESCRIPTOR = 0x0008, FLAG_UTF8 = 0x0800;
constexpr std::uint16_t EXTRA_ZIP64 = 0x0001;
constexpr std::uint32_t SATURATED32 = 0xffffffff;
constexpr std::uint16_t SATURATED16 = 0xffff;

// Code page 437 above ASCII.
constexpr char16_t CP437_HIGH[128] = {
    0x00c7, 0x00fc, 0x00e9, 0x00e2, 0x00e4, 0x00e0, 0x00e5, 0x00e7, 0x00ea, 0x00eb, 0x00e8, 0x00ef, 0x00ee,
    0x00ec, 0x00c4, 0x00c5, 0x00c9, 0x00e6, 0x00c6, 0x00f4, 0x00f6, 0x00f2, 0x00fb, 0x00f9, 0x00ff, 0x00d6,
    0x00dc, 0x00a2, 0x00a3, 0x00a5, 0x20a7, 0x0192, 0x00e1, 0x00ed, 0x00f3, 0x00fa, 0x00f1, 0x00d1, 0x00aa,
    0x00ba, 0x00bf, 0x2310, 0x00ac, 0x00bd, 0x00bc, 0x00a1, 0x00ab, 0x00bb, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255d, 0x255c, 0x255b, 0x2510, 0x2514,
    0x2534, 0x252c, 0x251c, 0x2500, 0x253c, 0x255e, 0x255f, 0x255a, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256c, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256b, 0x256a, 0x2518, 0x250c,
    0x2588, 0x2584, 0x258c, 0x2590, 0x2580, 0x03b1, 0x00df, 0x0393, 0x03c0, 0x03a3, 0x03c3, 0x00b5, 0x03c4,
    0x03a6, 0x0398, 0x03a9, 0x03b4, 0x221e, 0x03c6, 0x03b5, 0x2229, 0x2261, 0x00b1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00f7, 0x2248, 0x00b0, 0x2219, 0x00b7, 0x221a, 0x207f, 0x00b2, 0x25a0, 0x00a0,
};

std::string broken(const std::string& what, std::string_view detail) {
    std::string text = what.empty() ? std::string(MSG_BROKEN) : base::concat({MSG_BROKEN, ": ", shown_name(what)});
    if (!detail.empty()) text += base::concat({" (", detail, ")"});
    return text;
}

// libzip's error text, which may be missing.
std::string broken(const std::string& what, const char* detail) {
    return broken(what, detail != nullptr ? std::string_view(detail) : std::string_view());
}

// Little-endian fields of a record held in memory; a read past the end
// answers false through `ok` and zeros.
class Fields {
public:
    explicit Fields(std::string_view bytes, std::size_t at = 0) : bytes_(bytes), at_(at) {}
    std::uint64_t take(std::size_t width) {
        if (at_ > bytes_.size() || bytes_.size() - at_ < width) {
            ok_ = false;
            at_ = bytes_.size();
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes_[at_ + i])} << (8 * i);
        at_ += width;
        return v;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
    std::uint64_t u64() { return take(8); }
    std::string_view bytes(std::size_t count) {
        if (at_ > bytes_.size() || bytes_.size() - at_ < count) {
            ok_ = false;
            at_ = bytes_.size();
            return {};
        }
        const std::string_view out = bytes_.substr(at_, count);
        at_ += count;
        return out;
    }
    std::size_t at() const { return at_; }
    bool ok() const { return ok_; }

private:
    std::string_view bytes_;
    std::size_t at_;
    bool ok_ = true;
};

std::string read_exact(const platform::ReadOnlyFile& file, std::uint64_t offset, std::size_t size) {
    std::string out(size, '\0');
    std::size_t done = 0;
    while (done < size) {
        const std::size_t got = file.read_at(offset + done, out.data() + done, size - done);
        if (got == 0) break;
        done += got;
    }
    out.resize(done);
    return out;
}

std::string decoded_name(std::string_view raw, std::uint16_t flags) {
    if ((flags & FLAG_UTF8) != 0) return std::string(raw);
    std::string out;
    out.reserve(raw.size());
    for (const char c : raw) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else {
            base::append_utf8(out, CP437_HIGH[b - 0x80]);
        }
    }
    return out;
}

// The sizes and offset a ZIP64 extra field holds for the fields that are
// saturated in the fixed part, in the order the format lists them.
struct Wide {
    std::uint64_t size, compressed, offset;
};
bool widen(std::string_view extra, Wide& wide, bool size_full, bool compressed_full, bool offset_full) {
    Fields f(extra);
    while (f.ok() && f.at() + 4 <= extra.size()) {
        const std::uint16_t id = f.u16();
        const std::uint16_t length = f.u16();
        const std::string_view body = f.bytes(length);
        if (!f.ok()) return false;
        if (id != EXTRA_ZIP64) continue;
        Fields z(body);
        if (size_full) wide.size = z.u64();
        if (compressed_full) wide.compressed = z.u64();
        if (offset_full) wide.offset = z.u64();
        return z.ok();
    }
    // Saturated fields without their ZIP64 values.
    return !size_full && !compressed_full && !offset_full;
}

// One central record with its stored facts.
struct Central {
    ZipEntry entry;
    std::uint32_t crc = 0;
};

// Checks one local header against its central record; answers where the
// entry's data ends.
std::uint64_t check_local(const platform::ReadOnlyFile& file, const Central& c) {
    const ZipEntry& e = c.entry;
    const std::string head = read_exact(file, e.header_offset, LOCAL_BYTES);
    Fields f(head);
    const std::uint32_t signature = f.u32();
    f.u16();  // version needed
    const std::uint16_t flags = f.u16();
    const std::uint16_t method = f.u16();
    f.u32();  // time and date
    const std::uint32_t crc = f.u32();
    const std::uint32_t compressed32 = f.u32();
    const std::uint32_t size32 = f.u32();
    const std::uint16_t name_length = f.u16();
    const std::uint16_t extra_length = f.u16();
    if (!f.ok() || signature != SIG_LOCAL) throw ZipError(broken(e.name, WHY_LOCAL_HEADER));
    const std::string tail = read_exact(file, e.header_offset + LOCAL_BYTES, std::size_t{name_length} + extra_length);
    if (tail.size() != std::size_t{name_length} + extra_length) throw ZipError(broken(e.name, WHY_OUTSIDE));
    const std::string_view name(tail.data(), name_length);
    Wide wide{size32, compressed32, 0};
    if (!widen(std::string_view(tail).substr(name_length), wide, size32 == SATURATED32, compressed32 == SATURATED32,
               false)) {
        throw ZipError(broken(e.name, WHY_LOCAL_HEADER));
    }
    // With a data descriptor the local copy may leave CRC and sizes at zero.
    const bool described = (flags & FLAG_DESCRIPTOR) != 0;
    auto agrees = [&](std::uint64_t local, std::uint64_t central) { return local == central || (described && local == 0); };
    const bool same = flags == e.flags && method == e.method && name == e.raw_name && agrees(crc, c.crc) &&
                      agrees(wide.size, e.size) && agrees(wide.compressed, e.compressed_size);
    if (!same) throw ZipError(broken(e.name, WHY_LOCAL_HEADER));
    return e.header_offset + LOCAL_BYTES + name_length + extra_length;
}

}  // namespace

std::string shown_name(std::string_view name) {
    static const char* HEX = "0123456789abcdef";
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    const auto* end = p + name.size();
    std::size_t chars = 0;
    auto hex = [&](unsigned v) {
        out += "\\x";
        out += HEX[(v >> 4) & 15];
        out += HEX[v & 15];
    };
    while (p < end) {
        if (chars == SHOWN_NAME_CHARS) {
            out += "\u2026";
            break;
        }
        char32_t cp = 0;
        const std::size_t n = base::decode_utf8(p, end, cp);
        if (n == 0) {
            hex(*p++);
        } else if (cp == '\n') {
            out += "\\n";
        } else if (cp == '\r') {
            out += "\\r";
        } else if (cp == '\t') {
            out += "\\t";
        } else if (cp < 32 || (cp >= 127 && cp < 0xa0)) {
            hex(static_cast<unsigned>(cp));
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
        }
        p += n == 0 ? 0 : n;
        ++chars;
    }
    return out;
}

ZipEndRecord read_end_record(const platform::ReadOnlyFile& file) {
    const std::uint64_t size = file.identity().size;
    const std::size_t window = static_cast<std::size_t>(std::min<std::uint64_t>(size, END_BYTES + MAX_COMMENT));
    const std::string tail = read_exact(file, size - window, window);
    // The last end record whose comment reaches exactly to the end of the file.
    std::optional<std::size_t> found;
    for (std::size_t at = tail.size() >= END_BYTES ? tail.size() - END_BYTES + 1 : 0; at-- > 0;) {
        Fields f(tail, at);
        if (f.u32() != SIG_END) continue;
        Fields c(tail, at + 20);
        if (at + END_BYTES + c.u16() == tail.size()) {
            found = at;
            break;
        }
    }
    if (!found) throw ZipError(broken("", WHY_NO_END));
    Fields f(tail, *found + 4);
    const std::uint16_t disk = f.u16();
    const std::uint16_t directory_disk = f.u16();
    const std::uint16_t disk_entries = f.u16();
    const std::uint16_t entries = f.u16();
    const std::uint32_t directory_size = f.u32();
    const std::uint32_t directory_offset = f.u32();
    if (disk != 0 || directory_disk != 0 || disk_entries != entries) throw ZipError(broken("", WHY_NO_END));
    ZipEndRecord end{entries, directory_offset, directory_size, size - window + *found};

    // A ZIP64 locator right before the classic record points at the ZIP64 record.
    if (end.end_offset >= LOCATOR64_BYTES) {
        const std::string locator = read_exact(file, end.end_offset - LOCATOR64_BYTES, LOCATOR64_BYTES);
        Fields l(locator);
        if (l.u32() == SIG_LOCATOR64) {
            const std::uint32_t locator_disk = l.u32();
            const std::uint64_t record_offset = l.u64();
            const std::uint32_t disks = l.u32();
            if (locator_disk != 0 || disks > 1 || record_offset > end.end_offset - LOCATOR64_BYTES) {
                throw ZipError(broken("", WHY_NO_END));
            }
            const std::string record = read_exact(file, record_offset, END64_BYTES);
            Fields r(record);
            const std::uint32_t signature = r.u32();
            r.u64();  // record size
            r.u16();  // made by
            r.u16();  // needed
            const std::uint32_t disk64 = r.u32();
            const std::uint32_t directory_disk64 = r.u32();
            const std::uint64_t disk_entries64 = r.u64();
            const std::uint64_t entries64 = r.u64();
            const std::uint64_t directory_size64 = r.u64();
            const std::uint64_t directory_offset64 = r.u64();
            if (!r.ok() || signature != SIG_END64 || disk64 != 0 || directory_disk64 != 0 ||
                disk_entries64 != entries64) {
                throw ZipError(broken("", WHY_NO_END));
            }
            // A classic field that is not saturated must say what the ZIP64 one says.
            const bool agree = (entries == SATURATED16 || entries == entries64) &&
                               (directory_size == SATURATED32 || directory_size == directory_size64) &&
                               (directory_offset == SATURATED32 || directory_offset == directory_offset64);
            if (!agree) throw ZipError(broken("", WHY_END_RECORDS_DIFFER));
            end = {entries64, directory_offset64, directory_size64, record_offset};
        }
    }
    if (end.directory_offset > end.end_offset || end.directory_size > end.end_offset - end.directory_offset) {
        throw ZipError(broken("", WHY_DIRECTORY));
    }
    return end;
}

namespace {

// The libzip source over an open file: reads with pread at the source's own
// position, so the file's position is never relied on.
struct FileSource {
    platform::ReadOnlyFile* file = nullptr;
    std::uint64_t size = 0;
    std::uint64_t position = 0;
    zip_error_t error{};
};

zip_int64_t file_source(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* s = static_cast<FileSource*>(user);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            s->position = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            if (s->position >= s->size) return 0;
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, s->size - s->position));
            try {
                const std::size_t got = s->file->read_at(s->position, static_cast<char*>(data), want);
                s->position += got;
                return static_cast<zip_int64_t>(got);
            } catch (const std::system_error& e) {
                zip_error_set(&s->error, ZIP_ER_READ, e.code().value());
                return -1;
            }
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &s->error);
            if (st == nullptr) return -1;
            zip_stat_init(st);
            st->size = s->size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&s->error, data, length);
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SEEK: {
            const zip_int64_t target = zip_source_seek_compute_offset(
                s->position, s->size, data, length, &s->error);
            if (target < 0) return -1;
            s->position = static_cast<std::uint64_t>(target);
            return 0;
        }
        case ZIP_SOURCE_TELL:
            return static_cast<zip_int64_t>(s->position);
        case ZIP_SOURCE_SUPPORTS:
            return ZIP_SOURCE_SUPPORTS_SEEKABLE;
        default:
            zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

class ZipMember : public MemberStream {
public:
    ZipMember(zip_file_t* file, std::string name) : file_(file), name_(std::move(name)) {}
    ~ZipMember() override { zip_fclose(file_); }

    std::size_t read(char* out, std::size_t size) override {
        std::size_t done = 0;
        while (done < size) {
            const zip_int64_t got = zip_fread(file_, out + done, size - done);
            if (got < 0) throw ZipError(broken(name_, zip_error_strerror(zip_file_get_error(file_))));
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        return done;
    }

private:
    zip_file_t* file_;
    std::string name_;
};

}  // namespace

struct ZipArchive::State {
    FileSource source;
    zip_t* zip = nullptr;

    State() { zip_error_init(&source.error); }
    ~State() {
        if (zip != nullptr) zip_discard(zip);
        zip_error_fini(&source.error);
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
};

namespace {

// The central directory as stored, each record's local header checked
// against it, and the entries' extents checked against each other.
std::vector<ZipEntry> read_directory(const platform::ReadOnlyFile& file) {
    const ZipEndRecord end = read_end_record(file);
    // Every record takes at least its fixed part, so a count the directory
    // cannot hold is refused before anything is reserved for it.
    if (end.entries > end.directory_size / CENTRAL_BYTES) throw ZipError(broken("", WHY_DIRECTORY));
    const std::string directory = read_exact(file, end.directory_offset, static_cast<std::size_t>(end.directory_size));
    if (directory.size() != end.directory_size) throw ZipError(broken("", WHY_DIRECTORY));
    std::vector<Central> records;
    records.reserve(static_cast<std::size_t>(end.entries));
    Fields f(directory);
    for (std::uint64_t i = 0; i < end.entries; ++i) {
        Central c;
        ZipEntry& e = c.entry;
        const std::uint32_t signature = f.u32();
        f.u16();  // made by
        f.u16();  // needed
        e.flags = f.u16();
        e.method = f.u16();
        f.u32();  // time and date
        c.crc = f.u32();
        const std::uint32_t compressed32 = f.u32();
        const std::uint32_t size32 = f.u32();
        const std::uint16_t name_length = f.u16();
        const std::uint16_t extra_length = f.u16();
        const std::uint16_t comment_length = f.u16();
        const std::uint16_t disk = f.u16();
        f.u16();  // internal attributes
        e.external_attributes = f.u32();
        const std::uint32_t offset32 = f.u32();
        e.raw_name = std::string(f.bytes(name_length));
        const std::string_view extra = f.bytes(extra_length);
        f.bytes(comment_length);
        Wide wide{size32, compressed32, offset32};
        if (!f.ok() || signature != SIG_CENTRAL || (disk != 0 && disk != SATURATED16) ||
            !widen(extra, wide, size32 == SATURATED32, compressed32 == SATURATED32, offset32 == SATURATED32)) {
            throw ZipError(broken("", WHY_DIRECTORY));
        }
        e.index = i;
        e.name = decoded_name(e.raw_name, e.flags);
        e.folder = !e.name.empty() && e.name.back() == '/';
        e.encrypted = (e.flags & FLAG_ENCRYPTED) != 0;
        e.size = wide.size;
        e.compressed_size = wide.compressed;
        e.header_offset = wide.offset;
        records.push_back(std::move(c));
    }

    // In file order, each entry's header, name, extra field and data end
    // before the next entry begins, and the last before the directory.
    std::vector<std::pair<std::uint64_t, std::size_t>> order;
    order.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) order.emplace_back(records[i].entry.header_offset, i);
    std::sort(order.begin(), order.end());
    for (std::size_t k = 0; k < order.size(); ++k) {
        const Central& c = records[order[k].second];
        const ZipEntry& e = c.entry;
        if (e.header_offset > end.directory_offset || end.directory_offset - e.header_offset < LOCAL_BYTES) {
            throw ZipError(broken(e.name, WHY_OUTSIDE));
        }
        const std::uint64_t data = check_local(file, c);
        if (data > end.directory_offset || e.compressed_size > end.directory_offset - data) {
            throw ZipError(broken(e.name, WHY_OUTSIDE));
        }
        if (k + 1 < order.size() && data + e.compressed_size > order[k + 1].first) {
            throw ZipError(broken(records[order[k + 1].second].entry.name, WHY_OVERLAP));
        }
    }
    std::vector<ZipEntry> entries;
    entries.reserve(records.size());
    for (auto& c : records) entries.push_back(std::move(c.entry));
    return entries;
}

}  // namespace

ZipArchive::ZipArchive(platform::ReadOnlyFile& file) : state_(std::make_unique<State>()) {
    entries_ = read_directory(file);
    State& s = *state_;
    s.source.file = &file;
    s.source.size = file.identity().size;
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(file_source, &s.source, &error);
    if (source == nullptr) {
        const std::string text = broken("", zip_error_strerror(&error));
        zip_error_fini(&error);
        throw ZipError(text);
    }
    // Names, sizes and attributes come from the directory read above; the
    // archive library inflates members and checks their CRC, and must have
    // read the same directory.
    s.zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (s.zip == nullptr) {
        zip_source_free(source);
        const std::string text = broken("", zip_error_strerror(&error));
        zip_error_fini(&error);
        throw ZipError(text);
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(s.zip, 0);
    if (count < 0 || static_cast<std::uint64_t>(count) != entries_.size()) throw ZipError(broken("", WHY_READER_DIFFERS));
    for (const ZipEntry& entry : entries_) {
        zip_stat_t st;
        zip_stat_init(&st);
        const bool same = zip_stat_index(s.zip, entry.index, ZIP_FL_ENC_RAW, &st) == 0 &&
                          (st.valid & (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD)) ==
                              (ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD) &&
                          st.size == entry.size && st.comp_size == entry.compressed_size &&
                          st.comp_method == entry.method;
        if (!same) throw ZipError(broken(entry.name, WHY_READER_DIFFERS));
    }
}

ZipArchive::~ZipArchive() = default;

std::unique_ptr<MemberStream> ZipArchive::open(const ZipEntry& entry) {
    zip_file_t* file = zip_fopen_index(state_->zip, entry.index, 0);
    if (file == nullptr) throw ZipError(broken(entry.name, zip_error_strerror(zip_get_error(state_->zip))));
    return std::make_unique<ZipMember>(file, entry.name);
}

}  // namespace mini_torvek
