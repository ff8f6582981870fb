// The stock view's query on a published 5,000-row read: search, location,
// sort by category and a page of 100, through the controller's one entry,
// against the same filter, sort and page done directly on the rows.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/text/unicode_text.hpp"
#include "fixtures/rules.hpp"
#include "mini_torvek/controller/integrated_controller.hpp"
#include "mini_torvek/gameio/acquisition.hpp"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;

constexpr int ROWS = 5'000;
const char* const PLACES[] = {"inventory", "character_storage", "account_storage"};
const char* const CATEGORIES[][2] = {{"Ingredient", "재료"}, {"Food", "음식"}, {"Weapon", "무기"}, {"Etc", "기타"}};
const json QUERY = {{"search", "사과"}, {"location", "inventory"}, {"sort", "category"}, {"offset", 0}, {"limit", 100}};

json stock() {
    json rows = json::array();
    for (int i = 0; i < ROWS; ++i) {
        const auto& category = CATEGORIES[i % 4];
        const std::string name = (i % 3 == 0 ? "사과 " : "철광석 ") + std::to_string(i);
        rows.push_back({{"DisplayName", name},
                        {"Category", category[0]},
                        {"CategoryDisplayName", category[1]},
                        {"Count", i % 97},
                        {"Location", PLACES[i % 3]},
                        {"IsLocked", i % 11 == 0}});
    }
    return rows;
}

struct Fixture {
    fixtures::ShippedResourceScope resources;
    fs::path root = fs::temp_directory_path() / ("torvek-bench-" + base::random_hex(12));
    std::unique_ptr<mini_torvek::IntegratedController> controller;
    json rows = stock();

    Fixture() {
        mini_torvek::EngineControllerOptions options;
        options.data_path = root;
        controller = std::make_unique<mini_torvek::IntegratedController>(options);
        controller->tracker()->observe_unattributed(rows, "실제 재고 조회 완료");
    }
    ~Fixture() {
        controller->close(base::Seconds(1.0));
        controller.reset();
        fs::remove_all(root);
    }
};

// The bare path: one pass that keeps the matching rows with their sort keys,
// one sort, and the page copied out.
json bare_query(const json& rows) {
    const std::string term = base::casefold("사과");
    struct Kept {
        std::string label;
        std::string name;
        const json* row;
    };
    std::vector<Kept> kept;
    for (const json& row : rows) {
        if (row["Location"] != "inventory") continue;
        const std::string& name = row["DisplayName"].get_ref<const std::string&>();
        const std::string& label = row["CategoryDisplayName"].get_ref<const std::string&>();
        if (base::casefold(name + label).find(term) == std::string::npos) continue;
        kept.push_back({label, name, &row});
    }
    std::stable_sort(kept.begin(), kept.end(),
                     [](const Kept& a, const Kept& b) { return std::tie(a.label, a.name) < std::tie(b.label, b.name); });
    json page = json::array();
    for (std::size_t i = 0; i < kept.size() && i < 100; ++i) page.push_back(*kept[i].row);
    return {{"rows", std::move(page)}, {"total", kept.size()}};
}

void BM_ControllerInventoryQuery(benchmark::State& state) {
    Fixture f;
    if (f.controller->request("inventory_query", QUERY)["data"]["rows"].size() != 100) {
        state.SkipWithError("the query did not answer a full page");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(f.controller->request("inventory_query", QUERY));
}

void BM_BareInventoryQuery(benchmark::State& state) {
    const json rows = stock();
    for (auto _ : state) benchmark::DoNotOptimize(bare_query(rows));
}

BENCHMARK(BM_ControllerInventoryQuery)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareInventoryQuery)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
