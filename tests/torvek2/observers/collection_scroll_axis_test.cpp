// The wheel axis of a collection list: the pinned axis source and its
// second source file, the wheel routes, the content's own axes from its
// world corners, the parent transforms' sign on the kit's native hierarchy
// and the notch direction toward a card off the visible span.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "fixtures/unity_ui.hpp"
#include "mini_torvek/memory/map_memory.hpp"
#include "mini_torvek/memory/native_readonly.hpp"
#include "mini_torvek/memory/ui_kit.hpp"
#include "torvek2/observers/collection_scroll_axis.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {

using fixtures::error_text;
using mini_torvek::MapReadPending;
using mini_torvek::MemoryValueError;
using nlohmann::json;
namespace fs = std::filesystem;
namespace csa = collection_scroll_axis;

constexpr const char* RECEIVER_REF = "data/r7-scroll-source/receiver.json";

// A data root holding the shipped axis source and its second file, as
// shipped; each root is loaded on its own.
struct AxisRoot {
    fixtures::TempDir dir;
    paths::RootSourceScope root{[path = dir.path()] { return path; }};
    AxisRoot() {
        for (const std::string_view ref : {csa::SOURCE_REF, std::string_view(RECEIVER_REF)}) put(ref, shipped(ref));
    }
    static std::string shipped(std::string_view ref) { return base::read_file(fs::path(TORVEK_BIN_DIR) / std::string(ref)); }
    void put(std::string_view ref, const std::string& bytes) { fixtures::write_text(dir / std::string(ref), bytes); }
};

// A vertical list's binding as the receiver binding hands it on.
json vertical_binding(int parent_sign = 1) {
    return {{"scroll_constraint", 1},   {"scroll_direction", 0}, {"compound", 4096},           {"handler", 4104},
            {"control", 4112},          {"adapter_type", "ScrollContentVerticalAxisAdapter"}, {"adapter_position_sign", -1},
            {"wheel_parent_screen_sign", parent_sign}};
}

json corners(std::vector<std::vector<double>> points) {
    json out = json::array();
    for (const auto& p : points) out.push_back(p);
    return out;
}

TEST(CollectionScrollAxis, TheShippedSourceIsPinnedWithItsReceiverFile) {
    AxisRoot shipped;
    EXPECT_EQ(csa::SOURCE_HASH, base::sha256_hex(AxisRoot::shipped(csa::SOURCE_REF)));
    const json& source = csa::axis_source(shipped.dir.path());
    EXPECT_EQ(source.at("source_ref"), RECEIVER_REF);
    EXPECT_TRUE(source.at("provenance").is_string());
    const json vertical = csa::source_axis(shipped.dir.path(), 1, 0);
    EXPECT_EQ(vertical.at("axis_index"), 1);
    EXPECT_EQ(vertical.at("compound"), "verticalAxisCompound");
    EXPECT_EQ(csa::source_axis(shipped.dir.path(), 2, 1).at("axis_index"), 0);
    // A pair no route holds, or a route's values taken as other types.
    EXPECT_EQ(error_text<MapReadPending>([&] { csa::source_axis(shipped.dir.path(), 1, 1); }), csa::MSG_ROUTE);
    EXPECT_EQ(error_text<MapReadPending>([&] { csa::source_axis(shipped.dir.path(), "1", 0); }), csa::MSG_ROUTE);
}

