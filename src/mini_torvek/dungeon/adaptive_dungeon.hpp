#pragma once
// The observer of the dungeon selection and entry screens, and the pixel and
// caption routines it shares with the prepared dungeon observer: coloured
// components inside a named band, the backing under a caption, a target's
// interior, and the caption normal form. It sends no input; what it returns
// is evidence about one capture (a yes or no, an `EntryOption` or an
// `ObservedTarget`), never a click position.
//
// The ten named bands are rule data under
// "coordinates.observation.adaptive_dungeon." + name; all must exist and
// differ, because the prepared observer tells them apart by value.
//
// Threads: one observer serves one job and runs on its worker thread only.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mini_torvek/coords/calculated_target.hpp"
#include "mini_torvek/layout/ui_layout.hpp"
#include "mini_torvek/observe/adaptive_ui.hpp"
#include "mini_torvek/observe/game_frame.hpp"
#include "mini_torvek/window/automation.hpp"

namespace mini_torvek {

class FocusedOCR;
class RuleSnapshot;
class RuleCoordinateRuntime;

namespace dungeon {

using adaptive_ui::ObservedTarget;
using adaptive_ui::PixelSize;
using adaptive_ui::TextBox;

// The named bands of the entry screens.
inline constexpr std::array<std::string_view, 10> REGION_NAMES{
    "TITLE", "HEADER", "FOOTER", "OPTIONS", "GRAPH", "MENU", "WARNING", "TAB_HEADER", "PARTY_HEADER", "MODE_HEADER"};

struct Rgb8 {
    int r = 0;
    int g = 0;
    int b = 0;
};
using Palette = std::vector<Rgb8>;
// Selected, available and a second available shade of the purple capsules.
extern const Palette PURPLE;
// Selected and available of the deep-dungeon capsules.
extern const Palette DEEP;
// The unavailable backing.
extern const Palette DISABLED;

// What the user chose to enter.
struct Destination {
    std::string name;
    std::string difficulty;
    std::string party;
    std::string section;
};

struct EntryOption {
    ObservedTarget target;
    bool selected = false;
    bool disabled = false;
};

// The band "observation.adaptive_dungeon." + name: the capture's prepared
// geometry when it carries one, else the rules; with a runtime, its
// prepared value. A missing name is the rules' ExecutionRuleError.
NormalizedRegion observation_roi(const RuleSnapshot& rules, std::string_view name, const GameFrame* frame = nullptr,
                                 const RuleCoordinateRuntime* runtime = nullptr);

// Extra pixel classes besides the palette.
struct PixelSwitches {
    bool green = false;
    bool gray = false;
    bool gradient = false;  // the blue gradient of a button
};

// Coloured 8-connected components inside the region that fill at least 0.45
// of their bounding box, as client fractions.
std::vector<NormalizedRegion> components(const GameFrame& frame, const NormalizedRegion& region, const Palette& colours,
                                         PixelSwitches switches = {});
// The one backing component under a caption (its box contains the caption's
// centre), searched in a band two caption heights above and below; nothing
// for none or several. Components lying within the caption are glyph loops,
// never backings.
std::optional<NormalizedRegion> capsule(const GameFrame& frame, const NormalizedRegion& caption, const Palette& colours,
                                        PixelSwitches switches = {});
// The rectangle shrunk a little on every side, bound to the capture (without
// one: now and no layout generation).
ObservedTarget interior(const NormalizedRegion& region, PixelSize client_size, const std::string& role,
                        const GameFrame* frame = nullptr);
Point center(const NormalizedRegion& region);
// Whether `inner` lies within `outer`, edges included.
bool inside(const NormalizedRegion& inner, const NormalizedRegion& outer);
// White space removed, then Unicode case-folded; every caption comparison.
std::string norm(std::string_view text);

// Whether a normal-form caption is "space", then digits, then the label's
// normal form, each of the first two optional, and nothing else.
bool cta_caption(std::string_view caption, std::string_view label_norm);
// The runs of decimal digits of a text.
std::vector<std::string> digit_runs(std::string_view text);

class AdaptiveDungeon {
public:
    // `module` starts as the service's dungeon kind.
    explicit AdaptiveDungeon(AutomationService& service);
    virtual ~AdaptiveDungeon();
    AdaptiveDungeon(const AdaptiveDungeon&) = delete;
    AdaptiveDungeon& operator=(const AdaptiveDungeon&) = delete;

    AutomationService& service() const { return service_; }
    // The service's reader; made and stored on the service when it has none.
    FocusedOCR& ocr();

    // Rewritten by the owning adapter before each route.
    std::optional<std::string> module;
    Destination destination;
    bool free = true;
    bool double_loot = false;

    // Readies the game for a route's first observation: checks, the idle
    // wait of a foreign input, checks again, then brings the game to the
    // front. Sends no key.
    void focus_start(const IdleWait& idle_wait = {});

    // The OCR rows of a region; every text of this observer is read here.
    virtual std::vector<TextBox> rows(const RuleSnapshot& rules, const GameFrame& frame, const NormalizedRegion& region);
    // The normal forms of the region's rows joined without a separator.
    std::string text(const RuleSnapshot& rules, const GameFrame& frame, const NormalizedRegion& region);
    // The destination's name (without " 심층" for deep) in the title band.
    bool name_present(const RuleSnapshot& rules, const GameFrame& frame);
    // Whether the entry screen of the wanted destination is shown.
    virtual bool entry_context(const RuleSnapshot& rules, const GameFrame& frame);
    // The one entry or travel button captioned with `label` on a coloured
    // backing, priced as the run pays (free: no price; paid: one above 0).
    std::optional<ObservedTarget> cta(const RuleSnapshot& rules, const GameFrame& frame, std::string_view label,
                                      bool free_entry);
    // The "{floor}층 {zone}구역 진입" button of the destination's section
    // ("심층 " in front for deep) on a purple or deep backing.
    std::optional<ObservedTarget> floor_entry(const RuleSnapshot& rules, const GameFrame& frame);
    // Option rows that read as the double-loot caption.
    std::vector<TextBox> double_rows(const RuleSnapshot& rules, const GameFrame& frame);

protected:
    NormalizedRegion band(const RuleSnapshot& rules, std::string_view name, const GameFrame& frame) const;

private:
    AutomationService& service_;
};

}  // namespace dungeon
}  // namespace mini_torvek
