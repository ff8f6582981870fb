// Runs one job of the life service against the reactive game on a virtual
// desktop, with its records in a Store beside the test's state folder,
// every input journalled there one line each, and (on request) a SIGKILL of
// itself at a named point. Used by the crash tests.
//
// A gathering job of "철 광맥" on the gathering screens of the game, its
// messages replayed through the program's own capture, killed right after
// the run record saved a given count:
//
//   torvek-job-driver <state-dir> <goal> <batches> <activity> [<kill-at>]
//   batches: the progress count of each batch, "r" behind a batch whose
//            quest is removed at its end ("10r,10")
//   activity: the game tool's activity answers in order: t auto-travel,
//             g gathering, i idle ("tit")
//   kill-at: the `actions_completed` value after whose save it dies
//
// The game outlives the program: its state (the batches and activity
// answers, how many batches started, how many answers were read) is kept in
// <state-dir>/game.json, and a driver started again on the same folder
// continues that game whatever its other arguments say. The data root is
// <state-dir>/store, with the prepared pool cached below it.
//
// Prints one JSON line at the end: the result, the stop commands sent and
// the run record.
//
// A paid normal dungeon job: see dungeon_driver.cpp; a travel-snack
// restock: see snack_driver.cpp; an Arbeit quest item of the operating
// queue on the quest world: see quest_driver.cpp.
//
// A bag cleanup of one material (queue item "bag-item-1"), the bag holding
// <count> unlocked units, open or not when the job starts:
//
//   torvek-job-driver bag <state-dir> <name> <count> <keep> <open|closed> [<kill-at>]
//   kill-at: "receipt" at the first input once the sale receipt is saved
//            (before or at the confirming press), "confirm" right after the
//            confirming press is journalled, "close" at the first input
//            after the confirming press (the receipt then says the press
//            was sent)
//
// Each sale the game received appends a line to <state-dir>/sales. Prints
// one JSON line: the result, the sales of this process and the bag's screen.
//
// One registration of a processing batch (metal-01 on the metal facility at
// level 8) whose materials lie only in storage, by a small run that writes
// its receipt through the Store as the processing run does:
//
//   torvek-job-driver processing <state-dir> [kill]
//   kill: die right after the storage Confirm is journalled
//
// The game keeps its works in <state-dir>/works (one line a work) across
// processes. Started with a receipt pending, the run resumes it instead: an
// unknown overlay is on screen, recovery runs once, then the receipt is
// settled against the official works. Prints one JSON line: what the run
// did, the game's Register and Confirm presses of this process, its ESC
// keys and the receipt left.
//
// The whole processing job (metal-01 at level 8, navigation on, queue item
// "processing-item-1") with a "runs" goal, the bag holding <ore> copper ore,
// started on the field the first time:
//
//   torvek-job-driver run <state-dir> <goal> <ore> <shortage 0|1> [<kill-at>]
//   kill-at: "register3" right after the third Register press of a batch
//            is journalled, "collect" right after the collect-all press is
//            journalled, "gather" at the first input of the supply's
//            gathering after its first batch was confirmed
//
// The game (its works, stock, screen, completion window and the copper
// vein's started batches) is kept in <state-dir>/game.json across
// processes; works end 45 s after the game saw them first in a process.
// Each press the game took appends a line to <state-dir>/presses. The vein
// yields one ore per batch, two batches. Prints one JSON line: the result,
// the presses of this process, the works left and the state's records.

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/game_stand_in/bag_stand_in.hpp"
#include "fixtures/game_stand_in/gather_stand_in.hpp"
#include "fixtures/game_stand_in/processing_stand_in.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/life/multi_processing_port.hpp"
#include "mini_torvek/life/run_store.hpp"
#include "mini_torvek/life/single_processing_goal.hpp"
#include "mini_torvek/observe/processing_screens.hpp"
#include "mini_torvek/store/catalog.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/store/store.hpp"
#include "platform/process.hpp"

