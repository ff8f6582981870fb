#pragma once
// Data-only execution rules: thresholds, labels, timings, named geometry,
// input tapes, coordinate patches and fixed-target remaps. Layers (built-in,
// the shipped geometry documents, the shipped default, the user's document)
// merge into one immutable RuleSnapshot. A changed file is validated and
// staged; it becomes active only where no input is in progress: at a check of
// a running job (service_boundary) or through the controller while no job
// runs. Accessors read the active snapshot without taking the manager's lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/core/rule_values.hpp"
#include "mini_torvek/store/execution_rule_document.hpp"

namespace mini_torvek {

inline constexpr double MIN_POLL_SECONDS = 0.5;

struct ReloadResult {
    bool changed = false;
    std::string revision = "builtin";
    std::string error;
    bool geometry_changed = false;
    bool pending = false;
};

// ---- what the rules call on their neighbours ----
// (the coordinate runtime and the game window: core/rule_values.hpp)

// One job's automation service, as far as the rules use it. The boundary
// marker and the last notice belong to the service and are used only by its
// worker thread.
class RuleService {
public:
    virtual ~RuleService() = default;
    virtual RuleGameWindow* window() = 0;                      // null until prepared
    virtual RuleCoordinateRuntime* attached_runtime() = 0;     // the controller's, or null
    virtual void status(const std::string& text) = 0;

    struct BoundaryState {
        bool inside = false;
        std::string last_notice;
        // The manager (its serial) and its change count read before this
        // service's last boundary that answered clean with nothing to prepare.
        std::uint64_t quiet_serial = 0;
        std::uint64_t quiet_changes = 0;
    };
    BoundaryState rule_boundary;
};

// Builds everything that depends on the rules for a candidate and commits it
// only when the whole build succeeds; true when geometry changed.
using PrepareCallback = std::function<bool(const RuleSnapshotPtr& candidate)>;

// ---- the manager ----

class ExecutionRules {
public:
    static constexpr int GEOMETRY_DOCUMENTS = 8;

    // Without paths: settings/ui-rules/execution.json of the data root and
    // ui-rules/execution-default.json of the resource folder. A shipped
    // document that fails makes construction fail with its message.
    explicit ExecutionRules(std::optional<std::filesystem::path> user_path = std::nullopt,
                            std::optional<std::filesystem::path> default_path = std::nullopt,
                            bool supports_coordinates = true, base::Clock& clock = base::system_clock());
    // The built-in rules alone: reads no file, never changes, and refuses
    // install (std::logic_error), since there is no file to write.
    struct BuiltinOnly {};
    explicit ExecutionRules(BuiltinOnly);
    ~ExecutionRules();
    ExecutionRules(const ExecutionRules&) = delete;
    ExecutionRules& operator=(const ExecutionRules&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::filesystem::path& default_path() const { return default_path_; }
    std::vector<std::filesystem::path> geometry_paths() const;
    bool supports_coordinates() const { return supports_coordinates_; }

    RuleSnapshotPtr base() const;
    // Lock-free: the current active snapshot.
    RuleSnapshotPtr active() const;
    RuleSnapshotPtr pending() const;
    std::string error() const;

    // Active, pending, error and path read together, for the rules state.
    struct State {
        RuleSnapshotPtr active;
        RuleSnapshotPtr pending;
        std::string error;
        std::filesystem::path path;
    };
    State state() const;

    // While any hold is open nothing is adopted; holds nest.
    class Hold {
    public:
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&&) = delete;
        ~Hold();
        const RuleSnapshotPtr& snapshot() const { return snapshot_; }
        const ExecutionRules* owner() const { return owner_; }

    private:
        friend class ExecutionRules;
        Hold(ExecutionRules* owner, RuleSnapshotPtr snapshot) : owner_(owner), snapshot_(std::move(snapshot)) {}
        ExecutionRules* owner_;
        RuleSnapshotPtr snapshot_;
    };
    Hold hold();
    // Whether a hold is open now (read without the lock): a refresh then
    // neither adopts nor prepares anything.
    bool held() const { return holds_.load(std::memory_order_acquire) > 0; }

