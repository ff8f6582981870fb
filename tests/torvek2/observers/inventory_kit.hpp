#pragma once
// The quest engine's character with quest fake items and equipment in the
// synthetic game process, and a data root with the inventory documents the
// kit generated, the shipped item definitions and the reader rules of its
// client: objective inventory sessions and any observer that reads inside
// an engine memory session open on it.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "fixtures/game_scenes.hpp"
#include "mini_torvek/memory/memory_kit.hpp"
#include "torvek2/observers/craft_observer.hpp"
#include "torvek2/observers/objective_inventory.hpp"
#include "torvek2/observers/objective_inventory_identity.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2::testing {

inline constexpr const char* STARTED = "2026-01-02T03:04:05.678901+00:00";
inline constexpr const char* CHARACTER = "1234567890123";

inline fixtures::InventoryDesc standard_inventory() {
    fixtures::InventoryDesc d;
    d.fake_items = {{.id = 7001, .name = "달걀", .amount = 3, .quest_amount = 5, .scenario_amount = 1}, {.id = 7002, .name = "깃털", .amount = 0}};
    d.use_targets = {{7002, 1}, {7999, 0}};
    d.equipment = {{.non_stackable_id = 900001, .sheet_id = 51},
                   {.non_stackable_id = 900002, .sheet_id = 52, .rune_id = 31},
                   {.non_stackable_id = 900003, .sheet_id = 53, .rune_id = 32, .transcendent_state = 1}};
    d.runes = {{.id = 31, .rarity = 2, .season = 1}, {.id = 32, .rarity = 3, .season = 2}};
    return d;
}

// The quest engine's character with both inventories, and a data root with
// the inventory documents the kit generated and reader rules of its client.
struct InventoryKit : mini_torvek::testing::MemoryKit {
    fixtures::CharacterScene character;
    fixtures::InventoryScene inventory;
    paths::RootSourceScope root{[path = dir.path()] { return path; }};

    explicit InventoryKit(const fixtures::InventoryDesc& desc = standard_inventory()) {
        fixtures::CharacterDesc c;
        c.autoplay_component = true;
        character = fixtures::build_character_scene(b, client, c);
        inventory = fixtures::build_inventory_scene(b, character, desc);
    }
    // Documents are read once per data root: write them before the first session.
    void write_once() {
        if (written_) return;
        written_ = true;
        const auto put = [&](std::string_view file, const nlohmann::json& doc) { fixtures::write_text(dir / std::string(file), doc.dump()); };
        put(objective_inventory::SOURCE_SHAPES_FILE, inventory.source_shapes);
        put(objective_inventory::RUNE_SOURCE_SHAPES_FILE, inventory.rune_source_shapes);
        put(objective_inventory::SEMANTIC_RULES_FILE, inventory.semantic_rules);
        put(objective_inventory::RUNE_SEMANTIC_RULES_FILE, inventory.rune_semantic_rules);
        // The item definitions and crafting recipes as shipped.
        for (const std::string_view file : {objective_inventory::FAKE_ITEMS_FILE, objective_inventory::EQUIPMENT_FILE, craft::RECIPES_FILE}) {
            fixtures::write_text(dir / std::string(file), base::read_file(std::filesystem::path(TORVEK_BIN_DIR) / std::string(file)));
        }
        const nlohmann::json pins = fixtures::Il2cppBuilder::pins();
        put(MOVEMENT_MAP_FILE, {{"reader_rules", {{"map-memory-layout", pins}, {"character-memory-layout", character.plan}, {"map-key-layout", pins}}}});
    }
    std::unique_ptr<CurrentObjectiveInventorySession> session() {
        write_once();
        return std::make_unique<CurrentObjectiveInventorySession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources());
    }
    nlohmann::json read() { return session()->read_inventory(); }
    nlohmann::json snapshot() const {
        return {{"window_preflight", {{"selected", {{"pid", image.pid}, {"process_started_at", STARTED}}}}},
                {"session_id", "session-1"},
                {"character_id", CHARACTER}};
    }
    ObjectiveInventoryProvider provider(bool allowed = true) {
        return ObjectiveInventoryProvider(allowed, [this](std::uint32_t pid) {
            return std::make_unique<CurrentObjectiveInventorySession>(pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources());
        });
    }

private:
    bool written_ = false;
};

}  // namespace torvek2::testing
