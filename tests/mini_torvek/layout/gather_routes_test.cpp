// The gathering detail card and the gathering scenes of the life scene resolver.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/layout_fixtures.hpp"
#include "fixtures/temp_dir.hpp"
#include "life_fixtures.hpp"
#include "mini_torvek/layout/gather_geometry.hpp"
#include "mini_torvek/layout/source_gather_detail.hpp"
#include "mini_torvek/layout/source_life_routes.hpp"

namespace mini_torvek {
namespace {

using life_fixtures::bounds;
using life_fixtures::canvas;
using life_fixtures::layout_error;
using life_fixtures::list_state;
using life_fixtures::snapshot_of;
using nlohmann::json;

class GatherDetail : public ::testing::Test {
protected:
    std::shared_ptr<const GatherDetailSource> load(const json& rules) {
        fixtures::write_text(dir / "detail.json", rules.dump());
        return GatherDetailSource::load(dir / "detail.json");
    }
    fixtures::TempDir dir;
};

TEST_F(GatherDetail, CardHeightsRepeatTheClientsSinglePrecisionArithmetic) {
    const auto source = load(life_fixtures::detail_rules());
    // A short left column leaves the height to the explain minimum: the name
    // and requirement texts do not matter.
    const GatherDetailLayout short_card = source->detail_layout("node-short");
    EXPECT_EQ(short_card.height, 332.0);
    EXPECT_EQ(short_card.explain_height, 160.0);
    EXPECT_EQ(short_card.name_height, 30.0);
    EXPECT_EQ(short_card.requirement_height, 22.0);
    EXPECT_EQ(short_card.description_lines, 1);
    EXPECT_EQ(*short_card.sheet_id, 7001);
    EXPECT_EQ(source->detail_layout("node-other").height, short_card.height);

    // Two spaces make an empty word whose space pushes the line past the
    // bound (102 fits 104.24, 108 does not): one stride more, rounded as floats.
    const GatherDetailLayout spaces = source->detail_layout("node-spaces");
    EXPECT_EQ(spaces.description_lines, 2);
    EXPECT_EQ(spaces.height, static_cast<double>(361.04001f));
    EXPECT_NE(spaces.height, 24 + 160 + 16 + (24 + 29.04) + 12 + 72 + 24.0);  // plain doubles differ

    // Three lines add two strides of f32(f32(26.4) x 1.1).
    const GatherDetailLayout three = source->detail_layout("node-three");
    EXPECT_EQ(three.description_lines, 3);
    EXPECT_EQ(three.height, static_cast<double>(390.08002f));

    // A tall requirement text (one unbreakable word and 43 more lines) sets
    // the explain area.
    const GatherDetailLayout tall = source->detail_layout("node-tall");
    EXPECT_EQ(tall.requirement_height, static_cast<double>(1270.7201f));
    EXPECT_EQ(tall.explain_height, static_cast<double>(1344.7201f));
    EXPECT_EQ(tall.height, static_cast<double>(1516.7201f));
}

TEST_F(GatherDetail, CardPlacementCentresWhatFitsAndKeepsTheMinimumMarginOtherwise) {
    const auto source = load(life_fixtures::detail_rules());
    // Available 1080 - 100 = 980 units; (980 - 361.04) / 2 - 20 = 289.48 rounds to 289.
    const GatherDetailParent centred = source->prepared_parent(canvas(1920, 1080), "node-spaces");
    EXPECT_EQ(centred.card, Rect(672, 309, 576, static_cast<double>(361.04001f)));
    const json& m = *centred.metadata;
    EXPECT_EQ(m["source_top_margin_ui"], 289.0);
    EXPECT_EQ(m["source_bottom_reservation_ui"], 100.0);
    EXPECT_EQ(m["source_scroll_viewport"], json({0.0, 0.0, 1920.0, 980.0}));
    EXPECT_EQ(m["source_detail_revision"], "fixture-detail-1");
    EXPECT_EQ(m["source_detail_sheet_id"], 7001);
    EXPECT_EQ(m["source_description_line_count"], 2);
    EXPECT_EQ(m["source_detail_scope"], "fixture scope");
    EXPECT_EQ(m["parent_basis"], "current-client-source-text-layout-and-caller");

    // At scale 1.5: 274.96 rounds to 275, and everything is scaled once.
    const GatherDetailParent scaled = source->prepared_parent(canvas(2880, 1620, 1.5), "node-three");
    EXPECT_EQ(scaled.card, Rect(1008, 442.5, 864, static_cast<double>(390.08002f) * 1.5));

    // Too tall to fit: the orientation's minimum margin (120 - 20), reaching below the safe area.
    const GatherDetailParent tall = source->prepared_parent(canvas(1920, 1080), "node-tall");
    EXPECT_EQ(tall.card.top(), 120);
    EXPECT_GT(tall.card.bottom(), 1080);
    EXPECT_EQ(source->prepared_parent(canvas(1080, 1920), "node-tall").card.top(), 200);

    // A given safe area moves the card.
    EXPECT_EQ(source->prepared_parent(canvas(1920, 1080), "node-short", Rect(100, 0, 1000, 1080)).card.left(), 312);
}

TEST_F(GatherDetail, Refusals) {
    const auto source = load(life_fixtures::detail_rules());
    EXPECT_EQ(layout_error([&] { source->detail_layout("node-missing"); }),
              "gather detail source row unavailable: node-missing");
    // A safe area no taller than the bottom reservation has no scroll viewport.
    EXPECT_EQ(layout_error([&] { source->prepared_parent(canvas(1920, 1080, 1, Rect(0, 0, 1920, 100)), "node-short"); }),
              "invalid height: 0");
    // Installation faults are not layout errors: the preparation stops.
    EXPECT_THROW(source->detail_layout("node-glyph"), std::runtime_error);
    json missing = life_fixtures::detail_rules();
    missing["layout"].erase("root_width");
    EXPECT_THROW(load(missing), std::runtime_error);
    json bad_code = life_fixtures::detail_rules();
    bad_code["fonts"]["Bold"]["advance"]["x65"] = 1;
    EXPECT_THROW(load(bad_code), std::runtime_error);
}

TEST(GatherThumbnail, ExclusionFollowsTheRuleAndRefusesAWrongForm) {
    const CanvasContext ctx = canvas(1920, 1080);
    const Rect card(100, 100, 576, 600);
    {
        const auto scope = execution_rules::use_snapshot(snapshot_of({{"coordinates.gather.requirement_thumbnail_ui", {104, 8, 128, 128}}}));
        const auto e = prepared_requirement_exclusions(ctx, fixtures::shipped_documents(), card, 0);
        ASSERT_EQ(e.size(), 1u);
        EXPECT_EQ(e[0], (std::array<double, 4>{492.0 / 1920, 108.0 / 1080, 620.0 / 1920, 236.0 / 1080}));
        EXPECT_EQ(prepared_requirement_exclusions(ctx, fixtures::shipped_documents(), card, 8)[0][1], 100.0 / 1080);  // follows the card scroll
        EXPECT_EQ(layout_error([&] { prepared_requirement_exclusions(ctx, fixtures::shipped_documents(), Rect(1500, 100, 576, 600), 0); }),
                  "rectangle is outside client");
    }
    for (const json& wrong : {json({104, 8, 128}), json({104, 8, 128, 0}), json({104, "8", 128, 128}), json(5)}) {
        const auto scope = execution_rules::use_snapshot(snapshot_of({{"coordinates.gather.requirement_thumbnail_ui", wrong}}));
        EXPECT_EQ(layout_error([&] { prepared_requirement_exclusions(ctx, fixtures::shipped_documents(), card, 0); }),
                  "geometry gather.requirement_thumbnail_ui must be four UI numbers x, y, width, "
                  "height with a positive size")
            << wrong;
    }
    const auto scope = execution_rules::use_snapshot(snapshot_of(json::object()));
    EXPECT_THROW(prepared_requirement_exclusions(ctx, fixtures::shipped_documents(), card, 0), ExecutionRuleError);
}

// ---- gathering scenes ----

json node_ids(int n) {
    json ids = json::array();
    for (int i = 0; i < n; ++i) ids.push_back("node-" + std::to_string(i));
    return ids;
}

TEST(GatherItems, NodeListRowsAndTheNotchPlanThatOnlyScrollsDown) {
    const CanvasContext ctx = canvas(1920, 1080);
    json state = list_state(node_ids(10));
    state["category_id"] = "daily";
    // Docked panel (1160, 300, 720, 780); viewport (1200, 356, 640, 724);
    // content 1474, so the list scrolls up to 750.
    auto rows = resolve_life_scene(ctx, fixtures::shipped_documents(), "gather.items", state);
    ASSERT_EQ(rows.size(), 11u);
    EXPECT_EQ(rows[0].first, "gather.item.node-0");
    EXPECT_EQ(rows[0].second.rect(), Rect(1200, 606, 640, 112));
    EXPECT_EQ(rows[3].second.rect(), Rect(1200, 966, 640, 112));
    EXPECT_TRUE(rows[3].second.visible());                            // centre 1022 inside
    EXPECT_EQ(*rows[3].second.visible_rect(), Rect(1200, 966, 640, 112));
    EXPECT_FALSE(rows[4].second.visible());                           // starts at 1086, below the client
    EXPECT_EQ(rows[10].first, "gather.list.scroll");
    EXPECT_EQ(rows[10].second.rect(), Rect(1508, 706, 24, 24));
    const json& m = rows[10].second.metadata();
    EXPECT_EQ(m["parent_rect"], json({1160.0, 300.0, 1880.0, 1080.0}));
    EXPECT_EQ(m["max_scroll_y"], 750.0);
    EXPECT_EQ(m["next_wheel_delta"], 0);

    // Twelve notches to bring the fourth node to the first row: 5, 5, 2.
    state["focus_id"] = "node-3";
    std::vector<std::int64_t> deltas;
    for (int step = 0; step < 5; ++step) {
        rows = resolve_life_scene(ctx, fixtures::shipped_documents(), "gather.items", state);
        const json& plan = rows.back().second.metadata();
        if (step == 0) {
            EXPECT_EQ(plan["focus_wheel_delta"], -1440);
            EXPECT_EQ(plan["focus_scroll_y"], 360.0);
        }
        deltas.push_back(plan["next_wheel_delta"].get<std::int64_t>());
        if (deltas.back() == 0) break;
        state["scroll_y"] = plan["next_scroll_y"];
    }
    EXPECT_EQ(deltas, (std::vector<std::int64_t>{-600, -600, -240, 0}));
    EXPECT_EQ(state["scroll_y"], 360.0);

    // A focus above the current offset plans nothing, even if it is out of view.
    state["scroll_y"] = 500;
    state["focus_id"] = "node-1";
    EXPECT_EQ(resolve_life_scene(ctx, fixtures::shipped_documents(), "gather.items", state).back().second.metadata()["next_wheel_delta"], 0);
}

TEST(GatherItems, Refusals) {
    const CanvasContext ctx = canvas(1920, 1080);
    const auto with = [&](const std::function<void(json&)>& edit) {
        json state = list_state(node_ids(2));
        state["category_id"] = "daily";
        edit(state);
        return layout_error([&] { resolve_life_scene(ctx, fixtures::shipped_documents(), "gather.items", state); });
    };
    const struct {
        std::function<void(json&)> edit;
        std::string message;
    } cases[] = {
        {[](json& s) { s["scroll_y"] = 0.0005; }, fixtures::NOTHING_THROWN},  // within the clamp tolerance
        {[](json& s) { s["scroll_y"] = 0.002; }, "skill-list scroll exceeds source content/viewport clamp"},
        {[](json& s) { s["scroll_x"] = 1; }, "LivingSkill list has only a nonnegative vertical offset"},
        {[](json& s) { s["scroll_y"] = -1; }, "LivingSkill list has only a nonnegative vertical offset"},
        {[](json& s) { s["focus_id"] = "node-9"; }, "focus_id is not in current skill array"},
        {[](json& s) { s.erase("category_id"); }, "gather.items: missing category_id"},
        {[](json& s) { s["category_id"] = "-x"; }, "explicit semantic life identity required: category_id"},
        {[](json& s) { s["parent_rect"] = {1500, 900, 720, 780}; }, "parent_rect must be a resolved physical client rectangle"},
        {[](json& s) {
             s["safe_area"] = {0, 0, 1000, 1080};
             s["parent_rect"] = {1100, 300, 720, 780};
         },
         "gather.items: missing visible skill viewport"},
    };
    for (const auto& c : cases) EXPECT_EQ(with(c.edit), c.message);
}

TEST(GatherCategories, CardsInTheProfileContentParent) {
    const CanvasContext ctx = canvas(1920, 1080);
    auto rows = resolve_life_scene(ctx, fixtures::shipped_documents(), "gather.categories", list_state(node_ids(9)));
    ASSERT_EQ(rows.size(), 9u);
    // Content parent (186, 116, 1692, 964); a landscape area flow of 1368 centred in it.
    EXPECT_EQ(rows[0].first, "gather.category.node-0");
    EXPECT_EQ(rows[0].second.rect(), Rect(348, 116, 164, 244));
    EXPECT_EQ(rows[8].second.rect(), Rect(348, 368, 164, 244));
    const json& m = rows[0].second.metadata();
    EXPECT_EQ(m["parent_rect"], json({186.0, 116.0, 1878.0, 1080.0}));
    EXPECT_EQ(m["area2_is_portrait"], false);
    EXPECT_EQ(m["candidate_assumptions"].size(), 1u);
    // A scroll of 252 units brings the second row to the first row's place.
    EXPECT_EQ(resolve_life_scene(ctx, fixtures::shipped_documents(), "gather.categories", list_state(node_ids(9), 252))[8].second.rect(),
              rows[0].second.rect());

    json portrait_area = list_state(node_ids(1));
    portrait_area["area2_is_portrait"] = true;
    portrait_area["flow_left"] = 400;
    const auto area = resolve_life_scene(ctx, fixtures::shipped_documents(), "gather.categories", portrait_area);
    EXPECT_EQ(area[0].second.rect().left(), 400);
    EXPECT_EQ(area[0].second.metadata()["columns"], 4);
    EXPECT_TRUE(area[0].second.metadata()["candidate_assumptions"].empty());

    EXPECT_EQ(layout_error([&] { resolve_life_scene(ctx, fixtures::shipped_documents(), "gather.categories", list_state(node_ids(1), -1)); }),
              "invalid scroll offset");
    portrait_area["area2_is_portrait"] = "yes";
    EXPECT_EQ(layout_error([&] { resolve_life_scene(ctx, fixtures::shipped_documents(), "gather.categories", portrait_area); }),
              "area2_is_portrait must be a boolean");
}

TEST(GatherTabs, ProfileTabsIncludeTheTitleAndStopAtSix) {
    const CanvasContext ctx = canvas(1920, 1080);
    const auto rows = resolve_life_scene(ctx, fixtures::shipped_documents(), "gather.tabs", {{"ordered_ids", {"info", "skills", "titles"}}});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].first, "gather.tab.skills");
    EXPECT_EQ(rows[0].second.rect(), Rect(24, 342, 112, 100));
    EXPECT_EQ(rows[1].second.rect(), Rect(24, 490, 112, 100));
    EXPECT_EQ(rows[0].second.metadata()["family"], "profile-tabs-mmml1354");
    EXPECT_EQ(layout_error([&] { resolve_life_scene(ctx, fixtures::shipped_documents(), "gather.tabs", {{"ordered_ids", node_ids(7)}}); }),
              "current ordered profile tab IDs required");
}

