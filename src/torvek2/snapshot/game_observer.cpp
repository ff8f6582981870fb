#include "torvek2/snapshot/game_observer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/digest.hpp"
#include "base/json.hpp"
#include "base/json_access.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/run/goal_reservations.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/run_state.hpp"
#include "torvek2/records/snapshot_sections.hpp"
#include "torvek2/io/input_adapter.hpp"
#include "torvek2/snapshot/selected_quest.hpp"

namespace torvek2 {
namespace {
namespace observer_detail {

using json = nlohmann::json;

// Operations whose node reads the official item list.
constexpr std::string_view INVENTORY_OPS[] = {"inventory.hold", "life.craft", "life.alter", "life.gather", "objective.deliver"};
// Operations whose node asks the map provider.
constexpr std::string_view MAP_OPS[] = {"move.target",    "objective.move",       "objective.dungeon_clear", "dialogue.accept",
                                        "dialogue.talk",  "dialogue.report",      "objective.deliver",       "objective.inspect",
                                        "objective.read_story", "objective.unresolved"};
// The operations of each dialogue and story family.
constexpr std::string_view DIRECT_DIALOGUE_OPS[] = {"move.target", "dialogue.accept", "dialogue.talk", "dialogue.report", "objective.deliver"};
constexpr std::string_view STORY_OPS[] = {"objective.read_story", "objective.use_quest_item"};
constexpr std::string_view ITEM_LOCATIONS[] = {"inventory", "account_storage", "character_storage"};

template <std::size_t N>
bool one_of(const std::string_view (&list)[N], std::string_view value) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

std::string json_text(const json& value) {
    base::CanonicalStyle style;
    style.compact = false;
    style.ensure_ascii = true;
    return base::dump_canonical(value, style);
}

void append_missing(json& snapshot, const json& missing) {
    for (const json& entry : array_or_empty(missing)) snapshot["missing"].push_back(entry);
}
void append_missing(json& snapshot, const std::vector<std::string>& missing) {
    for (const std::string& entry : missing) snapshot["missing"].push_back(entry);
}

// The preflight's selected window record as the adapter's window type.
WindowSnapshot window_of(const json& record) { return WindowSnapshot::from_json(record); }

// A target provider's read: the read under `read_key`, its targets (empty by
// default) and observation in the snapshot, copies of both in the frame.
void store_targets(json& snapshot, json& frame, const ProviderAnswer& read, const char* read_key, const char* targets_key, const char* observation_key) {
    snapshot[read_key] = read.to_json();
    snapshot[targets_key] = read.member(targets_key).is_null() ? json::array() : read.member(targets_key);
    snapshot[observation_key] = read.member(observation_key);
    frame[targets_key] = snapshot[targets_key];
    frame[observation_key] = snapshot[observation_key];
    append_missing(snapshot, read.missing_entries());
}

// The receipt phase prefix of each supply kind.
std::string_view phase_prefix(std::string_view kind) {
    if (kind == "native_gather") return "gather.";
    if (kind == "native_alter") return "alter.";
    if (kind == "native_craft") return "craft.";
    return {};
}

// The scene keys a crafting proof keeps of the current detail.
constexpr const char* DETAIL_KEYS[] = {"source",        "observed_at", "confirmed",        "session_id",           "character_id", "recipe_id",
                                       "selected_recipe_id", "current_binding_kind", "input_owner", "window_signature", "stage"};

json failed_record(std::string_view provider, const std::string& reason) {
    return {{"ok", false}, {"source", provider}, {"reason", reason}, {"missing", json::array({reason})}};
}

// One provider's answer: a provider answer as it came, another typed one as
// its record, a JSON one as it came if it is an object. A provider failing
// in one of the ordinary ways becomes a named `missing` entry, a
// `provider_errors` row and a failed record in its place; any other failure
// reaches the caller.
template <class Read>
auto guarded(json& snapshot, std::string_view provider, Read&& read) {
    using Answer = decltype(read());
    std::string reason;
    try {
        if constexpr (std::is_same_v<Answer, ProviderAnswer>) {
            return read();
        } else if constexpr (std::is_same_v<Answer, json>) {
            json result = read();
            if (result.is_object()) return result;
            reason = std::string(provider) + ":invalid_argument:" + std::string(REASON_PROVIDER_RESPONSE_NOT_OBJECT);
        } else {
            return json(read().to_json());
        }
    } catch (const std::invalid_argument& e) {
        reason = std::string(provider) + ":" + exception_kind(e) + ":" + e.what();
    } catch (const std::out_of_range& e) {
        reason = std::string(provider) + ":" + exception_kind(e) + ":" + e.what();
    } catch (const std::runtime_error& e) {
        reason = std::string(provider) + ":" + exception_kind(e) + ":" + e.what();
    }
    snapshot["missing"].push_back(reason);
    snapshot["provider_errors"].push_back({{"provider", provider}, {"reason", reason}});
    if constexpr (std::is_same_v<Answer, ProviderAnswer>) {
        return ProviderAnswer::from_json(failed_record(provider, reason));
    } else {
        return failed_record(provider, reason);
    }
}

// A list of exactly four numbers, as numbers; none otherwise.
std::optional<std::array<double, 4>> four_numbers(const json& value) {
    if (!value.is_array() || value.size() != 4) return std::nullopt;
    std::array<double, 4> out{};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!value[i].is_number()) return std::nullopt;
        out[i] = value[i].get<double>();
    }
    return out;
}

// An answer's record as ProviderAnswer::to_json writes it, its evidence
// moved rather than copied: the stage reads the answer's other members
// from the record from then on (its `ok` and `missing` stay).
json answer_record(ProviderAnswer& answer) {
    json record = std::move(*answer.evidence);
    answer.evidence = json::object();
    if (answer.ok) record["ok"] = *answer.ok;
    if (answer.missing) record["missing"] = *answer.missing;
    return record;
}

std::int64_t counter_ns(base::Clock& clock) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock.monotonic_now().time_since_epoch()).count();
}

}  // namespace observer_detail
}  // namespace

