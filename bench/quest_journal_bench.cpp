// The quest journal's query of the "all" view with a two-word search over a
// 40,000-row archive (20,000 active, 20,000 completed), a page of 25,
// against a plain loop of std::string::find over the same pre-folded texts
// with the same page copied out. Also the archive's load (file read, checks
// and the search texts folded) as the journal's constructor does it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/text/unicode_text.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/controller/quest_catalog.hpp"
#include "mini_torvek/controller/quest_journal.hpp"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr int PER_ROLE = 20'000;
const char* const TITLES[] = {"%npc,Caitin%의 달걀 심부름", "양털 모으기", "%monster,Wolf% 사냥", "편지 전달",
                              "약초 채집", "%map,Tirchonaill/2% 순찰"};
const char* const SEARCH = "늑대, 순찰 12";

json item(int i, bool active) {
    json out = {{"quest_id", 100'000 + i}, {"title", std::string(TITLES[i % 6]) + " " + std::to_string(i)}};
    if (active) {
        out["instance_id"] = 1 + i;
        out["status"] = i % 4 == 0 ? "blocked" : "in_progress";
    }
    out["static"] = {{"<Description>k__BackingField", "%npc,Duncan%에게 보고하기"}};
    out["objectives"] = json::array({{{"description_static", "%item,Egg% 모으기"}, {"count", i % 5}, {"goal_cached", 5}}});
    return out;
}

struct Fixture {
    fixtures::ShippedResourceScope resources;
    fs::path root = fs::temp_directory_path() / ("torvek-bench-" + base::random_hex(12));
    std::unique_ptr<mini_torvek::QuestJournal> journal;
    json rows;
    std::vector<std::string> texts;

    Fixture() {
        json active = json::array();
        json completed = json::array();
        for (int i = 0; i < PER_ROLE; ++i) {
            active.push_back(item(i, true));
            completed.push_back(item(i, false));
        }
        mini_torvek::QuestJournal writer(root);
        writer.save({{"character_id", "77"},
                     {"complete_collection_snapshot", true},
                     {"captured_at", "2026-12-16T09:00:00+09:00"},
                     {"active", active},
                     {"completed", completed}});
        journal = std::make_unique<mini_torvek::QuestJournal>(root);
        rows = json::parse(std::ifstream(root / "77.json"))["rows"];
        const auto& catalog = mini_torvek::QuestCatalog::shared();
        for (const json& row : rows) {
            std::string text = catalog.resolve_text(row["title"].get<std::string>()) + " " + row["name"].get<std::string>() +
                               " " + catalog.resolve_text(row["step_title"].get<std::string>()) + " " +
                               row["quest_id"].get<std::string>() + " " +
                               catalog.resolve_text(row["description"].get<std::string>());
            for (const json& objective : row["objectives"]) {
                text += " " + catalog.resolve_text(objective["text"].get<std::string>());
            }
            texts.push_back(base::casefold(text));
        }
    }
    ~Fixture() {
        journal.reset();
        fs::remove_all(root);
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_JournalQuery(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        json page = f.journal->query("77", "all", SEARCH, 0, 25);
        benchmark::DoNotOptimize(page);
    }
}
BENCHMARK(BM_JournalQuery)->Unit(benchmark::kMillisecond);

// The bare path: the words folded once, one find per word and row, the page
// of matching rows copied with their texts resolved.
void BM_PlainFindLoop(benchmark::State& state) {
    Fixture& f = fixture();
    const auto& catalog = mini_torvek::QuestCatalog::shared();
    for (auto _ : state) {
        const std::vector<std::string> words = {base::casefold("늑대"), base::casefold("순찰 12")};
        std::vector<std::size_t> kept;
        for (std::size_t i = 0; i < f.texts.size(); ++i) {
            for (const std::string& word : words) {
                if (f.texts[i].find(word) != std::string::npos) {
                    kept.push_back(i);
                    break;
                }
            }
        }
        json page = json::array();
        for (std::size_t i = 0; i < kept.size() && i < 25; ++i) {
            json row = f.rows[kept[i]];
            for (const char* key : {"title", "step_title", "description"}) {
                row[key] = catalog.resolve_text(row[key].get<std::string>());
            }
            for (json& objective : row["objectives"]) objective["text"] = catalog.resolve_text(objective["text"].get<std::string>());
            page.push_back(std::move(row));
        }
        benchmark::DoNotOptimize(page);
        benchmark::DoNotOptimize(kept.size());
    }
}
BENCHMARK(BM_PlainFindLoop)->Unit(benchmark::kMillisecond);

void BM_ArchiveLoad(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        mini_torvek::QuestJournal loaded(f.root);
        benchmark::DoNotOptimize(loaded);
    }
}
BENCHMARK(BM_ArchiveLoad)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
