// The UI-model readers on the data that ships with the program: the current
// UI source, the route-state rules and the repair rules read as shipped
// (nothing stripped, replaced or added), over the synthetic client those
// files were made for. The character, quest and map readers have theirs
// beside their own tests.
#include <gtest/gtest.h>

#include <numeric>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fixtures/fixture_game.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/layout/source_repair_layouts.hpp"
#include "mini_torvek/memory/current_abyss_geometry.hpp"
#include "mini_torvek/memory/current_craft_geometry.hpp"
#include "mini_torvek/memory/current_life_geometry.hpp"
#include "mini_torvek/memory/prepared_route_state.hpp"
#include "mini_torvek/window/dungeon_execution.hpp"
#include "mini_torvek/window/popup_desk.hpp"
#include "route_kit.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;
using testing::RouteKit;

// The synthetic client with the screens the UI-model readers read; the
// readers take their documents from the shipped resource folder, as the
// program does.
struct ShippedWorld : RouteKit {
    fixtures::ShippedResourceScope resources;

    static json shipped(const char* name) { return base::read_json_file_strict(fixtures::shipped_resources() / "ui-rules" / name); }
    // The in-memory image's process calls with the shipped resource folder.
    ReadSources shipped_sources() { return {&fake, fixtures::shipped_resources(), nullptr, {}}; }
    json route(const std::string& scene) {
        return read_route_state(image.pid, scene, {}, [this](std::uint32_t pid, std::stop_token stop) {
            return std::make_unique<RouteStateSession>(pid, std::move(stop), ReaderFactory{}, shipped_sources());
        });
    }
};

// The repair rules declare the repair classes of the client the shipped
// current UI source describes, under that source's metadata pin.
TEST(ShippedReaders, TheRepairRulesDescribeTheShippedSourcesClient) {
    ShippedWorld k;
    const json repair = ShippedWorld::shipped(REPAIR_ROUTE_RULES_FILE);
    EXPECT_EQ(repair.at("metadata_sha256"), current_ui_source().at("declarations").at("metadata_sha256"));
    for (const char* member : {"schema", "declarations", "model_names", "list_types"}) {
        EXPECT_EQ(repair.at(member), k.routes.repair_rules.at(member)) << member;
    }
    for (const auto& [label, text] : k.routes.repair_rules.at("labels").items()) EXPECT_EQ(repair.at("labels").at(label), text) << label;
    EXPECT_NE(repair.at("provenance").get<std::string>().find("NOT measured"), std::string::npos);
}

// A repair trip's reads, phase by phase, on the running fixture game with
// every repair screen open, through the program's own session defaults.
TEST(ShippedReaders, ARepairTripReadsEachPhaseThroughTheFixtureGame) {
    ShippedWorld k;
    const json labels = ShippedWorld::shipped(REPAIR_ROUTE_RULES_FILE).at("labels");
    k.routes.navigator(testing::navigator_model());
    k.routes.dialogue(testing::dialogue_model({"displayName", fixtures::XKind::String, 0, labels.at("repair").get<std::string>()}));
    k.routes.shop({.money = 9000, .cost = 1200});
    k.routes.confirmation({.money = 9000, .cost = 1200});
    k.routes.notice({.text = labels.at("success").get<std::string>()});
    fixtures::FixtureGame game(k.image, k.client.root);

    const json success = {{"kind", "equipment"}, {"frame", 42}};
    struct Case {
        std::optional<std::string> phase;
        std::string kind;
        json notice;
    };
    const std::vector<Case> cases = {
        {"navigator", "navigator", nullptr},   {"travel", "dialogue", nullptr},     {"dialogue", "dialogue", nullptr},
        {"shop", "shop", nullptr},             {"confirm", "confirmation", success}, {"payment", "confirmation", success},
        {"gold_shortage", "confirmation", success}, {"return", "confirmation", nullptr}, {std::nullopt, "confirmation", success},
    };
    for (const Case& c : cases) {
        const std::string where = c.phase.value_or("(none)");
        json state;
        EXPECT_EQ(testing::refusal_text([&] { state = read_repair_state(game.pid(), {}, c.phase); }), fixtures::NOTHING_THROWN) << where;
        EXPECT_EQ(state.value("kind", ""), c.kind) << where;
        EXPECT_EQ(state.value("notice", json()), c.notice) << where;
    }
    EXPECT_EQ(read_repair_state(game.pid(), {}, "confirm").at("list_kind"), "AllEquipment");
    // The screens read lay out with the shipped repair geometry.
    const RuleDocuments documents = fixtures::shipped_documents();
    const CanvasContext canvas = fixtures::canvas_at(1920, 1080, 1);
    EXPECT_FALSE(navigator_geometry(canvas, documents, read_repair_state(game.pid(), {}, "navigator")).empty());
    EXPECT_FALSE(dialogue_geometry(canvas, documents, read_repair_state(game.pid(), {}, "dialogue")).empty());
    EXPECT_FALSE(shop_geometry(canvas, documents, read_repair_state(game.pid(), {}, "shop")).empty());
}

