#include "mini_torvek/window/common_observation.hpp"

#include <nlohmann/json.hpp>

#include "base/json_access.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/coords/ui_route_runtime.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/layout/ui_layout.hpp"
#include "mini_torvek/observe/focused_ocr.hpp"
#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/dungeon_execution.hpp"

namespace mini_torvek::common_observation {

using nlohmann::json;

namespace {

[[noreturn]] void no_crop(std::string_view purpose) {
    throw CoordinatePreparationRequired(std::string(MSG_NO_COMMON_CROP) + std::string(purpose));
}

NormalizedRegion region_of(const json& v, std::string_view purpose) {
    if (!v.is_array() || v.size() != 4) no_crop(purpose);
    NormalizedRegion r{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!base::is_finite_number(v[i])) no_crop(purpose);
        r[i] = v[i].get<double>();
    }
    return r;
}

const PreparedRecord& common_record(UiRouteRuntime& runtime, std::string_view purpose) {
    const PreparedRecord* record = nullptr;
    try {
        record = find_prepared_role(runtime.prepared_bundle("common.observe", json::object()),
                                    "ocr.common." + std::string(purpose));
    } catch (const LayoutError&) {
        no_crop(purpose);
    }
    if (!record) no_crop(purpose);
    return *record;
}

// The centre points of every footer branch's buttons, as viewport fractions.
std::vector<Point> footer_centres(UiRouteRuntime& runtime) {
    const json* centres = base::find_member(common_record(runtime, "footer").metadata(), "footer_action_centers");
    if (!centres || !centres->is_array()) no_crop("footer");
    std::vector<Point> out;
    for (const json& c : *centres) {
        if (!c.is_array() || c.size() != 2 || !base::is_finite_number(c[0]) || !base::is_finite_number(c[1])) {
            no_crop("footer");
        }
        out.push_back({c[0].get<double>(), c[1].get<double>()});
    }
    return out;
}

}  // namespace

UiRouteRuntime* prepared_runtime(AutomationService& service, const GameFrame* frame) {
    if (!service.source_window()) return nullptr;
    const std::shared_ptr<UiRouteRuntime> runtime = service.ui_route_runtime();
    if (!runtime || !runtime->require_prepared()) return nullptr;
    GameWindow* game = service.game_window();
    if (!game) return nullptr;
    const UiRouteSnapshotPtr snapshot = runtime->refresh(*game);
    if (frame && snapshot && (frame->width() != snapshot->width || frame->height() != snapshot->height)) {
        throw CoordinatePreparationRequired(MSG_SIZE_CHANGED);
    }
    return runtime.get();
}

NormalizedRegion prepared_crop(UiRouteRuntime& runtime, std::string_view purpose) {
    const json* roi = base::find_member(common_record(runtime, purpose).metadata(), "normalized_roi");
    if (!roi) no_crop(purpose);
    return region_of(*roi, purpose);
}

bool common_field_ready(AutomationService& service, const RuleSnapshot& rules, const GameFrame& frame) {
    // A prepared capture carries its HUD crops; the reader finds them there.
    return service_ocr(service).field_ready(rules, frame);
}

NormalizedRegion common_footer_roi(AutomationService& service, const RuleSnapshot& rules) {
    if (UiRouteRuntime* runtime = prepared_runtime(service)) return prepared_crop(*runtime, "footer");
    return adaptive_ui::observation_roi(rules, "FOOTER_ROI");
}

NormalizedRegion common_modal_roi(AutomationService& service, const RuleSnapshot& rules, const GameFrame* frame) {
    if (UiRouteRuntime* runtime = prepared_runtime(service, frame)) return prepared_crop(*runtime, "modal");
    return focused_ocr::observation_roi(rules, "REVEAL_BLOCK_CENTER_REGION", frame);
}

std::vector<NormalizedRegion> common_result_text_regions(AutomationService& service, const RuleSnapshot& rules,
                                                         const GameFrame* frame) {
    if (UiRouteRuntime* runtime = prepared_runtime(service, frame)) {
        return {prepared_crop(*runtime, "footer"), prepared_crop(*runtime, "result_title"),
                prepared_crop(*runtime, "rewards")};
    }
    if (frame) return result_text_regions(rules, adaptive_ui::frame_size(*frame), frame);
    std::optional<adaptive_ui::PixelSize> size;
    if (const auto window = service.window_size()) size = adaptive_ui::PixelSize{window->first, window->second};
    return result_text_regions(rules, size);
}

std::optional<adaptive_ui::ResultButtons> common_result_buttons(AutomationService& service, const RuleSnapshot& rules,
                                                                const GameFrame& frame, std::string_view module) {
    FocusedOCR& reader = service_ocr(service);
    std::optional<NormalizedRegion> region;
    std::optional<std::vector<Point>> centres;
    std::optional<adaptive_ui::ResultButtons> reading;
    if (UiRouteRuntime* runtime = prepared_runtime(service, &frame)) {
        region = prepared_crop(*runtime, "footer");
        centres = footer_centres(*runtime);
        reading = adaptive_ui::result_buttons(rules, reader, frame, module, region, false, centres);
    } else if (module == "hunt") {
        reading = adaptive_ui::result_buttons(rules, reader, frame, module);
    } else {
        reading = reader.result_buttons(rules, frame, module);
    }
    if (reading && !reading->empty()) return reading;
    return dungeon_execution::owned_result_buttons(service, rules, frame, module, region, centres, [&] {
        return common_result_reveal_blocker(service, rules, frame);
    });
}

std::string common_dungeon_signal(AutomationService& service, const RuleSnapshot& rules, const GameFrame& frame) {
    FocusedOCR& reader = service_ocr(service);
    UiRouteRuntime* runtime = prepared_runtime(service, &frame);
    if (!runtime) return reader.dungeon_signal(rules, frame);
    adaptive_ui::SignalRegions regions;
    regions.footer = prepared_crop(*runtime, "footer");
    regions.matching_footer = prepared_crop(*runtime, "matching_footer");
    regions.clear = prepared_crop(*runtime, "result_title");
    regions.loot = prepared_crop(*runtime, "rewards");
    regions.match_title = prepared_crop(*runtime, "matching_title");
    return adaptive_ui::dungeon_signal(rules, reader, frame, regions);
}

std::optional<std::string> common_result_reveal_blocker(AutomationService& service, const RuleSnapshot& rules,
                                                        const GameFrame& frame) {
    FocusedOCR& reader = service_ocr(service);
    UiRouteRuntime* runtime = prepared_runtime(service, &frame);
    if (!runtime) return reader.result_reveal_blocker(rules, frame);
    const NormalizedRegion modal = prepared_crop(*runtime, "modal");
    return reader.result_reveal_blocker(rules, frame,
                                        {{"footer", prepared_crop(*runtime, "footer")},
                                         {"center", modal},
                                         {"top", modal},
                                         {"match_title", prepared_crop(*runtime, "matching_title")}});
}

}  // namespace mini_torvek::common_observation
