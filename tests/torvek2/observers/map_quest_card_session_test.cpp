// The typed member layer of the map quest card session over the kit's map
// card classes and the shipped map card source: shapes by type index and by
// name, declarations up the parent chain, values by type code (inline ids
// and enums, the client's versioned wrapper) and the source check (client
// build, pinned code, hot-patch table).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/map_card.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/map_quest_accept_observer.hpp"
#include "torvek2/observers/map_card_kit.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {

namespace mq = map_quest_accept_observer;
using fixtures::error_text;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;

using testing::CARD;
using testing::CARD_BASE;
using testing::MapCardKit;
using testing::PANEL_COMPONENT;

TEST(MapQuestCardSession, TheShippedSourceIsTheKitsDocumentAndPinsTheKitsClient) {
    ASSERT_NO_FATAL_FAILURE(testing::expect_shipped_is_kit_document(mq::SOURCE_REF, fixtures::map_card_source()));

    MapCardKit k;
    mq::MapQuestCardSession& s = k.open();
    EXPECT_NO_THROW(s.verify_source());
    EXPECT_NO_THROW(s.assert_stable());
    EXPECT_EQ(mq::source_hash(k.dir.path()), base::sha256_hex(base::read_file(std::filesystem::path(TORVEK_BIN_DIR) / std::string(mq::SOURCE_REF))));
    // Shapes by type index and by name; a name the source lacks is the
    // session's own.
    EXPECT_EQ(s.shape(25125)["name"], "MapQuestPanelUI");
    EXPECT_EQ(s.source_shape("MapQuestPanelUI")["type_index"], 25125);
    EXPECT_EQ(s.source_shape("CollectionControl", std::string("MM.Client.Framework.UICommon.Collection"))["type_index"], 51009);
    EXPECT_EQ(s.source_shape("MapLocationUIController")["name"], "MapLocationUIController");
    EXPECT_EQ(error_text<MemoryValueError>([&] { s.shape(12345); }), std::string(mq::MSG_SOURCE_ROW) + "class 12345");
}

// The source's hash is kept between steps and made again whenever the file
// is another one: replaced by one of the same size, or rewritten longer in
// place. A source gone is an error, never the last hash.
TEST(MapQuestCardSourceHash, FollowsTheFileItIsTheHashOf) {
    fixtures::TempDir root;
    const std::filesystem::path file = root / std::string(mq::SOURCE_REF);
    const auto sha = [](const std::string& text) { return base::sha256_hex(text); };
    fixtures::write_text(file, "{\"v\":1}");
    ASSERT_EQ(mq::source_hash(root.path()), sha("{\"v\":1}"));
    EXPECT_EQ(mq::source_hash(root.path()), sha("{\"v\":1}"));
    const struct {
        const char* name;
        std::function<void()> change;
        std::string now;
    } cases[] = {
        {"replaced by a file of the same size", [&] { base::write_file_atomic(file, "{\"v\":2}"); }, "{\"v\":2}"},
        {"rewritten longer in place", [&] { fixtures::write_text(file, "{\"v\":30}"); }, "{\"v\":30}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_EQ(mq::source_hash(root.path()), sha(c.now));
    }
    std::filesystem::remove(file);
    EXPECT_THROW(mq::source_hash(root.path()), std::filesystem::filesystem_error);
}

TEST(MapQuestCardSession, MembersAreReadByTheirDeclaredTypeCodes) {
    MapCardKit k;
    mq::MapQuestCardSession& s = k.open();
    const struct {
        std::uint32_t index;
        const char* member;
        json expected;
    } cases[] = {
        {CARD, "QuestInstanceId", -5},         // a 64-bit id held inline
        {CARD, "ArbeitType", 1},               // an enum in the versioned wrapper
        {CARD, "IsTimeOver", true},            // a plain Boolean
        {CARD, "IsCleared", false},
        {CARD_BASE, "IsFold", true},           // the parent's wrapped Booleans
        {CARD_BASE, "IsAccepted", false},
        {PANEL_COMPONENT, "showUI", true},
        {PANEL_COMPONENT, "ui", k.panel_ui},   // a reference
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.member);
        const std::uint64_t object = c.index == PANEL_COMPONENT ? k.panel : k.card;
        EXPECT_EQ(s.value(object, c.index, c.member), c.expected);
    }
    // The declaration of the parent shape is the card class's parent.
    EXPECT_EQ(s.declared(k.card, CARD_BASE).first, k.cards.klass(CARD_BASE));
    EXPECT_EQ(s.declared(k.card, CARD).first, k.cards.klass(CARD));
    // Every value read is watched: a flag changed since is seen.
    EXPECT_NO_THROW(s.assert_stable());
    k.cards.wrapped(k.card, CARD_BASE, "IsFold", 0);
    EXPECT_THROW(s.assert_stable(), MapReadPending);
}

