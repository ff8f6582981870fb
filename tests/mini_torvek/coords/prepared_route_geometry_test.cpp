// The prepared route pool: selectors, bundle ids, prepared records, the
// compiler's add rules, and the pool compiled from the shipped data.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/layout/source_bag_layouts.hpp"
#include "mini_torvek/layout/source_dungeon_geometry.hpp"
#include "mini_torvek/store/catalog.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using fixtures::NOTHING_THROWN;
using nlohmann::json;

// ---- selectors (inline declarations) ----

SelectorTables tables(const std::string& orientation) {
    SelectorTables t;
    t.defaults = std::make_shared<const json>(json{
        {"popup.dismiss", {{"kind", nullptr}}},
        {"processing.tabs", json::object()},
        {"processing.recipes",
         orientation == "portrait"
             ? json{{"facility_id", nullptr}, {"scroll_y", 0}, {"queue_count", 1}, {"upgrade_visible", false}}
             : json{{"facility_id", nullptr}, {"scroll_y", 0}, {"upgrade_visible", false}}},
        {"goddess.list", {{"module", "dungeon"}, {"destination_name", "룬다"}, {"graph_scroll_offset", 0}}},
        {"processing.queue.observe", {{"maximum", 7}, {"queue_count", nullptr}}},
        {"ui.neutral", json::object()},
        {"dungeon.result", {{"ordered_roles", {"exit", "retry"}}, {"party_info_present", nullptr}}}});
    t.constants = std::make_shared<const json>(json{
        {"processing.tabs", {{"ordered_ids", {"QuickCrafting", "Altering", "SkillCrafting", "Alchemy"}}}},
        {"processing.recipes", {{"move_visible", false}}}});
    t.recipes = {{"wood", {"wood-01", "wood-02"}}};
    t.orientation = orientation;
    return t;
}

std::string key_of(const std::string& orientation, const std::string& scene, const json& state) {
    return normalise_selector(tables(orientation), scene, state).text;
}

TEST(PreparedSelectors, NormalisationRulesAndRefusals) {
    const json wood = {{"facility_id", "wood"}};
    const auto with = [](json state, const json& extra) {
        for (const auto& [k, v] : extra.items()) state[k] = v;
        return state;
    };
    struct Same {
        const char* what;
        std::string orientation, scene_a;
        json state_a;
        std::string scene_b;
        json state_b;
    };
    const Same same[] = {
        {"popup alias", "landscape", "popup", {{"kind", "stella"}}, "popup.dismiss", {{"kind", "stella"}}},
        {"flags never select", "landscape", "processing.tabs", {{"settled", true}}, "processing.tabs", json::object()},
        {"descriptive labels", "landscape", "processing.tabs", {{"order_basis", "x"}, {"enabled_roles", {"a"}}},
         "processing.tabs", json::object()},
        {"0 and 0.0", "landscape", "processing.recipes", with(wood, {{"scroll_y", 0}}), "processing.recipes",
         with(wood, {{"scroll_y", 0.0}})},
        {"landscape drops queue_count", "landscape", "processing.recipes", with(wood, {{"queue_count", 4}}),
         "processing.recipes", wood},
        {"repeated constant", "landscape", "processing.tabs",
         {{"ordered_ids", {"QuickCrafting", "Altering", "SkillCrafting", "Alchemy"}}}, "processing.tabs",
         json::object()},
        {"the facility's own recipe order", "landscape", "processing.recipes",
         with(wood, {{"ordered_ids", {"wood-01", "wood-02"}}}), "processing.recipes", wood},
        {"neutral role", "landscape", "ui.neutral", {{"role", "ui.pointer.park"}}, "ui.neutral", json::object()},
        {"empty destination", "landscape", "goddess.list", {{"destination_name", ""}}, "goddess.list",
         {{"destination_name", "룬다"}}},
        {"empty deep destination", "landscape", "goddess.list", {{"module", "deep"}, {"destination_name", ""}},
         "goddess.list", {{"module", "deep"}, {"destination_name", "페카 고분 심층"}}},
        {"result module dropped", "landscape", "dungeon.result", {{"module", "hunt"}}, "dungeon.result",
         json::object()},
    };
    for (const Same& c : same) {
        EXPECT_EQ(key_of(c.orientation, c.scene_a, c.state_a), key_of(c.orientation, c.scene_b, c.state_b)) << c.what;
    }
    EXPECT_NE(key_of("portrait", "processing.recipes", with(wood, {{"queue_count", 4}})),
              key_of("portrait", "processing.recipes", with(wood, {{"queue_count", 1}})));

    struct Refused {
        std::string orientation, scene;
        json state;
        std::string message;
    };
    const Refused refused[] = {
        {"landscape", "popup.unknown", json::object(), "unregistered prepared scene: popup.unknown"},
        {"landscape", "processing.tabs", {{"settled", 1}}, "current-state flag must be boolean: settled"},
        {"landscape", "processing.tabs", {{"enabled_roles", "a"}}, "enabled_roles must be semantic role IDs"},
        {"landscape", "processing.tabs", {{"branch_basis", 3}}, "branch_basis must be descriptive text"},
        {"landscape", "processing.recipes", with(wood, {{"scroll_y", -1}}),
         "prepared scroll offset must be finite and nonnegative"},
        {"landscape", "processing.recipes", with(wood, {{"scroll_y", "0"}}),
         "prepared scroll offset must be finite and nonnegative"},
        {"landscape", "processing.queue.observe", {{"queue_count", 3.0}}, "prepared count must be integer: queue_count"},
        {"landscape", "processing.recipes", with(wood, {{"upgrade_visible", 1}}),
         "prepared geometry flag must be boolean: upgrade_visible"},
        {"landscape", "processing.recipes", with(wood, {{"queue_count", 9}}), "queue_count must be1..7"},
        {"portrait", "processing.recipes", wood, "prepared portrait recipe list needs current queue_count"},
        {"landscape", "processing.recipes", {{"facility_id", "stone"}}, "prepared recipe list needs its catalog facility"},
        {"landscape", "processing.tabs", {{"ordered_ids", {"Altering"}}},
         "unregistered prepared geometry override: ordered_ids"},
        {"landscape", "processing.recipes", with(wood, {{"move_visible", true}}),
         "unregistered prepared geometry override: move_visible"},
        {"landscape", "processing.tabs", {{"z_extra", 1}, {"a_extra", 2}, {"settled", true}},
         "unregistered prepared selector: a_extra, z_extra"},
        {"landscape", "ui.neutral", {{"role", "ui.pointer.other"}}, "unknown authored neutral role"},
        {"landscape", "goddess.list", {{"module", "abyss"}}, "prepared Goddess module must be normal/deep"},
        {"landscape", "goddess.list", {{"destination_name", 3}}, "destination_name must be text"},
        {"landscape", "dungeon.result", {{"module", "arena"}}, "unknown result module"},
        {"landscape", "dungeon.result", {{"party_info_present", "yes"}},
         "party_info_present must be boolean or explicitly unknown"},
        {"landscape", "popup", {{"kind", {{"nested", 1}}}}, "unregistered prepared selector value"},
    };
    for (const Refused& c : refused) {
        EXPECT_EQ(error_text<LayoutError>([&] { key_of(c.orientation, c.scene, c.state); }), c.message) << c.state;
    }
}

