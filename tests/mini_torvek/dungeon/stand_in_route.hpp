#pragma once
// What the dungeon tests on the reactive game share: the synthetic game
// process's ESC menu for the route-state readers, the selectors the game
// draws a scene with, as the port resolves them, and a whole dungeon job
// on the game: the shipped pool for a 1920 x 1080 client, the real entry
// route over the synthetic game process (which also holds the repair
// screens' panels the trip reads), the game tool answering the
// run's activity and the currency balance as the game moves on, and the
// run's server messages handed to the program's capture as `.pcap` files
// when the run starts and when its result shows.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/fake_cli.hpp"
#include "fixtures/game_stand_in/dungeon_stand_in.hpp"
#include "fixtures/game_stand_in/gather_stand_in.hpp"
#include "fixtures/server_messages.hpp"
#include "fixtures/shared_ocr.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/dungeon/source_dungeon_port.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/memory/prepared_route_state.hpp"
#include "mini_torvek/memory/repair_state_reader.hpp"
#include "mini_torvek/memory/route_kit.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/window/popup_desk.hpp"

namespace mini_torvek::dungeon::stand_in {

// The ESC menu shows the mail and, further down, the Abyss.
inline void show_abyss_menu(testing::RouteKit& k) {
    using fixtures::XKind;
    const std::vector<fixtures::XAttr> shown = {{"isVisible", XKind::Boolean, 1}, {"enable", XKind::Boolean, 1}};
    k.routes.side_menu({{1, {{"uiData", XKind::Element, 2}}, {}},
                        {2, {{"menu_mail", XKind::Element, 10}, {"menu_abyssDungeon", XKind::Element, 11}, {"banner", XKind::Element, 12}}, {}},
                        {10, shown, {}},
                        {11, shown, {}},
                        {12, {{"isEnabled", XKind::Boolean, 1}}, {}}});
}

// The selectors of `scene` for a run into `name`.
inline nlohmann::json scene_state(SourceDungeon& port, std::string_view scene, const std::string& name) {
    if (scene == "abyss.list") return port.prepared_state(scene, {{"ordered_group_ids", {"harbor", "madness", "waterway"}}, {"scroll_offset", 0}});
    // The floor list shows before the port knows the run.
    if (scene == "goddess.list") return port.prepared_state(scene, {{"module", "dungeon"}, {"destination_name", name}});
    return port.prepared_state(scene, nlohmann::json::object());
}

inline const std::filesystem::path STAND_IN_MODELS = std::filesystem::path(TORVEK_BIN_DIR) / "resources/models";

// The dungeon job's service with the game tool's answers following the
// game: each activity read first lets the game move on.
class StandInJob final : public DungeonAutomation {
public:
    using DungeonAutomation::DungeonAutomation;
    std::function<void()> before_tool_read;
    // The run's port over the stand-in's route.
    EntryPort* port = nullptr;
    EntryPort& entry_port() override { return *port; }
    nlohmann::json dungeon_activity() override {
        if (before_tool_read) before_tool_read();
        return DungeonAutomation::dungeon_activity();
    }
};

using JobStandDesk = BasicPopupDesk<StandInJob>;

// The shipped pool for a 1920 x 1080 client, less `missing_roles` (a
// reduced copy for the jobs that must refuse a pool without a role).
inline fixtures::PopupPoolOptions stand_in_1080p(std::set<std::string> missing_roles = {}) {
    fixtures::PopupPoolOptions options;
    options.shipped_client = fixtures::CLIENT_1080P;
    options.missing_roles = std::move(missing_roles);
    return options;
}

// The five repair panels of the game's UI model (quick navigator, forge
// dialogue, repair shop, its confirmation and the message notice), written
// into the synthetic game process as the reactive game shows its repair
// screens, for the trip's reads through the real repair session. A panel is
// shown while its screen is open (the notice once the game showed one) and
// written anew when what it shows changed; a closed panel keeps its objects
// with its handle's status no longer shown, as the game leaves a hidden one.
class RepairPanels {
public:
    explicit RepairPanels(testing::RouteKit& k) : k_(k) {}

