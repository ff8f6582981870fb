// Every input kept beside the expression fuzzer (its seeds and any input that
// once failed) must end in a value or an ExpressionError, the same way for
// both entry points.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "fixtures/temp_dir.hpp"
#include "mini_torvek/layout/ui_rule_expression.hpp"

namespace mini_torvek {
namespace {

TEST(ExpressionCorpus, KeptInputsEndInAValueOrAnExpressionError) {
    const RectMap rects = {{"parent", Rect(100, 50, 400, 300)}, {"screen", Rect(0, 0, 1920, 1080)},
                           {"safeArea", Rect(0, 40, 1920, 1040)}, {"panel", Rect(-10.5, 20.25, 1e-3, 1e6)},
                           {"a", Rect(1, 2, 3, 4)}};
    const ScalarMap params = {{"n", 3}, {"x", -0.5}, {"big", 1e300}, {"tiny", 1e-300}, {"zero", 0}};
    const std::filesystem::path root = std::filesystem::path(TORVEK_SOURCE_DIR) / "fuzz";
    int seen = 0;
    for (const char* folder : {"corpus", "regressions"}) {
        if (!std::filesystem::exists(root / folder)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(root / folder)) {
            const std::string text = fixtures::read_text(entry.path());
            std::string syntax;
            try {
                dependency_names(text);
            } catch (const ExpressionError& e) {
                syntax = e.what();
            }
            try {
                const Quantity q = evaluate_expression(text, rects, 1.25, params);
                EXPECT_TRUE(std::isfinite(q.value)) << entry.path();
                EXPECT_EQ(syntax, "") << entry.path();
            } catch (const ExpressionError& e) {
                if (!syntax.empty()) {
                    EXPECT_EQ(syntax, e.what()) << entry.path();
                }
            }
            ++seen;
        }
    }
    EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace mini_torvek
