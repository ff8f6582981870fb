#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/run/arbeit_graph.hpp"
#include "torvek2/dev/arbeit_coverage.hpp"
#include "torvek2/dev/catalog.hpp"
#include "torvek2/dev/engine.hpp"
#include "torvek2/dev/geometry.hpp"
#include "torvek2/ui/paths.hpp"

// The developer tier over the data/ folder as shipped beside the build.
namespace torvek2 {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The engine root of the packaged build, where data/ is copied as shipped.
class ShippedDeveloperData : public ::testing::Test {
    paths::RootSourceScope root_{[] { return fs::path(TORVEK_BIN_DIR); }};
};

json shipped_fixture(const std::string& id) {
    return base::read_json_file_strict(paths::root() / "data/fixtures" / (id + ".json"));
}

TEST_F(ShippedDeveloperData, CatalogLoadsAndAgreesWithTheQuestCatalog) {
    const Catalog catalog;
    EXPECT_EQ(catalog.root(), paths::root());
    // The snapshot's goal quest is the engine catalog's own, unchanged.
    const json owner = load_catalog(paths::root());
    json owned;
    for (const json& quest : owner["quests"]) {
        if (quest["id"] == 7658096) owned = quest;
    }
    ASSERT_TRUE(catalog.quest(7658096));
    EXPECT_EQ(*catalog.quest(7658096), owned);
    EXPECT_EQ(compile_goal(catalog, 7658096)["parameters"]["quantity"], 5);

    EXPECT_EQ(catalog.search("달걀").at(0)["id"], "7658096");
    EXPECT_FALSE(catalog.search("", 1000).empty());
    for (const json& source : catalog.sources()["sources"]) {
        const std::string id = source["id"];
        SCOPED_TRACE(id);
        EXPECT_EQ(catalog.inspect_update(id, paths::root() / source["snapshot"].get<std::string>())["changed"], false);
        EXPECT_FALSE(catalog.impact({id}).empty());
    }
    const json tape = FeaturePort(catalog).run_tape("egg-nest-selection");
    ASSERT_FALSE(tape.empty());
    for (const json& row : tape) EXPECT_EQ(row["sent_to_game"], false);
}

// The developer tier's pinned processing catalog is the one the program
// ships: the same six facilities under the same ids and titles, the same
// recipes.
TEST_F(ShippedDeveloperData, ProcessingSnapshotIsTheShippedCatalog) {
    const Catalog catalog;
    const json shipped = base::read_json_file_strict(paths::root() / "resources/processing_catalog.json");
    EXPECT_EQ(catalog.processing(), shipped);
    json groups = json::object();
    for (const json& group : catalog.processing().at("groups")) groups[group.at("id").get<std::string>()] = group.at("name");
    EXPECT_EQ(groups, (json{{"metal", "금속 가공"}, {"wood", "목재 가공"}, {"leather", "가죽 가공"},
                            {"cloth", "옷감 가공"}, {"medicine", "약품 가공"}, {"food", "식재료 가공"}}));
}

TEST_F(ShippedDeveloperData, CoverageHasEveryOperator) {
    const json report = coverage().to_json();
    EXPECT_EQ(report["rows"].size(), 20u);
    EXPECT_EQ(report["operator_types"], 20);
    EXPECT_EQ(report["runtime_rows"].size(), 1u);
    EXPECT_EQ(report["graphs"], load_catalog(paths::root())["quests"].size());
}

TEST_F(ShippedDeveloperData, BagResumeCompletesAndItsCheckpointRestores) {
    const Catalog catalog;
    fixtures::TempDir dir;
    const fs::path journal = dir / "last-run.json";
    Executor executor(catalog, shipped_fixture("bag-resume"), journal);
    const json run = executor.run_until_boundary();
    EXPECT_EQ(run["status"], "simulated_complete");
    EXPECT_EQ(run["game_input_count"], 0);
    EXPECT_EQ(base::read_json_file_strict(journal), run);

    Executor restored = Executor::load(catalog, journal);
    EXPECT_EQ(restored.run_until_boundary(), run);
}

TEST_F(ShippedDeveloperData, EveryScenarioReachesItsAuthoredEnd) {
    const Catalog catalog;
    const struct {
        const char* id;
        const char* status;
    } cases[] = {
        {"bag-resume", "simulated_complete"},
        {"bag-full-midway", "simulated_complete"},
        {"bag-full-no-policy", "stopped"},
        {"effect-late", "simulated_complete"},
        {"eggs-already-held", "simulated_complete"},
    };
    std::size_t listed = 0;
    for (const auto& entry : fs::directory_iterator(paths::root() / "data/fixtures")) listed += entry.path().extension() == ".json";
    EXPECT_EQ(listed, std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Executor executor(catalog, shipped_fixture(c.id));
        json run = json::object();
        // Each boundary is a wait for evidence the fixture then supplies.
        for (int boundary = 0; boundary < 8 && run.value("status", "") != c.status; ++boundary) {
            run = executor.run_until_boundary();
        }
        EXPECT_EQ(run["status"], c.status);
        EXPECT_EQ(run["game_input_count"], 0);
    }
}

// The lock script pins the snapshots in sources.json before it pins the files.
TEST_F(ShippedDeveloperData, LockScriptRepinsChangedSnapshots) {
    fixtures::TempDir copy;
    fs::create_directories(copy / "scripts");
    fs::copy(fs::path(TORVEK_SOURCE_DIR) / "scripts/quest-data-lock", copy / "scripts/quest-data-lock");
    fs::copy(fs::path(TORVEK_SOURCE_DIR) / "data", copy / "data", fs::copy_options::recursive);
    const std::string script = (copy / "scripts/quest-data-lock").string();
    ASSERT_EQ(std::system((script + " --check >/dev/null 2>&1").c_str()), 0);

    const fs::path snapshot = copy / "data/snapshots/movement-catalog.json";
    base::write_file_atomic(snapshot, base::read_file(snapshot) + " ");
    EXPECT_EQ(std::system((script + " --check >/dev/null 2>&1").c_str()) != 0, true);
    EXPECT_THROW(Catalog{copy.path()}, std::invalid_argument);

    ASSERT_EQ(std::system((script + " >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(std::system((script + " --check >/dev/null 2>&1").c_str()), 0);
    EXPECT_NO_THROW(Catalog{copy.path()});
}

// A function of the stand-in client's module that a shipped file pins: its
// module offset, what it is (its name, or where a file keeps its address)
// and its code bytes ("" where only its address is pinned).
struct PinnedFunction {
    std::uint64_t rva;
    std::string what;
    std::string bytes;
    std::string file;
};

void pinned_functions(const json& value, const std::string& file, const std::string& where, std::vector<PinnedFunction>& out) {
    if (value.is_object()) {
        for (const char* bytes : {"bytes_hex", "verified_bytes", "raw_hex"}) {
            if (value.contains(bytes) && value.contains("rva") && value["rva"].is_number_integer()) {
                out.push_back({value["rva"].get<std::uint64_t>(), value.value("name", where), value[bytes].get<std::string>(), file});
            }
        }
        for (const auto& [key, member] : value.items()) {
            if (key == "context_method_offsets") {
                for (const auto& [at, rva] : member.items()) out.push_back({rva.get<std::uint64_t>(), where + "/" + key + "/" + at, "", file});
            } else {
                pinned_functions(member, file, where + "/" + key, out);
            }
        }
    } else if (value.is_array()) {
        for (std::size_t i = 0; i < value.size(); ++i) pinned_functions(value[i], file, where + "/" + std::to_string(i), out);
    }
}

// Two functions never share a module offset, nor does one's code run into
// another's: a client image holding both would fail one of the checks.
TEST_F(ShippedDeveloperData, EveryPinnedFunctionHasItsOwnModuleOffset) {
    std::vector<PinnedFunction> functions;
    for (const auto& entry : fs::recursive_directory_iterator(paths::root() / "data")) {
        if (entry.path().extension() != ".json") continue;
        const std::string file = fs::relative(entry.path(), paths::root()).string();
        pinned_functions(base::read_json_file_strict(entry.path()), file, "", functions);
    }
    ASSERT_FALSE(functions.empty());
    std::map<std::uint64_t, const PinnedFunction*> by_rva;
    for (const PinnedFunction& f : functions) {
        const auto [at, fresh] = by_rva.emplace(f.rva, &f);
        if (fresh) continue;
        // The same function pinned again (by another file) is one function.
        EXPECT_TRUE(at->second->what == f.what && at->second->bytes == f.bytes)
            << std::hex << f.rva << ": " << at->second->what << " (" << at->second->file << ") and " << f.what << " (" << f.file << ")";
    }
    for (auto it = by_rva.begin(); it != by_rva.end() && std::next(it) != by_rva.end(); ++it) {
        const auto next = std::next(it);
        EXPECT_LE(it->first + it->second->bytes.size() / 2, next->first)
            << std::hex << it->first << " " << it->second->what << " runs into " << next->first << " " << next->second->what;
    }
}

// One client has one layout of each class: every shipped document that
// declares a crafting class (the crafting and processing readers' own, the
// current UI source's crafting member and its top-level declarations)
// declares it as the crafting declarations do, or a reader that checks a
// wrapper's definition against the running client refuses what another
// reader of the same client accepts.
TEST_F(ShippedDeveloperData, TheCraftingClassesAreDeclaredAlikeWhereverTheyShip) {
    const json declarations = base::read_json_file_strict(paths::root() / "data/arbeit-craft/declarations.json");
    std::map<std::string, json> crafting;
    for (const json& type : declarations.at("types")) crafting[type.at("name").get<std::string>()] = type;
    ASSERT_TRUE(crafting.contains("CraftingRecipeSheetId"));
    const json source = base::read_json_file_strict(paths::root() / "resources/current-ui-reader-source.json");
    const std::vector<std::pair<std::string, json>> documents = {
        {"current UI source, crafting", source.at("craft").at("declarations")},
        {"current UI source", source.at("declarations")},
        {"processing declarations", base::read_json_file_strict(paths::root() / "data/arbeit-processing-observer/declarations.json")}};
    int compared = 0;
    for (const auto& [label, document] : documents) {
        EXPECT_EQ(document.at("metadata_sha256"), declarations.at("metadata_sha256")) << label;
        for (const json& type : document.at("types")) {
            const auto own = crafting.find(type.at("name").get<std::string>());
            if (own == crafting.end()) continue;
            ++compared;
            for (const char* key : {"namespace", "definition_index", "flags", "fields"}) {
                EXPECT_EQ(type.at(key), own->second.at(key)) << label << ": " << own->first << "." << key;
            }
        }
    }
    // The current UI source declares the recipe wrapper and the three popups twice.
    EXPECT_GE(compared, 7);
}

// A class a shipped document names with a definition index: a class
// declaration, a runtime shape or the type of one of their fields.
struct NamedClassIndex {
    std::string file;
    std::string klass;  // "namespace|name"
    std::int64_t index = 0;
    bool declared = false;  // the class's own definition index, not a field's type or a runtime shape
};

// Every class index the documents under resources/ and data/ name.
std::vector<NamedClassIndex> shipped_class_indexes() {
    std::vector<NamedClassIndex> rows;
    std::function<void(const json&, const std::string&, bool)> walk = [&](const json& value, const std::string& file, bool field_type) {
        if (value.is_object()) {
            if (value.contains("name") && value.contains("namespace") && value.at("name").is_string() && value.at("namespace").is_string()) {
                const std::string klass = value.at("namespace").get<std::string>() + "|" + value.at("name").get<std::string>();
                for (const char* key : {"definition_index", "type_index"}) {
                    if (!value.contains(key) || !value.at(key).is_number_integer()) continue;
                    rows.push_back({file, klass, value.at(key).get<std::int64_t>(), !field_type && std::string_view(key) == "definition_index"});
                }
            }
            for (const auto& [key, member] : value.items()) walk(member, file, key == "type");
        } else if (value.is_array()) {
            for (const json& member : value) walk(member, file, false);
        }
    };
    for (const char* folder : {"resources", "data"}) {
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(paths::root() / folder)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".json") continue;
            walk(json::parse(base::read_file(entry.path()), nullptr, false), fs::relative(entry.path(), paths::root()).string(), false);
        }
    }
    return rows;
}

// The life detail card's classes are one client's: the application's card
// read (the current UI source's life declarations) and the quest engine's
// (its life declarations) declare each alike, and no shipped document gives
// another class one of their definition indexes or one of them another
// index: each read checks the selected id's wrapper against the running
// client's definition, and one client has one class at each.
TEST_F(ShippedDeveloperData, TheLifeCardClassesAreDeclaredAlikeAtIndexesNoOtherClassHolds) {
    const json engine = base::read_json_file_strict(paths::root() / "data/arbeit-life-observer/declarations.json");
    const json source = base::read_json_file_strict(paths::root() / "resources/current-ui-reader-source.json").at("life_declarations");
    EXPECT_EQ(source.at("metadata_sha256"), engine.at("metadata_sha256"));
    std::map<std::string, json> declared;  // by name, the engine's
    std::map<std::int64_t, std::string> at;  // "namespace|name" by definition index
    for (const json& type : engine.at("types")) {
        declared[type.at("name").get<std::string>()] = type;
        at[type.at("definition_index").get<std::int64_t>()] = type.at("namespace").get<std::string>() + "|" + type.at("name").get<std::string>();
    }
    ASSERT_TRUE(declared.contains("GatherableSheetId") && declared.contains("DetailCardUIInstance"));
    ASSERT_EQ(at.size(), declared.size()) << "two life classes at one index";
    ASSERT_EQ(source.at("types").size(), declared.size());
    for (const json& type : source.at("types")) {
        const auto own = declared.find(type.at("name").get<std::string>());
        ASSERT_NE(own, declared.end()) << type.at("name");
        for (const char* key : {"namespace", "definition_index", "flags", "fields"}) {
            EXPECT_EQ(type.at(key), own->second.at(key)) << own->first << "." << key;
        }
    }

    std::vector<std::string> clashes;
    for (const NamedClassIndex& row : shipped_class_indexes()) {
        const auto held = at.find(row.index);
        const bool life = std::any_of(at.begin(), at.end(), [&](const auto& entry) { return entry.second == row.klass; });
        if ((held != at.end() && held->second != row.klass) || (life && (held == at.end() || held->second != row.klass))) {
            clashes.push_back(row.file + ": " + row.klass + " at " + std::to_string(row.index));
        }
    }
    EXPECT_EQ(clashes, std::vector<std::string>{});
}

// One client has one class at each definition index: every class a shipped
// document declares at an index (the current UI source's sections, the
// repair rules, the quest engine's declarations and pins) holds it alone,
// in every document under resources/ and data/, whether another document
// declares, shapes or types a field with the class at that index. A reader
// that checks a declared wrapper against the running client would otherwise
// take one class for another.
TEST_F(ShippedDeveloperData, EveryDeclaredClassIndexIsHeldByThatClassAlone) {
    const std::vector<NamedClassIndex> rows = shipped_class_indexes();
    std::map<std::int64_t, std::map<std::string, std::string>> at;  // index -> class -> the first file naming it there
    for (const NamedClassIndex& row : rows) at[row.index].try_emplace(row.klass, row.file);
    std::set<std::string> declaring;
    std::vector<std::string> clashes;
    for (const NamedClassIndex& row : rows) {
        if (!row.declared) continue;
        declaring.insert(row.file);
        for (const auto& [klass, file] : at.at(row.index)) {
            if (klass != row.klass) clashes.push_back(row.file + ": " + row.klass + " at " + std::to_string(row.index) + ", held by " + klass + " in " + file);
        }
    }
    for (const char* file : {"resources/current-ui-reader-source.json", "resources/ui-rules/source-repair-route.json",
                             "data/arbeit-life-observer/declarations.json", "data/arbeit-craft/declarations.json"}) {
        EXPECT_TRUE(declaring.contains(file)) << file;
    }
    EXPECT_EQ(clashes, std::vector<std::string>{});
}

}  // namespace
}  // namespace torvek2
