#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "assistant_fixture.hpp"
#include "base/digest.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/assistant/ondri_ai.hpp"
#include "mini_torvek/assistant/ondri_catalog.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A model folder with the runtime stand-in, a model file and a manifest
// whose digests are computed from the files as written.
class LocalModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        assistant_tests::use_built_resources();
        fs::create_directories(folder() / "bin");
        fs::copy_file(TORVEK_FAKE_LLM, folder() / "bin/llama-cli");
        fixtures::write_text(folder() / "models/qwen.gguf", "GGUF synthetic weights");
        files = {{"bin/llama-cli", {{"sha256", base::file_sha256(folder() / "bin/llama-cli")}}},
                 {"models/qwen.gguf", {{"sha256", base::file_sha256(folder() / "models/qwen.gguf")}}}};
        write_manifest();
    }

    fs::path folder() const { return models.path() / "local-ai"; }
    void write_manifest(const std::string& runtime = "bin/llama-cli") {
        fixtures::write_text(folder() / "text-manifest.json",
                             json{{"files", files},
                                  {"runtime", runtime},
                                  {"model", "models/qwen.gguf"},
                                  {"model_repo", "Qwen/Qwen-synthetic"},
                                  {"model_revision", "r1"}}
                                 .dump());
    }
    void scenario(const std::string& text) { fixtures::write_text(folder() / "scenario.txt", text); }
    bool runtime_started() const { return fs::exists(folder() / "args.txt"); }
    bool temp_left() const {
        const fs::path runtime = data.path() / "runtime";
        return fs::exists(runtime) && !fs::is_empty(runtime);
    }
    std::string refusal(LocalProposalModel& model, const std::string& text = "채집") {
        try {
            model.plan_text(text);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    fixtures::TempDir models;
    fixtures::TempDir data;
    json files;
};

TEST_F(LocalModelTest, RunsTheRuntimeWithItsArgumentsAndReadsTheJsonAfterLogLines) {
    scenario("answer\n{\"features\": [\"gather\", \"fishing\"]}\nllama_perf_context_print: done {\n");
    LocalProposalModel model(folder(), data.path());
    const auto [answer, evidence] = model.plan_text("채집하고 낚시");
    EXPECT_EQ(answer, json({{"features", {"gather", "fishing"}}}));
    EXPECT_EQ(evidence.at("model"), "Qwen/Qwen-synthetic");
    EXPECT_EQ(evidence.at("model_revision"), "r1");
    EXPECT_EQ(evidence.at("model_sha256"), files.at("models/qwen.gguf").at("sha256"));
    EXPECT_EQ(evidence.at("backend"), AI_BACKEND);
    EXPECT_EQ(evidence.at("system_sha256"), base::sha256_hex(AI_SYSTEM_PROMPT));
    EXPECT_EQ(evidence.at("model_response"), answer);
    EXPECT_EQ(evidence.at("game_inputs"), 0);
    EXPECT_TRUE(evidence.at("elapsed_ms").is_number_integer());

    std::ifstream in(folder() / "args.txt");
    std::vector<std::string> args;
    for (std::string line; std::getline(in, line);) args.push_back(line);
    ASSERT_EQ(args.size(), 26u);
    EXPECT_EQ(args[0], (folder() / "bin/llama-cli").string());
    EXPECT_EQ(args[1], "-m");
    EXPECT_EQ(args[2], (folder() / "models/qwen.gguf").string());
    const std::string temp_prefix = (data.path() / "runtime" / std::string(AI_TEMP_PREFIX)).string();
    for (std::size_t i : {4u, 6u, 8u}) EXPECT_EQ(args[i].rfind(temp_prefix, 0), 0u) << args[i];
    EXPECT_EQ(fs::path(args[4]).filename(), "system.txt");
    EXPECT_EQ(fs::path(args[6]).filename(), "prompt.txt");
    EXPECT_EQ(fs::path(args[8]).filename(), "schema.json");
    const std::vector<std::string> rest(args.begin() + 9, args.end());
    EXPECT_EQ(rest, (std::vector<std::string>{"-cnv", "-st", "--jinja", "--no-display-prompt", "--simple-io", "--color",
                                              "off", "--temp", "0", "-n", "192", "-c", "4096", "-t", "4", "-ngl", "0"}));
    EXPECT_EQ(args[3], "-sysf");
    EXPECT_EQ(args[5], "-f");
    EXPECT_EQ(args[7], "-jf");
    EXPECT_FALSE(temp_left());
}

TEST_F(LocalModelTest, OutputsThatAreNoAnswerEndTheRun) {
    struct Case {
        const char* what;
        std::string scenario;
        std::string message;  // the refusal's start
    };
    const Case cases[] = {
        {"no brace", "answer\nI cannot help with that.\n", std::string(MSG_AI_NO_JSON)},
        {"extra member", "answer\n{\"features\": [\"gather\"], \"execute\": true}\n", std::string(MSG_AI_FORMAT)},
        {"features not an array", "answer\n{\"features\": \"gather\"}\n", std::string(MSG_AI_FORMAT)},
        {"not JSON after the brace", "answer\n{features}\n", std::string(MSG_AI_FORMAT)},
        {"failed runtime", "fail\n", std::string(MSG_AI_FAILED) + "error: failed to load model '모델'"},
    };
    for (const auto& c : cases) {
        scenario(c.scenario);
        LocalProposalModel model(folder(), data.path());
        const std::string message = refusal(model);
        EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.what << ": " << message;
        EXPECT_FALSE(temp_left()) << c.what;
    }
    scenario("answer\nI cannot help with that.\n");
    LocalProposalModel model(folder(), data.path());
    EXPECT_NE(refusal(model).find("I cannot help with that."), std::string::npos);
}

TEST_F(LocalModelTest, ManifestFaultsStopTheRunBeforeTheRuntimeStarts) {
    scenario("answer\n{\"features\": []}\n");
    {
        fixtures::write_text(folder() / "models/qwen.gguf", "GGUF synthetic weightz");
        LocalProposalModel model(folder(), data.path());
        EXPECT_EQ(refusal(model), std::string(MSG_AI_HASH) + "models/qwen.gguf");
        fixtures::write_text(folder() / "models/qwen.gguf", "GGUF synthetic weights");
    }
    {
        files["../x"] = {{"sha256", std::string(64, '0')}};
        write_manifest();
        LocalProposalModel model(folder(), data.path());
        EXPECT_EQ(refusal(model), MSG_AI_PATH);
        files.erase("../x");
    }
    {
        // A runtime the manifest does not hash is never started.
        fs::copy_file(TORVEK_FAKE_LLM, folder() / "bin/other-cli");
        write_manifest("bin/other-cli");
        LocalProposalModel model(folder(), data.path());
        EXPECT_EQ(refusal(model), MSG_AI_MANIFEST);
    }
    {
        // A listed file reached through a link is refused.
        fs::rename(folder() / "models", models.path() / "elsewhere");
        fs::create_directory_symlink(models.path() / "elsewhere", folder() / "models");
        write_manifest();
        LocalProposalModel model(folder(), data.path());
        EXPECT_EQ(refusal(model), MSG_AI_PATH);
    }
    EXPECT_FALSE(runtime_started());
    EXPECT_FALSE(temp_left());
}

TEST_F(LocalModelTest, CancelEndsTheRunningRuntime) {
    const fs::path fifo = models.path() / "started.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    scenario("hang\n" + fifo.string() + "\n");
    LocalProposalModel model(folder(), data.path());
    auto run = std::async(std::launch::async, [&] { return refusal(model); });
    // The runtime says it is running through the pipe before the cancel.
    const int fd = ::open(fifo.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char line[8] = {};
    ASSERT_EQ(::read(fd, line, sizeof line), 8);
    ::close(fd);
    model.cancel();
    EXPECT_EQ(run.get(), MSG_AI_CANCELLED);
    EXPECT_FALSE(temp_left());

    // A model cancelled before its run never starts the runtime.
    fs::remove(folder() / "args.txt");
    LocalProposalModel cancelled(folder(), data.path());
    cancelled.cancel();
    EXPECT_EQ(refusal(cancelled), MSG_AI_CANCELLED);
    EXPECT_FALSE(runtime_started());
}

}  // namespace
}  // namespace mini_torvek
