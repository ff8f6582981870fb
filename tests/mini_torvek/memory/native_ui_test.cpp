// Native Unity UI objects read behind pinned getters, and the canvas rules
// on top of them, over a small guarded session on the synthetic process.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <numbers>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/unity_ui.hpp"
#include "memory_kit.hpp"
#include "ui_kit.hpp"
#include "mini_torvek/memory/native_canvas_rules.hpp"
#include "mini_torvek/memory/native_ui_read.hpp"

namespace mini_torvek {
namespace {

namespace fs = std::filesystem;
using fixtures::error_text;
using nlohmann::json;

using testing::CanvasKit;
using testing::KitUiSession;
using testing::UiKit;

std::string value_refusal(const std::function<void()>& f) { return error_text<MemoryValueError>(f); }
std::string pending_read(const std::function<void()>& f) { return error_text<MapReadPending>(f); }

TEST(NativeUnityUiTest, TheShippedSourcePinsTheKitsDll) {
    EXPECT_EQ(current_ui_source().at("native_source"), fixtures::unity_native_source());
    EXPECT_TRUE(current_ui_source().contains("provenance"));
    EXPECT_TRUE(current_ui_source().at("xvalue_boolean_payloads").contains("I32_TRUE"));
}

TEST(NativeUnityUiTest, TheModuleMustBeTheOneUnityPlayerOfTheGamesFolder) {
    {
        UiKit k;
        // A second copy in the same folder.
        fixtures::lay_pe(k.image, fixtures::UNITY_BASE + 0x100000000ull, k.client.root / "unityplayer.DLL", fixtures::unity_player_pe());
        EXPECT_EQ(value_refusal([&] { k.ui(); }), "Exact current Unity UI module unavailable");
    }
    {
        testing::MemoryKit k;
        fixtures::UnityUiScene elsewhere(k.image, k.b, k.dir / "elsewhere");
        KitUiSession s(k.reader(), k.b.base(), elsewhere.object_shape());
        EXPECT_EQ(value_refusal([&] { NativeUnityUI ui(s); }), "Current Unity UI module belongs to a different installation");
    }
    {
        UiKit k;
        fixtures::write_text(k.scene.dll_path(), fixtures::unity_player_pe().file + "x");
        EXPECT_EQ(value_refusal([&] { k.ui(); }), "Current Unity UI module source changed");
    }
    {
        UiKit k;
        k.fake.fail_module_query(5);
        EXPECT_EQ(error_text<MemoryOsError>([&] { k.ui(); }), "Read-only Unity UI module query failed");
    }
}

// Readers of one unchanged file share its parsed bytes; any change of the
// file's identity (written in place, replaced by another file) makes the
// next reader read and check it again, never trust the kept copy.
TEST(NativeUnityUiTest, TheUnityFileIsKeptOnlyWhileItsIdentityHolds) {
    UiKit k;
    const fs::path dll = k.scene.dll_path();
    const std::string pinned = fixtures::read_text(dll);
    std::string other = pinned;
    other.back() = static_cast<char>(other.back() ^ 1);
    const auto replace = [&dll](const std::string& bytes) {
        const fs::path next = dll.string() + ".next";
        fixtures::write_text(next, bytes);
        fs::rename(next, dll);
    };
    const auto in_place = [&dll](const std::string& bytes) {
        const auto was = fs::last_write_time(dll);
        fixtures::write_text(dll, bytes);
        fs::last_write_time(dll, was + std::chrono::seconds(5));
    };
    EXPECT_NO_THROW(k.ui());
    EXPECT_EQ(unity_image(dll.string()), unity_image(dll.string()));
    struct Step {
        std::string what;
        std::function<void()> change;
        std::string error;  // empty: accepted
    };
    const std::vector<Step> steps = {
        {"one byte changed in place, same size", [&] { in_place(other); }, "Current Unity UI module source changed"},
        {"the pinned bytes back in place", [&] { in_place(pinned); }, ""},
        {"replaced by another file", [&] { replace(other); }, "Current Unity UI module source changed"},
        {"replaced by the pinned file", [&] { replace(pinned); }, ""},
        {"cut short", [&] { replace(pinned.substr(0, 32)); }, "Current Unity UI module source changed"},
    };
    for (const Step& step : steps) {
        step.change();
        if (step.error.empty()) {
            EXPECT_NO_THROW(k.ui()) << step.what;
        } else {
            EXPECT_EQ(value_refusal([&] { k.ui(); }), step.error) << step.what;
        }
    }
    // A link in its place, even to the pinned bytes just kept, is never
    // taken for the file.
    replace(pinned);
    EXPECT_NO_THROW(k.ui());
    const fs::path real = dll.string() + ".real";
    fs::rename(dll, real);
    fs::create_symlink(real, dll);
    EXPECT_NE(error_text<MemoryOsError>([&] { k.ui(); }), fixtures::NOTHING_THROWN);
    fs::remove(dll);
    EXPECT_NE(error_text<MemoryOsError>([&] { k.ui(); }), fixtures::NOTHING_THROWN);
}

TEST(NativeUnityUiTest, GettersArePinnedAndNeverResolvedOnTheGamesBehalf) {
    const auto& rect_getter = fixtures::unity_getters()[0];
    struct Case {
        std::string what;
        std::function<void(UiKit&)> change;
        std::string error;
        bool is_pending = false;
    };
    const std::vector<Case> cases = {
        {"unresolved cache slot", [](UiKit& k) { k.scene.resolve("RectTransform", "get_rect_Injected", false); },
         "Named UI getter cache unresolved; resolver invocation is forbidden", true},
        {"wrapper", [&](UiKit& k) { k.b.bytes(k.b.base() + rect_getter.wrapper_rva + 3, "\x90"); }, "Current named UI getter wrapper changed"},
        {"resolver string", [&](UiKit& k) { k.b.bytes(k.b.base() + rect_getter.name_rva, "X"); },
         "Current named UI getter resolver string changed"},
        {"entry", [&](UiKit& k) { k.scene.patch_code(rect_getter.offset + 2, "\xCC"); }, "Current native UI getter entry changed"},
        {"body", [&](UiKit& k) { k.scene.patch_code(rect_getter.offset + 200, "\xCC"); }, "Current native getter body changed"},
        {"slot naming another function", [&](UiKit& k) { k.b.u64(k.b.base() + rect_getter.cache_rva, fixtures::UNITY_BASE + 0x8C3A0); },
         "Named native UI getter does not match the inspected data-layout candidate"},
        {"internal body", [](UiKit& k) { k.scene.patch_code(0x546750 + 10, "\xCC"); }, "Native UI transform source body changed"},
    };
    for (const auto& c : cases) {
        UiKit k;
        const std::uint64_t rect = k.rect_under({0, 0, 10, 10}, {});
        c.change(k);
        auto ui = k.ui();
        const auto text = c.is_pending ? pending_read([&] { ui.rect_world(rect); }) : value_refusal([&] { ui.rect_world(rect); });
        EXPECT_EQ(text, c.error) << c.what;
    }
    // The slot stays as the game left it.
    UiKit k;
    k.scene.resolve("RectTransform", "get_rect_Injected", false);
    auto ui = k.ui();
    EXPECT_NE(pending_read([&] { ui.resolved("RectTransform", "get_rect_Injected"); }), fixtures::NOTHING_THROWN);
    EXPECT_EQ(k.image.read_u64(k.b.base() + rect_getter.cache_rva), 0u);
    EXPECT_EQ(value_refusal([&] { ui.resolved("RectTransform", "get_nothing"); }), "No source-pinned named UI getter");
}

TEST(NativeUnityUiTest, WorldRectanglesThroughTheTransformChain) {
    const float half = std::sqrt(0.5f);
    struct Case {
        std::string what;
        fixtures::Trs own;
        std::vector<fixtures::Trs> parents;
        std::vector<std::array<double, 3>> corners;
    };
    const std::vector<Case> cases = {
        {"moved", {{100, 50, 0}}, {}, {{110, 70, 0}, {130, 70, 0}, {130, 110, 0}, {110, 110, 0}}},
        {"scaled (2, 2, 1) by a parent", {}, {{{0, 0, 0}, {0, 0, 0, 1}, {2, 2, 1}}}, {{20, 40, 0}, {60, 40, 0}, {60, 120, 0}, {20, 120, 0}}},
        {"turned 90 degrees", {{0, 0, 0}, {0, 0, half, half}}, {}, {{-20, 10, 0}, {-20, 30, 0}, {-60, 30, 0}, {-60, 10, 0}}},
    };
    for (const auto& c : cases) {
        UiKit k;
        const std::uint64_t rect = k.rect_under({10, 20, 20, 40}, c.own, c.parents);
        auto ui = k.ui();
        const json world = ui.rect_world(rect);
        ASSERT_EQ(world["corners_world"].size(), 4u) << c.what;
        for (std::size_t i = 0; i < 4; ++i) {
            for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(world["corners_world"][i][j].get<double>(), c.corners[i][j], 1e-4) << c.what;
        }
        EXPECT_EQ(world["coordinate_space"], "world");
        EXPECT_EQ(world["ancestor_count"], c.parents.size());
        EXPECT_EQ(world["source_hashes"]["unity_player_sha256"], fixtures::unity_player_sha256());
    }
}

TEST(NativeUnityUiTest, WorldRectangleRefusals) {
    struct Case {
        std::string what;
        std::function<std::uint64_t(UiKit&)> build;
        std::string error;
        bool is_pending;
    };
    const std::vector<Case> cases = {
        {"dirty rectangle", [](UiKit& k) {
             const std::uint64_t m = k.rect_under({0, 0, 10, 10}, {});
             k.b.u8(k.image.read_u64(m + 16) + 241, 1);
             return m;
         }, "Current native rect/anchor data dirty", true},
        {"stale ancestor", [](UiKit& k) {
             const std::uint64_t m = k.rect_under({0, 0, 10, 10}, {}, {{}});
             k.scene.mark_stale(k.image.read_u64(k.image.read_u64(m + 16) + 56), 1);
             return m;
         }, "Current native rect ancestor dirty", true},
        {"cyclic parents", [](UiKit& k) {
             const std::uint64_t h = k.scene.hierarchy();
             k.scene.transform(h, 0, 1);
             k.scene.transform(h, 1, 0);
             return k.scene.managed("RectTransform", k.scene.native_rect_transform(h, 0, {0, 0, 10, 10}));
         }, "Current native transform ancestry exceeds bounded source traversal", false},
        {"a chain of 129", [](UiKit& k) {
             const std::uint64_t h = k.scene.hierarchy(200);
             for (std::int32_t i = 0; i < 129; ++i) k.scene.transform(h, i, i == 128 ? -1 : i + 1);
             return k.scene.managed("RectTransform", k.scene.native_rect_transform(h, 0, {0, 0, 10, 10}));
         }, "Current native transform ancestry exceeds bounded source traversal", false},
        {"zero width", [](UiKit& k) { return k.rect_under({0, 0, 0, 10}, {}); }, "Current native local rect invalid", false},
        {"hierarchy not initialised", [](UiKit& k) {
             const std::uint64_t m = k.rect_under({0, 0, 10, 10}, {});
             k.b.u64(k.image.read_u64(k.image.read_u64(m + 16) + 56), 0);
             return m;
         }, "Current native transform hierarchy not initialized", true},
        {"change bit out of range", [](UiKit& k) {
             k.scene.change_bit(64);
             return k.rect_under({0, 0, 10, 10}, {});
         }, "Current native transform arrays/dirty bit unavailable", false},
        {"shrinking scale", [](UiKit& k) { return k.rect_under({0, 0, 10, 10}, {{0, 0, 0}, {0, 0, 0, 1}, {1, -1, 1}}); },
         "Current native UI quaternion/scale unsupported", false},
        {"destroyed", [](UiKit& k) { return k.scene.managed("RectTransform", 0); }, "Current Unity UI object was destroyed", true},
        {"another class", [](UiKit& k) { return k.scene.managed("Canvas", 1); }, "Current Unity UI object type differs from named getter", false},
    };
    for (const auto& c : cases) {
        UiKit k;
        const std::uint64_t rect = c.build(k);
        auto ui = k.ui();
        const auto text = c.is_pending ? pending_read([&] { ui.rect_world(rect); }) : value_refusal([&] { ui.rect_world(rect); });
        EXPECT_EQ(text, c.error) << c.what;
    }
}

TEST(NativeUnityUiTest, ComponentsGameObjectsAndActivity) {
    UiKit k;
    const std::uint64_t h = k.scene.hierarchy();
    const std::uint64_t transform = k.scene.native_transform(h, 0);
    const std::uint64_t active = k.scene.native_game_object(transform, 1);
    const std::uint64_t unresolved = k.scene.native_game_object(transform, 2);
    const std::uint64_t renderer = k.scene.native_renderer(0, false, 0, active);
    auto ui = k.ui();
    EXPECT_EQ(ui.component_game_object(k.scene.managed("CanvasRenderer", renderer)), active);
    EXPECT_TRUE(ui.active_cached(k.scene.managed("GameObject", active)));
    EXPECT_FALSE(ui.native_active_cached(k.scene.native_game_object(transform, 0)));
    EXPECT_EQ(pending_read([&] { ui.native_active_cached(unresolved); }), "Current hierarchy activity cache unresolved");
    EXPECT_EQ(pending_read([&] { ui.component_game_object(k.scene.managed("CanvasRenderer", 0)); }), "Current raycast component was destroyed");
    EXPECT_EQ(pending_read([&] { ui.component_game_object(k.scene.managed("CanvasRenderer", k.scene.native_renderer(0, false, 0))); }),
              "Current raycast GameObject unavailable");
    EXPECT_EQ(value_refusal([&] { ui.component_game_object(k.scene.managed("GameObject", active)); }),
              "Current raycast target is not a source Unity Component");
    // Function extents from the exception table.
    const auto& getter = fixtures::unity_getters()[3];
    EXPECT_EQ(ui.function_bytes(getter.offset).size(), getter.size);
    EXPECT_EQ(value_refusal([&] { ui.function_bytes(getter.offset + 1); }), "Named native UI getter source extent unsupported");
    EXPECT_EQ(value_refusal([&] { ui.function_bytes(getter.offset, getter.size - 1); }), "Named native UI getter source extent unsupported");
    EXPECT_EQ(value_refusal([&] { ui.function_bytes(0xF000000); }), "Named native UI getter lacks a bounded source extent");
    EXPECT_EQ(value_refusal([&] { ui.file_bytes(0x10, 4); }), "Named UI getter lies outside pinned executable section");
}

// ---- nullable 32-bit integers ----

struct NullableKit : UiKit {
    std::uint64_t value_class = 0;
    std::uint64_t holder_class = 0;
    std::uint64_t generic_record = 0;
    std::uint64_t field_type = 0;
    json declaration;

