// The gathering and fishing receipts, fed with events decoded from real bodies.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/server_messages.hpp"
#include "mini_torvek/gameio/fishing_packets.hpp"
#include "mini_torvek/gameio/gather_packets.hpp"
#include "mini_torvek/gameio/server_event.hpp"

namespace mini_torvek {
namespace {

namespace sm = fixtures::server_messages;
using json = nlohmann::json;

constexpr std::uint64_t QUEST = 0x1122334455667788ULL;

std::optional<json> gather(std::uint32_t op, const std::string& body, double at = 10.0, const std::string& flow = "1:1") {
    ServerEvent e;
    if (!gather_packets::decode(op, body, e)) return std::nullopt;
    e["at"] = at;
    e["flow"] = flow;
    return e;
}

json started(double at = 10.0, std::uint64_t goal = 10, const std::string& flow = "1:1", std::uint64_t quest = QUEST) {
    return *gather(sm::GATHER_STARTED, sm::gather_body(quest, 0, goal), at, flow);
}

json progress(std::uint64_t count, double at, std::uint64_t goal = 10, const std::string& flow = "1:1") {
    return *gather(sm::GATHER_PROGRESS, sm::gather_body(QUEST, count, goal), at, flow);
}

json removed(double at, const std::string& flow = "1:1") {
    return *gather(sm::GATHER_REMOVED, sm::gather_removed_body(QUEST), at, flow);
}

json reset(double at, const std::string& flow = "1:1") { return {{"kind", "stream_reset"}, {"flow", flow}, {"at", at}}; }

// ---- gathering ----

TEST(GatherPackets, BodiesThatFailAnyTestGiveNoEvent) {
    std::string no_marker = sm::gather_body(QUEST, 0, 10);
    no_marker.replace(no_marker.find("GatherableSheetId\""), 17, std::string(17, 'x'));
    std::string bad_tail = sm::gather_body(QUEST, 0, 10);
    bad_tail[bad_tail.size() - 20] = 0;
    std::string bad_echo = sm::gather_body(QUEST, 0, 10);
    bad_echo.back() ^= 1;
    struct Case {
        const char* what;
        std::uint32_t op;
        std::string body;
        bool event;
    };
    const std::vector<Case> cases = {
        {"started", sm::GATHER_STARTED, sm::gather_body(QUEST, 0, 10), true},
        {"second variant", 131091, sm::gather_body(QUEST, 0, 100), true},
        {"600 bytes", sm::GATHER_STARTED, sm::gather_body(QUEST, 0, 10, 600), true},
        {"1,400 bytes", sm::GATHER_STARTED, sm::gather_body(QUEST, 0, 10, 1400), true},
        {"599 bytes", sm::GATHER_STARTED, sm::gather_body(QUEST, 0, 10, 599), false},
        {"1,401 bytes", sm::GATHER_STARTED, sm::gather_body(QUEST, 0, 10, 1401), false},
        {"missing marker", sm::GATHER_STARTED, no_marker, false},
        {"started with count 1", sm::GATHER_STARTED, sm::gather_body(QUEST, 1, 10), false},
        {"count above goal", sm::GATHER_PROGRESS, sm::gather_body(QUEST, 11, 10), false},
        {"goal 20", sm::GATHER_PROGRESS, sm::gather_body(QUEST, 1, 20), false},
        {"zero quest", sm::GATHER_STARTED, sm::gather_body(0, 0, 10), false},
        {"broken 0xFF run", sm::GATHER_PROGRESS, bad_tail, false},
        {"quest id not repeated", sm::GATHER_PROGRESS, bad_echo, false},
        {"removed", sm::GATHER_REMOVED, sm::gather_removed_body(QUEST), true},
        {"removed zero", sm::GATHER_REMOVED, sm::gather_removed_body(0), false},
        {"removed 9 bytes", sm::GATHER_REMOVED, sm::gather_removed_body(QUEST) + "x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(gather(c.op, c.body).has_value(), c.event) << c.what;
    const auto e = *gather(sm::GATHER_PROGRESS, sm::gather_body(QUEST, 3, 10));
    EXPECT_EQ(e["kind"], "gather_progress");
    EXPECT_EQ(e["quest"], "8877665544332211");
    EXPECT_EQ(e["count"], 3);
    EXPECT_EQ(e["signature"].get<std::string>().size(), 24u);
    // The signature leaves the count out, so progress ties to its start.
    EXPECT_EQ(e["signature"], started()["signature"]);
}

TEST(GatherReceipt, CountsTheBoundQuestAndRefusesContradictions) {
    GatherReceipt r("gather/0", "node-1", 5.0);
    EXPECT_FALSE(r.accept(started(4.0)));  // before the batch started
    EXPECT_TRUE(r.accept(started(10.0)));
    EXPECT_TRUE(r.accept(progress(1, 11)));
    EXPECT_TRUE(r.accept(progress(2, 12)));
    EXPECT_TRUE(r.accept(progress(3, 13)));
    EXPECT_FALSE(r.accept(progress(3, 14)));
    EXPECT_FALSE(r.invalid);
    EXPECT_FALSE(r.accept(progress(2, 15)));
    EXPECT_TRUE(r.invalid);

    GatherReceipt other("gather/0", "node-1", 5.0);
    other.accept(started(10.0));
    auto changed = progress(1, 11);
    changed["signature"] = "000000000000000000000000";
    EXPECT_FALSE(other.accept(changed));
    EXPECT_TRUE(other.invalid);

    GatherReceipt second("gather/0", "node-1", 5.0);
    second.accept(started(10.0));
    EXPECT_FALSE(second.accept(started(11.0, 10, "1:1", QUEST + 1)));  // another quest before removal
    EXPECT_TRUE(second.invalid);
}

TEST(GatherReceipt, ResultsFollowTheirEvidence) {
    GatherReceipt complete("gather/0", "node-1", 5.0);
    complete.accept(started(10.0));
    for (int i = 1; i <= 10; ++i) complete.accept(progress(static_cast<std::uint64_t>(i), 10.0 + i));
    EXPECT_TRUE(complete.result().is_null());
    EXPECT_FALSE(complete.accept(removed(30.0, "1:9")));  // a flow on which the quest was never seen
    EXPECT_TRUE(complete.accept(removed(30.0)));
    const json done = complete.result();
    EXPECT_EQ(done["outcome"], "attempt_ended");
    EXPECT_EQ(done["actions"], 10);
    EXPECT_EQ(done["exact_actions"], true);
    EXPECT_EQ(done["basis"], "packet_gather_goal_and_removed");
    EXPECT_EQ(done["interrupted"], false);

    GatherReceipt partial("gather/10", "node-1", 5.0, true);
    partial.accept(started(10.0, 100));
    partial.accept(progress(37, 11.0, 100));
    partial.accept(removed(12.0));
    const json part = partial.result();
    EXPECT_EQ(part["outcome"], "interrupted");
    EXPECT_EQ(part["actions"], 37);
    EXPECT_EQ(part["exact_actions"], true);
    EXPECT_EQ(part["partial_actions_verified"], true);
    EXPECT_EQ(part["partial_action_basis"], "packet_gather_counter_from_zero");
    EXPECT_EQ(part["basis"], "packet_gather_removed_before_goal");

    GatherReceipt gap("gather/0", "node-1", 5.0);
    gap.accept(started(10.0));
    gap.accept(progress(4, 11.0));
    EXPECT_FALSE(gap.accept(reset(12.0)));
    gap.accept(removed(13.0));
    EXPECT_TRUE(gap.result().is_null());
    gap.idle_ended = true;
    const json minimum = gap.result();
    EXPECT_EQ(minimum["observed_minimum"], true);
    EXPECT_EQ(minimum["exact_actions"], false);
    EXPECT_EQ(minimum["idle_verified"], true);
    EXPECT_EQ(minimum["basis"], "packet_confirmed_count_and_official_idle_after_gap");
    EXPECT_EQ(minimum["packet_count"], 4);
}

// ---- fishing ----

// A decoded event as a capture delivers it: with the decoder's typed fields
// and the capture's typed envelope; `edit` changes the object before the
// capture stamps its flow.
ServerEvent fish(std::uint32_t op, const std::string& body, double at, const std::string& flow = "1:1",
                 const std::function<void(json&)>& edit = {}) {
    ServerEvent e;
    EXPECT_TRUE(fishing_packets::decode(op, body, e));
    e["at"] = at;
    if (edit) edit(e);
    stamp_flow(e, flow);
    return e;
}

ServerEvent mode(bool automatic, double at, const std::string& flow = "1:1") {
    return fish(fishing_packets::MODE, sm::fishing_mode_body(automatic), at, flow);
}
ServerEvent fishing_state(int s, double at, const std::string& flow = "1:1") {
    return fish(fishing_packets::STATE, sm::fishing_state_body(s), at, flow);
}
ServerEvent gauge(float current, float target, float begin, float end, float chance, double at,
                  const std::string& flow = "1:1") {
    return fish(fishing_packets::GAUGE, sm::fishing_gauge_body(current, target, begin, end, chance), at, flow);
}
ServerEvent cooldown(float start, float duration, double at) {
    return fish(fishing_packets::COOLDOWN, sm::fishing_cooldown_body(start, duration), at);
}

TEST(FishingPackets, MalformedBodiesGiveNoEvent) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        std::uint32_t op;
        std::string body;
        bool event;
    };
    const std::vector<Case> cases = {
        {"mode", fishing_packets::MODE, sm::fishing_mode_body(false), true},
        {"mode 2", fishing_packets::MODE, std::string(1, '\2'), false},
        {"mode two bytes", fishing_packets::MODE, std::string(2, '\0'), false},
        {"state", fishing_packets::STATE, sm::fishing_state_body(2), true},
        {"state 6", fishing_packets::STATE, sm::fishing_state_body(6), false},
        {"state -1", fishing_packets::STATE, sm::fishing_state_body(-1), false},
        {"negative gauge maximum", fishing_packets::STATE, sm::fishing_state_body(1, -1.0f), false},
        {"state 19 bytes", fishing_packets::STATE, sm::fishing_state_body(1).substr(1), false},
        {"cooldown", fishing_packets::COOLDOWN, sm::fishing_cooldown_body(-2, 3), true},
        {"negative duration", fishing_packets::COOLDOWN, sm::fishing_cooldown_body(0, -1), false},
        {"nan cooldown", fishing_packets::COOLDOWN, sm::fishing_cooldown_body(nan, 1), false},
        {"gauge", fishing_packets::GAUGE, sm::fishing_gauge_body(1, 2, 0, 1, 0), true},
        {"end before begin", fishing_packets::GAUGE, sm::fishing_gauge_body(1, 2, 1, 0, 0), false},
        {"negative current", fishing_packets::GAUGE, sm::fishing_gauge_body(-1, 2, 0, 1, 0), false},
        {"others' fishing", 130571, sm::fishing_state_body(2), false},
    };
    for (const auto& c : cases) {
        ServerEvent e;
        EXPECT_EQ(fishing_packets::decode(c.op, c.body, e), c.event) << c.what;
    }
}

// A receipt with a cast that has reached a bite in manual mode.
FishingReceipt biting(double after = 100.0) {
    FishingReceipt r(after);
    r.accept(mode(false, after + 0.1));
    r.accept(fishing_state(fishing_packets::WAIT, after + 0.2));
    r.accept(fishing_state(fishing_packets::BITE, after + 0.3));
    return r;
}

TEST(FishingReceipt, BindsOnlyAFreshPersonalWait) {
    FishingReceipt fresh(100.0);
    EXPECT_FALSE(fresh.accept(fishing_state(fishing_packets::BITE, 101)));
    EXPECT_FALSE(fresh.accept(fishing_state(fishing_packets::WAIT, 99)));  // before the cast input
    EXPECT_TRUE(fresh.accept(fishing_state(fishing_packets::WAIT, 102)));
    EXPECT_TRUE(fresh.started);

    FishingReceipt recovering(100.0);
    EXPECT_TRUE(recovering.recover());
    EXPECT_TRUE(recovering.accept(fishing_state(fishing_packets::BITE, 101)));

    // A receipt that starts the moment the previous cast ended.
    FishingReceipt at_floor(100.0, true);
    EXPECT_TRUE(at_floor.accept(fishing_state(fishing_packets::WAIT, 100.0)));
    FishingReceipt strict(100.0);
    EXPECT_FALSE(strict.accept(fishing_state(fishing_packets::WAIT, 100.0)));
}

TEST(FishingReceipt, PullWindowAndTokens) {
    struct Case {
        const char* what;
        float current, target, begin, end, chance;
        double now;
        bool token;
    };
    const double t = 110.0;
    const std::vector<Case> cases = {
        {"inside", 5, 10, 0, 2, 0, t + 1, true},
        {"current 0", 0, 10, 0, 2, 0, t + 1, false},
        {"current at target", 10, 10, 0, 2, 0, t + 1, false},
        {"at the open time", 5, 10, 0.5f, 2, 0, t + 0.5, true},
        {"before the open time", 5, 10, 0.5f, 2, 0, t + 0.49, false},
        {"at the close time", 5, 10, 0, 2, 0, t + 2, false},
        {"chance opens later", 5, 10, -1, 2, 0.25f, t + 0.24, false},
        {"chance open", 5, 10, -1, 2, 0.25f, t + 0.25, true},
    };
    for (const auto& c : cases) {
        FishingReceipt r = biting();
        r.accept(gauge(c.current, c.target, c.begin, c.end, c.chance, t));
        EXPECT_EQ(r.pull_candidate(c.now).has_value(), c.token) << c.what;
    }
    FishingReceipt r = biting();
    r.accept(gauge(5, 10, 0, 2, 0, t));
    const auto token = r.pull_candidate(t + 1);
    ASSERT_TRUE(token);
    EXPECT_TRUE(r.mark_pull(*token, t + 1));
    EXPECT_FALSE(r.mark_pull(*token, t + 1));
    EXPECT_FALSE(r.pull_candidate(t + 1));
    r.accept(gauge(6, 10, 0, 2, 0, t + 1.5));
    const auto next = r.pull_candidate(t + 1.6);
    ASSERT_TRUE(next);
    EXPECT_NE(*next, *token);
    EXPECT_EQ(r.pull_count, 1);
}

TEST(FishingReceipt, ModeAndCooldownGatePulls) {
    FishingReceipt unknown(100.0);
    unknown.accept(fishing_state(fishing_packets::WAIT, 100.2));
    unknown.accept(fishing_state(fishing_packets::BITE, 100.3));
    unknown.accept(gauge(5, 10, 0, 2, 0, 101));
    EXPECT_FALSE(unknown.pull_candidate(101.5));
    unknown.accept(mode(true, 101.1));
    EXPECT_FALSE(unknown.pull_candidate(101.5));
    unknown.accept(mode(false, 101.2));
    EXPECT_TRUE(unknown.pull_candidate(101.5));

    FishingReceipt cooling = biting();
    cooling.accept(cooldown(-2, 3, 110.0));
    cooling.accept(gauge(5, 10, 0, 10, 0, 110.5));
    EXPECT_FALSE(cooling.pull_candidate(112.99));
    EXPECT_TRUE(cooling.pull_candidate(113.0));
}

TEST(FishingReceipt, GapsDropAuthorityButNotTheTerminal) {
    FishingReceipt r = biting();
    r.accept(gauge(5, 10, 0, 2, 0, 110));
    EXPECT_FALSE(r.accept(reset(110.5)));
    EXPECT_FALSE(r.pull_candidate(111));
    EXPECT_FALSE(r.gauge.has_value());
    EXPECT_FALSE(r.state.has_value());
    EXPECT_EQ(r.auto_mode, false);  // the mode stays
    EXPECT_TRUE(r.accept(fishing_state(fishing_packets::SUCCEED, 112)));
    EXPECT_EQ(r.result()["outcome"], "succeed");
    EXPECT_FALSE(r.invalidate());
    EXPECT_FALSE(r.recover());
    EXPECT_EQ(r.result()["at"], 112.0);
    EXPECT_EQ(r.result()["basis"], "personal_fishing_terminal");

    FishingReceipt lost = biting();
    EXPECT_TRUE(lost.accept(fishing_state(fishing_packets::NO_CAST, 105)));
    EXPECT_TRUE(lost.invalid);
    EXPECT_TRUE(lost.result().is_null());
}

TEST(FishingReceipt, NewerReceiverEpochRebindsAndNeedsAFreshMode) {
    FishingReceipt r = biting();
    EXPECT_TRUE(r.accept(fishing_state(fishing_packets::BITE, 105, "2:1")));
    EXPECT_EQ(r.epoch, 2);
    EXPECT_EQ(r.flow, "2:1");
    r.accept(gauge(5, 10, 0, 2, 0, 106));
    EXPECT_EQ(r.gauge.has_value(), false);  // the gauge arrived on flow 1:1 of epoch 1
    auto g = fish(fishing_packets::GAUGE, sm::fishing_gauge_body(5, 10, 0, 2, 0), 106, "2:1");
    EXPECT_TRUE(r.accept(g));
    EXPECT_FALSE(r.pull_candidate(106.5));  // no mode seen since the restart
    EXPECT_TRUE(r.accept(mode(false, 106.2, "2:1")));
    EXPECT_TRUE(r.pull_candidate(106.5));
    EXPECT_FALSE(r.accept(fishing_state(fishing_packets::WAIT, 107, "1:1")));
}

// The decoder's typed fields are its JSON fields; plain JSON made from an
// event is a copy of the object alone, and an event made from plain JSON has
// no typed fields.
TEST(FishingPackets, TypedFieldsAreTheDecodedFields) {
    using Fields = fishing_packets::FishingEventFields;
    const auto fields = [](const ServerEvent& e) { return dynamic_cast<const Fields*>(e.typed.get()); };
    const ServerEvent m = mode(true, 1);
    ASSERT_TRUE(fields(m));
    EXPECT_EQ(fields(m)->kind, Fields::Kind::mode);
    EXPECT_EQ(fields(m)->auto_mode, m["auto_mode"].get<bool>());
    const ServerEvent s = fishing_state(fishing_packets::BITE, 1);
    ASSERT_TRUE(fields(s));
    EXPECT_EQ(fields(s)->kind, Fields::Kind::state);
    EXPECT_EQ(fields(s)->state, s["state"].get<int>());
    const ServerEvent c = cooldown(-2.5f, 3.25f, 1);
    ASSERT_TRUE(fields(c));
    EXPECT_EQ(fields(c)->kind, Fields::Kind::cooldown);
    EXPECT_EQ(fields(c)->start_offset, c["start_offset"].get<double>());
    EXPECT_EQ(fields(c)->duration, c["duration"].get<double>());
    const ServerEvent g = gauge(0.1f, 0.7f, 0.3f, 1.9f, 0.45f, 1);
    ASSERT_TRUE(fields(g));
    EXPECT_EQ(fields(g)->kind, Fields::Kind::gauge);
    EXPECT_EQ(fields(g)->current, g["current"].get<double>());
    EXPECT_EQ(fields(g)->target, g["target"].get<double>());
    EXPECT_EQ(fields(g)->begin_offset, g["begin_offset"].get<double>());
    EXPECT_EQ(fields(g)->end_offset, g["end_offset"].get<double>());
    EXPECT_EQ(fields(g)->chance_offset, g["chance_offset"].get<double>());

    const json plain = g;
    EXPECT_TRUE(plain.is_object());
    EXPECT_EQ(plain.dump(), static_cast<const json&>(g).dump());
    EXPECT_EQ(json({{"event", g}})["event"], plain);
    json rows = json::array();
    rows.push_back(g);
    EXPECT_EQ(rows[0], plain);
    EXPECT_FALSE(ServerEvent(plain).typed);
    ServerEvent decoded = g;
    decoded = plain.get<ServerEvent>();
    EXPECT_FALSE(decoded.typed);
    EXPECT_FALSE(decoded.envelope);
}

// The capture's typed envelope is the object's `at` and `flow` as stamped;
// an object with its own epoch gets none (its readers weigh that epoch).
TEST(FishingPackets, TheTypedEnvelopeIsTheStampedObjects) {
    const ServerEvent g = gauge(1, 2, 0, 1, 0, 12.5, "3:7");
    ASSERT_TRUE(g.envelope);
    EXPECT_EQ(g.envelope->at, g["at"].get<double>());
    EXPECT_EQ(g.envelope->flow, g["flow"].get<std::string>());
    const ServerEvent own = fish(fishing_packets::GAUGE, sm::fishing_gauge_body(1, 2, 0, 1, 0), 12.5, "3:7",
                                 [](json& e) { e["epoch"] = 3; });
    EXPECT_FALSE(own.envelope);
    EXPECT_EQ(own["flow"], "3:7");
    const ServerEvent timeless = fish(fishing_packets::GAUGE, sm::fishing_gauge_body(1, 2, 0, 1, 0), 12.5, "3:7",
                                      [](json& e) { e.erase("at"); });
    ASSERT_TRUE(timeless.envelope);
    EXPECT_FALSE(timeless.envelope->at);
    EXPECT_FALSE(ServerEvent(static_cast<const json&>(g)).envelope);
}

// A receipt reads the typed fields when the event has them and the object
// otherwise: fed the same events both ways, two receipts accept and refuse
// alike and end in the same state, every refusal included.
TEST(FishingReceipt, TypedAndPlainEventsAreReadAlike) {
    const std::vector<std::pair<const char*, ServerEvent>> events = {
        {"bite before any wait", fishing_state(fishing_packets::BITE, 100.05)},
        {"mode", mode(false, 100.1)},
        {"wait", fishing_state(fishing_packets::WAIT, 100.2)},
        {"older than the last", fishing_state(fishing_packets::WAIT, 100.15)},
        {"another flow", fishing_state(fishing_packets::BITE, 100.25, "1:2")},
        {"bite", fishing_state(fishing_packets::BITE, 100.3)},
        {"cooldown", cooldown(-1, 0.5f, 100.35)},
        {"gauge", gauge(5, 10, 0, 2, 0, 100.4)},
        {"the same gauge again", gauge(5, 10, 0, 2, 0, 100.4)},
        {"a new gauge", gauge(6, 10, 0.1f, 2, 0.2f, 100.5)},
        {"without a flow", ServerEvent(json{{"kind", "fishing_gauge"}, {"at", 100.55}, {"current", 1}})},
        {"not a fishing kind", ServerEvent(json{{"kind", "gather_started"}, {"at", 100.56}, {"flow", "1:1"}})},
        {"a flow epoch its epoch field contradicts",
         fish(fishing_packets::GAUGE, sm::fishing_gauge_body(7, 10, 0, 2, 0), 100.57, "1:1",
              [](json& e) { e["epoch"] = 4; })},
        {"without a time",
         fish(fishing_packets::GAUGE, sm::fishing_gauge_body(7, 10, 0, 2, 0), 100.58, "1:1",
              [](json& e) { e.erase("at"); })},
        {"a time that is no number",
         fish(fishing_packets::GAUGE, sm::fishing_gauge_body(7, 10, 0, 2, 0), 100.59, "1:1",
              [](json& e) { e["at"] = "100.59"; })},
        {"an empty flow", gauge(7, 10, 0, 2, 0, 100.595, "")},
        {"a stream reset", ServerEvent(json{{"kind", "stream_reset"}, {"flow", "1:1"}, {"at", 100.6}})},
        {"gauge after the reset", gauge(7, 10, 0, 2, 0, 100.7)},
        {"a newer epoch", fishing_state(fishing_packets::BITE, 100.8, "2:1")},
        {"the retired flow", fishing_state(fishing_packets::BITE, 100.85, "1:1")},
        {"mode on the new flow", mode(true, 100.9, "2:1")},
        {"gauge on the new flow", gauge(8, 10, 0, 2, 0, 101.0, "2:1")},
        {"success", fishing_state(fishing_packets::SUCCEED, 101.1, "2:1")},
        {"gauge after the terminal", gauge(9, 10, 0, 2, 0, 101.2, "2:1")},
    };
    // Everything an accepted or refused event may change.
    const auto state_of = [](const FishingReceipt& r) {
        return std::make_tuple(r.flow, r.epoch, r.retired, r.state, r.auto_mode, r.started, r.invalid, r.last_at,
                               r.gauge, r.gauge_version, r.last_gauge, r.cooldown_until, r.result().dump());
    };
    FishingReceipt typed(100.0), plain(100.0);
    for (const auto& [what, event] : events) {
        const bool typed_took = typed.accept(event);
        const bool plain_took = plain.accept(ServerEvent(static_cast<const json&>(event)));
        EXPECT_EQ(typed_took, plain_took) << what;
        EXPECT_TRUE(state_of(typed) == state_of(plain)) << what;
    }
    EXPECT_EQ(typed.result()["outcome"], "succeed");
}

TEST(FishingReceipt, ArgumentChecks) {
    FishingReceipt r(100.0);
    EXPECT_EQ(fixtures::error_text<FishingArgumentError>([&] { r.invalidate("stream_gap", std::nan("")); }),
              "invalid_fishing_recovery_time");
    EXPECT_EQ(fixtures::error_text<FishingArgumentError>([&] { r.recover(std::nullopt, -1); }),
              "invalid_fishing_receiver_epoch");
    r.recover(std::nullopt, 3);
    EXPECT_FALSE(r.recover(std::nullopt, 2));
}

}  // namespace
}  // namespace mini_torvek
