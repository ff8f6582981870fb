#pragma once
// Unicode text helpers (ICU underneath): case folding for searches, trimming
// and the letters-and-digits compaction of names. A library of its own, so
// that the rest of base stays free of ICU.

#include <string>
#include <string_view>

namespace base {

// Full Unicode case folding (so "ß" folds to "ss"), UTF-8 in and out.
std::string casefold(std::string_view text);

// Removes white space (Unicode white space included) from both ends.
std::string trim(std::string_view text);

// Keeps only letters and digits (Hangul included) and case-folds them.
std::string compact_name(std::string_view text);

// Unicode normalisation form C (composed Hangul syllables), UTF-8 in and out.
std::string nfc(std::string_view text);

// Removes every white space character (Unicode white space included).
std::string without_spaces(std::string_view text);

}  // namespace base
