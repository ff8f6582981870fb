// The typed quest state from the game's memory: the session's pins, classes,
// guarded decode, read-ahead and per-row gaps on the kit's client, the descriptors of the
// current objectives and traits, and the provider's proofs and refusals.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/game_scenes.hpp"
#include "fixtures/quest_core/quest_core.hpp"
#include "fixtures/quest_core/quest_state.hpp"
#include "mini_torvek/memory/memory_kit.hpp"
#include "torvek2/observers/quest_state_observer.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/ui/map_resources.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using nlohmann::json;
namespace fs = std::filesystem;
namespace qc = fixtures::quest_core;

constexpr std::uint64_t OFFERED = 501;
constexpr std::uint64_t ACCEPTED = 502;
constexpr std::uint64_t OFFERED_QUEST = 7658096;
constexpr std::uint64_t ACCEPTED_QUEST = 9002;

// One quest waiting to be accepted and one accepted at step 2 of [11, 12, 13],
// and one completed quest.
fixtures::QuestDesc state_quests() {
    fixtures::QuestDesc q;
    q.state_layout = true;
    q.active = {
        {.instance_id = OFFERED, .static_id = OFFERED_QUEST, .title = "케이틴의 달걀 심부름", .step_index = -1, .waits = {{true, 10}}},
        {.instance_id = ACCEPTED, .static_id = ACCEPTED_QUEST, .title = "광석 운반", .step_index = 2, .objectives = {{0, 3, 5}, {1, 0, 2}}},
    };
    q.completed = {{.static_id = 8001, .title = "완료한 일", .clear_count = 2}};
    return q;
}

fixtures::CharacterDesc state_character() {
    fixtures::CharacterDesc c;
    c.autoplay_component = true;
    return c;
}

// The kit's client with the quest state layout, and an engine data root
// holding the documents the kit generated for it.
struct StateKit : mini_torvek::testing::MemoryKit {
    fixtures::CharacterScene character;
    fixtures::QuestScene quests;
    paths::RootSourceScope root{[path = dir.path()] { return path; }};

    explicit StateKit(const fixtures::QuestDesc& desc = state_quests(), const fixtures::CharacterDesc& c = state_character()) {
        character = fixtures::build_character_scene(b, client, c);
        quests = fixtures::build_quest_scene(b, character, desc);
    }
    // Documents are read once per data root: write them before the first session.
    void write_documents() {
        const auto put = [&](std::string_view file, const json& doc) { fixtures::write_text(dir / std::string(file), doc.dump()); };
        put(quest_state::LAYOUT_FILE, quests.state_plan);
        put(quest_state::STEP_PREDICATE_FILE, quests.step_plan);
        put(quest_state::DESCRIPTOR_FILE, quests.descriptor_plan);
        put(quest_program::SCHEMA_FILE, quests.programs.schema);
        put(quest_program::EFFECT_RULES_FILE, quests.programs.effect_rules);
        put(MOVEMENT_MAP_FILE, {{"reader_rules", {{"character-memory-layout", character.plan}}}});
        json catalog = quests.catalog;
        catalog["provenance"] = fixtures::SYNTHETIC_PROVENANCE;
        put(quest_state::CATALOG_FILE, catalog);
    }
    QuestReaderFactory readers() {
        return [this](std::uint32_t pid, std::stop_token stop) { return std::make_unique<QuestPayloadReader>(pid, std::move(stop), &fake); };
    }
    json read() {
        write_once();
        QuestStateMemorySession session(image.pid, {}, dir.path(), readers());
        return session.read();
    }
    void write_once() {
        if (!written_) write_documents();
        written_ = true;
    }
    std::uint64_t active(std::size_t i) const { return quests.active_objects.at(i); }

private:
    bool written_ = false;
};

const json& row_of(const json& rows, std::uint64_t instance) {
    for (const auto& r : rows) {
        if (r.value("instance_id", std::uint64_t{0}) == instance) return r;
    }
    throw std::out_of_range("no quest row");
}

json states_of(const json& proofs, const std::string& state) {
    json out = json::array();
    for (const auto& p : proofs) {
        if (p.value("state", "") == state) out.push_back(p.contains("step_id") ? p["step_id"] : p["quest_id"]);
    }
    return out;
}

// ---- the session on the kit's client ----

