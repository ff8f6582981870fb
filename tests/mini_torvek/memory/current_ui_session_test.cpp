// The current UI read session (client pins, shapes, declared and typed
// reads, slots and root objects, stability, cancellation), the model
// forest view over the synthetic process, and the client byte ranges that
// data files name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/current_ui.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/unity_ui.hpp"
#include "memory_kit.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/client_byte_range.hpp"
#include "mini_torvek/memory/craft_scene.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using fixtures::FieldDesc;
using fixtures::XAttr;
using fixtures::XElementDesc;
using fixtures::XKind;
using nlohmann::json;

struct SessionKit : testing::MemoryKit {
    fixtures::CurrentUiBuilder ui{b};

    std::unique_ptr<CurrentUIReadSession> open(std::stop_token stop = {}) {
        return std::make_unique<CurrentUIReadSession>(image.pid, std::move(stop), ReaderFactory{}, sources(), &ui.source);
    }
};

std::string pending(const std::function<void()>& f) { return error_text<MapReadPending>(f); }
std::string refusal(const std::function<void()>& f) { return error_text<MemoryValueError>(f); }

TEST(CurrentUiSessionTest, TheClientMustBeTheBuildTheSourceWasMadeFor) {
    const std::vector<std::pair<std::string, std::function<void(SessionKit&)>>> cases = {
        {"metadata pin", [](SessionKit& k) { k.ui.source["plan"]["metadata_sha256"] = std::string(64, 'a'); }},
        {"GameAssembly pin", [](SessionKit& k) { k.ui.source["plan"]["game_assembly_sha256"] = std::string(64, 'b'); }},
        {"client of another revision", [](SessionKit& k) { fixtures::write_client_folder(k.client.root, 2); }},
    };
    for (const auto& [what, change] : cases) {
        SessionKit k;
        change(k);
        EXPECT_EQ(refusal([&] { k.open(); }), "Current UI client source revision changed") << what;
        EXPECT_EQ(k.fake.open_handles(), 0u) << what;
    }
    SessionKit k;
    {
        auto s = k.open();
        EXPECT_EQ(k.fake.open_handles(), 1u);
    }
    EXPECT_EQ(k.fake.open_handles(), 0u);
}

TEST(CurrentUiSessionTest, SourceShapesAreFoundByNameWithTheButtonsNamespaceByDefault) {
    SessionKit k;
    const std::uint64_t buttons = k.ui.add("ButtonControl", "MM.Client.Framework.UICommon.Buttons", {{"a", fixtures::T_I4, 16}});
    const std::uint64_t other = k.ui.add("ButtonControl", "MM.Client.Other", {{"b", fixtures::T_I4, 16}});
    const std::uint64_t twice = k.ui.add("Twice", "MM.One", {{"c", fixtures::T_I4, 16}});
    k.ui.shape(other);
    k.ui.shape(buttons);
    k.ui.shape(twice);
    k.ui.shape(twice);
    auto s = k.open();
    EXPECT_EQ(s->source_shape("ButtonControl").at("namespace"), "MM.Client.Framework.UICommon.Buttons");
    EXPECT_EQ(s->source_shape("ButtonControl", "MM.Client.Other").at("fields")[0].at("name"), "b");
    EXPECT_EQ(s->source_shape("XForest").at("namespace"), "MM.MMML");
    EXPECT_EQ(refusal([&] { s->source_shape("Twice"); }), "Current UI source shape ambiguous/absent: Twice");
    EXPECT_EQ(refusal([&] { s->source_shape("Nowhere"); }), "Current UI source shape ambiguous/absent: Nowhere");
}

