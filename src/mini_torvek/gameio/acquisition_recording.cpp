// How one sample of the item list becomes gain and loss events, and to which
// owner they go: named owners, unconfirmed bags, merges and bag continuity.
#include <algorithm>
#include <set>
#include <string_view>

#include "base/json_access.hpp"
#include "base/text.hpp"
#include "base/text/unicode_text.hpp"
#include "base/utf8.hpp"
#include "mini_torvek/core/errors.hpp"
#include "mini_torvek/gameio/acquisition.hpp"
#include "mini_torvek/gameio/acquisition_state.hpp"

namespace mini_torvek {

namespace {

constexpr std::string_view MSG_BASELINE_UNCONFIRMED = "미확인 가방으로 수집 시작 · 기존 보유품 제외";
constexpr std::string_view MSG_BASELINE = "새 재고 기준 설정 · 기존 보유품 제외";
constexpr std::string_view MSG_TRACKING_UNCONFIRMED = "추적 중 · 미확인 가방 프로필로 증감 수집 계속";
constexpr std::string_view MSG_TRACKING = "추적 중 · 정상 연결 시 가방 조회 1초 간격";
constexpr std::string_view MSG_PUBLISHED = "실제 재고 조회 완료";
constexpr std::string_view NOTE_BAG_FINGERPRINT = "지역 이동 전후 가방 지문으로 추정 연결 · 캐릭터명 미확정";
constexpr std::string_view NOTE_NAME_LIMIT = "확인 캐릭터 6개 · 추가 이름은 미확정, 가방 수집 계속";
constexpr std::string_view NOTE_MERGED_INFERRED = "현재 캐릭터 ID 확인 · 지역 이동 가방 지문으로 추정 연결한 기록 포함";
constexpr std::string_view NOTE_PACKET_ID = "본인 패킷 ID로 연결 · 캐릭터명 미확정";

// The evidence of one sample after validation.
struct Evidence {
    std::optional<AcqIdentity> record;
    std::optional<AcqNamePair> pair;
    bool given() const { return record || pair; }
};

bool usable_scope(const nlohmann::json& scope) {
    if (scope.is_object() || scope.is_binary() || scope.is_discarded()) return false;
    if (scope.is_array()) {
        return std::all_of(scope.begin(), scope.end(), [](const nlohmann::json& v) { return usable_scope(v); });
    }
    return true;
}

Evidence evidence_of(const nlohmann::json& identity) {
    Evidence out;
    if (identity.is_null()) return out;
    if (identity.is_object()) {
        out.record = identity_from_record(identity);
        return out;
    }
    if (!identity.is_array() || identity.size() != 2 || !identity[0].is_string() || !identity[1].is_string()) {
        acq_refuse(MSG_ACQ_PAIR);
    }
    AcqNamePair pair{base::trim(identity[0].get_ref<const std::string&>()), base::trim(identity[1].get_ref<const std::string&>())};
    if (pair.server.empty() || pair.name.empty()) acq_refuse(MSG_ACQ_PAIR);
    out.pair = std::move(pair);
    return out;
}

void check_context(const ContinuityContext& c) {
    const std::size_t length = base::utf8_length(c.process_session);
    if (length < 1 || length > 256 || !base::valid_utf8(c.process_session) || c.owner_generation < 0) {
        acq_refuse(MSG_ACQ_CONTEXT);
    }
    if (c.self_character_id && !valid_identifier_text(*c.self_character_id)) acq_refuse(MSG_ACQ_CONTEXT_ID);
}

// Kinds with a bag count above 0 and those counts.
std::map<ItemKey, long long> bag_kinds(const Quantities& q) {
    std::map<ItemKey, long long> out;
    for (const auto& [key, c] : q) {
        if (c.bag > 0) out.emplace(key, c.bag);
    }
    return out;
}

bool whole_counts(const nlohmann::json& rows) {
    if (!rows.is_array()) return false;
    return std::all_of(rows.begin(), rows.end(), [](const nlohmann::json& row) {
        if (!row.is_object()) return false;
        const auto* count = base::find_member(row, "Count");
        return count && base::is_integer(*count);
    });
}

}  // namespace

// ---- recording ----------------------------------------------------------------

namespace {

// The sample-recording steps, run inside one mutation scope of the tracker.
class Recorder {
public:
    Recorder(AcquisitionTracker::Impl& t, const Evidence& evidence, const QuantitiesPtr& q,
             const std::optional<std::string>& server, const nlohmann::json& scope,
             const std::optional<ContinuityContext>& context)
        : t_(t), s_(t.state), ev_(evidence), q_(q), server_(server), scope_(scope), ctx_(context) {}

