// The typed program decoder over the synthetic game process: objects are
// decoded against the source schema's declarations, a field's own failure is
// a gap of its object, a layout or getter change refuses the object, and
// the final re-read refuses a read whose bytes changed.
#include <algorithm>
#include <bit>
#include <optional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/family_programs.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/quest_programs.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/quest_memory.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/programs/typed_objective_operands.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using nlohmann::json;
using quest_program::QuestProgramReader;
namespace fs = std::filesystem;

constexpr std::uint64_t GETTER_RVA = fixtures::PROGRAM_DATA_GETTER_RVA;

// The kit's quest program classes, with the schema and effect rules it
// emits written to the engine's data root.
struct ProgramKit {
    fixtures::TempDir dir;
    fixtures::ClientFolder client = fixtures::write_client_folder(dir / "client");
    fixtures::MemoryImage image;
    fixtures::Il2cppBuilder b{image, client.game_assembly()};
    fixtures::FakeProcess fake{image};
    fixtures::QuestProgramScene scene = fixtures::build_quest_programs(b);
    json& schema = scene.schema;
    json& rules = scene.effect_rules;
    const std::uint64_t object = scene.data_object;

    explicit ProgramKit(const fixtures::QuestProgramDesc& desc = {}) : scene(fixtures::build_quest_programs(b, desc)) {
        image.image_path = client.exe().string();
        write();
    }
    void write() {
        fixtures::write_text(dir / std::string(quest_program::SCHEMA_FILE), schema.dump());
        fixtures::write_text(dir / std::string(quest_program::EFFECT_RULES_FILE), rules.dump());
    }
    void set_counts(const std::vector<std::int32_t>& values) { scene.set_counts(b, values); }
    std::unique_ptr<mini_torvek::QuestReader> reader(std::stop_token stop = {}) {
        return std::make_unique<mini_torvek::QuestReader>(image.pid, std::move(stop), &fake);
    }
    std::shared_ptr<const quest_program::SourceSchema> source() const {
        return std::make_shared<const quest_program::SourceSchema>(std::make_shared<const json>(schema));
    }
    json decode() {
        auto r = reader();
        QuestProgramReader program(*r, b.base(), source());
        json out = program.decode(object);
        program.finish();
        return out;
    }
    quest_program::QuestClassMap classes(mini_torvek::QuestReader& r) {
        return {{"ActiveQuest", {scene.active_class, r.layout(scene.active_class)}},
                {"QuestObjective", {scene.objective_class, r.layout(scene.objective_class)}}};
    }
    json read() {
        auto r = reader();
        return quest_program::read_owned_programs(dir.path(), *r, b.base(), scene.active, classes(*r), 12);
    }
};

TEST(QuestProgramReader, DecodesAnObjectAsItsDeclarationsSay) {
    ProgramKit k;
    const json out = k.decode();
    EXPECT_EQ(out["type"], "MM.QDBL.CodeGenerated.TalkQuestObjectiveData");
    EXPECT_EQ(out["available"], true);
    EXPECT_EQ(out["missing"], json::array());
    EXPECT_EQ(out["discriminant"], json({{"value", 2}, {"declared_type", "MM.QDBL.CodeGenerated.NonLocale.QuestObjectiveType"},
                                         {"basis", "pinned_get_Type_constant_bytes"}, {"verified", true}}));
    const json& v = out["values"];
    EXPECT_EQ(v["NpcName"], json({{"value", 31}, {"type_code", 9}, {"interpreted", true}, {"declared_type", "Shared.Symbols.NPCSheetId"},
                                  {"member", "Id"}, {"enum", false}, {"table_domain", "NPCSheet"}, {"domain_mapping_verified", true}}));
    EXPECT_EQ(v["Title"], json({{"value", "hello"}, {"declared_type", "System.String"}, {"interpreted", true}}));
    EXPECT_EQ(v["Condition"]["has_value"], true);
    EXPECT_EQ(v["Condition"]["value"], true);
    EXPECT_EQ(v["Condition"]["optional"], true);
    EXPECT_EQ(v["Counts"]["items"].size(), 2u);
    EXPECT_EQ(v["Counts"]["items"][1]["value"], 4);
    EXPECT_EQ(v["Next"]["values"]["Id"]["value"], 9);
    EXPECT_FALSE(v.contains("s_shared"));
}

