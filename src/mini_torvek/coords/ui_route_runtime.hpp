#pragma once
// The route runtime: owner of the engine's prepared coordinate pool.
//
// - Measurement: the game window, its saved UI settings and the UI rule pack
//   become one immutable UiRouteSnapshot with a 64-hex signature; a new
//   signature starts a new measurement generation and empties the store.
// - Preparation (`prepare_all`, at the aspect check, a job start after a
//   client or profile change, or a rules adoption): the whole pool is loaded
//   from the prepared-pool cache or compiled and patched, then published as
//   CalculatedTargets into the runtime's CoordinateStore. During a job
//   nothing is recalculated: `refresh` only checks that the window's profile
//   (handle, process, size, raw UI settings) is still the prepared one, and
//   drops the pool (CoordinatePreparationRequired) when it is not.
// - Lookups and input: `prepared_bundle` / `prepared_ref` select a variant
//   (a bound state variant when one applies), `bind_source_state`,
//   `publish_current_scene` and `publish_map_batch` publish what a route
//   boundary measured, and `resolve_input` re-checks profile, reference and
//   guards right before a physical input.
// - Rules adoption runs a whole second preparation on a staged runtime and
//   commits only when it succeeded, so a bad update never destroys the pool.
//
// Threads: one thread at a time uses the runtime (the controller's request
// thread while no job runs, the job's worker during a job). The store has its
// own lock, so a reference may be resolved on another thread.
// `preparation_status()` may be read from any thread: it answers a copy
// published under `status_mutex_` at each change.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.hpp"
#include "mini_torvek/coords/calculated_target.hpp"
#include "mini_torvek/coords/prepared_route_geometry.hpp"
#include "mini_torvek/coords/route_runtime_port.hpp"
#include "mini_torvek/layout/ui_layout.hpp"

namespace mini_torvek {

class RulePack;

inline constexpr std::string_view MSG_PREPARING = "전체 경로 좌표를 준비 중입니다.";
inline constexpr std::string_view MSG_PROFILE_CHANGED =
    "게임 창 크기·UI 설정 또는 클라이언트가 변경됐습니다. 화면비 확인을 다시 눌러 주세요.";
inline constexpr std::string_view MSG_CLIENT_CLOSED_PREPARED = "게임 클라이언트가 종료됐습니다. 다시 접속한 뒤 화면비 확인을 눌러 주세요.";
inline constexpr std::string_view MSG_PACK_WITHOUT_PADDING =
    "규칙 파일에 공통 화면 여백 계산이 없습니다. 최신 UI 규칙으로 갱신한 뒤 화면비 확인을 눌러 주세요.";
inline constexpr std::string_view MSG_ASPECT_FAILED = "화면비 확인 실패: ";
inline constexpr std::string_view MSG_SCREEN_CHANGED_DURING =
    "좌표 준비 중 게임 화면이 변경됐습니다. 화면비 확인을 다시 눌러 주세요.";
inline constexpr std::string_view MSG_CLIENT_CHANGED_DURING = "좌표 준비 중 클라이언트 원본이 변경됐습니다.";
inline constexpr std::string_view MSG_NO_TARGETS = "현재 화면에서 사용할 경로 좌표가 없습니다.";
inline constexpr std::string_view MSG_PREPARATION_INCOMPLETE = "좌표 준비가 완료되지 않았습니다: ";
inline constexpr std::string_view MSG_STALE_REFERENCE = "현재 준비된 좌표 참조가 아닙니다. 작업을 다시 시작해 주세요: ";
inline constexpr std::string_view MSG_MAP_BATCH_CHANGED = "현재 지도 배치가 변경되어 미전송 좌표를 다시 준비합니다: ";
inline constexpr std::string_view MSG_STATE_OWNER_CHANGED = "사용자 입력·작업 세대 변경으로 이전 상태 좌표를 사용하지 않습니다.";
inline constexpr std::string_view MSG_REOBSERVE = "규칙 좌표 재관측 필요: ";

// What a running preparation is doing, as its status names it (`stage`), so
// the page can show the user which part of the aspect check runs.
inline constexpr std::string_view STAGE_CLIENT_SOURCE = "클라이언트 원본 확인 중";
inline constexpr std::string_view STAGE_MEASURE = "게임 창·UI 설정 측정 중";
inline constexpr std::string_view STAGE_CACHE = "저장된 좌표 확인 중";
inline constexpr std::string_view STAGE_COMPILE = "전체 경로 좌표 계산 중";
inline constexpr std::string_view STAGE_TARGETS = "입력 좌표 준비 중";
inline constexpr std::string_view STAGE_RECHECK = "게임 화면·클라이언트 재확인 중";
inline constexpr std::string_view STAGE_SAVE = "계산한 좌표 저장 중";

// One measurement of the game window, its UI settings and the rule pack.
struct UiRouteSnapshot {
    bool available = false;   // exactly when reason is "ready"
    std::string reason;       // "ready", "rule_pack_invalid:<kind>", "ui_settings_unavailable:<why>", "ui_profile_unsupported"
    std::string signature;    // 64 hex digits
    std::int64_t generation = 0;
    std::int64_t hwnd = 0;
    std::int64_t pid = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::pair<std::int64_t, std::int64_t> origin{0, 0};  // not part of the signature
    std::optional<std::string> style;
    std::optional<int> percent;  // the canvas's resolved percent
    std::string orientation;     // "landscape" when width > height
    std::optional<std::string> pack_id;
    std::optional<std::string> pack_revision;
    std::optional<std::string> pack_signature;
    std::shared_ptr<const CanvasContext> context;  // with the pack's safe area; null when unresolved
    double observed_at = 0;                         // monotonic seconds