    // Break: the context and the remembered candidate disagree on the
    // connection they came from.
    bool continuity_break() const {
        if (!ctx_ || !s_.candidate) return false;
        const auto& c = *s_.candidate;
        if (c.process_session != ctx_->process_session || c.owner_generation != ctx_->owner_generation) return true;
        return c.self_character_id && ctx_->self_character_id && *c.self_character_id != *ctx_->self_character_id;
    }

    void remember_continuity(const std::string& owner) {
        AcqProfile* p = t_.find(owner);
        if (!ctx_ || !p || !p->provisional) {
            s_.candidate.reset();
            return;
        }
        std::optional<std::string> self = ctx_->self_character_id ? ctx_->self_character_id : p->pending_character_id;
        if (self) {
            p->pending_character_id = self;
            if (!p->inferred()) {
                p->continuity_source = "packet_id";
                p->continuity_inferred = false;
                p->identity_note = NOTE_PACKET_ID;
            }
        }
        s_.candidate = AcqCandidate{owner, scope_, q_, ctx_->process_session, ctx_->owner_generation, self};
    }

    void run(const std::shared_ptr<const nlohmann::json>& rows, const std::string& at) {
        s_.observations += 1;
        std::optional<std::string> previous = s_.active;
        const std::optional<std::string> fresh = s_.fresh_baseline_owner;
        const bool had_baseline = s_.baseline != nullptr;
        const bool replaced = scope_.is_null() && had_baseline && inventory_discontinuity(*s_.baseline, *q_);
        const bool broken = continuity_break();
        const bool scope_changed = scope_ != s_.current_scope || broken || (ctx_ && ctx_->transition);
        std::optional<std::string> continuing;
        if (scope_changed && !broken) continuing = continuity_owner();
        if (scope_changed || replaced) s_.binding.reset();
        if (broken) s_.candidate.reset();
        if (continuing) {
            s_.binding = AcqBinding{*continuing, scope_};
            AcqProfile* p = t_.find(*continuing);
            p->continuity_source = "bag_fingerprint";
            p->continuity_inferred = true;
            p->continuity_rule = ACQ_CONTINUITY_RULE;
            p->identity_note = NOTE_BAG_FINGERPRINT;
        }
        s_.current_scope = scope_;

        const AcqProfile* before = previous ? t_.find(*previous) : nullptr;
        std::string owner;
        if (ev_.given() && before && before->provisional && replaced) {
            owner = resolve_named();
        } else if (ev_.given()) {
            owner = identify();
        } else if (before && !before->provisional) {
            owner = choose_unconfirmed(server_, scope_, ctx_ ? ctx_->self_character_id : std::nullopt);
        } else if (previous && previous == fresh && !scope_changed && !replaced) {
            owner = *previous;
        } else if (!had_baseline || !previous || replaced || scope_changed) {
            owner = choose_unconfirmed(server_, scope_, ctx_ ? ctx_->self_character_id : std::nullopt);
        } else {
            owner = *previous;
        }
        if (previous) previous = t_.canonical(*previous);

        AcqProfile& profile = *t_.find(owner);
        const bool reset = scope_changed || !had_baseline || !previous || owner != *previous ||
                           (replaced && profile.provisional);
        s_.active = owner;
        s_.fresh_baseline_owner.reset();
        s_.ambiguous = profile.provisional;
        if (profile.provisional && server_) {
            std::string trimmed = base::trim(*server_);
            if (!trimmed.empty()) profile.server = std::move(trimmed);
        }
        if (reset) {
            s_.baseline = q_;
            s_.last[owner] = q_;
            remember_continuity(owner);
            AcqProfile& p = *t_.find(owner);
            p.baseline_observation = s_.observations;
            if (fresh && t_.canonical(*fresh) == owner && p.running) p.anchor = false;
            s_.status = p.provisional ? MSG_BASELINE_UNCONFIRMED : MSG_BASELINE;
        } else {
            std::optional<long long> period;
            if (profile.running && profile.anchor) {
                profile.anchor = false;
            } else if (profile.running) {
                period = profile.period;
            }
            for (const auto& change : changes(*s_.baseline, *q_)) t_.credit(owner, change, at, period);
            s_.baseline = q_;
            s_.last[owner] = q_;
            remember_continuity(owner);
            s_.status = s_.ambiguous ? MSG_TRACKING_UNCONFIRMED : MSG_TRACKING;
        }
        t_.publish(rows, at, MSG_PUBLISHED, s_.active);
        s_.revision += 1;
    }

private:
    std::optional<std::string> continuity_owner() {
        if (!ctx_ || !ctx_->transition || !s_.candidate) return std::nullopt;
        const AcqCandidate& c = *s_.candidate;
        const AcqProfile* owner = t_.find(c.owner);
        if (!owner || !owner->provisional) return std::nullopt;
        std::optional<std::string> observed =
            ev_.record ? std::optional<std::string>(ev_.record->character_id) : ctx_->self_character_id;
        std::optional<std::string> known = owner->pending_character_id ? owner->pending_character_id : c.self_character_id;
        if (observed && known && *observed != *known) return std::nullopt;
        if (observed) {
            for (const auto& p : s_.profiles) {
                if (p.provisional && p.pending_character_id == observed) return std::nullopt;
            }
        }
        if (!c.quantities || !similar_bags(*c.quantities, *q_)) return std::nullopt;
        return c.owner;
    }