TEST(QuestProgramReader, FieldGapsAndRefusals) {
    const struct {
        const char* name;
        std::function<void(ProgramKit&)> change;
        std::string gap;      // the object's first gap, when it stays available
        std::string refusal;  // the read's failure otherwise
    } cases[] = {
        {"an absent optional", [](ProgramKit& k) { k.b.u8(k.object + 33, 0); }, "", ""},
        {"presence byte 2", [](ProgramKit& k) { k.b.u8(k.object + 33, 2); }, "Condition:current_program_optional_tag_invalid", ""},
        {"128 elements", [](ProgramKit& k) {
             k.scene.counts_array = k.b.array(k.b.value_class("Int32"), 128);
             k.b.u64(k.scene.counts + 16, k.scene.counts_array);
             k.set_counts(std::vector<std::int32_t>(128, 1));
         }, "", ""},
        {"129 elements", [](ProgramKit& k) {
             k.scene.counts_array = k.b.array(k.b.value_class("Int32"), 129);
             k.b.u64(k.scene.counts + 16, k.scene.counts_array);
             k.set_counts(std::vector<std::int32_t>(129, 1));
         }, "Counts:current_program_collection_count_invalid", ""},
        {"capacity 4,097", [](ProgramKit& k) {
             k.scene.counts_array = k.b.array(k.b.value_class("Int32"), 4097);
             k.b.u64(k.scene.counts + 16, k.scene.counts_array);
             k.set_counts({1});
         }, "Counts:current_program_collection_element_layout_mismatch", ""},
        {"an empty list", [](ProgramKit& k) { k.set_counts({}); }, "", ""},
        {"an unsizable type", [](ProgramKit& k) { k.schema["classes"][2]["fields"][0]["type"]["definition_index"] = 1; },
         "NpcName:source_value_width_unresolved:Shared.Symbols.NPCSheetId", ""},
        {"a nested object's layout change",
         [](ProgramKit& k) { k.schema["classes"][1]["fields"][0]["offset"] = 20; }, "Next:current_program_field_layout_changed:StoryBoxData.Id", ""},
        {"a runtime offset differing",
         [](ProgramKit& k) { k.b.i32(k.b.field_entry(k.scene.data_class, "<Title>k__BackingField") + 24, 28); }, "",
         "current_program_field_layout_changed:TalkQuestObjectiveData.Title"},
        {"a changed getter", [](ProgramKit& k) { k.b.u8(k.b.base() + GETTER_RVA + 1, 3); }, "",
         "current_program_type_getter_changed:TalkQuestObjectiveData"},
        {"a class the schema does not declare", [](ProgramKit& k) { k.schema["classes"][2]["name"] = "OtherQuestObjectiveData"; },
         "current_program_type_not_in_source_schema", ""},
    };
    for (const auto& c : cases) {
        ProgramKit k;
        c.change(k);
        json out;
        const std::string failure = error_text<ProgramUnavailable>([&] { out = k.decode(); });
        if (!c.refusal.empty()) {
            EXPECT_EQ(failure, c.refusal) << c.name;
            continue;
        }
        ASSERT_EQ(failure, fixtures::NOTHING_THROWN) << c.name;
        if (c.gap.empty()) {
            EXPECT_EQ(out["missing"], json::array()) << c.name;
            EXPECT_EQ(out["available"], true) << c.name;
        } else {
            ASSERT_FALSE(out["missing"].empty()) << c.name;
            EXPECT_EQ(out["missing"][0], c.gap) << c.name;
        }
    }
    ProgramKit absent;
    absent.b.u8(absent.object + 33, 0);
    const json condition = absent.decode()["values"]["Condition"];
    EXPECT_EQ(condition["has_value"], false);
    EXPECT_EQ(condition["value"], nullptr);
    ProgramKit empty;
    empty.set_counts({});
    EXPECT_EQ(empty.decode()["values"]["Counts"]["items"], json::array());
}

TEST(QuestProgramReader, TheFinalReReadAndACancellationEndTheRead) {
    ProgramKit k;
    {
        auto r = k.reader();
        QuestProgramReader program(*r, k.b.base(), k.source());
        const json out = program.decode(k.object);
        EXPECT_EQ(out["missing"], json::array());
        k.b.u32(k.object + 16, 32);  // the NPC id changes after it was read
        EXPECT_EQ(error_text<ProgramUnavailable>([&] { program.finish(); }), "current_program_changed_during_read");
    }
    std::stop_source stop;
    auto r = k.reader(stop.get_token());
    QuestProgramReader program(*r, k.b.base(), k.source());
    k.fake.on_read([&](std::size_t) {
        if (k.fake.read_log().back().address == k.object + 16) stop.request_stop();  // inside the NPC id field
    });
    EXPECT_NE(error_text<mini_torvek::QuestReadCancelled>([&] { program.decode(k.object); }), fixtures::NOTHING_THROWN);
    k.fake.on_read(nullptr);
}

