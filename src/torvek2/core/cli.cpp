#include "torvek2/core/cli.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/json.hpp"
#include "mini_torvek/core/paths.hpp"
#include "platform/process.hpp"
#include "torvek2/core/arbeit_gap_matrix.hpp"
#include "torvek2/core/arbeit_graph.hpp"
#include "torvek2/core/records.hpp"
#include "torvek2/core/arbeit_runtime.hpp"
#include "torvek2/core/caption_image.hpp"
#include "torvek2/core/continuous_runner.hpp"
#include "torvek2/core/dev/arbeit_coverage.hpp"
#include "torvek2/core/dev/catalog.hpp"
#include "torvek2/core/dev/scenario_commands.hpp"
#include "torvek2/core/source_integrity.hpp"
#include "torvek2/core/support_bundle.hpp"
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
class UsageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

void emit(std::ostream& out, const ordered& value) {
    base::CanonicalStyle style;
    style.compact = false;
    style.ensure_ascii = false;
    style.indent = 2;
    out << base::dump_in_order(value, style) << "\n";
    out.flush();
}
void emit(std::ostream& out, const json& value) { emit(out, ordered(value)); }

void emit_line(std::ostream& out, const json& value) {
    base::CanonicalStyle style;
    style.ensure_ascii = false;
    out << base::dump_canonical(value, style) << std::endl;
}

// A folder a developer command writes into: created link-free, refused
// (with its message) when any part of it is a link.
fs::path writable_folder(const std::string& given) { return mini_torvek::contained_directory(fs::absolute(fs::path(given))); }

NodePlanner audit_planner() {
    auto hooks = std::make_shared<PlannerHooks>();
    install_queries(*hooks);
    return [hooks](const json& node, const json& snapshot, const json& receipt) { return plan_operation(node, snapshot, receipt, *hooks); };
}

