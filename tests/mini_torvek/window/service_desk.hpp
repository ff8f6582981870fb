#pragma once
// A job's service on a bound game window of the virtual desktop, with one
// published target, its own rules manager on temporary files and a store in
// a temporary folder. Job-family services use it with their own class.

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/random.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "game_desk.hpp"
#include "mini_torvek/coords/coordinates.hpp"
#include "mini_torvek/store/execution_rules.hpp"
#include "mini_torvek/store/store.hpp"
#include "mini_torvek/window/automation.hpp"

namespace mini_torvek {

// A random source that counts its draws.
class CountingRandom final : public base::RandomSource {
public:
    std::uint64_t next_bits() override {
        ++draws;
        return inner.next_bits();
    }
    base::SeededRandom inner{11};
    int draws = 0;
};

template <class Service = AutomationService>
struct BasicServiceDesk {
    fixtures::RulesScope rules{fixtures::shipped_rules()};
    GameDesk g;
    fixtures::TempDir data;
    std::shared_ptr<ExecutionRules> manager = install(data, g.clock);
    Store store{data.path(), g.clock};
    std::shared_ptr<FakeRouteRuntime> runtime = g.prepared_runtime();
    std::vector<std::string> lines;
    CountingRandom random;
    // The rules boundary and the ownership check the service runs (empty:
    // the process-wide boundary, no ownership check).
    std::function<void(RuleService&)> boundary;
    std::function<void()> ownership;
    Service s;
    std::shared_ptr<GameWindow> window;

    explicit BasicServiceDesk(std::pair<base::Seconds, base::Seconds> repeat_range = {base::Seconds(1.0), base::Seconds(3.0)})
        : s(options(repeat_range)) {
        window = std::make_shared<GameWindow>(runtime, g.clock, g.reader);
        window->bind_automation(s.stop_token(), StatusSink{[this](const std::string& t) { s.status(t); }},
                                [this] { return nlohmann::json(s.input_resume_delay().count()); });
        s.attach_window(window);
        const Rect pixels(0.4 * 1920, 0.4 * 1080, 0.1 * 1920, 0.1 * 1080);
        CoordinateRecords records;
        records.emplace("target", std::make_shared<const CalculatedTarget>(NormalizedRegion{0.4, 0.4, 0.5, 0.5}, pixels, "sig",
                                                                           ClientPixelSize{1920, 1080}, "target",
                                                                           nlohmann::json::object(), [] { return true; }));
        runtime->store.publish(records, "prepared:sig");
        // The user last touched the machine long ago.
        g.clock.advance(std::chrono::seconds(30));
    }
    ~BasicServiceDesk() { execution_rules::install_manager(nullptr); }

    AutomationOptions options(std::pair<base::Seconds, base::Seconds> repeat_range) {
        AutomationOptions o;
        o.store = &store;
        o.ui_status = [this](const std::string& text) { lines.push_back(text); };
        o.repeat_range = repeat_range;
        o.clock = &g.clock;
        o.execution_guard = [this] {
            if (ownership) ownership();
        };
        o.rules_boundary = [this](RuleService& service) {
            if (boundary) {
                boundary(service);
            } else {
                execution_rules::service_boundary(service);
            }
        };
        o.random = &random;
        return o;
    }

    static std::shared_ptr<ExecutionRules> install(const fixtures::TempDir& folder, base::Clock& clock) {
        auto rules = std::make_shared<ExecutionRules>(
            folder.path() / "execution.json", fixtures::shipped_resources() / "ui-rules" / "execution-default.json", true,
            clock);
        execution_rules::install_manager(rules);
        return rules;
    }

    CoordinateRef ref() { return runtime->store.ref("target"); }
    std::size_t events() {
        std::size_t n = 0;
        for (const platform::RecordedInput& in : g.desktop->program_inputs()) n += in.kind != platform::RecordedInput::Kind::cursor;
        return n;
    }
    bool has_line(std::string_view text) const { return std::find(lines.begin(), lines.end(), text) != lines.end(); }
    void user_moves_now() {
        g.clock.advance(std::chrono::milliseconds(1));
        g.desktop->user_move(g.now(), 5, 5);
    }
    // A press that records when its first event went out.
    InputOptions timed(std::vector<base::MonoTime>& at, InputOptions options = {}) {
        options.before_send = [this, &at] { at.push_back(g.now()); };
        return options;
    }
};

using ServiceDesk = BasicServiceDesk<>;

}  // namespace mini_torvek
