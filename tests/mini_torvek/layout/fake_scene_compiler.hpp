#pragma once
// A stand-in for the prepared coordinate compiler with exactly what the
// calculators call of it: declare, add (producing each new variant once and
// recording a LayoutError as the variant's reason) and plan.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/layout/prepared_scene_compiler.hpp"

namespace mini_torvek::fakes {

class FakePlan : public PreparedScenePlan {
public:
    std::vector<std::string> bundle_names() const override {
        std::vector<std::string> out;
        for (const auto& [name, _] : bundles) out.push_back(name);
        return out;
    }
    std::vector<std::pair<std::string, std::string>> unavailable() const override {
        return {reasons.begin(), reasons.end()};
    }
    std::map<std::string, RoleGeometries> bundles;
    std::map<std::string, std::string> reasons;
};

class FakeSceneCompiler : public PreparedSceneCompiler {
public:
    explicit FakeSceneCompiler(CanvasContext context) : context_(std::move(context)) {}

    const CanvasContext& context() const override { return context_; }
    void declare(const std::string& scene, const nlohmann::json& defaults, const nlohmann::json& constants) override {
        declared[scene] = {defaults, constants};
    }
    void add(const std::string& scene, const nlohmann::json& state, const std::function<RoleGeometries()>& produce) override {
        if (!declared.count(scene)) throw LayoutError("scene not declared: " + scene);
        const std::string name = scene + ":" + state.dump();
        states.push_back(state);
        if (plan_->bundles.count(name) || plan_->reasons.count(name)) return;
        try {
            plan_->bundles.emplace(name, produce());
        } catch (const LayoutError& e) {
            plan_->reasons.emplace(name, e.what());
        }
    }
    std::shared_ptr<const PreparedScenePlan> plan() const override { return plan_; }

    std::map<std::string, std::pair<nlohmann::json, nlohmann::json>> declared;
    std::vector<nlohmann::json> states;
    std::shared_ptr<FakePlan> plan_ = std::make_shared<FakePlan>();

private:
    CanvasContext context_;
};

}  // namespace mini_torvek::fakes
