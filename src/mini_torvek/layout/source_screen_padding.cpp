#include "mini_torvek/layout/source_screen_padding.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mini_torvek {
namespace {

using nlohmann::json;

bool has_exactly(const json& object, std::initializer_list<std::string_view> members) {
    if (!object.is_object() || object.size() != members.size()) return false;
    return std::all_of(members.begin(), members.end(),
                       [&](std::string_view m) { return object.contains(std::string(m)); });
}

double padding_number(const json& value) {
    if (!value.is_number()) throw_layout_error("invalid screen padding number");
    const double v = value.get<double>();
    if (!std::isfinite(v) || v < 0 || v > 10000) throw_layout_error("invalid screen padding number");
    return v;
}

struct PaddingRow {
    double notification_bar_pixels;
    std::array<double, 4> counter;  // left, right, top, bottom
};

PaddingRow padding_row(const json& row) {
    if (!has_exactly(row, {"notification_bar_pixels", "counter_padding_ui"})) {
        throw_layout_error("invalid screen padding orientation");
    }
    const json& counter = row.at("counter_padding_ui");
    if (!counter.is_array() || counter.size() != 4) throw_layout_error("counter padding must be left/right/top/bottom UI units");
    PaddingRow out{padding_number(row.at("notification_bar_pixels")), {}};
    for (std::size_t i = 0; i < 4; ++i) out.counter[i] = padding_number(counter[i]);
    return out;
}

}  // namespace

const json& validate_screen_padding(const json& rules) {
    if (!has_exactly(rules, {"formula", "platform", "raw_safe_area", "portrait", "landscape", "source_refs"})) {
        throw_layout_error("screen padding rules need explicit source/platform/orientation fields");
    }
    if (rules.at("formula") != "mmml-global-counter-v1" || rules.at("platform") != "windows-desktop" ||
        rules.at("raw_safe_area") != "physical-client-content") {
        throw_layout_error("unsupported screen padding formula or platform");
    }
    padding_row(rules.at("portrait"));
    padding_row(rules.at("landscape"));
    return rules;
}

Rect calculate_screen_safe_area(const CanvasContext& context, const json& rules,
                                const std::optional<Rect>& physical_safe_area) {
    validate_screen_padding(rules);
    const Rect client = context.root_rect();
    const Rect raw = physical_safe_area.value_or(client);
    if (!client.contains(raw)) throw_layout_error("physical screen safe area must lie inside the client");

    const PaddingRow row = padding_row(rules.at(context.orientation()));
    const double s = context.scale();
    const double screen_left = raw.left() - client.left();
    const double screen_right = client.right() - raw.right();
    const double screen_top = std::max(row.notification_bar_pixels, raw.top() - client.top());
    const double screen_bottom = client.bottom() - raw.bottom();
    // The counter padding is added back, never beyond the screen padding.
    const double left = std::max(0.0, screen_left - row.counter[0] * s);
    const double right = std::max(0.0, screen_right - row.counter[1] * s);
    const double top = std::max(0.0, screen_top - row.counter[2] * s);
    const double bottom = std::max(0.0, screen_bottom - row.counter[3] * s);
    return Rect(left, top, client.width() - left - right, client.height() - top - bottom);
}

}  // namespace mini_torvek
