// One quest-engine "click" through an armed input adapter (idle user, the
// game in front, the ledger on disk, the hook monitor running) against the
// work it cannot avoid, in one run: the ledger's three durable writes of a
// sent input (the reservation before the guards, the mark that dispatch
// begins, written before the first event so that a sender ended before it
// is known to have sent nothing, and the outcome after the send: three
// SQLite transactions on the same file, the connection kept open) plus the
// three SendInput records of the click on the stand-in desktop.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/clock.hpp"
#include "base/sqlite.hpp"
#include "fixtures/game_frames.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/desktop.hpp"
#include "torvek2/io/input_adapter.hpp"

namespace {

using json = nlohmann::json;

constexpr std::uint64_t GAME_CREATION = 116'444'736'000'000'000ull + 17'775'936'000'000'000ull;

struct Desk {
    base::VirtualClock clock;
    std::shared_ptr<platform::VirtualDesktop> desktop = std::make_shared<platform::VirtualDesktop>(clock);
    platform::DesktopScope scope{desktop};
    fixtures::InstalledGame game =
        fixtures::install_game(*desktop, cv::Mat(720, 1280, CV_8UC3, cv::Scalar(30, 60, 90)));
    fixtures::TempDir dir;
    Desk() { desktop->set_process_creation(game.pid, GAME_CREATION); }
};

void adapter_click(benchmark::State& state) {
    Desk d;
    torvek2::InputAdapterOptions options;
    options.dry_run = false;
    options.clock = &d.clock;
    torvek2::WindowsInputAdapter adapter(d.dir / "item" / torvek2::INPUT_LEDGER_FILE, fixtures::GAME_IMAGE_PATH,
                                         options);
    const json report = adapter.preflight();
    torvek2::WindowSnapshot w;
    w.hwnd = report["selected"]["hwnd"];
    w.pid = report["selected"]["pid"];
    w.exe_path = report["selected"]["exe_path"];
    w.title = report["selected"]["title"];
    for (std::size_t i = 0; i < 4; ++i) w.client_rect[i] = report["selected"]["client_rect"][i];
    w.process_started_at = report["selected"]["process_started_at"];
    adapter.bind(w);
    adapter.arm(true);
    const auto click = torvek2::InputCommand::from_fields({{"kind", "click"},
                                                           {"target_id", "quest.target"},
                                                           {"evidence_ref", "calc:1"},
                                                           {"expected_rect", {0, 0, 1280, 720}},
                                                           {"x", 640.5},
                                                           {"y", 360}});
    std::int64_t n = 0;
    for (auto _ : state) {
        const json receipt = adapter.send(click, "run:node:" + std::to_string(n++) + ":0");
        if (receipt["status"] != "sent_unconfirmed") state.SkipWithError(receipt.dump().c_str());
    }
}
BENCHMARK(adapter_click)->Unit(benchmark::kMicrosecond);

void bare_ledger_and_events(benchmark::State& state) {
    Desk d;
    const auto path = d.dir / "bare.sqlite";
    base::SqliteDatabase db(path.string());
    db.exec("CREATE TABLE inputs (operation_id TEXT PRIMARY KEY, fingerprint TEXT NOT NULL, receipt TEXT NOT NULL)");
    // About the size of a click's receipt. Each write stores other text than
    // the one before, as the adapter's do: an UPDATE that stores the same
    // bytes dirties no page, so SQLite would commit it without writing or
    // syncing anything.
    const std::string reserved(900, 'r');
    const std::string started(900, 's');
    const std::string finished(900, 'f');
    platform::INPUT records[3];
    records[0].mi.dwFlags = platform::MOUSEEVENTF_MOVE | platform::MOUSEEVENTF_ABSOLUTE | platform::MOUSEEVENTF_VIRTUALDESK;
    records[1].mi.dwFlags = platform::MOUSEEVENTF_LEFTDOWN;
    records[2].mi.dwFlags = platform::MOUSEEVENTF_LEFTUP;
    std::int64_t n = 0;
    for (auto _ : state) {
        const std::string id = "run:node:" + std::to_string(n++) + ":0";
        // A lone statement is its own transaction.
        db.cached("INSERT INTO inputs (operation_id, fingerprint, receipt) VALUES (?, ?, ?)")
            .bind(1, id).bind(2, std::string(64, 'f')).bind(3, reserved).run();
        db.cached("UPDATE inputs SET receipt = ? WHERE operation_id = ?").bind(1, started).bind(2, id).run();
        d.desktop->send_input(3, records, sizeof(platform::INPUT));
        db.cached("UPDATE inputs SET receipt = ? WHERE operation_id = ?").bind(1, finished).bind(2, id).run();
    }
}
BENCHMARK(bare_ledger_and_events)->Unit(benchmark::kMicrosecond);

// The ledger's share of the adapter's send: the look-up, the reserve and the
// two finishes as the adapter makes them, on the ledger's one kept connection.
void ledger_calls(benchmark::State& state) {
    Desk d;
    torvek2::InputLedger ledger(d.dir / "share.sqlite");
    // Each finish stores another receipt than the one before, as in a send.
    const json reserved = {{"status", "unknown"}, {"pad", std::string(850, 'r')}};
    const json started = {{"status", "unknown"}, {"pad", std::string(850, 's')}};
    const json finished = {{"status", "sent_unconfirmed"}, {"pad", std::string(850, 'f')}};
    std::int64_t n = 0;
    for (auto _ : state) {
        const std::string id = "run:node:" + std::to_string(n++) + ":0";
        ledger.get(id, nullptr, nullptr);
        ledger.reserve(id, std::string(64, 'f'), reserved);
        ledger.finish(id, started);
        ledger.finish(id, finished);
    }
}
BENCHMARK(ledger_calls)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
