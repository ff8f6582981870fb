// The quest mode of the job driver: one `arbeit` item of the operating
// queue run through the operating queue's bridge into the quest engine, on
// the quest world in <world-dir> (which a test created; this process
// continues it), with the data root beside the world's state:
//
//   torvek-job-driver quest <world-dir> [<option> ...]
//     --item <id>             the queue item's id ("arbeit-item-1")
//     --kill <point>:<kind>:<n>
//                             SIGKILL at the nth consuming input of `kind`
//                             (a command role, or its prefix ending in "."; "*" any):
//                             "reserved" right after its ledger row is reserved
//                             and its intent journalled, before any event;
//                             "sent" right after its send is recorded (ledger
//                             and journal), before anything else reaches the game
//     --stop-when <condition> the page's stop, once the world shows <condition>
//     --click-when <condition>:<x>,<y>
//                             a user's click at client (x, y), once the world
//                             shows <condition>
//     --hang-when <condition> the game stops answering once the world shows
//                             <condition>: what it was doing never ends
//     --stall-limit <s>       the controller's stall limit in seconds
//     --clock-limit <s>       the bound on the world's virtual clock (default
//                             CLOCK_LIMIT): a run still going then ends the
//                             process at once with exit status 3 and a JSON
//                             line ("outcome" "clock_limit") saying what it
//                             waited on
//   conditions: "moving" (the character walks), "map" (the map is open),
//   "accepted" (the quest is accepted), "gathering" (the character gathers),
//   "crafting" (a crafting popup is open), "processing" (the crafting
//   hub's processing tab or a processing facility is open),
//   "processing-detail" (a processing recipe's detail is open),
//   "life" (the character window is open),
//   "held:<item>:<n>" (the bag holds at least n of the item),
//   "objective-walk" (the game's autoplay walks to a quest objective),
//   "walk-after:<step>:<objective>" (the game credited that objective of the
//   step at that index, or the quest is past it, and its autoplay walks to
//   an objective again), "counted:<step>:<objective>:<n>" (the game counts
//   at least n for that objective of the step at that index, or the quest
//   is past it); conditions joined by "&" hold together
//
// The kill table (point, kind, n) covers every consuming input kind one row
// each. Prints one JSON line: the job's outcome ("complete" with the job
// result, "cancelled" or "attention" with the message), the queue item's last
// state, the inputs this process sent by kind and those of them the item's
// input ledger did not hold as reserved when their first event went out
// ("unledgered").
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/sqlite.hpp"
#include "driver_files.hpp"
#include "fixtures/game_stand_in/quest_world.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/controller/module/arbeit_bridge.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/window/automation.hpp"
#include "torvek2/io/input_ledger.hpp"
#include "torvek2/io/windows_transport.hpp"
#include "torvek2/session/arbeit_runtime.hpp"
#include "torvek2/ui/paths.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The egg errand takes about a virtual minute on the world from its card to
// its reward; a run that stopped getting anywhere would wait on without end
// (each virtual second costs the driver real milliseconds) until the test's
// own timeout, which says nothing of what it waited on. Past the
// controller's own stall limit, so a stalled run still ends as it ends it.
constexpr std::chrono::seconds CLOCK_LIMIT{1200};
static_assert(CLOCK_LIMIT > mini_torvek::ARBEIT_STALL_LIMIT);
constexpr int CLOCK_LIMIT_STATUS = 3;

// Where the driver kills itself: at the nth consuming input of a kind.
struct KillPoint {
    std::string point;  // "reserved" or "sent"
    std::string kind;
    int nth = 0;
};

KillPoint parse_kill(const std::string& text) {
    const auto first = text.find(':');
    const auto last = text.rfind(':');
    if (first == std::string::npos || last == first) throw std::invalid_argument("--kill <point>:<kind>:<n>: " + text);
    KillPoint k{text.substr(0, first), text.substr(first + 1, last - first - 1), std::atoi(text.c_str() + last + 1)};
    if ((k.point != "reserved" && k.point != "sent") || k.nth < 1) throw std::invalid_argument("--kill <point>:<kind>:<n>: " + text);
    return k;
}

// The kind of an input command: its role (a key or official stop without one: its kind).
std::string kind_of(const torvek2::InputCommand& command) {
    const json& f = command.fields();
    const std::string role = f.value("role", "");
    return role.empty() ? f.value("kind", "") : role;
}

bool matches(const std::string& wanted, const std::string& kind) {
    if (wanted == "*") return true;
    if (!wanted.empty() && wanted.back() == '.') return kind.rfind(wanted, 0) == 0;
    return kind == wanted;
}