using nlohmann::json;
namespace od = observer_detail;

json AdapterWindow::preflight() { return adapter_.preflight(); }
std::optional<WindowSnapshot> AdapterWindow::bound() const { return adapter_.bound_window(); }
void AdapterWindow::bind(const WindowSnapshot& window) { adapter_.bind(window); }
json AdapterWindow::capture_image(cv::Mat* image) { return adapter_.capture_image(image); }
PendingCapture AdapterWindow::begin_capture(cv::Mat* image) { return adapter_.begin_capture_image(image); }
PendingCapture ObservedWindow::begin_capture(cv::Mat* image) { return PendingCapture(capture_image(image)); }

struct GameObserver::State {
    json graph;
    json selected;
    std::optional<InputContext> last_input_context;
    json last_frame;
};

GameObserver::GameObserver(const json& graph, OfficialQuery cli, ObservedWindow& window, ObserverProviders providers,
                           std::int64_t initial_sequence, const json& selected_quest, base::Clock& clock, ui_observer::OcrRead ocr)
    : state_(std::make_unique<State>(State{graph, selected_quest.is_object() ? selected_quest : json::object(), std::nullopt, nullptr})),
      cli_(std::move(cli)),
      window_(window),
      providers_(std::move(providers)),
      clock_(clock),
      ocr_(std::move(ocr)),
      sequence_(initial_sequence),
      clock_id_(base::random_hex(32)),
      session_id_(base::random_hex(32)) {}

GameObserver::~GameObserver() = default;

json GameObserver::last_input_context() const {
    return state_->last_input_context ? state_->last_input_context->to_json() : json();
}
InputContext GameObserver::input_context() const { return state_->last_input_context.value_or(InputContext{}); }
json GameObserver::last_frame() const { return state_->last_frame; }

bool GameObserver::any_screen_provider() const {
    const ObserverProviders& p = providers_;
    return p.ui_provider || p.context_reader || p.bag_provider || p.world_target_provider || p.world_ui_provider || p.group_npc_provider ||
           p.direct_dialogue_provider || p.story_provider || p.map_quest_card_provider || p.life_provider;
}

void GameObserver::merge_boundary(std::string_view family, const ProviderAnswer& result, json& s) {
    s[std::string(family) + "_read"] = result.to_json();
    od::append_missing(s, result.missing_entries());
    json& conflicting = s["conflicting_action_nodes"];
    if (!conflicting.is_array()) conflicting = json::array();
    const json& proposals = result.member("action_proposals");
    if (proposals.is_object()) {
        for (const auto& [id, proposal] : proposals.items()) {
            if (std::find(conflicting.begin(), conflicting.end(), id) != conflicting.end()) continue;
            json& held = s["action_proposals"];
            if (held.contains(id) && held[id] != proposal) {
                held.erase(id);
                conflicting.push_back(id);
                s["missing"].push_back("conflicting_current_source_proposals:" + id);
            } else {
                held[id] = proposal;
            }
        }
    }
    for (const char* key : {"ui_effect_proofs", "interaction_ready", "interaction_adoptions"}) {
        if (!s[key].is_array()) s[key] = json::array();
        for (const json& row : array_or_empty(result.member(key))) s[key].push_back(row);
    }
    if (family == "story" && result.member("current_story_ui").is_object()) s["current_story_ui"] = result.member("current_story_ui");
}

void GameObserver::world_boundary(const json& node, const json& window, json& s, json& frame, const cv::Mat& image) {
    if (providers_.world_target_provider) {
        const ProviderAnswer read = od::guarded(s, "current_world_targets", [&] { return providers_.world_target_provider({window, node, s, frame, image}); });
        od::store_targets(s, frame, read, "world_targets_read", "current_world_targets", "current_world_target_observation");
    }
    if (providers_.world_ui_provider) {
        const ProviderAnswer read = od::guarded(s, "world_interaction_ui", [&] { return providers_.world_ui_provider({window, node, s, frame, image}); });
        s["world_ui_read"] = read.to_json();
        s["world_ui"] = read.member("world_ui");
        merge_boundary("world_ui", read, s);
    }
}

std::optional<QuestItemProjection> GameObserver::quest_item_projection(const json& node, const json& window, json& s, const json& frame,
                                                                        const cv::Mat& image) {
    const json& params = value_of(node, "params");
    if (!is_present(params, "material_requirement") || !text_is(value_of(params, "item"), "table_domain", "QuestFakeItemSheet")) return std::nullopt;
    if (!providers_.prepare_quest_item_supply) return std::nullopt;
    const ProviderAnswer prepared = providers_.prepare_quest_item_supply({node, s, value_of(value_of(s, "pending_input"), "planner_receipt")});
    const json& prepared_record = s["quest_item_supply_preparation"] = prepared.to_json();
    if (!flag_is_true(prepared.evidence, "ready") || frame.is_null()) {
        od::append_missing(s, prepared.missing_entries());
        return std::nullopt;
    }
    if (!providers_.project_quest_item_observation) return std::nullopt;
    QuestItemProjection projection = providers_.project_quest_item_observation({node, s, prepared_record, frame});
    if (!projection.ready) {
        od::append_missing(s, projection.missing);
        return std::nullopt;
    }
    json& inner = *projection.snapshot;
    json& inner_frame = *projection.frame;
    inner["action_proposals"] = json::object();
    inner["ui_effect_proofs"] = json::array();
    inner["interaction_ready"] = json::array();
    if (!inner["missing"].is_array()) inner["missing"] = json::array();
    world_boundary(projection.observation_node, window, inner, inner_frame, image);
    for (const char* key : {"world_targets_read", "current_world_targets", "current_world_target_observation", "world_ui_read", "world_ui"}) {
        if (inner.contains(key)) s[key] = inner[key];
    }
    merge_boundary("quest_item_supply",
                   ProviderAnswer::from_json({{"action_proposals", inner["action_proposals"]},
                                          {"ui_effect_proofs", inner["ui_effect_proofs"]},
                                          {"interaction_ready", inner["interaction_ready"]},
                                          {"missing", inner["missing"]}}),
                   s);
    state_->last_frame = inner_frame;
    return projection;
}

