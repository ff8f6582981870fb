#include "mini_torvek/coords/ui_route_runtime.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "base/text.hpp"
#include "mini_torvek/coords/calculator_documents.hpp"
#include "mini_torvek/coords/execution_geometry.hpp"
#include "mini_torvek/coords/prepared_geometry_cache.hpp"
#include "mini_torvek/core/paths.hpp"
#include "mini_torvek/core/rule_snapshot_parts.hpp"
#include "mini_torvek/layout/screen_calculator.hpp"
#include "mini_torvek/layout/source_screen_padding.hpp"
#include "mini_torvek/layout/ui_rule_pack.hpp"
#include "mini_torvek/store/execution_rule_document.hpp"
#include "platform/fs.hpp"

namespace mini_torvek {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* PADDING_FORMULA = "mmml-global-counter-v1";
// The identifiers of the map targets a route boundary published last.
constexpr std::string_view MAP_LIVE_SCOPE = "map.live:";
constexpr double PACK_POLL_SECONDS = 0.5;

double route_seconds(base::Clock& clock) {
    return std::chrono::duration<double>(clock.monotonic_now().time_since_epoch()).count();
}

// SHA-256 of compact, ASCII-escaped canonical JSON: the runtime's signatures.
std::string route_digest(const json& value) { return base::sha256_hex(base::dump_canonical(value)); }

json optional_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The kind of a failed rule pack load, as the reason names it.
std::string_view pack_error_kind(const std::exception& e) {
    if (dynamic_cast<const UnsupportedRuleError*>(&e)) return "UnsupportedRuleError";
    if (dynamic_cast<const RulePackError*>(&e)) return "RulePackError";
    if (dynamic_cast<const LayoutError*>(&e)) return "LayoutError";
    return cache_error_kind(e);
}

bool is_value_or_runtime_failure(const std::exception& e) {
    return dynamic_cast<const std::invalid_argument*>(&e) || dynamic_cast<const std::runtime_error*>(&e);
}

// The rules' values mapping published with the pool as "geometry.values".
struct GeometryValuesRecord final : CoordinateRecord {
    json values;
};

bool has_calculated_target(const CoordinateRecords& records) {
    return std::any_of(records.begin(), records.end(), [](const auto& entry) {
        return dynamic_cast<const CalculatedTarget*>(entry.second.get()) != nullptr;
    });
}

std::string store_signature(const std::string& signature) { return "prepared:" + signature; }

// The metadata of a pool record's target: the record's own plus where it
// came from, built when a caller first reads it. The target keeps the
// record's bundle alive, so it reads the same after the pool is replaced.
class PoolTargetMetadata final : public TargetMetadataSource {
public:
    PoolTargetMetadata(PreparedBundlePtr bundle, const PreparedRecord& record,
                       std::shared_ptr<const std::string> bundle_id, std::shared_ptr<const std::string> state_scene)
        : bundle_(std::move(bundle)), record_(record), bundle_id_(std::move(bundle_id)),
          state_scene_(std::move(state_scene)) {}
    json build() const override {
        json metadata = record_.metadata();
        metadata["prepared_bundle"] = *bundle_id_;
        metadata["full_button_rect"] = rect_metadata(record_.rect());
        metadata["ocr_rect"] = record_.ocr_rect() ? rect_metadata(*record_.ocr_rect()) : json(nullptr);
        if (state_scene_) metadata["source_state_scene"] = *state_scene_;
        return metadata;
    }

private:
    PreparedBundlePtr bundle_;  // holds record_
    const PreparedRecord& record_;
    std::shared_ptr<const std::string> bundle_id_;
    std::shared_ptr<const std::string> state_scene_;
};

// The input targets of a pool's (or, with `state_scene`, a state pool's)
// visible, enabled records with a click rectangle (inside `client` when one
// is given), under `prefix` + "prepared:" + bundle id + ":" + role.
void add_pool_targets(CoordinateRecords& records, const PreparedRouteGeometry& pool, const UiRouteSnapshot& snapshot,
                      const Rect* client, const std::function<bool()>& guard, const std::string& prefix = {},
                      const std::shared_ptr<const std::string>& state_scene = nullptr) {
    const Viewport& viewport = snapshot.context->viewport();
    for (const auto& [id, bundle] : pool.bundles()) {
        std::shared_ptr<const std::string> bundle_id;
        for (const auto& [role, record] : *bundle) {
            if (!record.visible() || !record.enabled() || !record.click_rect() ||
                (client && !client->contains(*record.click_rect()))) {
                continue;
            }
            if (!bundle_id) bundle_id = std::make_shared<const std::string>(id);
            const Rect& click = *record.click_rect();
            auto metadata = std::make_shared<const PoolTargetMetadata>(bundle, record, bundle_id, state_scene);
            records.emplace(base::concat({prefix, "prepared:", id, ":", role}),
                            std::make_shared<const CalculatedTarget>(viewport.rect_to_normalized(click), click,
                                                                     snapshot.signature, snapshot.client_size(), role,
                                                                     guard, std::move(metadata)));
        }
    }
}

}  // namespace

// One scene's bound state variant.
struct UiRouteRuntime::Binding {
    PreparedRouteGeometryPtr plan;
    std::string prefix;  // "state:" + scene + ":" + epoch + ":"
    PreparedRouteGeometryPtr base;
    std::function<bool()> owner_guard;
};

namespace {

// The rules of a runtime given none: the empty built-in set.
RuleSnapshotPtr builtin_rules() {
    RuleSnapshot::Parts parts;
    parts.revision = "builtin";
    return std::make_shared<const RuleSnapshot>(std::move(parts));
}

}  // namespace