TEST(QuestStateSession, DecodesOffersAcceptedQuestsProgramsAndProofs) {
    StateKit k;
    k.write_once();
    QuestStateObservationProvider provider(k.image.pid, "session-1", std::nullopt, {}, k.readers(), base::system_clock(), k.dir.path());
    const json answer = provider.read(true, std::to_string(qc::STATE_CHARACTER_ID), "2026-01-02T03:04:05.678901+00:00", nullptr, nullptr);
    ASSERT_TRUE(answer["ok"].get<bool>()) << answer.value("reason", "");
    EXPECT_EQ(answer["mode"], "offline-contract");
    EXPECT_EQ(k.fake.open_handles(), 0u);
    const json& snapshot = answer["snapshot"];
    EXPECT_EQ(snapshot["root_binding"], quest_state::ROOT_BINDING);
    EXPECT_EQ(snapshot["intermediate_step_rule"]["verified"], true);
    EXPECT_EQ(snapshot["status_rules_verified"], true);

    // The waiting quest: an offer with its giver, no step bound.
    const json& offered = row_of(snapshot["active"], OFFERED);
    EXPECT_EQ(offered["step_title"], nullptr);
    EXPECT_EQ(offered["runtime_descriptors"]["missing"], json::array({quest_state::MSG_STEP_BINDING_REQUIRED}));
    EXPECT_FALSE(offered.contains("runtime_programs"));
    ASSERT_EQ(answer["offers"].size(), 1u);
    const json& offer = answer["offers"][0];
    EXPECT_EQ(offer["quest_id"], OFFERED_QUEST);
    EXPECT_EQ(offer["status"], "acceptable");
    EXPECT_EQ(offer["available_candidate"], true);
    EXPECT_EQ(offer["npc_id"], 31);
    EXPECT_EQ(offer["giver_source"], "current_QuestStaticData.Sender");

    // The accepted quest: bound by its runtime step id 13, which the catalog
    // lists first, never by the index 2 (the catalog's "단계 11").
    const json& accepted = row_of(snapshot["active"], ACCEPTED);
    EXPECT_EQ(accepted["runtime_step_ids"], json({11, 12, 13}));
    EXPECT_EQ(accepted["step_title"], "단계 13");
    EXPECT_EQ(accepted["objectives"][0]["static_binding"], "preload_display_candidate_only; not runtime objective program");
    ASSERT_EQ(accepted["runtime_programs"].size(), 2u) << accepted.value("runtime_programs_missing", "");
    EXPECT_EQ(accepted["runtime_programs"][0]["typed_effect"]["goal"], 5);

    EXPECT_EQ(states_of(answer["state_proofs"], "accepted"), json({ACCEPTED_QUEST}));
    EXPECT_EQ(states_of(answer["state_proofs"], "step_complete"), json({11, 12}));
    EXPECT_EQ(answer["current_quest"]["step_id"], 13);
    EXPECT_EQ(answer["current_quest"]["title"], "광석 운반");
    EXPECT_EQ(answer["objective_programs"].size(), 2u);
    EXPECT_EQ(answer["objective_programs"][0]["program"]["ready"], true) << answer["objective_programs"][0]["program"].dump();
    EXPECT_EQ(answer["action_requests"].size(), 2u);
    EXPECT_EQ(answer["objective_evidence"].size(), 2u);
    EXPECT_EQ(answer["objective_evidence"][0]["confirmed"], true);
    EXPECT_EQ(answer["objective_evidence"][0]["complete"], false);
    EXPECT_EQ(answer["current_descriptors"].size(), 2u);
    EXPECT_EQ(answer["current_descriptors"][0]["data"]["values"]["title"]["value"], "hello");
    EXPECT_EQ(answer["snapshot_sha256"].get<std::string>().size(), 64u);
}

// The catalog gives display text only for the one step whose id is the
// runtime step id; it never stands in for it by position.
TEST(QuestStateSession, ACatalogStepIsBoundOnlyByItsRuntimeId) {
    const struct {
        const char* name;
        std::int32_t step_index;
        bool duplicate_catalog_step;
        json title;
    } cases[] = {
        {"bound", 1, false, "단계 12"},
        {"two catalog steps with the runtime id", 1, true, nullptr},
        {"index beyond the runtime ids", 3, false, nullptr},
    };
    for (const auto& c : cases) {
        fixtures::QuestDesc desc = state_quests();
        desc.active[1].step_index = c.step_index;
        StateKit k(desc);
        if (c.duplicate_catalog_step) {
            for (auto& quest : k.quests.catalog["quests"]) {
                if (quest["id"] == ACCEPTED_QUEST) quest["steps"].push_back({{"id", 12}, {"title", "다른 단계"}, {"objectives", json::array()}});
            }
        }
        const json row = row_of(k.read()["active"], ACCEPTED);
        EXPECT_EQ(row["step_title"], c.title) << c.name;
        EXPECT_EQ(row["objectives"][0].contains("static_binding"), !c.title.is_null()) << c.name;
        EXPECT_EQ(row["objectives"][0]["description_static"].is_null(), c.title.is_null()) << c.name;
        if (c.step_index == 3) {
            EXPECT_EQ(row["runtime_descriptors"]["missing"], json::array({quest_state::MSG_STEP_BINDING_REQUIRED})) << c.name;
        }
    }
}

TEST(QuestStateSession, ConstructionRefusesAnotherClientsDocuments) {
    const struct {
        const char* name;
        std::function<void(StateKit&)> change;
        std::string reason;
    } cases[] = {
        {"step plan metadata", [](StateKit& k) { k.quests.step_plan["metadata_sha256"] = std::string(64, 'c'); },
         std::string(quest_state::MSG_FINGERPRINT)},
        {"descriptor plan assembly", [](StateKit& k) { k.quests.descriptor_plan["game_assembly_sha256"] = std::string(64, 'd'); },
         std::string(quest_state::MSG_FINGERPRINT)},
        {"layout plan metadata", [](StateKit& k) { k.quests.state_plan["metadata_sha256"] = std::string(64, 'e'); },
         std::string(quest_state::MSG_FINGERPRINT)},
        {"payload class missing", [](StateKit& k) { k.quests.state_plan["classes"].erase(4); },
         std::string(quest_state::MSG_CLASSES_MISSING)},
        {"payload class in another namespace", [](StateKit& k) { k.quests.state_plan["classes"][1]["namespace"] = "Shared.GameLogic.Quests"; },
         std::string(quest_state::MSG_CLASSES_MISSING)},
    };
    for (const auto& c : cases) {
        StateKit k;
        c.change(k);
        k.write_once();
        EXPECT_EQ(error_text<QuestStateUnavailable>([&] { QuestStateMemorySession session(k.image.pid, {}, k.dir.path(), k.readers()); }), c.reason)
            << c.name;
        EXPECT_EQ(k.fake.open_handles(), 0u) << c.name;
        EXPECT_EQ(k.fake.opens(), 1u) << c.name;
    }
}

