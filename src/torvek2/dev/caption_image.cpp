#include "torvek2/dev/caption_image.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <opencv2/core.hpp>

#include "base/utf8.hpp"

namespace torvek2 {

namespace caption_image_detail {

struct Library {
    FT_Library handle = nullptr;
    Library() {
        if (FT_Init_FreeType(&handle) != 0) throw std::runtime_error("font_engine_unavailable");
    }
    ~Library() { FT_Done_FreeType(handle); }
};

struct Face {
    FT_Face handle = nullptr;
    Face(FT_Library library, const std::filesystem::path& font) {
        if (FT_New_Face(library, font.c_str(), 0, &handle) != 0) throw std::runtime_error("caption_font_unavailable: " + font.string());
    }
    ~Face() { FT_Done_Face(handle); }
};

}  // namespace caption_image_detail

namespace ci = caption_image_detail;

cv::Mat caption_image(const std::string& utf8, int width, int height, int x, int y, int pixel_size, const std::filesystem::path& font) {
    cv::Mat image(height, width, CV_8UC3, cv::Scalar(255, 255, 255));
    const ci::Library library;
    const ci::Face face(library.handle, font);
    if (FT_Set_Pixel_Sizes(face.handle, 0, static_cast<FT_UInt>(pixel_size)) != 0) throw std::runtime_error("caption_font_size_refused");
    const int baseline = y + static_cast<int>(face.handle->size->metrics.ascender >> 6);
    const std::optional<std::u32string> text = base::decode_utf8(utf8);
    if (!text) throw std::runtime_error("caption_text_not_utf8");
    int pen = x;
    for (const char32_t c : *text) {
        if (FT_Load_Char(face.handle, c, FT_LOAD_RENDER) != 0) throw std::runtime_error("caption_glyph_unavailable");
        const FT_GlyphSlot glyph = face.handle->glyph;
        const FT_Bitmap& bitmap = glyph->bitmap;
        const int left = pen + glyph->bitmap_left;
        const int top = baseline - glyph->bitmap_top;
        for (unsigned row = 0; row < bitmap.rows; ++row) {
            const int py = top + static_cast<int>(row);
            if (py < 0 || py >= height) continue;
            for (unsigned col = 0; col < bitmap.width; ++col) {
                const int px = left + static_cast<int>(col);
                if (px < 0 || px >= width) continue;
                const unsigned char coverage = bitmap.buffer[row * static_cast<unsigned>(bitmap.pitch) + col];
                cv::Vec3b& pixel = image.at<cv::Vec3b>(py, px);
                const auto value = static_cast<unsigned char>(std::min(pixel[0], static_cast<unsigned char>(255 - coverage)));
                pixel = cv::Vec3b(value, value, value);
            }
        }
        pen += static_cast<int>(glyph->advance.x >> 6);
    }
    return image;
}

}  // namespace torvek2
