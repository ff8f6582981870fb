// The typed program decoder over the synthetic game process: objects are
// decoded against the source schema's declarations, a field's own failure is
// a gap of its object, a layout or getter change refuses the object, and
// the final re-read refuses a read whose bytes changed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/client_files.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fake_process.hpp"
#include "fixtures/il2cpp_builder.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/quest_memory.hpp"
#include "torvek2/ui/paths.hpp"
#include "torvek2/planners/quest_program.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using nlohmann::json;
using quest_program::QuestProgramReader;

constexpr const char* GENERATED_NS = "MM.QDBL.CodeGenerated";
constexpr std::uint64_t GETTER_RVA = 0x3000000;
const std::string GETTER_BYTES("\xB8\x02\x00\x00\x00\xC3", 6);

// One objective data object of the client's generated classes: an NPC id,
// a title, an optional condition, a list of counts and a nested story box.
struct ProgramKit {
    fixtures::TempDir dir;
    fixtures::ClientFolder client = fixtures::write_client_folder(dir / "client");
    fixtures::MemoryImage image;
    fixtures::Il2cppBuilder b{image, client.game_assembly()};
    fixtures::FakeProcess fake{image};
    std::uint64_t npc_id = 0, story = 0, data = 0, object = 0, story_object = 0, counts = 0, counts_array = 0;
    json schema;

    ProgramKit() {
        image.image_path = client.exe().string();
        using fixtures::FieldDesc;
        npc_id = b.klass({"NPCSheetId", "Shared.Symbols", 0, {{"Id", fixtures::T_U4, 16}}, 20, 0, 0, 0, 0, 0, true});
        const std::uint64_t value_type = b.klass({"ValueType", "System"});
        fixtures::ClassDesc optional{"Optional`1", "MM.QDBL.Definitions.ValueType", value_type,
                                     {{"value", fixtures::T_BOOLEAN, 16}, {"<HasValue>k__BackingField", fixtures::T_BOOLEAN, 17}}, 24};
        optional.value_type = true;
        const std::uint64_t closed = b.klass(optional);
        const std::uint64_t definition = b.klass({"Optional`1", "MM.QDBL.Definitions.ValueType"});
        story = b.klass({"StoryBoxData", GENERATED_NS, 0, {{"<Id>k__BackingField", fixtures::T_I4, 16}}, 24});
        const std::uint64_t int32 = b.value_class("Int32");
        data = b.klass({"TalkQuestObjectiveData", GENERATED_NS, 0,
                        {{"<NpcName>k__BackingField", fixtures::T_VALUETYPE, 16, npc_id},
                         {"<Title>k__BackingField", fixtures::T_STRING, 24},
                         {"<Condition>k__BackingField", fixtures::T_GENERICINST, 32, 0, b.generic_instance_type(definition, closed)},
                         {"<Counts>k__BackingField", fixtures::T_GENERICINST, 40, 0, b.type_record(fixtures::T_GENERICINST, 0)},
                         {"<Next>k__BackingField", fixtures::T_CLASS, 48, story},
                         {"s_shared", fixtures::T_OBJECT, 0, 0, 0, true}},
                        56});
        b.map_module_data(GETTER_RVA, 0x1000);
        b.bytes(b.base() + GETTER_RVA, GETTER_BYTES);

        object = b.object(data);
        b.u32(object + 16, 31);
        b.u64(object + 24, b.string("hello"));
        b.u8(object + 32, 1);  // value true
        b.u8(object + 33, 1);  // present
        counts = b.list(int32, {}, 4);
        counts_array = image.read_u64(counts + 16);
        set_counts({3, 4});
        b.u64(object + 40, counts);
        story_object = b.object(story);
        b.i32(story_object + 16, 9);
        b.u64(object + 48, story_object);

        const auto field = [](const char* name, int offset, int index, json type) {
            return json{{"name", name}, {"offset", offset}, {"index", index}, {"type", std::move(type)}};
        };
        schema = {{"game_assembly_sha256", fixtures::Il2cppBuilder::pins()["game_assembly_sha256"]},
                  {"metadata_sha256", fixtures::Il2cppBuilder::pins()["metadata_sha256"]},
                  {"classes",
                   {{{"namespace", "Shared.Symbols"}, {"name", "NPCSheetId"}, {"definition_index", b.type_index(npc_id)}, {"enum", false},
                     {"fields", {field("Id", 16, 0, {{"type_code", 9}})}}},
                    {{"namespace", GENERATED_NS}, {"name", "StoryBoxData"}, {"definition_index", b.type_index(story)},
                     {"fields", {field("<Id>k__BackingField", 16, 0, {{"type_code", 8}})}}},
                    {{"namespace", GENERATED_NS},
                     {"name", "TalkQuestObjectiveData"},
                     {"definition_index", b.type_index(data)},
                     {"fields",
                      {field("<NpcName>k__BackingField", 16, 0,
                             {{"type_code", 17}, {"attrs", 6}, {"namespace", "Shared.Symbols"}, {"name", "NPCSheetId"},
                              {"definition_index", b.type_index(npc_id)}}),
                       field("<Title>k__BackingField", 24, 1, {{"type_code", 14}, {"attrs", 6}, {"namespace", "System"}, {"name", "String"}}),
                       field("<Condition>k__BackingField", 32, 2,
                             {{"type_code", 21}, {"attrs", 6}, {"namespace", "MM.QDBL.Definitions.ValueType"}, {"name", "Optional`1"},
                              {"arguments", {{{"type_code", 2}, {"namespace", "System"}, {"name", "Boolean"}}}}}),
                       field("<Counts>k__BackingField", 40, 3,
                             {{"type_code", 21}, {"attrs", 6}, {"namespace", "System.Collections.Generic"}, {"name", "List`1"},
                              {"arguments", {{{"type_code", 8}}}}}),
                       field("<Next>k__BackingField", 48, 4, {{"type_code", 18}, {"attrs", 6}, {"namespace", GENERATED_NS}, {"name", "StoryBoxData"}}),
                       field("s_shared", 0, 5, {{"type_code", 28}, {"attrs", 22}})}},
                     {"getters",
                      {{{"name", "get_Type"},
                        {"constant", 2},
                        {"return_type", {{"namespace", "MM.QDBL.CodeGenerated.NonLocale"}, {"name", "QuestObjectiveType"}}},
                        {"rva", GETTER_RVA},
                        {"verified_bytes", "b802000000c3"}}}}}}}};
    }

