// The quest list from memory: the heap scan and its bounds, owners, the
// dictionary decode and its consistency proofs, statuses, seeds and the
// report.
#include <gtest/gtest.h>

#include "fixtures/error_text.hpp"
#include "memory_kit.hpp"
#include "mini_torvek/memory/native_type_reference.hpp"
#include "mini_torvek/memory/quest_memory.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;
using testing::MemoryKit;

fixtures::QuestDesc standard_quests() {
    fixtures::QuestDesc q;
    q.active = {
        {.instance_id = 501, .static_id = 9001, .title = "약초 채집", .step_index = -1, .waits = {{true, 10}}},
        {.instance_id = 502, .static_id = 9002, .title = "광석 운반", .step_index = 0, .objectives = {{0, 3, 5}, {1, 0, 2}}},
        {.instance_id = 503, .static_id = 9003, .title = "보고하기", .step_index = 2147483647, .rewarded = true},
        {.instance_id = 504, .static_id = 9004, .title = "막힌 일", .step_index = -1, .blocking = 77},
        {.instance_id = 505, .static_id = 9005, .title = "기다리는 일", .step_index = -1, .waits = {{true, 1}, {false, 20}}},
    };
    q.completed = {{.static_id = 8001, .title = "완료한 일", .clear_count = 2}};
    return q;
}

struct QuestKit : MemoryKit {
    fixtures::CharacterScene character;
    fixtures::QuestScene quests;
    base::VirtualClock clock;

    explicit QuestKit(const fixtures::QuestDesc& desc = standard_quests(), const fixtures::CharacterDesc& c = {}) {
        character = fixtures::build_character_scene(b, client, c);
        quests = fixtures::build_quest_scene(b, character, desc);
        write_layout(CHARACTER_LAYOUT_FILE, character.plan);
        write_layout(QUEST_LAYOUT_FILE, quests.plan);
    }
    json collect_report(const json* seed = nullptr, const json* plan = nullptr) {
        QuestCollectOptions o;
        o.seed_report = seed;
        o.plan = plan != nullptr ? plan : &quests.plan;
        o.catalog = &quests.catalog;
        o.sources = sources();
        o.sources.clock = &clock;
        return collect(image.pid, o);
    }
    json read() { return QuestMemoryReader(sources(), &quests.catalog).read(image.pid); }
};

const json& item_of(const json& list, std::uint64_t instance) {
    for (const auto& i : list) {
        if (i.value("instance_id", std::uint64_t{0}) == instance) return i;
    }
    throw std::out_of_range("no quest item");
}

