#include "mini_torvek/layout/ui_rule_engine.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "fixtures/error_text.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

const std::string SOURCE_SHA(64, 'a');

// 1920 x 1080 client at canvas scale 1.5 (mobile style on a 1280 x 720 profile).
CanvasContext context_15() {
    return resolve_canvas(Viewport(1920, 1080, {0, 0}, Rect(0, 40, 1920, 1040)), "mobile", 70, "landscape",
                          CanvasProfile(1280, 720, 1280, "test profile"));
}

ElementDesc formula(std::string key, std::string parent, Formulae f) {
    ElementDesc s;
    s.key = std::move(key);
    s.parent = std::move(parent);
    s.formulae = std::move(f);
    return s;
}

// A child filling its parent.
ElementDesc fill(std::string key, std::string parent) {
    return formula(std::move(key), std::move(parent), {"parent.left", "parent.top", "parent.width", "parent.height"});
}

SceneRule scene_of(std::vector<ElementDesc> descs, std::string provenance = "authored for tests") {
    std::vector<ElementRule> rules;
    for (auto& s : descs) rules.emplace_back(std::move(s));
    return SceneRule("test-scene", "r1", std::move(provenance), SOURCE_SHA, std::move(rules));
}

struct Expect {
    std::string key;
    ElementStatus status;
    std::vector<std::string> missing;
};

void expect_statuses(const SceneCalculation& calc, const std::vector<Expect>& expected) {
    for (const Expect& e : expected) {
        const ElementGeometry* g = calc.find(e.key);
        ASSERT_NE(g, nullptr) << e.key;
        EXPECT_EQ(status_name(g->status), status_name(e.status)) << e.key;
        EXPECT_EQ(g->missing, e.missing) << e.key;
        EXPECT_EQ(g->rect.has_value(), e.status == ElementStatus::resolved || e.status == ElementStatus::disabled ||
                                           e.status == ElementStatus::missing_enabled_state)
            << e.key;
        EXPECT_EQ(g->enabled, e.status == ElementStatus::resolved) << e.key;
    }
}

TEST(UiRuleEngine, FormulaAndTransformElementsWithUnitScales) {
    ElementDesc panel = formula("panel", "safeArea", {"parent.left + 100px", "parent.top + 10px", "400px", "200px"});
    ElementDesc button;
    button.key = "button";
    button.parent = "panel";
    button.transform = RectTransform({1, 0}, {1, 0}, {1, 0}, {-10, 10}, {100, 40}, {0.5, 0.5});
    button.role = "panel.confirm";
    button.enabled_state = "can_confirm";
    ElementDesc label = formula("label", "button", {"parent.left", "parent.top - gap * 1px", "50px", "10px"});
    label.unit_multiplier = AuthoredNumber::of_float(2.0);

    const SceneRule scene = scene_of({label, button, panel});
    const SceneCalculation calc =
        calculate_scene(scene, context_15(), json{{"can_confirm", true}}, json{{"gap", 4}}, {});

    // Panel: safe area (0, 40) plus 150 x 15 px at scale 1.5.
    EXPECT_EQ(calc.find("panel")->rect, Rect(150, 55, 600, 300));
    EXPECT_EQ(calc.find("panel")->unit_scale, 1.5);
    // Button: anchored at the panel's bottom-right corner, halved about its pivot.
    EXPECT_EQ(calc.find("button")->rect, Rect(750 - 15 - 75, 355 - 15 - 30, 75, 30));
    EXPECT_EQ(calc.find("button")->unit_scale, 0.75);
    EXPECT_EQ(calc.find("button")->role, "panel.confirm");
    EXPECT_TRUE(calc.find("button")->enabled);
    // Label: unit multiplier 2 on the button's handed scale 0.75.
    EXPECT_EQ(calc.find("label")->rect, Rect(660, 310 - 4 * 1.5, 75, 15));
    EXPECT_EQ(calc.find("label")->unit_scale, 1.5);

    // Decision order follows dependencies, not declaration.
    ASSERT_EQ(calc.elements.size(), 3u);
    EXPECT_EQ(calc.elements[0].key, "panel");
    EXPECT_EQ(calc.elements[1].key, "button");
    EXPECT_EQ(calc.elements[2].key, "label");
}

