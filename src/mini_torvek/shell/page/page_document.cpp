#include "mini_torvek/shell/page/page_document.hpp"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/base64.hpp"
#include "base/digest.hpp"
#include "base/text.hpp"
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

// A page file's text; `unreadable` is the refusal when it cannot be read.
std::string read_utf8(const fs::path& file, std::string_view unreadable) {
    std::string text;
    try {
        text = base::read_file(file);
    } catch (const std::system_error&) {
        refuse(unreadable);
    }
    if (!base::valid_utf8(text)) refuse(MSG_PAGE_NOT_UTF8, path_text(file.filename()));
    return text;
}

std::string fresh_nonce() {
    const auto bytes = base::random_bytes(NONCE_BYTES);
    return base::base64url_encode_unpadded(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// ---- reading the document as a browser does ----
//
// The checks below look at tags and attributes as the browser's HTML
// tokenizer produces them: any quoting, character references in values,
// comments, and the raw text of script, style, title and their kind. Inline
// SVG and MathML (whose own rules would need a full tree builder) and frames
// are refused outright, so this reading is the one the browser makes.

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

struct HtmlAttribute {
    std::string name;   // ASCII letters folded to lower case
    std::string value;  // character references decoded
    bool has_value = false;
    // The value as written, quotes included; empty (at the name's end) when
    // the attribute has no value.
    std::size_t value_begin = 0, value_end = 0;
};

enum class HtmlTokenKind { text, comment, doctype, start_tag, end_tag, raw_text };

struct HtmlToken {
    HtmlTokenKind kind = HtmlTokenKind::text;
    std::size_t begin = 0, end = 0;  // the token's bytes
    std::string name;                // tag name, or the element whose raw text this is
    bool complete = true;            // a tag cut off by the end of the input is not
    std::vector<HtmlAttribute> attributes;
};

// Characters that numeric references in the range 0x80 to 0x9F stand for.
constexpr char32_t WINDOWS_1252[32] = {0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x8D,   0x017D, 0x8F,
                                       0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};

// Named references decoded here: the markup characters, and every name that
// stands for a tab, a line feed, a colon or ASCII letters (the pieces of a
// script URL). Other names stay as written, which can only make a reference
// unreadable, never hide one.
constexpr std::pair<std::string_view, std::string_view> NAMED_REFERENCES[] = {
    {"amp", "&"},   {"lt", "<"},         {"gt", ">"},      {"quot", "\""}, {"apos", "'"},
    {"nbsp", "\xC2\xA0"}, {"colon", ":"}, {"Tab", "\t"},    {"NewLine", "\n"}, {"fjlig", "fj"},
};

// Decodes character references the way the browser reads text and attribute
// values: numeric ones with or without the closing ";", named ones with it.
std::string decode_references(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        if (raw[i] != '&') {
            const auto next = raw.find('&', i);
            const std::size_t stop = next == std::string_view::npos ? raw.size() : next;
            out.append(raw.substr(i, stop - i));
            i = stop;
            continue;
        }
        if (i + 1 < raw.size() && raw[i + 1] == '#') {
            std::size_t j = i + 2;
            const bool hex = j < raw.size() && (raw[j] == 'x' || raw[j] == 'X');
            if (hex) ++j;
            const std::size_t first = j;
            char32_t value = 0;
            while (j < raw.size() && (hex ? hex_value(raw[j]) >= 0 : digit(raw[j]))) {
                const char32_t d = static_cast<char32_t>(hex ? hex_value(raw[j]) : raw[j] - '0');
                value = std::min<char32_t>(value * (hex ? 16 : 10) + d, 0x110000);
                ++j;
            }
            if (j == first) {  // no digits: not a reference
                out.push_back('&');
                ++i;
                continue;
            }
            if (j < raw.size() && raw[j] == ';') ++j;
            if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) value = 0xFFFD;
            if (value >= 0x80 && value <= 0x9F) value = WINDOWS_1252[value - 0x80];
            base::append_utf8(out, value);
            i = j;
            continue;
        }
        bool matched = false;
        for (const auto& [name, text] : NAMED_REFERENCES) {
            if (raw.substr(i + 1, name.size()) == name && i + 1 + name.size() < raw.size() &&
                raw[i + 1 + name.size()] == ';') {
                out.append(text);
                i += name.size() + 2;
                matched = true;
                break;
            }
        }
        if (!matched) {
            out.push_back('&');
            ++i;
        }
    }
    return out;
}