TEST(QuestMemoryTest, CollectsTheCurrentCharactersQuestsWithTheirReport) {
    QuestKit k;
    const json report = k.collect_report();
    ASSERT_TRUE(report["quest_data_collected"].get<bool>()) << report.value("decode_error", "");
    EXPECT_EQ(report["status"], "Character-bound active/completed quest dictionaries collected read-only.");
    EXPECT_EQ(report["rights"], "PROCESS_QUERY_INFORMATION|PROCESS_VM_READ");
    for (const char* zero : {"memory_writes", "code_injections", "privilege_adjustments", "game_inputs", "executable_runs"}) {
        EXPECT_EQ(report[zero], 0) << zero;
    }
    EXPECT_EQ(report["pid"], k.image.pid);
    EXPECT_EQ(report["image"], k.client.exe().string());
    EXPECT_EQ(report["process_started_at"], "2026-01-02T03:04:05.678901+00:00");
    EXPECT_EQ(report["class_layouts"].size(), 6u);
    // Every aligned copy of a root class's address is a candidate: the two
    // roots, and the owner words of the classes' own field tables, which
    // fail as objects.
    EXPECT_EQ(report["roots"].size(), 2u);
    ASSERT_EQ(report["root_candidates"].size(), 7u);
    int verified = 0;
    for (const auto& c : report["root_candidates"]) {
        if (c.value("verified", false)) ++verified;
        else EXPECT_EQ(c["error"], "Invalid bounded quest memory range.");
    }
    EXPECT_EQ(verified, 2);
    EXPECT_EQ(report["scan"]["complete"], true);
    EXPECT_EQ(report["scan"]["cached_roots"], false);
    // Seven root candidates; five static data objects and the nine owner
    // words of their class's field table.
    EXPECT_EQ(report["scan"]["candidate_count"], 7u + 5u + 9u);
    EXPECT_GT(report["bytes_read"].get<std::uint64_t>(), report["scan"]["bytes"].get<std::uint64_t>());
    EXPECT_EQ(report["read_failures"], 0);
    EXPECT_FALSE(report["container_layouts"].empty());

    const json& s = report["snapshot"];
    EXPECT_EQ(s["character_id"], 1234567890123ull);
    EXPECT_EQ(s["complete_collection_snapshot"], true);
    EXPECT_EQ(s["status_rules_verified"], true);
    EXPECT_EQ(s["static_visibility_count"], 5);
    EXPECT_EQ(s["current_context_verified"], true);
    EXPECT_EQ(s["identity"]["character_id"], "1234567890123");
    EXPECT_EQ(s["client_sha256"], fixtures::synthetic_game_assembly_sha256());
    ASSERT_EQ(s["active"].size(), 5u);
    const std::map<std::uint64_t, std::string> statuses = {
        {501, "acceptable"}, {502, "in_progress"}, {503, "wait_complete"}, {504, "blocked"}, {505, "waiting"}};
    for (const auto& [instance, status] : statuses) EXPECT_EQ(item_of(s["active"], instance)["status"], status) << instance;

    const json& gather = item_of(s["active"], 502);
    EXPECT_EQ(gather["quest_id"], 9002);
    EXPECT_EQ(gather["title"], "광석 운반");
    EXPECT_EQ(gather["name"], "quest_9002");
    EXPECT_EQ(gather["type"], "arbeit");
    EXPECT_EQ(gather["step_index"], 0);
    EXPECT_EQ(gather["step_title"], "첫 단계");
    EXPECT_EQ(gather["ownership"], "current_character");
    EXPECT_EQ(gather["static"]["<UniqueName>k__BackingField"], "quest_9002");
    EXPECT_EQ(gather["state_fields"]["<BlockReason>k__BackingField"], 0);
    EXPECT_EQ(gather["base_state_fields"]["isRestrictedByCharacterRequirement"], false);
    ASSERT_EQ(gather["objectives"].size(), 2u);
    EXPECT_EQ(gather["objectives"][0],
              (json{{"index", 0}, {"count", 3}, {"goal_cached", 5}, {"goal_memory_raw", 5}, {"description_static", "목표 0"},
                    {"goal_static", 5}, {"kind_static", "kill"}}));
    EXPECT_TRUE(gather["wait_requirements"].empty());

    const json& waiting = item_of(s["active"], 505);
    ASSERT_EQ(waiting["wait_requirements"].size(), 2u);
    EXPECT_EQ(waiting["wait_requirements"][1],
              (json{{"index", 1},
                    {"type", "Shared.GameLogic.Requirements.LevelRequirement"},
                    {"scalar_fields",
                     {{"<IsSatisfied>k__BackingField", false}, {"level", 20},
                      {"threshold", {{"raw_value_type_bits", 0x1122334455667788ull}, {"bytes", 8}}}}},
                    {"interpretation", "raw requirement fields; checker not invoked"}}));

    ASSERT_EQ(s["completed"].size(), 1u);
    const json& done = s["completed"][0];
    EXPECT_EQ(done["quest_id"], 8001);
    EXPECT_EQ(done["questStaticDataId"], 8001);
    EXPECT_EQ(done["clearCount"], 2);
    EXPECT_EQ(done["title"], "완료한 일");
    EXPECT_EQ(done["type"], "story");
    EXPECT_FALSE(done.contains("hidden"));

    const json snapshot = k.read();
    EXPECT_EQ(snapshot["active"], s["active"]);
    EXPECT_TRUE(snapshot.contains("captured_at"));
    EXPECT_EQ(k.fake.open_handles(), 0u);
}

TEST(QuestMemoryTest, OnlyAlignedNeedlesAreHits) {
    QuestKit k;
    const auto baseline = k.collect_report()["scan"]["candidate_count"].get<std::uint64_t>();
    const std::uint64_t spot = k.b.alloc(64, 16);
    k.image.write_u64(spot + 3, k.quests.static_class);
    EXPECT_EQ(k.collect_report()["scan"]["candidate_count"], baseline);
    k.image.write_u64(spot + 16, k.quests.static_class);
    EXPECT_EQ(k.collect_report()["scan"]["candidate_count"], baseline + 1);
}