TEST(UiRuleEngine, StatusesFromStateReferencesAndCycles) {
    ElementDesc gated = fill("gated", "screen");
    gated.when = {StateCondition("tab", std::int64_t{1})};
    ElementDesc below_gated = fill("below_gated", "gated");

    ElementDesc off = fill("off", "screen");
    off.enabled_state = "off_enabled";
    ElementDesc under_off = fill("under_off", "off");

    ElementDesc unknown = fill("unknown", "screen");
    unknown.enabled_state = "not_in_state";
    ElementDesc under_unknown = fill("under_unknown", "unknown");
    under_unknown.enabled_state = "own_true";

    ElementDesc a = fill("a", "b");
    ElementDesc b = fill("b", "a");
    ElementDesc hanging = fill("hanging", "a");

    ElementDesc h1 = fill("h1", "h2");
    h1.when = {StateCondition("shown", true)};
    ElementDesc h2 = fill("h2", "h1");

    ElementDesc orphan = formula("orphan", "nowhere", {"0px", "0px", "1px", "n * 1px"});
    ElementDesc hidden_by_type = fill("typed", "screen");
    hidden_by_type.when = {StateCondition("count", std::int64_t{1})};
    ElementDesc ok = fill("ok", "screen");
    ok.when = {StateCondition("count", 1.0), StateCondition("label", std::string("x")),
               StateCondition("nothing", nullptr)};

    const SceneRule scene =
        scene_of({gated, below_gated, off, under_off, unknown, under_unknown, a, b, hanging, h1, h2, orphan,
                  hidden_by_type, ok});
    const json state = {{"off_enabled", false}, {"own_true", true}, {"shown", false},
                        {"count", 1.0},         {"label", "x"},     {"nothing", nullptr}};
    const SceneCalculation calc = calculate_scene(scene, context_15(), state);

    using S = ElementStatus;
    expect_statuses(calc, {
                              {"gated", S::missing_state, {"tab"}},
                              {"below_gated", S::unresolved_dependency, {"gated"}},
                              {"off", S::disabled, {}},
                              {"under_off", S::disabled, {}},
                              {"unknown", S::missing_enabled_state, {"not_in_state"}},
                              {"under_unknown", S::missing_enabled_state, {"not_in_state"}},
                              {"a", S::cyclic_dependency, {"a", "b", "hanging"}},
                              {"b", S::cyclic_dependency, {"a", "b", "hanging"}},
                              {"hanging", S::cyclic_dependency, {"a", "b", "hanging"}},
                              {"h1", S::hidden, {}},
                              {"h2", S::unresolved_dependency, {"h1"}},
                              {"orphan", S::missing_reference, {"n", "nowhere"}},
                              {"typed", S::hidden, {}},
                              {"ok", S::resolved, {}},
                          });
    // A condition asking for the integer 1 is met neither by 1.0 nor by true.
    for (const json& value : {json(1.0), json(true), json("1")}) {
        const auto calc2 = calculate_scene(scene_of({hidden_by_type}), context_15(), json{{"count", value}});
        EXPECT_EQ(calc2.find("typed")->status, ElementStatus::hidden) << value.dump();
    }
    EXPECT_EQ(calculate_scene(scene_of({hidden_by_type}), context_15(), json{{"count", 1}}).find("typed")->status,
              ElementStatus::resolved);
}

TEST(UiRuleEngine, ScrollOffsetsMoveTheContainerAndItsDescendants) {
    ElementDesc list = formula("list", "screen", {"100px", "100px", "200px", "400px"});
    list.scroll_state = "list_scroll";
    list.clip_children = true;
    ElementDesc row = formula("row", "list", {"parent.left", "parent.top + 40px", "parent.width", "20px"});
    ElementDesc cell = fill("cell", "row");
    cell.clips = {"safeArea"};
    const SceneRule scene = scene_of({list, row, cell});

    const auto still = calculate_scene(scene, context_15(), json{{"list_scroll", {0, 0}}});
    const auto scrolled = calculate_scene(scene, context_15(), json{{"list_scroll", {0, 40}}});
    for (const char* key : {"list", "row", "cell"}) {
        EXPECT_EQ(scrolled.find(key)->rect, still.find(key)->rect->translated(0, -40)) << key;
    }
    // The container clips its children; its clip passes down with the safe area after it.
    EXPECT_EQ(scrolled.find("row")->clips, (std::vector<Rect>{*scrolled.find("list")->rect}));
    EXPECT_EQ(scrolled.find("cell")->clips, (std::vector<Rect>{*scrolled.find("list")->rect, context_15().safe_rect()}));

    const auto absent = calculate_scene(scene, context_15(), json::object());
    expect_statuses(absent, {{"list", ElementStatus::missing_state, {"list_scroll"}},
                             {"row", ElementStatus::unresolved_dependency, {"list"}}});

    const struct {
        json value;
        std::string message;
    } refusals[] = {
        {json::array({-1, 0}), "negative scroll offset"},
        {json::array({0}), "scroll state needs physical (x,y)"},
        {json("0,40"), "scroll state needs physical (x,y)"},
        {json::array({true, 0}), "invalid scroll offset"},
        {json::array({"1", 0}), "invalid scroll offset"},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(fixtures::error_text<LayoutError>([&] { calculate_scene(scene, context_15(), json{{"list_scroll", r.value}}); }),
                  r.message)
            << r.value.dump();
    }
}

