// Two programs appending to one logs folder at the same time, each
// compacting the basic stream as it goes: every append of both succeeds and
// the folder keeps whole rows only.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.hpp"
#include "platform/process.hpp"

namespace {
namespace fs = std::filesystem;

TEST(LogWriters, TwoProcessesAppendingToOneFolderBothSucceed) {
    fixtures::TempDir dir;
    const fs::path logs = dir / "logs";
    std::vector<std::unique_ptr<platform::ChildProcess>> writers;
    for (const char* tag : {"a", "b"}) {
        platform::SpawnOptions o;
        o.arguments = {STORE_LOG_WRITER, logs.string(), (dir / tag / "state.json").string(), "1500", tag};
        o.environment = platform::current_environment();
        o.error_file = dir / (std::string(tag) + ".err");
        writers.push_back(platform::ChildProcess::spawn(o));
    }
    for (std::size_t i = 0; i < writers.size(); ++i) {
        ASSERT_TRUE(writers[i]->wait_for(std::chrono::seconds(120)));
        EXPECT_EQ(writers[i]->exit_code(), 0) << fixtures::read_text(dir / (i == 0 ? "a.err" : "b.err"));
    }
    std::istringstream basic(fixtures::read_text(logs / "execution-log.jsonl"));
    std::size_t lines = 0;
    for (std::string line; std::getline(basic, line);) {
        if (line.empty()) continue;  // a line break written before a row whose predecessor was cut off
        ++lines;
        const auto row = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(row.is_object() && row.contains("message")) << line;
    }
    // Each writer compacts by its own count, so the file ends near the limit.
    EXPECT_GE(lines, 100u);
    EXPECT_LE(lines, 2u * (100u + 128u));
    // Every temporary file was renamed into place or removed.
    for (const auto& entry : fs::directory_iterator(logs)) {
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    }
}

}  // namespace
