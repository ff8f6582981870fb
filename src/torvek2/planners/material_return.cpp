#include "torvek2/planners/material_return.hpp"

#include <exception>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/programs/objective_occurrence.hpp"

namespace torvek2::material_return {

using nlohmann::json;

namespace {

// A named wait: the reason and what is missing.
struct ReturnWait {
    std::string reason;
    json missing;
};

[[noreturn]] void wait_for(std::string_view reason, json missing = nullptr) {
    if (missing.is_null()) missing = json::array({std::string(reason)});
    throw ReturnWait{std::string(reason), std::move(missing)};
}

bool present(const json& record, std::string_view key) { return !is_blank(value_of(record, key)); }

bool later_than(const json& after, const json& before) {
    return after.is_string() && before.is_string() && evidence::stamp(after.get<std::string>()) > evidence::stamp(before.get<std::string>());
}

struct Return {
    const json& node;
    const json& snapshot;
    const json& receipt;
    base::Clock& clock;
    const json& ui;

    bool fresh(const json& record) const { return evidence::fresh(record, snapshot, clock); }

    json owner(const json& recipe_in, const json& parent_pending) const {
        const json& recipe_id = recipe_in.is_null() ? value_of(value_of(node, "params"), "recipe_id") : recipe_in;
        if (is_blank(recipe_id) || recipe_id != value_of(ui, "recipe_id")) wait_for(R_RECIPE_OWNER);
        const json& family = value_of(ui, "source_family");
        if (!family.is_string() || (family != "native_alter" && family != "native_craft")) wait_for(R_SOURCE_FAMILY);

        const json& quest = value_of(snapshot, "current_quest");
        if (!flag_is_true(quest, "confirmed") || !text_is(quest, "source", objective_occurrence::CURRENT_QUEST_SOURCE) || !fresh(quest) ||
            is_blank(value_of(quest, "quest_id")) || value_of(quest, "quest_id") != value_of(node, "quest_id") ||
            !present(quest, "instance_id") || !present(quest, "accept_time")) {
            wait_for(R_OCCURRENCE);
        }
        const json& started = present(snapshot, "process_started_at")
                                  ? snapshot.at("process_started_at")
                                  : value_of(value_of(value_of(snapshot, "window_preflight"), "selected"), "process_started_at");
        if (is_blank(started) || value_of(quest, "process_started_at") != started || value_of(ui, "process_started_at") != started) {
            wait_for(R_PROCESS_OWNER);
        }
        const json& input = value_of(snapshot, "input_owner");
        const json& nested = value_of(input, "owner");
        const json& session = value_of(snapshot, "session_id");
        const json& character = value_of(snapshot, "character_id");
        if (is_blank(session) || is_blank(character) || value_of(ui, "session_id") != session || value_of(ui, "character_id") != character ||
            value_of(nested, "session_id") != session || value_of(nested, "character_id") != character) {
            wait_for(R_CHARACTER_SESSION);
        }
        json owned_input = input.is_object() ? input : json::object();
        owned_input["session_id"] = session;
        owned_input["character_id"] = character;
        if (!flag_is_true(input, "continuous") || is_blank(value_of(input, "epoch")) || value_of(input, "epoch") != value_of(ui, "input_epoch") ||
            !fresh(owned_input)) {
            wait_for(R_INPUT_EPOCH);
        }
        if (present(node, "step_id") && value_of(quest, "step_id") != node.at("step_id")) wait_for(R_STEP_CHANGED);

        json out = json::object();
        for (const std::string_view key : OCCURRENCE) out[std::string(key)] = value_of(quest, key);
        if (present(node, "objective_index")) out["objective_index"] = node.at("objective_index");
        out["parent_node_id"] = value_of(node, "id");
        out["recipe_id"] = recipe_id;
        out["source_family"] = family;
        out["input_epoch"] = input.at("epoch");
        out["session_id"] = session;
        out["character_id"] = character;
        out["process_started_at"] = started;
        if (present(parent_pending, "operation_id")) out["parent_pending_operation_id"] = parent_pending.at("operation_id");
        return out;
    }