UiRouteRuntime::UiRouteRuntime(UiRouteRuntimeOptions options)
    : settings_reader_(std::move(options.settings_reader)),
      pack_path_(std::move(options.pack_path)),
      require_prepared_(options.require_prepared),
      cache_folder_(std::move(options.cache_folder)),
      cache_(options.cache),
      client_source_(std::move(options.client_source_reader)),
      clock_(options.clock ? *options.clock : base::system_clock()),
      compiler_(std::move(options.compiler)),
      initial_rules_(options.rules ? std::move(options.rules) : builtin_rules()),
      client_result_(std::make_shared<const json>(json::object())) {
    publish_status();
}

UiRouteRuntime::~UiRouteRuntime() = default;

// ---- measurement ----

GameUiSettingsPtr UiRouteRuntime::settings_for(RouteWindow& window, bool force) {
    if (settings_reader_) return settings_reader_->read(force);
    UiSettingsSource* own = window.window_ui_settings_reader();
    if (force && own) {
        GameUiSettingsPtr fresh = own->read(true);
        window.set_window_ui_settings(fresh);
        return fresh;
    }
    if (GameUiSettingsPtr known = window.window_ui_settings()) return known;
    if (own) return own->read(force);
    auto none = std::make_shared<GameUiSettings>();
    none->reason = "settings_reader_unavailable";
    return none;
}

WindowProfileIdentity UiRouteRuntime::profile_identity(RouteWindow& window, bool force_settings) {
    const RouteWindowFacts facts = window.window_facts();
    const GameUiSettingsPtr settings = settings_for(window, force_settings);
    WindowProfileIdentity id{facts.hwnd, facts.pid, facts.width, facts.height, false, {}, 0};
    if (settings && settings->available()) {
        id.available = true;
        id.style = settings->style;
        id.percent = settings->percent;
    }
    return id;
}

UiRouteSnapshotPtr UiRouteRuntime::measure(RouteWindow& window, bool force) {
    window.refresh_window();
    const RouteWindowFacts facts = window.window_facts();
    if (facts.width <= 0 || facts.height <= 0 || facts.hwnd <= 0 || facts.pid <= 0) {
        throw LayoutError("positive physical window size and HWND/PID required");
    }
    auto snap = std::make_shared<UiRouteSnapshot>();
    snap->hwnd = facts.hwnd;
    snap->pid = facts.pid;
    snap->width = facts.width;
    snap->height = facts.height;
    snap->origin = {facts.left, facts.top};
    snap->orientation = facts.width > facts.height ? "landscape" : "portrait";
    const Viewport viewport(static_cast<double>(facts.width), static_cast<double>(facts.height),
                            {static_cast<double>(facts.left), static_cast<double>(facts.top)});

    const GameUiSettingsPtr settings = settings_for(window, force);
    snap->reason = "ready";
    try {
        pack_ = std::make_shared<const RulePack>(
            load_rule_pack(pack_path_ ? *pack_path_ : default_rule_pack_path(install_dir(), resource_dir())));
    } catch (const std::exception& e) {
        if (!dynamic_cast<const std::invalid_argument*>(&e) && !dynamic_cast<const std::system_error*>(&e) &&
            !dynamic_cast<const base::JsonError*>(&e)) {
            throw;
        }
        pack_.reset();  // a failed pack is never replaced by an earlier good one
        snap->reason = base::concat({"rule_pack_invalid:", pack_error_kind(e)});
    }
    if (pack_) {
        snap->pack_id = pack_->pack_id();
        snap->pack_revision = pack_->revision();
        snap->pack_signature = pack_->content_sha256();
        if (!settings || !settings->available()) {
            snap->reason = "ui_settings_unavailable:" + (settings && !settings->reason.empty() ? settings->reason : "unknown");
        } else {
            try {
                const std::string& style = settings->style;
                if (style != "pc" && style != "mobile" && style != "auto") throw LayoutError("unsupported UI style");
                const CanvasProfile& profile = pack_->profile_for(snap->orientation);
                CanvasContext context = resolve_canvas(viewport, style, settings->percent, snap->orientation, profile);
                if (const json* padding = pack_->screen_padding()) {
                    const Rect safe = calculate_screen_safe_area(context, *padding);
                    context = context.with_viewport(viewport.with_safe_area(safe));
                } else if (require_prepared_) {
                    throw CoordinatePreparationRequired(MSG_PACK_WITHOUT_PADDING);
                }
                snap->style = style;
                snap->percent = context.percent();
                snap->context = std::make_shared<const CanvasContext>(std::move(context));
            } catch (const LayoutError&) {
                snap->reason = "ui_profile_unsupported";
            }
        }
    }
    snap->available = snap->reason == "ready";
    json safe_area = nullptr;
    if (snap->context) {
        const Rect safe = snap->context->safe_rect();
        safe_area = {safe.left(), safe.top(), safe.right(), safe.bottom()};
    }
    const json signed_facts = {
        {"identity", {snap->hwnd, snap->pid}},
        {"size", {snap->width, snap->height}},
        {"profile", {optional_text(snap->style), snap->percent ? json(*snap->percent) : json(nullptr), snap->orientation}},
        {"pack", {optional_text(snap->pack_id), optional_text(snap->pack_revision), optional_text(snap->pack_signature)}},
        {"safe_area", safe_area},
        {"status", snap->reason},
        {"window_generation", facts.layout_generation ? json(*facts.layout_generation) : json(nullptr)},
    };
    snap->signature = route_digest(signed_facts);
    if (!snapshot_ || snapshot_->signature != snap->signature) {
        ++measurement_generation_;
        store_.invalidate();
    }
    snap->generation = measurement_generation_;
    snap->observed_at = route_seconds(clock_);
    snapshot_ = snap;
    return snap;
}