// Whether the ledger holds exactly one row reserved for `command` and not
// yet finished: what the adapter must have written before the send.
bool reserved_in_ledger(const fs::path& ledger, const torvek2::InputCommand& command) {
    base::SqliteDatabase db(ledger.string());
    // Only the rows still reserved are read: the ledger holds every input of
    // the run, and each send would otherwise parse them all again.
    base::SqliteStatement& rows = db.cached("SELECT receipt FROM inputs WHERE json_extract(receipt, '$.reason') = 'dispatch_intent_persisted'");
    int reserved = 0;
    while (rows.step()) {
        const json receipt = json::parse(rows.text(0));
        if (receipt.value("reason", "") == "dispatch_intent_persisted" && receipt.value("command", json()) == command.fields()) ++reserved;
    }
    return reserved == 1;
}

// The session's transport, counting what it sends by kind and dying at the
// kill point. A send begins right after the adapter reserved its ledger row
// (and the executor journalled the intent); the first call after a finished
// send comes once the adapter recorded it and the tick journalled it.
class DriverTransport final : public torvek2::Transport {
public:
    DriverTransport(std::shared_ptr<torvek2::Transport> inner, std::optional<KillPoint> kill, fs::path ledger)
        : inner_(std::move(inner)), kill_(std::move(kill)), ledger_(std::move(ledger)) {}

    std::pair<std::string, std::string> process_identity(std::uint32_t pid) override { return before_call(), inner_->process_identity(pid); }
    torvek2::WindowSnapshot inspect(std::uintptr_t hwnd) override { return before_call(), inner_->inspect(hwnd); }
    std::vector<torvek2::WindowSnapshot> enumerate_windows(std::string_view exe) override { return before_call(), inner_->enumerate_windows(exe); }
    std::optional<std::string> access_blocker(std::uint32_t pid) override { return before_call(), inner_->access_blocker(pid); }
    bool point_owned_by(const torvek2::DesktopPoint& point, std::uintptr_t hwnd) override { return before_call(), inner_->point_owned_by(point, hwnd); }
    torvek2::DesktopPoint cursor_position() override { return before_call(), inner_->cursor_position(); }
    bool focus_window(std::uintptr_t hwnd) override { return before_call(), inner_->focus_window(hwnd); }
    bool focus_bound_window(const torvek2::WindowSnapshot& bound, const std::function<bool()>& ready) override {
        return before_call(), inner_->focus_bound_window(bound, ready);
    }
    bool f8_pressed() override { return inner_->f8_pressed(); }
    bool monitor_available() override { return inner_->monitor_available(); }
    void start_monitor(torvek2::StopCallback stop) override { inner_->start_monitor(std::move(stop)); }
    void close_monitor() override { inner_->close_monitor(); }
    json send(const torvek2::InputCommand& command, const std::optional<torvek2::DesktopPoint>& point, const torvek2::DispatchCheck& check,
              const torvek2::DispatchWait& wait) override {
        before_call();
        const std::string kind = kind_of(command);
        const bool consuming = command.fields().value("kind", "") != "pointer_probe";
        bool at_kill = false;
        if (consuming) {
            ++sent_[kind];
            if (!reserved_in_ledger(ledger_, command)) unledgered_.push_back(kind);
            if (kill_ && matches(kill_->kind, kind) && ++matched_ == kill_->nth) at_kill = true;
        }
        if (at_kill && kill_->point == "reserved") job_driver::crash_now();
        json summary = inner_->send(command, point, check, wait);
        if (at_kill) die_next_ = true;
        return summary;
    }
    const std::map<std::string, int>& sent() const { return sent_; }
    const std::vector<std::string>& unledgered() const { return unledgered_; }

private:
    void before_call() {
        if (die_next_) job_driver::crash_now();
    }
    std::shared_ptr<torvek2::Transport> inner_;
    std::optional<KillPoint> kill_;
    int matched_ = 0;
    bool die_next_ = false;
    fs::path ledger_;
    std::map<std::string, int> sent_;
    std::vector<std::string> unledgered_;
};

// What the bridge needs of the controller, over the world's data root.
class DriverController final : public mini_torvek::ArbeitControllerView {
public:
    DriverController(const fixtures::QuestWorld& world, std::optional<std::chrono::seconds> stall) : world_(world), stall_(stall) {}
    fs::path data_root() override { return world_.data_root(); }
    fs::path cli_path() override { return world_.cli_path(); }
    void update_item(const std::string& id, mini_torvek::ItemStatus state, const std::string& detail, const json& progress) override {
        item = {{"id", id}, {"state", state == mini_torvek::ItemStatus::running ? "running" : "other"}, {"detail", detail}, {"progress", progress}};
        ++updates;
    }
    bool queue_cancelled() override { return false; }
    double coordinate_interval_seconds() override { return 0.5; }
    double input_resume_delay_seconds() override { return 2.0; }
    void set_quest_session(torvek2::PreparationSession* session) override { published = session != nullptr; }
    std::chrono::seconds stall_limit() override { return stall_ ? *stall_ : ArbeitControllerView::stall_limit(); }

