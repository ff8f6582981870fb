#pragma once
// The game's HUD Interaction button in the running client, on the dialogue
// pointer kit's client: the character's system containers with the
// interaction, HUD action and main button state components, the one open
// HUD action UI instance with its three slots and the one native button of
// the Interaction action (its graphic on the kit's native screen), the
// replicated InstantProp the HUD targets, and the goal world's owned
// inspect objective of that prop with its world target row. The shipped
// world object and world target data files are in the engine root. The HUD
// tests and the HUD interaction benchmark start from here.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "fixtures/dialogue_scene.hpp"
#include "fixtures/hud_action.hpp"
#include "fixtures/quest_core/world_target_records.hpp"
#include "fixtures/world_target_scene.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/direct_dialogue_entry.hpp"
#include "torvek2/observers/direct_dialogue_entry_session.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/observers/world_ui_view.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "fixtures/quest_ui/quest_ui_session.hpp"
#include "typed_program_kit.hpp"

namespace torvek2::testing {

// A factory's reads until its kept read is settled: the first read, then a
// second (the first ones still learn class metadata and the plan of the
// process's ranges), a third (a full read on the same ranges as the second)
// and a fourth (the recall), with the read calls of the last two.
struct SettledReads {
    nlohmann::json first, full, kept;
    std::size_t reading = 0, recalling = 0;
};
template <typename Fake>
SettledReads settle_kept_read(const Fake& fake, const std::function<nlohmann::json()>& read) {
    SettledReads out;
    const auto calls_of = [&](nlohmann::json& into) {
        const std::size_t before = fake.read_calls();
        into = read();
        return fake.read_calls() - before;
    };
    out.first = read();
    read();
    out.reading = calls_of(out.full);
    out.recalling = calls_of(out.kept);
    return out;
}

// What the pointer guard reads of a HUD observation (its scene digest,
// pointer state, proposal and revision; the Talk entry's stage): a stage
// "hud" or stageless observation with those members alone (a refusal as
// read_outcome writes it stays as it is).
inline nlohmann::json hud_guard_view(nlohmann::json typed) {
    if (!typed.is_object() || typed.value("stage", "hud") != "hud" || typed.contains("pending") || typed.contains("refused")) return typed;
    nlohmann::json view = nlohmann::json::object();
    for (const char* read : {"candidate", "pointer_semantics", "pointer_state", "source_hash", "stage"}) {
        if (typed.contains(read)) view[read] = std::move(typed[read]);
    }
    return view;
}

// What a read answers: its record, or the text it was refused with (so a
// warm factory's answer can be set beside a fresh factory's).
inline nlohmann::json read_outcome(const std::function<nlohmann::json()>& read) {
    try {
        return read();
    } catch (const mini_torvek::MapReadPending& e) {
        return {{"pending", e.what()}};
    } catch (const mini_torvek::MemoryValueError& e) {
        return {{"refused", e.what()}};
    }
}

// What the HUD scene shows: the targeted prop's slot and generation, its
// definition, the interaction ids and the kept action.
struct HudSceneDesc {
    std::uint32_t slot = 3;
    std::uint16_t generation = 7;
    std::int32_t prop = 51001;
    std::int32_t interaction = 88;
    std::int32_t action = 17;
    std::int32_t sheet = 3001;
    // Spawned NPCs and static NPC rows beside the prop.
    std::vector<fixtures::NpcSpawnDesc> npcs{};
    std::vector<fixtures::NpcRowDesc> npc_rows{};
    // The character's own dialogue too (its documents in the engine root).
    bool dialogue = false;
};

// Built in this order: the goal world (its root is given up to the memory
// kit's, which is pushed after it), then the client with the HUD.
struct HudReadKit : GoalWorld, fixtures::quest_ui::DialoguePointerKit {
    // The owned objective's time: just after the goal world's observations.
    base::VirtualClock clock{quest_ui_actions::stamp(GoalWorld::NOW) - std::chrono::milliseconds(200)};
    fixtures::HudActionBuilder hud{b};
    fixtures::WorldTargetScene world;
    HudSceneDesc scene;
    std::uint64_t interaction = 0, hud_component = 0, main_state = 0, panel = 0, ui = 0, component = 0, main = 0, sub = 0, pageable = 0;
    std::uint64_t action_data = 0, graphic = 0;
    fixtures::HudActionBuilder::Button button;
    fixtures::DialogueScene talk;  // with HudSceneDesc::dialogue

