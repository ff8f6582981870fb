// The dialogue binding session over the fixture game process: its shape
// lookup under the documents' client pins, typed field reads through the
// session's watch list, the character's own dialogue roots, the ordered
// prompt selections and the static name table check of the client folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "fixtures/error_text.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "torvek2/observers/dialogue_binding.hpp"
#include "torvek2/ui/quest_map_kit.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
namespace db = dialogue_binding;
using fixtures::ClassDesc;
using fixtures::error_text;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;

struct SelectionDesc {
    std::string keyword = "수락";
    std::uint8_t enabled = 1;
    std::int32_t type = 1;
    std::int64_t dialogue_id = 901;
};

// The character's dialogue objects beside the quest map kit's world, and a
// data root whose dialogue documents declare them.
struct DialogueSessionKit : testing::QuestMapKit {
    std::uint64_t selection_class = 0;
    std::uint64_t state_class = 0;
    std::uint64_t list = 0;
    std::uint64_t elements = 0;
    std::uint64_t player = 0;
    std::uint64_t replicated = 0;
    std::uint64_t replicated_entity = 0;
    mini_torvek::CharacterContext context;
    std::vector<json> shapes;

    explicit DialogueSessionKit(const std::vector<SelectionDesc>& selections = {{}, {"거절", 1, 1, 902}}) {
        using fixtures::FieldDesc;
        ClassDesc selection{.name = "DialoguePromptSelectionData", .namespace_ = "MM.Client.Dialogue", .parent = b.object_class()};
        selection.fields = {FieldDesc{"TargetKeywordName", fixtures::T_STRING, 16}, FieldDesc{"IsEnable", fixtures::T_BOOLEAN, 24},
                            FieldDesc{"Type", fixtures::T_I4, 28}, FieldDesc{"DialogueId", fixtures::T_I8, 32}};
        selection.instance_size = 40;
        selection.value_type = true;
        selection_class = b.klass(selection);
        list = b.mm_list(selection_class, {}, "MMReadOnlyList`1");
        set_selections(selections);

        ClassDesc state{.name = "ReplicatedUpdateState", .namespace_ = "MM.Client.Replication", .parent = b.object_class()};
        state.fields = {FieldDesc{"hasValue", fixtures::T_BOOLEAN, 16}};
        state.instance_size = 24;
        state.value_type = true;
        state_class = b.klass(state);
        const std::uint64_t player_class = plain("DialoguePlayerComponent", {FieldDesc{"<DialogueIndex>k__BackingField", fixtures::T_I4, 16}});
        const std::uint64_t replicated_class =
            plain("DialoguePlayerReplicated", {FieldDesc{"<PromptSelections>k__BackingField", fixtures::T_CLASS, 16}});
        const std::uint64_t replicated_entity_class =
            plain("SingularReplicatedEntity", {FieldDesc{"DialoguePlayerReplicatedUpdateState", fixtures::T_VALUETYPE, 16, state_class},
                                               FieldDesc{"DialoguePlayerReplicated", fixtures::T_CLASS, 24, replicated_class}});
        const std::uint64_t system_class =
            plain("ReplicatedSystem", {FieldDesc{"<SingularReplicatedEntity>k__BackingField", fixtures::T_CLASS, 16, replicated_entity_class}});
        const std::uint64_t integration_class =
            plain("IntegrationSingleton", {FieldDesc{"<Replicated>k__BackingField", fixtures::T_CLASS, 16, system_class}});
        const std::uint64_t entity_class = plain("SingularEntity", {FieldDesc{"IDialoguePlayerComponent", fixtures::T_CLASS, 16, player_class}});

        player = b.object(player_class);
        b.i32(player + 16, 2);
        replicated = b.object(replicated_class);
        b.u64(replicated + 16, list);
        replicated_entity = b.object(replicated_entity_class);
        b.u8(replicated_entity + 16, 1);
        b.u64(replicated_entity + 24, replicated);
        const std::uint64_t system = b.object(system_class);
        b.u64(system + 16, replicated_entity);
        context.chain[1] = b.object(integration_class);
        b.u64(context.chain[1] + 16, system);
        context.chain[3] = b.object(entity_class);
        b.u64(context.chain[3] + 16, player);

        for (const std::uint64_t k : {player_class, replicated_class, replicated_entity_class, system_class, integration_class, entity_class}) {
            shapes.push_back(b.declaration_row(k));
        }
        shapes.back()["fields"][0]["type"]["definition_index"] = b.type_index(player_class);
        shapes[2]["fields"][0]["type"]["definition_index"] = b.type_index(state_class);
        json element = b.declaration_row(selection_class);
        element["type_definition_size_raw"] = {40};
        shapes.push_back(element);
        shapes.push_back(b.declaration_row(state_class));
        json list_shape = b.declaration_row(b.image().read_u64(list));
        list_shape["name"] = "MMReadOnlyList/1";
        shapes.push_back(list_shape);
        shapes.push_back({{"name", "DialoguePromptSelectionType"}, {"namespace", "MM.Client.Dialogue"}, {"enum_constants", {{"Keyword", 1}, {"Close", 2}}}});
        write_documents(shapes);
    }