void GameObserver::life_stages(const json& node, const json& window, json& s, const json& frame, const cv::Mat& image) {
    if (providers_.craft_provider && life_provider_needed(node, s, "life.craft", "native_craft")) {
        const ProviderAnswer read = od::guarded(s, "craft", [&] { return providers_.craft_provider({window, node, s, frame, image}); });
        s["craft_read"] = read.to_json();
        for (const char* key : {"result_cleanup_evidence", "supply_evidence", "material_return_ui"}) {
            if (!is_blank(read.member(key))) s[key] = read.member(key);
        }
        if (const json& scene = read.member("crafting"); !is_blank(scene)) {
            s["crafting"] = scene;
            if (is_present(scene, "return_ui")) s["material_return_ui"] = scene["return_ui"];
        }
        od::append_missing(s, read.missing_entries());
        supply_feedback(node, s);
    }
    if (providers_.processing_provider && life_provider_needed(node, s, "life.alter", "native_alter")) {
        const ProviderAnswer read = od::guarded(s, "processing", [&] { return providers_.processing_provider({window, node, s, frame, image}); });
        s["processing_read"] = read.to_json();
        if (const json& native = read.member("native_processing"); !is_blank(native)) {
            s["native_processing"] = native;
            if (!s["ui_effect_proofs"].is_array()) s["ui_effect_proofs"] = json::array();
            for (const json& proof : array_or_empty(value_of(value_of(native, "pointer_effect"), "effect_proofs"))) s["ui_effect_proofs"].push_back(proof);
            if (is_present(native, "return_ui")) s["material_return_ui"] = native["return_ui"];
        }
        if (!is_blank(read.member("inventory"))) s["inventory"] = read.member("inventory");
        od::append_missing(s, read.missing_entries());
    }
}

void GameObserver::supply_feedback(const json& node, json& s) {
    if (!text_is(node, "op", "inventory.hold") || !providers_.supply_observe) return;
    const json candidate = value_of(value_of(s, "supply_selection"), "candidate");
    if (!candidate.is_object()) return;
    if (providers_.supply_observe_context) providers_.supply_observe_context({node, s, candidate});
    json* matched = nullptr;
    int count = 0;
    if (s["supply_evidence"].is_array()) {
        for (json& entry : s["supply_evidence"]) {
            if (entry.is_object() && value_of(entry, "kind") == value_of(candidate, "kind") && value_of(entry, "route_id") == value_of(candidate, "route_id") &&
                evidence::fresh(entry, s, clock_)) {
                matched = &entry;
                ++count;
            }
        }
    }
    if (count != 1) return;
    json proof = *matched;
    proof["provider_evidence"] = *matched;
    if (text_is(candidate, "kind", "native_craft")) {
        const json& scene = value_of(s, "crafting");
        const json& owner = value_of(s, "input_owner");
        if (!flag_is_true(scene, "confirmed") || !evidence::fresh(scene, s, clock_) || !text_is(scene, "stage", "detail") ||
            value_of(scene, "selected_recipe_id") != value_of(candidate, "recipe_id") || value_of(scene, "input_owner") != owner ||
            !flag_is_true(owner, "continuous")) {
            return;
        }
        json detail = json::object();
        for (const char* key : od::DETAIL_KEYS) detail[key] = value_of(scene, key);
        detail["pending_operation_id"] = value_of(value_of(s, "pending_input"), "operation_id");
        proof["current_detail"] = std::move(detail);
        if (flag_is_true(proof, "material_shortage")) {
            proof["eligibility_kind"] = "material_shortage";
        } else if (flag_is_true(scene, "facility_level_low") || flag_is_true(scene, "decor_score_insufficient")) {
            proof["eligibility_kind"] = "current_recipe_condition_unavailable";
        } else if (value_of(proof, "eligible") == json(false)) {
            proof["eligibility_kind"] = "unresolved_current_condition";
        }
        const auto batches = base::integer_value(value_of(value_of(scene, "quantity"), "value"));
        if (is_present(candidate, "recipe") && batches && *batches > 0 && providers_.craft_bag_materials) {
            const CraftBagCheck bag = providers_.craft_bag_materials({candidate["recipe"], *batches, s, value_of(node, "id")});
            proof["current_bag_evidence"] = bag.to_json();
            if (const std::string& reason = bag.reason; !reason.empty() && !bag.ok) {
                proof["eligible"] = false;
                proof["current_bag_missing"] = reason;
                if (reason.rfind("craft_material_bag_shortage:", 0) == 0 || reason.rfind("craft_material_goal_reserved_shortage:", 0) == 0) {
                    proof["material_shortage"] = true;
                    proof["eligibility_kind"] = "material_shortage";
                } else {
                    proof["eligibility_kind"] = "unresolved_current_condition";
                }
            }
        }
    }
    try {
        providers_.supply_observe({node, s, candidate, value_of(proof, "eligible") == json(true), proof});
    } catch (const std::invalid_argument& e) {
        s["missing"].push_back(std::string("supply_feedback:") + e.what());
        return;
    }
    s["supply_selection_feedback"].push_back({{"kind", value_of(candidate, "kind")},
                                              {"route_id", value_of(candidate, "route_id")},
                                              {"eligible", value_of(proof, "eligible")},
                                              {"eligibility_kind", value_of(proof, "eligibility_kind")},
                                              {"source", value_of(proof, "source")},
                                              {"observed_at", value_of(proof, "observed_at")},
                                              {"applies_to_next_selection", true}});
    *matched = std::move(proof);
}

