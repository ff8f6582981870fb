#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/sqlite.hpp"
#include "fixtures/error_text.hpp"
#include "fixtures/temp_dir.hpp"
#include "platform/process_memory.hpp"
#include "torvek2/io/input_ledger.hpp"
#include "torvek2/io/live_io.hpp"

namespace torvek2 {
namespace {

using json = nlohmann::json;

json click_fields() {
    return {{"kind", "click"}, {"target_id", "bag.slot"}, {"evidence_ref", "calc:1"},
            {"expected_rect", {0, 0, 1280, 720}}, {"x", 10.5}, {"y", 20}};
}

TEST(InputLedger, RowsAreReservedOnceFinishedInPlaceAndNeverInventedForMissingIds) {
    fixtures::TempDir dir;
    InputLedger ledger(dir / "item" / "deep" / INPUT_LEDGER_FILE);
    const auto command = InputCommand::from_fields(click_fields());
    json intent = new_receipt("run:node:3:0", command, "2026-05-01T09:30:12+00:00");
    intent["status"] = STATUS_UNKNOWN;
    intent["attempted"] = true;
    intent["screen_point"] = json::array({10, 20});
    ledger.reserve("run:node:3:0", "fp-1", intent);

    // A second reserve fails with the uniqueness error and changes nothing.
    json other = intent;
    other["status"] = STATUS_BLOCKED;
    EXPECT_THROW(ledger.reserve("run:node:3:0", "fp-2", other), base::SqliteError);
    std::string fingerprint;
    json stored;
    ASSERT_TRUE(ledger.get("run:node:3:0", &fingerprint, &stored));
    EXPECT_EQ(fingerprint, "fp-1");
    EXPECT_EQ(stored["status"], "unknown");
    EXPECT_TRUE(stored["attempted"].get<bool>());
    // Ordered groups come back as arrays.
    EXPECT_EQ(stored["screen_point"], json::array({10, 20}));
    EXPECT_EQ(stored["command"]["expected_rect"], json::array({0, 0, 1280, 720}));

    // get and finish of an id never reserved: nothing, and nothing written.
    fingerprint = "untouched";
    EXPECT_FALSE(ledger.get("never", &fingerprint, &stored));
    EXPECT_EQ(fingerprint, "untouched");
    ledger.finish("never", intent);
    EXPECT_FALSE(ledger.get("never", nullptr, nullptr));

    json done = intent;
    done["status"] = STATUS_SENT_UNCONFIRMED;
    ledger.finish("run:node:3:0", done);
    // A fresh ledger object on the same file sees the committed row.
    InputLedger again(ledger.path());
    ASSERT_TRUE(again.get("run:node:3:0", &fingerprint, &stored));
    EXPECT_EQ(fingerprint, "fp-1");
    EXPECT_EQ(stored["status"], "sent_unconfirmed");
}

TEST(InputCommand, FingerprintsCoverEveryFieldAndRefuseWhatCannotBeWritten) {
    const auto base_command = InputCommand::from_fields(click_fields());
    const auto fp = command_fingerprint(base_command);
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->size(), 64u);
    // The default duration is part of the map: writing it out changes nothing.
    json explicit_default = click_fields();
    explicit_default["duration"] = 0.25;
    EXPECT_EQ(command_fingerprint(InputCommand::from_fields(explicit_default)), fp);
    // Commands that differ only in an optional field differ.
    json longer = click_fields();
    longer["duration"] = 0.3;
    EXPECT_NE(command_fingerprint(InputCommand::from_fields(longer)), fp);
    // The map is complete: every field, absent ones null.
    EXPECT_EQ(base_command.fields().size(), INPUT_COMMAND_FIELDS.size());
    EXPECT_TRUE(base_command.fields()["pointer_verified"].is_null());

    json surrogate = click_fields();
    surrogate["text"] = "\xED\xA0\x80";  // a lone surrogate, not UTF-8
    EXPECT_FALSE(command_fingerprint(InputCommand::from_fields(surrogate)));

    json unknown = click_fields();
    unknown["colour"] = "red";
    EXPECT_EQ(fixtures::error_text([&] { InputCommand::from_fields(unknown); }), "unknown_input_command_field:colour");

    // Korean text is written as itself in the canonical form.
    EXPECT_EQ(canonical(json{{"b", "가방"}, {"a", json::array({1, 2.5})}}), "{\"a\":[1,2.5],\"b\":\"가방\"}");
}

TEST(InputCommand, NonFiniteNumbersAreSeenAnywhereInTheFieldMap) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const char* field : {"x", "hold_seconds", "delta"}) {
        for (const double value : {nan, inf, -inf}) {
            json fields = click_fields();
            fields[field] = value;
            const auto command = InputCommand::from_fields(fields);
            EXPECT_TRUE(command.has_non_finite_number()) << field << " " << value;
            EXPECT_FALSE(command_fingerprint(command)) << field << " " << value;
        }
    }
    json nested = click_fields();
    nested["probe_context"] = {{"point_screen", {1.0, nan}}};
    EXPECT_TRUE(InputCommand::from_fields(nested).has_non_finite_number());
    EXPECT_FALSE(InputCommand::from_fields(click_fields()).has_non_finite_number());
}

TEST(LiveIoText, ProcessStartsAreOneTextPerProcessAndOccurrencesCompareInstants) {
    // FILETIME ticks to microseconds, halves to even; whole seconds have no fraction.
    const std::uint64_t second = platform::FILETIME_UNIX_EPOCH + 17'775'936'000'000'000ull;  // 2026-05-01T00:00:00
    const struct {
        std::uint64_t ticks;
        const char* text;
    } cases[] = {
        {second, "2026-05-01T00:00:00+00:00"},
        {second + 4, "2026-05-01T00:00:00+00:00"},
        {second + 5, "2026-05-01T00:00:00+00:00"},         // 0.5 µs to the even 0
        {second + 15, "2026-05-01T00:00:00.000002+00:00"},  // 1.5 µs to the even 2
        {second + 16, "2026-05-01T00:00:00.000002+00:00"},
        {second + 1'234'567, "2026-05-01T00:00:00.123457+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(process_started_text(c.ticks), c.text) << c.ticks;

    WindowSnapshot a;
    a.hwnd = 7;
    a.pid = 42;
    a.exe_path = "C:/Games/MabinogiMobile.EXE";
    a.title = "Mabinogi";
    a.process_started_at = "2026-05-01T00:00:00+00:00";
    WindowSnapshot b = a;
    b.exe_path = "c:\\games\\mabinogimobile.exe";
    b.process_started_at = "2026-05-01T09:00:00+09:00";
    EXPECT_TRUE(same_occurrence(a, b));
    b.process_started_at = "2026-05-01T00:00:00";  // no zone: never the same
    EXPECT_FALSE(same_occurrence(a, b));
    b = a;
    b.title = "Mabinogi ";
    EXPECT_FALSE(same_occurrence(a, b));

    const json record = a.to_json();
    EXPECT_EQ(record["client_rect"], json::array({0, 0, 0, 0}));
    EXPECT_TRUE(record["access_blocker"].is_null());

    base::VirtualClock clock(base::WallTime{std::chrono::seconds(1'777'593'600)} + std::chrono::microseconds(345'678));
    EXPECT_EQ(utc_now(clock), "2026-05-01T00:00:00.345678+00:00");
}

}  // namespace
}  // namespace torvek2
