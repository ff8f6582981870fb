// One diagnostics export of a storage folder holding 10 run journals, 5,000
// small evidence files and a 5 MB input ledger, against the bare work in the
// same run: the same bytes read in one pass and deflated into a ZIP with
// libzip, plus one online backup of the ledger. The digest counter is the
// time of hashing every packed byte once, as a share of the bare export.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zip.h>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "base/sqlite.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/session/support_bundle.hpp"

namespace {

namespace fs = std::filesystem;

struct Folder {
    Folder() {
        fs::create_directories(storage / "readonly-evidence");
        for (int i = 0; i < 10; ++i) {
            base::write_file_atomic(storage / ("arbeit-" + std::to_string(i) + ".json"), std::string(20'000, 'j'));
        }
        for (int i = 0; i < 5000; ++i) {
            const fs::path sub = storage / "readonly-evidence" / std::to_string(i % 50);
            fs::create_directories(sub);
            base::write_file_atomic(sub / ("e" + std::to_string(i) + "-get_items.json"),
                                    "{\"ok\":true,\"body\":{\"items\":[" + std::to_string(i) + "]}}");
        }
        base::SqliteDatabase db((storage / "input-ledger.sqlite").string());
        db.exec("CREATE TABLE rows(id TEXT, body TEXT)");
        db.transaction([&] {
            base::SqliteStatement insert(db.handle(), "INSERT INTO rows VALUES(?, ?)");
            for (int i = 0; i < 5000; ++i) {
                insert.bind(1, "op-" + std::to_string(i)).bind(2, std::string(1000, static_cast<char>('a' + i % 26)));
                insert.run();
            }
        });
        fs::create_directories(package / "data");
        for (const auto& e : fs::recursive_directory_iterator(storage)) {
            if (e.is_regular_file() && e.path().filename() != "input-ledger.sqlite") files.push_back(e.path());
        }
    }
    fixtures::TempDir dir;
    fs::path storage = dir / "storage";
    fs::path package = dir / "package";
    std::vector<fs::path> files;
};

Folder& folder() {
    static Folder f;
    return f;
}

void clear_bundles(const Folder& f) {
    std::error_code ec;
    fs::remove_all(f.storage / "support-bundles", ec);
    fs::remove_all(f.dir / "bare", ec);
}

void support_bundle_export(benchmark::State& state) {
    Folder& f = folder();
    for (auto _ : state) {
        benchmark::DoNotOptimize(torvek2::export_support_bundle(f.storage, f.package));
        state.PauseTiming();
        clear_bundles(f);
        state.ResumeTiming();
    }
}

void bare_export(benchmark::State& state) {
    Folder& f = folder();
    double digest_seconds = 0;
    for (auto _ : state) {
        fs::create_directories(f.dir / "bare");
        base::sqlite_backup_readonly((f.storage / "input-ledger.sqlite").string(), (f.dir / "bare" / "ledger.sqlite").string());
        std::deque<std::string> kept;
        for (const fs::path& p : f.files) kept.push_back(base::read_file(p));
        kept.push_back(base::read_file(f.dir / "bare" / "ledger.sqlite"));
        int error = 0;
        zip_t* zip = zip_open((f.dir / "bare" / "out.zip").c_str(), ZIP_CREATE | ZIP_EXCL, &error);
        std::size_t i = 0;
        for (const std::string& bytes : kept) {
            zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
            const zip_int64_t index = zip_file_add(zip, ("f" + std::to_string(i++)).c_str(), source, ZIP_FL_ENC_UTF_8);
            zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
        }
        zip_close(zip);
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        for (const std::string& bytes : kept) benchmark::DoNotOptimize(base::sha256_hex(bytes));
        digest_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        clear_bundles(f);
        state.ResumeTiming();
    }
    state.counters["digest_seconds"] = benchmark::Counter(digest_seconds / static_cast<double>(state.iterations()));
}

BENCHMARK(bare_export)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(support_bundle_export)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(bare_export)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(support_bundle_export)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
