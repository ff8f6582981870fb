#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "assistant_fixture.hpp"
#include "fixtures/child_process.hpp"
#include "fixtures/temp_dir.hpp"
#include "mini_torvek/assistant/ondri_catalog.hpp"
#include "mini_torvek/assistant/ondri_mcp.hpp"
#include "mini_torvek/assistant/ondri_proposals.hpp"

namespace mini_torvek {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class OndriMcpTest : public ::testing::Test {
protected:
    void SetUp() override { assistant_tests::use_built_resources(); }
    fixtures::TempDir dir;
    ProposalInbox inbox{dir.path()};
};

std::string request(int id, const char* method, json params = nullptr) {
    json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) m["params"] = std::move(params);
    return m.dump();
}

std::string call(int id, const char* tool, json arguments) {
    return request(id, "tools/call", {{"name", tool}, {"arguments", std::move(arguments)}});
}

std::vector<json> serve_lines(const ProposalInbox& inbox, const std::string& input) {
    std::istringstream in(input);
    std::ostringstream out;
    ondri_mcp::serve(inbox, in, out);
    std::vector<json> answers;
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) answers.push_back(json::parse(line));
    return answers;
}

json tool_text(const json& answer) { return answer.at("result").at("content").at(0).at("text"); }

TEST_F(OndriMcpTest, MessagesBeforeAndAfterInitializeGetTheirAnswers) {
    ondri_mcp::Session session(inbox);
    const json null_id = nullptr;
    struct Case {
        std::string line;
        json answer;  // null: no line at all
    };
    const Case cases[] = {
        {request(1, "tools/list"),
         {{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -32602}, {"message", "initialize가 필요합니다."}}}}},
        {request(2, "ping"), {{"jsonrpc", "2.0"}, {"id", 2}, {"result", json::object()}}},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
        {R"({"jsonrpc":"1.0","method":"x"})", nullptr},
        {R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
         {{"jsonrpc", "2.0"}, {"id", null_id}, {"error", {{"code", -32602}, {"message", "JSON-RPC 2.0 객체가 필요합니다."}}}}},
        {"[1,2]",
         {{"jsonrpc", "2.0"}, {"id", null_id}, {"error", {{"code", -32602}, {"message", "JSON-RPC 2.0 객체가 필요합니다."}}}}},
        {request(4, "initialize", {{"protocolVersion", "2024-11-05"}}), nullptr},  // checked below
        {request(5, "resources/list"),
         {{"jsonrpc", "2.0"}, {"id", 5}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}},
        {R"({"jsonrpc":"2.0","id":"s","method":"tools/call","params":[1]})", nullptr},  // checked below
        {R"({"jsonrpc":"2.0","method":"tools/call","params":[1]})", nullptr},
    };
    for (const auto& c : cases) {
        const auto answer = session.handle(c.line);
        if (c.line.find("initialize") != std::string::npos && c.line.find("\"id\":4") != std::string::npos) {
            ASSERT_TRUE(answer);
            const json result = json::parse(*answer).at("result");
            EXPECT_EQ(result.at("protocolVersion"), "2025-06-18");
            EXPECT_EQ(result.at("serverInfo"), json({{"name", "torvek-proposals"}, {"version", "2.1.0-r3"}}));
            EXPECT_EQ(result.at("capabilities"), json({{"tools", {{"listChanged", false}}}}));
            EXPECT_EQ(result.at("instructions"), ondri_mcp::INSTRUCTIONS);
            EXPECT_TRUE(session.initialized());
        } else if (c.line.find("\"id\":\"s\"") != std::string::npos) {
            ASSERT_TRUE(answer);
            const json a = json::parse(*answer);
            EXPECT_EQ(a.at("id"), "s");
            EXPECT_EQ(a.at("error").at("code"), -32602);
        } else if (c.answer.is_null()) {
            EXPECT_FALSE(answer) << c.line << " -> " << answer.value_or("");
        } else {
            ASSERT_TRUE(answer) << c.line;
            EXPECT_EQ(json::parse(*answer), c.answer) << c.line;
        }
    }
}

TEST_F(OndriMcpTest, ToolsListNamesBothToolsWithTheCatalogIds) {
    const json listed = ondri_mcp::tools();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].at("name"), "list_features");
    EXPECT_EQ(listed[0].at("inputSchema").at("additionalProperties"), false);
    EXPECT_EQ(listed[0].at("annotations").at("readOnlyHint"), true);
    const json schema = listed[1].at("inputSchema");
    EXPECT_EQ(listed[1].at("name"), "propose_tasks");
    EXPECT_EQ(schema.at("required"), json({"request", "features"}));
    EXPECT_EQ(schema.at("additionalProperties"), false);
    EXPECT_EQ(schema.at("properties").at("features").at("items").at("enum"), json(feature_ids()));
    EXPECT_EQ(schema.at("properties").at("features").at("maxItems"), 12);
    EXPECT_EQ(schema.at("properties").at("request").at("maxLength"), 4000);
    EXPECT_EQ(listed[1].at("annotations").at("idempotentHint"), false);
}

