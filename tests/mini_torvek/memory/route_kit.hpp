#pragma once
// The common setup of the route-boundary and repair reader tests: the
// synthetic client with the crafting, Goddess, side menu and repair screens,
// small route-state rules and the repair rules the fixture declares, and
// the view models of the screens those readers read.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/client_files.hpp"
#include "fixtures/detail_card.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/goddess_screen.hpp"
#include "fixtures/route_screens.hpp"
#include "fixtures/route_window.hpp"
#include "fixtures/rules.hpp"
#include "memory_kit.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/memory/mmml_source.hpp"
#include "mini_torvek/memory/repair_state_reader.hpp"
#include "mini_torvek/store/execution_rules.hpp"

namespace mini_torvek::testing {

inline const nlohmann::json& small_route_rules() {
    static const nlohmann::json rules = {
        {"menu",
         {{"groups", {{"menu_mail", "menu_bag"}, {"menu_quest"}}},
          {"model_names",
           {"menu_mail", "menu_bag", "menu_quest", "banner", "enable", "uiData", "isEnabled", "isVisible", "menu_coupon", "menu_wecaAuction"}}}},
        {"recipe",
         {{"model_names", {"items", "tables", "uiData", "onclick", "itemData", "displayName", "craftingGroups", "isUpgradeVisible", "isMoveToFacilityVisible"}}}},
        {"declarations", nlohmann::json::array()}};
    return rules;
}

// A facility panel whose model holds one table of one group of `items`
// (item ids from 10; an item with `with_data` false has no itemData).
inline fixtures::ScreenDesc recipe_table(const std::vector<bool>& with_data) {
    fixtures::ScreenDesc d;
    d.model = {{1, {{"uiData", fixtures::XKind::Element, 2}}, {}},
               {2, {{"tables", fixtures::XKind::Element, 3}}, {}},
               {3, {}, {4}},
               {4, {{"craftingGroups", fixtures::XKind::Element, 5}, {"isUpgradeVisible", fixtures::XKind::Boolean, 1}}, {}},
               {5, {}, {6}},
               {6, {{"items", fixtures::XKind::Element, 7}}, {}}};
    std::vector<std::int32_t> items;
    for (std::size_t i = 0; i < with_data.size(); ++i) {
        const auto id = static_cast<std::int32_t>(10 + 2 * i);
        items.push_back(id);
        std::vector<fixtures::XAttr> attributes = {{"onclick", fixtures::XKind::Event, id}};
        if (with_data[i]) attributes.push_back({"itemData", fixtures::XKind::Element, id + 1});
        d.model.push_back({id, attributes, {}});
        d.model.push_back({id + 1, {{"displayName", fixtures::XKind::String, 0, "여행자의 간식"}}, {}});
    }
    d.model.push_back({7, {}, items});
    return d;
}

// A side menu whose data root names `mail` (element 10) and the banner,
// coupon and auction elements; the bag and quest items have no element.
inline std::vector<fixtures::XElementDesc> side_menu(const std::vector<fixtures::XAttr>& mail) {
    return {{1, {{"uiData", fixtures::XKind::Element, 2}}, {}},
            {2,
             {{"menu_mail", fixtures::XKind::Element, 10}, {"banner", fixtures::XKind::Element, 11}, {"menu_coupon", fixtures::XKind::Element, 12},
              {"menu_wecaAuction", fixtures::XKind::Element, 13}},
             {}},
            {10, mail, {}},
            {11, {{"isEnabled", fixtures::XKind::Boolean, 1}}, {}},
            {12, {{"isVisible", fixtures::XKind::Boolean, 0}}, {}},
            {13, {{"isVisible", fixtures::XKind::Boolean, 1}}, {}}};
}

// A navigator with one category and one left shortcut; the counts as given.
inline std::vector<fixtures::XElementDesc> navigator_model(const fixtures::XAttr& left_count, const fixtures::XAttr& category_text) {
    return {{1, {{"uiData", fixtures::XKind::Element, 2}}, {}},
            {2, {{"shortcutLabelGroup", fixtures::XKind::Element, 3}}, {}},
            {3,
             {{"categorySelectButtons", fixtures::XKind::Element, 4}, {"leftGroup", fixtures::XKind::Element, 5}, {"rightGroup", fixtures::XKind::Element, 6}, left_count,
              {"rightGroupCount", fixtures::XKind::Int32, 0}},
             {}},
            {4, {}, {20}},
            {20, {category_text, {"hasValidData", fixtures::XKind::Boolean, 1}, {"isSelected", fixtures::XKind::Boolean, 0}, {"onclick", fixtures::XKind::Event, 20}}, {}},
            {5, {}, {21, 22}},
            {21, {{"text", fixtures::XKind::String, 0, "대장간"}, {"description", fixtures::XKind::String, 0, "장비 수리"}, {"onclick", fixtures::XKind::Event, 21}}, {}},
            {22, {{"text", fixtures::XKind::String, 0, "창고"}}, {}},
            {6, {}, {}}};
}

inline std::vector<fixtures::XElementDesc> navigator_model() {
    return navigator_model({"leftGroupCount", fixtures::XKind::Int32, 2}, {"text", fixtures::XKind::String, 0, "마을"});
}

// A dialogue with one special group of one button and one general button:
// the shipped repair keyword in a group of the colour the game names
// ("purple"), as the dialogue layout orders them.
inline std::vector<fixtures::XElementDesc> dialogue_model(const fixtures::XAttr& repair_name = {"displayName", fixtures::XKind::String, 0, "수리"},
                                                          const fixtures::XAttr& group_type = {"buttonType", fixtures::XKind::String, 0, "purple"}) {
    return {{1, {{"specialGroups", fixtures::XKind::Element, 2}, {"generalButtons", fixtures::XKind::Element, 3}}, {}},
            {2, {}, {4}},
            {4, {group_type, {"buttons", fixtures::XKind::Element, 5}}, {}},
            {5, {}, {6}},
            {6,
             {repair_name, {"isEnable", fixtures::XKind::Boolean, 1}, {"onClickEvent", fixtures::XKind::Event, 6}, {"iconPath", fixtures::XKind::String, 0, "icon/repair"},
              {"type", fixtures::XKind::Int32, 1}},
             {}},
            {3, {}, {7}},
            {7, {{"displayName", fixtures::XKind::String, 0, "대화 종료"}, {"isEnable", fixtures::XKind::Boolean, 0}, {"iconPath", fixtures::XKind::String, 0, ""}}, {}}};
}

struct RouteKit : MemoryKit {
    fixtures::UnityUiScene scene{image, b, client.root};
    fixtures::CurrentUiBuilder ui{b};
    fixtures::CraftScreenBuilder screen{ui, scene};
    fixtures::GoddessScreenBuilder goddess{screen};
    fixtures::RouteScreensBuilder routes{screen};
    fixtures::DetailCardBuilder cards{screen};
    nlohmann::json rules = small_route_rules();

