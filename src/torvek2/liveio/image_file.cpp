#include "torvek2/liveio/image_file.hpp"

#include <stdexcept>

#include <zlib.h>

#include "base/utf8.hpp"

namespace torvek2 {
namespace {

void put_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_le(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void put_chunk(std::string& out, std::string_view type, std::string_view data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), static_cast<uInt>(type.size()));
    // A null buffer would make crc32 answer its initial value instead.
    if (!data.empty()) crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    out.append(type);
    out.append(data);
    put_be32(out, static_cast<std::uint32_t>(crc));
}

void check_size(const RgbPixels& p) {
    if (p.width <= 0 || p.height <= 0 ||
        p.bytes.size() != static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 3) {
        throw std::invalid_argument("capture_image_size_invalid");
    }
}

}  // namespace

std::string encode_png(const RgbPixels& pixels) {
    check_size(pixels);
    const std::size_t row = static_cast<std::size_t>(pixels.width) * 3;
    // Every scanline starts with filter type 0 (none).
    std::string raw;
    raw.reserve((row + 1) * static_cast<std::size_t>(pixels.height));
    for (int y = 0; y < pixels.height; ++y) {
        raw.push_back('\0');
        raw.append(pixels.bytes.substr(static_cast<std::size_t>(y) * row, row));
    }
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
        throw std::runtime_error("capture_image_compression_failed");
    }
    packed.resize(packed_size);

    std::string header;
    put_be32(header, static_cast<std::uint32_t>(pixels.width));
    put_be32(header, static_cast<std::uint32_t>(pixels.height));
    header.append({'\x08', '\x02', '\0', '\0', '\0'});  // 8 bits, RGB, deflate, no filter choice, no interlace

    std::string out("\x89PNG\r\n\x1a\n", 8);
    put_chunk(out, "IHDR", header);
    put_chunk(out, "IDAT", packed);
    put_chunk(out, "IEND", {});
    return out;
}

std::string encode_bmp(const RgbPixels& pixels) {
    check_size(pixels);
    const std::size_t row = static_cast<std::size_t>(pixels.width) * 3;
    const std::size_t stride = (row + 3) / 4 * 4;
    const std::size_t image_size = stride * static_cast<std::size_t>(pixels.height);
    std::string out;
    out.reserve(54 + image_size);
    out.append("BM");
    put_le(out, static_cast<std::uint32_t>(54 + image_size), 4);
    put_le(out, 0, 4);
    put_le(out, 54, 4);  // pixel data offset
    put_le(out, 40, 4);  // info header size
    put_le(out, static_cast<std::uint32_t>(pixels.width), 4);
    put_le(out, static_cast<std::uint32_t>(pixels.height), 4);  // positive: rows bottom to top
    put_le(out, 1, 2);
    put_le(out, 24, 2);
    put_le(out, 0, 4);  // no compression
    put_le(out, static_cast<std::uint32_t>(image_size), 4);
    put_le(out, 2835, 4);  // 72 dpi
    put_le(out, 2835, 4);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    for (int y = pixels.height - 1; y >= 0; --y) {
        const std::string_view line = pixels.bytes.substr(static_cast<std::size_t>(y) * row, row);
        for (std::size_t x = 0; x < row; x += 3) {
            out.push_back(line[x + 2]);  // BMP keeps B, G, R
            out.push_back(line[x + 1]);
            out.push_back(line[x]);
        }
        out.append(stride - row, '\0');
    }
    return out;
}

std::string encode_image_file(const std::filesystem::path& destination, const RgbPixels& pixels) {
    const std::string ext = base::ascii_lower(destination.extension().string());
    if (ext == ".png") return encode_png(pixels);
    if (ext == ".bmp") return encode_bmp(pixels);
    throw std::invalid_argument("capture_file_format_unsupported");
}

}  // namespace torvek2