    ReloadResult refresh(bool force = false, bool adopt = true, const PrepareCallback& prepare = {});
    // Moves whenever a refresh changes what it answers (the active snapshot,
    // the staged one or the error); a caller holding the rules compares it to
    // learn that a refresh would answer as before.
    std::uint64_t changes() const { return changes_.load(std::memory_order_acquire); }
    // True while a refresh without force would poll nothing and find the
    // change count still at `seen`: such a refresh answers as the one after
    // which `seen` was read, without taking the lock.
    bool quiet_since(std::uint64_t seen) const;
    // Tells managers apart for the process's lifetime (never 0), where an
    // address may be reused.
    std::uint64_t serial() const { return serial_; }
    // A refresh for a job's boundary: as refresh(false, true, prepare), but
    // the texts are read only when there is something to say (the revision
    // when one was adopted, else left empty; the error when there is one).
    ReloadResult boundary_refresh(const PrepareCallback& prepare);
    // Writes a new user document and stages it without adopting.
    ReloadResult install(const nlohmann::json& document);

    // Changes each time a new snapshot becomes active in any manager; lets
    // readers keep a per-thread copy of the active pointer.
    static std::uint64_t publish_generation() { return execution_rules::publish_generation(); }

private:
    struct Mark;
    struct Fingerprint;
    struct Poll;

    RuleSnapshotPtr read_base() const;
    std::vector<std::optional<Mark>> shipped_marks() const;
    std::vector<std::filesystem::path> shipped_paths() const;
    bool poll(bool force);
    void publish(RuleSnapshotPtr snapshot);
    ReloadResult answer() const;
    // What a refresh did besides its standing answer; run under the lock.
    struct Step {
        bool changed = false;
        bool geometry_changed = false;
        bool pending = false;  // files moved while read: the answer says pending
    };
    Step refresh_step(bool force, bool adopt, const PrepareCallback& prepare);

    std::filesystem::path path_;
    std::filesystem::path default_path_;
    bool files_ = true;  // false for the built-in rules alone
    bool supports_coordinates_;
    base::Clock& clock_;

    // One re-entrant lock guards everything below except active_, which is
    // replaced as a whole under it and read without it. Re-entered by
    // install(), which refreshes while it still holds it.
    mutable std::recursive_mutex mutex_;
    std::unique_ptr<Poll> poll_state_;
    RuleSnapshotPtr base_;
    RuleSnapshotPtr pending_;
    std::string error_;
    std::atomic<int> holds_{0};  // changed under the lock
    std::atomic<RuleSnapshotPtr> active_;
    std::atomic<std::uint64_t> changes_{0};
    // When the next poll is due (the monotonic clock's count), read without
    // the lock; the lowest value until the first poll.
    std::atomic<base::MonoTime::rep> next_poll_{base::MonoTime::min().time_since_epoch().count()};
    const std::uint64_t serial_;
};

// ---- process-wide operations ----

namespace execution_rules {

// The process-wide manager is configured explicitly by whoever runs jobs (the
// controller where it builds its rules manager, a tool or a test on its own
// files): configure or install_manager makes it the active source that the
// accessors of core/rule_values read. Until then, and after
// install_manager(nullptr), the accessors read the built-in rules and no rule
// file of the user is read, whatever the program links.

// The process-wide manager for `user_path` and the shipped documents beside
// `default_path` (the resource folder's when unset); different paths replace
// it. The user's document is staged and adopted as ExecutionRules does.
std::shared_ptr<ExecutionRules> configure(const std::filesystem::path& user_path,
                                          std::optional<std::filesystem::path> default_path = std::nullopt);
// Replaces the process-wide manager outright; null leaves none configured.
void install_manager(std::shared_ptr<ExecutionRules> rules);
// The configured manager, or when none is configured one that holds the
// built-in rules alone (so a job's input holds still have a manager to hold).
std::shared_ptr<ExecutionRules> manager();

// The snapshot, scope and accessor functions of this namespace live in
// core/rule_values.hpp; the configured manager is their active source.
ReloadResult refresh(bool force = false, bool adopt = true, const PrepareCallback& prepare = {});
// The operation run inside one hold of the process-wide manager.
template <typename F>
auto stable_input(F&& operation) {
    auto held = manager()->hold();
    return std::forward<F>(operation)();
}
// The adoption point of a running job.
ReloadResult service_boundary(RuleService& service, bool force = false);
// The same on a manager the caller already holds (the configured one). The
// answer carries the revision only when one was adopted. A clean answer
// after the service's last clean one, with nothing to prepare, no poll due
// and the change count unchanged, is given without taking the lock.
ReloadResult service_boundary(RuleService& service, ExecutionRules& rules, bool force = false);

}  // namespace execution_rules
}  // namespace mini_torvek
