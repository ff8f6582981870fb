// Runs one gathering job of the life service against the reactive game on
// a virtual desktop, with its run record in a Store beside the test's state
// folder, every input journalled there one line each, and (on request) a
// SIGKILL of itself right after the run record saved a given count. Used
// by the gathering crash test.
//
//   torvek-job-driver <state-dir> <goal> <batches> <activity> [<kill-at>]
//   batches: the progress count of each batch, "r" behind a batch whose
//            quest is removed at its end ("10r,10")
//   activity: the game tool's activity answers in order: t auto-travel,
//             g gathering, i idle ("tit")
//   kill-at: the `actions_completed` value after whose save it dies
//
// Prints one JSON line at the end: the result, the stop commands sent and
// the run record.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/game_stand_in/gather_stand_in.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/life/run_store.hpp"
#include "mini_torvek/store/store.hpp"

namespace {

using nlohmann::json;

// The run store over the driver's Store that dies right after the save that
// carries the named count.
class KillingRunStore final : public mini_torvek::life::RunStore {
public:
    KillingRunStore(mini_torvek::Store& store, long long kill_at) : inner_(store), kill_at_(kill_at) {}
    json begin_run(const std::string& kind, const std::string& signature, const json& defaults) override {
        return inner_.begin_run(kind, signature, defaults);
    }
    void set_run(const json& fields) override {
        inner_.set_run(fields);
        const auto it = fields.find("actions_completed");
        if (kill_at_ > 0 && it != fields.end() && it->is_number_integer() && it->get<long long>() == kill_at_) {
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
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: torvek-job-driver <state-dir> <goal> <batches> <activity> [<kill-at>]\n");
        return 2;
    }
    const std::filesystem::path state = argv[1];
    const long long goal = std::atoll(argv[2]);
    const std::string batches = argv[3], activities = argv[4];
    const long long kill_at = argc > 5 ? std::atoll(argv[5]) : 0;
    try {
        const fixtures::ShippedResourceScope resources;
        fixtures::GatherRunDesk desk("mining-02");
        desk.d.show_hud_field();
        std::size_t at = 0;
        while (at < batches.size()) {
            const std::size_t end = std::min(batches.find(',', at), batches.size());
            const std::string batch = batches.substr(at, end - at);
            desk.batch_removed.push_back(!batch.empty() && batch.back() == 'r');
            desk.batch_counts.push_back(std::atoi(batch.c_str()));
            at = end + 1;
        }
        for (const char a : activities) {
            desk.cli.reply("get_activity", fixtures::activity(a == 't', a == 'g'));
        }
        desk.cli.reply("stop_action", {{"message", "채집을 중지했습니다."}});
        desk.d.g.desktop->log_inputs(state / "journal");

        base::VirtualClock store_clock;
        mini_torvek::Store store(state / "store", store_clock);
        KillingRunStore run_store(store, kill_at);
        desk.d.service.set_run_store(&run_store);

        const std::int64_t result = desk.d.service.gather(json{{"id", "mining-02"}, {"name", "철 광맥"}}, goal);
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
