#pragma once
// The layout-expression language of the game's UI rules: short arithmetic over
// named rectangles, scalar parameters and pixel literals. The text comes from
// rule files, so the evaluator is a closed, bounded language: a fixed list of
// constructs, a tree walked directly, hard limits on length, node count and
// depth, and no input ever defaulted. Every call parses its text anew.
//
// Kept free of heavy dependencies: the fuzzer compiles it directly.

#include <cstddef>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

inline constexpr std::size_t MAX_EXPRESSION_LENGTH = 2048;  // code points, before trimming
inline constexpr std::size_t MAX_AST_NODES = 256;
inline constexpr std::size_t MAX_AST_DEPTH = 32;

// An unsupported expression, a missing input, an invalid number or a unit
// mismatch.
class ExpressionError : public LayoutError {
public:
    using LayoutError::LayoutError;
};

enum class QuantityKind { length, scalar };

struct Quantity {
    double value = 0;
    QuantityKind kind = QuantityKind::scalar;
    bool is_length() const { return kind == QuantityKind::length; }
    bool operator==(const Quantity&) const = default;
};

struct ExpressionDependencies {
    std::set<std::string, std::less<>> rectangles;  // names used with a field, such as `parent`
    std::set<std::string, std::less<>> parameters;  // bare names
    bool operator==(const ExpressionDependencies&) const = default;
};

using RectMap = std::map<std::string, Rect, std::less<>>;
using ScalarMap = std::map<std::string, double, std::less<>>;

// Where an evaluation finds its named inputs; null means "not supplied".
class ExpressionInputs {
public:
    virtual ~ExpressionInputs() = default;
    virtual const Rect* rectangle(std::string_view name) const = 0;
    virtual const double* parameter(std::string_view name) const = 0;
};

// `rectangles` are physical pixels; `unit_scale` turns a pixel literal (UI
// units) into physical pixels; `parameters` are dimensionless.
Quantity evaluate_expression(std::string_view expression, const RectMap& rectangles, double unit_scale,
                             const ScalarMap& parameters = {});
Quantity evaluate_expression(std::string_view expression, const ExpressionInputs& inputs, double unit_scale);

// The same syntax checks and limits as evaluation, without input values.
ExpressionDependencies dependency_names(std::string_view expression);

}  // namespace mini_torvek
