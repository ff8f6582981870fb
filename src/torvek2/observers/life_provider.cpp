#include "torvek2/observers/life_provider.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <opencv2/core.hpp>

#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/records/run_state.hpp"
#include "torvek2/observers/life_binding.hpp"
#include "torvek2/observers/life_observer.hpp"
#include "torvek2/observers/life_session.hpp"
#include "torvek2/ui/map_resources.hpp"

namespace torvek2::life_provider {

namespace {

constexpr const char* LIFE_SENT = "sent_unconfirmed";
constexpr const char* PHASE_SELECTION = "gather.selection";
constexpr const char* PHASE_RESET = "gather.selection_reset";
constexpr const char* PHASE_NATIVE = "gather.native_activity";
constexpr const char* PHASE_STOP = "gather.stop";
constexpr const char* MSG_CANCELLED = "life_observation_cancelled";
constexpr const char* MSG_LOCKED = "current_native_detail_requirement_locked";
constexpr const char* MSG_READS_DISABLED = "read_only_life_process_access_disabled";
constexpr const char* MSG_CONTEXT = "current_HUD_menu_and_M_source_scale_match";
constexpr const char* LINK_BINDING = "prepared common gather.travel layout";
constexpr const char* CHECKPOINT_SCOPE = "initial HUD selection entry; no claim of idle activity or unlock";
constexpr const char* STOP_SOURCE = "mini27 _stop_gather_at_goal -> connector.stop_action; current owned goal + Stop";
constexpr const char* PAUSE_SOURCE = "current idle reconciliation of durable gather intent";
constexpr const char* PAUSE_BASIS = "current idle after interrupted ownership; original action effect not claimed";
constexpr const char* CARD_RECONCILED_SOURCE = "current typed selection plus source-pinned Gatherable/Fishery route identity";
constexpr const char* LAYOUT_KEYS[] = {"viewport", "ui_percent", "canvas_scale", "safe_rect", "profile_confirmed"};

[[noreturn]] void life_refuse(std::string_view reason) { throw ValueRefusal(std::string(reason)); }

std::optional<base::WallTime> life_time(const json& value) {
    if (!value.is_string()) return std::nullopt;
    return parse_zoned_time(value.get<std::string>());
}

// The frame's current context, else the snapshot's.
const json& life_context(const json& frame, const json& snapshot) {
    const json& own = value_of(frame, "current_context");
    return own.is_object() ? own : value_of(snapshot, "current_context");
}

bool life_profile_confirmed(const json& context) {
    return flag_is_true(context, "ok") && flag_is_true(value_of(context, "profile"), "visual_confirmed");
}

bool life_field_confirmed(const json& context) { return life_profile_confirmed(context) && flag_is_true(context, "field_hud"); }

// The layout record of a confirmed context: the safe rectangle turned from
// its corners into left, top, width, height.
json life_layout(const json& context, std::int64_t width, std::int64_t height, std::string_view refusal) {
    const auto safe = four_numbers(value_of(context, "safe_rect"));
    const json& percent = value_of(value_of(context, "profile"), "percent");
    if (!safe || !percent.is_number()) life_refuse(refusal);
    const auto& s = *safe;
    return {{"viewport", {width, height}},
            {"ui_percent", percent},
            {"canvas_scale", value_of(context, "canvas_scale")},
            {"safe_rect", {s[0], s[1], s[2] - s[0], s[3] - s[1]}},
            {"profile_confirmed", true}};
}

void add_layout(json& record, const json& layout) {
    for (const char* key : LAYOUT_KEYS) record[key] = value_of(layout, key);
}

const json& receipt_rows(const json& pending) { return array_or_empty(value_of(value_of(pending, "input_receipt"), "receipts")); }

bool same_owner_scope(const json& receipt, const json& snapshot) {
    return value_of(receipt, "session_id") == value_of(snapshot, "session_id") &&
           value_of(receipt, "character_id") == value_of(snapshot, "character_id");
}

std::string link_kind_of(const std::string& route) { return route.starts_with("fishing-") ? "fishing" : "nearby"; }

// A record taken with the snapshot's session and character, judged fresh.
bool fresh_as_snapshot(json record, const json& snapshot, base::Clock& clock) {
    record["session_id"] = value_of(snapshot, "session_id");
    record["character_id"] = value_of(snapshot, "character_id");
    return evidence::fresh(record, snapshot, clock);
}

bool strictly_after(const json& later, const json& earlier) {
    const auto a = life_time(later);
    const auto b = life_time(earlier);
    return a && b && *a > *b;
}

// The native_gather rows of the node's candidates.
json native_candidates(const LifePlannerHooks& hooks, const json& node, const json& snapshot) {
    json out = json::array();
    if (!hooks.supply_candidates) return out;
    const std::vector<json> rows = hooks.supply_candidates(node, snapshot);
    for (const json& row : rows) {
        if (text_is(row, "kind", "native_gather")) out.push_back(row);
    }
    return out;
}

}  // namespace

struct LifeObservationProvider::State {
    LifeProviderOptions options;
    LifePlannerHooks hooks;
    base::Clock* clock = nullptr;
    std::shared_ptr<LifeSupplySelector> selector;

    json pending;
    json prepared;
    json selected;
    json idle = json::array();
    json activity_operation;
    json last_activity;
    json route_decision;
    json native_pending;
    json reset_pending;
    json selection_reconciled_operation;
    json stop_sent;
    json reconciliation_operation;
    // Set at the start of every route choice; invalidate leaves them.
    json termination;
    json objective_binding;

    void clear() {
        pending = prepared = selected = nullptr;
        idle = json::array();
        activity_operation = last_activity = route_decision = native_pending = reset_pending = nullptr;
        selection_reconciled_operation = stop_sent = reconciliation_operation = nullptr;
        if (selector && selector->invalidate) selector->invalidate();
    }
    bool cancelled() const { return options.cancelled && options.cancelled(); }
};

// What one read works on.
struct LifeRead {
    LifeRead(const json& window_, const json& node_, const cv::Mat& image_, const json& frame_, const json& snapshot_,
             CurrentLifeSession* session_, json& answer_)
        : window(window_), node(node_), image(image_), frame(frame_), snapshot(snapshot_), session(session_), answer(answer_) {}
    const json& window;
    const json& node;
    const cv::Mat& image;
    const json& frame;
    const json& snapshot;
    CurrentLifeSession* session;
    json& answer;
    json owner;
    json client_rect;
    std::int64_t width = 0;
    std::int64_t height = 0;
    json pending;
    json receipt;
    std::string phase;
    std::string route;
    json record;
};

namespace {

// ---- the pieces of a read that need the run state ----

class LifeReadSteps {
public:
    LifeReadSteps(LifeObservationProvider::State& st, LifeRead& r, const LifeObservationProvider& provider)
        : st_(st), r_(r), provider_(provider) {}

