#pragma once
// The generated caption of the command line's OCR smoke check: text drawn
// in black on white with a TrueType font, no game capture involved.

#include <filesystem>
#include <string>

namespace cv {
class Mat;
}

namespace torvek2 {

// The Korean font the caption is drawn with (fonts-nanum, system font folder).
inline constexpr const char* CAPTION_FONT = "/usr/share/fonts/truetype/nanum/NanumGothic.ttf";

// A white RGB image of `width` x `height` with `utf8` drawn in black, its
// top-left corner at (x, y), at `pixel_size`. std::runtime_error when the
// font cannot be loaded or a glyph cannot be drawn.
cv::Mat caption_image(const std::string& utf8, int width, int height, int x, int y, int pixel_size,
                      const std::filesystem::path& font = CAPTION_FONT);

}  // namespace torvek2