json GameObserver::screen_stage(const json& node, const json& window, json& s, json& frame, cv::Mat& image) {
    // 1.-2. One capture, and the frame later guards compare against.
    cv::Mat captured;
    PendingCapture capture = window_.begin_capture(&captured);
    const json& meta = capture.meta();
    const json captured_at = value_of(meta, "observed_at");
    frame = meta;
    json& f = frame;
    f["captured_at"] = captured_at;
    f["window_signature"] = od::json_text(value_of(window, "identity"));
    for (const char* key : {"session_id", "character_id", "observation_id"}) f[key] = s[key];
    f["pid"] = value_of(window, "pid");
    f["physical_client_rect"] = value_of(window, "client_rect");
    f["process_started_at"] = value_of(window, "process_started_at");
    f["frame_id"] = has_text(meta, "frame_id") ? meta["frame_id"] : s["observation_id"];
    const json& quest_read = value_of(s, "quest_state_read");
    f["current_quest"] = value_of(quest_read, "current_quest");
    f["quest_state_read"] = quest_read;
    f["objective_evidence"] = array_or_empty(value_of(s, "objective_evidence"));
    if (is_present(s, "objective_inventory")) f["objective_inventory"] = s["objective_inventory"];
    f["quest_state_proofs"] = value_of(s, "state_proofs");
    for (const char* key : {"objective_programs", "action_requests", "offers"}) f[key] = array_or_empty(value_of(s, key));
    f["operation_binding"] = value_of(s, "operation_binding");
    f["pending_input"] = value_of(s, "pending_input");
    f["pointer_probe_receipt"] = current_pointer_probe_receipt(value_of(s, "pending_input"));
    f["input_owner"] = value_of(s, "input_owner");
    f["current_autoplay"] = value_of(value_of(s, "identity"), "current_autoplay");
    image = captured;
    // The pixel digest is computed while the HUD is matched, and is in the
    // frame before anything past the HUD reader sees the frame. From then
    // on a stage that fails publishes the frame as it stands (the read
    // publishes it when it ends), also when the HUD reader fails.
    bool digested = false;
    const auto publish_frame = [&] {
        if (std::optional<std::string> digest = capture.wait_digest()) frame["sha256"] = std::move(*digest);
        digested = true;
    };
    try {
        screen_readers(node, window, s, frame, image, captured_at, publish_frame);
    } catch (...) {
        if (digested) state_->last_frame = frame;
        throw;
    }
    return {{"ok", true}};
}

void GameObserver::screen_readers(const json& node, const json& window, json& s, json& frame, const cv::Mat& image,
                                  const json& captured_at, const std::function<void()>& publish_frame) {

    // 3. The HUD context and the layout it gives.
    if (!providers_.context_reader) {
        publish_frame();
    } else {
        ProviderAnswer context;
        try {
            context = od::guarded(s, "current_context", [&] { return providers_.context_reader({image, window}); });
        } catch (...) {
            publish_frame();
            throw;
        }
        publish_frame();
        (*context.evidence)["frame_observed_at"] = captured_at;
        s["field_hud"] = {{"confirmed", flag_is_true(context.evidence, "field_hud")},
                          {"source", context.member("source")},
                          {"observed_at", captured_at},
                          {"session_id", s["session_id"]},
                          {"character_id", s["character_id"]}};
        json record = context.to_json();
        frame["current_context"] = record;
        s["current_context"] = std::move(record);
        if (const json& hud = s["current_context"]; flag_is_true(hud, "ok")) {
            const json& rect = value_of(hud, "safe_rect");
            json safe = rect;
            if (const auto edges = od::four_numbers(rect)) {
                safe = json::array({rect[0], rect[1], (*edges)[2] - (*edges)[0], (*edges)[3] - (*edges)[1]});
            }
            const json& profile = value_of(hud, "profile");
            s["layout"] = {{"pid", value_of(window, "pid")},
                           {"viewport", json::array({image.cols, image.rows})},
                           {"safe_rect", safe},
                           {"canvas_scale", value_of(hud, "canvas_scale")},
                           {"orientation", value_of(profile, "orientation")},
                           {"observed_at", captured_at},
                           {"ui_percent", value_of(profile, "percent")},
                           {"source", value_of(hud, "source")},
                           {"certainty", "confirmed"},
                           {"context_scope", value_of(hud, "scope")}};
        } else {
            od::append_missing(s, value_of(hud, "missing"));
        }
    }

    // 4. The group NPCs a typed operand names.
    const json& operands = value_of(value_of(node, "params"), "typed_operands");
    if (providers_.group_npc_provider && flag_is_true(operands, "ready") && is_present(operands, "npc_group_tag")) {
        const ProviderAnswer read = od::guarded(s, "current_group_npc_targets", [&] { return providers_.group_npc_provider({window, node, s, frame, image}); });
        od::store_targets(s, frame, read, "group_npc_read", "current_group_npc_targets", "current_group_npc_observation");
    }

    // 5. The typed UI.
    if (providers_.ui_provider) {
        ProviderAnswer ui = od::guarded(s, "current_ui", [&] { return providers_.ui_provider({image, frame, state_->graph, node, ocr_}); });
        const json& record = s["current_ui"] = od::answer_record(ui);
        od::append_missing(s, ui.missing_entries());
        const json& proposals = value_of(record, "action_proposals");
        if (proposals.is_object()) {
            for (const auto& [id, proposal] : proposals.items()) s["action_proposals"][id] = proposal;
        }
        if (!s["ui_effect_proofs"].is_array()) s["ui_effect_proofs"] = json::array();
        for (const char* key : {"effect_proofs", "ui_effect_proofs"}) {
            for (const json& row : array_or_empty(value_of(record, key))) s["ui_effect_proofs"].push_back(row);
        }
        s["interaction_ready"] = array_or_empty(value_of(record, "interaction_ready"));
    }

    // 6.-7. Dialogue, story and the world.
    const std::string op = text_field(node, "op").value_or("");
    if (providers_.direct_dialogue_provider && od::one_of(od::DIRECT_DIALOGUE_OPS, op)) {
        merge_boundary("direct_dialogue", od::guarded(s, "direct_dialogue", [&] { return providers_.direct_dialogue_provider({window, node, s, frame, image}); }), s);
    }
    if (providers_.story_provider && od::one_of(od::STORY_OPS, op)) {
        merge_boundary("story", od::guarded(s, "story", [&] { return providers_.story_provider({window, node, s, frame, image}); }), s);
    }
    if (op == "objective.inspect") world_boundary(node, window, s, frame, image);

    // 8. Gathering.
    if (providers_.life_provider && life_provider_needed(node, s, "life.gather", "native_gather")) {
        ProviderAnswer read = od::guarded(s, "native_life", [&] { return providers_.life_provider({window, node, s, frame, image}); });
        const json& record = s["life_read"] = od::answer_record(read);
        if (read.succeeded()) s["native_life"] = value_of(record, "native_life");
        od::append_missing(s, read.missing_entries());
    }

    // 9. The bag, and the item list a blocked bag needs.
    if (providers_.bag_provider) {
        ProviderAnswer read = od::guarded(s, "bag_recovery", [&] { return providers_.bag_provider({window, node, s, frame, image}); });
        const json& record = s["bag_read"] = od::answer_record(read);
        if (read.succeeded()) {
            s["bag_recovery"] = value_of(record, "snapshot");
            s["bag_blocked"] = value_of(value_of(record, "snapshot"), "bag_blocked");
        }
        od::append_missing(s, read.missing_entries());
    }
    const bool recovering = providers_.recovery_running && providers_.recovery_running();
    if ((flag_is_true(s, "bag_blocked") || recovering) && !is_present(s, "inventory_read")) {
        const json& items = s["inventory_read"] = od::guarded(s, "recovery_inventory", [&] { return cli_("get_items"); }).to_json();
        s["inventory"] = inventory_from_read(items, s["character_id"], s["session_id"]);
        if (s["inventory"].is_null()) s["missing"].push_back("fresh_inventory_response");
    }
}

