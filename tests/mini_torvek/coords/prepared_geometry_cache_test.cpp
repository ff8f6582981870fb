#include "mini_torvek/coords/prepared_geometry_cache.hpp"

#include <latch>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "fixtures/route_window.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using nlohmann::json;
namespace fs = std::filesystem;

// 2026-01-01 00:59 UTC: one minute before the shipped banner starts (10:00 KST).
constexpr std::int64_t BEFORE_BANNER = 1767229140;

// A resource folder of its own (the menu schedule and one more document), so
// a test may change a shipped byte.
struct CacheScene {
    fixtures::TempDir resources;
    fixtures::TempDir cache;
    fixtures::ResourceRootScope root{resources.path()};
    base::VirtualClock clock{base::WallTime{std::chrono::seconds{BEFORE_BANNER}}};
    fixtures::RulesScope rules{json::object()};
    fixtures::FakeRouteWindow window;
    fixtures::TinyCompiler compiler;

    CacheScene() {
        fs::create_directories(resources / "ui-rules");
        fs::copy_file(fixtures::shipped_resources() / "ui-rules" / "source-menu-state.json",
                      resources / "ui-rules" / "source-menu-state.json");
        fixtures::write_text(resources / "extra.json", "{\"value\": 1}");
    }
    json prepare() {
        UiRouteRuntimeOptions options;
        options.pack_path = fixtures::shipped_resources() / "ui-rules" / "default.json";
        options.require_prepared = true;
        options.cache_folder = cache.path();
        options.clock = &clock;
        UiRouteRuntime runtime(options);
        return runtime.prepare_all(window, compiler);
    }
    std::vector<fs::path> documents() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(cache.path())) {
            if (entry.path().string().ends_with(".json.gz")) out.push_back(entry.path());
        }
        return out;
    }
};

TEST(PreparedGeometryCache, AChangedInputGivesANewVersionAndARecompile) {
    struct Case {
        const char* name;
        std::function<void(CacheScene&)> change;
        bool version_changed;
    };
    const std::vector<Case> cases = {
        {"nothing changed", [](CacheScene&) {}, false},
        {"a resource byte", [](CacheScene& s) { fixtures::write_text(s.resources / "extra.json", "{\"value\": 2}"); }, true},
        {"a ui-rules resource byte",
         [](CacheScene& s) {
             fixtures::write_text(s.resources / "ui-rules" / "source-menu-state.json",
                                  fixtures::read_text(s.resources / "ui-rules" / "source-menu-state.json") + " ");
         },
         true},
        {"the menu banner starts", [](CacheScene& s) { s.clock.sleep_for(std::chrono::minutes(2)); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CacheScene scene;
        const json first = scene.prepare();
        EXPECT_EQ(first["cache"], "calculated");
        EXPECT_EQ(first["cache_saved"], true);
        ASSERT_EQ(scene.documents().size(), 1u);
        c.change(scene);
        const json second = scene.prepare();
        EXPECT_EQ(second["cache_version_changed"], c.version_changed);
        EXPECT_EQ(second["cache_discarded_count"], c.version_changed ? 1 : 0);
        EXPECT_EQ(second["cache"], c.version_changed ? "calculated" : "loaded");
        EXPECT_EQ(*scene.compiler.calls, c.version_changed ? 2 : 1);
        EXPECT_EQ(second["reason"].get<std::string>().starts_with("좌표 계산 버전 변경 · 이전 저장 좌표 1개 폐기 · "),
                  c.version_changed);
        EXPECT_EQ(scene.documents().size(), 1u);
    }
}

// The file name of a pool document whose identity repeats one digit.
std::string document_named(char digit) {
    std::string name(64, digit);
    name.append(".json.gz");
    return name;
}

// Reads, edits and writes a pool document back as a valid gzip member.
void edit_document(const fs::path& file, const std::function<void(json&)>& edit) {
    json doc = base::parse_strict(gzip_decompress(base::read_file(file), PREPARED_CACHE_MAX_BYTES));
    edit(doc);
    base::write_file_atomic(file, gzip_compress(cache_canonical(doc)));
}

TEST(PreparedGeometryCache, DamagedOrForeignDocumentsAreMissesAndStayOnDisk) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& document)> damage;  // answers the file then asked for
        std::string error;
    };
    const std::vector<Case> cases = {
        {"truncated",
         [](const fs::path& d) {
             const std::string bytes = base::read_file(d);
             base::write_file_atomic(d, bytes.substr(0, bytes.size() / 2));
             return d;
         },
         "EOFError"},
        {"corrupted",
         [](const fs::path& d) {
             std::string bytes = base::read_file(d);
             for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 16; ++i) bytes[i] = static_cast<char>(~bytes[i]);
             base::write_file_atomic(d, bytes);
             return d;
         },
         "DecompressionError"},
        {"copied under another identity",
         [](const fs::path& d) {
             const fs::path other = d.parent_path() / document_named('c');
             fs::copy_file(d, other);
             return other;
         },
         "ValueError"},
        {"a rectangle of three numbers",
         [](const fs::path& d) {
             edit_document(d, [](json& doc) {
                 json& bundles = doc["plan"]["bundles"];
                 bundles.begin()->begin()->at("rect")["$rect"].erase(3);
             });
             return d;
         },
         "ValueError"},
        {"a row with an extra field",
         [](const fs::path& d) {
             edit_document(d, [](json& doc) { (*doc["plan"]["bundles"].begin()->begin())["extra"] = true; });
             return d;
         },
         "ValueError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CacheScene scene;
        scene.prepare();
        const fs::path document = scene.documents().at(0);
        const fs::path asked = c.damage(document);
        const std::string identity = asked.filename().string().substr(0, 64);

        PreparedGeometryCache cache(scene.cache.path());
        const json version = json::parse(fixtures::read_text(scene.cache / "version.json"))["calculation_version"];
        ASSERT_TRUE(cache.activate_version(version));
        EXPECT_FALSE(cache.load(identity).has_value());
        EXPECT_EQ(cache.error(), c.error);
        EXPECT_TRUE(fs::exists(asked));
    }

    // A document under another identity's name also survives a version change.
    CacheScene scene;
    scene.prepare();
    const fs::path foreign = scene.cache / document_named('d');
    fs::copy_file(scene.documents().at(0), foreign);
    fixtures::write_text(scene.resources / "extra.json", "{\"value\": 3}");
    const json status = scene.prepare();
    EXPECT_EQ(status["cache_discarded_count"], 1);
    EXPECT_TRUE(fs::exists(foreign));
}

