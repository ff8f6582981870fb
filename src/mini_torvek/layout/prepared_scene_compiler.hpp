#pragma once
// What the screen calculators call of the prepared coordinate compiler: a
// scene is declared with the defaults of its selector state and the selector
// values callers may repeat but never change; each variant is added with its
// state and a producer of its rows. The compiler itself (the pool, its
// crops, normalisation and cache) lives with the coordinate runtime, which
// implements these interfaces; calculators that register their own variants
// or compile one route-state scene reach it only through them.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

class RulePack;

// A compiled plan as far as the calculators read it.
class PreparedScenePlan {
public:
    virtual ~PreparedScenePlan() = default;
    // Names of the variants that have rows.
    virtual std::vector<std::string> bundle_names() const = 0;
    // Variant name and reason of each variant that could not be calculated.
    virtual std::vector<std::pair<std::string, std::string>> unavailable() const = 0;
};

class PreparedSceneCompiler {
public:
    virtual ~PreparedSceneCompiler() = default;
    virtual const CanvasContext& context() const = 0;
    // A state key outside the defaults, a flag that is not a boolean or a
    // changed constant is refused with LayoutError by `add`.
    virtual void declare(const std::string& scene, const nlohmann::json& defaults, const nlohmann::json& constants) = 0;
    // Calls `produce` once for a new variant; a LayoutError it raises makes
    // only that variant unavailable.
    virtual void add(const std::string& scene, const nlohmann::json& state, const std::function<RoleGeometries()>& produce) = 0;
    virtual std::shared_ptr<const PreparedScenePlan> plan() const = 0;
};

// Makes a fresh compiler for one canvas and UI rule pack.
using PreparedSceneCompilerFactory =
    std::function<std::unique_ptr<PreparedSceneCompiler>(const CanvasContext& context, const RulePack& pack)>;

}  // namespace mini_torvek
