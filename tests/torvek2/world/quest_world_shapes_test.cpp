#include <gtest/gtest.h>
#include <iostream>
#include "fixtures/game_stand_in/quest_world.hpp"
#include "fixtures/game_stand_in/quest_world_scenes.hpp"
#include "fixtures/pointer_processor.hpp"
#include "fixtures/scroll_receiver.hpp"
#include "fixtures/unity_ui.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "base/json.hpp"
TEST(QuestWorldShapes, Dump) {
    const fixtures::ShippedResourceScope resources;
    fixtures::TempDir dir;
    auto world = fixtures::QuestWorld::create(dir / "world");
    nlohmann::json state = world->state();
    fixtures::TypeBook book = fixtures::TypeBook::from_json(base::read_json_file_strict(dir / "world" / "type-book.json"));
    fixtures::MemoryImage image;
    fixtures::Il2cppBuilder::Layout layout;
    layout.instance_heap = 0x220000000000ull;
    layout.arenas = fixtures::quest_world::ARENA_COUNT;
    fixtures::ClientFolder client{dir / "world" / "client"};
    fixtures::Il2cppBuilder b(image, client.game_assembly(), layout);
    b.use_type_book(&book);
    auto character = fixtures::build_character_scene(b, client, [] { fixtures::CharacterDesc d; d.autoplay_component = true; d.inventory_components = true; return d; }());
    fixtures::quest_world::UiBase ui;
    fixtures::quest_world::build_ui_base(b, image, client, state, ui);
    nlohmann::json rows = ui.pointer->shapes();
    rows.push_back(b.declaration_row(ui.sb->klass("UISlot`1")));
    rows.push_back(b.declaration_row(ui.scene->graphic_class()));
    std::cout << "ROWS " << rows.dump() << "\n";
}
