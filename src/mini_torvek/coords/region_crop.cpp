#include "mini_torvek/coords/region_crop.hpp"

#include <nlohmann/json.hpp>

#include "mini_torvek/store/execution_rules.hpp"

namespace mini_torvek {

PixelBounds crop_bounds(const std::array<double, 4>& region, ClientSize size) {
    return crop_bounds(region, size, execution_rules::value("ocr.region_overrides", nlohmann::json::array()));
}

}  // namespace mini_torvek
