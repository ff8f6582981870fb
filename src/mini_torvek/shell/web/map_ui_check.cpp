#include "mini_torvek/shell/web/map_ui_check.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/engine_api.hpp"
#include "mini_torvek/shell/web/ui_check.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr auto POLL = std::chrono::milliseconds(100);
constexpr auto FIRST_WAIT = std::chrono::seconds(15);
constexpr auto LATER_WAIT = std::chrono::seconds(10);
constexpr std::size_t DOM_TEXT_CHARACTERS = 1'600;

// Page expressions the check asks.
constexpr const char* PAGE_READY = "TorvekUI.state.ready === true";
constexpr const char* MOVEMENT_SECTION = "!!document.querySelector('[data-section-view=movement]')";
constexpr const char* IMAGE_READY = "!!TorvekUI.state.mapPanel && TorvekUI.state.mapPanel.imageReady() === true";
constexpr const char* STATUS_TEXT = "document.querySelector('#map-atlas-host .mm-status').textContent";
constexpr const char* MARKER_OPTIONS =
    "Math.max(0, document.querySelectorAll('#map-atlas-host [data-markers] option').length - 1)";

std::string literal(std::string_view text) { return json(std::string(text)).dump(); }

class Checker {
public:
    explicit Checker(const MapUiCheckPage& page)
        : page_(page),
          conditions_([this](const std::string& expression) { return value(expression); },
                      page.clock ? *page.clock : base::system_clock()) {}

    json value(const std::string& expression) { return page_.script("return (" + expression + ");"); }
    void run(const std::string& statements) { page_.script(statements + "\nreturn true;"); }
    void wait_until(const std::string& expression) { conditions_.until(expression); }

    json data(const std::string& action, const json& payload) {
        const json answer = page_.request(action, payload);
        if (!answer.is_object() || answer.value("ok", false) != true) {
            throw std::runtime_error(action + " was not answered: " + answer.dump());
        }
        return answer.contains("data") ? answer["data"] : json();
    }

private:
    const MapUiCheckPage& page_;
    PageConditions conditions_;
};

void require(bool condition, const std::string& failure) {
    if (!condition) throw std::runtime_error(failure);
}

// Step 4: the movement view with its map panel, and what it shows.
json open_movement_view(Checker& check) {
    check.wait_until(PAGE_READY);
    check.run("document.querySelector('[data-main=automation]').click();");
    check.wait_until(MOVEMENT_SECTION);
    check.run("document.querySelector('[data-section-view=movement]').click();");
    check.wait_until(IMAGE_READY);
    json rendered = check.value(
        "(() => {"
        " const section = document.querySelector('[data-section-view=movement]');"
        " const view = (section && section.closest('[data-tab-panel]')) || document;"
        " const host = document.querySelector('#map-atlas-host');"
        " const regions = host ? host.querySelector('select[aria-label=\"지역 지도 선택\"]') : null;"
        " return {main: TorvekUI.state.main,"
        "   quest_identity: !!view.querySelector('#quest-identity-status'),"
        "   canvas: !!(host && host.querySelector('canvas')),"
        "   regions: regions ? Array.from(regions.options).map(o => o.value) : [],"
        "   region_names: regions ? Array.from(regions.options).map(o => o.textContent) : [],"
        "   marker_options: " + std::string(MARKER_OPTIONS) + "}; })()");
    require(rendered.value("main", json()) == "movement", "main view is not movement: " + rendered.dump());
    require(rendered.value("quest_identity", true) == false, "the movement view shows the quest identity element");
    require(rendered.value("canvas", false) == true, "no canvas in #map-atlas-host");
    const json regions = rendered.value("regions", json::array());
    require(regions.size() == std::size(UI_CHECK_REGIONS),
            "the region selector offers " + std::to_string(regions.size()) + " regions, not " +
                std::to_string(std::size(UI_CHECK_REGIONS)) + ": " + regions.dump());
    for (const char* resource : UI_CHECK_REGIONS) {
        bool offered = false;
        for (const auto& r : regions) offered = offered || r == resource;
        require(offered, std::string("the region selector does not offer ") + resource);
    }
    return rendered;
}

// Step 5: every region shown in turn, with its marker options.
json show_regions(Checker& check) {
    json maps = json::array();
    for (const char* resource : UI_CHECK_REGIONS) {
        check.run("TorvekUI.state.mapPanel.choose(" + literal(resource) + ");");
        check.wait_until(IMAGE_READY);
        maps.push_back({{"resource", resource}, {"options", check.value(MARKER_OPTIONS)}});
    }
    return maps;
}