    json run();

private:
    void choose_route();
    json fresh_start();
    json confirm_reset();
    json check_stop();
    json owned(const json& pending, const std::string& phase);
    json selection_phase();
    json locked_detail(const json& pixels);
    json activity_phase(const json& native);
    json reconcile_after_pause();
    json reconcile_selection();
    // A selection's sent rows are the source tape's own prefix for the
    // route, on the geometry they were sent for.
    void check_sent_selection(const json& rows, const json& child) const;
    // The selection's accepted occurrence is still the current one, and the
    // input lease is fresh, continuous and the same process's.
    void check_same_occurrence(const json& scope) const;
    json close();

    GatherTape prepare_tape(const std::string& route, const json& layout) const;
    // The prepared selection of `route` on this frame, for this owner and
    // lease epoch; nothing selected yet.
    void store_prepared(const std::string& route, const json& layout, const GatherTape& tape);
    // The session of this read: the caller's, else one opened into `opened`.
    CurrentLifeSession& read_session(std::unique_ptr<CurrentLifeSession>& opened);
    // Takes an activity observation in order: an earlier one, or one at the
    // same time with another idle value, is refused with `refusal`.
    void order_activity(const json& seen, bool idle, std::string_view refusal);
    // The verified, unlocked detail of the route on `card`, linked through
    // the prepared `geometry`; and its travel-link click on `layout`.
    json unlocked_detail(const json& card, const json& geometry, const char* identity) const;
    json link_click(const json& layout, const json& detail) const;
    json read_envelope();
    void add_idle(json proof);
    json read_card(bool identity);
    json ownership() const;
    bool confirmed_context() const { return life_field_confirmed(life_context(r_.frame, r_.snapshot)); }
    json lease_epoch() const { return value_of(value_of(r_.snapshot, "input_owner"), "epoch"); }

