#include "torvek2/observers/craft_observer.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/kept_values.hpp"
#include "mini_torvek/memory/craft_scene.hpp"
#include "torvek2/records/evidence.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/records/screen_reads.hpp"
#include "torvek2/observers/craft_session.hpp"
#include "torvek2/observers/objective_inventory.hpp"
#include "torvek2/programs/quest_program.hpp"
#include "torvek2/ui/quest_ui_actions.hpp"
#include "torvek2/ui/root_documents.hpp"

namespace torvek2::craft {

using nlohmann::json;

namespace {

// An integer that is not a boolean.
bool whole(const json& value) { return value.is_number_integer(); }

// The one text argument of a target, or null.
const json* single_argument(const json& target) {
    const json& arguments = value_of(target, "arguments");
    if (!arguments.is_array() || arguments.size() != 1 || !arguments[0].is_string()) return nullptr;
    return &arguments[0];
}

bool any_row(const json& rows, std::string_view key, const json& value) {
    for (const json& row : array_or_empty(rows)) {
        if (value_of(row, key) == value) return true;
    }
    return false;
}

// Whether `recipe` produces what `target` names.
bool produces(const json& recipe, const json& target) {
    const std::string kind = value_text(value_of(target, "kind"));
    const json& raw_id = value_of(value_of(target, "table_data"), "raw_id");
    if (kind == "equipment") {
        const json* symbol = single_argument(target);
        return symbol != nullptr && value_of(recipe, "equipment_output_symbol") == *symbol;
    }
    if (kind == "equipment_id") return whole(raw_id) && value_of(recipe, "equipment_result_id") == raw_id;
    if (kind == "item") return whole(raw_id) && any_row(value_of(recipe, "consumable_results"), "raw_id", raw_id);
    if (kind == "fakeitem") {
        const json* symbol = single_argument(target);
        return symbol != nullptr && any_row(value_of(recipe, "fake_item_results"), "fake_item_id", *symbol);
    }
    if (kind == "fakeitem_id") return whole(raw_id) && any_row(value_of(recipe, "fake_item_results"), "raw_id", raw_id);
    return false;
}

constexpr std::string_view RETURN_SOURCE = "current crafting model close callback + pinned crafting MMML";
constexpr std::string_view RETURN_BASIS = "same-parent current callback; exact Escape receiver remains separate";

// Return callbacks per surface: the panel, the MMML function of the pinned
// source and the model attribute holding the callback.
struct ReturnSurface {
    std::string_view surface;
    std::string_view panel;
    int function;
    std::string_view callback;
};
constexpr ReturnSurface RETURN_SURFACES[] = {{"detail", DETAIL_PANEL, 918, "closeEvent"},
                                             {"facility", FACILITY_PANEL, 927, "backButtonClick"},
                                             {"hub", HUB_PANEL, 937, "closeButtonEvent"}};

// The recipe's source and the crafting UI source.
json recipe_source_refs(const json& recipe) { return json::array({value_of(recipe, "source_ref"), UI_SOURCE_FILE}); }

const json& current_context(const json& frame, const json& snapshot) {
    const json& own = value_of(frame, "current_context");
    return own.is_object() ? own : value_of(snapshot, "current_context");
}

constexpr std::string_view CRAFT_PROGRAM_TYPE = "MM.QDBL.CodeGenerated.CraftingSuccessQuestObjectiveData";

[[noreturn]] void refuse(std::string_view reason) { throw ValueRefusal(std::string(reason)); }

// Whether `row` belongs to the snapshot's current quest occurrence (always
// true without a current quest).
bool same_occurrence(const json& row, const json& snapshot) {
    const json& current = value_of(snapshot, "current_quest");
    if (!current.is_object()) return true;
    for (const char* key : {"quest_id", "instance_id", "accept_time", "step_id", "step_index", "process_started_at"}) {
        if (value_of(row, key) != value_of(current, key)) return false;
    }
    return true;
}

}  // namespace

json current_craft_program(const std::filesystem::path& data_root, const json& node, const json& snapshot, base::Clock& clock) {
    std::vector<const json*> matches;
    for (const json& row : array_or_empty(value_of(snapshot, "objective_programs"))) {
        if (evidence::scope(row, node, true)) matches.push_back(&row);
    }
    if (matches.empty()) return nullptr;
    if (matches.size() > 1) refuse(MSG_PROGRAM_AMBIGUOUS);
    const json& row = *matches.front();
    const std::shared_ptr<const quest_program::SourceSchema> schema = quest_program::load_schema(data_root);
    const json* klass = schema->class_named(CRAFT_PROGRAM_TYPE);
    const json* getter = klass != nullptr ? quest_program::SourceSchema::type_getter(*klass) : nullptr;
    const json& version = value_of(row, "source_version");
    const json& data = value_of(row, "data");
    const json& discriminant = value_of(data, "discriminant");
    bool owned = getter != nullptr && flag_is_true(row, "confirmed") && flag_is_true(row, "owner_verified") &&
                 evidence::fresh(row, snapshot, clock);
    for (const char* key : {"quest_id", "instance_id", "accept_time", "step_id", "step_index", "objective_index", "process_started_at"}) {
        owned = owned && is_present(row, key);
    }
    owned = owned && has_text(version, "metadata_sha256") && version["metadata_sha256"] == value_of(schema->document(), "metadata_sha256") &&
            has_text(version, "game_assembly_sha256") && version["game_assembly_sha256"] == value_of(schema->document(), "game_assembly_sha256") &&
            text_is(data, "type", CRAFT_PROGRAM_TYPE) && flag_is_true(data, "available") && flag_is_true(discriminant, "verified") &&
            value_of(discriminant, "value") == value_of(*getter, "constant");
    if (!owned) refuse(MSG_PROGRAM_SCOPE);
    if (!same_occurrence(row, snapshot)) refuse(MSG_PROGRAM_OCCURRENCE);
    const json& name = value_of(value_of(data, "values"), "CraftingRecipeName");
    if (!text_is(name, "declared_type", "Shared.Symbols.CraftingRecipeSheetId") || !text_is(name, "table_domain", "CraftingRecipeSheet") ||
        !text_is(name, "member", "Id") || !flag_is_true(name, "interpreted") || !flag_is_true(name, "domain_mapping_verified") ||
        !value_of(name, "value").is_number_integer()) {
        refuse(MSG_PROGRAM_RECIPE);
    }
    json out = row;
    out["recipe_id"] = static_cast<std::uint32_t>(name["value"].get<std::int64_t>() & 0xFFFFFFFF);
    return out;
}

std::pair<json, json> craft_request_node(const std::filesystem::path& data_root, const json& node, const json& snapshot,
                                         const MaterialRequestCheck& accepts, base::Clock& clock) {
    const json& params = value_of(node, "params");
    const std::string node_id = value_text(value_of(node, "id"));
    const auto with_item = [&node](const json& request) {
        json bound = node;
        bound["params"]["item"] = value_of(request, "item");
        return bound;
    };
    if (is_present(params, "material_requirement")) {
        std::vector<const json*> accepted;
        for (const json& request : array_or_empty(value_of(snapshot, "material_hold_requests"))) {
            if (value_text(value_of(request, "node_id")) == node_id && accepts && accepts(request, node, snapshot)) accepted.push_back(&request);
        }
        if (accepted.size() != 1) refuse(MSG_MATERIAL_REQUEST);
        return {with_item(*accepted.front()), *accepted.front()};
    }
    // Graph nodes name their operation under "op", as the observer that calls here reads it.
    const std::string operation = value_text(value_of(node, "op"));
    if (operation == "life.craft") {
        const json program = current_craft_program(data_root, node, snapshot, clock);
        if (program.is_null()) return {node, nullptr};
        json bound = node;
        bound["params"]["current_crafting_recipe_id"] = program["recipe_id"];
        return {bound, nullptr};
    }
    if (operation != "inventory.hold") return {node, nullptr};
    std::vector<const json*> requests;
    for (const json& request : array_or_empty(value_of(snapshot, "inventory_hold_requests"))) {
        if (value_text(value_of(request, "node_id")) == node_id) requests.push_back(&request);
    }
    if (requests.empty()) return {node, nullptr};
    if (requests.size() > 1) refuse(MSG_HOLD_AMBIGUOUS);
    const json& request = *requests.front();
    if (!flag_is_true(request, "ready") || !flag_is_true(request, "confirmed") || !evidence::fresh(request, snapshot, clock) ||
        !evidence::scope(request, node, true) || !text_is(request, "semantics", "inventory.hold")) {
        refuse(MSG_HOLD_SCOPE);
    }
    if (!same_occurrence(request, snapshot)) refuse(MSG_HOLD_OCCURRENCE);
    return {with_item(request), request};
}

json craft_recipe_choice(const std::filesystem::path& data_root, const json& node, const json& snapshot, const MaterialRequestCheck& accepts, base::Clock& clock) {
    static const std::set<std::string> PENDING_PHASES = {"craft.submit", "craft.result.probe", "craft.result.ack", "craft.supply_cleanup"};
    const json& receipt = value_of(value_of(snapshot, "pending_input"), "planner_receipt");
    json candidates;
    json hold_request = nullptr;
    if (PENDING_PHASES.contains(value_text(value_of(receipt, "phase"))) && is_present(receipt, "node_id") &&
        value_of(receipt, "node_id") == value_of(node, "id") && is_present(snapshot, "session_id") &&
        value_of(receipt, "session_id") == snapshot["session_id"] && is_present(snapshot, "character_id") &&
        value_of(receipt, "character_id") == snapshot["character_id"]) {
        const json& id = value_of(value_of(receipt, "child_receipt"), "recipe_id");
        candidates = recipe_candidates(data_root, {{"params", {{"current_crafting_recipe_id", id}}}});
        if (!id.is_number_integer()) candidates = json::array();
    } else {
        auto [bound, request] = craft_request_node(data_root, node, snapshot, accepts, clock);
        candidates = recipe_candidates(data_root, bound);
        hold_request = std::move(request);
    }
    json selected = nullptr;
    const json& selection = value_of(snapshot, "supply_selection");
    const json& candidate = value_of(selection, "candidate");
    static const std::set<std::string> SELECTED = {"inspect", "owned", "eligible"};
    if (SELECTED.contains(value_text(value_of(selection, "status"))) && text_is(candidate, "kind", "native_craft")) {
        const json& id = value_of(candidate, "recipe_id");
        if (!id.is_number_integer() || id.get<std::int64_t>() < 0 || id.get<std::int64_t>() > 0xFFFFFFFFLL ||
            value_of(candidate, "route_id") != craft_route_id(static_cast<std::uint32_t>(id.get<std::int64_t>()))) {
            refuse(MSG_SUPPLY_IDENTITY);
        }
        selected = id;
    } else if (candidates.size() == 1) {
        selected = value_of(candidates[0], "id");
    }
    std::vector<json*> chosen;
    for (json& recipe : candidates) {
        if (!selected.is_null() && value_of(recipe, "id") == selected) chosen.push_back(&recipe);
    }
    if (chosen.size() != 1) refuse(MSG_UNIQUE_RECIPE);
    // Member by member: the candidates are this call's own, so the recipe is moved.
    json out = json::object();
    out["recipe"] = std::move(*chosen.front());
    out["hold_request"] = std::move(hold_request);
    return out;
}

const json& craft_sources(const std::filesystem::path& data_root) {
    // Every provider read and every panel read wants all four documents:
    // they are joined once per data root, as the documents themselves are
    // kept once loaded, and never dropped, so handing out a reference is safe.
    static base::KeptValues<std::filesystem::path, json> joined;
    return *joined.get(data_root, [&data_root] {
        json out = json::object();
        for (const auto& [key, file] : {std::pair{"declarations", DECLARATIONS_FILE}, std::pair{"recipes", RECIPES_FILE},
                                        std::pair{"ui-source", UI_SOURCE_FILE}, std::pair{"result-shapes", RESULT_SHAPES_FILE}}) {
            out[key] = *root_document(data_root, file).document;
        }
        return out;
    });
}

std::string craft_route_id(std::uint32_t recipe_id) { return "crafting:" + std::to_string(recipe_id); }

json recipe_candidates(const std::filesystem::path& data_root, const json& node) {
    const json& params = value_of(node, "params");
    const RootDocument recipes_file = root_document(data_root, RECIPES_FILE);
    const json& recipes = array_or_empty(value_of(*recipes_file.document, "recipes"));
    json out = json::array();
    const json& explicit_id = value_of(params, "current_crafting_recipe_id");
    if (whole(explicit_id)) {
        for (const json& recipe : recipes) {
            if (value_of(recipe, "id") == explicit_id) out.push_back(recipe);
        }
        return out;
    }
    json targets = array_or_empty(is_present(params, "targets") ? value_of(params, "targets") : value_of(value_of(params, "objective"), "targets"));
    const json& item = value_of(params, "item");
    if (item.is_object() && whole(value_of(item, "item_id"))) {
        const json& domain = value_of(item, "table_domain");
        const std::string name = domain.is_string() ? domain.get<std::string>() : "ConsumableSheet";
        std::string kind;
        if (name == "ConsumableSheet") kind = "item";
        if (name == "EquipmentSheet") kind = "equipment_id";
        if (name == "QuestFakeItemSheet") kind = "fakeitem_id";
        if (kind.empty()) return out;
        targets = json::array({{{"kind", kind}, {"table_data", {{"raw_id", item["item_id"]}}}}});
    }
    std::set<std::string> seen;
    for (const json& target : targets) {
        for (const json& recipe : recipes) {
            if (!produces(recipe, target)) continue;
            if (seen.insert(value_of(recipe, "id").dump()).second) out.push_back(recipe);
        }
    }
    return out;
}

json supply_eligibility(const json& scene, const json& recipe, const json& hold_request) {
    if (!text_is(scene, "stage", "detail") || !is_present(recipe, "id") || value_of(scene, "selected_recipe_id") != recipe["id"]) return nullptr;
    // The material rows themselves are the scene's; only what they decide is needed here.
    const mini_torvek::MaterialFacts materials = mini_torvek::material_facts(scene, recipe);
    const bool shortage = materials.shortage;
    bool constrained = false;
    if (const json& constraints = value_of(hold_request, "constraints"); constraints.is_object()) {
        for (const auto& [name, constraint] : constraints.items()) constrained = constrained || flag_is_true(constraint, "has_value");
    }
    const json& confirm = value_of(scene, "confirm");
    const json& disabled = value_of(confirm, "disabled");
    const json& level_low = value_of(scene, "facility_level_low");
    const json& decor_low = value_of(scene, "decor_score_insufficient");
    json eligible = nullptr;
    if (disabled == true || level_low == true || decor_low == true || shortage) {
        eligible = false;
    } else if (materials.complete && !constrained && disabled == false && mini_torvek::detail::event(confirm, "onclick") &&
               confirm.is_object() && confirm.contains("price") && level_low == false && decor_low == false) {
        eligible = true;
    }
    if (eligible.is_null()) return nullptr;
    const json& id = recipe["id"];
    // Member by member: the record is made at every read of a detail.
    json record = json::object();
    record["kind"] = "native_craft";
    record["route_id"] = id.is_number_unsigned() || id.is_number_integer() ? json(craft_route_id(id.get<std::uint32_t>())) : json(nullptr);
    record["recipe_id"] = id;
    record["eligible"] = eligible;
    record["identity_binding"] = "current native selected recipe and same-parent confirm/material/facility data";
    record["basis"] = "current selected crafting detail eligibility; ownership/goal/price still checked before input";
    record["material_shortage"] = shortage;
    record["source_refs"] = recipe_source_refs(recipe);
    return record;
}

json craft_return_ui(const std::filesystem::path& data_root, const json& current, const json& recipe, const json& scene,
                     const json& snapshot, const json& frame) {
    const json& sources = craft_sources(data_root);
    const json& ui_source = sources["ui-source"];
    const json& started = value_of(snapshot, "process_started_at");
    const json& owner = value_of(snapshot, "input_owner");
    // Member by member: a return record is made at every read of the screens.
    json record = json::object();
    record["source"] = RETURN_SOURCE;
    record["source_family"] = "native_craft";
    record["observed_at"] = value_of(scene, "observed_at");
    record["session_id"] = value_of(scene, "session_id");
    record["character_id"] = value_of(scene, "character_id");
    record["process_started_at"] =
        started.is_null() ? value_of(value_of(value_of(snapshot, "window_preflight"), "selected"), "process_started_at") : started;
    record["source_revision"] = value_of(current, "mmml_sha256");
    record["stable"] = flag_is_true(current, "stable");
    record["confirmed"] = false;
    record["recipe_id"] = value_of(recipe, "id");
    record["input_epoch"] = value_of(owner, "epoch");
    record["owner_proof"] = owner;
    record["key_receiver_confirmed"] = false;
    record["source_refs"] = recipe_source_refs(recipe);
    record["missing"] = json::array();
    const auto refuse = [&record](std::string_view reason) {
        record["missing"] = json::array({reason});
        return record;
    };
    if (!flag_is_true(current, "stable") || !has_text(current, "mmml_sha256") || current["mmml_sha256"] != value_of(ui_source, "source_sha256")) {
        return refuse(MSG_RETURN_REVISION);
    }
    const json& panels = value_of(current, "panels");
    if (value_of(panels, RESULT_PANEL).is_object()) return refuse(MSG_RETURN_RESULT);
    const ReturnSurface* surface = nullptr;
    for (const ReturnSurface& s : RETURN_SURFACES) {
        if (value_of(panels, s.panel).is_object()) {
            surface = &s;
            break;
        }
    }
    if (surface == nullptr) {
        const json& context = current_context(frame, snapshot);
        if ((!panels.is_object() || panels.empty()) && flag_is_true(context, "ok") && flag_is_true(context, "field_hud")) {
            record["surface"] = "hud";
            record["confirmed"] = true;
            record["panels_absent_confirmed"] = true;
            record["active_owned_panels"] = json::array();
            return record;
        }
        return refuse(MSG_RETURN_PANELS);
    }
    const json& panel = panels[std::string(surface->panel)];
    const mini_torvek::Model model(value_of(panel, "model"));
    const json& root = model.values(model.root());
    record["surface"] = surface->surface;
    record["panel_id"] = value_of(panel, "ui_pointer");
    record["ui_pointer"] = value_of(panel, "ui_pointer");
    record["window_id"] = value_of(value_of(panel, "layout"), "window_id");
    record["current_layout"] = value_of(panel, "layout");
    record["frame"] = frame;
    std::string control = surface->surface == "detail" ? "onclose" : "closeEvent";
    if (surface->surface == "detail" && value_of(panel, "recipe_id") != value_of(recipe, "id")) return refuse(MSG_RETURN_RECIPE);
    if (surface->surface == "facility") {
        const json& back = value_of(root, "canGoBack");
        if (!back.is_boolean()) return refuse(MSG_RETURN_CAN_GO_BACK);
        record["can_go_back"] = back;
        control = back.get<bool>() ? "backEvent" : "closeEvent";
    }
    const json& callback = value_of(root, surface->callback);
    if (!flag_is_true(callback, "event_present")) return refuse(MSG_RETURN_CALLBACK);
    const json* function = nullptr;
    for (const json& row : array_or_empty(value_of(ui_source, "functions"))) {
        if (value_of(row, "index") == surface->function) function = &row;
    }
    static const json none;
    json binding = json::object();
    binding["function"] = surface->function;
    binding["code_sha256"] = value_of(function != nullptr ? *function : none, "code_sha256");
    binding["callback"] = surface->callback;
    binding["control"] = control;
    record["confirmed"] = true;
    json& close = record["close"] = json::object();
    close["callback"] = callback;
    close["callback_event"] = callback;
    close["callback_name"] = surface->callback;
    close["control"] = control;
    close["enabled"] = true;
    close["closable"] = surface->surface == "detail" ? json(true) : json(nullptr);
    close["key"] = "ESC";
    close["static_source_pinned"] = binding;
    close["source_binding"] = std::move(binding);
    close["source_refs"] = record["source_refs"];
    close["basis"] = RETURN_BASIS;
    return record;
}

}  // namespace torvek2::craft

