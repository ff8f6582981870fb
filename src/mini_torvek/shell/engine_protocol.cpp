#include "mini_torvek/shell/engine_protocol.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "platform/message_pipe.hpp"

namespace mini_torvek {

namespace {

// Labels bind each proof to the side that gives it, so one side's answer can
// never be replayed as the other's.
constexpr std::string_view HOST_ROLE = "torvek-engine-auth/host";
constexpr std::string_view ENGINE_ROLE = "torvek-engine-auth/engine";
constexpr std::size_t CHALLENGE_BYTES = 32;
constexpr std::size_t PROOF_BYTES = 32;

std::string proof(std::string_view key, std::string_view role, std::string_view host_challenge,
                  std::string_view engine_challenge) {
    std::string data;
    data.reserve(role.size() + 1 + host_challenge.size() + engine_challenge.size());
    data.append(role);
    data.push_back('\0');
    data.append(host_challenge);
    data.append(engine_challenge);
    const auto mac = base::hmac_sha256(key, data);
    return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

std::string fresh_challenge() {
    const auto bytes = base::random_bytes(CHALLENGE_BYTES);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string receive_exact(platform::PipeConnection& connection, std::size_t size,
                          std::chrono::steady_clock::time_point end) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw EngineAuthError("engine authentication timed out");
    std::optional<std::string> message;
    try {
        message = connection.receive(size, left);
    } catch (const platform::PipeError& ex) {
        throw EngineAuthError(std::string("engine authentication failed: ") + ex.what());
    }
    if (!message) throw EngineAuthError("engine authentication failed: the peer closed the pipe");
    if (message->size() != size) throw EngineAuthError("engine authentication failed: malformed message");
    return *message;
}

void check_peer(platform::PipeConnection& connection, std::string_view key) {
    if (key.size() != ENGINE_KEY_BYTES) throw EngineAuthError("engine authentication failed: bad key");
    if (!connection.peer_is_same_user()) {
        throw EngineAuthError("engine authentication failed: the peer runs as another user");
    }
}


// The pipe's JSON codec. Messages can be megabytes of text, so strings are
// scanned eight bytes at a time and copied in runs; everything else follows
// the JSON grammar strictly: UTF-8 checked, non-finite and out-of-range
// numbers, duplicate keys and trailing text refused.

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

// Length of the well-formed UTF-8 sequence at p (its lead byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    std::size_t n;
    char32_t cp;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (static_cast<std::size_t>(end - p) < n) return 0;
    for (std::size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3f);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
        return 0;
    }
    return n;
}

struct JsonWriter {
    std::string& out;

    void value(const nlohmann::json& v) {
        using T = nlohmann::json::value_t;
        switch (v.type()) {
            case T::null:
            case T::discarded:
                out += "null";
                break;
            case T::boolean:
                out += v.get<bool>() ? "true" : "false";
                break;
            case T::number_integer:
                number(v.get<std::int64_t>());
                break;
            case T::number_unsigned:
                number(v.get<std::uint64_t>());
                break;
            case T::number_float:
                real(v.get<double>());
                break;
            case T::string:
                string(v.get_ref<const std::string&>());
                break;
            case T::array: {
                out.push_back('[');
                bool first = true;
                for (const auto& item : v) {
                    if (!first) out.push_back(',');
                    first = false;
                    value(item);
                }
                out.push_back(']');
                break;
            }
            case T::object: {
                out.push_back('{');
                bool first = true;
                for (auto it = v.begin(); it != v.end(); ++it) {
                    if (!first) out.push_back(',');
                    first = false;
                    string(it.key());
                    out.push_back(':');
                    value(it.value());
                }
                out.push_back('}');
                break;
            }
            case T::binary:
                throw std::runtime_error("binary values cannot be sent as JSON");
        }
        if (out.size() > MAX_MESSAGE) throw std::runtime_error(std::string(MSG_ENCODED_TOO_LARGE));
    }

    template <class I>
    void number(I n) {
        char buf[32];
        auto r = std::to_chars(buf, buf + sizeof buf, n);
        out.append(buf, r.ptr);
    }

    void real(double d) {
        if (!std::isfinite(d)) throw std::runtime_error(std::string(MSG_NON_FINITE));
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, d);
        std::string_view t(buf, static_cast<std::size_t>(r.ptr - buf));
        out += t;
        // Keeps the number a float when it is read back.
        if (t.find_first_of(".e") == std::string_view::npos) out += ".0";
    }

