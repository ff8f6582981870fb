// The character's own dialogue: the static name table check against the
// client folder, and the pure checks over one dialogue snapshot (validation,
// condition support, selection binding, revisions and UI progress).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/client_files.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/memory/client_byte_range.hpp"
#include "torvek2/observers/dialogue_binding.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace db = dialogue_binding;

constexpr const char* CAPTURED = "2026-12-16T03:00:01+00:00";
constexpr const char* STARTED_AT = "2026-12-16T01:00:00.250000+00:00";

json condition(const std::string& type, const json& payload = json::object()) {
    json row = {{"type", type}, {"namespace", "MM.QDBL.CodeGenerated"}, {"action_owner", false}};
    row.update(payload);
    return row;
}

json selection(int index, const std::string& keyword, bool enabled = true) {
    return {{"selection_index", index},
            {"type", {{"value", 1}, {"name", "Keyword"}}},
            {"keyword_name", keyword},
            {"dialogue_id", 900 + index},
            {"enabled", enabled}};
}

json play_data() {
    return {{"dialogue_id", 51001},
            {"npc_id", 10101},
            {"action", {{"type", "AcceptQuestDialogueActionData"}, {"namespace", "MM.QDBL.CodeGenerated"}, {"branches", json::array()}}},
            {"conditions", json::array({condition("QuestAcceptableDialogueConditionData", {{"quest_name", "AB_Caitin_GatherableEgg"}})})}};
}

// A stable, settled dialogue read half a second before the frame's capture.
json snapshot() {
    return {{"source", db::SOURCE},
            {"stable", true},
            {"observed_at", "2026-12-16T03:00:00.500000+00:00"},
            {"pid", 4242},
            {"process_started_at", STARTED_AT},
            {"identity", {{"character_id", "77001"}, {"name", "테스터"}}},
            {"present", true},
            {"player",
             {{"dialogue_index", 2},
              {"is_active", true},
              {"is_reloading", false},
              {"triggered_by_quest_acceptable", true},
              {"current_npc_id", 10101},
              {"target_object_id", 3001},
              {"target_entity_key", nullptr},
              {"play_data", play_data()}}},
            {"replicated",
             {{"is_playing", true},
              {"dialogue_index", 2},
              {"prompt_index", 1},
              {"triggered_by_quest_acceptable", true},
              {"prompt_type", {{"value", 3}, {"name", "AcceptQuest"}}},
              {"target_object_id", 3001},
              {"play_data", play_data()},
              {"selections", json::array({selection(0, "수락"), selection(1, "거절")})}}}};
}

json frame() {
    return {{"pid", 4242},
            {"captured_at", CAPTURED},
            {"session_id", "session-1"},
            {"character_id", "77001"},
            {"process_started_at", STARTED_AT}};
}

using Edit = std::function<void(json& snapshot, json& frame)>;