// The Goddess entry screen and the three route-boundary screens, read with
// the shipped current UI source and route-state rules.
TEST(ShippedReaders, TheGoddessAndRouteStateReadsTakeTheShippedDocuments) {
    ShippedWorld k;
    fixtures::GoddessScreenDesc goddess;
    fixtures::GoddessMissionDesc mission;
    mission.id = 11;
    mission.control = std::array<float, 4>{600, 150, 200, 60};
    goddess.missions = {mission};
    k.goddess.add(goddess);
    k.routes.side_menu(testing::side_menu({{"isVisible", fixtures::XKind::Boolean, 1}, {"enable", fixtures::XKind::Boolean, 1}}));
    k.screen.add(testing::recipe_table({true}));

    CurrentGoddessSession session(k.image.pid, {}, ReaderFactory{}, k.shipped_sources());
    const GoddessRead read = session.current_goddess({1920, 1080});
    EXPECT_EQ(read.scene, "goddess.entry");
    ASSERT_EQ(read.missions.size(), 1u);
    EXPECT_EQ(read.missions[0].mission_id, 11);

    const json rules = ShippedWorld::shipped(ROUTE_STATE_RULES_FILE);
    const json menu = k.route("main_menu");
    EXPECT_EQ(menu.at("items").at("menu_mail"), (json{{"visible", true}, {"enabled", true}}));
    std::size_t items = 0;
    for (const json& group : rules.at("menu").at("groups")) items += group.size();
    EXPECT_EQ(menu.at("items").size(), items);
    EXPECT_EQ(k.route("goddess.entry").at("missions").at(0).at("mission_id"), 11);
    EXPECT_EQ(k.route("snack.list").at("tables").at(0).at("groups").at(0).at(0).at("display_name"),
              rules.at("recipe").at("target_display_name"));
}

// Route boundaries prepared on the shipped world: the state read, compiled
// and bound into a runtime prepared over the shipped pack and rules.
TEST(ShippedReaders, RouteBoundariesAreBoundFromTheScreenRead) {
    ShippedWorld k;
    k.routes.side_menu(testing::side_menu({{"isVisible", fixtures::XKind::Boolean, 1}, {"enable", fixtures::XKind::Boolean, 1}}));
    k.screen.add(testing::recipe_table({true}));
    testing::PreparedRuntime p(k.image.pid);
    RouteStateRequest request;
    request.reader = [&k](std::uint32_t pid, std::stop_token stop) {
        return std::make_unique<RouteStateSession>(pid, std::move(stop), ReaderFactory{}, k.shipped_sources());
    };
    const auto unprepared = [&](const std::string& scene, const RouteStateRequest& r) {
        return fixtures::error_text<ObservationUnavailable>([&] { prepare_route_state(p.runtime, p.window, scene, r); });
    };

    // The Abyss entry is not on this menu: the calculator's reason, nothing bound.
    RouteStateRequest abyss = request;
    abyss.target = "menu_abyssDungeon";
    EXPECT_TRUE(unprepared("main_menu", abyss).starts_with(MSG_STATE_UNPREPARED)) << unprepared("main_menu", abyss);
    EXPECT_EQ(p.bound("main_menu"), 0u);
    EXPECT_EQ(unprepared("bag.list", request), std::string(MSG_STATE_UNPREPARED) + "unregistered source state boundary: bag.list");
    EXPECT_EQ(p.bound("bag.list"), 0u);

    // The owner's scope changes while the scene compiles: nothing is bound.
    RouteStateRequest mail = request;
    mail.target = "menu_mail";
    bool owned = true;
    RouteStateRequest lost = mail;
    lost.owner = [&owned] { return std::function<bool()>([&owned] { return owned; }); };
    owned = false;
    EXPECT_EQ(fixtures::error_text<InputInterrupted>([&] { prepare_route_state(p.runtime, p.window, "main_menu", lost); }),
              MSG_STATE_PREPARATION_OWNER_CHANGED);
    EXPECT_EQ(p.bound("main_menu"), 0u);

    // Bound, both scenes resolve until the base pool is prepared again.
    const PreparedBundle menu = prepare_route_state(p.runtime, p.window, "main_menu", mail);
    EXPECT_TRUE(find_prepared_role(menu, "menu.scroll"));
    const PreparedBundle snack = prepare_route_state(p.runtime, p.window, "snack.list", request);
    EXPECT_TRUE(find_prepared_role(snack, "snack.recipe"));
    EXPECT_GT(p.bound("main_menu"), 0u);
    const CoordinateRef scroll = p.runtime.prepared_ref("main_menu", "menu.scroll", json::object());
    const CoordinateRef recipe = p.runtime.prepared_ref("snack.list", "snack.recipe", json::object());
    EXPECT_NO_THROW(p.runtime.resolve_input(scroll, p.window));
    EXPECT_NO_THROW(p.runtime.resolve_input(recipe, p.window));
    p.runtime.prepare_all(p.window);
    EXPECT_ANY_THROW(p.runtime.resolve_input(scroll, p.window));
    EXPECT_ANY_THROW(p.runtime.resolve_input(recipe, p.window));
}

