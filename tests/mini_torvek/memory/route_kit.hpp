#pragma once
// The common setup of the route-boundary and repair reader tests: the
// synthetic client with the crafting, Goddess, side menu and repair screens,
// small route-state rules and the repair rules the fixture declares.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/client_files.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/goddess_screen.hpp"
#include "fixtures/route_screens.hpp"
#include "memory_kit.hpp"
#include "mini_torvek/memory/mmml_source.hpp"
#include "mini_torvek/memory/repair_state_reader.hpp"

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

struct RouteKit : MemoryKit {
    fixtures::UnityUiScene scene{image, b, client.root};
    fixtures::CurrentUiBuilder ui{b};
    fixtures::CraftScreenBuilder screen{ui, scene};
    fixtures::GoddessScreenBuilder goddess{screen};
    fixtures::RouteScreensBuilder routes{screen};
    nlohmann::json rules = small_route_rules();

    RouteKit() {
        fixtures::write_client_package(client.root);
        ui.source["craft"]["ui-source"]["source_sha256"] = source_contract().at("canonical_sha256");
    }
    std::unique_ptr<RouteStateSession> open() {
        return std::make_unique<RouteStateSession>(image.pid, nullptr, ReaderFactory{}, sources(), &ui.source, &rules);
    }
    RouteSessionFactory factory() {
        return [this](std::uint32_t pid, CancelPtr cancel) {
            return std::make_unique<RouteStateSession>(pid, std::move(cancel), ReaderFactory{}, sources(), &ui.source, &rules);
        };
    }
    nlohmann::json read(const std::string& scene_name) { return read_route_state(image.pid, scene_name, nullptr, factory()); }

    RepairSessionFactory repair_factory() {
        return [this](std::uint32_t pid, CancelPtr cancel) {
            return std::make_unique<RepairStateSession>(pid, std::move(cancel), ReaderFactory{}, sources(), &ui.source, &rules,
                                                        &routes.repair_rules);
        };
    }
    nlohmann::json repair(const std::optional<std::string>& phase) { return read_repair_state(image.pid, nullptr, phase, repair_factory()); }
};

inline std::string pending_text(const std::function<void()>& f) { return fixtures::error_text<MapReadPending>(f); }
inline std::string refusal_text(const std::function<void()>& f) { return fixtures::error_text<MemoryValueError>(f); }

}  // namespace mini_torvek::testing
