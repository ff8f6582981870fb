#pragma once
// The dungeon fields of a job's service that the window area's dungeon
// helpers read: the kind of the run, the admission it made and the owner of
// that admission, the selection steps and toggles it has sent (in memory
// only), and the last footer blocker. The dungeon job service fills them; the
// base service only carries them so that lower helpers need no dungeon code.
//
// Also the two scopes that identify a run context: the result scope (which
// window and layout a result belongs to) and the eleven-member selection
// scope, compared as a whole.
//
// Threads: the job's worker thread only.

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace mini_torvek {

class AutomationService;
class FocusedOCR;
class RuleSnapshot;

// Module, destination and run settings of the current admission.
struct AdmissionContext {
    std::string module;
    std::map<std::string, std::string> destination;
    bool free = true;
    bool double_loot = false;
    bool operator==(const AdmissionContext&) const = default;
};
// A fixed text form ("" when absent), so that scopes compare it as text.
std::string admission_text(const std::optional<AdmissionContext>& context);

// Which window, size, dungeon kind and layout a result belongs to.
struct ResultRevealScope {
    std::uintptr_t window = 0;  // identity of the window object
    std::uintptr_t hwnd = 0;
    std::uint32_t pid = 0;
    int width = 0;
    int height = 0;
    std::string module;
    std::optional<std::int64_t> layout_generation;
    bool operator==(const ResultRevealScope&) const = default;
};

// The run context a selection was sent in. Identities are those of live
// objects and never outlive the process.
struct DungeonScope {
    std::uintptr_t service = 0;
    std::stop_source cancel{std::nostopstate};
    std::uintptr_t window = 0;
    std::uintptr_t hwnd = 0;
    std::uint32_t pid = 0;
    int width = 0;
    int height = 0;
    std::optional<std::int64_t> layout_generation;
    std::optional<std::int64_t> input_resume_generation;  // absent when asked without it
    std::string run_signature;
    std::string admission;
    bool operator==(const DungeonScope&) const = default;
};

// One sent selection step: route key, the caller's context text, step index
// and handler name.
struct SentStepKey {
    std::string route;
    std::string context;
    int index = 0;
    std::string handler;
    auto operator<=>(const SentStepKey&) const = default;
};

struct PendingToggle {
    bool value = false;
    DungeonScope scope;
};

struct DungeonMembers {
    std::optional<std::string> module;
    std::optional<AdmissionContext> admission_context;
    // The result scope recorded when this service sent the admission.
    std::optional<ResultRevealScope> admission_owned_scope;
    std::map<SentStepKey, DungeonScope> sent_steps;
    std::map<std::string, PendingToggle> pending_toggles;
    // The blocker of the last owned footer reading, for status lines.
    std::optional<std::string> result_footer_blocker;
};

// The service's reader, made and stored on the service when it has none.
FocusedOCR& service_ocr(AutomationService& service);

// The service's result scope; the kind is "dungeon" when none is set.
ResultRevealScope result_reveal_scope(AutomationService& service);

// Whether a tool activity record shows a finished result: its dungeon state
// is one of `dungeon.result.completed_states`, or this service owns the
// admission on screen, the state is one of
// `dungeon.result.sequence_idle_states` and the Abyss result sequence plays.
bool cli_result_recovery(AutomationService& service, const RuleSnapshot& rules, const nlohmann::json& activity);

}  // namespace mini_torvek
