// Binding a story box, a quest fake item card or an inventory entry to the
// node's current objective, the one guarded input of its stage with the
// effect it must produce, and the close and opening proofs.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/quest_core/story_records.hpp"
#include "story_binding_kit.hpp"
#include "torvek2/planners/story_read_source.hpp"
#include "torvek2/planners/story_ui_actions.hpp"
#include "torvek2/observers/story_ui_observer.hpp"

namespace torvek2 {
namespace {

namespace su = story_ui;
using fixtures::error_text;
using nlohmann::json;
using testing::StoryBindingWorld;

json story_four_pages() {
    return fixtures::quest_core::story_pages({{"페이지 1", 2.5}, {"페이지 2", 2.5}, {"페이지 3", 2.5}, {"페이지 4", 2.5}});
}

// A story box of these pages at `stage`, observed at `observed_at`.
json story_box(const json& pages, const std::string& stage = "next", const std::string& observed_at = StoryBindingWorld::SEEN) {
    return StoryBindingWorld::common(fixtures::quest_core::story_record(pages, stage, observed_at), observed_at);
}

json item_card(std::int64_t item, std::int64_t info = 9100) {
    json card = StoryBindingWorld::common(fixtures::quest_core::card_record(static_cast<std::int32_t>(item), StoryBindingWorld::SEEN));
    card["pointer_semantics"]["card_info_pointer"] = info;
    card["source_hash"] = "story-ui-synthetic-1";
    card["source_refs"] = {"data/arbeit-story-ui.json#story-ui-synthetic-1"};
    return card;
}

json inventory_entry(std::int64_t item) {
    return StoryBindingWorld::common({{"present", true},
                                      {"ui_pointer", 9500},
                                      {"stage", "open_card"},
                                      {"pointer_semantics", {{"ui_kind", su::INVENTORY_UI_KIND}, {"ui_pointer", 9500}, {"fake_item_id", item}}},
                                      {"source_hash", "story-ui-synthetic-1"},
                                      {"source_refs", {"data/arbeit-story-ui.json#story-ui-synthetic-1"}},
                                      {"missing", json::array()}});
}

// The bound kind, or the refusal's text.
std::string bound_kind(const json& record, const json& frame, const json& node) {
    std::string kind;
    const std::string refused = error_text([&] { kind = su::bind_story_target(TORVEK_BIN_DIR, record, frame, node).at("binding_kind").get<std::string>(); });
    return refused == fixtures::NOTHING_THROWN ? kind : refused;
}

TEST(StoryBinding, TheBoxMustShowTheDefinitionsPagesExactly) {
    StoryBindingWorld w;
    const auto untimed_second = [] {
        json rows = StoryBindingWorld::four_rows();
        rows[1] = StoryBindingWorld::page("페이지 2", nullptr);
        return rows;
    };
    const auto with_interval = [](int index, double interval) {
        json pages = story_four_pages();
        pages[index]["stay_interval"] = interval;
        return pages;
    };
    json one_one_rows = StoryBindingWorld::four_rows();
    one_one_rows[0] = StoryBindingWorld::page("페이지 1", 1.1);
    struct Case {
        const char* name;
        json rows;
        json pages;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"equal pages", StoryBindingWorld::four_rows(), story_four_pages(), std::string(su::KIND_CONTENT)},
        {"second interval differs from a timed page", StoryBindingWorld::four_rows(), with_interval(1, 3.0), std::string(su::MSG_PAGES_DIFFER)},
        {"second interval differs from an untimed page", untimed_second(), with_interval(1, 3.0), std::string(su::KIND_CONTENT)},
        {"1.1 matches its nearest single", one_one_rows, with_interval(0, static_cast<double>(1.1f)), std::string(su::KIND_CONTENT)},
        {"1.1 is not the single's neighbour", one_one_rows, with_interval(0, static_cast<double>(std::nextafter(1.1f, 2.0f))),
         std::string(su::MSG_PAGES_DIFFER)},
        {"another text", StoryBindingWorld::four_rows(),
         [] {
             json p = story_four_pages();
             p[2]["content"] = "다른 장";
             return p;
         }(),
         std::string(su::MSG_PAGES_DIFFER)},
        {"one page fewer", StoryBindingWorld::four_rows(),
         [] {
             json p = story_four_pages();
             p.erase(3);
             return p;
         }(),
         std::string(su::MSG_PAGES_DIFFER)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json frame = w.frame(w.story_program(c.rows));
        EXPECT_EQ(bound_kind(story_box(c.pages), frame, StoryBindingWorld::node()), c.expected);
    }
}

TEST(StoryBinding, TheBoundRecordNamesTheOccurrenceAndTheScreen) {
    StoryBindingWorld w;
    const json program = w.story_program(StoryBindingWorld::four_rows());
    const json bound = su::bind_story_target(w.data_root, story_box(story_four_pages()), w.frame(program), StoryBindingWorld::node());
    EXPECT_EQ(bound["goal_scope"], story_read::goal_scope(program));
    EXPECT_EQ(bound["actual_ui"], json({{"ui_pointer", 7000}, {"handle", 7100}, {"pages_fingerprint", su::digest(story_four_pages())}}));
    EXPECT_EQ(bound["phase"], "story_read");
    EXPECT_EQ(bound["stage"], "next");
    EXPECT_EQ(bound["node_id"], "story-node");
    EXPECT_EQ(bound["server_quest_owner_read"], false);
    EXPECT_FALSE(bound.contains("server_page_adoption"));
}

TEST(StoryBinding, LocalizedPagesAreTheServersCopyAfterTheEnginesOwnRequest) {
    StoryBindingWorld w;
    json rows = StoryBindingWorld::four_rows();
    rows[2] = StoryBindingWorld::page("페이지 3", 2.5, "STORY_TOKEN_3");
    const json program = w.story_program(rows);
    const json pages = story_four_pages();
    fixtures::quest_core::StoryReplicaRecordDesc replica;
    replica.observed_at = StoryBindingWorld::SEEN;
    replica.character_id = 1234567890123;
    json with_copy = story_box(pages);
    with_copy["replicated_story"] = fixtures::quest_core::replicated_story_record(w.data_root, pages, replica);

    json requested = w.frame(program);
    testing::story_autoplay_request(w.data_root, requested, program);
    EXPECT_EQ(su::definition_pages(w.story_program(StoryBindingWorld::four_rows())).size(), 4u);
    EXPECT_EQ(error_text([&] { su::definition_pages(program); }), su::MSG_TOKEN);
    EXPECT_EQ(bound_kind(story_box(pages), requested, StoryBindingWorld::node()), story_read::MSG_REPLICATED_REQUIRED);
    EXPECT_EQ(bound_kind(with_copy, w.frame(program), StoryBindingWorld::node()), story_read::MSG_REQUEST_REQUIRED);
    EXPECT_EQ(bound_kind(with_copy, requested, StoryBindingWorld::node()), su::KIND_SERVER_PAGES);
    const json bound = su::bind_story_target(w.data_root, with_copy, requested, StoryBindingWorld::node());
    EXPECT_EQ(bound["server_page_adoption"]["basis"], story_read::ADOPTION);
}

TEST(StoryBinding, OnlyTheEnginesOwnLeaseAndNoForeignInput) {
    StoryBindingWorld w;
    const json base = w.frame(w.story_program(StoryBindingWorld::four_rows()));
    struct Case {
        const char* name;
        std::function<void(json& frame, json& record)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"the lease as it is", [](json&, json&) {}, std::string(su::KIND_CONTENT)},
        {"a lease not continuous", [](json& f, json&) { f["input_owner"]["continuous"] = false; }, std::string(su::MSG_LEASE)},
        {"a lease without an epoch", [](json& f, json&) { f["input_owner"].erase("epoch"); }, std::string(su::MSG_LEASE)},
        {"a lease of another character", [](json& f, json&) { f["input_owner"]["owner"]["character_id"] = 7; }, std::string(su::MSG_LEASE)},
        {"a stale lease", [](json& f, json&) { f["input_owner"]["observed_at"] = "2026-12-17T09:59:59+00:00"; }, std::string(su::MSG_LEASE)},
        {"another node's pending input", [](json& f, json&) { f["pending_input"] = {{"node_id", "other-node"}}; }, std::string(su::MSG_UNKNOWN_PENDING)},
        {"a pending input naming no node", [](json& f, json&) { f["pending_input"] = {{"status", "sent_unconfirmed"}}; },
         std::string(su::MSG_UNKNOWN_PENDING)},
        {"this node's input of another session", [](json& f, json&) { f["pending_input"] = {{"node_id", "story-node"}, {"session_id", "session-2"}}; },
         std::string(su::MSG_FOREIGN_PENDING)},
        {"a planner receipt of another node",
         [](json& f, json&) { f["pending_input"] = {{"node_id", "story-node"}, {"planner_receipt", {{"node_id", "other-node"}}}}; },
         std::string(su::MSG_FOREIGN_RECEIPT)},
        {"a read 0.6 s after now", [](json&, json& r) { r["observed_at"] = "2026-12-17T10:00:05.600000+00:00"; }, std::string(su::MSG_UNVERIFIED)},
        {"a read of another process", [](json&, json& r) { r["process_started_at"] = "2026-12-17T07:00:00+00:00"; }, std::string(su::MSG_UNVERIFIED)},
        {"a record not stable", [](json&, json& r) { r.erase("stable"); }, std::string(su::MSG_UNVERIFIED)},
        {"an absent record", [](json&, json& r) { r["present"] = false; }, std::string(su::MSG_ABSENT)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json frame = base;
        json record = story_box(story_four_pages());
        c.change(frame, record);
        EXPECT_EQ(bound_kind(record, frame, StoryBindingWorld::node()), c.expected);
    }
}

TEST(StoryBinding, AQuestItemScreenMustShowTheExactItem) {
    StoryBindingWorld w;
    const json frame = w.frame(w.item_program(2));
    const json node = StoryBindingWorld::node("objective.use_quest_item");
    EXPECT_EQ(bound_kind(item_card(StoryBindingWorld::ITEM), frame, node), su::KIND_CARD);
    EXPECT_EQ(bound_kind(item_card(4502), frame, node), su::MSG_CARD_MISMATCH);
    EXPECT_EQ(bound_kind(inventory_entry(StoryBindingWorld::ITEM), frame, node), su::KIND_ENTRY);
    EXPECT_EQ(bound_kind(story_box(story_four_pages()), frame, node), su::MSG_ITEM_UI_REQUIRED);
    const json card = su::bind_story_target(w.data_root, item_card(StoryBindingWorld::ITEM), frame, node);
    EXPECT_EQ(card["stage"], "use");
    EXPECT_EQ(card["phase"], "quest_item_use");
    EXPECT_EQ(su::bind_story_target(w.data_root, inventory_entry(StoryBindingWorld::ITEM), frame, node)["phase"], "quest_item_ui");
    // A story box on a story node is no use to an item node, and the reverse.
    EXPECT_EQ(bound_kind(item_card(StoryBindingWorld::ITEM), w.frame(w.story_program(StoryBindingWorld::four_rows())), StoryBindingWorld::node()),
              su::MSG_STORY_REQUIRED);
}

TEST(StoryBinding, APendingInputForAnotherCardStopsNewInput) {
    StoryBindingWorld w;
    json frame = w.frame(w.item_program(2));
    const json node = StoryBindingWorld::node("objective.use_quest_item");
    const json first = su::bind_story_target(w.data_root, item_card(StoryBindingWorld::ITEM, 9100), frame, node);
    frame["pending_input"] = {
        {"node_id", "story-node"},
        {"planner_receipt",
         {{"node_id", "story-node"},
          {"observed_at", "2026-12-17T10:00:03+00:00"},
          {"expected_effect",
           {{"story_binding",
             {{"binding_kind", first["binding_kind"]}, {"goal_scope", first["goal_scope"]}, {"actual_ui", first["actual_ui"]}, {"server_quest_owner_read", false}}}}}}}};
    EXPECT_EQ(bound_kind(item_card(StoryBindingWorld::ITEM, 9100), frame, node), su::KIND_CARD);
    EXPECT_EQ(bound_kind(item_card(StoryBindingWorld::ITEM, 9200), frame, node), su::MSG_NO_RESEND);
    json record = item_card(StoryBindingWorld::ITEM, 9200);
    testing::story_control(record);
    EXPECT_EQ(error_text([&] { su::build_story_proposal(w.data_root, record, frame, node); }), su::MSG_NO_RESEND);
}

// The proposal of a record whose probe was sent and seen: the click.
json story_click(json record, json frame, const json& node) {
    testing::story_control(record);
    const json probe = su::build_story_proposal(TORVEK_BIN_DIR, record, frame, node);
    testing::story_probe_seen(record, frame, probe.at("action_proposals").at("story-node").at("action"));
    return su::build_story_proposal(TORVEK_BIN_DIR, record, frame, node);
}

TEST(StoryProposal, TheFirstInputIsAGuardedProbeOfTheStagesControl) {
    StoryBindingWorld w;
    json record = story_box(story_four_pages());
    testing::story_control(record);
    const json made = su::build_story_proposal(w.data_root, record, w.frame(w.story_program(StoryBindingWorld::four_rows())), StoryBindingWorld::node());
    const json& proposal = made["action_proposals"]["story-node"];
    EXPECT_EQ(proposal["status"], "ready");
    EXPECT_EQ(proposal["action"]["kind"], "pointer_probe");
    EXPECT_EQ(proposal["action"]["role"], "story.next");
    EXPECT_EQ(proposal["action"]["source_rect"], json({400, 600, 600, 660}));
    EXPECT_EQ(proposal["action"]["safe_rect"], json({0, 0, 2880, 1620}));
    EXPECT_EQ(proposal["action"]["probe_context"]["source_guard_kind"], "story-ui");
    EXPECT_EQ(proposal["action"]["probe_context"]["target_id"], "story.next");
    EXPECT_EQ(proposal["action"]["probe_context"]["node_id"], "story-node");
    EXPECT_EQ(proposal["expected_effect"]["phase"], "pointer_probe");
    EXPECT_EQ(proposal["expected_effect"]["story_binding"]["binding_kind"], su::KIND_CONTENT);
    // The state proof of what is on screen, and no probe proof before a probe.
    ASSERT_EQ(made["ui_effect_proofs"].size(), 1u);
    EXPECT_EQ(made["ui_effect_proofs"][0]["fields"]["page_index"], 0);
    EXPECT_EQ(made["missing"], json::array());
}

TEST(StoryProposal, TheClickExpectsWhatItsStageChanges) {
    StoryBindingWorld w;
    const json frame = w.frame(w.story_program(StoryBindingWorld::four_rows()));
    const std::string fingerprint = su::digest(story_four_pages());
    const auto at = [](const std::string& stage, int index, bool shown) {
        json r = story_box(story_four_pages(), stage);
        r["pointer_semantics"]["page_index"] = index;
        r["pointer_semantics"]["show_buttons"] = shown;
        return r;
    };
    struct Case {
        const char* stage;
        json record;
        json fields;
    };
    const std::vector<Case> cases = {
        {"next", at("next", 1, true),
         {{"ui_pointer", 7000}, {"handle", 7100}, {"pages_fingerprint", fingerprint}, {"page_index", 2}, {"visible", true}}},
        {"reveal", at("reveal", 1, false),
         {{"ui_pointer", 7000}, {"handle", 7100}, {"pages_fingerprint", fingerprint}, {"page_index", 1}, {"show_buttons", true}, {"visible", true}}},
        {"close", at("close", 3, true), {{"ui_pointer", 7000}, {"handle", 7100}, {"pages_fingerprint", fingerprint}, {"visible", false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        const json made = story_click(c.record, frame, StoryBindingWorld::node());
        const json& proposal = made["action_proposals"]["story-node"];
        EXPECT_EQ(proposal["action"]["kind"], "pointer_click");
        EXPECT_EQ(proposal["action"]["role"], std::string("story.") + c.stage);
        EXPECT_EQ(proposal["expected_effect"]["phase"], "story_read");
        EXPECT_EQ(proposal["expected_effect"]["fields"], c.fields);
        EXPECT_EQ(proposal["expected_effect"]["changed_fields"], json::object());
        // The click carries the sent probe's proof beside the state proof.
        EXPECT_EQ(made["ui_effect_proofs"].size(), 2u);
    }
}

TEST(StoryProposal, AUseClickExpectsTheObjectiveToMove) {
    StoryBindingWorld w;
    const json node = StoryBindingWorld::node("objective.use_quest_item");
    const json counted = story_click(item_card(StoryBindingWorld::ITEM), w.frame(w.item_program(2)), node);
    EXPECT_EQ(counted["action_proposals"]["story-node"]["expected_effect"]["changed_fields"], json({{"objective_count", 2}}));
    EXPECT_EQ(counted["action_proposals"]["story-node"]["expected_effect"]["fields"], json::object());
    const json unconfirmed = story_click(item_card(StoryBindingWorld::ITEM), w.frame(w.item_program()), node);
    EXPECT_EQ(unconfirmed["action_proposals"]["story-node"]["expected_effect"]["fields"], json({{"objective_complete", true}}));
    EXPECT_EQ(unconfirmed["action_proposals"]["story-node"]["expected_effect"]["changed_fields"], json::object());
}

TEST(StoryProposal, NoControlNoInputAndNoSafeAreaNoProposal) {
    StoryBindingWorld w;
    const json frame = w.frame(w.story_program(StoryBindingWorld::four_rows()));
    // A box without a candidate (its control not reachable) proposes nothing but proves its state.
    json waiting = story_box(story_four_pages());
    waiting["missing"] = {"single_story_page_waits_current_native_timer_or_finish_effect"};
    const json made = su::build_story_proposal(w.data_root, waiting, frame, StoryBindingWorld::node());
    EXPECT_EQ(made["action_proposals"], json::object());
    EXPECT_EQ(made["ui_effect_proofs"].size(), 1u);
    EXPECT_EQ(made["missing"], waiting["missing"]);

    json unsafe = frame;
    unsafe.erase("safe_rect");
    json record = story_box(story_four_pages());
    testing::story_control(record);
    EXPECT_EQ(error_text([&] { su::build_story_proposal(w.data_root, record, unsafe, StoryBindingWorld::node()); }), su::MSG_SAFE_RECT);
}

TEST(StoryCloseEffect, OnlyALaterAbsenceAfterACloseClickConfirmsIt) {
    StoryBindingWorld w;
    const json program = w.story_program(StoryBindingWorld::four_rows());
    const json actual = {{"ui_pointer", 7000}, {"handle", 7100}, {"pages_fingerprint", su::digest(story_four_pages())}};
    const auto pending = [&](const json& phase, const json& fields) {
        json frame = w.frame(program);
        frame["pending_input"] = {{"node_id", "story-node"},
                                  {"session_id", "session-1"},
                                  {"planner_receipt",
                                   {{"node_id", "story-node"},
                                    {"observed_at", "2026-12-17T10:00:03+00:00"},
                                    {"expected_effect",
                                     {{"phase", phase},
                                      {"fields", fields},
                                      {"source_revision", "story-ui-synthetic-1"},
                                      {"story_binding", {{"binding_kind", su::KIND_CONTENT}, {"goal_scope", story_read::goal_scope(program)}, {"actual_ui", actual}}}}}}}};
        return frame;
    };
    const auto absent = [](const std::string& observed_at) {
        json r = StoryBindingWorld::common({{"present", false}, {"absence_confirmed", true}, {"missing", json::array()}}, observed_at);
        r["source_hash"] = "story-ui-synthetic-1";
        return r;
    };
    json close_fields = actual;
    close_fields["visible"] = false;
    const json click = pending("story_read", close_fields);
    const json proofs = su::absent_story_effect(w.data_root, absent(StoryBindingWorld::SEEN), click, StoryBindingWorld::node());
    ASSERT_EQ(proofs.size(), 1u);
    EXPECT_EQ(proofs[0]["fields"], close_fields);
    EXPECT_EQ(proofs[0]["phase"], "story_read");
    EXPECT_EQ(proofs[0]["binding_kind"], su::KIND_CONTENT);
    EXPECT_EQ(su::absent_story_effect(w.data_root, absent("2026-12-17T10:00:03+00:00"), click, StoryBindingWorld::node()), json::array());
    const json probe = pending("pointer_probe", {{"pointer_verified", true}});
    EXPECT_EQ(su::absent_story_effect(w.data_root, absent(StoryBindingWorld::SEEN), probe, StoryBindingWorld::node()), json::array());
    // The close check stands on the same lease as the binding.
    json unleased = click;
    unleased["input_owner"]["continuous"] = false;
    EXPECT_EQ(error_text([&] { su::absent_story_effect(w.data_root, absent(StoryBindingWorld::SEEN), unleased, StoryBindingWorld::node()); }), su::MSG_LEASE);
}

TEST(StoryItemEntryEffect, AnOpeningIsConfirmedByTheLaterScreen) {
    StoryBindingWorld w;
    const json program = w.item_program(2);
    const json node = StoryBindingWorld::node("objective.use_quest_item");
    json frame = w.frame(program);
    frame["pending_input"] = {{"node_id", "story-node"},
                              {"planner_receipt",
                               {{"node_id", "story-node"},
                                {"observed_at", "2026-12-17T10:00:03+00:00"},
                                {"expected_effect",
                                 {{"phase", "quest_item_ui"},
                                  {"source_revision", "story-ui-synthetic-1"},
                                  {"item_card_open_binding",
                                   {{"binding_kind", su::KIND_ENTRY},
                                    {"goal_scope", story_read::goal_scope(program)},
                                    {"actual_ui", {{"fake_item_id", StoryBindingWorld::ITEM}}}}}}}}}};
    const json card = item_card(StoryBindingWorld::ITEM);
    const json fields = su::observed_fields(card, program);
    EXPECT_EQ(fields["card_visible"], true);
    const json proofs = su::item_entry_effect(w.data_root, card, frame, node, fields);
    ASSERT_EQ(proofs.size(), 1u);
    EXPECT_EQ(proofs[0]["phase"], "quest_item_ui");
    EXPECT_EQ(proofs[0]["fields"], fields);
    json other = fields;
    other["fake_item_id"] = 4502;
    EXPECT_EQ(su::item_entry_effect(w.data_root, card, frame, node, other), json::array());
    json early = card;
    early["observed_at"] = "2026-12-17T10:00:03+00:00";
    EXPECT_EQ(su::item_entry_effect(w.data_root, early, frame, node, fields), json::array());
}

}  // namespace
}  // namespace torvek2