TEST(PreparedSelectors, BundleIdIsTheDigestOfTheKeysJsonText) {
    const SelectorKey key = normalise_selector(tables("landscape"), "goddess.list", json::object());
    const std::string literal = R"(["goddess.list",[["destination_name","룬다"],["graph_scroll_offset",0.0],)"
                                R"(["module","dungeon"]]])";
    EXPECT_EQ(key.text, literal);
    EXPECT_EQ(bundle_name(key), "goddess.list:" + base::sha256_hex(literal).substr(0, 24));
    // Numbers are written as floats in their shortest form.
    EXPECT_EQ(normalise_selector(tables("landscape"), "goddess.list", {{"graph_scroll_offset", 1e-7}}).text,
              R"(["goddess.list",[["destination_name","룬다"],["graph_scroll_offset",1e-07],["module","dungeon"]]])");
}

// ---- records ----

TEST(PreparedRecords, ClickRectanglesFromTheCentreOfTheInterior) {
    const CanvasContext ctx = fixtures::canvas_1080p();
    const auto one = [&](const Rect& rect, const json& metadata) {
        SourceRows rows{{"role", RoleGeometry(rect, rect, true, true, metadata), std::nullopt, false}};
        return standard_records(fixtures::scoped_rules(), rows, "scene:id", &ctx).front().second;
    };
    EXPECT_FALSE(one(Rect(10, 10, 2, 40), json::object()).click_rect());
    EXPECT_EQ(one(Rect(10, 10, 10, 10), json::object()).click_rect(), Rect(12.5, 12.5, 5, 5));
    const PreparedRecord measured = one(Rect(10, 10, 10, 10), {{"measured_fixed_interior", true}});
    EXPECT_EQ(measured.click_rect(), Rect(10, 10, 10, 10));
    EXPECT_EQ(measured.metadata()["click_region_policy"], "existing-measured-interior");
    // An explicit interior is clipped to the control, then its centre taken.
    EXPECT_EQ(one(Rect(0, 0, 100, 100), {{"source_click_interior", {0, 0, 100, 200}}}).click_rect(),
              Rect(25, 25, 50, 50));
    EXPECT_EQ(error_text<LayoutError>([&] { one(Rect(0, 0, 10, 10), {{"source_click_interior", {0, 0, 1}}}); }),
              "prepared click interior is invalid: role");

    const PreparedRecord plain = one(Rect(960, 540, 96, 108), json::object());
    EXPECT_EQ(plain.metadata()["prepared_bundle_id"], "scene:id");
    EXPECT_EQ(plain.metadata()["prepared_revision"], PREPARED_ROUTE_REVISION);
    EXPECT_EQ(plain.metadata()["normalized_roi"], json({0.5, 0.5, 0.55, 0.6}));
    EXPECT_EQ(plain.metadata()["click_region_policy"], "central-half-each-axis");
    EXPECT_EQ(plain.metadata()["runtime_click_approved"], false);

    // The inset comes from the execution rules.
    {
        const fixtures::RulesScope scope(fixtures::rule_snapshot(fixtures::RuleParts{{{"coordinates.click_inset_fraction", 0}}}));
        EXPECT_EQ(central_click_rect(fixtures::scoped_rules(), Rect(0, 0, 10, 10)), Rect(0, 0, 10, 10));
    }
    const fixtures::RulesScope scope(fixtures::rule_snapshot(fixtures::RuleParts{{{"coordinates.click_inset_fraction", 0.5}}}));
    EXPECT_EQ(error_text<LayoutError>([] { central_click_rect(fixtures::scoped_rules(), Rect(0, 0, 10, 10)); }),
              "button click inset must be in [0,.5)");
}