    // The close record's readiness on its surface; the close callback's event id.
    json close_ready(const std::string& surface, const std::string& family) const {
        const json& close = value_of(ui, "close");
        const json& callback = value_of(close, "callback");
        if (!flag_is_true(close, "enabled") || !flag_is_true(callback, "event_present") || !value_of(callback, "event_id").is_number_integer()) {
            wait_for(R_CALLBACK);
        }
        const auto function = close_function(family, surface);
        const json& pinned = value_of(value_of(close, "static_source_pinned"), "function");
        const bool pinned_ok = function && pinned.is_number_integer() && pinned.get<std::int64_t>() == *function;
        if (surface == "detail") {
            if (!pinned_ok || !text_is(close, "control", "onclose") || !flag_is_true(close, "closable")) wait_for(R_DETAIL_SOURCE);
        } else if (surface == "facility") {
            const json& back = value_of(ui, "can_go_back");
            if (!pinned_ok || !back.is_boolean()) wait_for(R_BACK_BRANCH);
            if (!text_is(close, "control", back.get<bool>() ? "backEvent" : "closeEvent")) wait_for(R_FACILITY_BRANCH);
        } else {
            if (!pinned_ok || !text_is(close, "control", "closeEvent")) wait_for(R_HUB_SOURCE);
        }
        const json& refs = value_of(close, "source_refs");
        if (!text_is(close, "key", "ESC") || !refs.is_array() || refs.empty()) wait_for(R_ESCAPE_SOURCE);
        return callback.at("event_id");
    }

