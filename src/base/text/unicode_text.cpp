#include "base/text/unicode_text.hpp"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <vector>

namespace base {
namespace {

bool all_ascii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

std::u16string to_utf16(std::string_view text) {
    std::u16string out(text.size() + 1, u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length,
                         text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

std::string to_utf8(const std::u16string& text) {
    std::string out(text.size() * 3 + 1, '\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length,
                       reinterpret_cast<const UChar*>(text.data()), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
    out.resize(static_cast<std::size_t>(length));
    return out;
}

bool is_space(UChar32 c) {
    // The control separators count as blanks too, as in the page's own trimming.
    return u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string casefold(std::string_view text) {
    if (all_ascii(text)) {
        std::string out(text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    const std::u16string source = to_utf16(text);
    std::u16string folded(source.size() * 3 + 1, u'\0');
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        u_strFoldCase(reinterpret_cast<UChar*>(folded.data()), static_cast<int32_t>(folded.size()),
                      reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
                      U_FOLD_CASE_DEFAULT, &status);
    folded.resize(static_cast<std::size_t>(length));
    return to_utf8(folded);
}

std::string trim(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto size = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < size) {
        int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, size, c);
        if (c < 0 || !is_space(c)) break;
        begin = next;
    }
    int32_t end = size;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c = 0;
        U8_PREV(bytes, begin, prev, c);
        if (c < 0 || !is_space(c)) break;
        end = prev;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string compact_name(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto size = static_cast<int32_t>(text.size());
    std::string kept;
    int32_t i = 0;
    while (i < size) {
        const int32_t start = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, size, c);
        if (c >= 0 && (u_isalpha(c) || u_isdigit(c) || u_charType(c) == U_OTHER_NUMBER ||
                       u_charType(c) == U_LETTER_NUMBER)) {
            kept.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
        }
    }
    return casefold(kept);
}

std::string nfc(std::string_view text) {
    if (all_ascii(text)) return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* normalizer = unorm2_getNFCInstance(&status);
    if (U_FAILURE(status)) return std::string(text);
    const std::u16string source = to_utf16(text);
    // Composition never lengthens Hangul or Latin text beyond three times.
    std::u16string out(source.size() * 3 + 1, u'\0');
    const int32_t length =
        unorm2_normalize(normalizer, reinterpret_cast<const UChar*>(source.data()), static_cast<int32_t>(source.size()),
                         reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &status);
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<std::size_t>(length));
    return to_utf8(out);
}

std::string without_spaces(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        UChar32 c = 0;
        int32_t at = static_cast<int32_t>(i);
        U8_NEXT(text.data(), at, static_cast<int32_t>(text.size()), c);
        i = static_cast<std::size_t>(at);
        if (c < 0 || !is_space(c)) out.append(text.substr(start, i - start));
    }
    return out;
}

}  // namespace base