    LifeObservationProvider::State& st_;
    LifeRead& r_;
    const LifeObservationProvider& provider_;
};

GatherTape LifeReadSteps::prepare_tape(const std::string& route, const json& layout) const {
    if (!st_.hooks.tape) life_refuse("gather_tape_builder_required");
    const json& percent = value_of(layout, "ui_percent");
    return st_.hooks.tape(route, r_.width, r_.height, percent.is_number() ? percent.get<double>() : 70.0, value_of(layout, "safe_rect"));
}

void LifeReadSteps::store_prepared(const std::string& route, const json& layout, const GatherTape& tape) {
    st_.prepared = {{"owner", r_.owner},
                    {"route_id", route},
                    {"layout", layout},
                    {"actions", tape.actions},
                    {"detail_geometry", tape.detail_geometry},
                    {"observed_at", r_.frame.at("captured_at")},
                    {"input_epoch", lease_epoch()}};
    st_.selected = nullptr;
}

CurrentLifeSession& LifeReadSteps::read_session(std::unique_ptr<CurrentLifeSession>& opened) {
    if (r_.session != nullptr) return *r_.session;
    const json& pid = value_of(r_.window, "pid");
    if (!pid.is_number_integer() || pid.get<std::int64_t>() <= 0) life_refuse("life_window_pid_required");
    const auto id = pid.get<std::uint32_t>();
    opened = st_.options.session_factory ? st_.options.session_factory(id) : std::make_unique<CurrentLifeSession>(id);
    if (!opened) life_refuse("life_window_pid_required");
    return *opened;
}

void LifeReadSteps::order_activity(const json& seen, bool idle, std::string_view refusal) {
    const auto seen_at = life_time(seen);
    if (st_.last_activity.is_object()) {
        const auto last_at = life_time(value_of(st_.last_activity, "observed_at"));
        if (!seen_at || !last_at || *seen_at < *last_at || (*seen_at == *last_at && value_of(st_.last_activity, "idle") != idle)) {
            life_refuse(refusal);
        }
    }
    st_.last_activity = {{"observed_at", seen}, {"idle", idle}};
}

json LifeReadSteps::unlocked_detail(const json& card, const json& geometry, const char* identity) const {
    return {{"node_id", r_.route},
            {"link_kind", link_kind_of(r_.route)},
            {"owned", true},
            {"requirement_met", true},
            {"link_confirmed", true},
            {"settled", true},
            {"identity_binding", identity},
            {"link_binding", LINK_BINDING},
            {"prepared_link_rect", value_of(geometry, "link_rect")},
            {"selected_sheet_id", value_of(card, "selected_sheet_id")},
            {"sheet_id_type", value_of(card, "sheet_id_type")}};
}

json LifeReadSteps::link_click(const json& layout, const json& detail) const {
    if (!st_.hooks.link) life_refuse("gather_link_builder_required");
    return st_.hooks.link(r_.route, r_.width, r_.height, value_of(layout, "canvas_scale"), value_of(layout, "safe_rect"), detail).action;
}

json LifeReadSteps::ownership() const {
    const json& p = st_.prepared;
    return {{"route_id", value_of(p, "route_id")},
            {"owner", value_of(p, "owner")},
            {"layout", value_of(p, "layout")},
            {"selection_actions", value_of(p, "actions")},
            {"prepared_at", value_of(p, "observed_at")},
            {"input_epoch", value_of(p, "input_epoch")},
            {"selected", st_.selected}};
}

json LifeReadSteps::close() {
    if (st_.cancelled()) {
        st_.clear();
        life_refuse(MSG_CANCELLED);
    }
    if (!st_.prepared.is_null()) r_.record["life_ownership"] = ownership();
    r_.answer["ok"] = true;
    r_.answer["native_life"] = r_.record;
    return r_.answer;
}

void LifeReadSteps::choose_route() {
    const json& receipt = r_.receipt;
    st_.termination = gather_termination_evidence(st_.options.data_root, r_.node, r_.snapshot, receipt, st_.hooks.tape, *st_.clock);
    const std::string op = text_field(r_.node, "op").value_or("");
    if (!st_.termination.is_null()) {
        st_.objective_binding = nullptr;
        r_.route = text_field(st_.termination, "route_id").value_or("");
        st_.route_decision = {{"status", "owned_cleanup_only"}, {"route_id", r_.route}};
        return;
    }
    if (op == "inventory.hold") {
        const json rows = native_candidates(st_.hooks, r_.node, r_.snapshot);
        json routes = json::array();
        for (const json& row : rows) {
            const json& id = value_of(row, "route_id");
            if (std::find(routes.begin(), routes.end(), id) == routes.end()) routes.push_back(id);
        }
        json route;
        if (st_.options.route_selector) {
            if (std::optional<std::string> chosen = st_.options.route_selector(r_.node, r_.snapshot, routes)) route = std::move(*chosen);
        } else if ((r_.phase == PHASE_SELECTION || r_.phase == PHASE_RESET) && !st_.prepared.is_null()) {
            route = value_of(st_.prepared, "route_id");
        } else {
            if (!st_.selector || !st_.selector->choose) life_refuse("unique_or_explicit_native_output_route_required");
            SupplyChoice choice = st_.selector->choose(r_.node, r_.snapshot, rows, "native_gather", r_.pending);
            route = value_of(choice.candidate, "route_id");
            st_.route_decision = std::move(choice.record);
        }
        if (!route.is_string() || std::find(routes.begin(), routes.end(), route) == routes.end()) {
            life_refuse("unique_or_explicit_native_output_route_required");
        }
        r_.route = route.get<std::string>();
    } else if (op == "life.gather") {
        json binding = bind_native_gather_objective(st_.options.data_root, r_.node, r_.snapshot, receipt, *st_.clock);
        if (!flag_is_true(binding, "ready")) {
            const json& missing = array_or_empty(value_of(binding, "missing"));
            life_refuse(missing.empty() ? std::string(GATHER_BINDING_REFUSED) : value_text(missing[0]));
        }
        st_.objective_binding = std::move(binding);
        r_.route = text_field(st_.objective_binding, "native_route_id").value_or("");
    } else {
        life_refuse("native_life_observer_does_not_observe_craft_or_alter");
    }
    if (!value_of(*movement_document(st_.options.data_root), "gather_routes").contains(r_.route)) life_refuse("route_not_in_source_selection_tapes");
}

json LifeReadSteps::run() {
    choose_route();
    json& rec = r_.record;
    rec = {{"session_id", value_of(r_.snapshot, "session_id")},
           {"character_id", value_of(r_.snapshot, "character_id")},
           {"source", NATIVE_LIFE_SOURCE},
           {"observed_at", r_.frame.at("captured_at")},
           {"route_id", r_.route},
           {"confirmed", true},
           {"supply_selection", st_.route_decision}};
    if (!st_.termination.is_null()) {
        rec["cleanup_only"] = true;
        rec["termination_evidence"] = st_.termination;
    }
    if (text_is(r_.node, "op", "life.gather")) {
        rec["node_id"] = value_of(r_.node, "id");
        rec["semantics"] = "life.gather";
        rec["objective_binding"] = st_.objective_binding;
    }

    const json& operation = value_of(r_.pending, "operation_id");
    if ((r_.phase == PHASE_SELECTION || r_.phase == PHASE_RESET) &&
        (st_.prepared.is_null() || (!operation.is_null() && operation == st_.selection_reconciled_operation))) {
        return reconcile_selection();
    }
    if ((r_.phase == PHASE_NATIVE || r_.phase == PHASE_STOP) &&
        (st_.prepared.is_null() || (!operation.is_null() && operation == st_.reconciliation_operation))) {
        return reconcile_after_pause();
    }
    if (r_.pending.is_null()) return fresh_start();
    if (r_.phase == PHASE_RESET) return confirm_reset();
    if (r_.phase != PHASE_SELECTION && r_.phase != PHASE_NATIVE && r_.phase != PHASE_STOP) {
        life_refuse("pending_action_is_not_owned_native_gather");
    }
    json native = r_.pending;
    if (r_.phase == PHASE_STOP) {
        native = check_stop();
    } else {
        owned(r_.pending, r_.phase);
    }
    add_layout(rec, value_of(st_.prepared, "layout"));
    if (r_.phase == PHASE_SELECTION) return selection_phase();
    return activity_phase(native);
}

json LifeReadSteps::fresh_start() {
    const json& context = life_context(r_.frame, r_.snapshot);
    if (!life_field_confirmed(context)) life_refuse(MSG_CONTEXT);
    const json layout = life_layout(context, r_.width, r_.height, MSG_CONTEXT);
    const GatherTape tape = prepare_tape(r_.route, layout);
    store_prepared(r_.route, layout, tape);
    st_.idle = json::array();
    add_layout(r_.record, layout);
    r_.record["checkpoint"] = "field_idle";
    r_.record["current_unlock_confirmed"] = false;
    r_.record["checkpoint_scope"] = CHECKPOINT_SCOPE;
    return close();
}

json LifeReadSteps::confirm_reset() {
    const json& reset = st_.reset_pending;
    if (!reset.is_object() || value_of(reset, "owner") != r_.owner) life_refuse("owned_locked_detail_reset_preparation_required");
    const json& rows = receipt_rows(r_.pending);
    if (!text_is(r_.pending, "status", LIFE_SENT) || !text_is(value_of(r_.pending, "input_receipt"), "status", LIFE_SENT) || rows.size() != 1) {
        life_refuse("owned_locked_detail_reset_sent_receipt_required");
    }
    if (value_of(r_.receipt, "node_id") != value_of(r_.node, "id") || !same_owner_scope(r_.receipt, r_.snapshot)) {
        life_refuse("owned_locked_detail_reset_scope_changed");
    }
    const json& row = rows[0];
    const auto reset_at = life_time(value_of(reset, "observed_at"));
    const auto row_at = life_time(value_of(row, "observed_at"));
    const auto frame_at = life_time(value_of(r_.frame, "captured_at"));
    if (!reset_at || !row_at || !frame_at || *reset_at > *row_at || *row_at > *frame_at) life_refuse("owned_locked_detail_reset_timestamp_changed");
    const json& command = value_of(row, "command");
    if (!text_is(row, "status", LIFE_SENT) || !text_is(command, "kind", "key") || !text_is(command, "key", "ESC") ||
        value_of(command, "expected_rect") != r_.client_rect) {
        life_refuse("owned_locked_detail_reset_command_changed");
    }
    if (!confirmed_context()) life_refuse("locked_detail_reset_current_field_HUD_required");
    const json layout = value_of(st_.prepared, "layout");
    const std::string next = value_text(value_of(reset, "next_route_id"));
    const GatherTape tape = prepare_tape(next, layout);
    store_prepared(next, layout, tape);
    st_.idle = json::array();
    json& rec = r_.record;
    add_layout(rec, layout);
    rec["route_id"] = next;
    rec["checkpoint"] = "field_idle";
    rec["current_unlock_confirmed"] = false;
    rec["selection_reset_confirmed"] = true;
    rec["prior_route_id"] = value_of(reset, "route_id");
    r_.answer["ok"] = true;
    r_.answer["native_life"] = rec;
    return r_.answer;
}

json LifeReadSteps::check_stop() {
    if (st_.native_pending.is_null() || st_.stop_sent.is_null()) life_refuse("same_uninterrupted_native_and_stop_preparation_required");
    if (value_of(r_.receipt, "node_id") != value_of(r_.node, "id") || !same_owner_scope(r_.receipt, r_.snapshot)) {
        life_refuse("owned_stop_receipt_scope_changed");
    }
    const json& rows = receipt_rows(r_.pending);
    if (rows.size() != 1 || !text_is(value_of(rows[0], "command"), "kind", "official_stop")) life_refuse("owned_stop_command_receipt_required");
    const json& command = value_of(rows[0], "command");
    for (const char* key : {"owned_operation_id", "method", "params", "input_epoch", "session_id", "character_id"}) {
        if (value_of(command, key) != value_of(st_.stop_sent, key)) life_refuse("owned_stop_command_identity_changed");
    }
    if (value_of(value_of(r_.receipt, "child_receipt"), "route_id") != r_.route) life_refuse("owned_stop_route_changed");
    const json native = st_.native_pending;
    owned(native, PHASE_NATIVE);
    return native;
}

json LifeReadSteps::owned(const json& pending, const std::string& phase) {
    const json& p = st_.prepared;
    if (!p.is_object() || value_of(p, "owner") != r_.owner || value_of(p, "route_id") != r_.route) {
        life_refuse("same_uninterrupted_owned_selection_context_required");
    }
    if (value_of(pending, "operation_id").is_null() || !text_is(pending, "status", LIFE_SENT) ||
        !text_is(value_of(pending, "input_receipt"), "status", LIFE_SENT)) {
        life_refuse("complete_own_sent_tape_receipt_required");
    }
    const json& receipt = value_of(pending, "planner_receipt");
    if (!text_is(receipt, "phase", phase) || value_of(receipt, "node_id") != value_of(r_.node, "id") || !same_owner_scope(receipt, r_.snapshot)) {
        life_refuse("owned_life_receipt_scope_changed");
    }
    if (value_of(value_of(receipt, "child_receipt"), "route_id") != r_.route) life_refuse("owned_life_receipt_route_changed");
    json expected = json::array();
    if (phase == PHASE_SELECTION) {
        expected = array_or_empty(value_of(p, "actions"));
    } else if (st_.selected.is_object()) {
        expected.push_back(value_of(st_.selected, "link_action"));
    }
    const json& rows = receipt_rows(pending);
    if (expected.empty() || rows.size() != expected.size()) life_refuse("owned_selection_tape_incomplete");
    const auto prepared_at = life_time(value_of(p, "observed_at"));
    const auto frame_at = life_time(value_of(r_.frame, "captured_at"));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json& row = rows[i];
        const json& action = expected[i];
        const json& command = value_of(row, "command");
        const auto at = life_time(value_of(row, "observed_at"));
        if (!at || !prepared_at || !frame_at || *at < *prepared_at || *at > *frame_at) {
            life_refuse("owned_selection_receipt_not_between_preparation_and_current_frame");
        }
        if (!text_is(row, "status", LIFE_SENT) || value_of(command, "kind") != value_of(action, "kind")) {
            life_refuse("owned_selection_tape_step_unconfirmed");
        }
        if (text_is(action, "kind", "key")) {
            if (value_of(command, "key") != value_of(action, "key")) life_refuse("owned_selection_tape_key_changed");
        } else {
            const json& point = value_of(action, "point");
            if (value_of(command, "target_id") != value_of(action, "role") || !point.is_array() || point.size() != 2 ||
                value_of(command, "x") != point[0] || value_of(command, "y") != point[1]) {
                life_refuse("owned_selection_tape_target_changed");
            }
        }
        if (value_of(command, "expected_rect") != r_.client_rect) life_refuse("owned_selection_tape_viewport_changed");
    }
    return receipt;
}

json LifeReadSteps::read_card(bool identity) {
    if (!st_.options.allow_process_read) life_refuse(MSG_READS_DISABLED);
    std::unique_ptr<CurrentLifeSession> opened;
    CurrentLifeSession& session = read_session(opened);
    return identity ? session.current_life_identity() : session.current_life_detail();
}

json LifeReadSteps::selection_phase() {
    const bool gather = text_is(r_.node, "op", "life.gather");
    const json card = read_card(gather);
    r_.answer["typed_detail"] = card;
    if (!flag_is_true(card, "stable") || !flag_is_true(card, "settled")) life_refuse("current_native_detail_not_settled");
    if (gather) {
        const json& bindings = selection_bindings(st_.options.data_root);
        const json& b = value_of(st_.objective_binding, "route_binding");
        if (value_of(card, "sheet_id_type") != value_of(b, "sheet_id_type") || value_of(card, "selected_sheet_id") != value_of(b, "selected_sheet_id") ||
            value_of(card, "metadata_sha256") != value_of(bindings, "metadata_sha256") ||
            value_of(card, "table_revision_sha256") != value_of(bindings, "client_revision_sha256") ||
            !fresh_as_snapshot(card, r_.snapshot, *st_.clock) || !strictly_after(value_of(card, "observed_at"), value_of(r_.receipt, "observed_at"))) {
            life_refuse("current_native_gather_quest_selected_exact_source_identity_required");
        }
    }
    if (value_of(card, "link_kind") != link_kind_of(r_.route)) life_refuse("current_native_detail_kind_changed");
    const json& layout = value_of(st_.prepared, "layout");
    const json pixels = requirement_pixels(r_.image, detail_regions(r_.route, layout, value_of(st_.prepared, "detail_geometry")));
    r_.answer["restriction_pixels"] = pixels;
    if (!flag_is_true(pixels, "requirement_met")) return locked_detail(pixels);

    const json detail = unlocked_detail(card, value_of(st_.prepared, "detail_geometry"),
                                        "same own sent selection tape, window, character and uninterrupted provider");
    json link = link_click(layout, detail);
    st_.selected = {{"detail", detail}, {"typed", card}, {"link_action", std::move(link)}};
    st_.reconciliation_operation = nullptr;
    r_.record["checkpoint"] = "selected_detail";
    r_.record["current_unlock_confirmed"] = true;
    r_.record["detail"] = detail;
    return close();
}

json LifeReadSteps::locked_detail(const json& pixels) {
    const json candidates = native_candidates(st_.hooks, r_.node, r_.snapshot);
    const json* current = nullptr;
    for (const json& row : candidates) {
        if (text_is(row, "route_id", r_.route)) current = &row;
    }
    if (current == nullptr || candidates.size() < 2 || !st_.selector || !st_.selector->observe || !st_.selector->choose) life_refuse(MSG_LOCKED);
    json evidence = r_.record;
    evidence["identity_binding"] = "own exact sent selection tape and current typed detail";
    evidence["eligible"] = false;
    evidence["restriction_pixels"] = pixels;
    st_.selector->observe(r_.node, r_.snapshot, *current, false, evidence);
    const SupplyChoice choice = st_.selector->choose(r_.node, r_.snapshot, candidates, "native_gather", nullptr);
    const json& next = value_of(choice.candidate, "route_id");
    if (!next.is_string() || next == r_.route) life_refuse(MSG_LOCKED);
    st_.reset_pending = {{"owner", r_.owner}, {"route_id", r_.route}, {"next_route_id", next}, {"observed_at", r_.frame.at("captured_at")}};
    json& rec = r_.record;
    rec["checkpoint"] = "locked_detail";
    rec["current_unlock_confirmed"] = false;
    rec["restriction_evidence"] = evidence;
    rec["next_route_id"] = next;
    rec["selection_reset_action"] = {{"kind", "key"}, {"key", "ESC"}, {"role", "gather.locked_detail.close"}};
    rec["source_refs"] = stop_sources(st_.options.data_root);
    r_.answer["ok"] = true;
    r_.answer["missing"] = json::array({MSG_LOCKED});
    r_.answer["native_life"] = rec;
    return r_.answer;
}

json LifeReadSteps::read_envelope() {
    json envelope = st_.options.activity_reader ? std::move(*st_.options.activity_reader().envelope) : value_of(r_.snapshot, "activity_read");
    r_.answer["activity_read"] = envelope;
    return envelope;
}

void LifeReadSteps::add_idle(json proof) {
    if (!flag_is_true(proof, "idle")) {
        st_.idle = json::array();
        return;
    }
    const auto at = life_time(value_of(proof, "observed_at"));
    for (const json& held : st_.idle) {
        if (life_time(value_of(held, "observed_at")) == at) return;
    }
    st_.idle.push_back(std::move(proof));
    while (st_.idle.size() > 2) st_.idle.erase(st_.idle.begin());
}

json LifeReadSteps::activity_phase(const json& native) {
    st_.native_pending = native;
    const json& native_id = value_of(native, "operation_id");
    if (native_id != st_.activity_operation) {
        st_.idle = json::array();
        st_.last_activity = nullptr;
        st_.activity_operation = native_id;
    }
    const json envelope = read_envelope();
    const std::optional<bool> idle = activity_idle(envelope);
    const json& seen = value_of(envelope, "observed_at");
    if (!idle || seen.is_null()) life_refuse("current_official_activity_flags_unavailable");
    const auto seen_at = life_time(seen);
    std::optional<base::WallTime> latest;
    for (const json& row : receipt_rows(native)) {
        const auto at = life_time(value_of(row, "observed_at"));
        if (at && (!latest || *at > *latest)) latest = at;
    }
    if (!seen_at || !latest || !(*seen_at > *latest)) life_refuse("activity_observation_predates_own_native_action");
    order_activity(seen, *idle, "activity_observation_out_of_order_or_conflicting");

    json& rec = r_.record;
    json proof = rec;
    proof["source"] = ACTIVITY_SOURCE;
    proof["observed_at"] = seen;
    proof["idle"] = *idle;
    proof["response_sha256"] = value_of(envelope, "response_sha256");
    proof["operation_id"] = value_of(r_.pending, "operation_id");
    add_idle(std::move(proof));
    rec["observed_at"] = seen;
    rec["checkpoint"] = "native_activity";
    rec["current_unlock_confirmed"] = true;
    rec["detail"] = value_of(st_.selected, "detail");
    rec["idle_observations"] = st_.idle;

    const json goal = st_.termination.is_null() ? provider_.gather_goal_evidence(r_.node, r_.snapshot) : json::array({st_.termination});
    json stop_row;
    bool retry = false;
    if (r_.phase == PHASE_STOP) {
        const json& rows = receipt_rows(r_.pending);
        if (!rows.empty()) stop_row = rows[0];
        retry = text_is(stop_row, "status", "no_effect") && flag_is_true(stop_row, "explicit_no_effect") &&
                text_is(value_of(stop_row, "response"), "error", "invalid_state") && strictly_after(seen, value_of(stop_row, "observed_at"));
    }
    json observation = rec;
    observation["source"] = ACTIVITY_SOURCE;
    observation["observed_at"] = seen;
    if ((r_.phase == PHASE_NATIVE || retry) && goal.is_array() && !goal.empty() && activity_stoppable(envelope) &&
        fresh_as_snapshot(observation, r_.snapshot, *st_.clock)) {
        const json& lease = value_of(r_.snapshot, "input_owner");
        const json& epoch = value_of(lease, "epoch");
        if (!flag_is_true(lease, "continuous") || epoch.is_null() || epoch != value_of(st_.prepared, "input_epoch") ||
            !evidence::fresh(lease, r_.snapshot, *st_.clock)) {
            life_refuse("same_current_input_epoch_required_for_owned_stop");
        }
        json proposal = {{"kind", "official_stop"},
                         {"method", "stop_action"},
                         {"params", nullptr},
                         {"role", "gather.owned.stop"},
                         {"observed_at", seen},
                         {"session_id", value_of(r_.snapshot, "session_id")},
                         {"character_id", value_of(r_.snapshot, "character_id")},
                         {"input_epoch", epoch},
                         {"source", STOP_SOURCE},
                         {"owned_operation_id", native_id},
                         {"current_activity", envelope},
                         {"goal_evidence", goal},
                         {"source_refs", stop_sources(st_.options.data_root)}};
        if (!st_.termination.is_null()) {
            json snapshot_copy = json::object();
            for (const char* key : {"session_id", "character_id", "observed_at", "current_quest", "objective_programs", "state_proofs", "input_owner"}) {
                snapshot_copy[key] = value_of(r_.snapshot, key);
            }
            proposal["cleanup_only"] = true;
            proposal["termination_context"] = {{"node", r_.node}, {"snapshot", std::move(snapshot_copy)}, {"pending", native}};
        }
        st_.stop_sent = proposal;
        rec["stop_proposal"] = std::move(proposal);
        if (retry) {
            rec["stop_retry_no_effect"] = true;
            rec["stop_retry_evidence"] = stop_row;
        }
    }
    return close();
}

// ---- reconciliation of a dispatched input the run state lost ----

json LifeReadSteps::reconcile_after_pause() {
    const json& pending = r_.pending;
    const json& receipt = r_.receipt;
    if (value_of(receipt, "node_id") != value_of(r_.node, "id") || !same_owner_scope(receipt, r_.snapshot)) {
        life_refuse("durable_gather_reconciliation_owner_changed");
    }
    const auto dispatched = [](const json& record) { return text_is(record, "status", LIFE_SENT) || text_is(record, "status", "unknown"); };
    if (!dispatched(pending) || !dispatched(value_of(pending, "input_receipt"))) life_refuse("durable_gather_reconciliation_dispatched_intent_required");
    const json& rows = receipt_rows(pending);
    if (value_of(value_of(receipt, "child_receipt"), "route_id") != r_.route || value_of(pending, "operation_id").is_null() || rows.empty()) {
        life_refuse("durable_gather_reconciliation_route_and_receipt_required");
    }
    const json& command = value_of(rows[0], "command");
    if (rows.size() != 1 || !text_is(command, "kind", r_.phase == PHASE_STOP ? "official_stop" : "click")) {
        life_refuse("durable_gather_reconciliation_native_input_shape");
    }
    json& rec = r_.record;
    if (r_.phase == PHASE_STOP) {
        const json& params = value_of(command, "params");
        if (!text_is(command, "method", "stop_action") || !params.is_null()) life_refuse("durable_gather_reconciliation_exact_stop_method");
    } else {
        const auto rect = four_numbers(value_of(command, "expected_rect"));
        if (!rect || !((*rect)[2] > (*rect)[0]) || !((*rect)[3] > (*rect)[1])) {
            life_refuse("durable_gather_reconciliation_original_viewport_required");
        }
        rec["original_input_viewport"] = {(*rect)[0], (*rect)[1], (*rect)[2], (*rect)[3]};
        rec["viewport_changed_after_intent"] = rec["original_input_viewport"] != r_.client_rect;
    }
    const json& operation = value_of(pending, "operation_id");
    if (operation != st_.reconciliation_operation) {
        st_.reconciliation_operation = operation;
        st_.idle = json::array();
        st_.last_activity = nullptr;
    }
    const json envelope = read_envelope();
    const std::optional<bool> idle = activity_idle(envelope);
    if (!idle) life_refuse("current_official_activity_flags_unavailable");
    const json& seen = envelope.at("observed_at");
    const auto seen_at = life_time(seen);
    const auto intent_at = life_time(value_of(receipt, "observed_at"));
    if (!seen_at || !intent_at || !(*seen_at > *intent_at)) life_refuse("reconciliation_activity_predates_durable_intent");
    order_activity(seen, *idle, "reconciliation_activity_out_of_order_or_conflicting");
    json proof = rec;
    proof["source"] = ACTIVITY_SOURCE;
    proof["observed_at"] = seen;
    proof["idle"] = *idle;
    proof["operation_id"] = operation;
    proof["basis"] = PAUSE_BASIS;
    proof["response_sha256"] = value_of(envelope, "response_sha256");
    add_idle(std::move(proof));
    rec["checkpoint"] = "native_activity";
    rec["current_unlock_confirmed"] = false;
    rec["observed_at"] = seen;
    rec["idle_observations"] = st_.idle;
    rec["reconciliation_only"] = true;
    rec["original_action_ownership_confirmed"] = false;
    const json& context = life_context(r_.frame, r_.snapshot);
    if (!flag_is_true(rec, "cleanup_only") && st_.idle.size() >= 2 && life_field_confirmed(context)) {
        const json layout = life_layout(context, r_.width, r_.height, MSG_CONTEXT);
        const GatherTape tape = prepare_tape(r_.route, layout);
        store_prepared(r_.route, layout, tape);
        add_layout(rec, layout);
        rec["reconciliation_resume_ready"] = true;
    }
    return {{"ok", true},
            {"native_life", rec},
            {"activity_read", envelope},
            {"missing", json::array()},
            {"source", PAUSE_SOURCE},
            {"game_inputs", 0},
            {"process_reads_enabled", false},
            {"live_verified", false}};
}

void LifeReadSteps::check_sent_selection(const json& rows, const json& child) const {
    const json& first_rect = value_of(value_of(rows[0], "command"), "expected_rect");
    const auto rect = four_numbers(first_rect);
    if (!rect) life_refuse("selection_reconciliation_original_tape_geometry_required");
    const json& layout = value_of(value_of(child, "life_ownership"), "layout");
    const json& percent = value_of(layout, "ui_percent");
    if (!st_.hooks.tape) life_refuse("gather_tape_builder_required");
    // The sent client size, whole pixels as integers.
    const auto size = [](double v) { return std::floor(v) == v ? json(static_cast<std::int64_t>(v)) : json(v); };
    const GatherTape tape = st_.hooks.tape(r_.route, size((*rect)[2] - (*rect)[0]), size((*rect)[3] - (*rect)[1]),
                                     percent.is_number() ? percent.get<double>() : 70.0, value_of(layout, "safe_rect"));
    const json& actions = array_or_empty(tape.actions);
    if (rows.size() > actions.size()) life_refuse("selection_reconciliation_original_source_tape_prefix_required");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const json& command = value_of(rows[i], "command");
        const json& action = actions[i];
        if (value_of(command, "kind") != value_of(action, "kind") || value_of(command, "expected_rect") != first_rect) {
            life_refuse("selection_reconciliation_original_source_input_changed");
        }
        if (text_is(action, "kind", "key")) {
            if (value_of(command, "key") != value_of(action, "key")) life_refuse("selection_reconciliation_original_source_key_changed");
            continue;
        }
        const json& point = value_of(action, "point");
        if (value_of(command, "target_id") != value_of(action, "role") || !point.is_array() || point.size() != 2 ||
            value_of(command, "x") != point[0] || value_of(command, "y") != point[1] ||
            (text_is(action, "kind", "scroll") && value_of(command, "delta") != value_of(action, "delta"))) {
            life_refuse("selection_reconciliation_original_source_target_changed");
        }
    }
}

