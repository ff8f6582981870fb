// The crash matrix: the job driver running a queued `arbeit` item on the
// quest world is killed (SIGKILL) at each consuming input the run sends,
// right after its ledger reservation (nothing of it went out yet) or right
// after its send is recorded; a second driver continues the item. One
// table, each row an input and a crash point. Across every row no input
// reaches the world twice (one is sent again only where none of it went
// out), the journal after the restart continues the one before it event for
// event up to the crash, and the second driver settles the interrupted send
// from the port's record. The item then ends where the run never killed
// ends, except where the kill fell inside the gathering's selection tape
// with some of its rows out: the life window stands open on no detail card,
// which shows neither a field to start the selection again from nor the
// chosen node's card, so the send's effect can neither be trusted nor the
// tape sent again, and the item ends needing attention at that node; and
// where it fell inside the processing's flow of popups, whose works and
// navigation are owned under the killed driver's input epoch: the restarted
// driver's new epoch cannot own them, so it sends nothing more and the item
// ends needing attention at the processing node. (The crafting's flow goes
// on: a restarted driver takes each input the killed one sent on its effect
// observed now.) The village errands' production inputs have rows of their
// own, on a world where that quest stands accepted at the step of their
// objective.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/game_stand_in/driven_quest_world.hpp"
#include "fixtures/group_state.hpp"
#include "fixtures/temp_dir.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t EGGS = 7658096;
constexpr std::int64_t ERRANDS = 7658101;
// An hour before the world's first moment (2026-05-01T00:00:00Z).
constexpr std::int64_t ERRANDS_ACCEPTED_AT = 1'777'590'000;

fixtures::QuestWorldOptions offering(std::int64_t quest) {
    fixtures::QuestWorldOptions o;
    o.quest_id = quest;
    return o;
}