namespace {

using nlohmann::json;

// The game a driver process starts on: as an earlier driver on the folder
// saved it, else the fresh one.
json saved_game(const std::filesystem::path& file, const std::function<json()>& fresh) {
    if (!std::filesystem::exists(file)) return fresh();
    std::ifstream in(file);
    return json::parse(in);
}

// The run store over the driver's Store that dies right after the save that
// carries the named count.
class KillingRunStore final : public mini_torvek::life::RunStore {
public:
    // `before_kill` runs right before the kill (the game saving its state).
    KillingRunStore(mini_torvek::Store& store, long long kill_at, std::function<void()> before_kill = {})
        : inner_(store), kill_at_(kill_at), before_kill_(std::move(before_kill)) {}
    json begin_run(const std::string& kind, const std::string& signature, const json& defaults) override {
        return inner_.begin_run(kind, signature, defaults);
    }
    void set_run(const json& fields) override {
        inner_.set_run(fields);
        const auto it = fields.find("actions_completed");
        if (kill_at_ > 0 && it != fields.end() && it->is_number_integer() && it->get<long long>() == kill_at_) {
            if (before_kill_) before_kill_();
            std::fflush(nullptr);
            std::raise(SIGKILL);
        }
    }
    json run() override { return inner_.run(); }
    void log(const std::string& message) override { inner_.log(message); }
    json preference(const std::vector<std::string>& keys, const json& fallback) override {
        return inner_.preference(keys, fallback);
    }

private:
    mini_torvek::life::StoreRunStore inner_;
    long long kill_at_;
    std::function<void()> before_kill_;
};

void die() {
    std::fflush(nullptr);
    std::raise(SIGKILL);
}

// The job's desk keeps its own Store; the receipts and the run record of the
// job go to `store`, the one that outlives the process.
mini_torvek::AutomationOptions outliving_service_options(fixtures::ToolDesk& desk, mini_torvek::Store& store) {
    return {.connector = &desk.tool,
            .store = &store,
            .clock = &desk.d.g.clock,
            .route_runtime = desk.d.runtime,
            .ui_settings_reader = desk.d.g.reader};
}

void prepare_identity_and_ocr(mini_torvek::LifeService& service, fixtures::ToolDesk& desk, const std::string& identity) {
    service.set_task_identity(identity);
    service.set_ocr(std::make_shared<mini_torvek::FocusedOCR>(desk.d.engine, desk.d.g.clock));
}

int bag_main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: torvek-job-driver bag <state-dir> <name> <count> <keep> <open|closed> [<kill-at>]\n");
        return 2;
    }
    const std::filesystem::path state = argv[2];
    const std::string name = argv[3];
    const int count = std::atoi(argv[4]);
    const long long keep = std::atoll(argv[5]);
    const bool open = std::string(argv[6]) == "open";
    const std::string kill_at = argc > 7 ? argv[7] : "";
    try {
        const fixtures::ShippedResourceScope resources;
        base::VirtualClock store_clock;
        mini_torvek::Store store(state / "store", store_clock);
        fixtures::ToolDesk desk{{{{"Command", "get_items"}}}};
        mini_torvek::LifeService service(outliving_service_options(desk, store));
        prepare_identity_and_ocr(service, desk, "bag-item-1");
        fixtures::BagScene bag(desk, name, count, open);
        std::ofstream sales(state / "sales", std::ios::app);
        int sold_here = 0;
        // 1: the confirming press went down (the sale landed), 2: it came up.
        int confirm = 0;
        desk.d.g.desktop->log_inputs(state / "journal");
        desk.d.g.desktop->listen_inputs([&](const platform::RecordedInput& in) {
            if (in.source != platform::RecordedInput::Source::program) return;
            const bool receipt = !store.snapshot().value("bag_cleanup_pending", json(nullptr)).is_null();
            const bool landed = bag.confirms > sold_here;
            if (landed) {
                sold_here = bag.confirms;
                sales << "sale " << bag.sold << std::endl;
                confirm = 1;
            }
            if (kill_at == "receipt" && receipt && (landed || bag.screen == fixtures::BagScene::Screen::dialog)) die();
            if (landed) return;
            const bool up = in.kind == platform::RecordedInput::Kind::mouse && (in.flags & platform::MOUSEEVENTF_LEFTUP);
            if (kill_at == "close" && confirm == 2) die();
            if (confirm == 1 && up) {
                if (kill_at == "confirm") die();
                confirm = 2;
            }
        });
        const json result = service.bag_cleanup(name, "Ingredient", keep);
        std::cout << json{{"result", result}, {"sales", sold_here}, {"screen", static_cast<int>(bag.screen)}}.dump()
                  << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cout << json{{"error", e.what()}}.dump() << std::endl;
        return 1;
    }
}

