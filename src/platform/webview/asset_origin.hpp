#pragma once
// The origin under which the web view serves the page's own images and fonts.
// It is the one name used by the web view's mapping, by the page's security
// policy and by the request check. The Windows web view maps a virtual https
// host; this web view cannot serve https itself, so it registers a private
// secure scheme with the same reserved host name.

#include <string>
#include <string_view>

#include "base/base64.hpp"

namespace platform::webview {

inline constexpr std::string_view ASSET_ORIGIN = "torvek-asset://ui.torvek.invalid";

// The parts of ASSET_ORIGIN: "torvek-asset" and "ui.torvek.invalid".
constexpr std::string_view asset_scheme() { return ASSET_ORIGIN.substr(0, ASSET_ORIGIN.find("://")); }
constexpr std::string_view asset_host() { return ASSET_ORIGIN.substr(ASSET_ORIGIN.find("://") + 3); }

// The URI under which a document held in memory is shown.
inline std::string document_uri(std::string_view html) {
    return "data:text/html;charset=utf-8;base64," + base::base64_encode(html);
}

}  // namespace platform::webview