// A chain of story boxes, each holding an id and the next box, declared in
// the kit's schema; returns the first box.
std::uint64_t story_chain(ProgramKit& k, int boxes) {
    static constexpr const char* NS = "MM.QDBL.CodeGenerated";
    const std::uint64_t klass =
        k.b.klass({"StoryChainData", NS, 0, {{"<Id>k__BackingField", fixtures::T_I4, 16}, {"<Next>k__BackingField", fixtures::T_CLASS, 24}}, 32});
    k.schema["classes"].push_back({{"namespace", NS}, {"name", "StoryChainData"}, {"definition_index", k.b.type_index(klass)}, {"enum", false},
                                   {"fields",
                                    {{{"name", "<Id>k__BackingField"}, {"offset", 16}, {"index", 0}, {"type", {{"type_code", 8}, {"attrs", 1}}}},
                                     {{"name", "<Next>k__BackingField"}, {"offset", 24}, {"index", 1},
                                      {"type", {{"type_code", 18}, {"attrs", 6}, {"namespace", NS}, {"name", "StoryChainData"}}}}}}});
    std::uint64_t next = 0;
    for (int i = boxes - 1; i >= 0; --i) {
        const std::uint64_t box = k.b.object(klass);
        k.b.i32(box + 16, i);
        k.b.u64(box + 24, next);
        next = box;
    }
    return next;
}

// Objects nest at most five deep below the one a read starts at, and their
// atoms one level more: the box at depth 5 keeps its place but not its id,
// and a sixth level is a gap of its holder, never a read of it.
TEST(QuestProgramReader, NestingDepthLimit) {
    const struct {
        int boxes;
        std::vector<std::string> deepest_missing;  // the gaps of the box at depth min(boxes - 1, 5), its chain's end a null
    } cases[] = {
        {5, {"/values/Next:current_program_reference_null"}},
        {6, {"Id:current_program_depth_limit", "/values/Id:current_program_depth_limit", "/values/Next:current_program_reference_null"}},
        {7, {"Id:current_program_depth_limit", "Next:current_program_reference_budget_exceeded", "/values/Id:current_program_depth_limit",
             "/values/Next:current_program_reference_budget_exceeded"}},
    };
    for (const auto& c : cases) {
        ProgramKit k;
        const std::uint64_t first = story_chain(k, c.boxes);
        auto r = k.reader();
        QuestProgramReader program(*r, k.b.base(), k.source());
        json out;
        ASSERT_EQ(error_text<ProgramUnavailable>([&] { out = program.decode(first); }), fixtures::NOTHING_THROWN) << c.boxes;
        program.finish();
        EXPECT_EQ(program.objects(), static_cast<std::size_t>(c.boxes)) << c.boxes;  // a refused object is counted too
        // The first box carries its chain's depth gaps, so no program is built from it.
        const bool limited = std::any_of(out["missing"].begin(), out["missing"].end(), [](const json& gap) {
            return gap.get<std::string>().ends_with(":current_program_depth_limit");
        });
        EXPECT_EQ(limited, c.boxes > 5) << c.boxes;
        const json* box = &out;
        for (int depth = 0; depth < std::min(c.boxes - 1, 5); ++depth) {
            EXPECT_EQ((*box)["available"], true) << c.boxes << " depth " << depth;
            EXPECT_EQ((*box)["values"]["Id"]["value"], depth) << c.boxes << " depth " << depth;
            box = &(*box)["values"]["Next"];
        }
        EXPECT_EQ((*box)["available"], true) << c.boxes;
        EXPECT_EQ((*box)["missing"], json(c.deepest_missing)) << c.boxes;
    }

    // A read that starts below the limit is refused outright, as is an atom
    // one level below the deepest object.
    ProgramKit k;
    const std::uint64_t first = story_chain(k, 1);
    auto r = k.reader();
    QuestProgramReader program(*r, k.b.base(), k.source());
    EXPECT_EQ(error_text<ProgramUnavailable>([&] { program.decode(first, 6); }), "current_program_reference_budget_exceeded");
    const json id_type = {{"type_code", 8}, {"attrs", 1}};
    EXPECT_EQ(program.atom(first + 16, id_type, 5)["value"], 0);
    EXPECT_EQ(error_text<ProgramUnavailable>([&] { program.atom(first + 16, id_type, 6); }), "current_program_depth_limit");
}

