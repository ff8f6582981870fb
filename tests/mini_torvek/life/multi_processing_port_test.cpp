// The processing facility port's level reading.
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "fixtures/rules.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/layout/source_processing_capacity.hpp"
#include "mini_torvek/life/multi_processing_port.hpp"
#include "mini_torvek/observe/processing_screens.hpp"

namespace mini_torvek::life {
namespace {

using nlohmann::json;

TEST(FacilityLevel, OneHeadingOfTheAskedFacilityGivesItsLevel) {
    const struct {
        std::string text, group;
        std::optional<int> level;
    } cases[] = {
        {"금속 가공 Lv.3", "metal", 3},
        {"금속가공시설 Lv 12", "metal", 12},
        {"금속 가공 lv. 7", "metal", 7},
        {"금속 가공 시설 Lv.8", "metal", 8},
        {"금 속 가 공 시 설 LV 8", "metal", 8},
        {"식재료 가공 시설 Lv.10", "food", 10},
        {"1금속 가공 Lv.3", "metal", 3},             // a digit may come before the title
        {"금속 가공 Lv.3.5", "metal", std::nullopt},  // a fraction is no level
        {"금속 가공 Lv.3 목재 가공 Lv.2", "metal", std::nullopt},  // two headings
        {"금속 가공 Lv.3 금속 가공 Lv.3", "metal", std::nullopt},
        {"목재 가공 Lv.3", "metal", std::nullopt},    // another facility's
        {"고금속 가공 Lv.3", "metal", std::nullopt},  // a syllable before the title
        {"A금속 가공 Lv.3", "metal", std::nullopt},   // a Latin letter before it
        {"금속 가공 Lv.", "metal", std::nullopt},
        {"금속 가공 3", "metal", std::nullopt},
        {"요리 Lv.3", "cooking", std::nullopt},       // not a facility group
        {"금속 가공 Lv.3", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_facility_level(c.text, c.group), c.level) << c.text << " / " << c.group;
}

}  // namespace
}  // namespace mini_torvek::life