// The document's text with every object's members in reverse order.
std::string reversed_members(const json& value) {
    if (value.is_object()) {
        std::string out = "{";
        for (auto it = value.rbegin(); it != value.rend(); ++it) {
            if (out.size() > 1) out += ',';
            out += json(it.key()).dump() + ":" + reversed_members(*it);
        }
        return out + "}";
    }
    if (value.is_array()) {
        std::string out = "[";
        for (const json& item : value) {
            if (out.size() > 1) out += ',';
            out += reversed_members(item);
        }
        return out + "]";
    }
    return cache_canonical(value);
}

TEST(PreparedGeometryCache, ADocumentWrittenAnotherWayLoadsAsItsParsedPlanWould) {
    CacheScene scene;
    scene.prepare();
    const fs::path file = scene.documents().at(0);
    const std::string identity = file.filename().string().substr(0, 64);
    const std::string canonical = gzip_decompress(base::read_file(file), PREPARED_CACHE_MAX_BYTES);
    const json version = json::parse(fixtures::read_text(scene.cache / "version.json"))["calculation_version"];
    const PreparedRouteGeometry saved = fixtures::tiny_pool(fixtures::canvas_1080p());
    // A row's text with one field written another way (the document's first
    // bundle, its first role).
    const auto row_edit = [&](const std::function<void(std::string& row)>& edit) {
        std::string text = canonical;
        const std::size_t row = text.find("{\"click_rect\":");
        std::string tail = text.substr(row, text.find('}', text.find("\"visible\":", row)) + 1 - row);
        const std::string before = tail;
        edit(tail);
        return text.replace(row, before.size(), tail);
    };
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // "" for a load
    };
    const std::vector<Case> cases = {
        {"indented", json::parse(canonical).dump(2), ""},
        {"members in reverse order", reversed_members(json::parse(canonical)), ""},
        {"whole numbers without a fraction",
         row_edit([](std::string& r) { r.replace(r.find(".0"), 2, ""); }), ""},
        {"an escaped field name", row_edit([](std::string& r) { r.replace(r.find("\"rect\""), 6, "\"re\\u0063t\""); }), ""},
        {"a metadata index written as a float",
         row_edit([](std::string& r) { r.replace(r.find("]", r.find("\"metadata\":[")), 1, ".0]"); }), "ValueError"},
        {"a visible flag written as a number",
         row_edit([](std::string& r) { r.replace(r.find("\"visible\":") + 10, 4, "1"); }), "ValueError"},
        {"a rectangle with a member beside it",
         row_edit([](std::string& r) { r.replace(r.find("]}", r.find("\"rect\":")), 2, "],\"x\":1}"); }), "ValueError"},
        {"a field twice", row_edit([](std::string& r) { r.insert(1, "\"enabled\":true,"); }), "ValueError"},
        {"cut short", canonical.substr(0, canonical.size() / 2), "ValueError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        base::write_file_atomic(file, gzip_compress(c.text));
        PreparedGeometryCache cache(scene.cache.path());
        ASSERT_TRUE(cache.activate_version(version));
        const std::optional<PreparedRouteGeometry> loaded = cache.load(identity);
        EXPECT_EQ(cache.error(), c.error);
        if (*c.error) {
            EXPECT_FALSE(loaded.has_value());
            continue;
        }
        ASSERT_TRUE(loaded.has_value());
        EXPECT_EQ(loaded->index(), saved.index());
        EXPECT_EQ(loaded->unavailable(), saved.unavailable());
        ASSERT_EQ(loaded->bundles().size(), saved.bundles().size());
        for (std::size_t b = 0; b < saved.bundles().size(); ++b) {
            const PreparedBundle& bundle = *loaded->bundles()[b].second;
            ASSERT_EQ(bundle.size(), saved.bundles()[b].second->size());
            for (const auto& [role, record] : *saved.bundles()[b].second) {
                const PreparedRecord* read = find_prepared_role(bundle, role);
                ASSERT_NE(read, nullptr) << role;
                EXPECT_TRUE(*read == record) << role;
            }
        }
    }
}

