#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/atomic_file.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/float_transform_chain.hpp"
#include "fixtures/unity_ui.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"
#include "quest_ui_kit.hpp"
#include "torvek2/ui/material_escape_native.hpp"

namespace torvek2 {
namespace {

namespace me = material_escape_native;
using fixtures::error_text;
using nlohmann::json;

me::TransformLevel level(std::array<double, 4> rotation, std::array<double, 3> scale) { return {rotation, scale}; }

constexpr std::array<double, 4> IDENTITY{0, 0, 0, 1};

TEST(EscapeLossyScale, UnitScaleOnEveryLevelQualifiesWithTinyRadii) {
    const json r = me::lossy_scale_from_chain({level(IDENTITY, {1, 1, 1}), level(IDENTITY, {1, 1, 1}), level(IDENTITY, {1, 1, 1})});
    EXPECT_EQ(r["lossy_scale"], json({1.0, 1.0, 1.0}));
    for (const json& radius : r["lossy_scale_error_bounds"]) EXPECT_LT(radius.get<double>(), 1e-3);  // a few hundred γ over three levels
    EXPECT_EQ(r["scale_qualifies"], true);
    EXPECT_EQ(r["lossy_scale_threshold_verified"], true);
    EXPECT_LE(r["scale_squared_bounds"][0].get<double>(), 3.0);
    EXPECT_GE(r["scale_squared_bounds"][1].get<double>(), 3.0);
    EXPECT_EQ(r["scale_threshold"], 1.000000013351432e-10);
    EXPECT_EQ(r["native_float32_bit_exact"], false);
    EXPECT_EQ(r["scale_basis"], "source inverse world rotation × complete current world TRS matrix diagonal");
}

TEST(EscapeLossyScale, AMirroringParentKeepsItsSignAndFlipsTheOtherTwoAxesOfTheRotation) {
    const json r = me::lossy_scale_from_chain({level(IDENTITY, {1, 1, 1}), level(IDENTITY, {-1, 1, 1})});
    EXPECT_EQ(r["lossy_scale"], json({-1.0, 1.0, 1.0}));
    EXPECT_EQ(r["scale_qualifies"], true);

    const me::BallQuaternion q{me::Ball{1, 0}, me::Ball{2, 0}, me::Ball{3, 0}, me::Ball{4, 0}};
    const auto values = [](const me::BallQuaternion& b) { return std::array<double, 4>{b[0].v, b[1].v, b[2].v, b[3].v}; };
    EXPECT_EQ(values(me::sign_corrected(q, {-1, 1, 1})), (std::array<double, 4>{1, -2, -3, 4}));
    EXPECT_EQ(values(me::sign_corrected(q, {-0.0, 1, 1})), (std::array<double, 4>{1, -2, -3, 4}));  // negative zero counts
    EXPECT_EQ(values(me::sign_corrected(q, {1, -1, 1})), (std::array<double, 4>{-1, 2, -3, 4}));
    EXPECT_EQ(values(me::sign_corrected(q, {-1, -1, -1})), (std::array<double, 4>{1, 2, 3, 4}));
}

TEST(EscapeLossyScale, TheThresholdComparisonIsReportedOnlyWhenTheBallProvesIt) {
    const double at = std::sqrt(me::SCALE_THRESHOLD);
    struct Case {
        double x;
        json qualifies;
    };
    for (const Case& c : std::vector<Case>{{at, nullptr}, {at * (1 + 2 * me::GAMMA), nullptr}, {at * (1 - 2 * me::GAMMA), nullptr},
                                           {1e-4, true}, {1e-6, false}, {0, false}}) {
        const json r = me::lossy_scale_from_chain({level(IDENTITY, {c.x, 0, 0})});
        EXPECT_EQ(r["scale_qualifies"], c.qualifies) << c.x;
        EXPECT_EQ(r["lossy_scale_threshold_verified"], !c.qualifies.is_null()) << c.x;
    }
}

TEST(EscapeLossyScale, RefusesChainsAndRotationsItCannotBound) {
    const std::vector<me::TransformLevel> long_chain(129, level(IDENTITY, {1, 1, 1}));
    EXPECT_NO_THROW(me::lossy_scale_from_chain(std::vector<me::TransformLevel>(128, level(IDENTITY, {1, 1, 1}))));
    EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([&] { me::lossy_scale_from_chain(long_chain); }), me::MSG_CHAIN_BOUND);
    EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([] { me::lossy_scale_from_chain({}); }), me::MSG_CHAIN_BOUND);
    EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([] { me::lossy_scale_from_chain({level(IDENTITY, {1, NAN, 1})}); }),
              me::MSG_INVALID_TRS);
    EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([] { me::lossy_scale_from_chain({level({0, 0, INFINITY, 1}, {1, 1, 1})}); }),
              me::MSG_INVALID_TRS);
    EXPECT_EQ(error_text<mini_torvek::MapReadPending>([] { me::lossy_scale_from_chain({level({0, 0, 0, std::sqrt(1.0002)}, {1, 1, 1})}); }),
              me::MSG_NOT_UNIT_ROTATION);
    EXPECT_EQ(error_text<mini_torvek::MapReadPending>([] { me::lossy_scale_from_chain({level({0, 0, 0, std::sqrt(1.00005)}, {1, 1, 1})}); },
                         "accepted"),
              "accepted");
    EXPECT_EQ(error_text<mini_torvek::MapReadPending>([] {
                  me::lossy_scale_from_chain({level(IDENTITY, {1e200, 1, 1}), level(IDENTITY, {1e200, 1, 1})});
              }),
              me::MSG_NOT_FINITE);
}

