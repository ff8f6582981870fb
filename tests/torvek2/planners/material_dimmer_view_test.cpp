#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "fixtures/craft_screen.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/escape_receiver.hpp"
#include "fixtures/pointer_processor.hpp"
#include "fixtures/popup_dimmer.hpp"
#include "fixtures/unity_ui.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/detail_panel.hpp"
#include "torvek2/planners/material_close.hpp"
#include "torvek2/planners/material_dimmer.hpp"
#include "torvek2/planners/material_escape.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "source_view_kit.hpp"

namespace torvek2 {
namespace {

namespace md = material_dimmer;
namespace mes = material_escape;
namespace fs = std::filesystem;
using fixtures::error_text;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;

constexpr std::int32_t DIMMER_WINDOW = 31;
constexpr std::int64_t DIMMER_EVENT = 943;

// An open crafting detail popup (window 31) over its black dimmer: the
// dimmer image covers the 1280x720 client, the popup's bottom sheet covers
// [200, 300, 880, 420] and the dimmer's one click registration calls the
// popup's Close through the dispatcher and SetOnClick wrappers. The kit's
// engine root holds the shipped dimmer and escape sources.
struct DimmerKit : testing::SourceViewKit {
    fixtures::EscapeReceiverBuilder esc{b};
    fixtures::UnityUiScene scene{image, b, client.root};
    fixtures::PointerProcessorBuilder pointer{b, scene};
    std::unique_ptr<fixtures::DimmerBuilder> dim;
    fixtures::CraftScreenBuilder::NativeHost host;
    fixtures::DimmerPopup d;
    fixtures::DimmerClick click;
    std::uint64_t image_graphic = 0, sheet_rect = 0, dimmer_native = 0;
    std::unique_ptr<quest_ui_actions::QuestUIActionSession> session;
    mes::DetailPanel panel;
    json ui;
    json frame = {{"frame_id", "frame-7"},
                  {"window_signature", "sig"},
                  {"viewport", {1280, 720}},
                  {"physical_client_rect", {0, 0, 1280, 720}},
                  {"current_context", {{"safe_rect", {0, 0, 1280, 720}}}}};

