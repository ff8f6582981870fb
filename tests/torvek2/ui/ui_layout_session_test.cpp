// The quest engine's typed UI session over its map memory session: the typed
// reads of the application run on the engine's own sources (the UI map's
// allow-list and runtime shapes), and the session's one guard list covers
// them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "quest_map_kit.hpp"
#include "torvek2/ui/ui_layout_observer.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;
using ui_layout_observer::CurrentUILayoutSession;

// The map scene's controller class as a UI declaration (field names in
// table order) and as a runtime shape (the builder's row).
struct UiMapKit : testing::QuestMapKit {
    json pins = fixtures::Il2cppBuilder::pins(1);

    json controller_shape() const { return b.declaration_row(map.classes.at("MapLocationUIController")); }
    json controller_declaration() const {
        json row = controller_shape();
        json names = json::array();
        for (const json& f : row["fields"]) names.push_back({{"name", f["name"]}});
        return {{"name", row["name"]}, {"namespace", row["namespace"]}, {"fields", names}};
    }
    // A UI map with this client's digests, declaring and shaping the controller.
    json ui_map() const {
        return {{"provenance", "fixture"},
                {"targets", json::object()},
                {"memory_declarations", {{"metadata_sha256", pins["metadata_sha256"]}, {"types", {controller_declaration()}}}},
                {"runtime_type_shapes",
                 {{"metadata_sha256", pins["metadata_sha256"]},
                  {"game_assembly_sha256", pins["game_assembly_sha256"]},
                  {"classes", {controller_shape()}},
                  {"xvalue_boolean_payloads", {{"I32_TRUE", 1}, {"I32_FALSE", 0}}}}}};
    }
    void write_ui_map(const json& doc) { fixtures::write_text(dir / "data/arbeit-ui-map.json", doc.dump()); }
    std::unique_ptr<CurrentUILayoutSession> layout_session() {
        return std::make_unique<CurrentUILayoutSession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources());
    }
};

TEST(CurrentUILayoutSession, TypedReadsRunOnTheMapSessionWithTheUiMapsSources) {
    UiMapKit k;
    k.write_ui_map(k.ui_map());
    auto session = k.layout_session();
    EXPECT_EQ(session->declarations(), k.ui_map()["memory_declarations"]);
    EXPECT_EQ(session->boolean_payloads(), json({{"I32_TRUE", 1}, {"I32_FALSE", 0}}));

    // Declared fields through the allow-list, a watched reference, and the
    // same offsets through the runtime shape.
    const auto declared = session->declared_fields(k.map.controller, "MapLocationUIController");
    ASSERT_TRUE(declared.contains("detailControlData"));
    const std::uint64_t detail = session->declared_ref(k.map.controller, declared, "detailControlData");
    EXPECT_NE(detail, 0u);
    EXPECT_EQ(session->source_fields(k.map.controller, "MapLocationUIController").at("detailControlData"),
              declared.at("detailControlData").offset);
    EXPECT_NO_THROW(session->assert_stable());

    // The panel handle's nullable window id, read with the map plan's declaration.
    EXPECT_NO_THROW(session->window_id(k.map.handle));

    // A watched byte that changes before the final check makes the read pending.
    k.b.u64(k.map.controller + static_cast<std::uint64_t>(declared.at("detailControlData").offset), detail + 8);
    EXPECT_EQ(error_text<MapReadPending>([&] { session->assert_stable(); }), "Current UI changed during read");
}

TEST(CurrentUILayoutSession, ShapesAndDeclarationsOfAnotherClientOrNameAreRefused) {
    const struct {
        const char* name;
        std::function<void(json&)> change;
        std::function<void(CurrentUILayoutSession&, UiMapKit&)> read;
        std::string message;
    } cases[] = {
        {"shapes of another metadata", [](json& m) { m["runtime_type_shapes"]["metadata_sha256"] = std::string(64, 'a'); },
         [](CurrentUILayoutSession& s, UiMapKit&) { s.source_shape("MapLocationUIController"); }, "Typed UI reader source versions differ"},
        {"shapes of another GameAssembly", [](json& m) { m["runtime_type_shapes"].erase("game_assembly_sha256"); },
         [](CurrentUILayoutSession& s, UiMapKit&) { s.source_shape("MapLocationUIController"); }, "Typed UI reader source versions differ"},
        {"no such shape", [](json&) {}, [](CurrentUILayoutSession& s, UiMapKit&) { s.source_shape("XForest"); },
         "UI source type ambiguous or absent: XForest"},
        {"a shape of another namespace", [](json&) {},
         [](CurrentUILayoutSession& s, UiMapKit&) { s.source_shape("MapLocationUIController", std::string("MM.Other")); },
         "UI source type ambiguous or absent: MapLocationUIController"},
        {"two shapes of one name",
         [](json& m) { m["runtime_type_shapes"]["classes"].push_back(m["runtime_type_shapes"]["classes"][0]); },
         [](CurrentUILayoutSession& s, UiMapKit&) { s.source_shape("MapLocationUIController"); },
         "UI source type ambiguous or absent: MapLocationUIController"},
        {"declarations of another metadata", [](json& m) { m["memory_declarations"]["metadata_sha256"] = std::string(64, 'b'); },
         [](CurrentUILayoutSession& s, UiMapKit& k) { s.declared_fields(k.map.controller, "MapLocationUIController"); },
         "UI and map reader metadata revisions differ"},
        {"an undeclared class", [](json& m) { m["memory_declarations"]["types"] = json::array(); },
         [](CurrentUILayoutSession& s, UiMapKit& k) { s.declared_fields(k.map.controller, "MapLocationUIController"); },
         "UI declaration ambiguous or absent: MapLocationUIController"},
        {"a declaration of another class",
         [](json& m) { m["memory_declarations"]["types"][0]["namespace"] = "MM.Other"; },
         [](CurrentUILayoutSession& s, UiMapKit& k) { s.declared_fields(k.map.controller, "MapLocationUIController"); },
         "UI class identity changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UiMapKit k;
        json doc = k.ui_map();
        c.change(doc);
        k.write_ui_map(doc);
        auto session = k.layout_session();
        EXPECT_EQ(error_text<MemoryValueError>([&] { c.read(*session, k); }), c.message);
    }
}

TEST(CurrentUILayoutSession, AnUnreadableUiMapOpensNoSession) {
    UiMapKit k;
    EXPECT_ANY_THROW(k.layout_session());
    k.write_ui_map(k.ui_map());
    EXPECT_NO_THROW(k.layout_session());
}

}  // namespace
}  // namespace torvek2