    std::uint64_t plain(const std::string& name, std::vector<fixtures::FieldDesc> fields) {
        ClassDesc desc{.name = name, .namespace_ = "MM.Client.Dialogue", .parent = b.object_class()};
        desc.fields = std::move(fields);
        return b.klass(desc);
    }

    void set_selections(const std::vector<SelectionDesc>& selections) {
        elements = b.array(selection_class, selections.size());
        for (std::size_t i = 0; i < selections.size(); ++i) {
            const std::uint64_t at = b.element(elements, i);
            b.u64(at, selections[i].keyword.empty() ? 0 : b.string(selections[i].keyword));
            b.u8(at + 8, selections[i].enabled);
            b.i32(at + 12, selections[i].type);
            b.u64(at + 16, static_cast<std::uint64_t>(selections[i].dialogue_id));
        }
        b.u64(list + 24, elements);
        b.i32(list + 16, static_cast<std::int32_t>(selections.size()));
    }

    // The shipped documents with this kit's class shapes; the UI map holds none.
    void write_documents(const std::vector<json>& classes, const json& binding_pins = fixtures::Il2cppBuilder::pins(1)) {
        json binding = json::parse(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(db::RULES_REF)));
        binding.update(binding_pins);
        binding["classes"] = classes;
        fixtures::write_text(dir / std::string(db::RULES_REF), binding.dump());
        fixtures::write_text(dir / std::string(db::DIRECT_SOURCE_REF), base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(db::DIRECT_SOURCE_REF)));
        const json pins = fixtures::Il2cppBuilder::pins(1);
        fixtures::write_text(dir / "data/arbeit-ui-map.json",
                             json({{"provenance", "fixture"},
                                   {"targets", json::object()},
                                   {"memory_declarations", {{"metadata_sha256", pins["metadata_sha256"]}, {"types", json::array()}}},
                                   {"runtime_type_shapes",
                                    {{"metadata_sha256", pins["metadata_sha256"]},
                                     {"game_assembly_sha256", pins["game_assembly_sha256"]},
                                     {"classes", json::array()},
                                     {"xvalue_boolean_payloads", {{"I32_TRUE", 1}, {"I32_FALSE", 0}}}}}})
                                 .dump());
    }

    std::unique_ptr<db::DialogueBindingSession> open() {
        return std::make_unique<db::DialogueBindingSession>(image.pid, std::stop_token{}, mini_torvek::ReaderFactory{}, sources());
    }
};

json row(int index, const std::string& keyword, bool enabled, std::int64_t dialogue_id) {
    return {{"selection_index", index}, {"type", {{"value", 1}, {"name", "Keyword"}}}, {"keyword_name", keyword}, {"dialogue_id", dialogue_id}, {"enabled", enabled}};
}

TEST(DialogueSessionTest, ReadsTheOrderedPromptSelectionsUnderTheWatchList) {
    DialogueSessionKit k;
    auto session = k.open();
    session->clear_guards();
    EXPECT_EQ(session->prompt_selections(k.list), json::array({row(0, "수락", true, 901), row(1, "거절", true, 902)}));
    EXPECT_EQ(session->prompt_selections(0), json::array());
    // A selection element changed before the final check: the read is pending.
    EXPECT_NO_THROW(session->assert_stable());
    k.b.u8(k.b.element(k.elements, 1) + 8, 0);
    EXPECT_EQ(error_text<MapReadPending>([&] { session->assert_stable(); }), "Current UI changed during read");
}

