// The sent auto-play request, the current auto-play target and the
// server's replicated story pages standing in for a literal page match, on
// the shipped auto-play rules and replicated story pins.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/quest_core/story_records.hpp"
#include "fixtures/story_box.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/character_context.hpp"
#include "source_view_kit.hpp"
#include "story_kit.hpp"
#include "torvek2/planners/story_read_source.hpp"
#include "torvek2/observers/story_ui_observer.hpp"
#include "torvek2/ui/map_quest_actions.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {

namespace sr = story_read;
using fixtures::error_text;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;

// One story occurrence after the engine's own auto-play request: the
// request planned at 10:00:00, its one transport row finished at 10:00:01,
// the game's auto-play on this instance, step and objective seen at
// 10:00:02, the frame captured at 10:00:05, and the story box on screen with
// the server's replicated copy of its two pages.
struct StoryReadCase {
    std::filesystem::path data_root = TORVEK_BIN_DIR;
    json node = {{"id", "story-node"}};
    json program = {{"quest_id", 77},
                    {"instance_id", 900},
                    {"accept_time", "2026-12-17T09:00:00+00:00"},
                    {"step_id", 3},
                    {"step_index", 1},
                    {"objective_index", 0},
                    {"process_started_at", "2026-12-17T08:00:00+00:00"},
                    {"source", "typed_quest_program"},
                    {"source_hash", "program-hash"},
                    {"source_version", {{"metadata_sha256", "m"}}},
                    {"observed_at", "2026-12-17T10:00:04+00:00"},
                    {"data", {{"data_type", "StoryBoxQuestObjectiveData"}, {"data_namespace", "MM.Shared.Quest"}, {"source_schema", "s"}}}};
    json frame;
    json pages = fixtures::quest_core::story_pages({{"첫 장", 2.5}, {"둘째 장", 3.0}});

    StoryReadCase() {
        const json scope = sr::goal_scope(program);
        const map_quest_actions::Rules rules = map_quest_actions::rules(data_root);
        frame = {{"captured_at", "2026-12-17T10:00:05+00:00"},
                 {"session_id", "session-1"},
                 {"character_id", 4242},
                 {"process_started_at", "2026-12-17T08:00:00+00:00"},
                 {"pending_input",
                  {{"status", "sent_unconfirmed"},
                   {"planner_receipt",
                    {{"phase", sr::AUTOPLAY_PHASE},
                     {"node_id", "story-node"},
                     {"session_id", "session-1"},
                     {"character_id", 4242},
                     {"observed_at", "2026-12-17T10:00:00+00:00"},
                     {"dispatch_state", "prepared"},
                     {"child_receipt", {{"phase", "quest_autoplay_sent"}, {"action_scope", "quest_instance"}, {"requested_objective", scope}}}}},
                   {"input_receipt",
                    {{"status", "sent_unconfirmed"},
                     {"receipts",
                      {{{"status", "sent_unconfirmed"},
                        {"attempted", true},
                        {"operation_id", "op-1"},
                        {"dispatch_finished_at", "2026-12-17T10:00:01+00:00"}}}}}}}},
                 {"current_autoplay",
                  {{"confirmed", true},
                   {"owner_verified", true},
                   {"active", true},
                   {"source", map_quest_actions::ACTIVE_AUTOPLAY_SOURCE},
                   {"source_hash", rules.source_hash},
                   {"source_version",
                    {{"metadata_sha256", (*rules.document)["metadata_sha256"]},
                     {"game_assembly_sha256", (*rules.document)["game_assembly_sha256"]}}},
                   {"target", {{"kind", "quest_instance"}, {"instance_id", 900}}},
                   {"target_quest_step_index", 1},
                   {"target_quest_objective_index", 0},
                   {"session_id", "session-1"},
                   {"character_id", 4242},
                   {"process_started_at", "2026-12-17T08:00:00+00:00"},
                   {"observed_at", "2026-12-17T10:00:02+00:00"}}}};
    }
    json& receipt() { return frame["pending_input"]["planner_receipt"]; }
    json& row() { return frame["pending_input"]["input_receipt"]["receipts"][0]; }
    json& autoplay() { return frame["current_autoplay"]; }
    // The server's copy of the pages, and the story box on screen with it,
    // observed at 10:00:04.
    json replicated() const { return fixtures::quest_core::replicated_story_record(data_root, pages); }
    json record() const { return fixtures::quest_core::story_record(pages, "next", "2026-12-17T10:00:04+00:00", replicated()); }
};