TEST(CurrentUiSessionTest, DeclaredFieldsComeFromTheRuntimeAndMustMatchTheDeclaration) {
    struct Case {
        std::string what;
        std::function<std::uint64_t(SessionKit&, std::uint64_t)> object;
        std::string error;
        bool is_pending = false;
    };
    const std::vector<Case> cases = {
        {"zero pointer", [](SessionKit&, std::uint64_t) { return std::uint64_t{0}; }, "UI object unavailable: CraftPanel", true},
        {"another class",
         [](SessionKit& k, std::uint64_t) { return k.b.object(k.ui.add("CraftPanel", "MM.Other", {{"handle", fixtures::T_CLASS, 16}})); },
         "UI class identity changed"},
        {"one extra runtime field",
         [](SessionKit& k, std::uint64_t) {
             return k.b.object(k.ui.add("CraftPanel", "MM.UI", {{"handle", fixtures::T_CLASS, 16}, {"count", fixtures::T_I4, 24}, {"extra", fixtures::T_I4, 28}}));
         },
         "UI declared field layout changed: CraftPanel"},
        {"metadata of another revision",
         [](SessionKit& k, std::uint64_t o) {
             k.ui.source["declarations"]["metadata_sha256"] = std::string(64, 'c');
             return o;
         },
         "UI and map reader metadata revisions differ"},
        {"declared twice",
         [](SessionKit& k, std::uint64_t o) {
             k.ui.source["declarations"]["types"].push_back(k.ui.source["declarations"]["types"][0]);
             return o;
         },
         "UI declaration ambiguous or absent: CraftPanel"},
    };
    for (const auto& c : cases) {
        SessionKit k;
        const std::uint64_t panel = k.ui.add("CraftPanel", "MM.UI", {{"handle", fixtures::T_CLASS, 16}, {"count", fixtures::T_I4, 24}});
        k.ui.declare(panel);
        const std::uint64_t object = c.object(k, k.b.object(panel));
        auto s = k.open();
        const auto run = [&] { s->declared_fields(object, "CraftPanel"); };
        EXPECT_EQ(c.is_pending ? pending(run) : refusal(run), c.error) << c.what;
    }
    SessionKit k;
    const std::uint64_t panel = k.ui.add("CraftPanel", "MM.UI",
                                         {{"handle", fixtures::T_CLASS, 16}, {"count", fixtures::T_I4, 24}, {"name", fixtures::T_STRING, 32},
                                          {"shown", fixtures::T_BOOLEAN, 40}, {"big", fixtures::T_U8, 48}});
    k.ui.declare(panel);
    const std::uint64_t object = k.b.object(panel);
    k.b.u64(object + 16, 0xABCDEF0);
    k.b.i32(object + 24, -5);
    k.b.u64(object + 32, k.b.string("제작"));
    k.b.u8(object + 40, 1);
    k.b.u64(object + 48, 0xFFFFFFFFFFull);
    auto s = k.open();
    const DeclaredFields f = s->declared_fields(object, "CraftPanel");
    EXPECT_EQ(f.at("count").offset, 24);
    EXPECT_EQ(f.at("count").position, 1u);
    EXPECT_EQ(s->declared_ref(object, f, "handle"), 0xABCDEF0u);
    EXPECT_EQ(s->declared_scalar(object, f, "count", {TYPE_I4}), -5);
    EXPECT_EQ(s->declared_scalar(object, f, "name", {TYPE_STRING}), "제작");
    EXPECT_EQ(s->declared_scalar(object, f, "shown", {TYPE_BOOLEAN}), true);
    EXPECT_EQ(s->declared_scalar(object, f, "big", {TYPE_U8}), 0xFFFFFFFFFFull);
    EXPECT_EQ(s->named(object, "CraftPanel", "count", true), -5);
    EXPECT_EQ(refusal([&] { s->declared_ref(object, f, "count"); }), "Expected reference field: count");
    EXPECT_EQ(refusal([&] { s->declared_scalar(object, f, "count", {TYPE_I8}); }), "Unexpected source primitive type: count");
    EXPECT_EQ(refusal([&] { s->declared_scalar(object, f, "handle", {TYPE_CLASS}); }), "Unsupported source scalar: handle");
    EXPECT_EQ(refusal([&] { s->named(object, "CraftPanel", "name", true); }), "Unexpected source primitive type: name");
}

TEST(CurrentUiSessionTest, TypedFieldsReadEachKindAndCheckEnumsAndBooleans) {
    SessionKit k;
    const std::uint64_t kind = k.ui.add("CraftKind", "MM.UI", {{"value__", fixtures::T_I4, 16}}, 0, 4);
    const std::uint64_t holder = k.ui.add("Holder", "MM.UI",
                                          {{"flag", fixtures::T_BOOLEAN, 16},
                                           {"kind", fixtures::T_VALUETYPE, 20, kind},
                                           {"count", fixtures::T_U4, 24},
                                           {"ratio", fixtures::T_R4, 28},
                                           {"title", fixtures::T_STRING, 32},
                                           {"next", fixtures::T_CLASS, 40},
                                           {"none", fixtures::T_STRING, 48},
                                           {"delta", fixtures::T_I8, 56}});
    json& enum_shape = k.ui.shape(kind);
    k.ui.shape(holder);
    const std::uint64_t o = k.b.object(holder);
    k.b.u8(o + 16, 1);
    k.b.i32(o + 20, 3);
    k.b.u32(o + 24, 4000000000u);
    k.b.f32(o + 28, 1.5f);
    k.b.u64(o + 32, k.b.string("레시피"));
    k.b.u64(o + 40, 0x1234);
    k.b.u64(o + 56, static_cast<std::uint64_t>(-7));
    {
        auto s = k.open();
        EXPECT_EQ(s->field(o, "Holder", "flag"), true);
        EXPECT_EQ(s->field(o, "Holder", "kind"), 3);
        EXPECT_EQ(s->field(o, "Holder", "count"), 4000000000u);
        EXPECT_EQ(s->field(o, "Holder", "ratio"), 1.5);
        EXPECT_EQ(s->field(o, "Holder", "title"), "레시피");
        EXPECT_EQ(s->field(o, "Holder", "next"), 0x1234);
        EXPECT_EQ(s->field(o, "Holder", "none"), 0);
        EXPECT_EQ(s->field(o, "Holder", "delta"), -7);
        EXPECT_EQ(pending([&] { s->typed_fields(0, "Holder"); }), "Current quest UI object missing: Holder");
        k.b.u8(o + 16, 2);
        EXPECT_EQ(refusal([&] { s->field(o, "Holder", "flag"); }), "Invalid UI Boolean");
    }
    enum_shape["type_index"] = enum_shape["type_index"].get<int>() + 1;
    auto s = k.open();
    EXPECT_EQ(refusal([&] { s->field(o, "Holder", "kind"); }), "Current UI enum definition changed");
    enum_shape["fields"][0]["type"]["type_code"] = fixtures::T_I8;
    EXPECT_EQ(refusal([&] { s->field(o, "Holder", "kind"); }), "Selected UI inline field is not an Int32 enum");
}