    json item;
    int updates = 0;
    bool published = false;

private:
    const fixtures::QuestWorld& world_;
    std::optional<std::chrono::seconds> stall_;
};

bool condition_holds(const std::string& condition, const json& state) {
    if (const auto also = condition.find('&'); also != std::string::npos) {
        return condition_holds(condition.substr(0, also), state) && condition_holds(condition.substr(also + 1), state);
    }
    if (condition.rfind("held:", 0) == 0) {
        const auto colon = condition.rfind(':');
        if (colon <= 5) throw std::invalid_argument("held:<item>:<n>");
        const std::string item = condition.substr(5, colon - 5);
        std::int64_t count = 0;
        for (const json& row : state.value("bag", json::array())) {
            if (row.value("name", "") == item) count += row.value("count", std::int64_t{0});
        }
        return count >= std::atoll(condition.c_str() + colon + 1);
    }
    if (condition == "moving") {
        const std::string kind = state.value("activity", json::object()).value("kind", "idle");
        return kind == "autoplay" || kind == "travel";
    }
    if (condition == "gathering") return state.value("activity", json::object()).value("kind", "") == "gather";
    if (condition.rfind("walk-after:", 0) == 0) {
        // walk-after:<step index>:<objective index>: the game credited that
        // objective (or the quest is past it) and its autoplay walks to the next.
        const auto colon = condition.find(':', 11);
        const int step = std::atoi(condition.c_str() + 11);
        const std::size_t objective = static_cast<std::size_t>(std::atoi(condition.c_str() + colon + 1));
        if (!condition_holds("objective-walk", state)) return false;
        for (const json& quest : state.at("quests")) {
            if (quest.value("state", "") != "accepted") return quest.value("state", "") == "step_complete" || quest.value("state", "") == "completed";
            if (quest.value("step_index", 0) > step) return true;
            const json& counts = quest.value("counts", json::array());
            if (quest.value("step_index", 0) == step && objective < counts.size() && counts[objective].get<int>() > 0) return true;
        }
        return false;
    }
    if (condition.rfind("counted:", 0) == 0) {
        int step = 0, objective = 0, n = 0;
        if (std::sscanf(condition.c_str(), "counted:%d:%d:%d", &step, &objective, &n) != 3) throw std::invalid_argument("counted:<step>:<objective>:<n>");
        for (const json& quest : state.at("quests")) {
            if (quest.value("state", "") != "accepted") return quest.value("state", "") == "step_complete" || quest.value("state", "") == "completed";
            if (quest.value("step_index", 0) > step) return true;
            const json& counts = quest.value("counts", json::array());
            const auto at = static_cast<std::size_t>(objective);
            if (quest.value("step_index", 0) == step && at < counts.size() && counts[at].get<int>() >= n) return true;
        }
        return false;
    }
    if (condition == "objective-walk") {
        const json& activity = state.value("activity", json::object());
        return activity.value("kind", "") == "autoplay" && activity.value("purpose", "") == "objective";
    }
    if (condition == "map") return state.at("screen").value("kind", "") == "map";
    if (condition == "crafting") return state.at("screen").value("kind", "") == "craft";
    if (condition == "processing") {
        const json& screen = state.at("screen");
        const std::string stage = screen.value("stage", "");
        return screen.value("kind", "") == "craft" && (screen.value("tab", "") == "Altering" || stage == "altering" || stage == "alter_detail");
    }
    if (condition == "life") return state.at("screen").value("kind", "") == "life";
    if (condition == "processing-detail") {
        const json& screen = state.at("screen");
        return screen.value("kind", "") == "craft" && screen.value("stage", "") == "alter_detail";
    }
    if (condition == "accepted") {
        for (const json& quest : state.at("quests")) {
            if (quest.value("state", "") == "accepted") return true;
        }
        return false;
    }
    throw std::invalid_argument("unknown condition " + condition);
}