    ClientPixelSize client_size() const { return {width, height}; }
};
using UiRouteSnapshotPtr = std::shared_ptr<const UiRouteSnapshot>;

// The facts a prepared pool belongs to: the window and its raw UI settings.
struct WindowProfileIdentity {
    std::int64_t hwnd = 0;
    std::int64_t pid = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    bool available = false;
    std::string style;
    int percent = 0;
    bool operator==(const WindowProfileIdentity&) const = default;
};

// The client's installed files as verified against its pinned sources. Each
// read answers a mapping with at least `signature` (64 hex digits).
class ClientSourceReader {
public:
    virtual ~ClientSourceReader() = default;
    virtual nlohmann::json read(RouteWindow& window) = 0;
    // A read-only window on the game, for a preparation without one.
    virtual std::unique_ptr<RouteWindow> open_window() = 0;
};

// What compiles a whole pool for a canvas (default: the route pool compiler).
// `rules` is the execution rule set the preparation reads.
using RoutePoolCompiler =
    std::function<PreparedRouteGeometry(const CanvasContext&, const RuleSnapshot& rules, const RulePack&)>;

struct UiRouteRuntimeOptions {
    std::shared_ptr<UiSettingsSource> settings_reader;  // absent: the window's own settings
    std::optional<std::filesystem::path> pack_path;     // absent: the default rule pack
    bool require_prepared = false;
    // Absent with `cache` true: `prepared-coordinates` of the runtime section.
    std::optional<std::filesystem::path> cache_folder;
    bool cache = true;
    std::shared_ptr<ClientSourceReader> client_source_reader;
    base::Clock* clock = nullptr;  // absent: the system clock
    // The compiler of every preparation that names none (absent: the route
    // pool compiler). A compiler of the caller's never writes the default cache.
    RoutePoolCompiler compiler;
    // The execution rules a preparation reads until the runtime adopts others
    // (absent: the built-in empty set).
    RuleSnapshotPtr rules;
};

// A rule pack file's place and status: (path text, device, file, size,
// modification ns, status-change ns); the status part absent for a missing file.
struct PackFingerprint {
    std::string path;
    std::optional<std::array<std::int64_t, 5>> status;
    bool operator==(const PackFingerprint&) const = default;
};

class UiRouteRuntime final : public RouteRuntimePort {
public:
    explicit UiRouteRuntime(UiRouteRuntimeOptions options = {});
    ~UiRouteRuntime() override;
    UiRouteRuntime(const UiRouteRuntime&) = delete;
    UiRouteRuntime& operator=(const UiRouteRuntime&) = delete;

