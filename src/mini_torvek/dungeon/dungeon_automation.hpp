#pragma once
// The dungeon job's service: the automation service with the per-job dungeon
// fields. The controller's service factory builds it for the dungeon and
// nightmare-drill jobs; the run loop, its ports and its side trips add their
// operations in modules of their own.
//
// The observation context is the provenance of a frame, taken without a
// capture, OCR or tool read: take it before the capture, decide from that
// capture, and send only while the context is still the same. Any input (the
// user's or the program's own), a window or size change, a new layout
// generation, another run signature or admission makes earlier frames stale.
//
// Threads: the job's worker thread, like the base service.

#include <cstdint>
#include <optional>

#include "mini_torvek/window/automation.hpp"
#include "mini_torvek/window/dungeon_members.hpp"

namespace mini_torvek::dungeon {

struct ObservationContext {
    DungeonScope run;  // without the input-resume generation
    ResultRevealScope result;
    std::optional<std::uint32_t> input_stamp;
    bool operator==(const ObservationContext&) const = default;
};

class DungeonAutomation : public AutomationService {
public:
    explicit DungeonAutomation(AutomationOptions options = {});
    ~DungeonAutomation() override;

    ObservationContext dungeon_observation_context();
    // The context is present, its stamp known, the game in front, and a fresh
    // context equals it.
    bool same_dungeon_observation(const std::optional<ObservationContext>& context);

    // ---- what the entry ports ask of the run loop ----
    // The entry press's pre-press hook: arms the admission evidence and marks
    // a paid admission as possibly sent, right before the button goes down.
    virtual void reserve_dungeon_admission() {}
    // Whether an Abyss re-entry keeps the options of the previous run, and
    // whether the scope that allows it still holds.
    virtual bool reuse_abyss_options() const { return false; }
    virtual bool abyss_repeat_current() { return true; }
    // Whether the run stops when the dungeon currency runs out, and the check
    // that raises that end when the official balance proves it.
    virtual bool stops_on_currency_exhaustion() const { return false; }
    virtual void check_dungeon_currency() {}
    // Whether the result wait met an entry screen it did not expect, which
    // the next route returns to the dungeon list first; and its reset.
    virtual bool result_entry_recovery() const { return false; }
    virtual void reset_result_entry_recovery() {}
};

}  // namespace mini_torvek::dungeon
