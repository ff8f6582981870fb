// One MCP tools/call of propose_tasks through the endpoint (parse, validate,
// insert in its own connection and transaction, answer) against the bare
// path of the same work: one nlohmann::json::parse of the line and one
// prepared insert of the same row in an open connection, committed. Both
// write to files in the same folder, in the same run. Also the tools/list
// answer alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/uuid.hpp"
#include "mini_torvek/assistant/ondri_mcp.hpp"
#include "mini_torvek/assistant/ondri_proposals.hpp"

namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

const std::string CALL_LINE =
    json{{"jsonrpc", "2.0"},
         {"id", 2},
         {"method", "tools/call"},
         {"params",
          {{"name", "propose_tasks"},
           {"arguments",
            {{"request", "채집 후 가방정리를 해 주세요"},
             {"reason", "채집 목록이 가득 찼습니다"},
             {"features", {"gather", "bag_cleanup", "gather"}}}}}}}
        .dump();

struct Folder {
    fs::path root = fs::temp_directory_path() / ("torvek-bench-" + base::random_hex(12));
    Folder() { fs::create_directories(root); }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void BM_ProposeThroughEndpoint(benchmark::State& state) {
    Folder folder;
    const mini_torvek::ProposalInbox inbox(folder.root);
    mini_torvek::ondri_mcp::Session session(inbox);
    session.handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    for (auto _ : state) {
        auto answer = session.handle(CALL_LINE);
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_ProposeThroughEndpoint)->Unit(benchmark::kMicrosecond);

void BM_ProposeBare(benchmark::State& state) {
    Folder folder;
    sqlite3* db = nullptr;
    if (sqlite3_open((folder.root / "bare.sqlite").c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
    sqlite3_exec(db,
                 "CREATE TABLE proposals (id TEXT PRIMARY KEY, at TEXT NOT NULL, source TEXT NOT NULL, body TEXT NOT "
                 "NULL)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO proposals (id, at, source, body) VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
    for (auto _ : state) {
        const json message = json::parse(CALL_LINE);
        const json& arguments = message["params"]["arguments"];
        const std::string body = json{{"request", arguments["request"]},
                                      {"reason", arguments["reason"]},
                                      {"features", {"gather", "bag_cleanup"}},
                                      {"catalog_version", "1.1.0"},
                                      {"evidence", json::object()}}
                                     .dump(-1, ' ', false);
        const std::string id = base::uuid4_hex();
        const std::string at = base::iso_utc(base::system_clock().utc_now());
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, at.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, "external_mcp", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, body.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("insert");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
}
BENCHMARK(BM_ProposeBare)->Unit(benchmark::kMicrosecond);

void BM_ToolsList(benchmark::State& state) {
    Folder folder;
    const mini_torvek::ProposalInbox inbox(folder.root);
    mini_torvek::ondri_mcp::Session session(inbox);
    session.handle(R"({"jsonrpc":"2.0","id":1,"method":"initialize"})");
    for (auto _ : state) {
        auto answer = session.handle(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
        benchmark::DoNotOptimize(answer);
    }
}
BENCHMARK(BM_ToolsList)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
