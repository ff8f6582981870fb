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

}  // namespace
}  // namespace torvek2