void LifeReadSteps::check_same_occurrence(const json& scope) const {
    const json& quest = value_of(r_.snapshot, "current_quest");
    bool same = evidence::fresh(quest, r_.snapshot, *st_.clock) && flag_is_true(quest, "confirmed") &&
                text_is(quest, "source", "current-root-typed-quest-collections");
    for (const char* key : {"quest_id", "instance_id", "accept_time", "step_id", "process_started_at"}) {
        same = same && !value_of(scope, key).is_null() && value_of(scope, key) == value_of(quest, key);
    }
    same = same && value_text(value_of(scope, "quest_id")) == value_text(value_of(r_.node, "quest_id")) &&
           (value_of(r_.node, "step_id").is_null() || value_text(value_of(scope, "step_id")) == value_text(value_of(r_.node, "step_id")));
    if (!same) life_refuse("same_uninterrupted_selection_unavailable:selection_reconciliation_same_accepted_occurrence_required");
    const json& lease = value_of(r_.snapshot, "input_owner");
    const json& lease_owner = value_of(lease, "owner");
    json lease_view = lease;
    lease_view["session_id"] = value_of(lease_owner, "session_id");
    lease_view["character_id"] = value_of(lease_owner, "character_id");
    if (!flag_is_true(lease, "continuous") || value_of(lease, "epoch").is_null() || !evidence::fresh(lease_view, r_.snapshot, *st_.clock) ||
        value_of(lease_owner, "process_started_at").is_null() || value_of(lease_owner, "process_started_at") != value_of(scope, "process_started_at") ||
        value_of(lease_owner, "pid") != value_of(r_.window, "pid")) {
        life_refuse("selection_reconciliation_fresh_current_input_lease_required");
    }
}