json audit_of(const fs::path& root) { return audit(compile_all(load_catalog(root)), audit_planner()); }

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
        ContinuousRunner runner(session, 1.0, [](const fs::path& folder) { return json(export_support_bundle(folder)); });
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
            emit_line(out, result);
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

    CLI::App* run = app.add_subcommand("run", "Run an explicitly synthetic scenario");
    std::string scenario = "bag-resume";
    std::string journal;
    bool resume = false;
    run->add_option("--scenario", scenario);
    run->add_option("--journal", journal);
    run->add_flag("--resume", resume);
    CLI::App* check = app.add_subcommand("check", "Check local resource integrity and catalog bindings");
    CLI::App* search = app.add_subcommand("search", "");
    std::string query;
    search->add_option("query", query);
    CLI::App* impact = app.add_subcommand("impact", "");
    std::string impact_source;
    std::string candidate;
    impact->add_option("source", impact_source)->required();
    impact->add_option("--candidate", candidate);
    CLI::App* coverage_cmd = app.add_subcommand("coverage", "");
    CLI::App* status = app.add_subcommand("arbeit-status", "Actual integration coverage and exact live-test blockers");
    CLI::App* arbeit_coverage = app.add_subcommand("arbeit-coverage", "Numeric code coverage separate from live execution readiness");
    CLI::App* gaps = app.add_subcommand("arbeit-gaps", "Read the requirement-based objective/gap matrix; no game access");
    std::int64_t gaps_quest = 0;
    CLI::Option* gaps_quest_option = gaps->add_option("--quest-id", gaps_quest);
    CLI::App* arbeit_impact =
        app.add_subcommand("arbeit-impact", "Read-only source replacement impact on operations, quests and requirements");
    std::vector<std::string> impact_paths;
    arbeit_impact->add_option("paths", impact_paths)->required();
    CLI::App* prepare =
        app.add_subcommand("arbeit-prepare", "Create a durable live preparation journal; incomplete preflight cannot send input");
    std::int64_t prepare_quest = 0;
    std::string prepare_storage;
    prepare->add_option("--quest-id", prepare_quest)->required();
    prepare->add_option("--storage", prepare_storage);
    CLI::App* arbeit_run = app.add_subcommand("arbeit-run", "Continue the real graph until attention/stop; game input stays OFF");
    std::int64_t run_quest = 0;
    std::string run_storage;
    arbeit_run->add_option("--quest-id", run_quest)->required();
    arbeit_run->add_option("--storage", run_storage);
    CLI::App* graph = app.add_subcommand("arbeit-graph", "Compile one source-selected quest using the common compiler");
    std::int64_t graph_quest = 0;
    graph->add_option("quest_id", graph_quest)->required();
    CLI::App* audit_cmd = app.add_subcommand("arbeit-audit", "Exhaustive definition/objective/operator binding audit");
    CLI::App* engine_check =
        app.add_subcommand("engine-check", "Import all actual adapters and check the complete graph/resource set without game access");
    CLI::App* ocr_smoke = app.add_subcommand("ocr-smoke", "Read a generated local caption with bundled OCR; no game capture");
    CLI::App* probe_cmd = app.add_subcommand("arbeit-probe", "One-shot official read-only query; never sends game actions");
    std::string probe_cli = std::string(DEFAULT_CLI_PATH);
    std::string evidence_dir;
    probe_cmd->add_option("--cli", probe_cli);
    probe_cmd->add_option("--evidence-dir", evidence_dir);
    CLI::App* plan = app.add_subcommand("arbeit-plan", "Exercise source-bound planners with no current frame (reports missing evidence)");
    std::string phase;
    plan->add_option("phase", phase)->required()->check(CLI::IsMember(std::vector<std::string>(std::begin(cd::PHASES), std::end(cd::PHASES))));
    CLI::App* gui = app.add_subcommand("gui", "");
    CLI::App* ui_smoke = app.add_subcommand("ui-smoke", "Construct and exercise local Tk UI, then close only this window");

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

        if (app.got_subcommand(ocr_smoke)) {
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
            cd::emit(out, document);
            return found ? 0 : 2;
        }
        if (app.got_subcommand(engine_check)) {
            json report = cd::audit_of(root);
            const bool passed = flag_is_true(report, "all_definition_representation_passed");
            report.erase("nodes");
            ordered document = ordered(report);
            document["resource_integrity"] = check_sources(root);
            document["adapters_imported"] = cd::ADAPTERS;
            document["game_access"] = false;
            cd::emit(out, document);
            return passed ? 0 : 2;
        }
        if (app.got_subcommand(status)) {
            cd::emit(out, readiness(root, coverage().to_json().value("groups", json::array())));
            return 0;
        }
        if (app.got_subcommand(arbeit_coverage)) {
            cd::emit(out, coverage().to_json());
            return 0;
        }
        if (app.got_subcommand(gaps)) {
            const json matrix = load_gap_matrix(root);
            cd::emit(out, gaps_quest_option->count() > 0 ? filter_quest(matrix, gaps_quest) : matrix);
            return 0;
        }
        if (app.got_subcommand(arbeit_impact)) {
            cd::emit(out, update_impact(impact_paths));
            return 0;
        }
        if (app.got_subcommand(prepare)) {
            PreparationOptions options;
            options.engine_root = root;
            if (!prepare_storage.empty()) options.storage = cd::writable_folder(prepare_storage);
            if (components.live_session) components.live_session(options);
            PreparationSession session(std::move(options));
            json report;
            try {
                report = session.request_start(prepare_quest, false);
            } catch (...) {
                session.close();
                throw;
            }
            session.close();
            cd::emit(out, report);
            return 2;
        }
        if (app.got_subcommand(arbeit_run)) {
            std::optional<fs::path> storage;
            if (!run_storage.empty()) storage = cd::writable_folder(run_storage);
            return cd::arbeit_run(root, storage, run_quest, out, components);
        }
        if (app.got_subcommand(graph)) {
            const json bundle = compile_all(load_catalog(root));
            for (const json& g : bundle.at("graphs")) {
                if (value_of(g, "quest_id") == json(graph_quest)) {
                    cd::emit(out, g);
                    return 0;
                }
            }
            throw cd::UsageError(std::string(MSG_QUEST_NOT_PRESENT));
        }
        if (app.got_subcommand(audit_cmd)) {
            cd::emit(out, cd::audit_of(root));
            return 0;
        }
        if (app.got_subcommand(probe_cmd)) {
            const fs::path evidence = evidence_dir.empty() ? paths::user_data() / READONLY_EVIDENCE_FOLDER : fs::path(evidence_dir);
            cd::emit(out, probe(probe_cli, cd::writable_folder(evidence.string()), readiness(root, coverage().to_json().value("groups", json::array()))));
            return 0;
        }
        if (app.got_subcommand(plan)) {
            PhasePlanners planners;
            cd::emit(out, plan_phase(planners, phase, nullptr, nullptr, nullptr, nullptr, nullptr));
            return 0;
        }
        if (app.get_subcommands().empty() || app.got_subcommand(gui) || app.got_subcommand(ui_smoke)) {
            err << MSG_NO_WORKBENCH << "\n";
            return 1;
        }
        if (app.got_subcommand(run)) {
            const fs::path journal_path = journal.empty() ? paths::user_data() / "last-run.json" : fs::path(journal);
            const ScenarioRun result = run_scenario(root, catalog, scenario, journal_path, resume);
            cd::emit(out, result.document);
            return result.complete ? 0 : 2;
        }
        if (app.got_subcommand(check)) {
            cd::emit(out, check_summary(catalog, version));
            return 0;
        }
        if (app.got_subcommand(search)) {
            cd::emit(out, catalog.search(query, 100));
            return 0;
        }
        if (app.got_subcommand(impact)) {
            if (!candidate.empty()) {
                cd::emit(out, catalog.inspect_update(impact_source, candidate));
            } else {
                cd::emit(out, json(catalog.impact({impact_source})));
            }
            return 0;
        }
        if (app.got_subcommand(coverage_cmd)) {
            cd::emit(out, catalog.coverage());
            return 0;
        }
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
