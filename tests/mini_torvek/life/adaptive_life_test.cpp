// The life-skill screen observer's frame tests: row deduplication, caption
// matching, the exact recipe detail, the green action body and the queue
// rings of a facility, on drawn frames.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fixtures/game_frames.hpp"
#include "fixtures/route_pool_fixtures.hpp"
#include "mini_torvek/life/adaptive_life.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

TextRow row(std::string text, NormalizedRegion region, double score = 0.9) { return {std::move(text), region, score}; }

GameFrame frame_of(const cv::Mat& rgb) {
    return GameFrame(rgb, json{{"game_ui_nonlegacy", true}, {"game_frame_captured_at", 5.0}, {"game_layout_generation", 2}});
}

TEST(LifeRows, SameTextIsOneRowOnlyAboveTwoThirdsOverlap) {
    // The second box is shifted right: 70 % and 60 % of the first's area.
    const NormalizedRegion first{0.10, 0.10, 0.20, 0.12};
    const struct {
        double shift;
        std::string second_text;
        std::size_t rows;
    } cases[] = {
        {0.03, "철 광맥", 1},  // 70 % overlap, same compact text
        {0.04, "철 광맥", 2},  // 60 %
        {0.03, "구리 광맥", 2},  // 70 % but another text
    };
    for (const auto& c : cases) {
        const NormalizedRegion second{first[0] + c.shift, first[1], first[2] + c.shift, first[3]};
        const auto rows = unique_rows({{row("철광맥", first)}, {row(c.second_text, second)}}, 0.5);
        EXPECT_EQ(rows.size(), c.rows) << c.shift << " " << c.second_text;
    }
}

TEST(LifeRows, LowScoresAreDroppedAndRowsSortByTopThenLeft) {
    const auto rows = unique_rows({{row("c", {0.5, 0.3002, 0.6, 0.32}), row("faint", {0.1, 0.1, 0.2, 0.12}, 0.49)},
                                   {row("b", {0.1, 0.3004, 0.2, 0.32}), row("a", {0.7, 0.2, 0.8, 0.22})}},
                                  0.5);
    std::vector<std::string> texts;
    for (const TextRow& r : rows) texts.push_back(r.text);
    // 0.3002 and 0.3004 are one top to three decimals, so left decides.
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(LifeCaptions, FacilityTitleMayCarryItsSuffixAndLevel) {
    const std::string label = compact("금속 가공");
    const struct {
        std::string text;
        std::string role;
        bool matches;
    } cases[] = {
        {"금속 가공", "processing.heading", true},
        {"금속 가공 시설 Lv.3", "processing.heading", true},
        {"금속가공 lv12", "processing.heading", true},
        {"금속 가공 시설", "processing.heading", true},
        {"금속 가공 Lv.", "processing.heading", false},
        {"금속 가공 시설 이동", "processing.heading", false},
        {"금속 가공 레시피", "processing.heading", false},
        {"Lv.3 금속 가공", "processing.heading", false},
        {"금속 가공 시설 Lv.3", "processing.facility.travel", false},  // only the heading takes the suffix
    };
    for (const auto& c : cases) EXPECT_EQ(caption_matches(compact(c.text), label, c.role), c.matches) << c.text;
}

TEST(LifeCaptions, ACaptionFoundTwiceGivesNothing) {
    const GameFrame frame = frame_of(fixtures::FrameBuilder(1920, 1080).image());
    const std::vector<TextRow> one{row("금속 가공", {0.1, 0.1, 0.3, 0.14}), row("목재 가공", {0.1, 0.5, 0.3, 0.54})};
    const auto found = find_caption(one, {"금속 가공"}, "processing.heading", frame);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->label, "금속가공");
    EXPECT_EQ(found->source_region, (NormalizedRegion{0.1, 0.1, 0.3, 0.14}));
    EXPECT_EQ(found->target.role(), "processing.heading");
    // Shrunk by at most 2 px on each side, never past the row.
    EXPECT_NEAR(found->target.region()[0], 0.1 + 2.0 / 1920, 1e-12);
    EXPECT_NEAR(found->target.region()[1], 0.1 + 2.0 / 1080, 1e-12);

    std::vector<TextRow> two = one;
    two.push_back(row("금속 가공 시설 Lv.3", {0.5, 0.1, 0.7, 0.14}));
    EXPECT_FALSE(find_caption(two, {"금속 가공"}, "processing.heading", frame));
    EXPECT_FALSE(find_caption(one, {"가죽 가공"}, "processing.heading", frame));
}