// Step 6: the marker picked through the panel; answers the page's selection.
json select_marker(Checker& check) {
    const json bundle = check.data("map_atlas_bundle", json::object());
    std::string key;
    for (const auto& marker : bundle.value("markers", json::array())) {
        if (marker.is_object() && marker.value("name", json()) == UI_CHECK_MARKER_NAME && marker.contains("key") &&
            marker["key"].is_string()) {
            key = marker["key"].get<std::string>();
            break;
        }
    }
    require(!key.empty(), "the bundle has no marker named " + std::string(UI_CHECK_MARKER_NAME));
    check.run("TorvekUI.state.mapPanel.selectMarker(" + literal(key) + ");");
    check.wait_until("document.querySelector('#map-atlas-host [data-title]').textContent.includes(" +
                     literal(UI_CHECK_MARKER_NAME) + ")");
    json selection = check.value("TorvekUI.state.mapPanel.getSelection()");
    require(selection.is_object() && selection.value("marker_key", json()) == key,
            "the page's selection does not name " + key + ": " + selection.dump());
    require(check.value("!document.querySelector('#map-atlas-host [data-move]').disabled") == true,
            "the move button is not enabled");
    return selection;
}

// Step 7: the workspace's error shown, and the move refused with nothing started.
void refused_move(const MapUiCheckPage& page, Checker& check) {
    page.operation(UI_CHECK_MAP_READING, {{"busy", false},
                                          {"message", std::string(UI_CHECK_FIXTURE_MESSAGE)},
                                          {"error", std::string(UI_CHECK_FIXTURE_ERROR)}});
    check.run("TorvekUI.state.mapPanel.refresh();");
    check.wait_until(std::string(STATUS_TEXT) + ".includes('ComponentUpdateState[]')");
    check.run("document.querySelector('#map-atlas-host [data-move]').click();");
    check.wait_until(std::string(STATUS_TEXT) + ".includes('차단')");
    const json state = page.operation(UI_CHECK_INSPECT, json::object());
    require(state.value("busy", true) == false, "the controller is busy after the refused move");
    const json requests = state.value("map_requests", json::object());
    require(requests.value("active", true) == false, "the map-request queue runs after the refused move");
    const json snapshot = requests.value("snapshot", json::object());
    const json items = snapshot.is_object() ? snapshot.value("items", json::array()) : json::array();
    require(items.empty(), "the map-request queue holds an item: " + items.dump());
}

}  // namespace

PageConditions::PageConditions(std::function<json(const std::string&)> value, base::Clock& clock)
    : value_(std::move(value)), clock_(clock) {}

void PageConditions::until(const std::string& expression) {
    const auto limit = first_ ? FIRST_WAIT : LATER_WAIT;
    first_ = false;
    const auto end = clock_.monotonic_now() + limit;
    for (;;) {
        if (value_(expression) == true) return;
        if (clock_.monotonic_now() >= end) throw std::runtime_error(std::string(UI_CONDITION_FAILED) + expression);
        clock_.sleep_for(POLL);
    }
}

void run_map_ui_check(const MapUiCheckPage& page, const fs::path& folder, json& result) {
    Checker check(page);
    try {
        const json rendered = open_movement_view(check);
        const json maps = show_regions(check);
        const json selection = select_marker(check);
        const auto captured = page.capture(folder / std::string(UI_CHECK_CAPTURE), UI_CAPTURE_WAIT);
        if (!captured) throw std::runtime_error(std::string(UI_CAPTURE_UNFINISHED));
        require(captured->empty(), *captured);
        refused_move(page, check);
        const json state = page.operation(UI_CHECK_INSPECT, json::object());
        result["rendered"] = rendered;
        result["maps"] = maps;
        result["selection"] = selection;
        result["map_screenshot"] = std::string(UI_CHECK_CAPTURE);
        result["error_visible"] = true;
        result["move_action_denied"] = true;
        result["independent_of_quest"] = true;
        result["collector_started"] = state.value("collector", false);
        result["success"] = true;
    } catch (const std::exception& ex) {
        result["success"] = false;
        result["error"] = ex.what();
        try {
            result["dom"] = check.value(
                "{main: TorvekUI.state.main, text: (document.querySelector('#main-content') || document.body)"
                ".textContent.slice(0, " + std::to_string(DOM_TEXT_CHARACTERS) + ")}");
        } catch (const std::exception&) {
            // The page no longer answers: the error alone is recorded.
        }
    }
}

}  // namespace mini_torvek
