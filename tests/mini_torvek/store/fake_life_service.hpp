#pragma once
// A stand-in for the job's automation service as the life queues use it:
// records every call, answers with scripted results, and can stop the job at
// a chosen check.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/store/life_queue.hpp"
#include "mini_torvek/store/processing_recipe.hpp"

namespace mini_torvek::testing_support {

class FakeLifeService final : public LifeQueueService {
public:
    using json = nlohmann::json;

    void check() override {
        calls.push_back("check");
        if (stop_at_check && --*stop_at_check == 0) throw Cancelled("사용자가 작업을 중단했습니다.");
    }
    std::optional<std::string> task_identity() override { return identity; }
    void set_task_identity(const std::optional<std::string>& value) override {
        identity = value;
        identities.push_back(value.value_or("(none)"));
    }
    void status(const std::string& text) override { calls.push_back("status:" + text); }
    void sleep(double seconds) override { calls.push_back("sleep:" + nlohmann::json(seconds).dump()); }
    void wait_next_cycle(const std::string& label) override { calls.push_back("pause:" + label); }
    bool has_window() override { return window; }
    void prepare() override {
        calls.push_back("prepare");
        window = true;
    }
    void wait_idle() override { calls.push_back("idle"); }
    std::int64_t gather(const GatherNode& node, std::optional<std::int64_t> goal, std::string_view goal_kind,
                        const std::optional<std::string>& output_item) override {
        calls.push_back("gather:" + node.id + ":" + std::string(goal_kind));
        if (on_gather) return on_gather(node, goal, output_item);
        return goal.value_or(0);
    }
    json processing(const std::optional<ProcessingRecipe>& recipe, std::optional<std::int64_t> goal, std::string_view goal_kind,
                    bool shortage, bool navigate) override {
        calls.push_back("processing:" + (recipe ? recipe->id_text() : "") + ":" + std::string(goal_kind) + (navigate ? ":nav" : ""));
        (void)goal;
        (void)shortage;
        return on_processing ? on_processing(recipe) : json({{"state", "complete"}});
    }
    json bag_cleanup(const std::string& name, const std::string& category, std::int64_t keep) override {
        calls.push_back("bag:" + name + ":" + category + ":" + std::to_string(keep));
        return on_bag ? on_bag(name) : json({{"state", "complete"}, {"quantity", 0}});
    }

    // Calls other than checks and status lines, in order.
    std::vector<std::string> work() const {
        std::vector<std::string> out;
        for (const auto& c : calls) {
            if (c != "check" && c.rfind("status:", 0) != 0) out.push_back(c);
        }
        return out;
    }

    std::optional<std::string> identity;
    std::vector<std::string> identities;
    std::vector<std::string> calls;
    bool window = true;
    std::optional<int> stop_at_check;  // the check that raises Cancelled (1 = the next)
    std::function<std::int64_t(const GatherNode& node, std::optional<std::int64_t> goal, const std::optional<std::string>& output)>
        on_gather;
    std::function<json(const std::optional<ProcessingRecipe>& recipe)> on_processing;
    std::function<json(const std::string& name)> on_bag;
};

}  // namespace mini_torvek::testing_support