// What one read has established for its later stages: the window, the
// character and its identity read, the window's signature, the start stamp
// and the node as its operation binds it.
struct GameObserver::ReadScope {
    WindowSnapshot window;
    json window_record;
    std::string character;
    ProviderAnswer identity;
    std::string signature;
    std::string started_at;
    json node;
};

namespace {

// Ends a read: the reason and, when given, the missing list; false, so that
// a stage returns it as its "the read goes on" answer.
bool end_read(json& s, std::string_view reason, const json* missing = nullptr) {
    s["reason"] = reason;
    if (missing != nullptr) s["missing"] = *missing;
    return false;
}

}  // namespace

InputContext GameObserver::input_context_of(const ReadScope& r, const json& frame_id, const json& safe_rect) const {
    InputContext context;
    context.window = r.window;
    context.character_id = r.character;
    context.session_id = session_id_;
    context.window_signature = r.signature;
    context.observed_process_started_at = r.identity.member("process_started_at");
    context.source_revision = value_of(state_->graph, "source_fingerprint");
    context.observed_at = r.started_at;
    context.frame_id = frame_id;
    context.safe_rect = safe_rect;
    return context;
}

bool GameObserver::window_stage(json& s, ReadScope& r) {
    // 2. The window.
    const json preflight = window_.preflight();
    s["window_preflight"] = preflight;
    if (!flag_is_true(preflight, "ok")) {
        const json blockers = array_or_empty(value_of(preflight, "blockers"));
        return end_read(s, "window_observation_unavailable", &blockers);
    }
    r.window = od::window_of(preflight.at("selected"));
    r.window_record = r.window.to_json();
    r.window_record["identity"] = window_identity(r.window);
    s["process_started_at"] = r.window.process_started_at;

    // 3. The adapter's binding.
    if (const auto bound = window_.bound(); !bound) {
        window_.bind(r.window);
    } else if (!same_occurrence(*bound, r.window) || bound->client_rect != r.window.client_rect) {
        const json missing = json::array({"new_current_window_binding"});
        return end_read(s, "window_changed_rebind_required", &missing);
    }
    return true;
}

bool GameObserver::character_stage(json& s, ReadScope& r) {
    // 4.-5. The character.
    if (!providers_.identity_provider) {
        const json missing = json::array({"verified_character_id_and_session"});
        return end_read(s, "current_character_provider_unbound", &missing);
    }
    r.identity = od::guarded(s, "current_identity", [&] { return providers_.identity_provider({r.window_record}); });
    const ProviderAnswer& identity_read = r.identity;
    if (!identity_read.succeeded() || identity_read.member("character_id").is_null() || value_text(identity_read.member("character_id")).empty()) {
        s["identity"] = identity_read.to_json();
        return end_read(s, text_field(identity_read.evidence, "reason").value_or("character_observation_unavailable"));
    }
    r.character = value_text(identity_read.member("character_id"));
    s["character_id"] = r.character;
    const json& selected = state_->selected;
    if (!selected.empty() && value_text(value_of(selected, "character_id")) != r.character) {
        const json missing = json::array({"selected_character_changed"});
        return end_read(s, "selected_character_changed", &missing);
    }

    // 6. The session of this process and character.
    session_id_ = observation_session_id(r.window.pid, r.window.process_started_at, r.character);
    s["session_id"] = session_id_;
    s["observation_id"] = session_id_ + ":" + std::to_string(sequence_);
    json identity = identity_read.to_json();
    identity["confirmed"] = true;
    identity["session_id"] = session_id_;
    identity["character_id"] = r.character;
    if (identity_read.member("current_autoplay").is_object()) {
        json autoplay = identity_read.member("current_autoplay");
        autoplay["reader_session_id"] = value_of(autoplay, "session_id");
        autoplay["session_id"] = session_id_;
        identity["current_autoplay"] = std::move(autoplay);
    }
    s["identity"] = std::move(identity);
    r.signature = window_signature(r.window);
    s["input_context"] = input_context_of(r, nullptr, nullptr).to_json();
    return true;
}

