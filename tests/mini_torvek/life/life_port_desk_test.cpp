// The life port's inputs on the game showing the pool the shipped data
// prepares for a 1920 x 1080 client: every press lands inside the prepared
// rectangle of its role, lists are walked by the pool's wheel plans, and a
// reference made stale by the user is refused before anything is sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "fixtures/facility_port.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/game_stand_in/gather_stand_in.hpp"
#include "fixtures/queue_capture.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/life/life_service.hpp"
#include "mini_torvek/life/run_store.hpp"
#include "mini_torvek/life/source_life.hpp"
#include "mini_torvek/observe/processing_screens.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/store/processing_recipe.hpp"
#include "mini_torvek/window/popup_desk.hpp"

namespace mini_torvek::life {
namespace {

using fixtures::activity;
using fixtures::final_items_state;
using fixtures::GatherRunDesk;
using fixtures::ToolDesk;
using nlohmann::json;

// One input the program sent: a key, a wheel step or a click, with where
// the pointer was.
struct Sent {
    std::string what;  // "key", "wheel" or "click"
    int vk = 0;
    int wheel = 0;
    platform::POINT at{};
};

struct LifeDesk {
    BasicPopupDesk<LifeService> d{[] {
        fixtures::PopupPoolOptions options;
        options.shipped_client = fixtures::CLIENT_1080P;
        return options;
    }()};

