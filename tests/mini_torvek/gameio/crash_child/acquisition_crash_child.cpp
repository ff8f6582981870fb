// Records changing samples with a running period until it is killed. The
// crash test kills it at random moments and checks that events, totals and
// the metadata row were always committed together.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "mini_torvek/gameio/acquisition.hpp"

namespace {

nlohmann::json sample(long long n) {
    nlohmann::json rows = nlohmann::json::array();
    for (long long k = 1; k <= 6; ++k) {
        rows.push_back({{"DisplayName", "item" + std::to_string(k)},
                        {"Category", "재료"},
                        {"Count", (n * k + k * k) % 23},
                        {"Location", k % 3 ? "inventory" : "account_storage"}});
    }
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: acquisition_crash_child <database>\n");
        return 2;
    }
    base::SystemClock clock;
    mini_torvek::AcquisitionTracker tracker(argv[1], clock, base::local_utc_offset, true);
    const nlohmann::json owner = nlohmann::json::array({"류트", "루나"});
    long long n = 0;
    tracker.observe(owner, sample(n));
    tracker.start_period("[\"류트\", \"루나\"]");
    std::printf("ready\n");
    std::fflush(stdout);
    for (;;) tracker.observe(owner, sample(++n));
}
