#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/escape_receiver.hpp"
#include "fixtures/pointer_processor.hpp"
#include "fixtures/unity_ui.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/records/detail_panel.hpp"
#include "torvek2/planners/material_close.hpp"
#include "torvek2/planners/material_escape.hpp"
#include "torvek2/ui/material_escape_native.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "source_view_kit.hpp"

namespace torvek2 {
namespace {

namespace mes = material_escape;
namespace fs = std::filesystem;
using fixtures::error_text;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;

json shipped_escape_source() { return testing::shipped_source(mes::SOURCE_REF); }

// The typed quest UI kit with the Escape receiver's objects and the shipped
// escape source in its engine root.
struct EscapeViewKit : testing::SourceViewKit {
    fixtures::EscapeReceiverBuilder esc{b};
    std::unique_ptr<quest_ui_actions::QuestUIActionSession> session;

    // The shipped escape source, byte for byte, or `source`.
    explicit EscapeViewKit(const json* source = nullptr) {
        write_sources();
        ship(mes::SOURCE_REF, source);
    }
    mes::EscapeView view() {
        session = quest_session();
        return mes::EscapeView(*session);
    }
};

TEST(EscapeView, TheShippedSourcePinsTheKitsClientAndItsLoadedMethods) {
    ASSERT_NO_FATAL_FAILURE(testing::expect_shipped_is_kit_document(mes::SOURCE_REF, fixtures::escape_receiver_source()));

    EscapeViewKit k;
    mes::EscapeView view = k.view();
    EXPECT_NO_THROW(view.verify_methods());
    EXPECT_EQ(view.source_ref(), std::string(mes::SOURCE_REF) + "#sha256=" +
                                     base::sha256_hex(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(mes::SOURCE_REF))));
}

TEST(EscapeView, ASourceOfAnotherClientBuildIsRefused) {
    json other = fixtures::escape_receiver_source(2);
    EscapeViewKit k(&other);
    EXPECT_EQ(error_text<MemoryValueError>([&] { k.view(); }), mes::MSG_VERSION_MISMATCH);
}

TEST(EscapeView, MethodBytesArePinnedInTheFileAndInTheRunningClient) {
    {
        EscapeViewKit k;
        // One byte of the popup's Close as loaded.
        k.b.u8(k.esc.entry(mes::POPUP_CLOSE_RVA) + 7, 0xCC);
        EXPECT_EQ(error_text<MemoryValueError>([&] { k.view().verify_methods(); }),
                  std::string(mes::MSG_METHOD_CHANGED) + "MMMLPopupUIInstanceBase.Close");
    }
    {
        json source = shipped_escape_source();
        source["methods"][2]["sha256"] = std::string(64, '0');
        EscapeViewKit k(&source);
        EXPECT_EQ(error_text<MemoryValueError>([&] { k.view().verify_methods(); }), mes::MSG_METHOD_HASH);
    }
}

TEST(EscapeView, CallbacksAreUnwrappedAtMostTwice) {
    EscapeViewKit k;
    const std::uint64_t popup = k.esc.object("<>c__DisplayClass10_0");
    const std::uint64_t close = k.esc.entry(mes::POPUP_CLOSE_RVA);
    const std::uint64_t direct = k.esc.delegate(popup, close);
    const json identity = {{"callback_pointer", direct}, {"callback_method", close}, {"callback_target", popup}};
    const std::uint64_t multicast = k.esc.delegate(popup, close, {direct, direct});
    const struct {
        const char* name;
        std::uint64_t delegate;
        std::string outcome;  // "=" for the identity
    } cases[] = {
        {"a plain delegate", direct, "="},
        {"wrapped once", k.esc.wrapped(direct), "="},
        {"wrapped twice", k.esc.wrapped(k.esc.wrapped(direct)), "="},
        {"wrapped three times", k.esc.wrapped(k.esc.wrapped(k.esc.wrapped(direct))), std::string(mes::MSG_WRAPPER_BOUND)},
        {"multicast", multicast, std::string(mes::MSG_MULTICAST)},
        {"a wrapper around a multicast", k.esc.wrapped(multicast), std::string(mes::MSG_MULTICAST)},
        {"no delegate", 0, std::string(mes::MSG_OBJECT_ABSENT) + "MulticastDelegate"},
    };
    mes::EscapeView view = k.view();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json got;
        const std::string text = error_text<mini_torvek::MemoryError>([&] { got = view.callback(c.delegate); }, "=");
        EXPECT_EQ(text, c.outcome);
        if (c.outcome == "=") {
            EXPECT_EQ(got, identity);
        }
    }
}

