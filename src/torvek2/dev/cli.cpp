#include "torvek2/dev/cli.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <variant>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/json.hpp"
#include "base/kept_values.hpp"
#include "mini_torvek/core/paths.hpp"
#include "platform/process.hpp"
#include "torvek2/records/refusal.hpp"
#include "torvek2/run/arbeit_gap_matrix.hpp"
#include "torvek2/run/arbeit_graph.hpp"
#include "torvek2/records/planner_result.hpp"
#include "torvek2/records/records.hpp"
#include "torvek2/session/arbeit_runtime.hpp"
#include "torvek2/session/arbeit_wiring.hpp"
#include "torvek2/dev/caption_image.hpp"
#include "torvek2/session/continuous_runner.hpp"
#include "torvek2/dev/arbeit_coverage.hpp"
#include "torvek2/dev/catalog.hpp"
#include "torvek2/dev/scenario_commands.hpp"
#include "torvek2/records/source_integrity.hpp"
#include "torvek2/session/support_bundle.hpp"
#include "torvek2/planners/arbeit_operations.hpp"
#include "torvek2/planners/arbeit_targets.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2::cli {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace cli_detail {

constexpr std::string_view USAGE = "usage: torvek-quest [--version] [-h] <command> [options]";

// The ten live adapter types the engine's observation and input path is built from.
const char* const ADAPTERS[] = {"GameObserver",          "SourceUiObserver",           "SourceActionPort",
                                "MapObservationProvider", "CurrentContextReader",       "CurrentUILayoutReader",
                                "QuestStateObservationProvider", "LifeObservationProvider", "ProcessingObserver",
                                "BagRecoveryProvider"};
const char* const PHASES[] = {"travel_to_npc", "accept", "objective", "return_to_npc", "report", "deliver", "reward"};

// A usage error found after parsing (an explicit refusal of the table).
class UsageError : public RefusalAs<std::invalid_argument> {
public:
    using RefusalAs::RefusalAs;
};

// Key orders of the printed documents, as each document is laid out: an
// object lists its members in order, and a member whose value is an object
// or a one-element array gives the order inside it (or inside each element).
// Members a shape does not list follow in name order.
ordered in_order(const json& value, const ordered& shape) {
    if (value.is_object() && shape.is_object()) {
        ordered out = ordered::object();
        for (const auto& [key, inner] : shape.items()) {
            if (const auto it = value.find(key); it != value.end()) out[key] = in_order(*it, inner);
        }
        for (const auto& [key, inner] : value.items()) {
            if (!shape.contains(key)) out[key] = ordered(inner);
        }
        return out;
    }
    if (value.is_array() && shape.is_array() && shape.size() == 1) {
        ordered out = ordered::array();
        for (const json& element : value) out.push_back(in_order(element, shape[0]));
        return out;
    }
    return ordered(value);
}

const ordered& shape(std::string_view name);

