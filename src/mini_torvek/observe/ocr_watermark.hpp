#pragma once
// Removes from OCR results the complete rows of the operating system's
// activation reminder, which the system draws above every window on an
// installation that is not activated. Works on recognised text only: no
// pixel is changed, no screen position masked, no row edited partially.

#include <string_view>

#include "mini_torvek/observe/ocr_pipeline.hpp"

namespace mini_torvek {

// True when the compact form of `text` (case-folded, only ASCII digits and
// lower-case letters and Hangul syllables kept) is one of the reminder's rows.
bool is_activation_watermark_line(std::string_view text);

// The result itself when no row is a reminder row or the fields are not
// aligned; otherwise a copy without those rows, naming them in
// `activation_watermark_rows`.
OcrResultPtr filter_activation_watermark(const OcrResultPtr& result);

}  // namespace mini_torvek