    AcqProfile& new_profile(const std::string& key, const std::string& server, const std::string& name,
                            bool provisional) {
        return t_.create_profile(key, server, name, provisional);
    }

    // The owner named by the evidence, created when missing; no merging.
    std::string resolve_named() {
        if (ev_.record) return resolve_record(*ev_.record);
        return resolve_pair(*ev_.pair);
    }

    std::string resolve_record(const AcqIdentity& id) {
        std::vector<AcqProfile*> matches;
        for (auto& p : s_.profiles) {
            if (!p.provisional && p.character_id == id.character_id) matches.push_back(&p);
        }
        if (matches.size() > 1) acq_refuse(MSG_ACQ_DUPLICATE_ID);
        if (matches.empty() && id.server) {
            for (auto& p : s_.profiles) {
                if (!p.provisional && !p.character_id && p.server == *id.server && p.name == id.name) {
                    matches.push_back(&p);
                }
            }
        }
        std::string key;
        if (matches.size() == 1) {
            key = matches.front()->key;
        } else {
            key = id_owner_key(id.character_id);
            if (!t_.find(key)) new_profile(key, id.server.value_or(std::string(ACQ_UNKNOWN_SERVER)), id.name, false);
        }
        AcqProfile& p = *t_.find(key);
        p.character_id = id.character_id;
        p.name = id.name;
        p.identity_confirmed = true;
        p.promotable = true;
        if (!p.inferred()) {
            p.continuity_source = "packet_id";
            p.continuity_inferred = false;
        }
        if (id.server) p.server = *id.server;
        if (id.realm_id) p.realm_id = id.realm_id;
        return key;
    }

