#include "mini_torvek/store/log_rows.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/text/unicode_text.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/errors.hpp"

namespace mini_torvek {

bool needs_attention(const LogRow& row) {
    static const char* const EVENTS[] = {"job_error", "chat_failed", "job_cancelled", "chat_auto_disabled"};
    static const char* const PREFIXES[] = {"중단:", "오류:", "확인 필요:", "사용자가 작업을 중단", "작업 취소 요청"};
    if (!row.is_object()) return false;
    auto event = row.find("event");
    if (event != row.end() && event->is_string()) {
        for (const char* e : EVENTS) {
            if (*event == e) return true;
        }
    }
    auto message = row.find("message");
    if (message != row.end() && message->is_string()) {
        const std::string text = base::trim(message->get<std::string>());
        for (const char* p : PREFIXES) {
            if (text.rfind(p, 0) == 0) return true;
        }
    }
    return false;
}

std::vector<std::string> keywords(const nlohmann::json& text) {
    if (!text.is_string()) throw MiniError(MSG_BAD_KEYWORDS);
    const std::string& value = text.get_ref<const std::string&>();
    if (base::utf8_length(value) > 10000) throw MiniError(MSG_BAD_KEYWORDS);
    std::vector<std::string> terms;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        if (comma == std::string::npos) comma = value.size();
        const std::string part = base::casefold(base::trim(std::string_view(value).substr(start, comma - start)));
        if (!part.empty() && std::find(terms.begin(), terms.end(), part) == terms.end()) terms.push_back(part);
        start = comma + 1;
    }
    return terms;
}

long long limit(const nlohmann::json& value) {
    if (value.is_number_integer()) {
        const long long n = value.get<long long>();
        if (n >= 100 && n <= 1000000) return n;
    } else if (value.is_number_unsigned()) {
        const auto n = value.get<unsigned long long>();
        if (n >= 100 && n <= 1000000) return static_cast<long long>(n);
    }
    throw MiniError(MSG_BAD_MAX_COUNT);
}

LogRow with_label(LogRow row) {
    const std::string label = log_job_label(row);
    row["job_label"] = label;
    return row;
}

namespace {
void spaced_into(const LogRow& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            out += LogRow(it.key()).dump();
            out += ": ";
            spaced_into(it.value(), out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : value) {
            if (!first) out += ", ";
            first = false;
            spaced_into(item, out);
        }
        out += ']';
    } else if (value.is_number_float()) {
        out += base::format_float(value.get<double>());  // the one float form of the program's files
    } else {
        out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
}
}  // namespace

std::string spaced_json(const LogRow& row) {
    std::string out;
    spaced_into(row, out);
    return out;
}

std::string search_text_of_labelled(const LogRow& labelled) { return base::casefold(spaced_json(labelled)); }

bool matches(const LogRow& row, const std::vector<std::string>& terms) {
    if (terms.empty()) return false;
    const std::string text = search_text_of_labelled(with_label(row));
    for (const auto& term : terms) {
        if (text.find(term) != std::string::npos) return true;
    }
    return false;
}

std::string row_identity(const LogRow& row) {
    LogRow copy = row;
    if (copy.is_object()) copy.erase("job_label");
    const nlohmann::json sorted = copy;
    try {
        return base::dump_canonical(sorted, {true, false, -1});
    } catch (const base::JsonError&) {
        // Text that is not UTF-8 (never in a row read from a stream file,
        // which is decoded with replacement) still gets a stable identity.
        return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
}

std::optional<double> row_time(const LogRow& row) {
    if (!row.is_object()) return std::nullopt;
    auto at = row.find("at");
    if (at == row.end() || !at->is_string()) return std::nullopt;
    return base::parse_iso_time(at->get_ref<const std::string&>());
}

namespace {
// JSON has no NaN or infinity: such a field is written as null, as before.
void log_row_finite(LogRow& value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) value = nullptr;
    if (value.is_structured()) {
        for (auto& item : value) log_row_finite(item);
    }
}
}  // namespace

std::string encode_row(const LogRow& row) {
    try {
        return base::dump_in_order(row, {true, false, -1});
    } catch (const base::NonFiniteJsonNumber&) {
        LogRow finite = row;
        log_row_finite(finite);
        return base::dump_in_order(finite, {true, false, -1});
    }
}

std::vector<std::string_view> split_lines(std::string_view bytes) {
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\n' || c == '\r') {
            lines.push_back(bytes.substr(start, i - start));
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
            start = i + 1;
        }
    }
    if (start < bytes.size()) lines.push_back(bytes.substr(start));
    return lines;
}

std::size_t count_lines(std::string_view bytes) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '\n') {
            ++n;
        } else if (c == '\r') {
            ++n;
            if (i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
        }
    }
    if (!bytes.empty() && bytes.back() != '\n' && bytes.back() != '\r') ++n;
    return n;
}

std::optional<LogRow> parse_row(std::string_view line) {
    if (!base::valid_utf8(line) || line.find("\xEF\xBF\xBD") != std::string_view::npos) return std::nullopt;
    if (json_nested_deeper_than(line, ROW_MAX_DEPTH)) return std::nullopt;
    LogRow row = LogRow::parse(line, nullptr, false);
    if (row.is_discarded() || !row.is_object()) return std::nullopt;
    auto message = row.find("message");
    if (message == row.end() || !message->is_string()) return std::nullopt;
    return row;
}

}  // namespace mini_torvek