    explicit DimmerKit(const json* source = nullptr, const std::array<float, 4>& sheet = {200, 300, 880, 420}) {
        pointer.build({{1, {5, 5}, 10.0f, {}}}, {});
        dim = std::make_unique<fixtures::DimmerBuilder>(b, esc, pointer);
        host = fixtures::CraftScreenBuilder::host_in(scene, 16, 720);
        image_graphic = fixtures::CraftScreenBuilder::graphic_in(scene, scene.graphic_class(), host, {0, 0, 1280, 720}, {});
        dimmer_native = image.read_u64(image.read_u64(image_graphic + 16) + 48);
        sheet_rect = fixtures::CraftScreenBuilder::rect_transform_in(scene, host, sheet);
        d = dim->popup(DIMMER_WINDOW, scene.managed("GameObject", dimmer_native), image_graphic, sheet_rect);
        click = dim->click(d.root, d.p.popup, esc.entry(md::POPUP_CLOSE_RVA));
        dim->tables({dim->table({{d.game_object, click.spot}})});

        const json pointer_shapes = pointer.shapes();
        std::vector<json> shapes(pointer_shapes.begin(), pointer_shapes.end());
        shapes.push_back(b.declaration_row(scene.graphic_class()));
        write_sources(shapes);
        ship(md::SOURCE_REF, source);
        ship(mes::SOURCE_REF);

        panel = {d.p.popup, 5001, DIMMER_WINDOW, DIMMER_EVENT};
        ui = {{"surface", "detail"},
              {"source_family", "native_craft"},
              {"recipe_id", 5001},
              {"panel_id", std::to_string(d.p.popup)},
              {"ui_pointer", d.p.popup},
              {"window_id", DIMMER_WINDOW},
              {"close", {{"callback", {{"event_present", true}, {"event_id", DIMMER_EVENT}}}}},
              {"close_missing", json::array()}};
    }
    mes::PanelRead panels() {
        return [this](const std::string&) { return panel; };
    }
    json binding() const {
        return {{"target_id", md::TARGET_ID}, {"target_ui_pointer", d.p.popup}, {"source_family", "native_craft"},
                {"recipe_id", 5001},          {"window_id", DIMMER_WINDOW},     {"event_id", DIMMER_EVENT}};
    }
    std::unique_ptr<md::DimmerView> view() {
        session = quest_session();
        auto v = std::make_unique<md::DimmerView>(*session);
        v->panel_read = panels();
        return v;
    }
    json attach() {
        session = quest_session();
        return md::attach_material_dimmer(*session, ui, frame, panels());
    }
};

TEST(DimmerView, TheShippedSourcePinsTheKitsClientAndItsLoadedMethods) {
    ASSERT_NO_FATAL_FAILURE(testing::expect_shipped_is_kit_document(md::SOURCE_REF, fixtures::dimmer_source()));

    DimmerKit k;
    auto view = k.view();
    EXPECT_NO_THROW(view->verify_methods());
    // The dispatcher wrapper as loaded.
    k.b.u8(k.esc.entry(md::DISPATCHER_WRAPPER_RVA) + 3, 0xCC);
    EXPECT_EQ(error_text<MemoryValueError>([&] { view->verify_methods(); }),
              std::string(mes::MSG_METHOD_CHANGED) + "<>c__DisplayClass3_0.<AddClickEvent>b__0");
}

TEST(DimmerView, ASourceOfAnotherClientBuildIsRefused) {
    const json other = fixtures::dimmer_source(2);
    DimmerKit k(&other);
    EXPECT_EQ(error_text<MemoryValueError>([&] { k.view(); }), md::MSG_VERSION_MISMATCH);
}

TEST(DimmerView, TheDimmerOffersItsLargestExposedBandToThePointerProtocol) {
    DimmerKit k;
    auto view = k.view();
    const auto [candidate, snapshot] = view->observe(k.binding(), k.frame);
    // The popup leaves 300 px above it and nothing below: the upper band.
    EXPECT_EQ((*candidate)["full_dimmer_rect"], json({0.0, 0.0, 1280.0, 720.0}));
    EXPECT_EQ((*candidate)["rect_client"], json({1.0, 1.0, 1278.0, 298.0}));
    EXPECT_EQ((*candidate)["native_geometry_proof"]["clipped_to_exposed_dimmer"], true);
    EXPECT_EQ((*candidate)["native_geometry_proof"]["popup_rect"], json({200.0, 300.0, 880.0, 420.0}));
    EXPECT_EQ((*candidate)["index"], 1002);
    EXPECT_EQ((*candidate)["tag"], md::TAG);
    EXPECT_EQ((*candidate)["handler_pointer"], k.click.handler);
    EXPECT_EQ((*candidate)["model_event_id"], DIMMER_EVENT);
    EXPECT_EQ((*candidate)["window_kind"], md::WINDOW_KIND);
    EXPECT_EQ((*candidate)["event_kind"], md::EVENT_KIND);
    EXPECT_EQ((*candidate)["target_native_game_object"], k.dimmer_native);
    EXPECT_EQ((*snapshot)["target_id"], md::TARGET_ID);
    EXPECT_EQ((*snapshot)["ui_pointer"], k.d.p.popup);
    EXPECT_EQ((*snapshot)["source_hash"], material_close::MMML_REVISION);
    const json& semantics = (*snapshot)["pointer_semantics"];
    EXPECT_EQ(semantics["raw_recipe_id"], 5001);
    EXPECT_EQ(semantics["dimmer_pointer"], k.d.dimmer);
    EXPECT_EQ(semantics["close_effect"], md::CLOSE_EFFECT);
    const json& registration = semantics["registration"];
    EXPECT_EQ(registration["spot_pointer"], k.click.spot);
    EXPECT_EQ(registration["game_object_managed"], k.d.game_object);
    EXPECT_EQ(registration["callback"], json({{"pointer", k.click.callback}, {"method", k.esc.entry(md::POPUP_CLOSE_RVA)}, {"target", k.d.p.popup}}));
    EXPECT_EQ(registration["lifecycle_rows"], json::array({{{"key", k.d.root}, {"value", k.click.spot}}}));

    // The detail record carries the same pair.
    const json ui = k.attach();
    ASSERT_TRUE(ui.contains("dimmer_close")) << ui["close_missing"].dump();
    EXPECT_EQ(ui["dimmer_close"]["candidate"]["rect_client"], (*candidate)["rect_client"]);
    EXPECT_EQ(ui["close_missing"], json::array());
    // The observers' close geometry takes the dimmer and leaves Escape unread.
    k.session = k.quest_session();
    const json through_close = material_close::attach_material_close_geometry(*k.session, k.ui, k.frame, k.panels());
    EXPECT_EQ(through_close["dimmer_close"]["snapshot"]["pointer_semantics"], ui["dimmer_close"]["snapshot"]["pointer_semantics"]);
    EXPECT_EQ(through_close["dimmer_close"]["candidate"]["rect_client"], (*candidate)["rect_client"]);
    EXPECT_EQ(through_close["key_receiver_confirmed"], false);
    EXPECT_FALSE(through_close.contains("escape_binding"));
    // Other surfaces pass unchanged.
    k.ui["surface"] = "facility";
    EXPECT_EQ(k.attach(), k.ui);
}

TEST(DimmerView, ADimmerThatIsNotProvenToCloseTheOwnedPopupIsPending) {
    const struct {
        const char* name;
        std::function<void(DimmerKit&)> change;
        std::string missing;
    } cases[] = {
        {"a callback closing another popup",
         [](DimmerKit& k) { k.b.u64(k.click.callback + 32, k.esc.popup().popup); },
         std::string(md::MSG_NOT_POPUP_CLOSE)},
        {"a multicast callback", [](DimmerKit& k) { k.b.u64(k.click.callback + 112, k.b.pointer_array(k.esc.klass("Action"), {k.click.callback, k.click.callback})); },
         std::string(md::MSG_MULTICAST)},
        {"a click already dispatched this frame", [](DimmerKit& k) { k.b.u8(k.dim->dispatcher + 16, 1); }, std::string(md::MSG_FRAME_CONSUMED)},
        {"another dispatcher's wrapper", [](DimmerKit& k) { k.b.u64(k.click.dispatcher_closure + 16, k.dim->object("ClickEventDispatcher")); },
         std::string(md::MSG_OTHER_DISPATCHER)},
        {"another dispatcher wrapper method", [](DimmerKit& k) { k.b.u64(k.click.dispatcher_action + 16, k.esc.entry(md::POPUP_CLOSE_RVA)); },
         std::string(md::MSG_DISPATCHER_WRAPPER)},
        {"no SetOnClick wrapper", [](DimmerKit& k) { k.b.u64(k.click.set_onclick_action + 16, k.esc.entry(md::POPUP_CLOSE_RVA)); },
         std::string(md::MSG_SET_ON_CLICK)},
        {"a spot of another root", [](DimmerKit& k) { k.b.u64(k.click.spot + 16, k.esc.root("UIGameObject", k.esc.node(false))); },
         std::string(md::MSG_SPOT_TARGET)},
        {"the spot registered in two tables",
         [](DimmerKit& k) { k.dim->tables({k.dim->table({{k.d.game_object, k.click.spot}}), k.dim->table({{k.d.game_object, k.click.spot}})}); },
         std::string(md::MSG_NOT_UNIQUE)},
        {"only a table of other generic arguments", [](DimmerKit& k) { k.dim->tables({k.dim->table({{k.d.game_object, k.click.spot}}, 73587, 54987)}); },
         std::string(md::MSG_NOT_UNIQUE)},
        {"a player holding another popup", [](DimmerKit& k) { k.b.u64(k.d.player + 16, k.esc.popup().popup); }, std::string(md::MSG_PLAYER)},
        {"a disposed dimmer root", [](DimmerKit& k) { k.b.u8(k.image.read_u64(k.d.root + 24) + 16, 1); }, std::string(md::MSG_ROOT_DISPOSED)},
        {"a closing window", [](DimmerKit& k) { k.b.u8(k.d.window + 16, 1); }, std::string(md::MSG_WINDOW_BUSY)},
        {"a layout-dirty window", [](DimmerKit& k) { k.b.u8(k.d.window + 17, 1); }, std::string(md::MSG_WINDOW_BUSY)},
        {"a sheet that cannot close", [](DimmerKit& k) { k.b.u8(k.d.sheet + 16, 0); }, std::string(md::MSG_NOT_CLOSABLE)},
        {"a sheet still adjusting", [](DimmerKit& k) { k.b.u8(k.d.sheet + 17, 1); }, std::string(md::MSG_ADJUSTING)},
        {"no window of the popup's id",
         [](DimmerKit& k) {
             k.ui["window_id"] = DIMMER_WINDOW + 5;
             k.panel.window_id = DIMMER_WINDOW + 5;
         },
         std::string(md::MSG_WINDOW_NOT_UNIQUE)},
        {"another detail popup", [](DimmerKit& k) { k.panel.pointer = k.esc.popup().popup; }, std::string(mes::MSG_DETAIL_CHANGED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DimmerKit k;
        c.change(k);
        const json ui = k.attach();
        EXPECT_FALSE(ui.contains("dimmer_close"));
        EXPECT_EQ(ui["close_missing"], json::array({std::string(md::CLOSE_MISSING_PREFIX) + c.missing}));
    }
}

TEST(DimmerView, ChangedShapesAreValueErrors) {
    const struct {
        const char* name;
        std::function<void(DimmerKit&)> change;
        std::string message;
    } cases[] = {
        {"two spots of the dimmer in one table",
         [](DimmerKit& k) {
             const auto second = k.dim->click(k.d.root, k.d.p.popup, k.esc.entry(md::POPUP_CLOSE_RVA));
             k.dim->tables({k.dim->table({{k.d.game_object, k.click.spot}, {k.d.game_object, second.spot}})});
         },
         std::string(md::MSG_DUPLICATE_SPOTS)},
        {"a dispatcher of another event system", [](DimmerKit& k) { k.b.u64(k.dim->dispatcher + 24, k.dim->object("UIEventSpotPicker")); },
         std::string(md::MSG_EVENT_SYSTEM)},
        {"a window whose own id differs", [](DimmerKit& k) { k.b.i32(k.d.window + 24, DIMMER_WINDOW + 1); }, std::string(md::MSG_WINDOW_ID)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DimmerKit k;
        c.change(k);
        auto view = k.view();
        EXPECT_EQ(error_text<MemoryValueError>([&] { view->observe(k.binding(), k.frame); }), c.message);
    }
}

TEST(DimmerView, APopupCoveringTheWholeSafeDimmerLeavesNothingToProbe) {
    DimmerKit k(nullptr, {0, 0, 1280, 720});
    auto view = k.view();
    EXPECT_EQ(error_text<MapReadPending>([&] { view->observe(k.binding(), k.frame); }), md::MSG_COVERED);
}

// The binder over the record the kit's dimmer attached, at a fixed instant.
struct BoundDimmer : DimmerKit {
    static constexpr const char* AT = "2026-12-16T06:00:10.000000+00:00";
    json snapshot = {{"input_owner", {{"continuous", true}, {"epoch", 3}, {"observed_at", AT}}},
                     {"session_id", "s-1"},
                     {"character_id", 77},
                     {"process_started_at", "2026-12-16T05:00:00.000000+00:00"}};
    json record;
    BoundDimmer() {
        record = attach();
        json& close = record["dimmer_close"];
        close["candidate"]["native_geometry_proof"]["observed_at"] = AT;
        close["snapshot"]["pointer_state"]["observed_at"] = AT;
        close["candidate"]["pointer_state"] = close["snapshot"]["pointer_state"];
        json f = frame;
        f["captured_at"] = AT;
        f["session_id"] = "s-1";
        f["character_id"] = 77;
        f["process_started_at"] = "2026-12-16T05:00:00.000000+00:00";
        record["frame"] = f;
        record["observed_at"] = AT;
        for (const char* key : {"session_id", "character_id", "process_started_at"}) record[key] = f[key];
    }
};

TEST(DimmerBinding, TheDimmerIsAlwaysProbedFirst) {
    BoundDimmer k;
    ASSERT_TRUE(k.record.contains("dimmer_close")) << k.record["close_missing"].dump();
    const json target = md::bind_dimmer_target(TORVEK_BIN_DIR, k.record, k.snapshot);
    EXPECT_EQ(target["status"], "ready");
    EXPECT_EQ(target["input_kind"], "pointer_probe");
    EXPECT_EQ(target["rect_client"], json({1.0, 1.0, 1278.0, 298.0}));
    EXPECT_EQ(target["source_rect"], json({1.0, 1.0, 1279.0, 299.0}));
    EXPECT_EQ(target["probe_context"]["source_family"], "native_craft");
    EXPECT_EQ(target["probe_context"]["recipe_id"], 5001);
    EXPECT_EQ(target["probe_context"]["event_kind"], md::EVENT_KIND);
    EXPECT_EQ(target["runtime_input_authorized"], false);
    EXPECT_EQ(target["live_verified"], false);
    EXPECT_EQ(target["source_refs"][0], std::string(md::SOURCE_REF) + "#sha256=" +
                                            base::sha256_hex(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(md::SOURCE_REF))));

    // The return planner's close binder answers a detail with the same target.
    json record = k.record;
    record["source_revision"] = material_close::MMML_REVISION;
    record["stable"] = true;
    EXPECT_EQ(material_close::bind_material_close_target(TORVEK_BIN_DIR, record, k.snapshot), target);

    // The dispatch-time read answers the same scene for the probe's context.
    k.session = k.quest_session();
    const auto [candidate, snapshot] = md::dimmer_scene_reader(*k.session, target["probe_context"], k.frame, k.panels());
    EXPECT_EQ((*candidate)["rect_client"], target["rect_client"]);
    EXPECT_EQ((*snapshot)["pointer_semantics"]["registration"], k.record["dimmer_close"]["snapshot"]["pointer_semantics"]["registration"]);
}

TEST(DimmerBinding, AnotherOwnerOrPopupIsRefused) {
    const struct {
        const char* name;
        std::function<void(BoundDimmer&)> change;
        std::string message;
    } cases[] = {
        {"no dimmer read", [](BoundDimmer& k) { k.record.erase("dimmer_close"); }, std::string(material_close::MSG_DETAIL_NOT_JOINED)},
        {"a frame of another session", [](BoundDimmer& k) { k.record["frame"]["session_id"] = "s-2"; }, std::string(md::MSG_FRAME_OWNER)},
        {"a snapshot of another character", [](BoundDimmer& k) { k.snapshot["character_id"] = 78; }, std::string(md::MSG_FRAME_OWNER)},
        {"a process start from the preflight only",
         [](BoundDimmer& k) {
             k.snapshot.erase("process_started_at");
             k.snapshot["window_preflight"] = {{"selected", {{"process_started_at", "2026-12-16T04:00:00.000000+00:00"}}}};
         },
         std::string(md::MSG_FRAME_OWNER)},
        {"a stale record", [](BoundDimmer& k) { k.record["observed_at"] = "2026-12-16T06:00:00.000000+00:00"; }, std::string(md::MSG_FRAME_STALE)},
        {"another window", [](BoundDimmer& k) { k.record["window_id"] = DIMMER_WINDOW + 1; }, std::string(md::MSG_POPUP_CHANGED)},
        {"another close event", [](BoundDimmer& k) { k.record["close"]["callback"]["event_id"] = DIMMER_EVENT + 1; },
         std::string(md::MSG_POPUP_CHANGED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoundDimmer k;
        c.change(k);
        EXPECT_EQ(error_text<std::invalid_argument>([&] { md::bind_dimmer_target(TORVEK_BIN_DIR, k.record, k.snapshot); }), c.message);
    }
}

}  // namespace
}  // namespace torvek2