// One decoder decodes at most 256 objects, counted across every decode it
// makes: a nested object past the budget is a gap of its holder, a
// top-level one refuses the read.
TEST(QuestProgramReader, ObjectBudget) {
    ProgramKit k;
    auto r = k.reader();
    QuestProgramReader program(*r, k.b.base(), k.source());
    for (int i = 0; i < 255; ++i) ASSERT_EQ(program.decode(k.scene.story_object)["missing"], json::array()) << i;
    const json data = program.decode(k.object);  // the 256th object; its story box would be the 257th
    EXPECT_EQ(data["available"], true);
    EXPECT_EQ(data["missing"], json::array({"Next:current_program_reference_budget_exceeded", "/values/Next:current_program_reference_budget_exceeded"}));
    EXPECT_EQ(data["values"]["Title"]["value"], "hello");
    EXPECT_EQ(error_text<ProgramUnavailable>([&] { program.decode(k.scene.story_object); }), "current_program_reference_budget_exceeded");
    EXPECT_EQ(program.decode(0)["missing"], json::array({"current_program_reference_null"}));  // a null is never counted

    // One decoder spans a quest's objectives: each costs its data, the data's
    // story box and its autoplay descriptor, so 85 fit and the 86th refuses
    // the read at its descriptor.
    for (const auto& [objectives, refusal] :
         std::vector<std::pair<int, std::string>>{{85, fixtures::NOTHING_THROWN}, {86, "current_program_reference_budget_exceeded"}}) {
        fixtures::QuestProgramDesc desc;
        desc.objectives = objectives;
        ProgramKit quest(desc);
        json rows;
        EXPECT_EQ(error_text<ProgramUnavailable>([&] { rows = quest.read(); }), refusal) << objectives;
        if (refusal == fixtures::NOTHING_THROWN) {
            ASSERT_EQ(rows.size(), 85u);
            EXPECT_EQ(rows[84]["data"]["missing"], json::array());
            EXPECT_EQ(rows[84]["objective_index"], 84);
        }
    }
}

TEST(QuestPrograms, OwnedObjectivesWithTheirNativeEffects) {
    ProgramKit k;
    const json rows = k.read();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["objective_index"], 1);
    EXPECT_EQ(rows[1]["step_id"], 12);
    EXPECT_EQ(rows[0]["data"]["values"]["NpcName"]["value"], 31);
    EXPECT_EQ(rows[0]["auto_play"]["discriminant"]["value"], 1);
    // Stackable: raw goal 3 times stack count 2.
    EXPECT_EQ(rows[0]["typed_effect"], json({{"confirmed", true}, {"complete", true}, {"count", 6}, {"goal", 6}, {"raw_goal", 3},
                                             {"stack_count", 2}, {"semantics", "current_quest_objective_native_IsAchieved"},
                                             {"basis", "pinned_IsAchieved_GetGoal_IsStackableObjective_and_current_vtable_data_owner"},
                                             {"optional_multiple_native_bypass", false}}));
}

