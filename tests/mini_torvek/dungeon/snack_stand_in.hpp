#pragma once
// A travel-snack craft on the reactive game: the shipped pool for a 1920 x
// 1080 client, the crafting menu of the game stand-in following the
// program's inputs, the game tool answering the live item rows and the
// craftable answer from a child process, the crafting list's model read from
// the synthetic game process, and the real OCR models reading the menu, the
// recipe detail and the result window. `store_root` and `pool_cache` (empty:
// temporary, none) place the Store and the prepared pool where a job in
// another process finds them.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/fake_cli.hpp"
#include "fixtures/game_stand_in/snack_stand_in.hpp"
#include "mini_torvek/dungeon/dungeon_automation.hpp"
#include "mini_torvek/dungeon/source_snack_port.hpp"
#include "mini_torvek/gameio/connector.hpp"
#include "mini_torvek/memory/prepared_route_state.hpp"
#include "mini_torvek/memory/route_kit.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/observe/ocr_runtime.hpp"
#include "mini_torvek/window/popup_desk.hpp"

namespace mini_torvek::dungeon::stand_in {

// The models read every screen of the craft; the field alone is read from
// what it was drawn with, as its HUD keys are single letters the detection
// model does not find on a drawn frame.
class FieldFromDrawing final : public OcrEngine {
public:
    FieldFromDrawing(std::shared_ptr<OcrEngine> models, std::shared_ptr<OcrEngine> drawn, std::function<bool()> field_showing)
        : models_(std::move(models)), drawn_(std::move(drawn)), field_showing_(std::move(field_showing)) {}
    OcrResultPtr operator()(const cv::Mat& bgr) override { return run_crop(bgr, {}); }
    OcrResultPtr run_crop(const cv::Mat& bgr, const OcrCropOrigin& origin) override {
        return field_showing_() ? drawn_->run_crop(bgr, origin) : models_->run_crop(bgr, origin);
    }

private:
    std::shared_ptr<OcrEngine> models_;
    std::shared_ptr<OcrEngine> drawn_;
    std::function<bool()> field_showing_;
};

inline fixtures::PopupPoolOptions snack_1080p() {
    fixtures::PopupPoolOptions options;
    options.shipped_client = fixtures::CLIENT_1080P;
    return options;
}

// 3 unlocked of 5 eggs, 8 meat, one snack, and storage rows that never count.
inline nlohmann::json snack_bag() {
    return nlohmann::json::array({fixtures::snack_item_row("달걀", 3), fixtures::snack_item_row("달걀", 2, true),
                                  fixtures::snack_item_row("고기", 8), fixtures::snack_item_row("여행자 간식", 1),
                                  fixtures::snack_item_row("달걀", 40, false, "storage"),
                                  fixtures::snack_item_row("고기", 40, false, "storage")});
}

struct SnackStandIn {
    using Desk = BasicPopupDesk<DungeonAutomation>;
    using Scene = fixtures::SnackScene<Desk>;

    fixtures::TempDir dir;
    base::VirtualClock tool_clock;
    fixtures::FakeCli cli{dir.path() / "cli"};
    Connector tool{cli.executable(), ConnectorOptions{&tool_clock}};
    Desk d;
    testing::RouteKit k;
    SourceTravelSnack snack;
    std::unique_ptr<Scene> scene;

    explicit SnackStandIn(const std::filesystem::path& store_root = {}, const std::filesystem::path& pool_cache = {})
        : d(snack_1080p(), 0.5, &tool, store_root, pool_cache), snack(d.service, SourceTravelSnackOptions{.route_state_reader = reader()}) {
        k.screen.add(testing::recipe_table({true}));
        cli.reply("status", {{"pipe", "connected"}});
        cli.reply("capabilities", {{"commands",
                                    {{{"Command", "get_activity"}}, {{"Command", "get_items"}}, {{"Command", "get_craftable_items"}}}}});
        const auto models = std::make_shared<MiniOcrEngine>(std::filesystem::path(TORVEK_BIN_DIR) / "resources/models");
        d.service.set_ocr(std::make_shared<FocusedOCR>(
            std::make_shared<FieldFromDrawing>(models, d.engine,
                                               [this] { return !scene || scene->screen == Scene::Screen::field; }),
            d.g.clock));
        // A craft that never ends fails here instead of running on.
        const base::MonoTime limit = d.g.clock.monotonic_now() + std::chrono::minutes(30);
        d.service.set_check_bound([this, limit] {
            if (d.g.clock.monotonic_now() > limit) throw std::runtime_error("the craft never ended");
        });
        // The user last touched the game a while ago.
        d.g.desktop->user_move(d.g.now(), 3, 3);
        d.g.clock.advance(std::chrono::seconds(30));
    }
    // The game on `screen` with the tool's item `rows`.
    void start(nlohmann::json rows, Scene::Screen screen = Scene::Screen::field) {
        scene = std::make_unique<Scene>(d, cli, std::move(rows), screen);
    }
    nlohmann::json stored(const char* key) { return d.store.snapshot().value(key, nlohmann::json(nullptr)); }

private:
    RouteSessionFactory reader() {
        return [this](std::uint32_t, std::stop_token stop) {
            return std::make_unique<RouteStateSession>(k.image.pid, std::move(stop), ReaderFactory{},
                                                       ReadSources{&k.fake, fixtures::shipped_resources(), nullptr, {}});
        };
    }
};

}  // namespace mini_torvek::dungeon::stand_in
