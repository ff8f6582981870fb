// The Talk HUD's target joined to one NPC of the entry request on the
// client: the request's NPC ids in order, each read again in the replicated
// entities, the group rows deciding which ids may stand for the HUD's
// entity.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/world_target_scene.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/direct_dialogue_ui_view.hpp"
#include "torvek2/observers/group_npc_observer.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/quest_map_kit.hpp"
#include "typed_program_kit.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using nlohmann::json;
namespace fs = std::filesystem;
namespace gn = group_npcs;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;

// Villagers 101 (spawned in slot 10) and 102 (slot 12), both of
// "Villagers".
struct TalkNpcKit : testing::QuestMapKit {
    fixtures::WorldTargetScene world;
    testing::GoalWorld goal;
    base::VirtualClock clock{*parse_zoned_time(testing::GoalWorld::NOW)};

    TalkNpcKit() : QuestMapKit(testing::quest_map()) {
        fixtures::WorldTargetDesc d;
        d.npc_rows = {{101, "Villagers"}, {102, "Villagers"}};
        d.npcs = {{.slot = 10, .generation = 2, .npc_id = 101}, {.slot = 12, .generation = 1, .npc_id = 102}};
        world = fixtures::build_world_target_scene(b, character, d);
        for (const std::string_view file : {world_targets::SOURCE_REF, gn::SOURCE_REF, MOVEMENT_MAP_FILE,
                                            std::string_view("data/arbeit-quest-autoplay.json"), map_dynamic_targets::SOURCE_REF}) {
            fixtures::write_text(goal.dir / std::string(file), base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(file)));
        }
    }
    std::unique_ptr<gn::GroupNPCSession> session() {
        mini_torvek::ReadSources s = sources();
        s.clock = &clock;
        s.data_root = goal.dir.path();  // the root the world points the reads at
        return std::make_unique<gn::GroupNPCSession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, s);
    }
};

TEST(TalkEntryNpc, TheHudTargetIsExactlyOneNpcOfTheRequest) {
    TalkNpcKit kit;
    const json villagers = kit.session()->read_group_targets("Villagers", nullptr)["targets"];
    ASSERT_EQ(villagers.size(), 2u) << villagers.dump();
    const json& first = villagers[0];  // NPC 101, the HUD's target
    const json typed = {{"pointer_semantics", {{"entity_key", first["entity_key"]}}}};
    const json row = {{"target", first}};
    struct Case {
        const char* name;
        json request;
        std::string pending;  // MapReadPending text; empty: NPC 101's proof
    };
    const std::string not_one(talk_hud::MSG_NOT_ONE_NPC);
    const std::vector<Case> cases = {
        {"the typed NpcName", {{"npc_ids", {101}}, {"group_targets", json::array()}}, ""},
        {"another NPC first, then the HUD's", {{"npc_ids", {102, 101}}, {"group_targets", json::array()}}, ""},
        {"another NPC only", {{"npc_ids", {102}}, {"group_targets", json::array()}}, not_one},
        {"the one group row of the HUD's NPC", {{"npc_ids", {101, 102}}, {"group_targets", {row, {{"target", villagers[1]}}}}}, ""},
        {"an id two group rows fit is passed over", {{"npc_ids", {101}}, {"group_targets", {row, row}}}, not_one},
        {"no group row of the HUD's entity", {{"npc_ids", {101}}, {"group_targets", {{{"target", villagers[1]}}}}}, not_one},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        auto session = kit.session();
        const mini_torvek::CharacterContext context = session->character_root().first;
        if (t.pending.empty()) {
            const json proof = talk_hud::bind_current_entry_npc(*session, typed, t.request, context);
            EXPECT_EQ(proof["target"]["definition_id"], 101);
            EXPECT_EQ(proof["target"]["entity_key"], first["entity_key"]);
        } else {
            EXPECT_EQ(error_text<MapReadPending>([&] { talk_hud::bind_current_entry_npc(*session, typed, t.request, context); }), t.pending);
        }
    }
    auto session = kit.session();
    const json keyless = {{"pointer_semantics", {{"entity_key", nullptr}}}};
    EXPECT_EQ(error_text<MemoryValueError>([&] {
                  talk_hud::bind_current_entry_npc(*session, keyless, cases[0].request, session->character_root().first);
              }),
              talk_hud::MSG_HUD_KEY_REQUIRED);
}

}  // namespace
}  // namespace torvek2
