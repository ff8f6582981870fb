#include "mini_torvek/shell/page_document.hpp"

#include <stdexcept>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/paths.hpp"
#include "platform/fs.hpp"
#include "platform/webview/asset_origin.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t NONCE_BYTES = 24;

[[noreturn]] void refuse(std::string_view message, std::string_view detail = {}) {
    throw std::invalid_argument(std::string(message) + std::string(detail));
}

using base::ascii_lower;

bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
// Word characters as a Unicode-aware matcher sees them: any non-ASCII byte
// belongs to a letter of some script.
bool word(char c) { return alpha(c) || digit(c) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }

bool starts_with_at(std::string_view text, std::size_t at, std::string_view prefix) {
    return text.substr(at, prefix.size()) == prefix;
}

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && space(text[at])) ++at;
    return at;
}

// "</style" -> "<\/style" in any case, keeping the letters as written.
void escape_closing_tag(std::string& text, std::string_view tag) {
    const std::string needle = "</" + std::string(tag);
    const std::string hay = ascii_lower(text);
    std::string out;
    std::size_t start = 0;
    for (std::size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, start)) {
        out.append(text, start, at + 1 - start);
        out.push_back('\\');
        start = at + 1;
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

int hex_value(char c) {
    if (digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Malformed escapes stay as written.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::string percent_encode_path(std::string_view text) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (char c : text) {
        if (alpha(c) || digit(c) || c == '_' || c == '.' || c == '-' || c == '~' || c == '/') {
            out.push_back(c);
        } else {
            const auto b = static_cast<unsigned char>(c);
            out.push_back('%');
            out.push_back(HEX[b >> 4]);
            out.push_back(HEX[b & 15]);
        }
    }
    return out;
}

// The first `count` characters of a UTF-8 text (bytes when it is not UTF-8).
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    for (std::size_t n = 0; at < text.size() && n < count; ++n) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return std::string(text.substr(0, at));
}

// The asset origin followed by "/".
std::string origin_prefix() {
    std::string out;
    out.reserve(platform::webview::ASSET_ORIGIN.size() + 1);
    out.append(platform::webview::ASSET_ORIGIN);
    out.push_back('/');
    return out;
}

bool begins_with_scheme(std::string_view ref) {
    if (ref.empty() || !alpha(ref[0])) return false;
    for (std::size_t i = 1; i < ref.size(); ++i) {
        const char c = ref[i];
        if (c == ':') return true;
        if (!(alpha(c) || digit(c) || c == '+' || c == '.' || c == '-')) return false;
    }
    return false;
}

bool asset_suffix(const std::string& lower_name) {
    for (const char* suffix : {".png", ".jpg", ".jpeg", ".svg", ".ico", ".woff", ".woff2", ".ttf"}) {
        if (lower_name.ends_with(suffix)) return true;
    }
    return false;
}

std::optional<std::string_view> inline_media_type(const fs::path& file) {
    const std::string suffix = ascii_lower(file.extension().string());
    static const std::pair<std::string_view, std::string_view> TYPES[] = {
        {".woff2", "font/woff2"},  {".woff", "font/woff"},    {".ttf", "font/ttf"},       {".otf", "font/otf"},
        {".png", "image/png"},     {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},    {".gif", "image/gif"},
        {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},  {".webp", "image/webp"},    {".bmp", "image/bmp"},
        {".avif", "image/avif"},   {".css", "text/css"},      {".js", "text/javascript"}, {".html", "text/html"},
        {".json", "application/json"}, {".txt", "text/plain"},
    };
    for (const auto& [s, type] : TYPES) {
        if (suffix == s) return type;
    }
    return std::nullopt;
}

std::string read_utf8(const fs::path& file) {
    std::string text = base::read_file(file);
    if (!base::valid_utf8(text)) throw std::invalid_argument(file.filename().string() + ": not UTF-8 text");
    return text;
}

std::string fresh_nonce() {
    const auto bytes = base::random_bytes(NONCE_BYTES);
    return base::base64url_encode_unpadded(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

class Builder {
public:
    explicit Builder(const fs::path& resources)
        : resources_(platform::absolute_unresolved(resources)),
          page_(resources_ / "web-ui"),
          manifest_(asset_paths(page_)),
          resources_real_(fs::weakly_canonical(resources_)),
          page_real_(fs::weakly_canonical(page_)),
          nonce_(fresh_nonce()) {}

    std::string build() {
        std::string html = read_utf8(page_ / "index.html");
        html = inline_stylesheets(html);
        html = rewrite_attributes(html);
        html = inline_scripts(html);
        refuse_executable_html(html);
        insert_policy(html);
        check_size(html);
        return html;
    }

private:
    fs::path resources_, page_;
    AssetManifest manifest_;
    fs::path resources_real_, page_real_;
    std::string nonce_;

    std::string nonce_attribute() const { return " nonce=\"" + nonce_ + "\""; }

    std::string asset_reference(std::string_view ref, const fs::path& base) const {
        if (ref.starts_with("data:")) return std::string(ref);
        if (begins_with_scheme(ref) || ref.starts_with("//") || ref.starts_with("#")) {
            refuse(MSG_EXTERNAL_ASSET, first_chars(ref, 80));
        }
        const fs::path target = fs::weakly_canonical(base / fs::path(percent_decode(ref)));
        if (!platform::lexically_within(target, resources_real_) || !fs::is_regular_file(target)) refuse(MSG_ASSET_MISSING, ref);
        if (platform::lexically_within(target, page_real_)) {
            const std::string relative = target.lexically_relative(page_real_).generic_string();
            if (!manifest_.contains(relative)) refuse(MSG_ASSET_NOT_IN_MANIFEST);
            return origin_prefix().append(percent_encode_path(relative));
        }
        const auto type = inline_media_type(target);
        if (!type || !(type->starts_with("image/") || type->starts_with("font/"))) refuse(MSG_ASSET_FORMAT);
        return "data:" + std::string(*type) + ";base64," + base::base64_encode(base::read_file(target));
    }

    std::string stylesheet(std::string_view href) const {
        const fs::path file = fs::weakly_canonical(page_ / fs::path(href));
        if (href.empty() || !platform::lexically_within(file, page_real_) || !fs::is_regular_file(file)) refuse(MSG_STYLESHEET_MISSING);
        std::string css = read_utf8(file);
        const std::string lowered = ascii_lower(css);
        if (lowered.find("@import") != std::string::npos) refuse(MSG_EXTERNAL_STYLE);
        for (auto at = lowered.find("expression"); at != std::string::npos; at = lowered.find("expression", at + 1)) {
            const auto next = skip_space(lowered, at + 10);
            if (next < lowered.size() && lowered[next] == '(') refuse(MSG_EXTERNAL_STYLE);
        }
        css = rewrite_urls(css, file.parent_path());
        escape_closing_tag(css, "style");
        return css;
    }

    std::string rewrite_urls(const std::string& css, const fs::path& base) const {
        const std::string lowered = ascii_lower(css);
        std::string out;
        std::size_t start = 0;
        for (auto at = lowered.find("url("); at != std::string::npos; at = lowered.find("url(", start)) {
            std::size_t i = skip_space(css, at + 4);
            std::string value;
            std::size_t end;
            if (i < css.size() && (css[i] == '"' || css[i] == '\'')) {
                const auto close = css.find(css[i], i + 1);
                if (close == std::string::npos) break;
                value = css.substr(i + 1, close - i - 1);
                end = skip_space(css, close + 1);
                if (end >= css.size() || css[end] != ')') {
                    out.append(css, start, close + 1 - start);
                    start = close + 1;
                    continue;
                }
            } else {
                end = css.find(')', i);
                if (end == std::string::npos) break;
                std::size_t last = end;
                while (last > i && space(css[last - 1])) --last;
                value = css.substr(i, last - i);
            }
            out.append(css, start, at - start);
            out.append("url(\"" + asset_reference(value, base) + "\")");
            start = end + 1;
        }
        out.append(css, start, std::string::npos);
        return out;
    }

    // <link rel="stylesheet" href="..."> written exactly so, with optional "/".
    std::string inline_stylesheets(const std::string& html) const {
        std::string out;
        std::size_t start = 0;
        for (auto at = html.find("<link"); at != std::string::npos; at = html.find("<link", at + 1)) {
            std::size_t i = at + 5;
            if (i >= html.size() || !space(html[i])) continue;
            i = skip_space(html, i);
            if (!starts_with_at(html, i, "rel=\"stylesheet\"")) continue;
            i += 16;
            if (i >= html.size() || !space(html[i])) continue;
            i = skip_space(html, i);
            if (!starts_with_at(html, i, "href=\"")) continue;
            i += 6;
            const auto close = html.find('"', i);
            if (close == std::string::npos) continue;
            const std::string href = html.substr(i, close - i);
            i = skip_space(html, close + 1);
            if (i < html.size() && html[i] == '/') ++i;
            if (i >= html.size() || html[i] != '>') continue;
            out.append(html, start, at - start);
            out.append("<style" + nonce_attribute() + ">" + stylesheet(href) + "</style>");
            start = i + 1;
        }
        out.append(html, start, std::string::npos);
        return out;
    }

    std::string rewrite_attributes(const std::string& html) const {
        const std::string lowered = ascii_lower(html);
        std::string out;
        std::size_t start = 0;
        for (std::size_t at = 1; at < html.size(); ++at) {
            if (!space(html[at - 1])) continue;
            std::size_t name = 0;
            if (starts_with_at(lowered, at, "src=\"")) name = 3;
            else if (starts_with_at(lowered, at, "href=\"")) name = 4;
            else continue;
            const std::size_t value_at = at + name + 2;
            const auto close = html.find('"', value_at);
            if (close == std::string::npos) break;
            const std::string_view value(html.data() + value_at, close - value_at);
            if (value != "app.js" && !value.starts_with("#") && !value.starts_with(origin_prefix())) {
                out.append(html, start, value_at - start);
                out.append(asset_reference(value, page_));
                start = close;
            }
            at = close;
        }
        out.append(html, start, std::string::npos);
        return out;
    }

    std::string script_text(std::string_view src) const {
        const fs::path file = fs::weakly_canonical(page_ / fs::path(src));
        if (src.empty() || !platform::lexically_within(file, page_real_) || file.filename() != "app.js" || !fs::is_regular_file(file)) {
            refuse(MSG_SCRIPT_REFUSED);
        }
        std::string text = read_utf8(file);
        escape_closing_tag(text, "script");
        return text;
    }

    // Empty <script [defer] src="..."></script> elements become inline
    // scripts just before </body>.
    std::string inline_scripts(const std::string& html) const {
        std::string out;
        std::string scripts;
        std::size_t start = 0;
        for (auto at = html.find("<script"); at != std::string::npos; at = html.find("<script", at + 1)) {
            std::size_t i = at + 7;
            if (i >= html.size() || !space(html[i])) continue;
            i = skip_space(html, i);
            if (starts_with_at(html, i, "defer") && i + 5 < html.size() && space(html[i + 5])) i = skip_space(html, i + 5);
            if (!starts_with_at(html, i, "src=\"")) continue;
            i += 5;
            const auto close = html.find('"', i);
            if (close == std::string::npos) continue;
            const std::string src = html.substr(i, close - i);
            i = skip_space(html, close + 1);
            if (!starts_with_at(html, i, "></script>")) continue;
            out.append(html, start, at - start);
            scripts += "<script" + nonce_attribute() + ">" + script_text(src) + "</script>";
            start = i + 10;
        }
        out.append(html, start, std::string::npos);
        const auto body_end = out.find("</body>");
        if (body_end == std::string::npos) {
            out += scripts;
        } else {
            out.insert(body_end, scripts);
        }
        return out;
    }

    static void refuse_executable_html(const std::string& html) {
        const std::string lowered = ascii_lower(html);
        for (const char* needle : {"javascript:", "<iframe", "<base"}) {
            if (lowered.find(needle) != std::string::npos) refuse(MSG_EXECUTABLE_HTML);
        }
        for (auto at = lowered.find("on"); at != std::string::npos; at = lowered.find("on", at + 1)) {
            if (at > 0 && word(lowered[at - 1])) continue;
            std::size_t i = at + 2;
            while (i < lowered.size() && word(lowered[i])) ++i;
            i = skip_space(lowered, i);
            if (i < lowered.size() && lowered[i] == '=') refuse(MSG_EXECUTABLE_HTML);
        }
    }

    void insert_policy(std::string& html) const {
        static constexpr std::string_view CHARSET = "<meta charset=\"utf-8\">";
        const auto at = html.find(CHARSET);
        if (at != std::string::npos) {
            html.insert(at + CHARSET.size(), "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                                                 content_security_policy(nonce_) + "\">");
        }
        if (html.find("Content-Security-Policy") == std::string::npos) refuse(MSG_POLICY_MISSING);
    }

    static void check_size(const std::string& html) {
        std::size_t utf16_units = 0;
        for (std::size_t i = 0; i < html.size(); ++i) {
            const auto b = static_cast<unsigned char>(html[i]);
            if ((b & 0xC0) == 0x80) continue;
            utf16_units += b >= 0xF0 ? 2 : 1;
        }
        if (html.size() >= MAX_PAGE_DOCUMENT_BYTES || utf16_units * 2 >= MAX_PAGE_DOCUMENT_BYTES) {
            refuse(MSG_DOCUMENT_TOO_LARGE);
        }
    }
};

}  // namespace

AssetManifest asset_paths(const fs::path& root) {
    const fs::path absolute = platform::absolute_unresolved(root);
    if (platform::path_or_ancestor_linked(absolute)) refuse(MSG_ASSET_ROOT_LINKED);
    if (!fs::is_directory(absolute)) refuse(MSG_ASSET_FOLDER_MISSING);
    AssetManifest manifest;
    for (auto it = fs::recursive_directory_iterator(absolute); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_symlink()) refuse(MSG_ASSET_TREE_LINKED);
        if (!it->is_regular_file()) continue;
        const std::string relative = it->path().lexically_relative(absolute).generic_string();
        if (asset_suffix(ascii_lower(relative))) manifest.insert(relative);
    }
    return manifest;
}

bool allowed_asset_uri(std::string_view uri, const AssetManifest& manifest) {
    const std::string_view scheme = platform::webview::asset_scheme();
    const std::string_view host = platform::webview::asset_host();
    if (uri.size() < scheme.size() + 3 || ascii_lower(uri.substr(0, scheme.size())) != scheme ||
        uri.substr(scheme.size(), 3) != "://") {
        return false;
    }
    if (uri.find_first_of("?#") != std::string_view::npos) return false;
    std::string_view rest = uri.substr(scheme.size() + 3);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || ascii_lower(rest.substr(0, slash)) != host) return false;
    const std::string path = percent_decode(rest.substr(slash + 1));
    for (std::size_t start = 0;;) {
        const auto next = path.find('/', start);
        const std::string_view segment = std::string_view(path).substr(start, next == std::string::npos ? next : next - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (next == std::string::npos) break;
        start = next + 1;
    }
    return manifest.contains(path);
}

std::string content_security_policy(std::string_view nonce) {
    const std::string source = "'nonce-" + std::string(nonce) + "'";
    const std::string origin(platform::webview::ASSET_ORIGIN);
    return "default-src 'none'; script-src " + source + "; style-src " + source + "; img-src data: " + origin +
           "; font-src data: " + origin +
           "; connect-src 'none'; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'; "
           "media-src 'none'";
}

std::string page_html(const std::optional<fs::path>& resources) {
    return Builder(resources ? *resources : resource_dir()).build();
}

}  // namespace mini_torvek
