// The dialogue binding session over the fixture game process: its shape
// lookup under the documents' client pins, typed field reads through the
// session's watch list, the character's own dialogue roots, the ordered
// prompt selections and the static name table check of the client folder.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "fixtures/dialogue_scene.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/world_target_scene.hpp"
#include "base/json.hpp"
#include "mini_torvek/memory/memory_kit.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "torvek2/records/dialogue_read.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/observers/dialogue_binding.hpp"
#include "torvek2/observers/dialogue_reader.hpp"
#include "torvek2/observers/direct_dialogue_operands.hpp"
#include "torvek2/observers/direct_dialogue_request.hpp"
#include "torvek2/observers/direct_dialogue_source.hpp"
#include "torvek2/observers/world_object_observer.hpp"
#include "torvek2/observers/world_target_observer.hpp"
#include "torvek2/ui/quest_map_kit.hpp"
#include "torvek2/ui/shipped_root.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
namespace db = dialogue_binding;
using fixtures::ClassDesc;
using fixtures::error_text;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;

using SelectionDesc = fixtures::PromptSelectionDesc;

// The character's dialogue in the quest map kit's world (the shared dialogue
// scene), and a data root whose dialogue documents declare it.
struct DialogueSessionKit : testing::QuestMapKit {
    fixtures::DialogueScene scene;
    std::uint64_t& selection_class = scene.selection_class;
    std::uint64_t& list = scene.list;
    std::uint64_t& elements = scene.elements;
    std::uint64_t& player = scene.player;
    std::uint64_t& replicated = scene.replicated;
    std::uint64_t& replicated_entity = scene.replicated_entity;
    std::uint64_t& action_component_object = scene.action_component;
    mini_torvek::CharacterContext context;
    json contract;
    std::vector<json> shapes;
    // Reads are planned ahead: a change armed after a read of a range is
    // armed after the first read that covers it, whatever its size.
    bool planned = false;

    explicit DialogueSessionKit(const std::vector<SelectionDesc>& selections = fixtures::DialogueDesc{}.selections, fixtures::DialogueDesc desc = {}) {
        desc.selections = selections;
        scene = fixtures::build_dialogue_scene(b, character, desc);
        context.chain[1] = character.singleton;
        context.chain[3] = character.entity;
        contract = json::parse(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(direct_dialogue_request::SOURCE_REF)));
        contract["classes"] = scene.contract_classes;
        write_contract();
        shapes = scene.binding_classes.get<std::vector<json>>();
        write_documents(shapes);
        json declarations = fixtures::Il2cppBuilder::pins(1);
        declarations["classes"] = scene.operand_classes;
        fixtures::write_text(dir / std::string(direct_dialogue_operands::SOURCE_REF), declarations.dump());
    }

    void write_contract() { fixtures::write_text(dir / std::string(direct_dialogue_request::SOURCE_REF), contract.dump()); }

    void set_selections(const std::vector<SelectionDesc>& selections) { fixtures::set_prompt_selections(b, scene, selections); }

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
        for (const json& row : k.shapes) {
            if (row["name"] == "DialoguePlayerComponent") twice.push_back(row);
        }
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
        k.b.u64(k.context.chain[3] + fixtures::ENTITY_DIALOGUE_OFFSET + 8, 0);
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

// ---- the whole current dialogue ----

// Mutates the image once, right after the first read that covers `address`
// (with `size`, the first read of exactly [address, address + size)).
void change_once_after_read(DialogueSessionKit& k, std::uint64_t address, std::function<void()> change, std::size_t size = 0) {
    auto done = std::make_shared<bool>(false);
    k.fake.on_read([&k, address, size, change = std::move(change), done](std::size_t call) {
        const auto covers = [address](const fixtures::ReadLogEntry& e) { return e.address <= address && address < e.address + e.size; };
        const auto& log = k.fake.read_log();
        const auto& last = log.back();
        bool hit = size != 0 ? last.address == address && last.size == size : covers(last);
        // A planned read's batch: any range of the call.
        for (auto e = log.rbegin(); k.planned && !hit && e != log.rend() && e->call == call; ++e) hit = covers(*e);
        if (!*done && hit) {
            *done = true;
            change();
        }
    });
}

