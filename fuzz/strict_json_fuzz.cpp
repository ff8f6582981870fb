// libFuzzer target for the strict JSON reader on its own. The first byte
// picks the limits (nesting depth, byte-order mark, out-of-range numbers as
// floats); the rest is the document. Every call must end in a value or a
// JsonError, never a crash, undefined behaviour, leak or another exception.
// A value that was accepted must have come from UTF-8 text within the
// limits, must be what the library's own reader makes of the same text,
// must read back equal from its own text and from its canonical text, and
// the ordered reader must agree with the plain one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/utf8.hpp"
#include "fuzz_support.hpp"

namespace {

using fuzz_support::bug;

std::size_t depth_of(const nlohmann::json& value) {
    std::size_t inner = 0;
    if (value.is_structured()) {
        for (const auto& child : value) inner = std::max(inner, depth_of(child));
        return inner + 1;
    }
    return 0;
}

// Parses under the limits, or nothing when the reader refused the text.
template <class Json, class Parse>
std::optional<Json> accepted(Parse parse) {
    try {
        return parse();
    } catch (const base::JsonError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    base::StrictJsonLimits limits;
    limits.max_depth = 1 + data[0] % 24;
    limits.allow_bom = data[0] & 0x20;
    limits.out_of_range_as_float = data[0] & 0x40;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto value = accepted<nlohmann::json>([&] { return base::parse_strict(text, limits); });
    const auto ordered = accepted<nlohmann::ordered_json>([&] { return base::parse_strict_ordered(text, limits); });
    if (value.has_value() != ordered.has_value()) bug("the ordered reader decided otherwise");
    if (!value) return 0;
    if (nlohmann::json(*ordered) != *value) bug("the ordered reader read another value");

    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") {
        if (!limits.allow_bom) bug("a byte-order mark was accepted");
        text.remove_prefix(3);
    }
    if (!base::valid_utf8(text)) bug("text that is not UTF-8 was accepted");
    if (depth_of(*value) > limits.max_depth) bug("a value nested beyond the limit was accepted");

    // The library's own reader agrees wherever the strict one accepts, with
    // numbers it could not hold as integers read as floats by both; only an
    // overflowing number read as infinite on request is beyond it.
    if (base::all_numbers_finite(*value)) {
        const nlohmann::json library = nlohmann::json::parse(text, nullptr, false);
        if (library.is_discarded()) bug("strict text the library's reader refuses");
        if (library != *value) bug("the library's reader read another value");
    } else if (!limits.out_of_range_as_float) {
        bug("a non-finite number was accepted");
    }

    // Its own text and its canonical text read back to the same value.
    if (!limits.out_of_range_as_float) {
        base::StrictJsonLimits deep;
        const auto again = accepted<nlohmann::json>([&] { return base::parse_strict(value->dump(), deep); });
        if (!again || *again != *value) bug("the value does not read back from its own text");
        const auto canonical = accepted<nlohmann::json>([&] { return base::parse_strict(base::dump_canonical(*value), deep); });
        if (!canonical || *canonical != *value) bug("the value does not read back from its canonical text");
    }
    return 0;
}
