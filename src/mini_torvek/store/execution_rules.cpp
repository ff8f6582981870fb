#include "mini_torvek/store/execution_rules.hpp"

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/core/paths.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view MSG_NO_COORDINATES = "22 고정 좌표판은 coordinates 대신 fixed_targets를 사용해 주세요.";
constexpr std::string_view MSG_USER_SIZE = "실행 규칙 파일 크기가 올바르지 않습니다.";
constexpr std::string_view MSG_TOO_LARGE = "실행 규칙 파일이 너무 큽니다.";
constexpr std::string_view MSG_REFRESH_FAILED = "실행 규칙 갱신 실패 · 기존 규칙 유지: ";
constexpr std::string_view MSG_GEOMETRY_FAILED = "좌표 규칙 적용 실패 · 기존 규칙 유지: ";
constexpr std::string_view MSG_ADOPT_FAILED = "실행 규칙 적용 실패 · 기존 규칙 유지: ";
constexpr std::string_view MSG_ADOPTED = "외부 실행 규칙 적용 · ";
constexpr std::size_t REASON_LIMIT = 240;

const char* const GEOMETRY_FILES[ExecutionRules::GEOMETRY_DOCUMENTS] = {
    "fixed-geometry.json",       "processing-geometry.json", "snack-geometry.json",
    "observation-geometry.json", "hud-geometry.json",        "stage-geometry.json",
    "growth-guide-geometry.json", "hunt-geometry.json",
};

[[noreturn]] void refuse_rules(std::string_view message) { throw ExecutionRuleError(std::string(message)); }

}  // namespace

using execution_rules::decode;
using execution_rules::snapshot_from;

// ---- manager ----

struct ExecutionRules::Mark {
    platform::FileIdentity identity;
    bool operator==(const Mark& o) const {
        return identity.volume == o.identity.volume && identity.file == o.identity.file &&
               identity.size == o.identity.size && identity.modified_ns == o.identity.modified_ns &&
               identity.changed_ns == o.identity.changed_ns;
    }
};

struct ExecutionRules::Fingerprint {
    std::optional<Mark> user;
    std::vector<std::optional<Mark>> shipped;  // in shipped_paths() order
    bool operator==(const Fingerprint&) const = default;
};

struct ExecutionRules::Poll {
    std::optional<base::MonoTime> last_poll;
    std::optional<Fingerprint> accepted;
    std::optional<Fingerprint> refused;
    std::optional<std::vector<std::optional<Mark>>> base_marks;
};

namespace {
std::optional<platform::FileIdentity> mark_of(const fs::path& path) { return platform::file_identity(path); }

std::uint64_t next_rules_serial() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

base::Duration poll_interval() {
    return std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(MIN_POLL_SECONDS));
}
}  // namespace

ExecutionRules::ExecutionRules(std::optional<fs::path> user_path, std::optional<fs::path> default_path,
                               bool supports_coordinates, base::Clock& clock)
    : path_(user_path ? *user_path : settings_dir() / "ui-rules" / "execution.json"),
      default_path_(default_path ? *default_path : resource_dir() / "ui-rules" / "execution-default.json"),
      supports_coordinates_(supports_coordinates),
      clock_(clock),
      poll_state_(std::make_unique<Poll>()),
      serial_(next_rules_serial()) {
    const auto before = shipped_marks();
    base_ = read_base();
    if (shipped_marks() == before) poll_state_->base_marks = before;
    active_.store(base_, std::memory_order_release);
    execution_rules::note_published();
}

ExecutionRules::ExecutionRules(BuiltinOnly)
    : files_(false),
      supports_coordinates_(true),
      clock_(base::system_clock()),
      poll_state_(std::make_unique<Poll>()),
      serial_(next_rules_serial()) {
    base_ = read_base();
    active_.store(base_, std::memory_order_release);
}

ExecutionRules::~ExecutionRules() = default;

std::vector<fs::path> ExecutionRules::geometry_paths() const {
    std::vector<fs::path> out;
    if (!files_) return out;
    for (const char* name : GEOMETRY_FILES) out.push_back(default_path_.parent_path() / name);
    return out;
}

std::vector<fs::path> ExecutionRules::shipped_paths() const {
    auto out = geometry_paths();
    out.push_back(default_path_);
    return out;
}

std::vector<std::optional<ExecutionRules::Mark>> ExecutionRules::shipped_marks() const {
    std::vector<std::optional<Mark>> out;
    for (const fs::path& p : shipped_paths()) {
        const auto id = mark_of(p);
        out.push_back(id ? std::optional<Mark>(Mark{*id}) : std::nullopt);
    }
    return out;
}

