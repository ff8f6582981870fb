#include "mini_torvek/layout/route_geometry.hpp"

#include <cmath>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/rule_lookup.hpp"

namespace mini_torvek {
namespace {

template <typename F>
auto projected(std::string_view prefix, F&& operation) {
    try {
        return operation();
    } catch (const LayoutError& e) {
        throw MiniError(std::string(prefix) + e.what());
    }
}

PixelPoint whole(Point p) {
    return {static_cast<std::int64_t>(round_half_even(p.x)), static_cast<std::int64_t>(round_half_even(p.y))};
}

std::optional<std::pair<std::int64_t, std::int64_t>> integral_size(ClientSize size) {
    const auto integral = [](double v) { return std::isfinite(v) && std::fabs(v) < 9.0e15 && v == std::floor(v); };
    if (!integral(size.width) || !integral(size.height)) return std::nullopt;
    return std::make_pair(static_cast<std::int64_t>(size.width), static_cast<std::int64_t>(size.height));
}

}  // namespace

PixelPoint project_point(Point fractions, ClientSize size, bool allow_edge) {
    return projected(MSG_PROJECT_POINT_FAILED, [&] {
        return whole(Viewport(size.width, size.height).normalized_point(fractions, allow_edge));
    });
}

PixelPoint screen_point(Point client_point, ClientSize size, PixelPoint origin) {
    return projected(MSG_SCREEN_POINT_FAILED, [&] {
        const Viewport viewport(size.width, size.height,
                                {static_cast<double>(origin.x), static_cast<double>(origin.y)});
        return whole(viewport.to_screen(client_point));
    });
}

PixelBounds crop_bounds(const std::array<double, 4>& region, ClientSize size, const nlohmann::json& overrides) {
    // The override lookup's own failure passes on unchanged.
    const nlohmann::json replaced = execution_rules::first_correction(overrides, nlohmann::json(region), integral_size(size));
    return projected(MSG_CROP_FAILED, [&] {
        std::array<double, 4> r{};
        if (!replaced.is_array() || replaced.size() != 4) throw LayoutError("normalized rectangle needs four values");
        for (std::size_t i = 0; i < 4; ++i) {
            if (!replaced[i].is_number()) throw LayoutError("normalized rectangle needs four values");
            r[i] = replaced[i].get<double>();
        }
        const Rect rect = Viewport(size.width, size.height).normalized_rect(r);
        return PixelBounds{static_cast<std::int64_t>(rect.left()), static_cast<std::int64_t>(rect.top()),
                           static_cast<std::int64_t>(rect.right()), static_cast<std::int64_t>(rect.bottom())};
    });
}

}  // namespace mini_torvek