bool GameObserver::quest_stage(json& s, ReadScope& r) {
    // 7. Input state.
    s["pending_input"] = providers_.pending_reader ? pending_json(providers_.pending_reader()) : json();
    if (providers_.material_context_reader) {
        const json material = providers_.material_context_reader().to_json();
        for (const auto& [key, value] : material.items()) s[key] = value;
    }
    if (providers_.input_owner_provider) {
        s["input_owner"] = od::guarded(s, "input_owner", [&] {
            return providers_.input_owner_provider({r.character, session_id_});
        });
    }

    // 8. Typed quest state.
    if (providers_.quest_provider) {
        ProviderAnswer quest = od::guarded(s, "quest_state", [&] {
            return providers_.quest_provider({r.window_record, state_->graph, r.node, r.identity, session_id_});
        });
        const json& record = s["quest_state_read"] = od::answer_record(quest);
        s["current_quest"] = value_of(record, "current_quest");
        if (quest.succeeded()) {
            for (const char* key : {"state_proofs", "step_effects", "offers", "objective_programs", "action_requests"}) {
                s[key] = array_or_empty(value_of(record, key));
            }
            s["runtime_descriptors"] = array_or_empty(value_of(record, "current_descriptors"));
            s["runtime_trait_descriptors"] = array_or_empty(value_of(record, "current_trait_descriptors"));
        }
        od::append_missing(s, quest.missing_entries());
    }

    // 9. The selected mission must still be the current occurrence.
    if (!state_->selected.empty()) {
        if (const auto reason = selection_error(state_->selected, s)) {
            const json missing = json::array({*reason});
            return end_read(s, *reason, &missing);
        }
    }

    // 10. The node's current typed operation.
    if (providers_.bind_operation) {
        OperationBinding bound = providers_.bind_operation({r.node, s});
        s["operation_binding"] = bound.binding ? std::move(*bound.binding->record) : json();
        s["operation_binding_status"] = bound.status;
        od::append_missing(s, bound.missing);
        if (bound.node->is_object()) r.node = std::move(bound.node);
        if (bound.invalid()) r.node["op"] = "objective.unresolved";
    }
    return true;
}

void GameObserver::official_stage(json& s, const ReadScope& r, const std::string& op) {
    // 11.-12. The official reads.
    const ProviderAnswer quests = od::guarded(s, "official_quests", [&] { return cli_("get_quests"); });
    s["quest_read"] = quests.to_json();
    if (!quests.succeeded()) s["missing"].push_back("official_quest_read_unavailable:" + value_text(quests.member("error")));
    if (od::one_of(od::INVENTORY_OPS, op)) {
        const json& items = s["inventory_read"] = od::guarded(s, "official_inventory", [&] { return cli_("get_items"); }).to_json();
        s["inventory"] = inventory_from_read(items, r.character, session_id_);
        if (s["inventory"].is_null()) s["missing"].push_back("fresh_inventory_response");
    }

    // 13. The objective inventory.
    if (providers_.objective_inventory_provider) {
        const ProviderAnswer read = od::guarded(s, "objective_inventory", [&] {
            return providers_.objective_inventory_provider({r.node, s});
        });
        s["objective_inventory"] = read.to_json();
        od::append_missing(s, read.missing_entries());
    }

    // 14. Which objective observations belong to the owned occurrence.
    if (providers_.bind_objectives) {
        const ProviderAnswer bound = providers_.bind_objectives(
            {state_->graph, s["quest_read"], r.character, session_id_, s["observation_id"], value_of(s, "inventory"),
             value_of(s, "quest_state_read"), base::iso_utc(clock_.utc_now())});
        od::append_missing(s, bound.missing_entries());
        for (const auto& [key, value] : bound.evidence->items()) {
            if (key != "missing") s[key] = value;
        }
    }
}

bool GameObserver::reservation_stage(json& s) {
    // 15. The durable goal reservations.
    const auto unavailable = [&s](const char* why) {
        json missing = s["missing"];
        missing.push_back(why);
        return end_read(s, "current_goal_reservation_reconciliation_unavailable", &missing);
    };
    try {
        static const json none = json::array();
        const json stored = providers_.run_state_reader ? *providers_.run_state_reader().goal_reservations : none;
        const ProofFreshness fresh = [this](const json& proof, const json& snap) { return evidence::fresh(proof, snap, clock_); };
        HoldRequestCheck verified;
        if (providers_.hold_request_verified) verified = providers_.hold_request_verified;
        auto [rows, gaps] = reconcile_reservations(state_->graph, stored, s, state_proofs_of(s),
                                                   value_of(value_of(s, "current_quest"), "accept_time"), fresh, verified);
        s["goal_reservations"] = std::move(rows);
        s["goal_reservation_gaps"] = std::move(gaps);
    } catch (const std::invalid_argument& e) {
        return unavailable(e.what());
    } catch (const std::runtime_error& e) {
        return unavailable(e.what());
    }
    return true;
}