// The scan looks at 64-byte blocks first: a needle counts wherever it falls
// in a block or across blocks, and two words that each hold one half of a
// needle are no hit.
TEST(QuestMemoryTest, WholeNeedlesAreHitsWhereverTheyFallInABlock) {
    QuestKit k;
    const auto baseline = k.collect_report()["scan"]["candidate_count"].get<std::uint64_t>();
    const std::uint64_t needle = k.quests.static_class;
    const std::uint64_t spot = k.b.alloc(256, 64);
    k.image.write_u64(spot + 64, (needle & 0xFFFFFFFFull) | ((needle ^ (1ull << 40)) & ~0xFFFFFFFFull));
    k.image.write_u64(spot + 80, ((needle ^ 1ull) & 0xFFFFFFFFull) | (needle & ~0xFFFFFFFFull));
    EXPECT_EQ(k.collect_report()["scan"]["candidate_count"], baseline);
    std::uint64_t placed = 0;
    for (const std::uint64_t at : {0u, 8u, 56u, 128u, 184u, 248u}) {
        k.image.write_u64(spot + at, needle);
        EXPECT_EQ(k.collect_report()["scan"]["candidate_count"], baseline + ++placed) << "needle at +" << at;
    }
}

TEST(QuestMemoryTest, TheScanStopsBeyondTwelveGibibytesOrNinetySeconds) {
    QuestKit k;
    const auto scanned = k.collect_report()["scan"]["bytes"].get<std::uint64_t>();
    // Zero-filled memory up to exactly 12 GiB is scanned; one page more fails.
    k.image.add_region(0x300000000000ull, QUEST_SCAN_BYTES - scanned);
    const json exact = k.collect_report();
    EXPECT_EQ(exact["scan"]["bytes"], QUEST_SCAN_BYTES);
    EXPECT_TRUE(exact["quest_data_collected"].get<bool>());
    k.image.add_region(0x3F0000000000ull, 0x1000);
    EXPECT_EQ(error_text<MemoryRuntimeError>([&] { k.collect_report(); }), "Bounded quest-object scan incomplete; no complete list claimed.");

    for (const auto& [elapsed, ok] : {std::pair{std::chrono::nanoseconds(std::chrono::seconds(90)), true},
                                      std::pair{std::chrono::nanoseconds(std::chrono::seconds(90)) + std::chrono::nanoseconds(1), false}}) {
        QuestKit t;
        bool advanced = false;
        t.fake.on_read([&, d = elapsed](std::size_t) {
            if (!advanced && t.fake.read_log().back().size == QUEST_SCAN_CHUNK) {
                advanced = true;
                t.clock.advance(d);
            }
        });
        EXPECT_EQ(error_text<MemoryRuntimeError>([&] { t.collect_report(); }),
                  ok ? fixtures::NOTHING_THROWN : "Bounded quest-object scan incomplete; no complete list claimed.");
    }
}

TEST(QuestMemoryTest, UnreadableChunksAreSkippedAndNotCounted) {
    QuestKit k;
    const auto full = k.collect_report()["scan"]["bytes"].get<std::uint64_t>();
    k.fake.make_unreadable(k.b.layout().heap + (100u << 20) + 5, 1);
    const json report = k.collect_report();
    EXPECT_EQ(report["scan"]["bytes"], full - QUEST_SCAN_CHUNK);
    EXPECT_TRUE(report["quest_data_collected"].get<bool>());
    EXPECT_EQ(report["read_failures"], 1);
}

