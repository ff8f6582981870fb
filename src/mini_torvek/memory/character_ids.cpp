#include "mini_torvek/memory/character_ids.hpp"

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/native_readonly.hpp"

namespace mini_torvek {

std::string decimal_id(std::uint64_t value) {
    if (value == 0) throw MemoryValueError(MSG_CHARACTER_ID_FORMAT);
    return std::to_string(value);
}

std::string decimal_id(const nlohmann::json& value) {
    const std::optional<std::uint64_t> id = decimal_id_value(value);
    if (!id) throw MemoryValueError(MSG_CHARACTER_ID_FORMAT);
    return std::to_string(*id);
}

std::string wire_to_decimal(const nlohmann::json& value) {
    const std::optional<std::uint64_t> id = wire_id_value(value);
    if (!id) throw MemoryValueError(MSG_WIRE_ID_FORMAT);
    return decimal_id(*id);
}

std::string decimal_to_wire(const nlohmann::json& value) {
    const std::optional<std::uint64_t> id = decimal_id_value(value);
    if (!id) throw MemoryValueError(MSG_CHARACTER_ID_FORMAT);
    return wire_id_text(*id);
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