// The Abyss list and the side menu read with the shipped current UI source:
// each card and entry bound to its measured button.
TEST(ShippedReaders, TheAbyssListAndSideMenuAreReadWithTheShippedSource) {
    using fixtures::XKind;
    ShippedWorld k;
    const auto pressable = [](std::array<float, 4> rect, std::int32_t event_id, const char* name) {
        fixtures::ScreenElement e;
        e.tag = "Button.Base";
        e.name = name;
        e.rect_ui = rect;
        e.attributes = {{"onclick", XKind::Event, event_id}};
        return e;
    };
    fixtures::ScreenElement viewport;
    viewport.tag = "vscroll";
    viewport.kind = fixtures::ScreenElement::Kind::Scroll;
    viewport.rect_ui = {100, 100, 800, 600};
    fixtures::ScreenDesc list;
    list.panel = "AbyssDungeonSelectUIInstance";
    list.window_id = 20;
    list.elements = {viewport, pressable({120, 120, 300, 100}, 10, "0"), pressable({120, 240, 300, 100}, 11, "1")};
    list.model = {{1, {{"dungeonGroups", XKind::Element, 2}}, {}},
                  {2, {}, {3, 4}},
                  {3, {{"title", XKind::String, 0, "허상의 정박지"}, {"onClick", XKind::Event, 10}}, {}},
                  {4, {{"title", XKind::String, 0, "광기의 동굴"}, {"onClick", XKind::Event, 11}, {"isLocked", XKind::Boolean, 1}}, {}}};
    k.screen.add(list);
    fixtures::ScreenDesc menu;
    menu.panel = "SideNavigationUIInstance";
    menu.window_id = 30;
    menu.elements = {viewport, pressable({220, 300, 300, 80}, 77, "abyss")};
    menu.model = {{1, {{"menu_abyssDungeon", XKind::Element, 2}}, {}},
                  {2, {{"isVisible", XKind::Boolean, 1}, {"enable", XKind::Boolean, 1}, {"onClickEnabled", XKind::Event, 77},
                       {"type", XKind::String, 0, "abyss"}}, {}}};
    k.screen.add(menu);

    fixtures::FakeRouteWindow window;
    window.facts.pid = k.image.pid;
    UiRouteSnapshot snapshot;
    snapshot.signature = std::string(64, 'b');
    snapshot.width = 1920;
    snapshot.height = 1080;
    const CanvasContext canvas = fixtures::canvas_at(1920, 1080, 1);
    const auto shipped = [&k](auto tag) {
        return [&k](std::uint32_t pid, std::stop_token stop) -> std::unique_ptr<CurrentAbyssSession> {
            return std::make_unique<typename decltype(tag)::type>(pid, std::move(stop), ReaderFactory{}, k.shipped_sources());
        };
    };
    const json scene = calculate_current_abyss(canvas, collect_current_abyss(window, snapshot, {}, shipped(std::type_identity<CurrentAbyssSession>{})));
    EXPECT_EQ(scene.at("scene"), "abyss.list");
    EXPECT_EQ(scene.at("rows").at("abyss.list.group.harbor").at("click_rect"), (json{120, 120, 300, 100}));
    EXPECT_FALSE(scene.at("rows").at("abyss.list.group.madness").at("enabled").get<bool>());
    const json rows = calculate_current_menu(canvas, collect_current_menu(window, snapshot, {}, shipped(std::type_identity<CurrentMenuSession>{})));
    EXPECT_EQ(rows.at("abyss.menu").at("rect"), (json{220, 300, 300, 80}));
}