class GatherTravel : public GatherDetail {
protected:
    json state(const std::string& node, const std::string& kind) {
        return {{"node_id", node},          {"detail_confirmed", true}, {"requirement_met", true},
                {"link_confirmed", true},   {"settled", true},          {"scroll_y", 0},
                {"link_kind", kind}};
    }
    RuleSnapshotPtr rules = snapshot_of({{"coordinates.gather.requirement_thumbnail_ui", {104, 8, 128, 128}}});
};

TEST_F(GatherTravel, LinkAndObservationRowsOnTheComputedAndOnAGivenCard) {
    const auto scope = execution_rules::use_snapshot(rules);
    const auto source = load(life_fixtures::detail_rules());
    const CanvasContext ctx = canvas(1920, 1080);
    // Computed card (672, 324, 576, 332).
    const auto rows = resolve_life_scene(ctx, fixtures::shipped_documents(), "gather.travel", state("node-short", "nearby"), nullptr, nullptr, source.get());
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].first, "gather.travel");
    EXPECT_EQ(rows[0].second.rect(), Rect(728, 570, 27, 28));
    EXPECT_TRUE(rows[0].second.enabled());
    EXPECT_EQ(rows[1].first, "gather.detail.title");
    EXPECT_EQ(rows[1].second.rect(), Rect(728, 348, 464, 159));
    EXPECT_FALSE(rows[1].second.enabled());
    EXPECT_EQ(rows[1].second.metadata()["observation_only"], true);
    EXPECT_EQ(rows[2].second.rect(), Rect(728, 379, 464, 190));
    EXPECT_EQ(rows[3].first, "gather.detail.link");
    EXPECT_EQ(rows[3].second.rect(), Rect(720, 562, 480, 50));
    const json& m = rows[0].second.metadata();
    EXPECT_EQ(m["parent_rect"], json({672.0, 324.0, 1248.0, 656.0}));
    EXPECT_EQ(m["parent_basis"], "current-client-source-text-layout-and-caller");
    EXPECT_EQ(m["source_detail_revision"], "fixture-detail-1");
    EXPECT_EQ(m["candidate_assumptions"].size(), 4u);
    EXPECT_EQ(rows[2].second.metadata()["normalized_exclusions"][0][0], (960.0 + 104) / 1920);

    // A given card; the link follows the card scroll.
    json given = state("fishing-01", "fishing");
    given["parent_rect"] = {100, 100, 576, 600};
    given["scroll_y"] = 10;
    const auto on_card = resolve_life_scene(ctx, fixtures::shipped_documents(), "gather.travel", given, nullptr, nullptr, source.get());
    EXPECT_EQ(on_card[0].second.rect(), Rect(156, 604, 27, 28));
    EXPECT_EQ(on_card[3].second.rect(), Rect(148, 596, 480, 50));
    EXPECT_EQ(on_card[2].second.metadata()["scroll_y"], 10.0);
    EXPECT_EQ(on_card[0].second.metadata()["parent_basis"], "caller-supplied-source-parent");
    EXPECT_EQ(on_card[0].second.metadata()["candidate_assumptions"].size(), 3u);
}

