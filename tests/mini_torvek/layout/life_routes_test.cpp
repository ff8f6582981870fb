// The life scene resolver: entry checks, the batch, processing lists and their
// scroll plans, crafting tabs, facility actions and the storage popup.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/layout_fixtures.hpp"
#include "base/json.hpp"
#include "life_fixtures.hpp"
#include "mini_torvek/layout/source_life_routes.hpp"
#include "mini_torvek/layout/source_processing_storage.hpp"

namespace mini_torvek {
namespace {

using life_fixtures::canvas;
using life_fixtures::layout_error;
using life_fixtures::list_state;
using nlohmann::json;

json ids(const char* prefix, int n) {
    json out = json::array();
    for (int i = 1; i <= n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

const json& last_metadata(const LifeRouteGeometries& rows) { return rows.back().second.metadata(); }

TEST(LifeScenes, EntryChecksAndScenesWithoutAFormula) {
    const CanvasContext ctx = canvas(1920, 1080);
    const json confirm = {{"facility_id", "wood"}, {"owned_travel_request", true}, {"question_confirmed", true}, {"settled", true}};
    const auto with_safe = [&](json safe) {
        json state = confirm;
        state["safe_area"] = std::move(safe);
        return layout_error([&] { resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.travel.confirm", state); });
    };
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.tabs", json::array()); },
         "explicit CanvasContext and life scene state required"},
        {[&] { resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.register.legacy_prefab", json::object()); },
         "processing.register.legacy_prefab: missing CraftFacilityUI_RecipeItemDetail_Landscape active parent magnet"},
        {[&] { resolve_life_scene(ctx, fixtures::shipped_documents(), "snack.result", json::object()); },
         "snack.result: missing separate TitledScrollUI_Craft_Result caller/parent binding"},
        {[&] { resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.unknown", json::object()); },
         "processing.unknown: missing saved source formula for this named life scene"},
        {[&] { resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.travel.confirm", {{"facility_id", "wood"}}); },
         "processing.travel.confirm: missing owned_travel_request; question_confirmed; settled"},
    };
    for (const auto& c : cases) EXPECT_EQ(layout_error(c.call), c.message);
    // A present but empty safe area is refused rather than replaced by the canvas one.
    for (const json& bad : {json(nullptr), json({0, 0, 1921, 1080}), json({0, 0, 0, 10}), json("all")}) {
        EXPECT_EQ(with_safe(bad), "safe_area must be a resolved physical client rectangle") << bad;
    }
    try {
        resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.travel.confirm", {{"facility_id", "wood"}, {"settled", true}});
        ADD_FAILURE() << "nothing thrown";
    } catch (const LifeGeometryUnavailable& e) {
        EXPECT_EQ(e.scene(), "processing.travel.confirm");
        EXPECT_EQ(e.missing_inputs(), (std::vector<std::string>{"owned_travel_request", "question_confirmed"}));
    }
}

TEST(LifeScenes, SharedStateChecks) {
    const CanvasContext ctx = canvas(1920, 1080);
    const auto registration = [&](const std::function<void(json&)>& edit) {
        json state = {{"facility_id", "wood"}, {"recipe_id", "wood-01"}, {"local_detail", true},
                      {"register_enabled", true}, {"settled", true}, {"scroll_y", 0}};
        edit(state);
        return layout_error([&] { resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.register", state); });
    };
    const auto facilities = [&](json ordered, json scroll_x = 0) {
        return layout_error([&] {
            resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.facilities", {{"ordered_ids", ordered}, {"scroll_x", scroll_x}, {"scroll_y", 0}});
        });
    };
    json many = ids("f", 513);
    const struct {
        std::string got;
        std::string message;
    } cases[] = {
        {registration([](json& s) { s["recipe_id"] = "_r"; }), "explicit semantic life identity required: recipe_id"},
        {registration([](json& s) {
             s["recipe_id"] = std::string(97, 'r');
             s["facility_id"] = 7;
         }),
         "explicit semantic life identity required: facility_id, recipe_id"},
        {registration([](json& s) { s["settled"] = "yes"; }), "life scene flags must be explicit booleans"},
        {registration([](json& s) {
             s["settled"] = false;
             s["local_detail"] = false;
         }),
         "processing.register: missing local_detail=true; settled=true"},
        {registration([](json& s) { s["scroll_y"] = nullptr; }), "processing.register: missing scroll_y"},
        {facilities(many), "ordered_ids must be a bounded nonempty sequence of unique semantic IDs"},
        {facilities(json::array()), "ordered_ids must be a bounded nonempty sequence of unique semantic IDs"},
        {facilities({"a", "b", "a"}), "ordered_ids must be a bounded nonempty sequence of unique semantic IDs"},
        {facilities({"_a"}), "ordered_ids must be a bounded nonempty sequence of unique semantic IDs"},
        {facilities({"a"}, "1"), "scroll_x must be finite physical client pixels"},
        {facilities({"a"}, true), "scroll_x must be finite physical client pixels"},
        {layout_error([&] {
             json s = list_state({"a"});
             s["parent_rect"] = {0, 0, 100, 2000};
             resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.facilities", s);
         }),
         "parent_rect must be a resolved physical client rectangle"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.message);
    many.erase(many.begin());
    EXPECT_EQ(facilities(many), fixtures::NOTHING_THROWN);  // 512 ids pass
}

// The batch signature as documented: the canonical JSON digest of the scene,
// client, scale, safe area and every record before the signature is added.
std::string documented_signature(const LifeRouteGeometries& rows, const CanvasContext& ctx, const std::string& scene) {
    json records = json::object();
    for (const auto& [role, g] : rows) {
        json m = g.metadata();
        m.erase("calculation_signature");
        m.erase("revision");
        records[role] = {{"rect", life_fixtures::bounds(g.rect())}, {"visible", g.visible()}, {"enabled", g.enabled()},
                         {"metadata", m}};
    }
    const Rect safe = ctx.safe_rect();
    return base::sha256_hex(base::dump_canonical({{"revision", LIFE_ROUTES_REVISION},
                                                   {"scene", scene},
                                                   {"client", {ctx.viewport().width(), ctx.viewport().height()}},
                                                   {"scale", ctx.scale()},
                                                   {"safe", life_fixtures::bounds(safe)},
                                                   {"records", records}}));
}

TEST(LifeScenes, EveryRowCarriesTheRevisionAndTheBatchSignature) {
    const CanvasContext ctx = canvas(1920, 1080);
    const json state = list_state(ids("f", 3));
    const auto rows = resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.facilities", state);
    const std::string signature = rows[0].second.metadata()["calculation_signature"];
    EXPECT_EQ(signature, documented_signature(rows, ctx, "processing.facilities"));
    for (const auto& [role, g] : rows) {
        EXPECT_EQ(g.metadata()["revision"], LIFE_ROUTES_REVISION) << role;
        EXPECT_EQ(g.metadata()["calculation_signature"], signature) << role;
        EXPECT_EQ(g.ocr_rect(), g.visible_rect()) << role;
        EXPECT_EQ(g.metadata()["runtime_click_approved"], false) << role;
    }
    EXPECT_EQ(resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.facilities", state), rows);
    json relabelled = state;
    relabelled["order_basis"] = "catalogue";
    EXPECT_NE(resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.facilities", relabelled)[0].second.metadata()["calculation_signature"],
              signature);
}

TEST(ProcessingFacilities, CardsAndTheirScrollPlan) {
    const CanvasContext ctx = canvas(1920, 1080);
    json state = list_state(ids("f", 6));
    const auto rows = resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.facilities", state);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].first, "processing.facility.f1");
    EXPECT_EQ(rows[0].second.rect(), Rect(168.5, 80, 336, 490));
    EXPECT_EQ(*rows[0].second.visible_rect(), Rect(168.5, 96, 336, 474));  // clipped by the content parent
    EXPECT_TRUE(rows[0].second.visible());
    EXPECT_EQ(rows[5].second.rect(), Rect(168.5, 570, 336, 490));  // the second row starts where the first does
    const json& m = rows[0].second.metadata();
    EXPECT_EQ(m["columns"], 5);
    EXPECT_EQ(m["filler_count"], 4);
    EXPECT_EQ(m["parent_rect"], json({160.0, 96.0, 1888.0, 1080.0}));
    EXPECT_EQ(m["item_index"], 0);
    EXPECT_EQ(m["order_basis"], "caller-current-array");

    // Content (2 x 490 - 16 + 60) = 1024 in a 984-high parent: 40 to scroll,
    // a reset budget of ceil(40 / 30) + 2 = 4 notches. Walk from the reset.
    state["focus_id"] = "f6";
    state["scroll_phase"] = "reset";
    auto walk = resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.facilities", state);
    ASSERT_EQ(walk.back().first, "processing.facilities.scroll");
    const json plan = last_metadata(walk);
    EXPECT_EQ(walk.back().second.rect(), Rect(160, 96, 1728, 984));
    EXPECT_EQ(plan["content_height"], 1024.0);
    EXPECT_EQ(plan["max_scroll_y"], 40.0);
    EXPECT_EQ(plan["next_wheel_delta"], 480);
    EXPECT_EQ(plan["next_scroll_phase"], "seek");
    EXPECT_EQ(plan["reset_remaining_notches"], 0);
    EXPECT_EQ(plan["source_scroll_offset_known"], false);
    EXPECT_EQ(plan["item_id"], "f6");
    for (std::size_t i = 0; i + 1 < walk.size(); ++i) EXPECT_FALSE(walk[i].second.enabled()) << walk[i].first;
    EXPECT_TRUE(walk.back().second.enabled());

    // Seek: the desired 227 is clamped to 40 and rounded to one 30-unit step.
    state["scroll_phase"] = plan["next_scroll_phase"];
    state["scroll_y"] = plan["next_scroll_y"];
    state["reset_remaining_notches"] = plan["reset_remaining_notches"];
    walk = resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.facilities", state);
    EXPECT_EQ(last_metadata(walk)["next_wheel_delta"], -120);
    EXPECT_EQ(last_metadata(walk)["next_scroll_y"], 30.0);
    EXPECT_TRUE(walk[0].second.enabled());
    state["scroll_y"] = 30;
    EXPECT_EQ(last_metadata(resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.facilities", state))["next_wheel_delta"], 0);
}

TEST(ProcessingFacilities, ResetStepsSaturateAtFiveNotches) {
    const CanvasContext ctx = canvas(1920, 1080);
    // A list that fits: no budget, the reset ends at once and seeking plans nothing.
    json fits = list_state(ids("f", 5));
    fits["focus_id"] = "f5";
    fits["scroll_phase"] = "reset";
    const json first = last_metadata(resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.facilities", fits));
    EXPECT_EQ(first["max_scroll_y"], 0.0);
    EXPECT_EQ(first["next_wheel_delta"], 0);
    EXPECT_EQ(first["next_scroll_phase"], "seek");
    fits["scroll_phase"] = "seek";
    EXPECT_EQ(last_metadata(resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.facilities", fits))["next_wheel_delta"], 0);

    // Twelve reset notches due: 5, 5 and 2, then seek.
    json state = list_state(ids("f", 15));
    state["focus_id"] = "f1";
    state["scroll_phase"] = "reset";
    state["reset_remaining_notches"] = 12;
    std::vector<std::pair<std::int64_t, std::string>> steps;
    while (state["scroll_phase"] == "reset") {
        const json plan = last_metadata(resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.facilities", state));
        steps.emplace_back(plan["next_wheel_delta"], plan["next_scroll_phase"]);
        state["scroll_phase"] = plan["next_scroll_phase"];
        state["reset_remaining_notches"] = plan["reset_remaining_notches"];
    }
    EXPECT_EQ(steps, (std::vector<std::pair<std::int64_t, std::string>>{{600, "reset"}, {600, "reset"}, {240, "seek"}}));
}

// Twenty recipes in two columns under a given parent (0, 100, 400, h): the
// third card's centre lies 244 + 116 below the parent top, 1890 to scroll at h 570.
json recipe_state(double parent_height, double scroll_y = 0) {
    json state = list_state(ids("r", 20), scroll_y);
    state["facility_id"] = "wood";
    state["subtract_padding"] = true;
    state["parent_rect"] = {0, 100, 400, parent_height};
    state["focus_id"] = "r3";
    return state;
}

TEST(ProcessingRecipes, SeekRoundsToWholeStepsHalfToEvenAndMovesAtMostFiveNotches) {
    const CanvasContext ctx = canvas(1920, 1080);
    const json two_and_a_half = last_metadata(resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.recipes", recipe_state(570)));
    EXPECT_EQ(two_and_a_half["max_scroll_y"], 1890.0);
    EXPECT_EQ(two_and_a_half["next_wheel_delta"], -240);  // 75 = 2.5 steps rounds to 2
    EXPECT_EQ(two_and_a_half["next_scroll_y"], 60.0);
    EXPECT_EQ(last_metadata(resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.recipes", recipe_state(510)))["next_wheel_delta"],
              -480);  // 105 = 3.5 steps rounds to 4
    // The focus above the current offset: the list moves back up, 5 notches at most.
    const json back = last_metadata(resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.recipes", recipe_state(570, 600)));
    EXPECT_EQ(back["next_wheel_delta"], 600);
    EXPECT_EQ(back["next_scroll_y"], 450.0);
    EXPECT_EQ(back["facility_id"], "wood");
}

TEST(ProcessingRecipes, AnchorsBelowTheCategoryBarOrThePortraitTopInfo) {
    json landscape = list_state(ids("r", 2));
    landscape["facility_id"] = "wood";
    landscape["subtract_padding"] = true;
    const auto wide = resolve_life_scene(canvas(1920, 1080), fixtures::shipped_documents(), "processing.recipes", landscape);
    EXPECT_EQ(wide[0].second.rect(), Rect(638, 182, 164, 232));
    EXPECT_EQ(wide[0].second.metadata()["category_anchor_basis"], "source911-top96-height62");
    EXPECT_FALSE(wide[0].second.metadata().contains("source_click_interior"));

    // Portrait: queue block at 266 + 48 (the tallest description), 100 high;
    // the recipe parent starts 28 below it.
    json portrait = landscape;
    portrait["queue_count"] = 1;
    portrait["move_visible"] = false;
    portrait["upgrade_visible"] = false;
    const CanvasContext tall = canvas(1080, 1920);
    const auto rows = resolve_life_scene(tall, fixtures::shipped_documents(), "processing.recipes", portrait);
    EXPECT_EQ(rows[0].second.rect(), Rect(200, 442, 164, 232));
    const json& m = rows[0].second.metadata();
    EXPECT_EQ(m["source_click_interior"], json({200.0, 442.0, 364.0, 660.0}));
    EXPECT_EQ(m["topinfo_anchor_basis"], "source911-content-plus-generated-progress");
    EXPECT_EQ(m["queue_columns"], 8);
    EXPECT_EQ(m["anchor_candidate_assumptions"].size(), 3u);
    portrait["description_height"] = 34;
    const auto known = resolve_life_scene(tall, fixtures::shipped_documents(), "processing.recipes", portrait);
    EXPECT_EQ(known[0].second.rect().top(), 428);
    EXPECT_FALSE(known[0].second.metadata().contains("source_click_interior"));
}

TEST(ProcessingRecipes, Refusals) {
    const CanvasContext ctx = canvas(1920, 1080);
    const CanvasContext tall = canvas(1080, 1920);
    const auto recipes = [&](const CanvasContext& c, const std::function<void(json&)>& edit) {
        json state = recipe_state(570);
        edit(state);
        return layout_error([&] { resolve_life_scene(c, fixtures::shipped_documents(), "processing.recipes", state); });
    };
    const auto portrait = [&](const std::function<void(json&)>& edit) {
        return recipes(tall, [&](json& s) {
            s.erase("parent_rect");
            s.erase("focus_id");
            s["queue_count"] = 1;
            s["move_visible"] = false;
            s["upgrade_visible"] = false;
            edit(s);
        });
    };
    const struct {
        std::string got;
        std::string message;
    } cases[] = {
        {recipes(ctx, [](json& s) { s["focus_id"] = "r21"; }), "processing focus_id is absent from current ordered list"},
        {recipes(ctx, [](json& s) { s["scroll_x"] = 5; }), "processing list needs a nonnegative vertical scroll offset"},
        {recipes(ctx, [](json& s) { s["scroll_phase"] = "top"; }), "processing scroll phase must be reset or seek"},
        {recipes(ctx, [](json& s) { s["reset_remaining_notches"] = 66; }), "invalid processing top-reset budget"},
        {recipes(ctx, [](json& s) { s["reset_remaining_notches"] = -1; }), "invalid processing top-reset budget"},
        {recipes(ctx, [](json& s) { s["reset_remaining_notches"] = 1.5; }), "invalid processing top-reset budget"},
        {recipes(ctx, [](json& s) { s["reset_remaining_notches"] = 65; }), fixtures::NOTHING_THROWN},
        {recipes(ctx, [](json& s) { s["wheel_step_ui"] = 0; }), "positive source wheel step required"},
        {recipes(ctx, [](json& s) { s["wheel_step_ui"] = "30"; }), "wheel_step_ui must be finite physical client pixels"},
        {recipes(ctx, [](json& s) { s["scroll_y"] = 1890.0005; }), fixtures::NOTHING_THROWN},
        {recipes(ctx, [](json& s) { s["scroll_y"] = 1890.002; }), "processing scroll offset exceeds current content clamp"},
        {recipes(ctx, [](json& s) { s["safe_area"] = {500, 0, 1420, 1080}; }),
         "processing.recipes: missing visible processing scroll viewport"},
        {recipes(ctx, [](json& s) { s.erase("facility_id"), s.erase("subtract_padding"); }),
         "processing.recipes: missing facility_id; subtract_padding"},
        {recipes(ctx, [](json& s) { s["facility_id"] = "-wood"; }), "facility_id must be the current owned facility ID"},
        {recipes(ctx, [](json& s) { s["subtract_padding"] = "yes"; }),
         "subtract_padding must explicitly select the unresolved flow-padding candidate"},
        {portrait([](json& s) { s.erase("queue_count"), s.erase("move_visible"), s.erase("upgrade_visible"); }),
         "processing.recipes: missing queue_count; move_visible; upgrade_visible"},
        {portrait([](json& s) { s["queue_count"] = 8; }), "portrait topinfo needs actual generated queue_count1..7"},
        {portrait([](json& s) { s["queue_count"] = true; }), "portrait topinfo needs actual generated queue_count1..7"},
        {portrait([](json& s) { s["queue_count"] = 1.0; }), "portrait topinfo needs actual generated queue_count1..7"},
        {portrait([](json& s) { s["move_visible"] = "no"; }), "portrait topinfo button visibility must be explicit"},
        {portrait([](json& s) { s["description_height"] = 33; }), "description_height must satisfy source34..48 bound"},
        {portrait([](json& s) { s["description_height"] = 48.5; }), "description_height must satisfy source34..48 bound"},
        {portrait([](json& s) { s["description_height"] = "40"; }), "description_height must be finite physical client pixels"},
        {portrait([](json& s) { s["safe_area"] = {0, 0, 250, 1920}; }),
         "processing.recipes: missing portrait queue complete column"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.message);
}

TEST(CraftingTabs, TabsInTheNavigationParentAndTheirLimit) {
    const CanvasContext ctx = canvas(1920, 1080);
    const auto rows = resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.tabs", {{"ordered_ids", ids("t", 5)}});
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].first, "processing.tab.t1");
    EXPECT_EQ(rows[0].second.rect(), Rect(24, 226, 112, 100));
    EXPECT_EQ(rows[4].second.rect(), Rect(24, 818, 112, 100));
    EXPECT_EQ(rows[0].second.metadata()["grid_parent"], json({0.0, 0.0, 144.0, 1080.0}));
    EXPECT_EQ(rows[0].second.metadata()["shrink_scale"], 1.0);
    for (const json& bad : {ids("t", 9), json({"t1", "t1"}), json::array(), json("t1")}) {
        EXPECT_EQ(layout_error([&] { resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.tabs", {{"ordered_ids", bad}}); }),
                  "current ordered crafting tab IDs required")
            << bad;
    }
}

json collect_state(int queue_count) {
    return {{"queue_count", queue_count}, {"facility_ready", true}, {"full_safe_area", true},
            {"collect_enabled", true},    {"move_visible", false},  {"upgrade_visible", false}};
}

TEST(FacilityCollect, PortraitButtonSitsInTheFirstQueueRow) {
    const CanvasContext tall = canvas(1080, 1920);
    const auto one = resolve_life_scene(tall, fixtures::shipped_documents(), "processing.collect", collect_state(1));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].first, "processing.collect_all");
    EXPECT_EQ(one[0].second.rect(), Rect(32, 341, 120, 46));
    const json& m = one[0].second.metadata();
    EXPECT_EQ(m["source_click_interior"], json({32.0, 341.0, 152.0, 373.0}));
    EXPECT_EQ(m["progress_height"], 100.0);
    EXPECT_EQ(m["actual_full_safe_area"], true);
    EXPECT_EQ(m["geometry_parent"], "safe-area");
    EXPECT_EQ(resolve_life_scene(tall, fixtures::shipped_documents(), "processing.collect", collect_state(7))[0].second.rect(), one[0].second.rect());
    json upgrade = collect_state(1);
    upgrade["upgrade_visible"] = true;
    upgrade["description_height"] = 40;
    const auto shifted = resolve_life_scene(tall, fixtures::shipped_documents(), "processing.collect", upgrade);
    EXPECT_EQ(shifted[0].second.rect(), Rect(32, 266 + 40 + 48 + 27, 120, 46));
    EXPECT_FALSE(shifted[0].second.metadata().contains("source_click_interior"));
}

TEST(FacilityCollect, LandscapeButtonAndQueueComeFromTheRulePack) {
    const RulePack pack = life_fixtures::load_pack(life_fixtures::collect_pack_document());
    const CanvasContext ctx = canvas(1920, 1080);
    json state = collect_state(3);
    state.erase("move_visible");  // not read in landscape
    const auto rows = resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.collect", state, &pack);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].second.rect(), Rect(1232, 860, 240, 96));
    const json& m = rows[0].second.metadata();
    EXPECT_EQ(m["queue_bounds"], json({880.0, 848.0, 1208.0, 968.0}));
    EXPECT_EQ(m["queue_cell"], json({888.0, 860.0, 984.0, 956.0}));
    EXPECT_EQ(m["queue_stride"], json({888.0, 860.0, 992.0, 956.0}));
    EXPECT_EQ(m["source_program_signature"], pack.scene_for("processing.collect_all").scene().definition_signature());
    EXPECT_EQ(m["actual_full_safe_area"], true);
    EXPECT_EQ(m["reviewed_binding_required_state"], json({{"full_safe_area", true}}));
    // A top inset alone is supported.
    state["safe_area"] = {0, 40, 1920, 1040};
    const auto inset = resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.collect", state, &pack);
    EXPECT_EQ(inset[0].second.rect(), rows[0].second.rect());
    EXPECT_EQ(inset[0].second.metadata()["actual_full_safe_area"], false);
}

TEST(FacilityCollect, Refusals) {
    const RulePack pack = life_fixtures::load_pack(life_fixtures::collect_pack_document());
    json other_document = life_fixtures::collect_pack_document();
    json& entry = other_document["entries"][0];
    entry["role"] = "processing.other";
    entry["binding"]["allowed_roles"] = {"processing.other"};
    entry["scene"]["elements"][3]["role"] = "processing.other";
    const RulePack other = life_fixtures::load_pack(other_document);
    json no_cell_document = life_fixtures::collect_pack_document();
    auto& elements = no_cell_document["entries"][0]["scene"]["elements"];
    elements.erase(elements.begin() + 1);
    const RulePack no_cell = life_fixtures::load_pack(no_cell_document);

    const CanvasContext wide = canvas(1920, 1080);
    const CanvasContext tall = canvas(1080, 1920);
    const auto collect = [&](const CanvasContext& c, const std::function<void(json&)>& edit, const RulePack* p = nullptr) {
        json state = collect_state(3);
        edit(state);
        return layout_error([&] { resolve_life_scene(c, fixtures::shipped_documents(), "processing.collect", state, p ? p : &pack); });
    };
    const struct {
        std::string got;
        std::string message;
    } cases[] = {
        {collect(tall, [](json& s) { s["move_visible"] = true; }),
         "processing.collect: missing owned local portrait overview without remote movement"},
        {collect(tall, [](json& s) { s["facility_ready"] = false, s["collect_enabled"] = false; }),
         "processing.collect: missing facility_ready=true; collect_enabled=true"},
        {collect(tall, [](json& s) { s.erase("move_visible"), s.erase("upgrade_visible"); }),
         "processing.collect: missing move_visible; upgrade_visible"},
        {collect(tall, [](json& s) { s["full_safe_area"] = "yes"; }), "full_safe_area must be an explicit boolean"},
        {collect(wide, [](json& s) { s["safe_area"] = {10, 0, 1910, 1080}; }),
         "processing.collect: missing landscape queue with unchanged Screen left/right/bottom"},
        {layout_error([&] {
             resolve_life_scene(canvas(1920, 1080, 1, Rect(0, 0, 1920, 1000)), fixtures::shipped_documents(), "processing.collect", collect_state(3), &pack);
         }),
         "processing.collect: missing landscape queue with unchanged Screen left/right/bottom"},
        {collect(wide, [](json& s) { s["collect_enabled"] = false; }), "current route state not established: collect_enabled"},
        {collect(wide, [](json& s) { s["queue_count"] = 8; }), "parameter outside reviewed source range"},
        {collect(wide, [](json&) {}, &other), "semantic UI role is not in this pack"},
        {collect(wide, [](json&) {}, &no_cell), "collect-all rule scene lacks a resolved queueCell element"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.message);
}

json registration_state() {
    return {{"facility_id", "wood"}, {"recipe_id", "wood-01"}, {"local_detail", true},
            {"register_enabled", true}, {"settled", true}, {"scroll_y", 0}};
}

TEST(RecipeRegistration, ButtonAboveTheContentBottom) {
    const CanvasContext ctx = canvas(1920, 1080);
    json state = registration_state();
    // Unknown fit: the content is assumed to fit, 32 units above the safe bottom.
    auto rows = resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.register", state);
    EXPECT_EQ(rows[0].second.rect(), Rect(1288, 968, 552, 80));
    EXPECT_EQ(rows[0].second.metadata()["sheet_horizontal_bounds"], json({1168.0, 1888.0}));
    EXPECT_EQ(rows[0].second.metadata()["content_fits_state"], "candidate-unknown-assumed-fitting");
    EXPECT_EQ(rows[0].second.metadata()["candidate_assumptions"].size(), 4u);
    state["content_fits"] = true;
    rows = resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.register", state);
    EXPECT_EQ(rows[0].second.metadata()["content_fits_state"], "known");
    EXPECT_EQ(rows[0].second.metadata()["candidate_assumptions"].size(), 3u);
    state["content_fits"] = false;
    state["content_bottom"] = 900;
    state["scroll_y"] = 20;
    EXPECT_EQ(resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.register", state)[0].second.rect(), Rect(1288, 800, 552, 80));
    EXPECT_EQ(resolve_life_scene(canvas(1080, 1920), fixtures::shipped_documents(), "processing.register", registration_state())[0].second.rect(),
              Rect(300, 1808, 552, 80));

    const auto refused = [&](const std::function<void(json&)>& edit) {
        json s = registration_state();
        edit(s);
        return layout_error([&] { resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.register", s); });
    };
    EXPECT_EQ(refused([](json& s) { s["content_fits"] = false; }),
              "processing.register: missing content_bottom for overflowing recipe-detail content");
    EXPECT_EQ(refused([](json& s) { s["content_fits"] = "maybe"; }), "content_fits must be boolean or explicitly unknown");
    EXPECT_EQ(refused([](json& s) { s["content_fits"] = nullptr; }), fixtures::NOTHING_THROWN);
    EXPECT_EQ(refused([](json& s) { s["scroll_y"] = -1; }), "recipe-detail scroll_y must be a nonnegative physical offset");
    EXPECT_EQ(refused([](json& s) { s["content_bottom"] = "900"; }), "content_bottom must be finite physical client pixels");
}

json travel_state(bool upgrade) {
    return {{"facility_id", "wood"}, {"remote", true}, {"move_visible", true}, {"upgrade_visible", upgrade}};
}

TEST(FacilityTravel, CommonInteriorOfTheMoveButton) {
    const CanvasContext ctx = canvas(1920, 1080);
    const auto single = resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.facility.travel", travel_state(false));
    EXPECT_EQ(single[0].second.rect(), Rect(96, 244, 180, 34));
    EXPECT_EQ(single[0].second.metadata()["button_top_bounds"], json({230.0, 244.0}));
    EXPECT_EQ(single[0].second.metadata()["button_gap"], 0.0);

    // With the upgrade button: W = 490, shrink (490/572, 1), left bounds (x0 + 192, x0 + 292).
    const auto pair = resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.facility.travel", travel_state(true));
    const Rect r = pair[0].second.rect();
    EXPECT_EQ(r.left(), 388);
    EXPECT_EQ(r.top(), 244);
    EXPECT_EQ(r.width(), 80);
    EXPECT_DOUBLE_EQ(r.height(), 48.0 * 490 / 572 - 14);
    EXPECT_NEAR(r.height(), 27.1, 0.05);
    const json& m = pair[0].second.metadata();
    EXPECT_EQ(m["button_left_bounds"], json({288.0, 388.0}));
    EXPECT_EQ(m["uniform_shrink_scale_bounds"], json({490.0 / 572, 1.0}));
    EXPECT_EQ(m["preceding_button_width_bounds"], json({180.0, 280.0}));

    EXPECT_EQ(resolve_life_scene(canvas(1080, 1920), fixtures::shipped_documents(), "processing.facility.travel", travel_state(false))[0].second.rect(),
              Rect(32, 282, 180, 34));
    const auto narrow = [&](double width) {
        json state = travel_state(true);
        state["safe_area"] = {0, 0, width, 1920};
        return layout_error([&] { resolve_life_scene(canvas(1080, 1920), fixtures::shipped_documents(), "processing.facility.travel", state); });
    };
    EXPECT_EQ(narrow(300), "processing.facility.travel: missing upgrade+move hoverflow=shrink: nonpositive source content width");
    EXPECT_EQ(narrow(402),
              "processing.facility.travel: missing upgrade+move hoverflow=shrink: no common interior across source "
              "text/description bounds");
    json bad = travel_state(true);
    bad["upgrade_visible"] = "no";
    EXPECT_EQ(layout_error([&] { resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.facility.travel", bad); }),
              "upgrade_visible must be an explicit source branch");
    bad = travel_state(false);
    bad["remote"] = false;
    EXPECT_EQ(layout_error([&] { resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.facility.travel", bad); }),
              "processing.facility.travel: missing remote=true");
}

TEST(TravelConfirm, ConfirmOfTheBottomPopupMatchesTheStoragePopup) {
    const CanvasContext ctx = canvas(1920, 1080);
    json state = {{"facility_id", "wood"}, {"owned_travel_request", true}, {"question_confirmed", true}, {"settled", true}};
    const auto rows = resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.travel.confirm", state);
    EXPECT_EQ(rows[0].second.rect(), Rect(964, 918, 274, 80));
    EXPECT_EQ(rows[0].second.rect(), find_life_role(calculate_storage_geometry(ctx, nullptr), STORAGE_CONFIRM_ROLE)->rect());
    EXPECT_EQ(rows[0].second.metadata()["popup_position_state"], "candidate-bottom");
    state["popup_position"] = "bottom";
    EXPECT_EQ(resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.travel.confirm", state)[0].second.metadata()["popup_position_state"],
              "caller-supplied-bottom");
    state["popup_position"] = "center";
    EXPECT_EQ(layout_error([&] { resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.travel.confirm", state); }),
              "processing.travel.confirm: missing center-position popup content height/parent");
}

TEST(TravelConfirm, CentreOnTheRightEdgeIsHiddenAndOnTheTopEdgeShown) {
    const CanvasContext ctx = canvas(1920, 1080);
    const json state = {{"facility_id", "wood"}, {"owned_travel_request", true}, {"question_confirmed", true}, {"settled", true}};
    const auto shown = [&](json safe) {
        json s = state;
        s["safe_area"] = std::move(safe);
        return resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.travel.confirm", s)[0].second.visible();
    };
    // The button centre lies 141 right of the safe centre and 122 above its bottom.
    EXPECT_FALSE(shown({100, 0, 282, 1080}));  // centre x on the right edge
    EXPECT_TRUE(shown({100, 0, 283, 1080}));
    EXPECT_TRUE(shown({0, 500, 1920, 122}));  // centre y on the top edge
}

TEST(ProcessingResult, ConfirmOnlyOnceSettled) {
    const CanvasContext ctx = canvas(1920, 1080);
    const ResultLayoutRules rules = life_fixtures::result_rules();
    const auto result = [&](const json& state) { return resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.result", state, nullptr, &rules); };
    EXPECT_TRUE(result({{"settled", false}}).empty());
    // The safe area narrowed by 48 on each side; the 640-wide button 32 above its bottom.
    const auto rows = result({{"settled", true}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].first, "processing.result.confirm");
    EXPECT_EQ(rows[0].second.rect(), Rect(640, 968, 640, 80));
    EXPECT_TRUE(rows[0].second.visible());
    EXPECT_EQ(rows[0].second.metadata()["family"], "facility");
    EXPECT_EQ(rows[0].second.metadata()["scene"], "processing.result");
    EXPECT_EQ(rows[0].second.metadata()["revision"], LIFE_ROUTES_REVISION);
    // A given content parent is used unchanged and clips the row.
    const auto parented = result({{"settled", true}, {"content_parent", {100, 0, 800, 1000}}});
    EXPECT_EQ(parented[0].second.rect(), Rect(180, 888, 640, 80));
    EXPECT_EQ(result({{"settled", true}, {"safe_area", {0, 0, 1920, 1000}}})[0].second.rect(), Rect(640, 888, 640, 80));

    const struct {
        json state;
        std::string message;
    } cases[] = {
        {json::object(), "processing.result: missing settled"},
        {{{"settled", "yes"}}, "settled must be an explicit result-animation state"},
        {{{"settled", true}, {"safe_area", {0, 0, 1920, 1080}}, {"content_parent", {0, 0, 800, 1000}}},
         "supply safe_area or already-padded content_parent, not both"},
        {{{"settled", true}, {"content_parent", {0, 0, 800}}}, "content parent must be a physical client Rect"},
        {{{"settled", true}, {"content_parent", {0, 0, 600, 1000}}},
         "confirmation does not fit supplied parent; no stretching fallback"},
    };
    for (const auto& c : cases) EXPECT_EQ(layout_error([&] { result(c.state); }), c.message) << c.state;
}

json owned_storage() {
    return {{"owned_registration", true}, {"storage_required", true}, {"popup_visible", true},
            {"settled", true},            {"recipe_id", "_r-1"},     {"facility_id", "wood"}};
}

TEST(StoragePopup, ThreeRowsOnlyTheOwnedConfirmEnabled) {
    const CanvasContext ctx = canvas(1920, 1080);
    const auto rows = calculate_storage_geometry(ctx, nullptr);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].first, STORAGE_CONFIRM_ROLE);
    EXPECT_EQ(rows[0].second.rect(), Rect(964, 918, 274, 80));
    EXPECT_EQ(rows[1].first, STORAGE_CANCEL_ROLE);
    EXPECT_EQ(rows[1].second.rect(), Rect(682, 918, 274, 80));  // mirror image, 8 units apart
    EXPECT_EQ(rows[2].first, STORAGE_BODY_ROLE);
    EXPECT_EQ(rows[2].second.rect(), Rect(682, 302, 556, 600));
    for (const auto& [role, g] : rows) {
        EXPECT_TRUE(g.visible()) << role;
        EXPECT_FALSE(g.enabled()) << role;
        EXPECT_EQ(g.metadata()["recipe_id"], nullptr) << role;
    }
    EXPECT_EQ(rows[0].second.metadata()["enabled_sample_bounds"], json({970, 924, 1232, 992}));
    EXPECT_EQ(rows[0].second.metadata()["normalized_roi"], json({964.0 / 1920, 918.0 / 1080, 1238.0 / 1920, 998.0 / 1080}));
    EXPECT_EQ(rows[0].second.metadata()["actuator"], true);
    EXPECT_EQ(rows[1].second.metadata()["actuator"], false);

    const auto owned = calculate_storage_geometry(ctx, owned_storage(), {std::string(STORAGE_CONFIRM_ROLE)});
    EXPECT_TRUE(owned[0].second.enabled());
    EXPECT_FALSE(owned[1].second.enabled());
    EXPECT_EQ(owned[0].second.metadata()["recipe_id"], "_r-1");

    // Narrower than the popup: the confirm button leaves the safe area and is
    // neither visible nor enabled, even for an owned question.
    const auto narrow = calculate_storage_geometry(canvas(1920, 1080, 1, Rect(0, 0, 500, 1080)), owned_storage(),
                                                   {std::string(STORAGE_CONFIRM_ROLE)});
    EXPECT_FALSE(narrow[0].second.visible());
    EXPECT_FALSE(narrow[0].second.enabled());
    EXPECT_EQ(*narrow[0].second.ocr_rect(), Rect(254, 918, 246, 80));
    // A short safe area clamps the body to its top.
    EXPECT_EQ(calculate_storage_geometry(canvas(1920, 1080, 1, Rect(0, 400, 1920, 680)), nullptr)[2].second.rect(),
              Rect(682, 400, 556, 502));

    // Through the resolver: the rows gain the batch signature.
    const auto scene = resolve_life_scene(ctx, fixtures::shipped_documents(), "processing.storage_confirm", owned_storage());
    EXPECT_TRUE(scene[0].second.enabled());
    EXPECT_EQ(scene[0].second.metadata()["revision"], LIFE_ROUTES_REVISION);
}

TEST(StoragePopup, Refusals) {
    const CanvasContext ctx = canvas(1920, 1080);
    const std::vector<std::string> confirm = {std::string(STORAGE_CONFIRM_ROLE)};
    const auto owned_with = [&](const std::function<void(json&)>& edit) {
        json s = owned_storage();
        edit(s);
        return layout_error([&] { calculate_storage_geometry(ctx, s, confirm); });
    };
    EXPECT_EQ(owned_with([](json& s) { s["settled"] = false; }), "owned current storage-transfer state required");
    EXPECT_EQ(owned_with([](json& s) { s["popup_visible"] = 1; }), "owned current storage-transfer state required");
    EXPECT_EQ(owned_with([](json& s) { s["facility_id"] = std::string(97, 'f'); }),
              "exact processing recipe/facility identity required");
    EXPECT_EQ(owned_with([](json& s) { s["recipe_id"] = "r 1"; }), "exact processing recipe/facility identity required");
    EXPECT_EQ(layout_error([&] { calculate_storage_geometry(ctx, owned_storage(), {std::string(STORAGE_CANCEL_ROLE)}); }),
              "only storage confirmation may be enabled");
    EXPECT_EQ(layout_error([&] { calculate_storage_geometry(ctx, nullptr, confirm); }),
              "owned current storage-transfer state required");
    EXPECT_EQ(layout_error([&] { calculate_storage_geometry(canvas(1920, 1080, 1, Rect(0, 910, 1920, 170)), nullptr); }),
              "storage popup has no readable source body area");
}

}  // namespace
}  // namespace mini_torvek
