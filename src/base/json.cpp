#include "base/json.hpp"
#include "base/json_same.hpp"
#include "base/json_text.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <unordered_set>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"

namespace base {
namespace {

using nlohmann::json;

// Messages and documents can be megabytes of text, so strings are scanned
// sixteen or eight bytes at a time and copied in runs; everything else follows
// the JSON grammar strictly.

constexpr std::uint64_t ONES = 0x0101010101010101ULL;
constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;

// True when none of the eight bytes needs attention inside a JSON string:
// no control character, quote, backslash or non-ASCII byte.
inline bool plain_word(std::uint64_t w) {
    const std::uint64_t control = (w - ONES * 0x20) & ~w;
    const std::uint64_t q = w ^ (ONES * '"');
    const std::uint64_t b = w ^ (ONES * '\\');
    const std::uint64_t quote = (q - ONES) & ~q;
    const std::uint64_t backslash = (b - ONES) & ~b;
    return ((w | control | quote | backslash) & HIGHS) == 0;
}

// The first byte from `p` that plain_word would not pass: sixteen bytes a
// step where the processor has SSE2 (a megabyte page message is scanned
// several times on its way through the engine pipe), then eight.
inline const unsigned char* skip_plain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__) || defined(_M_X64)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Compared as signed bytes, 0x80 and above are below the space too.
        const __m128i odd = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(v, space));
        const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(odd));
        if (mask != 0) return p + std::countr_zero(mask);
        p += 16;
    }
#endif
    while (end - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        if (!plain_word(w)) break;
        p += 8;
    }
    return p;
}

// A recursive-descent reader that builds the document directly, refusing
// invalid UTF-8, duplicate keys, non-finite floats, integers outside 64 bits,
// nesting beyond the limit and text after the document. `Json` is the sorted
// document or the one that keeps its members in the order they were read.
template <class Json>
class StrictReader {
public:
    StrictReader(std::string_view text, const StrictJsonLimits& limits)
        : text_(text), max_depth_(limits.max_depth), out_of_range_as_float_(limits.out_of_range_as_float) {}

    Json document() {
        Json v = value();
        skip();
        if (pos_ != text_.size()) fail("text after the document", JsonFault::trailing_text);
        return v;
    }

protected:
    [[noreturn]] void fail(const char* what, JsonFault fault = JsonFault::syntax) const {
        throw JsonError(fault, std::string(what) + " at byte " + std::to_string(pos_));
    }
    // Refusals that carry the offending text instead of a position.
    [[noreturn]] static void refuse(JsonFault fault, const std::string& message, std::string detail = {}) {
        throw JsonError(fault, message, std::move(detail));
    }

