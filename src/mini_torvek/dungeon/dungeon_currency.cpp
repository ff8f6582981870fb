#include "mini_torvek/dungeon/dungeon_currency.hpp"

#include <algorithm>
#include <cstddef>
#include <set>

#include "mini_torvek/observe/focused_ocr.hpp"

namespace mini_torvek::dungeon_currency {

namespace {

using adaptive_ui::TextBox;

const std::string ENTRY_LABEL = normalized("입장하기");

bool all_digits(const std::string& text, std::size_t least, std::size_t most) {
    return text.size() >= least && text.size() <= most &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Strict overlap on one axis: the larger start lies below the smaller end.
bool overlaps(double a0, double a1, double b0, double b1) { return std::max(a0, b0) < std::min(a1, b1); }
// Regions are (left, top, right, bottom).
bool overlap_x(const NormalizedRegion& a, const NormalizedRegion& b) { return overlaps(a[0], a[2], b[0], b[2]); }
bool overlap_y(const NormalizedRegion& a, const NormalizedRegion& b) { return overlaps(a[1], a[3], b[1], b[3]); }

// Rows at the price score, a repeated caption on an overlapping box once.
std::vector<TextBox> distinct_rows(const std::vector<TextBox>& rows) {
    std::vector<TextBox> kept;
    std::vector<std::string> keys;
    for (const TextBox& row : rows) {
        if (!(row.score >= PRICE_ROW_SCORE)) continue;
        const std::string key = normalized(row.text);
        bool repeated = false;
        for (std::size_t i = 0; i < kept.size() && !repeated; ++i) {
            repeated = keys[i] == key && overlap_x(kept[i].region, row.region) && overlap_y(kept[i].region, row.region);
        }
        if (repeated) continue;
        kept.push_back(row);
        keys.push_back(key);
    }
    return kept;
}

std::string without_label(std::string text) {
    for (std::size_t at = text.find(ENTRY_LABEL); at != std::string::npos; at = text.find(ENTRY_LABEL)) {
        text.erase(at, ENTRY_LABEL.size());
    }
    return text;
}

bool is_label(const std::string& key) {
    return key.size() >= ENTRY_LABEL.size() && key.compare(key.size() - ENTRY_LABEL.size(), ENTRY_LABEL.size(), ENTRY_LABEL) == 0 &&
           all_digits(key.substr(0, key.size() - ENTRY_LABEL.size()), 0, 3);
}

}  // namespace

std::optional<std::string_view> currency_name(std::string_view kind) {
    for (const CurrencyName& entry : CURRENCY_NAMES) {
        if (entry.kind == kind) return entry.name;
    }
    return std::nullopt;
}

DungeonCurrencyExhausted::DungeonCurrencyExhausted(nlohmann::json evidence)
    : MiniError(evidence.value("currency", std::string()) + " 소진 확인"), evidence_(std::move(evidence)) {}

std::optional<std::int64_t> current_balance(const nlohmann::json& rows, std::string_view currency) {
    if (!rows.is_array()) return std::nullopt;
    const nlohmann::json* match = nullptr;
    for (const nlohmann::json& row : rows) {
        if (!row.is_object()) continue;
        const auto name = row.find("DisplayName");
        if (name == row.end() || !name->is_string() || name->get_ref<const std::string&>() != currency) continue;
        if (match) return std::nullopt;
        match = &row;
    }
    if (!match) return std::nullopt;
    const auto amount = match->find("Amount");
    if (amount == match->end() || !amount->is_number_integer()) return std::nullopt;
    const std::int64_t value = amount->is_number_unsigned() && amount->get<std::uint64_t>() > INT64_MAX
                                   ? -1
                                   : amount->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return value;
}

std::optional<std::int64_t> current_entry_cost(const std::vector<TextBox>& all_rows) {
    const std::vector<TextBox> rows = distinct_rows(all_rows);
    std::vector<const TextBox*> labels;
    for (const TextBox& row : rows) {
        if (is_label(normalized(row.text))) labels.push_back(&row);
    }
    if (labels.empty()) return std::nullopt;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        for (std::size_t j = i + 1; j < labels.size(); ++j) {
            if (!overlap_x(labels[i]->region, labels[j]->region) || !overlap_y(labels[i]->region, labels[j]->region)) {
                return std::nullopt;
            }
        }
    }
    const TextBox* label = *std::max_element(labels.begin(), labels.end(),
                                             [](const TextBox* a, const TextBox* b) { return a->score < b->score; });
    std::vector<const TextBox*> values;
    std::set<std::int64_t> numbers;
    for (const TextBox& row : rows) {
        const std::string digits = without_label(normalized(row.text));
        if (!all_digits(digits, 1, 3)) continue;
        const double centre = (row.region[0] + row.region[2]) / 2.0;
        if (centre > label->region[2] || !overlap_y(row.region, label->region)) continue;
        values.push_back(&row);
        numbers.insert(std::stoll(digits));
    }
    if (values.empty() || numbers.size() != 1) return std::nullopt;
    for (std::size_t i = 0; i < values.size(); ++i) {
        for (std::size_t j = i + 1; j < values.size(); ++j) {
            if (!overlap_x(values[i]->region, values[j]->region)) return std::nullopt;
        }
    }
    const std::int64_t price = *numbers.begin();
    if (price <= 0) return std::nullopt;
    return price;
}

bool explicit_shortage(const std::vector<TextBox>& rows, std::string_view currency) {
    const std::string name = normalized(currency);
    if (name.empty()) return false;
    static const std::string endings[] = {normalized("부족합니다"), normalized("부족하여"), normalized("부족해"),
                                          normalized("모자랍니다"), normalized("모자라")};
    static const std::string particles[] = {"", normalized("이"), normalized("가")};
    for (const TextBox& row : rows) {
        if (!(row.score >= SHORTAGE_ROW_SCORE)) continue;
        const std::string text = normalized(row.text);
        for (const std::string& particle : particles) {
            if (text == name + particle + normalized("부족")) return true;
            for (const std::string& ending : endings) {
                if (text.find(name + particle + ending) != std::string::npos) return true;
            }
        }
    }
    return false;
}

}  // namespace mini_torvek::dungeon_currency