    explicit HudReadKit(const HudSceneDesc& desc = {}) : DialoguePointerKit(quest_character()), scene(desc) {
        namespace fs = std::filesystem;
        const fs::path root = MemoryKit::dir.path();
        for (const std::string_view file :
             {world_ui::SOURCE_REF, world_targets::SOURCE_REF, std::string_view("data/direct-dialogue-source.json"),
              std::string_view("data/arbeit-group-npc/source-pins.json"), std::string_view("data/arbeit-dialogue-binding.json"),
              std::string_view("data/r6-direct-dialogue/request-contract.json"), std::string_view("data/r6-dialogue-operands/declarations.json")}) {
            fs::create_directories((root / std::string(file)).parent_path());
            fs::copy_file(fs::path(TORVEK_BIN_DIR) / std::string(file), root / std::string(file), fs::copy_options::overwrite_existing);
        }
        fs::create_directories((root / std::string(quest_program::SCHEMA_FILE)).parent_path());
        fs::copy_file(GoalWorld::dir.path() / std::string(quest_program::SCHEMA_FILE), root / std::string(quest_program::SCHEMA_FILE),
                      fs::copy_options::overwrite_existing);
        // The joins bind below the goal world's root: the target pins are there too.
        for (const std::string_view file : {world_targets::SOURCE_REF, std::string_view("data/arbeit-group-npc/source-pins.json")}) {
            fs::create_directories((GoalWorld::dir / std::string(file)).parent_path());
            fs::copy_file(fs::path(TORVEK_BIN_DIR) / std::string(file), GoalWorld::dir / std::string(file), fs::copy_options::overwrite_existing);
        }

        fixtures::WorldTargetDesc targets;
        targets.props = {{desc.slot, desc.generation, desc.prop}};
        targets.npcs = desc.npcs;
        targets.npc_rows = desc.npc_rows;
        world = fixtures::build_world_target_scene(b, character, targets);
        if (desc.dialogue) talk = fixtures::build_dialogue_scene(b, character);
        build_hud();
        publish();
    }

    // The 8 bytes of the targeted entity's key.
    std::string key_bytes() const { return world_targets::slot_key_bytes(4, scene.slot, scene.generation); }
    // Sets a nullable key field at `at`: its presence byte, then the key.
    void set_key(std::uint64_t at, std::uint8_t presence, const std::string& bytes) {
        b.u8(at, presence);
        b.bytes(at + 4, bytes);
    }

    void build_hud() {
        using fixtures::HUD_INTERACTION_STATE;
        interaction = b.object(hud.klass("InteractionComponent"));
        hud_component = b.object(hud.klass("HudActionComponent"));
        main_state = b.object(hud.klass("MainButtonStateComponent"));
        b.u64(character.system + fixtures::SYSTEM_HUD_OFFSET, interaction);
        b.u64(character.system + fixtures::SYSTEM_HUD_OFFSET + 8, hud_component);
        b.u64(character.system + fixtures::SYSTEM_HUD_OFFSET + 16, main_state);
        set_key(interaction + 16, 1, key_bytes());
        b.i32(interaction + 28, scene.interaction);
        b.i32(interaction + 32, scene.prop);
        set_key(hud_component + 16, 1, key_bytes());
        b.i32(hud_component + 28, HUD_INTERACTION_STATE);
        b.i32(hud_component + 32, scene.interaction);
        b.i32(main_state + 16, HUD_INTERACTION_STATE);
        action_data = b.object(hud.klass("InteractHudActionData"));
        b.i32(action_data + 16, scene.action);
        b.i32(action_data + 20, scene.sheet);
        b.u64(hud_component + 40, hud.id_map({{scene.action, fixtures::HUD_MAIN_BUTTON}}));
        b.u64(hud_component + 48, hud.hud_list("List`1", "IHudActionData", {action_data}));

        panel = b.object(hud.klass("HudActionUIInstance"));
        ui = b.object(hud.klass("HudActionUI"));
        const std::uint64_t entities = b.object(hud.klass("HudActionUIEntityComponents"));
        component = b.object(hud.klass("HudActionUIComponent"));
        b.u64(panel + 16, ui);
        b.u64(panel + 24, entities);
        b.u64(entities + 16, component);
        b.u64(component + 16, ui);
        b.u8(component + 24, 1);
        main = hud.slot_control(false);
        sub = hud.slot_control(false);
        pageable = hud.slot_control(true);
        b.u64(ui + 16, hud.slot_group(main, sub, pageable));
        button = hud.button(main, scene.action, scene.sheet);
        hud.fill_slot(main, {{scene.action, button.control}}, {button.control});
        hud.fill_slot(sub, {}, {});
        hud.fill_slot(pageable, {}, {});
        fixtures::CraftScreenBuilder::NativeHost host = screens.host(2, 1080 * SCALE);
        std::uint64_t rect = 0;
        graphic = screens.graphic(host, {2500, 1350, 144, 144}, {}, &rect);
        b.u64(button.button + 16, screens.child_transform(rect));
        b.u64(button.button + 24, screens.slot(graphic));
        add_handle(panel, 2);
    }