    template <class Scene>
    void write(const Scene& scene) {
        using nlohmann::json;
        using Screen = typename Scene::Screen;
        const std::vector<Screen> open = scene.open_repair_screens();
        const auto shown = [&open](Screen s) { return std::find(open.begin(), open.end(), s) != open.end(); };
        const json& labels = repair_route_rules().at("labels");
        const auto money = static_cast<std::int32_t>(scene.gold);
        const auto cost = static_cast<std::int32_t>(scene.repair_cost);
        show("navigator", shown(Screen::navigator) ? json(true) : json(), [&] { return k_.routes.navigator(testing::navigator_model()); });
        show("dialogue", shown(Screen::forge_dialogue) ? json(true) : json(), [&] {
            return k_.routes.dialogue(testing::dialogue_model({"displayName", fixtures::XKind::String, 0, labels.at("repair").get<std::string>()}));
        });
        show("shop", shown(Screen::repair_shop) ? json{money, cost} : json(), [&] {
            return k_.routes.shop({.money = money, .cost = cost, .equipped_cost = cost, .tools_cost = 0, .repairable = cost > 0});
        });
        show("confirmation", shown(Screen::repair_confirm) ? json{money, cost, scene.repair_tools} : json(), [&] {
            return k_.routes.confirmation({.money = money, .cost = cost, .equipment = true, .tools = scene.repair_tools});
        });
        show("notice", scene.notice, [&] {
            const std::string kind = scene.notice.at("kind").template get<std::string>();
            const char* label = kind == "equipment" ? "success" : kind == "tools" ? "tools_success" : kind == "gold_shortage" ? "gold_shortage" : nullptr;
            return k_.routes.notice({.text = label ? labels.at(label).get<std::string>() : std::string("친구가 접속했습니다."),
                                     .frame = scene.notice.at("frame").template get<std::int32_t>()});
        });
    }

private:
    struct Shown {
        nlohmann::json what;  // null: closed
        std::uint64_t instance = 0;
    };
    void show(const std::string& panel, const nlohmann::json& what, const std::function<std::uint64_t()>& build) {
        Shown& now = shown_[panel];
        if (now.what == what) return;
        if (now.instance) k_.screen.set_status(now.instance, 0);
        now = {what, what.is_null() ? 0 : build()};
    }

    testing::RouteKit& k_;
    std::map<std::string, Shown> shown_;
};

// A whole dungeon job on the reactive game. `store_root` and `pool_cache`
// (empty: temporary, none) place the Store and the prepared pool where a
// job in another process finds them.
struct JobStandIn {
    using Scene = fixtures::DungeonScene<JobStandDesk>;
    fixtures::TempDir dir;
    base::VirtualClock tool_clock;
    fixtures::FakeCli cli{dir.path() / "cli"};
    Connector tool{cli.executable(), ConnectorOptions{&tool_clock}};
    JobStandDesk d;
    StandInJob& s = d.service;
    testing::RouteKit k;
    RepairPanels repair_panels{k};
    // The game's server connection, replayed to the job's packet monitor.
    fixtures::ReplayedConnection connection;
    // The job's route, made by `start` for the job's kind as the service
    // makes its own once the job named it.
    std::unique_ptr<SourceDungeon> route;
    std::unique_ptr<EntryPort> port;
    std::unique_ptr<Scene> scene;
    std::string scene_name;

