// The Abyss and side menu suppliers: the sessions' reads over the synthetic
// client, the pure scene calculations over small reads, and the menu rows
// published into the route runtime.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/layout_fixtures.hpp"
#include "mini_torvek/coords/calculated_target.hpp"
#include "mini_torvek/memory/current_abyss_geometry.hpp"
#include "mini_torvek/memory/mmml_source.hpp"
#include "route_kit.hpp"

namespace mini_torvek {
namespace {

using fixtures::ScreenDesc;
using fixtures::ScreenElement;
using fixtures::XAttr;
using fixtures::XKind;
using nlohmann::json;
using testing::pending_text;
using testing::RouteKit;

constexpr const char* SELECT = "AbyssDungeonSelectUIInstance";
constexpr const char* ENTRY = "AbyssDungeonEntryUIInstance";
constexpr const char* MENU = "SideNavigationUIInstance";

// ---- small reads for the calculations ----

json abyss_ref(std::int32_t id) { return {{"element_id", id}}; }
json abyss_event(std::int32_t id) { return {{"event_present", true}, {"event_id", id}}; }

struct Candidate {
    std::string tag = "Button.Base";
    std::string name = "0";
    std::array<double, 4> rect{0, 0, 10, 10};
    std::optional<std::int32_t> event;
    std::uint64_t button = 0;  // 0: not a button
    bool disabled = false;
};

// A measured area that is not a button (a scroll viewport, a title band).
Candidate area(std::string tag, std::array<double, 4> rect) {
    Candidate c;
    c.tag = std::move(tag);
    c.rect = rect;
    return c;
}

Candidate pressable(std::array<double, 4> rect, std::int32_t event_id, std::uint64_t button, bool disabled = false, std::string name = "0") {
    Candidate c;
    c.name = std::move(name);
    c.rect = rect;
    c.event = event_id;
    c.button = button;
    c.disabled = disabled;
    return c;
}

json candidate(const Candidate& c) {
    json out = {{"tag", c.tag},
                {"name", c.name},
                {"rect_client", c.rect},
                {"native_geometry_proof", {{"confirmed", true}}},
                {"runtime_attributes", {{"disabled", c.disabled}}}};
    if (c.button != 0) out["button_pointer"] = c.button;
    if (c.event) out["model_event_id"] = *c.event;
    return out;
}

using ModelRows = std::vector<std::tuple<int, json, std::vector<int>>>;

// A model capture of (id, values, children) rows, element 1 the root.
json model_of(const ModelRows& model) {
    json rows = json::array();
    for (const auto& [id, values, children] : model) rows.push_back({{"element_id", id}, {"values", values}, {"children", children}});
    return {{"root_element_id", 1}, {"rows", rows}};
}

// A read of one panel: its candidates over a model.
json read_of(const std::string& panel, const std::vector<Candidate>& candidates, const ModelRows& model,
             std::array<double, 2> screen = {1920, 1080}) {
    json cs = json::array();
    for (const Candidate& c : candidates) cs.push_back(candidate(c));
    return {{"stable", true},
            {"observed_at", "2026-12-16T03:00:00+00:00"},
            {"panels",
             {{panel,
               {{"ui_type", panel},
                {"layout", {{"scale", 1.0}, {"screen_ui", screen}, {"candidates", cs}}},
                {"model", model_of(model)}}}}}};
}

const CanvasContext& client() {
    static const CanvasContext c = fixtures::canvas_at(1920, 1080, 1);
    return c;
}

// The select screen: the three groups (madness locked) with cards at the
// given tops, inside a list viewport from y 100 to 500.
json select_read(const std::array<double, 3>& tops, int parents = 1) {
    std::vector<Candidate> cs;
    for (int p = 0; p < parents; ++p) cs.push_back(area("vscroll", {100.0 + 1000 * p, 100, 800, 400}));
    for (int i = 0; i < 3; ++i) {
        const double left = parents == 2 && i == 2 ? 1120 : 120;
        cs.push_back(pressable({left, tops[static_cast<std::size_t>(i)], 300, 100}, 10 + i, 0x100u + static_cast<std::uint64_t>(i)));
    }
    return read_of(SELECT, cs,
                   {{1, {{"uiData", abyss_ref(2)}}, {}},
                    {2, {{"dungeonGroups", abyss_ref(3)}, {"seasonList", abyss_ref(4)}}, {}},
                    {3, json::object(), {10, 11, 12}},
                    {4, {{"selectedIndex", 1}}, {}},
                    {10, {{"title", "허상의 정박지"}, {"onClick", abyss_event(10)}, {"isLocked", false}}, {}},
                    {11, {{"title", "광기의 동굴"}, {"onClick", abyss_event(11)}, {"isLocked", true}}, {}},
                    {12, {{"title", "흩어진 물길"}, {"onClick", abyss_event(12)}}, {}}});
}

TEST(CurrentAbyssTest, TheSelectScreenBindsGroupCardsAndScrollsTowardsAHiddenOne) {
    struct Case {
        const char* name;
        std::array<double, 3> tops;
        int parents;
        std::vector<std::string> rows;  // group keys with a row
        json scroll;
    };
    const std::vector<Case> cases = {
        {"all visible", {120, 240, 360}, 1, {"harbor", "madness", "waterway"}, json::object()},
        {"waterway below", {120, 240, 600}, 1, {"harbor", "madness"},
         {{"abyss.list.group.waterway", {{"role", "abyss.list.scroll"}, {"wheel_delta", -120}}}}},
        {"harbor above", {20, 240, 360}, 1, {"madness", "waterway"},
         {{"abyss.list.group.harbor", {{"role", "abyss.list.scroll"}, {"wheel_delta", 120}}}}},
        // Each parent shows a card: no single list to scroll, nothing removed.
        {"two scroll parents", {120, 600, 240}, 2, {"harbor", "madness", "waterway"}, json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json scene = calculate_current_abyss(client(), select_read(c.tops, c.parents));
        EXPECT_EQ(scene.at("scene"), "abyss.list");
        std::vector<std::string> keys;
        for (const char* key : {"harbor", "madness", "waterway"}) {
            if (scene.at("rows").contains(std::string("abyss.list.group.") + key)) keys.emplace_back(key);
        }
        EXPECT_EQ(keys, c.rows);
        EXPECT_EQ(scene.at("scroll"), c.scroll);
        EXPECT_EQ(scene.at("rows").contains("abyss.list.scroll"), !c.scroll.empty());
        EXPECT_EQ(scene.at("state"), (json{{"groups", {"허상의 정박지", "광기의 동굴", "흩어진 물길"}}, {"season_index", 1}}));
    }
    const json scene = calculate_current_abyss(client(), select_read({20, 240, 360}));
    // The locked group is present but not clickable.
    const json& locked = scene.at("rows").at("abyss.list.group.madness");
    EXPECT_FALSE(locked.at("enabled").get<bool>());
    EXPECT_FALSE(locked.contains("click_rect"));
    EXPECT_EQ(locked.at("metadata").at("ocr_purpose"), "cards");
    EXPECT_EQ(locked.at("metadata").at("source"), "current Abyss source callback/native RaycastTarget");
    const json& scroll = scene.at("rows").at("abyss.list.scroll");
    EXPECT_EQ(scroll.at("rect"), (json{100, 100, 800, 400}));
    EXPECT_EQ(scroll.at("click_rect"), scroll.at("rect"));
    EXPECT_EQ(scroll.at("metadata").at("input_kind"), "scroll-only");
    EXPECT_FALSE(scroll.at("metadata").contains("ocr_purpose"));
}

json entry_model(int play_buttons = 2) {
    std::vector<int> buttons;
    for (int i = 0; i < play_buttons; ++i) buttons.push_back(20 + i);
    ModelRows m = {
        {1, {{"uiData", abyss_ref(2)}}, {}},
        {2,
         {{"playMode", abyss_ref(3)}, {"difficultyStep", abyss_ref(4)}, {"chanceMeetingButton", abyss_ref(5)}, {"entryButtonVisible", true},
          {"entryButtonEvent", abyss_event(30)}, {"entryButtonEnabled", false}, {"leftButtonVisible", false}, {"leftButtonEvent", abyss_event(31)},
          {"leftButtonEnabled", true}, {"entryButtonText", "입장"}, {"entryButtonPrice", abyss_ref(6)}, {"showUniqueRewards", true}},
         {}},
        {3, {{"selectedIndex", 1}, {"buttons", abyss_ref(7)}}, {}},
        {7, json::object(), buttons},
        {4, {{"selectedIndex", 2}, {"steps", abyss_ref(40)}}, {}},
        {40, json::object(), {41, 42, 43}},
        {41, {{"text", "입문"}, {"onClickEvent", abyss_event(41)}, {"isNotUnlocked", false}, {"index", 0}}, {}},
        {42, {{"text", "어려움"}, {"onClickEvent", abyss_event(42)}, {"isNotUnlocked", true}, {"index", 1}}, {}},
        {43, {{"text", "지옥"}, {"onClickEvent", abyss_event(43)}, {"index", 2}}, {}},
        {5, {{"isActive", true}, {"toggle", abyss_ref(50)}}, {}},
        {50, {{"onclick", abyss_event(50)}, {"enabled", true}, {"value", false}}, {}},
        {6, {{"priceText", "1,000"}}, {}}};
    for (int i = 0; i < play_buttons; ++i) m.push_back({20 + i, {{"onClick", abyss_event(20 + i)}}, {}});
    return model_of(m);
}

std::vector<Candidate> entry_candidates() {
    return {area("t-CommonHeaderUI", {-10, 0, 1940, 80}),
            area("t-PageBottomButtonGroup", {0, 980, 1920, 100}),
            pressable({100, 100, 200, 60}, 20, 1, true),
            pressable({320, 100, 200, 60}, 21, 2),
            pressable({100, 200, 150, 60}, 41, 3),
            pressable({260, 200, 150, 60}, 42, 4),
            pressable({420, 200, 150, 60}, 43, 5),
            pressable({1500, 850, 120, 60}, 50, 6),
            pressable({1500, 990, 300, 80}, 30, 7),
            pressable({1100, 990, 300, 80}, 31, 8)};
}

json entry_read(const std::vector<Candidate>& candidates = entry_candidates(), int play_buttons = 2) {
    json read = read_of(ENTRY, candidates, {});
    read["panels"][ENTRY]["model"] = entry_model(play_buttons);
    return read;
}

TEST(CurrentAbyssTest, TheEntryScreenBindsPartyDifficultyMatchingAndFooter) {
    const json scene = calculate_current_abyss(client(), entry_read());
    EXPECT_EQ(scene.at("scene"), "abyss.entry");
    const json& rows = scene.at("rows");
    std::map<std::string, bool> enabled;
    for (const auto& [role, row] : rows.items()) {
        enabled[role] = row.at("enabled").get<bool>();
        EXPECT_EQ(row.contains("click_rect"), row.at("enabled").get<bool>()) << role;
    }
    // A runtime-disabled button, a locked difficulty and a disabled entry
    // button stay as rows that cannot be clicked; the hidden left button
    // has none.
    EXPECT_EQ(enabled, (std::map<std::string, bool>{{"abyss.party.solo", false},
                                                    {"abyss.party.together", true},
                                                    {"abyss.difficulty.beginner", true},
                                                    {"abyss.difficulty.hard", false},
                                                    {"abyss.difficulty.hell", true},
                                                    {"abyss.entry.match", true},
                                                    {"abyss.entry.confirm", false},
                                                    {"observe.title.0", false},
                                                    {"observe.footer.0", false}}));
    // The title band is clipped to the client.
    EXPECT_EQ(rows.at("observe.title.0").at("rect"), (json{0, 0, 1920, 80}));
    EXPECT_EQ(rows.at("abyss.entry.match").at("metadata").at("ocr_purpose"), "toggle");
    EXPECT_EQ(rows.at("abyss.difficulty.hell").at("metadata").at("ocr_purpose"), "header");
    EXPECT_EQ(scene.at("selected_roles"), (json{"abyss.party.together", "abyss.difficulty.hell"}));
    EXPECT_EQ(scene.at("state"), (json{{"party", "together"},
                                       {"matching", {{"selected", false}, {"disabled", false}}},
                                       {"entry_text", "입장"},
                                       {"entry_price", "1,000"},
                                       {"entry_visible", true},
                                       {"entry_enabled", false},
                                       {"left_visible", false},
                                       {"unique_rewards", true}}));
}

TEST(CurrentAbyssTest, UnsettledReadsArePending) {
    std::vector<Candidate> twice = entry_candidates();
    twice.push_back(twice[3]);  // the same button listed again
    std::vector<Candidate> two_buttons = entry_candidates();
    two_buttons.push_back(pressable({600, 100, 200, 60}, 21, 9));
    json unstable = entry_read();
    unstable["stable"] = false;
    json wide = entry_read();
    wide["panels"][ENTRY]["layout"]["screen_ui"] = {1923, 1080};
    json near = entry_read();
    near["panels"][ENTRY]["layout"]["screen_ui"] = {1922, 1078};
    const std::vector<std::pair<json, std::string>> cases = {
        {unstable, "Current Abyss read changed"},
        {wide, "Current Abyss viewport changed"},
        {near, fixtures::NOTHING_THROWN},
        {entry_read(two_buttons), "Current Abyss callback has multiple active buttons"},
        {entry_read(twice), fixtures::NOTHING_THROWN},
        {entry_read(entry_candidates(), 3), "Current Abyss play mode source count changed"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pending_text([&] { calculate_current_abyss(client(), c.first); }), c.second);
    }
    const json none = calculate_current_abyss(client(), {{"stable", true}, {"panels", json::object()}});
    EXPECT_EQ(none, (json{{"rows", json::object()}}));
}

json menu_read(std::array<double, 4> breakthrough) {
    return read_of(MENU,
                   {area("vscroll", {0, 100, 400, 800}),
                    pressable({10, 200, 300, 80}, 31, 1, false, "abyss"),
                    pressable({10, 300, 300, 80}, 40, 3, false, "other"),
                    pressable(breakthrough, 40, 2, false, "breakthrough")},
                   {{1, {{"uiData", abyss_ref(2)}}, {}},
                    {2, {{"menu_abyssDungeon", abyss_ref(3)}, {"menu_breakthroughDungeon", abyss_ref(4)}}, {}},
                    {3, {{"isVisible", true}, {"enable", false}, {"onClickEnabled", abyss_event(30)}, {"onClickDisabled", abyss_event(31)}, {"type", "abyss"}}, {}},
                    {4, {{"isVisible", true}, {"enable", true}, {"onClickEnabled", abyss_event(40)}, {"onClickDisabled", abyss_event(41)}, {"type", "breakthrough"}},
                     {}}});
}

TEST(CurrentAbyssTest, TheMenuBindsVisibleEntriesByTypeAndCallbackInsideItsViewport) {
    const json rows = calculate_current_menu(client(), menu_read({10, 400, 300, 80}));
    ASSERT_EQ(rows.size(), 2u);
    // The disabled Abyss entry is bound through its disabled callback.
    const json& abyss = rows.at("abyss.menu");
    EXPECT_EQ(abyss.at("rect"), (json{10, 200, 300, 80}));
    EXPECT_EQ(abyss.at("click_rect"), abyss.at("rect"));
    EXPECT_TRUE(abyss.at("enabled").get<bool>());
    EXPECT_EQ(abyss.at("metadata").at("current_menu_enabled"), false);
    EXPECT_EQ(abyss.at("metadata").at("source_parameter"), "menu_abyssDungeon");
    EXPECT_EQ(abyss.at("metadata").at("coordinate_space"), "physical-client");
    EXPECT_EQ(rows.at("nightmare.menu").at("metadata").at("current_menu_enabled"), true);
    // Outside the one scroll viewport (still inside the client): absent.
    EXPECT_FALSE(calculate_current_menu(client(), menu_read({10, 950, 300, 80})).contains("nightmare.menu"));
    json two = menu_read({10, 400, 300, 80});
    two["panels"][MENU]["layout"]["candidates"].push_back(candidate(area("vscroll", {0, 0, 400, 1000})));
    EXPECT_TRUE(calculate_current_menu(client(), two).empty());
    json unstable = menu_read({10, 400, 300, 80});
    unstable["stable"] = false;
    EXPECT_EQ(pending_text([&] { calculate_current_menu(client(), unstable); }), "Current menu changed during layout read");
    EXPECT_TRUE(calculate_current_menu(client(), {{"stable", true}, {"panels", json::object()}}).empty());
}

// ---- reads over the synthetic client ----

ScreenElement button(std::array<float, 4> rect, std::int32_t event_id, std::string name = "0") {
    ScreenElement e;
    e.tag = "Button.Base";
    e.name = std::move(name);
    e.rect_ui = rect;
    e.attributes = {{"onclick", XKind::Event, event_id}};
    return e;
}

ScreenDesc abyss_entry_screen() {
    ScreenDesc d;
    d.panel = ENTRY;
    d.window_id = 21;
    d.elements = {button({100, 100, 200, 60}, 20), button({320, 100, 200, 60}, 21)};
    d.model = {{1, {{"uiData", XKind::Element, 2}}, {}},
               {2, {{"playMode", XKind::Element, 3}, {"entryButtonVisible", XKind::Boolean, 0}}, {}},
               {3, {{"selectedIndex", XKind::Int32, 0}, {"buttons", XKind::Element, 4}}, {}},
               {4, {}, {5, 6}},
               {5, {{"onClick", XKind::Event, 20}}, {}},
               {6, {{"onClick", XKind::Event, 21}}, {}}};
    return d;
}

struct AbyssKit : RouteKit {
    AbyssSessionFactory abyss() {
        return [this](std::uint32_t pid, std::stop_token stop) {
            return std::make_unique<CurrentAbyssSession>(pid, std::move(stop), ReaderFactory{}, sources(), &ui.source);
        };
    }
    AbyssSessionFactory menu() {
        return [this](std::uint32_t pid, std::stop_token stop) {
            return std::make_unique<CurrentMenuSession>(pid, std::move(stop), ReaderFactory{}, sources(), &ui.source);
        };
    }
    UiRouteSnapshot snapshot(std::int64_t width = 1920, std::int64_t height = 1080) {
        UiRouteSnapshot s;
        s.signature = std::string(64, 'a');
        s.width = width;
        s.height = height;
        return s;
    }
};

TEST(CurrentAbyssTest, WithBothPanelsOpenTheEntryScreenIsCalculatedFromNativeRows) {
    AbyssKit k;
    ScreenDesc list;
    list.panel = SELECT;
    list.window_id = 20;
    list.elements = {button({100, 300, 300, 100}, 10)};
    list.model = {{1, {{"dungeonGroups", XKind::Element, 2}}, {}}, {2, {}, {3}}, {3, {{"title", XKind::String, 0, "허상의 정박지"}, {"onClick", XKind::Event, 10}}, {}}};
    k.screen.add(list);
    k.screen.add(abyss_entry_screen());
    fixtures::FakeRouteWindow window;
    window.facts.pid = k.image.pid;
    const json read = collect_current_abyss(window, k.snapshot(), {}, k.abyss());
    EXPECT_EQ(read.at("panels").size(), 2u);
    EXPECT_EQ(read.at("current_mmml_sha256"), source_contract().at("canonical_sha256"));
    const json& candidates = read.at("panels").at(ENTRY).at("layout").at("candidates");
    EXPECT_TRUE(candidates.at(0).contains("native_geometry_proof"));
    EXPECT_EQ(candidates.at(0).at("native_geometry_proof").at("window_signature"), std::string(64, 'a'));
    const json scene = calculate_current_abyss(client(), read);
    EXPECT_EQ(scene.at("scene"), "abyss.entry");
    EXPECT_EQ(scene.at("rows").at("abyss.party.together").at("click_rect"), (json{320, 100, 200, 60}));
    EXPECT_EQ(scene.at("selected_roles"), (json{"abyss.party.solo"}));
    // The Abyss declarations follow the base ones: a type declared in both
    // is ambiguous, not replaced.
    k.ui.source["declarations"]["types"].push_back(k.ui.source["abyss_declarations"]["types"].at(3));
    EXPECT_EQ(testing::refusal_text([&] { collect_current_abyss(window, k.snapshot(), {}, k.abyss()); }),
              "UI declaration ambiguous or absent: AbyssDungeonEntryUIInstance");
}

TEST(CurrentAbyssTest, TheModelWalkReadsAtMostItsBound) {
    for (const int count : {4096, 4097}) {
        AbyssKit k;
        ScreenDesc d = abyss_entry_screen();
        d.model = fixtures::wide_model(count);
        k.screen.add(d);
        auto session = k.abyss()(k.image.pid, {});
        std::string outcome = pending_text([&] { EXPECT_EQ(session->current_abyss().at("panels").at(ENTRY).at("model").at("rows").size(), 4096u); });
        EXPECT_EQ(outcome, count == 4096 ? fixtures::NOTHING_THROWN : "Current Abyss model bound exceeded") << count;
    }
}

TEST(CurrentAbyssTest, PreparedMenuRowsArePublishedAsTheCurrentMainMenu) {
    AbyssKit k;
    ScreenDesc d;
    d.panel = MENU;
    d.window_id = 30;
    ScreenElement viewport;
    viewport.tag = "vscroll";
    viewport.kind = ScreenElement::Kind::Scroll;
    viewport.rect_ui = {200, 150, 400, 800};
    d.elements = {viewport, button({220, 300, 300, 80}, 77, "abyss"), button({220, 400, 300, 80}, 78, "breakthrough")};
    d.model = {{1, {{"uiData", XKind::Element, 2}}, {}},
               {2, {{"menu_abyssDungeon", XKind::Element, 3}, {"menu_breakthroughDungeon", XKind::Element, 4}}, {}},
               {3,
                {{"isVisible", XKind::Boolean, 1}, {"enable", XKind::Boolean, 1}, {"onClickEnabled", XKind::Event, 77},
                 {"onClickDisabled", XKind::Event, 79}, {"type", XKind::String, 0, "abyss"}},
                {}},
               {4, {{"isVisible", XKind::Boolean, 0}}, {}}};
    k.screen.add(d);
    testing::PreparedRuntime p(k.image.pid);
    const json rows = prepare_current_menu(p.runtime, p.window, {}, k.menu());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.at("abyss.menu").at("rect"), (json{220, 300, 300, 80}));
    const auto target = p.runtime.resolve_input(p.runtime.current_ref("main_menu", "abyss.menu"), p.window);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->metadata().at("current_scene"), "main_menu");
    EXPECT_EQ(target->metadata().at("source_parameter"), "menu_abyssDungeon");
}

}  // namespace
}  // namespace mini_torvek