json LifeReadSteps::reconcile_selection() {
    const json& pending = r_.pending;
    const json& receipt = r_.receipt;
    const json& child = value_of(receipt, "child_receipt");
    const bool reset = r_.phase == PHASE_RESET;
    if ((r_.phase != PHASE_SELECTION && !reset) || value_of(receipt, "node_id") != value_of(r_.node, "id") ||
        value_of(child, "route_id") != r_.route || !same_owner_scope(receipt, r_.snapshot)) {
        life_refuse("selection_reconciliation_original_goal_route_owner_required");
    }
    json& rec = r_.record;
    const std::string prior = r_.route;
    if (reset) {
        const json& next = value_of(child, "next_route_id");
        bool known = false;
        for (const json& row : native_candidates(st_.hooks, r_.node, r_.snapshot)) known = known || (next.is_string() && value_of(row, "route_id") == next);
        if (!known) life_refuse("selection_reset_reconciliation_exact_next_supply_candidate_required");
        r_.route = next.get<std::string>();
        rec["route_id"] = r_.route;
    }
    const auto dispatched = [](const json& record) { return text_is(record, "status", LIFE_SENT) || text_is(record, "status", "unknown"); };
    const json& input = value_of(pending, "input_receipt");
    const json& rows = receipt_rows(pending);
    const json& attempted = value_of(input, "attempted");
    if (!dispatched(pending) || !dispatched(input) || value_of(pending, "operation_id").is_null() || rows.empty() ||
        (attempted.is_boolean() && !attempted.get<bool>())) {
        life_refuse("selection_reconciliation_dispatched_intent_required");
    }
    if (reset) {
        const json& command = value_of(rows[0], "command");
        if (rows.size() != 1 || !text_is(command, "kind", "key") || !text_is(command, "key", "ESC")) {
            life_refuse("selection_reset_reconciliation_original_close_intent_required");
        }
    } else {
        check_sent_selection(rows, child);
    }
    const json& scope = value_of(receipt, "goal_scope");
    check_same_occurrence(scope);
    const json& lease = value_of(r_.snapshot, "input_owner");
    const json& context = life_context(r_.frame, r_.snapshot);
    if (!life_profile_confirmed(context)) life_refuse("selection_reconciliation_current_source_layout_required");
    const json layout = life_layout(context, r_.width, r_.height, "selection_reconciliation_current_source_layout_required");
    if (!st_.options.allow_process_read) life_refuse(MSG_READS_DISABLED);

    const json& bindings = selection_bindings(st_.options.data_root);
    json evidence_record = rec;
    evidence_record["observed_at"] = r_.frame.at("captured_at");
    evidence_record["confirmed"] = true;
    evidence_record["input_epoch"] = value_of(lease, "epoch");
    evidence_record["original_operation_id"] = value_of(pending, "operation_id");
    evidence_record["goal_scope"] = scope;
    evidence_record["source_refs"] = value_of(bindings, "source_refs");
    evidence_record["original_input_effect_inferred"] = false;

    // One session for the panel read and, when panels are open, the card read.
    std::unique_ptr<CurrentLifeSession> opened;
    CurrentLifeSession* session = &read_session(opened);

    if (flag_is_true(context, "field_hud")) {
        const json panels = session->current_life_field();
        if (flag_is_true(panels, "stable") && flag_is_true(panels, "panels_absent_confirmed") && array_or_empty(value_of(panels, "active_owned_panels")).empty() &&
            value_of(panels, "metadata_sha256") == value_of(life_declarations(session->sources().data_root), "metadata_sha256")) {
            if (!fresh_as_snapshot(panels, r_.snapshot, *st_.clock)) life_refuse("selection_reconciliation_current_empty_panel_observation_stale");
            if (!strictly_after(value_of(panels, "observed_at"), value_of(receipt, "observed_at"))) {
                life_refuse("selection_reconciliation_current_field_must_follow_intent");
            }
            const GatherTape tape = prepare_tape(r_.route, layout);
            store_prepared(r_.route, layout, tape);
            st_.selection_reconciled_operation = value_of(pending, "operation_id");
            evidence_record["source"] = value_of(panels, "source");
            evidence_record["current_typed"] = panels;
            evidence_record["field_hud"] = true;
            add_layout(rec, layout);
            rec["checkpoint"] = "field_idle";
            rec["current_unlock_confirmed"] = false;
            rec["selection_reconciled"] = true;
            rec["selection_reconciliation_evidence"] = std::move(evidence_record);
            rec["selection_reconciliation_resume_ready"] = true;
            rec["prior_route_id"] = prior;
            rec["life_ownership"] = {{"route_id", r_.route},
                                     {"layout", layout},
                                     {"selection_actions", tape.actions},
                                     {"prepared_at", r_.frame.at("captured_at")},
                                     {"input_epoch", value_of(lease, "epoch")},
                                     {"selected", nullptr}};
            if (reset) rec["selection_reset_confirmed"] = true;
            return {{"ok", true}, {"native_life", rec}, {"missing", json::array()}, {"game_inputs", 0}, {"live_verified", false}};
        }
    }
    if (reset) life_refuse("selection_reset_reconciliation_current_empty_owned_panels_and_HUD_required");

    const json card = session->current_life_identity();
    r_.answer["typed_detail"] = card;
    const json* row = route_binding_row(bindings, r_.route);
    if (row == nullptr) life_refuse("selection_reconciliation_route_typed_ID_join_unavailable");
    if (!flag_is_true(card, "stable") || !flag_is_true(card, "settled") || value_of(card, "metadata_sha256") != value_of(bindings, "metadata_sha256") ||
        value_of(card, "table_revision_sha256") != value_of(bindings, "client_revision_sha256")) {
        life_refuse("selection_reconciliation_current_typed_detail_and_table_revision_required");
    }
    if (!fresh_as_snapshot(card, r_.snapshot, *st_.clock)) life_refuse("selection_reconciliation_current_typed_detail_stale");
    if (value_of(card, "selected_sheet_id") != value_of(*row, "selected_sheet_id") || value_of(card, "sheet_id_type") != value_of(*row, "sheet_id_type")) {
        life_refuse("selection_reconciliation_current_selected_item_differs_from_requested_route");
    }
    if (value_of(card, "link_kind") != link_kind_of(r_.route)) life_refuse("selection_reconciliation_current_link_kind_changed");
    if (!strictly_after(value_of(card, "observed_at"), value_of(receipt, "observed_at"))) {
        life_refuse("selection_reconciliation_observation_must_follow_intent");
    }
    const GatherTape tape = prepare_tape(r_.route, layout);
    const json pixels = requirement_pixels(r_.image, detail_regions(r_.route, layout, tape.detail_geometry));
    r_.answer["restriction_pixels"] = pixels;
    if (!flag_is_true(pixels, "requirement_met")) life_refuse("selection_reconciliation_current_native_requirement_locked");
    const json detail = unlocked_detail(card, tape.detail_geometry,
                                        "same requested route/current exact typed ID/source table revision/new input lease");
    json link = link_click(layout, detail);
    store_prepared(r_.route, layout, tape);
    st_.selected = {{"detail", detail}, {"typed", card}, {"link_action", std::move(link)}};
    st_.selection_reconciled_operation = value_of(pending, "operation_id");
    evidence_record["source"] = CARD_RECONCILED_SOURCE;
    evidence_record["current_typed"] = card;
    evidence_record["binding"] = *row;
    add_layout(rec, layout);
    rec["checkpoint"] = "selected_detail";
    rec["current_unlock_confirmed"] = true;
    rec["detail"] = detail;
    rec["selection_reconciled"] = true;
    rec["selection_reconciliation_evidence"] = std::move(evidence_record);
    rec["life_ownership"] = ownership();
    return {{"ok", true},
            {"native_life", rec},
            {"typed_detail", card},
            {"restriction_pixels", pixels},
            {"missing", json::array()},
            {"game_inputs", 0},
            {"process_reads_enabled", st_.options.allow_process_read},
            {"live_verified", false}};
}

}  // namespace