// ---- the provider ----

namespace torvek2::craft {

json craft_read_scene(const std::filesystem::path& data_root, const json& current, const json& recipe, std::int64_t width,
                      std::int64_t height) {
    return mini_torvek::scene_from_crafting(current, recipe, {static_cast<double>(width), static_cast<double>(height)}, &craft_sources(data_root),
                                            mini_torvek::CraftTargetRule::LayoutOnly);
}

namespace {

bool at_field_hud(const json& context) {
    return flag_is_true(context, "ok") && flag_is_true(context, "field_hud") && flag_is_true(value_of(context, "profile"), "visual_confirmed");
}

// A number of a JSON integer, or nothing.
std::optional<std::int64_t> whole_number(const json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    return value.get<std::int64_t>();
}

// The frame is this session's and character's capture of this window: the
// window's client size, which the image has.
std::pair<std::int64_t, std::int64_t> frame_viewport(const json& window, const cv::Mat& image, const json& frame, const json& session_id,
                                                     const json& character_id) {
    if (session_id.is_null() || character_id.is_null() || value_of(frame, "session_id") != session_id ||
        value_of(frame, "character_id") != character_id) {
        refuse(MSG_FRAME_OWNER);
    }
    if (!is_present(frame, "captured_at") || !is_present(frame, "window_signature")) refuse(MSG_FRAME_IDENTITY);
    const json& rect = value_of(window, "client_rect");
    if (!rect.is_array() || rect.size() != 4 || !whole_number(rect[0]) || !whole_number(rect[1]) || !whole_number(rect[2]) ||
        !whole_number(rect[3])) {
        refuse(MSG_FRAME_SIZE);
    }
    const std::int64_t width = rect[2].get<std::int64_t>() - rect[0].get<std::int64_t>();
    const std::int64_t height = rect[3].get<std::int64_t>() - rect[1].get<std::int64_t>();
    if (image.cols != width || image.rows != height) refuse(MSG_FRAME_SIZE);
    return {width, height};
}

// A result window's equipment rewards and the pointer proposal on its
// result (a gap in the scene when the target does not read).
void attach_result(json& scene, CurrentCraftSession& session, const json& current, const json& frame, const json& snapshot, base::Clock& clock) {
    scene["equipment_reward_bindings"] = objective_inventory::bind_crafting_equipment_rewards(session.sources().data_root, scene["result"], snapshot, clock);
    scene["result_observed_at"] = value_of(current, "observed_at");
    try {
        const json target = craft_result_target(session, scene, frame);
        const json view = result_pointer_view(target, scene["result"], value_of(current, "observed_at"), session.sources().data_root);
        json actual = frame;
        actual["input_owner"] = value_of(snapshot, "input_owner");
        actual["pending_input"] = value_of(snapshot, "pending_input");
        actual["pointer_probe_receipt"] = value_of(snapshot, "pointer_probe_receipt");
        scene["result_pointer"] = quest_ui_actions::prepare_pointer_proposal(session.sources().data_root, target, view, actual);
    } catch (const std::exception& e) {
        scene["missing"].push_back(std::string(MSG_RESULT_TARGET_PREFIX) + e.what());
    }
}

// The proof that the crafting window this node's press opened is gone and
// the field is back, with the result seen before under the same key.
json result_cleanup_proof(const json& node, const json& recipe, const json& pending, const json& frame, const json& owner, const json& prior) {
    const json& receipt = value_of(pending, "planner_receipt");
    const json& saved = value_of(value_of(receipt, "child_receipt"), "result_observations");
    return {{"node_id", value_of(node, "id")},
            {"recipe_id", value_of(recipe, "id")},
            {"operation_id", pending["operation_id"]},
            {"window_signature", frame.at("window_signature")},
            {"input_owner", owner},
            {"confirmed", true},
            {"active_crafting_ui_types", json::array()},
            {"result_ui_present", false},
            {"field_hud", true},
            {"basis", "current typed active UIInstanceHandleTable enumeration + current confirmed field HUD"},
            {"source_refs", recipe_source_refs(recipe)},
            {"prior_result_observation", prior},
            {"saved_result_observations", saved.is_array() ? saved : json::array()}};
}

}  // namespace

struct CraftObservationProvider::State {
    std::filesystem::path data_root;
    bool allow_process_read = false;
    CraftSessionFactory sessions;
    CraftReadHooks hooks;
    MaterialRequestCheck accepts;
    base::Clock* clock = nullptr;
    // The result history: one key and its last result observation.
    std::string history_key;
    json history_value;
};

CraftObservationProvider::CraftObservationProvider(std::filesystem::path data_root, bool allow_process_read, CraftSessionFactory sessions,
                                                   CraftReadHooks hooks, MaterialRequestCheck accepts, base::Clock& clock)
    : state_(std::make_unique<State>()) {
    state_->data_root = std::move(data_root);
    state_->allow_process_read = allow_process_read;
    if (!sessions) {
        mini_torvek::ReadSources below_root;
        below_root.data_root = state_->data_root;
        sessions = craft_session_factory({}, std::move(below_root));
    }
    state_->sessions = std::move(sessions);
    state_->hooks = std::move(hooks);
    state_->accepts = std::move(accepts);
    state_->clock = &clock;
}

CraftObservationProvider::~CraftObservationProvider() = default;

json CraftObservationProvider::history() const {
    json out = json::object();
    if (!state_->history_key.empty() && !state_->history_value.is_null()) out[state_->history_key] = state_->history_value;
    return out;
}

json CraftObservationProvider::operator()(const json& window, const json& node, const cv::Mat& image, const json& frame,
                                          const json& snapshot, CurrentCraftSession* session) {
    State& st = *state_;
    json out = {{"ok", false}, {"missing", json::array()}, {"source", PROVIDER_SOURCE}, {"game_inputs", 0}, {"live_verified", false}};
    try {
        // The frame is this session's and character's capture of this window.
        const json& session_id = value_of(snapshot, "session_id");
        const json& character_id = value_of(snapshot, "character_id");
        const auto viewport = frame_viewport(window, image, frame, session_id, character_id);
        const std::int64_t width = viewport.first, height = viewport.second;

        const json choice = craft_recipe_choice(st.data_root, node, snapshot, st.accepts, *st.clock);
        const json& recipe = choice.at("recipe");
        const json& hold_request = choice.at("hold_request");
        const json& pending = value_of(snapshot, "pending_input");
        const json& receipt = value_of(pending, "planner_receipt");
        const json& context = current_context(frame, snapshot);
        const json& owner = value_of(snapshot, "input_owner");

        json scene;
        json current = nullptr;
        const json* current_read = &current;  // the typed current read, wherever it is kept
        json return_ui = nullptr;
        const auto decorate = [&](json& s) {
            s["source"] = SCENE_SOURCE;
            s["observed_at"] = frame.at("captured_at");
            s["confirmed"] = true;
            s["session_id"] = session_id;
            s["character_id"] = character_id;
            s["viewport"] = {width, height};
            s["window_signature"] = frame.at("window_signature");
            s["input_owner"] = owner;
            s["recipe_id"] = value_of(recipe, "id");
            s["source_refs"] = recipe_source_refs(recipe);
            s["current_binding_kind"] = text_is(s, "stage", "detail") ? "typed current native recipe" : "source selection candidate";
            s["hold_request"] = hold_request;
        };
        const auto observation_fields = [&](json& row) {
            for (const char* key : {"source", "observed_at", "session_id", "character_id"}) row[key] = scene[key];
        };

        if (pending.is_null() && !flag_is_true(snapshot, "supply_ui_cleanup_required") && at_field_hud(context)) {
            // The menu key needs no read of the game's memory.
            scene = {{"stage", "field_hud"},
                     {"actions", {{"open", {{"kind", "key"}, {"key", "K"}, {"role", "craft.open"}}}}},
                     {"missing", json::array()}};
            decorate(scene);
        } else {
            if (!st.allow_process_read) refuse(MSG_READ_DISABLED);
            std::unique_ptr<CurrentCraftSession> opened;
            if (session == nullptr) {
                const json& pid = value_of(window, "pid");
                if (!whole_number(pid) || pid.get<std::int64_t>() <= 0) refuse("craft_window_pid");
                opened = st.sessions(pid.get<std::uint32_t>());
                if (!opened) refuse("craft_window_pid");
                session = opened.get();
            }
            current = session->current_crafting();
            scene = craft_read_scene(st.data_root, current, recipe, width, height);
            decorate(scene);
            const std::string phase = value_text(value_of(receipt, "phase"));
            if (!value_of(scene, "recipe_list").is_null() &&
                (value_of(value_of(scene, "actions"), "recipe").is_null() || phase == "craft.scroll" || phase == "craft.scroll.probe")) {
                try {
                    if (!st.hooks.attach_scroll) throw std::runtime_error("no native scroll reader");
                    // A copy: a scroll that fails leaves the scene as it was read.
                    scene = st.hooks.attach_scroll(*session, ScreenScene{scene}, current, node, snapshot, frame).record;
                } catch (const std::exception& e) {
                    scene["missing"].push_back(std::string(MSG_SCROLL_PREFIX) + e.what());
                }
            }
            if (text_is(scene, "stage", "result")) attach_result(scene, *session, current, frame, snapshot, *st.clock);
            return_ui = craft_return_ui(st.data_root, current, recipe, scene, snapshot, frame);
            try {
                if (!st.hooks.attach_close) throw std::runtime_error("no close geometry reader");
                return_ui = st.hooks.attach_close(*session, ReturnUi{return_ui}, frame).record;
            } catch (const std::exception& e) {
                if (!return_ui.contains("close_missing") || !return_ui["close_missing"].is_array()) return_ui["close_missing"] = json::array();
                return_ui["close_missing"].push_back(e.what());
            }
            session->assert_stable();
            // Kept in the result from here on; read there below.
            out["typed_current"] = std::move(current);
            current_read = &out["typed_current"];
            out["material_return_ui"] = std::move(return_ui);
        }
        if (scene.contains("scroll_observation") && scene["scroll_observation"].is_object()) observation_fields(scene["scroll_observation"]);
        if (scene.contains("material_requirements") && scene["material_requirements"].is_array()) {
            for (json& row : scene["material_requirements"]) {
                observation_fields(row);
                row["node_id"] = value_of(node, "id");
                row["confirmed"] = true;
            }
        }

        json evidence = supply_eligibility(scene, recipe, hold_request);
        json supply = json::array();
        if (!evidence.is_null()) {
            observation_fields(evidence);
            evidence["node_id"] = value_of(node, "id");
            supply.push_back(std::move(evidence));
        }

        // Only the latest key is kept; a result seen under another key is
        // never reported as this one's prior result.
        const std::string key = json::array({value_of(pending, "operation_id"), value_of(node, "id"), value_of(recipe, "id"),
                                             value_of(owner, "epoch"), session_id, character_id, frame.at("window_signature")})
                                    .dump();
        if (key != st.history_key) {
            st.history_key = key;
            st.history_value = nullptr;
        }
        const json prior = st.history_value;
        if (text_is(scene, "stage", "result")) {
            st.history_value = {{"source", scene["source"]},
                                {"observed_at", scene["observed_at"]},
                                {"session_id", session_id},
                                {"character_id", character_id},
                                {"ui_pointer", value_of(scene["result"], "ui_pointer")}};
        }

        const json& panels = value_of(*current_read, "panels");
        if (value_text(value_of(receipt, "phase")).starts_with("craft.") && is_present(receipt, "node_id") &&
            value_of(receipt, "node_id") == value_of(node, "id") && value_of(value_of(receipt, "child_receipt"), "recipe_id") == value_of(recipe, "id") &&
            is_present(pending, "operation_id") && flag_is_true(*current_read, "stable") && panels.is_object() && panels.empty() &&
            at_field_hud(context)) {
            json proof = result_cleanup_proof(node, recipe, pending, frame, owner, prior);
            observation_fields(proof);
            out["result_cleanup_evidence"] = json::array({std::move(proof)});
            scene["stage"] = "field_hud";
            scene["actions"] = json::object();
        }

        out["supply_evidence"] = std::move(supply);
        out["crafting"] = std::move(scene);
        out["ok"] = true;
    } catch (const std::exception& e) {
        out["ok"] = false;
        out["missing"].push_back(e.what());
    }
    return out;
}

}  // namespace torvek2::craft