    std::string resolve_pair(const AcqNamePair& pair) {
        for (const auto& p : s_.profiles) {
            if (!p.provisional && p.server == pair.server && p.name == pair.name) return p.key;
        }
        const std::string key = pair_owner_key(pair.server, pair.name);
        if (t_.find(key)) return key;
        if (t_.count_confirmed() >= ACQ_CONFIRMED_NAME_LIMIT) {
            const std::string owner = choose_unconfirmed(pair.server, nullptr, std::nullopt);
            t_.find(owner)->identity_note = NOTE_NAME_LIMIT;
            return owner;
        }
        new_profile(key, pair.server, pair.name, false);
        return key;
    }

    std::string identify() {
        if (ev_.pair) {
            if (s_.active) {
                AcqProfile* active = t_.find(*s_.active);
                if (active && active->provisional) active->promotable = false;
            }
            return resolve_pair(*ev_.pair);
        }
        const AcqIdentity& id = *ev_.record;
        const std::string target = resolve_record(id);
        std::vector<std::string> sources;
        for (const auto& p : s_.profiles) {
            if (p.provisional && p.pending_character_id == id.character_id) sources.push_back(p.key);
        }
        if (s_.binding && s_.binding->scope == scope_) {
            const AcqProfile* bound = t_.find(s_.binding->owner);
            if (bound && bound->provisional &&
                (!bound->pending_character_id || *bound->pending_character_id == id.character_id) &&
                std::find(sources.begin(), sources.end(), bound->key) == sources.end()) {
                sources.push_back(bound->key);
            }
        }
        for (const auto& source : sources) {
            merge(source, target);
            if (s_.binding && s_.binding->owner == source) s_.binding.reset();
            if (s_.candidate && s_.candidate->owner == source) s_.candidate.reset();
        }
        return target;
    }

    std::string choose_unconfirmed(const std::optional<std::string>& server_in, const nlohmann::json& scope,
                                   const std::optional<std::string>& self_id) {
        std::string server = server_in ? base::trim(*server_in) : std::string();
        if (server.empty()) server = ACQ_UNKNOWN_SERVER;
        if (self_id) {
            std::optional<std::string> chosen;
            for (const auto& p : s_.profiles) {
                if (!p.provisional || p.pending_character_id != self_id) continue;
                chosen = p.key;
                if (s_.active && p.key == *s_.active) break;
            }
            if (chosen) {
                if (!scope.is_null()) s_.binding = AcqBinding{*chosen, scope};
                return *chosen;
            }
        }
        if (!scope.is_null() && s_.binding && s_.binding->scope == scope) {
            const AcqProfile* bound = t_.find(s_.binding->owner);
            if (bound && bound->provisional &&
                (!self_id || !bound->pending_character_id || bound->pending_character_id == self_id)) {
                return bound->key;
            }
        }
        if (scope.is_null()) {
            const auto bag = bag_kinds(*q_);
            if (bag.size() >= 3) {
                for (const auto& p : s_.profiles) {
                    if (!p.provisional || !p.promotable || (p.server != server && p.server != ACQ_UNKNOWN_SERVER)) {
                        continue;
                    }
                    auto last = s_.last.find(p.key);
                    if (last != s_.last.end() && last->second && bag_kinds(*last->second) == bag) return p.key;
                }
            }
            if (t_.count_provisional() >= ACQ_UNCONFIRMED_LIMIT) {
                AcqProfile* catch_all = nullptr;
                for (auto& p : s_.profiles) {
                    if (p.provisional) catch_all = &p;
                }
                catch_all->promotable = false;
                catch_all->name = ACQ_CATCH_ALL_NAME;
                return catch_all->key;
            }
        }
        const long long serial = s_.provisional_serial + 1;
        const std::string key = "unconfirmed:" + s_.session + ":" + std::to_string(serial);
        new_profile(key, server, base::concat({ACQ_UNCONFIRMED_NAME, std::to_string(serial)}), true);
        s_.provisional_serial = serial;
        if (!scope.is_null()) s_.binding = AcqBinding{key, scope};
        return key;
    }