TEST(EscapeView, DisposalIsReadFromTheVirtualNodeBehindTheRootObject) {
    EscapeViewKit k;
    const struct {
        const char* kind;
        bool disposed;
    } cases[] = {{"UIGameObject", false}, {"UIGameObject", true}, {"UIChildTransform", false},
                 {"UIChildTransform", true}, {"VirtualUIObjectNode", false}, {"VirtualUIObjectNode", true}};
    std::vector<std::uint64_t> roots;
    for (const auto& c : cases) roots.push_back(k.esc.root(c.kind, k.esc.node(c.disposed)));
    const std::uint64_t stranger = k.esc.object("Action");
    const std::uint64_t orphan = k.esc.object("UIGameObject");  // no virtual node yet
    mes::EscapeView view = k.view();
    for (std::size_t i = 0; i < roots.size(); ++i) EXPECT_EQ(view.disposed(roots[i]), cases[i].disposed) << cases[i].kind;
    EXPECT_EQ(error_text<MapReadPending>([&] { view.disposed(stranger); }), std::string(mes::MSG_LIFECYCLE_IMPLEMENTATION) + "Action");
    EXPECT_EQ(error_text<MapReadPending>([&] { view.disposed(orphan); }), std::string(mes::MSG_OBJECT_ABSENT) + "VirtualUIObjectNode");
}

TEST(EscapeView, ValuesAreTypedWatchedAndStrict) {
    EscapeViewKit k;
    const std::uint64_t node = k.esc.node(false);
    const std::uint64_t target = k.esc.object("UIGameObject");
    const std::uint64_t action = k.esc.delegate(target, 0x1234);
    mes::EscapeView view = k.view();
    // The Delegate's members are found two classes up from the Action.
    EXPECT_EQ(view.value(action, "Delegate", "m_target"), target);
    EXPECT_EQ(view.value(action, "Delegate", "method_ptr"), 0x1234);
    EXPECT_EQ(view.value(action, "Delegate", "method_ptr", "i32"), 0x1234);
    EXPECT_EQ(view.value(node, "VirtualUIObjectNode", "<IsDisposed>k__BackingField"), false);
    EXPECT_NO_THROW(k.session->assert_stable());

    k.b.u8(node + 16, 2);
    EXPECT_EQ(error_text<MemoryValueError>([&] { view.value(node, "VirtualUIObjectNode", "<IsDisposed>k__BackingField"); }),
              mes::MSG_INVALID_BOOL);
    // The first read of the flag is watched: its change fails the session.
    EXPECT_EQ(error_text<MapReadPending>([&] { k.session->assert_stable(); }), quest_ui_actions::MSG_QUEST_UI_CHANGED);

    EXPECT_EQ(error_text<MemoryValueError>([&] { view.value(node, "UIGameObject", "virtualObject"); }),
              std::string(mes::MSG_ANCESTOR_MISMATCH) + "UIGameObject");
    EXPECT_EQ(error_text<MemoryValueError>([&] { view.value(node, "Stranger", "x"); }), std::string(mes::MSG_AMBIGUOUS_TYPE) + "Stranger");
}

TEST(EscapeView, DeclaredMembersMustBeTheLiveFieldsWithTheirTypeCodes) {
    const struct {
        const char* name;
        std::function<void(json&)> change;
        std::string message;
    } cases[] = {
        {"another type code", [](json& s) { s["classes"][4]["fields"][0]["type"]["type_code"] = 8; },
         std::string(mes::MSG_FIELD_CHANGED) + "VirtualUIObjectNode.<IsDisposed>k__BackingField"},
        {"a member the class lacks", [](json& s) { s["classes"][4]["fields"].push_back({{"name", "gone"}, {"type", {{"type_code", 2}}}}); },
         std::string(mes::MSG_FIELD_CHANGED) + "VirtualUIObjectNode.gone"},
        {"another namespace", [](json& s) { s["classes"][4]["namespace"] = "MM.Client.Other"; },
         std::string(mes::MSG_ANCESTOR_MISMATCH) + "VirtualUIObjectNode"},
        {"two declarations", [](json& s) { s["classes"].push_back(s["classes"][4]); },
         std::string(mes::MSG_AMBIGUOUS_TYPE) + "VirtualUIObjectNode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json source = shipped_escape_source();
        c.change(source);
        EscapeViewKit k(&source);
        const std::uint64_t node = k.esc.node(true);
        EXPECT_EQ(error_text<MemoryValueError>([&] { k.view().disposed(node); }), c.message);
    }
}

TEST(EscapeView, CountsGameListsWithinTheirBound) {
    EscapeViewKit k;
    const std::uint64_t element = k.esc.klass("Action");
    const std::uint64_t three = k.b.list(element, {1, 2, 3});
    const std::uint64_t mm = k.b.mm_list(element, {1, 2}, "MMList`1", true);
    const std::uint64_t readonly = k.b.mm_list(element, {1}, "MMReadOnlyList`1");
    const std::uint64_t stranger = k.esc.object("Action");
    mes::EscapeView view = k.view();
    EXPECT_EQ(view.count(three), 3);
    EXPECT_EQ(view.count(mm), 2);
    EXPECT_EQ(view.count(readonly), 1);
    EXPECT_EQ(view.count(three, 3), 3);
    EXPECT_EQ(error_text<MemoryValueError>([&] { view.count(three, 2); }), mes::MSG_COLLECTION_BOUND);
    EXPECT_EQ(error_text<MapReadPending>([&] { view.count(0); }), mes::MSG_COLLECTION_ABSENT);
    EXPECT_EQ(error_text<MemoryValueError>([&] { view.count(stranger); }), std::string(mes::MSG_UNSUPPORTED_COLLECTION) + "Action");
}

}  // namespace
}  // namespace torvek2