RuleSnapshotPtr ExecutionRules::read_base() const {
    RuleSnapshotPtr base = snapshot_from(json{{"schema", 1}, {"revision", "builtin"}});
    if (!files_) return base;
    for (const fs::path& p : shipped_paths()) {
        std::error_code ec;
        if (!fs::is_regular_file(p, ec)) continue;
        base = snapshot_from(decode(base::read_file(p)), base);
    }
    return base;
}

RuleSnapshotPtr ExecutionRules::base() const {
    std::lock_guard lock(mutex_);
    return base_;
}

RuleSnapshotPtr ExecutionRules::active() const { return active_.load(std::memory_order_acquire); }

RuleSnapshotPtr ExecutionRules::pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

std::string ExecutionRules::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

ExecutionRules::State ExecutionRules::state() const {
    std::lock_guard lock(mutex_);
    return {active(), pending_, error_, path_};
}

ExecutionRules::Hold::Hold(Hold&& other) noexcept : owner_(other.owner_), snapshot_(std::move(other.snapshot_)) {
    other.owner_ = nullptr;
}

ExecutionRules::Hold::~Hold() {
    if (!owner_) return;
    std::lock_guard lock(owner_->mutex_);
    --owner_->holds_;
}

ExecutionRules::Hold ExecutionRules::hold() {
    std::lock_guard lock(mutex_);
    ++holds_;
    return Hold(this, active());
}

void ExecutionRules::publish(RuleSnapshotPtr snapshot) {
    active_.store(std::move(snapshot), std::memory_order_release);
    changes_.fetch_add(1, std::memory_order_acq_rel);
    execution_rules::note_published();
}

ReloadResult ExecutionRules::answer() const {
    ReloadResult out;
    out.revision = active()->revision();
    out.error = error_;
    out.pending = pending_ != nullptr;
    return out;
}

// One poll; true when the refresh must end at once (files changing), its
// answer then saying pending.
bool ExecutionRules::poll(bool force) {
    Poll& st = *poll_state_;
    st.last_poll = clock_.monotonic_now();
    next_poll_.store((*st.last_poll + poll_interval()).time_since_epoch().count(), std::memory_order_release);
    if (!files_) return false;
    Fingerprint fp;
    try {
        plain_data_file(path_);
        if (const auto id = mark_of(path_)) fp.user = Mark{*id};
        fp.shipped = shipped_marks();
        const bool rebuild = force || (fp != st.accepted && fp != st.refused);
        if (!rebuild) {
            if (fp == st.accepted && st.refused) {
                st.refused.reset();
                error_.clear();
            }
            return false;
        }
        RuleSnapshotPtr base = base_;
        if (force || !st.base_marks || *st.base_marks != fp.shipped) base = read_base();
        RuleSnapshotPtr candidate = base;
        if (fp.user) {
            if (fp.user->identity.size < 1 || fp.user->identity.size > MAX_RULE_DOCUMENT_BYTES) refuse_rules(MSG_USER_SIZE);
            std::string raw;
            {
                platform::ReadOnlyFile file(path_);
                raw = file.read_at_most(MAX_RULE_DOCUMENT_BYTES + 1);
            }
            const auto again = mark_of(path_);
            if (!again || !(Mark{*again} == *fp.user)) return true;
            candidate = snapshot_from(decode(raw), base);
        }
        if (shipped_marks() != fp.shipped) return true;
        if (!supports_coordinates_ && !candidate->coordinates().empty()) refuse_rules(MSG_NO_COORDINATES);
        base_ = base;
        st.base_marks = fp.shipped;
        st.accepted = fp;
        st.refused.reset();
        error_.clear();
        pending_ = candidate->digest() != active()->digest() ? candidate : nullptr;
    } catch (const ExecutionRuleError& e) {
        error_ = std::string(MSG_REFRESH_FAILED) + base::utf8_prefix(e.what(), REASON_LIMIT);
        pending_.reset();
        st.refused = fp;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        // File and runtime errors: tried again at the next poll.
        error_ = std::string(MSG_REFRESH_FAILED) + base::utf8_prefix(e.what(), REASON_LIMIT);
        pending_.reset();
    }
    return false;
}

bool ExecutionRules::quiet_since(std::uint64_t seen) const {
    // The count first: a poll run after it was read has moved the due time.
    if (changes() != seen) return false;
    return clock_.monotonic_now().time_since_epoch().count() < next_poll_.load(std::memory_order_acquire);
}