int processing_main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: torvek-job-driver processing <state-dir> [kill]\n");
        return 2;
    }
    const std::filesystem::path state = argv[2];
    const bool kill = argc > 3 && std::string(argv[3]) == "kill";
    try {
        const fixtures::ShippedResourceScope resources;
        base::VirtualClock store_clock;
        mini_torvek::Store store(state / "store", store_clock);
        fixtures::ToolDesk desk{{{{"Command", "get_items"}}, {{"Command", "get_altering_works"}}}};
        mini_torvek::LifeService service(outliving_service_options(desk, store));
        prepare_identity_and_ocr(service, desk, "processing-item-1");
        service.prepare();
        json recipe;
        for (const auto& row : mini_torvek::shared_catalog().processing_catalog().at("recipes")) {
            if (row.value("id", "") == "metal-01") recipe = json::parse(row.dump());
        }
        const std::string material = recipe["materials"][0]["name"];
        const int required = recipe["materials"][0]["required"];
        // What the game holds now: the works that landed in earlier processes.
        int landed = 0;
        {
            std::ifstream in(state / "works");
            std::string line;
            while (std::getline(in, line)) landed += !line.empty();
        }
        json works = json::array();
        for (int i = 0; i < landed; ++i) {
            works.push_back({{"DisplayName", recipe["name"]}, {"FacilityName", "금속 가공 시설"}, {"IsCompleted", false}});
        }
        fixtures::FacilityScene scene(desk, recipe, 8,
                                      json::array({fixtures::stock_row(material, (10 - landed) * required, "character_storage")}),
                                      works);
        desk.d.g.desktop->log_inputs(state / "journal");
        std::ofstream works_file(state / "works", std::ios::app);
        bool confirmed = false;
        scene.on_press = [&](const std::string& what) {
            if (what == "storage_confirm") {
                works_file << "work" << std::endl;
                confirmed = true;
            }
        };
        desk.d.g.desktop->listen_inputs([&](const platform::RecordedInput& in) {
            const bool up = in.kind == platform::RecordedInput::Kind::mouse && (in.flags & platform::MOUSEEVENTF_LEFTUP);
            if (kill && confirmed && up) die();
        });

        mini_torvek::life::MultiProcessingPort port(service);
        const json pending = store.snapshot().value("processing_pending", json(nullptr));
        json outcome;
        if (pending.is_object()) {
            // The resumed run: an unknown overlay, then the receipt settled.
            fixtures::FrameBuilder overlay(1920, 1080, {80, 20, 20});
            desk.d.show(overlay);
            desk.d.engine->show(overlay);
            port.set_owned_view(true);
            try {
                port.recover("metal", base::Seconds(15.0), true);
            } catch (const mini_torvek::processing_screens::ProcessingViewUncertain&) {
            }
            json receipt = pending;
            port.settle_registration_tail(mini_torvek::ProcessingRecipe::read(recipe), receipt,
                                          [&] { store.update_processing_pending(receipt); });
            store.set_processing_pending(nullptr);
            outcome = {{"resumed", true}};
        } else {
            port.recovery_opened("metal", mini_torvek::ProcessingView::local);
            port.visit(mini_torvek::ProcessingRecipe::read(recipe));
            json receipt;
            port.registration_tail_update = [&](const json& tail) {
                json next = receipt;
                if (tail.is_null()) {
                    next.erase("storage_confirmation");
                } else {
                    next["storage_confirmation"] = tail;
                }
                store.update_processing_pending(next);
                receipt = next;
            };
            const auto registration = port.register_works(mini_torvek::ProcessingRecipe::read(recipe), 1, [&] {
                receipt = {{"kind", "register_batch"}, {"recipe", "metal-01"}, {"group", "metal"},
                           {"before_works", port.registration_before()}};
                store.set_processing_pending(receipt);
            });
            store.set_processing_pending(nullptr);
            outcome = {{"registered", registration.registered}, {"attempted", registration.attempted}};
        }
        const std::vector<int> keys = desk.keys();
        std::cout << json{{"outcome", outcome},
                          {"registers", scene.registers},
                          {"confirms", scene.confirms},
                          {"escapes", std::count(keys.begin(), keys.end(), 0x1B)},
                          {"pending", store.snapshot().value("processing_pending", json(nullptr))}}
                         .dump()
                  << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cout << json{{"error", e.what()}}.dump() << std::endl;
        return 1;
    }
}