TEST(QuestMemoryTest, OwnersAreChosenAsTheLayoutAsks) {
    // Without the current context: two replicated roots with different
    // dictionaries; the one component's pair picks the owner.
    fixtures::QuestDesc desc = standard_quests();
    desc.current_owner_context = false;
    QuestKit k(desc);
    const std::uint64_t other = k.b.object(k.quests.replicated_class);
    const std::uint64_t u64_class = k.b.value_class("UInt64");
    k.b.u64(other + 16, k.b.mm_dictionary(u64_class, 8, k.quests.active_class, {}));
    k.b.u64(other + 24, k.b.mm_dictionary(u64_class, 8, k.quests.completed_class, {}));
    k.b.u64(other + 32, 42);
    const json report = k.collect_report();
    ASSERT_TRUE(report["quest_data_collected"].get<bool>()) << report.value("decode_error", "");
    EXPECT_EQ(report["roots"].size(), 3u);
    EXPECT_EQ(report["snapshot"]["active"].size(), 5u);
    EXPECT_FALSE(report["snapshot"].contains("identity"));

    // With it: a context whose quest component the scan did not find.
    QuestKit lost;
    lost.b.map_module_data(0x03100000, 64);
    const std::uint64_t hidden = lost.b.base() + 0x03100000;
    lost.image.write_u64(hidden, lost.quests.component_class);
    lost.image.write_u64(hidden + 16, lost.quests.active_dict);
    lost.image.write_u64(hidden + 24, lost.quests.completed_dict);
    lost.image.write_u64(lost.character.entity + fixtures::ENTITY_QUEST_OFFSET, hidden);
    const json none = lost.collect_report();
    EXPECT_FALSE(none["quest_data_collected"].get<bool>());
    EXPECT_EQ(none["decode_error"], "Unique current quest owner or required quest payload classes not confirmed.");
    EXPECT_EQ(error_text<MemoryRuntimeError>([&] { lost.read(); }), MSG_QUEST_NOT_CONFIRMED);
}

TEST(QuestMemoryTest, DecodeFailuresBecomeTheReportsDecodeError) {
    struct Case {
        std::string what;
        std::function<void(QuestKit&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"completed key", [](QuestKit& k) { k.image.write_u64(k.quests.completed_objects[0] + 64, 8002); },
         "Completed quest key does not match its object."},
        {"active key", [](QuestKit& k) { k.image.write_u64(k.quests.active_objects[1] + 24, 999); },
         "Active quest instance key does not match its object."},
        {"object of another class", [](QuestKit& k) { k.image.write_u64(k.quests.active_objects[2], k.quests.completed_class); },
         "Quest object class mismatch at active:2:(CompletedQuest, Shared.GameLogic.Quests)"},
        {"another character", [](QuestKit& k) { k.image.write_u64(k.quests.active_objects[0] + 40, 77); },
         "Quest character mismatch at active:0: object=77, root=1234567890123"},
        {"static data of another class", [](QuestKit& k) { k.image.write_u64(k.quests.static_objects[3], k.quests.active_class); },
         "Active quest static object class mismatch."},
        {"duplicate ids", [](QuestKit& k) {
             const std::uint64_t keys = k.image.read_u64(k.quests.active_dict + 16);
             k.image.write_u64(keys + 32 + 8, 501);
         },
         "Duplicate quest IDs in the current dictionary."},
    };
    for (const auto& c : cases) {
        QuestKit k;
        c.change(k);
        const json report = k.collect_report();
        EXPECT_FALSE(report["quest_data_collected"].get<bool>()) << c.what;
        EXPECT_EQ(report.value("decode_error", ""), c.error) << c.what;
    }
    // An account-shared quest of another character is accepted.
    fixtures::QuestDesc shared = standard_quests();
    shared.active[0].owner = 77;
    shared.active[0].account_shared = true;
    QuestKit k(shared);
    const json report = k.collect_report();
    ASSERT_TRUE(report["quest_data_collected"].get<bool>()) << report.value("decode_error", "");
    EXPECT_EQ(item_of(report["snapshot"]["active"], 501)["ownership"], "account_shared_in_current_character_dictionary");
}

TEST(QuestMemoryTest, ADictionaryChangingDuringTheDecodeFailsIt) {
    QuestKit k;
    const std::uint64_t version = k.quests.active_dict + 40;
    int reads = 0;
    // Read once by each root's verification, then as the "before" pair.
    k.fake.on_read([&](std::size_t) {
        if (k.fake.read_log().back().address == version && ++reads == 3) k.image.write_u32(version, k.image.read_u32(version) + 1);
    });
    const json report = k.collect_report();
    EXPECT_EQ(report.value("decode_error", ""), "Quest collection changed during the snapshot; no complete list asserted.");
    reads = 0;
    EXPECT_EQ(error_text<MemoryRuntimeError>([&] { k.read(); }), MSG_QUEST_NOT_CONFIRMED);
}

