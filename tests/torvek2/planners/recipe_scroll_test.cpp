#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/error_text.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "base/clock.hpp"
#include "torvek2/planners/craft_recipe_scene.hpp"
#include "torvek2/planners/processing_reads.hpp"
#include "torvek2/planners/recipe_scroll.hpp"
#include "torvek2/records/pointer_scene.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/shipped_root.hpp"
#include "recipe_list_scene.hpp"

namespace torvek2 {
namespace {

namespace rs = recipe_scroll;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using fixtures::error_text;
using nlohmann::json;

constexpr const char* CAPTURED = "2026-12-16T03:00:01+00:00";
constexpr std::uint64_t PANEL = 0x7f0010;

using testing::ListScene;

json frame() {
    return {{"session_id", "s-1"},
            {"character_id", 77},
            {"frame_id", "f-1"},
            {"window_signature", "sig"},
            {"captured_at", CAPTURED},
            {"physical_client_rect", {0, 0, 1920, 1080}},
            {"current_context", {{"safe_rect", {0, 0, 1920, 1080}}}},
            {"current_quest", {{"quest_id", 11}}}};
}

json snapshot() {
    return {{"input_owner", {{"continuous", true}, {"epoch", "e-1"}, {"observed_at", CAPTURED}, {"pid", 4242}}},
            {"pending_input", nullptr},
            {"current_quest", {{"quest_id", 11}}}};
}

// The read after the probe of `context` was sent: a newer frame, and the
// snapshot carrying the probe's receipt.
constexpr const char* LATER = "2026-12-16T03:00:03+00:00";
json frame_after_probe() {
    json next = frame();
    next["captured_at"] = LATER;
    return next;
}
json snapshot_after_probe(const json& context) {
    json owner = snapshot();
    owner["input_owner"]["observed_at"] = LATER;
    owner["pointer_probe_receipt"] = {{"status", "sent_unconfirmed"},
                                      {"operation_id", "op-1"},
                                      {"dispatch_finished_at", "2026-12-16T03:00:02+00:00"},
                                      {"command", {{"kind", "pointer_probe"}, {"probe_context", context}}}};
    return owner;
}

// The receiver reads, scripted: the list's binding, its viewport in client
// pixels, one pointer cache away from the list and no receiver proof.
struct FakeScroll : rs::RecipeScrollSession {
    json viewport = {100, 100, 400, 560};
    std::function<void()> on_binding = [] {};
    json proof = nullptr;
    // With reads, the proof is decided from them instead.
    std::optional<rs::RaycastReads> reads;
    json raycast;
    std::string proof_time = CAPTURED;
    int stable_checks = 0;
    bool stable = true;
    std::vector<std::int64_t> deltas;

