#include "mini_torvek/layout/source_text_metrics.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/layout/ui_layout.hpp"
#include "mini_torvek/layout/rule_documents.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

constexpr std::size_t MAX_METRICS_BYTES = 4u * 1024u * 1024u;

[[noreturn]] void malformed(const std::string& why) {
    throw std::runtime_error("malformed text metrics file: " + why);
}

struct Range {
    std::int64_t first;
    std::int64_t last;
    const json* advance;
};

struct Metrics {
    json document;
    std::int64_t units_per_em = 0;
    std::map<std::uint32_t, const json*> advances;
    std::vector<Range> ranges;
    TextMetricProvenance provenance;
};

const json& member(const json& doc, const char* name) {
    const auto it = doc.find(name);
    if (it == doc.end()) malformed(std::string("missing member ") + name);
    return *it;
}

std::string text_member(const json& doc, const char* name) {
    const json& v = member(doc, name);
    if (!v.is_string()) malformed(std::string(name) + " must be text");
    return v.get<std::string>();
}

void load(Metrics& m, const std::filesystem::path& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    if (ec) throw std::runtime_error("cannot read text metrics file: " + file.string());
    if (size > MAX_METRICS_BYTES) malformed("file too large");
    const std::string bytes = base::read_file(file);
    m.document = base::parse_strict(bytes, base::StrictJsonLimits{MAX_METRICS_BYTES, 16, false});
    const json& doc = m.document;
    if (!doc.is_object()) malformed("not an object");

    const json& upm = member(doc, "units_per_em");
    const json& advances = member(doc, "advances");
    const json& ranges = member(doc, "ranges");
    m.provenance = {text_member(doc, "source"), text_member(doc, "font_sha256"), text_member(doc, "font_stack_sha256"),
                    base::sha256_hex(bytes)};
    if (!upm.is_number_integer() || upm.get<std::int64_t>() <= 0) throw LayoutError("source font units required");
    m.units_per_em = upm.get<std::int64_t>();

    if (!advances.is_object()) malformed("advances must map characters to advances");
    for (const auto& [character, advance] : advances.items()) {
        const auto cps = base::decode_utf8(character);
        if (!cps || cps->size() != 1) malformed("advance keys must be single characters");
        m.advances.emplace(cps->front(), &advance);
    }
    if (!ranges.is_array()) malformed("ranges must be a list");
    for (const json& r : ranges) {
        if (!r.is_array() || r.size() != 3 || !r[0].is_number_integer() || !r[1].is_number_integer()) {
            malformed("ranges must be [first code point, last code point, advance]");
        }
        m.ranges.push_back({r[0].get<std::int64_t>(), r[1].get<std::int64_t>(), &r[2]});
    }
}

std::string glyph_text(std::uint32_t cp) {
    std::string out;
    base::append_utf8(out, static_cast<char32_t>(cp));
    return out;
}

double advance_of(const Metrics& m, std::uint32_t cp) {
    const json* advance = nullptr;
    if (const auto it = m.advances.find(cp); it != m.advances.end()) {
        advance = it->second;
    } else {
        int matches = 0;
        for (const Range& r : m.ranges) {
            if (r.first <= static_cast<std::int64_t>(cp) && static_cast<std::int64_t>(cp) <= r.last) {
                ++matches;
                advance = r.advance;
            }
        }
        if (matches != 1) advance = nullptr;
    }
    if (advance == nullptr) throw LayoutError("explicit current text width required for glyph: '" + glyph_text(cp) + "'");
    if (!advance->is_number() || !std::isfinite(advance->get<double>()) || advance->get<double>() < 0) {
        throw LayoutError("invalid source font advance");
    }
    return advance->get<double>();
}

}  // namespace

double TextWidths::width(std::string_view name) const {
    for (const auto& [label, value] : widths) {
        if (label == name) return value;
    }
    throw std::out_of_range("no text width for label " + std::string(name));
}

TextWidths source_text_widths(const RuleDocuments& rules, const TextLabels& labels, double font_size) {
    if (!std::isfinite(font_size) || !(font_size > 0)) throw LayoutError("positive source font size required");
    return source_text_widths(labels, font_size, rules.ui_rule_path("source-text-metrics.json"));
}

TextWidths source_text_widths(const TextLabels& labels, double font_size, const std::filesystem::path& metrics_file) {
    if (!std::isfinite(font_size) || !(font_size > 0)) throw LayoutError("positive source font size required");
    Metrics m;
    load(m, metrics_file);
    TextWidths out;
    out.provenance = m.provenance;
    for (const auto& [name, caption] : labels) {
        const auto cps = base::decode_utf8(caption);
        if (!cps) throw LayoutError("label text must be UTF-8: " + name);
        double units = 0;
        for (std::uint32_t cp : *cps) units += advance_of(m, cp);
        out.widths.emplace_back(name, units * font_size / static_cast<double>(m.units_per_em));
    }
    return out;
}

}  // namespace mini_torvek