TEST(QuestMemoryTest, StatusRulesNeedEveryProofInMemory) {
    QuestKit k;
    EXPECT_EQ(k.collect_report()["snapshot"]["status_rules_verified"], true);
    // One patched wrapper slot that the rules list: nothing is classified.
    QuestKit p;
    p.image.write_u64(p.character.wrappers + 32 + 8, 0x5);
    // The context read refuses first; without the context the rules decide.
    json plan = p.quests.plan;
    plan["current_owner_context"] = false;
    const json report = p.collect_report(nullptr, &plan);
    ASSERT_TRUE(report["quest_data_collected"].get<bool>()) << report.value("decode_error", "");
    EXPECT_EQ(report["snapshot"]["status_rules_verified"], false);
    for (const auto& item : report["snapshot"]["active"]) EXPECT_EQ(item["status"], "unknown");

    for (const auto& [what, change] : std::vector<std::pair<std::string, std::function<void(json&)>>>{
             {"getter offset", [](json& r) { r["getter_rva"] = fixtures::STATUS_GETTER_CODE + 8; }},
             {"context method name", [](json& r) { r["context_methods"][0][1] = "Other"; }},
             {"virtual code", [](json& r) { r["virtual_methods"][0][2] = 0x1; }},
             {"step constants slot", [](json& r) { r["step_constants_slot_rva"] = fixtures::slots::BLOCK_CONSTANTS; }},
         }) {
        QuestKit q;
        json changed = q.quests.plan;
        change(changed["status_rules"]);
        EXPECT_EQ(q.collect_report(nullptr, &changed)["snapshot"]["status_rules_verified"], false) << what;
    }
    QuestKit q;
    q.image.write_i32(q.b.static_data(q.b.image().read_u64(q.b.base() + fixtures::slots::STEP_CONSTANTS)), -2);
    EXPECT_EQ(q.collect_report()["snapshot"]["status_rules_verified"], false);
}

TEST(QuestStatusTest, ClassifiesByTheFirstRuleThatApplies) {
    const QuestStatusRule rule;
    auto item = [](std::int64_t step, bool rewarded, std::uint64_t blocking, bool shared, bool restricted, json waits,
                   bool wait_error = false) {
        json i = {{"state_fields",
                   {{"<StepIndex>k__BackingField", step}, {"<IsRewarded>k__BackingField", rewarded},
                    {"<BlockingQuestStaticDataId>k__BackingField", blocking}}},
                  {"base_state_fields", {{"<IsAccountShared>k__BackingField", shared}, {"isRestrictedByCharacterRequirement", restricted}}},
                  {"wait_requirements", waits}};
        if (wait_error) i["wait_requirements_read_error"] = "x";
        return i;
    };
    const std::uint64_t none = ~0ull;
    auto wait = [](json satisfied) { return json{{"scalar_fields", {{"<IsSatisfied>k__BackingField", satisfied}}}}; };
    struct Case {
        std::string what;
        json item;
        bool verified;
        std::string status;
    };
    const std::vector<Case> cases = {
        {"no rule", item(-1, false, none, false, false, json::array()), false, "unknown"},
        {"completed and rewarded", item(2147483647, true, 5, true, true, json::array()), true, "wait_complete"},
        {"completed", item(2147483647, false, none, false, false, json::array()), true, "wait_reward"},
        {"blocked", item(-1, false, 5, true, true, json::array()), true, "blocked"},
        {"restricted", item(3, false, none, true, true, json::array()), true, "restricted"},
        {"shared only", item(3, false, none, true, false, json::array()), true, "in_progress"},
        {"in progress", item(0, false, none, false, false, json::array()), true, "in_progress"},
        {"waits unreadable", item(-1, false, none, false, false, json::array(), true), true, "unknown"},
        {"objective-shaped wait", item(-1, false, none, false, false, json::array({json{{"index", 0}}})), true, "unknown"},
        {"no waits", item(-1, false, none, false, false, json::array()), true, "acceptable"},
        {"all satisfied", item(-1, false, none, false, false, json::array({wait(true), wait(true)})), true, "acceptable"},
        {"one unsatisfied", item(-1, false, none, false, false, json::array({wait(true), wait(false)})), true, "waiting"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_status(c.item, c.verified ? std::optional(rule) : std::nullopt), c.status) << c.what;
    }
}

