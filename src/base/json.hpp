#pragma once
// Strict JSON reading and canonical JSON writing.
//
// Files the program trusts to describe durable state (settings, receipts,
// update documents) are read strictly: the text must be UTF-8, no object may
// repeat a key at any depth, and numbers must be finite and representable.
// Canonical writing produces the exact bytes that digests and signatures are
// computed over, so it follows one fixed set of formatting rules.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace base {

// Why a document was refused, for callers that answer each kind with a
// message of their own.
enum class JsonFault {
    syntax,         // not JSON at all
    invalid_utf8,   // bytes (or an escaped lone surrogate) that are not UTF-8
    duplicate_key,  // detail(): the repeated key
    non_finite,     // NaN, Infinity, -Infinity or a float beyond a double; detail(): its text
    integer_range,  // an integer beyond 64 bits; detail(): its text
    too_deep,       // nesting beyond the limit
    too_large,      // more bytes than the limit
    trailing_text,  // something after the document
    byte_order_mark,
    unreadable,     // the file could not be read
    unwritable,     // a value that cannot be written as JSON
};

// A document that failed the strict rules or did not parse at all. what()
// is the full English reason; fault() and detail() are for callers.
class JsonError : public std::runtime_error {
public:
    JsonError(JsonFault fault, const std::string& what, std::string detail = {})
        : std::runtime_error(what), fault_(fault), detail_(std::move(detail)) {}

    JsonFault fault() const noexcept { return fault_; }
    // The offending text where the fault has one (a key, a number), else empty.
    const std::string& detail() const noexcept { return detail_; }

private:
    JsonFault fault_;
    std::string detail_;
};

// A float that is NaN or infinite, which JSON cannot hold, met while writing.
class NonFiniteJsonNumber : public JsonError {
public:
    explicit NonFiniteJsonNumber(const std::string& what) : JsonError(JsonFault::non_finite, what) {}
};

struct StrictJsonLimits {
    std::size_t max_bytes = 64u * 1024u * 1024u;
    std::size_t max_depth = 512;
    bool allow_bom = false;  // a leading UTF-8 byte-order mark is refused unless allowed
    // A number that no 64-bit integer or double holds (10^20, 1e400) is read
    // as the nearest double, infinite when it overflows, for a caller that
    // applies a number rule of its own; otherwise it is refused.
    bool out_of_range_as_float = false;
};

// Parses `text` under the strict rules. Throws JsonError on any refusal.
nlohmann::json parse_strict(std::string_view text, const StrictJsonLimits& limits = {});
// The same, keeping every object's members in the order they were written.
nlohmann::ordered_json parse_strict_ordered(std::string_view text, const StrictJsonLimits& limits = {});

// Reads a whole file and parses it strictly. A file larger than
// `limits.max_bytes` is refused before it is read in full.
nlohmann::json read_json_file_strict(const std::filesystem::path& path,
                                     const StrictJsonLimits& limits = {});
// The same as a shared document that is parsed again only when the file's
// bytes differ from those of the last call for that path (the bytes are
// read at every call, so a file changed since is always seen). The last
// 32 paths are kept. Threads: any (one lock over the kept documents; the
// read and the parse run outside it).
std::shared_ptr<const nlohmann::json> read_json_file_strict_kept(const std::filesystem::path& path,
                                                                 const StrictJsonLimits& limits = {});

// Reads one document under the strict rules a piece at a time, for a reader
// that builds structures of its own from a large document instead of a
// parsed copy of it. The text and its refusals are those of parse_strict:
// every JsonError it raises is the one parse_strict raises for the same text
// (the same kind, a message of the same form), and keys are checked for
// repeats in the objects it opens as in every value it reads whole.
//
// A walk: peek() names the next value's first character ('{', '[', '"', 't',
// 'f', 'n', '-' or a digit); open_object() then next_key() until it answers
// false (the object is then closed); open_array() then next_item() likewise;
// value() reads the next value whole and scalar() a next value that is no
// object or array; end() after the document. A reader that meets a value it
// does not walk itself takes a mark() before it and rewind()s to read it
// whole after all.
class StrictJsonCursor {
public:
    // The cursor reads `text` in place: it must outlive the cursor.
    explicit StrictJsonCursor(std::string_view text, const StrictJsonLimits& limits = {});
    explicit StrictJsonCursor(const char* text, const StrictJsonLimits& limits = {})
        : StrictJsonCursor(std::string_view(text), limits) {}
    StrictJsonCursor(std::string&&, const StrictJsonLimits& = {}) = delete;
    ~StrictJsonCursor();
    StrictJsonCursor(const StrictJsonCursor&) = delete;
    StrictJsonCursor& operator=(const StrictJsonCursor&) = delete;

    char peek();
    void open_object();
    bool next_key(std::string& key);
    void open_array();
    bool next_item();
    nlohmann::json value();
    nlohmann::json scalar();
    // The next value, which must be a number, as a double (as value() would
    // read it and get<double>() give it).
    double number();
    // The next value when it is a whole number without sign, fraction or
    // exponent and below 10^19 (an index, a count), read; false, reading
    // nothing, for any other value.
    bool count(std::uint64_t& out);
    // The next value, which must be true or false.
    bool boolean();
    void end();

    // A place in the text between two values, and the open containers there.
    struct Mark {
        std::size_t position;
        std::size_t depth;
        std::size_t open;
        bool first;
    };
    Mark mark() const;
    // Back to `mark`, taken in a container that is still open.
    void rewind(const Mark& mark);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct CanonicalStyle {
    bool compact = true;       // "," and ":" (else ", " and ": ")
    bool ensure_ascii = true;  // escape every non-ASCII character as \uXXXX
    int indent = -1;           // >= 0: one item per line, like an indented dump
};

// Writes `value` with sorted keys and floats in shortest round-trip form
// (1.0, 0.1, 1e-05, 1e+16, 1000000000000000.0). Throws NonFiniteJsonNumber
// for NaN or infinity and JsonError for other values JSON cannot hold.
std::string dump_canonical(const nlohmann::json& value, const CanonicalStyle& style = {});

// Appends what dump_canonical returns to `out`, so a caller can write a
// document around a large value without building a wrapper object.
void append_canonical(std::string& out, const nlohmann::json& value, const CanonicalStyle& style = {});
// The same for a value that sits `level` levels deep in an indented document
// the caller writes, so its lines carry that document's indentation.
void append_canonical(std::string& out, const nlohmann::json& value, const CanonicalStyle& style, int level);

// Appends `text` as dump_canonical writes a JSON string, without making a
// JSON value of it first.
void append_canonical_text(std::string& out, std::string_view text, const CanonicalStyle& style = {});

// The same writer for a document that keeps its members in the order they
// were written or added: the members stay in that order, and every number is
// written as dump_canonical writes it.
std::string dump_in_order(const nlohmann::ordered_json& value, const CanonicalStyle& style = {});

// The float text used by dump_canonical, exposed for callers that format
// single numbers the same way.
std::string format_float(double value);
// The same, appended to `out`.
void append_float(std::string& out, double value);

}  // namespace base
