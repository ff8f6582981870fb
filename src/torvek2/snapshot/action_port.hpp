#pragma once
// `SourceActionPort`: what the graph executor calls to turn one planner
// proposal into game input. A proposal carries targets taken only from the
// game's own evidence; the port never makes a screen position of its own.
// `prepare` checks that the proposal belongs to the current window,
// character, session, frame and source revision and publishes its input rows
// as one batch into the port's private coordinate store under the context
// signature; `send` re-reads the input context before every row, resolves
// the row against the current signature and sends it through the guarded
// input adapter, a plain click with the port's click guard (the adapter runs
// it before the click's ledger row and again before its first event). The
// gathering stop row goes to the guarded official stop.
// The port never retries a row and never resumes a tape after it stopped.
//
// Input context: the snapshot's `input_context` (records/input_context.hpp),
// typed: the one a proposal is prepared on, and the current one the port
// reads before each row.
//
// Threads: `prepare` and `send` run on the session's worker thread; `stop`
// may come from any thread and ends a delay wait at once.

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "mini_torvek/coords/coordinate_store.hpp"
#include "torvek2/run/graph_executor.hpp"
#include "torvek2/io/dispatch_proofs.hpp"
#include "torvek2/io/live_io.hpp"
#include "torvek2/records/scene_observation.hpp"

namespace torvek2 {

class WindowsInputAdapter;
class GuardedOfficialStop;
struct InputContext;

inline constexpr double MAX_AUTHORED_DELAY_SECONDS = 60.25;

// Answers the latest input context.
using InputContextSource = std::function<InputContext()>;
// The runtime pointer scene reader: (probe context, latest context, command
// kind) -> the scene observation, or raises its refusal.
using PointerSceneGuard =
    std::function<SceneObservation(const nlohmann::json& probe_context, const InputContext& context, const std::string& kind)>;
// The runtime Escape receiver reader: (binding, latest context) -> the
// receiver observation, or raises its refusal.
using EscapeSceneGuard = std::function<SceneObservation(const nlohmann::json& binding, const InputContext& context)>;

// The context signature as text: the window's handle, process id, process
// start, image path (as written), client rectangle, then the character,
// session and source revision. std::invalid_argument
// "current_owner_and_source_revision_required" when any of the last three is
// missing or empty.
std::string signature(const nlohmann::json& input_context);
// The same text of a typed context, byte for byte.
std::string signature(const InputContext& input_context);
// SHA-256 (hexadecimal) of the value written with sorted keys, ", " and
// ": ", non-ASCII kept; NaN and infinities written as the texts "nan", "inf"
// and "-inf".
std::string fingerprint(const nlohmann::json& value);

class SourceActionPort final : public ActionPort {
public:
    SourceActionPort(WindowsInputAdapter& adapter, InputContextSource current_context, GuardedOfficialStop* official_stop = nullptr,
                     PointerSceneGuard pointer_guard = {}, EscapeSceneGuard escape_guard = {}, ClickGuard click_guard = {});
    ~SourceActionPort() override;

    // The tape's rows published under the context signature; raises
    // std::invalid_argument with the refusal's reason. The record names this
    // port (`prepared_by`).
    PreparedInput prepare(const Proposal& proposal, const InputContext& input_context) override;
    // std::invalid_argument "prepared_source_action_required" for a record
    // another port prepared.
    InputReceipt send(const PreparedInput& prepared, const std::string& operation_id) override;
    // A tape's rows go out in order, each under the operation id and its
    // index, so the ledger holds the rows that were reserved: nothing went
    // out when the first never did.
    std::optional<InputReceipt> recorded_send(const std::string& operation_id) override;

    // Ends delay waits, stops the adapter with "user_stop" and empties the
    // store; later tapes end at their first delay wait.
    void stop();

    static constexpr bool offline_contract = false;
    mini_torvek::CoordinateStore& store() { return store_; }

private:
    SceneObservation pointer_scene(const std::string& prepared_signature, const nlohmann::json& probe_context,
                                   const std::string& kind, const WindowSnapshot& window);
    SceneObservation escape_scene(const std::string& prepared_signature, const nlohmann::json& binding,
                                  const WindowSnapshot& window);

    WindowsInputAdapter& adapter_;
    InputContextSource current_context_;
    GuardedOfficialStop* official_stop_;
    PointerSceneGuard pointer_guard_;
    EscapeSceneGuard escape_guard_;
    ClickGuard click_guard_;
    mini_torvek::CoordinateStore store_;
    std::stop_source cancelled_;
    const std::string id_;  // names this port in the prepared records it answers
};

}  // namespace torvek2
