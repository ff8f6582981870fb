#pragma once
// Base64 text of bytes (data: URLs, document URIs, nonces) and the strict
// reading of standard Base64 that signed documents carry.

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Standard alphabet with '=' padding.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ('-' and '_') without trailing '='.
std::string base64url_encode_unpadded(std::string_view bytes);

// Decodes standard Base64 exactly as base64_encode writes it: the '+' '/'
// alphabet, a length that is a multiple of four, '=' only as the one or two
// final padding characters and unused bits of the last group zero. Anything
// else (white space, the URL-safe alphabet, a missing or extra '=') answers
// nothing, so every byte string has exactly one accepted spelling.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace base
