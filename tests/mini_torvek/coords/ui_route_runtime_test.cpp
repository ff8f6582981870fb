#include "mini_torvek/coords/ui_route_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "fixtures/route_window.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/coords/prepared_geometry_cache.hpp"
#include "mini_torvek/layout/ui_rule_pack.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;
using fixtures::FakeRouteWindow;
using fixtures::TinyCompiler;
using nlohmann::json;
namespace fs = std::filesystem;

fs::path shipped_pack_path() { return fixtures::shipped_resources() / "ui-rules" / "default.json"; }

// A runtime in prepared mode over the shipped rule pack, with its own cache
// folder (or none) and the given settings reader (none: the window's own).
UiRouteRuntimeOptions prepared_options(const std::optional<fs::path>& cache_folder) {
    UiRouteRuntimeOptions options;
    options.pack_path = shipped_pack_path();
    options.require_prepared = true;
    options.cache_folder = cache_folder;
    options.cache = cache_folder.has_value();
    options.rules = execution_rules::snapshot();  // the test's RulesScope, read when the runtime is made
    return options;
}

// The pools hold the same variants with the same records.
void expect_same_pool(const PreparedRouteGeometry& a, const PreparedRouteGeometry& b) {
    ASSERT_EQ(a.bundles().size(), b.bundles().size());
    for (const auto& [id, bundle] : a.bundles()) {
        const PreparedBundlePtr other = b.find_bundle(id);
        ASSERT_TRUE(other) << id;
        ASSERT_EQ(bundle->size(), other->size()) << id;
        for (const auto& [role, record] : *bundle) {
            const PreparedRecord* same = find_prepared_role(*other, role);
            ASSERT_TRUE(same) << id << "/" << role;
            EXPECT_TRUE(record == *same) << id << "/" << role;
        }
    }
    EXPECT_EQ(a.unavailable(), b.unavailable());
    EXPECT_EQ(a.index(), b.index());
    EXPECT_EQ(*a.tables().defaults, *b.tables().defaults);
    EXPECT_EQ(a.tables().recipes, b.tables().recipes);
    EXPECT_EQ(a.orientation(), b.orientation());
}

TEST(UiRouteRuntime, AspectCheckOnTheShippedDataThenLoadsTheSavedPool) {
    const fixtures::ShippedResourceScope resources;
    const fixtures::RulesScope rules(fixtures::shipped_rules());
    const fixtures::TempDir cache;
    FakeRouteWindow window;

    UiRouteRuntime first(prepared_options(cache.path()));
    const json status = first.prepare_all(window);
    for (const char* key : {"ready", "reason", "client_mapping", "generation", "bundle_count", "unavailable_count",
                            "target_count", "width", "height", "style", "percent", "cache", "cache_hit", "cache_saved",
                            "cache_error", "calculation_version", "cache_version_changed", "cache_discarded_count",
                            "safe_area", "padding_formula"}) {
        EXPECT_TRUE(status.contains(key)) << key;
    }
    EXPECT_EQ(status["ready"], true);
    EXPECT_EQ(status["cache"], "calculated");
    EXPECT_EQ(status["cache_saved"], true);
    EXPECT_EQ(status["cache_error"], "");
    EXPECT_EQ(status["width"], 1920);
    EXPECT_EQ(status["style"], "pc");
    EXPECT_EQ(status["percent"], 70);
    EXPECT_EQ(status["padding_formula"], "mmml-global-counter-v1");
    EXPECT_GT(status["target_count"].get<int>(), 100);
    EXPECT_TRUE(status["reason"].get<std::string>().starts_with("경로 좌표 준비 완료") ||
                status["reason"] == "전체 경로 좌표 준비 완료");

    UiRouteRuntime second(prepared_options(cache.path()));
    const json again = second.prepare_all(window);
    EXPECT_EQ(again["cache"], "loaded");
    EXPECT_EQ(again["cache_hit"], true);
    EXPECT_TRUE(again["reason"].get<std::string>().starts_with("저장된 좌표 불러오기 · ")) << again["reason"];
    EXPECT_EQ(again["target_count"], status["target_count"]);
    expect_same_pool(*first.prepared_pool(), *second.prepared_pool());
    // The loaded pool answers lookups like the compiled one.
    std::string id;
    second.coordinates().snapshot()->for_each([&](const std::string& name, const CoordinateSnapshot::Entry&) {
        if (name.starts_with("prepared:")) id = name;
    });
    const CoordinateRef ref = second.coordinates().ref(id);
    EXPECT_TRUE(id.ends_with(":" + second.resolve_input(ref, window)->role())) << id;
}

