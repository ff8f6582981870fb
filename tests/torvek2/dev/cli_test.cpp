// The developer command line called in-process over a copy of the shipped
// data as the engine root: the version and usage paths that never load the
// catalog, a changed snapshot failing every known command, the synthetic
// run and its journal, the live preparation, graph, audit and impact
// commands, and folders given to it that hold a link; and the program's
// continuous run on the fixture quest session ended by an interrupt.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include "base/atomic_file.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/dev/cli.hpp"
#include "torvek2/dev/scenario_commands.hpp"
#include "torvek2/session/support_bundle.hpp"
#include "torvek2/planners/arbeit_targets.hpp"
#include "torvek2/ui/paths.hpp"

namespace torvek2 {
namespace cli_test {

using json = nlohmann::json;
namespace fs = std::filesystem;

struct Result {
    int status = 0;
    std::string out;
    std::string err;
    json document() const { return json::parse(out); }
};

struct Engine {
    Engine() {
        fs::create_directories(root);
        fs::copy(fs::path(TORVEK_SOURCE_DIR) / "data", root / "data", fs::copy_options::recursive);
    }
    Result run(const std::vector<std::string>& args) const {
        std::ostringstream out;
        std::ostringstream err;
        Result r;
        r.status = cli::main(args, out, err);
        r.out = out.str();
        r.err = err.str();
        return r;
    }
    fixtures::TempDir dir;
    fs::path root = dir / "engine";
    paths::RootSourceScope scope{[r = root] { return r; }};
};

TEST(QuestCli, VersionAndUsageErrorsNeverLoadTheCatalog) {
    Engine e;
    // A changed snapshot fails every command that loads the catalog.
    const fs::path snapshot = e.root / "data" / "snapshots" / "quest-catalog.json";
    base::write_file_atomic(snapshot, base::read_file(snapshot) + " ");

    const Result version = e.run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, build_identity().version + "\n");

    const struct {
        std::vector<std::string> args;
    } usage[] = {{{"no-such-command"}}, {{"arbeit-graph", "twelve"}}, {{"arbeit-plan", "dance"}}, {{"arbeit-prepare"}}};
    for (const auto& c : usage) {
        const Result r = e.run(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_TRUE(r.out.empty()) << c.args[0];
        EXPECT_TRUE(r.err.starts_with("usage: torvek-quest")) << r.err;
    }

    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"check"}, {"search"}, {"coverage"}, {"engine-check"}, {"arbeit-audit"}, {"arbeit-gaps"}, {"gui"}, {"ocr-smoke"},
             {"run", "--journal", (e.dir / "j.json").string()}}) {
        const Result r = e.run(args);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_TRUE(r.out.empty()) << args[0];
        EXPECT_NE(r.err.find("Source changed; review impact before execution: "), std::string::npos) << args[0] << ": " << r.err;
    }
}

TEST(QuestCli, TheHelpNamesTheProductAndTheCommands) {
    Engine e;
    const Result help = e.run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Torvek 27호 " + build_identity().version + " · 아르바이트 실행 준비"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Continue the real graph until attention/stop; game input stays OFF"), std::string::npos);
}

TEST(QuestCli, ASyntheticRunKeepsItsJournalAndResumesFromIt) {
    Engine e;
    const fs::path journal = e.dir / "runs" / "run.json";
    fs::create_directories(journal.parent_path());
    const Result unknown = e.run({"run", "--scenario", "no-such-scenario", "--journal", journal.string()});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find(MSG_UNKNOWN_SCENARIO), std::string::npos);
    EXPECT_TRUE(unknown.out.empty());

    const Result first = e.run({"run", "--scenario", "bag-resume", "--journal", journal.string()});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.document()["status"], "simulated_complete");
    EXPECT_NE(first.out.find("\n  \""), std::string::npos);  // two-space indentation

    const Result again = e.run({"run", "--scenario", "bag-resume", "--journal", journal.string()});
    EXPECT_EQ(again.status, 2);
    EXPECT_NE(again.err.find(MSG_JOURNAL_EXISTS), std::string::npos);
    EXPECT_TRUE(again.out.empty());

    const Result resumed = e.run({"run", "--resume", "--journal", journal.string()});
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.document()["status"], "simulated_complete");
}