TEST(QuestStateSession, AQuestAcceptedBetweenTheDecodesRefusesTheRead) {
    StateKit k;
    k.write_once();
    // Once the first decode has read the completed record, the waiting quest
    // is accepted: its step moves and the dictionary's version with it.
    const std::uint64_t completed_key = k.quests.completed_objects.at(0) + 64;
    bool accepted = false;
    k.fake.on_read([&](std::size_t) {
        if (!accepted && k.fake.read_log().back().address == completed_key) {
            accepted = true;
            k.b.i32(k.active(0) + 96, 0);
            k.b.u64(k.active(0) + 64, 1700000500);
        }
    });
    QuestStateMemorySession session(k.image.pid, {}, k.dir.path(), k.readers());
    EXPECT_EQ(error_text<QuestStateUnavailable>([&] { session.read(); }), quest_state::MSG_CHANGED);
    EXPECT_TRUE(accepted);
    k.fake.on_read(nullptr);
}

// The live run's sessions learn the classes once and each reads in one
// batch what the one before it read, then decodes once: the record is a
// lone session's, a quest accepted between two sessions reads as it now
// stands, and one accepted after the batch refuses the read.
TEST(QuestStateSession, LiveSessionsReadAheadAndStillSeeEveryChange) {
    StateKit k;
    k.write_once();
    const auto without_time = [](json snapshot) {
        snapshot.erase("captured_at");
        return snapshot;
    };
    const auto calls_of = [&](const auto& read) {
        const std::size_t before = k.fake.read_calls();
        read();
        return k.fake.read_calls() - before;
    };
    json alone;
    const std::size_t lone_calls = calls_of([&] { alone = without_time(k.read()); });
    const auto sessions = live_quest_state_sessions(&k.fake, k.dir.path(), base::system_clock());
    const auto read = [&] { return without_time(sessions(k.image.pid, {}, {})->read()); };
    EXPECT_EQ(read(), alone);
    json steady;
    const std::size_t steady_calls = calls_of([&] { steady = read(); });
    EXPECT_EQ(steady, alone);
    EXPECT_LT(steady_calls * 4, lone_calls) << steady_calls << " read calls against " << lone_calls;

    const auto accept = [&] {
        k.b.i32(k.active(0) + 96, 0);
        k.b.u64(k.active(0) + 64, 1700000500);
    };
    accept();
    EXPECT_EQ(row_of(read()["active"], OFFERED)["step_index"], 0);

    k.b.i32(k.active(0) + 96, -1);
    read();
    const std::size_t batch = k.fake.read_calls() + 1;
    k.fake.on_read([&](std::size_t call) {
        if (call == batch) accept();
    });
    EXPECT_EQ(error_text<QuestStateUnavailable>([&] { read(); }), quest_state::MSG_CHANGED);
    k.fake.on_read(nullptr);
}

TEST(QuestStateSession, OwnersOfActiveQuests) {
    const std::uint64_t other = 99;
    const struct {
        const char* name;
        std::uint64_t owner;  // written into the accepted quest's object
        bool shared;
        std::string ownership;  // empty: the read is refused with `refusal`
        std::string refusal;
    } cases[] = {
        {"own", qc::STATE_CHARACTER_ID, false, "current_character", ""},
        {"unassigned", 0, false, "current_character_dictionary_with_unassigned_object_owner", ""},
        {"other, shared", other, true, "account_shared_in_current_character_dictionary", ""},
        {"other, not shared", other, false, "",
         "Quest character mismatch at active:1: object=99, root=" + std::to_string(qc::STATE_CHARACTER_ID)},
    };
    for (const auto& c : cases) {
        fixtures::QuestDesc desc = state_quests();
        desc.active[1].account_shared = c.shared;
        StateKit k(desc);
        k.b.u64(k.active(1) + 40, c.owner);
        if (c.ownership.empty()) {
            EXPECT_EQ(error_text<mini_torvek::MemoryValueError>([&] { k.read(); }), c.refusal) << c.name;
        } else {
            EXPECT_EQ(row_of(k.read()["active"], ACCEPTED)["ownership"], c.ownership) << c.name;
        }
    }
}

TEST(QuestStateSession, RuntimeStepIdsByContainer) {
    using Form = fixtures::StepIdsForm;
    const struct {
        Form form;
        std::vector<std::int32_t> ids;
        json expected;         // the decoded ids, or null
        std::string missing;   // runtime_step_ids_missing
    } cases[] = {
        {Form::Int32Array, {11, 12, 13}, {11, 12, 13}, ""},
        {Form::UInt32Array, {11, 12, -13}, {11, 12, 4294967283ull}, ""},
        {Form::List, {11, 12, 13}, {11, 12, 13}, ""},
        {Form::MMList, {11, 12, 13}, {11, 12, 13}, ""},
        {Form::ReadOnlyListOnGrandparent, {11, 12, 13}, {11, 12, 13}, ""},
        {Form::ReadOnlyListOnFourthAncestor, {11, 12, 13}, nullptr, "current_StepIds_list_layout_unresolved"},
        {Form::Int32Array, {11, 11, 13}, nullptr, "current_StepIds_not_unique"},
        {Form::Missing, {11, 12, 13}, nullptr, "current_StepIds_collection_missing"},
    };
    for (const auto& c : cases) {
        fixtures::QuestDesc desc = state_quests();
        desc.active[1].step_ids = c.ids;
        desc.active[1].step_ids_form = c.form;
        StateKit k(desc);
        const json snapshot = k.read();
        const json& row = row_of(snapshot["active"], ACCEPTED);
        const std::string label = std::to_string(static_cast<int>(c.form)) + " " + json(c.ids).dump();
        if (c.expected.is_null()) {
            EXPECT_EQ(row.value("runtime_step_ids_missing", ""), c.missing) << label;
            EXPECT_FALSE(row.contains("runtime_descriptors")) << label;
            EXPECT_FALSE(row.contains("runtime_programs")) << label;
            // The other quest's row is whole.
            EXPECT_TRUE(row_of(snapshot["active"], OFFERED).contains("runtime_step_ids")) << label;
        } else {
            EXPECT_EQ(row["runtime_step_ids"], c.expected) << label;
            EXPECT_FALSE(row.contains("runtime_step_ids_missing")) << label;
        }
    }
}