UiRouteSnapshotPtr UiRouteRuntime::refresh(RouteWindow& window, bool force) {
    if (!require_prepared_ || preparing_) return measure(window, force);
    try {
        window.refresh_window();
    } catch (const GameClientClosed&) {
        invalidate_preparation(MSG_CLIENT_CLOSED_PREPARED);
        throw;
    }
    validate_prepared_window(window);
    auto out = std::make_shared<UiRouteSnapshot>(*prepared_snapshot_);
    const RouteWindowFacts facts = window.window_facts();
    out->origin = {facts.left, facts.top};
    out->observed_at = route_seconds(clock_);
    return out;
}

void UiRouteRuntime::ensure_prepared() const {
    if (!ready_) throw CoordinatePreparationRequired(reason_);
}

CoordinatePreparationRequired UiRouteRuntime::preparation_required() const {
    return CoordinatePreparationRequired(reason_);
}

void UiRouteRuntime::validate_prepared_window(RouteWindow& window) {
    ensure_prepared();
    if (profile_identity(window) != *prepared_identity_) {
        invalidate_preparation(MSG_PROFILE_CHANGED);
        ensure_prepared();
    }
}

void UiRouteRuntime::validate_prepared_window(const PreparedWindowIdentity& window) {
    if (preparing_) return;  // the preparation measures the window itself
    ensure_prepared();
    const WindowProfileIdentity& p = *prepared_identity_;
    const bool same = static_cast<std::int64_t>(window.hwnd) == p.hwnd && static_cast<std::int64_t>(window.pid) == p.pid &&
                      window.width == p.width && window.height == p.height &&
                      window.ui_signature == prepared_settings_signature_;
    if (!same) {
        invalidate_preparation(MSG_PROFILE_CHANGED);
        ensure_prepared();
    }
}

void UiRouteRuntime::invalidate_preparation(std::string_view reason) {
    ready_ = false;
    current_tokens_.clear();
    bindings_.clear();
    reason_ = reason;
    store_.invalidate();
    publish_status();
}

void UiRouteRuntime::reset_cache_report() {
    cache_status_ = "disabled";
    cache_saved_ = false;
    cache_error_.clear();
    calculation_version_.reset();
    cache_version_changed_ = false;
    cache_discarded_count_ = 0;
}

PackFingerprint UiRouteRuntime::pack_fingerprint() const {
    const fs::path path = pack_path_ ? *pack_path_ : install_dir() / "ui-rules" / "active.json";
    PackFingerprint out{path.string(), std::nullopt};
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec == std::errc::no_such_file_or_directory || (!ec && status.type() == fs::file_type::not_found)) return out;
    if (ec) throw fs::filesystem_error("rule pack status", path, ec);
    const std::optional<platform::FileIdentity> id = platform::file_identity(path);
    if (!id) return out;
    out.status = std::array<std::int64_t, 5>{static_cast<std::int64_t>(id->volume), static_cast<std::int64_t>(id->file),
                                             static_cast<std::int64_t>(id->size), id->modified_ns, id->changed_ns};
    return out;
}

// ---- records ----

CoordinateRecords UiRouteRuntime::build_records(const PreparedRouteGeometryPtr& pool, const UiRouteSnapshot& snapshot,
                                                const RuleSnapshotPtr& rules) {
    CoordinateRecords records;
    const PreparedRouteGeometry* raw = pool.get();
    const std::function<bool()> guard = [this, raw] { return ready_ && pool_.get() == raw; };
    const Rect client = snapshot.context->viewport().rect();
    add_pool_targets(records, *pool, snapshot, &client, guard);
    auto values = std::make_shared<GeometryValuesRecord>();
    values->values = rules ? rules->values() : json::object();
    records.emplace("geometry.values", std::move(values));
    return records;
}

// ---- preparation ----

