#include "torvek2/records/refusal.hpp"
#include "torvek2/io/image_file.hpp"

#include <cstdlib>
#include <stdexcept>
#include <vector>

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
        throw ValueRefusal("capture_image_size_invalid");
    }
}

std::uint32_t get_be32(std::string_view in, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[at + i]);
    return v;
}

int paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

[[noreturn]] void png_damaged() { throw ValueRefusal("png_damaged"); }

}  // namespace

DecodedRgb decode_png(std::string_view file) {
    constexpr std::string_view signature("\x89PNG\r\n\x1a\n", 8);
    if (file.substr(0, 8) != signature) throw ValueRefusal("png_unsupported");
    std::size_t at = 8;
    std::uint32_t width = 0, height = 0;
    int channels = 0;
    std::string packed;
    bool ended = false;
    while (!ended) {
        if (file.size() - at < 12) png_damaged();
        const std::uint32_t length = get_be32(file, at);
        if (length > file.size() - at - 12) png_damaged();
        const std::string_view type = file.substr(at + 4, 4);
        const std::string_view data = file.substr(at + 8, length);
        uLong crc = crc32(0, reinterpret_cast<const Bytef*>(type.data()), 4);
        if (length > 0) crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(length));
        if (static_cast<std::uint32_t>(crc) != get_be32(file, at + 8 + length)) png_damaged();
        at += 12 + static_cast<std::size_t>(length);
        if (type == "IHDR") {
            if (length != 13) png_damaged();
            width = get_be32(data, 0);
            height = get_be32(data, 4);
            const int depth = static_cast<unsigned char>(data[8]);
            const int colour = static_cast<unsigned char>(data[9]);
            if (depth != 8 || (colour != 2 && colour != 6) || data[10] != 0 || data[11] != 0 || data[12] != 0 || width == 0 ||
                height == 0 || width > 16384 || height > 16384) {
                throw ValueRefusal("png_unsupported");
            }
            channels = colour == 2 ? 3 : 4;
        } else if (type == "IDAT") {
            packed.append(data);
        } else if (type == "IEND") {
            ended = true;
        }
    }
    if (channels == 0) png_damaged();
    const std::size_t stride = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    const std::size_t raw_size = (stride + 1) * height;
    std::string raw(raw_size, '\0');
    uLongf produced = static_cast<uLongf>(raw_size);
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &produced, reinterpret_cast<const Bytef*>(packed.data()),
                   static_cast<uLong>(packed.size())) != Z_OK ||
        produced != raw_size) {
        png_damaged();
    }
    std::vector<unsigned char> previous(stride, 0), line(stride, 0);
    DecodedRgb out{static_cast<int>(width), static_cast<int>(height), {}};
    out.bytes.reserve(static_cast<std::size_t>(width) * height * 3);
    for (std::size_t y = 0; y < height; ++y) {
        const char* in = raw.data() + y * (stride + 1);
        const int filter = static_cast<unsigned char>(in[0]);
        for (std::size_t x = 0; x < stride; ++x) {
            const int value = static_cast<unsigned char>(in[1 + x]);
            const int a = x >= static_cast<std::size_t>(channels) ? line[x - channels] : 0;
            const int b = previous[x];
            const int c = x >= static_cast<std::size_t>(channels) ? previous[x - channels] : 0;
            int predictor = 0;
            switch (filter) {
                case 0: break;
                case 1: predictor = a; break;
                case 2: predictor = b; break;
                case 3: predictor = (a + b) / 2; break;
                case 4: predictor = paeth(a, b, c); break;
                default: png_damaged();
            }
            line[x] = static_cast<unsigned char>((value + predictor) & 0xFF);
        }
        for (std::size_t x = 0; x < width; ++x) {
            for (int k = 0; k < 3; ++k) out.bytes.push_back(static_cast<char>(line[x * channels + k]));
        }
        std::swap(previous, line);
    }
    return out;
}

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
    throw ValueRefusal("capture_file_format_unsupported");
}

}  // namespace torvek2