    explicit NullableKit(std::uint8_t runtime_code = fixtures::T_GENERICINST, std::uint8_t value_code = fixtures::T_I4,
                         const std::string& closed_name = "Nullable`1") {
        fixtures::ClassDesc closed;
        closed.name = closed_name;
        closed.namespace_ = "System";
        closed.value_type = true;
        closed.fields = {{"hasValue", fixtures::T_BOOLEAN, 16}, {"value", value_code, 20}};
        value_class = b.klass(closed);
        const std::uint64_t definition = b.klass({"Nullable`1", "System"});
        if (runtime_code == fixtures::T_GENERICINST) {
            field_type = b.generic_instance_type(definition, value_class);
            generic_record = k_image_u64(field_type);
        } else {
            field_type = b.type_record(runtime_code, 0);
        }
        fixtures::ClassDesc holder;
        holder.name = "Holder";
        holder.namespace_ = "Game";
        holder.fields = {{"count", fixtures::T_GENERICINST, 16, 0, field_type}, {"after", fixtures::T_I4, 24}};
        holder_class = b.klass(holder);
        const json argument = {{"type_code", 8}, {"attributes", 0}};
        const json count_type = {{"type_code", 21}, {"name", "Nullable`1"}, {"namespace", "System"}, {"arguments", json::array({argument})}};
        json count = {{"name", "count"}, {"index", 0}, {"offset", 16}};
        count["type"] = count_type;
        json after = {{"name", "after"}, {"index", 1}, {"offset", 24}};
        after["type"] = json{{"type_code", 8}};
        declaration = {{"name", "Holder"}, {"namespace", "Game"}};
        declaration["fields"] = json::array({count, after});
    }
    std::uint64_t k_image_u64(std::uint64_t a) { return image.read_u64(a); }
    std::uint64_t holder(std::uint8_t presence, std::int32_t value) {
        const std::uint64_t o = b.object(holder_class);
        b.u8(o + 16, presence);
        b.i32(o + 20, value);
        return o;
    }
    std::optional<std::int32_t> read(std::uint64_t o, const json& d) { return read_nullable_int32(open(), o, d, "count"); }
};

TEST(NativeUnityUiTest, NullableInt32Fields) {
    {
        NullableKit k;
        EXPECT_EQ(k.read(k.holder(1, -7), k.declaration), -7);
        EXPECT_EQ(k.read(k.holder(0, 99), k.declaration), std::nullopt);
    }
    struct Case {
        std::string what;
        std::function<std::string()> run;
        std::string error;
    };
    const auto with_declaration = [](std::function<void(json&)> change) {
        return [change] {
            NullableKit k;
            json d = k.declaration;
            change(d);
            return value_refusal([&] { k.read(k.holder(1, 1), d); });
        };
    };
    const auto with_kit = [](std::function<void(NullableKit&)> change, std::uint8_t presence = 1) {
        return [change, presence] {
            NullableKit k;
            change(k);
            return value_refusal([&] { k.read(k.holder(presence, 1), k.declaration); });
        };
    };
    const std::vector<Case> cases = {
        {"declared type", with_declaration([](json& d) { d["fields"][0]["type"]["name"] = "Nullable`2"; }), "nullable_int32_source_type_mismatch"},
        {"declared argument", with_declaration([](json& d) { d["fields"][0]["type"]["arguments"][0]["type_code"] = 9; }),
         "nullable_int32_source_argument_mismatch"},
        {"no declared field after it", with_declaration([](json& d) { d["fields"].erase(1); }), "current_nullable_int32_offsets_outside_source_span"},
        {"running type", [] {
             NullableKit k(fixtures::T_I8);
             return value_refusal([&] { k.read(k.holder(1, 1), k.declaration); });
         }, "nullable_int32_current_type_mismatch"},
        {"generic record missing", with_kit([](NullableKit& k) { k.b.u64(k.field_type, 0); }), "current_nullable_int32_generic_missing"},
        {"closed class not initialised", with_kit([](NullableKit& k) { k.b.u64(k.generic_record + 24, 0); }),
         "current_nullable_int32_closed_class_not_initialized"},
        {"closed class of another name", [] {
             NullableKit k(fixtures::T_GENERICINST, fixtures::T_I4, "Nullable`2");
             return value_refusal([&] { k.read(k.holder(1, 1), k.declaration); });
         }, "current_nullable_int32_closed_class_mismatch"},
        {"value field of another type", [] {
             NullableKit k(fixtures::T_GENERICINST, fixtures::T_U4);
             return value_refusal([&] { k.read(k.holder(1, 1), k.declaration); });
         }, "current_nullable_int32_field_types_changed"},
        {"presence tag 2", with_kit([](NullableKit&) {}, 2), "current_nullable_int32_presence_tag_invalid"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run(), c.error) << c.what;
}

// ---- canvas rules ----


TEST(NativeCanvasRulesTest, RenderModeThroughTheRootAndTheCameraCache) {
    struct Case {
        std::string what;
        std::int32_t mode;
        std::int32_t camera;
        bool cached;
        std::int64_t answer;  // -1: pending
    };
    const std::vector<Case> cases = {
        {"overlay", 0, 0, false, 0},
        {"camera id 0", 1, 0, false, 0},
        {"negative id absent", 1, -5, false, 0},
        {"positive id absent", 1, 5, false, -1},
        {"camera present", 1, 5, true, 1},
        {"negative id present", 1, -5, true, 1},
        {"world", 2, 0, false, 2},
    };
    for (const auto& c : cases) {
        CanvasKit k;
        const std::uint64_t root = k.canvas_at(0, {0, c.mode, c.camera});
        const std::uint64_t child = k.canvas_at(1, {0, 0, 0, root});
        k.scene.object_cache(c.cached ? std::vector<std::pair<std::int32_t, std::uint64_t>>{{7, 0x1234}, {c.camera, 0x5678}}
                                      : std::vector<std::pair<std::int32_t, std::uint64_t>>{{7, 0x1234}});
        auto ui = k.ui();
        const std::uint64_t managed = k.managed_canvas(child);
        if (c.answer < 0) {
            EXPECT_EQ(pending_read([&] { ui.scalar(managed, "Canvas", "get_renderMode"); }),
                      "Current Canvas camera reference is not in the existing Unity object cache")
                << c.what;
        } else {
            EXPECT_EQ(ui.scalar(managed, "Canvas", "get_renderMode"), c.answer) << c.what;
        }
    }
    CanvasKit k;
    const std::uint64_t odd = k.canvas_at(0, {0, 3});
    auto ui = k.ui();
    EXPECT_EQ(value_refusal([&] { ui.scalar(k.managed_canvas(odd), "Canvas", "get_renderMode"); }),
              "Current Canvas render mode is outside the original enum");
    EXPECT_EQ(value_refusal([&] { ui.scalar(k.managed_canvas(odd), "Canvas", "get_pixelRect"); }),
              "Native UI scalar getter is outside selected scope");
}

TEST(NativeCanvasRulesTest, SortingRenderOrderCullAndDepth) {
    CanvasKit k;
    const std::uint64_t root = k.canvas_at(0, {0, 0, 0, 0, 3});
    const std::uint64_t overriding = k.canvas_at(1, {0, 0, 0, root, 9, true});
    const std::uint64_t plain = k.canvas_at(2, {0, 0, 0, overriding, 40});
    const std::uint64_t under_root = k.canvas_at(3, {0, 0, 0, root, 41});
    const std::uint64_t own = k.canvas_at(4, {0, 0, 0, root, -2, true});
    k.scene.canvas_manager({root, overriding, plain});
    auto ui = k.ui();
    const auto sorting = [&](std::uint64_t c) { return ui.scalar(k.managed_canvas(c), "Canvas", "get_sortingOrder"); };
    EXPECT_EQ(sorting(plain), 9);
    EXPECT_EQ(sorting(under_root), 3);
    EXPECT_EQ(sorting(own), -2);
    const auto order = [&](std::uint64_t c) { return ui.scalar(k.managed_canvas(c), "Canvas", "get_renderOrder"); };
    EXPECT_EQ(order(overriding), 1);
    EXPECT_EQ(order(own), 3);
    const auto renderer = [&](std::uint8_t cull, bool has_depth, std::int32_t depth, const char* method) {
        return ui.scalar(k.scene.managed("CanvasRenderer", k.scene.native_renderer(cull, has_depth, depth)), "CanvasRenderer", method);
    };
    EXPECT_EQ(renderer(1, true, 4, "get_cull"), 1);
    EXPECT_EQ(renderer(0, true, 4, "get_absoluteDepth"), 4);
    EXPECT_EQ(renderer(0, false, 4, "get_absoluteDepth"), -1);

    // A cyclic parent chain, and a missing manager.
    CanvasKit c;
    const std::uint64_t a = c.canvas_at(0);
    const std::uint64_t b = c.canvas_at(1, {0, 0, 0, a});
    c.b.u64(a + 456, b);
    auto ui2 = c.ui();
    EXPECT_EQ(pending_read([&] { ui2.scalar(c.managed_canvas(b), "Canvas", "get_sortingOrder"); }),
              "Current Canvas parent chain is cyclic or exceeds source traversal bound");
    EXPECT_EQ(pending_read([&] { ui2.scalar(c.managed_canvas(b), "Canvas", "get_renderOrder"); }), "Current Canvas manager is unavailable");
}

TEST(NativeCanvasRulesTest, TheObjectCacheHashAndItsShape) {
    const std::vector<std::pair<std::int64_t, std::uint32_t>> known = {
        {0, 0x6b4ed927u}, {1, 0xb48681b6u}, {2, 0xe267b84cu}, {12345, 0xb6523c53u}, {-1, 0xfe64c182u}, {-2, 0x7e1dcac2u}, {0x7fffffff, 0xeb5744b1u},
    };
    for (const auto& [id, hash] : known) EXPECT_EQ(instance_id_hash(static_cast<std::uint32_t>(id)), hash) << id;

    // Ids that collide on a small table are all found.
    {
        CanvasKit k;
        std::vector<std::pair<std::int32_t, std::uint64_t>> entries;
        for (std::int32_t id = 1; id <= 12; ++id) entries.emplace_back(id, 0x1000 + id);
        k.scene.object_cache(entries, 16);
        auto ui = k.ui();
        for (const auto& [id, object] : entries) EXPECT_EQ(cached_object(ui, id), object) << id;
        EXPECT_EQ(cached_object(ui, 0), std::nullopt);
        EXPECT_EQ(cached_object(ui, -3), std::nullopt);
    }
    const std::vector<std::pair<std::string, std::function<void(CanvasKit&, std::uint64_t)>>> shapes = {
        {"no bucket array", [](CanvasKit& k, std::uint64_t table) { k.b.u64(table, 0); }},
        {"mask not a multiple of 8", [](CanvasKit& k, std::uint64_t table) { k.b.u32(table + 8, 0x7C); }},
        {"mask + 8 not a power of two", [](CanvasKit& k, std::uint64_t table) { k.b.u32(table + 8, 0x50); }},
        {"table too large", [](CanvasKit& k, std::uint64_t table) { k.b.u32(table + 8, 8'388'608); }},
    };
    for (const auto& [what, change] : shapes) {
        CanvasKit k;
        k.scene.object_cache({{1, 0x1001}});
        change(k, k.image.read_u64(fixtures::UNITY_BASE + fixtures::UNITY_OBJECT_CACHE_GLOBAL));
        auto ui = k.ui();
        EXPECT_EQ(value_refusal([&] { cached_object(ui, 1); }), "Current Unity object cache shape changed") << what;
    }
}

TEST(NativeCanvasRulesTest, TheNearestAncestorCanvasOwnsATransform) {
    // Entries: 0 window root, 1 outer canvas, 2 inner canvas, 3 target.
    CanvasKit k;
    k.scene.transform(k.h, 0, -1);
    k.scene.transform(k.h, 1, 0);
    k.scene.transform(k.h, 2, 1);
    k.scene.transform(k.h, 3, 2);
    k.scene.transform(k.h, 4, 0);
    const std::uint64_t outer = k.canvas_at(1);
    const std::uint64_t inner = k.canvas_at(2, {0, 0, 0, outer});
    const std::uint64_t beside = k.canvas_at(4, {0, 0, 0, outer});
    const std::uint64_t target = k.scene.managed("RectTransform", k.scene.native_rect_transform(k.h, 3, {0, 0, 10, 10}));
    auto ui = k.ui();
    EXPECT_EQ(ui.canvas_for_transform(target, {k.managed_canvas(inner)}), inner);
    EXPECT_EQ(ui.canvas_for_transform(target, {k.managed_canvas(beside), k.managed_canvas(inner)}), inner);
    EXPECT_EQ(ui.canvas_for_transform(target, {k.managed_canvas(outer)}), outer);
    EXPECT_EQ(pending_read([&] { ui.canvas_for_transform(target, {k.managed_canvas(k.canvas_at(5))}); }),
              "Current target has no source-linked ancestor Canvas");
    // Two canvases on the same transform.
    const std::uint64_t twin = k.canvas_at(2);
    EXPECT_EQ(pending_read([&] { ui.canvas_for_transform(target, {k.managed_canvas(inner), k.managed_canvas(twin)}); }),
              "Current target ancestor Canvas is ambiguous");
}

TEST(NativeCanvasRulesTest, OverlayRectanglesInClientPixels) {
    const float half = std::sqrt(0.5f);
    const float eighth = static_cast<float>(std::sin(std::numbers::pi / 8));
    const float eighth_w = static_cast<float>(std::cos(std::numbers::pi / 8));
    struct Case {
        std::string what;
        std::array<float, 4> rect;
        fixtures::Trs trs;
        bool allow_clipped;
        std::array<double, 4> client;  // empty error: these
        std::string error;
    };
    const std::vector<Case> cases = {
        {"inside", {10, 20, 100, 50}, {}, false, {10, 1010, 100, 50}, ""},
        {"touching the right edge", {1820, 20, 100, 50}, {}, false, {1820, 1010, 100, 50}, ""},
        {"one pixel beyond", {1821, 20, 100, 50}, {}, false, {}, "Current native overlay target is clipped by client viewport"},
        {"one pixel beyond, clipping allowed", {1821, 20, 100, 50}, {}, true, {1821, 1010, 100, 50}, ""},
        {"turned 90 degrees", {0, 0, 100, 50}, {{500, 500, 0}, {0, 0, half, half}}, false, {450, 480, 50, 100}, ""},
        {"turned 45 degrees", {0, 0, 100, 50}, {{500, 500, 0}, {0, 0, eighth, eighth_w}}, false, {}, "Current rotated native target needs polygon hit testing"},
    };
    for (const auto& c : cases) {
        CanvasKit k;
        k.scene.transform(k.h, 0, -1);
        k.scene.transform(k.h, 1, 0, c.trs);
        const std::uint64_t canvas = k.managed_canvas(k.canvas_at(0));
        const std::uint64_t rect = k.scene.managed("RectTransform", k.scene.native_rect_transform(k.h, 1, c.rect));
        auto ui = k.ui();
        if (!c.error.empty()) {
            EXPECT_EQ(value_refusal([&] { ui.overlay_rect(rect, canvas, {1920, 1080}, c.allow_clipped); }), c.error) << c.what;
            continue;
        }
        const json r = ui.overlay_rect(rect, canvas, {1920, 1080}, c.allow_clipped);
        for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(r["rect_client"][i].get<double>(), c.client[i], 1e-3) << c.what << " " << i;
        EXPECT_EQ(r["coordinate_space"], "physical-client-pixels");
        EXPECT_EQ(r["canvas_mode"], 0);
        EXPECT_EQ(r["transform_verified"], true);
    }
    CanvasKit k;
    k.scene.transform(k.h, 0, -1);
    const std::uint64_t world_canvas = k.canvas_at(0, {0, 2});
    const std::uint64_t rect = k.scene.managed("RectTransform", k.scene.native_rect_transform(k.h, 0, {0, 0, 10, 10}));
    auto ui = k.ui();
    EXPECT_EQ(pending_read([&] { ui.overlay_rect(rect, world_canvas, {1920, 1080}, false, true); }),
              "Current canvas needs a camera projection; overlay-only supplier cannot project it");
    const std::uint64_t overlay = k.canvas_at(0);
    EXPECT_EQ(value_refusal([&] { ui.overlay_rect(rect, overlay, {0, 1080}, false, true); }), "Current physical client viewport required");
}

}  // namespace
}  // namespace mini_torvek