// The tiny pool's runtime, prepared on a 1920 x 1080 PC 70 window.
struct TinyRuntime {
    explicit TinyRuntime(std::optional<fs::path> cache_folder = std::nullopt)
        : runtime(prepared_options(cache_folder)) {}
    fixtures::RulesScope rules{json::object()};
    FakeRouteWindow window;
    TinyCompiler compiler;
    UiRouteRuntime runtime;
    json prepare() { return runtime.prepare_all(window, compiler); }
    CoordinateRef ok_ref() { return runtime.prepared_ref("demo", "demo.ok", json::object()); }
};

TEST(UiRouteRuntime, MeasurementSignatureFollowsTheProfileNotThePosition) {
    UiRouteRuntimeOptions options;
    options.pack_path = shipped_pack_path();
    UiRouteRuntime runtime(options);
    FakeRouteWindow window(1280, 1280);
    const UiRouteSnapshotPtr square = runtime.refresh(window);
    EXPECT_EQ(square->orientation, "portrait");
    EXPECT_TRUE(square->available) << square->reason;
    EXPECT_EQ(square->signature.size(), 64u);

    window.move_to(300, 200);
    const UiRouteSnapshotPtr moved = runtime.refresh(window);
    EXPECT_EQ(moved->signature, square->signature);
    EXPECT_EQ(moved->generation, square->generation);
    EXPECT_EQ(moved->origin, (std::pair<std::int64_t, std::int64_t>{300, 200}));

    window.set_ui_percent(90);
    const UiRouteSnapshotPtr scaled = runtime.refresh(window, true);
    EXPECT_NE(scaled->signature, square->signature);
    EXPECT_EQ(scaled->generation, square->generation + 1);

    window.facts.pid = 0;
    EXPECT_EQ(error_text<LayoutError>([&] { runtime.refresh(window); }), "positive physical window size and HWND/PID required");
}

// A window and a runtime over a copy of the shipped pack in a folder of its
// own, so that a test may rewrite or remove the pack it reads. Measuring only:
// default options on the system clock. Prepared: prepared mode under empty
// rules (`rules`), its pack poll on `clock`, which the test advances.
struct RuntimeOverPackCopy {
    enum Mode { measuring_only, prepared_on_virtual_clock };
    explicit RuntimeOverPackCopy(Mode mode) : rules(rules_for(mode)), runtime(over_the_copy(mode)) {}
    std::optional<fixtures::RulesScope> rules;
    FakeRouteWindow window;
    fixtures::TempDir dir;
    fs::path pack = copy_shipped_pack(dir);
    base::VirtualClock clock;
    UiRouteRuntime runtime;

private:
    static std::optional<fixtures::RulesScope> rules_for(Mode mode) {
        if (mode == measuring_only) return std::nullopt;
        return std::optional<fixtures::RulesScope>(std::in_place, json::object());
    }
    static fs::path copy_shipped_pack(const fixtures::TempDir& into) {
        fs::path copy = into / "pack.json";
        fs::copy_file(shipped_pack_path(), copy);
        return copy;
    }
    UiRouteRuntimeOptions over_the_copy(Mode mode) {
        UiRouteRuntimeOptions options;
        if (mode == prepared_on_virtual_clock) {
            options = prepared_options(std::nullopt);
            options.clock = &clock;
        }
        options.pack_path = pack;
        return options;
    }
};

TEST(UiRouteRuntime, ARulePackThatFailsToLoadIsNamedAndNeverReplacedByAnOldOne) {
    RuntimeOverPackCopy t(RuntimeOverPackCopy::measuring_only);
    const UiRouteSnapshotPtr good = t.runtime.refresh(t.window);
    ASSERT_TRUE(good->available);

    fixtures::write_text(t.pack, "{\"broken\": ");
    const UiRouteSnapshotPtr broken = t.runtime.refresh(t.window);
    EXPECT_EQ(broken->reason, "rule_pack_invalid:RulePackError");
    EXPECT_FALSE(broken->available);
    EXPECT_EQ(t.runtime.pack(), nullptr);

    fs::remove(t.pack);
    fs::copy_file(shipped_pack_path(), t.pack);
    const UiRouteSnapshotPtr repaired = t.runtime.refresh(t.window);
    EXPECT_TRUE(repaired->available);
    EXPECT_NE(repaired->signature, broken->signature);
    EXPECT_EQ(repaired->generation, broken->generation + 1);
}