// One pass of the HTML tokenizer over `html`. With `raw_text` the content of
// script, style, title and the like is raw text, as in an HTML document;
// without it every tag is read as a tag (as inside foreign content, or where
// the tree builder ignores the element that would have switched).
class HtmlReader {
public:
    HtmlReader(std::string_view html, bool raw_text) : html_(html), raw_text_(raw_text) {}

    std::optional<HtmlToken> next() {
        if (pending_raw_) {
            HtmlToken raw = std::move(*pending_raw_);
            pending_raw_.reset();
            return raw;
        }
        if (pos_ >= html_.size()) return std::nullopt;
        const std::size_t begin = pos_;
        if (html_[pos_] != '<') {
            std::size_t at = html_.find('<', pos_);
            while (at != std::string_view::npos && !opens_markup(at)) at = html_.find('<', at + 1);
            pos_ = at == std::string_view::npos ? html_.size() : at;
            return HtmlToken{HtmlTokenKind::text, begin, pos_, {}, true, {}};
        }
        if (!opens_markup(pos_)) {
            std::size_t at = html_.find('<', pos_ + 1);
            while (at != std::string_view::npos && !opens_markup(at)) at = html_.find('<', at + 1);
            pos_ = at == std::string_view::npos ? html_.size() : at;
            return HtmlToken{HtmlTokenKind::text, begin, pos_, {}, true, {}};
        }
        const char c = html_[pos_ + 1];
        if (c == '!') return markup_declaration();
        if (c == '?') return bogus_comment(pos_ + 1);
        if (c == '/') {
            if (alpha(html_[pos_ + 2])) return tag(true);
            if (html_[pos_ + 2] == '>') {  // "</>" is dropped
                pos_ += 3;
                return HtmlToken{HtmlTokenKind::comment, begin, pos_, {}, true, {}};
            }
            return bogus_comment(pos_ + 2);
        }
        return tag(false);
    }

private:
    std::string_view html_;
    bool raw_text_;
    std::size_t pos_ = 0;
    std::optional<HtmlToken> pending_raw_;

    // True when the '<' at `at` starts a tag, an end tag, a comment or a
    // declaration (rather than being text).
    bool opens_markup(std::size_t at) const {
        if (at + 1 >= html_.size()) return false;
        const char c = html_[at + 1];
        if (alpha(c) || c == '!' || c == '?') return true;
        return c == '/' && at + 2 < html_.size();
    }

    HtmlToken bogus_comment(std::size_t from) {
        const std::size_t begin = pos_;
        const auto close = html_.find('>', from);
        pos_ = close == std::string_view::npos ? html_.size() : close + 1;
        return HtmlToken{HtmlTokenKind::comment, begin, pos_, {}, true, {}};
    }

    HtmlToken markup_declaration() {
        const std::size_t begin = pos_;
        if (html_.substr(pos_ + 2, 2) == "--") {
            std::size_t from = pos_ + 4;
            if (html_.substr(from, 1) == ">") {  // "<!-->"
                pos_ = from + 1;
            } else if (html_.substr(from, 2) == "->") {  // "<!--->"
                pos_ = from + 2;
            } else {
                const auto dashes = html_.find("-->", from);
                const auto bang = html_.find("--!>", from);
                if (dashes == std::string_view::npos && bang == std::string_view::npos) {
                    pos_ = html_.size();
                } else if (bang == std::string_view::npos || (dashes != std::string_view::npos && dashes < bang)) {
                    pos_ = dashes + 3;
                } else {
                    pos_ = bang + 4;
                }
            }
            return HtmlToken{HtmlTokenKind::comment, begin, pos_, {}, true, {}};
        }
        if (ascii_lower(html_.substr(pos_ + 2, 7)) == "doctype") {
            const auto close = html_.find('>', pos_ + 9);
            pos_ = close == std::string_view::npos ? html_.size() : close + 1;
            return HtmlToken{HtmlTokenKind::doctype, begin, pos_, {}, true, {}};
        }
        return bogus_comment(pos_ + 2);
    }