// The shapes by name; a shape refers to another by its name in a text.
const std::map<std::string, std::string, std::less<>>& shape_texts() {
    static const std::map<std::string, std::string, std::less<>> texts = {
        {"denominator", R"({"observed_definitions": 0, "observed_objectives": 0, "fixed_total_assumption": 0,
                            "unknown_server_program_branches": 0})"},
        {"node", R"({"id": 0, "op": 0, "quest_id": 0, "quest_title": 0, "step_id": 0, "objective_index": 0,
                     "params": {"requires_field_hud": 0, "name": 0, "title": 0, "static_acceptance_candidate": 0, "conditions": 0,
                                "target_binding": 0, "role": 0, "target_id": 0, "binding": 0, "objective": 0, "targets": 0,
                                "display_hint": 0, "objective_counter_goal": 0, "runtime_semantics": 0, "semantic_status": 0,
                                "members": 0, "reward_group": 0},
                     "source_refs": [{"asset": 0, "quest_id": 0, "step_id": 0, "objective_index": 0, "note": 0}],
                     "requires": 0, "transition": 0})"},
        {"graph", R"({"schema": 0, "quest_id": 0, "title": 0, "static_name": 0, "source_fingerprint": 0, "nodes": ["node"],
                      "step_groups": [{"step_id": 0, "display_index": 0, "members": 0, "gate": 0, "precedence": 0, "branch_rule": 0}],
                      "objective_count": 0, "execution_policy": 0, "static_program_complete": 0, "game_tested": 0,
                      "runtime_source_lock": 0})"},
        {"audit_row", R"({"quest_id": 0, "node_id": 0, "op": 0, "empty_observation_result": 0, "reason": 0,
                          "source_refs_present": 0, "game_verified": 0})"},
        {"audit", R"({"denominator": "denominator", "compiled_graphs": 0, "operator_node_counts": 0, "nodes": ["audit_row"],
                      "unsafe_or_unhandled_empty_frame_results": ["audit_row"], "all_definition_representation_passed": 0,
                      "live_test_ready": 0, "meaning": 0})"},
        {"source_integrity", R"({"status": 0, "files": 0, "revision": 0, "implementation_fingerprint": 0, "meaning": 0})"},
        {"group", R"({"operator_types": 0, "nodes": 0})"},
        {"readiness", R"({"version": 0, "revision": 0, "scope": 0, "denominator": "denominator", "compiled_graphs": 0,
                          "compiled_nodes": 0, "operator_nodes": 0, "live_test_ready": 0,
                          "implementation_groups": {"concrete_planner": "group", "typed_state": "group",
                                                    "conditional_planner": "group", "proposal_bridge": "group"},
                          "whole_live_routes_ready": 0, "implementation_inventory": 0, "game_execution_performed": 0,
                          "input_default": 0,
                          "resources": {"arbeit-catalog.json": 0, "arbeit-ui-map.json": 0, "arbeit-movement-map.json": 0},
                          "user_test_start_available": 0, "user_test_start_requires_current_evidence": 0,
                          "phase_bindings": [{"phase": 0, "observation": 0, "action": 0}],
                          "blockers": [{"id": 0, "phases": 0, "detail": 0}], "supported": 0, "completion_policy": 0})"},
        {"envelope", R"({"ok": 0, "source": 0, "observed_at": 0, "body": 0, "error": 0})"},
        {"probe", R"({"connection": 0, "get_my_info": "envelope", "get_quests": "envelope", "get_items": "envelope",
                      "get_current_environment": "envelope", "get_activity": "envelope", "stopped_reading_after": 0,
                      "normalized_quests": {"source": 0, "observed_at": 0, "scope": 0, "uncertainty": 0, "quests": 0},
                      "readiness": "readiness"})"},
        {"execution", R"({"quest_id": 0, "title": 0, "status": 0, "reason": 0, "mode": 0, "cursor": 0, "node_count": 0,
                          "node": "node", "pending": 0, "recovery": 0, "active_pending": 0, "material_supply": 0,
                          "wait_contract": 0, "journal": 0})"},
        {"session_report", R"({"execution": "execution", "input_enabled": 0, "actual_window_preflight": 0,
                               "readiness": "readiness", "source_integrity": "source_integrity", "journal": 0,
                               "user_test_requested": 0, "process_read_enabled": 0, "foreground_recovery": 0})"},
        {"planner_result", R"({"status": 0, "reason": 0, "phase": 0})"},
        {"target_record", R"({"target_id": 0, "status": 0, "reason_codes": 0, "missing": 0, "point_client": 0,
                              "point_desktop": 0, "runtime_input_authorized": 0, "live_verified": 0, "gap": 0,
                              "source_refs": 0})"},
        {"search", R"([{"id": 0, "name": 0, "kind": 0, "source": 0, "status": 0}])"},
        {"inspection", R"({"source": 0, "changed": 0, "old_sha256": 0, "candidate_sha256": 0, "invalidate": 0, "applied": 0})"},
        {"update_impact", R"({"changed": 0, "capabilities": 0, "operations": 0, "runtime_operations": 0,
                              "runtime_quest_binding": 0, "quest_ids": 0, "requirements": 0, "unclassified": 0,
                              "required_action": 0, "modifies_files": 0})"},
        {"coverage_row", R"({"op": 0, "nodes": 0, "definition_basis": 0, "implementation_kind": 0, "observation_supplier": 0,
                             "input_path": 0, "effect_rule": 0, "remaining": 0, "listed": 0, "coordinates": 0,
                             "input_connected": 0, "live_effect_verified": 0, "live_recovery_verified": 0,
                             "live_test_ready": 0})"},
        {"observation", R"({"id": 0, "key": 0, "value": 0, "source": 0, "source_version": 0, "observed_at": 0, "scope": 0,
                            "session": 0, "confidence": 0, "uncertainty": 0})"},
        {"checkpoint", R"({"schema": 0, "mode": 0, "session": 0, "fixture_id": 0, "fixture_fingerprint": 0,
                           "catalog_fingerprint": 0, "epoch": 0, "adapter_cursor": 0, "cursor": 0, "recovery": 0,
                           "inflight": {"id": 0, "action": 0, "history_start": 0},
                           "receipts": [{"operation_id": 0, "action": 0, "status": 0, "effect_observations": 0, "count": 0,
                                         "details": 0}],
                           "events": [{"sequence": 0, "kind": 0, "reason": 0, "cursor": 0, "recovery": 0}],
                           "status": 0, "reason": 0, "paused": 0, "cancelled": 0, "history": ["observation"], "goal": 0,
                           "real_game_completed": 0, "game_input_count": 0})"},
        {"implementation_coverage", R"({"schema": 0, "denominator": "denominator", "runtime_rows": ["coverage_row"],
                                        "runtime_only_operator_types": 0, "graphs": 0, "nodes": 0, "operator_types": 0,
                                        "rows": ["coverage_row"],
                                        "groups": {"concrete_planner": "group", "typed_state": "group",
                                                   "conditional_planner": "group", "proposal_bridge": "group"},
                                        "whole_live_routes_ready": 0, "live_verified_routes": 0, "meaning": 0})"},
    };
    return texts;
}

