#pragma once
// The open map of the map benchmarks: the character and the open map with
// `markers` markers (every one with a location detail also carrying an event
// builder) built into the image, and the layouts they are read with written
// under `resources`; and the quest engine's open map of the same shape with
// its quest fields and the engine's data files.

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "fixtures/client_files.hpp"
#include "fixtures/game_scenes.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/character_memory.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "fixtures/rules.hpp"

namespace bench_kit {

inline void build_open_map(fixtures::MemoryImage& image, const fixtures::ClientFolder& client,
                           const std::filesystem::path& resources, int markers) {
    fixtures::Il2cppBuilder b(image, client.game_assembly());
    auto character = fixtures::build_character_scene(b, client);
    fixtures::MapDesc desc = fixtures::open_map(markers);
    for (auto& m : desc.markers) m.builder = m.detail;
    auto map = fixtures::build_map_scene(b, character, desc);
    const auto write = [&](const char* name, const nlohmann::json& doc) {
        fixtures::write_text(resources / "ui-rules" / name, doc.dump());
    };
    write(mini_torvek::CHARACTER_LAYOUT_FILE, character.plan);
    write(mini_torvek::MAP_LAYOUT_FILE, map.plan);
    write(mini_torvek::MAP_KEY_LAYOUT_FILE, map.key_plan);
}

// The character with the auto-play fields and the open map with `markers`
// markers, half with a location detail whose builder names a quest, whose
// quest data carries its marker key and whose move button asks auto-play of
// it; the application's layouts under `dir`/resources, the engine's reader
// rules (with `movement_extra` merged in), auto-play rules and shipped
// dynamic quest marker document under `dir`/data.
// `b` builds on the image (a caller that lays more into the same image
// passes its own builder).
// `adjust_map_plan`, when given, sees the map plan before it is written.
inline void build_quest_open_map(fixtures::Il2cppBuilder& b, const fixtures::ClientFolder& client, const std::filesystem::path& dir,
                                 int markers, const nlohmann::json& movement_extra = nlohmann::json::object(),
                                 const std::function<void(nlohmann::json& map_plan)>& adjust_map_plan = {}) {
    fixtures::CharacterDesc who;
    who.autoplay_component = true;
    auto character = fixtures::build_character_scene(b, client, who);
    fixtures::MapDesc desc = fixtures::open_map(markers);
    desc.quest_fields = true;
    desc.nullable_window_id = true;
    desc.stackable_instances = 1;
    for (std::size_t i = 0; i < desc.markers.size(); ++i) {
        auto& m = desc.markers[i];
        m.builder = m.detail;
        if (!m.detail) continue;
        m.quest_instance = 1000 + static_cast<std::int64_t>(i);
        m.quest_world_prop = 7;
        m.autoplay = !m.shortcut;
        m.autoplay_instance = m.quest_instance;
        m.quest_data = true;
        m.key_instance = m.quest_instance;
        m.key_step = 1;
        m.key_objective = 0;
    }
    auto map = fixtures::build_map_scene(b, character, desc);
    if (adjust_map_plan) adjust_map_plan(map.plan);
    // The application's session reads the resource folder, the engine's its data file.
    const auto write = [&](const char* name, const nlohmann::json& doc) {
        fixtures::write_text(dir / "resources" / "ui-rules" / name, doc.dump());
    };
    write(mini_torvek::CHARACTER_LAYOUT_FILE, character.plan);
    write(mini_torvek::MAP_LAYOUT_FILE, map.plan);
    write(mini_torvek::MAP_KEY_LAYOUT_FILE, map.key_plan);
    nlohmann::json rules = {{"reader_rules",
                             {{"map-memory-layout", map.plan}, {"character-memory-layout", character.plan}, {"map-key-layout", map.key_plan}}}};
    nlohmann::json layout = fixtures::Il2cppBuilder::pins();
    layout["generic_instance_handle"] = {{"name", "UIInstanceHandle"}, {"namespace", ""},
                                         {"field_names", {"<Status>k__BackingField", "<Instance>k__BackingField"}}};
    layout["generic_stackable"] = {{"name", "MMMLStackableUIInstanceBase`1"}, {"namespace", "MM.Client.Framework.MMML"},
                                   {"field_names", {"handle"}}, {"handle_field", "handle"}};
    layout["safe_area"] = {{"anchor_min_offset", 0}, {"anchor_max_offset", 8}};
    rules["current_map_layout"] = layout;
    rules.merge_patch(movement_extra);
    fixtures::write_text(dir / "data/arbeit-movement-map.json", rules.dump());
    nlohmann::json autoplay = fixtures::Il2cppBuilder::pins();
    autoplay["classes"] = map.autoplay_classes;
    autoplay["active_root"] = map.autoplay_active_root;
    fixtures::write_text(dir / "data/arbeit-quest-autoplay.json", autoplay.dump());
    // The dynamic quest marker document is only accepted as shipped.
    std::filesystem::copy_file(fixtures::shipped_data() / "arbeit-dynamic-map-targets.json", dir / "data/arbeit-dynamic-map-targets.json");
}

inline void build_quest_open_map(fixtures::MemoryImage& image, const fixtures::ClientFolder& client, const std::filesystem::path& dir,
                                 int markers, const nlohmann::json& movement_extra = nlohmann::json::object()) {
    fixtures::Il2cppBuilder b(image, client.game_assembly());
    build_quest_open_map(b, client, dir, markers, movement_extra);
}

}  // namespace bench_kit
