// The Abyss repair trip's record: the warning caption read with the shipped
// repair labels, the stored trip found after a restart, and the payment that
// is pressed at most once and settles only from what the game shows after.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mini_torvek/dungeon/abyss_repair.hpp"

namespace mini_torvek {
namespace {

using json = nlohmann::json;
using Kind = RepairDecision::Kind;

TEST(AbyssRepair, WarningKindFromTheShippedLabels) {
    const struct {
        const char* caption;
        std::optional<RepairWarning> kind;
    } cases[] = {
        {"전투력이 권장 전투력보다 낮습니다. 취소 확인", RepairWarning::combat},
        {"전투력이권장전투력보다낮습니다 취소", RepairWarning::combat},
        {"파티원의 장비 상태를 확인해 주세요. 취소 확인", RepairWarning::party},
        {"전투력이 권장 전투력보다 낮습니다. 확인", std::nullopt},  // no Cancel: not the dialog
        {"취소", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(warning_kind(c.caption), c.kind) << c.caption;
}

TEST(AbyssRepair, StoredTripAfterARestart) {
    json unfinished = new_repair_trip();
    unfinished["phase"] = "payment";
    json complete = new_repair_trip();
    complete["phase"] = "complete";
    json other_schema = unfinished;
    other_schema["schema"] = 2;
    const struct {
        const char* name;
        json state;
        bool unfinished;
    } cases[] = {
        {"nothing stored", json::object(), false},
        {"checkpoint", {{"abyss_repair_checkpoint", unfinished}}, true},
        {"run copy only", {{"run", {{"abyss_repair_trip", unfinished}}}}, true},
        {"run copy completed", {{"run", {{"abyss_repair_trip", complete}}}}, false},
        {"schema 2 is ignored", {{"abyss_repair_checkpoint", other_schema}}, false},
        {"schema 2 checkpoint, valid run copy", {{"abyss_repair_checkpoint", other_schema}, {"run", {{"abyss_repair_trip", unfinished}}}}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(repair_trip_unfinished(c.state), c.unfinished) << c.name;
}

json trip_in(const char* phase, const char* payment = "unsent") {
    json trip = new_repair_trip();
    trip["phase"] = phase;
    trip["payment"] = payment;
    return trip;
}

json confirmation(std::int64_t money, std::int64_t cost, const char* list_kind = "AllEquipment", bool equipment = true,
                  bool tools = false, json notice = nullptr) {
    return {{"kind", "confirmation"}, {"money", money},         {"cost", cost}, {"equipment", equipment},
            {"tools", tools},         {"list_kind", list_kind}, {"notice", notice}};
}

TEST(AbyssRepair, ConfirmationPressesOnlyARepairAllThatGoldCovers) {
    const struct {
        const char* name;
        json trip;
        json state;
        Kind kind;
    } cases[] = {
        {"repair all, enough gold", trip_in("confirm"), confirmation(5000, 1200), Kind::Press},
        {"resumed after a shortage, gold now covers", trip_in("gold_shortage", "refused"), confirmation(5000, 1200), Kind::Press},
        {"equipped-only list", trip_in("confirm"), confirmation(5000, 1200, "EquippedEquipment"), Kind::None},
        {"nothing repairable", trip_in("confirm"), confirmation(5000, 1200, "AllEquipment", false, false), Kind::None},
        {"zero cost", trip_in("confirm"), confirmation(5000, 0), Kind::None},
        {"gold short", trip_in("confirm"), confirmation(900, 1200), Kind::Shortage},
        {"payment possibly sent", trip_in("payment", "possibly_sent"), confirmation(5000, 1200), Kind::None},
        {"wrong phase", trip_in("shop"), confirmation(5000, 1200), Kind::None},
    };
    for (const auto& c : cases) EXPECT_EQ(at_confirmation(c.trip, c.state).kind, c.kind) << c.name;
}

TEST(AbyssRepair, ThePressSavesTheReceiptWithTheNoticeShowingAtThatMoment) {
    const json showing = {{"kind", "equipment"}, {"frame", 40}};
    const auto press = at_confirmation(trip_in("confirm"), confirmation(1'234'567, 1200, "AllEquipment", true, true, showing));
    ASSERT_EQ(press.kind, Kind::Press);
    EXPECT_EQ(press.changes, json({{"phase", "payment"},
                                   {"payment", "possibly_sent"},
                                   {"cost", 1200},
                                   {"money", 1234567},
                                   {"notice", showing},
                                   {"successes", json::array()},
                                   {"expected_successes", {"equipment", "tools"}}}));
    EXPECT_EQ(press.status, MSG_REPAIR_CONFIRM_SENT);
}

// Walks a payment through the states the game shows after the press; each
// saved change is merged as the trip would save it.
TEST(AbyssRepair, APossiblySentPaymentSettlesOnlyFromWhatFollowsThePress) {
    const json at_press = {{"kind", "equipment"}, {"frame", 40}};
    const json equipment = {{"kind", "equipment"}, {"frame", 41}};
    const json tools = {{"kind", "tools"}, {"frame", 42}};
    const json other = {{"kind", "other"}, {"frame", 43}};
    const json shortage = {{"kind", "gold_shortage"}, {"frame", 44}};
    auto paid = [&](json expected) {
        json trip = trip_in("payment", "possibly_sent");
        trip["notice"] = at_press;
        trip["successes"] = json::array();
        trip["expected_successes"] = expected;
        trip["cost"] = 1200;
        return trip;
    };
    auto shown = [](json notice) { return json{{"kind", "confirmation"}, {"notice", notice}}; };
    const struct {
        const char* name;
        json expected;
        std::vector<json> states;
        const char* payment;  // after the last state
        const char* phase;
    } cases[] = {
        {"the notice showing at the press is not the result", {"equipment"}, {shown(at_press), shown(at_press)}, "possibly_sent", "payment"},
        {"a new success notice settles", {"equipment"}, {shown(at_press), shown(equipment)}, "effect_observed", "return"},
        {"both kinds need both notices", {"equipment", "tools"}, {shown(equipment), shown(other)}, "possibly_sent", "payment"},
        {"both kinds, both notices", {"equipment", "tools"}, {shown(equipment), shown(other), shown(tools)}, "effect_observed", "return"},
        {"the shop's zero cost settles", {"equipment"}, {json{{"kind", "shop"}, {"cost", 0}, {"money", 3800}, {"notice", at_press}}}, "effect_observed", "return"},
        {"a cost still due does not", {"equipment"}, {json{{"kind", "shop"}, {"cost", 1200}, {"money", 5000}, {"notice", at_press}}}, "possibly_sent", "payment"},
        {"the game's refusal", {"equipment"}, {shown(shortage)}, "refused", "gold_shortage"},
    };
    for (const auto& c : cases) {
        json trip = paid(c.expected);
        for (const auto& state : c.states) {
            // No decision while the payment settles ever presses.
            EXPECT_EQ(at_confirmation(trip, state).kind, Kind::None) << c.name;
            EXPECT_EQ(at_shop(trip, state).kind, Kind::None) << c.name;
            const auto step = settle_payment(trip, state);
            EXPECT_NE(step.kind, Kind::Press) << c.name;
            trip = merged_trip(trip, step.changes);
        }
        EXPECT_EQ(trip["payment"], c.payment) << c.name;
        EXPECT_EQ(trip["phase"], c.phase) << c.name;
    }
}

TEST(AbyssRepair, ShopDecisions) {
    const auto shop = [](std::int64_t money, std::int64_t cost) { return json{{"kind", "shop"}, {"money", money}, {"cost", cost}}; };
    const auto not_needed = at_shop(trip_in("shop"), shop(5000, 0));
    EXPECT_EQ(not_needed.kind, Kind::Save);
    EXPECT_EQ(not_needed.changes, json({{"phase", "return"}, {"payment", "not_needed"}}));
    EXPECT_EQ(not_needed.status, MSG_REPAIR_NOT_NEEDED);

    const auto repair_all = at_shop(trip_in("shop"), shop(5000, 1200));
    EXPECT_EQ(repair_all.kind, Kind::Press);
    EXPECT_EQ(repair_all.changes, json({{"phase", "confirm"}, {"payment", "unsent"}}));

    EXPECT_EQ(at_shop(trip_in("travel"), shop(5000, 1200)).kind, Kind::None);
}

TEST(AbyssRepair, ShortageStopRecordsAndSaysWhy) {
    const auto shop_short = at_shop(trip_in("shop"), json{{"kind", "shop"}, {"money", 999}, {"cost", 1'250'000}});
    ASSERT_EQ(shop_short.kind, Kind::Shortage);
    EXPECT_EQ(shop_short.changes, json({{"phase", "gold_shortage"}, {"payment", "refused"}, {"money", 999}, {"cost", 1250000}, {"refusal_message", false}}));
    EXPECT_EQ(shop_short.message, "장비 수리 골드 부족 · 보유 999 / 필요 1,250,000 · 대장간 현재 위치에서 중단 · 어비스 완료 횟수 유지");

    // The game's refusal after a press: the cost is the one saved at the press.
    json trip = trip_in("payment", "possibly_sent");
    trip["cost"] = 4200;
    trip["notice"] = nullptr;
    const auto refused = settle_payment(trip, json{{"kind", "confirmation"}, {"notice", {{"kind", "gold_shortage"}, {"frame", 9}}}});
    ASSERT_EQ(refused.kind, Kind::Shortage);
    EXPECT_EQ(refused.changes["cost"], 4200);
    EXPECT_EQ(refused.changes["money"], nullptr);
    EXPECT_EQ(refused.changes["refusal_message"], true);
    EXPECT_EQ(refused.message, "게임의 수리 골드 부족 응답 확인 · 대장간 현재 위치에서 중단 · 어비스 완료 횟수 유지");
}

}  // namespace
}  // namespace mini_torvek