    void string(const std::string& s) {
        static constexpr char HEX[] = "0123456789abcdef";
        // One growth for the common case of a string without escapes.
        if (out.capacity() < out.size() + s.size() + 2) out.reserve(std::max(out.size() + s.size() + 2, out.capacity() * 2));
        out.push_back('"');
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const auto* end = p + s.size();
        const auto* run = p;
        while (p < end) {
            if (end - p >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p, 8);
                if (plain_word(w)) {
                    p += 8;
                    continue;
                }
            }
            const unsigned char c = *p;
            if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
                ++p;
                continue;
            }
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
            if (c >= 0x80) {
                const std::size_t n = utf8_sequence(p, end);
                if (n == 0) throw std::runtime_error("text is not valid UTF-8");
                out.append(reinterpret_cast<const char*>(p), n);
                p += n;
            } else {
                switch (c) {
                    case '"': out += "\\\""; break;
                    case '\\': out += "\\\\"; break;
                    case '\n': out += "\\n"; break;
                    case '\r': out += "\\r"; break;
                    case '\t': out += "\\t"; break;
                    case '\b': out += "\\b"; break;
                    case '\f': out += "\\f"; break;
                    default:
                        out += "\\u00";
                        out.push_back(HEX[c >> 4]);
                        out.push_back(HEX[c & 0xf]);
                }
                ++p;
            }
            run = p;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
        out.push_back('"');
    }
};

struct JsonReader {
    std::string_view text;
    std::size_t pos = 0;
    std::size_t depth = 0;

    [[noreturn]] void fail(const char* what) const {
        throw std::runtime_error(std::string("invalid engine message: ") + what + " at byte " + std::to_string(pos));
    }

    nlohmann::json document() {
        nlohmann::json v = value();
        skip();
        if (pos != text.size()) fail("text after the document");
        return v;
    }

    void skip() {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n' || text[pos] == '\r' || text[pos] == '\t')) ++pos;
    }

    void literal(std::string_view word) {
        if (text.substr(pos, word.size()) != word) fail("unknown literal");
        pos += word.size();
    }

    nlohmann::json value() {
        skip();
        if (pos >= text.size()) fail("unexpected end");
        switch (text[pos]) {
            case '{': return object();
            case '[': return array();
            case '"': return nlohmann::json(string());
            case 't': literal("true"); return true;
            case 'f': literal("false"); return false;
            case 'n': literal("null"); return nullptr;
            default: return number();
        }
    }

    nlohmann::json object() {
        if (++depth > 512) fail("nested too deeply");
        ++pos;
        nlohmann::json obj = nlohmann::json::object();
        auto& map = obj.get_ref<nlohmann::json::object_t&>();
        skip();
        if (pos < text.size() && text[pos] == '}') {
            ++pos;
            --depth;
            return obj;
        }
        for (;;) {
            skip();
            if (pos >= text.size() || text[pos] != '"') fail("expected a key");
            std::string key = string();
            skip();
            if (pos >= text.size() || text[pos] != ':') fail("expected ':'");
            ++pos;
            if (!map.try_emplace(std::move(key), value()).second) fail("duplicate key");
            skip();
            if (pos < text.size() && text[pos] == ',') {
                ++pos;
                continue;
            }
            if (pos < text.size() && text[pos] == '}') {
                ++pos;
                break;
            }
            fail("expected ',' or '}'");
        }
        --depth;
        return obj;
    }

    nlohmann::json array() {
        if (++depth > 512) fail("nested too deeply");
        ++pos;
        nlohmann::json arr = nlohmann::json::array();
        auto& items = arr.get_ref<nlohmann::json::array_t&>();
        skip();
        if (pos < text.size() && text[pos] == ']') {
            ++pos;
            --depth;
            return arr;
        }
        for (;;) {
            items.push_back(value());
            skip();
            if (pos < text.size() && text[pos] == ',') {
                ++pos;
                continue;
            }
            if (pos < text.size() && text[pos] == ']') {
                ++pos;
                break;
            }
            fail("expected ',' or ']'");
        }
        --depth;
        return arr;
    }

    unsigned hex4() {
        if (text.size() - pos < 4) fail("short escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text[pos++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
            else fail("bad escape");
        }
        return v;
    }

