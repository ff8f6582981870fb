#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dev_world.hpp"
#include "fixtures/error_text.hpp"
#include "torvek2/dev/geometry.hpp"

namespace torvek2 {
namespace {

using devtest::World;
using nlohmann::json;

TEST(FeaturePort, RecordsATapeOnlyAt16By9AndSeventyPercent) {
    World world;
    FeaturePort port(world.catalog());
    const json rows = port.run_tape("select", 1280, 720, 70);
    EXPECT_EQ(rows, json::parse(R"([
      {"kind": "key", "payload": "L", "delay_before_seconds": 0.0, "transport": "recording-only", "sent_to_game": false},
      {"kind": "click", "payload": [640.0, 180.0], "delay_before_seconds": 0.8, "transport": "recording-only", "sent_to_game": false},
      {"kind": "click", "payload": [320.0, 540.0], "delay_before_seconds": 0.5, "transport": "recording-only", "sent_to_game": false}])"));
    EXPECT_EQ(port.store().snapshot()->size(), 2u);
    EXPECT_EQ(port.run_tape("select")[1]["payload"], json({960.0, 270.0}));

    const struct {
        std::int64_t width, height, ui;
        std::string message;
    } refused[] = {
        {1280, 800, 70, std::string(MSG_TAPE_ASPECT)},
        {1920, 1080, 80, std::string(MSG_TAPE_ASPECT)},
        {1281, 720, 70, std::string(MSG_TAPE_ASPECT)},
        {0, 0, 70, "Invalid viewport"},
        {-16, -9, 70, "Invalid viewport"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "@" + std::to_string(c.ui));
        port.run_tape("select");
        ASSERT_EQ(port.store().snapshot()->size(), 2u);
        EXPECT_EQ(fixtures::error_text<GeometryUnavailable>([&] { port.run_tape("select", c.width, c.height, c.ui); }),
                  c.message);
        // Nothing prepared for another window survives a refusal.
        EXPECT_EQ(port.store().snapshot()->size(), 0u);
        EXPECT_FALSE(port.store().snapshot()->signature());
    }
}

TEST(FeaturePort, RefusesStepsItCannotBindStatically) {
    const struct {
        const char* name;
        json step;
        json control;
        std::string message;
    } cases[] = {
        {"another profile", {{"kind", "click"}, {"control", "c"}},
         {{"profile", "pc80_wide"}, {"space", "client_content"}, {"point", {0.5, 0.5}}}, "Unknown coordinate space"},
        {"another space", {{"kind", "click"}, {"control", "c"}},
         {{"profile", "pc70_wide"}, {"space", "screen"}, {"point", {0.5, 0.5}}}, "Unknown coordinate space"},
        {"a point on the edge", {{"kind", "click"}, {"control", "c"}},
         {{"profile", "pc70_wide"}, {"space", "client_content"}, {"point", {0.0, 0.5}}}, "Coordinate outside client"},
        {"a point past the edge", {{"kind", "click"}, {"control", "c"}},
         {{"profile", "pc70_wide"}, {"space", "client_content"}, {"point", {0.5, 1.0}}}, "Coordinate outside client"},
        {"a click without a control", {{"kind", "click"}}, json::object(),
         "Dynamic binding required; no static substitute"},
        {"a control nobody stored", {{"kind", "click"}, {"control", "elsewhere"}}, json::object(),
         "Dynamic binding required; no static substitute"},
        {"a drag", {{"kind", "drag"}, {"control", "c"}},
         {{"profile", "pc70_wide"}, {"space", "client_content"}, {"point", {0.5, 0.5}}}, "Tape input not connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.routes["batches"]["bad"] = {{"steps", {{{"kind", "key"}, {"key", "L"}}, c.step}}};
        world.routes["controls"]["c"] = c.control;
        FeaturePort port(world.catalog());
        port.run_tape("select");
        EXPECT_EQ(fixtures::error_text<GeometryUnavailable>([&] { port.run_tape("bad"); }), c.message);
        EXPECT_EQ(port.store().snapshot()->size(), 0u);
    }
}

TEST(FeaturePort, TheRecordingServiceResolvesAgainstTheWindowItRecordsFor) {
    mini_torvek::CoordinateStore store;
    store.publish({{"c", std::make_shared<const Coordinate>(10, 20, "action-paths", "historical; not live verified")}}, "sig");
    const mini_torvek::CoordinateRef ref = store.ref("c");
    const RecordingGameWindow other("another window");
    AutomationService elsewhere(store, other);
    EXPECT_EQ(fixtures::error_text<mini_torvek::CoordinateStoreError>([&] { elsewhere.record("click", &ref, "", 0); }),
              "화면·장면·규칙이 변경되어 좌표 묶음을 폐기했습니다.");

    const RecordingGameWindow window("sig");
    AutomationService service(store, window);
    EXPECT_EQ(fixtures::error_text<GeometryUnavailable>([&] { service.record("drag", nullptr, "", 0); }), "Unconnected input kind");
    EXPECT_EQ(service.record("key", nullptr, "Escape", 0.25)["payload"], "Escape");
}

}  // namespace
}  // namespace torvek2
