#include <gtest/gtest.h>
#include <iostream>
#include "fixtures/game_stand_in/quest_world.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/client_files.hpp"
#include "torvek2/ui/paths.hpp"
TEST(QuestWorldBook, KeysStable) {
    const fixtures::ShippedResourceScope resources;
    fixtures::TempDir dir;
    auto client = fixtures::write_synthetic_client(dir / "client");
    auto world = fixtures::QuestWorld::create(dir / "world");
    nlohmann::json state = world->state();
    fixtures::TypeBook book;
    fixtures::MemoryImage a, b2;
    fixtures::QuestWorld::build_image(state, client, book, a);
    auto first = book.entries;
    fixtures::QuestWorld::build_image(state, client, book, b2);
    int added = 0;
    for (auto& [k, e] : book.entries) if (!first.contains(k)) { ++added; std::cout << "NEW " << k << " @" << e.address << "\n"; }
    for (auto& [k, e] : first) std::cout << "OLD " << k << " @" << e.address << "\n";
 for (auto& [k, e] : book.entries) if (k.rfind("class:System|Object|", 0) == 0) std::cout << "OBJ " << k << " " << e.address << " " << first.contains(k) << "\n";
    std::cout << "entries " << first.size() << " -> " << book.entries.size() << "\n";
    std::cout << "changed pages " << b2.changed_pages(a).size() << "\n";
}