TEST(LifeRecipes, DetailMustShowExactlyTheRecipesMaterials) {
    const std::vector<std::string> known{"철광석", "구리 광석", "목재", "특수 철광석"};
    const std::vector<std::string> iron{"철광석", "목재"};
    const auto body = [](std::vector<std::string> materials, std::string name = "철괴") {
        std::vector<TextRow> rows{row(name, {0.1, 0.10, 0.3, 0.13}), row("필요한 재료", {0.1, 0.20, 0.3, 0.23})};
        double top = 0.25;
        for (const std::string& m : materials) rows.push_back(row(m, {0.1, top, 0.3, top + 0.03})), top += 0.05;
        return rows;
    };
    EXPECT_TRUE(recipe_rows_match(body({"철광석", "목재"}), "철괴", iron, known));
    EXPECT_FALSE(recipe_rows_match(body({"철광석", "목재", "구리 광석"}), "철괴", iron, known));  // an extra material
    EXPECT_FALSE(recipe_rows_match(body({"철광석"}), "철괴", iron, known));                        // one missing
    EXPECT_FALSE(recipe_rows_match(body({"철광석", "목재"}, "구리괴"), "철괴", iron, known));     // another recipe
    // Unknown words below the caption (counts, notes) are not materials.
    EXPECT_TRUE(recipe_rows_match(body({"철광석", "목재", "보유 12"}), "철괴", iron, known));
    EXPECT_EQ(display_name("metal-iron-specific", "특수 철괴"), "철괴");
    EXPECT_EQ(display_name("metal-copper", "구리괴"), "구리괴");
}

TEST(LifeButtons, GreenBodyNeedsMoreThanItsShareOfGreenPixels) {
    // 100 x 10 region; the left `green` columns are button green.
    const struct {
        int green;
        fixtures::Rgb colour;
        bool enabled;
    } cases[] = {
        {29, {60, 170, 120}, true},
        {28, {60, 170, 120}, false},   // exactly 0.28 is not more
        {60, {60, 110, 80}, false},    // too dark: green 110 is not above 115
        {60, {150, 170, 120}, false},  // greyish: green not 1.15 times red
        {60, {60, 170, 165}, false},   // cyan-grey: green not 1.04 times blue
    };
    for (const auto& c : cases) {
        fixtures::FrameBuilder b(1000, 1000, {20, 20, 20});
        b.rect(cv::Rect(100, 100, c.green, 10), c.colour);
        EXPECT_EQ(green_caption(frame_of(b.image()), {0.1, 0.1, 0.2, 0.11}), c.enabled) << c.green;
    }
    EXPECT_FALSE(green_caption(frame_of(fixtures::FrameBuilder(100, 100).image()), {0.5, 0.5, 0.5, 0.6}));
}

// Four columns of 60 px cells on an 80 px stride, anchored at the bottom,
// five known slots: the upper row's four and the lower row's first.
QueueGridHint grid() {
    QueueGridHint hint;
    hint.client_size = {800, 600};
    hint.bounds = {100, 100, 400, 240};
    hint.cell_size = {60, 60};
    hint.stride = {80, 80};
    hint.maximum = 7;
    hint.queue_count = 5;
    return hint;
}