TEST(PreparedRecords, LifeRowsKeepTheirVisiblePartAndDungeonRowsAreEnabledByGeometry) {
    const CanvasContext ctx = fixtures::canvas_1080p();
    const LifeRouteGeometry life(Rect(0, 1000, 100, 100), Rect(0, 1000, 100, 80), true, true, json::object(),
                                 Rect(0, 1000, 100, 80));
    LifeRouteGeometries life_rows{{"gather.item.a", life}};
    const PreparedRecord visible = standard_records(fixtures::scoped_rules(), source_rows(life_rows), "gather.items:x", &ctx).front().second;
    EXPECT_EQ(visible.rect(), Rect(0, 1000, 100, 80));
    EXPECT_EQ(visible.metadata()["source_rect"], json({0, 1000, 100, 1100}));

    struct Case {
        json metadata;
        bool visible, enabled;
    };
    const Case cases[] = {
        {{{"fully_visible", true}}, true, true},
        {{{"fully_visible", false}}, true, false},
        {json::object(), true, false},
        {{{"fully_visible", true}, {"actuator", false}}, true, false},
        {{{"fully_visible", true}, {"source_enabled", false}}, true, false},
        {{{"fully_visible", true}}, false, false},
    };
    for (const Case& c : cases) {
        RoleGeometries rows;
        // The calculator's own flag says false; geometry decides.
        rows.add("dungeon.x", DungeonGeometry("dungeon.x", Rect(10, 10, 40, 40), Rect(10, 10, 40, 40), c.visible,
                                              false, c.metadata));
        const PreparedRecord r = standard_records(fixtures::scoped_rules(), source_rows(rows), "id", &ctx).front().second;
        EXPECT_EQ(r.enabled(), c.enabled) << c.metadata;
        EXPECT_EQ(r.click_rect().has_value(), c.enabled) << c.metadata;
    }
}

// A compiled record keeps its source's metadata and the members the compiler
// adds: the built object and the member walk the cache writes agree, and an
// added member replaces a source member of its name.
TEST(PreparedRecords, MetadataIsTheSourceOverlaidWithTheAddedMembers) {
    const CanvasContext ctx = fixtures::canvas_1080p();
    const json source = {{"a", 1}, {"click_rect", "source"}, {"prepared_revision", 0}, {"zz", {{"n", 2}}}};
    RoleGeometries rows;
    rows.add("role", RoleGeometry(Rect(10, 10, 40, 40), std::nullopt, true, true, source));
    rows.add("bare", RoleGeometry(Rect(10, 10, 40, 40), std::nullopt, true, true, json::object()));
    for (const auto& [role, record] : standard_records(fixtures::scoped_rules(), source_rows(rows), "id", &ctx)) {
        const json& built = record.metadata();
        EXPECT_EQ(built["prepared_bundle_id"], "id") << role;
        ASSERT_TRUE(record.click_rect()) << role;
        EXPECT_EQ(built["click_rect"], rect_metadata(*record.click_rect())) << role;
        EXPECT_EQ(built.contains("a"), role == "role");
        EXPECT_EQ(built.value("zz", json()), role == "role" ? source["zz"] : json()) << role;
        json walked = json::object();
        std::vector<std::string> names;
        EXPECT_TRUE(record.metadata_source().for_each_member([&](const std::string& name, const json& value) {
            names.push_back(name);
            walked[name] = value;
        }));
        EXPECT_EQ(walked, built) << role;
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << role;
        EXPECT_EQ(names.size(), built.size()) << role;
    }
}