ReloadResult ExecutionRules::refresh(bool force, bool adopt, const PrepareCallback& prepare) {
    std::lock_guard lock(mutex_);
    const Step step = refresh_step(force, adopt, prepare);
    ReloadResult out = answer();
    out.changed = step.changed;
    out.geometry_changed = step.geometry_changed;
    if (step.pending) out.pending = true;
    return out;
}

ReloadResult ExecutionRules::boundary_refresh(const PrepareCallback& prepare) {
    std::lock_guard lock(mutex_);
    const Step step = refresh_step(false, true, prepare);
    ReloadResult out;
    out.revision.clear();
    if (step.changed) out.revision = active()->revision();
    out.error = error_;
    out.pending = step.pending || pending_ != nullptr;
    out.changed = step.changed;
    out.geometry_changed = step.geometry_changed;
    return out;
}

ExecutionRules::Step ExecutionRules::refresh_step(bool force, bool adopt, const PrepareCallback& prepare) {
    // Publishing counts itself; the staged snapshot and the error are
    // compared on the way out, whichever way the refresh ends.
    struct Count {
        ExecutionRules& rules;
        const RuleSnapshot* pending;
        std::string error;
        ~Count() {
            if (rules.pending_.get() != pending || rules.error_ != error) {
                rules.changes_.fetch_add(1, std::memory_order_acq_rel);
            }
        }
    } count{*this, pending_.get(), error_};
    Poll& st = *poll_state_;
    const auto now = clock_.monotonic_now();
    if (force || !st.last_poll || now - *st.last_poll >= poll_interval()) {
        if (poll(force)) return Step{.pending = true};
    }
    const bool may_adopt = adopt && holds_ == 0;
    Step out;
    if (!pending_ && may_adopt && prepare) {
        try {
            if (prepare(active())) {
                out.changed = true;
                out.geometry_changed = true;
            }
        } catch (const ExecutionRuleError& e) {
            error_ = std::string(MSG_GEOMETRY_FAILED) + base::utf8_prefix(e.what(), REASON_LIMIT);
        } catch (const MiniError& e) {
            error_ = std::string(MSG_GEOMETRY_FAILED) + base::utf8_prefix(e.what(), REASON_LIMIT);
        }
    }
    if (!pending_ || !may_adopt) return out;
    RuleSnapshotPtr candidate = pending_;
    const RuleSnapshotPtr current = active();
    out.geometry_changed =
        candidate->coordinates() != current->coordinates() || candidate->fixed_targets() != current->fixed_targets();
    if (prepare) {
        std::optional<std::string> refusal;
        try {
            prepare(candidate);
        } catch (const ExecutionRuleError& e) {
            refusal = e.what();
        } catch (const MiniError& e) {
            refusal = e.what();
        }
        if (refusal) {
            // Dropped: the accepted fingerprint already covers these files,
            // so the same candidate is not staged again until they change.
            error_ = std::string(MSG_ADOPT_FAILED) + base::utf8_prefix(*refusal, REASON_LIMIT);
            pending_.reset();
            return Step{};
        }
    }
    publish(candidate);
    pending_.reset();
    error_.clear();
    out.changed = true;
    return out;
}

ReloadResult ExecutionRules::install(const json& document) {
    if (!files_) throw std::logic_error("execution rules: no rules file is configured to install into");
    std::lock_guard lock(mutex_);
    const RuleSnapshotPtr candidate = snapshot_from(document, base_);
    if (!supports_coordinates_ && !candidate->coordinates().empty()) refuse_rules(MSG_NO_COORDINATES);
    const std::string text = document.dump(2, ' ', false);
    if (text.size() > MAX_RULE_DOCUMENT_BYTES) refuse_rules(MSG_TOO_LARGE);

    const fs::path target = plain_data_file(path_);
    fs::create_directories(target.parent_path());
    plain_data_file(target);
    const fs::path temporary = fs::path(target.string() + ".pending");
    base::write_file_atomic(target, text, {false, temporary.filename().string(), 0644});
    return refresh(true, false);
}

// ---- process-wide ----

