#pragma once
// The quest map kit with a UI map that declares and shapes the map scene's
// controller, and the shipped quest UI pins: the engine root every typed
// quest UI session test opens on.

#include <filesystem>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/il2cpp_builder.hpp"
#include "quest_map_kit.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/ui_layout_observer.hpp"

namespace torvek2::testing {

// The map scene's controller class as a UI declaration (field names in
// table order) and as a runtime shape (the builder's row).
struct UiMapKit : QuestMapKit {
    using QuestMapKit::QuestMapKit;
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
    // The UI map with further runtime shapes, and the shipped quest UI pins.
    void write_sources(const std::vector<json>& shapes = {}) {
        json doc = ui_map();
        json& classes = doc["runtime_type_shapes"]["classes"];
        for (const json& shape : shapes) {
            json kept = json::array();
            for (const json& row : classes) {
                if (row["name"] != shape["name"]) kept.push_back(row);
            }
            kept.push_back(shape);
            classes = kept;
        }
        write_sources_doc(doc);
    }
    // This UI map and the shipped quest UI pins.
    void write_sources_doc(const json& doc) {
        write_ui_map(doc);
        fs::create_directories(dir / "data/arbeit-quest-ui-r3");
        fs::copy_file(fs::path(TORVEK_BIN_DIR) / quest_ui_actions::SOURCE_REF, dir / std::string(quest_ui_actions::SOURCE_REF),
                      fs::copy_options::overwrite_existing);
    }
    std::unique_ptr<quest_ui_actions::QuestUIActionSession> quest_session() {
        return std::make_unique<quest_ui_actions::QuestUIActionSession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{},
                                                                         sources());
    }
    std::uint64_t class_of(std::uint64_t object) const { return image.read_u64(object); }
    std::unique_ptr<ui_layout_observer::CurrentUILayoutSession> layout_session() {
        return std::make_unique<ui_layout_observer::CurrentUILayoutSession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources());
    }
};

}  // namespace torvek2::testing