TEST(LifeQueueRings, HintsAreReadAsThePoolWritesThem) {
    const json written{{"bounds", {100, 100, 400, 240}}, {"cell_size", {60, 60}}, {"stride", {80, 80}},
                       {"maximum", 7},  {"client_size", {800, 600}},         {"queue_count", 5}};
    const auto hint = queue_grid_hint(written);
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->row_anchor, "bottom");
    EXPECT_EQ(hint->queue_count, 5);
    EXPECT_EQ(hint->bounds, grid().bounds);
    json top = written;
    top["row_anchor"] = "top";
    top["row_top_bounds"] = {90, 100};
    top["queue_count"] = nullptr;
    ASSERT_TRUE(queue_grid_hint(top));
    EXPECT_EQ(queue_grid_hint(top)->row_top_bounds, (std::pair<double, double>{90, 100}));
    EXPECT_FALSE(queue_grid_hint(top)->queue_count);
    const std::pair<const char*, json> broken[] = {
        {"maximum", 6.5}, {"queue_count", "5"}, {"row_anchor", "middle"}, {"bounds", {100, 100, 400}},
        {"client_size", {800.5, 600}}, {"stride", nullptr}, {"row_top_bounds", {90}},
    };
    for (const auto& [key, value] : broken) {
        json bad = written;
        bad[key] = value;
        EXPECT_FALSE(queue_grid_hint(bad)) << key;
    }
}

// The queue hint of every state each shipped pool prepares reads back, at
// that pool's client size.
TEST(LifeQueueRings, EveryShippedPoolsHintIsRead) {
    for (const fixtures::ShippedClient& client : fixtures::SHIPPED_CLIENTS) {
        for (const bool upgrade : {false, true}) {
            for (int count = 0; count <= 7; ++count) {
                json state = {{"upgrade_visible", upgrade}, {"move_visible", false}};
                if (count > 0) state["queue_count"] = count;
                const std::string where = std::string(client.name) + " " + state.dump();
                const PreparedRecord* row =
                    find_prepared_role(client.pool().bundle("processing.queue.observe", state), "processing.queue.hint");
                ASSERT_NE(row, nullptr) << where;
                const auto hint = queue_grid_hint(row->metadata().at("hint"));
                ASSERT_TRUE(hint) << where;
                EXPECT_EQ(hint->client_size, (std::pair<int, int>{client.width, client.height})) << where;
                if (count > 0) {
                    EXPECT_EQ(hint->queue_count, count) << where;
                }
            }
        }
    }
}

TEST(LifeQueueRings, ExpectedCentresOfABottomAnchoredGrid) {
    const auto centres = expected_slot_centres(grid(), 100);
    EXPECT_EQ(centres, (std::vector<std::pair<double, double>>{{130, 130}, {210, 130}, {290, 130}, {370, 130}, {130, 210}}));
}

cv::Mat rings(const std::vector<Circle>& circles, bool mark_first = false) {
    cv::Mat rgb(600, 800, CV_8UC3, cv::Scalar(30, 34, 40));
    for (const Circle& c : circles) {
        cv::circle(rgb, cv::Point(int(c[0]), int(c[1])), int(c[2]), cv::Scalar(220, 220, 220), 3, cv::LINE_AA);
    }
    if (mark_first) cv::rectangle(rgb, cv::Rect(int(circles[0][0]) - 8, int(circles[0][1]) - 8, 16, 16), cv::Scalar(200, 90, 40), -1);
    return rgb;
}