    void skip() {
        while (pos_ < text_.size() &&
               (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' || text_[pos_] == '\t')) {
            ++pos_;
        }
    }

    void literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) fail("unknown literal");
        pos_ += word.size();
    }

    Json value() {
        skip();
        if (pos_ >= text_.size()) fail("unexpected end");
        switch (text_[pos_]) {
            case '{': return object();
            case '[': return array();
            case '"': return Json(string());
            case 't': literal("true"); return true;
            case 'f': literal("false"); return false;
            case 'n': literal("null"); return nullptr;
            case 'N': non_finite("NaN");
            case 'I': non_finite("Infinity");
            default:
                if (text_.substr(pos_, 2) == "-I") non_finite("-Infinity");
                return number();
        }
    }

    // The constants some writers put where JSON has no number: refused as
    // what they mean rather than as a syntax error.
    [[noreturn]] void non_finite(std::string_view word) const {
        if (text_.substr(pos_, word.size()) != word) fail("invalid value");
        throw JsonError(JsonFault::non_finite,
                        "non-finite number " + std::string(word) + " at byte " + std::to_string(pos_),
                        std::string(word));
    }

    void enter() {
        if (depth_ >= max_depth_) refuse(JsonFault::too_deep, "document nested too deeply");
        ++depth_;
    }

    Json object() {
        enter();
        ++pos_;
        Json obj = Json::object();
        auto& map = obj.template get_ref<typename Json::object_t&>();
        // The ordered document looks keys up one by one, so its repeats are
        // found through a set of the names already read.
        std::unordered_set<std::string> names;
        skip();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            --depth_;
            return obj;
        }
        for (;;) {
            skip();
            if (pos_ >= text_.size() || text_[pos_] != '"') fail("expected a key");
            std::string key = string();
            skip();
            if (pos_ >= text_.size() || text_[pos_] != ':') fail("expected ':'");
            ++pos_;
            if constexpr (std::is_same_v<Json, nlohmann::json>) {
                auto [it, inserted] = map.try_emplace(std::move(key));
                if (!inserted) refuse(JsonFault::duplicate_key, "duplicate key: " + it->first, it->first);
                it->second = value();
            } else {
                if (!names.insert(key).second) refuse(JsonFault::duplicate_key, "duplicate key: " + key, key);
                Json item = value();
                map.emplace(std::move(key), std::move(item));
            }
            skip();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == '}') {
                ++pos_;
                break;
            }
            fail("expected ',' or '}'");
        }
        --depth_;
        return obj;
    }

    Json array() {
        enter();
        ++pos_;
        Json arr = Json::array();
        auto& items = arr.template get_ref<typename Json::array_t&>();
        skip();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            --depth_;
            return arr;
        }
        for (;;) {
            items.push_back(value());
            skip();
            if (pos_ < text_.size() && text_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (pos_ < text_.size() && text_[pos_] == ']') {
                ++pos_;
                break;
            }
            fail("expected ',' or ']'");
        }
        --depth_;
        return arr;
    }

    unsigned hex4() {
        if (text_.size() - pos_ < 4) fail("short escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else fail("bad escape");
        }
        return v;
    }

    std::string string() {
        ++pos_;  // the opening quote
        std::string out;
        const auto* begin = reinterpret_cast<const unsigned char*>(text_.data());
        const auto* end = begin + text_.size();
        const auto* p = begin + pos_;
        const auto* run = p;
        for (;;) {
            p = skip_plain(p, end);
            if (p >= end) {
                pos_ = text_.size();
                fail("unterminated string");
            }
            const unsigned char c = *p;
            if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
                ++p;
                continue;
            }
            if (c >= 0x80) {
                char32_t cp;
                const std::size_t n = decode_utf8(p, end, cp);
                if (n == 0) {
                    pos_ = static_cast<std::size_t>(p - begin);
                    fail("text is not valid UTF-8", JsonFault::invalid_utf8);
                }
                p += n;
                continue;
            }
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
            pos_ = static_cast<std::size_t>(p - begin);
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20) fail("control character in a string");
            ++pos_;  // the backslash
            if (pos_ >= text_.size()) fail("unterminated string");
            const char e = text_[pos_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    char32_t cp = hex4();
                    if (cp >= 0xd800 && cp <= 0xdbff) {
                        if (text_.substr(pos_, 2) != "\\u") fail("lone surrogate", JsonFault::invalid_utf8);
                        pos_ += 2;
                        const char32_t low = hex4();
                        if (low < 0xdc00 || low > 0xdfff) fail("lone surrogate", JsonFault::invalid_utf8);
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                        fail("lone surrogate", JsonFault::invalid_utf8);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    fail("bad escape");
            }
            p = begin + pos_;
            run = p;
        }
    }

    Json number() {
        const std::size_t start = pos_;
        auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        if (!digit()) fail("invalid value");
        if (text_[pos_] == '0') {
            ++pos_;
        } else {
            while (digit()) ++pos_;
        }
        bool real = false;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            real = true;
            ++pos_;
            if (!digit()) fail("invalid number");
            while (digit()) ++pos_;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            real = true;
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (!digit()) fail("invalid number");
            while (digit()) ++pos_;
        }
        const char* b = text_.data() + start;
        const char* e = text_.data() + pos_;
        const auto raw = [&] { return std::string(b, e); };
        if (!real) {
            if (*b == '-') {
                std::int64_t v = 0;
                auto r = std::from_chars(b, e, v);
                if (r.ec == std::errc::result_out_of_range && out_of_range_as_float_) return beyond_range(b, e);
                if (r.ec != std::errc() || r.ptr != e) refuse(JsonFault::integer_range, "integer out of range: " + raw(), raw());
                return v;
            }
            std::uint64_t u = 0;
            auto r = std::from_chars(b, e, u);
            if (r.ec == std::errc::result_out_of_range && out_of_range_as_float_) return beyond_range(b, e);
            if (r.ec != std::errc() || r.ptr != e) refuse(JsonFault::integer_range, "integer out of range: " + raw(), raw());
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(u);
            }
            return u;
        }
        double d = 0;
        auto r = std::from_chars(b, e, d);
        if (r.ec == std::errc::result_out_of_range && r.ptr == e && underflows(b, e)) {
            // Too small to hold: it reads as zero, as strtod gives it.
            return *b == '-' ? -0.0 : 0.0;
        }
        if (r.ec == std::errc::result_out_of_range && r.ptr == e && out_of_range_as_float_) return beyond_range(b, e);
        if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d)) refuse(JsonFault::non_finite, "number out of range: " + raw(), raw());
        return d;
    }

    // A well-formed number that no 64-bit integer holds, as the nearest
    // double: infinite when no double holds it either.
    static double beyond_range(const char* b, const char* e) {
        double d = 0;
        const auto r = std::from_chars(b, e, d);
        if (r.ec == std::errc()) return d;
        if (underflows(b, e)) return *b == '-' ? -0.0 : 0.0;
        return *b == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }

    // For a well-formed number from_chars could not hold: true when its
    // magnitude is below one (so it underflowed) rather than above.
    static bool underflows(const char* b, const char* e) {
        if (*b == '-') ++b;
        long int_digits = 0;
        long position = 0;
        long lead = -1;  // index of the first nonzero digit
        bool seen_point = false;
        for (; b < e && *b != 'e' && *b != 'E'; ++b) {
            if (*b == '.') {
                seen_point = true;
                continue;
            }
            if (!seen_point) ++int_digits;
            if (lead < 0 && *b != '0') lead = position;
            ++position;
        }
        if (lead < 0) return true;
        const long order = int_digits - lead - 1;  // power of ten of the leading digit
        long exponent = 0;
        if (b < e) {
            ++b;
            bool negative = false;
            if (*b == '+' || *b == '-') negative = *b++ == '-';
            for (; b < e; ++b) {
                if (exponent < 1'000'000'000L) exponent = exponent * 10 + (*b - '0');
            }
            if (negative) exponent = -exponent;
        }
        return order + exponent < 0;
    }

    std::string_view text_;
    std::size_t max_depth_;
    bool out_of_range_as_float_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
};

