#include "mini_torvek/layout/ui_rule_expression.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include "fixtures/error_text.hpp"

namespace mini_torvek {
namespace {

const RectMap& rects() {
    static const RectMap r = {
        {"parent", Rect(100, 50, 400, 300)},
        {"panel", Rect(10, 20, 200, 80)},
        {"other", Rect(0, 0, 50, 40)},
        {"box", Rect(1, 2, 3, 4)},
    };
    return r;
}

const ScalarMap& params() {
    static const ScalarMap p = {{"n", 3}, {"half", 0.5}, {"big", 1e308}};
    return p;
}

Quantity eval(std::string_view text, double unit_scale = 1.0) {
    return evaluate_expression(text, rects(), unit_scale, params());
}

std::string failure(std::string_view text, double unit_scale = 1.0, const ScalarMap& p = params()) {
    return fixtures::error_text<ExpressionError>([&] { evaluate_expression(text, rects(), unit_scale, p); }, "");
}

Quantity length(double v) { return {v, QuantityKind::length}; }
Quantity scalar(double v) { return {v, QuantityKind::scalar}; }

std::string repeat_join(std::string_view item, std::string_view sep, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        if (i) out += sep;
        out += item;
    }
    return out;
}

// A sum of `count` copies of `item` as a balanced tree, so that only the node
// count grows and not the depth.
std::string balanced_sum(std::string_view item, int count) {
    if (count == 1) return std::string(item);
    return "(" + balanced_sum(item, count / 2) + ")+(" + balanced_sum(item, count - count / 2) + ")";
}

TEST(LayoutExpression, ValuesUnitsAndFunctions) {
    const struct {
        std::string_view text;
        double unit_scale;
        Quantity expected;
    } cases[] = {
        {"80px", 1.25, length(100)},
        {"80", 1.25, scalar(80)},
        {"  parent.left + 0px ", 1, length(100)},
        {"parent.right", 1, length(500)},
        {"parent.bottom", 1, length(350)},
        {"parent.hcenter - panel.vcenter", 1, length(300 - 60)},
        {"panel.width / 2", 1, length(100)},
        {"panel.width / other.width", 1, scalar(4)},
        {"floor(panel.width / 30px)", 1, scalar(6)},
        {"ceil(panel.width / 30px)", 1, scalar(7)},
        {"expr(parent.left)", 1, length(100)},
        {"-parent.left + +3px", 2, length(-94)},
        {"n * 10px - 1.5px", 2, length(57)},
        {"10px * n / 2", 1, length(15)},
        {"2 * 3 + 4 * 5 - 6 / 3", 1, scalar(24)},
        {"(2 + 3) * 4", 1, scalar(20)},
        {"8 - 4 - 2", 1, scalar(2)},
        {"abs(-3px)", 1, length(3)},
        {"min(3px, parent.left, 1px)", 1, length(1)},
        {"max(1, n, half)", 1, scalar(3)},
        {"clamp(5, 10, 20)", 1, scalar(10)},
        {"clamp(panel.width, 0px, 150px)", 1, length(150)},
        {".5px + 5.px + 1e2px + 2.5E-2px", 1, length(105.525)},
        {"0.5 + .5 + 5. + 1e3 + 2.5E-2", 1, scalar(1006.025)},
        {"1e-400", 1, scalar(0)},
        {"min(1, 2,)", 1, scalar(1)},
    };
    for (const auto& c : cases) {
        const Quantity q = eval(c.text, c.unit_scale);
        EXPECT_EQ(q.kind, c.expected.kind) << c.text;
        EXPECT_DOUBLE_EQ(q.value, c.expected.value) << c.text;
    }
}

// Every refusal of the evaluator with its exact message.
TEST(LayoutExpression, RefusalsAndTheirMessages) {
    std::string long_blank = "1";
    long_blank.append(2048, ' ');
    const std::string sum_42_px = balanced_sum("1px", 42);  // 1 + 42 * 4 + 41 * 2 = 251 nodes
    const std::string sum_43_px = balanced_sum("1px", 43);
    const std::string chain_33 = repeat_join("1", "+", 33);
    const std::string chain_34 = repeat_join("1", "+", 34);
    std::string deep_parens(300, '(');
    deep_parens.append("1").append(300, ')');
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        // text, length, dunder
        {"", "expression must be a nonempty string"},
        {" \t ", "expression must be a nonempty string"},
        {"\xff" "1", "expression must be a nonempty string"},
        {long_blank, "expression exceeds length limit"},
        {std::string(2048, '1'), "literal must be finite"},
        {"x__y", "dunder syntax is forbidden"},
        {"__import__('os')", "dunder syntax is forbidden"},
        // syntax
        {"80 px", "invalid or unsupported layout expression syntax"},
        {"80PX", "invalid or unsupported layout expression syntax"},
        {"80px2", "invalid or unsupported layout expression syntax"},
        {"80pxé", "invalid or unsupported layout expression syntax"},
        {"1e", "invalid or unsupported layout expression syntax"},
        {"1 +", "invalid or unsupported layout expression syntax"},
        {"(1", "invalid or unsupported layout expression syntax"},
        {"1)", "invalid or unsupported layout expression syntax"},
        {"'text'", "invalid or unsupported layout expression syntax"},
        {"a[0]", "invalid or unsupported layout expression syntax"},
        {"lambda: 1", "invalid or unsupported layout expression syntax"},
        {"1 if n else 2", "invalid or unsupported layout expression syntax"},
        {"0x10", "invalid or unsupported layout expression syntax"},
        {deep_parens, "invalid or unsupported layout expression syntax"},
        // limits
        {sum_43_px, "expression exceeds AST node limit"},
        {chain_34, "expression exceeds AST depth limit"},
        {"expr(1, 2)", "expr wrapper requires exactly one expression"},
        {"expr(x=1)", "expr wrapper requires exactly one expression"},
        {"expr()", "expr wrapper requires exactly one expression"},
        // constructs
        {"1e999", "literal must be finite"},
        {"1e999px", "pixel literal must be finite"},
        {"True", "literal must be a finite numeric scalar"},
        {"None + 1", "literal must be a finite numeric scalar"},
        {"_x", "only exact ASCII identifiers without dunder are supported"},
        {"caf\xc3\xa9", "only exact ASCII identifiers without dunder are supported"},
        {"_p.left", "only exact ASCII identifiers without dunder are supported"},
        {"a.b.left", "only direct named rectangle fields are supported"},
        {"parent.center", "only direct named rectangle fields are supported"},
        {"(1).left", "only direct named rectangle fields are supported"},
        {"parent.left(1)", "only whitelisted direct calls without keywords are supported"},
        {"min(a=1, b=2)", "only whitelisted direct calls without keywords are supported"},
        {"pow(2, 3)", "unknown layout expression function: pow"},
        {"expr(expr(1))", "unknown layout expression function: expr"},
        {"min(panel.width)", "invalid argument count for min"},
        {"clamp(1, 2)", "invalid argument count for clamp"},
        {"abs(1, 2)", "invalid argument count for abs"},
        {"2 ** 3", "unsupported layout expression AST: BinOp"},
        {"7 % 2", "unsupported layout expression AST: BinOp"},
        {"7 // 2", "unsupported layout expression AST: BinOp"},
        {"1 << 2", "unsupported layout expression AST: BinOp"},
        {"~n", "unsupported layout expression AST: UnaryOp"},
        {"not n", "unsupported layout expression AST: UnaryOp"},
        {"n and 1", "unsupported layout expression AST: BoolOp"},
        {"n < 1", "unsupported layout expression AST: Compare"},
        {"n not in n", "unsupported layout expression AST: Compare"},
        {"box.left + box", "ambiguous rectangle and scalar identifier"},
        // evaluation
        {"parent.left + 0", "mixed length/scalar dimensions"},
        {"min(1px, 2)", "mixed length/scalar dimensions"},
        {"clamp(1px, 2, 3)", "mixed length/scalar dimensions"},
        {"panel.width * panel.height", "multiplication of two lengths is unsupported"},
        {"2 / panel.width", "scalar divided by length is unsupported"},
        {"2 / 0", "division by zero"},
        {"panel.width / (1px - 1px)", "division by zero"},
        {"floor(panel.width)", "floor/ceil accept scalars only"},
        {"clamp(5, 10, 0)", "clamp lower bound exceeds upper bound"},
        {"nowhere.left", "missing rectangle: nowhere"},
        {"absent + 1", "missing scalar parameter: absent"},
        {"big * 10", "quantity must be finite"},
        {"1e300px * 1e10", "quantity must be finite"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.message) << c.text;

    EXPECT_EQ(eval(sum_42_px).value, 42);
    // The flat chain of the same 42 pixel literals passes the count but is too deep.
    EXPECT_EQ(failure(repeat_join("1px", "+", 42)), "expression exceeds AST depth limit");
    EXPECT_EQ(failure(chain_33), "");
    EXPECT_EQ(failure("1px", 0), "unit_scale must be positive");
    EXPECT_EQ(failure("1px", -1), "unit_scale must be positive");
    EXPECT_EQ(failure("1px", std::numeric_limits<double>::infinity()), "unit_scale must be finite");
    EXPECT_EQ(failure("1px", std::nan("")), "unit_scale must be finite");
    EXPECT_EQ(failure("n + 1", 1, {{"n", std::nan("")}}), "parameter n must be finite");
    EXPECT_EQ(failure("1e300px", 1e10), "quantity must be finite");
}

TEST(LayoutExpression, DependencyNamesShareTheSyntaxChecks) {
    const ExpressionDependencies deps = dependency_names("expr(max(parent.left, safe.right - gap * 2px) + n)");
    EXPECT_EQ(deps.rectangles, (std::set<std::string, std::less<>>{"parent", "safe"}));
    EXPECT_EQ(deps.parameters, (std::set<std::string, std::less<>>{"gap", "n"}));

    for (const char* bad : {"2 ** 3", "x__y", "min(1)", "box.left + box", "80 px"}) {
        std::string from_deps, from_eval;
        try {
            dependency_names(bad);
        } catch (const ExpressionError& e) {
            from_deps = e.what();
        }
        from_eval = failure(bad);
        EXPECT_FALSE(from_deps.empty()) << bad;
        EXPECT_EQ(from_deps, from_eval) << bad;
    }
    // Input failures belong to evaluation only.
    EXPECT_NO_THROW(dependency_names("nowhere.left / 0"));
}

TEST(LayoutExpression, ExpressionErrorIsALayoutError) {
    EXPECT_THROW(eval("2 / 0"), LayoutError);
}

}  // namespace
}  // namespace mini_torvek
