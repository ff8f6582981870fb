#pragma once
// The open map of the map benchmarks: the character and the open map with
// `markers` markers (every one with a location detail also carrying an event
// builder) built into the image, and the layouts they are read with written
// under `resources`.

#include <filesystem>

#include <nlohmann/json.hpp>

#include "fixtures/client_files.hpp"
#include "fixtures/game_scenes.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/character_memory.hpp"
#include "mini_torvek/memory/map_memory.hpp"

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

}  // namespace bench_kit