namespace torvek2 {
namespace {

// The kit with the Stage back-button path installed.
struct StageKit : EscapeViewKit {
    fixtures::EscapeStage st;
    StageKit() {
        json plan = map.plan;
        st = esc.stage(plan);
        write_rules(plan, character.plan, map.key_plan, {{"current_map_layout", testing::layout_rule()}});
    }
};

TEST(EscapeView, TheStageRuleDispatchesBackToAPopupOnlyWhenNothingElseOwnsIt) {
    const struct {
        const char* name;
        std::function<void(StageKit&)> change;
        std::string pending;  // empty: dispatched
    } cases[] = {
        {"the kit's idle stage", [](StageKit&) {}, ""},
        {"one waiting-indicator handle", [](StageKit& k) { k.b.i32(k.st.waiting_handles + 24, 1); }, std::string(mes::MSG_WAITING_INDICATOR)},
        {"a playing cutscene", [](StageKit& k) { k.b.u64(k.st.cutscenes + 16, k.st.service); }, std::string(mes::MSG_CUTSCENE)},
        {"a running state task", [](StageKit& k) { k.b.i32(k.st.service + 16, 1); }, std::string(mes::MSG_STATE_BUSY)},
        {"a queued history back", [](StageKit& k) { k.b.i32(k.st.service + 20, 2); }, std::string(mes::MSG_STATE_BUSY)},
        {"an earlier rule of another kind",
         [](StageKit& k) {
             const std::uint64_t other = k.b.klass({"OtherUIStateRule", "MM.Client.Other", k.b.object_class(), {}, 16});
             k.b.u64(k.st.rule_instances[0] + 16, k.b.object(other));
         },
         std::string(mes::MSG_RULE_UNSUPPORTED) + "MM.Client.Other.OtherUIStateRule"},
        {"two Stage rules", [](StageKit& k) { k.b.u64(k.st.rule_instances[0] + 16, k.image.read_u64(k.st.rule_instances[1] + 16)); },
         std::string(mes::MSG_STAGE_RULE)},
        {"a paused stack group", [](StageKit& k) { k.b.i32(k.st.group + 16, 1); }, std::string(mes::MSG_STACK_PAUSED)},
        {"a Notice state", [](StageKit& k) { k.b.i32(k.st.state_lists["Notice"] + 24, 1); }, std::string(mes::MSG_NO_POPUP_DISPATCH)},
        {"a Blocker state", [](StageKit& k) { k.b.i32(k.st.state_lists["Blocker"] + 24, 1); }, std::string(mes::MSG_NO_POPUP_DISPATCH)},
        {"no popup state", [](StageKit& k) { k.b.i32(k.st.state_lists["Popup"] + 24, 0); }, std::string(mes::MSG_NO_POPUP_DISPATCH)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StageKit k;
        c.change(k);
        mes::EscapeView view = k.view();
        json got;
        EXPECT_EQ(error_text<MapReadPending>([&] { got = view.stage_dispatch(); }, ""), c.pending);
        if (c.pending.empty()) {
            EXPECT_EQ(got, json({{"service_pointer", k.st.service},
                                 {"rule_names", {"CommonUIStateRule", "StageUIStateRule"}},
                                 {"stack_counts", {{"Notice", 0}, {"Blocker", 0}, {"Popup", 1}}}}));
            EXPECT_NO_THROW(k.session->assert_stable());
        }
    }
}

TEST(EscapeView, SingletonsComeFromTheirStaticInstanceOfTheirOwnClass) {
    StageKit k;
    mes::EscapeView view = k.view();
    EXPECT_EQ(view.singleton("PresentationSingleton"), k.st.presentation);
    // An instance of another class, then none.
    k.b.u64(k.b.static_data(k.esc.klass("PresentationSingleton")), k.st.framework);
    EXPECT_EQ(error_text<MapReadPending>([&] { view.singleton("PresentationSingleton"); }),
              std::string(mes::MSG_SINGLETON_ABSENT) + "PresentationSingleton");
    k.b.u64(k.b.static_data(k.esc.klass("PresentationSingleton")), 0);
    EXPECT_EQ(error_text<MapReadPending>([&] { view.singleton("PresentationSingleton"); }),
              std::string(mes::MSG_SINGLETON_ABSENT) + "PresentationSingleton");
}

}  // namespace
}  // namespace torvek2

namespace torvek2 {
namespace {

// The Stage kit with a UI system whose execute binder registers back-button
// handlers, each over a Graphic tagged "Back1" (tag id 7) on its own canvas.
struct RegistryKit : StageKit {
    fixtures::UnityUiScene scene{image, b, client.root};
    fixtures::PointerProcessorBuilder pointer{b, scene};
    std::uint64_t tree = scene.hierarchy(8);
    std::int32_t next_index = 1;
    fixtures::EscapeRegistry reg;
    json frame = {{"frame_id", "frame-7"}, {"window_signature", "sig"}, {"input_epoch", 3}};