    std::vector<Sent> sent() {
        std::vector<Sent> out;
        for (const platform::RecordedInput& in : d.g.desktop->program_inputs()) {
            if (in.kind == platform::RecordedInput::Kind::key && !(in.flags & platform::KEYEVENTF_KEYUP)) {
                out.push_back({"key", in.vk, 0, in.pointer});
            } else if (in.kind == platform::RecordedInput::Kind::mouse && (in.flags & platform::MOUSEEVENTF_WHEEL)) {
                out.push_back({"wheel", 0, in.data, in.pointer});
            } else if (in.kind == platform::RecordedInput::Kind::mouse && (in.flags & platform::MOUSEEVENTF_LEFTDOWN)) {
                out.push_back({"click", 0, 0, in.pointer});
            }
        }
        return out;
    }
    // The prepared click rectangle of a role.
    Rect rect(std::string_view scene, std::string_view role, const json& state) {
        const PreparedRecord* record = find_prepared_role(d.runtime->prepared_bundle(scene, state), role);
        if (!record || !record->click_rect()) throw std::runtime_error("no prepared target " + std::string(role));
        return *record->click_rect();
    }
    static bool inside(const Sent& s, const Rect& r) {
        return s.at.x >= r.left() && s.at.x < r.right() && s.at.y >= r.top() && s.at.y < r.bottom();
    }
};

json node_ids(const std::string& group) {
    json ids = json::array();
    for (const auto& g : shared_catalog().gather_catalog().at("groups")) {
        if (g.value("id", "") != group) continue;
        for (const auto& n : g.at("nodes")) ids.push_back(n.value("id", ""));
    }
    return ids;
}

TEST(LifePortGatherTape, OpensTheListAndSelectsTheItemInsidePreparedRectangles) {
    const struct {
        std::string category, id, name;
    } cases[] = {
        {"mining", "mining-02", "철 광맥"},
        {"daily", "reed-bank", "갈대밭"},  // the last of its list: wheeled down first
    };
    for (const auto& c : cases) {
        LifeDesk desk;
        desk.d.show_hud_field();
        SourceLife& port = desk.d.service.adaptive_life();
        const GatherNode node{c.id, c.name};
        const CoordinateRef link = port.gather_tape(node);
        EXPECT_EQ(port.gather_stage(), SourceLife::GatherStage::detail);

        int wheels = 0;
        const json items = final_items_state(*desk.d.runtime, c.category, node_ids(c.category), c.id, &wheels);
        const std::vector<Sent> sent = desk.sent();
        // Each notch of a planned wheel step goes out as its own event.
        ASSERT_EQ(sent.size(), 4u + static_cast<std::size_t>(wheels)) << c.id;
        EXPECT_EQ(sent[0].what, "key");
        EXPECT_EQ(sent[0].vk, 'C');
        EXPECT_TRUE(LifeDesk::inside(sent[1], desk.rect("gather.tabs", "gather.tab.LivingSkill",
                                                        {{"ordered_ids", {"State", "CombatSkill", "LivingSkill", "Class",
                                                                          "MemorizeCollectionRune"}}})))
            << c.id;
        json categories = json::array();
        for (const auto& g : shared_catalog().gather_catalog().at("groups")) categories.push_back(g.value("id", ""));
        EXPECT_TRUE(LifeDesk::inside(sent[2], desk.rect("gather.categories", "gather.category." + c.category,
                                                        {{"ordered_ids", categories}, {"scroll_x", 0}, {"scroll_y", 0}})))
            << c.id;
        for (int i = 0; i < wheels; ++i) {
            EXPECT_EQ(sent[3 + i].what, "wheel");
            EXPECT_LT(sent[3 + i].wheel, 0) << "the list scrolls down to the item";
        }
        EXPECT_TRUE(LifeDesk::inside(sent.back(), desk.rect("gather.items", "gather.item." + c.id, items))) << c.id;
        if (c.id == "reed-bank") {
            EXPECT_GT(wheels, 0);
        }

        // The link is the prepared one of the item's detail, and its guard accepts it.
        const json travel{{"node_id", c.id},          {"link_kind", "nearby"}, {"detail_confirmed", true},
                          {"requirement_met", true},  {"link_confirmed", true}, {"settled", true},
                          {"scroll_y", 0}};
        EXPECT_EQ(link, desk.d.runtime->prepared_ref("gather.travel", "gather.travel", travel));
        EXPECT_TRUE(port.guard_target(link));
    }
}

TEST(LifePortGatherTape, TheFieldMustShowAndTheItemMustBeTheCatalogs) {
    LifeDesk desk;
    SourceLife& port = desk.d.service.adaptive_life();
    desk.d.show_field();  // no HUD: not the plain field
    EXPECT_EQ(fixtures::error_text([&] {
                  port.gather_tape(GatherNode{"mining-02", "철 광맥"});
              }),
              "채집 시작 기본 화면 재확인");
    EXPECT_EQ(fixtures::error_text([&] {
                  port.gather_tape(GatherNode{"mining-02", "구리 광맥"});
              }),
              "채집 도감 품목 불일치");
    EXPECT_TRUE(desk.sent().empty());
    // While another port owns the field the check is skipped.
    desk.d.service.set_field_owner([] { return true; });
    EXPECT_NO_THROW(port.gather_tape(GatherNode{"mining-02", "철 광맥"}));
}

TEST(LifePortGatherTape, AUserInputBetweenItemAndLinkRefusesTheLinkUnsent) {
    const GatherNode node{"mining-02", "철 광맥"};
    const json travel{{"node_id", "mining-02"}, {"link_kind", "nearby"}, {"detail_confirmed", true},
                      {"requirement_met", true}, {"link_confirmed", true}, {"settled", true}, {"scroll_y", 0}};
    {
        // The port's own guard refuses the stale link before anything is sent.
        LifeDesk desk;
        desk.d.show_hud_field();
        SourceLife& port = desk.d.service.adaptive_life();
        const CoordinateRef link = port.gather_tape(node);
        const std::size_t before = desk.sent().size();
        desk.d.g.clock.advance(std::chrono::seconds(1));
        desk.d.g.desktop->user_move(desk.d.g.now(), 300, 300);
        EXPECT_EQ(fixtures::error_text([&] { port.gather_link(node); }),
                  "채집 선택 뒤 사용자 입력/창 변경 · 현재 단계 재확인 필요");
        InputOptions options;
        options.guard = [&] { return port.guard_target(link); };
        EXPECT_EQ(fixtures::error_text([&] { desk.d.service.input("click", link, options); }),
                  "채집 경로 중 사용자 입력/화면 변경 · 미전송한 현재 선택 단계 재확인");
        EXPECT_EQ(desk.sent().size(), before);
    }
    // The run's link click: its generation guard refuses before the press
    // began, so it recovers on the plain field and builds the tape again;
    // the one link click that goes out is the new tape's.
    LifeDesk desk;
    desk.d.show_hud_field();
    const CoordinateRef link = desk.d.service.adaptive_life().gather_tape(node);
    const std::size_t before = desk.sent().size();
    desk.d.g.clock.advance(std::chrono::seconds(1));
    desk.d.g.desktop->user_move(desk.d.g.now(), 300, 300);
    desk.d.service.send_gather_start(node, link);
    const std::vector<Sent> sent = desk.sent();
    ASSERT_GT(sent.size(), before);
    EXPECT_EQ(sent[before].vk, 'C') << "the tape ran again before any link click";
    const Rect link_rect = desk.rect("gather.travel", "gather.travel", travel);
    int link_clicks = 0;
    for (const Sent& s : sent) link_clicks += s.what == "click" && LifeDesk::inside(s, link_rect);
    EXPECT_EQ(link_clicks, 1);
    EXPECT_TRUE(LifeDesk::inside(sent.back(), link_rect));
    EXPECT_NE(std::find(desk.d.lines.begin(), desk.d.lines.end(),
                        "채집 이동 미전송 · 현재 선택 단계 재확인 · 입력 직전 화면 변경 · 미전송한 현재 단계 재확인"),
              desk.d.lines.end())
        << testing::PrintToString(desk.d.lines);
}

TEST(LifePortGatherTape, ARedRequirementEndsTheJobBeforeTheLink) {
    LifeDesk desk;
    const json travel{{"node_id", "mining-02"}, {"link_kind", "nearby"}, {"detail_confirmed", true},
                      {"requirement_met", true}, {"link_confirmed", true}, {"settled", true}, {"scroll_y", 0}};
    const PreparedRecord* band =
        find_prepared_role(desk.d.runtime->prepared_bundle("gather.travel", travel), "gather.detail.requirements");
    ASSERT_NE(band, nullptr);
    const auto roi = band->metadata().at("normalized_roi").get<std::array<double, 4>>();
    fixtures::FrameBuilder frame = fixtures::hud_field_frame(desk.d.runtime->prepared_hud_regions(), 1920, 1080);
    // A red level line across the requirement band, clear of the thumbnail.
    frame.rect(cv::Rect(static_cast<int>(roi[0] * 1920) + 140, static_cast<int>(roi[1] * 1080) + 40, 260, 22),
               {230, 40, 40});
    desk.d.show(frame);
    SourceLife& port = desk.d.service.adaptive_life();
    EXPECT_EQ(fixtures::error_text([&] {
                  port.gather_tape(GatherNode{"mining-02", "철 광맥"});
              }),
              "채집 레벨 또는 해제 조건이 부족합니다.");
}

TEST(GatherScrollStep, APlanMustAdvanceWithinItsRange) {
    const struct {
        json plan;
        double scroll_y;
        std::optional<double> next;
        bool refused;
    } cases[] = {
        {{{"next_wheel_delta", 0}, {"next_scroll_y", 0}, {"max_scroll_y", 300}}, 0, std::nullopt, false},
        {{{"next_wheel_delta", -600}, {"next_scroll_y", 150}, {"max_scroll_y", 300}}, 0, 150.0, false},
        {{{"next_wheel_delta", -600}, {"next_scroll_y", 300}, {"max_scroll_y", 300}}, 150, 300.0, false},
        {{{"next_wheel_delta", -120}, {"next_scroll_y", 150}, {"max_scroll_y", 300}}, 150, std::nullopt, true},  // stuck
        {{{"next_wheel_delta", -120}, {"next_scroll_y", 120}, {"max_scroll_y", 300}}, 150, std::nullopt, true},  // back
        {{{"next_wheel_delta", -600}, {"next_scroll_y", 330}, {"max_scroll_y", 300}}, 150, std::nullopt, true},  // past
        {{{"next_wheel_delta", -600}, {"max_scroll_y", 300}}, 150, std::nullopt, true},
    };
    for (const auto& c : cases) {
        if (c.refused) {
            EXPECT_EQ(fixtures::error_text([&] { gather_scroll_step(c.plan, c.scroll_y); }), "채집 소스 스크롤 진행 범위 불일치")
                << c.plan.dump();
        } else {
            EXPECT_EQ(gather_scroll_step(c.plan, c.scroll_y), c.next) << c.plan.dump();
        }
    }
}

// A life port of a facility port's own, over the desk's service.
struct FacilityDesk : LifeDesk {
    fixtures::FakeFacilityPort facility;
    ServiceLifeScreen screen{d.service};
    SourceLife port{screen, d.service, &facility};