    // The reason the Escape receiver is not proven to be this surface's
    // close callback, or nothing.
    std::optional<std::string_view> escape_refusal(const std::string& surface, const json& event_id) const {
        const json& receiver = value_of(ui, "key_receiver");
        if (!flag_is_true(ui, "key_receiver_confirmed") || !flag_is_true(receiver, "confirmed") || !text_is(receiver, "key", "ESC") ||
            !fresh(receiver)) {
            return R_ESCAPE_RECEIVER;
        }
        for (const char* key : {"process_started_at", "panel_id", "window_id", "source_revision"}) {
            if (is_blank(value_of(receiver, key)) || value_of(receiver, key) != value_of(ui, key)) return R_ESCAPE_RECEIVER;
        }
        if (value_of(receiver, "event_id") != event_id) return R_ESCAPE_RECEIVER;
        const json& binding = value_of(ui, "escape_binding");
        if (!text_is(binding, "source_guard_kind", ESCAPE_GUARD_KIND) || !text_is(binding, "target_id", std::string(ROLE_PREFIX) + surface) ||
            !has_text(binding, "scene_signature") || value_of(binding, "event_id") != event_id ||
            is_blank(value_of(ui, "input_epoch")) || value_of(binding, "input_epoch") != value_of(ui, "input_epoch")) {
            return R_ESCAPE_GUARD;
        }
        return std::nullopt;
    }
};

json waiting(std::string reason, json missing, const json& receipt) {
    return {{"status", "waiting"},
            {"reason", reason},
            {"missing", std::move(missing)},
            {"next_receipt", receipt},
            {"sent_to_game", false},
            {"field_return_evidence", nullptr}};
}

json with_owner(json record, const json& owner) {
    for (const auto& [key, value] : owner.items()) record[key] = value;
    return record;
}

// 5. At the field: the walk is complete once no owned panel is open, the
// field HUD is confirmed, and both were seen after the last close.
json field_return(const Return& r, const json& ui, const json& snapshot, const json& receipt, const json& owner, const json& effect) {
    const json& panels = value_of(ui, "active_owned_panels");
    const json& hud = value_of(snapshot, "field_hud");
    if (!flag_is_true(ui, "panels_absent_confirmed") || !panels.is_array() || !panels.empty() || !flag_is_true(hud, "confirmed") ||
        !r.fresh(hud)) {
        wait_for(R_FIELD_REQUIRED);
    }
    const std::string observed = evidence::earlier_time(value_of(ui, "observed_at"), value_of(hud, "observed_at"));
    if (receipt.is_object() && !later_than(observed, value_of(receipt, "observed_at"))) wait_for(R_POST_CLOSE_HUD);
    const json evidence = with_owner({{"source", FIELD_SOURCE},
                                      {"observed_at", observed},
                                      {"confirmed", true},
                                      {"field_hud", true},
                                      {"quest_completion_inferred", false}},
                                     owner);
    return {{"status", "complete"},     {"reason", R_COMPLETE},   {"missing", json::array()},
            {"field_return_evidence", evidence}, {"effect_evidence", effect}, {"next_receipt", nullptr},
            {"sent_to_game", false}};
}

// 8. What the input is expected to change: a pointer probe its own
// verification, any other close the surface's revision.
json expected_close_effect(const json& node, const json& ui, const json& owner, const json& target, json& action, const std::string& revision,
                           std::string& reason) {
    json expected = {{"kind", "ui_state"}, {"phase", PHASE}, {"node_id", value_of(node, "id")}};
    for (const std::string_view key : OCCURRENCE) expected[std::string(key)] = owner.at(std::string(key));
    expected["source_revision"] = value_of(ui, "source_revision");
    const bool probe = text_is(action, "kind", "pointer_probe");
    if (probe) {
        expected["phase"] = "pointer_probe";
        expected["fields"] = {{"pointer_verified", true},
                              {"probe_target_signature", value_of(value_of(target, "probe_context"), "scene_signature")},
                              {"probe_point", value_of(target, "point_client")}};
        reason = R_PROBE_FIRST;
    } else {
        expected["changed_fields"] = {{"material_return_surface_revision", revision}};
    }
    if (is_present(action, "probe_context")) action["expected_effect"] = expected;
    return expected;
}

// 9. The proposal of this step's close input, bound to its owner and surface.
json close_proposal(const json& node, const json& ui, const json& owner, const json& target, const json& action, const json& expected,
                    const std::string& surface, const json& event_id, const std::string& role) {
    json refs = json::array({legacy_escape_source()});
    for (const json& ref : value_of(ui, "close").at("source_refs")) refs.push_back(ref);
    json binding = with_owner({{"node_id", value_of(node, "id")},
                               {"phase", PHASE},
                               {"surface", surface},
                               {"panel_id", value_of(ui, "panel_id")},
                               {"window_id", value_of(ui, "window_id")},
                               {"event_id", event_id}},
                              owner);
    json proposal = {{"status", "ready"},
                     {"target_id", role},
                     {"action", action},
                     {"input_kind", action.at("kind")},
                     {"source_refs", refs},
                     {"current_binding", nullptr},
                     {"expected_effect", expected},
                     {"observed_at", value_of(ui, "observed_at")},
                     {"session_id", owner.at("session_id")},
                     {"context",
                      {{"source", value_of(ui, "source")},
                       {"observed_at", value_of(ui, "observed_at")},
                       {"session_id", owner.at("session_id")},
                       {"character_id", owner.at("character_id")}}},
                     {"runtime_input_authorized", false},
                     {"live_verified", false}};
    if (text_is(action, "kind", "owned_escape")) {
        proposal["key"] = "ESC";
        proposal["escape_binding"] = action.at("escape_binding");
        proposal["input_epoch"] = owner.at("input_epoch");
    } else {
        binding["candidate_index"] = value_of(target, "candidate_index");
        binding["tag"] = value_of(target, "tag");
        for (const char* key : {"point_client", "point_desktop", "rect_client", "window_signature", "frame_id", "occlusion"}) {
            proposal[key] = value_of(target, key);
        }
        proposal["observed_at"] = value_of(target, "observed_at");
        for (const char* key : {"probe_context", "pointer_verified", "source_rect", "safe_rect"}) {
            if (is_present(target, key)) proposal[key] = target.at(key);
        }
    }
    proposal["current_binding"] = binding;
    return proposal;
}

}  // namespace

const json& legacy_escape_source() {
    static const json source = {{"snapshot", "data/arbeit-material-return/source-pins.json"},
                                {"sha256", "506a3e2d8679fd395333b24b258ca3681466a5d966eefe776c09c512cf04fab1"},
                                {"original_sha256", "124295fe0cbeaa750aac44831876beb7ae2045c2756c0e0cf4e902c6e3bc4f17"},
                                {"symbols", {"_close_once", "_close_detail", "_leave"}},
                                {"meaning", "owned Escape sequence only; sent is not a next-screen effect"}};
    return source;
}

std::optional<int> depth(std::string_view surface) {
    if (surface == "hud") return 0;
    if (surface == "hub") return 1;
    if (surface == "facility") return 2;
    if (surface == "detail") return 3;
    return std::nullopt;
}

std::optional<int> close_function(std::string_view family, std::string_view surface) {
    static const std::map<std::pair<std::string_view, std::string_view>, int> functions = {
        {{"native_alter", "detail"}, 921}, {{"native_alter", "facility"}, 943}, {{"native_alter", "hub"}, 937},
        {{"native_craft", "detail"}, 918}, {{"native_craft", "facility"}, 927}, {{"native_craft", "hub"}, 937},
    };
    const auto it = functions.find({family, surface});
    if (it == functions.end()) return std::nullopt;
    return it->second;
}

std::string surface_revision(const json& return_ui) {
    const json record = {{"surface", value_of(return_ui, "surface")},
                         {"panel_id", value_of(return_ui, "panel_id")},
                         {"window_id", value_of(return_ui, "window_id")},
                         {"event_id", value_of(value_of(value_of(return_ui, "close"), "callback"), "event_id")}};
    return base::sha256_hex(base::dump_canonical(record));
}

json plan_material_return(const std::filesystem::path& data_root, const json& node, const json& snapshot, const json& receipt, const json& recipe_id, const json& parent_pending,
                          base::Clock& clock) {
    const json& ui = value_of(snapshot, "material_return_ui");
    try {
        const Return r{node, snapshot, receipt, clock, ui};
        // 1. The current return surface.
        const json& surface_value = value_of(ui, "surface");
        const std::string surface = surface_value.is_string() ? surface_value.get<std::string>() : std::string();
        const auto current_depth = depth(surface);
        if (!flag_is_true(ui, "confirmed") || !flag_is_true(ui, "stable") || !r.fresh(ui) || !text_is(ui, "source_revision", MMML_REVISION) ||
            !current_depth) {
            wait_for(R_SOURCE_SURFACE);
        }
        // 2. Whose walk this is.
        const json owner = r.owner(recipe_id, parent_pending);
        const std::string revision = surface_revision(ui);

        // 3, 4. The previous input and its effect.
        const bool with_receipt = receipt.is_object();
        bool epoch_changed = false;
        bool dispatched = false;
        json effect = nullptr;
        if (with_receipt) {
            for (const auto& [key, value] : owner.items()) {
                if (key != "input_epoch" && value_of(receipt, key) != value) wait_for(R_OWNER_CHANGED);
            }
            if (!text_is(receipt, "phase", PHASE)) wait_for(R_WRONG_PHASE);
            epoch_changed = value_of(receipt, "input_epoch") != owner.at("input_epoch");
            dispatched = !text_is(receipt, "dispatch_state", "not_sent");
            if (!dispatched && epoch_changed) wait_for(R_OWNER_CHANGED);
        }
        const bool after_probe = dispatched && text_is(receipt, "input_kind", "pointer_probe");
        if (dispatched) {
            const json& before = value_of(receipt, "surface");
            const auto before_depth = before.is_string() ? depth(before.get<std::string>()) : std::nullopt;
            const bool lower = before_depth && *current_depth < *before_depth && value_of(receipt, "surface_revision") != revision;
            if (!lower && !(after_probe && !epoch_changed)) wait_for(R_EFFECT_NOT_OBSERVED);
            if (!later_than(value_of(ui, "observed_at"), value_of(receipt, "observed_at"))) wait_for(R_NEW_OBSERVATION);
            if (lower) {
                const json& expected_revision = value_of(value_of(receipt, "expected_effect"), "source_revision");
                if (!expected_revision.is_null() && expected_revision != value_of(ui, "source_revision")) wait_for(R_REVISION_CHANGED);
                effect = with_owner({{"source", value_of(ui, "source")},
                                     {"observed_at", value_of(ui, "observed_at")},
                                     {"from_surface", before},
                                     {"current_surface", surface},
                                     {"current_surface_revision", revision},
                                     {"confirmed", true}},
                                    owner);
                if (epoch_changed) {
                    effect["previous_input_epoch"] = value_of(receipt, "input_epoch");
                    effect["revalidated_after_epoch_change"] = true;
                    effect["basis"] = EPOCH_BASIS;
                }
            }
        }

        // 5. At the field.
        if (surface == "hud") return field_return(r, ui, snapshot, receipt, owner, effect);

        // 6, 7. The close input for this surface.
        const std::string family = owner.at("source_family").get<std::string>();
        const json event_id = r.close_ready(surface, family);
        const std::string role = std::string(ROLE_PREFIX) + surface;
        const bool probe_pending = after_probe && effect.is_null();
        const json target = material_close::bind_material_close_target(data_root, ui, snapshot);
        json action;
        std::string reason;
        if (text_is(target, "status", "ready")) {
            if (probe_pending) {
                if (!text_is(target, "input_kind", "pointer_click")) wait_for(R_PROBE_HIT);
                effect = with_owner({{"confirmed", true},
                                     {"source", POINTER_HIT_SOURCE},
                                     {"observed_at", value_of(target, "pointer_observed_at")},
                                     {"pointer_verified", value_of(target, "pointer_verified")}},
                                    owner);
            }
            action = {{"kind", value_of(target, "input_kind")}, {"role", role}, {"point", value_of(target, "point_client")}};
            for (const char* key : {"probe_context", "pointer_verified", "source_rect", "safe_rect"}) {
                if (is_present(target, key)) action[key] = target.at(key);
            }
            if (is_present(target, "probe_context")) action["input_epoch"] = owner.at("input_epoch");
            reason = R_CLICK_READY;
        } else {
            json missing = json::array();
            for (const json& m : array_or_empty(value_of(target, "missing"))) missing.push_back(m);
            if (probe_pending) {
                missing.insert(missing.begin(), std::string(R_PROBE_HIT));
                wait_for(R_PROBE_HIT, missing);
            }
            if (const auto refusal = r.escape_refusal(surface, event_id)) {
                missing.insert(missing.begin(), std::string(*refusal));
                wait_for(*refusal, missing);
            }
            action = {{"kind", "owned_escape"},
                      {"role", role},
                      {"key", "ESC"},
                      {"escape_binding", ui.at("escape_binding")},
                      {"input_epoch", owner.at("input_epoch")}};
            reason = R_ESCAPE_READY;
        }

        // 8. What the input is expected to change.
        const json expected = expected_close_effect(node, ui, owner, target, action, revision, reason);

        // 9. The proposal and the receipt of this step.
        const json proposal = close_proposal(node, ui, owner, target, action, expected, surface, event_id, role);
        const json next = with_owner({{"phase", PHASE},
                                      {"surface", surface},
                                      {"surface_revision", revision},
                                      {"observed_at", value_of(ui, "observed_at")},
                                      {"dispatch_state", "prepared"},
                                      {"expected_effect", expected},
                                      {"input_kind", action.at("kind")}},
                                     owner);
        return {{"status", "action"},          {"reason", reason},     {"action", action},
                {"proposal", proposal},        {"next_receipt", next}, {"missing", json::array()},
                {"effect_evidence", effect},   {"sent_to_game", false}, {"field_return_evidence", nullptr}};
    } catch (const ReturnWait& w) {
        return waiting(w.reason, w.missing, receipt);
    } catch (const std::exception& e) {
        return waiting(e.what(), json::array({e.what()}), receipt);
    }
}

}  // namespace torvek2::material_return
