#include "mini_torvek/store/queue_common.hpp"

#include <iterator>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"

namespace mini_torvek {

namespace {

constexpr const char* STATUS_TEXTS[] = {"pending",   "running", "paused", "attention",   "complete",
                                        "incomplete", "cancelled", "error", "interrupted", "stopped"};
constexpr const char* KIND_TEXTS[] = {"gather", "processing", "bag_cleanup", "delay"};
static_assert(std::size(STATUS_TEXTS) == static_cast<std::size_t>(ItemStatus::stopped) + 1);
static_assert(std::size(KIND_TEXTS) == static_cast<std::size_t>(TaskKind::delay) + 1);

template <typename E, std::size_t N>
std::optional<E> queue_name_lookup(const char* const (&texts)[N], std::string_view text) {
    for (std::size_t i = 0; i < N; ++i) {
        if (text == texts[i]) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace

const char* status_text(ItemStatus status) { return STATUS_TEXTS[static_cast<std::size_t>(status)]; }

std::optional<ItemStatus> item_status(const nlohmann::json& item, std::string_view member) {
    if (!item.is_object()) return std::nullopt;
    const auto found = item.find(std::string(member));
    if (found == item.end() || !found->is_string()) return std::nullopt;
    return queue_name_lookup<ItemStatus>(STATUS_TEXTS, found->get_ref<const std::string&>());
}

bool has_status(const nlohmann::json& item, std::string_view member, ItemStatus status) {
    return item_status(item, member) == status;
}

const char* kind_text(TaskKind kind) { return KIND_TEXTS[static_cast<std::size_t>(kind)]; }

std::optional<TaskKind> task_kind(std::string_view text) { return queue_name_lookup<TaskKind>(KIND_TEXTS, text); }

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