TEST(QuestStateSession, RecordsThatRefuseTheWholeRead) {
    const struct {
        const char* name;
        std::function<void(StateKit&)> change;
        std::string reason;
    } cases[] = {
        {"completed key", [](StateKit& k) { k.b.u64(k.quests.completed_objects[0] + 64, 8002); }, "Completed quest key does not match its object."},
        {"component missing", [](StateKit& k) { k.b.u64(k.character.entity + fixtures::ENTITY_QUEST_OFFSET, k.character.identity); },
         std::string(quest_state::MSG_COMPONENT_NOT_READY)},
        {"identity of another class", [](StateKit& k) { k.b.u64(k.character.entity + fixtures::ENTITY_IDENTITY_OFFSET, k.quests.component); },
         std::string(quest_state::MSG_IDENTITY_CLASS)},
    };
    for (const auto& c : cases) {
        StateKit k;
        c.change(k);
        EXPECT_EQ(error_text([&] { k.read(); }), c.reason) << c.name;
    }
}

TEST(QuestStateSession, StepPredicateGuardReportsWithoutRefusing) {
    const struct {
        const char* name;
        std::function<void(StateKit&)> change;
        json expected;
    } cases[] = {
        {"clean", [](StateKit&) {},
         {{"verified", true},
          {"source", "native_IsQuestStepCompletedBefore_current_active_branch"},
          {"wrapper_slot_rva", fixtures::slots::WRAPPER},
          {"patch_slots", {2, 7}}}},
        {"patched slot", [](StateKit& k) { k.b.u64(k.b.element(k.character.wrappers, 2), 0x1234); },
         {{"verified", false}, {"missing", "current_step_predicate_IFix_patch_present_or_unresolved"}}},
        {"changed code", [](StateKit& k) { k.b.u8(k.b.base() + fixtures::STEP_PREDICATE_CODE + 2, 0x90); },
         {{"verified", false}, {"missing", "current_step_predicate_code_changed:QuestStepIndexHelper.IsQuestStepCompletedBefore"}}},
        {"wrapper replaced", [](StateKit& k) { k.quests.step_plan["wrapper_slot_rva"] = fixtures::slots::IDENTITY; },
         {{"verified", false}, {"missing", "current_step_predicate_IFix_wrapper_changed"}}},
        // A plan that pins nothing where it should is reported as the guard
        // it fails, never as a look-up failure of its own.
        {"wrapper slot as a text", [](StateKit& k) { k.quests.step_plan["wrapper_slot_rva"] = "0x40"; },
         {{"verified", false}, {"missing", "current_step_predicate_guard_unavailable:wrapper_slot_rva"}}},
        {"code check without its address", [](StateKit& k) { k.quests.step_plan["code_checks"][0].erase("rva"); },
         {{"verified", false}, {"missing", "current_step_predicate_code_changed:QuestStepIndexHelper.IsQuestStepCompletedBefore"}}},
        {"patch slot as a text", [](StateKit& k) { k.quests.step_plan["patch_slots"] = {"2"}; },
         {{"verified", false}, {"missing", "current_step_predicate_guard_unavailable:현재 getter 패치 슬롯 선언을 읽지 못했습니다."}}},
    };
    for (const auto& c : cases) {
        StateKit k;
        c.change(k);
        const json snapshot = k.read();
        EXPECT_EQ(snapshot["intermediate_step_rule"], c.expected) << c.name;
        // Without a verified predicate no intermediate step is proven.
        const json evidence = state_proofs_from_snapshot(k.dir.path(), snapshot, "s", nullptr, nullptr);
        EXPECT_EQ(states_of(evidence["state_proofs"], "step_complete").size(), c.expected["verified"].get<bool>() ? 2u : 0u) << c.name;
    }
}

// ---- descriptors ----

const json& trait_of(const json& descriptors, const std::string& scope) {
    for (const auto& t : descriptors["traits"]) {
        if (t["scope"] == scope) return t["descriptor"];
    }
    throw std::out_of_range("no trait");
}

TEST(QuestStateDescriptors, ObjectivesAndTraitsAsThePlanDeclaresThem) {
    StateKit k;
    const json d = row_of(k.read()["active"], ACCEPTED)["runtime_descriptors"];
    ASSERT_EQ(d["objectives"].size(), 2u) << d.dump();
    EXPECT_EQ(d["missing"], json::array({quest_state::MSG_TRAITS_NOT_EVALUATED}));
    const json& data = d["objectives"][0]["data"];
    EXPECT_EQ(data["type"], "MM.QDBL.CodeGenerated.TalkQuestObjectiveData");
    EXPECT_EQ(data["available"], true);
    EXPECT_EQ(data["values"]["title"]["value"], "hello");
    EXPECT_EQ(d["objectives"][0]["auto_play"]["available"], true);
    const json& quest_trait = trait_of(d, "quest");
    EXPECT_EQ(quest_trait["values"]["channel"]["value"], 3);
    EXPECT_EQ(quest_trait["values"]["channel"]["table_domain"], "ChannelSheet");
    const json& amount = quest_trait["values"]["amount"];
    EXPECT_EQ(amount["has_value"], true);
    EXPECT_EQ(amount["value"], 250);
    EXPECT_EQ(amount["declared_type"], "MM.QDBL.Definitions.ValueType.Optional<System.Int64>");
    EXPECT_EQ(amount["value_offset"], 0);
    EXPECT_EQ(amount["has_value_offset"], 8);
    EXPECT_EQ(trait_of(d, "current_step")["values"]["channel"]["value"], 13);
}