TEST_F(OndriMcpTest, ToolCallsFileOnlyValidProposalsAndRefuseAsToolResults) {
    json thirteen = json::array();
    for (int i = 0; i < 13; ++i) thirteen.push_back(feature_ids()[i]);
    struct Case {
        std::string line;
        std::string refusal;  // empty: success
    };
    const Case cases[] = {
        {call(10, "list_features", {{"x", 1}}), std::string(ondri_mcp::MSG_LIST_NO_ARGUMENTS)},
        {call(11, "propose_tasks", {{"request", "x"}, {"features", thirteen}}), std::string(MSG_FEATURE_COUNT)},
        {call(12, "propose_tasks", {{"request", "x"}, {"features", {"gather"}}, {"execute", true}}),
         std::string(MSG_PROPOSAL_MEMBERS)},
        {call(13, "propose_tasks", json::array()), std::string(MSG_PROPOSAL_MEMBERS)},
        {call(14, "run_queue", json::object()), std::string(ondri_mcp::MSG_UNKNOWN_TOOL)},
        {request(15, "tools/call", {{"arguments", json::object()}}), "?"},  // missing name
    };
    std::string input = request(1, "initialize") + "\n";
    for (const auto& c : cases) input += c.line + "\n";
    const auto answers = serve_lines(inbox, input);
    ASSERT_EQ(answers.size(), 1 + std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const json& a = answers[i + 1];
        ASSERT_TRUE(a.contains("result")) << a;
        EXPECT_EQ(a.at("result").at("isError"), true) << cases[i].line;
        if (cases[i].refusal != "?") {
            EXPECT_EQ(tool_text(a), cases[i].refusal) << cases[i].line;
        }
    }
    EXPECT_TRUE(inbox.rows().empty());

    const auto good = serve_lines(
        inbox, request(1, "initialize") + "\n" + call(2, "list_features", json::object()) + "\n" +
                   call(3, "propose_tasks", {{"request", "채집 <i>부탁</i>"}, {"features", {"gather", "field_boss"}}}) + "\n");
    ASSERT_EQ(good.size(), 3u);
    const json features = json::parse(tool_text(good[1]).get<std::string>());
    EXPECT_EQ(features.at("features"), feature_catalog());
    EXPECT_EQ(features.at("game_state_observed"), false);
    EXPECT_EQ(good[2].at("result").at("isError"), false);
    const json filed = json::parse(tool_text(good[2]).get<std::string>());
    EXPECT_EQ(filed.at("status"), "awaiting_user_review");
    EXPECT_EQ(filed.at("queued"), false);
    EXPECT_EQ(filed.at("executed"), false);
    const auto rows = inbox.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("id"), filed.at("proposal_id"));
    EXPECT_EQ(rows[0].at("source"), "external_mcp");
    EXPECT_EQ(rows[0].at("request"), "채집 <i>부탁</i>");
    EXPECT_EQ(rows[0].at("evidence"), json({{"transport", "stdio"},
                                            {"authentication", "local process"},
                                            {"model_identity", "caller not verified"}}));
}

// A line of exactly 65,536 characters with its line feed is handled; one more
// is refused without being parsed, and the next line is read normally.
TEST_F(OndriMcpTest, LineLimitCountsCharactersWithTheLineFeed) {
    const std::string head = R"({"jsonrpc":"2.0","id":7,"method":"ping","pad":")";
    auto padded = [&](std::size_t chars, const std::string& unit) {
        std::string line = head;
        std::size_t count = head.size() + 2;  // the closing quote and brace
        while (count < chars - 1) {
            line += unit;
            ++count;
        }
        return line + "\"}";
    };
    for (const std::string unit : {"a", "가"}) {
        const std::string fits = padded(65536, unit);
        const std::string over = padded(65537, unit);
        const auto answers = serve_lines(inbox, fits + "\n" + over + "\r\n" + "\n" + request(8, "ping"));
        ASSERT_EQ(answers.size(), 4u) << unit;
        EXPECT_EQ(answers[0].at("id"), 7);
        EXPECT_EQ(answers[0].at("result"), json::object());
        EXPECT_EQ(answers[1].at("id"), nullptr);
        EXPECT_EQ(answers[1].at("error").at("message"), "요청 크기는 64KB 이하입니다.");
        EXPECT_EQ(answers[2].at("id"), nullptr);  // the blank line
        EXPECT_EQ(answers[2].at("error").at("code"), -32602);
        EXPECT_EQ(answers[3].at("id"), 8);  // the last line needs no line feed
    }
}