// The crafting hub read with native rows and its frame from the running
// fixture game, and the travel snack's food category found through the
// shipped recipe data.
TEST(ShippedReaders, TheSnackSupplierFindsTheFoodCategoryOfTheShippedRecipe) {
    using fixtures::XKind;
    ShippedWorld k;
    fixtures::ScreenDesc hub;
    hub.panel = "CraftingHubPopupUIInstance";
    for (int i = 0; i < 2; ++i) {
        fixtures::ScreenElement card;
        card.tag = "Button.Base.Big";
        card.name = std::to_string(i);
        card.rect_ui = {110, 110 + 100.0f * static_cast<float>(i), 300, 80};
        card.attributes = {{"onclick", XKind::Event, 10 + i}};
        hub.elements.push_back(card);
    }
    hub.model = {{1, {{"uiData", XKind::Element, 2}}, {}},
                 {2, {{"topCategoryGroup", XKind::Element, 3}, {"skillCraftingTabData", XKind::Element, 4}}, {}},
                 {3, {{"currentButton", XKind::String, 0, "SkillCrafting"}}, {}},
                 {4, {{"slots", XKind::Element, 5}}, {}},
                 {5, {}, {10, 11}},
                 {10, {{"displayName", XKind::String, 0, "대장"}, {"onclick", XKind::Event, 10}}, {}},
                 {11, {{"displayName", XKind::String, 0, "요리"}, {"onclick", XKind::Event, 11}}, {}}};
    k.screen.add(hub);
    fixtures::FixtureGame game(k.image, k.client.root);
    fixtures::FakeRouteWindow window;
    window.facts.pid = game.pid();
    UiRouteSnapshot snapshot;
    snapshot.signature = std::string(64, 'c');
    snapshot.width = 1920;
    snapshot.height = 1080;

    const json read = collect_current_craft(window, snapshot);
    const json& frame = read.at("frame");
    EXPECT_EQ(frame.at("session_id"), std::to_string(game.pid()));
    EXPECT_EQ(frame.at("character_id"), "current-active-craft");
    EXPECT_EQ(frame.at("window_signature"), std::string(64, 'c'));
    EXPECT_EQ(frame.at("physical_client_rect"), (json{0, 0, 1920, 1080}));
    EXPECT_EQ(frame.at("current_context").at("safe_rect"), (json{0, 0, 1920, 1080}));
    EXPECT_EQ(frame.at("frame_id"), frame.at("captured_at"));
    const json snack = calculate_current_snack(fixtures::canvas_at(1920, 1080, 1), read);
    EXPECT_EQ(snack.at("stage"), "hub");
    EXPECT_EQ(snack.at("recipe_id"), snack_recipe().at("id"));
    EXPECT_EQ(snack.at("rows").at("snack.food").at("rect"), (json{110, 210, 300, 80}));
}