int run_main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: torvek-job-driver run <state-dir> <goal> <ore> <shortage 0|1> [<kill-at>]\n");
        return 2;
    }
    const std::filesystem::path state = argv[2];
    const long long goal = std::atoll(argv[3]);
    const int ore = std::atoi(argv[4]);
    const bool shortage = std::string(argv[5]) == "1";
    const std::string kill_at = argc > 6 ? argv[6] : "";
    try {
        const fixtures::ShippedResourceScope resources;
        const std::filesystem::path game_file = state / "game.json";
        json game = saved_game(game_file, [&] {
            return json{{"works", json::array()},
                        {"stock", json::array({fixtures::stock_row("구리 원석", ore)})},
                        {"screen", "field"},
                        {"reward", false},
                        {"vein_started", 0}};
        });
        const fixtures::DeskPlace place{state / "store", state / "store" / "runtime" / "prepared-coordinates"};
        fixtures::ToolDesk desk{{{{"Command", "get_items"}}, {{"Command", "get_altering_works"}}}, place};
        mini_torvek::LifeService& service = desk.d.service;
        service.set_task_identity(std::string("processing-item-1"));
        json recipe;
        for (const auto& row : mini_torvek::shared_catalog().processing_catalog().at("recipes")) {
            if (row.value("id", "") == "metal-01") recipe = json::parse(row.dump());
        }
        // The vein first: it draws the field, and the facility then draws the screen the game showed.
        fixtures::ReplayedConnection connection;
        service.set_capture_factory(connection.factory());
        fixtures::GatherScene vein(desk, connection, "mining-01", "구리 광맥", "mining", {{1, true}, {1, false}});
        vein.started = game["vein_started"].get<int>();
        fixtures::FacilityScene scene(desk, recipe, 8, game["stock"], game["works"], game["screen"] == "field");
        scene.escape_leaves = true;
        if (game["reward"].get<bool>()) scene.show_reward();
        vein.changed = [&] { scene.add_stock("구리 원석", 1); };

        const auto save_game = [&] {
            game["works"] = scene.works;
            game["stock"] = scene.stock;
            game["screen"] = scene.screen == fixtures::FacilityScene::Screen::field ? "field" : "local";
            game["reward"] = scene.reward;
            game["vein_started"] = vein.started;
            std::ofstream out(game_file, std::ios::trunc);
            out << game.dump() << std::endl;
        };
        std::ofstream presses(state / "presses", std::ios::app);
        json here = json::object();
        int registers_in_batch = 0;
        std::string last_press;
        scene.on_press = [&](const std::string& what) {
            presses << what << std::endl;
            here[what] = here.value(what, 0) + 1;
            last_press = what;
            registers_in_batch = what == "register" ? registers_in_batch + 1 : 0;
        };
        desk.d.g.desktop->log_inputs(state / "journal");
        // Registered after the scenes: the game has taken the input already.
        desk.d.g.desktop->listen_inputs([&](const platform::RecordedInput& in) {
            if (in.source != platform::RecordedInput::Source::program) return;
            save_game();
            const bool up = in.kind == platform::RecordedInput::Kind::mouse && (in.flags & platform::MOUSEEVENTF_LEFTUP);
            if (kill_at == "register3" && up && last_press == "register" && registers_in_batch == 3) die();
            if (kill_at == "collect" && up && last_press == "collect") die();
            if (kill_at == "gather") {
                const json operations = desk.d.store.snapshot().value("multi_processing_gather_operations", json::object());
                for (const auto& [id, op] : operations.items()) {
                    if (op.value("confirmed", 0) >= 1 && op.value("confirmed", 0) < op.value("quantity", 0)) die();
                }
            }
        });
        // Works end 45 s after this process first saw them.
        std::optional<base::MonoTime> seen;
        const base::MonoTime limit = desk.d.g.clock.monotonic_now() + std::chrono::hours(3);
        service.set_check_bound([&] {
            if (desk.d.g.clock.monotonic_now() > limit) throw std::runtime_error("the job never ended");
            if (scene.works.empty()) {
                seen.reset();
                return;
            }
            const base::MonoTime now = desk.d.g.clock.monotonic_now();
            if (!seen) seen = now;
            if (now >= *seen + std::chrono::seconds(45)) {
                scene.finish_all();
                save_game();
            }
        });
        save_game();
        const json result = service.processing(mini_torvek::ProcessingRecipe::of(recipe),
                                               mini_torvek::life::normalize_goal(goal, "runs", shortage, true));
        save_game();
        const json snapshot = desk.d.store.snapshot();
        std::cout << json{{"result", result},
                          {"presses", here},
                          {"works", scene.works.size()},
                          {"run", snapshot.value("run", json(nullptr))},
                          {"pending", snapshot.value("processing_pending", json(nullptr))},
                          {"cleanup", snapshot.value("processing_cleanup", json(nullptr))},
                          {"operations", snapshot.value("multi_processing_gather_operations", json(nullptr))}}
                         .dump()
                  << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cout << json{{"error", e.what()}}.dump() << std::endl;
        return 1;
    }
}

}  // namespace