    // Moves an unconfirmed profile's records into a named one; the source
    // lives on as an alias. Rows of other tracker sessions are never touched.
    void merge(const std::string& source_key, const std::string& target_key) {
        AcqProfile source = *t_.find(source_key);
        AcqProfile& target = *t_.find(target_key);
        auto& db = *t_.db;
        const long long shift = target.period;
        struct Carried {
            std::string category, name;
            bool gain;
            long long quantity;
            std::string observed;
        };
        std::vector<Carried> carried;
        if (source.period == 0 && target.period > 0 && target.period_start_event_id) {
            const long long start = *target.period_start_event_id;
            const long long stop = target.running ? -1 : target.period_stop_event_id.value_or(start);
            const std::string where =
                " WHERE session = :s AND character = :c AND tracking_epoch = :e AND (period IS NULL OR period = 0) "
                "AND id > :start AND (:stop < 0 OR id <= :stop)";
            auto& group = db.cached(
                "SELECT category, name, quantity > 0, SUM(ABS(quantity)), MAX(observed) FROM acquisition_events" +
                where + " GROUP BY category, name, quantity > 0");
            auto bind = [&](base::SqliteStatement& st) {
                st.bind_named(":s", s_.session).bind_named(":c", source_key).bind_named(":e", s_.tracking_epoch);
                st.bind_named(":start", start).bind_named(":stop", stop);
            };
            bind(group);
            while (group.step()) {
                carried.push_back({group.text(0), group.text(1), group.integer(2) != 0, group.integer(3), group.text(4)});
            }
            group.reset();
            auto& mark = db.cached("UPDATE acquisition_events SET period = :p" + where);
            bind(mark);
            mark.bind_named(":p", target.period).run();
            const long long start_obs = target.start_observation.value_or(s_.observations);
            if (target.anchor && source.baseline_observation.value_or(-1) > start_obs) target.anchor = false;
        }
        if (source.period > 0) {
            db.cached(
                  "UPDATE acquisition_events SET period = period + ? WHERE session = ? AND character = ? "
                  "AND tracking_epoch = ? AND period > 0")
                .bind(1, shift)
                .bind(2, s_.session)
                .bind(3, source_key)
                .bind(4, s_.tracking_epoch)
                .run();
        }
        db.cached("UPDATE acquisition_events SET character = ? WHERE session = ? AND character = ?")
            .bind(1, target_key)
            .bind(2, s_.session)
            .bind(3, source_key)
            .run();
        for (const char* table : {"acquisition_totals", "acquisition_loss_totals"}) {
            const std::string t = table;
            db.cached("INSERT INTO " + t +
                      "(session, character, scope, category, name, quantity, observed) "
                      "SELECT session, ?1, CASE WHEN scope > 0 THEN scope + ?2 ELSE scope END, category, name, "
                      "quantity, observed FROM " + t + " WHERE session = ?3 AND character = ?4 "
                      "ON CONFLICT(session, character, scope, category, name) DO UPDATE SET "
                      "quantity = quantity + excluded.quantity, observed = MAX(observed, excluded.observed)")
                .bind(1, target_key)
                .bind(2, shift)
                .bind(3, s_.session)
                .bind(4, source_key)
                .run();
            db.cached("DELETE FROM " + t + " WHERE session = ? AND character = ?")
                .bind(1, s_.session)
                .bind(2, source_key)
                .run();
        }
        for (const auto& c : carried) {
            const std::string t = c.gain ? "acquisition_totals" : "acquisition_loss_totals";
            db.cached("INSERT INTO " + t +
                      "(session, character, scope, category, name, quantity, observed) VALUES(?,?,?,?,?,?,?) "
                      "ON CONFLICT(session, character, scope, category, name) DO UPDATE SET "
                      "quantity = quantity + excluded.quantity, observed = MAX(observed, excluded.observed)")
                .bind(1, s_.session)
                .bind(2, target_key)
                .bind(3, target.period)
                .bind(4, c.category)
                .bind(5, c.name)
                .bind(6, c.quantity)
                .bind(7, c.observed)
                .run();
        }
        if (source.period > 0) {
            nlohmann::json history = target.period_history;
            if (target.period > 0) {
                const ojson current = profile_json(target);
                nlohmann::json summary = nlohmann::json::object();
                for (const char* field : {"period", "started", "stopped", "elapsed", "started_label", "stopped_label",
                                          "stop_reason", "running", "period_start_event_id", "period_stop_event_id",
                                          "start_observation"}) {
                    if (current.contains(field)) summary[field] = nlohmann::json::parse(current[field].dump());
                }
                history.push_back(std::move(summary));
            }
            for (auto entry : source.period_history) {
                if (entry.is_object() && entry.contains("period") && entry["period"].is_number_integer()) {
                    entry["period"] = entry["period"].get<long long>() + shift;
                }
                history.push_back(std::move(entry));
            }
            target.period_history = std::move(history);
            target.period = source.period + shift;
            target.running = source.running;
            target.started = source.started;
            target.stopped = source.stopped;
            target.elapsed = source.elapsed;
            target.anchor = source.anchor;
            target.started_label = source.started_label;
            target.stopped_label = source.stopped_label;
            target.stop_reason = source.stop_reason;
            target.period_start_event_id = source.period_start_event_id;
            target.period_stop_event_id = source.period_stop_event_id;
            target.start_observation = source.start_observation;
        }
        if (source.inferred()) {
            target.continuity_source = "bag_fingerprint";
            target.continuity_inferred = true;
            target.continuity_rule = ACQ_CONTINUITY_RULE;
            target.identity_note = NOTE_MERGED_INFERRED;
        }
        s_.aliases[source_key] = target_key;
        s_.last.erase(source_key);
        std::erase_if(s_.profiles, [&](const AcqProfile& p) { return p.key == source_key; });
    }