TEST(PreparedGeometryCache, AnOversizedVersionFileCountsAsNone) {
    CacheScene scene;
    scene.prepare();
    const fs::path version_file = scene.cache / "version.json";
    const std::string text = fixtures::read_text(version_file);
    // Another version's document beside the current one.
    fs::copy_file(scene.documents().at(0), scene.cache / document_named('e'));
    edit_document(scene.cache / document_named('e'), [](json& doc) {
        doc["identity"] = std::string(64, 'e');
        doc["calculation_version"]["id"] = std::string(64, '0');
    });
    for (const std::size_t size : {PREPARED_CACHE_VERSION_MAX_BYTES, PREPARED_CACHE_VERSION_MAX_BYTES + 1}) {
        SCOPED_TRACE(size);
        fixtures::write_text(version_file, text + std::string(size - text.size(), ' '));
        PreparedGeometryCache cache(scene.cache.path());
        ASSERT_TRUE(cache.activate_version(json::parse(text)["calculation_version"]));
        const bool counted = size <= PREPARED_CACHE_VERSION_MAX_BYTES;
        EXPECT_EQ(cache.version_changed(), !counted);
        EXPECT_EQ(cache.discarded_count(), counted ? 0 : 1);
        EXPECT_EQ(fs::file_size(version_file) == size, counted);
    }
    EXPECT_EQ(scene.documents().size(), 1u);
}

