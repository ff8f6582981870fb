#include "mini_torvek/layout/source_processing_queue.hpp"

#include <nlohmann/json.hpp>

#include "mini_torvek/layout/life_source_labels.hpp"
#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/source_life_routes.hpp"

namespace mini_torvek {

using nlohmann::json;

std::optional<json> source_queue_hint(const CanvasContext& context, bool move_visible, bool upgrade_visible,
                                      std::optional<double> description_height, std::int64_t maximum,
                                      std::optional<std::int64_t> queue_count) {
    if (context.landscape()) return std::nullopt;
    if (maximum < 1 || maximum > 7) throw LayoutError("portrait queue search maximum must be1..7");
    if (queue_count && (*queue_count < 1 || *queue_count > maximum)) {
        throw LayoutError("portrait facility queue_count must be1..maximum");
    }
    const double s = context.scale();
    const Rect safe = context.safe_rect();
    json state = {{"queue_count", queue_count.value_or(maximum)},
                  {"move_visible", move_visible},
                  {"upgrade_visible", upgrade_visible}};
    if (description_height) state["description_height"] = *description_height;
    const PortraitProgress progress = portrait_progress(context, state, safe, "processing.queue.observe");
    // Without a given description the block sits below the tallest one (48
    // units); a description may be as short as 34, so the first row may start
    // 14 units higher.
    const double earliest = description_height ? progress.top : progress.top - 14 * s;
    const Rect bounds(safe.left() + 168 * s, earliest, safe.width() - 200 * s,
                      progress.height + progress.top - earliest);
    if (!safe.contains(bounds)) throw LayoutError("portrait queue search envelope is outside the safe area");

    json metadata = *progress.metadata;
    metadata["queue_count"] = queue_count ? json(*queue_count) : json(nullptr);
    metadata[meta::SOURCE] = life_labels::SOURCE_NOTE;
    metadata["compiled_source_sha256"] = life_labels::SOURCE_SHA256;
    metadata["maximum_meaning"] = "the maximum only bounds the search until the facility level supplies the real count";
    metadata[meta::CANDIDATE_ASSUMPTIONS] = metadata["anchor_candidate_assumptions"];
    metadata[meta::RUNTIME_CLICK_APPROVED] = false;
    metadata["role_scope"] = "read-only queue ring observation";
    return json{{"bounds", bounds_metadata(bounds)},
                {"cell_size", {100 * s, 100 * s}},
                {"stride", {110 * s, 110 * s}},
                {"maximum", maximum},
                {"client_size", {context.viewport().width(), context.viewport().height()}},
                {"queue_count", queue_count ? json(*queue_count) : json(nullptr)},
                {"row_anchor", "top"},
                {"row_top_bounds", {earliest, progress.top}},
                {"metadata", std::move(metadata)}};
}

}  // namespace mini_torvek
