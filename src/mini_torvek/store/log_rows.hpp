#pragma once
// The rules of one display-log row, apart from the files that hold rows:
// which rows need attention, which match the tracking keywords, a row's
// identity, time and encoding, and how file bytes split into lines and
// lines into rows. Pure functions; any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/store/log_labels.hpp"

namespace mini_torvek {

inline constexpr std::string_view MSG_BAD_KEYWORDS = "키워드는 10,000자 이하 문자열로 입력해 주세요.";
inline constexpr std::string_view MSG_BAD_MAX_COUNT = "로그 최대 개수는 100~1,000,000 사이의 정수입니다.";

bool needs_attention(const LogRow& row);
std::vector<std::string> keywords(const nlohmann::json& text);
long long limit(const nlohmann::json& value);
LogRow with_label(LogRow row);
// The row as JSON with ", " and ": " and non-ASCII characters unescaped.
std::string spaced_json(const LogRow& row);
// The searched text of a row that already carries its label.
std::string search_text_of_labelled(const LogRow& labelled);
bool matches(const LogRow& row, const std::vector<std::string>& terms);
// The row without its label, keys sorted, compact, non-ASCII unescaped.
std::string row_identity(const LogRow& row);
std::optional<double> row_time(const LogRow& row);
// Compact JSON, non-ASCII unescaped, without the line feed.
std::string encode_row(const LogRow& row);

// Splits file bytes into lines (LF, CR or CR LF end a line; a leading BOM is
// dropped). The views point into `bytes`.
std::vector<std::string_view> split_lines(std::string_view bytes);
std::size_t count_lines(std::string_view bytes);
// A valid row, or nothing for an invalid line.
std::optional<LogRow> parse_row(std::string_view line);

}  // namespace mini_torvek