    // Skips HTML white space; answers the position of the next other byte.
    std::size_t skip(std::size_t at) const {
        while (at < html_.size() && html_space(html_[at])) ++at;
        return at;
    }

    HtmlToken tag(bool end_tag) {
        HtmlToken t;
        t.kind = end_tag ? HtmlTokenKind::end_tag : HtmlTokenKind::start_tag;
        t.begin = pos_;
        std::size_t i = pos_ + (end_tag ? 2 : 1);
        while (i < html_.size() && !html_space(html_[i]) && html_[i] != '/' && html_[i] != '>') {
            t.name.push_back(ascii_lower(html_[i]));
            ++i;
        }
        t.complete = attributes(i, t);
        pos_ = i;
        t.end = i;
        if (!end_tag && t.complete && raw_text_) enter_raw_text(t.name);
        return t;
    }

    // Reads attributes from `i` up to and including the closing '>'. False
    // when the input ends first (the browser then drops the tag).
    bool attributes(std::size_t& i, HtmlToken& t) {
        for (;;) {
            i = skip(i);
            if (i >= html_.size()) return false;
            if (html_[i] == '>') {
                ++i;
                return true;
            }
            if (html_[i] == '/') {
                ++i;
                if (i >= html_.size()) return false;
                if (html_[i] == '>') {
                    ++i;
                    return true;
                }
                continue;
            }
            HtmlAttribute a;
            // The first character is part of the name whatever it is (even '=').
            a.name.push_back(ascii_lower(html_[i++]));
            while (i < html_.size() && !html_space(html_[i]) && html_[i] != '/' && html_[i] != '>' && html_[i] != '=') {
                a.name.push_back(ascii_lower(html_[i++]));
            }
            a.value_begin = a.value_end = i;
            std::size_t after = skip(i);
            if (after < html_.size() && html_[after] == '=') {
                i = skip(after + 1);
                if (i >= html_.size()) {
                    t.attributes.push_back(std::move(a));
                    return false;
                }
                a.has_value = true;
                a.value_begin = i;
                if (html_[i] == '"' || html_[i] == '\'') {
                    const auto close = html_.find(html_[i], i + 1);
                    if (close == std::string_view::npos) {
                        a.value_end = html_.size();
                        a.value = decode_references(html_.substr(i + 1));
                        t.attributes.push_back(std::move(a));
                        i = html_.size();
                        return false;
                    }
                    a.value = decode_references(html_.substr(i + 1, close - i - 1));
                    i = close + 1;
                } else if (html_[i] == '>') {  // "name=>": an empty value
                    a.value_begin = a.value_end = i;
                    t.attributes.push_back(std::move(a));
                    ++i;
                    return true;
                } else {
                    const std::size_t start = i;
                    while (i < html_.size() && !html_space(html_[i]) && html_[i] != '>') ++i;
                    a.value = decode_references(html_.substr(start, i - start));
                }
                a.value_end = i;
            } else {
                i = after;
            }
            t.attributes.push_back(std::move(a));
        }
    }

    // After a start tag that switches the tokenizer, its content up to the
    // matching end tag is one raw text token.
    void enter_raw_text(const std::string& name) {
        static constexpr std::string_view RAW[] = {"style", "xmp",   "iframe", "noembed", "noframes",
                                                   "noscript", "title", "textarea", "script", "plaintext"};
        if (std::find(std::begin(RAW), std::end(RAW), name) == std::end(RAW)) return;
        const std::size_t begin = pos_;
        std::size_t end = html_.size();
        if (name == "script") {
            end = script_end(begin);
        } else if (name != "plaintext") {
            for (std::size_t at = html_.find("</", begin); at != std::string_view::npos; at = html_.find("</", at + 1)) {
                if (appropriate_end_tag(at, name)) {
                    end = at;
                    break;
                }
            }
        }
        pos_ = end;
        pending_raw_ = HtmlToken{HtmlTokenKind::raw_text, begin, end, name, true, {}};
    }