    // ---- measurement and preparation ----
    UiRouteSnapshotPtr refresh(RouteWindow& window, bool force = false);
    nlohmann::json prepare_all(RouteWindow& window, const RoutePoolCompiler& compiler = {});
    nlohmann::json prepare_for_client(RouteWindow* window = nullptr);
    void ensure_prepared() const;
    void validate_prepared_window(RouteWindow& window);
    void invalidate_preparation(std::string_view reason) override;
    nlohmann::json preparation_status() const;

    bool adopt_execution_rules(RouteWindow& window, const RuleSnapshotPtr& candidate, bool force_geometry = false,
                               const RoutePoolCompiler& compiler = {});
    bool apply_external_rules(RouteWindow& window, const RuleSnapshotPtr& candidate, const RoutePoolCompiler& compiler = {},
                              bool force = false);
    bool reload_external_pack(RouteWindow& window, const RuleSnapshotPtr& candidate);

    UiRouteSnapshotPtr snapshot() const { return snapshot_; }
    const std::shared_ptr<const RulePack>& pack() const { return pack_; }
    // The rules the pool compiles under (the compilation override, else the
    // adopted execution rules, else those the runtime was made with).
    RuleSnapshotPtr compilation_snapshot() const;
    CoordinateStore& coordinates() override { return store_; }
    bool require_prepared() const override { return require_prepared_; }
    bool prepared_ready() const override { return ready_; }
    RouteWindow* preparation_window() const { return preparation_window_; }
    const PreparedRouteGeometryPtr& prepared_pool() const { return pool_; }
    UiRouteSnapshotPtr prepared_snapshot() const { return prepared_snapshot_; }

    // InputInterrupted (MSG_REOBSERVE + why) unless `current` is available
    // and, with an `expected` snapshot, has its signature and generation.
    void same_snapshot(const UiRouteSnapshotPtr& current, const UiRouteSnapshotPtr& expected) const;

    // ---- lookups, bindings and input resolution ----
    const PreparedBundle& prepared_bundle(std::string_view scene, const nlohmann::json& state);
    CoordinateRef prepared_ref(std::string_view scene, std::string_view role, const nlohmann::json& state);
    void bind_source_state(RouteWindow& window, const std::string& scene, PreparedRouteGeometryPtr plan,
                           const UiRouteSnapshotPtr& snapshot, std::function<bool()> owner_guard = {});
    void publish_current_scene(RouteWindow& window, const std::string& scene, const PreparedBundle& rows,
                               const UiRouteSnapshotPtr& snapshot);
    CoordinateRef current_ref(std::string_view scene, std::string_view role);
    nlohmann::json prepared_geometry_values() override;
    nlohmann::json prepared_geometry(std::string_view key) const override;
    nlohmann::json prepared_hud_regions() override;
    void release_scene();
    std::map<std::string, CoordinateRef> publish_map_batch(RouteWindow& window,
                                                           const std::vector<std::pair<std::string, Rect>>& records,
                                                           const std::string& observation_token,
                                                           std::function<bool()> guard);
    void clear_map_batch();
    std::shared_ptr<const CalculatedTarget> resolve_input(const CoordinateRef& reference, RouteWindow& window) override;
    std::vector<NormalizedRegion> quit_regions() override;

    // ---- diagnostics (measuring mode only) ----
    bool supports(std::string_view role, RouteWindow* window = nullptr);
    // The role's reading rectangle as whole pixel bounds, or with
    // `normalized` as fractions of the client (x1, y1, x2, y2).
    std::array<double, 4> crop(std::string_view role, RouteWindow& window, const nlohmann::json& state,
                               const nlohmann::json& parameters, const UiRouteSnapshotPtr& expected = nullptr,
                               bool normalized = false);