    // `real_models`: the OCR models read every frame; else the desk's
    // engine, which answers from what each frame was drawn with.
    explicit JobStandIn(bool real_models, const std::filesystem::path& store_root = {}, const std::filesystem::path& pool_cache = {},
                        std::set<std::string> missing_roles = {})
        : d(stand_in_1080p(std::move(missing_roles)), 0.5, &tool, store_root, pool_cache) {
        if (real_models) s.set_ocr(std::make_shared<FocusedOCR>(fixtures::shared_ocr_engine(STAND_IN_MODELS), d.g.clock));
        cli.reply("status", {{"pipe", "connected"}});
        cli.reply("capabilities", {{"commands", {{{"Command", "get_activity"}}, {{"Command", "get_currencies"}}}}});
        s.monitor_options.source_factory = connection.factory();
        s.monitor_options.profile_check = [](std::uint32_t) { return true; };
        s.monitor_options.clock = &d.g.clock;
        s.monitor_options.resources = fixtures::shipped_resources();
        s.before_tool_read = [this] {
            cli.live("get_activity", scene->activity());
            cli.live("get_currencies", scene->currencies());
        };
        stand_in::show_abyss_menu(k);
        // A job that never ends fails here instead of running on.
        const base::MonoTime limit = d.g.clock.monotonic_now() + std::chrono::hours(2);
        s.set_check_bound([this, limit] {
            if (d.g.clock.monotonic_now() > limit) throw std::runtime_error("the job never ended");
        });
        // The user last touched the game a while ago.
        d.g.desktop->user_move(d.g.now(), 3, 3);
        d.g.clock.advance(std::chrono::seconds(30));
    }
    // The synthetic game process's calls, with the shipped documents.
    ReadSources shipped_sources() { return {&k.fake, fixtures::shipped_resources(), nullptr, {}}; }
    // The game on `screen` for a job of `module` into `name`.
    void start(Scene::Screen screen, const std::string& name, const std::string& module) {
        scene_name = name;
        s.dungeon().module = module;
        route = std::make_unique<SourceDungeon>(s, SourceDungeonOptions{.route_state_reader = [this](std::uint32_t, std::stop_token stop) {
                                                    return std::make_unique<RouteStateSession>(k.image.pid, std::move(stop),
                                                                                               ReaderFactory{}, shipped_sources());
                                                }});
        // The trip reads the repair screens the game shows at that moment.
        s.repair_session_factory = [this](std::uint32_t, std::stop_token stop) {
            repair_panels.write(*scene);
            return std::make_unique<RepairStateSession>(k.image.pid, std::move(stop), ReaderFactory{}, shipped_sources());
        };
        port = make_dungeon_entry_port(s, *route);
        s.port = port.get();
        scene = std::make_unique<Scene>(d, screen, name, [this](std::string_view s) { return stand_in::scene_state(*route, s, scene_name); });
        // The tool answers the balance whenever it is asked, as the game
        // holds it: from the start, and after each paid entry.
        cli.live("get_currencies", scene->currencies());
        scene->on_run = [this, module](std::string_view event) {
            cli.live("get_currencies", scene->currencies());
            hand_over_run(module, event);
        };
    }
    // The server's messages of a run of `module` into the scene's
    // destination, stamped a moment after the game took the input.
    void hand_over_run(const std::string& module, std::string_view event) {
        namespace sm = fixtures::server_messages;
        const double at = std::chrono::duration<double>(d.g.clock.utc_now().time_since_epoch()).count() + 0.001;
        const bool abyss = module == "abyss";
        std::uint32_t sheet = 1;
        std::uint32_t channel = 0;
        if (abyss) {
            const nlohmann::json rows = nlohmann::json::parse(std::ifstream(fixtures::shipped_resources() / "dungeon-packet-source.json"));
            for (const nlohmann::json& row : rows.at("abyss")) {
                if (row.at("name") == scene_name && row.at("difficulty") == abyss_difficulty && row.at("party") == abyss_party) {
                    sheet = row.at("id").get<std::uint32_t>();
                    channel = row.at("channel").get<std::uint32_t>();
                }
            }
        }
        std::string stream;
        if (event == "entered") {
            if (abyss) stream = sm::frame(20334, sm::region_body(channel, 77, 3)) + sm::frame(160003, sm::sheet_body(sheet));
            if (!abyss) stream = sm::frame(160505, sm::sheet_body(sheet)) + sm::frame(160506, sm::sheet_body(2));
        } else {
            stream = sm::frame(abyss ? 160006 : 160512, sm::result_body(abyss ? "abyss" : "dungeon", sheet));
        }
        connection.hand_over(stream, at);
    }
    // The Abyss destination the job enters, for its server messages.
    std::string abyss_difficulty = "어려움";
    std::string abyss_party = "함께하기";
    long long count(const std::string& what) const { return std::count(scene->sent.begin(), scene->sent.end(), what); }
    bool has_line(std::string_view text) const { return std::find(d.lines.begin(), d.lines.end(), text) != d.lines.end(); }
    nlohmann::json run() { return d.store.snapshot().value("run", nlohmann::json::object()); }
};

// A job driver's record of a job on the reactive game, in the driver's
// state folder: each status line in "lines", each input the game took in
// "presses", the input journal in "journal". `after` runs after each
// program input once its presses are written (registered after the scene:
// the game has taken the input already).
struct JobRecord {
    std::ofstream lines;
    std::ofstream presses;
    std::size_t written = 0;
    JobRecord(JobStandIn& t, const std::filesystem::path& state, std::function<void(const platform::RecordedInput&)> after)
        : lines(state / "lines", std::ios::app), presses(state / "presses", std::ios::app) {
        t.d.on_line = [this, scene_line = t.d.on_line](const std::string& line) {
            lines << line << std::endl;
            if (scene_line) scene_line(line);
        };
        t.d.g.desktop->log_inputs(state / "journal");
        t.d.g.desktop->listen_inputs([this, &t, after = std::move(after)](const platform::RecordedInput& in) {
            if (in.source != platform::RecordedInput::Source::program) return;
            for (; written < t.scene->sent.size(); ++written) presses << t.scene->sent[written] << std::endl;
            after(in);
        });
    }
    JobRecord(const JobRecord&) = delete;
    JobRecord& operator=(const JobRecord&) = delete;
};

}  // namespace mini_torvek::dungeon::stand_in
