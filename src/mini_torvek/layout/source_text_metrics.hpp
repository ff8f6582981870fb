#pragma once
// Caption widths in the game's default Korean UI font, for buttons and chips
// whose size follows their text. Widths come only from the advance table of
// `ui-rules/source-text-metrics.json`; a character the table does not cover is
// a failure, never an estimate.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mini_torvek {

struct TextMetricProvenance {
    std::string text_metric_source;
    std::string font_sha256;
    std::string font_stack_sha256;
    std::string text_metric_rule_sha256;  // SHA-256 of the metrics file's bytes
};

using TextLabels = std::vector<std::pair<std::string, std::string>>;  // name, caption

struct TextWidths {
    std::vector<std::pair<std::string, double>> widths;  // name, width in UI units, in the order given
    TextMetricProvenance provenance;
    // The width of the label of that name; throws std::out_of_range when absent.
    double width(std::string_view name) const;
};

class RuleDocuments;

// Widths at `font_size` UI units, from the documents'
// `ui-rules/source-text-metrics.json` or the given table. Refusals of the
// inputs or the table are LayoutError; a missing or malformed file is a plain
// std::runtime_error.
TextWidths source_text_widths(const RuleDocuments& rules, const TextLabels& labels, double font_size);
TextWidths source_text_widths(const TextLabels& labels, double font_size, const std::filesystem::path& metrics_file);

}  // namespace mini_torvek