TEST(UiRuleEngine, CalculationFailuresEndTheWholeCalculation) {
    const SceneRule bare_zero = scene_of({formula("panel", "screen", {"0", "0px", "10px", "10px"})});
    const SceneRule no_width = scene_of({formula("panel", "screen", {"0px", "0px", "0px", "10px"})});
    ElementDesc toggled = fill("toggled", "screen");
    toggled.enabled_state = "flag";
    const SceneRule one = scene_of({toggled});
    const auto ctx = context_15();
    const struct {
        std::function<void()> action;
        std::string message;
    } cases[] = {
        {[&] { calculate_scene(bare_zero, ctx, json::object()); },
         "rectangle expressions must return lengths (use 0px, not bare 0)"},
        {[&] { calculate_scene(no_width, ctx, json::object()); }, "invalid width: 0"},
        {[&] { calculate_scene(one, ctx, json{{"flag", 1}}); }, "interactable state must be bool"},
        {[&] { calculate_scene(one, ctx, json::array()); }, "explicit scene/context/state required"},
        {[&] { calculate_scene(one, ctx, json{{"deep", {{"x", std::nan("")}}}}); }, "invalid state value"},
        {[&] { calculate_scene(one, ctx, json::object(), json{{"n", true}}); }, "invalid parameter n"},
        {[&] { calculate_scene(one, ctx, json::object(), json{{"2n", 1}}); }, "explicit simple UI identifier required"},
        {[&] { calculate_scene(one, ctx, json::object(), json{{"screen", 1}}); },
         "scalar parameter shadows a rectangle identifier"},
        {[&] { calculate_scene(one, ctx, json::object(), json{{"toggled", 1}}); },
         "scalar parameter shadows a rectangle identifier"},
        {[&] { calculate_scene(one, ctx, json::object(), nullptr, {{"safeArea", Rect(0, 0, 1, 1)}}); },
         "external rectangle shadows a reserved/declared name"},
        {[&] { calculate_scene(one, ctx, json::object(), nullptr, {{"toggled", Rect(0, 0, 1, 1)}}); },
         "external rectangle shadows a reserved/declared name"},
        {[&] { calculate_scene(one, ctx, json::object(), json{{"ext", 1}}, {{"ext", Rect(0, 0, 1, 1)}}); },
         "external rectangle shadows a reserved/declared name"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixtures::error_text<LayoutError>(c.action), c.message);

    // External rectangles serve as parents and in formulas.
    const SceneRule external = scene_of({formula("inner", "popup", {"popup.left + 1px", "parent.top", "1px", "1px"})});
    const auto calc = calculate_scene(external, ctx, json::object(), nullptr, {{"popup", Rect(10, 20, 30, 40)}});
    EXPECT_EQ(calc.find("inner")->rect, Rect(11.5, 20, 1.5, 1.5));
}

TEST(UiRuleEngine, ProgramChecksWhenMade) {
    const struct {
        std::function<void()> action;
        std::string message;
    } cases[] = {
        {[] { ElementRule(fill("2x", "screen")); }, "explicit simple UI identifier required"},
        {[] { ElementRule(fill("screen", "screen")); }, "one explicit geometry definition is required per element"},
        {[] {
             ElementDesc s;
             s.key = "empty";
             s.parent = "screen";
             ElementRule{s};
         },
         "one explicit geometry definition is required per element"},
        {[] { ElementRule(formula("x", "screen", {"1px", "2 ** 2", "1px", "1px"})); },
         "unsupported layout expression AST: BinOp"},
        {[] {
             ElementDesc s;
             s.key = "t";
             s.parent = "screen";
             s.transform = RectTransform({0, 0}, {1, 1}, {0.5, 0.5}, {0, 0}, {0, 0}, {1, 2});
             ElementRule{s};
         },
         "graph descendants need an explicit uniform scale; nonuniform transforms remain standalone"},
        {[] {
             ElementDesc s = fill("x", "screen");
             s.unit_multiplier = AuthoredNumber::of_float(0);
             ElementRule{s};
         },
         "invalid unit multiplier"},
        {[] {
             ElementDesc s = fill("x", "screen");
             s.role = "";
             ElementRule{s};
         },
         "invalid button role"},
        {[] { StateCondition("k", std::nan("")); }, "invalid state value"},
        {[] { SceneRule("", "r", "p", SOURCE_SHA, {ElementRule(fill("a", "screen"))}); },
         "scene identity, revision and provenance required"},
        {[] { SceneRule("s", "r", "p", std::string(64, 'A'), {ElementRule(fill("a", "screen"))}); },
         "scene source SHA256 required"},
        {[] { SceneRule("s", "r", "p", SOURCE_SHA, {}); }, "bounded immutable element list required"},
        {[] { scene_of({fill("a", "screen"), fill("a", "screen")}); }, "ambiguous element identity or button role"},
        {[] {
             ElementDesc x = fill("x", "screen"), y = fill("y", "screen");
             x.role = y.role = "same.role";
             scene_of({x, y});
         },
         "ambiguous element identity or button role"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixtures::error_text<LayoutError>(c.action), c.message);
}

// Texts only have to be non-empty: blanks are texts like any other.
TEST(UiRuleEngine, BlankOnlyTextsAreTexts) {
    ElementDesc s = fill("x", "screen");
    s.role = " ";
    EXPECT_NO_THROW(SceneRule(" ", "\t", "\u3000", SOURCE_SHA, {ElementRule(s)}));
}

TEST(UiRuleEngine, DefinitionSignatureIsTheDigestOfTheCanonicalProgram) {
    ElementDesc panel = formula("panel", "screen", {"0px", "0px", "10px", "10px"});
    panel.when = {StateCondition("open", true)};
    panel.role = "x.y";
    ElementDesc frame;
    frame.key = "frame";
    frame.parent = "panel";
    frame.transform = RectTransform({0, 0}, {1, 1}, {0.5, 0.5}, {0, 0}, {-20, -20});
    frame.unit_multiplier = AuthoredNumber::of_float(1.0);
    frame.clips = {"screen"};
    const SceneRule scene("s", "r1", "p", SOURCE_SHA, {ElementRule(panel), ElementRule(frame)});

    const std::string expected =
        R"({"program":[{"clip_children":false,"clips":[],"enabled_state":null,"formulae":["0px","0px","10px","10px"],)"
        R"("key":"panel","parent":"screen","role":"x.y","scroll_state":null,"transform":null,"unit_multiplier":1,)"
        R"("when":[["open",true]]},{"clip_children":false,"clips":["screen"],"enabled_state":null,"formulae":null,)"
        R"("key":"frame","parent":"panel","role":null,"scroll_state":null,"transform":{"delta":[-20.0,-20.0],)"
        R"("max":[1.0,1.0],"min":[0.0,0.0],"pivot":[0.5,0.5],"position":[0.0,0.0],"scale":[1.0,1.0]},)"
        R"("unit_multiplier":1.0,"when":[]}],"provenance":"p","scene":["s","r1",")" +
        SOURCE_SHA + R"("]})";
    EXPECT_EQ(scene.definition_signature(), base::sha256_hex(expected));

    // Provenance and literal types are part of the program.
    EXPECT_NE(scene_of({panel}, "other provenance").definition_signature(), scene_of({panel}).definition_signature());
    ElementDesc as_float = panel;
    as_float.when = {StateCondition("open", 1.0)};
    ElementDesc as_int = panel;
    as_int.when = {StateCondition("open", std::int64_t{1})};
    EXPECT_NE(scene_of({as_float}).definition_signature(), scene_of({as_int}).definition_signature());
}