TEST(MapQuestCardSession, MembersTheSourceDoesNotVouchForAreRefused) {
    const struct {
        const char* name;
        std::function<void(MapCardKit&)> change;
        std::uint32_t index;
        const char* member;
        std::string message;
        bool pending = false;
    } cases[] = {
        {"a Boolean byte of 2", [](MapCardKit& k) { k.cards.byte(k.card, CARD, "IsCleared", 2); }, CARD, "IsCleared", std::string(mq::MSG_BOOLEAN)},
        {"a wrapped Boolean byte of 2", [](MapCardKit& k) { k.cards.wrapped(k.card, CARD_BASE, "IsFold", 2); }, CARD_BASE, "IsFold",
         std::string(mq::MSG_U_BOOLEAN)},
        {"an inline id whose definition moved",
         [](MapCardKit& k) {
             k.b.u64(k.b.field_entry(k.cards.klass(CARD), "QuestInstanceId") + 8,
                     k.b.type_record(fixtures::T_VALUETYPE, k.b.definition_address(fixtures::MAP_CARD_ARBEIT_TYPE)));
         },
         CARD, "QuestInstanceId", std::string(mq::MSG_INLINE_CHANGED)},
        {"a wrapper the runtime has not closed yet", [](MapCardKit& k) { k.b.u64(k.generic_record(CARD_BASE, "IsAccepted") + 24, 0); },
         CARD_BASE, "IsAccepted", std::string(mq::MSG_U_CLOSED_PENDING), true},
        {"a wrapper closed over another class",
         [](MapCardKit& k) { k.b.u64(k.generic_record(CARD_BASE, "IsAccepted") + 24, k.cards.klass(fixtures::MAP_CARD_QUEST_INSTANCE_ID)); },
         CARD_BASE, "IsAccepted", std::string(mq::MSG_U_CLASS)},
        {"a wrapper that is no value type", [](MapCardKit& k) { k.b.u64(k.cards.closed_u(0) + 88, k.b.object_class()); }, CARD_BASE,
         "IsAccepted", std::string(mq::MSG_U_BOXED)},
        {"a wrapper of another enum",
         [](MapCardKit& k) {
             k.b.u64(k.b.field_entry(k.cards.closed_u(fixtures::MAP_CARD_ARBEIT_TYPE), "value") + 8,
                     k.b.type_record(fixtures::T_VALUETYPE, k.b.definition_address(fixtures::MAP_CARD_MAIN_CATEGORY)));
         },
         CARD, "ArbeitType", std::string(mq::MSG_U_ENUM_DOMAIN)},
        {"a wrapper with a 64-bit version",
         [](MapCardKit& k) { k.b.u64(k.b.field_entry(k.cards.closed_u(0), "version") + 8, k.b.type_record(fixtures::T_I8, 0)); }, CARD_BASE,
         "IsAccepted", std::string(mq::MSG_U_FIELDS)},
        {"a version beyond the field", [](MapCardKit& k) { k.b.i32(k.b.field_entry(k.cards.closed_u(0), "version") + 24, 40); }, CARD_BASE,
         "IsAccepted", std::string(mq::MSG_U_EXTENT)},
        {"a member of a type code the reads do not know", [](MapCardKit&) {}, 24013, "x", std::string(mq::MSG_UNSUPPORTED_FIELD) + "x"},
        {"an object of another class", [](MapCardKit&) {}, 25125, "mapQuestPanelListControl",
         std::string(mq::MSG_DECLARATION) + "MapQuestPanelUI"},
        {"a member the source does not declare", [](MapCardKit&) {}, CARD, "IsHidden",
         std::string(mq::MSG_SOURCE_ROW) + "MapQuestArbeitCardData.IsHidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MapCardKit k;
        c.change(k);
        mq::MapQuestCardSession& s = k.open();
        const std::uint64_t object = c.index == 24013 ? k.cards.object(24013) : k.card;
        const auto read = [&] { s.value(object, c.index, c.member); };
        if (c.pending) {
            EXPECT_EQ(error_text<MapReadPending>(read), c.message);
        } else {
            EXPECT_EQ(error_text<MemoryValueError>(read), c.message);
        }
    }
}

// A member taken as the object it points to is one the source declares a
// reference; a Boolean there, plain or in the versioned wrapper, is refused
// by name.
TEST(MapQuestCardSession, OnlyReferenceMembersAreReadAsAddresses) {
    MapCardKit k;
    mq::MapQuestCardSession& s = k.open();
    EXPECT_EQ(s.reference(k.panel, PANEL_COMPONENT, "ui"), k.panel_ui);
    const struct {
        std::uint32_t index;
        const char* member;
    } refused[] = {{CARD, "IsCleared"}, {CARD_BASE, "IsFold"}, {PANEL_COMPONENT, "showUI"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.member);
        const std::uint64_t object = c.index == PANEL_COMPONENT ? k.panel : k.card;
        EXPECT_EQ(error_text<MemoryValueError>([&] { s.reference(object, c.index, c.member); }), std::string(mq::MSG_UNSUPPORTED_FIELD) + c.member);
    }
}

TEST(MapQuestCardSession, TheSourceCheckRefusesAnotherBuildChangedCodeAndAHotPatch) {
    json other_build = fixtures::map_card_source(2);
    json repackaged = fixtures::map_card_source();
    repackaged["methods"][1]["sha256"] = base::sha256_hex("other bytes");
    const std::string progress = fixtures::map_card_methods()[1].name;
    const struct {
        const char* name;
        const json* source;
        std::function<void(MapCardKit&)> change;
        std::string message;
    } cases[] = {
        {"a source of another client build", &other_build, [](MapCardKit&) {}, std::string(mq::MSG_SOURCE_VERSION)},
        {"packaged bytes that are not their digest's", &repackaged, [](MapCardKit&) {}, std::string(mq::MSG_METHOD_CHANGED) + progress},
        {"loaded code that is not the pinned bytes", nullptr,
         [](MapCardKit& k) { k.b.u8(k.b.base() + fixtures::map_card_methods()[1].rva + 7, 0xCC); }, std::string(mq::MSG_METHOD_CHANGED) + progress},
        {"a pinned slot hot-patched", nullptr, [](MapCardKit& k) { k.b.u64(k.b.element(k.character.wrappers, 3), k.b.object_class()); },
         std::string(mq::MSG_PATCHED)},
        {"a patch table past its bound", nullptr, [](MapCardKit& k) { k.b.u64(k.character.wrappers + 24, 100001); }, std::string(mq::MSG_PATCH_BOUND)},
        {"a wrapper slot holding another class", nullptr, [](MapCardKit& k) { k.b.slot(k.wrapper_slot(), k.cards.klass(25125)); },
         std::string(mq::MSG_PATCH_TABLE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MapCardKit k(c.source);
        c.change(k);
        mq::MapQuestCardSession& s = k.open();
        EXPECT_EQ(error_text<MemoryValueError>([&] { s.verify_source(); }), c.message);
    }

    // The walk is watched: a patch that lands after the check is seen by the
    // session's final check.
    MapCardKit k;
    mq::MapQuestCardSession& s = k.open();
    s.verify_source();
    k.b.u64(k.b.element(k.character.wrappers, 2), k.b.object_class());
    EXPECT_THROW(s.assert_stable(), MapReadPending);
}

// Three cards in a collection whose node table stores the links in reverse.
struct MapCardOrderKit : MapCardKit {
    std::vector<std::uint64_t> datas;
    fixtures::MapCardBuilder::Collection c;
    explicit MapCardOrderKit(int removed = 0) {
        datas = {card, cards.arbeit_card({.instance_id = 8}), cards.arbeit_card({.instance_id = 9})};
        c = cards.collection(datas, removed);
    }
};

TEST(MapQuestCardSession, TheModelOrderIsTheLinkedListWalkedFromHeadToTail) {
    for (const int removed : {0, 2}) {
        SCOPED_TRACE(removed);  // removed entries of the node table are skipped
        MapCardOrderKit k(removed);
        const json rows = k.open().collection_order(k.c.collection);
        ASSERT_EQ(rows.size(), 3u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(rows[i], json({{"model_pointer", k.c.elements[i]}, {"data_pointer", k.datas[i]}}));
        }
        EXPECT_NO_THROW(k.session->assert_stable());
    }

    const struct {
        const char* name;
        std::function<void(MapCardOrderKit&)> change;
        std::string message;
        bool pending = true;
    } cases[] = {
        {"a model being changed", [](MapCardOrderKit& k) { k.cards.byte(k.c.model, 51050, "isDirty", 1); }, std::string(mq::MSG_COLLECTION_DIRTY)},
        {"a model element being changed", [](MapCardOrderKit& k) { k.cards.byte(k.c.elements[1], 51051, "isDirty", 1); },
         std::string(mq::MSG_MODEL_ELEMENT_DIRTY)},
        {"a link back to the head", [](MapCardOrderKit& k) { k.b.u64(k.c.entries[2] + 24, k.c.elements[0]); }, std::string(mq::MSG_LINKS_INCONSISTENT)},
        {"a previous link that disagrees", [](MapCardOrderKit& k) { k.b.u64(k.c.entries[1] + 16, k.c.elements[2]); },
         std::string(mq::MSG_LINKS_INCONSISTENT)},
        {"a tail short of the end", [](MapCardOrderKit& k) { k.cards.ref(k.c.list, 51038, "tail", k.c.elements[1]); }, std::string(mq::MSG_HEAD_TAIL)},
        {"a table counting one link fewer", [](MapCardOrderKit& k) { k.b.i32(k.c.table + 40, 1); }, std::string(mq::MSG_HEAD_TAIL)},
        {"an empty table", [](MapCardOrderKit& k) { k.b.i32(k.c.table + 32, 0); }, std::string(mq::MSG_LINK_TABLE)},
        {"a Node the runtime has not closed yet", [](MapCardOrderKit& k) { k.b.u64(k.c.node_record + 24, 0); }, std::string(mq::MSG_NODE_CLOSED)},
        {"one element linked twice", [](MapCardOrderKit& k) { k.b.u64(k.c.entries[1] + 8, k.c.elements[0]); }, std::string(mq::MSG_DUPLICATE_LINKS),
         false},
        {"a Node of another definition",
         [](MapCardOrderKit& k) { k.b.u64(k.c.node_record, k.b.class_type(k.cards.klass(fixtures::MAP_CARD_QUEST_INSTANCE_ID))); },
         std::string(mq::MSG_NODE_DOMAIN), false},
        {"a list of another class", [](MapCardOrderKit& k) { k.cards.ref(k.c.model, 51050, "elements", k.cards.object(25125)); },
         std::string(mq::MSG_ORDER_IMPLEMENTATION), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MapCardOrderKit k;
        c.change(k);
        mq::MapQuestCardSession& s = k.open();
        const auto read = [&] { s.collection_order(k.c.collection); };
        if (c.pending) {
            EXPECT_EQ(error_text<MapReadPending>(read), c.message);
        } else {
            EXPECT_EQ(error_text<MemoryValueError>(read), c.message);
        }
    }
}

}  // namespace
}  // namespace torvek2