// A shape row whose member is there as another kind of value than a typed
// read takes is refused by name, never left to the JSON library.
TEST(CurrentUiSessionTest, ShapeRowsOfAnotherKindAreNamedRefusals) {
    const struct {
        const char* what;
        std::function<void(json& holder, json& kind)> mistype;
        const char* member;
        const char* error;
    } cases[] = {
        {"a type code as text", [](json& holder, json&) { holder["fields"][0]["type"]["type_code"] = "2"; }, "flag",
         "현재 지도 필드 선언/위치 확인 실패: Holder.flag"},
        {"a field position as text", [](json& holder, json&) { holder["fields"][1]["index"] = "1"; }, "kind", "현재 지도 필드 선언/위치 확인 실패: Holder.kind"},
        {"an enum definition as text", [](json&, json& kind) { kind["type_index"] = "7"; }, "kind", "Current UI enum definition changed"},
        {"an enum value code as text", [](json&, json& kind) { kind["fields"][0]["type"]["type_code"] = "8"; }, "kind",
         "Selected UI inline field is not an Int32 enum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SessionKit k;
        const std::uint64_t kind = k.ui.add("CraftKind", "MM.UI", {{"value__", fixtures::T_I4, 16}}, 0, 4);
        const std::uint64_t holder = k.ui.add("Holder", "MM.UI", {{"flag", fixtures::T_BOOLEAN, 16}, {"kind", fixtures::T_VALUETYPE, 20, kind}});
        k.ui.shape(kind);
        const std::size_t kind_at = k.ui.source["shapes"].size() - 1;
        k.ui.shape(holder);
        c.mistype(k.ui.source["shapes"].back(), k.ui.source["shapes"][kind_at]);
        const std::uint64_t o = k.b.object(holder);
        auto s = k.open();
        EXPECT_EQ(refusal([&] { s->field(o, "Holder", c.member); }), c.error);
    }
}

TEST(CurrentUiSessionTest, InlineIdentitiesAreReadAtTheOwnersField) {
    SessionKit k;
    const std::uint64_t id = k.ui.add("CraftingRecipeSheetId", "MM.Data", {{"Id", fixtures::T_I4, 16}}, 0, 4);
    const std::uint64_t owner = k.ui.add("Owner", "MM.UI", {{"recipe", fixtures::T_VALUETYPE, 24, id}, {"other", fixtures::T_I4, 16}});
    json& id_shape = k.ui.shape(id);
    k.ui.shape(owner);
    const std::uint64_t o = k.b.object(owner);
    k.b.i32(o + 24, -1);
    auto s = k.open();
    EXPECT_EQ(s->inline_value(o, "Owner", "recipe", "CraftingRecipeSheetId", "Id"), -1);
    EXPECT_EQ(refusal([&] { s->inline_value(o, "Owner", "other", "CraftingRecipeSheetId", "Id"); }), "Unexpected inline UI identity type");
    id_shape["type_definition_size_raw"] = {0, 8};
    EXPECT_EQ(refusal([&] { s->inline_value(o, "Owner", "recipe", "CraftingRecipeSheetId", "Id"); }), "Inline identity source shape changed");
}

struct SlotKit : SessionKit {
    fixtures::UnityUiScene scene{image, b, client.root};
    std::uint64_t rect = 0;
    std::uint64_t other = 0;
    std::uint64_t child_transform = 0;

    // A closed UISlot`1 whose raw field lies at `raw_offset`.
    std::uint64_t slot_class(std::int32_t raw_offset) {
        return ui.add("UISlot`1", "MM.Client.Framework.UI.Object", {{"<Raw>k__BackingField", fixtures::T_CLASS, raw_offset}});
    }
    std::uint64_t slot(std::uint64_t klass, std::uint64_t raw) {
        const std::uint64_t s = b.object(klass);
        b.u64(s + static_cast<std::uint64_t>(b.offset_of(klass, "<Raw>k__BackingField")), raw);
        return s;
    }
    SlotKit() {
        rect = ui.add("RectTransform", "UnityEngine", {{"m_CachedPtr", fixtures::T_I8, 16}});
        other = ui.add("Image", "UnityEngine.UI", {{"m_CachedPtr", fixtures::T_I8, 16}});
        child_transform = ui.add("UIChildTransform", "MM.Client.Framework.UI.Object", {{"<Transform>k__BackingField", fixtures::T_CLASS, 16, rect}});
        ui.shape(slot_class(16));
        ui.shape(child_transform);
    }
};

TEST(CurrentUiSessionTest, SlotsAndRootObjectsLeadToTheirTransforms) {
    SlotKit k;
    const std::uint64_t rect = k.b.object(k.rect);
    const std::uint64_t image = k.b.object(k.other);
    const std::uint64_t bound = k.slot(k.slot_class(16), rect);
    const std::uint64_t far = k.slot(k.slot_class(136), rect);
    const std::uint64_t at_limit = k.slot(k.slot_class(128), rect);
    const std::uint64_t disposed = k.slot(k.slot_class(16), 0);
    const std::uint64_t to_image = k.slot(k.slot_class(16), image);
    const std::uint64_t child = k.b.object(k.child_transform);
    k.b.u64(child + 16, rect);
    auto s = k.open();
    EXPECT_EQ(s->slot_raw(bound), rect);
    EXPECT_EQ(s->slot_raw(at_limit), rect);
    EXPECT_EQ(refusal([&] { s->slot_raw(far); }), "Current closed UI slot is not a bounded reference");
    EXPECT_EQ(pending([&] { s->slot_raw(disposed); }), "Current UI slot disposed");
    EXPECT_EQ(refusal([&] { s->slot_raw(rect); }), "Current UI slot type changed");

    const std::string incomplete = "A incomplete: current RootObject implementation has no supported source transform";
    struct Case {
        std::string what;
        std::uint64_t root;
        std::optional<std::uint64_t> transform;
    };
    for (const Case& c : std::vector<Case>{{"RectTransform", rect, rect},
                                           {"UIChildTransform", child, rect},
                                           {"slot of a RectTransform", bound, rect},
                                           {"slot of another object", to_image, std::nullopt},
                                           {"another class", image, std::nullopt}}) {
        if (c.transform) {
            EXPECT_EQ(s->root_transform(c.root), *c.transform) << c.what;
        } else {
            EXPECT_EQ(pending([&] { s->root_transform(c.root); }), incomplete) << c.what;
        }
    }
    EXPECT_EQ(pending([&] { s->root_game_object(rect, s->native_ui()); }),
              "A incomplete: unsupported current RootObject implementation");
}

TEST(CurrentUiSessionTest, BaseFieldsWalkTheClassChain) {
    SessionKit k;
    const std::uint64_t graphic = k.ui.add("Graphic", "UnityEngine.UI", {{"m_Canvas", fixtures::T_CLASS, 16}});
    const std::uint64_t image = k.ui.add("Image", "UnityEngine.UI", {{"m_Sprite", fixtures::T_CLASS, 24}}, graphic);
    k.ui.shape(graphic);
    auto s = k.open();
    EXPECT_EQ(s->base_fields(k.b.object(image), "Graphic", "UnityEngine.UI").at("m_Canvas"), 16);
    const std::uint64_t plain = k.ui.add("Plain", "MM", {{"x", fixtures::T_I4, 16}});
    EXPECT_EQ(refusal([&] { s->base_fields(k.b.object(plain), "Graphic", "UnityEngine.UI"); }), "Current source base class unavailable: Graphic");
}

TEST(CurrentUiSessionTest, WatchedRangesDecideStability) {
    SessionKit k;
    const std::uint64_t block = k.b.alloc(64);
    auto s = k.open();
    s->watch(block, 8);
    s->watch(block + 16, 8);
    k.b.u8(block + 12, 0x55);  // between the two ranges
    EXPECT_NO_THROW(s->assert_stable());
    k.b.u8(block + 23, 0x55);
    EXPECT_EQ(pending([&] { s->assert_stable(); }), "Current UI changed during read");
}

// A read checks after each row it reads, and watches more ranges between
// checks: every check covers every range watched so far, wherever it lies.
TEST(CurrentUiSessionTest, EachCheckCoversTheRangesWatchedSinceTheLastOne) {
    struct Case {
        std::string what;
        std::uint64_t changed;  // byte offset in the block
        bool stable;
    };
    for (const Case& c : std::vector<Case>{{"first range", 33, false},
                                           {"range below it, watched after a check", 3, false},
                                           {"range overlapping the first, watched after a check", 43, false},
                                           {"byte no range covers", 20, true}}) {
        SessionKit k;
        const std::uint64_t block = k.b.alloc(64);
        auto s = k.open();
        s->watch(block + 32, 8);
        EXPECT_NO_THROW(s->assert_stable()) << c.what;
        s->watch(block, 8);
        s->watch(block + 36, 8);
        EXPECT_NO_THROW(s->assert_stable()) << c.what;
        k.b.u8(block + c.changed, 0x55);
        if (c.stable) {
            EXPECT_NO_THROW(s->assert_stable()) << c.what;
        } else {
            EXPECT_EQ(pending([&] { s->assert_stable(); }), "Current UI changed during read") << c.what;
        }
        // Ranges given up are no longer checked; later ones are.
        s->clear_guards();
        EXPECT_NO_THROW(s->assert_stable()) << c.what;
        s->watch(block + 48, 8);
        EXPECT_NO_THROW(s->assert_stable()) << c.what;
        k.b.u8(block + 50, 0x55);
        EXPECT_EQ(pending([&] { s->assert_stable(); }), "Current UI changed during read") << c.what;
    }
}

TEST(CurrentUiSessionTest, ArraysAndReferenceListsAreUnboundedWithoutALimit) {
    SessionKit k;
    const std::vector<std::uint64_t> items(50000, 0x10);
    const std::uint64_t typed = k.b.pointer_array(k.b.object_class(), items);
    const std::uint64_t list = k.b.list(k.b.object_class(), items);
    auto s = k.open();
    for (const std::uint64_t p : {typed, list}) {
        EXPECT_EQ(s->refs(p, "Object").size(), 50000u);
        EXPECT_THROW(s->refs(p, "Object", 4096), MemoryValueError);
    }
    EXPECT_EQ(s->array(typed, std::string("Object[]"), 8).length, 50000u);
    EXPECT_EQ(refusal([&] { s->array(typed, std::string("String[]"), 8); }), "지도 배열의 타입/길이/간격 확인 실패: Object[]");
    EXPECT_EQ(refusal([&] { s->array(typed, std::nullopt, 8, 49999); }), "지도 배열의 타입/길이/간격 확인 실패: Object[]");
}

struct JobStopped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST(CurrentUiSessionTest, AStopRequestedBetweenReadsEndsTheNextReadWithTheJobsOwnError) {
    SessionKit k;
    const std::uint64_t block = k.b.alloc(16);
    std::stop_source job;
    auto s = k.open(job.get_token());
    const auto raise = [] { throw JobStopped("job stopped"); };
    EXPECT_NO_THROW(read_for_job(job.get_token(), raise, [&] { return s->watch(block, 4); }));
    job.request_stop();
    EXPECT_EQ(error_text<JobStopped>([&] { read_for_job(job.get_token(), raise, [&] { return s->watch(block, 4); }); }), "job stopped");
    EXPECT_EQ(error_text<QuestReadCancelled>([&] { s->watch(block, 4); }), MSG_QUEST_READ_CANCELLED);
}

// ---- the model forest ----

struct ForestKit : SessionKit {
    std::unique_ptr<CurrentUIReadSession> session;
    std::unique_ptr<XForestView> view;

    XForestView& open_forest(const std::vector<XElementDesc>& elements) {
        const auto f = ui.forest(elements);
        session = open();
        view = std::make_unique<XForestView>(*session, f.pointer);
        return *view;
    }
};

TEST(XForestViewTest, AttributesDecodeByKind) {
    ForestKit k;
    const std::int32_t title = k.ui.name("제작 허브");
    XForestView& v = k.open_forest({{1,
                                     {{"onclick", XKind::Event, 77},
                                      {"disabled", XKind::Boolean, 1},
                                      {"isMax", XKind::Boolean, 0},
                                      {"displayName", XKind::String, 0, "여행자의 간식"},
                                      {"name", XKind::Name, title},
                                      {"value", XKind::Int32, -3},
                                      {"uiData", XKind::Element, 2},
                                      {"data", XKind::Null, 0},
                                      {"ignored", XKind::Int32, 5}},
                                     {2, 3}},
                                    {2, {}, {}}});
    const json values = v.attributes(1, {"onclick", "disabled", "isMax", "displayName", "name", "value", "uiData", "data", "absent"});
    EXPECT_EQ(values, json({{"onclick", {{"event_present", true}, {"event_id", 77}}},
                            {"disabled", true},
                            {"isMax", false},
                            {"displayName", "여행자의 간식"},
                            {"name", "제작 허브"},
                            {"value", -3},
                            {"uiData", {{"element_id", 2}, {"forest", k.view->forest()}}},
                            {"data", nullptr}}));
    EXPECT_EQ(v.children(1), (std::vector<std::int32_t>{2, 3}));
    // An element without spans has neither attributes nor children.
    EXPECT_EQ(v.attributes(9, {"onclick"}), json::object());
    EXPECT_TRUE(v.children(9).empty());
}

TEST(XForestViewTest, AttributeValuesOutsideTheirFormsAreRefused) {
    struct Case {
        std::string what;
        XAttr attribute;
        std::string error;
        bool is_pending = false;
    };
    const std::vector<Case> cases = {
        {"string value missing", {"displayName", XKind::String, 0, "", true}, "Current UI string source unavailable or ambiguous", true},
        {"unknown Boolean payload", {"disabled", XKind::Boolean, 5}, "Unsupported UI Boolean payload"},
        {"unknown kind", {"disabled", XKind::Other, 5}, "Unsupported selected UI attribute type: disabled"},
    };
    for (const auto& c : cases) {
        ForestKit k;
        XForestView& v = k.open_forest({{1, {c.attribute}, {}}});
        const auto run = [&] { v.attributes(1, {"displayName", "disabled"}); };
        EXPECT_EQ(c.is_pending ? pending(run) : refusal(run), c.error) << c.what;
    }
    ForestKit k;
    XForestView& v = k.open_forest({{1, {{"value", XKind::Int32, 1}, {"value", XKind::Int32, 2}}, {}}});
    EXPECT_EQ(refusal([&] { v.attributes(1, {"value"}); }), "Duplicate current UI attribute value");
}

TEST(XForestViewTest, SpansAndSharedArraysAreBounded) {
    struct Case {
        std::string what;
        std::array<std::int32_t, 3> span;  // start, capacity, count
        std::uint64_t shared_length;
        std::string error;
    };
    const std::string ok = fixtures::NOTHING_THROWN;
    const std::vector<Case> cases = {
        {"count 128", {0, 128, 128}, 128, ok},
        {"count 129", {0, 129, 129}, 200, "Current UI list span exceeds bounds"},
        {"count above capacity", {0, 2, 3}, 10, "Current UI list span exceeds bounds"},
        {"negative start", {-1, 2, 2}, 10, "Current UI list span exceeds bounds"},
        {"past the shared array", {9, 2, 2}, 10, "Current UI list span exceeds array"},
        {"shared array of 20,000", {0, 1, 1}, 20000, ok},
        {"shared array of 20,001", {0, 1, 1}, 20001, "지도 배열의 타입/길이/간격 확인 실패: ElementId[]"},
    };
    for (const auto& c : cases) {
        ForestKit k;
        const auto f = k.ui.forest({});
        const std::uint64_t shared = k.b.array(k.ui.element_id_class, c.shared_length);
        k.b.u64(f.pointer + 24, k.ui.list_dictionary({{4, c.span}}, shared));
        auto s = k.open();
        XForestView v(*s, f.pointer);
        EXPECT_EQ(refusal([&] { v.children(4); }), c.error) << c.what;
    }
    ForestKit k;
    const auto f = k.ui.forest({});
    const std::uint64_t shared = k.b.array(k.ui.element_id_class, 4);
    k.b.u64(f.pointer + 24, k.ui.list_dictionary({{4, {0, 1, 1}}, {4, {1, 1, 1}}}, shared));
    auto s = k.open();
    XForestView v(*s, f.pointer);
    EXPECT_EQ(refusal([&] { v.children(4); }), "Duplicate current UI element ID");
}

TEST(XForestViewTest, DenseDictionariesHoldAtMost4096Entries) {
    for (const std::size_t n : {4096u, 4097u}) {
        ForestKit k;
        const auto f = k.ui.forest({});
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
        for (std::size_t i = 0; i < n; ++i) pairs.emplace_back(i + 100, 0);
        k.b.u64(f.pointer + 24, 0);
        const std::uint64_t table = k.b.mm_dictionary(k.ui.element_id_class, 4, k.ui.list_span_class, pairs);
        auto s = k.open();
        XForestView v(*s, f.pointer);
        const auto run = [&] { v.dense(table, "ElementId[]", 4, "List[]", 8); };
        EXPECT_EQ(refusal(run), n == 4096 ? fixtures::NOTHING_THROWN : "Unsupported UI model dictionary") << n;
        if (n == 4096) {
            EXPECT_EQ(refusal([&] { v.dense(table, "ElementId[]", 4, "Object[]", 8); }), "UI model dictionary element types changed");
        }
    }
}

TEST(XForestViewTest, SelectedTreesVisitEachElementOnceWithinTheirBounds) {
    // A back reference to an ancestor is visited once.
    {
        ForestKit k;
        XForestView& v = k.open_forest({{1, {{"text", XKind::Int32, 10}}, {2}},
                                        {2, {{"text", XKind::Int32, 20}, {"owner", XKind::Element, 1}}, {3}},
                                        {3, {}, {}}});
        EXPECT_EQ(v.selected_tree(1, {"text", "owner"}),
                  json::parse(R"([{"element_id":1,"values":{"text":10}},{"element_id":2,"values":{"owner":{"element_id":1,"forest":)" +
                              std::to_string(v.forest()) + R"(},"text":20}}])"));
    }
    // A chain: depth 6 is the deepest element that may not have a successor.
    for (const int length : {7, 8}) {
        ForestKit k;
        std::vector<XElementDesc> chain;
        for (int i = 1; i <= length; ++i) chain.push_back({i, {}, i < length ? std::vector<std::int32_t>{i + 1} : std::vector<std::int32_t>{}});
        XForestView& v = k.open_forest(chain);
        EXPECT_EQ(refusal([&] { v.selected_tree(1, {"text"}); }),
                  length == 7 ? fixtures::NOTHING_THROWN : "Current UI model exceeds selected depth")
            << length;
    }
    // A wide tree: 128 elements pass, 129 do not.
    for (const int count : {128, 129}) {
        ForestKit k;
        std::vector<std::int32_t> kids;
        for (int i = 2; i <= count; ++i) kids.push_back(i);
        std::vector<XElementDesc> elements{{1, {}, kids}};
        XForestView& v = k.open_forest(elements);
        EXPECT_EQ(refusal([&] { v.selected_tree(1, {"text"}); }),
                  count == 128 ? fixtures::NOTHING_THROWN : "Current UI model exceeds selected traversal bound")
            << count;
    }
}

}  // namespace
}  // namespace mini_torvek