TEST(StoryRead, TheShippedPinsAreTheOnesTheStoryFileNames) {
    testing::expect_shipped_is_kit_document(sr::SOURCE_REF, fixtures::story_read_pins());
    StoryReadCase c;
    EXPECT_EQ(testing::shipped_source(story_ui::SOURCE_REF)["server_page_source"]["source_hash"], sr::source_label(c.data_root));
}

TEST(StoryRead, OnlyARequestTheLedgerShowsSentIsCanonical) {
    struct Case {
        std::string name;
        std::function<void(StoryReadCase&)> change;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"prepared, its one row sent and finished", [](StoryReadCase&) {}, true},
        {"already sent_unconfirmed without transport",
         [](StoryReadCase& c) {
             c.receipt()["dispatch_state"] = "sent_unconfirmed";
             c.frame["pending_input"].erase("input_receipt");
         },
         true},
        {"prepared without transport", [](StoryReadCase& c) { c.frame["pending_input"].erase("input_receipt"); }, false},
        {"a dry run row", [](StoryReadCase& c) { c.row()["dry_run"] = true; }, false},
        {"a dry run transport", [](StoryReadCase& c) { c.frame["pending_input"]["input_receipt"]["dry_run"] = true; }, false},
        {"a row not attempted", [](StoryReadCase& c) { c.row()["attempted"] = false; }, false},
        {"a row without its operation", [](StoryReadCase& c) { c.row().erase("operation_id"); }, false},
        {"a row finished without a zone", [](StoryReadCase& c) { c.row()["dispatch_finished_at"] = "2026-12-17T10:00:01"; }, false},
        {"a transport of no rows", [](StoryReadCase& c) { c.frame["pending_input"]["input_receipt"]["receipts"] = json::array(); }, false},
        {"a transport that is no record", [](StoryReadCase& c) { c.frame["pending_input"]["input_receipt"] = "sent"; }, false},
        {"a pending input still prepared", [](StoryReadCase& c) { c.frame["pending_input"]["status"] = "prepared"; }, false},
        {"a blocked child", [](StoryReadCase& c) { c.receipt()["child_receipt"]["status"] = "blocked"; }, false},
        {"a cancelled dispatch", [](StoryReadCase& c) { c.receipt()["dispatch_state"] = "cancelled"; }, false},
        {"an input not attempted", [](StoryReadCase& c) { c.receipt()["input_attempted"] = false; }, false},
        {"no pending input", [](StoryReadCase& c) { c.frame.erase("pending_input"); }, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        StoryReadCase c;
        row.change(c);
        const json before = c.frame;
        const std::optional<json> receipt = sr::canonical_native_receipt(c.frame);
        EXPECT_EQ(c.frame, before);
        ASSERT_EQ(receipt.has_value(), row.sent);
        if (!row.sent) continue;
        json expected = c.receipt();
        expected["dispatch_state"] = "sent_unconfirmed";
        EXPECT_EQ(*receipt, expected);
    }
}