TEST(CollectionScrollAxis, AnotherSourceIsRefusedAndTriedAgainOnTheNextCall) {
    struct Case {
        const char* name;
        std::string_view ref;
        std::string_view message;
    };
    const Case cases[] = {
        {"one byte of the axis source changed", csa::SOURCE_REF, csa::MSG_SOURCE_CHANGED},
        {"one byte of the receiver source changed", RECEIVER_REF, csa::MSG_RECEIVER_SOURCE_CHANGED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AxisRoot k;
        std::string bytes = AxisRoot::shipped(c.ref);
        bytes[bytes.find("provenance") + 1] ^= 0x20;
        k.put(c.ref, bytes);
        EXPECT_EQ(error_text<MemoryValueError>([&] { csa::axis_source(k.dir.path()); }), c.message);
        // Every route lookup stands on the source.
        EXPECT_EQ(error_text<MemoryValueError>([&] { csa::source_axis(k.dir.path(), 1, 0); }), c.message);
        k.put(c.ref, AxisRoot::shipped(c.ref));
        EXPECT_EQ(csa::source_axis(k.dir.path(), 1, 0).at("axis_index"), 1);
    }
    AxisRoot missing;
    fs::remove(missing.dir / RECEIVER_REF);
    EXPECT_EQ(error_text<MemoryValueError>([&] { csa::axis_source(missing.dir.path()); }), csa::MSG_RECEIVER_SOURCE_CHANGED);
}

// Corner 0 is the rectangle's (x, y), corner 1 its (x + width, y) and
// corner 3 its (x, y + height), in world space where y grows upward.
TEST(CollectionScrollAxis, TheContentsOwnAxesFromItsWorldCorners) {
    AxisRoot shipped;
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        json corners;
        json binding;
        int layout_sign;
        int wheel_sign;
    };
    json horizontal = vertical_binding();
    horizontal["scroll_constraint"] = 2;
    horizontal["scroll_direction"] = 1;
    horizontal["adapter_position_sign"] = 1;
    const Case cases[] = {
        // Layout y grows up the screen, screen y down: -1; the vertical
        // route's native sign -1 times the adapter's -1.
        {"upright", corners({{0, 0, 0}, {100, 0, 0}, {100, 50, 0}, {0, 50, 0}}), vertical_binding(), -1, 1},
        {"corner 3 below corner 0", corners({{0, 50, 0}, {100, 50, 0}, {100, 0, 0}, {0, 0, 0}}), vertical_binding(), 1, 1},
        {"a parent of the other sign", corners({{0, 0, 0}, {100, 0, 0}, {100, 50, 0}, {0, 50, 0}}), vertical_binding(-1), -1, -1},
        {"left to right", corners({{0, 0, 0}, {100, 0, 0}, {100, 50, 0}, {0, 50, 0}}), horizontal, 1, 1},
        {"right to left", corners({{100, 0, 0}, {0, 0, 0}, {0, 50, 0}, {100, 50, 0}}), horizontal, -1, 1},
        {"a lean inside the tolerance", corners({{0, 0, 0}, {100, 0.000009, 0}, {100, 50, 0}, {0.000009, 50, 0}}), vertical_binding(), -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const json axis = csa::projected_axis(shipped.dir.path(), c.corners, c.binding);
        EXPECT_EQ(axis.at("layout_to_screen_sign"), c.layout_sign);
        EXPECT_EQ(axis.at("wheel_to_screen_sign"), c.wheel_sign);
        EXPECT_EQ(axis.at("screen_axis"), c.binding.at("scroll_constraint") == 1 ? "y" : "x");
        EXPECT_EQ(axis.at("adapter_type"), c.binding.at("adapter_type"));
        EXPECT_EQ(axis.at("handler_pointer"), 4104);
        EXPECT_EQ(axis.at("source_ref"), csa::SOURCE_REF);
        EXPECT_EQ(axis.at("source_revision"), csa::SOURCE_HASH);
    }

    const struct {
        const char* name;
        json corners;
        std::string_view message;
    } refusals[] = {
        {"turned 90 degrees", corners({{0, 0, 0}, {0, 100, 0}, {-50, 100, 0}, {-50, 0, 0}}), csa::MSG_ROTATED},
        {"leaning past the tolerance", corners({{0, 0, 0}, {100, 0.00002, 0}, {100, 50, 0}, {0, 50, 0}}), csa::MSG_ROTATED},
        {"turned out of the screen plane", corners({{0, 0, 0}, {100, 0, 1}, {100, 50, 1}, {0, 50, 0}}), csa::MSG_ROTATED},
        {"no width", corners({{0, 0, 0}, {0, 0, 0}, {0, 50, 0}, {0, 50, 0}}), csa::MSG_ROTATED},
        {"three corners", corners({{0, 0, 0}, {100, 0, 0}, {100, 50, 0}}), csa::MSG_BASIS},
        {"a corner of two values", corners({{0, 0}, {100, 0, 0}, {100, 50, 0}, {0, 50, 0}}), csa::MSG_BASIS},
        {"an infinite corner", corners({{0, 0, 0}, {inf, 0, 0}, {100, 50, 0}, {0, 50, 0}}), csa::MSG_BASIS},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(error_text<MapReadPending>([&] { csa::projected_axis(shipped.dir.path(), r.corners, vertical_binding()); }), r.message);
    }
    json unrouted = vertical_binding();
    unrouted["scroll_direction"] = 7;
    EXPECT_EQ(error_text<MapReadPending>([&] { csa::projected_axis(shipped.dir.path(), corners({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}}), unrouted); }),
              csa::MSG_ROUTE);
}

