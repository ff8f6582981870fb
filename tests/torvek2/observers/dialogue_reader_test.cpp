// The dialogue reader: opt-in, one session per read closed before the joins,
// validation first, then the owner of a talk, accept or report dialogue with
// its one keyword button, or an owned selection request when no quest owner
// is provable, and the UI progress of a selection sent earlier.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dialogue_kit.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "torvek2/observers/dialogue_reader.hpp"

namespace torvek2 {
namespace {

using nlohmann::json;
namespace dr = dialogue_reader;
using testing::dialogue_node;
using testing::QUEST;
using testing::RequestWorld;

// A session that answers one scripted read.
class ScriptedDialogue final : public dr::DialogueReadSession {
public:
    explicit ScriptedDialogue(std::function<json()> read) : read_(std::move(read)) {}
    json current_dialogue() override { return read_(); }

private:
    std::function<json()> read_;
};

struct ReaderWorld : testing::RequestWorld {
    std::vector<std::uint32_t> opened;
    dr::DialogueBindingReader reader(std::function<json()> read) {
        return dr::DialogueBindingReader(
            true,
            [this, read](std::uint32_t pid) {
                opened.push_back(pid);
                return std::make_unique<ScriptedDialogue>(read);
            },
            data_root);
    }
    json bound_frame() const {
        json f = frame();
        f["pid"] = 4242;
        return f;
    }
};

TEST(DialogueReaderTest, OptInBoundToThePidAndEveryReadFailureIsOneReason) {
    ReaderWorld k;
    const json refused_disabled = dr::DialogueBindingReader().read(k.bound_frame(), dialogue_node("dialogue.accept"), RequestWorld::ui());
    EXPECT_EQ(refused_disabled, json({{"missing", {"dialogue_read_disabled"}}, {"action_binding", nullptr}, {"ui_effect_proofs", json::array()}}));
    EXPECT_THROW(dr::DialogueBindingReader(true), std::invalid_argument);

    auto reader = k.reader([&] { return k.dialogue(); });
    for (const json& pid : {json(), json(0), json(-3), json("4242"), json(true)}) {
        json f = k.frame();
        f["pid"] = pid;
        EXPECT_EQ(reader.read(f, dialogue_node("dialogue.accept"), RequestWorld::ui())["missing"], json::array({"bound_dialogue_pid_required"})) << pid;
    }
    EXPECT_TRUE(k.opened.empty());
    json windowed = k.frame();
    windowed["window"] = {{"pid", 77}};
    reader.read(windowed, dialogue_node("dialogue.accept"), RequestWorld::ui());
    EXPECT_EQ(k.opened, std::vector<std::uint32_t>{77});

    auto changing = k.reader([]() -> json { throw mini_torvek::MapReadPending("Dialogue prompt changed during read"); });
    const json changed = changing.read(k.bound_frame(), dialogue_node("dialogue.accept"), RequestWorld::ui());
    EXPECT_EQ(changed, json({{"missing", {"Dialogue prompt changed during read"}}, {"action_binding", nullptr}, {"ui_effect_proofs", json::array()}}));
}

TEST(DialogueReaderTest, TheOwnerOrAnOwnedRequestOrTheReasonsWhyNeither) {
    ReaderWorld k;
    using Edit = std::function<void(json& dialogue, json& frame, json& node)>;
    struct Case {
        std::string name;
        Edit edit;
        std::vector<std::string> missing;
    };
    const std::vector<Case> cases = {
        {"accept owned", [](json&, json&, json&) {}, {}},
        {"replicated dialogue not present",
         [](json& d, json&, json&) {
             d["stable"] = false;
             d["present"] = false;
             d["replicated"] = nullptr;
         },
         {"stable_current_owned_dialogue_required", "current_dialogue_not_present"}},
        {"talk with a two-selection Confirm prompt",
         [](json& d, json&, json& n) {
             n = dialogue_node("dialogue.talk");
             d["replicated"]["prompt_type"] = {{"value", 1}, {"name", "Confirm"}};
         },
         {"talk_requires_current_single_confirm_prompt"}},
        {"talk without its Talk program", [](json&, json& f, json& n) {
             n = dialogue_node("dialogue.talk");
             f["objective_programs"] = json::array();
         },
         {"current_typed_talk_objective_owner_not_unique"}},
        {"node of another kind", [](json&, json&, json& n) { n = dialogue_node("objective.inspect"); },
         {"dialogue ownership is decided only for dialogue.talk, dialogue.accept and dialogue.report nodes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json d = k.dialogue();
        json f = k.bound_frame();
        json n = dialogue_node("dialogue.accept");
        c.edit(d, f, n);
        const json result = k.reader([d] { return d; }).read(f, n, RequestWorld::ui());
        EXPECT_EQ(result["missing"], json(c.missing));
        EXPECT_EQ(result["live_verified"], false);
        EXPECT_EQ(result["dialogue_snapshot"], d);
        if (c.name != "accept owned") {
            EXPECT_TRUE(result["action_binding"].is_null());
            continue;
        }
        const json& owner = result["action_binding"];
        EXPECT_EQ(owner["action"], "accept");
        EXPECT_EQ(owner["selection"]["keyword_id"], "kw.yes");
        EXPECT_EQ(owner["expected_effect"]["phase"], "dialogue_selection_progress");
        EXPECT_EQ(result["dialogue_offer"], owner);
        EXPECT_EQ(result["target_id"], "dialogue.accept");
        EXPECT_EQ(result["definition_context"]["missing"], json::array({"direct_dialogue_action_to_quest_definition_source_rule_required"}));
        ASSERT_EQ(result["ui_effect_proofs"].size(), 1u);
        EXPECT_EQ(result["ui_effect_proofs"][0]["fields"]["dialogue_present"], true);
    }

    // No provable quest owner: the owned request instead, with why the owner failed.
    json inactive = k.bound_frame();
    inactive["current_autoplay"]["active"] = false;
    const json dialogue = k.dialogue();
    const json requested = k.reader([dialogue] { return dialogue; }).read(inactive, dialogue_node("dialogue.accept"), RequestWorld::ui());
    EXPECT_EQ(requested["legacy_owner_missing"], json::array({"current_active_server_quest_autoplay_required"}));
    EXPECT_EQ(requested["missing"], json::array());
    EXPECT_TRUE(requested["request_binding"].is_object());
    EXPECT_EQ(requested["target_id"], "dialogue.accept");
    EXPECT_EQ(requested["selection"]["selection_index"], 0);
    EXPECT_TRUE(requested["action_binding"].is_null());
}

TEST(DialogueReaderTest, AClosedDialogueAfterASentSelectionIsUiProgressOnly) {
    ReaderWorld k;
    const json node = dialogue_node("dialogue.accept");
    const json owner = {{"node_id", node["id"]}, {"quest_id", QUEST}, {"instance_id", testing::INSTANCE}, {"accept_time", 0},
                        {"step_id", 1},          {"objective_index", 1}, {"source_revision", "rev"}};
    const json receipt = {{"planner_receipt", {{"expected_effect", dialogue_binding::expected_dialogue_progress(k.dialogue(), owner)}}}};
    json closed = k.dialogue();
    closed["present"] = false;
    closed["replicated"] = nullptr;
    const json result = k.reader([closed] { return closed; }).read(k.bound_frame(), node, RequestWorld::ui(), receipt);
    EXPECT_EQ(result["missing"], json::array({"current_dialogue_not_present"}));
    ASSERT_EQ(result["ui_effect_proofs"].size(), 1u);
    const json& proof = result["ui_effect_proofs"][0];
    EXPECT_EQ(proof["fields"]["dialogue_present"], false);
    EXPECT_NE(proof["fields"]["dialogue_program_revision"], receipt["planner_receipt"]["expected_effect"]["changed_fields"]["dialogue_program_revision"]);
    EXPECT_EQ(proof["quest_completion_inferred"], false);
}

}  // namespace
}  // namespace torvek2
