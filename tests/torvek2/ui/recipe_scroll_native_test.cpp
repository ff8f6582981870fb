#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/unity_ui.hpp"
#include "mini_torvek/memory/ui_kit.hpp"
#include "shipped_root.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/recipe_scroll_native.hpp"

namespace torvek2 {
namespace {

namespace rs = recipe_scroll_native;
using nlohmann::json;

// A small scene: list L (the planner's, registered) holding rows A and B;
// list F (another list, registered) holding row C; panel P (not
// registered) holding D. Managed references are the native pointer + 1000,
// penetration handles the native pointer + 2000.
constexpr std::uint64_t A = 1, B = 2, C = 3, D = 4, L = 10, F = 11, P = 12, ROOT = 20;

struct Scene {
    std::map<std::uint64_t, std::vector<std::uint64_t>> chains = {
        {A, {A, L, ROOT}}, {B, {B, L, ROOT}}, {L, {L, ROOT}}, {C, {C, F, ROOT}}, {D, {D, P, ROOT}}, {P, {P, ROOT}}, {ROOT, {ROOT}}};
    std::set<std::uint64_t> inactive;
    std::set<std::uint64_t> penetrable;  // native pointers whose managed object passes the ray on
    std::set<std::uint64_t> unrecorded;  // no penetration record at all