    json facilities() {
        json ids = json::array();
        for (const auto& row : shared_catalog().processing_catalog().at("groups")) ids.push_back(row.value("id", ""));
        return ids;
    }
    // A list walked as the pool plans it, from the reset to the focused row.
    json final_list_state(const std::string& scene, json state, const std::string& focus, int* resets, int* seeks) {
        state["focus_id"] = focus;
        state["scroll_phase"] = "reset";
        *resets = *seeks = 0;
        while (true) {
            const json& plan = find_prepared_role(d.runtime->prepared_bundle(scene, state), scene + ".scroll")->metadata();
            if (plan.at("next_wheel_delta").get<double>() == 0) {
                if (state["scroll_phase"] == "seek") return state;
                state["scroll_phase"] = "seek";
                state["scroll_y"] = 0;
                state["reset_remaining_notches"] = 0;
                continue;
            }
            ++*(state["scroll_phase"] == "reset" ? resets : seeks);
            state["scroll_y"] = plan.at("next_scroll_y");
            state["scroll_phase"] = plan.at("next_scroll_phase");
            state["reset_remaining_notches"] = plan.at("reset_remaining_notches");
        }
    }
    json final_facility_state(const std::string& group) {
        int resets = 0, seeks = 0;
        return final_list_state("processing.facilities", {{"ordered_ids", facilities()}, {"scroll_x", 0}, {"scroll_y", 0}},
                                group, &resets, &seeks);
    }
    static ProcessingRecipe recipe(const std::string& id) {
        const std::vector<ProcessingRecipe> rows = shared_catalog().processing_recipe_rows(id);
        if (rows.empty()) throw std::runtime_error("no recipe " + id);
        return rows.front();
    }
    static json recipe_ids(const std::string& group) {
        json ids = json::array();
        for (const auto& row : shared_catalog().processing_catalog().at("recipes")) {
            if (row.value("group", "") == group) ids.push_back(row.value("id", ""));
        }
        return ids;
    }
};

// A list walk: wheels towards the top while the plan resets, then the seek
// from offset 0, then wheels down until the plan has no delta left.
TEST(LifePortLists, AWalkResetsToTheTopThenSeeksTheRow) {
    const json plans[] = {
        {{"next_wheel_delta", 600}, {"next_scroll_y", 0}, {"next_scroll_phase", "reset"}, {"reset_remaining_notches", 3}},
        {{"next_wheel_delta", 360}, {"next_scroll_y", 0}, {"next_scroll_phase", "reset"}, {"reset_remaining_notches", 0}},
        {{"next_wheel_delta", 0}},  // the top, still in phase reset (a list already at its top starts here)
        {{"next_wheel_delta", -600}, {"next_scroll_y", 150}, {"next_scroll_phase", "seek"}, {"reset_remaining_notches", 0}},
        {{"next_wheel_delta", -240}, {"next_scroll_y", 210}, {"next_scroll_phase", "seek"}, {"reset_remaining_notches", 0}},
        {{"next_wheel_delta", 0}},
    };
    json state{{"scroll_y", 0}, {"scroll_phase", "reset"}, {"focus_id", "metal-16"}};
    std::vector<double> wheels;
    bool done = false;
    for (const json& plan : plans) {
        ASSERT_FALSE(done);
        double wheel = 0;
        done = list_step(plan, state, wheel);
        if (wheel != 0) wheels.push_back(wheel);
    }
    EXPECT_TRUE(done);
    EXPECT_EQ(wheels, (std::vector<double>{600, 360, -600, -240}));
    EXPECT_EQ(state, (json{{"scroll_y", 210}, {"scroll_phase", "seek"}, {"focus_id", "metal-16"}, {"reset_remaining_notches", 0}}));
}

// The shipped recipe lists fit their viewport, so the walk sends no wheel;
// the first selection still announces its walk from the top, a second one
// under the same pool and input generation reuses the position, and a user
// input in between walks again.
TEST(LifePortLists, ASecondSelectionReusesThePositionUntilTheUserActs) {
    FacilityDesk desk;
    desk.d.show_hud_field();
    desk.facility.surface = ProcessingView::local;
    desk.facility.local = true;
    const ProcessingRecipe last_recipe = FacilityDesk::recipe("metal-16");
    desk.port.visit(last_recipe);
    ASSERT_TRUE(desk.sent().empty());
    const auto walks = [&] {
        return std::count(desk.d.lines.begin(), desk.d.lines.end(), "가공 목록 · 이전 스크롤 최상단 복귀 후 선택 품목으로 계산 이동");
    };
    int resets = 0, seeks = 0;
    const json last = desk.final_list_state("processing.recipes",
                                            {{"ordered_ids", FacilityDesk::recipe_ids("metal")}, {"facility_id", "metal"},
                                             {"scroll_x", 0}, {"scroll_y", 0}, {"subtract_padding", true},
                                             {"upgrade_visible", false}},
                                            "metal-16", &resets, &seeks);
    const Rect card = desk.rect("processing.recipes", "processing.recipe.metal-16", last);
    const std::size_t walk = static_cast<std::size_t>(resets + seeks + 1);

    desk.port.select(last_recipe);
    std::vector<Sent> sent = desk.sent();
    ASSERT_EQ(sent.size(), walk);
    EXPECT_TRUE(LifeDesk::inside(sent.back(), card));
    EXPECT_EQ(walks(), 1);

    desk.port.select(last_recipe);
    sent = desk.sent();
    ASSERT_EQ(sent.size(), walk + 1);
    EXPECT_TRUE(LifeDesk::inside(sent.back(), card));
    EXPECT_EQ(walks(), 1);

    desk.d.g.clock.advance(std::chrono::seconds(1));
    desk.d.g.desktop->user_move(desk.d.g.now(), 300, 300);
    desk.port.select(last_recipe);
    EXPECT_EQ(desk.sent().size(), 2 * walk + 1);
    EXPECT_EQ(walks(), 2);
}

TEST(LifePortVisit, FromTheFieldMenuTabCardThenTheLocalList) {
    FacilityDesk desk;
    desk.d.show_hud_field();
    desk.facility.surface = ProcessingView::field;
    desk.facility.waited_state = ProcessingView::local;
    desk.facility.local = true;
    const ProcessingRecipe recipe = ProcessingRecipe::read(json{{"id", "metal-01"}, {"group", "metal"}});
    EXPECT_EQ(desk.port.visit(recipe), (json{{"group", "metal"}, {"state", "local"}}));
    const std::vector<Sent> sent = desk.sent();
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0].what, "key");
    EXPECT_EQ(sent[0].vk, 'K');
    EXPECT_TRUE(LifeDesk::inside(sent[1], desk.rect("processing.tabs", "processing.tab.Altering",
                                                    {{"ordered_ids", {"QuickCrafting", "Altering", "SkillCrafting", "Alchemy"}}})));
    EXPECT_TRUE(LifeDesk::inside(sent.back(), desk.rect("processing.facilities", "processing.facility.metal",
                                                        desk.final_facility_state("metal"))));
    EXPECT_TRUE(desk.facility.owned_view);
    EXPECT_EQ(desk.facility.opened, (std::vector<ProcessingView>{ProcessingView::local}));
    EXPECT_EQ(desk.port.group(), "metal");