TEST(CurrentDialogueTest, OneStableReadOfBothSidesThatValidatesForItsFrame) {
    DialogueSessionKit k;
    fixtures::write_text(k.client.qdbl_preload(), fixtures::synthetic_qdbl_preload());
    const json s = k.open()->current_dialogue();
    EXPECT_EQ(s["source"], db::SOURCE);
    EXPECT_EQ(s["stable"], true);
    EXPECT_EQ(s["present"], true);
    EXPECT_EQ(s["pid"], k.image.pid);
    EXPECT_EQ(s["identity"]["character_id"], "1234567890123");
    EXPECT_EQ(s["static_name_binding"]["verified"], true);
    EXPECT_EQ(s["game_inputs"], 0);
    EXPECT_EQ(s["memory_writes"], 0);
    const json& player = s["player"];
    EXPECT_EQ(player["dialogue_index"], 2);
    EXPECT_EQ(player["is_active"], true);
    EXPECT_EQ(player["is_reloading"], false);
    EXPECT_EQ(player["triggered_by_quest_acceptable"], true);
    EXPECT_EQ(player["current_npc_id"], 10101);
    EXPECT_EQ(player["target_object_id"], 0);
    EXPECT_FALSE(player.contains("target_entity_key"));
    const json& replicated = s["replicated"];
    EXPECT_EQ(replicated["prompt_type"], json({{"value", 3}, {"name", "AcceptQuest"}}));
    EXPECT_EQ(replicated["prompt_index"], 1);
    EXPECT_EQ(replicated["selections"], json::array({row(0, "수락", true, 901), row(1, "거절", true, 902)}));
    EXPECT_EQ(replicated["play_data"], player["play_data"]);
    EXPECT_EQ(player["play_data"]["action"]["type"], "AcceptQuestDialogueActionData");
    EXPECT_EQ(s["request_component"]["action_requested_index"], -1);
    // Its frame: the capture 0.2 s after the read began, same character and process.
    const json frame = {{"captured_at", base::iso_utc(*parse_zoned_time(s["observed_at"].get<std::string>()) + std::chrono::milliseconds(200))},
                        {"session_id", "s"},
                        {"character_id", s["identity"]["character_id"]},
                        {"process_started_at", s["process_started_at"]}};
    EXPECT_EQ(db::validate_current_dialogue(s, frame), std::vector<std::string>{});
}

// Each side's play data is its own object's record: the replicated side
// holding the player's very object shows the same record, one holding
// another object shows that one's.
TEST(CurrentDialogueTest, EachSideShowsThePlayDataItHolds) {
    struct Case {
        std::string name;
        bool own_object;
    };
    for (const Case& c : {Case{"the player's object", false}, Case{"an object of its own", true}}) {
        SCOPED_TRACE(c.name);
        DialogueSessionKit k;
        std::uint64_t held = k.scene.play;
        if (c.own_object) {
            held = fixtures::dialogue_play(k.b, k.scene, fixtures::dialogue_root_action(k.b, k.scene, fixtures::dialogue_show_chain(k.b, k.scene, 2)), {},
                                           51002, 10102);
            k.b.u64(k.replicated + 40, held);
        }
        const json s = k.open()->current_dialogue();
        EXPECT_EQ(s["player"]["play_data"]["dialogue_id"], 51001);
        EXPECT_EQ(s["replicated"]["play_data"]["dialogue_id"], c.own_object ? 51002 : 51001);
        auto alone = k.open();
        alone->clear_guards();
        EXPECT_EQ(s["replicated"]["play_data"], alone->play_data(held));
        EXPECT_EQ(s["player"]["play_data"], alone->play_data(k.scene.play));
    }
}