    json route(const std::vector<std::uint64_t>& natives, std::uint64_t target = L) const {
        std::vector<rs::ScrollHit> hits;
        for (const std::uint64_t n : natives) hits.push_back({n, n + 1000});
        return rs::select_scroll_route(
            hits, {L, F}, target, [this](std::uint64_t go) { return chains.at(go); },
            [this](std::uint64_t go) { return inactive.count(go) == 0; },
            [this](std::uint64_t managed) -> std::optional<rs::Penetration> {
                const std::uint64_t go = managed - 1000;
                if (unrecorded.count(go)) return std::nullopt;
                return rs::Penetration{go + 2000, managed, penetrable.count(go) > 0, "scene"};
            });
    }
};

TEST(ScrollRoute, TheNearestRegisteredReceiverOfTheFirstBlockingHitTakesTheNotch) {
    Scene scene;
    const json route = scene.route({A, C});
    ASSERT_TRUE(route.is_object());
    EXPECT_EQ(route["first_target"], A);
    EXPECT_EQ(route["ancestor_prefix"], json({A, L}));
    EXPECT_EQ(route["prior_hits"], json::array());
    // A blocks the ray: C is never reached.
    const json blocking = {{"handle_pointer", A + 2000}, {"managed_game_object", A + 1000}, {"is_penetrable", false}, {"source", "scene"}};
    EXPECT_EQ(route["route_trace"], json({{{"target", A}, {"active", true}, {"penetration", blocking}}}));
}

TEST(ScrollRoute, ReplaysTheGamesFilteringAndStops) {
    struct Case {
        std::string name;
        std::function<void(Scene&)> setup;
        std::vector<std::uint64_t> hits;
        json first_target;  // null: no route
        json trace_targets;
    };
    const std::vector<Case> cases = {
        {"a parent hit after its child is skipped", [](Scene& s) { s.penetrable = {A}; }, {A, L}, A, json({A, L})},
        {"a foreign receiver first: nothing, even penetrable", [](Scene& s) { s.penetrable = {C}; }, {C, A}, nullptr, nullptr},
        {"the target, then any receiver: nothing", [](Scene& s) { s.penetrable = {A}; }, {A, C}, nullptr, nullptr},
        {"the target twice: one notch, two deliveries", [](Scene& s) { s.penetrable = {A}; }, {A, B}, nullptr, nullptr},
        {"an inactive first hit without receiver is passed", [](Scene& s) { s.inactive = {D}; }, {D, A}, A, json({D, A})},
        {"an inactive hit on the target: nothing", [](Scene& s) { s.inactive = {A}; }, {A}, nullptr, nullptr},
        {"an active blocking hit without receiver ends it", [](Scene&) {}, {D, A}, nullptr, nullptr},
        {"no penetration record blocks", [](Scene& s) { s.unrecorded = {D}; }, {D, A}, nullptr, nullptr},
        {"a penetrable panel lets the ray on", [](Scene& s) { s.penetrable = {D}; }, {D, A}, A, json({D, A})},
        {"no hits", [](Scene&) {}, {}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        Scene scene;
        c.setup(scene);
        const json route = scene.route(c.hits);
        if (c.first_target.is_null()) {
            EXPECT_TRUE(route.is_null()) << c.name << ": " << route.dump();
            continue;
        }
        ASSERT_TRUE(route.is_object()) << c.name;
        EXPECT_EQ(route["first_target"], c.first_target) << c.name;
        json targets = json::array();
        for (const json& row : route["route_trace"]) targets.push_back(row["target"]);
        EXPECT_EQ(targets, c.trace_targets) << c.name;
    }

    // The skipped ancestor is recorded as such, and the selection keeps the
    // trace before its own hit.
    Scene scene;
    scene.penetrable = {A, D};
    scene.inactive = {D};
    const json route = scene.route({D, A, L});
    ASSERT_TRUE(route.is_object());
    EXPECT_EQ(route["prior_hits"], json({{{"target", D}, {"active", false}, {"penetration", nullptr}}}));
    EXPECT_EQ(route["route_trace"].back(), json({{"target", L}, {"skipped", "strict_ancestor_of_previous"}}));
}

// Native GameObjects 0 (root) <- 1 <- 2 on one transform hierarchy, each
// with its Transform among its components, and the hierarchy pin record for
// the kit's UnityPlayer.dll (the Transform type family 40..42 stored in the
// DLL's writable data beside its change bit).
struct HierarchyKit : mini_torvek::testing::UiKit {
    testing::ShippedRoot root;
    static constexpr std::uint64_t TYPE_BASE_RVA = 0x1A914A8, TYPE_WIDTH_RVA = 0x1A914AC, ROUTINE_RVA = 0x298070;
    std::uint64_t h = scene.hierarchy(8);
    std::vector<std::uint64_t> transforms, objects;
    json source;

    HierarchyKit() {
        for (std::int32_t i = 0; i < 3; ++i) {
            scene.transform(h, i, i - 1);
            const std::uint64_t t = scene.native_transform(h, i);
            const std::uint64_t go = scene.native_game_object(t);
            b.u64(t + 48, go);
            if (i > 0) b.u64(t + 144, transforms.back());
            components(go, {{7, 0x5000}, {41, t}});
            transforms.push_back(t);
            objects.push_back(go);
        }
        b.u32(fixtures::UNITY_BASE + TYPE_BASE_RVA, 40);
        b.u32(fixtures::UNITY_BASE + TYPE_WIDTH_RVA, 3);
    }
    // The component array of a native GameObject: (runtime type id, component).
    void components(std::uint64_t go, const std::vector<std::pair<std::uint32_t, std::uint64_t>>& list) {
        const std::uint64_t array = b.alloc(16 * list.size() + 16, 16);
        for (std::size_t i = 0; i < list.size(); ++i) {
            b.u32(array + 16 * i, list[i].first);
            b.u64(array + 16 * i + 8, list[i].second);
        }
        b.u64(go + 48, array);
        b.u64(go + 64, list.size());
    }
    std::unique_ptr<mini_torvek::NativeUnityUI> reader;
    rs::ScrollNativeHierarchy hierarchy() {
        reader = quest_ui_actions::native_reader(open(), quest_ui_actions::source_pins(root.path));
        if (source.is_null()) {
            const std::string code = reader->file_bytes(ROUTINE_RVA, 206);
            source = {{"unity_player_sha256", quest_ui_actions::source_pins(root.path)["native_source"]["unity_player_sha256"]},
                      {"raw_hex", base::to_hex(code)},
                      {"sha256", base::sha256_hex(code)},
                      {"rva", ROUTINE_RVA},
                      {"transform_type_base_rva", TYPE_BASE_RVA},
                      {"transform_type_width_rva", TYPE_WIDTH_RVA}};
        }
        return rs::ScrollNativeHierarchy(root.path, *reader, source);
    }
};

TEST(ScrollNativeHierarchy, ChainsFollowTransformParentsCheckedAgainstTheHierarchy) {
    HierarchyKit k;
    rs::ScrollNativeHierarchy hierarchy = k.hierarchy();
    EXPECT_EQ(hierarchy.transform(k.objects[2]), k.transforms[2]);
    EXPECT_EQ(hierarchy.chain(k.objects[2]), (std::vector<std::uint64_t>{k.objects[2], k.objects[1], k.objects[0]}));
    EXPECT_NO_THROW(k.session->assert_stable());
}

TEST(ScrollNativeHierarchy, BrokenLinksAndUnprovenSourcesAreRefused) {
    using fixtures::error_text;
    const struct {
        const char* name;
        std::function<void(HierarchyKit&)> change;
        std::string message;
    } cases[] = {
        {"two Transform-family components",
         [](HierarchyKit& k) { k.components(k.objects[2], {{41, k.transforms[2]}, {42, k.transforms[1]}}); },
         std::string(rs::MSG_UNIQUE_TRANSFORM)},
        {"no Transform-family component", [](HierarchyKit& k) { k.components(k.objects[2], {{7, 0x5000}}); }, std::string(rs::MSG_UNIQUE_TRANSFORM)},
        {"a Transform of another GameObject", [](HierarchyKit& k) { k.b.u64(k.transforms[2] + 48, k.objects[1]); },
         std::string(rs::MSG_TRANSFORM_IDENTITY)},
        {"a parent pointer with index -1", [](HierarchyKit& k) { k.scene.transform(k.h, 1, -1); }, std::string(rs::MSG_PARENT_POINTER)},
        {"a parent index to another entry", [](HierarchyKit& k) { k.scene.transform(k.h, 2, 0); }, std::string(rs::MSG_PARENT_HIERARCHY)},
        {"a dirty ancestor", [](HierarchyKit& k) { k.scene.mark_stale(k.h, 1); }, std::string(rs::MSG_ANCESTOR_DIRTY)},
        {"a cycle", [](HierarchyKit& k) {
             k.b.u64(k.transforms[0] + 144, k.transforms[2]);
             k.scene.transform(k.h, 0, 2);
         },
         std::string(rs::MSG_ANCESTRY_BOUND)},
        {"an empty Transform family", [](HierarchyKit& k) { k.b.u32(fixtures::UNITY_BASE + HierarchyKit::TYPE_WIDTH_RVA, 0); },
         std::string(rs::MSG_TYPE_RANGE)},
        {"a record of another UnityPlayer.dll", [](HierarchyKit& k) { k.source = {{"unity_player_sha256", std::string(64, '0')}}; },
         std::string(rs::MSG_HIERARCHY_VERSIONS)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HierarchyKit k;
        c.change(k);
        EXPECT_EQ(error_text<mini_torvek::MemoryError>([&] { k.hierarchy().chain(k.objects[2]); }), c.message);
    }
    // A record whose code does not hash to its digest, and one whose code is
    // not the running one.
    HierarchyKit k;
    k.hierarchy();
    json bundled = k.source;
    bundled["sha256"] = std::string(64, '1');
    EXPECT_EQ(error_text<mini_torvek::MemoryError>([&] { rs::ScrollNativeHierarchy(k.root.path, *k.reader, bundled); }), rs::MSG_HIERARCHY_BUNDLED);
    json moved = k.source;
    moved["rva"] = HierarchyKit::ROUTINE_RVA + 1;
    EXPECT_EQ(error_text<mini_torvek::MemoryError>([&] { rs::ScrollNativeHierarchy(k.root.path, *k.reader, moved); }), rs::MSG_HIERARCHY_LOADED);
}

}  // namespace
}  // namespace torvek2
