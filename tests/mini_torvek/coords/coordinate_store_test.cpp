#include "mini_torvek/coords/coordinate_store.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "mini_torvek/coords/calculated_target.hpp"

namespace mini_torvek {
namespace {

using fixtures::error_text;

struct Marker : CoordinateRecord {
    explicit Marker(int v) : value(v) {}
    int value;
};

CoordinateRecordPtr rec(int v) { return std::make_shared<Marker>(v); }
const std::string SIG = "prepared:" + std::string(64, 'a');

int value_of(const CoordinateRecordPtr& r) { return dynamic_cast<const Marker&>(*r).value; }

TEST(CoordinateStore, AFreshStoreResolvesNothing) {
    CoordinateStore store;
    EXPECT_EQ(store.snapshot()->generation(), 0);
    EXPECT_FALSE(store.snapshot()->signature().has_value());
    EXPECT_EQ(error_text<CoordinateStoreError>([&] { store.resolve({"prepared:x:role", 0}); }),
              "이전 또는 없는 좌표 참조는 사용할 수 없습니다.");
}

// Each step runs one operation; afterwards the generation and which of the
// two references taken before it still resolve are checked.
TEST(CoordinateStore, GenerationsAndEarlierReferences) {
    struct Step {
        const char* what;
        std::function<void(CoordinateStore&)> run;
        std::int64_t generation_change;
        bool outside_scope_resolves;  // "a:1", outside the "s:" namespace
        bool inside_scope_resolves;   // "s:1:old", inside it
    };
    const auto publish_ok = [](CoordinateStore& s) { s.publish({{"a:1", rec(1)}, {"s:2:new", rec(2)}}, SIG); };
    const auto publish_blank = [](CoordinateStore& s) { s.publish({{"   ", rec(1)}}, SIG); };
    const auto publish_null = [](CoordinateStore& s) { s.publish({{"a:1", nullptr}}, SIG); };
    const auto publish_unsigned = [](CoordinateStore& s) { s.publish({{"a:1", rec(1)}}, std::nullopt); };
    const auto replace_ok = [](CoordinateStore& s) { s.replace_scope("s:", {{"s:2:new", rec(3)}}, SIG); };
    const auto replace_bad = [](CoordinateStore& s) { s.replace_scope("s:", {{"t:2:new", rec(3)}}, SIG); };
    const auto scope_ok = [](CoordinateStore& s) { s.publish_scope("s:", {{"s:2:new", rec(3)}}, SIG); };
    const auto scope_bad = [](CoordinateStore& s) { s.publish_scope("s:", {{"t:2:new", rec(3)}}, SIG); };
    const auto resolve_other = [](CoordinateStore& s) {
        s.resolve(s.ref("a:1"), std::string("prepared:" + std::string(64, 'b')));
    };
    const std::vector<Step> steps = {
        {"publish", publish_ok, 1, false, false},
        {"publish with a blank id", publish_blank, 1, false, false},
        {"publish with an absent record", publish_null, 1, false, false},
        {"publish without signature", publish_unsigned, 1, false, false},
        {"invalidate", [](CoordinateStore& s) { s.invalidate(); }, 1, false, false},
        {"clear", [](CoordinateStore& s) { s.clear(); }, 1, false, false},
        {"resolve with another signature", resolve_other, 1, false, false},
        {"replace_scope", replace_ok, 0, true, false},
        {"replace_scope refused", replace_bad, 0, true, true},
        {"publish_scope", scope_ok, 1, false, false},
        {"publish_scope refused", scope_bad, 1, false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        CoordinateStore store;
        store.publish({{"a:1", rec(1)}, {"s:1:old", rec(2)}}, SIG);
        const CoordinateRef outside = store.ref("a:1");
        const CoordinateRef inside = store.ref("s:1:old");
        const std::int64_t before = store.snapshot()->generation();
        try {
            step.run(store);
        } catch (const CoordinateStoreError&) {
        }
        EXPECT_EQ(store.snapshot()->generation(), before + step.generation_change);
        const auto resolves = [&](const CoordinateRef& r) {
            try {
                store.resolve(r);
                return true;
            } catch (const CoordinateStoreError&) {
                return false;
            }
        };
        EXPECT_EQ(resolves(outside), step.outside_scope_resolves);
        EXPECT_EQ(resolves(inside), step.inside_scope_resolves);
        if (step.generation_change == 1 && store.snapshot()->size() == 0) {
            EXPECT_FALSE(store.snapshot()->signature().has_value());
        }
    }
}

TEST(CoordinateStore, EveryRefusalHasItsMessage) {
    const auto store_with = [] {
        auto s = std::make_unique<CoordinateStore>();
        s->publish({{"a:1", rec(1)}, {"s:1:x", rec(2)}}, SIG);
        return s;
    };
    struct Case {
        const char* message;
        std::function<void(CoordinateStore&)> run;
    };
    const std::vector<Case> cases = {
        {"좌표 묶음의 화면·장면·규칙 식별값이 필요합니다.", [](CoordinateStore& s) { s.publish({}, std::nullopt); }},
        {"좌표 묶음의 버튼 ID 또는 좌표가 올바르지 않습니다.", [](CoordinateStore& s) { s.publish({{"", rec(1)}}, SIG); }},
        // Blank in any script: ideographic space, no-break space, em space with a tab.
        {"좌표 묶음의 버튼 ID 또는 좌표가 올바르지 않습니다.",
         [](CoordinateStore& s) { s.publish({{"\u3000", rec(1)}}, SIG); }},
        {"좌표 묶음의 버튼 ID 또는 좌표가 올바르지 않습니다.",
         [](CoordinateStore& s) { s.publish({{"\u00a0", rec(1)}}, SIG); }},
        {"좌표 묶음의 버튼 ID 또는 좌표가 올바르지 않습니다.",
         [](CoordinateStore& s) { s.publish({{"\u2003\t", rec(1)}}, SIG); }},
        {"좌표 묶음의 버튼 ID 또는 좌표가 올바르지 않습니다.", [](CoordinateStore& s) { s.publish({{"a", nullptr}}, SIG); }},
        {"좌표 상태를 준비하는 동안 기본 문맥이 변경됐습니다.",
         [](CoordinateStore& s) { s.replace_scope("s:", {{"s:2:y", rec(1)}}, std::string("other")); }},
        {"좌표 상태를 준비하는 동안 기본 문맥이 변경됐습니다.",
         [](CoordinateStore& s) { s.replace_scope("s:", {{"s:2:y", rec(1)}}, std::nullopt); }},
        {"좌표 상태의 독립 범위가 필요합니다.", [](CoordinateStore& s) { s.replace_scope("s", {}, SIG); }},
        {"좌표 상태는 새 ID로 발행해야 합니다.",
         [](CoordinateStore& s) { s.replace_scope("s:", {{"t:2:y", rec(1)}}, SIG); }},
        {"좌표 상태는 새 ID로 발행해야 합니다.", [](CoordinateStore& s) { s.replace_scope("s:", {{"s:1:x", rec(1)}}, SIG); }},
        {"좌표 상태는 새 ID로 발행해야 합니다.", [](CoordinateStore& s) { s.replace_scope("s:", {{"s:3:z", nullptr}}, SIG); }},
        {"좌표 묶음의 화면·장면·규칙 식별값이 필요합니다.",
         [](CoordinateStore& s) { s.publish_scope("s:", {{"s:2:y", rec(1)}}, std::nullopt); }},
        {"좌표 상태의 독립 범위가 필요합니다.", [](CoordinateStore& s) { s.publish_scope("s", {}, SIG); }},
        {"좌표 묶음의 버튼 ID 또는 좌표가 올바르지 않습니다.",
         [](CoordinateStore& s) { s.publish_scope("s:", {{"a:2", rec(1)}}, SIG); }},
        {"좌표 묶음의 버튼 ID 또는 좌표가 올바르지 않습니다.",
         [](CoordinateStore& s) { s.publish_scope("s:", {{"s:2:y", nullptr}}, SIG); }},
        {"이전 좌표 묶음은 사용할 수 없습니다.",
         [](CoordinateStore& s) {
             const auto old = s.snapshot();
             s.publish({{"a:1", rec(1)}}, SIG);
             s.ref("a:1", old.get());
         }},
        {"현재 좌표 묶음에 해당 버튼이 없습니다.", [](CoordinateStore& s) { s.ref("missing"); }},
        {"화면·장면·규칙이 변경되어 좌표 묶음을 폐기했습니다.",
         [](CoordinateStore& s) { s.resolve(s.ref("a:1"), std::string("other")); }},
        {"이전 또는 없는 좌표 참조는 사용할 수 없습니다.", [](CoordinateStore& s) { s.resolve({"a:1", 0}); }},
        {"이전 또는 없는 좌표 참조는 사용할 수 없습니다.", [](CoordinateStore& s) { s.resolve({"gone", 1}); }},
    };
    for (const Case& c : cases) {
        auto store = store_with();
        EXPECT_EQ(error_text<CoordinateStoreError>([&] { c.run(*store); }), c.message);
    }
    // The kind is an interrupted input, so callers observe again.
    EXPECT_TRUE((std::is_base_of_v<InputInterrupted, CoordinateStoreError>));
}

TEST(CoordinateStore, ScopesRetireIdsForTheWholeGeneration) {
    CoordinateStore store;
    store.publish({{"a:1", rec(1)}}, SIG);
    const CoordinateRef outside = store.ref("a:1");
    store.replace_scope("state:x:", {{"state:x:1:b", rec(2)}}, SIG);
    const CoordinateRef first = store.ref("state:x:1:b");
    store.replace_scope("state:x:", {{"state:x:2:b", rec(3)}}, SIG);
    EXPECT_EQ(value_of(store.resolve(outside)), 1);
    EXPECT_EQ(value_of(store.resolve(store.ref("state:x:2:b"))), 3);
    EXPECT_EQ(error_text<CoordinateStoreError>([&] { store.resolve(first); }),
              "이전 또는 없는 좌표 참조는 사용할 수 없습니다.");
    // The retired id cannot come back within this generation.
    EXPECT_EQ(error_text<CoordinateStoreError>([&] { store.replace_scope("state:x:", {{"state:x:1:b", rec(4)}}, SIG); }),
              "좌표 상태는 새 ID로 발행해야 합니다.");
    // A snapshot taken now keeps its records even after the next publish.
    const auto held = store.snapshot();
    store.publish({}, SIG);
    EXPECT_EQ(held->size(), 2u);
    EXPECT_TRUE(store.snapshot()->size() == 0);
}

// A scope published again and again: each batch has its own generation and
// sees only the latest scope records beside the unchanged ones, which it
// shares with the batch before; earlier snapshots keep what they held.
TEST(CoordinateStore, PublishScopeReplacesOneScopeOverTheSharedRest) {
    CoordinateStore store;
    store.publish({{"a:1", rec(1)}, {"a:2", rec(2)}, {"s:1:old", rec(3)}}, SIG);
    const auto ids = [](const CoordinateSnapshot& snapshot) {
        std::map<std::string, int> out;
        snapshot.for_each([&](const std::string& id, const CoordinateSnapshot::Entry& entry) {
            EXPECT_EQ(*entry.id, id);
            EXPECT_TRUE(out.emplace(id, value_of(entry.record)).second) << id;
        });
        return out;
    };
    const auto first = store.publish_scope("s:", {{"s:2:a", rec(4)}, {"s:2:b", rec(5)}}, SIG);
    EXPECT_EQ(first->generation(), 2);
    EXPECT_EQ(ids(*first), (std::map<std::string, int>{{"a:1", 1}, {"a:2", 2}, {"s:2:a", 4}, {"s:2:b", 5}}));
    EXPECT_EQ(first->size(), 4u);
    EXPECT_EQ(first->find("s:1:old"), nullptr);
    const CoordinateRef live = store.ref("s:2:a", first.get());
    EXPECT_EQ(value_of(store.resolve(live)), 4);

    const auto second = store.publish_scope("s:", {{"s:3:a", rec(6)}}, SIG);
    EXPECT_EQ(second->generation(), 3);
    EXPECT_EQ(ids(*second), (std::map<std::string, int>{{"a:1", 1}, {"a:2", 2}, {"s:3:a", 6}}));
    EXPECT_EQ(second->find("a:1"), first->find("a:1"));  // shared, not copied
    EXPECT_EQ(ids(*first), (std::map<std::string, int>{{"a:1", 1}, {"a:2", 2}, {"s:2:a", 4}, {"s:2:b", 5}}));
    EXPECT_EQ(error_text<CoordinateStoreError>([&] { store.resolve(live); }),
              "이전 또는 없는 좌표 참조는 사용할 수 없습니다.");
    EXPECT_EQ(value_of(store.resolve(store.ref("a:2"))), 2);

    // Within the generation every id it began with stays issued, the shared
    // ones too; a scope change in place ends the sharing, but the next
    // publication still sees only its own scope records.
    EXPECT_EQ(error_text<CoordinateStoreError>([&] { store.replace_scope("a:", {{"a:1", rec(7)}}, SIG); }),
              "좌표 상태는 새 ID로 발행해야 합니다.");
    EXPECT_EQ(error_text<CoordinateStoreError>([&] { store.replace_scope("s:", {{"s:3:a", rec(7)}}, SIG); }),
              "좌표 상태는 새 ID로 발행해야 합니다.");
    store.replace_scope("a:", {{"a:9", rec(9)}}, SIG);
    EXPECT_EQ(ids(*store.snapshot()), (std::map<std::string, int>{{"a:9", 9}, {"s:3:a", 6}}));
    store.publish_scope("s:", {{"s:4:a", rec(10)}}, std::string("other"));
    EXPECT_EQ(ids(*store.snapshot()), (std::map<std::string, int>{{"a:9", 9}, {"s:4:a", 10}}));
    EXPECT_EQ(store.snapshot()->signature(), std::optional<std::string>("other"));
    // No records: the scope is emptied, the rest stays.
    store.publish_scope("s:", {}, SIG);
    EXPECT_EQ(ids(*store.snapshot()), (std::map<std::string, int>{{"a:9", 9}}));
    EXPECT_EQ(store.snapshot()->generation(), 5);
}

TEST(CoordinateStore, PublishKeepsTheProducersRecordObjects) {
    CoordinateStore store;
    const CoordinateRecordPtr mine = rec(7);
    store.publish({{"a:1", mine}}, SIG);
    EXPECT_EQ(store.resolve(store.ref("a:1"), SIG).get(), mine.get());
    EXPECT_EQ(store.ref("a:1"), (CoordinateRef{"a:1", 1}));
    // A reference written by hand resolves the same way.
    EXPECT_EQ(store.resolve(CoordinateRef("a:1", 1)).get(), mine.get());
    EXPECT_NE(std::hash<CoordinateRef>{}({"a:1", 1}), std::hash<CoordinateRef>{}({"a:1", 2}));
}

// Every runtime and port owns a store, and their generations advance in step,
// so a reference of one store must never resolve in another: not to that
// store's record, and not through memory of a store that is gone.
TEST(CoordinateStore, AnotherStoresReferenceIsRefused) {
    const std::string stale = "이전 또는 없는 좌표 참조는 사용할 수 없습니다.";
    CoordinateStore b;
    b.publish({{"a:1", rec(2)}}, SIG);
    std::optional<CoordinateRef> from_a;
    {
        CoordinateStore a;
        a.publish({{"a:1", rec(1)}}, SIG);
        from_a = a.ref("a:1");
        ASSERT_EQ(from_a->generation(), b.snapshot()->generation());
        EXPECT_EQ(error_text<CoordinateStoreError>([&] { b.resolve(*from_a); }), stale);
        EXPECT_EQ(value_of(a.resolve(*from_a)), 1);
    }
    // A is gone; its reference still names nothing here.
    EXPECT_EQ(error_text<CoordinateStoreError>([&] { b.resolve(*from_a); }), stale);
    EXPECT_EQ(error_text<CoordinateStoreError>([&] { b.resolve(*from_a, SIG); }), stale);
    // B's own reference and one written by hand still resolve.
    EXPECT_EQ(value_of(b.resolve(b.ref("a:1"))), 2);
    EXPECT_EQ(value_of(b.resolve(CoordinateRef("a:1", 1))), 2);
}

CalculatedTarget target(NormalizedRegion n, Rect r, std::function<bool()> guard = [] { return true; },
                        std::string role = "abyss.enter", std::string sig = std::string(64, 'c')) {
    return CalculatedTarget(n, r, std::move(sig), {1920, 1080}, std::move(role), {{"scene", "abyss.entry"}},
                            std::move(guard));
}

TEST(CalculatedTarget, TheWorkedExampleAndItsRefusals) {
    const CalculatedTarget t = target({0.1, 0.2, 0.3, 0.4}, Rect(192, 216, 384, 216));
    EXPECT_EQ(t.role(), "abyss.enter");
    EXPECT_EQ(t.metadata()["scene"], "abyss.entry");
    EXPECT_EQ(&t.validate(std::string(64, 'c')), &t);
    EXPECT_EQ(t, target({0.1, 0.2, 0.3, 0.4}, Rect(192, 216, 384, 216), [] { return false; }));

    struct Case {
        NormalizedRegion n;
        Rect r;
        ClientPixelSize size;
        std::string role;
        std::string sig;
        bool guard;
        const char* message;
    };
    const Rect good(192, 216, 384, 216);
    const std::string sig(64, 'c');
    const std::vector<Case> cases = {
        {{0.1, 0.2, 0.3000001, 0.4}, good, {1920, 1080}, "r", sig, true, "calculated normalized/physical rectangles differ"},
        {{0.1, 0.2, 0.1, 0.4}, good, {1920, 1080}, "r", sig, true, "calculated target needs an in-client normalized rectangle"},
        {{0.1, 0.2, 0.3, 1.2}, good, {1920, 1080}, "r", sig, true, "calculated target needs an in-client normalized rectangle"},
        {{0.1, 0.2, std::nan(""), 0.4}, good, {1920, 1080}, "r", sig, true, "calculated target needs an in-client normalized rectangle"},
        {{0.1, 0.2, 0.3, 0.4}, good, {0, 1080}, "r", sig, true, "calculated target needs a physical rectangle/client size"},
        {{0.1, 0.2, 0.3, 0.4}, Rect(1800, 216, 384, 216), {1920, 1080}, "r", sig, true, "calculated target is outside the client"},
        {{0.1, 0.2, 0.3, 0.4}, good, {1920, 1080}, "  ", sig, true, "calculated target needs context, role and current checkpoint guard"},
        {{0.1, 0.2, 0.3, 0.4}, good, {1920, 1080}, "\u3000", sig, true, "calculated target needs context, role and current checkpoint guard"},
        {{0.1, 0.2, 0.3, 0.4}, good, {1920, 1080}, "\u00a0\u2003", sig, true, "calculated target needs context, role and current checkpoint guard"},
        {{0.1, 0.2, 0.3, 0.4}, good, {1920, 1080}, "r", "", true, "calculated target needs context, role and current checkpoint guard"},
        {{0.1, 0.2, 0.3, 0.4}, good, {1920, 1080}, "r", sig, false, "calculated target needs context, role and current checkpoint guard"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_text<LayoutError>([&] {
                      CalculatedTarget(c.n, c.r, c.sig, c.size, c.role, nullptr,
                                       c.guard ? std::function<bool()>([] { return true; }) : nullptr);
                  }),
                  c.message);
    }
}

TEST(CalculatedTarget, ValidateRefusesAnotherLayoutOrAStaleCheckpoint) {
    int calls = 0;
    bool current = true;
    const CalculatedTarget t = target({0.1, 0.2, 0.3, 0.4}, Rect(192, 216, 384, 216), [&] {
        ++calls;
        return current;
    });
    EXPECT_EQ(error_text<InputInterrupted>([&] { t.validate(std::string(64, 'd')); }),
              "계산 후 게임 화면·UI 설정·작업 세대가 변경되었습니다.");
    EXPECT_EQ(calls, 0);
    current = false;
    EXPECT_EQ(error_text<InputInterrupted>([&] { t.validate(std::string(64, 'c')); }),
              "결과 화면/취소/활동 조건이 달라져 계산 좌표 입력을 보류합니다.");
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace mini_torvek
