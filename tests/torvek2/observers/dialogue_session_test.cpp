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
#include "torvek2/observers/direct_dialogue_operands.hpp"
#include "torvek2/observers/direct_dialogue_request.hpp"
#include "torvek2/observers/direct_dialogue_source.hpp"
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
    std::uint64_t action_component_class = 0;
    std::uint64_t action_component_object = 0;
    mini_torvek::CharacterContext context;
    json contract;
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
        ClassDesc action_component{.name = "DialogueActionComponent", .namespace_ = "MM.Client.Dialogue", .parent = b.object_class()};
        action_component.fields = {FieldDesc{"<ActionRequestedIndex>k__BackingField", fixtures::T_I4, 16}};
        action_component.type_index = 29178;
        action_component_class = b.klass(action_component);
        const std::uint64_t entity_class = plain("SingularEntity", {FieldDesc{"DialogueActionComponent", fixtures::T_CLASS, 16, action_component_class},
                                                                    FieldDesc{"IDialoguePlayerComponent", fixtures::T_CLASS, 24, player_class}});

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
        action_component_object = b.object(action_component_class);
        b.i32(action_component_object + 16, -1);
        b.u64(context.chain[3] + 16, action_component_object);
        b.u64(context.chain[3] + 24, player);

        for (const std::uint64_t k : {player_class, replicated_class, replicated_entity_class, system_class, integration_class, entity_class}) {
            shapes.push_back(b.declaration_row(k));
        }
        shapes.back()["fields"][1]["type"]["definition_index"] = b.type_index(player_class);
        contract = json::parse(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(direct_dialogue_request::SOURCE_REF)));
        json entity_row = b.declaration_row(entity_class, {"DialogueActionComponent"});
        entity_row["fields"][0]["type"]["definition_index"] = 29178;
        contract["classes"] = {entity_row, b.declaration_row(action_component_class)};
        write_contract();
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

    void write_contract() { fixtures::write_text(dir / std::string(direct_dialogue_request::SOURCE_REF), contract.dump()); }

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