    // "</name" followed by white space, '/' or '>', in any case.
    bool appropriate_end_tag(std::size_t at, std::string_view name) const {
        const std::size_t after = at + 2 + name.size();
        return after < html_.size() && ascii_lower(html_.substr(at + 2, name.size())) == name &&
               (html_space(html_[after]) || html_[after] == '/' || html_[after] == '>');
    }

    // Where the script that starts at `from` ends, through the escape states
    // of script data: after "<!--" a nested "<script" keeps the next
    // "</script>" from ending it, until "-->" or that "</script>".
    std::size_t script_end(std::size_t from) const {
        enum class S { data, escaped, escaped_dash, escaped_dash_dash, twice, twice_dash, twice_dash_dash };
        S s = S::data;
        std::size_t i = from;
        while (i < html_.size()) {
            const char c = html_[i];
            const bool twice = s == S::twice || s == S::twice_dash || s == S::twice_dash_dash;
            if (s == S::data) {
                if (c == '<' && appropriate_end_tag(i, "script")) return i;
                if (html_.substr(i, 4) == "<!--") {
                    s = S::escaped_dash_dash;
                    i += 4;
                    continue;
                }
            } else if (c == '<') {
                if (!twice && appropriate_end_tag(i, "script")) return i;
                if (!twice && starts_script_word(i + 1)) {
                    s = S::twice;
                    i += 8;  // "<script" and the character after it
                    continue;
                }
                if (twice && html_.substr(i, 2) == "</" && starts_script_word(i + 2)) {
                    s = S::escaped;
                    i += 9;
                    continue;
                }
                s = twice ? S::twice : S::escaped;
            } else if (c == '-') {
                if (s == S::escaped) s = S::escaped_dash;
                else if (s == S::escaped_dash) s = S::escaped_dash_dash;
                else if (s == S::twice) s = S::twice_dash;
                else if (s == S::twice_dash) s = S::twice_dash_dash;
            } else if (c == '>' && (s == S::escaped_dash_dash || s == S::twice_dash_dash)) {
                s = S::data;
            } else {
                s = twice ? S::twice : S::escaped;
            }
            ++i;
        }
        return html_.size();
    }

    // "script" at `at`, in any case, followed by white space, '/' or '>'.
    bool starts_script_word(std::size_t at) const {
        return at + 6 < html_.size() && ascii_lower(html_.substr(at, 6)) == "script" &&
               (html_space(html_[at + 6]) || html_[at + 6] == '/' || html_[at + 6] == '>');
    }
};

// Elements refused wherever they stand: frames and a base element, and inline
// SVG and MathML, inside which the browser reads markup by rules of their own.
constexpr std::string_view REFUSED_ELEMENTS[] = {"iframe", "frame", "frameset", "base", "svg", "math"};

// Refuses any start tag of a refused element and any attribute whose name
// begins with "on" (an event handler, with a value or without). The text of
// a raw text element other than a script is read a second time as markup,
// as the browser reads it where the element would not switch the tokenizer.
void refuse_executable_tags(std::string_view html, bool raw_text) {
    HtmlReader reader(html, raw_text);
    while (const auto t = reader.next()) {
        if (t->kind == HtmlTokenKind::start_tag) {
            if (std::find(std::begin(REFUSED_ELEMENTS), std::end(REFUSED_ELEMENTS), t->name) != std::end(REFUSED_ELEMENTS)) {
                refuse(MSG_EXECUTABLE_HTML);
            }
            for (const HtmlAttribute& a : t->attributes) {
                if (a.name.starts_with("on")) refuse(MSG_EXECUTABLE_HTML);
            }
        } else if (t->kind == HtmlTokenKind::raw_text && t->name != "script") {
            refuse_executable_tags(html.substr(t->begin, t->end - t->begin), false);
        }
    }
}

