// The game's nullable entity keys read inline inside an open engine memory
// session, and the identity keys are compared by.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/game_scenes.hpp"
#include "inventory_kit.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/world_object_observer.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using nlohmann::json;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
namespace wo = world_objects;

// A nullable key holder beside the inventory character, read inside an
// objective inventory session (any engine session serves).
struct KeyKit : testing::InventoryKit {
    fixtures::NullableKeyScene keys;
    explicit KeyKit(const fixtures::NullableKeyDesc& desc = {}) { keys = fixtures::build_nullable_key_scene(b, desc); }
};

TEST(NullableEntityKey, ReadsThePresentKeyUnderTheSessionsWatch) {
    KeyKit k;
    auto session = k.session();
    session->clear_guards();
    const json key = wo::read_nullable_entity_key(*session, k.keys.holder, k.keys.shape, "lastTargetKey");
    EXPECT_EQ(key, json({{"declared_type", wo::KEY_TYPE}, {"Type", 4}, {"InnerKey", 196615}, {"raw_hex", "0400000007000300"}}));
    EXPECT_TRUE(wo::key_identity(key).has_value());
    // The key bytes joined the caller's guards: a change fails its final check.
    EXPECT_TRUE(session->guards_unchanged());
    k.b.i32(k.keys.holder + 28, 196616);
    EXPECT_FALSE(session->guards_unchanged());
}

TEST(NullableEntityKey, RefusalsOfTheSourceAndTheCurrentLayout) {
    {
        KeyKit k({.presence = 0});
        EXPECT_EQ(wo::read_nullable_entity_key(*k.session(), k.keys.holder, k.keys.shape, "lastTargetKey"), nullptr);
    }
    const struct {
        const char* name;
        fixtures::NullableKeyDesc desc;
        std::function<void(KeyKit&, json& shape)> change;
        std::string_view reason;
        bool pending;
    } cases[] = {
        {"presence 2", {.presence = 2}, {}, wo::MSG_PRESENCE, false},
        {"a 16-byte span", {.span = 16}, {}, wo::MSG_SPAN, false},
        {"closed class not created", {.closed = false}, {}, wo::MSG_CLOSED_UNINITIALIZED, true},
        {"two generic arguments", {.arguments = 2}, {}, wo::MSG_ARGUMENT_COUNT, false},
        {"argument of another type", {.argument_index = 1}, {}, wo::MSG_ARGUMENT_DOMAIN, false},
        {"declared over another type", {}, [](KeyKit&, json& s) { s["fields"][1]["type"]["arguments"][0]["definition_index"] = 55870; },
         wo::MSG_SOURCE_TYPE, false},
        {"declared as a plain value", {}, [](KeyKit&, json& s) { s["fields"][1]["type"]["name"] = "EntityKey"; }, wo::MSG_SOURCE_TYPE, false},
    };
    for (const auto& c : cases) {
        KeyKit k(c.desc);
        json shape = k.keys.shape;
        if (c.change) c.change(k, shape);
        auto session = k.session();
        const auto call = [&] { wo::read_nullable_entity_key(*session, k.keys.holder, shape, "lastTargetKey"); };
        EXPECT_EQ(c.pending ? error_text<MapReadPending>(call) : error_text<MemoryValueError>(call), c.reason) << c.name;
    }
    // The field's runtime type changed after the session validated the class.
    KeyKit k;
    auto session = k.session();
    wo::read_nullable_entity_key(*session, k.keys.holder, k.keys.shape, "lastTargetKey");
    const std::uint64_t record = k.image.read_u64(k.b.field_entry(k.keys.holder_class, "lastTargetKey") + 8);
    k.b.u32(record + 8, std::uint32_t{fixtures::T_VALUETYPE} << 16);
    EXPECT_EQ(error_text<MemoryValueError>([&] { wo::read_nullable_entity_key(*session, k.keys.holder, k.keys.shape, "lastTargetKey"); }),
              wo::MSG_TYPE_CHANGED);
}

TEST(NullableEntityKey, OnlyExactKeysHaveAnIdentity) {
    const json key = wo::key_record(wo::key_bytes(4, 196615));
    EXPECT_TRUE(wo::same_entity(key, wo::key_record(wo::key_bytes(4, 196615))));
    EXPECT_FALSE(wo::same_entity(key, wo::key_record(wo::key_bytes(4, 196616))));
    const auto with = [&](const char* member, json value) {
        json k = key;
        k[member] = std::move(value);
        return k;
    };
    const json broken[] = {with("raw_hex", "0400000008000300"), with("Type", true), with("InnerKey", 196615.0), with("InnerKey", "196615"),
                           with("declared_type", "EntityKey"), with("Type", std::int64_t{1} << 32)};
    for (const json& b : broken) {
        EXPECT_FALSE(wo::key_identity(b).has_value()) << b.dump();
        EXPECT_FALSE(wo::same_entity(b, b)) << b.dump();
    }
    // A boolean part never stands for 1 even when the bytes say 1.
    json one = wo::key_record(wo::key_bytes(1, 1));
    one["Type"] = true;
    EXPECT_FALSE(wo::key_identity(one).has_value());
}

}  // namespace
}  // namespace torvek2