TEST(DialogueSessionTest, TheRequestComponentIsReadThroughTheCharactersOwnEntity) {
    {
        DialogueSessionKit k;
        auto session = k.open();
        session->clear_guards();
        const json observed = direct_dialogue_request::observe_direct_request_component(*session, k.context);
        EXPECT_EQ(observed["present"], true);
        EXPECT_EQ(observed["action_requested_index"], -1);
        EXPECT_EQ(observed["source"], direct_dialogue_request::COMPONENT_SOURCE);
        EXPECT_EQ(observed["source_revision"], k.contract["source_revision"]);
        EXPECT_EQ(observed["caller_final_stability_check_required"], true);
        // Its reads joined the session's watch list.
        k.b.i32(k.action_component_object + 16, 0);
        EXPECT_THROW(session->assert_stable(), MapReadPending);
        EXPECT_EQ(direct_dialogue_request::observe_direct_request_component(*session, k.context)["action_requested_index"], 0);
        k.b.u64(k.context.chain[3] + 16, 0);
        const json absent = direct_dialogue_request::observe_direct_request_component(*session, k.context);
        EXPECT_EQ(absent["present"], false);
        EXPECT_FALSE(absent.contains("action_requested_index"));
    }
    const std::vector<std::pair<std::function<void(json&)>, std::string_view>> refused = {
        {[](json& c) { c.update(fixtures::Il2cppBuilder::pins(2)); }, direct_dialogue_request::COMPONENT_SOURCE_CHANGED},
        {[](json& c) { c["classes"][0]["fields"][0]["type"]["definition_index"] = 29179; }, direct_dialogue_request::COMPONENT_ROOT_CHANGED},
        {[](json& c) { c["classes"].erase(1); }, direct_dialogue_request::COMPONENT_ROOT_CHANGED},
    };
    for (const auto& [change, reason] : refused) {
        DialogueSessionKit k;
        change(k.contract);
        k.write_contract();
        auto session = k.open();
        EXPECT_EQ(error_text<MemoryValueError>([&] { direct_dialogue_request::observe_direct_request_component(*session, k.context); }), reason);
    }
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

// ---- the action's operands and continuations ----

namespace ops = direct_dialogue_operands;

// Accept actions whose continuations are inline Optionals over the action
// interface, and show actions chained by plain references, with the
// declarations document of their shapes.
struct ActionKit : DialogueSessionKit {
    std::uint64_t action_interface = 0;
    std::uint64_t accept_class = 0;
    std::uint64_t show_class = 0;
    std::uint64_t optional_type = 0;
    json declarations;

    ActionKit() {
        using fixtures::FieldDesc;
        ClassDesc iface{.name = "IDialogueActionData", .namespace_ = "MM.QDBL.CodeGenerated", .parent = b.object_class()};
        iface.type_index = 37497;
        action_interface = b.klass(iface);
        ClassDesc optional{.name = "Optional`1", .namespace_ = "MM.QDBL.Definitions.ValueType", .parent = b.klass({"ValueType", "System"})};
        optional.fields = {FieldDesc{"value", fixtures::T_CLASS, 16, action_interface}, FieldDesc{"<HasValue>k__BackingField", fixtures::T_BOOLEAN, 24}};
        optional.instance_size = 32;
        optional.value_type = true;
        const std::uint64_t optional_class = b.klass(optional);
        const std::uint64_t argv = b.alloc(8, 8);
        b.u64(argv, b.class_type_record(action_interface, fixtures::T_CLASS));
        const std::uint64_t instantiation = b.alloc(16, 8);
        b.u64(instantiation, 1);
        b.u64(instantiation + 8, argv);
        const std::uint64_t generic = b.generic_class_record(b.class_type(optional_class), optional_class);
        b.u64(generic + 8, instantiation);
        optional_type = b.type_record(fixtures::T_GENERICINST, generic);

        ClassDesc accept{.name = "AcceptQuestDialogueActionData", .namespace_ = "MM.QDBL.CodeGenerated", .parent = b.object_class()};
        accept.fields = {FieldDesc{"<QuestName>k__BackingField", fixtures::T_STRING, 16},
                         FieldDesc{"<OnAccept>k__BackingField", fixtures::T_GENERICINST, 24, 0, optional_type},
                         FieldDesc{"<OnDecline>k__BackingField", fixtures::T_GENERICINST, 40, 0, optional_type},
                         FieldDesc{"<Delay>k__BackingField", fixtures::T_I4, 56}};
        accept.instance_size = 64;
        accept_class = b.klass(accept);
        ClassDesc show{.name = "ShowDialogueActionData", .namespace_ = "MM.QDBL.CodeGenerated", .parent = b.object_class()};
        show.fields = {FieldDesc{"<Text>k__BackingField", fixtures::T_STRING, 16},
                       FieldDesc{"<OnAccept>k__BackingField", fixtures::T_CLASS, 24, action_interface}};
        show.instance_size = 32;
        show_class = b.klass(show);

        const json optional_decl = {{"type_code", 21},
                                    {"name", "Optional/1"},
                                    {"namespace", "MM.QDBL.Definitions.ValueType"},
                                    {"arguments", {{{"type_code", 18}, {"definition_index", 37497}, {"name", "IDialogueActionData"},
                                                    {"namespace", "MM.QDBL.CodeGenerated"}, {"attrs", 0}}}}};
        json accept_row = b.declaration_row(accept_class);
        accept_row["type_definition_size_raw"] = {64};
        accept_row["fields"][1]["type"] = optional_decl;
        accept_row["fields"][2]["type"] = optional_decl;
        json show_row = b.declaration_row(show_class);
        show_row["type_definition_size_raw"] = {32};
        show_row["fields"][1]["type"]["definition_index"] = 37497;
        declarations = fixtures::Il2cppBuilder::pins(1);
        declarations["classes"] = {accept_row, show_row};
        write_declarations();
        // The binding document serves the shapes action_branches reads.
        std::vector<json> with_actions = shapes;
        with_actions.push_back(accept_row);
        write_documents(with_actions);
    }
    void write_declarations() { fixtures::write_text(dir / std::string(ops::SOURCE_REF), declarations.dump()); }

    // An accept action: `accept` continues into `next` (0: flag clear),
    // `decline` has flag `decline_flag` over stale value bytes.
    std::uint64_t accept_action(std::uint64_t next, std::uint8_t decline_flag = 0, const std::string& quest = "AB_Caitin_GatherableEgg") {
        const std::uint64_t at = b.object(accept_class);
        b.u64(at + 16, b.string(quest));
        b.u64(at + 24, next);
        b.u8(at + 32, next != 0 ? 1 : 0);
        b.u64(at + 40, 0xDEADBEEF0ull);  // never a live reference while its flag is clear
        b.u8(at + 48, decline_flag);
        b.i32(at + 56, 3);
        return at;
    }
    // A chain of `count` show actions; the last continues into `tail`.
    std::uint64_t show_chain(int count, std::uint64_t tail = 0) {
        std::uint64_t next = tail;
        for (int i = 0; i < count; ++i) {
            const std::uint64_t at = b.object(show_class);
            b.u64(at + 16, b.string("다음 " + std::to_string(count - i)));
            b.u64(at + 24, next);
            next = at;
        }
        return next;
    }
};

TEST(DialogueOperandsTest, ReadsTheBoundedOperandTreeWithoutItsStaleOrAbsentBranches) {
    ActionKit k;
    const std::uint64_t root = k.accept_action(k.show_chain(2));
    auto session = k.open();
    session->clear_guards();
    const json tree = ops::read_direct_dialogue_operands(*session, root);
    EXPECT_EQ(tree["type"], "AcceptQuestDialogueActionData");
    EXPECT_EQ(tree["decoded"], true);
    EXPECT_EQ(tree["direct_quest_operand_declared"], true);
    EXPECT_EQ(tree["root_quest_target_operand_absent"], true);
    EXPECT_EQ(tree["explicit_operands"], json({{"QuestName", "AB_Caitin_GatherableEgg"}}));
    EXPECT_EQ(tree["unread_fields"], json::array({"Delay"}));
    EXPECT_EQ(tree["stable"], true);
    ASSERT_EQ(tree["branches"].size(), 2u);
    EXPECT_EQ(tree["branches"][1], json({{"field", "OnDecline"}, {"present", false}}));
    const json& next = tree["branches"][0];
    EXPECT_EQ(next["present"], true);
    EXPECT_EQ(next["explicit_operands"]["Text"], "다음 1");
    EXPECT_EQ(next["branches"][0]["explicit_operands"]["Text"], "다음 2");
    EXPECT_EQ(next["branches"][0]["branches"][0], json({{"field", "OnAccept"}, {"present", false}}));
    // The unread Delay keeps the request builder from taking the tree as
    // whole; the continuation below it was read whole.
    EXPECT_FALSE(direct_dialogue_request::complete_action_structure(tree));
    EXPECT_TRUE(direct_dialogue_request::complete_action_structure(next));
    // The watched ranges joined the session's own final check.
    EXPECT_NO_THROW(session->assert_stable());
    k.b.u64(k.b.image().read_u64(root + 24) + 16, k.b.string("다른 말"));
    EXPECT_THROW(session->assert_stable(), MapReadPending);

    // The same action built again at other addresses has the same revision.
    const std::uint64_t twin = k.accept_action(k.show_chain(2));
    auto again = k.open();
    EXPECT_EQ(ops::read_direct_dialogue_operands(*again, twin)["structure_revision"],
              ops::read_direct_dialogue_operands(*again, k.accept_action(k.show_chain(2)))["structure_revision"]);
    EXPECT_NE(ops::read_direct_dialogue_operands(*again, twin)["structure_revision"],
              ops::read_direct_dialogue_operands(*again, k.accept_action(k.show_chain(1)))["structure_revision"]);
}

TEST(DialogueOperandsTest, BoundsCyclesAndUndeclaredClassesOfTheTree) {
    {
        ActionKit k;
        auto session = k.open();
        EXPECT_NO_THROW(ops::read_direct_dialogue_operands(*session, k.accept_action(k.show_chain(16))));
        EXPECT_EQ(error_text<MemoryValueError>([&] { ops::read_direct_dialogue_operands(*session, k.accept_action(k.show_chain(17))); }),
                  ops::EXCEEDS_BOUND);
        EXPECT_EQ(error_text<MemoryValueError>([&] { ops::read_direct_dialogue_operands(*session, 0); }), ops::POINTER_REQUIRED);
        // A continuation that leads back to its own ancestor.
        const std::uint64_t chain = k.show_chain(2);
        k.b.u64(k.b.image().read_u64(chain + 24) + 24, chain);
        EXPECT_EQ(error_text<MemoryValueError>([&] { ops::read_direct_dialogue_operands(*session, k.accept_action(chain)); }), ops::REFERENCE_CYCLE);
        // An inline flag of 2, for both readers.
        const std::uint64_t bad = k.accept_action(0, 2);
        EXPECT_EQ(error_text<MemoryValueError>([&] { ops::read_direct_dialogue_operands(*session, bad); }),
                  "dialogue_operand_optional_presence_invalid");
        EXPECT_EQ(error_text<MemoryValueError>([&] { direct_dialogue_source::action_branches(*session, bad, "AcceptQuestDialogueActionData"); }),
                  "current dialogue Optional presence invalid");
        EXPECT_EQ(direct_dialogue_source::action_branches(*session, k.accept_action(k.show_chain(1)), "AcceptQuestDialogueActionData"),
                  std::vector<std::string>{"<OnAccept>k__BackingField"});
        EXPECT_TRUE(direct_dialogue_source::action_branches(*session, k.accept_action(0), "AcceptQuestDialogueActionData").empty());
    }
    {
        // A nested class the declarations do not hold stays in the tree, undecoded.
        ActionKit k;
        k.declarations["classes"].erase(1);
        k.write_declarations();
        auto session = k.open();
        const json tree = ops::read_direct_dialogue_operands(*session, k.accept_action(k.show_chain(1)));
        EXPECT_EQ(tree["branches"][0]["decoded"], false);
        EXPECT_EQ(tree["branches"][0]["missing"], json::array({ops::NOT_IN_SOURCE}));
        EXPECT_FALSE(direct_dialogue_request::complete_action_structure(tree));
    }
    {
        // Declarations of another client build.
        ActionKit k;
        k.declarations.update(fixtures::Il2cppBuilder::pins(2));
        k.write_declarations();
        auto session = k.open();
        EXPECT_EQ(error_text<MemoryValueError>([&] { ops::read_direct_dialogue_operands(*session, k.accept_action(0)); }), ops::SOURCE_VERSION_CHANGED);
    }
}

// The play data of a dialogue: inline ids, the action and the conditions.
struct PlayDataKit : ActionKit {
    static constexpr std::uint64_t DIALOGUE_ID_SLOT = 0x03000900;
    static constexpr std::uint64_t NPC_ID_SLOT = 0x03000908;
    std::uint64_t play_class = 0;
    std::uint64_t condition_interface = 0;
    std::map<std::string, std::uint64_t> condition_classes;

    PlayDataKit() {
        using fixtures::FieldDesc;
        ClassDesc dialogue_id{.name = "DialogueId", .namespace_ = "MM.Client.Dialogue", .parent = b.object_class()};
        dialogue_id.fields = {FieldDesc{"id", fixtures::T_I8, 16}};
        dialogue_id.instance_size = 24;
        dialogue_id.value_type = true;
        const std::uint64_t dialogue_id_class = b.klass(dialogue_id);
        b.slot(DIALOGUE_ID_SLOT, dialogue_id_class);
        ClassDesc npc_id{.name = "NPCSheetId", .namespace_ = "Shared.Symbols", .parent = b.object_class()};
        npc_id.fields = {FieldDesc{"Id", fixtures::T_I4, 16}};
        npc_id.instance_size = 20;
        npc_id.value_type = true;
        const std::uint64_t npc_id_class = b.klass(npc_id);
        b.slot(NPC_ID_SLOT, npc_id_class);
        play_class = plain("DialoguePlayData", {FieldDesc{"<Id>k__BackingField", fixtures::T_VALUETYPE, 16, dialogue_id_class},
                                                FieldDesc{"<NPCSheetId>k__BackingField", fixtures::T_VALUETYPE, 24, npc_id_class},
                                                FieldDesc{"<DialogueAction>k__BackingField", fixtures::T_CLASS, 32, action_interface},
                                                FieldDesc{"<DialogueConditionList>k__BackingField", fixtures::T_CLASS, 40}});
        ClassDesc iface{.name = "IDialogueConditionData", .namespace_ = "MM.QDBL.CodeGenerated", .parent = b.object_class()};
        condition_interface = b.klass(iface);
        const auto condition = [&](const std::string& name, std::vector<FieldDesc> fields) {
            ClassDesc desc{.name = name, .namespace_ = "MM.QDBL.CodeGenerated", .parent = b.object_class()};
            desc.fields = std::move(fields);
            condition_classes[name] = b.klass(desc);
        };
        condition("QuestAcceptableDialogueConditionData", {FieldDesc{"<QuestName>k__BackingField", fixtures::T_STRING, 16}});
        condition("QuestObjectiveWaitingForAchieveDialogueConditionData",
                  {FieldDesc{"<QuestName>k__BackingField", fixtures::T_STRING, 16}, FieldDesc{"<StepId>k__BackingField", fixtures::T_I4, 24},
                   FieldDesc{"<ObjectiveIndex>k__BackingField", fixtures::T_I4, 28}});
        condition("LevelDialogueConditionData", {FieldDesc{"<Level>k__BackingField", fixtures::T_I4, 16}});

        std::vector<json> rows = shapes;
        json play_row = b.declaration_row(play_class);
        play_row["fields"][0]["type"]["name"] = "DialogueId";
        play_row["fields"][1]["type"]["name"] = "NPCSheetId";
        rows.push_back(play_row);
        json id_row = b.declaration_row(dialogue_id_class, {}, {DIALOGUE_ID_SLOT});
        id_row["type_definition_size_raw"] = {24, 8};
        rows.push_back(id_row);
        json npc_row = b.declaration_row(npc_id_class, {}, {NPC_ID_SLOT});
        npc_row["type_definition_size_raw"] = {20, 4};
        rows.push_back(npc_row);
        for (const auto& [name, k] : condition_classes) rows.push_back(b.declaration_row(k));
        for (const json& action : declarations["classes"]) rows.push_back(action);
        write_documents(rows);
    }

    std::uint64_t play(std::uint64_t action, const std::vector<std::uint64_t>& conditions) {
        const std::uint64_t at = b.object(play_class);
        b.u64(at + 16, 51001);
        b.i32(at + 24, 10101);
        b.u64(at + 32, action);
        b.u64(at + 40, b.mm_list(condition_interface, conditions));
        return at;
    }
    std::uint64_t quest_condition(const std::string& type, const std::string& quest, std::int32_t step = 0, std::int32_t objective = 0) {
        const std::uint64_t at = b.object(condition_classes.at(type));
        if (type == "LevelDialogueConditionData") {
            b.i32(at + 16, 5);
            return at;
        }
        b.u64(at + 16, b.string(quest));
        if (type != "QuestAcceptableDialogueConditionData") {
            b.i32(at + 24, step);
            b.i32(at + 28, objective);
        }
        return at;
    }
};

TEST(DialogueSessionTest, PlayDataCarriesItsIdsActionOperandsAndConditionsInOrder) {
    PlayDataKit k;
    const std::uint64_t play =
        k.play(k.accept_action(k.show_chain(1)), {k.quest_condition("QuestAcceptableDialogueConditionData", "AB_Caitin_GatherableEgg"),
                                                  k.quest_condition("QuestObjectiveWaitingForAchieveDialogueConditionData", "AB_Caitin_GatherableEgg", 1, 1),
                                                  k.quest_condition("LevelDialogueConditionData", "")});
    auto session = k.open();
    session->clear_guards();
    const json record = session->play_data(play);
    EXPECT_EQ(record["dialogue_id"], 51001);
    EXPECT_EQ(record["npc_id"], 10101);
    EXPECT_EQ(record["action"], json({{"type", "AcceptQuestDialogueActionData"}, {"namespace", "MM.QDBL.CodeGenerated"},
                                      {"direct_quest_identity", nullptr}, {"branches", {"<OnAccept>k__BackingField"}}}));
    EXPECT_EQ(record["direct_action_structure"]["branches"][0]["explicit_operands"]["Text"], "다음 1");
    const std::string ns = "MM.QDBL.CodeGenerated";
    EXPECT_EQ(record["conditions"],
              json::array({{{"type", "QuestAcceptableDialogueConditionData"}, {"namespace", ns}, {"action_owner", false}, {"quest_name", "AB_Caitin_GatherableEgg"}},
                           {{"type", "QuestObjectiveWaitingForAchieveDialogueConditionData"}, {"namespace", ns}, {"action_owner", false},
                            {"quest_name", "AB_Caitin_GatherableEgg"}, {"step_id", 1}, {"objective_index", 1}},
                           {{"type", "LevelDialogueConditionData"}, {"namespace", ns}, {"action_owner", false}}}));
    // Which the pure checks read as one unsupported condition.
    EXPECT_EQ(db::condition_support_gaps(record), std::vector<std::string>{"dialogue_condition_unsupported:LevelDialogueConditionData"});
    EXPECT_NO_THROW(session->assert_stable());
    EXPECT_TRUE(session->play_data(0).is_null());

    // A non-root action: its type only; an operand refusal is kept, the read goes on.
    const json show = session->play_data(k.play(k.show_chain(1), {}));
    EXPECT_EQ(show["action"], json({{"type", "ShowDialogueActionData"}, {"namespace", ns}}));
    EXPECT_FALSE(show.contains("direct_action_structure"));
    const json deep = session->play_data(k.play(k.accept_action(k.show_chain(17)), {}));
    EXPECT_EQ(deep["direct_action_structure_error"], ops::EXCEEDS_BOUND);
    EXPECT_FALSE(deep.contains("direct_action_structure"));
    // A refusal of the branch read ends the read.
    EXPECT_EQ(error_text<MemoryValueError>([&] { session->play_data(k.play(k.accept_action(0, 2), {})); }),
              "current dialogue Optional presence invalid");
}

TEST(DialogueOperandsTest, TheShippedDeclarationsArePinnedToTheSyntheticClientAndHoldEveryContinuationInline) {
    paths::RootSourceScope shipped{[] { return fs::path(TORVEK_BIN_DIR); }};
    const json& declarations = ops::operand_source();
    EXPECT_EQ(declarations["game_assembly_sha256"], fixtures::synthetic_game_assembly_sha256());
    EXPECT_EQ(declarations["metadata_sha256"], fixtures::synthetic_metadata_sha256());
    std::set<std::pair<std::string, std::string>> seen;
    for (const json& row : declarations["classes"]) {
        EXPECT_TRUE(seen.emplace(row["name"], row["namespace"]).second) << row["name"];
        EXPECT_EQ(row["namespace"], ops::ACTION_NAMESPACE);
        for (const json& field : row["fields"]) {
            if (field["name"].get<std::string>().find("On") == std::string::npos) continue;
            const json& type = field["type"];
            EXPECT_TRUE(ops::optional_action_type(type) || (type["type_code"] == 18 && type["definition_index"] == ops::ACTION_TYPE)) << field["name"];
        }
    }
    for (const char* root : {"AcceptQuestDialogueActionData", "AchieveQuestObjectiveDialogueActionData"}) {
        EXPECT_TRUE(seen.contains({root, std::string(ops::ACTION_NAMESPACE)})) << root;
    }
}

}  // namespace
}  // namespace torvek2