// A world of its own offering `quest` (or, with a `step`, standing accepted
// at that catalog step, its first `credited` objectives credited by the game
// in full, `wheat` wheat in the bag and nothing else of it done yet) and the
// drivers run on it
// one after another, each until the world shows `end_when` (the page's stop
// then ends the item), or cut at `clock_limit` seconds of the world's clock
// (0: the driver's own bound) saying what it waited on.
struct CrashWorld : fixtures::DrivenQuestWorld {
    CrashWorld(std::int64_t quest_id, std::string end, int limit = 0, int at_step = 0, int credited = 0, int wheat = 0)
        : DrivenQuestWorld(TORVEK_JOB_DRIVER, offering(quest_id)), quest(quest_id), end_when(std::move(end)), clock_limit(limit), step(at_step) {
        if (step > 0) accept_at_step(step, ERRANDS_ACCEPTED_AT);
        // Each credit the game gives counts one, up to the objective's goal.
        for (int objective = 0; objective < credited; ++objective) {
            for (int last = -1;;) {
                world->credit_current(static_cast<std::size_t>(objective));
                const int count = world->state()["quests"][0]["counts"][objective].get<int>();
                if (count == last) break;
                last = count;
            }
        }
        if (wheat > 0) world->change([&](json& s) { s["bag"].push_back({{"name", "밀"}, {"category", "재료"}, {"count", wheat}, {"id", 8'000'000'001}}); });
    }
    fixtures::DriverRun drive(std::vector<std::string> options) const {
        if (!end_when.empty()) options.insert(options.begin(), {"--stop-when", end_when});
        if (clock_limit > 0) options.insert(options.begin(), {"--clock-limit", std::to_string(clock_limit)});
        // A run from a later step stops at the objective the world has no
        // screen for, once it has waited there a while; long enough for a
        // restarted driver, which does not stop gathering it cannot prove its
        // own, to see the game's gathering end by itself (the node runs dry).
        if (step > 0) options.insert(options.begin(), {"--stall-limit", "90"});
        return DrivenQuestWorld::drive(options);
    }
    json journal() const { return DrivenQuestWorld::journal(quest); }
    // Every journal of the item, by file name: its own and its material
    // supply's child runs'.
    std::map<std::string, json> journals() const {
        std::map<std::string, json> out;
        for (const auto& entry : std::filesystem::directory_iterator(storage())) {
            if (entry.path().extension() != ".json") continue;
            json read = json::parse(fixtures::read_text(entry.path()));
            if (read.is_object() && read.contains("run_id") && read.contains("events")) out[entry.path().filename().string()] = std::move(read);
        }
        return out;
    }
    // The program's consuming inputs that reached the world, by control
    // ("none": those that landed on nothing): presses, notches and keys.
    std::map<std::string, int> received() const {
        std::map<std::string, int> out;
        for (const std::string& control : presses()) ++out[control];
        for (const json& row : world->input_log()) {
            if (row["source"] == "program" && row["kind"] == "key" && !(row["flags"].get<int>() & platform::KEYEVENTF_KEYUP)) {
                ++out[row["control"].is_null() ? std::string("none") : row["control"].get<std::string>()];
            }
        }
        return out;
    }
    std::int64_t quest;
    std::string end_when;
    int clock_limit;
    int step;
};

bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// The run never killed, up to a world condition: what it sent by kind, what
// reached the world, where it ended.
struct Baseline {
    std::map<std::string, int> sent;
    std::map<std::string, int> received;
    json answer;
    double clock_seconds = 0;  // how long it took on the world's clock
    // The bound of a row's driver: a row that stopped getting anywhere fails
    // soon after the run never killed would have ended, not at the test's
    // timeout; a restart's own few settling seconds fit well inside it.
    int row_limit() const { return static_cast<int>(2 * clock_seconds) + 60; }
};
// Each is run once for all of the table's groups (fixtures/group_state.hpp):
// every group's rows stand on the same few runs.
const Baseline& baseline(std::int64_t quest, const std::string& end_when, int step, int credited = 0, int wheat = 0) {
    static std::map<std::tuple<std::int64_t, std::string, int, int, int>, Baseline> runs;
    auto at = runs.find({quest, end_when, step, credited, wheat});
    if (at != runs.end()) return at->second;
    const json made = fixtures::shared_by_groups("baseline " + std::to_string(quest) + " " + end_when + " " +
                                                     std::to_string(step) + " " + std::to_string(credited) + " " + std::to_string(wheat),
                                                 [&] {
        CrashWorld w(quest, end_when, 0, step, credited, wheat);
        const fixtures::DriverRun run = w.drive({});
        return json{{"answer", run.answer}, {"received", w.received()}, {"clock_seconds", w.clock_seconds()}};
    });
    Baseline out;
    out.answer = made["answer"];
    const json sent = out.answer.value("sent", json::object());
    for (const auto& [kind, n] : sent.items()) out.sent[kind] = n.get<int>();
    out.received = made["received"].get<std::map<std::string, int>>();
    out.clock_seconds = made["clock_seconds"].get<double>();
    return runs.emplace(std::make_tuple(quest, end_when, step, credited, wheat), std::move(out)).first->second;
}

// Where an input stands in the tape of rows it is sent with.
enum class Tape { whole, first, inner, last };

// How a driver restarted after a kill at the input goes on, where its
// effect is one the killed driver's input epoch owns.
enum class Restart {
    goes_on,               // as the run never killed
    attention_after_send,  // killed after its send: it awaits an effect only that epoch could own
    attention,             // killed at either point: the journey already holds such an effect
};

struct Input {
    const char* input;     // what the input is in the run (the control it lands on)
    const char* kind;      // the input command's kind, as the driver counts it
    int nth;               // its place among the run's inputs of that kind
    const char* end_when;  // the world condition its rows run to
    Tape tape;
    std::int64_t quest = EGGS;  // the quest the world offers
    // The egg errand's rows already crash an input of this kind on the same
    // control at the same point of its run (the map card's acceptance, the
    // map's move to an NPC): listed, not crashed again.
    bool shared = false;
    int step = 0;      // the catalog step the quest stands accepted at (0: offered)
    int credited = 0;  // the objectives of that step the game credited already
    Restart restart = Restart::goes_on;
    int wheat = 0;  // the wheat the bag holds
};

// Every consuming input the two errands send on the world, each quest's in
// run order. The egg errand: the map card acceptance, the gathering's
// selection tape in the life window and the detail card's travel link, the
// map's move to Caitin, the delivery window's pick and submit, the reward's
// confirm. The village errands, as far as the run reaches on the world: the
// same map card acceptance, the map's move that hands the talk to the
// game's auto-play, and the talk's keyword in Duncan's dialogue; from later
// steps the wheat's gathering start, the dungeon handed to the auto-play,
// the story box's paging, the bucket's use and the report's keyword.
constexpr const char* ACCEPTED = "accepted";
constexpr const char* GATHERING = "gathering";
constexpr const char* COMPLETED = "";  // no stop: the run goes to its reward
constexpr const char* TALKED = "walk-after:0:0";  // the talk credited, the auto-play walks to the next objective
constexpr const char* STORY_READ = "walk-after:2:1";  // the story credited, the auto-play walks to the next objective
// The wheat counted: the stop comes while the game still gathers, the run
// only waiting on it (a restarted driver waits for the node to run dry).
constexpr const char* WHEAT_COUNTED = "counted:1:0:3";
// The bread's detail open with the bag short of the wheat it takes (the
// crafting took what the gathering gave): the stop comes before the supply
// that follows sends anything.
constexpr const char* SHORT_OF_WHEAT = "processing-detail";
// The bread's supply back at the field: its child has opened the life
// window for the wheat (the flour crafted before took the gathering's).
constexpr const char* SUPPLY_RETURNED = "life&held:밀가루:1";
// The supply's child has gathered the two wheat (the flour beside them).
constexpr const char* SUPPLY_GATHERED = "held:밀가루:1&held:밀:2";
// The supply handed back: the parent's processing opened again on the two
// wheat (the first time the bag held none).
constexpr const char* SUPPLY_RESUMED = "processing&held:밀:2";
constexpr const char* PROCESSED = "walk-after:1:2";    // the bread credited, the auto-play walks to the next step's objective
constexpr Input INPUTS[] = {
    {"map open (hud.minimap)", "click", 1, ACCEPTED, Tape::whole},
    {"job category (map_quest_card.category.2)", "pointer_click", 1, ACCEPTED, Tape::whole},
    {"list notch 1 (map_quest_card.list)", "pointer_scroll", 1, ACCEPTED, Tape::whole},
    {"list notch 2 (map_quest_card.list)", "pointer_scroll", 2, ACCEPTED, Tape::whole},
    {"card unfold (map_quest_card.card)", "pointer_click", 2, ACCEPTED, Tape::whole},
    {"accept: the card's auto-play (map_quest_card.progress)", "pointer_click", 3, ACCEPTED, Tape::whole},
    {"life window key (key.C)", "key", 1, GATHERING, Tape::first},
    {"life skills tab (gather.tab.LivingSkill)", "click", 2, GATHERING, Tape::inner},
    {"gathering category (gather.category.daily)", "click", 3, GATHERING, Tape::inner},
    {"node list, 5 notches (gather.list.scroll)", "scroll", 1, GATHERING, Tape::inner},
    {"node list, 5 more notches (gather.list.scroll)", "scroll", 2, GATHERING, Tape::inner},
    {"node list, 5 more notches (gather.list.scroll)", "scroll", 3, GATHERING, Tape::inner},
    {"node list, 5 more notches (gather.list.scroll)", "scroll", 4, GATHERING, Tape::inner},
    {"egg nest (gather.item.egg-nest)", "click", 4, GATHERING, Tape::last},
    {"gather start: the card's travel link (gather.travel.egg-nest)", "click", 5, GATHERING, Tape::whole},
    {"map open again (hud.minimap)", "click", 6, COMPLETED, Tape::whole},
    {"Caitin's quest marker (map.marker.quest:501:1)", "click", 7, COMPLETED, Tape::whole},
    {"walk there (map.move)", "click", 8, COMPLETED, Tape::whole},
    {"delivery pick (delivery.item.0)", "pointer_click", 4, COMPLETED, Tape::whole},
    {"delivery submit (delivery.submit)", "pointer_click", 5, COMPLETED, Tape::whole},
    {"reward confirm (reward.confirm)", "pointer_click", 6, COMPLETED, Tape::whole},
    {"map open (hud.minimap)", "click", 1, TALKED, Tape::whole, ERRANDS, true},
    {"job category (map_quest_card.category.2)", "pointer_click", 1, TALKED, Tape::whole, ERRANDS, true},
    {"list notch 1 (map_quest_card.list)", "pointer_scroll", 1, TALKED, Tape::whole, ERRANDS, true},
    {"list notch 2 (map_quest_card.list)", "pointer_scroll", 2, TALKED, Tape::whole, ERRANDS, true},
    {"card unfold (map_quest_card.card)", "pointer_click", 2, TALKED, Tape::whole, ERRANDS, true},
    {"accept: the card's auto-play (map_quest_card.progress)", "pointer_click", 3, TALKED, Tape::whole, ERRANDS, true},
    {"map open again (hud.minimap)", "click", 2, TALKED, Tape::whole, ERRANDS, true},
    {"Duncan's quest marker (map.marker.quest:501:1)", "click", 3, TALKED, Tape::whole, ERRANDS, true},
    {"the talk's auto-play (map.move)", "click", 4, TALKED, Tape::whole, ERRANDS, true},
    {"talk choice: Duncan's keyword (dialogue.keyword.0)", "pointer_click", 4, TALKED, Tape::whole, ERRANDS},
    {"map open for the next objective (hud.minimap)", "click", 5, TALKED, Tape::whole, ERRANDS, true},
    {"the quest marker again (map.marker.quest:501:1)", "click", 6, TALKED, Tape::whole, ERRANDS, true},
    {"the next objective's auto-play (map.move)", "click", 7, TALKED, Tape::whole, ERRANDS, true},
    // The village errands at their second step, as far as the bread's
    // processing finds the bag short: the wheat's gathering (the selection
    // tape the egg errand's rows crash: the life window's key, the life
    // skills tab, the daily category, two scrolls of the list, the wheat
    // field), its start by the detail card's link, until the game counts
    // the wheat (a driver restarted after the link cannot stop a gathering
    // it cannot prove its own, so the bag would hold what the node gives
    // before it runs dry); then the flour's
    // crafting, a flow of popups each input opens: the crafting key, the
    // hub's skill crafting tab and cooking slot, the facility's flour row,
    // the detail's craft button and the result screen's confirm; then the
    // processing's way to the bread's detail, as the rows below crash it.
    {"errands: life window key (key.C)", "key", 1, WHEAT_COUNTED, Tape::first, ERRANDS, true, 2},
    {"errands: life skills tab (gather.tab.LivingSkill)", "click", 1, WHEAT_COUNTED, Tape::inner, ERRANDS, true, 2},
    {"errands: gathering category (gather.category.daily)", "click", 2, WHEAT_COUNTED, Tape::inner, ERRANDS, true, 2},
    {"errands: node list notches (gather.list.scroll)", "scroll", 1, WHEAT_COUNTED, Tape::inner, ERRANDS, true, 2},
    {"errands: node list, more notches (gather.list.scroll)", "scroll", 2, WHEAT_COUNTED, Tape::inner, ERRANDS, true, 2},
    {"errands: wheat field (gather.item.wheat-field)", "click", 3, WHEAT_COUNTED, Tape::last, ERRANDS, true, 2},
    {"errands: gather start, the card's travel link (gather.travel.wheat-field)", "click", 4, WHEAT_COUNTED, Tape::whole, ERRANDS, false, 2},
    {"errands: crafting key (key.K)", "key", 2, SHORT_OF_WHEAT, Tape::whole, ERRANDS, false, 2},
    {"errands: skill crafting tab (craft.hub.tab.SkillCrafting)", "click", 5, SHORT_OF_WHEAT, Tape::whole, ERRANDS, false, 2},
    {"errands: cooking slot (craft.hub.category.1)", "click", 6, SHORT_OF_WHEAT, Tape::whole, ERRANDS, false, 2},
    {"errands: flour row (craft.facility.recipe.30505)", "click", 7, SHORT_OF_WHEAT, Tape::whole, ERRANDS, false, 2},
    {"errands: craft (craft.detail.submit)", "click", 8, SHORT_OF_WHEAT, Tape::whole, ERRANDS, false, 2},
    {"errands: the crafting result's confirm (craft.result.confirm)", "pointer_click", 1, SHORT_OF_WHEAT, Tape::whole, ERRANDS, false, 2},
    {"errands: processing, the crafting key (key.K)", "key", 3, SHORT_OF_WHEAT, Tape::whole, ERRANDS, true, 2},
    {"errands: processing tab (craft.hub.tab.Altering)", "pointer_click", 2, SHORT_OF_WHEAT, Tape::whole, ERRANDS, true, 2},
    {"errands: food facility (craft.hub.facility.food)", "pointer_click", 3, SHORT_OF_WHEAT, Tape::whole, ERRANDS, true, 2},
    {"errands: bread row (alter.facility.recipe.food-01)", "pointer_click", 4, SHORT_OF_WHEAT, Tape::whole, ERRANDS, true, 2},
    // Then the bread's supply: its return to the field (the detail closed
    // by its dimmer, the facility's close), as far as its child's gathering
    // of the two wheat opens the life window (the life window's tape as
    // above, which goes out whole).
    {"errands: supply return, the detail's dimmer (alter.detail.dimmer)", "pointer_click", 5, SUPPLY_RETURNED, Tape::whole, ERRANDS, false, 2},
    {"errands: supply return, the facility's close (alter.facility.close)", "pointer_click", 6, SUPPLY_RETURNED, Tape::whole, ERRANDS, false, 2},
    {"errands: supply, life window key (key.C)", "key", 4, SUPPLY_RETURNED, Tape::first, ERRANDS, true, 2},
    {"errands: supply, life skills tab (gather.tab.LivingSkill)", "click", 9, SUPPLY_RETURNED, Tape::inner, ERRANDS, true, 2},
    {"errands: supply, gathering category (gather.category.daily)", "click", 10, SUPPLY_RETURNED, Tape::inner, ERRANDS, true, 2},
    {"errands: supply, node list notches (gather.list.scroll)", "scroll", 3, SUPPLY_RETURNED, Tape::inner, ERRANDS, true, 2},
    {"errands: supply, node list, more notches (gather.list.scroll)", "scroll", 4, SUPPLY_RETURNED, Tape::inner, ERRANDS, true, 2},
    {"errands: supply, wheat field (gather.item.wheat-field)", "click", 11, SUPPLY_RETURNED, Tape::last, ERRANDS, true, 2},
    // The child's gathering start (the wheat card's travel link), until
    // the bag holds the two wheat: a restarted driver resumes the child's
    // own run from its journal, observes on from the child's last accepted
    // observation, and its hold waits the gathering out. Then, the child's
    // goal proven, the parent resumes the bread's processing by the
    // crafting key, whose popup flow a restarted driver cannot own once
    // the key went out, and the hub's processing tab (as the processing
    // rows below crash it).
    {"errands: supply, gather start: the card's travel link (gather.travel.wheat-field)", "click", 12, SUPPLY_GATHERED, Tape::whole, ERRANDS, false, 2},
    {"errands: supply handed back, the crafting key (key.K)", "key", 5, SUPPLY_RESUMED, Tape::whole, ERRANDS, false, 2, 0, Restart::attention_after_send},
    {"errands: supply handed back, processing tab (craft.hub.tab.Altering)", "pointer_click", 7, SUPPLY_RESUMED, Tape::whole, ERRANDS, true, 2},
    // At their second step with the wheat and the flour credited and the
    // two wheat the bread takes in the bag: the processing, a flow of
    // popups as the crafting's (the crafting key, the hub's processing tab,
    // the food facility's slot, the bread's row, the detail's register),
    // then, once the work has run its time, the facility's collect-all and
    // its close; the step ends with the bread's credit, and the next one's
    // dungeon is handed to the game's auto-play (the map's open, the quest's
    // marker and its move, as the third step's rows crash them), and then
    // its story.
    {"errands: processing, the crafting key (key.K)", "key", 1, PROCESSED, Tape::whole, ERRANDS, false, 2, 2, Restart::attention_after_send, 2},
    {"errands: processing tab (craft.hub.tab.Altering)", "pointer_click", 1, PROCESSED, Tape::whole, ERRANDS, false, 2, 2, Restart::attention_after_send, 2},
    {"errands: food facility (craft.hub.facility.food)", "pointer_click", 2, PROCESSED, Tape::whole, ERRANDS, false, 2, 2, Restart::attention_after_send, 2},
    {"errands: bread row (alter.facility.recipe.food-01)", "pointer_click", 3, PROCESSED, Tape::whole, ERRANDS, false, 2, 2, Restart::attention_after_send, 2},
    {"errands: processing registration (alter.detail.register)", "pointer_click", 4, PROCESSED, Tape::whole, ERRANDS, false, 2, 2, Restart::attention_after_send, 2},
    {"errands: processing collection (alter.facility.collect)", "pointer_click", 5, PROCESSED, Tape::whole, ERRANDS, false, 2, 2, Restart::attention, 2},
    {"errands: facility closed (alter.facility.close)", "pointer_click", 6, PROCESSED, Tape::whole, ERRANDS, false, 2, 2, Restart::attention, 2},
    {"errands: map open for the dungeon (hud.minimap)", "click", 1, PROCESSED, Tape::whole, ERRANDS, true, 2, 2, Restart::goes_on, 2},
    {"errands: the quest's marker (map.marker.quest:501:1)", "click", 2, PROCESSED, Tape::whole, ERRANDS, true, 2, 2, Restart::goes_on, 2},
    {"errands: the dungeon's auto-play (map.move)", "click", 3, PROCESSED, Tape::whole, ERRANDS, true, 2, 2, Restart::goes_on, 2},
    {"errands: map open for the story (hud.minimap)", "click", 4, PROCESSED, Tape::whole, ERRANDS, true, 2, 2, Restart::goes_on, 2},
    {"errands: the quest's marker again (map.marker.quest:501:1)", "click", 5, PROCESSED, Tape::whole, ERRANDS, true, 2, 2, Restart::goes_on, 2},
    {"errands: the story's auto-play (map.move)", "click", 6, PROCESSED, Tape::whole, ERRANDS, true, 2, 2, Restart::goes_on, 2},
    // At their third step: the dungeon handed to the game's own auto-play
    // (the map's move once the quest's marker is selected), after which the
    // game fights through it on its own.
    {"errands: the dungeon's auto-play (map.move)", "click", 3, COMPLETED, Tape::whole, ERRANDS, false, 3},
    // At their third step with the dungeon credited: the story box the
    // game's auto-play opens (after the map's move, as above), paged by the
    // run: a tap on its body to show the page's buttons, Next to turn the
    // page, and on the last page Close.
    {"errands: story advance, the body's tap (story.body)", "pointer_click", 1, STORY_READ, Tape::whole, ERRANDS, false, 3, 1},
    {"errands: story advance, the page turned (story.next)", "pointer_click", 2, STORY_READ, Tape::whole, ERRANDS, false, 3, 1},
    {"errands: story advance, the box closed (story.close)", "pointer_click", 6, STORY_READ, Tape::whole, ERRANDS, false, 3, 1},
    // At their third step with the dungeon and the story credited: the
    // bucket the well gave, used from its card, after the HUD's inventory
    // button and the bucket's row in the inventory.
    {"errands: the inventory's HUD button (hud.inventory)", "pointer_click", 1, COMPLETED, Tape::whole, ERRANDS, false, 3, 2},
    {"errands: the bucket's row (inventory.item.7002)", "pointer_click", 2, COMPLETED, Tape::whole, ERRANDS, false, 3, 2},
    {"errands: quest item use, the card's Use (item_card.use)", "pointer_click", 3, COMPLETED, Tape::whole, ERRANDS, false, 3, 2},
    // At their third step with all but the report credited: the report's
    // keyword in Duncan's dialogue, which ends the quest's steps, after the
    // move that hands the walk to him to the game (the map's, as above),
    // and the reward's confirm (as the egg errand's).
    {"errands: the report's keyword (dialogue.keyword.0)", "pointer_click", 1, COMPLETED, Tape::whole, ERRANDS, false, 3, 3},
    {"errands: the reward confirm after the report (reward.confirm)", "pointer_click", 2, COMPLETED, Tape::whole, ERRANDS, true, 3, 3},
};
// Right after the ledger reservation (nothing went out yet); right after the
// send is recorded.
constexpr const char* POINTS[] = {"reserved", "sent"};

// The table covers every consuming input the run sends, and nothing it
// does not, up to each condition its rows run to.
TEST(CrashMatrix, TheTableHoldsEveryConsumingInputTheRunSends) {
    // A world's inputs (its quest from where it stands) stand in run order,
    // so a run to a later condition sends those of the earlier ones first.
    // A world standing at the third step lists only the inputs of the
    // objectives the world takes it past, so its runs are not held here.
    using Standing = std::tuple<std::int64_t, int, int, int>;
    using End = std::tuple<Standing, std::string>;
    const auto standing = [](const Input& r) { return Standing{r.quest, r.step, r.credited, r.wheat}; };
    const auto end_of = [&](const Input& r) { return End{standing(r), r.end_when}; };
    const auto held = [](const Input& r) { return r.step == 0 || r.step == 2; };
    std::vector<End> ends;
    for (const Input& r : INPUTS) {
        if (held(r) && (ends.empty() || ends.back() != end_of(r))) ends.push_back(end_of(r));
    }
    for (std::size_t e = 0; e < ends.size(); ++e) {
        const auto& [world, end_when] = ends[e];
        const auto& [quest, step, credited, wheat] = world;
        const Baseline& b = baseline(quest, end_when, step, credited, wheat);
        ASSERT_FALSE(b.sent.empty()) << b.answer.dump().substr(0, 800);
        std::map<std::string, int> table;
        std::size_t group = 0;
        for (const Input& r : INPUTS) {
            if (!held(r)) continue;
            if (end_of(r) != ends[group]) ++group;
            if (group > e) break;
            if (standing(r) == world) table[r.kind] = std::max(table[r.kind], r.nth);
        }
        const std::string at = std::to_string(quest) + " step " + std::to_string(step) + " credited " + std::to_string(credited) + " " + end_when + " ";
        EXPECT_EQ(table, b.sent) << at << json(b.received).dump();
        EXPECT_EQ(b.received.count("none"), 0u) << at << json(b.received).dump();
    }
}

using Row = std::tuple<Input, const char*>;
class CrashRow : public ::testing::TestWithParam<Row> {};

TEST_P(CrashRow, AKilledDriverIsContinuedWithoutSendingAnythingTwice) {
    const auto& [row, point] = GetParam();
    const Baseline& b = baseline(row.quest, row.end_when, row.step, row.credited, row.wheat);
    CrashWorld w(row.quest, row.end_when, b.row_limit(), row.step, row.credited, row.wheat);
    const fixtures::DriverRun first = w.drive({"--kill", std::string(point) + ":" + row.kind + ":" + std::to_string(row.nth)});
    ASSERT_TRUE(killed(first.status)) << first.status << " " << first.answer.dump().substr(0, 800);
    const json before = w.journal();
    const std::map<std::string, json> journals_before = w.journals();
    const auto received_before = w.received();

    const fixtures::DriverRun second = w.drive({});
    const json after = w.journal();
    const std::map<std::string, json> journals_after = w.journals();
    ASSERT_TRUE(before.is_object());
    ASSERT_TRUE(after.is_object());

    // Each journal continues the one the killed driver left, event for
    // event: the item's own and its supply's child runs'.
    EXPECT_EQ(after["run_id"], before["run_id"]);
    for (const auto& [name, was] : journals_before) {
        ASSERT_TRUE(journals_after.contains(name)) << name;
        const json& now = journals_after.at(name);
        ASSERT_GE(now["events"].size(), was["events"].size()) << name;
        for (std::size_t i = 0; i < was["events"].size(); ++i) EXPECT_EQ(now["events"][i].dump(), was["events"][i].dump()) << name << " " << i;
    }
    for (const auto& [id, settled] : before["nodes"].items()) EXPECT_EQ(after["nodes"][id], settled) << id;

    // The interrupted send (the item's pending input, a child run's, or the
    // supply's return input) is settled once from the port's record: as
    // never sent where none of its tape went out, else as of unknown outcome
    // with the rows recorded; a send whose tape had returned needs neither.
    const bool reserved = std::string(point) == "reserved";
    const bool none_out = reserved && (row.tape == Tape::whole || row.tape == Tape::first);
    const bool returned = !reserved && (row.tape == Tape::whole || row.tape == Tape::last);
    json interrupted;
    for (const auto& [name, was] : journals_before) {
        const json& supply = was.contains("material_supply") ? was["material_supply"] : json();
        for (const json& intent : {was.value("pending", json()), supply.is_object() ? supply.value("return_pending", json()) : json()}) {
            if (intent.is_object() && intent.value("status", "") == "intent_persisted") interrupted = intent;
        }
    }
    const std::map<std::string, std::string> settling = {{"input_not_dispatched", "input_not_dispatched"},
                                                         {"input_outcome_recorded", "input_outcome_recorded"},
                                                         {"material_return_input_not_dispatched", "input_not_dispatched"},
                                                         {"material_return_input_outcome_recorded", "input_outcome_recorded"}};
    std::map<std::string, std::vector<json>> settled;
    for (const auto& [name, now] : journals_after) {
        const std::size_t from = journals_before.contains(name) ? journals_before.at(name)["events"].size() : 0;
        for (std::size_t i = from; i < now["events"].size(); ++i) {
            const json& e = now["events"][i];
            if (const auto kind = settling.find(e.value("kind", "")); kind != settling.end()) settled[kind->second].push_back(e);
        }
    }
    if (returned) {
        EXPECT_TRUE(settled.empty()) << json(settled).dump().substr(0, 800);
    } else {
        const char* kind = none_out ? "input_not_dispatched" : "input_outcome_recorded";
        ASSERT_EQ(settled.size(), 1u) << json(settled).dump().substr(0, 800);
        ASSERT_EQ(settled[kind].size(), 1u) << json(settled).dump().substr(0, 800);
        ASSERT_TRUE(interrupted.is_object()) << json(settled).dump().substr(0, 800);
        EXPECT_EQ(settled[kind][0]["intent"]["operation_id"], interrupted["operation_id"]);
        if (!none_out) {
            EXPECT_FALSE(settled[kind][0]["intent"]["input_receipt"]["receipts"].empty());
        }
    }

    // Killed inside the selection tape, with some of its rows out: nothing
    // more is sent, and the item waits for the user at the gathering node.
    const auto inside = [reserved](Tape t) { return (t == Tape::first && !reserved) || t == Tape::inner || (t == Tape::last && reserved); };
    const bool inside_tape = inside(row.tape);
    // Killed inside a flow of popups the run opened, where the restarted
    // driver's input epoch cannot own what the killed one's did (a target
    // bound under another epoch is never sent, a work or popup it opened is
    // never taken for its own): it sends nothing more and the item ends
    // needing attention.
    if (row.restart == Restart::attention || (row.restart == Restart::attention_after_send && !reserved)) {
        EXPECT_EQ(w.received(), received_before);
        for (const auto& [control, n] : w.received()) EXPECT_LE(n, b.received.count(control) ? b.received.at(control) : 0) << control;
        EXPECT_TRUE(second.answer.value("sent", json::object()).empty()) << second.answer.dump().substr(0, 800);
        EXPECT_EQ(second.answer.value("outcome", ""), "attention") << second.answer.dump().substr(0, 800);
        return;
    }
    if (inside_tape) {
        EXPECT_EQ(w.received(), received_before);
        for (const auto& [control, n] : w.received()) EXPECT_LE(n, b.received.count(control) ? b.received.at(control) : 0) << control;
        EXPECT_TRUE(second.answer.value("sent", json::object()).empty()) << second.answer.dump().substr(0, 800);
        EXPECT_EQ(second.answer.value("outcome", ""), "attention") << second.answer.dump().substr(0, 800);
        EXPECT_EQ(after["pending"]["node_id"], before["pending"]["node_id"]);
        return;
    }
    // Nothing was sent twice: what reached the world is what the run never
    // killed sent, control for control, and the item ends as it ends.
    EXPECT_EQ(w.received(), b.received) << json(received_before).dump() << " " << second.answer.dump().substr(0, 800);
    EXPECT_EQ(second.answer.value("outcome", ""), b.answer.value("outcome", "")) << second.answer.dump().substr(0, 800);
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    const auto& [input, point] = info.param;
    std::string name = std::string(input.quest == ERRANDS ? "errands_" : "") + (input.step > 0 ? "step" + std::to_string(input.step) + "_" : "") +
                       (input.credited > 0 ? "credited" + std::to_string(input.credited) + "_" : "") +
                       (input.wheat > 0 ? "wheat" + std::to_string(input.wheat) + "_" : "") + input.kind + "_" + std::to_string(input.nth) + "_" + point;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

// The rows crashed: every input but those another quest's rows already crash.
std::vector<Input> crashed() {
    std::vector<Input> out;
    for (const Input& r : INPUTS) {
        if (!r.shared) out.push_back(r);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Errands, CrashRow, ::testing::Combine(::testing::ValuesIn(crashed()), ::testing::ValuesIn(POINTS)), row_name);

}  // namespace
}  // namespace torvek2
