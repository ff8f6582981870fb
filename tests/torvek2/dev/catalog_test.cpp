#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "dev_world.hpp"
#include "fixtures/error_text.hpp"
#include "torvek2/dev/catalog.hpp"

namespace torvek2 {
namespace {

namespace fs = std::filesystem;
using devtest::World;
using nlohmann::json;

// 80 quests and 30 gather nodes (plus two recipes), the rows of a full page.
void fill_search_world(World& world) {
    json quests = json::array({devtest::egg_quest()});
    for (int i = 1; i < 80; ++i) quests.push_back({{"id", 1000 + i}, {"title", "Errand " + std::to_string(i)}});
    world.quests["quests"] = quests;
    json nodes = json::array();
    for (int i = 0; i < 30; ++i) nodes.push_back({{"id", "node-" + std::to_string(i)}, {"name", "Node " + std::to_string(i)}});
    nodes[29]["name"] = "Grosse Strasse";
    world.gather["groups"] = json::array({{{"id", "a"}, {"nodes", json(nodes.begin(), nodes.begin() + 10)}},
                                          {{"id", "b"}, {"nodes", json(nodes.begin() + 10, nodes.end())}}});
}

std::vector<std::string> ids(const json& rows) {
    std::vector<std::string> out;
    for (const json& row : rows) out.push_back(row["id"].is_string() ? row["id"].get<std::string>() : row["id"].dump());
    return out;
}

TEST(Catalog, SearchFoldsCaseOverTheWrittenRow) {
    World world;
    fill_search_world(world);
    const Catalog catalog = world.catalog();

    const json page = catalog.search();
    ASSERT_EQ(page.size(), 100u);
    EXPECT_EQ(page[0], json({{"id", "7658096"}, {"name", "Egg errand"}, {"kind", "quest"}, {"source", "quest-catalog"},
                             {"status", QUEST_ROW_STATUS}}));
    EXPECT_EQ(page[79]["kind"], "quest");
    EXPECT_EQ(page[80], json({{"id", "node-0"}, {"name", "Node 0"}, {"kind", "gather"}, {"source", "gather-catalog"},
                              {"status", GATHER_ROW_STATUS}}));
    EXPECT_EQ(page[99]["id"], "node-19");

    const struct {
        const char* query;
        std::size_t limit;
        std::size_t count;
        std::string first;
        std::string last;
    } cases[] = {
        {"QUEST", 1000, 80, "7658096", "1079"},           // the field name and kind match too
        {"catalog", 1000, 112, "7658096", "bread-01"},    // every row's source
        {"große STRASSE", 1000, 1, "node-29", "node-29"},  // full folding: ß is ss
        {"'bread-01', 'kind'", 1000, 1, "bread-01", "bread-01"},  // a recipe without a name is named by its id
        {"errand 7", 5, 5, "1007", "1073"},
        {"no such thing", 1000, 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        const std::vector<std::string> found = ids(catalog.search(c.query, c.limit));
        ASSERT_EQ(found.size(), c.count);
        if (c.count) {
            EXPECT_EQ(found.front(), c.first);
            EXPECT_EQ(found.back(), c.last);
        }
    }
}

TEST(Catalog, QuestIdsCompareAsText) {
    World world;
    world.quests["quests"].push_back({{"id", "A-1"}, {"title", "text id"}});
    const Catalog catalog = world.catalog();
    EXPECT_EQ(catalog.quest(7658096)->at("name"), "AB_Caitin_GatherableEgg");
    EXPECT_EQ(catalog.quest("7658096")->at("name"), "AB_Caitin_GatherableEgg");
    EXPECT_EQ(catalog.quest("A-1")->at("title"), "text id");
    EXPECT_FALSE(catalog.quest(7658097));
    EXPECT_FALSE(catalog.quest("7658096.0"));
}

TEST(Catalog, ImpactIsTheClosureOverTheDependencyTable) {
    World world;
    world.dependencies = {{"provenance", "ignored"}, {"a", {"b"}}, {"b", {"c"}}, {"c", {"a", "d"}},
                          {"e", {"only-dependent"}}, {"quests", json::array()}, {"routes", {"a"}}};
    const Catalog catalog = world.catalog();
    const struct {
        std::vector<std::string> changed;
        std::vector<std::string> affected;
    } cases[] = {
        {{"b"}, {"a", "b", "c", "d"}},  // a cycle ends, every member reached
        {{"only-dependent"}, {"only-dependent"}},
        {{"e", "quests"}, {"e", "only-dependent", "quests"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> sorted = c.affected;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(catalog.impact(c.changed), sorted);
    }
    EXPECT_EQ(fixtures::error_text([&] { catalog.impact({"a", "unknown"}); }), "Unknown dependency identifier");
    EXPECT_EQ(fixtures::error_text([&] { catalog.impact({"provenance"}); }), "Unknown dependency identifier");
}

TEST(Catalog, InspectingACandidateReplacesNothing) {
    World world;
    world.dependencies = {{"routes", {"tape"}}, {"tape", {"goal"}}};
    const Catalog catalog = world.catalog();
    const fs::path pinned = world.root() / "data/snapshots/action-paths.json";
    const std::string pinned_sha = base::file_sha256(pinned);

    fs::copy_file(pinned, world.dir / "same.json");
    EXPECT_EQ(catalog.inspect_update("routes", world.dir / "same.json"),
              json({{"source", "routes"}, {"changed", false}, {"old_sha256", pinned_sha}, {"candidate_sha256", pinned_sha},
                    {"invalidate", json::array()}, {"applied", false}}));

    fixtures::write_text(world.dir / "other.json", "{}");
    const json changed = catalog.inspect_update("routes", world.dir / "other.json");
    EXPECT_EQ(changed["changed"], true);
    EXPECT_EQ(changed["candidate_sha256"], base::file_sha256(world.dir / "other.json"));
    EXPECT_EQ(changed["invalidate"], json({"goal", "routes", "tape"}));
    EXPECT_EQ(base::file_sha256(pinned), pinned_sha);

    EXPECT_EQ(fixtures::error_text([&] { catalog.inspect_update("nope", world.dir / "other.json"); }),
              "Unknown source identifier: nope");
    // A source the table does not know is fine while unchanged, refused once changed.
    EXPECT_EQ(catalog.inspect_update("gather", world.root() / "data/snapshots/gather_catalog.json")["changed"], false);
    EXPECT_EQ(fixtures::error_text([&] { catalog.inspect_update("gather", world.dir / "other.json"); }),
              "Unknown dependency identifier");
}

TEST(Catalog, PinnedSourcesMustBeUnchangedAndInside) {
    // A pinned file one byte off.
    {
        World world;
        world.pin["gather_catalog.json"] = std::string(64, '0');
        world.write();
        EXPECT_EQ(fixtures::error_text([&] { Catalog(world.root()); }),
                  "Source changed; review impact before execution: gather");
    }
    // A path that climbs out through ".." or a link, with the right digest.
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "dot-dot");
        World world;
        world.write();
        const fs::path outside = world.dir / "outside";
        fs::create_directories(outside);
        fixtures::write_text(outside / "routes.json", world.routes.dump(1));
        const fs::path root = world.dir / "install";
        fs::create_directories(root);
        fs::rename(world.root() / "data", root / "data");
        json sources = json::parse(fixtures::read_text(root / "data/sources.json"));
        sources["sources"][4]["sha256"] = base::file_sha256(outside / "routes.json");
        if (link) {
            fs::remove(root / "data/snapshots/action-paths.json");
            fs::create_symlink(outside / "routes.json", root / "data/snapshots/action-paths.json");
        } else {
            sources["sources"][4]["snapshot"] = "../outside/routes.json";
        }
        fixtures::write_text(root / "data/sources.json", sources.dump());
        EXPECT_EQ(fixtures::error_text([&] { Catalog{root}; }), "Source snapshot escapes installation");
    }
}

TEST(Catalog, FingerprintFollowsContractsDependenciesAndPinsNotLayout) {
    World world;
    world.contracts["note"] = "카탈로그";
    const std::string first = world.catalog().fingerprint();
    EXPECT_EQ(first.size(), 64u);
    // The same documents written another way.
    base::write_file_atomic(world.root() / "data/contracts.json", world.contracts.dump(8));
    EXPECT_EQ(Catalog(world.root()).fingerprint(), first);

    World other;
    other.contracts["note"] = "카탈로그";
    other.dependencies["goal"] = {"quests"};
    EXPECT_NE(other.catalog().fingerprint(), first);
    other.dependencies = world.dependencies;
    other.processing["recipes"][0]["name"] = "Rye flour";  // a new pinned digest
    EXPECT_NE(other.catalog().fingerprint(), first);
}

}  // namespace
}  // namespace torvek2
