#pragma once
// Base64 text of bytes (data: URLs, document URIs, nonces).

#include <string>
#include <string_view>

namespace base {

// Standard alphabet with '=' padding.
std::string base64_encode(std::string_view bytes);
// URL-safe alphabet ('-' and '_') without trailing '='.
std::string base64url_encode_unpadded(std::string_view bytes);

}  // namespace base