TEST(DialogueValidationTest, ReasonsComeInTheirOrderAndAnUnreadValueIsNeverFalse) {
    struct Case {
        std::string name;
        Edit edit;
        std::vector<std::string> reasons;
    };
    const std::vector<Case> cases = {
        {"valid", [](json&, json&) {}, {}},
        {"not stable", [](json& s, json&) { s["stable"] = false; }, {"stable_current_owned_dialogue_required"}},
        {"stable unread", [](json& s, json&) { s.erase("stable"); }, {"stable_current_owned_dialogue_required"}},
        {"other character", [](json& s, json&) { s["identity"]["character_id"] = "77002"; }, {"dialogue_character_mismatch"}},
        {"character compared as text", [](json& s, json&) { s["identity"]["character_id"] = 77001; }, {}},
        {"frame without process start", [](json&, json& f) { f.erase("process_started_at"); }, {"dialogue_process_mismatch"}},
        {"other process", [](json& s, json&) { s["process_started_at"] = "2026-12-16T01:00:00+00:00"; }, {"dialogue_process_mismatch"}},
        {"read 0.6 s after capture", [](json& s, json&) { s["observed_at"] = "2026-12-16T03:00:01.600000+00:00"; }, {"dialogue_read_not_current"}},
        {"read 0.5 s after capture", [](json& s, json&) { s["observed_at"] = "2026-12-16T03:00:01.500000+00:00"; }, {}},
        {"read 4.9 s before capture", [](json& s, json&) { s["observed_at"] = "2026-12-16T02:59:56.100000+00:00"; }, {}},
        {"read 5.1 s before capture", [](json& s, json&) { s["observed_at"] = "2026-12-16T02:59:55.900000+00:00"; }, {"dialogue_read_not_current"}},
        {"frame of no session", [](json&, json& f) { f.erase("session_id"); }, {"dialogue_read_not_current"}},
        {"replicated absent: reasons so far and then not present",
         [](json& s, json&) {
             s["stable"] = false;
             s["replicated"] = nullptr;
             s["present"] = false;
         },
         {"stable_current_owned_dialogue_required", "current_dialogue_not_present"}},
        {"present flag unread", [](json& s, json&) { s.erase("present"); }, {"current_dialogue_not_present"}},
        {"reloading", [](json& s, json&) { s["player"]["is_reloading"] = true; }, {"current_dialogue_not_settled"}},
        {"reloading unread", [](json& s, json&) { s["player"].erase("is_reloading"); }, {"current_dialogue_not_settled"}},
        {"not playing", [](json& s, json&) { s["replicated"]["is_playing"] = false; }, {"current_dialogue_not_settled"}},
        {"index differs", [](json& s, json&) { s["replicated"]["dialogue_index"] = 3; }, {"player_replicated_dialogue_index_mismatch"}},
        {"unsupported condition on both sides",
         [](json& s, json&) {
             for (json* side : {&s["player"], &s["replicated"]}) (*side)["play_data"]["conditions"].push_back(condition("LevelDialogueConditionData"));
         },
         {"dialogue_condition_unsupported:LevelDialogueConditionData"}},
        {"replicated condition list missing",
         [](json& s, json&) { s["replicated"]["play_data"].erase("conditions"); },
         {"dialogue_conditions_current_list_missing", "player_replicated_play_data_mismatch"}},
        {"player play data absent",
         [](json& s, json&) { s["player"]["play_data"] = nullptr; },
         {"dialogue_conditions_current_list_missing", "player_replicated_play_data_mismatch"}},
        {"other action", [](json& s, json&) { s["player"]["play_data"]["action"] = nullptr; }, {"player_replicated_play_data_mismatch"}},
        {"player at another NPC", [](json& s, json&) { s["player"]["current_npc_id"] = 10102; }, {"current_dialogue_npc_mismatch"}},
        {"one side targets an object", [](json& s, json&) { s["replicated"]["target_object_id"] = nullptr; }, {"player_replicated_target_object_mismatch"}},
        {"neither targets an object",
         [](json& s, json&) {
             s["replicated"]["target_object_id"] = nullptr;
             s["player"]["target_object_id"] = nullptr;
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json s = snapshot();
        json f = frame();
        c.edit(s, f);
        EXPECT_EQ(db::validate_current_dialogue(s, f), c.reasons);
    }
}

TEST(DialogueValidationTest, ConditionsNeedASupportedKindAndItsWholePayload) {
    const json quest = {{"quest_name", "AB_Caitin_GatherableEgg"}};
    const json objective = {{"quest_name", "AB_Caitin_GatherableEgg"}, {"step_id", 1}, {"objective_index", 1}};
    struct Case {
        std::string name;
        json play;
        std::vector<std::string> gaps;
    };
    const std::vector<Case> cases = {
        {"no play data", nullptr, {"dialogue_conditions_current_list_missing"}},
        {"empty play data", json::object(), {"dialogue_conditions_current_list_missing"}},
        {"no conditions", {{"conditions", json::array()}}, {}},
        {"all four supported",
         {{"conditions",
           {condition("ArbeitReceivingDialogueConditionData", quest), condition("QuestAcceptableDialogueConditionData", quest),
            condition("QuestObjectiveInProgressDialogueConditionData", objective),
            condition("QuestObjectiveWaitingForAchieveDialogueConditionData", objective)}}},
         {}},
        {"null quest name",
         {{"conditions", {condition("QuestAcceptableDialogueConditionData", {{"quest_name", nullptr}})}}},
         {"dialogue_condition_payload_missing:QuestAcceptableDialogueConditionData:quest_name"}},
        {"objective condition without step and objective",
         {{"conditions", {condition("QuestObjectiveInProgressDialogueConditionData", quest)}}},
         {"dialogue_condition_payload_missing:QuestObjectiveInProgressDialogueConditionData:step_id",
          "dialogue_condition_payload_missing:QuestObjectiveInProgressDialogueConditionData:objective_index"}},
        {"unsupported kind, payload unasked",
         {{"conditions", {condition("ItemOwnedDialogueConditionData")}}},
         {"dialogue_condition_unsupported:ItemOwnedDialogueConditionData"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(db::condition_support_gaps(c.play), c.gaps);
    }
}

json ui_row(int index, const std::string& text, const std::string& keyword_id, bool enabled = true) {
    return {{"selection_index", index}, {"type", {{"value", 1}, {"name", "Keyword"}}}, {"enabled", enabled}, {"text", text}, {"keyword_id", keyword_id}};
}

json current_ui() {
    return {{"layout_snapshot",
             {{"details",
               {{"dialogue_context",
                 {{"prompt_type", {{"value", 3}, {"name", "AcceptQuest"}}},
                  {"keyword_rows", json::array({ui_row(0, "수락", "kw.accept"), ui_row(1, "거절", "kw.decline")})}}}}}}}};
}

json descriptor() {
    return {{"keywordId", "kw.accept"}, {"displayName", "수락"}, {"isEnable", true}, {"onClickEvent", {{"event_present", true}, {"event_id", 5}}}};
}

TEST(DialogueSelectionTest, TheKeywordButtonBindsOneRowOfTheSameOrderedPrompt) {
    using UiEdit = std::function<void(json& snapshot, json& ui, json& descriptor)>;
    struct Case {
        std::string name;
        UiEdit edit;
        std::vector<std::string> reasons;
    };
    const auto rows = [](json& ui) -> json& { return ui["layout_snapshot"]["details"]["dialogue_context"]["keyword_rows"]; };
    const std::vector<Case> cases = {
        {"unsupported condition",
         [](json& s, json&, json&) { s["replicated"]["play_data"]["conditions"].push_back(condition("LevelDialogueConditionData")); },
         {"dialogue_condition_unsupported:LevelDialogueConditionData"}},
        {"prompt type name differs",
         [](json&, json& ui, json&) { ui["layout_snapshot"]["details"]["dialogue_context"]["prompt_type"]["name"] = "Normal"; },
         {"ui_replicated_prompt_type_mismatch"}},
        {"one row more on screen", [&](json&, json& ui, json&) { rows(ui).push_back(ui_row(2, "대화", "kw.talk")); }, {"ui_replicated_prompt_count_mismatch"}},
        {"rows in another order",
         [&](json&, json& ui, json&) {
             rows(ui) = json::array({ui_row(0, "거절", "kw.decline", false), ui_row(1, "수락", "kw.accept")});
         },
         {"ui_replicated_prompt_order_mismatch"}},
        {"duplicate keyword id and caption",
         [&](json&, json& ui, json&) {
             rows(ui)[1]["keyword_id"] = "kw.accept";
             rows(ui)[1]["text"] = "수락";
         },
         {"current_keyword_name_descriptor_not_unique"}},
        {"empty keyword id", [](json&, json&, json& d) { d["keywordId"] = ""; }, {"current_keyword_name_descriptor_not_unique"}},
        {"caption differs", [](json&, json&, json& d) { d["displayName"] = "수락하기"; }, {"current_keyword_name_descriptor_not_unique"}},
        {"Boolean selection index",
         [&](json& s, json& ui, json&) {
             rows(ui)[0]["selection_index"] = false;
             s["replicated"]["selections"][0]["selection_index"] = false;
         },
         {"current_keyword_selection_index_invalid"}},
        {"replicated selection disabled",
         [&](json& s, json& ui, json&) {
             rows(ui)[0]["enabled"] = false;
             s["replicated"]["selections"][0]["enabled"] = false;
         },
         {"current_keyword_disabled"}},
        {"descriptor disabled", [](json&, json&, json& d) { d["isEnable"] = false; }, {"current_keyword_disabled"}},
        {"no callback", [](json&, json&, json& d) { d["onClickEvent"]["event_present"] = false; }, {"current_keyword_callback_missing"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json s = snapshot();
        json ui = current_ui();
        json d = descriptor();
        c.edit(s, ui, d);
        const auto [bound, reasons] = db::bind_current_selection(s, ui, d);
        EXPECT_EQ(reasons, c.reasons);
        EXPECT_TRUE(bound.is_null());
    }

    json second = descriptor();
    second["keywordId"] = "kw.decline";
    second["displayName"] = "거절";
    const auto [bound, reasons] = db::bind_current_selection(snapshot(), current_ui(), second);
    EXPECT_TRUE(reasons.empty());
    json expected = selection(1, "거절");
    expected.update(json{{"keyword_id", "kw.decline"}, {"prompt_index", 1}, {"dialogue_index", 2}, {"selection_identity_verified", true}});
    EXPECT_EQ(bound, expected);
}

TEST(DialogueRevisionTest, TheProgramRevisionSeesTheProgramAndTheUiRevisionDoesNot) {
    const json s = snapshot();
    const std::string ui = db::dialogue_fingerprint(s, false);
    const std::string program = db::dialogue_fingerprint(s);
    EXPECT_EQ(program.size(), 64u);
    EXPECT_NE(ui, program);

    // Times, addresses and condition bookkeeping leave both alone.
    json moved = s;
    moved["observed_at"] = "2026-12-16T03:00:00.900000+00:00";
    moved["replicated"]["play_data"]["conditions"][0]["action_owner"] = true;
    moved["player"]["play_data"] = nullptr;
    EXPECT_EQ(db::dialogue_fingerprint(moved, false), ui);
    EXPECT_EQ(db::dialogue_fingerprint(moved), program);

    // Another prompt changes both; another condition only the program's.
    json advanced = s;
    advanced["replicated"]["prompt_index"] = 2;
    EXPECT_NE(db::dialogue_fingerprint(advanced, false), ui);
    EXPECT_NE(db::dialogue_fingerprint(advanced), program);
    json reworded = s;
    reworded["replicated"]["play_data"]["conditions"][0]["quest_name"] = "AB_Duncan_VillageErrands";
    EXPECT_EQ(db::dialogue_fingerprint(reworded, false), ui);
    EXPECT_NE(db::dialogue_fingerprint(reworded), program);

    // The digest is of the compact sorted text with Korean written as itself.
    json closed = {{"present", false}};
    const json record = {{"dialogue_id", nullptr},      {"dialogue_index", nullptr}, {"is_active", nullptr},  {"is_playing", nullptr},
                         {"npc_id", nullptr},           {"present", false},          {"prompt_index", nullptr}, {"selections", json::array()},
                         {"target_entity_key", nullptr}, {"target_object_id", nullptr}};
    EXPECT_EQ(db::dialogue_fingerprint(closed, false), base::sha256_hex(record.dump()));
    json korean = s;
    korean["replicated"]["selections"] = json::array({selection(0, "수락")});
    const json& row = korean["replicated"]["selections"][0];
    const std::string text = "{\"dialogue_id\":51001,\"dialogue_index\":2,\"is_active\":true,\"is_playing\":true,\"npc_id\":10101,"
                             "\"present\":true,\"prompt_index\":1,\"selections\":[" +
                             row.dump() + "],\"target_entity_key\":null,\"target_object_id\":3001}";
    EXPECT_NE(text.find("수락"), std::string::npos);
    EXPECT_EQ(db::dialogue_fingerprint(korean, false), base::sha256_hex(text));
}

TEST(DialogueRevisionTest, ProgressIsProvenOnlyForThisFramesOwnedReadOfTheNode) {
    const json node = {{"id", "n-accept"}, {"op", "dialogue.accept"}, {"quest_id", 7658096}};
    const json owner = {{"node_id", "n-accept"}, {"quest_id", 7658096}, {"instance_id", 88}, {"accept_time", 0},
                        {"step_id", 1},          {"objective_index", 0}, {"source_revision", "rev"}};
    const json expected = db::expected_dialogue_progress(snapshot(), owner);
    EXPECT_EQ(expected["kind"], "ui_state");
    EXPECT_EQ(expected["phase"], "dialogue_selection_progress");
    EXPECT_EQ(expected["changed_fields"], json({{"dialogue_program_revision", db::dialogue_fingerprint(snapshot())}}));
    EXPECT_EQ(expected["instance_id"], 88);

    // The same dialogue proves nothing changed; a closed one is progress.
    const json same = db::current_dialogue_effect(snapshot(), frame(), node, owner);
    ASSERT_TRUE(same.is_object());
    EXPECT_EQ(same["fields"]["dialogue_program_revision"], expected["changed_fields"]["dialogue_program_revision"]);
    json closed = snapshot();
    closed["present"] = false;
    closed["replicated"] = nullptr;
    const json proof = db::current_dialogue_effect(closed, frame(), node, owner);
    ASSERT_TRUE(proof.is_object());
    EXPECT_NE(proof["fields"]["dialogue_program_revision"], expected["changed_fields"]["dialogue_program_revision"]);
    EXPECT_EQ(proof["fields"]["dialogue_present"], false);
    EXPECT_EQ(proof["quest_completion_inferred"], false);
    EXPECT_EQ(proof["session_id"], "session-1");
    EXPECT_EQ(proof["process_started_at"], STARTED_AT);

    const std::vector<std::pair<std::string, Edit>> refused = {
        {"unstable", [](json& s, json&) { s["stable"] = false; }},
        {"other character", [](json&, json& f) { f["character_id"] = "77002"; }},
        {"other process", [](json&, json& f) { f["process_started_at"] = "2026-12-16T01:00:01+00:00"; }},
        {"other source", [](json& s, json&) { s["source"] = "ui"; }},
    };
    for (const auto& [name, edit] : refused) {
        SCOPED_TRACE(name);
        json s = snapshot();
        json f = frame();
        edit(s, f);
        EXPECT_TRUE(db::current_dialogue_effect(s, f, node, owner).is_null());
    }
    json other_node = node;
    other_node["id"] = "n-report";
    EXPECT_TRUE(db::current_dialogue_effect(snapshot(), frame(), other_node, owner).is_null());
}

// The shipped binding document over the synthetic client.
struct ShippedClient {
    fixtures::TempDir dir;
    paths::RootSourceScope shipped{[] { return fs::path(TORVEK_BIN_DIR); }};
    fixtures::ClientFolder client = fixtures::write_synthetic_client(dir / "client");
    json binding = db::dialogue_rules(TORVEK_BIN_DIR).at("static_name_binding");
};

TEST(DialogueNameSourceTest, TheShippedNameTableRangeIsVerifiedOnTheSyntheticClient) {
    ShippedClient kit;
    const json check = db::name_source_check(kit.binding, kit.client.root);
    EXPECT_EQ(check["verified"], true);
    EXPECT_EQ(check["raw_sha256"], kit.binding["raw_sha256"]);
    EXPECT_EQ(check["length"], kit.binding["source_range"]["length"]);
    EXPECT_EQ(check["offset"], kit.binding["source_range"]["offset"]);
    EXPECT_EQ(check["kind"], kit.binding["kind"]);
    EXPECT_EQ(db::dialogue_rules(TORVEK_BIN_DIR)["game_assembly_sha256"], fixtures::synthetic_game_assembly_sha256());
    EXPECT_EQ(db::dialogue_rules(TORVEK_BIN_DIR)["metadata_sha256"], fixtures::synthetic_metadata_sha256());
}

// The name range is hashed once per file identity: an unchanged file is
// not read again, a file replaced or written since is, and its new bytes
// decide.
TEST(DialogueNameSourceTest, AnUnchangedNameFileIsHashedOnceAndAChangedOneReadAgain) {
    ShippedClient kit;
    const std::string pinned = fixtures::synthetic_qdbl_preload();
    std::string changed = pinned;
    changed[kit.binding["source_range"]["offset"].get<std::size_t>() + 5] ^= 0x01;
    const fs::path file = kit.client.qdbl_preload();
    const auto check = [&kit] { return db::name_source_check(kit.binding, kit.client.root); };

    EXPECT_EQ(check()["verified"], true);
    const std::uint64_t hashed = mini_torvek::client_range_digest_reads();
    EXPECT_EQ(check()["verified"], true);
    EXPECT_EQ(mini_torvek::client_range_digest_reads(), hashed);

    // Each write gets a modification time of its own, so no two versions
    // can share one identity through the clock's granularity.
    const auto first_stamp = fs::last_write_time(file);
    int writes = 0;
    const auto stamp = [&](const fs::path& written) { fs::last_write_time(written, first_stamp + std::chrono::seconds(++writes)); };
    struct Change {
        std::string name;
        std::function<void(const std::string& bytes)> write;
    };
    const std::vector<Change> changes = {
        {"replaced by a new file", [&](const std::string& bytes) {
             fixtures::write_text(kit.dir / "next", bytes);
             stamp(kit.dir / "next");
             fs::rename(kit.dir / "next", file);
         }},
        {"written in place", [&](const std::string& bytes) {
             fixtures::write_text(file, bytes);
             stamp(file);
         }},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        c.write(changed);
        const json refused = check();
        EXPECT_EQ(refused["verified"], false);
        EXPECT_NE(refused["raw_sha256"], kit.binding["raw_sha256"]);
        c.write(pinned);
        EXPECT_EQ(check()["verified"], true);
    }
}

// A range once resolved inside the client is not resolved again while its
// path holds no link; a folder on the way swapped for a link leading out
// of the client (the same file behind it) refuses as a fresh check would,
// and the same folder moved back verifies again.
TEST(DialogueNameSourceTest, AFolderOnTheNamePathSwappedForALinkOutOfTheClientRefuses) {
    ShippedClient kit;
    const auto check = [&kit] { return db::name_source_check(kit.binding, kit.client.root); };
    const fs::path folder = kit.client.qdbl_preload().parent_path();
    EXPECT_EQ(check()["verified"], true);
    EXPECT_EQ(check()["verified"], true);

    fs::rename(folder, kit.dir / "moved");
    fs::create_directory_symlink(kit.dir / "moved", folder);
    const json refused = check();
    EXPECT_EQ(refused["verified"], false);
    EXPECT_EQ(refused["missing"], "static_name_source_path_outside_client");
    EXPECT_FALSE(refused.contains("raw_sha256"));

    fs::remove(folder);
    fs::rename(kit.dir / "moved", folder);
    EXPECT_EQ(check()["verified"], true);
}

TEST(DialogueNameSourceTest, ARangeOutsideTheClientOrItsBoundsIsNeverRead) {
    ShippedClient kit;
    // A file outside the client folder holding exactly the pinned bytes:
    // reading it would verify, so `verified` false shows it was not read.
    const std::string pinned = fixtures::synthetic_qdbl_preload();
    fixtures::write_text(kit.dir / "x", pinned);
    fs::create_directory_symlink(kit.dir.path(), kit.client.root / "up");
    struct Case {
        std::string name;
        json range;
    };
    const json offset = kit.binding["source_range"]["offset"];
    const json length = kit.binding["source_range"]["length"];
    const std::vector<Case> cases = {
        {"parent step", {{"blob", "../x"}, {"offset", offset}, {"length", length}}},
        {"absolute path", {{"blob", (kit.dir / "x").string()}, {"offset", offset}, {"length", length}}},
        {"link leading out", {{"blob", "up/x"}, {"offset", offset}, {"length", length}}},
        {"length 8,388,609", {{"blob", kit.binding["source_range"]["blob"]}, {"offset", offset}, {"length", 8'388'609}}},
        {"Boolean offset", {{"blob", kit.binding["source_range"]["blob"]}, {"offset", true}, {"length", length}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json binding = kit.binding;
        binding["source_range"] = c.range;
        const json check = db::name_source_check(binding, kit.client.root);
        EXPECT_EQ(check["verified"], false);
        EXPECT_FALSE(check.contains("raw_sha256"));
        EXPECT_TRUE(check["missing"].is_string());
    }

    // A good range whose bytes changed, and a file that is gone.
    std::string changed = pinned;
    changed[offset.get<std::size_t>() + 5] ^= 0x01;
    fixtures::write_text(kit.client.qdbl_preload(), changed);
    json check = db::name_source_check(kit.binding, kit.client.root);
    EXPECT_EQ(check["verified"], false);
    EXPECT_NE(check["raw_sha256"], kit.binding["raw_sha256"]);
    fs::remove(kit.client.qdbl_preload());
    check = db::name_source_check(kit.binding, kit.client.root);
    EXPECT_EQ(check["verified"], false);
    EXPECT_TRUE(check["missing"].is_string());
}

}  // namespace
}  // namespace torvek2