nlohmann::json UiRouteRuntime::prepare_all(RouteWindow& window, const RoutePoolCompiler& given) {
    const RoutePoolCompiler& compiler = given ? given : compiler_;
    invalidate_preparation(MSG_PREPARING);
    preparing_ = true;
    reset_cache_report();
    publish_status();
    struct Leave {
        UiRouteRuntime& runtime;
        ~Leave() {
            runtime.preparing_ = false;
            runtime.stage_ = {};
            runtime.publish_status();
        }
    } leave{*this};
    try {
        std::optional<std::string> client_signature;
        if (client_source_) {
            enter_stage(STAGE_CLIENT_SOURCE);
            window.refresh_window();
            json result = client_source_->read(window);
            client_signature = result.at("signature").get<std::string>();
            client_result_ = std::make_shared<const json>(std::move(result));
        }
        enter_stage(STAGE_MEASURE);
        const UiRouteSnapshotPtr measured = measure(window, true);
        if (!measured->available || !measured->context) throw CoordinatePreparationRequired(base::concat({MSG_ASPECT_FAILED, measured->reason}));
        const WindowProfileIdentity initial = profile_identity(window);
        const CanvasContext& context = *measured->context;
        const bool use_cache = cache_ && (!compiler || cache_folder_);
        const RuleSnapshotPtr rules = compilation_snapshot();
        const RuleDocuments documents = calculator_documents(rules);

        std::optional<PreparedGeometryCache> cache;
        bool activated = false;
        std::string identity;
        std::optional<PreparedRouteGeometry> loaded;
        if (use_cache) {
            enter_stage(STAGE_CACHE);
            try {
                cache.emplace(cache_folder_ ? *cache_folder_ : PreparedGeometryCache::default_folder());
                json version = calculation_version(*pack_, *rules, documents, clock_);
                if (client_signature) version["id"] = route_digest(json::array({version.at("id"), *client_signature}));
                identity = cache_identity(context, version);
                activated = cache->activate_version(version);
                if (activated) loaded = cache->load(identity);
                cache_error_ = cache->error();
                cache_version_changed_ = cache->version_changed();
                cache_discarded_count_ = cache->discarded_count();
                if (cache->version()) calculation_version_ = std::make_shared<const json>(*cache->version());
            } catch (const std::exception& e) {
                cache_error_ = cache_error_kind(e);
                activated = false;
                loaded.reset();
            }
        }
        PreparedRouteGeometryPtr pool;
        if (loaded) {
            pool = std::make_shared<const PreparedRouteGeometry>(std::move(*loaded));
            cache_status_ = "loaded";
        } else {
            enter_stage(STAGE_COMPILE);
            pool = std::make_shared<const PreparedRouteGeometry>(
                compiler ? compiler(context, *rules, *pack_) : compile_route_geometry(context, *rules, documents, *pack_));
            pool = override_prepared(pool, context, *rules);
            cache_status_ = use_cache ? "calculated" : "disabled";
        }

        auto prepared = std::make_shared<UiRouteSnapshot>(*measured);
        prepared->signature = route_digest(json::array(
            {measured->signature, rules->digest(), client_signature ? json(*client_signature) : json(nullptr)}));
        enter_stage(STAGE_TARGETS);
        CoordinateRecords records = build_records(pool, *prepared, rules);

        enter_stage(STAGE_RECHECK);
        window.refresh_window();
        const WindowProfileIdentity final_identity = profile_identity(window, true);
        if (final_identity != initial) throw CoordinatePreparationRequired(MSG_SCREEN_CHANGED_DURING);
        if (client_source_) {
            const json again = client_source_->read(window);
            if (again.at("signature").get<std::string>() != *client_signature) {
                throw CoordinatePreparationRequired(MSG_CLIENT_CHANGED_DURING);
            }
        }
        if (!has_calculated_target(records)) throw CoordinatePreparationRequired(MSG_NO_TARGETS);

        pool_ = pool;
        prepared_snapshot_ = prepared;
        snapshot_ = prepared;
        prepared_identity_ = final_identity;
        const GameUiSettingsPtr settings = settings_for(window, false);
        prepared_settings_signature_ = settings ? settings->signature : std::string();
        execution_rules_ = rules;
        preparation_window_ = &window;
        prepared_pack_fingerprint_ = pack_fingerprint();
        store_.publish(records, store_signature(prepared->signature));
        target_count_ = records.size() - 1;
        ready_ = true;

        const std::size_t unavailable = pool->unavailable().size();
        reason_ = unavailable == 0 ? std::string("전체 경로 좌표 준비 완료")
                                   : "경로 좌표 준비 완료 · 현재 화면에서 계산 불가한 조건 " +
                                         std::to_string(unavailable) + "개";
        if (loaded) {
            reason_ = "저장된 좌표 불러오기 · " + reason_;
        } else if (activated) {
            enter_stage(STAGE_SAVE);
            cache_saved_ = cache->save(identity, *pool);
            if (!cache->error().empty()) cache_error_ = cache->error();
        }
        if (cache_version_changed_) {
            reason_ = "좌표 계산 버전 변경 · 이전 저장 좌표 " + std::to_string(cache_discarded_count_) + "개 폐기 · " + reason_;
        }
        stage_ = {};
        publish_status();
        return preparation_status();
    } catch (const std::exception& e) {
        if (client_source_) {
            client_result_ = std::make_shared<const json>(
                json{{"available", false}, {"state", "unsupported"}, {"reason", e.what()}});
        }
        invalidate_preparation(base::concat({MSG_PREPARATION_INCOMPLETE, e.what()}));
        throw;
    }
}

nlohmann::json UiRouteRuntime::prepare_for_client(RouteWindow* window) {
    if (!client_source_) {
        ensure_prepared();
        json status = preparation_status();
        status["changed"] = false;
        return status;
    }
    std::unique_ptr<RouteWindow> opened;
    try {
        if (!window) {
            opened = client_source_->open_window();
            window = opened.get();
        }
        window->refresh_window();
        json result = client_source_->read(*window);
        const std::string signature = result.at("signature").get<std::string>();
        const std::string previous = client_result_->is_object() ? client_result_->value("signature", std::string()) : "";
        const bool changed = !ready_ || signature != previous || profile_identity(*window) != *prepared_identity_;
        client_result_ = std::make_shared<const json>(std::move(result));
        if (changed) {
            if (opened) {
                // The pool remembers its window: keep the opened one alive with the runtime.
                owned_window_ = std::move(opened);
            }
            prepare_all(*window);
            reason_ = "클라이언트 원본 확인 · 좌표 자동 재매핑 완료";
            publish_status();
        }
        json status = preparation_status();
        status["changed"] = changed;
        return status;
    } catch (const CoordinatePreparationRequired&) {
        throw;
    } catch (const std::exception& e) {
        client_result_ = std::make_shared<const json>(
            json{{"available", false}, {"state", "unsupported"}, {"reason", e.what()}});
        invalidate_preparation(e.what());
        throw CoordinatePreparationRequired(std::string(e.what()));
    }
}

