#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "torvek2/run/arbeit_engine.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

TEST(Journal, OneOwnerPerRunAndNewRunsNeedNewPaths) {
    fixtures::TempDir dir;
    const fs::path path = dir / "runs" / "run-1.json";
    {
        Journal first(path, false);
        EXPECT_EQ(base::read_file(path.string() + ".lock"), "0");
        // A second owner in the same process is refused too.
        EXPECT_EQ(fixtures::error_text([&] { Journal second(path, true); }), "run_already_owned");
        first.write({{"run_id", "run-1"}, {"title", "달걀"}});
        first.close();
        first.close();
    }
    EXPECT_EQ(base::read_file(path), "{\n  \"run_id\": \"run-1\",\n  \"title\": \"달걀\"\n}");
    const std::string before = base::read_file(path);
    EXPECT_EQ(fixtures::error_text([&] { Journal again(path, false); }),
              "Use resume for an existing journal; new runs need a new path");
    EXPECT_EQ(base::read_file(path), before);
    EXPECT_EQ(fixtures::error_text([&] { Journal missing(dir / "runs" / "run-2.json", true); }),
              "Use resume for an existing journal; new runs need a new path");
    EXPECT_FALSE(fs::exists(dir / "runs" / "run-2.json"));
    // The refused opens released their lock.
    Journal resumed(path, true);
    resumed.write({{"run_id", "run-1"}, {"events", json::array()}});
    EXPECT_EQ(json::parse(base::read_file(path))["events"], json::array());
}

TEST(Journal, ACrashBeforeTheRenameKeepsThePreviousRecord) {
    fixtures::TempDir dir;
    const fs::path path = dir / "run.json";
    Journal journal(path, false);
    journal.write({{"n", 1}});
    // A save that died between its sync and its rename left only the temporary file.
    base::write_file_atomic(path.string() + ".new", "{\"n\": 2}");
    EXPECT_EQ(json::parse(base::read_file(path))["n"], 1);
    journal.write({{"n", 3}});
    EXPECT_EQ(json::parse(base::read_file(path))["n"], 3);
    EXPECT_FALSE(fs::exists(path.string() + ".new"));
}

// A record saved with its events' texts written beforehand is the same file,
// byte for byte, as the record written whole.
TEST(Journal, EventTextsSaveTheSameFileAsTheWholeRecord) {
    const json event = {{"at", "2026-01-01T00:00:00+00:00"}, {"kind", "operation"}, {"reason", "달걀\n\"대기\""},
                        {"result", {{"proposal", {{"x", 1.5}, {"keys", json::array({"a", json::object()})}}}}}};
    const json records[] = {
        json::object(),
        {{"events", json::array()}, {"run_id", "run-1"}},
        {{"cursor", 2}, {"events", json::array({event})}, {"nodes", json::object()}},
        {{"a", json::array()}, {"events", json::array({event, {{"kind", "boundary"}}, event})}, {"z", {{"k", nullptr}}}},
    };
    fixtures::TempDir dir;
    for (const json& record : records) {
        const fs::path whole = dir / "whole.json";
        const fs::path parts = dir / "parts.json";
        fs::remove(whole);
        fs::remove(parts);
        Journal(whole, false).write(record);
        std::vector<std::string> texts;
        for (const json& e : record.value("events", json::array())) texts.push_back(Journal::event_text(e));
        Journal(parts, false).write(record, texts);
        EXPECT_EQ(base::read_file(parts), base::read_file(whole)) << record.dump();
    }
}

TEST(Journal, TimesNeedAZoneAndCompareAsInstants) {
    EXPECT_EQ(stamp("2026-05-01T09:30:12.345678Z"), stamp("2026-05-01T09:30:12.345678+00:00"));
    EXPECT_EQ(stamp("2026-05-01T18:30:12+09:00"), stamp("2026-05-01T09:30:12+00:00"));
    EXPECT_EQ(fixtures::error_text([] { stamp("2026-05-01T09:30:12"); }), "Observation timestamp must include timezone");
    EXPECT_EQ(fixtures::error_text([] { stamp("soon"); }), "Invalid isoformat string: soon");
    base::VirtualClock clock(base::WallTime{std::chrono::seconds(1'777'593'600)});
    EXPECT_EQ(utcnow(clock), "2026-05-01T00:00:00+00:00");
    clock.advance(std::chrono::microseconds(5));
    EXPECT_EQ(utcnow(clock), "2026-05-01T00:00:00.000005+00:00");
}

}  // namespace
}  // namespace torvek2
