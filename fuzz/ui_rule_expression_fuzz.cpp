// libFuzzer target for the layout-expression evaluator. Rule files are
// authored text, so any input must end in a value or an ExpressionError:
// never a crash, a hang, a leak or another kind of failure.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include "mini_torvek/layout/ui_rule_expression.hpp"

using namespace mini_torvek;

namespace {

const RectMap& rectangles() {
    static const RectMap r = {
        {"parent", Rect(100, 50, 400, 300)},
        {"screen", Rect(0, 0, 1920, 1080)},
        {"safeArea", Rect(0, 40, 1920, 1040)},
        {"panel", Rect(-10.5, 20.25, 1e-3, 1e6)},
        {"a", Rect(1, 2, 3, 4)},
    };
    return r;
}

const ScalarMap& parameters() {
    static const ScalarMap p = {{"n", 3}, {"x", -0.5}, {"big", 1e300}, {"tiny", 1e-300}, {"zero", 0}};
    return p;
}

[[noreturn]] void bug(const char* what, std::string_view input) {
    std::fprintf(stderr, "%s for input of %zu bytes\n", what, input.size());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string syntax_failure;
    try {
        dependency_names(text);
    } catch (const ExpressionError& e) {
        syntax_failure = e.what();
    }
    try {
        const Quantity q = evaluate_expression(text, rectangles(), 1.25, parameters());
        if (!std::isfinite(q.value)) bug("non-finite result", text);
        if (!syntax_failure.empty()) bug("evaluation accepted a text the syntax checks refused", text);
    } catch (const ExpressionError& e) {
        // Syntax and limit failures must be the same for both entry points.
        if (!syntax_failure.empty() && syntax_failure != e.what()) bug("syntax failures differ", text);
    }
    return 0;
}
