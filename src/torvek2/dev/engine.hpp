// Private header: only source files and other private headers include it (it holds JSON values whole).
#pragma once
// The synthetic executor: a small offline goal executor that runs one
// authored goal against a fixture with the live engine's discipline and no
// game. Every step is an authored action with preconditions and effects; an
// action's intent is saved before it is performed; an effect counts only
// when evidence newer than the intent shows it; a full bag starts a recovery
// action while the goal's cursor stays; an unconfirmed intent is never
// performed again, only settled by later evidence. The checkpoint (the
// journal) is written after every step, through "<journal stem>.pending",
// synced and renamed, so it is never half-written.
//
// Threads: one; one executor owns its journal file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "torvek2/dev/adapters.hpp"
#include "torvek2/dev/catalog.hpp"
#include "torvek2/dev/state.hpp"
#include "torvek2/records/refusal.hpp"

namespace torvek2 {

inline constexpr std::string_view MSG_GOAL_NOT_IN_CATALOG = "Definition not in the imported catalog";
inline constexpr std::string_view MSG_GOAL_NO_BINDING = "No authored action binding for this definition";
inline constexpr std::string_view MSG_GOAL_TARGET_CHANGED = "Target changed; update reviewed binding";
inline constexpr std::string_view MSG_GOAL_DEFINITION_CHANGED = "Definition changed; review impact";
inline constexpr std::string_view MSG_GOAL_SHAPE =
    "Authored binding needs a hold objective, a delivery objective and its NPC target";
inline constexpr std::string_view MSG_CHECKPOINT_DEPENDENCIES =
    "Checkpoint dependencies changed; inspect update impact before resuming";
inline constexpr std::string_view MSG_UNSUPPORTED_CHECKPOINT = "Unsupported checkpoint";
inline constexpr std::string_view MSG_UNKNOWN_FIXTURE = "Unknown checkpoint fixture";
inline constexpr std::string_view MSG_ADAPTER_OWNERSHIP = "Adapter observation ownership/scope mismatch";
inline constexpr std::string_view MSG_NO_CONTRACT = "No action contract: ";
inline constexpr std::string_view FIXTURE_FOLDER = "data/fixtures";

// The definition cannot be bound to the authored goal.
class UnsupportedGoal : public RefusalAs<std::invalid_argument> {
public:
    using RefusalAs::RefusalAs;
};

// The authored goal of a catalog definition; UnsupportedGoal otherwise.
nlohmann::json compile_goal(const Catalog& catalog, const nlohmann::json& quest_id);

class Executor {
public:
    // A new run (no `saved`) or a restored one. Without a journal nothing is
    // written. Construction ends by saving the checkpoint.
    Executor(Catalog catalog, nlohmann::json fixture, std::optional<std::filesystem::path> journal = std::nullopt,
             std::optional<nlohmann::json> saved = std::nullopt);

    // Restores the run of a checkpoint file; the fixture is found among the
    // files of data/fixtures by the checkpoint's `fixture_id`.
    static Executor load(const Catalog& catalog, const std::filesystem::path& path);

    // One step; the status after it.
    std::string tick();
    // Ticks until the run waits, stops, completes, is paused, or a tick
    // changes nothing; the checkpoint document.
    nlohmann::json run_until_boundary();
    // The checkpoint document.
    nlohmann::json export_document() const;
    // Writes the checkpoint to the journal (nothing without one).
    void persist() const;

    const std::string& status() const { return status_; }
    const std::string& reason() const { return reason_; }
    const State& state() const { return state_; }

private:
    std::string current_action() const;
    const nlohmann::json& contract(const std::string& action) const;
    bool effects_hold(const std::string& action) const;
    bool effects_fresh(const std::string& action, std::int64_t history_start) const;
    void add_observations(const std::vector<Observation>& observations);
    void log(std::string_view kind, std::string_view reason, nlohmann::json extra = nlohmann::json::object());
    void confirm(const nlohmann::json& details);
    void begin_recovery();
    void wait(std::string reason);
    void finish_or_ready();
    const std::string& step_at_cursor() const;

    Catalog catalog_;
    nlohmann::json fixture_;
    std::optional<std::filesystem::path> journal_;
    std::string session_;
    std::unique_ptr<SyntheticAdapter> adapter_;  // first: it refuses a fixture that is not synthetic
    nlohmann::json goal_;
    State state_;
    std::int64_t cursor_ = 0;
    nlohmann::json recovery_;  // the running recovery action or null
    nlohmann::json inflight_;  // {id, action, history_start} or null
    nlohmann::json receipts_ = nlohmann::json::array();
    nlohmann::json events_ = nlohmann::json::array();
    std::string status_ = "ready";
    std::string reason_;
    bool paused_ = false;
    bool cancelled_ = false;
};

}  // namespace torvek2