// A shape with the names inside it replaced by the shapes they name.
ordered resolved(const ordered& text_shape) {
    if (text_shape.is_string()) return shape(text_shape.get<std::string>());
    ordered out = text_shape;
    if (text_shape.is_object()) {
        for (auto& [key, inner] : out.items()) inner = resolved(inner);
    } else if (text_shape.is_array()) {
        for (auto& inner : out) inner = resolved(inner);
    }
    return out;
}

const ordered& shape(std::string_view name) {
    // Kept for the process (the printed shapes never change, hence the one
    // stamp); a shape resolves the shapes it names, so it is built outside
    // the table's lock, and the first one kept is the one every caller gets.
    static base::StampedValues<std::string, std::monostate, ordered> shapes;
    const std::string key(name);
    if (const auto kept = shapes.find(key, {})) return *kept;
    const auto text = shape_texts().find(name);
    if (text == shape_texts().end()) throw std::logic_error("no printed shape " + key);
    return *shapes.keep(key, {}, std::make_shared<const ordered>(resolved(ordered::parse(text->second))));
}

// `value` in the order of the shape named `name`.
ordered in_shape(const json& value, std::string_view name) { return in_order(value, shape(name)); }

void emit(std::ostream& out, const ordered& value) {
    base::CanonicalStyle style;
    style.compact = false;
    style.ensure_ascii = false;
    style.indent = 2;
    out << base::dump_in_order(value, style) << "\n";
    out.flush();
}

// One compact line, flushed, in the printed shape's order.
void emit_line(std::ostream& out, const ordered& value) {
    base::CanonicalStyle style;
    style.ensure_ascii = false;
    out << base::dump_in_order(value, style) << std::endl;
}

// A folder a developer command writes into: created link-free, refused
// (with its message) when any part of it is a link.
fs::path writable_folder(const std::string& given) { return mini_torvek::contained_directory(fs::absolute(fs::path(given))); }

NodePlanner audit_planner(const fs::path& root) {
    auto hooks = std::make_shared<PlannerHooks>();
    HoldHooks hold;
    hold.data_root = root;
    install_queries(*hooks, hold);
    return [hooks](const PlanRequest& r) { return PlannerResult::from_json(plan_operation(r.node, r.snapshot, r.receipt, *hooks)); };
}

json audit_of(const fs::path& root) { return audit(compile_all(load_catalog(root)), audit_planner(root)); }

int arbeit_run(const fs::path& root, std::optional<fs::path> storage, std::int64_t quest_id, std::ostream& out,
               const Components& components) {
    // Ctrl+C while running: the runner stops; nothing is printed for it. The
    // watch comes before the session and the runner, so every thread made
    // for the run holds the signal back and none is ended by it.
    std::atomic<bool> interrupted{false};
    std::mutex running_lock;
    ContinuousRunner* running = nullptr;
    platform::TerminationWatch watch([&](int) {
        interrupted.store(true);
        std::lock_guard lock(running_lock);
        if (running != nullptr) running->stop();
    });
    PreparationOptions options;
    options.engine_root = root;
    options.storage = storage;
    if (components.live_session) components.live_session(options);
    PreparationSession session(std::move(options));
    json last;
    {
        ContinuousRunner runner(session, 1.0, [](const fs::path& folder) { return export_support_bundle(folder); });
        {
            std::lock_guard lock(running_lock);
            running = &runner;
        }
        runner.start(quest_id, false);
        while (true) {
            json result = runner.results.pop();
            if (interrupted.load()) {
                last = {{"execution", {{"status", "paused"}, {"reason", "keyboard_interrupt"}}}, {"input_enabled", false}};
                break;
            }
            emit_line(out, in_shape(result, "session_report"));
            last = std::move(result);
            if (!flag_is_true(value_of(last, "continuous_runner"), "observing")) break;
        }
        runner.close();
        runner.wait_closed();
        std::lock_guard lock(running_lock);
        running = nullptr;
    }
    return text_is(value_of(last, "execution"), "status", "complete") ? 0 : 2;
}