    // The port's own tape targets now, and the refusals of the others.
    EXPECT_EQ(desk.port.tape_target("collect"),
              desk.d.runtime->prepared_ref("processing.collect", "processing.collect_all",
                                           {{"queue_count", 5}, {"upgrade_visible", false}, {"facility_ready", true},
                                            {"full_safe_area", true}, {"collect_enabled", true}, {"move_visible", false}}));
    EXPECT_EQ(fixtures::error_text([&] { desk.port.tape_target("register"); }), "가공 품목 소유권 불일치");
    EXPECT_EQ(fixtures::error_text([&] { desk.port.tape_target("upgrade"); }), "등록되지 않은 가공 입력 단계");
    desk.facility.local = false;
    EXPECT_EQ(fixtures::error_text([&] { desk.port.tape_target("collect"); }), "현재 시설의 준비된 가공 입력 소유권이 없습니다.");
}

TEST(LifePortVisit, AScreenThatIsNoStartIsObservedAgainAndARemoteEndIsNoLocalList) {
    FacilityDesk desk;
    desk.d.show_hud_field();
    desk.facility.surface = ProcessingView::reward;
    const ProcessingRecipe recipe = ProcessingRecipe::read(json{{"id", "metal-01"}, {"group", "metal"}});
    EXPECT_EQ(fixtures::error_text([&] { desk.port.visit(recipe); }), "가공 시작 화면 확인 필요");
    EXPECT_TRUE(desk.sent().empty());
    // Selected, waited for, but the facility stays remote after the move.
    desk.facility.surface = ProcessingView::facilities;
    desk.facility.waited_state = ProcessingView::remote;
    EXPECT_EQ(fixtures::error_text([&] { desk.port.visit(recipe); }), "가공 현장 목록이 아니므로 등록·수령하지 않았습니다.");
    EXPECT_EQ(desk.facility.travelled, (std::vector<std::string>{"metal"}));
}

