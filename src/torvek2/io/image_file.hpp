#pragma once
// Encodes an RGB pixel buffer as the image file a diagnostic capture is saved
// to. The build links no image codec library, and a capture only ever needs
// these two plain formats: PNG (zlib-compressed, lossless) and 24-bit BMP.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace torvek2 {

// Raw RGB pixels: rows top to bottom, pixels left to right, three bytes each
// in R, G, B order, rows packed without padding.
struct RgbPixels {
    int width = 0;
    int height = 0;
    std::string_view bytes;
};

std::string encode_png(const RgbPixels& pixels);

// Decoded RGB pixels that own their bytes.
struct DecodedRgb {
    int width = 0;
    int height = 0;
    std::string bytes;
};

// Decodes a PNG file's bytes: 8-bit truecolour, with or without alpha (the
// alpha is dropped), not interlaced, any scanline filter.
// std::invalid_argument "png_unsupported" for another kind of image and
// "png_damaged" for broken chunks or pixel data.
DecodedRgb decode_png(std::string_view file);
std::string encode_bmp(const RgbPixels& pixels);

// The encoding the file's extension names (".png" or ".bmp", any letter
// case); std::invalid_argument "capture_file_format_unsupported" otherwise.
std::string encode_image_file(const std::filesystem::path& destination, const RgbPixels& pixels);

}  // namespace torvek2
