// Two programs appending to one logs folder at the same time: every append
// of both succeeds, no row is torn or lost, no blank line appears, and with
// compaction the basic stream keeps the newest rows of the two together.
// Rows of a few kilobytes, so that each append spans pages of the file and a
// reader of the other program could see one half-written.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.hpp"
#include "platform/process.hpp"

namespace {
namespace fs = std::filesystem;

constexpr int ROWS = 300;
constexpr const char* PADDING = "6000";
const char* const TAGS[] = {"a", "b"};

// Runs both writers at once into `logs` and waits for both.
void run_two_writers(const fixtures::TempDir& dir, const fs::path& logs, const std::string& max_count) {
    std::vector<std::unique_ptr<platform::ChildProcess>> writers;
    for (const char* tag : TAGS) {
        platform::SpawnOptions o;
        o.arguments = {STORE_LOG_WRITER, logs.string(), (dir / (logs.filename().string() + tag) / "state.json").string(),
                       std::to_string(ROWS), tag, max_count, PADDING};
        o.environment = platform::current_environment();
        o.error_file = dir / (logs.filename().string() + tag + ".err");
        writers.push_back(platform::ChildProcess::spawn(o));
    }
    for (std::size_t i = 0; i < writers.size(); ++i) {
        ASSERT_TRUE(writers[i]->wait_for(std::chrono::seconds(120)));
        EXPECT_EQ(writers[i]->exit_code(), 0)
            << fixtures::read_text(dir / (logs.filename().string() + TAGS[i] + ".err"));
    }
}

// Each line of a stream file as (tag, number); a line that is no whole row
// (a blank one included) fails the test.
std::vector<std::pair<std::string, int>> rows_of(const fs::path& file) {
    std::vector<std::pair<std::string, int>> rows;
    std::istringstream in(fixtures::read_text(file));
    std::size_t at = 0;
    for (std::string line; std::getline(in, line); ++at) {
        const auto row = nlohmann::json::parse(line, nullptr, false);
        if (!row.is_object() || !row.contains("message") || !row["message"].is_string()) {
            ADD_FAILURE() << file.filename() << " line " << at << " is no whole row: " << line.substr(0, 80);
            continue;
        }
        std::istringstream message(row["message"].get<std::string>());
        std::string first, tag;
        int number = -1;
        message >> first;
        if (first == "중단:") message >> tag;
        else tag = first;
        message >> number;
        rows.emplace_back(tag, number);
    }
    return rows;
}

// The numbers of one writer's rows, in file order.
std::map<std::string, std::vector<int>> by_tag(const std::vector<std::pair<std::string, int>>& rows) {
    std::map<std::string, std::vector<int>> out;
    for (const auto& [tag, number] : rows) out[tag].push_back(number);
    return out;
}

std::vector<int> numbers(int from, int to, int step) {
    std::vector<int> out;
    for (int i = from; i < to; i += step) out.push_back(i);
    return out;
}

void expect_no_temporary_files(const fs::path& logs) {
    for (const auto& entry : fs::directory_iterator(logs)) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

TEST(LogWriters, TwoProcessesAppendingAtOnceKeepEveryRowWhole) {
    fixtures::TempDir dir;
    const fs::path logs = dir / "logs";
    run_two_writers(dir, logs, "1000000");
    const auto basic = by_tag(rows_of(logs / "execution-log.jsonl"));
    const auto attention = by_tag(rows_of(logs / "execution-attention.jsonl"));
    for (const char* tag : TAGS) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(basic.count(tag) ? basic.at(tag) : std::vector<int>{}, numbers(0, ROWS, 1));
        EXPECT_EQ(attention.count(tag) ? attention.at(tag) : std::vector<int>{}, numbers(0, ROWS, 2));
    }
    expect_no_temporary_files(logs);
}

TEST(LogWriters, TwoProcessesCompactingAsTheyAppendKeepTheNewestRows) {
    fixtures::TempDir dir;
    const fs::path logs = dir / "logs";
    run_two_writers(dir, logs, "100");
    const auto lines = rows_of(logs / "execution-log.jsonl");
    // Compaction to 100 runs once more than 128 lines beyond it.
    EXPECT_GE(lines.size(), 100u);
    EXPECT_LE(lines.size(), 100u + 128u);
    // The basic file is always the newest lines of the two writers' rows
    // together, so each writer's rows in it are its last ones, in order.
    for (const auto& [tag, kept] : by_tag(lines)) {
        SCOPED_TRACE(tag);
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(kept, numbers(ROWS - static_cast<int>(kept.size()), ROWS, 1));
    }
    // The attention stream is never compacted: every attention row of both.
    const auto attention = by_tag(rows_of(logs / "execution-attention.jsonl"));
    for (const char* tag : TAGS) {
        SCOPED_TRACE(tag);
        EXPECT_EQ(attention.count(tag) ? attention.at(tag) : std::vector<int>{}, numbers(0, ROWS, 2));
    }
    expect_no_temporary_files(logs);
}

}  // namespace