TEST(QuestCli, CatalogCommandsAnswerAndRefuseAsDocumented) {
    Engine e;
    const Result check = e.run({"check"});
    ASSERT_EQ(check.status, 0) << check.err;
    std::vector<std::string> keys;
    const nlohmann::ordered_json summary = nlohmann::ordered_json::parse(check.out);
    for (const auto& [k, v] : summary.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"integrity", "version", "quests", "gather_nodes", "recipes", "destinations", "goal", "transport"}));

    const Result impact = e.run({"impact", "no-such-identifier"});
    EXPECT_EQ(impact.status, 1);
    EXPECT_NE(impact.err.find("Unknown dependency identifier"), std::string::npos) << impact.err;
    EXPECT_TRUE(impact.out.empty());

    const Result absent = e.run({"arbeit-graph", "999999999"});
    EXPECT_EQ(absent.status, 2);
    EXPECT_NE(absent.err.find(cli::MSG_QUEST_NOT_PRESENT), std::string::npos);
    const Result graph = e.run({"arbeit-graph", std::to_string(CHECK_QUEST_ID)});
    ASSERT_EQ(graph.status, 0) << graph.err;
    EXPECT_EQ(graph.document()["quest_id"], CHECK_QUEST_ID);

    const Result engine = e.run({"engine-check"});
    ASSERT_EQ(engine.status, 0) << engine.err;
    const json report = engine.document();
    EXPECT_FALSE(report.contains("nodes"));
    EXPECT_EQ(report["game_access"], false);
    EXPECT_EQ(report["adapters_imported"].size(), 10u);
    EXPECT_EQ(report["resource_integrity"]["status"], "passed");

    const Result gaps = e.run({"arbeit-gaps", "--quest-id", "1"});
    EXPECT_EQ(gaps.status, 1);
    for (const char* workbench : {"gui", "ui-smoke"}) {
        const Result r = e.run({workbench});
        EXPECT_EQ(r.status, 1) << workbench;
        EXPECT_NE(r.err.find(cli::MSG_NO_WORKBENCH), std::string::npos);
    }
    EXPECT_EQ(e.run({}).status, 1);
}

// Member names of the object at `pointer` of a printed document, in the
// order they were printed.
std::vector<std::string> printed_keys(const std::string& out, const std::string& pointer) {
    const nlohmann::ordered_json document = nlohmann::ordered_json::parse(out);
    std::vector<std::string> keys;
    for (const auto& [k, v] : document.at(nlohmann::ordered_json::json_pointer(pointer)).items()) keys.push_back(k);
    return keys;
}