LifeObservationProvider::LifeObservationProvider(LifeProviderOptions options, LifePlannerHooks hooks, base::Clock& clock)
    : state_(std::make_unique<State>()) {
    state_->options = std::move(options);
    state_->hooks = std::move(hooks);
    state_->clock = &clock;
    state_->selector = state_->options.supply_selector;
    if (!state_->selector && state_->options.make_selector) state_->selector = state_->options.make_selector();
    invalidate();
}

LifeObservationProvider::~LifeObservationProvider() = default;

void LifeObservationProvider::invalidate() { state_->clear(); }

void LifeObservationProvider::set_receipt(const json& pending) { state_->pending = pending; }

const json& LifeObservationProvider::prepared() const { return state_->prepared; }
const json& LifeObservationProvider::idle_proofs() const { return state_->idle; }

json LifeObservationProvider::operator()(const json& window, const json& node, const cv::Mat& image, const json& frame, const json& snapshot,
                                         CurrentLifeSession* session) {
    State& st = *state_;
    json answer = {{"ok", false},
                   {"missing", json::array()},
                   {"source", LIFE_READ_SOURCE},
                   {"game_inputs", 0},
                   {"process_reads_enabled", st.options.allow_process_read},
                   {"live_verified", false}};
    try {
        if (st.cancelled()) {
            st.clear();
            life_refuse(MSG_CANCELLED);
        }
        const json& session_id = value_of(snapshot, "session_id");
        const json& character_id = value_of(snapshot, "character_id");
        if (session_id.is_null() || character_id.is_null() || value_of(frame, "session_id") != session_id ||
            value_of(frame, "character_id") != character_id) {
            life_refuse("current_frame_owner_required");
        }
        if (!is_present(frame, "captured_at") || !is_present(frame, "window_signature")) {
            life_refuse("current_frame_time_and_window_signature_required");
        }
        const json& rect = value_of(window, "client_rect");
        if (!rect.is_array() || rect.size() != 4 || !std::all_of(rect.begin(), rect.end(), [](const json& v) { return v.is_number_integer(); }) ||
            image.cols != rect[2].get<std::int64_t>() - rect[0].get<std::int64_t>() ||
            image.rows != rect[3].get<std::int64_t>() - rect[1].get<std::int64_t>()) {
            life_refuse("current_frame_viewport_changed");
        }
        LifeRead r(window, node, image, frame, snapshot, session, answer);
        r.client_rect = rect;
        r.width = image.cols;
        r.height = image.rows;
        r.owner = {{"session_id", session_id}, {"character_id", character_id}, {"window_signature", frame.at("window_signature")}, {"client_rect", rect}};

        const json& epoch = value_of(value_of(snapshot, "input_owner"), "epoch");
        if (st.prepared.is_object() &&
            (value_of(st.prepared, "owner") != r.owner || (!value_of(st.prepared, "input_epoch").is_null() && value_of(st.prepared, "input_epoch") != epoch))) {
            st.prepared = nullptr;
            st.selected = nullptr;
            st.idle = json::array();
        }

        r.pending = st.options.pending_provider ? pending_json(st.options.pending_provider()) : st.pending;
        if (r.pending.is_object() && r.pending.empty()) r.pending = nullptr;
        r.receipt = value_of(r.pending, "planner_receipt");
        if (!r.pending.is_null() && !same_owner_scope(r.receipt, snapshot)) life_refuse("durable_gather_reconciliation_owner_changed");
        r.phase = text_field(r.receipt, "phase").value_or("");
        return LifeReadSteps(st, r, *this).run();
    } catch (const std::exception& e) {
        answer["ok"] = false;
        answer.erase("native_life");
        answer["missing"].push_back(e.what());
        return answer;
    }
}

