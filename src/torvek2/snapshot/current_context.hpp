// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The HUD context of one captured frame: whether the ordinary field HUD is on
// screen and at which UI percentage the client draws it, from pixels alone.
// The only accepted witness is the pair of the main menu button's glyph and
// the minimap's "M" key glyph, each found inside the rectangle the client's
// own layout rules give its parent, at exactly one of the four UI
// percentages. A unique fit gives the canvas scale, the safe area and the UI
// profile the snapshot's layout is built from.
//
// The reader never captures, never reads game memory, never sends input and
// asks no text reader. The client's saved UI preferences are separate
// evidence: they are only compared with the pixel result.
//
// The rules (data/arbeit-context/rules.json under the data root the caller
// names) and the two template images are decoded once per root, the images
// after their digests were checked; a failed load is tried again on the next
// read.
// Threads: any; the loaded rules are shared read-only.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mini_torvek/coords/route_runtime_port.hpp"
#include "torvek2/snapshot/provider_requests.hpp"

namespace cv {
class Mat;
}

namespace torvek2 {

inline constexpr std::string_view HUD_CONTEXT_RULES_FILE = "data/arbeit-context/rules.json";
inline constexpr std::string_view HUD_CONTEXT_SOURCE = "supplied_frame_hud_pair+client_native_parent_rules";
inline constexpr std::string_view HUD_CONTEXT_SCOPE = "screen_space_default_UI_layer_visual_fit";
inline constexpr std::string_view HUD_GEOMETRY_SOURCE = "MainHudModularUI/SafeArea -> orientation Magnet -> MainMenuButton98/Minimap172";
inline constexpr std::string_view HUD_MENU_TEMPLATE = "hud_menu";
inline constexpr std::string_view HUD_MAP_KEY_TEMPLATE = "hud_map_key";
inline constexpr int HUD_UI_PERCENTS[] = {70, 80, 90, 100};

inline constexpr std::string_view MSG_CLIENT_RECT_REQUIRED = "physical_client_rect_required";
inline constexpr std::string_view MSG_CLIENT_RECT_INVALID = "physical_client_rect_invalid";
inline constexpr std::string_view MSG_CAPTURE_SIZE_MISMATCH = "capture_and_physical_client_size_mismatch";
inline constexpr std::string_view MSG_WINDOW_ACCESS_BLOCKED = "window_access_blocked";
inline constexpr std::string_view MSG_TEMPLATE_HASH_MISMATCH = "hud_template_hash_mismatch:";
inline constexpr std::string_view MSG_NO_HUD_SCALE_MATCH = "current_HUD_menu_and_M_source_scale_match";
inline constexpr std::string_view MSG_SCALE_NOT_UNIQUE = "unique_current_canvas_scale";
inline constexpr std::string_view MSG_IMAGE_UNAVAILABLE = "hud_context_image_unavailable";

// The HUD geometry of a client of `width` x `height` at `percent`: canvas
// scale, safe area, profile and the two glyph regions (left, top, right,
// bottom, clipped to the client). The orientation is "landscape" when wider
// than tall, else "portrait", unless given. A rules file without a profile
// for the orientation raises std::logic_error: the data file is broken.
nlohmann::json prepare_hud_geometry(const std::filesystem::path& data_root, double width, double height, int percent,
                                    std::string_view orientation = {});

// The HUD context record of an RGB frame of the window's client. `window` is
// a window record with `client_rect` (or `physical_client_rect`) as four
// whole numbers and its identity; `saved_settings` the saved UI settings
// record or null; `captured_at` the capture's start time or null. Every gap
// is a `missing` entry with `ok` false; only broken rules raise.
nlohmann::json read_context(const std::filesystem::path& data_root, const cv::Mat& image, const nlohmann::json& window,
                            const nlohmann::json& saved_settings = nullptr, const nlohmann::json& captured_at = nullptr);

// The game's saved UI settings (style, percent, available, signature,
// reason, source paths, observed_at) read from its preference folder.
nlohmann::json read_saved_settings(const std::optional<std::filesystem::path>& folder, bool force = true);
// The same record of settings already read.
nlohmann::json saved_settings_record(const mini_torvek::GameUiSettings& settings);

// Answers the saved UI settings, or none.
using SavedSettingsSource = std::function<mini_torvek::GameUiSettingsPtr()>;

class CurrentContextReader {
public:
    // Reads with the rules below `data_root`.
    explicit CurrentContextReader(std::filesystem::path data_root, SavedSettingsSource settings = {});

    // The HUD context; without saved settings the settings source, when
    // there is one, is asked first.
    nlohmann::json identify(const cv::Mat& image, const nlohmann::json& window, const nlohmann::json& saved_settings = nullptr,
                            const nlohmann::json& captured_at = nullptr) const;
    nlohmann::json operator()(const cv::Mat& image, const nlohmann::json& window) const { return identify(image, window); }
    // As the snapshot assembly's context reader.
    ProviderAnswer operator()(const ContextRequest& request) const { return ProviderAnswer::from_json(identify(request.image, request.window)); }

private:
    std::filesystem::path data_root_;
    SavedSettingsSource settings_;
};

}  // namespace torvek2
