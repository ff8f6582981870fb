#include "mini_torvek/memory/character_ids.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/native_readonly.hpp"
#include "base/digest.hpp"

namespace mini_torvek {

namespace {

std::string decimal_text(std::string_view text) {
    const bool shaped = !text.empty() && text.size() <= 20 && text.front() >= '1' && text.front() <= '9' &&
                        text.find_first_not_of("0123456789") == std::string_view::npos;
    std::uint64_t v = 0;
    if (!shaped || std::from_chars(text.data(), text.data() + text.size(), v).ec != std::errc{}) {
        throw MemoryValueError(MSG_CHARACTER_ID_FORMAT);
    }
    return std::string(text);
}

}  // namespace

std::string decimal_id(std::uint64_t value) { return decimal_text(std::to_string(value)); }

std::string decimal_id(const nlohmann::json& value) {
    if (value.is_number_unsigned()) return decimal_id(value.get<std::uint64_t>());
    if (value.is_number_integer()) return decimal_text(std::to_string(value.get<std::int64_t>()));
    if (value.is_string()) return decimal_text(value.get_ref<const std::string&>());
    throw MemoryValueError(MSG_CHARACTER_ID_FORMAT);
}

std::string wire_to_decimal(const nlohmann::json& value) {
    if (!value.is_string()) throw MemoryValueError(MSG_WIRE_ID_FORMAT);
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() != 16 || text.find_first_not_of("0123456789abcdef") != std::string::npos) {
        throw MemoryValueError(MSG_WIRE_ID_FORMAT);
    }
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) {
        const auto byte = std::stoul(text.substr(static_cast<std::size_t>(2 * i), 2), nullptr, 16);
        v = (v << 8) | byte;
    }
    return decimal_id(v);
}

std::string decimal_to_wire(const nlohmann::json& value) {
    const std::string text = decimal_id(value);
    std::uint64_t v = std::stoull(text);
    std::string bytes;  // little-endian, as the wire carries it
    for (int i = 0; i < 8; ++i, v >>= 8) bytes.push_back(static_cast<char>(v & 0xFF));
    return base::to_hex(bytes);
}

std::optional<nlohmann::json> quest_identity(const nlohmann::json& identity) {
    if (!identity.is_object()) return std::nullopt;
    nlohmann::json copy = identity;
    const auto encoding = copy.find("character_id_encoding");
    if (encoding != copy.end() && *encoding == "little_endian_hex") {
        copy["character_id"] = wire_to_decimal(copy.value("character_id", nlohmann::json()));
        copy["character_id_encoding"] = "uint64_decimal";
    }
    return copy;
}

}  // namespace mini_torvek
