// The repair state reader over the synthetic client: what each phase reads
// and in which order, the navigator, dialogue, shop and confirmation
// records, the notice, and the refusals of a client whose model differs
// from the reviewed repair rules.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/errors.hpp"
#include "route_kit.hpp"

namespace mini_torvek {
namespace {

using fixtures::XKind;
using nlohmann::json;
using testing::dialogue_model;
using testing::navigator_model;
using testing::RouteKit;

std::string repair_refusal(const std::function<void()>& f) { return testing::refusal_text(f); }

TEST(RepairStateTest, EachPhaseReadsItsScreensInOrder) {
    enum Screen : unsigned {
        LIST = 1,            // the confirmation list, active
        LIST_INACTIVE = 2,   // the confirmation panel with its list not active
        SHOP = 4,
        SHOP_EMPTY = 8,      // the shop panel before its data object exists
        DIALOGUE = 16,
        DIALOGUE_IDLE = 32,  // the dialogue panel with an inactive handle
        NAVIGATOR = 64,
        NOTICE = 128,        // the success notice
    };
    struct Case {
        std::optional<std::string> phase;
        unsigned screens;
        std::string kind;
        json notice;
    };
    const json success = {{"kind", "equipment"}, {"frame", 42}};
    const std::vector<Case> cases = {
        {"confirm", LIST_INACTIVE | SHOP | NOTICE, "shop", success},
        {"confirm", LIST | SHOP | NOTICE, "confirmation", success},
        {"payment", LIST_INACTIVE | SHOP_EMPTY | DIALOGUE | NOTICE, "none", success},
        {"gold_shortage", SHOP, "shop", nullptr},
        {"shop", SHOP | DIALOGUE, "shop", nullptr},
        {"shop", SHOP_EMPTY | DIALOGUE, "dialogue", nullptr},
        {"navigator", 0, "none", nullptr},
        {"navigator", NAVIGATOR | DIALOGUE | NOTICE, "navigator", nullptr},
        {"travel", DIALOGUE_IDLE | NAVIGATOR, "none", nullptr},
        {"dialogue", DIALOGUE | SHOP, "dialogue", nullptr},
        {"return", LIST_INACTIVE | SHOP_EMPTY | DIALOGUE | NOTICE, "dialogue", nullptr},
        {std::nullopt, NAVIGATOR | NOTICE, "navigator", success},
        {std::nullopt, LIST | SHOP | DIALOGUE | NAVIGATOR, "confirmation", nullptr},
        {std::nullopt, 0, "none", nullptr},
    };
    for (const auto& c : cases) {
        RouteKit k;
        if (c.screens & (LIST | LIST_INACTIVE)) k.routes.confirmation({.active = (c.screens & LIST) != 0});
        if (c.screens & (SHOP | SHOP_EMPTY)) k.routes.shop({.data = (c.screens & SHOP) != 0});
        if (c.screens & (DIALOGUE | DIALOGUE_IDLE)) k.routes.dialogue(dialogue_model(), (c.screens & DIALOGUE) != 0);
        if (c.screens & NAVIGATOR) k.routes.navigator(navigator_model());
        if (c.screens & NOTICE) k.routes.notice({});
        const json state = k.repair(c.phase);
        const std::string label = c.phase.value_or("(none)") + " " + std::to_string(c.screens);
        EXPECT_EQ(state.at("kind"), c.kind) << label;
        EXPECT_EQ(state.at("notice"), c.notice) << label;
        EXPECT_EQ(k.fake.open_handles(), 0u) << label;
    }
}

TEST(RepairStateTest, TheRecordsOfEachScreen) {
    RouteKit k;
    k.routes.navigator(navigator_model());
    EXPECT_EQ(k.repair("navigator"), json::parse(R"({"kind":"navigator","notice":null,
        "categories":[{"text":"마을","valid":true,"selected":false,"event":true}],
        "left":[{"text":"대장간","description":"장비 수리","event":true},{"text":"창고","description":"","event":false}],
        "right":[],"left_count":2,"right_count":0})"));
    k.routes.dialogue(dialogue_model());
    EXPECT_EQ(k.repair("dialogue"), json::parse(R"({"kind":"dialogue","notice":null,
        "special":[{"type":"purple","buttons":[{"text":"수리","enabled":true,"event":true,"icon":true,"type":1}]}],
        "general":[{"text":"대화 종료","enabled":false,"event":false,"icon":false,"type":null}]})"));
    k.routes.shop({.money = 9000, .cost = 0, .equipped_cost = 0, .tools_cost = 30, .repairable = false});
    EXPECT_EQ(k.repair("shop"), json::parse(R"({"kind":"shop","notice":null,"money":9000,"cost":0,"equipped_cost":0,"tools_cost":30,"repairable":false})"));
    k.routes.confirmation({.money = 300, .cost = 1200, .equipment = false, .tools = true, .list_type = 2});
    EXPECT_EQ(k.repair("return"),
              json::parse(R"({"kind":"confirmation","notice":null,"money":300,"cost":1200,"equipment":false,"tools":true,"list_type":2,"list_kind":"Tools"})"));
}

TEST(RepairStateTest, TheNoticeIsMatchedAgainstTheLabels) {
    struct Case {
        fixtures::RepairNoticeDesc notice;
        json expected;
    };
    const auto kind = [](const char* k) { return json{{"kind", k}, {"frame", 42}}; };
    const std::vector<Case> cases = {
        {{.text = "수리가 완료되었습니다."}, kind("equipment")},
        {{.text = " 수리가  완료 되었습니다!! "}, kind("equipment")},
        {{.text = "골드가 부족합니다"}, kind("gold_shortage")},
        {{.text = "도구 수리가 완료되었습니다."}, kind("tools")},
        {{.text = "Repair Done"}, kind("equipment")},  // the case-folded label below
        {{.text = "퀘스트를 완료했습니다."}, kind("other")},
        {{.normal = false, .text = "수리가 완료되었습니다."}, nullptr},
        {{.message = false}, nullptr},
    };
    for (const auto& c : cases) {
        RouteKit k;
        if (c.notice.text == "Repair Done") k.routes.repair_rules["labels"]["success"] = "repair, done.";
        k.routes.shop({});
        k.routes.notice(c.notice);
        const json state = k.repair("payment");
        EXPECT_EQ(state.at("kind"), "shop");
        EXPECT_EQ(state.at("notice"), c.expected) << c.notice.text.value_or("");
    }
}

TEST(RepairStateTest, AClientThatDiffersFromTheRepairRulesIsRefused) {
    struct Case {
        std::string name;
        std::function<void(RouteKit&)> setup;
        std::optional<std::string> phase;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"phase outside the trip", [](RouteKit&) {}, "exit", "repair model requested outside a model decision stage"},
        {"pins differ", [](RouteKit& k) { k.routes.repair_rules["metadata_sha256"] = std::string(64, 'a'); }, "shop",
         "repair data and current UI source pins differ"},
        {"unknown list kind", [](RouteKit& k) { k.routes.confirmation({.list_type = 7}); }, "confirm", "repair list enum value is unknown"},
        {"list kind of another enumeration",
         [](RouteKit& k) {
             for (json& row : k.routes.repair_rules["declarations"]) {
                 if (row["name"] == "EquipmentRepairListType") row["definition_index"] = 1;
             }
             k.routes.confirmation({});
         },
         "confirm", "repair list enum definition changed"},
        {"negative cost", [](RouteKit& k) { k.routes.shop({.cost = -1}); }, "shop", "repair money/cost data is invalid"},
        {"negative confirmation money", [](RouteKit& k) { k.routes.confirmation({.money = -5}); }, "confirm",
         "repair confirmation money/cost data is invalid"},
        {"category text of another type",
         [](RouteKit& k) { k.routes.navigator(navigator_model({"leftGroupCount", XKind::Int32, 2}, {"text", XKind::Int32, 3})); }, "navigator",
         "navigator category text type changed"},
        {"negative count", [](RouteKit& k) { k.routes.navigator(navigator_model({"leftGroupCount", XKind::Int32, -1}, {"text", XKind::String, 0, "마을"})); },
         "navigator", "navigator source counts are invalid"},
        {"missing count", [](RouteKit& k) { k.routes.navigator(navigator_model({"leftGroupCount", XKind::Null, 0}, {"text", XKind::String, 0, "마을"})); },
         "navigator", "navigator source counts are invalid"},
        {"keyword name of another type", [](RouteKit& k) { k.routes.dialogue(dialogue_model({"displayName", XKind::Boolean, 1})); }, "dialogue",
         "dialogue keyword displayName type changed"},
        {"notice without text",
         [](RouteKit& k) {
             k.routes.shop({});
             k.routes.notice({.text = std::nullopt});
         },
         "payment", "repair notice data shape changed"},
    };
    for (const auto& c : cases) {
        RouteKit k;
        c.setup(k);
        EXPECT_EQ(repair_refusal([&] { k.repair(c.phase); }), c.expected) << c.name;
        EXPECT_EQ(k.fake.open_handles(), 0u) << c.name;
    }
}

TEST(RepairStateTest, NavigatorCountsMustBeWholeAndNonNegative) {
    const std::vector<std::pair<json, std::optional<std::int64_t>>> cases = {
        {2, 2}, {2.0, 2}, {0, 0}, {-1, std::nullopt}, {2.5, std::nullopt}, {-0.5, std::nullopt}, {"2", std::nullopt}, {true, std::nullopt}, {nullptr, std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        std::int64_t got = -1;
        const std::string error = repair_refusal([&, v = value] { got = navigator_count(v); });
        if (expected) {
            EXPECT_EQ(error, fixtures::NOTHING_THROWN) << value;
            EXPECT_EQ(got, *expected) << value;
        } else {
            EXPECT_EQ(error, "navigator source counts are invalid") << value;
        }
    }
}

TEST(RepairStateTest, AJobStopEndsTheReadAndClosesTheSession) {
    RouteKit k;
    k.routes.shop({});
    struct JobStopped {};
    std::stop_source job;
    job.request_stop();
    EXPECT_THROW(read_repair_state_for_job(k.image.pid, job.get_token(), [] { throw JobStopped{}; }, "shop", k.repair_factory()),
                 JobStopped);
    EXPECT_EQ(k.fake.open_handles(), 0u);
}

TEST(RepairStateTest, ThePreparedRepairSceneIsBoundFromTheScreenRead) {
    testing::PreparedRuntime p;
    const struct {
        const char* phase;
        std::function<void(RouteKit&)> show;
        const char* scene;
    } screens[] = {
        {"navigator", [](RouteKit& k) { k.routes.navigator(navigator_model()); }, "repair.navigator"},
        // The kit's own dialogue: the repair keyword in its coloured group.
        {"dialogue", [](RouteKit& k) { k.routes.dialogue(dialogue_model()); }, "repair.dialogue"},
        {"shop", [](RouteKit& k) { k.routes.shop({}); }, "repair.shop"},
    };
    for (const auto& c : screens) {
        RouteKit k;
        c.show(k);
        const json state = k.repair(c.phase);
        const auto [scene, bundle] = prepare_repair_state(p.runtime, p.window, state);
        EXPECT_EQ(scene, c.scene);
        EXPECT_FALSE(bundle.empty()) << c.scene;
        EXPECT_GT(p.bound(scene), 0u) << c.scene;
    }
    // The owner's scope changed while the scene compiled: nothing is bound.
    testing::PreparedRuntime fresh;
    RouteKit k;
    k.routes.shop({});
    const json shop = k.repair("shop");
    bool owned = true;
    const OwnerGuardFactory owner = [&owned] { return std::function<bool()>([&owned] { return owned; }); };
    owned = false;
    EXPECT_EQ(fixtures::error_text<InputInterrupted>([&] { prepare_repair_state(fresh.runtime, fresh.window, shop, owner); }),
              MSG_REPAIR_OWNER_CHANGED);
    EXPECT_EQ(fresh.bound("repair.shop"), 0u);
    owned = true;
    EXPECT_EQ(prepare_repair_state(fresh.runtime, fresh.window, shop, owner).first, "repair.shop");
    EXPECT_GT(fresh.bound("repair.shop"), 0u);
}

}  // namespace
}  // namespace mini_torvek
