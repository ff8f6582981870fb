// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// Evidence that a paid dungeon entry can no longer be afforded: the official
// balance from the game tool's currency list, the price on the current entry
// button and a shortage message on the current screen. Each reader answers
// nothing when its input is not exactly what it expects, so an unreadable
// screen or an odd answer never counts as exhaustion.
//
// Threads: any (values only).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/observe/adaptive_ui.hpp"

namespace mini_torvek::dungeon_currency {

// The currency each paid kind spends; the Abyss and Vanguard have none.
struct CurrencyName {
    std::string_view kind;
    std::string_view name;
};
inline constexpr CurrencyName CURRENCY_NAMES[] = {{"dungeon", "은동전"}, {"deep", "마족 공물"}, {"hunt", "은동전"}};
// The currency of `kind`, or nothing.
std::optional<std::string_view> currency_name(std::string_view kind);

inline constexpr std::string_view BASIS_ZERO = "official_cli_zero";
inline constexpr std::string_view BASIS_REFUSAL = "current_refusal_and_official_balance";
inline constexpr std::string_view BASIS_PRICE = "current_entry_price_and_official_balance";

// The proven end: the currency name followed by " 소진 확인"; `evidence` is
// {currency, balance, basis} and `cost` with the price basis.
class DungeonCurrencyExhausted : public MiniError {
public:
    explicit DungeonCurrencyExhausted(nlohmann::json evidence);
    const nlohmann::json& evidence() const { return evidence_; }

private:
    nlohmann::json evidence_;
};

// Least scores of the rows the price and the shortage message are read from.
inline constexpr double PRICE_ROW_SCORE = 0.82;
inline constexpr double SHORTAGE_ROW_SCORE = 0.85;

// The official balance: the one record of the tool's list whose DisplayName
// is the currency, with a whole Amount >= 0 (a boolean is not one).
std::optional<std::int64_t> current_balance(const nlohmann::json& rows, std::string_view currency);
// The price on the current paid entry button: one "입장하기" label and one
// number of up to three digits on its line, not right of it; 0 is none.
std::optional<std::int64_t> current_entry_cost(const std::vector<adaptive_ui::TextBox>& rows);
// A row that says the currency is short.
bool explicit_shortage(const std::vector<adaptive_ui::TextBox>& rows, std::string_view currency);

}  // namespace mini_torvek::dungeon_currency