TEST(LifePortSelect, TheRecipeMustBeTheCatalogsInTheOwnedFacility) {
    FacilityDesk desk;
    desk.d.show_hud_field();
    const ProcessingRecipe recipe =
        ProcessingRecipe::read(json::parse(shared_catalog().processing_catalog().at("recipes").at(0).dump()));
    EXPECT_EQ(fixtures::error_text([&] { desk.port.select(recipe); }), "선택한 가공 시설 소유권 불일치");
    desk.facility.surface = ProcessingView::local;
    desk.facility.local = true;
    desk.port.visit(recipe);
    ProcessingRecipe other = recipe;
    other.materials = std::vector<RecipeMaterial>{};
    EXPECT_EQ(fixtures::error_text([&] { desk.port.select(other); }), "가공 도감 품목 불일치");
    EXPECT_TRUE(desk.sent().empty());
    // Owned local list: the register button of the recipe, without a detail read.
    const CoordinateRef reg = desk.port.select(recipe);
    EXPECT_EQ(reg, desk.d.runtime->prepared_ref("processing.register", "processing.register",
                                                {{"facility_id", recipe.group_text()}, {"recipe_id", recipe.id_text()},
                                                 {"local_detail", true}, {"register_enabled", true}, {"settled", true},
                                                 {"scroll_y", 0}}));
    EXPECT_EQ(desk.facility.selection, recipe);
    EXPECT_EQ(desk.sent().back().what, "click");
}