    RouteKit() {
        fixtures::write_client_package(client.root);
        ui.source["craft"]["ui-source"]["source_sha256"] = source_contract().at("canonical_sha256");
    }
    std::unique_ptr<RouteStateSession> open() {
        return std::make_unique<RouteStateSession>(image.pid, std::stop_token{}, ReaderFactory{}, sources(), &ui.source, &rules);
    }
    RouteSessionFactory factory() {
        return [this](std::uint32_t pid, std::stop_token stop) {
            return std::make_unique<RouteStateSession>(pid, std::move(stop), ReaderFactory{}, sources(), &ui.source, &rules);
        };
    }
    nlohmann::json read(const std::string& scene_name) { return read_route_state(image.pid, scene_name, {}, factory()); }
    // Reads as the route-state session does on a route: planned from the
    // last read of this kit's `plans`.
    ReadPlans plans;
    nlohmann::json planned_read(const std::string& scene_name) {
        const RouteSessionFactory made = factory();
        return read_route_state(image.pid, scene_name, {}, [&](std::uint32_t pid, std::stop_token stop) {
            auto session = made(pid, std::move(stop));
            session->plan_reads(&plans);
            return session;
        });
    }

    RepairSessionFactory repair_factory() {
        return [this](std::uint32_t pid, std::stop_token stop) {
            return std::make_unique<RepairStateSession>(pid, std::move(stop), ReaderFactory{}, sources(), &ui.source, &rules,
                                                        &routes.repair_rules);
        };
    }
    nlohmann::json repair(const std::optional<std::string>& phase) { return read_repair_state(image.pid, {}, phase, repair_factory()); }
};

// The runtime prepared over the shipped rule pack and rules, as the job has it.
struct PreparedRuntime {
    fixtures::ShippedResourceScope resources;
    fixtures::RulesScope rules{fixtures::shipped_rules()};
    fixtures::FakeRouteWindow window;
    UiRouteRuntime runtime{[] {
        UiRouteRuntimeOptions o;
        o.pack_path = fixtures::shipped_resources() / "ui-rules" / "default.json";
        o.require_prepared = true;
        o.cache = false;
        o.rules = execution_rules::snapshot();
        return o;
    }()};
    // Prepared for a window of the process `pid`.
    explicit PreparedRuntime(std::int64_t pid = 4321) {
        window.facts.pid = pid;
        runtime.prepare_all(window);
    }
    // The targets bound for `scene` as a state variant.
    std::size_t bound(const std::string& scene) { return bound_in(runtime, scene); }
    static std::size_t bound_in(UiRouteRuntime& runtime, const std::string& scene) {
        std::size_t n = 0;
        runtime.coordinates().snapshot()->for_each([&](const std::string& id, const CoordinateSnapshot::Entry&) {
            n += id.starts_with("state:" + scene + ":") ? 1 : 0;
        });
        return n;
    }
};

inline std::string pending_text(const std::function<void()>& f) { return fixtures::error_text<MapReadPending>(f); }
inline std::string refusal_text(const std::function<void()>& f) { return fixtures::error_text<MemoryValueError>(f); }

}  // namespace mini_torvek::testing