TEST(CollectionScrollAxis, OneNotchTowardACardOffTheVisibleSpan) {
    const json up = {{"wheel_to_screen_sign", 1}};
    const json down = {{"wheel_to_screen_sign", -1}};
    const std::vector<double> visible = {10.0, 30.0, 20.0};
    const struct {
        const char* name;
        json axis;
        double target;
        std::optional<std::int64_t> delta;
    } cases[] = {
        {"inside the span", up, 25.0, std::nullopt},
        {"on the lowest visible centre", up, 10.0, std::nullopt},
        {"within the tolerance below", up, 10.0 - 0.00009, std::nullopt},
        {"within the tolerance above", up, 30.0 + 0.00009, std::nullopt},
        {"past the tolerance below", up, 10.0 - 0.00011, 120},
        {"below, the other wheel sign", down, 2.0, -120},
        {"past the tolerance above", up, 30.0 + 0.00011, -120},
        {"above, the other wheel sign", down, 45.0, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(csa::scroll_direction(c.axis, c.target, visible), c.delta);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        json axis;
        double target;
        std::vector<double> visible;
    } refusals[] = {
        {"no visible card", up, 5.0, {}},
        {"a target that is not a number", up, nan, visible},
        {"a visible centre that is not a number", up, 5.0, {10.0, nan}},
        {"a wheel sign of 0", {{"wheel_to_screen_sign", 0}}, 5.0, visible},
        {"a wheel sign of 2", {{"wheel_to_screen_sign", 2}}, 5.0, visible},
        {"no wheel sign", json::object(), 5.0, visible},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(error_text<MemoryValueError>([&] { csa::scroll_direction(r.axis, r.target, r.visible); }), csa::MSG_DIRECTION);
    }
}

TEST(CollectionScrollAxis, LayoutCentresByPivotAndTheirOrientation) {
    const std::array<double, 2> position{100, -40}, size{80, 30};
    const struct {
        json pivot;
        std::array<double, 2> centre;
    } cases[] = {
        {{0, 0}, {140, -55}},  // position + (width / 2, -height / 2)
        {{1, 1}, {100, -40}},  // the position itself
        {{2, 2}, {60, -25}},   // position + (-width / 2, height / 2)
        {{0, 2}, {140, -25}},
        {{2, 1}, {60, -40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pivot.dump());
        EXPECT_EQ(csa::layout_center(position, size, c.pivot), c.centre);
    }
    for (const json& pivot : {json{3, 1}, json{1, -1}, json{1}, json{1, 1.5}, json(nullptr)}) {
        SCOPED_TRACE(pivot.dump());
        EXPECT_EQ(error_text<MemoryValueError>([&] { csa::layout_center(position, size, pivot); }), csa::MSG_PIVOT);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::array<double, 2> extents[][2] = {{{0, 0}, {0, 30}}, {{0, 0}, {80, -1}}, {{nan, 0}, {80, 30}}, {{0, 0}, {80, nan}}};
    for (const auto& e : extents) {
        EXPECT_EQ(error_text<MapReadPending>([&] { csa::layout_center(e[0], e[1], json{1, 1}); }), csa::MSG_EXTENT);
    }

    const struct {
        std::vector<double> centres;
        int orientation;
    } orders[] = {
        {{}, 1}, {{5}, 1}, {{1, 2, 2, 7}, 1}, {{7, 2, 2, 1}, -1}, {{3, 3}, 1}, {{1, 3, 2}, 0}, {{3, 1, 2}, 0},
    };
    for (const auto& o : orders) EXPECT_EQ(csa::orientation(o.centres), o.orientation) << json(o.centres).dump();
}

// The content is entry 0 of a kit hierarchy, under the given parents
// (innermost first).
TEST(CollectionScrollAxis, TheParentTransformsSignOnTheNativeHierarchy) {
    AxisRoot shipped;
    const fixtures::ShippedResourceScope resources;
    const float half = std::sqrt(0.5f);
    const fixtures::Trs turned_180{{0, 0, 0}, {0, 0, 1, 0}};
    const fixtures::Trs turned_90{{0, 0, 0}, {0, 0, half, half}};
    const fixtures::Trs moved_and_scaled{{300, -20, 0}, {0, 0, 0, 1}, {2, 0.5f, 1}};
    const struct {
        const char* name;
        std::vector<fixtures::Trs> parents;
        int x_sign, y_sign;
    } cases[] = {
        {"an upright parent", {{}}, 1, -1},
        {"a parent moved and scaled", {moved_and_scaled}, 1, -1},
        {"a parent turned 180 degrees about depth", {turned_180}, -1, 1},
        {"two turns of 180 degrees", {turned_180, turned_180}, 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mini_torvek::testing::UiKit k;
        const std::uint64_t content = k.rect_under({0, 0, 100, 50}, {}, c.parents);
        auto ui = k.ui();
        EXPECT_EQ(csa::parent_screen_sign(*k.session, ui, content, 0), c.x_sign);
        EXPECT_EQ(csa::parent_screen_sign(*k.session, ui, content, 1), c.y_sign);
    }

    {
        // Turned 180 degrees, the content's own corners run right to left
        // and top down, and the parent sign turns the wheel with them.
        mini_torvek::testing::UiKit k;
        const std::uint64_t content = k.rect_under({0, 0, 100, 50}, {}, {turned_180});
        auto ui = k.ui();
        const json world = ui.rect_world(content).at("corners_world");
        json horizontal = vertical_binding(csa::parent_screen_sign(*k.session, ui, content, 0));
        horizontal["scroll_constraint"] = 2;
        horizontal["scroll_direction"] = 1;
        horizontal["adapter_position_sign"] = 1;
        const json turned = csa::projected_axis(shipped.dir.path(), world, horizontal);
        EXPECT_EQ(turned.at("layout_to_screen_sign"), -1);
        EXPECT_EQ(turned.at("wheel_to_screen_sign"), -1);
        EXPECT_EQ(csa::projected_axis(shipped.dir.path(), world, vertical_binding(csa::parent_screen_sign(*k.session, ui, content, 1))).at("layout_to_screen_sign"), 1);
    }
    {
        mini_torvek::testing::UiKit k;
        const std::uint64_t content = k.rect_under({0, 0, 100, 50}, {}, {turned_90});
        auto ui = k.ui();
        EXPECT_EQ(error_text<MapReadPending>([&] { csa::parent_screen_sign(*k.session, ui, content, 0); }), csa::MSG_PARENT_ROTATED);
        EXPECT_EQ(error_text<MapReadPending>([&] { csa::projected_axis(shipped.dir.path(), ui.rect_world(content).at("corners_world"), vertical_binding()); }),
                  csa::MSG_ROTATED);
    }
    {
        mini_torvek::testing::UiKit k;
        const std::uint64_t content = k.rect_under({0, 0, 100, 50}, {});
        auto ui = k.ui();
        EXPECT_EQ(error_text<MapReadPending>([&] { csa::parent_screen_sign(*k.session, ui, content, 1); }), csa::MSG_NO_PARENT);
    }
    {
        // A parent chain of 128 ancestors, and one that comes back to a
        // parent already walked: no sign. The content's world rectangle,
        // read first, already refuses such an ancestry (its own bound is
        // below this walk's), so the walk's own refusal is not reached.
        const struct {
            const char* name;
            std::int32_t parents;
            bool loop;
        } chains[] = {{"128 ancestors", 128, false}, {"a loop", 3, true}};
        for (const auto& chain : chains) {
            SCOPED_TRACE(chain.name);
            mini_torvek::testing::UiKit k;
            const std::uint64_t h = k.scene.hierarchy(200);
            k.scene.transform(h, 0, 1);
            for (std::int32_t i = 1; i <= chain.parents; ++i) k.scene.transform(h, i, i < chain.parents ? i + 1 : chain.loop ? 1 : -1);
            const std::uint64_t content = k.scene.managed("RectTransform", k.scene.native_rect_transform(h, 0, {0, 0, 100, 50}));
            auto ui = k.ui();
            EXPECT_EQ(error_text<MemoryValueError>([&] { csa::parent_screen_sign(*k.session, ui, content, 1); }),
                      "Current native transform ancestry exceeds bounded source traversal");
        }
    }
}

// The screen sign of layout y from the content's world corners: upright
// layout y grows up the screen (-1); turned 180 degrees it grows down (+1).
TEST(CollectionScrollAxis, TheLayoutsScreenSignFromTheContentsWorldCorners) {
    const fixtures::ShippedResourceScope resources;
    const struct {
        const char* name;
        std::vector<fixtures::Trs> parents;
        int sign;
    } cases[] = {
        {"upright", {{}}, -1},
        {"turned 180 degrees about depth", {{{0, 0, 0}, {0, 0, 1, 0}}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mini_torvek::testing::UiKit k;
        const std::uint64_t content = k.rect_under({0, 0, 100, 50}, {}, c.parents);
        auto ui = k.ui();
        EXPECT_EQ(csa::layout_screen_sign(ui.rect_world(content).at("corners_world")), c.sign);
    }
    EXPECT_EQ(csa::layout_screen_sign(corners({{0, 50, 0}, {100, 50, 0}, {100, 0, 0}, {0, 0, 0}})), 1);
    EXPECT_EQ(error_text<MapReadPending>([] { csa::layout_screen_sign(corners({{0, 0, 0}, {0, 100, 0}, {-50, 100, 0}, {-50, 0, 0}})); }),
              csa::MSG_ROTATED);
    EXPECT_EQ(error_text<MapReadPending>([] { csa::layout_screen_sign(corners({{0, 0, 0}, {100, 0, 0}})); }), csa::MSG_BASIS);
}

}  // namespace
}  // namespace torvek2