TEST(EscapeLossyScale, TheClientsSinglePrecisionResultLiesInsideEveryBall) {
    // Rotations about several axes, non-uniform and negative scales, 40 levels.
    std::vector<me::TransformLevel> chain;
    for (int i = 0; i < 40; ++i) {
        const double angle = 0.37 * (i + 1);
        std::array<double, 3> axis{std::sin(i * 1.3), std::cos(i * 0.7), 0.5 + 0.1 * i};
        const double n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
        const double h = std::sin(angle / 2) / n;
        chain.push_back(level({static_cast<float>(axis[0] * h), static_cast<float>(axis[1] * h), static_cast<float>(axis[2] * h),
                               static_cast<float>(std::cos(angle / 2))},
                              {i % 7 == 3 ? -1.0 : 1.0 + 0.01 * i, i % 5 == 1 ? -0.0 + 0.9 : 1.02, i % 11 == 4 ? -1.5 : 0.97}));
    }
    const json r = me::lossy_scale_from_chain(chain);
    const std::array<float, 3> client = fixtures::float_lossy_scale(chain);
    for (int i = 0; i < 3; ++i) {
        EXPECT_LE(std::fabs(client[i] - r["lossy_scale"][i].get<double>()), r["lossy_scale_error_bounds"][i].get<double>()) << i;
    }
}

// ---- the native reads on the fixture client ----

using mini_torvek::MapReadPending;
using mini_torvek::MemoryError;
using mini_torvek::MemoryValueError;

// One back-button handler's GameObject: its Transform is entry 1 of a
// hierarchy under a root at entry 0, its tag id 7 names "Back1" (inline
// text) among the TagManager's tags, and its instance id is 4242.
struct EscapeKit : testing::UiMapKit {
    fixtures::UnityUiScene scene{image, b, client.root};
    std::uint64_t h = scene.hierarchy(8);
    std::uint64_t transform = scene.native_transform(h, 1);
    std::uint64_t game_object = scene.native_game_object(transform);
    std::vector<std::uint64_t> tag_nodes;

    explicit EscapeKit(const std::string& pins = base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(me::SOURCE_REF))) {
        b.u64(h, 0);  // no pending synchronization work
        scene.transform(h, 0, -1, {{0, 0, 0}, {0, 0, 0, 1}, {2, 2, 2}});
        scene.transform(h, 1, 0);
        tag_nodes = scene.tag_manager({{0, "Untagged"},
                                       {5, "MainCamera"},
                                       {7, "Back1"},
                                       {9, "UI.BackButton.WithAHeapText", true},
                                       {12, "Respawn"},
                                       {20, "", true}});
        scene.tag_id(game_object, 7);
        scene.instance_id(game_object, 4242);
        write_sources();
        fixtures::write_text(dir / std::string(me::SOURCE_REF), pins);
    }
    std::unique_ptr<quest_ui_actions::QuestUIActionSession> session = nullptr;
    me::MaterialEscapeNative facts() {
        session = quest_session();
        return me::MaterialEscapeNative(*session);
    }
};

TEST(MaterialEscapeNative, TheShippedPinsPinTheKitsClient) {
    const json shipped = json::parse(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(me::SOURCE_REF)));
    ASSERT_TRUE(shipped.contains("provenance"));
    EXPECT_NE(shipped["provenance"].get<std::string>().find("synthetic"), std::string::npos);
    json pins = shipped;
    pins.erase("provenance");
    EXPECT_EQ(pins, fixtures::unity_escape_source());
}