namespace {

struct ProcessRules {
    std::mutex mutex;  // guards manager
    std::shared_ptr<ExecutionRules> manager;
};

ProcessRules& process() {
    static ProcessRules p;
    return p;
}

// The accessors of core/rule_values read the configured manager's active
// snapshot; with none configured they read the built-in rules.
RuleSnapshotPtr process_active() {
    ProcessRules& p = process();
    std::lock_guard lock(p.mutex);
    return p.manager ? p.manager->active() : nullptr;
}

// Called under the process lock whenever the configured manager changes.
void publish_configured() {
    execution_rules::set_active_source(&process_active);
}

}  // namespace

namespace execution_rules {

std::shared_ptr<ExecutionRules> configure(const fs::path& user_path, std::optional<fs::path> default_path) {
    ProcessRules& p = process();
    std::lock_guard lock(p.mutex);
    const bool same = p.manager && p.manager->path() == user_path &&
                      (!default_path || p.manager->default_path() == *default_path);
    if (!same) p.manager = std::make_shared<ExecutionRules>(user_path, std::move(default_path));
    publish_configured();
    return p.manager;
}

std::shared_ptr<ExecutionRules> manager() {
    ProcessRules& p = process();
    std::lock_guard lock(p.mutex);
    if (p.manager) return p.manager;
    static const std::shared_ptr<ExecutionRules> builtin =
        std::make_shared<ExecutionRules>(ExecutionRules::BuiltinOnly{});
    return builtin;
}

void install_manager(std::shared_ptr<ExecutionRules> rules) {
    ProcessRules& p = process();
    std::lock_guard lock(p.mutex);
    p.manager = std::move(rules);
    publish_configured();
}

ReloadResult refresh(bool force, bool adopt, const PrepareCallback& prepare) {
    return manager()->refresh(force, adopt, prepare);
}

namespace {

// `lean`: the answer's revision only when one was adopted.
ReloadResult run_service_boundary(RuleService& service, ExecutionRules& rules, bool force, bool lean) {
    RuleService::BoundaryState& marker = service.rule_boundary;
    const auto standing = [&] {
        // Lean: an empty revision given outright, not the default's text cleared.
        if (lean) {
            return ReloadResult{
                .changed = false, .revision = {}, .error = {}, .geometry_changed = false, .pending = false};
        }
        ReloadResult out;
        out.revision = rules.active()->revision();
        return out;
    };
    if (marker.inside) return standing();

    RuleGameWindow* window = service.window();
    RuleCoordinateRuntime* runtime = nullptr;
    if (window) runtime = window->coordinate_runtime();
    if (!runtime) runtime = service.attached_runtime();
    const bool prepares = window && runtime;
    // Nothing to prepare (or a runtime at rest with the rules in force), and
    // nothing the refresh reads moved since this service's last clean
    // boundary: it would answer clean again.
    if (!force && marker.quiet_serial == rules.serial() && rules.quiet_since(marker.quiet_changes) &&
        (!prepares || rules.held() || runtime->at_rest(*window, *rules.active()))) {
        return standing();
    }
    marker.quiet_serial = 0;
    const std::uint64_t changes = rules.changes();
    marker.inside = true;
    struct Leave {
        RuleService::BoundaryState& marker;
        ~Leave() { marker.inside = false; }
    } leave{marker};

    // Taken by reference so the callback fits the function's own storage:
    // every input check passes here.
    const struct {
        RuleGameWindow* window;
        RuleCoordinateRuntime* runtime;
        bool force;
    } target{window, runtime, force};
    const PrepareCallback prepare = [&target](const RuleSnapshotPtr& candidate) {
        if (!target.window || !target.runtime) return false;
        return target.runtime->apply_external_rules(*target.window, candidate, target.force);
    };
    const ReloadResult out = lean ? rules.boundary_refresh(prepare) : rules.refresh(false, true, prepare);
    std::string notice;
    if (!out.error.empty()) {
        notice = out.error;
    } else if (out.changed) {
        notice = std::string(MSG_ADOPTED) + out.revision;
    }
    if (notice != marker.last_notice) {
        marker.last_notice = notice;
        if (!notice.empty()) service.status(notice);
    }
    if (!out.changed && !out.pending && out.error.empty()) {
        marker.quiet_serial = rules.serial();
        marker.quiet_changes = changes;
    }
    return out;
}

}  // namespace

ReloadResult service_boundary(RuleService& service, bool force) {
    const std::shared_ptr<ExecutionRules> rules = manager();
    return run_service_boundary(service, *rules, force, false);
}

ReloadResult service_boundary(RuleService& service, ExecutionRules& rules, bool force) {
    return run_service_boundary(service, rules, force, true);
}

}  // namespace execution_rules
}  // namespace mini_torvek