    RegistryKit() {
        b.u64(tree, 0);
        scene.transform(tree, 0, -1);
        scene.tag_manager({{0, "Untagged"}, {7, "Back1"}, {9, "Other"}});
        pointer.build({{1, {5, 5}, 10.0f, {}}}, {});
        const json pointer_shapes = pointer.shapes();
        std::vector<json> shapes(pointer_shapes.begin(), pointer_shapes.end());
        shapes.push_back(b.declaration_row(scene.graphic_class()));
        write_sources(shapes);
        fs::create_directories((dir / std::string(material_escape_native::SOURCE_REF)).parent_path());
        fs::copy_file(fs::path(TORVEK_BIN_DIR) / std::string(material_escape_native::SOURCE_REF),
                      dir / std::string(material_escape_native::SOURCE_REF), fs::copy_options::overwrite_existing);
    }
    // A handler's graphic of `instance` on a canvas of `sorting` with
    // renderer depth `depth`.
    fixtures::UnityUiScene::BackGraphic graphic(std::int32_t instance, std::int16_t sorting, std::int32_t depth, std::uint16_t tag = 7) {
        const std::int32_t index = next_index++;
        scene.transform(tree, index, 0);
        return scene.back_graphic({tree, index, tag, instance, sorting, depth});
    }
    void install(const std::string& back_tag, const std::vector<std::pair<std::int32_t, std::uint64_t>>& handlers) {
        reg = esc.registry(back_tag, handlers);
        b.u64(pointer.system + 24, reg.binder);
    }
};

TEST(EscapeView, TheRegistryListsEveryBackButtonHandlerWithItsGraphicsFacts) {
    RegistryKit k;
    const auto g1 = k.graphic(31, 10, 2);
    const auto g2 = k.graphic(32, 12, 1);
    const std::uint64_t root1 = k.esc.root("UIGameObject", k.esc.node(false));
    const std::uint64_t root2 = k.esc.root("VirtualUIObjectNode", k.esc.node(true));
    const std::uint64_t callback = k.esc.delegate(root1, k.esc.entry(mes::POPUP_CLOSE_RVA));
    const std::uint64_t h1 = k.esc.handler(root1, g1.graphic, callback);
    const std::uint64_t h2 = k.esc.handler(root2, g2.graphic, 0);
    k.install("Back1", {{31, h1}, {32, h2}});
    mes::EscapeView view = k.view();
    const json got = view.registry(k.frame);
    EXPECT_EQ(got["execute_binder"], k.reg.binder);
    EXPECT_EQ(got["back_button_binder"], k.reg.back);
    EXPECT_EQ(got["back_tag"], "Back1");
    ASSERT_EQ(got["handlers"].size(), 2u);
    const json& first = got["handlers"][0];
    EXPECT_EQ(first["instance_id"], 31);
    EXPECT_EQ(first["tag_matches"], true);
    EXPECT_EQ(first["sorting_order"], 10);
    EXPECT_EQ(first["depth"], 2);
    EXPECT_EQ(first["handler_pointer"], h1);
    EXPECT_EQ(first["root_object_pointer"], root1);
    EXPECT_EQ(first["graphic_pointer"], g1.graphic);
    EXPECT_EQ(first["disposed"], false);
    EXPECT_EQ(first["callback_delegate"], callback);
    EXPECT_EQ(first["frame_id"], "frame-7");
    const json& second = got["handlers"][1];
    EXPECT_EQ(second["instance_id"], 32);
    EXPECT_EQ(second["disposed"], true);
    EXPECT_EQ(second["callback_delegate"], 0);
    // The game's choice over these rows: the disposed one is skipped.
    EXPECT_EQ(mes::select_primary_handler(got["handlers"].get<std::vector<json>>())["handler_pointer"], h1);
    EXPECT_NO_THROW(k.session->assert_stable());
}

TEST(EscapeView, ARegistryInTransitionOrOfAnotherShapeIsNotRead) {
    const struct {
        const char* name;
        std::function<void(RegistryKit&)> change;
        std::string message;
    } cases[] = {
        {"a reserved handler", [](RegistryKit& k) { k.b.u64(k.reg.binder + 16, k.reg.back); }, std::string(mes::MSG_HANDLER_RESERVED)},
        {"a pending registration", [](RegistryKit& k) { k.b.i32(k.reg.pending + 24, 1); }, std::string(mes::MSG_REGISTRATIONS_PENDING)},
        {"no back-button binder", [](RegistryKit& k) { k.b.u64(k.reg.binder + 32, k.b.dictionary({{2, k.reg.back}})); },
         std::string(mes::MSG_BINDER_NOT_UNIQUE)},
        {"an empty tag", [](RegistryKit& k) { k.b.u64(k.b.static_data(k.esc.klass("UIBackButtonExecuteBinder")), k.b.string("")); },
         std::string(mes::MSG_TAG_EMPTY)},
        {"a handler of an unknown class",
         [](RegistryKit& k) { k.install("Back1", {{31, k.esc.object("UIGameObject")}}); },
         std::string(mes::MSG_HANDLER_TYPE_UNIMPLEMENTED) + "UIGameObject"},
        {"a graphic of another instance id",
         [](RegistryKit& k) {
             const auto g = k.graphic(40, 1, 1);
             k.install("Back1", {{31, k.esc.handler(k.esc.node(false), g.graphic, 0)}});
         },
         std::string(mes::MSG_INSTANCE_DIFFERS)},
        {"a handler of another execute type",
         [](RegistryKit& k) {
             const auto g = k.graphic(31, 1, 1);
             k.install("Back1", {{31, k.esc.handler(k.esc.node(false), g.graphic, 0, 2)}});
         },
         std::string(mes::MSG_HANDLER_TYPE_CHANGED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegistryKit k;
        const auto g = k.graphic(31, 1, 1);
        k.install("Back1", {{31, k.esc.handler(k.esc.node(false), g.graphic, 0)}});
        c.change(k);
        EXPECT_EQ(error_text<mini_torvek::MemoryError>([&] { k.view().registry(k.frame); }), c.message);
    }
}

}  // namespace
}  // namespace torvek2

namespace torvek2 {
namespace {

constexpr std::int64_t ESCAPE_EVENT = 943;
constexpr std::int64_t ESCAPE_WINDOW = 31;

// An open crafting detail popup whose back-button handler (instance 31, on a
// canvas of sorting order 12) closes it through a SetOnClick wrapper, beside
// an older handler (instance 30, order 10) of another popup.
struct ObserveKit : RegistryKit {
    fixtures::EscapePopup p = esc.popup();
    fixtures::EscapePopup other = esc.popup();
    std::uint64_t top = 0, older = 0, top_callback = 0;
    mes::DetailPanel panel = {p.popup, 5001, ESCAPE_WINDOW, ESCAPE_EVENT};
    json ui;