TEST(UiRouteRuntime, PreparationRefusals) {
    const fixtures::TempDir dir;
    // The shipped pack without its screen padding, sealed again so it loads.
    json unpadded = base::parse_strict(fixtures::read_text(shipped_pack_path()));
    unpadded.erase("screen_padding");
    const fs::path unpadded_path = dir / "unpadded.json";
    fixtures::write_text(unpadded_path, reseal_rule_pack_bytes(seal_rule_pack(unpadded).dump()));
    const fs::path corrupt_path = dir / "corrupt.json";
    fixtures::write_text(corrupt_path, "[]");

    struct Case {
        const char* name;
        std::optional<fs::path> pack;
        std::function<void(FakeRouteWindow&)> script;
        RoutePoolCompiler compiler;
        std::string message;
    };
    const RoutePoolCompiler empty = [](const CanvasContext& context, const RuleSnapshot&, const RulePack&) {
        PreparedRouteGeometry::Parts parts;
        parts.tables.defaults = std::make_shared<const json>(json::object());
        parts.tables.constants = std::make_shared<const json>(json::object());
        parts.tables.orientation = context.orientation();
        return PreparedRouteGeometry(std::move(parts));
    };
    const std::vector<Case> cases = {
        {"pack without padding", unpadded_path, {}, TinyCompiler{},
         "규칙 파일에 공통 화면 여백 계산이 없습니다. 최신 UI 규칙으로 갱신한 뒤 화면비 확인을 눌러 주세요."},
        {"corrupt pack", corrupt_path, {}, TinyCompiler{}, "화면비 확인 실패: rule_pack_invalid:RulePackError"},
        {"resize during the preparation", std::nullopt,
         [](FakeRouteWindow& w) {
             if (w.refreshes == 2) w.resize(1600, 900);
         },
         TinyCompiler{}, "좌표 준비 중 게임 화면이 변경됐습니다. 화면비 확인을 다시 눌러 주세요."},
        {"no targets", std::nullopt, {}, empty, "현재 화면에서 사용할 경로 좌표가 없습니다."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TinyRuntime tiny;
        UiRouteRuntimeOptions options = prepared_options(std::nullopt);
        if (c.pack) options.pack_path = *c.pack;
        UiRouteRuntime runtime(options);
        tiny.window.on_refresh = c.script;
        EXPECT_EQ(error_text<CoordinatePreparationRequired>([&] { runtime.prepare_all(tiny.window, c.compiler); }),
                  c.message);
        const json status = runtime.preparation_status();
        EXPECT_EQ(status["ready"], false);
        EXPECT_EQ(status["reason"], "좌표 준비가 완료되지 않았습니다: " + c.message);
        EXPECT_EQ(runtime.coordinates().snapshot()->size(), 0u);
    }

    // Lookups of a prepared pool: an unavailable variant, and roles that got no target.
    TinyRuntime tiny;
    tiny.prepare();
    EXPECT_EQ(error_text<CoordinatePreparationRequired>(
                  [&] { tiny.runtime.prepared_bundle("demo.page", {{"page", 1}}); }),
              "준비된 경로 좌표를 찾지 못했습니다: demo.page · prepared variant unavailable: no room for a second page");
    for (const char* role : {"demo.hidden", "demo.disabled", "demo.read", "demo.missing"}) {
        EXPECT_EQ(error_text<CoordinatePreparationRequired>([&] { tiny.runtime.prepared_ref("demo", role, json::object()); }),
                  std::string("준비된 좌표에 해당 경로가 없습니다: demo/") + role);
    }
    // The disabled control's record is still readable.
    EXPECT_TRUE(find_prepared_role(tiny.runtime.prepared_bundle("demo", json::object()), "demo.disabled"));
    EXPECT_EQ(error_text<CoordinatePreparationRequired>(
                  [&] { tiny.runtime.resolve_input(tiny.runtime.coordinates().ref("geometry.values"), tiny.window); }),
              "현재 준비된 좌표 참조가 아닙니다. 작업을 다시 시작해 주세요: 준비된 계산 좌표가 아닙니다.");
}

// A client source that answers a scripted signature.
struct ScriptedClientSource final : ClientSourceReader {
    std::string signature = std::string(64, 'a');
    json read(RouteWindow&) override { return {{"available", true}, {"signature", signature}}; }
    std::unique_ptr<RouteWindow> open_window() override { return nullptr; }
};

TEST(UiRouteRuntime, ASavedUiChangeDropsThePoolUntilThePreparationRunsAgain) {
    TinyRuntime tiny;
    auto source = std::make_shared<ScriptedClientSource>();
    UiRouteRuntimeOptions options = prepared_options(std::nullopt);
    options.client_source_reader = source;
    options.compiler = tiny.compiler;
    UiRouteRuntime runtime(options);
    FakeRouteWindow& window = tiny.window;
    runtime.prepare_all(window);
    const CoordinateRef ref = runtime.prepared_ref("demo", "demo.ok", json::object());

    // Moving keeps everything.
    const UiRouteSnapshotPtr before = runtime.refresh(window);
    window.move_to(50, 60);
    const UiRouteSnapshotPtr moved = runtime.refresh(window);
    EXPECT_EQ(moved->signature, before->signature);
    EXPECT_EQ(moved->generation, before->generation);
    EXPECT_EQ(moved->origin.first, 50);
    EXPECT_EQ(runtime.resolve_input(ref, window)->role(), "demo.ok");

    window.set_ui_percent(80);
    const std::string changed = "게임 창 크기·UI 설정 또는 클라이언트가 변경됐습니다. 화면비 확인을 다시 눌러 주세요.";
    EXPECT_EQ(error_text<CoordinatePreparationRequired>([&] { runtime.resolve_input(ref, window); }), changed);
    EXPECT_EQ(error_text<CoordinatePreparationRequired>([&] { runtime.refresh(window); }), changed);
    EXPECT_FALSE(runtime.prepared_ready());

    // The next job start prepares again by itself.
    const json status = runtime.prepare_for_client(&window);
    EXPECT_EQ(status["changed"], true);
    EXPECT_EQ(status["ready"], true);
    EXPECT_EQ(status["reason"], "클라이언트 원본 확인 · 좌표 자동 재매핑 완료");
    EXPECT_EQ(status["percent"], 80);

    // Unchanged: nothing is prepared.
    EXPECT_EQ(runtime.prepare_for_client(&window)["changed"], false);
    // A new client build: prepared again.
    source->signature = std::string(64, 'b');
    EXPECT_EQ(runtime.prepare_for_client(&window)["changed"], true);

    window.closed = true;
    EXPECT_EQ(error_text<GameClientClosed>([&] { runtime.refresh(window); }), "게임 창이 종료되었습니다.");
    EXPECT_EQ(runtime.preparation_status()["reason"], "게임 클라이언트가 종료됐습니다. 다시 접속한 뒤 화면비 확인을 눌러 주세요.");
}

TEST(UiRouteRuntime, WhichReferencesEachEventLeavesValid) {
    enum Kind { base_ref, state_s, state_other, map_ref, current_ref };
    struct Case {
        const char* event;
        std::function<void(TinyRuntime&)> run;
        std::array<bool, 5> valid;  // base, state of S, other state, map, current scene
    };
    const auto bind = [](TinyRuntime& t, const std::string& scene, std::function<bool()> owner = {}) {
        const auto plan = std::make_shared<const PreparedRouteGeometry>(fixtures::tiny_pool(*t.runtime.snapshot()->context, 5));
        t.runtime.bind_source_state(t.window, scene, plan, t.runtime.refresh(t.window), std::move(owner));
    };
    auto owner_flag = std::make_shared<bool>(true);
    auto map_flag = std::make_shared<bool>(true);
    const std::vector<Case> cases = {
        {"bind S again", [&](TinyRuntime& t) { bind(t, "demo"); }, {true, false, true, true, true}},
        {"map batch",
         [&](TinyRuntime& t) { t.runtime.publish_map_batch(t.window, {{"map.pin", Rect(10, 10, 20, 20)}}, "next", [] { return true; }); },
         {false, false, false, false, false}},
        {"clear map batch", [&](TinyRuntime& t) { t.runtime.clear_map_batch(); }, {false, false, false, false, false}},
        {"current scene", [&](TinyRuntime& t) {
             PreparedBundle rows;
             rows.emplace_back("row", fixtures::tiny_record(Rect(500, 500, 100, 50)));
             t.runtime.publish_current_scene(t.window, "list", rows, t.runtime.refresh(t.window));
         },
         {false, false, false, false, false}},
        {"invalidation", [&](TinyRuntime& t) { t.runtime.invalidate_preparation("x"); }, {false, false, false, false, false}},
        {"new preparation", [&](TinyRuntime& t) { t.prepare(); }, {false, false, false, false, false}},
        {"window moved", [&](TinyRuntime& t) { t.window.move_to(100, 100); }, {true, true, true, true, true}},
        {"owner guard of S false", [&](TinyRuntime&) { *owner_flag = false; }, {true, false, true, true, true}},
        {"map guard false", [&](TinyRuntime&) { *map_flag = false; }, {true, true, true, false, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        *owner_flag = true;
        *map_flag = true;
        TinyRuntime t;
        t.prepare();
        PreparedBundle rows;
        rows.emplace_back("row", fixtures::tiny_record(Rect(500, 500, 100, 50)));
        t.runtime.publish_current_scene(t.window, "list", rows, t.runtime.refresh(t.window));
        const auto maps = t.runtime.publish_map_batch(t.window, {{"map.pin", Rect(10, 10, 20, 20)}}, "first",
                                                      [map_flag] { return *map_flag; });
        bind(t, "demo", [owner_flag] { return *owner_flag; });
        bind(t, "demo.page");
        std::array<CoordinateRef, 5> refs = {
            t.runtime.coordinates().ref("prepared:" + t.runtime.prepared_pool()->bundle_id("demo", json::object()) + ":demo.ok"),
            t.ok_ref(),
            t.runtime.prepared_ref("demo.page", "demo.page.next", {{"page", 0}}),
            t.runtime.coordinates().ref("map.live:map.pin"),
            t.runtime.current_ref("list", "row"),
        };
        c.run(t);
        for (int k = base_ref; k <= current_ref; ++k) {
            const std::string text = error_text([&] { t.runtime.resolve_input(refs[k], t.window); });
            EXPECT_EQ(text == fixtures::NOTHING_THROWN, c.valid[k]) << "reference " << k << ": " << text;
        }
        (void)maps;
    }
}

TEST(UiRouteRuntime, MapBatchesAndTheirMessages) {
    TinyRuntime t;
    t.prepare();
    const CoordinateRef before = t.ok_ref();
    EXPECT_EQ(error_text<CoordinateStoreError>(
                  [&] { t.runtime.publish_map_batch(t.window, {{"pin", Rect(10, 10, 20, 20)}}, "a", [] { return true; }); }),
              "지도 좌표 ID/영역 오류");
    EXPECT_EQ(error_text<CoordinateStoreError>(
                  [&] { t.runtime.publish_map_batch(t.window, {{"map.pin", Rect(1900, 10, 40, 20)}}, "a", [] { return true; }); }),
              "지도 입력 좌표가 게임 영역 밖입니다.");
    EXPECT_EQ(error_text<CoordinateStoreError>([&] { t.runtime.publish_map_batch(t.window, {}, "a", [] { return true; }); }),
              "현재 지도 좌표 묶음과 관측 문맥이 필요합니다.");
    // The refused batches left every reference valid.
    EXPECT_EQ(t.runtime.resolve_input(before, t.window)->role(), "demo.ok");

    bool current = true;
    const auto maps = t.runtime.publish_map_batch(t.window, {{"map.pin", Rect(10, 10, 20, 20)}}, "a", [&] { return current; });
    EXPECT_EQ(error_text<CoordinatePreparationRequired>([&] { t.runtime.resolve_input(before, t.window); }),
              "현재 준비된 좌표 참조가 아닙니다. 작업을 다시 시작해 주세요: 이전 또는 없는 좌표 참조는 사용할 수 없습니다.");
    const auto pin = t.runtime.resolve_input(maps.at("map.pin"), t.window);
    EXPECT_EQ(pin->metadata()["coordinate_space"], "physical-client");
    EXPECT_EQ(pin->client_rect(), Rect(10, 10, 20, 20));
    current = false;
    EXPECT_EQ(error_text<InputInterrupted>([&] { t.runtime.resolve_input(maps.at("map.pin"), t.window); }),
              "현재 지도 배치가 변경되어 미전송 좌표를 다시 준비합니다: "
              "결과 화면/취소/활동 조건이 달라져 계산 좌표 입력을 보류합니다.");

    // Clearing a batch without map records keeps the generation.
    t.runtime.clear_map_batch();
    const std::int64_t generation = t.runtime.coordinates().snapshot()->generation();
    t.runtime.clear_map_batch();
    EXPECT_EQ(t.runtime.coordinates().snapshot()->generation(), generation);

    EXPECT_EQ(error_text<CoordinatePreparationRequired>([&] { t.runtime.prepared_geometry("absent.key"); }),
              "준비된 관측/입력 영역이 없습니다: absent.key");
    EXPECT_EQ(error_text<CoordinatePreparationRequired>([&] { t.runtime.crop("any", t.window, json::object(), nullptr); }),
              "실행 중 좌표 계산은 사용하지 않습니다: any");
    t.runtime.release_scene();
    EXPECT_EQ(t.runtime.resolve_input(t.ok_ref(), t.window)->role(), "demo.ok");
}

TEST(UiRouteRuntime, RulesAdoptionReplacesThePoolOnlyForGeometry) {
    TinyRuntime t;
    t.prepare();
    const RuleSnapshotPtr active = t.rules.snapshot();
    const CoordinateRef ref = t.ok_ref();

    // A non-geometry change: adopted, the pool stays.
    EXPECT_FALSE(t.runtime.adopt_execution_rules(t.window, fixtures::rule_snapshot(json{{"focus.idle_seconds", 3}}),
                                                 false, t.compiler));
    EXPECT_EQ(t.runtime.resolve_input(ref, t.window)->role(), "demo.ok");
    EXPECT_EQ(*t.compiler.calls, 1);

    // A coordinates. value: a whole new pool, every earlier reference stale.
    const RuleSnapshotPtr geometry = fixtures::rule_snapshot(json{{"coordinates.fixture.band", json::array({0, 0, 1, 0.5})}});
    const std::int64_t generation = t.runtime.snapshot()->generation;
    EXPECT_TRUE(t.runtime.adopt_execution_rules(t.window, geometry, false, t.compiler));
    EXPECT_EQ(*t.compiler.calls, 2);
    EXPECT_EQ(t.runtime.snapshot()->generation, generation + 1);
    EXPECT_EQ(t.runtime.preparation_status()["reason"], "외부 규칙 적용 · 전체 좌표 컨테이너 교체 완료");
    EXPECT_THROW(t.runtime.resolve_input(ref, t.window), CoordinatePreparationRequired);
    EXPECT_EQ(t.runtime.prepared_geometry("fixture.band"), json::array({0, 0, 1, 0.5}));

    // A staged preparation that fails keeps the old pool and its references.
    const CoordinateRef kept = t.ok_ref();
    const RoutePoolCompiler failing = [](const CanvasContext& , const RuleSnapshot&, const RulePack&) -> PreparedRouteGeometry {
        throw LayoutError("staged build failed");
    };
    const RuleSnapshotPtr other = fixtures::rule_snapshot(json{{"coordinates.fixture.band", json::array({0, 0, 1, 0.25})}});
    EXPECT_EQ(error_text<LayoutError>([&] { t.runtime.adopt_execution_rules(t.window, other, false, failing); }),
              "staged build failed");
    EXPECT_EQ(t.runtime.resolve_input(kept, t.window)->role(), "demo.ok");
    EXPECT_EQ(t.runtime.prepared_geometry("fixture.band"), json::array({0, 0, 1, 0.5}));
}

TEST(UiRouteRuntime, AFailedPackIsRetriedOnlyWhenItChangesOrWhenForced) {
    RuntimeOverPackCopy t(RuntimeOverPackCopy::prepared_on_virtual_clock);
    int calls = 0;
    RoutePoolCompiler compiler = [&](const CanvasContext& context, const RuleSnapshot&, const RulePack&) {
        ++calls;
        if (calls > 1) throw LayoutError("this pack does not compile");
        return fixtures::tiny_pool(context);
    };
    t.runtime.prepare_all(t.window, compiler);
    const RuleSnapshotPtr adopted = t.rules->snapshot();

    // The pack file changes; the next poll half a second later applies it and fails.
    fixtures::write_text(t.pack, fixtures::read_text(shipped_pack_path()) + "\n");
    t.clock.advance(std::chrono::milliseconds(600));
    EXPECT_THROW(t.runtime.apply_external_rules(t.window, adopted, compiler), LayoutError);
    EXPECT_EQ(calls, 2);
    t.clock.advance(std::chrono::milliseconds(600));
    EXPECT_FALSE(t.runtime.apply_external_rules(t.window, adopted, compiler));  // the same failed file: not retried
    EXPECT_EQ(calls, 2);
    EXPECT_THROW(t.runtime.apply_external_rules(t.window, adopted, compiler, true), LayoutError);  // forced
    EXPECT_EQ(calls, 3);
    fixtures::write_text(t.pack, fixtures::read_text(shipped_pack_path()) + "\n\n");
    t.clock.advance(std::chrono::milliseconds(600));
    EXPECT_THROW(t.runtime.apply_external_rules(t.window, adopted, compiler), LayoutError);  // changed again
    EXPECT_EQ(calls, 4);
    EXPECT_TRUE(t.runtime.prepared_ready());
}

// The rules' boundary leaves a runtime at rest alone: whenever it says so,
// applying must indeed find nothing, and a pack change must end the rest
// once its poll is due.
TEST(UiRouteRuntime, AtRestOnlyWhileApplyingWouldFindNothingToDo) {
    struct Row {
        const char* name;
        // after the rules in force were applied once
        std::function<void(base::VirtualClock&, const fs::path& pack)> act;
        bool other_rules;   // asked about other rules than those applied
        bool unmeasurable;  // the window has no measuring side
        bool rest;
        bool rebuilt;  // an unforced apply then builds a new pool
    };
    const auto write_pack = [](const fs::path& pack) {
        fixtures::write_text(pack, fixtures::read_text(shipped_pack_path()) + "\n");
    };
    const std::vector<Row> rows = {
        {"nothing since", [](base::VirtualClock&, const fs::path&) {}, false, false, true, false},
        {"a pack written, its poll not yet due",
         [&](base::VirtualClock& clock, const fs::path& pack) {
             write_pack(pack);
             clock.advance(std::chrono::milliseconds(400));
         },
         false, false, true, false},
        {"a pack written, its poll due",
         [&](base::VirtualClock& clock, const fs::path& pack) {
             write_pack(pack);
             clock.advance(std::chrono::milliseconds(600));
         },
         false, false, false, true},
        {"the poll due, the pack unchanged",
         [](base::VirtualClock& clock, const fs::path&) { clock.advance(std::chrono::milliseconds(600)); }, false,
         false, false, false},
        {"other rules", [](base::VirtualClock&, const fs::path&) {}, true, false, false, false},
        {"a window that cannot be measured", [](base::VirtualClock&, const fs::path&) {}, false, true, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RuntimeOverPackCopy t(RuntimeOverPackCopy::prepared_on_virtual_clock);
        int calls = 0;
        const RoutePoolCompiler compiler = [&](const CanvasContext& context, const RuleSnapshot&, const RulePack&) {
            ++calls;
            return fixtures::tiny_pool(context);
        };
        t.runtime.prepare_all(t.window, compiler);
        struct Window final : RuleGameWindow {
            UiRouteRuntime* runtime;
            RouteWindow* measured;
            RuleCoordinateRuntime* coordinate_runtime() override { return runtime; }
            RouteWindow* route_window() override { return measured; }
        } window;
        window.runtime = &t.runtime;
        window.measured = &t.window;
        const RuleSnapshotPtr applied = t.rules->snapshot();
        ASSERT_FALSE(t.runtime.apply_external_rules(t.window, applied, compiler));
        row.act(t.clock, t.pack);
        const RuleSnapshotPtr asked =
            row.other_rules ? fixtures::rule_snapshot(json{{"focus.idle_seconds", 3}}) : applied;
        if (row.unmeasurable) window.measured = nullptr;
        const RuleCoordinateRuntime& hook = t.runtime;
        EXPECT_EQ(hook.at_rest(window, *asked), row.rest);
        if (row.unmeasurable) continue;  // applying there is refused
        const int before = calls;
        const std::int64_t generation = t.runtime.snapshot()->generation;
        EXPECT_EQ(t.runtime.apply_external_rules(t.window, asked, compiler), row.rebuilt);
        EXPECT_EQ(calls - before, row.rebuilt ? 1 : 0);
        if (row.rest) {
            EXPECT_EQ(t.runtime.snapshot()->generation, generation);
        }
    }
}

TEST(UiRouteRuntime, TheRulesManagerHookReachesTheRuntime) {
    TinyRuntime t;
    // Not prepared: the candidate is only remembered.
    struct Window final : RuleGameWindow {
        UiRouteRuntime* runtime;
        RouteWindow* measured;
        RuleCoordinateRuntime* coordinate_runtime() override { return runtime; }
        RouteWindow* route_window() override { return measured; }
    } window;
    window.runtime = &t.runtime;
    window.measured = &t.window;
    RuleCoordinateRuntime& hook = t.runtime;
    EXPECT_FALSE(hook.apply_external_rules(window, fixtures::rule_snapshot(json::object()), false));
    EXPECT_FALSE(t.runtime.prepared_ready());
}

// A client source that notes the preparation stage the status names each
// time it is read.
struct StageWatchingSource final : ClientSourceReader {
    const UiRouteRuntime* runtime = nullptr;
    std::vector<json> seen;
    json read(RouteWindow&) override {
        seen.push_back(runtime->preparation_status().value("stage", json()));
        return {{"available", true}, {"signature", std::string(64, 'a')}};
    }
    std::unique_ptr<RouteWindow> open_window() override { return nullptr; }
};

TEST(UiRouteRuntime, TheStatusNamesThePreparationStageWhileItRuns) {
    fixtures::RulesScope rules{json::object()};
    const fixtures::TempDir cache;
    FakeRouteWindow window;
    auto source = std::make_shared<StageWatchingSource>();
    UiRouteRuntimeOptions options = prepared_options(cache.path());
    options.client_source_reader = source;
    UiRouteRuntime runtime(options);
    source->runtime = &runtime;
    std::vector<json> compiling;
    const auto compiler = [&](const CanvasContext& context, const RuleSnapshot& r, const RulePack& pack) {
        compiling.push_back(runtime.preparation_status().value("stage", json()));
        return TinyCompiler{}(context, r, pack);
    };
    EXPECT_FALSE(runtime.preparation_status().contains("stage"));
    const json status = runtime.prepare_all(window, compiler);
    EXPECT_EQ(source->seen, (std::vector<json>{std::string(STAGE_CLIENT_SOURCE), std::string(STAGE_RECHECK)}));
    EXPECT_EQ(compiling, (std::vector<json>{std::string(STAGE_COMPILE)}));
    // Done, the status names no stage, and neither does the answer.
    EXPECT_FALSE(status.contains("stage"));
    EXPECT_FALSE(runtime.preparation_status().contains("stage"));
    EXPECT_EQ(runtime.preparation_status()["ready"], true);

    // A failed preparation leaves no stage behind either.
    source->seen.clear();
    window.set_ui_percent(55);
    EXPECT_THROW(runtime.prepare_all(window, compiler), CoordinatePreparationRequired);
    EXPECT_EQ(source->seen, (std::vector<json>{std::string(STAGE_CLIENT_SOURCE)}));
    EXPECT_FALSE(runtime.preparation_status().contains("stage"));
}

TEST(UiRouteRuntime, StatusReadsStayConsistentWhileAnotherThreadPrepares) {
    TinyRuntime t;
    std::atomic<bool> stop = false;
    std::jthread reader([&] {
        while (!stop) {
            const json status = t.runtime.preparation_status();
            // A ready status always has its pool's figures.
            if (status["ready"] == true) {
                EXPECT_GT(status["target_count"].get<int>(), 0);
            }
        }
    });
    for (int i = 0; i < 20; ++i) t.prepare();
    stop = true;
}

}  // namespace
}  // namespace mini_torvek