TEST_F(GatherTravel, CentreOnTheLeftEdgeIsShownAndOnTheBottomEdgeHidden) {
    const auto scope = execution_rules::use_snapshot(rules);
    const CanvasContext ctx = canvas(1920, 1080);
    // On the card (0, 100, 637, 400) the link region is (86.5, 414, 27, 28), centre (100, 428).
    const auto shown = [&](json safe) {
        json s = state("node-short", "nearby");
        s["parent_rect"] = {0, 100, 637, 400};
        s["safe_area"] = std::move(safe);
        return resolve_life_scene(ctx, fixtures::shipped_documents(), "gather.travel", s)[0].second.visible();
    };
    EXPECT_TRUE(shown({100, 0, 1820, 1080}));
    EXPECT_FALSE(shown({0, 0, 1920, 428}));
    EXPECT_TRUE(shown({0, 0, 1920, 429}));
}

TEST_F(GatherTravel, Refusals) {
    const auto scope = execution_rules::use_snapshot(rules);
    const auto source = load(life_fixtures::detail_rules());
    const CanvasContext ctx = canvas(1920, 1080);
    const auto with = [&](json s) {
        return layout_error([&] { resolve_life_scene(ctx, fixtures::shipped_documents(), "gather.travel", s, nullptr, nullptr, source.get()); });
    };
    json s = state("fishing-01", "nearby");
    EXPECT_EQ(with(s), "gather detail identity/link kind mismatch");
    s = state("node-short", "fishing");
    EXPECT_EQ(with(s), "gather detail identity/link kind mismatch");
    s = state("node-short", "nearby");
    s["scroll_y"] = -1;
    EXPECT_EQ(with(s), "card scroll_y must be nonnegative");
    s = state("node-short", "nearby");
    s["settled"] = false;
    s["link_confirmed"] = false;
    EXPECT_EQ(with(s), "gather.travel: missing link_confirmed=true; settled=true");
    s = state("node-short", "nearby");
    s.erase("link_kind");
    EXPECT_EQ(with(s), "gather.travel: missing link_kind");
    EXPECT_EQ(with(state("node-missing", "nearby")), "gather detail source row unavailable: node-missing");
}

}  // namespace
}  // namespace mini_torvek
