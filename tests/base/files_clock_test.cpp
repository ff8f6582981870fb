#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/diagnostics.hpp"
#include "base/utf8.hpp"
#include "fixtures/temp_dir.hpp"

namespace {
namespace fs = std::filesystem;

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporaryFile) {
    fixtures::TempDir dir;
    const fs::path target = dir / "state.json";
    base::write_file_atomic(target, "old");
    base::write_file_atomic(target, "new", {.sync = true, .temp_name = "state.json.tmp"});
    EXPECT_EQ(fixtures::read_text(target), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(AtomicFile, AFailedWriteKeepsTheOldFile) {
    fixtures::TempDir dir;
    const fs::path target = dir / "a.txt";
    base::write_file_atomic(target, "old");
    fs::create_directory(dir / "blocker");
    // The temporary name is taken by a folder, so the write cannot start.
    EXPECT_THROW(base::write_file_atomic(target, "new", {.temp_name = "blocker"}), std::system_error);
    EXPECT_EQ(fixtures::read_text(target), "old");
    // A folder in the target's place cannot be replaced by a file.
    fs::create_directory(dir / "folder");
    EXPECT_THROW(base::write_file_atomic(dir / "folder", "x"), std::system_error);
    EXPECT_TRUE(fs::is_directory(dir / "folder"));
    EXPECT_EQ(base::read_file(target), "old");
}

TEST(VirtualClock, AutoAdvanceMovesTimeWithoutSleeping) {
    base::VirtualClock clock;
    const auto wall = clock.utc_now();
    const auto mono = clock.monotonic_now();
    EXPECT_TRUE(clock.sleep_for(std::chrono::hours(5)));
    EXPECT_EQ(clock.utc_now() - wall, std::chrono::hours(5));
    EXPECT_EQ(clock.monotonic_now() - mono, std::chrono::hours(5));
}

TEST(VirtualClock, ManualModeBlocksUntilAdvancedOrStopped) {
    base::VirtualClock clock(base::WallTime{}, false);
    std::atomic<bool> woke{false};
    std::jthread sleeper([&] { woke = clock.sleep_for(std::chrono::seconds(10)); });
    while (clock.sleepers() == 0) std::this_thread::yield();
    clock.advance(std::chrono::seconds(4));
    EXPECT_FALSE(woke);
    clock.advance(std::chrono::seconds(6));
    sleeper.join();
    EXPECT_TRUE(woke);

    std::stop_source stop;
    std::atomic<bool> result{true};
    std::jthread stopped([&] { result = clock.sleep_for(std::chrono::seconds(10), stop.get_token()); });
    while (clock.sleepers() == 0) std::this_thread::yield();
    stop.request_stop();
    stopped.join();
    EXPECT_FALSE(result);
}

TEST(Time, IsoUtcMatchesTheUsualForm) {
    using namespace std::chrono;
    struct Case {
        base::WallTime::duration since_epoch;
        const char* text;
    };
    const Case cases[] = {
        {seconds{0}, "1970-01-01T00:00:00+00:00"},
        {seconds{1'797'254'014} + microseconds{123}, "2026-12-14T13:13:34.000123+00:00"},
        // Every field at its widest and at its narrowest.
        {seconds{1'798'761'599} + microseconds{999'999}, "2026-12-31T23:59:59.999999+00:00"},
        {seconds{1'767'225'600} + microseconds{1}, "2026-01-01T00:00:00.000001+00:00"},
        {seconds{1'767'225'600} + microseconds{500'000}, "2026-01-01T00:00:00.500000+00:00"},
        // Below a microsecond: dropped, towards zero.
        {seconds{1'767'225'600} + nanoseconds{999}, "2026-01-01T00:00:00+00:00"},
        {nanoseconds{-999}, "1970-01-01T00:00:00+00:00"},
        // Before the epoch, the fraction counts up from the second before.
        {microseconds{-1}, "1969-12-31T23:59:59.999999+00:00"},
        {seconds{-1}, "1969-12-31T23:59:59+00:00"},
        // The ends of what the clock holds.
        {seconds{-9'200'000'000}, "1678-06-18T12:26:40+00:00"},
        {seconds{9'200'000'000}, "2261-07-15T11:33:20+00:00"},
    };
    for (const Case& c : cases) EXPECT_EQ(base::iso_utc(base::WallTime{c.since_epoch}), c.text) << c.text;
}

TEST(Time, IsoTextsReadAsSecondsSinceTheEpoch) {
    EXPECT_EQ(base::parse_iso_time("1970-01-01T00:00:01+00:00"), 1.0);
    EXPECT_EQ(base::parse_iso_time("1970-01-01T00:00:01"), 1.0);
    EXPECT_EQ(base::parse_iso_time("1970-01-01T09:00:01.5+09:00"), 1.5);
    EXPECT_FALSE(base::parse_iso_time("yesterday"));
    EXPECT_FALSE(base::parse_iso_time("2027-02-30T00:00:00"));
}

// The strict form tells a wrong shape from an impossible date or time.
TEST(Time, StrictUtcTextsReadOnlyInTheirOneShape) {
    using namespace std::chrono;
    struct Case {
        const char* text;
        bool shaped;
        std::optional<base::WallTime> time;
    };
    const Case cases[] = {
        {"1970-01-01T00:00:01Z", true, base::WallTime{seconds{1}}},
        {"2028-02-29T23:59:59Z", true, base::WallTime{sys_days{year{2028} / 2 / 29} + hours{23} + minutes{59} + seconds{59}}},
        {"2027-02-29T00:00:00Z", true, std::nullopt},
        {"2027-01-01T24:00:00Z", true, std::nullopt},
        {"2027-01-01T00:60:00Z", true, std::nullopt},
        {"2027-01-01T00:00:60Z", true, std::nullopt},
        {"2027-13-01T00:00:00Z", true, std::nullopt},
        {"2027-01-01T00:00:00", false, std::nullopt},
        {"2027-01-01T00:00:00+00:00", false, std::nullopt},
        {"2027-01-01 00:00:00Z", false, std::nullopt},
        {"2027-01-01T00:00:0xZ", false, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::iso_utc_shaped(c.text), c.shaped) << c.text;
        EXPECT_EQ(base::parse_iso_utc(c.text), c.time) << c.text;
    }
}

TEST(Utf8, PrefixesNeverSplitACharacter) {
    EXPECT_EQ(base::utf8_prefix("가나다", 2), "가나");
    EXPECT_EQ(base::utf8_prefix("a가", 5), "a가");
    EXPECT_EQ(base::utf8_prefix("가", 0), "");
}

TEST(Utf8, ValidatesWellFormedText) {
    EXPECT_TRUE(base::valid_utf8("plain 한글 😀"));
    EXPECT_FALSE(base::valid_utf8("\xc0\xaf"));
    EXPECT_FALSE(base::valid_utf8("\xed\xa0\x80"));
    EXPECT_FALSE(base::valid_utf8("\xf4\x90\x80\x80"));
    EXPECT_FALSE(base::valid_utf8("\xe4\xb8"));
    EXPECT_EQ(base::utf8_length("a한😀"), 3u);
}

TEST(Utf8, EncodesCodePointsAndUtf16Text) {
    std::string out;
    for (char32_t cp : {U'a', U'\u00e9', U'\ud55c', U'\U0001F600'}) base::append_utf8(out, cp);
    EXPECT_EQ(out, "aé한😀");
    const char16_t units[] = {u'T', 0xD83D, 0xDE00, u'한', 0, u'x'};
    EXPECT_EQ(base::utf16_to_utf8(units, 6), "T😀한");  // stops at the zero unit
    EXPECT_EQ(base::utf16_to_utf8(units, 2), "T\xed\xa0\xbd");  // a cut pair stays a lone unit
    EXPECT_EQ(base::trim_ascii(" \t\n x y \v\f\r"), "x y");
    EXPECT_EQ(base::trim_ascii("  "), "");
}

TEST(Diagnostics, LinesGoWholeToTheSinkInPlace) {
    std::vector<std::string> lines;
    auto previous = base::set_diagnostic_sink([&](std::string_view line) { lines.emplace_back(line); });
    base::diagnostic("torvek: one");
    base::diagnostic("torvek: two\nlines");
    base::set_diagnostic_sink(std::move(previous));
    base::diagnostic("torvek: a line for standard error");
    EXPECT_EQ(lines, (std::vector<std::string>{"torvek: one", "torvek: two\nlines"}));
}

}  // namespace