// Shared layers lie over the source (a later layer winning) and under the
// compiler's members, and the record's click decision reads through them.
TEST(PreparedRecords, LayersLieBetweenTheSourceAndTheAddedMembers) {
    const CanvasContext ctx = fixtures::canvas_1080p();
    const json source = {{"a", 1}, {"m", 0}, {"zz", 3}};
    const auto first = std::make_shared<const json>(json{{"a", 2}, {"m", {1}}, {"click_rect", "layer"}});
    const auto second = std::make_shared<const json>(json{{"m", {2}}, {"measured_fixed_interior", true}});
    SourceRows rows{{"role", RoleGeometry(Rect(10, 10, 40, 40), std::nullopt, true, true, source), std::nullopt, false, {first, second}}};
    const PreparedRecord record = standard_records(fixtures::scoped_rules(), rows, "id", &ctx).front().second;
    EXPECT_EQ(record.click_rect(), Rect(10, 10, 40, 40));
    const json& built = record.metadata();
    EXPECT_EQ(built["a"], 2);
    EXPECT_EQ(built["m"], json({2}));
    EXPECT_EQ(built["zz"], 3);
    EXPECT_EQ(built["click_rect"], rect_metadata(Rect(10, 10, 40, 40)));
    EXPECT_EQ(built["click_region_policy"], "existing-measured-interior");
    json walked = json::object();
    EXPECT_TRUE(record.metadata_source().for_each_member([&](const std::string& name, const json& value) { walked[name] = value; }));
    EXPECT_EQ(walked, built);
    // The geometry itself is left as it was.
    EXPECT_EQ(rows.front().geometry.metadata(), source);
}

// ---- the compiler's add rules ----

class CompilerAdd : public ::testing::Test {
protected:
    CanvasContext ctx = fixtures::canvas_1080p();
    RouteCompiler compiler{ctx, fixtures::scoped_rules(), fixtures::shipped_documents(), fixtures::shipped_pack(), shared_catalog()};

    static SourceRows rows_at(const Rect& rect, const std::optional<Rect>& ocr) {
        return {{"role", RoleGeometry(rect, ocr, true, true, json::object()), std::nullopt, false}};
    }
};

TEST_F(CompilerAdd, AKeyIsCalculatedOnceAndABadVariantStaysAlone) {
    compiler.declare("popup.dismiss", {{"kind", nullptr}}, json::object());
    int calls = 0;
    const auto good = [&] {
        ++calls;
        return rows_at(Rect(10, 10, 20, 20), Rect(10, 10, 20, 20));
    };
    const PreparedBundlePtr first = compiler.add("popup", {{"kind", "stella"}}, good);
    ASSERT_TRUE(first);
    EXPECT_EQ(compiler.add("popup.dismiss", {{"kind", "stella"}, {"settled", true}}, good), first);
    EXPECT_EQ(calls, 1);

    // A reading rectangle outside the client makes only its own variant unavailable.
    const auto outside = [&] {
        ++calls;
        return rows_at(Rect(10, 10, 20, 20), Rect(1910, 10, 20, 20));
    };
    EXPECT_FALSE(compiler.add("popup", {{"kind", "attendance"}}, outside));
    EXPECT_FALSE(compiler.add("popup", {{"kind", "attendance"}}, good));  // not retried
    EXPECT_EQ(calls, 2);
    EXPECT_THROW(compiler.add("popup", {{"kind", "intro"}}, []() -> SourceRows { throw std::runtime_error("boom"); }),
                 std::runtime_error);

    const PreparedRouteGeometry pool = compiler.plan();
    EXPECT_EQ(pool.bundle("popup", {{"kind", "stella"}}).size(), 1u);
    EXPECT_EQ(error_text<LayoutError>([&] { pool.bundle("popup", {{"kind", "attendance"}}); }),
              "prepared variant unavailable: rectangle is outside client");
    EXPECT_EQ(error_text<LayoutError>([&] { pool.bundle("popup", json::object()); }),
              "variant was not prepared for popup");
    ASSERT_EQ(pool.unavailable().size(), 1u);
    EXPECT_EQ(pool.index().size(), 3u);  // the failing one was indexed before it failed

    // Ending the compilation moves the same parts into its pool.
    const PreparedRouteGeometry taken = compiler.take_plan();
    EXPECT_EQ(taken.bundles(), pool.bundles());
    EXPECT_EQ(taken.unavailable(), pool.unavailable());
    EXPECT_EQ(taken.index(), pool.index());
    EXPECT_EQ(*taken.tables().defaults, *pool.tables().defaults);
    EXPECT_EQ(*taken.tables().constants, *pool.tables().constants);
    EXPECT_EQ(taken.orientation(), pool.orientation());
    EXPECT_EQ(&taken.bundle("popup.dismiss", {{"kind", "stella"}, {"settled", true}}), first.get());
    EXPECT_EQ(error_text<LayoutError>([&] { taken.bundle("popup", {{"kind", "attendance"}}); }),
              "prepared variant unavailable: rectangle is outside client");
}