bool UiRouteRuntime::adopt_execution_rules(RouteWindow& window, const RuleSnapshotPtr& candidate, bool force_geometry,
                                           const RoutePoolCompiler& compiler) {
    if (!require_prepared_ || !ready_) {
        execution_rules_ = candidate;
        return false;
    }
    if (!force_geometry && candidate == execution_rules_) return false;
    if (!force_geometry && execution_rules_ && candidate->coordinates() == execution_rules_->coordinates() &&
        candidate->fixed_targets() == execution_rules_->fixed_targets() &&
        candidate->routes() == execution_rules_->routes() &&
        execution_rules::geometry_values(*candidate) == execution_rules::geometry_values(*execution_rules_)) {
        execution_rules_ = candidate;
        return false;
    }
    validate_prepared_window(window);
    const PackFingerprint before = pack_fingerprint();

    UiRouteRuntimeOptions options;
    options.settings_reader = settings_reader_;
    options.pack_path = pack_path_;
    options.require_prepared = true;
    options.cache_folder = cache_folder_;
    options.cache = cache_;
    options.client_source_reader = client_source_;
    options.clock = &clock_;
    options.compiler = compiler_;
    UiRouteRuntime staged(options);
    staged.compilation_rules_ = candidate;
    staged.prepare_all(window, compiler);

    if (pack_fingerprint() != before) {
        throw CoordinatePreparationRequired("배치 규칙 파일이 준비 중 변경됐습니다. 다음 경계에서 다시 적용해 주세요.");
    }
    validate_prepared_window(window);
    const std::int64_t generation = measurement_generation_ + 1;
    auto next = std::make_shared<UiRouteSnapshot>(*staged.prepared_snapshot_);
    next->generation = generation;
    next->signature = route_digest(json::array({staged.prepared_snapshot_->signature, generation}));
    CoordinateRecords records = build_records(staged.pool_, *next, candidate);
    if (!has_calculated_target(records)) throw CoordinatePreparationRequired("외부 규칙으로 준비된 입력 좌표가 없습니다.");

    client_result_ = staged.client_result_;
    measurement_generation_ = generation;
    pack_ = staged.pack_;
    pool_ = staged.pool_;
    execution_rules_ = candidate;
    snapshot_ = next;
    prepared_snapshot_ = next;
    prepared_identity_ = staged.prepared_identity_;
    prepared_settings_signature_ = staged.prepared_settings_signature_;
    prepared_pack_fingerprint_ = staged.prepared_pack_fingerprint_;
    cache_status_ = staged.cache_status_;
    cache_saved_ = staged.cache_saved_;
    cache_error_ = staged.cache_error_;
    calculation_version_ = staged.calculation_version_;
    cache_version_changed_ = staged.cache_version_changed_;
    cache_discarded_count_ = staged.cache_discarded_count_;
    preparation_window_ = &window;
    bindings_.clear();
    current_tokens_.clear();
    store_.publish(records, store_signature(next->signature));
    target_count_ = records.size() - 1;
    reason_ = "외부 규칙 적용 · 전체 좌표 컨테이너 교체 완료";
    publish_status();
    return true;
}

bool UiRouteRuntime::apply_external_rules(RouteWindow& window, const RuleSnapshotPtr& candidate,
                                          const RoutePoolCompiler& compiler, bool force) {
    std::optional<PackFingerprint> fingerprint = prepared_pack_fingerprint_;
    const double now = route_seconds(clock_);
    if (force || now - last_pack_poll_ >= PACK_POLL_SECONDS || candidate != execution_rules_) {
        fingerprint = pack_fingerprint();
        last_pack_poll_ = now;
    }
    const bool pack_changed = ready_ && fingerprint != prepared_pack_fingerprint_ &&
                              (force || fingerprint != failed_pack_fingerprint_);
    try {
        const bool replaced = adopt_execution_rules(window, candidate, pack_changed, compiler);
        if (replaced) failed_pack_fingerprint_.reset();
        return replaced;
    } catch (const std::exception& e) {
        if (pack_changed && is_value_or_runtime_failure(e)) failed_pack_fingerprint_ = fingerprint;
        throw;
    }
}

bool UiRouteRuntime::reload_external_pack(RouteWindow& window, const RuleSnapshotPtr& candidate) {
    return apply_external_rules(window, candidate);
}

bool UiRouteRuntime::apply_external_rules(RuleGameWindow& window, const RuleSnapshotPtr& candidate, bool force) {
    RouteWindow* measured = window.route_window();
    if (!measured) throw preparation_required();
    return apply_external_rules(*measured, candidate, {}, force);
}

bool UiRouteRuntime::at_rest(RuleGameWindow& window, const RuleSnapshot& candidate) const {
    // Unforced, the same rules and no pack poll due: the fingerprint stays
    // the prepared one, so nothing is rebuilt and nothing is thrown.
    return &candidate == execution_rules_.get() && window.route_window() &&
           route_seconds(clock_) - last_pack_poll_ < PACK_POLL_SECONDS;
}

// ---- status ----

void UiRouteRuntime::publish_status() {
    json status = {
        {"ready", ready_},
        {"reason", reason_},
        {"client_mapping", *client_result_},
        {"bundle_count", pool_ ? pool_->bundles().size() : 0},
        {"unavailable_count", pool_ ? pool_->unavailable().size() : 0},
        {"target_count", ready_ ? target_count_ : 0},
        {"cache", cache_status_},
        {"cache_hit", cache_status_ == "loaded"},
        {"cache_saved", cache_saved_},
        {"cache_error", cache_error_},
        {"cache_version_changed", cache_version_changed_},
        {"cache_discarded_count", cache_discarded_count_},
    };
    if (preparing_ && !stage_.empty()) status["stage"] = std::string(stage_);
    if (prepared_snapshot_) {
        status["width"] = prepared_snapshot_->width;
        status["height"] = prepared_snapshot_->height;
        if (prepared_snapshot_->style) status["style"] = *prepared_snapshot_->style;
        if (prepared_snapshot_->percent) status["percent"] = *prepared_snapshot_->percent;
        if (prepared_snapshot_->context) {
            const Rect safe = prepared_snapshot_->context->safe_rect();
            status["safe_area"] = {safe.left(), safe.top(), safe.right(), safe.bottom()};
        }
    }
    if (calculation_version_) status["calculation_version"] = *calculation_version_;
    if (pack_ && pack_->screen_padding()) status["padding_formula"] = PADDING_FORMULA;
    auto published = std::make_shared<const json>(std::move(status));
    const std::lock_guard lock(status_mutex_);
    status_ = std::move(published);
}

