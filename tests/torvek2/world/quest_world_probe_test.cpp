// Scratch: what the real observers and planners make of the world.
#include <gtest/gtest.h>

#include <iostream>

#include <nlohmann/json.hpp>

#include "fixtures/game_stand_in/quest_world.hpp"
#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/core/arbeit_runtime.hpp"
#include "torvek2/core/arbeit_wiring.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

class PrintingObserver final : public Observer {
public:
    explicit PrintingObserver(std::unique_ptr<Observer> inner) : inner_(std::move(inner)) {}
    json read(const json& node) override {
        json s = inner_->read(node);
        std::cout << "SNAPSHOT node=" << node.value("id", "") << " ok=" << s.value("ok", false) << " reason=" << s.value("reason", json()).dump()
                  << " missing=" << s.value("missing", json()).dump().substr(0, 1500) << "\n";
        for (const char* key : {"identity", "field_hud", "offers", "current_context", "map", "current_map_accept", "provider_errors"}) {
            if (s.contains(key)) std::cout << "  " << key << "=" << s[key].dump().substr(0, 1200) << "\n";
        }
        return s;
    }
    json last_frame() const override { return inner_->last_frame(); }
    json last_input_context() const override { return inner_->last_input_context(); }

private:
    std::unique_ptr<Observer> inner_;
};

TEST(QuestWorldProbe, FirstAdvances) {
    const fixtures::ShippedResourceScope resources;
    const paths::RootSourceScope root([] { return fs::path(TORVEK_BIN_DIR); });
    fixtures::TempDir dir;
    auto world = fixtures::QuestWorld::create(dir / "world");
    PreparationOptions o;
    o.engine_root = TORVEK_BIN_DIR;
    o.storage = world->data_root() / "quests" / "item-1";
    o.game_path = world->game_path().string();
    o.cli_path = world->cli_path().string();
    o.clock = &world->clock();
    o.selected_quest = {{"quest_id", 7658096}, {"quest_title", "케이틴의 달걀 심부름"}, {"character_id", world->character_id()}};
    WiringFactory live = live_wiring();
    o.wiring = [live](PreparationSession& s, GraphExecutor& run, WindowsInputAdapter& adapter) {
        SessionWiring w = live(s, run, adapter);
        w.observer = std::make_unique<PrintingObserver>(std::move(w.observer));
        return w;
    };
    PreparationSession session(o);
    json report = session.request_start(7658096, true);
    std::cout << "START " << report.dump().substr(0, 3000) << "\n";
    for (int i = 0; i < 30; ++i) {
        world->clock().sleep_for(std::chrono::seconds(1));
        report = session.advance();
        const json& e = report["execution"];
        std::cout << "ADVANCE " << i << " status=" << e.value("status", "") << " reason=" << e.value("reason", json()).dump()
                  << " cursor=" << e.value("cursor", json()).dump() << " input=" << report.value("input_enabled", false) << "\n";
    }
    session.close();
    for (const json& row : world->input_log()) {
        if (row["kind"] == "mouse" || !row["control"].is_null()) std::cout << "INPUT " << row.dump() << "\n";
    }
}

}  // namespace
}  // namespace torvek2