// A variant naming one role twice is unavailable on its own, and the rows
// the enrichers add come after the given ones, which keep their order.
TEST_F(CompilerAdd, RowsKeepTheirOrderAndATwiceNamedRoleStaysAlone) {
    compiler.declare("goddess.warning", {{"at", 0}}, json::object());
    const auto twice = [] {
        SourceRows rows = rows_at(Rect(10, 10, 20, 20), Rect(10, 10, 20, 20));
        rows.push_back(rows.front());
        return rows;
    };
    EXPECT_FALSE(compiler.add("goddess.warning", {{"at", 1}}, twice));
    const PreparedBundlePtr warning = compiler.add("goddess.warning", {{"at", 2}}, [&] {
        SourceRows rows = source_rows(calculate_dungeon_geometry(ctx, fixtures::shipped_documents(), "goddess.warning", "deep"));
        rows.push_back(rows_at(Rect(10, 10, 20, 20), Rect(10, 10, 20, 20)).front());
        return rows;
    });
    ASSERT_TRUE(warning);
    std::vector<std::string> roles;
    for (const auto& [role, record] : *warning) roles.push_back(role);
    ASSERT_GE(roles.size(), 3u);
    EXPECT_EQ(roles[roles.size() - 2], "role");
    EXPECT_EQ(roles.back(), "ocr.dungeon.warning.0");
    const PreparedRouteGeometry pool = compiler.take_plan();
    ASSERT_EQ(pool.unavailable().size(), 1u);
    EXPECT_EQ(pool.unavailable().front().second, "role appears twice in one scene variant: role");
}

// ---- lookups ----

// A pool of one list scene: scroll offsets 0 and 30 compiled (their one role
// named after `label` and the offset), 60 unavailable.
PreparedRouteGeometry small_list_pool(const std::string& label) {
    PreparedRouteGeometry::Parts parts;
    parts.tables.defaults = std::make_shared<const json>(json{{"list", {{"scroll_y", 0}}}});
    parts.tables.constants = std::make_shared<const json>(json::object());
    parts.tables.orientation = "landscape";
    for (const int y : {0, 30, 60}) {
        const SelectorKey key = normalise_selector(parts.tables, "list", {{"scroll_y", y}});
        const std::string id = bundle_name(key);
        parts.index.emplace_back(key.text, id);
        if (y == 60) {
            parts.unavailable.emplace_back(id, "too far");
            continue;
        }
        const PreparedRecord record(Rect(0, 0, 10, 10), std::nullopt, std::nullopt, true, true, json::object());
        parts.bundles.emplace_back(
            id, std::make_shared<const PreparedBundle>(PreparedBundle{{label + "@" + std::to_string(y), record}}));
    }
    return PreparedRouteGeometry(std::move(parts));
}

TEST(PreparedPoolLookup, RepeatedLookupsAnswerForTheirOwnPoolAndTheExactState) {
    std::optional<PreparedRouteGeometry> pool(small_list_pool("first"));
    const auto role_of = [&](const json& state) { return pool->bundle("list", state).front().first; };
    struct Case {
        json state;
        std::string role;  // empty: refused with `error`
        std::string error;
    };
    const Case cases[] = {
        {{{"scroll_y", 30}}, "first@30", ""},
        {{{"scroll_y", 30.0}}, "first@30", ""},
        {{{"scroll_y", 0.0}}, "first@0", ""},
        // Equal to 0.0 as a number, but its key says -0.0.
        {{{"scroll_y", -0.0}}, "", "variant was not prepared for list"},
        {{{"scroll_y", 60}}, "", "prepared variant unavailable: too far"},
        {{{"scroll_y", 30}, {"settled", 1}}, "", "current-state flag must be boolean: settled"},
        {{{"scroll_y", 30}, {"settled", true}}, "first@30", ""},
    };
    // The second round meets every selector again.
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            if (c.role.empty()) {
                EXPECT_EQ(error_text<LayoutError>([&] { role_of(c.state); }), c.error) << c.state << " round " << round;
            } else {
                EXPECT_EQ(role_of(c.state), c.role) << c.state << " round " << round;
            }
        }
    }
    EXPECT_EQ(pool->bundle_id("list", {{"scroll_y", 60}}), pool->unavailable().front().first);

    // Another pool in the same place answers with its own variants, and so
    // does a pool moved elsewhere.
    pool.reset();
    pool.emplace(small_list_pool("second"));
    EXPECT_EQ(role_of({{"scroll_y", 30}}), "second@30");
    const PreparedRouteGeometry moved = std::move(*pool);
    pool.reset();
    pool.emplace(small_list_pool("third"));
    EXPECT_EQ(moved.bundle("list", {{"scroll_y", 30}}).front().first, "second@30");
    EXPECT_EQ(role_of({{"scroll_y", 30}}), "third@30");
}

// ---- the pool of the shipped data ----

std::map<std::string, int> attempted_per_scene(const PreparedRouteGeometry& pool) {
    std::map<std::string, int> counts;
    for (const auto& [key, id] : pool.index()) counts[id.substr(0, id.find(':'))]++;
    return counts;
}