namespace mini_torvek {
namespace {

TEST(ProcessingSheetRevisionTest, CheckRowsProveByteRangesOfThePackageFiles) {
    SessionKit k;
    const std::string table(8'388'608, 'T');
    fixtures::write_text(k.client.root / "ResourcesPackage" / "Starter" / "tables.bin", table);
    fixtures::write_text(k.dir / "outside.bin", "outside");
    const auto row = [&](const json& offset, const json& length, const std::string& digest, const json& extra = json::object()) {
        json r = {{"path", "ResourcesPackage/Starter/tables.bin"}, {"offset", offset}, {"length", length}, {"sha256", digest}};
        r.update(extra);
        return r;
    };
    const std::string whole = base::sha256_hex(table);
    const std::string head = base::sha256_hex(table.substr(0, 16));
    struct Case {
        std::string what;
        json rows;
        std::string error;
        bool is_pending = false;
    };
    const std::string ok = fixtures::NOTHING_THROWN;
    const std::vector<Case> cases = {
        {"the whole file of 8,388,608 bytes", {row(0, 8'388'608, whole, {{"whole_file", true}})}, ok},
        {"a range", {row(0, 16, head), row(0, 16, head)}, ok},
        {"length 8,388,609", {row(0, 8'388'609, whole)}, "processing_sheet_revision_range_scope"},
        {"length 0", {row(0, 0, whole)}, "processing_sheet_revision_range_scope"},
        {"Boolean offset", {row(false, 16, head)}, "processing_sheet_revision_range_scope"},
        {"negative offset", {row(-1, 16, head)}, "processing_sheet_revision_range_scope"},
        {"path leaving the client", {row(0, 7, head, {{"path", "ResourcesPackage/Starter/../../../outside.bin"}})}, "processing_sheet_revision_path_scope"},
        {"path outside the package folder", {row(0, 7, head, {{"path", "Other/tables.bin"}})}, "processing_sheet_revision_path_scope"},
        {"changed digest named by its asset", {row(0, 16, whole, {{"asset", "CraftingRecipeSheet"}})},
         "processing_sheet_revision_changed:CraftingRecipeSheet", true},
        {"changed digest named by its path", {row(0, 15, head)}, "processing_sheet_revision_changed:ResourcesPackage/Starter/tables.bin", true},
        {"short read", {row(8'388'600, 16, head)}, "processing_sheet_revision_changed:ResourcesPackage/Starter/tables.bin", true},
        {"whole file of another size", {row(0, 16, head, {{"whole_file", true}})}, "processing_sheet_index_revision_changed", true},
    };
    auto s = k.open();
    for (const auto& c : cases) {
        const auto run = [&] { s->verify_processing_sheet_revision(k.client.root, &c.rows); };
        EXPECT_EQ(c.is_pending ? pending(run) : refusal(run), c.error) << c.what;
    }
    const json a = json::parse(R"([{"path":"ResourcesPackage/Starter/tables.bin","offset":0,"length":16,"sha256":")" + head + R"("}])");
    const json b = json::parse(R"([{"sha256":")" + head + R"(","length":16,"offset":0,"path":"ResourcesPackage/Starter/tables.bin"}])");
    EXPECT_EQ(s->verify_processing_sheet_revision(k.client.root, &a), s->verify_processing_sheet_revision(k.client.root, &b));
    EXPECT_EQ(s->verify_processing_sheet_revision(k.client.root, &a), detail::digest(a));
}

// ---- client byte ranges named by data files ----

namespace fs = std::filesystem;

TEST(ClientByteRangeTest, OnlyABoundedRangeOfAFileInsideTheFolderIsAccepted) {
    fixtures::TempDir dir;
    const fs::path client = dir / "client";
    fixtures::write_text(client / "Data" / "table.bin", "0123456789");
    fixtures::write_text(dir / "outside.bin", "secret");
    fs::create_directory_symlink(dir.path(), client / "Data" / "up");
    fs::create_symlink(dir / "outside.bin", client / "Data" / "out.bin");

    struct Case {
        std::string name;
        json path, offset, length;
        std::string prefix;
        ClientRangeFault fault;
    };
    const std::vector<Case> cases = {
        {"inside", "Data/table.bin", 2, 4, "", ClientRangeFault::none},
        {"inside under its prefix", "Data/table.bin", 0, 1, "Data/", ClientRangeFault::none},
        {"longest range", "Data/table.bin", 0, CLIENT_RANGE_LIMIT, "", ClientRangeFault::none},
        {"parent step", "../x", 0, 4, "", ClientRangeFault::path},
        {"parent step after the prefix", "Data/../../outside.bin", 0, 4, "Data/", ClientRangeFault::path},
        {"absolute path", (dir / "outside.bin").string(), 0, 4, "", ClientRangeFault::path},
        {"folder link leading out", "Data/up/outside.bin", 0, 4, "", ClientRangeFault::path},
        {"file link leading out", "Data/out.bin", 0, 4, "", ClientRangeFault::path},
        {"the folder itself", ".", 0, 4, "", ClientRangeFault::path},
        {"empty path", "", 0, 4, "", ClientRangeFault::path},
        {"path not text", 7, 0, 4, "", ClientRangeFault::path},
        {"outside the prefix", "Data/table.bin", 0, 4, "Other/", ClientRangeFault::path},
        {"length over the limit", "Data/table.bin", 0, CLIENT_RANGE_LIMIT + 1, "", ClientRangeFault::range},
        {"length 0", "Data/table.bin", 0, 0, "", ClientRangeFault::range},
        {"negative offset", "Data/table.bin", -1, 4, "", ClientRangeFault::range},
        {"Boolean offset", "Data/table.bin", false, 4, "", ClientRangeFault::range},
        {"Boolean length", "Data/table.bin", 0, true, "", ClientRangeFault::range},
        {"fractional length", "Data/table.bin", 0, 4.0, "", ClientRangeFault::range},
        {"offset beyond 2^63", "Data/table.bin", json(std::uint64_t{1} << 63), 4, "", ClientRangeFault::range},
        {"a bad range on a bad path is a path fault", "../x", -1, 0, "", ClientRangeFault::path},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ClientByteRange range = client_byte_range(client, c.path, c.offset, c.length, c.prefix);
        EXPECT_EQ(range.fault, c.fault);
        if (c.fault == ClientRangeFault::none) {
            EXPECT_EQ(range.file, fs::canonical(client / "Data" / "table.bin"));
        } else {
            EXPECT_TRUE(range.file.empty());
        }
    }
}

TEST(ClientByteRangeTest, ReadsTheRangeAndStopsShortAtTheEndOfTheFile) {
    fixtures::TempDir dir;
    fixtures::write_text(dir / "Data" / "table.bin", "0123456789");
    std::error_code error;
    EXPECT_EQ(read_client_range(client_byte_range(dir.path(), "Data/table.bin", 2, 4), error), "2345");
    EXPECT_FALSE(error);
    EXPECT_EQ(read_client_range(client_byte_range(dir.path(), "Data/table.bin", 8, 4), error), "89");
    EXPECT_FALSE(error);

    const ClientByteRange missing = client_byte_range(dir.path(), "Data/none.bin", 0, 4);
    ASSERT_EQ(missing.fault, ClientRangeFault::none);
    EXPECT_EQ(read_client_range(missing, error), "");
    EXPECT_TRUE(error);
}

}  // namespace
}  // namespace mini_torvek