TEST(MaterialEscapeNative, ReadsTheTagInstanceIdAndLossyScaleOfTheShippedPins) {
    EscapeKit k;
    me::MaterialEscapeNative facts = k.facts();
    EXPECT_EQ(facts.tag(k.game_object), "Back1");
    EXPECT_EQ(facts.instance_id(k.game_object), 4242);
    const json scale = facts.lossy_scale(k.transform);
    EXPECT_EQ(scale["lossy_scale"], json({2.0, 2.0, 2.0}));
    EXPECT_EQ(scale["scale_qualifies"], true);
    EXPECT_EQ(scale["ancestor_count"], 1);
    EXPECT_EQ(scale["hierarchy"], k.h);
    EXPECT_EQ(scale["native_transform"], k.transform);
    EXPECT_NO_THROW(k.session->assert_stable());

    // Heap text and an empty heap text.
    k.scene.tag_id(k.game_object, 9);
    EXPECT_EQ(facts.tag(k.game_object), "UI.BackButton.WithAHeapText");
    k.scene.tag_id(k.game_object, 20);
    EXPECT_EQ(facts.tag(k.game_object), "");
    // Every value read is watched: a tag moved after the read fails the check.
    EXPECT_EQ(error_text<MapReadPending>([&] { k.session->assert_stable(); }), std::string(quest_ui_actions::MSG_QUEST_UI_CHANGED));
}