TEST(LifeQueueRings, GridTestsOnFoundRings) {
    const std::vector<Circle> five{{130, 130, 28}, {210, 130, 28}, {290, 130, 28}, {370, 130, 28}, {130, 210, 28}};
    const GameFrame frame = frame_of(rings(five, true));
    const auto slots = slots_of_circles(frame, grid(), five);
    ASSERT_EQ(slots.size(), 5u);
    EXPECT_EQ(slots[0].state, SlotState::nonempty);
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(slots[i].state, SlotState::empty) << i;  // a uniform inner disk
    EXPECT_EQ(slots[4].centre, (std::pair<double, double>{130, 210}));
    EXPECT_NEAR(slots[0].region[0], 102.0 / 800, 1e-12);

    const struct {
        std::string what;
        std::vector<Circle> circles;
    } failing[] = {
        {"lower row's second position", {{130, 130, 28}, {210, 130, 28}, {210, 210, 28}}},
        {"a sixth circle", {{130, 130, 28}, {210, 130, 28}, {290, 130, 28}, {370, 130, 28}, {130, 210, 28}, {210, 210, 28}}},
        {"radius 1.3 times another", {{130, 130, 22}, {210, 130, 28.6}}},
        {"off its centre by more than 0.1 cell", {{137, 130, 28}}},
        {"two rings on one centre", {{130, 130, 28}, {133, 130, 28}}},
        {"outside the capture", {{130, 20, 28}}},
    };
    for (const auto& c : failing) EXPECT_TRUE(slots_of_circles(frame, grid(), c.circles).empty()) << c.what;
    // Rings may leave expected slots open: the lower row alone is fine.
    EXPECT_EQ(slots_of_circles(frame, grid(), {{130, 210, 28}}).size(), 1u);
}

TEST(LifeQueueRings, DetectsDrawnRingsAndRefusesAHintOfAnotherSize) {
    const std::vector<Circle> five{{130, 130, 28}, {210, 130, 28}, {290, 130, 28}, {370, 130, 28}, {130, 210, 28}};
    const GameFrame frame = frame_of(rings(five, true));
    const auto slots = observed_slots(frame, grid());
    ASSERT_EQ(slots.size(), 5u);
    EXPECT_EQ(slots[0].state, SlotState::nonempty);
    EXPECT_EQ(slots[1].state, SlotState::empty);
    EXPECT_NEAR(slots[4].centre.first, 130, 3);
    EXPECT_NEAR(slots[4].centre.second, 210, 3);

    QueueGridHint other = grid();
    other.client_size = {1920, 1080};
    EXPECT_TRUE(observed_slots(frame, other).empty());
    QueueGridHint oblong = grid();
    oblong.cell_size = {60, 61};
    EXPECT_TRUE(observed_slots(frame, oblong).empty());
    QueueGridHint crowded = grid();
    crowded.queue_count = std::nullopt;
    crowded.maximum = 3;  // five rings cannot be three slots
    EXPECT_TRUE(observed_slots(frame, crowded).empty());
    EXPECT_TRUE(observed_slots(frame_of(rings({})), grid()).empty());
}

// The memo answers exactly what a fresh search answers, for each hint read
// on one capture, and never carries rings over to the next capture.
TEST(LifeQueueRings, OneSearchPerCaptureGivesTheSameAnswers) {
    const std::vector<Circle> five{{130, 130, 28}, {210, 130, 28}, {290, 130, 28}, {370, 130, 28}, {130, 210, 28}};
    const GameFrame frame = frame_of(rings(five, true));
    QueueGridHint unknown = grid();
    unknown.queue_count = std::nullopt;
    unknown.maximum = 7;
    QueueGridHint three = grid();
    three.queue_count = 3;  // five rings on a facility of three slots
    const auto same = [](const std::vector<SlotRecord>& a, const std::vector<SlotRecord>& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].centre != b[i].centre || a[i].radius != b[i].radius || a[i].state != b[i].state ||
                a[i].region != b[i].region) {
                return false;
            }
        }
        return true;
    };
    // Before the level is read the search may span more columns than the
    // facility has: a search of its own.
    QueueGridHint wide = unknown;
    wide.bounds = {100, 100, 560, 240};
    RingMemo memo;
    for (int pass = 0; pass < 2; ++pass) {
        for (const QueueGridHint& hint : {wide, grid(), unknown, three}) {
            EXPECT_TRUE(same(memo.observed_slots(frame, hint), observed_slots(frame, hint))) << pass;
        }
    }
    EXPECT_EQ(memo.observed_slots(frame, grid()).size(), 5u);
    EXPECT_TRUE(memo.observed_slots(frame, three).empty());
    EXPECT_TRUE(memo.observed_slots(frame_of(rings({})), grid()).empty());
}

}  // namespace
}  // namespace mini_torvek::life