// Printed documents keep their members in the order their descriptions give
// (nlohmann's default object would print them in name order); stored
// documents print as the file lists them.
TEST(QuestCli, PrintedDocumentsKeepTheirMembersInTheirOwnOrder) {
    Engine e;
    const std::string quest = std::to_string(CHECK_QUEST_ID);
    const auto file_keys = [&](const char* file, const std::string& pointer) {
        return printed_keys(base::read_file(e.root / "data" / file), pointer);
    };
    using Keys = std::vector<std::string>;
    const Keys denominator = {"observed_definitions", "observed_objectives", "fixed_total_assumption", "unknown_server_program_branches"};
    const struct {
        std::vector<std::string> args;
        std::string pointer;
        Keys keys;
    } cases[] = {
        {{"arbeit-graph", quest}, "", {"schema", "quest_id", "title", "static_name", "source_fingerprint", "nodes", "step_groups",
                                       "objective_count", "execution_policy", "static_program_complete", "game_tested"}},
        {{"arbeit-graph", quest}, "/nodes/0",
         {"id", "op", "quest_id", "quest_title", "step_id", "objective_index", "params", "source_refs", "requires", "transition"}},
        {{"arbeit-graph", quest}, "/step_groups/0", {"step_id", "display_index", "members", "gate", "precedence", "branch_rule"}},
        {{"arbeit-audit"}, "", {"denominator", "compiled_graphs", "operator_node_counts", "nodes", "unsafe_or_unhandled_empty_frame_results",
                                "all_definition_representation_passed", "live_test_ready", "meaning"}},
        {{"arbeit-audit"}, "/denominator", denominator},
        {{"arbeit-audit"}, "/nodes/0", {"quest_id", "node_id", "op", "empty_observation_result", "reason", "source_refs_present", "game_verified"}},
        {{"engine-check"}, "", {"denominator", "compiled_graphs", "operator_node_counts", "unsafe_or_unhandled_empty_frame_results",
                                "all_definition_representation_passed", "live_test_ready", "meaning", "resource_integrity",
                                "adapters_imported", "game_access"}},
        {{"engine-check"}, "/resource_integrity", {"status", "files", "revision", "implementation_fingerprint", "meaning"}},
        {{"arbeit-status"}, "", {"version", "revision", "scope", "denominator", "compiled_graphs", "compiled_nodes", "operator_nodes",
                                 "live_test_ready", "implementation_groups", "whole_live_routes_ready", "implementation_inventory",
                                 "game_execution_performed", "input_default", "resources", "user_test_start_available",
                                 "user_test_start_requires_current_evidence", "phase_bindings", "blockers", "supported",
                                 "completion_policy"}},
        {{"arbeit-status"}, "/implementation_groups", {"concrete_planner", "typed_state", "conditional_planner", "proposal_bridge"}},
        {{"arbeit-status"}, "/resources", {"arbeit-catalog.json", "arbeit-ui-map.json", "arbeit-movement-map.json"}},
        {{"arbeit-status"}, "/phase_bindings/0", {"phase", "observation", "action"}},
        {{"arbeit-status"}, "/blockers/0", {"id", "phases", "detail"}},
        {{"arbeit-coverage"}, "", {"schema", "denominator", "runtime_rows", "runtime_only_operator_types", "graphs", "nodes", "operator_types",
                                   "rows", "groups", "whole_live_routes_ready", "live_verified_routes", "meaning"}},
        {{"arbeit-coverage"}, "/rows/0", {"op", "nodes", "implementation_kind", "observation_supplier", "input_path", "effect_rule", "remaining",
                                          "listed", "coordinates", "input_connected", "live_effect_verified", "live_recovery_verified",
                                          "live_test_ready"}},
        {{"arbeit-coverage"}, "/runtime_rows/0",
         {"op", "nodes", "definition_basis", "implementation_kind", "observation_supplier", "input_path", "effect_rule", "remaining", "listed",
          "coordinates", "input_connected", "live_effect_verified", "live_recovery_verified", "live_test_ready"}},
        {{"arbeit-impact", "data/arbeit-ui-map.json"}, "",
         {"changed", "capabilities", "operations", "runtime_operations", "runtime_quest_binding", "quest_ids", "requirements",
          "unclassified", "required_action", "modifies_files"}},
        {{"arbeit-plan", "objective"}, "", {"status", "reason", "phase"}},
        {{"search"}, "/0", {"id", "name", "kind", "source", "status"}},
        {{"impact", "quest-catalog", "--candidate", (e.root / "data/snapshots/quest-catalog.json").string()}, "",
         {"source", "changed", "old_sha256", "candidate_sha256", "invalidate", "applied"}},
        {{"run", "--journal", (e.dir / "run.json").string()}, "",
         {"schema", "mode", "session", "fixture_id", "fixture_fingerprint", "catalog_fingerprint", "epoch", "adapter_cursor", "cursor",
          "recovery", "inflight", "receipts", "events", "status", "reason", "paused", "cancelled", "history", "goal",
          "real_game_completed", "game_input_count"}},
        {{"coverage"}, "", file_keys("coverage.json", "")},
        {{"arbeit-gaps"}, "", file_keys("arbeit-gap-matrix.json", "")},
        {{"arbeit-gaps"}, "/objectives/0", file_keys("arbeit-gap-matrix.json", "/objectives/0")},
        {{"arbeit-gaps", "--quest-id", quest}, "/gaps/0", file_keys("arbeit-gap-matrix.json", "/gaps/0")},
    };
    for (const auto& c : cases) {
        const Result r = e.run(c.args);
        ASSERT_TRUE(r.status == 0 || r.status == 2) << c.args[0] << ": " << r.err;
        EXPECT_EQ(printed_keys(r.out, c.pointer), c.keys) << c.args[0] << " " << c.pointer;
    }
    const Result view = e.run({"arbeit-gaps", "--quest-id", quest});
    Keys expected = file_keys("arbeit-gap-matrix.json", "");
    expected.push_back("view");
    EXPECT_EQ(printed_keys(view.out, ""), expected);
    EXPECT_EQ(printed_keys(view.out, "/view"), (Keys{"filtered_quest_id", "visible_objectives", "global_denominator_preserved"}));
}