// A session reads again and again: what it learned of a class at one read
// holds at the next only for objects of that very class. An object whose
// class changed between two reads of one session reads there as a fresh
// session reads it (refused, or its refusal kept in the record).
TEST(CurrentDialogueTest, ALaterReadOfOneSessionChecksAClassThatChangedAgain) {
    struct Change {
        std::string name;
        std::function<void(DialogueSessionKit&)> apply;
    };
    const std::vector<Change> changes = {
        {"the prompt list", [](DialogueSessionKit& k) { k.b.u64(k.list, k.scene.selection_class); }},
        {"the play data", [](DialogueSessionKit& k) { k.b.u64(k.scene.play, k.scene.npc_id_class); }},
        {"the player component", [](DialogueSessionKit& k) { k.b.u64(k.player, k.scene.replicated_class); }},
        {"the request component", [](DialogueSessionKit& k) { k.b.u64(k.action_component_object, k.scene.player_class); }},
    };
    // The record without its times, or the refusal.
    const auto outcome = [](db::DialogueBindingSession& session) -> json {
        try {
            json s = session.current_dialogue();
            s.erase("observed_at");
            if (s.contains("request_component")) s["request_component"].erase("observed_at");
            return s;
        } catch (const std::exception& e) {
            return {{"refused", e.what()}};
        }
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        DialogueSessionKit k;
        auto session = k.open();
        const json before = outcome(*session);
        ASSERT_FALSE(before.contains("refused"));
        c.apply(k);
        const json fresh = outcome(*k.open());
        EXPECT_NE(fresh, before);
        EXPECT_EQ(outcome(*session), fresh);
    }
}