struct ProgramRun {
    int status = -1;
    std::string output;
};

// Runs the built program with `input` on its standard input.
ProgramRun run_mcp(const fs::path& program, const std::vector<std::string>& arguments, const std::string& input,
            const fs::path& scratch) {
    fixtures::write_text(scratch / "input.txt", input);
    std::vector<std::string> argv = {"/bin/sh", "-c", "in=$1; shift; exec \"$@\" < \"$in\" 2>/dev/null", "sh",
                                     (scratch / "input.txt").string(), program.string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const auto finished = fixtures::run_to_end(argv);
    return {WIFEXITED(finished.status) ? WEXITSTATUS(finished.status) : -1, finished.output};
}

class TorvekMcpProgramTest : public ::testing::Test {
protected:
    void SetUp() override { assistant_tests::use_built_resources(); }
    fixtures::TempDir dir;
    fixtures::TempDir scratch;
};

TEST_F(TorvekMcpProgramTest, TwoProcessesShareTheInboxAndOnlyRepliesReachStdout) {
    const std::string input = request(1, "initialize") + "\n" +
                              call(2, "propose_tasks", {{"request", "낚시"}, {"features", {"fishing"}}}) + "\n";
    for (int i = 0; i < 2; ++i) {
        const ProgramRun run = run_mcp(TORVEK_MCP, {"--data-dir", dir.path().string()}, input, scratch.path());
        EXPECT_EQ(run.status, 0);
        std::istringstream lines(run.output);
        int count = 0;
        for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(json::accept(line)) << line;
        EXPECT_EQ(count, 2);
    }
    const auto rows = ProposalInbox(dir.path()).rows();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) EXPECT_EQ(row.at("source"), "external_mcp");
}

TEST_F(TorvekMcpProgramTest, ClosedInputEndsAtOnceWithSuccess) {
    const ProgramRun run = run_mcp(TORVEK_MCP, {"--data-dir", dir.path().string()}, "", scratch.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, "");
}

TEST_F(TorvekMcpProgramTest, RefusedCommandLinesCreateNothing) {
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"unknown option", {"--execute"}},
        {"option without value", {"--data-dir"}},
        {"relative folder", {"--data-dir", "relative/root"}},
        {"linked folder", {"--data-dir", (dir / "link").string()}},
        {"link among ancestors", {"--data-dir", (dir / "link" / "inner").string()}},
        {"missing folder", {"--data-dir", (dir / "missing").string()}},
    };
    fs::create_directories(dir / "real" / "inner");
    for (const auto& c : cases) {
        const ProgramRun run = run_mcp(TORVEK_MCP, c.arguments, request(1, "ping") + "\n", scratch.path());
        EXPECT_NE(run.status, 0) << c.what;
        EXPECT_EQ(run.output, "") << c.what;
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));
    EXPECT_FALSE(fs::exists(dir / "real" / std::string(PROPOSALS_FILE_NAME)));
    EXPECT_FALSE(fs::exists(dir / "real" / "inner" / std::string(PROPOSALS_FILE_NAME)));
    EXPECT_FALSE(fs::exists(scratch / "relative"));
}

TEST_F(TorvekMcpProgramTest, InstalledProgramUsesTheDataFolderBesideItsOwnFolder) {
    // An installed layout: mcp/torvek-mcp beside resources/ and user-data/.
    fs::create_directories(dir / "mcp");
    fs::create_directories(dir / "resources");
    fs::copy_file(TORVEK_MCP, dir / "mcp" / "torvek-mcp");
    fs::copy_file(fs::path(TORVEK_BIN_DIR) / "resources/product-info.json", dir / "resources/product-info.json");
    const std::string input = request(1, "initialize") + "\n" +
                              call(2, "propose_tasks", {{"request", "x"}, {"features", {"chat"}}}) + "\n";

    // Without the data folder the program creates none and fails.
    EXPECT_NE(run_mcp(dir / "mcp" / "torvek-mcp", {}, input, scratch.path()).status, 0);
    EXPECT_FALSE(fs::exists(dir / "user-data"));

    fs::create_directories(dir / "user-data");
    const ProgramRun run = run_mcp(dir / "mcp" / "torvek-mcp", {}, input, scratch.path());
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.output.find("awaiting_user_review"), std::string::npos) << run.output;
    EXPECT_EQ(ProposalInbox(dir / "user-data").rows().size(), 1u);
}

}  // namespace
}  // namespace mini_torvek