    std::string string() {
        ++pos;  // the opening quote
        std::string out;
        const auto* base = reinterpret_cast<const unsigned char*>(text.data());
        const auto* end = base + text.size();
        const auto* p = base + pos;
        const auto* run = p;
        for (;;) {
            if (end - p >= 8) {
                std::uint64_t w;
                std::memcpy(&w, p, 8);
                if (plain_word(w)) {
                    p += 8;
                    continue;
                }
            }
            if (p >= end) {
                pos = text.size();
                fail("unterminated string");
            }
            const unsigned char c = *p;
            if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
                ++p;
                continue;
            }
            if (c >= 0x80) {
                const std::size_t n = utf8_sequence(p, end);
                if (n == 0) {
                    pos = static_cast<std::size_t>(p - base);
                    fail("text is not valid UTF-8");
                }
                p += n;
                continue;
            }
            out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
            pos = static_cast<std::size_t>(p - base);
            if (c == '"') {
                ++pos;
                return out;
            }
            if (c < 0x20) fail("control character in a string");
            ++pos;  // the backslash
            if (pos >= text.size()) fail("unterminated string");
            const char e = text[pos++];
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
                        if (text.substr(pos, 2) != "\\u") fail("lone surrogate");
                        pos += 2;
                        const char32_t low = hex4();
                        if (low < 0xdc00 || low > 0xdfff) fail("lone surrogate");
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                        fail("lone surrogate");
                    }
                    base::append_utf8(out, cp);
                    break;
                }
                default:
                    fail("bad escape");
            }
            p = base + pos;
            run = p;
        }
    }

    nlohmann::json number() {
        const std::size_t start = pos;
        auto digit = [&] { return pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; };
        if (pos < text.size() && text[pos] == '-') ++pos;
        if (!digit()) fail("invalid value");
        if (text[pos] == '0') {
            ++pos;
        } else {
            while (digit()) ++pos;
        }
        bool real = false;
        if (pos < text.size() && text[pos] == '.') {
            real = true;
            ++pos;
            if (!digit()) fail("invalid number");
            while (digit()) ++pos;
        }
        if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
            real = true;
            ++pos;
            if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
            if (!digit()) fail("invalid number");
            while (digit()) ++pos;
        }
        const char* b = text.data() + start;
        const char* e = text.data() + pos;
        if (!real) {
            if (*b == '-') {
                std::int64_t v = 0;
                auto r = std::from_chars(b, e, v);
                if (r.ec != std::errc() || r.ptr != e) fail("integer out of range");
                return v;
            }
            std::uint64_t u = 0;
            auto r = std::from_chars(b, e, u);
            if (r.ec != std::errc() || r.ptr != e) fail("integer out of range");
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(u);
            }
            return u;
        }
        double d = 0;
        auto r = std::from_chars(b, e, d);
        if (r.ec != std::errc() || r.ptr != e || !std::isfinite(d)) fail("number out of range");
        return d;
    }
};

}  // namespace

std::string encode(const nlohmann::json& message) {
    std::string text;
    text.reserve(256);
    JsonWriter{text}.value(message);
    if (text.size() > MAX_MESSAGE) throw std::runtime_error(std::string(MSG_ENCODED_TOO_LARGE));
    return text;
}

std::string encode_request(std::int64_t id, std::string_view action, const nlohmann::json& payload) {
    // Written directly, in the key order of a sorted dump, so a large payload
    // is never copied into a request object first.
    std::string text = "{\"action\":";
    JsonWriter writer{text};
    writer.string(std::string(action));
    text += ",\"id\":";
    writer.number(id);
    text += ",\"payload\":";
    if (payload.is_null()) {
        text += "{}";
    } else {
        writer.value(payload);
    }
    text.push_back('}');
    if (text.size() > MAX_MESSAGE) throw std::runtime_error(std::string(MSG_ENCODED_TOO_LARGE));
    return text;
}

std::string encode_reply(const nlohmann::json& id, const nlohmann::json& result) {
    std::string text = "{\"id\":";
    JsonWriter writer{text};
    writer.value(id);
    text += ",\"result\":";
    writer.value(result);
    text.push_back('}');
    if (text.size() > MAX_MESSAGE) throw std::runtime_error(std::string(MSG_ENCODED_TOO_LARGE));
    return text;
}

nlohmann::json decode(std::string_view data) {
    if (data.size() > MAX_MESSAGE) throw std::runtime_error(std::string(MSG_DECODED_TOO_LARGE));
    return JsonReader{data}.document();
}

void authenticate_as_host(platform::PipeConnection& connection, std::string_view key,
                          std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    check_peer(connection, key);
    const std::string host_challenge = fresh_challenge();
    try {
        connection.send(host_challenge);
    } catch (const platform::PipeError& ex) {
        throw EngineAuthError(std::string("engine authentication failed: ") + ex.what());
    }
    const std::string answer = receive_exact(connection, CHALLENGE_BYTES + PROOF_BYTES, end);
    const std::string engine_challenge = answer.substr(0, CHALLENGE_BYTES);
    if (engine_challenge == host_challenge) throw EngineAuthError("engine authentication failed: reflected challenge");
    const std::string expected = proof(key, ENGINE_ROLE, host_challenge, engine_challenge);
    if (!base::constant_time_equal(answer.substr(CHALLENGE_BYTES), expected)) {
        throw EngineAuthError("engine authentication failed: wrong key");
    }
    try {
        connection.send(proof(key, HOST_ROLE, host_challenge, engine_challenge));
    } catch (const platform::PipeError& ex) {
        throw EngineAuthError(std::string("engine authentication failed: ") + ex.what());
    }
}

void authenticate_as_engine(platform::PipeConnection& connection, std::string_view key,
                            std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    check_peer(connection, key);
    const std::string host_challenge = receive_exact(connection, CHALLENGE_BYTES, end);
    const std::string engine_challenge = fresh_challenge();
    try {
        connection.send(engine_challenge + proof(key, ENGINE_ROLE, host_challenge, engine_challenge));
    } catch (const platform::PipeError& ex) {
        throw EngineAuthError(std::string("engine authentication failed: ") + ex.what());
    }
    const std::string answer = receive_exact(connection, PROOF_BYTES, end);
    if (!base::constant_time_equal(answer, proof(key, HOST_ROLE, host_challenge, engine_challenge))) {
        throw EngineAuthError("engine authentication failed: wrong key");
    }
}

}  // namespace mini_torvek
