#pragma once
// Reading ZIP archives as data: the central directory's facts about every
// entry (decoded name, attributes, flags, method, declared sizes) and member
// streams that the ZIP reader checks for CRC-32 and deflate errors.
//
// The reader reads the archive's structure itself before any member is
// opened, and refuses an archive as damaged when the ZIP64 and classic end
// records disagree, when an entry's local header differs from its central
// record (signature, name, flags, method, sizes), when an entry's data does
// not lie inside the file before the central directory, or when two entries
// (local header, name, extra field and data) overlap: several records on one
// compressed region would make one small file inflate many times.
//
// `ZipArchive` reads through a file that the caller has already opened and
// checked by identity; it never opens the path again, so what was checked is
// what is read. `Archive` is the view the update checks work on, so a staged
// folder can be presented to the same checks as an archive.
//
// Threads: one archive is used by one thread at a time.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
class ReadOnlyFile;
}

namespace mini_torvek {

// A damaged archive (unreadable central directory, CRC mismatch, broken
// deflate stream). Its text names the entry when one is concerned.
class ZipError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::uint16_t ZIP_STORED = 0;
inline constexpr std::uint16_t ZIP_DEFLATED = 8;

// How a stored name is shown inside a one-line message: control characters
// and bytes that are not UTF-8 escaped, cut after SHOWN_NAME_CHARS characters.
// A name that needs neither is shown as it is.
inline constexpr std::size_t SHOWN_NAME_CHARS = 240;
std::string shown_name(std::string_view name);

// The end records: where the central directory lies and how many records it
// holds, read before anything else so a caller can refuse an archive by its
// count without reading its directory.
struct ZipEndRecord {
    std::uint64_t entries = 0;
    std::uint64_t directory_offset = 0;
    std::uint64_t directory_size = 0;
    std::uint64_t end_offset = 0;  // where the end records begin
};
// Throws ZipError when the file has no end record, spans several disks, or
// its ZIP64 and classic end records disagree.
ZipEndRecord read_end_record(const platform::ReadOnlyFile& file);

struct ZipEntry {
    std::uint64_t index = 0;
    // UTF-8 when the entry's language-encoding flag (bit 11) is set, else
    // code page 437 converted to UTF-8; an embedded NUL stays a NUL, so the
    // checks see the name as stored.
    std::string name;
    std::string raw_name;  // the stored bytes (ZIP archives only)
    bool folder = false;  // the name ends in '/'
    std::uint32_t external_attributes = 0;
    bool encrypted = false;
    std::uint16_t method = 0;
    std::uint64_t size = 0;             // declared uncompressed size
    std::uint64_t compressed_size = 0;  // declared compressed size
    std::uint16_t flags = 0;            // general-purpose bits
    std::uint64_t header_offset = 0;    // the local header (ZIP archives only)
};

// One member's content, read from its start.
class MemberStream {
public:
    virtual ~MemberStream() = default;
    // Fills up to `size` bytes; answers 0 only at the end. Throws ZipError
    // for a damaged member.
    virtual std::size_t read(char* out, std::size_t size) = 0;
};

class Archive {
public:
    virtual ~Archive() = default;
    // In archive order.
    virtual const std::vector<ZipEntry>& entries() const = 0;
    virtual std::unique_ptr<MemberStream> open(const ZipEntry& entry) = 0;
};

class ZipArchive : public Archive {
public:
    // Reads the central directory of the open file. Throws ZipError when it
    // is not a readable ZIP archive. `file` must outlive the archive.
    explicit ZipArchive(platform::ReadOnlyFile& file);
    ~ZipArchive() override;
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;

    const std::vector<ZipEntry>& entries() const override { return entries_; }
    std::unique_ptr<MemberStream> open(const ZipEntry& entry) override;

private:
    struct State;
    std::unique_ptr<State> state_;
    std::vector<ZipEntry> entries_;
};

}  // namespace mini_torvek