// A gathering route's detail card, proved against the shipped route
// bindings and measured into the travel and observation rows.
TEST(ShippedReaders, TheLifeDetailCardOfAShippedRouteIsMeasured) {
    ShippedWorld k;
    fixtures::DetailCardDesc card;
    card.sheet_id = k.cards.sheet_of("herb-03");
    k.cards.add(card);
    fixtures::FakeRouteWindow window;
    window.facts.pid = k.image.pid;
    UiRouteSnapshot snapshot;
    snapshot.width = 1920;
    snapshot.height = 1080;
    const LifeSessionFactory shipped = [&k](std::uint32_t pid, std::stop_token stop) {
        return std::make_unique<CurrentLifeGeometrySession>(pid, std::move(stop), ReaderFactory{}, k.shipped_sources());
    };
    const json geometry = collect_current_life(window, snapshot, "herb-03", {}, shipped);
    EXPECT_EQ(geometry.at("selected_sheet_id"), card.sheet_id);
    EXPECT_EQ(geometry.at("link_kind"), "nearby");
    const json rows = current_life_rows(fixtures::canvas_at(1920, 1080, 1), geometry);
    EXPECT_EQ(rows.at("gather.travel").at("click_rect"), (json{1500, 900, 240, 72}));
    EXPECT_EQ(testing::pending_text([&] { collect_current_life(window, snapshot, "herb-04", {}, shipped); }),
              "Current selected life card differs from requested source route");
}

// The Goddess entry read from the shipped world compiles into its variants
// and binds them: the double-loot toggle of the expanded challenge resolves.
TEST(ShippedReaders, TheGoddessEntryIsBoundFromTheScreenRead) {
    ShippedWorld k;
    k.goddess.add(fixtures::challenge_with_double_loot());
    testing::PreparedRuntime p(k.image.pid);
    RouteStateRequest request;
    request.module = "dungeon";
    request.reader = [&k](std::uint32_t pid, std::stop_token stop) {
        return std::make_unique<RouteStateSession>(pid, std::move(stop), ReaderFactory{}, k.shipped_sources());
    };
    const PreparedBundle bound = prepare_route_state(p.runtime, p.window, "goddess.entry", request);
    EXPECT_GT(p.bound("goddess.entry"), 32u);
    const PreparedRecord* toggle = find_prepared_role(bound, "dungeon.entry.double_loot");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->metadata().at("mission_id"), 12);
    const PreparedRecord* accept = find_prepared_role(bound, "dungeon.mission.accept");
    ASSERT_NE(accept, nullptr);
    EXPECT_EQ(accept->metadata().at("mission_id"), 11);
    const auto target = p.runtime.resolve_input(p.runtime.prepared_ref("goddess.entry", "dungeon.entry.double_loot", json::object()), p.window);
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(toggle->click_rect());
    EXPECT_TRUE(toggle->click_rect()->contains(target->client_rect()));
}