bool starts_with_bom(std::string_view text) {
    return text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
           static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF;
}

}  // namespace

// The reader's own grammar and refusals, walked one step at a time. Each
// object the cursor opens keeps the keys read so far, to refuse a repeat as
// the whole-document reader does; a key list turns into a set once it grows.
struct StrictJsonCursor::Impl : StrictReader<json> {
    using StrictReader<json>::StrictReader;
    using StrictReader<json>::fail;
    using StrictReader<json>::skip;
    using StrictReader<json>::string;
    using StrictReader<json>::value;
    using StrictReader<json>::literal;
    using StrictReader<json>::pos_;
    using StrictReader<json>::text_;
    using StrictReader<json>::depth_;

    struct Level {
        bool object = false;
        bool first = true;
        std::vector<std::string> keys;
        std::unordered_set<std::string> many;
    };
    std::vector<Level> levels;  // the containers the cursor opened, innermost last
    std::size_t open = 0;       // levels in use

    static constexpr std::size_t FEW_KEYS = 16;

    char peek() {
        skip();
        if (pos_ >= text_.size()) fail("unexpected end");
        return text_[pos_];
    }
    void push(bool object) {
        enter();
        ++pos_;
        if (open == levels.size()) levels.emplace_back();
        Level& level = levels[open++];
        level.object = object;
        level.first = true;
        level.keys.clear();
        level.many.clear();
    }
    void pop() {
        --open;
        --depth_;
    }
    void remember(Level& level, std::string_view key) {
        if (level.keys.size() < FEW_KEYS) {
            for (const std::string& known : level.keys) {
                if (known == key) refuse(JsonFault::duplicate_key, "duplicate key: " + known, known);
            }
            level.keys.emplace_back(key);
            if (level.keys.size() == FEW_KEYS) level.many.insert(level.keys.begin(), level.keys.end());
            return;
        }
        if (!level.many.emplace(key).second) refuse(JsonFault::duplicate_key, "duplicate key: " + std::string(key), std::string(key));
    }
    // Past the separator before the next member or item; false at the end
    // of the innermost container, which is then closed.
    bool advance(char close, const char* expected) {
        Level& level = levels[open - 1];
        skip();
        if (level.first) {
            level.first = false;
            if (pos_ < text_.size() && text_[pos_] == close) {
                ++pos_;
                pop();
                return false;
            }
            return true;
        }
        if (pos_ < text_.size() && text_[pos_] == ',') {
            ++pos_;
            return true;
        }
        if (pos_ < text_.size() && text_[pos_] == close) {
            ++pos_;
            pop();
            return false;
        }
        fail(expected);
    }
};

