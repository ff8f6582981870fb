#include "mini_torvek/shell/zip_reader.hpp"

#include <algorithm>
#include <system_error>

#include <zip.h>

#include "platform/fs.hpp"

namespace mini_torvek {
namespace {

inline constexpr const char* MSG_BROKEN = "ZIP 파일이 손상되었습니다";

std::string broken(const std::string& what, const char* detail) {
    std::string text = std::string(MSG_BROKEN) + (what.empty() ? "" : ": " + what);
    if (detail != nullptr && *detail != '\0') text += " (" + std::string(detail) + ")";
    return text;
}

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
};

ZipArchive::ZipArchive(platform::ReadOnlyFile& file) : state_(std::make_unique<State>()) {
    State& s = *state_;
    s.source.file = &file;
    s.source.size = file.identity().size;
    zip_error_init(&s.source.error);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_function_create(file_source, &s.source, &error);
    if (source == nullptr) {
        const std::string text = broken("", zip_error_strerror(&error));
        zip_error_fini(&error);
        throw ZipError(text);
    }
    // Only the central directory is trusted for names and sizes; a local
    // header's copy is never used. Repeated names are left for the update
    // checks to refuse with their own message.
    s.zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (s.zip == nullptr) {
        zip_source_free(source);
        const std::string text = broken("", zip_error_strerror(&error));
        zip_error_fini(&error);
        zip_error_fini(&s.source.error);
        throw ZipError(text);
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(s.zip, 0);
    entries_.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(count, 0)));
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(s.zip, index, ZIP_FL_ENC_STRICT, &st) != 0 || st.name == nullptr) {
            throw ZipError(broken("", zip_error_strerror(zip_get_error(s.zip))));
        }
        ZipEntry entry;
        entry.index = index;
        entry.name = st.name;
        entry.folder = !entry.name.empty() && entry.name.back() == '/';
        entry.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE;
        entry.method = static_cast<std::uint16_t>(st.comp_method);
        entry.size = st.size;
        entry.compressed_size = st.comp_size;
        zip_uint8_t system = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(s.zip, index, 0, &system, &attributes) != 0) {
            throw ZipError(broken(entry.name, zip_error_strerror(zip_get_error(s.zip))));
        }
        entry.external_attributes = attributes;
        entries_.push_back(std::move(entry));
    }
}

ZipArchive::~ZipArchive() {
    if (state_->zip != nullptr) zip_discard(state_->zip);
    zip_error_fini(&state_->source.error);
}

std::unique_ptr<MemberStream> ZipArchive::open(const ZipEntry& entry) {
    zip_file_t* file = zip_fopen_index(state_->zip, entry.index, 0);
    if (file == nullptr) throw ZipError(broken(entry.name, zip_error_strerror(zip_get_error(state_->zip))));
    return std::make_unique<ZipMember>(file, entry.name);
}

}  // namespace mini_torvek
