#include "mini_torvek/observe/ocr_watermark.hpp"

#include <array>
#include <string>

#include "base/utf8.hpp"
#include "base/text/unicode_text.hpp"

namespace mini_torvek {
namespace {

const std::string HEADING_KO = "windows정품인증";
const std::string HEADING_EN = "activatewindows";
const std::string DETAIL_EN = "gotosettingstoactivatewindows";
const std::array<std::string, 3> DETAILS_KO = {"설정으로이동하여windows를정품인증합니다",
                                               "설정으로이동하여windows를정품인증하세요",
                                               "설정으로이동하여windows정품인증"};

std::string compact(std::string_view text) {
    std::string out;
    for (const char32_t c : base::utf8_to_utf32(base::casefold(text))) {
        const bool keep = (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= 0xAC00 && c <= 0xD7A3);
        if (keep) base::append_utf8(out, c);
    }
    return out;
}

template <typename T>
std::vector<T> unmarked(const std::vector<T>& field, const std::vector<bool>& marked) {
    std::vector<T> out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (!marked[i]) out.push_back(field[i]);
    }
    return out;
}

}  // namespace

bool is_activation_watermark_line(std::string_view text) {
    const std::string c = compact(text);
    if (c == HEADING_KO || c == HEADING_EN || c == DETAIL_EN || c == HEADING_EN + DETAIL_EN) return true;
    for (const auto& detail : DETAILS_KO) {
        if (c == detail || c == HEADING_KO + detail) return true;
    }
    return false;
}

OcrResultPtr filter_activation_watermark(const OcrResultPtr& result) {
    if (!result || result->txts.empty()) return result;
    const std::size_t n = result->txts.size();
    std::vector<bool> marked(n, false);
    bool any = false;
    for (std::size_t i = 0; i < n; ++i) {
        marked[i] = is_activation_watermark_line(result->txts[i]);
        any = any || marked[i];
    }
    if (!any) return result;
    // Every aligned field must have one entry per text; word detail counts
    // only when present.
    const bool words = !result->word_results.empty();
    if (result->boxes.size() != n || result->scores.size() != n || (words && result->word_results.size() != n)) {
        return result;
    }
    auto copy = std::make_shared<OcrResult>(*result);
    copy->txts = unmarked(result->txts, marked);
    copy->boxes = unmarked(result->boxes, marked);
    copy->scores = unmarked(result->scores, marked);
    if (words) copy->word_results = unmarked(result->word_results, marked);
    copy->activation_watermark_rows.clear();
    for (std::size_t i = 0; i < n; ++i) {
        if (marked[i]) copy->activation_watermark_rows.push_back(result->txts[i]);
    }
    return copy;
}

}  // namespace mini_torvek
