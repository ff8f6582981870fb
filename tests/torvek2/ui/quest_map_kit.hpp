#pragma once
// The fixture client with a character and a map as the quest engine's
// reader rules declare it, and an engine root whose data files hold those
// rules: the world every quest engine session over the map memory session
// opens on.

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "fixtures/fixture_game.hpp"
#include "fixtures/game_scenes.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/memory_kit.hpp"
#include "torvek2/ui/map_dynamic_targets.hpp"
#include "torvek2/ui/map_memory.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// A character whose entity also holds the auto-play component.
inline fixtures::CharacterDesc quest_character() {
    fixtures::CharacterDesc desc;
    desc.autoplay_component = true;
    return desc;
}

// The client as the engine's rules declare it (MMML handles holding their
// view model root, layout contexts their compile flag), with three markers:
// the first (selected) a shortcut whose builder names quest 55, the third a
// move button asking auto-play of quest 55 with a builder of instance 0.
inline fixtures::MapDesc quest_map() {
    fixtures::MapDesc desc = fixtures::open_map(3);
    desc.nullable_window_id = true;
    desc.view_model_root = true;
    desc.quest_fields = true;
    fixtures::MarkerDesc& first = desc.markers[0];
    first.quest_instance = 55;
    first.quest_world_prop = 9;
    first.moon_gate = 3;
    first.facility_type = 4;
    fixtures::MarkerDesc& third = desc.markers[2];
    third.builder = true;
    third.autoplay = true;
    third.autoplay_instance = 55;
    // Its quest detail: objective 2 of step 1 of quest 55.
    third.quest_data = true;
    third.key_instance = 55;
    third.key_step = 1;
    third.key_objective = 2;
    desc.stackable_instances = 1;
    return desc;
}

// The same map with its MMML window's runtime model and element map, as
// the shipped movement map's window shapes have them.
inline fixtures::MapDesc quest_runtime_map() {
    fixtures::MapDesc desc = quest_map();
    desc.runtime_elements = true;
    return desc;
}

// The shared layout rule for the kit's client (revision 1 pins unless told).
inline json layout_rule(int revision = 1) {
    json rule = fixtures::Il2cppBuilder::pins(revision);
    rule["generic_instance_handle"] = {{"name", "UIInstanceHandle"}, {"namespace", ""},
                                       {"field_names", {"<Status>k__BackingField", "<Instance>k__BackingField"}}};
    rule["generic_stackable"] = {{"name", "MMMLStackableUIInstanceBase`1"}, {"namespace", "MM.Client.Framework.MMML"},
                                 {"field_names", {"handle"}}, {"handle_field", "handle"}};
    rule["safe_area"] = {{"anchor_min_offset", 0}, {"anchor_max_offset", 8}, {"layout_basis", "safe area anchors"}};
    rule["source_refs"] = {"kit"};
    return rule;
}

// The fixture client with a map, and an engine root whose movement data file
// holds the reader rules the kit generated for it.
struct QuestMapKit : mini_torvek::testing::MemoryKit {
    fixtures::CharacterScene character;
    fixtures::MapScene map;

    explicit QuestMapKit(const fixtures::MapDesc& desc = quest_map(), const fixtures::CharacterDesc& who = quest_character()) {
        character = fixtures::build_character_scene(b, client, who);
        map = fixtures::build_map_scene(b, character, desc);
        write_rules(map.plan, character.plan, map.key_plan, {{"current_map_layout", layout_rule()}});
        write_autoplay(map.autoplay_classes);
        // The dynamic quest marker document is refused unless it is the
        // shipped one, which declares this client.
        fs::copy_file(fs::path(TORVEK_BIN_DIR) / map_dynamic_targets::SOURCE_REF, dir / std::string(map_dynamic_targets::SOURCE_REF));
    }
    void write_autoplay(const json& classes, int revision = 1, const json* active_root = nullptr) {
        json doc = fixtures::Il2cppBuilder::pins(revision);
        doc["classes"] = classes;
        doc["active_root"] = active_root ? *active_root : map.autoplay_active_root;
        fixtures::write_text(dir / "data/arbeit-quest-autoplay.json", doc.dump());
    }
    void write_rules(const json& map_rule, const json& character_rule, const json& key_rule, json extra = json::object()) {
        extra["reader_rules"] = {{"map-memory-layout", map_rule}, {"character-memory-layout", character_rule},
                                 {"map-key-layout", key_rule}};
        fixtures::write_text(dir / "data/arbeit-movement-map.json", extra.dump());
    }
    std::unique_ptr<MapMemorySession> session(RegionTargetsReader regions = {}) {
        return std::make_unique<MapMemorySession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources(),
                                                  std::move(regions));
    }
};

}  // namespace torvek2::testing