    void set_counts(const std::vector<std::int32_t>& values) {
        for (std::size_t i = 0; i < values.size(); ++i) b.i32(b.element(counts_array, i), values[i]);
        b.i32(counts + 24, static_cast<std::int32_t>(values.size()));
    }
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
             k.counts_array = k.b.array(k.b.value_class("Int32"), 128);
             k.b.u64(k.counts + 16, k.counts_array);
             k.set_counts(std::vector<std::int32_t>(128, 1));
         }, "", ""},
        {"129 elements", [](ProgramKit& k) {
             k.counts_array = k.b.array(k.b.value_class("Int32"), 129);
             k.b.u64(k.counts + 16, k.counts_array);
             k.set_counts(std::vector<std::int32_t>(129, 1));
         }, "Counts:current_program_collection_count_invalid", ""},
        {"capacity 4,097", [](ProgramKit& k) {
             k.counts_array = k.b.array(k.b.value_class("Int32"), 4097);
             k.b.u64(k.counts + 16, k.counts_array);
             k.set_counts({1});
         }, "Counts:current_program_collection_element_layout_mismatch", ""},
        {"an empty list", [](ProgramKit& k) { k.set_counts({}); }, "", ""},
        {"an unsizable type", [](ProgramKit& k) { k.schema["classes"][2]["fields"][0]["type"]["definition_index"] = 1; },
         "NpcName:source_value_width_unresolved:Shared.Symbols.NPCSheetId", ""},
        {"a nested object's layout change",
         [](ProgramKit& k) { k.schema["classes"][1]["fields"][0]["offset"] = 20; }, "Next:current_program_field_layout_changed:StoryBoxData.Id", ""},
        {"a runtime offset differing",
         [](ProgramKit& k) { k.b.i32(k.b.field_entry(k.data, "<Title>k__BackingField") + 24, 28); }, "",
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

// An active quest owning objectives of the data class above, with the
// effect rules and schema written to the engine's data root.
struct QuestKit : ProgramKit {
    static constexpr std::uint64_t CHECK_RVA = 0x3000100;
    static constexpr std::uint64_t ACHIEVED_RVA = 0x3000200;
    static constexpr std::uint64_t OPTIONAL_SLOT_RVA = 0x3000300;
    static constexpr std::uint64_t AUTO_GETTER_RVA = 0x3000400;
    paths::RootSourceScope root{[path = dir.path()] { return path; }};
    std::uint64_t active_class = 0, objective_class = 0, active = 0, auto_play = 0;
    std::vector<std::uint64_t> objectives;
    json rules;

    QuestKit() {
        const std::uint64_t auto_class = b.klass({"NpcTalkAutoPlayDescriptorData", GENERATED_NS, 0, {}, 16});
        b.bytes(b.base() + AUTO_GETTER_RVA, std::string("\xB8\x01\x00\x00\x00\xC3", 6));
        schema["classes"].push_back({{"namespace", GENERATED_NS}, {"name", "NpcTalkAutoPlayDescriptorData"}, {"definition_index", b.type_index(auto_class)},
                                     {"fields", json::array()},
                                     {"getters", {{{"name", "get_Type"}, {"constant", 1}, {"rva", AUTO_GETTER_RVA}, {"verified_bytes", "b801000000c3"},
                                                   {"return_type", {{"namespace", "MM.QDBL.CodeGenerated.NonLocale"}, {"name", "AutoPlayDescriptorType"}}}}}}});
        auto_play = b.object(auto_class);
        active_class = b.klass({"ActiveQuest", "", 0, {{"<Objectives>k__BackingField", fixtures::T_CLASS, 16}, {"<CurrentStackCount>k__BackingField", fixtures::T_I4, 164}}, 168});
        fixtures::ClassDesc objective{"QuestObjective", "", 0,
                                      {{"<Data>k__BackingField", fixtures::T_CLASS, 16}, {"<AutoPlayDescriptor>k__BackingField", fixtures::T_CLASS, 24},
                                       {"<Index>k__BackingField", fixtures::T_I4, 32}, {"<Count>k__BackingField", fixtures::T_I8, 48},
                                       {"<OwnerActiveQuest>k__BackingField", fixtures::T_CLASS, 64}, {"goal", fixtures::T_I8, 72}},
                                      80};
        objective.vtable_bytes = 32;
        objective_class = b.klass(objective);
        b.u64(objective_class + 304, b.base() + ACHIEVED_RVA);
        b.bytes(b.base() + CHECK_RVA, std::string("\x48\x8B\xC1", 3));
        b.slot(OPTIONAL_SLOT_RVA, b.klass({"OptionalMultipleObjectiveQuestObjectiveData", GENERATED_NS}));
        active = b.object(active_class);
        b.i32(active + 164, 2);
        for (int i = 0; i < 2; ++i) objectives.push_back(add_objective(i, 6, 3));
        b.u64(active + 16, b.list(objective_class, objectives));
        rules = {{"game_assembly_sha256", schema["game_assembly_sha256"]},
                 {"metadata_sha256", schema["metadata_sha256"]},
                 {"code_checks", {{{"name", "IsAchieved"}, {"rva", CHECK_RVA}, {"bytes_hex", "488bc1"}}}},
                 {"vtable", {{"IsAchieved", {{"offset", 304}, {"rva", ACHIEVED_RVA}}}}},
                 {"optional_multiple_class_slot_rva", OPTIONAL_SLOT_RVA},
                 {"stackable_discriminants", {2}}};
        write();
    }
    std::uint64_t add_objective(int index, std::int64_t count, std::int64_t goal) {
        const std::uint64_t o = b.object(objective_class);
        b.u64(o + 16, object);
        b.u64(o + 24, auto_play);
        b.i32(o + 32, index);
        b.u64(o + 48, static_cast<std::uint64_t>(count));
        b.u64(o + 64, active);
        b.u64(o + 72, static_cast<std::uint64_t>(goal));
        return o;
    }
    void write() {
        fixtures::write_text(dir / std::string(quest_program::SCHEMA_FILE), schema.dump());
        fixtures::write_text(dir / std::string(quest_program::EFFECT_RULES_FILE), rules.dump());
    }
    quest_program::QuestClassMap classes(mini_torvek::QuestReader& r) {
        return {{"ActiveQuest", {active_class, r.layout(active_class)}}, {"QuestObjective", {objective_class, r.layout(objective_class)}}};
    }
    json read() {
        auto r = reader();
        return quest_program::read_owned_programs(*r, b.base(), active, classes(*r), 12);
    }
};

TEST(QuestPrograms, OwnedObjectivesWithTheirNativeEffects) {
    QuestKit k;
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
        std::function<void(QuestKit&)> change;
        std::string effect_gap;  // the first row's effect
        std::string refusal;     // the whole read's
    } cases[] = {
        {"a goal beyond 64 bits", [](QuestKit& k) { k.b.u64(k.objectives[0] + 72, std::uint64_t{1} << 62); }, "native_objective_goal_out_of_range", ""},
        {"a changed method slot", [](QuestKit& k) { k.b.u64(k.objective_class + 304, k.b.base() + 8); }, "current_objective_effect_virtual_method_changed:IsAchieved", ""},
        {"a changed code check", [](QuestKit& k) { k.b.u8(k.b.base() + QuestKit::CHECK_RVA, 0x90); }, "current_objective_effect_code_changed:IsAchieved", ""},
        {"another client's rules", [](QuestKit& k) { k.rules["metadata_sha256"] = "0"; k.write(); }, "current_objective_effect_source_fingerprint_mismatch", ""},
        {"two objectives with one index", [](QuestKit& k) { k.b.i32(k.objectives[1] + 32, 0); }, "", "current_program_objective_index_invalid"},
        {"an index of 1,024", [](QuestKit& k) { k.b.i32(k.objectives[1] + 32, 1024); }, "", "current_program_objective_index_invalid"},
        {"an objective of another quest", [](QuestKit& k) { k.b.u64(k.objectives[1] + 64, k.b.object(k.active_class)); }, "",
         "current_program_objective_owner_mismatch"},
        {"a changed getter pin", [](QuestKit& k) { k.b.u8(k.b.base() + GETTER_RVA, 0x90); }, "", "current_program_type_getter_changed:TalkQuestObjectiveData"},
    };
    for (const auto& c : cases) {
        QuestKit k;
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
    QuestKit k;
    auto r = k.reader();
    quest_program::QuestProgramReader program(*r, k.b.base(), k.source());
    const json data = {{"type", "MM.QDBL.CodeGenerated.OptionalMultipleObjectiveQuestObjectiveData"},
                       {"discriminant", {{"value", 7}, {"declared_type", "MM.QDBL.CodeGenerated.NonLocale.QuestObjectiveType"}, {"verified", true}}}};
    k.b.u64(k.objectives[0] + 48, 0);
    const json effect = quest_program::read_objective_effect(program, k.objectives[0], k.active, k.classes(*r), data);
    EXPECT_EQ(effect["complete"], true);
    EXPECT_EQ(effect["optional_multiple_native_bypass"], true);
    EXPECT_EQ(effect["stack_count"], nullptr);
    EXPECT_EQ(effect["goal"], 3);
}

TEST(QuestPrograms, AnOfferDefinitionFromItsStaticData) {
    QuestKit k;
    const std::uint64_t klass = k.b.klass({"QuestStaticData", "Shared.QDBLs.QDBLXData", 0,
                                           {{"Id", fixtures::T_I4, 16}, {"Sender", fixtures::T_VALUETYPE, 20, k.npc_id},
                                            {"UniqueName", fixtures::T_I4, 24}, {"SenderNPCProfile", fixtures::T_I4, 28},
                                            {"IsAcceptAutomatically", fixtures::T_BOOLEAN, 32}, {"Hint", fixtures::T_STRING, 40}},
                                           48});
    const auto field = [](const char* name, int offset, int index, json type) {
        return json{{"name", name}, {"offset", offset}, {"index", index}, {"type", std::move(type)}};
    };
    k.schema["classes"].push_back(
        {{"namespace", "Shared.QDBLs.QDBLXData"}, {"name", "QuestStaticData"}, {"definition_index", k.b.type_index(klass)},
         {"fields",
          {field("Id", 16, 0, {{"type_code", 8}}),
           field("Sender", 20, 1, {{"type_code", 17}, {"namespace", "Shared.Symbols"}, {"name", "NPCSheetId"}, {"definition_index", k.b.type_index(k.npc_id)}}),
           field("UniqueName", 24, 2, {{"type_code", 8}}), field("SenderNPCProfile", 28, 3, {{"type_code", 8}}),
           field("IsAcceptAutomatically", 32, 4, {{"type_code", 2}}), field("Hint", 40, 5, {{"type_code", 14}})}}});
    k.write();
    const std::uint64_t offer = k.b.object(klass);
    k.b.i32(offer + 16, 7658096);
    k.b.u32(offer + 20, 31);
    k.b.i32(offer + 24, 4401);
    k.b.i32(offer + 28, 2);
    k.b.u8(offer + 32, 1);
    k.b.u64(offer + 40, 0x10);  // never read: not a selected field
    auto r = k.reader();
    const json out = quest_program::read_offer_definition(*r, k.b.base(), offer);
    EXPECT_EQ(out["quest_name"], nullptr);
    EXPECT_EQ(out["quest_name_id"], 4401);
    EXPECT_EQ(out["giver_definition"], json({{"kind", "npc"}, {"npc_id", 31}, {"declared_type", "Shared.Symbols.NPCSheetId"},
                                             {"source", "current_QuestStaticData.Sender"}, {"current_dialogue_owner_verified", false}}));
    EXPECT_EQ(out["accept_automatically"]["value"], true);
    EXPECT_EQ(out["missing"], json::array());
    EXPECT_EQ(error_text<ProgramUnavailable>([&] { quest_program::read_offer_definition(*r, k.b.base(), k.object); }),
              "current_offer_static_class_mismatch");
}

}  // namespace
}  // namespace torvek2