TEST(GatherTravelKey, WingsOnPressTOnceWhenAutoTravelShows) {
    const struct {
        std::string what;
        bool wings;
        std::vector<json> activities;
        std::vector<int> keys;
    } cases[] = {
        {"auto-travel on the second read", true, {activity(false, false), activity(true, false)}, {'T'}},
        {"auto-travel with the wings off", false, {activity(true, false)}, {}},
        {"gathering already", true, {activity(false, true)}, {}},
    };
    for (const auto& c : cases) {
        ToolDesk desk;
        desk.d.show_hud_field();
        desk.d.store.set_preference({"travel", "use_wings"}, c.wings);
        for (const json& a : c.activities) desk.cli.reply("get_activity", a);
        EXPECT_TRUE(desk.d.service.follow_gather_travel()) << c.what;
        EXPECT_EQ(desk.keys(), c.keys) << c.what;
    }
}

TEST(GatherRunOnTheDesk, Goal15CountsTenThenFiveAndStopsTheSecondBatchOnce) {
    GatherRunDesk desk("mining-02");
    desk.d.show_hud_field();
    desk.batch_counts = {10, 5};
    desk.batch_removed = {true, false};
    desk.cli.reply("get_activity", activity(true, false));   // batch 1: auto-travel, T
    desk.cli.reply("get_activity", activity(false, false));  // idle between the batches
    desk.cli.reply("get_activity", activity(true, false));   // batch 2: auto-travel, T
    desk.cli.reply("get_activity", activity(false, true));   // gathering: the stop goes out
    desk.cli.reply("get_activity", activity(false, false));  // then idle twice
    desk.cli.reply("stop_action", {{"message", "채집을 중지했습니다."}});

    const GatherNode node{"mining-02", "철 광맥"};
    EXPECT_EQ(desk.d.service.gather(node, GatherGoal::actions(15)), 15);
    EXPECT_EQ(desk.link_clicks(), 2);
    EXPECT_EQ(desk.cli.starts("stop_action").size(), 1u);
    const std::vector<int> keys = desk.keys();
    EXPECT_EQ(std::count(keys.begin(), keys.end(), 'T'), 2);
    const json run = desk.d.service.run_store()->run();
    EXPECT_EQ(run["state"], "complete");
    EXPECT_EQ(run["actions_completed"], 15);
    EXPECT_EQ(run["completed"], 15);
    EXPECT_EQ(desk.capture->closes, 1);
    // Every click of the run landed inside a prepared rectangle of the tape
    // or the link.
    const std::vector<Rect> prepared = desk.tape_rects("mining", "mining-02");
    for (const SentPress& p : desk.d.presses()) {
        if (p.what == "ESC" || std::isdigit(static_cast<unsigned char>(p.what[0]))) continue;  // keys
        EXPECT_TRUE(std::any_of(prepared.begin(), prepared.end(), [&](const Rect& r) {
            return p.x >= r.left() && p.x < r.right() && p.y >= r.top() && p.y < r.bottom();
        })) << p.x << "," << p.y;
    }
}