// The shipped pools take seconds to compile and every test runs in its own
// process, so the checks that read both pools share one test.
void variant_counts_per_scene() {
    const std::pair<const char*, int> expected[] = {
        {"abyss.entry", 96},  {"dungeon.result", 216}, {"processing.collect", 14}, {"processing.queue.observe", 16},
        {"goddess.warning", 2}, {"processing.tabs", 1}, {"gather.tabs", 1},     {"processing.result", 1},
        {"popup.dismiss", 5},   {"vanguard.entry", 8},  {"vanguard.tab", 1},    {"main_menu", 1},
    };
    const auto landscape = attempted_per_scene(fixtures::pool_1080p());
    const auto portrait = attempted_per_scene(fixtures::pool_portrait());
    for (const auto& [scene, count] : expected) {
        EXPECT_EQ(landscape.at(scene), count) << scene;
        EXPECT_EQ(portrait.at(scene), count) << scene;
    }
    // One chain set per facility and upgrade state in landscape, one per
    // queue count 1..7 as well in portrait.
    EXPECT_EQ(portrait.at("processing.recipes"), 7 * landscape.at("processing.recipes"));
    const json wood = {{"facility_id", "wood"}, {"queue_count", 4}};
    EXPECT_EQ(fixtures::pool_1080p().bundle_id("processing.recipes", wood),
              fixtures::pool_1080p().bundle_id("processing.recipes", {{"facility_id", "wood"}}));
    EXPECT_NE(fixtures::pool_portrait().bundle_id("processing.recipes", wood),
              fixtures::pool_portrait().bundle_id("processing.recipes", {{"facility_id", "wood"}, {"queue_count", 1}}));
    for (const PreparedRouteGeometry* pool : {&fixtures::pool_1080p(), &fixtures::pool_portrait()}) {
        for (const auto& [id, reason] : pool->unavailable()) EXPECT_FALSE(reason.empty()) << id;
    }
}

// Walks a list executor's loop over the pool: send the host row's delta,
// apply its next values, look the next variant up.
void walk_chain(const PreparedRouteGeometry& pool, const std::string& scene, json state, const std::string& host) {
    const bool processing = scene != "gather.items";
    for (int step = 0; step < 4096; ++step) {
        const PreparedBundle& bundle = pool.bundle(scene, state);
        const PreparedRecord* row = find_prepared_role(bundle, host);
        ASSERT_TRUE(row) << state;
        const json& m = row->metadata();
        const double delta = m["next_wheel_delta"].get<double>();
        ASSERT_LE(std::abs(delta), 600) << state;
        if (delta == 0) {
            if (processing && state["scroll_phase"] == "reset") {
                state["scroll_phase"] = "seek";
                state["scroll_y"] = 0;
                state["reset_remaining_notches"] = 0;
                continue;
            }
            return;
        }
        state["scroll_y"] = m["next_scroll_y"];
        if (processing) {
            state["scroll_phase"] = m["next_scroll_phase"];
            state["reset_remaining_notches"] = m["reset_remaining_notches"];
        }
    }
    FAIL() << "chain did not end: " << scene;
}

void every_focus_chain_ends_and_every_state_on_the_way_is_prepared() {
    const Catalog& catalog = shared_catalog();
    for (const PreparedRouteGeometry* pool : {&fixtures::pool_1080p(), &fixtures::pool_portrait()}) {
        const bool portrait = pool->orientation() == "portrait";
        const auto& facilities = pool->tables().recipes;
        for (const auto& [facility, recipes] : facilities) {
            walk_chain(*pool, "processing.facilities", {{"focus_id", facility}, {"scroll_phase", "reset"}},
                       "processing.facilities.scroll");
            for (const std::string& recipe : recipes) {
                json state = {{"facility_id", facility}, {"focus_id", recipe}, {"scroll_phase", "reset"}};
                if (portrait) state["queue_count"] = 3;
                walk_chain(*pool, "processing.recipes", state, "processing.recipes.scroll");
            }
        }
        for (const auto& group : catalog.gather_catalog()["groups"]) {
            for (const auto& node : group["nodes"]) {
                walk_chain(*pool, "gather.items", {{"category_id", group["id"]}, {"focus_id", node["id"]}},
                           "gather.list.scroll");
            }
        }
    }
}