void UiRouteRuntime::enter_stage(std::string_view stage) {
    stage_ = stage;
    publish_status();
}

nlohmann::json UiRouteRuntime::preparation_status() const {
    std::shared_ptr<const json> status;
    {
        const std::lock_guard lock(status_mutex_);
        status = status_;
    }
    json out = *status;
    out["generation"] = store_.snapshot()->generation();
    return out;
}

// ---- lookups ----

const PreparedRouteGeometry& UiRouteRuntime::selected_pool(std::string_view scene, std::string* prefix) const {
    if (const auto it = bindings_.find(scene); it != bindings_.end() && it->second->base == pool_) {
        if (prefix) *prefix = it->second->prefix;
        return *it->second->plan;
    }
    return *pool_;
}

RuleSnapshotPtr UiRouteRuntime::compilation_snapshot() const {
    return compilation_rules_ ? compilation_rules_ : execution_rules_ ? execution_rules_ : initial_rules_;
}

const PreparedBundle& UiRouteRuntime::prepared_bundle(std::string_view scene, const json& state) {
    ensure_prepared();
    try {
        return selected_pool(scene, nullptr).bundle(scene, state);
    } catch (const LayoutError& e) {
        throw CoordinatePreparationRequired("준비된 경로 좌표를 찾지 못했습니다: " + std::string(scene) + " · " + e.what());
    }
}

CoordinateRef UiRouteRuntime::prepared_ref(std::string_view scene, std::string_view role, const json& state) {
    ensure_prepared();
    try {
        std::string prefix;
        const std::string id = selected_pool(scene, &prefix).bundle_id(scene, state);
        return store_.ref(prefix + "prepared:" + id + ":" + std::string(role));
    } catch (const LayoutError&) {
    } catch (const InputInterrupted&) {
    }
    throw CoordinatePreparationRequired("준비된 좌표에 해당 경로가 없습니다: " + std::string(scene) + "/" + std::string(role));
}

void UiRouteRuntime::same_snapshot(const UiRouteSnapshotPtr& current, const UiRouteSnapshotPtr& expected) const {
    if (!current->available) throw InputInterrupted(base::concat({MSG_REOBSERVE, current->reason}));
    if (expected && (!expected->available || expected->signature != current->signature ||
                     expected->generation != current->generation)) {
        throw InputInterrupted(std::string(MSG_REOBSERVE) + "window/UI settings/rule pack generation changed");
    }
}

void UiRouteRuntime::bind_source_state(RouteWindow& window, const std::string& scene, PreparedRouteGeometryPtr plan,
                                       const UiRouteSnapshotPtr& snapshot, std::function<bool()> owner_guard) {
    ensure_prepared();
    if (!snapshot) throw InputInterrupted(std::string(MSG_REOBSERVE) + "window/UI settings/rule pack generation changed");
    same_snapshot(refresh(window), snapshot);
    if (execution_rules_ && snapshot->context) plan = override_source_state(plan, *snapshot->context, *execution_rules_);
    if (!owner_guard) owner_guard = [] { return true; };
    const std::int64_t epoch = state_epoch_ + 1;
    const std::string scope = "state:" + scene + ":";
    auto binding = std::make_shared<Binding>(Binding{plan, scope + std::to_string(epoch) + ":", pool_, owner_guard});
    const Binding* raw = binding.get();
    const std::function<bool()> guard = [this, raw, scene] {
        const auto it = bindings_.find(scene);
        return ready_ && it != bindings_.end() && it->second.get() == raw && raw->base == pool_;
    };
    CoordinateRecords records;
    add_pool_targets(records, *plan, *snapshot, nullptr, guard, binding->prefix, std::make_shared<const std::string>(scene));
    same_snapshot(refresh(window), snapshot);
    store_.replace_scope(scope, records, store_signature(snapshot->signature));
    state_epoch_ = epoch;
    bindings_[scene] = std::move(binding);
}

void UiRouteRuntime::publish_current_scene(RouteWindow& window, const std::string& scene, const PreparedBundle& rows,
                                           const UiRouteSnapshotPtr& snapshot) {
    ensure_prepared();
    if (!snapshot) throw InputInterrupted(std::string(MSG_REOBSERVE) + "window/UI settings/rule pack generation changed");
    same_snapshot(refresh(window), snapshot);
    const std::uint64_t token = next_current_token_++;
    const std::string prefix = "current:" + scene + ":";
    CoordinateRecords batch;
    store_.snapshot()->for_each([&](const std::string& id, const CoordinateSnapshot::Entry& entry) {
        if (!id.starts_with(prefix)) batch.emplace(id, entry.record);
    });
    const std::function<bool()> guard = [this, scene, token] {
        const auto it = current_tokens_.find(scene);
        return ready_ && it != current_tokens_.end() && it->second == token;
    };
    const Viewport& viewport = snapshot->context->viewport();
    const Rect safe = snapshot->context->safe_rect();
    for (const auto& [role, record] : rows) {
        if (!record.visible() || !record.enabled() || !record.click_rect()) continue;
        const Rect& click = *record.click_rect();
        if (!safe.contains(click)) throw CoordinatePreparationRequired("현재 장면 좌표가 유효한 화면 영역 밖입니다: " + role);
        json metadata = record.metadata();
        metadata["current_scene"] = scene;
        metadata["full_button_rect"] = rect_metadata(record.rect());
        batch.insert_or_assign(prefix + role,
                               std::make_shared<const CalculatedTarget>(viewport.rect_to_normalized(click), click,
                                                                        snapshot->signature, snapshot->client_size(),
                                                                        role, metadata, guard));
    }
    current_tokens_[scene] = token;
    store_.publish(batch, store_signature(snapshot->signature));
}