TEST(QuestPrograms, EffectsAndRefusals) {
    const struct {
        const char* name;
        std::function<void(ProgramKit&)> change;
        std::string effect_gap;  // the first row's effect
        std::string refusal;     // the whole read's
    } cases[] = {
        {"a goal beyond 64 bits", [](ProgramKit& k) { k.b.u64(k.scene.objectives[0] + 72, std::uint64_t{1} << 62); }, "native_objective_goal_out_of_range", ""},
        {"a changed method slot", [](ProgramKit& k) { k.b.u64(k.scene.objective_class + 304, k.b.base() + 8); }, "current_objective_effect_virtual_method_changed:IsAchieved", ""},
        {"a changed code check", [](ProgramKit& k) { k.b.u8(k.b.base() + fixtures::PROGRAM_CODE_CHECK_RVA, 0x90); }, "current_objective_effect_code_changed:IsAchieved", ""},
        {"another client's rules", [](ProgramKit& k) { k.rules["metadata_sha256"] = "0"; k.write(); }, "current_objective_effect_source_fingerprint_mismatch", ""},
        {"two objectives with one index", [](ProgramKit& k) { k.b.i32(k.scene.objectives[1] + 32, 0); }, "", "current_program_objective_index_invalid"},
        {"an index of 1,024", [](ProgramKit& k) { k.b.i32(k.scene.objectives[1] + 32, 1024); }, "", "current_program_objective_index_invalid"},
        {"an objective of another quest", [](ProgramKit& k) { k.b.u64(k.scene.objectives[1] + 64, k.b.object(k.scene.active_class)); }, "",
         "current_program_objective_owner_mismatch"},
        {"a changed getter pin", [](ProgramKit& k) { k.b.u8(k.b.base() + GETTER_RVA, 0x90); }, "", "current_program_type_getter_changed:TalkQuestObjectiveData"},
    };
    for (const auto& c : cases) {
        ProgramKit k;
        c.change(k);
        json rows;
        const std::string failure = error_text<ProgramUnavailable>([&] { rows = k.read(); });
        if (!c.refusal.empty()) {
            EXPECT_EQ(failure, c.refusal) << c.name;
            continue;
        }
        ASSERT_EQ(failure, fixtures::NOTHING_THROWN) << c.name;
        EXPECT_EQ(rows[0]["typed_effect"], json({{"confirmed", false}, {"complete", nullptr}, {"missing", {c.effect_gap}}})) << c.name;
    }

    // An optional-multiple objective is complete whatever its count.
    ProgramKit k;
    auto r = k.reader();
    quest_program::QuestProgramReader program(*r, k.b.base(), k.source());
    const json data = {{"type", "MM.QDBL.CodeGenerated.OptionalMultipleObjectiveQuestObjectiveData"},
                       {"discriminant", {{"value", 7}, {"declared_type", "MM.QDBL.CodeGenerated.NonLocale.QuestObjectiveType"}, {"verified", true}}}};
    k.b.u64(k.scene.objectives[0] + 48, 0);
    const json effect = quest_program::read_objective_effect(k.dir.path(), program, k.scene.objectives[0], k.scene.active, k.classes(*r), data);
    EXPECT_EQ(effect["complete"], true);
    EXPECT_EQ(effect["optional_multiple_native_bypass"], true);
    EXPECT_EQ(effect["stack_count"], nullptr);
    EXPECT_EQ(effect["goal"], 3);
}

TEST(QuestPrograms, AnOfferDefinitionFromItsStaticData) {
    ProgramKit k;
    const std::uint64_t offer = k.scene.offer;
    k.b.u64(offer + 40, 0x10);  // never read: not a selected field
    auto r = k.reader();
    const json out = quest_program::read_offer_definition(k.dir.path(), *r, k.b.base(), offer);
    EXPECT_EQ(out["quest_name"], nullptr);
    EXPECT_EQ(out["quest_name_id"], 4401);
    EXPECT_EQ(out["giver_definition"], json({{"kind", "npc"}, {"npc_id", 31}, {"declared_type", "Shared.Symbols.NPCSheetId"},
                                             {"source", "current_QuestStaticData.Sender"}, {"current_dialogue_owner_verified", false}}));
    EXPECT_EQ(out["accept_automatically"]["value"], true);
    EXPECT_EQ(out["missing"], json::array());
    EXPECT_EQ(error_text<ProgramUnavailable>([&] { quest_program::read_offer_definition(k.dir.path(), *r, k.b.base(), k.object); }),
              "current_offer_static_class_mismatch");
}

}  // namespace
}  // namespace torvek2

namespace torvek2 {
namespace {

// The shipped source schema and effect rules are the kit client's own, and
// a read of the kit's quest through them succeeds on the real fixture game
// process.
TEST(QuestPrograms, ShippedDocumentsFitTheSyntheticClient) {
    ProgramKit k;
    // The client also has the item objectives of the shipped quests, then
    // the village errands' other families.
    fixtures::build_item_objective_programs(k.b, k.scene);
    fixtures::build_family_objective_programs(k.b, k.scene);
    const auto document = [](std::string_view file) {
        return base::parse_strict(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(file)));
    };
    EXPECT_EQ(document(quest_program::SCHEMA_FILE), k.schema);
    EXPECT_EQ(document(quest_program::EFFECT_RULES_FILE), k.rules);
    EXPECT_EQ(quest_program::load_schema(TORVEK_BIN_DIR)->document(), k.schema);