// The screens of the side trips, menus, popups and HUD each compile on both
// shipped pools, and the rows the pool builds itself have their form.
void side_scenes_compile() {
    const std::vector<std::pair<std::string, json>> scenes = {
        {"main_menu", json::object()},      {"growth_guide", json::object()},  {"vanguard.tab", json::object()},
        {"nightmare", json::object()},      {"common.observe", json::object()}, {"abyss.wipe", json::object()},
        {"abyss.repair", json::object()},   {"quest", json::object()},          {"map", json::object()},
        {"snack.menu", json::object()},     {"snack.list", json::object()},     {"snack.detail", json::object()},
        {"snack.result", json::object()},   {"bag.cleanup", json::object()},    {"bag.sale", json::object()},
        {"bag.warning", json::object()},    {"chat.confirm", json::object()},   {"popup.bands", json::object()},
        {"ui.neutral", json::object()},     {"input.constraints", json::object()},
        {"popup", {{"kind", "stella"}}},    {"hunt.entry", json::object()},
        {"vanguard.entry", {{"left_button_visible", true}, {"matching_active", false}}},
    };
    for (const PreparedRouteGeometry* pool : {&fixtures::pool_1080p(), &fixtures::pool_portrait()}) {
        for (const auto& entry : scenes) {
            const auto& scene = entry.first;  // not a structured binding, which clang 14 cannot capture
            const auto& state = entry.second;
            EXPECT_EQ(error_text<LayoutError>([&] { EXPECT_FALSE(pool->bundle(scene, state).empty()) << scene; }),
                      NOTHING_THROWN)
                << scene << " " << pool->orientation();
        }
        const PreparedBundle& bands = pool->bundle("popup.bands", json::object());
        EXPECT_EQ(bands.size(), 15u);
        for (const auto& [role, record] : bands) {
            EXPECT_EQ(role.rfind("popup.band.", 0), 0u);
            EXPECT_FALSE(record.enabled());
            EXPECT_EQ(record.metadata()["observation_only"], true);
        }
        const PreparedRecord* quit = find_prepared_role(pool->bundle("input.constraints", json::object()), "quit");
        ASSERT_TRUE(quit);
        EXPECT_FALSE(quit->click_rect());
        EXPECT_EQ(quit->metadata()["regions"].size(), 1u);
        EXPECT_EQ(quit->metadata()["provenance"], "current-time-overflow-source-hit-area");
        const PreparedBundle& neutral = pool->bundle("ui.neutral", json::object());
        EXPECT_EQ(find_prepared_role(neutral, "ui.pointer.park")->metadata()["pointer_only"], true);
        EXPECT_TRUE(find_prepared_role(neutral, "dungeon.result.reveal"));
        // The snack menu carries the crafting header of the common parents.
        EXPECT_TRUE(find_prepared_role(pool->bundle("snack.menu", json::object()), "ocr.common.craft_header"));
        EXPECT_GT(pool->bundle("common.observe", json::object()).size(), 6u);
        // Measured pointer places keep their whole rectangle and may only receive the pointer.
        for (const auto& [role, record] : pool->bundle("ui.pointer.dungeon", json::object())) {
            EXPECT_EQ(role.rfind("pointer.", 0), 0u) << role;
            EXPECT_EQ(record.metadata()["pointer_only"], true) << role;
            EXPECT_EQ(record.click_rect(), std::optional<Rect>(record.rect())) << role;
        }
        EXPECT_EQ(pool->bundle("bag.detail", {{"ordered_roles", bag_detail_layouts(fixtures::shipped_documents()).front()}}).empty(), false);
    }
}

// Every (goals, lines, party) of the hunting ground, and every scroll state
// its layout lists, can be looked up; a further offset was never prepared.
void hunt_variants() {
    const PreparedRouteGeometry& pool = fixtures::pool_1080p();
    for (int goals = 1; goals <= 3; ++goals) {
        for (int lines = goals; lines <= 3 * goals; ++lines) {
            for (const bool party : {false, true}) {
                const json base = {{"goals", goals}, {"lines", lines}, {"party", party}};
                const PreparedRecord* scroll = find_prepared_role(pool.bundle("hunt.entry", base), "hunt.scroll");
                if (!scroll) continue;
                double last = 0;
                for (const json& offset : scroll->metadata()["scroll_states"]) {
                    json state = base;
                    state["scroll"] = offset;
                    EXPECT_FALSE(pool.bundle("hunt.entry", state).empty()) << state;
                    last = offset.get<double>();
                }
                json beyond = base;
                beyond["scroll"] = last + 1000;
                EXPECT_EQ(error_text<LayoutError>([&] { pool.bundle("hunt.entry", beyond); }),
                          "variant was not prepared for hunt.entry");
            }
        }
    }
}

TEST(ShippedRoutePool, VariantCountsAndScrollChains) {
    const fixtures::ShippedResourceScope resources;
    variant_counts_per_scene();
    every_focus_chain_ends_and_every_state_on_the_way_is_prepared();
    side_scenes_compile();
    hunt_variants();
}

TEST(RouteBoundaryScenes, AHuntBaseLayoutThatCannotBeBuiltStopsThePreparation) {
    const fixtures::RulesScope scope(fixtures::shipped_rules());
    const CanvasContext flat = fixtures::canvas_at(1080, 1920, 1, Rect(0, 0, 1080, 170));
    RouteCompiler compiler(flat, fixtures::scoped_rules(), fixtures::shipped_documents(), fixtures::shipped_pack(), shared_catalog());
    EXPECT_THROW(compile_hunt(compiler), LayoutError);
}