    std::string source_revision() override { return "rev-1"; }
    const std::filesystem::path& data_root() const override { return root; }
    std::filesystem::path root = TORVEK_BIN_DIR;
    json scroll_binding(const json& candidate) override {
        on_binding();
        return {{"element", candidate["control_pointer"]}, {"root_object", 0x5100}, {"handler", 0x5200}, {"target", 0x5300},
                {"registered_targets", {0x5300, 0x5900}}, {"table", 0x5500}, {"registration", {{"spot", 0x5400}}}};
    }
    json scroll_geometry(const json&, const json&, const json& f) override {
        return {{"rect_client", viewport},
                {"native_geometry_proof",
                 {{"confirmed", true}, {"transform_verified", true}, {"active_hierarchy_verified", true}, {"source_revision_verified", true},
                  {"frame_id", f["frame_id"]}, {"window_signature", f["window_signature"]}, {"source_hashes", {"rev-1"}}}}};
    }
    json pointer = {{"source", quest_ui_actions::POINTER_STATE_SOURCE},
                    {"observed_at", CAPTURED},
                    {"caches", {{{"position", {1500, 900}}, {"update_time", 10.5}, {"handle", 1}, {"cache_pointer", 0x6000}}}}};
    json current_pointer_state() override { return pointer; }
    json receiver_proof(const json& binding, const json&, const json& state, std::int64_t delta, const json& f) override {
        deltas.push_back(delta);
        if (!reads) return proof;
        return rs::prove_receiver(binding, state, raycast, *reads, delta, f, {"rev-1"}, proof_time);
    }
    void assert_stable() override {
        ++stable_checks;
        if (!stable) throw MapReadPending(quest_ui_actions::MSG_QUEST_UI_CHANGED.data());
    }
};

// Probe proposals name the reader's revision, which the shipped quest UI
// pins make part of.
class RecipeScroll : public ::testing::Test {
    testing::ShippedRoot root;
};

TEST_F(RecipeScroll, OneNotchTowardTheWantedRow) {
    struct Case {
        std::int64_t target;
        std::vector<std::int64_t> visible;
        std::int64_t delta;  // 0: no direction
    };
    const std::vector<Case> cases = {
        {3, {5, 6, 7, 8, 9, 10, 11}, 120}, {12, {5, 6, 7, 8, 9, 10, 11}, -120}, {7, {5, 6, 7, 8, 9, 10, 11}, 0},
        {4, {5, 11}, 120},                 {5, {5, 11}, 0},                      {11, {5, 11}, 0},
        {0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        if (c.delta == 0) {
            EXPECT_EQ(error_text<MapReadPending>([&] { rs::scroll_delta(c.target, c.visible); }), rs::MSG_INSIDE_VISIBLE);
        } else {
            EXPECT_EQ(rs::scroll_delta(c.target, c.visible), c.delta);
        }
    }

    // The same decision on the list as read: the probe carries the notch.
    for (const auto& [target, delta] : std::vector<std::pair<int, std::int64_t>>{{3, 120}, {12, -120}}) {
        ListScene list;
        FakeScroll session;
        const json scene = rs::attach_craft_scroll(session, list.scene(target), list.current(), {{"node_id", "n-1"}}, snapshot(), frame());
        EXPECT_EQ(scene["actions"]["scroll"]["probe_context"]["scroll_delta"], delta);
        EXPECT_EQ(session.deltas, std::vector<std::int64_t>{delta});
        EXPECT_EQ(scene["scroll_observation"]["visible_indices"], json({5, 6, 7, 8, 9, 10, 11}));
    }
    ListScene list;
    FakeScroll session;
    EXPECT_EQ(error_text<MapReadPending>([&] {
                  rs::attach_craft_scroll(session, list.scene(7), list.current(), json::object(), snapshot(), frame());
              }),
              rs::MSG_INSIDE_VISIBLE);
}

TEST_F(RecipeScroll, AncestryWalksTheParentIndicesWithinItsBounds) {
    // 0 <- 1 <- 2 <- 3, and 4 hangs from the root; 10 and 11 loop.
    const std::map<std::int64_t, std::int64_t> parents = {{0, -1}, {1, 0}, {2, 1}, {3, 2}, {4, 0}, {10, 11}, {11, 10}, {20, 100001}};
    int reads = 0;
    const auto parent_of = [&](std::int64_t i) {
        ++reads;
        return i >= 1000 && i < 1200 ? i + 1 : parents.at(i);
    };
    struct Case {
        std::int64_t child, parent;
        int answer;  // 1 true, 0 false, -1 bound
    };
    const std::vector<Case> cases = {
        {3, 3, 1}, {3, 1, 1}, {3, 0, 1}, {3, 4, 0}, {1, 3, 0},  // an ancestor, itself, or a descendant
        {10, 0, -1},                                             // a cycle
        {20, 0, -1}, {100001, 0, -1},                            // past 100,000
        {1000, 1127, 1}, {1000, 1128, 0},                        // 128 indices, then no answer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.child) + " under " + std::to_string(c.parent));
        if (c.answer < 0) {
            EXPECT_EQ(error_text<MemoryValueError>([&] { rs::ancestor_index(parent_of, c.child, c.parent); }), rs::MSG_ANCESTRY_BOUND);
        } else {
            EXPECT_EQ(rs::ancestor_index(parent_of, c.child, c.parent), c.answer == 1);
        }
    }
    reads = 0;
    EXPECT_FALSE(rs::ancestor_index(parent_of, 1000, 5000));
    EXPECT_EQ(reads, 128);
}

TEST_F(RecipeScroll, TheProbeActionCarriesWhatTheGuardRebuildsFrom) {
    ListScene list;
    FakeScroll session;
    const json scene = rs::attach_craft_scroll(session, list.scene(3), list.current(), {{"node_id", "n-1"}}, snapshot(), frame());
    const json& action = scene["actions"]["scroll"];
    // No receiver is proven before a probe: only the move-only probe.
    EXPECT_EQ(action["kind"], "pointer_probe");
    EXPECT_EQ(action["input_kind"], "pointer_probe");
    EXPECT_EQ(action["role"], rs::ROLE);
    EXPECT_EQ(action["source_guard_kind"], "recipe-scroll");
    EXPECT_EQ(action["point"], action["point_client"]);
    EXPECT_EQ(action["point"], json({300, 380}));
    EXPECT_EQ(action["source_rect"], json({100, 100, 500, 660}));
    EXPECT_EQ(action["safe_rect"], json({0, 0, 1920, 1080}));
    EXPECT_EQ(action["input_epoch"], "e-1");
    const json& context = action["probe_context"];
    EXPECT_EQ(context["source_guard_kind"], "recipe-scroll");
    EXPECT_EQ(context["craft_scroll_request"], json({{"recipe_id", 5001}}));
    EXPECT_EQ(context["target_ui_pointer"], PANEL);
    EXPECT_EQ(context["handler_pointer"], 0x5200);
    EXPECT_EQ(context["target_native_game_object"], 0x5300);
    EXPECT_EQ(context["event_kind"], "registered_scroll_handler");
    EXPECT_EQ(context["window_kind"], "native_craft");
    EXPECT_EQ(context["target_id"], "native_craft.recipe.scroll");
    EXPECT_EQ(context["pointer_action"], "pointer_scroll");
    // The probe proves nothing yet: the effect is expected, not observed.
    EXPECT_EQ(scene["scroll_pointer_effect"]["effect_proofs"], json::array());
    EXPECT_TRUE(scene["scroll_pointer_effect"]["expected_effect"].is_object());
    EXPECT_EQ(scene["source_refs"], json({"data/arbeit-craft/ui-source.json", rs::SOURCE_REF}));
    EXPECT_EQ(scene["scroll_observation"]["window_id"], 31);
    EXPECT_EQ(session.stable_checks, 1);
}

// After the probe the game's pointer cache sits at the probe pixel; the
// notch is proposed only when the session proves the receiver there.
TEST_F(RecipeScroll, TheNotchFollowsTheProbeOnlyWithAReceiverProof) {
    ListScene list;
    FakeScroll session;
    const json planned = rs::attach_craft_scroll(session, list.scene(3), list.current(), json::object(), snapshot(), frame());
    const json context = planned["actions"]["scroll"]["probe_context"];

    const char* later = LATER;
    const json next = frame_after_probe();
    const json owner = snapshot_after_probe(context);
    session.pointer["observed_at"] = later;
    session.pointer["caches"][0]["position"] = context["point_screen"];
    session.pointer["caches"][0]["update_time"] = 11.0;

    EXPECT_EQ(error_text<std::invalid_argument>([&] {
                  rs::attach_craft_scroll(session, list.scene(3), list.current(), json::object(), owner, next);
              }),
              quest_ui_actions::MSG_SCROLL_GATES);

    session.proof = {{"confirmed", true},
                     {"registered", true},
                     {"route_verified", true},
                     {"enabled", true},
                     {"raycast_verified", true},
                     {"source", "current raw raycast"},
                     {"source_hashes", {"rev-1"}},
                     {"observed_at", later},
                     {"frame_id", "f-1"},
                     {"window_signature", "sig"},
                     {"target_native_game_object", 0x5300},
                     {"handler_pointer", 0x5200},
                     {"delta", 120},
                     {"point_screen", context["point_screen"]}};
    const json scene = rs::attach_craft_scroll(session, list.scene(3), list.current(), {{"node_id", "n-1"}}, owner, next);
    const json& action = scene["actions"]["scroll"];
    EXPECT_EQ(action["kind"], "pointer_scroll");
    EXPECT_EQ(action["point"], context["point"]);
    EXPECT_EQ(action["delta"], 120);
    EXPECT_EQ(action["pointer_verified"]["scroll_receiver_proof"], session.proof);
    EXPECT_EQ(scene["scroll_pointer_effect"]["effect_proofs"].size(), 1u);
    // The notch leaves the probe's request as it was made.
    EXPECT_EQ(action["probe_context"]["craft_scroll_request"], json({{"recipe_id", 5001}}));
}

// The list (0x5300) holds its viewport (0x5310), content (0x5320) and rows
// (0x7001, 0x7002); another registered list (0x5900) holds row 0x7900; a
// panel (0x6600) lies over both. Managed references are native + 0x100000.
struct Hierarchy {
    static constexpr std::uint64_t LIST = 0x5300, VIEWPORT = 0x5310, CONTENT = 0x5320, ROW = 0x7001, ROW2 = 0x7002, OTHER = 0x5900,
                                   OTHER_ROW = 0x7900, PANEL = 0x6600, ROOT = 0x5000;
    std::set<std::uint64_t> penetrable;
    std::set<std::uint64_t> inactive;

    static json raycast(const json& point, std::size_t hits) {
        json results = json::array();
        for (std::size_t i = 0; i < hits; ++i) results.push_back({{"screen_position", point}});
        return {{"position", point}, {"results", results}};
    }
    rs::RaycastReads reads(const std::vector<std::uint64_t>& hits) const {
        rs::RaycastReads r;
        for (const std::uint64_t hit : hits) r.hits.push_back({hit, hit + 0x100000});
        r.viewport_game_object = VIEWPORT;
        r.chain = [](std::uint64_t go) -> std::vector<std::uint64_t> {
            if (go == ROW || go == ROW2) return {go, CONTENT, VIEWPORT, LIST, ROOT};
            if (go == OTHER_ROW) return {go, OTHER, ROOT};
            if (go == ROOT) return {ROOT};
            return {go, ROOT};
        };
        r.active = [this](std::uint64_t go) { return inactive.count(go) == 0; };
        r.penetration = [this](std::uint64_t managed) {
            return recipe_scroll_native::Penetration{managed + 1, managed, penetrable.count(managed - 0x100000) > 0, "hierarchy"};
        };
        return r;
    }
};

// After a sent probe the wheel notch is proposed only when the game's own
// raycast at the probe pixel routes it to this list and nothing before it.
TEST_F(RecipeScroll, AWheelIsProposedOnlyWhenTheGameRoutesItToThisList) {
    ListScene list;
    FakeScroll planner;
    const json planned = rs::attach_craft_scroll(planner, list.scene(3), list.current(), json::object(), snapshot(), frame());
    const json context = planned["actions"]["scroll"]["probe_context"];
    const json point = context["point_screen"];

    const char* later = LATER;
    const json next = frame_after_probe();
    const json owner = snapshot_after_probe(context);

    using H = Hierarchy;
    struct Case {
        std::string name;
        std::vector<std::uint64_t> hits;
        std::function<void(Hierarchy&, FakeScroll&, json& cache)> change;
        bool wheel;
    };
    const std::vector<Case> cases = {
        {"a row of this list", {H::ROW}, [](Hierarchy&, FakeScroll&, json&) {}, true},
        {"the list itself", {H::LIST}, [](Hierarchy&, FakeScroll&, json&) {}, true},
        {"a penetrable panel, then a row", {H::PANEL, H::ROW}, [](Hierarchy& h, FakeScroll&, json&) { h.penetrable = {H::PANEL}; }, true},
        {"another list's row first", {H::OTHER_ROW, H::ROW}, [](Hierarchy& h, FakeScroll&, json&) { h.penetrable = {H::OTHER_ROW}; },
         false},
        {"a blocking panel first", {H::PANEL, H::ROW}, [](Hierarchy&, FakeScroll&, json&) {}, false},
        {"a raycast at another point", {H::ROW}, [](Hierarchy&, FakeScroll& r, json&) { r.raycast["position"] = {1, 1}; }, false},
        {"a hit at another point", {H::ROW}, [](Hierarchy&, FakeScroll& r, json&) { r.raycast["results"][0]["screen_position"] = {1, 1}; },
         false},
        {"no hits", {}, [](Hierarchy&, FakeScroll&, json&) {}, false},
        {"a cache of other targets", {H::ROW}, [](Hierarchy&, FakeScroll&, json& cache) { cache["targets"] = {H::ROW2}; }, false},
        {"a row outside the viewport", {H::CONTENT}, [](Hierarchy&, FakeScroll& r, json&) {
             r.reads->chain = [](std::uint64_t go) -> std::vector<std::uint64_t> { return {go, H::LIST, H::ROOT}; };
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Hierarchy h;
        FakeScroll session;
        session.proof_time = later;
        json cache = {{"position", point}, {"update_time", 11.0}, {"handle", 1}, {"cache_pointer", 0x6000}, {"targets", json::array()}};
        for (const std::uint64_t hit : c.hits) cache["targets"].push_back(hit);
        session.reads = h.reads(c.hits);
        session.raycast = Hierarchy::raycast(point, c.hits.size());
        c.change(h, session, cache);
        session.pointer["observed_at"] = later;
        session.pointer["caches"] = {cache};
        const auto attach = [&] { return rs::attach_craft_scroll(session, list.scene(3), list.current(), json::object(), owner, next); };
        if (c.wheel) {
            const json scene = attach();
            EXPECT_EQ(scene["actions"]["scroll"]["kind"], "pointer_scroll");
            const json& proof = scene["actions"]["scroll"]["pointer_verified"]["scroll_receiver_proof"];
            EXPECT_EQ(proof["source"], rs::PROOF_SOURCE);
            EXPECT_EQ(proof["registry_table"], 0x5500);
            EXPECT_EQ(proof["delta"], 120);
        } else {
            EXPECT_EQ(error_text<std::invalid_argument>(attach), quest_ui_actions::MSG_SCROLL_GATES);
        }
    }
}

TEST_F(RecipeScroll, RefusesListsItCannotProve) {
    struct Case {
        std::string name;
        std::function<void(ListScene&, FakeScroll&, json& current)> setup;
        int target;
        std::string message;
        bool pending;  // MapReadPending, else a value error
    };
    const std::vector<Case> cases = {
        {"viewport overlap 3 px high", [](ListScene&, FakeScroll& s, json&) { s.viewport = {100, -457, 400, 560}; }, 3,
         std::string(rs::MSG_VIEWPORT_CLIPPED), true},
        {"viewport outside the clip", [](ListScene&, FakeScroll& s, json&) { s.viewport = {600, 100, 400, 560}; }, 3,
         std::string(rs::MSG_VIEWPORT_CLIPPED), true},
        {"a binding that is not proven (overlap router)",
         [](ListScene&, FakeScroll& s, json&) {
             s.on_binding = [] { throw MapReadPending("current overlapped recipe wheel delegates to different parent axis: {}"); };
         },
         3, "current overlapped recipe wheel delegates to different parent axis: {}", true},
        {"changed during the read", [](ListScene&, FakeScroll& s, json&) { s.stable = false; }, 3,
         std::string(quest_ui_actions::MSG_QUEST_UI_CHANGED), true},
        {"target outside the model", [](ListScene&, FakeScroll&, json&) {}, 16, std::string(rs::MSG_TARGET_OUTSIDE), false},
        {"hub panel type for the facility list", [](ListScene& l, FakeScroll&, json&) { l.panel_type = "CraftingHubPopupUIInstance"; }, 3,
         std::string(rs::MSG_SOURCE_PANEL), false},
        {"other row tags", [](ListScene& l, FakeScroll&, json&) { l.row_tag = "t-QuickCraftingItem"; }, 3, std::string(rs::MSG_SOURCE_PANEL),
         false},
        {"two panels on the list's window",
         [](ListScene& l, FakeScroll&, json& current) {
             current = l.current();
             current["panels"]["CraftingHubPopupUIInstance"] = l.panel();
         },
         3,
         std::string(rs::MSG_UNIQUE_PANEL), true},
        {"no panel on the list's window", [](ListScene&, FakeScroll&, json& current) { current = {{"panels", json::object()}}; }, 3,
         std::string(rs::MSG_UNIQUE_PANEL), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ListScene list;
        FakeScroll session;
        json current;
        c.setup(list, session, current);
        if (current.is_null()) current = list.current();
        const auto attach = [&] { rs::attach_craft_scroll(session, list.scene(c.target), current, json::object(), snapshot(), frame()); };
        if (c.pending) {
            EXPECT_EQ(error_text<MapReadPending>(attach), c.message);
        } else {
            EXPECT_EQ(error_text<MemoryValueError>(attach), c.message);
        }
    }
    // Four pixels high is enough.
    ListScene list;
    FakeScroll session;
    session.viewport = {100, -456, 400, 560};
    const json scene = rs::attach_craft_scroll(session, list.scene(3), list.current(), json::object(), snapshot(), frame());
    EXPECT_EQ(scene["actions"]["scroll"]["source_rect"], json({100, 100, 500, 104}));
}

TEST_F(RecipeScroll, AProvenReceiverTravelsWithTheCandidate) {
    ListScene list;
    FakeScroll session;
    session.proof = {{"confirmed", true}, {"delta", 120}};
    json scene = list.scene(3);
    const auto [candidate, view, observation] = rs::craft_scroll_view(session, scene, list.panel(), frame());
    EXPECT_EQ(candidate["scroll_receiver_proof"], session.proof);
    EXPECT_EQ(candidate["rect_client"], json({100, 100, 400, 560}));
    EXPECT_EQ(candidate["rect_source"], "current-native-output");
    EXPECT_EQ(candidate["model_event_id"], 0);
    EXPECT_EQ(candidate["ui_pointer"], PANEL);
    EXPECT_EQ(view["pointer_semantics"]["action_kind"], "pointer_scroll");
    EXPECT_EQ(view["pointer_semantics"]["delta"], 120);
    EXPECT_EQ(view["pointer_semantics"]["recipe_id"], 5001);
    EXPECT_EQ(view["pointer_semantics"]["source_function"], 927);
    EXPECT_EQ(view["pointer_semantics"]["visible_rows"], json({5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(view["pointer_semantics"]["registration"], json({{"spot", 0x5400}}));
    EXPECT_EQ(view["source_revision"], "rev-1");
    EXPECT_EQ(scene["scroll_observation"], observation);
    // Another model of the same list is another revision.
    ListScene shorter;
    shorter.model_rows = 15;
    json other = shorter.scene(3);
    const auto [c2, view2, o2] = rs::craft_scroll_view(session, other, shorter.panel(), frame());
    EXPECT_NE(view2["pointer_semantics"]["model_revision"], view["pointer_semantics"]["model_revision"]);
}

TEST_F(RecipeScroll, AProcessingFacilityListScrollsLikeTheCraftLists) {
    ListScene list;
    list.panel_type = "AlteringFacilityPopupUIInstance";
    FakeScroll session;
    // The processing list's visible clip is inset by 20 UI units: rows 5
    // and 11 only touch it by 20 pixels, still visible.
    json scene = {{"selected_array_index", 13}, {"recipe_id", 3001}};
    const auto [candidate, view, observation] = rs::processing_scroll_view(session, scene, list.panel(), frame());
    EXPECT_EQ(view["target_id"], "native_alter.recipe.scroll");
    EXPECT_EQ(view["pointer_semantics"]["delta"], -120);
    EXPECT_EQ(view["pointer_semantics"]["source_function"], 943);
    EXPECT_EQ(candidate["window_kind"], "native_alter");
    EXPECT_EQ(candidate["rect_client"], json({120, 120, 360, 520}));
    scene["selected_array_index"] = 20;
    EXPECT_EQ(error_text<MemoryValueError>([&] { rs::processing_scroll_view(session, scene, list.panel(), frame()); }), rs::MSG_TARGET_OUTSIDE);
}

TEST_F(RecipeScroll, TheProcessingListsWheelInputIsAGuardedProbeOfTheRecipeScrollFamily) {
    ListScene list;
    list.panel_type = "AlteringFacilityPopupUIInstance";
    FakeScroll session;
    base::VirtualClock clock{base::WallTime{std::chrono::seconds{1'797'390'001}}};  // CAPTURED
    const json node = {{"node_id", "n-2"}, {"quest_id", 11}};
    json quest_frame = frame();
    quest_frame["current_quest"] = {{"quest_id", 11},         {"confirmed", true}, {"observed_at", CAPTURED},
                                    {"source", "quest memory"}, {"session_id", "s-1"}, {"character_id", "77"}};
    json owner = snapshot();
    owner["session_id"] = "s-1";
    owner["character_id"] = "77";
    const json scene = processing::processing_scroll_action(session, {{"selected_array_index", 13}, {"recipe_id", "medicine-fire"}},
                                                            list.panel(), node, owner, quest_frame, clock);
    EXPECT_EQ(scene["stage"], "recipe_scroll");
    EXPECT_EQ(scene["source_guard_kind"], "recipe-scroll");
    EXPECT_TRUE(scene["scroll_observation"].is_object());
    const json& target = scene["current_target"];
    EXPECT_EQ(target["role"], processing::SCROLL_ROLE);
    EXPECT_EQ(target["kind"], "pointer_probe");
    EXPECT_EQ(target["source"], processing::SCROLL_TARGET_SOURCE);
    // The probe names the request the guard rebuilds the list from.
    EXPECT_EQ(target["probe_context"]["source_guard_kind"], "recipe-scroll");
    EXPECT_EQ(target["probe_context"]["processing_request"]["recipe_id"], "medicine-fire");
    EXPECT_EQ(target["probe_context"]["processing_request"]["node"], node);

    // Without the node's own quest occurrence no wheel input is bound.
    EXPECT_EQ(error_text<MapReadPending>([&] {
                  processing::processing_scroll_action(session, {{"selected_array_index", 13}}, list.panel(), node, owner, frame(), clock);
              }),
              "current_processing_pointer_effect_quest_occurrence");
}

TEST_F(RecipeScroll, TheGuardRebuildsTheSameListBeforeDispatch) {
    ListScene list;
    FakeScroll session;
    const json planned = rs::attach_craft_scroll(session, list.scene(3), list.current(), json::object(), snapshot(), frame());
    json binding = planned["actions"]["scroll"]["probe_context"];
    json actual = frame();
    actual["input_owner"] = snapshot()["input_owner"];

    int projections = 0;
    rs::SceneSources sources;
    sources.craft_recipe = [](const json& id) -> std::optional<rs::CraftRecipe> {
        if (id != 5001) return std::nullopt;
        return rs::CraftRecipe{json{{"id", 5001}}};
    };
    sources.craft = [&](const json&) {
        ++projections;
        json scene = list.scene(3);
        scene.erase("recipe_id");
        return rs::CraftRecipeScene{list.current(), scene};
    };
    const auto [candidate, view] = rs::recipe_scroll_scene(session, binding, actual, sources);
    EXPECT_EQ(projections, 1);
    EXPECT_EQ(quest_ui_actions::detail::pointer_scene(TORVEK_BIN_DIR, candidate, view), binding["scene_signature"]);

    struct Case {
        std::string name;
        std::function<void(json&)> change;
        std::string message;
        bool pending;
    };
    const std::vector<Case> cases = {
        {"another guard kind", [](json& b) { b["source_guard_kind"] = "story-ui"; }, std::string(rs::MSG_GUARD_IDENTITY), false},
        {"a recipe the sources do not know", [](json& b) { b["craft_scroll_request"]["recipe_id"] = 9; },
         std::string(rs::MSG_CRAFT_RECIPE_MISSING), false},
        {"no request", [](json& b) { b.erase("craft_scroll_request"); }, std::string(rs::MSG_CRAFT_RECIPE_MISSING), false},
        {"another panel", [](json& b) { b["target_ui_pointer"] = PANEL + 8; }, std::string(rs::MSG_CRAFT_LIST_CHANGED), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json changed = binding;
        c.change(changed);
        const auto rebuild = [&] { rs::recipe_scroll_scene(session, changed, actual, sources); };
        if (c.pending) {
            EXPECT_EQ(error_text<MapReadPending>(rebuild), c.message);
        } else {
            EXPECT_EQ(error_text<MemoryValueError>(rebuild), c.message);
        }
    }
}

TEST_F(RecipeScroll, TheGuardRebuildsAProcessingListThroughItsResolver) {
    ListScene list;
    list.panel_type = "AlteringFacilityPopupUIInstance";
    FakeScroll session;
    json actual = frame();
    actual["input_owner"] = snapshot()["input_owner"];
    const json binding = {{"source_guard_kind", "recipe-scroll"},
                          {"processing_request", {{"recipe_id", 3001}, {"node", {{"node_id", "n-2"}}}, {"before_probe_pending", {{"kind", "x"}}}}}};

    json seen_snapshot;
    int views = 1;
    json missing = json::array();
    rs::SceneSources sources;
    sources.processing = [&](const json& snap, const json& node, const rs::SceneSources::ScrollCollector& collect) {
        seen_snapshot = snap;
        EXPECT_EQ(node, json({{"node_id", "n-2"}}));
        for (int i = 0; i < views; ++i) {
            json scene = {{"selected_array_index", 2}, {"recipe_id", 3001}};
            collect(scene, list.panel(), actual);
        }
        return rs::ProcessingSceneAnswer{missing};
    };
    const auto [candidate, view] = rs::recipe_scroll_scene(session, binding, actual, sources);
    EXPECT_EQ((*view)["pointer_semantics"]["delta"], 120);
    EXPECT_EQ(seen_snapshot["processing_route"], json({{"recipe_id", 3001}}));
    EXPECT_EQ(seen_snapshot["pending_input"], json({{"kind", "x"}}));
    EXPECT_EQ(seen_snapshot["selected_window"]["pid"], 4242);
    EXPECT_EQ(seen_snapshot["viewport"], json({{"width", 1920}, {"height", 1080}}));
    EXPECT_EQ(seen_snapshot["current_quest"], json({{"quest_id", 11}}));

    for (const auto& [count, reasons] : std::vector<std::pair<int, json>>{{0, json::array()}, {2, json::array()}, {1, {"x"}}}) {
        views = count;
        missing = reasons;
        EXPECT_EQ(error_text<MapReadPending>([&] { rs::recipe_scroll_scene(session, binding, actual, sources); }), rs::MSG_PROCESSING_CHANGED);
    }
}

}  // namespace
}  // namespace torvek2
