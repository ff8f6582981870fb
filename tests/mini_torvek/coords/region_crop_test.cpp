#include "mini_torvek/coords/region_crop.hpp"

#include <gtest/gtest.h>

#include <memory>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/store/execution_rules.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;

// The crop every observation reads follows the user's rules file, and a
// changed file is seen after the rules are refreshed.
TEST(RegionCropTest, CropsFollowTheActiveRulesRegionOverrides) {
    fixtures::TempDir dir;
    base::VirtualClock clock;
    fixtures::write_text(dir / "res/ui-rules/execution-default.json", R"({"schema":1,"revision":"d"})");
    const auto write_user = [&](const json& to, const std::string& revision) {
        const json user = {{"schema", 1},
                           {"revision", revision},
                           {"values",
                            {{"ocr.region_overrides",
                              {{{"from", {0.1, 0.1, 0.2, 0.2}}, {"to", to}, {"size", {1920, 1080}}}}}}}};
        fixtures::write_text(dir / "user/execution.json", user.dump());
    };
    write_user({0.5, 0.5, 0.75, 0.75}, "u1");
    auto rules = std::make_shared<ExecutionRules>(dir / "user/execution.json",
                                                  dir / "res/ui-rules/execution-default.json", true, clock);
    rules->refresh();
    execution_rules::install_manager(rules);
    struct Uninstall {
        ~Uninstall() { execution_rules::install_manager(nullptr); }
    } uninstall;

    EXPECT_EQ(crop_bounds({0.1, 0.1, 0.2, 0.2}, {1920, 1080}), (PixelBounds{960, 540, 1440, 810}));
    EXPECT_EQ(crop_bounds({0.1, 0.1, 0.2, 0.2}, {1000, 1000}), (PixelBounds{100, 100, 200, 200}));

    write_user({0.0, 0.0, 0.5, 0.5}, "u2");
    rules->refresh(true);
    EXPECT_EQ(crop_bounds({0.1, 0.1, 0.2, 0.2}, {1920, 1080}), (PixelBounds{0, 0, 960, 540}));
}

}  // namespace
}  // namespace mini_torvek