TEST(CurrentDialogueTest, WhatTheReadHoldsAndWhereItStops) {
    {
        // The replicated side says it has no value: not present, no request read.
        fixtures::DialogueDesc desc;
        desc.replicated = false;
        DialogueSessionKit k(desc.selections, desc);
        const json s = k.open()->current_dialogue();
        EXPECT_EQ(s["present"], false);
        EXPECT_FALSE(s.contains("replicated"));
        EXPECT_FALSE(s.contains("request_component"));
        EXPECT_TRUE(s["player"].is_object());
        const json frame = {{"captured_at", s["observed_at"]}, {"session_id", "s"}, {"character_id", s["identity"]["character_id"]},
                            {"process_started_at", s["process_started_at"]}};
        EXPECT_EQ(db::validate_current_dialogue(s, frame), std::vector<std::string>{std::string(db::NOT_PRESENT)});
    }
    {
        // A target key with a value; another object id on the replicated side.
        fixtures::DialogueDesc desc;
        desc.target_key_presence = 1;
        DialogueSessionKit k(desc.selections, desc);
        k.b.u64(k.replicated + 32, 77);
        const json s = k.open()->current_dialogue();
        EXPECT_EQ(s["player"]["target_entity_key"]["InnerKey"], 3 * 65536 + 7);
        EXPECT_EQ(s["replicated"]["target_object_id"], 77);
    }
    {
        // A key field whose span reaches past the key: the read is refused.
        fixtures::DialogueDesc desc;
        desc.target_key_span = 16;
        DialogueSessionKit k(desc.selections, desc);
        EXPECT_EQ(error_text<MemoryValueError>([&] { k.open()->current_dialogue(); }), world_objects::MSG_SPAN);
    }
    {
        // A request component the contract does not describe: kept as its
        // refusal, the read goes on.
        DialogueSessionKit k;
        k.contract.update(fixtures::Il2cppBuilder::pins(2));
        k.write_contract();
        const json s = k.open()->current_dialogue();
        EXPECT_EQ(s["request_component_error"], direct_dialogue_request::COMPONENT_SOURCE_CHANGED);
        EXPECT_EQ(s["stable"], true);
    }
    // Changes between the first read and the final proof, each with its one reason.
    struct Change {
        std::string name;
        std::function<void(DialogueSessionKit&)> arm;
        std::string_view message;
    };
    const std::vector<Change> changes = {
        {"a selection element", [](DialogueSessionKit& k) {
             const std::uint64_t at = k.b.element(k.elements, 1);
             change_once_after_read(k, at, [&k, at] { k.b.u8(at + 8, 0); }, 24);
         }, db::MSG_PROMPT_CHANGED},
        {"a selection's keyword text", [](DialogueSessionKit& k) {
             std::optional<std::uint64_t> place;
             const json shape = k.open()->source_shape("DialoguePromptSelectionData");
             for (const json& f : shape["fields"]) {
                 if (f["name"] == "TargetKeywordName") place = f["offset"].get<std::uint64_t>() - 16;
             }
             ASSERT_TRUE(place.has_value());
             const std::uint64_t text = k.b.image().read_u64(k.b.element(k.elements, 1) + *place);
             change_once_after_read(k, text + 20, [&k, text] { k.b.u16(text + 20, u'X'); });
         }, db::MSG_PROMPT_CHANGED},
        {"a condition's quest name text", [](DialogueSessionKit& k) {
             auto session = k.open();
             const auto offset_of = [&](const std::string& owner, const std::string& member) {
                 for (const json& f : session->source_shape(owner)["fields"]) {
                     if (f["name"] == member) return f["offset"].get<std::uint64_t>();
                 }
                 throw std::logic_error("no field " + member);
             };
             const std::uint64_t list = k.b.image().read_u64(k.scene.play + offset_of("DialoguePlayData", "<DialogueConditionList>k__BackingField"));
             const std::vector<std::uint64_t> conditions = session->refs(list, "IDialogueConditionData");
             ASSERT_FALSE(conditions.empty());
             const std::string type = session->reader().class_name(k.b.image().read_u64(conditions[0])).first;
             const std::uint64_t text = k.b.image().read_u64(conditions[0] + offset_of(type, "<QuestName>k__BackingField"));
             ASSERT_NE(text, 0u);
             change_once_after_read(k, text + 20, [&k, text] { k.b.u16(text + 20, u'X'); });
         }, db::MSG_PROMPT_CHANGED},
        {"the replicated dialogue", [](DialogueSessionKit& k) {
             const std::uint64_t at = k.replicated_entity + 24;
             const std::uint64_t other = k.b.object(k.scene.replicated_class);
             change_once_after_read(k, at, [&k, at, other] { k.b.u64(at, other); });
         }, db::MSG_ROOTS_CHANGED},
        {"the character's realm", [](DialogueSessionKit& k) {
             const std::uint64_t at = k.character.identity + 32;
             change_once_after_read(k, at, [&k, at] { k.b.u32(at, 4); });
         }, db::MSG_IDENTITY_CHANGED},
    };
    // Each also on a read planned from an earlier one: the change lands
    // right after the read-ahead batch the read takes its values from.
    for (const Change& c : changes) {
        for (const bool planned : {false, true}) {
            SCOPED_TRACE(c.name + (planned ? " (planned)" : ""));
            DialogueSessionKit k;
            k.planned = planned;
            auto session = k.open();
            if (planned) {
                auto plans = std::make_shared<db::DialogueReadPlans>();
                auto earlier = k.open();
                earlier->plan_reads(plans);
                earlier->current_dialogue();
                session->plan_reads(plans);
            }
            c.arm(k);
            EXPECT_EQ(error_text<MapReadPending>([&] { session->current_dialogue(); }), c.message);
            k.fake.on_read(nullptr);
        }
    }
}