CoordinateRef UiRouteRuntime::current_ref(std::string_view scene, std::string_view role) {
    ensure_prepared();
    return store_.ref("current:" + std::string(scene) + ":" + std::string(role));
}

nlohmann::json UiRouteRuntime::prepared_geometry_values() {
    ensure_prepared();
    const CoordinateRecordPtr record = store_.resolve(store_.ref("geometry.values"));
    const auto* values = dynamic_cast<const GeometryValuesRecord*>(record.get());
    if (!values) throw CoordinateStoreError("준비된 관측/입력 영역이 없습니다: geometry.values");
    return values->values;
}

nlohmann::json UiRouteRuntime::prepared_geometry(std::string_view key) const {
    // The store's lookups change nothing the caller can see.
    const json values = const_cast<UiRouteRuntime&>(*this).prepared_geometry_values();
    const json* found = base::find_member(values, "coordinates." + std::string(key));
    if (!found) throw CoordinatePreparationRequired("준비된 관측/입력 영역이 없습니다: " + std::string(key));
    return *found;
}

nlohmann::json UiRouteRuntime::prepared_hud_regions() {
    if (!ready_ || !pool_) return nullptr;
    // The HUD crops are the observation rows the compiler prepared for the
    // ordinary field; a pool without them has no regions to offer.
    const PreparedBundle* bundle = nullptr;
    try {
        bundle = &pool_->bundle("common.observe", json::object());
    } catch (const LayoutError&) {
        return nullptr;
    }
    json out = json::object();
    for (const auto& [name, role] : {std::pair{"menu", "ocr.common.hud_menu"}, std::pair{"map", "ocr.common.hud_map"},
                                     std::pair{"shortcuts", "ocr.common.hud_shortcuts"}}) {
        const PreparedRecord* record = find_prepared_role(*bundle, role);
        const json* roi = record ? base::find_member(record->metadata(), "normalized_roi") : nullptr;
        if (!roi || !roi->is_array() || roi->size() != 4) return nullptr;
        out[name] = *roi;
    }
    return out;
}

void UiRouteRuntime::release_scene() {
    if (!require_prepared_) store_.invalidate();
}

std::map<std::string, CoordinateRef> UiRouteRuntime::publish_map_batch(
    RouteWindow& window, const std::vector<std::pair<std::string, Rect>>& records, const std::string& observation_token,
    std::function<bool()> guard) {
    validate_prepared_window(window);
    if (records.empty() || !guard) throw CoordinateStoreError("현재 지도 좌표 묶음과 관측 문맥이 필요합니다.");
    const UiRouteSnapshotPtr prepared = prepared_snapshot_;
    const Viewport& viewport = prepared->context->viewport();
    const Rect client = viewport.rect();
    const std::function<bool()> target_guard = [this, prepared, observation_token, guard] {
        return ready_ && prepared_snapshot_ == prepared && map_token_ == observation_token && guard() == true;
    };
    CoordinateRecords batch;
    for (const auto& [role, rect] : records) {
        if (!role.starts_with("map.")) throw CoordinateStoreError("지도 좌표 ID/영역 오류");
        if (!client.contains(rect)) throw CoordinateStoreError("지도 입력 좌표가 게임 영역 밖입니다.");
        const json metadata = {{"map_observation_token", observation_token},
                               {"volatile", true},
                               {"coordinate_space", "physical-client"}};
        batch.insert_or_assign(std::string(MAP_LIVE_SCOPE) + role,
                               std::make_shared<const CalculatedTarget>(viewport.rect_to_normalized(rect), rect,
                                                                        prepared->signature, prepared->client_size(),
                                                                        role, metadata, target_guard));
    }
    map_token_ = observation_token;
    // Only the live targets are new: the prepared records beside them are
    // shared with the batch before, not copied.
    const CoordinateSnapshotPtr published =
        store_.publish_scope(MAP_LIVE_SCOPE, batch, store_signature(prepared->signature));
    std::map<std::string, CoordinateRef> out;
    for (const auto& [role, rect] : records) out.emplace(role, store_.ref(std::string(MAP_LIVE_SCOPE) + role, published.get()));
    return out;
}

void UiRouteRuntime::clear_map_batch() {
    map_token_.reset();
    const CoordinateSnapshotPtr current = store_.snapshot();
    bool had_map = false;
    current->for_each([&](const std::string& id, const CoordinateSnapshot::Entry&) {
        had_map = had_map || id.starts_with(MAP_LIVE_SCOPE);
    });
    if (had_map) store_.publish_scope(MAP_LIVE_SCOPE, {}, current->signature());
}

std::shared_ptr<const CalculatedTarget> UiRouteRuntime::resolve_input(const CoordinateRef& reference, RouteWindow& window) {
    const UiRouteSnapshotPtr current = refresh(window);
    const std::string& id = reference.button_id();
    std::shared_ptr<const CalculatedTarget> target;
    try {
        const CoordinateRecordPtr record = store_.resolve(reference);
        target = std::dynamic_pointer_cast<const CalculatedTarget>(record);
        if (!target) throw CoordinateStoreError("준비된 계산 좌표가 아닙니다.");
        target->validate(current->signature);
    } catch (const InputInterrupted& e) {
        if (id.starts_with(MAP_LIVE_SCOPE)) throw InputInterrupted(base::concat({MSG_MAP_BATCH_CHANGED, e.what()}));
        throw CoordinatePreparationRequired(base::concat({MSG_STALE_REFERENCE, e.what()}));
    }
    if (const json* scene = base::find_member(target->metadata(), "source_state_scene")) {
        const auto it = bindings_.find(scene->get<std::string>());
        if (it == bindings_.end() || it->second->owner_guard() != true) throw InputInterrupted(MSG_STATE_OWNER_CHANGED);
    }
    return target;
}