// A run stopped right after the seventh gather of its second batch was
// saved keeps every proven gather; started again with the same goal it
// resumes at 17, clicks the link once for batch 3, stops it at its count 3
// and completes with 20.
TEST(GatherRunOnTheDesk, AStoppedRunResumesFromItsProvenCount) {
    const GatherNode node{"mining-02", "철 광맥"};
    GatherRunDesk desk("mining-02");
    desk.d.show_hud_field();
    desk.batch_counts = {10, 7, 3};
    desk.batch_removed = {true, false, false};
    desk.cli.reply("get_activity", activity(true, false));   // batch 1
    desk.cli.reply("get_activity", activity(false, false));  // idle between
    desk.cli.reply("get_activity", activity(true, false));   // batch 2 (stopped while counting)
    desk.d.on_line = [&](const std::string& line) {
        if (line == "철 광맥 · 완료 17회/20회") desk.d.service.stop();
    };
    EXPECT_THROW(desk.d.service.gather(node, GatherGoal::actions(20)), Cancelled);
    desk.d.on_line = nullptr;
    json run = desk.d.service.run_store()->run();
    EXPECT_EQ(run["actions_completed"], 17);
    EXPECT_EQ(run["completed"], 17);
    EXPECT_EQ(run["state"], "between_batches");
    EXPECT_EQ(desk.link_clicks(), 2);
    EXPECT_EQ(desk.capture->closes, 1);

    // The same job again, on a new service over the same store and game.
    LifeService again({.connector = &desk.tool,
                       .store = &desk.d.store,
                       .ui_status = [&](const std::string& line) { desk.d.on_status(line); },
                       .clock = &desk.d.g.clock,
                       .route_runtime = desk.d.runtime,
                       .ui_settings_reader = desk.d.g.reader});
    again.set_ocr(desk.d.service.ocr());
    again.set_capture_factory(
        [&](std::uint32_t, StreamFactory, EventSink, StateSink) -> std::shared_ptr<CaptureSource> { return desk.capture; });
    desk.cli.reply("get_activity", activity(true, false));   // batch 3: auto-travel
    desk.cli.reply("get_activity", activity(false, true));   // gathering: the stop goes out
    desk.cli.reply("get_activity", activity(false, false));  // idle twice
    desk.cli.reply("stop_action", {{"message", "채집을 중지했습니다."}});
    EXPECT_EQ(again.gather(node, GatherGoal::actions(20)), 20);
    EXPECT_EQ(desk.link_clicks(), 3) << "one link click for the resumed batch";
    EXPECT_EQ(desk.cli.starts("stop_action").size(), 1u);
    run = again.run_store()->run();
    EXPECT_EQ(run["state"], "complete");
    EXPECT_EQ(run["actions_completed"], 20);
}

}  // namespace
}  // namespace mini_torvek::life