TEST(StoryRead, TheCurrentAutoplayMustFollowTheRequestForThisOccurrence) {
    struct Case {
        std::string name;
        std::function<void(StoryReadCase&)> change;
        bool context;
    };
    const std::vector<Case> cases = {
        {"as sent and observed", [](StoryReadCase&) {}, true},
        {"observed a moment after the dispatch finish", [](StoryReadCase& c) { c.autoplay()["observed_at"] = "2026-12-17T10:00:01.001+00:00"; },
         true},
        {"observed at the dispatch finish instant", [](StoryReadCase& c) { c.autoplay()["observed_at"] = "2026-12-17T10:00:01+00:00"; }, false},
        {"another objective index", [](StoryReadCase& c) { c.autoplay()["target_quest_objective_index"] = 1; }, false},
        {"another step index", [](StoryReadCase& c) { c.autoplay()["target_quest_step_index"] = 2; }, false},
        {"another instance", [](StoryReadCase& c) { c.autoplay()["target"]["instance_id"] = 901; }, false},
        {"a target of another kind", [](StoryReadCase& c) { c.autoplay()["target"]["kind"] = "npc"; }, false},
        {"auto-play not active", [](StoryReadCase& c) { c.autoplay()["active"] = false; }, false},
        {"another rules file's auto-play", [](StoryReadCase& c) { c.autoplay()["source_hash"] = std::string(64, 'a'); }, false},
        {"another session's auto-play", [](StoryReadCase& c) { c.autoplay()["session_id"] = "session-2"; }, false},
        {"a stale auto-play", [](StoryReadCase& c) { c.frame["captured_at"] = "2026-12-17T10:00:08+00:00"; }, false},
        {"another node's request", [](StoryReadCase& c) { c.receipt()["node_id"] = "other-node"; }, false},
        {"a request for another acceptance", [](StoryReadCase& c) { c.receipt()["child_receipt"]["requested_objective"]["accept_time"] = "x"; },
         false},
        {"a request of another character", [](StoryReadCase& c) { c.receipt()["character_id"] = 1; }, false},
        {"a request of another phase", [](StoryReadCase& c) { c.receipt()["phase"] = "quest_autoplay.prepared"; }, false},
        {"a request not shown sent", [](StoryReadCase& c) { c.frame["pending_input"].erase("input_receipt"); }, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        StoryReadCase c;
        row.change(c);
        const std::optional<json> context = sr::native_request_context(c.data_root, c.frame, c.node, c.program);
        ASSERT_EQ(context.has_value(), row.context);
        if (!row.context) continue;
        EXPECT_EQ((*context)["prior_receipt_fingerprint"], story_ui::digest(*sr::canonical_native_receipt(c.frame)));
        EXPECT_EQ((*context)["requested_objective"], sr::goal_scope(c.program));
        EXPECT_EQ((*context)["current_autoplay"], c.autoplay());
    }
}

TEST(StoryRead, ServerPagesAreAdoptedOnceAndRecheckedAfter) {
    struct Case {
        std::string name;
        std::function<void(StoryReadCase&, json& record, json& receipt)> change;
        std::string message;  // empty: adopted
        bool saved = false;   // the saved adoption comes back as it is
    };
    StoryReadCase base;
    const json adopted = sr::server_page_binding(base.data_root, base.record(), base.frame, base.node, base.program, base.receipt());
    const auto save = [adopted](json& receipt) { receipt["expected_effect"]["story_binding"]["server_page_adoption"] = adopted; };
    const std::vector<Case> cases = {
        {"the server's pages and the sent request", [](StoryReadCase&, json&, json&) {}, ""},
        {"pages differing in one interval", [](StoryReadCase&, json& r, json&) { r["replicated_story"]["pages"][1]["stay_interval"] = 3.5; },
         std::string(sr::MSG_REPLICATED_REQUIRED)},
        {"no replicated story box", [](StoryReadCase&, json& r, json&) { r.erase("replicated_story"); }, std::string(sr::MSG_REPLICATED_REQUIRED)},
        {"a fingerprint of other pages", [](StoryReadCase&, json& r, json&) { r["replicated_story"]["pages_fingerprint"] = "0"; },
         std::string(sr::MSG_REPLICATED_REQUIRED)},
        {"other pins", [](StoryReadCase&, json& r, json&) { r["replicated_story"]["source_hash"] = "story-read-synthetic-2"; },
         std::string(sr::MSG_REPLICATED_REQUIRED)},
        {"another process's pages", [](StoryReadCase&, json& r, json&) { r["replicated_story"]["process_started_at"] = "x"; },
         std::string(sr::MSG_REPLICATED_REQUIRED)},
        {"stale pages", [](StoryReadCase&, json& r, json&) { r["replicated_story"]["observed_at"] = "2026-12-17T09:59:00+00:00"; },
         std::string(sr::MSG_REPLICATED_REQUIRED)},
        {"no request sent", [](StoryReadCase& c, json&, json&) { c.frame["pending_input"].erase("input_receipt"); },
         std::string(sr::MSG_REQUEST_REQUIRED)},
        {"a saved adoption of the same pages, no request any more",
         [&](StoryReadCase& c, json&, json& receipt) {
             save(receipt);
             c.frame.erase("current_autoplay");
         },
         "", true},
        {"a saved adoption and a new page list", [&](StoryReadCase&, json& r, json& receipt) {
             save(receipt);
             r["replicated_story"]["root_chain"][4] = 28672;
         },
         std::string(sr::MSG_ADOPTION_CHANGED)},
        {"a saved adoption of another occurrence", [&](StoryReadCase& c, json&, json& receipt) {
             save(receipt);
             c.program["instance_id"] = 901;
         },
         std::string(sr::MSG_ADOPTION_CHANGED)},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        StoryReadCase c;
        json record = c.record();
        json receipt = c.receipt();
        row.change(c, record, receipt);
        const auto bind = [&] { return sr::server_page_binding(c.data_root, record, c.frame, c.node, c.program, receipt); };
        if (!row.message.empty()) {
            EXPECT_EQ(error_text<MapReadPending>(bind), row.message);
            continue;
        }
        const json adoption = bind();
        if (row.saved) {
            EXPECT_EQ(adoption, adopted);
            continue;
        }
        EXPECT_EQ(adoption["basis"], sr::ADOPTION);
        EXPECT_EQ(adoption["goal_scope"], sr::goal_scope(c.program));
        EXPECT_EQ(adoption["server_pages"],
                  json({{"root_chain", record["replicated_story"]["root_chain"]},
                        {"pages_fingerprint", story_ui::digest(c.pages)},
                        {"source_hash", sr::source_label(c.data_root)}}));
        EXPECT_EQ(adoption["current_autoplay"], c.autoplay());
        EXPECT_EQ(adoption["server_quest_owner_read"], false);
    }
}

TEST(StoryRead, AnAdoptionRowFollowsOnlyAStoryBoxSeenAfterTheRequest) {
    struct Case {
        std::string name;
        std::function<void(StoryReadCase&, json& record)> change;
        bool row;
    };
    const std::vector<Case> cases = {
        {"the story box seen after the dispatch", [](StoryReadCase&, json&) {}, true},
        {"seen at the dispatch finish", [](StoryReadCase&, json& r) { r["observed_at"] = "2026-12-17T10:00:01+00:00"; }, false},
        {"seen before the request", [](StoryReadCase&, json& r) { r["observed_at"] = "2026-12-17T09:59:59+00:00"; }, false},
        {"a card, not a story box", [](StoryReadCase&, json& r) { r = fixtures::quest_core::card_record(5301, "2026-12-17T10:00:04+00:00"); },
         false},
        {"no story box", [](StoryReadCase&, json& r) { r["present"] = false; }, false},
        {"no request context", [](StoryReadCase& c, json&) { c.autoplay()["active"] = false; }, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        StoryReadCase c;
        json record = c.record();
        row.change(c, record);
        const json bound = {{"goal_scope", sr::goal_scope(c.program)}};
        const json rows = sr::interaction_adoptions(c.data_root, record, c.frame, c.node, bound, c.program);
        ASSERT_EQ(rows.size(), row.row ? 1u : 0u);
        if (!row.row) continue;
        const json& adoption = rows[0];
        EXPECT_EQ(adoption["kind"], sr::ADOPTION);
        EXPECT_EQ(adoption["node_id"], "story-node");
        EXPECT_EQ(adoption["instance_id"], 900);
        EXPECT_EQ(adoption["objective_index"], 0);
        EXPECT_EQ(adoption["goal_scope"], bound["goal_scope"]);
        EXPECT_EQ(adoption["source_revision"], "story-ui-synthetic-1");
        EXPECT_EQ(adoption["story_ui"]["pages_fingerprint"], story_ui::digest(c.pages));
        EXPECT_EQ(adoption["story_ui"]["replicated_story"], record["replicated_story"]);
        EXPECT_EQ(adoption["typed_goal_source"]["data_type"], "StoryBoxQuestObjectiveData");
        EXPECT_EQ(adoption["server_quest_owner_read"], false);
    }
}

// The server's copy of a story box on the kit character's singular
// replicated entity, read through the story session.
struct StoryReplicaKit : testing::StoryKit {
    fixtures::StoryBoxBuilder::Replicated replica;
    std::uint64_t context_singleton = 0;  // not 0: the character context names this singleton instead

    explicit StoryReplicaKit(const fixtures::StoryReplicatedDesc& d) { replica = story.replicated(character.singleton, d); }
    json read() {
        auto session = quest_session();
        mini_torvek::CharacterContext context = mini_torvek::active_context(session->reader(), session->base(), character.plan);
        if (context_singleton != 0) context.chain[1] = context_singleton;
        return sr::StoryReadView(*session).read(frame(), context);
    }
};

fixtures::StoryReplicatedDesc story_replica_of(int count) {
    fixtures::StoryReplicatedDesc d;
    d.pages = testing::story_pages_of(count).pages;
    return d;
}

TEST(StoryRead, TheServerPagesComeFromTheCharactersReplicatedEntity) {
    StoryReplicaKit k(story_replica_of(3));
    const json record = k.read();
    const json pages = json::array({{{"content", "페이지 1"}, {"stay_interval", 2.5}},
                                    {{"content", "페이지 2"}, {"stay_interval", 2.5}},
                                    {{"content", "페이지 3"}, {"stay_interval", 2.5}}});
    EXPECT_EQ(record["pages"], pages);
    EXPECT_EQ(record["pages_fingerprint"], story_ui::digest(pages));
    EXPECT_EQ(record["root_chain"], json({k.character.singleton, k.replica.system, k.replica.entity, k.replica.story, k.replica.list,
                                          k.replica.items}));
    EXPECT_EQ(record["list_version"], 7);
    EXPECT_EQ(record["source"], sr::SOURCE_NAME);
    EXPECT_EQ(record["source_hash"], sr::source_label(k.dir.path()));
    EXPECT_EQ(record["observed_at"], k.frame()["captured_at"]);
    EXPECT_EQ(record["server_quest_owner_read"], false);
    // The same pages on screen read as the server sent them.
    EXPECT_EQ(k.view().pages(k.story.page_list(testing::story_pages_of(3))), record["pages"]);
}

TEST(StoryRead, ReplicatedPagesNotPresentOrChangedAreRefused) {
    struct Case {
        std::string name;
        std::function<void(fixtures::StoryReplicatedDesc&)> describe;
        std::function<void(StoryReplicaKit&)> change;
        std::string message;
        bool pending;
    };
    const auto none = [](fixtures::StoryReplicatedDesc&) {};
    const auto as_built = [](StoryReplicaKit&) {};
    const std::vector<Case> cases = {
        {"update state 0", [](fixtures::StoryReplicatedDesc& d) { d.update_state = 0; }, as_built, std::string(sr::MSG_NOT_PRESENT), true},
        {"no replicated story box", none, [](StoryReplicaKit& k) { k.b.u64(k.replica.entity + 24, 0); }, std::string(sr::MSG_NOT_PRESENT), true},
        {"no pages", [](fixtures::StoryReplicatedDesc& d) { d = story_replica_of(0); }, as_built, std::string(sr::MSG_PAGES_BOUND), true},
        {"129 pages", [](fixtures::StoryReplicatedDesc& d) { d = story_replica_of(129); }, as_built, std::string(sr::MSG_PAGES_BOUND), true},
        {"a character context of another singleton", none,
         [](StoryReplicaKit& k) { k.context_singleton = k.b.object(k.character.singleton_class); }, std::string(sr::MSG_SINGLETON), true},
        {"a negative interval", [](fixtures::StoryReplicatedDesc& d) { d.pages[1].stay = -1.0f; }, as_built, std::string(sr::MSG_INTERVAL), false},
        {"a changed transfer method", none, [](StoryReplicaKit& k) { k.b.u8(k.b.base() + 121901824, 0xCC); }, std::string(sr::MSG_TRANSFER),
         false},
        {"a page list of another collection", none,
         [](StoryReplicaKit& k) {
             k.b.u64(k.replica.list, k.b.klass({"MMList`1", "MM.Collections", k.b.object_class(),
                                                {{"_items", fixtures::T_SZARRAY, 16}, {"_size", fixtures::T_I4, 24}, {"_version", fixtures::T_I4, 28}}}));
         },
         std::string(sr::MSG_COLLECTION), false},
        {"a replicated system of another shape", none,
         [](StoryReplicaKit& k) {
             k.b.u64(k.replica.system, k.b.klass({"ReplicatedSystem", "MM.Client.Replication", k.b.object_class(),
                                                  {{"<SingularReplicatedEntity>k__BackingField", fixtures::T_CLASS, 24}}}));
         },
         std::string(sr::MSG_OBJECT) + "ReplicatedSystem", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::StoryReplicatedDesc d = story_replica_of(2);
        c.describe(d);
        StoryReplicaKit k(d);
        c.change(k);
        const auto read = [&] { k.read(); };
        if (c.pending) {
            EXPECT_EQ(error_text<MapReadPending>(read), c.message);
        } else {
            EXPECT_EQ(error_text<MemoryValueError>(read), c.message);
        }
    }
}

TEST(StoryRead, TheViewIsNotMadeOverPinsOfAnotherBuildOrStoryFile) {
    StoryReplicaKit k(story_replica_of(2));
    const json moved = fixtures::story_read_pins(2);
    fixtures::write_text(k.dir / std::string(sr::SOURCE_REF), moved.dump());
    EXPECT_EQ(error_text<MemoryValueError>([&] { k.read(); }), sr::MSG_REVISION);

    StoryReplicaKit other(story_replica_of(2));
    json pins = fixtures::story_read_pins();
    pins["source_hash"] = "story-read-synthetic-9";
    fixtures::write_text(other.dir / std::string(sr::SOURCE_REF), pins.dump());
    EXPECT_EQ(error_text<MemoryValueError>([&] { other.read(); }), sr::MSG_DEPENDENCY);
}

}  // namespace
}  // namespace torvek2
