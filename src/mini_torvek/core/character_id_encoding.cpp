#include "mini_torvek/core/character_id_encoding.hpp"

#include <charconv>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"

namespace mini_torvek {

namespace {

std::optional<std::uint64_t> decimal_text_value(std::string_view text) {
    const bool shaped = !text.empty() && text.size() <= 20 && text.front() >= '1' && text.front() <= '9' &&
                        text.find_first_not_of("0123456789") == std::string_view::npos;
    std::uint64_t v = 0;
    if (!shaped || std::from_chars(text.data(), text.data() + text.size(), v).ec != std::errc{}) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::uint64_t> decimal_id_value(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        return v == 0 ? std::nullopt : std::optional<std::uint64_t>(v);
    }
    if (value.is_number_integer()) return decimal_text_value(std::to_string(value.get<std::int64_t>()));
    if (value.is_string()) return decimal_text_value(value.get_ref<const std::string&>());
    return std::nullopt;
}

std::optional<std::uint64_t> wire_id_value(const nlohmann::json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() != 16 || text.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        std::uint64_t byte = 0;
        const char* at = text.data() + 2 * i;
        std::from_chars(at, at + 2, byte, 16);
        v = (v << 8) | byte;
    }
    return v;
}

std::string wire_id_text(std::uint64_t id) {
    std::string bytes;  // little-endian, as the wire carries it
    for (int i = 0; i < 8; ++i, id >>= 8) bytes.push_back(static_cast<char>(id & 0xFF));
    return base::to_hex(bytes);
}

}  // namespace mini_torvek
