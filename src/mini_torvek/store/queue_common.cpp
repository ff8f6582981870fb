#include "mini_torvek/store/queue_common.hpp"

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace mini_torvek {

std::string new_item_id() {
    auto bytes = base::random_bytes(16);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return base::to_hex(bytes.data(), bytes.size());
}

std::string task_fingerprint(const nlohmann::json& payload) {
    return base::dump_canonical(payload, base::CanonicalStyle{false, false, -1});
}

std::size_t char_count(std::string_view text) { return base::valid_utf8(text) ? base::utf8_length(text) : 0; }

std::ptrdiff_t index_of(const nlohmann::json& items, const nlohmann::json& id) {
    if (!id.is_string()) return -1;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i]["id"] == id) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

}  // namespace mini_torvek