void GameObserver::material_hold(const json& node, json& s) {
    // 16. and 25. A material sub-goal's hold request.
    if (!is_present(value_of(node, "params"), "material_requirement") || !providers_.make_material_hold_request) return;
    const ProviderAnswer request = providers_.make_material_hold_request({node, s});
    s["material_hold_requests"] = json::array({request.to_json()});
    od::append_missing(s, request.missing_entries());
}

void GameObserver::map_stage(const ReadScope& r, const json& map_node, json& s, json* projected, json& frame,
                             const cv::Mat& image, bool has_frame) {
    // 22. The map, for nodes that move or meet someone, and for typed
    // action requests; a projected snapshot takes the map too.
    const std::string map_op = text_field(map_node, "op").value_or("");
    if (array_or_empty(value_of(s, "action_requests")).empty() && !od::one_of(od::MAP_OPS, map_op)) return;
    if (!providers_.map_provider) {
        s["missing"].push_back("current_map_observer_binding");
        return;
    }
    json& map_snapshot = projected != nullptr ? *projected : s;
    const json& operands = value_of(value_of(map_node, "params"), "typed_operands");
    const json regions = flag_is_true(operands, "ready") && text_is(operands, "operation", "objective.move")
                             ? json::array({operands})
                             : json();
    s["map"] = od::guarded(s, "map", [&] {
                   return providers_.map_provider({r.window_record, map_node, value_of(s, "current_ui"), r.character,
                                                   session_id_, value_of(s, "layout"),
                                                   r.identity.member("process_started_at"), regions});
               }).to_json();
    const bool map_ok = flag_is_true(s["map"], "ok");
    // A projected snapshot borrows the map answer for its readers below and
    // gives it back when they are done (it is dropped after this stage).
    struct Lent {
        json& owner;
        json* borrower;
        ~Lent() {
            if (borrower == nullptr) return;
            owner["map"] = std::move((*borrower)["map"]);
            borrower->erase("map");
        }
    } lent{s, projected};
    if (projected != nullptr) map_snapshot["map"] = std::move(s["map"]);
    if (providers_.group_npc_provider && flag_is_true(operands, "ready") && is_present(operands, "npc_group_tag") &&
        has_frame && map_ok) {
        const ProviderAnswer read = od::guarded(s, "projected_group_npc_targets", [&] {
            return providers_.group_npc_provider({r.window_record, map_node, map_snapshot, frame, image});
        });
        od::store_targets(s, frame, read, "projected_group_npc_read", "current_group_npc_targets",
                          "current_group_npc_observation");
    }
    if (map_op == "objective.inspect" && providers_.world_target_provider && has_frame && map_ok &&
        !is_present(s["action_proposals"], value_text(value_of(map_node, "id")))) {
        const ProviderAnswer read = od::guarded(s, "projected_world_targets", [&] {
            return providers_.world_target_provider({r.window_record, map_node, map_snapshot, frame, image});
        });
        od::store_targets(s, frame, read, "projected_world_targets_read", "current_world_targets",
                          "current_world_target_observation");
    }
}

void GameObserver::map_card_stage(const ReadScope& r, const std::string& op, json& s, const json& frame,
                                  const cv::Mat& image) {
    // 23. Map quest cards of an acceptance node, on a captured frame.
    const bool acceptance =
        op == "dialogue.accept" || (op == "move.target" && text_is(value_of(r.node, "params"), "role", "acceptance"));
    if (!acceptance || !providers_.map_quest_card_provider) return;
    const ProviderAnswer read = od::guarded(s, "map_quest_card", [&] {
        return providers_.map_quest_card_provider({r.window_record, r.node, s, frame, image});
    });
    s["map_quest_card_read"] = read.to_json();
    s["current_map_accept"] =
        read.member("current_map_accept").is_object() ? read.member("current_map_accept") : json::object();
    s["map_quest_card_frame"] = frame;
    od::append_missing(s, read.missing_entries());
}

void GameObserver::stamp_read(json& s, const ReadScope& r, std::int64_t started_ns) {
    // 26. Stamps.
    const std::string completed_at = base::iso_utc(clock_.utc_now());
    s["read_started_at"] = r.started_at;
    s["observed_at"] = completed_at;
    s["read_completed_at"] = completed_at;
    s["observation_clock"] = {{"source", GAME_OBSERVER_CLOCK_SOURCE},
                              {"producer_id", clock_id_},
                              {"sequence", sequence_},
                              {"observation_id", s["observation_id"]},
                              {"session_id", session_id_},
                              {"character_id", r.character},
                              {"process_started_at", s["process_started_at"]},
                              {"started_ns", started_ns},
                              {"completed_ns", od::counter_ns(clock_)}};
    s["ok"] = true;
}

json GameObserver::read(const json& observed_node) {
    const std::int64_t started_ns = od::counter_ns(clock_);
    ++sequence_;
    state_->last_frame = nullptr;
    ReadScope r;
    r.started_at = base::iso_utc(clock_.utc_now());
    r.node = observed_node;
    json s = {{"ok", false},
              {"mode", "live"},
              {"sequence", sequence_},
              {"observation_id", session_id_ + ":" + std::to_string(sequence_)},
              {"session_id", session_id_},
              {"observed_at", r.started_at},
              {"observation_source", OBSERVATION_SOURCE},
              {"fresh", true},
              {"missing", json::array()},
              {"provider_errors", json::array()},
              {"action_proposals", json::object()}};
    if (!window_stage(s, r) || !character_stage(s, r) || !quest_stage(s, r)) return s;
    const json& node = r.node;
    const std::string op = text_field(node, "op").value_or("");
    official_stage(s, r, op);
    if (!reservation_stage(s)) return s;
    material_hold(node, s);

    // 17. The supply choice of a hold.
    if (op == "inventory.hold" && providers_.supply_choose) {
        const ProviderAnswer choice = providers_.supply_choose({node, s, value_of(s, "pending_input")});
        s["supply_selection"] = choice.to_json();
        const std::vector<std::string>& missing = choice.missing_entries();
        s["supply_ui_cleanup_required"] = std::find(missing.begin(), missing.end(), "owned_supply_ui_cleanup_required") != missing.end();
    }

    // 18. The screen: one capture and what needs its pixels.
    json frame;
    cv::Mat image;
    bool has_frame = false;
    if (any_screen_provider()) {
        has_frame = flag_is_true(
            od::guarded(s, "capture_and_visuals", [&] { return screen_stage(node, r.window_record, s, frame, image); }),
            "ok");
        if (!has_frame) {
            frame = nullptr;
            image.release();
        }
    } else {
        s["missing"].push_back("current_source_ui_binding_provider");
    }

    // The frame as it stands when the read ends, or when a later stage fails.
    try {
        later_stages(r, s, frame, image, has_frame);
    } catch (...) {
        if (has_frame) state_->last_frame = frame;
        throw;
    }
    if (has_frame) state_->last_frame = frame;
    stamp_read(s, r, started_ns);
    return s;
}