    fixtures::FixtureGame game(k.image, k.client.root);
    mini_torvek::QuestReader reader(game.pid());
    const json rows = quest_program::read_owned_programs(TORVEK_BIN_DIR, reader, k.b.base(), k.scene.active, k.classes(reader), 12);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["typed_effect"]["goal"], 6);
    EXPECT_EQ(rows[0]["data"]["missing"], json::array());
    EXPECT_EQ(quest_program::read_offer_definition(TORVEK_BIN_DIR, reader, k.b.base(), k.scene.offer)["quest_name_id"], 4401);
}

}  // namespace
}  // namespace torvek2

namespace torvek2 {
namespace {

// The quest fake item use, story reading and fake item gain objectives
// decode through the shipped schema on the fixture game process: the item's
// typed sheet id and goal, the story's boxes in order with their pages and
// its action names, the gain's prop and item, each object with its verified
// discriminant.
TEST(QuestPrograms, StoryAndItemObjectivesReadThroughTheShippedSchema) {
    ProgramKit k;
    const std::uint64_t item = k.b.object(k.scene.use_item_class);
    k.b.u32(item + 16, 4501);
    k.b.i32(item + 20, 2);
    // Four pages: a plain one, one with a localisation token, a timed one
    // (1.1, not exactly a single float) and a timed one of no time at all.
    const struct {
        const char* text;
        const char* token;  // or none
        std::optional<double> stay;
    } pages[] = {{"첫 장", nullptr, std::nullopt}, {"둘째 장", "story.page.2", std::nullopt}, {"셋째 장", nullptr, 1.1}, {"넷째 장", nullptr, 0.0}};
    std::vector<std::uint64_t> boxes;
    for (int i = 0; i < 4; ++i) {
        const std::uint64_t box = k.b.object(k.scene.story);
        k.b.i32(box + 16, 20 + i);
        k.b.u64(box + 24, k.b.string(pages[i].text));
        if (pages[i].token != nullptr) {
            k.b.u64(box + 32, k.b.string(pages[i].token));
            k.b.u8(box + 40, 1);
        }
        if (pages[i].stay) {
            k.b.u64(box + 48, std::bit_cast<std::uint64_t>(*pages[i].stay));
            k.b.u8(box + 56, 1);
        }
        boxes.push_back(box);
    }
    const std::uint64_t gain = k.b.object(k.scene.gain_item_class);
    k.b.u32(gain + 16, 60);
    k.b.u32(gain + 20, 7001);
    k.b.i32(gain + 24, 2);
    const std::uint64_t story = k.b.object(k.scene.read_story_class);
    k.b.u64(story + 16, k.b.list(k.scene.story, boxes));
    k.b.u64(story + 24, k.b.string("reading"));
    k.b.u8(story + 32, 1);  // the reading action's name is present, the end action's absent

    fixtures::FixtureGame game(k.image, k.client.root);
    mini_torvek::QuestReader reader(game.pid());
    QuestProgramReader program(reader, k.b.base(), quest_program::load_schema(TORVEK_BIN_DIR));
    const json item_row = program.decode(item);
    const json story_row = program.decode(story);
    const json gain_row = program.decode(gain);
    program.finish();

    EXPECT_EQ(item_row["type"], "MM.QDBL.CodeGenerated.UseQuestFakeItemQuestObjectiveData");
    EXPECT_EQ(item_row["missing"], json::array());
    EXPECT_EQ(item_row["discriminant"]["value"], 42);
    EXPECT_EQ(item_row["values"]["FakeItemSheetId"]["value"], 4501);
    EXPECT_EQ(item_row["values"]["FakeItemSheetId"]["declared_type"], "Shared.Symbols.QuestFakeItemSheetId");
    EXPECT_EQ(item_row["values"]["FakeItemSheetId"]["table_domain"], "QuestFakeItemSheet");
    EXPECT_EQ(item_row["values"]["GoalCount"]["value"], 2);

    EXPECT_EQ(story_row["type"], "MM.QDBL.CodeGenerated.ReadStoryBoxQuestObjectiveData");
    EXPECT_EQ(story_row["missing"], json::array());
    EXPECT_EQ(story_row["discriminant"]["value"], 41);
    const json& listed = story_row["values"]["StoryBoxList"]["items"];
    ASSERT_EQ(listed.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        const json& box = listed[i];
        EXPECT_EQ(box["type"], "MM.QDBL.CodeGenerated.StoryBoxData");
        EXPECT_EQ(box["missing"], json::array()) << i;
        EXPECT_EQ(box["values"]["Id"]["value"], 20 + i);
        EXPECT_EQ(box["values"]["Text"]["value"], pages[i].text);
        EXPECT_EQ(box["values"]["Text"]["declared_type"], "System.String");
        const json& token = box["values"]["Text_L10nToken"];
        EXPECT_EQ(token["has_value"], pages[i].token != nullptr) << i;
        EXPECT_EQ(token["optional_argument_type"]["type_code"], 14);
        if (pages[i].token != nullptr) {
            EXPECT_EQ(token["value"], pages[i].token);
        }
        const json& stay = box["values"]["StayInterval"];
        EXPECT_EQ(stay["has_value"], pages[i].stay.has_value()) << i;
        EXPECT_EQ(stay["optional_argument_type"]["type_code"], 13);
        if (pages[i].stay) {
            EXPECT_EQ(stay["value"].get<double>(), *pages[i].stay) << i;  // the double as written, not rounded
        }
    }
    EXPECT_EQ(story_row["values"]["ReadingActionName"]["has_value"], true);
    EXPECT_EQ(story_row["values"]["ReadingActionName"]["value"], "reading");
    EXPECT_EQ(story_row["values"]["ReadEndActionName"]["has_value"], false);

    EXPECT_EQ(gain_row["type"], "MM.QDBL.CodeGenerated.GainFakeItemByInteractInstantPropQuestObjectiveData");
    EXPECT_EQ(gain_row["missing"], json::array());
    EXPECT_EQ(gain_row["discriminant"]["value"], fixtures::PROGRAM_GAIN_ITEM_CONSTANT);
    EXPECT_EQ(gain_row["discriminant"]["verified"], true);
    EXPECT_EQ(gain_row["values"]["InstantPropName"]["value"], 60);
    EXPECT_EQ(gain_row["values"]["InstantPropName"]["table_domain"], "InstantPropSheet");
    EXPECT_EQ(gain_row["values"]["FakeItemSheetId"]["value"], 7001);
    EXPECT_EQ(gain_row["values"]["FakeItemSheetId"]["table_domain"], "QuestFakeItemSheet");
    EXPECT_EQ(gain_row["values"]["GoalCount"]["value"], 2);

    // Owned by an occurrence, both normalise to their operations' operands.
    const auto source = quest_program::load_schema(TORVEK_BIN_DIR);
    const json& schema = source->document();
    const json version = {{"game_assembly_sha256", schema["game_assembly_sha256"]}, {"metadata_sha256", schema["metadata_sha256"]}};
    const auto owned = [&version](const json& data, int objective) {
        return json{{"confirmed", true}, {"owner_verified", true}, {"quest_id", 7001}, {"instance_id", 11}, {"accept_time", 1765846800},
                    {"step_id", 1}, {"step_index", 0}, {"objective_index", objective}, {"process_started_at", "2026-12-17T08:00:00+00:00"},
                    {"source", "current-root-typed-quest-collections"}, {"session_id", "session-1"}, {"character_id", "character-1"},
                    {"observed_at", "2026-12-17T10:00:00+00:00"}, {"source_version", version}, {"data", data}};
    };
    const json gained = normalize_objective_operands(TORVEK_BIN_DIR, owned(gain_row, 2));
    EXPECT_EQ(gained["ready"], true) << gained.dump();
    EXPECT_EQ(gained["operation"], "objective.inspect");
    EXPECT_EQ(gained["operands"]["instant_prop"]["table_domain"], "InstantPropSheet");
    EXPECT_EQ(gained["operands"]["instant_prop"]["id"], 60);
    EXPECT_EQ(gained["operands"]["output_item"]["table_domain"], "QuestFakeItemSheet");
    EXPECT_EQ(gained["operands"]["output_item"]["id"], 7001);
    const json read = normalize_objective_operands(TORVEK_BIN_DIR, owned(story_row, 1));
    EXPECT_EQ(read["ready"], true) << read.dump();
    EXPECT_EQ(read["operation"], "objective.read_story");
}

}  // namespace
}  // namespace torvek2