    // ---- the game window's side of the port ----
    void validate_prepared_window(const PreparedWindowIdentity& window) override;
    CoordinatePreparationRequired preparation_required() const override;
    bool apply_external_rules(RuleGameWindow& window, const RuleSnapshotPtr& candidate, bool force) override;
    // These rules already applied and the pack not due for its next poll.
    bool at_rest(RuleGameWindow& window, const RuleSnapshot& candidate) const override;

    // The compiled pool's profile check against a window, for callers that
    // compare without refreshing.
    WindowProfileIdentity profile_identity(RouteWindow& window, bool force_settings = false);
    PackFingerprint pack_fingerprint() const;

private:
    struct Binding;
    struct Impl;

    UiRouteSnapshotPtr measure(RouteWindow& window, bool force);
    GameUiSettingsPtr settings_for(RouteWindow& window, bool force);
    CoordinateRecords build_records(const PreparedRouteGeometryPtr& pool, const UiRouteSnapshot& snapshot,
                                    const RuleSnapshotPtr& rules);
    const PreparedRouteGeometry& selected_pool(std::string_view scene, std::string* prefix) const;
    void publish_status();
    // Names the part of prepare_all now running in the published status.
    void enter_stage(std::string_view stage);
    void reset_cache_report();

    // configuration
    std::shared_ptr<UiSettingsSource> settings_reader_;
    std::optional<std::filesystem::path> pack_path_;
    bool require_prepared_;
    std::optional<std::filesystem::path> cache_folder_;
    bool cache_;
    std::shared_ptr<ClientSourceReader> client_source_;
    base::Clock& clock_;
    RoutePoolCompiler compiler_;
    CoordinateStore store_;

    // measurement
    UiRouteSnapshotPtr snapshot_;
    std::shared_ptr<const RulePack> pack_;
    std::int64_t measurement_generation_ = 0;

    // preparation
    bool ready_ = false;
    bool preparing_ = false;
    std::string_view stage_;  // one of the STAGE_ texts while preparing_, else empty
    PreparedRouteGeometryPtr pool_;
    UiRouteSnapshotPtr prepared_snapshot_;
    std::optional<WindowProfileIdentity> prepared_identity_;
    std::string prepared_settings_signature_;
    std::size_t target_count_ = 0;
    std::string reason_{MSG_PREPARE_FIRST};
    RuleSnapshotPtr execution_rules_;
    RuleSnapshotPtr compilation_rules_;  // set on a staged runtime only
    RuleSnapshotPtr initial_rules_;      // read while neither of the above is set
    RouteWindow* preparation_window_ = nullptr;
    std::unique_ptr<RouteWindow> owned_window_;  // a window the runtime opened itself
    std::optional<PackFingerprint> prepared_pack_fingerprint_;
    double last_pack_poll_ = -100;
    std::optional<PackFingerprint> failed_pack_fingerprint_;
    std::shared_ptr<const nlohmann::json> client_result_;

    // cache report
    std::string cache_status_ = "not_checked";
    bool cache_saved_ = false;
    std::string cache_error_;
    std::shared_ptr<const nlohmann::json> calculation_version_;
    bool cache_version_changed_ = false;
    int cache_discarded_count_ = 0;

    // route-boundary state
    std::map<std::string, std::shared_ptr<const Binding>, std::less<>> bindings_;
    std::map<std::string, std::uint64_t, std::less<>> current_tokens_;
    std::uint64_t next_current_token_ = 1;
    std::int64_t state_epoch_ = 0;
    std::optional<std::string> map_token_;
    std::uint64_t map_batch_serial_ = 0;

    mutable std::mutex status_mutex_;  // guards status_
    std::shared_ptr<const nlohmann::json> status_;
};

// The patch rows of `rules` that apply somewhere in a state pool (scene,
// `when` selector values and role pattern), applied to it.
PreparedRouteGeometryPtr override_source_state(const PreparedRouteGeometryPtr& plan, const CanvasContext& context,
                                               const RuleSnapshot& rules);

}  // namespace mini_torvek