// The offline OCR reader with its shipped models, checked when first made.
class OfflineCaptionReader final : public CaptionReader {
public:
    json read(const cv::Mat& image) override { return ocr_rows_json(ocr_.read(image)); }

private:
    OfflineOCR ocr_;
};

}  // namespace cli_detail

namespace cd = cli_detail;

Components installed_components() {
    Components components;
    components.ocr = []() -> std::unique_ptr<CaptionReader> { return std::make_unique<cd::OfflineCaptionReader>(); };
    return components;
}

namespace cli_detail {

// The tool's command line: each subcommand and the values its options take.
struct Commands {
    CLI::App* run = nullptr;
    std::string scenario = "bag-resume";
    std::string journal;
    bool resume = false;
    CLI::App* check = nullptr;
    CLI::App* search = nullptr;
    std::string query;
    CLI::App* impact = nullptr;
    std::string impact_source;
    std::string candidate;
    CLI::App* coverage = nullptr;
    CLI::App* status = nullptr;
    CLI::App* arbeit_coverage = nullptr;
    CLI::App* gaps = nullptr;
    std::int64_t gaps_quest = 0;
    CLI::Option* gaps_quest_option = nullptr;
    CLI::App* arbeit_impact = nullptr;
    std::vector<std::string> impact_paths;
    CLI::App* prepare = nullptr;
    std::int64_t prepare_quest = 0;
    std::string prepare_storage;
    CLI::App* arbeit_run = nullptr;
    std::int64_t run_quest = 0;
    std::string run_storage;
    CLI::App* graph = nullptr;
    std::int64_t graph_quest = 0;
    CLI::App* audit = nullptr;
    CLI::App* engine_check = nullptr;
    CLI::App* ocr_smoke = nullptr;
    CLI::App* probe = nullptr;
    std::string probe_cli = std::string(DEFAULT_CLI_PATH);
    std::string evidence_dir;
    CLI::App* plan = nullptr;
    std::string phase;
    CLI::App* gui = nullptr;
    CLI::App* ui_smoke = nullptr;
};

// Declares every subcommand and option on `app`, bound to `c`.
void declare_commands(CLI::App& app, Commands& c) {
    c.run = app.add_subcommand("run", "Run an explicitly synthetic scenario");
    c.run->add_option("--scenario", c.scenario);
    c.run->add_option("--journal", c.journal);
    c.run->add_flag("--resume", c.resume);
    c.check = app.add_subcommand("check", "Check local resource integrity and catalog bindings");
    c.search = app.add_subcommand("search", "");
    c.search->add_option("query", c.query);
    c.impact = app.add_subcommand("impact", "");
    c.impact->add_option("source", c.impact_source)->required();
    c.impact->add_option("--candidate", c.candidate);
    c.coverage = app.add_subcommand("coverage", "");
    c.status = app.add_subcommand("arbeit-status", "Actual integration coverage and exact live-test blockers");
    c.arbeit_coverage =
        app.add_subcommand("arbeit-coverage", "Numeric code coverage separate from live execution readiness");
    c.gaps = app.add_subcommand("arbeit-gaps", "Read the requirement-based objective/gap matrix; no game access");
    c.gaps_quest_option = c.gaps->add_option("--quest-id", c.gaps_quest);
    c.arbeit_impact = app.add_subcommand("arbeit-impact",
                                         "Read-only source replacement impact on operations, quests and requirements");
    c.arbeit_impact->add_option("paths", c.impact_paths)->required();
    c.prepare = app.add_subcommand("arbeit-prepare",
                                   "Create a durable live preparation journal; incomplete preflight cannot send input");
    c.prepare->add_option("--quest-id", c.prepare_quest)->required();
    c.prepare->add_option("--storage", c.prepare_storage);
    c.arbeit_run =
        app.add_subcommand("arbeit-run", "Continue the real graph until attention/stop; game input stays OFF");
    c.arbeit_run->add_option("--quest-id", c.run_quest)->required();
    c.arbeit_run->add_option("--storage", c.run_storage);
    c.graph = app.add_subcommand("arbeit-graph", "Compile one source-selected quest using the common compiler");
    c.graph->add_option("quest_id", c.graph_quest)->required();
    c.audit = app.add_subcommand("arbeit-audit", "Exhaustive definition/objective/operator binding audit");
    c.engine_check = app.add_subcommand(
        "engine-check", "Import all actual adapters and check the complete graph/resource set without game access");
    c.ocr_smoke = app.add_subcommand("ocr-smoke", "Read a generated local caption with bundled OCR; no game capture");
    c.probe = app.add_subcommand("arbeit-probe", "One-shot official read-only query; never sends game actions");
    c.probe->add_option("--cli", c.probe_cli);
    c.probe->add_option("--evidence-dir", c.evidence_dir);
    c.plan = app.add_subcommand("arbeit-plan",
                                "Exercise source-bound planners with no current frame (reports missing evidence)");
    c.plan->add_option("phase", c.phase)
        ->required()
        ->check(CLI::IsMember(std::vector<std::string>(std::begin(PHASES), std::end(PHASES))));
    c.gui = app.add_subcommand("gui", "");
    c.ui_smoke = app.add_subcommand("ui-smoke", "Construct and exercise local Tk UI, then close only this window");
}

// The generated caption read back by the offline reader.
int ocr_smoke(std::ostream& out, std::ostream& err, const Components& components) {
    if (!components.ocr) {
        err << MSG_NO_OCR_READER << "\n";
        return 1;
    }
    const cv::Mat image = caption_image(std::string(SMOKE_CAPTION), 640, 240, 120, 70, 64);
    const json rows = components.ocr()->read(image);
    bool found = false;
    for (const json& row : rows) {
        std::string text = value_text(value_of(row, "text"));
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
        found = found || text.find(SMOKE_CAPTION) != std::string::npos;
    }
    ordered document;
    document["mode"] = "generated_offline_pixels";
    document["game_capture"] = false;
    document["rows"] = rows;
    emit(out, document);
    return found ? 0 : 2;
}

// The engine's commands over the data root (the quest engine's graphs,
// readiness, preparation and probes); nothing when the line named another.
std::optional<int> engine_command(const CLI::App& app, const Commands& c, const fs::path& root, std::ostream& out,
                                  std::ostream& err, const Components& components) {
    if (app.got_subcommand(c.ocr_smoke)) return ocr_smoke(out, err, components);
    if (app.got_subcommand(c.engine_check)) {
        json report = audit_of(root);
        const bool passed = flag_is_true(report, "all_definition_representation_passed");
        report.erase("nodes");
        ordered document = in_shape(report, "audit");
        document["resource_integrity"] = in_shape(check_sources(root), "source_integrity");
        document["adapters_imported"] = ADAPTERS;
        document["game_access"] = false;
        emit(out, document);
        return passed ? 0 : 2;
    }
    if (app.got_subcommand(c.status)) {
        emit(out, in_shape(readiness(root, coverage().to_json().value("groups", json::array())), "readiness"));
        return 0;
    }
    if (app.got_subcommand(c.arbeit_coverage)) {
        emit(out, in_shape(coverage().to_json(), "implementation_coverage"));
        return 0;
    }
    if (app.got_subcommand(c.gaps)) {
        const ordered matrix = load_gap_matrix(root);
        emit(out, c.gaps_quest_option->count() > 0 ? filter_quest(matrix, c.gaps_quest) : matrix);
        return 0;
    }
    if (app.got_subcommand(c.arbeit_impact)) {
        emit(out, in_shape(update_impact(c.impact_paths), "update_impact"));
        return 0;
    }
    if (app.got_subcommand(c.prepare)) {
        PreparationOptions options;
        options.engine_root = root;
        if (!c.prepare_storage.empty()) options.storage = writable_folder(c.prepare_storage);
        if (components.live_session) components.live_session(options);
        PreparationSession session(std::move(options));
        json report;
        try {
            report = session.request_start(c.prepare_quest, false);
        } catch (...) {
            session.close();
            throw;
        }
        session.close();
        emit(out, in_shape(report, "session_report"));
        return 2;
    }
    if (app.got_subcommand(c.arbeit_run)) {
        std::optional<fs::path> storage;
        if (!c.run_storage.empty()) storage = writable_folder(c.run_storage);
        return arbeit_run(root, storage, c.run_quest, out, components);
    }
    if (app.got_subcommand(c.graph)) {
        const json bundle = compile_all(load_catalog(root));
        for (const json& g : bundle.at("graphs")) {
            if (value_of(g, "quest_id") == json(c.graph_quest)) {
                emit(out, in_shape(g, "graph"));
                return 0;
            }
        }
        throw UsageError(std::string(MSG_QUEST_NOT_PRESENT));
    }
    if (app.got_subcommand(c.audit)) {
        emit(out, in_shape(audit_of(root), "audit"));
        return 0;
    }
    if (app.got_subcommand(c.probe)) {
        const fs::path evidence =
            c.evidence_dir.empty() ? paths::user_data() / READONLY_EVIDENCE_FOLDER : fs::path(c.evidence_dir);
        const json record = probe(c.probe_cli, writable_folder(evidence.string()),
                                  readiness(root, coverage().to_json().value("groups", json::array())));
        emit(out, in_shape(record, "probe"));
        return 0;
    }
    if (app.got_subcommand(c.plan)) {
        const json result = plan_phase(live_phase_planners(root), c.phase, nullptr, nullptr, nullptr, nullptr, nullptr);
        emit(out, in_shape(result, result.contains("target_id") ? "target_record" : "planner_result"));
        return 0;
    }
    return std::nullopt;
}

// The catalog's commands (the synthetic scenario, the resource check, search,
// impact and coverage); nothing when the line named another.
std::optional<int> catalog_command(const CLI::App& app, const Commands& c, const fs::path& root, const Catalog& catalog,
                                   const std::string& version, std::ostream& out) {
    if (app.got_subcommand(c.run)) {
        const fs::path journal_path = c.journal.empty() ? paths::user_data() / "last-run.json" : fs::path(c.journal);
        const ScenarioRun result = run_scenario(root, catalog, c.scenario, journal_path, c.resume);
        emit(out, in_shape(result.document, "checkpoint"));
        return result.complete ? 0 : 2;
    }
    if (app.got_subcommand(c.check)) {
        emit(out, check_summary(catalog, version));
        return 0;
    }
    if (app.got_subcommand(c.search)) {
        emit(out, in_shape(catalog.search(c.query, 100), "search"));
        return 0;
    }
    if (app.got_subcommand(c.impact)) {
        if (!c.candidate.empty()) {
            emit(out, in_shape(catalog.inspect_update(c.impact_source, c.candidate), "inspection"));
        } else {
            emit(out, ordered(catalog.impact({c.impact_source})));
        }
        return 0;
    }
    if (app.got_subcommand(c.coverage)) {
        emit(out, catalog.coverage());
        return 0;
    }
    return std::nullopt;
}

}  // namespace cli_detail

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const Components& components) {
    std::string version;
    try {
        version = build_identity().version;
    } catch (const std::exception& e) {
        err << e.what() << "\n";
        return 1;
    }
    CLI::App app{"Torvek 27호 " + version + " · 아르바이트 실행 준비", "torvek-quest"};
    app.set_version_flag("--version", version);
    app.require_subcommand(0, 1);
    cd::Commands commands;
    cd::declare_commands(app, commands);

    const auto usage = [&err](const std::string& message) {
        err << cd::USAGE << "\n" << "torvek-quest: error: " << message << "\n";
        return 2;
    };
    try {
        std::vector<std::string> reversed(args.rbegin(), args.rend());
        app.parse(reversed);
    } catch (const CLI::CallForVersion&) {
        out << version << "\n";
        return 0;
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        out << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::ParseError& e) {
        return usage(e.what());
    }

    try {
        const fs::path root = paths::root();
        const Catalog catalog(root);  // loaded and verified before every command
        if (const std::optional<int> code = cd::engine_command(app, commands, root, out, err, components)) return *code;
        if (app.get_subcommands().empty() || app.got_subcommand(commands.gui) ||
            app.got_subcommand(commands.ui_smoke)) {
            err << MSG_NO_WORKBENCH << "\n";
            return 1;
        }
        if (const std::optional<int> code = cd::catalog_command(app, commands, root, catalog, version, out))
            return *code;
        return usage("no command");
    } catch (const cd::UsageError& e) {
        return usage(e.what());
    } catch (const CommandUsageError& e) {
        return usage(e.what());
    } catch (const std::exception& e) {
        err << e.what() << "\n";
        return 1;
    }
}

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return main(args, std::cout, std::cerr);
}

}  // namespace torvek2::cli
