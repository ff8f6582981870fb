#pragma once
// Recognition of the game's full-screen overlays on one captured frame: the
// daily attendance board and the greeting before it, the Stella Pick popup,
// the cooperative mission completion popup, the weekly cooperative report and
// event notices. Read-only: it names the kind (or nothing, for every other
// screen, NPC dialogue included) and never chooses where to press. Pixel
// landmarks are tested before any text is read, so a frame without an
// overlay costs no recognition.
//
// `PopupEpisode` remembers one recognised attendance or Stella popup by a
// digest of its landmark pixels, so a chain of frames repeating it exactly is
// not read again; one changed landmark byte ends the episode.
//
// Threads: used from one job's thread; an episode is not shared.

#include <array>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/coords/calculated_target.hpp"
#include "mini_torvek/observe/game_frame.hpp"

namespace mini_torvek {

class RuleSnapshot;

class FocusedOCR;

namespace fullscreen_popup {

inline constexpr std::string_view ERR_BANDS_OUTSIDE = "popup bands must remain inside the current image";
inline constexpr std::string_view ERR_BANDS_NOT_MAPPING = "popup bands must be a normalized-region mapping";
inline constexpr std::string_view ERR_LABELS = "popup labels must be nonempty strings";
inline constexpr std::string_view ERR_GREETINGS = "popup greeting rule must contain name/phrase pairs";

// Band name -> normalised observation crop (never a click location).
using Bands = std::map<std::string, NormalizedRegion>;

// The thirteen bands with their built-in defaults (each replaceable by the
// rule "popup.bands." + name).
const std::vector<std::pair<std::string, NormalizedRegion>>& default_bands();
// The Stella phase bands, which have no default.
inline constexpr std::array<std::string_view, 2> STELLA_PHASE_BANDS = {"stella_recommend_prompt", "stella_confirm"};

// Defaults, then the rules, then `passed` (an object of name -> region;
// names outside the fifteen are ignored). std::invalid_argument with
// ERR_BANDS_NOT_MAPPING or ERR_BANDS_OUTSIDE.
Bands merge_bands(const RuleSnapshot& rules, const nlohmann::json* passed = nullptr);

// The label list of a key ("popup.labels." + key overrides it), normalised.
std::vector<std::string> popup_labels(const RuleSnapshot& rules, std::string_view key);

// "attendance", "attendance_intro", "stella", "cooperative",
// "cooperative_weekly", "event", or nothing.
std::optional<std::string> detect_popup(const RuleSnapshot& rules, const GameFrame& frame, FocusedOCR& ocr, const nlohmann::json* bands = nullptr);
// "recommend", "select", or nothing (also when a phase band is missing).
std::optional<std::string> stella_phase(const RuleSnapshot& rules, const GameFrame& frame, FocusedOCR& ocr, const nlohmann::json* bands);

// Landmark tests, offered for the dismissal flow.
bool skip_control_visible(const RuleSnapshot& rules, const GameFrame& frame, const Bands& bands);
bool attendance_intro_visible(const RuleSnapshot& rules, const GameFrame& frame, const Bands& bands);
bool close_x_visible(const RuleSnapshot& rules, const GameFrame& frame, const Bands& bands);

class PopupEpisode {
public:
    // Kind -> its landmark bands.
    static const std::map<std::string, std::vector<std::string>>& roles();

    void clear();
    // The remembered kind when the context is the same and the frame's
    // landmark digest for it is unchanged; otherwise clears and answers nothing.
    std::optional<std::string> match(const RuleSnapshot& rules, const GameFrame& frame, const nlohmann::json* bands, const std::string& context);
    // Clears, then keeps the kind when it has landmarks that hold on this frame.
    void remember(const RuleSnapshot& rules, const std::optional<std::string>& kind, const GameFrame& frame, const nlohmann::json* bands,
                  const std::string& context);

    const std::optional<std::string>& kind() const { return kind_; }
    const std::optional<std::string>& fingerprint() const { return fingerprint_; }
    const std::optional<std::string>& context() const { return context_; }

private:
    std::optional<std::string> kind_;
    std::optional<std::string> fingerprint_;
    std::optional<std::string> context_;
};

// The landmark digest of a kind on a frame, when its landmark holds.
std::optional<std::string> popup_fingerprint(const RuleSnapshot& rules, const std::string& kind, const GameFrame& frame, const Bands& bands);

}  // namespace fullscreen_popup
}  // namespace mini_torvek