TEST(PreparedGeometryCache, SavedPoolsRoundTripWithOneMetadataTable) {
    const CanvasContext context = fixtures::canvas_1080p();
    const PreparedRouteGeometry pool = fixtures::tiny_pool(context);
    const json plan = cache_plan_document(pool);
    // demo.ok and demo.disabled share {"kind": "button"}; 1 and 1.0 stay apart.
    EXPECT_EQ(cache_canonical(plan["metadata_values"]), R"([["kind","button"],["n",1],["n",1.0]])");
    const PreparedRouteGeometry back = pool_from_cache_plan(json::parse(cache_canonical(plan)));
    EXPECT_EQ(back.index(), pool.index());
    EXPECT_EQ(back.unavailable(), pool.unavailable());
    EXPECT_EQ(back.bundle("demo", json::object()).size(), 4u);
    // The plan is gone by now: every loaded record still reads the metadata it
    // was saved with, and a record's first readers on several threads all get
    // the one object it builds.
    ASSERT_EQ(back.bundles().size(), pool.bundles().size());
    for (std::size_t b = 0; b < pool.bundles().size(); ++b) {
        const auto& [id, saved] = pool.bundles()[b];
        const PreparedBundle& loaded = *back.bundles()[b].second;
        ASSERT_EQ(back.bundles()[b].first, id);
        ASSERT_EQ(loaded.size(), saved->size());
        for (const auto& [role, record] : *saved) {
            SCOPED_TRACE(id + " " + role);
            const PreparedRecord* read = find_prepared_role(loaded, role);
            ASSERT_NE(read, nullptr);
            EXPECT_TRUE(*read == record);
        }
    }
    const PreparedRouteGeometry fresh = pool_from_cache_plan(json::parse(cache_canonical(plan)));
    const PreparedRecord& shared = *find_prepared_role(fresh.bundle("demo", json::object()), "demo.disabled");
    std::latch start(4);
    std::vector<const json*> seen(4);
    {
        std::vector<std::jthread> readers;
        for (std::size_t t = 0; t < seen.size(); ++t) {
            readers.emplace_back([&, t] {
                start.arrive_and_wait();
                seen[t] = &shared.metadata();
            });
        }
    }
    for (const json* object : seen) EXPECT_EQ(object, seen.front());
    EXPECT_EQ(*seen.front(), find_prepared_role(pool.bundle("demo", json::object()), "demo.disabled")->metadata());

    struct Refusal {
        const char* name;
        std::function<void(json&)> edit;
        std::string message;
    };
    const std::vector<Refusal> refusals = {
        {"a field more", [](json& p) { p["more"] = 1; }, "cache plan fields changed"},
        {"orientation", [](json& p) { p["orientation"] = "square"; }, "invalid cached orientation"},
        {"a selector twice", [](json& p) { p["_index"].push_back(p["_index"][0]); }, "duplicate cached selector"},
        {"an unindexed bundle", [](json& p) { p["unavailable"]["demo:000000000000000000000000"] = "x"; },
         "cached selectors do not match bundles"},
        {"a renamed bundle", [](json& p) { p["_index"][0][0][0] = "demo.page"; }, "invalid cached selector identity"},
        {"a metadata index out of range", [](json& p) { p["bundles"].begin()->begin()->at("metadata").push_back(99); },
         "invalid cached metadata reference"},
        {"a metadata name twice",
         [](json& p) {
             p["metadata_values"].push_back(json::array({"kind", "other"}));
             p["bundles"].begin()->begin()->at("metadata") = json::array({0, 3});
         },
         "duplicate cached metadata name"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        json edited = plan;
        r.edit(edited);
        EXPECT_EQ(error_text<std::invalid_argument>([&] { pool_from_cache_plan(edited); }), r.message);
    }
}

TEST(PreparedGeometryCache, TheCalculatorFingerprintCoversExactlyItsComponents) {
    const ComponentDigests& shipped = calculator_component_digests();
    const std::string fingerprint = calculator_fingerprint(shipped);
    EXPECT_EQ(fingerprint, calculator_fingerprint());
    EXPECT_EQ(fingerprint.size(), 64u);

    ComponentDigests other = shipped;
    other["windows"] = std::string(64, '1');  // not a calculator component
    EXPECT_EQ(calculator_fingerprint(other), fingerprint);
    other["ui_layout"] = std::string(64, '2');
    EXPECT_NE(calculator_fingerprint(other), fingerprint);
    other = shipped;
    other["source_new_layouts"] = std::string(64, '3');  // joins by its name
    EXPECT_NE(calculator_fingerprint(other), fingerprint);

    other = shipped;
    other.erase("snack");
    EXPECT_EQ(error_text<std::invalid_argument>([&] { calculator_fingerprint(other); }),
              "calculator module fingerprint unavailable: snack");
    other = shipped;
    other["route_geometry"] = "";
    EXPECT_EQ(error_text<std::invalid_argument>([&] { calculator_fingerprint(other); }),
              "bundled calculator fingerprint unavailable: route_geometry");
}

}  // namespace
}  // namespace mini_torvek