TEST(DialogueSessionTest, APromptListOutsideItsBoundsOrValuesIsRefused) {
    struct Case {
        std::string name;
        std::function<void(DialogueSessionKit&)> change;
        std::string_view message;
    };
    const std::vector<Case> cases = {
        {"129 rows", [](DialogueSessionKit& k) { k.set_selections(std::vector<SelectionDesc>(129)); }, db::MSG_PROMPT_BOUND},
        {"IsEnable byte 2", [](DialogueSessionKit& k) { k.set_selections({{}, {"거절", 2}}); }, db::MSG_SELECTION_BOOLEAN},
        {"type of no constant", [](DialogueSessionKit& k) { k.set_selections({{"수락", 1, 7}}); }, db::MSG_SELECTION_TYPE},
        {"count beyond the array", [](DialogueSessionKit& k) { k.b.i32(k.list + 16, 3); }, db::MSG_PROMPT_TRUNCATED},
        {"negative count", [](DialogueSessionKit& k) { k.b.i32(k.list + 16, -1); }, db::MSG_PROMPT_BOUND},
        {"a plain List", [](DialogueSessionKit& k) { k.b.u64(k.list, k.b.image().read_u64(k.b.list(k.selection_class, {}))); },
         db::MSG_PROMPT_COLLECTION},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DialogueSessionKit k;
        c.change(k);
        auto session = k.open();
        EXPECT_EQ(error_text<MemoryValueError>([&] { session->prompt_selections(k.list); }), c.message);
    }
    // 128 rows are read.
    DialogueSessionKit k(std::vector<SelectionDesc>(128));
    EXPECT_EQ(k.open()->prompt_selections(k.list).size(), 128u);
}

TEST(DialogueSessionTest, ShapesComeFromPinnedDocumentsOnlyAndFieldsAreReadByTheirDeclaredKind) {
    {
        DialogueSessionKit k;
        k.write_documents(k.shapes, fixtures::Il2cppBuilder::pins(2));
        auto session = k.open();
        EXPECT_EQ(error_text<MemoryValueError>([&] { session->source_shape("SingularEntity"); }), "Dialogue source and transport revisions differ");
    }
    {
        DialogueSessionKit k;
        std::vector<json> twice = k.shapes;
        twice.push_back(k.shapes[0]);
        k.write_documents(twice);
        auto session = k.open();
        EXPECT_EQ(error_text<MemoryValueError>([&] { session->source_shape("DialoguePlayerComponent"); }), "Ambiguous dialogue type DialoguePlayerComponent");
        // Absent from both documents: the UI map's refusal.
        EXPECT_EQ(error_text<MemoryValueError>([&] { session->source_shape("XForest"); }), "UI source type ambiguous or absent: XForest");
    }
    DialogueSessionKit k;
    auto session = k.open();
    session->clear_guards();
    EXPECT_EQ(session->primitive(k.player, "DialoguePlayerComponent", "<DialogueIndex>k__BackingField"), 2);
    EXPECT_EQ(session->reference(k.replicated, "DialoguePlayerReplicated", "<PromptSelections>k__BackingField"), k.list);
    EXPECT_EQ(error_text<MemoryValueError>([&] { session->reference(k.player, "DialoguePlayerComponent", "<DialogueIndex>k__BackingField"); }),
              "Unexpected dialogue reference <DialogueIndex>k__BackingField");
    EXPECT_EQ(error_text<MemoryValueError>([&] { session->primitive(k.replicated, "DialoguePlayerReplicated", "<PromptSelections>k__BackingField"); }),
              "Unexpected primitive dialogue field <PromptSelections>k__BackingField");

    // The character's own roots, the presence flag first.
    EXPECT_EQ(session->owned_roots(k.context), json({{"player", k.player}, {"replicated", k.replicated}, {"replicated_present", true}}));
    k.b.u8(k.replicated_entity + 16, 0);
    EXPECT_EQ(session->owned_roots(k.context)["replicated"], 0);
    k.b.u8(k.replicated_entity + 16, 2);
    EXPECT_THROW(session->owned_roots(k.context), MemoryValueError);
}

TEST(DialogueSessionTest, TheNameTableIsCheckedBesideTheGameExecutable) {
    DialogueSessionKit k;
    auto session = k.open();
    EXPECT_EQ(session->verify_name_source()["verified"], false);  // the asset is not there yet
    fixtures::write_text(k.client.qdbl_preload(), fixtures::synthetic_qdbl_preload());
    const json check = session->verify_name_source();
    EXPECT_EQ(check["verified"], true);
    EXPECT_EQ(check["source"], fs::weakly_canonical(k.client.qdbl_preload()).string());
}

}  // namespace
}  // namespace torvek2