TEST(MaterialEscapeNative, TagsTheTreeCannotProveAreRefused) {
    const struct {
        const char* name;
        std::function<void(EscapeKit&)> change;
        std::string message;
    } cases[] = {
        {"a tag id missing from the tree", [](EscapeKit& k) { k.scene.tag_id(k.game_object, 8); }, std::string(me::MSG_TAG_MISSING)},
        {"a tag id above every key", [](EscapeKit& k) { k.scene.tag_id(k.game_object, 30); }, std::string(me::MSG_TAG_MISSING)},
        {"inline byte 19 gives five bytes", [](EscapeKit& k) { k.b.u8(fixtures::UnityUiScene::tag_record(k.tag_nodes[2]) + 24, 19); },
         "=Back1"},
        {"inline byte 25 is a negative length",
         [](EscapeKit& k) { k.b.u8(fixtures::UnityUiScene::tag_record(k.tag_nodes[2]) + 24, 25); }, std::string(me::MSG_INLINE_LENGTH)},
        {"a heap text of 4,097 bytes",
         [](EscapeKit& k) { k.b.u64(fixtures::UnityUiScene::tag_record(k.tag_nodes[2]) + 16, 4097); k.b.u8(fixtures::UnityUiScene::tag_record(k.tag_nodes[2]) + 32, 2); },
         std::string(me::MSG_TAG_BOUND)},
        {"a heap text without pointer",
         [](EscapeKit& k) {
             const std::uint64_t record = fixtures::UnityUiScene::tag_record(k.tag_nodes[2]);
             k.b.u64(record, 0);
             k.b.u64(record + 16, 3);
             k.b.u8(record + 32, 0);
         },
         std::string(me::MSG_TAG_BOUND)},
        {"another storage kind", [](EscapeKit& k) { k.b.u8(fixtures::UnityUiScene::tag_record(k.tag_nodes[2]) + 32, 3); },
         std::string(me::MSG_TAG_KIND)},
        {"no tag manager yet", [](EscapeKit& k) { k.b.u64(fixtures::UNITY_BASE + fixtures::UNITY_TAG_REGISTRY_SLOT, 0); },
         std::string(me::MSG_REGISTRY_SLOT)},
        {"a head that is no sentinel",
         [](EscapeKit& k) {
             const std::uint64_t manager = k.image.read_u64(fixtures::UNITY_BASE + fixtures::UNITY_TAG_REGISTRY_SLOT);
             k.b.u8(k.image.read_u64(k.image.read_u64(manager + 56)) + 25, 0);
         },
         std::string(me::MSG_TREE_SENTINEL)},
        {"a node flag other than 0 or 1", [](EscapeKit& k) { k.b.u8(k.tag_nodes[3] + 25, 2); }, std::string(me::MSG_NODE_SENTINEL)},
        {"a tree that loops", [](EscapeKit& k) { k.b.u64(k.tag_nodes[2], k.tag_nodes[3]); k.b.u64(k.tag_nodes[3], k.tag_nodes[2]); },
         std::string(me::MSG_TREE_TRAVERSAL)},
        {"an unresolved getter cache", [](EscapeKit& k) { k.scene.resolve("GameObject", "get_tag", false); },
         std::string(me::MSG_CACHE_UNRESOLVED)},
        {"a changed running lookup body",
         [](EscapeKit& k) {
             const auto& body = fixtures::unity_escape_bodies()[5];
             k.scene.patch_code(body.offset + 3, std::string(1, '\x90'));
         },
         std::string(me::MSG_BODY_CHANGED) + "tag_lookup"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EscapeKit k;
        c.change(k);
        const std::string text = error_text<MemoryError>([&] { k.facts().tag(k.game_object); });
        if (c.message.front() == '=') {
            EXPECT_EQ(text, fixtures::NOTHING_THROWN);
            EXPECT_EQ(k.facts().tag(k.game_object), c.message.substr(1));
        } else {
            EXPECT_EQ(text, c.message);
        }
    }
}

TEST(MaterialEscapeNative, InstanceIdsAndScalesThatAreNotReadyPend) {
    const struct {
        const char* name;
        std::function<void(EscapeKit&)> change;
        std::function<void(me::MaterialEscapeNative&, EscapeKit&)> read;
        std::string message;
    } cases[] = {
        {"a zero instance id", [](EscapeKit& k) { k.scene.instance_id(k.game_object, 0); },
         [](me::MaterialEscapeNative& f, EscapeKit& k) { f.instance_id(k.game_object); }, std::string(me::MSG_INSTANCE_ID)},
        {"a getter resolved elsewhere",
         [](EscapeKit& k) {
             const auto& g = k.scene.getter("Object", "GetOffsetOfInstanceIDInCPlusPlusObject");
             k.b.u64(k.b.base() + g.cache_rva, fixtures::UNITY_BASE + g.offset + 1);
         },
         [](me::MaterialEscapeNative& f, EscapeKit& k) { f.instance_id(k.game_object); }, std::string(me::MSG_GETTER_DIFFERS)},
        {"a changed wrapper",
         [](EscapeKit& k) { k.b.u8(k.b.base() + k.scene.getter("Transform", "get_lossyScale_Injected").wrapper_rva, 0xCC); },
         [](me::MaterialEscapeNative& f, EscapeKit& k) { f.lossy_scale(k.transform); }, std::string(me::MSG_WRAPPER_CHANGED)},
        {"a changed arithmetic constant",
         [](EscapeKit& k) { k.scene.patch_code(fixtures::unity_escape_constants()[1].first, std::string(1, '\0')); },
         [](me::MaterialEscapeNative& f, EscapeKit& k) { f.lossy_scale(k.transform); }, std::string(me::MSG_CONSTANTS_CHANGED)},
        {"pending synchronization work", [](EscapeKit& k) { k.b.u64(k.h, 1); },
         [](me::MaterialEscapeNative& f, EscapeKit& k) { f.lossy_scale(k.transform); }, std::string(me::MSG_HIERARCHY_PENDING)},
        {"no hierarchy", [](EscapeKit& k) { k.b.u64(k.transform + 56, 0); },
         [](me::MaterialEscapeNative& f, EscapeKit& k) { f.lossy_scale(k.transform); }, std::string(me::MSG_HIERARCHY)},
        {"a parent cycle", [](EscapeKit& k) { k.scene.transform(k.h, 0, 1); },
         [](me::MaterialEscapeNative& f, EscapeKit& k) { f.lossy_scale(k.transform); }, std::string(me::MSG_ANCESTRY)},
        {"a scale at the selector's threshold",
         [](EscapeKit& k) {
             k.scene.transform(k.h, 1, 0, {{0, 0, 0}, {0, 0, 0, 1}, {static_cast<float>(std::sqrt(me::SCALE_THRESHOLD) / 2), 0, 0}});
         },
         [](me::MaterialEscapeNative& f, EscapeKit& k) { f.lossy_scale(k.transform); }, std::string(me::MSG_SCALE_UNCERTAIN)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EscapeKit k;
        c.change(k);
        EXPECT_EQ(error_text<MemoryError>([&] {
                      me::MaterialEscapeNative f = k.facts();
                      c.read(f, k);
                  }),
                  c.message);
    }
}

TEST(MaterialEscapeNative, AChangedPinsDocumentIsRefusedBeforeAnyRead) {
    // One changed byte of the pins document.
    std::string pins = base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(me::SOURCE_REF));
    pins[pins.find("instance_offset_leaf")] = 'I';
    EscapeKit changed(pins);
    EXPECT_EQ(error_text<std::invalid_argument>([&] { changed.facts(); }), me::MSG_PINS_CHANGED);
}

// A back-button handler's Graphic whose RectTransform sits under a mirroring
// root, tagged "Back1", on a canvas of sorting order 12 with depth 5.
struct BackGraphicKit : EscapeKit {
    std::uint64_t tree = scene.hierarchy(4);
    fixtures::UnityUiScene::BackGraphic g;

    BackGraphicKit() {
        b.u64(tree, 0);
        scene.transform(tree, 0, -1, {{0, 0, 0}, {0, 0, 0, 1}, {-1, 1, 1}});
        scene.transform(tree, 1, 0);
        g = scene.back_graphic({tree, 1, 7, 31, 12, 5});
        write_sources({b.declaration_row(scene.graphic_class())});
    }
    json read(const std::string& back_tag = "Back1",
              const json& frame = {{"frame_id", "frame-7"}, {"window_signature", "sig"}, {"input_epoch", 3}}) {
        session = quest_session();
        return me::read_back_graphic_native(*session, g.graphic, frame, back_tag);
    }
};

TEST(MaterialEscapeNative, OneBackGraphicsFactsComeFromOneStableRead) {
    BackGraphicKit k;
    const json r = k.read();
    EXPECT_EQ(r["tag"], "Back1");
    EXPECT_EQ(r["back_tag"], "Back1");
    EXPECT_EQ(r["tag_matches"], true);
    EXPECT_EQ(r["back_tag_verified"], true);
    EXPECT_EQ(r["instance_id"], 31);
    EXPECT_EQ(r["active_in_hierarchy"], true);
    EXPECT_EQ(r["sorting_order"], 12);
    EXPECT_EQ(r["depth"], 5);
    EXPECT_EQ(r["lossy_scale"], json({-1.0, 1.0, 1.0}));
    EXPECT_EQ(r["scale_qualifies"], true);
    EXPECT_EQ(r["ancestor_count"], 1);
    EXPECT_EQ(r["native_transform"], k.g.native_rect);
    EXPECT_EQ(r["game_object"], k.g.game_object);
    EXPECT_EQ(r["game_object_managed"], nullptr);
    EXPECT_EQ(r["graphic_managed"], k.g.graphic);
    EXPECT_EQ(r["rect_transform_managed"], k.g.rect);
    EXPECT_EQ(r["source"], me::SOURCE_REF);
    EXPECT_EQ(r["source_version"], quest_ui_actions::source_pins(TORVEK_BIN_DIR)["source_version"]);
    EXPECT_EQ(r["source_hashes"], json({fixtures::unity_player_sha256(), fixtures::synthetic_game_assembly_sha256(1)}));
    EXPECT_EQ(r["live_verified"], false);
    EXPECT_EQ(r["frame_id"], "frame-7");
    EXPECT_EQ(r["input_epoch"], 3);
    EXPECT_FALSE(r.contains("session_id"));

    // Another binder tag is reported, not refused: the planner decides.
    EXPECT_EQ(k.read("Back2")["tag_matches"], false);
}

TEST(MaterialEscapeNative, ABackGraphicThatIsNotReadyOrNotOneObjectIsNotRead) {
    const struct {
        const char* name;
        std::function<void(BackGraphicKit&)> change;
        std::string back_tag;
        std::string message;
    } cases[] = {
        {"no binder tag", [](BackGraphicKit&) {}, "", std::string(me::MSG_BACK_TAG)},
        {"no renderer yet", [](BackGraphicKit& k) { k.b.u64(k.g.graphic + 48, 0); }, "Back1", std::string(me::MSG_RENDER_CACHES)},
        {"a RectTransform of another GameObject",
         [](BackGraphicKit& k) { k.b.u64(k.g.native_rect + 48, k.game_object); }, "Back1", std::string(me::MSG_OWNER_DIFFERS)},
        {"an untagged handler", [](BackGraphicKit& k) { k.scene.tag_id(k.g.game_object, 8); }, "Back1", std::string(me::MSG_TAG_MISSING)},
        {"a vanishing scale", [](BackGraphicKit& k) { k.scene.transform(k.tree, 0, -1, {{0, 0, 0}, {0, 0, 0, 1}, {1e-6f, 0, 0}}); },
         "Back1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BackGraphicKit k;
        c.change(k);
        EXPECT_EQ(error_text<MemoryError>([&] { k.read(c.back_tag); }), c.message.empty() ? fixtures::NOTHING_THROWN : c.message);
    }
    // A proven negligible scale is a fact, not a failure.
    BackGraphicKit k;
    k.scene.transform(k.tree, 0, -1, {{0, 0, 0}, {0, 0, 0, 1}, {1e-6f, 0, 0}});
    EXPECT_EQ(k.read()["scale_qualifies"], false);
}

}  // namespace
}  // namespace torvek2
