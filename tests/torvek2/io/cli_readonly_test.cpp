#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/fake_cli.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/io/cli_readonly.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::size_t evidence_files(const fs::path& dir) {
    if (!fs::exists(dir)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(CliReadOnlyClient, RefusalsRaiseBeforeAnythingRunsOrIsWritten) {
    fixtures::TempDir dir;
    fixtures::FakeCli cli(dir / "tool");
    const fs::path evidence = dir / "readonly-evidence";
    const struct {
        fs::path path;
        const char* method;
        const char* reason;
    } cases[] = {
        {cli.executable(), "stop_action", "read_only_method_required: stop_action"},
        {cli.executable(), "send_chat", "read_only_method_required: send_chat"},
        {"tool/MabinogiMobile_CLI.exe", "status", "official_cli_absolute_path_required"},
        {dir / "tool" / "Other.exe", "status", "official_cli_absolute_path_required"},
    };
    for (const auto& c : cases) {
        CliReadOnlyClient client(c.path, evidence);
        EXPECT_EQ(fixtures::error_text<std::invalid_argument>([&] { client.query(c.method); }), c.reason);
    }
    EXPECT_EQ(evidence_files(evidence), 0u);
    EXPECT_TRUE(cli.starts().empty());
    // Any letter case of the tool's name is the tool.
    fs::copy_file(cli.executable(), dir / "tool" / "MABINOGIMOBILE_cli.EXE");
    cli.reply("status", {{"pipe", "connected"}});
    EXPECT_EQ(CliReadOnlyClient(dir / "tool" / "MABINOGIMOBILE_cli.EXE").query("status")["ok"], true);
}

TEST(CliReadOnlyClient, AnswersUnwrapAndFailuresAreKeptAsEvidence) {
    const struct {
        const char* name;
        json answer;
        bool ok;
        json body;
        const char* error;
    } cases[] = {
        {"plain object", {{"stdout", R"({"items":[1]})"}}, true, {{"items", {1}}}, ""},
        {"accepted wrapper of text", {{"stdout", R"({"status":"accepted","body":"{\"a\":1}"})"}}, true, {{"a", 1}}, ""},
        {"rejected wrapper", {{"stdout", R"({"status":"busy","body":{}})"}}, false, json::object(), "connector_rejected:busy"},
        {"rejected wrapper with an error", {{"stdout", R"({"status":"busy","body":{"error":"no_game"}})"}}, false,
         {{"error", "no_game"}}, "no_game"},
        {"pipe disconnected", {{"stdout", R"({"pipe":"disconnected"})"}}, false, {{"pipe", "disconnected"}},
         "connector_unavailable"},
        {"loading with a reason", {{"stdout", R"({"loading":true,"reason":"warming"})"}}, false,
         {{"loading", true}, {"reason", "warming"}}, "warming"},
        {"exit code", {{"stdout", R"({"a":1})"}, {"exit", 3}}, false, {{"a", 1}}, "connector_exit:3"},
        {"empty array", {{"stdout", "[]"}}, true, json::array(), ""},
        {"byte-order mark", {{"stdout", "\xEF\xBB\xBF{}"}}, true, json::object(), ""},
        {"bare number", {{"stdout", "3"}}, false, nullptr, "unexpected_response_shape"},
    };
    for (const auto& c : cases) {
        fixtures::TempDir dir;
        fixtures::FakeCli cli(dir / "tool");
        cli.answer("get_quests", c.answer);
        base::VirtualClock clock;
        CliReadOnlyClient client(cli.executable(), dir / "evidence", {}, CLI_TIMEOUT, clock);
        const json envelope = client.query("get_quests");
        EXPECT_EQ(envelope["ok"], c.ok) << c.name << envelope;
        EXPECT_EQ(envelope.value("error", ""), c.error) << c.name;
        if (!c.body.is_null()) {
            EXPECT_EQ(envelope["body"], c.body) << c.name;
        }
        EXPECT_EQ(envelope["game_input_sent"], false);
        EXPECT_EQ(envelope["source"], "official_cli");
        EXPECT_EQ(envelope["cli_sha256"].get<std::string>().size(), 64u);
        // Every call leaves its evidence file, failed ones too.
        std::string stamp = envelope["observed_at"];
        std::replace(stamp.begin(), stamp.end(), ':', '-');
        const fs::path file = dir / "evidence" / (stamp + "-get_quests.json");
        ASSERT_TRUE(fs::exists(file)) << c.name;
        std::ifstream in(file);
        EXPECT_EQ(json::parse(in), envelope) << c.name;
    }
}

// An answer that is no JSON, or wraps a body text that is none, is the
// tool's parse error, named as such and kept as evidence like any failure.
TEST(CliReadOnlyClient, AnAnswerThatIsNoJsonIsAParseError) {
    for (const char* out : {"not json", R"({"status":"accepted","body":"{oops"})"}) {
        fixtures::TempDir dir;
        fixtures::FakeCli cli(dir / "tool");
        cli.answer("get_quests", {{"stdout", out}});
        base::VirtualClock clock;
        CliReadOnlyClient client(cli.executable(), dir / "evidence", {}, CLI_TIMEOUT, clock);
        const json envelope = client.query("get_quests");
        EXPECT_EQ(envelope["ok"], false) << out;
        EXPECT_TRUE(envelope.value("error", "").starts_with("parse_error:")) << out << envelope;
        EXPECT_EQ(envelope["raw_response"], out);
    }
}

TEST(CliReadOnlyClient, ParametersTravelAsBase64CanonicalJsonAndConnectKeysCommands) {
    fixtures::TempDir dir;
    fixtures::FakeCli cli(dir / "tool");
    cli.reply("get_items", json::array());
    cli.reply("status", {{"pipe", "connected"}});
    cli.reply("capabilities", {{"commands", {{{"Command", "get_items"}}, {{"Command", "stop_action"}}}}});
    CliReadOnlyClient client(cli.executable());
    const json params = {{"이름", "가방"}, {"a", 1}};
    client.query("get_items", &params);
    const auto starts = cli.starts("get_items");
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["argv"][2], "base64:" + std::string("eyJhIjoxLCLsnbTrpoQiOiLqsIDrsKkifQ=="));
    const json report = client.connect();
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(client.commands().size(), 2u);
    EXPECT_TRUE(client.commands().contains("stop_action"));
    // A row without a text Command makes the whole set invalid.
    cli.reply("capabilities", {{"commands", {{{"Command", 5}}}}});
    EXPECT_EQ(client.connect()["ok"], false);
    EXPECT_TRUE(client.commands().empty());
}

// Whether the tool's last change has settled is judged on the clock the file
// system stamps files by, not on the clock that stamps the answers: a
// session whose clock stands long before the file's change (a replayed or
// simulated day) still hashes the tool once.
TEST(CliReadOnlyClient, TheToolSettlesOnTheFileSystemsClock) {
    fixtures::TempDir dir;
    const fs::path tool = dir / "MabinogiMobile_CLI.exe";
    std::ofstream(tool, std::ios::binary) << "tool-v1";
    const auto changed = platform::target_identity(tool)->changed_ns;
    base::VirtualClock answers(base::WallTime(std::chrono::hours(24 * 365)));
    base::VirtualClock files(base::WallTime(std::chrono::nanoseconds(changed)) + std::chrono::hours(1));
    CliReadOnlyClient client(tool, std::nullopt, [](const std::vector<std::string>&, std::chrono::milliseconds) { return CliRun{0, "{}", "", false}; },
                             CLI_TIMEOUT, answers, files);
    const json first = client.query("status");
    EXPECT_EQ(client.query("status")["cli_sha256"], base::sha256_hex("tool-v1"));
    EXPECT_EQ(client.tool_hashes(), 1u);
    EXPECT_EQ(first["observed_at"], "1971-01-01T00:00:00+00:00");
}

// The tool's digest in each envelope is kept while the file the path leads
// to keeps its identity: a replaced, edited or retargeted tool is hashed
// again, and so is one changed too lately for its time stamps to tell a
// second change.
TEST(CliReadOnlyClient, TheToolIsHashedAgainWhenItsFileChanged) {
    using std::chrono::hours;
    using std::chrono::minutes;
    const auto put = [](const fs::path& file, const std::string& bytes, minutes stamp) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        fs::last_write_time(file, fs::file_time_type(hours(480'000)) + stamp);
    };
    const struct {
        const char* name;
        bool linked;  // the tool's path is a link to a.bin
        std::function<void(const fs::path& dir, const fs::path& tool)> change;
        bool settled;  // the clock well past the file's last change
        std::string bytes;
        int hashes;
    } cases[] = {
        {"untouched", false, [](const fs::path&, const fs::path&) {}, true, "tool-v1", 1},
        {"edited in place to the same size", false, [&](const fs::path&, const fs::path& tool) { put(tool, "tool-v2", minutes(1)); }, true, "tool-v2", 2},
        {"edited in place to another size", false, [&](const fs::path&, const fs::path& tool) { put(tool, "tool-v10", minutes(0)); }, true, "tool-v10", 2},
        {"replaced by another file", false,
         [&](const fs::path& dir, const fs::path& tool) {
             put(dir / "next.bin", "tool-v3", minutes(0));
             fs::rename(dir / "next.bin", tool);
         },
         true, "tool-v3", 2},
        {"a link turned to another file", true,
         [&](const fs::path& dir, const fs::path& tool) {
             put(dir / "b.bin", "tool-v4", minutes(0));
             fs::remove(tool);
             fs::create_symlink(dir / "b.bin", tool);
         },
         true, "tool-v4", 2},
        {"changed as the clock reads", false, [](const fs::path&, const fs::path&) {}, false, "tool-v1", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::TempDir dir;
        const fs::path tool = dir / "MabinogiMobile_CLI.exe";
        put(c.linked ? dir / "a.bin" : tool, "tool-v1", minutes(0));
        if (c.linked) fs::create_symlink(dir / "a.bin", tool);
        const auto changed = platform::target_identity(tool)->changed_ns;
        base::VirtualClock clock(base::WallTime(std::chrono::nanoseconds(changed)) + (c.settled ? hours(1) : hours(0)));
        CliReadOnlyClient client(tool, std::nullopt, [](const std::vector<std::string>&, std::chrono::milliseconds) { return CliRun{0, "{}", "", false}; },
                                 CLI_TIMEOUT, clock, clock);
        EXPECT_EQ(client.query("status")["cli_sha256"], base::sha256_hex("tool-v1"));
        c.change(dir.path(), tool);
        const json second = client.query("status");
        EXPECT_EQ(second["cli_sha256"], base::sha256_hex(c.bytes));
        EXPECT_EQ(second["ok"], true);
        EXPECT_EQ(client.tool_hashes(), static_cast<std::uint64_t>(c.hashes));
    }
    // A tool gone is an error envelope, as before it was ever kept.
    fixtures::TempDir dir;
    const fs::path tool = dir / "MabinogiMobile_CLI.exe";
    put(tool, "tool-v1", minutes(0));
    base::VirtualClock clock(base::WallTime(std::chrono::nanoseconds(platform::target_identity(tool)->changed_ns)) + hours(1));
    CliReadOnlyClient client(tool, std::nullopt, [](const std::vector<std::string>&, std::chrono::milliseconds) { return CliRun{0, "{}", "", false}; },
                             CLI_TIMEOUT, clock, clock);
    EXPECT_EQ(client.query("status")["ok"], true);
    fs::remove(tool);
    const json gone = client.query("status");
    EXPECT_EQ(gone["ok"], false);
    EXPECT_TRUE(gone["error"].get<std::string>().starts_with("runtime_error:")) << gone["error"];
}

}  // namespace
}  // namespace torvek2
