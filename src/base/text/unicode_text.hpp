#pragma once
// Unicode text helpers shared by the log and catalog code: case folding for
// searches, trimming and the letters-and-digits compaction of names.

#include <string>
#include <string_view>

namespace mini_torvek {

// Full Unicode case folding (so "ß" folds to "ss"), UTF-8 in and out.
std::string casefold(std::string_view text);

// Removes white space (Unicode white space included) from both ends.
std::string trim(std::string_view text);

// Keeps only letters and digits (Hangul included) and case-folds them.
std::string compact_name(std::string_view text);

}  // namespace mini_torvek