// A script URL anywhere, as the browser would read it in an attribute:
// character references decoded, tabs and line breaks dropped, in any case.
// Read over the whole text, so no reading of the tags can hide one.
bool holds_script_url(std::string_view html) {
    std::string folded;
    for (const char c : decode_references(html)) {
        if (c != '\t' && c != '\n' && c != '\r') folded.push_back(ascii_lower(c));
    }
    return folded.find("javascript:") != std::string::npos;
}

// True when the document, read from its start, holds nothing but white
// space, comments, a doctype and the html and head start tags before the
// meta element at `charset_at`, and the policy's meta element right after
// it: the policy is then the first thing of the head that can load anything.
bool policy_leads_head(std::string_view html, std::size_t charset_at, std::size_t charset_end, std::size_t policy_end) {
    HtmlReader reader(html, true);
    bool html_seen = false, head_seen = false;
    while (const auto t = reader.next()) {
        if (t->kind == HtmlTokenKind::text) {
            const std::string_view text = html.substr(t->begin, t->end - t->begin);
            if (std::all_of(text.begin(), text.end(), html_space)) continue;
            return false;
        }
        if (t->kind == HtmlTokenKind::comment || t->kind == HtmlTokenKind::doctype) continue;
        if (t->kind != HtmlTokenKind::start_tag || !t->complete) return false;
        if (t->name == "html" && !html_seen && !head_seen) {
            html_seen = true;
            continue;
        }
        if (t->name == "head" && !head_seen) {
            head_seen = true;
            continue;
        }
        if (t->name != "meta" || t->begin != charset_at || t->end != charset_end) return false;
        const auto policy = reader.next();
        return policy && policy->kind == HtmlTokenKind::start_tag && policy->complete && policy->name == "meta" &&
               policy->begin == charset_end && policy->end == policy_end;
    }
    return false;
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
        std::string html = read_utf8(page_ / "index.html", MSG_PAGE_UNREADABLE);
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
            refuse(MSG_EXTERNAL_ASSET, base::utf8_prefix(ref, 80));
        }
        const std::string decoded = percent_decode(ref);
        // A NUL would cut the name the system sees short of the one checked.
        if (decoded.find('\0') != std::string::npos) refuse(MSG_ASSET_MISSING, ref);
        fs::path target;
        try {
            target = fs::weakly_canonical(base / fs::path(decoded));
            if (!platform::lexically_within(target, resources_real_) || !fs::is_regular_file(target)) {
                refuse(MSG_ASSET_MISSING, ref);
            }
        } catch (const std::system_error&) {  // a name the system cannot take (too long, ...)
            refuse(MSG_ASSET_MISSING, ref);
        }
        if (platform::lexically_within(target, page_real_)) {
            const std::string relative = target.lexically_relative(page_real_).generic_string();
            if (!manifest_.contains(relative)) refuse(MSG_ASSET_NOT_IN_MANIFEST);
            return origin_prefix().append(base::percent_encode_path(relative));
        }
        const auto type = inline_media_type(target);
        if (!type || !(type->starts_with("image/") || type->starts_with("font/"))) refuse(MSG_ASSET_FORMAT);
        std::string bytes;
        try {
            bytes = base::read_file(target);
        } catch (const std::system_error&) {
            refuse(MSG_ASSET_MISSING, ref);
        }
        return "data:" + std::string(*type) + ";base64," + base::base64_encode(bytes);
    }

    std::string stylesheet(std::string_view href) const {
        fs::path file;
        try {
            if (href.empty() || href.find('\0') != std::string_view::npos) refuse(MSG_STYLESHEET_MISSING);
            file = fs::weakly_canonical(page_ / fs::path(href));
            if (!platform::lexically_within(file, page_real_) || !fs::is_regular_file(file)) refuse(MSG_STYLESHEET_MISSING);
        } catch (const std::system_error&) {
            refuse(MSG_STYLESHEET_MISSING);
        }
        std::string css = read_utf8(file, MSG_STYLESHEET_MISSING);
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

    // Every src and href attribute of every tag, read as the browser reads
    // it (any quoting, character references decoded), is rewritten by the
    // asset rule and written back in double quotes.
    std::string rewrite_attributes(const std::string& html) const {
        std::string out;
        std::size_t start = 0;
        HtmlReader reader(html, true);
        while (const auto t = reader.next()) {
            if (t->kind != HtmlTokenKind::start_tag) continue;
            for (const HtmlAttribute& a : t->attributes) {
                if (a.name != "src" && a.name != "href") continue;
                const std::string& value = a.value;
                if (value == "app.js" || value.starts_with("#") || value.starts_with(origin_prefix()) ||
                    value.starts_with("data:")) {
                    continue;
                }
                out.append(html, start, a.value_begin - start);
                if (!a.has_value) out.push_back('=');
                out.append("\"" + asset_reference(value, page_) + "\"");
                start = a.value_end;
            }
        }
        out.append(html, start, std::string::npos);
        return out;
    }

    std::string script_text(std::string_view src) const {
        fs::path file;
        try {
            if (src.empty() || src.find('\0') != std::string_view::npos) refuse(MSG_SCRIPT_REFUSED);
            file = fs::weakly_canonical(page_ / fs::path(src));
            if (!platform::lexically_within(file, page_real_) || file.filename() != "app.js" || !fs::is_regular_file(file)) {
                refuse(MSG_SCRIPT_REFUSED);
            }
        } catch (const std::system_error&) {
            refuse(MSG_SCRIPT_REFUSED);
        }
        std::string text = read_utf8(file, MSG_SCRIPT_REFUSED);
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
        for (const char* needle : {"<iframe", "<base"}) {
            if (lowered.find(needle) != std::string::npos) refuse(MSG_EXECUTABLE_HTML);
        }
        if (holds_script_url(html)) refuse(MSG_EXECUTABLE_HTML);
        refuse_executable_tags(html, true);
        for (auto at = lowered.find("on"); at != std::string::npos; at = lowered.find("on", at + 1)) {
            if (at > 0 && word(lowered[at - 1])) continue;
            std::size_t i = at + 2;
            while (i < lowered.size() && word(lowered[i])) ++i;
            i = skip_space(lowered, i);
            if (i < lowered.size() && lowered[i] == '=') refuse(MSG_EXECUTABLE_HTML);
        }
    }

    // The policy goes right after the first <meta charset="utf-8">, and the
    // browser must read it there as the first element of the head that can
    // load anything; otherwise the document is refused.
    void insert_policy(std::string& html) const {
        static constexpr std::string_view CHARSET = "<meta charset=\"utf-8\">";
        const auto at = html.find(CHARSET);
        if (at == std::string::npos) refuse(MSG_POLICY_MISSING);
        const std::string policy =
            "<meta http-equiv=\"Content-Security-Policy\" content=\"" + content_security_policy(nonce_) + "\">";
        html.insert(at + CHARSET.size(), policy);
        const std::size_t charset_end = at + CHARSET.size();
        if (!policy_leads_head(html, at, charset_end, charset_end + policy.size())) refuse(MSG_POLICY_MISSING);
    }

    static void check_size(const std::string& html) {
        const std::size_t utf16_units = base::utf16_length(html);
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
    try {
        for (auto it = fs::recursive_directory_iterator(absolute); it != fs::recursive_directory_iterator(); ++it) {
            if (it->is_symlink()) refuse(MSG_ASSET_TREE_LINKED);
            if (!it->is_regular_file()) continue;
            const std::string relative = it->path().lexically_relative(absolute).generic_string();
            if (asset_suffix(ascii_lower(relative))) manifest.insert(relative);
        }
    } catch (const std::system_error&) {
        refuse(MSG_PAGE_UNREADABLE);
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
    try {
        return Builder(resources ? *resources : resource_dir()).build();
    } catch (const std::system_error&) {
        // Every failure is one of the page's own refusals.
        refuse(MSG_PAGE_UNREADABLE);
    }
}

}  // namespace mini_torvek