StrictJsonCursor::StrictJsonCursor(std::string_view text, const StrictJsonLimits& limits) {
    if (text.size() > limits.max_bytes) {
        throw JsonError(JsonFault::too_large, "document is larger than " + std::to_string(limits.max_bytes) + " bytes");
    }
    if (starts_with_bom(text) && !limits.allow_bom) {
        throw JsonError(JsonFault::byte_order_mark, "document starts with a byte-order mark");
    }
    if (starts_with_bom(text)) text.remove_prefix(3);
    impl_ = std::make_unique<Impl>(text, limits);
}

StrictJsonCursor::~StrictJsonCursor() = default;

char StrictJsonCursor::peek() { return impl_->peek(); }

void StrictJsonCursor::open_object() {
    if (impl_->peek() != '{') impl_->fail("expected an object");
    impl_->push(true);
}

bool StrictJsonCursor::next_key(std::string& key) {
    if (!impl_->advance('}', "expected ',' or '}'")) return false;
    if (impl_->peek() != '"') impl_->fail("expected a key");
    key = impl_->string();
    impl_->skip();
    if (impl_->pos_ >= impl_->text_.size() || impl_->text_[impl_->pos_] != ':') impl_->fail("expected ':'");
    ++impl_->pos_;
    impl_->remember(impl_->levels[impl_->open - 1], key);
    return true;
}

void StrictJsonCursor::open_array() {
    if (impl_->peek() != '[') impl_->fail("expected an array");
    impl_->push(false);
}

bool StrictJsonCursor::next_item() { return impl_->advance(']', "expected ',' or ']'"); }

nlohmann::json StrictJsonCursor::value() { return impl_->value(); }