// The four UI phases are planned by the target builder the live wiring
// uses: with no current frame each names its control and the frame's
// missing binding, and ends 0.
TEST(QuestCli, TheUiPhasesAnswerTheLiveTargetBuildersRecord) {
    Engine e;
    const std::pair<const char*, const char*> phases[] = {{"accept", "dialogue.accept"},
                                                          {"report", "dialogue.report"},
                                                          {"deliver", "delivery.submit"},
                                                          {"reward", "reward.confirm"}};
    for (const auto& [phase, target] : phases) {
        const Result r = e.run({"arbeit-plan", phase});
        ASSERT_EQ(r.status, 0) << phase << ": " << r.err;
        const json record = r.document();
        EXPECT_EQ(record.value("target_id", json()), target) << phase;
        EXPECT_EQ(record.value("status", json()), "blocked") << phase;
        EXPECT_EQ(record.value("reason_codes", json()), json::array({"current_ui_missing"})) << phase;
        const json missing = record.value("missing", json::array());
        EXPECT_NE(std::find(missing.begin(), missing.end(), json(std::string("bindings.") + target)), missing.end())
            << record;
        EXPECT_EQ(record.value("runtime_input_authorized", json()), false) << phase;
    }
}

TEST(QuestCli, APreparationEndsTwoAndClosesItsSession) {
    Engine e;
    const fs::path storage = e.dir / "storage";
    for (int round = 0; round < 2; ++round) {
        const Result r = e.run({"arbeit-prepare", "--quest-id", std::to_string(CHECK_QUEST_ID), "--storage", storage.string()});
        ASSERT_EQ(r.status, 2) << r.err;
        // No game window here: the start is blocked, and the closed session
        // left its journal for the next preparation to resume.
        EXPECT_EQ(r.document()["execution"]["status"], "blocked") << round;
    }
    std::size_t journals = 0;
    for (const auto& entry : fs::directory_iterator(storage)) {
        const std::string name = entry.path().filename().string();
        journals += name.starts_with("arbeit-") && name.ends_with(".json");
    }
    EXPECT_EQ(journals, 1u);
}

// No game window here: the runner's first report already stops observing,
// so the command prints it as one compact line and ends 2.
TEST(QuestCli, ARunPrintsOneLinePerReportAndEndsTwoWhenTheRunStops) {
    Engine e;
    const fs::path storage = e.dir / "storage";
    const Result r = e.run({"arbeit-run", "--quest-id", std::to_string(CHECK_QUEST_ID), "--storage", storage.string()});
    EXPECT_EQ(r.status, 2) << r.err;
    std::istringstream lines(r.out);
    std::vector<json> reports;
    for (std::string line; std::getline(lines, line);) reports.push_back(json::parse(line));
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back()["continuous_runner"]["observing"], false);
    EXPECT_EQ(reports.back()["input_enabled"], false);
    EXPECT_EQ(r.out.find("\n  "), std::string::npos);  // compact lines
    // Each line keeps the session report's order: the execution first.
    const nlohmann::ordered_json first = nlohmann::ordered_json::parse(r.out.substr(0, r.out.find('\n')));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.begin().key(), "execution");
}