// The Goddess entry and the side menu held by the running fixture game while
// the game stand-in shows the entry screen: the route boundaries are read
// from the game's model, bound into the desk's prepared runtime, and clicked
// and scrolled through the automation service; the desktop's input journal
// shows where each press went.
TEST(ShippedReaders, GoddessEntryAndSideMenuAreDrivenThroughTheService) {
    using fixtures::XKind;
    ShippedWorld k;
    k.goddess.add(fixtures::challenge_with_double_loot());
    // The side menu shows the mail and the Abyss entry.
    const std::vector<fixtures::XAttr> shown = {{"isVisible", XKind::Boolean, 1}, {"enable", XKind::Boolean, 1}};
    const std::vector<fixtures::XElementDesc> menu = {
        {1, {{"uiData", XKind::Element, 2}}, {}},
        {2, {{"menu_mail", XKind::Element, 10}, {"menu_abyssDungeon", XKind::Element, 11}, {"banner", XKind::Element, 12}}, {}},
        {10, shown, {}},
        {11, shown, {}},
        {12, {{"isEnabled", XKind::Boolean, 1}}, {}}};
    k.routes.side_menu(menu);
    fixtures::FixtureGame game(k.image, k.client.root);

    PopupDesk d{[] {
        fixtures::PopupPoolOptions options;
        options.shipped_client = fixtures::CLIENT_1080P;
        return options;
    }()};
    // The desk's game window stands for the fixture process: its reads go to
    // the running child.
    RouteStateRequest request;
    request.module = "dungeon";
    request.owner = dungeon_execution::scope_guard(d.service);
    request.reader = [&](std::uint32_t pid, std::stop_token stop) {
        EXPECT_EQ(pid, d.g.game.pid);
        return std::make_unique<RouteStateSession>(game.pid(), std::move(stop));
    };
    const auto mouse = [&d](std::uint32_t flag) {
        std::vector<platform::RecordedInput> out;
        for (const platform::RecordedInput& in : d.g.desktop->program_inputs()) {
            if (in.kind == platform::RecordedInput::Kind::mouse && (in.flags & flag)) out.push_back(in);
        }
        return out;
    };
    const auto inside = [](const platform::POINT& p, const Rect& r) {
        return p.x >= r.left() && p.x < r.right() && p.y >= r.top() && p.y < r.bottom();
    };

    const PreparedBundle bound = prepare_route_state(*d.runtime, *d.window, "goddess.entry", request);
    EXPECT_GT(testing::PreparedRuntime::bound_in(*d.runtime, "goddess.entry"), 32u);
    const PreparedRecord* toggle = find_prepared_role(bound, "dungeon.entry.double_loot");
    ASSERT_NE(toggle, nullptr);
    ASSERT_TRUE(toggle->click_rect());
    const Rect toggle_rect = *toggle->click_rect();
    const auto box = [](const Rect& r) {
        return cv::Rect(static_cast<int>(r.left()), static_cast<int>(r.top()), static_cast<int>(r.width()), static_cast<int>(r.height()));
    };
    fixtures::FrameBuilder frame(1920, 1080, {40, 90, 160});
    frame.rect(box(toggle->rect()), {100, 104, 108}).rect(box(toggle_rect), {245, 245, 245});
    d.show(frame);

    const CoordinateRef double_loot_ref = d.runtime->prepared_ref("goddess.entry", "dungeon.entry.double_loot", json::object());
    ASSERT_TRUE(d.service.input("click", double_loot_ref));
    ASSERT_EQ(mouse(platform::MOUSEEVENTF_LEFTDOWN).size(), 1u);
    EXPECT_TRUE(inside(mouse(platform::MOUSEEVENTF_LEFTDOWN)[0].pointer, toggle_rect));

    // Bound again, then the user moves the mouse before the click: the
    // reference of the earlier owner is refused and nothing is sent.
    prepare_route_state(*d.runtime, *d.window, "goddess.entry", request);
    const std::size_t sent = d.g.desktop->program_inputs().size();
    d.g.clock.advance(std::chrono::milliseconds(5));
    d.g.desktop->user_move(d.g.now(), 300, 300);
    EXPECT_EQ(fixtures::error_text<InputInterrupted>([&] {
                  d.service.input("click", d.runtime->prepared_ref("goddess.entry", "dungeon.entry.double_loot", json::object()));
              }),
              MSG_STATE_OWNER_CHANGED);
    EXPECT_EQ(d.g.desktop->program_inputs().size(), sent);

    // The side menu toward the Abyss entry: the plan's wheel steps go out
    // through the service one by one, then the entry's reference resolves.
    request.owner = dungeon_execution::scope_guard(d.service);
    request.target = "menu_abyssDungeon";
    const PreparedBundle side = prepare_route_state(*d.runtime, *d.window, "main_menu", request);
    const PreparedRecord* scroll = find_prepared_role(side, "menu.scroll");
    ASSERT_NE(scroll, nullptr);
    const std::vector<int> deltas = scroll->metadata().at("wheel_deltas").get<std::vector<int>>();
    ASSERT_FALSE(deltas.empty());
    const CoordinateRef scroll_ref = d.runtime->prepared_ref("main_menu", "menu.scroll", json::object());
    for (const int delta : deltas) ASSERT_TRUE(d.service.input("scroll", std::make_pair(scroll_ref, static_cast<double>(delta))));
    int wheeled = 0;
    for (const platform::RecordedInput& in : mouse(platform::MOUSEEVENTF_WHEEL)) {
        wheeled += in.data;
        EXPECT_TRUE(inside(in.pointer, *scroll->click_rect()));
    }
    EXPECT_EQ(wheeled, std::accumulate(deltas.begin(), deltas.end(), 0));
    const PreparedRecord* entry = find_prepared_role(side, "abyss.menu");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->metadata().at("current_menu_enabled"), true);
    const auto target = d.runtime->resolve_input(d.runtime->prepared_ref("main_menu", "abyss.menu", json::object()), *d.window);
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(entry->click_rect());
    EXPECT_TRUE(entry->click_rect()->contains(target->client_rect()));
}

}  // namespace
}  // namespace mini_torvek