// A read planned from the last read of the process reads what that read
// touched in one batch first and gives the same record in fewer process
// calls; a plan made before the prompt list changed, or of another
// process, costs the read no more than its batch.
TEST(CurrentDialogueTest, AReadPlannedFromTheLastOneGivesTheSameRecord) {
    DialogueSessionKit k;
    const auto record = [](json s) {
        s.erase("observed_at");
        s["request_component"].erase("observed_at");
        return s;
    };
    const auto read = [&k](const std::shared_ptr<db::DialogueReadPlans>& plans, std::size_t& calls) {
        auto session = k.open();
        session->plan_reads(plans);
        const std::size_t before = k.fake.read_calls();
        json s = session->current_dialogue();
        calls = k.fake.read_calls() - before;
        return s;
    };
    std::size_t unplanned = 0;
    auto plans = std::make_shared<db::DialogueReadPlans>();
    const json first = read(plans, unplanned);
    std::size_t planned = 0;
    EXPECT_EQ(record(read(plans, planned)), record(first));
    EXPECT_LT(planned, unplanned);

    // A selection removed since the plan was made: its ranges are read
    // ahead for nothing, and the read is the current list.
    k.set_selections({fixtures::PromptSelectionDesc{}});
    const json fewer = read(plans, planned);
    EXPECT_EQ(fewer["replicated"]["selections"].size(), 1u);
    std::size_t fresh = 0;
    EXPECT_EQ(record(read(std::make_shared<db::DialogueReadPlans>(), fresh)), record(fewer));

    // Another process's plan is not this one's.
    const auto stale = std::make_shared<db::DialogueReadPlans>();
    stale->keep(k.image.pid + 1, first["process_started_at"].get<std::string>(), {{k.scene.replicated, 64}});
    EXPECT_TRUE(stale->plan(k.image.pid, first["process_started_at"].get<std::string>()).empty());
    EXPECT_EQ(record(read(stale, planned)), record(fewer));
}