TEST(QuestStateDescriptors, LocalGapsAndWholeReadRefusals) {
    const struct {
        const char* name;
        std::function<void(fixtures::QuestDesc&)> desc;
        std::function<void(const json&)> check;
    } cases[] = {
        {"null autoplay descriptor", [](fixtures::QuestDesc& q) { q.active[1].objectives[0].auto_play = false; },
         [](const json& d) {
             EXPECT_EQ(d["objectives"][0]["auto_play"], json({{"available", false}, {"missing", {"current_descriptor_reference_null"}}}));
             EXPECT_EQ(d["objectives"][0]["data"]["available"], true);
         }},
        {"type outside the plan", [](fixtures::QuestDesc& q) { q.active[1].objectives[1].talk_data = false; },
         [](const json& d) {
             EXPECT_EQ(d["objectives"][1]["data"]["missing"],
                       json::array({"current_descriptor_type_not_supported:MM.QDBL.CodeGenerated.StoryBoxData"}));
             EXPECT_EQ(d["objectives"][0]["data"]["available"], true);
         }},
        {"uncreated closed optional class", [](fixtures::QuestDesc& q) { q.optional_closed_class = false; },
         [](const json& d) {
             const json& t = trait_of(d, "quest");
             const std::string reason = "current_optional_layout_unavailable:amount:current_optional_closed_class_not_initialized";
             EXPECT_EQ(t["values"]["amount"]["reason"], reason);
             EXPECT_EQ(t["values"]["amount"]["bytes_hex"], "fa000000000000000100000000000000");
             EXPECT_EQ(t["missing"], json::array({reason}));
             EXPECT_EQ(t["values"]["channel"]["value"], 3);
         }},
        {"absent optional", [](fixtures::QuestDesc& q) { q.active[1].trait_amount_tag = 0; },
         [](const json& d) {
             EXPECT_EQ(trait_of(d, "quest")["values"]["amount"]["has_value"], false);
             EXPECT_EQ(trait_of(d, "quest")["values"]["amount"]["value"], nullptr);
         }},
        {"invalid presence tag", [](fixtures::QuestDesc& q) { q.active[1].trait_amount_tag = 2; },
         [](const json& d) {
             EXPECT_EQ(trait_of(d, "quest")["values"]["amount"]["reason"],
                       "current_optional_layout_unavailable:amount:current_optional_presence_tag_invalid");
         }},
        {"two definitions of the current step", [](fixtures::QuestDesc& q) { q.active[1].duplicate_step_definition = true; },
         [](const json& d) {
             EXPECT_EQ(d["missing"], json({"current_step_traits:current_step_trait_owner_not_unique", quest_state::MSG_TRAITS_NOT_EVALUATED}));
             ASSERT_EQ(d["traits"].size(), 1u);
             EXPECT_EQ(d["traits"][0]["scope"], "quest");
         }},
        {"two objectives with one index", [](fixtures::QuestDesc& q) { q.active[1].objectives[1].index = 0; },
         [](const json& d) {
             EXPECT_EQ(d, json({{"objectives", json::array()}, {"traits", json::array()}, {"missing", {"descriptor_objective_index_ambiguous"}}}));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::QuestDesc desc = state_quests();
        c.desc(desc);
        StateKit k(desc);
        c.check(row_of(k.read()["active"], ACCEPTED)["runtime_descriptors"]);
    }
}

// A declaration row of the descriptor plan that is not whole, or holds a
// member of another kind, is the gap of what it declares: the read goes on
// and names the member.
TEST(QuestStateDescriptors, AMalformedDeclarationIsTheGapOfWhatItDeclares) {
    const auto invalid = [](const char* key) { return "quest_reader_declaration_invalid:" + std::string(key); };
    const auto data_gap = [](std::string reason) {
        return [reason](const json& d) {
            EXPECT_EQ(d["objectives"][0]["data"]["available"], false);
            EXPECT_EQ(d["objectives"][0]["data"]["missing"], json::array({reason}));
            EXPECT_EQ(d["objectives"][0]["auto_play"]["available"], true);
            EXPECT_EQ(trait_of(d, "quest")["values"]["channel"]["value"], 3);
        };
    };
    const auto trait_gap = [](std::string reason) {
        return [reason](const json& d) {
            EXPECT_EQ(trait_of(d, "quest"), json({{"available", false}, {"missing", {reason}}}));
            EXPECT_EQ(d["objectives"][0]["data"]["values"]["title"]["value"], "hello");
        };
    };
    const auto optional_gap = [](std::string reason) {
        return [reason](const json& d) {
            const json& t = trait_of(d, "quest");
            EXPECT_EQ(t["values"]["amount"]["reason"], "current_optional_layout_unavailable:amount:" + reason);
            EXPECT_EQ(t["values"]["channel"]["value"], 3);
        };
    };
    const auto title = [](json& plan) -> json& { return plan["classes"][0]["values"][0]; };
    const auto amount = [](json& plan) -> json& { return plan["classes"][2]["values"][1]; };
    const struct {
        const char* name;
        std::function<void(json& plan)> edit;
        std::function<void(const json&)> check;
    } cases[] = {
        {"a value without its codec", [&](json& p) { title(p).erase("codec"); }, data_gap(invalid("codec"))},
        {"a codec that is a number", [&](json& p) { title(p)["codec"] = 14; }, data_gap(invalid("codec"))},
        {"a value name that is a list", [&](json& p) { title(p)["name"] = {"title"}; }, data_gap(invalid("name"))},
        {"a width that is a text", [&](json& p) { title(p)["width"] = "8"; }, data_gap(invalid("width"))},
        {"a negative offset", [&](json& p) { p["classes"][2]["values"][0]["offset"] = -16; }, trait_gap(invalid("offset"))},
        {"a field list that is a text", [](json& p) { p["classes"][0]["fields"] = "<Title>k__BackingField"; }, data_gap(invalid("fields"))},
        {"a field list holding a number", [](json& p) { p["classes"][2]["fields"].push_back(7); }, trait_gap(invalid("fields"))},
        {"a class name that is a number", [](json& p) { p["classes"][0]["name"] = 5; },
         data_gap("current_descriptor_type_not_supported:MM.QDBL.CodeGenerated.TalkQuestObjectiveData")},
        {"an optional without its declared type", [&](json& p) { amount(p).erase("declared_type_metadata"); },
         optional_gap("current_optional_source_declaration_mismatch")},
        {"an optional type code that is a text", [&](json& p) { amount(p)["declared_type_metadata"]["type_code"] = "21"; },
         optional_gap("current_optional_source_declaration_mismatch")},
        {"an optional argument that is a text", [&](json& p) { amount(p)["declared_type_metadata"]["arguments"] = {"Int64"}; },
         optional_gap("current_optional_source_argument_unsupported")},
        {"a value field that is a number", [&](json& p) { amount(p)["field"] = 24; }, trait_gap(invalid("field"))},
        {"an objective accessor offset that is a text", [](json& p) { p["objective_accessors"][0]["offset"] = "16"; },
         [&](const json& d) { EXPECT_EQ(d, json({{"objectives", json::array()}, {"traits", json::array()}, {"missing", {invalid("offset")}}})); }},
        {"a traversal class without its fields", [](json& p) { p["traversal_classes"][1].erase("fields"); },
         [&](const json& d) {
             EXPECT_EQ(d["missing"], json({"current_quest_traits:" + invalid("fields"), "current_step_traits:" + invalid("fields"),
                                           quest_state::MSG_TRAITS_NOT_EVALUATED}));
             EXPECT_EQ(d["objectives"].size(), 2u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StateKit k;
        c.edit(k.quests.descriptor_plan);
        c.check(row_of(k.read()["active"], ACCEPTED)["runtime_descriptors"]);
    }
}

TEST(QuestStateDescriptors, AChangedGetterIsEveryRowsReasonAndAChangeDuringTheReadRefusesIt) {
    const std::string reason = "current_descriptor_getter_changed:QuestObjective.get_Data";
    {
        fixtures::QuestDesc desc = state_quests();
        desc.active[0].step_index = 0;  // both quests stand at a bound step
        StateKit k(desc);
        k.b.u8(k.b.base() + fixtures::DESCRIPTOR_GETTER_CODE, 0xCC);
        const json snapshot = k.read();
        for (const auto& row : snapshot["active"]) EXPECT_EQ(row["runtime_descriptors"]["missing"], json::array({reason}));
    }
    {
        StateKit k;
        k.write_once();
        const std::uint64_t getter = k.b.base() + fixtures::DESCRIPTOR_GETTER_CODE;
        int getter_reads = 0;
        k.fake.on_read([&](std::size_t) {
            if (k.fake.read_log().back().address == getter && ++getter_reads == 1) k.b.u8(getter, 0xCC);
        });
        QuestStateMemorySession session(k.image.pid, {}, k.dir.path(), k.readers());
        EXPECT_EQ(error_text<QuestStateUnavailable>([&] { session.read(); }), quest_state::MSG_CHANGED);
        k.fake.on_read(nullptr);
    }
}

// ---- proofs from a snapshot ----

TEST(QuestStateProofs, OffersAcceptedStepsAndCompletions) {
    const auto proofs = [](const json& snapshot, const json& quest, const json& accept_time) {
        return state_proofs_from_snapshot(TORVEK_BIN_DIR, snapshot, qc::SESSION, quest, accept_time);
    };
    {
        // A giver with NPC id 0 is no giver: eligible, not a candidate.
        const json out = proofs(qc::state_snapshot({qc::waiting_row(7001, 1, qc::npc_giver(0))}), nullptr, nullptr);
        ASSERT_EQ(out["offers"].size(), 1u);
        const json& offer = out["offers"][0];
        EXPECT_EQ(offer["eligible"], true);
        EXPECT_EQ(offer["available_candidate"], false);
        EXPECT_EQ(offer["giver"], nullptr);
        EXPECT_EQ(offer["npc_id"], nullptr);
        EXPECT_EQ(offer["giver_definition"], qc::npc_giver(0));
        EXPECT_EQ(offer["session_id"], qc::SESSION);
        EXPECT_EQ(out["state_proofs"], json::array());
        // A boolean is no NPC id either; a real one makes a candidate.
        EXPECT_EQ(proofs(qc::state_snapshot({qc::waiting_row(7001, 1, qc::npc_giver(true))}), nullptr, nullptr)["offers"][0]["available_candidate"], false);
        EXPECT_EQ(proofs(qc::state_snapshot({qc::waiting_row(7001, 1, qc::npc_giver(31))}), nullptr, nullptr)["offers"][0]["available_candidate"], true);
    }
    const struct {
        const char* name;
        std::vector<json> active;
        json steps;  // step_complete proofs' step ids
        std::string basis;
    } steps[] = {
        {"intermediate step", {qc::accepted_row(7001, 1, 2)}, {11, 12}, "native_IsQuestStepCompletedBefore_with_current_runtime_StepIds"},
        {"completed sentinel", {qc::accepted_row(7001, 1, qc::STEP_COMPLETED)}, {11, 12, 13}, "native_IsAllStepsCompleted_and_current_runtime_StepIds"},
        {"first step", {qc::accepted_row(7001, 1, 0)}, json::array(), ""},
    };
    for (const auto& c : steps) {
        const json out = proofs(qc::state_snapshot(c.active), 7001, nullptr);
        EXPECT_EQ(states_of(out["state_proofs"], "accepted"), json({7001})) << c.name;
        EXPECT_EQ(states_of(out["state_proofs"], "step_complete"), c.steps) << c.name;
        for (const auto& p : out["state_proofs"]) {
            if (p["state"] == "step_complete") {
                EXPECT_EQ(p["basis"], c.basis) << c.name;
            }
        }
        EXPECT_EQ(out["current_quest"]["quest_id"], 7001) << c.name;
    }
    {
        const json out = proofs(qc::state_snapshot({qc::accepted_row(7001, 1, 1), qc::accepted_row(7001, 2, 0), qc::accepted_row(7002, 3, 0)}),
                                7001, nullptr);
        EXPECT_EQ(out["state_proofs"], json::array());
        EXPECT_EQ(out["current_quest"], nullptr);
        EXPECT_EQ(out["missing"], json({"current_quest_instance_ambiguous:7001", "current_quest_instance_ambiguous:7001"}));
    }
    const json bound_time = 1700000000;
    const struct {
        const char* name;
        json completed;
        json expected_time;
        std::string reason;  // empty: a completed proof
    } completions[] = {
        {"bound", qc::completed_row(7001, 1700000000), bound_time, ""},
        {"bound in the map form", qc::completed_row(7001, 1700000000), {{"7001", 1700000000}}, ""},
        {"no reward yet", qc::completed_row(7001, 1700000000, 0), bound_time, "current_run_completed_reward_record_incomplete:7001"},
        {"rewarded before the accept", qc::completed_row(7001, 1700000000, 1, 1600000000), bound_time,
         "current_run_completed_reward_record_incomplete:7001"},
        {"no expected accept time", qc::completed_row(7001, 1700000000), nullptr, "current_run_accepted_time_binding_for_completed_record:7001"},
        {"an earlier occurrence", qc::completed_row(7001, 1600000000), bound_time, "current_run_accepted_time_binding_for_completed_record:7001"},
    };
    for (const auto& c : completions) {
        const json out = proofs(qc::state_snapshot({}, {c.completed}), 7001, c.expected_time);
        EXPECT_EQ(out["completed_records"].size(), 1u) << c.name;
        if (c.reason.empty()) {
            ASSERT_EQ(states_of(out["state_proofs"], "completed"), json({7001})) << c.name;
            EXPECT_EQ(out["state_proofs"][0]["accept_time"], 1700000000) << c.name;
            EXPECT_EQ(out["missing"], json::array()) << c.name;
        } else {
            EXPECT_EQ(out["state_proofs"], json::array()) << c.name;
            EXPECT_EQ(out["missing"], json::array({c.reason})) << c.name;
        }
    }
    // The same occurrence still standing at a step is no completion.
    const json conflict =
        proofs(qc::state_snapshot({qc::accepted_row(7001, 1, 1)}, {qc::completed_row(7001, 1700000000)}), 7001, bound_time);
    EXPECT_EQ(states_of(conflict["state_proofs"], "completed"), json::array());
    EXPECT_NE(std::find(conflict["missing"].begin(), conflict["missing"].end(), json("active_completed_occurrence_conflict:7001")),
              conflict["missing"].end());
}

TEST(QuestStateProofs, GatesEndTheDerivationWithOneReason) {
    const struct {
        const char* name;
        std::function<void(json&)> change;
        std::string reason;
    } cases[] = {
        {"incomplete collections", [](json& s) { s["complete_collection_snapshot"] = false; }, "current_character_complete_quest_collections_required"},
        {"unverified status rule", [](json& s) { s["status_rules"] = nullptr; }, "native_status_metadata_constants_and_patch_guards_required"},
        {"another identity", [](json& s) { s["identity"]["character_id"] = "77"; }, "quest_collection_identity_mismatch"},
    };
    for (const auto& c : cases) {
        json snapshot = qc::state_snapshot({qc::accepted_row(7001, 1, 1)});
        c.change(snapshot);
        const json out = state_proofs_from_snapshot(TORVEK_BIN_DIR, snapshot, qc::SESSION, nullptr, nullptr);
        EXPECT_EQ(out["missing"], json::array({c.reason})) << c.name;
        EXPECT_EQ(out["state_proofs"], json::array()) << c.name;
        EXPECT_EQ(out["current_quests"], json::array()) << c.name;
    }
}

// ---- the provider ----

// A session stand-in answering one snapshot, counting the sessions opened.
struct SnapshotSessions {
    json snapshot = qc::state_snapshot({qc::accepted_row(7001, 1, 2)});
    int opened = 0;
    QuestStateObservationProvider::SessionFactory factory() {
        return [this](std::uint32_t, std::stop_token, const QuestReaderFactory&) {
            ++opened;
            struct Source final : QuestStateSource {
                json value;
                json read() override { return value; }
            };
            auto s = std::make_unique<Source>();
            s->value = snapshot;
            return std::unique_ptr<QuestStateSource>(std::move(s));
        };
    }
};

TEST(QuestStateProvider, RefusalsAndChecksOfTheReadProcess) {
    const struct {
        std::int64_t pid;
        const char* session;
    } owners[] = {{0, "s"}, {-3, "s"}, {4242, ""}, {1ll << 33, "s"}};
    for (const auto& o : owners) {
        EXPECT_EQ(error_text<std::invalid_argument>([&] { QuestStateObservationProvider p(o.pid, o.session); }), quest_state::MSG_EXPLICIT_PID)
            << o.pid;
    }
    const struct {
        const char* name;
        json allowed, character, started;
        bool cancel_first;
        std::string reason;
        int opened;
    } cases[] = {
        {"not allowed", false, nullptr, nullptr, false, std::string(quest_state::MSG_NOT_ENABLED), 0},
        {"allowed as text", "true", nullptr, nullptr, false, std::string(quest_state::MSG_NOT_ENABLED), 0},
        {"cancelled first", true, nullptr, nullptr, true, std::string(quest_state::MSG_CANCELLED_BEFORE), 0},
        {"start time in another form", true, nullptr, "2026-05-01T00:00:00Z", false, "quest_state_read_unavailable:quest_reader_process_restarted", 1},
        {"another character", true, "42", nullptr, false, "quest_state_read_unavailable:quest_reader_character_changed", 1},
        {"expected", true, qc::STATE_CHARACTER_ID, qc::PROCESS_STARTED, false, "", 1},
    };
    for (const auto& c : cases) {
        SnapshotSessions sessions;
        QuestStateObservationProvider provider(4242, qc::SESSION, std::nullopt, sessions.factory());
        if (c.cancel_first) provider.cancel().request_stop();
        const json answer = provider.read(c.allowed, c.character, c.started, 7001, nullptr);
        EXPECT_EQ(sessions.opened, c.opened) << c.name;
        EXPECT_EQ(answer["read_attempted"], c.opened == 1) << c.name;
        EXPECT_EQ(answer["mode"], "offline-contract") << c.name;
        for (const char* zero : {"memory_writes", "game_inputs", "heap_scans", "client_functions_called", "privilege_adjustments"}) {
            EXPECT_EQ(answer[zero], 0) << c.name;
        }
        if (c.reason.empty()) {
            EXPECT_EQ(answer["ok"], true) << c.name;
            EXPECT_EQ(answer["observed_at"], qc::STATE_CAPTURED_AT) << c.name;
            EXPECT_EQ(states_of(answer["state_proofs"], "step_complete"), json({11, 12})) << c.name;
            EXPECT_EQ(answer["snapshot_sha256"],
                      base::sha256_hex(base::dump_canonical(sessions.snapshot, {.compact = false, .ensure_ascii = false})))
                << c.name;
        } else {
            EXPECT_EQ(answer["ok"], false) << c.name;
            EXPECT_EQ(answer["reason"], c.reason) << c.name;
            EXPECT_EQ(answer["state_proofs"], json::array()) << c.name;
        }
    }
    // A snapshot of another process is refused with the failure's kind.
    SnapshotSessions sessions;
    sessions.snapshot["pid"] = 7;
    QuestStateObservationProvider provider(4242, qc::SESSION, std::nullopt, sessions.factory());
    const json answer = provider.read(true, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(answer["reason"], "quest_state_read_unavailable:quest_reader_pid_changed");
    EXPECT_EQ(answer["error_type"], "QuestStateUnavailable");
}

TEST(QuestStateProvider, ACancelledReadEndsAsCancelledWithTheReaderClosed) {
    StateKit k;
    k.write_once();
    std::stop_source stop;
    const std::uint64_t component = k.quests.component;
    k.fake.on_read([&](std::size_t) {
        if (k.fake.read_log().back().address == component) stop.request_stop();
    });
    QuestStateObservationProvider provider(k.image.pid, qc::SESSION, stop, {}, k.readers(), base::system_clock(), k.dir.path());
    const json answer = provider.read(true, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["error_type"], "QuestReadCancelled");
    EXPECT_EQ(answer["read_attempted"], true);
    EXPECT_EQ(k.fake.open_handles(), 0u);
    k.fake.on_read(nullptr);
}

// The shipped quest state documents are the kit client's own, and the
// provider reads the kit's quests through them on the real fixture game
// process and the real platform layer.
TEST(QuestStateProvider, ShippedDocumentsReadTheFixtureGame) {
    StateKit k;
    paths::RootSourceScope shipped([] { return fs::path(TORVEK_BIN_DIR); });
    const auto document = [](std::string_view file) { return base::parse_strict(base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(file))); };
    const std::pair<std::string_view, const json*> documents[] = {{quest_state::LAYOUT_FILE, &k.quests.state_plan},
                                                                  {quest_state::STEP_PREDICATE_FILE, &k.quests.step_plan},
                                                                  {quest_state::DESCRIPTOR_FILE, &k.quests.descriptor_plan}};
    for (const auto& [file, expected] : documents) EXPECT_EQ(document(file), *expected) << file;
    EXPECT_EQ(load_rule(TORVEK_BIN_DIR, "character-memory-layout"), k.character.plan);

    fixtures::FixtureGame game(k.image, k.client.root);
    QuestStateObservationProvider provider(game.pid(), qc::SESSION, std::nullopt, {}, {}, base::system_clock(), TORVEK_BIN_DIR);
    const json answer = provider.read(true, std::to_string(qc::STATE_CHARACTER_ID), nullptr, nullptr, nullptr);
    ASSERT_TRUE(answer["ok"].get<bool>()) << answer.value("reason", "");
    EXPECT_EQ(answer["mode"], "live");
    // The shipped catalog names the offered quest.
    EXPECT_EQ(row_of(answer["snapshot"]["active"], OFFERED)["name"], "AB_Caitin_GatherableEgg");
    EXPECT_EQ(answer["offers"][0]["npc_id"], 31);
    EXPECT_EQ(states_of(answer["state_proofs"], "accepted"), json({ACCEPTED_QUEST}));
    EXPECT_EQ(answer["action_requests"].size(), 2u);
}

}  // namespace
}  // namespace torvek2