    explicit ObserveKit(std::function<std::uint64_t(ObserveKit&)> callback = {}) {
        const auto g_old = graphic(30, 10, 4);
        const auto g_top = graphic(31, 12, 1);
        top_callback = callback ? callback(*this) : esc.wrapped(esc.delegate(p.popup, esc.entry(mes::POPUP_CLOSE_RVA)));
        older = esc.handler(esc.node(false), g_old.graphic, esc.delegate(other.popup, esc.entry(mes::POPUP_CLOSE_RVA)));
        top = esc.handler(esc.node(false), g_top.graphic, top_callback);
        install("Back1", {{30, older}, {31, top}});
        frame["input_owner"] = {{"epoch", 3}};
        frame["captured_at"] = "2026-12-16T03:00:01+00:00";
        ui = {{"surface", "detail"},
              {"source_family", "native_craft"},
              {"recipe_id", 5001},
              {"panel_id", std::to_string(p.popup)},
              {"ui_pointer", p.popup},
              {"window_id", ESCAPE_WINDOW},
              {"session_id", "s-1"},
              {"character_id", 77},
              {"process_started_at", "2026-12-16T02:00:00.000000+00:00"},
              {"close", {{"callback", {{"event_present", true}, {"event_id", ESCAPE_EVENT}}}}},
              {"close_missing", json::array()}};
    }
    mes::PanelRead panels() {
        return [this](const std::string& family) {
            EXPECT_EQ(family, "native_craft");
            return panel;
        };
    }
    json attach() {
        session = quest_session();
        return mes::attach_material_escape(*session, ui, frame, panels());
    }
    json read(const json& binding) {
        session = quest_session();
        return mes::read_escape_receiver(*session, binding, frame, panels());
    }
};

TEST(EscapeReceiver, TheDetailRecordGetsTheProvenReceiverAndItsBinding) {
    ObserveKit k;
    const json ui = k.attach();
    ASSERT_EQ(ui["key_receiver_confirmed"], true) << ui["close_missing"].dump();
    const json& binding = ui["escape_binding"];
    EXPECT_EQ(binding["target_id"], mes::TARGET_ID);
    EXPECT_EQ(binding["source_guard_kind"], "material-escape");
    EXPECT_EQ(binding["target_ui_pointer"], k.p.popup);
    EXPECT_EQ(binding["event_id"], ESCAPE_EVENT);
    EXPECT_EQ(binding["input_epoch"], 3);
    EXPECT_EQ(binding["handler_pointer"], k.top);  // order 12 over 10
    EXPECT_EQ(binding["callback_target"], k.p.popup);
    EXPECT_EQ(binding["callback_method"], k.esc.entry(mes::POPUP_CLOSE_RVA));
    EXPECT_EQ(binding["raw_recipe_id"], 5001);
    EXPECT_EQ(binding["scene_signature"].get<std::string>().size(), 64u);
    EXPECT_EQ(binding["source_refs"][0].get<std::string>().rfind(std::string(mes::SOURCE_REF) + "#sha256=", 0), 0u);
    const json& receiver = ui["key_receiver"];
    EXPECT_EQ(receiver["key"], "ESC");
    EXPECT_EQ(receiver["confirmed"], true);
    EXPECT_EQ(receiver["panel_id"], k.ui["panel_id"]);
    EXPECT_EQ(receiver["process_started_at"], k.ui["process_started_at"]);
    EXPECT_EQ(receiver["source"], mes::RECEIVER_SOURCE);

    // The last-moment read confirms the same receiver.
    const json confirmed = k.read(binding);
    EXPECT_EQ(confirmed["confirmed"], true);
    EXPECT_EQ(confirmed["scene_signature"], binding["scene_signature"]);
    EXPECT_TRUE(confirmed["observed_at"].is_string());

    // Other surfaces pass unchanged.
    k.ui["surface"] = "facility";
    EXPECT_EQ(k.attach(), k.ui);

    // The observers' close geometry gives a detail record the same receiver.
    k.ui["surface"] = "detail";
    k.session = k.quest_session();
    const json through_close = material_close::attach_material_close_geometry(*k.session, k.ui, k.frame, k.panels());
    EXPECT_EQ(through_close["key_receiver_confirmed"], true) << through_close["close_missing"].dump();
    EXPECT_EQ(through_close["escape_binding"], ui["escape_binding"]);
}

TEST(EscapeReceiver, AHandleBeginCloseIsAcceptedAsTheOwnedClose) {
    ObserveKit k([](ObserveKit& kit) { return kit.esc.delegate(kit.p.handle, kit.esc.entry(mes::HANDLE_BEGIN_CLOSE_RVA)); });
    EXPECT_EQ(k.attach()["key_receiver_confirmed"], true);
}

TEST(EscapeReceiver, AReceiverThatIsNotProvenLeavesTheReasonAndNoBinding) {
    const struct {
        const char* name;
        std::function<std::uint64_t(ObserveKit&)> callback;  // the top handler's
        std::function<void(ObserveKit&)> change;
        std::string missing;
    } cases[] = {
        {"a callback closing another popup", [](ObserveKit& k) { return k.esc.delegate(k.other.popup, k.esc.entry(mes::POPUP_CLOSE_RVA)); }, {},
         std::string(mes::MSG_NOT_POPUP_CLOSE)},
        {"Close called on the handle", [](ObserveKit& k) { return k.esc.delegate(k.p.handle, k.esc.entry(mes::POPUP_CLOSE_RVA)); }, {},
         std::string(mes::MSG_NOT_POPUP_CLOSE)},
        {"a handler without its own callback", [](ObserveKit&) { return std::uint64_t{0}; }, {}, std::string(mes::MSG_NO_OWN_CALLBACK)},
        {"a wrapper three deep",
         [](ObserveKit& k) { return k.esc.wrapped(k.esc.wrapped(k.esc.wrapped(k.esc.delegate(k.p.popup, k.esc.entry(mes::POPUP_CLOSE_RVA))))); },
         {}, std::string(mes::MSG_WRAPPER_BOUND)},
        {"an inactive handle", {}, [](ObserveKit& k) { k.b.u8(k.p.handle + 16, 0); }, std::string(mes::MSG_BACK_INACTIVE)},
        {"a disabled back button", {}, [](ObserveKit& k) { k.b.u8(k.p.handle + 17, 1); }, std::string(mes::MSG_BACK_INACTIVE)},
        {"another detail root", {}, [](ObserveKit& k) { k.panel.pointer = k.other.popup; }, std::string(mes::MSG_DETAIL_CHANGED)},
        {"another window", {}, [](ObserveKit& k) { k.panel.window_id = ESCAPE_WINDOW + 1; }, std::string(mes::MSG_WINDOW_CHANGED)},
        {"another close event", {}, [](ObserveKit& k) { k.panel.event_id = ESCAPE_EVENT + 1; }, std::string(mes::MSG_CLOSE_MODEL)},
        {"an unknown family", {}, [](ObserveKit& k) { k.ui["source_family"] = "native_cook"; }, std::string(mes::MSG_UNKNOWN_FAMILY)},
        {"no input epoch", {}, [](ObserveKit& k) { k.frame.erase("input_owner"); }, std::string(mes::MSG_EPOCH_ABSENT)},
        {"a Notice state", {}, [](ObserveKit& k) { k.b.i32(k.st.state_lists["Notice"] + 24, 1); }, std::string(mes::MSG_NO_POPUP_DISPATCH)},
        {"a changed loaded method", {}, [](ObserveKit& k) { k.b.u8(k.esc.entry(mes::HANDLE_BEGIN_CLOSE_RVA), 0xC3); },
         std::string(mes::MSG_METHOD_CHANGED) + "MMMLUIHandle.BeginClose"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ObserveKit k(c.callback);
        if (c.change) c.change(k);
        const json ui = k.attach();
        EXPECT_EQ(ui["key_receiver_confirmed"], false);
        EXPECT_FALSE(ui.contains("escape_binding"));
        EXPECT_EQ(ui["close_missing"], json::array({std::string(mes::CLOSE_MISSING_PREFIX) + c.missing}));
    }
}

TEST(EscapeReceiver, TheLastMomentReadRefusesAnotherOwnerOrAChangedScene) {
    const struct {
        const char* name;
        std::function<void(ObserveKit&, json& binding)> change;
        std::string message;
    } cases[] = {
        {"a frame of another input epoch", [](ObserveKit& k, json&) { k.frame["input_owner"]["epoch"] = 4; },
         std::string(mes::MSG_FRAME_CHANGED) + "input_epoch"},
        {"another frame", [](ObserveKit& k, json&) { k.frame["frame_id"] = "frame-8"; }, std::string(mes::MSG_FRAME_CHANGED) + "frame_id"},
        {"another window signature", [](ObserveKit& k, json&) { k.frame["window_signature"] = "sig-2"; },
         std::string(mes::MSG_FRAME_CHANGED) + "window_signature"},
        {"another guard", [](ObserveKit&, json& b) { b["source_guard_kind"] = "recipe-scroll"; }, std::string(mes::MSG_WRONG_GUARD)},
        {"another target", [](ObserveKit&, json& b) { b["target_id"] = "material_return.close.facility"; }, std::string(mes::MSG_WRONG_GUARD)},
        {"another source revision", [](ObserveKit&, json& b) { b["source_revision"] = std::string(64, 'a'); }, std::string(mes::MSG_SOURCE_CHANGED)},
        {"another recipe selected", [](ObserveKit& k, json&) { k.panel.recipe = 5002; }, std::string(mes::MSG_IDENTITY_CHANGED) + "raw_recipe_id"},
        {"another handler on top",
         [](ObserveKit& k, json&) {
             const auto g = k.graphic(33, 14, 1);
             k.install("Back1", {{30, k.older}, {31, k.top},
                                 {33, k.esc.handler(k.esc.node(false), g.graphic, k.esc.delegate(k.p.popup, k.esc.entry(mes::POPUP_CLOSE_RVA)))}});
         },
         std::string(mes::MSG_IDENTITY_CHANGED) + "callback_pointer"},
        {"a tie on order and depth",
         [](ObserveKit& k, json&) {
             const auto g = k.graphic(33, 12, 1);
             k.install("Back1", {{30, k.older}, {31, k.top}, {33, k.esc.handler(k.esc.node(false), g.graphic, k.top_callback)}});
         },
         std::string(mes::MSG_EQUAL_ORDER)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ObserveKit k;
        json binding = k.attach()["escape_binding"];
        ASSERT_TRUE(binding.is_object());
        c.change(k, binding);
        EXPECT_EQ(error_text<mini_torvek::MemoryError>([&] { k.read(binding); }), c.message);
    }
}

}  // namespace
}  // namespace torvek2

namespace torvek2 {
namespace {

TEST(EscapeReceiver, AButtonInputControlHandlerIsReadThroughItsButtonControlButHasNoCallbackOfItsOwn) {
    ObserveKit k;
    // A slot holding the top graphic, under a button control of the Back type.
    const std::uint64_t slot_class = k.b.klass({"UISlot`1", "MM.Client.Framework.UI.Object", k.b.object_class(), {{"<Raw>k__BackingField", fixtures::T_CLASS, 16}}, 24});
    const auto g = k.graphic(34, 20, 1);
    const std::uint64_t slot = k.b.object(slot_class);
    k.b.u64(slot + 16, g.graphic);
    const std::uint64_t root = k.esc.root("UIGameObject", k.esc.node(false));
    const std::uint64_t control = k.esc.object("ButtonControl");
    k.b.u64(control + 16, root);
    k.b.u64(control + 24, slot);
    k.b.i32(control + 32, 1);
    const std::uint64_t input = k.esc.object("ButtonInputControl");
    k.b.u64(input + 16, control);
    k.install("Back1", {{30, k.older}, {31, k.top}, {34, input}});
    const json pointer_shapes = k.pointer.shapes();
    std::vector<json> shapes(pointer_shapes.begin(), pointer_shapes.end());
    shapes.push_back(k.b.declaration_row(k.scene.graphic_class()));
    shapes.push_back(k.b.declaration_row(slot_class));
    k.write_sources(shapes);

    k.session = k.quest_session();
    mes::EscapeView view(*k.session);
    const json rows = view.registry(k.frame)["handlers"];
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2]["handler_pointer"], input);
    EXPECT_EQ(rows[2]["root_object_pointer"], root);
    EXPECT_EQ(rows[2]["graphic_pointer"], g.graphic);
    EXPECT_EQ(rows[2]["callback_delegate"], 0);
    EXPECT_EQ(rows[2]["sorting_order"], 20);
    // It is on top, so the game would hand it the key; its callback is not ours to prove.
    const json ui = k.attach();
    EXPECT_EQ(ui["close_missing"], json::array({std::string(mes::CLOSE_MISSING_PREFIX) + std::string(mes::MSG_NO_OWN_CALLBACK)}));
}

TEST(EscapeReceiver, AByteThatChangesWhileTheReceiverIsObservedRefusesIt) {
    ObserveKit k;
    std::size_t calls = 0;
    k.fake.on_read([&](std::size_t) { ++calls; });
    ASSERT_EQ(k.attach()["key_receiver_confirmed"], true);
    // The same observation again, with the handle's back-button flag
    // flipped after every read but the final stability check.
    const std::size_t flip_at = calls - k.session->last_check_calls();
    calls = 0;
    k.fake.on_read([&](std::size_t) {
        if (++calls == flip_at) k.b.u8(k.p.handle + 17, 1);
    });
    const json ui = k.attach();
    EXPECT_EQ(ui["close_missing"], json::array({std::string(mes::CLOSE_MISSING_PREFIX) + std::string(mes::MSG_CHANGED_DURING)}));
}

}  // namespace
}  // namespace torvek2