std::vector<NormalizedRegion> UiRouteRuntime::quit_regions() {
    const PreparedBundle& bundle = prepared_bundle("input.constraints", json::object());
    const PreparedRecord* quit = find_prepared_role(bundle, "quit");
    if (!quit) throw CoordinatePreparationRequired("준비된 관측/입력 영역이 없습니다: input.constraints/quit");
    std::vector<NormalizedRegion> out;
    if (const json* regions = base::find_member(quit->metadata(), "regions"); regions && regions->is_array()) {
        for (const json& r : *regions) out.push_back({r.at(0).get<double>(), r.at(1).get<double>(), r.at(2).get<double>(),
                                                      r.at(3).get<double>()});
    }
    return out;
}

// ---- diagnostics ----

namespace {

const RuleEntry& diagnostic_entry(const RulePack* pack, const UiRouteSnapshot& snapshot, std::string_view role) {
    if (!snapshot.available) throw InputInterrupted(base::concat({MSG_REOBSERVE, snapshot.reason}));
    if (!pack || pack->entries().find(role) == pack->entries().end()) {
        throw InputInterrupted(std::string(MSG_REOBSERVE) + "unsupported rule role: " + std::string(role));
    }
    const RuleEntry& entry = pack->entries().find(role)->second;
    const ReviewedProfile profile{snapshot.style.value_or(""), snapshot.percent.value_or(0), snapshot.orientation};
    const auto& allowed = entry.binding().allowed_profiles();
    if (std::find(allowed.begin(), allowed.end(), profile) == allowed.end()) {
        throw InputInterrupted(std::string(MSG_REOBSERVE) + "UI profile is not reviewed for this role");
    }
    return entry;
}

}  // namespace

bool UiRouteRuntime::supports(std::string_view role, RouteWindow* window) {
    const UiRouteSnapshotPtr snap = window ? refresh(*window) : snapshot_;
    if (!snap || !snap->available) return false;
    try {
        diagnostic_entry(pack_.get(), *snap, role);
        return true;
    } catch (const InputInterrupted&) {
        return false;
    }
}

std::array<double, 4> UiRouteRuntime::crop(std::string_view role, RouteWindow& window, const json& state,
                                           const json& parameters, const UiRouteSnapshotPtr& expected, bool normalized) {
    if (require_prepared_) throw CoordinatePreparationRequired("실행 중 좌표 계산은 사용하지 않습니다: " + std::string(role));
    const UiRouteSnapshotPtr snap = refresh(window);
    same_snapshot(snap, expected);
    const RuleEntry& entry = diagnostic_entry(pack_.get(), *snap, role);
    const json inputs = entry.validate_inputs(state, parameters);
    const CanvasProfile& confirmed = entry.profile();
    const CanvasProfile unconfirmed(confirmed.reference_width(), confirmed.reference_height(), confirmed.minimum_width(),
                                    confirmed.provenance(), false);
    const CanvasContext context = resolve_canvas(snap->context->viewport(), *snap->style, *snap->percent,
                                                 snap->orientation, unconfirmed);
    const SceneCalculation calculation = calculate_scene(entry.scene(), context, state, inputs);
    const ElementGeometry* element = nullptr;
    for (const ElementGeometry& e : calculation.elements) {
        if (e.role && *e.role == role && e.rect) element = &e;
    }
    if (!element) throw LayoutError("role has no reading rectangle: " + std::string(role));
    const Rect& r = *element->rect;
    if (normalized) {
        const double w = static_cast<double>(snap->width), h = static_cast<double>(snap->height);
        return {r.left() / w, r.top() / h, r.right() / w, r.bottom() / h};
    }
    const PixelBounds b = r.pixel_bounds();
    return {static_cast<double>(b.left), static_cast<double>(b.top), static_cast<double>(b.right),
            static_cast<double>(b.bottom)};
}

// ---- state-pool patches ----

PreparedRouteGeometryPtr override_source_state(const PreparedRouteGeometryPtr& plan, const CanvasContext& context,
                                               const RuleSnapshot& rules) {
    const json& rows = rules.coordinates();
    if (!rows.is_array() || rows.empty()) return plan;
    json kept = json::array();
    for (const json& row : rows) {
        const std::string scene_pattern = row.value("scene", std::string());
        const std::string role_pattern = row.value("role", std::string());
        const json* when = base::find_member(row, "when");
        bool applies = false;
        for (const auto& [key_text, id] : plan->index()) {
            const json key = base::parse_strict(key_text);
            if (!shell_pattern_match(scene_pattern, key.at(0).get<std::string>())) continue;
            if (when) {
                json selector = json::object();
                for (const json& pair : key.at(1)) selector[pair.at(0).get<std::string>()] = pair.at(1);
                bool all = true;
                for (const auto& [name, wanted] : when->items()) {
                    const json* have = base::find_member(selector, name);
                    const json atom = wanted.is_number() ? json(wanted.get<double>()) : wanted;
                    all = all && have && *have == atom;
                }
                if (!all) continue;
            }
            const PreparedBundlePtr bundle = plan->find_bundle(id);
            if (!bundle) continue;
            for (const auto& [role, record] : *bundle) applies = applies || shell_pattern_match(role_pattern, role);
            if (applies) break;
        }
        if (applies) kept.push_back(row);
    }
    RuleSnapshot::Parts parts;
    parts.revision = rules.revision();
    parts.digest = rules.digest();
    parts.values = rules.values();
    parts.routes = rules.routes();
    parts.coordinates = std::move(kept);
    parts.fixed_targets = rules.fixed_targets();
    const RuleSnapshot filtered(std::move(parts));
    return override_prepared(plan, context, filtered);
}

}  // namespace mini_torvek