void GameObserver::later_stages(ReadScope& r, json& s, json& frame, const cv::Mat& image, bool has_frame) {
    const json& node = r.node;
    const std::string op = text_field(node, "op").value_or("");
    // 19. A quest item's supply seen on its acquisition objective: the
    // projection's frame, node and snapshot serve the map stage.
    json map_node = node;
    std::optional<json> projected;
    if (std::optional<QuestItemProjection> projection =
            quest_item_projection(node, r.window_record, s, has_frame ? frame : json(), image)) {
        frame = projection->frame;
        map_node = projection->observation_node;
        projected = std::move(projection->snapshot);
    }

    // 20.-21. The frame's id, then crafting and processing.
    if (has_frame) s["input_context"]["frame_id"] = value_of(frame, "frame_id");
    life_stages(node, r.window_record, s, frame, image);
    map_stage(r, map_node, s, projected ? &*projected : nullptr, frame, image, has_frame);
    if (has_frame) map_card_stage(r, op, s, frame, image);

    // 24.-25. The full input context, and the material request again from
    // the completed snapshot.
    InputContext context = input_context_of(r, has_frame ? value_of(frame, "frame_id") : json(),
                                            value_of(value_of(s, "current_ui"), "safe_rect"));
    s["input_context"] = context.to_json();
    state_->last_input_context = std::move(context);
    material_hold(node, s);
}

std::string observation_session_id(std::uint32_t pid, const std::string& process_started_at, const std::string& character_id) {
    return base::sha256_hex(od::json_text(json::array({pid, process_started_at, character_id})));
}


json inventory_from_read(const json& envelope, const json& character_id, const json& session_id) {
    const json& body = value_of(envelope, "body");
    const json& rows = body.is_object() ? value_of(body, "items") : body;
    if (!flag_is_true(envelope, "ok") || !rows.is_array()) return json();
    json items = json::array();
    for (const json& row : rows) {
        const json& count = value_of(row, "Count");
        const std::string location = text_field(row, "Location").value_or("");
        if (!row.is_object() || !value_of(row, "DisplayName").is_string() || !value_of(row, "Category").is_string() ||
            !od::one_of(od::ITEM_LOCATIONS, location) || !base::is_nonnegative_integer(count) || !value_of(row, "IsLocked").is_boolean()) {
            return json();
        }
        items.push_back({{"name", row["DisplayName"]},
                         {"category", row["Category"]},
                         {"quantity", count},
                         {"locked_quantity", row["IsLocked"].get<bool>() ? count : json(0)},
                         {"scope", location == "inventory" ? std::string("bag") : location}});
    }
    return {{"source", "get_items"},
            {"observed_at", value_of(envelope, "observed_at")},
            {"character_id", character_id},
            {"session_id", session_id},
            {"complete", true},
            {"items", std::move(items)},
            {"response_sha256", value_of(envelope, "response_sha256")},
            {"scope", "official_consumable_items_only"},
            {"no_stable_stack_id", true}};
}

decltype(ObserverProviders::ui_provider) source_ui_provider(std::shared_ptr<ui_observer::SourceUiObserver> observer) {
    return [observer = std::move(observer)](const UiRequest& r) {
        return ProviderAnswer::from_json(observer->read(r.image, r.frame, r.graph, r.node, r.ocr));
    };
}

bool life_provider_needed(const json& node, const json& snapshot, std::string_view operation, std::string_view kind) {
    if (flag_is_true(snapshot, "material_return_requested")) return text_is(snapshot, "material_return_kind", kind);
    const std::string op = text_field(node, "op").value_or("");
    if (op == operation) return true;
    if (op != "inventory.hold") return false;
    const json& selection = value_of(snapshot, "supply_selection");
    if (is_blank(selection)) return true;
    const json& phase = value_of(value_of(value_of(snapshot, "pending_input"), "planner_receipt"), "phase");
    if (phase.is_string() && !phase.get<std::string>().empty()) return phase.get<std::string>().rfind(od::phase_prefix(kind), 0) == 0;
    return text_is(value_of(selection, "candidate"), "kind", kind);
}

json current_pointer_probe_receipt(const json& pending) {
    if (!pending.is_object()) return json();
    const json& input = value_of(pending, "input_receipt");
    const json& rows = value_of(input, "receipts");
    const std::string id = text_field(pending, "operation_id").value_or("");
    if (!text_is(input, "status", "sent_unconfirmed") || !rows.is_array() || rows.size() != 1 || id.empty()) return json();
    const json& row = rows[0];
    if (!row.is_object() || !text_is(row, "status", "sent_unconfirmed") || !text_is(value_of(row, "command"), "kind", "pointer_probe") ||
        !text_is(row, "operation_id", id + ":0")) {
        return json();
    }
    json receipt = row;
    receipt["parent_operation_id"] = id;
    return receipt;
}

}  // namespace torvek2