json quest_run(const fs::path& folder, int argc, char** argv) {
    std::string item_id = "arbeit-item-1";
    std::optional<KillPoint> kill;
    std::string stop_when;
    std::string click_when;
    std::string hang_when;
    std::optional<std::chrono::seconds> stall;
    std::chrono::seconds clock_limit = CLOCK_LIMIT;
    std::pair<int, int> click_at{0, 0};
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--item") {
            item_id = value;
        } else if (option == "--kill") {
            kill = parse_kill(value);
        } else if (option == "--stop-when") {
            stop_when = value;
        } else if (option == "--hang-when") {
            hang_when = value;
        } else if (option == "--stall-limit") {
            stall = std::chrono::seconds(std::atoi(value.c_str()));
        } else if (option == "--clock-limit") {
            clock_limit = std::chrono::seconds(std::atoi(value.c_str()));
        } else if (option == "--click-when") {
            const auto colon = value.find(':');
            const auto comma = value.find(',', colon);
            if (colon == std::string::npos || comma == std::string::npos) throw std::invalid_argument("--click-when <condition>:<x>,<y>");
            click_when = value.substr(0, colon);
            click_at = {std::atoi(value.c_str() + colon + 1), std::atoi(value.c_str() + comma + 1)};
        } else {
            throw std::invalid_argument("unknown option " + option);
        }
    }

    const fixtures::ShippedResourceScope resources;
    const fixtures::RulesScope rules(fixtures::shipped_rules());
    const torvek2::paths::RootSourceScope root([] { return fs::path(TORVEK_BIN_DIR); });
    auto world = fixtures::QuestWorld::open(folder);
    DriverController controller(*world, stall);
    mini_torvek::AutomationOptions service_options;
    service_options.clock = &world->clock();
    mini_torvek::AutomationService service(service_options);

    // Between two advances (the bridge's one-second wait) the page's stop and
    // the user's click come when the world shows their condition.
    bool stopped = false;
    bool clicked = false;
    bool hung = false;
    world->clock().on_idle_wait([&] {
        const json state = world->state();
        if (!stop_when.empty() && !stopped && condition_holds(stop_when, state)) {
            stopped = true;
            service.stop_source().request_stop();
        }
        if (!hang_when.empty() && !hung && condition_holds(hang_when, state)) {
            // The game's pending timers go: the walk or gathering under way never ends.
            hung = true;
            world->change([](json& s) { s["timers"] = json::array(); });
        }
        if (!click_when.empty() && !clicked && condition_holds(click_when, state)) {
            clicked = true;
            world->desktop()->user_click(world->clock().monotonic_now(), click_at.first, click_at.second);
            world->desktop()->wait_hooks_delivered();
        }
    });

    std::shared_ptr<DriverTransport> transport;
    // Past the bound: what the item last showed (its node, status and wait
    // reason) and what the world shows, then out at once.
    world->clock().on_deadline(world->clock().monotonic_now() + clock_limit, [&] {
        const json now = world->state();
        const json answer = {{"outcome", "clock_limit"},
                             {"clock_limit_seconds", clock_limit.count()},
                             {"item", controller.item},
                             {"world", {{"screen", now.value("screen", json())}, {"activity", now.value("activity", json())}}},
                             {"sent", transport ? json(transport->sent()) : json::object()}};
        std::cout << "\n" << answer.dump() << std::endl;
        std::fflush(nullptr);
        std::_Exit(CLOCK_LIMIT_STATUS);
    });
    const json state = world->state();
    json quest_row = state.at("quests").at(0);
    const json row = {{"id", item_id},
                      {"payload",
                       {{"mission",
                         {{"quest_id", quest_row.at("quest_id")}, {"quest_title", quest_row.at("title")}, {"character_id", world->character_id()}}}}}};
    json outcome;
    try {
        const json result = mini_torvek::run_arbeit(controller, service, row, [&](torvek2::PreparationOptions& o) {
            o.engine_root = TORVEK_BIN_DIR;
            transport = std::make_shared<DriverTransport>(std::make_shared<torvek2::NativeWindowsTransport>(world->clock()), kill,
                                                          o.storage.value_or(fs::path()) / torvek2::INPUT_LEDGER_FILE);
            o.transport = transport;
        });
        outcome = {{"outcome", "complete"}, {"result", result}};
    } catch (const mini_torvek::Cancelled& e) {
        outcome = {{"outcome", "cancelled"}, {"message", e.what()}};
    } catch (const mini_torvek::MiniError& e) {
        outcome = {{"outcome", "attention"}, {"message", e.what()}};
    }
    outcome["item"] = controller.item;
    outcome["published_at_end"] = controller.published;
    outcome["sent"] = transport ? json(transport->sent()) : json::object();
    outcome["unledgered"] = transport ? json(transport->unledgered()) : json::array();
    return outcome;
}

}  // namespace

int quest_main(int argc, char** argv) {
    return job_driver::run_mode(argc, argv, 3, "torvek-job-driver quest <world-dir> [<option> ...]",
                                [&](const fs::path& folder) { return quest_run(folder, argc, argv); });
}