TEST(QuestMemoryTest, ASeedReportServesOnlyTheSameProcess) {
    QuestKit k;
    const json first = k.collect_report();
    const json seeded = k.collect_report(&first);
    EXPECT_TRUE(seeded["quest_data_collected"].get<bool>());
    EXPECT_EQ(seeded["scan"]["cached_roots"], true);
    EXPECT_EQ(seeded["scan"]["complete"], false);
    EXPECT_EQ(seeded["scan"]["bytes"], 0);
    EXPECT_EQ(seeded["scan"]["candidate_count"], 7);
    json other_image = first;
    other_image["image"] = "C:\\Other\\MabinogiMobile.exe";
    EXPECT_EQ(error_text<MemoryRuntimeError>([&] { k.collect_report(&other_image); }), "Quest root seed belongs to a different game process.");
    json restarted = first;
    restarted["process_started_at"] = "2026-01-02T03:04:06+00:00";
    EXPECT_EQ(error_text<MemoryRuntimeError>([&] { k.collect_report(&restarted); }),
              "Game PID was reused after the root seed; stale addresses rejected.");
}

TEST(QuestMemoryTest, HardFailuresRaise) {
    {
        QuestKit k;
        json plan = k.quests.plan;
        plan.update(fixtures::Il2cppBuilder::pins(2));
        EXPECT_EQ(error_text<MemoryRuntimeError>([&] { k.collect_report(nullptr, &plan); }),
                  "현재 클라이언트 버전은 읽기 규칙과 다릅니다. 저장 목록은 유지됩니다.");
    }
    {
        QuestKit k;
        json plan = k.quests.plan;
        for (auto& entry : plan["classes"]) entry["class_slot_rvas"] = {fixtures::slots::DECOY};
        EXPECT_EQ(error_text<MemoryRuntimeError>([&] { k.collect_report(nullptr, &plan); }),
                  "No live quest root class passed metadata verification.");
    }
    {
        QuestKit k;
        json character = k.character.plan;
        character.update(fixtures::Il2cppBuilder::pins(2));
        k.write_layout(CHARACTER_LAYOUT_FILE, character);
        EXPECT_EQ(error_text<MemoryRuntimeError>([&] { k.collect_report(); }), "현재 캐릭터와 퀘스트의 읽기 규칙 버전이 다릅니다.");
    }
    {
        QuestKit k;
        k.image.write_u64(k.character.identity, k.quests.static_class);
        EXPECT_EQ(error_text<MemoryRuntimeError>([&] { k.collect_report(); }), "현재 퀘스트의 소유 캐릭터를 확인하지 못했습니다.");
    }
    {
        QuestKit k;
        std::stop_source stop;
        stop.request_stop();
        QuestCollectOptions o;
        o.stop = stop.get_token();
        o.plan = &k.quests.plan;
        o.catalog = &k.quests.catalog;
        o.sources = k.sources();
        EXPECT_EQ(error_text<QuestReadCancelled>([&] { collect(k.image.pid, o); }), MSG_QUEST_READ_CANCELLED);
        EXPECT_EQ(k.fake.open_handles(), 0u);
    }
}

}  // namespace
}  // namespace mini_torvek

namespace mini_torvek {
namespace {

// The shipped layouts describe the kit's synthetic client, say so, and pin
// the digests the type definition index holds.
TEST(ShippedLayoutsTest, CharacterAndQuestLayoutsFitTheSyntheticClient) {
    ReadSources shipped;
    shipped.resources = std::filesystem::path(TORVEK_SOURCE_DIR) / "resources";
    for (const char* file : {CHARACTER_LAYOUT_FILE, QUEST_LAYOUT_FILE}) {
        const json doc = load_layout(shipped, file);
        EXPECT_NE(doc.value("provenance", "").find("synthetic"), std::string::npos) << file;
        EXPECT_EQ(doc.value("game_assembly_sha256", ""), PINNED_GAME_ASSEMBLY_SHA256) << file;
        EXPECT_EQ(doc.value("metadata_sha256", ""), PINNED_METADATA_SHA256) << file;
    }
    QuestKit k(standard_quests());
    shipped.api = &k.fake;
    EXPECT_EQ(CharacterMemoryReader(shipped).read(k.image.pid)["identity"]["character_id"], "1234567890123");
    EXPECT_EQ(QuestMemoryReader(shipped, &k.quests.catalog).read(k.image.pid)["active"].size(), 5u);
}

}  // namespace
}  // namespace mini_torvek