// The last stable read of a process stands for the next one once a later
// walk read the very same ranges: the next read then finds them unchanged
// in one batched process read and takes that record with the walk's watch
// list, so the caller's final check still reads every range. Any byte the
// walk rested on that changed since, or a range that no longer reads, sends
// the read back to the process.
TEST(CurrentDialogueTest, ARecalledReadIsTheLastStableOneWhileItsBytesHold) {
    using Guards = std::vector<mini_torvek::MemorySession::Guard>;
    const auto record = [](json s) {
        s.erase("observed_at");
        s.erase("static_name_binding");
        s["request_component"].erase("observed_at");
        return s;
    };
    const auto ranges = [](const Guards& guards) {
        std::vector<std::pair<std::uint64_t, std::string>> out;
        for (const auto& g : guards) out.emplace_back(g.address, g.bytes);
        return out;
    };
    const auto walk = [](DialogueSessionKit& k, const std::shared_ptr<db::ProvenDialogue>& proven) {
        auto session = k.open();
        session->prove(proven);
        json s = session->current_dialogue();
        return std::make_pair(std::move(s), session->guards());
    };
    int name_checks = 0;
    const std::function<NameSourceCheck()> name_check = [&name_checks] {
        ++name_checks;
        return NameSourceCheck::of("checked");
    };
    {
        DialogueSessionKit k;
        const auto proven = std::make_shared<db::ProvenDialogue>();
        auto session = k.open();
        Guards guards;
        std::size_t before = k.fake.read_calls();
        EXPECT_FALSE(proven->recall(*session, guards, name_check));
        EXPECT_EQ(k.fake.read_calls(), before);
        walk(k, proven);
        EXPECT_FALSE(proven->recall(*session, guards, name_check)) << "one walk alone is not yet settled";
        const auto [walked, walked_guards] = walk(k, proven);

        before = k.fake.read_calls();
        std::optional<json> known = proven->recall(*session, guards, name_check);
        ASSERT_TRUE(known.has_value());
        EXPECT_EQ(k.fake.read_calls() - before, 1u);
        EXPECT_EQ(name_checks, 1);
        EXPECT_EQ((*known)["static_name_binding"], "checked");
        EXPECT_EQ((*known)["stable"], true);
        EXPECT_EQ(record(*known), record(walked));
        EXPECT_EQ(ranges(guards), ranges(walked_guards));

        // A change right after the recall lands in its watch list.
        session->adopt_guards(guards);
        EXPECT_TRUE(session->guards_unchanged());
        k.b.i32(fixtures::prompt_index_address(k.scene), 2);
        EXPECT_FALSE(session->guards_unchanged());
    }
    struct Change {
        std::string name;
        std::function<void(DialogueSessionKit&)> make;
    };
    const std::vector<Change> changes = {
        {"the prompt index", [](DialogueSessionKit& k) { k.b.i32(fixtures::prompt_index_address(k.scene), 2); }},
        {"a selection element", [](DialogueSessionKit& k) { k.b.u8(k.b.element(k.elements, 1) + 8, 0); }},
        {"the replicated dialogue", [](DialogueSessionKit& k) { k.b.u64(k.replicated_entity + 24, k.b.object(k.scene.replicated_class)); }},
        {"the character's realm", [](DialogueSessionKit& k) { k.b.u32(k.character.identity + 32, 4); }},
        {"the prompt list no longer readable", [](DialogueSessionKit& k) { k.fake.make_unreadable(k.b.element(k.elements, 0), 8); }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        DialogueSessionKit k;
        const auto proven = std::make_shared<db::ProvenDialogue>();
        walk(k, proven);
        walk(k, proven);
        auto session = k.open();
        Guards guards;
        ASSERT_TRUE(proven->recall(*session, guards, name_check));
        c.make(k);
        guards.clear();
        EXPECT_FALSE(proven->recall(*session, guards, name_check));
        EXPECT_TRUE(guards.empty());
    }
}

// ---- the action's operands and continuations ----

namespace ops = direct_dialogue_operands;

// Accept actions whose continuations are inline Optionals over the action
// interface (with a Delay no declaration reads), and show actions chained by
// plain references, with the declarations document of their shapes.
struct ActionKit : DialogueSessionKit {
    json declarations;

    static fixtures::DialogueDesc with_delay() {
        fixtures::DialogueDesc desc;
        desc.accept_delay = true;
        return desc;
    }
    ActionKit() : DialogueSessionKit(fixtures::DialogueDesc{}.selections, with_delay()) {
        declarations = fixtures::Il2cppBuilder::pins(1);
        declarations["classes"] = {scene.operand_classes[0], scene.operand_classes[2]};
        write_declarations();
    }
    void write_declarations() { fixtures::write_text(dir / std::string(ops::SOURCE_REF), declarations.dump()); }

    std::uint64_t accept_action(std::uint64_t next, std::uint8_t decline_flag = 0, const std::string& quest = fixtures::DIALOGUE_QUEST_NAME) {
        return fixtures::dialogue_root_action(b, scene, next, decline_flag, quest);
    }
    std::uint64_t show_chain(int count, std::uint64_t tail = 0) { return fixtures::dialogue_show_chain(b, scene, count, tail); }
};

// Inside the dialogue read an action's texts are read as watched windows:
// a text that changes after it was read is refused by the operand read's
// own check and by the read's final proof.
TEST(DialogueOperandsTest, AWindowedTextThatChangesDuringTheDialogueReadIsRefused) {
    DialogueSessionKit k;
    const json s = k.open()->current_dialogue();
    ASSERT_EQ(s["player"]["play_data"]["direct_action_structure"]["explicit_operands"]["QuestName"], fixtures::DIALOGUE_QUEST_NAME) << s.dump();
    std::uint64_t offset = 0;
    for (const json& f : k.scene.operand_classes[0]["fields"]) {
        if (f["name"] == "<QuestName>k__BackingField") offset = f["offset"].get<std::uint64_t>();
    }
    ASSERT_NE(offset, 0u);
    const std::uint64_t text = k.b.image().read_u64(k.scene.action + offset);
    auto session = k.open();
    change_once_after_read(k, text + 20, [&k, text] { k.b.u16(text + 20, u'X'); });
    EXPECT_EQ(error_text<MapReadPending>([&] { session->current_dialogue(); }), db::MSG_PROMPT_CHANGED);
    k.fake.on_read(nullptr);
}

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
        // A text that changes after it was read: the re-read before the tree
        // is returned refuses it.
        ActionKit k;
        const std::uint64_t show = k.show_chain(1);
        const std::uint64_t text = k.b.image().read_u64(show + 16);
        const std::uint64_t root = k.accept_action(show);
        auto session = k.open();
        bool changed = false;
        k.fake.on_read([&](std::size_t) {
            const auto& last = k.fake.read_log().back();
            if (!changed && last.address <= text + 20 && text + 20 < last.address + last.size) {
                changed = true;
                k.b.u16(text + 20, u'닫');
            }
        });
        EXPECT_EQ(error_text<MemoryValueError>([&] { ops::read_direct_dialogue_operands(*session, root); }), ops::TEXT_CHANGED);
        EXPECT_TRUE(changed);
        k.fake.on_read(nullptr);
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
    std::uint64_t play(std::uint64_t action, const std::vector<std::uint64_t>& conditions) {
        return fixtures::dialogue_play(b, scene, action, conditions);
    }
    std::uint64_t quest_condition(const std::string& type, const std::string& quest, std::int32_t step = 0, std::int32_t objective = 0) {
        return fixtures::dialogue_condition(b, scene, type, quest, step, objective);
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
    const json& declarations = ops::operand_source(TORVEK_BIN_DIR);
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

// The shipped dialogue documents declare the kit's client as the shared
// scene lays it out, and a read under them runs on the fixture game process
// through the real platform layer.
TEST(DialogueSessionTest, TheShippedDocumentsReadTheFixtureGame) {
    mini_torvek::testing::MemoryKit k;
    paths::RootSourceScope shipped([] { return fs::path(TORVEK_BIN_DIR); });
    fixtures::write_synthetic_client(k.client.root);
    fixtures::CharacterScene character = fixtures::build_character_scene(k.b, k.client, testing::quest_character());
    fixtures::build_map_scene(k.b, character, testing::quest_map());
    const fixtures::DialogueScene scene = fixtures::build_dialogue_scene(k.b, character);
    const auto shipped_classes = [](std::string_view file) {
        return base::parse_strict(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(file)))["classes"];
    };
    EXPECT_EQ(shipped_classes(db::RULES_REF), scene.binding_classes);
    EXPECT_EQ(shipped_classes(direct_dialogue_request::SOURCE_REF), scene.contract_classes);
    EXPECT_EQ(shipped_classes(ops::SOURCE_REF), scene.operand_classes);

    fixtures::FixtureGame game(k.image, k.client.root);
    db::DialogueBindingSession session(game.pid(), {}, {}, testing::shipped_sources());
    session.clear_guards();
    mini_torvek::CharacterContext context;
    context.chain[1] = character.singleton;
    context.chain[3] = character.entity;
    EXPECT_EQ(session.owned_roots(context), json({{"player", scene.player}, {"replicated", scene.replicated}, {"replicated_present", true}}));
    EXPECT_EQ(session.prompt_selections(scene.list), json::array({row(0, "수락", true, 901), row(1, "거절", true, 902)}));
    const json play = session.play_data(scene.play);
    EXPECT_EQ(play["action"]["type"], "AcceptQuestDialogueActionData");
    EXPECT_EQ(play["direct_action_structure"]["branches"][0]["explicit_operands"]["Text"], "다음 1");
    EXPECT_TRUE(db::condition_support_gaps(play).empty()) << play.dump();
    EXPECT_EQ(play["conditions"][0]["quest_name"], fixtures::DIALOGUE_QUEST_NAME);
    EXPECT_EQ(direct_dialogue_request::observe_direct_request_component(session, context)["action_requested_index"], -1);
    const json names = session.verify_name_source();
    EXPECT_EQ(names["verified"], true) << names.dump();
    EXPECT_NO_THROW(session.assert_stable());

    // The reader with the production session: one whole read, valid for its
    // frame; a node that is no dialogue node gets the document's status.
    const dialogue_reader::DialogueBindingReader reader(true, dialogue_reader::dialogue_session_factory(testing::shipped_sources()),
                                                        testing::shipped_sources().data_root);
    const json whole = dialogue_reader::dialogue_session_factory(testing::shipped_sources())(game.pid())->current_dialogue();
    const json frame = {{"pid", game.pid()},
                        {"captured_at", base::iso_utc(*parse_zoned_time(whole["observed_at"].get<std::string>()) + std::chrono::milliseconds(100))},
                        {"session_id", "s"},
                        {"character_id", whole["identity"]["character_id"]},
                        {"process_started_at", whole["process_started_at"]}};
    const json result = reader.read(frame, {{"id", "n1"}, {"op", "objective.inspect"}}, json::object());
    EXPECT_EQ(result["dialogue_snapshot"]["stable"], true);
    EXPECT_EQ(result["dialogue_snapshot"]["replicated"]["selections"].size(), 2u);
    EXPECT_EQ(result["missing"], json::array({db::dialogue_rules(TORVEK_BIN_DIR)["ownership_rule_status"]})) << result["missing"];

    // A selection changed in the running process: the final check refuses.
    game.write(k.b.element(scene.elements, 0) + 8, std::string(1, '\0'));
    EXPECT_THROW(session.assert_stable(), MapReadPending);
}

// The character's dialogue and the spawned props around it hang under one
// replicated system, so one image serves both readers under the shipped
// documents, whichever scene was laid out first.
TEST(DialogueSessionTest, DialogueAndWorldTargetsShareOneReplicatedSystem) {
    for (const bool dialogue_first : {true, false}) {
        SCOPED_TRACE(dialogue_first ? "dialogue first" : "props first");
        mini_torvek::testing::MemoryKit k;
        paths::RootSourceScope shipped([] { return fs::path(TORVEK_BIN_DIR); });
        fixtures::write_synthetic_client(k.client.root);
        fixtures::CharacterScene character = fixtures::build_character_scene(k.b, k.client, testing::quest_character());
        fixtures::build_map_scene(k.b, character, testing::quest_map());
        fixtures::WorldTargetDesc props;
        props.props = {{.slot = 3, .generation = 7, .definition = 51001, .x = 10.5f, .y = -3.25f}};
        fixtures::DialogueScene scene;
        fixtures::WorldTargetScene world;
        if (dialogue_first) scene = fixtures::build_dialogue_scene(k.b, character);
        world = fixtures::build_world_target_scene(k.b, character, props);
        if (!dialogue_first) scene = fixtures::build_dialogue_scene(k.b, character);
        EXPECT_EQ(scene.system, world.system);
        EXPECT_EQ(scene.system_class, world.system_class);

        fixtures::FixtureGame game(k.image, k.client.root);
        db::DialogueBindingSession session(game.pid(), {}, {}, testing::shipped_sources());
        session.clear_guards();
        mini_torvek::CharacterContext context;
        context.chain[1] = character.singleton;
        context.chain[3] = character.entity;
        EXPECT_EQ(session.owned_roots(context), json({{"player", scene.player}, {"replicated", scene.replicated}, {"replicated_present", true}}));
        EXPECT_NO_THROW(session.assert_stable());
        const json out = world_targets::WorldTargetSession(game.pid(), {}, {}, testing::shipped_sources()).read_targets(nullptr, 51001);
        ASSERT_EQ(out["targets"].size(), 1u) << out.dump();
        EXPECT_EQ(out["targets"][0]["entity_key"]["InnerKey"], 196615);
        EXPECT_EQ(out["stable"], true);
    }
}

}  // namespace
}  // namespace torvek2