TEST(RouteBoundaryScenes, RepairStatesCompileIntoAPoolOfTheirOwn) {
    const fixtures::ShippedResourceScope resources;
    const fixtures::RulesScope scope(fixtures::shipped_rules());
    const CanvasContext ctx = fixtures::canvas_1080p();
    const json shop = {{"money", 20000}, {"cost", 500}, {"equipped_cost", 0}, {"tools_cost", 0}, {"repairable", true}};
    const PreparedRouteGeometry pool = compile_repair_state(ctx, fixtures::scoped_rules(), fixtures::shipped_documents(), fixtures::shipped_pack(), "repair.shop", shop);
    ASSERT_EQ(pool.bundles().size(), 1u);
    EXPECT_TRUE(find_prepared_role(pool.bundle("repair.shop", json::object()), "repair.shop.all")->click_rect());

    const json navigator = {{"categories",
                             {{{"text", "전체"}, {"valid", true}, {"selected", false}, {"event", true}},
                              {{"text", "주요"}, {"valid", false}, {"selected", true}, {"event", true}}}},
                            {"left", json::array()},
                            {"right", json::array()},
                            {"left_count", 0},
                            {"right_count", 0}};
    const std::string id = bundle_name({"repair.navigator", R"(["repair.navigator",[]])"});
    EXPECT_EQ(error_text<LayoutError>(
                  [&] { compile_repair_state(ctx, fixtures::scoped_rules(), fixtures::shipped_documents(), fixtures::shipped_pack(), "repair.navigator", navigator); }),
              "repair source state preparation unavailable: " + id +
                  ": QuickNavigator has no major category or forge entry");
    EXPECT_EQ(error_text<LayoutError>([&] { compile_repair_state(ctx, fixtures::scoped_rules(), fixtures::shipped_documents(), fixtures::shipped_pack(), "repair.shop.x", shop); }),
              "repair source state preparation unavailable: unknown scene repair.shop.x");
}

TEST(RoutePoolGoddess, ListReachesASectionBelowTheFoldAndAnUpwardPlanAtThirtyIsOneNotch) {
    // The shipped stage cards all fit a 1080p screen; taller cards put the
    // second group below the fold, and a graph centred on the card's top edge
    // puts the first group's upper half above the list.
    json layout = fixtures::shipped_rules()->values()["coordinates.dungeon.stage.layout"];
    layout["card_height"] = 2000;
    layout["graph_center_y"] = 0;
    const fixtures::RulesScope scope(
        fixtures::with_values(fixtures::shipped_rules(), {{"coordinates.dungeon.stage.layout", layout}}));
    const fixtures::ShippedResourceScope resources;
    const CanvasContext ctx = fixtures::canvas_1080p();
    const PreparedRouteGeometry pool = compile_route_geometry(ctx, fixtures::scoped_rules(), fixtures::shipped_documents(), fixtures::shipped_pack());

    const auto plans = [&](double offset) {
        const json state = {{"module", "dungeon"}, {"destination_name", "룬다"}, {"graph_scroll_offset", offset}};
        return find_prepared_role(pool.bundle("goddess.list", state), "dungeon.list.scroll")
            ->metadata()["prepared_scroll_plan"];
    };
    const json at_top = plans(0);
    int followed = 0;
    for (const auto& [role, plan] : at_top.items()) {
        if (plan["ready"].get<bool>() || plan["wheel_delta"].get<int>() >= 0) continue;
        double offset = 0;
        std::set<double> seen;
        while (!plans(offset)[role]["ready"].get<bool>()) {
            ASSERT_TRUE(seen.insert(offset).second) << role << " offset met twice: " << offset;
            ASSERT_GE(plans(offset)[role]["wheel_delta"].get<int>(), -600) << role;
            ASSERT_NE(plans(offset)[role]["wheel_delta"], 0) << role << plans(offset)[role]["reason"];
            offset = plans(offset)[role]["next_offset"].get<double>();
        }
        ++followed;
    }
    EXPECT_GT(followed, 0) << "no section lies below the fold";
    // On the way back up from 30, at most one notch.
    const json at_thirty = plans(30);
    int upwards = 0;
    for (const auto& [role, plan] : at_thirty.items()) {
        if (plan["wheel_delta"].get<int>() <= 0) continue;
        ++upwards;
        EXPECT_EQ(plan["wheel_delta"].get<int>(), 120) << role;
        EXPECT_EQ(plan["next_offset"], 0.0) << role;
    }
    EXPECT_GT(upwards, 0);
}

TEST(ShippedRoutePool, TwoCompilationsGiveIdenticalIdsAndRecords) {
    const PreparedRouteGeometry& first = fixtures::pool_1080p();
    const fixtures::ShippedResourceScope resources;
    const auto scope = execution_rules::use_snapshot(fixtures::shipped_rules());
    const CanvasContext ctx = fixtures::canvas_1080p();
    const PreparedRouteGeometry second = compile_route_geometry(ctx, fixtures::scoped_rules(), fixtures::shipped_documents(), fixtures::shipped_pack());
    ASSERT_EQ(first.index(), second.index());
    ASSERT_EQ(first.bundles().size(), second.bundles().size());
    for (std::size_t i = 0; i < first.bundles().size(); ++i) {
        EXPECT_EQ(first.bundles()[i].first, second.bundles()[i].first);
        EXPECT_EQ(*first.bundles()[i].second, *second.bundles()[i].second) << first.bundles()[i].first;
    }
    // The goddess list's id as a caller computes it from the key's text.
    const std::string literal = R"(["goddess.list",[["destination_name","룬다"],["graph_scroll_offset",0.0],)"
                                R"(["module","dungeon"]]])";
    EXPECT_EQ(first.bundle_id("goddess.list", {{"module", "dungeon"}, {"destination_name", "룬다"}}),
              "goddess.list:" + base::sha256_hex(literal).substr(0, 24));
}

}  // namespace
}  // namespace mini_torvek
