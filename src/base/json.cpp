#include "base/json.hpp"

#include <charconv>
#include <cmath>
#include <fstream>
#include <vector>

#include <nlohmann/json.hpp>

namespace base {
namespace {

using nlohmann::json;

// Builds the document like nlohmann's own DOM parser, refusing duplicate keys,
// non-finite floats, integers outside 64 bits and excessive nesting.
class StrictSax {
public:
    explicit StrictSax(json& root, std::size_t max_depth) : root_(root), max_depth_(max_depth) {}

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t& raw) {
        if (raw.find_first_of(".eE") == std::string::npos) {
            return fail("integer out of range: " + raw);
        }
        if (!std::isfinite(v)) return fail("number out of range: " + raw);
        return put(json(v));
    }
    bool string(json::string_t& v) { return put(json(std::move(v))); }
    bool binary(json::binary_t&) { return fail("binary values are not JSON"); }

    bool start_object(std::size_t) {
        if (stack_.size() >= max_depth_) return fail("document nested too deeply");
        json* slot = place(json(json::value_t::object));
        stack_.push_back(slot);
        return true;
    }
    bool key(json::string_t& k) {
        json& obj = *stack_.back();
        auto [it, inserted] = obj.get_ref<json::object_t&>().try_emplace(std::move(k));
        if (!inserted) return fail("duplicate key: " + it->first);
        pending_ = &it->second;
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        if (stack_.size() >= max_depth_) return fail("document nested too deeply");
        json* slot = place(json(json::value_t::array));
        stack_.push_back(slot);
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        return fail(ex.what());
    }

    const std::string& error() const { return error_; }

private:
    bool fail(std::string message) {
        if (error_.empty()) error_ = std::move(message);
        return false;
    }
    json* place(json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            auto& arr = top.get_ref<json::array_t&>();
            arr.push_back(std::move(v));
            return &arr.back();
        }
        *pending_ = std::move(v);
        return pending_;
    }
    bool put(json&& v) {
        place(std::move(v));
        return true;
    }

    json& root_;
    std::size_t max_depth_;
    std::vector<json*> stack_;
    json* pending_ = nullptr;
    std::string error_;
};

bool starts_with_bom(std::string_view text) {
    return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
           static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

void write_escaped(std::string& out, std::string_view s, bool ensure_ascii) {
    static const char* HEX = "0123456789abcdef";
    auto u_escape = [&](unsigned cp) {
        out += "\\u";
        out += HEX[(cp >> 12) & 0xF];
        out += HEX[(cp >> 8) & 0xF];
        out += HEX[(cp >> 4) & 0xF];
        out += HEX[cp & 0xF];
    };
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"': out += "\\\""; ++i; continue;
            case '\\': out += "\\\\"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            default: break;
        }
        if (c < 0x20) {
            u_escape(c);
            ++i;
            continue;
        }
        if (c < 0x80) {
            if (ensure_ascii && c == 0x7F) {
                u_escape(c);
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // Multi-byte sequence: strings inside a json value are valid UTF-8.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (i + len > s.size()) throw JsonError("string is not valid UTF-8");
        if (!ensure_ascii) {
            out.append(s.substr(i, len));
            i += len;
            continue;
        }
        unsigned cp = len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            u_escape(0xD800 + (cp >> 10));
            u_escape(0xDC00 + (cp & 0x3FF));
        } else {
            u_escape(cp);
        }
        i += len;
    }
    out += '"';
}

void write_value(std::string& out, const json& v, const CanonicalStyle& style, int level) {
    const char* item_sep = style.compact || style.indent >= 0 ? "," : ", ";
    const char* key_sep = style.compact ? ":" : ": ";
    auto newline = [&](int lvl) {
        if (style.indent < 0) return;
        out += '\n';
        out.append(static_cast<std::size_t>(style.indent) * static_cast<std::size_t>(lvl), ' ');
    };
    switch (v.type()) {
        case json::value_t::null: out += "null"; return;
        case json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case json::value_t::number_integer: out += std::to_string(v.get<json::number_integer_t>()); return;
        case json::value_t::number_unsigned: out += std::to_string(v.get<json::number_unsigned_t>()); return;
        case json::value_t::number_float: out += format_float(v.get<double>()); return;
        case json::value_t::string: write_escaped(out, v.get_ref<const std::string&>(), style.ensure_ascii); return;
        case json::value_t::array: {
            const auto& arr = v.get_ref<const json::array_t&>();
            if (arr.empty()) {
                out += "[]";
                return;
            }
            out += '[';
            bool first = true;
            for (const auto& item : arr) {
                if (!first) out += item_sep;
                first = false;
                newline(level + 1);
                write_value(out, item, style, level + 1);
            }
            newline(level);
            out += ']';
            return;
        }
        case json::value_t::object: {
            const auto& obj = v.get_ref<const json::object_t&>();
            if (obj.empty()) {
                out += "{}";
                return;
            }
            out += '{';
            bool first = true;
            // std::map orders keys by their UTF-8 bytes, which is code point order.
            for (const auto& [key, item] : obj) {
                if (!first) out += item_sep;
                first = false;
                newline(level + 1);
                write_escaped(out, key, style.ensure_ascii);
                out += key_sep;
                write_value(out, item, style, level + 1);
            }
            newline(level);
            out += '}';
            return;
        }
        case json::value_t::binary:
        case json::value_t::discarded:
            break;
    }
    throw JsonError("value cannot be written as JSON");
}

}  // namespace

nlohmann::json parse_strict(std::string_view text, const StrictJsonLimits& limits) {
    if (text.size() > limits.max_bytes) {
        throw JsonError("document is larger than " + std::to_string(limits.max_bytes) + " bytes");
    }
    if (starts_with_bom(text) && !limits.allow_bom) {
        throw JsonError("document starts with a byte-order mark");
    }
    json root;
    StrictSax sax(root, limits.max_depth);
    const bool ok = json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) {
        throw JsonError(sax.error().empty() ? std::string("invalid JSON") : sax.error());
    }
    return root;
}

nlohmann::json read_json_file_strict(const std::filesystem::path& path, const StrictJsonLimits& limits) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw JsonError("cannot open " + path.string());
    std::string text;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
        text.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > limits.max_bytes) {
            throw JsonError("document is larger than " + std::to_string(limits.max_bytes) + " bytes");
        }
    }
    if (in.bad()) throw JsonError("cannot read " + path.string());
    return parse_strict(text, limits);
}

std::string format_float(double value) {
    if (!std::isfinite(value)) throw JsonError("non-finite number cannot be written as JSON");
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    // sci looks like "-1.2345e+16": split sign, digits and exponent.
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, e)) {
        if (ch != '.') digits += ch;
    }
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    const int decpt = exponent + 1;
    const int ndigits = static_cast<int>(digits.size());
    if (decpt > -4 && decpt <= 16) {
        if (decpt <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-decpt), '0');
            out += digits;
        } else if (decpt >= ndigits) {
            out += digits;
            out.append(static_cast<std::size_t>(decpt - ndigits), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(decpt));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(decpt));
        }
        return out;
    }
    out += digits[0];
    if (ndigits > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int mag = exponent < 0 ? -exponent : exponent;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return out;
}

std::string dump_canonical(const nlohmann::json& value, const CanonicalStyle& style) {
    std::string out;
    write_value(out, value, style, 0);
    return out;
}

}  // namespace base