json LifeObservationProvider::gather_goal_evidence(const json& node, const json& snapshot) const {
    const LifePlannerHooks& hooks = state_->hooks;
    if (is_present(value_of(node, "params"), "material_requirement")) {
        std::optional<MaterialHoldRequest> found = hooks.material_hold_request ? hooks.material_hold_request(node, snapshot) : std::nullopt;
        const json request = found ? std::move(*found->record) : json();
        const json& inventory = value_of(request, "current_inventory_evidence");
        const auto available = number_field(inventory, "available_quantity");
        const auto required = number_field(request, "required_quantity");
        if (!request.is_object() || !inventory.is_object() || !available || !required || *available < *required) return nullptr;
        json evidence = inventory;
        evidence["node_id"] = value_of(node, "id");
        evidence["required_quantity"] = request.at("required_quantity");
        evidence["quantity_unit"] = value_of(request, "quantity_unit");
        evidence["requirement_origin"] = "source_recipe_material";
        evidence["quest_objective"] = false;
        evidence["native_quest_effect_supplied"] = false;
        for (const char* key : {"material_state_id", "parent_node_id", "parent_scope", "source_recipe", "source_refs"}) {
            evidence[key] = value_of(request, key);
        }
        return json::array({std::move(evidence)});
    }
    if (text_is(node, "op", "inventory.hold")) {
        if (!hooks.inventory_result) return nullptr;
        const PlannerResult result = hooks.inventory_result(node, snapshot);
        if (result.status != PlanStatus::complete) return nullptr;
        return result.member("effect_evidence");
    }
    std::optional<ObjectiveEffect> effect = hooks.objective_effect ? hooks.objective_effect(node, snapshot) : std::nullopt;
    if (!effect) return nullptr;
    return json::array({std::move(effect->row)});
}

}  // namespace torvek2::life_provider