    AcquisitionTracker::Impl& t_;
    AcqState& s_;
    const Evidence& ev_;
    QuantitiesPtr q_;
    const std::optional<std::string>& server_;
    const nlohmann::json& scope_;
    const std::optional<ContinuityContext>& ctx_;
};

// The unchanged-sample test: same rows, same owner, same scope.
bool same_owner(const AcqState& s, const AcqProfile* active, const Evidence& ev,
                const std::optional<std::string>& server) {
    if (!active) return false;
    if (!active->provisional) {
        if (ev.record) {
            const auto& r = *ev.record;
            if (active->character_id != r.character_id || active->name != r.name) return false;
            if (r.server && active->server != *r.server) return false;
            if (r.realm_id && active->realm_id != r.realm_id) return false;
            return true;
        }
        if (ev.pair) return active->server == ev.pair->server && active->name == ev.pair->name;
        return false;
    }
    (void)s;
    return !ev.given() && (!server || *server == active->server);
}

}  // namespace

void AcquisitionTracker::Impl::observe(const nlohmann::json& identity, const nlohmann::json& rows,
                                       const std::optional<std::string>& server, const nlohmann::json& scope,
                                       const std::optional<ContinuityContext>& context) {
    Evidence evidence;
    try {
        evidence = evidence_of(identity);
        if (context) check_context(*context);
        if (evidence.record && context && context->self_character_id &&
            *context->self_character_id != evidence.record->character_id) {
            acq_refuse(MSG_ACQ_ID_MISMATCH);
        }
        if (!usable_scope(scope)) acq_refuse(MSG_ACQ_SCOPE);
    } catch (...) {
        unavailable(std::string(MSG_ACQ_SAMPLE_REFUSED));
        throw;
    }

    std::shared_ptr<const nlohmann::json> published;
    {
        std::lock_guard lock(mutex);
        require_open();
        AcqProfile* active = state.active ? find(*state.active) : nullptr;
        const bool unchanged = state.inventory.rows && *state.inventory.rows == rows && whole_counts(rows) &&
                               same_owner(state, active, evidence, server) && scope == state.current_scope;
        if (unchanged) {
            published = state.inventory.rows;
            Recorder probe(*this, evidence, nullptr, server, scope, context);
            const bool quiet = state.inventory.character == state.active && !(context && context->transition) &&
                               !probe.continuity_break() && state.baseline && !state.fresh_baseline_owner;
            if (quiet) {
                const std::string at = stamp();
                mutate([&] {
                    state.observations += 1;
                    AcqProfile* p = find(*state.active);
                    if (p->running) p->anchor = false;
                    state.status = state.ambiguous ? MSG_TRACKING_UNCONFIRMED : MSG_TRACKING;
                    publish(published, at, MSG_PUBLISHED, state.active);
                    Recorder again(*this, evidence, state.baseline, server, scope, context);
                    again.remember_continuity(*state.active);
                    state.revision += 1;
                });
                return;
            }
        }
    }

    // Validation runs outside the lock; an unchanged sample reuses its rows.
    QuantitiesPtr q;
    try {
        q = std::make_shared<const Quantities>(quantities(rows));
    } catch (...) {
        unavailable(std::string(MSG_ACQ_SAMPLE_REFUSED));
        throw;
    }
    if (!published) published = std::make_shared<const nlohmann::json>(rows);

    std::lock_guard lock(mutex);
    const std::string at = stamp();
    mutate([&] {
        Recorder recorder(*this, evidence, q, server, scope, context);
        recorder.run(published, at);
    });
}

void AcquisitionTracker::observe(const nlohmann::json& identity, const nlohmann::json& rows,
                                 const std::optional<std::string>& server, const nlohmann::json& identity_scope,
                                 const std::optional<ContinuityContext>& continuity) {
    impl_->observe(identity, rows, server, identity_scope, continuity);
}

void AcquisitionTracker::observe(const nlohmann::json& identity, const nlohmann::json& rows) {
    impl_->observe(identity, rows, std::nullopt, nlohmann::json(), std::nullopt);
}

void AcquisitionTracker::observe_unattributed(const nlohmann::json& rows, std::string_view status) {
    if (base::trim(status).empty()) acq_refuse(MSG_ACQ_STATUS_FORMAT);
    try {
        quantities(rows);
    } catch (...) {
        impl_->unavailable(std::string(MSG_ACQ_SAMPLE_REFUSED));
        throw;
    }
    auto published = std::make_shared<const nlohmann::json>(rows);
    std::lock_guard lock(impl_->mutex);
    const std::string at = impl_->stamp();
    impl_->mutate([&] {
        impl_->publish(published, at, status, std::nullopt);
        impl_->state.status = status;
        impl_->state.revision += 1;
    });
}

nlohmann::json AcquisitionTracker::verified_identity_for_id(const std::string& character_id,
                                                            std::optional<long long> realm_id) {
    if (!valid_identifier_text(character_id)) acq_refuse(MSG_ACQ_ID_FORMAT);
    if (realm_id && (*realm_id < 0 || *realm_id > 4294967295LL)) acq_refuse(MSG_ACQ_REALM_FORMAT);
    std::lock_guard lock(impl_->mutex);
    const AcqProfile* found = nullptr;
    int matches = 0;
    for (const auto& p : impl_->state.profiles) {
        if (p.provisional || !p.identity_confirmed || p.character_id != character_id) continue;
        ++matches;
        found = &p;
    }
    if (matches != 1 || (realm_id && found->realm_id && *found->realm_id != *realm_id)) return nullptr;
    nlohmann::json out = {{"character_id", character_id}, {"name", found->name}};
    if (found->server != ACQ_UNKNOWN_SERVER) out["server"] = found->server;
    if (realm_id) {
        out["realm_id"] = *realm_id;
    } else if (found->realm_id) {
        out["realm_id"] = *found->realm_id;
    }
    return out;
}

}  // namespace mini_torvek
