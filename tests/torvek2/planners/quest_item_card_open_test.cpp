// The building blocks of the inventory entry view over the story kit's
// client: single-cast delegates to their pinned owner and method, and the
// standard reference dictionaries of the inventory model.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "story_kit.hpp"
#include "torvek2/planners/quest_item_card_open.hpp"

namespace torvek2 {
namespace {

namespace ie = inventory_entry;
using fixtures::error_text;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;

// The card kit's Use delegate stands for any single-cast click delegate.
struct InventoryEntryKit : testing::StoryCardKit {
    explicit InventoryEntryKit(const fixtures::StoryCardDesc& d = {}) : StoryCardKit(d) {}
    std::unique_ptr<quest_ui_actions::QuestUIActionSession> entry_session;
    ie::InventoryEntryView& entry() {
        entry_view.reset();
        entry_session = quest_session();
        entry_view = std::make_unique<ie::InventoryEntryView>(*entry_session);
        return *entry_view;
    }

private:
    std::unique_ptr<ie::InventoryEntryView> entry_view;
};

constexpr std::uint64_t ENTRY_USE_CLICK_RVA = 121901568;

TEST(InventoryEntry, ADelegateMustBeSingleCastToItsOwnerAndMethod) {
    struct Case {
        std::string name;
        bool multicast;
        std::function<std::uint64_t(InventoryEntryKit&)> target;
        std::uint64_t offset;
        std::string message;  // empty: the delegate
    };
    const auto element = [](InventoryEntryKit& k) { return k.card.element; };
    const std::vector<Case> cases = {
        {"its owner and method", false, element, ENTRY_USE_CLICK_RVA, ""},
        {"another owner", false, [](InventoryEntryKit& k) { return k.card.button; }, ENTRY_USE_CLICK_RVA, std::string(ie::MSG_CALLBACK_OWNER)},
        {"another method", false, element, ENTRY_USE_CLICK_RVA + 16, std::string(ie::MSG_CALLBACK_OWNER)},
        {"a multicast list", true, element, ENTRY_USE_CLICK_RVA, std::string(ie::MSG_MULTICAST)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::StoryCardDesc d;
        d.multicast = c.multicast;
        InventoryEntryKit k(d);
        const auto check = [&] { return k.entry().delegate(k.card.delegate, c.target(k), c.offset); };
        if (c.message.empty()) {
            EXPECT_EQ(check(), k.card.delegate);
        } else {
            EXPECT_EQ(error_text<MapReadPending>(check), c.message);
        }
    }
}

TEST(InventoryEntry, OnlyAStandardReferenceDictionaryIsRead) {
    using Entry = fixtures::Il2cppBuilder::DictionaryEntry;
    struct Case {
        std::string name;
        std::function<std::uint64_t(InventoryEntryKit&)> build;
        std::string message;  // empty: the pairs below
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    };
    const auto entries = [](std::size_t n) {
        std::vector<Entry> out;
        for (std::size_t i = 0; i < n; ++i) out.push_back({0x10000 + 16 * i, 0x20000 + 16 * i});
        return out;
    };
    const auto pairs_of = [](const std::vector<Entry>& rows) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
        for (const Entry& e : rows) out.emplace_back(e.key, e.value);
        return out;
    };
    const std::vector<Case> cases = {
        {"references, a free slot skipped",
         [](InventoryEntryKit& k) { return k.b.dictionary({{0x1000, 0x2000}, {0, 0, true}, {0x1010, 0x2010}}, 8, 24, true); }, "",
         {{0x1000, 0x2000}, {0x1010, 0x2010}}},
        {"4,096 entries", [&](InventoryEntryKit& k) { return k.b.dictionary(entries(4096), 8, 24, true); }, "", pairs_of(entries(4096))},
        {"4,097 entries", [&](InventoryEntryKit& k) { return k.b.dictionary(entries(4097), 8, 24, true); }, std::string(ie::MSG_DICTIONARY_SHAPE), {}},
        {"the dense kind",
         [](InventoryEntryKit& k) {
             return k.b.mm_dictionary(k.b.object_class(), 8, k.b.object_class(), {{0x1000, 0x2000}});
         },
         std::string(ie::MSG_DICTIONARY_SHAPE), {}},
        {"integer keys", [](InventoryEntryKit& k) { return k.b.dictionary({{7, 0x2000}}, 4, 24, false); }, std::string(ie::MSG_DICTIONARY_TYPE), {}},
        {"32-byte entries", [](InventoryEntryKit& k) { return k.b.dictionary({{0x1000, 0x2000}}, 8, 32, true); }, std::string(ie::MSG_DICTIONARY_STRIDE),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InventoryEntryKit k;
        const std::uint64_t dictionary = c.build(k);
        const auto read = [&] { return k.entry().reference_pairs(dictionary); };
        if (!c.message.empty()) {
            EXPECT_EQ(error_text<MemoryValueError>(read), c.message);
            continue;
        }
        EXPECT_EQ(read(), c.pairs);
    }
}

}  // namespace
}  // namespace torvek2
