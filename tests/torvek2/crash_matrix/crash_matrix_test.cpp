// The crash matrix: the job driver running a queued `arbeit` item on the
// quest world is killed (SIGKILL) at each consuming input the run sends,
// right after its ledger reservation (nothing went out yet) or right after
// its send is recorded; a second driver continues the item. One table, each
// row an input and a crash point. Across every row the world receives each
// input exactly as often as in a run never killed (an input is sent again
// only where the first provably never went out), the journal after the
// restart continues the one before it event for event up to the crash, and
// the item ends where the run never killed ends.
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

namespace torvek2 {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr std::int64_t QUEST = 7658096;

// A world of its own and the drivers run on it one after another, each
// until the world shows `end_when` (the page's stop then ends the item).
struct CrashWorld : fixtures::DrivenQuestWorld {
    explicit CrashWorld(std::string end) : DrivenQuestWorld(TORVEK_JOB_DRIVER), end_when(std::move(end)) {}
    fixtures::DriverRun drive(std::vector<std::string> options) const {
        options.insert(options.begin(), {"--stop-when", end_when});
        return DrivenQuestWorld::drive(options);
    }
    json journal() const { return DrivenQuestWorld::journal(QUEST); }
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
    std::string end_when;
};

bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// The run never killed, up to a world condition: what it sent by kind, what
// reached the world, where it ended.
struct Baseline {
    std::map<std::string, int> sent;
    std::map<std::string, int> received;
    json answer;
};
const Baseline& baseline(const std::string& end_when) {
    static std::map<std::string, Baseline> runs;
    auto at = runs.find(end_when);
    if (at != runs.end()) return at->second;
    CrashWorld w(end_when);
    const fixtures::DriverRun run = w.drive({});
    Baseline out;
    out.answer = run.answer;
    const json sent = run.answer.value("sent", json::object());
    for (const auto& [kind, n] : sent.items()) out.sent[kind] = n.get<int>();
    out.received = w.received();
    return runs.emplace(end_when, std::move(out)).first->second;
}

struct Input {
    const char* input;     // what the input is in the run (the control it lands on)
    const char* kind;      // the input command's kind, as the driver counts it
    int nth;               // its place among the run's inputs of that kind
    const char* end_when;  // the world condition its rows run to
};

// Every consuming input the egg errand sends on the world so far: the map
// card acceptance.
constexpr const char* ACCEPTED = "accepted";
constexpr Input INPUTS[] = {
    {"map open (hud.minimap)", "click", 1, ACCEPTED},
    {"job category (map_quest_card.category.2)", "pointer_click", 1, ACCEPTED},
    {"list notch 1 (map_quest_card.list)", "pointer_scroll", 1, ACCEPTED},
    {"list notch 2 (map_quest_card.list)", "pointer_scroll", 2, ACCEPTED},
    {"card unfold (map_quest_card.card)", "pointer_click", 2, ACCEPTED},
    {"accept: the card's auto-play (map_quest_card.progress)", "pointer_click", 3, ACCEPTED},
};
// Right after the ledger reservation (nothing went out yet); right after the
// send is recorded.
constexpr const char* POINTS[] = {"reserved", "sent"};

// The table covers every consuming input the run sends, and nothing it
// does not, up to each condition its rows run to.
TEST(CrashMatrix, TheTableHoldsEveryConsumingInputTheRunSends) {
    // The inputs stand in run order, so a run to a later condition sends
    // those of the earlier ones first.
    std::vector<std::string> ends;
    for (const Input& r : INPUTS) {
        if (ends.empty() || ends.back() != r.end_when) ends.push_back(r.end_when);
    }
    for (std::size_t e = 0; e < ends.size(); ++e) {
        const Baseline& b = baseline(ends[e]);
        ASSERT_FALSE(b.sent.empty()) << b.answer.dump().substr(0, 800);
        std::map<std::string, int> table;
        std::size_t group = 0;
        for (const Input& r : INPUTS) {
            if (r.end_when != ends[group]) ++group;
            if (group > e) break;
            table[r.kind] = std::max(table[r.kind], r.nth);
        }
        EXPECT_EQ(table, b.sent) << ends[e] << " " << json(b.received).dump();
        EXPECT_EQ(b.received.count("none"), 0u) << ends[e] << " " << json(b.received).dump();
    }
}

using Row = std::tuple<Input, const char*>;
class CrashRow : public ::testing::TestWithParam<Row> {};

TEST_P(CrashRow, AKilledDriverIsContinuedWithoutSendingAnythingTwice) {
    const auto& [row, point] = GetParam();
    const Baseline& b = baseline(row.end_when);
    CrashWorld w(row.end_when);
    const fixtures::DriverRun first = w.drive({"--kill", std::string(point) + ":" + row.kind + ":" + std::to_string(row.nth)});
    ASSERT_TRUE(killed(first.status)) << first.status << " " << first.answer.dump().substr(0, 800);
    const json before = w.journal();
    const auto received_before = w.received();

    const fixtures::DriverRun second = w.drive({});
    const json after = w.journal();
    ASSERT_TRUE(after.is_object());

    // Nothing was sent twice: what reached the world is what the run never
    // killed sent, control for control.
    EXPECT_EQ(w.received(), b.received) << json(received_before).dump();
    // The item ends as the run never killed ends.
    EXPECT_EQ(second.answer.value("outcome", ""), b.answer.value("outcome", "")) << second.answer.dump().substr(0, 800);

    // The journal continues the one the killed driver left, event for event.
    if (before.is_object()) {
        EXPECT_EQ(after["run_id"], before["run_id"]);
        ASSERT_GE(after["events"].size(), before["events"].size());
        for (std::size_t i = 0; i < before["events"].size(); ++i) {
            EXPECT_EQ(after["events"][i].dump(), before["events"][i].dump()) << i;
        }
        for (const auto& [id, settled] : before["nodes"].items()) EXPECT_EQ(after["nodes"][id], settled) << id;
    }

    // An input killed before anything went out is settled as never sent,
    // once, by the driver that continues; one whose send was recorded never is.
    ASSERT_TRUE(before.is_object());
    std::vector<json> unsent;
    for (std::size_t i = before["events"].size(); i < after["events"].size(); ++i) {
        if (after["events"][i]["kind"] == "input_not_dispatched") unsent.push_back(after["events"][i]);
    }
    if (std::string(point) == "reserved") {
        ASSERT_EQ(unsent.size(), 1u) << json(unsent).dump().substr(0, 800);
        EXPECT_EQ(unsent[0]["intent"]["operation_id"], before["pending"]["operation_id"]);
        EXPECT_EQ(before["pending"]["status"], "intent_persisted");
    } else {
        EXPECT_TRUE(unsent.empty()) << json(unsent).dump().substr(0, 800);
    }
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    const auto& [input, point] = info.param;
    std::string name = std::string(input.kind) + "_" + std::to_string(input.nth) + "_" + point;
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

INSTANTIATE_TEST_SUITE_P(EggErrand, CrashRow, ::testing::Combine(::testing::ValuesIn(INPUTS), ::testing::ValuesIn(POINTS)), row_name);

}  // namespace
}  // namespace torvek2