// The dungeon mode (dungeon_driver.cpp).
int dungeon_main(int argc, char** argv);
// The snack mode (snack_driver.cpp).
int snack_main(int argc, char** argv);
// The Abyss repair mode (repair_driver.cpp).
int repair_main(int argc, char** argv);
// The quest mode (quest_driver.cpp).
int quest_main(int argc, char** argv);

int main(int argc, char** argv) {
    // The driver runs the engine as the engine child does: with its allocator settings.
    platform::keep_freed_memory_for_reuse();
    if (argc > 1 && std::string(argv[1]) == "dungeon") return dungeon_main(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "snack") return snack_main(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "repair") return repair_main(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "quest") return quest_main(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "bag") return bag_main(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "run") return run_main(argc, argv);
    if (argc > 1 && std::string(argv[1]) == "processing") return processing_main(argc, argv);
    if (argc < 5) {
        std::fprintf(stderr, "usage: torvek-job-driver <state-dir> <goal> <batches> <activity> [<kill-at>]\n");
        return 2;
    }
    const std::filesystem::path state = argv[1];
    const long long goal = std::atoll(argv[2]);
    const long long kill_at = argc > 5 ? std::atoll(argv[5]) : 0;
    try {
        const fixtures::ShippedResourceScope resources;
        // The game: as saved by an earlier driver on this folder, else as given.
        const std::filesystem::path game_file = state / "game.json";
        json game = saved_game(game_file, [&] {
            json batches = json::array();
            const std::string text = argv[3];
            std::size_t at = 0;
            while (at < text.size()) {
                const std::size_t end = std::min(text.find(',', at), text.size());
                const std::string batch = text.substr(at, end - at);
                batches.push_back({std::atoi(batch.c_str()), !batch.empty() && batch.back() == 'r'});
                at = end + 1;
            }
            return json{{"batches", batches}, {"activity", argv[4]}, {"started", 0}, {"activity_read", 0}};
        });
        std::vector<std::pair<int, bool>> batches;
        for (const json& b : game["batches"]) batches.emplace_back(b[0].get<int>(), b[1].get<bool>());

        const fixtures::DeskPlace place{state / "store", state / "store" / "runtime" / "prepared-coordinates"};
        fixtures::ToolDesk desk({}, place);
        fixtures::ReplayedConnection connection;
        desk.d.service.set_capture_factory(connection.factory());
        fixtures::GatherScene scene(desk, connection, "mining-02", "철 광맥", "mining", batches);
        scene.started = game["started"].get<int>();
        const std::string activities = game["activity"].get<std::string>();
        const std::size_t read_before = game["activity_read"].get<std::size_t>();
        for (std::size_t i = read_before; i < activities.size(); ++i) {
            desk.cli.reply("get_activity", fixtures::activity(activities[i] == 't', activities[i] == 'g'));
        }
        desk.cli.reply("stop_action", {{"message", "채집을 중지했습니다."}});
        // Saved whenever the game moves on, and as the program dies.
        const auto save_game = [&] {
            game["started"] = scene.started;
            game["activity_read"] = read_before + desk.cli.starts("get_activity").size();
            std::ofstream out(game_file, std::ios::trunc);
            out << game.dump() << std::endl;
        };
        save_game();
        scene.changed = save_game;
        desk.d.g.desktop->log_inputs(state / "journal");

        KillingRunStore run_store(desk.d.store, kill_at, save_game);
        desk.d.service.set_run_store(&run_store);

        const std::int64_t result = desk.d.service.gather(mini_torvek::GatherNode{"mining-02", "철 광맥"},
                                                          mini_torvek::life::GatherGoal::actions(goal));
        save_game();
        std::cout << json{{"result", result},
                          {"stop_actions", desk.cli.starts("stop_action").size()},
                          {"run", run_store.run()}}
                         .dump()
                  << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cout << json{{"error", e.what()}}.dump() << std::endl;
        return 1;
    }
}