    mini_torvek::ReadSources clocked_sources() {
        mini_torvek::ReadSources s = sources();
        s.clock = &clock;
        return s;
    }
    // What a session on the fixture game process reads with: the platform
    // layer's reader, this kit's resources and clock.
    mini_torvek::ReadSources live_sources() { return {nullptr, MemoryKit::dir / "resources", &clock, MemoryKit::dir.path()}; }
    std::unique_ptr<world_ui::WorldObjectSession> world_session() {
        return std::make_unique<world_ui::WorldObjectSession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, clocked_sources());
    }

    // The tick's frame: the goal world's owned inspect objective of the prop,
    // its one world target row, the node served, the client's viewport and
    // a safe area.
    // `started`: the process start the frame and the owned records name.
    nlohmann::json frame(const std::string& started = GoalWorld::STARTED) const {
        nlohmann::json f = snapshot({inspect(0, scene.prop)});
        f["current_quest"]["process_started_at"] = started;
        for (nlohmann::json& p : f["objective_programs"]) p["process_started_at"] = started;
        f.update(DialoguePointerKit::frame("frame-1"));
        f.update(nlohmann::json{{"captured_at", GoalWorld::NOW},
                                {"process_started_at", started},
                                {"input_owner", {{"continuous", true}, {"epoch", "epoch-1"}, {"observed_at", GoalWorld::NOW}}},
                                {"current_context", {{"safe_rect", {10, 20, 1910, 1060}}}}});
        const nlohmann::json spawn = fixtures::quest_core::world_target_spawn(scene.prop, scene.slot, scene.generation);
        f["current_world_targets"] = world_targets::bind_current_world_targets(
            GoalWorld::dir.path(), node(0), f, fixtures::quest_core::world_target_snapshot(MemoryKit::dir.path(), nlohmann::json::array({spawn}), started, GoalWorld::CHARACTER));
        f["world_object_node"] = node(0);
        return f;
    }
};

// The HUD shows Talk for NPC 101, the sender of quest 501's one eligible
// offer in the frame, and no dialogue is open (the Talk entry's tests and
// benchmark).
inline HudSceneDesc talk_scene() {
    HudSceneDesc d;
    d.npcs = {{.slot = 10, .generation = 2, .npc_id = 101, .x = 40.0f, .y = 60.0f}, {.slot = 12, .generation = 1, .npc_id = 102}};
    d.npc_rows = {{101, "Villagers"}, {102, "Villagers"}};
    d.dialogue = true;
    return d;
}

struct TalkEntryKit : HudReadKit {
    static constexpr std::int32_t TALK_ID = 5;
    static constexpr std::int32_t SENDER = 101;  // spawned in slot 10; NPC 102 in slot 12
    TalkEntryKit() : HudReadKit(talk_scene()) {
        hud.talk_symbol(TALK_ID);
        target_npc(10, 2);
        b.i32(interaction + 28, TALK_ID);
        b.i32(interaction + 32, 0);
        b.i32(hud_component + 32, TALK_ID);
        b.u8(talk.player + 20, 0);      // IsActive
        b.u8(talk.replicated + 16, 0);  // IsPlaying
    }
    void target_npc(std::uint32_t slot, std::uint16_t generation) {
        const std::string key = world_targets::slot_key_bytes(4, slot, generation);
        set_key(interaction + 16, 1, key);
        set_key(hud_component + 16, 1, key);
    }
    static json accept_node() { return {{"id", "accept-501"}, {"op", "dialogue.accept"}, {"quest_id", 501}}; }
    json entry_frame(const std::string& started = GoalWorld::STARTED) const {
        json f = frame(started);
        const json direct = json::parse(base::read_file(std::filesystem::path(TORVEK_BIN_DIR) / "data/direct-dialogue-source.json"));
        json offer = GoalWorld::owned({{"accept_time", nullptr},
                                       {"eligible", true},
                                       {"conditions_met", true},
                                       {"eligibility_verified", true},
                                       {"available_candidate", true},
                                       {"process_started_at", started},
                                       {"source_version", {{"game_assembly_sha256", direct["game_assembly_sha256"]},
                                                           {"metadata_sha256", direct["metadata_sha256"]}}},
                                       {"giver_definition", {{"kind", "npc"}, {"declared_type", "Shared.Symbols.NPCSheetId"}, {"npc_id", SENDER}}}});
        f["offers"] = json::array({offer});
        f["captured_at"] = GoalWorld::NOW;
        f["direct_dialogue_entry_node"] = accept_node();
        return f;
    }
    quest_ui_actions::PointerSessionFactory sessions() { return direct_dialogue_entry::direct_entry_session_factory(clocked_sources()); }
    json read(const json& f) {
        auto session = sessions()(image.pid);
        return dynamic_cast<direct_dialogue_entry::DirectEntryRead&>(*session).current_direct_entry(f);
    }
    void move_sender(float x) { b.f32(image.read_u64(world.stage_entities[0] + 16) + 16, x); }
};

}  // namespace torvek2::testing
