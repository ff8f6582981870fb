#include "torvek2/planners/quest_item_card_open.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"

namespace torvek2::inventory_entry {

namespace {

[[noreturn]] void entry_pending(std::string_view text) { throw mini_torvek::MapReadPending(std::string(text)); }
[[noreturn]] void entry_refuse(std::string_view text) { throw mini_torvek::MemoryValueError(std::string(text)); }

bool entry_reference_code(int code) {
    return code == mini_torvek::TYPE_CLASS || code == mini_torvek::TYPE_VAR || code == mini_torvek::TYPE_GENERICINST ||
           code == mini_torvek::TYPE_OBJECT;
}

}  // namespace

std::uint64_t InventoryEntryView::delegate(std::uint64_t pointer, std::uint64_t target, std::uint64_t offset) {
    if (value(pointer, "MulticastDelegate", "delegates").get<std::uint64_t>() != 0) entry_pending(MSG_MULTICAST);
    if (value(pointer, "Delegate", "m_target").get<std::uint64_t>() != target ||
        value(pointer, "Delegate", "method_ptr").get<std::uint64_t>() != s.base() + offset) {
        entry_pending(MSG_CALLBACK_OWNER);
    }
    return pointer;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> InventoryEntryView::reference_pairs(std::uint64_t pointer) {
    const mini_torvek::DictionaryDescriptor d = r.dictionary(pointer);
    if (d.manual_dense || d.count < 0 || d.count > REFERENCE_DICTIONARY_LIMIT || !d.entry_layout || !d.stride) {
        entry_refuse(MSG_DICTIONARY_SHAPE);
    }
    const mini_torvek::FieldLayout* key = nullptr;
    const mini_torvek::FieldLayout* item = nullptr;
    const mini_torvek::FieldLayout* hash = nullptr;
    for (const mini_torvek::FieldLayout& f : d.entry_layout->fields) {
        std::string lower = f.name;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower == "key") key = &f;
        if (lower == "value") item = &f;
        if (lower == "hashcode") hash = &f;
    }
    if (key == nullptr || item == nullptr || hash == nullptr) entry_refuse(MSG_DICTIONARY_FIELDS);
    if (!entry_reference_code(key->type_code) || !entry_reference_code(item->type_code)) entry_refuse(MSG_DICTIONARY_TYPE);
    if (*d.stride != REFERENCE_ENTRY_STRIDE) entry_refuse(MSG_DICTIONARY_STRIDE);
    s.watch(d.pointer + static_cast<std::uint64_t>(d.version_offset), 4);
    s.watch(d.pointer + static_cast<std::uint64_t>(d.count_offset), 4);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    if (d.used > 0) {
        const std::size_t used = static_cast<std::size_t>(d.used);
        const std::string entries = s.watch(d.entries + 32, REFERENCE_ENTRY_STRIDE * used);
        const auto at = [](const mini_torvek::FieldLayout* f) { return static_cast<std::size_t>(f->offset - 16); };
        for (std::size_t i = 0; i < used; ++i) {
            const std::size_t e = i * REFERENCE_ENTRY_STRIDE;
            if (static_cast<std::int32_t>(mini_torvek::little_endian(entries, e + at(hash), 4)) < 0) continue;
            out.emplace_back(mini_torvek::little_endian(entries, e + at(key), 8), mini_torvek::little_endian(entries, e + at(item), 8));
        }
    }
    if (out.size() != static_cast<std::size_t>(d.count)) entry_pending(MSG_DICTIONARY_CHANGED);
    return out;
}

}  // namespace torvek2::inventory_entry