double StrictJsonCursor::number() {
    Impl& r = *impl_;
    const char c = r.peek();
    if (c != '-' && (c < '0' || c > '9')) r.fail("expected a number");
    // A number of at most fifteen digits without exponent: its digits and
    // the power of ten of its fraction are exact doubles, so one division
    // gives the correctly rounded value the number reader would.
    static constexpr double POWERS[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    const std::string_view t = r.text_;
    const bool negative = c == '-';
    std::size_t at = r.pos_ + (negative ? 1 : 0);
    const std::size_t first = at;
    std::int64_t digits = 0;
    std::size_t count = 0;
    const auto digit = [&] { return at < t.size() && t[at] >= '0' && t[at] <= '9'; };
    while (digit() && count <= 15) {
        digits = digits * 10 + (t[at++] - '0');
        ++count;
    }
    const bool whole_ok = count > 0 && !(count > 1 && t[first] == '0');
    std::size_t fraction = 0;
    bool real = false;
    if (whole_ok && at < t.size() && t[at] == '.') {
        real = true;
        ++at;
        while (digit() && count <= 15) {
            digits = digits * 10 + (t[at++] - '0');
            ++count;
            ++fraction;
        }
    }
    const bool ends = at == t.size() || (t[at] != 'e' && t[at] != 'E' && (t[at] < '0' || t[at] > '9') && t[at] != '.');
    if (whole_ok && ends && count <= 15 && (!real || fraction > 0)) {
        r.pos_ = at;
        if (!real) return static_cast<double>(negative ? -digits : digits);  // -0 is the integer 0
        const double value = static_cast<double>(digits) / POWERS[fraction];
        return negative ? -value : value;
    }
    return r.value().get<double>();
}

bool StrictJsonCursor::count(std::uint64_t& out) {
    Impl& r = *impl_;
    const char c = r.peek();
    if (c < '0' || c > '9') return false;
    std::size_t at = r.pos_;
    std::uint64_t n = 0;
    std::size_t digits = 0;
    while (at < r.text_.size() && r.text_[at] >= '0' && r.text_[at] <= '9' && digits < 19) {
        n = n * 10 + static_cast<std::uint64_t>(r.text_[at] - '0');
        ++at;
        ++digits;
    }
    const bool ends = at == r.text_.size() || (r.text_[at] != '.' && r.text_[at] != 'e' && r.text_[at] != 'E' &&
                                               (r.text_[at] < '0' || r.text_[at] > '9'));
    if (!ends || (digits > 1 && c == '0')) return false;
    r.pos_ = at;
    out = n;
    return true;
}

bool StrictJsonCursor::boolean() {
    Impl& r = *impl_;
    const char c = r.peek();
    if (c == 't') {
        r.literal("true");
        return true;
    }
    if (c != 'f') r.fail("expected true or false");
    r.literal("false");
    return false;
}

nlohmann::json StrictJsonCursor::scalar() {
    const char c = impl_->peek();
    if (c == '{' || c == '[') impl_->fail("expected a plain value");
    return impl_->value();
}

StrictJsonCursor::Mark StrictJsonCursor::mark() const { return {impl_->pos_, impl_->depth_, impl_->open, impl_->levels.empty() || impl_->open == 0 ? true : impl_->levels[impl_->open - 1].first}; }

void StrictJsonCursor::rewind(const Mark& mark) {
    impl_->pos_ = mark.position;
    impl_->depth_ = mark.depth;
    impl_->open = mark.open;
    if (mark.open > 0) impl_->levels[mark.open - 1].first = mark.first;
}

void StrictJsonCursor::end() {
    impl_->skip();
    if (impl_->pos_ != impl_->text_.size()) impl_->fail("text after the document", JsonFault::trailing_text);
}

namespace {

void u_escape(std::string& out, unsigned cp) {
    static constexpr char HEX[] = "0123456789abcdef";
    const char text[6] = {'\\', 'u', HEX[(cp >> 12) & 0xF], HEX[(cp >> 8) & 0xF], HEX[(cp >> 4) & 0xF], HEX[cp & 0xF]};
    out.append(text, sizeof text);
}

// One code point's escape; outside the Basic Multilingual Plane, its surrogate pair's.
void u_escape_code_point(std::string& out, char32_t cp) {
    if (cp >= 0x10000) {
        cp -= 0x10000;
        u_escape(out, 0xD800 + (cp >> 10));
        u_escape(out, 0xDC00 + (cp & 0x3FF));
    } else {
        u_escape(out, cp);
    }
}

void write_escaped(std::string& out, std::string_view s, bool ensure_ascii) {
    // One growth for the common case of a string without escapes, with room
    // for the few closing bytes a writer puts after a large last value, so
    // they do not copy the whole text once more.
    const std::size_t needed = out.size() + s.size() + 2;
    if (out.capacity() < needed) out.reserve(std::max(needed + 64, out.capacity() * 2));
    out.push_back('"');
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    const auto* run = p;
    while (p < end) {
        p = skip_plain(p, end);
        if (p == end) break;
        const unsigned char c = *p;
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x7F) {
            ++p;
            continue;
        }
        if (c == 0x7F && !ensure_ascii) {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            char32_t cp;
            const std::size_t n = decode_utf8(p, end, cp);
            if (n == 0) throw JsonError(JsonFault::invalid_utf8, "string is not valid UTF-8");
            if (!ensure_ascii) {
                p += n;
                continue;
            }
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
            u_escape_code_point(out, cp);
            p += n;
            run = p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default: u_escape(out, c);
        }
        ++p;
        run = p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    out.push_back('"');
}

template <class I>
void write_integer(std::string& out, I n) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out.append(buf, r.ptr);
}

// Writes `v`; an object's members in the order it holds them (sorted for a
// plain document, as written for an ordered one).
template <class Json>
void write_value(std::string& out, const Json& v, const CanonicalStyle& style, int level) {
    using Type = typename Json::value_t;
    const char* item_sep = style.compact || style.indent >= 0 ? "," : ", ";
    const char* key_sep = style.compact ? ":" : ": ";
    auto newline = [&](int lvl) {
        if (style.indent < 0) return;
        out += '\n';
        out.append(static_cast<std::size_t>(style.indent) * static_cast<std::size_t>(lvl), ' ');
    };
    switch (v.type()) {
        case Type::null: out += "null"; return;
        case Type::boolean: out += v.template get<bool>() ? "true" : "false"; return;
        case Type::number_integer: write_integer(out, v.template get<typename Json::number_integer_t>()); return;
        case Type::number_unsigned: write_integer(out, v.template get<typename Json::number_unsigned_t>()); return;
        case Type::number_float: append_float(out, v.template get<double>()); return;
        case Type::string: write_escaped(out, v.template get_ref<const std::string&>(), style.ensure_ascii); return;
        case Type::array: {
            const auto& arr = v.template get_ref<const typename Json::array_t&>();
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
        case Type::object: {
            const auto& obj = v.template get_ref<const typename Json::object_t&>();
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
        case Type::binary:
        case Type::discarded:
            break;
    }
    throw JsonError(JsonFault::unwritable, "value cannot be written as JSON");
}

}  // namespace

namespace {

template <class Json>
Json parse_strict_as(std::string_view text, const StrictJsonLimits& limits) {
    if (text.size() > limits.max_bytes) {
        throw JsonError(JsonFault::too_large, "document is larger than " + std::to_string(limits.max_bytes) + " bytes");
    }
    if (starts_with_bom(text) && !limits.allow_bom) {
        throw JsonError(JsonFault::byte_order_mark, "document starts with a byte-order mark");
    }
    if (starts_with_bom(text)) text.remove_prefix(3);
    return StrictReader<Json>(text, limits).document();
}

}  // namespace

nlohmann::json parse_strict(std::string_view text, const StrictJsonLimits& limits) {
    return parse_strict_as<nlohmann::json>(text, limits);
}

nlohmann::ordered_json parse_strict_ordered(std::string_view text, const StrictJsonLimits& limits) {
    return parse_strict_as<nlohmann::ordered_json>(text, limits);
}

nlohmann::json read_json_file_strict(const std::filesystem::path& path, const StrictJsonLimits& limits) {
    std::string text;
    try {
        text = read_file(path, limits.max_bytes);
    } catch (const std::system_error& ex) {
        throw JsonError(JsonFault::unreadable, ex.what());
    }
    return parse_strict(text, limits);
}

std::shared_ptr<const nlohmann::json> read_json_file_strict_kept(const std::filesystem::path& path, const StrictJsonLimits& limits) {
    struct Kept {
        std::filesystem::path path;
        std::string text;
        std::shared_ptr<const nlohmann::json> document;
    };
    constexpr std::size_t KEPT = 32;
    static std::mutex mutex;
    static std::deque<Kept> kept;  // guarded by mutex; oldest first
    std::string text;
    try {
        text = read_file(path, limits.max_bytes);
    } catch (const std::system_error& ex) {
        throw JsonError(JsonFault::unreadable, ex.what());
    }
    {
        const std::lock_guard lock(mutex);
        for (const Kept& k : kept) {
            if (k.path == path && k.text == text) return k.document;
        }
    }
    auto document = std::make_shared<const nlohmann::json>(parse_strict(text, limits));
    const std::lock_guard lock(mutex);
    std::erase_if(kept, [&path](const Kept& k) { return k.path == path; });
    kept.push_back({path, std::move(text), document});
    while (kept.size() > KEPT) kept.pop_front();
    return document;
}

void append_float(std::string& out, double value) {
    if (!std::isfinite(value)) throw NonFiniteJsonNumber("non-finite number cannot be written as JSON");
    if (value == 0.0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // A whole number below 1e16 is written in plain digits, and there the
    // doubles lie at most 2 apart (an even number when 2 apart), so no
    // shorter decimal rounds to it: its shortest round-trip digits are the
    // integer's own. The integer writer gives the same text for far less
    // work, and pixels and counts are mostly whole.
    if (std::fabs(value) < 1e16 && std::trunc(value) == value) {
        char whole[24];
        const char* end = std::to_chars(whole, whole + 20, static_cast<std::int64_t>(value)).ptr;
        out.append(whole, static_cast<std::size_t>(end - whole));
        out += ".0";
        return;
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    // sci looks like "-1.2345e+16": split sign, digits and exponent.
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto e = sci.find('e');
    char digit_buffer[32];
    std::size_t count = 0;
    for (const char ch : sci.substr(0, e)) {
        if (ch != '.') digit_buffer[count++] = ch;
    }
    const std::string_view digits(digit_buffer, count);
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
        return;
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
    char magnitude[8];
    out.append(magnitude, static_cast<std::size_t>(std::to_chars(magnitude, magnitude + sizeof magnitude, mag).ptr - magnitude));
}

std::string format_float(double value) {
    std::string out;
    append_float(out, value);
    return out;
}

std::string dump_canonical(const nlohmann::json& value, const CanonicalStyle& style) {
    std::string out;
    write_value(out, value, style, 0);
    return out;
}

std::string ascii_escaped(std::string_view canonical_text) {
    std::string out;
    out.reserve(canonical_text.size() + canonical_text.size() / 8);
    const auto* p = reinterpret_cast<const unsigned char*>(canonical_text.data());
    const auto* end = p + canonical_text.size();
    const auto* run = p;
    while (p < end) {
        if (*p < 0x7F) {
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        char32_t cp = *p;
        const std::size_t n = *p == 0x7F ? 1 : decode_utf8(p, end, cp);
        if (n == 0) throw JsonError(JsonFault::invalid_utf8, "text is not valid UTF-8");
        u_escape_code_point(out, cp);
        p += n;
        run = p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    return out;
}

void append_canonical(std::string& out, const nlohmann::json& value, const CanonicalStyle& style) {
    write_value(out, value, style, 0);
}

void append_canonical(std::string& out, const nlohmann::json& value, const CanonicalStyle& style, int level) {
    write_value(out, value, style, level);
}

void append_canonical_text(std::string& out, std::string_view text, const CanonicalStyle& style) {
    write_escaped(out, text, style.ensure_ascii);
}

std::string dump_in_order(const nlohmann::ordered_json& value, const CanonicalStyle& style) {
    std::string out;
    write_value(out, value, style, 0);
    return out;
}

bool same_canonical_text(const nlohmann::json& a, const nlohmann::json& b) {
    const auto integer = [](const nlohmann::json& v, std::int64_t& i, std::uint64_t& u) {
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            i = v.get<std::int64_t>();
            u = i < 0 ? 0 : static_cast<std::uint64_t>(i);
            return i >= 0 ? 1 : 2;  // 2: negative
        }
        u = v.get<std::uint64_t>();
        return 1;
    };
    if (a.is_number_integer() && b.is_number_integer()) {
        std::int64_t ia = 0, ib = 0;
        std::uint64_t ua = 0, ub = 0;
        const int sa = integer(a, ia, ua), sb = integer(b, ib, ub);
        return sa == sb && (sa == 2 ? ia == ib : ua == ub);
    }
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case nlohmann::json::value_t::number_float: {
            const double x = a.get<double>(), y = b.get<double>();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case nlohmann::json::value_t::array: {
            const auto& x = a.get_ref<const nlohmann::json::array_t&>();
            const auto& y = b.get_ref<const nlohmann::json::array_t&>();
            if (x.size() != y.size()) return false;
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!same_canonical_text(x[i], y[i])) return false;
            }
            return true;
        }
        case nlohmann::json::value_t::object: {
            const auto& x = a.get_ref<const nlohmann::json::object_t&>();
            const auto& y = b.get_ref<const nlohmann::json::object_t&>();
            if (x.size() != y.size()) return false;
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->first != j->first || !same_canonical_text(i->second, j->second)) return false;
            }
            return true;
        }
        default: return a == b;
    }
}

}  // namespace base