TEST(UiRuleEngine, InputSignatureCoversStateParametersAndCanvas) {
    const SceneRule scene = scene_of({formula("p", "screen", {"0px", "0px", "n * 1px", "1px"})});
    const auto ctx = context_15();
    const auto sig = [&](const json& state, const json& params) {
        return calculate_scene(scene, ctx, state, params).input_signature;
    };
    const std::string base_sig = sig(json::object(), json{{"n", 2}});
    const std::string expected =
        R"({"canvas":["landscape","mobile",100,1.5,true,"test profile",1280.0,720.0,1280.0,false],)"
        R"("definition_signature":")" + scene.definition_signature() + R"(","external":{},)"
        R"("parameters":{"n":2},"state":{},"viewport":[1920,1080,[0.0,40.0,1920.0,1080.0]]})";
    EXPECT_EQ(base_sig, base::sha256_hex(expected));
    EXPECT_EQ(base_sig, sig(json::object(), json{{"n", 2}}));
    EXPECT_NE(base_sig, sig(json::object(), json{{"n", 2.0}}));
    EXPECT_NE(base_sig, sig(json{{"tab", 1}}, json{{"n", 2}}));
    const auto other_canvas = ctx.with_viewport(ctx.viewport().with_safe_area(std::nullopt));
    EXPECT_NE(base_sig, calculate_scene(scene, other_canvas, json::object(), json{{"n", 2}}).input_signature);
}

}  // namespace
}  // namespace mini_torvek