// The real program's run on the fixture quest session keeps observing, a
// line per report, until an interrupt ends it: nothing is printed for the
// interrupt and the status is 2.
TEST(QuestCli, AnInterruptEndsAContinuingRunWithStatusTwo) {
    const fixtures::PipedChild child = fixtures::spawn_with_output({QUEST_RUN_CHILD});
    const json first = json::parse(fixtures::read_line(child.output));
    EXPECT_EQ(first["continuous_runner"]["observing"], true);
    EXPECT_EQ(first["input_enabled"], false);
    ASSERT_EQ(::kill(child.pid, SIGINT), 0);
    std::vector<json> later;
    for (std::string line = fixtures::read_line(child.output); !line.empty(); line = fixtures::read_line(child.output)) {
        later.push_back(json::parse(line));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    ::close(child.output);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
    for (const json& report : later) EXPECT_EQ(report["continuous_runner"]["observing"], true);
}

TEST(QuestCli, AFolderWithALinkIsRefusedBeforeAnythingIsWritten) {
    Engine e;
    fs::create_directories(e.dir / "real");
    fs::create_directory_symlink(e.dir / "real", e.dir / "linked");
    const struct {
        std::vector<std::string> args;
    } cases[] = {
        {{"arbeit-prepare", "--quest-id", std::to_string(CHECK_QUEST_ID), "--storage", (e.dir / "linked" / "storage").string()}},
        {{"arbeit-run", "--quest-id", std::to_string(CHECK_QUEST_ID), "--storage", (e.dir / "linked").string()}},
        {{"arbeit-probe", "--evidence-dir", (e.dir / "linked" / "evidence").string()}},
    };
    for (const auto& c : cases) {
        const Result r = e.run(c.args);
        EXPECT_EQ(r.status, 1) << c.args[0];
        EXPECT_TRUE(r.out.empty()) << c.args[0];
        EXPECT_TRUE(fs::is_empty(e.dir / "real")) << c.args[0];
    }
    // The probe's default tool path is the Windows one, which does not run
    // here: the probe reports the failed reads and stops after the first.
    const Result probe = e.run({"arbeit-probe", "--evidence-dir", (e.dir / "evidence").string()});
    ASSERT_EQ(probe.status, 0) << probe.err;
    const json record = probe.document();
    EXPECT_EQ(record["connection"]["ok"], false);
    EXPECT_EQ(record["get_my_info"]["cli_path"], "C:\\Nexon\\MabinogiMobile\\MabinogiMobile_CLI.exe");
    EXPECT_EQ(record["stopped_reading_after"], "get_my_info");
    EXPECT_FALSE(fs::is_empty(e.dir / "evidence"));
}

// The OCR smoke check reads its generated caption with the shipped models;
// without a reader it ends 1, and spaces (only spaces) are ignored.
TEST(QuestCli, TheOcrSmokeReadsItsGeneratedCaption) {
    Engine e;
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(cli::main({"ocr-smoke"}, out, err, cli::Components{}), 1);
    EXPECT_TRUE(out.str().empty());
    EXPECT_NE(err.str().find(cli::MSG_NO_OCR_READER), std::string::npos);

    cli::Components shipped;
    shipped.ocr = []() -> std::unique_ptr<cli::CaptionReader> {
        struct Reader final : cli::CaptionReader {
            OfflineOCR ocr{fs::path(TORVEK_BIN_DIR) / "resources" / "models"};
            json read(const cv::Mat& image) override { return ocr_rows_json(ocr.read(image)); }
        };
        return std::make_unique<Reader>();
    };
    std::ostringstream read_out;
    std::ostringstream read_err;
    ASSERT_EQ(cli::main({"ocr-smoke"}, read_out, read_err, shipped), 0) << read_err.str() << read_out.str();
    const json document = json::parse(read_out.str());
    EXPECT_EQ(document["mode"], "generated_offline_pixels");
    EXPECT_EQ(document["game_capture"], false);
    ASSERT_FALSE(document["rows"].empty());

    const struct {
        const char* text;
        int status;
    } cases[] = {{"수 락", 0}, {"수릭", 2}, {"", 2}};
    for (const auto& c : cases) {
        cli::Components fixed;
        const std::string text = c.text;
        fixed.ocr = [text]() -> std::unique_ptr<cli::CaptionReader> {
            struct Reader final : cli::CaptionReader {
                std::string text;
                json read(const cv::Mat&) override {
                    return text.empty() ? json::array() : json::array({{{"text", text}, {"score", 0.9}, {"box", {0, 0, 1, 1}}}});
                }
            };
            auto reader = std::make_unique<Reader>();
            reader->text = text;
            return reader;
        };
        std::ostringstream o;
        std::ostringstream r;
        EXPECT_EQ(cli::main({"ocr-smoke"}, o, r, fixed), c.status) << c.text;
    }
}

}  // namespace cli_test
}  // namespace torvek2
